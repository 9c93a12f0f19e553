// Outbox passes against a scripted outgoing server: the retry schedule, what each kind of
// failure does to the draft, what a successful send leaves behind, and the order of the
// announcements.

#include "engine_support.hpp"
#include "forwarding_outbox_store.hpp"
#include "platform/time.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"
#include "store/flags.hpp"
#include "store/ingest.hpp"
#include "sync/outbox_loop.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <mutex>

namespace wh::sync {
namespace {

using namespace std::chrono_literals;
using core::DraftState;
using core::MailFailureKind;

using Result = std::expected<void, core::MailFailure>;

// Answers each send with the next scripted result (success once the script is used up) and
// counts the messages it was handed.
class ScriptedSender final : public smtp::MailSender {
public:
    struct Script {
        std::mutex mutex;
        std::deque<Result> answers;
        std::vector<std::string> messages;
        // When set, each send moves this clock on by `takes`.
        std::shared_ptr<platform::TestClock> clock;
        std::chrono::seconds takes{0};
        // The send with this number (counting from 1) throws instead of answering.
        std::size_t throws_at = 0;
        // Runs while each message is on its way.
        std::function<void()> meanwhile;
    };

    std::unique_ptr<smtp::MessageTransport>
    smtp_client_for_account(const store::StoredAccount&, const imap::Credential&,
                            const core::Identity&) const override
    {
        return std::make_unique<Transport>(script);
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();

private:
    struct Transport final : smtp::MessageTransport {
        explicit Transport(std::shared_ptr<Script> script) : script(std::move(script)) {}
        asio::awaitable<Result> send_message(std::string_view message, std::string,
                                             std::vector<std::string>) override
        {
            std::lock_guard lock(script->mutex);
            script->messages.emplace_back(message);
            if (script->clock)
                script->clock->advance(script->takes);
            if (script->meanwhile)
                script->meanwhile();
            if (script->messages.size() == script->throws_at)
                throw std::runtime_error("out of memory");
            if (script->answers.empty())
                co_return Result{};
            auto next = script->answers.front();
            script->answers.pop_front();
            co_return next;
        }
        std::shared_ptr<Script> script;
    };
};

Result failure(MailFailureKind kind, std::string message = "The server said no.")
{
    return std::unexpected(core::new_mail_failure(message, kind));
}

// The outbox store over the database, except that filing the local sent copy can be made to
// throw: the one step between a message recorded as sent and its server copies removed.
class BreakableOutboxStore final : public test::ForwardingOutboxStore {
public:
    using ForwardingOutboxStore::ForwardingOutboxStore;

    bool throw_on_sent_copy = false;

    std::expected<void, std::string> add_local_sent_copy(std::string_view account_id,
                                                         const mime::MessageSummary& summary,
                                                         const mime::MessageBody& content) override
    {
        if (throw_on_sent_copy)
            throw std::runtime_error("out of memory");
        return inner_->add_local_sent_copy(account_id, summary, content);
    }
};

class OutboxPassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        outbox_store = breakable;
        engine = std::make_shared<SyncEngine>(
            runtime, test::quick_settings(), std::make_shared<SqliteSyncStore>(store.mail),
            std::make_shared<imap::MailServerConnector>(), log.callback(), outbox_store);
        const auto account = test::local_account(1);
        add_account(account);
        // Stored but not signed in (no saved password): the engine holds no handle for it.
        add_account(test::local_account(1, "acct-gone"));
        sql("INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/Sent', 'acct-1', "
            "'Sent', 'sent')");
        // Nothing listens on port 1: the worker and the Sent append fail at once.
        engine->start_account(account, imap::Credential::password("pw"));
        outbox->engine = engine;
        outbox->sender = sender;
        outbox->clock = clock;
        outbox->claim_token = 7;
    }
    void TearDown() override
    {
        outbox.reset();
        engine.reset();
    }

