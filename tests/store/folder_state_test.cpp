/*
 * Checks the store's queries about what a folder holds: its range of server uids, how far backfill
 * has come, which uids are already stored, which messages have vanished from the server and which
 * flag changes still wait. The tests file small messages under chosen uids, set the remaining
 * columns with plain SQL and compare what the store reads back. Negative uids stand for local rows
 * with no number from the server, so several expectations turn on whether a query counts them.
 * Queries taking a connection go through the fixture's read transaction, while counting, deleting
 * and listing folders take the database itself.
 */
#include "mail_fixture.hpp"
#include "store/folder_state.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::MailDatabase;

namespace {

class FolderState : public MailDatabase {
protected:
    // Builds each Message-ID from folder and uid, so uid 7 in A becomes <A7@x>. Messages filed
    // this way thus never share an identity within a test.
    void file(const std::string& folder, std::initializer_list<std::int64_t> uids)
    {
        for (auto uid : uids)
            ingest(folder, uid, summary("<" + folder + std::to_string(uid) + "@x>", "m"));
    }
    // The caller names T because the query is usually a generic lambda. A failed read is recorded
    // and yields an empty T, so the test goes on to its comparisons instead of reading a missing
    // result.
    template <class T, class Query> T read(Query&& query)
    {
        auto r = db->read_transaction([&](platform::Connection& c) { return query(c); });
        EXPECT_TRUE(r) << (r ? "" : r.error().sentence());
        return r ? *r : T{};
    }
    const std::string inbox = "acct-1/INBOX";
};

} // namespace

TEST_F(FolderState, BoundsNewestAndBackfillMark)
{
    using Range = std::optional<UidRange>;
    auto bounds = [&] { return read<Range>([&](auto& c) { return select_uid_bounds(c, inbox); }); };
    auto newest = [&](std::int64_t n) {
        return read<Range>([&](auto& c) { return select_newest_uids(c, inbox, n); });
    };
    auto mark = [&] {
        return read<Range>([&](auto& c) { return select_backfill_mark(c, inbox); });
    };

    // With only a local row the folder counts as empty for each of the three range queries.
    file("INBOX", {-1});
    EXPECT_EQ(bounds(), std::nullopt);
    EXPECT_EQ(newest(5), std::nullopt);
    EXPECT_EQ(mark(), std::nullopt);

    file("INBOX", {10, 20, 30});
    EXPECT_EQ(bounds(), (UidRange{10, 30}));
    // The count takes in the local row, unlike the bounds: three server uids and -1 make 4.
    EXPECT_EQ(*count_folder_messages(*db, inbox), 4);
    EXPECT_EQ(newest(2), (UidRange{20, 30}));
    // Asking for more messages than are stored gives the whole range.
    EXPECT_EQ(newest(10), (UidRange{10, 30}));

    struct Case {
        const char* backfill;
        UidRange expected;
    };
    // The mark becomes the lower end only while it lies within the stored range: 20 gives 20 to
    // 30. A mark of 35, above the newest uid, and a NULL mark both fall back to the full range.
    for (auto c : {Case{"20", {20, 30}}, Case{"10", {10, 30}}, Case{"35", {10, 30}},
                   Case{"NULL", {10, 30}}}) {
        sql(std::string("UPDATE folder SET backfillBelowUID = ") + c.backfill + " WHERE id = ?",
            inbox);
        EXPECT_EQ(mark(), c.expected) << c.backfill;
    }

    file("INBOX", {15, 25});
    auto below = [&] {
        return read<std::vector<std::uint32_t>>(
            [&](auto& c) { return select_uids_below_backfill(c, inbox); });
    };
    // The last case above left the mark at NULL, so nothing counts as below it.
    EXPECT_TRUE(below().empty());
    sql("UPDATE folder SET backfillBelowUID = 20 WHERE id = ?", inbox);
    // The mark itself is excluded, and so is the local row -1: of 10, 15, 20, 25 and 30 only the
    // first two remain.
    EXPECT_EQ(below(), (std::vector<std::uint32_t>{10, 15}));
}

