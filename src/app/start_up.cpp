#include "app/start_up.hpp"

#include "app/app_context.hpp"
#include "app/command_bridge.hpp"
#include "app/fonts.hpp"
#include "app/lifecycle.hpp"
#include "app/setup.hpp"
#include "app/shell_context.hpp"
#include "core/records.hpp"
#include "mcp/server_mode.hpp"
#include "platform/runtime.hpp"
#include "wh_build_config.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <future>
#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::app {

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (g_ascii_tolower(text[i]) != g_ascii_tolower(prefix[i]))
            return false;
    return true;
}

// MCP server mode: the assistants' server on standard input and output, before any window.
int run_mcp_mode(std::string_view version, std::string_view identifier,
                 const std::vector<std::string>& arguments)
{
    return mcp::run_mcp_shim(std::string(version), std::string(identifier), arguments);
}

struct ConfigThread {
    AppContext context;
};

void* build_on_thread(void* data)
{
    static_cast<ConfigThread*>(data)->context = build_app_context();
    return nullptr;
}

// The configuration is built on a thread with a large stack, as the framework's generated
// value is deep.
AppContext build_context_on_large_stack()
{
    ConfigThread work;
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0 &&
                   pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024) == 0 &&
                   pthread_create(&thread, &attributes, build_on_thread, &work) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    pthread_setname_np(thread, "app-config");
    pthread_join(thread, nullptr);
    return work.context;
}

// Milliseconds since the kernel started this process, to clock-tick precision.
long long milliseconds_since_exec()
{
    std::FILE* file = std::fopen("/proc/self/stat", "r");
    if (!file)
        return -1;
    char buffer[1024];
    std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[read] = '\0';
    // The command name in parentheses may hold spaces; the fields after it do not.
    const char* field = std::strrchr(buffer, ')');
    unsigned long long ticks = 0;
    // The start time is the 20th field after the name.
    for (int i = 0; field && i < 20; ++i)
        field = std::strchr(field + 1, ' ');
    if (!field || std::sscanf(field + 1, "%llu", &ticks) != 1)
        return -1;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const long hertz = sysconf(_SC_CLK_TCK);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000 -
           static_cast<long long>(ticks * 1000 / static_cast<unsigned long long>(hertz));
}

// "--dev-report-first-paint": one line on standard error when the interface's root is first
// drawn, for the start-up benchmark.
void report_first_paint_when_asked(framework::AppConfig& config, const core::TestOnlySettings& mode,
                                   Arguments arguments)
{
    if (!mode.dev_switches ||
        std::ranges::find(arguments, "--dev-report-first-paint") == arguments.end())
        return;
    config.first_paint_selector = ".root-shell";
    config.on_first_paint = [] {
        std::fprintf(stderr, "[test-only] first paint %lld ms after start\n",
                     milliseconds_since_exec());
        std::fflush(stderr);
    };
}

void apply_gpu_buffer_workaround(bool render_node)
{
    bool exists = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr;
    if (exists)
        return;
    if (!needs_gpu_buffer_workaround(exists, nvidia_driver_present("/proc/driver/nvidia/version"),
                                     render_node))
        return;
    std::fputs(gpu_buffer_workaround_line().c_str(), stderr);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

// GTK probes for GL when it opens the display; without a GPU that loads and starts the
// software renderer, a tenth of a second or more of the start, for contexts the window never
// makes (WebKit hands its frames over in shared memory there).
void skip_software_gl_probe(bool render_node)
{
    if (skips_gtk_gl_probe(std::getenv("GDK_GL") != nullptr, render_node))
        setenv("GDK_GL", "disable", 1);
}

// Setting up the first web view starts EGL in this process even where it never draws with it,
// and EGL then loads the software renderer and LLVM: some 70 MB of this process's memory and
// part of its start. EGL (glvnd) reads the list of its vendors once per process, at the first
// call: asked once with no vendor on offer, it stays without one here. The variable is gone
// again before any web process starts, so those find their renderer as usual.
void keep_egl_out_of_window_process(bool render_node)
{
    const char* frames = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    if (!keeps_egl_out_of_window_process(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES") ||
                                             std::getenv("__EGL_VENDOR_LIBRARY_DIRS"),
                                         render_node, frames && std::strcmp(frames, "1") == 0))
        return;
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl)
        return;
    using QueryString = const char* (*)(void* display, int name);
    constexpr int egl_extensions = 0x3055;
    if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString"))) {
        setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", 1);
        (void)query(nullptr, egl_extensions);
        unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    }
    dlclose(egl);
}

