/*
 * Keeps one set of insights per conversation as a JSON payload in threadInsights, together with
 * the message it was written about, and answers which conversations need a new one. A caller takes
 * threads from the candidate query, saves the result with its basis message, and later reads it
 * back or asks whether newer mail has overtaken that basis. Functions given a MailStore open their
 * own transaction; those given a Connection run inside whatever the caller has open. A ranked
 * full-text search over stored messages sits beside them and shares none of this state.
 */
#include "store/insights.hpp"

#include "core/search.hpp"
#include "core/stored_json_detail.hpp"
#include "store/message_list.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

namespace wh::store {

namespace {

std::int64_t millis(core::Timestamp instant)
{
    return timestamp_to_millis(instant);
}

// A missing key gives an empty list, so a payload stored without it still reads. A key that is
// present goes through as_array and as_text, which get the key along with the value.
std::vector<std::string> text_list(const core::json::ObjectReader& object, std::string_view key)
{
    std::vector<std::string> out;
    if (!object.has(key))
        return out;
    for (const auto& value : core::json::as_array(*object.find(key), key))
        out.push_back(core::json::as_text(value, key));
    return out;
}

} // namespace

// Optional fields are left out when unset, while both lists are written even when empty. The key
// names are a stored format: read_stored_insights_json looks for the same ones, and the SQL of
// insights_condition_sql reads '$.language', so a renamed key loses what existing rows hold.
std::string write_json(const StoredInsights& insights)
{
    core::json::OutJson out = core::json::OutJson::object();
    if (insights.oneLine)
        out["oneLine"] = *insights.oneLine;
    out["bullets"] = insights.bullets;
    out["replies"] = insights.replies;
    if (insights.language)
        out["language"] = *insights.language;
    if (insights.writer)
        out["writer"] = *insights.writer;
    return core::json::dump_compact(out);
}

// A language that is not in the payload stays unset here; the default is filled in by
// thread_insights.
std::expected<StoredInsights, core::JsonError> read_stored_insights_json(std::string_view text)
{
    return core::json::read_payload(text, [](const core::json::InJson& value) {
        const core::json::ObjectReader object(value, "insights");
        StoredInsights insights;
        insights.oneLine = object.optional_text("oneLine");
        insights.bullets = text_list(object, "bullets");
        insights.replies = text_list(object, "replies");
        insights.language = object.optional_text("language");
        insights.writer = object.optional_text("writer");
        return insights;
    });
}

// Uses the same parse as thread_insights, so a payload that passes here is one that function can
// show.
bool stored_insights_readable(std::string_view text)
{
    return read_stored_insights_json(text).has_value();
}

// Gives a WHERE fragment for threadInsights that expects the default language as ?1 and the wanted
// one as ?2. The json_valid test comes first because json_extract raises an error on malformed
// JSON, which would fail the whole query; such a payload becomes NULL instead and counts as the
// default language.
std::string_view insights_condition_sql(InsightsCondition condition)
{
    switch (condition) {
    case InsightsCondition::otherLanguage:
        return "coalesce(json_extract(CASE WHEN json_valid(payload) THEN payload END, "
               "'$.language'), ?1) <> ?2";
    }
    // A value outside the enumeration gives a condition that no row meets.
    return "0";
}

StoreResult<void> save_thread_insights(const MailStore& store, const std::string& thread_id,
                                       const std::string& basis_message_id,
                                       const StoredInsights& insights, core::Timestamp now)
{
    // Serialised before the transaction opens, so the write lock is not held for it.
    const std::string payload = write_json(insights);
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<void> {
        auto done = db.execute("INSERT OR REPLACE INTO threadInsights (threadID, basisMessageID, "
                               "payload, createdAt) VALUES (?, ?, ?, ?)",
                               thread_id, basis_message_id, payload, millis(now));
        if (!done)
            return std::unexpected(StoreError(done.error()));
        return {};
    });
}

