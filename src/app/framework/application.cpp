#include "app/framework/application.hpp"

#include "app/framework/app_files.hpp"
#include "app/framework/internal.hpp"
#include "platform/private_files.hpp"
#include "wh_build_config.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <libsoup/soup.h>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/random.h>
#include <unistd.h>

namespace wh::app::framework {

using detail::Core;

std::string app_url(std::string_view path)
{
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::string url(app_scheme);
    url += "://";
    url += app_host;
    url += '/';
    url += path;
    return url;
}

bool is_app_page(std::string_view uri)
{
    std::string prefix(app_scheme);
    prefix += "://";
    prefix += app_host;
    if (!uri.starts_with(prefix))
        return false;
    uri.remove_prefix(prefix.size());
    return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

bool private_default_web_data(const std::filesystem::path& data_home,
                              const std::filesystem::path& cache_home, std::string_view program)
{
    if (data_home.empty() || cache_home.empty() || program.empty() ||
        program.find('/') != std::string_view::npos || program == "." || program == "..")
        return false;
    bool ok = true;
    for (const auto& home : {data_home, cache_home}) {
        if (auto made = platform::ensure_private_folder(home / std::string(program)); !made) {
            std::fprintf(stderr, "%s\n", made.error().message.c_str());
            ok = false;
        }
    }
    return ok;
}

namespace detail {

namespace {

gboolean run_posted(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

std::string random_token()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            std::abort();
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

// Every answer travels as the text of the reply's error message, which WebKit copies as plain
// text. A value would have to be built in the JavaScript context WebKit reads replies in, which
// it may replace while a command runs; a value from any other context corrupts its memory.
// The page script reads the text back and tells results from refusals by its first character.
void send_reply(WebKitScriptMessageReply* reply, std::string text)
{
    post_to_main([reply, text = std::move(text)] {
        if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        } else {
            gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
            webkit_script_message_reply_return_error_message(reply, valid);
            g_free(valid);
        }
        webkit_script_message_reply_unref(reply);
    });
}

// Finishes `request` with `bytes` as the body; the stream reads the bytes where they are.
void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, int status,
                       const std::string& content_type,
                       const std::vector<std::pair<std::string, std::string>>& extra_headers)
{
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(status), nullptr);
    if (!content_type.empty())
        webkit_uri_scheme_response_set_content_type(answer, content_type.c_str());
    // The header list replaces what set_content_type gave, so the type goes in it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!content_type.empty())
        soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : extra_headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
}

void send_response(WebKitURISchemeRequest* request, SchemeResponse response)
{
    post_to_main([request, response = std::move(response)]() mutable {
        // The body moves into the bytes the stream reads: a large answer is not copied again.
        auto* body = new std::string(std::move(response.body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(),
            [](gpointer text) { delete static_cast<std::string*>(text); }, body);
        finish_with_bytes(request, bytes, response.status, response.content_type, response.headers);
        g_bytes_unref(bytes);
        g_object_unref(request);
    });
}

// The app's own files, answered at once from the embedded resource without copying it.
void serve_app_file(WebKitURISchemeRequest* request, gpointer data)
{
    auto* core = static_cast<Core*>(data);
    auto path = resource_path_for(core->config.resource_prefix,
                                  webkit_uri_scheme_request_get_path(request));
    GBytes* bytes = nullptr;
    if (path)
        bytes = g_resources_lookup_data(path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) {
        static constexpr char not_found[] = "Not found";
        GBytes* text = g_bytes_new_static(not_found, sizeof not_found - 1);
        finish_with_bytes(request, text, 404, "text/plain; charset=utf-8", {});
        g_bytes_unref(text);
        return;
    }
    const std::string content_type(content_type_for(*path));
    std::vector<std::pair<std::string, std::string>> headers;
    if (content_type.starts_with("text/html"))
        headers.emplace_back("Content-Security-Policy", core->config.content_security_policy);
    finish_with_bytes(request, bytes, 200, content_type, headers);
    g_bytes_unref(bytes);
}

void serve_custom_scheme(WebKitURISchemeRequest* request, gpointer data)
{
    auto* entry = static_cast<SchemeEntry*>(data);
    SchemeResponder responder(std::make_shared<ResponderState>(request));
    SchemeRequest incoming{webkit_uri_scheme_request_get_uri(request),
                           webkit_uri_scheme_request_get_path(request)};
    entry->handler(std::move(incoming), std::move(responder));
}

#if WH_TEST_BUILD
GtkWidget* automation_web_view(WebKitAutomationSession*, gpointer data)
{
    auto* core = static_cast<Core*>(data);
    for (auto& [label, window] : core->windows)
        if (window->automated)
            return GTK_WIDGET(window->view);
    return nullptr;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto* core = static_cast<Core*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->config.name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(core->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), core);
}
#endif

// Whether a running copy owns the application's name on the session bus already, so that this
// launch will only hand its arguments over. A bus that does not answer counts as none.
bool another_copy_runs(const std::string& application_id)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", application_id.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (answer) {
        g_variant_get(answer, "(b)", &owned);
        g_variant_unref(answer);
    }
    g_object_unref(bus);
    return owned;
}

