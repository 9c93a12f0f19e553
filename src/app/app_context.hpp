#pragma once
// The program's configuration for the desktop layer: identity, the main window's settings, the
// interface's content-security policy, the update feed and the window icon.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace wh::app {

struct MainWindowSettings {
    std::string label = "main";
    std::string title = "WrenHollow";
    std::string page = "index.html";
    int width = 1200; // inner size, logical pixels
    int height = 800;
    int min_width = 800;
    int min_height = 500;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool file_drop = false; // dropped files reach the page's own handling
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey; // base-64 minisign public key; empty until a release fills it in
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<MainWindowSettings> windows;
    std::string content_security_policy;
    UpdaterSettings updater;
    // 32 × 32 pixels, red-green-blue-alpha.
    std::array<std::uint8_t, 32 * 32 * 4> icon{};
    // Where the embedded interface lives in the program's resources.
    std::string resource_prefix;
};

AppContext build_app_context();

} // namespace wh::app
