#include "reader/structure.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/memory.hpp"
#include "platform/regex.hpp"
#include "reader/urls.hpp"

#include <algorithm>
#include <array>
#include <gumbo.h>
#include <initializer_list>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wh::reader {

namespace {

using core::unicode::ascii_lower;

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name)
{
    // Length and first letter first: most names differ in one of them.
    for (std::string_view n : names)
        if (n.size() == name.size() && !n.empty() && n[0] == name[0] && n == name)
            return true;
    return false;
}

// Elements that never hold content, or whose end tag is implied by what follows them: they
// add no nesting of their own.
constexpr std::array<std::string_view, 36> flat_elements = {
    "area", "base",  "br",     "col",   "embed",    "hr",      "img",   "input",  "link",
    "meta", "param", "source", "track", "wbr",      "keygen",  "p",     "li",     "dt",
    "dd",   "tr",    "td",     "th",    "tbody",    "thead",   "tfoot", "option", "optgroup",
    "rb",   "rt",    "rp",     "rtc",   "colgroup", "caption", "html",  "head",   "body"};

// Elements without content: they never stay open.
constexpr std::array<std::string_view, 15> void_elements = {
    "area", "base", "br",  "col",    "embed", "hr",  "img",   "input",
    "link", "meta", "param", "source", "track", "wbr", "keygen"};

// Formatting elements the parser re-opens in every block while they stay unclosed.
constexpr std::array<std::string_view, 14> formatting_elements = {
    "a",    "b", "big",   "code",   "em",     "font", "i",
    "nobr", "s", "small", "strike", "strong", "tt",   "u"};

// A name the parser has no tag of its own for.
bool unknown_to_parser(std::string_view name)
{
    return gumbo_tagn_enum(name.data(), static_cast<unsigned>(name.size())) == GUMBO_TAG_UNKNOWN;
}

// Elements whose content the tokenizer reads as raw text up to their own end tag.
constexpr std::array<std::string_view, 9> raw_text_elements = {
    "script", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "textarea", "title"};

struct Attribute {
    std::string name;
    std::string value;    // with the basic entities decoded
    std::string_view raw; // as written, with its leading white space
};

struct Tag {
    std::size_t end = 0; // just after '>' (or the end of the text)
    std::string name;    // lower-cased
    bool closing = false;
    std::vector<Attribute> attributes;
    std::size_t attribute_count = 0; // counted also when the attributes are not kept
};

// Reads the tag that starts at `lt` ("<name" or "</name").
Tag read_tag(std::string_view text, std::size_t lt, bool with_attributes)
{
    Tag tag;
    std::size_t i = lt + 1;
    if (text[i] == '/') {
        tag.closing = true;
        ++i;
    }
    std::size_t name_start = i;
    while (i < text.size() && !is_space(text[i]) && text[i] != '/' && text[i] != '>')
        ++i;
    tag.name = ascii_lower(text.substr(name_start, i - name_start));
    while (i < text.size()) {
        std::size_t attr_start = i;
        while (i < text.size() && (is_space(text[i]) || text[i] == '/'))
            ++i;
        if (i >= text.size())
            break;
        if (text[i] == '>') {
            tag.end = i + 1;
            return tag;
        }
        std::size_t n = i;
        ++i; // an attribute name may begin with '=' or a quote
        while (i < text.size() && !is_space(text[i]) && text[i] != '/' && text[i] != '>' &&
               text[i] != '=')
            ++i;
        ++tag.attribute_count;
        Attribute attribute;
        if (with_attributes)
            attribute.name = ascii_lower(text.substr(n, i - n));
        std::size_t j = i;
        while (j < text.size() && is_space(text[j]))
            ++j;
        if (j < text.size() && text[j] == '=') {
            ++j;
            while (j < text.size() && is_space(text[j]))
                ++j;
            std::size_t v = j;
            std::size_t v_end = j;
            if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
                auto close = text.find(text[j], j + 1);
                v = j + 1;
                v_end = close == std::string_view::npos ? text.size() : close;
                i = close == std::string_view::npos ? text.size() : close + 1;
            } else {
                while (j < text.size() && !is_space(text[j]) && text[j] != '>')
                    ++j;
                v_end = j;
                i = j;
            }
            if (with_attributes)
                attribute.value = decode_basic_entities(text.substr(v, v_end - v));
        }
        if (with_attributes) {
            attribute.raw = text.substr(attr_start, i - attr_start);
            tag.attributes.push_back(std::move(attribute));
        }
    }
    tag.end = text.size();
    return tag;
}

