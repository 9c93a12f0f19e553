// Desktop notifications against a notification-daemon stand-in on a private session bus: what
// Notify receives, and what a click, a dismissal and a vanished service do.

#include "api/commands/entry.hpp"
#include "api/state/app_state.hpp"
#include "app/lifecycle.hpp"
#include "app/main_window.hpp"
#include "app/notify/notifications.hpp"
#include "app/services/event_pump.hpp"
#include "app/shell_context.hpp"
#include "app/tray/status_notifier.hpp"
#include "app/tray/tray.hpp"
#include "platform/runtime.hpp"
#include "services_session_bus.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

namespace wh::app::notify {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

test::SessionBus& desktop()
{
    static test::SessionBus bus({"--notifications", "--tray"});
    return bus;
}

json calls()
{
    return json::parse(desktop().control("Calls"));
}

bool wait_for_calls(std::size_t n)
{
    return test::eventually([&] { return calls().size() >= n; });
}

TEST(NotificationText, MarkupIsEscapedOnceInOrder)
{
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"Tom & <Jerry>", "Tom &amp; &lt;Jerry&gt;"},
                                           {"&amp; stays text", "&amp;amp; stays text"},
                                           {"\"quoted\" 'too'", "\"quoted\" 'too'"},
                                           {"", ""}})
        EXPECT_EQ(escape_notification_markup(c.in), c.out);
    EXPECT_EQ(notification_body_text("", "b<", true), "b&lt;");
    EXPECT_EQ(notification_body_text("S&", "b", true), "S&amp;\nb");
    EXPECT_EQ(notification_body_text("S&", "<b>", false), "S&\n<b>");
}

TEST(NotificationText, TheIconIsTheProgramsFileNameAlsoAfterAnUpdateReplacedIt)
{
    EXPECT_EQ(icon_name_of_program("/usr/bin/wrenhollow"), "wrenhollow");
    EXPECT_EQ(icon_name_of_program("/usr/bin/wrenhollow (deleted)"), "wrenhollow");
    EXPECT_EQ(icon_name_of_program("/opt/my app/wrenhollow"), "wrenhollow");
    EXPECT_EQ(icon_name_of_program("/opt/caf\xc3\xa9/wren-caf\xc3\xa9"), "wren-caf\xc3\xa9");
    EXPECT_EQ(icon_name_of_program("/opt/apps/wren\xe9hollow (deleted)"), "");
}

// The title is plain text by the protocol; the body is markup for a service that says it lays
// out markup ("body-markup") or does not say what it does, and is escaped then.
TEST(DesktopNotifications, TheTitleIsPlainAndTheBodyEscapedUnlessTheServiceTakesNoMarkup)
{
    desktop();
    const NotifySettings settings{2000ms, 60s, 16};
    const NotificationRequest request{"AT&T <news>", "R&D", "1 < 2 & 3"};
    ASSERT_EQ(send_desktop_notification(request, "Open", std::nullopt, settings),
              NotifyOutcome::shown);
    EXPECT_EQ(calls().back()["summary"], "AT&T <news>");
    EXPECT_EQ(calls().back()["body"], "R&D\n1 < 2 & 3");

    // Another service takes over the name: one that lays out markup, then one that does not
    // answer what it lays out and so may lay out markup from a message.
    const char* const markup[] = {"actions", "body", "body-markup", nullptr};
    for (const bool refuses : {false, true}) {
        desktop().stop_standin();
        desktop().start_standin();
        if (refuses)
            desktop().control("RefuseCapabilities");
        else
            desktop().control("SetCapabilities", g_variant_new("(^as)", markup));
        const auto outcome = send_desktop_notification(request, "Open", std::nullopt, settings);
        const auto sent = calls();
        ASSERT_EQ(outcome, NotifyOutcome::shown) << refuses;
        ASSERT_EQ(sent.size(), 1u) << refuses;
        EXPECT_EQ(sent.back()["summary"], "AT&T <news>");
        EXPECT_EQ(sent.back()["body"], "R&amp;D\n1 &lt; 2 &amp; 3") << refuses;
    }
    desktop().stop_standin();
    desktop().start_standin();
}