// The values the page starts with, listed on a thread of their own while the toolkit starts:
// the window asks for them only as it is made.
std::function<std::string()> page_values_listed_meanwhile()
{
    try {
        auto listed = std::async(std::launch::async, []() -> std::string {
                          try {
                              return page_values_json(installed_font_families());
                          } catch (...) {
                              return "{}";
                          }
                      }).share();
        return [listed] { return listed.get(); };
    } catch (...) {
        return [] { return std::string("{}"); };
    }
}

// The signals that ask the program to end (the session ends, Ctrl+C or a closed terminal) take
// the way of Quit in the menu: the interface saves its drafts, and the exit keeps the window's
// geometry and removes the assistants' socket. Only the copy that runs sets them; a launch that
// hands its arguments over still ends at once.
class QuitSignals {
public:
    void watch(ShellContext& context)
    {
        if (!sources_.empty())
            return;
        for (int number : {SIGTERM, SIGINT, SIGHUP})
            sources_.push_back(g_unix_signal_add(number, &QuitSignals::on_signal, &context));
    }
    ~QuitSignals()
    {
        for (guint source : sources_)
            g_source_remove(source);
    }

private:
    static gboolean on_signal(gpointer data)
    {
        request_quit(*static_cast<ShellContext*>(data));
        return G_SOURCE_CONTINUE;
    }

    std::vector<guint> sources_;
};

} // namespace

bool has_hidden_switch(Arguments arguments)
{
    for (const auto& argument : arguments)
        if (argument == "--hidden")
            return true;
    return false;
}

std::optional<std::string> find_switch_value(Arguments arguments, std::string_view name)
{
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (arguments[i] == name)
            return i + 1 < arguments.size() ? std::optional(arguments[i + 1]) : std::nullopt;
    return std::nullopt;
}

std::optional<std::string> find_mailto_argument(Arguments arguments)
{
    for (const auto& argument : arguments) {
        auto trimmed = core::trim_white_space(argument);
        if (trimmed.size() >= 7 && starts_with_ascii_nocase(trimmed, "mailto:"))
            return std::string(trimmed);
    }
    return std::nullopt;
}

std::uint16_t read_port(const std::optional<std::string>& value, std::uint16_t fallback)
{
    if (!value)
        return fallback;
    std::string_view digits = *value;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return fallback;
    unsigned long port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return fallback;
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535)
            return fallback;
    }
    return static_cast<std::uint16_t>(port);
}

std::vector<std::string> split_account_list(const std::optional<std::string>& value)
{
    std::vector<std::string> out;
    if (!value)
        return out;
    std::string_view rest = *value;
    while (true) {
        auto comma = rest.find(',');
        auto piece = core::trim_white_space(rest.substr(0, comma));
        if (!piece.empty())
            out.emplace_back(piece);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

bool test_only_requested(const EnvironmentReader& environment, std::string_view identifier)
{
    for (const char* name : {"CLAUDECODE", "AI_AGENT", "WRENHOLLOW_TEST_ONLY"}) {
        const char* value = environment(name);
        if (value && *value && g_utf8_validate(value, -1, nullptr))
            return true;
    }
    return core::has_agent_segment(identifier);
}

core::TestOnlySettings make_test_only_mode(const EnvironmentReader& environment, bool test_only,
                                           bool test_build, long process_id)
{
    core::TestOnlySettings mode;
    // Only an absolute TMPDIR counts: an empty or relative one would put the throw-away folder
    // (and its web data) under whatever folder the program was started in.
    const char* tmp = environment("TMPDIR");
    mode.base_directory = tmp && tmp[0] == '/' ? std::filesystem::path(tmp)
                                                : std::filesystem::path("/tmp");
    mode.throwaway_directory =
        mode.base_directory / ("WrenHollowTestOnly-" + std::to_string(process_id));
    mode.test_only = test_only;
    mode.dev_switches = test_build && test_only;
    mode.allow_emulator_host = false;
    return mode;
}

bool needs_gpu_buffer_workaround(bool variable_exists, bool nvidia_driver, bool render_node)
{
    return !variable_exists && (nvidia_driver || !render_node);
}

bool skips_gtk_gl_probe(bool variable_exists, bool render_node)
{
    return !variable_exists && !render_node;
}

bool keeps_egl_out_of_window_process(bool vendor_variable_exists, bool render_node,
                                     bool shared_memory_frames)
{
    return !vendor_variable_exists && !render_node && shared_memory_frames;
}

bool nvidia_driver_present(const std::filesystem::path& version_file)
{
    struct stat info {};
    return ::stat(version_file.c_str(), &info) == 0;
}

bool render_node_usable(const std::filesystem::path& dri_folder)
{
    std::error_code error;
    std::filesystem::directory_iterator it(dri_folder, error);
    if (error)
        return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error)
            return false;
        auto name = it->path().filename().string();
        if (name.size() < 7 || !name.starts_with("renderD"))
            continue;
        int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::close(fd);
        return true;
    }
    return false;
}

