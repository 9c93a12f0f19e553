#pragma once
// The unread dot drawn on a copy of the tray icon.

#include <cstdint>
#include <vector>

namespace wh::app::tray {

// Pixels in rows from the top-left corner, four bytes each (R, G, B, A).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const RgbaImage&) const = default;
};

// Draws a dark-rimmed light dot near the top-right corner: with m = min(w, h) and t = 0.2 m,
// centre (w − t − 0.5, t + 0.5), rim radius t + max(m / 16, 1), dot radius t. Pixels are
// overwritten, not blended; an image whose buffer does not match its size is left alone.
void draw_badge_dot(RgbaImage& image);

// The same image with its bytes reordered for the tray protocol: A, R, G, B per pixel.
std::vector<std::uint8_t> argb_pixels(const RgbaImage& image);

} // namespace wh::app::tray
