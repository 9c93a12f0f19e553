/*
 * Checks date recognition in message text and day arithmetic against expected results worked out
 * for Berlin, a zone whose days are not all 24 hours long. The tests turn wall-clock times into
 * instants through one helper, and the text tests mostly turn the mentions found back into day
 * keys, so a failure shows a readable date. Reference times are fixed in the tests, which keeps
 * the results independent of the day they run. The later tests cover day steps, the usage window
 * and date formatting with the same zone.
 */
#include "intel/detect/dates.hpp"

#include <gtest/gtest.h>

using namespace wh::intel;
using wh::platform::TimeZone;

namespace {

// The lookup result is dereferenced unchecked, so the tests need this zone to be known where they
// run.
TimeZone berlin()
{
    return *TimeZone::named("Europe/Berlin");
}

// Without an hour and minute this gives midnight, the value the day arithmetic tests compare with.
// Both conversions are dereferenced unchecked, so the arguments must name a time the zone can
// convert.
Timestamp local(const TimeZone& zone, int y, int mo, int d, int h = 0, int mi = 0)
{
    return *timestamp_from_ms(*zone.to_instant({y, mo, d, h, mi, 0, 0}));
}

// Joins the keys in the order the mentions are returned; text without a date gives an empty
// string, which the tables use to mean "no mention".
std::string keys_of(std::string_view text, Timestamp reference, const TimeZone& zone)
{
    std::string out;
    for (const auto& m : find_dates_in_text(text, reference, zone)) {
        if (!out.empty())
            out += ",";
        // The key must be read in the zone used for the search: midnight in Berlin is still the
        // previous day in UTC.
        out += local_date_key(m.at, zone);
    }
    return out;
}

} // namespace

