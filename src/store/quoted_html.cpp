#include "store/quoted_html.hpp"

#include "core/unicode.hpp"
#include "platform/html_parse.hpp"

#include <algorithm>
#include <array>
#include <gumbo.h>
#include <vector>

namespace wh::store {

namespace {

// Elements that act on the whole document, run, or hide what follows them; never quoted.
constexpr std::array<GumboTag, 14> left_out = {
    GUMBO_TAG_SCRIPT,   GUMBO_TAG_STYLE,    GUMBO_TAG_TEMPLATE, GUMBO_TAG_BASE,    GUMBO_TAG_META,
    GUMBO_TAG_LINK,     GUMBO_TAG_TITLE,    GUMBO_TAG_HEAD,     GUMBO_TAG_IFRAME,  GUMBO_TAG_FRAME,
    GUMBO_TAG_FRAMESET, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_NOEMBED,  GUMBO_TAG_NOFRAMES};

constexpr std::array<GumboTag, 18> void_tags = {
    GUMBO_TAG_AREA,     GUMBO_TAG_BASE,    GUMBO_TAG_BR,     GUMBO_TAG_COL,    GUMBO_TAG_EMBED,
    GUMBO_TAG_HR,       GUMBO_TAG_IMG,     GUMBO_TAG_INPUT,  GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK,
    GUMBO_TAG_META,     GUMBO_TAG_PARAM,   GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK,  GUMBO_TAG_WBR,
    GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_FRAME};

template <std::size_t N> bool one_of(const std::array<GumboTag, N>& tags, GumboTag tag)
{
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A name a browser reads back as the same single name.
bool plain_name(std::string_view name)
{
    if (name.empty() || !(ascii_letter(name[0]) || name[0] == '_'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' ||
               c == '.';
    });
}

void append_escaped(std::string& out, std::string_view text, bool attribute)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"' && attribute)
            out += "&quot;";
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            out += "&nbsp;";
            ++i;
        } else
            out += c;
    }
}

// The name an element is written under; empty when only its content is kept.
std::string element_name(const GumboElement& element)
{
    if (element.tag == GUMBO_TAG_XMP || element.tag == GUMBO_TAG_PLAINTEXT)
        return "pre";
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    GumboStringPiece original = element.original_tag;
    gumbo_tag_from_original_text(&original);
    std::string name = core::unicode::ascii_lower(std::string_view(original.data, original.length));
    return plain_name(name) ? name : std::string();
}

bool starts_with_line_break(const GumboElement& element)
{
    if (element.children.length == 0)
        return false;
    const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
    return (first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
           first->v.text.text[0] == '\n';
}

void open_tag(std::string& out, const std::string& name, const GumboElement& element)
{
    out += '<';
    out += name;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (!plain_name(attribute->name))
            continue;
        out += ' ';
        out += attribute->name;
        out += "=\"";
        append_escaped(out, attribute->value, true);
        out += '"';
    }
    out += '>';
    // The parser drops one line break right after these start tags; a text that begins with one
    // needs another in front to keep it.
    if ((element.tag == GUMBO_TAG_PRE || element.tag == GUMBO_TAG_TEXTAREA ||
         element.tag == GUMBO_TAG_LISTING || element.tag == GUMBO_TAG_XMP ||
         element.tag == GUMBO_TAG_PLAINTEXT) &&
        starts_with_line_break(element))
        out += '\n';
}

struct Open {
    const GumboElement* element;
    unsigned next = 0;
    std::string close; // the end tag, empty when the element's tags are left out
};

// Written with a stack of its own: mail nests deeper than a thread's stack allows recursion.
std::string write_children(const GumboElement& root)
{
    std::string out;
    std::vector<Open> stack{{&root, 0, {}}};
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next == top.element->children.length) {
            out += top.close;
            stack.pop_back();
            continue;
        }
        const auto* node = static_cast<const GumboNode*>(top.element->children.data[top.next++]);
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            append_escaped(out, node->v.text.text, false);
            break;
        case GUMBO_NODE_ELEMENT: {
            const GumboElement& element = node->v.element;
            if (element.tag_namespace != GUMBO_NAMESPACE_HTML || one_of(left_out, element.tag))
                break;
            const std::string name = element_name(element);
            if (name.empty()) {
                stack.push_back({&element, 0, {}});
                break;
            }
            open_tag(out, name, element);
            if (!one_of(void_tags, element.tag))
                stack.push_back({&element, 0, "</" + name + ">"});
            break;
        }
        default: // comments, templates, the document
            break;
        }
    }
    return out;
}

} // namespace

std::optional<std::string> quotable_html(std::string_view html)
{
    platform::HtmlParseBudget budget;
    budget.memory = std::max(std::size_t(64) << 20, html.size() * 48);
    // Parsed as the reader parses a body, so replying to a message meets the parser with the
    // same input it met showing it.
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    auto parsed = platform::parse_html_within_budget(html, options, budget);
    if (!parsed)
        return std::nullopt;
    // A fragment parses into an html element that holds the fragment's nodes.
    return write_children(parsed->output().root->v.element);
}

} // namespace wh::store
