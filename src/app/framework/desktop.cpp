/*
 * Passes addresses, files and folders to other desktop programs, asks where to save, keeps the
 * sign-in start entry and looks for a tray. Opening a path or revealing an item ends in open_uri
 * when no more specific service takes it. The autostart functions work on the entry files
 * themselves and hold no state: enabling and disabling write or remove the user's file, and the
 * query reads the disk again, user's folder before system ones. The tray question runs on a
 * session-bus connection of its own, so connecting and asking can share one time limit. Failures
 * come back as text, an empty value or false.
 */
#include "app/framework/desktop.hpp"

#include "app/framework/internal.hpp"
#include "platform/private_files.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <gio/gio.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace wh::app::framework {

namespace {

// Takes ownership of the error: the message is copied out before the error is freed, so callers
// must not touch it afterwards. A null error, or one without a message, gives the fallback.
std::string take_error(GError* error, std::string_view fallback)
{
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error)
        g_error_free(error);
    return text;
}

// Carries one dialog's state from save_file_dialog to on_save_response. It lives on the heap
// because the function that shows the dialog returns long before the user answers.
struct SaveDialogCall {
    GtkFileChooserNative* dialog = nullptr;
    std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    // Takes back the block that save_file_dialog allocated, so it is freed on every way out. The
    // handler must therefore run only once for each dialog.
    std::unique_ptr<SaveDialogCall> call(static_cast<SaveDialogCall*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // GTK gives null when the choice has no local file name; the caller then gets nothing,
        // just as after a cancel.
        if (name)
            chosen = std::filesystem::path(name);
        g_free(name);
    }
    // Drops the reference that gtk_file_chooser_native_new gave to save_file_dialog.
    g_object_unref(call->dialog);
    if (call->done)
        call->done(std::move(chosen));
}

// One argument of an Exec line: always quoted, with the characters that quoting leaves
// special escaped, then escaped again for the key file's string rules; "%" is doubled so no
// field code can appear.
std::optional<std::string> exec_argument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        // A line break would end the Exec line and begin another key, and no escape is attempted,
        // so the whole argument is refused.
        if (c == '\n' || c == '\r' || c == '\0')
            return std::nullopt;
        // First layer, the quoting of Exec itself: a$b becomes "a\$b" with its quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Second layer, the key file's strings, which are unescaped before Exec is split. Each
    // backslash doubles again, so "a\$b" is written "a\\$b", and a single backslash in the
    // argument ends up as four. Swapping the two layers would give a wrong count.
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

} // namespace

std::expected<void, std::string> open_uri(const std::string& uri)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return std::unexpected(take_error(error, "No application opens this address."));
    return {};
}

std::expected<void, std::string> open_path(const std::filesystem::path& path)
{
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string text = uri ? uri : "";
    g_free(uri);
    return open_uri(text);
}

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path)
{
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    bool shown = false;
    if (bus) {
        // The format "^ass" below reads this as a null-terminated string array followed by one
        // string, here an empty startup id.
        const gchar* items[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // Only whether a reply came matters. An error or two seconds of silence leaves it null,
        // and the folder is opened instead.
        shown = reply != nullptr;
        if (reply)
            g_variant_unref(reply);
        // This is the process's shared connection, so only the reference is given back; it must
        // not be closed here.
        g_object_unref(bus);
    } else if (error) {
        g_error_free(error);
    }
    g_free(uri);
    if (shown)
        return {};
    // A bare name such as notes.txt has an empty parent path, so the item itself is opened; for
    // /home/a/x.pdf it is /home/a.
    return open_path(path.parent_path().empty() ? path : path.parent_path());
}

void save_file_dialog(const AppHandle& app, std::string label, SaveDialogRequest request,
                      std::function<void(std::optional<std::filesystem::path>)> done)
{
    // Everything is captured by value because the caller may have returned before the main thread
    // gets here. The lambda is mutable so that the callback can be moved out of it.
    app.post([app, label = std::move(label), request = std::move(request),
              done = std::move(done)]() mutable {
        GtkWindow* parent = nullptr;
        if (auto window = app.window(label))
            parent = window->native_window();
        auto* call = new SaveDialogCall;
        call->done = std::move(done);
        call->dialog = gtk_file_chooser_native_new(request.title.c_str(), parent,
                                                   GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(call->dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (request.folder)
            gtk_file_chooser_set_current_folder(chooser, request.folder->c_str());
        if (!request.suggested_name.empty())
            gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        // Without a parent window there is nothing to block, so the dialog is modal only when the
        // label matched a window.
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(call->dialog), parent != nullptr);
        // Connected before the dialog is shown, so no answer can be missed. From here on the
        // handler owns the call block.
        g_signal_connect(call->dialog, "response", G_CALLBACK(on_save_response), call);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(call->dialog));
    });
}

std::expected<std::filesystem::path, std::string>
running_program_file(const std::filesystem::path& link)
{
    std::error_code error;
    auto target = std::filesystem::read_symlink(link, error);
    if (error)
        return std::unexpected(error.message());
    // The kernel marks a file that is no longer under its name; an update renamed the new
    // file there, and that is the one a desktop entry or a restart must name.
    constexpr std::string_view gone = " (deleted)";
    const std::string text = target.string();
    // The existence test keeps a file whose real name ends this way. Otherwise the ten characters
    // are cut: "/usr/bin/app (deleted)" gives "/usr/bin/app".
    if (text.ends_with(gone) && !std::filesystem::exists(target, error))
        return std::filesystem::path(text.substr(0, text.size() - gone.size()));
    return target;
}

std::filesystem::path autostart_folder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, as the XDG base directory rules ask, and the home folder is
    // used instead.
    if (config && *config == '/')
        return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".config" / "autostart";
}

