#pragma once
// Writing the morning brief: the important unread mail since yesterday, offered to the model
// under numbers, read back as a few lines that each name the conversations they come from.

#include "intel/intel.hpp"

#include <asio/awaitable.hpp>
#include <optional>

namespace wh::api {

// Writes and keeps today's brief; none when nothing was written (no engine, a store failure,
// or no usable answer). Without qualifying mail a brief without lines is written.
asio::awaitable<std::optional<intel::BriefSummary>>
write_brief_now(intel::IntelPtr intel, core::Timestamp now, platform::TimeZone zone);

} // namespace wh::api
