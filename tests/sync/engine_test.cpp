// The engine's account states, its event bridge, identity choice, and the worker's and
// watcher's back-off against a server that closes every connection.

#include "engine_support.hpp"
#include "support/run_task.hpp"
#include "sync/jobs.hpp"
#include "sync/watcher.hpp"

#include <gtest/gtest.h>

namespace wh::sync {
namespace {

using namespace std::chrono_literals;
using Kind = AccountSyncState::Kind;
using test::EventLog;

// Members are built in the order they are declared and destroyed in reverse. The constructor hands
// the runtime, the store's mail and the log's callback to the engine, so those three must stand
// above it. The callback holds a pointer to the log, which therefore has to stay in place as long
// as the engine can announce anything.
struct Engine {
    explicit Engine(SyncSettings settings = test::quick_settings(),
                    std::shared_ptr<const imap::MailServerConnector> connector =
                        std::make_shared<imap::MailServerConnector>())
        : engine(runtime, std::move(settings), std::make_shared<SqliteSyncStore>(store.mail),
                 std::move(connector), log.callback())
    {
    }

    // The states announced so far, oldest first.
    std::vector<AccountStates> announced() const
    {
        std::vector<AccountStates> out;
        // entries() returns a copy taken under the log's lock, so the loop is undisturbed by
        // announcements that arrive meanwhile. Events of other kinds are skipped.
        for (const auto& entry : log.entries())
            if (const auto* states = std::get_if<sync_event::States>(&entry.event))
                out.push_back(states->states);
        return out;
    }

    // The log and the store outlive the runtime, whose tasks may still use them.
    EventLog log;
    test::TempStore store;
    platform::Runtime runtime;
    SyncEngine engine;
};

TEST(EngineStates, AStepShowsOnlyOnceItHasLastedTheThreshold)
{
    // The quick settings put the display threshold at 150 ms, which the sleep and the bounds below
    // are chosen around.
    Engine e;
    const auto& shared = e.engine.shared();
    const auto started = std::chrono::steady_clock::now();
    set_account_status(shared, "a", AccountStatus::step("Checking for new mail", false));
    // Read without waiting, so the announcement has to be made before set_account_status returns.
    // A step still under the threshold counts as idle in it.
    EXPECT_EQ(e.announced().back().at("a"), AccountSyncState::idle());
    std::this_thread::sleep_for(100ms);
    // A later step keeps the instant the first one began.
    set_account_status(shared, "a", AccountStatus::step("Downloading 3 messages", false));
    // The second step is set about 100 ms in, so the state is due some 50 ms later, when the first
    // step reaches 150 ms, and it carries the text of the newer step.
    ASSERT_TRUE(e.log.wait_for_state("a", Kind::syncing, 10s));
    const auto shown = e.log.entries().back();
    EXPECT_GE(shown.at - started, 150ms);
    EXPECT_LT(shown.at - started, 1s);  // generous: a loaded machine fires timers late
    EXPECT_EQ(e.announced().back().at("a"), AccountSyncState::syncing("Downloading 3 messages"));

    // Going idle ends the running step, so the next one cannot borrow its age. When "Searching
    // INBOX" appears at once, that is due to its flag alone.
    set_account_status(shared, "a", AccountStatus::idle());
    EXPECT_EQ(e.announced().back().at("a"), AccountSyncState::idle());
    // A step marked to show at once does.
    set_account_status(shared, "a", AccountStatus::step("Searching INBOX", true));
    EXPECT_EQ(e.announced().back().at("a"), AccountSyncState::syncing("Searching INBOX"));
}

TEST(EngineStates, AShortStepIsNeverShownAndUnchangedStatesAreAnnouncedOnce)
{
    Engine e;
    const auto& shared = e.engine.shared();
    // The step and the idle after it follow each other directly, far inside the 150 ms threshold,
    // so the step's text must not turn up in any announcement.
    set_account_status(shared, "a", AccountStatus::step("Checking for new mail", false));
    set_account_status(shared, "a", AccountStatus::idle());
    set_account_status(shared, "b", AccountStatus::failed("No network."));
    set_account_status(shared, "b", AccountStatus::failed("No network."));
    // Longer than the 150 ms threshold, so a timer left over from the ended step would have fired
    // by now and added an entry to the log.
    std::this_thread::sleep_for(400ms);

    // Each announcement holds the whole map of accounts, not just the change. Four calls give two
    // of them: the first step adds "a" as idle, going idle alters nothing, the first failure adds
    // "b", and the repeated failure alters nothing.
    const std::vector<AccountStates> expected = {
        {{"a", AccountSyncState::idle()}},
        {{"a", AccountSyncState::idle()}, {"b", AccountSyncState::failed("No network.")}},
    };
    EXPECT_EQ(e.announced(), expected);

    // Stopping an account that has no worker forgets its status and announces that.
    test::run_task(e.runtime, e.engine.stop_account("b"));
    EXPECT_EQ(e.announced().back(), (AccountStates{{"a", AccountSyncState::idle()}}));
    // The getter and the announcements must agree, so a caller that asks late sees what a listener
    // was last told.
    EXPECT_EQ(e.engine.account_sync_states(), e.announced().back());
}

TEST(EngineStates, AnAccountWithoutPasswordNeedsSignInAndGetsNoWorker)
{
    Engine e;
    // Without a credential the call still records a state for the account, which is why the lookup
    // of "acct-1" below succeeds although there is no handle.
    e.engine.start_account(test::local_account(1), std::nullopt);
    EXPECT_EQ(e.engine.account_handle("acct-1"), nullptr);
    EXPECT_TRUE(e.engine.all_account_handles().empty());
    EXPECT_EQ(e.engine.account_sync_states().at("acct-1"),
              AccountSyncState::needs_sign_in(
                  "There's no saved password for this account. Sign in again."));
    // The lookup takes a folder id whose part before the slash is the account id. It reports an
    // absent worker as an error with a sentence, where account_handle gives a null pointer.
    auto missing = e.engine.account_handle_for_folder("acct-1/INBOX");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "This account isn't connected. Sign in again first.");
}

TEST(EngineStates, StartsRacingForOneAccountLeaveOneWorker)
{
    // Declared before the engine and so destroyed after it: the listener keeps accepting while the
    // engine and its runtime shut down.
    test::ClosingListener server;
    Engine e;
    const auto account = test::local_account(server.port());
    // Eight threads call start_account with the same account at nearly the same time, so checking
    // for a worker and registering one must happen as a single step.
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i)
        starters.emplace_back(
            [&] { e.engine.start_account(account, imap::Credential::password("pw")); });
    // All starts must have returned before the handles are counted, and the threads use the engine
    // and the account by reference, so they must end before this scope does.
    for (auto& starter : starters)
        starter.join();
    ASSERT_EQ(e.engine.all_account_handles().size(), 1u);
    // One worker: its first retry comes only after the first retry delay.
    ASSERT_TRUE(e.log.wait_until([&](const auto&) { return server.accepted().size() >= 2; }, 5s));
    // A second worker would make its own first connection right away, and the gap checked next
    // would shrink to almost nothing. The third connection of a single worker is due 150 ms after
    // its second, while the wait above looks again every 20 ms, so exactly two are expected here.
    EXPECT_EQ(server.accepted().size(), 2u);
    EXPECT_GE(server.accepted()[1] - server.accepted()[0], 50ms);
}

