#pragma once
// Absolute URLs read the way browsers read them (the WHATWG URL rules): leading and trailing
// control characters and spaces trimmed, tabs and line breaks removed, backslashes as slashes
// in web addresses, host names through IDNA (libidn2), IPv4 hosts in every numeric spelling
// ("127.1", "0x7f.1", "2130706433") and IPv6 hosts canonicalised. Every check of a host and
// every fetch goes through this one parser, so that both always see the same host.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wh::core {

enum class UrlHostKind { none, empty, domain, ipv4, ipv6, opaque };

struct Url {
    std::string scheme; // lower-case, without ':'
    std::string username;
    std::string password;
    UrlHostKind host_kind = UrlHostKind::none;
    // Serialised host: an ASCII domain, dotted IPv4, "[v6]", or an opaque host.
    std::string host;
    std::array<std::uint8_t, 4> ipv4{};
    std::array<std::uint16_t, 8> ipv6{};
    std::optional<std::uint16_t> port; // none when absent or the scheme's default
    std::string path;                  // serialised path (or the opaque path)
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    // The port to connect to: the explicit one, or the scheme's default (0 when none).
    std::uint16_t port_or_default() const;
    std::string href() const;
};

// None when the text is not a valid absolute URL.
std::optional<Url> parse_url(std::string_view input);

// The default port of a special scheme, or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

} // namespace wh::core
