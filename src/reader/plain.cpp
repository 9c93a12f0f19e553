/*
 * Turns a plain-text mail body into a reader page, with trailing quotes, reply headers and
 * sign-offs put behind a button. render_plain_body splits the text into paragraphs, searches from
 * the end for the start of the tail, decides whether folding it makes sense, and writes each
 * paragraph through paragraph_within. The allowances for links and line breaks are counted down
 * across the whole body, so what one paragraph uses is gone for those after it.
 */
#include "reader/plain.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/regex.hpp"
#include "reader/document.hpp"
#include "reader/folding.hpp"
#include "reader/urls.hpp"

#include <algorithm>

namespace wh::reader {

namespace {

using core::unicode::ascii_lower;

// The returned views point into the paragraph, which must outlive them. Callers read the first
// line without a check, so they rely on the split giving at least one piece.
std::vector<std::string_view> lines_of(std::string_view paragraph)
{
    auto lines = core::unicode::split_view(paragraph, '\n');
    for (auto& line : lines)
        line = core::trim_white_space(line);
    return lines;
}

// Three shapes count: every line quoted, an attribution line followed by nothing but quoted lines,
// or a single short sign-off line. An attribution standing alone passes too, because the range
// after it is empty, so "On Monday she wrote:" joins a quote held in the next paragraph.
bool belongs_to_tail(std::string_view paragraph)
{
    static const platform::Regex sign_off(
        "(?i)^(Sent from my|Get Outlook for|Sent from Outlook for|Sent from Mail for "
        "Windows|Sent from Yahoo Mail|Von meinem)\\b");
    static const platform::Regex attribution(
        "(?i)(wrote|schrieb|a écrit|escribió|ha scritto|schreef|skrev)\\s*:$");
    auto lines = lines_of(paragraph);
    auto quoted = [](std::string_view l) { return l.starts_with('>'); };
    if (std::all_of(lines.begin(), lines.end(), quoted))
        return true;
    if (attribution.is_match(lines[0]) && std::all_of(lines.begin() + 1, lines.end(), quoted))
        return true;
    return lines.size() == 1 && sign_off.is_match(lines[0]) &&
           core::unicode::char_count(lines[0]) <= 79;
}

// Trimming turns the usual signature separator "-- " into "--". A "From:" line alone could be
// ordinary prose, so it needs a "Sent:" or "Date:" line below it in the same paragraph.
bool shows_history_marker(std::string_view paragraph)
{
    auto lines = lines_of(paragraph);
    auto first = ascii_lower(lines[0]);
    if (first == "--" || first.find("-----original message-----") != std::string::npos)
        return true;
    if (!first.starts_with("from:"))
        return false;
    return std::any_of(lines.begin() + 1, lines.end(), [](std::string_view l) {
        auto lowered = ascii_lower(l);
        return lowered.starts_with("sent:") || lowered.starts_with("date:");
    });
}

// Every paragraph and line break is an element of the page. Text made of empty lines and
// one-letter paragraphs came out twelve times its size, millions of elements the view could
// not lay out; past these bounds the rest is one paragraph, its line breaks kept as written,
// which a pre-wrapped paragraph shows just the same.
constexpr std::size_t most_paragraphs = 20'000;
constexpr std::size_t most_line_breaks = 150'000;

// One paragraph, with at most `link_room` addresses linked and `break_room` line breaks
// written as elements; the room left of each is handed back.
std::string paragraph_within(std::uint32_t& cleaned_link_count,
                             std::vector<std::string>& removed_names, std::string_view paragraph,
                             std::string_view class_attribute, std::size_t& link_room,
                             std::size_t& break_room)
{
    auto linked = linkify_text(paragraph, link_room);
    // Relies on linkify_text returning no more links than it was allowed; otherwise this unsigned
    // subtraction would wrap.
    link_room -= linked.links.size();
    for (auto& link : linked.links) {
        if (link.removed.empty())
            continue;
        ++cleaned_link_count;
        for (auto& name : link.removed)
            removed_names.push_back(std::move(name));
    }
    std::string out = "<p";
    out += class_attribute;
    out += " style=\"white-space: pre-wrap\">";
    for (char c : linked.html) {
        if (c == '\n' && break_room > 0) {
            out += "<br>";
            --break_room;
        } else {
            out += c;
        }
    }
    out += "</p>";
    return out;
}

} // namespace

std::string render_paragraph(std::uint32_t& cleaned_link_count,
                             std::vector<std::string>& removed_names, std::string_view paragraph,
                             std::string_view class_attribute)
{
    std::size_t link_room = SIZE_MAX;
    std::size_t break_room = SIZE_MAX;
    return paragraph_within(cleaned_link_count, removed_names, paragraph, class_attribute,
                            link_room, break_room);
}

RenderedBody render_plain_body(std::string_view text, const ReaderOptions& options)
{
    RenderedBody result;
    auto paragraphs = core::split_into_paragraphs(text);
    if (paragraphs.size() > most_paragraphs) {
        std::string rest;
        // With 20,001 paragraphs, indexes 19,999 and 20,000 are joined into one, which leaves
        // exactly 20,000.
        for (std::size_t i = most_paragraphs - 1; i < paragraphs.size(); ++i) {
            if (!rest.empty())
                rest += "\n\n";
            rest += paragraphs[i];
            // The swap releases the paragraph's buffer at once, so the joined text and all its
            // sources are not held together.
            std::string().swap(paragraphs[i]);
        }
        paragraphs.resize(most_paragraphs - 1);
        paragraphs.push_back(std::move(rest));
    }
    std::size_t tail = paragraphs.size();
    bool fold = false;
    if (!paragraphs.empty()) {
        std::size_t k = paragraphs.size();
        while (k > 0 && belongs_to_tail(paragraphs[k - 1]))
            --k;
        // k is the first tail paragraph; none scanned through means the scan stopped at k - 1.
        if (k > 0) {
            std::size_t stop = k - 1;
            // Of five paragraphs with the last two quoted, k is 3 and so is tail; a history marker
            // in paragraph 1 moves tail up to 1. The marker search skips paragraph 0, since
            // nothing would stand before the fold.
            tail = stop + 1;
            for (std::size_t i = 1; i <= stop; ++i) {
                if (shows_history_marker(paragraphs[i])) {
                    tail = i;
                    break;
                }
            }
            // Without a letter or digit ahead of the fold, the page would open on little more than
            // a button.
            bool visible_before = false;
            for (std::size_t i = 0; i < tail && !visible_before; ++i)
                visible_before = has_letter_or_digit(paragraphs[i]);
            // A forwarded message is the content the mail was sent for, so it stays open.
            bool forwarded = false;
            for (std::size_t i = tail; i < paragraphs.size() && !forwarded; ++i) {
                auto lowered = ascii_lower(paragraphs[i]);
                forwarded = lowered.find("forwarded message") != std::string::npos ||
                            lowered.find("begin forwarded message") != std::string::npos;
            }
            fold = tail < paragraphs.size() && visible_before && !forwarded;
        }
    }

    std::vector<std::string> removed;
    std::string body;
    std::size_t link_room = links_per_document;
    std::size_t break_room = most_line_breaks;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (fold && i == tail)
            body += fold_button(options.fold_label);
        body += paragraph_within(result.cleaned_link_count, removed, paragraphs[i],
                                 fold && i >= tail ? " class=\"wrenhollow-folded\"" : "", link_room,
                                 break_room);
    }
    if (fold)
        body = fold_wrapper(body);
    // unique drops only neighbouring duplicates, hence the sort first.
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    result.removed_link_parameters = std::move(removed);
    result.folded = fold;
    result.html = reader_document(body, "plain", options);
    return result;
}

} // namespace wh::reader