// "Try again" reads the account and asks the key store for its password before it starts the
// worker; an update that saves other details meanwhile stops the account and starts it anew. A
// start from the details read before that stop is refused, so the update's start is the one
// that runs: it used to find the older worker registered and leave it running.
TEST(EngineStates, AStartFromDetailsReadBeforeTheAccountsRestartIsRefused)
{
    test::ClosingListener server;
    Engine e;
    const auto before = test::local_account(server.port());
    auto updated = before;
    updated.name = "Updated";
    // Taken before the stop, as a caller would who reads the account's details first and starts it
    // later. The stop below raises the account's count past this one.
    const auto seen = e.engine.stop_counts();
    test::run_task(e.runtime, e.engine.stop_account(before.id));
    e.engine.start_account(before, imap::Credential::password("pw"),
                           SyncEngine::stops_of(seen, before.id));
    // The refusal leaves no trace of a worker. Had the old details been accepted, the next start
    // would meet a registered worker.
    EXPECT_EQ(e.engine.account_handle(before.id), nullptr);
    // No stop count is passed here, and the start goes ahead although the account was stopped
    // before. The name checked below tells which details the running worker holds.
    e.engine.start_account(updated, imap::Credential::password("pw"));
    auto handle = e.engine.account_handle(before.id);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->shared->account.name, "Updated");

    // Read after the last stop, the details are current and the start goes ahead.
    test::run_task(e.runtime, e.engine.stop_account(before.id));
    // The counts are read again after the second stop, so they match and nothing has outdated the
    // details.
    e.engine.start_account(updated, imap::Credential::password("pw"),
                           SyncEngine::stops_of(e.engine.stop_counts(), before.id));
    EXPECT_NE(e.engine.account_handle(before.id), nullptr);
}

