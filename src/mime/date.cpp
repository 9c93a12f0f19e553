#include "mime/date.hpp"

#include "core/unicode.hpp"
#include "mime/auth.hpp"

#include <array>
#include <chrono>
#include <utility>

namespace wh::mime {

namespace {

namespace unicode = core::unicode;

constexpr std::array<std::string_view, 7> weekday_names = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> month_names = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// The zone names mailers write, with their offsets east of Greenwich in minutes: those of RFC
// 5322 and the common European, American and Asia-Pacific abbreviations. A name that stands
// for several zones (IST, for one) is left out and reads, as RFC 5322 asks of unknown zones and
// of the military letters, as UTC.
constexpr std::array<std::pair<std::string_view, int>, 38> zone_names = {{
    {"ut", 0},      {"utc", 0},     {"gmt", 0},    {"z", 0},      {"wet", 0},    {"bst", 60},
    {"west", 60},   {"cet", 60},    {"met", 60},   {"mez", 60},   {"cest", 120}, {"mest", 120},
    {"mesz", 120},  {"eet", 120},   {"eest", 180}, {"msk", 180},  {"est", -300}, {"edt", -240},
    {"cst", -360},  {"cdt", -300},  {"mst", -420}, {"mdt", -360}, {"pst", -480}, {"pdt", -420},
    {"akst", -540}, {"akdt", -480}, {"hst", -600}, {"jst", 540},  {"kst", 540},  {"hkt", 480},
    {"sgt", 480},   {"awst", 480},  {"acst", 570}, {"acdt", 630}, {"aest", 600}, {"aedt", 660},
    {"nzst", 720},  {"nzdt", 780},
}};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A name of at least three letters that begins one of the full names: "Jan", "Sept", "Monday".
template <std::size_t N>
std::optional<int> name_index(std::string_view lower, const std::array<std::string_view, N>& names)
{
    if (lower.size() < 3)
        return std::nullopt;
    for (std::size_t i = 0; i < N; ++i)
        if (names[i].starts_with(lower))
            return static_cast<int>(i);
    return std::nullopt;
}

std::optional<int> zone_minutes(std::string_view lower)
{
    for (const auto& [name, minutes] : zone_names)
        if (name == lower)
            return minutes;
    return std::nullopt;
}

// Leading ASCII digits as a number (at most `max_digits` of them); the count read goes to `used`.
int read_number(std::string_view text, std::size_t max_digits, std::size_t& used)
{
    int value = 0;
    used = 0;
    while (used < text.size() && used < max_digits && is_digit(text[used]))
        value = value * 10 + (text[used++] - '0');
    return value;
}

enum class Reading { fine, broken };

struct Fields {
    std::optional<int> day;
    std::optional<int> month; // 1..12
    std::optional<int> year;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool has_time = false;
    std::optional<int> numeric_zone; // seconds east of Greenwich
    std::optional<int> named_zone;
};

// "+hhmm", "+hh:mm", "+hh" (the sign included); none for any other shape (three digits could
// be either "+h:mm" or "+hh:m0") or an offset beyond 23:59.
std::optional<int> numeric_offset(std::string_view text)
{
    if (text.size() < 2 || (text[0] != '+' && text[0] != '-'))
        return std::nullopt;
    const int sign = text[0] == '-' ? -1 : 1;
    const std::string_view digits = text.substr(1);
    int hours = 0;
    int minutes = 0;
    std::size_t used = 0;
    const std::size_t colon = digits.find(':');
    if (colon != std::string_view::npos) {
        hours = read_number(digits, 2, used);
        if (used == 0 || used != colon)
            return std::nullopt;
        minutes = read_number(digits.substr(colon + 1), 2, used);
        if (used != 2 || colon + 3 != digits.size())
            return std::nullopt;
    } else {
        const int value = read_number(digits, 4, used);
        if (used != digits.size() || used == 0 || used == 3)
            return std::nullopt;
        if (used <= 2) {
            hours = value;
        } else {
            hours = value / 100;
            minutes = value % 100;
        }
    }
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    return sign * (hours * 3600 + minutes * 60);
}

// A zone written on its own or after a time: "+0200", "GMT+0200", "UTC-5", "CEST", "EST5EDT",
// "Z". Unknown names are passed over.
Reading read_zone(std::string_view token, Fields& fields)
{
    if (token.front() == '+' || token.front() == '-') {
        const auto offset = numeric_offset(token);
        if (!offset)
            return Reading::broken;
        if (!fields.numeric_zone)
            fields.numeric_zone = offset;
        return Reading::fine;
    }
    std::size_t letters = 0;
    while (letters < token.size() && is_letter(token[letters]))
        ++letters;
    const std::string lower = unicode::ascii_lower(token.substr(0, letters));
    const std::string_view rest = token.substr(letters);
    const auto named = zone_minutes(lower);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        // "GMT+0200", "UTC-5": an offset from UTC under a name of UTC. Another name before an
        // offset says nothing we can trust.
        if (!named || *named != 0)
            return Reading::fine;
        return read_zone(rest, fields);
    }
    // "EST5EDT" names its standard zone first; a trailing "." ends an abbreviation.
    if (named && (rest.empty() || rest == "." || is_digit(rest.front())) && !fields.named_zone)
        fields.named_zone = *named * 60;
    return Reading::fine;
}

// "hh:mm", "hh:mm:ss", "hh:mm:ss.fff", each perhaps followed straight by a zone.
Reading read_time(std::string_view token, Fields& fields)
{
    std::size_t used = 0;
    std::size_t pos = 0;
    fields.hour = read_number(token, 2, used);
    if (used == 0 || used >= token.size() || token[used] != ':')
        return Reading::broken;
    pos = used + 1;
    fields.minute = read_number(token.substr(pos), 2, used);
    if (used == 0)
        return Reading::broken;
    pos += used;
    fields.second = 0;
    if (pos < token.size() && token[pos] == ':') {
        fields.second = read_number(token.substr(pos + 1), 2, used);
        if (used == 0)
            return Reading::broken;
        pos += 1 + used;
        if (pos < token.size() && (token[pos] == '.' || token[pos] == ',')) {
            ++pos;
            if (pos >= token.size() || !is_digit(token[pos]))
                return Reading::broken;
            while (pos < token.size() && is_digit(token[pos]))
                ++pos;
        }
    }
    if (pos < token.size() && is_digit(token[pos]))
        return Reading::broken;
    fields.has_time = true;
    return pos < token.size() ? read_zone(token.substr(pos), fields) : Reading::fine;
}

// "2024-03-01", perhaps with "T" and a time: the ISO order some mailers use.
Reading read_iso_date(std::string_view token, Fields& fields)
{
    std::size_t used = 0;
    const int year = read_number(token, 4, used);
    if (used != 4 || token.size() < 5 || token[4] != '-')
        return Reading::broken;
    std::size_t pos = 5;
    const int month = read_number(token.substr(pos), 2, used);
    if (used == 0 || pos + used >= token.size() || token[pos + used] != '-')
        return Reading::broken;
    pos += used + 1;
    const int day = read_number(token.substr(pos), 2, used);
    if (used == 0)
        return Reading::broken;
    pos += used;
    if (month < 1 || month > 12)
        return Reading::broken;
    fields.year = year;
    fields.month = month;
    fields.day = day;
    if (pos == token.size())
        return Reading::fine;
    if (token[pos] != 'T' && token[pos] != 't')
        return Reading::broken;
    return read_time(token.substr(pos + 1), fields);
}

// A token that begins with a digit: a day, a year, a time or an ISO date.
Reading read_numeric(std::string_view token, Fields& fields)
{
    if (token.find(':') != std::string_view::npos && token.find('-') != 4)
        return read_time(token, fields);
    if (token.size() > 4 && token[4] == '-')
        return read_iso_date(token, fields);
    std::size_t used = 0;
    const int value = read_number(token, 4, used);
    // "1st" or "12." are days too; any other mixture is not a part of a date we know.
    const std::string_view rest = token.substr(used);
    if (!(rest.empty() || rest == "." ||
          (used <= 2 && (rest == "st" || rest == "nd" || rest == "rd" || rest == "th"))))
        return Reading::broken;
    if (used == 4) {
        if (fields.year)
            return Reading::broken;
        fields.year = value;
    } else if (used <= 2 && !fields.day) {
        fields.day = value;
    } else if (!fields.year && rest.empty()) {
        // RFC 5322: 00-49 are 2000-2049, 50-99 and three digits are counted from 1900.
        fields.year = used == 2 && value < 50 ? 2000 + value : 1900 + value;
    } else {
        return Reading::broken;
    }
    return Reading::fine;
}

Reading read_word(std::string_view token, Fields& fields)
{
    std::size_t letters = 0;
    while (letters < token.size() && is_letter(token[letters]))
        ++letters;
    const std::string lower = unicode::ascii_lower(token.substr(0, letters));
    const std::string_view rest = token.substr(letters);
    if (rest.empty() || rest == ".") {
        if (name_index(lower, weekday_names))
            return Reading::fine;
        if (auto month = name_index(lower, month_names)) {
            if (fields.month)
                return Reading::broken;
            fields.month = *month + 1;
            return Reading::fine;
        }
    }
    return read_zone(token, fields);
}

} // namespace