// Watches the steps before this copy's own event loop runs: registering with the session bus
// and, for a later launch, handing the arguments over. GLib waits on a running copy without
// any limit, so a copy that hangs would keep every later launch waiting for ever; past the
// limit the launch says so and ends.
class StartWatch {
public:
    StartWatch(std::chrono::milliseconds limit, std::string name)
        : thread_([this, limit, name = std::move(name)] {
              std::unique_lock lock(mutex_);
              if (finished_.wait_for(lock, limit, [this] { return done_; }))
                  return;
              lock.unlock();
              std::fprintf(stderr,
                           "%s couldn't start: the desktop session or the running copy of %s "
                           "did not answer within %lld seconds. If no window appears, end the "
                           "running copy and start %s again.\n",
                           name.c_str(), name.c_str(),
                           static_cast<long long>((limit.count() + 999) / 1000), name.c_str());
              std::fflush(stderr);
              std::_Exit(1);
          })
    {
    }
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;
    ~StartWatch()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread thread_;
};

// The application class with GLib's own command-line handling left out. GLib would read
// switches of its own from the arguments and take them out: "--gapplication-service" made the
// copy a D-Bus service that never ran its setup, showed no window and yet took over every
// later launch. Handled nowhere else, the arguments reach the "command-line" signal whole, in
// this copy or in the running one.
struct PlainApplication {
    GtkApplication parent;
};
struct PlainApplicationClass {
    GtkApplicationClass parent_class;
};
G_DEFINE_TYPE(PlainApplication, plain_application, GTK_TYPE_APPLICATION)

gboolean leave_command_line_whole(GApplication*, gchar***, int*)
{
    return FALSE;
}

void plain_application_class_init(PlainApplicationClass* type)
{
    G_APPLICATION_CLASS(type)->local_command_line = leave_command_line_whole;
}

void plain_application_init(PlainApplication*) {}

void on_startup(GApplication* app, gpointer)
{
    // The application ends only when asked to, not when its last window goes: a window may be
    // hidden while the program keeps running.
    g_application_hold(app);
}

void on_shutdown(GApplication*, gpointer data)
{
    auto* core = static_cast<Core*>(data);
    if (core->setup_done && !core->setup_error && core->run_event)
        core->run_event(core->handle(), RunEvent::Exit);
}

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer data)
{
    auto* core = static_cast<Core*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> arguments(argv, argv + argc);
    g_strfreev(argv);

    if (g_application_command_line_get_is_remote(command_line)) {
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        if (core->second_instance)
            core->second_instance(core->handle(), std::move(arguments), cwd ? cwd : "");
        return 0;
    }
    if (core->setup_done)
        return 0;
    core->setup_done = true;
    if (core->setup) {
        auto outcome = core->setup(core->handle(), std::move(arguments));
        if (!outcome) {
            core->setup_error = outcome.error();
            core->quitting = true;
            g_application_quit(app);
            return 1;
        }
    }
    if (core->run_event)
        core->run_event(core->handle(), RunEvent::Ready);
    return 0;
}

} // namespace

void post_to_main(std::function<void()> fn)
{
    auto* data = new std::function<void()>(std::move(fn));
    // GLib runs an invoked function on the calling thread whenever that thread can take the
    // main context, which any thread can once the event loop has ended: window and web-view
    // work would then run on a worker, beside the main thread tearing them down. Only the
    // main thread runs a posted function at once; every other thread queues it.
    if (gettid() == getpid()) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, data, delete_posted);
        return;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, data, delete_posted);
}

