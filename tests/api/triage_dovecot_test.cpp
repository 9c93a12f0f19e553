// Moving, deleting, flagging and emptying against the real Dovecot with the engine running:
// what the server holds afterwards.

#include "api/dovecot_engine_fixture.hpp"
#include "api/reading/reading.hpp"
#include "api/state/app_state.hpp"
#include "api/triage/marking.hpp"
#include "api/triage/triage.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"
#include "sync/jobs.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace wh;
using namespace wh::api;
using namespace std::chrono_literals;
namespace a = wh::api::args;

namespace {

using test::eventually;
using test::on_server;

class TriageDovecot : public test::EngineOnDovecot {
protected:
    void start_with(const std::vector<std::pair<std::string, std::string>>& mail)
    {
        for (const auto& [folder, id] : mail)
            test::save_to(user, folder, test::test_message("Hello " + id, id));
        engine->start_account(account, imap::Credential::password(user.password));
        ASSERT_TRUE(eventually([&] {
            return count("SELECT count(*) FROM folder WHERE id = ?", account.id + "/Trash") == 1;
        }));
        // Trash and Junk are not part of the first pass; check them the way opening them does.
        for (const auto& [folder, id] : mail)
            if (folder != "INBOX")
                test::run_task(runtime, sync::check_folder(*engine, account.id + "/" + folder));
        ASSERT_TRUE(eventually([&] {
            return count("SELECT count(*) FROM message") == static_cast<std::int64_t>(mail.size());
        }));
    }

    // Waits until the server has moved `moved` messages, stores what `folder` now holds and
    // takes the account offline with `rows` messages stored.
    void store_server_moves_then_stop(std::int64_t moved, const std::string& folder,
                                      std::int64_t rows)
    {
        ASSERT_TRUE(eventually([&] {
            return count("SELECT count(*) FROM message WHERE pendingAction = 'moved' "
                         "AND movedToUID IS NOT NULL") == moved;
        }));
        test::run_task(runtime, sync::check_folder(*engine, account.id + "/" + folder));
        ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM message") == rows; }));
        test::run_task(runtime, engine->stop_account(account.id));
    }
};

} // namespace

TEST_F(TriageDovecot, ArchiveThenUndoLeavesTheServerAsItWas)
{
    start_with({{"INBOX", "<keep@x>"}, {"INBOX", "<go@x>"}});
    auto token = call(triage_move(state, {{thread_of("<keep@x>")}, {}, a::destination::Archive{}}));
    ASSERT_TRUE(token) << token.error().message;
    ASSERT_EQ(token->rowIds.size(), 1u);
    ASSERT_TRUE(call(triage_undo(state, *token)));

    // Undone before the push: nothing reaches the server.
    auto moved = call(triage_move(state, {{thread_of("<go@x>")}, {}, a::destination::Archive{}}));
    ASSERT_TRUE(moved);
    ASSERT_TRUE(eventually([&] { return on_server(user, "Archive").size() == 1; }));
    EXPECT_EQ(on_server(user, "INBOX"), std::vector<std::string>{"<keep@x>"});

    // The undone conversation stays where it was once the other move is through.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(on_server(user, "INBOX"), std::vector<std::string>{"<keep@x>"});
    EXPECT_EQ(on_server(user, "Archive"), std::vector<std::string>{"<go@x>"});
}

