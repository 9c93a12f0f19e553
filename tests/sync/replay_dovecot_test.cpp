// Replaying local changes against the real Dovecot test server.

#include "dovecot_sync_fixture.hpp"
#include "store/rule_queries.hpp"
#include "sync/replay.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::sync;
using namespace std::chrono_literals;

namespace {

class Replay : public test::DovecotSync {
protected:
    void SetUp() override
    {
        DovecotSync::SetUp();
        settings.action_grace = std::chrono::nanoseconds(0);
    }

    // The folder's messages as stored rows; gives their ids, oldest uid first.
    std::vector<std::string> synced(const std::string& folder)
    {
        EXPECT_TRUE(sync_folder(folder));
        return message_ids_for_uids(folder_id(folder), server_uids(folder));
    }
    bool row_exists(const std::string& id)
    {
        return value<std::int64_t>("SELECT COUNT(*) FROM message WHERE id = ?", id) == 1;
    }
    // The row of a message an undo moved back stays, hidden, pointing at its own folder.
    bool brought_back(const std::string& id, const std::string& folder)
    {
        return value<std::int64_t>("SELECT COUNT(*) FROM message WHERE id = ? AND "
                                   "pendingAction = 'moved' AND movedToFolder = ?",
                                   id, folder) == 1;
    }
    // How many searches the session has sent.
    std::size_t searches()
    {
        const auto log = session->activity_log_text();
        std::size_t n = 0;
        for (auto at = log.find("UID SEARCH"); at != std::string::npos;
             at = log.find("UID SEARCH", at + 1))
            ++n;
        return n;
    }
    std::vector<std::string> notices()
    {
        auto control = shared->control.lock();
        return control->notices;
    }
    SyncResult<std::vector<store::StoredFolder>> apply()
    {
        return run(apply_pending_actions(*shared, *session));
    }
    // A folder with one message, on an account whose store knows no archive folder; the server
    // has an empty one when `on_server`.
    std::string mailbox_without_known_archive(bool on_server)
    {
        connect_as(true);
        doveadm({"mailbox", "delete", "-u", user, "Archive"});
        if (on_server)
            doveadm({"mailbox", "create", "-u", user, "Archive"});
        sql("DELETE FROM folder WHERE id = ?", folder_id("Archive"));
        const auto folder =
            mailbox(on_server ? "Source found" : "Source", core::FolderRole::other);
        save(folder, "archive-me");
        return folder;
    }
    // The program quits and starts again: a new store over the same database file, and a new
    // connection.
    void restart()
    {
        run(session->logout());
        session.reset();
        shared.reset();
        sync_store.reset();
        db.reset();
        auto opened = store::MailStore::open(root);
        ASSERT_TRUE(opened) << opened.error().sentence();
        db = *opened;
        sync_store = std::make_shared<sync::SqliteSyncStore>(db, clock);
        connect_as();
    }
    // Archives the message; the server moves it into "Archive".
    void archive_into_archive(const std::string& id)
    {
        queue(id, "archive");
        auto received = apply();
        ASSERT_TRUE(received) << fmt_sync_error(received.error());
        ASSERT_EQ(received->size(), 1u);
        EXPECT_EQ((*received)[0].name, "Archive");
    }
};

TEST_F(Replay, FlagChangesReachTheServer)
{
    connect_as();
    const auto folder = mailbox("Pushed", core::FolderRole::other);
    save(folder, "read-me");
    save(folder, "star-me");
    auto ids = synced(folder);
    const auto uids = server_uids(folder);
    doveadm({"flags", "add", "-u", user, "\\Flagged", "mailbox", folder, "uid",
             std::to_string(uids[0])});
    // Read the first (which is flagged on the server but not here), flag the second.
    sql("UPDATE message SET isSeen = 1, isFlagged = 0, hasPendingFlags = 1 WHERE id = ?", ids[0]);
    sql("UPDATE message SET isFlagged = 1, hasPendingFlags = 1 WHERE id = ?", ids[1]);

    ASSERT_TRUE(run(push_flag_changes(*shared, *session)));
    EXPECT_EQ(server_flags(folder, uids[0]).find("\\Flagged"), std::string::npos);
    EXPECT_NE(server_flags(folder, uids[0]).find("\\Seen"), std::string::npos);
    EXPECT_NE(server_flags(folder, uids[1]).find("\\Flagged"), std::string::npos);
    EXPECT_EQ(server_flags(folder, uids[1]).find("\\Seen"), std::string::npos);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE hasPendingFlags = 1"), 0);
    EXPECT_TRUE(shared->control.lock()->last_push_at);
}

// Both cases use the second user's archive folder, so they run one after the other.
TEST_F(Replay, ArchiveFindsOrCreatesTheFolderThenUndoMovesItBack)
{
    {
        // Another program made the archive folder since the folders were last listed: the
        // message goes into it, and no second archive folder is made beside it.
        SCOPED_TRACE("made by another program");
        const auto folder = mailbox_without_known_archive(true);
        auto ids = synced(folder);
        ASSERT_NO_FATAL_FAILURE(archive_into_archive(ids[0]));
        EXPECT_EQ(server_uids("Archive").size(), 1u);
        EXPECT_EQ(doveadm({"mailbox", "list", "-u", user, "*Archive*"}), "Archive\n");
        EXPECT_EQ(action_of(ids[0]), "moved");
        run(session->logout());
    }
    SCOPED_TRACE("made here");
    const auto folder = mailbox_without_known_archive(false);
    auto ids = synced(folder);
    ASSERT_NO_FATAL_FAILURE(archive_into_archive(ids[0]));
    EXPECT_EQ(row_of("Archive").role, core::FolderRole::archive);
    EXPECT_TRUE(server_uids(folder).empty());
    const auto archived = server_uids("Archive");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(action_of(ids[0]), "moved");
    EXPECT_EQ(value<std::int64_t>("SELECT movedToUID FROM message WHERE id = ?", ids[0]),
              archived[0]);
    EXPECT_TRUE(notices().empty());

    // The user undoes it: the message goes back, and its row, hidden, records that the user
    // put the synced copy there.
    ASSERT_TRUE(sync_store->undo_pending_moves(std::vector{ids[0]}));
    ASSERT_TRUE(apply());
    EXPECT_TRUE(server_uids("Archive").empty());
    EXPECT_EQ(server_uids(folder).size(), 1u);
    EXPECT_TRUE(brought_back(ids[0], folder));
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(value<std::int64_t>(
                  "SELECT COUNT(*) FROM message WHERE folderID = ? AND pendingAction IS NULL",
                  folder_id(folder)),
              1);
}

// Runs `meanwhile` (what the user does) while the server carries out the first move; with
// `without_new_uids` it answers as a server without UIDPLUS, which does not tell the moved
// copies' uids.
class UserActsDuringMove : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    std::function<void()> meanwhile;
    bool without_new_uids = false;

