#include "app/setup.hpp"

#include "api/ai/today_commands.hpp"
#include "api/assistants/assistants.hpp"
#include "api/desktop/updater.hpp"
#include "api/desktop/updates.hpp"
#include "api/hygiene/reply_classifier.hpp"
#include "api/hygiene/reply_model.hpp"
#include "api/intelligence/intelligence.hpp"
#include "api/microsoft/tokens.hpp"
#include "api/state/build_app_state.hpp"
#include "api/state/desktop_host.hpp"
#include "api/state/services.hpp"
#include "app/command_bridge.hpp"
#include "app/desktop_host.hpp"
#include "app/framework/desktop.hpp"
#include "app/lifecycle.hpp"
#include "app/main_window.hpp"
#include "app/services/memory_trim.hpp"
#include "app/services/startup.hpp"
#include "app/shell_context.hpp"
#include "app/start_up.hpp"
#include "app/tray/tray.hpp"
#include "core/records.hpp"
#include "core/test_only.hpp"
#include "intel/ai/brief.hpp"
#include "intel/ai/worker.hpp"
#include "intel/detect/pass.hpp"
#include "platform/runtime.hpp"
#include "platform/sqlite.hpp"
#include "platform/wake_signal.hpp"
#include "store/database.hpp"
#include "sync/outbox_loop.hpp"
#include "sync/reminders.hpp"
#include "wh_build_config.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <glib.h>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wh::app {

namespace {

// Starts a program with its arguments as given, never through a shell, and does not wait; false
// when it could not be started.
bool start_detached(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        return false;
    std::vector<gchar*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<gchar*>(argument.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
        g_clear_error(&error);
        return false;
    }
    return true;
}

// Values the start-up services read from the command line.
struct DevelopmentValues {
    std::vector<std::string> accounts;
    std::uint16_t imap_port = 3143;
    std::uint16_t smtp_port = 3025;
    bool update_feed = false;
};

// Runs `fn` on the main thread; tray clicks and notification clicks never wait for it.
std::function<void()> on_main_thread(const ShellContext& context, void (*fn)(const ShellContext&))
{
    return [app = context.app, &context, fn] { app.post([&context, fn] { fn(context); }); };
}

// The tray with its menu and the program's icon, when a tray host answered; the window badge in
// every case.
std::expected<void, std::string> build_tray(ShellContext& context, const AppContext& app_context,
                                            const std::shared_ptr<api::AppState>& state,
                                            bool has_tray)
{
    auto app = context.app;
    const tray::RgbaImage icon{32, 32, {app_context.icon.begin(), app_context.icon.end()}};
    context.tray_host = std::make_shared<tray::TrayHost>(
        [app](std::function<void()> fn) { app.post(std::move(fn)); },
        tray::launcher_window_badge(app), icon);
    if (!has_tray)
        return {};
    tray::TrayActions actions;
    actions.show_main_window = on_main_thread(context, &show_main_window);
    actions.request_quit = on_main_thread(context, &request_quit);
    actions.refresh = [&runtime = context.runtime, state] {
        runtime.detach(api::run_tray_refresh(state));
    };
    actions.events = state->events;
    auto built = tray::build_tray_when_hosted(*context.tray_host, has_tray,
                                              services::shell_labels_snapshot(*state), icon,
                                              std::move(actions));
    if (!built)
        return std::unexpected(built.error());
    return {};
}

// The program file that an update replaces: the AppImage when the program runs from one.
std::filesystem::path installed_program_path()
{
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage)
        return appimage;
    return framework::running_program_file().value_or(std::filesystem::path());
}

