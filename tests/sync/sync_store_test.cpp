// The sync store's operations on a real mail database file.

#include "store/accounts.hpp"
#include "store/flags.hpp"
#include "store/rule_queries.hpp"
#include "sync/sync_error.hpp"
#include "sync_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace wh;
using namespace wh::sync;
using test::at_ms;

namespace {

class SyncStoreOps : public test::SyncDatabase {
protected:
    std::optional<StoredFolder> folder(const std::string& name)
    {
        auto row = sync_store->folder_by_id(folder_id(name));
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }
    std::int64_t count(std::string_view where)
    {
        return value<std::int64_t>("SELECT COUNT(*) FROM message WHERE " + std::string(where));
    }
};

TEST_F(SyncStoreOps, FolderRowsUpsertResetDeleteAndStamps)
{
    // Keep the state of an existing folder; only a different role is taken.
    sql("UPDATE folder SET uidValidity = 7, highestUID = 40, backfillBelowUID = 30, "
        "olderOnServer = 0 WHERE id = ?",
        folder_id("Archive"));
    const std::vector<ServerFolder> listed = {{"Archive", FolderRole::other},
                                              {"Lists", FolderRole::other}};
    auto rows = sync_store->upsert_folders(account, listed);
    ASSERT_TRUE(rows) << rows.error().text;
    ASSERT_EQ(rows->size(), 7u);
    EXPECT_EQ((*rows)[0].name, "Archive"); // ordered by name
    EXPECT_EQ((*rows)[0].role, FolderRole::other);
    EXPECT_EQ((*rows)[0].uidValidity, 7u);
    EXPECT_EQ((*rows)[0].highestUID, 40u);
    EXPECT_EQ((*rows)[0].backfillBelowUID, 30u);
    EXPECT_FALSE((*rows)[0].olderOnServer);
    auto lists = folder("Lists");
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->highestUID, 0u);
    EXPECT_TRUE(lists->olderOnServer);
    EXPECT_FALSE(lists->backfillBelowUID);
    auto again = sync_store->upsert_folders(account, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *rows);
    auto listed_back = sync_store->list_folders(account);
    ASSERT_TRUE(listed_back);
    EXPECT_EQ(*listed_back, *rows);
    auto missing = sync_store->folder_by_id("acct-1/Nowhere");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // A UIDVALIDITY change empties the folder of its server rows, queued ones included; a local
    // placeholder (the only copy of sent mail that never reached the server) stays.
    ingest("INBOX", {summary(5), summary(6)});
    placeholder("INBOX", -1);
    queue(message_id("INBOX", 5), "archive", 1);
    ASSERT_TRUE(sync_store->set_last_synced(folder_id("INBOX"), at_ms(123'456)));
    ASSERT_TRUE(sync_store->set_backfill_state(folder_id("INBOX"), std::vector{summary(5)}, 9));
    ASSERT_TRUE(sync_store->mark_history_complete(folder_id("INBOX")));
    EXPECT_TRUE(folder("INBOX")->historyComplete);
    ASSERT_TRUE(sync_store->reset_folder(folder_id("INBOX"), 99));
    auto reset = folder("INBOX");
    EXPECT_EQ(count("folderID = 'acct-1/INBOX'"), 1);
    EXPECT_EQ(count("folderID = 'acct-1/INBOX' AND uid = -1"), 1);
    EXPECT_EQ(reset->uidValidity, 99u);
    EXPECT_EQ(reset->highestUID, 0u);
    EXPECT_FALSE(reset->historyComplete);
    EXPECT_FALSE(reset->backfillBelowUID);
    EXPECT_TRUE(reset->olderOnServer);
    EXPECT_EQ(reset->lastSyncedAt, at_ms(123'456));

    // Deleting a folder takes its messages and the saved copies of their attachments.
    auto ids = ingest("Lists", {summary(1)});
    const auto copy_dir = root / "Attachments" / "copy-1";
    std::filesystem::create_directories(copy_dir);
    std::ofstream(copy_dir / "a.pdf") << "x";
    sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, localPath) "
        "VALUES ('att-1', ?, 'a.pdf', 'application/pdf', 1, 0, ?)",
        ids.at(0), (copy_dir / "a.pdf").string());
    ASSERT_TRUE(sync_store->delete_folder(folder_id("Lists")));
    EXPECT_FALSE(folder("Lists"));
    EXPECT_EQ(count("folderID = 'acct-1/Lists'"), 0);
    EXPECT_FALSE(std::filesystem::exists(copy_dir));
}

// The waiting changes a renumbered folder hands back, and their return by Message-ID: one
// message per change, also when a sender gave two messages the same Message-ID.
TEST_F(SyncStoreOps, ResetCarriesWaitingChangesByMessageId)
{
    auto twin = summary(7);
    twin.messageID = summary(6).messageID;
    auto anonymous = summary(9, 2'000);
    anonymous.messageID.reset();
    anonymous.size = 321;
    ingest("INBOX", {summary(5), summary(6), twin, summary(8), anonymous});
    queue(message_id("INBOX", 6), "purge", 42);
    sql("UPDATE message SET isSeen = 1, hasPendingFlags = 1 WHERE id = ?", message_id("INBOX", 8));
    queue(message_id("INBOX", 5), "moved", 43); // the server has it elsewhere already
    queue(message_id("INBOX", 9), "trash", 44);
    const auto attach = [&](const std::string& message, const std::string& id) {
        sql("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline) "
            "VALUES (?, ?, 'a.pdf', 'application/pdf', 1, 0)",
            id, message);
    };
    attach(message_id("INBOX", 5), message_id("INBOX", 5) + "@0");
    // The user's category corrections go with their messages, never to the new numbering's.
    for (const int uid : {5, 8})
        sql("INSERT INTO correction (messageRowID, address, field, value, createdAt) VALUES "
            "(?, 'a@x', 'category', 'cat-news', 1)",
            message_id("INBOX", uid));
    auto reset = sync_store->reset_folder(folder_id("INBOX"), 99);
    ASSERT_TRUE(reset);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM correction WHERE messageRowID = ?",
                                  message_id("INBOX", -1)),
              1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM correction"), 1);
    // The undo row stays under a local uid, its attachment with it; the new numbering's
    // message at its old uid names its own attachment freely.
    EXPECT_EQ(action_of(message_id("INBOX", -1)), "moved");
    EXPECT_EQ(value<std::string>("SELECT id FROM attachment WHERE messageRowID = ?",
                                 message_id("INBOX", -1)),
              message_id("INBOX", -1) + "@0");
    ingest("INBOX", {summary(5, 9'000)});
    attach(message_id("INBOX", 5), message_id("INBOX", 5) + "@0");
    const auto* carried = &reset->carried;
    ASSERT_EQ(carried->size(), 3u);
    EXPECT_EQ(reset->held_mail.size(), 4u);
    // Mail without a Message-ID is known again by its date, size, sender and subject.
    auto anonymous_again = anonymous;
    anonymous_again.uid = 19;
    auto other_size = anonymous_again;
    other_size.size = 322;
    other_size.uid = 20;
    auto other_subject = anonymous_again;
    other_subject.subject = "message 10";
    auto same_id_elsewhere = summary(26);
    same_id_elsewhere.messageID = summary(6).messageID;
    for (const auto& [again, held] :
         std::vector<std::pair<mime::MessageSummary, bool>>{{anonymous_again, true},
                                                           {other_size, false},
                                                           {other_subject, false},
                                                           {same_id_elsewhere, true},
                                                           {summary(5), true},
                                                           {summary(10), false}})
        EXPECT_EQ(reset->held_mail.contains(held_mail_key(again)), held) << again.subject;

    // Renumbered: the same messages come back at new uids; the one that was at 8 is gone.
    auto again6 = summary(16);
    again6.messageID = summary(6).messageID;
    auto again7 = summary(17);
    again7.messageID = summary(6).messageID;
    ingest("INBOX", {again6, again7, other_size, anonymous_again});
    auto left = sync_store->reapply_changes(folder_id("INBOX"), *carried);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].messageID, summary(8).messageID);
    EXPECT_TRUE((*left)[0].hasPendingFlags && (*left)[0].isSeen);
    EXPECT_EQ(action_of(message_id("INBOX", 16)), "purge");
    EXPECT_EQ(value<std::int64_t>("SELECT pendingSince FROM message WHERE id = ?",
                                  message_id("INBOX", 16)),
              42);
    EXPECT_EQ(action_of(message_id("INBOX", 17)), std::nullopt);
    // The one without a Message-ID, by its date, size, sender and subject.
    EXPECT_EQ(action_of(message_id("INBOX", 19)), "trash");
    EXPECT_EQ(action_of(message_id("INBOX", 20)), std::nullopt);
}

// A message waiting to go on from where the server put it lives in that folder on the server:
// its own folder numbered anew keeps it, action and all, under a local uid, and the folder it
// is held in numbered anew makes it be found there by Message-ID.
TEST_F(SyncStoreOps, AMoveOnWaitingElsewhereOutlivesEitherFolderBeingNumberedAnew)
{
    ingest("INBOX", {summary(5)});
    sql("UPDATE message SET pendingAction = 'trash', pendingSince = 1, movedToFolder = "
        "'Archive', movedToUID = 3 WHERE id = ?",
        message_id("INBOX", 5));
    auto reset = sync_store->reset_folder(folder_id("INBOX"), 99);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->carried.empty());
    EXPECT_EQ(action_of(message_id("INBOX", -1)), "trash");
    auto due = sync_store->due_pending_actions(account, at_ms(5'000));
    ASSERT_TRUE(due);
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ((*due)[0].movedToUID, 3u);

    ASSERT_TRUE(sync_store->reset_folder(folder_id("Archive"), 77));
    due = sync_store->due_pending_actions(account, at_ms(5'000));
    ASSERT_TRUE(due);
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ((*due)[0].movedToFolder, "Archive");
    EXPECT_EQ((*due)[0].movedToUID, std::nullopt);
}

// An undo the user started before the folder was numbered anew still finds its message; the
// message the new numbering puts at the old uid is left alone, unless the undo is its own.
TEST_F(SyncStoreOps, CorrectionsLeaveWithTheirMessagesHoweverTheyGo)
{
    const auto correct = [&](const std::string& id) {
        sql("INSERT INTO correction (messageRowID, address, field, value, createdAt) VALUES "
            "(?, 'anna@example.org', 'category', 'cat-news', 1)",
            id);
    };
    const auto corrections = [&](const std::string& id) {
        return value<std::int64_t>("SELECT COUNT(*) FROM correction WHERE messageRowID = ?", id);
    };
    // An undo row kept under a local id at a renumbering, then given up, frees that id for the
    // undo row of the next renumbering: the newcomer must not take over the old correction.
    ingest("INBOX", {summary(5)});
    queue(message_id("INBOX", 5), "moved", 1);
    correct(message_id("INBOX", 5));
    ASSERT_TRUE(sync_store->reset_folder(folder_id("INBOX"), 98));
    ASSERT_EQ(corrections(message_id("INBOX", -1)), 1);
    ASSERT_TRUE(sync_store->purge_stale_pending(account, at_ms(clock->now_ms())));
    ingest("INBOX", {summary(6)});
    queue(message_id("INBOX", 6), "moved", 2);
    ASSERT_TRUE(sync_store->reset_folder(folder_id("INBOX"), 99));
    ASSERT_EQ(action_of(message_id("INBOX", -1)), "moved");
    EXPECT_EQ(corrections(message_id("INBOX", -1)), 0);

    ingest("INBOX", {summary(1), summary(2)});
    ingest("Archive", {summary(4)});
    ingest("Sent", {summary(7)});
    for (const auto& id : {message_id("INBOX", 1), message_id("INBOX", 2),
                           message_id("Archive", 4), message_id("Sent", 7)})
        correct(id);
    const std::vector<std::uint32_t> expunged{1};
    ASSERT_TRUE(sync_store->delete_vanished_uids(folder_id("INBOX"), {}, expunged));
    EXPECT_EQ(corrections(message_id("INBOX", 1)), 0);
    ASSERT_TRUE(sync_store->delete_messages(std::vector{message_id("INBOX", 2)}));
    EXPECT_EQ(corrections(message_id("INBOX", 2)), 0);
    ASSERT_TRUE(sync_store->delete_folder(folder_id("Archive")));
    EXPECT_EQ(corrections(message_id("Archive", 4)), 0);
    EXPECT_EQ(corrections(message_id("Sent", 7)), 1);
    sql("DELETE FROM account WHERE id = ?", account);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM correction"), 0);
}

TEST_F(SyncStoreOps, AnUndoFromBeforeARenumberingFindsItsRow)
{
    ingest("INBOX", {summary(5), summary(6)});
    queue(message_id("INBOX", 5), "moved", 1);
    queue(message_id("INBOX", 6), "moved", 1);
    ASSERT_TRUE(sync_store->reset_folder(folder_id("INBOX"), 99));
    auto other = summary(5, 9'000);
    other.messageID = "<other@x>";
    auto other6 = summary(6, 9'500);
    other6.messageID = "<other6@x>";
    ingest("INBOX", {other, other6});
    queue(message_id("INBOX", 6), "archive", 2); // moved by the user after the renumbering
    const auto now = at_ms(50);
    for (const auto& id : {message_id("INBOX", 5), message_id("INBOX", 6)}) {
        auto undone = store::undo_pending_actions(*db, std::vector{id}, now);
        ASSERT_TRUE(undone) << id;
        EXPECT_EQ(undone->kept, 1u) << id;
    }
    EXPECT_EQ(action_of(message_id("INBOX", -1)), "restore"); // was uid 5
    EXPECT_EQ(action_of(message_id("INBOX", -2)), "moved");   // was 6; that undo came later
    EXPECT_FALSE(action_of(message_id("INBOX", 5)));
    EXPECT_FALSE(action_of(message_id("INBOX", 6)));
}

// Stand-ins for messages whose details couldn't be read give way to the messages fetched
// again, unless the user acted on them meanwhile.
TEST_F(SyncStoreOps, StandInsGiveWayToTheMessagesFetchedAgain)
{
    ingest("INBOX", {summary(29), imap::unreadable_message_summary(30),
                     imap::unreadable_message_summary(31), imap::unreadable_message_summary(32)});
    queue(message_id("INBOX", 31), "trash");
    auto listed = sync_store->unreadable_uids(folder_id("INBOX"), 10);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (std::vector<std::uint32_t>{32, 30}));
    auto limited = sync_store->unreadable_uids(folder_id("INBOX"), 1);
    ASSERT_TRUE(limited);
    EXPECT_EQ(*limited, (std::vector<std::uint32_t>{32}));

    auto row = folder("INBOX");
    ASSERT_TRUE(row);
    auto replaced = sync_store->replace_unreadable(
        *row, std::vector{summary(29), summary(30), summary(31),
                          imap::unreadable_message_summary(32)});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, 1u);
    EXPECT_EQ(value<std::string>("SELECT subject FROM message WHERE id = ?",
                                 message_id("INBOX", 30)),
              "message 30");
    EXPECT_EQ(value<std::string>("SELECT subject FROM message WHERE id = ?",
                                 message_id("INBOX", 31)),
              imap::unreadable_subject);
    EXPECT_EQ(action_of(message_id("INBOX", 31)), "trash");
    EXPECT_EQ(count("folderID = 'acct-1/INBOX'"), 4);
}

TEST_F(SyncStoreOps, IngestOrderHighestUidAndBackfill)
{
    // Oldest first, whatever the server's order.
    auto ids = ingest("INBOX", {summary(12, 3'000), summary(10, 1'000), summary(11, 2'000)});
    EXPECT_EQ(ids, (std::vector<std::string>{message_id("INBOX", 10), message_id("INBOX", 11),
                                             message_id("INBOX", 12)}));
    EXPECT_EQ(folder("INBOX")->highestUID, 12u);
    // Nothing new, yet highestUID still rises to the largest uid seen.
    sql("UPDATE folder SET highestUID = 3 WHERE id = ?", folder_id("INBOX"));
    EXPECT_TRUE(ingest("INBOX", {summary(12, 3'000)}).empty());
    EXPECT_EQ(folder("INBOX")->highestUID, 12u);
    // highestUID never falls; an empty list writes nothing.
    EXPECT_TRUE(ingest("INBOX", {}).empty());
    EXPECT_TRUE(ingest("INBOX", {summary(10, 1'000)}).empty());
    EXPECT_EQ(folder("INBOX")->highestUID, 12u);
    // Many summaries cross the write chunks and keep their order.
    std::vector<mime::MessageSummary> many;
    for (std::uint32_t uid = 400; uid > 150; --uid)
        many.push_back(summary(uid, uid * 10));
    auto many_ids = ingest("Sent", many);
    ASSERT_EQ(many_ids.size(), 250u);
    EXPECT_EQ(many_ids.front(), message_id("Sent", 151));
    EXPECT_EQ(many_ids.back(), message_id("Sent", 400));

    const auto inbox = folder_id("INBOX");
    ASSERT_TRUE(sync_store->set_backfill_state(inbox, std::vector{summary(11), summary(10)}, 2));
    EXPECT_EQ(folder("INBOX")->backfillBelowUID, 10u);
    EXPECT_FALSE(folder("INBOX")->olderOnServer);
    ASSERT_TRUE(sync_store->set_backfill_state(inbox, {}, 1));
    EXPECT_FALSE(folder("INBOX")->backfillBelowUID);
    EXPECT_TRUE(folder("INBOX")->olderOnServer);
    ASSERT_TRUE(sync_store->set_backfill_state(inbox, {}, 0));
    EXPECT_FALSE(folder("INBOX")->olderOnServer);

    sql("UPDATE folder SET backfillBelowUID = 100, olderOnServer = 1, historyComplete = 0 "
        "WHERE id = ?",
        inbox);
    const std::vector batch = {summary(60), summary(80), summary(70)};
    struct Case {
        std::vector<mime::MessageSummary> batch;
        std::uint32_t size;
        std::optional<std::uint32_t> boundary;
        bool complete;
    };
    const Case cases[] = {
        {batch, 3, 60, false},                     // a full batch only lowers the boundary
        {{summary(90)}, 1, 60, false},             // a batch above the boundary leaves it
        {{summary(40), summary(50)}, 3, 40, true}, // one short: the history is complete
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sync_store->advance_backfill(inbox, c.batch, c.size));
        EXPECT_EQ(folder("INBOX")->backfillBelowUID, c.boundary);
        EXPECT_EQ(folder("INBOX")->historyComplete, c.complete);
        EXPECT_EQ(folder("INBOX")->olderOnServer, !c.complete);
    }
}

TEST_F(SyncStoreOps, UidQueriesOverServerRowsOnly)
{
    const auto inbox = folder_id("INBOX");
    // A folder with only placeholders has no server range.
    placeholder("INBOX", -1);
    auto count_one = sync_store->message_count(inbox);
    ASSERT_TRUE(count_one);
    EXPECT_EQ(*count_one, 1u);
    EXPECT_EQ(*sync_store->message_count(folder_id("Junk")), 0u);
    EXPECT_FALSE(*sync_store->uid_bounds(inbox));
    EXPECT_FALSE(*sync_store->backfill_mark(inbox));
    EXPECT_FALSE(*sync_store->newest_uids(inbox, 10));

    ingest("INBOX", {summary(3), summary(5), summary(8), summary(9), summary(20)});
    EXPECT_EQ(*sync_store->uid_bounds(inbox), (UidRange{3, 20}));
    EXPECT_EQ(*sync_store->newest_uids(inbox, 3), (UidRange{8, 20}));
    // Without a boundary, or with one outside the stored range, the mark is the whole range.
    EXPECT_EQ(*sync_store->backfill_mark(inbox), (UidRange{3, 20}));
    EXPECT_TRUE(sync_store->uids_below_backfill(inbox)->empty());
    sql("UPDATE folder SET backfillBelowUID = 8 WHERE id = ?", inbox);
    EXPECT_EQ(*sync_store->backfill_mark(inbox), (UidRange{8, 20}));
    EXPECT_EQ(*sync_store->uids_below_backfill(inbox), (std::vector<std::uint32_t>{3, 5}));
    sql("UPDATE folder SET backfillBelowUID = 21 WHERE id = ?", inbox);
    EXPECT_EQ(*sync_store->backfill_mark(inbox), (UidRange{3, 20}));

    const std::vector<std::uint32_t> asked = {1, 5, 9, 30};
    EXPECT_EQ(*sync_store->known_uids(inbox, asked), (std::set<std::uint32_t>{5, 9}));
    EXPECT_TRUE(sync_store->known_uids(inbox, {})->empty());

    queue(message_id("INBOX", 5), "trash", 1);
    queue(message_id("INBOX", 9), "moved", 1);
    EXPECT_EQ(*sync_store->uids_with_pending_actions(inbox), (std::set<std::uint32_t>{5, 9}));
    // Emptying a folder up to a uid keeps queued rows and placeholders.
    ASSERT_TRUE(sync_store->delete_through_uid(inbox, 9));
    EXPECT_EQ(count("folderID = 'acct-1/INBOX' AND uid > 0"), 3);
    EXPECT_EQ(*sync_store->message_count(inbox), 4u);
}

TEST_F(SyncStoreOps, ServerFlagsAndVanishedMessages)
{
    const auto inbox = folder_id("INBOX");
    ingest("INBOX", {summary(1), summary(2), summary(3), summary(4), summary(5)});
    sql("UPDATE message SET isSeen = 1, hasPendingFlags = 1 WHERE id = ?", message_id("INBOX", 2));
    FlagMap flags;
    flags[1] = {true, true, true};
    flags[2] = {false, true, false}; // a local change waits: kept
    flags[3] = {false, false, false};
    // Named by the server without its flags: what is stored stands.
    sql("UPDATE message SET isSeen = 1, isFlagged = 1 WHERE id = ?", message_id("INBOX", 5));
    flags[5] = {false, false, false, false};
    ASSERT_TRUE(sync_store->update_server_flags(inbox, flags));
    EXPECT_EQ(value<std::int64_t>("SELECT isSeen * 10 + isFlagged FROM message WHERE id = ?",
                                  message_id("INBOX", 5)),
              11);
    EXPECT_EQ(
        value<std::int64_t>("SELECT isSeen + isFlagged + isAnswered FROM message WHERE id = ?",
                            message_id("INBOX", 1)),
        3);
    EXPECT_EQ(value<std::int64_t>("SELECT isSeen * 10 + isFlagged FROM message WHERE id = ?",
                                  message_id("INBOX", 2)),
              10);
    ASSERT_TRUE(sync_store->update_server_flags(inbox, {}));

    // 2 and 4 vanished from the server; 4 waits for a move and stays.
    queue(message_id("INBOX", 4), "archive", 1);
    ASSERT_TRUE(sync_store->delete_vanished_in_range(inbox, {1, 3, 5}, UidRange{1, 4}));
    EXPECT_EQ(count("folderID = 'acct-1/INBOX' AND uid IN (1, 3, 4, 5)"), 4);
    EXPECT_EQ(count("folderID = 'acct-1/INBOX' AND uid = 2"), 0);
    const std::vector<std::uint32_t> candidates = {1, 3, 4, 5};
    ASSERT_TRUE(sync_store->delete_vanished_uids(inbox, {3}, candidates));
    EXPECT_EQ(count("folderID = 'acct-1/INBOX'"), 2); // 3 and the queued 4
}

TEST_F(SyncStoreOps, RowsBodiesAndMissingBodies)
{
    auto ids = ingest("INBOX", {summary(1, 10'000), summary(2, 20'000)});
    ingest("Sent", {summary(3, 30'000)});
    ingest("Junk", {summary(4, 40'000)});
    sql("UPDATE message SET movedToFolder = 'Archive', movedToUID = 5000000000 WHERE id = ?",
        ids[0]);
    auto row = sync_store->message_row(ids[0]);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->accountID, account);
    EXPECT_EQ((*row)->folderID, folder_id("INBOX"));
    EXPECT_EQ((*row)->uid, 1);
    EXPECT_EQ((*row)->movedToFolder, "Archive");
    EXPECT_FALSE((*row)->movedToUID); // outside 32 bits
    EXPECT_FALSE(*sync_store->message_row("acct-1/INBOX#404"));

    imap::FetchedBody body;
    body.plainText = "Hello there";
    ASSERT_TRUE(sync_store->store_body(ids[1], body));
    EXPECT_TRUE((*sync_store->message_row(ids[1]))->isBodyLoaded);
    ASSERT_TRUE(sync_store->store_body("acct-1/INBOX#404", body)); // gone meanwhile: no error

    const std::vector roles = {FolderRole::inbox, FolderRole::sent};
    auto missing = sync_store->messages_missing_bodies(account, roles, std::nullopt, 10);
    ASSERT_TRUE(missing);
    EXPECT_EQ(ids_of_rows(*missing),
              (std::vector<std::string>{message_id("Sent", 3), message_id("INBOX", 1)}));
    auto recent = sync_store->messages_missing_bodies(account, roles, at_ms(15'000), 10);
    EXPECT_EQ(ids_of_rows(*recent), (std::vector<std::string>{message_id("Sent", 3)}));
    EXPECT_EQ(sync_store->messages_missing_bodies(account, roles, std::nullopt, 1)->size(), 1u);
    EXPECT_TRUE(sync_store->messages_missing_bodies(account, {}, std::nullopt, 10)->empty());
}

TEST_F(SyncStoreOps, PendingFlagChangesClearOnlyWhatWasPushed)
{
    ingest("INBOX", {summary(1), summary(2)});
    ingest("Sent", {summary(3)});
    placeholder("INBOX", -4);
    sql("UPDATE message SET hasPendingFlags = 1, isFlagged = 1");
    auto changes = sync_store->pending_flag_changes(account);
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->size(), 3u); // the placeholder is no server message
    EXPECT_EQ((*changes)[0].message.id, message_id("INBOX", 1));
    EXPECT_EQ((*changes)[0].message.accountID, account);
    EXPECT_EQ((*changes)[0].folderName, "INBOX");
    EXPECT_TRUE((*changes)[0].message.isFlagged);
    EXPECT_EQ((*changes)[2].folderName, "Sent");

    // The user changes message 2 again after it was read for the push.
    sql("UPDATE message SET isSeen = 1 WHERE id = ?", message_id("INBOX", 2));
    std::vector<SyncMessage> pushed;
    for (const auto& change : *changes)
        pushed.push_back(change.message);
    ASSERT_TRUE(sync_store->clear_pending_flags(pushed));
    EXPECT_EQ(count("hasPendingFlags = 1 AND uid > 0"), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?",
                                  message_id("INBOX", 2)),
              1);
    ASSERT_TRUE(sync_store->clear_pending_flags({}));
}

TEST_F(SyncStoreOps, QueuedActionsDueUndoneMovedAndPurged)
{
    auto ids = ingest("INBOX", {summary(1), summary(2), summary(3), summary(4), summary(5)});
    queue(ids[0], "archive", 1'000);
    queue(ids[1], "archive", 9'000); // not due yet
    queue(ids[2], "purge", 9'000);
    queue(ids[3], "restore", 9'000);
    queue(ids[4], "moved", 1);
    auto due = sync_store->due_pending_actions(account, at_ms(5'000));
    ASSERT_TRUE(due);
    EXPECT_EQ(ids_of_rows(*due), (std::vector<std::string>{ids[0], ids[2], ids[3]}));

    // A "moved" row older than the cut-off goes; one stamped exactly at it stays.
    auto more = ingest("Sent", {summary(6)});
    queue(more[0], "moved", 5'000);
    ASSERT_TRUE(sync_store->purge_stale_pending(account, at_ms(5'000)));
    EXPECT_EQ(count("id = '" + ids[4] + "'"), 0);
    EXPECT_EQ(count("id = '" + more[0] + "'"), 1);

    // Undo: a queued move clears, a finished one becomes "restore" stamped now.
    const std::vector undo = {ids[0], more[0]};
    ASSERT_TRUE(sync_store->undo_pending_moves(undo));
    EXPECT_FALSE(action_of(ids[0]));
    EXPECT_EQ(action_of(more[0]), "restore");
    EXPECT_EQ(value<std::int64_t>("SELECT pendingSince FROM message WHERE id = ?", more[0]),
              clock->now_ms());

    // The server moved three rows; the user undid one of them meanwhile, and filed another
    // elsewhere after it was read as archived.
    sql("UPDATE message SET pendingAction = NULL, pendingSince = NULL WHERE id = ?", ids[1]);
    queue(ids[2], "archive", 1);
    queue(ids[3], "folder:acct-1/Work", 1);
    const std::vector moved = {ids[1], ids[2], ids[3], std::string("acct-1/INBOX#404")};
    const std::map<std::string, std::uint32_t> new_uids = {{ids[1], 71}};
    const std::map<std::string, std::string> read_actions = {{ids[2], "archive"},
                                                             {ids[3], "archive"}};
    auto restored = sync_store->record_server_moves(moved, "Archive", new_uids, read_actions);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, 1u);
    EXPECT_EQ(action_of(ids[1]), "restore");
    EXPECT_EQ(value<std::int64_t>("SELECT pendingSince FROM message WHERE id = ?", ids[1]), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT movedToUID FROM message WHERE id = ?", ids[1]), 71);
    EXPECT_EQ(action_of(ids[2]), "moved");
    EXPECT_EQ(value<std::string>("SELECT movedToFolder FROM message WHERE id = ?", ids[2]),
              "Archive");
    EXPECT_EQ(value<std::int64_t>("SELECT movedToUID IS NULL FROM message WHERE id = ?", ids[2]),
              1);
    EXPECT_EQ(action_of(ids[3]), "folder:acct-1/Work");

    // The connection failed before the move on to Work: the row keeps its action and records
    // where the server holds it; held again from a stale read, it stays where it was recorded.
    // A row the user undid meanwhile comes back from there; a finished move is left alone.
    SyncMessage waiting{.id = ids[3]};
    SyncMessage undone{.id = ids[0]};
    SyncMessage finished{.id = ids[2]};
    ASSERT_TRUE(sync_store->hold_server_moves(std::vector{waiting, undone, finished}, "Archive",
                                              {{ids[3], 72}, {ids[0], 73}}));
    ASSERT_TRUE(sync_store->hold_server_moves(std::vector{waiting}, "Elsewhere", {}));
    const auto where = [&](const std::string& id) {
        return value<std::string>("SELECT pendingAction || ' ' || movedToFolder || ' ' || "
                                  "COALESCE(movedToUID, '-') FROM message WHERE id = ?",
                                  id);
    };
    EXPECT_EQ(where(ids[3]), "folder:acct-1/Work Archive 72");
    EXPECT_EQ(where(ids[0]), "restore Archive 73");
    EXPECT_EQ(where(ids[2]), "moved Archive -");

    ASSERT_TRUE(sync_store->delete_messages(std::vector{ids[1], ids[2]}));
    EXPECT_EQ(count("id IN ('" + ids[1] + "', '" + ids[2] + "')"), 0);
    ASSERT_TRUE(sync_store->delete_messages({}));
}

TEST_F(SyncStoreOps, ServerSearchHitsAndRulesOnNewMail)
{
    auto ids = ingest("INBOX", {summary(1), summary(2)});
    sql("INSERT INTO serverSearchHit (\"query\", messageRowID, foundAt) VALUES ('old', ?, 1)",
        ids[1]);
    const std::vector found = {ids[0], std::string("acct-1/INBOX#404")};
    ASSERT_TRUE(sync_store->record_server_search_hits("  quarterly \t  report ", found,
                                                      at_ms(100'000'000)));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM serverSearchHit"), 1);
    EXPECT_EQ(value<std::string>("SELECT \"query\" FROM serverSearchHit"), "quarterly report");
    EXPECT_EQ(value<std::int64_t>("SELECT foundAt FROM serverSearchHit"), 100'000'000);

    // Nothing to do: no rule, no blocked sender, no muted thread.
    EXPECT_FALSE(*sync_store->apply_rules_to_new_mail(ids, at_ms(10'000'000)));
    EXPECT_FALSE(*sync_store->apply_rules_to_new_mail({}, at_ms(10'000'000)));

    // A blocked sender's message that a rule archives keeps the rule's action; the other new
    // message sits in a muted thread and goes to the archive.
    auto blocked = summary(3);
    blocked.from = {"Spam", "Spam@Example.net"};
    auto fresh = ingest("INBOX", {blocked, summary(4)});
    sql("INSERT INTO blockedSender (address, createdAt) VALUES ('spam@example.net', 0)");
    sql("INSERT INTO threadState (threadID, muted) SELECT threadID, 1 FROM message WHERE id = ?",
        fresh[1]);
    core::MailRule rule;
    rule.id = "rule-1";
    rule.name = "Spam to archive";
    rule.conditions = {{core::RuleField::from, core::RuleMatch::contains, "spam@example.net"}};
    rule.actions = {core::action::Archive{}};
    ASSERT_TRUE(store::save_mail_rules(*db, std::vector{rule}));
    const auto now = at_ms(10'000'000);
    auto acted = sync_store->apply_rules_to_new_mail(fresh, now);
    ASSERT_TRUE(acted) << acted.error().text;
    EXPECT_TRUE(*acted);
    EXPECT_EQ(action_of(fresh[0]), "archive");
    EXPECT_EQ(action_of(fresh[1]), "archive");
    EXPECT_EQ(value<std::int64_t>("SELECT pendingSince FROM message WHERE id = ?", fresh[1]),
              10'000'000 - 3'600'000);

    // Without the rule, the blocked sender's new mail goes to the trash.
    auto again = ingest("INBOX", {[&] {
                            auto s = blocked;
                            s.uid = 5;
                            s.messageID = "<again@example.net>";
                            return s;
                        }()});
    ASSERT_TRUE(store::save_mail_rules(*db, {}));
    EXPECT_TRUE(*sync_store->apply_rules_to_new_mail(again, now));
    EXPECT_EQ(action_of(again[0]), "trash");

    // A sender blocked with capitals beyond ASCII in the address is caught the same way.
    ASSERT_TRUE(store::set_senders_blocked(*db, {"ÖSTER@Exämple.net"}, true, now));
    auto wide = summary(6);
    wide.from = {"Öster", "ÖSTER@EXÄMPLE.net"};
    auto latest = ingest("INBOX", {wide});
    EXPECT_TRUE(*sync_store->apply_rules_to_new_mail(latest, now));
    EXPECT_EQ(action_of(latest[0]), "trash");
}

TEST_F(SyncStoreOps, MailTheUserMovedIntoTheInboxIsNotFiledAwayAgain)
{
    // A rule archives all of Anna's mail, and she is blocked as well.
    const auto rule = core::new_mail_rule(
        "Anna to archive", {{core::RuleField::from, core::RuleMatch::contains, "anna@example.org"}},
        {core::action::Archive{}});
    ASSERT_TRUE(store::save_mail_rules(*db, std::vector{rule}));
    sql("INSERT INTO blockedSender (address, createdAt) VALUES ('anna@example.org', 0)");

    // The user moved two messages from the archive into the Inbox; the server told the new
    // uid of one of them only.
    auto archived = ingest("Archive", {summary(1), summary(2)});
    for (const auto& id : archived)
        queue(id, "inbox", 1);
    ASSERT_TRUE(sync_store->record_server_moves(archived, "INBOX", {{archived[0], 40}}, {}));
    auto first = summary(1);
    first.uid = 40;
    auto second = summary(2);
    second.uid = 41;
    const auto moved_in = ingest("INBOX", {first, second});
    const auto fresh = ingest("INBOX", {summary(42)});
    std::vector<std::string> arrived = moved_in;
    arrived.push_back(fresh[0]);

    auto acted = sync_store->apply_rules_to_new_mail(arrived, at_ms(10'000'000));
    ASSERT_TRUE(acted) << acted.error().text;
    EXPECT_TRUE(*acted);
    EXPECT_EQ(action_of(moved_in[0]), std::nullopt);
    EXPECT_EQ(action_of(moved_in[1]), std::nullopt);
    EXPECT_EQ(action_of(fresh[0]), "archive");
}

TEST_F(SyncStoreOps, FailuresSayWhetherTheDatabaseWasReadOrUpdated)
{
    // A chunk that fails keeps the chunks before it, and highestUID stays where it was.
    const auto chunk = static_cast<std::uint32_t>(store::messages_per_ingest_transaction);
    sql("CREATE TRIGGER refuse_second_chunk BEFORE INSERT ON message WHEN NEW.uid = " +
        std::to_string(chunk + chunk / 2) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<mime::MessageSummary> many;
    for (std::uint32_t uid = 1; uid <= 2 * chunk; ++uid)
        many.push_back(summary(uid, uid * 10));
    auto ingested = sync_store->ingest_headers(*folder("INBOX"), many);
    ASSERT_FALSE(ingested);
    EXPECT_EQ(ingested.error().access, StoreAccess::write);
    EXPECT_EQ(count("folderID = 'acct-1/INBOX'"), chunk);
    EXPECT_EQ(folder("INBOX")->highestUID, 0u);

    sql("DROP TABLE serverSearchHit");
    auto write = sync_store->record_server_search_hits("x", {}, at_ms(1));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().access, StoreAccess::write);
    const auto shown = fmt_sync_error(SyncError::from_store(write.error()));
    EXPECT_TRUE(shown.starts_with("The mail database couldn't be updated: ")) << shown;
    EXPECT_EQ(shown.find("The mail database failed"), std::string::npos) << shown;

    sql("ALTER TABLE folder RENAME TO folder_gone");
    auto read = sync_store->list_folders(account);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().access, StoreAccess::read);
    EXPECT_TRUE(sync_error_sentence(SyncError::from_store(read.error()))
                    .starts_with("The mail database couldn't be read: "));
}

} // namespace