std::optional<core::Timestamp> parse_date_header(std::string_view value)
{
    std::string text = strip_header_comments(value);
    for (char& c : text)
        if (c == ',' || c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    Fields fields;
    for (const std::string_view token : unicode::split_view(text, ' ')) {
        if (token.empty())
            continue;
        Reading reading = Reading::fine;
        if (is_digit(token.front()))
            reading = read_numeric(token, fields);
        else if (is_letter(token.front()))
            reading = read_word(token, fields);
        else if ((token.front() == '+' || token.front() == '-') && token.size() > 1)
            reading = read_zone(token, fields);
        if (reading == Reading::broken)
            return std::nullopt;
    }
    if (!fields.day || !fields.month || !fields.year)
        return std::nullopt;
    if (*fields.year < 1900 || *fields.year > 3000 || fields.hour > 23 || fields.minute > 59 ||
        fields.second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*fields.year},
                                           std::chrono::month{static_cast<unsigned>(*fields.month)},
                                           std::chrono::day{static_cast<unsigned>(*fields.day)}};
    if (!date.ok())
        return std::nullopt;
    const int offset = fields.numeric_zone.value_or(fields.named_zone.value_or(0));
    const auto seconds = std::chrono::sys_days(date).time_since_epoch() +
                         std::chrono::hours(fields.hour) + std::chrono::minutes(fields.minute) +
                         std::chrono::seconds(fields.second) - std::chrono::seconds(offset);
    return core::Timestamp(std::chrono::duration_cast<core::Timestamp::duration>(seconds));
}

} // namespace wh::mime
