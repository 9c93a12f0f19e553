#pragma once
// Detected items: dated or trackable things found in mail (meetings, tasks, trips, stays,
// reservations, parcels), their stored JSON form, the identity key that tells two detections
// of one item apart from two items, the merge of two detections, and their calendar form.

#include "core/invite.hpp"
#include "core/records.hpp"
#include "core/stored_json.hpp"
#include "platform/time.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::core {

enum class DetectedKind : std::uint8_t {
    meeting,
    task,
    flight,
    stay,
    train,
    carRental,
    reservation,
    delivery
};
enum class DeliveryStatus : std::uint8_t { shipped, outForDelivery, delivered };
enum class DetectionOrigin : std::uint8_t { invitation, schemaOrg, rules, model };

std::string_view detected_kind_name(DetectedKind kind);
std::optional<DetectedKind> parse_detected_kind(std::string_view text);
std::string_view delivery_status_name(DeliveryStatus status);
std::string_view detection_origin_name(DetectionOrigin origin);

struct Place {
    std::string name;
    std::optional<std::string> code; // airport or station code

    bool operator==(const Place&) const = default;
};

struct Travel {
    std::optional<std::string> number; // flight or train number
    std::optional<std::string> carrier;
    std::optional<Place> from;
    std::optional<Place> to;
    std::optional<std::string> confirmation; // booking reference
    std::optional<std::string> seat;

    bool operator==(const Travel&) const = default;
};

struct Delivery {
    std::optional<std::string> carrier;
    std::optional<std::string> trackingNumber;
    std::optional<std::string> trackingUrl;
    std::optional<std::string> orderNumber;
    DeliveryStatus status = DeliveryStatus::shipped;
    std::optional<std::string> item; // what is being delivered

    bool operator==(const Delivery&) const = default;
};

// Where an item was found.
struct Source {
    std::string accountId;
    std::string messageId;
    std::string threadId;
    Timestamp sentAt{};
    std::string sender;
    DetectionOrigin origin = DetectionOrigin::rules;

    bool operator==(const Source&) const = default;
};

struct DetectedItem {
    std::string id; // the identity key
    DetectedKind kind = DetectedKind::meeting;
    std::string title;
    std::optional<Timestamp> start;
    std::optional<Timestamp> end;
    bool isAllDay = false;
    std::optional<std::string> timeZone;
    std::optional<std::string> location;
    std::optional<std::string> videoLink;
    std::optional<Contact> organizer;
    std::optional<std::string> notes;
    std::optional<Travel> travel;
    std::optional<Delivery> delivery;
    bool isCancelled = false;
    // A repeating meeting's rule (RRULE), empty when it repeats by a rule that was not kept;
    // `start` is then its first occurrence.
    std::optional<std::string> recurrence;
    // The occurrences a repeating meeting leaves out, at most max_excluded_starts.
    std::vector<Timestamp> excludedStarts;
    // An invitation's revision (SEQUENCE); an older revision does not replace a newer one.
    std::optional<std::int64_t> sequence;
    // The address an invitation came from: besides its organiser, only that sender may update
    // the event (a booking service that writes for the organiser, say).
    std::optional<std::string> sentFrom;
    Source source;

    bool operator==(const DetectedItem&) const = default;
};

std::string serialize_detected_item(const DetectedItem& item);
std::expected<DetectedItem, JsonError> deserialize_detected_item(std::string_view text);

// What the identity key is made of.
struct DetectedKeyParts {
    DetectedKind kind = DetectedKind::meeting;
    std::optional<Timestamp> start;
    std::string title;
    std::string threadId;
    std::optional<std::string> uid; // meetings from invitations only
    std::optional<Travel> travel;
    std::optional<Delivery> delivery;
};

std::string detected_item_key(const DetectedKeyParts& parts, const platform::TimeZone& zone);
// One item out of two detections with the same key: `kept` with its gaps filled from `other`.
DetectedItem merge_detected_items(const DetectedItem& kept, const DetectedItem& other);
// One line shown under an item, by what it tells, so that its words can be written in any
// language: "seat", "reference" and "tracking" carry the value after their label, "videoCall"
// none; "route", "location", "carrier" and "notes" are the value itself.
struct DetailLine {
    std::string_view kind;
    std::string value;

    bool operator==(const DetailLine&) const = default;
};
std::vector<DetailLine> travel_detail_lines(const DetectedItem& item);
// The lines shown under an item, in English words (calendar descriptions).
std::vector<std::string> travel_details_text(const DetectedItem& item);
std::string place_text(const Place& place);
std::string normalize_words(std::string_view text);
std::string normalize_reference_code(std::string_view text);
// "-" when there is no start.
std::string format_item_start(const std::optional<Timestamp>& start, const platform::TimeZone& zone,
                              std::string_view pattern);

// The flat form in which an invitation or an item goes into a calendar.
struct CalendarEntry {
    std::string id;
    std::string title;
    std::string location;    // empty when none
    std::string description; // lines separated by LF; empty when none
    std::string fromLine;    // where it came from; not written into the calendar text
    std::optional<std::string> timeZone;
    std::optional<std::string> url;
    Timestamp start{};
    Timestamp end{};
    bool isReminder = false; // tasks and deliveries: no end time, filed under reminders
    bool isAllDay = false;
    std::optional<std::string> recurrence; // as DetectedItem::recurrence
    std::vector<Timestamp> excludedStarts; // as DetectedItem::excludedStarts

    bool operator==(const CalendarEntry&) const = default;
};

CalendarEntry calendar_entry_from_invite(const CalendarInvite& invite,
                                         const std::optional<std::string>& thread_id);
// `now` stands in for a missing start.
CalendarEntry calendar_event_details(const DetectedItem& item, Timestamp now);
// A one-event METHOD:PUBLISH calendar; `now` becomes DTSTAMP.
std::string detected_item_to_ics(const CalendarEntry& entry, Timestamp now);
std::string escape_ical_text(std::string_view text);
std::string thread_link(std::string_view thread_id);
std::string ical_date_in_zone(Timestamp instant, const platform::TimeZone& zone);
// The zone in which an all-day entry's dates are written: an IANA name, "GMT"/"UTC" with an
// optional offset ("GMT+5", "UTC-03:30"), else the system zone.
platform::TimeZone calendar_zone(const std::optional<std::string>& name);

} // namespace wh::core
