#pragma once
// A received message's MIME parts: the leaf parts with their IMAP section numbers, which part
// is the plain text, the HTML and the calendar invitation, safe file names, transfer and
// character-set decoding, and the body the store files.
#include "mime/parser.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::mime {

// Only calendar parts below this size become the calendar text.
inline constexpr std::size_t max_calendar_bytes = 512000;
// Inline pictures up to this size carry their bytes in the body.
inline constexpr std::size_t max_embedded_picture_bytes = 2000000;
// Containers nested deeper than this are not expanded.
inline constexpr int max_part_depth = 50;
// The most leaf parts one message yields, as from a server's body structure: a message of
// hundreds of thousands of tiny parts cannot make us list, decode and store each.
inline constexpr std::size_t max_listed_parts = 1000;

struct MessagePartInfo {
    std::string section; // "1", "2", "1.2", ...
    std::string mimeType;
    std::optional<std::string> charset;
    std::optional<std::string> encoding; // transfer encoding still to undo on the bytes
    std::optional<std::string> disposition;
    std::optional<std::string> filename;
    std::optional<std::string> contentId;
    std::uint64_t size = 0;

    bool operator==(const MessagePartInfo&) const = default;
};

// Bytes of each part, by section.
using SectionBytes = std::map<std::string, std::string>;

struct MessageParts {
    std::vector<MessagePartInfo> parts;
    SectionBytes bytes;
};

struct BodyPartIndex {
    struct Other {
        std::size_t position = 0;
        bool inlinePart = false; // an inline picture
        bool embeddable = false; // small enough to carry its bytes

        bool operator==(const Other&) const = default;
    };
    std::optional<std::size_t> calendar;
    std::optional<std::size_t> plain;
    std::optional<std::size_t> html;
    std::vector<Other> others;
    bool textPartHasSize = false;
};

struct AttachmentRecord {
    std::string filename;
    std::string mimeType;
    std::uint64_t size = 0;
    std::optional<std::string> contentId;
    bool isInline = false;
    std::optional<std::string> data;
    std::string section;

    bool operator==(const AttachmentRecord&) const = default;
};

struct MessageBody {
    std::optional<std::string> plainText;
    std::optional<std::string> htmlText;
    std::optional<std::string> calendarText;
    std::vector<AttachmentRecord> attachments;
    bool textPartHasSize = false;
};

MessageParts list_message_parts(const ParsedMessage& message);
// Parses a whole message; one that cannot be read has no parts.
MessageParts list_message_parts(std::string_view message);

// A header parameter list as attribute and value pairs.
using ParameterList = std::vector<std::pair<std::string_view, std::string_view>>;

// Pieces of one parameter split by number ("name*0", "name*1*", ...) that are joined, and the
// most bytes they join to; the pieces past either bound are left out.
inline constexpr std::size_t max_parameter_pieces = 100;
inline constexpr std::size_t max_joined_parameter_bytes = 8192;

// The parameters of a header value (attachment; a=1; b="two"), quoted values unquoted, line
// breaks unfolded, in order; at most 1000 of them.
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value);

// The named parameter in any of its forms, as text: the plain value as written (encoded words
// still to decode), else "name*" decoded, else the numbered pieces joined in number order,
// the starred ones percent-decoded, all in the charset that a starred piece 0 names. None when
// the list has no form of it.
std::optional<std::string> named_parameter(const ParameterList& parameters, std::string_view name);

// "utf-8''%E2%82%AC%20rates.pdf" -> "€ rates.pdf": a starred parameter value decoded.
std::string decode_extended_value(std::string_view value);

// A name with its RFC 2047 encoded words decoded, line breaks read as spaces.
std::string decode_name_words(std::string_view name);

bool is_attachment_part(const MessagePartInfo& part);
std::string part_file_name(const MessagePartInfo& part);
std::optional<std::string> extension_for_mime_type(std::string_view mime_type);
BodyPartIndex index_body_parts(const std::vector<MessagePartInfo>& parts);
MessageBody assemble_message_body(const std::vector<MessagePartInfo>& parts,
                                  const SectionBytes& bytes);
std::string decode_transfer_encoding(std::string_view bytes,
                                     const std::optional<std::string>& encoding);
std::optional<std::string> decode_part_text(const std::vector<MessagePartInfo>& parts,
                                            const SectionBytes& bytes, std::size_t position);
// A text part's bytes in its declared character set (empty: none declared) as UTF-8; an
// unknown set, or none, reads as UTF-8 with invalid sequences replaced.
std::string text_to_utf8(std::string_view bytes, std::string_view declared_charset);
// Decoded text with NUL and the other C0 controls but tab, CR and LF replaced by U+FFFD, as
// every body text is before it is kept.
std::string without_control_characters(std::string text);
// Bytes in a named character set to UTF-8; none when the set is unknown.
std::optional<std::string> convert_charset_to_utf8(std::string_view bytes,
                                                   std::string_view charset);
// Base64 in the URL-safe alphabet ("-" and "_"), padded or not, as JSON web tokens carry it;
// none when a character is outside the alphabet or the length cannot be whole bytes.
std::optional<std::string> decode_base64url(std::string_view text);

} // namespace wh::mime
