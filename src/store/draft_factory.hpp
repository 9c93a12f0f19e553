#pragma once
// Ready drafts for replying, replying to all, forwarding, sending again and following up:
// recipients from the answered message, the subject prefix, the identity's signature, the
// earlier message quoted with an attribution line, the attachments and pictures that go along,
// and the reply headers. The factory only builds; storing the draft is the caller's.

#include "core/drafts.hpp"
#include "core/records.hpp"
#include "platform/time.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/messages.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::store {

enum class ComposeKind : std::uint8_t { newMessage, reply, replyAll, forward, sendAgain, followUp };

// "new", "reply", "replyAll", "forward", "sendAgain", "followUp".
std::string_view compose_kind_text(ComposeKind kind);
std::optional<ComposeKind> parse_compose_kind(std::string_view text);

// The subject unchanged when it already begins with the prefix (letter case aside).
std::string prefixed_subject(std::string_view prefix, std::string_view subject);

// "<p><br></p>" and, when the trimmed signature is not empty, the signature in its own div.
std::string signature_block(const core::Identity& identity);
// The message's HTML made fit to quote (`quotable_html`), or its plain text as paragraphs.
std::string quoted_body(const StoredMessage& message);
// "On {when}, {name} <{address}> wrote:" above the quoted body.
std::string reply_quote_block(const StoredMessage& source, const platform::TimeZone& zone);
// The forwarded-message header lines and the quoted body; `subject` is the conversation's.
std::string forward_block(const StoredMessage& source, std::string_view subject,
                          const platform::TimeZone& zone);

// A "cid:" picture in HTML: where its tag lies and its content id, percent-decoded and
// lower-cased.
struct CidPicture {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string contentId;
};
std::vector<CidPicture> find_cid_pictures(std::string_view html);
// Deletes every cid picture tag whose content id is not in `content_ids` (lower-cased).
std::string remove_unmatched_cid_images(std::string_view html,
                                        const std::set<std::string>& content_ids);

// The entry with that id; otherwise the newest not from the user; otherwise the newest.
const ConversationMessage* choose_source_message(const std::vector<ConversationMessage>& messages,
                                                 const std::optional<std::string>& message_id);

// A ready draft for `kind`, from the conversation (when a thread id is given) and the message
// answered (the newest fitting one when no id is given), sent as `identity`. Writes nothing.
StoreResult<core::Draft> new_reply_or_forward_draft(const MailStore& store, ComposeKind kind,
                                                    const std::optional<std::string>& thread_id,
                                                    std::optional<std::string> message_id,
                                                    const core::Identity& identity);

// The newest copy of the message in a drafts folder of the account.
StoreResult<std::optional<core::DraftOrigin>>
server_draft_copy_in_drafts_folder(const MailStore& store, std::string_view message_id,
                                   std::string_view account_id);

} // namespace wh::store
