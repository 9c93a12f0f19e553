/*
 * Carries window geometry between live windows and a JSON file. The keeper's constructor loads the
 * file into a map keyed by window label, capture overwrites a window's entry with what the window
 * reports, and save turns the map back into text and writes it. Restore goes the other way, from a
 * map entry to calls on the window. The mutex guards the map alone and is released before restore
 * touches the window and before save writes the file.
 */
#include "app/framework/window_state.hpp"

#include "platform/private_files.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::app::framework {

namespace {

using json = nlohmann::ordered_json;

// Leaves `out` as it was when the member is missing, is not an integer or does not fit T, so the
// caller's default stands. For a 32-bit unsigned width, -5 and 4294967296 are both skipped, and so
// is 800.0, which JSON parsing keeps as a floating-point number.
template <class T> void read_number(const json& object, const char* key, T& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return;
    auto value = it->get<long long>();
    if (value < static_cast<long long>(std::numeric_limits<T>::min()) ||
        value > static_cast<long long>(std::numeric_limits<T>::max()))
        return;
    out = static_cast<T>(value);
}

void read_flag(const json& object, const char* key, bool& out)
{
    auto it = object.find(key);
    if (it != object.end() && it->is_boolean())
        out = it->get<bool>();
}

} // namespace

std::string window_state_text(const std::map<std::string, WindowGeometry, std::less<>>& windows)
{
    // Starts as an object, so an empty map is written as {} and not as null.
    json out = json::object();
    for (const auto& [label, g] : windows)
        out[label] = json{{"width", g.width},
                          {"height", g.height},
                          {"x", g.x},
                          {"y", g.y},
                          {"prev_x", g.prev_x},
                          {"prev_y", g.prev_y},
                          {"maximized", g.maximized},
                          {"visible", g.visible},
                          {"decorated", g.decorated},
                          {"fullscreen", g.fullscreen}};
    // The replace handler puts a substitute character where a label is not valid UTF-8; the
    // default handler would throw.
    return out.dump(2, ' ', false, json::error_handler_t::replace);
}

std::map<std::string, WindowGeometry, std::less<>> read_window_state(std::string_view text)
{
    std::map<std::string, WindowGeometry, std::less<>> out;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in the empty map below.
    json root = json::parse(text, nullptr, false);
    if (!root.is_object())
        return out;
    for (const auto& [label, value] : root.items()) {
        if (!value.is_object())
            continue;
        // Starts from the defaults for each label, so a skipped member never takes a value from
        // the entry before it.
        WindowGeometry g;
        read_number(value, "width", g.width);
        read_number(value, "height", g.height);
        read_number(value, "x", g.x);
        read_number(value, "y", g.y);
        read_number(value, "prev_x", g.prev_x);
        read_number(value, "prev_y", g.prev_y);
        read_flag(value, "maximized", g.maximized);
        read_flag(value, "visible", g.visible);
        read_flag(value, "decorated", g.decorated);
        read_flag(value, "fullscreen", g.fullscreen);
        out.emplace(label, g);
    }
    return out;
}

// Measures the box around all monitors and cuts each side to it. With a 1920x1080 monitor at 0,0
// and a 1280x1024 one at 1920,0 the box is 3200x1080, so a saved 5000x900 comes back as 3200x900.
std::optional<Size> restored_size(const WindowGeometry& saved, std::span<const Monitor> monitors)
{
    if (saved.width == 0 || saved.height == 0 || monitors.empty())
        return std::nullopt;
    long long left = LLONG_MAX, top = LLONG_MAX, right = LLONG_MIN, bottom = LLONG_MIN;
    for (const auto& monitor : monitors) {
        const Rect& area = monitor.geometry;
        left = std::min<long long>(left, area.x);
        top = std::min<long long>(top, area.y);
        right =
            std::max<long long>(right, static_cast<long long>(area.x) + std::max(0, area.width));
        bottom =
            std::max<long long>(bottom, static_cast<long long>(area.y) + std::max(0, area.height));
    }
    // The inner clamp keeps the upper bound between 1 and INT_MAX, so the outer clamp's bounds
    // never cross and the cast to int cannot overflow.
    auto fit = [](std::uint32_t side, long long extent) {
        return static_cast<int>(
            std::clamp<long long>(side, 1, std::clamp<long long>(extent, 1, INT_MAX)));
    };
    return Size{fit(saved.width, right - left), fit(saved.height, bottom - top)};
}

