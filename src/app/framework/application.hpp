#pragma once
// The desktop application layer: one GtkApplication with windows that each hold a WebKit web
// view showing the embedded interface. This header stays free of GTK and WebKit so that the
// shell and the command layer can include it cheaply; everything toolkit-specific lives in
// the .cpp files of this folder.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::app::framework {

namespace detail {
struct Core;
struct ReplyState;
struct ResponderState;
} // namespace detail

class Window;
struct WindowConfig;
struct Monitor;

// The scheme and host under which the embedded interface is served to the web views.
inline constexpr std::string_view app_scheme = "whapp";
inline constexpr std::string_view app_host = "localhost";
// The attribute that marks the elements by which the page's window can be dragged.
inline constexpr std::string_view drag_region_attribute = "data-wh-drag-region";

// The policy sent with every HTML page of the app scheme unless the configuration gives its
// own: scripts and styles only from the app itself, pictures from it, data addresses and the
// picture scheme, and no connection but the command bridge.
inline constexpr std::string_view default_content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: wh-img: http://wh-img.localhost; font-src 'self' data:; connect-src ipc: "
    "http://ipc.localhost";

// "whapp://localhost/" followed by `path` (a leading "/" is not doubled).
std::string app_url(std::string_view path);
// Whether `uri` is one of the app's own pages: the app scheme with the app's host exactly
// (not "localhost.example", not "localhost:8080").
bool is_app_page(std::string_view uri);

// The toolkit's default web-data folders, `program` under `data_home` and under `cache_home`,
// created owner-only (0700), or made so when they exist: they hold the interface's storage,
// cookies and cached pictures of mail. False when either cannot be made owner-only.
bool private_default_web_data(const std::filesystem::path& data_home,
                              const std::filesystem::path& cache_home, std::string_view program);

// A picture as red-green-blue-alpha bytes, 8 bits each, row by row.
struct RgbaIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

struct AppConfig {
    std::string application_id;
    // The icon every window shows (task bar, window switcher) unless it has one of its own.
    std::optional<RgbaIcon> default_icon;
    // One running copy per user: a later launch hands its arguments to the running copy and
    // ends. Off for copies that must run beside the user's own (test copies).
    bool single_instance = true;
    // How long a launch waits for the desktop session to register it and, when a copy runs
    // already, for that copy to take its arguments; then it ends with status 1 and a sentence.
    std::chrono::milliseconds hand_over_limit{std::chrono::seconds(20)};
    // The GResource folder served under the app scheme, e.g. "/app/wrenhollow/ui/".
    std::string resource_prefix;
    // Sent as the Content-Security-Policy header of every HTML answer of the app scheme;
    // empty means default_content_security_policy.
    std::string content_security_policy;
    // Where the web views keep storage and caches, made owner-only; the toolkit's default
    // folders when empty, which are then made owner-only too (see private_default_web_data).
    std::optional<std::filesystem::path> website_data_dir;
    // The web inspector; meant for development builds only.
    bool developer_extras = false;
    // Lets WebKitWebDriver drive the first window's web view. Honoured only in a test build.
    bool automation = false;
    // Start-up timing, honoured only in a test build: once the first window's page holds an
    // element matching `first_paint_selector` and a frame showing it has been drawn,
    // `on_first_paint` runs once on the main thread.
    std::string first_paint_selector;
    std::function<void()> on_first_paint;
    // What the bridge hands the page as `values` before the page's own script runs: a JSON
    // object, asked for once as each window is made. Anything but an object gives {}.
    std::function<std::string()> page_values;
    std::string name = "WrenHollow";
    std::string version = "1.0.0";
};

// The answer channel of one page call. Answer once, from any thread; later answers are
// ignored. A reply dropped without an answer rejects the page's promise.
class Reply {
public:
    Reply() = default;
    explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
    // Resolves the page's promise with the value of `json` (JSON text).
    void resolve(std::string json) const;
    // Rejects the page's promise with the value of `json` (JSON text), passed on whole.
    void reject(std::string json) const;
    bool answered() const;

private:
    std::shared_ptr<detail::ReplyState> state_;
};

// One call from the page: the command's name, its argument as JSON text and its reply.
struct Invoke {
    std::string command;
    std::string message;
    Reply reply;
};

struct SchemeRequest {
    std::string uri;
    std::string path;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The answer channel of one custom-scheme request. Answer once, from any thread and at any
// later time; a responder dropped without an answer fails the request.
class SchemeResponder {
public:
    SchemeResponder() = default;
    explicit SchemeResponder(std::shared_ptr<detail::ResponderState> state)
        : state_(std::move(state))
    {
    }
    void respond(SchemeResponse response) const;

private:
    std::shared_ptr<detail::ResponderState> state_;
};

enum class RunEvent {
    Ready, // setup has run and the event loop is about to run
    Exit,  // the event loop has ended; the process ends next
};

// A copyable handle on the running application. post, exit and emit may be called from any
// thread; everything else only on the main thread.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

    // Runs `fn` on the main thread (at once when called there).
    void post(std::function<void()> fn) const;
    // Ends the event loop and then the process with `status`; when the loop has already
    // ended, ends the process at once.
    void exit(int status) const;
    // Delivers `payload_json` (JSON text) to the listeners of `event` in every window's page.
    void emit(std::string event, std::string payload_json) const;

    std::expected<Window, std::string> create_window(WindowConfig config) const;
    std::optional<Window> window(std::string_view label) const;
    std::vector<Monitor> monitors() const;
    std::optional<Monitor> primary_monitor() const;

private:
    std::shared_ptr<detail::Core> core_;
};

using InvokeHandler = std::function<bool(Invoke&)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;
using SecondInstanceHandler =
    std::function<void(AppHandle, std::vector<std::string> arguments, std::string working_dir)>;
using SetupHandler =
    std::function<std::expected<void, std::string>(AppHandle, std::vector<std::string> args)>;
using RunEventHandler = std::function<void(AppHandle, RunEvent)>;

class Application {
public:
    explicit Application(AppConfig config);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Every page call arrives here on the main thread. Return true when the call was taken
    // (answer it through invoke.reply, now or later); false lets the layer reject it as an
    // unknown command.
    void on_invoke(InvokeHandler handler);
    // An asynchronous handler for a custom scheme (not the app scheme), called on the main
    // thread for every request.
    void register_scheme(std::string scheme, SchemeHandler handler);
    // A later launch's arguments (program path first) and working folder, on the main thread.
    void on_second_instance(SecondInstanceHandler handler);
    // Runs once on the main thread before the event loop; an error stops the start.
    void on_setup(SetupHandler handler);
    void on_run_event(RunEventHandler handler);
    // The first window the setup will make, named ahead: its page starts loading while the
    // application registers with the desktop session, and the setup's create_window with the
    // same label takes it over. A later launch that hands its arguments to a running copy
    // makes none.
    void prepare_window(WindowConfig config);

    AppHandle handle() const;

    // Runs the application. In the running copy: setup, then the event loop until exit,
    // answering the exit status. In a later launch of a single-instance application: hands
    // the arguments over and answers 0. An error when the application cannot start.
    std::expected<int, std::string> run(std::vector<std::string> arguments);

private:
    std::shared_ptr<detail::Core> core_;
};

} // namespace wh::app::framework
