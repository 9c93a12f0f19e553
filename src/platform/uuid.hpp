#pragma once
// Identifiers for the records the program makes.

#include <string>
#include <string_view>

namespace wh::platform {

enum class UuidLetters { Upper, Lower };

// A random version-4 UUID in hyphenated form, "3F2504E0-4F89-41D3-9A0C-0305E82C3301", from
// OpenSSL's random generator.
std::string new_uuid_v4(UuidLetters letters = UuidLetters::Upper);

// A name-based version-5 UUID (SHA-1) in hyphenated form: the same name always gives the same
// identifier, for a record that must be known again without an identifier of its own.
std::string name_based_uuid(std::string_view name, UuidLetters letters = UuidLetters::Upper);

} // namespace wh::platform
