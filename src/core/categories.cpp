/*
 * Converts user categories to and from stored JSON, supplies the fixed ones, and builds,
 * recognises and finds the mail rules that file into a category. Every question about a rule's
 * target goes through files_into. Nothing here keeps state: the two scanning functions store their
 * place in the caller's `position`. new_notifications_rule and sender_of_category_rule form a
 * pair, the second accepting only the shape the first produces, so change them together.
 */
#include "core/categories.hpp"

#include "core/stored_json_detail.hpp"

#include <cmath>

namespace wh::core {

namespace {

bool files_into(const StoredAction& action, std::string_view category_id)
{
    // get_if gives null for any other kind of action, which then counts as no match. Ids are
    // compared exactly, including case.
    const auto* category = std::get_if<action::Category>(&action);
    return category && category->categoryID == category_id;
}

} // namespace

std::string write_json(const StoredCategory& category)
{
    json::OutJson out = json::OutJson::object();
    out["id"] = category.id;
    out["name"] = category.name;
    out["symbol"] = category.symbol;
    if (category.definition)
        out["definition"] = *category.definition;
    // JSON has no form for infinity or NaN, so such a bound is written as null. An absent one
    // leaves the key out altogether.
    if (category.sortBefore)
        out["sortBefore"] = std::isfinite(*category.sortBefore)
                                ? json::OutJson(*category.sortBefore)
                                : json::OutJson(nullptr);
    out["sorted"] = category.sorted;
    out["unsorted"] = category.unsorted;
    out["startsOver"] = category.startsOver;
    return json::dump_compact(out);
}

std::expected<StoredCategory, JsonError> read_stored_category_json(std::string_view text)
{
    return json::read_payload(text, [](const json::InJson& value) {
        const json::ObjectReader object(value, "category");
        StoredCategory category;
        category.id = object.text("id");
        category.name = object.text("name");
        category.symbol = object.text("symbol");
        category.definition = object.optional_text("definition");
        // A missing key leaves the optional empty, which is distinct from a bound of 0.
        if (object.has("sortBefore")) {
            const auto& bound = *object.find("sortBefore");
            if (!bound.is_number())
                json::fail("category sortBefore: expected a number");
            category.sortBefore = bound.get<double>();
        }
        // Without the key the struct's default of 0 stands.
        if (object.has("sorted"))
            category.sorted = json::as_int64(*object.find("sorted"), "category sorted");
        category.unsorted = object.boolean_or("unsorted", false);
        category.startsOver = object.boolean_or("startsOver", false);
        return category;
    });
}

MailCategory user_category(const StoredCategory& category)
{
    // A user category has no separate short name, so the name fills both places.
    return MailCategory{category.id,     category.name,       category.name,
                        category.symbol, category.definition, false};
}

std::vector<MailCategory> default_categories()
{
    return {
        {"primary", "Primary", "Primary", "person", std::nullopt, true},
        {"updates", "Updates", "Updates", "bell", std::nullopt, true},
        {"promotions", "Promotions", "Promos", "tag", std::nullopt, true},
    };
}

MailCategory notifications_category()
{
    // Not marked built-in and not part of default_categories, so a caller that wants it listed
    // adds it separately.
    return {"notifications", "Notifications", "Notifications", "bell.badge", std::nullopt, false};
}

bool actions_include_category(std::span<const StoredAction> actions, std::string_view category_id)
{
    // One matching action is enough, whatever else the rule does; an empty list gives false.
    for (const auto& action : actions)
        if (files_into(action, category_id))
            return true;
    return false;
}

std::optional<MailRule> find_category_rule(const std::optional<std::string>& category_id,
                                           std::span<const MailRule> rules)
{
    if (!category_id)
        return std::nullopt;
    for (const auto& rule : rules) {
        // Tests the shape first, which also makes both front() calls below valid. isEnabled is not
        // tested, so a switched-off rule is found too, and the first match in list order wins.
        if (rule.conditions.size() != 1 || rule.accountID || rule.actions.size() != 1)
            continue;
        const auto& condition = rule.conditions.front();
        const bool field_ok =
            condition.field == RuleField::from || condition.field == RuleField::subject;
        // Requiring "contains" keeps out rules from new_notifications_rule, which use "equals".
        if (field_ok && condition.match == RuleMatch::contains &&
            files_into(rule.actions.front(), *category_id))
            return rule;
    }
    return std::nullopt;
}

MailRule new_notifications_rule(const Contact& sender, std::string_view category_id)
{
    // A sender named "Weekly News" gives the rule name "Weekly News as notifications"; without a
    // name the address takes its place.
    const std::string& who = sender.name.empty() ? sender.address : sender.name;
    return new_mail_rule(
        who + " as notifications",
        {new_rule_condition(RuleField::from, RuleMatch::equals, to_lower_unicode(sender.address))},
        {action::Category{std::string(category_id)}});
}

std::optional<std::string> sender_of_category_rule(const MailRule& rule,
                                                   std::string_view category_id)
{
    // Unlike find_category_rule, this ignores disabled rules.
    if (!rule.isEnabled || rule.accountID || rule.conditions.size() != 1 ||
        rule.actions.size() != 1)
        return std::nullopt;
    const auto& condition = rule.conditions.front();
    if (condition.field != RuleField::from || condition.match != RuleMatch::equals ||
        !files_into(rule.actions.front(), category_id))
        return std::nullopt;
    // Trimmed and lower-cased, so a value stored with capitals or surrounding blanks still equals
    // the lower-case form that new_notifications_rule writes.
    return to_lower_unicode(trim_blanks_keep_line_breaks(condition.value));
}

std::optional<MailRule> next_rule_filing_into_category(std::span<const MailRule> rules,
                                                       std::size_t& position,
                                                       std::string_view category_id,
                                                       const std::optional<std::string>& except_id)
{
    while (position < rules.size()) {
        // Moves on before testing, so skipped rules are not seen again. With the only match at
        // index 2, a call from 0 returns it and leaves `position` at 3. The list must stay
        // unchanged between calls, or rules may be missed or repeated.
        const auto& rule = rules[position++];
        if (except_id && rule.id == *except_id)
            continue;
        if (actions_include_category(rule.actions, category_id))
            return rule;
    }
    return std::nullopt;
}

std::optional<MailRule> next_rule_for_category(std::span<const MailRule> rules,
                                               std::size_t& position, std::string_view category_id)
{
    while (position < rules.size()) {
        // `position` starts at 0 for a full scan and also passes disabled rules. Once it reaches
        // the size, further calls keep returning nothing.
        const auto& rule = rules[position++];
        if (rule.isEnabled && actions_include_category(rule.actions, category_id))
            return rule;
    }
    return std::nullopt;
}

} // namespace wh::core
