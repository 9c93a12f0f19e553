/*
 * Rewrites mail HTML into a restricted set of elements and attributes, counting trackers and
 * cleaned links on the way. clean_html parses the document within a budget, and Writer walks the
 * resulting tree and writes fresh markup, so nothing is copied through without passing the lists
 * and checks here. Pictures, style text and link addresses each take their own path before an
 * element's start tag or content is written. RenderState collects the counts and removed names,
 * while the parse tree, the text runs and the input must all stay alive until the walk ends.
 */
#include "reader/rewrite.hpp"

#include "core/records.hpp"
#include "core/unicode.hpp"
#include "platform/memory.hpp"
#include "reader/addresses.hpp"
#include "reader/css.hpp"
#include "reader/document.hpp"
#include "reader/html_parse.hpp"
#include "reader/text_runs.hpp"
#include "reader/urls.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <gumbo.h>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace wh::reader {

namespace {

using core::unicode::ascii_lower;

// The comparison is exact, so callers pass lower-case names. Empty entries are skipped and an
// empty name matches nothing.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name)
{
    // Length and first letter first: most names differ in one of them.
    for (std::string_view n : names)
        if (n.size() == name.size() && !n.empty() && n[0] == name[0] && n == name)
            return true;
    return false;
}

// Elements in neither this list nor the removed one lose their tags but keep their contents: a
// form disappears while its paragraphs stay. If the array size is larger than the number of names,
// the rest are empty and match nothing.
constexpr std::array<std::string_view, 78> allowed_elements = {
    "a",       "abbr",     "acronym",    "address", "article", "aside",  "b",     "bdi",
    "bdo",     "big",      "blockquote", "br",      "caption", "center", "cite",  "code",
    "col",     "colgroup", "dd",         "del",     "details", "dfn",    "div",   "dl",
    "dt",      "em",       "figcaption", "figure",  "font",    "footer", "h1",    "h2",
    "h3",      "h4",       "h5",         "h6",      "header",  "hgroup", "hr",    "i",
    "img",     "ins",      "kbd",        "li",      "main",    "mark",   "nav",   "ol",
    "p",       "pre",      "q",          "rp",      "rt",      "ruby",   "s",     "samp",
    "section", "small",    "span",       "strike",  "strong",  "style",  "sub",   "summary",
    "sup",     "table",    "tbody",      "td",      "tfoot",   "th",     "thead", "time",
    "tr",      "tt",       "u",          "ul",      "var",     "wbr"};

// These go with everything inside them, because unwrapping a script, for example, would show its
// source as text. The list is consulted before the allowed one; "style" stands in both, so that
// full mode can keep it.
constexpr std::array<std::string_view, 24> removed_elements = {
    "script",   "title",     "iframe",   "frame",    "frameset", "object",  "embed",  "applet",
    "noscript", "noembed",   "noframes", "template", "svg",      "math",    "select", "textarea",
    "xmp",      "plaintext", "audio",    "video",    "canvas",   "picture", "map",    "style"};

// Strict mode writes these without any attributes, so its output has no links, pictures or styles.
constexpr std::array<std::string_view, 14> strict_elements = {
    "p", "br", "div", "span", "b", "i", "u", "em", "strong", "blockquote", "ul", "ol", "li", "pre"};

constexpr std::array<std::string_view, 13> global_attributes = {
    "style",  "class",   "id",         "dir",   "lang",   "title", "align",
    "valign", "bgcolor", "background", "width", "height", "border"};

// Written as a start tag alone, with neither children nor an end tag.
constexpr std::array<std::string_view, 5> void_elements = {"br", "col", "hr", "img", "wbr"};

// Searched for anywhere in a lower-cased address, so entries must be lower case. The last one
// matches a file called "pixel.gif" as well as a host name.
constexpr std::array<std::string_view, 10> tracker_fragments = {"list-manage.com/track/open",
                                                                "sendgrid.net/wf/open",
                                                                "mandrillapp.com/track/open",
                                                                "mailtrack.io/trace",
                                                                "r.superhuman.com",
                                                                "emltrk.com",
                                                                "google-analytics.com/collect",
                                                                "mailfoogae.appspot.com",
                                                                "track.hubspot.com",
                                                                "pixel."};

// Whatever is not listed is dropped, event handlers included. A link's own "target" and "rel" go
// this way too, and Writer::link later writes its own.
bool element_allows(std::string_view element, std::string_view attribute)
{
    if (one_of(global_attributes, attribute))
        return true;
    struct Extra {
        std::string_view element;
        std::array<std::string_view, 6> attributes;
    };
    // The first row for an element decides, so each element needs all its attributes in one row.
    // Shorter rows are padded with empty strings, which is why an empty attribute name is refused
    // explicitly below.
    static constexpr Extra extras[] = {
        {"a", {"href", "name"}},
        {"img", {"src", "alt", "hspace", "vspace"}},
        {"table", {"cellpadding", "cellspacing", "frame", "rules", "summary"}},
        {"td", {"colspan", "rowspan", "nowrap", "scope", "abbr", "headers"}},
        {"th", {"colspan", "rowspan", "nowrap", "scope", "abbr", "headers"}},
        {"col", {"span"}},
        {"colgroup", {"span"}},
        {"font", {"color", "face", "size"}},
        {"ol", {"start", "type", "reversed"}},
        {"ul", {"type"}},
        {"li", {"value", "type"}},
        {"blockquote", {"type"}},
        {"hr", {"size", "noshade", "color"}},
        {"br", {"clear"}},
        {"del", {"datetime"}},
        {"ins", {"datetime"}},
        {"time", {"datetime"}},
        {"details", {"open"}},
    };
    for (const auto& e : extras)
        if (e.element == element)
            return std::find(e.attributes.begin(), e.attributes.end(), attribute) !=
                       e.attributes.end() &&
                   !attribute.empty();
    return false;
}

// Covers the address-carrying attributes that element_allows lets through; one added there must be
// added here too, or its scheme goes unchecked.
bool is_address_attribute(std::string_view attribute)
{
    return attribute == "href" || attribute == "src" || attribute == "background";
}

// The scheme a browser would see: tabs and line breaks vanish and leading controls and spaces
// are skipped before the scheme is read ("java\tscript:" is a javascript: address).
bool has_allowed_scheme(std::string_view value)
{
    std::string squeezed;
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r')
            squeezed += c;
    std::string_view v = squeezed;
    while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20)
        v.remove_prefix(1);
    auto scheme = url_scheme(v);
    if (!scheme) {
        // A ':' before any '/', '?' or '#' that does not make a valid scheme is still not a
        // relative address a browser would resolve; refuse it.
        auto colon = v.find(':');
        // "a/b:c" passes because the slash comes before the colon, while "1x:y" is refused. A
        // value without a colon is relative and passes.
        return colon == std::string_view::npos || v.find_first_of("/?#") < colon;
    }
    // "cid" and "data" are let through for pictures; Writer::link narrows the choice again for
    // links.
    static constexpr std::array<std::string_view, 6> allowed = {"http", "https", "mailto",
                                                                "tel",  "cid",   "data"};
    return one_of(allowed, *scheme);
}

