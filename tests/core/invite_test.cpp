/*
 * Feeds short iCalendar texts to parse_invitation_in_zone and compares the start, end, addresses
 * and other fields it returns with exact expected values, then checks the text of the replies
 * built from an event. Most tests are tables: a helper wraps a row's lines in a calendar, the
 * parser reads it with a fallback zone, and the row's input is printed when a check fails. The
 * tests share only two constant zones, so they can run in any order. One test goes further and
 * writes the parsed invitation back to calendar text, to check that the dates written there are
 * well formed.
 */
#include "core/invite.hpp"
#include "core/detected.hpp"
#include "core/records.hpp"

#include <gtest/gtest.h>
#include <regex>

namespace wh::core {
namespace {

// Turns an expected time into a Timestamp. The result is dereferenced unchecked, so the text must
// be a valid UTC time such as 2025-03-10T08:00:00Z.
Timestamp at(const char* text)
{
    return *platform::parse_utc_timestamp(text);
}

const platform::TimeZone utc = platform::TimeZone::utc();
// Serves as the fallback zone in many tests because it differs from UTC: 09:00 without a usable
// zone on 10 March 2025 becomes 13:00Z, as summer time (UTC-4) began the day before. A result of
// 13:00Z therefore shows that the zone in the text was not used.
const platform::TimeZone new_york = *platform::TimeZone::named("America/New_York");

// The closing END:VEVENT is appended directly, so event_lines must end with a line break or its
// last property would run into it. The lines end in a bare LF here, while other tests use CRLF, so
// the reader has to take both.
std::string calendar(std::string_view event_lines)
{
    return "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\n" + std::string(event_lines) +
           "END:VEVENT\nEND:VCALENDAR\n";
}

TEST(InvitationReading, UnfoldingRemovesExactlyOneWhiteSpaceCharacter)
{
    // Both members hold C++ escapes, so a backslash in the calendar text is written twice here. In
    // the last row an unknown escape (\q) and a backslash at the very end come through unchanged,
    // while \N gives a line break just as \n does.
    struct Case {
        const char* folded;
        const char* summary;
    } cases[] = {
        {"SUMMARY:Team\n meeting\n", "Teammeeting"},
        {"SUMMARY:Team\n  meeting\n", "Team meeting"},
        {"SUMMARY:Team\r\n\tmeeting\r\n", "Teammeeting"},
        // An escaped backslash is never the start of another escape.
        {"SUMMARY:a\\\\nb\n", "a\\nb"},
        {"SUMMARY:\\\\\\\\files\\\\new\\, room 2\n", "\\\\files\\new, room 2"},
        {"SUMMARY:x\\, y\\; z\\Nw\\q\\\n", "x, y; z\nw\\q\\"},
    };
    for (const auto& c : cases) {
        // A start is put in front of the summary because an event without a readable DTSTART gives
        // no invitation at all, and the summary could not be checked.
        const auto invite = parse_invitation_in_zone(
            calendar(std::string("DTSTART:20250310T090000Z\n") + c.folded), utc);
        ASSERT_TRUE(invite) << c.folded;
        EXPECT_EQ(invite->summary, c.summary) << c.folded;
    }
}

TEST(InvitationReading, StartTimesAndZones)
{
    // The rows are read with New York as fallback. A zone name the system knows is also found
    // behind the two known prefixes, but not behind others: /custom/UTC gives 13:00Z, not 09:00Z.
    // An all-day date starts at midnight in the fallback zone, 04:00Z, and a time written after
    // VALUE=DATE is ignored.
    struct Case {
        const char* line;
        std::optional<const char*> start; // none: no invitation
        bool all_day;
    } cases[] = {
        {"DTSTART;TZID=Europe/Berlin:20250310T090000", "2025-03-10T08:00:00Z", false},
        {"DTSTART;TZID=W. Europe Standard Time:20250310T090000", "2025-03-10T13:00:00Z", false},
        // The prefixes Evolution and older Thunderbird put in front of a zone name.
        {"DTSTART;TZID=/freeassociation.sourceforge.net/Tzfile/Europe/Berlin:20250310T090000",
         "2025-03-10T08:00:00Z", false},
        {"DTSTART;TZID=/mozilla.org/20070129_1/America/Argentina/Buenos_Aires:20250310T090000",
         "2025-03-10T12:00:00Z", false},
        {"DTSTART;TZID=/custom/UTC:20250310T090000", "2025-03-10T13:00:00Z", false},
        {"DTSTART;TZID=Custom/Europe/Berlin:20250310T090000", "2025-03-10T13:00:00Z", false},
        {"DTSTART:20250310T090000", "2025-03-10T13:00:00Z", false}, // floating: fallback zone
        {"DTSTART:20250310T090000Z", "2025-03-10T09:00:00Z", false},
        {"DTSTART;VALUE=DATE:20250310", "2025-03-10T04:00:00Z", true},
        {"DTSTART:20250310", "2025-03-10T04:00:00Z", true},
        {"DTSTART;VALUE=DATE:20250310T235959Z", "2025-03-10T04:00:00Z", true},
        {"DTSTART:20250310T090000+0100", std::nullopt, false},
        {"DTSTART:20250230T090000Z", std::nullopt, false},
        {"DTSTART:20240229T090000Z", "2024-02-29T09:00:00Z", false},
        {"DTSTART:25000310T090000Z", "2500-03-10T09:00:00Z", false}, // far dates do not wrap
        {"DTSTART:16000310T090000Z", "1600-03-10T09:00:00Z", false},
        {"DTSTART:20250310T240000Z", std::nullopt, false},
        {"DTSTART:20250310T235960Z", std::nullopt, false},
        {"DTSTART:2025031OT090000Z", std::nullopt, false},
        {"X-NO-START:1", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto invite =
            parse_invitation_in_zone(calendar(std::string(c.line) + "\n"), new_york);
        // Rows without a start have nothing more to compare, and going on would dereference an
        // empty optional.
        if (!c.start) {
            EXPECT_FALSE(invite) << c.line;
            continue;
        }
        // ASSERT leaves the whole test at the first failure, which keeps the lines below from
        // reading an empty invitation. The later rows are then not checked.
        ASSERT_TRUE(invite) << c.line;
        EXPECT_EQ(invite->start, at(*c.start)) << c.line;
        EXPECT_EQ(invite->isAllDay, c.all_day) << c.line;
    }
}

// Central European time as Exchange defines it in a calendar, under the name `tzid`.
std::string central_european_zone(const std::string& tzid)
{
    // Both changes fall at the same moment, 01:00Z: 03:00 at +0200 in October and 02:00 at +0100
    // in March. BYDAY=-1SU means the last Sunday of the month. The name goes in without quotes, as
    // a property value needs none even when it holds colons or commas.
    return "BEGIN:VTIMEZONE\r\nTZID:" + tzid +
           "\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\n"
           "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
           "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\n"
           "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
           "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
}

// Outlook and Exchange name their zones in their own way and define them in the calendar.
TEST(InvitationReading, ZonesTheCalendarDefines)
{
    const std::string europe = central_european_zone("W. Europe Standard Time");
    // Counts its Sundays from the start of the month, the second in March and the first in
    // November, where the European zone counts from the end. Together they cover both signs of
    // BYDAY.
    const std::string pacific = "BEGIN:VTIMEZONE\r\nTZID:Pacific Standard Time\r\n"
                                "BEGIN:STANDARD\r\nDTSTART:16010101T020000\r\n"
                                "TZOFFSETFROM:-0700\r\nTZOFFSETTO:-0800\r\n"
                                "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\r\nEND:STANDARD\r\n"
                                "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\n"
                                "TZOFFSETFROM:-0800\r\nTZOFFSETTO:-0700\r\n"
                                "RRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\r\nEND:DAYLIGHT\r\n"
                                "END:VTIMEZONE\r\n";
    // Has one observance, equal offsets and no RRULE, so +0530 holds all year: 09:00 becomes
    // 03:30Z.
    const std::string india = "BEGIN:VTIMEZONE\r\nTZID:India Standard Time\r\nBEGIN:STANDARD\r\n"
                              "DTSTART:16010101T000000\r\nTZOFFSETFROM:+0530\r\n"
                              "TZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    // A hostile calendar may define a zone with endless observances, or endless zones: every
    // time read walks them, so past a sane count they are not used.
    const auto india_observed = [&](int times) {
        std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Many\r\n";
        // Copies the block from BEGIN:STANDARD up to, but not including, END:VTIMEZONE, so the
        // zone ends up with exactly `times` observances. They are identical, which leaves the
        // count as the only difference between the rows: 200 still gives 03:30Z, 201 falls back to
        // 13:00Z.
        for (int i = 0; i < times; ++i)
            zone += india.substr(india.find("BEGIN:STANDARD"), india.find("END:VTIMEZONE") -
                                                                   india.find("BEGIN:STANDARD"));
        return zone + "END:VTIMEZONE\r\n";
    };
    std::string many_zones;
    // Makes Zone 0 to Zone 99, which fills the limit exactly. With the Indian zone added as number
    // 101, Zone 99 is still found but the Indian one is not, so the zones that come first are the
    // ones kept.
    for (int i = 0; i < 100; ++i)
        many_zones += central_european_zone("Zone " + std::to_string(i));
    // The start is passed without its final line break, which is added here. A caller can
    // therefore pass several lines at once, as the check with a DTEND further down does.
    const auto event = [](std::string_view zones, std::string_view start) {
        return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n" + std::string(zones) +
               "BEGIN:VEVENT\r\nUID:1\r\n" + std::string(start) +
               "\r\nSUMMARY:Review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    struct Case {
        std::string zones;
        const char* start;
        const char* expected;
    } cases[] = {
        {europe, "DTSTART;TZID=W. Europe Standard Time:20250310T090000", "2025-03-10T08:00:00Z"},
        {europe, "DTSTART;TZID=\"W. Europe Standard Time\":20250710T090000",
         "2025-07-10T07:00:00Z"},
        // The last Sunday of March and of October, on either side of the change.
        {europe, "DTSTART;TZID=W. Europe Standard Time:20250330T010000", "2025-03-30T00:00:00Z"},
        {europe, "DTSTART;TZID=W. Europe Standard Time:20250330T040000", "2025-03-30T02:00:00Z"},
        {europe, "DTSTART;TZID=W. Europe Standard Time:20251026T040000", "2025-10-26T03:00:00Z"},
        // A time the clocks skip moves forward by the skipped hour, as in a zone the system
        // knows; a time the clocks repeat takes the earlier of its two moments.
        {europe, "DTSTART;TZID=W. Europe Standard Time:20250330T023000", "2025-03-30T01:30:00Z"},
        {europe, "DTSTART;TZID=W. Europe Standard Time:20251026T023000", "2025-10-26T00:30:00Z"},
        {pacific, "DTSTART;TZID=Pacific Standard Time:20250309T023000", "2025-03-09T10:30:00Z"},
        {pacific + europe, "DTSTART;TZID=Pacific Standard Time:20250310T090000",
         "2025-03-10T16:00:00Z"},
        {pacific, "DTSTART;TZID=Pacific Standard Time:20250120T090000", "2025-01-20T17:00:00Z"},
        {india, "DTSTART;TZID=India Standard Time:20250310T090000", "2025-03-10T03:30:00Z"},
        // A name the system knows keeps its own rules.
        {"BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
         "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
         "DTSTART;TZID=Europe/Berlin:20250310T090000", "2025-03-10T08:00:00Z"},
        // Definitions this reader cannot follow, or none for the name, leave the fallback zone.
        {europe, "DTSTART;TZID=Romance Standard Time:20250310T090000", "2025-03-10T13:00:00Z"},
        {"BEGIN:VTIMEZONE\r\nTZID:Odd\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
         "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=MONTHLY;BYDAY=1SU\r\n"
         "END:STANDARD\r\nEND:VTIMEZONE\r\n",
         "DTSTART;TZID=Odd:20250310T090000", "2025-03-10T13:00:00Z"},
        {"BEGIN:VTIMEZONE\r\nTZID:Odd\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
         "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+9900\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
         "DTSTART;TZID=Odd:20250310T090000", "2025-03-10T13:00:00Z"},
        {india_observed(200), "DTSTART;TZID=Many:20250310T090000", "2025-03-10T03:30:00Z"},
        {india_observed(201), "DTSTART;TZID=Many:20250310T090000", "2025-03-10T13:00:00Z"},
        {many_zones + india, "DTSTART;TZID=Zone 99:20250310T090000", "2025-03-10T08:00:00Z"},
        {many_zones + india, "DTSTART;TZID=India Standard Time:20250310T090000",
         "2025-03-10T13:00:00Z"},
        // A definition never closed does not swallow the event.
        {"BEGIN:VTIMEZONE\r\nTZID:Odd\r\nBEGIN:STANDARD\r\n", "DTSTART:20250310T090000Z",
         "2025-03-10T09:00:00Z"},
    };
    // Traced for the skipped hour: 02:30 on 30 March does not exist in Berlin, so it is read at
    // the old offset +0100 and gives 01:30Z, which is 03:30 on the new clock. The repeated 02:30
    // on 26 October could be 00:30Z or 01:30Z, and the earlier is expected.
    for (const auto& c : cases) {
        const auto invite = parse_invitation_in_zone(event(c.zones, c.start), new_york);
        ASSERT_TRUE(invite) << c.start;
        EXPECT_EQ(invite->start, at(c.expected)) << c.start;
        // Summary and method stand on either side of the zone definitions, so these two checks
        // show that a broken, unclosed or oversized definition does not disturb the reading around
        // it.
        EXPECT_EQ(invite->summary, "Review") << c.start;
        EXPECT_EQ(invite->method, "REQUEST") << c.start;
    }
    // The end goes through the calendar's own zone definitions like the start: 10:00 in July at
    // +0200 is 08:00Z.
    const auto with_end = parse_invitation_in_zone(
        event(europe, "DTSTART;TZID=W. Europe Standard Time:20250710T090000\r\n"
                      "DTEND;TZID=W. Europe Standard Time:20250710T100000"),
        new_york);
    ASSERT_TRUE(with_end);
    EXPECT_EQ(with_end->end, at("2025-07-10T08:00:00Z"));
}

// An event may give its length instead of its end.
TEST(InvitationReading, EndFromDuration)
{
    // An empty end means that the invitation is still read and only its end is missing. The
    // unreadable lengths are a negative one, one with no parts, hours without the T before them, a
    // number too large, and one that runs into the year 10000.
    struct Case {
        const char* lines;
        std::optional<const char*> end;
    } cases[] = {
        {"DTSTART:20250310T090000Z\nDURATION:PT30M\n", "2025-03-10T09:30:00Z"},
        {"DTSTART:20250310T090000Z\nDURATION:+PT1H30M15S\n", "2025-03-10T10:30:15Z"},
        {"DTSTART:20250310T090000Z\nDURATION:P1DT2H\n", "2025-03-11T11:00:00Z"},
        {"DTSTART;VALUE=DATE:20250310\nDURATION:P3D\n", "2025-03-13T04:00:00Z"},
        // Whole days are calendar days: across the change to summer time one is 23 hours.
        {"DTSTART;VALUE=DATE:20250308\nDURATION:P1W\n", "2025-03-15T04:00:00Z"},
        {"DTSTART;VALUE=DATE:20250308\nDURATION:P2D\n", "2025-03-10T04:00:00Z"},
        // ... on the start's own clock, not the reader's.
        {"DTSTART:20250308T140000Z\nDURATION:P1D\n", "2025-03-09T14:00:00Z"},
        {"DTSTART;TZID=Europe/Berlin:20250329T090000\nDURATION:P1D\n", "2025-03-30T07:00:00Z"},
        // DTEND wins; a length that cannot be read gives no end.
        {"DTSTART:20250310T090000Z\nDTEND:20250310T100000Z\nDURATION:PT5H\n",
         "2025-03-10T10:00:00Z"},
        {"DTSTART:20250310T090000Z\nDURATION:-PT1H\n", std::nullopt},
        {"DTSTART:20250310T090000Z\nDURATION:PT\n", std::nullopt},
        {"DTSTART:20250310T090000Z\nDURATION:P1H\n", std::nullopt},
        {"DTSTART:20250310T090000Z\nDURATION:PT99999999999H\n", std::nullopt},
        {"DTSTART:99991229T090000Z\nDURATION:P3D\n", std::nullopt},
    };
    // Parts that each fit but add up past any date.
    std::string endless = "DTSTART:20250310T090000Z\nDURATION:PT";
    // One part of 1,000,000 hours is about 114 years and fits, but 3000 of them come to some
    // 342,000 years. Checking the parts one by one is not enough, the sum has to be checked too.
    for (int i = 0; i < 3000; ++i)
        endless += "1000000H";
    endless += "\n";
    const auto without_end = parse_invitation_in_zone(calendar(endless), new_york);
    ASSERT_TRUE(without_end);
    EXPECT_FALSE(without_end->end);
    // Traced for P2D from 8 March: midnight in New York is 05:00Z on the 8th but 04:00Z on the
    // 10th, so the two days last 47 hours. The start given in UTC keeps its clock, and its one day
    // is a full 24 hours.
    for (const auto& c : cases) {
        const auto invite = parse_invitation_in_zone(calendar(c.lines), new_york);
        ASSERT_TRUE(invite) << c.lines;
        if (c.end)
            EXPECT_EQ(invite->end, at(*c.end)) << c.lines;
        else
            EXPECT_FALSE(invite->end) << c.lines;
    }
}

TEST(InvitationReading, DatesASeriesLeavesOut)
{
    // The dates are expected in the order of the text, with the values of several EXDATE lines
    // joined into one list. The vectors are compared whole, so a change of order fails the test as
    // well.
    struct Case {
        std::string lines;
        std::vector<const char*> excluded;
    } cases[] = {
        {"DTSTART:20250310T090000Z\nRRULE:FREQ=DAILY\n"
         "EXDATE:20250311T090000Z,20250313T090000Z\nEXDATE:20250315T090000Z\n",
         {"2025-03-11T09:00:00Z", "2025-03-13T09:00:00Z", "2025-03-15T09:00:00Z"}},
        {"DTSTART;TZID=America/New_York:20250310T090000\nRRULE:FREQ=DAILY\n"
         "EXDATE;TZID=America/New_York:20250311T090000\n",
         {"2025-03-11T13:00:00Z"}},
        {"DTSTART;VALUE=DATE:20250310\nRRULE:FREQ=DAILY\nEXDATE;VALUE=DATE:20250312\n",
         {"2025-03-12T04:00:00Z"}},
        // Values that cannot be read are skipped; an event that does not repeat keeps none.
        {"DTSTART:20250310T090000Z\nRRULE:FREQ=DAILY\nEXDATE:soon,20250311T090000Z\n",
         {"2025-03-11T09:00:00Z"}},
        {"DTSTART:20250310T090000Z\nEXDATE:20250311T090000Z\n", {}},
    };
    for (const auto& c : cases) {
        const auto invite = parse_invitation_in_zone(calendar(c.lines), new_york);
        ASSERT_TRUE(invite) << c.lines;
        std::vector<Timestamp> expected;
        for (const char* text : c.excluded)
            expected.push_back(at(text));
        EXPECT_EQ(invite->excludedStarts, expected) << c.lines;
    }

    // A series that leaves out more dates than are kept keeps the first of them.
    std::string many = "DTSTART:20250310T090000Z\nRRULE:FREQ=DAILY\nEXDATE:";
    // The same date is repeated on purpose or not merged either way: the size checked below counts
    // repeated dates one by one, and it shows how many are kept rather than which.
    for (std::size_t i = 0; i < 3 * max_excluded_starts; ++i)
        many += (i > 0 ? "," : "") + std::string("20250311T090000Z");
    const auto invite = parse_invitation_in_zone(calendar(many + "\n"), utc);
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->excludedStarts.size(), max_excluded_starts);
}

// Quoted parameter values may hold ":" and ";"; Exchange names zones "(UTC+01:00) Amsterdam, ...".
TEST(InvitationReading, TimesNoCalendarFileCanHoldAreRefused)
{
    // "-9990101" has eight characters, just like a plain YYYYMMDD date, so a check of the length
    // alone would let it through. An end, recurrence id or series limit out of range is dropped
    // and the event kept, but a start out of range refuses the invitation. The upper bound comes
    // before the year's last day is over: 9999-12-29T09:00Z is accepted as a start, while an end
    // 48 hours later is dropped.
    struct Case {
        const char* lines;
        std::optional<const char*> start; // none: no invitation
        std::optional<const char*> end;   // none: no end of its own
    } cases[] = {
        {"DTSTART:99991229T090000Z\n", "9999-12-29T09:00:00Z", std::nullopt},
        {"DTSTART:00010101T000000Z\nDTEND:00010101T010000Z\n", "0001-01-01T00:00:00Z",
         "0001-01-01T01:00:00Z"},
        // The end a timed or all-day event gets by default would fall in the year 10000.
        {"DTSTART:99991231T230000Z\n", std::nullopt, std::nullopt},
        {"DTSTART;VALUE=DATE:99991231\n", std::nullopt, std::nullopt},
        // Years with a sign are no years a calendar file can write.
        {"DTSTART:-9990101\n", std::nullopt, std::nullopt},
        {"DTSTART:-9990101T090000Z\n", std::nullopt, std::nullopt},
        {"DTSTART:+9990101T090000Z\n", "0999-01-01T09:00:00Z", std::nullopt},
        // Midnight of the year 0 in New York is still the year -1 in UTC.
        {"DTSTART:00000101T000000\n", std::nullopt, std::nullopt},
        {"DTSTART:20250310T090000Z\nDTEND:-9990101T000000Z\n", "2025-03-10T09:00:00Z",
         std::nullopt},
        {"DTSTART:99991229T090000Z\nDURATION:PT48H\n", "9999-12-29T09:00:00Z", std::nullopt},
        {"DTSTART:20250310T090000Z\nRECURRENCE-ID:99991231T235959Z\n", "2025-03-10T09:00:00Z",
         std::nullopt},
        // A series whose end no calendar file can hold is read as a single event.
        {"DTSTART:20250310T090000Z\nRRULE:FREQ=WEEKLY;UNTIL=-9990101\n", "2025-03-10T09:00:00Z",
         std::nullopt},
        {"DTSTART:20250310T090000Z\nRRULE:FREQ=WEEKLY;until=100000101T000000Z\n",
         "2025-03-10T09:00:00Z", std::nullopt},
    };
    // Eight digits, then optionally T with six digits and a Z. regex_match needs the whole value
    // to fit, so a sign or a fifth digit in the year fails.
    const std::regex well_formed(R"(\d{8}(T\d{6}Z?)?)");
    for (const auto& c : cases) {
        const auto invite = parse_invitation_in_zone(calendar(c.lines), new_york);
        if (!c.start) {
            EXPECT_FALSE(invite) << c.lines;
            continue;
        }
        ASSERT_TRUE(invite) << c.lines;
        EXPECT_EQ(invite->start, at(*c.start)) << c.lines;
        if (c.end)
            EXPECT_EQ(invite->end, at(*c.end)) << c.lines;
        else
            EXPECT_FALSE(invite->end) << c.lines;
        EXPECT_FALSE(invite->recurrenceId) << c.lines;
        // The accepted invitation is written out again, because a time can be read without trouble
        // and still turn into text that no calendar reader takes.
        const auto entry = calendar_entry_from_invite(*invite, "t1");
        const auto ics = detected_item_to_ics(entry, at("2025-01-01T00:00:00Z"));
        // Long lines may be folded in the written text, so they are joined first. Otherwise a
        // value could be cut in two and fail the pattern.
        for (const auto& line : unfold_ical_lines(ics)) {
            // Holds for the whole table: most rows have no RRULE, and the two that do have an
            // UNTIL out of range, which drops the rule.
            EXPECT_FALSE(line.starts_with("RRULE")) << c.lines;
            if (!line.starts_with("DTSTART") && !line.starts_with("DTEND"))
                continue;
            // Takes what follows the first colon, so DTSTART;VALUE=DATE:20250310 leaves 20250310.
            // With no colon, npos + 1 wraps to 0 and the whole line is kept, which then fails the
            // pattern.
            const auto value = line.substr(line.find(':') + 1);
            EXPECT_TRUE(std::regex_match(value, well_formed)) << c.lines << " wrote " << line;
        }
    }
}

TEST(InvitationReading, QuotedParameterValuesKeepTheirColonsAndSemicolons)
{
    // The definition carries the name bare and the event carries it in quotes, so the two match
    // only once the quotes are removed. If the parameter were split at its inner colon, the start
    // would fall back to New York and give 13:00Z instead of 08:00Z.
    const std::string zone = central_european_zone("(UTC+01:00) Amsterdam, Berlin");
    const auto invite = parse_invitation_in_zone(
        "BEGIN:VCALENDAR\r\n" + zone +
            "BEGIN:VEVENT\r\n"
            "DTSTART;TZID=\"(UTC+01:00) Amsterdam, Berlin\":20250310T090000\r\n"
            "ORGANIZER;CN=\"Design: Team; "
            "Berlin\";SENT-BY=\"mailto:pa@x.org\":mailto:lead@x.org\r\n"
            "ATTENDEE;CN=\"Doe: Jane\";RSVP=FALSE:mailto:jane@x.org\r\n"
            "SUMMARY;LANGUAGE=en:Review: \"draft\" 2\r\n"
            "X-BROKEN;A=\"open:value\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n",
        new_york);
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->start, at("2025-03-10T08:00:00Z"));
    ASSERT_TRUE(invite->organizer);
    EXPECT_EQ(invite->organizer->name, "Design: Team; Berlin");
    // The address follows the first colon outside quotes. The one inside SENT-BY comes earlier and
    // must not be taken for it.
    EXPECT_EQ(invite->organizer->address, "lead@x.org");
    ASSERT_EQ(invite->attendees.size(), 1u);
    EXPECT_EQ(invite->attendees[0].name, "Doe: Jane");
    EXPECT_EQ(invite->attendees[0].address, "jane@x.org");
    EXPECT_EQ(invite->noReplyAddresses, std::vector<std::string>{"jane@x.org"});
    // Quotes after the separating colon are plain text and stay in the value. The X-BROKEN line
    // with its unclosed quote comes later in the event and does not stop it from being read.
    EXPECT_EQ(invite->summary, "Review: \"draft\" 2");
}

TEST(InvitationReading, OnlyTheFirstEventCounts)
{
    const std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:one\r\n"
                             "DTSTART:20250310T090000Z\r\nDTEND:bad\r\nSUMMARY:First\r\n"
                             "END:VEVENT\r\nMETHOD:CANCEL\r\nBEGIN:VEVENT\r\nUID:two\r\n"
                             "SUMMARY:Second\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const auto invite = parse_invitation_in_zone(text, utc);
    ASSERT_TRUE(invite);
    // The METHOD line stands after the first event and is not used, so the default applies. Taking
    // it would turn the invitation into a cancellation.
    EXPECT_EQ(invite->method, "PUBLISH");
    EXPECT_EQ(invite->uid, "one");
    EXPECT_EQ(invite->summary, "First");
    EXPECT_FALSE(invite->end);
    // The event's own text is kept from BEGIN to END, without a final line break and with the
    // unreadable DTEND still in it. The reply tests below build their answers from text of this
    // shape.
    EXPECT_EQ(invite->eventText, "BEGIN:VEVENT\r\nUID:one\r\nDTSTART:20250310T090000Z\r\n"
                                 "DTEND:bad\r\nSUMMARY:First\r\nEND:VEVENT");
    EXPECT_FALSE(is_cancel_method(invite->method));
    EXPECT_TRUE(is_cancel_method("Cancel"));

    // No END:VEVENT at all: the event runs to the end of the text.
    const auto open = parse_invitation_in_zone(
        "METHOD: REQUEST \nBEGIN:VEVENT\nDTSTART:20250310T090000Z\nLOCATION:\n", utc);
    // Blanks around the method are trimmed, an empty LOCATION counts as none, and a missing
    // summary becomes "Event".
    ASSERT_TRUE(open);
    EXPECT_EQ(open->method, "REQUEST");
    EXPECT_FALSE(open->location);
    EXPECT_EQ(open->summary, "Event");
    // The made-up UID has 36 characters, the length of a UUID written with hyphens.
    EXPECT_EQ(open->uid.size(), 36u);
    EXPECT_EQ(open->uid, to_lower_unicode(open->uid));

    // An event without a UID is the same event at every reading, and another event is another.
    const auto again = parse_invitation_in_zone(
        "METHOD: REQUEST \nBEGIN:VEVENT\nDTSTART:20250310T090000Z\nLOCATION:\n", utc);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uid, open->uid);
    // Only the day differs from the text above, 11 instead of 10 March, and that must be enough to
    // change the UID. A constant UID would pass the check before this one but fail here.
    const auto later = parse_invitation_in_zone(
        "METHOD: REQUEST \nBEGIN:VEVENT\nDTSTART:20250311T090000Z\nLOCATION:\n", utc);
    ASSERT_TRUE(later);
    EXPECT_NE(later->uid, open->uid);

