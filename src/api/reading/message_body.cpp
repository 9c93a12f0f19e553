/*
 * Turns a stored message into the page the reader shows. The row is read first and its body
 * fetched from the server if it is missing; then the conversation supplies inline pictures and
 * decides whether remote ones may load, and only then is the body rendered. Each rendering is also
 * reported to a privacy tally shared through the app state, which counts a message once and keeps
 * seven days. Failing store reads end the command with an error, while a failed fetch only leaves
 * the body as stored.
 */
#include "api/commands/run.hpp"
#include "api/privacy/remote_images.hpp"
#include "api/reading/picture_rules.hpp"
#include "api/reading/reading.hpp"
#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "reader/addresses.hpp"
#include "reader/plain.hpp"
#include "reader/sanitize.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/conversations.hpp"
#include "store/flags.hpp"
#include "store/sender_checks.hpp"
#include "sync/jobs.hpp"

#include <algorithm>
#include <cstdio>

namespace wh::api {

namespace {

// Hashes the id with 64-bit FNV-1a, so the tally keeps a short key instead of the id itself. The
// multiplication wraps around, which is well defined for unsigned numbers.
std::string tally_key(std::string_view message_id)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : message_id) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    // Sixteen hex digits at most for 64 bits, plus the closing null.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(hash));
    return text;
}

// Gives year-month-day, such as 2024-05-09, whose text order is also date order; the trimming of
// the tally compares these strings with "<".
std::string local_date(std::int64_t instant_ms)
{
    return platform::TimeZone::local().format(instant_ms, "%F");
}

void count_for_privacy(AppState& state, const store::MailStore& store,
                       const store::StoredMessage& row, const reader::RenderedBody& rendered)
{
    // Only checks that can be trusted count: a message may carry results another server, or
    // its sender, wrote into it. Checks that cannot be read count as none.
    auto checks = store::sender_check_history(store, row);
    const std::optional<mime::AuthenticationResult> authentication =
        checks ? *checks : std::nullopt;
    // Stays false when there is no readable result, so a message without checks is not counted as
    // failed.
    bool failed_sender = false;
    if (authentication && !(authentication->spf && authentication->dkim && authentication->dmarc)) {
        failed_sender = true;
        // The user's own addresses don't count as failed senders. If the list can't be read, the
        // failure stands.
        if (auto own = store::own_addresses(store))
            failed_sender = !own->contains(lowered_address(row.fromAddress));
    }
    const auto now = platform::system_now_ms();
    const auto today = local_date(now);
    // Today and the six days before it make seven: on 2024-05-10 the oldest day kept is
    // 2024-05-04.
    const auto oldest = local_date(platform::TimeZone::local().add_days(now, -6));
    const auto key = tally_key(row.id);
    (void)state.privacy.update_if([&](PrivacyTally& tally) {
        if (tally.seen.contains(key))
            return false;
        const bool removed = rendered.blocked_picture_count > 0 || rendered.tracker_count > 0 ||
                             rendered.cleaned_link_count > 0;
        // A message with nothing to count isn't marked as seen, so it can still count at a later
        // opening, for instance once its sender checks are stored.
        if (!removed && !failed_sender)
            return false;
        auto& day = tally.days[today];
        day.trackers += rendered.tracker_count;
        day.links += rendered.cleaned_link_count;
        // Counts messages, not pictures: twelve blocked pictures add 1 here, whereas trackers and
        // links above add their full numbers.
        if (rendered.blocked_picture_count > 0)
            day.imageMessages += 1;
        if (failed_sender)
            day.failedSenders += 1;
        tally.seen[key] = today;
        // Both lists are cut at the same date, so a message's mark goes together with the day it
        // was counted under.
        std::erase_if(tally.days, [&](const auto& entry) { return entry.first < oldest; });
        std::erase_if(tally.seen, [&](const auto& entry) { return entry.second < oldest; });
        return true;
    });
}

} // namespace