// "<div" with the body's attributes, its bgcolor turned into a background colour in front of
// its own style.
std::string body_as_div(const Tag& tag)
{
    static const platform::Regex colour("^(?i)#?[0-9a-z]+$");
    static const platform::Regex hex("^(?i)([0-9a-f]{3}|[0-9a-f]{6})$");
    std::optional<std::string> background;
    const Attribute* style = nullptr;
    for (const auto& a : tag.attributes) {
        if (a.name == "bgcolor" && !background) {
            std::string value(core::trim_white_space(a.value));
            if (colour.is_match(value))
                background = hex.is_match(value) ? "#" + value : value;
            else
                background = std::string();
        } else if (a.name == "style" && !style) {
            style = &a;
        }
    }
    std::string out = "<div";
    for (const auto& a : tag.attributes) {
        if (a.name == "bgcolor" || (a.name == "style" && background && !background->empty()))
            continue;
        out += a.raw;
    }
    if (background && !background->empty()) {
        std::string value = "background-color: " + *background;
        if (style)
            value += "; " + style->value;
        out += " style=\"" + escape_for_html(value) + "\"";
    }
    out += '>';
    return out;
}

// End of the raw text of an element that starts at `from`: the start of its end tag.
std::size_t raw_text_end(std::string_view text, std::size_t from, std::string_view name)
{
    std::size_t i = from;
    while ((i = text.find("</", i)) != std::string_view::npos) {
        auto candidate = text.substr(i + 2, name.size());
        std::size_t after = i + 2 + name.size();
        if (candidate.size() == name.size() && core::unicode::iequals_ascii(candidate, name) &&
            (after >= text.size() || is_space(text[after]) || text[after] == '/' ||
             text[after] == '>'))
            return i;
        i += 2;
    }
    return text.size();
}

} // namespace

std::string decode_basic_entities(std::string_view text)
{
    if (text.find('&') == std::string_view::npos)
        return std::string(text);
    static constexpr std::pair<std::string_view, std::string_view> entities[] = {
        {"&amp;", "&"}, {"&quot;", "\""},       {"&lt;", "<"},
        {"&gt;", ">"},  {"&nbsp;", "\xC2\xA0"}, {"&#39;", "'"}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool done = false;
        if (text[i] == '&') {
            for (auto [entity, value] : entities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += value;
                    i += entity.size();
                    done = true;
                    break;
                }
            }
        }
        if (!done)
            out += text[i++];
    }
    return out;
}

namespace {

// Keeps the running counts of what the parser will have to build and says when a tag would
// take them past the limits.
class MarkupBudget {
public:
    explicit MarkupBudget(const MarkupLimits& limits) : limits_(limits) {}

    // `tag_text` is the whole tag as written; false when the limits are passed.
    bool count(const Tag& tag, std::string_view tag_text)
    {
        // End tags too: the parser reads their attributes before it drops them.
        if (tag.attribute_count > limits_.max_attributes)
            return false;
        bool flat = one_of(flat_elements, tag.name);
        bool format = one_of(formatting_elements, tag.name);
        if (tag.closing) {
            const bool was_held = held(tag.name);
            const bool closed_alone = !flat && close(tag.name);
            // Closed otherwise than alone, the parser may have left the element open, rebuilt
            // it further in, or kept it among those it rebuilds: its end tags are no longer
            // followed.
            if (was_held && !closed_alone)
                uncertain_.insert(tag.name);
            if (format)
                close_formatting(tag.name);
            return true;
        }
        ++tags_;
        ++started_[tag.name];
        if (flat && !one_of(void_elements, tag.name))
            ++flat_started_;
        if (unknown_to_parser(tag.name))
            ++unknown_started_;
        if (!flat) {
            open_at_[tag.name].push_back(open_.size());
            open_.push_back(tag.name);
            flat_started_at_.push_back(flat_started_);
        }
        if (format) {
            // The parser keeps at most three alike (same name and attributes) open: a fourth
            // takes the place of the first. Kept all, those a block's end had closed piled up
            // unseen, and each end tag of a formatting element searched the whole pile.
            auto key = tag.name + '\0' + std::string(tag_text.substr(1 + tag.name.size()));
            auto& alike = alike_[key];
            if (alike == 3) {
                open_formatting_.erase(std::ranges::find(open_formatting_, key));
            } else {
                ++alike;
                ++formatting_;
            }
            open_formatting_.push_back(std::move(key));
        }
        return open_.size() <= limits_.max_depth && tags_ <= limits_.max_tags &&
               formatting_ <= limits_.max_formatting;
    }

private:
    // An end tag closes up to the nearest open element of its name, as the parser does; one
    // with no such element open, or only beyond a table, closes nothing (the parser ignores
    // it, so counting it would let nesting grow unseen).
    // The nearest element of each name is looked up, not searched for: searched, every stray
    // end tag went through all the open elements, seconds for a few megabytes of "</div>".
    // True when it closed the element alone: nothing was opened inside it that it closed too,
    // and no element this count does not follow (a paragraph, a list item) was started in it.
    bool close(const std::string& name)
    {
        auto nearest = open_at_.find(name);
        if (nearest == open_at_.end())
            return false;
        const std::size_t at = nearest->second.back();
        if (name != "table")
            if (auto table = open_at_.find("table"); table != open_at_.end() &&
                                                     table->second.back() > at)
                return false;
        const bool alone = open_.size() == at + 1 && flat_started_at_[at] == flat_started_;
        while (open_.size() > at) {
            ++steps_;
            // Closed by another's end tag: the parser may not have closed it.
            if (open_.size() > at + 1)
                uncertain_.insert(open_.back());
            auto positions = open_at_.find(open_.back());
            positions->second.pop_back();
            if (positions->second.empty())
                open_at_.erase(positions);
            open_.pop_back();
            flat_started_at_.pop_back();
        }
        return alone;
    }