    // An END:VEVENT ahead of the first BEGIN:VEVENT gives no invitation, although the event has a
    // valid date and an event left open is otherwise accepted.
    EXPECT_FALSE(parse_invitation_in_zone("END:VEVENT\nBEGIN:VEVENT\nDTSTART:20250310\n", utc));
}

TEST(InvitationReading, AddressesAndSequence)
{
    const auto invite = parse_invitation_in_zone(
        calendar("DTSTART:20250310T090000Z\n"
                 "ORGANIZER:mailto:Boss@Example.com\n"
                 "ATTENDEE;CN=\"Ann Lee\";RSVP=FALSE:MAILTO:Ann@Example.COM\n"
                 "ATTENDEE;CN=Bob:Mailto:bob@example.com\n"
                 "SEQUENCE: 3 \n"),
        utc);
    ASSERT_TRUE(invite);
    ASSERT_TRUE(invite->organizer);
    // Without a CN the address also serves as the name. The mailto: prefix is removed whatever its
    // case, but the case of the address itself is kept.
    EXPECT_EQ(*invite->organizer, (CalendarAddress{"Boss@Example.com", "Boss@Example.com"}));
    ASSERT_EQ(invite->attendees.size(), 2u);
    EXPECT_EQ(invite->attendees[0], (CalendarAddress{"Ann Lee", "Ann@Example.COM"}));
    EXPECT_EQ(invite->attendees[1], (CalendarAddress{"Bob", "bob@example.com"}));
    // These addresses are stored in lower case while the attendee list keeps the original
    // spelling, so the two match only when case is ignored. Bob has no RSVP parameter and is not
    // listed.
    EXPECT_EQ(invite->noReplyAddresses, std::vector<std::string>{"ann@example.com"});
    EXPECT_EQ(invite->sequence, 3);

    // Text that is no number gives 0, and so does one too large for 64 bits: the last row has
    // twenty digits, while the largest std::int64_t has nineteen. It is not clamped to the
    // maximum. A negative number is kept as it is.
    for (const auto& [line, expected] :
         std::vector<std::pair<std::string, std::int64_t>>{{"SEQUENCE:abc", 0},
                                                           {"SEQUENCE:-2", -2},
                                                           {"SEQUENCE:+4", 4},
                                                           {"SEQUENCE:", 0},
                                                           {"SEQUENCE:99999999999999999999", 0}}) {
        const auto parsed =
            parse_invitation_in_zone(calendar("DTSTART:20250310T090000Z\n" + line + "\n"), utc);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->sequence, expected) << line;
    }
}

