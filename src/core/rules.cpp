/*
 * Decides whether a mail rule applies to a message, and converts rules and their actions to and
 * from stored JSON. rule_matches_message checks the rule itself first and then tests its
 * conditions through condition_matches, which compares the lower-cased value with the lower-cased
 * texts that RuleCandidates keeps for each field. To test several rules on one message, pass them
 * the same RuleCandidates; the overloads taking a RuleMessageView build a new one per call. Tables
 * tie enumerators and actions to their stored names by position. The JSON readers throw on bad
 * input and run inside read_payload, which hands back a JsonError.
 */
#include "core/rules.hpp"

#include "core/stored_json_detail.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <openssl/rand.h>

namespace wh::core {

namespace {

// Each position is the numeric value of a RuleField enumerator, since rule_field_text indexes with
// it and parse_rule_field casts back from it. match_texts works the same way for RuleMatch.
constexpr std::array<std::string_view, 4> field_texts{"from", "to", "subject", "listID"};
constexpr std::array<std::string_view, 3> match_texts{"contains", "equals", "endsWith"};
// Positions follow the alternatives of StoredAction, as action_value indexes by stored.index(),
// and read_action switches on the same numbers. A new action has to take the same position in all
// three places.
constexpr std::array<std::string_view, 6> action_texts{"archive", "trash", "markRead",
                                                       "flag",    "move",  "category"};

// Compares bytes, so both texts must already be lower-cased. An empty value would be found in any
// candidate; condition_matches turns it away first.
bool compare(RuleMatch match, std::string_view candidate, std::string_view value)
{
    switch (match) {
    case RuleMatch::contains:
        return candidate.find(value) != std::string_view::npos;
    case RuleMatch::equals:
        return candidate == value;
    case RuleMatch::endsWith:
        return candidate.ends_with(value);
    }
    return false;
}

// Gives an object with a single key, the action's name: moving to folder f1 becomes
// {"move":{"folderID":"f1"}}. Actions that carry nothing get an empty inner object.
json::OutJson action_value(const StoredAction& stored)
{
    json::OutJson inner = json::OutJson::object();
    if (const auto* move = std::get_if<action::Move>(&stored))
        inner["folderID"] = move->folderID;
    if (const auto* category = std::get_if<action::Category>(&stored))
        inner["_0"] = category->categoryID;
    json::OutJson out = json::OutJson::object();
    out[std::string(action_texts[stored.index()])] = std::move(inner);
    return out;
}

json::OutJson actions_value(const std::vector<StoredAction>& actions)
{
    json::OutJson out = json::OutJson::array();
    for (const auto& stored : actions)
        out.push_back(action_value(stored));
    return out;
}

// The carried text of Move or Category, from an object key or the first array entry.
std::optional<std::string> carried_text(const json::InJson& inner, std::string_view key,
                                        std::size_t carried, std::string_view variant)
{
    const std::string what = "action " + std::string(variant);
    // The array form holds bare values, as in ["f1"], and the count must be exact: for an action
    // that carries nothing, only an empty array passes.
    if (inner.is_array()) {
        const auto& items = inner.get_ref<const json::InJson::array_t&>();
        if (items.size() != carried)
            json::fail(what + ": expected " + std::to_string(carried) + " values");
        if (carried == 0)
            return std::nullopt;
        return json::as_text(items.front(), what);
    }
    const json::ObjectReader object(inner, what);
    if (carried == 0)
        return std::nullopt;
    return object.text(key);
}

StoredAction read_action(const json::InJson& value)
{
    if (!value.is_object() || value.size() != 1)
        json::fail("action: expected an object with one key");
    const auto first = value.begin();
    const std::string variant = first.key();
    const json::InJson& inner = first.value();
    // An unknown name leaves index at action_texts.size(), which is 6 and lands in the default
    // case.
    std::size_t index = 0;
    while (index < action_texts.size() && action_texts[index] != variant)
        ++index;
    switch (index) {
    case 0:
        // The result is empty here; the call is made so that a payload of the wrong shape fails.
        carried_text(inner, "", 0, variant);
        return action::Archive{};
    case 1:
        carried_text(inner, "", 0, variant);
        return action::Trash{};
    case 2:
        carried_text(inner, "", 0, variant);
        return action::MarkRead{};
    case 3:
        carried_text(inner, "", 0, variant);
        return action::Flag{};
    case 4:
        return action::Move{*carried_text(inner, "folderID", 1, variant)};
    case 5:
        return action::Category{*carried_text(inner, "_0", 1, variant)};
    default:
        json::fail("action: unknown kind \"" + variant + "\"");
    }
}

std::vector<StoredAction> read_actions(const json::InJson& value)
{
    std::vector<StoredAction> actions;
    // One refused entry fails the whole list, so a rule is not loaded with only part of its
    // actions.
    for (const auto& item : json::as_array(value, "rule: actions"))
        actions.push_back(read_action(item));
    return actions;
}

RuleCondition read_condition(const json::InJson& value)
{
    const json::ObjectReader object(value, "rule condition");
    const std::string field = object.text("field");
    const std::string match = object.text("match");
    // An unknown name is an error and gets no default, because a rule that tests another field
    // would act on the wrong messages.
    const auto parsed_field = parse_rule_field(field);
    if (!parsed_field)
        json::fail("rule condition: unknown field \"" + field + "\"");
    const auto parsed_match = parse_rule_match(match);
    if (!parsed_match)
        json::fail("rule condition: unknown match \"" + match + "\"");
    return RuleCondition{*parsed_field, *parsed_match, object.text("value")};
}

MailRule read_rule(const json::InJson& value)
{
    const json::ObjectReader object(value, "rule");
    MailRule rule;
    rule.id = object.text("id");
    rule.name = object.text("name");
    rule.isEnabled = object.boolean("isEnabled");
    rule.accountID = object.optional_text("accountID");
    for (const auto& item : json::as_array(object.required("conditions"), "rule: conditions"))
        rule.conditions.push_back(read_condition(item));
    rule.matchAll = object.boolean("matchAll");
    rule.actions = read_actions(object.required("actions"));
    return rule;
}

} // namespace

std::string_view rule_field_text(RuleField field)
{
    return field_texts[std::size_t(field)];
}

std::optional<RuleField> parse_rule_field(std::string_view text)
{
    for (std::size_t i = 0; i < field_texts.size(); ++i) {
        if (field_texts[i] == text)
            return static_cast<RuleField>(i);
    }
    return std::nullopt;
}

std::string_view rule_match_text(RuleMatch match)
{
    return match_texts[std::size_t(match)];
}

std::optional<RuleMatch> parse_rule_match(std::string_view text)
{
    for (std::size_t i = 0; i < match_texts.size(); ++i) {
        if (match_texts[i] == text)
            return static_cast<RuleMatch>(i);
    }
    return std::nullopt;
}

MailRule new_mail_rule(std::string_view name, std::vector<RuleCondition> conditions,
                       std::vector<StoredAction> actions)
{
    MailRule rule;
    rule.id = platform::new_uuid_v4(platform::UuidLetters::Upper);
    rule.name = std::string(name);
    rule.conditions = std::move(conditions);
    rule.actions = std::move(actions);
    return rule;
}

RuleCondition new_rule_condition(RuleField field, RuleMatch match, std::string_view value)
{
    return RuleCondition{field, match, std::string(value)};
}

bool actions_equal(std::span<const StoredAction> a, std::span<const StoredAction> b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (!(a[i] == b[i]))
            return false;
    }
    return true;
}

