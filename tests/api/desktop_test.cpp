// The desktop commands and update passes against a desktop host that records what it is asked,
// the notices reader, and the rules for feeds, versions and the schedule.

#include "api/commands/entry.hpp"
#include "api/desktop/desktop_commands.hpp"
#include "api/desktop/updater.hpp"
#include "api/desktop/updates.hpp"
#include "api/state/desktop_host.hpp"
#include "support/run_task.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace wh::api {
namespace {

using Kind = sync::UpdateStatus::Kind;

// Stands in for the desktop with answers a test sets beforehand. Calls to check or download take
// the front of a queue, so a test must queue one answer for each call that gets that far; reading
// the front of an empty deque is undefined.
class FakeHost : public DesktopHost {
public:
    bool tray = true;
    bool sign_in_available = true;
    bool sign_in_enabled = false;
    // Holds the values the host accepted, in order. A refused change leaves no entry, so an empty
    // list shows that nothing was changed.
    std::vector<bool> sign_in_changes;
    // When set, this refusal is returned before the hook below runs and before anything is
    // recorded.
    std::optional<std::string> sign_in_failure;
    // Runs while the desktop is being asked to change opening at sign-in.
    std::function<void()> while_setting_sign_in;
    std::expected<UpdateFeed, sync::BlockedReason> feed = UpdateFeed{"https://u.example/f", "k"};
    // Three outcomes fit in one entry: an update, a success holding nullopt when there is none,
    // and an error text when the check failed.
    std::deque<std::expected<std::optional<FoundUpdate>, std::string>> checks;
    // An entry pushed as {} is a success, since an expected<void> made from empty braces holds no
    // error.
    std::deque<std::expected<void, UpdateFailure>> downloads;
    int check_calls = 0;
    // Makes the check throw instead of returning an error. The two take different paths through a
    // pass, so they are set separately.
    bool check_throws = false;
    bool download_throws = false;
    bool install_throws = false;
    std::optional<std::string> install_failure;
    bool quit = false;

    bool has_tray() const override { return tray; }
    bool open_at_sign_in_available() const override { return sign_in_available; }
    bool open_at_sign_in_enabled() const override { return sign_in_enabled; }
    std::expected<void, std::string> set_open_at_sign_in(bool on) override
    {
        if (sign_in_failure)
            return std::unexpected(*sign_in_failure);
        // The hook runs before the change is recorded, so whatever it saves lands in the middle of
        // the command that asked for the change.
        if (while_setting_sign_in)
            while_setting_sign_in();
        sign_in_changes.push_back(on);
        sign_in_enabled = on;
        return {};
    }
    views::DefaultMailAppStatus is_default_mail_app() override
    {
        return views::default_app::NotDefault{};
    }
    std::expected<views::DefaultMailAppStatus, std::string> make_default_mail_app() override
    {
        return std::unexpected(
            std::string("Choose WrenHollow for email in your desktop's settings."));
    }
    // The menu texts handed over, in order, and what runs as each is handed over.
    std::vector<std::string> applied_quit_texts;
    std::function<void()> while_applying_labels;
    void apply_shell_labels(const ShellLabels& labels) override
    {
        // The hook is emptied before it runs, so a second hand-over that it sets off doesn't run
        // it again.
        if (auto run = std::exchange(while_applying_labels, nullptr))
            run();
        // Recorded after the hook, so a hand-over that slipped in during the hook would stand
        // before this one in the list and this one would wrongly come last.
        applied_quit_texts.push_back(labels.quit);
    }
    // The number of times asking for the feed throws before it answers.
    mutable std::atomic<int> feed_throws{0};
    std::expected<UpdateFeed, sync::BlockedReason> update_feed() const override
    {
        if (feed_throws.load() > 0) {
            --feed_throws;
            throw std::runtime_error("the feed couldn't be read");
        }
        return feed;
    }
    // The co_return makes this a coroutine, so a throw in the body reaches the caller when it
    // awaits the result, not when it makes the call.
    asio::awaitable<std::expected<std::optional<FoundUpdate>, std::string>>
    check_for_update() override
    {
        // Counted before the throw, so a check that breaks is counted too.
        ++check_calls;
        if (check_throws)
            throw std::runtime_error("the feed's answer broke the reader");
        auto next = checks.front();
        checks.pop_front();
        co_return next;
    }
    asio::awaitable<std::expected<void, UpdateFailure>> download_update() override
    {
        if (download_throws)
            throw std::bad_alloc();
        auto next = downloads.front();
        downloads.pop_front();
        co_return next;
    }
    // Counts the calls that got past the two failure settings. It is atomic because two restart
    // requests can come from different threads.
    std::atomic<int> installs{0};
    std::expected<void, std::string> install_update() override
    {
        if (install_throws)
            throw std::runtime_error("the disk went away");
        // Returned before the count goes up, so a refused install doesn't use up the package.
        if (install_failure)
            return std::unexpected(*install_failure);
        // As the updater does: the first install takes the downloaded package.
        if (installs++ > 0)
            return std::unexpected(std::string("No update has been downloaded."));
        return {};
    }
    void quit_app() override { quit = true; }
    DesktopAppearance read_appearance() override { return {"#3384E4", 125}; }
};

// Gives each test a fresh runtime, state and host. Members are destroyed in reverse order, so the
// event receiver goes before the state it subscribed to, and the runtime goes last.
class DesktopCommands : public ::testing::Test {
protected:
    platform::Runtime runtime{platform::RuntimeOptions{2, 1}};
    AppState state;
    // The fixture keeps its own pointer, so a test can take the host out of the state and later
    // put the same one back.
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    // Subscribed while the fixture is built, before a test sends its first command, so the
    // earliest announcements are received as well.
    sync::AppEventReceiver events = state.events.subscribe();

