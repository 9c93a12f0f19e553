#pragma once
// The tray: its icon with the menu (open, new message, get new mail, the unread line,
// settings, quit), the unread count shown in the menu, tooltip, icon dot and window badge, and
// the task that keeps that count current.

#include "app/framework/application.hpp"
#include "app/services/shell_texts.hpp"
#include "app/tray/status_notifier.hpp"
#include "platform/runtime.hpp"
#include "platform/wake_signal.hpp"
#include "store/database.hpp"
#include "sync/events.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace wh::app::tray {

using services::ShellLabels;

// Runs a function on the main thread (the framework's post).
using MainPost = std::function<void(std::function<void()>)>;
// Shows `count` on the main window (0: no badge); called on the main thread.
using WindowBadge = std::function<void(std::uint32_t count)>;

// What the tray's menu and icon do.
struct TrayActions {
    std::function<void()> show_main_window;
    std::function<void()> request_quit;
    // Runs "sync.refresh" for every account through the command layer, on the runtime.
    std::function<void()> refresh;
    std::optional<sync::AppEventSender> events;
};

// The menu in display order, with the texts of `labels`.
std::vector<TrayMenuEntry> tray_menu_entries(const ShellLabels& labels);

// Builds the tray icon and its menu on the main thread.
std::expected<std::shared_ptr<StatusNotifierItem>, std::string>
build_tray(const ShellLabels& labels, std::optional<RgbaImage> icon, TrayActions actions);

void on_tray_menu_event(const TrayActions& actions, std::string_view id);
void on_tray_icon_event(const TrayActions& actions, TrayIconEvent event);

// "%lld unread in Inbox" (its form for one where the labels have it) with the count, or the
// no-unread text for 0.
std::string unread_status_text(std::uint32_t count, const ShellLabels& labels);

// The tray's share of the desktop host: the tray parts and the last count shown, each behind
// its own mutex; neither is held while the other is, nor across a bus call or a hop to the
// main thread.
class TrayHost {
public:
    TrayHost(MainPost post, WindowBadge badge, std::optional<RgbaImage> icon);

    // Setup stores the tray once, when the desktop has a tray host.
    void set_tray(std::shared_ptr<StatusNotifierItem> tray);
    bool has_tray() const;
    // Whether the tray icon is on the desktop now: built, and held by a live tray watcher.
    bool tray_shown() const;

    // Shows a count unless it is the one shown last: menu line, tooltip, icon dot and window
    // badge change on the main thread; this call never waits for it.
    void show_unread_count(std::uint32_t count, const ShellLabels& labels);

    // The interface's language changed: the five menu texts change, and the last count is
    // shown again in the new words.
    void apply_shell_labels(const ShellLabels& labels);

private:
    std::shared_ptr<StatusNotifierItem> tray_copy() const;

    MainPost post_;
    WindowBadge badge_;
    std::optional<RgbaImage> icon_;

    mutable std::mutex tray_mutex_;
    std::shared_ptr<StatusNotifierItem> tray_;

    // What the unread line shows: a count and its words. Each change takes the next number,
    // and the main thread applies only the latest, so two changes racing each other (a new
    // count, a new language) never leave the older one on screen.
    struct Shown {
        std::uint64_t number = 0;
        std::uint32_t count = 0;
        std::string status;
        std::optional<RgbaImage> image;
    };
    Shown next_shown_locked(std::uint32_t count, const ShellLabels& labels);
    void post_shown(Shown shown, std::shared_ptr<StatusNotifierItem> tray);

    std::mutex count_mutex_;
    std::optional<std::uint32_t> last_count_;
    // The words of the last language change; until the first, those of each call.
    std::optional<ShellLabels> labels_;
    std::uint64_t shown_number_ = 0;
    std::uint64_t labels_number_ = 0;
    // The latest numbers handed out, read on the main thread.
    std::shared_ptr<std::atomic<std::uint64_t>> latest_shown_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> latest_labels_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The number of Inbox conversations with unread mail; 0 without a store or on a failure.
std::uint32_t inbox_unread_count(const store::MailStorePtr& store);

// Counts at once, then after every wake-up and a settling pause; runs until aborted.
asio::awaitable<void>
run_unread_count_task(std::shared_ptr<TrayHost> host, std::function<std::uint32_t()> count,
                      std::function<ShellLabels()> labels,
                      std::shared_ptr<platform::WakeSignal> wake,
                      std::chrono::milliseconds settle = std::chrono::milliseconds(300));

// Setup's tray step: when the tray question said the desktop has a tray host (`hosted`),
// builds the tray with its menu and stores it in `host`; the question is asked once, before.
// Answers whether a tray was built, or the toolkit's error. Main thread.
std::expected<bool, std::string> build_tray_when_hosted(TrayHost& host, bool hosted,
                                                        const ShellLabels& labels,
                                                        std::optional<RgbaImage> icon,
                                                        TrayActions actions);

// Waits for `gate` (at most `limit`), then runs run_unread_count_task: the first count of a
// large Inbox takes a core for a while, and at start it waits until the window is up.
asio::awaitable<void> run_unread_count_task_after(
    std::shared_ptr<platform::WakeSignal> gate, std::chrono::milliseconds limit,
    std::shared_ptr<TrayHost> host, std::function<std::uint32_t()> count,
    std::function<ShellLabels()> labels, std::shared_ptr<platform::WakeSignal> wake,
    std::chrono::milliseconds settle = std::chrono::milliseconds(300));

// Spawns the count on the runtime with the store's Inbox count; its first count waits for
// `first_count_gate` (at most ten seconds) when one is given, and `counted` runs after each.
void start_unread_count_task(platform::Runtime& runtime, std::shared_ptr<TrayHost> host,
                             store::MailStorePtr store, std::function<ShellLabels()> labels,
                             std::shared_ptr<platform::WakeSignal> wake,
                             std::shared_ptr<platform::WakeSignal> first_count_gate = nullptr,
                             std::function<void()> counted = {});

// The window badge through the desktop's launcher entry (com.canonical.Unity.LauncherEntry),
// given only while the window "main" exists.
WindowBadge launcher_window_badge(framework::AppHandle app);
// The same signal without the window check.
void send_launcher_count(std::uint32_t count);

} // namespace wh::app::tray
