// The unread count follows new mail end to end: the start-up services start the account's
// worker against the test Dovecot, the event pump wakes the unread-count task, and the window
// badge and tray texts change.

#include "app/services/startup.hpp"
#include "app/tray/tray.hpp"
#include "sync/engine_support.hpp"
#include "sync/sync_store.hpp"

#include <gtest/gtest.h>

namespace wh::app::tray {
namespace {

using namespace std::chrono_literals;

// Polls on the calling thread, so `done` must itself take any lock that guards what it reads. It
// returns as soon as `done` holds; the timeout is spent in full only on failure.
bool eventually_for(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a zero timeout still tests once.
    return done();
}

TEST(UnreadCountDovecot, FollowsNewMailInTheInbox)
{
    test::TempStore store;
    const auto peer = test::peer("dovecot");
    const auto user = test::fresh_dovecot_user(peer);
    const auto account = test::dovecot_account(peer, user);
    ASSERT_TRUE(store::save_account(*store.mail, account));
    test::save_to(user, "INBOX", test::test_message("Before start", "<before@wrenhollow.test>"));

    platform::Runtime runtime;
    sync::AppEventSender events(sync::app_event_capacity);
    auto engine = std::make_shared<sync::SyncEngine>(
        runtime, test::quick_settings(), std::make_shared<sync::SqliteSyncStore>(store.mail),
        std::make_shared<imap::MailServerConnector>(), sync::on_event_callback(events));
    auto secrets = std::make_shared<store::MemorySecrets>();
    ASSERT_TRUE(secrets->set_secret(account.id, user.password));

    // Guards both vectors below: the callbacks fill them from the runtime's tasks while the test's
    // own thread reads them.
    std::mutex mutex;
    std::vector<std::uint32_t> badges;
    std::vector<std::string> forwarded;
    // The main thread's work runs at once here: no window, no bus.
    auto host = std::make_shared<TrayHost>([](std::function<void()> fn) { fn(); },
                                           [&](std::uint32_t count) {
                                               std::lock_guard lock(mutex);
                                               badges.push_back(count);
                                           },
                                           std::nullopt);
    auto wake = std::make_shared<platform::WakeSignal>();
    // Spawned ahead of the start-up services so that its first count meets a store without mail;
    // the check for a leading 0 at the end rests on this order.
    auto unread = runtime.spawn(run_unread_count_task(
        host, [&] { return inbox_unread_count(store.mail); }, services::default_shell_labels, wake,
        50ms));

    services::StartupInputs inputs;
    inputs.store = store.mail;
    inputs.engine = engine;
    inputs.secrets = secrets;
    inputs.events = events;
    inputs.pump.deliver = [&](std::string, std::string payload) {
        std::lock_guard lock(mutex);
        forwarded.push_back(std::move(payload));
    };
    // Must be the very signal the count task waits on, or new mail would reach the store without
    // causing another count.
    inputs.pump.unread_wake = wake;
    inputs.pump.store = store.mail;
    inputs.pump.notify_new_mail = [] { return false; };
    auto startup = runtime.spawn(services::run_startup_services(inputs));

    // Before the first badge this gives nullopt, which compares unequal to any count, so the polls
    // below simply go on.
    const auto last_badge = [&]() -> std::optional<std::uint32_t> {
        std::lock_guard lock(mutex);
        if (badges.empty())
            return std::nullopt;
        return badges.back();
    };
    // Reaching 1 before the second message is saved keeps the two apart. Saved together, they
    // could be counted at once, and the badge would go from 0 to 2 without resting at 1.
    ASSERT_TRUE(eventually_for([&] { return last_badge() == 1u; }, 30s));
    test::save_to(user, "INBOX", test::test_message("After start", "<after@wrenhollow.test>"));
    ASSERT_TRUE(eventually_for([&] { return last_badge() == 2u; }, 30s));
    {
        // Both tasks are still running and may append while the vectors are read.
        std::lock_guard lock(mutex);
        EXPECT_EQ(badges.front(), 0u); // counted once at start, before any mail
        EXPECT_TRUE(std::any_of(forwarded.begin(), forwarded.end(), [](const std::string& p) {
            // Matches the raw text, so `kind` has to be the first key of the payload, written
            // without spaces.
            return p.starts_with(R"({"kind":"newMail")");
        }));
    }
    startup.abort();
    unread.abort();
}

} // namespace
} // namespace wh::app::tray
