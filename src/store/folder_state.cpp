/*
 * Reads uids, ranges, counts and waiting flag changes from the message and folder tables, and
 * deletes rows for mail that is gone from the server or was emptied. Functions given a
 * `Connection` run on it and open no transaction, so callers can combine them in one; those given
 * the `MailStore` open their own. Most plain uid queries pass through `query_uids`, which binds,
 * steps and narrows the values. The `pendingAction` column is the shared guard: it keeps a row
 * with a waiting move or deletion out of the deletion of vanished mail and out of emptying.
 */
#include "store/folder_state.hpp"

#include "store/carried_content.hpp"
#include "store/chunks.hpp"
#include "store/statements.hpp"

#include <algorithm>
#include <limits>

namespace wh::store {

namespace {

using platform::Connection;
using platform::Statement;

// Zero passes as well as the positive uids, so a query that must leave out placeholders has to say
// `uid > 0` itself.
bool fits_uid(std::int64_t value)
{
    return value >= 0 && value <= 0xFFFFFFFFLL;
}

// The uid column of every row, as unsigned 32-bit values; others are skipped.
StoreResult<std::vector<std::uint32_t>> collect_uids(Statement& st)
{
    // An error at any step drops what was gathered, so a caller gets the whole list or none of it
    // and cannot take a partial list for the full one.
    std::vector<std::uint32_t> uids;
    for (;;) {
        auto more = st.step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        if (!*more)
            return uids;
        auto uid = st.get<std::int64_t>(0);
        if (!uid)
            return std::unexpected(StoreError(uid.error()));
        // Without the test the cast would wrap: 4294967296 would turn into 0 and -1 into
        // 4294967295, both naming some other message.
        if (fits_uid(*uid))
            uids.push_back(static_cast<std::uint32_t>(*uid));
    }
}

// The SQL must select the uid as its first column. Arguments bind in the order of the parameters,
// and a numbered parameter such as `?1` takes one argument however often the text repeats it.
template <class... Args>
StoreResult<std::vector<std::uint32_t>> query_uids(Connection& db, std::string_view sql,
                                                   const Args&... args)
{
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all(args...); !b)
        return std::unexpected(StoreError(b.error()));
    return collect_uids(*st);
}

} // namespace

// A row qualifies in two ways: it has a server uid in its own folder, or it has an action and a
// `movedToFolder`, in which case its own uid may be a placeholder. The join supplies the folder
// name, so a message without a folder row is not returned.
StoreResult<std::vector<PendingFlagChange>> select_pending_flag_changes(Connection& db,
                                                                        std::string_view account_id)
{
    // `movedToFolder` and `movedToUID` are passed on only while an action is set; on a row with
    // none they read as NULL, and its flags go to its own folder. A `movedToUID` outside the
    // 32-bit range also reads as NULL, which leaves the folder known but the uid unknown.
    auto st = db.prepare_cached(
        "SELECT message.id, message.folderID, folder.name, message.uid, message.isSeen, "
        "message.isFlagged, CASE WHEN message.pendingAction IS NOT NULL THEN "
        "message.movedToFolder END, CASE WHEN message.pendingAction IS NOT NULL AND "
        "message.movedToUID BETWEEN 1 AND 4294967295 THEN message.movedToUID END, "
        "message.messageID FROM message JOIN folder ON folder.id = message.folderID "
        "WHERE message.accountID = ? AND message.hasPendingFlags = 1 AND (message.uid > 0 OR "
        "(message.pendingAction IS NOT NULL AND message.movedToFolder IS NOT NULL)) "
        "ORDER BY message.folderID, message.uid");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all(account_id); !b)
        return std::unexpected(StoreError(b.error()));
    std::vector<PendingFlagChange> changes;
    for (;;) {
        auto more = st->step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        if (!*more)
            return changes;
        auto id = st->get<std::string>(0);
        auto folder = st->get<std::string>(1);
        auto name = st->get<std::string>(2);
        // A local uid (below 1) is left 0: only the row of a message held elsewhere has one.
        auto uid = st->get<std::int64_t>(3);
        auto seen = st->get<std::int64_t>(4);
        auto flagged = st->get<std::int64_t>(5);
        auto held_in = st->get<std::optional<std::string>>(6);
        auto held_uid = st->get<std::optional<std::int64_t>>(7);
        auto message_id = st->get<std::optional<std::string>>(8);
        // The nine results are checked together before any is dereferenced below. The first
        // failure in column order is the one returned.
        for (const platform::SqliteError* e :
             {id ? nullptr : &id.error(), folder ? nullptr : &folder.error(),
              name ? nullptr : &name.error(), uid ? nullptr : &uid.error(),
              seen ? nullptr : &seen.error(), flagged ? nullptr : &flagged.error(),
              held_in ? nullptr : &held_in.error(), held_uid ? nullptr : &held_uid.error(),
              message_id ? nullptr : &message_id.error()}) {
            if (e)
                return std::unexpected(StoreError(*e));
        }
        // The upper bound matters too: a stored 4294967296 becomes 4294967295 here, where a bare
        // cast would give 0 and make it look like a placeholder.
        const auto server_uid = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(*uid, 0, std::numeric_limits<std::uint32_t>::max()));
        PendingFlagChange change{std::move(*id), std::move(*folder), std::move(*name),
                                 server_uid,     *seen != 0,         *flagged != 0};
        change.heldIn = std::move(*held_in);
        // The query has already limited this value to 1 through 4294967295, so the cast loses
        // nothing.
        if (*held_uid)
            change.heldUID = static_cast<std::uint32_t>(**held_uid);
        change.messageID = std::move(*message_id);
        changes.push_back(std::move(change));
    }
}

