/*
 * Paints a two-layer dot into an RGBA icon and repacks such an icon as ARGB bytes. The dot is two
 * filled discs on one centre, the darker and wider drawn first so that its edge is left as a rim
 * round the lighter one.
 */
#include "app/tray/badge.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace wh::app::tray {

namespace {

void fill_disc(RgbaImage& image, float cx, float cy, float r, std::array<std::uint8_t, 4> rgba)
{
    const auto r2 = r * r;
    const auto x0 = static_cast<long>(std::max(0.0f, std::floor(cx - r - 1)));
    const auto y0 = static_cast<long>(std::max(0.0f, std::floor(cy - r - 1)));
    const auto x1 = std::min<long>(image.width, static_cast<long>(std::ceil(cx + r + 1)));
    const auto y1 = std::min<long>(image.height, static_cast<long>(std::ceil(cy + r + 1)));
    for (long y = y0; y < y1; ++y)
        for (long x = x0; x < x1; ++x) {
            // Pixel centres are tested, hence the half: column 25 lies 0.4 from a centre at 25.1.
            const float dx = static_cast<float>(x) + 0.5f - cx;
            const float dy = static_cast<float>(y) + 0.5f - cy;
            if (dx * dx + dy * dy > r2)
                continue;
            const auto at =
                (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
            std::copy(rgba.begin(), rgba.end(), image.pixels.begin() + static_cast<long>(at));
        }
}

} // namespace

void draw_badge_dot(RgbaImage& image)
{
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return;
    const float w = static_cast<float>(image.width);
    const float h = static_cast<float>(image.height);
    // A 32 by 32 icon gives t = 6.4, a centre at (25.1, 6.9) and a rim radius of 8.4, which passes
    // the top and right edges and is clipped by fill_disc.
    const float m = std::min(w, h);
    const float t = 0.2f * m;
    const float cx = w - t - 0.5f;
    const float cy = t + 0.5f;
    fill_disc(image, cx, cy, t + std::max(m / 16.0f, 1.0f), {0x20, 0x20, 0x20, 0xFF});
    fill_disc(image, cx, cy, t, {0x5F, 0xD4, 0xCC, 0xFF});
}

std::vector<std::uint8_t> argb_pixels(const RgbaImage& image)
{
    std::vector<std::uint8_t> out(image.pixels.size());
    // A trailing group of fewer than four bytes stays zero in the output.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        out[i] = image.pixels[i + 3];
        out[i + 1] = image.pixels[i];
        out[i + 2] = image.pixels[i + 1];
        out[i + 3] = image.pixels[i + 2];
    }
    return out;
}

} // namespace wh::app::tray