std::vector<std::filesystem::path> system_autostart_folders()
{
    std::vector<std::filesystem::path> folders;
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = dirs && *dirs ? std::string_view(dirs) : std::string_view("/etc/xdg");
    // With "/etc/xdg:rel:/opt/xdg" the first pass adds /etc/xdg/autostart, the second skips the
    // relative "rel", and the third finds no colon, adds /opt/xdg/autostart and stops. Empty parts
    // are skipped too.
    while (!list.empty()) {
        const auto colon = list.find(':');
        const auto dir = list.substr(0, colon);
        if (!dir.empty() && dir.front() == '/')
            folders.push_back(std::filesystem::path(dir) / "autostart");
        if (colon == std::string_view::npos)
            break;
        list.remove_prefix(colon + 1);
    }
    return folders;
}

namespace {

std::string entry_name_line(const AutostartEntry& entry)
{
    std::string name;
    // Line breaks are dropped so that the name cannot spill into further lines of the entry.
    for (char c : entry.name)
        if (c != '\n' && c != '\r')
            name += c;
    return "Name=" + name + "\n";
}

// Whether the desktop would start the entry at `path`: it exists and nothing in it switches it
// off in place ("Hidden=true", or "X-GNOME-Autostart-enabled=false"). A file the desktop cannot
// read starts nothing.
bool entry_starts(const std::filesystem::path& path)
{
    GKeyFile* file = g_key_file_new();
    bool enabled = false;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
        g_key_file_has_group(file, G_KEY_FILE_DESKTOP_GROUP)) {
        // A missing key and a value that is not a boolean both raise an error and give the
        // default: not hidden, and enabled.
        auto flag = [&](const char* key, bool absent) {
            GError* wrong = nullptr;
            const gboolean value =
                g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &wrong);
            if (wrong) {
                g_error_free(wrong);
                return absent;
            }
            return value != FALSE;
        };
        enabled =
            !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
    }
    g_key_file_free(file);
    return enabled;
}

// The entry of this name that the desktop goes by: the user's, else the first system-wide one.
std::optional<std::filesystem::path> deciding_entry(const AutostartEntry& entry)
{
    std::error_code error;
    // Existence alone decides here. A user's file that says Hidden=true is still returned, so the
    // search never goes on to the system entry it hides.
    if (auto user = entry.folder / entry.file_name; std::filesystem::exists(user, error))
        return user;
    for (const auto& folder : entry.system_folders)
        if (auto path = folder / entry.file_name; std::filesystem::exists(path, error))
            return path;
    return std::nullopt;
}

bool system_entry_exists(const AutostartEntry& entry)
{
    std::error_code error;
    // Whether the system entry is itself switched off is not looked at; its presence is enough for
    // disable_autostart to write a hiding entry.
    return std::ranges::any_of(entry.system_folders, [&](const std::filesystem::path& folder) {
        return std::filesystem::exists(folder / entry.file_name, error);
    });
}

std::expected<void, std::string> write_user_entry(const AutostartEntry& entry,
                                                  const std::string& text)
{
    std::error_code error;
    // A folder that exists already is no error, so this can run before each write.
    std::filesystem::create_directories(entry.folder, error);
    if (error)
        return std::unexpected("Couldn't create the folder " + entry.folder.string() + ": " +
                               error.message() + ".");
    auto written = platform::write_private_file(entry.folder / entry.file_name, text);
    if (!written)
        return std::unexpected(written.error().message);
    return {};
}

} // namespace