TEST(InvitationReply, IsByteExactAndCopiesOnlyTheEventKeyLines)
{
    // Holds lines to be copied and lines to be left out. The lower-case "summary" shows that names
    // match in any case and that the line is copied as written, and DTSTART keeps its zone
    // parameter.
    const std::string event = "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20250310T090000\r\n"
                              "UID:abc\r\nDESCRIPTION:long\r\nX-ALT-DESC:html\r\n"
                              "summary:Plan\r\nRECURRENCE-ID:20250310T080000Z\r\nEND:VEVENT";
    const auto reply = build_invitation_reply(event, InviteAnswer::accepted, "Ann \"the\" Lee",
                                              "ann@example.com", at("2025-03-01T14:30:00Z"));
    // The copied lines keep their order from the event, and DTSTAMP and the answering ATTENDEE
    // follow them. The quotes inside the name are dropped because a quoted parameter value cannot
    // contain any.
    EXPECT_EQ(reply, "BEGIN:VCALENDAR\r\n"
                     "PRODID:-//WrenHollow//Mail//EN\r\n"
                     "VERSION:2.0\r\n"
                     "METHOD:REPLY\r\n"
                     "BEGIN:VEVENT\r\n"
                     "DTSTART;TZID=Europe/Berlin:20250310T090000\r\n"
                     "UID:abc\r\n"
                     "summary:Plan\r\n"
                     "RECURRENCE-ID:20250310T080000Z\r\n"
                     "DTSTAMP:20250301T143000Z\r\n"
                     "ATTENDEE;PARTSTAT=ACCEPTED;CN=\"Ann the Lee\":mailto:ann@example.com\r\n"
                     "END:VEVENT\r\n"
                     "END:VCALENDAR\r\n");

    // Line breaks smuggled into the name, the address or a copied line cannot add properties.
    const auto hostile =
        build_invitation_reply("UID:x\rMETHOD:CANCEL", InviteAnswer::declined, "Eve\r\nATTENDEE:x",
                               "eve@example.com\nX:1", at("2025-03-01T14:30:00Z"));
    // The break characters are removed and the text on both sides is joined, so "UID:x" and
    // "METHOD:CANCEL" become a single UID value. The reply keeps one METHOD line and one ATTENDEE
    // line.
    EXPECT_EQ(hostile,
              "BEGIN:VCALENDAR\r\nPRODID:-//WrenHollow//Mail//EN\r\nVERSION:2.0\r\n"
              "METHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:xMETHOD:CANCEL\r\n"
              "DTSTAMP:20250301T143000Z\r\n"
              "ATTENDEE;PARTSTAT=DECLINED;CN=\"EveATTENDEE:x\":mailto:eve@example.comX:1\r\n"
              "END:VEVENT\r\nEND:VCALENDAR\r\n");
}

