#pragma once
// The text rules: flights, trains, stays, parcels, bills, requests with a deadline and
// meetings, read from the words of a message, and the text operations they share.

#include "intel/detect/dates.hpp"
#include "intel/detect/detector.hpp"
#include "platform/regex.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::intel {

struct TimeOfDay {
    std::size_t start = 0;
    std::size_t end = 0;
    int hour = 0;
    int minute = 0;
};

struct TravelLeg {
    Timestamp start{};
    std::optional<Timestamp> end;
    std::optional<core::Place> from;
    std::optional<core::Place> to;
};

std::vector<DetectedItem> run_text_rules(const DetectionText& text, const DetectionMessage& message,
                                         const platform::TimeZone& zone);

// Shared text operations.
std::vector<std::string> split_sentences(std::string_view text);
// The pieces between line break characters (LF, VT, FF, CR, NEL, LS, PS), untrimmed.
std::vector<std::string_view> split_lines(std::string_view text);
std::vector<TimeOfDay> find_times_of_day(std::string_view text);
// The zone written straight after the time of day that ends at `at` ("12:35 EST", "10:00 Uhr
// MEZ", "3pm (GMT+5:30)"), and where its text ends.
std::optional<std::pair<platform::TimeZone, std::size_t>> zone_written_after(std::string_view text,
                                                                             std::size_t at);
std::string trim_space_and_punctuation(std::string_view text);
bool is_punctuation_char(char32_t c);
std::string first_word(std::string_view text);
std::string subject_without_prefixes(std::string_view subject);
std::optional<std::string> find_booking_reference(std::string_view text);
std::optional<std::string> first_capture(const platform::Regex& pattern, std::string_view text);
std::optional<std::string> non_empty_text(std::string_view text);
bool is_receipt_text(const DetectionText& text);
std::vector<std::string> texts_mentioning_day(Timestamp day, const DetectionText& text,
                                              const DetectionMessage& message,
                                              const platform::TimeZone& zone);
std::string full_text(const DetectionText& text);
// A flight, train, stay or meeting that the message itself says is off is given as cancelled,
// like a cancelled invitation or booking, so that it leaves the user's calendar and trips.
void mark_called_off_items(std::vector<DetectedItem>& items, const DetectionText& text,
                           const DetectionMessage& message, const platform::TimeZone& zone);

// Patterns other checks share.
const platform::Regex& web_address_pattern();
const platform::Regex& due_or_pay_by_pattern();
const platform::Regex& deadline_pattern();
const platform::Regex& parcel_evidence_pattern();
const platform::Regex& local_date_time_pattern();
const platform::Regex& offset_pattern();
const platform::Regex& line_break_pattern();

// Travel.
std::vector<DetectedItem> flight_items(const DetectionText& text, const DetectionMessage& message,
                                       const platform::TimeZone& zone);
std::vector<DetectedItem> train_items(const DetectionText& text, const DetectionMessage& message,
                                      const platform::TimeZone& zone);
std::vector<DetectedItem> stay_items(const DetectionText& text, const DetectionMessage& message,
                                     const platform::TimeZone& zone);
std::optional<TravelLeg>
parse_travel_leg(std::string_view line, Timestamp message_date, const platform::TimeZone& zone,
                 std::optional<std::pair<std::size_t, std::size_t>> number_span,
                 bool airport_times = false);
std::optional<core::Place> parse_place(std::string_view piece);

// Parcels and bills.
std::vector<DetectedItem> parcel_items(const DetectionText& text, const DetectionMessage& message,
                                       const platform::TimeZone& zone);
std::vector<DetectedItem> bill_items(const DetectionText& text, const DetectionMessage& message,
                                     const platform::TimeZone& zone);
std::optional<std::string> find_tracking_number(std::string_view full);
std::optional<std::string> find_parcel_carrier(std::string_view full);
bool is_money_transfer(const DetectionText& text, std::string_view extra);

// Tasks and meetings.
std::vector<DetectedItem> request_task_items(const DetectionText& text,
                                             const DetectionMessage& message,
                                             const platform::TimeZone& zone);
std::vector<DetectedItem> meeting_items(const DetectionText& text, const DetectionMessage& message,
                                        const platform::TimeZone& zone);
DetectedItem new_task_item(std::string title, Timestamp start, bool is_all_day,
                           const DetectionMessage& message, const platform::TimeZone& zone);

} // namespace wh::intel
