/*
 * Keeps the synchronisation engine's state in the mail database: folders, message rows, queued
 * changes and the marks that say how far a download got. Work runs in read or write transactions
 * or through the store's own functions, and a failure comes back as a StoreFailure that tells a
 * read from a write. When a folder is renumbered, reset_folder saves the local changes in side
 * tables, reapply_changes puts them on the messages that come back, and forget_reset drops what is
 * left. New mail goes from ingest_headers into newMailWaiting, where it stays until
 * apply_rules_to_new_mail and forget_announcement clear their halves. Queued actions live on the
 * message row itself, so updates after server work check that the row still holds what was read.
 */
#include "sync/sync_store.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/carried_content.hpp"
#include "store/chunks.hpp"
#include "store/flags.hpp"
#include "store/ingest.hpp"
#include "store/rows.hpp"
#include "store/rule_queries.hpp"
#include "store/statements.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <set>

namespace wh::sync {

namespace {

using platform::Connection;
using platform::SqlValue;
using store::StoreError;
using store::StoreResult;

// Flag rows written per write transaction.
constexpr std::size_t flag_chunk = 500;
// Server search hits older than this are dropped whenever new ones are recorded.
constexpr std::int64_t search_hit_lifetime_ms = 86'400'000;
// Mail queued by a blocked sender or a muted thread is due at once, as if queued this long ago.
constexpr std::int64_t rule_queue_age_ms = 3'600'000;

// Turns a store result into a sync result, labelling an error with the kind of access the caller
// names. The label decides whether the user reads that the database couldn't be read or couldn't
// be updated, so pick as_read or as_write by what the statement does, not by what the method
// returns.
template <class T> SyncStoreResult<T> with_access(StoreAccess access, StoreResult<T>&& result)
{
    if (!result)
        return std::unexpected(store_failure(access, result.error()));
    // A void result has no value to move, so it needs its own branch. For the others,
    // std::in_place builds the value directly inside the expected, which stays unambiguous when T
    // is itself an optional, as in folder_by_id.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return SyncStoreResult<T>(std::in_place, std::move(*result));
}

template <class T> SyncStoreResult<T> as_read(StoreResult<T> result)
{
    return with_access(StoreAccess::read, std::move(result));
}

template <class T> SyncStoreResult<T> as_write(StoreResult<T> result)
{
    return with_access(StoreAccess::write, std::move(result));
}

std::int64_t millis(core::Timestamp when)
{
    return store::timestamp_to_millis(when);
}

std::vector<SyncMessage> sync_messages_of(const std::vector<store::StoredMessage>& rows)
{
    std::vector<SyncMessage> messages;
    messages.reserve(rows.size());
    for (const auto& row : rows)
        messages.push_back(sync_message_of(row));
    return messages;
}

// Answers 0 for an empty span. IMAP uids start at 1, so 0 cannot be mistaken for a message, and
// ingest_headers can use the result as a mark that is only raised.
std::uint32_t max_uid_of(std::span<const mime::MessageSummary> summaries)
{
    std::uint32_t highest = 0;
    for (const auto& summary : summaries)
        highest = std::max(highest, summary.uid);
    return highest;
}

// Unlike max_uid_of, this tells an empty span apart: no summaries gives nullopt, which
// set_backfill_state stores as NULL and advance_backfill takes as a reason to leave the mark
// alone.
std::optional<std::uint32_t> min_uid_of(std::span<const mime::MessageSummary> summaries)
{
    std::optional<std::uint32_t> lowest;
    for (const auto& summary : summaries)
        if (!lowest || summary.uid < *lowest)
            lowest = summary.uid;
    return lowest;
}

// Builds the text by which a message is recognised after its uid has changed. The Message-ID is
// enough when there is one; otherwise date, size, sender and subject stand in together, so an
// empty Message-ID is treated like a missing one.
std::string mail_key(const std::optional<std::string>& message_id, std::int64_t date_ms,
                     std::optional<std::int64_t> size, std::string_view from,
                     std::string_view subject)
{
    if (message_id && !message_id->empty())
        return "<" + *message_id;
    return fmt::format("{}\x1f{}\x1f{}\x1f{}", date_ms, size ? std::to_string(*size) : "-",
                       from, subject);
}

// Moves the folder's undo rows ("moved", "restore") from their server uids to local ones, the
// rows hanging on them going along.
StoreResult<void> keep_undo_rows(Connection& db, std::string_view folder)
{
    // Picks the rows whose message sits in another folder on the server: moved or restore rows,
    // and those with any other queued action that already have a movedToFolder. The query for
    // waiting changes in reset_folder leaves out queued actions with a movedToFolder, so the two
    // conditions have to be changed together, or a row could be both kept and carried.
    auto listed = store::query_rows(
        db,
        "SELECT id FROM message WHERE folderID = ? AND uid > 0 AND (pendingAction IN ('moved', "
        "'restore') OR (pendingAction IS NOT NULL AND movedToFolder IS NOT NULL)) ORDER BY uid",
        [](const platform::Statement& row) { return row.get<std::string>(0); }, folder);
    if (!listed)
        return std::unexpected(listed.error());
    // An undo the user started before holds the old id.
    return store::move_to_local_uids(db, folder, *listed, true);
}

} // namespace

// The key of a fetched summary, built by the same mail_key that reset_folder applies to stored
// rows. Both sides must use the same fields and the date in milliseconds; a difference on one side
// would make mail that was held before the reset look new.
std::string held_mail_key(const mime::MessageSummary& summary)
{
    std::optional<std::int64_t> size;
    if (summary.size)
        size = *summary.size;
    return mail_key(summary.messageID, millis(summary.date), size, summary.from.address,
                    summary.subject);
}

std::string store_error_text(const store::StoreError& error)
{
    return store::format_store_error(error);
}

StoreFailure store_failure(StoreAccess access, const store::StoreError& error)
{
    return StoreFailure{access, store_error_text(error)};
}

SyncMessage sync_message_of(const store::StoredMessage& row)
{
    SyncMessage message;
    message.id = row.id;
    message.accountID = row.accountID;
    message.folderID = row.folderID;
    message.messageID = row.messageID;
    message.pendingAction = row.pendingAction;
    message.movedToFolder = row.movedToFolder;
    // The column holds 64 bits while server uids have 32. A value outside 0 to 4294967295, such as
    // -1 or 4294967296, leaves movedToUID empty instead of being cut down to the uid of some other
    // message.
    if (row.movedToUID && *row.movedToUID >= 0 &&
        *row.movedToUID <= std::numeric_limits<std::uint32_t>::max())
        message.movedToUID = static_cast<std::uint32_t>(*row.movedToUID);
    message.uid = row.uid;
    message.isSeen = row.isSeen;
    message.isFlagged = row.isFlagged;
    message.isBodyLoaded = row.isBodyLoaded;
    return message;
}

// Reads the pendingAction column. Texts without a matching form give nullopt, which lets
// reset_folder drop an action it cannot carry on. The comparison is exact, so case and surrounding
// spaces matter.
std::optional<PendingAction> parse_pending_action(std::string_view text)
{
    using Kind = PendingAction::Kind;
    if (text == "archive")
        return PendingAction{Kind::archive, {}};
    if (text == "trash")
        return PendingAction{Kind::trash, {}};
    if (text == "inbox")
        return PendingAction{Kind::inbox, {}};
    if (text == "junk")
        return PendingAction{Kind::junk, {}};
    if (text == store::pending_action::purge)
        return PendingAction{Kind::purge, {}};
    if (text == store::pending_action::restore)
        return PendingAction{Kind::restore, {}};
    // What follows the prefix is the destination folder's name, taken as it stands. It is not
    // checked here, so a text consisting of the prefix alone yields a folder action with an empty
    // name.
    if (text.starts_with(store::pending_action::folder_prefix))
        return PendingAction{Kind::folder,
                             std::string(text.substr(store::pending_action::folder_prefix.size()))};
    return std::nullopt;
}

// Folder rows.

SyncStoreResult<std::vector<StoredFolder>> SqliteSyncStore::list_folders(std::string_view account)
{
    return as_read(store::account_folders(*store_, account));
}

SyncStoreResult<std::optional<StoredFolder>> SqliteSyncStore::folder_by_id(std::string_view folder)
{
    return as_read(store::get_folder(*store_, folder));
}

// Adds folders that are not stored yet, updates the role of known ones, and answers with all of
// the account's folders as they stand afterwards. Stored folders missing from the list are left in
// place and appear in the answer too, so removing them is a separate step through delete_folder.
SyncStoreResult<std::vector<StoredFolder>>
SqliteSyncStore::upsert_folders(std::string_view account, std::span<const ServerFolder> folders)
{
    return as_write(
        store_->write_transaction([&](Connection& db) -> StoreResult<std::vector<StoredFolder>> {
            for (const auto& folder : folders) {
                // The id is derived from account and name: account "acc1" and folder "INBOX" give
                // "acc1/INBOX". A folder with another name therefore gets a row of its own, and on
                // a conflict the name cannot differ, which is why only the role is updated. The IS
                // NOT condition skips the write when the role is the same and also copes with
                // NULL.
                const std::string id = std::string(account) + "/" + folder.name;
                auto done = store::execute_statement(
                    db,
                    "INSERT INTO folder (id, accountID, name, role) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(id) DO UPDATE SET role = excluded.role "
                    "WHERE role IS NOT excluded.role",
                    id, account, folder.name, core::folder_role_text(folder.role));
                if (!done)
                    return std::unexpected(done.error());
            }
            return store::select_account_folders(db, account);
        }));
}

// Removes a folder in two stages: the database part inside a transaction, then the saved
// attachment files on disk. The files go only once the transaction has succeeded, so a failed
// deletion does not leave rows pointing at removed files.
SyncStoreResult<void> SqliteSyncStore::delete_folder(std::string_view folder)
{
    auto paths =
        store_->write_transaction([&](Connection& db) -> StoreResult<std::vector<std::string>> {
            // The paths are looked up by folder, so they have to be read before its row goes.
            // Doing both in one transaction keeps the list in step with what is deleted.
            auto found =
                store::saved_attachment_paths(db, store::SavedAttachmentScope::Folder, folder);
            if (!found)
                return found;
            if (auto done = store::execute_statement(db, "DELETE FROM folder WHERE id = ?", folder);
                !done)
                return std::unexpected(done.error());
            return found;
        });
    if (!paths)
        return std::unexpected(store_failure(StoreAccess::write, paths.error()));
    // Only after the writer is released: file removal may take a while.
    store::remove_saved_attachment_files(*store_, *paths);
    return {};
}

namespace {

// Runs `sql` with the folder and then a kept change's columns, in the table's order.
StoreResult<void> with_kept_change(Connection& db, const char* sql, std::string_view folder,
                                   const CarriedChange& change)
{
    // The eleven values are bound in a fixed order: folder, the five that identify the message,
    // then action, time and the three flags. The INSERT in keep_reset and the DELETE in
    // reapply_changes both rely on it, so a new column has to be added to both statements and to
    // kept_change as well.
    return store::execute_statement(db, sql, folder, change.messageID, change.date, change.size,
                                    change.fromAddress, change.subject, change.pendingAction,
                                    change.pendingSince, std::int64_t{change.hasPendingFlags},
                                    std::int64_t{change.isSeen}, std::int64_t{change.isFlagged});
}

// Adds what a reset hands on to what the folder's earlier resets still hand on.
StoreResult<void> keep_reset(Connection& db, std::string_view folder, const FolderReset& reset)
{
    // A plain INSERT, so two equal changes are kept as two rows. That matters when a folder holds
    // two copies of one message: reapply_changes deletes one row for each change it places.
    for (const auto& change : reset.carried) {
        if (auto done = with_kept_change(
                db,
                "INSERT INTO renumberedChange (folderID, messageID, date, size, fromAddress, "
                "subject, pendingAction, pendingSince, hasPendingFlags, isSeen, isFlagged) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                folder, change);
            !done)
            return done;
    }
    // Keys form a set, and an earlier reset may have left the same one behind. OR IGNORE lets the
    // second insert pass instead of failing the whole reset.
    for (const auto& key : reset.held_mail) {
        if (auto done = store::execute_statement(
                db, "INSERT OR IGNORE INTO renumberedMail (folderID, mailKey) VALUES (?, ?)",
                folder, key);
            !done)
            return done;
    }
    return {};
}

// A waiting change from its ten columns, in the order `keep_reset` stores them.
platform::SqlResult<CarriedChange> kept_change(const platform::Statement& row)
{
    // The columns are fetched first and checked together afterwards, so no value is used before
    // its error has been looked at. Columns 2, 5 and 6 may be NULL; the Message-ID may not, which
    // is why the query in reset_folder turns a missing one into an empty text. The uid of the
    // change is not among the columns and stays unset.
    CarriedChange change;
    auto id = row.get<std::string>(0);
    auto date = row.get<std::int64_t>(1);
    auto size = row.get<std::optional<std::int64_t>>(2);
    auto from = row.get<std::string>(3);
    auto subject = row.get<std::string>(4);
    auto action = row.get<std::optional<std::string>>(5);
    auto since = row.get<std::optional<std::int64_t>>(6);
    auto flags = row.get<std::int64_t>(7);
    auto seen = row.get<std::int64_t>(8);
    auto flagged = row.get<std::int64_t>(9);
    for (const platform::SqliteError* e :
         {id ? nullptr : &id.error(), date ? nullptr : &date.error(),
          size ? nullptr : &size.error(), from ? nullptr : &from.error(),
          subject ? nullptr : &subject.error(), action ? nullptr : &action.error(),
          since ? nullptr : &since.error(), flags ? nullptr : &flags.error(),
          seen ? nullptr : &seen.error(), flagged ? nullptr : &flagged.error()}) {
        if (e)
            return std::unexpected(*e);
    }
    change.messageID = std::move(*id);
    change.date = *date;
    change.size = *size;
    change.fromAddress = std::move(*from);
    change.subject = std::move(*subject);
    change.pendingAction = std::move(*action);
    change.pendingSince = *since;
    change.hasPendingFlags = *flags != 0;
    change.isSeen = *seen != 0;
    change.isFlagged = *flagged != 0;
    return change;
}

} // namespace

// Reads back what reset_folder saved, so that placing the changes can go on after a restart. Both
// tables are read in one transaction and so belong to the same state. A folder without saved rows
// gives an empty FolderReset, not an error.
SyncStoreResult<FolderReset> SqliteSyncStore::kept_reset(std::string_view folder)
{
    FolderReset kept;
    auto read = store_->read_transaction([&](Connection& db) -> StoreResult<void> {
        auto changes = store::query_rows(
            db,
            "SELECT messageID, date, size, fromAddress, subject, pendingAction, pendingSince, "
            "hasPendingFlags, isSeen, isFlagged FROM renumberedChange WHERE folderID = ? "
            "ORDER BY rowid",
            kept_change, folder);
        if (!changes)
            return std::unexpected(changes.error());
        // No order is asked for, since the keys end up in a set that is only useful for lookups.
        auto keys = store::query_column<std::string>(
            db, "SELECT mailKey FROM renumberedMail WHERE folderID = ?", folder);
        if (!keys)
            return std::unexpected(keys.error());
        kept.carried = std::move(*changes);
        kept.held_mail = std::set<std::string>(keys->begin(), keys->end());
        return {};
    });
    if (!read)
        return std::unexpected(store_failure(StoreAccess::read, read.error()));
    return kept;
}

// Ends the hand-over of a reset. Changes that reapply_changes has not placed by then are dropped
// with the rest, so this belongs after the last attempt to place them. Calling it for a folder
// with nothing saved does nothing.
SyncStoreResult<void> SqliteSyncStore::forget_reset(std::string_view folder)
{
    return as_write(store_->write_transaction([&](Connection& db) -> StoreResult<void> {
        for (const auto* sql : {"DELETE FROM renumberedChange WHERE folderID = ?",
                                "DELETE FROM renumberedMail WHERE folderID = ?"}) {
            if (auto done = store::execute_statement(db, sql, folder); !done)
                return done;
        }
        return {};
    }));
}

// Empties a folder whose uids the server has renumbered and answers with what must outlive that:
// the local changes not yet pushed and the keys of the mail it held. Everything happens in one
// write transaction, because the old rows, the saved changes and the new uidValidity only make
// sense together. The steps read first, then detach what refers to old uids, and delete the rows
// near the end.
SyncStoreResult<FolderReset> SqliteSyncStore::reset_folder(std::string_view folder,
                                                           std::uint32_t uid_validity)
{
    FolderReset result;
    auto& carried = result.carried;
    auto reset = store_->write_transaction([&](Connection& db) -> StoreResult<void> {
        // The result lives outside the transaction's body, so it is emptied at the start; running
        // the body again would otherwise add the same changes a second time.
        carried.clear();
        result.held_mail.clear();
        // Only the highest uids, up to held_mail_limit, are recorded. In a larger folder the
        // oldest messages are therefore missing from held_mail, and an absent key does not prove
        // that a message is new.
        auto held = store::bound_statement(
            db,
            "SELECT messageID, date, size, fromAddress, subject FROM message WHERE folderID = ? "
            "AND uid > 0 ORDER BY uid DESC LIMIT ?",
            folder, static_cast<std::int64_t>(held_mail_limit));
        if (!held)
            return std::unexpected(held.error());
        for (;;) {
            auto more = held->step();
            if (!more)
                return std::unexpected(StoreError(more.error()));
            if (!*more)
                break;
            auto id = held->get<std::optional<std::string>>(0);
            auto date = held->get<std::int64_t>(1);
            auto size = held->get<std::optional<std::int64_t>>(2);
            auto from = held->get<std::string>(3);
            auto subject = held->get<std::string>(4);
            for (const platform::SqliteError* e :
                 {id ? nullptr : &id.error(), date ? nullptr : &date.error(),
                  size ? nullptr : &size.error(), from ? nullptr : &from.error(),
                  subject ? nullptr : &subject.error()}) {
                if (e)
                    return std::unexpected(StoreError(*e));
            }
            result.held_mail.insert(mail_key(*id, *date, *size, *from, *subject));
        }
        // "moved" and "restore" rows, and those waiting to go on from where the server put
        // them, are not carried by Message-ID: the server holds their messages in other
        // folders, whose uids did not change (they are kept below).
        auto waiting = store::bound_statement(
            db,
            "SELECT COALESCE(messageID, ''), date, size, fromAddress, subject, pendingAction, "
            "pendingSince, hasPendingFlags, isSeen, isFlagged FROM message WHERE folderID = ? "
            "AND uid > 0 AND (hasPendingFlags = 1 OR (pendingAction IS NOT NULL AND "
            "pendingAction NOT IN ('moved', 'restore'))) AND (pendingAction IS NULL OR "
            "movedToFolder IS NULL)",
            folder);
        if (!waiting)
            return std::unexpected(waiting.error());
        for (;;) {
            auto more = waiting->step();
            if (!more)
                return std::unexpected(StoreError(more.error()));
            if (!*more)
                break;
            auto change = kept_change(*waiting);
            if (!change)
                return std::unexpected(StoreError(change.error()));
            // An action that cannot be parsed is dropped here while the flags of the same row are
            // still carried. The time goes with it below, so pendingSince is never carried without
            // an action.
            if (change->pendingAction && !parse_pending_action(*change->pendingAction))
                change->pendingAction.reset();
            if (!change->pendingAction)
                change->pendingSince.reset();
            // A row whose only change was an action that could not be parsed has nothing left to
            // hand on and is skipped.
            if (change->pendingAction || change->hasPendingFlags)
                carried.push_back(std::move(*change));
        }
        // Moves into this folder recorded its old uids; the messages are found again by
        // Message-ID.
        if (auto done = store::execute_statement(
                db,
                "UPDATE message SET movedToUID = NULL WHERE accountID = (SELECT accountID FROM "
                "folder WHERE id = ?1) AND movedToFolder = (SELECT name FROM folder WHERE id = "
                "?1) AND movedToUID IS NOT NULL",
                folder);
            !done)
            return done;
        // The rows of moves out of this folder that the user may still undo ("moved") or has
        // undone ("restore") stand for messages the server holds elsewhere. Their old uids
        // mean nothing now and the new numbering may hand them to other messages, so they
        // stay under local uids below every other of the folder, change and all.
        // The ids of its new mail name other messages under the new numbering.
        if (auto done = store::execute_statement(
                db,
                "DELETE FROM newMailWaiting WHERE messageRowID IN (SELECT id FROM message WHERE "
                "folderID = ?)",
                folder);
            !done)
            return done;
        // Has to run before the deletion of rows with uid above 0: the rows it moves to local uids
        // escape that deletion, and the ones it does not move are lost with it.
        if (auto kept = keep_undo_rows(db, folder); !kept)
            return kept;
        // The same messages come back under their new uids: they take their bodies, search
        // text and categories over from the rows kept here, as a moved message does.
        if (auto kept = store::keep_for_moved_copies(db, folder, {}, clock_->now_ms()); !kept)
            return std::unexpected(kept.error());
        // Local placeholders (uid 0 and below) stay: they belong to no numbering of the
        // server, and a copy of sent mail that never reached the server is the only one there
        // is. Its server copy replaces it when it arrives.
        // A user's correction names its message by row id, which the new numbering hands to
        // whichever message it puts at the same uid: it goes with its message.
        if (auto done = store::execute_statement(
                db,
                "DELETE FROM correction WHERE messageRowID IN (SELECT id FROM message WHERE "
                "folderID = ? AND uid > 0)",
                folder);
            !done)
            return done;
        // Rows of the old numbering that still have a server uid go here. Placeholders and the
        // undo rows just moved have uids of 0 or less and stay.
        if (auto done = store::execute_statement(
                db, "DELETE FROM message WHERE folderID = ? AND uid > 0", folder);
            !done)
            return done;
        // Saved in the same transaction as the deletion, so there is no moment at which the old
        // rows are gone and their changes exist only in memory.
        if (auto kept = keep_reset(db, folder, result); !kept)
            return kept;
        // Puts the folder back to the state of one that has not been downloaded: no highest uid,
        // no back-fill mark, history open and older mail assumed on the server. The new
        // uidValidity is stored with it, so the folder does not count as renumbered without also
        // being empty.
        return store::execute_statement(
            db,
            "UPDATE folder SET uidValidity = ?, highestUID = 0, historyComplete = 0, "
            "backfillBelowUID = NULL, olderOnServer = 1 WHERE id = ?",
            std::int64_t{uid_validity}, folder);
    });
    if (!reset)
        return std::unexpected(store_failure(StoreAccess::write, reset.error()));
    return result;
}

// Puts carried changes onto the folder's present messages and answers with those that found none,
// so the caller can try again when more mail has come in. A change counts as placed once its
// action or its flags reached a row.
SyncStoreResult<std::vector<CarriedChange>>
SqliteSyncStore::reapply_changes(std::string_view folder, std::span<const CarriedChange> changes)
{
    std::vector<CarriedChange> unmatched;
    if (changes.empty())
        return unmatched;
    auto applied = store_->write_transaction([&](Connection& db) -> StoreResult<void> {
        unmatched.clear();
        for (const auto& change : changes) {
            std::int64_t matched = 0;
            // One message of the folder that is this change's, and holds no such change yet.
            const bool by_id = !change.messageID.empty();
            // Applies one half of a change to the lowest matching uid that is still free for it.
            // The free condition spreads duplicates: with two copies of one message at uids 4 and
            // 9 and two carried actions, the first takes 4, which is then no longer free, and the
            // second takes 9.
            const auto apply = [&](std::string_view set, std::string_view free,
                                   const auto&... values) -> StoreResult<void> {
                // The identity is chosen from the strongest to the weakest: the uid if the change
                // has one, then the Message-ID, and last the date, size, sender and subject
                // together. The last form only accepts rows without a Message-ID themselves. Size
                // is compared with IS, because an unknown size is NULL and would equal nothing
                // under an ordinary comparison.
                const std::string sql = fmt::format(
                    "UPDATE message SET {} WHERE id = (SELECT id FROM message WHERE folderID = ? "
                    "AND uid > 0 AND {} AND {} ORDER BY uid LIMIT 1)",
                    set, free,
                    change.uid ? "uid = ?"
                    : by_id    ? "messageID = ?"
                               : "COALESCE(messageID, '') = '' AND date = ? AND size IS ? AND "
                                 "fromAddress = ? AND subject = ?");
                // The branches must match those that built the text above, since each binds a
                // different number of values. The new column values come first, as their
                // placeholders stand in the SET part, then the folder and the identity.
                auto done = change.uid
                                ? db.execute(sql, values..., folder, std::int64_t{*change.uid})
                            : by_id ? db.execute(sql, values..., folder, change.messageID)
                                    : db.execute(sql, values..., folder, change.date, change.size,
                                                 change.fromAddress, change.subject);
                if (!done)
                    return std::unexpected(StoreError(done.error()));
                matched += *done;
                return {};
            };
            // Action and flags are applied separately because each has its own free condition: a
            // message on which the user has already queued a new action can still take the carried
            // flags, and the newer action is not overwritten.
            if (change.pendingAction) {
                if (auto done = apply("pendingAction = ?, pendingSince = ?",
                                      "pendingAction IS NULL", *change.pendingAction,
                                      change.pendingSince);
                    !done)
                    return done;
            }
            if (change.hasPendingFlags) {
                if (auto done = apply("isSeen = ?, isFlagged = ?, hasPendingFlags = 1",
                                      "hasPendingFlags = 0", std::int64_t{change.isSeen},
                                      std::int64_t{change.isFlagged});
                    !done)
                    return done;
            }
            // The saved row in renumberedChange stays for an unmatched change, so it survives a
            // restart until it is placed or forget_reset removes it.
            if (matched == 0) {
                unmatched.push_back(change);
                continue;
            }
            // Placed: the copy kept for a restart goes with it. Pushed to the server later, it
            // would otherwise be placed once more after a restart, over what the server says.
            if (auto done = with_kept_change(
                    db,
                    "DELETE FROM renumberedChange WHERE rowid = (SELECT rowid FROM "
                    "renumberedChange WHERE folderID = ? AND messageID = ? AND date = ? AND "
                    "size IS ? AND fromAddress = ? AND subject = ? AND pendingAction IS ? AND "
                    "pendingSince IS ? AND hasPendingFlags = ? AND isSeen = ? AND isFlagged = ? "
                    "ORDER BY rowid LIMIT 1)",
                    folder, change);
                !done)
                return done;
        }
        return {};
    });
    if (!applied)
        return std::unexpected(store_failure(StoreAccess::write, applied.error()));
    return unmatched;
}

// Summaries and back-fill.

namespace {

// Keeps a message just stored new waiting for the rules or the announcement, in the caller's
// transaction.
StoreResult<void> keep_waiting(Connection& db, const std::string& id, WaitsFor waits)
{
    // Mail that waits for nothing gets no row, so newMailWaiting holds only messages that still
    // have a step ahead of them.
    if (!waits.rules && !waits.announcement)
        return {};
    // A second call for the same message can only add a reason to wait, because max keeps a 1 that
    // is already there. A row with rules 1 and announcement 0 that is kept again with 0 and 1 ends
    // up with both set.
    return store::execute_statement(
        db,
        "INSERT INTO newMailWaiting (messageRowID, forRules, forAnnouncement) VALUES (?, ?, ?) "
        "ON CONFLICT (messageRowID) DO UPDATE SET forRules = max(forRules, excluded.forRules), "
        "forAnnouncement = max(forAnnouncement, excluded.forAnnouncement)",
        id, std::int64_t{waits.rules}, std::int64_t{waits.announcement});
}

} // namespace

// Stores fetched summaries and answers with the ids of those that were new, in date order. The
// work is split over several transactions, so after a failure the chunks written before it remain
// stored although their ids are not returned; their newMailWaiting rows still name them.
SyncStoreResult<std::vector<std::string>>
SqliteSyncStore::ingest_headers(const StoredFolder& folder,
                                std::span<const mime::MessageSummary> summaries,
                                const NewMailWaits& waits)
{
    std::vector<std::string> fresh;
    if (summaries.empty())
        return fresh;
    // Oldest first, so threads and "new" order follow the mail's own order.
    std::vector<std::size_t> order(summaries.size());
    // Sorts positions instead of the summaries, which the caller owns and which may not be
    // changed. The stable sort leaves messages of the same date in the order they were given.
    // Dates of 30, 10 and 20 give the positions 1, 2, 0.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return summaries[a].date < summaries[b].date;
    });
    // Each round takes one chunk in a transaction of its own, which keeps the writer from being
    // held for a whole mailbox. If the chunk size were 100, 250 summaries would go in as 0 to 99,
    // 100 to 199 and 200 to 249, with min cutting the last one short.
    for (std::size_t start = 0; start < order.size();
         start += store::messages_per_ingest_transaction) {
        const auto end = std::min(order.size(), start + store::messages_per_ingest_transaction);
        auto stored = store_->write_transaction([&](Connection& db) -> StoreResult<void> {
            store::PendingSearchEntries search;
            for (std::size_t i = start; i < end; ++i) {
                const auto& summary = summaries[order[i]];
                auto ingested = store::ingest_message(db, folder.accountID, folder.id,
                                                      std::int64_t{summary.uid}, summary, &search);
                if (!ingested)
                    return std::unexpected(ingested.error());
                // An empty answer means no new row came of this summary. It must not be reported
                // as fresh, or the rules and the announcement would run on it again.
                if (!*ingested)
                    continue;
                // Recorded in the transaction that stores the message, so a stop right after it
                // cannot leave new mail that nobody remembers to filter or announce. Without a
                // waits function nothing is recorded.
                if (waits) {
                    if (auto kept = keep_waiting(db, (*ingested)->id, waits(summary)); !kept)
                        return kept;
                }
                fresh.push_back((*ingested)->id);
            }
            // The search entries gathered over the chunk are written at its end, in the same
            // transaction as their messages.
            return search.write(db);
        });
        if (!stored)
            return std::unexpected(store_failure(StoreAccess::write, stored.error()));
    }
    // Runs only after every chunk was stored, since a failed one returns earlier; the mark thus
    // does not pass messages from a failed chunk. The condition lets it only rise: with 120
    // stored, a batch of older mail ending at 80 changes nothing.
    auto raised = store_->write_transaction([&](Connection& db) {
        return store::execute_statement(
            db, "UPDATE folder SET highestUID = ?1 WHERE id = ?2 AND highestUID < ?1",
            std::int64_t{max_uid_of(summaries)}, folder.id);
    });
    if (!raised)
        return std::unexpected(store_failure(StoreAccess::write, raised.error()));
    return fresh;
}

