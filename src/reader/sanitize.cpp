/*
 * Turns a mail body into the finished reader document by running it through a chain of steps:
 * restructuring, cleaning, the designed-mail test, folding, and wrapping in the document shell.
 * Cleaning also fills a shared state with trackers, link parameters and picture counts, copied
 * into the result at the end. When a step before folding throws, a simpler form of the same text
 * takes its place. A stored body enters through its inline pictures, and non-blank HTML is
 * preferred over plain text.
 */
#include "reader/sanitize.hpp"

#include "core/records.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "reader/addresses.hpp"
#include "reader/document.hpp"
#include "reader/folding.hpp"
#include "reader/plain.hpp"
#include "reader/rewrite.hpp"
#include "reader/structure.hpp"
#include "reader/urls.hpp"

#include <exception>

namespace wh::reader {

namespace {

// `lower_needle` in `text`, ASCII letters matched in either case, without a lowered copy.
bool contains_ignoring_case(std::string_view text, std::string_view lower_needle)
{
    // The needle must be non-empty and start with a lower-case letter, or the upper-case form
    // computed next is meaningless.
    const char first = lower_needle.front();
    const char first_upper = static_cast<char>(first - 'a' + 'A');
    // Adding on the left keeps the unsigned sizes from wrapping: a 17-character needle in a
    // 5-character text gives 17 <= 5 and the loop never runs.
    for (std::size_t at = 0; at + lower_needle.size() <= text.size(); ++at) {
        if (text[at] != first && text[at] != first_upper)
            continue;
        std::size_t k = 1;
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        while (k < lower_needle.size() && lower(text[at + k]) == lower_needle[k])
            ++k;
        if (k == lower_needle.size())
            return true;
    }
    return false;
}

template <typename Set> std::vector<std::string> sorted(const Set& set)
{
    return {set.begin(), set.end()}; // std::set is already in byte order
}

} // namespace

RenderedBody render_html_body(std::string_view html, const InlinePictureMap& inline_pictures,
                              const ReaderOptions& options)
{
    // Looked for in the HTML as given, since later steps may drop the markup that carries it.
    const bool cocoa = contains_ignoring_case(html, "cocoa html writer");

    std::string structured;
    try {
        structured = restructure_html(html).html;
    } catch (const std::exception&) {
        // Only an exception leads here; markup over the limits comes back normally, with its tail
        // already turned into text.
        structured = std::string(html);
    }

    const PictureContext pictures{options.image_proxy_prefix, options.load_remote_images,
                                  inline_pictures};
    RenderState state;
    std::string cleaned;
    // Markup too costly to parse is shown as its text, so the message still reads.
    auto as_text = [&] {
        // A cleaning that threw may have counted part of the message, so the state starts afresh
        // and reports nothing the text version lacks.
        state = RenderState{};
        cleaned = "<div style=\"white-space: pre-wrap\">" +
                  escape_for_html(core::html_to_text(structured)) + "</div>";
    };
    try {
        cleaned = clean_html(structured, CleanMode::full, state, pictures);
    } catch (const ParseTooCostly&) {
        // Strict cleaning is skipped here, as it would have to parse the same costly markup again.
        as_text();
    } catch (const std::exception&) {
        state = RenderState{};
        try {
            cleaned = clean_html(structured, CleanMode::strict, state, pictures);
        } catch (const std::exception&) {
            as_text();
        }
    }

    // A large message's text is held several times over on its way through; each copy is
    // let go as soon as the next exists, so the next can take its memory.
    std::string().swap(structured);

    RenderedBody result;
    // Must come before folding, which is handed the cleaned text by move.
    result.designed = is_designed(cleaned, cocoa);
    auto folding = fold_html(std::move(cleaned), options.fold_label);
    std::string().swap(cleaned);
    result.dark = result.designed && options.dark;
    const char* body_class = result.dark       ? "designed wrenhollow-dark"
                             : result.designed ? "designed"
                                               : "plain";
    // Empty pieces add nothing, so the order below holds in every case: the fold wrapper outside,
    // the designed wrapper inside it.
    const std::string_view fold_start = folding.folded ? fold_wrapper_start : "";
    const std::string_view fold_end = folding.folded ? fold_wrapper_end : "";
    const std::string_view designed_start =
        result.designed ? "<div class=\"wrenhollow-designed\">" : "";
    const std::string_view designed_end = result.designed ? "</div>" : "";
    result.html = reader_document(
        {fold_start, designed_start, folding.html, designed_end, fold_end}, body_class, options);
    result.tracker_hosts = sorted(state.tracker_hosts);
    result.removed_link_parameters = sorted(state.removed_link_parameters);
    result.missing_content_ids = sorted(state.missing_content_ids);
    result.remote_picture_count = state.remote_picture_count;
    result.tracker_count = state.tracker_count;
    result.cleaned_link_count = state.cleaned_link_count;
    // With remote pictures loaded nothing counts as blocked, whatever the cleaning recorded.
    result.blocked_picture_count = options.load_remote_images ? 0 : state.blocked_picture_count;
    result.has_remote_content = state.remote_picture_count != 0;
    result.folded = folding.folded;
    return result;
}

RenderedBody render_message_body(const std::optional<std::string>& html_text,
                                 std::string_view plain_text,
                                 const InlinePictureMap& inline_pictures,
                                 const ReaderOptions& options)
{
    // Absent HTML and HTML of white space alone both go to the plain text; "<p></p>" is not blank,
    // so it is still rendered as HTML.
    if (html_text && !core::trim_white_space(*html_text).empty())
        return render_html_body(*html_text, inline_pictures, options);
    return render_plain_body(plain_text, options);
}

InlinePictureMap inline_pictures_of(const mime::MessageBody& body)
{
    InlinePictureMap map;
    for (const auto& attachment : body.attachments)
        if (attachment.contentId && attachment.data)
            add_inline_image(map, *attachment.contentId, attachment.mimeType, *attachment.data);
    return map;
}

RenderedBody render_stored_body(const mime::MessageBody& body, const ReaderOptions& options)
{
    // A missing plain text becomes an empty one; this temporary string and the picture map both
    // live until the call returns.
    return render_message_body(body.htmlText, body.plainText.value_or(std::string()),
                               inline_pictures_of(body), options);
}

} // namespace wh::reader
