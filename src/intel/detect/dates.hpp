#pragma once
// Days mentioned in mail text ("Friday 5 March", "12/03/2026", "tomorrow", "next Tuesday"),
// resolved to the start of that day in the user's zone relative to a reference instant, and
// the small calendar operations the detectors share: local midnights, a time of day on a
// day, date keys and the long English date.

#include "core/stored_json.hpp"
#include "platform/time.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

using core::Timestamp;

struct DateMention {
    Timestamp at{}; // local 00:00 of the mentioned day
    std::size_t start = 0;
    std::size_t end = 0;
    bool isCalendarDate = false; // false for today/tonight/tomorrow and weekday names

    bool operator==(const DateMention&) const = default;
};

struct RawDateMention {
    std::uint8_t kind = 0;  // 0 written date, 1 weekday, 2 relative day word
    std::uint8_t month = 0; // kind 0: 1-12; kind 1: weekday, Sunday 1 to Saturday 7
    std::uint8_t day = 0;
    bool hasExplicitYear = false;
    std::optional<std::int16_t> year;
    std::int64_t dayOffset = 0;
    std::size_t start = 0;
    std::size_t end = 0;
};

// A local date and time in a zone together with the instant it stands for.
struct ZonedDateTime {
    platform::TimeZone zone;
    platform::LocalDateTime local;
    std::int64_t instant_ms = 0;
};

// Conversions between stored timestamps (nanoseconds) and instants in milliseconds; a
// millisecond count outside what a timestamp can hold gives nothing.
std::int64_t timestamp_ms(Timestamp at);
std::optional<Timestamp> timestamp_from_ms(std::int64_t ms);

std::vector<DateMention> find_dates_in_text(std::string_view text, Timestamp reference,
                                            const platform::TimeZone& zone);
bool text_mentions_day(std::string_view text, Timestamp reference, const platform::TimeZone& zone,
                       Timestamp day);
// Same byte length as the input.
std::string mask_date_text(std::string_view text);
std::vector<RawDateMention> scan_date_mentions(std::string_view masked);
struct ResolvedDate {
    Timestamp at{};
    bool isCalendarDate = false;
};
std::optional<ResolvedDate> resolve_date_mention(const RawDateMention& raw,
                                                 const ZonedDateTime& reference,
                                                 std::string_view before);

std::optional<ZonedDateTime> local_day_start(Timestamp instant, const platform::TimeZone& zone);
std::optional<Timestamp> day_start_after(const ZonedDateTime& reference, std::int64_t days);
std::optional<Timestamp> at_time_of_day(Timestamp instant, int hour, int minute,
                                        const platform::TimeZone& zone);
// The number of calendar days from `a` to `b`.
std::int64_t days_between(const platform::CivilDate& a, const platform::CivilDate& b);
bool is_valid_date(int year, int month, int day);

// Date keys and formatting.
Timestamp add_days_in_zone(Timestamp instant, std::int64_t days, const platform::TimeZone& zone);
Timestamp add_calendar_days(Timestamp instant, std::int64_t days, const platform::TimeZone& zone);
std::string local_date_key(Timestamp instant, const platform::TimeZone& zone);
std::string date_key_six_days_before(Timestamp instant, const platform::TimeZone& zone);
// Date key -> entry key ("anthropic.summarize") -> count.
using CloudUseTally = std::map<std::string, std::map<std::string, std::uint64_t>>;
std::uint64_t count_cloud_uses_last_week(const CloudUseTally& tally_days,
                                         const std::vector<std::string>& uses,
                                         const std::optional<std::string>& provider, Timestamp now,
                                         const platform::TimeZone& zone);
std::string format_long_date(Timestamp instant, const platform::TimeZone& zone, bool day_first);
std::string month_name(int month);

} // namespace wh::intel
