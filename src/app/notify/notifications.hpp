#pragma once
// Desktop notifications through the session bus's org.freedesktop.Notifications service. Each
// notification is sent from a thread of its own, so neither the event pump nor the main thread
// waits for the service; a notification with a click action keeps its thread until the user
// acts on it, the service goes away or the wait limit passes, and at most 16 wait at a time.
// The service gets valid UTF-8 only, the title and subtitle cut to 200 characters and the body
// to 1,000 (a cut text ends with "…").

#include "sync/events.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wh::app::notify {

struct NotificationRequest {
    std::string title;
    std::string subtitle; // may be empty
    std::string body;
};

// Runs at most once, on the notification's thread; it holds its own copies of what it needs.
using ClickAction = std::function<void()>;

struct NotifySettings {
    // Every bus call gives up after this long.
    std::chrono::milliseconds call_timeout{10'000};
    // A notification nobody acts on stops waiting for a click after this long.
    std::chrono::milliseconds click_wait_limit{std::chrono::hours(24)};
    // How many notifications may wait for a click at once.
    std::size_t max_waiting = 16;
};

inline constexpr std::string_view notification_app_name = "WrenHollow";

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;"; quotes stay.
std::string escape_notification_markup(std::string_view text);

// The body sent to the service: the subtitle and a line feed before the body when the subtitle
// is not empty; both escaped when the service lays out markup in bodies.
std::string notification_body_text(std::string_view subtitle, std::string_view body, bool markup);

// The icon name for the running program's file: its file name, also after the file was
// replaced while the program runs; empty (no icon) when the name is not UTF-8.
std::string icon_name_of_program(std::string_view path);

enum class NotifyOutcome {
    failed,    // not shown: no bus, no service or an error reply
    shown,     // shown without a click action
    unwaited,  // shown, but too many were waiting: its click does nothing
    clicked,   // the user clicked it; the action ran
    dismissed, // closed, another action, the service went away or the wait ran out
};

// The thread body: shows the notification and, with a click action, waits for the answer.
NotifyOutcome send_desktop_notification(const NotificationRequest& request,
                                        const std::string& action_label,
                                        std::optional<ClickAction> action,
                                        const NotifySettings& settings = {});

// Returns at once; the notification is sent from a new thread that is never joined. When no
// thread can be started, the notification is dropped.
void show_notification(NotificationRequest request, std::string action_label,
                       std::optional<ClickAction> action, NotifySettings settings = {});

// How many notifications wait for a click right now.
std::size_t notifications_waiting_for_click();

// Shows, un-minimises and focuses the main window. Called on a notification's thread, so it
// must only post its work to the main thread.
using ShowMainWindow = std::function<void()>;

// Shows the main window, then, with a thread id, asks the interface to open that conversation.
ClickAction open_thread_on_click(ShowMainWindow show_main_window, sync::AppEventSender events,
                                 std::optional<std::string> thread_id);
// Shows the main window and asks the interface for the Today view.
ClickAction open_today_on_click(ShowMainWindow show_main_window, sync::AppEventSender events);

} // namespace wh::app::notify