    asio::awaitable<std::expected<UidMap, imap::ImapError>>
    move_messages(Uids uids, std::string source, std::string destination) override
    {
        record("move_messages");
        if (auto act = std::exchange(meanwhile, nullptr))
            act();
        auto moved = co_await inner->move_messages(std::move(uids), std::move(source),
                                                   std::move(destination));
        if (moved && without_new_uids)
            moved->clear();
        co_return moved;
    }
};

// The user undoes a move while the server carries it out and files the message elsewhere: the
// message ends where the user put it last, also when the server does not tell where the moved
// copy went; one filed again into the folder the move reaches stays there, and one that cannot
// be found there again stays there too, and the user hears of it.
TEST_F(Replay, AMessageFiledElsewhereDuringItsMoveEndsWhereTheUserPutIt)
{
    connect_as();
    for (const bool new_uids : {true, false}) {
        SCOPED_TRACE(new_uids ? "the server tells the new uids" : "no new uids");
        sql("UPDATE folder SET role = 'other' WHERE role = 'archive'");
        const std::string told = new_uids ? " told" : "";
        const auto folder = mailbox("Filed" + told, core::FolderRole::other);
        const auto first = mailbox("First choice" + told, core::FolderRole::archive);
        const auto second = mailbox("Second choice" + told, core::FolderRole::other);
        save(folder, "refile-me");
        save(folder, "stay-put");
        save(folder, "archive-it");
        doveadm({"save", "-u", user, "-m", folder},
                "From: s@example.org\r\nSubject: no id\r\n\r\nbody\r\n");
        // Two copies of one message (say, sent to the user and to a list the user reads).
        save(folder, "twice");
        save(folder, "twice");
        auto ids = synced(folder);
        ASSERT_EQ(ids.size(), 6u);
        for (const auto& id : ids)
            queue(id, "folder:" + folder_id(first));
        auto acting = std::make_shared<UserActsDuringMove>(session->inner);
        acting->without_new_uids = !new_uids;
        acting->meanwhile = [&] {
            ASSERT_TRUE(sync_store->undo_pending_moves(ids));
            queue(ids[0], "folder:" + folder_id(second));
            queue(ids[1], "folder:" + folder_id(first));
            queue(ids[2], "archive");
            for (const auto& id : {ids[3], ids[4], ids[5]})
                queue(id, "folder:" + folder_id(second));
        };
        session = acting;

        ASSERT_TRUE(apply());
        EXPECT_TRUE(server_uids(folder).empty());
        // Without a Message-ID the last one cannot be told from the others there.
        EXPECT_EQ(server_uids(second).size(), new_uids ? 4u : 3u);
        EXPECT_EQ(server_uids(first).size(), new_uids ? 2u : 3u);
        const auto moved_to = [&](const std::string& id) {
            return value<std::string>("SELECT movedToFolder FROM message WHERE id = ?", id);
        };
        EXPECT_EQ(moved_to(ids[0]), second);
        EXPECT_EQ(moved_to(ids[1]), first);
        EXPECT_EQ(moved_to(ids[2]), first);
        EXPECT_EQ(moved_to(ids[3]), new_uids ? second : first);
        EXPECT_EQ(moved_to(ids[4]), second);
        EXPECT_EQ(moved_to(ids[5]), second);
        for (const auto& id : ids)
            EXPECT_EQ(action_of(id), "moved") << id;
        if (new_uids) {
            EXPECT_TRUE(notices().empty());
        } else {
            EXPECT_EQ(notices(),
                      std::vector<std::string>{"1 message stays in " + first +
                                               ": the server had moved it there before you "
                                               "filed it elsewhere, and it couldn't be moved on."});
        }
        shared->control.lock()->notices.clear();
        session = std::make_shared<test::FakeMailServer>(acting->inner);
    }
}

