#pragma once
// Everything the synchronisation engine reads from or writes to the mail database, as one
// interface of small operations. The engine, its workers, jobs and watcher never run SQL
// themselves; `SqliteSyncStore` carries the operations out on the shared `MailStore`.
//
// Every operation is synchronous and runs its own transaction(s). A failure comes back as a
// `StoreFailure`: the store's own sentence, and whether it happened while reading or writing.

#include "core/folder_role.hpp"
#include "core/stored_json.hpp"
#include "imap/messages.hpp"
#include "mime/summary.hpp"
#include "platform/clock.hpp"
#include "store/database.hpp"
#include "store/folder_state.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::sync {

using core::FolderRole;
using store::StoredFolder;
using store::UidRange;

enum class StoreAccess : std::uint8_t { read, write };

// Why a store operation failed: the store's sentence for the user (`store_error_text`).
struct StoreFailure {
    StoreAccess access = StoreAccess::write;
    std::string text;

    bool operator==(const StoreFailure&) const = default;
};

template <class T> using SyncStoreResult = std::expected<T, StoreFailure>;

// The display text of a store error; the error itself is not kept.
std::string store_error_text(const store::StoreError& error);
StoreFailure store_failure(StoreAccess access, const store::StoreError& error);

// One message as the sync worker sees it.
struct SyncMessage {
    std::string id;
    std::string accountID;
    std::string folderID;
    std::optional<std::string> messageID;
    std::optional<std::string> pendingAction;
    std::optional<std::string> movedToFolder;
    // Absent when the column is NULL or outside 0..4294967295.
    std::optional<std::uint32_t> movedToUID;
    std::int64_t uid = 0;
    bool isSeen = false;
    bool isFlagged = false;
    bool isBodyLoaded = false;

    bool operator==(const SyncMessage&) const = default;
};

SyncMessage sync_message_of(const store::StoredMessage& row);

// A local flag change to push: only id, accountID, folderID, uid, isSeen, isFlagged and
// messageID of `message` are filled, and movedToFolder (with movedToUID when known) only for a
// message the server holds elsewhere: moved, or waiting to go on or back from there.
struct PendingFlagChange {
    SyncMessage message;
    std::string folderName;

    bool operator==(const PendingFlagChange&) const = default;
};

// One folder of the server's list.
struct ServerFolder {
    std::string name;
    FolderRole role = FolderRole::other;

    bool operator==(const ServerFolder&) const = default;
};

// A queued mailbox action, read from `message.pendingAction`.
struct PendingAction {
    enum class Kind : std::uint8_t { archive, trash, inbox, junk, folder, purge, restore };
    Kind kind = Kind::archive;
    std::string folder_id; // folder: the destination's id (may be empty)

    bool operator==(const PendingAction&) const = default;
    auto operator<=>(const PendingAction&) const = default;
};

// "moved" and every unknown text give none.
std::optional<PendingAction> parse_pending_action(std::string_view text);

// Server uid → seen, flagged, answered.
using FlagMap = imap::FlagMap;

// A change the user made to a message that still waits for the server, kept by the message's
// Message-ID (or without one, by its date, size, sender and subject) while its folder starts
// over under a new UIDVALIDITY.
struct CarriedChange {
    std::string messageID; // empty: the message has none, and is known by the four below
    std::int64_t date = 0; // milliseconds, as stored
    std::optional<std::int64_t> size;
    std::string fromAddress;
    std::string subject;
    std::optional<std::string> pendingAction;
    std::optional<std::int64_t> pendingSince;
    bool hasPendingFlags = false;
    bool isSeen = false;
    bool isFlagged = false;
    // Set once the server has named the message's new uid: the change goes on the message
    // stored there, even one whose details couldn't be read (a stand-in without Message-ID).
    std::optional<std::uint32_t> uid;
};

// What a folder numbered anew hands on: its waiting changes, and how its newest messages are
// known again (`held_mail_key`), so that the same mail stored again under its new uids is not
// taken for new mail. Only the newest `held_mail_limit` messages count: the fetch that follows
// takes the newest few hundred.
struct FolderReset {
    std::vector<CarriedChange> carried;
    std::set<std::string> held_mail;
};
inline constexpr std::size_t held_mail_limit = 5000;

// The Message-ID, or for mail without one its date, size, sender address and subject together.
std::string held_mail_key(const mime::MessageSummary& summary);

// New inbox mail kept for the rules or the announcement, oldest first.
struct WaitingNewMail {
    std::vector<std::string> for_rules;
    std::vector<std::string> for_announcement;
};

// What a message stored new waits for, asked of each summary as `ingest_headers` stores it.
struct WaitsFor {
    bool rules = false;
    bool announcement = false;
};
using NewMailWaits = std::function<WaitsFor(const mime::MessageSummary&)>;