// Where an element's name stands in the lists above.
struct ElementKind {
    bool removed = false;
    bool allowed = false;
    bool strict = false;
    bool empty = false; // a void element
};

// The values follow the field order of ElementKind. All four are bool, so a swapped pair would
// still compile.
ElementKind kind_of_name(std::string_view name)
{
    return {one_of(removed_elements, name), one_of(allowed_elements, name),
            one_of(strict_elements, name), one_of(void_elements, name)};
}

// Looked up once per tag the parser knows, by name for the rest.
ElementKind kind_of(const GumboElement& element, std::string_view name)
{
    // Built once, on first use. The entry for the unknown tag is not read, since such elements are
    // judged by their own name below.
    static const auto known = [] {
        std::array<ElementKind, GUMBO_TAG_LAST> kinds{};
        for (int tag = 0; tag < GUMBO_TAG_LAST; ++tag)
            kinds[tag] = kind_of_name(gumbo_normalized_tagname(static_cast<GumboTag>(tag)));
        return kinds;
    }();
    if (element.tag < GUMBO_TAG_UNKNOWN)
        return known[element.tag];
    return kind_of_name(name);
}

// The parser has no name for a tag it does not know, so the name is cut from the source text:
// "<O:P class=x>" gives "o:p". That text points into the parsed input, which must still be alive.
// The piece is a copy because the call shortens it in place.
std::string element_name(const GumboElement& element)
{
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return ascii_lower(std::string_view(piece.data, piece.length));
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The pointer leads into the vector and may dangle once an attribute is added or removed, so
// callers finish reading before they change the list.
const std::string* find_attribute(const Attributes& attributes, std::string_view name)
{
    for (const auto& [n, v] : attributes)
        if (n == name)
            return &v;
    return nullptr;
}

// Replaces in place or appends, which keeps names unique as long as the list started that way.
void set_attribute(Attributes& attributes, std::string_view name, std::string value)
{
    for (auto& [n, v] : attributes) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    attributes.emplace_back(std::string(name), std::move(value));
}

void remove_attribute(Attributes& attributes, std::string_view name)
{
    std::erase_if(attributes, [&](const auto& a) { return a.first == name; });
}

// Exact spellings only: "1" and " 1PX " count, "1%" does not.
bool is_tiny_size(std::string_view value)
{
    auto v = ascii_lower(core::trim_white_space(value));
    return v == "0" || v == "1" || v == "0px" || v == "1px";
}

struct StyleVerdict {
    bool tiny = false;
    bool hidden = false;
};

// A plain split at semicolons is enough to look for a few simple declarations; this only judges
// the style and does not clean it, which is sanitize_css's part. The pieces are views into the
// lowered copy.
StyleVerdict judge_picture_style(std::string_view style)
{
    StyleVerdict verdict;
    auto lowered = ascii_lower(style);
    for (auto declaration : core::unicode::split_view(lowered, ';')) {
        auto colon = declaration.find(':');
        if (colon == std::string_view::npos)
            continue;
        auto name = core::trim_white_space(declaration.substr(0, colon));
        auto value = core::trim_white_space(declaration.substr(colon + 1));
        // The suffix is ten characters long, so "1px !important" is compared as "1px" after the
        // second trim.
        if (value.ends_with("!important"))
            value = core::trim_white_space(value.substr(0, value.size() - 10));
        // A bare "1" is left out, unlike for the width attribute, because a CSS length other than
        // zero needs a unit.
        if ((name == "width" || name == "height") &&
            (value == "0" || value == "0px" || value == "1px"))
            verdict.tiny = true;
        if (name == "display" && value.starts_with("none"))
            verdict.hidden = true;
    }
    return verdict;
}

// The registrable-looking part of a tracking picture's host.
std::string tracker_host(std::string_view address)
{
    auto slashes = address.find("//");
    if (slashes == std::string_view::npos)
        return {};
    auto rest = address.substr(slashes + 2);
    // The path is cut off before the '@' is looked for, so an '@' in the path cannot be taken for
    // the end of the user name.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    // An IPv6 address has colons of its own, so it ends at its bracket and not at the first colon.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        rest = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    auto host = ascii_lower(rest);
    auto labels = core::unicode::split_view(host, '.');
    if (labels.size() <= 2 || host.starts_with('['))
        return host;
    // A short label before a two-letter ending is taken as part of the suffix: "img.example.co.uk"
    // keeps three labels and gives "example.co.uk", while "img.example.com" keeps two. At least
    // three labels are present here, so the index below cannot go under zero.
    std::size_t keep = labels[labels.size() - 2].size() <= 3 && labels.back().size() == 2 ? 3 : 2;
    std::string out;
    for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
        if (!out.empty())
            out += '.';
        out += labels[i];
    }
    return out;
}

