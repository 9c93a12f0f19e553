#pragma once
// The rules attached to the main window: where its web view may go, what a request for a new
// window does, the trimmed context menu, closing, and bringing the window back on screen.

#include "app/framework/window.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wh::app {

struct ShellContext;

// The app's own pages and "about" addresses only; every web address is refused, a local web
// server's included.
bool allow_navigation(std::string_view uri);
// A new-window request never opens a window: a mailto: address starts a message, a web link
// goes to the desktop's browser (not from a test copy).
void on_new_window_request(const ShellContext& context, const std::string& uri);
// Removes the navigation, download and inspector entries and tidies the separators; true when
// no menu is to be shown.
bool filter_context_menu(framework::ContextMenu& menu);
// The main window's close request: true when it is prevented (hidden, or quitting through the
// interface), false to let the layer close it.
bool on_main_window_close(ShellContext& context);
// Whether the program keeps running in the tray when its window closes: only while the tray
// icon is on the desktop, from where the hidden window can be brought back.
bool keeps_running_in_tray(const ShellContext& context);
// Whether a start with "--hidden" starts in the tray. The tray icon's registration with the
// panel is still on its way then; the start-up answer that a panel is there stands for it.
bool starts_in_tray(const ShellContext& context);

// Where a window that is out of reach goes: an optional new inner size, then a position.
struct Placement {
    std::optional<framework::Size> inner_size;
    framework::Position position;
};
// The window's outer position and size, its inner size and the monitors; nothing when some
// work area still holds it within reach (or there is no monitor).
std::optional<Placement> placement_for(framework::Position outer, framework::Size outer_size,
                                       framework::Size inner,
                                       std::span<const framework::Monitor> monitors);
void keep_main_window_on_screen(const ShellContext& context, const framework::Window& window);

// The address a web link followed in a message is opened at outside the program: an absolute
// http or https address with a host, without its tracking parameters and with every escape as
// written; nothing for any other.
std::optional<std::string> safe_link_target(std::string_view link);
// What the command layer's hook hands the desktop's browser: the web address, written as the
// browser must get it; nothing for any other.
std::optional<std::string> outside_link(std::string_view link);
// The command layer's hook for opening a link in the desktop's browser.
void open_link_externally(const std::string& link);

} // namespace wh::app
