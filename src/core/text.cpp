/*
 * Turns HTML into plain text and trims such text further: links, image placeholders, footers,
 * reply prefixes and surplus white space. html_to_text rewrites tags and character references in
 * one pass from left to right and hands the result to tidy_text_lines, which
 * strip_links_and_placeholders also uses to close the gaps it leaves. split_into_paragraphs draws
 * its pieces from next_nonblank_trimmed_line, whose views point into the caller's text. What lives
 * on between calls is the compiled expressions, each built on first use.
 */
#include "core/text.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "platform/regex.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace wh::core {

namespace {

using unicode::append_utf8;
using unicode::decode_at;

// Elements whose content is dropped along with their tags. html_to_text picks an end tag search by
// position in this table, so a name added here needs an entry in end_tags as well.
constexpr std::array<std::string_view, 4> dropped_tags = {"head", "style", "script", "title"};
constexpr std::array<std::string_view, 12> block_tags = {
    "p", "div", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "table", "blockquote"};
// These tags vanish without a trace, so "wo<b>rd</b>" stays one word. A tag found in none of the
// tables leaves a space.
constexpr std::array<std::string_view, 20> inline_tags = {
    "a",    "abbr", "b",     "big",  "code",   "del",    "em",  "font", "i",  "ins",
    "mark", "s",    "small", "span", "strike", "strong", "sub", "sup",  "tt", "u"};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name)
{
    for (auto t : table)
        if (t == name)
            return true;
    return false;
}

struct NamedReference {
    std::string_view name;
    std::string_view text;
};

// Names must be in lower case, because named_reference lowers what it reads before comparing. An
// empty text removes the reference: "&zwj;" is consumed and writes nothing.
constexpr std::array<NamedReference, 15> named_references = {{
    {"lt", "<"},
    {"gt", ">"},
    {"amp", "&"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", " "},
    {"zwnj", ""},
    {"zwj", ""},
    {"lsquo", "\u2018"},
    {"rsquo", "\u2019"},
    {"ldquo", "\u201C"},
    {"rdquo", "\u201D"},
    {"ndash", "\u2013"},
    {"mdash", "\u2014"},
    {"hellip", "\u2026"},
}};

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Finds "</name>" (ASCII case ignored, no space inside) at or after `from`.
std::size_t find_end_tag(std::string_view html, std::string_view name, std::size_t from)
{
    const std::size_t len = name.size() + 3;
    for (std::size_t pos = html.find("</", from); pos != std::string_view::npos;
         pos = html.find("</", pos + 1)) {
        // len counts the name plus "</" and ">". Once a candidate cannot fit before the end, no
        // later one can, and this test also keeps the read of the closing ">" below in range.
        if (pos + len > html.size())
            return std::string_view::npos;
        if (unicode::iequals_ascii(html.substr(pos + 2, name.size()), name) &&
            html[pos + 2 + name.size()] == '>')
            return pos;
    }
    return std::string_view::npos;
}

// Handles "&#...;" at `pos`; returns the bytes consumed, or 0 when it is not a numeric
// reference.
std::size_t numeric_reference(std::string_view html, std::size_t pos, std::string& out)
{
    std::size_t i = pos + 2;
    bool hex = false;
    if (i < html.size() && html[i] == 'x') {
        hex = true;
        ++i;
    }
    const std::size_t digits_start = i;
    while (i < html.size() && unicode::hex_digit_value(html[i]) >= 0)
        ++i;
    if (i == digits_start || i >= html.size() || html[i] != ';')
        return 0;
    const std::string_view digits = html.substr(digits_start, i - digits_start);
    std::uint32_t value = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    // "&#0;" is U+FFFD, as HTML reads it: a NUL would cut the text short further on.
    if (ec == std::errc() && end == digits.data() + digits.size() && value == 0)
        append_utf8(out, 0xFFFD);
    else if (ec == std::errc() && end == digits.data() + digits.size() && value <= 0x10FFFF &&
             !(value >= 0xD800 && value <= 0xDFFF))
        append_utf8(out, static_cast<char32_t>(value));
    // The reference is consumed even when nothing was written, so a surrogate such as "&#xD800;"
    // or a number above 0x10FFFF disappears from the text. For "&#39;" at 0, i stops at 4 and 5
    // bytes are consumed.
    return i + 1 - pos;
}

// Handles a named reference at `pos`; returns the bytes consumed, or 0.
std::size_t named_reference(std::string_view html, std::size_t pos, std::string& out)
{
    // The semicolon must lie within nine bytes of the ampersand, counting both, which leaves seven
    // for the name. A longer entry in named_references would need a wider window. The limit also
    // spares a text full of bare ampersands a long search at each one.
    const std::size_t limit = std::min(html.size(), pos + 9);
    const std::size_t semi = html.substr(0, limit).find(';', pos + 1);
    if (semi == std::string_view::npos)
        return 0;
    const std::string name = unicode::ascii_lower(html.substr(pos + 1, semi - pos - 1));
    for (const auto& ref : named_references) {
        if (ref.name == name) {
            out.append(ref.text);
            return semi + 1 - pos;
        }
    }
    return 0;
}

using platform::Regex;

const Regex& links_and_placeholders()
{
    static const Regex re(
        R"re((?i)\[(?:image|cid):[^\]]*\]|[\[<(]?(?:https?://|www\.)[^\s<>\[\]()]*[^\s<>\[\]().,;:!?'"][\]>)]?)re");
    return re;
}

