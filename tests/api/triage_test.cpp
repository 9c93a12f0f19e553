// Moving, deleting, undoing and marking conversations, and the Waiting-on list, on a real
// database without a server: what the rows say afterwards, what the commands answer and what
// they announce.

#include "api/command_fixture.hpp"
#include "api/state/services.hpp"
#include "api/triage/marking.hpp"
#include "api/triage/triage.hpp"
#include "api/triage/waiting.hpp"
#include "store/accounts.hpp"
#include "store/mail_fixture.hpp"
#include "store/store_fixture.hpp"
#include "support/run_task.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace wh;
using namespace wh::api;
namespace a = wh::api::args;

namespace {

// Commands stamp rows with this fixed time, so checks on pendingSince, pinnedAt and snoozes can
// compare exact values. It lies far above the message dates, which run from 0 to a few thousand.
constexpr std::int64_t now = 1'700'000'000'000;

class Triage : public test::CommandDatabase {
protected:
    void SetUp() override
    {
        // Names the MailDatabase step directly, so a set-up of CommandDatabase itself would not
        // run here. The lines below add what the commands need: a second account, the account
        // settings and the connected state.
        test::MailDatabase::SetUp();
        add_account("acct-2", "me2@example.com");
        configure_accounts();
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body. A broken
        // account list shows up as this one message instead of as many puzzling ones.
        ASSERT_TRUE(store::all_accounts(*db)) << store::all_accounts(*db).error().sentence();
        connect_state(now);
    }

    // Blocks until the command has finished on the fixture's runtime, so a test can look at the
    // rows straight afterwards.
    template <class T> std::expected<T, ApiError> call(BodyResult<T> body)
    {
        return test::run_task(runtime, std::move(body));
    }

    // Files one message and returns its id; `from` picks the sender.
    std::string file(const std::string& folder, std::int64_t uid, const std::string& message_id,
                     std::int64_t date, std::vector<std::string> refs = {},
                     const std::string& from = "anna@example.org",
                     const std::string& account = "acct-1")
    {
        // Every message gets the same subject. Conversations are therefore joined by `refs` alone,
        // and two messages without references stay apart.
        auto s = summary(message_id, "Plans", date, std::move(refs));
        s.from = {"Someone", from};
        auto filed = ingest(folder, uid, s, account);
        EXPECT_TRUE(filed);
        // Builds the row id from its parts, for example "acct-1/INBOX#3". Tests also write such
        // ids by hand to name rows that don't exist.
        return account + "/" + folder + "#" + std::to_string(uid);
    }

    // Gives nullopt when the column is NULL, which means that no move, deletion or restore is
    // under way for the message.
    std::optional<std::string> pending(const std::string& id)
    {
        return value<std::optional<std::string>>("SELECT pendingAction FROM message WHERE id = ?",
                                                 id);
    }

    // Empties the event queue and returns the accounts named in MailboxChanged events, in order
    // and with repeats. Because reading uses the events up, tests also call it just before a
    // command to throw away earlier announcements.
    std::vector<std::string> changed_accounts()
    {
        std::vector<std::string> seen;
        // A received entry may hold no event, hence the second check before the variant is looked
        // at. Events of other kinds are dropped.
        while (auto next = events->try_recv())
            if (*next)
                if (auto* changed = std::get_if<sync::app_event::MailboxChanged>(&**next))
                    seen.push_back(changed->accountId);
        return seen;
    }
};

// A conversation with a received message in the Inbox, the user's reply in Sent and a draft.
struct Conversation {
    std::string inbox, sent, draft, thread;
};

} // namespace

