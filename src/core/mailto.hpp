#pragma once
// Mail addresses that arrive as URIs: "mailto:" links handed to the program, and the
// targets of a received message's List-Unsubscribe header.
#include "core/records.hpp"
#include "core/stored_json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wh::core {

// The List-Unsubscribe targets of a received message. Exists only with at least one target.
struct UnsubscribeInfo {
    std::optional<std::string> https;  // first https target, as written
    std::optional<std::string> mailto; // first mailto target, with its scheme and query
    bool oneClick = false;             // one-click unsubscribing (RFC 8058) is offered

    bool operator==(const UnsubscribeInfo&) const = default;
};

struct UnsubscribeMail {
    std::string address;
    std::string subject;
    std::string body;

    bool operator==(const UnsubscribeMail&) const = default;
};

// How to unsubscribe, best first; the codes are those the unsubscribe commands use.
struct UnsubscribeMethod {
    enum class Kind : std::uint8_t { OneClick = 0, Mail = 1, WebPage = 2, None = 3 };
    Kind kind = Kind::None;
    std::string url;      // one-click and web page
    UnsubscribeMail mail; // mail

    bool operator==(const UnsubscribeMethod&) const = default;
};

// A "mailto:" link as the composer reads it.
struct MailtoLink {
    std::vector<Contact> to;
    std::vector<Contact> cc;
    std::vector<Contact> bcc;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::optional<std::string> inReplyTo;

    bool operator==(const MailtoLink&) const = default;
};

// "%XX" escapes decoded; the result must be UTF-8. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);
std::string percent_decode_or_keep(std::string_view text);

// Comma-separated decoded addresses; pieces without "@" are skipped.
std::vector<Contact> parse_mailto_recipients(std::string_view decoded);

// None when the link does not begin with "mailto:".
std::optional<MailtoLink> parse_mailto_link(std::string_view link);

// The List-Unsubscribe header split into its targets, without angle brackets.
std::vector<std::string> split_list_unsubscribe(std::string_view header_value);
// The same targets handed to `visit` one at a time, in order, until it answers false.
void for_each_list_unsubscribe_target(std::string_view header_value,
                                      const std::function<bool(std::string_view)>& visit);

// The decoded value of the first query parameter of that name (ASCII case ignored).
std::optional<std::string> mailto_query_value(std::string_view query, std::string_view name);

UnsubscribeMethod parse_unsubscribe_mailto(const UnsubscribeInfo& info);

// {"https":...,"mailto":...,"oneClick":...}; "oneClick" is required when reading.
std::string write_json(const UnsubscribeInfo& info);
std::expected<UnsubscribeInfo, JsonError> read_unsubscribe_info_json(std::string_view text);

} // namespace wh::core
