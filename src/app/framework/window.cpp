/*
 * Makes GTK windows that each hold one WebKit view, answers the messages their pages post, and
 * gives the program handles to work them with. Core::make_view wires a view to a WindowState and
 * starts loading its page; Core::create_window puts a window around it and files the state under
 * its label in `windows`. The signal callbacks get that state as a raw pointer, so its address has
 * to stay the same until the destroy callback erases it. Window handles keep a label instead and
 * look the state up on every call, so they outlive the window. GTK counts in logical pixels while
 * the sizes and places handed out here are physical, so values are scaled on the way in and out.
 */
#include "app/framework/window.hpp"

#include "app/framework/internal.hpp"
#include "wh_build_config.hpp"

#include <algorithm>

namespace wh::app::framework {

using detail::Core;
using detail::WindowState;

namespace {

// Gives nullopt for an item that is no string, which covers an index past the end of the array
// since that reads as undefined. Both the item and its text are owned by the caller in
// JavaScriptCore's API, hence the unref and the g_free.
std::optional<std::string> string_at(JSCValue* array, guint index)
{
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    std::optional<std::string> out;
    if (item && jsc_value_is_string(item)) {
        gchar* text = jsc_value_to_string(item);
        out = text;
        g_free(text);
    }
    if (item)
        g_object_unref(item);
    return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    window->core->handle_message(*window, value, reply);
    // TRUE tells WebKit that the reply is taken care of, even if the answer comes after this
    // callback has returned; ReplyState holds its own reference for that.
    return TRUE;
}

#if WH_TEST_BUILD
constexpr const char* first_paint_handler_name = "whFirstPaint";

void on_first_paint_message(WebKitUserContentManager*, gpointer, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    Core& core = *window->core;
    // The flag sits on the Core and not on the window, so the program hears of one first paint
    // however many views carry the script.
    if (core.first_paint_reported || !core.config.on_first_paint)
        return;
    core.first_paint_reported = true;
    core.config.on_first_paint();
}

// Watches the page for the selector; the second animation frame after it appears runs once
// the frame holding it has been drawn.
std::string first_paint_script(const std::string& selector)
{
    // The selector goes in as a JSON string literal, so quotes in it cannot end the script's
    // string. The page is looked at once before the observer starts, because an element that is
    // already there would cause no mutation to wake it.
    return "(() => { const selector = " + detail::json_string(selector) +
           "; const report = () => requestAnimationFrame(() => requestAnimationFrame(() => "
           "window.webkit.messageHandlers." +
           first_paint_handler_name +
           ".postMessage(0))); const look = () => { if (!document.querySelector(selector)) "
           "return false; watcher.disconnect(); report(); return true; }; const watcher = new "
           "MutationObserver(look); if (!look()) watcher.observe(document, {childList: true, "
           "subtree: true}); })();";
}

// Test builds time the start: the first window reports when its page first shows `selector`.
void add_first_paint_report(Core& core, WindowState* window, WebKitUserContentManager* content,
                            const gchar* const* allow)
{
    // make_view gets here before its state is filed in `windows`, so an empty map means that no
    // window has been made yet.
    if (!core.config.on_first_paint || core.config.first_paint_selector.empty() ||
        !core.windows.empty())
        return;
    std::string signal = std::string("script-message-received::") + first_paint_handler_name;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_first_paint_message), window);
    webkit_user_content_manager_register_script_message_handler(content, first_paint_handler_name);
    WebKitUserScript* script =
        webkit_user_script_new(first_paint_script(core.config.first_paint_selector).c_str(),
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}
#endif

// TRUE means the decision has been made here, FALSE leaves it to WebKit, which then lets an
// allowed navigation go ahead. Other decision types, such as those about responses, go straight to
// WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The handler only learns the address, for instance to show it elsewhere; the request
        // itself is refused whether or not a handler is set.
        if (window->new_window_handler)
            window->new_window_handler(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Without a policy of its own a window stays on the app's own pages.
    bool allowed = window->navigation_policy ? window->navigation_policy(uri) : is_app_page(uri);
    if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Pages never open windows of their own; a new-window request has been answered above.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

// Lets the filter thin out WebKit's own menu. It is offered a plain copy of the items, and those
// still in `offered.items` afterwards stay. With four native items and ids 0 and 3 left, `keep`
// becomes {true, false, false, true} and items 1 and 2 are removed. Reordering the offered items
// changes nothing, since only their ids are read back.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    if (!window->menu_filter)
        return FALSE;
    ContextMenu offered;
    offered.editable = webkit_hit_test_result_context_is_editable(hit);
    offered.selection = webkit_hit_test_result_context_is_selection(hit);
    offered.link = webkit_hit_test_result_context_is_link(hit);
    std::vector<WebKitContextMenuItem*> native;
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        offered.items.push_back(MenuItem{
            static_cast<int>(webkit_context_menu_item_get_stock_action(item)),
            static_cast<bool>(webkit_context_menu_item_is_separator(item)), native.size()});
        // The item's id is the index it gets here, so the push into `offered` and this one must
        // stay in step. Collecting the pointers first also means nothing is removed from the list
        // while it is being walked.
        native.push_back(item);
    }
    bool hide = window->menu_filter(offered);
    std::vector<bool> keep(native.size(), false);
    // Ids outside the native list are skipped, so an item the filter made up has no effect, and a
    // repeated id just marks the same slot twice.
    for (const auto& item : offered.items)
        if (item.id < keep.size())
            keep[item.id] = true;
    for (std::size_t i = 0; i < native.size(); ++i)
        if (!keep[i])
            webkit_context_menu_remove(menu, native[i]);
    // TRUE keeps the menu from showing, which also spares the user an empty one when the filter
    // left nothing.
    return hide || webkit_context_menu_get_n_items(menu) == 0;
}

