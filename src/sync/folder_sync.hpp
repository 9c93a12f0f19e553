#pragma once
// Bringing one stored folder up to date with its server folder over the account's open
// session: UIDVALIDITY changes, new summaries, rules on new inbox mail, flag refresh, vanished
// messages, and the new-mail announcement with the first bodies already downloaded.

#include "imap/session.hpp"
#include "sync/sync_error.hpp"
#include "sync/worker_state.hpp"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace wh::sync {

// The caller holds the worker lock for the whole run. A folder that vanished from the store
// meanwhile ends the run successfully.
asio::awaitable<SyncResult<void>> sync_one_folder(WorkerShared& shared, imap::MailServer& session,
                                                  StoredFolder folder);

// The uids of `found` (a search's answer) to fetch and store: those the folder does not hold
// yet, up to the newest uid its synchronisation stored. One above that is no message the folder
// held when the synchronisation opened it (mail that came since, or a number the server made
// up): stored on its own, it would mark the folder as fetched up to it, and the mail below it
// would never be asked for. The next synchronisation brings what is real of it.
std::vector<std::uint32_t> uids_to_store(std::span<const std::uint32_t> found,
                                         const std::set<std::uint32_t>& known,
                                         std::uint32_t highest_stored);

// How many of the newest messages a folder's first synchronisation fetches.
std::uint32_t first_fetch_count(const SyncSettings& settings, FolderRole role);

// At most this many bodies are downloaded before new mail is announced.
inline constexpr std::size_t announced_body_limit = 10;

} // namespace wh::sync
