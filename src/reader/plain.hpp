#pragma once
// Plain-text bodies as reader documents: paragraphs with their line breaks, addresses as safe
// links, and trailing quotes, reply headers and signatures folded.
#include "reader/types.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wh::reader {

RenderedBody render_plain_body(std::string_view text, const ReaderOptions& options);

std::string render_paragraph(std::uint32_t& cleaned_link_count,
                             std::vector<std::string>& removed_names, std::string_view paragraph,
                             std::string_view class_attribute);

} // namespace wh::reader
