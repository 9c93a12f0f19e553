#pragma once
// Application events: everything the backend tells the interface without being asked. Producers
// anywhere in the backend put an `AppEvent` on one broadcast channel; the event pump and the
// background loops that react to changes each hold their own receiver. The interface receives
// each event as a JSON object whose first key is "kind".

#include "core/records.hpp"
#include "platform/broadcast.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wh::sync {

// The sync state of one account as the user sees it. `text` is the running step's description
// for `syncing` and the message for `failed` and `needsSignIn`; `idle` has none.
struct AccountSyncState {
    enum class Kind : std::uint8_t { idle, syncing, failed, needsSignIn };
    Kind kind = Kind::idle;
    std::string text;

    static AccountSyncState idle() { return {}; }
    static AccountSyncState syncing(std::string step) { return {Kind::syncing, std::move(step)}; }
    static AccountSyncState failed(std::string message)
    {
        return {Kind::failed, std::move(message)};
    }
    static AccountSyncState needs_sign_in(std::string message)
    {
        return {Kind::needsSignIn, std::move(message)};
    }

    bool operator==(const AccountSyncState&) const = default;
};

// Where an update attempt failed.
enum class UpdateStep : std::uint8_t { check, download, verify, install };

// Why this copy cannot use a desktop feature such as self-updating.
enum class BlockedReason : std::uint8_t { testOnly, noTray, notHere, notConfigured, store };

// The self-updater's state.
struct UpdateStatus {
    enum class Kind : std::uint8_t {
        idle,
        checking,
        upToDate,
        downloading,
        ready,
        installing,
        failed,
        unavailable,
    };
    Kind kind = Kind::idle;
    std::string version;                           // downloading, ready, installing
    std::optional<std::string> notes;              // ready: the release notes, if any
    UpdateStep step = UpdateStep::check;           // failed
    std::string detail;                            // failed: the failure's own words
    BlockedReason reason = BlockedReason::notHere; // unavailable

    bool operator==(const UpdateStatus&) const = default;
};

// The six counts of the morning brief.
struct BriefCounts {
    std::uint32_t needsReply = 0;
    std::uint32_t meetings = 0;
    std::uint32_t deadlines = 0;
    std::uint32_t waitingOn = 0;
    std::uint32_t parcels = 0;
    std::uint32_t trips = 0;

    bool operator==(const BriefCounts&) const = default;
};