// What reaches the desktop is valid UTF-8 of bounded length, whatever a message brought: a
// megabyte subject is cut to its first characters, never inside a character or an entity.
TEST(DesktopNotifications, LongAndBrokenTextsAreCutAndMadeValid)
{
    desktop();
    auto repeat = [](std::string_view unit, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += unit;
        return out;
    };
    struct Case {
        NotificationRequest request;
        std::string summary, body;
    };
    const std::vector<Case> cases = {
        {{repeat("\u00e9", 300), "", "b"}, repeat("\u00e9", 199) + "\u2026", "b"},
        {{repeat("x", 200), repeat("&", 201), "b"},
         repeat("x", 200),
         repeat("&", 199) + "\u2026\nb"},
        {{"t", "", repeat("a<", 2'000'000)}, "t", repeat("a<", 499) + "a\u2026"},
        {{"caf\xe9 <b>", "", "ok\xff"}, "caf\ufffd <b>", "ok\ufffd"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(send_desktop_notification(c.request, "Open", std::nullopt,
                                            NotifySettings{2000ms, 60s, 16}),
                  NotifyOutcome::shown);
        const auto sent = calls().back();
        EXPECT_EQ(sent["summary"], c.summary);
        EXPECT_EQ(sent["body"], c.body);
    }
}

// Asks for a notification with room for what is already mapped and a little more, never for a
// thread's stack; ends the process with 0 when it came back without the click action running.
[[noreturn]] void notify_without_room_for_a_thread()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t mapped_kb = 0;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:"))
            mapped_kb = std::stoul(line.substr(7));
    rlimit room{};
    room.rlim_cur = room.rlim_max = static_cast<rlim_t>(mapped_kb + 1024) * 1024;
    if (mapped_kb == 0 || ::setrlimit(RLIMIT_AS, &room) != 0)
        std::_Exit(3);
    bool clicked = false;
    show_notification({"title", "", "body"}, "Open", ClickAction([&] { clicked = true; }));
    std::_Exit(clicked ? 4 : 0);
}

// A process that cannot start another thread (its limits reached) loses the notification, not
// itself: the window, the mail being written and the synchronisation go on.
TEST(DesktopNotificationsDeathTest, NoThreadToSendFromDropsTheNotification)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(notify_without_room_for_a_thread(), ::testing::ExitedWithCode(0), "");
}

// Quits with room for what is already mapped and a little more, never for the fallback thread's
// stack; ends the process with 0 when the interface was asked to save and quit.
[[noreturn]] void quit_without_room_for_a_thread()
{
    platform::Runtime runtime;
    auto state = std::make_shared<api::AppState>();
    auto receiver = state->events.subscribe();
    ShellContext context(runtime, core::TestOnlySettings{}, {});
    auto shell = std::make_shared<api::Shell>();
    shell->state = state;
    context.manage(shell);
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t mapped_kb = 0;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:"))
            mapped_kb = std::stoul(line.substr(7));
    rlimit room{};
    room.rlim_cur = room.rlim_max = static_cast<rlim_t>(mapped_kb + 1024) * 1024;
    if (mapped_kb == 0 || ::setrlimit(RLIMIT_AS, &room) != 0)
        std::_Exit(3);
    request_quit(context);
    auto got = receiver.try_recv();
    const bool asked = got && *got && std::holds_alternative<sync::app_event::QuitRequested>(**got);
    std::_Exit(asked ? 0 : 4);
}

// Quitting when no thread can be started leaves the ending to the interface, which saves the
// drafts first; the program does not crash on the way.
TEST(DesktopNotificationsDeathTest, QuittingWithoutRoomForAThreadStillAsksTheInterface)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quit_without_room_for_a_thread(), ::testing::ExitedWithCode(0), "");
}

// Posts planned new-mail notifications the way the event pump does and records the clicks.
struct Clicks {
    sync::AppEventSender events{sync::app_event_capacity};
    sync::AppEventReceiver receiver = events.subscribe();
    std::atomic<int> shown{0};
    services::PostNotification post =
        services::desktop_notifier([this] { ++shown; }, events, NotifySettings{2000ms, 60s, 16});

