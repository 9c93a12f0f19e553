#include "mail_fixture.hpp"
#include "store/flags.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::store;
using wh::test::at_ms;
using wh::test::MailDatabase;

using PendingActions = MailDatabase;

TEST_F(PendingActions, UndoClearsWaitingMovesAndRestoresFinishedOnes)
{
    add_account("acct-2", "x@example.com");
    ingest("INBOX", 1, summary("<a@x>", "a"));
    ingest("INBOX", 2, summary("<b@x>", "b"));
    ingest("INBOX", 3, summary("<c@x>", "c"));
    ingest("INBOX", 4, summary("<d@x>", "d"), "acct-2");
    ingest("INBOX", 5, summary("<e@x>", "e"));
    ingest("INBOX", 6, summary("<f@x>", "f"));
    sql("UPDATE message SET pendingAction = 'archive', pendingSince = 5 WHERE uid = 1");
    // Moved by the server into Archive, and waiting to go on to Trash from there: undone, it
    // comes back from Archive.
    sql("UPDATE message SET pendingAction = 'trash', pendingSince = 5, movedToFolder = "
        "'Archive', movedToUID = 3 WHERE uid = 6");
    sql("UPDATE message SET pendingAction = 'moved', pendingSince = 5 WHERE uid IN (2, 4)");
    // Undone already: the server still holds it elsewhere and the worker is to move it back.
    sql("UPDATE message SET pendingAction = 'restore', pendingSince = 7 WHERE uid = 5");

    std::vector<std::string> ids = {"acct-1/INBOX#1", "acct-1/INBOX#2",   "acct-1/INBOX#3",
                                    "acct-2/INBOX#4", "acct-1/INBOX#404", "acct-1/INBOX#5",
                                    "acct-1/INBOX#6"};
    // Enough unknown ids to need three chunks.
    for (int i = 0; i < 1'195; ++i)
        ids.push_back("nothing#" + std::to_string(i));
    auto accounts = undo_pending_actions(*db, ids, at_ms(9'000));
    ASSERT_TRUE(accounts) << accounts.error().sentence();
    EXPECT_EQ(accounts->restoring, (std::vector<std::string>{"acct-1", "acct-2"}));
    // Every stored row, whatever it waited for; not the unknown ids.
    EXPECT_EQ(accounts->kept, 6u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid = 1 AND pendingAction IS "
                                  "NULL AND pendingSince IS NULL"),
              1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE pendingAction = 'restore' "
                                  "AND pendingSince = 9000"),
              3);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid = 6 AND "
                                  "movedToFolder = 'Archive' AND movedToUID = 3"),
              1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE pendingAction IS NULL"), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE uid = 5 AND pendingAction = "
                                  "'restore' AND pendingSince = 7"),
              1);
    EXPECT_TRUE(undo_pending_actions(*db, {}, at_ms(0))->restoring.empty());

    // Undoing the same move again keeps the way back the first undo asked for.
    ASSERT_TRUE(undo_pending_actions(*db, ids, at_ms(10'000)));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE pendingAction = 'restore'"),
              4);
}

// Undoing a finished move while the message where the server put it has a change of its own.
TEST_F(PendingActions, UndoOfAFinishedMoveWeighsTheCopyWhereTheServerPutIt)
{
    struct Case {
        const char* copy_change; // SET clause for the copy in Archive
        const char* restored;    // what the undone row waits for afterwards
        const char* copy_after;  // the copy's change afterwards, "" for none
        std::size_t kept;
    };
    for (const auto& [copy_change, restored, copy_after, kept] : {
             // Still waiting to go elsewhere: the move back, asked last, calls it off.
             Case{"pendingAction = 'trash', pendingSince = 5", "restore", "", 1},
             Case{"pendingAction = 'purge', pendingSince = 5", "restore", "", 1},
             // Already moved on by the server: that move is the one to undo.
             Case{"pendingAction = 'moved', pendingSince = 5, movedToFolder = 'Trash'", "moved",
                  "moved", 0},
             // Moved on and back again: the message is in Archive under another number.
             Case{"pendingAction = 'moved', pendingSince = 5, movedToFolder = 'Archive'",
                  "restore", "moved", 1},
             Case{"pendingAction = 'restore', pendingSince = 5, movedToFolder = 'Trash'",
                  "restore", "restore", 1},
         }) {
        for (const std::string uid : {"7", "NULL"}) { // NULL: found by Message-ID
            sql("DELETE FROM message");
            ingest("INBOX", 1, summary("<m@x>", "m"));
            ingest("Archive", 7, summary("<m@x>", "m"));
            sql("UPDATE message SET pendingAction = 'moved', pendingSince = 5, movedToFolder = "
                "'Archive', movedToUID = " + uid + " WHERE uid = 1");
            sql(std::string("UPDATE message SET ") + copy_change + " WHERE uid = 7");
            auto undone = undo_pending_actions(*db, {{"acct-1/INBOX#1"}}, at_ms(9'000));
            ASSERT_TRUE(undone) << undone.error().sentence();
            EXPECT_EQ(undone->kept, kept) << copy_change << uid;
            EXPECT_EQ(value<std::string>("SELECT pendingAction FROM message WHERE uid = 1"),
                      restored)
                << copy_change << uid;
            EXPECT_EQ(value<std::string>("SELECT COALESCE(pendingAction, '') FROM message "
                                         "WHERE uid = 7"),
                      copy_after)
                << copy_change << uid;
        }
    }
}

// A row the store kept after the message left Archive on the server (for its copy elsewhere to
// take its body from) is not where the server holds the message now: the undo moves it back.
TEST_F(PendingActions, UndoPassesARowKeptForACopyBy)
{
    ingest("INBOX", 1, summary("<m@x>", "m"));
    ingest("Archive", 9, summary("<m@x>", "m"));
    ingest("Archive", -1, summary("<m@x>", "m"));
    sql("UPDATE message SET pendingAction = 'moved', pendingSince = 5, movedToFolder = "
        "'Archive' WHERE uid = 1");
    sql("UPDATE message SET pendingAction = 'moved', pendingSince = 5 WHERE uid = -1");
    ASSERT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message"), 3);
    auto undone = undo_pending_actions(*db, {{"acct-1/INBOX#1"}}, at_ms(9'000));
    ASSERT_TRUE(undone) << undone.error().sentence();
    EXPECT_EQ(undone->kept, 1u);
    EXPECT_EQ(value<std::string>("SELECT pendingAction FROM message WHERE uid = 1"), "restore");
}

TEST_F(PendingActions, DueActions)
{
    ingest("INBOX", 1, summary("<a@x>", "purge"));
    ingest("INBOX", 2, summary("<b@x>", "late archive"));
    ingest("INBOX", 3, summary("<c@x>", "moved"));
    ingest("INBOX", 4, summary("<d@x>", "early trash"));
    ingest("Sent", -1, summary("<e@x>", "placeholder"));
    sql("UPDATE message SET pendingAction = 'purge', pendingSince = 9999 WHERE uid = 1");
    sql("UPDATE message SET pendingAction = 'archive', pendingSince = 6000 WHERE uid = 2");
    sql("UPDATE message SET pendingAction = 'moved', pendingSince = 1 WHERE uid = 3");
    sql("UPDATE message SET pendingAction = 'trash', pendingSince = 2000 WHERE uid = 4");
    sql("UPDATE message SET pendingAction = 'purge', pendingSince = 1 WHERE uid = -1");
    // Waiting to go on from where the server put it, its own folder numbered anew since.
    ingest("INBOX", -2, summary("<f@x>", "held"));
    sql("UPDATE message SET pendingAction = 'junk', pendingSince = 3000, movedToFolder = "
        "'Archive', movedToUID = 8 WHERE uid = -2");
    auto due = db->read_transaction([&](platform::Connection& c) {
        return select_due_pending_actions(c, "acct-1", at_ms(5000));
    });
    ASSERT_TRUE(due) << due.error().sentence();
    ASSERT_EQ(due->size(), 3u);
    EXPECT_EQ((*due)[0].subject, "early trash");
    EXPECT_EQ((*due)[1].subject, "held");
    EXPECT_EQ((*due)[2].subject, "purge");
    EXPECT_FALSE((*due)[0].bodyText);
}

TEST_F(PendingActions, ThreadFolderRoleAndMuting)
{
    ingest("INBOX", 1, summary("<a@x>", "Plans", 1'000));
    ingest("Sent", 1, summary("<b@x>", "Re: Plans", 2'000, {"<a@x>"}));
    const std::string thread = "acct-1:<a@x>";
    auto role = [&] {
        return *db->read_transaction(
            [&](platform::Connection& c) { return thread_folder_role(c, thread); });
    };
    EXPECT_EQ(role(), FolderRole::inbox);
    sql("UPDATE message SET pendingAction = 'trash' WHERE uid = 1 AND folderID = 'acct-1/INBOX'");
    EXPECT_EQ(role(), std::nullopt);
    sql("UPDATE message SET pendingAction = 'restore' WHERE pendingAction = 'trash'");
    EXPECT_EQ(role(), FolderRole::inbox);

    sql("INSERT INTO threadState (threadID, snoozedUntil) VALUES (?, 77)", thread);
    const std::vector<std::string> threads = {thread, "acct-1:other"};
    ASSERT_TRUE(set_thread_muted(*db, true, threads));
    EXPECT_EQ(
        value<std::int64_t>("SELECT snoozedUntil FROM threadState WHERE threadID = ?", thread), 77);
    EXPECT_EQ(value<std::int64_t>("SELECT SUM(muted) FROM threadState"), 2);
    ASSERT_TRUE(set_thread_muted(*db, false, threads));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM threadState WHERE muted = 0"), 2);
}
