#pragma once
// The insights panel of a conversation: what is stored for it, and writing them on request.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"
#include "api/views/views.hpp"
#include "intel/intel.hpp"
#include "store/errors.hpp"

#include <expected>
#include <optional>
#include <string>

namespace wh::api {

// The shared AI object after the local model server's availability was refreshed (at most
// once a minute), so what a command decides reflects whether the server answers.
asio::awaitable<std::expected<intel::IntelPtr, ApiError>> probed_intel(AppState& state);

// The stored insights of a conversation, none when nothing is stored. `isCurrent` tells whether
// they still fit its newest message and the interface language.
store::StoreResult<std::optional<views::InsightsView>> insights_view(intel::Intel& intel,
                                                                     const std::string& thread_id);

BodyResult<std::optional<views::InsightsView>> ai_insights(AppState& state, args::IdArgs args);
BodyResult<std::optional<views::InsightsView>> ai_summarize(AppState& state,
                                                            args::SummarizeArgs args);

} // namespace wh::api
