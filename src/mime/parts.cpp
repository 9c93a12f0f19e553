#include "mime/parts.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "mime/summary.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <gmime/gmime.h>
#include <iconv.h>
#include <map>

namespace wh::mime {

namespace {

namespace unicode = core::unicode;

std::string stream_bytes(GMimeStream* stream)
{
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return array ? std::string(reinterpret_cast<const char*>(array->data), array->len)
                 : std::string();
}

std::string decoded_content(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr)
        return {};
    // Base64 goes through the same decoding as a part fetched on its own, so a message reads
    // the same either way; the parser's own decoding drops a last group without its padding
    // and everything after a padded stretch.
    if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
        GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
        // A part of a message read from memory is a window on the message's own bytes: it is
        // decoded where it lies, not first copied out (an attachment of a hundred megabytes
        // took twice that again).
        if (encoded != nullptr && GMIME_IS_STREAM_MEM(encoded)) {
            GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(encoded));
            const gint64 start = encoded->bound_start;
            const gint64 end = encoded->bound_end < 0 ? static_cast<gint64>(array ? array->len : 0)
                                                      : encoded->bound_end;
            if (array != nullptr && start >= 0 && start <= end &&
                end <= static_cast<gint64>(array->len))
                return decode_transfer_encoding(
                    std::string_view(reinterpret_cast<const char*>(array->data) + start,
                                     static_cast<std::size_t>(end - start)),
                    std::string("base64"));
        }
        GMimeStream* raw = g_mime_stream_mem_new();
        g_mime_stream_reset(encoded);
        g_mime_stream_write_to_stream(encoded, raw);
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(raw));
        std::string bytes = decode_transfer_encoding(
            array ? std::string_view(reinterpret_cast<const char*>(array->data), array->len)
                  : std::string_view(),
            std::string("base64"));
        g_object_unref(raw);
        return bytes;
    }
    GMimeStream* stream = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, stream);
    std::string bytes = stream_bytes(stream);
    g_object_unref(stream);
    return bytes;
}

std::string attached_message_bytes(GMimeMessagePart* part)
{
    GMimeMessage* message = g_mime_message_part_get_message(part);
    if (message == nullptr)
        return {};
    GMimeStream* stream = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, stream);
    std::string bytes = stream_bytes(stream);
    g_object_unref(stream);
    return bytes;
}

std::optional<std::string> text_of(const char* value)
{
    if (value == nullptr)
        return std::nullopt;
    return unicode::make_valid_utf8(value);
}

// The last header of that name: a part that names itself twice is referred to by its last
// name.
GMimeHeader* last_header(GMimeObject* object, const char* name)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    if (headers == nullptr)
        return nullptr;
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* header_name = g_mime_header_get_name(header);
        if (header_name != nullptr && g_ascii_strcasecmp(header_name, name) == 0)
            return header;
    }
    return nullptr;
}

const char* last_header_value(GMimeObject* object, const char* name)
{
    GMimeHeader* header = last_header(object, name);
    return header == nullptr ? nullptr : g_mime_header_get_value(header);
}

// The raw value of the last header of that name, folding kept.
const char* last_header_raw_value(GMimeObject* object, const char* name)
{
    GMimeHeader* header = last_header(object, name);
    return header == nullptr ? nullptr : g_mime_header_get_raw_value(header);
}

// The name a header's parameter gives when the header splits it into numbered pieces, or,
// with `unclosed`, as its plain value read to the end of the header; none otherwise, and the
// parser's own reading stands. The parser joins the pieces only in the order they are written
// and then keeps piece 0's charset label as part of the name.
std::optional<std::string> name_from_raw_header(GMimeObject* object, const char* header,
                                                std::string_view parameter, bool unclosed)
{
    const char* raw = last_header_raw_value(object, header);
    if (raw == nullptr)
        return std::nullopt;
    const auto owned = header_parameters(raw);
    ParameterList list;
    bool pieces = false;
    for (const auto& [attribute, value] : owned) {
        list.emplace_back(attribute, value);
        if (attribute.size() < parameter.size() + 1 ||
            !unicode::iequals_ascii(std::string_view(attribute).substr(0, parameter.size()),
                                    parameter))
            continue;
        const std::string_view rest = std::string_view(attribute).substr(parameter.size());
        if ((rest.empty() || rest == "*") && !unclosed)
            return std::nullopt;
        pieces = pieces || (!rest.empty() && rest.front() == '*');
    }
    if (!pieces && !unclosed)
        return std::nullopt;
    auto name = named_parameter(list, parameter);
    if (!name)
        return std::nullopt;
    if (name->find("=?") != std::string::npos)
        name = decode_name_words(*name);
    return unicode::make_valid_utf8(*name);
}

