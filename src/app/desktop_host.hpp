#pragma once
// The shell's desktop host: the tray, opening at sign-in, the default mail application through
// xdg-mime, the self-updater, quitting and the desktop's accent colour and text scale.

#include "api/desktop/updater.hpp"
#include "api/state/desktop_host.hpp"
#include "app/framework/application.hpp"
#include "app/framework/desktop.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::app {

namespace tray {
class TrayHost;
}

// ---- The default mail application, kept apart from the host so tests can drive it.

using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;

// The user's data folder, then the system's, in the order they are searched.
std::vector<std::filesystem::path> desktop_data_folders(const EnvironmentLookup& environment);

// The file name of the program's desktop entry that handles mailto: links, searched in the
// data folders' "applications" folders under "WrenHollow.desktop" then "wrenhollow.desktop".
std::optional<std::string> find_desktop_entry(const std::vector<std::filesystem::path>& folders);

// The program's path as an Exec value; none for a path that cannot be written there.
std::optional<std::string> desktop_exec_path(std::string_view path);
// The whole desktop entry written when the program has none.
std::optional<std::string> desktop_entry_text(std::string_view program_path);

// Runs a program (argv, never a shell): its standard output, or the failure. A program that
// has not finished within `time_limit` is stopped with everything it started; output beyond
// 64 KB is dropped.
struct ProcessOutcome {
    bool started = false;
    std::string start_error; // when not started
    int exit_code = 0;       // when it ended normally
    bool signalled = false;
    bool timed_out = false; // stopped at the time limit
    std::string output;
};
using ProcessRunner = std::function<ProcessOutcome(const std::vector<std::string>& argv)>;
ProcessOutcome run_process(const std::vector<std::string>& argv,
                           std::chrono::milliseconds time_limit = std::chrono::seconds(10));

struct DefaultMailAppInputs {
    std::vector<std::filesystem::path> data_folders;
    bool flatpak = false;
    ProcessRunner run = [](const std::vector<std::string>& argv) { return run_process(argv); };
    std::filesystem::path program_path; // empty when it could not be found
    std::string program_path_error;
};
api::views::DefaultMailAppStatus query_default_mail_app(const DefaultMailAppInputs& inputs);
std::expected<api::views::DefaultMailAppStatus, std::string>
make_default_mail_app(const DefaultMailAppInputs& inputs);

// ---- The desktop's look, from the settings portal.

// "#RRGGBB" from components in 0 to 1; none when any lies outside.
std::optional<std::string> accent_from_components(double red, double green, double blue);
// Percent, 100 to 225, from the text-scaling value (a factor, or already a percentage).
std::uint32_t text_scale_from_value(double value);
// Asks the settings portal on a connection of its own.
api::DesktopAppearance read_portal_appearance();

// ---- The host.

struct DesktopHostParts {
    framework::AppHandle app;
    bool test_only = false;
    bool flatpak = false;
    std::shared_ptr<tray::TrayHost> tray; // none without a tray
    framework::AutostartEntry autostart;
    EnvironmentLookup environment;
    std::shared_ptr<api::Updater> updater;
};

class ShellDesktopHost final : public api::DesktopHost {
public:
    explicit ShellDesktopHost(DesktopHostParts parts) : parts_(std::move(parts)) {}

    bool has_tray() const override;
    bool open_at_sign_in_available() const override;
    bool open_at_sign_in_enabled() const override;
    std::expected<void, std::string> set_open_at_sign_in(bool on) override;
    api::views::DefaultMailAppStatus is_default_mail_app() override;
    std::expected<api::views::DefaultMailAppStatus, std::string> make_default_mail_app() override;
    void apply_shell_labels(const api::ShellLabels& labels) override;
    std::expected<api::UpdateFeed, sync::BlockedReason> update_feed() const override;
    asio::awaitable<std::expected<std::optional<api::FoundUpdate>, std::string>>
    check_for_update() override;
    asio::awaitable<std::expected<void, api::UpdateFailure>> download_update() override;
    std::expected<void, std::string> install_update() override;
    void quit_app() override;
    api::DesktopAppearance read_appearance() override;

private:
    DefaultMailAppInputs mail_app_inputs() const;

    DesktopHostParts parts_;
};

} // namespace wh::app
