/*
 * Builds the printable view of a conversation or of one chosen message. Bodies not stored yet are
 * downloaded first and the conversation is read again; then the picture decision is made for each
 * chosen message before any is rendered. Each message is rendered to a full reader document, cut
 * down to its body, and has its style blocks wrapped so that they apply to that message alone. The
 * pieces share one stylesheet and one content security policy, so whatever differs between
 * messages has to travel with the message itself.
 */
#include "api/reading/print.hpp"

#include "api/commands/run.hpp"
#include "api/reading/picture_rules.hpp"
#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "core/records.hpp"
#include "reader/addresses.hpp"
#include "reader/document.hpp"
#include "reader/plain.hpp"
#include "reader/sanitize.hpp"
#include "reader/urls.hpp"
#include "store/conversations.hpp"
#include "sync/jobs.hpp"

#include <algorithm>

namespace wh::api {

namespace {

// These variables come first in the final stylesheet; print_rules below takes its font and colours
// from them.
constexpr std::string_view print_root_variables =
    ":root{color-scheme:light;--text-reading:#1C1C1E;--text-body:#3A3A3C;"
    "--text-primary:#111214;--text-secondary:#55575C;--text-tertiary:#86888D;"
    "--accent:#0B5FC2;--border-hairline:#D9DADD;--border-control:#C3C5C9;"
    "--font-reading:\"Segoe UI\", system-ui, -apple-system, \"Noto Sans\", sans-serif;"
    "--font-compose:\"Segoe UI\", system-ui, -apple-system, \"Noto Sans\", sans-serif;"
    "--font-interface:\"Segoe UI\", system-ui, -apple-system, \"Noto Sans\", sans-serif;"
    "--size-reading:14px;--line-height-reading:1.5;--designed-card-bg:#FFFFFF;"
    "--designed-card-text:#111214;--card-padding-x:0px;--card-padding-y:8px}";

// Added after the reader stylesheet, so these rules win over earlier ones of equal weight. The
// sibling selector breaks the page before a message that directly follows another, which spares
// the first message a blank page.
constexpr std::string_view print_rules =
    "@page{margin:0.5in}"
    "html,body{background:#FFFFFF !important}"
    "body{-webkit-print-color-adjust:exact;print-color-adjust:exact}"
    ".wrenhollow-print-message+.wrenhollow-print-message{break-before:page}"
    ".wrenhollow-print{font:11px/1.5 var(--font-interface);color:var(--text-secondary);"
    "margin:0 0 16px;padding:0 0 12px;border-bottom:1px solid var(--border-hairline)}"
    ".wrenhollow-print-subject{font-size:17px;font-weight:600;color:var(--text-primary);"
    "margin:0 0 8px}"
    ".wrenhollow-print b{font-weight:600;color:var(--text-primary)}"
    ".wrenhollow-fold-button{display:none !important}";

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at each new position and, with a
// non-empty replacement, the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Changes bytes in place and keeps the length, so an offset found in the lowered copy is valid in
// the original too. scope_message_styles depends on this.
std::string ascii_lowered(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// A line break ends a CSS string unclosed: CSS reads a carriage return and a form feed as one
// just as it reads a line feed.
bool ends_css_line(char c)
{
    return c == '\n' || c == '\r' || c == '\f';
}

// Whether a style text is safe to wrap: balanced braces, closed comments and strings.
bool well_formed_style(std::string_view text)
{
    // The depth must not fall below zero, even if the braces balance in the end: a stray closing
    // brace would close the surrounding @scope early and let the following rules reach other
    // messages. For "a{}} b{" the second closing brace meets depth 0 and the text is refused.
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            bool closed = false;
            // The inner loop stops on the closing quote, and the outer loop's increment then steps
            // past it. Braces and comment marks inside a string are thereby not counted.
            for (++i; i < text.size(); ++i) {
                if (text[i] == '\\') {
                    // Skips the escaped character, so an escaped quote does not end the string and
                    // an escaped line feed does not break it.
                    ++i;
                } else if (ends_css_line(text[i])) {
                    return false;
                } else if (text[i] == c) {
                    closed = true;
                    break;
                }
            }
            if (!closed)
                return false;
        } else if (c == '\\') {
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const auto end = text.find("*/", i + 2);
            if (end == std::string_view::npos)
                return false;
            i = end + 1;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (depth == 0)
                return false;
            --depth;
        }
    }
    // A block left open would swallow the brace that closes the @scope wrapper.
    return depth == 0;
}

bool ends_style_name(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

std::expected<store::Conversation, sync::ApiError> conversation_of(const store::MailStore& store,
                                                                   const std::string& thread_id)
{
    auto loaded = store::load_conversation(store, thread_id);
    if (!loaded)
        return std::unexpected(database_read_error(loaded.error()));
    // The read itself worked but found no such conversation, which is told apart from a database
    // error.
    if (!*loaded)
        return std::unexpected(sync::ApiError("This conversation isn't here any more."));
    return std::move(**loaded);
}

bool chosen(const store::ConversationMessage& entry, const std::optional<std::string>& only)
{
    // Without a message id the whole conversation is chosen.
    return !only || entry.message.id == *only;
}

} // namespace

std::string print_stylesheet()
{
    // Renaming the selector turns the dark rules off without having to cut them out of the sheet.
    // The plain-text rules move from the body to the message's own element, since plain and HTML
    // messages can share one printed page.
    auto sheet = replace_all(std::string(reader::reader_stylesheet), "body.wrenhollow-dark",
                             ".wrenhollow-print-never");
    return replace_all(std::move(sheet), "body.plain", ".wrenhollow-print-message.plain");
}

std::optional<ReaderBodyParts> reader_body_parts(std::string_view document)
{
    // Matches the exact spelling of the reader's own markup instead of parsing HTML, so a change
    // to how the reader writes its body tag must be repeated here. A document with <body
    // class="plain">Hi</body></html> gives the class "plain" and the content "Hi".
    constexpr std::string_view opening = "<body class=\"";
    const auto at = document.find(opening);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto class_start = at + opening.size();
    const auto class_end = document.find('"', class_start);
    if (class_end == std::string_view::npos)
        return std::nullopt;
    const auto tag_end = document.find('>', class_end);
    if (tag_end == std::string_view::npos)
        return std::nullopt;
    // Searching from the end keeps the same closing text inside a message from cutting its content
    // short.
    const auto content_end = document.rfind("</body></html>");
    // Also guards the length computed below, which would wrap around if the closing tags came
    // before the end of the body tag.
    if (content_end == std::string_view::npos || content_end < tag_end + 1)
        return std::nullopt;
    return ReaderBodyParts{std::string(document.substr(class_start, class_end - class_start)),
                           std::string(document.substr(tag_end + 1, content_end - tag_end - 1))};
}

std::string scope_message_styles(std::string_view content)
{
    // Tags are searched in the lowered copy, so <STYLE> is found as well, while the text is cut
    // from the original to keep its letter case.
    const auto lowered = ascii_lowered(content);
    std::string scoped;
    std::string kept;
    std::size_t position = 0;
    while (position < content.size()) {
        const auto open = lowered.find("<style", position);
        if (open == std::string::npos)
            break;
        const auto after_name = open + 6;
        // A longer name such as "<styled" is no style tag. Its first six characters are kept and
        // the search resumes right behind them.
        if (after_name >= content.size() || !ends_style_name(content[after_name])) {
            kept.append(content.substr(position, after_name - position));
            position = after_name;
            continue;
        }
        const auto open_end = lowered.find('>', after_name);
        const auto close = open_end == std::string::npos ? std::string::npos
                                                         : lowered.find("</style", open_end + 1);
        if (close == std::string::npos)
            break;
        kept.append(content.substr(position, open - position));
        const auto close_end = lowered.find('>', close);
        const auto block_end = close_end == std::string::npos ? content.size() : close_end + 1;
        // A block that fails the check goes into neither string and so disappears. A sound one is
        // wrapped: "a<style>p{}</style>b" becomes the scoped block followed by "ab".
        const auto text = content.substr(open_end + 1, close - open_end - 1);
        if (well_formed_style(text))
            scoped +=
                "<style>@scope {\n" + replace_all(std::string(text), "</", "<\\/") + "\n}</style>";
        position = block_end;
    }
    if (position < content.size())
        kept.append(content.substr(position));
    // An @scope rule without a selector covers the parent of its style element. Placing the blocks
    // in front of the content makes that parent the element holding the whole message, not some
    // inner element where the block once stood.
    return scoped + kept;
}

BodyResult<views::PrintView> thread_print(AppState& state, args::PrintArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    const auto& store = *(*services)->store;
    auto conversation = conversation_of(store, args.threadId);
    if (!conversation)
        co_return std::unexpected(std::move(conversation.error()));

    // Unlike opening a conversation, printing waits for the missing bodies, since the page cannot
    // be filled in later. Messages without a positive uid are not asked for.
    std::vector<std::string> missing;
    for (const auto& entry : conversation->messages)
        if (chosen(entry, args.messageId) && !entry.message.isBodyLoaded && entry.message.uid > 0)
            missing.push_back(entry.message.id);
    if (!missing.empty() && (*services)->engine) {
        try {
            co_await sync::fetch_message_body(*(*services)->engine, std::move(missing));
        } catch (const std::exception&) {
            // What did not arrive prints from what is stored.
        }
        // The copy read earlier lacks the bodies that just arrived. This runs after a failed
        // download too, as some bodies may have been stored before the failure, and the
        // conversation may have gone in the meantime.
        conversation = conversation_of(store, args.threadId);
        if (!conversation)
            co_return std::unexpected(std::move(conversation.error()));
    }

    // Judged over the whole conversation even when a single message is printed.
    auto held_back = remote_images_held_back(store, *conversation);
    if (!held_back)
        co_return std::unexpected(held_back.error());
    // One snapshot serves the whole print, so a setting changed meanwhile cannot treat its
    // messages differently.
    const auto prefs = remote_images_prefs_snapshot(state);
    auto base = reader::default_reader_options();
    if (!(*services)->picture_proxy_prefix.empty())
        base.image_proxy_prefix = (*services)->picture_proxy_prefix;

    // Whose pictures load is known before anything renders, so that the print takes one token
    // with a picture budget for each of them.
    std::vector<bool> loads;
    std::uint32_t loading = 0;
    PictureEvidence evidence(store);
    for (const auto& entry : conversation->messages) {
        if (!chosen(entry, args.messageId))
            continue;
        auto allowed = remote_images_allowed(store, prefs, entry,
                                             message_held_back(*held_back, entry), &evidence);
        if (!allowed)
            co_return std::unexpected(allowed.error());
        loads.push_back(*allowed);
        loading += *allowed ? 1 : 0;
    }
    const bool any_pictures = loading > 0;
    // A print without pictures takes no token and so uses no place in the session table.
    const auto picture_prefix =
        any_pictures ? picture_session_prefix(state, base.image_proxy_prefix, loading)
                     : base.image_proxy_prefix;

    views::PrintView view;
    // Counts the chosen messages, not all of them. This loop has to skip by the same test as the
    // one that filled the list of decisions, or a message would get its neighbour's answer.
    std::size_t index = 0;
    for (const auto& entry : conversation->messages) {
        if (!chosen(entry, args.messageId))
            continue;
        const bool allowed = loads[index++];
        reader::InlinePictureMap inline_pictures;
        for (const auto& attachment : entry.attachments)
            if (attachment.isInline && attachment.contentID && attachment.data)
                reader::add_inline_image(
                    inline_pictures, *attachment.contentID, attachment.mimeType,
                    std::string_view(reinterpret_cast<const char*>(attachment.data->data()),
                                     attachment.data->size()));
        auto options = base;
        options.load_remote_images = allowed;
        // The picture fetch answers nothing for an address that carries no token.
        if (allowed)
            options.image_proxy_prefix = picture_prefix;
        const auto& row = entry.message;
        // A body of nothing but white space counts as no HTML; the plain text is used then, or the
        // snippet if there is none.
        const bool has_html = row.bodyHTML && !core::trim_white_space(*row.bodyHTML).empty();
        auto rendered =
            has_html
                ? reader::render_html_body(*row.bodyHTML, inline_pictures, options)
                : reader::render_plain_body(row.bodyText ? *row.bodyText : row.snippet, options);
        auto parts = reader_body_parts(rendered.html);
        // A rendering that cannot be taken apart prints as an empty message instead of failing the
        // whole print.
        if (!parts)
            parts = ReaderBodyParts{"plain", ""};
        bool designed = false;
        // Compares whole words of the class list, so "undesigned" would not count. For "designed
        // wide" the first word ends at 8 and the next starts at 9; after the last word the start
        // passes the size and ends the loop.
        for (std::size_t start = 0; start <= parts->body_class.size();) {
            auto end = parts->body_class.find(' ', start);
            if (end == std::string::npos)
                end = parts->body_class.size();
            designed = designed || parts->body_class.substr(start, end - start) == "designed";
            start = end + 1;
        }
        view.messages.push_back({row.id, designed, scope_message_styles(parts->content)});
    }
    // Reached when the wanted message is no longer part of the conversation.
    if (view.messages.empty())
        co_return std::unexpected(sync::ApiError("This message isn't here any more."));

    // One policy covers the whole page, so it allows pictures as soon as one message loads them.
    // The others are kept from loading theirs by the options they were rendered with.
    auto policy = base;
    policy.load_remote_images = any_pictures;
    view.csp = reader::reader_security_policy(policy);
    // The order matters: variables, reader rules, then print rules that override them. Escaping
    // "</" keeps the text from closing a style element it is placed in, and CSS reads the escaped
    // slash as a plain one.
    view.stylesheet = replace_all(std::string(print_root_variables) + print_stylesheet() +
                                      std::string(print_rules),
                                  "</", "<\\/");
    view.subject = conversation->subject;
    co_return view;
}

} // namespace wh::api

WH_COMMAND_BODY(thread_print);
