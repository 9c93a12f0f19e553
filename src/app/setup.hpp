#pragma once
// Setup of the running application: folders, window geometry, the application state, the tray
// question, the main window and the background tasks. Runs once on the main thread before the
// event loop.

#include "app/app_context.hpp"
#include "app/framework/application.hpp"
#include "app/framework/window.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wh::app {

struct ShellContext;

struct StartupContext {
    bool open_at_sign_in_registered = false;
    bool smoke = false;
};

// How long setup waits for the tray host to answer; no answer means no tray.
inline constexpr std::chrono::milliseconds tray_question_limit{2000};

// The main window as the setup makes it (hidden at first), from the program's configuration.
std::optional<framework::WindowConfig> main_window_config(ShellContext& context,
                                                          const AppContext& app_context);

// Claims the data folder for this process until it ends: a second copy that the desktop's
// single-instance hand-over missed (no session bus, or another one) would run a second engine
// on the same mail. The claim goes with the process, also when it crashes. Answers the sentence
// to print when another process holds it or the folder cannot be opened.
std::expected<void, std::string> claim_data_folder(const std::filesystem::path& folder);

std::expected<void, std::string> setup_app(ShellContext& context, const AppContext& app_context,
                                           framework::AppHandle app, StartupContext startup);

// Starts `program` in place of this process with the same arguments but "--hidden" and a
// launch's mail link (the window that asked for the restart stays shown), after what the exit
// handling otherwise does (it does not run when the process is replaced): the main window's
// size and place are written down, the assistants' socket and its file go, a write to the store
// under way ends, and every descriptor past the standard three closes on the exec. Callable
// from any thread; answers only when the program could not be started.
std::expected<void, std::string> restart_program(ShellContext& context,
                                                 const std::filesystem::path& program);

// What "--dev-microsoft-authority" answers: the authority to use, or the sentence to print.
struct AuthorityRefusal {
    std::string sentence;
};
std::variant<std::monostate, std::string, AuthorityRefusal>
dev_microsoft_authority(const std::optional<std::string>& value, bool switches_honoured);

} // namespace wh::app