// The mail's own text does not reach the placeholder address, only a number formatted here. "
// 120px" is read as 120, values above 10000 are capped, and "50%" gives "0" because the whole text
// must be a number.
std::string picture_dimension(const std::string* value)
{
    if (!value)
        return "0";
    auto v = core::trim_white_space(*value);
    if (v.ends_with("px"))
        v.remove_suffix(2);
    double number = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
    // from_chars also reads "inf" and "nan", which the finiteness test turns away.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty() || !std::isfinite(number) ||
        number < 0)
        return "0";
    number = std::min(number, 10000.0);
    return fmt::format("{}", number);
}

// An empty SVG picture with the stated width and height, so the layout keeps its space when no
// source can be shown. It is percent-encoded to fit in an address.
std::string placeholder_picture(const Attributes& attributes)
{
    return "data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%"
           "20width%3D%22" +
           picture_dimension(find_attribute(attributes, "width")) + "%22%20height%3D%22" +
           picture_dimension(find_attribute(attributes, "height")) + "%22%2F%3E";
}

// Walks the tree by mutual recursion: children calls visit, visit calls element, and element calls
// children again. The state, pictures and runs are held by reference and must outlive the writer.
// One writer serves one document, since take moves the output away.
class Writer {
public:
    Writer(CleanMode mode, RenderState& state, const PictureContext& pictures, std::size_t size,
           const std::vector<std::string_view>& runs)
        : mode_(mode), state_(state), pictures_(pictures), runs_(runs)
    {
        // Only a starting capacity with a quarter to spare for escapes and added attributes: 1000
        // bytes of input reserve 1250.
        platform::reserve_prefaulted(out_, size + size / 4);
    }

