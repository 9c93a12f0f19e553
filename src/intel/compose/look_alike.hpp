#pragma once
// Telling a domain or mailbox name apart from one that only imitates it: letters that read
// alike folded together, and the distance in code points between two names.

#include <cstddef>
#include <string>
#include <string_view>

namespace wh::intel {

// The text with lower-case Cyrillic and Greek letters that print as Latin ones ("а", "о",
// "ѕ") replaced by those Latin letters.
std::string with_latin_homoglyphs(std::string text);

// Lower-cased, with Cyrillic and Greek letters that print as Latin ones read as those, "rn"
// read as "m", "vv" as "w", "1" and "i" as "l" and "0" as "o".
std::string look_alike_form(std::string_view text);

// The number of code points to insert, delete or change to turn one text into the other.
std::size_t edit_distance(std::string_view a, std::string_view b);
// Whether edit_distance(a, b) is exactly 1, in time that grows with the texts' length rather
// than with its square, for texts that come from mail.
bool one_edit_apart(std::string_view a, std::string_view b);

// The label before the first dot; the whole text without a dot.
std::string_view first_label(std::string_view domain);

// Whether the registrable domain `domain` imitates `known`: both read alike, or they differ
// by one letter in a first label of five or more letters and agree after it.
bool imitates_domain(std::string_view domain, std::string_view known);
// The same for a caller that compares one domain with many: `domain_form` is
// look_alike_form(domain), worked out once.
bool imitates_domain(std::string_view domain, std::string_view domain_form, std::string_view known);
// The same with `known_form`, look_alike_form(known), worked out once too.
bool imitates_domain(std::string_view domain, std::string_view domain_form, std::string_view known,
                     std::string_view known_form);

} // namespace wh::intel
