#pragma once
// The Waiting-on list: taking conversations out of it, putting them back, and the number of days
// after which a sent message that expects a reply shows as waiting.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"

namespace wh::api {

BodyResult<args::WaitingToken> waiting_stop(AppState& state, args::ThreadsArgs request);
BodyResult<void> waiting_restore(AppState& state, args::WaitingToken token);
BodyResult<args::HygieneSettings> settings_hygiene(AppState& state);
BodyResult<void> settings_set_hygiene(AppState& state, args::HygieneSettings settings);

} // namespace wh::api
