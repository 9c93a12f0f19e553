#pragma once
// Whether someone answered a message the user sent, for reply reminders and the waiting-on
// list: by the reply headers, by the thread, or by the same subject from a recipient within
// thirty days.

#include "core/stored_json.hpp"
#include "platform/sqlite.hpp"
#include "store/errors.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wh::store {

struct SentMessageRef {
    std::string subject;
    std::vector<std::string> recipients; // To then Cc addresses, any letter case
    std::optional<std::string> messageID;
    std::optional<std::string> threadID;
    core::Timestamp date{};

    bool operator==(const SentMessageRef&) const = default;
};

struct ReplyCandidate {
    std::optional<std::string> messageID;
    std::optional<std::string> inReplyTo;
    std::vector<std::string> referenceIDs;
    std::string threadID;
    std::string subject;
    std::string fromAddress;
    core::Timestamp date{};
    bool isAutoReply = false;

    bool operator==(const ReplyCandidate&) const = default;
};

// One row of (id, messageID, threadID, subject, date, "to", cc): the message id and its
// reference. Recipient lists that are not JSON contact lists count as empty.
StoreResult<std::pair<std::string, SentMessageRef>>
read_awaiting_reply_row(const platform::Statement& row);

// For each sent message, in order, the earliest received message that answers it, or none.
// `own_addresses` are lower-cased. Runs inside the caller's transaction.
StoreResult<std::vector<std::optional<ReplyCandidate>>>
find_replies_to_sent(platform::Connection& db, const std::vector<SentMessageRef>& sent,
                     const std::set<std::string>& own_addresses);

} // namespace wh::store
