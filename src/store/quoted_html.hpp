#pragma once
// The HTML of a received message made fit to quote inside a reply or forward.

#include <optional>
#include <string>
#include <string_view>

namespace wh::store {

// The body of the HTML document, parsed the way a browser parses it and written out again, so
// every element it opens is closed inside it: mail that closes a quote it never opened, leaves a
// comment or a raw-text element open, or carries a style sheet, a base address or a refresh can
// no longer reach the text around the quote. Elements that act on the whole document or hide what
// follows (style sheets, scripts, templates, base, meta, link, title, frames, SVG and MathML) are
// left out with their content; xmp and plaintext become pre. None when the parse passes its
// budget; the caller quotes the message's text instead.
std::optional<std::string> quotable_html(std::string_view html);

} // namespace wh::store
