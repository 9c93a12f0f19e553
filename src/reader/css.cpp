#include "reader/css.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "reader/addresses.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace wh::reader {

namespace {

using core::unicode::hex_digit_value;

bool is_name_start(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c >= 0x80;
}
bool is_name_char(unsigned char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_css_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Style reads a carriage return and a form feed as a line feed before anything else.
bool is_css_line_break(char c)
{
    return c == '\n' || c == '\f' || c == '\r';
}

// CSS escapes resolved: "\" and one to six hex digits (plus one white space after them), a
// backslash before a line break dropped, a backslash before anything else standing for it.
std::string resolve_escapes(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size())
            break;
        if (is_css_line_break(text[i + 1])) {
            i += text.substr(i + 1, 2) == "\r\n" ? 2 : 1;
            continue;
        }
        std::size_t j = i + 1;
        char32_t cp = 0;
        while (j < text.size() && j - (i + 1) < 6 && hex_digit_value(text[j]) >= 0)
            cp = cp * 16 + hex_digit_value(text[j++]);
        if (j == i + 1) {
            out += text[i + 1];
            ++i;
            continue;
        }
        if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            cp = 0xfffd;
        core::unicode::append_utf8(out, cp);
        if (text.substr(j, 2) == "\r\n")
            ++j;
        if (j < text.size() && is_css_space(text[j]))
            ++j;
        i = j - 1;
    }
    return out;
}

class Scanner {
public:
    Scanner(RenderState& state, const PictureContext& context, std::string_view text)
        : state_(state), context_(context), text_(text)
    {
        out_.reserve(text.size());
    }

    std::string run()
    {
        while (pos_ < text_.size())
            step();
        return std::move(out_);
    }

private:
    // End of the escape whose backslash stands at `i`. The white space that ends a hex escape
    // belongs to it, a line break included, and so does a line break the backslash carries
    // on (a carriage return and line feed count as one).
    std::size_t escape_end(std::size_t i) const
    {
        std::size_t j = i + 1;
        while (j < text_.size() && j - (i + 1) < 6 && hex_digit_value(text_[j]) >= 0)
            ++j;
        if (j == i + 1)
            return text_.substr(j, 2) == "\r\n" ? j + 2 : j + 1;
        if (text_.substr(j, 2) == "\r\n")
            return j + 2;
        return j < text_.size() && is_css_space(text_[j]) ? j + 1 : j;
    }

    // End of a string that starts at `start` (a quote): just after its closing quote, or at
    // an unescaped line feed or the end of the text.
    std::size_t string_end(std::size_t start) const
    {
        char quote = text_[start];
        std::size_t i = start + 1;
        while (i < text_.size()) {
            char c = text_[i];
            if (c == '\\') {
                i = escape_end(i);
                continue;
            }
            if (c == quote)
                return i + 1;
            // Browsers end a string at any line break, carriage return and form feed
            // included; reading on would hide what they read as live code.
            if (c == '\n' || c == '\r' || c == '\f')
                return i;
            ++i;
        }
        return text_.size();
    }

    std::optional<std::string> decide(std::string_view raw)
    {
        auto address = resolve_escapes(raw);
        return picture_source(state_, context_, core::trim_white_space(address), in_font_face_);
    }

    static std::string_view unquote(std::string_view s)
    {
        char quote = s.front();
        s.remove_prefix(1);
        if (!s.empty() && s.back() == quote)
            s.remove_suffix(1);
        return s;
    }

