#pragma once
// The reads around detection that the detection writer does not cover: which messages still
// wait for the rule-based detector or for the AI model, the detected items and calendar
// additions of a conversation's messages, and the user's answer to an invitation.

#include "core/detected.hpp"
#include "core/folder_role.hpp"
#include "core/invite.hpp"
#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::store {

// One message handed to a detector, with its bodies and the role of its folder (none when
// the stored role is not one we know).
struct DetectionCandidate {
    StoredMessage message;
    std::optional<core::FolderRole> folderRole;
};

// The state of the reply sent for an invitation.
enum class InviteReplyStatus : std::uint8_t { sending, sent, failed, notRequested };

// "sending", "sent", "failed", "notRequested".
std::string_view invite_reply_status_text(InviteReplyStatus status);
// "ACCEPTED", "TENTATIVE", "DECLINED", as `message.inviteResponse` keeps them.
std::string_view stored_invite_answer_text(core::InviteAnswer answer);

// Messages with a loaded body, dated at or after `since`, with nothing pending, in an inbox,
// archive or ordinary folder, that no detection of at least `detector_version` has looked at;
// newest first. At most `row_limit` ids are read, the excluded ones are dropped after that,
// and at most `at_most` distinct messages are returned. Runs on the caller's transaction.
StoreResult<std::vector<DetectionCandidate>>
messages_needing_detection(platform::Connection& db, core::Timestamp since,
                           std::int64_t detector_version, std::int64_t row_limit,
                           const std::set<std::string>& excluded, std::size_t at_most);
// Messages the rule-based detector marked for the AI model, chosen the same way.
StoreResult<std::vector<DetectionCandidate>>
messages_needing_model_detection(platform::Connection& db, core::Timestamp since,
                                 std::int64_t row_limit, const std::set<std::string>& excluded,
                                 std::size_t at_most);
// The messages of `ids` in that order, each (account, source id) once, at most `at_most`;
// ids without a row are skipped.
StoreResult<std::vector<DetectionCandidate>>
messages_with_folder_roles(platform::Connection& db, std::span<const std::string> ids,
                           std::size_t at_most);

// (account id, source id); a message's source id is its Message-ID, or its row id when it has
// none.
using MessageSourceKey = std::pair<std::string, std::string>;

// The statement that reads the items of `n` source ids.
std::string detected_items_statement(std::size_t n);

// The items neither cancelled nor dismissed that each message produced, by start (items
// without a start first), only for the given accounts. Unreadable items are left out.
StoreResult<std::map<MessageSourceKey, std::vector<core::DetectedItem>>>
detected_items_for_messages(platform::Connection& db, std::span<const std::string> source_ids,
                            const std::set<std::string>& account_ids);

// When each key was added to the calendar; keys never added are absent.
StoreResult<std::map<std::string, core::Timestamp>>
calendar_additions_for_keys(platform::Connection& db, std::span<const std::string> keys);

// Records the answer to an invitation in its own write transaction; an unknown message id
// changes nothing.
StoreResult<void> set_invite_response(const MailStore& store, const std::string& message_id,
                                      core::InviteAnswer answer, InviteReplyStatus status,
                                      const std::optional<std::string>& reply_draft_id);
// Records the answer as `set_invite_response` does and, in the same transaction, withdraws the
// reply the message named before when the outbox has not begun sending it: sent after the reply
// to this answer, it would overrule it. True when a reply was withdrawn.
StoreResult<bool> replace_invite_response(const MailStore& store, const std::string& message_id,
                                          core::InviteAnswer answer, InviteReplyStatus status,
                                          const std::optional<std::string>& reply_draft_id);
// The accounts whose messages carry this invitation reply draft.
StoreResult<std::vector<std::string>> accounts_of_invite_reply_draft(platform::Connection& db,
                                                                     const std::string& draft_id);

} // namespace wh::store