const Regex& footer_line()
{
    static const Regex re(
        "(?i)\\bunsubscribe\\b|\u00A9|\\(c\\)\\s*(?:19|20)\\d\\d|\\ball rights reserved\\b|"
        "\\byou(?:'|\u2019)?re receiving\\b|\\byou are receiving\\b|"
        "\\b(?:manage|update) (?:your )?(?:email |subscription |notification )?preferences\\b|"
        "\\bprivacy policy\\b|\\bprivacy\\s*[\u00B7|\u2022]\\s*terms\\b|"
        "\\bthis (?:e-?mail|message) was sent to\\b");
    return re;
}

// Case matters except in the box and suite parts. "12 Main St", "CA 94105" and "SW1A 1AA" match,
// and so does a line that ends in a separate six-digit number. That is broad, so
// strip_footer_lines asks only about lines above a footer it has already found.
const Regex& postal_address_line()
{
    static const Regex re(
        R"re(^\d{1,6}\s+(?:[A-Za-z0-9.'\-]+\s+){0,4}(?:St|Street|Ave|Avenue|Rd|Road|Blvd|Boulevard|Dr|Drive|Ln|Lane|Way|Pkwy|Parkway|Ct|Court|Pl|Place|Hwy|Highway|Sq|Square|Marg)\b|\b[A-Z]{2}\s+\d{5}(?:-\d{4})?\b|\b[A-Z]{1,2}\d[A-Z\d]?\s+\d[A-Z]{2}\b|\b\d{6}\b\s*$|(?i:\bp\.?\s?o\.?\s+box\b)|(?i:\b(?:suite|floor|unit)\s+\d+))re");
    return re;
}

// pos must be inside the line. len is set only when the result is true, and the caller must
// advance by it, since a no-break space takes two bytes in UTF-8.
bool is_tab_space_or_nbsp(std::string_view line, std::size_t pos, std::size_t& len)
{
    if (line[pos] == ' ' || line[pos] == '\t') {
        len = 1;
        return true;
    }
    if (line.substr(pos, 2) == "\xC2\xA0") {
        len = 2;
        return true;
    }
    return false;
}

} // namespace

