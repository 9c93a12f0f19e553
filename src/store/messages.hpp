#pragma once
// Message rows as the store hands them out: one row of `message` read into typed fields, with
// its JSON columns parsed and its times turned into instants.

#include "core/mailto.hpp"
#include "core/records.hpp"
#include "core/rules.hpp"
#include "core/stored_json.hpp"
#include "mime/auth.hpp"
#include "platform/sqlite.hpp"
#include "store/errors.hpp"
#include "store/rows.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::store {

struct StoredMessage {
    std::int64_t seq = 0;
    std::string id; // folder id, "#", uid
    std::string accountID;
    std::string folderID;
    std::int64_t uid = 0;
    std::optional<std::string> messageID;
    std::optional<std::string> inReplyTo;
    std::string referenceIDs;
    std::string threadID;
    std::string subject;
    std::string fromName;
    std::string fromAddress;
    std::vector<core::Contact> to;
    std::vector<core::Contact> cc;
    core::Timestamp date{};
    bool isSeen = false;
    bool isFlagged = false;
    bool isAnswered = false;
    bool hasPendingFlags = false;
    std::string snippet;
    bool hasAttachments = false;
    std::optional<std::string> bodyText;
    std::optional<std::string> bodyHTML;
    bool isBodyLoaded = false;
    std::optional<std::int64_t> size;
    bool isBulk = false;
    std::optional<mime::AuthenticationResult> authentication;
    std::string categoryID;
    std::string senderText;
    std::string recipientsText;
    std::string attachmentNames;
    std::optional<std::string> pendingAction;
    std::optional<core::Timestamp> pendingSince;
    std::optional<std::string> movedToFolder;
    std::optional<std::int64_t> movedToUID;
    std::optional<core::Contact> replyTo;
    std::optional<core::UnsubscribeInfo> unsubscribe;
    std::optional<std::string> listID;
    // The stored JSON text, checked to be one JSON value of any shape; a sign-in code is read
    // from it when needed.
    std::optional<std::string> signInCode;
    std::optional<std::string> magicLink;
    std::optional<std::string> calendarICS;
    std::optional<std::string> inviteResponse;
    std::string userCategoryIDs; // comma-joined, as stored
    bool needsReply = false;
    std::int64_t urgency = 0;
    bool isPhishing = false;
    std::optional<std::vector<std::string>> phishingReasons;
    bool isSpam = false;
    bool isColdOutreach = false;
    bool hasDeadline = false;
    bool isMeeting = false;
    std::optional<std::string> decisionSource;
    std::optional<core::Timestamp> decidedAt;
    std::string attachmentText;
    bool bodyIncomplete = false;
    std::optional<std::string> phishingImpersonating;
    std::optional<std::string> inviteReplyDraftID;
    std::optional<std::string> inviteReplyStatus;
    std::optional<std::string> checkedBy;
    std::optional<bool> expectsReply;
    std::optional<std::string> expectsReplySource;
    bool isAutoReply = false;
    std::optional<core::Timestamp> repliedAt;
    bool hasVector = false;

    bool operator==(const StoredMessage&) const = default;
};

// The 64 columns of `message` in schema order, as “message."seq", message."id", ...”; without
// bodies the two body columns are "NULL AS bodyText" and "NULL AS bodyHTML".
std::string message_column_list(bool with_bodies);
// The same text, built once per form for the life of the process.
const std::string& cached_message_column_list(bool with_bodies);

// Where the message columns stand in one statement's result, found once and reused for every
// row of that statement.
class MessageColumns {
public:
    static StoreResult<MessageColumns> locate(const platform::Statement& row);
    std::vector<int> indexes;
};

// The few columns a conversation's row in a list is made from (no bodies, no search texts, no
// detection results), in the order `read_summary_row` reads them from the first column on.
const std::string& summary_column_list();
inline constexpr int summary_column_count = 23;
// A message with only the summary columns filled; every other field keeps its default.
StoreResult<StoredMessage> read_summary_row(const platform::Statement& row);
// The same, read into `into` (a default message), which a list of many rows fills in place.
StoreResult<void> read_summary_row(const platform::Statement& row, StoredMessage& into);

StoreResult<StoredMessage> read_message_row(const platform::Statement& row);
StoreResult<StoredMessage> read_message_row(const platform::Statement& row,
                                            const MessageColumns& columns);
// For the rows of one result: finds the columns on the first row and reuses them after.
StoreResult<StoredMessage> read_message_row(const platform::Statement& row,
                                            std::optional<MessageColumns>& columns);

StoreResult<std::vector<core::Contact>> parse_contact_list(std::string_view json);

// What mail rules look at in a stored message. `sender` is the message's sender
// ({fromName, fromAddress}), made by the caller so that it outlives the view.
core::RuleMessageView rule_view(const StoredMessage& message, const core::Contact& sender);

// Rules tried in order; the first match ends the search.
bool message_matches_any_rule(std::span<const core::MailRule> rules, const StoredMessage& message);
// One step over `messages` from `position`: the id of the next message some rule matches,
// with `position` moved past it; none when the list is used up.
std::optional<std::string> next_message_matching_rules(std::span<const core::MailRule> rules,
                                                       std::span<const StoredMessage> messages,
                                                       std::size_t& position);
// The thread ids of the candidates whose subject, without reply prefixes, equals `subject_key`.
std::vector<std::string>
keep_same_subject_candidates(std::span<const std::pair<std::string, std::string>> candidates,
                             std::string_view subject_key);

} // namespace wh::store
