#include "core/invite.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <glib.h>
#include <limits>
#include <utility>

namespace wh::core {

namespace {

struct Property {
    std::string name;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string value;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const auto hit = text.find(from, pos);
        if (hit == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
}

std::string_view trim_space_tab(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string_view trim_ascii_space(std::string_view text)
{
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::string_view strip_quotes(std::string_view text)
{
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

// Where `separator` first stands outside a double-quoted parameter value ("CN=\"Doe: Sales\"",
// "TZID=\"(UTC+01:00) Amsterdam\""); npos when it does not. A quote that never closes quotes
// nothing.
std::size_t find_unquoted(std::string_view text, char separator)
{
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == separator && !quoted)
            return i;
    }
    return quoted ? text.find(separator) : std::string_view::npos;
}

// The pieces between separators outside double quotes; with a quote that never closes, the
// pieces between all separators.
std::vector<std::string_view> split_unquoted(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == separator && !quoted) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));
    if (!quoted)
        return pieces;
    return unicode::split_view(text, separator);
}

std::optional<Property> parse_property(std::string_view line)
{
    const auto colon = find_unquoted(line, ':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    Property property;
    property.value = std::string(line.substr(colon + 1));
    bool named = false;
    for (const auto piece : split_unquoted(line.substr(0, colon), ';')) {
        if (!named) {
            if (piece.empty())
                continue;
            property.name = to_upper_unicode(piece);
            named = true;
            continue;
        }
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos)
            continue;
        property.parameters.emplace_back(to_upper_unicode(piece.substr(0, equals)),
                                         std::string(strip_quotes(piece.substr(equals + 1))));
    }
    return property;
}

const std::string* find_parameter(const Property& property, std::string_view name)
{
    for (const auto& [key, value] : property.parameters)
        if (key == name)
            return &value;
    return nullptr;
}

const Property* find_property(const std::vector<Property>& properties, std::string_view name)
{
    for (const auto& property : properties)
        if (property.name == name)
            return &property;
    return nullptr;
}

bool is_leap(std::int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

Timestamp from_ms(std::int64_t ms)
{
    return Timestamp{std::chrono::milliseconds(ms)};
}

struct DateParts {
    int year, month, day;
};

std::optional<DateParts> read_date(std::string_view value)
{
    if (value.size() < 8)
        return std::nullopt;
    const auto year = parse_signed(value.substr(0, 4));
    const auto month = parse_signed(value.substr(4, 2));
    const auto day = parse_signed(value.substr(6, 2));
    if (!year || !month || !day || *year < -9999 || *year > 9999 || *month < 1 || *month > 12)
        return std::nullopt;
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int length = *month == 2 && is_leap(*year) ? 29 : lengths[*month - 1];
    if (*day < 1 || *day > length)
        return std::nullopt;
    return DateParts{static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day)};
}

// A time zone as the calendar itself defines it (VTIMEZONE), for the zone names the system's
// database does not know: Outlook and Exchange name theirs "W. Europe Standard Time" and the like,
// and send the rules along. Only what those calendars use is read: observances with a start, the
// offsets, and at most a yearly rule on one weekday of one month; a definition with anything else
// is not used at all.
struct YearlyRule {
    int month = 1;   // 1-12
    int week = 1;    // 1 to 5 from the start of the month, -1 to -5 from its end
    int weekday = 0; // 0 Sunday to 6 Saturday
    std::optional<platform::LocalDateTime> until;
};

struct ZoneObservance {
    platform::LocalDateTime start;
    int offsetFrom = 0; // seconds east of UTC
    int offsetTo = 0;
    std::optional<YearlyRule> rule;
};

using CalendarZones = std::vector<std::pair<std::string, std::vector<ZoneObservance>>>;

// A local date and time as seconds on a uniform clock, for comparing wall-clock times.
std::int64_t wall_seconds(int year, int month, int day, int hour, int minute, int second)
{
    const auto days = std::chrono::sys_days{std::chrono::year{year} /
                                            std::chrono::month{static_cast<unsigned>(month)} /
                                            std::chrono::day{static_cast<unsigned>(day)}};
    return std::int64_t{days.time_since_epoch().count()} * 86400 + hour * 3600 + minute * 60 +
           second;
}

std::int64_t wall_seconds(const platform::LocalDateTime& local)
{
    return wall_seconds(local.year, local.month, local.day, local.hour, local.minute, local.second);
}

std::optional<platform::LocalDateTime> read_local_date_time(std::string_view raw)
{
    const auto value = trim_ascii_space(raw);
    if (value.size() < 15 || value[8] != 'T')
        return std::nullopt;
    const auto date = read_date(value);
    const auto hour = parse_signed(value.substr(9, 2));
    const auto minute = parse_signed(value.substr(11, 2));
    const auto second = parse_signed(value.substr(13, 2));
    if (!date || !hour || !minute || !second || *hour < 0 || *hour > 23 || *minute < 0 ||
        *minute > 59 || *second < 0 || *second > 59)
        return std::nullopt;
    return platform::LocalDateTime{date->year,
                                   date->month,
                                   date->day,
                                   static_cast<int>(*hour),
                                   static_cast<int>(*minute),
                                   static_cast<int>(*second),
                                   0};
}

// "+0100", "-0500", "+053000".
std::optional<int> read_utc_offset(std::string_view raw)
{
    const auto value = trim_ascii_space(raw);
    if ((value.size() != 5 && value.size() != 7) || (value[0] != '+' && value[0] != '-'))
        return std::nullopt;
    int parts[3] = {0, 0, 0};
    for (std::size_t i = 1; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9')
            return std::nullopt;
        parts[(i - 1) / 2] = parts[(i - 1) / 2] * 10 + (value[i] - '0');
    }
    if (parts[1] > 59 || parts[2] > 59)
        return std::nullopt;
    const int seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    if (seconds > 18 * 3600)
        return std::nullopt;
    return value[0] == '-' ? -seconds : seconds;
}

std::optional<YearlyRule> read_yearly_rule(std::string_view value)
{
    static constexpr std::string_view weekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    YearlyRule rule;
    bool yearly = false, month = false, day = false;
    for (const auto part : unicode::split_view(trim_ascii_space(value), ';')) {
        const auto equals = part.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const auto key = to_upper_unicode(part.substr(0, equals));
        const auto text = to_upper_unicode(part.substr(equals + 1));
        if (key == "FREQ") {
            yearly = text == "YEARLY";
        } else if (key == "INTERVAL") {
            if (parse_signed(text) != 1)
                return std::nullopt;
        } else if (key == "BYMONTH") {
            const auto number = parse_signed(text);
            if (!number || *number < 1 || *number > 12)
                return std::nullopt;
            rule.month = static_cast<int>(*number);
            month = true;
        } else if (key == "BYDAY") {
            if (text.size() < 2)
                return std::nullopt;
            const auto name = std::string_view(text).substr(text.size() - 2);
            const auto found = std::find(std::begin(weekdays), std::end(weekdays), name);
            if (found == std::end(weekdays))
                return std::nullopt;
            rule.weekday = static_cast<int>(found - std::begin(weekdays));
            const auto count = std::string_view(text).substr(0, text.size() - 2);
            const auto week = count.empty() ? std::optional<std::int64_t>(1) : parse_signed(count);
            if (!week || *week == 0 || *week < -5 || *week > 5)
                return std::nullopt;
            rule.week = static_cast<int>(*week);
            day = true;
        } else if (key == "UNTIL") {
            auto until = read_local_date_time(text);
            if (!until) {
                const auto date = read_date(text);
                if (!date || text.size() != 8)
                    return std::nullopt;
                until = platform::LocalDateTime{date->year, date->month, date->day, 0, 0, 0, 0};
            }
            rule.until = until;
        } else if (key != "WKST") {
            return std::nullopt;
        }
    }
    if (!yearly || !month || !day)
        return std::nullopt;
    return rule;
}

std::optional<ZoneObservance> read_observance(const std::vector<Property>& properties)
{
    const auto* start = find_property(properties, "DTSTART");
    const auto* from = find_property(properties, "TZOFFSETFROM");
    const auto* to = find_property(properties, "TZOFFSETTO");
    if (!start || !from || !to)
        return std::nullopt;
    ZoneObservance observance;
    const auto local = read_local_date_time(start->value);
    const auto offset_from = read_utc_offset(from->value);
    const auto offset_to = read_utc_offset(to->value);
    if (!local || !offset_from || !offset_to)
        return std::nullopt;
    observance.start = *local;
    observance.offsetFrom = *offset_from;
    observance.offsetTo = *offset_to;
    for (const auto& property : properties) {
        if (property.name == "RDATE")
            return std::nullopt;
        if (property.name != "RRULE")
            continue;
        if (observance.rule)
            return std::nullopt;
        observance.rule = read_yearly_rule(property.value);
        if (!observance.rule)
            return std::nullopt;
    }
    return observance;
}

// When the observance's rule changes the clocks in `year`, in wall-clock seconds.
std::optional<std::int64_t> change_in_year(const ZoneObservance& observance, int year)
{
    using namespace std::chrono;
    const auto& rule = *observance.rule;
    const auto month = std::chrono::month{static_cast<unsigned>(rule.month)};
    int day = 0;
    if (rule.week > 0) {
        const weekday first{sys_days{std::chrono::year{year} / month / 1}};
        day = 1 + static_cast<int>((rule.weekday - static_cast<int>(first.c_encoding()) + 7) % 7) +
              7 * (rule.week - 1);
    } else {
        const auto last = std::chrono::year{year} / month / std::chrono::last;
        const weekday last_day{sys_days{last}};
        day = static_cast<int>(static_cast<unsigned>(last.day())) -
              static_cast<int>((static_cast<int>(last_day.c_encoding()) - rule.weekday + 7) % 7) -
              7 * (-rule.week - 1);
    }
    if (day < 1 ||
        !(std::chrono::year{year} / month / std::chrono::day{static_cast<unsigned>(day)}).ok())
        return std::nullopt;
    const auto& at = observance.start;
    return wall_seconds(year, rule.month, day, at.hour, at.minute, at.second);
}

// The latest change of the observance at or before the wall-clock time `wall` of year `year`.
std::optional<std::int64_t> last_change(const ZoneObservance& observance, std::int64_t wall,
                                        int year)
{
    const auto first = wall_seconds(observance.start);
    if (first > wall)
        return std::nullopt;
    if (!observance.rule)
        return first;
    const auto& until = observance.rule->until;
    if (until && wall_seconds(*until) < wall) {
        wall = wall_seconds(*until);
        year = until->year;
    }
    for (const int candidate : {year, year - 1}) {
        const auto change = change_in_year(observance, candidate);
        if (change && *change <= wall && *change >= first)
            return change;
    }
    return std::nullopt;
}

// The zone's offset from UTC at the local time, by the observance that began last before it.
std::optional<int> calendar_zone_offset(const std::vector<ZoneObservance>& observances,
                                        const platform::LocalDateTime& local)
{
    const auto wall = wall_seconds(local);
    const ZoneObservance* current = nullptr;
    std::int64_t current_change = 0;
    const ZoneObservance* earliest = nullptr;
    for (const auto& observance : observances) {
        if (!earliest || wall_seconds(observance.start) < wall_seconds(earliest->start))
            earliest = &observance;
        const auto change = last_change(observance, wall, local.year);
        if (change && (!current || *change > current_change)) {
            current = &observance;
            current_change = *change;
        }
    }
    // The hour the clocks skip does not exist: read with the offset before the change, a time in
    // it lands as far past the change as it is past the skipped hour's start, as the system's
    // zones place it. Read with the new offset, it would land before the change.
    if (current && current->offsetTo > current->offsetFrom &&
        wall < current_change + (current->offsetTo - current->offsetFrom))
        return current->offsetFrom;
    if (current)
        return current->offsetTo;
    if (earliest)
        return earliest->offsetFrom;
    return std::nullopt;
}

// The name of `zone` in the system's database; none for a zone the database does not hold.
std::optional<std::string> database_name_of(const platform::TimeZone& zone)
{
    auto name = zone.name();
    if (const auto named = platform::TimeZone::named(name); !named || !(*named == zone))
        return std::nullopt;
    return name;
}

// The name of `zone` when the zone the calendar defines as `tzid` keeps the same clock as it at
// noon of each of the 400 days from `from` on; none otherwise. A series in a zone only the
// calendar defines ("W. Europe Standard Time") is written to calendar files under a name every
// calendar knows, so that it keeps its local time across clock changes.
std::optional<std::string> same_clock_zone_name(std::string_view tzid, const CalendarZones& zones,
                                                const platform::TimeZone& zone, Timestamp from)
{
    constexpr int days_compared = 400;
    const auto name = database_name_of(zone);
    if (!name)
        return std::nullopt;
    const auto id = trim_ascii_space(tzid);
    const auto defined = std::find_if(zones.begin(), zones.end(),
                                      [&](const auto& entry) { return entry.first == id; });
    if (defined == zones.end())
        return std::nullopt;
    const auto local = zone.to_local(floor_to_millis(from));
    const std::chrono::sys_days first{std::chrono::year{local.year} /
                                      std::chrono::month{static_cast<unsigned>(local.month)} /
                                      std::chrono::day{static_cast<unsigned>(local.day)}};
    for (int i = 0; i < days_compared; ++i) {
        const std::chrono::year_month_day day{first + std::chrono::days{i}};
        const platform::LocalDateTime noon{static_cast<int>(day.year()),
                                           static_cast<int>(static_cast<unsigned>(day.month())),
                                           static_cast<int>(static_cast<unsigned>(day.day())),
                                           12,
                                           0,
                                           0,
                                           0};
        const auto offset = calendar_zone_offset(defined->second, noon);
        const auto placed = zone.to_instant(noon);
        if (!offset || !placed || wall_seconds(noon) * 1000 - *placed != *offset * 1000LL)
            return std::nullopt;
    }
    return name;
}

// A repeat rule as it may stand on a line of a calendar file we write: its own characters only
// (no line break, quote or backslash that could end the line or start another property).
std::string usable_recurrence_rule(std::string_view raw)
{
    constexpr std::size_t longest = 500;
    const auto rule = trim_ascii_space(raw);
    if (rule.empty() || rule.size() > longest)
        return {};
    for (const char c : rule) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '=' || c == ';' || c == ',' ||
                             c == ':' || c == '+' || c == '-';
        if (!allowed)
            return {};
    }
    // The end of the series goes into the file as it came: a year with a sign or of more than
    // four digits would make the file malformed.
    for (const auto part : unicode::split_view(rule, ';')) {
        if (part.size() < 6 || !unicode::iequals_ascii(part.substr(0, 6), "UNTIL="))
            continue;
        const auto until = part.substr(6);
        const auto digits = [&](std::size_t from, std::size_t count) {
            return std::all_of(until.begin() + from, until.begin() + from + count,
                               [](char c) { return c >= '0' && c <= '9'; });
        };
        const bool date = until.size() == 8 && digits(0, 8);
        const bool date_time = (until.size() == 15 || (until.size() == 16 && until[15] == 'Z')) &&
                               digits(0, 8) && until[8] == 'T' && digits(9, 6);
        if (!date && !date_time)
            return {};
    }
    return std::string(rule);
}