class SyncStore {
public:
    virtual ~SyncStore() = default;

    // Folder rows.
    virtual SyncStoreResult<std::vector<StoredFolder>> list_folders(std::string_view account) = 0;
    virtual SyncStoreResult<std::optional<StoredFolder>> folder_by_id(std::string_view folder) = 0;
    virtual SyncStoreResult<std::vector<StoredFolder>>
    upsert_folders(std::string_view account, std::span<const ServerFolder> folders) = 0;
    virtual SyncStoreResult<void> delete_folder(std::string_view folder) = 0;
    // Empties the folder for its new UIDVALIDITY. Returns the waiting changes of its messages
    // that have a Message-ID (queued moves and deletions, seen and flagged states not yet sent),
    // for `reapply_changes` once the folder's messages are stored again, and the keys of the
    // newest mail it held (`FolderReset`).
    virtual SyncStoreResult<FolderReset> reset_folder(std::string_view folder,
                                                      std::uint32_t uid_validity) = 0;
    // Puts each change back on one message of the folder with its Message-ID, one that holds
    // no such change yet (Message-IDs are not always unique); returns the changes that found
    // none. A change placed leaves the folder's kept reset (`kept_reset`) in the same write.
    virtual SyncStoreResult<std::vector<CarriedChange>>
    reapply_changes(std::string_view folder, std::span<const CarriedChange> changes) = 0;
    // What the folder's resets since its last full synchronisation handed on, kept with each
    // reset until `forget_reset` (a full synchronisation went through).
    virtual SyncStoreResult<FolderReset> kept_reset(std::string_view folder) = 0;
    virtual SyncStoreResult<void> forget_reset(std::string_view folder) = 0;

    // Summaries and back-fill.
    // The ids of the messages stored new, oldest first. Each message stored new is kept waiting
    // for what `waits` gives it in the transaction that stores it, so that no end of the
    // program in between can leave it stored but never ruled or announced.
    virtual SyncStoreResult<std::vector<std::string>>
    ingest_headers(const StoredFolder& folder, std::span<const mime::MessageSummary> summaries,
                   const NewMailWaits& waits = {}) = 0;
    virtual SyncStoreResult<void>
    set_backfill_state(std::string_view folder, std::span<const mime::MessageSummary> summaries,
                       std::uint32_t server_count) = 0;
    virtual SyncStoreResult<void> advance_backfill(std::string_view folder,
                                                   std::span<const mime::MessageSummary> batch,
                                                   std::uint32_t batch_size) = 0;
    virtual SyncStoreResult<void> mark_history_complete(std::string_view folder) = 0;
    virtual SyncStoreResult<void> set_last_synced(std::string_view folder,
                                                  core::Timestamp when) = 0;
    virtual SyncStoreResult<std::uint32_t> message_count(std::string_view folder) = 0;
    virtual SyncStoreResult<std::optional<UidRange>> backfill_mark(std::string_view folder) = 0;
    virtual SyncStoreResult<std::optional<UidRange>> newest_uids(std::string_view folder,
                                                                 std::uint32_t count) = 0;
    virtual SyncStoreResult<std::optional<UidRange>> uid_bounds(std::string_view folder) = 0;
    virtual SyncStoreResult<std::vector<std::uint32_t>>
    uids_below_backfill(std::string_view folder) = 0;
    virtual SyncStoreResult<std::set<std::uint32_t>>
    known_uids(std::string_view folder, std::span<const std::uint32_t> uids) = 0;
    // The uids of the folder's newest `limit` stand-ins for messages whose details couldn't be
    // read (`imap::is_unreadable_summary`) that hold no local change, highest first.
    virtual SyncStoreResult<std::vector<std::uint32_t>> unreadable_uids(std::string_view folder,
                                                                        std::uint32_t limit) = 0;
    // Files summaries fetched again in place of those stand-ins, in one write. A summary that is
    // a stand-in again, or whose stand-in has gone or holds a local change, changes nothing.
    // Gives the number of messages replaced.
    virtual SyncStoreResult<std::size_t>
    replace_unreadable(const StoredFolder& folder,
                       std::span<const mime::MessageSummary> summaries) = 0;

    // Server flags and vanished messages.
    virtual SyncStoreResult<void> update_server_flags(std::string_view folder,
                                                      const FlagMap& flags) = 0;
    // The folder's stored server uids in the range, rows waiting for a local action left out.
    virtual SyncStoreResult<std::vector<std::uint32_t>> uids_in_range(std::string_view folder,
                                                                      UidRange range) = 0;
    virtual SyncStoreResult<void> delete_vanished_in_range(std::string_view folder,
                                                           const std::set<std::uint32_t>& reported,
                                                           UidRange range) = 0;
    virtual SyncStoreResult<void>
    delete_vanished_uids(std::string_view folder, const std::set<std::uint32_t>& reported,
                         std::span<const std::uint32_t> candidates) = 0;

