#pragma once
// The event pump: every application event goes to the interface; a few kinds also wake the
// unread count or post desktop notifications first.

#include "app/notify/notifications.hpp"
#include "app/services/app_events.hpp"
#include "app/services/new_mail.hpp"
#include "app/services/shell_texts.hpp"
#include "platform/wake_signal.hpp"
#include "store/database.hpp"
#include "sync/events.hpp"

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wh::app::services {

// Posts one notification with the click action the plan asks for; `label` names that action.
using PostNotification = std::function<void(PlannedNotification plan, std::string label)>;

struct PumpHooks {
    // Hands an event's text to the interface (the framework event).
    EventDelivery deliver;
    // Given on "accounts", "mailboxChanged" and "newMail"; may be null.
    std::shared_ptr<platform::WakeSignal> unread_wake;
    // Copies of the current texts and of the "notifyNewMail" setting.
    std::function<ShellLabels()> labels = default_shell_labels;
    std::function<bool()> notify_new_mail = [] { return true; };
    // Null while the mail database is not ready.
    store::MailStorePtr store;
    PostNotification post_notification;
    // Prints "[dev] update: ..." for every update state (development builds only).
    bool dev_update_trace = false;
    std::function<void(std::string_view line)> print_line;
};

// Posts through desktop notifications: a conversation's click opens it, the digest's only
// shows the window, the morning brief's opens the Today view.
PostNotification desktop_notifier(notify::ShowMainWindow show_main_window,
                                  sync::AppEventSender events,
                                  notify::NotifySettings settings = {});

// Reacts to one event and then forwards it to the interface.
void pump_event(const PumpHooks& hooks, const sync::AppEvent& event);

// Receives until the channel closes; a lag is skipped over.
asio::awaitable<void> run_event_pump(sync::AppEventReceiver receiver, PumpHooks hooks);

// A one-line rendering of an update state for the development trace.
std::string update_trace_text(const sync::UpdateStatus& status);

} // namespace wh::app::services
