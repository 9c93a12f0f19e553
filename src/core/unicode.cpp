/*
 * Decodes, writes and classifies UTF-8 without an error path: a broken sequence reads as U+FFFD
 * with a length of at least one byte, so a loop that adds the length moves forward. The trimming,
 * counting, repairing and shortening passes share decode_at as their step, and append_utf8 is its
 * inverse. Letters and numbers are judged by GLib first and by a regex only where GLib falls
 * short. Functions that return views point into the caller's text, which must outlive them.
 */
#include "core/unicode.hpp"

#include "core/records.hpp"
#include "platform/regex.hpp"
#include "platform/utf8.hpp"

#include <glib.h>

namespace wh::core::unicode {

// The lead byte fixes how many continuation bytes must follow and the smallest code point that
// length may carry. For "é" (C3 A9), C3 gives 3 and one byte to come; shifting by 6 and adding
// 0x29 gives U+00E9.
Decoded decode_at(std::string_view text, std::size_t pos)
{
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80)
        return {b0, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= text.size())
            return {0xFFFD, i};
        // A byte that does not continue the sequence is not consumed, so the next call reads it
        // afresh: E2 82 41 gives U+FFFD with length 2, then "A".
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80)
            return {0xFFFD, i};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. Only the lead byte is consumed,
    // so ED A0 80 takes three steps and yields three U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {0xFFFD, 1};
    return {cp, need + 1};
}

// Steps back over at most three continuation bytes, then decodes forward. The result counts only
// if it ends exactly at `end`; for "a" followed by a stray 80, decoding "a" stops one byte short,
// so the stray byte is reported as U+FFFD.
Decoded decode_before(std::string_view text, std::size_t end)
{
    std::size_t start = end - 1;
    const std::size_t lowest = end >= 4 ? end - 4 : 0;
    while (start > lowest && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    const auto d = decode_at(text, start);
    if (start + d.len == end)
        return d;
    return {0xFFFD, 1};
}

// Writes the shortest form, for example U+2026 as E2 80 A6. The value is not checked, so callers
// must pass no surrogate and nothing above U+10FFFF.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_alphabetic(char32_t cp)
{
    // The Unicode Alphabetic property: the letters, the letter numbers (Roman numerals) and
    // the marks and symbols that are Other_Alphabetic, such as the vowel signs of Indic
    // scripts (the "े" of "नमस्ते") and the circled letters. GLib knows only the letters; the
    // rest is looked up in PCRE2's tables, only for the few characters that need it.
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    const auto c = static_cast<gunichar>(cp);
    if (g_unichar_isalpha(c))
        return true;
    switch (g_unichar_type(c)) {
    case G_UNICODE_LETTER_NUMBER:
        return true;
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_OTHER_SYMBOL:
        break;
    default:
        return false;
    }
    // Built on the first character that gets this far and kept for later calls, so ordinary
    // letters never pay for compiling the pattern.
    static const platform::Regex other_alphabetic(R"(\p{Alphabetic})");
    std::string encoded;
    append_utf8(encoded, cp);
    return other_alphabetic.is_match(encoded);
}

// Numbers are more than decimal digits here: Roman numerals, fractions and superscripts count too.
bool is_alphanumeric(char32_t cp)
{
    if (is_alphabetic(cp))
        return true;
    switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

namespace {

template <typename Pred> std::string_view trim_start_if(std::string_view text, Pred pred)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = decode_at(text, pos);
        if (!pred(d.cp))
            break;
        pos += d.len;
    }
    return text.substr(pos);
}

} // namespace

std::string_view trim_white_space_start(std::string_view text)
{
    return trim_start_if(text, [](char32_t cp) { return is_white_space(cp); });
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {
char lower_ascii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

// Compares byte lengths first, which is enough because ASCII folding never changes a length. Other
// letters must match exactly, so "É" and "é" differ.
bool iequals_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i]))
            return false;
    return true;
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::size_t char_count(std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).len)
        ++n;
    return n;
}

// In "é", position 1 lies on a continuation byte and moves to 2. A position at or past the end
// comes back unchanged.
std::size_t boundary_at_or_after(std::string_view text, std::size_t pos)
{
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        ++pos;
    return pos;
}

std::string make_valid_utf8(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto d = decode_at(bytes, pos);
        // A U+FFFD really present in the input is told apart by its bytes, since a truncated
        // four-byte sequence can also have length 3.
        if (d.cp == 0xFFFD && !(d.len == 3 && bytes.substr(pos, 3) == "\xEF\xBF\xBD"))
            append_utf8(out, 0xFFFD);
        else
            out.append(bytes.substr(pos, d.len));
        pos += d.len;
    }
    return out;
}

// Walks up to max_chars characters and notes where the last of them begins. With "abcd" and 3,
// keep is 2 and the walk stops at 3, before the end, so the result is "ab…"; "abc" reaches the end
// and is returned whole.
std::string shortened(std::string_view text, std::size_t max_chars)
{
    std::string valid = make_valid_utf8(text);
    std::size_t keep = 0; // after max_chars - 1 characters
    std::size_t at = 0;
    for (std::size_t n = 0; at < valid.size() && n < max_chars; ++n) {
        if (n + 1 == max_chars)
            keep = at;
        at += decode_at(valid, at).len;
    }
    if (at >= valid.size())
        return valid;
    valid.resize(keep);
    return valid + "\u2026";
}

bool is_valid_utf8(std::string_view bytes)
{
    return platform::is_well_formed_utf8(bytes);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and a trailing separator gives a last empty
// piece.
std::vector<std::string_view> split_view(std::string_view text, char sep)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        pieces.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            break;
        start = at + 1;
    }
    return pieces;
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace wh::core::unicode