    // Accepts document and element nodes alone; any other type would read the wrong member of the
    // node's union.
    void children(const GumboNode& node, std::size_t depth)
    {
        const GumboVector* kids =
            node.type == GUMBO_NODE_DOCUMENT ? &node.v.document.children : &node.v.element.children;
        for (unsigned i = 0; i < kids->length; ++i)
            visit(*static_cast<const GumboNode*>(kids->data[i]), depth + 1);
    }

    std::string take() { return std::move(out_); }

private:
    // Far deeper than the first pass lets through; a last guard for the call stack.
    static constexpr std::size_t max_walk_depth = 4096;

    void visit(const GumboNode& node, std::size_t depth)
    {
        switch (node.type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
            text(node.v.text.text);
            return;
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_COMMENT:
        case GUMBO_NODE_DOCUMENT:
        case GUMBO_NODE_TEMPLATE:
            return;
        case GUMBO_NODE_ELEMENT:
            // An element below the limit goes with its whole subtree. Text is still written at
            // that depth because it does not recurse.
            if (depth > max_walk_depth)
                return;
            element(node, depth);
            return;
        }
    }

    // A text node's or attribute's text with the parser's stand-ins put back; valid until the
    // next call.
    std::string_view restored(std::string_view text)
    {
        if (runs_.empty() || !has_stand_ins(text))
            return text;
        restored_.clear();
        restore_text_runs(text, runs_, restored_);
        return restored_;
    }

    // The parser has already decoded character references, so text must be escaped again on its
    // way out, either here or by linkify_text.
    void text(std::string_view parsed)
    {
        std::string_view text = restored(parsed);
        // Text without a '.' or '@' holds no address to link.
        if (mode_ == CleanMode::strict || open_links_ > 0 || !may_hold_address(text)) {
            // Inside an open link an address stays plain text, because HTML does not allow one
            // link within another.
            append_escaped(out_, text);
            return;
        }
        // The linked text is the escaped text when it found no address.
        auto linked = linkify_text(text, links_per_document - state_.linked_addresses);
        // The count lives in the state, so the allowance spans all text nodes and any further call
        // that shares the state. It must not pass links_per_document, or the subtraction above
        // wraps.
        state_.linked_addresses += linked.links.size();
        for (const auto& link : linked.links) {
            if (link.removed.empty())
                continue;
            ++state_.cleaned_link_count;
            state_.removed_link_parameters.insert(link.removed.begin(), link.removed.end());
        }
        out_ += linked.html;
    }

