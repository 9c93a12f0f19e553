#pragma once
// Conventions shared by every JSON text kept in the mail database: the instant type of its
// timestamps (written as UTC texts by platform/time.hpp), the error of a failed read, and the
// reader of a message's category list. The JSON
// machinery itself (nlohmann) stays in stored_json_detail.hpp.

#include "platform/json.hpp"
#include "platform/time.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::core {

// An instant with microsecond precision, as stored JSON keeps it.
using Timestamp = platform::PreciseTime;

// Timestamps in stored JSON: "2024-05-01T09:30:00Z", a fraction only when it is not zero.
inline std::string format_timestamp(Timestamp instant)
{
    return platform::format_utc_timestamp(instant);
}
// An RFC 3339 date-time with "Z" or a numeric offset; anything else is none.
inline std::optional<Timestamp> parse_timestamp(std::string_view text)
{
    return platform::parse_utc_timestamp(text);
}

// Why a stored JSON text could not be read.
using JsonError = platform::JsonError;

// A comma-joined id list as a set: empty pieces dropped, sorted by bytes, duplicates removed.
std::vector<std::string> split_sorted_unique(std::string_view text);

} // namespace wh::core