// The event kinds; each carries its wire name in `kind`.
namespace app_event {

struct AccountState {
    std::string accountId;
    AccountSyncState state;
    bool operator==(const AccountState&) const = default;
};

// The sync state of every running account.
struct Accounts {
    static constexpr std::string_view kind = "accounts";
    std::vector<AccountState> states;
    bool operator==(const Accounts&) const = default;
};
// Mail of this account changed; the interface reloads what it shows.
struct MailboxChanged {
    static constexpr std::string_view kind = "mailboxChanged";
    std::string accountId;
    bool operator==(const MailboxChanged&) const = default;
};
struct NewMail {
    static constexpr std::string_view kind = "newMail";
    std::string accountId;
    std::vector<std::string> messageIds;
    bool operator==(const NewMail&) const = default;
};
struct OutboxChanged {
    static constexpr std::string_view kind = "outboxChanged";
    bool operator==(const OutboxChanged&) const = default;
};
struct Sent {
    static constexpr std::string_view kind = "sent";
    std::string draftId;
    // Set only when something after the send failed; the message itself went out.
    std::string message = {};
    bool operator==(const Sent&) const = default;
};
// A send failed and waits for a retry; `announce` says whether to show `message` now.
struct SendWaiting {
    static constexpr std::string_view kind = "sendWaiting";
    std::string draftId;
    std::string message;
    bool announce = false;
    bool operator==(const SendWaiting&) const = default;
};
struct SendFailed {
    static constexpr std::string_view kind = "sendFailed";
    std::string draftId;
    std::string message;
    bool operator==(const SendFailed&) const = default;
};
struct ComposeMailto {
    static constexpr std::string_view kind = "composeMailto";
    std::string url;
    bool operator==(const ComposeMailto&) const = default;
};
// A sent message got no reply by the time the user asked to be reminded.
struct ReplyReminder {
    static constexpr std::string_view kind = "replyReminder";
    std::optional<std::string> threadId;
    std::string messageId;
    std::string accountId;
    std::string subject;
    std::optional<core::Contact> recipient;
    std::int64_t sentAtMs = 0;
    bool automatic = false;
    bool operator==(const ReplyReminder&) const = default;
};
struct OpenThread {
    static constexpr std::string_view kind = "openThread";
    std::string threadId;
    bool operator==(const OpenThread&) const = default;
};
struct NewMessage {
    static constexpr std::string_view kind = "newMessage";
    bool operator==(const NewMessage&) const = default;
};
struct OpenSettings {
    static constexpr std::string_view kind = "openSettings";
    bool operator==(const OpenSettings&) const = default;
};
struct UpdateChanged {
    static constexpr std::string_view kind = "updateChanged";
    UpdateStatus state;
    bool operator==(const UpdateChanged&) const = default;
};
// One step of a streamed AI draft; `error` is set only when the draft failed.
struct AiDraft {
    static constexpr std::string_view kind = "aiDraft";
    std::string requestId;
    std::string subject;
    std::string body;
    bool finished = false;
    std::optional<std::string> error;
    bool operator==(const AiDraft&) const = default;
};
struct InsightsChanged {
    static constexpr std::string_view kind = "insightsChanged";
    std::vector<std::string> threadIds;
    bool operator==(const InsightsChanged&) const = default;
};
struct IntelligenceChanged {
    static constexpr std::string_view kind = "intelligenceChanged";
    bool operator==(const IntelligenceChanged&) const = default;
};
struct MorningBrief {
    static constexpr std::string_view kind = "morningBrief";
    std::string day; // local date key, e.g. "2026-12-14"
    std::optional<std::string> written;
    BriefCounts counts;
    bool operator==(const MorningBrief&) const = default;
};
struct OpenToday {
    static constexpr std::string_view kind = "openToday";
    bool operator==(const OpenToday&) const = default;
};
// Nothing in the backend sends this; the interface knows the kind.
struct ComposeShared {
    static constexpr std::string_view kind = "composeShared";
    std::string shareId;
    bool operator==(const ComposeShared&) const = default;
};
// The interface must save its drafts and call the quit command.
struct QuitRequested {
    static constexpr std::string_view kind = "quitRequested";
    bool operator==(const QuitRequested&) const = default;
};

} // namespace app_event

using AppEvent =
    std::variant<app_event::Accounts, app_event::MailboxChanged, app_event::NewMail,
                 app_event::OutboxChanged, app_event::Sent, app_event::SendWaiting,
                 app_event::SendFailed, app_event::ComposeMailto, app_event::ReplyReminder,
                 app_event::OpenThread, app_event::NewMessage, app_event::OpenSettings,
                 app_event::UpdateChanged, app_event::AiDraft, app_event::InsightsChanged,
                 app_event::IntelligenceChanged, app_event::MorningBrief, app_event::OpenToday,
                 app_event::ComposeShared, app_event::QuitRequested>;

// The event's wire name, e.g. "newMail".
std::string_view app_event_kind(const AppEvent& event);

// The event as the interface receives it: one compact JSON object, "kind" first, then the
// kind's fields in their fixed order.
std::string app_event_json(const AppEvent& event);
nlohmann::ordered_json app_event_value(const AppEvent& event);

// The JSON objects of the nested states, also shown outside events (account lists, the
// desktop settings).
nlohmann::ordered_json account_sync_state_value(const AccountSyncState& state);
nlohmann::ordered_json update_status_value(const UpdateStatus& status);

// The application event channel: 256 events; a send never waits and is dropped when nobody
// listens; a receiver more than 256 events behind reports one lag and goes on with the oldest
// event still held.
inline constexpr std::size_t app_event_capacity = 256;
using AppEventSender = platform::BroadcastSender<AppEvent>;
using AppEventReceiver = platform::BroadcastReceiver<AppEvent>;

AppEventSender make_app_event_channel();

// Puts one event on the channel; that nobody listens is not an error.
void broadcast_app_event(const AppEventSender& sender, AppEvent event);

} // namespace wh::sync
