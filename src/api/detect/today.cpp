/*
 * Builds the Today view: thread sections, today's meetings, near deadlines, expected parcels and
 * trips. Detected items are loaded for a window of dates, repeating meetings are expanded into
 * dated occurrences, each kind is filtered by its own dates, and what remains is turned into
 * views. A repeat rule is parsed from text and then tested day by day in the meeting's own zone;
 * counted series draw on a budget they share. Travel items are grouped by place and time. The
 * working lists point into the loaded items, so those must stay unchanged until the views are
 * made.
 */
#include "api/detect/today.hpp"

#include "api/reading/thread_rows.hpp"
#include "api/state/command_helpers.hpp"
#include "core/invite.hpp"
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/detect/dates.hpp"
#include "intel/detect/detector.hpp"
#include "intel/detect/rules.hpp"
#include "store/detections.hpp"
#include "store/thread_lists.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <set>

namespace wh::api {

namespace {

using core::DetectedItem;
using core::DetectedKind;
using core::Timestamp;
using intel::rule_number;
using views::TodaySectionKind;
using WordSet = std::set<std::string>;

// Caps the entries shown in a section, not its total: with nine meetings today, six are listed and
// the total says nine.
constexpr std::size_t section_entries = 6;
constexpr std::size_t thread_list_size = 100;
// Each travel item is compared with every trip formed before it, so the work grows with the
// square of their number. No traveller has a thousand journeys, stays and bookings in the
// Today window; one mail with thousands of flight lines does, and only the earliest of those
// are formed into trips.
constexpr std::size_t max_trip_items = 1'000;

// Words that say what sort of place it is, not which one. Left in, "Oslo Airport" and "Lima
// Airport" would share a word and meet would take them for the same place.
constexpr std::array<std::string_view, 11> place_stop_words = {
    "airport", "international", "intl", "station", "terminal", "central",
    "hotel",   "the",           "and",  "hbf",     "railway",
};

bool is_stop_word(std::string_view word)
{
    return std::find(place_stop_words.begin(), place_stop_words.end(), word) !=
           place_stop_words.end();
}

// Clamps instead of wrapping: a bare cast of 4,294,967,296 would come out as 0.
std::uint32_t count_of(std::size_t n)
{
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// Reduces a place to words that meet can compare. Short words and stop words are dropped, since
// sharing one proves nothing. The code is added without either test, so two mails that spell the
// name differently can still match on it. A name made of stop words, with no code, gives an empty
// set.
WordSet place_words(const core::Place& place)
{
    WordSet words;
    const auto normalized = core::normalize_words(place.name);
    for (auto word : core::unicode::split_view(normalized, ' '))
        if (core::unicode::char_count(word) >= 3 && !is_stop_word(word))
            words.insert(std::string(word));
    if (place.code)
        words.insert(core::to_lower_unicode(*place.code));
    return words;
}

// One shared word is enough, and an empty set meets nothing. A caller that wants an unknown place
// to pass must test for emptiness itself, as form_trips does.
bool meet(const WordSet& a, const WordSet& b)
{
    return std::any_of(a.begin(), a.end(), [&](const std::string& w) { return b.contains(w); });
}

bool is_journey(DetectedKind kind)
{
    return kind == DetectedKind::flight || kind == DetectedKind::train;
}

// Without an end the start is read unchecked, so the item must have one of the two.
Timestamp end_or_start(const DetectedItem& item)
{
    return item.end ? *item.end : *item.start;
}

// A trip while items are still being added. They arrive sorted by start, so the front one is the
// earliest, and the time allowed for a return leg is measured from it.
struct FormingTrip {
    std::vector<DetectedItem> items;
    // Grows with each item that joins, so a later booking may match a place the first leg did not
    // name.
    WordSet placeWords;
    // Origin and destination stay those of the item that opened the trip. When a stay or booking
    // opened it they are empty, and no return leg can be recognised.
    WordSet originWords;
    WordSet destinationWords;
    // The latest end so far, not that of the newest item: a short booking during a long stay must
    // not pull it back.
    Timestamp lastEnd{};
    // Set once the return leg has joined. Stays and bookings may still be added after that, but
    // journeys may not.
    bool closed = false;
};

struct Candidate {
    const DetectedItem* item;
    WordSet placeWords;
    WordSet originWords;
    WordSet destinationWords;
};

// A journey is placed by both its ends, so a hotel in either city can match it. Other kinds are
// placed by the city in their location; without one the sets stay empty, which form_trips accepts
// for any trip close in time.
Candidate candidate_of(const DetectedItem& item)
{
    Candidate c{&item, {}, {}, {}};
    if (is_journey(item.kind)) {
        if (item.travel && item.travel->from)
            c.originWords = place_words(*item.travel->from);
        if (item.travel && item.travel->to)
            c.destinationWords = place_words(*item.travel->to);
        c.placeWords = c.originWords;
        c.placeWords.insert(c.destinationWords.begin(), c.destinationWords.end());
    } else if (auto city = location_city(item.location)) {
        c.placeWords = place_words(core::Place{*city, std::nullopt});
    }
    return c;
}

// Takes the items in order of start and puts each into the most recently formed trip that accepts
// it, or opens a new one. A trip accepts its return leg within 30 days of its beginning, or an
// item whose places overlap within two days of its latest end. Nothing is moved once placed, so
// the order of the items decides the result.
std::vector<FormingTrip> form_trips(const std::vector<DetectedItem>& items,
                                    const platform::TimeZone& zone)
{
    std::vector<const DetectedItem*> sorted;
    for (const auto& item : items) {
        bool travel = item.kind == DetectedKind::flight || item.kind == DetectedKind::stay ||
                      item.kind == DetectedKind::train || item.kind == DetectedKind::carRental ||
                      item.kind == DetectedKind::reservation;
        if (travel && item.start)
            sorted.push_back(&item);
    }
    // Equal starts are ordered by id, so the grouping does not depend on the order the items came
    // in. The cut below relies on this sort to keep the earliest.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return *a->start != *b->start ? *a->start < *b->start : a->id < b->id;
    });
    if (sorted.size() > max_trip_items)
        sorted.resize(max_trip_items);