Core::Core(AppConfig c) : config(std::move(c)), token(random_token()), event_token(random_token())
{
    // A window never goes out without a policy: an empty one means the product's.
    if (config.content_security_policy.empty())
        config.content_security_policy = default_content_security_policy;
#if WH_TEST_BUILD
    automation = config.automation;
#endif
}

WindowState* Core::find_window(std::string_view label)
{
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

WebKitWebContext* Core::ensure_context()
{
    if (context)
        return context;
    if (config.website_data_dir && !platform::ensure_private_folder(*config.website_data_dir)) {
        // A given folder that cannot be made owner-only keeps nothing on disk.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    } else if (config.website_data_dir) {
        auto base = config.website_data_dir->string();
        auto cache = (*config.website_data_dir / "cache").string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    } else {
        // The toolkit keeps its data under the program's name in the user's data and cache
        // folders, created readable by everyone. They are made owner-only before the first web
        // process writes there; where that fails nothing is kept on disk at all.
        const char* program = g_get_prgname();
        if (program && private_default_web_data(g_get_user_data_dir(), g_get_user_cache_dir(),
                                                 program)) {
            context = webkit_web_context_new();
        } else {
            WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
            context = webkit_web_context_new_with_website_data_manager(data);
            g_object_unref(data);
        }
    }
    // The windows show the app's own page and mail kept on this computer, never a browsed
    // site: the smallest caches are the right ones and keep the web processes lean.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    std::string app(app_scheme);
    webkit_web_context_register_uri_scheme(context, app.c_str(), serve_app_file, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, app.c_str());
    for (auto& entry : schemes) {
        webkit_web_context_register_uri_scheme(context, entry.scheme.c_str(), serve_custom_scheme,
                                               &entry, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, entry.scheme.c_str());
    }
#if WH_TEST_BUILD
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), this);
    }
#endif
    return context;
}

void Core::emit_now(const std::string& event, const std::string& payload)
{
    for (auto& [label, window] : windows) {
        // Only the app's own pages hear events; whatever else a view shows gets nothing.
        const gchar* uri = webkit_web_view_get_uri(window->view);
        if (!uri || !is_app_page(uri))
            continue;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "tag", g_variant_new_string(event_token.c_str()));
        g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        webkit_web_view_call_async_javascript_function(window->view, page_emit_body, -1,
                                                       g_variant_builder_end(&builder), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }
}

void Core::request_exit(int status)
{
    if (phase.load() == 2) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    post_to_main([self = shared_from_this(), status] {
        if (self->quitting || !self->gapp)
            return;
        self->quitting = true;
        self->exit_status = status;
        g_application_quit(G_APPLICATION(self->gapp));
    });
}

ReplyState::~ReplyState()
{
    if (!answered.exchange(true))
        send_reply(reply, "0" + json_string("The command ended without an answer."));
}

void ReplyState::answer(bool ok, std::string json)
{
    if (answered.exchange(true))
        return;
    send_reply(reply, (ok ? "1" : "0") + json);
}

ResponderState::~ResponderState()
{
    if (answered.exchange(true))
        return;
    post_to_main([request = request] {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The request was not answered.");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
    });
}

void ResponderState::answer(SchemeResponse response)
{
    if (answered.exchange(true))
        return;
    send_response(request, std::move(response));
}

} // namespace detail

void Reply::resolve(std::string json) const
{
    if (state_)
        state_->answer(true, std::move(json));
}

void Reply::reject(std::string json) const
{
    if (state_)
        state_->answer(false, std::move(json));
}

bool Reply::answered() const
{
    return !state_ || state_->answered.load();
}

void SchemeResponder::respond(SchemeResponse response) const
{
    if (state_)
        state_->answer(std::move(response));
}

void AppHandle::post(std::function<void()> fn) const
{
    detail::post_to_main(std::move(fn));
}

void AppHandle::exit(int status) const
{
    if (core_)
        core_->request_exit(status);
}

void AppHandle::emit(std::string event, std::string payload_json) const
{
    if (!core_)
        return;
    detail::post_to_main([core = core_, event = std::move(event),
                          payload = std::move(payload_json)] { core->emit_now(event, payload); });
}

std::expected<Window, std::string> AppHandle::create_window(WindowConfig config) const
{
    if (!core_)
        return std::unexpected(std::string("The application is not running."));
    return core_->create_window(std::move(config));
}

