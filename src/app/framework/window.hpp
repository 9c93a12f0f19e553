#pragma once
// Windows of the desktop layer, found by label. Every operation runs on the main thread and
// answers false (or nothing) when the window is gone or the toolkit refuses.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GtkWindow;

namespace wh::app::framework {

namespace detail {
struct Core;
struct WindowState;
} // namespace detail

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Position {
    int x = 0;
    int y = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

// Geometry in physical pixels; the work area is the part not taken by panels.
struct Monitor {
    Rect geometry;
    Rect work_area;
    int scale = 1;
    bool primary = false;
};

// One entry of the web view's native context menu. `stock_action` is WebKit's action number;
// `id` tells the layer which native item the entry stands for.
struct MenuItem {
    int stock_action = 0;
    bool separator = false;
    std::size_t id = 0;
};

// What the pointer was over, and the menu WebKit offers there. A filter removes entries from
// `items`; the native items whose entries are gone are removed from the menu.
struct ContextMenu {
    bool editable = false;
    bool selection = false;
    bool link = false;
    std::vector<MenuItem> items;
};

// Answers true to allow the web view to navigate to `uri`.
using NavigationPolicy = std::function<bool(const std::string& uri)>;
// A page asked for a new window at `uri`; no window is ever opened.
using NewWindowHandler = std::function<void(const std::string& uri)>;
// Answers true to prevent the close.
using CloseRequestHandler = std::function<bool()>;
// Answers true to show no menu at all.
using ContextMenuFilter = std::function<bool(ContextMenu&)>;

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page = "index.html"; // path under the app scheme
    int width = 800;                 // inner size, logical pixels
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    NavigationPolicy navigation_policy;
    NewWindowHandler new_window_handler;
};

class Window {
public:
    Window(std::shared_ptr<detail::Core> core, std::string label);

    const std::string& label() const { return label_; }
    bool exists() const;

    bool show() const;
    bool hide() const;
    bool minimize() const;
    bool unminimize() const;
    bool focus() const;
    bool toggle_maximize() const;
    bool set_maximized(bool maximized) const;
    // Asks to close, as the desktop's close button does: the close-request handler may
    // refuse; otherwise the window is destroyed.
    bool close() const;

    std::optional<bool> is_visible() const;
    std::optional<bool> is_maximized() const;
    std::optional<bool> is_fullscreen() const;
    // Physical pixels: the outer (frame) position and size and the inner (content) size.
    std::optional<Position> outer_position() const;
    std::optional<Size> outer_size() const;
    std::optional<Size> inner_size() const;
    bool set_inner_size(Size size) const;
    bool set_outer_position(Position position) const;
    int scale_factor() const;

    // The toolkit's window, for dialogs that need a parent; null when the window is gone.
    _GtkWindow* native_window() const;

    void on_close_requested(CloseRequestHandler handler) const;
    bool set_context_menu_filter(ContextMenuFilter filter) const;

private:
    detail::WindowState* state() const;

    std::shared_ptr<detail::Core> core_;
    std::string label_;
};

} // namespace wh::app::framework