// The file name a header's parameter gives, `parsed` being the parser's reading of it.
std::optional<std::string> file_name(GMimeObject* object, const char* header,
                                     std::string_view parameter, const char* parsed)
{
    if (auto joined = name_from_raw_header(object, header, parameter, false))
        return joined;
    auto name = text_of(parsed);
    // A quoted value that never closes is kept by the parser with its opening quote; lenient
    // readers take it to the end of the header.
    if (name && name->starts_with('"'))
        if (auto unclosed = name_from_raw_header(object, header, parameter, true))
            return std::string(core::trim_white_space(*unclosed));
    return name;
}

void append_percent_decoded(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool escape = text[i] == '%' && i + 2 < text.size();
        const int high = escape ? unicode::hex_digit_value(text[i + 1]) : -1;
        const int low = high >= 0 ? unicode::hex_digit_value(text[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
}

// Splits "charset'language'text" into the charset and the text; without both apostrophes
// the whole is text.
std::pair<std::string_view, std::string_view> split_charset(std::string_view value)
{
    const std::size_t first = value.find('\'');
    if (first == std::string_view::npos)
        return {{}, value};
    const std::size_t second = value.find('\'', first + 1);
    if (second == std::string_view::npos)
        return {{}, value};
    return {value.substr(0, first), value.substr(second + 1)};
}

// Percent-decoded bytes in the named charset as text. An unknown charset, or none, reads as
// UTF-8 with what is broken replaced; a NUL ends the text.
std::string extended_bytes_to_text(std::string bytes, std::string_view charset)
{
    if (!charset.empty() && !unicode::iequals_ascii(charset, "utf-8") &&
        !unicode::iequals_ascii(charset, "us-ascii")) {
        if (auto converted = convert_charset_to_utf8(bytes, charset))
            bytes = std::move(*converted);
    }
    std::string out = unicode::make_valid_utf8(bytes);
    out.resize(std::min(out.find('\0'), out.size()));
    return out;
}

// A text part's content in UTF-8, NUL bytes included (the parser's own text reading stops at
// the first of them).
std::string text_part_utf8(GMimeTextPart* part)
{
    const std::string decoded = decoded_content(GMIME_PART(part));
    const char* charset = g_mime_text_part_get_charset(part);
    return text_to_utf8(decoded, charset ? std::string_view(charset) : std::string_view());
}

// The content of a container that names no boundary, in UTF-8; none for any other part. Such a
// container cannot be split, and the parser files all of its content as the text before a first
// part: it is read as the one plain text part it holds, in the charset and transfer encoding
// its headers give.
std::optional<std::string> unsplit_container_text(GMimeObject* object)
{
    if (!GMIME_IS_MULTIPART(object) || g_mime_multipart_get_count(GMIME_MULTIPART(object)) != 0 ||
        g_mime_object_get_content_type_parameter(object, "boundary") != nullptr)
        return std::nullopt;
    const char* content = g_mime_multipart_get_prologue(GMIME_MULTIPART(object));
    const char* encoding = last_header_value(object, "Content-Transfer-Encoding");
    const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
    return text_to_utf8(decode_transfer_encoding(content ? content : "",
                                                 encoding ? std::optional<std::string>(encoding)
                                                          : std::nullopt),
                        charset ? charset : "");
}

void visit(GMimeObject* object, const std::string& prefix, int depth, MessageParts& out)
{
    if (object == nullptr)
        return;
    std::optional<std::string> unsplit = unsplit_container_text(object);
    if (GMIME_IS_MULTIPART(object) && !unsplit) {
        if (depth > max_part_depth)
            return;
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count && out.parts.size() < max_listed_parts; ++i) {
            const std::string number = std::to_string(i + 1);
            visit(g_mime_multipart_get_part(multipart, i),
                  prefix.empty() ? number : prefix + "." + number, depth + 1, out);
        }
        return;
    }
    MessagePartInfo info;
    info.section = prefix.empty() ? "1" : prefix;
    info.mimeType = "text/plain";
    if (GMimeContentType* type = g_mime_object_get_content_type(object)) {
        const char* media = g_mime_content_type_get_media_type(type);
        const char* sub = g_mime_content_type_get_media_subtype(type);
        if (media != nullptr && *media != '\0') {
            info.mimeType = unicode::ascii_lower(unicode::make_valid_utf8(media));
            if (sub != nullptr && *sub != '\0')
                info.mimeType += "/" + unicode::ascii_lower(unicode::make_valid_utf8(sub));
        }
    }
    std::string bytes;
    if (unsplit) {
        info.mimeType = "text/plain";
        bytes = std::move(*unsplit);
        info.charset = "utf-8";
    } else if (GMIME_IS_TEXT_PART(object)) {
        bytes = text_part_utf8(GMIME_TEXT_PART(object));
        info.charset = "utf-8";
    } else if (GMIME_IS_PART(object)) {
        bytes = decoded_content(GMIME_PART(object));
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        bytes = attached_message_bytes(GMIME_MESSAGE_PART(object));
    }
    if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object)) {
        if (auto value = text_of(g_mime_content_disposition_get_disposition(disposition)))
            info.disposition = unicode::ascii_lower(*value);
        info.filename =
            file_name(object, "Content-Disposition", "filename",
                      g_mime_content_disposition_get_parameter(disposition, "filename"));
    }
    if (!info.filename)
        if (GMimeContentType* type = g_mime_object_get_content_type(object))
            info.filename = file_name(object, "Content-Type", "name",
                                      g_mime_content_type_get_parameter(type, "name"));
    if (auto id = text_of(last_header_value(object, "Content-ID")))
        info.contentId = std::string(core::trim_white_space(*id));
    info.size = bytes.size();
    out.bytes[info.section] = std::move(bytes);
    out.parts.push_back(std::move(info));
}

