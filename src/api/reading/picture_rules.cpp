/*
 * Decides whether one message may load its remote pictures, and issues the token that one
 * rendering carries in its picture addresses. The decision is a chain of early returns in order of
 * precedence: answers from the preferences and the message itself come before those that read the
 * store. A caller rendering several messages passes evidence, which keeps store answers for the
 * messages that follow. The token table lives in the shared application state and is changed under
 * its own mutex.
 */
#include "api/reading/picture_rules.hpp"

#include "api/privacy/remote_images.hpp"
#include "api/state/command_helpers.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "store/accounts.hpp"
#include "store/detections.hpp"
#include "store/flags.hpp"
#include "store/sender_checks.hpp"

#include <algorithm>
#include <mutex>

namespace wh::api {

namespace {

constexpr std::chrono::seconds picture_session_life{1800};
constexpr std::size_t picture_session_room = 256;

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::string lower(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

} // namespace

std::string lowered_address(std::string_view address)
{
    return lower(trimmed(address));
}

bool written_by_user(const store::ConversationMessage& entry)
{
    return entry.isDraft || entry.folderRole == core::FolderRole::sent ||
           entry.folderRole == core::FolderRole::drafts;
}

std::expected<bool, sync::ApiError> remote_images_allowed(const store::MailStore& store,
                                                          const RemoteImagesPrefs& prefs,
                                                          const store::ConversationMessage& entry,
                                                          bool held_back,
                                                          PictureEvidence* evidence)
{
    const auto& row = entry.message;
    // A request for this very message wins over the hold-back. Without one, a held-back message
    // stops here, before the sender list or the policy could allow it.
    const bool by_key = message_pictures_asked_for(prefs.messages, row);
    if (by_key || held_back)
        return by_key;
    const auto sender = sender_key(row);
    if (prefs.senders.contains(sender))
        return true;
    if (prefs.policy == RemoteImagesPolicy::always)
        return true;
    if (prefs.policy == RemoteImagesPolicy::ask)
        return false;
    if (written_by_user(entry))
        return true;
    auto checks =
        evidence ? evidence->checks.trusted(row) : store::sender_check_history(store, row);
    if (!checks)
        return std::unexpected(database_read_error(checks.error()));
    // Missing checks or a failed DMARC result do not refuse the pictures; they leave the decision
    // to whether the user has written to this sender.
    if (*checks && (*checks)->dmarc)
        return true;
    if (sender.empty())
        return false;
    // A remembered false counts as much as a remembered true, so an address is looked up once per
    // rendering.
    if (evidence)
        if (auto known = evidence->sent_to.find(sender); known != evidence->sent_to.end())
            return known->second;
    auto sent = store::has_sent_to_address(store, sender);
    if (!sent)
        return std::unexpected(database_read_error(sent.error()));
    if (evidence)
        evidence->sent_to.emplace(sender, *sent);
    return *sent;
}

std::string picture_session_prefix(AppState& state, const std::string& prefix,
                                   std::uint32_t budgets)
{
    const auto token = platform::new_uuid_v4(platform::UuidLetters::Lower);
    std::chrono::steady_clock::time_point now;
    {
        std::lock_guard lock(state.clock_mutex);
        now = state.clock->steady_now();
    }
    {
        std::lock_guard lock(state.picture_sessions_mutex);
        auto& table = state.picture_sessions;
        std::erase_if(table, [now](const auto& entry) {
            return now - entry.second.issued >= picture_session_life;
        });
        // Evicting down to 255 entries leaves room for the new one, so the table ends at 256 at
        // most.
        while (table.size() >= picture_session_room) {
            auto oldest = std::ranges::min_element(
                table, {}, [](const auto& entry) { return entry.second.issued; });
            table.erase(oldest);
        }
        table.emplace(token, PictureSession{now, 0, 0, std::max<std::uint32_t>(budgets, 1)});
    }
    // The token goes in front of the final parameter, because the picture address is appended
    // after "u=". A prefix ending in "?u=" becomes "?m=TOKEN&u="; one with another ending is
    // returned unchanged.
    if (prefix.size() >= 3 && (prefix.ends_with("?u=") || prefix.ends_with("&u=")))
        return prefix.substr(0, prefix.size() - 2) + "m=" + token + "&u=";
    return prefix;
}

} // namespace wh::api
