#pragma once
// The one form of a flight number that every detection of a flight keys it by.

#include <string>
#include <string_view>

namespace wh::core {

// A flight number as one flight's items share it: letters and digits only, upper case, and
// without zeros before the number after a two-character airline code ("lh 0400" is LH400).
std::string canonical_flight_number(std::string_view number);

} // namespace wh::core
