#include "reader/folding.hpp"

#include "core/unicode.hpp"
#include "platform/regex.hpp"
#include "reader/document.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace wh::reader {

namespace {

using platform::Regex;
using platform::RegexOptions;

const RegexOptions insensitive{.case_insensitive = true};

struct FoldPattern {
    Regex regex;
    bool runs_to_end;
};

constexpr std::string_view sign_off =
    "(Sent from my|Get Outlook for|Sent from Outlook for|Sent from Mail for Windows|Sent from "
    "Yahoo Mail|Von meinem)\\b[^<]{0,80}";

const std::vector<FoldPattern>& fold_patterns()
{
    static const std::vector<FoldPattern> patterns = [] {
        const std::pair<std::string, bool> sources[] = {
            {R"(<(div|blockquote)\b[^>]*\bclass\s*=\s*["'][^"']*\bgmail_quote(_container)?\b)",
             false},
            {R"(<blockquote\b[^>]*\btype\s*=\s*["']?cite\b)", false},
            {R"(<div\b[^>]*\bclass\s*=\s*["'][^"']*\b(moz-cite-prefix|yahoo_quoted|protonmail_quote)\b)",
             false},
            {R"(<(div|hr)\b[^>]*\bid\s*=\s*["']?(divRplyFwdMsg|appendonsend)\b)", true},
            {R"(<div\b[^>]*\bstyle\s*=\s*["'][^"']*border-top\s*:\s*solid[^>]*>\s*<p\b[^>]*>\s*<b>\s*(<span[^>]*>\s*)?(From|Von|De|Da|Van)\s*:)",
             true},
            {R"(<(div|span)\b[^>]*\bclass\s*=\s*["'][^"']*\b(gmail_signature(_prefix)?|moz-signature|wrenhollow-signature)\b)",
             false},
            {R"(<div\b[^>]*\bid\s*=\s*["']?(Signature|ms-outlook-mobile-signature)\b)", false},
            {"<div\\b[^>]*>\\s*" + std::string(sign_off) + "</div>", false},
            {"<p\\b[^>]*>\\s*" + std::string(sign_off) + "</p>", false},
            {"<span\\b[^>]*>\\s*" + std::string(sign_off) + "</span>", false},
        };
        std::vector<FoldPattern> out;
        for (const auto& [source, runs] : sources) {
            Regex regex(source, insensitive);
            if (regex.ok())
                out.push_back({std::move(regex), runs});
        }
        return out;
    }();
    return patterns;
}

// Closing-tag searches per element name, built once each.
const Regex& tag_pattern(const std::string& name)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Regex>> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[name];
    if (!slot)
        slot = std::make_unique<Regex>("<(/?)" + platform::regex_escape(name) + "\\b[^>]*>",
                                       insensitive);
    return *slot;
}

bool is_void(std::string_view name)
{
    return name == "hr" || name == "br" || name == "img";
}

struct Range {
    std::size_t start;
    std::size_t open_end; // just after the '>' of the opening tag
    std::size_t end;
    bool runs_to_end;
};

std::size_t range_end(std::string_view html, std::size_t start, std::size_t open_end)
{
    std::size_t n = start + 1;
    while (n < html.size() && std::isalnum(static_cast<unsigned char>(html[n])))
        ++n;
    auto name = core::unicode::ascii_lower(html.substr(start + 1, n - start - 1));
    auto tag = html.substr(start, open_end - start);
    if (is_void(name) || tag.ends_with("/>"))
        return open_end;
    const auto& search = tag_pattern(name);
    if (!search.ok())
        return html.size();
    int depth = 1;
    std::size_t from = open_end;
    while (auto m = search.find(html, from)) {
        depth += m->matched(1) && !m->group(1)->empty() ? -1 : 1;
        if (depth == 0)
            return m->end();
        from = std::max(m->end(), m->start() + 1);
    }
    return html.size();
}

bool has_forward_marker(std::string_view head)
{
    static const Regex tag("<[^>]*>");
    static const Regex subject("subject\\s*:\\s*(fw|fwd|wg|tr)\\s*:", insensitive);
    auto text = core::unicode::ascii_lower(tag.replace_all(head, " "));
    return text.find("forwarded message") != std::string::npos ||
           text.find("begin forwarded message") != std::string::npos || subject.is_match(text);
}