    std::vector<FormingTrip> trips;
    for (const auto* item : sorted) {
        auto c = candidate_of(*item);
        const bool journey = is_journey(item->kind);
        FormingTrip* chosen = nullptr;
        bool returns = false;
        for (auto trip = trips.rbegin(); trip != trips.rend() && !chosen; ++trip) {
            if (trip->closed && journey)
                continue;
            // Matches the opening leg in reverse: after Oslo to Rome, a journey from Rome to Oslo.
            // Rome to Naples does not match and has to pass the two-day test below.
            bool legs_match = journey && !trip->closed && !trip->originWords.empty() &&
                              meet(c.originWords, trip->destinationWords) &&
                              meet(c.destinationWords, trip->originWords);
            auto first_start = *trip->items.front().start;
            // The longer time is for return legs: out on 1 June, a flight back on 20 June joins
            // even with nothing booked in between.
            if (legs_match && *item->start <= intel::add_calendar_days(first_start, 30, zone)) {
                chosen = &*trip;
                returns = legs_match;
                continue;
            }
            // An item with no known place passes on time alone.
            bool continues = *item->start <= intel::add_calendar_days(trip->lastEnd, 2, zone) &&
                             (c.placeWords.empty() || meet(c.placeWords, trip->placeWords));
            if (continues) {
                chosen = &*trip;
                returns = legs_match;
            }
        }
        if (!chosen) {
            // Appending can move the trips in memory, so a pointer such as chosen must not be kept
            // past this call; here it is null.
            trips.push_back({{*item},
                             c.placeWords,
                             c.originWords,
                             c.destinationWords,
                             end_or_start(*item),
                             false});
            continue;
        }
        chosen->items.push_back(*item);
        chosen->placeWords.insert(c.placeWords.begin(), c.placeWords.end());
        chosen->lastEnd = std::max(chosen->lastEnd, end_or_start(*item));
        // Without closing, a new flight out of Oslo the day after the return would overlap in
        // place and time and be merged into the finished trip.
        if (returns)
            chosen->closed = true;
    }
    return trips;
}

const std::string& source_message(const DetectedItem& item)
{
    return item.source.messageId;
}

views::TodaySectionView item_section(TodaySectionKind kind, std::vector<const DetectedItem*> items)
{
    // Undated items go last. Two of them compare as equal and so keep their incoming order.
    std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        if (a->start && b->start)
            return *a->start < *b->start;
        return a->start.has_value() && !b->start;
    });
    views::TodaySectionView section;
    section.kind = kind;
    for (std::size_t i = 0; i < items.size() && i < section_entries; ++i) {
        section.items.push_back(
            detected_item_view(*items[i], source_message(*items[i]), std::nullopt));
        // Runs parallel to section.items: entry i names the conversation of item i, so both must
        // be appended together.
        section.itemThreadIds.push_back(items[i]->source.threadId);
    }
    section.total = count_of(items.size());
    return section;
}

std::int64_t ms_of(Timestamp at)
{
    return instant_ms(at);
}

// A repeat rule as far as the Today view works it out: a frequency with its interval, plain
// weekdays, and an end by count or by date. A rule with any other part (the second Tuesday,
// a set position, hours) is not worked out, and its meeting shows only on its first date.
struct RepeatRule {
    enum class Frequency { daily, weekly, monthly, yearly } frequency = Frequency::daily;
    // At least 1 when read by read_repeat_rule; repeats_on and occurrences_before divide by it.
    std::int64_t interval = 1;
    // The first date counts as one of these, and so do dates later left out of the series.
    std::optional<std::int64_t> count;
    // Kept as text because its meaning depends on its form: eight digits are an inclusive date, a
    // longer value is an instant, in UTC with a Z and otherwise in the series' zone, which is not
    // known while parsing.
    std::optional<std::string> until;
    // Empty means the weekday of the first date for a weekly rule, and no restriction for a daily
    // one.
    std::set<int> weekdays; // 0 = Monday
    // Matters when the interval is above 1, where it decides which days belong to the same week.
    int week_start = 0;
};

// Accepts bare two-letter codes. A numbered day such as 2TU finds no match, and the whole rule is
// then rejected.
std::optional<int> weekday_code(std::string_view code)
{
    static constexpr std::array<std::string_view, 7> codes = {"MO", "TU", "WE", "TH",
                                                              "FR", "SA", "SU"};
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (core::unicode::iequals_ascii(code, codes[i]))
            return static_cast<int>(i);
    return std::nullopt;
}