    // An element is dropped whole, unwrapped to its children, or written with filtered attributes.
    // Everything that can still reject it has to run before the '<' is written.
    void element(const GumboNode& node, std::size_t depth)
    {
        const auto& element = node.v.element;
        // Elements of SVG and MathML only live inside svg and math, which go whole.
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
            return;
        const std::string name = element_name(element);
        const ElementKind kind = kind_of(element, name);
        if (kind.removed && (mode_ == CleanMode::strict || name != "style"))
            return;
        bool allowed = mode_ == CleanMode::strict ? kind.strict : kind.allowed;
        if (!allowed) {
            // Unwrapped elements still add to the depth, since they use the call stack like the
            // others.
            children(node, depth);
            return;
        }

        Attributes attributes;
        if (mode_ == CleanMode::full) {
            for (unsigned i = 0; i < element.attributes.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(element.attributes.data[i]);
                std::string attribute = ascii_lower(a->name);
                if (!element_allows(name, attribute))
                    continue;
                std::string value(restored(a->value));
                if ((is_address_attribute(attribute) && !has_allowed_scheme(value)))
                    continue;
                // The first of several equal names wins, as in browsers, and names stay unique for
                // the helpers that stop at the first match.
                if (!find_attribute(attributes, attribute))
                    attributes.emplace_back(std::move(attribute), std::move(value));
            }
            // Judged before the style is cleaned, so a tracker is recognised by the style the mail
            // itself carried.
            if (name == "img" && !picture(attributes))
                return;
            if (const auto* background = find_attribute(attributes, "background")) {
                if (auto source = picture_source(state_, pictures_, *background, false))
                    set_attribute(attributes, "background", std::move(*source));
                else
                    remove_attribute(attributes, "background");
            }
            if (const auto* style = find_attribute(attributes, "style"))
                set_attribute(attributes, "style", sanitize_css(state_, pictures_, *style));
            // Identifiers with this prefix are kept for the reader's own page. Case and
            // surrounding spaces are ignored in the comparison.
            if (const auto* id = find_attribute(attributes, "id")) {
                auto lowered = ascii_lower(core::trim_white_space(*id));
                if (lowered.size() > 10 && lowered.starts_with("wrenhollow-"))
                    remove_attribute(attributes, "id");
            }
            if (name == "a")
                link(attributes);
        }

        out_ += '<';
        // Element and attribute names need no escaping: they matched a fixed list or were set
        // here. Values come from the mail and do.
        out_ += name;
        for (const auto& [n, v] : attributes) {
            out_ += ' ';
            out_ += n;
            out_ += "=\"";
            append_escaped(out_, v);
            out_ += '"';
        }
        out_ += '>';
        if (kind.empty)
            return;
        if (name == "style") {
            style_sheet(node);
        } else {
            // An HTML parser drops one line break right after "<pre>". If the tree's text still
            // starts with one, an extra is written so that the real one survives the next parse.
            if (name == "pre" && element.children.length > 0) {
                const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
                if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                    first->v.text.text[0] == '\n')
                    out_ += '\n';
            }
            // A counter and not a flag, so that leaving an inner link does not end the outer one.
            if (name == "a")
                ++open_links_;
            children(node, depth);
            if (name == "a")
                --open_links_;
        }
        out_ += "</";
        out_ += name;
        out_ += '>';
    }

    // False when the picture is a tracker and goes.
    bool picture(Attributes& attributes)
    {
        // These pointers are used up before set_attribute below can move the list.
        const std::string* width = find_attribute(attributes, "width");
        const std::string* height = find_attribute(attributes, "height");
        bool tiny = (width && is_tiny_size(*width)) || (height && is_tiny_size(*height));
        bool hidden = false;
        if (const auto* style = find_attribute(attributes, "style")) {
            auto verdict = judge_picture_style(*style);
            tiny = tiny || verdict.tiny;
            hidden = verdict.hidden;
        }
        const std::string* src_attribute = find_attribute(attributes, "src");
        std::string src = src_attribute ? *src_attribute : std::string();
        auto lowered = ascii_lower(src);
        bool tracker =
            std::any_of(tracker_fragments.begin(), tracker_fragments.end(),
                        [&](std::string_view f) { return lowered.find(f) != std::string::npos; });
        // Each such picture is counted, but a host is recorded only for a remote address: a hidden
        // picture without a source raises the count and names no host.
        if (tracker || tiny || hidden) {
            ++state_.tracker_count;
            auto address = classify_picture_address(src);
            if (address.kind == PictureKind::remote) {
                auto host = tracker_host(address.address);
                if (!host.empty())
                    state_.tracker_hosts.insert(std::move(host));
            }
            return false;
        }
        auto source = picture_source(state_, pictures_, src, false);
        // The placeholder reads width and height before the list changes, because arguments are
        // evaluated ahead of the call. A picture that stays thus has a source in any case.
        set_attribute(attributes, "src",
                      source ? std::move(*source) : placeholder_picture(attributes));
        return true;
    }

    // Takes the target away when it is not acceptable but leaves the element, so the link's text
    // is still shown.
    void link(Attributes& attributes)
    {
        const auto* href = find_attribute(attributes, "href");
        if (!href)
            return;
        std::string value(core::trim_white_space(*href));
        // A jump within the page keeps its address and gets no target, since it should not open a
        // new window.
        if (value.starts_with('#')) {
            set_attribute(attributes, "href", std::move(value));
            return;
        }
        auto scheme = url_scheme(value);
        // Relative, "cid" and "data" addresses end here, and so does "http:page", which lacks
        // "://".
        bool accepted =
            scheme &&
            (*scheme == "tel" || *scheme == "mailto" ||
             ((*scheme == "http" || *scheme == "https") && value.find("://") != std::string::npos));
        if (!accepted) {
            remove_attribute(attributes, "href");
            return;
        }
        if (auto stripped = strip_tracking_parameters(value)) {
            ++state_.cleaned_link_count;
            state_.removed_link_parameters.insert(stripped->removed.begin(),
                                                  stripped->removed.end());
            value = std::move(stripped->address);
        }
        set_attribute(attributes, "href", std::move(value));
        // The link opens apart from the reader, and the opened page gets neither a handle on this
        // window nor a referrer.
        set_attribute(attributes, "target", "_blank");
        set_attribute(attributes, "rel", "noopener noreferrer");
        set_attribute(attributes, "referrerpolicy", "no-referrer");
    }

    // The text nodes are joined first, so that sanitize_css sees the sheet as a whole and not in
    // pieces.
    void style_sheet(const GumboNode& node)
    {
        std::string css;
        const auto& kids = node.v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) {
            const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
            if (kid->type == GUMBO_NODE_TEXT || kid->type == GUMBO_NODE_WHITESPACE)
                css += restored(kid->v.text.text);
        }
        // Browsers do not decode character references inside a style element, so escaping would
        // spoil the CSS; protect_raw_text takes its place.
        out_ += protect_raw_text(sanitize_css(state_, pictures_, css));
    }

    CleanMode mode_;
    RenderState& state_;
    const PictureContext& pictures_;
    const std::vector<std::string_view>& runs_;
    std::string out_;
    // Backs the view that restored returns and is reused from call to call.
    std::string restored_;
    // Number of link elements open around the node being written; text adds no links of its own
    // while it is above zero.
    int open_links_ = 0;
};

} // namespace