namespace {

// A stand-in row for a message whose details couldn't be read, holding no local change.
constexpr std::string_view unreadable_row =
    "messageID IS NULL AND size IS NULL AND fromAddress = '' AND subject = ? AND "
    "pendingAction IS NULL AND hasPendingFlags = 0";

} // namespace

SyncStoreResult<std::vector<std::uint32_t>>
SqliteSyncStore::unreadable_uids(std::string_view folder, std::uint32_t limit)
{
    std::vector<std::uint32_t> uids;
    auto read = store_->read_transaction([&](Connection& db) -> StoreResult<void> {
        uids.clear();
        auto rows = store::bound_statement(
            db,
            fmt::format("SELECT uid FROM message WHERE folderID = ? AND uid > 0 AND uid <= "
                        "4294967295 AND {} ORDER BY uid DESC LIMIT ?",
                        unreadable_row),
            folder, imap::unreadable_subject, std::int64_t{limit});
        if (!rows)
            return std::unexpected(rows.error());
        for (;;) {
            auto more = rows->step();
            if (!more)
                return std::unexpected(StoreError(more.error()));
            if (!*more)
                return {};
            auto uid = rows->get<std::int64_t>(0);
            if (!uid)
                return std::unexpected(StoreError(uid.error()));
            uids.push_back(static_cast<std::uint32_t>(*uid));
        }
    });
    if (!read)
        return std::unexpected(store_failure(StoreAccess::read, read.error()));
    return uids;
}