// The zone the system's database knows by this name. Evolution and older Thunderbird put their
// own prefix in front of the name ("/freeassociation.sourceforge.net/Europe/Berlin",
// "/mozilla.org/20070129_1/Europe/Berlin"): the name after a prefix counts as well.
std::optional<std::string> zone_name_in_database(std::string_view name)
{
    if (platform::TimeZone::named(name))
        return std::string(name);
    if (!name.starts_with('/'))
        return std::nullopt;
    for (auto slash = name.find('/'); slash != std::string_view::npos;
         slash = name.find('/', slash + 1)) {
        const auto rest = name.substr(slash + 1);
        // A single word after a prefix ("/custom/Berlin") names no zone of the database.
        if (rest.find('/') == std::string_view::npos)
            break;
        if (platform::TimeZone::named(rest))
            return std::string(rest);
    }
    return std::nullopt;
}

std::optional<platform::TimeZone> zone_in_database(std::string_view name)
{
    if (const auto known = zone_name_in_database(name))
        return platform::TimeZone::named(*known);
    return std::nullopt;
}

// Whether a date-time was placed in the fallback zone: a local time without "Z" whose TZID, if
// any, neither the system's database nor the calendar itself defines.
bool read_on_fallback_clock(std::string_view raw, const std::string* tzid,
                            const CalendarZones& zones)
{
    if (trim_ascii_space(raw).size() != 15)
        return false;
    if (!tzid)
        return true;
    const auto id = trim_ascii_space(*tzid);
    return !zone_name_in_database(*tzid) &&
           std::none_of(zones.begin(), zones.end(),
                        [&](const auto& entry) { return entry.first == id; });
}

