#pragma once
// Carrying the user's local changes to the server: flag changes, and queued mailbox actions
// (moves, deletion for ever, and moving back what the user undid). The caller holds the worker
// lock and passes the open session.

#include "imap/session.hpp"
#include "sync/sync_error.hpp"
#include "sync/worker_state.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::sync {

// Sends the seen and flagged states the user changed, folder by folder.
asio::awaitable<SyncResult<void>> push_flag_changes(WorkerShared& shared,
                                                    imap::MailServer& session);

// How long a marked message whose copy was not found where the server moved it waits after the
// n-th failed look before the next: doubling from a minute, at most sixteen minutes.
std::chrono::seconds copy_search_delay(std::uint32_t failed_searches);

// Carries out the due queued actions; gives the folder rows of the destinations that received
// moved messages. Refusals of the server become notices, not errors.
asio::awaitable<SyncResult<std::vector<StoredFolder>>>
apply_pending_actions(WorkerShared& shared, imap::MailServer& session);

// The folder a role action moves to: its role and the name it is created with when missing.
struct RoleDestination {
    FolderRole role = FolderRole::archive;
    std::string_view default_name;
};
// None for "folder:", "purge" and "restore".
std::optional<RoleDestination> role_destination(PendingAction::Kind kind);

// `leaf` inside the inbox, with the separator the server's other inbox folders use ("." unless
// they show "/"): where a server that refuses folders at the top keeps them.
std::string inbox_child_name(std::span<const std::string> folder_names, std::string_view leaf);

// Whether the server has numbered the folder anew since its messages were stored: its
// UIDVALIDITY is not the stored one, or it hands out again uids the store holds. A server that
// sends no UIDVALIDITY (0) or no UIDNEXT (0) says nothing against the stored uids.
bool numbered_anew(const imap::FolderStatus& status, const StoredFolder& folder);
// The server's next uid is one the store already holds although its UIDVALIDITY stayed (it
// was put back from a backup): the stored uids from there on name other messages.
bool uids_handed_out_again(const imap::FolderStatus& status, const StoredFolder& folder);

// Whether the stored uids of the folder still name the server's messages (opening the folder).
// After a change of UIDVALIDITY the same numbers name other messages: acting on them, or
// filing their bodies, would reach the wrong mail until the folder's synchronisation has
// started it over. A server that sends no UIDVALIDITY says nothing against the stored uids.
// `checked` keeps the answer per folder id, so each folder is asked once a run.
asio::awaitable<std::expected<bool, imap::ImapError>>
uids_still_valid(imap::MailServer& session, const StoredFolder& folder,
                 std::map<std::string, bool>& checked);

inline constexpr std::string_view missing_folder_sentence = "That folder no longer exists.";

} // namespace wh::sync
