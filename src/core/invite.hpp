#pragma once
// Calendar invitations: reading the first event of a received iCalendar text, and writing the
// REPLY that answers it.

#include "core/stored_json.hpp"
#include "platform/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::core {

// An ORGANIZER or ATTENDEE value.
struct CalendarAddress {
    std::string name;    // the CN parameter, else the address
    std::string address; // the value without any "mailto:", case as sent

    bool operator==(const CalendarAddress&) const = default;
};

struct CalendarInvite {
    std::string method = "PUBLISH";
    std::string uid; // as sent; when the event has none, a lower-case UUID named by its lines
    std::int64_t sequence = 0;
    std::string summary = "Event";
    Timestamp start{};
    std::optional<Timestamp> end;
    // Set when the event is one changed occurrence of a repeating series (RECURRENCE-ID): the
    // occurrence it replaces.
    std::optional<Timestamp> recurrenceId;
    // Set when the event repeats (RRULE): the rule as sent, or empty when it is not one that can
    // be copied safely into a calendar file. `start` is then only the first occurrence.
    std::optional<std::string> recurrence;
    // The occurrences the series leaves out (EXDATE), in the order sent, at most
    // `max_excluded_starts` of them.
    std::vector<Timestamp> excludedStarts;
    // The database name of the start's zone (TZID), when the database knows it; for a timed
    // series in a zone the calendar defines, the name of the reading zone when it keeps the same
    // clock; for a timed series read on the reading zone's clock (a floating time, or a zone no
    // one defines), the name of the reading zone.
    std::optional<std::string> startZone;
    bool isAllDay = false;
    std::optional<std::string> location;
    std::optional<CalendarAddress> organizer;
    std::vector<CalendarAddress> attendees;
    // Lower-cased addresses of attendees asked not to answer (RSVP=FALSE).
    std::vector<std::string> noReplyAddresses;
    // The event's own lines joined with CRLF, kept so that a reply can copy them.
    std::string eventText;
    // STATUS:CANCELLED: the organiser called the event (or this occurrence) off, whatever the
    // method the message was sent with.
    bool statusCancelled = false;
};

// More dates left out of one series than this are not kept: a series is never cut that much.
inline constexpr std::size_t max_excluded_starts = 1000;

enum class InviteAnswer : std::uint8_t { accepted, tentative, declined };

std::string_view invite_answer_text(InviteAnswer answer);
std::optional<InviteAnswer> parse_invite_answer(std::string_view text);

// Never fails with an error: a text that cannot be used gives nothing.
std::optional<CalendarInvite> parse_invitation(std::string_view calendar_text);
// `zone` places floating times and all-day dates.
std::optional<CalendarInvite> parse_invitation_in_zone(std::string_view calendar_text,
                                                       const platform::TimeZone& zone);

// What tells this event apart from every other: the UID, and for one changed occurrence of a
// series also the occurrence it replaces, so that it never stands in for the whole series.
std::string invitation_event_identity(const CalendarInvite& invite);

// The METHOD:REPLY calendar for `event_text` (a CalendarInvite's eventText).
std::string build_invitation_reply(std::string_view event_text, InviteAnswer answer,
                                   std::string_view attendee_name,
                                   std::string_view attendee_address, Timestamp now);

std::string invitation_answer_sentence(InviteAnswer answer, std::string_view name);
std::string invitation_reply_subject(InviteAnswer answer, std::string_view subject);

// "20250301T143000Z".
std::string ical_utc_timestamp(Timestamp instant);
std::vector<std::string> unfold_ical_lines(std::string_view text);
std::string unescape_ical_text(std::string_view text);
bool is_cancel_method(std::string_view method);

// The product identifier line of every calendar text we write.
inline constexpr std::string_view ical_product_id = "PRODID:-//WrenHollow//Mail//EN";

// Whole milliseconds since 1970, rounded toward the past (the unit of TimeZone).
std::int64_t floor_to_millis(Timestamp instant);

// Full Unicode upper-casing (ASCII only for invalid UTF-8).
std::string to_upper_unicode(std::string_view text);

} // namespace wh::core
