/*
 * Turns Markdown text into HTML or plain text in two stages. A line-by-line parser first cuts the
 * text into blocks, and each block is then rendered, its inline marks handled one line at a time.
 * Inline rendering escapes the text first, puts finished code spans and links into a side list
 * with numbered markers in their place, styles what is left, and finally swaps the markers back.
 * Quotes are the recursive part: their text goes through the whole conversion again with a depth
 * count that bounds the recursion. Plain text is made from the inline HTML by dropping its tags,
 * so both outputs read the marks alike.
 */
#include "core/markdown.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace wh::core {

namespace {

// Quotes deeper than this are rendered flat instead of being parsed again.
constexpr int max_quote_depth = 31;

enum class BlockKind { Paragraph, Heading, List, Quote, Code };

// Which fields count depends on `kind`. A quote fills both `lines` and `text`: the joined text is
// parsed again, while the separate lines serve the flat rendering at the depth limit.
struct Block {
    BlockKind kind = BlockKind::Paragraph;
    std::vector<std::string> lines; // paragraph lines, list items
    std::string text;               // heading, quote and code text
    int level = 0;                  // heading level
    bool ordered = false;           // list kind
};

// `substr` clamps its length, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// A numeric character is taken as one that is alphanumeric but not alphabetic, which also lets in
// digits of other scripts. Empty text is not numeric, so ". x" does not become a list item.
bool is_numeric_text(std::string_view text)
{
    if (text.empty())
        return false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = unicode::decode_at(text, pos);
        if (!unicode::is_alphanumeric(d.cp) || unicode::is_alphabetic(d.cp))
            return false;
        pos += d.len;
    }
    return true;
}

// At most one of `paragraph_`, `list_` and `quote_` is open at a time, and none while `in_code_`
// is set. Each branch of `line` must close the others before it opens its own, since a block
// reaches `blocks_` when it closes and would otherwise come out in the wrong order.
class Parser {
public:
    // For one use per Parser, as the blocks are moved out at the end. Empty input passes one empty
    // line and gives no blocks.
    std::vector<Block> parse(std::string_view markdown)
    {
        std::string text;
        text.reserve(markdown.size());
        for (std::size_t i = 0; i < markdown.size(); ++i) {
            // Only a CR directly before LF is dropped; a lone CR stays in its line and does not
            // end it.
            if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n')
                continue;
            text.push_back(markdown[i]);
        }
        std::size_t start = 0;
        while (true) {
            const std::size_t nl = text.find('\n', start);
            line(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos
                                                                              : nl - start));
            if (nl == std::string::npos)
                break;
            start = nl + 1;
        }
        // A fence that is never closed still yields its block, so the code up to the end of the
        // text is kept.
        if (in_code_) {
            blocks_.push_back(std::move(code_));
            in_code_ = false;
        }
        close_paragraph();
        close_list();
        close_quote();
        return std::move(blocks_);
    }

