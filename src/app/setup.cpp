#include "app/setup.hpp"

#include "app/framework/desktop.hpp"
#include "app/lifecycle.hpp"
#include "app/main_window.hpp"
#include "app/shell_context.hpp"
#include "app/start_up.hpp"
#include "core/test_only.hpp"

#include <cstdio>
#include <fstream>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace wh::app {

namespace {

// Values the start-up services read from the command line.
struct DevelopmentValues {
    std::vector<std::string> accounts;
    std::uint16_t imap_port = 3143;
    std::uint16_t smtp_port = 3025;
    bool update_feed = false;
};

// The application state. Built here until the state's own builder is on main, which also
// reads the settings files and opens the store.
std::expected<std::shared_ptr<api::AppState>, std::string>
make_app_state(const core::TestOnlySettings& mode, const std::filesystem::path& data_folder)
{
    if (auto made = core::ensure_private_dir(data_folder); !made)
        return std::unexpected(made.error().message);
    auto state = std::make_shared<api::AppState>();
    state->test_mode = mode;
    return state;
}

// "desktop.json": the two values the window's close handling needs.
void read_desktop_choices(DesktopChoices& choices, const std::filesystem::path& file)
{
    std::lock_guard lock(choices.mutex);
    choices.desktop_file = file;
    std::ifstream in(file);
    if (!in)
        return;
    std::ostringstream text;
    text << in.rdbuf();
    auto record = nlohmann::json::parse(text.str(), nullptr, false);
    if (!record.is_object())
        return;
    if (auto settings = record.find("settings"); settings != record.end() && settings->is_object())
        if (auto keep = settings->find("keepRunning");
            keep != settings->end() && keep->is_boolean())
            choices.keep_running = keep->get<bool>();
    if (auto told = record.find("toldStillRunning"); told != record.end() && told->is_boolean())
        choices.told_still_running = told->get<bool>();
}

// The tray and its menu arrive with the tray's own code; this is where setup builds them
// when a tray host answered.
std::expected<void, std::string> build_tray(ShellContext&)
{
    return {};
}

// The three long-running tasks arrive with the start-up services; setup starts them here.
void start_update_schedule(ShellContext&) {}
void start_unread_count_task(ShellContext&) {}
void start_startup_services(ShellContext&, const DevelopmentValues&) {}

void apply_dev_microsoft_authority(const ShellContext& context)
{
    auto outcome =
        dev_microsoft_authority(find_switch_value(context.arguments, "--dev-microsoft-authority"),
                                context.test_mode.dev_switches);
    if (auto* refusal = std::get_if<AuthorityRefusal>(&outcome))
        std::fprintf(stderr, "%s\n", refusal->sentence.c_str());
    // An accepted authority goes into the state's Microsoft settings once the state has them.
}

} // namespace

std::variant<std::monostate, std::string, AuthorityRefusal>
dev_microsoft_authority(const std::optional<std::string>& value, bool switches_honoured)
{
    if (!value)
        return std::monostate{};
    if (!switches_honoured)
        return AuthorityRefusal{
            "--dev-microsoft-authority works only in a test build in test-only mode."};
    AuthorityRefusal refused{"--dev-microsoft-authority takes a stand-in on this computer, like "
                             "http://127.0.0.1:<port>, not " +
                             *value + "."};
    std::string text = *value;
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return refused;
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
    bool has_query = g_uri_get_query(uri) != nullptr;
    g_uri_unref(uri);
    if ((scheme != "http" && scheme != "https") || !core::is_loopback_host(host) || has_query)
        return refused;
    while (text.ends_with('/'))
        text.pop_back();
    if (path.empty() || path == "/")
        text += "/common/oauth2/v2.0";
    return text;
}

std::expected<void, std::string> setup_app(ShellContext& context, const AppContext& app_context,
                                           framework::AppHandle app, StartupContext startup)
{
    const auto& mode = context.test_mode;
    const auto& arguments = context.arguments;

    // 1–3: folders.
    const char* user_data = g_get_user_data_dir();
    if (!user_data || !*user_data)
        return std::unexpected(std::string("The folder for the program's data couldn't be found."));
    std::filesystem::path app_data = std::filesystem::path(user_data) / app_context.identifier;
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::filesystem::path download_folder =
        downloads && *downloads ? std::filesystem::path(downloads) : app_data / "Downloads";
    (void)download_folder;
    std::filesystem::path data_folder = core::choose_data_directory(mode, app_data, arguments);

    // 4: window geometry, only for the user's own copy.
    if (!mode.test_only) {
        auto file = data_folder / "window-state.json";
        context.window_state = std::make_unique<framework::WindowStateKeeper>(file);
        (void)core::ensure_owner_only_file(file);
    }

    // 6: the application state.
    auto built = make_app_state(mode, data_folder);
    if (!built)
        return std::unexpected(built.error());
    std::shared_ptr<api::AppState> state = *built;
    read_desktop_choices(context.desktop, data_folder / "desktop.json");

    // 9: the tray, when a host answers in time.
    bool has_tray = framework::tray_host_present(tray_question_limit);
    {
        std::lock_guard lock(context.desktop.mutex);
        context.desktop.has_tray = has_tray;
    }
    if (has_tray)
        if (auto tray = build_tray(context); !tray)
            return std::unexpected(tray.error());

    // 12: the launch link.
    {
        std::lock_guard lock(state->launch_mailto_mutex);
        state->launch_mailto = find_mailto_argument(arguments);
    }

    // 14: the Microsoft stand-in of a test build.
    apply_dev_microsoft_authority(context);

    // 15: the managed state, before the window exists so its first calls find it.
    auto shell = std::make_shared<api::Shell>();
    shell->state = state;
    shell->smoke = startup.smoke;
    shell->exit_application = [app](int status) { app.exit(status); };
    context.manage(std::move(shell));

    // 16: the main window.
    if (app_context.windows.empty())
        return std::unexpected(std::string("The program's configuration has no window."));
    const MainWindowSettings& declared = app_context.windows.front();
    framework::WindowConfig window;
    window.label = declared.label;
    window.title = declared.title;
    window.page = declared.page;
    window.width = declared.width;
    window.height = declared.height;
    window.min_width = declared.min_width;
    window.min_height = declared.min_height;
    window.resizable = declared.resizable;
    window.decorations = declared.decorations;
    window.visible = declared.visible && !(has_hidden_switch(arguments) &&
                                           keeps_running_in_tray(context) && !startup.smoke);
    window.navigation_policy = [](const std::string& uri) { return allow_navigation(uri); };
    window.new_window_handler = [&context](const std::string& uri) {
        on_new_window_request(context, uri);
    };
    auto created = app.create_window(std::move(window));
    if (!created)
        return std::unexpected("The main window couldn't be made: " + created.error());
    (void)created->set_context_menu_filter(filter_context_menu);
    if (context.window_state)
        context.window_state->restore(*created);
    keep_main_window_on_screen(context, *created);
    created->on_close_requested([&context] { return on_main_window_close(context); });

    // 17: values for the start-up services.
    DevelopmentValues development;
    development.accounts = split_account_list(find_switch_value(arguments, "--dev-imap-account"));
    development.imap_port = read_port(find_switch_value(arguments, "--dev-imap-port"), 3143);
    development.smtp_port = read_port(find_switch_value(arguments, "--dev-smtp-port"), 3025);
    development.update_feed =
        mode.dev_switches && find_switch_value(arguments, "--dev-update-feed").has_value();

    // 18: the long-running tasks.
    start_update_schedule(context);
    start_unread_count_task(context);
    start_startup_services(context, development);
    return {};
}

} // namespace wh::app
