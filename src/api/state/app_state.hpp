#pragma once
// The application state: built once at start-up and shared by every command body, background
// task and the shell. Each value that can change has its own mutex, held only while the value
// is copied out or replaced.

#include "core/test_only.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace wh::api {

struct AppState {
    // How this copy runs: test-only mode, its throw-away folder, development switches.
    core::TestOnlySettings test_mode;

    // Values the interface asks for once at launch (a mailto: link from the command line, a
    // shared file, a conversation to open). Taken in this order when more than one is needed.
    mutable std::mutex launch_mailto_mutex;
    std::optional<std::string> launch_mailto;
    mutable std::mutex launch_share_mutex;
    std::optional<std::string> launch_share;
    mutable std::mutex launch_thread_mutex;
    std::optional<std::string> launch_thread;
};

} // namespace wh::api
