/*
 * Picks whom a conversation is with, clamps counts, and prepares and checks mail rules. Nothing
 * here keeps state between calls. Rules without an id take one from new_hygiene_id, and the rule
 * found by rule_filing_into_missing_category is the one missing_rule_category_sentence puts into
 * words, so the pointer must be tested for null in between.
 */
#include "api/hygiene/support.hpp"

#include "core/unicode.hpp"
#include "platform/uuid.hpp"
#include "store/rule_queries.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <variant>

namespace wh::api::hygiene {

std::optional<core::Contact> correspondent(const store::Conversation& conversation,
                                           const std::set<std::string>& own)
{
    const auto& messages = conversation.messages;
    if (messages.empty())
        return std::nullopt;
    // The messages come oldest first.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto& m = it->message;
        if (!own.contains(core::to_lower_unicode(m.fromAddress)))
            return core::Contact{m.fromName, m.fromAddress};
    }
    // Reached when every sender is in `own`, as when the user wrote only to themselves; the empty
    // check above makes back() valid.
    const auto& newest = messages.back().message;
    return core::Contact{newest.fromName, newest.fromAddress};
}

std::uint32_t saturating_u32(std::int64_t n)
{
    // Clamped while still 64 bits wide, because the cast alone would wrap: -1 gives 0, and
    // 4294967296 gives 4294967295 instead of 0.
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

core::MailRule stored_rule(core::MailRule rule)
{
    if (core::trim_white_space(rule.id).empty())
        rule.id = new_hygiene_id();
    if (rule.accountID && rule.accountID->empty())
        rule.accountID.reset();
    return rule;
}

std::string new_hygiene_id()
{
    return platform::new_uuid_v4(platform::UuidLetters::Lower);
}

store::StoreResult<const core::MailRule*>
rule_filing_into_missing_category(platform::Connection& db, std::span<const core::MailRule> rules)
{
    std::map<std::string, bool> known;
    for (const auto& rule : rules) {
        for (const auto& action : rule.actions) {
            const auto* category = std::get_if<core::action::Category>(&action);
            if (!category)
                continue;
            auto stored = store::category_is_stored(db, category->categoryID, known);
            if (!stored)
                return std::unexpected(std::move(stored.error()));
            // Points into the caller's `rules`, so it is valid only while that storage lives.
            if (!*stored)
                return &rule;
        }
    }
    // Null is the successful answer here; a failed read comes back as an error instead.
    return nullptr;
}

std::string missing_rule_category_sentence(const core::MailRule& rule)
{
    return fmt::format("The rule “{}” files mail into a category that isn't here any more.",
                       rule.name);
}

} // namespace wh::api::hygiene
