#pragma once
// The detection pass: every stored message that can hold something worth detecting goes once
// through the phishing check and the rule-based detector; their verdicts, items and a
// detection row that marks the message as done are stored. A background task runs passes in
// batches of 50, prunes old detection data when it starts and keeps the reply status of
// answered invitations in step with the outbox.

#include "intel/detect/detector.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "store/database.hpp"
#include "store/detection_queries.hpp"
#include "store/errors.hpp"
#include "sync/events.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>

namespace wh::intel {

// Only messages this recent are examined; detection rows older than this are pruned.
inline constexpr std::chrono::seconds detection_candidate_window{34'560'000};
// Detected items whose time lies further back are pruned.
inline constexpr std::chrono::seconds detected_item_lifetime{7'776'000};
inline constexpr std::size_t detection_batch_size = 50;

// Messages examined and the accounts whose mail now looks different.
struct DetectionBatch {
    std::size_t examined = 0;
    std::set<std::string> changedAccounts;
};

// Row ids of messages whose batch could not be saved; they are passed over until the program
// starts again.
using DetectionSkipList = std::set<std::string>;

// Phishing verdicts and detections of `messages`, written in two transactions. The accounts
// whose phishing flag changed or that got items are returned.
store::StoreResult<std::set<std::string>>
run_detection_pass(const store::MailStore& store,
                   std::span<const store::DetectionCandidate> messages, core::Timestamp now,
                   const platform::TimeZone& zone);

// The phishing check of a conversation's messages that wait for it (bodies loaded, not moving
// away), stored at once; the accounts whose phishing flag changed hear "mailboxChanged". False
// when there was nothing to check; a failure later on leaves them unchecked and gives true.
bool check_thread_phishing(const store::MailStore& store, const sync::AppEventSender& events,
                           const std::string& thread_id);

// What the detector reads of a stored message; `authentication` is the trusted sender check.
DetectionMessage detection_input(const store::DetectionCandidate& candidate,
                                 const std::optional<mime::AuthenticationResult>& authentication,
                                 bool is_phishing, const std::string& own_address);

// One batch of at most 50 messages still waiting. A batch that fails after its candidates were
// read adds them to the skip list.
std::pair<DetectionSkipList, store::StoreResult<DetectionBatch>>
detection_pass_batch(const store::MailStore& store, DetectionSkipList skip, core::Timestamp now,
                     const platform::TimeZone& zone);

// Deletes items that ended long ago, old detection rows and the rows of removed accounts, and
// marks the messages that the previous detection version read as this version would, in one
// transaction.
store::StoreResult<void> prune_detection_data(const store::MailStore& store, core::Timestamp now);

// Puts failed invitation replies whose draft is queued again back to "sending".
void requeue_invite_replies(const store::MailStore& store, const sync::AppEventSender& events);

enum class InviteReplyOutcome : std::uint8_t { sent, failed };
// Records how the outbox ended with an invitation reply's draft; other drafts change nothing.
void set_invite_reply_status_for_draft(const store::MailStore& store,
                                       const sync::AppEventSender& events,
                                       InviteReplyOutcome outcome, const std::string& draft_id);

struct DetectionTaskSettings {
    std::chrono::steady_clock::duration idle_wake = std::chrono::seconds(60);
    // Wakes the AI worker after a batch examined something; empty without an AI engine.
    std::function<void()> wake_ai;
    std::shared_ptr<const platform::Clock> clock = platform::system_clock();
};

// Prunes once, then passes while messages wait, otherwise waits for the next event or the
// idle wake-up. Ends when the event channel closes.
asio::awaitable<void> detection_maintenance_task(platform::Runtime& runtime,
                                                 store::MailStorePtr store,
                                                 sync::AppEventSender events,
                                                 sync::AppEventReceiver receiver,
                                                 DetectionTaskSettings settings);

// Subscribes the receiver now and spawns the task.
platform::TaskHandle<void> start_detection_task(platform::Runtime& runtime,
                                                store::MailStorePtr store,
                                                sync::AppEventSender events,
                                                DetectionTaskSettings settings = {});

} // namespace wh::intel
