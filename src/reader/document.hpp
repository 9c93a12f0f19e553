#pragma once
// The complete document a rendered body is delivered as: character set, the policy that
// forbids scripts, network loads, forms and base changes, no referrer, and the stylesheet.
#include "reader/types.hpp"

#include <string>
#include <string_view>

namespace wh::reader {

extern const std::string_view reader_stylesheet;

std::string reader_document(std::string_view body, std::string_view body_class,
                            const ReaderOptions& options);

// The label that toggles the hidden fold checkbox.
std::string fold_button(std::string_view label);

// Wraps folded content in the checkbox and the content division the stylesheet keys on.
std::string fold_wrapper(std::string_view content);

// Every "</" written as "<\/", so raw text cannot end its style element.
std::string protect_raw_text(std::string_view text);

} // namespace wh::reader