// Undone after the server moved it, but another program has deleted it from the archive since:
// the user hears that it can't come back, whether the server told where it put the message or
// the message is looked up by its Message-ID (a server without UIDPLUS).
TEST_F(TriageDovecot, UndoOfAMessageGoneFromWhereItWasMovedToSaysSo)
{
    // The archive is known before the move, so the uid the server gives the message there holds.
    start_with({{"INBOX", "<gone@x>"}, {"INBOX", "<lost@x>"}, {"Archive", "<old@x>"}});
    auto sql = [&](const std::string& text) {
        auto done = store.mail->write_transaction(
            [&](platform::Connection& c) { return store::from_sql(c.execute(text)); });
        ASSERT_TRUE(done) << text;
    };
    for (const auto& [message, forget_uid] : {std::pair{"<gone@x>", false}, {"<lost@x>", true}}) {
        auto token =
            call(triage_move(state, {{thread_of(message)}, {}, a::destination::Archive{}}));
        ASSERT_TRUE(token);
        ASSERT_TRUE(eventually([&] {
            return count("SELECT count(*) FROM message WHERE pendingAction = 'moved'") == 1;
        }));
        EXPECT_EQ(count("SELECT count(*) FROM message WHERE movedToUID IS NOT NULL"), 1);
        if (forget_uid)
            sql("UPDATE message SET movedToUID = NULL WHERE pendingAction = 'moved'");
        test::doveadm(
            {"expunge", "-u", user.name, "mailbox", "Archive", "header", "Message-ID", message});

        const auto before = log.entries().size();
        ASSERT_TRUE(call(triage_undo(state, *token)));
        const std::string said =
            "Couldn't move 1 message back to INBOX: it's no longer in Archive on the server.";
        EXPECT_TRUE(log.wait_until([&](const auto& entries) {
            return std::any_of(entries.begin() + before, entries.end(), [&](const auto& entry) {
                const auto* states = std::get_if<sync::sync_event::States>(&entry.event);
                if (!states || !states->states.contains(account.id))
                    return false;
                const auto& now = states->states.at(account.id);
                return now.kind == sync::AccountSyncState::Kind::failed &&
                       now.text.find(said) != std::string::npos;
            });
        })) << message;
        EXPECT_EQ(count("SELECT count(*) FROM message WHERE pendingAction = 'restore'"), 0);
        EXPECT_EQ(on_server(user, "INBOX"),
                  forget_uid ? std::vector<std::string>{} : std::vector<std::string>{"<lost@x>"});
        EXPECT_EQ(on_server(user, "Archive"), std::vector<std::string>{"<old@x>"});
        sql("DELETE FROM message WHERE pendingAction = 'moved'");
    }
}

// While the account is away, one conversation is taken back from Archive and then moved to
// Trash; the copy of another in Archive is moved to Trash and then its archiving is undone. Each
// message goes where the user sent it last, once, and the move to Trash undoes back to Archive.
TEST_F(TriageDovecot, MovesAndUndosOfOneServerMessageEndWhereTheUserSentItLast)
{
    // The archive is known before the moves, so the uids the server gives the messages there
    // hold.
    start_with({{"INBOX", "<m@x>"}, {"INBOX", "<n@x>"}, {"Archive", "<old@x>"}});
    auto archive = [&](const std::string& message) {
        return call(triage_move(state, {{thread_of(message)}, {}, a::destination::Archive{}}));
    };
    auto trash = [&](const std::string& message) {
        return call(triage_move(state, {{thread_of(message)}, {}, a::destination::Trash{}}));
    };
    auto settled = [&] {
        return count("SELECT count(*) FROM message WHERE pendingAction IS NOT NULL "
                     "AND pendingAction != 'moved'") == 0;
    };
    auto archived_m = archive("<m@x>");
    auto archived_n = archive("<n@x>");
    ASSERT_TRUE(archived_m && archived_n);
    ASSERT_NO_FATAL_FAILURE(store_server_moves_then_stop(2, "Archive", 5));
    ASSERT_TRUE(call(triage_undo(state, *archived_m)));
    auto trashed_m = trash("<m@x>");
    ASSERT_TRUE(trashed_m);
    ASSERT_TRUE(trash("<n@x>"));
    ASSERT_TRUE(call(triage_undo(state, *archived_n)));
    engine->start_account(account, imap::Credential::password(user.password));
    EXPECT_TRUE(eventually([&] {
        return settled() && on_server(user, "Trash") == std::vector<std::string>{"<m@x>"} &&
               on_server(user, "INBOX") == std::vector<std::string>{"<n@x>"};
    }));
    EXPECT_EQ(on_server(user, "Archive"), std::vector<std::string>{"<old@x>"});

    ASSERT_TRUE(call(triage_undo(state, *trashed_m)));
    EXPECT_TRUE(eventually([&] {
        return settled() &&
               on_server(user, "Archive") == std::vector<std::string>{"<old@x>", "<m@x>"};
    }));
    EXPECT_EQ(on_server(user, "INBOX"), std::vector<std::string>{"<n@x>"});
    EXPECT_EQ(on_server(user, "Trash"), std::vector<std::string>{});
}