SyncStoreResult<std::size_t>
SqliteSyncStore::replace_unreadable(const StoredFolder& folder,
                                    std::span<const mime::MessageSummary> summaries)
{
    std::size_t replaced = 0;
    // Spares the writer when there is nothing to swap. This covers an empty span too, for which
    // all_of is true.
    if (std::ranges::all_of(summaries, imap::is_unreadable_summary))
        return replaced;
    auto written = store_->write_transaction([&](Connection& db) -> StoreResult<void> {
        replaced = 0;
        for (const auto& summary : summaries) {
            if (imap::is_unreadable_summary(summary))
                continue;
            // The full condition is checked again at the moment of deletion. A row that has since
            // gained a queued action or a flag change no longer matches, and deleting it would
            // lose what the user did.
            auto gone = db.execute(fmt::format("DELETE FROM message WHERE id = ? AND {}",
                                               unreadable_row),
                                   fmt::format("{}#{}", folder.id, summary.uid),
                                   imap::unreadable_subject);
            if (!gone)
                return std::unexpected(StoreError(gone.error()));
            if (*gone == 0)
                continue;
            auto stored = store::ingest_message(db, folder.accountID, folder.id,
                                                std::int64_t{summary.uid}, summary);
            if (!stored)
                return std::unexpected(stored.error());
            ++replaced;
        }
        return {};
    });
    if (!written)
        return std::unexpected(store_failure(StoreAccess::write, written.error()));
    return replaced;
}

