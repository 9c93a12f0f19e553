#pragma once
// The HTML of a mail parsed as a fragment of a body, cleaned against the reader's allow-lists
// and written back out, with the content handlers (pictures, backgrounds, style, ids, links,
// style sheets, bare addresses in text) applied on the way.
#include "reader/types.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace wh::reader {

enum class CleanMode {
    full,  // the reader's allow-lists and every content handler
    strict // a few text elements, no attributes, no handlers (the fallback)
};

// The parse would take more memory or time than any mail deserves.
struct ParseTooCostly : std::exception {
    const char* what() const noexcept override
    {
        return "The message's markup is too costly to read.";
    }
};

// How runs of plain text reach the parser; the output is the same either way.
enum class TextRuns {
    stood_in, // one stand-in character each (the fast way)
    as_read   // character by character
};

// Throws ParseTooCostly, or on resource exhaustion; the caller falls back.
std::string clean_html(std::string_view html, CleanMode mode, RenderState& state,
                       const PictureContext& pictures, TextRuns runs = TextRuns::stood_in);

} // namespace wh::reader
