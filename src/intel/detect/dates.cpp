/*
 * Finds dates written in free text and turns each into the instant its day starts in a given zone,
 * with day arithmetic and date formatting beside it. Text is first masked without changing its
 * length, then one large regex yields raw mentions, and each mention is resolved against the local
 * day of a reference instant. Because masking keeps the length, offsets found in the masked copy
 * also hold in the caller's text. Failure travels as nullopt: a mention that names no real or
 * representable day is dropped. The tally count at the end relies on date keys that sort as text
 * in date order.
 */
#include "intel/detect/dates.hpp"

#include "core/records.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <date/date.h>
#include <fmt/format.h>
#include <limits>

namespace wh::intel {
namespace {

using platform::CivilDate;
using platform::Regex;
using platform::TimeZone;

// Largest shift in days, either way. From year 9999 it lands just short of year 30,000, which
// date::year can still hold, so the year check in shifted() sees a true value and not a wrapped
// one.
constexpr std::int64_t max_day_shift = 7'304'484;
// Far enough back to hold "transaction date: on " and a little white space, short enough that a
// line of ten thousand dates costs ten thousand short searches, not ten thousand long ones.
constexpr std::size_t past_label_tail = 96;

// Matches "due", "due:" or "due by" with the white space after it, in any letter case.
// mask_date_text() blanks what it matches.
const Regex& mask_pattern()
{
    // A function-local static, so the pattern is compiled once, on first use.
    static const Regex re(R"((?i)\bdue\b:?\s*+(?:by\b\s*+)?)");
    return re;
}

// Decides whether a mention fixes its own year: four digits from 1900 to 2099, or a slashed date
// with a two-digit year such as 5/3/26.
const Regex& explicit_year_pattern()
{
    static const Regex re(R"(\b(?:19|20)\d{2}\b|\b\d{1,2}/\d{1,2}/\d{2}\b)");
    return re;
}

// Labels that mark a date as a record of something past, such as "Invoice date: " or "paid on ".
// The closing $ ties the label to the end of the searched text, so the caller has to cut that text
// off exactly where the date begins.
const Regex& past_label_pattern()
{
    static const Regex re(
        R"((?i)(?:\b(?:transaction|txn|statement|order|invoice|purchase|receipt|issue|posting|booking|request)\s+date|\b(?:dated|paid on|debited on|credited on|issued on|sent on|posted on|placed on|ordered on|purchased on|received on|booked on|made on|done on))\s*+[:\-]?\s*+(?:on\s+)?$)");
    return re;
}

// Month and weekday names of the other languages the rules read, longest first where one
// begins another. Short forms that are English words ("out", "set", "ago") are left out.
struct ForeignName {
    // Must be stored in lower case, because foreign_number() lowers only the word it is given.
    std::string_view word;
    std::uint8_t number; // month 1-12, or weekday Sunday 1 to Saturday 7
};
// Accented months also appear in the plain spelling people type, such as "fevrier" and "aout". The
// table feeds both the regex and the lookup, so a name added here is found and numbered together.
constexpr ForeignName foreign_month_names[] = {
    {"januar", 1},       {"j\u00e4nner", 1}, {"janvier", 1},    {"janv", 1},
    {"enero", 1},        {"ene", 1},         {"janeiro", 1},    {"februar", 2},
    {"f\u00e9vrier", 2}, {"fevrier", 2},     {"f\u00e9vr", 2},  {"febrero", 2},
    {"fevereiro", 2},    {"fev", 2},         {"m\u00e4rz", 3},  {"maerz", 3},
    {"m\u00e4r", 3},     {"mrz", 3},         {"mars", 3},       {"marzo", 3},
    {"mar\u00e7o", 3},   {"avril", 4},       {"avr", 4},        {"abril", 4},
    {"abr", 4},          {"mai", 5},         {"mayo", 5},       {"maio", 5},
    {"juni", 6},         {"juin", 6},        {"junio", 6},      {"junho", 6},
    {"juli", 7},         {"juillet", 7},     {"juil", 7},       {"julio", 7},
    {"julho", 7},        {"ao\u00fbt", 8},   {"aout", 8},       {"agosto", 8},
    {"septembre", 9},    {"septiembre", 9},  {"setiembre", 9},  {"setembro", 9},
    {"oktober", 10},     {"okt", 10},        {"octobre", 10},   {"octubre", 10},
    {"outubro", 10},     {"dezember", 12},   {"dez", 12},       {"d\u00e9cembre", 12},
    {"decembre", 12},    {"d\u00e9c", 12},   {"diciembre", 12}, {"dic", 12},
    {"dezembro", 12},
};
constexpr ForeignName foreign_weekday_names[] = {
    {"sonntag", 1},  {"dimanche", 1},       {"domingo", 1},          {"montag", 2},
    {"lundi", 2},    {"lunes", 2},          {"segunda-feira", 2},    {"dienstag", 3},
    {"mardi", 3},    {"martes", 3},         {"ter\u00e7a-feira", 3}, {"mittwoch", 4},
    {"mercredi", 4}, {"mi\u00e9rcoles", 4}, {"quarta-feira", 4},     {"donnerstag", 5},
    {"jeudi", 5},    {"jueves", 5},         {"quinta-feira", 5},     {"freitag", 6},
    {"vendredi", 6}, {"viernes", 6},        {"sexta-feira", 6},      {"samstag", 7},
    {"samedi", 7},   {"s\u00e1bado", 7},
};

// The number of a name of the list, matched without regard to letter case.
template <std::size_t N>
std::optional<std::uint8_t> foreign_number(const ForeignName (&names)[N], std::string_view word)
{
    // Lowering has to cover all of Unicode: with ASCII rules alone "MÄRZ" would keep its capital Ä
    // and miss "märz".
    const auto lower = core::to_lower_unicode(word);
    for (const auto& name : names)
        if (name.word == lower)
            return name.number;
    // The regex is built from the same tables, so a miss here means its case folding accepted a
    // spelling the lowering did not. The caller then drops the mention.
    return std::nullopt;
}

// Builds the pattern as one alternation, tried from left to right. Forms that may carry a weekday
// come before the bare weekdays, so "Thursday 12 March" is one mention instead of a weekday
// followed by a date.
std::string date_pattern_text()
{
    const std::string weekdays = "monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|"
                                 "tues|tue|wed|thurs|thur|thu|fri|sat|sun";
    // "May" needs its capital even though the rest ignores case; otherwise "2 may differ" would
    // read as the second of May.
    const std::string months = "january|february|march|april|(?-i:May)|june|july|august|"
                               "september|october|november|december|jan|feb|mar|apr|jun|jul|"
                               "aug|sept|sep|oct|nov|dec";
    const std::string ordinal = "(?:st|nd|rd|th)?";
    // Only 1900 to 2099 count as a year here. Other years after a comma are picked up later by
    // other_year_after().
    const std::string year = R"((?:19|20)\d{2})";
    std::string foreign_months, foreign_weekdays;
    // Names go into the pattern unescaped, so a table entry must not contain characters that are
    // special in a regex.
    for (const auto& name : foreign_month_names)
        foreign_months += (foreign_months.empty() ? "" : "|") + std::string(name.word);
    for (const auto& name : foreign_weekday_names)
        foreign_weekdays += (foreign_weekdays.empty() ? "" : "|") + std::string(name.word);
    // Every group that captures has a name, and their order here fixes the numbers in Group.
    // Adding, removing or moving a capturing group means changing that enum as well; helper groups
    // must stay non-capturing.
    std::array<std::string, 12> alternatives = {
        R"(\b(?:(?:)" + weekdays + R"()\.?,?\s+(?:the\s+)?)?(?P<ad>\d{1,2}))" + ordinal +
            R"(\s+(?:of\s+)?(?P<am>)" + months + R"()\.?(?:,?\s+(?P<ay>)" + year + R"())?\b)",
        R"(\b(?:(?:)" + weekdays + R"()\.?,?\s+)?(?P<bm>)" + months + R"()\.?\s+(?P<bd>\d{1,2}))" +
            ordinal + R"((?:,?\s+(?P<by>)" + year + R"())?\b)",
        R"(\b(?P<iy>)" + year + R"()-(?P<im>\d{1,2})-(?P<id>\d{1,2})\b)",
        // German writes a date of this year without one: "am 12.03.".
        R"(\b(?P<pd>\d{1,2})\.(?P<pm>\d{1,2})\.(?:(?P<py>)" + year + R"(|\d{2})\b|(?!\d)))",
        R"(\b(?P<hd>\d{1,2})-(?P<hm>\d{1,2})-(?P<hy>)" + year + R"(|\d{2})\b)",
        R"(\b(?P<sd>\d{1,2})/(?P<sm>\d{1,2})(?:/(?P<sy>)" + year + R"(|\d{2}))?\b)",
        R"(\b(?P<rel>today|tonight|tomorrow)\b)",
        R"(\b(?P<wf>monday|tuesday|wednesday|thursday|friday|saturday|sunday)\b)",
        R"(\b(?P<wa>(?-i:Mon|Tues|Tue|Wed|Thurs|Thur|Thu|Fri|Sat|Sun))\b)",
        // German, French, Spanish and Portuguese: "Donnerstag, 12. März 2026", "jeudi 12 mars",
        // "12 de marzo de 2026", "1er mai".
        R"(\b(?:(?:)" + foreign_weekdays + R"()\.?,?\s+(?:(?:den|le|el|o|am)\s+)?)?)" +
            R"((?P<fd>\d{1,2})(?:\.|er)?\s*+(?:de\s+)?(?P<fm>)" + foreign_months +
            R"()(?:\.|\b)(?:,?\s+(?:de\s+)?(?P<fy>)" + year + R"())?\b)",
        R"(\b(?P<fw>)" + foreign_weekdays + R"()(?!-)\b)",
        // Tomorrow is "morgen" written small; "Guten Morgen" is a greeting.
        R"(\b(?P<fr>heute|(?-i:morgen)|aujourd'hui|demain|hoy|hoje|amanh\x{e3})\b)",
    };
    // Case is ignored by default; the (?-i:...) parts switch that off locally for "May", the short
    // weekdays and "morgen".
    std::string pattern = "(?i)";
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        if (i)
            pattern += "|";
        pattern += alternatives[i];
    }
    return pattern;
}

const Regex& date_pattern()
{
    static const Regex re(date_pattern_text());
    return re;
}

// Group numbers of the date pattern, in the order the names appear.
enum Group : std::size_t {
    // Counting starts at 1 because group 0 is the whole match.
    ad = 1,
    am,
    ay,
    bm,
    bd,
    by,
    iy,
    im,
    id,
    // The day, month and year groups of the dotted, dashed and slashed forms must each stay
    // consecutive: scan_date_mentions() reads them as d, d + 1 and d + 2.
    pd,
    pm,
    py,
    hd,
    hm,
    hy,
    sd,
    sm,
    sy,
    rel,
    wf,
    wa,
    fd,
    fm,
    fy,
    fw,
    fr
};

// The index plus one is the month number, so the order matters.
constexpr std::array<std::string_view, 12> month_keys = {"jan", "feb", "mar", "apr", "may", "jun",
                                                         "jul", "aug", "sep", "oct", "nov", "dec"};
// Starts with Sunday so that the index plus one gives the same 1 to 7 numbering as the foreign
// weekday table.
constexpr std::array<std::string_view, 7> weekday_keys = {"sun", "mon", "tue", "wed",
                                                          "thu", "fri", "sat"};

// Changes only A to Z and leaves the bytes of other characters alone, so the length stays the same
// and the locale plays no part.
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns nullopt for a group that took no part in the match, for empty text and for anything but
// ASCII digits. The limit of four digits caps the value at 9999, which fits the 16-bit year it may
// be stored in.
std::optional<int> ascii_number(std::optional<std::string_view> text)
{
    if (!text || text->empty() || text->size() > 4)
        return std::nullopt;
    int value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Two digits are placed in this century: "26" gives 2026 and "99" gives 2099.
std::optional<int> year_number(std::optional<std::string_view> text)
{
    auto value = ascii_number(text);
    if (value && text->size() == 2)
        return 2000 + *value;
    return value;
}

// The first three letters are enough to tell the months apart, so "sept" and "September" both come
// down to "sep" and give 9.
std::optional<std::uint8_t> month_of(std::string_view word)
{
    // Only ASCII month words can match the pattern's names, apart from Unicode case folding.
    std::string lower = lower_ascii(word.substr(0, 3));
    for (std::size_t i = 0; i < month_keys.size(); ++i)
        if (lower == month_keys[i])
            return static_cast<std::uint8_t>(i + 1);
    return std::nullopt;
}

// Characters that, next to a numeric date, suggest it is a piece of a longer run of numbers.
bool is_separator(char c)
{
    return c == '-' || c == '.' || c == '/' || c == ':';
}

// Expects a real calendar date. Code that builds a candidate from text checks it with
// is_valid_date() first.
date::sys_days to_days(const CivilDate& d)
{
    return date::sys_days(date::year(d.year) / date::month(static_cast<unsigned>(d.month)) /
                          date::day(static_cast<unsigned>(d.day)));
}

// The double cast is needed because the library's month and day convert to unsigned but not
// directly to int.
CivilDate from_days(date::sys_days days)
{
    date::year_month_day ymd(days);
    return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Gives the instant a calendar day begins in the zone, or nullopt for a day that does not exist,
// such as 30 February, or lies outside the range of Timestamp.
std::optional<Timestamp> start_of(const CivilDate& day, const TimeZone& zone)
{
    if (day.year < -9999 || day.year > 9999 || !is_valid_date(day.year, day.month, day.day))
        return std::nullopt;
    return timestamp_from_ms(zone.start_of_day(day));
}

// Moves by whole calendar days without involving a zone. Both the shift and the resulting year are
// bounded, so extreme input ends in nullopt.
std::optional<CivilDate> shifted(const CivilDate& day, std::int64_t days)
{
    if (days < -max_day_shift || days > max_day_shift)
        return std::nullopt;
    CivilDate out = from_days(to_days(day) + date::days(days));
    if (out.year < -9999 || out.year > 9999)
        return std::nullopt;
    return out;
}

// Sets length to the bytes of the line end only when it returns true; otherwise the caller's value
// stands. "\r\n" counts as two line ends in a row, which leaves the next line starting at the same
// place.
bool is_line_end_at(std::string_view text, std::size_t i, std::size_t& length)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        length = 1;
        return true;
    }
    // C2 85 is the UTF-8 form of U+0085, the next-line character.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
        length = 2;
        return true;
    }
    // E2 80 A8 and E2 80 A9 are the Unicode line and paragraph separators.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
        length = 3;
        return true;
    }
    return false;
}

