#pragma once
// Cleaning a mail rule that a model drafted from the user's words, so that the draft keeps
// only what the request really says: the actions the request asks for and the conditions a
// rule can check.

#include "core/rules.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

// One condition as the model proposed it.
struct ProposedCondition {
    std::string field;
    std::string match;
    std::string value;

    bool operator==(const ProposedCondition&) const = default;
};

// Compiles `pattern` on every call; a pattern that does not compile matches nothing.
bool regex_matches_text(std::string_view pattern, std::string_view text);

// Advances `position` past the next proposed action name the request supports and returns it
// as proposed; none when no supported name is left. `request_lower` is lower-cased.
std::optional<std::string> first_action_named_in_request(const std::vector<std::string>& names,
                                                         std::size_t& position,
                                                         std::string_view request_lower,
                                                         std::string_view target);

// Advances `position` past the next usable condition and returns a copy of it, adding its
// lower-cased value to `taken`; none when none is left.
std::optional<ProposedCondition>
next_usable_condition(const std::vector<ProposedCondition>& proposed, std::size_t& position,
                      std::vector<std::string>& taken, std::string_view request_lower,
                      std::string_view unsupported_note);

std::optional<core::RuleCondition> rule_condition_from_model(const ProposedCondition& proposed);

// "Inbox" for INBOX in any case, else the last non-empty component of the path.
std::string folder_display_name(std::string_view path);

} // namespace wh::intel