// Reads an iCalendar repeat rule such as FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE. One part that cannot
// be worked out rejects the whole rule, because ignoring it would put meetings on wrong dates.
// Callers also use the empty result to decide whether a series is expanded at all.
std::optional<RepeatRule> read_repeat_rule(std::string_view text)
{
    RepeatRule rule;
    bool frequency = false;
    for (auto part : core::unicode::split_view(text, ';')) {
        if (part.empty())
            continue;
        const auto equals = part.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const auto key = part.substr(0, equals);
        const auto value = part.substr(equals + 1);
        using F = RepeatRule::Frequency;
        if (core::unicode::iequals_ascii(key, "FREQ")) {
            frequency = true;
            if (core::unicode::iequals_ascii(value, "DAILY"))
                rule.frequency = F::daily;
            else if (core::unicode::iequals_ascii(value, "WEEKLY"))
                rule.frequency = F::weekly;
            else if (core::unicode::iequals_ascii(value, "MONTHLY"))
                rule.frequency = F::monthly;
            else if (core::unicode::iequals_ascii(value, "YEARLY"))
                rule.frequency = F::yearly;
            else
                return std::nullopt;
        } else if (core::unicode::iequals_ascii(key, "INTERVAL")) {
            const auto n = rule_number(value);
            if (!n || *n < 1)
                return std::nullopt;
            rule.interval = *n;
        } else if (core::unicode::iequals_ascii(key, "COUNT")) {
            const auto n = rule_number(value);
            if (!n || *n < 1)
                return std::nullopt;
            rule.count = *n;
        } else if (core::unicode::iequals_ascii(key, "UNTIL")) {
            // A date, or a date and time ("20260501T130000", "20260501T130000Z").
            const bool date = value.size() >= 8 && rule_number(value.substr(0, 8));
            // The size tests must come first, so that value[8] and value[15] exist before they are
            // read.
            const bool time = value.size() >= 15 && (value[8] == 'T' || value[8] == 't') &&
                              rule_number(value.substr(9, 6)) &&
                              (value.size() == 15 ||
                               (value.size() == 16 && (value[15] == 'Z' || value[15] == 'z')));
            if (!date || (value.size() != 8 && !time))
                return std::nullopt;
            rule.until = std::string(value);
        } else if (core::unicode::iequals_ascii(key, "BYDAY")) {
            for (auto day : core::unicode::split_view(value, ',')) {
                const auto code = weekday_code(day);
                if (!code)
                    return std::nullopt;
                rule.weekdays.insert(*code);
            }
        } else if (core::unicode::iequals_ascii(key, "WKST")) {
            const auto code = weekday_code(value);
            if (!code)
                return std::nullopt;
            rule.week_start = *code;
        } else {
            return std::nullopt;
        }
    }
    using F = RepeatRule::Frequency;
    // FREQ is the one required part. Weekdays are refused for monthly and yearly rules, where they
    // mean every such weekday of the period, which repeats_on does not work out.
    if (!frequency ||
        (!rule.weekdays.empty() && rule.frequency != F::daily && rule.frequency != F::weekly))
        return std::nullopt;
    return rule;
}

using Day = std::chrono::sys_days;

// Drops the time of day, so that later arithmetic counts calendar days and is not thrown off by
// days of 23 or 25 hours.
Day day_of(const platform::LocalDateTime& local)
{
    return Day{std::chrono::year{local.year} /
               std::chrono::month{static_cast<unsigned>(local.month)} /
               std::chrono::day{static_cast<unsigned>(local.day)}};
}

// ISO weekdays run from 1 for Monday to 7 for Sunday; taking one off matches the numbering of
// RepeatRule::weekdays.
int weekday_of(Day day)
{
    return static_cast<int>(std::chrono::weekday{day}.iso_encoding()) - 1;
}

// Whether the rule, begun on `first`, has an occurrence on `day` (the count and end aside).
bool repeats_on(const RepeatRule& rule, Day first, Day day)
{
    using F = RepeatRule::Frequency;
    if (day < first)
        return false;
    const std::chrono::year_month_day a{first}, b{day};
    switch (rule.frequency) {
    case F::daily:
        // For every third day from the 1st, the 7th is 6 days on and 6 % 3 is 0, so it matches;
        // the 8th leaves 1 and does not.
        return (day - first).count() % rule.interval == 0 &&
               (rule.weekdays.empty() || rule.weekdays.contains(weekday_of(day)));
    case F::weekly: {
        const auto days = rule.weekdays.empty() ? std::set<int>{weekday_of(first)} : rule.weekdays;
        if (!days.contains(weekday_of(day)))
            return false;
        const auto week_of = [&](Day d) {
            // Steps back to the start of the week. With weeks from Monday, a Sunday goes back (6 -
            // 0 + 7) % 7 = 6 days; with weeks from Sunday, none. Adding 7 keeps the remainder from
            // going negative.
            return d - std::chrono::days{(weekday_of(d) - rule.week_start + 7) % 7};
        };
        // Compares whole weeks, not days since the first date: a fortnightly rule for Monday and
        // Thursday, begun on a Thursday with weeks from Monday, has no meeting the next Monday,
        // which lies in the skipped week.
        return ((week_of(day) - week_of(first)).count() / 7) % rule.interval == 0;
    }
    case F::monthly: {
        const auto months = (static_cast<int>(b.year()) - static_cast<int>(a.year())) * 12 +
                            static_cast<int>(static_cast<unsigned>(b.month())) -
                            static_cast<int>(static_cast<unsigned>(a.month()));
        // A month without that day is passed over, not given a nearby date: a monthly series begun
        // on 31 January next falls on 31 March.
        return months % rule.interval == 0 && b.day() == a.day();
    }
    case F::yearly:
        return (static_cast<int>(b.year()) - static_cast<int>(a.year())) % rule.interval == 0 &&
               b.month() == a.month() && b.day() == a.day();
    }
    return false;
}

// A series whose occurrences have to be counted one by one from its first date is worked out
// over at most this many days; an older one shows only its first date.
constexpr std::int64_t longest_series_days = 100 * 366;

