#pragma once
// What a browser would make of a rendered body, read back with a real HTML parser: every
// element, attribute and style text that could run script, navigate by itself or load
// something. Text is free to say anything. Shared by the reader's tests and its fuzz target.

#include "platform/regex.hpp"
#include "reader/urls.hpp"

#include <algorithm>
#include <cctype>
#include <gumbo.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::test {

class Readback {
public:
    explicit Readback(std::string_view body)
    {
        GumboOptions options = kGumboDefaultOptions;
        options.fragment_context = GUMBO_TAG_BODY;
        GumboOutput* output = gumbo_parse_with_options(&options, body.data(), body.size());
        walk(*output->root);
        gumbo_destroy_output(&options, output);
    }
    const std::vector<std::string>& problems() const { return problems_; }

private:
    // Style reads a carriage return and a form feed as a line feed.
    static bool line_break(char c) { return c == '\n' || c == '\r' || c == '\f'; }

    // End of the escape whose backslash stands at `i`, not before a line break: up to six hex
    // digits with the one white space after them, a line break too (a carriage return and line
    // feed count as one), or else the whole character after the backslash.
    static std::size_t escape_end(std::string_view text, std::size_t i)
    {
        std::size_t j = i + 1;
        while (j < text.size() && j - i <= 6 && std::isxdigit(static_cast<unsigned char>(text[j])))
            ++j;
        if (j == i + 1) {
            for (++j; j < text.size() && (static_cast<unsigned char>(text[j]) & 0xc0) == 0x80;)
                ++j;
            return std::min(j, text.size());
        }
        if (text.substr(j, 2) == "\r\n")
            return j + 2;
        return j < text.size() && (text[j] == ' ' || text[j] == '\t' || line_break(text[j])) ? j + 1
                                                                                              : j;
    }

    // Style text as a browser tokenises it: comments go, and each string becomes "ok" when it
    // holds a data: or proxy address and "str" otherwise, so that only code is searched.
    // `declarations`: the text is a style attribute's, not a style sheet.
    void css(std::string_view text, bool declarations)
    {
        std::string code;
        for (std::size_t i = 0; i < text.size();) {
            if (text.substr(i, 2) == "/*") {
                auto end = text.find("*/", i + 2);
                i = end == std::string_view::npos ? text.size() : end + 2;
            } else if (text[i] == '"' || text[i] == '\'') {
                // A backslash carries the string on past a line break, and a hex escape takes
                // the white space after it, so only a bare line break ends a string early.
                std::size_t j = i + 1;
                while (j < text.size() && text[j] != text[i] && !line_break(text[j])) {
                    if (text[j] != '\\')
                        ++j;
                    else if (text.substr(j + 1, 2) == "\r\n")
                        j += 3;
                    else if (j + 1 < text.size() && line_break(text[j + 1]))
                        j += 2;
                    else
                        j = escape_end(text, j);
                }
                auto content = text.substr(i + 1, std::min(j, text.size()) - i - 1);
                // A fragment names a part of this document and loads nothing from outside.
                bool ok = content.starts_with("data:") || content.starts_with("wh-img:") ||
                          content.starts_with("#");
                code += ok ? "\"ok\"" : "\"str\"";
                i = j < text.size() && text[j] == text[i] ? j + 1 : j;
            } else if (text[i] == '\\' && i + 1 < text.size() && !line_break(text[i + 1])) {
                // An escape outside strings stands for its character, always as part of a
                // name: an escaped ":" or "(" is no colon or bracket. A backslash before a line
                // break is no escape and stands alone.
                const auto in_name = [](unsigned c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'
                               ? static_cast<char>(c)
                               : '_';
                };
                const std::size_t end = escape_end(text, i);
                if (!std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
                    code += in_name(static_cast<unsigned char>(text[i + 1]));
                } else {
                    unsigned value = 0;
                    for (std::size_t j = i + 1;
                         j < end && std::isxdigit(static_cast<unsigned char>(text[j])); ++j)
                        value = value * 16 + std::stoi(std::string(1, text[j]), nullptr, 16);
                    code += value < 128 ? in_name(value) : '_';
                }
                i = end;
            } else {
                code += text[i++];
            }
        }
        // A function is a name with its "(" right after it; a name, a space and a bracket are
        // two things, as the browser's tokenizer reads them.
        static const wh::platform::Regex loads(
            "@import(?![-\\w]|[^\\x00-\\x7f])|(?<![-\\w@#]|[^\\x00-\\x7f])(expression\\(|url\\("
            "\\s*(?!\"ok\"|"
            "data:|wh-img:))",
            {.case_insensitive = true});
        if (auto m = loads.find(code))
            problems_.push_back("style loads: " + std::string(m->text()) + " in " + code);
        // Names run on through letters beyond ASCII, as a browser's tokenizer reads them, and
        // a name right after "@" or "#" is an at-rule's or a hash, not a function.
        // A string is a picture's address only as an option of image-set, image() or src()
        // itself, in a declaration: inside another function it makes the whole declaration
        // invalid, and a rule's selector (before any "{" of a style sheet) loads nothing.
        static const wh::platform::Regex picture_function(
            "(?<![-\\w@#]|[^\\x00-\\x7f])((-webkit-)?image-set|image|src)\\(",
            {.case_insensitive = true});
        for (const auto& m : picture_function.find_all(code)) {
            const auto before = std::string_view(code).substr(0, m.start());
            if (!declarations && before.find('{') == std::string_view::npos)
                continue;
            // What stands open inside: a bracket holds everything up to its "]", a ")" too.
            std::string open = "(";
            for (std::size_t i = m.end(); i < code.size() && !open.empty(); ++i) {
                // A block among the options makes the whole declaration invalid, and so does a
                // "}" that closes none; in a style sheet it ends the rule.
                if (code[i] == '{' || code[i] == '}')
                    break;
                if (code[i] == '(' || code[i] == '[')
                    open += code[i];
                else if ((code[i] == ')' && open.back() == '(') ||
                         (code[i] == ']' && open.back() == '['))
                    open.pop_back();
                else if (open.size() == 1 && code.compare(i, 5, "\"str\"") == 0)
                    problems_.push_back("style loads: picture string in " + code);
            }
        }
    }

