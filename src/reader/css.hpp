#pragma once
// Style text from mail with everything that would make the page fetch rewritten: picture and
// font addresses in url(...), image-set(...), image(...) and src(...), and @import rules.
// Everything else is copied.
#include "reader/types.hpp"

#include <string>
#include <string_view>

namespace wh::reader {

std::string sanitize_css(RenderState& state, const PictureContext& context, std::string_view css);

// The text as a double-quoted CSS string that cannot end a style element or attribute.
std::string quote_css_string(std::string_view text);

} // namespace wh::reader