    void close_formatting(const std::string& name)
    {
        for (auto it = open_formatting_.rbegin(); it != open_formatting_.rend(); ++it) {
            if (it->size() <= name.size() || (*it)[name.size()] != '\0' ||
                it->compare(0, name.size(), name) != 0)
                continue;
            // Closed names leave the count, so that a long message's many distinct links
            // do not all stay in it.
            auto alike = alike_.find(*it);
            --formatting_;
            if (--alike->second == 0)
                alike_.erase(alike);
            open_formatting_.erase(std::next(it).base());
            return;
        }
    }

public:
    // Whether an end tag of this name changes nothing for the parser, as far as this count
    // follows its elements: none is open or kept to be rebuilt, and every one so far was closed
    // alone by its own end tag, as the parser closes it.
    bool closes_nothing(const std::string& name) const
    {
        return !held(name) && !uncertain_.contains(name);
    }

private:
    // Whether an element of this name is open, or of a formatting name kept to be rebuilt.
    bool held(const std::string& name) const
    {
        return open_at_.contains(name) ||
               std::ranges::any_of(open_formatting_, [&](const std::string& key) {
                   return key.size() > name.size() && key[name.size()] == '\0' &&
                          key.starts_with(name);
               });
    }

public:
    // Open elements that end tags looked at so far: the work they cost.
    std::size_t steps() const { return steps_; }

    // Start tags of this name so far, those in raw text included.
    std::size_t started(const std::string& name) const
    {
        auto found = started_.find(name);
        return found == started_.end() ? 0 : found->second;
    }