class TriageMove : public Triage {
protected:
    // The three messages share one uid, which is possible because each lies in a different folder.
    // With a base of 1000 their dates are 1000, 1010 and 1020, so the draft is the newest. `tag`
    // and `base` must both be new for each conversation in a test, as Message-IDs come from one
    // and row ids from the other.
    Conversation conversation(const std::string& tag, std::int64_t base = 1'000)
    {
        Conversation c;
        c.inbox = file("INBOX", base, "<" + tag + "-1@x>", base);
        c.sent = file("Sent", base, "<" + tag + "-2@x>", base + 10, {"<" + tag + "-1@x>"},
                      "me@example.com");
        c.draft = file("Drafts", base, "<" + tag + "-3@x>", base + 20,
                       {"<" + tag + "-1@x>", "<" + tag + "-2@x>"}, "me@example.com");
        c.thread = thread_of(c.inbox);
        // The references must have joined all three. Otherwise a test that expects just one of
        // them to move would pass without proving anything.
        EXPECT_EQ(thread_of(c.sent), c.thread);
        EXPECT_EQ(thread_of(c.draft), c.thread);
        return c;
    }

    // Two conversations in `folder` that an Inbox reply citing both merged into the older one.
    struct Merged {
        // `absorbed` is the conversation id that the second message had before the merge, and
        // `merged` is the id that both messages carry afterwards.
        std::string older, absorbed_message, absorbed, merged;
    };
    // The third message is filed in the Inbox whatever `folder` is. With "Trash" the merged
    // conversation therefore has two trashed messages and one outside Trash.
    Merged merged_conversations(const std::string& folder, const std::string& tag)
    {
        Merged m;
        m.older = file(folder, 1, "<" + tag + "1@x>", 100);
        m.absorbed_message = file(folder, 2, "<" + tag + "2@x>", 200);
        // Has to be read before the next message is filed: the merge rewrites the threadID of this
        // row, and the old id could not be found afterwards.
        m.absorbed = thread_of(m.absorbed_message);
        file("INBOX", 3, "<" + tag + "3@x>", 300, {"<" + tag + "1@x>", "<" + tag + "2@x>"});
        m.merged = thread_of(m.older);
        EXPECT_NE(m.absorbed, m.merged);
        EXPECT_EQ(thread_of(m.absorbed_message), m.merged);
        return m;
    }
};

TEST_F(TriageMove, TheViewMovedFromPicksWhichMessagesMove)
{
    struct Case {
        std::optional<a::Mailbox> from;
        std::string expect; // "inbox", "sent" or "draft"
    };
    // Without a view, or from the Inbox, the received message moves although the reply and the
    // draft are newer. Naming the Sent or Drafts folder by its id works like the view of that
    // name, and an id that matches no folder falls back to the received message.
    const Case cases[] = {
        {std::nullopt, "inbox"},
        {a::mailbox::Inbox{}, "inbox"},
        {a::mailbox::Sent{}, "sent"},
        {a::mailbox::Drafts{}, "draft"},
        {a::mailbox::Folder{"acct-1/Sent"}, "sent"},
        {a::mailbox::Folder{"acct-1/Drafts"}, "draft"},
        {a::mailbox::Folder{"acct-1/Gone"}, "inbox"},
    };
    std::int64_t base = 1'000;
    for (const auto& [from, expect] : cases) {
        const auto c = conversation("m" + std::to_string(base), base);
        // Gives the next case fresh uids, dates and Message-IDs, so the conversations of earlier
        // cases, already marked, can't affect it.
        base += 1'000;
        auto token = call(triage_move(state, {{c.thread}, from, a::destination::Trash{}}));
        ASSERT_TRUE(token) << token.error().message;
        const std::string& moved = expect == "inbox"  ? c.inbox
                                   : expect == "sent" ? c.sent
                                                      : c.draft;
        // The token must list exactly the row that was marked, since undo works from these ids.
        // The loop below checks that the other two messages stay unmarked.
        EXPECT_EQ(token->rowIds, std::vector<std::string>{moved}) << expect;
        for (const auto& id : {c.inbox, c.sent, c.draft})
            EXPECT_EQ(pending(id), id == moved ? std::optional<std::string>("trash") : std::nullopt)
                << expect << " " << id;
        EXPECT_EQ(value<std::int64_t>("SELECT pendingSince FROM message WHERE id = ?", moved), now);
    }
}

TEST_F(TriageMove, TokensDescribeTheMoveAndSkipMessagesAlreadyThere)
{
    const auto in_archive = file("Archive", 1, "<ar@x>", 100);
    const auto first = conversation("a", 1'000);
    const auto second = conversation("b", 2'000);

    auto archived =
        call(triage_move(state, {{thread_of(in_archive)}, {}, a::destination::Archive{}}));
    ASSERT_TRUE(archived);
    // The count and the sentence speak of the conversations asked for, not of rows marked. One
    // archived conversation gives "Archived 1 conversation" although nothing had to move and the
    // row list is empty.
    EXPECT_EQ(*archived, (a::UndoToken{{}, "Archived 1 conversation", "archive", 1, std::nullopt}));
    EXPECT_EQ(pending(in_archive), std::nullopt);

    auto trashed =
        call(triage_move(state, {{first.thread, second.thread}, {}, a::destination::Trash{}}));
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->description, "Moved 2 conversations to Trash");
    EXPECT_EQ(trashed->kind, "trash");
    EXPECT_EQ(trashed->count, 2u);
    // Each conversation holds three messages but gives up one, so two conversations make two rows,
    // in the order in which they were asked for.
    EXPECT_EQ(trashed->rowIds, (std::vector<std::string>{first.inbox, second.inbox}));

    // A folder destination compares folder ids and names the folder when it exists.
    const auto junk = file("Junk", 1, "<j@x>", 100);
    // The message already lies in this very folder, so no row is marked, yet the token still
    // carries the folder's name in its last field.
    auto to_folder = call(triage_move(
        state, {{thread_of(junk)}, {a::mailbox::Junk{}}, a::destination::Folder{"acct-1/Junk"}}));
    ASSERT_TRUE(to_folder);
    EXPECT_EQ(*to_folder,
              (a::UndoToken{{}, "Moved 1 conversation", "folder", 1, std::string("Junk")}));
    // A folder that is gone, or one of another account, could never take the mail: refused
    // with nothing marked.
    sql("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-2/Bills', 'acct-2', "
        "'Bills', 'other')");
    // The second folder does exist, in the other account, so the two refusals need different
    // sentences: one for a missing folder and one for a folder out of reach.
    const std::pair<std::string, std::string_view> refusals[] = {
        {"acct-1/Nowhere", folder_gone_sentence},
        {"acct-2/Bills", other_account_folder_sentence},
    };
    for (const auto& [folder, sentence] : refusals) {
        auto refused = call(triage_move(state, {{thread_of(junk)}, {}, a::destination::Folder{folder}}));
        ASSERT_FALSE(refused) << folder;
        EXPECT_EQ(refused.error().message, sentence);
        EXPECT_EQ(pending(junk), std::nullopt);
    }

    // Rows already waiting for the server are not taken again.
    auto again = call(triage_move(state, {{first.thread}, {}, a::destination::Junk{}}));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->rowIds.empty());
    EXPECT_EQ(pending(first.inbox), "trash");
}

// A list shown before a merge names the conversation that was absorbed: the move takes the
// conversation it is part of now, once, and the undo token counts it once.
TEST_F(TriageMove, AMoveFollowsAConversationIntoItsMerge)
{
    // The bindings follow the order of the members of Merged, so reordering that struct would
    // silently swap these strings.
    const auto [older, absorbed_message, absorbed, merged] = merged_conversations("INBOX", "o");

    auto token = call(triage_move(state, {{absorbed}, {}, a::destination::Archive{}}));
    ASSERT_TRUE(token) << token.error().message;
    // Three rows: the two original messages and the reply that joined them. The outdated id stands
    // for the whole merged conversation, not just for the message that once had it.
    EXPECT_EQ(token->rowIds.size(), 3u);
    EXPECT_EQ(pending(absorbed_message), "archive");
    EXPECT_EQ(pending(older), "archive");

    // Both ids now lead to the same conversation, so the count is 1 and not 2. Its rows are
    // already marked "archive", which doesn't make the command fail.
    auto both = call(triage_move(state, {{absorbed, merged}, {}, a::destination::Trash{}}));
    ASSERT_TRUE(both) << both.error().message;
    EXPECT_EQ(both->count, 1u);
    EXPECT_EQ(both->description, "Moved 1 conversation to Trash");
}

// Two conversations of a database on disk, and a message that merges them filed while a
// command runs: the command reads the conversations before the merge is committed and changes
// them after it.
class DuringAMerge : public test::AppStateFolder {
protected:
    // Files two messages without references, which start separate conversations. The id of the
    // second is kept, because the merge in each test makes it outdated.
    void SetUp() override
    {
        test::AppStateFolder::SetUp();
        file(1, "<o1@x>", 100);
        file(2, "<m1@x>", 200);
        absorbed = thread_of("a/INBOX#2");
        ASSERT_NE(absorbed, thread_of("a/INBOX#1"));
    }

