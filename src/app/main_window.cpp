/*
 * Decides what the main window does when its page navigates, asks for a new window, opens a
 * context menu or is closed, and moves the window when it is out of reach. Links bound for the
 * browser pass through web_address, which drops whatever is not a plain web address. A close
 * records the geometry, then either hides the window in the tray or starts the quit. Placement is
 * worked out from plain numbers in placement_for and applied to the real window separately.
 */
#include "app/main_window.hpp"

#include "app/framework/application.hpp"
#include "app/framework/desktop.hpp"
#include "app/lifecycle.hpp"
#include "app/notify/notifications.hpp"
#include "app/services/startup.hpp"
#include "app/shell_context.hpp"
#include "app/start_up.hpp"
#include "app/tray/tray.hpp"
#include "core/records.hpp"
#include "core/url.hpp"
#include "reader/urls.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

namespace wh::app {

namespace {

// WebKit's context-menu actions that lead away from the page or into developer tools.
constexpr std::array<int, 18> removed_actions = {1,  2,  3,  5,  6,  9,  10, 11, 12,
                                                 13, 31, 32, 33, 36, 37, 38, 42, 43};

// Caps the upper end only; negative coordinates, as on a monitor left of the primary one, pass
// unchanged.
long long clamp_int(long long value)
{
    return std::min<long long>(value, INT_MAX);
}

// Within reach means that the top edge is at most 16 pixels above the work area and at least 40
// above its bottom, and that 120 pixels of the width, or all of a narrower window, overlap it. On
// a 1920x1040 area at 0,0, a window 800 wide at x 1800 overlaps by 120 and passes; at 1801 it
// fails.
bool reachable_on(const framework::Rect& a, long long x, long long y, long long w)
{
    long long ax = a.x, ay = a.y;
    long long aw = clamp_int(std::max(0, a.width)), ah = clamp_int(std::max(0, a.height));
    bool top_usable = y >= ay - 16 && clamp_int(ay + ah) >= clamp_int(y + 40);
    long long overlap = std::min(clamp_int(x + w), clamp_int(ax + aw)) - std::max(x, ax);
    return top_usable && overlap >= std::min<long long>(w, 120);
}

// Tells the user once that closing the window left the program running in the tray. The
// notice goes from a thread of its own, so the close never waits for the notification service.
void post_still_running_notice(const api::AppState& state)
{
    auto labels = services::shell_labels_snapshot(state);
    notify::show_notification(
        {std::string(notify::notification_app_name), std::string(), std::move(labels.stillRunning)},
        std::move(labels.open), std::nullopt);
}

// Records that the notice was shown; a failed save only means it comes again next start.
bool first_still_running_close(api::AppState& state)
{
    bool first = false;
    (void)state.desktop->update_if([&first](api::DesktopState& desktop) {
        // The flag is tested and set in one callback, which answers true only when the flag goes
        // from false to true.
        first = !desktop.toldStillRunning;
        desktop.toldStillRunning = true;
        return first;
    });
    return first;
}

// A web address with a host and without a user name or password (which could pass off one site
// as another), as it was given: every escape stays, since "%26" or "%2B" unescaped would make
// another address.
std::optional<std::string> web_address(std::optional<std::string> link)
{
    if (!link)
        return std::nullopt;
    const auto url = core::parse_url(*link);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() ||
        !url->username.empty() || !url->password.empty())
        return std::nullopt;
    return link;
}

} // namespace

// Compares the text before the first colon exactly; an address without a colon is refused.
bool allow_navigation(std::string_view uri)
{
    auto colon = uri.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto scheme = uri.substr(0, colon);
    if (scheme == "about")
        return true;
    if (scheme == framework::app_scheme)
        return framework::is_app_page(uri);
    return false;
}

void on_new_window_request(const ShellContext& context, const std::string& uri)
{
    // The same rule as a mailto: address on the command line.
    if (auto mailto = find_mailto_argument(std::array<std::string, 1>{uri})) {
        broadcast_app_event(context, sync::app_event::ComposeMailto{std::move(*mailto)});
        return;
    }
    // The mailto: check has to come first, because this one accepts only http and https and would
    // drop such an address.
    auto link = safe_link_target(uri);
    if (!link)
        return;
    // Tested after the link is accepted, so the message appears only for a link that would
    // otherwise have been opened.
    if (context.test_mode.test_only) {
        std::fputs("[test-only] a link from a message wasn't opened (test copies don't hand "
                   "links to the system)\n",
                   stderr);
        return;
    }
    (void)framework::open_uri(*link);
}

