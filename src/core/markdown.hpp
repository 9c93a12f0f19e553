#pragma once
// A small Markdown dialect: paragraphs, headings, bullet and numbered lists, nested block
// quotes, fenced code, inline code, links (http, https and mailto only), strong text and
// emphasis. HTML in the source is always escaped. Both renderings share one parse and never
// fail; callers pass depth 0.
#include <string>
#include <string_view>

namespace wh::core {

std::string markdown_to_html(std::string_view markdown, int depth = 0);
std::string markdown_to_plain_text(std::string_view markdown, int depth = 0);

} // namespace wh::core