// Never fails: an "=" that starts neither an escape nor a soft line break is kept as written,
// as mailers that forget to escape it in a link or a sum expect; the rest still decodes.
std::string decode_quoted_printable(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    bool crlf = false;
    const auto line_end_at = [&in](std::size_t i) {
        return i >= in.size() || in[i] == '\r' || in[i] == '\n';
    };
    for (std::size_t i = 0; i < in.size();) {
        const char c = in[i];
        if (c == '=') {
            if (i + 2 < in.size() && unicode::hex_digit_value(in[i + 1]) >= 0 &&
                unicode::hex_digit_value(in[i + 2]) >= 0) {
                out.push_back(static_cast<char>(unicode::hex_digit_value(in[i + 1]) * 16 +
                                                unicode::hex_digit_value(in[i + 2])));
                i += 3;
                continue;
            }
            std::size_t j = i + 1;
            while (j < in.size() && (in[j] == ' ' || in[j] == '\t'))
                ++j;
            if (!line_end_at(j)) {
                out.push_back(c);
                ++i;
                continue;
            }
            // A soft line break: the line end goes with it.
            if (j < in.size() && in[j] == '\r') {
                crlf = true;
                ++j;
            }
            if (j < in.size() && in[j] == '\n')
                ++j;
            i = j;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\f') {
            std::size_t j = i;
            while (j < in.size() && (in[j] == ' ' || in[j] == '\t' || in[j] == '\f'))
                ++j;
            if (!line_end_at(j))
                out.append(in.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '\r') {
            crlf = true;
            ++i;
            continue;
        }
        if (c == '\n') {
            out.append(crlf ? "\r\n" : "\n");
            ++i;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// The URL-safe alphabet writes 62 and 63 as '-' and '_' instead of '+' and '/'.
int base64_value(char c, bool url_safe)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == (url_safe ? '-' : '+'))
        return 62;
    if (c == (url_safe ? '_' : '/'))
        return 63;
    return -1;
}

// Six bits at a time in, whole bytes out.
struct Base64Bits {
    std::uint32_t buffer = 0;
    int count = 0;

    void add(int value, std::string& out)
    {
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((buffer >> count) & 0xFF));
        }
    }
};

