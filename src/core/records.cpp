/*
 * Builds the small mail records and supplies the text helpers that go with them. The trimming
 * functions all run through trim_by, which decodes one character at a time from each end and lets
 * a predicate decide whether it goes; the address check walks its text with the same decoder.
 * Trimmed results are views into the caller's text, which must outlive them, while the HTML and
 * case functions return strings of their own. Input that cannot be handled gives a plain result:
 * an empty optional, false, or case mapping in ASCII only. No state is kept between calls.
 */
#include "core/records.hpp"

#include "core/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <glib.h>
#include <limits>

namespace wh::core {

namespace {

// Decodes one UTF-8 character starting at `pos`; invalid bytes decode as U+FFFD of length 1,
// which is never white space, so trimming stops at them.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    length = 1;
    if (lead < 0x80)
        return lead;
    std::size_t need = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        need = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 3;
        value = lead & 0x07;
    } else {
        return 0xFFFD;
    }
    // pos + need is the index of the last byte, so a sequence cut off by the end of the text is
    // refused before its later bytes are read.
    if (pos + need >= text.size())
        return 0xFFFD;
    for (std::size_t i = 1; i <= need; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80)
            return 0xFFFD;
        // For C3 A9 the lead leaves 3, and 3 << 6 combined with 0x29 gives 0xE9.
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    // Set only once all bytes have passed, so that the failing returns above leave a length of 1
    // and callers advance by a single byte.
    length = need + 1;
    return value;
}

// Start of the character that ends at `end` (exclusive), or end-1 for a stray byte.
std::size_t previous_start(std::string_view text, std::size_t end)
{
    // Needs end > 0. Three steps back are enough, as a character has at most three continuation
    // bytes.
    std::size_t start = end - 1;
    std::size_t steps = 0;
    while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
        ++steps;
    }
    std::size_t length = 0;
    decode_at(text, start, length);
    // The decoded character must end exactly at end. With 'a' followed by a stray 0x80 and end at
    // 2, the walk stops at 'a', whose length 1 falls short of 2, so the stray byte stands alone at
    // index 1.
    return start + length == end ? start : end - 1;
}