    // Bodies.
    virtual SyncStoreResult<std::optional<SyncMessage>> message_row(std::string_view id) = 0;
    virtual SyncStoreResult<void> store_body(std::string_view id,
                                             const imap::FetchedBody& body) = 0;
    virtual SyncStoreResult<std::vector<SyncMessage>>
    messages_missing_bodies(std::string_view account, std::span<const FolderRole> roles,
                            std::optional<core::Timestamp> earliest, std::uint32_t limit) = 0;

    // Local flag changes.
    virtual SyncStoreResult<std::vector<PendingFlagChange>>
    pending_flag_changes(std::string_view account) = 0;
    virtual SyncStoreResult<void> clear_pending_flags(std::span<const SyncMessage> rows) = 0;

    // Queued actions.
    virtual SyncStoreResult<std::vector<SyncMessage>>
    due_pending_actions(std::string_view account, core::Timestamp cutoff) = 0;
    virtual SyncStoreResult<void> purge_stale_pending(std::string_view account,
                                                      core::Timestamp cutoff) = 0;
    virtual SyncStoreResult<void> undo_pending_moves(std::span<const std::string> ids) = 0;
    virtual SyncStoreResult<void> delete_messages(std::span<const std::string> ids) = 0;
    // How many rows became "restore" (the user undid them while the server moved them). A row
    // with an entry in `read_actions` becomes "moved" only while its action is still that one:
    // one the user changed since it was read keeps the change.
    virtual SyncStoreResult<std::uint64_t>
    record_server_moves(std::span<const std::string> ids, std::string_view destination,
                        const std::map<std::string, std::uint32_t>& new_uids,
                        const std::map<std::string, std::string>& read_actions) = 0;
    // Records where the server put messages whose move on, which the user asked for while the
    // first move was under way, has not been made yet (the connection failed on the way): their
    // action stays and goes on from `place` at the next pass. A row the user undid meanwhile
    // becomes "restore", as in `record_server_moves`. A row is changed only while its
    // movedToFolder is still the one `rows` read: one held further on meanwhile stays there.
    virtual SyncStoreResult<void>
    hold_server_moves(std::span<const SyncMessage> rows, std::string_view place,
                      const std::map<std::string, std::uint32_t>& uids) = 0;
    virtual SyncStoreResult<std::set<std::uint32_t>>
    uids_with_pending_actions(std::string_view folder) = 0;
    virtual SyncStoreResult<void> delete_through_uid(std::string_view folder,
                                                     std::uint32_t uid) = 0;

    // Server search and rules.
    virtual SyncStoreResult<void> record_server_search_hits(std::string_view text,
                                                            std::span<const std::string> ids,
                                                            core::Timestamp now) = 0;
    // True when a rule acted or new mail was queued for a blocked sender or a muted thread.
    // The ids leave the mail waiting for the rules in the same transaction.
    virtual SyncStoreResult<bool> apply_rules_to_new_mail(std::span<const std::string> ids,
                                                          core::Timestamp now) = 0;

    // New mail waiting for the rules and for the announcement (`ingest_headers`), kept until
    // they had it.
    virtual SyncStoreResult<WaitingNewMail> waiting_new_mail(std::string_view folder) = 0;
    // The ids wait for the announcement no more.
    virtual SyncStoreResult<void> forget_announcement(std::span<const std::string> ids) = 0;
};

using SyncStorePtr = std::shared_ptr<SyncStore>;

// The one implementation, over the shared mail database.
class SqliteSyncStore final : public SyncStore {
public:
    // `clock` gives the current time of the operations that stamp rows themselves.
    explicit SqliteSyncStore(
        store::MailStorePtr store,
        std::shared_ptr<const platform::Clock> clock = platform::system_clock())
        : store_(std::move(store)), clock_(std::move(clock))
    {
    }

    const store::MailStorePtr& mail_store() const { return store_; }