// Taken back from Archive and then moved to Trash before the copy the server put in Archive was
// stored: the move to Trash is the user's last word, so the message goes there from Archive
// rather than back to the Inbox.
TEST_F(TriageDovecot, AMoveMadeWhileItsMoveBackWaitsForTheCopyWins)
{
    start_with({{"INBOX", "<m@x>"}, {"Archive", "<old@x>"}});
    auto archived =
        call(triage_move(state, {{thread_of("<m@x>")}, {}, a::destination::Archive{}}));
    ASSERT_TRUE(archived);
    ASSERT_TRUE(eventually([&] {
        return count("SELECT count(*) FROM message WHERE pendingAction = 'moved' "
                     "AND movedToUID IS NOT NULL") == 1;
    }));
    test::run_task(runtime, engine->stop_account(account.id));
    // As before the worker has stored the copy the server put in Archive.
    auto forgotten = store.mail->write_transaction([&](platform::Connection& c) {
        return store::from_sql(c.execute("DELETE FROM message WHERE folderID = ? AND "
                                         "messageID = '<m@x>'",
                                         account.id + "/Archive"));
    });
    ASSERT_TRUE(forgotten);
    ASSERT_EQ(count("SELECT count(*) FROM message"), 2);
    ASSERT_TRUE(call(triage_undo(state, *archived)));
    auto trashed = call(triage_move(state, {{thread_of("<m@x>")}, {}, a::destination::Trash{}}));
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->rowIds.size(), 1u);
    engine->start_account(account, imap::Credential::password(user.password));
    EXPECT_TRUE(eventually([&] {
        return count("SELECT count(*) FROM message WHERE pendingAction IS NOT NULL "
                     "AND pendingAction != 'moved'") == 0 &&
               on_server(user, "Trash") == std::vector<std::string>{"<m@x>"};
    }));
    EXPECT_EQ(on_server(user, "INBOX"), std::vector<std::string>{});
    EXPECT_EQ(on_server(user, "Archive"), std::vector<std::string>{"<old@x>"});
}

TEST_F(TriageDovecot, DeleteForeverAndFlagsReachTheServer)
{
    start_with({{"Trash", "<old@x>"}, {"INBOX", "<flag@x>"}});
    auto deleted = call(triage_delete_forever(state, {{thread_of("<old@x>")}}));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->kind, "deleteForever");
    EXPECT_TRUE(eventually([&] { return on_server(user, "Trash").empty(); }));

    ASSERT_TRUE(call(messages_set_flagged(state, {{thread_of("<flag@x>")}, true})));
    ASSERT_TRUE(call(messages_set_seen(state, {{thread_of("<flag@x>")}, true})));
    EXPECT_TRUE(eventually([&] {
        const auto flags = test::doveadm({"fetch", "-u", user.name, "flags", "mailbox", "INBOX"});
        return flags.find("\\Flagged") != std::string::npos &&
               flags.find("\\Seen") != std::string::npos;
    }));
}

TEST_F(TriageDovecot, EmptyingRemovesOnlyWhatWasSeenAndIsNotWaiting)
{
    start_with({{"Trash", "<t1@x>"}, {"Trash", "<t2@x>"}, {"INBOX", "<i@x>"}});
    auto inbox = call(folder_empty(state, {account.id + "/INBOX"}));
    ASSERT_FALSE(inbox);
    EXPECT_EQ(inbox.error().message, "Only Trash and Junk can be emptied.");

    // One message waits for a restore; one arrives after the last check.
    auto writer =
        store.mail->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            auto r = c.execute(
                "UPDATE message SET pendingAction = 'restore' WHERE messageID = '<t2@x>'");
            if (!r)
                return std::unexpected(store::StoreError(r.error()));
            return {};
        });
    ASSERT_TRUE(writer);
    test::save_to(user, "Trash", test::test_message("Late", "<late@x>"));

    // The question before emptying counts what emptying removes.
    auto asked = call(folder_count(state, {account.id + "/Trash"}));
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_EQ(asked->count, 1u);
    auto removed = call(folder_empty(state, {account.id + "/Trash"}));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(on_server(user, "Trash"), (std::vector<std::string>{"<t2@x>", "<late@x>"}));
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE messageID = '<t1@x>'"), 0);
}

// The user is asked about what Trash holds; mail synchronised into it while the question is
// open stays, on the server and here.
TEST_F(TriageDovecot, EmptyingRemovesOnlyTheMailTheUserWasAskedAbout)
{
    start_with({{"Trash", "<t1@x>"}, {"Trash", "<t2@x>"}});
    auto asked = call(folder_count(state, {account.id + "/Trash"}));
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_EQ(asked->count, 2u);

    test::save_to(user, "Trash", test::test_message("Late", "<late@x>"));
    test::run_task(runtime, sync::check_folder(*engine, account.id + "/Trash"));
    ASSERT_TRUE(eventually([&] {
        return count("SELECT count(*) FROM message WHERE messageID = '<late@x>'") == 1;
    }));

    auto removed =
        call(folder_empty(state, {account.id + "/Trash", asked->count, asked->throughUid,
                                  asked->uidValidity}));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(on_server(user, "Trash"), std::vector<std::string>{"<late@x>"});
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE folderID = ?", account.id + "/Trash"), 1);

    // Nothing counted, nothing removed.
    const auto numbering = asked->uidValidity;
    for (const a::EmptyArgs nothing :
         {a::EmptyArgs{account.id + "/Trash", 0u, std::nullopt, numbering},
          a::EmptyArgs{account.id + "/Trash", std::nullopt, 0u, numbering}}) {
        auto none = call(folder_empty(state, nothing));
        ASSERT_TRUE(none) << none.error().message;
        EXPECT_EQ(*none, 0u);
        EXPECT_EQ(on_server(user, "Trash"), std::vector<std::string>{"<late@x>"});
    }
}