// Works in three steps: drop the unwanted entries, mark the separators left without a purpose, and
// keep the rest. Separator, separator, Copy, separator, separator ends as Copy alone.
bool filter_context_menu(framework::ContextMenu& menu)
{
    if (!menu.editable && !menu.selection && !menu.link)
        return true;
    auto& items = menu.items;
    std::erase_if(items, [](const framework::MenuItem& item) {
        return !item.separator &&
               std::ranges::find(removed_actions, item.stock_action) != removed_actions.end();
    });
    // Marks a separator at the start or right after another one, so the first of a run inside the
    // menu survives.
    std::vector<bool> marked(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i)
        marked[i] = items[i].separator && (i == 0 || items[i - 1].separator);
    // Looks back for the last unmarked entry and marks it if it is a separator. One is enough,
    // since the others of a trailing run are marked already.
    for (std::size_t i = items.size(); i-- > 0;) {
        if (marked[i])
            continue;
        if (items[i].separator)
            marked[i] = true;
        break;
    }
    std::vector<framework::MenuItem> kept;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!marked[i])
            kept.push_back(items[i]);
    items = std::move(kept);
    return items.empty();
}

namespace {

// Without application state the answer is false, so the program is not kept running.
bool keep_running_setting(const ShellContext& context)
{
    auto state = context.state();
    return state && state->desktop->snapshot().settings.keepRunning;
}

} // namespace

bool keeps_running_in_tray(const ShellContext& context)
{
    return context.has_tray.load() && context.tray_host && context.tray_host->tray_shown() &&
           keep_running_setting(context);
}

bool starts_in_tray(const ShellContext& context)
{
    return context.has_tray.load() && keep_running_setting(context);
}

bool on_main_window_close(ShellContext& context)
{
    auto state = context.state();
    if (!state)
        return false;
    // Has to run before the window is hidden, because capture skips a window that is not visible.
    if (auto main = context.app.window("main"); main && context.window_state)
        context.window_state->capture(*main);
    if (keeps_running_in_tray(context)) {
        if (auto main = context.app.window("main"))
            main->hide();
        if (first_still_running_close(*state))
            post_still_running_notice(*state);
        return true;
    }
    // The close is prevented here too: the interface needs the window's page alive to save its
    // drafts until it ends the program or quit_grace runs out.
    request_quit(context);
    return true;
}

// One monitor that holds the window within reach is enough to leave it alone. Otherwise it is
// centred on the primary monitor's work area, or on the first monitor's when none is primary.
std::optional<Placement> placement_for(framework::Position outer, framework::Size outer_size,
                                       framework::Size inner,
                                       std::span<const framework::Monitor> monitors)
{
    if (monitors.empty())
        return std::nullopt;
    long long x = outer.x, y = outer.y;
    long long w = std::max(0, outer_size.width), h = std::max(0, outer_size.height);
    for (const auto& monitor : monitors)
        if (reachable_on(monitor.work_area, x, y, w))
            return std::nullopt;
    auto primary = std::ranges::find_if(monitors, [](const auto& m) { return m.primary; });
    const framework::Rect& a = (primary != monitors.end() ? *primary : monitors.front()).work_area;
    long long aw = std::max(0, a.width), ah = std::max(0, a.height);
    long long fit_w = std::min(w, aw), fit_h = std::min(h, ah);
    Placement placement;
    // The inner size loses as much as the frame exceeds the area, which leaves room for the
    // decorations. An outer 2000x1100 with an inner 1990x1060 on a 1920x1040 area is 80 and 60 too
    // large, so the inner size becomes 1910x1000.
    if (w > aw || h > ah)
        placement.inner_size =
            framework::Size{static_cast<int>(std::max<long long>(0, inner.width - (w - fit_w))),
                            static_cast<int>(std::max<long long>(0, inner.height - (h - fit_h)))};
    // Centres the fitted frame: 800x600 on a 1920x1040 area at 0,40 goes to x 560 and y 260.
    placement.position = framework::Position{static_cast<int>(clamp_int(a.x + (aw - fit_w) / 2)),
                                             static_cast<int>(clamp_int(a.y + (ah - fit_h) / 2))};
    return placement;
}

void keep_main_window_on_screen(const ShellContext& context, const framework::Window& window)
{
    // A maximized or full-screen window is left where it is; a state that cannot be read counts as
    // normal.
    if (window.is_maximized().value_or(false) || window.is_fullscreen().value_or(false))
        return;
    auto outer = window.outer_position();
    auto outer_size = window.outer_size();
    auto inner = window.inner_size();
    if (!outer || !outer_size || !inner)
        return;
    auto monitors = context.app.monitors();
    auto placement = placement_for(*outer, *outer_size, *inner, monitors);
    if (!placement)
        return;
    // The position was worked out for the reduced size, so the size is set first.
    if (placement->inner_size)
        window.set_inner_size(*placement->inner_size);
    window.set_outer_position(placement->position);
}

std::optional<std::string> safe_link_target(std::string_view link)
{
    return web_address(reader::safe_link_target(link));
}

std::optional<std::string> outside_link(std::string_view link)
{
    return web_address(reader::clean_link(link));
}

// Cleans the link itself, so callers may pass it as they got it; one that outside_link refuses is
// dropped without a message.
void open_link_externally(const std::string& link)
{
    auto cleaned = outside_link(link);
    if (!cleaned)
        return;
    (void)framework::open_uri(*cleaned);
}

} // namespace wh::app
