#pragma once
// What decides whether a message's remote pictures may load, shared by the message body and
// the remote-picture commands.

#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "sync/api_error.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace wh::api {

// The longest Message-ID remembered as it is.
inline constexpr std::size_t longest_message_key = 998;
// The longest sender address that can be trusted (the longest a mail server takes).
inline constexpr std::size_t longest_sender_key = 254;

// The key under which a message's choice is remembered: its account, its Message-ID, trimmed,
// and its sender key, or else (no Message-ID, or one longer than `longest_message_key`) its id.
// A Message-ID alone is whatever a sender writes: any mail repeating that of a message whose
// pictures the user asked for would have had its own pictures load.
std::string message_key(const store::StoredMessage& row);

// Whether the user asked for this message's pictures, by its key. Choices remembered by the
// bare Message-ID alone, as they once were, no longer count: any mail can repeat a Message-ID,
// and nothing tells which account and sender the choice was made for.
bool message_pictures_asked_for(const std::vector<std::string>& keys,
                                const store::StoredMessage& row);

// The key under which a trusted sender is remembered: the From address trimmed and lower-cased
// (every letter, not only ASCII ones), so a sender trusted once is known at every rendering;
// empty for an address longer than `longest_sender_key`.
std::string sender_key(const store::StoredMessage& row);

// Whether the conversation's pictures stay blocked whatever the settings say: it is suspected
// phishing or spam, or it lies in Junk.
std::expected<bool, sync::ApiError>
remote_images_held_back(const store::MailStore& store, const store::Conversation& conversation);

// Whether this message's pictures stay blocked whatever the settings say: its conversation's
// are (`conversation_held_back`), or the message itself is filed in Junk or taken for spam or
// phishing, also in a conversation that lies elsewhere.
bool message_held_back(bool conversation_held_back, const store::ConversationMessage& entry);

} // namespace wh::api