// How many occurrences the rule, begun on `first`, has before `day` (after `first`), for the
// rules whose occurrences are evenly spaced: a frequency with its interval and no weekdays, a
// month day every month has, and any date but the 29th of February. None for the others.
std::optional<std::int64_t> occurrences_before(const RepeatRule& rule, Day first, Day day)
{
    using F = RepeatRule::Frequency;
    // Division rounded up. Dates lie at 0, one interval, two intervals and so on, so the number of
    // them before a distance is that distance over the interval, rounded up.
    const auto up = [](std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); };
    if (!rule.weekdays.empty())
        return std::nullopt;
    const std::int64_t days = (day - first).count();
    const std::chrono::year_month_day a{first}, b{day};
    switch (rule.frequency) {
    case F::daily:
        // For every third day from the 1st, asked about the 8th, 7 / 3 rounds up to 3: the 1st,
        // 4th and 7th.
        return up(days, rule.interval);
    case F::weekly:
        // An interval longer than the whole stretch gives 1 with or without the factor of 7;
        // leaving the factor out keeps a huge interval from overflowing.
        return up(days, rule.interval > days ? rule.interval : rule.interval * 7);
    case F::monthly: {
        if (a.day() > std::chrono::day{28})
            return std::nullopt;
        const std::int64_t months = (static_cast<int>(b.year()) - static_cast<int>(a.year())) * 12 +
                                    static_cast<int>(static_cast<unsigned>(b.month())) -
                                    static_cast<int>(static_cast<unsigned>(a.month()));
        // The first term counts dates in the months before that of `day`; the second adds that
        // month's own date if it has passed. Monthly from 15 January, there are 3 + 1 = 4 dates
        // before 20 April, but 3 before 10 April.
        return up(months, rule.interval) + (months % rule.interval == 0 && a.day() < b.day());
    }
    case F::yearly: {
        if (a.month() == std::chrono::February && a.day() == std::chrono::day{29})
            return std::nullopt;
        const std::int64_t years = static_cast<int>(b.year()) - static_cast<int>(a.year());
        const bool earlier_in_year =
            a.month() < b.month() || (a.month() == b.month() && a.day() < b.day());
        // The same correction by year: begun on 1 May 2020, a yearly rule has 5 + 1 = 6 dates
        // before 1 June 2025, but 5 before 1 April 2025.
        return up(years, rule.interval) + (years % rule.interval == 0 && earlier_in_year);
    }
    }
    return std::nullopt;
}
// The days all series of one Today may count through together: a mailbox of many old counted
// series costs no more than this.
constexpr std::int64_t counted_days_budget = 1'000'000;

// The occurrences of a repeating meeting that start from `days_before` the day of `now` to
// `days_after` it (dates in the meeting's own zone, else in `zone`), at most `most` of them, as
// items of their own with the occurrence's start and end; none when its rule is not one worked
// out here.
std::vector<DetectedItem>
occurrences_near(const DetectedItem& item, Timestamp now, const platform::TimeZone& zone,
                 std::int64_t& budget, int days_before, int days_after, std::size_t most,
                 const std::function<bool(const DetectedItem&)>& hidden = {})
{
    std::vector<DetectedItem> out;
    if (!item.start || !item.recurrence)
        return out;
    const auto rule = read_repeat_rule(*item.recurrence);
    if (!rule)
        return out;
    // Dates are worked out in the meeting's zone, so a series held on Tuesdays there keeps to them
    // for a viewer whose local date differs. An unknown zone name falls back to the viewer's.
    const auto series_zone =
        item.timeZone ? platform::TimeZone::named(*item.timeZone).value_or(zone) : zone;
    const Day today = day_of(series_zone.to_local(ms_of(now)));
    const Day from = today - std::chrono::days{days_before};
    const Day to = today + std::chrono::days{days_after};
    const auto first_ms = ms_of(*item.start);
    const auto first_local = series_zone.to_local(first_ms);
    const Day first = day_of(first_local);
    if (to < first)
        return out;
    // The last date, or the last instant, an occurrence may start at.
    std::optional<Day> last_day;
    std::optional<std::int64_t> last_ms;
    if (rule->until) {
        const auto& until = *rule->until;
        const auto date =
            until.size() >= 8 ? rule_number(std::string_view(until).substr(0, 8)) : std::nullopt;
        if (!date)
            return out;
        // Splits the number by place value: 20260501 / 10000 is 2026, 202605 % 100 is 5 and
        // 20260501 % 100 is 1.
        const std::chrono::year_month_day ymd{
            std::chrono::year{static_cast<int>(*date / 10000)},
            std::chrono::month{static_cast<unsigned>(*date / 100 % 100)},
            std::chrono::day{static_cast<unsigned>(*date % 100)}};
        // read_repeat_rule checks that the digits parse, not that they name a real day, so
        // 20260230 gets this far. Such a series yields nothing.
        if (!ymd.ok())
            return out;
        if (until.size() == 8) {
            // A bare date is inclusive: a meeting on that day is still shown, whatever its hour.
            last_day = Day{ymd};
        } else {
            const auto time = until.size() >= 15 && until[8] == 'T'
                                  ? rule_number(std::string_view(until).substr(9, 6))
                                  : std::nullopt;
            if (!time)
                return out;
            const platform::LocalDateTime local{static_cast<int>(*date / 10000),
                                                static_cast<int>(*date / 100 % 100),
                                                static_cast<int>(*date % 100),
                                                static_cast<int>(*time / 10000),
                                                static_cast<int>(*time / 100 % 100),
                                                static_cast<int>(*time % 100),
                                                0};
            const bool utc = until.size() == 16 && (until[15] == 'Z' || until[15] == 'z');
            // A time without Z is local to the series, not to the viewer; the wrong zone could add
            // or cut off the last meeting.
            const auto at = (utc ? platform::TimeZone::utc() : series_zone).to_instant(local);
            if (!at)
                return out;
            last_ms = *at;
        }
    }
    // Elapsed time, added to each new start, so an occurrence keeps its length even if clocks have
    // changed since the first date.
    const auto duration = item.end ? *item.end - *item.start : Timestamp::duration{};
    std::int64_t seen = 0;
    // With a count the occurrences since the first matter, unless there are no more days than
    // the count (one occurrence a day at most). Evenly spaced ones are worked out at once; the
    // others are counted day by day from the first. Only the asked days are looked at otherwise.
    const bool counting = rule->count && *rule->count <= (to - first).count();
    Day start_at = std::max(first, from);
    if (counting) {
        // On the first date nothing has gone before, so 0 is used without asking;
        // occurrences_before expects a later day.
        if (auto before = start_at > first ? occurrences_before(*rule, first, start_at)
                                           : std::optional<std::int64_t>(0)) {
            // The series ran out before the asked days. Otherwise counting goes on from here: with
            // a count of 10 and 8 dates gone, two more may appear.
            if (*before >= *rule->count)
                return out;
            seen = *before;
        } else {
            start_at = first;
            // The whole stretch is charged to the shared budget before a day is looked at. A
            // series over the length limit is turned away first and costs nothing.
            if ((to - first).count() > longest_series_days || (budget -= (to - first).count()) < 0)
                return out;
        }
    }
    for (Day day = start_at; day <= to; day += std::chrono::days{1}) {
        // The first date is an occurrence even if the rule does not name its weekday, as when a
        // rule for Mondays begins on a Wednesday.
        const bool occurs = day == first || repeats_on(*rule, first, day);
        if (!occurs)
            continue;
        // Must come before the tests that skip a date, since skipped dates use up the count too.
        if (counting && ++seen > *rule->count)
            break;
        if (last_day && day > *last_day)
            break;
        if (day < from)
            continue;
        // Moves the first start by calendar days in the series' zone, not by multiples of 24
        // hours, so that a 09:00 meeting stays at 09:00 after a clock change.
        const auto start =
            intel::add_calendar_days(*item.start, (day - first).count(), series_zone);
        if (last_ms && ms_of(start) > *last_ms)
            break;
        // A date left out of the series is still counted by it, but not shown.
        const bool excluded = std::ranges::any_of(item.excludedStarts, [&](Timestamp left_out) {
            // A timed occurrence is left out by its exact start; for an all-day one the date is
            // enough, whatever time the exclusion carries.
            return left_out == start ||
                   (item.isAllDay && day_of(series_zone.to_local(ms_of(left_out))) == day);
        });
        if (excluded)
            continue;
        // The copy keeps the id of the series, from which occurrence_replaced builds its key.
        DetectedItem occurrence = item;
        occurrence.start = start;
        if (item.end)
            occurrence.end = start + duration;
        // Hidden occurrences do not use up `most`, so item_as_listed, which asks for one, moves on
        // to the next date still in place.
        if (hidden && hidden(occurrence))
            continue;
        out.push_back(std::move(occurrence));
        if (out.size() >= most)
            break;
    }
    return out;
}

