#pragma once
// The tray icon as an org.kde.StatusNotifierItem on the session bus, with its menu served as
// com.canonical.dbusmenu. Everything here runs on the main thread (the thread whose main
// context was current when the tray was built); other threads reach it only by posting.

#include "app/tray/badge.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GDBusConnection;

namespace wh::app::tray {

// What the desktop did to the icon.
enum class TrayIconEvent {
    left_click,   // the primary button was clicked (released)
    middle_click, // the secondary activation
    menu_request, // the desktop asks for the menu
    scroll,
};

struct TrayMenuEntry {
    std::string id; // empty for a separator
    std::string text;
    std::string accelerator; // e.g. "Ctrl+N"; empty for none
    bool enabled = true;

    static TrayMenuEntry separator() { return {}; }
};

struct TrayIconConfig {
    std::string id = "wrenhollow";
    std::string title = "WrenHollow";
    std::string tooltip = "WrenHollow";
    std::optional<RgbaImage> image;
    std::vector<TrayMenuEntry> menu;
    std::function<void(std::string_view id)> on_menu;
    std::function<void(TrayIconEvent)> on_icon;
};

// The shortcut of a menu entry as dbusmenu carries it: "Ctrl+," → Control, comma.
std::vector<std::string> shortcut_keys(std::string_view accelerator);

class StatusNotifierItem {
public:
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Exports the item and its menu and registers with the desktop's tray watcher (now, and
    // again whenever a watcher appears). Main thread only.
    static std::expected<std::shared_ptr<StatusNotifierItem>, std::string>
    create(TrayIconConfig config);

    void set_menu_text(std::string_view id, const std::string& text);
    void set_tooltip(const std::string& text);
    // None removes the picture.
    void set_image(std::optional<RgbaImage> image);

    // Whether a tray watcher on the bus took the item and is still there; false from the moment
    // it leaves until a watcher takes the item again. Any thread.
    bool held_by_watcher() const;

    // The bus name the item is registered under.
    const std::string& bus_name() const;

    struct Impl;

private:
    explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Asks the session bus whether a tray host is registered with the tray watcher. Blocks for at
// most `timeout_ms`; no bus, no watcher or an odd answer all mean no.
bool tray_host_registered(int timeout_ms = 2000);

// A session-bus connection of its own (not the process's shared one), for a few questions
// and then closed and unreferenced by the caller; null when there is no bus or it does not
// finish the handshake within two seconds.
::_GDBusConnection* open_own_session_connection();

} // namespace wh::app::tray