    // Start tags so far of names the parser does not know: it tells them apart by no name, so
    // an end tag of any of them closes the nearest of all of them.
    std::size_t unknown_started() const { return unknown_started_; }

private:
    const MarkupLimits& limits_;
    std::vector<std::string> open_;
    // For each open element, the paragraphs, list items, cells and such started before it.
    std::vector<std::size_t> flat_started_at_;
    std::size_t flat_started_ = 0;
    // Names whose elements this count no longer follows as the parser keeps them.
    std::unordered_set<std::string> uncertain_;
    // Where the open elements of each name stand in `open_`, nearest last.
    std::unordered_map<std::string, std::vector<std::size_t>> open_at_;
    std::size_t steps_ = 0;
    std::unordered_map<std::string, std::size_t> started_;
    std::size_t unknown_started_ = 0;
    std::size_t tags_ = 0;
    std::size_t formatting_ = 0;
    std::vector<std::string> open_formatting_;
    std::map<std::string, std::size_t> alike_;
};

bool starts_tag(std::string_view text, std::size_t lt)
{
    if (lt + 1 >= text.size())
        return false;
    if (text[lt + 1] == '/')
        return lt + 2 < text.size() && is_alpha(text[lt + 2]);
    return is_alpha(text[lt + 1]);
}

// End of a comment that starts at `lt` ("<!--"), as the HTML tokenizer reads it: "<!-->" and
// "<!--->" are whole comments, and "-->" or "--!>" end one.
std::size_t comment_end(std::string_view text, std::size_t lt)
{
    std::size_t body = lt + 4;
    if (text.substr(body, 1) == ">")
        return body + 1;
    if (text.substr(body, 2) == "->")
        return body + 2;
    for (std::size_t i = body; (i = text.find("--", i)) != std::string_view::npos; ++i) {
        if (text.substr(i + 2, 1) == ">")
            return i + 3;
        if (text.substr(i + 2, 2) == "!>")
            return i + 4;
    }
    return text.size();
}

// Where the budget runs out inside text the first pass copies without reading (raw text,
// and what follows "plaintext"), or none. Parsers disagree on which of these hold markup (in
// SVG a "style" or "title" holds elements), so every tag in them is counted. The search goes
// on after each tag's end, as a tokenizer reading markup does: read from every '<' instead, a
// long run of tags that never close ("<br <br <br ...") was read to its end once per tag.
std::optional<std::size_t> overrun_in(std::string_view text, std::size_t from, std::size_t to,
                                      MarkupBudget& budget)
{
    std::size_t lt = from;
    while ((lt = text.find('<', lt)) != std::string_view::npos && lt < to) {
        if (!starts_tag(text, lt)) {
            ++lt;
            continue;
        }
        auto tag = read_tag(text, lt, false);
        // Only openings count here: an end tag in text a parser reads as text closes nothing.
        if (!tag.closing && !budget.count(tag, text.substr(lt, tag.end - lt)))
            return lt;
        lt = std::max(lt + 1, tag.end);
    }
    return std::nullopt;
}

// How many elements of an end tag's name the parser has made so far: by start tags of that
// name or of those it makes them for (a cell's row and row group, a column's group, a form for
// "isindex"), and for a name it does not know, by start tags of any name it does not know.
// None for end tags that may do more than close such an element: make a paragraph or a line
// break, or end the body or document.
std::optional<std::size_t> made_so_far(const MarkupBudget& budget, const std::string& name)
{
    static constexpr std::array<std::string_view, 4> unbounded = {"p", "br", "body", "html"};
    if (name == "head" || one_of(unbounded, name))
        return std::nullopt;
    if (unknown_to_parser(name))
        return budget.unknown_started();
    auto sum = [&](std::initializer_list<std::string_view> makers) {
        std::size_t n = 0;
        for (auto maker : makers)
            n += budget.started(std::string(maker));
        return n;
    };
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6')
        return sum({"h1", "h2", "h3", "h4", "h5", "h6"});
    if (name == "form" || name == "label")
        return sum({name, "isindex"});
    if (name == "tr")
        return sum({"tr", "td", "th"});
    if (name == "tbody")
        return sum({"tbody", "tr", "td", "th"});
    // Ending a table may first end a row, caption or column group held in a template.
    if (name == "table")
        return sum({"table", "table"});
    if (name == "colgroup")
        return sum({"colgroup", "col"});
    // The body is handed on as a division.
    if (name == "div")
        return sum({"div", "body"});
    return sum({name});
}

// Whether the count follows the elements an end tag of this name closes: it keeps them open
// and closed as the parser does when nothing was closed otherwise than alone. Not those of
// paragraphs, list items, cells and such, which it does not keep, nor those the parser makes
// of other start tags, or closes by other names.
bool followed(const MarkupBudget& budget, const std::string& name)
{
    return !one_of(flat_elements, name) && made_so_far(budget, name) == budget.started(name);
}

// How many end tags of this name in a row can close something: one per element of the name
// the parser has made, and one more, for an end tag in a column group that ends the group.
// None for formatting elements, which the parser rebuilds on its own, and for end tags that
// may do more than close.
std::optional<std::size_t> closable(const MarkupBudget& budget, const std::string& name)
{
    auto made = made_so_far(budget, name);
    if (!made || one_of(formatting_elements, name))
        return std::nullopt;
    return *made + 1;
}

// Whether raw text holds a "<style" start: read by another tokenizer (in SVG, in "noscript"),
// the parser may then be inside style text where this pass is not.
bool names_style(std::string_view raw)
{
    for (auto lt = raw.find('<'); lt != std::string_view::npos; lt = raw.find('<', lt + 1))
        if (core::unicode::iequals_ascii(raw.substr(lt + 1, 5), "style"))
            return true;
    return false;
}

} // namespace

