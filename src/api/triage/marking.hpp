#pragma once
// Read, flagged, pinned and snoozed states of whole conversations. Read and flagged states are
// mirrored on the mail server; pins and snoozes stay in this copy.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"

namespace wh::api {

// The instants the date library represents: years -9999 to 9999.
inline constexpr std::int64_t earliest_snooze_ms = -377705023201000;
inline constexpr std::int64_t latest_snooze_ms = 253402207200000;
inline constexpr std::string_view bad_snooze_time_sentence = "That isn't a time to snooze until.";

BodyResult<void> messages_set_seen(AppState& state, args::SeenArgs request);
BodyResult<void> messages_set_flagged(AppState& state, args::FlagArgs request);
BodyResult<void> messages_set_pinned(AppState& state, args::PinArgs request);
BodyResult<void> triage_snooze(AppState& state, args::SnoozeArgs request);

} // namespace wh::api
