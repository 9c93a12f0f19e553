#pragma once
// What detection found in mail: detected items and the messages they came from, which
// messages went through detection, calendar additions, phishing verdicts, and the service
// that checks nearly all of an account's incoming mail.

#include "core/detected.hpp"
#include "platform/sqlite.hpp"
#include "platform/time.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wh::store {

// What detection found in one message. `messageID` is the message key: its Message-ID, or
// its row id when it has none.
struct MessageDetections {
    std::string accountID;
    std::string messageID;
    std::vector<core::DetectedItem> items;
    bool needsModel = false;
    // The receiving server's checks, which this account's mail is known to carry, did not
    // vouch for the From address: such a message may not change an event it did not create.
    bool senderUnauthenticated = false;
};

struct PhishingVerdict {
    std::string id; // message row id
    std::vector<std::string> reasons;
    std::optional<std::string> impersonating;
    bool isPhishing = false;
};

struct CalendarAdditionMatch {
    std::string title;
    core::Timestamp addedAt{};
    bool byKey = false;

    bool operator==(const CalendarAdditionMatch&) const = default;
};

struct TaskDeadline {
    std::string title;
    core::Timestamp startsAt{};
    bool isAllDay = false;
    std::string threadID;

    bool operator==(const TaskDeadline&) const = default;
};

struct DetectionState {
    std::int64_t version = 0;
    bool needsModel = false;
};

// The detection version this build writes. Version 3 keys a flight by its number without
// leading zeros and its day at the airport it leaves.
inline constexpr std::int64_t detection_version = 3;

// The conditions the item listings may combine; each is fixed SQL over `detectedItem`.
enum class DetectedItemCondition {
    notCancelled,           // cancelled = 0
    notDismissed,           // dismissedAt IS NULL
    endsAtOrAfter,          // coalesce(endsAt, startsAt) >= ?
    endsAtOrAfterOrRepeats, // the same, or a repeating meeting whatever its first date
    startsBefore,           // startsAt < ?
    notOnlyInTrashOrJunk,   // some source message lies outside Trash and Junk, or none is known
    ofExistingAccount,      // its account has not been removed
};

// A task's id is "task|{title words}|{day}|{conversation id}": the part before the
// conversation's id, which stays when the conversation merges into another. Empty for other
// ids.
std::string_view task_key_without_thread(std::string_view id);

StoreResult<void> save_detections(const MailStore& store, std::span<const MessageDetections> list,
                                  core::Timestamp now);
StoreResult<std::optional<core::DetectedItem>> detected_item(const MailStore& store,
                                                             const std::string& id);
// Items meeting every condition, by start (items without a start first). `values` bind the
// placeholders of the conditions in order.
StoreResult<std::vector<core::DetectedItem>>
query_detected_items(platform::Connection& db, std::span<const DetectedItemCondition> conditions,
                     std::span<const platform::SqlValue> values);
// Everything detection kept of one account, for its removal: its items, the sources its
// messages gave other accounts' items, and its detection records. Runs in the caller's
// transaction.
StoreResult<void> delete_account_detections(platform::Connection& db,
                                            const std::string& account_id);
StoreResult<std::optional<DetectionState>> detection_state(platform::Connection& db,
                                                           const std::string& account_id,
                                                           const std::string& message_key);

// "reminders" or "calendar".
std::string_view calendar_destination(const core::CalendarEntry& entry);
StoreResult<std::optional<CalendarAdditionMatch>>
calendar_additions_matching(platform::Connection& db, const core::CalendarEntry& entry,
                            const platform::TimeZone& zone);
StoreResult<void> record_calendar_addition(const MailStore& store, const core::CalendarEntry& entry,
                                           core::Timestamp now);
StoreResult<std::vector<TaskDeadline>>
task_deadlines_between(platform::Connection& db, core::Timestamp from, core::Timestamp to,
                       std::span<const std::string> account_ids);

StoreResult<void> set_phishing_verdict(const MailStore& store,
                                       std::span<const PhishingVerdict> verdicts);
// The authentication service id that checked at least 80 % of the account's recent incoming
// mail, from at least three sender domains; none when no service dominates.
StoreResult<std::optional<std::string>> recent_sender_checks(const MailStore& store,
                                                             const std::string& account_id);

} // namespace wh::store