template <typename Pred> std::string_view trim_by(std::string_view text, Pred remove)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        const char32_t c = decode_at(text, begin, length);
        if (!remove(c))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        std::size_t length = 0;
        const char32_t c = decode_at(text, start, length);
        // decode_at sees the bytes after end too, so the length is checked to keep a character
        // from reaching into the part already cut.
        if (start + length != end || !remove(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(char32_t c)
{
    return is_white_space(c) && !is_line_terminator(c);
}

// Builds the result in one pass: replacing in place moves the rest of the text at every match.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // `from` must not be empty: done would stay where it is and the loop would not end. When
    // nothing matches, the text is left alone without a copy.
    std::size_t pos = text.find(from);
    if (pos == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (; pos != std::string::npos; pos = text.find(from, done)) {
        out.append(text, done, pos - done);
        out += to;
        done = pos + from.size();
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
}

} // namespace

// The braces fill the members by position, and both are strings: swapping them in Contact would
// still compile and exchange name and address.
Contact new_contact(std::string_view name, std::string_view address)
{
    return Contact{std::string(name), std::string(address)};
}

ServerEndpoint new_server_endpoint(std::string_view host, std::uint16_t port,
                                   ConnectionSecurity security)
{
    return ServerEndpoint{std::string(host), port, security};
}

MailFailure new_mail_failure(std::string_view message, MailFailureKind kind)
{
    return MailFailure{std::string(message), std::nullopt, kind};
}

MailTemplate new_mail_template(std::string_view id, std::string_view name, std::string_view subject,
                               std::string_view bodyHtml)
{
    return MailTemplate{std::string(id), std::string(name), std::string(subject),
                        std::string(bodyHtml), std::nullopt};
}

std::string_view connection_security_text(ConnectionSecurity security)
{
    switch (security) {
    case ConnectionSecurity::tls:
        return "tls";
    case ConnectionSecurity::startTls:
        return "startTls";
    case ConnectionSecurity::none:
        return "none";
    }
    return "tls";
}

// Compares with the results of connection_security_text, so the spelling lives in one place, but a
// new enumerator has to join this list as well. The match is exact: "TLS" gives nullopt.
std::optional<ConnectionSecurity> parse_connection_security(std::string_view text)
{
    for (auto value :
         {ConnectionSecurity::tls, ConnectionSecurity::startTls, ConnectionSecurity::none}) {
        if (connection_security_text(value) == text)
            return value;
    }
    return std::nullopt;
}

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_line_terminator(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_plausible_address(std::string_view text)
{
    const auto at = text.find('@');
    if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
        return false;
    if (at == 0)
        return false;
    const std::string_view domain = text.substr(at + 1);
    // "a@" has no dot after the '@' and fails the first test, so front() is never called on an
    // empty domain.
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || text.back() == '.')
        return false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        const char32_t c = decode_at(text, pos, length);
        // Control characters (C0, DEL, C1) would be cut or sent raw into a header line.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        // Commas and angle brackets separate or enclose addresses in mail headers, so one inside
        // the text would change how the header is read.
        if (control || is_white_space(c) || c == ',' || c == '<' || c == '>')
            return false;
        pos += length;
    }
    return true;
}

std::string_view trim_blanks(std::string_view text)
{
    return trim_by(text, is_blank);
}

// Quotes need not pair up: each end is cut on its own, so Ann "Lee" loses only its last quote.
std::string_view trim_quotes_and_blanks(std::string_view text)
{
    return trim_by(text, [](char32_t c) { return c == '"' || is_blank(c); });
}

// Only LF and CR stop this one; other line ends such as form feed or U+2028 are removed, where
// trim_blanks would stop at them.
std::string_view trim_blanks_keep_line_breaks(std::string_view text)
{
    return trim_by(text, [](char32_t c) { return is_white_space(c) && c != '\n' && c != '\r'; });
}

std::string_view trim_white_space(std::string_view text)
{
    return trim_by(text, is_white_space);
}

std::optional<std::int64_t> parse_signed(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Read unsigned because the magnitude of the smallest value, 9223372036854775808, is one more
    // than int64_t can hold.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1)
            return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Works byte by byte, which suits UTF-8 because the bytes of a multi-byte character never equal an
// ASCII one. Apostrophes pass unchanged, so an attribute value built from the result needs double
// quotes around it.
std::string escape_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string unescape_html(std::string_view text)
{
    // One pass gives what replacing "&quot;", "&gt;", "&lt;" and then "&amp;" would: no
    // replacement can form another entity, so "&amp;lt;" stays "&lt;".
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&quot;", '"'}, {"&gt;", '>'}, {"&lt;", '<'}, {"&amp;", '&'}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, character] : entities) {
                if (text.substr(i).starts_with(entity)) {
                    out.push_back(character);
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out.push_back(text[i++]);
    }
    return out;
}

std::string text_paragraphs_to_html(std::span<const std::string> paragraphs)
{
    std::string out;
    for (const auto& paragraph : paragraphs) {
        std::string escaped = escape_html(paragraph);
        // Must follow the escaping, which would otherwise turn the break tags into visible text.
        replace_all(escaped, "\n", "<br>");
        out += "<p>";
        out += escaped;
        out += "</p>";
    }
    return out;
}

std::string to_lower_unicode(std::string_view text)
{
    if (text.empty())
        return {};
    // GLib treats a NUL as the end of the text (and as invalid UTF-8 within a counted one):
    // the pieces between NULs are lowered one by one.
    if (text.find('\0') != std::string_view::npos) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t start = 0;;) {
            const std::size_t nul = text.find('\0', start);
            // When no NUL is left, the count is npos minus start, which substr cuts to the rest of
            // the text. Each piece is judged alone: one with invalid UTF-8 does not keep the
            // others from full lower-casing.
            out += to_lower_unicode(text.substr(start, nul - start));
            if (nul == std::string_view::npos)
                return out;
            out.push_back('\0');
            start = nul + 1;
        }
    }
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        return out;
    }
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

std::string fold_case_unicode(std::string_view text)
{
    const auto length = static_cast<gssize>(text.size());
    if (text.find('\0') != std::string_view::npos ||
        !g_utf8_validate(text.data(), length, nullptr))
        return unicode::ascii_lower(text);
    // Decomposed before folding so that a letter whose capital folds to a sequence meets its
    // composed spelling, then composed again to compare.
    gchar* decomposed = g_utf8_normalize(text.data(), length, G_NORMALIZE_DEFAULT);
    if (!decomposed)
        return unicode::ascii_lower(text);
    gchar* folded = g_utf8_casefold(decomposed, -1);
    g_free(decomposed);
    gchar* composed = g_utf8_normalize(folded, -1, G_NORMALIZE_DEFAULT_COMPOSE);
    g_free(folded);
    if (!composed)
        return unicode::ascii_lower(text);
    std::string out(composed);
    g_free(composed);
    return out;
}

} // namespace wh::core
