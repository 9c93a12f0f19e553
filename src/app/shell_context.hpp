#pragma once
// What the shell's hooks share for the life of the process: the runtime, how this copy runs,
// the application handle, the state handed to the command layer, the window-state keeper and
// the desktop choices the close handling reads.

#include "api/commands/entry.hpp"
#include "app/framework/application.hpp"
#include "app/framework/window_state.hpp"
#include "core/test_only.hpp"
#include "sync/events.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wh::platform {
class Runtime;
class WakeSignal;
} // namespace wh::platform

namespace wh::app::tray {
class TrayHost;
}

namespace wh::app {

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
    // Whether a tray host answered at start-up; fixed for the run.
    std::atomic<bool> has_tray{false};
    // The tray (when there is one) and the window badge, which show the unread count.
    std::shared_ptr<tray::TrayHost> tray_host;
    // Woken by the event pump when mail changed, so the unread count is taken again.
    std::shared_ptr<platform::WakeSignal> unread_wake;

private:
    mutable std::mutex shell_mutex_;
    std::shared_ptr<const api::Shell> shell_;
};

// Puts one application event on the state's channel; nothing happens before setup made the
// state.
void broadcast_app_event(const ShellContext& context, sync::AppEvent event);

} // namespace wh::app