std::optional<std::string> decode_base64(std::string_view in, bool url_safe = false)
{
    std::size_t len = in.size();
    std::size_t padding = 0;
    while (len > 0 && in[len - 1] == '=' && padding < 2) {
        --len;
        ++padding;
    }
    if (padding > 0 && in.size() % 4 != 0)
        return std::nullopt;
    if (len % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(len / 4 * 3 + 3);
    Base64Bits bits;
    for (std::size_t i = 0; i < len; ++i) {
        const int v = base64_value(in[i], url_safe);
        if (v < 0)
            return std::nullopt;
        bits.add(v, out);
    }
    return out;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether the text after a padded stretch is itself base64: only lines of the alphabet with
// their padding. A second stretch written after the first (encoders that pad every chunk they
// write) reads on; anything else there, such as the footer a mailing list appends to the
// encoded text, ends the content.
bool more_base64_follows(std::string_view rest)
{
    bool any = false;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        const std::size_t eol = std::min(rest.find('\n', pos), rest.size());
        const std::string_view line = core::trim_white_space(rest.substr(pos, eol - pos));
        for (const char c : line)
            if (base64_value(c, false) < 0 && c != '=')
                return false;
        any = any || !line.empty();
        pos = eol + 1;
    }
    return any;
}

// The last resort for base64 that is neither clean nor merely interrupted by stray bytes:
// several padded stretches in a row, text after the padding, or a last group cut short.
// Whole bytes are kept and stray characters before the padding skipped.
std::string decode_base64_leniently(std::string_view in)
{
    std::string out;
    Base64Bits bits;
    // Once the text after one padded stretch is known to be base64, the text after any later
    // one is too, and more follows as long as a character of the alphabet is still ahead:
    // thousands of padded stretches read the rest once, not once each.
    bool rest_is_base64 = false;
    std::size_t last_of_alphabet = in.size();
    while (last_of_alphabet > 0 && base64_value(in[last_of_alphabet - 1], false) < 0 &&
           in[last_of_alphabet - 1] != '=')
        --last_of_alphabet;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '=') {
            bits = Base64Bits{};
            bool new_line = false;
            while (i + 1 < in.size() && (in[i + 1] == '=' || is_blank(in[i + 1]))) {
                new_line = new_line || in[i + 1] == '\n';
                ++i;
            }
            if (new_line && !rest_is_base64)
                rest_is_base64 = more_base64_follows(in.substr(i + 1));
            if (!new_line || !rest_is_base64 || i + 1 >= last_of_alphabet)
                break;
            continue;
        }
        if (const int v = base64_value(c, false); v >= 0)
            bits.add(v, out);
    }
    return out;
}

std::string_view trim_chars(std::string_view text, std::string_view chars)
{
    while (!text.empty() && chars.find(text.front()) != std::string_view::npos)
        text.remove_prefix(1);
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    return text;
}

struct MimeExtension {
    std::string_view type;
    std::string_view extension;
};