// The user files a message elsewhere while the server moves it, and the connection fails (lost,
// or the server stops answering) as the message is moved on: the new choice waits for the next
// connection, which carries it out, however the move on starts (with the uid the server told,
// or by Message-ID on a server that tells none). It must not fall back to the first folder.
TEST_F(Replay, AMessageFiledElsewhereWhileTheConnectionFailsGoesOnAtTheNextConnection)
{
    // Fails the move on, or the search that starts it, as a session does when the connection
    // fails under it.
    class FailsOnTheWayOn : public UserActsDuringMove {
    public:
        using UserActsDuringMove::UserActsDuringMove;
        imap::ImapError failure;
        std::size_t moves = 0;
        asio::awaitable<std::expected<UidMap, imap::ImapError>>
        move_messages(Uids uids, std::string source, std::string destination) override
        {
            if (++moves == 2)
                co_return std::unexpected(failure);
            co_return co_await UserActsDuringMove::move_messages(std::move(uids), std::move(source),
                                                                 std::move(destination));
        }
        asio::awaitable<std::expected<Uids, imap::ImapError>>
        find_uids_by_message_id(std::vector<std::string>, std::string) override
        {
            co_return std::unexpected(failure);
        }
    };
    connect_as();
    struct Case {
        const char* name;
        bool new_uids;
        imap::ImapError failure;
        bool undone_meanwhile = false; // the user undoes the move before the next connection
        bool restarted = false;        // the program quits and starts again meanwhile
    };
    const auto lost = imap::ImapError::sentence(std::string(imap::lost_connection_sentence));
    const auto silent = imap::ImapError::sentence("The mail server didn't answer in time.");
    int n = 0;
    for (const auto& c : {Case{"lost, uids told", true, lost}, Case{"lost, no uids", false, lost},
                          Case{"no answer, uids told", true, silent},
                          Case{"lost, then undone", true, lost, true},
                          Case{"lost, then restarted", true, lost, false, true}}) {
        SCOPED_TRACE(c.name);
        const auto tag = std::to_string(++n);
        const auto folder = mailbox("Dropped " + tag, core::FolderRole::other);
        const auto first = mailbox("First " + tag, core::FolderRole::other);
        const auto second = mailbox("Last " + tag, core::FolderRole::other);
        save(folder, "dropped-" + tag);
        const auto ids = synced(folder);
        queue(ids[0], "folder:" + folder_id(first));
        auto acting = std::make_shared<FailsOnTheWayOn>(session->inner);
        acting->without_new_uids = !c.new_uids;
        acting->failure = c.failure;
        acting->meanwhile = [&] {
            ASSERT_TRUE(sync_store->undo_pending_moves(ids));
            queue(ids[0], "folder:" + folder_id(second));
        };
        session = acting;

        auto failed = apply();
        ASSERT_FALSE(failed);
        EXPECT_EQ(fmt_sync_error(failed.error()), imap::fmt_imap_error(c.failure));
        EXPECT_EQ(server_uids(first).size(), 1u);
        EXPECT_EQ(notices(), std::vector<std::string>{});
        EXPECT_EQ(action_of(ids[0]), "folder:" + folder_id(second));

        // The next connection.
        if (c.restarted) {
            ASSERT_NO_FATAL_FAILURE(restart());
        } else {
            run(session->logout());
            connect_as();
        }
        if (c.undone_meanwhile) {
            ASSERT_TRUE(sync_store->undo_pending_moves(ids));
            EXPECT_EQ(action_of(ids[0]), "restore");
            ASSERT_TRUE(apply());
            EXPECT_TRUE(server_uids(first).empty());
            EXPECT_TRUE(server_uids(second).empty());
            EXPECT_EQ(server_uids(folder).size(), 1u);
            EXPECT_TRUE(brought_back(ids[0], folder));
            continue;
        }
        ASSERT_TRUE(apply());
        EXPECT_TRUE(server_uids(folder).empty());
        EXPECT_TRUE(server_uids(first).empty());
        EXPECT_EQ(server_uids(second).size(), 1u);
        EXPECT_EQ(action_of(ids[0]), "moved");
        EXPECT_EQ(value<std::string>("SELECT movedToFolder FROM message WHERE id = ?", ids[0]),
                  second);
        EXPECT_EQ(notices(), std::vector<std::string>{});
    }
}