// Sets where the back-fill starts after a first download: below the lowest uid just fetched, or
// NULL when nothing was. It overwrites the former mark, whereas advance_backfill only lowers it.
SyncStoreResult<void>
SqliteSyncStore::set_backfill_state(std::string_view folder,
                                    std::span<const mime::MessageSummary> summaries,
                                    std::uint32_t server_count)
{
    std::optional<std::int64_t> lowest;
    if (auto uid = min_uid_of(summaries))
        lowest = *uid;
    // Older mail is assumed when the server counts more messages than were fetched. With 200
    // summaries of 1000 messages this is true and historyComplete becomes 0; with 200 of 200 it is
    // false and historyComplete keeps its value.
    const bool older = summaries.size() < server_count;
    // A folder that was empty when the back-fill last looked counts as complete; older mail
    // found by this download opens its history again, or the back-fill would never fetch it.
    return as_write(store_->write_transaction([&](Connection& db) {
        return store::execute_statement(
            db,
            "UPDATE folder SET backfillBelowUID = ?1, olderOnServer = ?2, "
            "historyComplete = CASE WHEN ?2 THEN 0 ELSE historyComplete END WHERE id = ?3",
            lowest, older, folder);
    }));
}

// Records one back-fill step: the mark moves down to the lowest uid of the batch, and a short
// batch closes the history. Both happen in one transaction, so the mark and the completion cannot
// disagree.
SyncStoreResult<void> SqliteSyncStore::advance_backfill(std::string_view folder,
                                                        std::span<const mime::MessageSummary> batch,
                                                        std::uint32_t batch_size)
{
    return as_write(store_->write_transaction([&](Connection& db) -> StoreResult<void> {
        if (auto lowest = min_uid_of(batch)) {
            // COALESCE covers a mark that is still NULL, and MIN keeps it from rising. For a batch
            // whose lowest uid is 301, NULL becomes 301, 500 becomes 301 and 250 stays 250.
            auto done = store::execute_statement(
                db,
                "UPDATE folder SET backfillBelowUID = MIN(COALESCE(backfillBelowUID, ?1), ?1) "
                "WHERE id = ?2",
                std::int64_t{*lowest}, folder);
            if (!done)
                return done;
        }
        // Fewer messages than asked for means the server has no more below. With a batch size of
        // 100, 40 messages end the history, and so do none; exactly 100 leave it open, so a folder
        // that ends on a full batch needs one more, empty step.
        if (batch.size() < batch_size)
            return store::execute_statement(
                db, "UPDATE folder SET olderOnServer = 0, historyComplete = 1 WHERE id = ?",
                folder);
        return {};
    }));
}

