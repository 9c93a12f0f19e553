#pragma once
// Who the user corresponds with, read from the mail itself (there is no address book): how
// often the user wrote to each address, and the people that match typed text.

#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

// Lower-cased recipient address -> number of the newest 5,000 own messages naming it in To or
// Cc. The user's own addresses are never counted.
StoreResult<std::map<std::string, std::int64_t>> known_recipients(const MailStore& store);

struct ContactSuggestion {
    std::optional<std::string> name;
    std::string address;

    bool operator==(const ContactSuggestion&) const = default;
};

// The LIKE pattern for "contains `text`": "%" and "_" in the text stand for themselves, with
// a backslash as the escape character, as suggest_contacts declares.
std::string contains_pattern(std::string_view text);

// People whose address or name matches the LIKE `pattern` (a backslash escapes), best
// first: writing to someone weighs three times hearing from them; bulk senders, senders of
// junk, spam or phishing and own addresses are left out.
StoreResult<std::vector<ContactSuggestion>>
suggest_contacts(platform::Connection& db, std::string_view pattern, std::int64_t limit);

} // namespace wh::store