    void walk(const GumboNode& node)
    {
        if (node.type != GUMBO_NODE_ELEMENT)
            return;
        const auto& e = node.v.element;
        std::string name = e.tag == GUMBO_TAG_UNKNOWN ? "unknown" : gumbo_normalized_tagname(e.tag);
        static const std::set<std::string> allowed = {
            "html",    "a",       "abbr",     "acronym",    "address", "article", "aside",  "b",
            "bdi",     "bdo",     "big",      "blockquote", "br",      "caption", "center", "cite",
            "code",    "col",     "colgroup", "dd",         "del",     "details", "dfn",    "div",
            "dl",      "dt",      "em",       "figcaption", "figure",  "font",    "footer", "h1",
            "h2",      "h3",      "h4",       "h5",         "h6",      "header",  "hgroup", "hr",
            "i",       "img",     "ins",      "kbd",        "li",      "main",    "mark",   "nav",
            "ol",      "p",       "pre",      "q",          "rp",      "rt",      "ruby",   "s",
            "samp",    "section", "small",    "span",       "strike",  "strong",  "style",  "sub",
            "summary", "sup",     "table",    "tbody",      "td",      "tfoot",   "th",     "thead",
            "time",    "tr",      "tt",       "u",          "ul",      "var",     "wbr"};
        // The reader's own toggle and button that fold quoted history.
        const auto attribute_of = [&](const char* wanted) -> std::string {
            const GumboAttribute* found = gumbo_get_attribute(&e.attributes, wanted);
            return found ? found->value : "";
        };
        const bool fold_toggle = name == "input" && attribute_of("type") == "checkbox" &&
                                 attribute_of("id") == "wrenhollow-fold" &&
                                 e.attributes.length == 3;
        const bool fold_button = name == "label" && attribute_of("for") == "wrenhollow-fold";
        if (e.tag_namespace != GUMBO_NAMESPACE_HTML ||
            !(allowed.contains(name) || fold_toggle || fold_button))
            problems_.push_back("element " + name);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            std::string attribute = a->name;
            std::string value = a->value;
            if (attribute.starts_with("on") || attribute == "srcdoc" || attribute == "srcset" ||
                attribute == "formaction" || attribute == "action" || attribute == "http-equiv" ||
                attribute == "poster" || attribute == "data")
                problems_.push_back("attribute " + attribute);
            auto scheme = wh::reader::url_scheme(value);
            if (attribute == "href" && !value.starts_with('#') &&
                !(scheme == "https" || scheme == "http" || scheme == "mailto" || scheme == "tel"))
                problems_.push_back("link " + value);
            // A fragment reference is the page itself, which the policy keeps from loading.
            if ((attribute == "src" || attribute == "background") && !value.starts_with("data:") &&
                !value.starts_with("wh-img:") && !value.starts_with('#'))
                problems_.push_back("picture " + value);
            if (attribute == "style")
                css(value, true);
        }
        if (name == "style") {
            for (unsigned i = 0; i < e.children.length; ++i) {
                const auto* kid = static_cast<const GumboNode*>(e.children.data[i]);
                if (kid->type == GUMBO_NODE_TEXT)
                    css(kid->v.text.text, false);
            }
        }
        for (unsigned i = 0; i < e.children.length; ++i)
            walk(*static_cast<const GumboNode*>(e.children.data[i]));
    }

    std::vector<std::string> problems_;
};

// The content of a rendered document's body element; the whole text when it has none.
inline std::string_view rendered_body(std::string_view html)
{
    auto start = html.find("<body class=\"");
    if (start == std::string_view::npos)
        return html;
    start = html.find("\">", start);
    if (start == std::string_view::npos)
        return html;
    start += 2;
    const auto end = html.rfind("</body>");
    return html.substr(start,
                       (end == std::string_view::npos || end < start ? html.size() : end) - start);
}

} // namespace wh::test
