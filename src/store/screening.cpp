/*
 * Picks out the messages of a mail thread that still need a phishing check or a decision, and
 * sorts whole batches of threads into withheld, condition met or clear. The predicates in
 * condition_sql feed both the batch query and the phishing message query, while the undecided
 * queries spell out their own filter. The per-thread readers share one prepare, bind and read
 * path. The batch path reduces messages to one row per thread and account in SQL, then merges
 * those rows per thread in memory.
 */
#include "store/screening.hpp"

#include "store/chunks.hpp"
#include "store/message_list.hpp"
#include "store/messages.hpp"
#include "store/rows.hpp"

#include <string_view>

namespace wh::store {

namespace {

// The fragments name the tables `message` and `folder`, so a query using them must join both under
// those names. Their top-level terms are joined only by AND, which lets a caller append them to a
// WHERE clause without parentheses.
std::string_view condition_sql(ScreenCondition condition)
{
    switch (condition) {
    case ScreenCondition::uncheckedForPhishing:
        // A message whose body is not loaded counts only while no copy with the same messageID in
        // its account has phishingReasons set. The unary plus keeps SQLite from using an index for
        // the accountID term, without changing the comparison.
        return "message.phishingReasons IS NULL AND folder.role IN ('inbox', 'archive', "
               "'other')\n"
               "AND (message.isBodyLoaded = 1 OR NOT EXISTS (SELECT 1 FROM message AS copy WHERE "
               "copy.messageID = message.messageID\n"
               "AND +copy.accountID = message.accountID AND copy.phishingReasons IS NOT NULL))";
    case ScreenCondition::undecided:
        return "message.decidedAt IS NULL AND folder.role IN ('inbox', 'archive', 'other')";
    }
    // A value outside the cases yields a false SQL term, so the query stays valid and no message
    // matches.
    return "0";
}

StoreResult<std::vector<StoredMessage>>
read_messages(platform::Connection& db, const std::string& sql, const std::string& thread_id)
{
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind_all(thread_id); !bound)
        return std::unexpected(StoreError(bound.error()));
    return read_message_rows(*st);
}

// The result columns are read by position in screen_threads: 2 holds the reasons to withhold, 3
// the condition. MAX over these 0 or 1 values acts as an OR across the group, so a single matching
// message is enough.
std::string screen_sql(ScreenCondition condition, std::size_t count)
{
    std::string sql = "SELECT message.threadID, message.accountID,\n"
                      "MAX(message.isPhishing = 1 OR message.isSpam = 1 OR folder.role IN "
                      "('trash', 'junk')\n"
                      "OR (message.pendingAction IS NOT NULL AND message.pendingAction <> "
                      "'restore')\n"
                      "OR message.signInCode IS NOT NULL OR message.magicLink IS NOT NULL),\n"
                      "MAX(";
    sql += condition_sql(condition);
    sql += ")\nFROM message JOIN folder ON folder.id = message.folderID\n"
           "WHERE message.threadID IN (";
    for (std::size_t i = 0; i < count; ++i)
        sql += i == 0 ? "?" : ", ?";
    // One row per thread and account, so that every account of a thread is checked, not
    // whichever one SQLite would pick for the group.
    sql += ")\nGROUP BY message.threadID, message.accountID";
    return sql;
}

} // namespace

// Because isBodyLoaded = 1 is required here, the copy check inside the shared predicate cannot
// exclude a row: a loaded message is returned even if another copy was already checked. Messages
// with a pending action other than 'restore' are left out.
StoreResult<std::vector<StoredMessage>> thread_messages_with_bodies(platform::Connection& db,
                                                                    const std::string& thread_id)
{
    static const std::string sql =
        "SELECT " + message_column_list(true) +
        " FROM message JOIN folder ON folder.id = message.folderID\nWHERE message.threadID = ? "
        "AND " +
        std::string(condition_sql(ScreenCondition::uncheckedForPhishing)) +
        " AND message.isBodyLoaded = 1\n"
        "AND (message.pendingAction IS NULL OR message.pendingAction = 'restore')\n"
        "ORDER BY message.date";
    return read_messages(db, sql, thread_id);
}