    void add_account(const store::StoredAccount& account)
    {
        auto added =
            store.mail->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
                auto r = c.execute("INSERT INTO account (id, name, address, colorIndex, "
                                   "configuration, createdAt) VALUES (?, ?, ?, 0, ?, 0)",
                                   account.id, account.name, account.address,
                                   store::write_json(account.configuration));
                if (!r)
                    return std::unexpected(store::StoreError(r.error()));
                return {};
            });
        ASSERT_TRUE(added);
    }

    void sql(std::string_view text)
    {
        auto done =
            store.mail->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
                if (auto r = c.execute(text); !r)
                    return std::unexpected(store::StoreError(r.error()));
                return {};
            });
        ASSERT_TRUE(done) << text;
    }
    template <class T> T value(std::string_view text)
    {
        auto v =
            store.mail->read_transaction([&](platform::Connection& c) -> store::StoreResult<T> {
                return store::from_sql(c.query_value<T>(text));
            });
        EXPECT_TRUE(v) << text;
        return v ? *v : T{};
    }

    void queue(const std::string& id, std::int64_t send_at_ms, std::string account = "acct-1")
    {
        core::Draft draft;
        draft.id = id;
        draft.accountId = std::move(account);
        draft.subject = "About " + id;
        draft.body = "<p>Hello</p>";
        draft.to = {{"Bo", "bo@example.org"}};
        draft.state = DraftState::queued;
        draft.sendAt = timestamp_from_ms(send_at_ms);
        draft.remindIfNoReplyBy = timestamp_from_ms(send_at_ms + 86'400'000);
        ASSERT_TRUE(outbox_store->upsert_draft(draft));
    }

    // A new folder of acct-1 holding one message.
    void file_message(const std::string& folder, const std::string& role, std::uint32_t uid,
                      std::string message_id, std::string subject)
    {
        const std::string folder_id = "acct-1/" + folder;
        sql("INSERT INTO folder (id, accountID, name, role) VALUES ('" + folder_id +
            "', 'acct-1', '" + folder + "', '" + role + "')");
        mime::MessageSummary summary;
        summary.messageID = std::move(message_id);
        summary.subject = std::move(subject);
        auto filed =
            store.mail->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
                auto stored = store::ingest_message(c, "acct-1", folder_id, uid, summary);
                if (!stored)
                    return std::unexpected(stored.error());
                return {};
            });
        ASSERT_TRUE(filed);
    }

    std::optional<core::Draft> draft(const std::string& id)
    {
        auto loaded = outbox_store->load_draft(id);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }

    // The draft went: its row is gone, or it is kept recorded as sent while its copy in Sent
    // waits for the account's server, which can't be reached here.
    bool went(const std::string& id)
    {
        const auto left = draft(id);
        return !left || (left->state == DraftState::sent && left->sentMessage &&
                         !left->sentMessage->filedInSent);
    }

    void pass() { test::run_task(runtime, run_outbox_pass(*outbox), 30s); }

    // The outbox's announcements since the last call.
    std::vector<SyncEvent> announced()
    {
        std::vector<SyncEvent> out;
        auto entries = log.entries();
        for (std::size_t i = seen; i < entries.size(); ++i)
            if (!std::holds_alternative<sync_event::States>(entries[i].event))
                out.push_back(entries[i].event);
        seen = entries.size();
        return out;
    }

    test::EventLog log;
    test::TempStore store;
    platform::Runtime runtime;
    std::shared_ptr<BreakableOutboxStore> breakable =
        std::make_shared<BreakableOutboxStore>(make_outbox_store(store.mail));
    std::shared_ptr<OutboxStore> outbox_store;
    std::shared_ptr<SyncEngine> engine;
    std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
    std::shared_ptr<platform::TestClock> clock =
        std::make_shared<platform::TestClock>(1'700'000'000'000);
    std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
    std::size_t seen = 0;
};

TEST_F(OutboxPassTest, TemporaryFailuresRetryOnTheScheduleAndOnlyTheSecondAnnounces)
{
    const std::int64_t delays[] = {30, 60, 120, 300, 600, 900, 900};
    queue("d", clock->now_ms());
    for (std::size_t n = 1; n <= std::size(delays); ++n) {
        SCOPED_TRACE(n);
        sender->script->answers.push_back(failure(MailFailureKind::RetryLater, "Try later."));
        const std::int64_t start = clock->now_ms();
        pass();
        const auto after = draft("d");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, DraftState::queued);
        EXPECT_EQ(after->sendAttempts, n);
        EXPECT_EQ(after->lastError, "Try later.");
        EXPECT_EQ(after->claimedBy, std::nullopt);
        EXPECT_EQ(timestamp_ms(*after->sendAt) - start, delays[n - 1] * 1000);
        auto events = announced();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1], SyncEvent(sync_event::SendWaiting{"d", "Try later.", n == 2}));

        // Not due a millisecond early.
        clock->set_ms(timestamp_ms(*after->sendAt) - 1);
        pass();
        EXPECT_TRUE(announced().empty());
        clock->advance(1ms);
    }
    // A refusal after the retries keeps the count and ends the attempts.
    sender->script->answers.push_back(failure(MailFailureKind::Refused, "Mailbox unknown."));
    pass();
    const auto failed = draft("d");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, DraftState::failed);
    EXPECT_EQ(failed->sendAttempts, std::size(delays));
    EXPECT_EQ(failed->lastError, "Mailbox unknown.");
    pass();
    EXPECT_EQ(sender->script->messages.size(), std::size(delays) + 1);
}

