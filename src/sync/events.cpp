/*
 * Turns application events and the states they carry into JSON, and puts events on the broadcast
 * channel. app_event_value writes the kind, then lets the add_fields overload for that event type
 * append its fields; app_event_json makes compact text of the result. Key order follows insertion
 * because ordered_json is used, and the key names are what readers of the JSON depend on.
 */
#include "sync/events.hpp"

#include "platform/json.hpp"

#include <nlohmann/json.hpp>

namespace wh::sync {
namespace {

using nlohmann::ordered_json;
namespace ev = app_event;

// A missing text becomes an explicit null, so the key is present either way. An empty string stays
// an empty string.
ordered_json optional_text(const std::optional<std::string>& text)
{
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json text_list(const std::vector<std::string>& texts)
{
    // Created as an array from the start: a default-constructed value is null, so an empty list
    // would otherwise be written as null instead of [].
    auto list = ordered_json::array();
    for (const auto& text : texts) {
        list.push_back(text);
    }
    return list;
}

std::string_view update_step_name(UpdateStep step)
{
    switch (step) {
    case UpdateStep::check:
        return "check";
    case UpdateStep::download:
        return "download";
    case UpdateStep::verify:
        return "verify";
    case UpdateStep::install:
        return "install";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new step lacks a name.
    return "check";
}

std::string_view blocked_reason_name(BlockedReason reason)
{
    switch (reason) {
    case BlockedReason::testOnly:
        return "testOnly";
    case BlockedReason::noTray:
        return "noTray";
    case BlockedReason::notHere:
        return "notHere";
    case BlockedReason::notConfigured:
        return "notConfigured";
    case BlockedReason::store:
        return "store";
    }
    // An unlisted value is reported as notHere, so the reason is never left blank.
    return "notHere";
}

// Each kind adds its own fields after "kind"; kinds without fields add nothing.
void add_fields(ordered_json&, const ev::OutboxChanged&) {}
void add_fields(ordered_json&, const ev::NewMessage&) {}
void add_fields(ordered_json&, const ev::OpenSettings&) {}
void add_fields(ordered_json&, const ev::IntelligenceChanged&) {}
void add_fields(ordered_json&, const ev::OpenToday&) {}
void add_fields(ordered_json&, const ev::QuitRequested&) {}

void add_fields(ordered_json& out, const ev::Accounts& e)
{
    // As in text_list, no accounts gives [] and not null.
    auto states = ordered_json::array();
    for (const auto& entry : e.states) {
        ordered_json element;
        element["accountId"] = entry.accountId;
        element["state"] = account_sync_state_value(entry.state);
        states.push_back(std::move(element));
    }
    out["states"] = std::move(states);
}

void add_fields(ordered_json& out, const ev::MailboxChanged& e)
{
    out["accountId"] = e.accountId;
}

void add_fields(ordered_json& out, const ev::NewMail& e)
{
    out["accountId"] = e.accountId;
    out["messageIds"] = text_list(e.messageIds);
}

void add_fields(ordered_json& out, const ev::Sent& e)
{
    out["draftId"] = e.draftId;
    // Unlike the optional texts elsewhere, an empty message leaves the key out altogether, so its
    // presence alone says something went wrong after sending.
    if (!e.message.empty())
        out["message"] = e.message;
}

void add_fields(ordered_json& out, const ev::SendWaiting& e)
{
    out["draftId"] = e.draftId;
    out["message"] = e.message;
    out["announce"] = e.announce;
}

void add_fields(ordered_json& out, const ev::SendFailed& e)
{
    out["draftId"] = e.draftId;
    out["message"] = e.message;
}

void add_fields(ordered_json& out, const ev::ComposeMailto& e)
{
    out["url"] = e.url;
}

void add_fields(ordered_json& out, const ev::ReplyReminder& e)
{
    out["threadId"] = optional_text(e.threadId);
    out["messageId"] = e.messageId;
    out["accountId"] = e.accountId;
    out["subject"] = e.subject;
    // The key is written in both cases: an object with name and address, or null when there is no
    // recipient.
    if (e.recipient) {
        ordered_json recipient;
        recipient["name"] = e.recipient->name;
        recipient["address"] = e.recipient->address;
        out["recipient"] = std::move(recipient);
    } else {
        out["recipient"] = nullptr;
    }
    out["sentAtMs"] = e.sentAtMs;
    out["automatic"] = e.automatic;
}

void add_fields(ordered_json& out, const ev::OpenThread& e)
{
    out["threadId"] = e.threadId;
}

void add_fields(ordered_json& out, const ev::UpdateChanged& e)
{
    // The status is nested under its own key because it has a "kind" too, which would otherwise
    // overwrite the event's.
    out["state"] = update_status_value(e.state);
}

void add_fields(ordered_json& out, const ev::AiDraft& e)
{
    out["requestId"] = e.requestId;
    out["subject"] = e.subject;
    out["body"] = e.body;
    out["finished"] = e.finished;
    out["error"] = optional_text(e.error);
}

void add_fields(ordered_json& out, const ev::InsightsChanged& e)
{
    out["threadIds"] = text_list(e.threadIds);
}

void add_fields(ordered_json& out, const ev::MorningBrief& e)
{
    out["day"] = e.day;
    // Null when there is no written text; the counts below are sent regardless.
    out["written"] = optional_text(e.written);
    ordered_json counts;
    counts["needsReply"] = e.counts.needsReply;
    counts["meetings"] = e.counts.meetings;
    counts["deadlines"] = e.counts.deadlines;
    counts["waitingOn"] = e.counts.waitingOn;
    counts["parcels"] = e.counts.parcels;
    counts["trips"] = e.counts.trips;
    out["counts"] = std::move(counts);
}

void add_fields(ordered_json& out, const ev::ComposeShared& e)
{
    out["shareId"] = e.shareId;
}

} // namespace

std::string_view app_event_kind(const AppEvent& event)
{
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kind; }, event);
}

// The visitor sees the concrete event type, so the overload is chosen at compile time and a new
// event type needs both a kind constant and an add_fields overload. A MailboxChanged for account
// a1 gives kind first, then accountId "a1".
ordered_json app_event_value(const AppEvent& event)
{
    return std::visit(
        [](const auto& e) {
            ordered_json out;
            out["kind"] = std::decay_t<decltype(e)>::kind;
            add_fields(out, e);
            return out;
        },
        event);
}

std::string app_event_json(const AppEvent& event)
{
    return platform::write_json_compact(app_event_value(event));
}

// The one text field goes out under a key that depends on the kind: "step" while syncing,
// "message" after a failure or a request to sign in. Idle writes no text, even if the state holds
// some.
ordered_json account_sync_state_value(const AccountSyncState& state)
{
    ordered_json out;
    switch (state.kind) {
    case AccountSyncState::Kind::idle:
        out["kind"] = "idle";
        break;
    case AccountSyncState::Kind::syncing:
        out["kind"] = "syncing";
        out["step"] = state.text;
        break;
    case AccountSyncState::Kind::failed:
        out["kind"] = "failed";
        out["message"] = state.text;
        break;
    case AccountSyncState::Kind::needsSignIn:
        out["kind"] = "needsSignIn";
        out["message"] = state.text;
        break;
    }
    return out;
}

// Writes only the fields that belong to the kind, so a version left in a failed status does not go
// out. For example, ready gives version and notes, with notes null when absent, while failed gives
// step and detail.
ordered_json update_status_value(const UpdateStatus& status)
{
    using Kind = UpdateStatus::Kind;
    ordered_json out;
    switch (status.kind) {
    case Kind::idle:
        out["kind"] = "idle";
        break;
    case Kind::checking:
        out["kind"] = "checking";
        break;
    case Kind::upToDate:
        out["kind"] = "upToDate";
        break;
    case Kind::downloading:
        out["kind"] = "downloading";
        out["version"] = status.version;
        break;
    case Kind::ready:
        out["kind"] = "ready";
        out["version"] = status.version;
        out["notes"] = optional_text(status.notes);
        break;
    case Kind::installing:
        out["kind"] = "installing";
        out["version"] = status.version;
        break;
    case Kind::failed:
        out["kind"] = "failed";
        out["step"] = update_step_name(status.step);
        out["detail"] = status.detail;
        break;
    case Kind::unavailable:
        out["kind"] = "unavailable";
        out["reason"] = blocked_reason_name(status.reason);
        break;
    }
    return out;
}

AppEventSender make_app_event_channel()
{
    return AppEventSender(app_event_capacity);
}

// Returns nothing, so the caller cannot learn whether anyone received the event.
void broadcast_app_event(const AppEventSender& sender, AppEvent event)
{
    sender.send(std::move(event));
}

} // namespace wh::sync
