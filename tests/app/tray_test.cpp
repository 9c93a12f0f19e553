// The tray against a tray watcher-and-host stand-in on a private session bus: the item's
// tooltip, picture and menu as a panel reads them, menu clicks, the unread count, and a window
// close racing a thousand count changes.

#include "api/command_fixture.hpp"
#include "app/main_window.hpp"
#include "app/shell_context.hpp"
#include "app/tray/badge.hpp"
#include "app/tray/status_notifier.hpp"
#include "app/tray/tray.hpp"
#include "services_session_bus.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wh::app::tray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

RgbaImage plain_icon(std::uint32_t w, std::uint32_t h)
{
    RgbaImage image{w, h, {}};
    for (std::uint32_t i = 0; i < w * h; ++i)
        image.pixels.insert(image.pixels.end(), {0x10, 0x80, 0xF0, 0x7F});
    return image;
}

std::array<std::uint8_t, 4> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y)
{
    const auto at = (y * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

TEST(TrayBadge, TheDotSitsTopRightWithADarkRim)
{
    constexpr std::array<std::uint8_t, 4> dot{0x5F, 0xD4, 0xCC, 0xFF};
    constexpr std::array<std::uint8_t, 4> rim{0x20, 0x20, 0x20, 0xFF};
    constexpr std::array<std::uint8_t, 4> plain{0x10, 0x80, 0xF0, 0x7F};
    auto big = plain_icon(32, 32);
    draw_badge_dot(big);
    // Centre (25.1, 6.9), dot radius 6.4, rim radius 8.4.
    struct Case {
        std::uint32_t x, y;
        std::array<std::uint8_t, 4> rgba;
    };
    for (const auto& c : std::vector<Case>{{25, 6, dot},
                                           {19, 6, dot},   // 6.6 left of the centre's column
                                           {18, 6, rim},   // 7.6 away
                                           {17, 6, rim},   // 7.6 away
                                           {16, 6, plain}, // 8.6 away
                                           {31, 6, rim},   // 6.4 right, just outside the dot
                                           {31, 0, plain}, // the corner itself is outside
                                           {0, 31, plain},
                                           {25, 15, plain}})
        EXPECT_EQ(pixel(big, c.x, c.y), c.rgba) << c.x << "," << c.y;

    auto small = plain_icon(16, 16);
    draw_badge_dot(small);
    // Centre (12.3, 3.7), dot radius 3.2, rim radius 4.2 (the rim is at least one pixel).
    EXPECT_EQ(pixel(small, 12, 3), dot);
    EXPECT_EQ(pixel(small, 8, 3), rim);
    EXPECT_EQ(pixel(small, 7, 3), plain);

    // A buffer that does not match its size is left alone.
    RgbaImage odd{4, 4, std::vector<std::uint8_t>(10, 1)};
    draw_badge_dot(odd);
    EXPECT_EQ(odd.pixels, std::vector<std::uint8_t>(10, 1));
}

TEST(TrayMenu, AcceleratorsBecomeDbusmenuShortcuts)
{
    EXPECT_EQ(shortcut_keys("Ctrl+N"), (std::vector<std::string>{"Control", "N"}));
    EXPECT_EQ(shortcut_keys("F5"), (std::vector<std::string>{"F5"}));
    EXPECT_EQ(shortcut_keys("Ctrl+,"), (std::vector<std::string>{"Control", "comma"}));
    EXPECT_EQ(shortcut_keys("Ctrl+Shift++"),
              (std::vector<std::string>{"Control", "Shift", "plus"}));
}

test::SessionBus& desktop()
{
    static test::SessionBus bus({"--tray"});
    return bus;
}

// A built tray with recorders for everything it does.
struct TrayFixture {
    std::atomic<int> shown{0};
    std::atomic<int> quits{0};
    std::atomic<int> refreshes{0};
    std::mutex badge_mutex;
    std::vector<std::uint32_t> badges;
    sync::AppEventSender events{sync::app_event_capacity};
    sync::AppEventReceiver receiver = events.subscribe();
    std::shared_ptr<TrayHost> host;

    explicit TrayFixture(MainPost post = test::SessionBus::post)
    {
        host = std::make_shared<TrayHost>(
            std::move(post),
            [this](std::uint32_t count) {
                std::lock_guard lock(badge_mutex);
                badges.push_back(count);
            },
            plain_icon(32, 32));
        TrayActions actions;
        actions.show_main_window = [this] { ++shown; };
        actions.request_quit = [this] { ++quits; };
        actions.refresh = [this] { ++refreshes; };
        actions.events = events;
        auto built = desktop().on_main([&] {
            return build_tray_when_hosted(*host, tray_host_registered(),
                                          services::default_shell_labels(), plain_icon(32, 32),
                                          actions);
        });
        if (!built || !*built)
            throw std::runtime_error("no tray");
    }
    ~TrayFixture()
    {
        // The tray's bus objects go away on the thread that made them.
        desktop().on_main([this] { host.reset(); });
    }

    json item()
    {
        json read;
        // A tray of an earlier test may still be listed until the watcher sees it go.
        test::eventually([&] {
            try {
                read = json::parse(desktop().control("ReadItem"));
                return read["registered"].get<bool>();
            } catch (const std::exception&) {
                return false;
            }
        });
        return read;
    }
    std::vector<std::uint32_t> badge_log()
    {
        std::lock_guard lock(badge_mutex);
        return badges;
    }
    std::optional<sync::AppEvent> next_event()
    {
        for (int i = 0; i < 300; ++i) {
            if (auto got = receiver.try_recv(); got && *got)
                return **got;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

// The unread line is the fifth menu entry.
std::string unread_line(const json& item)
{
    return item["menu"][4]["label"];
}

TEST(TrayIcon, APanelReadsTheItemAndItsMenu)
{
    EXPECT_TRUE(desktop().on_main([] { return tray_host_registered(); }));
    TrayFixture tray;
    const auto item = tray.item();
    EXPECT_EQ(item["id"], "wrenhollow");
    EXPECT_EQ(item["tooltip"], "WrenHollow");
    EXPECT_EQ(item["itemIsMenu"], false);
    ASSERT_EQ(item["pixmaps"].size(), 1u);
    EXPECT_EQ(item["pixmaps"][0]["width"], 32);
    // RGBA 10 80 F0 7F goes out as ARGB.
    EXPECT_EQ(item["pixmaps"][0]["argb"].get<std::string>().substr(0, 8), "7f1080f0");

    const auto& menu = item["menu"];
    ASSERT_EQ(menu.size(), 8u);
    const std::vector<std::pair<std::string, bool>> expected = {
        {"Open WrenHollow", true}, {"New Message", true},
        {"Get New Mail", true},    {"", true},
        {"No unread mail", false}, {"", true},
        {"Settings\u2026", true},  {"Quit WrenHollow", true}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].first.empty()) {
            EXPECT_EQ(menu[i]["type"], "separator") << i;
            continue;
        }
        EXPECT_EQ(menu[i]["label"], expected[i].first) << i;
        EXPECT_EQ(menu[i]["enabled"], expected[i].second) << i;
    }
    EXPECT_EQ(menu[1]["shortcut"], json::parse(R"([["Control","N"]])"));
    EXPECT_EQ(menu[2]["shortcut"], json::parse(R"([["F5"]])"));
    EXPECT_EQ(menu[6]["shortcut"], json::parse(R"([["Control","comma"]])"));
}

// The tray question is asked once at start-up; building the tray takes its answer.
TEST(TrayIcon, BuildingTheTrayTakesTheStartUpAnswerWithoutAskingAgain)
{
    auto questions = [] { return std::stoi(desktop().control("TrayQuestions")); };
    const auto before = questions();
    TrayHost host(test::SessionBus::post, {}, std::nullopt);
    auto built = desktop().on_main([&] {
        return build_tray_when_hosted(host, false, services::default_shell_labels(), std::nullopt,
                                      {});
    });
    ASSERT_TRUE(built);
    EXPECT_FALSE(*built);
    EXPECT_FALSE(host.has_tray());
    built = desktop().on_main([&] {
        return build_tray_when_hosted(host, true, services::default_shell_labels(), std::nullopt,
                                      {});
    });
    ASSERT_TRUE(built);
    EXPECT_TRUE(*built);
    EXPECT_TRUE(host.has_tray());
    EXPECT_EQ(questions(), before);
    desktop().on_main([&] { host.set_tray(nullptr); });
}

TEST(TrayIcon, MenuItemsAndClicksDoWhatTheySay)
{
    TrayFixture tray;
    tray.item();
    desktop().control("ClickMenu", g_variant_new("(s)", "New Message"));
    auto event = tray.next_event();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<sync::app_event::NewMessage>(*event));
    EXPECT_EQ(tray.shown.load(), 1); // shown before the event was sent

    desktop().control("ClickMenu", g_variant_new("(s)", "Settings\u2026"));
    event = tray.next_event();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<sync::app_event::OpenSettings>(*event));

    desktop().control("ClickMenu", g_variant_new("(s)", "Get New Mail"));
    ASSERT_TRUE(test::eventually([&] { return tray.refreshes.load() == 1; }));
    EXPECT_EQ(tray.shown.load(), 2); // refreshing leaves the window alone

    desktop().control("ClickMenu", g_variant_new("(s)", "No unread mail")); // disabled line
    desktop().control("ActivateItem", g_variant_new("(s)", "SecondaryActivate"));
    desktop().control("ActivateItem", g_variant_new("(s)", "ContextMenu"));
    desktop().control("ActivateItem", g_variant_new("(s)", "Activate")); // left click
    ASSERT_TRUE(test::eventually([&] { return tray.shown.load() == 3; }));
    desktop().control("ClickMenu", g_variant_new("(s)", "Quit WrenHollow"));
    ASSERT_TRUE(test::eventually([&] { return tray.quits.load() == 1; }));
    EXPECT_EQ(tray.shown.load(), 3);
}

// A panel that goes away takes the icon with it: closing the window must not then hide it where
// nobody can bring it back. When a panel comes again, the item registers with it anew.
TEST(TrayIcon, ClosingKeepsTheProgramInTheTrayOnlyWhileAPanelHoldsTheItem)
{
    TrayFixture tray;
    tray.item();
    const auto root = std::filesystem::temp_directory_path() /
                      ("wh-tray-close-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    platform::Runtime runtime{platform::RuntimeOptions{1, 1}};
    auto shell = std::make_shared<api::Shell>();
    shell->state = test::build_test_app_state(root, runtime);
    ASSERT_TRUE(shell->state);
    ShellContext context(runtime, {}, {"wrenhollow"});
    context.manage(shell);
    context.has_tray = true; // the start-up answer
    context.tray_host = tray.host;

    EXPECT_TRUE(test::eventually([&] { return keeps_running_in_tray(context); }));
    desktop().stop_standin();
    EXPECT_TRUE(test::eventually([&] { return !keeps_running_in_tray(context); }));
    desktop().start_standin();
    EXPECT_TRUE(test::eventually([&] { return keeps_running_in_tray(context); }));
    EXPECT_TRUE(tray.item()["registered"].get<bool>());

    (void)shell->state->desktop->update_if([](api::DesktopState& desktop) {
        desktop.settings.keepRunning = false;
        return true;
    });
    EXPECT_FALSE(keeps_running_in_tray(context));
    std::filesystem::remove_all(root);
}

// French words one unread conversation apart from several; English keeps one text for all.
TEST(TrayIcon, TheUnreadLineTakesTheFormForOneWhereTheLanguageHasIt)
{
    auto french = services::default_shell_labels();
    french.unread = "%lld non lus dans la bo\u00eete de r\u00e9ception";
    french.unreadOne = "%lld non lu dans la bo\u00eete de r\u00e9ception";
    french.noUnread = "Aucun courrier non lu";
    const auto english = services::default_shell_labels();
    const struct {
        const ShellLabels& labels;
        std::uint32_t count;
        std::string shown;
    } cases[] = {
        {french, 0, "Aucun courrier non lu"},
        {french, 1, "1 non lu dans la bo\u00eete de r\u00e9ception"},
        {french, 2, "2 non lus dans la bo\u00eete de r\u00e9ception"},
        {english, 1, "1 unread in Inbox"},
        {english, 3, "3 unread in Inbox"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unread_status_text(c.count, c.labels), c.shown) << c.count;
}

TEST(TrayIcon, TheUnreadCountShowsInMenuTooltipIconAndBadge)
{
    TrayFixture tray;
    auto labels = services::default_shell_labels();
    tray.host->show_unread_count(12, labels);
    json item;
    ASSERT_TRUE(test::eventually([&] {
        item = tray.item();
        return item["tooltip"] == "WrenHollow\n12 unread in Inbox";
    }));
    EXPECT_EQ(unread_line(item), "12 unread in Inbox");
    // The dot is drawn on a copy: the rim reaches the right edge, the far corner untouched.
    const auto argb = item["pixmaps"][0]["argb"].get<std::string>();
    EXPECT_EQ(argb.substr((6 * 32 + 31) * 8, 8), "ff202020");
    EXPECT_EQ(argb.substr((31 * 32 + 0) * 8, 8), "7f1080f0");

    tray.host->show_unread_count(12, labels); // the same count again changes nothing
    tray.host->show_unread_count(0, labels);
    ASSERT_TRUE(test::eventually([&] {
        item = tray.item();
        return item["tooltip"] == "WrenHollow\nNo unread mail";
    }));
    EXPECT_EQ(unread_line(item), "No unread mail");
    EXPECT_EQ(item["pixmaps"][0]["argb"].get<std::string>().substr((6 * 32 + 31) * 8, 8),
              "7f1080f0");
    EXPECT_EQ(tray.badge_log(), (std::vector<std::uint32_t>{12, 0}));

    // A new language rewrites the menu and shows the same count again in its words.
    labels.open = "WrenHollow \u00f6ffnen";
    labels.noUnread = "Keine ungelesenen %s";
    tray.host->apply_shell_labels(labels);
    ASSERT_TRUE(test::eventually([&] {
        item = tray.item();
        return item["tooltip"] == "WrenHollow\nKeine ungelesenen %s";
    }));
    EXPECT_EQ(item["menu"][0]["label"], "WrenHollow \u00f6ffnen");
    EXPECT_EQ(tray.badge_log(), (std::vector<std::uint32_t>{12, 0, 0}));
}

// A language change racing a count: whichever reaches the main thread last, the tray ends with
// the newest count in the newest words.
TEST(TrayIcon, ALanguageChangeRacingACountLeavesNeitherStale)
{
    auto german = services::default_shell_labels();
    german.unread = "%lld ungelesen";
    german.noUnread = "Nichts ungelesen";
    german.open = "WrenHollow \u00f6ffnen";
    const auto english = services::default_shell_labels();

    // The count task read the English words just before the language changed.
    {
        TrayFixture tray;
        tray.item();
        tray.host->apply_shell_labels(german);
        tray.host->show_unread_count(7, english);
        desktop().on_main([] { return 0; });
        const auto item = tray.item();
        EXPECT_EQ(item["tooltip"], "WrenHollow\n7 ungelesen");
        EXPECT_EQ(item["menu"][0]["label"], "WrenHollow \u00f6ffnen");
    }

    // The count's hop to the main thread is overtaken by the language change.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool entered = false, released = false;
    std::atomic<bool> hold_next{false};
    TrayFixture tray([&](std::function<void()> fn) {
        if (hold_next.exchange(false)) {
            std::unique_lock lock(gate_mutex);
            entered = true;
            gate.notify_all();
            gate.wait(lock, [&] { return released; });
        }
        test::SessionBus::post(std::move(fn));
    });
    tray.item();
    hold_next = true;
    auto counter =
        std::async(std::launch::async, [&] { tray.host->show_unread_count(9, english); });
    {
        std::unique_lock lock(gate_mutex);
        ASSERT_TRUE(gate.wait_for(lock, 10s, [&] { return entered; }));
    }
    tray.host->apply_shell_labels(german);
    {
        std::lock_guard lock(gate_mutex);
        released = true;
    }
    gate.notify_all();
    counter.get();
    desktop().on_main([] { return 0; });
    const auto item = tray.item();
    EXPECT_EQ(item["tooltip"], "WrenHollow\n9 ungelesen");
    EXPECT_EQ(unread_line(item), "9 ungelesen");
    EXPECT_EQ(tray.badge_log().back(), 9u);
}

TEST(TrayIcon, ClosingTheWindowWhileTheCountChangesAThousandTimesNeverDeadlocks)
{
    TrayFixture tray;
    tray.item();
    // The main thread's close handling asks whether a tray exists (under the tray mutex) again
    // and again while another thread shows a thousand different counts.
    struct CloseCheck {
        TrayHost* host;
        std::atomic<bool> closing{true};
        std::atomic<int> checks{0};
    } close{tray.host.get()};
    const guint close_source = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* check = static_cast<CloseCheck*>(data);
            if (!check->closing.load())
                return G_SOURCE_REMOVE;
            if (check->host->has_tray())
                ++check->checks;
            return G_SOURCE_CONTINUE;
        },
        &close);
    const auto labels = services::default_shell_labels();
    auto counter = std::async(std::launch::async, [&] {
        for (std::uint32_t i = 1; i <= 1000; ++i)
            tray.host->show_unread_count(i, labels);
    });
    ASSERT_EQ(counter.wait_for(30s), std::future_status::ready);
    // Counts overtaken on their way to the main thread are not shown; the last one is.
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto log = tray.badge_log();
            return !log.empty() && log.back() == 1000u;
        },
        30s));
    close.closing = false;
    desktop().on_main([close_source] {
        if (GSource* source = g_main_context_find_source_by_id(nullptr, close_source))
            g_source_destroy(source);
    });
    EXPECT_GT(close.checks.load(), 0);
    EXPECT_EQ(tray.badge_log().back(), 1000u);
    EXPECT_EQ(tray.item()["tooltip"], "WrenHollow\n1000 unread in Inbox");
}