private:
    void line(std::string_view raw)
    {
        const std::string_view trimmed = trim_white_space(raw);
        // This test comes before the `in_code_` one so that a fence can end the block. Whatever
        // follows the three backticks is dropped, on an opening fence and a closing one alike.
        if (trimmed.size() > 2 && starts_with(trimmed, "```")) {
            if (in_code_) {
                blocks_.push_back(std::move(code_));
                in_code_ = false;
            } else {
                close_paragraph();
                close_list();
                close_quote();
                code_ = Block{BlockKind::Code, {}, {}, 0, false};
                code_lines_ = 0;
                in_code_ = true;
            }
            return;
        }
        if (in_code_) {
            // The count, not whether the text is empty, decides on the newline: a block whose
            // first line is blank must keep it, so the lines "" and "a" give "\na". The raw line
            // is appended to keep its indentation.
            if (code_lines_++ > 0)
                code_.text.push_back('\n');
            code_.text.append(raw);
            return;
        }
        // A blank line ends a list too, so "1. a", a blank line and "2. b" make two lists of one
        // item each.
        if (trimmed.empty()) {
            close_quote();
            close_paragraph();
            close_list();
            return;
        }
        if (trimmed.front() == '>') {
            close_paragraph();
            close_list();
            if (!quote_)
                quote_ = Block{BlockKind::Quote, {}, {}, 0, false};
            // Only one ">" is removed here. For ">> a" the stored line is "> a", which becomes an
            // inner quote when the text is parsed again. A lone ">" stores an empty line, which
            // separates paragraphs inside the quote.
            quote_->lines.emplace_back(trim_white_space(trimmed.substr(1)));
            return;
        }
        close_quote();
        std::size_t hashes = 0;
        while (hashes < trimmed.size() && trimmed[hashes] == '#')
            ++hashes;
        // One to six "#" signs and a space are required; "#a" and seven signs fall through to the
        // paragraph.
        if (hashes >= 1 && hashes <= 6 && hashes < trimmed.size() && trimmed[hashes] == ' ') {
            close_paragraph();
            close_list();
            blocks_.push_back(Block{BlockKind::Heading,
                                    {},
                                    std::string(trimmed.substr(hashes + 1)),
                                    static_cast<int>(hashes),
                                    false});
            return;
        }
        // The space is part of each marker, so "**bold** text" is not taken for an item. The size
        // is counted in bytes: the bullet with its space takes four.
        for (std::string_view marker : {"- ", "* ", "+ ", "\u2022 "}) {
            if (starts_with(trimmed, marker)) {
                item(false, trimmed.substr(marker.size()));
                return;
            }
        }
        // For "12. x" the dot is at 2, the text before it is numeric, and the item begins at 4.
        // "3.14 is" fails because no space follows the dot. The number itself is not kept.
        const std::size_t dot = trimmed.find('.');
        if (dot != std::string_view::npos && is_numeric_text(trimmed.substr(0, dot)) &&
            dot + 1 < trimmed.size() && trimmed[dot + 1] == ' ') {
            item(true, trimmed.substr(dot + 2));
            return;
        }
        close_list();
        if (!paragraph_)
            paragraph_ = Block{BlockKind::Paragraph, {}, {}, 0, false};
        paragraph_->lines.emplace_back(trimmed);
    }

    void item(bool ordered, std::string_view text)
    {
        close_paragraph();
        // A change between bullets and numbers starts a new list, as a block holds a single
        // `ordered` flag.
        if (list_ && list_->ordered != ordered)
            close_list();
        if (!list_)
            list_ = Block{BlockKind::List, {}, {}, 0, ordered};
        list_->lines.emplace_back(text);
    }

    void close_paragraph() { close(paragraph_); }
    void close_list() { close(list_); }
    void close_quote()
    {
        if (!quote_)
            return;
        std::string joined;
        for (std::size_t i = 0; i < quote_->lines.size(); ++i) {
            if (i > 0)
                joined.push_back('\n');
            joined.append(quote_->lines[i]);
        }
        quote_->text = std::move(joined);
        close(quote_);
    }
    void close(std::optional<Block>& block)
    {
        if (block) {
            blocks_.push_back(std::move(*block));
            block.reset();
        }
    }

    std::vector<Block> blocks_;
    std::optional<Block> paragraph_;
    std::optional<Block> list_;
    std::optional<Block> quote_;
    Block code_;
    std::size_t code_lines_ = 0;
    bool in_code_ = false;
};

// Each marker is an index into the side list between two of these characters. `inline_html` strips
// the character from its input; otherwise typed text could pose as a marker.
constexpr char marker_char = '\x01';

void append_marker(std::string& out, std::size_t index)
{
    out.push_back(marker_char);
    out.append(std::to_string(index));
    out.push_back(marker_char);
}