std::optional<Timestamp> parse_ical_date_time(std::string_view raw, const std::string* value_param,
                                              const std::string* tzid,
                                              const platform::TimeZone& fallback,
                                              const CalendarZones& zones)
{
    const auto value = trim_ascii_space(raw);
    if ((value_param && *value_param == "DATE") || value.size() == 8) {
        const auto date = read_date(value);
        if (!date)
            return std::nullopt;
        const auto instant = fallback.to_instant({date->year, date->month, date->day, 0, 0, 0, 0});
        if (!instant)
            return std::nullopt;
        return from_ms(*instant);
    }
    const auto read = read_local_date_time(value);
    if (!read)
        return std::nullopt;
    const platform::LocalDateTime& local = *read;
    const auto rest = value.substr(15);
    std::optional<std::int64_t> instant;
    if (rest.empty()) {
        std::optional<platform::TimeZone> named;
        if (tzid)
            named = zone_in_database(*tzid);
        if (tzid && !named) {
            const auto id = trim_ascii_space(*tzid);
            for (const auto& [name, observances] : zones) {
                if (name != id)
                    continue;
                if (const auto offset = calendar_zone_offset(observances, local))
                    named = platform::TimeZone::fixed(*offset);
                break;
            }
        }
        instant = (named ? *named : fallback).to_instant(local);
    } else if (rest == "Z") {
        instant = platform::TimeZone::utc().to_instant(local);
    } else {
        return std::nullopt;
    }
    if (!instant)
        return std::nullopt;
    return from_ms(*instant);
}