// A retry timed by a clock that was then set back (a machine that started with its clock
// hours ahead, then corrected) waits no longer than the longest delay, not until the clock
// catches up; a message the user scheduled for later keeps its time.
TEST_F(OutboxPassTest, ARetryTimedBeforeTheClockWasSetBackStillComesWithinTheLongestDelay)
{
    queue("retry", clock->now_ms());
    queue("scheduled", clock->now_ms() + 2 * 86'400'000);
    sender->script->answers.push_back(failure(MailFailureKind::RetryLater, "Try later."));
    pass();
    ASSERT_EQ(draft("retry")->sendAttempts, 1u);

    clock->set_ms(clock->now_ms() - 86'400'000);
    pass();
    const std::int64_t longest = send_retry_delays.back() * 1000;
    EXPECT_LE(timestamp_ms(*draft("retry")->sendAt), clock->now_ms() + longest);
    EXPECT_EQ(timestamp_ms(*draft("scheduled")->sendAt), clock->now_ms() + 3 * 86'400'000);
    clock->advance(std::chrono::milliseconds(longest));
    pass();
    EXPECT_TRUE(went("retry")) << "sent";
    EXPECT_EQ(draft("scheduled")->state, DraftState::queued);
}

// A message queued with only the undo delay, then the clock set back an hour: it goes once the
// delay has passed, not an hour later.
TEST_F(OutboxPassTest, TheUndoDelayOutlastsNoClockSetBack)
{
    const std::int64_t queued_at = clock->now_ms();
    queue("d", queued_at + 10'000);
    sql("UPDATE draft SET updatedAt = " + std::to_string(queued_at) +
        ", payload = json_set(payload, '$.updatedAt', '" +
        platform::format_utc_timestamp(queued_at) + "')");

    clock->set_ms(queued_at - 3'600'000);
    pass();
    ASSERT_TRUE(draft("d"));
    EXPECT_EQ(timestamp_ms(*draft("d")->sendAt), clock->now_ms() + 10'000);
    clock->advance(10s);
    pass();
    EXPECT_TRUE(went("d")) << "sent";
    EXPECT_EQ(sender->script->messages.size(), 1u);
}

// The program stopped after the server took a message and it was recorded as sent, before its
// copy in the drafts folder was removed: that copy would wait there looking unsent, to be sent
// a second time from there. The next pass removes it (here the server can't be reached, so it
// is marked for removal) and the draft leaves the database.
TEST_F(OutboxPassTest, AMessageLeftRecordedAsSentLosesItsDraftCopiesAndLeaves)
{
    file_message("Drafts", "drafts", 5, "<left.1@example.org>", "About left");
    queue("left", clock->now_ms() - 60'000);
    auto left = *draft("left");
    left.state = DraftState::sent;
    left.serverDraftUid = 5;
    ASSERT_TRUE(outbox_store->upsert_draft(left));

    pass();
    EXPECT_EQ(draft("left"), std::nullopt);
    EXPECT_EQ(value<std::string>("SELECT pendingAction FROM message WHERE uid = 5"),
              store::pending_action::purge);
    EXPECT_TRUE(sender->script->messages.empty()) << "never sent again";
}

// A sent message whose copy in a drafts folder could not go yet keeps its row while that
// copy's account is only away; once that account is removed, nothing is left to remove and
// the row goes instead of being tried at every pass.
TEST_F(OutboxPassTest, ASentMessageKeepsItsRowOnlyForCopiesAnAccountStillHolds)
{
    for (const auto& [copy_account, kept] :
         {std::pair{"acct-gone", true}, {"acct-removed", false}}) {
        SCOPED_TRACE(copy_account);
        queue("moved", clock->now_ms() - 60'000);
        auto left = *draft("moved");
        left.state = DraftState::sent;
        left.serverDraftUid = 9;
        left.serverDraftAccountId = copy_account;
        ASSERT_TRUE(outbox_store->upsert_draft(left));

        pass();
        pass();
        EXPECT_EQ(draft("moved").has_value(), kept);
        sql("DELETE FROM draft");
    }
    EXPECT_TRUE(sender->script->messages.empty()) << "never sent again";
}

// The same when the steps after the send break off with an unexpected error: the message is
// reported sent and kept recorded as sent, and the next pass removes its drafts-folder copy
// before the draft leaves the database.
TEST_F(OutboxPassTest, AMessageSentBeforeAnErrorKeepsItsRowUntilItsDraftCopiesAreGone)
{
    file_message("Drafts", "drafts", 5, "<broken.1@example.org>", "About broken");
    queue("broken", clock->now_ms());
    auto queued = *draft("broken");
    queued.serverDraftUid = 5;
    ASSERT_TRUE(outbox_store->upsert_draft(queued));
    breakable->throw_on_sent_copy = true;

    ASSERT_NO_THROW(pass());
    const auto events = announced();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], SyncEvent(sync_event::Sent{"broken"}));
    const auto kept = draft("broken");
    ASSERT_TRUE(kept) << "the drafts-folder copy would look unsent";
    EXPECT_EQ(kept->state, DraftState::sent);

    // Its copy in Sent is tried again (the server can't be reached here) on a growing
    // schedule, not at every pass, and only given up, with a notice, after a week; the message
    // itself is never sent again.
    breakable->throw_on_sent_copy = false;
    pass();
    ASSERT_TRUE(draft("broken"));
    EXPECT_EQ(draft("broken")->sentMessage->failedFilings, 1u);
    for (int more = 0; more < 4; ++more)
        pass();
    EXPECT_EQ(draft("broken")->sentMessage->failedFilings, 1u) << "waits after a failure";
    const auto started = clock->now_ms();
    std::uint32_t tries = 1;
    while (draft("broken") && tries < 100) {
        clock->advance(filing_retry_delay(tries));
        pass();
        ++tries;
        if (const auto left = draft("broken")) {
            EXPECT_EQ(left->sentMessage->failedFilings, tries);
        }
    }
    EXPECT_EQ(draft("broken"), std::nullopt);
    EXPECT_EQ(tries, most_failed_filings);
    EXPECT_GE(clock->now_ms() - started, std::int64_t{6} * 86'400'000);
    auto handle = engine->account_handle("acct-1");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->shared->control.lock()->notices,
              std::vector<std::string>{sent_copy_given_up_text("About broken", "Sent")});
    EXPECT_EQ(value<std::string>("SELECT pendingAction FROM message WHERE uid = 5"),
              store::pending_action::purge);
    EXPECT_EQ(sender->script->messages.size(), 1u) << "never sent again";
}

TEST(OutboxFilingDelay, DoublesFromAMinuteToSixHours)
{
    const std::pair<std::uint32_t, std::int64_t> cases[] = {
        {0, 60}, {1, 60}, {2, 120}, {3, 240}, {9, 15360},
        {10, 6 * 3600}, {1000, 6 * 3600}};
    for (const auto& [failed, seconds] : cases)
        EXPECT_EQ(filing_retry_delay(failed).count(), seconds) << failed;
}

TEST_F(OutboxPassTest, APassSendsFailsAndAnnouncesInOrder)
{
    const std::int64_t now = clock->now_ms();
    queue("a-sent", now - 2'000);
    queue("b-refused", now - 1'000);
    queue("c-scheduled", now + 60'000);
    queue("d-no-account", now - 500, "acct-gone");
    sender->script->answers = {Result{}, failure(MailFailureKind::Refused, "No such user.")};
    pass();

    EXPECT_EQ(announced(),
              (std::vector<SyncEvent>{
                  sync_event::OutboxChanged{}, sync_event::Sent{"a-sent"},
                  sync_event::MailboxChanged{"acct-1"},
                  sync_event::SendFailed{"b-refused", "No such user."},
                  sync_event::SendWaiting{"d-no-account",
                                          std::string(account_not_signed_in_sentence), false},
                  sync_event::OutboxChanged{}}));
    EXPECT_EQ(sender->script->messages.size(), 2u);
    EXPECT_NE(sender->script->messages[0].find("Subject: About a-sent"), std::string::npos);

    // The sent draft left the outbox; a local copy waits in Sent and its reminder is stored.
    EXPECT_TRUE(went("a-sent"));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = 'acct-1/Sent' "
                                  "AND uid = -1 AND subject = 'About a-sent'"),
              1);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM replyReminder r JOIN message m ON "
                                  "m.messageID = r.messageID WHERE r.subject = 'About a-sent'"),
              1);
    EXPECT_EQ(draft("b-refused")->state, DraftState::failed);
    EXPECT_EQ(draft("d-no-account")->state, DraftState::queued);
    EXPECT_EQ(draft("d-no-account")->sendAttempts, 1u);
    EXPECT_EQ(draft("c-scheduled")->state, DraftState::queued) << "a scheduled draft waits";

    // Failed drafts are never tried again by the loop.
    pass();
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(sender->script->messages.size(), 2u);
}