// A component inside the event (an alarm with a UID of its own) gives the reply nothing.
TEST(InvitationReply, NestedComponentsAreNotCopied)
{
    // The alarm stands in the middle of the event, so copying has to stop at its BEGIN and start
    // again after its END. The outer SUMMARY and DTSTART come later and must still reach the
    // reply.
    const std::string event = "BEGIN:VEVENT\r\nUID:outer\r\nBEGIN:VALARM\r\nUID:alarm\r\n"
                              "DTSTART:20250310T070000Z\r\nEND:VALARM\r\nSUMMARY:Plan\r\n"
                              "DTSTART:20250310T080000Z\r\nEND:VEVENT";
    const auto reply = build_invitation_reply(event, InviteAnswer::tentative, "Ann",
                                              "ann@example.com", at("2025-03-01T14:30:00Z"));
    EXPECT_EQ(reply, "BEGIN:VCALENDAR\r\nPRODID:-//WrenHollow//Mail//EN\r\nVERSION:2.0\r\n"
                     "METHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:outer\r\nSUMMARY:Plan\r\n"
                     "DTSTART:20250310T080000Z\r\nDTSTAMP:20250301T143000Z\r\n"
                     "ATTENDEE;PARTSTAT=TENTATIVE;CN=\"Ann\":mailto:ann@example.com\r\n"
                     "END:VEVENT\r\nEND:VCALENDAR\r\n");
}

// The answer words must match exactly: "declined" is read, "Declined" is not. The sentence and the
// subject word a tentative answer alike but differ in case, so the two are checked separately.
TEST(InvitationReply, Texts)
{
    EXPECT_EQ(invitation_answer_sentence(InviteAnswer::tentative, "Ann"),
              "Ann tentatively accepted this invitation.");
    EXPECT_EQ(invitation_answer_sentence(InviteAnswer::declined, "Ann"),
              "Ann declined this invitation.");
    EXPECT_EQ(invitation_reply_subject(InviteAnswer::accepted, "Plan"), "Accepted: Plan");
    EXPECT_EQ(invitation_reply_subject(InviteAnswer::tentative, "Plan"),
              "Tentatively accepted: Plan");
    EXPECT_EQ(parse_invite_answer("declined"), InviteAnswer::declined);
    EXPECT_FALSE(parse_invite_answer("Declined"));
}

} // namespace
} // namespace wh::core