constexpr std::array<MimeExtension, 55> mime_extensions = {{
    {"text/plain", "txt"},
    {"text/html", "html"},
    {"text/xml", "xml"},
    {"application/xml", "xml"},
    {"text/rtf", "rtf"},
    {"application/rtf", "rtf"},
    {"text/csv", "csv"},
    {"text/vcard", "vcf"},
    {"text/x-vcard", "vcf"},
    {"text/calendar", "ics"},
    {"application/ics", "ics"},
    {"text/markdown", "md"},
    {"image/jpeg", "jpeg"},
    {"image/jpg", "jpeg"},
    {"image/pjpeg", "jpeg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
    {"image/webp", "webp"},
    {"image/heic", "heic"},
    {"image/heif", "heif"},
    {"image/tiff", "tiff"},
    {"image/svg+xml", "svg"},
    {"audio/mpeg", "mp3"},
    {"audio/mp3", "mp3"},
    {"audio/mp4", "m4a"},
    {"audio/m4a", "m4a"},
    {"audio/x-m4a", "m4a"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/aac", "aac"},
    {"audio/ogg", "ogg"},
    {"video/mp4", "mp4"},
    {"video/mpeg", "mpeg"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"video/x-msvideo", "avi"},
    {"message/rfc822", "eml"},
    {"application/pdf", "pdf"},
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/gzip", "gz"},
    {"application/x-gzip", "gz"},
    {"application/json", "json"},
    {"application/msword", "doc"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/pgp-signature", "sig"},
    {"application/pkcs7-signature", "p7s"},
    {"application/x-pkcs7-signature", "p7s"},
}};

} // namespace

MessageParts list_message_parts(const ParsedMessage& message)
{
    MessageParts out;
    visit(g_mime_message_get_mime_part(message.get()), "", 0, out);
    return out;
}

MessageParts list_message_parts(std::string_view message)
{
    const auto parsed = ParsedMessage::parse(message);
    if (!parsed)
        return {};
    return list_message_parts(*parsed);
}

bool is_attachment_part(const MessagePartInfo& part)
{
    return (part.disposition && part.disposition->starts_with("attachment")) ||
           (part.filename && !part.contentId);
}

std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value)
{
    constexpr std::size_t max_parameters = 1000;
    std::string unfolded;
    unfolded.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n')
            unfolded.push_back(c);
    const std::string_view text = unfolded;
    const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    const auto trimmed = [&](std::string_view part) {
        while (!part.empty() && is_space(part.front()))
            part.remove_prefix(1);
        while (!part.empty() && is_space(part.back()))
            part.remove_suffix(1);
        return part;
    };
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = text.find(';');
    while (i != std::string_view::npos && out.size() < max_parameters) {
        ++i;
        const std::size_t stop = text.find_first_of(";=", i);
        const std::string_view attribute =
            trimmed(text.substr(i, stop == std::string_view::npos ? text.size() - i : stop - i));
        if (stop == std::string_view::npos)
            break;
        i = stop;
        if (text[i] == ';')
            continue;
        ++i;
        while (i < text.size() && is_space(text[i]))
            ++i;
        std::string parameter_value;
        if (i < text.size() && text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                parameter_value.push_back(text[i]);
            }
            i = text.find(';', i);
        } else {
            const std::size_t end = text.find(';', i);
            parameter_value =
                trimmed(text.substr(i, end == std::string_view::npos ? text.size() - i : end - i));
            i = end;
        }
        if (!attribute.empty())
            out.emplace_back(attribute, std::move(parameter_value));
    }
    return out;
}

