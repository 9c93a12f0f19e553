/*
 * Builds the HTML page around an already rendered body, and supplies the markup and style that
 * fold quoted text without script. The page is written front to back into one string. Style text
 * passes through protect_raw_text and the policy is escaped for its attribute, but body parts and
 * body_class are copied as given, so callers must pass finished HTML. Folding works only while the
 * id and class names agree between the checkbox, its label, the stylesheet and the marks set in
 * folding.cpp.
 */
#include "reader/document.hpp"

#include "platform/memory.hpp"
#include "reader/urls.hpp"

namespace wh::reader {

// The fold rules use "~", which reaches only later siblings, so the checkbox must stand before the
// content division under the same parent. Unchecked, it hides marked elements, and for
// "wrenhollow-fold-rest" also every sibling after the marked one.
const std::string_view reader_stylesheet =
    "html, body { margin: 0 !important; padding: 0 !important; background: transparent "
    "!important; }\n"
    "html:root { height: auto !important; min-height: 0 !important; max-height: none "
    "!important; }\n"
    "body { -webkit-text-size-adjust: none; overflow-wrap: break-word; }\n"
    "body.plain { font-family: var(--font-reading); font-size: var(--size-reading); "
    "line-height: var(--line-height-reading); color: var(--text-reading); }\n"
    "body.plain a { color: var(--accent); }\n"
    "body.plain p { margin: 0 0 10px; }\n"
    "body.plain p:last-child { margin-bottom: 0; }\n"
    "body.plain blockquote { margin: 8px 0; padding-left: 12px; border-left: 2px solid "
    "var(--border-hairline); color: var(--text-body); }\n"
    "body.plain hr { border: 0; border-top: 1px solid var(--border-hairline); }\n"
    "body.plain pre, body.plain code { font-family: ui-monospace, monospace; font-size: 0.9em; "
    "white-space: pre-wrap; }\n"
    "img { max-width: 100%; height: auto; }\n"
    "table { max-width: 100%; }\n"
    ".wrenhollow-designed { background: var(--designed-card-bg); color: "
    "var(--designed-card-text); color-scheme: light; padding: var(--card-padding-y) 0; "
    "overflow-x: auto; }\n"
    ".wrenhollow-designed > div, .wrenhollow-designed > table { max-width: none !important; }\n"
    ".wrenhollow-designed.wrenhollow-inset { padding: var(--card-padding-y) "
    "var(--card-padding-x); }\n"
    ".wrenhollow-designed.wrenhollow-flush { padding: 0; }\n"
    "body.wrenhollow-dark .wrenhollow-designed { background: transparent; color: "
    "var(--text-reading); color-scheme: dark; }\n"
    ".wrenhollow-fold-toggle { display: none; }\n"
    ".wrenhollow-fold-toggle:not(:checked) ~ .wrenhollow-content .wrenhollow-folded, "
    ".wrenhollow-fold-toggle:not(:checked) ~ .wrenhollow-content .wrenhollow-fold-rest, "
    ".wrenhollow-fold-toggle:not(:checked) ~ .wrenhollow-content .wrenhollow-fold-rest ~ * { "
    "display: none !important; }\n"
    ".wrenhollow-fold-button { display: inline-block; margin: 6px 0; padding: 0 10px; border: "
    "1px solid var(--border-hairline); border-radius: 999px; color: var(--text-tertiary); font: "
    "600 13px/20px var(--font-interface); letter-spacing: 1px; cursor: pointer; user-select: "
    "none; -webkit-user-select: none; }\n"
    ".wrenhollow-fold-button:hover { color: var(--text-primary); border-color: "
    "var(--border-control); }\n"
    ".wrenhollow-fold-toggle:checked ~ .wrenhollow-content .wrenhollow-fold-button { color: "
    "var(--text-primary); }\n"
    ".wrenhollow-designed .wrenhollow-fold-button { color: var(--designed-card-text); }\n"
    "body.wrenhollow-dark .wrenhollow-designed .wrenhollow-fold-button { color: "
    "var(--text-tertiary); }\n";

// The "<" of a "</" is written as the escape "\3c ", which stands for the same character in a
// string and is plain text in a comment. Escaping the "/" instead would take a comment's start
// apart ("</*" became "<\/*"), and style the cleaning had passed over as a comment would apply.
std::string protect_raw_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Only the "<" is replaced and the "/" is copied on the next round: "a</b" becomes "a\3c /b".
    // The space belongs to the escape, so a string's value gains no blank.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/')
            out += "\\3c ";
        else
            out += text[i];
    }
    return out;
}

std::string reader_document(std::string_view body, std::string_view body_class,
                            const ReaderOptions& options)
{
    // The braces select the overload taking parts, since a braced argument prefers an
    // initializer_list; without them this function would call itself.
    return reader_document({body}, body_class, options);
}

std::string reader_document(std::initializer_list<std::string_view> body_parts,
                            std::string_view body_class, const ReaderOptions& options)
{
    // Sizes are summed first so that a large body is not moved again as the string grows. The 512
    // is headroom for the fixed tags, policy and class; a longer text still fits by growing.
    std::size_t body_size = 0;
    for (auto part : body_parts)
        body_size += part.size();
    std::string out;
    platform::reserve_prefaulted(out, body_size + reader_stylesheet.size() +
                                          options.extra_style.size() + 512);
    out += "<!doctype html><html><head><meta charset=\"utf-8\">\n";
    // A policy given in a meta element does not cover what precedes it, so it must stay ahead of
    // the style and body.
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    append_escaped(out, reader_security_policy(options));
    out += "\">\n";
    out += "<meta name=\"referrer\" content=\"no-referrer\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width\">\n";
    out += "<style>";
    // With equal specificity and importance the later rule wins, so the reader's stylesheet
    // overrides extra_style.
    out += protect_raw_text(options.extra_style + std::string(reader_stylesheet));
    out += "</style></head>\n";
    out += "<body class=\"";
    out += body_class;
    out += "\">";
    // Nothing is put between parts, so an element opened in one may close in a later one.
    for (auto part : body_parts)
        out += part;
    out += "</body></html>";
    return out;
}

std::string fold_button(std::string_view label)
{
    auto escaped = escape_for_html(label);
    // "for" must match the checkbox id in fold_wrapper_start. The visible text is only dots, so
    // the label gives the button its name.
    return "<label for=\"wrenhollow-fold\" class=\"wrenhollow-fold-button\" title=\"" + escaped +
           "\" aria-label=\"" + escaped + "\">\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2</label>";
}

// Leaves the division open; fold_wrapper_end must follow the content. The id allows one wrapper
// per document.
const std::string_view fold_wrapper_start =
    "<input type=\"checkbox\" id=\"wrenhollow-fold\" class=\"wrenhollow-fold-toggle\"><div "
    "class=\"wrenhollow-content\">";
const std::string_view fold_wrapper_end = "</div>";

std::string fold_wrapper(std::string_view content)
{
    std::string out(fold_wrapper_start);
    out += content;
    out += fold_wrapper_end;
    return out;
}

} // namespace wh::reader