void on_view_close(WebKitWebView*, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    // A driving session that ends closes its view; the program ends with it.
    if (window->automated) {
        window->core->request_exit(0);
        return;
    }
    window->core->request_close(*window);
}

// Runs when the user closes the window through the window manager. TRUE stops GTK there; FALSE
// lets it destroy the window, which leads on to on_destroy. A window without a handler closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    return window->close_handler && window->close_handler() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    // Taken out first, because erasing the map entry frees the WindowState that `window` points
    // to.
    Core* core = window->core;
    auto it = core->windows.find(window->label);
    // The pointer is compared as well as the label, so that only the entry belonging to this very
    // window is erased.
    if (it != core->windows.end() && it->second.get() == window)
        core->windows.erase(it);
    // Closing the last window ends the program, but only in phase 1; windows that go down after
    // the loop has ended ask for nothing more.
    if (core->windows.empty() && core->phase.load() == 1)
        core->request_exit(0);
}

// A web process that crashed or ran out of memory (a hostile message can bring either about)
// leaves the view blank for good: the app's page loads again. One that goes down again within
// seconds is left alone rather than restarted over and over.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    // A process ended through WebKit's API was stopped on purpose, so it neither reloads the page
    // nor counts as a loss.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    constexpr gint64 again_within_us = 10 * G_USEC_PER_SEC;
    const gint64 now = g_get_monotonic_time();
    const bool again =
        window->last_web_process_loss != 0 && now - window->last_web_process_loss < again_within_us;
    // Noted for every loss, reloaded or not, so the gap runs from the latest one. Losses at 100 s
    // and 105 s give one reload, for the first; another at 120 s is 15 s after the last and
    // reloads again.
    window->last_web_process_loss = now;
    if (!again)
        webkit_web_view_load_uri(view, app_url(window->page).c_str());
}

// Turns GDK's logical pixels into physical ones, place and size alike: 800x600 at (100, 50) with
// scale 2 becomes 1600x1200 at (200, 100).
Rect scaled(const GdkRectangle& r, int scale)
{
    return Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

} // namespace