// The program may quit while the sent message waits for the account's server to take its
// Sent copy: what the database keeps of the send (the reminder, the answered mark) is stored
// by then.
TEST_F(OutboxPassTest, AQuitWhileTheSentCopyWaitsKeepsTheReminderAndTheAnsweredMark)
{
    file_message("INBOX", "inbox", 3, "<asked@example.org>", "Asked");
    queue("answer", clock->now_ms() - 1'000);
    auto answer = *draft("answer");
    answer.replyThreadId = value<std::string>("SELECT threadID FROM message WHERE uid = 3");
    ASSERT_TRUE(outbox_store->upsert_draft(answer));
    // The account's server session is busy: the Sent copy waits for it.
    const auto handle = engine->account_handle("acct-1");
    ASSERT_TRUE(handle);
    std::optional<platform::AsyncGuarded<SessionSlot>::Guard> busy;
    test::wait_until([&] { return bool(busy = handle->shared->worker_session.try_lock()); });
    ASSERT_TRUE(busy);
    auto running = runtime.spawn(run_outbox_pass(*outbox));
    test::wait_until([&] { return draft("answer") && draft("answer")->state == DraftState::sent; });
    running.abort();
    (void)test::run_task(runtime, running.join(), 30s);
    busy.reset();

    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM replyReminder WHERE subject = "
                                  "'About answer'"),
              1);
    EXPECT_EQ(value<std::int64_t>("SELECT isAnswered FROM message WHERE uid = 3"), 1);
}