struct Marker {
    std::size_t start;
    std::size_t end;
    std::string_view cls;
};

// The marker's tag with its class added: put in front of an existing class list, or as a
// class attribute right after the tag name.
void append_marked_tag(std::string& out, std::string_view tag, std::string_view cls)
{
    static const Regex class_attr("\\bclass\\s*=\\s*[\"']", insensitive);
    std::size_t at;
    std::string insert;
    if (auto m = class_attr.find(tag)) {
        at = m->end();
        insert = std::string(cls) + " ";
    } else {
        at = 1;
        while (at < tag.size() && std::isalnum(static_cast<unsigned char>(tag[at])))
            ++at;
        insert = " class=\"" + std::string(cls) + "\"";
    }
    out += tag.substr(0, at);
    out += insert;
    out += tag.substr(at);
}

} // namespace

bool is_designed(std::string_view html, bool cocoa)
{
    // Case is ignored by the patterns themselves: a lowered copy of a large message would be
    // one more copy of it in memory.
    static const Regex table_attr("<table[^>]*(bgcolor|background|width\\s*=\\s*[\"']?[4-9]\\d\\d)",
                                  insensitive);
    static const Regex background("background(-color)?\\s*:\\s*(#|rgb)", insensitive);
    static const Regex wide("width\\s*:\\s*[4-9]\\d\\dpx", insensitive);
    // The start of a word processor's paragraph rule; the rule runs to the first '}'.
    static const Regex word_rule("(p|li|span|font)\\.[a-z]+\\d+\\s*\\{", insensitive);
    if (table_attr.is_match(html))
        return true;
    if (cocoa) {
        // Found one by one: with no '}' after a rule's start, a search for whole rules went
        // on to the end of the text from every later start, for minutes on a large message.
        std::string without_rules;
        std::size_t written = 0;
        while (auto m = word_rule.find(html, written)) {
            auto close = html.find('}', m->end());
            if (close == std::string_view::npos)
                break;
            without_rules.append(html, written, m->start() - written);
            written = close + 1;
        }
        without_rules.append(html, written);
        if (background.is_match(without_rules))
            return true;
    } else if (background.is_match(html)) {
        return true;
    }
    if (wide.is_match(html))
        return true;
    for (auto at = html.find('@'); at != std::string_view::npos; at = html.find('@', at + 1))
        if (core::unicode::iequals_ascii(html.substr(at, 6), "@media"))
            return true;
    return false;
}

bool has_visible_text(std::string_view fragment)
{
    static const std::array<Regex, 5> strippers = {
        Regex("(?i)<style\\b[\\s\\S]*?</style>"), Regex("(?i)<title\\b[\\s\\S]*?</title>"),
        Regex("(?i)<head\\b[\\s\\S]*?</head>"), Regex("(?i)<[^>]*>"),
        Regex("(?i)&(nbsp|#160|#xa0|zwnj|#8203);")};
    std::string text(fragment);
    for (const auto& s : strippers)
        text = s.replace_all(text, "");
    return has_letter_or_digit(text);
}

bool has_letter_or_digit(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto d = core::unicode::decode_at(text, i);
        if (d.cp != 0xfffd && core::unicode::is_alphanumeric(d.cp))
            return true;
        i += d.len;
    }
    return false;
}