    void step()
    {
        const char c = text_[pos_];
        if (c == '"' || c == '\'') {
            auto end = string_end(pos_);
            auto str = text_.substr(pos_, end - pos_);
            pos_ = end;
            if (!functions_.empty() && (functions_.back() & judged) != 0) {
                auto answer = decide(unquote(str));
                out_ += answer ? quote_css_string(*answer) : "none";
            } else {
                out_ += str;
            }
            return;
        }
        if (c == '(') {
            push_function({});
            out_ += c;
            ++pos_;
            return;
        }
        // Inside a function or a bracket, a brace or a bracket opens a block of its own and
        // closes nothing else: style reads on to the ')' or ']' that closes it, however many
        // '}' stand before, and so does the scan.
        if ((!functions_.empty() && c == '{') || c == '[') {
            push_block(c == '{' ? brace_block : bracket_block);
            out_ += c;
            ++pos_;
            return;
        }
        if (c == ')' || (!functions_.empty() && (c == '}' || c == ']'))) {
            close(c == ')' ? paren : c == '}' ? brace_block : bracket_block);
            out_ += c;
            ++pos_;
            return;
        }
        if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
            auto close = text_.find("*/", pos_ + 2);
            auto end = close == std::string_view::npos ? text_.size() : close + 2;
            out_ += text_.substr(pos_, end - pos_);
            pos_ = end;
            return;
        }
        if (c == '\\' && !starts_escape(pos_)) {
            out_ += text_.substr(pos_, 2);
            pos_ = std::min(text_.size(), pos_ + 2);
            return;
        }
        if (c == ';') {
            font_face_pending_ = false;
            out_ += c;
            ++pos_;
            return;
        }
        if (c == '@') {
            at_rule();
            return;
        }
        if (c == '{') {
            if (font_face_pending_) {
                font_face_depth_ = depth_;
                in_font_face_ = true;
            }
            ++depth_;
            font_face_pending_ = false;
            clear_functions();
            out_ += c;
            ++pos_;
            return;
        }
        if (c == '}') {
            if (depth_ > 0)
                --depth_;
            if (in_font_face_ && depth_ == font_face_depth_)
                in_font_face_ = false;
            clear_functions();
            out_ += c;
            ++pos_;
            return;
        }
        if (is_name_start(static_cast<unsigned char>(c)) || c == '\\') {
            name();
            return;
        }
        out_ += c;
        ++pos_;
    }

    // A backslash that begins an escape (anything but a line break or the end of the text).
    bool starts_escape(std::size_t i) const
    {
        return i + 1 < text_.size() && !is_css_line_break(text_[i + 1]);
    }

    // End of a name that may hold escapes.
    std::size_t name_end(std::size_t i) const
    {
        while (i < text_.size()) {
            if (is_name_char(static_cast<unsigned char>(text_[i]))) {
                ++i;
            } else if (text_[i] == '\\' && starts_escape(i)) {
                i = escape_end(i);
            } else {
                break;
            }
        }
        return i;
    }

    void at_rule()
    {
        std::size_t start = pos_ + 1;
        std::size_t end = name_end(start);
        auto name = core::unicode::ascii_lower(resolve_escapes(text_.substr(start, end - start)));
        if (name == "import") {
            skip_import(end);
            out_ += ' ';
            return;
        }
        if (name == "font-face")
            font_face_pending_ = true;
        out_ += text_.substr(pos_, end - pos_);
        pos_ = end;
    }

    // Skips an import rule: to the first ';' outside parentheses (dropped too), or up to a
    // '}' or the end of the text.
    void skip_import(std::size_t i)
    {
        int parens = 0;
        while (i < text_.size()) {
            char c = text_[i];
            if (c == '"' || c == '\'') {
                i = string_end(i);
                continue;
            }
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '(')
                ++parens;
            else if (c == ')' && parens > 0)
                --parens;
            else if (c == ';' && parens == 0) {
                ++i;
                break;
            } else if (c == '}')
                break;
            ++i;
        }
        pos_ = std::min(i, text_.size());
    }

    void name()
    {
        std::size_t end = name_end(pos_);
        auto name = text_.substr(pos_, end - pos_);
        if (end >= text_.size() || text_[end] != '(') {
            out_ += name;
            pos_ = end;
            return;
        }
        // Escapes count as the letters they stand for ("u\\72 l(" is a url function), so
        // every spelling the browser reads as a loading function is caught.
        auto lowered = core::unicode::ascii_lower(resolve_escapes(name));
        if (lowered == "url") {
            url_function(end + 1);
            return;
        }
        // A picture function reads a plain string as a picture's address, and a variable can
        // bring one in from a custom property or its own fallback, where it was copied as
        // ordinary text; inside one a variable names no picture that could be judged.
        if (lowered == "var" && in_picture_function()) {
            skip_balanced(end + 1);
            out_ += "none";
            return;
        }
        if (lowered == "expression") {
            // Script in style from old Internet Explorer; nothing reads it any more, so it
            // goes whole rather than waiting for an engine that would.
            skip_balanced(end + 1);
            out_ += "none";
            return;
        }
        push_function(lowered);
        out_ += name;
        out_ += '(';
        pos_ = end + 1;
    }

    // The functions that take a bare string as a picture's address as well as a url(): the
    // picture sets, image() and src().
    static bool is_picture_function(const std::string& name)
    {
        return name == "image-set" || name == "-webkit-image-set" || name == "image" ||
               name == "src";
    }

    // Open picture functions are counted as functions open and close: looking through the
    // whole stack at every variable took minutes for style nested a hundred thousand deep.
    bool in_picture_function() const { return picture_functions_open_ > 0; }

    void push_function(const std::string& name)
    {
        const bool picture = is_picture_function(name);
        picture_functions_open_ += picture ? 1 : 0;
        functions_.push_back(picture ? paren | judged | picture_function : paren);
    }

    // A bracket, or a brace inside a function: a string in a block of a picture function is
    // judged as well.
    void push_block(std::uint8_t kind)
    {
        const std::uint8_t inherited = functions_.empty() ? 0 : (functions_.back() & judged);
        functions_.push_back(static_cast<std::uint8_t>(kind | inherited));
    }

    // Closes the innermost open function or block when `kind` is what closes it; a closer of
    // another kind is part of what stands inside and closes nothing.
    void close(std::uint8_t kind)
    {
        if (functions_.empty() || (functions_.back() & kind_mask) != kind)
            return;
        picture_functions_open_ -= (functions_.back() & picture_function) != 0 ? 1 : 0;
        functions_.pop_back();
    }

    void clear_functions()
    {
        functions_.clear();
        picture_functions_open_ = 0;
    }

    // Moves past the ')' that closes a function whose '(' ends just before `i`.
    void skip_balanced(std::size_t i)
    {
        int depth = 1;
        while (i < text_.size() && depth > 0) {
            char c = text_[i];
            if (c == '"' || c == '\'') {
                i = string_end(i);
                continue;
            }
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
            ++i;
        }
        pos_ = std::min(i, text_.size());
    }

    void url_function(std::size_t i)
    {
        while (i < text_.size() && is_css_space(text_[i]))
            ++i;
        std::string_view raw;
        if (i < text_.size() && (text_[i] == '"' || text_[i] == '\'')) {
            auto end = string_end(i);
            raw = unquote(text_.substr(i, end - i));
            auto close = text_.find(')', end);
            i = close == std::string_view::npos ? text_.size() : close + 1;
        } else {
            std::size_t start = i;
            while (i < text_.size() && text_[i] != ')')
                i += text_[i] == '\\' ? 2 : 1;
            i = std::min(i, text_.size());
            raw = text_.substr(start, i - start);
            if (i < text_.size())
                ++i;
        }
        pos_ = i;
        if (auto answer = decide(raw)) {
            out_ += "url(";
            out_ += quote_css_string(*answer);
            out_ += ')';
        } else {
            out_ += "none";
        }
    }

    RenderState& state_;
    const PictureContext& context_;
    std::string_view text_;
    std::size_t pos_ = 0;
    std::string out_;
    std::size_t depth_ = 0;
    bool font_face_pending_ = false;
    bool in_font_face_ = false;
    std::size_t font_face_depth_ = 0;
    // Each open function or bracket, and each block inside one: what closes it, whether a
    // string directly inside is a picture's address and whether it is a picture function.
    // All the scan needs of a function's name, so that style opening millions of parentheses
    // costs a byte each, not a name each.
    static constexpr std::uint8_t paren = 0;
    static constexpr std::uint8_t brace_block = 1;
    static constexpr std::uint8_t bracket_block = 2;
    static constexpr std::uint8_t kind_mask = 3;
    static constexpr std::uint8_t judged = 4;
    static constexpr std::uint8_t picture_function = 8;
    std::vector<std::uint8_t> functions_;
    std::size_t picture_functions_open_ = 0;
};

} // namespace

std::string quote_css_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\n':
        case '\f':
        case '\r':
            out += "\\a ";
            break;
        case '"':
            out += "\\22 ";
            break;
        case '<':
            out += "\\3c ";
            break;
        case '>':
            out += "\\3e ";
            break;
        case '\\':
            out += "\\5c ";
            break;
        default:
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string sanitize_css(RenderState& state, const PictureContext& context, std::string_view css)
{
    return Scanner(state, context, css).run();
}

} // namespace wh::reader
