#pragma once
// Stand-in for the command layer's entry (src/api/commands/entry.hpp), with the same shape, so
// the shell's bridge is wired to its final call. Delete this file and its .cpp once that entry
// is on main, and include the entry instead.

#include "api/state/app_state.hpp"

#include <functional>
#include <memory>
#include <string>

namespace wh::platform {
class Runtime;
}

namespace wh::api {

struct Shell {
    std::shared_ptr<AppState> state;
    bool smoke = false;
    std::function<void(int)> exit_application;
};

struct CallAnswer {
    bool resolved = false;
    std::string json; // the result, or the ApiError object, as JSON text
};

// Runs the call {"name","args"} on the runtime and hands its answer to `done`.
void wh_call(platform::Runtime& runtime, std::shared_ptr<const Shell> shell, std::string message,
             std::function<void(CallAnswer)> done);

} // namespace wh::api
