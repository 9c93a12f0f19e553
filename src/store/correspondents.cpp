/*
 * Derives the user's contacts from stored mail on demand, in two independent ways. The count of
 * recipients is made in C++: rows of the user's own mail are read in one transaction, their JSON
 * contact lists parsed and the addresses tallied in a map. The suggestions are made inside SQLite
 * by one statement that weighs, groups and ranks people. Both fold addresses to lower case before
 * grouping, so spellings that differ in case count as one person.
 */
#include "store/correspondents.hpp"

#include "core/records.hpp"
#include "core/records_json.hpp"
#include "store/accounts.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

#include <set>

namespace wh::store {

namespace {

constexpr std::int64_t recipient_message_limit = 5000;

// Each received message adds 1 to the score and each sent one 3, so four mails from someone and
// two to them give 4 + 2 * 3 = 10. The clamp and offset keep the date key between 1 and
// 1999999999999999, always sixteen digits, so text order is date order even for negative dates and
// substr from 17 leaves the name. The json_valid guards keep one malformed list from failing the
// whole statement. NULLs are filtered out of `mine` because NOT IN over a set holding a NULL is
// never true and would drop everybody.
constexpr std::string_view suggest_sql =
    // The senders come counted per address and name, read along message_correspondents: each
    // pair is matched against the typed text once, however much mail it sent. Mail from a
    // sender the user blocked is no sign of knowing them; that is asked once per pair too.
    "WITH people(name, address, weight, date) AS (\n"
    "SELECT fromName, fromAddress, COUNT(*), MAX(date) FROM message WHERE isBulk = 0 AND "
    "isSpam = 0 AND isPhishing = 0\n"
    "AND folderID NOT IN (SELECT id FROM folder WHERE role = 'junk')\n"
    "GROUP BY fromAddress, fromName\n"
    "HAVING unicode_lower(fromAddress) NOT IN (SELECT address FROM blockedSender)\n"
    "UNION ALL\n"
    "SELECT json_extract(person.value, '$.name'), json_extract(person.value, '$.address'), 3, "
    "message.date\n"
    "FROM message JOIN folder ON folder.id = message.folderID,\n"
    "json_each(CASE WHEN json_valid(message.\"to\") THEN message.\"to\" ELSE '[]' END) AS "
    "person\n"
    "WHERE folder.role = 'sent'\n"
    "UNION ALL\n"
    "SELECT json_extract(person.value, '$.name'), json_extract(person.value, '$.address'), 3, "
    "message.date\n"
    "FROM message JOIN folder ON folder.id = message.folderID,\n"
    "json_each(CASE WHEN json_valid(message.cc) THEN message.cc ELSE '[]' END) AS person\n"
    "WHERE folder.role = 'sent'\n"
    "),\n"
    "mine(address) AS (\n"
    "SELECT unicode_lower(address) FROM account\n"
    "UNION SELECT unicode_lower(json_extract(CASE WHEN json_valid(payload) THEN payload END, "
    "'$.address')) FROM identity\n"
    ")\n"
    // The name shown is the one of the newest mail that gives one: each named row's date,
    // written in sixteen digits, goes before its name so that the greatest text is the newest.
    "SELECT substr(MAX(CASE WHEN name != '' AND unicode_lower(name) != unicode_lower(address) "
    "THEN printf('%016d', max(min(date, 999999999999999), -999999999999999) + "
    "1000000000000000) || name END), 17) AS name, address, "
    "SUM(weight) AS score\n"
    "FROM people\n"
    "WHERE address LIKE '%@%' AND (unicode_lower(address) LIKE ?1 ESCAPE '\\' OR "
    "unicode_lower(name) LIKE ?1 ESCAPE '\\')\n"
    "AND unicode_lower(address) NOT IN (SELECT address FROM mine WHERE address IS NOT NULL)\n"
    "GROUP BY unicode_lower(address)\n"
    "ORDER BY score DESC, MAX(date) DESC, unicode_lower(address) LIMIT ?2";

} // namespace

StoreResult<std::map<std::string, std::int64_t>> known_recipients(const MailStore& store)
{
    using Counts = std::map<std::string, std::int64_t>;
    return store.read_transaction([](platform::Connection& db) -> StoreResult<Counts> {
        auto own = select_own_addresses(db);
        if (!own)
            return std::unexpected(own.error());
        if (own->empty())
            return Counts{};

        auto rows = select_recipients_of_own_mail(db, *own, recipient_message_limit);
        if (!rows)
            return std::unexpected(rows.error());

        Counts counts;
        for (const auto& row : *rows) {
            // Shared by To and Cc of one message, so an address named in both adds 1, not 2.
            std::set<std::string> seen;
            for (const std::optional<std::string>* text : {&row.to, &row.cc}) {
                if (!*text)
                    continue;
                auto contacts = core::read_contact_list_json(**text);
                // An unreadable list is skipped alone; the message's other list still counts.
                if (!contacts)
                    continue;
                for (const auto& contact : *contacts) {
                    std::string address = core::to_lower_unicode(contact.address);
                    // The insert comes last because it also records the address; `own` is matched
                    // against the lower-cased form.
                    if (address.find('@') == std::string::npos || own->contains(address) ||
                        !seen.insert(address).second)
                        continue;
                    ++counts[address];
                }
            }
        }
        return counts;
    });
}

// For example, `50%_a` becomes `%50\%\_a%`; empty text gives `%%`, which matches any text.
std::string contains_pattern(std::string_view text)
{
    std::string pattern = "%";
    pattern.reserve(text.size() + 2);
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// The pattern must come lower-cased: the columns are lowered as Unicode, while LIKE itself ignores
// case for ASCII only. The connection needs `unicode_lower` registered, as configure_connection
// does. A negative limit means no limit to SQLite.
StoreResult<std::vector<ContactSuggestion>>
suggest_contacts(platform::Connection& db, std::string_view pattern, std::int64_t limit)
{
    return query_rows(
        db, suggest_sql,
        [](const platform::Statement& row) -> platform::SqlResult<ContactSuggestion> {
            // NULL when no mail gave a name that differs from the address.
            auto name = row.get<std::optional<std::string>>(0);
            if (!name)
                return std::unexpected(name.error());
            auto address = row.get<std::string>(1);
            if (!address)
                return std::unexpected(address.error());
            return ContactSuggestion{std::move(*name), std::move(*address)};
        },
        pattern, limit);
}

} // namespace wh::store
