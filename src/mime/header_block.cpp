#include "mime/header_block.hpp"

#include "core/unicode.hpp"
#include "mime/parser.hpp"

#include <algorithm>
#include <gmime/gmime.h>

namespace wh::mime {

namespace {

namespace unicode = core::unicode;

DeclaredType declared_type_of(GMimeContentType* type)
{
    DeclaredType declared;
    if (type == nullptr)
        return declared;
    declared.isReport = g_mime_content_type_is_type(type, "multipart", "report");
    if (const char* charset = g_mime_content_type_get_parameter(type, "charset"))
        declared.charset = charset;
    return declared;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_control(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Where the name of a field that starts at `start` stops: at its colon when it is a field, else
// at the first byte that makes it none (a control character, or anything after white space:
// white space may stand between a name and its colon only), or at the end of the bytes.
struct NameEnd {
    std::size_t stop = 0;
    bool blank = false; // white space seen before the stop
};

NameEnd name_end(std::string_view text, std::size_t start)
{
    NameEnd end{start, false};
    for (; end.stop < text.size() && text[end.stop] != ':'; ++end.stop) {
        if (is_blank(text[end.stop]))
            end.blank = true;
        else if (end.blank || is_control(text[end.stop]))
            break;
    }
    return end;
}

// An mbox "From " line (or one a mail store escaped as ">From "), which may stand before the
// first field; `length` is how far it reads as a field name.
bool is_from_line(std::string_view line, std::size_t length)
{
    if (!line.empty() && line.front() == '>') {
        line.remove_prefix(1);
        --length;
    }
    return length >= 5 && line.starts_with("From ");
}

// The block without the bytes that no header may hold, or none when it has none. A NUL is
// dropped: the parser keeps values as C strings and would end the value there, losing what
// follows (the address after a sender's name, say), and a replacement character put in its
// place would be read as three Latin-1 characters in a value that is not UTF-8. A carriage
// return that no line feed follows ends its line as a bare line feed does, instead of joining
// two fields; one or more before a line feed (text converted twice writes "\r\r\n") stay.
std::optional<std::string> without_unsafe_bytes(std::string_view bytes)
{
    const auto bare_return_at = [&](std::size_t at) {
        const std::size_t past = bytes.find_first_not_of('\r', at);
        return past == std::string_view::npos || bytes[past] != '\n';
    };
    std::size_t first = bytes.find('\0');
    for (std::size_t at = bytes.find('\r'); at < first; at = bytes.find('\r', at + 1)) {
        if (bare_return_at(at)) {
            first = at;
            break;
        }
        at = bytes.find_first_not_of('\r', at) - 1;
    }
    if (first == std::string_view::npos)
        return std::nullopt;
    std::string out(bytes.substr(0, first));
    out.reserve(bytes.size());
    for (std::size_t at = first; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c == '\r') {
            const std::size_t past = std::min(bytes.find_first_not_of('\r', at), bytes.size());
            out.append(past - at, bare_return_at(at) ? '\n' : '\r');
            at = past - 1;
        } else if (c != '\0') {
            out += c;
        }
    }
    return out;
}

// One field from its lines as they came: the name before the colon (white space before the colon
// dropped), the value after it; lines that make no field are dropped.
void add_field(std::string_view lines, std::vector<HeaderField>& fields)
{
    if (lines.empty())
        return;
    const NameEnd end = name_end(lines, 0);
    if (end.stop == lines.size() || lines[end.stop] != ':')
        return;
    std::string_view name = lines.substr(0, end.stop);
    while (!name.empty() && is_blank(name.back()))
        name.remove_suffix(1);
    std::string_view value = lines.substr(end.stop + 1);
    fields.push_back({std::string(name), std::string(value)});
}

// The parser reads its input 4 KB at a time, and a few readings depend on where those reads
// end: a field name longer than a read, white space before a colon or a line before the first
// field that a read splits. Blocks where one of them can happen are left to the parser; mail
// has none of them.
constexpr std::size_t first_read = 4000;

enum class Reading { fields, not_headers, parser_needed };

// The fields in order, each with its lines folded under it; the first blank line ends them. A
// line that is no field is skipped with the lines folded under it once a field has been read;
// before that, only "From " lines are, and any other makes the bytes no message's headers.
Reading split_fields(std::string_view in, std::vector<HeaderField>& fields)
{
    std::size_t field_start = std::string_view::npos; // of the field being read
    std::size_t field_end = 0;
    const auto close = [&] {
        if (field_start != std::string_view::npos)
            add_field(in.substr(field_start, field_end - field_start), fields);
        field_start = std::string_view::npos;
    };
    for (std::size_t pos = 0; pos < in.size();) {
        const std::size_t eol = in.find('\n', pos);
        const char first = in[pos];
        const bool folded = field_start != std::string_view::npos && is_blank(first);
        if (!folded)
            close();
        const bool line_end =
            first == '\n' || (first == '\r' && (pos + 1 == in.size() || in[pos + 1] == '\n'));
        if (!folded && !line_end) {
            const NameEnd end = first == ':' ? NameEnd{pos, false} : name_end(in, pos);
            if (end.stop == in.size())
                return Reading::not_headers; // the bytes end inside a field name
            if (end.stop - pos >= first_read || (end.blank && end.stop >= first_read))
                return Reading::parser_needed;
            const bool field = first != ':' && in[end.stop] == ':';
            if (!field && fields.empty()) {
                if (!is_from_line(in.substr(pos), end.stop - pos))
                    return Reading::not_headers;
                if (eol == std::string_view::npos)
                    break;
                if (eol >= first_read)
                    return Reading::parser_needed;
                pos = eol + 1;
                continue;
            }
        }
        if (eol == std::string_view::npos) {
            if (!folded)
                field_start = pos;
            field_end = in.size();
            break;
        }
        if (first == '\n' || (first == '\r' && eol == pos + 1))
            break; // the blank line
        if (!folded)
            field_start = pos;
        field_end = eol + 1;
        pos = eol + 1;
    }
    close();
    return Reading::fields;
}

} // namespace

std::optional<HeaderFields> read_header_fields(std::string_view bytes)
{
    if (bytes.empty() || bytes.size() > max_message_bytes)
        return std::nullopt;
    const std::optional<std::string> cleaned = without_unsafe_bytes(bytes);
    if (cleaned)
        bytes = *cleaned;
    ensure_gmime();
    const std::optional<std::string> defused = without_deep_groups(bytes);
    const std::string_view input = defused ? std::string_view(*defused) : bytes;
    HeaderFields result;
    switch (split_fields(input, result.fields)) {
    case Reading::not_headers:
        return std::nullopt;
    case Reading::parser_needed:
        return parse_header_fields(bytes);
    case Reading::fields:
        break;
    }
    hold_charsets_named_in(input);
    // The last Content-Type is the one the parser keeps for the message's body.
    const auto type = std::ranges::find_if(
        result.fields.rbegin(), result.fields.rend(), [](const HeaderField& field) {
            return unicode::iequals_ascii(field.name, "content-type");
        });
    if (type != result.fields.rend()) {
        // Read from the field's unfolded and decoded value, as the parser reads it.
        GMimeParserOptions* options = parser_options_for(input);
        char* unfolded = g_mime_utils_header_unfold(type->raw_value.c_str());
        char* value = g_mime_utils_header_decode_text(options, unfolded);
        GMimeContentType* parsed = g_mime_content_type_parse(options, value ? value : "");
        result.type = declared_type_of(parsed);
        if (parsed != nullptr)
            g_object_unref(parsed);
        g_free(value);
        g_free(unfolded);
    }
    // The parser files the Content- fields with the body, not with the message.
    std::erase_if(result.fields, [](const HeaderField& field) {
        return field.name.size() >= 8 &&
               unicode::iequals_ascii(std::string_view(field.name).substr(0, 8), "content-");
    });
    return result;
}

bool reads_without_parser(std::string_view bytes)
{
    const std::optional<std::string> cleaned = without_unsafe_bytes(bytes);
    if (cleaned)
        bytes = *cleaned;
    const std::optional<std::string> defused = without_deep_groups(bytes);
    std::vector<HeaderField> fields;
    return split_fields(defused ? std::string_view(*defused) : bytes, fields) !=
           Reading::parser_needed;
}

std::optional<HeaderFields> parse_header_fields(std::string_view bytes)
{
    const std::optional<std::string> cleaned = without_unsafe_bytes(bytes);
    const auto parsed = ParsedMessage::parse(cleaned ? std::string_view(*cleaned) : bytes);
    if (!parsed)
        return std::nullopt;
    HeaderFields result;
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(parsed->get()));
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* name = g_mime_header_get_name(header);
        const char* raw = g_mime_header_get_raw_value(header);
        if (name != nullptr)
            result.fields.push_back({name, raw ? raw : ""});
    }
    GMimeObject* body = g_mime_message_get_mime_part(parsed->get());
    result.type = declared_type_of(body ? g_mime_object_get_content_type(body) : nullptr);
    return result;
}

} // namespace wh::mime
