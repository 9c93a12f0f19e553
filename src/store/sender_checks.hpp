#pragma once
// Store services behind the safety checks on received mail: the domains the user has written
// to, and whether a message's stored sender authentication can be trusted.

#include "mime/auth.hpp"
#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/messages.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

namespace wh::store {

inline constexpr std::int64_t known_recipient_message_limit = 5'000;

// Recipient domains of the newest mail sent from any own address, in ascending byte order.
StoreResult<std::set<std::string>> known_recipients_for_checks(const MailStore& store);
StoreResult<std::set<std::string>> select_known_recipients_for_checks(platform::Connection& db);

// The stored verdicts are used only when the message was checked by the checker expected for
// its account; "-" marks a message whose check is known not to count.
std::optional<mime::AuthenticationResult>
match_sender_check(std::optional<mime::AuthenticationResult> candidate,
                   const std::optional<std::string>& checked_by,
                   const std::optional<std::string>& expected);
// The message's stored authentication when it can be trusted: as stored when the message has
// no `checkedBy`, else only when `checkedBy` is the checker expected for its account (which is
// then read from the account's recent mail).
StoreResult<std::optional<mime::AuthenticationResult>>
sender_check_history(const MailStore& store, const StoredMessage& message);

// sender_check_history for many messages, with the checker each account expects read once.
class SenderCheckReader {
public:
    explicit SenderCheckReader(const MailStore& store) : store_(&store) {}

    StoreResult<std::optional<mime::AuthenticationResult>> trusted(const StoredMessage& message);

private:
    const MailStore* store_;
    std::map<std::string, std::optional<std::string>, std::less<>> expected_;
};

} // namespace wh::store