// Whether an invitation moved or cancelled this occurrence of a series: that invitation is an
// item of its own, keyed by the series' key and the occurrence it replaces, and the series no
// longer shows the occurrence.
bool occurrence_replaced(const store::MailStore& store, const DetectedItem& occurrence)
{
    if (!occurrence.start || !occurrence.id.starts_with("meeting|uid:"))
        return false;
    auto found = store::detected_item(store, occurrence.id + "|" +
                                                 core::ical_utc_timestamp(*occurrence.start));
    // A failed read counts as not replaced, so the occurrence stays listed.
    return found && found->has_value();
}

// The occurrences from the day before `now` to the day after.
std::vector<DetectedItem> occurrences_around(const DetectedItem& item, Timestamp now,
                                             const platform::TimeZone& zone, std::int64_t& budget)
{
    // The extra day on each side is needed because these dates are those of the meeting's zone: a
    // meeting held today for the viewer may carry yesterday's or tomorrow's date there. The
    // caller's own date test removes the surplus.
    return occurrences_near(item, now, zone, budget, 1, 1, std::numeric_limits<std::size_t>::max());
}

// The wording of a title the travel rules wrote, when the stored title is still exactly
// that wording with the item's own values.
std::optional<views::TitleWordsView> travel_title_words(const DetectedItem& item)
{
    // Compares the rebuilt English title in full, so a title worded in any other way gives no
    // words.
    const auto words = [&](std::string kind, std::vector<std::string> values,
                           const std::string& english) -> std::optional<views::TitleWordsView> {
        if (english != item.title)
            return std::nullopt;
        return views::TitleWordsView{std::move(kind), std::move(values)};
    };
    const auto& travel = item.travel;
    if (item.kind == DetectedKind::flight && travel && travel->number) {
        const auto& number = *travel->number;
        if (travel->to)
            return words("flightTo", {travel->to->name, number},
                         "Flight to " + travel->to->name + " (" + number + ")");
        return words("flight", {number}, "Flight " + number);
    }
    if (item.kind == DetectedKind::train && travel && travel->to) {
        const auto& to = travel->to->name;
        if (travel->number)
            return words("trainToNumber", {to, *travel->number},
                         "Train to " + to + " (" + *travel->number + ")");
        return words("trainTo", {to}, "Train to " + to);
    }
    constexpr std::string_view stay_at = "Stay at ";
    // Recognised by its prefix, with the rest taken as the name. The size test keeps out a title
    // that ends right after the prefix and would give an empty name.
    if (item.kind == DetectedKind::stay && item.title.starts_with(stay_at) &&
        item.title.size() > stay_at.size()) {
        auto name = item.title.substr(stay_at.size());
        // This is placeholder text, not a name, so it gets a kind of its own with no values to
        // fill in.
        if (name == "your booking")
            return views::TitleWordsView{"stayAtYourBooking", {}};
        return views::TitleWordsView{"stayAt", {std::move(name)}};
    }
    // A parcel the mail names no item for, a hired car, a meeting and a bill: the rules word
    // these too.
    constexpr std::string_view parcel_from = "Parcel from ";
    if (item.kind == DetectedKind::delivery && item.delivery && !item.delivery->item &&
        item.title.starts_with(parcel_from) && item.title.size() > parcel_from.size()) {
        auto name = item.title.substr(parcel_from.size());
        if (name == "a sender")
            return views::TitleWordsView{"parcelFromSomeone", {}};
        return views::TitleWordsView{"parcelFrom", {std::move(name)}};
    }
    constexpr std::string_view car_hire = "Car hire: ";
    if (item.kind == DetectedKind::carRental && item.title.starts_with(car_hire) &&
        item.title.size() > car_hire.size())
        return views::TitleWordsView{"carHire", {item.title.substr(car_hire.size())}};
    if (item.kind == DetectedKind::meeting) {
        // The meeting rules name a meeting by the word the mail used for it, with the sender's
        // first name when there is one.
        static constexpr std::array<std::string_view, 12> meeting_words = {
            "meeting",     "call", "sync", "review",  "catch-up", "catch up",
            "1:1",         "interview", "appointment", "demo", "standup", "stand-up"};
        const std::string first_name = intel::first_word(item.source.sender);
        for (const auto word : meeting_words) {
            std::string label(word);
            // The cast is required, since toupper is undefined for negative char values. A label
            // such as 1:1 starts with a digit and stays as it is.
            label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
            // The whole title must match, so "Review of the budget" is not taken for the bare
            // word.
            if (item.title == label)
                return views::TitleWordsView{"meeting", {std::string(word)}};
            if (!first_name.empty() && item.title == label + " with " + first_name)
                return views::TitleWordsView{"meetingWith", {std::string(word), first_name}};
        }
    }
    if (item.kind == DetectedKind::task) {
        constexpr std::string_view pay_invoice = "Pay invoice ";
        if (item.title.starts_with(pay_invoice)) {
            // Only an invoice number as the rules find one: capitals, digits and hyphens.
            auto number = item.title.substr(pay_invoice.size());
            // "Pay invoice INV-204" qualifies; "Pay invoice tomorrow" has small letters, so it
            // gets no words.
            const bool is_number =
                number.size() >= 3 && number.front() != '-' &&
                std::ranges::all_of(number, [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                });
            if (is_number)
                return views::TitleWordsView{"payInvoice", {std::move(number)}};
        }
        if (item.title == "Pay the invoice")
            return views::TitleWordsView{"payTheInvoice", {}};
        const auto& sender = item.source.sender;
        if (!sender.empty() && item.title == "Pay " + sender + " invoice")
            return views::TitleWordsView{"payInvoiceFrom", {sender}};
    }
    return std::nullopt;
}

} // namespace