    SyncStoreResult<std::vector<StoredFolder>> list_folders(std::string_view account) override;
    SyncStoreResult<std::optional<StoredFolder>> folder_by_id(std::string_view folder) override;
    SyncStoreResult<std::vector<StoredFolder>>
    upsert_folders(std::string_view account, std::span<const ServerFolder> folders) override;
    SyncStoreResult<void> delete_folder(std::string_view folder) override;
    SyncStoreResult<FolderReset> reset_folder(std::string_view folder,
                                              std::uint32_t uid_validity) override;
    SyncStoreResult<std::vector<CarriedChange>>
    reapply_changes(std::string_view folder, std::span<const CarriedChange> changes) override;
    SyncStoreResult<FolderReset> kept_reset(std::string_view folder) override;
    SyncStoreResult<void> forget_reset(std::string_view folder) override;
    SyncStoreResult<std::vector<std::string>>
    ingest_headers(const StoredFolder& folder, std::span<const mime::MessageSummary> summaries,
                   const NewMailWaits& waits = {}) override;
    SyncStoreResult<void> set_backfill_state(std::string_view folder,
                                             std::span<const mime::MessageSummary> summaries,
                                             std::uint32_t server_count) override;
    SyncStoreResult<void> advance_backfill(std::string_view folder,
                                           std::span<const mime::MessageSummary> batch,
                                           std::uint32_t batch_size) override;
    SyncStoreResult<void> mark_history_complete(std::string_view folder) override;
    SyncStoreResult<void> set_last_synced(std::string_view folder, core::Timestamp when) override;
    SyncStoreResult<std::uint32_t> message_count(std::string_view folder) override;
    SyncStoreResult<std::optional<UidRange>> backfill_mark(std::string_view folder) override;
    SyncStoreResult<std::optional<UidRange>> newest_uids(std::string_view folder,
                                                         std::uint32_t count) override;
    SyncStoreResult<std::optional<UidRange>> uid_bounds(std::string_view folder) override;
    SyncStoreResult<std::vector<std::uint32_t>>
    uids_below_backfill(std::string_view folder) override;
    SyncStoreResult<std::set<std::uint32_t>>
    known_uids(std::string_view folder, std::span<const std::uint32_t> uids) override;
    SyncStoreResult<std::vector<std::uint32_t>> unreadable_uids(std::string_view folder,
                                                                std::uint32_t limit) override;
    SyncStoreResult<std::size_t>
    replace_unreadable(const StoredFolder& folder,
                       std::span<const mime::MessageSummary> summaries) override;
    SyncStoreResult<void> update_server_flags(std::string_view folder,
                                              const FlagMap& flags) override;
    SyncStoreResult<std::vector<std::uint32_t>> uids_in_range(std::string_view folder,
                                                              UidRange range) override;
    SyncStoreResult<void> delete_vanished_in_range(std::string_view folder,
                                                   const std::set<std::uint32_t>& reported,
                                                   UidRange range) override;
    SyncStoreResult<void> delete_vanished_uids(std::string_view folder,
                                               const std::set<std::uint32_t>& reported,
                                               std::span<const std::uint32_t> candidates) override;
    SyncStoreResult<std::optional<SyncMessage>> message_row(std::string_view id) override;
    SyncStoreResult<void> store_body(std::string_view id, const imap::FetchedBody& body) override;
    SyncStoreResult<std::vector<SyncMessage>>
    messages_missing_bodies(std::string_view account, std::span<const FolderRole> roles,
                            std::optional<core::Timestamp> earliest, std::uint32_t limit) override;
    SyncStoreResult<std::vector<PendingFlagChange>>
    pending_flag_changes(std::string_view account) override;
    SyncStoreResult<void> clear_pending_flags(std::span<const SyncMessage> rows) override;
    SyncStoreResult<std::vector<SyncMessage>> due_pending_actions(std::string_view account,
                                                                  core::Timestamp cutoff) override;
    SyncStoreResult<void> purge_stale_pending(std::string_view account,
                                              core::Timestamp cutoff) override;
    SyncStoreResult<void> undo_pending_moves(std::span<const std::string> ids) override;
    SyncStoreResult<void> delete_messages(std::span<const std::string> ids) override;
    SyncStoreResult<std::uint64_t>
    record_server_moves(std::span<const std::string> ids, std::string_view destination,
                        const std::map<std::string, std::uint32_t>& new_uids,
                        const std::map<std::string, std::string>& read_actions) override;
    SyncStoreResult<void>
    hold_server_moves(std::span<const SyncMessage> rows, std::string_view place,
                      const std::map<std::string, std::uint32_t>& uids) override;
    SyncStoreResult<std::set<std::uint32_t>>
    uids_with_pending_actions(std::string_view folder) override;
    SyncStoreResult<void> delete_through_uid(std::string_view folder, std::uint32_t uid) override;
    SyncStoreResult<void> record_server_search_hits(std::string_view text,
                                                    std::span<const std::string> ids,
                                                    core::Timestamp now) override;
    SyncStoreResult<bool> apply_rules_to_new_mail(std::span<const std::string> ids,
                                                  core::Timestamp now) override;
    SyncStoreResult<WaitingNewMail> waiting_new_mail(std::string_view folder) override;
    SyncStoreResult<void> forget_announcement(std::span<const std::string> ids) override;

private:
    store::MailStorePtr store_;
    std::shared_ptr<const platform::Clock> clock_;
};

} // namespace wh::sync
