#pragma once
// Local moves and deletions that wait for the server, their undo, the folder role a thread is
// shown in, and muting threads.
//
// `message.pendingAction` holds what waits for the server (NULL: nothing):
//   "inbox", "archive", "trash", "junk"  a move to the account's folder of that role
//   "folder:" + folder id               a move to that folder
//   "purge"                             delete for ever
//   "moved"                             the server moved it; the copy in the destination is awaited
//   "restore"                           an undo in flight: the message goes back
// Rows whose value is NULL or "restore" are shown where they are; every other value hides the
// row from its old place.

#include "store/database.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

namespace pending_action {
inline constexpr std::string_view purge = "purge";
inline constexpr std::string_view moved = "moved";
inline constexpr std::string_view restore = "restore";
inline constexpr std::string_view folder_prefix = "folder:";
} // namespace pending_action

// An SQL subquery: the stored row of the message where the server put the message of `row` (a
// name for a row of the message table) when it moved it: the copy with the uid the server
// gave, or, from a server that did not tell it, the copy with the lowest uid and the same
// Message-ID. NULL while that copy is not stored.
std::string moved_copy_sql(std::string_view row);

// The account's server messages with an action due: "purge" and "restore" at once, moves once
// queued at or before `cutoff`; "moved" never. Oldest action first, without bodies.
StoreResult<std::vector<StoredMessage>> select_due_pending_actions(platform::Connection& db,
                                                                   std::string_view account_id,
                                                                   core::Timestamp cutoff);

struct UndoneActions {
    // The accounts that now have a restore to carry out, sorted, without repeats.
    std::vector<std::string> restoring;
    // How many of the rows given are still stored: back where they were, on their way back,
    // or just set to go back. None means the engine has finished with every one of them.
    std::size_t kept = 0;
};

// Clears waiting actions and turns "moved" into "restore", leaving rows already being restored
// as they are.
StoreResult<UndoneActions> undo_pending_actions(const MailStore& store,
                                                std::span<const std::string> message_ids,
                                                core::Timestamp now);

// The role of the newest visible message of the thread outside Sent and Drafts.
StoreResult<std::optional<FolderRole>> thread_folder_role(platform::Connection& db,
                                                          std::string_view thread_id);

StoreResult<void> set_thread_muted(const MailStore& store, bool muted,
                                   std::span<const std::string> thread_ids);

// Brings back every conversation whose snooze time has come: the snooze ends and the
// conversation counts as resurfaced at `now`. Returns whether any came back.
StoreResult<bool> wake_due_snoozes(const MailStore& store, core::Timestamp now);

} // namespace wh::store