TEST(EngineEvents, EachEngineEventBecomesTheApplicationEventOfTheSameMeaning)
{
    struct Case {
        SyncEvent event;
        std::string json;
    };
    // Two cases of Sent differ only in the message: when it is absent the key is left out of the
    // JSON altogether, not written as null.
    const std::vector<Case> cases = {
        {sync_event::States{{{"a1", AccountSyncState::syncing("Checking INBOX")},
                             {"a2", AccountSyncState::needs_sign_in("Sign in again.")}}},
         R"({"kind":"accounts","states":[)"
         R"({"accountId":"a1","state":{"kind":"syncing","step":"Checking INBOX"}},)"
         R"({"accountId":"a2","state":{"kind":"needsSignIn","message":"Sign in again."}}]})"},
        {sync_event::NewMail{"a1", {"a1/INBOX#4", "a1/INBOX#5"}},
         R"({"kind":"newMail","accountId":"a1","messageIds":["a1/INBOX#4","a1/INBOX#5"]})"},
        {sync_event::MailboxChanged{"a1"}, R"({"kind":"mailboxChanged","accountId":"a1"})"},
        {sync_event::OutboxChanged{}, R"({"kind":"outboxChanged"})"},
        {sync_event::Sent{"d1"}, R"({"kind":"sent","draftId":"d1"})"},
        {sync_event::Sent{"d1", "Sent, but no reminder."},
         R"({"kind":"sent","draftId":"d1","message":"Sent, but no reminder."})"},
        {sync_event::SendWaiting{"d1", "Will retry.", false},
         R"({"kind":"sendWaiting","draftId":"d1","message":"Will retry.","announce":false})"},
        {sync_event::SendFailed{"d1", "Refused."},
         R"({"kind":"sendFailed","draftId":"d1","message":"Refused."})"},
    };
    // The receiver has to subscribe before the first callback, since the channel does not keep
    // events for those who join later.
    auto sender = make_app_event_channel();
    auto receiver = sender.subscribe();
    auto callback = on_event_callback(sender);
    for (const auto& c : cases) {
        callback(c.event);
        // try_recv does not wait, so the event must be in the channel by the time the callback
        // returns. The outer value tells whether anything was there, the inner one whether it is
        // an event or a report of lost ones.
        auto received = receiver.try_recv();
        ASSERT_TRUE(received && received->has_value());
        EXPECT_EQ(app_event_json(**received), c.json);
    }
    // Nobody listening is not a failure, and the caller never waits.
    auto quiet = on_event_callback(make_app_event_channel());
    quiet(sync_event::OutboxChanged{});
}

TEST(EngineJobs, TheDraftsIdentityWinsThenTheDefaultThenTheFirst)
{
    auto identity = [](std::string id, bool is_default) {
        core::Identity out;
        out.id = std::move(id);
        out.accountId = "a";
        out.isDefault = is_default;
        return out;
    };
    const auto first = identity("i1", false);
    // The default stands second in the lists, so choosing it can be told apart from simply taking
    // the first.
    const auto marked = identity("i2", true);
    const auto named = identity("i3", false);
    core::Draft draft;
    struct Case {
        std::vector<core::Identity> identities;
        std::optional<std::string> wanted;
        std::optional<std::string> chosen;
    };
    // An id that matches nothing, such as "gone", falls through to the default i2, the same as no
    // id at all. With no default marked the first one, i1, is taken, and an empty list gives no
    // identity even when the draft names one.
    const std::vector<Case> cases = {
        {{first, marked, named}, "i3", "i3"},
        {{first, marked, named}, "gone", "i2"},
        {{first, marked}, std::nullopt, "i2"},
        {{first, named}, std::nullopt, "i1"},
        {{}, "i1", std::nullopt},
    };
    for (const auto& c : cases) {
        draft.identityId = c.wanted;
        auto chosen = sending_identity(c.identities, draft);
        EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen);
    }
}

