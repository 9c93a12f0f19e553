/*
 * Counts conversations for a set of thread-list filters with as few passes over the mail as it
 * can. The filters are sorted and stripped of duplicates, then split three ways: folder views
 * share one grouped statement, other incoming-mail views share statements with a counting column
 * per view, and the remaining countable views get a statement apiece. Results land in one map
 * keyed by filter, where an entry starts at 0 and is overwritten once its count is known. The
 * first database error ends the run and is returned in place of the map.
 */
#include "store/unread_counts.hpp"

#include "store/statements.hpp"

#include <algorithm>
#include <vector>

namespace wh::store {

namespace {

using platform::Connection;
using platform::SqlValue;
using platform::Statement;
using Kind = ThreadFilterKind;

// Views counted together over the unread mail, this many a statement.
constexpr std::size_t counts_per_statement = 50;

// The left join keeps messages whose thread has no threadState row, which a plain join would drop
// from the counts. Counting distinct thread ids over these rows makes a conversation of several
// matching messages count once.
constexpr std::string_view count_sources =
    "FROM message JOIN folder ON folder.id = message.folderID LEFT JOIN threadState ON "
    "threadState.threadID = message.threadID";

// How a filter is counted, which decides both the statement it goes into and whether read mail
// counts.
enum class Counting {
    unreadBatched, // conversations with unread mail, counted with other views
    all,           // all conversations of the view, one statement
    unreadAlone,   // conversations with unread matching mail, one statement (searches)
    never,         // always 0
};

// Needs the database just for folder views, whose answer depends on the folder's stored role; for
// other kinds it cannot fail.
StoreResult<Counting> counting_of(Connection& db, const ThreadFilter& filter)
{
    switch (filter.kind) {
    case Kind::inbox:
    case Kind::needsReply:
    case Kind::category:
    case Kind::accountInbox:
        return Counting::unreadBatched;
    case Kind::folder: {
        auto uncounted = folder_has_uncounted_role(db, filter);
        if (!uncounted)
            return std::unexpected(uncounted.error());
        return *uncounted ? Counting::never : Counting::unreadBatched;
    }
    case Kind::waitingOn:
    case Kind::snoozed:
    case Kind::flagged:
    case Kind::drafts:
    case Kind::sent:
        return Counting::all;
    case Kind::search:
        return Counting::unreadAlone;
    case Kind::archive:
    case Kind::junk:
    case Kind::trash:
        break;
    }
    return Counting::never;
}

// Prepares `sql`, binds `values` and steps to the one row an aggregate returns.
StoreResult<platform::Statement> aggregate_row(Connection& db, const std::string& sql,
                                               std::span<const SqlValue> values, bool cached)
{
    auto st = cached ? db.prepare_cached(sql) : db.prepare(sql);
    if (!st)
        return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind_values(values); !b)
        return std::unexpected(StoreError(std::move(b.error())));
    auto row = st->step();
    if (!row)
        return std::unexpected(StoreError(std::move(row.error())));
    // An aggregate without GROUP BY yields a row even over no messages, so a missing row is
    // treated as an error and not as a count of 0.
    if (!*row)
        return std::unexpected(StoreError(Connection::no_row_error()));
    return std::move(*st);
}

StoreResult<std::int64_t> count_alone(Connection& db, const FilterCondition& condition,
                                      bool unread_only, bool cached)
{
    // The condition is joined to the unread test by a bare AND, which binds tighter than OR, so
    // its SQL has to hold together as a single term.
    auto row = aggregate_row(db,
                             "SELECT COUNT(DISTINCT message.threadID) " +
                                 std::string(count_sources) + " WHERE " + condition.sql +
                                 (unread_only ? " AND message.isSeen = 0" : ""),
                             condition.values, cached);
    if (!row)
        return std::unexpected(row.error());
    return from_sql(row->get<std::int64_t>(0));
}

// A view waiting for a shared statement. The filter is borrowed from the caller's list, which must
// neither change nor go away before the batch is counted.
struct Batched {
    const ThreadFilter* filter = nullptr;
    FilterCondition condition;
};

// One statement over the unread mail with one counting column per view.
StoreResult<void> count_batch(Connection& db, std::span<const Batched> batch, ThreadCounts& counts)
{
    std::string columns;
    std::vector<SqlValue> values;
    for (const auto& entry : batch) {
        if (!columns.empty())
            columns += ", ";
        // A CASE without ELSE gives NULL for messages outside the view, and COUNT skips NULLs, so
        // one scan serves every column.
        columns +=
            "COUNT(DISTINCT CASE WHEN " + entry.condition.sql + " THEN message.threadID END)";
        // Values are appended in the order of the columns, because the parameters of the whole
        // statement are bound as one sequence.
        values.insert(values.end(), entry.condition.values.begin(), entry.condition.values.end());
    }
    auto st = aggregate_row(
        db, "SELECT " + columns + " " + std::string(count_sources) + " WHERE message.isSeen = 0",
        values, true);
    if (!st)
        return std::unexpected(st.error());
    // Column i was built from batch[i], so the position alone ties a count to its filter.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto count = st->get<std::int64_t>(static_cast<int>(i));
        if (!count)
            return std::unexpected(StoreError(std::move(count.error())));
        counts[*batch[i].filter] = *count;
    }
    return {};
}