std::optional<Window> AppHandle::window(std::string_view label) const
{
    if (!core_ || !core_->find_window(label))
        return std::nullopt;
    return Window(core_, std::string(label));
}

Application::Application(AppConfig config) : core_(std::make_shared<Core>(std::move(config))) {}

Application::~Application()
{
    if (core_->gapp)
        g_object_unref(core_->gapp);
    core_->gapp = nullptr;
}

void Application::on_invoke(InvokeHandler handler)
{
    core_->invoke_handler = std::move(handler);
}

void Application::register_scheme(std::string scheme, SchemeHandler handler)
{
    core_->schemes.push_back(
        detail::SchemeEntry{core_.get(), std::move(scheme), std::move(handler)});
}

void Application::on_second_instance(SecondInstanceHandler handler)
{
    core_->second_instance = std::move(handler);
}

void Application::on_setup(SetupHandler handler)
{
    core_->setup = std::move(handler);
}

void Application::on_run_event(RunEventHandler handler)
{
    core_->run_event = std::move(handler);
}

void Application::prepare_window(WindowConfig config)
{
    core_->early_window = std::move(config);
}

AppHandle Application::handle() const
{
    return AppHandle(core_);
}

std::expected<int, std::string> Application::run(std::vector<std::string> arguments)
{
    if (core_->phase.load() != 0)
        return std::unexpected(std::string("The application has already run."));
    if (!g_application_id_is_valid(core_->config.application_id.c_str()))
        return std::unexpected("\"" + core_->config.application_id +
                               "\" is not a valid application identifier.");
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(
            std::string("The display could not be opened (is DISPLAY or WAYLAND_DISPLAY set?)."));
    if (const auto& icon = core_->config.default_icon; icon && icon->width > 0 &&
        icon->height > 0 &&
        icon->pixels.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
        GBytes* bytes = g_bytes_new(icon->pixels.data(), icon->pixels.size());
        GdkPixbuf* picture = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                       icon->width, icon->height, icon->width * 4);
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(picture);
        g_object_unref(picture);
    }

    auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!core_->config.single_instance)
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    core_->gapp = GTK_APPLICATION(
        g_object_new(detail::plain_application_get_type(), "application-id",
                     core_->config.application_id.c_str(), "flags", flags, nullptr));
    Core* core = core_.get();
    g_signal_connect(core_->gapp, "startup", G_CALLBACK(detail::on_startup), core);
    g_signal_connect(core_->gapp, "shutdown", G_CALLBACK(detail::on_shutdown), core);
    g_signal_connect(core_->gapp, "command-line", G_CALLBACK(detail::on_command_line), core);

    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    auto watch = std::make_unique<detail::StartWatch>(core_->config.hand_over_limit,
                                                      core_->config.name);
    // Registering takes a while (the toolkit loads its theme): the first window's page starts
    // loading first, so that its web process starts meanwhile. A launch that will only hand
    // its arguments to a running copy loads nothing.
    if (core_->early_window &&
        !(core_->config.single_instance && detail::another_copy_runs(core_->config.application_id)))
        core_->start_early_view();

    // Registering first tells a running copy's later launch apart from a failed start.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(core_->gapp), nullptr, &error)) {
        watch.reset();
        std::string reason = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        core_->drop_early_view();
        return std::unexpected("The application could not register with the desktop session: " +
                               reason);
    }
    bool remote = g_application_get_is_remote(G_APPLICATION(core_->gapp));
    // This copy's own run has no limit; a hand-over keeps the watch until it is answered.
    if (!remote)
        watch.reset();

    core_->phase.store(1);
    int status = g_application_run(G_APPLICATION(core_->gapp), static_cast<int>(arguments.size()),
                                   argv.data());
    core_->phase.store(2);
    watch.reset();
    // A view made ahead that no window took (a hand-over, or a setup that failed) goes.
    core_->drop_early_view();
    if (core_->setup_error)
        return std::unexpected(*core_->setup_error);
    // A later launch that handed its arguments over ends with the running copy's answer.
    if (!core_->setup_done && !remote)
        return std::unexpected(std::string("The application stopped before its setup ran."));
    if (core_->quitting)
        return core_->exit_status;
    return status;
}

} // namespace wh::app::framework