// Calendar files write four-digit years, 0000 to 9999. A time within a day or so of either edge
// could still land outside them: written in another zone (offsets reach 18 hours), or as the end
// a day after a start that has none of its own.
bool calendar_can_hold(Timestamp instant)
{
    using namespace std::chrono;
    static constexpr sys_days first{year{0} / January / 2};
    static constexpr sys_days last{year{9999} / December / 30};
    return instant >= first && instant <= last;
}

std::optional<Timestamp> held_by_calendar(std::optional<Timestamp> instant)
{
    if (instant && !calendar_can_hold(*instant))
        return std::nullopt;
    return instant;
}

std::optional<Timestamp> read_time_property(const Property* property,
                                            const platform::TimeZone& zone,
                                            const CalendarZones& zones)
{
    if (!property)
        return std::nullopt;
    return parse_ical_date_time(property->value, find_parameter(*property, "VALUE"),
                                find_parameter(*property, "TZID"), zone, zones);
}

// How long an event given with DURATION instead of DTEND lasts ("PT1H30M", "P2D", "P1W"): whole
// days, counted on the calendar, and seconds. None for a negative or malformed length.
struct EventLength {
    std::int64_t days = 0;
    std::int64_t seconds = 0;
};

std::optional<EventLength> read_duration(std::string_view raw)
{
    constexpr std::int64_t longest_days = 10'000 * 366;
    auto value = trim_ascii_space(raw);
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    if (value.empty() || (value.front() != 'P' && value.front() != 'p'))
        return std::nullopt;
    value.remove_prefix(1);
    EventLength length;
    bool in_time = false, any = false;
    std::int64_t number = -1;
    for (char c : value) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c >= '0' && c <= '9') {
            number = (number < 0 ? 0 : number * 10) + (c - '0');
            if (number > 1'000'000)
                return std::nullopt;
            continue;
        }
        if (c == 'T' && !in_time && number < 0) {
            in_time = true;
            continue;
        }
        if (number < 0)
            return std::nullopt;
        if (!in_time && c == 'W')
            length.days += number * 7;
        else if (!in_time && c == 'D')
            length.days += number;
        else if (in_time && c == 'H')
            length.seconds += number * 3600;
        else if (in_time && c == 'M')
            length.seconds += number * 60;
        else if (in_time && c == 'S')
            length.seconds += number;
        else
            return std::nullopt;
        // Parts that each fit can still add up past every date a calendar can hold.
        if (length.days > longest_days || length.seconds > longest_days * 86'400)
            return std::nullopt;
        number = -1;
        any = true;
    }
    if (!any || number >= 0)
        return std::nullopt;
    return length;
}

