// A small program on the desktop layer for the end-to-end bridge test: one window showing the
// test page, a few commands that answer from worker threads, an event sent from a worker
// thread, an asynchronous picture scheme and the hand-over of a second launch.

#include "app/framework/application.hpp"
#include "app/framework/window.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace fw = wh::app::framework;
using json = nlohmann::ordered_json;

namespace {

// The product's policy, with the page's own origin added to connect-src so the test can read
// the headers of the page's own files.
constexpr const char* content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: wh-img: http://wh-img.localhost; font-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost";

// A 1×1 transparent PNG.
constexpr unsigned char pixel_png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::atomic<int> dispatched{0};
std::atomic<int> close_requests{0};
json last_menu;                   // main thread only
json new_windows = json::array(); // main thread only

// Presses and releases the right button over the page at (x, y), as the X server would.
bool right_click(int x, int y)
{
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* view = nullptr;
    for (GList* node = toplevels; node; node = node->next)
        if (GTK_IS_BIN(node->data) && gtk_widget_get_mapped(GTK_WIDGET(node->data)))
            view = gtk_bin_get_child(GTK_BIN(node->data));
    g_list_free(toplevels);
    GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
    if (!target)
        return false;
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(target));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.button = 3;
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    return true;
}

json geometry_of(const fw::AppHandle& app)
{
    json out;
    auto main = app.window("main");
    if (!main)
        return out;
    auto position = main->outer_position();
    auto size = main->inner_size();
    out["visible"] = main->is_visible().value_or(false);
    out["maximized"] = main->is_maximized().value_or(false);
    out["position"] = position ? json{position->x, position->y} : json(nullptr);
    out["innerSize"] = size ? json{size->width, size->height} : json(nullptr);
    json monitors = json::array();
    for (const auto& m : app.monitors())
        monitors.push_back(
            {{"workArea", {m.work_area.x, m.work_area.y, m.work_area.width, m.work_area.height}},
             {"primary", m.primary}});
    out["monitors"] = monitors;
    return out;
}

// Moves and sizes the main window, hides it and shows it again, then answers its geometry.
void place_window(const fw::AppHandle& app, const json& args, const fw::Reply& reply)
{
    auto main = app.window("main");
    if (!main) {
        reply.reject(R"("no main window")");
        return;
    }
    main->set_outer_position({args.value("x", 0), args.value("y", 0)});
    main->set_inner_size({args.value("width", 800), args.value("height", 600)});
    main->hide();
    bool hidden = !main->is_visible().value_or(true);
    main->show();
    main->unminimize();
    main->focus();
    // The window system applies moves and sizes asynchronously; answer once it has.
    std::thread([app, reply, hidden] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        app.post([app, reply, hidden] {
            auto out = geometry_of(app);
            out["wasHidden"] = hidden;
            reply.resolve(out.dump());
        });
    }).detach();
}

// Saves what the X server shows of the test window as PNG. (WebKitWebDriver's own screenshot
// command waits for a presentation update that never comes under Xvfb.)
std::string save_screenshot(const std::string& path)
{
    GList* toplevels = gtk_window_list_toplevels();
    GdkWindow* shown = nullptr;
    for (GList* node = toplevels; node; node = node->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(node->data)))
            shown = gtk_widget_get_window(GTK_WIDGET(node->data));
    g_list_free(toplevels);
    if (!shown)
        return "no window is shown";
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(shown, 0, 0, gdk_window_get_width(shown),
                                                   gdk_window_get_height(shown));
    if (!pixels)
        return "the window could not be read";
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixels);
    std::string problem = saved ? "" : error->message;
    if (error)
        g_error_free(error);
    return problem;
}

void later(std::function<void()> fn)
{
    std::thread([fn = std::move(fn)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fn();
    }).detach();
}

void dispatch(const fw::AppHandle& app, const std::string& name, const json& args,
              const fw::Reply& reply)
{
    ++dispatched;
    if (name == "echo") {
        later([reply, text = args.dump()] { reply.resolve(text); });
    } else if (name == "fail") {
        json error;
        error["message"] = args.value("message", "The test command failed.");
        error["help"] = args.contains("help") ? args["help"] : json(nullptr);
        later([reply, text = error.dump()] { reply.reject(text); });
    } else if (name == "emitLater") {
        later([app, text = args.dump()] { app.emit("wh://event", text); });
        reply.resolve(R"({"scheduled":true})");
    } else if (name == "stats") {
        app.post([reply] {
            reply.resolve(json{
                {"dispatched", dispatched.load()},
                {"closeRequests", close_requests.load()},
                {"newWindows",
                 new_windows}}.dump());
        });
    } else if (name == "rightClick") {
        app.post([reply, x = args.value("x", 0), y = args.value("y", 0)] {
            last_menu = nullptr;
            if (right_click(x, y))
                reply.resolve("null");
            else
                reply.reject(R"("no web view to click")");
        });
    } else if (name == "lastMenu") {
        app.post([reply] { reply.resolve(last_menu.dump()); });
    } else if (name == "placeWindow") {
        app.post([app, args, reply] { place_window(app, args, reply); });
    } else if (name == "screenshot") {
        app.post([reply, path = args.value("path", "")] {
            auto problem = save_screenshot(path);
            if (problem.empty())
                reply.resolve("null");
            else
                reply.reject(json(problem).dump());
        });
    } else if (name == "drop") {
        // Answers nothing: the layer must reject the call once the reply is gone.
    } else {
        reply.reject(json{{"message", "No such command: " + name}, {"help", nullptr}}.dump());
    }
}

