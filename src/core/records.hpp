#pragma once
// The small records every part of the program passes around, and the text helpers that
// go with them. Their JSON forms live in records_json.hpp so that this header stays light.

#include "core/stored_json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wh::core {

// A correspondent: display name and address, either may be empty.
struct Contact {
    std::string name;
    std::string address;

    bool operator==(const Contact&) const = default;
};

enum class ConnectionSecurity : std::uint8_t {
    tls,      // TLS from the first byte
    startTls, // plain connection upgraded with STARTTLS
    none,     // no encryption
};

struct ServerEndpoint {
    std::string host;
    std::uint16_t port = 0;
    ConnectionSecurity security = ConnectionSecurity::tls;

    bool operator==(const ServerEndpoint&) const = default;
};

enum class MailFailureKind : std::uint8_t {
    RetryLater,  // passing failure; trying again later may succeed
    Refused,     // will fail again until the user acts
    Unconfirmed, // connection dropped after hand-over; the message may have gone out
};

// One failed attempt to hand a message to an outgoing server.
struct MailFailure {
    std::string message;             // a complete sentence for the user
    std::optional<std::string> help; // address of a help page, for known sign-in rejections
    MailFailureKind kind = MailFailureKind::RetryLater;

    bool operator==(const MailFailure&) const = default;
};

struct MailTemplate {
    std::string id;
    std::string name;
    std::string subject;
    std::string bodyHtml;
    std::optional<Timestamp> updatedAt; // absent for the starter templates

    bool operator==(const MailTemplate&) const = default;
};

// A sending identity of an account. The password of its own outgoing server lives in the
// secret store under "identity:" and the identity id, never in this record.
struct Identity {
    std::string id;
    std::string accountId;
    std::string name;
    std::string address;
    std::optional<std::string> replyTo;
    std::string signatureHtml;
    std::optional<ServerEndpoint> smtpOverride;
    std::optional<std::string> smtpUsername;
    bool isDefault = false;

    bool operator==(const Identity&) const = default;
};

Contact new_contact(std::string_view name, std::string_view address);
ServerEndpoint new_server_endpoint(std::string_view host, std::uint16_t port,
                                   ConnectionSecurity security);
MailFailure new_mail_failure(std::string_view message, MailFailureKind kind);
MailTemplate new_mail_template(std::string_view id, std::string_view name, std::string_view subject,
                               std::string_view bodyHtml);

// Texts of the enumerations as they are stored and exchanged.
std::string_view connection_security_text(ConnectionSecurity security);
std::optional<ConnectionSecurity> parse_connection_security(std::string_view text);

// Whether a typed text can be used as an e-mail address. The text is judged exactly as
// passed; callers that want trimming trim first.
bool is_plausible_address(std::string_view text);

// Unicode White_Space property (line terminators included).
bool is_white_space(char32_t c);
// White space that ends a line: LF, VT, FF, CR, NEL, LS, PS.
bool is_line_terminator(char32_t c);

// Trimming: each returns a sub-range of its input; nothing inside is touched.
std::string_view trim_blanks(std::string_view text);
std::string_view trim_quotes_and_blanks(std::string_view text);
std::string_view trim_blanks_keep_line_breaks(std::string_view text);
// Every Unicode white-space character, line terminators included.
std::string_view trim_white_space(std::string_view text);

// A decimal number with an optional sign, every other character a digit, within 64 bits.
std::optional<std::int64_t> parse_signed(std::string_view text);

std::string escape_html(std::string_view text);
std::string unescape_html(std::string_view text);

// One "<p>" per paragraph, escaped, line feeds as "<br>".
std::string text_paragraphs_to_html(std::span<const std::string> paragraphs);

// Full Unicode lower-casing (invalid UTF-8 is lower-cased byte by byte in ASCII only).
std::string to_lower_unicode(std::string_view text);

// The text in a form where any two spellings that differ only in letter case or in how their
// accents are composed are equal ("STRAẞE" and "straße" both give "strasse"): Unicode case
// folding between canonical normalisations. Invalid UTF-8, or text with a NUL, is folded in
// ASCII only.
std::string fold_case_unicode(std::string_view text);

} // namespace wh::core