    static mime::MessageSummary message(const std::string& id, std::int64_t date_ms,
                                        std::vector<std::string> references = {})
    {
        mime::MessageSummary s;
        s.messageID = id;
        s.subject = "Plans";
        s.from = {"Anna", "anna@example.org"};
        s.date = test::at_ms(date_ms);
        s.references = std::move(references);
        return s;
    }

    // Each message goes in through a write transaction of its own, so it is committed before the
    // next one is filed.
    void file(std::int64_t uid, const std::string& id, std::int64_t date_ms,
              std::vector<std::string> references = {})
    {
        auto filed = store->write_transaction([&](platform::Connection& c) {
            return store::ingest_message(c, "a", "a/INBOX", uid,
                                         message(id, date_ms, std::move(references)));
        });
        // Two things are checked: that the transaction went through, and that the ingest inside it
        // reported the message as filed.
        ASSERT_TRUE(filed && *filed);
    }

    template <class T, class... Args> T value(std::string_view text, const Args&... args)
    {
        auto v = store->read_transaction([&](platform::Connection& c) -> store::StoreResult<T> {
            return store::from_sql(c.query_value<T>(text, args...));
        });
        // A failed query is recorded without ending the test, and an empty value is returned so
        // that the caller has something to compare.
        EXPECT_TRUE(v) << text;
        return v ? *v : T{};
    }
    std::string thread_of(const std::string& message_id)
    {
        return value<std::string>("SELECT threadID FROM message WHERE id = ?", message_id);
    }

    // Runs `command` while the merging message is being filed.
    template <class Command> auto while_merging(Command command)
    {
        // The promise tells the main thread that the merging message is written but not yet
        // committed, which is the moment at which the command has to start.
        std::promise<void> filing;
        std::thread writer([&] {
            auto filed = store->write_transaction([&](platform::Connection& c) {
                auto joined = store::ingest_message(c, "a", "a/INBOX", 3,
                                                    message("<j1@x>", 300, {"<o1@x>", "<m1@x>"}));
                // Signals from inside the transaction. If the signal came after it, the command
                // could start once the merge was committed and would read the new conversation id
                // from the beginning.
                filing.set_value();
                // Keeps the transaction open long enough for the command to read the old
                // conversations. The command's own change then falls after the commit. A much
                // shorter pause could let the commit win, and the test would no longer cover this
                // order.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return joined;
            });
            EXPECT_TRUE(filed && *filed);
        });
        filing.get_future().wait();
        // The command is created here and not by the caller, so that none of its work begins
        // before the signal.
        auto result = test::run_task(runtime, command());
        // The writer uses `filing` and the fixture by reference, so it must have ended before this
        // function returns. Joining also makes sure that the merge is committed before the check
        // below.
        writer.join();
        // Proves that the merge took place. Without it, a message that failed to join the others
        // would let the test pass for the wrong reason.
        EXPECT_NE(thread_of("a/INBOX#2"), absorbed);
        return result;
    }

