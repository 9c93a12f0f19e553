// One pass of the reply-reminder loop over a real mail database, and the loop's wait for a
// listener.

#include "platform/runtime.hpp"
#include "store/mail_fixture.hpp"
#include "sync/outbox.hpp"
#include "sync/reminders.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace wh::sync {
namespace {

using test::at_ms;

// The outbox store writes the reminder rows and the pass reads them from the same `db`, so a test
// sees both sides: the events that reach `receiver` and the `fired` column left in the table.
class ReminderTest : public test::MailDatabase {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the store on the next line is built over `db`.
        MailDatabase::SetUp();
        outbox = make_outbox_store(db);
    }

    // Adds the row through the store, then sets `automatic` with plain SQL. A failed ASSERT here
    // leaves just this helper, and the test that called it runs on.
    void remind(const std::string& message_id, std::int64_t due_ms, bool automatic = false)
    {
        ASSERT_TRUE(outbox->add_reply_reminder(message_id, "acct-1", "subject of " + message_id,
                                               at_ms(500), at_ms(due_ms)));
        if (automatic)
            sql("UPDATE replyReminder SET automatic = 1 WHERE messageID = ?", message_id);
    }

    // A message the user sent to Bo.
    std::optional<store::IngestedMessage> sent(const std::string& message_id, std::int64_t date,
                                               std::vector<std::string> references = {})
    {
        auto s = summary(message_id, "Plans", date, std::move(references));
        s.from = {"Me", "me@example.com"};
        // The order matters: the announcement is expected to name Bo, the first of the two.
        s.to = {{"Bo", "bo@example.org"}, {"Cy", "cy@example.org"}};
        return ingest("Sent", date, s);
    }

    // Runs one pass with the clock set to `now_ms`, then empties the receiver, so the next call
    // returns nothing left over from this one. Items without a value and events of other kinds are
    // dropped.
    std::vector<app_event::ReplyReminder> pass(std::int64_t now_ms)
    {
        platform::TestClock clock(now_ms);
        run_reply_reminder_pass(events, *db, clock);
        std::vector<app_event::ReplyReminder> got;
        // The outer optional is empty once nothing is queued, which ends the loop; an item that
        // holds no value is skipped without ending it.
        while (auto next = receiver.try_recv())
            if (next->has_value())
                if (auto* reminder = std::get_if<app_event::ReplyReminder>(&**next))
                    got.push_back(*reminder);
        return got;
    }

    std::int64_t fired(const std::string& message_id)
    {
        return value<std::int64_t>("SELECT fired FROM replyReminder WHERE messageID = ?",
                                   message_id);
    }

    std::shared_ptr<OutboxStore> outbox;
    AppEventSender events = make_app_event_channel();
    // Subscribed while the fixture is built, before a pass can send. It must stay declared after
    // `events`, since members are initialised in the order they are declared.
    AppEventReceiver receiver = events.subscribe();
};