// Throws ParseTooCostly when the parse runs out of memory or time, in which case no partial result
// is returned.
std::string clean_html(std::string_view html, CleanMode mode, RenderState& state,
                       const PictureContext& pictures, TextRuns runs)
{
    HtmlParseBudget budget;
    // 48 bytes for each byte of input, but at least 64 MiB: a 2 MiB mail gets 96 MiB, and the
    // floor applies below roughly 1.4 MB.
    budget.memory = std::max(std::size_t(64) << 20, html.size() * 48);
    GumboOptions options = kGumboDefaultOptions;
    // Parsed as though already inside a body.
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    // Runs of plain text reach the parser as one character each and are put back as the tree
    // is written.
    const auto stood_in = runs == TextRuns::stood_in ? stand_in_text_runs(html) : StoodInText{};
    // The tree's source pieces point into this text, so stood_in has to live until the writer is
    // done. With no runs replaced, the input is parsed directly.
    const std::string_view parsed_html = stood_in.runs.empty() ? html : stood_in.html;
    auto parsed = parse_html_within_budget(parsed_html, options, budget);
    if (!parsed)
        throw ParseTooCostly();
    // Sized by the original input and not the shortened one, because the runs come back in the
    // output.
    Writer writer(mode, state, pictures, html.size(), stood_in.runs);
    // A fragment parses into an html element that holds the fragment's nodes.
    writer.children(*parsed->output().root, 0);
    std::string result = writer.take();
    return result;
}

} // namespace wh::reader
