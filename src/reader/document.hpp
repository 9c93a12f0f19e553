#pragma once
// The complete document a rendered body is delivered as: character set, the policy that
// forbids scripts, network loads, forms and base changes, no referrer, and the stylesheet.
#include "reader/types.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace wh::reader {

extern const std::string_view reader_stylesheet;

std::string reader_document(std::string_view body, std::string_view body_class,
                            const ReaderOptions& options);
// The same with the body given in consecutive parts, so wrappers around a large body cost no
// copy of it.
std::string reader_document(std::initializer_list<std::string_view> body_parts,
                            std::string_view body_class, const ReaderOptions& options);

// The label that toggles the hidden fold checkbox.
std::string fold_button(std::string_view label);

// Wraps folded content in the checkbox and the content division the stylesheet keys on.
std::string fold_wrapper(std::string_view content);
// What `fold_wrapper` writes before and after the content.
extern const std::string_view fold_wrapper_start;
extern const std::string_view fold_wrapper_end;

// Every "</" written as "\3c /", so raw text cannot end its style element.
std::string protect_raw_text(std::string_view text);

} // namespace wh::reader