bool conditions_equal(std::span<const RuleCondition> a, std::span<const RuleCondition> b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (!(a[i] == b[i]))
            return false;
    }
    return true;
}

// Lowers a field's texts at the first request and keeps them in lowered_, so later conditions on
// that field reuse them. The span points into this object and must not outlive it. The filling
// happens in a const method without a lock, so threads must not share an object.
std::span<const std::string> RuleCandidates::of(RuleField field) const
{
    auto& kept = lowered_[std::size_t(field)];
    if (kept)
        return *kept;
    std::vector<std::string>& texts = kept.emplace();
    switch (field) {
    case RuleField::from:
        texts.push_back(to_lower_unicode(message_.sender.address));
        texts.push_back(to_lower_unicode(message_.sender.name));
        break;
    case RuleField::to:
        // Two texts for each recipient, address before name: one recipient in To and two in Cc
        // give six, with the addresses at 0, 2 and 4.
        texts.reserve(2 * (message_.to.size() + message_.cc.size()));
        for (const auto& list : {message_.to, message_.cc}) {
            for (const auto& recipient : list) {
                texts.push_back(to_lower_unicode(recipient.address));
                texts.push_back(to_lower_unicode(recipient.name));
            }
        }
        break;
    case RuleField::subject:
        texts.push_back(to_lower_unicode(message_.subject));
        break;
    case RuleField::listID:
        // A message without a list id gets one empty candidate, which cannot match because
        // condition_matches refuses empty values.
        texts.push_back(to_lower_unicode(message_.listID.value_or(std::string_view())));
        break;
    }
    return *kept;
}

