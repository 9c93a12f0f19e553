/*
 * Maps a three-letter airport code to a time zone name by binary search over a compile-time table.
 * The search is right only while the table stays in ascending byte order, so a new row has to go
 * in at its sorted place. The comparison is by exact bytes, which means "jfk" finds nothing where
 * "JFK" finds New York.
 */
#include "intel/detect/airports.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace wh::intel {
namespace {

// Sorted by code.
constexpr std::pair<std::string_view, std::string_view> airports[] = {
    {"ADD", "Africa/Addis_Ababa"},
    {"AKL", "Pacific/Auckland"},
    {"AMS", "Europe/Amsterdam"},
    {"ARN", "Europe/Stockholm"},
    {"ATH", "Europe/Athens"},
    {"ATL", "America/New_York"},
    {"AUH", "Asia/Dubai"},
    {"BCN", "Europe/Madrid"},
    {"BER", "Europe/Berlin"},
    {"BKK", "Asia/Bangkok"},
    {"BLR", "Asia/Kolkata"},
    {"BOG", "America/Bogota"},
    {"BOM", "Asia/Kolkata"},
    {"BOS", "America/New_York"},
    {"BRU", "Europe/Brussels"},
    {"CAI", "Africa/Cairo"},
    {"CDG", "Europe/Paris"},
    {"CGK", "Asia/Jakarta"},
    {"CPH", "Europe/Copenhagen"},
    {"CPT", "Africa/Johannesburg"},
    {"DEL", "Asia/Kolkata"},
    {"DEN", "America/Denver"},
    {"DFW", "America/Chicago"},
    {"DOH", "Asia/Qatar"},
    {"DUB", "Europe/Dublin"},
    {"DUS", "Europe/Berlin"},
    {"DXB", "Asia/Dubai"},
    {"EDI", "Europe/London"},
    {"EWR", "America/New_York"},
    {"FCO", "Europe/Rome"},
    {"FRA", "Europe/Berlin"},
    {"GIG", "America/Sao_Paulo"},
    {"GRU", "America/Sao_Paulo"},
    {"GVA", "Europe/Zurich"},
    {"HEL", "Europe/Helsinki"},
    {"HKG", "Asia/Hong_Kong"},
    {"HND", "Asia/Tokyo"},
    {"IAD", "America/New_York"},
    {"IAH", "America/Chicago"},
    {"ICN", "Asia/Seoul"},
    {"IST", "Europe/Istanbul"},
    {"JFK", "America/New_York"},
    {"JNB", "Africa/Johannesburg"},
    {"KUL", "Asia/Kuala_Lumpur"},
    {"LAS", "America/Los_Angeles"},
    {"LAX", "America/Los_Angeles"},
    {"LGA", "America/New_York"},
    {"LGW", "Europe/London"},
    {"LHR", "Europe/London"},
    {"LIS", "Europe/Lisbon"},
    {"LTN", "Europe/London"},
    {"MAD", "Europe/Madrid"},
    {"MAN", "Europe/London"},
    {"MEL", "Australia/Melbourne"},
    {"MEX", "America/Mexico_City"},
    {"MIA", "America/New_York"},
    {"MUC", "Europe/Berlin"},
    {"MXP", "Europe/Rome"},
    {"NBO", "Africa/Nairobi"},
    {"NRT", "Asia/Tokyo"},
    {"ORD", "America/Chicago"},
    {"ORY", "Europe/Paris"},
    {"OSL", "Europe/Oslo"},
    {"PEK", "Asia/Shanghai"},
    {"PHL", "America/New_York"},
    {"PHX", "America/Phoenix"},
    {"PRG", "Europe/Prague"},
    {"PVG", "Asia/Shanghai"},
    {"SEA", "America/Los_Angeles"},
    {"SFO", "America/Los_Angeles"},
    {"SIN", "Asia/Singapore"},
    {"STN", "Europe/London"},
    {"SYD", "Australia/Sydney"},
    {"TLV", "Asia/Jerusalem"},
    {"VIE", "Europe/Vienna"},
    {"WAW", "Europe/Warsaw"},
    {"YUL", "America/Toronto"},
    {"YVR", "America/Vancouver"},
    {"YYZ", "America/Toronto"},
    {"ZRH", "Europe/Zurich"},
};

} // namespace

// An unlisted, empty or lower-case code gives nullopt, never a default zone. The returned view
// points into a string literal, so it stays valid after the call.
std::optional<std::string_view> airport_time_zone(std::string_view iata_code)
{
    // Stops at the first row whose code is not less than the one asked for. That is a position
    // rather than a match: "JFL" lands on the "JNB" row.
    const auto found = std::lower_bound(
        std::begin(airports), std::end(airports), iata_code,
        [](const auto& entry, std::string_view code) { return entry.first < code; });
    // The end test must come first, because a code after "ZRH" leaves nothing to dereference. The
    // second test rejects a neighbour reached by a code that is not listed.
    if (found == std::end(airports) || found->first != iata_code)
        return std::nullopt;
    return found->second;
}

} // namespace wh::intel
