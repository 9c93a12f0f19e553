#pragma once
// Categories: the built-in ones, the user's own (stored as JSON), and the rules that file mail
// into them.

#include "core/records.hpp"
#include "core/rules.hpp"
#include "core/stored_json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::core {

struct MailCategory {
    std::string id;
    std::string name;
    std::string shortName;
    std::string symbol;
    std::optional<std::string> definition; // the user's description for the AI sorter
    bool isBuiltIn = false;

    bool operator==(const MailCategory&) const = default;
};

// The payload of a user category row.
struct StoredCategory {
    std::string id;
    std::string name;
    std::string symbol;
    std::optional<std::string> definition;
    std::optional<double> sortBefore; // present while existing mail is being sorted
    std::int64_t sorted = 0;
    bool unsorted = false;
    bool startsOver = false;

    bool operator==(const StoredCategory&) const = default;
};

std::string write_json(const StoredCategory& category);
std::expected<StoredCategory, JsonError> read_stored_category_json(std::string_view text);
// How a user category is listed.
MailCategory user_category(const StoredCategory& category);

// Primary, Updates and Promotions, in that order.
std::vector<MailCategory> default_categories();
MailCategory notifications_category();

bool actions_include_category(std::span<const StoredAction> actions, std::string_view category_id);
// The category editor's own rule: one `from` or `subject` "contains" condition, no account,
// one action filing into the category.
std::optional<MailRule> find_category_rule(const std::optional<std::string>& category_id,
                                           std::span<const MailRule> rules);
MailRule new_notifications_rule(const Contact& sender, std::string_view category_id);
// The sender of a rule made by new_notifications_rule for this category.
std::optional<std::string> sender_of_category_rule(const MailRule& rule,
                                                   std::string_view category_id);

// Iteration over a rule list: each call yields the next matching rule from `position` on and
// moves `position` past it; none when the list is exhausted.
// Rules (enabled or not) that file into the category, except the one with `except_id`.
std::optional<MailRule> next_rule_filing_into_category(std::span<const MailRule> rules,
                                                       std::size_t& position,
                                                       std::string_view category_id,
                                                       const std::optional<std::string>& except_id);
// Enabled rules that file into the category.
std::optional<MailRule> next_rule_for_category(std::span<const MailRule> rules,
                                               std::size_t& position, std::string_view category_id);

} // namespace wh::core