    // The conversation id of the second message before any merge, which the commands are given
    // after it has gone out of date.
    std::string absorbed;
};

TEST_F(DuringAMerge, AMoveReachesTheConversationMergedMeanwhile)
{
    auto token = while_merging(
        [&] { return triage_move(*state, {{absorbed}, {}, a::destination::Archive{}}); });
    ASSERT_TRUE(token) << token.error().message;
    // The third row is the merging message itself. It was not yet committed when the command
    // started, so the rows must be picked from the state after the merge.
    EXPECT_EQ(token->rowIds.size(), 3u);
    EXPECT_EQ(value<std::optional<std::string>>(
                  "SELECT pendingAction FROM message WHERE id = 'a/INBOX#2'"),
              "archive");
}

TEST_F(DuringAMerge, MarkingReadReachesTheConversationMergedMeanwhile)
{
    ASSERT_TRUE(while_merging([&] { return messages_set_seen(*state, {{absorbed}, true}); }));
    // The smallest value is 1 only when every message in the database is read, so this covers all
    // three, including the one filed while the command ran.
    EXPECT_EQ(value<std::int64_t>("SELECT min(isSeen) FROM message"), 1);
}

TEST_F(TriageMove, LongListsOfConversationsMoveInOneGo)
{
    std::vector<std::string> threads;
    std::vector<std::string> ids;
    // One message per conversation, so 1200 conversations give 1200 rows. Dates rise by 10 with
    // each message, from 0 to 11990, which makes filing order and date order the same for the
    // comparison of ids below.
    for (int i = 0; i < 1'200; ++i) {
        ids.push_back(file("INBOX", i + 1, "<long" + std::to_string(i) + "@x>", 10 * i));
        threads.push_back(thread_of(ids.back()));
    }
    auto token = call(triage_move(state, {threads, {}, a::destination::Archive{}}));
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->rowIds, ids);
    EXPECT_EQ(token->count, 1'200u);
    EXPECT_EQ(token->description, "Archived 1200 conversations");
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM message WHERE pendingAction = 'archive'"),
              1'200);
}

TEST_F(TriageMove, UndoClearsWaitingMovesAndReversesDoneOnes)
{
    const auto waiting = file("INBOX", 1, "<w@x>", 100);
    const auto done = file("INBOX", 2, "<d@x>", 200);
    const auto untouched = file("INBOX", 3, "<u@x>", 300);
    auto token = call(
        triage_move(state, {{thread_of(waiting), thread_of(done)}, {}, a::destination::Archive{}}));
    ASSERT_TRUE(token);
    // Plays the part of the server having carried out the move. The other message keeps its
    // "archive" mark, so a single undo meets both situations.
    sql("UPDATE message SET pendingAction = 'moved' WHERE id = ?", done);
    // Throws away what the move announced, so that the check below sees the undo's announcements
    // alone.
    changed_accounts();

    // Adds a message that was never moved and a row that doesn't exist. Undo must leave the first
    // alone and pass over the second without failing the rest.
    token->rowIds.push_back(untouched);
    token->rowIds.push_back("acct-1/INBOX#999");
    ASSERT_TRUE(call(triage_undo(state, *token)));
    EXPECT_EQ(pending(waiting), std::nullopt);
    EXPECT_EQ(value<std::optional<std::int64_t>>("SELECT pendingSince FROM message WHERE id = ?",
                                                 waiting),
              std::nullopt);
    // A move the server has already done can't be taken back by clearing the mark. The row is
    // marked "restore", which asks for the message to be moved back.
    EXPECT_EQ(pending(done), "restore");
    EXPECT_EQ(pending(untouched), std::nullopt);
    // Both accounts are announced although every message in the move belongs to acct-1.
    EXPECT_EQ(changed_accounts(), (std::vector<std::string>{"acct-1", "acct-2"}));

    // A message back in place has nothing left to undo; once the engine has finished with
    // every message of the move, undo says so rather than succeed.
    EXPECT_TRUE(call(triage_undo(state, {{waiting}, "Archived", "archive", 1, {}})));
    // With this row gone, neither id in the next token leads to a message, and that is what turns
    // undo into an error. A single row that still exists, like the one just before, is enough for
    // success.
    sql("DELETE FROM message WHERE id = ?", done);
    auto late = call(triage_undo(state, {{done, "acct-1/INBOX#999"}, "Archived", "archive", 2, {}}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, undo_too_late_sentence);
    // A move that marked nothing has nothing to take back.
    EXPECT_TRUE(call(triage_undo(state, {{}, "Archived", "archive", 1, {}})));
}

// The user archived, the server moved the message, the user took it back and archives again
// before the worker has moved it back: the move back is called off instead of the message
// returning to the Inbox. A move elsewhere calls it off too and moves the copy in Archive;
// undoing that move asks for the move back again.
TEST_F(TriageMove, MovingAgainWhileAnUndoIsUnderWay)
{
    const auto message = file("INBOX", 1, "<back@x>", 100);
    const auto copy = file("Archive", 7, "<back@x>", 100);
    // Sets up a move back that is still to be done. The Inbox row is marked "restore" and points
    // by folder and uid to row 7 in Archive, where the message really lies. The old pendingSince
    // of 5 makes a fresh stamp easy to tell apart.
    sql("UPDATE message SET pendingAction = 'restore', pendingSince = 5, movedToFolder = "
        "'Archive', movedToUID = 7 WHERE id = ?",
        message);
    const auto thread = thread_of(message);

    auto trashed = call(triage_move(state, {{thread}, {}, a::destination::Trash{}}));
    ASSERT_TRUE(trashed);
    // Two rows change for one message: the Inbox row goes from "restore" back to "moved", which
    // calls off the move back, and the copy in Archive gets the new mark. Both must be in the
    // token, or undo could not reverse both.
    EXPECT_EQ(trashed->rowIds, (std::vector<std::string>{message, copy}));
    EXPECT_EQ(pending(message), "moved");
    EXPECT_EQ(pending(copy), "trash");
    ASSERT_TRUE(call(triage_undo(state, *trashed)));
    // Undo treats each row by its own state: "moved" becomes "restore" again, while "trash" on the
    // copy, not yet carried out, is simply cleared. That is the state the test started from.
    EXPECT_EQ(pending(message), "restore");
    EXPECT_EQ(pending(copy), std::nullopt);

    auto archived = call(triage_move(state, {{thread}, {}, a::destination::Archive{}}));
    ASSERT_TRUE(archived);
    // The copy already lies in Archive, so calling off the move back is all that is needed and the
    // copy keeps no mark.
    EXPECT_EQ(archived->rowIds, std::vector<std::string>{message});
    EXPECT_EQ(pending(message), "moved");
    EXPECT_EQ(pending(copy), std::nullopt);
    // The stamp moves from 5 to the current time, as the row has changed state again.
    EXPECT_EQ(value<std::int64_t>("SELECT pendingSince FROM message WHERE id = ?", message), now);
    ASSERT_TRUE(call(triage_undo(state, *archived)));
    EXPECT_EQ(pending(message), "restore");

    // The same by folder: Archive named as a folder.
    auto to_folder =
        call(triage_move(state, {{thread}, {}, a::destination::Folder{"acct-1/Archive"}}));
    ASSERT_TRUE(to_folder);
    EXPECT_EQ(to_folder->rowIds, std::vector<std::string>{message});
    EXPECT_EQ(pending(message), "moved");

    // A server that does not say where it put the message: its copy is found by Message-ID.
    sql("UPDATE message SET pendingAction = 'restore', movedToUID = NULL WHERE id = ?", message);
    auto junked = call(triage_move(state, {{thread}, {}, a::destination::Junk{}}));
    ASSERT_TRUE(junked);
    // Without a uid the result must be the same as for Trash above: both rows are in the token,
    // the old one "moved" and the copy marked with the new destination.
    EXPECT_EQ(junked->rowIds, (std::vector<std::string>{message, copy}));
    EXPECT_EQ(pending(message), "moved");
    EXPECT_EQ(pending(copy), "junk");
}

TEST_F(TriageMove, DeleteForeverMarksOnlyTrashedMessages)
{
    const auto inbox = file("INBOX", 1, "<p1@x>", 100);
    const auto trash = file("Trash", 1, "<p2@x>", 200, {"<p1@x>"});
    ASSERT_EQ(thread_of(trash), thread_of(inbox));
    auto token = call(triage_delete_forever(state, {{thread_of(inbox), "no-such-thread"}}));
    ASSERT_TRUE(token);
    // The row list is empty although a message was marked, so the token offers nothing to undo.
    // The count is 2 because it includes the conversation id that matches nothing.
    EXPECT_EQ(
        *token,
        (a::UndoToken{{}, "Deleted 2 conversations forever", "deleteForever", 2, std::nullopt}));
    EXPECT_EQ(pending(trash), "purge");
    EXPECT_EQ(pending(inbox), std::nullopt);
    EXPECT_EQ(changed_accounts(), (std::vector<std::string>{"acct-1", "acct-2"}));

    // Taken back out of Trash by an undo the worker has not carried out yet: deleting its copy
    // in Trash for ever calls the move back off. Another message on its way back still goes.
    const auto back = file("INBOX", 2, "<back@x>", 300);
    const auto copy = file("Trash", 5, "<back@x>", 300);
    const auto other = file("INBOX", 3, "<other@x>", 400);
    // A server that does not say where it put a message: found by its Message-ID.
    const auto unnumbered = file("INBOX", 4, "<unnumbered@x>", 500);
    const auto unnumbered_copy = file("Trash", 8, "<unnumbered@x>", 500);
    // The uid is put into the statement as text rather than bound, so that the same helper can
    // write the word NULL for a message whose new uid is unknown.
    const auto restore = [&](const std::string& id, const char* uid) {
        sql(std::string("UPDATE message SET pendingAction = 'restore', pendingSince = 5, "
                        "movedToFolder = 'Trash', movedToUID = ") +
                uid + " WHERE id = ?",
            id);
    };
    restore(back, "5");
    // This message points to uid 6 in Trash, where no copy was filed, and its conversation is not
    // among those deleted. Its "restore" must survive, which shows that moves back are called off
    // message by message and not for the whole folder.
    restore(other, "6");
    restore(unnumbered, "NULL");
    ASSERT_TRUE(
        call(triage_delete_forever(state, {{thread_of(copy), thread_of(unnumbered_copy)}})));
    EXPECT_EQ(pending(copy), "purge");
    // The row pointed to uid 5 in Trash, the copy now being deleted. Left at "restore", it would
    // still ask for a message that is about to be gone.
    EXPECT_EQ(pending(back), "moved");
    EXPECT_EQ(pending(other), "restore");
    EXPECT_EQ(pending(unnumbered_copy), "purge");
    EXPECT_EQ(pending(unnumbered), "moved");
}

// A list shown before a merge names the absorbed conversation: its trashed mail is deleted.
TEST_F(TriageMove, DeleteForeverFollowsAConversationIntoItsMerge)
{
    const auto [older, absorbed_message, absorbed, merged] = merged_conversations("Trash", "q");

    ASSERT_TRUE(call(triage_delete_forever(state, {{absorbed}})));
    EXPECT_EQ(pending(absorbed_message), "purge");
    EXPECT_EQ(pending(older), "purge");
    // The two ids name one conversation, so the sentence says 1. That its trashed messages are
    // already marked "purge" is no error.
    auto both = call(triage_delete_forever(state, {{absorbed, merged}}));
    ASSERT_TRUE(both) << both.error().message;
    EXPECT_EQ(both->description, "Deleted 1 conversation forever");
}

TEST_F(Triage, CommandsAnswerPlainSentencesWhenTheyCannotRun)
{
    // A state with no services connected. Every command has to answer with a sentence instead of
    // reaching for a store that isn't there.
    AppState bare;
    // A failed ASSERT inside this lambda leaves the lambda alone, so the remaining commands are
    // still tried.
    auto not_ready = [](const auto& result) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "This part of WrenHollow isn't ready yet.");
    };
    not_ready(call(triage_move(bare, {{"t"}, {}, a::destination::Trash{}})));
    not_ready(call(triage_undo(bare, {})));
    not_ready(call(triage_delete_forever(bare, {{"t"}})));
    not_ready(call(folder_empty(bare, {"acct-1/Trash"})));
    not_ready(call(messages_set_seen(bare, {{"t"}, true})));
    not_ready(call(messages_set_flagged(bare, {{"t"}, true})));
    not_ready(call(messages_set_pinned(bare, {{"t"}, true})));
    not_ready(call(triage_snooze(bare, {{"t"}, std::nullopt})));
    not_ready(call(waiting_stop(bare, {{"t"}})));
    not_ready(call(waiting_restore(bare, {})));
    not_ready(call(settings_hygiene(bare)));
    not_ready(call(settings_set_hygiene(bare, {3})));