SyncStoreResult<void> SqliteSyncStore::mark_history_complete(std::string_view folder)
{
    return as_write(store_->write_transaction([&](Connection& db) {
        return store::execute_statement(db, "UPDATE folder SET historyComplete = 1 WHERE id = ?",
                                        folder);
    }));
}

SyncStoreResult<void> SqliteSyncStore::set_last_synced(std::string_view folder,
                                                       core::Timestamp when)
{
    return as_write(store_->write_transaction([&](Connection& db) {
        return store::execute_statement(db, "UPDATE folder SET lastSyncedAt = ? WHERE id = ?",
                                        millis(when), folder);
    }));
}

SyncStoreResult<std::uint32_t> SqliteSyncStore::message_count(std::string_view folder)
{
    auto count = store::count_folder_messages(*store_, folder);
    if (!count)
        return std::unexpected(store_failure(StoreAccess::read, count.error()));
    // The count has 64 bits and the answer 32, so it is clamped instead of wrapped: 5000000000 is
    // reported as 4294967295, not as some small number that would look like a nearly empty folder.
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(*count, 0, std::numeric_limits<std::uint32_t>::max()));
}

SyncStoreResult<std::optional<UidRange>> SqliteSyncStore::backfill_mark(std::string_view folder)
{
    return as_read(store_->read_transaction(
        [&](Connection& db) { return store::select_backfill_mark(db, folder); }));
}

SyncStoreResult<std::optional<UidRange>> SqliteSyncStore::newest_uids(std::string_view folder,
                                                                      std::uint32_t count)
{
    return as_read(store_->read_transaction([&](Connection& db) {
        return store::select_newest_uids(db, folder, std::int64_t{count});
    }));
}

SyncStoreResult<std::optional<UidRange>> SqliteSyncStore::uid_bounds(std::string_view folder)
{
    return as_read(store_->read_transaction(
        [&](Connection& db) { return store::select_uid_bounds(db, folder); }));
}

SyncStoreResult<std::vector<std::uint32_t>>
SqliteSyncStore::uids_below_backfill(std::string_view folder)
{
    return as_read(store_->read_transaction(
        [&](Connection& db) { return store::select_uids_below_backfill(db, folder); }));
}

SyncStoreResult<std::set<std::uint32_t>>
SqliteSyncStore::known_uids(std::string_view folder, std::span<const std::uint32_t> uids)
{
    // No uids means no known ones, so the database isn't asked.
    if (uids.empty())
        return std::set<std::uint32_t>{};
    return as_read(store_->read_transaction(
        [&](Connection& db) { return store::select_known_uids(db, folder, uids); }));
}

// Server flags and vanished messages.

SyncStoreResult<void> SqliteSyncStore::update_server_flags(std::string_view folder,
                                                           const FlagMap& flags)
{
    // The iterator lives outside the transactions and carries on where the last chunk stopped.
    // With flag_chunk at 500, a map of 1200 entries is written as 500, 500 and 200. A failure
    // returns at once and leaves the earlier chunks written, which does no harm since the same
    // flags can be written again.
    auto next = flags.begin();
    while (next != flags.end()) {
        auto written = store_->write_transaction([&](Connection& db) -> StoreResult<void> {
            for (std::size_t n = 0; n < flag_chunk && next != flags.end(); ++n, ++next) {
                const auto& [uid, state] = *next;
                // Named without its flags: still there, and its stored flags stand.
                if (!state.known)
                    continue;
                // Rows with hasPendingFlags keep their own flags, because the user's change has
                // not reached the server yet and the server's answer would undo it. The IS NOT
                // tests skip rows that already agree, so a sync without news changes no rows, and
                // they also catch flags stored as NULL.
                auto done = store::execute_statement(
                    db,
                    "UPDATE message SET isSeen = ?1, isFlagged = ?2, isAnswered = ?3 "
                    "WHERE folderID = ?4 AND uid = ?5 AND hasPendingFlags = 0 "
                    "AND (isSeen IS NOT ?1 OR isFlagged IS NOT ?2 OR isAnswered IS NOT ?3)",
                    state.seen, state.flagged, state.answered, folder, std::int64_t{uid});
                if (!done)
                    return done;
            }
            return {};
        });
        if (!written)
            return std::unexpected(store_failure(StoreAccess::write, written.error()));
    }
    return {};
}