// The user undoes a move the server has carried out and marks the message (read, flagged)
// while the move back still waits: the marks reach the message wherever the server holds it,
// before the move back and after it, whether or not the copy where the server put it is stored
// and whether or not the server told its uid.
TEST_F(Replay, MarksMadeWhileAMoveBackWaitsReachTheMessageBroughtBack)
{
    connect_as();
    struct Case {
        const char* name;
        bool copy_stored;  // the folder the move reached was synchronised meanwhile
        bool uid_known;    // the server told the moved copy's uid
        bool marked_after; // marked once moved back, before the copy there is stored
    };
    int n = 0;
    for (const Case& c :
         {Case{"copy not stored", false, true, false}, Case{"copy stored", true, true, false},
          Case{"uid not told", false, false, false},
          Case{"marked once moved back", false, true, true}}) {
        SCOPED_TRACE(c.name);
        const auto folder = mailbox(std::string("Marked ") + c.name, core::FolderRole::other);
        const auto moved_to = mailbox(std::string("Held ") + c.name, core::FolderRole::other);
        save(folder, "mark-" + std::to_string(++n));
        const auto ids = synced(folder);
        queue(ids[0], "folder:" + folder_id(moved_to));
        ASSERT_TRUE(apply());
        ASSERT_EQ(server_uids(moved_to).size(), 1u);
        if (!c.uid_known)
            sql("UPDATE message SET movedToUID = NULL WHERE id = ?", ids[0]);
        if (c.copy_stored)
            ASSERT_TRUE(sync_folder(moved_to));
        ASSERT_TRUE(sync_store->undo_pending_moves(ids));
        const auto thread = value<std::string>("SELECT threadID FROM message WHERE id = ?", ids[0]);
        // What marking the conversation read and flagged writes.
        const auto mark = [&] {
            sql("UPDATE message SET isSeen = 1, isFlagged = 1, hasPendingFlags = 1 "
                "WHERE threadID = ?",
                thread);
        };
        if (!c.marked_after)
            mark();
        ASSERT_TRUE(run(push_flag_changes(*shared, *session)));
        ASSERT_TRUE(apply());
        if (c.marked_after) {
            mark();
            ASSERT_TRUE(run(push_flag_changes(*shared, *session)));
        }
        ASSERT_TRUE(sync_folder(folder));
        const auto back = server_uids(folder);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_NE(server_flags(folder, back[0]).find("\\Seen"), std::string::npos);
        EXPECT_NE(server_flags(folder, back[0]).find("\\Flagged"), std::string::npos);
        ASSERT_TRUE(run(push_flag_changes(*shared, *session)));
        ASSERT_TRUE(sync_folder(folder));
        EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ? AND "
                                      "pendingAction IS NULL AND isSeen = 1 AND isFlagged = 1",
                                      folder_id(folder)),
                  1);
        EXPECT_TRUE(notices().empty());
    }
}

// Changes to one message made one after the other while the account was offline end, once it
// is back, in the user's last state on the server and here. `online` steps reach the server
// at once; the others wait for the reconnect, which pushes the marks and carries out the
// actions as a pass does (twice: a move back asks for a second pass).
TEST_F(Replay, ChangesMadeOfflineEndInTheUsersLastState)
{
    connect_as();
    struct Step {
        enum Kind { flag, unflag, read, unread, move, undo, online, restart } kind;
    };
    using S = Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool ends_in_target; // else back in its own folder
        bool seen;
        bool flagged;
    };
    const std::vector<Case> cases = {
        {"flag, unflag, move, undo, read", {{S::flag}, {S::unflag}, {S::move}, {S::undo},
                                            {S::read}}, false, true, false},
        {"read, move, undo, move again, quit", {{S::read}, {S::move}, {S::undo}, {S::move},
                                                {S::restart}}, true, true, false},
        {"moved online, then undo, flag, unread", {{S::read}, {S::move}, {S::online}, {S::undo},
                                                   {S::flag}, {S::unread}}, false, false, true},
        {"moved online, undone, moved again", {{S::move}, {S::online}, {S::undo}, {S::flag}},
         false, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = mailbox("Offline " + std::to_string(++n), core::FolderRole::other);
        const auto moved_to = mailbox("Offline target " + std::to_string(n),
                                      core::FolderRole::other);
        save(folder, "offline-" + std::to_string(n));
        const auto ids = synced(folder);
        const auto thread = value<std::string>("SELECT threadID FROM message WHERE id = ?", ids[0]);
        const auto mark = [&](const char* set) {
            sql(std::string("UPDATE message SET ") + set + ", hasPendingFlags = 1 WHERE threadID = ?",
                thread);
        };
        for (const auto& step : c.steps) {
            switch (step.kind) {
            case S::flag: mark("isFlagged = 1"); break;
            case S::unflag: mark("isFlagged = 0"); break;
            case S::read: mark("isSeen = 1"); break;
            case S::unread: mark("isSeen = 0"); break;
            case S::move: queue(ids[0], "folder:" + folder_id(moved_to)); break;
            case S::undo: ASSERT_TRUE(sync_store->undo_pending_moves(ids)); break;
            case S::online:
                ASSERT_TRUE(run(push_flag_changes(*shared, *session)));
                ASSERT_TRUE(apply());
                break;
            case S::restart: ASSERT_NO_FATAL_FAILURE(restart()); break;
            }
        }
        // Back online: two passes.
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_TRUE(run(push_flag_changes(*shared, *session)));
            ASSERT_TRUE(apply());
            ASSERT_TRUE(sync_folder(folder));
            ASSERT_TRUE(sync_folder(moved_to));
        }
        const auto where = c.ends_in_target ? moved_to : folder;
        const auto elsewhere = c.ends_in_target ? folder : moved_to;
        const auto uids = server_uids(where);
        ASSERT_EQ(uids.size(), 1u);
        EXPECT_TRUE(server_uids(elsewhere).empty());
        const auto flags = server_flags(where, uids[0]);
        EXPECT_EQ(flags.find("\\Seen") != std::string::npos, c.seen) << flags;
        EXPECT_EQ(flags.find("\\Flagged") != std::string::npos, c.flagged) << flags;
        // Here: one visible row, where the server holds the message, with the same marks and
        // nothing left to send.
        EXPECT_EQ(value<std::string>("SELECT folderID || ' ' || isSeen || ' ' || isFlagged || ' ' "
                                     "|| hasPendingFlags FROM message WHERE threadID = ? AND "
                                     "(pendingAction IS NULL OR pendingAction = 'restore')",
                                     thread),
                  folder_id(where) + " " + (c.seen ? "1" : "0") + " " + (c.flagged ? "1" : "0") +
                      " 0");
        EXPECT_TRUE(notices().empty());
    }
}