    auto gone = call(folder_empty(state, {"acct-1/Nowhere"}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "This folder isn't here any more.");
    // Without a running worker nothing can be removed from the server.
    auto offline = call(folder_empty(state, {"acct-1/Trash"}));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().message, "This account isn't connected. Sign in again first.");

    // A failing write rolls back and reports the database's sentence.
    const auto id = file("INBOX", 1, "<f@x>", 100);
    // Makes any UPDATE on the message table fail from here on, so it has to come after the message
    // is filed. The move then fails in the middle of its write.
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON message BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto refused = call(triage_move(state, {{thread_of(id)}, {}, a::destination::Trash{}}));
    ASSERT_FALSE(refused);
    // Just the beginning is compared, as the rest of the sentence comes from the database.
    EXPECT_TRUE(refused.error().message.starts_with("The mail database couldn't be read: "))
        << refused.error().message;
    EXPECT_EQ(pending(id), std::nullopt);
    // Nothing has emptied the queue in this test, so this also covers the refused commands above:
    // a command that changes nothing must announce nothing.
    EXPECT_TRUE(changed_accounts().empty());
}

// ---- Read, flagged, pinned and snoozed.

class Marking : public Triage {};

TEST_F(Marking, UnreadPicksTheNewestMessageFromSomeoneElse)
{
    const auto theirs = file("INBOX", 1, "<r1@x>", 100);
    const auto trashed = file("INBOX", 2, "<r2@x>", 150, {"<r1@x>"});
    // The address is in capitals on purpose. It must still count as the user's own, or this reply
    // of date 200 would be picked as the newest message from someone else.
    const auto mine = file("Sent", 1, "<r3@x>", 200, {"<r1@x>", "<r2@x>"}, "ME@example.com");
    // Moved on the server already, its copy not yet here: its place in the Inbox is gone.
    const auto moved = file("INBOX", 4, "<r4@x>", 300, {"<r1@x>"});
    const auto own_only_old = file("Sent", 2, "<o1@x>", 100, {}, "me@example.com");
    // Sent from the address of the second account. Own mail is judged against all accounts, so
    // this conversation has no message from anyone else.
    const auto own_only_new = file("Sent", 3, "<o2@x>", 200, {"<o1@x>"}, "me2@example.com");
    // Starts with everything read and nothing waiting to be sent, so that any row changed below
    // was changed by the command.
    sql("UPDATE message SET isSeen = 1, hasPendingFlags = 0");
    sql("UPDATE message SET pendingAction = 'trash' WHERE id = ?", trashed);
    sql("UPDATE message SET pendingAction = 'moved', movedToFolder = 'Work' WHERE id = ?", moved);

    ASSERT_TRUE(
        call(messages_set_seen(state, {{thread_of(theirs), thread_of(own_only_old)}, false})));
    // In the first conversation the message of date 300 has left its place, 200 is the user's own
    // and 150 is on its way to Trash, which leaves the one of date 100. The second has nothing but
    // own mail, so its newest message is taken instead.
    for (const auto& [id, unread] : {std::pair{theirs, true},
                                     {trashed, false},
                                     {moved, false},
                                     {mine, false},
                                     {own_only_old, false},
                                     {own_only_new, true}}) {
        EXPECT_EQ(value<std::int64_t>("SELECT isSeen FROM message WHERE id = ?", id),
                  unread ? 0 : 1)
            << id;
        EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", id),
                  unread ? 1 : 0)
            << id;
    }
    EXPECT_EQ(changed_accounts(), (std::vector<std::string>{"acct-1", "acct-2"}));
}