// The zone whose clock a start keeps: UTC for a time in "Z", the named zone of the database, else
// the fallback zone (dates, floating times, and zones only the calendar defines).
platform::TimeZone clock_of_start(const Property& start, const platform::TimeZone& fallback)
{
    const auto value = trim_ascii_space(start.value);
    const auto* value_param = find_parameter(start, "VALUE");
    if ((value_param && *value_param == "DATE") || value.size() == 8)
        return fallback;
    if (value.size() == 16 && value.back() == 'Z')
        return platform::TimeZone::utc();
    if (const auto* tzid = find_parameter(start, "TZID"))
        if (auto named = zone_in_database(*tzid))
            return *named;
    return fallback;
}

std::optional<Timestamp> end_after(Timestamp start, const EventLength& length,
                                   const platform::TimeZone& zone)
{
    auto ms = floor_to_millis(start);
    if (length.days != 0) {
        auto local = zone.to_local(ms);
        const std::chrono::year_month_day day{
            std::chrono::sys_days{std::chrono::year{local.year} /
                                  std::chrono::month{static_cast<unsigned>(local.month)} /
                                  std::chrono::day{static_cast<unsigned>(local.day)}} +
            std::chrono::days{length.days}};
        if (!day.ok() || static_cast<int>(day.year()) > 9999)
            return std::nullopt;
        local.year = static_cast<int>(day.year());
        local.month = static_cast<int>(static_cast<unsigned>(day.month()));
        local.day = static_cast<int>(static_cast<unsigned>(day.day()));
        const auto placed = zone.to_instant(local);
        if (!placed)
            return std::nullopt;
        ms = *placed;
    }
    return from_ms(ms) + std::chrono::seconds(length.seconds);
}

// Real definitions hold a handful of observances, and a calendar a few zones. Every time read
// walks them, so a hostile calendar with endless ones would make each read slow: a zone with
// more observances is not used, and zones past the last counted are not read.
constexpr std::size_t max_zone_observances = 200;
constexpr std::size_t max_calendar_zones = 100;