SyncStoreResult<std::vector<std::uint32_t>> SqliteSyncStore::uids_in_range(std::string_view folder,
                                                                           UidRange range)
{
    auto uids = store_->read_transaction(
        [&](Connection& db) { return store::select_uids_in_range(db, folder, range); });
    if (!uids)
        return std::unexpected(store_failure(StoreAccess::read, uids.error()));
    return std::move(*uids);
}

// Compares the stored uids of a range with those the server reported. Reading and deleting are two
// transactions, so a message stored between them is not among the candidates. `reported` has to
// cover the whole range, or messages the server still holds would look vanished.
SyncStoreResult<void>
SqliteSyncStore::delete_vanished_in_range(std::string_view folder,
                                          const std::set<std::uint32_t>& reported, UidRange range)
{
    // The candidates are read here rather than by the deletion itself, so that a failed read
    // is reported as a read.
    auto candidates = store_->read_transaction(
        [&](Connection& db) { return store::select_uids_in_range(db, folder, range); });
    if (!candidates)
        return std::unexpected(store_failure(StoreAccess::read, candidates.error()));
    return delete_vanished_uids(folder, reported, *candidates);
}

// The same comparison for a list the caller picked. The uids are copied because the store's
// function takes an owned list, and the clock's time goes along for what the store records with
// the removal.
SyncStoreResult<void>
SqliteSyncStore::delete_vanished_uids(std::string_view folder,
                                      const std::set<std::uint32_t>& reported,
                                      std::span<const std::uint32_t> candidates)
{
    const store::VanishedCandidates listed =
        std::vector<std::uint32_t>(candidates.begin(), candidates.end());
    auto deleted =
        store::delete_vanished_messages(*store_, folder, listed, reported, clock_->now_ms());
    if (!deleted)
        return std::unexpected(store_failure(StoreAccess::write, deleted.error()));
    return {};
}

// Bodies.

SyncStoreResult<std::optional<SyncMessage>> SqliteSyncStore::message_row(std::string_view id)
{
    auto row = store::message_by_id(*store_, id);
    if (!row)
        return std::unexpected(store_failure(StoreAccess::read, row.error()));
    // A missing row is an answer, not a failure: the result is a success holding an empty
    // optional. The message may have been deleted since the caller learned its id.
    if (!*row)
        return std::optional<SyncMessage>{};
    return std::optional<SyncMessage>{sync_message_of(**row)};
}

SyncStoreResult<void> SqliteSyncStore::store_body(std::string_view id,
                                                  const imap::FetchedBody& body)
{
    return as_write(store::store_message_body(*store_, id, body));
}

SyncStoreResult<std::vector<SyncMessage>> SqliteSyncStore::messages_missing_bodies(
    std::string_view account, std::span<const FolderRole> roles,
    std::optional<core::Timestamp> earliest, std::uint32_t limit)
{
    // Without roles no folder can qualify, so the answer is empty and not a search over all
    // folders.
    if (roles.empty())
        return std::vector<SyncMessage>{};
    // Without an earliest date the lowest possible time is used, so one query serves both cases
    // and no message is left out for its age.
    const std::int64_t since =
        earliest ? millis(*earliest) : std::numeric_limits<std::int64_t>::min();
    auto rows = store_->read_transaction([&](Connection& db) {
        return store::select_messages_missing_bodies(db, account, roles, since,
                                                     std::int64_t{limit});
    });
    if (!rows)
        return std::unexpected(store_failure(StoreAccess::read, rows.error()));
    return sync_messages_of(*rows);
}

// Local flag changes.

SyncStoreResult<std::vector<PendingFlagChange>>
SqliteSyncStore::pending_flag_changes(std::string_view account)
{
    auto rows = store_->read_transaction(
        [&](Connection& db) { return store::select_pending_flag_changes(db, account); });
    if (!rows)
        return std::unexpected(store_failure(StoreAccess::read, rows.error()));
    std::vector<PendingFlagChange> changes;
    changes.reserve(rows->size());
    // Only the columns needed for pushing flags are filled in. pendingAction and isBodyLoaded keep
    // their defaults, so these rows must not be used to judge either. movedToFolder and movedToUID
    // come from heldIn and heldUID, the place where the server holds the message if that is not
    // its own folder.
    for (auto& row : *rows) {
        PendingFlagChange change;
        change.message.id = std::move(row.id);
        change.message.accountID = std::string(account);
        change.message.folderID = std::move(row.folderID);
        change.message.uid = row.uid;
        change.message.isSeen = row.isSeen;
        change.message.isFlagged = row.isFlagged;
        change.message.messageID = std::move(row.messageID);
        change.message.movedToFolder = std::move(row.heldIn);
        change.message.movedToUID = row.heldUID;
        change.folderName = std::move(row.folderName);
        changes.push_back(std::move(change));
    }
    return changes;
}

// Call this with the rows as they were read before the push, since their flags say what the server
// now has. If seen was pushed and the user marks the message unread meanwhile, the stored isSeen
// is 0, the row does not match, and hasPendingFlags stays 1 for the next push.
SyncStoreResult<void> SqliteSyncStore::clear_pending_flags(std::span<const SyncMessage> rows)
{
    if (rows.empty())
        return {};
    return as_write(store_->write_transaction([&](Connection& db) -> StoreResult<void> {
        for (const auto& row : rows) {
            // Only where the stored flags are still the pushed ones: a newer change waits.
            auto done = store::execute_statement(
                db,
                "UPDATE message SET hasPendingFlags = 0 WHERE id = ? AND isSeen = ? AND "
                "isFlagged = ?",
                row.id, row.isSeen, row.isFlagged);
            if (!done)
                return done;
        }
        return {};
    }));
}

// Queued actions.

SyncStoreResult<std::vector<SyncMessage>>
SqliteSyncStore::due_pending_actions(std::string_view account, core::Timestamp cutoff)
{
    auto rows = store_->read_transaction(
        [&](Connection& db) { return store::select_due_pending_actions(db, account, cutoff); });
    if (!rows)
        return std::unexpected(store_failure(StoreAccess::read, rows.error()));
    return sync_messages_of(*rows);
}

// Ends the time in which a finished move can be undone by removing its leftover rows. Only moved
// rows go; actions still queued stay whatever their age. A row dated exactly at the cutoff stays
// too.
SyncStoreResult<void> SqliteSyncStore::purge_stale_pending(std::string_view account,
                                                           core::Timestamp cutoff)
{
    return as_write(store_->write_transaction([&](Connection& db) {
        return store::execute_statement(
            db,
            "DELETE FROM message WHERE accountID = ? AND pendingAction = ? AND pendingSince < ?",
            account, store::pending_action::moved, millis(cutoff));
    }));
}

SyncStoreResult<void> SqliteSyncStore::undo_pending_moves(std::span<const std::string> ids)
{
    const core::Timestamp now{std::chrono::milliseconds(clock_->now_ms())};
    auto undone = store::undo_pending_actions(*store_, ids, now);
    if (!undone)
        return std::unexpected(store_failure(StoreAccess::write, undone.error()));
    return {};
}

SyncStoreResult<void> SqliteSyncStore::delete_messages(std::span<const std::string> ids)
{
    return as_write(store_->write_transaction([&](Connection& db) -> StoreResult<void> {
        auto done = store::execute_in_chunks<std::string>(
            db, "DELETE FROM message WHERE id IN ({})", {}, ids);
        if (!done)
            return std::unexpected(done.error());
        return {};
    }));
}

