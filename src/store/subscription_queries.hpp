#pragma once
// Subscriptions read out of the message table: the mail one mailing list or bulk sender sends,
// recognised by stored unsubscribe data. A message's subscription key is its list id when
// present and not empty, else its sender address in ASCII lower case. Nothing here writes.

#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/folders.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wh::store {

// Largest first; messages with any pending action are left out.
StoreResult<std::vector<SubscriptionSummary>> list_subscriptions(platform::Connection& db);
// The newest message with that key, whatever its pending action; `total` counts only the
// messages without one. None when no message with unsubscribe data has the key.
StoreResult<std::optional<SubscriptionSummary>> subscription_by_key(const MailStore& store,
                                                                    const std::string& key);
// The lower-cased To and Cc addresses of the newest message with that key (the message
// `subscription_by_key` describes); empty when there is none.
StoreResult<std::set<std::string>> subscription_recipients(const MailStore& store,
                                                           const std::string& key);
// The key of the conversation's newest message that has unsubscribe data.
StoreResult<std::optional<std::string>> thread_subscription_key(platform::Connection& db,
                                                                const std::string& thread_id);
// Conversations with an inbox message of the subscription and no pending action.
StoreResult<std::vector<std::string>> inbox_threads_for_subscription(platform::Connection& db,
                                                                     const std::string& key);

} // namespace wh::store
