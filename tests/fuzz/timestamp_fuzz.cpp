// fuzz-libs: wh_store
// Instants as the database and stored JSON hand them over. The first eight bytes are a
// millisecond count as a date column holds it: when the store's reader accepts it, every use
// of the instant (UTC text, local times in the zones furthest from UTC, day starts, calendar
// steps) must work. The rest of the input is read as a UTC timestamp text, whose written form
// must read back to the same instant.
#include "core/stored_json.hpp"
#include "platform/time.hpp"
#include "store/rows.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace wh;

namespace {

void use_instant(core::Timestamp instant, std::int64_t ms)
{
    // Timestamp texts have four-digit years: those of the years 0 to 9999 read back.
    const auto text = core::format_timestamp(instant);
    if (text.front() != '-' && core::parse_timestamp(text) != instant)
        std::abort();
    if (text.front() != '-' &&
        platform::parse_utc_timestamp_ms(platform::format_utc_timestamp(ms)) != ms)
        std::abort();
    static const platform::TimeZone zones[] = {
        platform::TimeZone::utc(),
        *platform::TimeZone::fixed(14 * 3600),
        *platform::TimeZone::fixed(-12 * 3600),
        platform::TimeZone::named("Pacific/Kiritimati").value_or(platform::TimeZone::utc()),
        platform::TimeZone::named("America/New_York").value_or(platform::TimeZone::utc()),
    };
    for (const auto& zone : zones) {
        const auto local = zone.to_local(ms);
        (void)zone.to_instant(local);
        (void)zone.start_of_day(ms);
        (void)zone.start_of_day(local.date());
        (void)zone.add_days(ms, 1);
        (void)zone.add_days(ms, -1);
        (void)zone.add_months(ms, 1);
        (void)zone.add_months(ms, -13);
        (void)zone.format(ms, "%a %d %b %Y %H:%M:%S %z %Z %j %u");
        (void)zone.abbreviation(ms);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size >= 8) {
        std::int64_t ms = 0;
        std::memcpy(&ms, data, 8);
        if (auto instant = store::millis_to_timestamp(ms)) {
            if (store::timestamp_to_millis(*instant) != ms)
                std::abort();
            use_instant(*instant, ms);
        }
        data += 8;
        size -= 8;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto instant = core::parse_timestamp(text)) {
        if (core::parse_timestamp(core::format_timestamp(*instant)) != instant)
            std::abort();
        (void)store::millis_to_timestamp(store::timestamp_to_millis(*instant));
    }
    (void)platform::parse_utc_timestamp_ms(text);
    return 0;
}
