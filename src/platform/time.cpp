/*
 * Turns millisecond instants since the Unix epoch into wall-clock fields of a time zone and back,
 * does calendar arithmetic and pattern formatting on those fields, and writes and parses UTC
 * timestamp texts. A zone is either an entry of the date library's time zone database or a fixed
 * offset east of UTC; the database entry wins when it is set. Day and month steps go instant,
 * local fields, changed fields, instant, so the wall-clock time is kept while the offset is looked
 * up afresh. The timestamp functions at the end use no zone object: they work in UTC, and the
 * parser folds a written offset into the result.
 */
#include "platform/time.hpp"

#include <algorithm>
#include <cstdlib>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace wh::platform {

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using date::local_time;
using date::sys_time;

// Indexed by weekday with Sunday as 0. The short forms are the first three letters of these names,
// so no entry may be shorter than that.
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
// Indexed by month number less one.
constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

sys_time<Millis> to_sys(std::int64_t ms)
{
    return sys_time<Millis>(Millis(ms));
}

// Flooring to the day, not truncating toward zero, keeps the clock part within 0 to 24 hours
// before 1970 too: -1 ms becomes 1969-12-31 23:59:59.999.
LocalDateTime split_local(local_time<Millis> t)
{
    auto day = date::floor<date::days>(t);
    date::year_month_day ymd(day);
    date::hh_mm_ss<Millis> clock(t - day);
    return LocalDateTime{int(ymd.year()),
                         int(unsigned(ymd.month())),
                         int(unsigned(ymd.day())),
                         int(clock.hours().count()),
                         int(clock.minutes().count()),
                         int(clock.seconds().count()),
                         int(clock.subseconds().count())};
}

// The inverse of split_local, which refuses fields that name no real date or clock time instead of
// carrying them over.
std::optional<local_time<Millis>> join_local(const LocalDateTime& l)
{
    date::year_month_day ymd{date::year(l.year), date::month(unsigned(l.month)),
                             date::day(unsigned(l.day))};
    // ok() catches days the month lacks, such as 30 February. Second 60 is refused here, although
    // parse_utc_timestamp accepts it.
    if (l.month < 1 || l.month > 12 || l.day < 1 || !ymd.ok() || l.hour < 0 || l.hour > 23 ||
        l.minute < 0 || l.minute > 59 || l.second < 0 || l.second > 59 || l.millisecond < 0 ||
        l.millisecond > 999)
        return std::nullopt;
    return local_time<Millis>(date::local_days(ymd)) + std::chrono::hours(l.hour) +
           std::chrono::minutes(l.minute) + std::chrono::seconds(l.second) + Millis(l.millisecond);
}

// Takes the sign before abs, so it covers hours and minutes together: -19800 gives 330 minutes and
// prints "-05:30", or "-0530" without the colon. Seconds beyond a whole minute are dropped.
std::string offset_text(int seconds, bool colon)
{
    char sign = seconds < 0 ? '-' : '+';
    int a = std::abs(seconds) / 60;
    return colon ? fmt::format("{}{:02}:{:02}", sign, a / 60, a % 60)
                 : fmt::format("{}{:02}{:02}", sign, a / 60, a % 60);
}

} // namespace

TimeZone::TimeZone() = default;