std::string autostart_file_text(const AutostartEntry& entry)
{
    std::string exec;
    auto program = exec_argument(entry.program.string());
    exec = program ? *program : "";
    for (const auto& argument : entry.arguments)
        if (auto quoted = exec_argument(argument))
            exec += " " + *quoted;
    // For /usr/bin/app with the argument --hidden the line reads Exec="/usr/bin/app" "--hidden".
    return "[Desktop Entry]\nType=Application\n" + entry_name_line(entry) + "Exec=" + exec +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> enable_autostart(const AutostartEntry& entry)
{
    // A start entry is UTF-8 text: a path that is not would make the desktop skip the entry
    // (or, made valid, start another file), though it was written.
    std::string program = entry.program.string();
    // The length is passed explicitly, so a zero byte inside the path fails the check as well.
    // Together the two tests turn away each character that exec_argument refuses, so the program
    // is not left empty in the text.
    if (program.find_first_of("\n\r") != std::string::npos ||
        !g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr))
        return std::unexpected(
            std::string("The program's path can't be written to a start entry."));
    return write_user_entry(entry, autostart_file_text(entry));
}

std::expected<void, std::string> disable_autostart(const AutostartEntry& entry)
{
    // Removing the user's entry would uncover a system-wide one of the same name, which then
    // starts the program all the same.
    if (system_entry_exists(entry))
        return write_user_entry(entry, "[Desktop Entry]\nType=Application\n" +
                                           entry_name_line(entry) + "Hidden=true\n");
    std::error_code error;
    // Removing a file that is not there sets no error, so switching off twice succeeds.
    std::filesystem::remove(entry.folder / entry.file_name, error);
    if (error)
        return std::unexpected("Couldn't remove " + (entry.folder / entry.file_name).string() +
                               ": " + error.message() + ".");
    return {};
}

bool autostart_enabled(const AutostartEntry& entry)
{
    // The desktop's own settings switch an entry off in place rather than removing it; such an
    // entry starts nothing, and a user's entry hides a system-wide one of the same name.
    const auto path = deciding_entry(entry);
    return path && entry_starts(*path);
}

GDBusConnection* open_session_connection(std::chrono::milliseconds limit)
{
    // GLib connects without a time limit of its own: a timer thread cancels the handshake
    // when the time is up.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GCancellable* cancel = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread timer([&] {
        bool expired = false;
        {
            std::unique_lock lock(mutex);
            // The predicate covers a connection that finishes before this thread starts waiting.
            // The result is false only when the deadline passed with the work still undone.
            expired = !finished.wait_until(lock, deadline, [&] { return done; });
        }
        if (expired)
            g_cancellable_cancel(cancel);
    });
    GDBusConnection* bus = nullptr;
    // Both steps take the same cancellable, so finding the address and the handshake share one
    // deadline. When cancelled they return null, and so does this function.
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, nullptr)) {
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel, nullptr);
        g_free(address);
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    // The timer uses this function's locals and the cancellable, so it must have ended before
    // either goes away. The notification wakes it at once, so a quick connection does not wait out
    // the limit.
    timer.join();
    g_object_unref(cancel);
    return bus;
}

bool tray_host_present(std::chrono::milliseconds limit)
{
    // The whole question, connecting included, has `limit`: a session bus that accepts the
    // connection and then says nothing must not keep the window from coming up.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GDBusConnection* bus = open_session_connection(limit);
    if (!bus)
        return false;
    // What connecting used up is taken off: with a limit of 500 ms and 120 ms spent, the call
    // below gets 380 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    bool present = false;
    // With no time left the call is skipped; a timeout of -1 would mean GDBus's own default, which
    // is far longer.
    if (left.count() > 0) {
        // The no-auto-start flag keeps the question from launching a watcher. The expected type
        // "(v)" turns a reply of another shape into an error, so unpacking it below fits.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                          "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
            static_cast<int>(std::max<long long>(1, left.count())), nullptr, nullptr);
        if (reply) {
            GVariant* value = nullptr;
            // Unpacking gives a new reference to the inner value, which is released separately
            // from the reply.
            g_variant_get(reply, "(v)", &value);
            if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
                present = g_variant_get_boolean(value);
            if (value)
                g_variant_unref(value);
            g_variant_unref(reply);
        }
    }
    // The connection belongs to this call alone, so closing it does not disturb other users of the
    // session bus.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return present;
}

} // namespace wh::app::framework