TEST_F(ReminderTest, AnnouncesDueUnansweredRemindersInOrderAndFiresEachOnce)
{
    auto waiting = sent("<waiting@example.com>", 1'000);
    ASSERT_TRUE(waiting);
    remind("<waiting@example.com>", 5'000);
    remind("<gone@example.com>", 4'000);
    remind("<also-due@example.com>", 5'000);
    // One millisecond past the pass at 5000, while the two due at exactly 5000 are announced: the
    // limit is inclusive.
    remind("<later@example.com>", 5'001);

    auto got = pass(5'000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].messageId, "<gone@example.com>");
    EXPECT_EQ(got[0].threadId, std::nullopt) << "the message is not stored";
    EXPECT_EQ(got[0].recipient, std::nullopt);
    // This is the time `remind` stored with the reminder, so it is known even though the message
    // isn't stored.
    EXPECT_EQ(got[0].sentAtMs, 500);
    EXPECT_EQ(got[1].messageId, "<also-due@example.com>");
    EXPECT_EQ(got[2].messageId, "<waiting@example.com>");
    EXPECT_EQ(got[2].threadId, waiting->threadID);
    EXPECT_EQ(got[2].recipient, (core::Contact{"Bo", "bo@example.org"}));
    EXPECT_EQ(got[2].accountId, "acct-1");
    EXPECT_EQ(got[2].subject, "subject of <waiting@example.com>");
    EXPECT_EQ(fired("<waiting@example.com>"), 1);
    EXPECT_EQ(fired("<later@example.com>"), 0);

    EXPECT_TRUE(pass(5'000).empty()) << "a fired reminder is never announced again";
    // Reminded again with a time in the past: due in the next pass.
    sql("UPDATE replyReminder SET fired = 0, dueAt = 10 WHERE messageID = '<gone@example.com>'");
    auto again = pass(6'000);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].messageId, "<gone@example.com>");
    EXPECT_EQ(again[1].messageId, "<later@example.com>");
}

TEST_F(ReminderTest, AConversationThatCantBeReadHoldsBackNoReminder)
{
    auto broken = sent("<broken@example.com>", 1'000);
    ASSERT_TRUE(broken);
    // An alias of the wrong kind: the conversation fails to load.
    sql("INSERT INTO threadAlias (threadID, canonicalID) VALUES (?, X'00')", broken->threadID);
    remind("<broken@example.com>", 3'000);
    remind("<next@example.com>", 4'000);

    auto got = pass(5'000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].messageId, "<broken@example.com>");
    // The thread id survives the failed load; the recipient is what gets lost, and the reminder
    // goes out without it.
    EXPECT_EQ(got[0].threadId, broken->threadID);
    EXPECT_EQ(got[0].recipient, std::nullopt);
    EXPECT_EQ(got[1].messageId, "<next@example.com>");
    EXPECT_EQ(fired("<broken@example.com>"), 1);
    EXPECT_EQ(fired("<next@example.com>"), 1);
}

// While a reminder can't be marked fired, the pass changes nothing and announces nothing:
// announcing it anyway would repeat it at every pass.
TEST_F(ReminderTest, ReminderThatCantBeMarkedFiredIsNotRepeated)
{
    remind("<stuck@example.com>", 3'000);
    remind("<next@example.com>", 4'000);
    // The trigger aborts updates of this one row, so the other reminder could still be written by
    // itself.
    sql("CREATE TRIGGER stuck BEFORE UPDATE ON replyReminder "
        "WHEN NEW.messageID = '<stuck@example.com>' BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    EXPECT_TRUE(pass(5'000).empty());
    EXPECT_TRUE(pass(6'000).empty());
    // Its own update isn't blocked, yet it stays unfired along with the stuck one.
    EXPECT_EQ(fired("<next@example.com>"), 0);

    sql("DROP TRIGGER stuck");
    auto got = pass(7'000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].messageId, "<stuck@example.com>");
    EXPECT_EQ(got[1].messageId, "<next@example.com>");
    EXPECT_TRUE(pass(8'000).empty());
}

TEST_F(ReminderTest, AnsweredMessageFiresSilently)
{
    auto mine = sent("<asked@example.com>", 1'000);
    ASSERT_TRUE(mine);
    // The answer comes from Bo and names the sent message in both its references and `inReplyTo`.
    auto answer = summary("<answer@example.org>", "Re: Plans", 2'000, {"<asked@example.com>"});
    answer.from = {"Bo", "bo@example.org"};
    answer.inReplyTo = "<asked@example.com>";
    ASSERT_TRUE(ingest("INBOX", 7, answer));
    remind("<asked@example.com>", 3'000);

    EXPECT_TRUE(pass(3'000).empty());
    // The silence isn't for want of being due: the reminder was handled and marked, so later
    // passes leave it alone.
    EXPECT_EQ(fired("<asked@example.com>"), 1);
}

TEST_F(ReminderTest, AutomaticReminderWaitsWhileItsThreadIsSnoozed)
{
    auto mine = sent("<auto@example.com>", 1'000);
    ASSERT_TRUE(mine);
    sql("UPDATE message SET expectsReply = 1 WHERE messageID = '<auto@example.com>'");
    // Snoozed until 99000, well after the passes at 3000.
    sql("INSERT INTO threadState (threadID, snoozedUntil) VALUES (?, 99000)", mine->threadID);
    remind("<auto@example.com>", 2'000, true);

    EXPECT_TRUE(pass(3'000).empty());
    // Unlike an answered message, a snoozed one keeps its reminder unfired, so it can still be
    // announced later.
    EXPECT_EQ(fired("<auto@example.com>"), 0);

    sql("UPDATE threadState SET snoozedUntil = NULL");
    // The same time as before, so the cleared snooze alone accounts for the announcement.
    auto got = pass(3'000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].automatic);
    EXPECT_EQ(fired("<auto@example.com>"), 1);
}

TEST_F(ReminderTest, LoopFiresNothingUntilSomeoneListens)
{
    // A channel of its own, because the fixture's `receiver` already listens on `events` and the
    // loop would not have to wait.
    AppEventSender quiet = make_app_event_channel();
    remind("<early@example.com>", 0);
    {
        platform::Runtime runtime;
        auto task = start_reply_reminder_loop(
            runtime, quiet, db, std::make_shared<platform::TestClock>(1'000),
            ReminderTimings{std::chrono::milliseconds(20), std::chrono::milliseconds(5)});
        // Longer than both timings given to the loop (20 and 5 ms), so a loop that didn't wait
        // would have had time to fire.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(fired("<early@example.com>"), 0);

        auto listener = quiet.subscribe();
        // Polls for up to about two seconds (200 times 10 ms) and stops as soon as the row is
        // marked.
        for (int i = 0; i < 200 && fired("<early@example.com>") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(fired("<early@example.com>"), 1);
        // The announcement follows the write that marks the reminder fired.
        auto event = listener.try_recv();
        for (int i = 0; i < 200 && !event; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            event = listener.try_recv();
        }
        ASSERT_TRUE(event && event->has_value());
        EXPECT_TRUE(std::holds_alternative<app_event::ReplyReminder>(**event));
        task.abort();
    }
}

// Other tasks subscribe to the events at start-up; reminders due while the program was closed
// wait until the page itself says it listens.
TEST_F(ReminderTest, LoopHoldsRemindersUntilThePageListens)
{
    remind("<closed@example.com>", 0);
    // Shared with the loop's callback, which holds its own reference, so the flag outlives
    // whichever side lets go first.
    auto page = std::make_shared<std::atomic<bool>>(false);
    platform::Runtime runtime;
    auto task = start_reply_reminder_loop(
        runtime, events, db, std::make_shared<platform::TestClock>(1'000),
        ReminderTimings{std::chrono::milliseconds(20), std::chrono::milliseconds(5)},
        [page] { return page->load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fired("<closed@example.com>"), 0);
    // `receiver` has been subscribed all along, so a listener on the channel isn't enough here;
    // the callback's false holds the reminder back.
    EXPECT_FALSE(receiver.try_recv());

    page->store(true);
    for (int i = 0; i < 200 && fired("<closed@example.com>") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fired("<closed@example.com>"), 1);
    // The announcement follows the write that marks the reminder fired.
    auto event = receiver.try_recv();
    for (int i = 0; i < 200 && !event; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        event = receiver.try_recv();
    }
    ASSERT_TRUE(event && event->has_value());
    EXPECT_TRUE(std::holds_alternative<app_event::ReplyReminder>(**event));
    task.abort();
}

} // namespace
} // namespace wh::sync