std::string html_to_text(std::string_view html)
{
    std::string out;
    out.reserve(html.size());
    auto next_gt = unicode::cached([html](std::size_t from) { return html.find('>', from); });
    auto next_comment_end =
        unicode::cached([html](std::size_t from) { return html.find("-->", from); });
    const auto end_tag_search = [html](std::string_view name) {
        return unicode::cached(
            [html, name](std::size_t from) { return find_end_tag(html, name, from); });
    };
    std::array end_tags = {end_tag_search(dropped_tags[0]), end_tag_search(dropped_tags[1]),
                           end_tag_search(dropped_tags[2]), end_tag_search(dropped_tags[3])};
    std::size_t pos = 0;
    // Every turn moves pos on by at least one byte. Markup that cannot be completed is written out
    // as the character itself, so broken HTML still reaches the end.
    while (pos < html.size()) {
        const char c = html[pos];
        if (c == '<') {
            if (html.substr(pos, 4) == "<!--") {
                const std::size_t close = next_comment_end.find(pos + 4);
                // A comment without an end is not skipped to the end of the HTML; it falls through
                // and is handled like a tag that ends at the next ">".
                if (close != std::string_view::npos) {
                    out.push_back(' ');
                    pos = close + 3;
                    continue;
                }
            }
            std::size_t i = pos + 1;
            const bool end_tag = i < html.size() && html[i] == '/';
            if (end_tag)
                ++i;
            const std::size_t name_start = i;
            while (i < html.size() && is_name_char(html[i]))
                ++i;
            const std::string name = unicode::ascii_lower(html.substr(name_start, i - name_start));
            const std::size_t name_end = i;
            const auto dropped = std::find(dropped_tags.begin(), dropped_tags.end(), name);
            // The content is skipped only when both the ">" of the start tag and the matching end
            // tag exist. Without the end tag, the start tag alone becomes a space and the text
            // after it is kept, so an unclosed style element cannot swallow the rest of the mail.
            if (!end_tag && dropped != dropped_tags.end()) {
                const std::size_t gt = next_gt.find(name_end);
                if (gt != std::string_view::npos) {
                    const std::size_t close =
                        end_tags[static_cast<std::size_t>(dropped - dropped_tags.begin())].find(gt +
                                                                                                1);
                    if (close != std::string_view::npos) {
                        out.push_back(' ');
                        pos = close + name.size() + 3;
                        continue;
                    }
                }
            }
            const std::size_t gt = next_gt.find(pos + 1);
            // With no ">" left, the "<" is plain text, as in "2 < 3".
            if (gt == std::string_view::npos) {
                out.push_back('<');
                ++pos;
                continue;
            }
            // "</p><p>" writes three line feeds in all, two here and one for the start tag.
            // tidy_text_lines cuts the run to two, which leaves one blank line between the
            // paragraphs.
            if (end_tag && in_table(block_tags, name) && gt == name_end)
                out.append("\n\n");
            // A block begins on a line of its own: "wrote:<blockquote>" must not run the
            // quoted text on from the line that introduces it.
            else if (!end_tag && (name == "br" || in_table(block_tags, name)))
                out.push_back('\n');
            else if (!in_table(inline_tags, name))
                out.push_back(' ');
            pos = gt + 1;
            continue;
        }
        if (c == '&') {
            std::size_t used = 0;
            if (html.substr(pos, 2) == "&#")
                used = numeric_reference(html, pos, out);
            if (used == 0)
                used = named_reference(html, pos, out);
            // Neither form fitted, as in "R&D", so the ampersand stands for itself and only one
            // byte is consumed.
            if (used == 0) {
                out.push_back('&');
                used = 1;
            }
            pos += used;
            continue;
        }
        out.push_back(c);
        ++pos;
    }
    return tidy_text_lines(out);
}

// Each line is rebuilt with its runs of spaces, tabs and no-break spaces as one space and its ends
// trimmed, while the line feeds between lines are limited to two in a row. White space around the
// whole text goes last.
std::string tidy_text_lines(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    int breaks = 0; // line feeds written in a row at the end of out
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view raw =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        std::string collapsed;
        collapsed.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size();) {
            std::size_t len = 0;
            if (is_tab_space_or_nbsp(raw, i, len)) {
                collapsed.push_back(' ');
                i += len;
                while (i < raw.size() && is_tab_space_or_nbsp(raw, i, len))
                    i += len;
            } else {
                collapsed.push_back(raw[i]);
                ++i;
            }
        }
        const std::string_view line = trim_blanks(collapsed);
        // A blank line writes nothing and leaves breaks as it is, so its line feed counts on from
        // the one before: "a\n \n\n\nb" becomes "a\n\nb".
        if (!line.empty()) {
            out.append(line);
            breaks = 0;
        }
        if (nl == std::string_view::npos)
            break;
        if (breaks < 2) {
            out.push_back('\n');
            ++breaks;
        }
        start = nl + 1;
    }
    return std::string(trim_white_space(out));
}

std::string strip_links_and_placeholders(std::string_view text)
{
    const std::string lowered = unicode::ascii_lower(text);
    // Each match of the expression contains one of these four texts, so a text without them can
    // skip it. Such a text comes back unchanged, without tidying.
    if (lowered.find("http") == std::string::npos && lowered.find("www.") == std::string::npos &&
        lowered.find("[image:") == std::string::npos && lowered.find("[cid:") == std::string::npos)
        return std::string(text);
    // A space in place of the link keeps the words on both sides apart, and tidying then merges it
    // with its neighbours.
    return tidy_text_lines(links_and_placeholders().replace_all(text, " "));
}