// Returns the part of `uids` that has a row in the folder, whatever action that row waits for. The
// list is queried in chunks because SQLite limits how many parameters one statement may bind.
StoreResult<std::set<std::uint32_t>> select_known_uids(Connection& db, std::string_view folder_id,
                                                       std::span<const std::uint32_t> uids)
{
    std::set<std::uint32_t> known;
    const platform::SqlValue folder = std::string(folder_id);
    std::vector<std::int64_t> values(uids.begin(), uids.end());
    auto r = query_in_chunks<std::int64_t>(
        db, true,
        [](std::size_t n) {
            // The folder's parameter stands before the uid list, matching the fixed value that is
            // handed over apart from the chunked ones.
            return chunk_sql("SELECT uid FROM message WHERE folderID = ? AND uid IN ({})", n);
        },
        std::span(&folder, 1), values, {},
        [&](const Statement& row) -> StoreResult<void> {
            auto uid = row.get<std::int64_t>(0);
            if (!uid)
                return std::unexpected(StoreError(uid.error()));
            if (fits_uid(*uid))
                known.insert(static_cast<std::uint32_t>(*uid));
            return {};
        });
    if (!r)
        return std::unexpected(r.error());
    return known;
}

StoreResult<std::int64_t> count_folder_messages(const MailStore& store, std::string_view folder_id)
{
    return store.read_transaction([&](Connection& db) -> StoreResult<std::int64_t> {
        auto st = db.prepare("SELECT COUNT(*) FROM message WHERE folderID = ?");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto b = st->bind_all(folder_id); !b)
            return std::unexpected(StoreError(b.error()));
        // COUNT(*) yields one row even when nothing matches, so only failure is tested; an unknown
        // folder counts as 0.
        auto more = st->step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        return from_sql(st->get<std::int64_t>(0));
    });
}

// A range whose `lowest` is above its `highest` matches nothing. The query has no ORDER BY, so
// callers must not count on the order of the result.
StoreResult<std::vector<std::uint32_t>>
select_uids_in_range(Connection& db, std::string_view folder_id, UidRange range)
{
    return query_uids(db,
                      "SELECT uid FROM message WHERE folderID = ? AND uid BETWEEN ? AND ? AND "
                      "pendingAction IS NULL",
                      folder_id, std::int64_t{range.lowest}, std::int64_t{range.highest});
}

