#pragma once
// Address rules of the message display: escaping into reader HTML, link schemes, tracking
// parameters, bare addresses in text, the links the program agrees to open, the proxy
// address of a remote picture and the reader's Content-Security-Policy.
#include "reader/types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::reader {

// '"', '&', '<', '>' and U+00A0 as entities; everything else unchanged.
std::string escape_for_html(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// The lower-cased scheme before the first ':', or none when there is no valid one.
std::optional<std::string> url_scheme(std::string_view text);

// A host that begins with "www." or ends in a well-known top-level domain.
bool looks_like_web_address(std::string_view text);

struct StrippedLink {
    std::string address;
    std::vector<std::string> removed; // decoded, lower-cased names in query order
};
// None when the address carries no tracking parameter.
std::optional<StrippedLink> strip_tracking_parameters(std::string_view address);
bool is_tracking_parameter(std::string_view lowered_name);

// A link parsed and written back in its canonical form, or none when it cannot be one.
std::optional<std::string> clean_link(std::string_view link);
// The address the program may open outside (tel, mailto, http and https with a host).
std::optional<std::string> safe_link_target(std::string_view link);

struct FoundLink {
    std::string address;
    std::vector<std::string> removed;
    std::size_t start = 0;
    std::size_t end = 0;
};
struct LinkifiedText {
    std::string html;
    std::vector<FoundLink> links;
};
// The most addresses one document turns into links. Each anchor is a hundred bytes or so in
// place of a few letters, so a message made of bare addresses ("a.de a.de ...") grew twenty
// times over on its way to the view; past this many, addresses stay text as written.
inline constexpr std::size_t links_per_document = 10'000;

// The text escaped, with web and e-mail addresses turned into anchors that open outside; at
// most `most_links` of them, the rest left as text.
LinkifiedText linkify_text(std::string_view text, std::size_t most_links = SIZE_MAX);
// Whether `text` has a '.' or '@', without which it holds no address to link. Two scans of
// the whole text, where `find_first_of` makes a call per character.
bool may_hold_address(std::string_view text);

// The remote picture address in the form the "wh-img" scheme serves.
std::string proxy_address(std::string_view prefix, std::string_view remote);

std::string reader_security_policy(const ReaderOptions& options);

} // namespace wh::reader
