#pragma once
// What the synchronisation engine announces, and the bridge that turns each announcement into
// the application event of the same meaning.

#include "sync/events.hpp"

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace wh::sync {

namespace sync_event {

// The whole visible snapshot: account id → state.
struct States {
    std::map<std::string, AccountSyncState> states;
    bool operator==(const States&) const = default;
};
struct NewMail {
    std::string account_id;
    std::vector<std::string> message_ids;
    bool operator==(const NewMail&) const = default;
};
struct MailboxChanged {
    std::string account_id;
    bool operator==(const MailboxChanged&) const = default;
};
// The outbox announces these through the same callback; the engine never does.
struct OutboxChanged {
    bool operator==(const OutboxChanged&) const = default;
};
struct Sent {
    std::string draft_id;
    // What went wrong after the message went out (its reminder not stored); empty when
    // nothing did.
    std::string message = {};
    bool operator==(const Sent&) const = default;
};
struct SendWaiting {
    std::string draft_id;
    std::string message;
    bool announce = false;
    bool operator==(const SendWaiting&) const = default;
};
struct SendFailed {
    std::string draft_id;
    std::string message;
    bool operator==(const SendFailed&) const = default;
};

} // namespace sync_event

using SyncEvent = std::variant<sync_event::States, sync_event::NewMail, sync_event::MailboxChanged,
                               sync_event::OutboxChanged, sync_event::Sent, sync_event::SendWaiting,
                               sync_event::SendFailed>;

// The engine's state-change callback.
using SyncEventCallback = std::function<void(SyncEvent)>;

// The application event carrying the same news.
AppEvent app_event_from(SyncEvent event);

// Sends the matching application event on the channel. Never waits and never fails: an
// event nobody listens for is dropped.
void on_event(const AppEventSender& sender, SyncEvent event);

// The callback the application state hands the engine.
SyncEventCallback on_event_callback(AppEventSender sender);

} // namespace wh::sync
