#pragma once
// What the AI engine wrote about a thread (summary line, bullets, suggested replies), one row
// per thread, and the queries it needs around them.

#include "core/stored_json.hpp"
#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/messages.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

struct StoredInsights {
    std::optional<std::string> oneLine;
    std::vector<std::string> bullets;
    std::vector<std::string> replies;
    std::optional<std::string> language; // "en" and the like
    std::optional<std::string> writer;

    bool operator==(const StoredInsights&) const = default;
};

std::string write_json(const StoredInsights& insights);
std::expected<StoredInsights, core::JsonError> read_stored_insights_json(std::string_view text);
// Whether the text reads as stored insights; the store's insights_readable() SQL function.
bool stored_insights_readable(std::string_view text);

// The conditions over `threadInsights` a caller may test; ?1 is bound to "en", ?2 to the
// caller's value.
enum class InsightsCondition {
    otherLanguage, // insights in another language than ?2 (no language counts as "en")
};
// The condition's SQL, also for the caller's own DELETE of the rows it selects.
std::string_view insights_condition_sql(InsightsCondition condition);

StoreResult<void> save_thread_insights(const MailStore& store, const std::string& thread_id,
                                       const std::string& basis_message_id,
                                       const StoredInsights& insights, core::Timestamp now);
struct ThreadInsights {
    StoredInsights insights; // language "en" when none was stored
    std::string basisMessageID;
    core::Timestamp createdAt{};
    // False when the stored payload could not be read: the insights are then empty and are
    // not current, whatever their basis.
    bool readable = true;
};

// None when the thread has no insights row; an unreadable payload gives empty insights.
StoreResult<std::optional<ThreadInsights>> thread_insights(const MailStore& store,
                                                           const std::string& thread_id);
StoreResult<bool> has_thread_insights(platform::Connection& db, InsightsCondition condition,
                                      const std::string& value);
// Drops the insights of conversations that have no message left (their mail was deleted, or
// their account removed), so nothing written about that mail stays behind. The number of rows
// dropped.
StoreResult<std::int64_t> drop_insights_without_messages(const MailStore& store);
// Whether mail other than drafts came into the thread after `basis_id`, the message its
// insights were written about; a basis no longer stored leaves the insights standing.
StoreResult<bool> mail_after_insights_basis(const MailStore& store, const std::string& thread_id,
                                            const std::string& basis_id);
// Those of `thread_ids` that still have a message outside Trash and Spam; an id a merge
// absorbed counts when the thread it went into has one.
StoreResult<std::vector<std::string>> threads_with_messages(const MailStore& store,
                                                           std::span<const std::string> thread_ids);
// Threads worth insights written unasked, newest first.
StoreResult<std::vector<std::string>>
insight_candidate_threads(platform::Connection& db, core::Timestamp since, std::int64_t limit);

// Full-text search over all mail for the ask feature, best ranked first; never Trash, Junk or
// messages waiting for a move. Each word is matched as a quoted prefix, so no word can change
// the query's syntax.
StoreResult<std::vector<StoredMessage>> search_messages_ranked(platform::Connection& db,
                                                               std::span<const std::string> words,
                                                               std::int64_t limit);

} // namespace wh::store