TEST_F(FolderState, KnownUidsGoInChunks)
{
    std::vector<std::uint32_t> asked;
    for (std::uint32_t uid = 1; uid <= 1'200; ++uid)
        asked.push_back(uid);
    // The stored uids lie far apart in the 1'200 asked for, so losing a part of the list would
    // show. 5'000 is stored but not asked for and must stay out of the answer.
    file("INBOX", {3, 600, 1'200, 5'000});
    auto known =
        read<std::set<std::uint32_t>>([&](auto& c) { return select_known_uids(c, inbox, asked); });
    EXPECT_EQ(known, (std::set<std::uint32_t>{3, 600, 1'200}));
    EXPECT_TRUE(read<std::set<std::uint32_t>>([&](auto& c) {
                    return select_known_uids(c, inbox, {});
                }).empty());
}

TEST_F(FolderState, VanishedMessagesSparePendingActions)
{
    file("INBOX", {10, 20, 30});
    sql("UPDATE message SET pendingAction = 'archive' WHERE uid = 20");
    // The server lists 10 and 30 within the range, so 20 looks vanished, but its waiting action
    // keeps the row.
    EXPECT_EQ(*delete_vanished_messages(*db, inbox, UidRange{1, 100}, {10, 30}, 0), 0);
    // A listed uid with a pending action is not deleted either.
    EXPECT_EQ(*delete_vanished_messages(*db, inbox, std::vector<std::uint32_t>{20}, {}, 0), 0);
    EXPECT_EQ(read<std::set<std::uint32_t>>(
                  [&](auto& c) { return select_uids_with_pending_action(c, inbox); }),
              (std::set<std::uint32_t>{20}));
    sql("UPDATE message SET pendingAction = NULL");
    // With the action cleared, the same call deletes uid 20.
    EXPECT_EQ(*delete_vanished_messages(*db, inbox, UidRange{1, 100}, {10, 30}, 0), 1);
    EXPECT_EQ(*count_folder_messages(*db, inbox), 2);
}

TEST_F(FolderState, LargeDeletionsCommitInHundreds)
{
    for (int uid = 1; uid <= 250; ++uid)
        ingest("INBOX", uid, summary("", "m"));
    // The third chunk fails: the two before it stay deleted, so each went in its own
    // transaction of 100.
    sql("CREATE TEMP TRIGGER stop_third_chunk BEFORE DELETE ON message WHEN old.uid = 201 "
        "BEGIN SELECT RAISE(ABORT, 'stop'); END");
    // The candidates go in ascending order, which puts uid 201 first in the third hundred.
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t uid = 1; uid <= 250; ++uid)
        candidates.push_back(uid);
    EXPECT_FALSE(delete_vanished_messages(*db, inbox, candidates, {}, 0));
    // Uids 1 to 200 are gone for good, and the failed chunk leaves 201 to 250, all 50 of them.
    EXPECT_EQ(*count_folder_messages(*db, inbox), 50);
    sql("DROP TRIGGER stop_third_chunk");
    // Calling again finishes the work.
    EXPECT_EQ(*delete_vanished_messages(*db, inbox, UidRange{1, 250}, {}, 0), 50);
    EXPECT_EQ(*count_folder_messages(*db, inbox), 0);
}

TEST_F(FolderState, PendingFlagChangesAndFolders)
{
    add_account("acct-2", "x@example.com");
    sql("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/A', 'acct-1', 'A', "
        "'other'), ('acct-1/B', 'acct-1', 'B', 'other')");
    file("B", {1});
    // Filed out of order, and after B, so that the order checked below must come from the query.
    file("A", {9, 7, -2});
    ingest("INBOX", 1, summary("<other@x>", "m"), "acct-2");
    sql("UPDATE message SET hasPendingFlags = 1, isSeen = 1");
    auto changes = read<std::vector<PendingFlagChange>>(
        [&](auto& c) { return select_pending_flag_changes(c, "acct-1"); });
    // Changes come by folder and then uid: A#7, A#9, B#1. The local row -2 is left out since the
    // server holds it nowhere known, and the other account's row does not belong to the one asked
    // for.
    ASSERT_EQ(changes.size(), 3u);
    PendingFlagChange first{"acct-1/A#7", "acct-1/A", "A", 7, true, false};
    first.messageID = "<A7@x>";
    EXPECT_EQ(changes[0], first);
    EXPECT_EQ(changes[1].uid, 9u);
    EXPECT_EQ(changes[2].folderID, "acct-1/B");

    // A message the server moved is marked where it holds it: a finished move, a move back
    // waiting (also under a local uid, after its folder was numbered anew), a move on waiting.
    // A row with no action keeps its own folder whatever it once recorded.
    sql("UPDATE message SET pendingAction = 'moved', movedToFolder = 'B', movedToUID = 4 "
        "WHERE id = 'acct-1/A#7'");
    sql("UPDATE message SET pendingAction = 'restore', movedToFolder = 'B', movedToUID = NULL "
        "WHERE id = 'acct-1/A#-2'");
    sql("UPDATE message SET pendingAction = 'archive', movedToFolder = 'Archive', "
        "movedToUID = 5000000000 WHERE id = 'acct-1/A#9'");
    sql("UPDATE message SET movedToFolder = 'A', movedToUID = 3 WHERE id = 'acct-1/B#1'");
    changes = read<std::vector<PendingFlagChange>>(
        [&](auto& c) { return select_pending_flag_changes(c, "acct-1"); });
    // The local row now counts too, because its recorded move names a folder on the server. It
    // sorts first by its stored uid of -2, although the result reports that uid as 0.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].id, "acct-1/A#-2");
    EXPECT_EQ(changes[0].uid, 0u);
    EXPECT_EQ(changes[0].heldIn, "B");
    EXPECT_EQ(changes[0].heldUID, std::nullopt);
    EXPECT_EQ(changes[1].heldIn, "B");
    EXPECT_EQ(changes[1].heldUID, 4u);
    EXPECT_EQ(changes[2].heldIn, "Archive");
    // 5'000'000'000 does not fit a 32-bit uid, so it is treated as unknown rather than cut down to
    // a wrong number.
    EXPECT_EQ(changes[2].heldUID, std::nullopt);
    EXPECT_EQ(changes[3].id, "acct-1/B#1");
    EXPECT_EQ(changes[3].heldIn, std::nullopt);

    auto folders = account_folders(*db, "acct-1");
    ASSERT_TRUE(folders);
    // The two folders inserted above come on top of six the account already has.
    ASSERT_EQ(folders->size(), 8u);
    EXPECT_EQ(folders->front().name, "A");
    EXPECT_EQ(folders->back().role, FolderRole::trash);
}