std::optional<std::string> named_parameter(const ParameterList& parameters, std::string_view name)
{
    for (const auto& [attribute, value] : parameters)
        if (unicode::iequals_ascii(attribute, name))
            return std::string(value);
    for (const auto& [attribute, value] : parameters)
        if (attribute.size() == name.size() + 1 && attribute.back() == '*' &&
            unicode::iequals_ascii(attribute.substr(0, name.size()), name))
            return decode_extended_value(value);
    // The numbered pieces, the first of each number kept.
    std::map<std::size_t, std::pair<std::string_view, bool>> pieces;
    for (const auto& [attribute, value] : parameters) {
        if (attribute.size() < name.size() + 2 || attribute[name.size()] != '*' ||
            !unicode::iequals_ascii(attribute.substr(0, name.size()), name))
            continue;
        std::string_view number = attribute.substr(name.size() + 1);
        const bool starred = number.back() == '*';
        if (starred)
            number.remove_suffix(1);
        if (number.empty() || number.size() > 3 || (number.size() > 1 && number.front() == '0') ||
            !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::size_t n = std::stoul(std::string(number));
        if (n < max_parameter_pieces)
            pieces.try_emplace(n, value, starred);
    }
    if (pieces.empty())
        return std::nullopt;
    std::string bytes;
    std::string_view charset;
    bool any_starred = false;
    // A missing number leaves a gap: the rest of the name is still more than none of it.
    for (auto [n, piece] : pieces) {
        auto [text, starred] = piece;
        if (starred) {
            if (n == 0)
                std::tie(charset, text) = split_charset(text);
            append_percent_decoded(bytes, text);
            any_starred = true;
        } else {
            bytes += text;
        }
        if (bytes.size() >= max_joined_parameter_bytes) {
            bytes.resize(max_joined_parameter_bytes);
            break;
        }
    }
    if (!any_starred)
        return bytes;
    return extended_bytes_to_text(std::move(bytes), charset);
}

std::string decode_extended_value(std::string_view value)
{
    const auto [charset, text] = split_charset(value);
    std::string bytes;
    append_percent_decoded(bytes, text);
    return extended_bytes_to_text(std::move(bytes), charset);
}

std::string decode_name_words(std::string_view name)
{
    std::string flat(name);
    std::replace(flat.begin(), flat.end(), '\r', ' ');
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    auto parsed = ParsedMessage::parse("Subject: " + join_encoded_words(flat) + "\r\n\r\n");
    if (!parsed)
        return std::string(name);
    const char* subject = g_mime_message_get_subject(parsed->get());
    return subject == nullptr ? std::string(name) : std::string(subject);
}

std::string part_file_name(const MessagePartInfo& part)
{
    static constexpr std::string_view removed = ":/\\?%*|\"<>";
    if (part.filename && !part.filename->empty()) {
        // Control characters go too: a line feed in a name made one attachment two in the
        // message's list of attachment names, which is kept one name to a line.
        const std::string_view filename = *part.filename;
        std::string name;
        for (std::size_t i = 0; i < filename.size(); ++i) {
            const auto c = static_cast<unsigned char>(filename[i]);
            if (c == 0xC2 && i + 1 < filename.size() &&
                static_cast<unsigned char>(filename[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(filename[i + 1]) <= 0x9F) {
                ++i;
                continue;
            }
            if (c >= 0x20 && c != 0x7F && removed.find(filename[i]) == std::string_view::npos)
                name.push_back(filename[i]);
        }
        return name;
    }
    std::string section = part.section;
    for (char& c : section)
        if (c == '.')
            c = '_';
    return "part_" + section + "." + extension_for_mime_type(part.mimeType).value_or("dat");
}

std::optional<std::string> extension_for_mime_type(std::string_view mime_type)
{
    const std::string type =
        unicode::ascii_lower(core::trim_white_space(mime_type.substr(0, mime_type.find(';'))));
    for (const auto& entry : mime_extensions)
        if (entry.type == type)
            return std::string(entry.extension);
    return std::nullopt;
}

BodyPartIndex index_body_parts(const std::vector<MessagePartInfo>& parts)
{
    BodyPartIndex index;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const MessagePartInfo& part = parts[i];
        const bool attachment_disposed =
            part.disposition && part.disposition->starts_with("attachment");
        if ((part.mimeType.starts_with("text/calendar") ||
             part.mimeType.starts_with("application/ics")) &&
            !index.calendar && part.size < max_calendar_bytes) {
            index.calendar = i;
            if (!attachment_disposed)
                continue;
        }
        if (!is_attachment_part(part)) {
            if (part.mimeType.starts_with("text/plain") && !index.plain) {
                index.plain = i;
                index.textPartHasSize = index.textPartHasSize || part.size != 0;
                continue;
            }
            if (part.mimeType.starts_with("text/html") && !index.html) {
                index.html = i;
                index.textPartHasSize = index.textPartHasSize || part.size != 0;
                continue;
            }
        }
        if (part.mimeType.starts_with("multipart/"))
            continue;
        BodyPartIndex::Other other;
        other.position = i;
        other.inlinePart = part.contentId.has_value() && part.mimeType.starts_with("image/") &&
                           !attachment_disposed;
        other.embeddable = other.inlinePart && part.size <= max_embedded_picture_bytes;
        index.others.push_back(other);
    }
    return index;
}

MessageBody assemble_message_body(const std::vector<MessagePartInfo>& parts,
                                  const SectionBytes& bytes)
{
    const BodyPartIndex index = index_body_parts(parts);
    MessageBody body;
    body.textPartHasSize = index.textPartHasSize;
    for (const auto& other : index.others) {
        if (other.position >= parts.size())
            continue;
        const MessagePartInfo& part = parts[other.position];
        AttachmentRecord record;
        record.filename = part_file_name(part);
        record.mimeType = part.mimeType;
        record.size = part.size;
        record.section = part.section;
        if (part.contentId)
            record.contentId = std::string(trim_chars(*part.contentId, "<> "));
        record.isInline = other.inlinePart;
        if (other.embeddable) {
            const auto found = bytes.find(part.section);
            if (found != bytes.end())
                record.data = decode_transfer_encoding(found->second, part.encoding);
        }
        body.attachments.push_back(std::move(record));
    }
    if (index.plain)
        body.plainText = decode_part_text(parts, bytes, *index.plain);
    if (index.html)
        body.htmlText = decode_part_text(parts, bytes, *index.html);
    if (index.calendar)
        body.calendarText = decode_part_text(parts, bytes, *index.calendar);
    return body;
}

std::string decode_transfer_encoding(std::string_view bytes,
                                     const std::optional<std::string>& encoding)
{
    if (!encoding)
        return std::string(bytes);
    const std::string name = unicode::ascii_lower(core::trim_white_space(*encoding));
    if (name == "quoted-printable")
        return decode_quoted_printable(bytes);
    if (name == "base64") {
        if (auto decoded = decode_base64(bytes))
            return std::move(*decoded);
        std::string cleaned;
        cleaned.reserve(bytes.size());
        for (char c : bytes)
            if (base64_value(c, false) >= 0 || c == '=')
                cleaned.push_back(c);
        if (auto decoded = decode_base64(cleaned))
            return std::move(*decoded);
        if (std::string decoded = decode_base64_leniently(bytes); !decoded.empty())
            return decoded;
        return std::string(bytes);
    }
    return std::string(bytes);
}

namespace {

// Converters to UTF-8 kept open per thread. Opening one loads the charset's module and closing
// the last user unloads it again, so a converter opened for each encoded word of each header
// would load and unload the same module thousands of times during a back-fill.
class ConverterCache {
public:
    ConverterCache() = default;
    ConverterCache(const ConverterCache&) = delete;
    ConverterCache& operator=(const ConverterCache&) = delete;
    ~ConverterCache()
    {
        for (auto& entry : entries_)
            iconv_close(entry.cd);
    }

    // The converter from `name`, in its initial state; none for a charset iconv does not know.
    std::optional<iconv_t> from(const std::string& name)
    {
        for (auto& entry : entries_) {
            if (entry.name == name) {
                iconv(entry.cd, nullptr, nullptr, nullptr, nullptr);
                return entry.cd;
            }
        }
        // Closing an entry below then never unloads the charset's module.
        hold_charset(name);
        iconv_t cd = iconv_open("UTF-8", name.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1))
            return std::nullopt;
        if (entries_.size() == max_entries) {
            iconv_close(entries_.front().cd);
            entries_.erase(entries_.begin());
        }
        entries_.push_back({name, cd});
        return cd;
    }

private:
    static constexpr std::size_t max_entries = 16;
    struct Entry {
        std::string name;
        iconv_t cd;
    };
    std::vector<Entry> entries_;
};

struct CharsetAlias {
    std::string_view label;
    std::string_view decoder;
};

// Labels that mail declares for a set whose bytes are really those of a wider one, the way
// browsers read them: Windows and Outlook write their own code pages under the ISO or national
// names, so "ISO-8859-1" text holds curly quotes and dashes at 0x80-0x9F, "Shift_JIS" text holds
// circled numbers and "GB2312" text holds GBK and GB18030 characters. Read with the narrow set
// those come out as invisible control characters or replacement marks. The wider sets agree
// with the narrow ones wherever the narrow ones are defined. The rest are common labels that
// iconv does not know by that spelling.
constexpr std::array<CharsetAlias, 35> charset_aliases = {{
    {"iso-8859-1", "WINDOWS-1252"},
    {"iso8859-1", "WINDOWS-1252"},
    {"iso_8859-1", "WINDOWS-1252"},
    {"latin1", "WINDOWS-1252"},
    {"latin-1", "WINDOWS-1252"},
    {"l1", "WINDOWS-1252"},
    {"cp819", "WINDOWS-1252"},
    {"ibm819", "WINDOWS-1252"},
    {"iso-8859-9", "WINDOWS-1254"},
    {"latin5", "WINDOWS-1254"},
    {"iso-8859-11", "CP874"},
    {"tis-620", "CP874"},
    {"windows-874", "CP874"},
    {"gb2312", "GB18030"},
    {"gbk", "GB18030"},
    {"x-gbk", "GB18030"},
    {"cp936", "GB18030"},
    {"euc-cn", "GB18030"},
    {"shift_jis", "CP932"},
    {"shift-jis", "CP932"},
    {"sjis", "CP932"},
    {"x-sjis", "CP932"},
    {"ms_kanji", "CP932"},
    {"windows-31j", "CP932"},
    {"euc-kr", "CP949"},
    {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601-1989", "CP949"},
    {"ksc5601", "CP949"},
    {"windows-949", "CP949"},
    {"big5", "BIG5-HKSCS"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"x-mac-roman", "MACINTOSH"},
    {"mac", "MACINTOSH"},
    {"unicode-1-1-utf-7", "UTF-7"},
}};

// The bytes of one code unit of a charset: a bad unit of UTF-16 or UTF-32 is skipped whole, as
// a single byte would leave the rest of the text read out of step, as characters it never held.
std::size_t code_unit_bytes(std::string_view decoder)
{
    const std::string name = unicode::ascii_lower(decoder);
    for (std::string_view prefix : {"utf-16", "utf16", "ucs-2", "ucs2"})
        if (name.starts_with(prefix))
            return 2;
    for (std::string_view prefix : {"utf-32", "utf32", "ucs-4", "ucs4"})
        if (name.starts_with(prefix))
            return 4;
    return name == "unicode" ? 2 : 1;
}

std::string decoder_name(std::string_view charset)
{
    const std::string lowered = unicode::ascii_lower(charset);
    for (const auto& alias : charset_aliases)
        if (alias.label == lowered)
            return std::string(alias.decoder);
    return std::string(charset);
}

} // namespace

std::optional<std::string> convert_charset_to_utf8(std::string_view bytes, std::string_view charset)
{
    thread_local ConverterCache converters;
    const std::string decoder = decoder_name(charset);
    const auto opened = converters.from(decoder);
    if (!opened)
        return std::nullopt;
    // The five bytes Windows-1252 leaves undefined keep their ISO-8859-1 reading, so text
    // declared as ISO-8859-1 loses nothing by being read as Windows-1252.
    const bool latin1_gaps = decoder == "WINDOWS-1252";
    const std::size_t unit = code_unit_bytes(decoder);
    iconv_t cd = *opened;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<char, 4096> buffer{};
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer.data(), buffer.size() - dst_left);
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG)
            continue;
        // An invalid or cut-off sequence: one replacement character, then go on in the same
        // shift state, so that Japanese text after a stray byte is still read as Japanese.
        unicode::append_utf8(out, latin1_gaps && errno == EILSEQ ? static_cast<unsigned char>(*in)
                                                                 : 0xFFFD);
        if (errno == EINVAL)
            break;
        const std::size_t skipped = std::min(unit, in_left);
        in += skipped;
        in_left -= skipped;
    }
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    return unicode::make_valid_utf8(out);
}