namespace {

// The folded document, or none when nothing folds.
std::optional<std::string> folded_html(std::string_view html, std::string_view label)
{
    // Matches first, in start order (equal starts keep pattern order); a match that starts
    // inside a range already kept is skipped before its end is looked for, so nested quotes
    // cost one search, not one per level.
    struct Match {
        std::size_t start;
        std::size_t open_end;
        bool runs_to_end;
    };
    // Style text is no markup: the patterns look at a copy with it blanked, so that the tags
    // they seek cannot be found there, nor a tag that never closes be searched to the end
    // of the text from each of its starts.
    std::string searched(html);
    for (std::size_t at = 0; (at = searched.find("<style", at)) != std::string::npos;) {
        auto open = searched.find('>', at);
        if (open == std::string::npos)
            break;
        auto close = searched.find("</style>", open);
        auto end = close == std::string::npos ? searched.size() : close;
        std::fill(searched.begin() + open + 1, searched.begin() + end, ' ');
        at = end;
    }
    std::vector<Match> matches;
    for (const auto& pattern : fold_patterns()) {
        for (const auto& m : pattern.regex.find_all(searched)) {
            auto gt = html.find('>', m.start());
            if (gt != std::string_view::npos)
                matches.push_back({m.start(), gt + 1, pattern.runs_to_end});
        }
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.start < b.start; });
    // Kept ranges never start inside one another, so they are disjoint and sorted.
    std::vector<Range> kept;
    for (const auto& m : matches) {
        if (!kept.empty() && m.start < kept.back().end)
            continue;
        // Its end is sought in the blanked copy too: a "<div" in style text is no tag that
        // the quote's closing tag must answer.
        std::size_t end = m.runs_to_end ? html.size() : range_end(searched, m.start, m.open_end);
        kept.push_back({m.start, m.open_end, end, m.runs_to_end});
    }

    std::size_t first_accepted = kept.size();
    for (std::size_t i = kept.size(); i-- > 0;) {
        const auto& r = kept[i];
        std::size_t gap_end = i + 1 < kept.size() ? kept[i + 1].start : html.size();
        if (r.end < gap_end && has_visible_text(html.substr(r.end, gap_end - r.end)))
            break;
        std::size_t head_len = std::min<std::size_t>(800, r.end - r.start);
        std::size_t head_end = r.start + head_len;
        while (head_end > r.start && head_end < html.size() &&
               (static_cast<unsigned char>(html[head_end]) & 0xC0) == 0x80)
            --head_end;
        if (has_forward_marker(html.substr(r.start, head_end - r.start)))
            break;
        first_accepted = i;
    }
    if (first_accepted == kept.size() ||
        !has_visible_text(html.substr(0, kept[first_accepted].start)))
        return std::nullopt;

    static const Regex line_break("<br\\b[^>]*>", insensitive);
    std::vector<Marker> markers;
    for (std::size_t i = first_accepted; i < kept.size(); ++i) {
        const auto& r = kept[i];
        markers.push_back({r.start, r.open_end,
                           r.runs_to_end ? std::string_view("wrenhollow-fold-rest")
                                         : std::string_view("wrenhollow-folded")});
        std::size_t gap_end = i + 1 < kept.size() ? kept[i + 1].start : html.size();
        if (r.end < gap_end) {
            // Line breaks after the range are sought in the blanked copy: a "<br" in style
            // text is no tag, and marking it would write into the style.
            auto gap = std::string_view(searched).substr(r.end, gap_end - r.end);
            for (const auto& m : line_break.find_all(gap))
                markers.push_back({r.end + m.start(), r.end + m.end(), "wrenhollow-folded"});
        }
    }
    // One pass from the front: the button before the first folded range, each marked tag
    // rewritten on the way.
    std::sort(markers.begin(), markers.end(),
              [](const Marker& a, const Marker& b) { return a.start < b.start; });
    std::string out;
    out.reserve(html.size() + markers.size() * 32 + 256);
    std::size_t written = 0;
    const std::size_t button_at = kept[first_accepted].start;
    for (const auto& marker : markers) {
        if (marker.start < written)
            continue;
        out += html.substr(written, marker.start - written);
        if (marker.start == button_at)
            out += fold_button(label);
        append_marked_tag(out, html.substr(marker.start, marker.end - marker.start), marker.cls);
        written = marker.end;
    }
    out += html.substr(written);
    return out;
}

} // namespace

FoldResult fold_html(std::string_view html, std::string_view label)
{
    if (auto folded = folded_html(html, label))
        return {std::move(*folded), true};
    return {std::string(html), false};
}

FoldResult fold_html(std::string&& html, std::string_view label)
{
    if (auto folded = folded_html(html, label))
        return {std::move(*folded), true};
    return {std::move(html), false};
}

} // namespace wh::reader
