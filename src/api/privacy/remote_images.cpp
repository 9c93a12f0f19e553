#include "api/privacy/remote_images.hpp"

#include "api/reading/picture_rules.hpp"
#include "api/state/command_helpers.hpp"
#include "core/records.hpp"
#include "store/flags.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace wh::api {

namespace {

// The Message-ID as it is remembered, or none (absent or overlong).
std::optional<std::string_view> usable_message_id(const store::StoredMessage& row)
{
    if (!row.messageID)
        return std::nullopt;
    const auto id = core::trim_white_space(*row.messageID);
    // A Message-ID is whatever the sender wrote; one longer than a mail line is kept under
    // the message's own id instead, so the remembered list stays small whatever arrives.
    if (id.empty() || id.size() > longest_message_key)
        return std::nullopt;
    return id;
}

} // namespace

std::string message_key(const store::StoredMessage& row)
{
    const auto id = usable_message_id(row);
    if (!id)
        return row.id;
    // A JSON list keeps the parts apart whatever they hold, and never reads as a Message-ID.
    return nlohmann::json::array({row.accountID, *id, sender_key(row)})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool message_pictures_asked_for(const std::vector<std::string>& keys,
                                const store::StoredMessage& row)
{
    return std::ranges::find(keys, message_key(row)) != keys.end();
}

std::string sender_key(const store::StoredMessage& row)
{
    const auto address = core::trim_white_space(row.fromAddress);
    // Longer than any address a mail server takes: no sender anyone could be trusting.
    if (address.size() > longest_sender_key)
        return {};
    return core::to_lower_unicode(address);
}

// Whether the conversation's pictures stay blocked whatever the settings say.
std::expected<bool, sync::ApiError> remote_images_held_back(const store::MailStore& store,
                                                            const store::Conversation& conversation)
{
    if (conversation.isPhishing)
        return true;
    const store::ConversationMessage* newest = nullptr;
    for (const auto& entry : conversation.messages)
        if (!written_by_user(entry))
            newest = &entry;
    if (!newest && !conversation.messages.empty())
        newest = &conversation.messages.back();
    if (newest && (newest->message.isPhishing || newest->message.isSpam))
        return true;
    auto role = store.read_transaction([&](platform::Connection& db) {
        return store::thread_folder_role(db, conversation.threadId);
    });
    if (!role)
        return std::unexpected(database_read_error(role.error()));
    return *role == core::FolderRole::junk;
}

bool message_held_back(bool conversation_held_back, const store::ConversationMessage& entry)
{
    return conversation_held_back || entry.folderRole == core::FolderRole::junk ||
           entry.message.isSpam || entry.message.isPhishing;
}

} // namespace wh::api