// Gives a repeating meeting the date to list it under: its first occurrence from today on that no
// other invitation has replaced. Items that do not repeat, or whose rule is not worked out, come
// back unchanged. The search goes by day, so today's occurrence is returned even after it has
// ended.
std::optional<DetectedItem> item_as_listed(const store::MailStore& store, const DetectedItem& item,
                                           Timestamp now, const platform::TimeZone& zone)
{
    if (item.kind != DetectedKind::meeting || !item.recurrence ||
        !read_repeat_rule(*item.recurrence))
        return item;
    // Far enough for a yearly series that skips a leap day.
    constexpr int days_ahead = 8 * 366;
    // A fresh budget for a single series. The limit of 36,600 days per series is lower, so it is
    // the one that applies here.
    std::int64_t budget = counted_days_budget;
    auto next = occurrences_near(
        item, now, zone, budget, 0, days_ahead, 1,
        [&](const DetectedItem& occurrence) { return occurrence_replaced(store, occurrence); });
    if (next.empty()) {
        // A series that starts later than that shows its first date.
        if (item.start && *item.start > now)
            return item;
        return std::nullopt;
    }
    return std::move(next.front());
}

// Converts an item for the interface, with instants as milliseconds. The message id is passed
// separately, so the caller chooses which message the entry names; the Today sections and trips
// pass the item's own source.
views::DetectedItemView detected_item_view(const DetectedItem& item, const std::string& message_id,
                                           std::optional<Timestamp> added_at)
{
    views::DetectedItemView view;
    view.id = item.id;
    view.kind = item.kind;
    view.title = item.title;
    if (item.start)
        view.startMs = ms_of(*item.start);
    if (item.end)
        view.endMs = ms_of(*item.end);
    view.isAllDay = item.isAllDay;
    // A zone the platform cannot look up is left out of the view.
    if (item.timeZone && platform::TimeZone::named(*item.timeZone))
        view.timeZone = item.timeZone;
    view.location = item.location;
    view.videoLink = item.videoLink;
    if (item.delivery)
        view.deliveryStatus = item.delivery->status;
    view.details = core::travel_details_text(item);
    for (auto& line : core::travel_detail_lines(item))
        view.detailLines.push_back({std::string(line.kind), std::move(line.value)});
    view.titleWords = travel_title_words(item);
    view.repeats = item.recurrence.has_value();
    view.messageId = message_id;
    if (added_at)
        view.addedAtMs = ms_of(*added_at);
    return view;
}

