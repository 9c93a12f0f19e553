// fuzz-libs: wh_core
// Markdown as people type it into the composer. The HTML rendering may hold only the
// renderer's own tags, with links to web and mail addresses only: nothing the writer typed
// becomes markup. Every element closes inside the one around it.
#include "core/markdown.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The length of the tag of the renderer's that begins `html`, or 0.
std::size_t own_tag(std::string_view html)
{
    static constexpr std::string_view fixed[] = {
        "<p>",     "</p>",     "<br>",         "<ul>",          "</ul>", "<ol>",   "</ol>",
        "<li>",    "</li>",    "<blockquote>", "</blockquote>", "<pre>", "</pre>", "<code>",
        "</code>", "<strong>", "</strong>",    "<em>",          "</em>", "</a>"};
    for (auto tag : fixed)
        if (html.starts_with(tag))
            return tag.size();
    for (std::string_view open : {"<h", "</h"})
        if (html.starts_with(open) && html.size() > open.size() + 1 && html[open.size()] >= '1' &&
            html[open.size()] <= '6' && html[open.size() + 1] == '>')
            return open.size() + 2;
    if (html.starts_with("<a href=\"")) {
        const auto url = html.substr(9);
        if (!url.starts_with("https://") && !url.starts_with("http://") &&
            !url.starts_with("mailto:"))
            return 0;
        // Only a quote could end the attribute early; the writer's text has none left.
        const auto end = url.find('"');
        if (end == std::string_view::npos || !url.substr(end).starts_with("\">"))
            return 0;
        return 9 + end + 2;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto html = wh::core::markdown_to_html(input);
    std::vector<std::string_view> open;
    for (std::size_t at = 0; at < html.size();) {
        if (html[at] == '>')
            std::abort();
        if (html[at] != '<') {
            ++at;
            continue;
        }
        const auto length = own_tag(std::string_view(html).substr(at));
        if (length == 0)
            std::abort();
        const std::string_view tag = std::string_view(html).substr(at, length);
        const bool closing = tag[1] == '/';
        const auto name = tag.substr(closing ? 2 : 1, tag.find_first_of(" >") - (closing ? 2 : 1));
        if (closing) {
            if (open.empty() || open.back() != name)
                std::abort();
            open.pop_back();
        } else if (name != "br") {
            open.push_back(name);
        }
        at += length;
    }
    if (!open.empty())
        std::abort();
    (void)wh::core::markdown_to_plain_text(input);
    return 0;
}