// Skips UTF-8 continuation bytes (10xxxxxx), so an offset computed in bytes does not start a
// search in the middle of a character.
std::size_t char_boundary_at_or_after(std::string_view text, std::size_t pos)
{
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        ++pos;
    return pos;
}

} // namespace

// Rounds down instead of towards zero: half a millisecond before 1970 becomes -1, not 0.
// add_calendar_days() relies on this to get a remainder that is never negative.
std::int64_t timestamp_ms(Timestamp at)
{
    return std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
}

std::optional<Timestamp> timestamp_from_ms(std::int64_t ms)
{
    // Milliseconds times a million must fit in 64 bits, which leaves about 292 years on either
    // side of 1970. A date in the year 2500 is therefore refused here instead of overflowing.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (ms > limit || ms < -limit)
        return std::nullopt;
    return Timestamp(std::chrono::milliseconds(ms));
}

bool is_valid_date(int year, int month, int day)
{
    // Checked before the casts to unsigned below, which would turn a negative number into a large
    // one.
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    // ok() knows month lengths and leap years: 29 February passes for 2028 and fails for 2026.
    return date::year_month_day(date::year(year) / date::month(static_cast<unsigned>(month)) /
                                date::day(static_cast<unsigned>(day)))
        .ok();
}

// Positive when b is the later day: from 12 March to 14 March is 2. Both dates must be valid.
std::int64_t days_between(const CivilDate& a, const CivilDate& b)
{
    return (to_days(b) - to_days(a)).count();
}

