#pragma once
// The window-state keeper: remembers each window's size, position and maximized state in one
// JSON file and puts them back when the window is made again.

#include "app/framework/window.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace wh::app::framework {

struct WindowGeometry {
    std::uint32_t width = 0; // inner size, physical pixels
    std::uint32_t height = 0;
    std::int32_t x = 0; // outer position, physical pixels
    std::int32_t y = 0;
    std::int32_t prev_x = 0; // the outer position before the most recent move
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

// The file's text: one member per window label, written with two-space indentation.
std::string window_state_text(const std::map<std::string, WindowGeometry, std::less<>>& windows);
// Reads the file's text; members that are missing or of the wrong type are skipped, so a
// damaged file restores less, never fails.
std::map<std::string, WindowGeometry, std::less<>> read_window_state(std::string_view text);
// Reads the file at `file` when it is a regular file of at most 1 MiB; anything else (missing,
// larger, a pipe or a device) restores nothing. At most 1 MiB is ever read.
std::map<std::string, WindowGeometry, std::less<>>
read_window_state_file(const std::filesystem::path& file);

// The saved inner size to put back, each side at most the extent of all monitors together:
// a size far beyond every screen (saved on another setup, or a damaged file) makes a window
// whose page the web view cannot draw. None when no size was saved or no monitor is known.
std::optional<Size> restored_size(const WindowGeometry& saved, std::span<const Monitor> monitors);

class WindowStateKeeper {
public:
    // Reads `file` when it exists; an unreadable or damaged file starts empty.
    explicit WindowStateKeeper(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }
    // Applies the saved size, position and maximized state to the window (main thread); the
    // size fits the monitors.
    void restore(const Window& window, std::span<const Monitor> monitors) const;
    // Records the window's current geometry (main thread); a hidden window keeps what was
    // recorded while it was shown.
    void capture(const Window& window);
    // Writes the file whole, owner-only.
    std::expected<void, std::string> save() const;

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, WindowGeometry, std::less<>> windows_;
};

} // namespace wh::app::framework
