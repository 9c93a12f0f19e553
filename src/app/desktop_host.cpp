/*
 * Answers the backend's questions about the desktop and carries out its requests there: default
 * mail app, opening at sign-in, tray labels, updates, accent colour and text scale. The host's
 * methods check whether this copy may act, then pass the work to the free functions above them or
 * to the objects in `parts_`. For the mail app, the inputs are gathered first, then a desktop
 * entry is looked for or written, and xdg-mime is asked through the supplied runner. Appearance is
 * read over a private session-bus connection, and the calling thread waits for the replies.
 */
#include "app/desktop_host.hpp"

#include "app/tray/status_notifier.hpp"
#include "app/tray/tray.hpp"
#include "core/text.hpp"
#include "platform/private_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fstream>
#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <span>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace wh::app {

namespace {

using api::views::DefaultMailAppStatus;
namespace default_app = api::views::default_app;

constexpr std::string_view mailto_type = "x-scheme-handler/mailto";
constexpr std::string_view entry_names[] = {"WrenHollow.desktop", "wrenhollow.desktop"};

std::optional<std::string> read_small_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    // The last read usually comes up short and sets the failure state, so the byte count is
    // checked too; without it the tail of the file would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // A file of more than 1 MiB counts as unreadable, which bounds the memory spent on a stray
        // file.
        if (text.size() > (1 << 20))
            return std::nullopt;
    }
    return text;
}

// Whole items are compared, so "MimeType=text/html;x-scheme-handler/mailto;" matches on its second
// item, while a longer type that merely contains the name does not.
bool lists_mailto(std::string_view text)
{
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = core::trim_white_space(line);
        if (!line.starts_with("MimeType="))
            continue;
        std::string_view items = line.substr(9);
        while (true) {
            auto semi = items.find(';');
            if (core::trim_white_space(items.substr(0, semi)) == mailto_type)
                return true;
            if (semi == std::string_view::npos)
                break;
            items.remove_prefix(semi + 1);
        }
    }
    return false;
}

std::string exit_description(const ProcessOutcome& outcome)
{
    return outcome.signalled ? "signal: " + std::to_string(outcome.exit_code)
                             : "exit status: " + std::to_string(outcome.exit_code);
}

std::optional<std::string> environment_value(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

} // namespace

