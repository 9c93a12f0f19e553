#pragma once
// What the shell's hooks share for the life of the process: the runtime, how this copy runs,
// the application handle, the state handed to the command layer, the window-state keeper and
// the desktop choices the close handling reads.

#include "app/command_layer_standin.hpp"
#include "app/framework/application.hpp"
#include "app/framework/window_state.hpp"
#include "core/test_only.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wh::platform {
class Runtime;
}

namespace wh::app {

// The desktop choices the window's close handling needs: whether a tray host answered at
// start-up, the "keepRunning" setting and whether the still-running notice was shown. They
// move into the application state's desktop block once it holds one.
struct DesktopChoices {
    mutable std::mutex mutex;
    bool has_tray = false;
    bool keep_running = true;
    bool told_still_running = false;
    std::optional<std::filesystem::path> desktop_file; // "desktop.json"; none: nothing is saved
};

struct ShellContext {
    ShellContext(platform::Runtime& r, core::TestOnlySettings mode, std::vector<std::string> args)
        : runtime(r), test_mode(std::move(mode)), arguments(std::move(args))
    {
    }

    platform::Runtime& runtime;
    const core::TestOnlySettings test_mode;
    const std::vector<std::string> arguments;
    framework::AppHandle app;

    // The managed state: set once by setup; the first one stays.
    std::shared_ptr<const api::Shell> shell() const
    {
        std::lock_guard lock(shell_mutex_);
        return shell_;
    }
    bool manage(std::shared_ptr<const api::Shell> shell)
    {
        std::lock_guard lock(shell_mutex_);
        if (shell_)
            return false;
        shell_ = std::move(shell);
        return true;
    }
    std::shared_ptr<api::AppState> state() const
    {
        auto current = shell();
        return current ? current->state : nullptr;
    }

    // Main thread only; none in test-only mode.
    std::unique_ptr<framework::WindowStateKeeper> window_state;
    DesktopChoices desktop;

private:
    mutable std::mutex shell_mutex_;
    std::shared_ptr<const api::Shell> shell_;
};

// Puts one application event (its JSON object) before the interface. Until the application
// state carries its event channel, the event goes straight to the page's event listeners.
void broadcast_app_event(const ShellContext& context, std::string event_json);

} // namespace wh::app