// Removes the candidates absent from `server_uids`: with 10, 12 and 14 stored in the range and 10
// and 14 on the server, 12 goes. The set must therefore cover all the candidates, since an empty
// or partial one makes the rest look vanished. Each chunk has its own transaction, so an error in
// a later chunk is returned without the count, while the earlier chunks stay deleted.
StoreResult<std::int64_t> delete_vanished_messages(const MailStore& store,
                                                   std::string_view folder_id,
                                                   const VanishedCandidates& candidates,
                                                   const std::set<std::uint32_t>& server_uids,
                                                   std::int64_t now_ms)
{
    std::vector<std::uint32_t> listed;
    // A range is first turned into the uids really stored in it. An explicit list is used as it
    // comes, and may name uids that have no row or that wait for an action.
    if (const auto* range = std::get_if<UidRange>(&candidates)) {
        auto in_range = store.read_transaction(
            [&](Connection& db) { return select_uids_in_range(db, folder_id, *range); });
        if (!in_range)
            return std::unexpected(in_range.error());
        listed = std::move(*in_range);
    } else {
        listed = std::get<std::vector<std::uint32_t>>(candidates);
    }
    std::vector<std::int64_t> vanished;
    for (auto uid : listed) {
        if (!server_uids.contains(uid))
            vanished.push_back(uid);
    }

    const platform::SqlValue folder = std::string(folder_id);
    std::int64_t total = 0;
    // With 250 vanished uids the chunks start at 0, 100 and 200, and the last holds 50. An empty
    // list opens no write transaction.
    for (std::size_t start = 0; start < vanished.size(); start += vanished_chunk) {
        auto chunk = std::span<const std::int64_t>(vanished).subspan(
            start, std::min(vanished_chunk, vanished.size() - start));
        auto deleted = store.write_transaction([&](Connection& db) -> StoreResult<std::int64_t> {
            // Another program may have moved the message: its copy in the new folder, filed
            // when that folder is checked, takes over what was stored of it here.
            if (auto kept = keep_for_moved_copies(db, folder_id, chunk, now_ms); !kept)
                return std::unexpected(kept.error());
            // This must follow the call above, which needs the rows still present. The action test
            // is repeated here because a move may have been queued since the uids were read, and
            // an explicit list was never filtered by action.
            return execute_in_chunks<std::int64_t>(
                db,
                "DELETE FROM message WHERE folderID = ? AND pendingAction IS NULL AND uid IN ({})",
                std::span(&folder, 1), chunk, vanished_chunk);
        });
        if (!deleted)
            return std::unexpected(deleted.error());
        total += *deleted;
    }
    return total;
}

StoreResult<std::vector<StoredFolder>> select_account_folders(Connection& db,
                                                              std::string_view account_id)
{
    return query_rows(db, "SELECT * FROM folder WHERE accountID = ? ORDER BY name", read_folder_row,
                      account_id);
}

// The same list for a caller without a connection, read in a transaction of its own.
StoreResult<std::vector<StoredFolder>> account_folders(const MailStore& store,
                                                       std::string_view account_id)
{
    return store.read_transaction(
        [&](Connection& db) { return select_account_folders(db, account_id); });
}

StoreResult<std::optional<UidRange>> select_uid_bounds(Connection& db, std::string_view folder_id)
{
    auto st = db.prepare("SELECT MIN(uid), MAX(uid) FROM message WHERE folderID = ? AND uid > 0");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all(folder_id); !b)
        return std::unexpected(StoreError(b.error()));
    auto more = st->step();
    if (!more)
        return std::unexpected(StoreError(more.error()));
    auto low = st->get<std::optional<std::int64_t>>(0);
    auto high = st->get<std::optional<std::int64_t>>(1);
    if (!low)
        return std::unexpected(StoreError(low.error()));
    if (!high)
        return std::unexpected(StoreError(high.error()));
    // MIN and MAX over no rows give one row of NULLs, so a folder holding nothing but
    // placeholders, or nothing at all, ends here with no range.
    if (!*low || !*high)
        return std::optional<UidRange>{};
    return std::optional<UidRange>{
        UidRange{static_cast<std::uint32_t>(**low), static_cast<std::uint32_t>(**high)}};
}

// Takes the `limit` highest uids and returns the span they cover. With 3, 5, 8 and 9 stored and a
// limit of 2, the query gives 9, 8 and the result is 8 to 9. Rows waiting for an action count too.
StoreResult<std::optional<UidRange>> select_newest_uids(Connection& db, std::string_view folder_id,
                                                        std::int64_t limit)
{
    auto uids = query_uids(
        db, "SELECT uid FROM message WHERE folderID = ? AND uid > 0 ORDER BY uid DESC LIMIT ?",
        folder_id, limit);
    if (!uids)
        return std::unexpected(uids.error());
    if (uids->empty())
        return std::optional<UidRange>{};
    // The uids come in descending order, so the last is the lowest and the first the highest.
    return std::optional<UidRange>{UidRange{uids->back(), uids->front()}};
}

