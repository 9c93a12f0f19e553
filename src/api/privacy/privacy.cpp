/*
 * Carries out the user's choices about remote pictures and adds up the privacy counts of the last
 * seven days. The two commands that act on one message fetch it with its conversation through
 * `load_message`, derive a key from its row and pass a small change to `change_reader_settings`,
 * which applies it to the reader settings held in the state. Reading the policy and summing the
 * week work on snapshots. A failed lookup or a refusal returns as a `sync::ApiError` before the
 * settings are touched.
 */
#include "api/privacy/privacy.hpp"

#include "api/commands/run.hpp"
#include "api/privacy/remote_images.hpp"
#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "core/records.hpp"
#include "platform/time.hpp"
#include "store/bodies.hpp"
#include "store/flags.hpp"

#include <algorithm>

namespace wh::api {

namespace {

constexpr std::string_view message_gone = "This message isn't here any more.";

// The message as its conversation holds it, with that conversation.
struct LoadedMessage {
    store::Conversation conversation;
    store::ConversationMessage entry;
};

// Finds the message's row by id to learn its thread, loads that thread, then looks for the message
// in it. A message that still has a row but that its conversation doesn't list counts as gone too.
std::expected<LoadedMessage, sync::ApiError> load_message(const AppState& state,
                                                          const std::string& id)
{
    auto services = ready_mail_services(state);
    if (!services)
        return std::unexpected(services.error());
    const auto& store = *(*services)->store;
    auto row = store::message_by_id(store, id);
    if (!row)
        return std::unexpected(database_read_error(row.error()));
    if (!*row)
        return std::unexpected(sync::ApiError(std::string(message_gone)));
    auto conversation = store::load_conversation(store, (*row)->threadID);
    if (!conversation)
        return std::unexpected(database_read_error(conversation.error()));
    if (!*conversation)
        return std::unexpected(sync::ApiError("This conversation isn't here any more."));
    auto found =
        std::ranges::find((*conversation)->messages, id,
                          [](const store::ConversationMessage& entry) { return entry.message.id; });
    if (found == (*conversation)->messages.end())
        return std::unexpected(sync::ApiError(std::string(message_gone)));
    // Copied before the conversation is moved from, because `found` points into its message list.
    auto entry = *found;
    return LoadedMessage{std::move(**conversation), std::move(entry)};
}

template <class Change>
std::expected<void, sync::ApiError> change_reader_settings(AppState& state, Change&& change)
{
    auto saved = state.reader.update(std::forward<Change>(change));
    if (!saved)
        return std::unexpected(sync::ApiError(std::move(saved.error().message)));
    return {};
}

} // namespace

BodyResult<void> images_always_for_sender(AppState& state, args::IdArgs args)
{
    auto loaded = load_message(state, args.id);
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));
    // `load_message` hands back copies and no store, so the services are asked for again and this
    // second call needs its own check.
    auto services = ready_mail_services(state);
    if (!services)
        co_return std::unexpected(services.error());
    auto held_back = remote_images_held_back(*(*services)->store, loaded->conversation);
    if (!held_back)
        co_return std::unexpected(std::move(held_back.error()));
    // Judged before the sender is looked at, so mail in Junk or taken for spam or phishing can't
    // put its own sender on the list.
    if (message_held_back(*held_back, loaded->entry))
        co_return std::unexpected(sync::ApiError(
            "Images in Junk and in suspected spam or phishing load one message at a time, when "
            "you ask."));
    // Empty for a blank From address and for one longer than `longest_sender_key`. Such messages
    // all share the empty key, so storing it would lump unrelated senders together.
    const auto sender = sender_key(loaded->entry.message);
    if (sender.empty())
        co_return std::unexpected(sync::ApiError("This message has no sender to trust."));
    co_return change_reader_settings(
        state, [&](RemoteImagesPrefs& prefs) { prefs.senders.insert(sender); });
}

// Doesn't ask whether the message is held back: this is the one-message choice that the refusal in
// `images_always_for_sender` points the user to.
BodyResult<void> images_load_message(AppState& state, args::IdArgs args)
{
    auto loaded = load_message(state, args.id);
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));
    const auto key = message_key(loaded->entry.message);
    co_return change_reader_settings(state, [&](RemoteImagesPrefs& prefs) {
        // A repeated choice leaves the list alone, so the key keeps its old place and is dropped
        // no later than before.
        if (std::ranges::find(prefs.messages, key) != prefs.messages.end())
            return;
        prefs.messages.push_back(key);
        // New keys go to the back, so the oldest leave from the front. With 2000 remembered, the
        // push makes 2001 and the erased range holds one key; a list that was longer still is cut
        // to 2000 in one go.
        if (prefs.messages.size() > remembered_picture_messages)
            prefs.messages.erase(prefs.messages.begin(),
                                 prefs.messages.end() - remembered_picture_messages);
    });
}

BodyResult<void> settings_set_remote_images(AppState& state, args::RemoteImagesSettings args)
{
    co_return change_reader_settings(state,
                                     [&](RemoteImagesPrefs& prefs) { prefs.policy = args.load; });
}

BodyResult<args::RemoteImagesSettings> settings_remote_images(AppState& state)
{
    co_return args::RemoteImagesSettings{remote_images_prefs_snapshot(state).policy};
}

BodyResult<views::PrivacyWeekView> privacy_week(AppState& state)
{
    const auto zone = platform::TimeZone::local();
    const auto now = current_clock(state)->now_ms();
    // Six days back plus today makes seven: on 2026-03-29 the first day is 2026-03-23, by the
    // local zone's calendar. %F writes year, month, day with leading zeros, so text order is date
    // order.
    const auto first_day = zone.format(zone.add_days(now, -6), "%F");
    const auto tally = state.privacy.snapshot();
    views::PrivacyWeekView view{};
    // Starts at the first recorded day not before `first_day`; days without an entry add nothing,
    // and an empty tally leaves the view's zeros.
    for (auto day = tally.days.lower_bound(first_day); day != tally.days.end(); ++day) {
        // 32-bit sums that wrap, as the counters themselves do.
        view.trackers += day->second.trackers;
        view.links += day->second.links;
        view.imageMessages += day->second.imageMessages;
        view.failedSenders += day->second.failedSenders;
    }
    co_return view;
}

} // namespace wh::api

WH_COMMAND_BODY(images_always_for_sender);
WH_COMMAND_BODY(images_load_message);
WH_COMMAND_BODY(settings_set_remote_images);
WH_COMMAND_BODY(settings_remote_images);
WH_COMMAND_BODY(privacy_week);
