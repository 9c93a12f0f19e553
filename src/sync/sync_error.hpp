#pragma once
// The error of the synchronisation engine, its sentences, and small pure helpers over folder
// rows, message rows and fetched summaries that the worker's steps share.

#include "imap/errors.hpp"
#include "mime/summary.hpp"
#include "sync/sync_store.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::sync {

struct WorkerShared;

// A failed store operation (`Store`) or a failed server operation (`Server`).
struct SyncError {
    enum class Kind : std::uint8_t { Store, Server };

    Kind kind = Kind::Store;
    StoreFailure store;     // Store
    imap::ImapError server; // Server

    static SyncError from_store(StoreFailure failure);
    static SyncError from_server(imap::ImapError error);

    bool is_sign_in_refused() const
    {
        return kind == Kind::Server && server.kind == imap::ImapError::Kind::SignInRefused;
    }

    bool operator==(const SyncError&) const = default;
};

template <class T> using SyncResult = std::expected<T, SyncError>;

// "The mail database couldn't be read: …" / "… couldn't be updated: …" for a store failure
// (a text that already carries one of these openings is shown as it is); the server error's
// own text for a server failure.
std::string fmt_sync_error(const SyncError& error);

// The sentence for the account status: like the display text, except that a lost connection
// without words reads as the reconnect sentence.
std::string sync_error_sentence(const SyncError& error);

// The account status after a job failed: a refused sign-in keeps the account waiting for the
// user's sign-in, as the worker shows it; any other failure is shown as failed.
struct AccountStatus;
AccountStatus job_failure_status(const SyncError& error);
// The account status after a job finished without a failure: idle, unless the account still
// waits for the user's sign-in (a job that needed no server leaves that as it is).
AccountStatus job_success_status(WorkerShared& shared);

inline constexpr std::string_view reconnect_sentence =
    "Lost the connection to the mail server. WrenHollow will reconnect.";

// The notice for a queued action the server refused. `deleting` is read for trash only.
std::string server_action_failure_text(const PendingAction& action, std::size_t count,
                                       std::string_view folder_name, bool deleting,
                                       std::string_view server_words);
// The notice for read and flag changes on `count` messages of a folder the server keeps
// read-only: they were given up.
std::string read_only_flags_text(std::size_t count, std::string_view folder_name,
                                 std::string_view server_words);
// The notice for undone moves whose message the server no longer has where it was moved to.
std::string restore_not_found_text(std::size_t count, std::string_view source_name,
                                   std::string_view place_name);
// The notice for messages filed elsewhere while the server moved them, left in the folder the
// server put them in.
std::string refile_not_done_text(std::size_t count, std::string_view place_name);
// The notice for messages filed elsewhere while the server moved them to a folder that has
// since gone from the server, and the messages with it.
std::string refile_folder_gone_text(std::size_t count, std::string_view place_name);

// Row helpers. Each keeps the order of its input.
using FolderNames = std::map<std::string, std::string>;

// Folder id → name of the worker's account; empty when the folders can't be read.
FolderNames folder_names_by_id(WorkerShared& shared);
FolderNames folder_names_from_rows(FolderNames names, std::span<const StoredFolder> rows);
std::set<std::string> unseen_summary_ids(std::string_view folder_id,
                                         std::span<const mime::MessageSummary> summaries);
std::vector<std::string> keep_ids_in_set(std::span<const std::string> ids,
                                         const std::set<std::string>& keep);
std::vector<std::string> message_ids_for_uids(std::string_view folder_id,
                                              std::span<const std::uint32_t> uids);
// "{folder id}#{uid}".
std::string message_id_for(std::string_view folder_id, std::int64_t uid);
std::vector<std::string> ids_of_rows(std::span<const SyncMessage> rows);
std::vector<const SyncMessage*> rows_on_server(std::span<const SyncMessage> rows);
std::vector<std::uint32_t> server_uids_of(std::span<const SyncMessage> rows);
std::vector<std::uint32_t> uids_where(std::span<const SyncMessage* const> rows,
                                      const std::function<bool(const SyncMessage&)>& keep);
bool is_seen_row(const SyncMessage& row);
bool is_unseen_row(const SyncMessage& row);
bool is_flagged_row(const SyncMessage& row);
bool is_unflagged_row(const SyncMessage& row);
void moved_uid_map(std::span<const SyncMessage> rows,
                   const std::map<std::uint32_t, std::uint32_t>& new_uids,
                   std::map<std::string, std::uint32_t>& by_id);
std::vector<ServerFolder> server_folders_of(std::span<const StoredFolder> rows);
std::vector<StoredFolder> keep_listed_folders(std::span<const StoredFolder> rows,
                                              const std::set<std::string>& names);
std::pair<std::string, std::uint32_t> named_uid(std::string_view text, std::uint32_t uid);

// The uid of a row when it is a server uid that fits 32 bits.
std::optional<std::uint32_t> server_uid(std::int64_t uid);

} // namespace wh::sync
