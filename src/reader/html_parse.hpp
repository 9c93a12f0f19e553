#pragma once
// The reader parses mail HTML with the budgeted parse of the platform layer, which the draft
// factory's quoting shares.

#include "platform/html_parse.hpp"

namespace wh::reader {

using platform::HtmlParseBudget;
using platform::parse_html_within_budget;
using platform::ParsedHtml;
using platform::release_kept_parse_memory;

} // namespace wh::reader
