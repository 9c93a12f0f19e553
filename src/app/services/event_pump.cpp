/*
 * Receives application events one at a time, runs the local reaction for a few kinds, then
 * forwards the event to the interface. New mail is loaded from the store, reduced to planned
 * notifications and posted through a hook, which desktop_notifier can supply. Reactions run inside
 * the pump's own coroutine without suspending, so events are forwarded in the order received and a
 * slow hook delays those behind it.
 */
#include "app/services/event_pump.hpp"

#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "store/accounts.hpp"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

namespace wh::app::services {

namespace {

void post_new_mail(const PumpHooks& hooks, const sync::app_event::NewMail& mail)
{
    const auto labels = hooks.labels ? hooks.labels() : default_shell_labels();
    // Asked again for each new-mail event, so a changed setting applies from the next one; without
    // the hook, notifications are on.
    if (hooks.notify_new_mail && !hooks.notify_new_mail())
        return;
    if (!hooks.store || !hooks.post_notification)
        return;
    auto own = store::own_addresses(*hooks.store);
    // When the own addresses cannot be read, the set is empty: notifications still go out, but
    // mail the user sent is no longer recognised as their own.
    const auto own_set = own ? std::move(*own) : std::set<std::string>{};
    auto notices = load_new_mail_notices(*hooks.store, mail.messageIds, own_set);
    for (auto& plan : plan_new_mail_notifications(std::move(notices), labels))
        hooks.post_notification(std::move(plan), labels.open);
}

void post_morning_brief(const PumpHooks& hooks, const sync::app_event::MorningBrief& brief)
{
    const auto labels = hooks.labels ? hooks.labels() : default_shell_labels();
    if (!hooks.post_notification)
        return;
    // There is no plan when the brief has neither written text nor counts to show.
    if (auto plan = plan_morning_brief_notification(brief, labels))
        hooks.post_notification(std::move(*plan), labels.open);
}

void wake_unread(const PumpHooks& hooks)
{
    if (hooks.unread_wake)
        hooks.unread_wake->wake();
}

} // namespace

std::string update_trace_text(const sync::UpdateStatus& status)
{
    // The state as the interface sees it (its kind first, then its fields), on one line.
    return platform::write_json_compact(sync::update_status_value(status));
}

PostNotification desktop_notifier(notify::ShowMainWindow show_main_window,
                                  sync::AppEventSender events, notify::NotifySettings settings)
{
    return [show = std::move(show_main_window), events = std::move(events),
            settings](PlannedNotification plan, std::string label) {
        // `show` and `events` are copied, not moved, because this callable serves many
        // notifications. A digest carries no thread id, so its click just shows the window.
        auto action = plan.opensToday ? notify::open_today_on_click(show, events)
                                      : notify::open_thread_on_click(show, events, plan.threadId);
        notify::show_notification(
            {std::move(plan.title), std::move(plan.subtitle), std::move(plan.body)},
            std::move(label), std::move(action), settings);
    };
}

void pump_event(const PumpHooks& hooks, const sync::AppEvent& event)
{
    try {
        if (std::holds_alternative<sync::app_event::Accounts>(event) ||
            std::holds_alternative<sync::app_event::MailboxChanged>(event)) {
            wake_unread(hooks);
        } else if (const auto* mail = std::get_if<sync::app_event::NewMail>(&event)) {
            // An inner try of its own: if loading or posting throws, control still reaches
            // wake_unread below, which the outer handler would skip.
            try {
                post_new_mail(hooks, *mail);
            } catch (const std::exception&) {
                // A notification that cannot be made is dropped; the count still refreshes.
            }
            wake_unread(hooks);
        } else if (const auto* update = std::get_if<sync::app_event::UpdateChanged>(&event)) {
            if (hooks.dev_update_trace && hooks.print_line)
                hooks.print_line("[dev] update: " + update_trace_text(update->state));
        } else if (const auto* brief = std::get_if<sync::app_event::MorningBrief>(&event)) {
            post_morning_brief(hooks, *brief);
        }
    } catch (const std::exception&) {
        // Reactions never stop the event from reaching the interface.
    }
    // Outside the try, so the interface gets the event even after a reaction threw.
    emit_app_event(hooks.deliver, app_event_name, event);
}

asio::awaitable<void> run_event_pump(sync::AppEventReceiver receiver, PumpHooks hooks)
{
    for (;;) {
        auto next = co_await receiver.recv();
        if (!next) {
            // Closing is the one error that ends the loop; after a lag the receiver is still
            // usable, and the next recv carries on with later events.
            if (next.error().kind == platform::RecvError::Kind::closed)
                co_return;
            continue; // lagged: the lost events are not replayed
        }
        pump_event(hooks, *next);
    }
}

} // namespace wh::app::services
