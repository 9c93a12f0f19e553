// fuzz-libs: wh_core
// HTML of received mail made plain text, and the escaping every view relies on: escaped text
// holds no markup and unescapes to exactly what it was.
#include "core/records.hpp"
#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto text = wh::core::html_to_text(input);
    (void)wh::core::tidy_text_lines(text);
    (void)wh::core::strip_footer_lines(text);
    (void)wh::core::strip_links_and_placeholders(text);

    const auto escaped = wh::core::escape_html(input);
    if (escaped.find_first_of("<>\"") != std::string::npos)
        std::abort();
    if (wh::core::unescape_html(escaped) != input)
        std::abort();
    (void)wh::core::unescape_html(input);
    return 0;
}