TEST_F(Marking, ReadMarksEveryUnreadMessageInAnyFolder)
{
    const auto inbox = file("INBOX", 1, "<s1@x>", 100);
    const auto archive = file("Archive", 1, "<s2@x>", 200, {"<s1@x>"});
    const auto already = file("Archive", 2, "<s3@x>", 300, {"<s1@x>", "<s2@x>"});
    sql("UPDATE message SET isSeen = 0, hasPendingFlags = 0");
    sql("UPDATE message SET isSeen = 1 WHERE id = ?", already);

    ASSERT_TRUE(call(messages_set_seen(state, {{thread_of(inbox)}, true})));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM message WHERE isSeen = 1"), 3);
    EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", inbox), 1);
    EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", archive), 1);
    // This message was read beforehand. The pending flag marks changes still to be sent, so a row
    // whose state didn't change must not get it.
    EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", already), 0);
}

TEST_F(Marking, FlagGoesOnTheNewestMessageAndUnflagClearsAll)
{
    const auto first = file("INBOX", 1, "<f1@x>", 100);
    const auto reply = file("Sent", 1, "<f2@x>", 200, {"<f1@x>"}, "me@example.com");
    const auto purged = file("INBOX", 2, "<f3@x>", 300, {"<f1@x>", "<f2@x>"});
    const auto moved = file("INBOX", 3, "<f4@x>", 400, {"<f1@x>"});
    sql("UPDATE message SET isFlagged = 0, hasPendingFlags = 0");
    sql("UPDATE message SET pendingAction = 'purge' WHERE id = ?", purged);
    sql("UPDATE message SET pendingAction = 'moved', movedToFolder = 'Work' WHERE id = ?", moved);
    const auto thread = thread_of(first);

    ASSERT_TRUE(call(messages_set_flagged(state, {{thread}, true})));
    // The messages of dates 400 and 300 are moved and being purged, so the flag goes to the one of
    // date 200. That is the user's own reply: unlike the unread mark, the flag doesn't pass over
    // own mail.
    EXPECT_EQ(value<std::string>("SELECT group_concat(id) FROM message WHERE isFlagged = 1"),
              reply);

    // Gives the conversation a second flagged message, so that removing the flag has to reach more
    // than the newest one.
    sql("UPDATE message SET isFlagged = 1 WHERE id = ?", first);
    ASSERT_TRUE(call(messages_set_flagged(state, {{thread}, false})));
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM message WHERE isFlagged = 1"), 0);
    // The purged message has no flag to lose and must not be queued for a flag change either.
    EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", purged), 0);
}