// Finds the city by its position in a comma-separated address. With three or more parts it takes
// the last but one, expecting a country at the end: "Grand Hotel, Calle Mayor 4, Madrid, Spain"
// gives Madrid. With two it takes the second, so "Grand Hotel, Madrid" gives Madrid as well.
std::optional<std::string> location_city(const std::optional<std::string>& location)
{
    if (!location)
        return std::nullopt;
    std::vector<std::string> parts;
    // Blank parts are dropped before counting, since a trailing comma would otherwise shift which
    // part is taken.
    for (auto part : core::unicode::split_view(core::trim_white_space(*location), ','))
        if (auto trimmed = core::trim_white_space(part); !trimmed.empty())
            parts.emplace_back(trimmed);
    if (parts.empty())
        return std::nullopt;
    if (parts.size() == 1)
        return parts[0];
    if (parts.size() == 2)
        return parts[1];
    return parts[parts.size() - 2];
}

// Prefers the destination of the first journey that has one, then the city of the first stay with
// a location, then the first item's title. The list must not be empty, because that last resort
// reads its front.
std::string trip_title(const std::vector<DetectedItem>& items)
{
    for (const auto& item : items) {
        if (!is_journey(item.kind) || !item.travel || !item.travel->to)
            continue;
        const auto& to = *item.travel->to;
        std::string title;
        for (auto piece : core::unicode::split_view(to.name, ' ')) {
            // "Munich Airport" becomes "Munich". Pieces are compared in lower case but added as
            // written.
            if (piece.empty() || is_stop_word(core::to_lower_unicode(piece)))
                continue;
            if (!title.empty())
                title += ' ';
            title += piece;
        }
        if (!title.empty())
            return title;
        // Reached when the name has nothing but stop words, such as "Central Station".
        return to.code ? *to.code : to.name;
    }
    bool travel = std::any_of(items.begin(), items.end(), [](const DetectedItem& item) {
        return item.kind == DetectedKind::stay || is_journey(item.kind);
    });
    if (travel)
        for (const auto& item : items)
            if (item.kind == DetectedKind::stay)
                if (auto city = location_city(item.location))
                    return *city;
    return items.front().title;
}

