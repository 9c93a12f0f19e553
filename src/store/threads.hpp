#pragma once
// Which conversation a message being filed belongs to, and the merging of conversations that
// a new message shows to be one. Both run inside the caller's write transaction.

#include "mime/summary.hpp"
#include "platform/sqlite.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

// The References that place a message in a thread: the first, which names the message that
// began the discussion, and the last ones, nearest the message; its In-Reply-To comes beside
// them. Each stored conversation a message refers to is merged with the others for good, and
// a message citing hundreds of ids of mail the user holds, or will hold once a folder is
// synchronised, must not join all of it together.
inline constexpr std::size_t max_threading_references = 20;
std::vector<std::string_view> threading_references(const mime::MessageSummary& summary);

// The thread of a message not stored yet: a stored thread it is connected to (merging them
// when it connects several), else a new id of the account and its Message-ID (or a random
// upper-case UUID without one).
StoreResult<std::string> resolve_thread(platform::Connection& db, std::string_view account_id,
                                        const mime::MessageSummary& summary);

// Folds two or more threads into the one whose earliest message is oldest and returns its id:
// messages and reply drafts follow, the absorbed ids become aliases, their states combine and
// their insights are dropped.
StoreResult<std::string> merge_threads(platform::Connection& db,
                                       std::span<const std::string> candidates);

// The conversation a thread id names now: the one it was merged into, or itself.
StoreResult<std::string> current_thread(platform::Connection& db, std::string_view thread_id);
// The conversations the ids name now, each once, in the order given: a list shown before a
// merge names conversations that have since become part of others.
StoreResult<std::vector<std::string>> current_threads(platform::Connection& db,
                                                      std::span<const std::string> thread_ids);

StoreResult<void> insert_thread_state(platform::Connection& db, std::string_view thread_id,
                                      std::optional<std::int64_t> snoozed_until,
                                      std::optional<std::int64_t> resurfaced_at, bool muted,
                                      std::optional<std::int64_t> pinned_at);

} // namespace wh::store
