/*
 * Checks how mail rules are matched against a message and how they are stored as JSON. Message
 * supplies the data, its view() is what the matcher reads, and rule_with builds rules that differ
 * only in their conditions and in the all-or-any switch. Single conditions are tested first, both
 * against a fresh view and against a RuleCandidates object reused between cases. Whole rules
 * follow, with their enabled flag and account, and then the JSON forms that the readers accept or
 * refuse.
 */
#include "core/rules.hpp"

#include <gtest/gtest.h>

using namespace wh::core;

namespace {

// Owns the texts of one message; the defaults describe an ordinary mail without a list ID. The
// view refers to the list ID held here, so a Message has to outlive the views taken from it.
struct Message {
    std::string account = "acc-1";
    // The umlaut makes the name rows depend on Unicode case rules, since lowering ASCII letters
    // alone would not match "ann ä" with "Ann Ärger".
    Contact sender{"Ann Ärger", "ann@shop.example.com"};
    std::vector<Contact> to{{"Me", "me@example.org"}};
    std::vector<Contact> cc;
    std::string subject = "Your ORDER has shipped";
    std::optional<std::string> list_id;

    RuleMessageView view() const
    {
        // Both branches of the conditional need the same type, hence the spelled-out optional. A
        // missing list ID stays nullopt and does not become an empty text, so a condition with an
        // empty value cannot equal it.
        return RuleMessageView{
            account, sender,  to,
            cc,      subject, list_id ? std::optional<std::string_view>(*list_id) : std::nullopt};
    }
};

// The Archive action is only filler, as matching looks at conditions, account and the enabled flag
// in these tests. new_mail_rule starts with matchAll set, so the switch is written afterwards.
MailRule rule_with(std::vector<RuleCondition> conditions, bool match_all = true)
{
    MailRule rule = new_mail_rule("r", std::move(conditions), {action::Archive{}});
    rule.matchAll = match_all;
    return rule;
}

} // namespace

TEST(ConditionMatches, Table)
{
    Message plain;
    Message with_cc;
    // With no direct recipient left, a hit on the "to" field can only come from the cc list.
    with_cc.to.clear();
    with_cc.cc = {{"Team", "team@lists.example.net"}};
    Message from_list;
    from_list.list_id = "news.example.com";
    // A stranger who writes a trusted address as the display name.
    from_list.sender = {"boss@company.example", "x@stranger.example"};
    from_list.to = {{"ceo@company.example", "me@example.org"}};

    // The condition value is trimmed of blanks before it is compared, so the padded address still
    // equals the sender. A value of blanks alone matches nothing, although an empty text is
    // contained in any other. Line breaks survive the trimming, which is why "shipped\n" misses a
    // subject ending in "shipped".
    const struct {
        // A reference, not a copy, because kept_for tells the messages apart by their address.
        const Message& message;
        RuleField field;
        RuleMatch match;
        const char* value;
        bool matches;
    } cases[] = {
        {plain, RuleField::from, RuleMatch::endsWith, "shop.example.com", true},
        {plain, RuleField::from, RuleMatch::contains, "ann ä", true}, // the name is a candidate
        {plain, RuleField::from, RuleMatch::contains, "ANN ÄRGER", true},
        {plain, RuleField::from, RuleMatch::equals, "  ann@shop.example.com  ", true},
        {plain, RuleField::from, RuleMatch::equals, "ann", false},
        {plain, RuleField::from, RuleMatch::contains, "   ", false},
        {plain, RuleField::subject, RuleMatch::contains, "order has", true},
        {plain, RuleField::subject, RuleMatch::contains, "shipped\n", false}, // line feed kept
        {plain, RuleField::to, RuleMatch::equals, "me@example.org", true},
        {with_cc, RuleField::to, RuleMatch::endsWith, "lists.example.net", true},
        {with_cc, RuleField::to, RuleMatch::contains, "me@", false},
        {plain, RuleField::listID, RuleMatch::equals, "news.example.com", false},
        {plain, RuleField::listID, RuleMatch::equals, "", false},
        {from_list, RuleField::listID, RuleMatch::equals, "NEWS.example.com", true},
        // "is" and "ends with" compare the address; a name can say anything.
        {from_list, RuleField::from, RuleMatch::equals, "boss@company.example", false},
        {from_list, RuleField::from, RuleMatch::endsWith, "company.example", false},
        {from_list, RuleField::to, RuleMatch::equals, "ceo@company.example", false},
        {from_list, RuleField::to, RuleMatch::endsWith, "@company.example", false},
        {from_list, RuleField::from, RuleMatch::contains, "boss@", true},
        {from_list, RuleField::from, RuleMatch::endsWith, "stranger.example", true},
    };
    // Each message's lowered texts are kept across all the cases, as when many rules are
    // tested against one message: a field's texts must never answer for another field.
    const RuleCandidates kept[] = {RuleCandidates(plain.view()), RuleCandidates(with_cc.view()),
                                   RuleCandidates(from_list.view())};
    auto kept_for = [&](const Message& m) -> const RuleCandidates& {
        // The numbers follow the order of the kept array. A message other than the first two gets
        // entry 2, so a further message needs its own entry and its own branch here.
        return kept[&m == &plain ? 0 : &m == &with_cc ? 1 : 2];
    };
    for (const auto& c : cases) {
        const RuleCondition condition = new_rule_condition(c.field, c.match, c.value);
        EXPECT_EQ(condition_matches(c.message.view(), condition), c.matches)
            << rule_field_text(c.field) << " " << rule_match_text(c.match) << " '" << c.value
            << "'";
        // The second check runs against candidates that earlier rows have already used. For the
        // plain message they answer sender, subject, recipient and list ID rows in turn.
        EXPECT_EQ(condition_matches(kept_for(c.message), condition), c.matches)
            << "kept: " << rule_field_text(c.field) << " '" << c.value << "'";
    }
}