// Reads the calendar's own zone definitions from its lines outside the event.
class CalendarZoneReader {
public:
    // Takes a line outside the event; true when it belonged to a zone definition.
    bool take(const std::string& line)
    {
        // An event ends a definition that was never closed.
        if (unicode::iequals_ascii(line, "BEGIN:VEVENT") ||
            unicode::iequals_ascii(line, "END:VEVENT")) {
            open_ = in_observance_ = false;
            return false;
        }
        if (unicode::iequals_ascii(line, "BEGIN:VTIMEZONE")) {
            open_ = true;
            usable_ = true;
            id_.clear();
            observances_.clear();
            return true;
        }
        if (!open_)
            return false;
        if (unicode::iequals_ascii(line, "END:VTIMEZONE")) {
            open_ = false;
            if (usable_ && !id_.empty() && !observances_.empty() &&
                zones_.size() < max_calendar_zones)
                zones_.emplace_back(std::move(id_), std::move(observances_));
            return true;
        }
        if (unicode::iequals_ascii(line, "BEGIN:STANDARD") ||
            unicode::iequals_ascii(line, "BEGIN:DAYLIGHT")) {
            in_observance_ = true;
            properties_.clear();
            return true;
        }
        if (unicode::iequals_ascii(line, "END:STANDARD") ||
            unicode::iequals_ascii(line, "END:DAYLIGHT")) {
            in_observance_ = false;
            auto observance = read_observance(properties_);
            if (observance && usable_ && observances_.size() < max_zone_observances)
                observances_.push_back(std::move(*observance));
            else
                usable_ = false;
            if (!usable_)
                observances_.clear();
            return true;
        }
        auto property = parse_property(line);
        if (!property)
            return true;
        if (in_observance_)
            properties_.push_back(std::move(*property));
        else if (property->name == "TZID")
            id_ = std::string(trim_ascii_space(property->value));
        else
            return false;
        return true;
    }

    const CalendarZones& zones() const { return zones_; }

private:
    bool open_ = false;
    bool in_observance_ = false;
    bool usable_ = true;
    std::string id_;
    std::vector<ZoneObservance> observances_;
    std::vector<Property> properties_;
    CalendarZones zones_;
};

CalendarAddress parse_calendar_address(const Property& property)
{
    static constexpr std::string_view prefix = "mailto:";
    const std::string lowered = unicode::ascii_lower(property.value);
    CalendarAddress result;
    std::size_t pos = 0;
    for (;;) {
        const auto hit = lowered.find(prefix, pos);
        if (hit == std::string::npos) {
            result.address.append(property.value, pos, std::string::npos);
            break;
        }
        result.address.append(property.value, pos, hit - pos);
        pos = hit + prefix.size();
    }
    const auto* cn = find_parameter(property, "CN");
    result.name = cn ? *cn : result.address;
    return result;
}

// Names, addresses and copied lines go into single lines of the reply; a line break in them
// would start a property of the sender's choosing.
std::string without_line_breaks(std::string_view text, bool drop_quotes = false)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != '\r' && c != '\n' && !(drop_quotes && c == '"'))
            out.push_back(c);
    return out;
}

} // namespace

std::int64_t floor_to_millis(Timestamp instant)
{
    return std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

std::string to_upper_unicode(std::string_view text)
{
    if (text.empty())
        return {};
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string out(text);
        for (auto& c : out)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    gchar* raised = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
    std::string out(raised);
    g_free(raised);
    return out;
}

std::string_view invite_answer_text(InviteAnswer answer)
{
    switch (answer) {
    case InviteAnswer::accepted:
        return "accepted";
    case InviteAnswer::tentative:
        return "tentative";
    case InviteAnswer::declined:
        return "declined";
    }
    return "accepted";
}

std::optional<InviteAnswer> parse_invite_answer(std::string_view text)
{
    for (auto answer : {InviteAnswer::accepted, InviteAnswer::tentative, InviteAnswer::declined})
        if (invite_answer_text(answer) == text)
            return answer;
    return std::nullopt;
}

std::vector<std::string> unfold_ical_lines(std::string_view text)
{
    std::string joined = replace_all(std::string(text), "\r\n", "\n");
    joined = replace_all(std::move(joined), "\n ", "");
    joined = replace_all(std::move(joined), "\n\t", "");
    std::vector<std::string> lines;
    for (const auto piece : unicode::split_view(joined, '\n')) {
        const auto trimmed = trim_space_tab(piece);
        if (!trimmed.empty())
            lines.emplace_back(trimmed);
    }
    return lines;
}

// One pass from the left, so that an escaped backslash is never read again as the start of
// another escape: the calendar text C:\\new is the path C:\new, not "C:" and a line break.
std::string unescape_ical_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        const char next = text[i + 1];
        if (next == 'n' || next == 'N')
            out.push_back('\n');
        else if (next == ',' || next == ';' || next == '\\')
            out.push_back(next);
        else {
            out.push_back(c);
            continue;
        }
        ++i;
    }
    return out;
}