namespace {

// Keeps both undecided readers on the same filter and order, so they differ only in the columns
// selected.
std::string undecided_sql(bool with_bodies)
{
    return "SELECT " + message_column_list(with_bodies) +
           " FROM message JOIN folder ON folder.id = message.folderID\n"
           "WHERE message.threadID = ? AND message.decidedAt IS NULL\n"
           "AND (message.pendingAction IS NULL OR message.pendingAction = 'restore')\n"
           "AND folder.role IN ('inbox', 'archive', 'other')\n"
           "ORDER BY message.date";
}

} // namespace

StoreResult<std::vector<StoredMessage>> thread_undecided_messages(platform::Connection& db,
                                                                  const std::string& thread_id)
{
    static const std::string sql = undecided_sql(true);
    return read_messages(db, sql, thread_id);
}

StoreResult<std::vector<StoredMessage>>
thread_undecided_message_rows(platform::Connection& db, const std::string& thread_id)
{
    static const std::string sql = undecided_sql(false);
    return read_messages(db, sql, thread_id);
}

// One row is enough to withhold a thread, and that outranks the condition. For example, with only
// account A allowed, a thread whose A row has 0 and 1 and which also has a B row ends as withheld.
// A thread with no matching rows gets no entry in the map, so callers must handle a missing key.
StoreResult<std::map<std::string, ThreadScreenVerdict>>
screen_threads(const MailStore& store, std::span<const std::string> thread_ids,
               const std::set<std::string>& allowed_account_ids, ScreenCondition condition)
{
    using Verdicts = std::map<std::string, ThreadScreenVerdict>;
    // The set drops repeated ids, so no thread is queried twice.
    const std::set<std::string> ids(thread_ids.begin(), thread_ids.end());
    if (ids.empty())
        return Verdicts{};
    return store.read_transaction([&](platform::Connection& db) -> StoreResult<Verdicts> {
        struct Facts {
            bool withheld = false;
            bool condition = false;
        };
        std::map<std::string, Facts> facts;
        const std::vector<std::string> sorted(ids.begin(), ids.end());
        auto walked = query_in_chunks<std::string>(
            db, true, [&](std::size_t count) { return screen_sql(condition, count); }, {}, sorted,
            {},
            [&](const platform::Statement& row) -> StoreResult<void> {
                RowFields fields(row);
                std::string thread;
                std::string account;
                std::int64_t against = 0;
                std::optional<std::int64_t> met;
                fields.take(thread, "threadID");
                fields.take(account, "accountID");
                if (fields.error())
                    return std::unexpected(*fields.error());
                auto against_value = from_sql(row.get<std::int64_t>(2));
                // Read as optional because MAX gives NULL when the condition is NULL for every
                // message in the group; that counts as not met below.
                auto met_value = from_sql(row.get<std::optional<std::int64_t>>(3));
                if (!against_value)
                    return std::unexpected(against_value.error());
                if (!met_value)
                    return std::unexpected(met_value.error());
                against = *against_value;
                met = *met_value;
                // Rows for the same thread from different accounts meet in this entry. The flags
                // are only ever raised, so row order does not matter.
                auto& fact = facts[thread];
                if (against != 0 || !allowed_account_ids.contains(account))
                    fact.withheld = true;
                if (met.value_or(0) != 0)
                    fact.condition = true;
                return {};
            });
        if (!walked)
            return std::unexpected(walked.error());
        Verdicts verdicts;
        for (const auto& [thread, fact] : facts)
            verdicts[thread] = fact.withheld    ? ThreadScreenVerdict::withheld
                               : fact.condition ? ThreadScreenVerdict::conditionMet
                                                : ThreadScreenVerdict::clear;
        return verdicts;
    });
}

} // namespace wh::store