TEST(EngineWatcher, ReconnectWaitsDoubleUpToTheSixthAttempt)
{
    // The wait is the base times two to the power of attempts minus one, with the power held at
    // five: 30 s times 32 is 960 s. The largest 32-bit count must give the same, so the doubling
    // may not run on and overflow.
    const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
        {1, 30s},  {2, 60s},  {3, 120s}, {4, 240s},
        {5, 480s}, {6, 960s}, {7, 960s}, {UINT32_MAX, 960s}};
    for (const auto& [attempts, wait] : cases)
        EXPECT_EQ(watch_retry_delay(30s, attempts), wait) << attempts;
    // A second limit applies to the result: 600 s times 32 would be 19200 s, but the wait stops at
    // 1800 s.
    EXPECT_EQ(watch_retry_delay(600s, 6), 1800s);
}

// Gaps between consecutive connections.
std::vector<std::chrono::milliseconds>
gaps(const std::vector<std::chrono::steady_clock::time_point>& times)
{
    std::vector<std::chrono::milliseconds> out;
    // Starts at the second time, so n connections give n - 1 gaps, and an empty or single-entry
    // list gives none.
    for (std::size_t i = 1; i < times.size(); ++i)
        out.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
    return out;
}

void expect_waits(const std::vector<std::chrono::milliseconds>& actual,
                  const std::vector<std::chrono::milliseconds>& expected)
{
    // Guards the indexing below. A failed ASSERT leaves only this helper, not the calling test.
    // Gaps beyond the expected ones are ignored, as the server may have taken more connections by
    // then.
    ASSERT_GE(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_GE(actual[i], expected[i]) << "wait " << i;
        // The lower bound is strict because a wait must not be cut short. The upper one leaves a
        // second for slow machines, so it catches only gross delays.
        EXPECT_LT(actual[i], expected[i] + 1s) << "wait " << i;
    }
}

TEST(EngineWorker, FailedPassesRetryOnTheBackOffScheduleAndShowFromTheSecond)
{
    test::ClosingListener server;
    Engine e;
    e.engine.start_account(test::local_account(server.port()), imap::Credential::password("pw"));
    ASSERT_TRUE(e.log.wait_until([&](const auto&) { return server.accepted().size() >= 2; }, 5s));
    // The first failure is silent; the second shows its sentence.
    ASSERT_TRUE(e.log.wait_for_state("acct-1", Kind::failed, 10s));
    // The wait just above has seen a state for this account, which the dereference relies on.
    const auto failed = *EventLog::last_state(e.log.entries(), "acct-1");
    EXPECT_FALSE(failed.text.empty());
    for (const auto& entry : e.log.entries()) {
        const auto* states = std::get_if<sync_event::States>(&entry.event);
        // The second connection marks the start of the second pass, so what was announced before
        // it can only stem from the first failure.
        if (states && entry.at < server.accepted()[1]) {
            EXPECT_NE(states->states.at("acct-1").kind, Kind::failed);
        }
    }

    ASSERT_TRUE(e.log.wait_until([&](const auto&) { return server.accepted().size() >= 6; }, 20s));
    // 50 ms after the first failure, then the schedule 150, 300, 600 and 600 again.
    expect_waits(gaps(server.accepted()), {50ms, 150ms, 300ms, 600ms, 600ms});
    // A wake does not cut a retry wait short.
    const auto before = server.accepted().size();
    // The wait after the sixth connection is again 600 ms. Were it ended by this wake, a seventh
    // connection would arrive within the 200 ms slept below.
    wake_worker(*e.engine.account_handle("acct-1")->shared, true, true, true);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.accepted().size(), before);
}

TEST(EngineWatcher, FailedWatchesReconnectWithDoublingWaits)
{
    test::ClosingListener server;
    platform::Runtime runtime;
    test::TempStore store;
    auto settings = test::quick_settings();
    // The watcher runs on its own here, without an engine or a worker. Its callbacks do nothing,
    // and the connections seen by the listener serve as the measure.
    auto shared = std::make_shared<WorkerShared>(
        test::local_account(server.port()), settings, imap::Credential::password("pw"),
        std::make_shared<SqliteSyncStore>(store.mail),
        std::make_shared<imap::MailServerConnector>(), [](AccountStatus) {},
        [](std::vector<std::string>) {}, [] {});
    auto task = runtime.spawn(watch_for_new_mail(shared, "acct-1/INBOX", "INBOX"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Eight connections are needed for the seven gaps compared below. If they do not come in time
    // the loop just ends, and expect_waits reports the shortfall.
    while (server.accepted().size() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    task.abort();
    // From the base of 20 ms the waits double up to 32 times that, 640 ms, and then stay there.
    expect_waits(gaps(server.accepted()), {20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 640ms});
    // Failures of the watch never wake the worker.
    EXPECT_FALSE(shared->control.lock()->wake_request);
}

} // namespace
} // namespace wh::sync
