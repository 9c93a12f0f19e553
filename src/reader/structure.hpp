#pragma once
// The first, text-level pass over a mail's HTML: the document's html and head tags go (their
// content stays), the body becomes a div that keeps its background colour, and markup nested
// deeper or longer than the parser can take safely is cut off, its remainder kept as text.
#include <cstddef>
#include <string>
#include <string_view>

namespace wh::reader {

struct MarkupLimits {
    std::size_t max_depth = 512;     // elements open at once
    std::size_t max_tags = 150'000;  // start tags in the whole document
    std::size_t max_formatting = 24; // unclosed b, i, font, ... (each is rebuilt per block)
    // attributes in one tag: the parser compares each new one with all before it
    std::size_t max_attributes = 1024;
};

struct Restructured {
    std::string html;
    bool cut = false; // the limits were reached and the rest became text
    std::size_t end_tag_steps = 0; // open elements end tags looked at: the pass's work on them
};

Restructured restructure_html(std::string_view html, const MarkupLimits& limits = {});

// Only "&amp;", "&quot;", "&lt;", "&gt;", "&nbsp;" and "&#39;" decoded.
std::string decode_basic_entities(std::string_view text);

} // namespace wh::reader
