#pragma once
// The rule-based detector: the dated things one stored message holds (meetings, tasks, bills,
// flights, trains, stays, rentals, bookings, parcels), found without network or model. The
// sources are tried in order and the first that yields wins: the attached invitation, then
// schema.org data in the HTML (only for mail that passed DKIM or DMARC), then the text rules.

#include "core/detected.hpp"
#include "core/flight_number.hpp"
#include "core/folder_role.hpp"
#include "mime/auth.hpp"
#include "platform/time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

using core::DetectedItem;
using core::Timestamp;

struct DetectionClassification {
    std::string categoryId;
    bool isMeeting = false;
    bool isPhishing = false;
    bool isSpam = false;
    bool isColdOutreach = false;
    bool hasDeadline = false;
};

struct DetectionMessage {
    std::string accountId;
    std::string messageKey; // the Message-ID, else the row id
    std::string threadId;
    std::string subject;
    std::string fromName;
    std::string fromAddress;
    std::vector<std::string> paragraphs; // of the plain-text body
    std::optional<std::string> bodyHTML;
    std::optional<std::string> calendarText;
    std::optional<DetectionClassification> classification;
    std::optional<mime::AuthenticationResult> authentication;
    Timestamp date{};
    bool fromOwnAddress = false;
    bool isBulk = false;
    std::optional<core::FolderRole> folderRole;
};

// A number of a repeat rule ("COUNT=10", the digits of an UNTIL date): one to nine ASCII
// digits, nothing else.
std::optional<std::int64_t> rule_number(std::string_view text);

// Whether a series with the repeat rule `recurrence` that began at `first` may still have an
// occurrence at or after `since`: no only when the rule plainly ends earlier.
bool series_reaches(const std::optional<std::string>& recurrence, Timestamp first, Timestamp since);

// The text every rule reads.
struct DetectionText {
    std::string subject;
    std::string text;               // the sender's own words, footer cut
    std::vector<std::string> lines; // non-blank trimmed lines of `text`
    std::string lower;              // subject, LF, text, lower-cased
};

// The most items one message yields, the first found kept: a long mail of requests would
// otherwise fill the task list with one item per sentence.
inline constexpr std::size_t max_items_per_message = 30;

struct DetectionResult {
    std::vector<DetectedItem> items;
    bool needsModel = false;
    // The message's checked authentication did not vouch for its From address.
    bool senderUnauthenticated = false;
};

DetectionResult detect_items_in_message(const DetectionMessage& message,
                                        const platform::TimeZone& zone);
DetectionText detection_text_of_message(const DetectionMessage& message);
std::vector<DetectedItem> dedupe_detected_items(std::vector<DetectedItem> items);
std::vector<DetectedItem> drop_implausible_items(std::vector<DetectedItem> items,
                                                 const DetectionMessage& message,
                                                 const platform::TimeZone& zone);
core::Source detection_source(const DetectionMessage& message, core::DetectionOrigin origin);
std::optional<std::string> find_meeting_link(const std::vector<std::string>& texts);
using core::canonical_flight_number;
// The identity key of an item made by a detector.
std::string key_of_item(const DetectedItem& item, const std::string& thread_id,
                        const platform::TimeZone& zone,
                        const std::optional<std::string>& uid = std::nullopt);

} // namespace wh::intel
