/*
 * Turns a request path into the resource path to look up, and picks a content type from a file
 * name's extension. Serving an app file calls the two in that order, passing the first's result to
 * the second.
 */
#include "app/framework/app_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace wh::app::framework {

std::optional<std::string> resource_path_for(std::string_view prefix, std::string_view path)
{
    // Every leading slash goes, so "//a.js" becomes "a.js" instead of being refused for an empty
    // segment.
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    if (path.empty())
        path = "index.html";
    // The lookup takes a C string, so a NUL would cut the path short after it had been checked
    // whole.
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string_view rest = path;
    // "a/../b" is refused at its second segment, and "a/" because nothing follows its slash.
    while (true) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..")
            return std::nullopt;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    std::string out(prefix);
    if (out.empty() || out.back() != '/')
        out.push_back('/');
    out.append(path);
    return out;
}

std::string_view content_type_for(std::string_view file_name)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"txt", "text/plain; charset=utf-8"},
    }};
    // The dot in "v1.2/readme" belongs to a folder, so it must not be read as an extension.
    auto slash = file_name.rfind('/');
    if (slash != std::string_view::npos)
        file_name.remove_prefix(slash + 1);
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string ext(file_name.substr(dot + 1));
    // Taking unsigned char keeps bytes above 127 valid for tolower; "LOGO.PNG" ends up matching
    // "png".
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [known, type] : types)
        if (known == ext)
            return type;
    return "application/octet-stream";
}

} // namespace wh::app::framework
