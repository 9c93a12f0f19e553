#pragma once
// Mail rules: conditions on a message, the actions that follow, their stored JSON form and
// the matching of one message against one rule.

#include "core/records.hpp"
#include "core/stored_json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wh::core {

enum class RuleField : std::uint8_t { from, to, subject, listID };
enum class RuleMatch : std::uint8_t { contains, equals, endsWith };

std::string_view rule_field_text(RuleField field);
std::optional<RuleField> parse_rule_field(std::string_view text);
std::string_view rule_match_text(RuleMatch match);
std::optional<RuleMatch> parse_rule_match(std::string_view text);

struct RuleCondition {
    RuleField field = RuleField::from;
    RuleMatch match = RuleMatch::contains;
    std::string value; // as the user typed it

    bool operator==(const RuleCondition&) const = default;
};

namespace action {
struct Archive {
    bool operator==(const Archive&) const = default;
};
struct Trash {
    bool operator==(const Trash&) const = default;
};
struct MarkRead {
    bool operator==(const MarkRead&) const = default;
};
struct Flag {
    bool operator==(const Flag&) const = default;
};
struct Move {
    std::string folderID;
    bool operator==(const Move&) const = default;
};
struct Category {
    std::string categoryID;
    bool operator==(const Category&) const = default;
};
} // namespace action

// One action of a rule; the variant order is the stored order.
using StoredAction = std::variant<action::Archive, action::Trash, action::MarkRead, action::Flag,
                                  action::Move, action::Category>;

struct MailRule {
    std::string id;
    std::string name;
    bool isEnabled = true;
    std::optional<std::string> accountID; // only mail of this account when present
    bool matchAll = true;                 // every condition (true) or any one (false)
    std::vector<RuleCondition> conditions;
    std::vector<StoredAction> actions;

    bool operator==(const MailRule&) const = default;
};

// What a rule looks at in one message.
struct RuleMessageView {
    std::string_view accountID;
    const Contact& sender;
    std::span<const Contact> to;
    std::span<const Contact> cc;
    std::string_view subject;
    std::optional<std::string_view> listID;
};

// A new enabled rule with a fresh upper-case UUID, matching all conditions, for every account.
MailRule new_mail_rule(std::string_view name, std::vector<RuleCondition> conditions,
                       std::vector<StoredAction> actions);
RuleCondition new_rule_condition(RuleField field, RuleMatch match, std::string_view value);

// Position-by-position equality; callers compare the lengths first.
bool actions_equal(std::span<const StoredAction> a, std::span<const StoredAction> b);
bool conditions_equal(std::span<const RuleCondition> a, std::span<const RuleCondition> b);

// One message's texts as conditions compare them, lower-cased the first time a field is asked
// for and kept, so that testing many rules against one message lowers each text once: a
// message with thousands of recipients is otherwise lowered again for every condition of every
// rule. Holds on to the view's texts; used by one thread at a time.
class RuleCandidates {
public:
    explicit RuleCandidates(const RuleMessageView& message) : message_(message) {}

    const RuleMessageView& message() const { return message_; }
    std::span<const std::string> of(RuleField field) const;

private:
    RuleMessageView message_;
    mutable std::array<std::optional<std::vector<std::string>>, 4> lowered_;
};

bool rule_matches_message(const MailRule& rule, const RuleMessageView& message);
bool rule_matches_message(const MailRule& rule, const RuleCandidates& message);
bool condition_matches(const RuleMessageView& message, const RuleCondition& condition);
bool condition_matches(const RuleCandidates& message, const RuleCondition& condition);

std::string write_json(const MailRule& rule);
std::string write_json(const std::vector<StoredAction>& actions);
std::expected<MailRule, JsonError> read_mail_rule_json(std::string_view text);
std::expected<std::vector<StoredAction>, JsonError> read_actions_json(std::string_view text);

} // namespace wh::core
