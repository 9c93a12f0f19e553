#pragma once
// The reply-reminder loop: a background task that finds the reminders of sent messages that
// are due, checks whether an answer has come meanwhile, and tells the interface about the ones
// still unanswered.

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "store/database.hpp"
#include "sync/events.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace wh::sync {

struct ReminderTimings {
    std::chrono::steady_clock::duration pass_interval = std::chrono::seconds(60);
    // How often to look again while the interface does not listen yet.
    std::chrono::steady_clock::duration listener_poll = std::chrono::seconds(1);
};

// One pass at the clock's time: due reminders whose message was answered are marked fired
// silently; the others are announced as "replyReminder" and marked fired once announced.
// A failure leaves the unannounced reminders due for the next pass.
void run_reply_reminder_pass(const AppEventSender& events, const store::MailStore& store,
                             const platform::Clock& clock);

// Whether the announcements reach the interface now. Other tasks subscribe to the events long
// before the page has put its listener in place, so the program asks the page itself; without
// a check, any subscriber counts.
using ReminderListenerCheck = std::function<bool()>;

// Never returns while the runtime runs; waits for a listener before every pass.
asio::awaitable<void> reply_reminder_loop(AppEventSender events, store::MailStorePtr store,
                                          std::shared_ptr<const platform::Clock> clock,
                                          ReminderTimings timings = {},
                                          ReminderListenerCheck listening = {});

platform::TaskHandle<void>
start_reply_reminder_loop(platform::Runtime& runtime, AppEventSender events,
                          store::MailStorePtr store, std::shared_ptr<const platform::Clock> clock,
                          ReminderTimings timings = {}, ReminderListenerCheck listening = {});

} // namespace wh::sync
