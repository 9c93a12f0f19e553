#pragma once
// Conventions shared by every JSON text kept in the mail database: timestamps as UTC texts,
// the error of a failed read, and the reader of a message's category list. The JSON
// machinery itself (nlohmann) stays in stored_json_detail.hpp.

#include "platform/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::core {

// An instant with nanosecond precision, as stored JSON keeps it.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// Why a stored JSON text could not be read.
using JsonError = platform::JsonError;

// "2024-05-01T09:30:00Z"; a fraction only when it is not zero, trailing zeros dropped.
std::string format_timestamp(Timestamp instant);

// An RFC 3339 date-time with "Z" or a numeric offset; anything else is none.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// A comma-joined id list as a set: empty pieces dropped, sorted by bytes, duplicates removed.
std::vector<std::string> split_sorted_unique(std::string_view text);

} // namespace wh::core