// A move waits while the folder it goes to, or the folder it comes from, is renamed or deleted
// on the server: the user hears why in a sentence, and the message stays where the server
// keeps it, shown there after the folders are read again.
TEST_F(Replay, AMoveToOrFromAFolderGoneFromTheServerEndsWithASentence)
{
    connect_as();
    struct Case {
        const char* name;
        bool source_goes; // else the destination goes
        bool renamed;     // else deleted
    };
    int n = 0;
    for (const auto& c : {Case{"destination renamed", false, true},
                          Case{"destination deleted", false, false},
                          Case{"source renamed", true, true}}) {
        SCOPED_TRACE(c.name);
        const auto tag = std::to_string(++n);
        const auto folder = mailbox("Gone source " + tag, core::FolderRole::other);
        const auto target = mailbox("Gone target " + tag, core::FolderRole::other);
        save(folder, "gone-" + tag);
        const auto ids = synced(folder);
        queue(ids[0], "folder:" + folder_id(target));
        const auto& going = c.source_goes ? folder : target;
        const auto new_name = going + " renamed";
        if (c.renamed) {
            doveadm({"mailbox", "rename", "-u", user, going, new_name});
            created.push_back(new_name);
        } else {
            doveadm({"mailbox", "delete", "-u", user, going});
        }

        auto applied = apply();
        ASSERT_TRUE(applied) << fmt_sync_error(applied.error());
        const auto shown = notices();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(shown[0].starts_with("The server wouldn't move 1 message out of " + folder +
                                         ", so it's back where it was."))
            << shown[0];
        shared->control.lock()->notices.clear();
        EXPECT_EQ(action_of(ids[0]), std::nullopt);
        const auto holder = c.source_goes ? new_name : folder;
        EXPECT_EQ(server_uids(holder).size(), 1u);
        if (c.renamed)
            EXPECT_TRUE(server_uids(c.source_goes ? target : new_name).empty());
    }
}

// The server moved the message into a folder that another program then deleted, with the
// message, before the user's later filing could take it on from there: the row waiting to go on
// is settled, not left hidden for ever, and the user hears of it.
TEST_F(Replay, AMessageWaitingToGoOnFromAFolderDeletedOnTheServerIsSettled)
{
    connect_as();
    const auto folder = mailbox("Held source", core::FolderRole::other);
    const auto first = mailbox("Held first", core::FolderRole::other);
    const auto second = mailbox("Held last", core::FolderRole::other);
    save(folder, "held-gone");
    const auto ids = synced(folder);
    queue(ids[0], "folder:" + folder_id(first));
    ASSERT_TRUE(apply());
    ASSERT_EQ(action_of(ids[0]), "moved");
    queue(ids[0], "folder:" + folder_id(second));
    doveadm({"mailbox", "delete", "-u", user, first});
    sql("DELETE FROM folder WHERE id = ?", folder_id(first));

    auto applied = apply();
    ASSERT_TRUE(applied) << fmt_sync_error(applied.error());
    EXPECT_FALSE(row_exists(ids[0]));
    EXPECT_EQ(notices(), std::vector<std::string>{refile_folder_gone_text(1, first)});
    EXPECT_TRUE(server_uids(second).empty());
    EXPECT_TRUE(server_uids(folder).empty());
}

// The fixture's clock, which runs `on_read` (once) the next time the time is read.
class ClockWithHook : public platform::Clock {
public:
    explicit ClockWithHook(std::shared_ptr<platform::Clock> time) : time_(std::move(time)) {}
    mutable std::function<void()> on_read;

    std::int64_t now_ms() const override
    {
        if (auto hook = std::exchange(on_read, nullptr))
            hook();
        return time_->now_ms();
    }
    std::chrono::steady_clock::time_point steady_now() const override
    {
        return time_->steady_now();
    }

private:
    std::shared_ptr<platform::Clock> time_;
};