// Between the question and the answer another program deleted one of the counted messages and
// new mail came in: the count alone would reach the new message.
TEST_F(TriageDovecot, EmptyingLeavesMailThatArrivedAfterACountedMessageLeft)
{
    start_with({{"Trash", "<t1@x>"}, {"Trash", "<t2@x>"}});
    auto asked = call(folder_count(state, {account.id + "/Trash"}));
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_EQ(asked->count, 2u);

    test::doveadm({"expunge", "-u", user.name, "mailbox", "Trash", "header", "Message-ID",
                   "<t1@x>"});
    test::save_to(user, "Trash", test::test_message("Late", "<late@x>"));
    test::run_task(runtime, sync::check_folder(*engine, account.id + "/Trash"));
    ASSERT_TRUE(eventually([&] {
        return count("SELECT count(*) FROM message WHERE messageID = '<late@x>'") == 1 &&
               count("SELECT count(*) FROM message WHERE messageID = '<t1@x>'") == 0;
    }));

    auto removed =
        call(folder_empty(state, {account.id + "/Trash", asked->count, asked->throughUid,
                                  asked->uidValidity}));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(on_server(user, "Trash"), std::vector<std::string>{"<late@x>"});
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE messageID = '<late@x>'"), 1);
}

// While the question is open another program replaces Trash, and the new folder's mail is
// synchronised in under numbers that start again: the numbers counted now name that new mail.
TEST_F(TriageDovecot, EmptyingRefusesWhenTheFolderWasRenumberedAfterTheCount)
{
    start_with({{"Trash", "<t1@x>"}, {"Trash", "<t2@x>"}});
    auto asked = call(folder_count(state, {account.id + "/Trash"}));
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_EQ(asked->count, 2u);

    test::doveadm({"mailbox", "delete", "-u", user.name, "Trash"});
    test::doveadm({"mailbox", "create", "-u", user.name, "Trash"});
    for (const std::string id : {"<n1@x>", "<n2@x>", "<n3@x>"})
        test::save_to(user, "Trash", test::test_message("New " + id, id));
    test::run_task(runtime, sync::check_folder(*engine, account.id + "/Trash"));
    ASSERT_TRUE(eventually([&] {
        return count("SELECT count(*) FROM message WHERE folderID = ?", account.id + "/Trash") ==
               3;
    }));
    ASSERT_NE(count("SELECT uidValidity FROM folder WHERE id = ?", account.id + "/Trash"),
              std::int64_t{asked->uidValidity});

    const std::vector<std::string> new_mail{"<n1@x>", "<n2@x>", "<n3@x>"};
    for (const auto& answer :
         {a::EmptyArgs{account.id + "/Trash", asked->count, asked->throughUid, asked->uidValidity},
          a::EmptyArgs{account.id + "/Trash", asked->count, asked->throughUid}}) {
        auto refused = call(folder_empty(state, answer));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, folder_renumbered_sentence);
        EXPECT_EQ(on_server(user, "Trash"), new_mail);
    }

    // Counted again, it empties.
    auto again = call(folder_count(state, {account.id + "/Trash"}));
    ASSERT_TRUE(again) << again.error().message;
    auto removed = call(folder_empty(
        state, {account.id + "/Trash", again->count, again->throughUid, again->uidValidity}));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 3u);
    EXPECT_EQ(on_server(user, "Trash"), std::vector<std::string>{});
}