StoreResult<std::optional<UidRange>> select_backfill_mark(Connection& db,
                                                          std::string_view folder_id)
{
    auto bounds = select_uid_bounds(db, folder_id);
    // Passes on both an error and an empty folder unchanged; below this point a range is certain
    // to exist.
    if (!bounds || !*bounds)
        return bounds;
    auto st = db.prepare("SELECT backfillBelowUID FROM folder WHERE id = ?");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all(folder_id); !b)
        return std::unexpected(StoreError(b.error()));
    auto more = st->step();
    if (!more)
        return std::unexpected(StoreError(more.error()));
    std::optional<std::int64_t> mark;
    if (*more) {
        auto value = st->get<std::optional<std::int64_t>>(0);
        if (!value)
            return std::unexpected(StoreError(value.error()));
        mark = *value;
    }
    auto [low, high] = **bounds;
    // With 10 to 50 stored, a mark of 30 gives 30 to 50, while 10, 60 or no mark gives 10 to 50.
    // Lying between two 32-bit values also means the mark fits the cast.
    if (mark && *mark > std::int64_t{low} && *mark <= std::int64_t{high})
        return std::optional<UidRange>{UidRange{static_cast<std::uint32_t>(*mark), high}};
    return bounds;
}

// When the mark is NULL or the folder has no row, the comparison with the subquery is never true
// and the result is empty.
StoreResult<std::vector<std::uint32_t>> select_uids_below_backfill(Connection& db,
                                                                   std::string_view folder_id)
{
    return query_uids(db,
                      "SELECT uid FROM message WHERE folderID = ?1 AND uid > 0 AND uid < (SELECT "
                      "backfillBelowUID FROM folder WHERE id = ?1) ORDER BY uid",
                      folder_id);
}

// Takes in every action, "moved" and "restore" included, not just those still hiding the row.
StoreResult<std::set<std::uint32_t>> select_uids_with_pending_action(Connection& db,
                                                                     std::string_view folder_id)
{
    auto uids = query_uids(db,
                           "SELECT uid FROM message WHERE folderID = ? AND uid > 0 AND "
                           "pendingAction IS NOT NULL",
                           folder_id);
    if (!uids)
        return std::unexpected(uids.error());
    return std::set<std::uint32_t>(uids->begin(), uids->end());
}

// The subquery looks for a row being restored whose server copy lies in this folder; emptying that
// copy would destroy the message before it could go back. It matches by uid when the server gave
// one, else by Message-ID, and a NULL Message-ID matches nothing. `movedToFolder` holds a folder
// name rather than an id, hence the join.
StoreResult<std::vector<std::uint32_t>>
select_uids_to_empty(Connection& db, std::string_view folder_id, std::uint32_t highest)
{
    return query_uids(
        db,
        "SELECT m.uid FROM message AS m JOIN folder AS f ON f.id = m.folderID "
        "WHERE m.folderID = ?1 AND m.uid > 0 AND m.uid <= ?2 AND m.pendingAction IS NULL "
        "AND NOT EXISTS (SELECT 1 FROM message AS r WHERE r.accountID = m.accountID "
        "AND r.pendingAction = 'restore' AND r.movedToFolder = f.name "
        "AND (r.movedToUID = m.uid OR (r.movedToUID IS NULL AND r.messageID = m.messageID))) "
        "ORDER BY m.uid",
        folder_id, std::int64_t{highest});
}

// Runs two deletions on the caller's connection, so they take effect together only if the caller
// holds a transaction around them.
StoreResult<void> delete_emptied(Connection& db, std::string_view folder_id,
                                 std::span<const std::uint32_t> uids)
{
    const std::vector<std::int64_t> values(uids.begin(), uids.end());
    const platform::SqlValue folder{std::string(folder_id)};
    // The action is tested again so that a message given a move or an undo since the uids were
    // selected keeps its row.
    auto own = execute_in_chunks<std::int64_t>(
        db, "DELETE FROM message WHERE folderID = ? AND pendingAction IS NULL AND uid IN ({})",
        std::span(&folder, 1), values);
    if (!own)
        return std::unexpected(own.error());
    // A finished move still has its row under the old folder, so it is found by account,
    // destination name and destination uid. Rows with no `movedToUID` match no uid and stay.
    auto moved = execute_in_chunks<std::int64_t>(
        db,
        "DELETE FROM message WHERE pendingAction = 'moved' AND accountID = "
        "(SELECT accountID FROM folder WHERE id = ?1) AND movedToFolder = "
        "(SELECT name FROM folder WHERE id = ?1) AND movedToUID IN ({})",
        std::span(&folder, 1), values);
    if (!moved)
        return std::unexpected(moved.error());
    return {};
}

} // namespace wh::store
