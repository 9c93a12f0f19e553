#pragma once
// The one way command bodies and background tasks reach the desktop: the tray, opening at
// sign-in, the default mail application, the self-updater, quitting and the desktop's look.
// The shell has the real host; every user treats a missing host as an ordinary case.

#include "api/state/shell_labels.hpp"
#include "api/views/views.hpp"
#include "sync/events.hpp"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace wh::api {

// Where updates come from.
struct UpdateFeed {
    std::string url;
    std::string public_key; // minisign public key text
    bool operator==(const UpdateFeed&) const = default;
};

// What the last successful check found.
struct FoundUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::string url;       // the package's download address
    std::string signature; // the package's minisign signature
};

struct UpdateFailure {
    sync::UpdateStep step = sync::UpdateStep::download;
    std::string detail;
};

// The desktop's accent colour ("#RRGGBB") and text scale in percent.
struct DesktopAppearance {
    std::optional<std::string> accent;
    std::uint32_t text_scale = 100;
};

class DesktopHost {
public:
    virtual ~DesktopHost() = default;

    virtual bool has_tray() const = 0;
    virtual bool notifications_available() const { return true; }
    virtual bool open_at_sign_in_available() const = 0;
    virtual bool open_at_sign_in_enabled() const = 0;
    virtual std::expected<void, std::string> set_open_at_sign_in(bool on) = 0;
    virtual views::DefaultMailAppStatus is_default_mail_app() = 0;
    virtual std::expected<views::DefaultMailAppStatus, std::string> make_default_mail_app() = 0;
    virtual void apply_shell_labels(const ShellLabels& labels) = 0;

    virtual std::expected<UpdateFeed, sync::BlockedReason> update_feed() const = 0;
    // The version offered and its notes, or none when nothing newer is offered.
    virtual asio::awaitable<std::expected<std::optional<FoundUpdate>, std::string>>
    check_for_update() = 0;
    virtual asio::awaitable<std::expected<void, UpdateFailure>> download_update() = 0;
    // Returns only when the update could not be installed.
    virtual std::expected<void, std::string> install_update() = 0;

    virtual void quit_app() = 0;
    virtual DesktopAppearance read_appearance() = 0;
};

} // namespace wh::api