namespace detail {

// Returns a state whose `window` is still null, as the view has no window around it yet. Moving
// the returned unique_ptr is fine for the callbacks connected here, since the WindowState itself
// does not move.
std::unique_ptr<WindowState> Core::make_view(const WindowConfig& config)
{
    WebKitWebContext* web_context = ensure_context();

    auto state = std::make_unique<WindowState>();
    WindowState* window = state.get();
    window->core = this;
    window->label = config.label;
    window->navigation_policy = config.navigation_policy;
    window->new_window_handler = config.new_window_handler;
    window->page = config.page;
    bool automated_exists =
        std::ranges::any_of(windows, [](auto& w) { return w.second->automated; });
    // Only one window is driven by automation; once `windows` holds an automated one, later views
    // are ordinary.
    window->automated = automation && !automated_exists;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string signal = std::string("script-message-with-reply-received::") + message_handler_name;
    // Connected before the handler is registered, so no message can arrive unheard. The part after
    // "::" must equal the registered name or the callback never runs.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), window);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, message_handler_name, nullptr);
    // The bridge goes only into the app's own pages; any other page a view may show (a
    // local web server included) never gets it.
    std::string app_pages = std::string(app_scheme) + "://" + std::string(app_host) + "/*";
    const gchar* allow[] = {app_pages.c_str(), nullptr};
    // `this->` is needed because the parameter `config` hides the member. The values are asked for
    // anew for each view, and a program that gives none leaves the page an empty object.
    std::string values = this->config.page_values ? this->config.page_values() : "{}";
    // Document start puts the bridge in place before the page's own scripts run, so the interface
    // can be the first to read it.
    WebKitUserScript* script =
        webkit_user_script_new(page_bridge_script(token, event_token, values).c_str(),
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
#if WH_TEST_BUILD
    add_first_paint_report(*this, window, content, allow);
#endif

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, this->config.developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (this->config.developer_extras || window->automated)
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    // The context, the content manager and the automation flag can be set only while the view is
    // being constructed, so they have to be ready by now.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings,
                                              "is-controlled-by-automation",
                                              window->automated ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // Held until a window takes the view (or it is dropped unused).
    g_object_ref_sink(view);
    window->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(view, "create", G_CALLBACK(on_create), window);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), window);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window);
    // Loading starts last, so the first navigation already passes through on_decide_policy.
    webkit_web_view_load_uri(view, app_url(config.page).c_str());
    return state;
}

// Does nothing without a named first window or when its view exists already. An empty label is
// passed over because create_window refuses one, so no window could ever take that view.
void Core::start_early_view()
{
    if (!early_window || early_view || early_window->label.empty())
        return;
    early_view = make_view(*early_window);
}

// Does nothing once a window has taken the view, as the move left `early_view` null. The state is
// freed last, because the view's callbacks still point to it while the view is being destroyed.
void Core::drop_early_view()
{
    if (!early_view)
        return;
    gtk_widget_destroy(GTK_WIDGET(early_view->view));
    g_object_unref(early_view->view);
    early_view.reset();
}

std::expected<Window, std::string> Core::create_window(WindowConfig config)
{
    if (!gapp || phase.load() != 1)
        return std::unexpected(std::string("Windows can be made only while the application runs."));
    if (config.label.empty())
        return std::unexpected(std::string("A window needs a label."));
    if (find_window(config.label))
        return std::unexpected("A window labelled \"" + config.label + "\" already exists.");

    std::unique_ptr<WindowState> state;
    if (early_view && early_view->label == config.label && early_window &&
        early_window->page == config.page) {
        // The view made ahead is already loading this page; it follows this window's rules.
        state = std::move(early_view);
        // make_view copied these from `early_window`. The callbacks read them from the state at
        // each use, so the swap holds from the next navigation on.
        state->navigation_policy = std::move(config.navigation_policy);
        state->new_window_handler = std::move(config.new_window_handler);
    } else {
        state = make_view(config);
    }
    // Reached for the first window whatever its label: if it did not take the early view, that
    // view is thrown away here and not kept for a later window.
    drop_early_view();
    WindowState* window = state.get();
    WebKitWebView* view = window->view;

    GtkWidget* widget = gtk_application_window_new(gapp);
    window->window = GTK_WINDOW(widget);
    gtk_window_set_title(window->window, config.title.c_str());
    // Clamped to 1, since GTK reads -1 as "no default size".
    gtk_window_set_default_size(window->window, std::max(1, config.width),
                                std::max(1, config.height));
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window->window, config.resizable);
    gtk_window_set_decorated(window->window, config.decorations);
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
    // Must come after the container has taken its own reference, or the view would be freed here.
    g_object_unref(view);
    // Showing a window does not show its children, so the view is shown now even when the window
    // stays hidden; Window::show later touches the window alone.
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), window);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), window);

    // From here the map owns the state; `window` stays valid because only the pointer to it moved.
    windows.emplace(config.label, std::move(state));
    if (config.visible)
        gtk_window_present(window->window);
    return Window(shared_from_this(), config.label);
}

// A close handler that returns true keeps the window open. Otherwise destroying the widget runs
// on_destroy before this returns, which frees `window`, so callers must not use the reference
// afterwards.
void Core::request_close(WindowState& window)
{
    if (window.close_handler && window.close_handler())
        return;
    gtk_widget_destroy(GTK_WIDGET(window.window));
}