bool handle_invoke(const fw::AppHandle& app, fw::Invoke& invoke)
{
    if (invoke.command != "wh_call")
        return false;
    json message = json::parse(invoke.message, nullptr, false);
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string() ||
        !message.contains("args")) {
        invoke.reply.reject(R"("wh_call needs the keys name and args.")");
        return true;
    }
    dispatch(app, message["name"].get<std::string>(), message["args"], invoke.reply);
    return true;
}

void serve_picture(fw::SchemeRequest request, fw::SchemeResponder responder)
{
    std::string query;
    if (auto mark = request.uri.find('?'); mark != std::string::npos)
        query = request.uri.substr(mark + 1);
    std::thread([query, responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fw::SchemeResponse response;
        if (query == "u=pixel") {
            response.content_type = "image/png";
            response.headers.emplace_back("Content-Security-Policy", "default-src 'none'");
            response.body.assign(reinterpret_cast<const char*>(pixel_png), sizeof pixel_png);
        } else {
            response.status = 404;
            response.content_type = "text/plain";
        }
        responder.respond(std::move(response));
    }).detach();
}

bool own_page(const std::string& uri)
{
    // Loopback pages are let in so the test can show that a page outside the app gets no
    // bridge even when a view is allowed to show it.
    return uri.starts_with(fw::app_url("")) || uri.starts_with("about:") ||
           uri.starts_with("http://127.0.0.1:");
}

} // namespace

int main(int argc, char** argv)
{
    const char* test_only = std::getenv("WRENHOLLOW_TEST_ONLY");
    auto data =
        std::filesystem::temp_directory_path() / ("wh-desktop-harness-" + std::to_string(getpid()));

    fw::AppConfig config;
    config.application_id = "app.wrenhollow.DesktopHarness";
    config.resource_prefix = "/app/wrenhollow/test/";
    config.content_security_policy = content_security_policy;
    // Values whose text would end a script or a string if it were pasted into the page as is.
    config.page_values = [] {
        return std::string(R"({"fontFamilies":["Sans","x\"</script><b>","a\u2028b"],"n":1})");
    };
    config.website_data_dir = data / "webview";
    config.automation = test_only && *test_only;

    // "--exit-from-thread N": a copy that runs beside the driven one (no hand-over) and ends
    // itself with status N from a worker thread once it is set up.
    std::optional<int> exit_from_thread;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--exit-from-thread")
            exit_from_thread = std::atoi(argv[i + 1]);
    config.single_instance = !exit_from_thread;
    // "--hand-over-limit MS": how long a later launch waits for the running copy.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--hand-over-limit")
            config.hand_over_limit = std::chrono::milliseconds(std::atoi(argv[i + 1]));

    fw::Application app(config);
    app.on_invoke([&app](fw::Invoke& invoke) { return handle_invoke(app.handle(), invoke); });
    app.register_scheme("wh-img", serve_picture);
    app.on_second_instance(
        [](fw::AppHandle handle, std::vector<std::string> args, std::string cwd) {
            if (auto main = handle.window("main")) {
                main->show();
                main->unminimize();
                main->focus();
            }
            handle.emit("wh://event",
                        json{{"kind", "secondLaunch"}, {"args", args}, {"cwd", cwd}}.dump());
        });
    app.on_setup([exit_from_thread](fw::AppHandle handle,
                                    std::vector<std::string>) -> std::expected<void, std::string> {
        fw::WindowConfig window;
        window.label = "main";
        window.title = "Desktop bridge test";
        window.width = 1000;
        window.height = 700;
        window.min_width = 800;
        window.min_height = 500;
        window.navigation_policy = [](const std::string& uri) {
            bool allowed = own_page(uri);
            if (!allowed)
                std::fprintf(stderr, "[harness] navigation refused: %s\n", uri.c_str());
            return allowed;
        };
        window.new_window_handler = [](const std::string& uri) { new_windows.push_back(uri); };
        auto created = handle.create_window(std::move(window));
        if (!created)
            return std::unexpected(created.error());
        // Records what the menu offered and shows none, so no native menu grabs the pointer.
        created->set_context_menu_filter([](fw::ContextMenu& menu) {
            json actions = json::array();
            for (const auto& item : menu.items)
                actions.push_back(item.separator ? -1 : item.stock_action);
            last_menu = {{"editable", menu.editable},
                         {"selection", menu.selection},
                         {"link", menu.link},
                         {"actions", actions}};
            return true;
        });
        // The page's close goes through the same refusable request as the desktop's button.
        created->on_close_requested([] {
            ++close_requests;
            return true;
        });
        if (exit_from_thread)
            later([handle, status = *exit_from_thread] { handle.exit(status); });
        return {};
    });
    app.on_run_event([data](fw::AppHandle, fw::RunEvent event) {
        if (event == fw::RunEvent::Exit) {
            std::fprintf(stderr, "[harness] exit stage\n");
            std::error_code ignored;
            std::filesystem::remove_all(data, ignored);
        }
    });

    auto status = app.run(std::vector<std::string>(argv, argv + argc));
    if (!status) {
        std::fprintf(stderr, "The test harness couldn't start: %s\n", status.error().c_str());
        return 1;
    }
    return *status;
}