std::optional<std::string> decode_part_text(const std::vector<MessagePartInfo>& parts,
                                            const SectionBytes& bytes, std::size_t position)
{
    if (position >= parts.size())
        return std::nullopt;
    const MessagePartInfo& part = parts[position];
    const auto found = bytes.find(part.section);
    if (found == bytes.end())
        return std::nullopt;
    const std::string decoded = decode_transfer_encoding(found->second, part.encoding);
    return without_control_characters(text_to_utf8(decoded, part.charset.value_or("")));
}

namespace {

// True when the bytes hold at least one well-formed UTF-8 sequence of two or more bytes.
bool has_utf8_sequence(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                  : 0;
        if (length != 0 && i + length <= bytes.size() &&
            unicode::is_valid_utf8(bytes.substr(i, length)))
            return true;
    }
    return false;
}

} // namespace

std::string text_to_utf8(std::string_view bytes, std::string_view declared_charset)
{
    const std::string charset =
        unicode::ascii_lower(trim_chars(core::trim_white_space(declared_charset), "\"'"));
    if (charset.empty() || charset == "ascii" || charset == "us-ascii") {
        // Unlabelled or "ASCII" text with 8-bit bytes and no UTF-8 in it is, in the mail that
        // carries it, nearly always Western text written by an old mailer.
        if (!unicode::is_valid_utf8(bytes) && !has_utf8_sequence(bytes))
            if (auto western = convert_charset_to_utf8(bytes, "iso-8859-1"))
                return std::move(*western);
        return unicode::make_valid_utf8(bytes);
    }
    if (charset == "utf8" || charset == "utf-8")
        return unicode::make_valid_utf8(bytes);
    if (auto converted = convert_charset_to_utf8(bytes, charset))
        return std::move(*converted);
    return unicode::make_valid_utf8(bytes);
}

std::string without_control_characters(std::string text)
{
    // U+FFFD is three bytes: build anew only when there is something to replace.
    const auto is_control = [](unsigned char c) {
        return c < 0x20 && c != '\t' && c != '\r' && c != '\n';
    };
    if (std::none_of(text.begin(), text.end(), is_control))
        return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (is_control(static_cast<unsigned char>(c)))
            out += "\uFFFD";
        else
            out.push_back(c);
    }
    return out;
}

std::optional<std::string> decode_base64url(std::string_view text)
{
    return decode_base64(text, true);
}

} // namespace wh::mime
