#pragma once
// Quoted history and signatures at the end of an HTML mail folded behind a button that works
// with CSS alone, and the test for designed (newsletter-like) mail.
#include <string>
#include <string_view>

namespace wh::reader {

// `html` is the rewritten document, in any case; `cocoa` says whether the original came from a
// Cocoa HTML writer, whose paragraph rules carry colours without being a design.
bool is_designed(std::string_view html, bool cocoa);

// Whether the fragment shows any letter or digit.
bool has_visible_text(std::string_view fragment);
// Any Unicode letter or digit.
bool has_letter_or_digit(std::string_view text);

struct FoldResult {
    std::string html;
    bool folded = false;
};
FoldResult fold_html(std::string_view html, std::string_view label);
// The same, handing `html` itself back when nothing folds, without a copy.
FoldResult fold_html(std::string&& html, std::string_view label);

} // namespace wh::reader
