#pragma once
// Threads as conversations: their messages in date order with folder roles and attachments, and
// the summary the thread lists show (subject, participants, counts, state, waiting-on time,
// sign-in code, one-line insight). Read only.

#include "core/records.hpp"
#include "core/signin.hpp"
#include "store/database.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

struct ConversationMessage {
    StoredMessage message; // with its bodies
    FolderRole folderRole = FolderRole::inbox;
    // Stored rows in row order, then placeholders for the names of a body not downloaded yet.
    std::vector<StoredAttachment> attachments;
    bool isFromMe = false;
    bool isDraft = false;

    bool operator==(const ConversationMessage&) const = default;
};

// A conversation takes recipients into its participants only while it lists fewer than this:
// one message may be addressed to thousands, and every page of a thread list carries each
// row's participants. The senders of its messages are listed whatever their number.
inline constexpr std::size_t max_listed_recipients = 50;

struct Conversation {
    std::string threadId;
    std::string accountId;               // of the oldest message
    std::vector<std::string> accountIds; // first appearance, date order
    std::string subject;
    std::vector<core::Contact> participants;
    core::Contact from; // sender of the latest incoming message
    std::string snippet;
    std::string latestMessageId;
    core::Timestamp date{};
    std::size_t messageCount = 0; // copies of one Message-ID count once
    std::size_t unreadCount = 0;
    bool hasUnread = false;
    bool isFlagged = false;
    bool hasAttachments = false;
    bool hasDraft = false;
    std::vector<FolderRole> folderRoles;
    std::string categoryId;
    std::vector<std::string> userCategoryIds;
    bool isPhishing = false;
    std::optional<std::string> summary; // the insights line; never for phishing
    std::optional<core::SignInCode> signInCode;
    std::optional<core::Timestamp> pinnedAt;
    std::optional<core::Timestamp> snoozedUntil;
    std::optional<core::Timestamp> resurfacedAt;
    bool isMuted = false;
    std::optional<core::Timestamp> waitingSince;
    std::vector<ConversationMessage> messages; // not with ConversationDetail::rows

    bool operator==(const Conversation&) const = default;
};

// How much of its conversations a load reads.
enum class ConversationDetail {
    rows,     // what a list's row shows: no `messages`
    messages, // also `messages`, but without their bodies and their attachments' contents
    bodies,   // everything
};

// One thread by id (an absorbed id leads to its surviving thread), by default with bodies; none
// when the thread has no visible message.
StoreResult<std::optional<Conversation>>
load_conversation(const MailStore& store, std::string_view thread_id,
                  ConversationDetail detail = ConversationDetail::bodies);

// Many threads in the caller's transaction, in request order; ids without visible messages are
// left out and ids are used as given.
StoreResult<std::vector<Conversation>>
load_conversations(platform::Connection& db, std::span<const std::string> thread_ids,
                   ConversationDetail detail, std::int64_t waiting_days, core::Timestamp now);
// The same with every column (`with_bodies`) or a list's rows only.
StoreResult<std::vector<Conversation>>
load_conversations(platform::Connection& db, std::span<const std::string> thread_ids,
                   bool with_bodies, std::int64_t waiting_days, core::Timestamp now);

// The statement a list reads its threads' rows with, the thread ids bound as one JSON array.
// Every column it reads is in one index, so long bodies in the rows are never stepped over.
std::string list_rows_statement();

// `now` minus whole days (24 hours each), saturating at the earliest representable instant.
core::Timestamp days_before(core::Timestamp now, std::int64_t days);

// A message of a thread, as `waiting_since` needs it.
struct WaitingMessage {
    const StoredMessage* message = nullptr;
    FolderRole role = FolderRole::inbox;
};

// When the user started waiting for a reply to their last sent message, if they still are.
std::optional<core::Timestamp> waiting_since(std::span<const WaitingMessage> messages,
                                             std::int64_t waiting_days, core::Timestamp now);

} // namespace wh::store
