#pragma once
// Each connected account's worker task: passes that replay local changes, bring the folders up
// to date, prefetch bodies and back-fill older mail, with back-off after failures and a stop
// after a sign-in refusal until the user acts.

#include "imap/session.hpp"
#include "platform/runtime.hpp"
#include "store/account_rows.hpp"
#include "sync/worker_state.hpp"

#include <memory>
#include <vector>

namespace wh::sync {

// The task body; it ends only when it is aborted.
asio::awaitable<void> run_account_worker(platform::Runtime& runtime,
                                         std::shared_ptr<WorkerShared> shared);

// Takes the session out of the slot, logs it out and drops it, so the next holder connects
// afresh. The caller holds the slot's lock.
asio::awaitable<void> drop_session(SessionSlot& slot);

// The first of the rows (ordered by name) with this role.
const StoredFolder* first_folder_with_role(const std::vector<StoredFolder>& rows, FolderRole role);

// The server's folder list as the store takes it.
std::vector<ServerFolder> server_folders_from(const imap::FolderList& listed);

// Where a folder's back-fill goes on from: its back-fill boundary, else its lowest stored uid;
// none when the folder stores no server message.
SyncStoreResult<std::optional<std::uint32_t>> backfill_boundary(SyncStore& store,
                                                                const StoredFolder& folder);

// Aborts the account's watcher task, if one runs, and keeps the worker from starting another.
void stop_watcher(WorkerShared& shared);

} // namespace wh::sync