TEST(UnreadTask, CountsAtStartThenOnceForAWakeAndOnceMoreForABurstDuringItsPause)
{
    TrayHost host(test::SessionBus::post, {}, std::nullopt);
    auto shared = std::shared_ptr<TrayHost>(&host, [](TrayHost*) {});
    std::atomic<int> counts{0};
    auto wake = std::make_shared<platform::WakeSignal>();
    platform::Runtime runtime;
    auto task = runtime.spawn(run_unread_count_task(
        shared, [&] { return static_cast<std::uint32_t>(++counts); },
        services::default_shell_labels, wake, 100ms));
    ASSERT_TRUE(test::eventually([&] { return counts.load() == 1; }));
    wake->wake();
    ASSERT_TRUE(test::eventually([&] { return counts.load() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counts.load(), 2);
    // The first of twenty wakes the task; the other nineteen arrive during its pause and
    // together give one more count.
    for (int i = 0; i < 20; ++i)
        wake->wake();
    ASSERT_TRUE(test::eventually([&] { return counts.load() >= 4; }));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(counts.load(), 4);
    task.abort();
    EXPECT_EQ(inbox_unread_count(nullptr), 0u);
}

TEST(UnreadTask, FirstCountWaitsForTheGateOrItsLimit)
{
    TrayHost host(test::SessionBus::post, {}, std::nullopt);
    auto shared = std::shared_ptr<TrayHost>(&host, [](TrayHost*) {});
    platform::Runtime runtime;
    struct Case {
        bool open_gate;
        std::chrono::milliseconds limit;
    };
    for (const Case& c : {Case{true, 60s}, Case{false, 400ms}}) {
        std::atomic<int> counts{0};
        auto gate = std::make_shared<platform::WakeSignal>();
        auto wake = std::make_shared<platform::WakeSignal>();
        auto task = runtime.spawn(run_unread_count_task_after(
            gate, c.limit, shared, [&] { return static_cast<std::uint32_t>(++counts); },
            services::default_shell_labels, wake, 100ms));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(counts.load(), 0) << "open_gate " << c.open_gate;
        if (c.open_gate)
            gate->wake();
        ASSERT_TRUE(test::eventually([&] { return counts.load() == 1; }));
        // After the first count it follows the wake signal as before.
        wake->wake();
        ASSERT_TRUE(test::eventually([&] { return counts.load() == 2; }));
        task.abort();
    }
}

} // namespace
} // namespace wh::app::tray