// Reads the thread lists and the detected items first, and returns an error text if one of those
// reads fails. A focus_bound can extend how far ahead trips are looked for, but does not shorten
// it.
std::expected<TodayOverview, std::string>
upcoming_items_and_trips(const store::MailStore& store, Timestamp now,
                         std::optional<Timestamp> focus_bound, const platform::TimeZone& zone)
{
    auto failed = [](const store::StoreError& error) {
        return std::unexpected(std::string(database_read_prefix) +
                               store::format_store_error(error));
    };
    const auto today = intel::add_days_in_zone(now, 0, zone);
    auto needs_reply =
        store::list_threads(store, store::ThreadFilter::fixed(store::ThreadFilterKind::needsReply),
                            std::nullopt, thread_list_size);
    if (!needs_reply)
        return failed(needs_reply.error());
    auto waiting_on =
        store::list_threads(store, store::ThreadFilter::fixed(store::ThreadFilterKind::waitingOn),
                            std::nullopt, thread_list_size);
    if (!waiting_on)
        return failed(waiting_on.error());

    // Reaches back two days so that a parcel expected then and not yet delivered is still listed.
    const auto window_start = intel::add_days_in_zone(now, -2, zone);
    auto stretched = intel::add_days_in_zone(now, 31, zone);
    if (focus_bound)
        stretched = std::max(stretched, *focus_bound);
    // A trip that begins just inside the horizon may have its return leg 30 days later. Without
    // these extra days that leg would not be loaded and the trip would seem to end with the
    // outward journey.
    const auto window_end = intel::add_calendar_days(stretched, 30, zone);
    using C = store::DetectedItemCondition;
    // The items of a removed account stay in the store until the detection task tidies it on
    // the program's next start: they are not shown meanwhile.
    static constexpr std::array<C, 6> conditions = {
        C::notCancelled, C::notDismissed,         C::endsAtOrAfterOrRepeats,
        C::startsBefore, C::notOnlyInTrashOrJunk, C::ofExistingAccount};
    // Values for the two conditions that compare dates, in the order they stand above:
    // window_start for the end test, window_end for the start test.
    const std::array<platform::SqlValue, 2> bounds = {platform::SqlValue(ms_of(window_start)),
                                                      platform::SqlValue(ms_of(window_end))};
    // Each conversation a task names, as it is now: one that merged into another names the
    // surviving one.
    std::map<std::string, std::string> task_threads;
    // Items and aliases are read in one transaction, so that a merge of conversations cannot fall
    // between the two reads.
    auto read = store.read_transaction(
        [&](platform::Connection& db) -> store::StoreResult<std::vector<DetectedItem>> {
            auto found = store::query_detected_items(db, conditions, bounds);
            if (!found)
                return found;
            for (const auto& item : *found) {
                const auto& thread = item.source.threadId;
                // The aliases serve first_listing, which handles tasks, so other kinds are passed
                // over. A conversation is looked up once, however many tasks name it.
                if (item.kind != DetectedKind::task || task_threads.contains(thread))
                    continue;
                auto canonical = db.query_optional<std::string>(
                    "SELECT canonicalID FROM threadAlias WHERE threadID = ?", thread);
                if (!canonical)
                    return std::unexpected(store::StoreError(canonical.error()));
                task_threads[thread] = canonical->value_or(thread);
            }
            return found;
        });
    if (!read)
        return failed(read.error());
    std::vector<DetectedItem> items;
    for (auto& item : *read)
        if (!item.isCancelled)
            items.push_back(std::move(item));

    TodayOverview overview;
    // Points into the two lists, which must outlive it. A conversation in both gets the waitingOn
    // copy, as that loop runs last, so both sections show the same row.
    std::map<std::string, const store::Conversation*> rows;
    for (const auto& c : *needs_reply)
        rows[c.threadId] = &c;
    for (const auto& c : *waiting_on)
        rows[c.threadId] = &c;
    auto thread_section = [&](TodaySectionKind kind, const std::vector<store::Conversation>& list) {
        if (list.empty())
            return;
        views::TodaySectionView section;
        section.kind = kind;
        for (std::size_t i = 0; i < list.size() && i < section_entries; ++i)
            section.threads.push_back(thread_row_view(*rows[list[i].threadId]));
        section.total = count_of(list.size());
        overview.sections.push_back(std::move(section));
    };
    thread_section(TodaySectionKind::needsReply, *needs_reply);
    thread_section(TodaySectionKind::waitingOn, *waiting_on);

    const auto today_key = intel::local_date_key(now, zone);
    const auto week_end = intel::add_days_in_zone(now, 7, zone);
    const auto parcels_end = intel::add_days_in_zone(now, 8, zone);
    // A repeating meeting is stored with its first date; it shows on each day it repeats on.
    std::vector<DetectedItem> repeated;
    // The expanded series, by their address in items. The later loop skips them, or a stored first
    // date that is today would be listed beside its own occurrence.
    std::set<const DetectedItem*> series;
    // Shared by the series below. At the longest stretch of 36,600 days each, 27 series counted
    // day by day fit into it.
    std::int64_t budget = counted_days_budget;
    for (const auto& item : items) {
        if (item.kind != DetectedKind::meeting || !item.recurrence ||
            !read_repeat_rule(*item.recurrence))
            continue;
        series.insert(&item);
        for (auto& occurrence : occurrences_around(item, now, zone, budget))
            repeated.push_back(std::move(occurrence));
    }
    const auto meets_today = [&](const DetectedItem& item) {
        // Goes by the viewer's date of the start, which must be set. A meeting from 10:00 to 11:00
        // is still listed at 10:30; one without an end drops out once its start has passed.
        return intel::local_date_key(*item.start, zone) == today_key &&
               (item.isAllDay || end_or_start(item) >= now);
    };
    // These point into repeated and items, so neither may grow or be reordered from here on.
    std::vector<const DetectedItem*> meetings, deadlines, parcels;
    // Two conversations that merged may each have yielded the same task: it is listed once.
    std::set<std::pair<std::string, std::string>> listed_tasks;
    const auto first_listing = [&](const DetectedItem& item) {
        // Checking also claims the task, so this must follow the date tests: a copy outside the
        // range would otherwise use up the place of one inside it. Tasks with an empty key are not
        // compared.
        const auto key = store::task_key_without_thread(item.id);
        const auto& thread = task_threads[item.source.threadId];
        return key.empty() || listed_tasks.emplace(std::string(key), thread).second;
    };
    // The date test comes first because the second test reads the store.
    for (const auto& occurrence : repeated)
        if (meets_today(occurrence) && !occurrence_replaced(store, occurrence))
            meetings.push_back(&occurrence);
    for (const auto& item : items) {
        if (!item.start)
            continue;
        const auto start = *item.start;
        if (item.kind == DetectedKind::meeting) {
            // A meeting whose repeat rule is not worked out is not in series and is judged here by
            // its stored date.
            if (!series.contains(&item) && meets_today(item))
                meetings.push_back(&item);
        } else if (item.kind == DetectedKind::task && start < week_end &&
                   (start >= now || (item.isAllDay && start >= today))) {
            // A bill or task due today is stored at the day's 00:00: it stays due all day.
            if (first_listing(item))
                deadlines.push_back(&item);
        } else if (item.kind == DetectedKind::delivery && start >= window_start &&
                 start < parcels_end &&
                 !(item.delivery && item.delivery->status == core::DeliveryStatus::delivered))
            parcels.push_back(&item);
    }
    // The order of the pairs is the order of the sections, which follow the two thread sections.
    for (auto [kind, list] : {std::pair{TodaySectionKind::meetings, &meetings},
                              std::pair{TodaySectionKind::deadlines, &deadlines},
                              std::pair{TodaySectionKind::parcels, &parcels}})
        if (!list->empty())
            overview.sections.push_back(item_section(kind, *list));

    auto trip_horizon = intel::add_days_in_zone(now, 30, zone);
    if (focus_bound)
        trip_horizon = std::max(trip_horizon, *focus_bound);
    // Trips are formed from the whole window and filtered afterwards. Dropping items first would
    // cut off legs beyond the horizon and change how the rest group together.
    for (auto& trip : form_trips(items, zone)) {
        views::TripView view;
        // The first item's id doubles as the trip's, so it changes when an earlier item joins.
        view.id = trip.items.front().id;
        view.title = trip_title(trip.items);
        Timestamp first = *trip.items.front().start;
        Timestamp last = end_or_start(trip.items.front());
        for (const auto& item : trip.items) {
            first = std::min(first, *item.start);
            // The last item need not end last: a long stay may outlast a booking that starts after
            // it.
            last = std::max(last, end_or_start(item));
            view.items.push_back(detected_item_view(item, source_message(item), std::nullopt));
            view.threadIds.push_back(item.source.threadId);
        }
        // A trip under way stays until its latest end has passed, with the items already behind it
        // still in the view.
        if (last < now || first >= trip_horizon)
            continue;
        view.startMs = ms_of(first);
        view.endMs = ms_of(last);
        overview.trips.push_back(std::move(view));
    }
    return overview;
}

} // namespace wh::api