bool is_cancel_method(std::string_view method)
{
    return unicode::iequals_ascii(method, "CANCEL");
}

std::string ical_utc_timestamp(Timestamp instant)
{
    return platform::TimeZone::utc().format(floor_to_millis(instant), "%Y%m%dT%H%M%SZ");
}

std::optional<CalendarInvite> parse_invitation(std::string_view calendar_text)
{
    return parse_invitation_in_zone(calendar_text, platform::TimeZone::local());
}

std::optional<CalendarInvite> parse_invitation_in_zone(std::string_view calendar_text,
                                                       const platform::TimeZone& zone)
{
    std::string method = "PUBLISH";
    std::vector<Property> properties;
    std::vector<std::string> event_lines;
    bool inside = false;
    CalendarZoneReader zones;
    for (auto& line : unfold_ical_lines(calendar_text)) {
        if (!inside && zones.take(line))
            continue;
        if (unicode::iequals_ascii(line, "BEGIN:VEVENT")) {
            event_lines.assign(1, line);
            inside = true;
            continue;
        }
        if (unicode::iequals_ascii(line, "END:VEVENT")) {
            event_lines.push_back(std::move(line));
            break;
        }
        auto property = parse_property(line);
        if (!property)
            continue;
        if (inside) {
            properties.push_back(std::move(*property));
            event_lines.push_back(std::move(line));
        } else if (property->name == "METHOD") {
            method = std::string(trim_ascii_space(property->value));
        }
    }

    const auto* dtstart = find_property(properties, "DTSTART");
    const auto start = held_by_calendar(read_time_property(dtstart, zone, zones.zones()));
    if (!start)
        return std::nullopt;

    CalendarInvite invite;
    invite.method = std::move(method);
    invite.start = *start;
    invite.end = read_time_property(find_property(properties, "DTEND"), zone, zones.zones());
    if (!invite.end)
        if (const auto* duration = find_property(properties, "DURATION"))
            if (const auto length = read_duration(duration->value))
                invite.end = end_after(*start, *length, clock_of_start(*dtstart, zone));
    invite.end = held_by_calendar(invite.end);
    invite.recurrenceId = held_by_calendar(
        read_time_property(find_property(properties, "RECURRENCE-ID"), zone, zones.zones()));
    const auto* value_param = find_parameter(*dtstart, "VALUE");
    invite.isAllDay = (value_param && *value_param == "DATE") || dtstart->value.size() == 8;
    if (const auto* rule = find_property(properties, "RRULE"))
        invite.recurrence = usable_recurrence_rule(rule->value);
    for (const auto& property : properties) {
        if (property.name != "EXDATE" || !invite.recurrence)
            continue;
        for (const auto value : unicode::split_view(property.value, ',')) {
            if (invite.excludedStarts.size() >= max_excluded_starts)
                break;
            const auto excluded = parse_ical_date_time(
                trim_ascii_space(value), find_parameter(property, "VALUE"),
                find_parameter(property, "TZID"), zone, zones.zones());
            if (excluded && calendar_can_hold(*excluded))
                invite.excludedStarts.push_back(*excluded);
        }
    }
    const auto* tzid = find_parameter(*dtstart, "TZID");
    if (tzid) {
        invite.startZone = zone_name_in_database(*tzid);
        if (!invite.startZone && invite.recurrence && !invite.isAllDay)
            invite.startZone = same_clock_zone_name(*tzid, zones.zones(), zone, invite.start);
    }
    // A series whose start names no zone anyone defines was read on the reader's clock, and
    // repeats on it.
    if (!invite.startZone && invite.recurrence && !invite.isAllDay &&
        read_on_fallback_clock(dtstart->value, tzid, zones.zones()))
        invite.startZone = database_name_of(zone);

    for (std::size_t i = 0; i < event_lines.size(); ++i) {
        if (i > 0)
            invite.eventText += "\r\n";
        invite.eventText += event_lines[i];
    }
    // An event without a UID is named after its own lines, so that every reading of the same
    // message knows it as the same event.
    if (const auto* uid = find_property(properties, "UID"))
        invite.uid = uid->value;
    else
        invite.uid = platform::name_based_uuid(invite.eventText, platform::UuidLetters::Lower);
    if (const auto* sequence = find_property(properties, "SEQUENCE"))
        invite.sequence = parse_signed(trim_ascii_space(sequence->value)).value_or(0);
    if (const auto* summary = find_property(properties, "SUMMARY"))
        invite.summary = unescape_ical_text(summary->value);
    if (const auto* location = find_property(properties, "LOCATION")) {
        auto text = unescape_ical_text(location->value);
        if (!text.empty())
            invite.location = std::move(text);
    }
    if (const auto* organizer = find_property(properties, "ORGANIZER"))
        invite.organizer = parse_calendar_address(*organizer);
    if (const auto* status = find_property(properties, "STATUS"))
        invite.statusCancelled =
            unicode::iequals_ascii(trim_ascii_space(status->value), "CANCELLED");
    for (const auto& property : properties) {
        if (property.name != "ATTENDEE")
            continue;
        auto address = parse_calendar_address(property);
        const auto* rsvp = find_parameter(property, "RSVP");
        if (rsvp && unicode::iequals_ascii(*rsvp, "FALSE"))
            invite.noReplyAddresses.push_back(to_lower_unicode(address.address));
        invite.attendees.push_back(std::move(address));
    }
    return invite;
}

