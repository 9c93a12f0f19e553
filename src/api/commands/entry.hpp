#pragma once
// The one road from the interface to the backend: `wh_call` takes a page call, runs the named
// command in a task of its own and answers with the result or the error, both as JSON text.

#include "api/state/app_state.hpp"
#include "platform/runtime.hpp"
#include "sync/api_error.hpp"

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace wh::api {

using ApiError = sync::ApiError;

struct Shell {
    std::shared_ptr<AppState> state;
    bool smoke = false;                        // development smoke check (test builds only)
    std::function<void(int)> exit_application; // asks the event loop to end with a status
};

// What one wh_call answers: the result (resolve) or the ApiError object (reject), as JSON text.
struct CallAnswer {
    bool resolved = false;
    std::string json;
};

// Runs one call of the page: `message` is its JSON text {"name": text, "args": any}. Reads and
// dispatches it in a task on `runtime` and completes `done` exactly once, from a runtime thread
// (only a missing state is answered at once). Never throws.
void wh_call(platform::Runtime& runtime, std::shared_ptr<const Shell> shell, std::string message,
             std::function<void(CallAnswer)> done);

// A command's outcome: its result as JSON text (keys sorted at every level), or its error.
using CommandOutcome = std::expected<std::string, ApiError>;

// Matches `name` against the command table, decodes `args` into the command's argument record,
// runs its body and writes its result. Never throws.
asio::awaitable<CommandOutcome> dispatch_command(AppState& state, std::string_view name,
                                                 nlohmann::json args);

// The notification area's "Get New Mail": refreshes every account and drops the outcome.
asio::awaitable<void> run_tray_refresh(std::shared_ptr<AppState> state);

// The JSON object of an error: {"help": text or null, "message": text}.
std::string api_error_json(const ApiError& error);

} // namespace wh::api
