#pragma once
// What the hygiene commands share: the other party of a conversation, counts as the interface
// shows them, and a rule as the interface hands it over turned into a stored rule.

#include "core/records.hpp"
#include "core/rules.hpp"
#include "platform/sqlite.hpp"
#include "store/conversations.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

namespace wh::api::hygiene {

// The sender of the newest message whose address is not one of `own` (lower-cased), else the
// sender of the newest message; none for a conversation without messages.
std::optional<core::Contact> correspondent(const store::Conversation& conversation,
                                           const std::set<std::string>& own);

// Counts above the largest unsigned 32-bit number show as that number.
std::uint32_t saturating_u32(std::int64_t n);

// A blank id gets a new random id; an empty account means every account.
core::MailRule stored_rule(core::MailRule rule);

// A new random rule or category id.
std::string new_hygiene_id();

// The first rule, enabled or not, with an action that files mail into a category that is not
// one of the user's own (deleted since the rule was shown, say), or none. Such an action would
// tag mail with an id that no category shows.
store::StoreResult<const core::MailRule*>
rule_filing_into_missing_category(platform::Connection& db, std::span<const core::MailRule> rules);

// The refusal of such a rule, naming it.
std::string missing_rule_category_sentence(const core::MailRule& rule);

} // namespace wh::api::hygiene