// locate_zone reports an unknown name by throwing; that becomes an empty result here. The zone
// keeps a pointer into the library's database and does not own what it points to.
std::optional<TimeZone> TimeZone::named(std::string_view name)
{
    try {
        TimeZone zone;
        zone.zone_ = date::locate_zone(name);
        return zone;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<TimeZone> TimeZone::fixed(int seconds_east)
{
    // Both ends are allowed: 64800 seconds (18 hours) is accepted, 64801 is not.
    if (seconds_east < -18 * 3600 || seconds_east > 18 * 3600)
        return std::nullopt;
    TimeZone zone;
    zone.fixed_seconds_ = seconds_east;
    return zone;
}

// Tries the TZ variable, then the system's zone, then settles for UTC, so the caller gets a usable
// zone in every case. A TZ value that names no known zone falls through to the system's zone.
TimeZone TimeZone::local()
{
    // date's current_zone() looks only at /etc/localtime, so TZ is honoured here first.
    if (const char* tz = std::getenv("TZ")) {
        std::string_view value = tz;
        // The C library allows a colon before the zone name or path; it is no part of the name.
        if (value.starts_with(':'))
            value.remove_prefix(1);
        if (value.empty())
            return utc(); // an empty TZ means UTC to the C library as well
        if (auto zone = named(value))
            return *zone;
        // TZ may be a path: "/usr/share/zoneinfo/Europe/Paris" is no zone name, but what follows
        // the last "zoneinfo/" (9 characters) is.
        if (auto at = value.rfind("zoneinfo/"); at != std::string_view::npos)
            if (auto zone = named(value.substr(at + 9)))
                return *zone;
    }
    try {
        TimeZone zone;
        zone.zone_ = date::current_zone();
        return zone;
    } catch (const std::exception&) {
        return utc();
    }
}

std::string TimeZone::name() const
{
    if (zone_)
        return std::string(zone_->name());
    if (fixed_seconds_ == 0)
        return "UTC";
    return offset_text(fixed_seconds_, true);
}

int TimeZone::offset_seconds(std::int64_t instant_ms) const
{
    if (!zone_)
        return fixed_seconds_;
    // Flooring puts -1 ms in second -1, not second 0, so an offset change at a full second does
    // not apply a moment early.
    auto info = zone_->get_info(date::floor<std::chrono::seconds>(to_sys(instant_ms)));
    return int(info.offset.count());
}

std::string TimeZone::abbreviation(std::int64_t instant_ms) const
{
    if (!zone_)
        return fixed_seconds_ == 0 ? "UTC" : offset_text(fixed_seconds_, false);
    return zone_->get_info(date::floor<std::chrono::seconds>(to_sys(instant_ms))).abbrev;
}

LocalDateTime TimeZone::to_local(std::int64_t instant_ms) const
{
    auto offset = std::chrono::seconds(offset_seconds(instant_ms));
    // The instant's count is relabelled as local time and then shifted; with an offset of +3600,
    // instant 0 reads 01:00.
    return split_local(local_time<Millis>(Millis(instant_ms)) + offset);
}

// Empty only when the fields are not a real date and time. Skipped and repeated wall times still
// give an instant.
std::optional<std::int64_t> TimeZone::to_instant(const LocalDateTime& local) const
{
    auto wall = join_local(local);
    if (!wall)
        return std::nullopt;
    std::chrono::seconds offset(fixed_seconds_);
    if (zone_) {
        // For a time in a gap, `first` is the period before the change: reading the wall time
        // with that offset lands as far past the change as the wall time is past its start.
        // For a repeated time, `first` is the earlier of the two periods.
        auto info = zone_->get_info(date::floor<std::chrono::seconds>(*wall));
        // If clocks go from +1 h to +2 h at 02:00, the skipped 02:30 is read with +1 h: 01:30 UTC,
        // shown as 03:30. A wall time that occurs once has its only period in `first`.
        offset = info.first.offset;
    }
    return (wall->time_since_epoch() - offset) / Millis(1);
}

// The day must be a real calendar date, because the result is dereferenced without a test. Where a
// change skips midnight, to_instant yields the moment of the change, which is when that day
// begins.
std::int64_t TimeZone::start_of_day(const CivilDate& day) const
{
    return *to_instant(LocalDateTime{day.year, day.month, day.day});
}

std::int64_t TimeZone::start_of_day(std::int64_t instant_ms) const
{
    return start_of_day(to_local(instant_ms).date());
}

// Moves the date and keeps the wall-clock time, so one day across an offset change may last 23 or
// 25 hours. Adding 86400 seconds per day would shift the clock time there.
std::int64_t TimeZone::add_days(std::int64_t instant_ms, int days) const
{
    LocalDateTime local = to_local(instant_ms);
    // sys_days serves only as a day count here, with no zone meant; it carries over month and year
    // ends, so 31 January plus 1 is 1 February. Negative counts go back.
    date::year_month_day ymd(date::sys_days(date::year_month_day{date::year(local.year),
                                                                 date::month(unsigned(local.month)),
                                                                 date::day(unsigned(local.day))}) +
                             date::days(days));
    local.year = int(ymd.year());
    local.month = int(unsigned(ymd.month()));
    local.day = int(unsigned(ymd.day()));
    return *to_instant(local);
}

// Keeps the wall-clock time and cuts the day to the length of the target month: 31 January plus
// one month is 28 or 29 February. The cut is not undone later, so two steps of one month can end
// on 28 March where one step of two gives 31 March.
std::int64_t TimeZone::add_months(std::int64_t instant_ms, int months) const
{
    LocalDateTime local = to_local(instant_ms);
    // year_month arithmetic carries the year: November plus 3 is February of the next year.
    auto ym = date::year_month(date::year(local.year), date::month(unsigned(local.month))) +
              date::months(months);
    auto last = date::year_month_day_last(ym.year(), date::month_day_last(ym.month())).day();
    local.year = int(ym.year());
    local.month = int(unsigned(ym.month()));
    local.day = std::min(local.day, int(unsigned(last)));
    return *to_instant(local);
}

// Expands strftime-style specifiers, with English names whatever the locale. Text it does not
// recognise is copied as it stands, so a bad pattern shows in the output instead of failing.
std::string TimeZone::format(std::int64_t instant_ms, std::string_view pattern) const
{
    LocalDateTime l = to_local(instant_ms);
    auto days = date::sys_days(date::year_month_day{
        date::year(l.year), date::month(unsigned(l.month)), date::day(unsigned(l.day))});
    unsigned weekday = date::weekday(days).c_encoding(); // 0 = Sunday
    // The difference is 0 on 1 January; day numbers start at 1.
    int yday = int((days - date::sys_days(date::year(l.year) / 1 / 1)).count()) + 1;

    std::string out;
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // A lone '%' at the very end counts as ordinary text.
        if (c != '%' || i + 1 >= pattern.size()) {
            out.push_back(c);
            continue;
        }
        // Remembers where the '%' stood, so an incomplete or unknown specifier can be copied
        // whole.
        std::size_t start = i;
        // "%-d" prints 5 where "%d" prints 05. The flag affects only the fields printed through
        // `number`; "%-F" gives the same text as "%F".
        bool unpadded = pattern[i + 1] == '-';
        if (unpadded && i + 2 >= pattern.size()) {
            out.append(pattern.substr(start));
            break;
        }
        char spec = pattern[unpadded ? i + 2 : i + 1];
        // Leaves i on the specifier letter; the loop's own increment then steps past it.
        i += unpadded ? 2 : 1;
        auto number = [&](int value, int width, char pad = '0') {
            if (unpadded)
                out += std::to_string(value);
            else if (pad == ' ')
                out += fmt::format("{:>{}}", value, width);
            else
                out += fmt::format("{:0{}}", value, width);
        };
        switch (spec) {
        case 'a':
            out.append(kDayNames[weekday], 3);
            break;
        case 'A':
            out += kDayNames[weekday];
            break;
        case 'b':
        case 'h':
            out.append(kMonthNames[l.month - 1], 3);
            break;
        case 'B':
            out += kMonthNames[l.month - 1];
            break;
        case 'd':
            number(l.day, 2);
            break;
        case 'e':
            number(l.day, 2, ' ');
            break;
        case 'H':
            number(l.hour, 2);
            break;
        case 'I':
            // Hours 0 and 12 both show as 12, and 13 shows as 1.
            number(l.hour % 12 == 0 ? 12 : l.hour % 12, 2);
            break;
        case 'M':
            number(l.minute, 2);
            break;
        case 'S':
            number(l.second, 2);
            break;
        case 'p':
            out += l.hour < 12 ? "AM" : "PM";
            break;
        case 'y':
            // The remainder of a negative year is negative in C++; adding 100 brings it back to 0
            // to 99, so -1 gives 99.
            number(((l.year % 100) + 100) % 100, 2);
            break;
        case 'Y':
            number(l.year, 4);
            break;
        case 'm':
            number(l.month, 2);
            break;
        case 'j':
            number(yday, 3);
            break;
        case 'u':
            out += std::to_string(weekday == 0 ? 7 : weekday);
            break;
        case 'w':
            out += std::to_string(weekday);
            break;
        case 'z':
            // Asks for the offset by instant, not by the local fields, so the two passes through a
            // repeated hour print different offsets.
            out += offset_text(offset_seconds(instant_ms), false);
            break;
        case 'Z':
            out += abbreviation(instant_ms);
            break;
        case 'F':
            out += fmt::format("{:04}-{:02}-{:02}", l.year, l.month, l.day);
            break;
        case 'T':
            out += fmt::format("{:02}:{:02}:{:02}", l.hour, l.minute, l.second);
            break;
        case 'R':
            out += fmt::format("{:02}:{:02}", l.hour, l.minute);
            break;
        case 'D':
            out += fmt::format("{:02}/{:02}/{:02}", l.month, l.day, ((l.year % 100) + 100) % 100);
            break;
        case '%':
            out.push_back('%');
            break;
        default:
            // For "%-q", i is two past start, so three characters are copied.
            out.append(pattern.substr(start, i - start + 1));
            break;
        }
    }
    return out;
}

std::int64_t system_now_ms()
{
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// Works at the precision of the given time and writes a fraction only when there is one.
template <class Duration> std::string format_utc(date::sys_time<Duration> time)
{
    auto day = date::floor<date::days>(time);
    date::year_month_day ymd(day);
    date::hh_mm_ss<Duration> clock(time - day);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                  unsigned(ymd.month()), unsigned(ymd.day()), clock.hours().count(),
                                  clock.minutes().count(), clock.seconds().count());
    if (auto fraction = clock.subseconds().count(); fraction != 0) {
        // Padding must come before the zeros are trimmed: 5 ms becomes "005" and prints ".005",
        // while 120 ms becomes "120" and prints ".12". The fraction is not zero here, so a digit
        // is left.
        std::string digits = fmt::format("{:0{}}", fraction, clock.fractional_width);
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.';
        out += digits;
    }
    out += 'Z';
    return out;
}

} // namespace