// What the exit otherwise does for the data before the process is replaced: the assistants'
// socket goes with its file, and a write to the store that is under way ends and is copied
// back from the log.
void finish_before_replacement(api::AppState& state)
{
    api::stop_assistants_server(state);
    const auto store = state.mail ? state.mail->store : nullptr;
    if (!store || !store->path())
        return;
    // Waits for the writer, so a write that has begun is committed, not cut off.
    (void)store->write_transaction(
        [](platform::Connection&) -> std::expected<void, store::StoreError> { return {}; });
    auto log = platform::Connection::open(store->path()->string(),
                                          platform::OpenFlags::ReadWrite);
    if (log && log->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_schema"))
        (void)log->execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
}

// Every descriptor past the standard three closes when the process is replaced: sockets that
// were opened without the flag (the assistants' listening socket, mail-server connections)
// would otherwise stay open, unseen, in the new program for as long as it runs.
void keep_descriptors_from_exec()
{
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own)
            continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0)
            (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

// How long a restart waits for the main thread to write the window's geometry down.
constexpr std::chrono::seconds window_state_wait{3};

// The desktop host with its tray share, the sign-in start entry and the self-updater.
void install_desktop_host(ShellContext& context, const AppContext& app_context,
                          api::AppState& state)
{
    const auto& mode = context.test_mode;
    const bool flatpak = is_flatpak([](const char* name) { return std::getenv(name); });
    api::UpdaterOptions updater;
    if (flatpak && !mode.test_only)
        updater.feed = std::unexpected(sync::BlockedReason::store);
    else
        updater.feed = api::resolve_update_feed(
            mode, WH_TEST_BUILD != 0, context.arguments, app_context.updater.pubkey,
            app_context.updater.endpoints.empty() ? "" : app_context.updater.endpoints.front());
    updater.test_only = mode.test_only;
    updater.allow_emulator_host = mode.allow_emulator_host;
    updater.allow_loopback_http = WH_TEST_BUILD != 0;
    updater.running_version = app_context.version;
    updater.installed_path = installed_program_path();
    updater.restart = [&context](const std::filesystem::path& program) {
        return restart_program(context, program);
    };

    DesktopHostParts parts;
    parts.app = context.app;
    parts.test_only = mode.test_only;
    parts.flatpak = flatpak;
    if (context.has_tray)
        parts.tray = context.tray_host;
    parts.autostart.folder = framework::autostart_folder();
    parts.autostart.system_folders = framework::system_autostart_folders();
    parts.autostart.file_name = app_context.identifier + ".desktop";
    parts.autostart.name = app_context.product_name;
    parts.autostart.program = installed_program_path();
    parts.autostart.arguments = {"--hidden"};
    parts.updater = std::make_shared<api::Updater>(context.runtime, std::move(updater));
    std::lock_guard lock(state.desktop_host_mutex);
    state.desktop_host = std::make_shared<ShellDesktopHost>(std::move(parts));
}

void start_update_schedule(ShellContext& context)
{
    if (auto state = context.state())
        context.runtime.detach(api::run_update_schedule(state));
}

void start_unread_count_task(ShellContext& context)
{
    auto state = context.state();
    if (!state || !state->mail || !context.tray_host)
        return;
    // Counting a large Inbox takes a core for a while: the first count waits until the
    // interface has drawn and gone idle, so the window's start never competes with it.
    auto gate = std::make_shared<platform::WakeSignal>();
    services::on_first_idle([gate] { gate->wake(); });
    tray::start_unread_count_task(
        context.runtime, context.tray_host, state->mail->store,
        [state] { return services::shell_labels_snapshot(*state); }, context.unread_wake, gate,
        // The first count runs after the start's trim: what its query used goes back at once.
        [first = std::make_shared<std::atomic<bool>>(true)] {
            if (first->exchange(false))
                services::trim_now();
        });
}

// Accounts and their workers, the background loops, and then the event pump that hands every
// application event to the page.
void start_startup_services(ShellContext& context, const DevelopmentValues& development)
{
    auto state = context.state();
    if (!state)
        return;
    auto inputs = services::startup_inputs_from_state(context.app, state, context.unread_wake,
                                                      on_main_thread(context, &show_main_window));
    inputs.dev_accounts = development.accounts;
    inputs.dev_imap_port = development.imap_port;
    inputs.dev_smtp_port = development.smtp_port;
    inputs.arguments = context.arguments;
    if (state->mail && state->mail->outbox) {
        inputs.loops.outbox = [&runtime = context.runtime, outbox = state->mail->outbox] {
            sync::start_outbox_loop(runtime, outbox);
        };
        inputs.loops.reply_reminders = [&runtime = context.runtime, state] {
            sync::start_reply_reminder_loop(runtime, state->events, state->mail->store,
                                            api::current_clock(*state), {},
                                            [state] { return state->page_listening.load(); });
        };
    }
    if (state->mail && state->mail->store) {
        inputs.loops.detection = [&runtime = context.runtime, state] {
            intel::DetectionTaskSettings settings;
            settings.clock = api::current_clock(*state);
            settings.wake_ai = [state] {
                std::shared_ptr<intel::Intel> ai;
                {
                    std::lock_guard slot(state->intel_mutex);
                    ai = state->intel;
                }
                if (ai)
                    ai->wake.wake();
            };
            intel::start_detection_task(runtime, state->mail->store, state->events,
                                        std::move(settings));
        };
        inputs.loops.ai_worker = [&runtime = context.runtime, state] {
            auto made = api::shared_intel(*state);
            if (!made)
                return false;
            auto ai = *made;
            intel::AiWorkerSettings settings;
            settings.probe = [ai] { return api::probe_local_server(ai, false); };
            settings.brief_counts = [store = state->mail->store](core::Timestamp now,
                                                                 const platform::TimeZone& zone) {
                return api::brief_counts(*store, now, zone);
            };
            settings.write_brief = [ai](core::Timestamp now, platform::TimeZone zone) {
                return intel::write_brief_now(ai, now, std::move(zone));
            };
            intel::start_ai_worker(runtime, ai, std::move(settings));
            return true;
        };
        inputs.loops.reply_classifier = [&runtime = context.runtime, state] {
            api::ReplyClassifierSettings settings;
            settings.clock = api::current_clock(*state);
            // Without the AI engine the rules decide every sent message.
            if (auto ai = api::shared_intel(*state))
                settings.model = api::make_ai_reply_model(runtime, *ai);
            api::start_reply_expectation_task(runtime, state->mail->store, state->events,
                                              std::move(settings));
        };
    }
    inputs.start_assistants = [state](bool switch_on) {
        if (switch_on)
            (void)state->assistants.update(
                [](api::AssistantsState& assistants) { assistants.settings.isOn = true; });
        api::start_assistants_server(*state);
    };
    if (state->microsoft.client_id) {
        // The worker and the sender of a Microsoft account share its one token source.
        inputs.microsoft_tokens =
            [state](const store::StoredAccount& account) -> std::shared_ptr<imap::TokenSource> {
            return api::microsoft_token_source_for(*state, account.id);
        };
    }
    services::start_startup_services(context.runtime, std::move(inputs));
}

// The main window, hidden: the saved geometry and the on-screen check apply before it shows.
std::expected<framework::Window, std::string>
make_main_window(ShellContext& context, const AppContext& app_context, framework::AppHandle& app)
{
    auto window = main_window_config(context, app_context);
    if (!window)
        return std::unexpected(std::string("The program's configuration has no window."));
    auto created = app.create_window(std::move(*window));
    if (!created)
        return std::unexpected("The main window couldn't be made: " + created.error());
    (void)created->set_context_menu_filter(filter_context_menu);
    if (context.window_state)
        context.window_state->restore(*created, app.monitors());
    keep_main_window_on_screen(context, *created);
    created->on_close_requested([&context] { return on_main_window_close(context); });
    return created;
}

void apply_dev_microsoft_authority(const ShellContext& context, api::AppState& state)
{
    const auto& arguments = context.arguments;
    auto outcome = dev_microsoft_authority(
        find_switch_value(arguments, "--dev-microsoft-authority"), context.test_mode.dev_switches);
    if (auto* refusal = std::get_if<AuthorityRefusal>(&outcome)) {
        std::fprintf(stderr, "%s\n", refusal->sentence.c_str());
        return;
    }
    auto* authority = std::get_if<std::string>(&outcome);
    if (!authority)
        return;
    api::MicrosoftConfig config;
    std::string client(
        core::trim_white_space(api::default_microsoft_config().client_id.value_or("")));
    config.client_id = client.empty() ? std::string("yhbtafsoph-zrpj-dkrfkk") : client;
    config.authority = *authority;
    config.imap = core::ServerEndpoint{
        "127.0.0.1", read_port(find_switch_value(arguments, "--dev-imap-port"), 3143),
        core::ConnectionSecurity::none};
    config.smtp = core::ServerEndpoint{
        "127.0.0.1", read_port(find_switch_value(arguments, "--dev-smtp-port"), 3025),
        core::ConnectionSecurity::none};
    state.microsoft = std::move(config);
}

} // namespace