// Reduces an instant to the start of its local day. The result keeps the zone, so later steps can
// count days from it without being handed the zone again.
std::optional<ZonedDateTime> local_day_start(Timestamp instant, const TimeZone& zone)
{
    auto local = zone.to_local(timestamp_ms(instant));
    if (local.year < -9999 || local.year > 9999)
        return std::nullopt;
    ZonedDateTime out{zone, {}, zone.start_of_day(local.date())};
    out.local = {local.year, local.month, local.day, 0, 0, 0, 0};
    // Checked here so that callers can convert instant_ms back to a Timestamp without a second
    // test.
    if (!timestamp_from_ms(out.instant_ms))
        return std::nullopt;
    return out;
}

// Steps through the calendar and then asks the zone for that day's start. Adding multiples of 24
// hours would drift across a clock change, where a day has 23 or 25 hours.
std::optional<Timestamp> day_start_after(const ZonedDateTime& reference, std::int64_t days)
{
    auto day = shifted(reference.local.date(), days);
    if (!day)
        return std::nullopt;
    return start_of(*day, reference.zone);
}

// Keeps the local day of the instant and replaces its time of day, with seconds set to zero.
// Returns nullopt when the zone cannot place that local time.
std::optional<Timestamp> at_time_of_day(Timestamp instant, int hour, int minute,
                                        const TimeZone& zone)
{
    auto local = zone.to_local(timestamp_ms(instant));
    auto placed = zone.to_instant({local.year, local.month, local.day, hour, minute, 0, 0});
    if (!placed)
        return std::nullopt;
    return timestamp_from_ms(*placed);
}