// The user files a message elsewhere in the instant between the finished move's rows being
// read again and being recorded (the store reads the time first): the new choice still wins.
TEST_F(Replay, AMessageFiledElsewhereAsItsMoveIsRecordedEndsWhereTheUserPutIt)
{
    auto hooked = std::make_shared<ClockWithHook>(clock);
    sync_store = std::make_shared<sync::SqliteSyncStore>(db, hooked);
    connect_as();
    const auto folder = mailbox("Recorded", core::FolderRole::other);
    const auto first = mailbox("Moved first", core::FolderRole::other);
    const auto second = mailbox("Filed last", core::FolderRole::other);
    save(folder, "filed-as-recorded");
    const auto ids = synced(folder);
    queue(ids[0], "folder:" + folder_id(first));
    auto acting = std::make_shared<UserActsDuringMove>(session->inner);
    acting->meanwhile = [&] {
        hooked->on_read = [&] {
            sql("UPDATE message SET pendingAction = NULL WHERE id = ?", ids[0]);
            queue(ids[0], "folder:" + folder_id(second));
        };
    };
    session = acting;

    ASSERT_TRUE(apply());
    EXPECT_FALSE(hooked->on_read);
    EXPECT_TRUE(server_uids(first).empty());
    EXPECT_EQ(server_uids(second).size(), 1u);
    EXPECT_EQ(action_of(ids[0]), "moved");
    EXPECT_EQ(value<std::string>("SELECT movedToFolder FROM message WHERE id = ?", ids[0]),
              second);
}

// The user archives a message, a rule that archives such mail is saved, and the user undoes
// the archive after the server moved it: the message comes back and stays, as the user put it
// there; a second undo of the same move changes nothing.
TEST_F(Replay, MailTheUserBroughtBackIsLeftWhereTheyPutIt)
{
    connect_as();
    const auto inbox = mailbox("Brought back", core::FolderRole::inbox);
    save(inbox, "back", "shop@example.org");
    auto ids = synced(inbox);
    queue(ids[0], "archive");
    ASSERT_TRUE(apply());
    ASSERT_EQ(action_of(ids[0]), "moved");
    const auto shop = core::new_rule_condition(core::RuleField::from, core::RuleMatch::contains,
                                               "shop@example.org");
    ASSERT_TRUE(store::save_mail_rules(
        *db, std::vector{core::new_mail_rule("Shop", {shop}, {core::action::Archive{}})}));

    ASSERT_TRUE(sync_store->undo_pending_moves(std::vector{ids[0]}));
    ASSERT_TRUE(apply());
    ASSERT_TRUE(sync_folder(inbox));
    const auto back = server_uids(inbox);
    ASSERT_EQ(back.size(), 1u);
    const auto copy = message_ids_for_uids(folder_id(inbox), back)[0];
    EXPECT_EQ(action_of(copy), std::nullopt);

    ASSERT_TRUE(sync_store->undo_pending_moves(std::vector{ids[0]}));
    ASSERT_TRUE(apply());
    ASSERT_TRUE(sync_folder(inbox));
    EXPECT_EQ(server_uids(inbox), back);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ? AND "
                                  "(pendingAction IS NULL OR pendingAction = 'restore')",
                                  folder_id(inbox)),
              1);
}

// Moves out of a folder that the server then numbers anew: the user's undo still brings the
// message back, and a move not yet undone can still be undone.
TEST_F(Replay, UndoOfAMoveOutlivesTheSourceFolderBeingNumberedAnew)
{
    connect_as();
    const auto folder = mailbox("Renumbered", core::FolderRole::other);
    const auto elsewhere = mailbox("Moved to", core::FolderRole::other);
    for (const auto* tag : {"undone", "still-moved"})
        save(folder, tag);
    auto ids = synced(folder);
    queue(ids[0], "folder:" + folder_id(elsewhere));
    queue(ids[1], "folder:" + folder_id(elsewhere));
    ASSERT_TRUE(apply());
    ASSERT_EQ(server_uids(elsewhere).size(), 2u);
    // One undone after the server moved it; the server then starts the source over.
    ASSERT_TRUE(sync_store->undo_pending_moves(std::vector{ids[0]}));
    // The new numbering hands the old uids to other messages.
    ASSERT_TRUE(run(session->open_folder("INBOX")));
    doveadm({"mailbox", "delete", "-u", user, "-s", folder});
    test::create_mailbox(user, folder, test::sync_peer);
    for (const auto* tag : {"stays", "new-1", "new-2"})
        save(folder, tag);
    ASSERT_EQ(server_uids(folder), (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_TRUE(sync_folder(folder));

    const auto by_tag = [&](const std::string& tag, const std::string& column) {
        return value<std::string>("SELECT COALESCE(CAST(" + column +
                                      " AS TEXT), '-') FROM message WHERE folderID = ? AND "
                                      "messageID = ? ORDER BY uid LIMIT 1",
                                  folder_id(folder),
                                  "<" + tag + "." + std::to_string(::getpid()) +
                                      "@wrenhollow.test>");
    };
    EXPECT_EQ(by_tag("still-moved", "pendingAction"), "moved");
    EXPECT_EQ(by_tag("undone", "pendingAction"), "restore");
    EXPECT_EQ(by_tag("stays", "pendingAction"), "-");
    // The copies arriving where the server put them leave the user's undo rows alone.
    ASSERT_TRUE(sync_folder(elsewhere));
    EXPECT_EQ(by_tag("still-moved", "pendingAction"), "moved");
    EXPECT_EQ(by_tag("undone", "pendingAction"), "restore");

    ASSERT_TRUE(apply());
    EXPECT_EQ(server_uids(elsewhere).size(), 1u);
    EXPECT_EQ(server_uids(folder).size(), 4u);
    ASSERT_TRUE(sync_folder(folder));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ? AND uid > 0 "
                                  "AND messageID = ? AND pendingAction IS NULL",
                                  folder_id(folder),
                                  "<undone." + std::to_string(::getpid()) + "@wrenhollow.test>"),
              1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ? AND "
                                  "pendingAction IS NULL",
                                  folder_id(folder)),
              4);
}