// Notes that the server has moved these messages to `destination`. A row still carrying its action
// becomes a moved row, which keeps the move open to undo. The answer counts the rows whose action
// the user took back while the server was at work and which are now queued to be brought back.
SyncStoreResult<std::uint64_t>
SqliteSyncStore::record_server_moves(std::span<const std::string> ids, std::string_view destination,
                                     const std::map<std::string, std::uint32_t>& new_uids,
                                     const std::map<std::string, std::string>& read_actions)
{
    const std::int64_t now = clock_->now_ms();
    return as_write(store_->write_transaction([&](Connection& db) -> StoreResult<std::uint64_t> {
        std::uint64_t restored = 0;
        for (const auto& id : ids) {
            // Stays NULL when the server named no new uid for the message. The folder alone is
            // then recorded, and the copy has to be recognised by its Message-ID, as
            // without_the_users_moves_in does.
            std::optional<std::int64_t> uid;
            if (auto found = new_uids.find(id); found != new_uids.end())
                uid = found->second;
            std::optional<std::string_view> read;
            if (auto found = read_actions.find(id); found != read_actions.end())
                read = found->second;
            // If the caller names the action it read, the row must still hold it. With "archive"
            // read and "trash" stored by now, this statement doesn't match and neither does the
            // next, as the action isn't NULL: the newer wish stays queued.
            auto moved = db.execute("UPDATE message SET pendingAction = ?1, pendingSince = ?2, "
                                    "movedToFolder = ?3, movedToUID = ?4 WHERE id = ?5 AND "
                                    "pendingAction IS NOT NULL AND (?6 IS NULL OR "
                                    "pendingAction = ?6)",
                                    store::pending_action::moved, now, destination, uid, id, read);
            if (!moved)
                return std::unexpected(StoreError(moved.error()));
            // No action left means the user undid the move too late to stop it. The row turns into
            // a restore with pendingSince 0, which makes it older than any present-day cutoff and
            // so due at once. A row just changed by the statement above has an action and cannot
            // match here.
            auto undone = db.execute("UPDATE message SET pendingAction = 'restore', "
                                     "pendingSince = 0, movedToFolder = ?, movedToUID = ? "
                                     "WHERE id = ? AND pendingAction IS NULL",
                                     destination, uid, id);
            if (!undone)
                return std::unexpected(StoreError(undone.error()));
            restored += static_cast<std::uint64_t>(*undone);
        }
        return restored;
    }));
}

// Records where the server now holds messages whose queued action has still to go on from there.
// The action is left as it is; only the place and, if known, the uid are updated.
SyncStoreResult<void>
SqliteSyncStore::hold_server_moves(std::span<const SyncMessage> rows, std::string_view place,
                                   const std::map<std::string, std::uint32_t>& uids)
{
    return as_write(store_->write_transaction([&](Connection& db) -> StoreResult<void> {
        for (const auto& row : rows) {
            std::optional<std::int64_t> uid;
            if (auto found = uids.find(row.id); found != uids.end())
                uid = found->second;
            // At most one of the two statements changes a row: the first needs a queued action and
            // leaves it in place, the second needs none and queues a restore. Both demand that
            // movedToFolder is still what the caller read, compared with IS since it may be NULL,
            // so a place recorded in the meantime is not overwritten.
            for (const char* sql :
                 {"UPDATE message SET movedToFolder = ?1, movedToUID = ?2 WHERE id = ?3 AND "
                  "movedToFolder IS ?4 AND pendingAction IS NOT NULL AND pendingAction NOT IN "
                  "('moved', 'restore')",
                  "UPDATE message SET pendingAction = 'restore', pendingSince = 0, "
                  "movedToFolder = ?1, movedToUID = ?2 WHERE id = ?3 AND movedToFolder IS ?4 AND "
                  "pendingAction IS NULL"})
                if (auto done = db.execute(sql, place, uid, row.id, row.movedToFolder); !done)
                    return std::unexpected(StoreError(done.error()));
        }
        return {};
    }));
}

SyncStoreResult<std::set<std::uint32_t>>
SqliteSyncStore::uids_with_pending_actions(std::string_view folder)
{
    return as_read(store_->read_transaction(
        [&](Connection& db) { return store::select_uids_with_pending_action(db, folder); }));
}

// Deletes the folder's server messages up to and including `uid`. Local placeholders are left out
// by their uid, and rows with a queued action stay, because they carry a wish or an undo that has
// not been dealt with.
SyncStoreResult<void> SqliteSyncStore::delete_through_uid(std::string_view folder,
                                                          std::uint32_t uid)
{
    return as_write(store_->write_transaction([&](Connection& db) {
        return store::execute_statement(db,
                                        "DELETE FROM message WHERE folderID = ? AND uid > 0 AND "
                                        "uid <= ? AND pendingAction IS NULL",
                                        folder, std::int64_t{uid});
    }));
}

// Server search and rules.

SyncStoreResult<void> SqliteSyncStore::record_server_search_hits(std::string_view text,
                                                                 std::span<const std::string> ids,
                                                                 core::Timestamp now)
{
    // Kept without NULs, which the database refuses in a text, as the local search looks the
    // hits up: a search typed with one must not fail the account.
    std::string key = core::collapse_whitespace(text);
    std::erase(key, '\0');
    const std::int64_t now_ms = millis(now);
    return as_write(store_->write_transaction([&](Connection& db) -> StoreResult<void> {
        // Old hits go first, whatever search they belong to. The lifetime of 86400000 ms is 24
        // hours, counted back from the `now` the caller passes.
        if (auto done =
                store::execute_statement(db, "DELETE FROM serverSearchHit WHERE foundAt < ?",
                                         now_ms - search_hit_lifetime_ms);
            !done)
            return done;
        for (const auto& id : ids) {
            // Selecting from message means an id without a stored row adds nothing instead of
            // leaving a hit that points nowhere. REPLACE renews foundAt when the same search finds
            // the message again.
            auto done = store::execute_statement(
                db,
                "INSERT OR REPLACE INTO serverSearchHit (\"query\", messageRowID, foundAt)\n"
                "SELECT ?, id, ? FROM message WHERE id = ?",
                key, now_ms, id);
            if (!done)
                return done;
        }
        return {};
    }));
}

namespace {

// Blocked addresses are kept fully lower-cased, while SQLite's lower() folds only the ASCII
// letters: a new message whose sender address has another capital ("ÖSTER@example.net") is
// judged here, one address at a time. Answers the number of messages queued for the trash.
StoreResult<std::int64_t>
trash_other_blocked_senders(Connection& db, std::span<const std::string> ids, const SqlValue& due)
{
    // The candidates are collected first and updated only after the read is done, so the table is
    // not changed while the query still runs over it.
    std::vector<std::pair<std::string, std::string>> candidates;
    auto read = store::query_in_chunks<std::string>(
        db, true,
        [](std::size_t n) {
            return store::chunk_sql("SELECT id, fromAddress FROM message WHERE id IN ({}) AND "
                                    "pendingAction IS NULL",
                                    n);
        },
        {}, ids, {},
        [&](const platform::Statement& row) -> StoreResult<void> {
            auto id = row.get<std::string>(0);
            auto from = row.get<std::string>(1);
            if (!id || !from)
                return std::unexpected(StoreError(!id ? id.error() : from.error()));
            // A byte with its high bit set marks a character outside ASCII in UTF-8. Pure ASCII
            // addresses are skipped, as the statement in apply_rules_to_new_mail with SQLite's
            // lower() has already judged them.
            if (std::ranges::any_of(*from, [](char c) { return (c & 0x80) != 0; }))
                candidates.emplace_back(std::move(*id), core::to_lower_unicode(*from));
            return {};
        });
    if (!read)
        return std::unexpected(read.error());
    std::int64_t trashed = 0;
    for (const auto& [id, address] : candidates) {
        auto blocked = db.query_optional<std::int64_t>(
            "SELECT 1 FROM blockedSender WHERE address = ?", address);
        if (!blocked)
            return std::unexpected(StoreError(std::move(blocked.error())));
        if (!*blocked)
            continue;
        // The action is checked again here although the read did so too. It keeps the count to
        // rows that really changed, which the caller uses to report whether anything happened.
        auto queued = db.execute("UPDATE message SET pendingAction = 'trash', pendingSince = ? "
                                 "WHERE id = ? AND pendingAction IS NULL",
                                 due, id);
        if (!queued)
            return std::unexpected(StoreError(std::move(queued.error())));
        trashed += *queued;
    }
    return trashed;
}

// The ids without the server's copies of mail the user moved into its folder: such a copy comes
// in under a new uid like new mail, but the user put it there, and the rules (or a block or a
// mute) filing it away again at once would undo the move.
StoreResult<std::vector<std::string>> without_the_users_moves_in(Connection& db,
                                                                 std::span<const std::string> ids)
{
    // A copy counts as moved in when a moved row of the same account names its folder and its uid:
    // one with movedToFolder "Work" and movedToUID 57 matches the message at uid 57 in Work. The
    // Message-ID is compared only where no uid was recorded, and a missing Message-ID matches
    // nothing.
    std::set<std::string> moved_in;
    auto read = store::query_in_chunks<std::string>(
        db, true,
        [](std::size_t n) {
            return store::chunk_sql(
                "SELECT copy.id FROM message copy JOIN folder ON folder.id = copy.folderID "
                "WHERE copy.id IN ({}) AND EXISTS (SELECT 1 FROM message moved WHERE "
                "moved.accountID = copy.accountID AND moved.pendingAction = 'moved' AND "
                "moved.movedToFolder = folder.name AND (moved.movedToUID = copy.uid OR "
                "(moved.movedToUID IS NULL AND moved.messageID = copy.messageID)))",
                n);
        },
        {}, ids, {},
        [&](const platform::Statement& row) -> StoreResult<void> {
            auto id = row.get<std::string>(0);
            if (!id)
                return std::unexpected(StoreError(id.error()));
            moved_in.insert(std::move(*id));
            return {};
        });
    if (!read)
        return std::unexpected(read.error());
    // Built from the input instead of the query, so the ids keep the order of arrival.
    std::vector<std::string> arrived;
    for (const auto& id : ids)
        if (!moved_in.contains(id))
            arrived.push_back(id);
    return arrived;
}

} // namespace