TEST_F(TriageDovecot, EmptyingLeavesMailNeverDownloadedAndMailAskedBack)
{
    start_with({{"Trash", "<t1@x>"}, {"Trash", "<t2@x>"}, {"Trash", "<t3@x>"}});
    auto run = [&](const std::string& sql) {
        auto done = store.mail->write_transaction([&](platform::Connection& c) {
            return store::from_sql(c.execute(sql, account.id));
        });
        ASSERT_TRUE(done) << sql;
    };
    // <t2> lies below the highest known UID but was never downloaded; <t3> is the server's copy
    // of a move the user has just undone; <t1> came from a move the engine finished.
    run("DELETE FROM message WHERE messageID = '<t2@x>' AND ?1 = ?1");
    const std::string copy_to_inbox =
        "INSERT INTO message (id, accountID, folderID, uid, messageID, threadID, subject, "
        "fromName, fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, "
        "categoryID, senderText, recipientsText, pendingAction, pendingSince, movedToFolder, "
        "movedToUID) SELECT ?1 || '/INBOX#' || (uid + 900), accountID, ?1 || '/INBOX', "
        "uid + 900, messageID, threadID, subject, fromName, fromAddress, \"to\", cc, date, "
        "isSeen, isFlagged, isAnswered, hasAttachments, categoryID, senderText, recipientsText, ";
    run(copy_to_inbox + "'restore', 0, 'Trash', uid FROM message WHERE messageID = '<t3@x>'");
    run(copy_to_inbox + "'moved', 0, 'Trash', uid FROM message WHERE messageID = '<t1@x>'");

    auto asked = call(folder_count(state, {account.id + "/Trash"}));
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_EQ(asked->count, 1u);
    auto removed = call(folder_empty(state, {account.id + "/Trash"}));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1u);
    auto kept = on_server(user, "Trash");
    const auto inbox = on_server(user, "INBOX");
    kept.insert(kept.end(), inbox.begin(), inbox.end());
    std::ranges::sort(kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"<t2@x>", "<t3@x>"}));
    // Nothing is left to undo for the message that is gone.
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE messageID = '<t1@x>'"), 0);
}

TEST_F(TriageDovecot, EmptyingRefusesAFolderTheServerReplaced)
{
    start_with({{"Trash", "<r1@x>"}});
    // A new UIDVALIDITY, and numbers the server hands out again under the same one.
    for (const std::string change :
         {"uidValidity = uidValidity + 1", "uidValidity = uidValidity - 1, highestUID = 50"}) {
        auto writer = store.mail->write_transaction(
            [&](platform::Connection& c) -> store::StoreResult<void> {
                auto r = c.execute("UPDATE folder SET " + change + " WHERE id = ?",
                                   account.id + "/Trash");
                if (!r)
                    return std::unexpected(store::StoreError(r.error()));
                return {};
            });
        ASSERT_TRUE(writer);
        auto refused = call(folder_empty(state, {account.id + "/Trash"}));
        ASSERT_FALSE(refused) << change;
        EXPECT_EQ(refused.error().message, folder_replaced_sentence);
        EXPECT_EQ(on_server(user, "Trash"), std::vector<std::string>{"<r1@x>"});
    }
}

// Flagged and marked unread while the undo of its move to Trash waits to be carried out: the
// marks reach the message the server moves back to the Inbox, not the Inbox row it left.
TEST_F(TriageDovecot, MarksMadeWhileAMoveBackWaitsReachTheMessageMovedBack)
{
    start_with({{"INBOX", "<m@x>"}, {"Trash", "<old@x>"}});
    ASSERT_TRUE(call(messages_set_seen(state, {{thread_of("<m@x>")}, true})));
    auto trashed = call(triage_move(state, {{thread_of("<m@x>")}, {}, a::destination::Trash{}}));
    ASSERT_TRUE(trashed);
    ASSERT_NO_FATAL_FAILURE(store_server_moves_then_stop(1, "Trash", 3));
    ASSERT_TRUE(call(triage_undo(state, *trashed)));
    ASSERT_EQ(count("SELECT count(*) FROM message WHERE pendingAction = 'restore'"), 1);
    ASSERT_TRUE(call(messages_set_flagged(state, {{thread_of("<m@x>")}, true})));
    ASSERT_TRUE(call(messages_set_seen(state, {{thread_of("<m@x>")}, false})));
    engine->start_account(account, imap::Credential::password(user.password));
    const auto inbox_flags = [&] {
        return test::doveadm({"fetch", "-u", user.name, "flags", "mailbox", "INBOX"});
    };
    EXPECT_TRUE(eventually([&] {
        const auto flags = inbox_flags();
        return on_server(user, "INBOX") == std::vector<std::string>{"<m@x>"} &&
               flags.find("\\Flagged") != std::string::npos &&
               flags.find("\\Seen") == std::string::npos;
    })) << inbox_flags();
    EXPECT_EQ(on_server(user, "Trash"), std::vector<std::string>{"<old@x>"});
}