std::string invitation_event_identity(const CalendarInvite& invite)
{
    // A "|" of the UID is written "\|", and a backslash before another, before a "|" or at the
    // end is doubled, so that only the "|" that adds the occurrence stands alone. Every other
    // UID is written as it came, as it always was.
    std::string uid;
    for (std::size_t i = 0; i < invite.uid.size(); ++i) {
        const char c = invite.uid[i];
        if (c == '|' || (c == '\\' && (i + 1 == invite.uid.size() || invite.uid[i + 1] == '|' ||
                                        invite.uid[i + 1] == '\\')))
            uid += '\\';
        uid += c;
    }
    if (!invite.recurrenceId || uid.empty())
        return uid;
    return uid + "|" + ical_utc_timestamp(*invite.recurrenceId);
}

std::string build_invitation_reply(std::string_view event_text, InviteAnswer answer,
                                   std::string_view attendee_name,
                                   std::string_view attendee_address, Timestamp now)
{
    static constexpr std::string_view copied[] = {
        "DTSTART", "DTEND", "UID", "SEQUENCE", "SUMMARY", "ORGANIZER", "RECURRENCE-ID"};
    std::vector<std::string> lines = {"BEGIN:VCALENDAR", std::string(ical_product_id),
                                      "VERSION:2.0", "METHOD:REPLY", "BEGIN:VEVENT"};
    // Only the event's own properties are copied: those of a component inside it (an alarm's
    // UID, say) would give the reply a second UID or start.
    int depth = 0;
    for (const auto& line : unfold_ical_lines(event_text)) {
        const auto cut = line.find_first_not_of(":;");
        if (cut == std::string::npos)
            continue;
        const auto end = line.find_first_of(":;", cut);
        const auto name = to_upper_unicode(std::string_view(line).substr(cut, end - cut));
        if (name == "BEGIN") {
            ++depth;
            continue;
        }
        if (name == "END") {
            depth = std::max(depth - 1, 0);
            continue;
        }
        if (depth <= 1 && std::find(std::begin(copied), std::end(copied), name) != std::end(copied))
            lines.push_back(without_line_breaks(line));
    }
    lines.push_back("DTSTAMP:" + ical_utc_timestamp(now));
    std::string_view status = answer == InviteAnswer::accepted    ? "ACCEPTED"
                              : answer == InviteAnswer::tentative ? "TENTATIVE"
                                                                  : "DECLINED";
    lines.push_back("ATTENDEE;PARTSTAT=" + std::string(status) + ";CN=\"" +
                    without_line_breaks(attendee_name, true) +
                    "\":mailto:" + without_line_breaks(attendee_address));
    lines.emplace_back("END:VEVENT");
    lines.emplace_back("END:VCALENDAR");
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

std::string invitation_answer_sentence(InviteAnswer answer, std::string_view name)
{
    const std::string who(name);
    switch (answer) {
    case InviteAnswer::accepted:
        return who + " accepted this invitation.";
    case InviteAnswer::tentative:
        return who + " tentatively accepted this invitation.";
    case InviteAnswer::declined:
        return who + " declined this invitation.";
    }
    return who + " accepted this invitation.";
}

std::string invitation_reply_subject(InviteAnswer answer, std::string_view subject)
{
    switch (answer) {
    case InviteAnswer::accepted:
        return "Accepted: " + std::string(subject);
    case InviteAnswer::tentative:
        return "Tentatively accepted: " + std::string(subject);
    case InviteAnswer::declined:
        return "Declined: " + std::string(subject);
    }
    return "Accepted: " + std::string(subject);
}

} // namespace wh::core