// Every folder's conversations with unread mail in one statement over the unread mail: the
// condition of a folder view, grouped by folder rather than one counting column per folder, so
// that an account with thousands of folders still reads its unread mail once.
StoreResult<void> count_folders(Connection& db, std::span<const ThreadFilter* const> folders,
                                ThreadCounts& counts)
{
    // The pending action needs its own NULL test, since comparing NULL with 'restore' is never
    // true and would drop messages with no action pending.
    auto rows = query_rows(
        db,
        "SELECT message.folderID, COUNT(DISTINCT message.threadID) " + std::string(count_sources) +
            " WHERE message.isSeen = 0 AND (message.pendingAction IS NULL OR "
            "message.pendingAction = 'restore') GROUP BY message.folderID",
        [](const Statement& row) -> StoreResult<std::pair<std::string, std::int64_t>> {
            auto folder = row.get<std::string>(0);
            auto count = row.get<std::int64_t>(1);
            if (!folder || !count)
                return std::unexpected(StoreError(!folder ? folder.error() : count.error()));
            return std::pair{std::move(*folder), *count};
        });
    if (!rows)
        return std::unexpected(rows.error());
    std::unordered_map<std::string, std::int64_t> by_folder(rows->begin(), rows->end());
    for (const auto* filter : folders) {
        // A folder without matching unread mail forms no group and is absent from the result,
        // which means 0.
        const auto found = by_folder.find(filter->value);
        counts[*filter] = found == by_folder.end() ? 0 : found->second;
    }
    return {};
}

} // namespace

StoreResult<bool> folder_has_uncounted_role(Connection& db, const ThreadFilter& filter)
{
    if (filter.kind != Kind::folder)
        return false;
    auto role =
        db.query_optional<std::string>("SELECT role FROM folder WHERE id = ?", filter.value);
    if (!role)
        return std::unexpected(StoreError(std::move(role.error())));
    if (!*role)
        return false;
    return **role == "sent" || **role == "drafts" || **role == "trash" || **role == "junk";
}

StoreResult<ThreadCounts> count_unread_threads(std::span<const ThreadFilter> filters,
                                               std::int64_t waiting_days, core::Timestamp now,
                                               Connection& db)
{
    // Sorted, so that equal requests build equal statements and meet them in the cache.
    std::vector<ThreadFilter> distinct(filters.begin(), filters.end());
    std::ranges::sort(distinct);
    // Removes only neighbouring duplicates, hence the sort before it. From here on the list must
    // stay as it is, because the batches and the folder list keep pointers to its elements.
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

    ThreadCounts counts;
    std::vector<Batched> batched;
    std::vector<const ThreadFilter*> folders;
    for (const auto& filter : distinct) {
        // Set before any choice is made, so that a view that is never counted, or has no
        // condition, still appears in the result with 0.
        counts[filter] = 0;
        auto counting = counting_of(db, filter);
        if (!counting)
            return std::unexpected(counting.error());
        if (*counting == Counting::never)
            continue;
        if (filter.kind == Kind::folder) {
            folders.push_back(&filter);
            continue;
        }
        auto condition = thread_filter_condition(filter, std::nullopt, waiting_days, now);
        if (!condition)
            continue;
        if (*counting == Counting::unreadBatched) {
            batched.push_back(Batched{&filter, std::move(*condition)});
            continue;
        }
        // One flag drives two opposite settings: a search counts unread matches with a statement
        // that is not cached, while the other views here count read and unread mail alike with a
        // cached one.
        const bool search = *counting == Counting::unreadAlone;
        auto count = count_alone(db, *condition, search, !search);
        if (!count)
            return std::unexpected(count.error());
        counts[filter] = *count;
    }
    if (!folders.empty()) {
        if (auto counted = count_folders(db, folders, counts); !counted)
            return std::unexpected(counted.error());
    }
    // The last batch takes what is left: 120 views make batches of 50, 50 and 20. With no views
    // the loop does not run, so no statement with an empty column list is built.
    for (std::size_t start = 0; start < batched.size(); start += counts_per_statement) {
        const std::span<const Batched> chunk(
            batched.data() + start, std::min(counts_per_statement, batched.size() - start));
        if (auto counted = count_batch(db, chunk, counts); !counted)
            return std::unexpected(counted.error());
    }
    return counts;
}

StoreResult<ThreadCounts> unread_counts(const MailStore& store,
                                        std::span<const ThreadFilter> filters)
{
    // The time is read once, so that all views of one request are measured against the same
    // moment.
    const core::Timestamp now = current_time();
    const std::int64_t waiting_days = store.waiting_on_days();
    return store.read_transaction(
        [&](Connection& db) { return count_unread_threads(filters, waiting_days, now, db); });
}

} // namespace wh::store