// Undoing a move of many messages whose new uids the server never told: they are found by
// Message-ID with one search, and every one comes back, two copies of one message included.
TEST_F(Replay, UndoOfManyMovesWithoutNewUidsSearchesOnce)
{
    connect_as();
    const auto folder = mailbox("Moved many", core::FolderRole::other);
    const auto elsewhere = mailbox("Put there", core::FolderRole::other);
    for (int i = 0; i < 12; ++i)
        save(folder, "many-" + std::to_string(i));
    // A second copy of one of them, with the same Message-ID: both come back.
    save(folder, "many-0");
    auto ids = synced(folder);
    for (const auto& id : ids)
        queue(id, "folder:" + folder_id(elsewhere));
    ASSERT_TRUE(apply());
    ASSERT_EQ(server_uids(elsewhere).size(), 13u);
    // As from a server that reports no COPYUID.
    sql("UPDATE message SET movedToUID = NULL WHERE folderID = ?", folder_id(folder));
    ASSERT_TRUE(sync_store->undo_pending_moves(ids));

    const auto before = searches();
    ASSERT_TRUE(apply());
    EXPECT_EQ(searches() - before, 1u);
    EXPECT_TRUE(server_uids(elsewhere).empty());
    EXPECT_EQ(server_uids(folder).size(), 13u);
    for (const auto& id : ids)
        EXPECT_TRUE(brought_back(id, folder)) << id;
}

// A message marked read after the server moved it, whose copy there can't be found (another
// program deleted it, and the server told no uid): its mark waits, and it is looked for again
// only as the wait after each failed look has passed, not at every push.
TEST_F(Replay, AMarkedMessageNotFoundWhereTheServerPutItIsLookedForLessAndLessOften)
{
    connect_as();
    shared->clock = clock;
    const auto folder = mailbox("Marked source", core::FolderRole::other);
    const auto elsewhere = mailbox("Marked copy gone", core::FolderRole::other);
    save(folder, "marked-gone");
    const auto ids = synced(folder);
    queue(ids[0], "folder:" + folder_id(elsewhere));
    ASSERT_TRUE(apply());
    ASSERT_EQ(action_of(ids[0]), "moved");
    sql("UPDATE message SET movedToUID = NULL, isSeen = 1, hasPendingFlags = 1 WHERE id = ?",
        ids[0]);
    doveadm({"expunge", "-u", user, "mailbox", elsewhere, "all"});

    const auto before = searches();
    const auto push = [&] { ASSERT_TRUE(run(push_flag_changes(*shared, *session))); };
    // Each step: how far the clock moves before two pushes, and the looks made by then.
    const std::pair<std::chrono::seconds, std::size_t> steps[] = {
        {0s, 1}, {59s, 1}, {1s, 2}, {60s, 2}, {60s, 3}, {239s, 3}, {1s, 4}};
    for (const auto& [wait, looks] : steps) {
        clock->advance(wait);
        push();
        push();
        EXPECT_EQ(searches() - before, looks) << "after " << wait.count() << " s more";
    }
    EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", ids[0]), 1);
}