// The user's own folder comes first when there is one. That order matters twice: the search takes
// the first match, and make_default_mail_app writes a new entry into the front folder.
std::vector<std::filesystem::path> desktop_data_folders(const EnvironmentLookup& environment)
{
    // Only absolute folders count: an empty or relative value would be read against the
    // working folder, and the entry written there is one the desktop never finds.
    auto absolute = [](const std::optional<std::string>& value) {
        return value && value->starts_with('/');
    };
    std::vector<std::filesystem::path> folders;
    if (auto data_home = environment("XDG_DATA_HOME"); absolute(data_home))
        folders.emplace_back(*data_home);
    else if (auto home = environment("HOME"); absolute(home))
        folders.push_back(std::filesystem::path(*home) / ".local/share");
    std::string dirs = environment("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
    // A single invalid byte replaces the whole list with the defaults, not just the folder it
    // stands in.
    if (!g_utf8_validate(dirs.data(), static_cast<gssize>(dirs.size()), nullptr))
        dirs = "/usr/local/share:/usr/share";
    std::string_view rest = dirs;
    while (true) {
        auto colon = rest.find(':');
        auto item = rest.substr(0, colon);
        if (item.starts_with('/'))
            folders.emplace_back(std::string(item));
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

// Both names are tried in one folder before the next folder is looked at. The result is the bare
// file name, not the path, because that is the form xdg-mime takes and prints.
std::optional<std::string> find_desktop_entry(const std::vector<std::filesystem::path>& folders)
{
    for (const auto& folder : folders)
        for (auto name : entry_names)
            if (auto text = read_small_file(folder / "applications" / name);
                text && lists_mailto(*text))
                return std::string(name);
    return std::nullopt;
}

// Escapes in three layers whose order matters: quoting for the Exec line, then doubled backslashes
// for the key file's string value, then doubled percent signs. Returns nothing for a path that
// can't be expressed.
std::optional<std::string> desktop_exec_path(std::string_view path_bytes)
{
    // A desktop entry is UTF-8: a path that is not cannot be written in it, and a path made
    // valid would name another file, which the desktop would then fail to start.
    if (!g_utf8_validate(path_bytes.data(), static_cast<gssize>(path_bytes.size()), nullptr))
        return std::nullopt;
    const std::string path(path_bytes);
    // Control characters cannot be written in a key file's value.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;
    bool needs_quoting = false;
    // Walking to the terminating zero covers the whole path, since the check above has already
    // refused embedded zero bytes.
    for (const char* p = path.c_str(); *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        const bool reserved =
            c < 0x80 && std::string_view("\"'\\><~|&;$*?#()`").find(static_cast<char>(c)) !=
                            std::string_view::npos;
        if (g_unichar_isspace(c) || reserved)
            needs_quoting = true;
    }
    std::string value;
    if (!needs_quoting) {
        value = path;
    } else {
        // For /opt/a$b the first pass gives "/opt/a\$b" in quotes and the second "/opt/a\\$b". A
        // backslash in the path itself ends up as four.
        std::string quoted = "\"";
        for (char c : path) {
            if (c == '"' || c == '$' || c == '\\' || c == '`')
                quoted += '\\';
            quoted += c;
        }
        quoted += '"';
        for (char c : quoted) {
            value += c;
            if (c == '\\')
                value += '\\';
        }
    }
    // A percent sign would start a field code.
    std::string out;
    // /opt/50%/app becomes /opt/50%%/app. The real field code, %u, is added later by
    // desktop_entry_text and so stays single.
    for (char c : value) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

std::optional<std::string> desktop_entry_text(std::string_view program_path)
{
    auto exec = desktop_exec_path(program_path);
    if (!exec)
        return std::nullopt;
    return "[Desktop Entry]\nType=Application\nName=WrenHollow\nComment=Private, local-first "
           "email\nExec=" +
           *exec + " %u\nIcon=wrenhollow\nTerminal=false\nCategories=Network;Email;\nMimeType=" +
           std::string(mailto_type) + ";\nStartupWMClass=wrenhollow\n";
}

namespace {

constexpr std::size_t longest_process_output = 64 * 1024;

// Between fork and exec: the child leads a process group of its own, so that what it starts
// can be stopped with it.
void own_process_group(gpointer)
{
    ::setpgid(0, 0);
}

} // namespace

// Runs a program found through PATH, discards its error output and blocks until it ends or the
// time limit passes. `argv` must hold at least the program's name. Callers have to look at
// `started`, `timed_out` and `signalled` before `exit_code` means an ordinary exit status.
ProcessOutcome run_process(const std::vector<std::string>& argv,
                           std::chrono::milliseconds time_limit)
{
    ProcessOutcome outcome;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    GPid pid = 0;
    gint out_fd = -1;
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would detach the child, and the waitpid below could
    // not collect its status.
    if (!g_spawn_async_with_pipes(
            nullptr, args.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL |
                                     G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES),
            own_process_group, nullptr, &pid, nullptr, &out_fd, nullptr, &error)) {
        outcome.start_error = error ? error->message : "it couldn't be started";
        if (error)
            g_error_free(error);
        return outcome;
    }
    outcome.started = true;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    // Never negative, because poll takes a negative timeout as permission to wait forever.
    const auto left_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, left.count()));
    };
    // Its output until it closes it (or the time is up).
    for (;;) {
        pollfd ready{out_fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, left_ms());
        if (polled < 0 && errno == EINTR)
            continue;
        // A failed poll is handled like an expired limit, so the program is stopped rather than
        // waited for blindly.
        if (polled <= 0) {
            outcome.timed_out = true;
            break;
        }
        char buffer[4096];
        const auto got = ::read(out_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // With 65000 bytes kept there is room for 536 more. Beyond the cap, output is still read
        // but dropped: if reading stopped, a full pipe would block the program until its time ran
        // out.
        const auto room =
            longest_process_output - std::min(longest_process_output, outcome.output.size());
        outcome.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
    ::close(out_fd);
    // Stops the program and everything it started.
    const auto stop = [&] {
        // Setting the flag here also makes the next waitpid a blocking one, which ends soon
        // because SIGKILL can't be caught. The negative id addresses the whole group set up in
        // own_process_group.
        outcome.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    };
    if (outcome.timed_out)
        stop();
    int status = 0;
    for (;;) {
        // Closing its output doesn't mean the program has ended. Until the deadline the status is
        // therefore polled every 10 ms, so a program that lingers silently is still stopped in
        // time.
        const pid_t done = ::waitpid(pid, &status, outcome.timed_out ? 0 : WNOHANG);
        if (done == pid)
            break;
        if (done < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (left_ms() == 0)
            stop();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_spawn_close_pid(pid);
    // Partial output is thrown away, so it can't be mistaken for a complete answer.
    if (outcome.timed_out) {
        outcome.output.clear();
        return outcome;
    }
    if (WIFEXITED(status)) {
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // From here `exit_code` holds the signal's number; exit_description words the two cases
        // differently.
        outcome.signalled = true;
        outcome.exit_code = WTERMSIG(status);
    }
    return outcome;
}

// Compares the entry xdg-mime names with the first one find_desktop_entry finds. A program that
// can't start, runs too long or fails is reported as NotDefault, not as an error.
DefaultMailAppStatus query_default_mail_app(const DefaultMailAppInputs& inputs)
{
    if (inputs.flatpak)
        return default_app::Blocked{sync::BlockedReason::notHere};
    auto answer = inputs.run({"xdg-mime", "query", "default", std::string(mailto_type)});
    std::optional<std::string> current;
    if (answer.started && !answer.timed_out && !answer.signalled && answer.exit_code == 0) {
        gchar* valid =
            g_utf8_make_valid(answer.output.data(), static_cast<gssize>(answer.output.size()));
        // Trimming removes the line break after the printed name, which would otherwise make the
        // comparison below fail.
        std::string text(core::trim_white_space(valid));
        g_free(valid);
        if (!text.empty())
            current = text;
    }
    auto entry = find_desktop_entry(inputs.data_folders);
    if (current && entry && *current == *entry)
        return default_app::IsDefault{};
    return default_app::NotDefault{};
}

// Finds or creates a desktop entry, registers it by name, then asks again. A returned status can
// therefore still be NotDefault: it tells what the desktop now answers, not merely that the
// command ran.
std::expected<DefaultMailAppStatus, std::string>
make_default_mail_app(const DefaultMailAppInputs& inputs)
{
    if (inputs.flatpak)
        return std::unexpected(
            std::string("Choose WrenHollow for email in your desktop's settings."));
    if (inputs.program_path.empty())
        return std::unexpected(inputs.program_path_error);
    std::string entry_name;
    // An installed entry that lists the mail type is reused unchanged; the program's path goes
    // into an entry only when a new one is written.
    if (auto entry = find_desktop_entry(inputs.data_folders)) {
        entry_name = *entry;
    } else {
        if (inputs.data_folders.empty())
            return std::unexpected(std::string("No folder for applications."));
        const auto folder = inputs.data_folders.front() / "applications";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return std::unexpected(error.message());
        auto text = desktop_entry_text(inputs.program_path.string());
        if (!text)
            return std::unexpected(
                std::string("The program's path can't be written to a desktop entry."));
        auto written = platform::write_private_file(folder / "WrenHollow.desktop", *text);
        if (!written)
            return std::unexpected(written.error().code ? written.error().code.message()
                                                        : written.error().message);
        // The entry must be readable by the desktop's own tools.
        std::filesystem::permissions(
            folder / "WrenHollow.desktop",
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read,
            error);
        (void)inputs.run({"update-desktop-database", folder.string()});
        // This name has to be one of `entry_names`, or the query at the end would not find the
        // file just written.
        entry_name = "WrenHollow.desktop";
    }
    auto set = inputs.run({"xdg-mime", "default", entry_name, std::string(mailto_type)});
    if (!set.started)
        return std::unexpected("xdg-mime couldn't run: " + set.start_error);
    if (set.timed_out)
        return std::unexpected(std::string("xdg-mime didn't finish in time."));
    if (set.signalled || set.exit_code != 0)
        return std::unexpected("xdg-mime ended with " + exit_description(set));
    return query_default_mail_app(inputs);
}

std::optional<std::string> accent_from_components(double red, double green, double blue)
{
    const double parts[] = {red, green, blue};
    std::string text = "#";
    for (double part : parts) {
        // Written as a negated range test so that NaN, for which every comparison is false, is
        // refused as well.
        if (!(part >= 0.0 && part <= 1.0))
            return std::nullopt;
        // 0.5 gives 127.5, rounds to 128 and is written as "80".
        int byte = static_cast<int>(std::min(255.0, std::round(part * 255.0)));
        static constexpr char digits[] = "0123456789ABCDEF";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Accepts a factor or a percentage: 1.25 becomes 125, while 150, being above 4, is taken as it is.
// Results are held to 100 through 225, so 0.5 gives 100.
std::uint32_t text_scale_from_value(double value)
{
    double percent = value > 4 ? value : value * 100;
    // Has to come before the cast, since converting NaN to an integer is undefined.
    if (!std::isfinite(percent))
        return 100;
    percent = std::round(percent);
    return static_cast<std::uint32_t>(std::clamp(percent, 100.0, 225.0));
}

namespace {

// One setting read from the portal: first with ReadOne, then with the older Read. The reads
// of all settings travel at once, so a portal that never answers costs the caller one call's
// time limit per method, not one per setting and method.
struct PortalRead {
    // Borrowed: read_portal_appearance opens the connection and closes it after all reads have
    // ended.
    GDBusConnection* bus = nullptr;
    const char* space = nullptr;
    const char* key = nullptr;
    // Turns true once, after the first failure, which limits each setting to two calls.
    bool older_method = false;
    // Set on success and on final failure alike; read_portal_settings waits for it, so a path that
    // left it false would hang the caller.
    bool done = false;
    GVariant* value = nullptr; // the value itself, owned; null when there is none
};

void on_portal_reply(GObject* source, GAsyncResult* result, gpointer data);

void start_portal_read(PortalRead& read)
{
    // The read's address travels with the call, so the object must not move or die before `done`
    // is set. A reply of any type but (v) arrives as an error. At 2000 ms a call, both methods
    // together take about four seconds at worst.
    g_dbus_connection_call(read.bus, "org.freedesktop.portal.Desktop",
                           "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                           read.older_method ? "Read" : "ReadOne",
                           g_variant_new("(ss)", read.space, read.key), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_portal_reply, &read);
}

void on_portal_reply(GObject* source, GAsyncResult* result, gpointer data)
{
    auto& read = *static_cast<PortalRead*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        g_clear_error(&error);
        // Any failure, a timeout included, leads to the older method. `done` stays false
        // meanwhile, which keeps the waiting loop running for the second reply.
        if (!read.older_method) {
            read.older_method = true;
            start_portal_read(read);
            return;
        }
        read.done = true;
        return;
    }
    // The value comes out with a reference of its own and so outlives the reply released next.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    // The older method wraps the value in one more variant.
    if (read.older_method && value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    // Ownership passes to the read; read_portal_appearance checks the type and releases it.
    read.value = value;
    read.done = true;
}

// Reads every setting of `reads` at once and returns when each has its answer or has failed.
void read_portal_settings(std::span<PortalRead> reads)
{
    // GDBus delivers a reply to the context that was the thread's default when the call began. A
    // private one is pushed before the first call, so the loop below receives the replies without
    // running the thread's other sources. Retries start inside that loop, while it is still
    // pushed.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (auto& read : reads)
        start_portal_read(read);
    // Every call has its time limit, so every read ends.
    while (std::any_of(reads.begin(), reads.end(), [](const PortalRead& r) { return !r.done; }))
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

} // namespace

// Each setting stands alone: whatever is missing or of the wrong type leaves its field at the
// default, and without a session bus the whole result is the default.
api::DesktopAppearance read_portal_appearance()
{
    api::DesktopAppearance look;
    GDBusConnection* bus = tray::open_own_session_connection();
    if (!bus)
        return look;
    PortalRead reads[2];
    reads[0].space = "org.freedesktop.appearance";
    reads[0].key = "accent-color";
    reads[1].space = "org.gnome.desktop.interface";
    reads[1].key = "text-scaling-factor";
    for (auto& read : reads)
        read.bus = bus;
    read_portal_settings(reads);
    if (GVariant* accent = reads[0].value) {
        // The type is checked first because unpacking with a format that doesn't match the value
        // is a programming error in GLib.
        if (g_variant_is_of_type(accent, G_VARIANT_TYPE("(ddd)"))) {
            double r = 0, g = 0, b = 0;
            g_variant_get(accent, "(ddd)", &r, &g, &b);
            look.accent = accent_from_components(r, g, b);
        }
        g_variant_unref(accent);
    }
    if (GVariant* scale = reads[1].value) {
        if (g_variant_is_of_type(scale, G_VARIANT_TYPE_DOUBLE))
            look.text_scale = text_scale_from_value(g_variant_get_double(scale));
        g_variant_unref(scale);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return look;
}

bool ShellDesktopHost::has_tray() const
{
    return parts_.tray && parts_.tray->has_tray();
}

bool ShellDesktopHost::open_at_sign_in_available() const
{
    return !parts_.test_only && !parts_.flatpak;
}

bool ShellDesktopHost::open_at_sign_in_enabled() const
{
    // Availability is tested first, so a test-only or flatpak copy doesn't look at the autostart
    // entry at all.
    return open_at_sign_in_available() && framework::autostart_enabled(parts_.autostart);
}

std::expected<void, std::string> ShellDesktopHost::set_open_at_sign_in(bool on)
{
    if (!open_at_sign_in_available())
        return std::unexpected(std::string("Open at sign-in isn't available in this copy."));
    return on ? framework::enable_autostart(parts_.autostart)
              : framework::disable_autostart(parts_.autostart);
}

DefaultMailAppInputs ShellDesktopHost::mail_app_inputs() const
{
    DefaultMailAppInputs inputs;
    inputs.data_folders =
        desktop_data_folders(parts_.environment ? parts_.environment : environment_value);
    inputs.flatpak = parts_.flatpak;
    auto lookup = parts_.environment ? parts_.environment : environment_value;
    // In an AppImage the running file lies in a temporary mount that goes away on exit, so the
    // entry must name the image itself.
    if (auto appimage = lookup("APPIMAGE"); appimage && !appimage->empty()) {
        inputs.program_path = *appimage;
    } else if (auto program = framework::running_program_file()) {
        inputs.program_path = std::move(*program);
    } else {
        // Kept rather than reported here: asking whether the app is the default needs no path, and
        // only make_default_mail_app turns it into a failure.
        inputs.program_path_error = std::move(program.error());
    }
    return inputs;
}

DefaultMailAppStatus ShellDesktopHost::is_default_mail_app()
{
    if (parts_.test_only)
        return default_app::Blocked{sync::BlockedReason::testOnly};
    return query_default_mail_app(mail_app_inputs());
}

std::expected<DefaultMailAppStatus, std::string> ShellDesktopHost::make_default_mail_app()
{
    if (parts_.test_only)
        return std::unexpected(std::string(
            "Test-only mode: WrenHollow doesn't register itself as the default mail app."));
    // The `app::` is required, because the member of the same name hides the free function.
    return app::make_default_mail_app(mail_app_inputs());
}

void ShellDesktopHost::apply_shell_labels(const api::ShellLabels& labels)
{
    if (parts_.tray)
        parts_.tray->apply_shell_labels(labels);
}

std::expected<api::UpdateFeed, sync::BlockedReason> ShellDesktopHost::update_feed() const
{
    if (!parts_.updater)
        return std::unexpected(sync::BlockedReason::notHere);
    return parts_.updater->feed();
}

asio::awaitable<std::expected<std::optional<api::FoundUpdate>, std::string>>
ShellDesktopHost::check_for_update()
{
    if (!parts_.updater)
        co_return std::unexpected(std::string("This copy of WrenHollow can't update itself."));
    // Resumes through `parts_`, so the host must stay alive until the check has finished.
    co_return co_await parts_.updater->check();
}

asio::awaitable<std::expected<void, api::UpdateFailure>> ShellDesktopHost::download_update()
{
    if (!parts_.updater)
        co_return std::unexpected(
            api::UpdateFailure{sync::UpdateStep::download, "No update was found to download."});
    co_return co_await parts_.updater->download();
}

std::expected<void, std::string> ShellDesktopHost::install_update()
{
    // Test-only mode is tested before the updater, so such a copy can go through checking and
    // downloading but stops short of installing.
    if (parts_.test_only)
        return std::unexpected(
            std::string("Test-only mode: the update was downloaded and checked, not installed."));
    if (!parts_.updater)
        return std::unexpected(std::string("No update has been downloaded."));
    return parts_.updater->install();
}

void ShellDesktopHost::quit_app()
{
    parts_.app.exit(0);
}

api::DesktopAppearance ShellDesktopHost::read_appearance()
{
    return read_portal_appearance();
}

} // namespace wh::app