// A recipient whose address can't fit on a header line makes a message no server takes: the
// draft fails with a sentence that says why, and nothing is handed to the server.
// A send held up for days (scheduled, or waiting for the server) still reminds the chosen
// time after it really went out, not at once.
TEST_F(OutboxPassTest, AReminderCountsItsGapFromTheRealSendingTime)
{
    const std::int64_t now = clock->now_ms();
    queue("late", now - 3 * 86'400'000); // its reminder time passed two days ago
    auto late = draft("late");
    ASSERT_TRUE(late);
    late->remindAfterMs = 86'400'000;
    ASSERT_TRUE(outbox_store->upsert_draft(*late));
    pass();
    ASSERT_TRUE(went("late"));
    EXPECT_GE(value<std::int64_t>("SELECT sentAt FROM replyReminder"), now);
    EXPECT_EQ(value<std::int64_t>("SELECT dueAt - sentAt FROM replyReminder"), 86'400'000);
}

// The message is out, so it counts as sent; but the user relies on the reminder they chose, and
// hears when it couldn't be stored.
TEST_F(OutboxPassTest, AReminderThatCannotBeStoredIsSaidWithTheSentMessage)
{
    sql("CREATE TRIGGER no_reminders BEFORE INSERT ON replyReminder BEGIN SELECT RAISE(ABORT, "
        "'disk full'); END");
    queue("reminded", clock->now_ms() - 1'000);
    pass();
    EXPECT_TRUE(went("reminded"));
    const auto events = announced();
    ASSERT_EQ(events.size(), 4u);
    const auto* sent = std::get_if<sync_event::Sent>(&events[1]);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->draft_id, "reminded");
    EXPECT_TRUE(sent->message.starts_with(
        "Sent, but the reminder if nobody replies couldn't be set: The mail database failed: "))
        << sent->message;
    EXPECT_NE(sent->message.find("disk full"), std::string::npos) << sent->message;
}