bool condition_matches(const RuleCandidates& message, const RuleCondition& condition)
{
    // The value is trimmed and lowered at each test, while the rule keeps it as typed. A value of
    // blanks alone matches nothing; otherwise "contains" would match every message.
    const std::string value = to_lower_unicode(trim_blanks_keep_line_breaks(condition.value));
    if (value.empty())
        return false;
    const auto candidates = message.of(condition.field);
    // A display name is whatever the sender chose to write: "is" and "ends with" on a person
    // compare the address alone, or anyone could pass as "boss@company.example" by name.
    // Addresses and names alternate in the candidates of "from" and "to".
    const bool addresses_only =
        condition.match != RuleMatch::contains &&
        (condition.field == RuleField::from || condition.field == RuleField::to);
    for (std::size_t i = 0; i < candidates.size(); i += addresses_only ? 2 : 1)
        if (compare(condition.match, candidates[i], value))
            return true;
    return false;
}

bool condition_matches(const RuleMessageView& message, const RuleCondition& condition)
{
    return condition_matches(RuleCandidates(message), condition);
}

bool rule_matches_message(const MailRule& rule, const RuleCandidates& message)
{
    // A rule without conditions never applies. Without this test, matchAll would pass over the
    // empty loop and return true for every message.
    if (!rule.isEnabled || rule.conditions.empty())
        return false;
    if (rule.accountID && *rule.accountID != message.message().accountID)
        return false;
    for (const auto& condition : rule.conditions) {
        // The first condition that settles the answer ends the loop: a miss under matchAll, a hit
        // otherwise.
        const bool matched = condition_matches(message, condition);
        if (rule.matchAll && !matched)
            return false;
        if (!rule.matchAll && matched)
            return true;
    }
    // The loop ended undecided: under matchAll every condition held, otherwise none did.
    return rule.matchAll;
}

bool rule_matches_message(const MailRule& rule, const RuleMessageView& message)
{
    return rule_matches_message(rule, RuleCandidates(message));
}

std::string write_json(const MailRule& rule)
{
    json::OutJson out = json::OutJson::object();
    out["id"] = rule.id;
    out["name"] = rule.name;
    out["isEnabled"] = rule.isEnabled;
    // An absent account leaves the key out instead of writing null; read_rule takes it as
    // optional.
    if (rule.accountID)
        out["accountID"] = *rule.accountID;
    json::OutJson conditions = json::OutJson::array();
    for (const auto& condition : rule.conditions) {
        json::OutJson item = json::OutJson::object();
        item["field"] = rule_field_text(condition.field);
        item["match"] = rule_match_text(condition.match);
        item["value"] = condition.value;
        conditions.push_back(std::move(item));
    }
    out["conditions"] = std::move(conditions);
    out["matchAll"] = rule.matchAll;
    out["actions"] = actions_value(rule.actions);
    return json::dump_compact(out);
}

std::string write_json(const std::vector<StoredAction>& actions)
{
    return json::dump_compact(actions_value(actions));
}

std::expected<MailRule, JsonError> read_mail_rule_json(std::string_view text)
{
    return json::read_payload(text, read_rule);
}

std::expected<std::vector<StoredAction>, JsonError> read_actions_json(std::string_view text)
{
    return json::read_payload(text, read_actions);
}

} // namespace wh::core