PreciseTime system_now_precise()
{
    return std::chrono::floor<PreciseTime::duration>(std::chrono::system_clock::now());
}

std::optional<PreciseTime> precise_from_ms(std::int64_t instant_ms)
{
    std::int64_t micros = 0;
    // Beyond roughly 9.2e15 ms either side of the epoch, the microsecond count no longer fits 64
    // bits.
    if (__builtin_mul_overflow(instant_ms, std::int64_t{1000}, &micros))
        return std::nullopt;
    return PreciseTime(PreciseTime::duration(micros));
}

std::string format_utc_timestamp(PreciseTime time)
{
    return format_utc(time);
}

// Gives the same text as the precise overload for the same instant, since trailing zeros are
// trimmed.
std::string format_utc_timestamp(std::int64_t instant_ms)
{
    return format_utc(to_sys(instant_ms));
}

// Reads the text once from left to right, with `pos` marking what is consumed. The seconds and a
// zone (Z or a signed hh:mm) are required, and the answer is in UTC.
std::optional<PreciseTime> parse_utc_timestamp(std::string_view text)
{
    std::size_t pos = 0;
    // Consumes exactly `count` ASCII digits, or nothing on failure; signs and spaces are refused.
    auto digits = [&](std::size_t count) -> std::optional<int> {
        if (pos + count > text.size())
            return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos += count;
        return value;
    };
    // Consumes one character if it is among those given, and otherwise leaves `pos` where it was.
    auto expect = [&](std::string_view one_of) {
        if (pos < text.size() && one_of.find(text[pos]) != std::string_view::npos) {
            ++pos;
            return true;
        }
        return false;
    };

    auto year = digits(4);
    if (!year || !expect("-"))
        return std::nullopt;
    auto month = digits(2);
    if (!month || !expect("-"))
        return std::nullopt;
    auto day = digits(2);
    if (!day || !expect("Tt "))
        return std::nullopt;
    auto hour = digits(2);
    if (!hour || !expect(":"))
        return std::nullopt;
    auto minute = digits(2);
    if (!minute || !expect(":"))
        return std::nullopt;
    auto second = digits(2);
    if (!second)
        return std::nullopt;

    std::int64_t micros = 0;
    if (expect(".")) {
        std::size_t first = pos;
        int kept = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the sixth are consumed but dropped, not rounded: ".1234567" gives
            // 123456.
            if (kept < 6) {
                micros = micros * 10 + (text[pos] - '0');
                ++kept;
            }
            ++pos;
        }
        // A point must be followed by at least one digit.
        if (pos == first)
            return std::nullopt;
        // Scales short fractions up to microseconds: ".5" is 5, then 500000.
        for (; kept < 6; ++kept)
            micros *= 10;
    }

    int offset_seconds = 0;
    if (!expect("Zz")) {
        if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-'))
            return std::nullopt;
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(2);
        if (!oh || !expect(":"))
            return std::nullopt;
        auto om = digits(2);
        if (!om || *oh > 23 || *om > 59)
            return std::nullopt;
        offset_seconds = sign * (*oh * 3600 + *om * 60);
    }
    // Anything after the zone makes the whole text invalid.
    if (pos != text.size())
        return std::nullopt;

    date::year_month_day ymd{date::year(*year), date::month(unsigned(*month)),
                             date::day(unsigned(*day))};
    // A leap second (":60") is read as the first instant of the next minute.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    PreciseTime time = date::sys_days(ymd) + std::chrono::hours(*hour) +
                       std::chrono::minutes(*minute) + std::chrono::seconds(*second) +
                       std::chrono::microseconds(micros);
    // The written time is ahead of UTC by its offset, so the offset is taken off: 10:00+02:00 is
    // 08:00 UTC.
    time -= std::chrono::seconds(offset_seconds);
    // An offset or a leap second can carry the instant past the years a timestamp text can
    // hold ("9999-12-31T23:59:60Z"); such an instant could be written but never read again.
    static constexpr PreciseTime first = date::sys_days(date::year(0) / 1 / 1);
    static constexpr PreciseTime after_last = date::sys_days(date::year(10000) / 1 / 1);
    // The upper bound is exclusive. At the lower end, "0000-01-01T00:00:00+01:00" falls an hour
    // before year 0 and is refused.
    if (time < first || time >= after_last)
        return std::nullopt;
    return time;
}

std::optional<std::int64_t> parse_utc_timestamp_ms(std::string_view text)
{
    auto time = parse_utc_timestamp(text);
    if (!time)
        return std::nullopt;
    // Rounds down, also before 1970: 400 microseconds before the epoch gives -1, not 0.
    return date::floor<Millis>(*time).time_since_epoch().count();
}

} // namespace wh::platform
