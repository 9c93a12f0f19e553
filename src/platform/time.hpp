#pragma once
// Instants, time zones and calendar arithmetic.
//
// An instant is a count of milliseconds since 1970-01-01 00:00 UTC (`std::int64_t`), the form
// the database keeps. A `TimeZone` is a zone of the system's IANA database, a fixed offset or
// UTC, and turns instants into local dates and times and back:
// - a local time that falls in a daylight-saving gap moves forward by the length of the gap
//   (02:30 on 29 March 2026 in Europe/Berlin is 03:30 CEST, 01:30 UTC);
// - a local time that occurs twice takes the earlier instant.
//
// Stored and exchanged timestamps are RFC 3339 texts in UTC: "2026-03-29T01:30:00Z", with a
// fraction of a second only when it is not zero ("…:00.5Z", up to six digits).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace wh::platform {

// Microsecond precision for timestamps that carry more than milliseconds. Sixty-four bits of
// microseconds reach about 292,000 years either side of 1970, so every instant of the years
// -9999 to 9999 (and every millisecond count the database keeps in that range) fits; a count
// of nanoseconds would wrap outside 1677-2262.
using PreciseTime = std::chrono::sys_time<std::chrono::microseconds>;

// The current instant of the system clock at microsecond precision.
PreciseTime system_now_precise();
// A count of milliseconds since 1970 as a precise instant; nothing when it is too far from
// 1970 to be held.
std::optional<PreciseTime> precise_from_ms(std::int64_t instant_ms);

struct CivilDate {
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31

    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// A wall-clock reading in some zone.
struct LocalDateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;

    CivilDate date() const { return {year, month, day}; }
    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

class TimeZone {
public:
    // UTC.
    TimeZone();
    static TimeZone utc() { return {}; }
    // A zone of the system database by its IANA name ("Europe/Berlin", "UTC").
    static std::optional<TimeZone> named(std::string_view name);
    // A zone that is always `seconds_east` ahead of UTC (−18 h … +18 h).
    static std::optional<TimeZone> fixed(int seconds_east);
    // The system's zone: the TZ variable (":Area/City", "Area/City" or a path into the zone
    // database), else /etc/localtime, else UTC. Read afresh on every call.
    static TimeZone local();

    // "Europe/Berlin", "UTC", or "+05:30" for a fixed offset.
    std::string name() const;
    // Seconds ahead of UTC at an instant.
    int offset_seconds(std::int64_t instant_ms) const;
    // The zone's abbreviation at an instant ("CEST"), or the offset as "+0530".
    std::string abbreviation(std::int64_t instant_ms) const;

    LocalDateTime to_local(std::int64_t instant_ms) const;
    // Values out of their ranges (month 13, day 32, hour 24 …) give nothing.
    std::optional<std::int64_t> to_instant(const LocalDateTime& local) const;

    // 00:00 of the local day that holds the instant (or the first moment of that day when
    // midnight itself is skipped by a daylight-saving change).
    std::int64_t start_of_day(std::int64_t instant_ms) const;
    std::int64_t start_of_day(const CivilDate& day) const;
    // The same local clock time `days` calendar days later (earlier when negative).
    std::int64_t add_days(std::int64_t instant_ms, int days) const;
    // The same local clock time `months` months later; a day the target month lacks becomes
    // its last day (31 January + 1 month is 28 or 29 February).
    std::int64_t add_months(std::int64_t instant_ms, int months) const;

    // strftime-style formatting of the local time with English names: %a %A %b %h %B %d %e
    // %H %I %M %S %p %y %Y %m %j %u %w %z %Z %F %T %R %D %%; a "-" after "%" drops the padding
    // of a number ("%-d" gives "5"). Other sequences are copied as written.
    std::string format(std::int64_t instant_ms, std::string_view pattern) const;

    friend bool operator==(const TimeZone& a, const TimeZone& b)
    {
        return a.zone_ == b.zone_ && a.fixed_seconds_ == b.fixed_seconds_;
    }

private:
    const date::time_zone* zone_ = nullptr; // null: a fixed offset (0 for UTC)
    int fixed_seconds_ = 0;
};

// The current instant of the system clock. Code that must be testable reads time through the
// runtime's clock instead.
std::int64_t system_now_ms();

// "2026-03-29T01:30:00Z" / "2026-03-29T01:30:00.25Z".
std::string format_utc_timestamp(std::int64_t instant_ms);
std::string format_utc_timestamp(PreciseTime time);
// An RFC 3339 date-time with "Z" or a numeric offset ("2026-03-29T03:30:00+02:00"); anything
// else (a date alone, no offset, a number) gives nothing, and so does an instant outside the
// years 0000 to 9999 in UTC. Digits of the fraction beyond the sixth (finer than a microsecond)
// are dropped.
std::optional<PreciseTime> parse_utc_timestamp(std::string_view text);
// Same, to whole milliseconds (a finer fraction is dropped, rounding toward the past).
std::optional<std::int64_t> parse_utc_timestamp_ms(std::string_view text);

} // namespace wh::platform
