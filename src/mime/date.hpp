#pragma once
// Reading the Date header of received mail: RFC 5322 date-times and the forms mailers in the
// wild write instead (zone names, "GMT+0200", "+02:00", two-digit years, missing seconds,
// fractions of a second, the asctime order).
#include "core/stored_json.hpp"

#include <optional>
#include <string_view>

namespace wh::mime {

// The instant the value names, on a whole second. None when it names no day, a day or time
// that does not exist, a year outside 1900 to 3000, or a zone offset beyond 23:59.
std::optional<core::Timestamp> parse_date_header(std::string_view value);

} // namespace wh::mime
