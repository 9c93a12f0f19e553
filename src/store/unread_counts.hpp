#pragma once
// The numbers beside the sidebar's views, the categories and the tray: per thread-list filter,
// the conversations with unread mail (views that collect incoming mail) or all conversations
// (views of the user's own work). The conditions are those of the thread list, so a count
// always agrees with the list it stands beside.

#include "core/stored_json.hpp"
#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/thread_lists.hpp"

#include <cstdint>
#include <span>
#include <unordered_map>

namespace wh::store {

using ThreadCounts = std::unordered_map<ThreadFilter, std::int64_t>;

// One entry per distinct filter, all counted in one read transaction of its own.
StoreResult<ThreadCounts> unread_counts(const MailStore& store,
                                        std::span<const ThreadFilter> filters);

// The same inside the caller's read transaction.
StoreResult<ThreadCounts> count_unread_threads(std::span<const ThreadFilter> filters,
                                               std::int64_t waiting_days, core::Timestamp now,
                                               platform::Connection& db);

// True for a folder filter whose folder holds sent mail, drafts, trash or junk: such folders
// never show a count. False for every other filter and for a folder that does not exist.
StoreResult<bool> folder_has_uncounted_role(platform::Connection& db, const ThreadFilter& filter);

} // namespace wh::store