// A reply the server filed as junk, or one in Trash, is not where the user looks for flagged
// or unread mail: the flag and the unread mark go on the newest message elsewhere, so that
// the Flagged view and the Inbox count show the conversation. A conversation that lies wholly
// in Trash still gets them.
TEST_F(Marking, FlagAndUnreadPassOverTrashAndJunkWhileTheConversationHasMailElsewhere)
{
    const auto first = file("INBOX", 1, "<j1@x>", 100);
    const auto junk = file("Junk", 1, "<j2@x>", 200, {"<j1@x>"});
    const auto trashed = file("Trash", 1, "<j3@x>", 300, {"<j1@x>"});
    const auto binned = file("Trash", 2, "<b1@x>", 100);
    const auto binned_reply = file("Trash", 3, "<b2@x>", 200, {"<b1@x>"});
    sql("UPDATE message SET isFlagged = 0, hasPendingFlags = 0");

    ASSERT_TRUE(
        call(messages_set_flagged(state, {{thread_of(first), thread_of(binned)}, true})));
    // The inner query sorts the ids first so that the joined text is predictable: "acct-1/INBOX#1"
    // comes before "acct-1/Trash#3". The first conversation skips dates 300 and 200 in Trash and
    // Junk, while the second lies wholly in Trash and gets its newest message.
    EXPECT_EQ(value<std::string>("SELECT group_concat(id) FROM (SELECT id FROM message "
                                 "WHERE isFlagged = 1 ORDER BY id)"),
              first + "," + binned_reply);
    EXPECT_EQ(value<std::int64_t>("SELECT isFlagged FROM message WHERE id = ?", junk), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT isFlagged FROM message WHERE id = ?", trashed), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT isFlagged FROM message WHERE id = ?", binned), 0);

    // All of these messages come from someone else, so the rule about own mail plays no part and
    // the folder alone decides. The result has to be the same pair as for the flag.
    sql("UPDATE message SET isSeen = 1");
    ASSERT_TRUE(call(messages_set_seen(state, {{thread_of(first), thread_of(binned)}, false})));
    EXPECT_EQ(value<std::string>("SELECT group_concat(id) FROM (SELECT id FROM message "
                                 "WHERE isSeen = 0 ORDER BY id)"),
              first + "," + binned_reply);
}

TEST_F(Marking, PinsAndSnoozesLiveOnTheConversation)
{
    // No message belongs to "t1" or "t2". Pins and snoozes are kept in threadState by conversation
    // id and don't need any mail to exist.
    ASSERT_TRUE(call(messages_set_pinned(state, {{"t1"}, true})));
    // Moves the clock on by 5 ms, so that pinning a second time can be told from the first:
    // pinnedAt must hold the later time.
    set_clock(state, std::make_shared<platform::TestClock>(now + 5));
    ASSERT_TRUE(call(messages_set_pinned(state, {{"t1"}, true})));
    ASSERT_TRUE(call(messages_set_pinned(state, {{"t2"}, false})));
    EXPECT_EQ(value<std::int64_t>("SELECT pinnedAt FROM threadState WHERE threadID = 't1'"),
              now + 5);
    EXPECT_EQ(value<std::optional<std::int64_t>>(
                  "SELECT pinnedAt FROM threadState WHERE threadID = 't2'"),
              std::nullopt);

    struct Case {
        std::int64_t until;
        bool accepted;
    };
    // Both limits are themselves allowed, and one millisecond beyond either is refused. The last
    // case, 5, lies far in the past and is still accepted, so the command doesn't require a time
    // after now.
    for (const auto [until, accepted] : {Case{latest_snooze_ms, true},
                                         {latest_snooze_ms + 1, false},
                                         {earliest_snooze_ms, true},
                                         {earliest_snooze_ms - 1, false},
                                         {5, true}}) {
        auto snoozed = call(triage_snooze(state, {{"t1"}, until}));
        EXPECT_EQ(bool(snoozed), accepted) << until;
        if (!accepted) {
            EXPECT_EQ(snoozed.error().message, "That isn't a time to snooze until.");
            continue;
        }
        EXPECT_EQ(value<std::int64_t>("SELECT snoozedUntil FROM threadState WHERE threadID = 't1'"),
                  until);
    }

    changed_accounts();
    ASSERT_TRUE(call(triage_snooze(state, {{"t1", "never-snoozed"}, std::nullopt})));
    EXPECT_EQ(value<std::optional<std::int64_t>>(
                  "SELECT snoozedUntil FROM threadState WHERE threadID = 't1'"),
              std::nullopt);
    // Three conversation ids were named in this test but two rows exist, so clearing a mark that
    // was never set doesn't always leave a row behind.
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM threadState"), 2);
    EXPECT_EQ(changed_accounts(), (std::vector<std::string>{"acct-1", "acct-2"}));
}

