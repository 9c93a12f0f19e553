/*
 * Derives a subscription key from each message row in SQL and answers the subscription questions
 * with it: the list of all subscriptions, one by its key, its recipients, a conversation's key and
 * the inbox conversations of a key. Every query builds its key through the same helper, so a key
 * returned by one can be passed to another and match the same mail. Three functions run on the
 * caller's connection, while the two that take a `MailStore` open their own read transaction.
 */
#include "store/subscription_queries.hpp"

#include "core/unicode.hpp"
#include "store/messages.hpp"
#include "store/statements.hpp"

namespace wh::store {

namespace {

// The same expression as the index "message_subscriptionKey", so that a key is found through
// it. A List-Id is only a claim anyone can copy: a list is the List-Id together with the domain
// that sends it, so a stranger using a real list's List-Id makes a subscription of its own and
// never replaces that list's unsubscribe targets.
std::string subscription_key(std::string_view alias)
{
    std::string a(alias);
    return "COALESCE(NULLIF(" + a + ".listID, '') || ' ' || lower(substr(" + a +
           ".fromAddress, instr(" + a + ".fromAddress, '@') + 1)), lower(" + a + ".fromAddress))";
}

StoreResult<std::vector<SubscriptionSummary>> read_summaries(platform::Statement& st)
{
    return read_rows(st, read_subscription_row);
}

} // namespace

// The bare columns beside the single MAX(message.date) are taken by SQLite from the row that holds
// the maximum, so name, address and unsubscribe data are those of the newest message in each
// group. Adding a MIN or a second MAX would break that. INDEXED BY makes the prepare fail when the
// named index cannot be used.
StoreResult<std::vector<SubscriptionSummary>> list_subscriptions(platform::Connection& db)
{
    const std::string key = subscription_key("message");
    // Grouped in key order along "message_unsubscribeByKey", which holds every column read here and
    // only mail with unsubscribe data; the state is looked up once per subscription.
    auto st = db.prepare_cached(
        "SELECT grouped.*, subscriptionState.unsubscribedAt FROM (SELECT " + key +
        " AS subscriptionKey, message.accountID, message.fromName, message.fromAddress, "
        "message.unsubscribe, COUNT(*) AS total, MAX(message.date) AS last FROM message INDEXED "
        "BY message_unsubscribeByKey WHERE message.unsubscribe IS NOT NULL AND "
        "message.pendingAction "
        "IS NULL GROUP BY subscriptionKey) AS grouped LEFT JOIN subscriptionState ON "
        "subscriptionState.\"key\" = grouped.subscriptionKey ORDER BY grouped.total DESC, "
        "grouped.subscriptionKey");
    if (!st)
        return std::unexpected(StoreError(std::move(st.error())));
    return read_summaries(*st);
}

StoreResult<std::optional<SubscriptionSummary>> subscription_by_key(const MailStore& store,
                                                                    const std::string& key)
{
    return store.read_transaction([&](platform::Connection& db)
                                      -> StoreResult<std::optional<SubscriptionSummary>> {
        // The outer query uses the plain table name and the counting subquery the alias `other`,
        // so the count covers all mail of the key and not just the outer row.
        const std::string own = subscription_key("message");
        // The numbered parameter ?1 appears three times but is bound once. The column order must
        // match `list_subscriptions`, since both go through `read_subscription_row`. The total can
        // be 0 when all the key's messages have a pending action.
        return query_first_row(
            db,
            "SELECT " + own +
                " AS subscriptionKey, message.accountID, message.fromName, message.fromAddress, "
                "message.unsubscribe, (SELECT COUNT(*) FROM message other WHERE "
                "other.unsubscribe IS NOT NULL AND other.pendingAction IS NULL AND " +
                subscription_key("other") +
                " = ?1) AS total, message.date AS last, (SELECT unsubscribedAt FROM "
                "subscriptionState WHERE \"key\" = ?1) AS unsubscribedAt FROM message WHERE "
                "message.unsubscribe IS NOT NULL AND " +
                own + " = ?1 ORDER BY message.date DESC LIMIT 1",
            read_subscription_row, key);
    });
}

StoreResult<std::set<std::string>> subscription_recipients(const MailStore& store,
                                                           const std::string& key)
{
    auto read = [](const platform::Statement& row) -> StoreResult<std::set<std::string>> {
        std::set<std::string> addresses;
        // Column 0 is To and column 1 is Cc; an address in both, or in different letter case, ends
        // up in the set once.
        for (int column : {0, 1}) {
            auto text = row.get<std::string>(column);
            if (!text)
                return std::unexpected(StoreError(text.error()));
            // A list that does not read names nobody: the default address asks then.
            if (auto contacts = parse_contact_list(*text))
                for (const auto& contact : *contacts)
                    addresses.insert(core::to_lower_unicode(contact.address));
        }
        return addresses;
    };
    auto newest = store.read_transaction([&](platform::Connection& db) {
        return query_first_row(db,
                               "SELECT \"to\", cc FROM message WHERE unsubscribe IS NOT NULL AND " +
                                   subscription_key("message") + " = ? ORDER BY date DESC LIMIT 1",
                               read, key);
    });
    if (!newest)
        return std::unexpected(newest.error());
    // No matching message and a message whose lists yield no address both come out as an empty
    // set.
    return newest->value_or(std::set<std::string>{});
}

StoreResult<std::optional<std::string>> thread_subscription_key(platform::Connection& db,
                                                                const std::string& thread_id)
{
    return from_sql(db.query_optional<std::string>(
        "SELECT " + subscription_key("message") +
            " FROM message WHERE threadID = ? AND unsubscribe IS NOT NULL ORDER BY date DESC "
            "LIMIT 1",
        thread_id));
}

// DISTINCT returns a conversation once however many of its inbox messages match. The test is on
// the key alone, so messages without unsubscribe data count too.
StoreResult<std::vector<std::string>> inbox_threads_for_subscription(platform::Connection& db,
                                                                     const std::string& key)
{
    auto st = db.prepare_cached(
        "SELECT DISTINCT message.threadID FROM message JOIN folder ON folder.id = "
        "message.folderID WHERE folder.role = 'inbox' AND message.pendingAction IS NULL AND " +
        subscription_key("message") + " = ?");
    if (!st)
        return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind_all(key); !b)
        return std::unexpected(StoreError(std::move(b.error())));
    return from_sql(
        st->collect([](const platform::Statement& row) { return row.get<std::string>(0); }));
}

} // namespace wh::store
