/*
 * Exercises mail categories, the rules that file messages into them, and the JSON form in which a
 * category is stored. The rule tests share one builder, so their rules differ in id, condition
 * field, match kind, category and account. A rule belongs to a category through the category
 * actions in its action list, and category ids are compared with regard to case. Lookups that
 * yield one rule at a time are driven by a position that the caller keeps between calls.
 */
#include "core/categories.hpp"

#include <gtest/gtest.h>

namespace wh::core {
namespace {

MailRule rule(std::string id, RuleField field, RuleMatch match, std::string category,
              std::optional<std::string> account = std::nullopt)
{
    MailRule r;
    r.id = std::move(id);
    r.accountID = std::move(account);
    r.conditions = {new_rule_condition(field, match, " News@Example.COM ")};
    r.actions = {action::Category{std::move(category)}};
    return r;
}

TEST(Categories, BuiltInsAndNotifications)
{
    const auto defaults = default_categories();
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_EQ(defaults[2],
              (MailCategory{"promotions", "Promotions", "Promos", "tag", std::nullopt, true}));
    const auto notifications = notifications_category();
    EXPECT_FALSE(notifications.isBuiltIn);
    EXPECT_EQ(notifications.symbol, "bell.badge");
    for (const auto& category : defaults)
        EXPECT_NE(category.id, notifications.id);
}

TEST(Categories, FindCategoryRule)
{
    const std::vector<MailRule> rules = {
        rule("acct", RuleField::from, RuleMatch::contains, "c1", "account-1"),
        rule("to", RuleField::to, RuleMatch::contains, "c1"),
        rule("eq", RuleField::from, RuleMatch::equals, "c1"),
        rule("other", RuleField::subject, RuleMatch::contains, "c2"),
        rule("first", RuleField::subject, RuleMatch::contains, "c1"),
        rule("second", RuleField::from, RuleMatch::contains, "c1"),
    };
    // The four rules before "first" fail one condition each: bound to an account, matching on the
    // recipient, matching by equality, filing into c2. "second" would fit too, but list order
    // decides.
    EXPECT_EQ(find_category_rule(std::string("c1"), rules)->id, "first");
    EXPECT_FALSE(find_category_rule(std::nullopt, rules));
    EXPECT_FALSE(find_category_rule(std::string("C1"), rules));
    EXPECT_FALSE(find_category_rule(std::string("c1"), {}));
}

TEST(Categories, NotificationsRuleRoundTrip)
{
    // With an empty contact name the rule is named after the address as typed, while the condition
    // holds the address in lower case.
    const auto made = new_notifications_rule({"", "News@Example.COM"}, "notifications");
    EXPECT_EQ(made.name, "News@Example.COM as notifications");
    EXPECT_EQ(made.conditions.front().value, "news@example.com");
    EXPECT_TRUE(made.isEnabled);
    // The name ends in the fixed word "notifications" even though the category id passed is "c".
    EXPECT_EQ(new_notifications_rule({"Daily News", "n@x.org"}, "c").name,
              "Daily News as notifications");
    EXPECT_EQ(sender_of_category_rule(made, "notifications"), "news@example.com");

    auto other = rule("r", RuleField::from, RuleMatch::equals, "notifications");
    EXPECT_EQ(sender_of_category_rule(other, "notifications"), "news@example.com");
    EXPECT_FALSE(sender_of_category_rule(other, "Notifications"));
    other.isEnabled = false;
    EXPECT_FALSE(sender_of_category_rule(other, "notifications"));
    other.isEnabled = true;
    // Appends the fourth alternative of the action variant, default-constructed. A rule that does
    // anything besides filing no longer counts as a sender rule for the category.
    other.actions.emplace_back(std::in_place_index<3>);
    EXPECT_FALSE(sender_of_category_rule(other, "notifications"));
}

TEST(Categories, RulesFilingIntoACategory)
{
    auto disabled = rule("b", RuleField::from, RuleMatch::contains, "c1");
    disabled.isEnabled = false;
    auto mixed = rule("c", RuleField::from, RuleMatch::contains, "c2");
    mixed.actions.push_back(action::Category{"c1"});
    const std::vector<MailRule> rules = {rule("a", RuleField::from, RuleMatch::contains, "c1"),
                                         disabled, mixed,
                                         rule("d", RuleField::from, RuleMatch::contains, "c2")};
    // Drains a lookup until it returns nothing. The position goes in by reference and must move
    // past each hit, or the loop would not end.
    const auto ids = [&](auto next) {
        std::vector<std::string> out;
        std::size_t position = 0;
        while (auto found = next(position))
            out.push_back(found->id);
        return out;
    };
    // Rule "a" is left out by its id, the disabled "b" still counts, and "c" qualifies through its
    // second action.
    EXPECT_EQ(ids([&](std::size_t& p) {
                  return next_rule_filing_into_category(rules, p, "c1", std::string("a"));
              }),
              (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(ids([&](std::size_t& p) {
                  return next_rule_filing_into_category(rules, p, "c1", std::nullopt);
              }),
              (std::vector<std::string>{"a", "b", "c"}));
    // This lookup, unlike the one above, skips the disabled rule "b".
    EXPECT_EQ(ids([&](std::size_t& p) { return next_rule_for_category(rules, p, "c1"); }),
              (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(actions_include_category(rules[0].actions, "C1"));
}

TEST(Categories, StoredJson)
{
    StoredCategory category;
    category.id = "c1";
    category.name = "Travel";
    category.symbol = "airplane";
    // Unset definition and sortBefore get no key at all, rather than a null.
    EXPECT_EQ(
        write_json(category),
        R"({"id":"c1","name":"Travel","symbol":"airplane","sorted":0,"unsorted":false,"startsOver":false})");
    category.definition = "Trips";
    category.sortBefore = 1.5;
    category.sorted = 7;
    category.unsorted = true;
    const auto text = write_json(category);
    EXPECT_EQ(read_stored_category_json(text), category);

    const auto minimal = read_stored_category_json(R"({"id":"x","name":"N","symbol":"s"})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->sorted, 0);
    EXPECT_FALSE(minimal->sortBefore);
    // The symbol is required, so leaving it out rejects the whole category.
    EXPECT_FALSE(read_stored_category_json(R"({"id":"x","name":"N"})"));
    EXPECT_EQ(user_category(*minimal), (MailCategory{"x", "N", "N", "s", std::nullopt, false}));
}

} // namespace
} // namespace wh::core