// Expects the array the bridge posts: token, operation, name and JSON text, all four strings. A
// missing or non-string slot stays nullopt and is refused along with a wrong token. The JSON text
// is passed on unparsed.
void Core::handle_message(WindowState& window, JSCValue* value, WebKitScriptMessageReply* raw)
{
    Reply reply(std::make_shared<ReplyState>(raw));
    std::optional<std::string> tag, op, name, message;
    if (jsc_value_is_array(value)) {
        tag = string_at(value, 0);
        op = string_at(value, 1);
        name = string_at(value, 2);
        message = string_at(value, 3);
    }
    // The token proves the message came from the bridge script; the address proves the page
    // holding the view is one of the app's own.
    const gchar* page = webkit_web_view_get_uri(window.view);
    if (!page || !is_app_page(page) || !tag || *tag != token || !op || !name || !message) {
        reply.reject(json_string("Only the application's own page may call the backend."));
        return;
    }
    if (*op == "window") {
        window_operation(window, *name, reply);
        return;
    }
    if (*op != "invoke") {
        reply.reject(json_string("Unknown bridge operation " + *op + "."));
        return;
    }
    // The name is copied because the refusal below still needs it; the message, which may be
    // large, is moved.
    Invoke invoke{*name, std::move(*message), reply};
    // A false return means that no handler knew the command, and only then is the reply rejected
    // here; otherwise answering is left to the handler.
    bool taken = invoke_handler && invoke_handler(invoke);
    if (!taken)
        reply.reject(json_string("Command " + *name + " not found"));
}

void Core::window_operation(WindowState& state, std::string_view op, const Reply& reply)
{
    Window window(shared_from_this(), state.label);
    if (op == "start_dragging") {
        // The message carries no mouse event, so the pointer's place is asked of the display and
        // the current time stands in for the event's. Button 1 is GDK's number for the primary
        // button, which the page's mousedown listener sees as 0.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(state.window));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(state.window, 1, x, y, GDK_CURRENT_TIME);
    } else if (op == "minimize") {
        window.minimize();
    } else if (op == "toggle_maximize") {
        window.toggle_maximize();
    } else if (op == "close") {
        // Answer first: closing may destroy the page that waits for the answer.
        reply.resolve("null");
        // Holds the label and not the state, since the window may be gone by the time this runs;
        // it is then not found and nothing happens.
        post_to_main([core = shared_from_this(), label = state.label] {
            if (auto* w = core->find_window(label))
                core->request_close(*w);
        });
        // The reply is already given, and `state` may have been freed by the close, so nothing
        // below may run.
        return;
    } else {
        reply.reject(json_string("Unknown window operation " + std::string(op) + "."));
        return;
    }
    reply.resolve("null");
}

} // namespace detail

Window::Window(std::shared_ptr<Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label))
{
}

// Null for a handle without a core and for a window that is gone. Use the pointer within the call
// and do not keep it, as destroying the window frees it.
WindowState* Window::state() const
{
    return core_ ? core_->find_window(label_) : nullptr;
}

bool Window::exists() const
{
    return state() != nullptr;
}

// The result says whether the window still exists, not whether the toolkit did as asked; the same
// holds for the other methods here that return bool.
bool Window::show() const
{
    auto* s = state();
    if (s)
        gtk_widget_show(GTK_WIDGET(s->window));
    return s;
}

bool Window::hide() const
{
    auto* s = state();
    if (s)
        gtk_widget_hide(GTK_WIDGET(s->window));
    return s;
}

bool Window::minimize() const
{
    auto* s = state();
    if (s)
        gtk_window_iconify(s->window);
    return s;
}

bool Window::unminimize() const
{
    auto* s = state();
    if (s)
        gtk_window_deiconify(s->window);
    return s;
}

bool Window::focus() const
{
    auto* s = state();
    if (s)
        gtk_window_present(s->window);
    return s;
}

// Goes by the state GTK knows, which changes when the window manager reports back and not at the
// moment of the request.
bool Window::toggle_maximize() const
{
    auto* s = state();
    if (!s)
        return false;
    if (gtk_window_is_maximized(s->window))
        gtk_window_unmaximize(s->window);
    else
        gtk_window_maximize(s->window);
    return true;
}

bool Window::set_maximized(bool maximized) const
{
    auto* s = state();
    if (!s)
        return false;
    if (maximized)
        gtk_window_maximize(s->window);
    else
        gtk_window_unmaximize(s->window);
    return true;
}

// The pointer is borrowed: it belongs to the window and is good only while that exists.
GtkWindow* Window::native_window() const
{
    auto* s = state();
    return s ? s->window : nullptr;
}

