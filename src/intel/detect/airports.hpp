#pragma once
// The time zones of the airports most travellers pass through, by their three-letter IATA
// codes. Departure and arrival times in a booking are local times at the airport; read in the
// user's zone, a flight from London to New York would arrive five hours off.

#include <optional>
#include <string_view>

namespace wh::intel {

// The IANA zone name of the airport, when it is one of those listed.
std::optional<std::string_view> airport_time_zone(std::string_view iata_code);

} // namespace wh::intel