// The account is removed while its message goes out, taking the draft and its reminder's
// place with it: the message is said to be sent, with no failed reminder to speak of.
TEST_F(OutboxPassTest, AMessageWhoseAccountIsRemovedWhileItGoesIsSentWithoutAReminderFailure)
{
    queue("leaving", clock->now_ms() - 1'000);
    sender->script->meanwhile = [&] { sql("DELETE FROM account WHERE id = 'acct-1'"); };
    pass();
    EXPECT_EQ(draft("leaving"), std::nullopt);
    const auto events = announced();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], SyncEvent(sync_event::Sent{"leaving"}));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM replyReminder"), 0);
}

TEST_F(OutboxPassTest, AnAddressTooLongForAnyLineFailsTheDraftUnsent)
{
    queue("long", clock->now_ms());
    auto long_one = draft("long");
    ASSERT_TRUE(long_one);
    long_one->to.push_back({"", std::string(1000, 'x') + "@example.org"});
    ASSERT_TRUE(outbox_store->upsert_draft(*long_one));
    pass();
    const auto failed = draft("long");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, DraftState::failed);
    ASSERT_TRUE(failed->lastError);
    EXPECT_TRUE(failed->lastError->ends_with("is too long for a mail server to take."))
        << *failed->lastError;
    EXPECT_TRUE(sender->script->messages.empty());
}

// An account without a saved password (a keyring still locked at start-up, a sign-in being
// redone) has no worker yet: its due messages wait and go once it is signed in.
TEST_F(OutboxPassTest, MessagesOfAnAccountNotSignedInWaitForItsSignIn)
{
    wake_outbox_when_accounts_ready(*outbox);
    queue("later", clock->now_ms(), "acct-gone");
    pass();
    EXPECT_EQ(
        announced(),
        (std::vector<SyncEvent>{
            sync_event::OutboxChanged{},
            sync_event::SendWaiting{"later", std::string(account_not_signed_in_sentence), false},
            sync_event::OutboxChanged{}}));
    EXPECT_EQ(draft("later")->state, DraftState::queued);
    EXPECT_TRUE(sender->script->messages.empty());

    // Signing in wakes the loop, and the message goes at once, not after its retry delay.
    engine->start_account(test::local_account(1, "acct-gone"), imap::Credential::password("pw"));
    EXPECT_TRUE(test::run_task(runtime, outbox->wake->wait_for(0s)));
    pass();
    EXPECT_TRUE(went("later")) << "sent and gone from the outbox";
    ASSERT_EQ(sender->script->messages.size(), 1u);
    EXPECT_NE(sender->script->messages[0].find("Subject: About later"), std::string::npos);
}

TEST_F(OutboxPassTest, AnAccountBackFromAFailureSendsItsWaitingMessagesAtOnce)
{
    wake_outbox_when_accounts_ready(*outbox);
    queue("waiting", clock->now_ms());
    sender->script->answers.push_back(failure(MailFailureKind::RetryLater, "Try later."));
    pass();
    ASSERT_EQ(draft("waiting")->state, DraftState::queued);
    // Another account's message, waiting for its fourth try.
    const std::int64_t elsewhere_at = clock->now_ms() + 600'000;
    queue("elsewhere", elsewhere_at, "acct-gone");
    auto other = *draft("elsewhere");
    other.sendAttempts = 3;
    ASSERT_TRUE(outbox_store->upsert_draft(other));

    // Still failing: no reason to try earlier.
    set_account_status(engine->shared(), "acct-1", AccountStatus::failed("Offline."));
    set_account_status(engine->shared(), "acct-1", AccountStatus::step("Checking", false));
    pass();
    EXPECT_EQ(sender->script->messages.size(), 1u);

    set_account_status(engine->shared(), "acct-1", AccountStatus::idle());
    EXPECT_TRUE(test::run_task(runtime, outbox->wake->wait_for(0s)));
    pass();
    EXPECT_TRUE(went("waiting")) << "sent";
    EXPECT_EQ(sender->script->messages.size(), 2u);
    EXPECT_EQ(timestamp_ms(*draft("elsewhere")->sendAt), elsewhere_at)
        << "another account's message keeps its time";
}