    void SetUp() override { state.desktop_host = host; }

    // Runs one command to its end and folds both outcomes into one string: the answer's JSON text,
    // or "error " followed by the message. A test can then compare either with a single line.
    std::string dispatch(const std::string& name, const std::string& args_json)
    {
        auto outcome = test::run_task(
            runtime, dispatch_command(state, name, nlohmann::json::parse(args_json)));
        return outcome ? *outcome : "error " + outcome.error().message;
    }
    // For commands that should succeed. A failure is reported with its text and an empty object
    // comes back, so the subscripts that follow yield null instead of a parse error hiding the
    // first failure.
    nlohmann::json view(const std::string& name, const std::string& args = "null")
    {
        auto text = dispatch(name, args);
        EXPECT_FALSE(text.starts_with("error")) << text;
        return nlohmann::json::parse(text.starts_with("error") ? "{}" : text);
    }
    // Empties the receiver as it reads, so a call returns the update kinds announced since the
    // previous call. Other events are dropped on the way.
    std::vector<std::string> announced_kinds()
    {
        std::vector<std::string> kinds;
        while (auto event = events.try_recv()) {
            // An entry that holds no event ends the loop, because the next line dereferences it.
            if (!*event)
                break;
            if (auto* changed = std::get_if<sync::app_event::UpdateChanged>(&**event))
                kinds.push_back(sync::update_status_value(changed->state)["kind"]);
        }
        return kinds;
    }
};

TEST_F(DesktopCommands, TheViewReadsTheHostAndTheStoredSettings)
{
    // Set on the host alone, with nothing stored: the view has to take this setting from the
    // desktop itself.
    host->sign_in_enabled = true;
    auto v = view("desktop.get");
    EXPECT_EQ(v["settings"]["openAtSignIn"], true);
    EXPECT_TRUE(v["keepRunningBlocked"].is_null());
    EXPECT_TRUE(v["openAtSignInBlocked"].is_null());
    EXPECT_EQ(v["systemAccent"], "#3384E4");
    EXPECT_EQ(v["systemTextScale"], 125);
    EXPECT_EQ(v["defaultMailApp"]["kind"], "notDefault");
    EXPECT_EQ(v["update"]["kind"], "idle");
    EXPECT_EQ(v["version"], "1.0.0");

    // The second view is read from the same state, so these changes show up only if the host is
    // asked again for each view.
    host->tray = false;
    host->feed = std::unexpected(sync::BlockedReason::notConfigured);
    v = view("desktop.get");
    EXPECT_EQ(v["keepRunningBlocked"], "noTray");
    EXPECT_EQ(v["update"]["kind"], "unavailable");
    EXPECT_EQ(v["update"]["reason"], "notConfigured");
}

TEST_F(DesktopCommands, TestOnlyCopiesNeitherOpenAtSignInNorBecomeTheMailApp)
{
    const_cast<core::TestOnlySettings&>(state.test_mode).test_only = true;
    auto v = view("desktop.get");
    EXPECT_EQ(v["openAtSignInBlocked"], "testOnly");
    EXPECT_EQ(v["defaultMailApp"], nlohmann::json({{"kind", "blocked"}, {"reason", "testOnly"}}));
    EXPECT_EQ(dispatch("desktop.set", R"({"openAtSignIn":true})"),
              "error Test-only mode: WrenHollow doesn't open at sign-in.");
    // The same value as now touches nothing, even here.
    view("desktop.set", R"({"openAtSignIn":false,"notifyNewMail":false})");
    // Covers both calls above: the refused change to true and the unchanged false.
    EXPECT_TRUE(host->sign_in_changes.empty());
    EXPECT_EQ(dispatch("desktop.makeDefaultMailApp", "null"),
              "error Test-only mode: WrenHollow doesn't register itself as the default mail app.");
}

TEST_F(DesktopCommands, ASettingLeftOutKeepsItsCurrentValue)
{
    host->sign_in_enabled = true;
    view("desktop.set", R"({"notifyNewMail":false,"keepRunning":false})");
    // Names one setting. The two saved by the call before must survive, and open at sign-in must
    // still be read as true from the host.
    auto v = view("desktop.set", R"({"checkForUpdates":false})");
    EXPECT_EQ(v["settings"], nlohmann::json::parse(R"({"keepRunning":false,"openAtSignIn":true,
        "notifyNewMail":false,"checkForUpdates":false})"));
    // Neither call named open at sign-in, so its value stayed as it was and the desktop wasn't
    // asked to write it.
    EXPECT_TRUE(host->sign_in_changes.empty());

    // The settings may also come as an array, by position. Open at sign-in was on until now, so
    // its false is a real change and is recorded once.
    view("desktop.set", "[true, false, false, false]");
    EXPECT_EQ(host->sign_in_changes, std::vector<bool>{false});

    // Open at sign-in is off after the array call, so asking for true is a change again and
    // reaches the host's refusal.
    host->sign_in_failure = "the autostart folder is read-only";
    EXPECT_EQ(dispatch("desktop.set", R"({"openAtSignIn":true})"),
              "error Open at sign-in couldn't be changed: the autostart folder is read-only");
    // The refusal set above is still in place, so this different answer shows that availability is
    // looked at before the desktop is asked.
    host->sign_in_available = false;
    EXPECT_EQ(dispatch("desktop.set", R"({"openAtSignIn":true})"),
              "error WrenHollow can't open at sign-in here.");
}

TEST_F(DesktopCommands, AChangeSavedWhileTheDesktopIsAskedIsKept)
{
    // Another change (a second window command, the tray's own writes) lands while this one
    // waits for the desktop's autostart entry.
    host->while_setting_sign_in = [this] {
        (void)state.desktop->update([](DesktopState& d) {
            d.settings.notifyNewMail = false;
            d.toldStillRunning = true;
        });
    };
    // The command's own two values and the hook's false for notifyNewMail must all end up stored.
    // Saving a whole copy of the settings read before the host was asked would turn notifyNewMail
    // back to true.
    auto v = view("desktop.set", R"({"openAtSignIn":true,"checkForUpdates":false})");
    EXPECT_EQ(v["settings"], nlohmann::json::parse(R"({"keepRunning":true,"openAtSignIn":true,
        "notifyNewMail":false,"checkForUpdates":false})"));
    EXPECT_TRUE(state.desktop->snapshot().toldStillRunning);
}

TEST_F(DesktopCommands, TwoLanguagesSentTogetherEndWithTheLaterInTheTray)
{
    // Builds a full set of labels in which only the quit text differs, as that is the one the host
    // records.
    const auto labels_quitting = [](std::string quit) {
        nlohmann::json labels = {{"open", "o"},         {"newMessage", "n"}, {"getNewMail", "g"},
                                 {"settings", "s"},     {"quit", quit},      {"unread", "%lld"},
                                 {"noUnread", "0"},     {"stillRunning", "r"},
                                 {"newMessages", "%lld"}, {"morningBrief", "b"},
                                 {"briefCounts", nlohmann::json::array()}};
        return labels.dump();
    };
    // The French texts come while the German ones are still being handed to the tray.
    std::thread french;
    // The French command runs on its own thread because it may have to wait for this hand-over to
    // end. Waiting for it here, inside the hand-over, could block both for good.
    host->while_applying_labels = [&] {
        french = std::thread([&] { view("desktop.setLabels", labels_quitting("Quitter")); });
        // Leaves the French command time to reach the tray. If hand-overs could overlap, "Quitter"
        // would be recorded first and "Beenden" last, and the test would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    view("desktop.setLabels", labels_quitting("Beenden"));
    // The join comes before the checks because the French thread writes both values they read.
    // Destroying a thread that hasn't been joined would also end the program.
    french.join();
    // The stored labels and the tray's last text are checked separately, since they could end up
    // in different languages if storing and handing over weren't kept together.
    EXPECT_EQ(state.labels.quit, "Quitter");
    // Stops the test here when nothing was recorded, as back() on an empty vector is undefined.
    ASSERT_FALSE(host->applied_quit_texts.empty());
    EXPECT_EQ(host->applied_quit_texts.back(), "Quitter");
}

TEST_F(DesktopCommands, WithoutAHostEachCommandAnswersItsOwnSentence)
{
    state.desktop_host.reset();
    auto v = view("desktop.get");
    EXPECT_EQ(v["keepRunningBlocked"], "notHere");
    EXPECT_EQ(v["defaultMailApp"]["reason"], "notHere");
    EXPECT_EQ(v["update"]["reason"], "notHere");
    EXPECT_EQ(dispatch("desktop.quit", "null"), "error Quit WrenHollow from its window.");
    EXPECT_EQ(dispatch("desktop.makeDefaultMailApp", "null"),
              "error This copy can't set the default mail app.");
    // With the host back, the refusal is the host's own sentence placed after the command's
    // introduction.
    state.desktop_host = host;
    EXPECT_EQ(dispatch("desktop.makeDefaultMailApp", "null"),
              "error WrenHollow couldn't make itself the default mail app: Choose WrenHollow for "
              "email in your desktop's settings.");
    EXPECT_EQ(dispatch("desktop.quit", "null"), "null");
    EXPECT_TRUE(host->quit);
}

TEST_F(DesktopCommands, APassChecksDownloadsAndAnnouncesEachStep)
{
    // One check and one download are queued, enough for a single pass. The address and signature
    // are left out of the answer; the version and notes are shown.
    host->checks.push_back(FoundUpdate{"1.1.0", "Faster search", "https://u.example/p", "sig"});
    host->downloads.push_back({});
    // The command answers when the whole pass is over, so the answer is already "ready" and not
    // "checking".
    auto ready = view("updates.check");
    EXPECT_EQ(ready, nlohmann::json::parse(
                         R"({"kind":"ready","version":"1.1.0","notes":"Faster search"})"));
    EXPECT_EQ(announced_kinds(), (std::vector<std::string>{"checking", "downloading", "ready"}));
    // The time is stored once a check has been answered. A failed check stores none, as the test
    // of failures shows.
    EXPECT_TRUE(state.desktop->snapshot().lastUpdateCheckMs.has_value());

    // A downloaded update is never replaced by a new check.
    EXPECT_EQ(view("updates.check"), ready);
    // Still one: the second request answered from the stored status without asking the host.
    EXPECT_EQ(host->check_calls, 1);

    host->install_failure = "the program's folder is read-only";
    EXPECT_EQ(dispatch("updates.restart", "null"),
              "error Couldn't install the update: the program's folder is read-only");
    EXPECT_EQ(view("desktop.get")["update"],
              nlohmann::json::parse(R"({"kind":"failed","step":"install",
                  "detail":"the program's folder is read-only"})"));
    // The failed install moved the status from "ready" to "failed", so a retry is turned away
    // before the host is reached. Otherwise the read-only folder would be named again.
    EXPECT_EQ(dispatch("updates.restart", "null"), "error There's no update ready to install.");
}

// Two restart requests at once, as from a double click: the second finds the update taken by
// the first and leaves the status "installing" instead of announcing a failure.
TEST_F(DesktopCommands, ASecondRestartLeavesTheFirstInstalling)
{
    host->checks.push_back(FoundUpdate{"1.1.0", std::nullopt, "https://u.example/p", "sig"});
    host->downloads.push_back({});
    ASSERT_EQ(view("updates.check")["kind"], "ready");
    // Called for its side effect: it throws away the announcements of the pass, so the later check
    // sees those of the restarts alone.
    announced_kinds();
    std::array<std::string, 2> answers;
    {
        // Both requests read "ready" and then wait for the host.
        std::unique_lock hold(state.desktop_host_mutex);
        // The threads write to different elements of the array, so they need no lock between them.
        std::thread first([&] { answers[0] = dispatch("updates.restart", "null"); });
        std::thread second([&] { answers[1] = dispatch("updates.restart", "null"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Released before the joins, since both requests are waiting for this mutex and the joins
        // would otherwise not return.
        hold.unlock();
        first.join();
        second.join();
    }
    // Either thread may win. Sorting makes the comparison independent of that, with "error" before
    // "null".
    std::ranges::sort(answers);
    EXPECT_EQ(answers, (std::array<std::string, 2>{"error There's no update ready to install.",
                                                   "null"}));
    // The host would count a second call even while refusing it, so one means that the losing
    // request didn't reach install_update at all.
    EXPECT_EQ(host->installs.load(), 1);
    EXPECT_EQ(announced_kinds(), std::vector<std::string>{"installing"});
    EXPECT_EQ(view("desktop.get")["update"],
              nlohmann::json::parse(R"({"kind":"installing","version":"1.1.0"})"));
}

TEST_F(DesktopCommands, FailuresEndThePassAtTheirStep)
{
    host->checks.push_back(std::unexpected(std::string("Updates must come over https.")));
    EXPECT_EQ(view("updates.check"), nlohmann::json::parse(R"({"kind":"failed","step":"check",
                  "detail":"Updates must come over https."})"));
    // A check that failed doesn't count as made, so it doesn't put off the next scheduled one.
    EXPECT_FALSE(state.desktop->snapshot().lastUpdateCheckMs.has_value());

    host->checks.push_back(FoundUpdate{"1.1.0", std::nullopt, "https://u.example/p", "sig"});
    // The host's failure names its own step. The answer must carry "verify" although it was the
    // download call that returned it.
    host->downloads.push_back(std::unexpected(
        UpdateFailure{sync::UpdateStep::verify, "The update's signature doesn't match."}));
    EXPECT_EQ(view("updates.check")["step"], "verify");

    host->checks.push_back(std::nullopt);
    EXPECT_EQ(view("updates.check")["kind"], "upToDate");

    // A second pass while one runs answers at once with the current state.
    state.update_pass_running = true;
    EXPECT_EQ(view("updates.check")["kind"], "upToDate");
    // The three are the failed check, the found update and the empty answer. The fourth request
    // met the running flag and left the host alone, whose queue is empty by then.
    EXPECT_EQ(host->check_calls, 3);
}

// A step that throws ends the pass with a failure at that step, never a "checking" or
// "downloading" that stays on screen for good, and the next pass runs.
TEST_F(DesktopCommands, AStepThatThrowsStillEndsThePass)
{
    host->check_throws = true;
    EXPECT_EQ(view("updates.check"), nlohmann::json::parse(R"({"kind":"failed","step":"check",
                  "detail":"The update check stopped unexpectedly."})"));
    EXPECT_EQ(announced_kinds(), (std::vector<std::string>{"checking", "failed"}));

    // The pass that threw must have released its running flag, or the next request would just
    // repeat the old failure.
    host->check_throws = false;
    host->download_throws = true;
    host->checks.push_back(FoundUpdate{"1.1.0", std::nullopt, "https://u.example/p", "sig"});
    EXPECT_EQ(view("updates.check")["step"], "download");
    EXPECT_EQ(view("desktop.get")["update"]["kind"], "failed");
    // The first call emptied the receiver, so these three belong to the second pass alone.
    EXPECT_EQ(announced_kinds(), (std::vector<std::string>{"checking", "downloading", "failed"}));
    EXPECT_FALSE(state.update_pass_running.load());

    // An install that throws fails at its step instead of staying "installing", which would
    // hold off every later check.
    host->download_throws = false;
    // The check and download succeed this time, so the status reaches "ready" and the throw comes
    // from the install itself.
    host->install_throws = true;
    host->checks.push_back(FoundUpdate{"1.1.0", std::nullopt, "https://u.example/p", "sig"});
    host->downloads.push_back({});
    EXPECT_EQ(view("updates.check")["kind"], "ready");
    EXPECT_EQ(dispatch("updates.restart", "null"),
              "error Couldn't install the update: The update couldn't be installed.");
    EXPECT_EQ(view("desktop.get")["update"]["step"], "install");
    // A status of "failed" at the install step must not hold back a new check, unlike "ready",
    // which does.
    host->checks.push_back(std::nullopt);
    EXPECT_EQ(view("updates.check")["kind"], "upToDate");
}

TEST_F(DesktopCommands, TheScheduleOutlivesAPassThatThrows)
{
    // The first pass fails unexpectedly; the schedule still checks on its next pass.
    host->feed_throws = 1;
    // A single answer is queued, which allows the schedule one check in this test.
    host->checks.push_back(std::nullopt);
    // Built with an empty owner, this pointer refers to the fixture's state without owning it and
    // so never deletes it. The schedule must therefore be stopped before the fixture goes away.
    const auto shared = std::shared_ptr<AppState>(std::shared_ptr<AppState>(), &state);
    auto schedule = runtime.spawn(
        run_update_schedule(shared, {std::chrono::milliseconds(0), std::chrono::milliseconds(20)}));
    // The status is written on the runtime's threads, so it is copied out under its mutex.
    auto stored = [&] {
        std::lock_guard lock(state.update_status_mutex);
        return state.update_status;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for the first stored status, for at most five seconds. A pass that throws while
    // reading the feed must leave none, or the loop could end on the wrong one.
    while (!stored() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stopped before the assertion, which leaves the test at once if it fails and would otherwise
    // leave the schedule running.
    schedule.abort();
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->kind, Kind::upToDate);
}

TEST(UpdateRules, TheScheduleChecksAfterSixHours)
{
    // A fixed time in milliseconds keeps the cases independent of the clock. Six hours are 6 × 60
    // × 60 × 1000 = 21,600,000.
    const std::int64_t now = 1'800'000'000'000;
    const std::int64_t six_hours = 21'600'000;
    // The limit is inclusive: a check 5 hours 59 minutes ago isn't due, one exactly six hours ago
    // is. INT64_MIN shows why the range is checked first, since subtracting it from the present
    // time would overflow.
    struct Case {
        std::optional<std::int64_t> last;
        bool due;
    } cases[] = {
        {std::nullopt, true},         {now - six_hours + 60'000, false},
        {now - six_hours, true},      {now + 3'600'000, false}, // in the future: recent
        {253'402'207'200'001, true}, // outside the representable range: as absent
        {-377'705'023'201'001, true}, {INT64_MIN, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_check_due(c.last, now), c.due) << (c.last ? *c.last : -1);
}

TEST(UpdateRules, FeedsVersionsAndAddresses)
{
    core::TestOnlySettings ordinary;
    // A key of blanks counts as no key, so the feed is reported as not configured even though an
    // address is given.
    EXPECT_EQ(resolve_update_feed(ordinary, false, {}, "  ", "https://x/f"),
              std::unexpected(sync::BlockedReason::notConfigured));
    EXPECT_EQ(resolve_update_feed(ordinary, false, {}, "WRENHOLLOW-UPDATER-KEY-PLACEHOLDER",
                                  "https://x/f"),
              std::unexpected(sync::BlockedReason::notConfigured));
    // Blanks around a key are removed, so " RWkey " becomes "RWkey".
    EXPECT_EQ(resolve_update_feed(ordinary, false, {}, " RWkey ", "https://x/f"),
              (UpdateFeed{"https://x/f", "RWkey"}));

    core::TestOnlySettings test;
    test.test_only = true;
    // The feed and key are given as pairs of an option and its value, and the key is trimmed like
    // a built-in one.
    const std::vector<std::string> local{"wh", "--dev-update-feed", "http://127.0.0.1:8/f.json",
                                         "--dev-update-key", " RWkey "};
    const std::vector<std::string> remote{"wh", "--dev-update-feed", "https://updates.example/f",
                                          "--dev-update-key", "RWkey"};
    // A feed from the command line is taken when three things hold together: test-only mode, the
    // second argument true, and an address on this computer. The two cases below each take one
    // away and get testOnly, not notConfigured, though the built-in key is empty.
    EXPECT_EQ(resolve_update_feed(test, true, local, "", ""),
              (UpdateFeed{"http://127.0.0.1:8/f.json", "RWkey"}));
    EXPECT_EQ(resolve_update_feed(test, false, local, "", ""),
              std::unexpected(sync::BlockedReason::testOnly));
    EXPECT_EQ(resolve_update_feed(test, true, remote, "", ""),
              std::unexpected(sync::BlockedReason::testOnly));

    EXPECT_TRUE(validate_update_feed_url(false, false, "https://u.example/f", false));
    // The last argument relaxes the https rule for this computer's own address and for no outside
    // one, so plain http to a named host is refused even when it is true.
    EXPECT_EQ(validate_update_feed_url(false, false, "http://u.example/f", true).error(),
              "Updates must come over https.");
    EXPECT_EQ(validate_update_feed_url(false, false, "http://127.0.0.1/f", false).error(),
              "Updates must come over https.");
    EXPECT_TRUE(validate_update_feed_url(false, false, "http://127.0.0.1/f", true));
    // An address that can't be read is reported as such, before the question of https comes up.
    EXPECT_EQ(validate_update_feed_url(false, false, "not a url", true).error(),
              "not a url isn't a web address.");

    // Parts compare as numbers, so 1.10.0 is newer than 1.9.0, though as text it would come first.
    // Parts left out still compare, so "2" is newer than 1.0.0. A pre-release comes before its
    // release: 1.0.0-rc1 is older than 1.0.0.
    struct V {
        const char* offered;
        const char* running;
        // False covers the same version, an older one and one that can't be read. The number with
        // 21 digits is too large for 64 bits, and the very long pre-release is refused although
        // its 2.0.0 would be newer.
        bool newer;
    } versions[] = {
        {"1.0.1", "1.0.0", true},
        {"1.0.0", "1.0.0", false},
        {"0.9.9", "1.0.0", false},
        {"1.10.0", "1.9.0", true},
        {"1.1.0-beta", "1.0.0", true},
        {"1.0.0-rc1", "1.0.0", false},
        {"1.0.0", "1.0.0-rc1", true},
        {"1.0.x", "1.0.0", false},
        {"", "1.0.0", false},
        {"2", "1.0.0", true},
        // Pre-releases compare word by word, numbers by value.
        {"1.0.0-rc.10", "1.0.0-rc.9", true},
        {"1.0.0-beta.2", "1.0.0-beta.11", false},
        {"1.0.0-alpha.1", "1.0.0-alpha", true},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
        {"1.0.0-2", "1.0.0-alpha", false},
        // Build words do not count; anything else unreadable is never newer.
        {"1.0.0+build-5", "1.0.0", false},
        {"1.0.1+build.7", "1.0.0", true},
        {"1.2.3-../../x", "1.0.0", false},
        // Build words are shown with the version: only plain words are read.
        {"1.0.1+\u202Eexe.txt", "1.0.0", false},
        {"1.0.1+a b", "1.0.0", false},
        {"1.0.1+<b>", "1.0.0", false},
        {"1.0.1+", "1.0.0", false},
        {"1.0.1+a..b", "1.0.0", false},
        {"1.2.3-", "1.0.0", false},
        {"999999999999999999999.0", "1.0.0", false},
        {"2.0.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "1.0.0", false}};
    for (const auto& v : versions)
        EXPECT_EQ(is_newer_version(v.offered, v.running), v.newer) << v.offered << " " << v.running;
}

TEST(UpdateRules, UpdatesNeverComeFromThisComputerOrItsNetwork)
{
    const std::string refusal = "WrenHollow doesn't connect to this computer or its local network.";
    struct Case {
        const char* url;
        bool test_build;
        bool allowed;
    } addresses[] = {
        {"https://93.184.216.34/f", false, true},
        {"https://10.0.0.5/f", false, false},
        {"https://192.168.1.1/f", false, false},
        {"https://169.254.169.254/f", false, false},
        {"https://127.0.0.1/f", false, false},
        {"https://2130706433/f", false, false},
        {"https://[::1]/f", false, false},
        {"https://[fd00::1]/f", false, false},
        {"https://[::ffff:10.0.0.1]/f", false, false},
        {"https://127.0.0.1:8443/f", true, true},
        {"https://192.168.1.1/f", true, false},
    };
    for (const auto& c : addresses) {
        auto checked = validate_update_feed_url(false, false, c.url, c.test_build);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
        // The error is read only when there is one, since calling error() on a result that holds a
        // value is undefined.
        if (!c.allowed && !checked)
            EXPECT_EQ(checked.error(), refusal) << c.url;
    }

    // A name that the lookup places in the local network is refused before anything connects,
    // for the feed as for the package.
    platform::Runtime runtime{platform::RuntimeOptions{2, 1}};
    // One address from the local network, one for this computer itself and one link-local IPv6
    // address.
    for (const char* found : {"192.168.1.20", "127.0.0.1", "fe80::1"}) {
        UpdaterOptions o;
        // The address is https with an ordinary name, so it passes the rules on its text. The
        // refusal can come only from what the lookup finds.
        o.feed = UpdateFeed{"https://updates.example/latest.json", "RWkey"};
        // Keeps the test short should a connection be tried after all.
        o.request_timeout = std::chrono::seconds(3);
        // Takes the place of the real lookup, so the test needs no network and decides where the
        // name leads.
        o.resolver =
            [found](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
            return std::vector<std::string>{found};
        };
        Updater updater(runtime, o);
        auto checked = test::run_task(runtime, updater.check());
        ASSERT_FALSE(checked) << found;
        EXPECT_EQ(checked.error(), refusal) << found;
    }
}

TEST(Notices, TablesAreReadByTheirColumnNames)
{
    // The tables differ in their headings and column order. The last one puts the licence first
    // and spells it "License", so its columns must be found by name and not by position.
    const std::string doc =
        "# Notices\n"
        "| Package | Licence |\n|---|:--:|\n| `fmt` | MIT |\n"
        "| gumbo | Apache-2.0 (see NOTICE) |\n| vite | MIT | development only |\n"
        "| short |\n"
        "text ends the table\n"
        "| `row` | after the table |\n\n"
        "| Library | Licence |\n|---|---|\n| zlib | Zlib |\n\n"
        "| License | Crates |\n|--|--|\n| MIT OR Apache-2.0 | `serde` |\n";
    auto notices = read_notices(doc);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& n : notices)
        got.emplace_back(n.package, n.licence);
    // Backticks and the remark in brackets are gone from the values. Missing are the row marked
    // "development only", the row with one cell, the row after the text that ended its table, and
    // the table headed "Library", which isn't among the names read as packages.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"fmt", "MIT"}, {"gumbo", "Apache-2.0"}, {"serde", "MIT OR Apache-2.0"}}));
    // Reads the program's own notices as well, so a change to their layout that the reader can't
    // follow shows up here. Ten is a lower bound, not the exact number.
    EXPECT_GE(read_notices(notices_document()).size(), 10u);
}

} // namespace
} // namespace wh::api