std::string strip_footer_lines(std::string_view text)
{
    constexpr std::size_t max_climb_line_chars = 60;
    const std::vector<std::string_view> lines = unicode::split_view(text, '\n');
    if (lines.size() < 4)
        return std::string(text);
    // Only the second half is searched, so a footer phrase near the top never cuts the message: of
    // 10 lines, those from index 5 on are tried, and the first match counts.
    const std::size_t middle = lines.size() / 2;
    std::optional<std::size_t> footer;
    for (std::size_t i = middle; i < lines.size(); ++i) {
        if (footer_line().is_match(lines[i])) {
            footer = i;
            break;
        }
    }
    if (!footer)
        return std::string(text);
    std::size_t cut = *footer;
    bool took_address = false;
    // Climbs from the footer over address lines and takes one more short line above them, such as
    // a sender's name. Of 10 lines with the footer at 8, an address at 7 and a name at 6, cut goes
    // to 7, then 6, and the loop ends. A blank line, a line of more than 60 characters or the
    // middle stops the climb, and a short line with no address below it is kept.
    while (cut > middle) {
        const std::string_view above = trim_blanks(lines[cut - 1]);
        if (above.empty() || unicode::char_count(above) > max_climb_line_chars)
            break;
        if (postal_address_line().is_match(above)) {
            --cut;
            took_address = true;
            continue;
        }
        if (took_address)
            --cut;
        break;
    }
    std::string kept;
    for (std::size_t i = 0; i < cut; ++i) {
        if (i > 0)
            kept.push_back('\n');
        kept.append(lines[i]);
    }
    return std::string(trim_white_space(kept));
}

// Moves rest past every piece it reads, so repeated calls walk through the text until none is
// left. The returned view points into the text behind rest, which must outlive it.
std::optional<std::string_view> next_nonblank_trimmed_line(std::string_view& rest,
                                                           std::string_view separator)
{
    while (!rest.empty()) {
        std::string_view piece;
        // An empty separator would be found at 0 each time and rest would never shrink, so it is
        // treated as not found and the whole rest is one piece.
        const std::size_t at = separator.empty() ? std::string_view::npos : rest.find(separator);
        if (at == std::string_view::npos) {
            piece = rest;
            rest = {};
        } else {
            piece = rest.substr(0, at);
            rest = rest.substr(at + separator.size());
        }
        const std::string_view trimmed = trim_white_space(piece);
        if (!trimmed.empty())
            return trimmed;
    }
    return std::nullopt;
}

std::vector<std::string> split_into_paragraphs(std::string_view text)
{
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the carriage return of a CR LF pair is dropped, which turns "\r\n\r\n" into the
        // "\n\n" that separates paragraphs. A lone carriage return stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        normalized.push_back(text[i]);
    }
    std::vector<std::string> paragraphs;
    std::string_view rest = normalized;
    // The pieces are views into normalized, which ends with this function, so each is copied.
    while (auto piece = next_nonblank_trimmed_line(rest, "\n\n"))
        paragraphs.emplace_back(*piece);
    return paragraphs;
}

std::string collapse_whitespace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = decode_at(text, pos);
        if (is_white_space(d.cp)) {
            in_word = false;
        } else {
            // The space is written before a word and not after it, so white space at either end
            // leaves nothing: "  a \n b " gives "a b".
            if (!in_word && !out.empty())
                out.push_back(' ');
            in_word = true;
            out.append(text.substr(pos, d.len));
        }
        pos += d.len;
    }
    return out;
}

std::string strip_reply_prefixes(std::string_view subject)
{
    static constexpr std::array<std::string_view, 7> markers = {"re", "fwd", "fw",  "aw",
                                                                "sv", "wg",  "antw"};
    std::string_view rest = trim_blanks(subject);
    bool again = true;
    // Each round removes one marker with its colon and then tries all markers again, so "Re: Fwd:
    // Hello" loses both and ends as "hello".
    while (again) {
        again = false;
        rest = unicode::trim_white_space_start(rest);
        for (auto marker : markers) {
            if (!unicode::istarts_with_ascii(rest, marker))
                continue;
            std::size_t i = marker.size();
            if (i < rest.size() && rest[i] == '[') {
                std::size_t j = i + 1;
                while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9')
                    ++j;
                // A counter as in "Re[2]:" is stepped over only when it has at least one digit and
                // its closing bracket. Otherwise i stays at the "[", no colon is found there, and
                // the text is kept.
                if (j > i + 1 && j < rest.size() && rest[j] == ']')
                    i = j + 1;
            }
            const std::string_view after = unicode::trim_white_space_start(rest.substr(i));
            // The colon is what makes a marker count: "Review" starts with "re" but is left alone.
            // It also makes the order of the markers free, since "fw" fits the start of "Fwd:" but
            // is followed by "d".
            if (!after.empty() && after.front() == ':') {
                rest = after.substr(1);
                again = true;
                break;
            }
        }
    }
    // Lowering the whole rest makes subjects that differ only in case or reply prefixes come out
    // equal.
    const std::string lowered = to_lower_unicode(rest);
    return std::string(trim_blanks(lowered));
}

} // namespace wh::core
