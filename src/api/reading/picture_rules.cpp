#include "api/reading/picture_rules.hpp"

#include "api/privacy/remote_images.hpp"
#include "api/state/command_helpers.hpp"
#include "store/accounts.hpp"
#include "store/flags.hpp"
#include "store/sender_checks.hpp"

#include <algorithm>

namespace wh::api {

namespace {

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
                                                          bool held_back)
{
    const auto& row = entry.message;
    const bool by_key = std::ranges::find(prefs.messages, message_key(row)) != prefs.messages.end();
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
    auto evidence = store::sender_check_history(store, row);
    if (!evidence)
        return std::unexpected(database_read_error(evidence.error()));
    if (*evidence && (*evidence)->dmarc)
        return true;
    if (sender.empty())
        return false;
    auto sent = store::has_sent_to_address(store, sender);
    if (!sent)
        return std::unexpected(database_read_error(sent.error()));
    return *sent;
}

} // namespace wh::api