std::expected<void, std::string> claim_data_folder(const std::filesystem::path& folder)
{
    if (auto made = core::ensure_private_dir(folder); !made)
        return std::unexpected(made.error().message);
    // Kept open for the life of the process; closed on exec, so a restarted copy claims anew.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("The folder " + folder.string() + " couldn't be opened: " +
                               std::error_code(errno, std::generic_category()).message() + ".");
    // A copy that was just asked to quit lets go within its grace period; a launch right after
    // the quit waits for it instead of being refused.
    int error = 0;
    for (int tries = 0; tries < 50; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return {};
        error = errno;
        if (error != EWOULDBLOCK && error != EINTR)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
    if (error == EWOULDBLOCK)
        return std::unexpected("Another copy of WrenHollow is already using the mail in " +
                               folder.string() + ".");
    return std::unexpected("The folder " + folder.string() + " couldn't be claimed: " +
                           std::error_code(error, std::generic_category()).message() + ".");
}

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
    std::string text(core::trim_white_space(*value));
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

std::optional<framework::WindowConfig> main_window_config(ShellContext& context,
                                                          const AppContext& app_context)
{
    if (app_context.windows.empty())
        return std::nullopt;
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
    window.visible = false;
    window.navigation_policy = [](const std::string& uri) { return allow_navigation(uri); };
    window.new_window_handler = [&context](const std::string& uri) {
        on_new_window_request(context, uri);
    };
    return window;
}

