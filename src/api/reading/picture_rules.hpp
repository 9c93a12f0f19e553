#pragma once
// Whether a rendered message may load its remote pictures: the conversation-wide hold-back
// (phishing, spam, junk) and the per-message decision from the user's settings.

#include "api/privacy/remote_images.hpp"
#include "api/state/app_state.hpp"
#include "store/conversations.hpp"
#include "store/sender_checks.hpp"
#include "sync/api_error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace wh::api {

// Only a message the user wrote by way of this program's folders counts: one in the account's
// Sent or Drafts folder (where this program files what it sends). A From line carrying the
// user's address proves nothing, since anyone can write it.
bool written_by_user(const store::ConversationMessage& entry);

// The address trimmed and with its ASCII letters lower-cased, as the store lower-cases the
// account addresses.
std::string lowered_address(std::string_view address);

// What the decision below reads from the store, kept over one rendering of many messages: a
// long conversation has few senders and accounts, and each look-up reads much of the mail.
struct PictureEvidence {
    explicit PictureEvidence(const store::MailStore& store) : checks(store) {}

    std::map<std::string, bool, std::less<>> sent_to;
    store::SenderCheckReader checks;
};

// Whether this message's remote pictures load, given the hold-back answer; with `evidence`,
// what earlier messages looked up is used again.
std::expected<bool, sync::ApiError> remote_images_allowed(const store::MailStore& store,
                                                          const RemoteImagesPrefs& prefs,
                                                          const store::ConversationMessage& entry,
                                                          bool held_back,
                                                          PictureEvidence* evidence = nullptr);

// The picture address prefix for one rendering whose pictures load: a fresh token, registered
// with its own picture budget, is carried in it. Every rendering that loads pictures takes one;
// a prefix without a token loads none. A rendering of several messages at once (a print) takes
// one token carrying the budgets of all of them, so that its own tokens cannot push each other
// out of the table.
std::string picture_session_prefix(AppState& state, const std::string& prefix,
                                   std::uint32_t budgets = 1);

} // namespace wh::api