// Code spans and link start tags are set aside so that later steps cannot touch them.
std::string code_spans(std::string_view text, std::vector<std::string>& aside)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // A backtick followed by another cannot open a span, but the second one can: "``a``" gives
        // a literal backtick, the span "a", and a literal backtick. An opening backtick without a
        // partner stays as text.
        if (text[i] == '`' && i + 1 < text.size() && text[i + 1] != '`') {
            const std::size_t close = text.find('`', i + 1);
            if (close != std::string_view::npos) {
                aside.push_back("<code>" + std::string(text.substr(i + 1, close - i - 1)) +
                                "</code>");
                append_marker(out, aside.size() - 1);
                i = close + 1;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string styled(std::string_view text);

// A link is set aside whole, its label styled on its own: a marker in the label pairs neither
// with one outside the link nor with one in its address.
std::string links(std::string_view text, std::vector<std::string>& aside)
{
    // The positions asked of these three searches never go down as the loop advances, and a hit
    // found from an earlier position still holds for a later one that has not passed it. Keep both
    // true if the loop changes.
    auto next_close = unicode::cached([text](std::size_t from) { return text.find(']', from); });
    // An address ends at any white space, a no-break space as much as a plain one.
    auto next_url_end = unicode::cached([text](std::size_t from) {
        while (from < text.size() && text[from] != ')') {
            const auto d = unicode::decode_at(text, from);
            if (is_white_space(d.cp))
                break;
            from += d.len;
        }
        return from;
    });
    auto next_marker =
        unicode::cached([text](std::size_t from) { return text.find(marker_char, from); });
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '[') {
            const std::size_t close = next_close.find(i + 1);
            // The label runs to the first "]", must not be empty, and needs "(" right after it.
            // Otherwise the "[" is copied and the scan goes on from the next character.
            if (close != std::string_view::npos && close > i + 1 && close + 1 < text.size() &&
                text[close + 1] == '(') {
                const std::size_t url_start = close + 2;
                const std::size_t end = next_url_end.find(url_start);
                const std::string_view url = text.substr(url_start, end - url_start);
                bool scheme_ok = false;
                for (std::string_view scheme : {"https://", "http://", "mailto:"})
                    if (starts_with(url, scheme) && url.size() > scheme.size())
                        scheme_ok = true;
                // An address holding a code span is no address: its markup would land inside
                // the attribute.
                if (next_marker.find(url_start) < end)
                    scheme_ok = false;
                // The address must have stopped at ")": one that ran into white space or the end
                // of the text leaves the whole construct as plain characters.
                if (scheme_ok && end < text.size() && text[end] == ')') {
                    aside.push_back("<a href=\"" + std::string(url) + "\">" +
                                    styled(text.substr(i + 1, close - i - 1)) + "</a>");
                    append_marker(out, aside.size() - 1);
                    i = end + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string strong(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 2) == "**") {
            // The first "*" after the opening pair must begin the closing pair, so bold text
            // cannot hold an asterisk: "**a*b**" stays as typed, and so does "****".
            const std::size_t star = text.find('*', i + 2);
            if (star != std::string_view::npos && star > i + 2 && text.substr(star, 2) == "**") {
                out.append("<strong>");
                out.append(text.substr(i + 2, star - i - 2));
                out.append("</strong>");
                i = star + 2;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Tells whether a character just outside a delimiter keeps it from opening or closing emphasis.
// This leaves "snake_case_name" and "2*3*4" alone. An underscore blocks both delimiters, an
// asterisk only its own kind.
bool blocks_delimiter(char32_t cp, char delimiter)
{
    return unicode::is_alphanumeric(cp) || cp == 0x200C || cp == 0x200D || cp == U'_' ||
           (delimiter == '*' && cp == U'*');
}

// Whether the text closes every tag it opens, and no other: a pair of markers around a text
// that is not would cross the bold or italic text written before it ("_a **b_ c**").
bool balanced(std::string_view text)
{
    int depth = 0;
    for (std::size_t at = text.find('<'); at != std::string_view::npos;
         at = text.find('<', at + 1)) {
        depth += at + 1 < text.size() && text[at + 1] == '/' ? -1 : 1;
        // The early exit matters, since a closing tag followed by an opening one would sum to
        // zero. In "<strong>a _b</strong> c_" the text between the underscores reaches -1 here, so
        // they stay literal.
        if (depth < 0)
            return false;
    }
    return depth == 0;
}

std::string emphasis(std::string_view text, char delimiter)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == delimiter) {
            const bool before_ok =
                i == 0 || !blocks_delimiter(unicode::decode_before(text, i).cp, delimiter);
            bool after_ok = false;
            if (before_ok && i + 1 < text.size()) {
                const auto next = unicode::decode_at(text, i + 1);
                after_ok = text[i + 1] != delimiter && !is_white_space(next.cp);
            }
            if (after_ok) {
                // Only the nearest delimiter is tried as the closing one. In "_a_b_" it is the one
                // before "b", which blocks it, so all three underscores stay as text.
                const std::size_t close = text.find(delimiter, i + 1);
                if (close != std::string_view::npos &&
                    (close + 1 >= text.size() ||
                     !blocks_delimiter(unicode::decode_at(text, close + 1).cp, delimiter)) &&
                    balanced(text.substr(i + 1, close - i - 1))) {
                    out.append("<em>");
                    out.append(text.substr(i + 1, close - i - 1));
                    out.append("</em>");
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Bold, then italic with "*", then with "_".
std::string styled(std::string_view text)
{
    return emphasis(emphasis(strong(text), '*'), '_');
}

// Puts the set-aside HTML back. A link's entry is restored again for the code spans in its label;
// that goes one level deep, because code entries are appended as they are and an accepted address
// holds no marker.
std::string restore(std::string_view text, const std::vector<std::string>& aside)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == marker_char) {
            const std::size_t close = text.find(marker_char, i + 1);
            if (close != std::string_view::npos) {
                const std::string_view digits = text.substr(i + 1, close - i - 1);
                std::size_t index = 0;
                const auto [end, ec] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), index);
                if (ec == std::errc() && end == digits.data() + digits.size() &&
                    index < aside.size()) {
                    // A link's label may hold code spans of its own.
                    if (aside[index].starts_with("<a "))
                        out.append(restore(aside[index], aside));
                    else
                        out.append(aside[index]);
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string inline_html(std::string_view text)
{
    // The marker character is reserved for set-aside spans.
    std::string source;
    for (char c : text)
        if (c != marker_char)
            source.push_back(c);
    std::vector<std::string> aside;
    // Escaping comes first, or it would destroy the tags added afterwards. Code spans come before
    // links so that brackets inside code are not read as a link.
    std::string html = code_spans(escape_html(source), aside);
    // For "`x` [y](u)" with an accepted address u, entry 0 is the code span and entry 1 the link,
    // and `styled` sees just two markers with a space between. `links` fills `aside` before
    // `restore` reads it.
    return restore(styled(links(html, aside)), aside);
}

// A link keeps its label and loses its address. Tags must go before unescaping: a "<" typed by the
// user is still an entity at that point and would otherwise be cut as a tag.
std::string inline_plain(std::string_view text)
{
    const std::string html = inline_html(text);
    std::string kept;
    bool in_tag = false;
    for (char c : html) {
        if (c == '<')
            in_tag = true;
        else if (c == '>' && in_tag)
            in_tag = false;
        else if (!in_tag)
            kept.push_back(c);
    }
    return unescape_html(kept);
}

// Each line is rendered on its own, so emphasis or a link cannot run across a line break. The
// separator is added unrendered, which lets "<br>" through as markup.
template <typename F>
std::string join_lines(const std::vector<std::string>& lines, std::string_view sep, F render)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out.append(sep);
        out.append(render(lines[i]));
    }
    return out;
}

} // namespace

std::string markdown_to_html(std::string_view markdown, int depth)
{
    std::string out;
    for (const Block& block : Parser().parse(markdown)) {
        switch (block.kind) {
        case BlockKind::Paragraph:
            out += "<p>" + join_lines(block.lines, "<br>", inline_html) + "</p>";
            break;
        case BlockKind::Heading: {
            const std::string level = std::to_string(block.level);
            out += "<h" + level + ">" + inline_html(block.text) + "</h" + level + ">";
            break;
        }
        case BlockKind::List:
            out += block.ordered ? "<ol>" : "<ul>";
            for (const auto& item : block.lines)
                out += "<li>" + inline_html(item) + "</li>";
            out += block.ordered ? "</ol>" : "</ul>";
            break;
        case BlockKind::Quote:
            // At the limit the quote's lines are rendered inline only, and any further ">" signs
            // come out as text.
            if (depth < max_quote_depth)
                out += "<blockquote>" + markdown_to_html(block.text, depth + 1) + "</blockquote>";
            else
                out += "<blockquote><p>" + join_lines(block.lines, "<br>", inline_html) +
                       "</p></blockquote>";
            break;
        case BlockKind::Code:
            out += "<pre><code>" + escape_html(block.text) + "</code></pre>";
            break;
        }
    }
    return out;
}

std::string markdown_to_plain_text(std::string_view markdown, int depth)
{
    std::string out;
    // A flag rather than a test for empty output: a first block that renders to nothing, such as a
    // lone ">", still gets the blank line after it.
    bool first = true;
    for (const Block& block : Parser().parse(markdown)) {
        if (!first)
            out += "\n\n";
        first = false;
        switch (block.kind) {
        case BlockKind::Paragraph:
            out += join_lines(block.lines, "\n", inline_plain);
            break;
        case BlockKind::Heading:
            out += inline_plain(block.text);
            break;
        case BlockKind::List:
            for (std::size_t i = 0; i < block.lines.size(); ++i) {
                if (i > 0)
                    out += "\n";
                // Items are numbered from 1 whatever the source said, so "5. a" and "6. b" become
                // "1. a" and "2. b".
                out += block.ordered ? std::to_string(i + 1) + ". " : std::string("\u2022 ");
                out += inline_plain(block.lines[i]);
            }
            break;
        case BlockKind::Quote:
            if (depth < max_quote_depth)
                out += markdown_to_plain_text(block.text, depth + 1);
            else
                out += join_lines(block.lines, "\n", inline_plain);
            break;
        case BlockKind::Code:
            out += block.text;
            break;
        }
    }
    return out;
}

} // namespace wh::core
