#pragma once

#include <string>
#include <string_view>

namespace wh::imap {

// Unicode case mapping of server text; bytes that are not UTF-8 are repaired first.
std::string utf8_lower(std::string_view text);
std::string utf8_upper(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

} // namespace wh::imap