std::string gpu_buffer_workaround_line()
{
    return "[linux] WEBKIT_DISABLE_DMABUF_RENDERER=1: WebKitGTK draws without GPU buffers here "
           "(see README.md, \"Graphics on Linux\")\n";
}

bool is_flatpak(const EnvironmentReader& environment)
{
    if (environment("FLATPAK_ID"))
        return true;
    struct stat info {};
    return ::stat("/.flatpak-info", &info) == 0;
}

std::optional<std::filesystem::path> tray_icon_temp_dir(const EnvironmentReader& environment)
{
    const char* id = environment("FLATPAK_ID");
    const char* runtime = environment("XDG_RUNTIME_DIR");
    if (!id || !*id || !runtime || !g_utf8_validate(id, -1, nullptr))
        return std::nullopt;
    std::string_view name = id;
    if (name.find('/') != std::string_view::npos || name.starts_with('.'))
        return std::nullopt;
    return std::filesystem::path(runtime) / "app" / std::string(name) / "tray-icon";
}

int run_app(int argc, char** argv)
{
    AppContext context = build_context_on_large_stack();

    // The MCP mode opens no window and writes nothing to standard error: the graphics set-up
    // below (and its line there) is for the window only.
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() >= 2 && arguments[1] == "--mcp")
        return run_mcp_mode(context.version.empty() ? app_version : context.version,
                            context.identifier, arguments);

    const bool render_node = render_node_usable("/dev/dri");
    apply_gpu_buffer_workaround(render_node);
    skip_software_gl_probe(render_node);
    keep_egl_out_of_window_process(render_node);

    EnvironmentReader environment = [](const char* name) { return std::getenv(name); };
    bool test_only = test_only_requested(environment, context.identifier);
    core::TestOnlySettings mode = make_test_only_mode(environment, test_only, WH_TEST_BUILD != 0,
                                                      static_cast<long>(getpid()));
    if (test_only) {
        auto folder = core::choose_data_directory(mode, mode.throwaway_directory, arguments);
        std::fprintf(stderr,
                     "[test-only] on: data in %s, passwords in memory, local test servers only\n",
                     folder.c_str());
    }

    framework::AppConfig config;
    config.application_id = context.identifier;
    config.name = context.product_name;
    config.version = context.version;
    config.resource_prefix = context.resource_prefix;
    config.content_security_policy = context.content_security_policy;
    config.default_icon = framework::RgbaIcon{32, 32, {context.icon.begin(), context.icon.end()}};
    // A test copy runs beside the user's own: no single-instance hand-over, and its web data
    // stays in the throw-away folder.
    config.single_instance = !test_only;
    if (test_only)
        config.website_data_dir = mode.throwaway_directory / "webview";
    // Only a test build lets WebKitWebDriver drive the window; the layer ignores it otherwise.
    config.automation = true;
    report_first_paint_when_asked(config, mode, arguments);
    config.page_values = page_values_listed_meanwhile();

    platform::Runtime runtime;
    auto shell = std::make_shared<ShellContext>(runtime, mode, arguments);
    framework::Application app(config);
    shell->app = app.handle();

    if (auto window = main_window_config(*shell, context))
        app.prepare_window(std::move(*window));
    app.on_invoke([shell](framework::Invoke& invoke) { return handle_invoke(*shell, invoke); });
    app.register_scheme(
        "wh-img", [shell](framework::SchemeRequest request, framework::SchemeResponder responder) {
            handle_image_request(*shell, std::move(request), std::move(responder));
        });
    app.on_second_instance([shell](framework::AppHandle, std::vector<std::string> args,
                                   std::string) { on_second_instance(*shell, args); });
    QuitSignals quit_signals;
    app.on_setup([shell, context, &quit_signals](
                     framework::AppHandle handle,
                     std::vector<std::string>) -> std::expected<void, std::string> {
        quit_signals.watch(*shell);
        StartupContext startup;
        startup.open_at_sign_in_registered = !shell->test_mode.test_only;
        startup.smoke = false;
        auto outcome = setup_app(*shell, context, std::move(handle), startup);
        if (!outcome)
            return std::unexpected(outcome.error());
        return {};
    });
    app.on_run_event(
        [shell](framework::AppHandle, framework::RunEvent event) { on_run_event(*shell, event); });

    auto status = app.run(arguments);
    if (!status) {
        std::fprintf(stderr, "WrenHollow couldn't start: %s\n", status.error().c_str());
        return 1;
    }
    return *status;
}

} // namespace wh::app
