/*
 * Checks zone conversion, calendar arithmetic, formatting and parsing against instants worked out
 * beforehand. Most tests are tables: zone() looks up a zone, utc_ms() turns a UTC text into
 * milliseconds since 1970, and many results go back through format_utc_timestamp so that a failure
 * shows a date. A fault in parsing or formatting therefore shows up in the zone tests too. The
 * last test changes TZ, which belongs to the whole process, through ScopedTz.
 */
#include "platform/time.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

using namespace wh::platform;

namespace {

// A zone that cannot be found is recorded as a failure and replaced by UTC, so the caller never
// reads an empty optional.
TimeZone zone(const char* name)
{
    auto z = TimeZone::named(name);
    EXPECT_TRUE(z.has_value()) << name;
    return z.value_or(TimeZone::utc());
}

std::int64_t utc_ms(const char* text)
{
    return parse_utc_timestamp_ms(text).value();
}

// Sets TZ for one scope and restores it afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* value)
    {
        // The old value is copied because setenv below may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        if (value)
            setenv("TZ", value, 1);
        else
            unsetenv("TZ");
    }
    ~ScopedTz()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
    }

private:
    // No value means TZ was not set before, so the destructor removes it again.
    std::optional<std::string> saved_;
};

} // namespace

TEST(PlatformTime, LocalTimesBecomeInstants)
{
    struct Case {
        const char* zone;
        LocalDateTime local;
        const char* instant;
    };
    // In the first row 02:30 does not exist, so the offset before the change, +01:00, applies and
    // gives 01:30Z, which a Berlin clock shows as 03:30. By the same rule 02:00 and 03:00 name one
    // instant.
    const Case cases[] = {
        // Spring forward in Berlin skips 02:00–03:00: a time in the gap moves forward by it.
        {"Europe/Berlin", {2026, 3, 29, 2, 30}, "2026-03-29T01:30:00Z"},
        {"Europe/Berlin", {2026, 3, 29, 2, 0}, "2026-03-29T01:00:00Z"},
        {"Europe/Berlin", {2026, 3, 29, 3, 0}, "2026-03-29T01:00:00Z"},
        {"Europe/Berlin", {2026, 3, 29, 1, 59, 59}, "2026-03-29T00:59:59Z"},
        // Fall back repeats 02:00–03:00: the earlier instant (still summer time) is taken.
        {"Europe/Berlin", {2026, 10, 25, 2, 30}, "2026-10-25T00:30:00Z"},
        {"Europe/Berlin", {2026, 10, 25, 3, 0}, "2026-10-25T02:00:00Z"},
        // A gap of 30 minutes, and one across midnight.
        {"Australia/Lord_Howe", {2026, 10, 4, 2, 15}, "2026-10-03T15:45:00Z"},
        {"America/Santiago", {2026, 9, 6, 0, 30}, "2026-09-06T04:30:00Z"},
        {"Asia/Kolkata", {2026, 1, 1, 0, 0, 0, 250}, "2025-12-31T18:30:00.25Z"},
        {"UTC", {1969, 12, 31, 23, 59, 59, 999}, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        auto z = zone(c.zone);
        auto instant = z.to_instant(c.local);
        // A refused time ends the whole test here, before the empty result would be dereferenced.
        ASSERT_TRUE(instant) << c.zone;
        EXPECT_EQ(format_utc_timestamp(*instant), c.instant) << c.zone << " " << c.local.hour;
    }

    auto berlin = zone("Europe/Berlin");
    // Fields out of range are refused and not carried over: 29 February 2026 does not become 1
    // March, nor hour 24 the next day.
    for (LocalDateTime bad : {LocalDateTime{2026, 2, 29}, LocalDateTime{2026, 13, 1},
                              LocalDateTime{2026, 1, 1, 24}, LocalDateTime{2026, 1, 1, 0, 60}})
        EXPECT_FALSE(berlin.to_instant(bad)) << bad.month << "/" << bad.day;
}

TEST(PlatformTime, InstantsBecomeLocalTimes)
{
    auto berlin = zone("Europe/Berlin");
    EXPECT_EQ(berlin.to_local(utc_ms("2026-03-29T01:30:00Z")), (LocalDateTime{2026, 3, 29, 3, 30}));
    // Summer time ended at 01:00Z, so this is the second 02:30 of that day. to_instant picks the
    // first, 00:30Z, so going to local time and back can land an hour early.
    EXPECT_EQ(berlin.to_local(utc_ms("2026-10-25T01:30:00Z")),
              (LocalDateTime{2026, 10, 25, 2, 30}));
    EXPECT_EQ(berlin.offset_seconds(utc_ms("2026-07-01T00:00:00Z")), 7200);
    // One millisecond before 1970 has to round down into the previous day; dividing towards zero
    // would stay on 1 January.
    EXPECT_EQ(TimeZone::utc().to_local(-1), (LocalDateTime{1969, 12, 31, 23, 59, 59, 999}));

    auto fixed = TimeZone::fixed(-(3 * 3600 + 30 * 60)).value();
    EXPECT_EQ(fixed.name(), "-03:30");
    EXPECT_EQ(fixed.to_local(0), (LocalDateTime{1969, 12, 31, 20, 30}));
    EXPECT_FALSE(TimeZone::fixed(19 * 3600));
    EXPECT_FALSE(TimeZone::named("Mars/Olympus"));
}

TEST(PlatformTime, CalendarArithmeticInAZone)
{
    auto berlin = zone("Europe/Berlin");
    auto noon_before = utc_ms("2026-03-28T11:00:00Z"); // 12:00 CET
    // A calendar day across the change is 23 hours long; the clock time stays 12:00.
    EXPECT_EQ(format_utc_timestamp(berlin.add_days(noon_before, 1)), "2026-03-29T10:00:00Z");
    EXPECT_EQ(format_utc_timestamp(berlin.add_days(noon_before, -28)), "2026-02-28T11:00:00Z");
    // 20:00Z is 22:00 summer time, but the day began while +01:00 still applied, so midnight is
    // 23:00Z. The offset of the given instant would yield 22:00Z.
    EXPECT_EQ(format_utc_timestamp(berlin.start_of_day(utc_ms("2026-03-29T20:00:00Z"))),
              "2026-03-28T23:00:00Z");
    EXPECT_EQ(format_utc_timestamp(berlin.start_of_day(CivilDate{2026, 7, 1})),
              "2026-06-30T22:00:00Z");

    // A month too short for the day takes its last day: 31 January plus 1 gives 29 February in
    // leap year 2024, and plus 13 gives 28 February 2025.
    auto jan31 = utc_ms("2024-01-31T09:00:00Z");
    EXPECT_EQ(format_utc_timestamp(TimeZone::utc().add_months(jan31, 1)), "2024-02-29T09:00:00Z");
    EXPECT_EQ(format_utc_timestamp(TimeZone::utc().add_months(jan31, 13)), "2025-02-28T09:00:00Z");
    EXPECT_EQ(format_utc_timestamp(TimeZone::utc().add_months(jan31, -2)), "2023-11-30T09:00:00Z");

    // Midnight skipped by the change: the day starts at 01:00 local time.
    auto santiago = zone("America/Santiago");
    EXPECT_EQ(format_utc_timestamp(santiago.start_of_day(CivilDate{2026, 9, 6})),
              "2026-09-06T04:00:00Z");
}

TEST(PlatformTime, FormatsWithEnglishNames)
{
    auto berlin = zone("Europe/Berlin");
    auto t = utc_ms("2024-03-05T13:07:09Z"); // Tuesday 14:07:09 CET
    struct Case {
        const char* pattern;
        const char* expected;
    };
    // %e pads with a space, hence the two spaces in the third row, and %j counts 31 + 29 + 5 = 65.
    // An unknown letter and a lone % at the end are copied as they stand.
    const Case cases[] = {
        {"%a, %-d %b %Y at %H:%M", "Tue, 5 Mar 2024 at 14:07"},
        {"%-d %B %Y at %H:%M", "5 March 2024 at 14:07"},
        {"%A %d %e|%j %u %w", "Tuesday 05  5|065 2 2"},
        {"%Y%m%dT%H%M%SZ", "20240305T140709Z"},
        {"%I:%M %p %y", "02:07 PM 24"},
        {"%F %T %z %Z", "2024-03-05 14:07:09 +0100 CET"},
        {"100%% %Q %", "100% %Q %"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(berlin.format(t, c.pattern), c.expected) << c.pattern;
    // 22:00Z is midnight in summer time, so the weekday moves on to Saturday and hour 0 reads 12
    // AM.
    EXPECT_EQ(berlin.format(utc_ms("2024-07-05T22:00:00Z"), "%a %-H %I %p %Z"), "Sat 0 12 AM CEST");
}

TEST(PlatformTime, UtcTimestampTexts)
{
    using std::chrono::microseconds;
    EXPECT_EQ(format_utc_timestamp(std::int64_t{0}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_utc_timestamp(std::int64_t{500}), "1970-01-01T00:00:00.5Z");
    EXPECT_EQ(format_utc_timestamp(PreciseTime(std::chrono::seconds(86400) + microseconds(1))),
              "1970-01-02T00:00:00.000001Z");

    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    // The first three rows are one instant: 03:30 minus 2 hours, and 20:30 plus 5 hours, are both
    // 01:30Z. Digits beyond milliseconds are dropped, and a text without an offset is refused
    // because it names no instant.
    const Case cases[] = {
        {"2026-03-29T01:30:00Z", 1774747800000},
        {"2026-03-29T03:30:00+02:00", 1774747800000},
        {"2026-03-28T20:30:00-05:00", 1774747800000},
        {"2026-03-29t01:30:00.123456z", 1774747800123},
        {"2026-03-29T01:30:00.5Z", 1774747800500},
        {"2026-03-29", std::nullopt},
        {"2026-03-29T01:30:00", std::nullopt},
        {"1774747800000", std::nullopt},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-03-29T24:00:00Z", std::nullopt},
        {"2026-03-29T01:30:00.Z", std::nullopt},
        {"2026-03-29T01:30:00Z ", std::nullopt},
        {"2026-03-29T01:30:00+0200", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_utc_timestamp_ms(c.text), c.ms) << c.text;

    // 1999 nanoseconds are cut to 1 microsecond, not rounded to 2.
    auto precise = parse_utc_timestamp("2026-03-29T01:30:00.000001999Z");
    ASSERT_TRUE(precise);
    EXPECT_EQ(format_utc_timestamp(*precise), "2026-03-29T01:30:00.000001Z");
}

// Instants far from 1970 keep their value through parsing and formatting instead of wrapping.
TEST(PlatformTime, FarInstantsKeepTheirValue)
{
    // A 64-bit count of nanoseconds from 1970 reaches only from 1677 to 2262, so all four texts
    // would overflow one.
    for (const char* text : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59.999999Z",
                             "0001-01-01T00:00:00Z", "1600-02-29T12:00:00Z"}) {
        auto time = parse_utc_timestamp(text);
        ASSERT_TRUE(time) << text;
        EXPECT_EQ(format_utc_timestamp(*time), text);
    }
    EXPECT_EQ(parse_utc_timestamp_ms("2300-01-01T00:00:00Z"), 10413792000000);
    EXPECT_EQ(format_utc_timestamp(std::int64_t{253402300799000}), "9999-12-31T23:59:59Z");
    EXPECT_EQ(format_utc_timestamp(std::int64_t{-62135596800000}), "0001-01-01T00:00:00Z");
    auto far = precise_from_ms(253402300799000);
    ASSERT_TRUE(far);
    EXPECT_EQ(format_utc_timestamp(*far), "9999-12-31T23:59:59Z");
    EXPECT_FALSE(precise_from_ms(std::numeric_limits<std::int64_t>::max()));

    // Texts whose instant leaves the years 0000 to 9999 would be written back unreadable.
    for (const char* text :
         {"9999-12-31T23:59:60Z", "9999-12-31T23:00:00-01:00", "0000-01-01T00:00:00+00:01"})
        EXPECT_FALSE(parse_utc_timestamp(text)) << text;
    // The limit applies to the instant and not to the written fields: with its offset taken off,
    // this is 23:58:59Z, still in 9999.
    EXPECT_TRUE(parse_utc_timestamp("9999-12-31T23:59:59+00:01"));
    EXPECT_TRUE(parse_utc_timestamp("0000-01-01T00:00:00Z"));
}

TEST(PlatformTime, LocalZoneHonoursTz)
{
    {
        // Each block restores TZ before the next one sets it, so local() has to follow the
        // variable from call to call and cannot keep its first answer.
        ScopedTz tz("Asia/Tokyo");
        EXPECT_EQ(TimeZone::local().name(), "Asia/Tokyo");
    }
    {
        ScopedTz tz(":America/New_York");
        EXPECT_EQ(TimeZone::local().name(), "America/New_York");
    }
    {
        // A path into the zone directory is reduced to the zone's name.
        ScopedTz tz("/usr/share/zoneinfo/Europe/Berlin");
        EXPECT_EQ(TimeZone::local().name(), "Europe/Berlin");
    }
    {
        ScopedTz tz("");
        EXPECT_EQ(TimeZone::local().offset_seconds(0), 0);
    }
    {
        // Without TZ the system's own zone serves; some zone always comes back.
        ScopedTz tz(nullptr);
        EXPECT_FALSE(TimeZone::local().name().empty());
    }
}