// True even if the close handler kept the window open. After request_close `s` may point to freed
// memory, so it is only tested for null.
bool Window::close() const
{
    auto* s = state();
    if (s)
        core_->request_close(*s);
    return s;
}

// nullopt stands for a window that is gone, false for one that exists but is hidden. A minimized
// window still counts as visible.
std::optional<bool> Window::is_visible() const
{
    auto* s = state();
    if (!s)
        return std::nullopt;
    return gtk_widget_get_visible(GTK_WIDGET(s->window));
}

std::optional<bool> Window::is_maximized() const
{
    auto* s = state();
    if (!s)
        return std::nullopt;
    return gtk_window_is_maximized(s->window);
}

std::optional<bool> Window::is_fullscreen() const
{
    auto* s = state();
    if (!s)
        return std::nullopt;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(s->window));
    // Without a GdkWindow the window has not been realized yet, so it cannot be fullscreen.
    if (!native)
        return false;
    return (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// Never below 1, so callers can divide by it; a window that is gone also answers 1.
int Window::scale_factor() const
{
    auto* s = state();
    return s ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(s->window))) : 1;
}

// The frame's rectangle in physical pixels, decorations included. A window not yet on screen
// answers the place and size requested for it, so geometry set before showing can be checked.
static std::optional<Rect> frame_of(WindowState* s)
{
    if (!s)
        return std::nullopt;
    int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(s->window)));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(s->window));
    if (native && gdk_window_is_visible(native)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        return scaled(frame, scale);
    }
    GdkRectangle requested{};
    gtk_window_get_position(s->window, &requested.x, &requested.y);
    gtk_window_get_size(s->window, &requested.width, &requested.height);
    return scaled(requested, scale);
}

std::optional<Position> Window::outer_position() const
{
    auto frame = frame_of(state());
    if (!frame)
        return std::nullopt;
    return Position{frame->x, frame->y};
}

std::optional<Size> Window::outer_size() const
{
    auto frame = frame_of(state());
    if (!frame)
        return std::nullopt;
    return Size{frame->width, frame->height};
}

std::optional<Size> Window::inner_size() const
{
    auto* s = state();
    if (!s)
        return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(s->window, &width, &height);
    int scale = scale_factor();
    return Size{width * scale, height * scale};
}

// Takes physical pixels and divides them down to GTK's logical ones, dropping the remainder: a
// width of 1601 at scale 2 asks for 800, which inner_size reports as 1600. Anything smaller than
// the scale becomes 1.
bool Window::set_inner_size(Size size) const
{
    auto* s = state();
    if (!s)
        return false;
    int scale = scale_factor();
    gtk_window_resize(s->window, std::max(1, size.width / scale), std::max(1, size.height / scale));
    return true;
}

// Division rounds toward zero, so x = 101 at scale 2 moves to 50 and x = -101 to -50. Negative
// places are passed on unclamped.
bool Window::set_outer_position(Position position) const
{
    auto* s = state();
    if (!s)
        return false;
    int scale = scale_factor();
    gtk_window_move(s->window, position.x / scale, position.y / scale);
    return true;
}

// Replaces any earlier handler and serves both the window manager's close and request_close. If
// the window is gone the handler is dropped without notice.
void Window::on_close_requested(CloseRequestHandler handler) const
{
    if (auto* s = state())
        s->close_handler = std::move(handler);
}

// An empty filter brings back WebKit's full menu.
bool Window::set_context_menu_filter(ContextMenuFilter filter) const
{
    auto* s = state();
    if (!s)
        return false;
    s->menu_filter = std::move(filter);
    return true;
}

// Gives an empty list when there is no display. Each monitor is scaled by its own factor, place
// included, so 1920x1080 at scale 2 is listed as 3840x2160.
std::vector<Monitor> AppHandle::monitors() const
{
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor)
            continue;
        GdkRectangle geometry{}, work{};
        gdk_monitor_get_geometry(monitor, &geometry);
        gdk_monitor_get_workarea(monitor, &work);
        int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        out.push_back(
            Monitor{scaled(geometry, scale), scaled(work, scale), scale, monitor == primary});
    }
    return out;
}

// nullopt also when monitors exist but GDK names none of them primary, as then no entry carries
// the flag.
std::optional<Monitor> AppHandle::primary_monitor() const
{
    for (auto& monitor : monitors())
        if (monitor.primary)
            return monitor;
    return std::nullopt;
}

} // namespace wh::app::framework
