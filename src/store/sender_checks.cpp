/*
 * Answers two separate questions for checks on received mail: which domains the user has written
 * to, and whether a message's stored authentication result may be used. The first reads the user's
 * own addresses, then the recipients of mail sent from them. The second compares who checked the
 * message with the checker expected for its account. A one-off function and a caching reader both
 * leave that decision to match_sender_check.
 */
#include "store/sender_checks.hpp"

#include "core/records.hpp"
#include "store/accounts.hpp"
#include "store/detections.hpp"
#include "store/rows.hpp"

#include <vector>

namespace wh::store {

StoreResult<std::set<std::string>> select_known_recipients_for_checks(platform::Connection& db)
{
    // UNION drops addresses that occur twice. The CASE turns a payload that is not valid JSON into
    // NULL, because json_extract would otherwise fail the whole query over one bad row.
    auto own_st = db.prepare_cached(
        "SELECT unicode_lower(address) FROM account\n"
        "    UNION SELECT unicode_lower(json_extract(CASE WHEN json_valid(payload) THEN "
        "payload END, '$.address')) FROM identity WHERE "
        "json_extract(CASE WHEN json_valid(payload) THEN payload END, '$.address') IS NOT NULL");
    if (!own_st)
        return std::unexpected(StoreError(std::move(own_st.error())));
    auto own_rows = own_st->collect(
        [](const platform::Statement& row) { return row.get<std::optional<std::string>>(0); });
    if (!own_rows)
        return std::unexpected(StoreError(std::move(own_rows.error())));
    std::set<std::string> own;
    for (auto& address : *own_rows) {
        if (address && !address->empty())
            own.insert(std::move(*address));
    }
    std::set<std::string> domains;
    // Without an own address no mail can count as sent by the user, so the second query is
    // skipped.
    if (own.empty())
        return domains;

    auto rows = select_recipients_of_own_mail(db, own, known_recipient_message_limit);
    if (!rows)
        return std::unexpected(rows.error());
    for (const auto& row : *rows) {
        // Pointers avoid copying the two lists; either may be absent.
        for (const std::optional<std::string>* text : {&row.to, &row.cc}) {
            if (!*text)
                continue;
            auto contacts = parse_contact_list(**text);
            if (!contacts)
                continue; // an unreadable list only costs its own domains
            for (const auto& contact : *contacts) {
                // Takes what follows the first "@" in lower case, so "Example.ORG" and
                // "example.org" become one entry. Contacts without "@" add nothing.
                const auto at = contact.address.find('@');
                if (at != std::string::npos)
                    domains.insert(core::to_lower_unicode(contact.address.substr(at + 1)));
            }
        }
    }
    return domains;
}

StoreResult<std::set<std::string>> known_recipients_for_checks(const MailStore& store)
{
    // One transaction makes both queries see the same state of the store.
    return store.read_transaction(
        [](platform::Connection& db) { return select_known_recipients_for_checks(db); });
}

// An empty result can mean that the verdict was rejected or that none was stored. The "-" test
// stands apart from the comparison, so "-" is refused even if the expected checker were also "-".
std::optional<mime::AuthenticationResult>
match_sender_check(std::optional<mime::AuthenticationResult> candidate,
                   const std::optional<std::string>& checked_by,
                   const std::optional<std::string>& expected)
{
    if (!checked_by)
        return candidate;
    if (*checked_by == "-" || !expected || *checked_by != *expected)
        return std::nullopt;
    return candidate;
}

StoreResult<std::optional<mime::AuthenticationResult>>
sender_check_history(const MailStore& store, const StoredMessage& message)
{
    // Messages without a recorded checker are answered without reading the store.
    if (!message.checkedBy)
        return message.authentication;
    // Reads the account's recent mail on each call; for many messages use SenderCheckReader.
    auto expected = recent_sender_checks(store, message.accountID);
    if (!expected)
        return std::unexpected(expected.error());
    return match_sender_check(message.authentication, message.checkedBy, *expected);
}

// Remembers the expected checker per account, including the answer that there is none. A failed
// read is not remembered, so the next message tries again. Mail arriving later does not change a
// remembered answer, and the store must outlive the reader.
StoreResult<std::optional<mime::AuthenticationResult>>
SenderCheckReader::trusted(const StoredMessage& message)
{
    if (!message.checkedBy)
        return message.authentication;
    auto known = expected_.find(message.accountID);
    if (known == expected_.end()) {
        auto expected = recent_sender_checks(*store_, message.accountID);
        if (!expected)
            return std::unexpected(expected.error());
        known = expected_.emplace(message.accountID, std::move(*expected)).first;
    }
    return match_sender_check(message.authentication, message.checkedBy, known->second);
}

} // namespace wh::store