TEST_F(OutboxPassTest, EachMessageGoesWithItsAttachments)
{
    for (const char* id : {"one", "two"}) {
        queue(id, clock->now_ms());
        auto stored = *draft(id);
        stored.attachments = {{std::string("att-") + id, std::string(id) + ".txt", "text/plain",
                               core::Bytes{'h', 'i', ' ', std::uint8_t(id[0])}, std::nullopt, 4}};
        ASSERT_TRUE(outbox_store->upsert_draft(stored));
    }
    // The first waits for a retry, which carries its attachment as the first attempt did.
    sender->script->answers = {failure(MailFailureKind::RetryLater)};
    pass();
    ASSERT_EQ(sender->script->messages.size(), 2u);
    // base64 of "hi o" and "hi t"
    EXPECT_NE(sender->script->messages[0].find("aGkgbw=="), std::string::npos);
    EXPECT_NE(sender->script->messages[1].find("aGkgdA=="), std::string::npos);
    clock->advance(31s);
    pass();
    ASSERT_EQ(sender->script->messages.size(), 3u);
    EXPECT_NE(sender->script->messages[2].find("aGkgbw=="), std::string::npos);
    EXPECT_TRUE(went("one"));
}

// Sends in one pass follow each other, and each outcome is dated when it happens: after a
// slow first send, the next draft's retry still lies its full delay ahead (not in the past, to
// be tried again at once) and a sent copy carries the time it went, not an earlier one.
TEST_F(OutboxPassTest, OutcomesOfALongPassAreDatedWhenTheyHappen)
{
    const std::int64_t start = clock->now_ms();
    queue("first", start - 3'000);
    queue("second", start - 2'000);
    queue("third", start - 1'000);
    sender->script->clock = clock;
    sender->script->takes = 100s;
    sender->script->answers = {failure(MailFailureKind::RetryLater),
                               failure(MailFailureKind::RetryLater)};
    pass();
    EXPECT_EQ(draft("first")->sendAt, timestamp_from_ms(start + 100'000 + 30'000));
    EXPECT_EQ(draft("second")->sendAt, timestamp_from_ms(start + 200'000 + 30'000));
    EXPECT_EQ(value<std::int64_t>("SELECT date FROM message WHERE subject = 'About third'"),
              start + 300'000);
}

TEST_F(OutboxPassTest, UnconfirmedHandOverIsReportedAndNeverRepeated)
{
    queue("u", clock->now_ms());
    sender->script->answers.push_back(
        failure(MailFailureKind::Unconfirmed, "The connection dropped after the message."));
    pass();
    const auto after = draft("u");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, DraftState::failed);
    EXPECT_EQ(after->sendAttempts, 0u);
    clock->advance(1h);
    pass();
    EXPECT_EQ(sender->script->messages.size(), 1u);
}

// Whether the message left or not is unknown, so it is not sent again by itself; the drafts
// after it still go in the same pass.
TEST_F(OutboxPassTest, ASendThatThrowsFailsItsDraftAndThePassGoesOn)
{
    queue("a", clock->now_ms());
    queue("b", clock->now_ms());
    sender->script->throws_at = 1;
    ASSERT_NO_THROW(pass());
    const auto failed = draft("a");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, DraftState::failed);
    EXPECT_EQ(failed->lastError, std::string(send_stopped_sentence));
    EXPECT_EQ(failed->claimedBy, std::nullopt);
    EXPECT_TRUE(went("b")) << "sent";
    const auto events = announced();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1],
              SyncEvent(sync_event::SendFailed{"a", std::string(send_stopped_sentence)}));
    EXPECT_EQ(events[2], SyncEvent(sync_event::Sent{"b"}));
}

