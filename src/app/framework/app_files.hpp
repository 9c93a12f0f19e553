#pragma once
// How the app scheme maps request paths onto the embedded interface files.

#include <optional>
#include <string>
#include <string_view>

namespace wh::app::framework {

// The resource path for a request path under `prefix` (a GResource folder ending in "/"):
// "/" and "" give "index.html". Paths with "." or ".." segments, empty segments or
// backslashes give nothing.
std::optional<std::string> resource_path_for(std::string_view prefix, std::string_view path);

// The content type for a file name, from its extension; "application/octet-stream" when the
// extension is unknown.
std::string_view content_type_for(std::string_view file_name);

} // namespace wh::app::framework