Restructured restructure_html(std::string_view text, const MarkupLimits& limits)
{
    Restructured result;
    std::string& out = result.html;
    platform::reserve_prefaulted(out, text.size());
    MarkupBudget budget(limits);
    // What the parser cannot take safely stays readable as text.
    auto cut_at = [&](std::size_t at) {
        out += "<div style=\"white-space: pre-wrap\">";
        append_escaped(out, core::html_to_text(text.substr(at)));
        out += "</div>";
        result.cut = true;
        result.end_tag_steps = budget.steps();
    };
    // A run of alike end tags: each closes an element the parser made, or changes nothing,
    // so past what `closable` allows the rest go. Kept, each made the parser search all its
    // open elements in vain. Where the parser might read them as style text, they stay.
    // In a run of end tags of any names, those that close nothing go too: of names the parser
    // has made nothing of, or of which nothing is open and every element was seen closed alone
    // by its own end tag. All but the run's first, which may end a column group (and one after
    // a template's end, which may bring a column group back).
    // Of a run of paragraph ends, the first may leave foreign content, the second close the
    // paragraph, and every further one only adds an empty paragraph where the last did; three
    // are kept.
    // Alike end tags need not follow each other: where "</li></dd>" alternate, neither name
    // closes more elements than the parser made of it, so past that each goes as well. Ends of
    // list items and definitions only close what stands above one of them, never what kept a
    // paragraph out of reach, so three paragraph ends among them are all that count too.
    std::size_t run_end = std::string_view::npos;
    std::string run_name;
    std::size_t run_kept = 0;
    std::unordered_map<std::string, std::size_t> run_kept_of_name;
    bool after_template = false;
    bool in_step = true; // this pass and the parser read the same text as style text
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto lt = text.find('<', pos);
        if (lt == std::string_view::npos || lt + 1 >= text.size()) {
            out += text.substr(pos);
            break;
        }
        out += text.substr(pos, lt - pos);
        char next = text[lt + 1];
        if (next == '!' || next == '?') {
            std::size_t end;
            if (text.substr(lt, 4) == "<!--") {
                end = comment_end(text, lt);
            } else {
                auto close = text.find('>', lt);
                end = close == std::string_view::npos ? text.size() : close + 1;
            }
            out += text.substr(lt, end - lt);
            pos = end;
            continue;
        }
        if (!starts_tag(text, lt)) {
            out += '<';
            pos = lt + 1;
            continue;
        }
        auto tag = read_tag(text, lt, true);
        // Before the tag is counted: an end tag is idle when nothing of its name is open or
        // kept to be rebuilt.
        const bool idle = tag.closing && budget.closes_nothing(tag.name);
        if (!budget.count(tag, text.substr(lt, tag.end - lt))) {
            cut_at(lt);
            return result;
        }
        if (tag.closing) {
            const bool in_run = lt == run_end;
            const bool repeated = in_run && tag.name == run_name;
            run_end = tag.end;
            const auto made = made_so_far(budget, tag.name);
            const bool changes_nothing = one_of(formatting_elements, tag.name)
                                             ? idle
                                             : made == 0 || (idle && followed(budget, tag.name));
            if (in_run && in_step && !after_template && changes_nothing) {
                pos = tag.end;
                continue;
            }
            if (!in_run || after_template)
                run_kept_of_name.clear();
            after_template = tag.name == "template";
            static constexpr std::array<std::string_view, 4> beside_paragraph_ends = {
                "p", "li", "dd", "dt"};
            if (!one_of(beside_paragraph_ends, tag.name))
                run_kept_of_name.erase("p");
            auto& kept = run_kept_of_name[tag.name];
            if (auto most = tag.name == "p" ? std::optional<std::size_t>(3)
                                            : closable(budget, tag.name);
                in_step && most && kept >= *most) {
                pos = tag.end;
                continue;
            }
            ++kept;
            if (!repeated) {
                run_name = tag.name;
                run_kept = 0;
            } else if (auto most = tag.name == "p" ? std::optional<std::size_t>(3)
                                                   : closable(budget, tag.name);
                       in_step && most && run_kept >= *most) {
                pos = tag.end;
                continue;
            }
            ++run_kept;
        }
        if (tag.name == "html" || tag.name == "head") {
            // removed; the content stays
        } else if (tag.name == "body") {
            out += tag.closing ? std::string("</div>") : body_as_div(tag);
        } else {
            out += text.substr(lt, tag.end - lt);
        }
        pos = tag.end;
        if (tag.closing)
            continue;
        std::size_t raw_end = pos;
        if (tag.name == "plaintext")
            raw_end = text.size();
        else if (one_of(raw_text_elements, tag.name))
            raw_end = raw_text_end(text, pos, tag.name);
        if (raw_end > pos) {
            if (auto overrun = overrun_in(text, pos, raw_end, budget)) {
                out += text.substr(pos, *overrun - pos);
                cut_at(*overrun);
                return result;
            }
            in_step = in_step && !names_style(text.substr(pos, raw_end - pos));
            out += text.substr(pos, raw_end - pos);
            pos = raw_end;
        }
    }
    result.end_tag_steps = budget.steps();
    return result;
}

} // namespace wh::reader
