#pragma once
// Random identifiers for the records the program makes.

#include <string>

namespace wh::platform {

enum class UuidLetters { Upper, Lower };

// A random version-4 UUID in hyphenated form, "3F2504E0-4F89-41D3-9A0C-0305E82C3301", from
// OpenSSL's random generator.
std::string new_uuid_v4(UuidLetters letters = UuidLetters::Upper);

} // namespace wh::platform
