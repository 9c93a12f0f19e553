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

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// The 64 columns of `message`, as “message."seq", message."id", ...”; without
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

// Hashes texts of any kind, so that maps keyed by std::string are searched with views.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const
    {
        return std::hash<std::string_view>{}(text);
    }
};

// A column's text as a view into the row, valid until the row moves on, when it is ASCII text
// (valid UTF-8 as it is); none for anything else, which `Statement::get` then reads or refuses.
std::optional<std::string_view> plain_text_column(const platform::Statement& row, int column);

// A contact whose texts live elsewhere (in a `TextArena`).
struct ContactView {
    std::string_view name;
    std::string_view address;
};

// Texts one load keeps, copied into large blocks: the thousands of short texts a list's rows
// hold take a handful of allocations instead of one each. Views into it stay valid until it
// goes.
class TextArena {
public:
    TextArena() = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    std::string_view keep(std::string_view text);
    // A copy of `items`, which must be trivially copyable.
    template <class T> std::span<const T> keep(std::span<const T> items)
    {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        if (items.empty())
            return {};
        T* to = reinterpret_cast<T*>(allocate(items.size_bytes(), alignof(T)));
        std::ranges::copy(items, to);
        return {to, items.size()};
    }

    // Room for a row's contacts while they are read, reused from row to row.
    std::vector<ContactView>& contact_scratch() { return contacts_; }

private:
    char* allocate(std::size_t size, std::size_t align);

    std::vector<ContactView> contacts_;

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

// The few fields of a message a conversation's row in a list is made from, named as in
// `StoredMessage`; the texts are views into the arena the row was read with.
struct MessageSummary {
    std::int64_t seq = 0;
    std::string_view id;
    std::string_view accountID;
    std::string_view folderID;
    std::optional<std::string_view> messageID;
    std::string_view threadID;
    std::string_view subject;
    std::string_view fromName;
    std::string_view fromAddress;
    std::span<const ContactView> to;
    core::Timestamp date{};
    bool isSeen = false;
    bool isFlagged = false;
    bool hasAttachments = false;
    std::string_view snippet;
    bool isBodyLoaded = false;
    std::string_view categoryID;
    // The stored JSON text, checked to be one JSON value of any shape.
    std::optional<std::string_view> signInCode;
    std::string_view userCategoryIDs; // comma-joined, as stored
    bool isPhishing = false;
    std::optional<bool> expectsReply;
    bool isAutoReply = false;
    std::optional<core::Timestamp> repliedAt;
};

// The columns a `MessageSummary` is read from, in the order `read_summary_row` reads them from
// the first column on.
const std::string& summary_column_list();
inline constexpr int summary_column_count = 23;
// One row of `summary_column_list` into `into`, its texts kept in `texts`; the same checks as
// reading the whole message.
StoreResult<void> read_summary_row(const platform::Statement& row, TextArena& texts,
                                   MessageSummary& into);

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
