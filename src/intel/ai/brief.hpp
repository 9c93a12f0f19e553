#pragma once
// The morning brief's file and its place in the shared state: today's brief is read from
// memory, else from "morning-brief.json" beside the settings, and counts only for its own
// local day and interface language.

#include "intel/ai/answers.hpp"
#include "intel/ai/conversation_text.hpp"
#include "intel/intel.hpp"
#include "store/conversations.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::intel {

inline constexpr std::string_view morning_brief_file_name = "morning-brief.json";

// Compact JSON, keys "day", "lines" ({"text", "threadIds"}), "writtenAt", "language".
std::string brief_summary_text(const BriefSummary& summary);
// None for anything but a whole, well-typed object.
std::optional<BriefSummary> read_brief_summary_text(std::string_view text);

// Today's brief in the current interface language, if one is kept.
std::optional<BriefSummary> read_morning_brief(Intel& intel, core::Timestamp now);
// Keeps it in memory and writes the file (owner-only, replaced whole); a failed write is
// dropped.
void write_morning_brief(Intel& intel, const BriefSummary& summary);

// The conversations that may go to the cloud for the brief: the account and the mail's time
// allowed, and the conversation known to be clear.
std::vector<store::Conversation>
cloud_brief_threads(Intel& intel, const std::vector<store::Conversation>& conversations,
                    const std::map<std::string, ThreadCloudVerdict>& verdicts);

// One brief record per conversation, in order, with its stored one-line summary.
std::vector<ai::BriefThread> brief_thread_records(const std::vector<store::Conversation>& list,
                                                  Intel& intel);

// Writes and keeps today's brief; none when nothing was written (no engine, a store failure,
// or no usable answer). Without qualifying mail a brief without lines is written.
asio::awaitable<std::optional<BriefSummary>> write_brief_now(IntelPtr intel, core::Timestamp now,
                                                             platform::TimeZone zone);

} // namespace wh::intel
