#pragma once

#include <string>
#include <vector>

namespace wh::app {

// Every font family fontconfig knows on this computer, each name once (a font's localised
// names included), in byte order.
std::vector<std::string> installed_font_families();

// The values the main window's page starts with: {"fontFamilies": [...]}.
std::string page_values_json(const std::vector<std::string>& font_families);

} // namespace wh::app