std::map<std::string, WindowGeometry, std::less<>>
read_window_state_file(const std::filesystem::path& file)
{
    // A window-state file is small; anything larger, or anything but a plain file (a pipe would
    // never end, a device never stop), is not ours and is not read.
    constexpr std::size_t limit = 1 << 20;
    // O_NONBLOCK matters before the type check below: opening a pipe that has no writer would
    // otherwise hang here.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat info {};
    std::string text;
    // Checks the open descriptor, not the path, so the file examined is the very one that is read.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
        static_cast<unsigned long long>(info.st_size) <= limit) {
        // The file may grow while it is read: never more than one byte past the limit.
        text.resize(limit + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            auto n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    // A buffer filled to limit + 1 bytes shows that the file outgrew the limit after its size was
    // checked.
    if (text.empty() || text.size() > limit)
        return {};
    return read_window_state(text);
}

// The map is read through file_, since the parameter has been moved from by then; this relies on
// file_ being declared before windows_.
WindowStateKeeper::WindowStateKeeper(std::filesystem::path file)
    : file_(std::move(file)), windows_(read_window_state_file(file_))
{
}

void WindowStateKeeper::restore(const Window& window, std::span<const Monitor> monitors) const
{
    WindowGeometry g;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(window.label());
        if (it == windows_.end())
            return;
        g = it->second;
    }
    // Only size, position and the maximized state come back; visibility, decorations and
    // full screen are the program's own choice at every start.
    if (auto size = restored_size(g, monitors))
        window.set_inner_size(*size);
    // Applied even when no size came back; an entry without x and y puts the window at 0,0.
    window.set_outer_position(Position{g.x, g.y});
    // Comes last, so the normal size and place are requested before the window is maximized.
    if (g.maximized)
        window.set_maximized(true);
}

void WindowStateKeeper::capture(const Window& window)
{
    if (!window.exists() || !window.is_visible().value_or(false))
        return;
    std::lock_guard lock(mutex_);
    // Creates a default entry for a label seen for the first time. If that window is maximized,
    // its width and height stay 0, and restored_size later gives no size for it.
    WindowGeometry& g = windows_[window.label()];
    g.maximized = window.is_maximized().value_or(false);
    g.fullscreen = window.is_fullscreen().value_or(false);
    g.visible = true;
    g.decorated = true;
    // A maximized window keeps the size and place it had before, to come back to.
    if (g.maximized || g.fullscreen)
        return;
    if (auto size = window.inner_size()) {
        g.width = static_cast<std::uint32_t>(std::max(0, size->width));
        g.height = static_cast<std::uint32_t>(std::max(0, size->height));
    }
    if (auto position = window.outer_position()) {
        // The previous position changes only on a real move: going from x 100 to 300 records 100,
        // and a second capture at 300 keeps it.
        if (position->x != g.x || position->y != g.y) {
            g.prev_x = g.x;
            g.prev_y = g.y;
        }
        g.x = position->x;
        g.y = position->y;
    }
}

std::expected<void, std::string> WindowStateKeeper::save() const
{
    std::string text;
    {
        // The text is built under the lock and written after it, so a slow disk does not hold up
        // capture or restore.
        std::lock_guard lock(mutex_);
        text = window_state_text(windows_);
    }
    auto written = platform::write_private_file(file_, text);
    if (!written)
        return std::unexpected(written.error().message);
    return {};
}

} // namespace wh::app::framework