// A thread with no row gives an empty optional. A row whose payload can't be parsed still gives a
// record, with its basis and creation time but with readable set to false, so callers must look at
// that flag before showing anything.
StoreResult<std::optional<ThreadInsights>> thread_insights(const MailStore& store,
                                                           const std::string& thread_id)
{
    return store.read_transaction(
        [&](platform::Connection& db) -> StoreResult<std::optional<ThreadInsights>> {
            return query_first_row(
                db,
                "SELECT payload, basisMessageID, createdAt FROM threadInsights WHERE threadID = ?",
                [](const platform::Statement& row) -> StoreResult<ThreadInsights> {
                    auto payload = from_sql(payload_text(row));
                    auto basis = from_sql(row.get<std::string>(1));
                    auto created = from_sql(row.get<std::int64_t>(2));
                    if (!payload || !basis || !created)
                        return std::unexpected(!payload ? payload.error()
                                               : !basis ? basis.error()
                                                        : created.error());
                    ThreadInsights result;
                    // Unreadable insights are as good as none; they are rewritten on the next
                    // run.
                    if (auto read = read_stored_insights_json(*payload))
                        result.insights = std::move(*read);
                    else
                        result.readable = false;
                    // The same default that has_thread_insights binds, so both treat a payload
                    // without a language alike. It also applies when the payload was unreadable.
                    if (!result.insights.language)
                        result.insights.language = "en";
                    auto created_at = millis_to_timestamp(*created);
                    // Unlike an unreadable payload, a creation time that can't be converted fails
                    // the whole read.
                    if (!created_at)
                        return std::unexpected(created_at.error());
                    result.basisMessageID = std::move(*basis);
                    result.createdAt = *created_at;
                    return result;
                },
                thread_id);
        });
}

StoreResult<bool> has_thread_insights(platform::Connection& db, InsightsCondition condition,
                                      const std::string& value)
{
    const std::string sql = "SELECT EXISTS (SELECT 1 FROM threadInsights WHERE " +
                            std::string(insights_condition_sql(condition)) + ")";
    // With "de" as the value, a payload without a language compares 'en' <> 'de' and is found;
    // with "en" it is not.
    auto found = db.query_value<std::int64_t>(sql, "en", value);
    if (!found)
        return std::unexpected(StoreError(found.error()));
    return *found != 0;
}

StoreResult<std::int64_t> drop_insights_without_messages(const MailStore& store)
{
    // One look-up in the message index per row: a scan of every message's conversation would
    // cost a large mailbox dearly on each pass of the worker.
    static constexpr std::string_view vanished =
        "NOT EXISTS (SELECT 1 FROM message WHERE message.threadID = threadInsights.threadID)";
    // Looked for first, so a pass that finds nothing takes no write lock.
    auto found = store.read_transaction([](platform::Connection& db) -> StoreResult<bool> {
        auto any = db.query_value<std::int64_t>(
            "SELECT EXISTS (SELECT 1 FROM threadInsights WHERE " + std::string(vanished) + ")");
        if (!any)
            return std::unexpected(StoreError(any.error()));
        return *any != 0;
    });
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return 0;
    // The condition is tested again by the delete itself, so a thread that gained a message
    // between the two transactions keeps its insights.
    return store.write_transaction([](platform::Connection& db) -> StoreResult<std::int64_t> {
        return from_sql(db.execute("DELETE FROM threadInsights WHERE " + std::string(vanished)));
    });
}

// Only a strictly later date counts, and drafts don't. When the basis message is no longer stored,
// the inner SELECT is NULL, the comparison is never true and the answer is false, which agrees
// with the candidate query's view of a missing basis.
StoreResult<bool> mail_after_insights_basis(const MailStore& store, const std::string& thread_id,
                                            const std::string& basis_id)
{
    return store.read_transaction([&](platform::Connection& db) -> StoreResult<bool> {
        return from_sql(db.query_value<bool>(
            "SELECT EXISTS (SELECT 1 FROM message JOIN folder ON folder.id = message.folderID "
            "WHERE message.threadID = ?1 AND folder.role <> 'drafts' AND message.id <> ?2 AND "
            "message.date > (SELECT date FROM message WHERE id = ?2))",
            thread_id, basis_id));
    });
}