TEST(RuleMatches, EnabledAccountAndAllOrAny)
{
    const Message message;
    const auto hit = new_rule_condition(RuleField::subject, RuleMatch::contains, "order");
    const auto miss = new_rule_condition(RuleField::subject, RuleMatch::contains, "invoice");

    EXPECT_TRUE(rule_matches_message(rule_with({hit}), message.view()));
    EXPECT_FALSE(rule_matches_message(rule_with({hit, miss}, true), message.view()));
    // The miss comes first, so in "any" mode the matcher has to go on after a failed condition.
    EXPECT_TRUE(rule_matches_message(rule_with({miss, hit}, false), message.view()));
    // A rule without conditions matches no message in either mode. Plain "all of them hold" logic
    // would be true for an empty list and would run the actions on all mail.
    EXPECT_FALSE(rule_matches_message(rule_with({}, false), message.view()));
    EXPECT_FALSE(rule_matches_message(rule_with({}, true), message.view()));

    MailRule disabled = rule_with({hit});
    disabled.isEnabled = false;
    EXPECT_FALSE(rule_matches_message(disabled, message.view()));

    MailRule bound = rule_with({hit});
    // Account IDs are compared with their case, unlike condition values. A rule without an
    // account, as in the checks above, applies to a message whatever its account.
    bound.accountID = "ACC-1";
    EXPECT_FALSE(rule_matches_message(bound, message.view()));
    bound.accountID = "acc-1";
    EXPECT_TRUE(rule_matches_message(bound, message.view()));
}