// Replaces text that would get between the parts of a date with spaces, one for each byte. Equal
// length is the rule to keep, since mention offsets are handed back as offsets into the original.
std::string mask_date_text(std::string_view text)
{
    std::string masked = mask_pattern().replace_all(
        text, [](const platform::RegexMatch& m) { return std::string(m.text().size(), ' '); });
    std::string out;
    out.reserve(masked.size());
    for (std::size_t i = 0; i < masked.size(); ++i) {
        auto byte = [&](std::size_t k) { return static_cast<unsigned char>(masked[k]); };
        // C2 B7 is a middle dot. As spaces it no longer splits a date: "Thu · 12 March" is read as
        // one mention.
        if (byte(i) == 0xC2 && i + 1 < masked.size() && byte(i + 1) == 0xB7) {
            out += "  ";
            i += 1;
        } else if (byte(i) == 0xE2 && i + 2 < masked.size() && byte(i + 1) == 0x80 &&
                   byte(i + 2) == 0x93) {
            // The three bytes of an en dash become three spaces; the loop's own increment accounts
            // for the third byte.
            out += "   ";
            i += 2;
        } else {
            out += masked[i];
        }
    }
    return out;
}

namespace {

// A year after a comma that the pattern does not read ("March 5, 1850", "5 March, 2150"): the
// date is in that year, not in one near the message. Without the comma four digits may be a
// time ("5 March 1830").
std::optional<int> other_year_after(std::string_view text, std::size_t end)
{
    // end is where the match stopped, so the comma has to follow the date directly.
    if (end >= text.size() || text[end] != ',')
        return std::nullopt;
    std::size_t at = end + 1;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    const auto digits = text.substr(at, 4);
    // Fewer than four characters left, or a leading zero, is not taken as a year.
    if (digits.size() < 4 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // A letter or a fifth digit straight after means the digits are not a year of their own, as in
    // "March 5, 1850s" or "March 5, 18500".
    if (at + 4 < text.size() && std::isalnum(static_cast<unsigned char>(text[at + 4])))
        return std::nullopt;
    return ascii_number(digits);
}

} // namespace

namespace {

// Whether the text from start to end opens its line (after blanks) and a word follows it.
bool numbers_a_heading(std::string_view text, std::size_t start, std::size_t end)
{
    // Walks back over blanks to the line's start; any other character first means the number
    // stands inside a sentence.
    for (std::size_t i = start; i > 0; --i) {
        char c = text[i - 1];
        if (c == '\n')
            break;
        if (c != ' ' && c != '\t')
            return false;
    }
    std::size_t i = end;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    // At least one blank must separate number and word, and something must follow it.
    if (i == end || i >= text.size())
        return false;
    // A byte of 0x80 or more begins a non-ASCII character and is taken as a letter, so "1.2.
    // Übersicht" counts as a heading.
    auto c = static_cast<unsigned char>(text[i]);
    return std::isalpha(c) != 0 || c >= 0x80;
}

} // namespace

// Reads mentions without deciding which day they mean. Kind 1 is a weekday, with its number from 1
// (Sunday) to 7 kept in month; kind 2 is a distance from today in dayOffset; the rest are dates
// with day and month, and a year if one was found.
std::vector<RawDateMention> scan_date_mentions(std::string_view masked)
{
    std::vector<RawDateMention> out;
    for (const auto& m : date_pattern().find_all(masked)) {
        RawDateMention raw;
        raw.start = m.start();
        raw.end = m.end();
        raw.hasExplicitYear = explicit_year_pattern().is_match(m.text());
        // A missing year is no failure; false means a year was written but could not be read.
        auto set_year = [&](std::size_t group) {
            if (!m.matched(group))
                return true;
            auto y = year_number(m.group(group));
            if (!y)
                return false;
            raw.year = static_cast<std::int16_t>(*y);
            return true;
        };
        // Runs only when the pattern itself captured no year. The mention's end stays before the
        // comma, so the reported range does not cover the year taken here.
        const auto take_other_year = [&](std::size_t group) {
            if (m.matched(group))
                return;
            if (auto year = other_year_after(masked, raw.end)) {
                raw.year = static_cast<std::int16_t>(*year);
                raw.hasExplicitYear = true;
            }
        };
        // A date written with its month's name; false when it names no date.
        const auto named_month_date = [&](std::optional<std::uint8_t> month, std::size_t day_group,
                                          std::size_t year_group) {
            // The day is not checked against the month: "31 February" passes and is dropped when
            // it is resolved.
            auto day = ascii_number(m.group(day_group));
            if (!month || !day || !set_year(year_group))
                return false;
            take_other_year(year_group);
            raw.month = *month;
            raw.day = static_cast<std::uint8_t>(*day);
            return true;
        };
        // One alternative matches at a time, so testing a group that is mandatory in its
        // alternative tells which form was found.
        if (m.matched(ad)) {
            if (!named_month_date(month_of(*m.group(am)), ad, ay))
                continue;
        } else if (m.matched(bd)) {
            // In "March 5:30" the number is an hour, not a day.
            if (raw.end < masked.size() && masked[raw.end] == ':')
                continue;
            if (!named_month_date(month_of(*m.group(bm)), bd, by))
                continue;
        } else if (m.matched(iy)) {
            auto month = ascii_number(m.group(im));
            auto day = ascii_number(m.group(id));
            if (!month || !day || !set_year(iy))
                continue;
            raw.month = static_cast<std::uint8_t>(*month);
            raw.day = static_cast<std::uint8_t>(*day);
        } else if (m.matched(pd) || m.matched(hd) || m.matched(sd)) {
            std::size_t d = m.matched(pd) ? pd : m.matched(hd) ? hd : sd;
            // A separator in front means the match began inside a longer run: "1.2.3." yields
            // "2.3.", which is dropped here.
            if (raw.start > 0 && is_separator(masked[raw.start - 1]))
                continue;
            if (raw.end + 1 < masked.size() && is_separator(masked[raw.end]) &&
                masked[raw.end + 1] >= '0' && masked[raw.end + 1] <= '9')
                continue;
            auto first = ascii_number(m.group(d));
            auto second = ascii_number(m.group(d + 1));
            if (!first || !second || !set_year(d + 2))
                continue;
            // A dotted date without its year is German, day first; after "um" it is a time
            // at the end of a sentence ("um 10.15."), and opening a line before a word it
            // numbers a heading ("1.2. Einleitung").
            const bool yearless_dotted = d == pd && !m.matched(py);
            // Without the month range test, "3.15." would fall through to the month-first reading
            // below and become 15 March.
            if (yearless_dotted &&
                (*second < 1 || *second > 12 ||
                 (raw.start >= 3 && lower_ascii(masked.substr(raw.start - 3, 3)) == "um ") ||
                 numbers_a_heading(masked, raw.start, raw.end)))
                continue;
            // Day first wins whenever it is possible: 03/04 is 3 April. Month first is used only
            // when that fails, as in 03/15, and 15/15 is no date at all.
            if (*second >= 1 && *second <= 12 && *first >= 1 && *first <= 31) {
                raw.day = static_cast<std::uint8_t>(*first);
                raw.month = static_cast<std::uint8_t>(*second);
            } else if (*first >= 1 && *first <= 12 && *second >= 1 && *second <= 31) {
                raw.day = static_cast<std::uint8_t>(*second);
                raw.month = static_cast<std::uint8_t>(*first);
            } else {
                continue;
            }
        } else if (m.matched(fd)) {
            if (!named_month_date(foreign_number(foreign_month_names, *m.group(fm)), fd, fy))
                continue;
        } else if (m.matched(fw)) {
            auto weekday = foreign_number(foreign_weekday_names, *m.group(fw));
            if (!weekday)
                continue;
            raw.kind = 1;
            // The month field carries the weekday number for this kind.
            raw.month = *weekday;
        } else if (m.matched(fr)) {
            raw.kind = 2;
            const auto word = lower_ascii(*m.group(fr));
            // The words for today are listed and all others in the group mean tomorrow. A word for
            // another day added to the pattern would need a case here.
            raw.dayOffset =
                word == "heute" || word == "hoy" || word == "hoje" || word.starts_with("aujourd")
                    ? 0
                    : 1;
        } else if (m.matched(rel)) {
            raw.kind = 2;
            raw.dayOffset = lower_ascii(*m.group(rel)) == "tomorrow" ? 1 : 0;
        } else if (m.matched(wf) || m.matched(wa)) {
            std::string lower = lower_ascii(*m.group(m.matched(wf) ? wf : wa));
            bool found = false;
            for (std::size_t i = 0; i < weekday_keys.size(); ++i) {
                // Comparing by the start of the word lets one key serve each form: "thu" covers
                // Thu, Thur, Thurs and Thursday.
                if (lower.starts_with(weekday_keys[i])) {
                    raw.month = static_cast<std::uint8_t>(i + 1);
                    found = true;
                    break;
                }
            }
            if (!found)
                continue;
            raw.kind = 1;
        } else {
            continue;
        }
        out.push_back(raw);
    }
    return out;
}

// Takes the text before the mention only to look for "next". Returns nullopt when no fitting day
// can be represented; the flag in the result is true for written dates and false for weekdays and
// relative words.
std::optional<ResolvedDate> resolve_date_mention(const RawDateMention& raw,
                                                 const ZonedDateTime& reference,
                                                 std::string_view before)
{
    const CivilDate today = reference.local.date();
    if (raw.kind == 1) {
        int weekday_today = static_cast<int>(date::weekday(to_days(today)).c_encoding());
        // Days until the weekday, from 0 to 6. On a Thursday (4), Monday is stored as 2, so (2 - 1
        // - 4 + 7) % 7 = 4 days ahead; naming today's own weekday gives 0.
        std::int64_t days = (raw.month - 1 - weekday_today + 7) % 7;
        // "next" adds a full week to that, so "next Monday" said on a Thursday is 11 days ahead.
        // It must stand right before the weekday with a single space.
        if (before.size() >= 5 && lower_ascii(before.substr(before.size() - 5)) == "next ")
            days += 7;
        auto at = day_start_after(reference, days);
        if (!at)
            return std::nullopt;
        return ResolvedDate{*at, false};
    }
    if (raw.kind == 2) {
        auto at = day_start_after(reference, raw.dayOffset);
        if (!at)
            return std::nullopt;
        return ResolvedDate{*at, false};
    }
    // A stated year is taken as it is, however far from the reference day.
    if (raw.hasExplicitYear && raw.year) {
        auto at = start_of({*raw.year, raw.month, raw.day}, reference.zone);
        if (!at)
            return std::nullopt;
        return ResolvedDate{*at, true};
    }
    // Without a year, the first of this, next and last year that puts the date between 60 days
    // back and 305 days ahead wins. On 20 December 2026, "5 January" is 349 days back this year
    // and 16 days ahead in 2027, so 2027 is chosen. On 10 January 2026, "20 December" falls to
    // 2025, 21 days back.
    for (int year : {today.year, today.year + 1, today.year - 1}) {
        CivilDate candidate{year, raw.month, raw.day};
        // Lets 29 February pass over a common year and still be found in a neighbouring leap year.
        if (!is_valid_date(year, raw.month, raw.day))
            continue;
        auto distance = days_between(today, candidate);
        if (distance < -60 || distance > 305)
            continue;
        auto at = start_of(candidate, reference.zone);
        if (!at)
            return std::nullopt;
        return ResolvedDate{*at, true};
    }
    return std::nullopt;
}

// Runs the whole path from text to resolved mentions. Empty text or a reference day that cannot be
// represented gives an empty list.
std::vector<DateMention> find_dates_in_text(std::string_view text, Timestamp reference,
                                            const TimeZone& zone)
{
    std::vector<DateMention> out;
    if (text.empty())
        return out;
    auto ref = local_day_start(reference, zone);
    if (!ref)
        return out;
    std::string masked = mask_date_text(text);
    std::string_view view(masked);
    // Line starts move forward with the mentions, so finding them costs one pass in all.
    std::size_t line_start = 0, scanned = 0;
    for (const auto& raw : scan_date_mentions(masked)) {
        while (scanned < raw.start) {
            std::size_t length = 1;
            // A line end counts only if it is complete before the mention; scanned then moves past
            // it by its full length.
            if (is_line_end_at(view, scanned, length) && scanned + length <= raw.start)
                line_start = scanned + length;
            scanned += length;
        }
        // The label search starts at the later of two points, the fixed tail or the start of the
        // line, so a label on the line above does not affect this date.
        std::size_t from = raw.start > past_label_tail ? raw.start - past_label_tail : 0;
        from = char_boundary_at_or_after(view, std::max(from, line_start));
        // Drops a date with a past label right before it. Cutting the view at raw.start is what
        // makes the pattern's $ mean "directly before the date".
        if (past_label_pattern().find(view.substr(0, raw.start), from))
            continue;
        auto resolved = resolve_date_mention(raw, *ref, view.substr(0, raw.start));
        if (!resolved)
            continue;
        out.push_back({resolved->at, raw.start, raw.end, resolved->isCalendarDate});
    }
    return out;
}

// Compares exact instants, and mentions resolve to day starts, so day must itself be the start of
// a day in the same zone; noon of that day would not match.
bool text_mentions_day(std::string_view text, Timestamp reference, const TimeZone& zone,
                       Timestamp day)
{
    for (const auto& mention : find_dates_in_text(text, reference, zone))
        if (mention.at == day)
            return true;
    return false;
}

// The result is the start of the target day; the time of day is lost, unlike in
// add_calendar_days().
Timestamp add_days_in_zone(Timestamp instant, std::int64_t days, const TimeZone& zone)
{
    auto start = local_day_start(instant, zone);
    if (!start)
        return instant;
    auto moved = day_start_after(*start, days);
    // If the shift fails the answer is the start of the original day, while an unusable instant
    // above comes back unchanged.
    if (!moved)
        return *timestamp_from_ms(start->instant_ms);
    return *moved;
}

// Keeps the local wall-clock time: 09:00 plus one day is 09:00 even if the clocks change in
// between. Whenever a step fails, the instant is returned unchanged, so callers cannot tell
// failure from a shift of zero.
Timestamp add_calendar_days(Timestamp instant, std::int64_t days, const TimeZone& zone)
{
    if (days < -max_day_shift || days > max_day_shift)
        return instant;
    auto local = zone.to_local(timestamp_ms(instant));
    auto day = shifted(local.date(), days);
    if (!day)
        return instant;
    // The local fields stop at milliseconds, so the finer part is set aside and added back at the
    // end.
    auto sub_ms = instant - Timestamp(std::chrono::milliseconds(timestamp_ms(instant)));
    auto placed = zone.to_instant({day->year, day->month, day->day, local.hour, local.minute,
                                   local.second, local.millisecond});
    if (!placed)
        return instant;
    auto out = timestamp_from_ms(*placed);
    if (!out)
        return instant;
    return *out + sub_ms;
}

// Padding with zeros makes keys of four-digit years sort as text in date order, which the range
// search in count_cloud_uses_last_week() needs.
std::string local_date_key(Timestamp instant, const TimeZone& zone)
{
    auto local = zone.to_local(timestamp_ms(instant));
    return fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);
}

