#pragma once
// Desktop services of the layer: handing files and addresses to other applications, the save
// dialog, the sign-in start entry and whether a tray host is running. Free of GTK in the
// header, like the rest of the layer's public face.

#include "app/framework/application.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GDBusConnection;

namespace wh::app::framework {

// Opens an address with the desktop's default application for its scheme (GIO; no shell and
// no command line is ever built from it). Any thread.
std::expected<void, std::string> open_uri(const std::string& uri);
// Opens a file or folder with the desktop's default application for its type. Any thread.
std::expected<void, std::string> open_path(const std::filesystem::path& path);
// Shows the item selected in the file manager (org.freedesktop.FileManager1), or opens its
// folder when no file manager answers. Any thread.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);

struct SaveDialogRequest {
    std::string title;
    std::string suggested_name;
    std::optional<std::filesystem::path> folder;
};
// Asks where to save, on the main thread, attached to the window `label` when it exists;
// `done` gets the chosen path or nothing when the user cancels. Call from any thread.
void save_file_dialog(const AppHandle& app, std::string label, SaveDialogRequest request,
                      std::function<void(std::optional<std::filesystem::path>)> done);

// The program file this process runs, read from `link` (the kernel's link to it); a file that
// was replaced while the program runs (an update) keeps the path under which the new file now
// lies. The system's words when the link cannot be read.
std::expected<std::filesystem::path, std::string>
running_program_file(const std::filesystem::path& link = "/proc/self/exe");

// The sign-in start entry: an XDG autostart file that starts `program` with `arguments`.
struct AutostartEntry {
    std::filesystem::path folder; // usually $XDG_CONFIG_HOME/autostart
    std::string file_name;        // e.g. "app.wrenhollow.WrenHollow.desktop"
    std::string name;
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // The system-wide autostart folders, most important first. An entry of the same file name
    // there starts the program too unless the user's folder holds one that switches it off.
    std::vector<std::filesystem::path> system_folders;
};
// The user's autostart folder: $XDG_CONFIG_HOME (or ~/.config) joined with "autostart".
std::filesystem::path autostart_folder();
// The system-wide autostart folders: each absolute folder of $XDG_CONFIG_DIRS (or /etc/xdg)
// joined with "autostart", in their order.
std::vector<std::filesystem::path> system_autostart_folders();
// The text of the entry's desktop file; every Exec argument quoted as desktop entries demand.
std::string autostart_file_text(const AutostartEntry& entry);
std::expected<void, std::string> enable_autostart(const AutostartEntry& entry);
// Turning off removes the user's entry, or, when a system-wide entry of the same name exists,
// writes a user entry with "Hidden=true" in its place, which keeps the system one from starting.
std::expected<void, std::string> disable_autostart(const AutostartEntry& entry);
// Whether the program starts at the next sign-in: the user's entry decides when there is one,
// else the first system-wide entry of the same name.
bool autostart_enabled(const AutostartEntry& entry);

// Whether a StatusNotifier host (a tray) is registered on the session bus, asked on a
// connection of its own. No bus, an error, a value that is not a boolean or no answer within
// `limit` all mean no tray.
bool tray_host_present(std::chrono::milliseconds limit);

// A session-bus connection of its own (not the process's shared one), to be closed and
// unreferenced by the caller; null when there is no bus or it does not finish the handshake
// within `limit` (a bus that accepts and then hangs must not hold up the caller).
::_GDBusConnection* open_session_connection(std::chrono::milliseconds limit);

} // namespace wh::app::framework
