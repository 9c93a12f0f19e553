/*
 * Builds the configuration the desktop layer starts from: identity strings, one main window with
 * its default settings, the security policy, the update address and an icon drawn in code. The
 * icon is computed pixel by pixel, so no image has to be loaded.
 */
#include "app/app_context.hpp"

#include "app/framework/application.hpp"
#include "app/start_up.hpp"

namespace wh::app {

namespace {

// A rounded square in the product's colour, with soft edges.
std::array<std::uint8_t, 32 * 32 * 4> make_icon()
{
    std::array<std::uint8_t, 32 * 32 * 4> pixels{};
    constexpr int size = 32, radius = 7;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Moves the pixel to the nearest corner-circle centre: x = 2 gives 7, x = 30 gives 24,
            // and from 7 to 24 cx is x itself, so dx is 0 there.
            int cx = x < radius ? radius : (x >= size - radius ? size - 1 - radius : x);
            int cy = y < radius ? radius : (y >= size - radius ? size - 1 - radius : y);
            int dx = x - cx, dy = y - cy;
            // Pixel (0, 0) is 7 away on both axes, 98 against 49, so it becomes transparent.
            bool inside = dx * dx + dy * dy <= radius * radius;
            auto* p = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
            p[0] = 0x2f;
            p[1] = 0x6f;
            p[2] = 0x8f;
            p[3] = inside ? 0xff : 0x00;
        }
    return pixels;
}

} // namespace

AppContext build_app_context()
{
    AppContext context;
    context.product_name = std::string(product_name);
    context.version = std::string(app_version);
    context.identifier = std::string(app_identifier);
    context.windows.push_back(MainWindowSettings{});
    context.content_security_policy = std::string(framework::default_content_security_policy);
    context.updater.endpoints = {"https://wrenhollow.app/updates/desktop/latest.json"};
    context.icon = make_icon();
    context.resource_prefix = "/app/wrenhollow/ui/";
    return context;
}

} // namespace wh::app
