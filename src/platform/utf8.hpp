#pragma once
// Well-formed UTF-8, as SQLite text and JSON writing need it checked.

#include <cstddef>
#include <string_view>

namespace wh::platform {

// The length of the well-formed UTF-8 sequence at `p` (before `end`): 1 for an ASCII byte, 0
// when there is none there (a stray or cut-short byte, an overlong form, a surrogate, anything
// above U+10FFFF).
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end);

bool is_well_formed_utf8(std::string_view text);

} // namespace wh::platform