// Six days back plus today makes a window of seven: 12 March gives the key of 6 March.
std::string date_key_six_days_before(Timestamp instant, const TimeZone& zone)
{
    return local_date_key(add_calendar_days(instant, -6, zone), zone);
}

// Sums the counts from the window's first day onwards for the given uses, and for one provider if
// it is set. An empty list of uses gives 0.
std::uint64_t count_cloud_uses_last_week(const CloudUseTally& tally_days,
                                         const std::vector<std::string>& uses,
                                         const std::optional<std::string>& provider, Timestamp now,
                                         const TimeZone& zone)
{
    const std::string from = date_key_six_days_before(now, zone);
    std::uint64_t total = 0;
    // There is no upper bound, so entries dated after now are counted too.
    for (auto day = tally_days.lower_bound(from); day != tally_days.end(); ++day) {
        for (const auto& [key, count] : day->second) {
            // Splits at the last dot, so the part before it may contain dots itself. A key without
            // a dot is taken whole as the use.
            auto dot = key.rfind('.');
            std::string_view use = dot == std::string::npos ? std::string_view(key)
                                                            : std::string_view(key).substr(dot + 1);
            if (std::find(uses.begin(), uses.end(), use) == uses.end())
                continue;
            // The dot belongs to the prefix; without it a provider would also match a longer name
            // that begins with its own.
            if (provider && !key.starts_with(*provider + "."))
                continue;
            total += count;
        }
    }
    return total;
}

// A number outside 1 to 12 gives an empty string. The names are fixed English, whatever the
// locale.
std::string month_name(int month)
{
    static constexpr std::array<std::string_view, 12> names = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (month < 1 || month > 12)
        return {};
    return std::string(names[static_cast<std::size_t>(month - 1)]);
}

// Shows the local day as "12 Mar 2026" with day_first and as "Mar 12, 2026" without it.
std::string format_long_date(Timestamp instant, const TimeZone& zone, bool day_first)
{
    auto local = zone.to_local(timestamp_ms(instant));
    if (day_first)
        return fmt::format("{} {} {}", local.day, month_name(local.month), local.year);
    return fmt::format("{} {}, {}", month_name(local.month), local.day, local.year);
}

} // namespace wh::intel