    std::optional<sync::AppEvent> next_event()
    {
        for (int i = 0; i < 500; ++i) {
            if (auto got = receiver.try_recv(); got && *got)
                return **got;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

services::NewMailNotice notice(int n)
{
    services::NewMailNotice out;
    out.messageId = "m" + std::to_string(n);
    out.threadId = "thread-" + std::to_string(n);
    out.senderName = "Sender <" + std::to_string(n) + ">";
    out.senderAddress = "s" + std::to_string(n) + "@example.org";
    out.subject = "Subject & " + std::to_string(n);
    out.snippet = "Snippet " + std::to_string(n);
    out.dateSeconds = 1000 + n;
    return out;
}

TEST(DesktopNotifications, NewMailForOneFourAndFiveConversationsAndAClickOpensIt)
{
    Clicks clicks;
    const auto labels = services::default_shell_labels();
    const auto base = calls().size();
    std::vector<services::NewMailNotice> notices;
    for (const int count : {1, 4, 5}) {
        notices.clear();
        for (int i = 1; i <= count; ++i)
            notices.push_back(notice(i));
        for (auto& plan : services::plan_new_mail_notifications(notices, labels))
            clicks.post(std::move(plan), labels.open);
    }
    ASSERT_TRUE(wait_for_calls(base + 6));
    auto all = calls();
    std::vector<json> got(all.begin() + static_cast<long>(base), all.end());
    ASSERT_EQ(got.size(), 6u);
    // Threads race each other, so the calls are matched by summary, not by arrival.
    std::map<std::string, json> by_summary;
    for (const auto& call : got)
        by_summary[call["summary"].get<std::string>() + "|" + call["body"].get<std::string>()] =
            call;
    const auto one = by_summary.at("Sender <1>|Subject & 1\nSnippet 1");
    EXPECT_EQ(one["app"], "WrenHollow");
    EXPECT_EQ(one["replaces"], 0);
    EXPECT_EQ(one["timeout"], -1);
    EXPECT_EQ(one["hints"], json::array());
    EXPECT_EQ(one["actions"], json({"default", "Open WrenHollow"}));
    EXPECT_FALSE(one["icon"].get<std::string>().empty());
    const auto digest = by_summary.at("New messages: 5|Sender <5>, Sender <4>, Sender <3>\u2026");
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                [&](const json& c) {
                                    return c["body"] == "Subject & " + std::to_string(i) +
                                                            "\nSnippet " + std::to_string(i);
                                }),
                  i == 1 ? 2 : 1);

    desktop().control("Click", g_variant_new("(us)", one["id"].get<guint32>(), "default"));
    auto event = clicks.next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<sync::app_event::OpenThread>(*event).threadId, "thread-1");
    EXPECT_EQ(clicks.shown.load(), 1);

    // The digest only shows the window.
    desktop().control("Click", g_variant_new("(us)", digest["id"].get<guint32>(), "default"));
    ASSERT_TRUE(test::eventually([&] { return clicks.shown.load() == 2; }));
    EXPECT_FALSE(clicks.receiver.try_recv());
}

TEST(DesktopNotifications, DismissalsOtherActionsAndWrongIdsOpenNothing)
{
    std::atomic<int> clicked{0};
    const NotifySettings settings{2000ms, 60s, 16};
    const auto base = calls().size();
    std::vector<std::thread> threads;
    std::atomic<int> outcomes_done{0};
    std::vector<NotifyOutcome> outcomes(2);
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            outcomes[i] = send_desktop_notification(
                {"T" + std::to_string(i), "", "b"}, "Open", [&] { ++clicked; }, settings);
            ++outcomes_done;
        });
    ASSERT_TRUE(wait_for_calls(base + 2));
    auto all = calls();
    std::map<std::string, guint32> ids;
    for (auto it = all.begin() + static_cast<long>(base); it != all.end(); ++it)
        ids[(*it)["summary"]] = (*it)["id"];
    // A click on an id nobody waits for, then a dismissal and another action.
    desktop().control("Click", g_variant_new("(us)", 999999u, "default"));
    desktop().control("Dismiss", g_variant_new("(u)", ids.at("T0")));
    desktop().control("Click", g_variant_new("(us)", ids.at("T1"), "other"));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(outcomes,
              (std::vector<NotifyOutcome>{NotifyOutcome::dismissed, NotifyOutcome::dismissed}));
    EXPECT_EQ(clicked.load(), 0);

    // Without a click action nothing waits and no action is offered.
    EXPECT_EQ(
        send_desktop_notification({"Tray", "", "still running"}, "Open", std::nullopt, settings),
        NotifyOutcome::shown);
    EXPECT_EQ(calls().back()["actions"], json::array());
}

TEST(DesktopNotifications, SixteenWaitAtMostAndAVanishedServiceEndsTheWaits)
{
    std::atomic<int> clicked{0};
    const NotifySettings settings{2000ms, 60s, 16};
    const auto base = calls().size();
    for (int i = 0; i < 16; ++i)
        show_notification({"wait " + std::to_string(i), "", ""}, "Open",
                          ClickAction([&] { ++clicked; }), settings);
    ASSERT_TRUE(test::eventually([] { return notifications_waiting_for_click() == 16; }));
    ASSERT_TRUE(wait_for_calls(base + 16));
    const auto seventeenth = send_desktop_notification(
        {"late", "", ""}, "Open", [&] { ++clicked; }, settings);
    EXPECT_EQ(seventeenth, NotifyOutcome::unwaited);
    EXPECT_EQ(calls().back()["summary"], "late"); // shown all the same
    desktop().control("Click",
                      g_variant_new("(us)", calls().back()["id"].get<guint32>(), "default"));

    // The service goes away: nobody will ever answer, so the waits end.
    desktop().stop_standin();
    ASSERT_TRUE(test::eventually([] { return notifications_waiting_for_click() == 0; }));
    EXPECT_EQ(clicked.load(), 0);
    EXPECT_EQ(send_desktop_notification(
                  {"nobody", "", ""}, "Open", [&] { ++clicked; }, settings),
              NotifyOutcome::failed);
    desktop().start_standin();
}