TEST_F(Replay, TrashFromDraftsRemovesAndRefusalsBecomeNotices)
{
    connect_as(true);
    doveadm({"expunge", "-u", user, "mailbox", "Drafts", "all"});
    save("Drafts", "draft-1");
    auto drafts = synced("Drafts");
    const auto trash_before = server_uids("Trash").size();
    queue(drafts[0], "trash");

    // A folder the store knows but the server does not: the server refuses the move.
    const auto folder = mailbox("Refused", core::FolderRole::other);
    save(folder, "stay-1");
    save(folder, "stay-2");
    save(folder, "stay-3");
    auto ids = synced(folder);
    sql("INSERT INTO folder (id, accountID, name, role) VALUES (?, ?, 'Nowhere', 'other')",
        folder_id("Nowhere"), account);
    for (const auto& id : {ids[0], ids[1]})
        queue(id, "folder:" + folder_id("Nowhere"));
    queue(ids[2], "folder:acct-1/Deleted long ago");
    // The user files one of them elsewhere while the server refuses: that choice stays queued.
    const auto instead = mailbox("Filed instead", core::FolderRole::other);
    auto acting = std::make_shared<UserActsDuringMove>(session->inner);
    acting->meanwhile = [&] {
        ASSERT_TRUE(sync_store->undo_pending_moves(std::vector{ids[1]}));
        queue(ids[1], "folder:" + folder_id(instead));
    };
    session = acting;

    auto received = apply();
    ASSERT_TRUE(received) << fmt_sync_error(received.error());
    EXPECT_TRUE(received->empty());
    EXPECT_TRUE(server_uids("Drafts").empty());
    EXPECT_EQ(server_uids("Trash").size(), trash_before);
    EXPECT_FALSE(row_exists(drafts[0]));

    auto shown = notices();
    ASSERT_EQ(shown.size(), 2u);
    const auto refused = "The server wouldn't move 2 messages out of " + folder +
                         ", so they're back where they were. It said: ";
    EXPECT_TRUE(shown[0].starts_with(refused)) << shown[0];
    EXPECT_GT(shown[0].size(), refused.size());
    EXPECT_EQ(shown[1], "That folder no longer exists.");
    EXPECT_FALSE(action_of(ids[0]));
    EXPECT_EQ(action_of(ids[1]), "folder:" + folder_id(instead));
    EXPECT_FALSE(action_of(ids[2]));
    EXPECT_EQ(server_uids(folder).size(), 3u);
    ASSERT_TRUE(apply());
    EXPECT_EQ(server_uids(folder).size(), 2u);
    EXPECT_EQ(server_uids(instead).size(), 1u);
}

// The folder was deleted and made again on the server while changes waited here: the same uids
// now name other messages, which no queued change may touch. The changes wait for the folder's
// synchronisation, which starts it over.
TEST_F(Replay, ChangesQueuedBeforeTheFolderWasRecreatedLeaveItsNewMessagesAlone)
{
    connect_as();
    const auto folder = mailbox("Recreated", core::FolderRole::other);
    const auto elsewhere = mailbox("Elsewhere", core::FolderRole::other);
    for (const auto* tag : {"old-1", "old-2", "old-3"})
        save(folder, tag);
    auto ids = synced(folder);
    const auto validity = row_of(folder).uidValidity;
    queue(ids[0], "purge");
    queue(ids[1], "folder:" + folder_id(elsewhere));
    sql("UPDATE message SET isSeen = 1, isFlagged = 1, hasPendingFlags = 1 WHERE id = ?", ids[2]);

    ASSERT_TRUE(run(session->open_folder("INBOX")));
    doveadm({"mailbox", "delete", "-u", user, "-s", folder});
    test::create_mailbox(user, folder, test::sync_peer);
    for (const auto* tag : {"new-1", "new-2", "new-3"})
        save(folder, tag);
    const auto uids = server_uids(folder);
    ASSERT_EQ(uids, (std::vector<std::uint32_t>{1, 2, 3}));

    ASSERT_TRUE(run(push_flag_changes(*shared, *session)));
    auto received = apply();
    ASSERT_TRUE(received) << fmt_sync_error(received.error());
    EXPECT_EQ(server_uids(folder), uids);
    EXPECT_TRUE(server_uids(elsewhere).empty());
    EXPECT_EQ(server_flags(folder, 3).find("\\Seen"), std::string::npos);
    EXPECT_EQ(server_flags(folder, 3).find("\\Flagged"), std::string::npos);
    EXPECT_TRUE(notices().empty());

    ASSERT_TRUE(sync_folder(folder));
    EXPECT_NE(row_of(folder).uidValidity, validity);
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ? AND pendingAction "
                            "IS NULL AND hasPendingFlags = 0",
                            folder_id(folder)),
        3);
}

// A folder deleted on the server while its flag changes waited: the server refuses it, and
// it holds back neither the other folders' changes nor the rest of the pass. Its changes stay
// marked until the folder list drops it.
TEST_F(Replay, AFolderTheServerRefusesKeepsItsFlagChangesAndHoldsBackNoOther)
{
    connect_as();
    const auto gone = mailbox("Gone", core::FolderRole::other);
    const auto kept = mailbox("Kept", core::FolderRole::other);
    save(gone, "gone-1");
    save(kept, "kept-1");
    const auto gone_ids = synced(gone);
    const auto kept_ids = synced(kept);
    for (const auto& id : {gone_ids[0], kept_ids[0]})
        sql("UPDATE message SET isSeen = 1, hasPendingFlags = 1 WHERE id = ?", id);
    doveadm({"mailbox", "delete", "-u", user, "-s", gone});

    auto pushed = run(push_flag_changes(*shared, *session));
    ASSERT_TRUE(pushed) << fmt_sync_error(pushed.error());
    EXPECT_NE(server_flags(kept, server_uids(kept)[0]).find("\\Seen"), std::string::npos);
    EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", kept_ids[0]),
              0);
    EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", gone_ids[0]),
              1);
}

} // namespace
