#pragma once
// The registrable domain of a host: the part an organisation registers, without the
// subdomains in front of it. Public suffixes come from the system's public suffix list
// (Debian's publicsuffix package), read once; without that file a small built-in table of
// two-level suffixes is used.

#include <filesystem>
#include <string>
#include <string_view>

namespace wh::intel {

inline constexpr std::string_view system_public_suffix_list =
    "/usr/share/publicsuffix/public_suffix_list.dat";

// Lower-cased; empty labels (leading, trailing or doubled dots) are ignored; the empty text
// when the input has no label. A host that is itself a public suffix gives all its labels.
std::string registrable_domain(std::string_view host);

// The domain with its ASCII-spelled labels ("xn--...") written in the letters they stand for,
// lower-cased; a label that does not decode is kept as it is.
std::string unicode_spelling(std::string_view domain);

// Whether the last label of `host` is a top-level domain the suffix list names ("com", "de"),
// as a name such as "anna.smith" has none; true when the system holds no list.
bool ends_in_listed_suffix(std::string_view host);

// Reads the suffix list now rather than on the first question; later calls do nothing.
void load_public_suffixes();

// The answer with only the built-in two-level table, whatever the system holds.
std::string registrable_domain_builtin(std::string_view host);

// The answer with the rules of a public suffix list given as text (the list's own format).
std::string registrable_domain_with_list(std::string_view host, std::string_view list_text);

} // namespace wh::intel
