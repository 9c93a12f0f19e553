#pragma once
// The program's entry: how the process decides its mode, the graphics workaround, test-only
// mode, the switches read from the command line, and run_app itself.

#include "core/test_only.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::app {

inline constexpr std::string_view product_name = "WrenHollow";
inline constexpr std::string_view app_version = "1.0.0";
inline constexpr std::string_view app_identifier = "app.wrenhollow.WrenHollow";

using Arguments = std::span<const std::string>;
// Reads an environment variable; null when it does not exist.
using EnvironmentReader = std::function<const char*(const char*)>;

// Whether any argument, the program path included, is exactly "--hidden".
bool has_hidden_switch(Arguments arguments);
// The argument after the first one equal to `name`; none when `name` is last or absent.
std::optional<std::string> find_switch_value(Arguments arguments, std::string_view name);
// The first argument that, trimmed, is at least 7 bytes and begins with "mailto:" in any
// letter case; the trimmed text.
std::optional<std::string> find_mailto_argument(Arguments arguments);
// A port written as decimal digits with an optional leading "+"; `fallback` for anything else.
std::uint16_t read_port(const std::optional<std::string>& value, std::uint16_t fallback);
// The addresses of "--dev-imap-account": split at ",", trimmed, empty pieces dropped.
std::vector<std::string> split_account_list(const std::optional<std::string>& value);

// Test-only mode: "CLAUDECODE", "AI_AGENT", "WRENHOLLOW_TEST_ONLY" in this order, the first
// that exists with a non-empty value that is valid UTF-8; else an "agent" part of the
// application identifier.
bool test_only_requested(const EnvironmentReader& environment, std::string_view identifier);
// The test-only record: the temporary folder (TMPDIR when absolute, else "/tmp") and the throw-away folder
// named after the process id. Development switches count only in a test build.
core::TestOnlySettings make_test_only_mode(const EnvironmentReader& environment, bool test_only,
                                           bool test_build, long process_id);

// The graphics workaround: needed when WEBKIT_DISABLE_DMABUF_RENDERER does not exist and the
// NVIDIA driver is present or no render node can be opened.
bool needs_gpu_buffer_workaround(bool variable_exists, bool nvidia_driver, bool render_node);
bool nvidia_driver_present(const std::filesystem::path& version_file);
bool render_node_usable(const std::filesystem::path& dri_folder);
// The line printed when the workaround is applied.
std::string gpu_buffer_workaround_line();
// Without a usable render node every GL context is software rendering, which the window
// never uses: GTK's probe for GL when it opens the display (loading the software renderer)
// is skipped with GDK_GL=disable, unless GDK_GL exists.
bool skips_gtk_gl_probe(bool variable_exists, bool render_node);
// Without a usable render node, and with WebKit's frames handed over in shared memory
// (WEBKIT_DISABLE_DMABUF_RENDERER=1), the window's own process never draws with EGL: it is
// kept from loading EGL's software renderer, unless the user chose EGL vendors
// (__EGL_VENDOR_LIBRARY_FILENAMES or __EGL_VENDOR_LIBRARY_DIRS exists).
bool keeps_egl_out_of_window_process(bool vendor_variable_exists, bool render_node,
                                     bool shared_memory_frames);

// Whether this copy runs inside Flatpak: FLATPAK_ID exists (even empty) or "/.flatpak-info"
// can be read.
bool is_flatpak(const EnvironmentReader& environment);
// $XDG_RUNTIME_DIR/app/$FLATPAK_ID/tray-icon, when FLATPAK_ID is a plain name.
std::optional<std::filesystem::path> tray_icon_temp_dir(const EnvironmentReader& environment);

// The process's entry: the exit status.
int run_app(int argc, char** argv);

} // namespace wh::app