// A daemon that answers the same number for every notification has replaced the earlier one on
// screen: a click on that number belongs to the latest, and the earlier wait ends unclicked.
TEST(DesktopNotifications, ANumberGivenAgainBelongsToTheLatestNotification)
{
    desktop().control("FixId", g_variant_new("(u)", 4242u));
    const NotifySettings settings{2000ms, 60s, 16};
    const auto base = calls().size();
    std::atomic<int> first_clicked{0}, second_clicked{0};
    std::atomic<bool> first_done{false};
    NotifyOutcome first = NotifyOutcome::failed;
    std::thread first_thread([&] {
        first = send_desktop_notification(
            {"first", "", ""}, "Open", [&] { ++first_clicked; }, settings);
        first_done = true;
    });
    ASSERT_TRUE(wait_for_calls(base + 1));
    ASSERT_TRUE(test::eventually([] { return notifications_waiting_for_click() == 1; }));
    NotifyOutcome second = NotifyOutcome::failed;
    std::thread second_thread([&] {
        second = send_desktop_notification(
            {"second", "", ""}, "Open", [&] { ++second_clicked; }, settings);
    });
    // The earlier wait ends when the number comes back; the latest waits on.
    EXPECT_TRUE(test::eventually([&] { return first_done.load(); }));
    EXPECT_TRUE(test::eventually([] { return notifications_waiting_for_click() == 1; }));
    desktop().control("FixId", g_variant_new("(u)", 0u));
    desktop().control("Click", g_variant_new("(us)", 4242u, "default"));
    first_thread.join();
    second_thread.join();
    EXPECT_EQ(first, NotifyOutcome::dismissed);
    EXPECT_EQ(second, NotifyOutcome::clicked);
    EXPECT_EQ(first_clicked.load(), 0);
    EXPECT_EQ(second_clicked.load(), 1);
}

TEST(DesktopNotifications, TheWaitLimitEndsAWaitNobodyAnswers)
{
    desktop();
    std::atomic<int> clicked{0};
    EXPECT_EQ(send_desktop_notification(
                  {"short", "", ""}, "Open", [&] { ++clicked; }, NotifySettings{2000ms, 50ms, 16}),
              NotifyOutcome::dismissed);
    EXPECT_EQ(notifications_waiting_for_click(), 0u);
}

// Closing the window while the program keeps running in the tray tells the user so, once: the
// first close shows the notice and records it in "desktop.json", later closes only hide.
TEST(StillRunningNotice, TheFirstCloseToTheTrayTellsOnceAndRemembersIt)
{
    desktop();
    auto folder = std::filesystem::path(::testing::TempDir()) / "still-running";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    platform::Runtime runtime;
    auto state = std::make_shared<api::AppState>();
    state->desktop->load(folder / "desktop.json");
    ShellContext context(runtime, core::TestOnlySettings{}, {});
    auto shell = std::make_shared<api::Shell>();
    shell->state = state;
    context.manage(shell);
    context.has_tray = true;
    // The window hides into the tray only while a panel holds the tray icon.
    auto host = std::make_shared<tray::TrayHost>(test::SessionBus::post,
                                                 [](std::uint32_t) {}, std::nullopt);
    auto built = desktop().on_main([&] {
        return tray::build_tray_when_hosted(*host, tray::tray_host_registered(),
                                            services::default_shell_labels(), std::nullopt, {});
    });
    ASSERT_TRUE(built && *built);
    context.tray_host = host;
    ASSERT_TRUE(test::eventually([&] { return keeps_running_in_tray(context); }));

    const auto base = calls().size();
    EXPECT_TRUE(on_main_window_close(context));
    ASSERT_TRUE(wait_for_calls(base + 1));
    EXPECT_TRUE(on_main_window_close(context));
    std::this_thread::sleep_for(300ms);
    auto all = calls();
    ASSERT_EQ(all.size(), base + 1);
    EXPECT_EQ(all.back()["summary"], "WrenHollow");
    EXPECT_EQ(all.back()["body"], state->labels.stillRunning);
    EXPECT_EQ(all.back()["actions"], json::array());
    std::ifstream saved(folder / "desktop.json");
    EXPECT_EQ(json::parse(saved).value("toldStillRunning", false), true);
    context.tray_host.reset();
    desktop().on_main([&] { host.reset(); });
}

} // namespace
} // namespace wh::app::notify