// The database refuses to store what became of the send (a full disk, say): the draft must
// not stay in sending until the program restarts. A later pass stores the outcome, so the
// message is retried, shown as failed or taken out of the outbox once sent.
TEST_F(OutboxPassTest, AnOutcomeTheDatabaseRefusedIsStoredByALaterPass)
{
    const std::int64_t now = clock->now_ms();
    queue("waits", now - 3'000);
    queue("refused", now - 2'000);
    queue("sent", now - 1'000);
    sender->script->answers = {failure(MailFailureKind::RetryLater, "Try later."),
                               failure(MailFailureKind::Refused, "No such user."), Result{}};
    sql("CREATE TRIGGER full_disk BEFORE UPDATE ON draft WHEN NEW.state != 'sending' BEGIN "
        "SELECT RAISE(ABORT, 'database or disk is full'); END");
    sql("CREATE TRIGGER full_disk_delete BEFORE DELETE ON draft BEGIN "
        "SELECT RAISE(ABORT, 'database or disk is full'); END");
    pass();
    for (const char* id : {"waits", "refused", "sent"})
        EXPECT_EQ(draft(id)->state, DraftState::sending) << id;
    announced();

    sql("DROP TRIGGER full_disk");
    sql("DROP TRIGGER full_disk_delete");
    pass();
    EXPECT_EQ(draft("refused")->state, DraftState::failed);
    EXPECT_EQ(draft("refused")->lastError, "No such user.");
    EXPECT_EQ(draft("sent"), std::nullopt);
    const auto waiting = draft("waits");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, DraftState::queued);
    EXPECT_EQ(waiting->sendAttempts, 1u);
    EXPECT_EQ(announced(), std::vector<SyncEvent>{sync_event::OutboxChanged{}});

    clock->advance(30s);
    pass();
    EXPECT_TRUE(went("waits")) << "retried and sent";
    EXPECT_EQ(sender->script->messages.size(), 4u);
}

TEST_F(OutboxPassTest, SendsCutOffByAnotherRunFailOnceTheirClaimExpires)
{
    const std::int64_t now = clock->now_ms();
    queue("stuck", now - 600'000);
    queue("orphan", now - 600'000);
    // Another run claimed both five minutes ago and then died; one lost its claim record.
    ASSERT_TRUE(outbox_store->claim_due_drafts(timestamp_from_ms(now - 300'000), 99));
    sql("UPDATE draft SET payload = json_remove(payload, '$.claimedBy') WHERE id = 'orphan'");

    pass();
    EXPECT_EQ(announced(),
              (std::vector<SyncEvent>{
                  sync_event::SendFailed{"orphan", std::string(interrupted_send_sentence)},
                  sync_event::OutboxChanged{}}));
    EXPECT_EQ(draft("stuck")->state, DraftState::sending);

    clock->advance(std::chrono::seconds(15 * 60));
    pass();
    EXPECT_EQ(announced(),
              (std::vector<SyncEvent>{
                  sync_event::SendFailed{"stuck", std::string(interrupted_send_sentence)},
                  sync_event::OutboxChanged{}}));
    EXPECT_EQ(draft("stuck")->lastError, std::string(interrupted_send_sentence));
    EXPECT_TRUE(sender->script->messages.empty()) << "an interrupted send is never repeated";
}

TEST(OutboxRetryDelay, CountsBeyondTheTableRepeatItsLastEntry)
{
    EXPECT_EQ(send_retry_delay(1), 30s);
    EXPECT_EQ(send_retry_delay(6), 900s);
    EXPECT_EQ(send_retry_delay(100), 900s);
    EXPECT_GE(new_claim_token(), 1u);
}

// The sleep until the next pass follows the earliest send time within 0.5 s and 30 s, also
// for a send time centuries ahead, which must not turn into a pass every half second.
TEST(OutboxWait, FollowsTheNextSendTimeWithinItsBounds)
{
    const OutboxTimings timings;
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        std::optional<std::int64_t> next_ms;
        std::chrono::steady_clock::duration wait;
    };
    const Case cases[] = {
        {std::nullopt, 30s},
        {now - 2'000, 500ms},
        {now + 500, 500ms},
        {now + 10'000, 10s},
        {now + 30'000, 30s},
        {now + 86'400'000, 30s},
        // 1 January 2300 and 31 December 9999.
        {10'413'792'000'000, 30s},
        {253'402'300'799'999, 30s},
    };
    for (const auto& c : cases) {
        std::optional<core::Timestamp> next;
        if (c.next_ms)
            next = timestamp_from_ms(*c.next_ms);
        EXPECT_EQ(outbox_wait(next, now, timings), c.wait) << c.next_ms.value_or(-1);
    }
}

} // namespace
} // namespace wh::sync
