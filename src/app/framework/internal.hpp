#pragma once
// Toolkit-side state of the desktop layer. Included only by the .cpp files of this folder.

#include "app/framework/application.hpp"
#include "app/framework/window.hpp"

#include <atomic>
#include <gtk/gtk.h>
#include <list>
#include <map>
#include <webkit2/webkit2.h>

namespace wh::app::framework::detail {

// Runs `fn` on the main thread: at once when called there, else from the main loop.
void post_to_main(std::function<void()> fn);

// A JSON string literal for `text`.
std::string json_string(std::string_view text);

// The script that gives the page its bridge object; `token` tags the page's own messages and
// `event_token` the events handed to it.
std::string page_bridge_script(std::string_view token, std::string_view event_token,
                               std::string_view values_json = "{}");
// The body run in the page to hand it one event (arguments "tag", "name" and "payload").
extern const char* const page_emit_body;
// The name of the script message handler the bridge posts to.
inline constexpr const char* message_handler_name = "wh";

struct WindowState {
    Core* core = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool automated = false;
    NavigationPolicy navigation_policy;
    NewWindowHandler new_window_handler;
    CloseRequestHandler close_handler;
    ContextMenuFilter menu_filter;
    // The app page the view shows, loaded again when its web process goes down.
    std::string page;
    // When its web process last went down (monotonic microseconds), 0 before that.
    gint64 last_web_process_loss = 0;
};

struct SchemeEntry {
    Core* core = nullptr;
    std::string scheme;
    SchemeHandler handler;
};

struct Core : std::enable_shared_from_this<Core> {
    explicit Core(AppConfig c);

    AppConfig config;
    bool automation = false;
    bool first_paint_reported = false;
    std::string token;
    std::string event_token;

    GtkApplication* gapp = nullptr;
    WebKitWebContext* context = nullptr;
    // 0 before the event loop, 1 while it runs, 2 once it has ended.
    std::atomic<int> phase{0};
    bool quitting = false;
    int exit_status = 0;
    bool setup_done = false;
    std::optional<std::string> setup_error;

    std::map<std::string, std::unique_ptr<WindowState>, std::less<>> windows;
    // The first window's page, named before the application runs: its view is made and starts
    // loading while the application registers, and the window of the same label takes it.
    std::optional<WindowConfig> early_window;
    std::unique_ptr<WindowState> early_view;
    InvokeHandler invoke_handler;
    std::list<SchemeEntry> schemes;
    SecondInstanceHandler second_instance;
    SetupHandler setup;
    RunEventHandler run_event;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    WindowState* find_window(std::string_view label);
    WebKitWebContext* ensure_context();
    std::expected<Window, std::string> create_window(WindowConfig config);
    // The view of a window, made and loading its page, without the window around it.
    std::unique_ptr<WindowState> make_view(const WindowConfig& config);
    void start_early_view();
    void drop_early_view();
    void request_close(WindowState& window);
    void handle_message(WindowState& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void window_operation(WindowState& window, std::string_view op, const Reply& reply);
    void emit_now(const std::string& event, const std::string& payload);
    void request_exit(int status);
};

struct ReplyState {
    explicit ReplyState(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ~ReplyState();
    ReplyState(const ReplyState&) = delete;
    ReplyState& operator=(const ReplyState&) = delete;
    void answer(bool ok, std::string json);

    WebKitScriptMessageReply* reply;
    std::atomic<bool> answered{false};
};

struct ResponderState {
    explicit ResponderState(WebKitURISchemeRequest* r)
        : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r)))
    {
    }
    ~ResponderState();
    ResponderState(const ResponderState&) = delete;
    ResponderState& operator=(const ResponderState&) = delete;
    void answer(SchemeResponse response);

    WebKitURISchemeRequest* request;
    std::atomic<bool> answered{false};
};

} // namespace wh::app::framework::detail