// The rows fix how a missing year is chosen: 3 January, 60 days before the reference, stays in
// 2026, while 2 January, 61 days before, moves to 2027. Numeric dates read day first, so 05/06 is
// 5 June, but 12/25 can only be 25 December. A written date wins over a weekday that disagrees: 5
// March 2026 is a Thursday, yet "Friday 5 March" gives one mention, on the 5th.
TEST(DatesInText, ResolvesMentionsRelativeToTheMessageDay)
{
    const auto zone = berlin();
    const auto wednesday = local(zone, 2026, 3, 4, 15, 30); // Wednesday 4 March 2026
    struct Case {
        const char* text;
        const char* keys;
    } cases[] = {
        {"Meet Friday 5 March", "2026-03-05"},
        {"Friday", "2026-03-06"},
        {"next Friday", "2026-03-13"},
        {"Wednesday", "2026-03-04"},
        {"tomorrow", "2026-03-05"},
        {"tonight", "2026-03-04"},
        {"25 Dec", "2026-12-25"},
        {"2 Jan", "2027-01-02"},
        {"3 Jan", "2026-01-03"},
        {"1 Feb", "2026-02-01"},
        {"may 5", ""},
        {"MAY 5", ""},
        {"May 5", "2026-05-05"},
        {"I sat down", ""},
        {"Sat", "2026-03-07"},
        {"March 10:30", ""},
        {"10 March:", "2026-03-10"},
        {"12/25", "2026-12-25"},
        {"05/06", "2026-06-05"},
        {"13/13", ""},
        {"31/04/2026", ""},
        {"1.2.34.5", ""},
        {"2.5.2026.1", ""},
        {"ref:5/3", ""},
        {"Due:5/3", "2026-03-05"},
        {"05/03/24", "2024-03-05"},
        {"2026-03-12", "2026-03-12"},
        {"29 Feb", ""},
        {"Invoice date: 12 March 2026", ""},
        {"Paid on 3/4", ""},
        {"Delivery 12 March 2026", "2026-03-12"},
        // A year outside the ones the pattern reads still places the date in it.
        {"Founded on March 5, 1850", "1850-03-05"},
        {"Valid to 5 March, 2150.", "2150-03-05"},
        {"5 March 1830", "2026-03-05"},
        {"5 March, 18305", "2026-03-05"},
        {"\xd9\xa1\xd9\xa2/03", ""}, // Arabic-Indic digits
        // German, French, Spanish and Portuguese dates, weekdays and day words.
        {"am Donnerstag, 12. M\u00e4rz 2026 um 10:05 Uhr", "2026-03-12"},
        {"12. MAI", "2026-05-12"},
        {"Dienstag, den 10. Mrz.", "2026-03-10"},
        {"3. Okt 2026", "2026-10-03"},
        {"jeudi 12 mars 2026", "2026-03-12"},
        {"le 1er avril", "2026-04-01"},
        {"jueves, 12 de marzo de 2026", "2026-03-12"},
        {"el 5 de abr.", "2026-04-05"},
        {"quinta-feira, 12 de mar\u00e7o de 2026", "2026-03-12"},
        {"Freitag", "2026-03-06"},
        {"vendredi", "2026-03-06"},
        {"s\u00e1bado", "2026-03-07"},
        {"sexta-feira", "2026-03-06"},
        {"heute", "2026-03-04"},
        {"morgen um 9", "2026-03-05"},
        {"demain", "2026-03-05"},
        {"amanh\u00e3", "2026-03-05"},
        // Words of those languages and English that name no day.
        {"Guten Morgen", ""},
        {"Planet Mars", ""},
        {"3 out of 5", ""},
        {"12 set pieces", ""},
        {"segunda vez", ""},
        {"2 ago", ""},
        {"Maier", ""},
        {"12 maior", ""},
        // German dates without their year, read as dates near the message's day.
        {"Anreise am 12.03.", "2026-03-12"},
        {"Abflug am 2.1. um 10 Uhr", "2027-01-02"},
        {"vom 28.02. bis 3.3.", "2026-02-28,2026-03-03"},
        {"Wir treffen uns um 10.12.", ""},
        {"12.13.", ""},
        {"Version 2.0.", ""},
        {"Kapitel 1.2.3.", ""},
        {"Inhalt\n1.2. Einleitung\n  3.4. Ergebnisse", ""},
        {"Termine:\n12.03. 10 Uhr", "2026-03-12"},
        {"192.168.1.1", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys_of(c.text, wednesday, zone), c.keys) << c.text;

    // The same words found nothing from March 2026, as neither 2026 nor 2027 has a 29 February.
    const auto leap_year = local(zone, 2028, 1, 10);
    EXPECT_EQ(keys_of("29 Feb", leap_year, zone), "2028-02-29");
}

// Offsets count bytes, not characters: the two-byte dot puts "Friday" at byte 9 instead of 8, and
// the three-byte dash puts "5 March" at 26 instead of 23. The end offset is exclusive.
TEST(DatesInText, MentionsKeepByteOffsetsOfTheCallersText)
{
    const auto zone = berlin();
    std::string text = "Due by\xc2\xb7 Friday, then \xe2\x80\x93 5 March";
    auto mentions = find_dates_in_text(text, local(zone, 2026, 3, 4), zone);
    // Stops the test here on a wrong count, since the lines below index both mentions.
    ASSERT_EQ(mentions.size(), 2u);
    EXPECT_EQ(text.substr(mentions[0].start, mentions[0].end - mentions[0].start), "Friday");
    EXPECT_FALSE(mentions[0].isCalendarDate);
    EXPECT_EQ(text.substr(mentions[1].start, mentions[1].end - mentions[1].start), "5 March");
    EXPECT_TRUE(mentions[1].isCalendarDate);
    // Masking keeps the byte length, so positions in the masked text still fit the original.
    EXPECT_EQ(mask_date_text(text).size(), text.size());
}

TEST(DatesInText, PastLabelIsReadOnlyOnTheMentionsOwnLine)
{
    const auto zone = berlin();
    const auto ref = local(zone, 2026, 3, 4);
    EXPECT_EQ(keys_of("Order date:\n5 March", ref, zone), "2026-03-05");
    // The label drops only the date it introduces; the later one on the same line still counts.
    EXPECT_EQ(keys_of("Order date: 5 March, arriving 9 March", ref, zone), "2026-03-09");
}

TEST(DateKeys, DayArithmeticAcrossDaylightSavingChanges)
{
    const auto zone = berlin();
    const auto afternoon = local(zone, 2026, 3, 4, 15, 30);
    // Adding zero days still moves 15:30 back to the start of its day.
    EXPECT_EQ(add_days_in_zone(afternoon, 0, zone), local(zone, 2026, 3, 4));
    EXPECT_EQ(add_days_in_zone(afternoon, 1, zone), local(zone, 2026, 3, 5));
    EXPECT_EQ(add_days_in_zone(afternoon, -2, zone), local(zone, 2026, 3, 2));
    // 29 March 2026 has 23 hours in Berlin, 25 October 25.
    const auto before_spring = local(zone, 2026, 3, 28, 12);
    EXPECT_EQ(add_days_in_zone(before_spring, 1, zone), local(zone, 2026, 3, 29));
    // Both results are midnights, of 29 and 30 March. Adding a flat 24 hours would land at 01:00
    // on the 30th.
    EXPECT_EQ(add_days_in_zone(local(zone, 2026, 3, 29, 12), 1, zone) -
                  add_days_in_zone(before_spring, 1, zone),
              std::chrono::hours(23));
    EXPECT_EQ(add_days_in_zone(local(zone, 2026, 10, 25, 12), 1, zone) - local(zone, 2026, 10, 25),
              std::chrono::hours(25));

    // Unlike the function above, this one keeps the time of day: 30 days from 30 January at 22:00
    // is 1 March at 22:00.
    EXPECT_EQ(add_calendar_days(local(zone, 2026, 1, 30, 22), 30, zone),
              local(zone, 2026, 3, 1, 22));
    const auto five_ahead = *TimeZone::fixed(5 * 3600);
    EXPECT_EQ(
        local_date_key(*timestamp_from_ms(*TimeZone::utc().to_instant({2026, 3, 4, 23, 30, 0, 0})),
                       five_ahead),
        "2026-03-05");
    // Six days back plus the day itself makes a window of seven days.
    EXPECT_EQ(date_key_six_days_before(local(zone, 2026, 3, 10, 9), zone), "2026-03-04");
}

// The window opens on 4 March, so the 100 from the day before is left out. It has no upper end:
// the 32 dated two days after now is counted.
TEST(DateKeys, CloudUsesCountTheLastSevenDays)
{
    const auto zone = berlin();
    // Inside the window each count is a different power of two, so a total shows exactly which
    // entries were added.
    CloudUseTally tally{
        {"2026-03-03", {{"anthropic.summarize", 100}}},
        {"2026-03-04", {{"anthropic.summarize", 1}, {"openAI.summarize", 2}, {"summarize", 4}}},
        {"2026-03-10", {{"openAI.draft", 8}, {"openAI.summarize", 16}}},
        {"2026-03-12", {{"anthropic.summarize", 32}}},
    };
    const auto now = local(zone, 2026, 3, 10, 12);
    // With no provider given, prefixed and bare names both count: 1 + 2 + 4 + 16 + 32.
    EXPECT_EQ(count_cloud_uses_last_week(tally, {"summarize"}, std::nullopt, now, zone), 55u);
    // A provider leaves out the bare name as well, giving 2 + 16; adding "draft" below brings in
    // the 8.
    EXPECT_EQ(count_cloud_uses_last_week(tally, {"summarize"}, "openAI", now, zone), 18u);
    EXPECT_EQ(count_cloud_uses_last_week(tally, {"summarize", "draft"}, "openAI", now, zone), 26u);
}

TEST(DateKeys, LongDateAndMonthNames)
{
    const auto zone = berlin();
    EXPECT_EQ(format_long_date(local(zone, 2026, 3, 5, 8), zone, true), "5 Mar 2026");
    EXPECT_EQ(format_long_date(local(zone, 2026, 3, 5, 8), zone, false), "Mar 5, 2026");
    EXPECT_EQ(format_long_date(local(zone, 2026, 12, 25), zone, true), "25 Dec 2026");
    // Months count from 1, and numbers outside 1 to 12 give an empty name.
    EXPECT_EQ(month_name(0), "");
    EXPECT_EQ(month_name(13), "");
    EXPECT_EQ(month_name(9), "Sep");
}