TEST(RuleJson, RoundTripAndActionForms)
{
    MailRule rule = new_mail_rule(
        "Shop", {new_rule_condition(RuleField::from, RuleMatch::endsWith, "shop.example.com")},
        {action::Archive{}, action::Move{"acc/Receipts"}, action::Category{"cat-1"}});
    // The ID has the form of a random UUID: 36 characters in groups of 8-4-4-4-12, so index 14 is
    // the first digit of the third group and holds the version, 4. Its hex letters are upper case.
    EXPECT_EQ(rule.id.size(), 36u);
    EXPECT_EQ(rule.id[14], '4');
    EXPECT_EQ(rule.id.find_first_of("abcdef"), std::string::npos);
    EXPECT_TRUE(rule.isEnabled && rule.matchAll && !rule.accountID);

    const std::string written = write_json(rule);
    // The unset accountID is left out altogether, not written as null. An action is an object with
    // its name as the only key, and a category keeps its value under "_0".
    EXPECT_EQ(written, R"({"id":")" + rule.id +
                           R"(","name":"Shop","isEnabled":true,"conditions":[{"field":"from",)"
                           R"("match":"endsWith","value":"shop.example.com"}],"matchAll":true,)"
                           R"("actions":[{"archive":{}},{"move":{"folderID":"acc/Receipts"}},)"
                           R"({"category":{"_0":"cat-1"}}]})");
    const auto read_back = read_mail_rule_json(written);
    ASSERT_TRUE(read_back) << read_back.error().message;
    EXPECT_EQ(*read_back, rule);
    EXPECT_EQ(write_json(*read_back), written);

    rule.accountID = "acc-9";
    EXPECT_NE(write_json(rule).find(R"("isEnabled":true,"accountID":"acc-9","conditions")"),
              std::string::npos);

    // The reader takes more forms than the writer produces: an array may stand for the payload
    // object, and extra keys inside a payload are ignored.
    const auto arrays = read_actions_json(
        R"([{"trash":[]},{"move":["f"]},{"category":{"_0":"c","extra":1}},{"flag":{"x":1}}])");
    ASSERT_TRUE(arrays) << arrays.error().message;
    const std::vector<StoredAction> expected{action::Trash{}, action::Move{"f"},
                                             action::Category{"c"}, action::Flag{}};
    EXPECT_EQ(*arrays, expected);
    EXPECT_TRUE(actions_equal(*arrays, expected));
    // Only the folder ID differs, "F" against "f", so equality has to respect case.
    EXPECT_FALSE(
        actions_equal(*arrays, std::vector<StoredAction>{action::Trash{}, action::Move{"F"},
                                                         action::Category{"c"}, action::Flag{}}));

    // In order: a bare name, two actions in one object, a move without a folder, an unknown
    // action, and two values where one belongs.
    for (const char* bad : {R"(["archive"])", R"([{"archive":{},"trash":{}}])", R"([{"move":{}}])",
                            R"([{"snooze":{}}])", R"([{"category":["a","b"]}])"})
        EXPECT_FALSE(read_actions_json(bad)) << bad;
}

TEST(RuleJson, RequiredKeysAndEnumTexts)
{
    // An accountID of null reads like an absent one, and an empty action list is accepted.
    const std::string base =
        R"({"id":"1","name":"n","isEnabled":false,"accountID":null,"conditions":[)"
        R"({"field":"listID","match":"equals","value":"x"}],"matchAll":false,"actions":[]})";
    const auto rule = read_mail_rule_json(base);
    ASSERT_TRUE(rule) << rule.error().message;
    EXPECT_FALSE(rule->accountID);
    EXPECT_EQ(rule->conditions.front().field, RuleField::listID);

    // The first text lacks matchAll and the last lacks a condition's value. The two between them
    // show that enum texts must match exactly: "From" differs only in case, and "is" is not the
    // stored word for equals.
    for (
        const char* bad :
        {R"({"id":"1","name":"n","isEnabled":true,"conditions":[],"actions":[]})",
         R"({"id":"1","name":"n","isEnabled":true,"conditions":[{"field":"From","match":"equals","value":"x"}],"matchAll":true,"actions":[]})",
         R"({"id":"1","name":"n","isEnabled":true,"conditions":[{"field":"from","match":"is","value":"x"}],"matchAll":true,"actions":[]})",
         R"({"id":"1","name":"n","isEnabled":true,"conditions":[{"field":"from","match":"equals"}],"matchAll":true,"actions":[]})"})
        EXPECT_FALSE(read_mail_rule_json(bad)) << bad;

    const auto a = new_rule_condition(RuleField::to, RuleMatch::contains, "x");
    const auto b = new_rule_condition(RuleField::to, RuleMatch::contains, "X");
    EXPECT_TRUE(conditions_equal(std::vector{a}, std::vector{a}));
    // Two conditions that match the same messages can still be unequal, because their values are
    // compared as written.
    EXPECT_FALSE(conditions_equal(std::vector{a}, std::vector{b}));
}