namespace {

// The ids wait for what `column` names no more; a row waiting for nothing goes.
StoreResult<void> forget_waiting(Connection& db, std::string_view column,
                                 std::span<const std::string> ids)
{
    // The doubled braces survive fmt::format as a single pair, which execute_in_chunks then fills
    // with placeholders. The update has to come before the deletion, since that one looks for rows
    // in which both marks are 0. `column` goes into the SQL as it is and must be a column name
    // from the code.
    for (const auto& sql :
         {fmt::format("UPDATE newMailWaiting SET {} = 0 WHERE messageRowID IN ({{}})", column),
          std::string("DELETE FROM newMailWaiting WHERE forRules = 0 AND forAnnouncement = 0 "
                      "AND messageRowID IN ({})")}) {
        if (auto done = store::execute_in_chunks<std::string>(db, sql, {}, ids); !done)
            return std::unexpected(done.error());
    }
    return {};
}

} // namespace

// Filters mail that has just arrived and answers whether anything was changed or queued. Rules
// come first, then blocked senders, then muted threads. The blocking and muting statements only
// take rows without an action, so what an earlier step queued stands: a message a rule filed away
// is not sent to the trash as well.
SyncStoreResult<bool>
SqliteSyncStore::apply_rules_to_new_mail(std::span<const std::string> new_ids, core::Timestamp now)
{
    if (new_ids.empty())
        return false;
    const std::int64_t now_ms = millis(now);
    // Subtracts an hour so that the queued action is due without the usual delay: a time of
    // 10000000 becomes 6400000. The test avoids an overflow for times near the lowest value, where
    // the time is used unchanged.
    const std::int64_t due = now_ms >= std::numeric_limits<std::int64_t>::min() + rule_queue_age_ms
                                 ? now_ms - rule_queue_age_ms
                                 : now_ms;
    return as_write(store_->write_transaction([&](Connection& db) -> StoreResult<bool> {
        // Takes all the new ids, including those the next step filters out, or the user's own
        // moves would wait for the rules forever. In the same transaction as the rules, a stop in
        // between can neither skip the rules nor run them twice.
        if (auto done = forget_waiting(db, "forRules", new_ids); !done)
            return std::unexpected(done.error());
        auto arrived = without_the_users_moves_in(db, new_ids);
        if (!arrived)
            return std::unexpected(arrived.error());
        const std::span<const std::string> ids = *arrived;
        auto rules = store::select_mail_rules(db);
        if (!rules)
            return std::unexpected(rules.error());
        auto acted = store::apply_rule_actions(db, *rules, ids, now);
        if (!acted)
            return std::unexpected(acted.error());
        const SqlValue due_value = due;
        auto trashed = store::execute_in_chunks<std::string>(
            db,
            "UPDATE message SET pendingAction = 'trash', pendingSince = ? WHERE id IN ({}) AND "
            "pendingAction IS NULL AND lower(fromAddress) IN (SELECT address FROM blockedSender)",
            std::span(&due_value, 1), ids);
        if (!trashed)
            return std::unexpected(trashed.error());
        // Follows the statement for ASCII addresses, whose rows now have an action and are not
        // queued or counted again.
        auto trashed_too = trash_other_blocked_senders(db, ids, due_value);
        if (!trashed_too)
            return std::unexpected(trashed_too.error());
        auto archived = store::execute_in_chunks<std::string>(
            db,
            "UPDATE message SET pendingAction = 'archive', pendingSince = ? WHERE id IN ({}) AND "
            "pendingAction IS NULL AND threadID IN (SELECT threadID FROM threadState WHERE muted "
            "= 1)",
            std::span(&due_value, 1), ids);
        if (!archived)
            return std::unexpected(archived.error());
        return *acted > 0 || *trashed > 0 || *trashed_too > 0 || *archived > 0;
    }));
}

namespace {

// One row of newMailWaiting with its marks as booleans. waiting_new_mail splits it into the two
// lists it answers with.
struct WaitingRow {
    std::string id;
    bool for_rules = false;
    bool for_announcement = false;
};

} // namespace

// Finds the new mail of a folder whose rules or announcement are still outstanding, for instance
// after a restart. The join leaves out entries whose message is gone, and the order by rowid
// follows the order in which the entries were made.
SyncStoreResult<WaitingNewMail> SqliteSyncStore::waiting_new_mail(std::string_view folder)
{
    return as_read(store_->read_transaction([&](Connection& db) -> StoreResult<WaitingNewMail> {
        WaitingNewMail waiting;
        auto rows = store::query_rows(
            db,
            "SELECT waiting.messageRowID, waiting.forRules, waiting.forAnnouncement FROM "
            "newMailWaiting waiting JOIN message ON message.id = waiting.messageRowID WHERE "
            "message.folderID = ? ORDER BY waiting.rowid",
            [](const platform::Statement& row) -> platform::SqlResult<WaitingRow> {
                auto id = row.get<std::string>(0);
                auto rules = row.get<std::int64_t>(1);
                auto announce = row.get<std::int64_t>(2);
                if (!id)
                    return std::unexpected(id.error());
                if (!rules)
                    return std::unexpected(rules.error());
                if (!announce)
                    return std::unexpected(announce.error());
                return WaitingRow{std::move(*id), *rules != 0, *announce != 0};
            },
            folder);
        if (!rows)
            return std::unexpected(rows.error());
        for (auto& row : *rows) {
            // A message waiting for both goes into both lists. The id is copied here and moved
            // only in the second test, so the two must stay in this order.
            if (row.for_rules)
                waiting.for_rules.push_back(row.id);
            if (row.for_announcement)
                waiting.for_announcement.push_back(std::move(row.id));
        }
        return waiting;
    }));
}

// Clears the announcement mark only. A message that still waits for the rules keeps its row, and
// one that waited for nothing else loses it.
SyncStoreResult<void> SqliteSyncStore::forget_announcement(std::span<const std::string> ids)
{
    if (ids.empty())
        return {};
    return as_write(store_->write_transaction(
        [&](Connection& db) { return forget_waiting(db, "forAnnouncement", ids); }));
}

} // namespace wh::sync