// Keeps the ids that still have a message outside trash and junk with no action pending, or with
// only a restore pending. One read transaction covers the whole list, so all ids are judged
// against the same state of the database.
StoreResult<std::vector<std::string>> threads_with_messages(const MailStore& store,
                                                           std::span<const std::string> thread_ids)
{
    return store.read_transaction(
        [&](platform::Connection& db) -> StoreResult<std::vector<std::string>> {
            std::vector<std::string> kept;
            for (const auto& id : thread_ids) {
                auto found = db.query_value<std::int64_t>(
                    "SELECT EXISTS (SELECT 1 FROM message JOIN folder ON folder.id = "
                    "message.folderID WHERE message.threadID = coalesce((SELECT canonicalID FROM "
                    "threadAlias WHERE threadID = ?1), ?1) AND folder.role NOT IN ('trash', "
                    "'junk') AND (message.pendingAction IS NULL OR message.pendingAction = "
                    "'restore'))",
                    id);
                if (!found)
                    return std::unexpected(StoreError(found.error()));
                // An id is looked up through threadAlias but returned as it was passed, in input
                // order, so callers can match the result against their own list.
                if (*found != 0)
                    kept.push_back(id);
            }
            return kept;
        });
}

// Gives each thread once, newest qualifying message first, with the limit counting threads rather
// than messages. Suppose the basis is dated 100: an unread message dated 100 leaves the insights
// current and the thread out, while one dated 120 brings it back in.
StoreResult<std::vector<std::string>>
insight_candidate_threads(platform::Connection& db, core::Timestamp since, std::int64_t limit)
{
    // INDEXED BY makes the prepare fail if message_bodyLoaded is missing or can't serve the query,
    // so changes to that index and to these conditions belong together.
    auto st = db.prepare_cached(
        "SELECT message.threadID FROM message INDEXED BY message_bodyLoaded JOIN folder ON "
        "folder.id = message.folderID\n"
        "WHERE message.isBodyLoaded = 1 AND message.date >= ? AND folder.role = 'inbox' AND "
        "message.isSeen = 0\n"
        "AND message.isBulk = 0 AND message.phishingReasons IS NOT NULL AND message.isPhishing = "
        "0\n"
        "AND message.categoryID = 'primary'\n"
        "AND message.pendingAction IS NULL\n"
        // Insights count while no message came after the one they were written about; a
        // basis no longer stored counts as current. A payload that can't be read can't be
        // shown, so it is written again.
        "AND NOT EXISTS (SELECT 1 FROM threadInsights WHERE threadInsights.threadID = "
        "message.threadID AND insights_readable(threadInsights.payload) AND NOT EXISTS (SELECT "
        "1 FROM message AS basis WHERE basis.id = threadInsights.basisMessageID AND basis.date < "
        "message.date))\n"
        "GROUP BY message.threadID ORDER BY MAX(message.date) DESC LIMIT ?");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind_all(millis(since), limit); !bound)
        return std::unexpected(StoreError(bound.error()));
    return from_sql(
        st->collect([](const platform::Statement& row) { return row.get<std::string>(0); }));
}

// A message needs to match only one of the words, as their terms are joined with OR; matching more
// of them tends to raise its rank.
StoreResult<std::vector<StoredMessage>> search_messages_ranked(platform::Connection& db,
                                                               std::span<const std::string> words,
                                                               std::int64_t limit)
{
    if (words.empty())
        return std::vector<StoredMessage>{};
    std::string query;
    for (const auto& word : words) {
        if (!query.empty())
            query += " OR ";
        query += core::fts_prefix_term(word);
    }
    // The join works because a search entry's rowid is the seq of its message. bm25 gives smaller
    // numbers to better matches, so the plain ascending order puts the best first. Any pending
    // action hides a message here, a restore included, unlike in threads_with_messages.
    static const std::string sql =
        "SELECT " + message_column_list(true) +
        "\nFROM message JOIN messageSearch ON messageSearch.rowid = message.seq\n"
        "JOIN folder ON folder.id = message.folderID\n"
        "WHERE messageSearch MATCH ? AND message.pendingAction IS NULL AND folder.role NOT IN "
        "('trash', 'junk')\n"
        "ORDER BY bm25(messageSearch) LIMIT ?";
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind_all(query, limit); !bound)
        return std::unexpected(StoreError(bound.error()));
    return read_message_rows(*st);
}

} // namespace wh::store