BodyResult<views::MessageBodyView> message_body(AppState& state, args::BodyArgs args)
{
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    const auto& store = *(*services)->store;
    auto first = store::message_by_id(store, args.id);
    if (!first)
        co_return std::unexpected(database_read_error(first.error()));
    if (!*first)
        co_return std::unexpected(sync::ApiError("This message isn't here any more."));
    // Moved, not copied: the row carries the whole body, megabytes for a newsletter.
    store::StoredMessage row = std::move(**first);

    // Fetches only with a positive uid and an engine; otherwise the rendering uses what the row
    // already has.
    if (!row.isBodyLoaded && row.uid > 0 && (*services)->engine) {
        std::vector<std::string> wanted{row.id};
        try {
            co_await sync::fetch_message_body(*(*services)->engine, std::move(wanted));
        } catch (const std::exception&) {
            // The body shows from what is stored.
        }
        // The fetch returns nothing here, so the row is read again. If it has vanished meanwhile,
        // the earlier copy is shown.
        auto again = store::message_by_id(store, args.id);
        if (!again)
            co_return std::unexpected(database_read_error(again.error()));
        if (*again)
            row = std::move(**again);
    }

    reader::InlinePictureMap inline_pictures;
    // Stays false when the message isn't found in its conversation; load_pictures then simply
    // follows the request.
    bool trusted = false;
    bool load_pictures = args.loadImages;
    // The conversation is read without bodies: the shown body is already in `row`, and the
    // rest of the conversation only decides about pictures. Reading every body again (this
    // one included) cost more than the rendering of an ordinary message.
    auto conversation =
        store::load_conversation(store, row.threadID, store::ConversationDetail::messages);
    if (!conversation)
        co_return std::unexpected(database_read_error(conversation.error()));
    // Points into the loaded conversation, which must stay unchanged while entry is in use.
    const store::ConversationMessage* entry = nullptr;
    if (*conversation)
        for (const auto& candidate : (*conversation)->messages)
            if (candidate.message.id == row.id)
                entry = &candidate;
    if (entry) {
        // Only inline parts with a content id can be named by the HTML. Their bytes come from the
        // store alone; nothing is downloaded for them here.
        for (const auto& listed : entry->attachments) {
            if (!listed.isInline || !listed.contentID)
                continue;
            auto attachment = store::attachment_by_id(store, listed.id);
            if (!attachment)
                co_return std::unexpected(database_read_error(attachment.error()));
            if (*attachment && (*attachment)->data)
                reader::add_inline_image(
                    inline_pictures, *listed.contentID, listed.mimeType,
                    std::string_view(reinterpret_cast<const char*>((*attachment)->data->data()),
                                     (*attachment)->data->size()));
        }
        auto held_back = remote_images_held_back(store, **conversation);
        if (!held_back)
            co_return std::unexpected(held_back.error());
        const bool holding = message_held_back(*held_back, *entry);
        trusted = !holding;
        // An explicit request to load pictures skips the preferences; otherwise they decide,
        // together with whether the message is held back.
        if (!args.loadImages) {
            auto allowed = remote_images_allowed(store, remote_images_prefs_snapshot(state), *entry,
                                                 holding);
            if (!allowed)
                co_return std::unexpected(allowed.error());
            load_pictures = *allowed;
        }
    }

    auto theme = args.themeCss.value_or(std::string());
    // Without "<" the theme can't contain a closing style tag: "</style>" shrinks to "/style>".
    // Child selectors with ">" keep working.
    std::erase(theme, '<');
    auto options = reader::default_reader_options();
    const auto& prefix = (*services)->picture_proxy_prefix.empty()
                             ? options.image_proxy_prefix
                             : (*services)->picture_proxy_prefix;
    // A session prefix is asked for only when pictures will load; otherwise the plain one is used.
    options.image_proxy_prefix = load_pictures ? picture_session_prefix(state, prefix) : prefix;
    options.load_remote_images = load_pictures;
    options.dark = args.dark;
    options.extra_style = std::move(theme);
    // A label is a few words; anything longer or blank keeps the English one. It is escaped
    // where it is written into the page.
    if (args.foldLabel && args.foldLabel->size() <= 200 &&
        !core::trim_white_space(*args.foldLabel).empty())
        options.fold_label = *args.foldLabel;

    // Blank HTML counts as none. The plain text is used then, and the snippet only when there is
    // no text at all.
    const bool has_html = row.bodyHTML && !core::trim_white_space(*row.bodyHTML).empty();
    auto rendered =
        has_html ? reader::render_html_body(*row.bodyHTML, inline_pictures, options)
                 : reader::render_plain_body(row.bodyText ? *row.bodyText : row.snippet, options);

    count_for_privacy(state, store, row, rendered);

    views::MessageBodyView view;
    view.messageId = row.id;
    view.html = std::move(rendered.html);
    view.blockedImages = rendered.blocked_picture_count;
    view.trackers = std::move(rendered.tracker_hosts);
    view.hasRemoteContent = rendered.has_remote_content;
    // A body never loaded is incomplete whatever its stored flag says.
    view.incomplete = row.isBodyLoaded ? row.bodyIncomplete : true;
    view.senderCanBeTrusted = trusted;
    co_return view;
}

} // namespace wh::api

WH_COMMAND_BODY(message_body);
