#pragma once
// Turning a draft into the message that goes out: RFC 5322 headers and a MIME body, every
// line end CRLF. Nothing here fails; every draft, however odd, yields a message.

#include "core/drafts.hpp"
#include "core/records.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wh::smtp {

struct OutgoingMessage {
    std::string text;       // header block, blank line, body
    std::string message_id; // as written, angle brackets included
    std::int64_t date = 0;  // the Date header's instant, seconds since 1970
    // Every To, then Cc, then Bcc address exactly as stored, in draft order.
    std::vector<std::string> recipients;
    // Why no server would take the message (an address too long for a line), when so.
    std::optional<std::string> refusal;
};

struct MimeLeaf {
    std::vector<std::string> headers; // complete header lines without line ends
    std::string body;                 // already encoded, inner line ends CRLF
    // Bytes written after `body` in base64 lines as the part is written, so that an
    // attachment is encoded once, straight into the message; they must outlive the part.
    std::string_view base64_content = {};
};

struct MimeMultipart;
using MimePart = std::variant<MimeLeaf, MimeMultipart>;

struct MimeMultipart {
    std::string subtype; // "alternative", "related" or "mixed"
    std::string boundary;
    std::vector<MimePart> children;
};

// `server_copy` marks the message as a copy of the draft kept in the server's drafts folder:
// its Message-ID then carries the draft id and the draft header is written. A draft in state
// sent keeps its Message-ID and Date, so that its copy in Sent is the message that went.
OutgoingMessage build_outgoing_message(const core::Draft& draft, const core::Identity& identity,
                                       bool server_copy);
// The same, in the shape the synchronisation engine's draft jobs take; it never fails.
std::expected<std::string, std::string> build_outgoing_message_text(const core::Draft& draft,
                                                                    const core::Identity& identity,
                                                                    bool server_copy);

// Header pieces.
void push_header_line(std::string& buffer, std::string_view name, std::string_view value);
std::string format_mailbox(const core::Contact& contact);
std::string format_address_list(const std::vector<core::Contact>& contacts);
// Addresses as people type them: separated by commas, semicolons or line breaks, each bare or
// "Name <address>", the name perhaps in double quotes. Empty pieces are skipped; nothing is
// checked.
std::vector<core::Contact> parse_typed_addresses(std::string_view text);
// Whether an address, trimmed and cleaned as headers write it, fits on a header line.
bool address_fits_a_line(std::string_view address);
// The refusal for an address that doesn't fit: its first 40 bytes or so, then an ellipsis.
std::string address_too_long_sentence(std::string_view address);
std::string format_references(const std::vector<std::string>& references);
std::string format_subject(std::string_view subject);
std::string encode_header_text(std::string_view text);
// Drops every character below U+0020 but TAB, and U+007F.
std::string strip_control_characters(std::string_view text);
// Drops U+0000..U+0020, "<", ">" and U+007F.
std::string clean_content_id(std::string_view text);
// The RFC 5322 date of an instant (seconds since 1970) in the local time zone.
std::string format_message_date(std::int64_t seconds_since_epoch);

// Body pieces.
MimePart quoted_printable_text_part(std::string_view subtype, std::string_view text);
std::string encode_quoted_printable(std::string_view text);
MimePart write_attachment_part(const core::DraftAttachment& attachment, bool is_inline);
MimePart new_multipart(std::string subtype, std::vector<MimePart> children);
std::optional<std::string> calendar_part_text(const core::DraftAttachment& attachment);
std::string mime_type_or_default(std::string_view mime_type);
std::string format_header_parameter(std::string_view prefix, std::string_view name,
                                    std::string_view value, std::size_t header_name_length);
void write_mime_part(const MimePart& part, std::string& buffer);
// Standard padded base64, in one piece or in lines of 76 characters joined with CRLF.
std::string base64_encode(std::string_view bytes);
std::string base64_lines(std::string_view bytes);
// Appends base64_lines(bytes) to `out`.
void append_base64_lines(std::string& out, std::string_view bytes);
// The length of base64_lines(bytes) for `count` bytes.
std::size_t base64_lines_size(std::size_t count);

} // namespace wh::smtp