std::expected<void, std::string> restart_program(ShellContext& context,
                                                 const std::filesystem::path& program)
{
    // The window is read on the main thread; a main loop that no longer runs its work (the
    // program is ending) leaves the geometry recorded last.
    if (context.window_state) {
        auto written = std::make_shared<std::promise<void>>();
        auto done = written->get_future();
        context.app.post([&context, written] {
            keep_window_state(context);
            written->set_value();
        });
        if (done.wait_for(window_state_wait) != std::future_status::ready)
            std::fprintf(stderr, "The window's size couldn't be kept for the restart.\n");
    }
    if (auto state = context.state())
        finish_before_replacement(*state);
    keep_descriptors_from_exec();
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    // The restart is asked for from the open window: the new copy shows it, and the mail link
    // the first launch came with has been answered already.
    for (std::size_t i = 1; i < context.arguments.size(); ++i) {
        const std::string& argument = context.arguments[i];
        if (argument == "--hidden" || find_mailto_argument(std::span(&argument, 1)))
            continue;
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(name.c_str(), argv.data());
    const int error = errno;
    // This copy runs on: the assistants find their socket again.
    if (auto state = context.state())
        api::start_assistants_server(*state);
    return std::unexpected(std::error_code(error, std::generic_category()).message());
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
    std::filesystem::path data_folder = core::choose_data_directory(mode, app_data, arguments);
    if (auto claimed = claim_data_folder(data_folder); !claimed)
        return std::unexpected(claimed.error());

    // 4: window geometry, only for the user's own copy.
    if (!mode.test_only) {
        auto file = data_folder / "window-state.json";
        context.window_state = std::make_unique<framework::WindowStateKeeper>(file);
        (void)core::ensure_owner_only_file(file);
    }

    // The main window is made first, hidden, so that its web process starts while the mail
    // store opens. The page's calls are handled on this main thread, so none is answered
    // before this setup has put the state in place.
    auto main_window = make_main_window(context, app_context, app);
    if (!main_window)
        return std::unexpected(main_window.error());

    // 5–6: the engine's settings and the application state.
    api::AppStateInputs inputs;
    inputs.test_mode = mode;
    inputs.data_folder = data_folder;
    inputs.download_folder = download_folder;
    inputs.connector = std::make_shared<imap::MailServerConnector>();
    inputs.sync_settings = sync::SyncSettings{};
    inputs.runtime = &context.runtime;
    auto built = api::build_app_state(std::move(inputs));
    if (!built)
        return std::unexpected(built.error().message);
    std::shared_ptr<api::AppState> state = *built;

    // 9: the tray, when a host answers in time.
    bool has_tray = framework::tray_host_present(tray_question_limit);
    context.has_tray = has_tray;
    context.unread_wake = std::make_shared<platform::WakeSignal>();
    if (auto tray = build_tray(context, app_context, state, has_tray); !tray)
        return std::unexpected(tray.error());
    install_desktop_host(context, app_context, *state);

    // 10: the AI engine's development overrides.
    if (mode.dev_switches) {
        std::lock_guard lock(state->ai_overrides_mutex);
        state->ai_overrides.local_server = find_switch_value(arguments, "--dev-ai-server");
        state->ai_overrides.model = find_switch_value(arguments, "--dev-ai-model");
        state->ai_overrides.cloud_server = find_switch_value(arguments, "--dev-cloud-server");
    }

    // 12: the launch link.
    {
        std::lock_guard lock(state->launch_mailto_mutex);
        state->launch_mailto = find_mailto_argument(arguments);
    }

    // 13: the command layer's hook for opening links.
    {
        std::lock_guard lock(state->link_opener_mutex);
        state->link_opener = [](std::string link) { open_link_externally(link); };
    }
    {
        std::lock_guard lock(state->file_opener_mutex);
        state->file_opener = [](std::vector<std::string> arguments) {
            return start_detached(arguments);
        };
    }
    {
        std::lock_guard lock(state->attachment_actions_mutex);
        state->attachment_actions.open_file = &framework::open_path;
        state->attachment_actions.reveal_file = &framework::reveal_in_file_manager;
        // Runs on the blocking pool: it waits there while the dialog is up on the main thread.
        // The dialog keeps GTK's own title and asks before replacing a file.
        state->attachment_actions.save_dialog =
            [app,
             label =
                 app_context.windows.empty() ? std::string() : app_context.windows.front().label,
             folder = state->download_folder](std::string suggestion)
            -> std::expected<std::optional<std::filesystem::path>, std::string> {
            auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
            auto answer = chosen->get_future();
            framework::save_file_dialog(app, label, {std::string(), std::move(suggestion), folder},
                                        [chosen](std::optional<std::filesystem::path> path) {
                                            chosen->set_value(std::move(path));
                                        });
            return answer.get();
        };
    }

    // 14: the Microsoft stand-in of a test build.
    apply_dev_microsoft_authority(context, *state);

    // 15: the managed state, in place before the page's first calls are handled.
    auto shell = std::make_shared<api::Shell>();
    shell->state = state;
    shell->smoke = startup.smoke;
    shell->exit_application = [app](int status) { app.exit(status); };
    context.manage(std::move(shell));

    // 16: the main window shows once the settings tell whether it starts in the tray.
    const bool visible =
        app_context.windows.front().visible &&
        !(has_hidden_switch(arguments) && starts_in_tray(context) && !startup.smoke);
    if (visible)
        main_window->focus();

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