// A list shown before a merge names the absorbed conversation: pins, snoozes, flags and the end
// of a wait reach the conversation it is part of now.
TEST_F(Marking, MarksFollowAConversationIntoItsMerge)
{
    const auto older = file("INBOX", 1, "<o1@x>", 100);
    const auto absorbed_message = file("INBOX", 2, "<m1@x>", 200);
    // Kept from before the joining message is filed, since the message carries another
    // conversation id from then on.
    const std::string absorbed = thread_of(absorbed_message);
    const auto joining = file("INBOX", 3, "<j1@x>", 300, {"<o1@x>", "<m1@x>"});
    const std::string merged = thread_of(older);
    ASSERT_NE(absorbed, merged);
    // A column name can't be bound as a parameter, so it is put into the text, while the id is
    // bound. The lookup uses the current id, which shows that a mark made under the old id arrived
    // there.
    auto merged_state = [&](const char* column) {
        return value<std::optional<std::int64_t>>(
            std::string("SELECT ") + column + " FROM threadState WHERE threadID = ?", merged);
    };

    ASSERT_TRUE(call(messages_set_pinned(state, {{absorbed}, true})));
    EXPECT_EQ(merged_state("pinnedAt"), now);
    ASSERT_TRUE(call(triage_snooze(state, {{absorbed}, now + 60'000})));
    EXPECT_EQ(merged_state("snoozedUntil"), now + 60'000);
    ASSERT_TRUE(call(triage_snooze(state, {{absorbed}, std::nullopt})));
    EXPECT_EQ(merged_state("snoozedUntil"), std::nullopt);
    ASSERT_TRUE(call(messages_set_flagged(state, {{absorbed}, true})));
    // The joining message has date 300 and is the newest in the merged conversation, so the flag
    // given under the old id lands on a message that never had that id.
    EXPECT_EQ(value<std::int64_t>("SELECT isFlagged FROM message WHERE id = ?", joining), 1);

    // Cites just the absorbed message and is filed after the merge. Ending the wait through the
    // old id must still find it.
    const auto waits = file("Sent", 1, "<s1@x>", 400, {"<m1@x>"}, "me@example.com");
    sql("UPDATE message SET expectsReply = 1 WHERE id = ?", waits);
    auto stopped = call(waiting_stop(state, {{absorbed}}));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->rowIds, std::vector<std::string>{waits});
}

// ---- Waiting on replies.

TEST_F(Triage, WaitingStopAndRestoreChangeOnlySentMessagesThatWait)
{
    const auto received = file("INBOX", 1, "<q1@x>", 100);
    const auto waits = file("Sent", 1, "<q2@x>", 200, {"<q1@x>"}, "me@example.com");
    const auto undecided = file("Sent", 2, "<q3@x>", 300, {"<q1@x>", "<q2@x>"}, "me@example.com");
    // The received message is marked as waiting too, so that being sent by the user is what
    // decides, not the column alone. The third message keeps NULL, meaning nothing has been
    // decided about it.
    sql("UPDATE message SET expectsReply = 1, expectsReplySource = 'model' WHERE id IN (?, ?)",
        received, waits);
    const auto thread = thread_of(received);

    auto token = call(waiting_stop(state, {{thread}}));
    ASSERT_TRUE(token);
    EXPECT_EQ(token->rowIds, std::vector<std::string>{waits});
    // Joins both columns into one text such as "1/model". In SQL, joining with NULL gives NULL, so
    // coalesce writes the word instead.
    auto reply_state = [&](const std::string& id) {
        return value<std::string>("SELECT coalesce(expectsReply, 'null') || '/' || "
                                  "coalesce(expectsReplySource, 'null') FROM message WHERE id = ?",
                                  id);
    };
    // The source changes to "user" along with the value, which records that the user and not the
    // model made this decision. The undecided message below stays "null/null" rather than becoming
    // 0.
    EXPECT_EQ(reply_state(waits), "0/user");
    EXPECT_EQ(reply_state(received), "1/model");
    EXPECT_EQ(reply_state(undecided), "null/null");

    auto empty = call(waiting_stop(state, {{}}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rowIds.empty());

    // Sets a source other than "user", so that the "user" found afterwards must have been written
    // by the restore.
    sql("UPDATE message SET expectsReplySource = 'rules' WHERE id = ?", waits);
    changed_accounts();
    // The second id matches no row. It is passed over, and the wait on the first is still put
    // back.
    ASSERT_TRUE(call(waiting_restore(state, {{waits, "acct-1/Sent#404"}})));
    EXPECT_EQ(reply_state(waits), "1/user");
    EXPECT_EQ(changed_accounts(), (std::vector<std::string>{"acct-1", "acct-2"}));
}

// Uses a real folder instead of the shared test database, because the setting is kept in a file
// next to the mail.
class Hygiene : public test::TempFolder {};

TEST_F(Hygiene, TheSettingIsClampedAndWrittenToItsFile)
{
    auto opened = store::MailStore::open(root);
    ASSERT_TRUE(opened) << opened.error().sentence();
    AppState state;
    auto mail = std::make_shared<MailServices>();
    // The store is the one service set here, and it is enough for both settings commands.
    mail->store = *opened;
    state.mail = mail;
    platform::Runtime runtime;
    auto call = [&](auto body) { return test::run_task(runtime, std::move(body)); };

    // Nothing has been saved in this new folder yet, so 3 is the default.
    EXPECT_EQ(call(settings_hygiene(state))->waitingOnDays, 3u);
    const auto file = root / "hygiene.json";
    // Values are kept between 1 and 14: 0 becomes 1, 30 becomes 14, and 7 passes unchanged. The
    // answer, the open store and the file must all agree on the kept value.
    for (const auto [asked, kept] : {std::pair{0u, 1u}, {30u, 14u}, {7u, 7u}}) {
        ASSERT_TRUE(call(settings_set_hygiene(state, {asked})));
        EXPECT_EQ(call(settings_hygiene(state))->waitingOnDays, kept);
        EXPECT_EQ((*opened)->waiting_on_days(), kept);
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        // Compares the whole text, so the two-space indent and the missing newline at the end are
        // part of what is fixed here.
        EXPECT_EQ(text.str(), "{\n  \"waitingOnDays\": " + std::to_string(kept) + "\n}");
    }
    // The owner alone may read or write the file.
    EXPECT_EQ(mode_of(file), 0600u);

    // A file that can't be written leaves the new value in effect and says why.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    auto refused = call(settings_set_hygiene(state, {5}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Settings couldn't be saved: "))
        << refused.error().message;
    // The refused save still leaves 5 as the answer, not the 7 saved last. An error from this
    // command therefore means that the value wasn't kept on disk, not that it wasn't applied.
    EXPECT_EQ(call(settings_hygiene(state))->waitingOnDays, 5u);
}
