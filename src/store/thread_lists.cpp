#include "store/thread_lists.hpp"

#include "core/search.hpp"
#include "core/text.hpp"
#include "store/chunks.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace wh::store {

namespace {

using platform::Connection;
using platform::SqlValue;
using platform::Statement;

constexpr std::string_view visible_part =
    "(message.pendingAction IS NULL OR message.pendingAction = 'restore')";
constexpr std::string_view not_snoozed = "threadState.snoozedUntil IS NULL";
// Says again what the join with threadState says, in a form SQLite can start from: the few
// snoozed conversations instead of all mail.
constexpr std::string_view in_snoozed_thread =
    "message.threadID IN (SELECT threadID FROM threadState WHERE snoozedUntil IS NOT NULL)";
constexpr std::string_view in_sent_folder =
    "message.folderID IN (SELECT id FROM folder WHERE role = 'sent')";
constexpr std::string_view no_later_sent =
    "NOT EXISTS (SELECT 1 FROM message later JOIN folder laterFolder ON laterFolder.id = "
    "later.folderID WHERE later.threadID = message.threadID AND later.date > message.date AND "
    "laterFolder.role = 'sent')";
// Any later message that is neither an automatic reply nor a draft ends the wait, also one
// the user sent.
constexpr std::string_view no_later_reply =
    "NOT EXISTS (SELECT 1 FROM message later JOIN folder laterFolder ON laterFolder.id = "
    "later.folderID WHERE later.threadID = message.threadID AND later.date > message.date AND "
    "later.isAutoReply = 0 AND laterFolder.role <> 'drafts')";

// The walk's row sources. CROSS JOIN keeps `message` as SQLite's outer loop, so mail is read
// in date order through the index on `message.date`.
constexpr std::string_view walk_sources =
    "FROM message CROSS JOIN folder ON folder.id = message.folderID LEFT JOIN threadState ON "
    "threadState.threadID = message.threadID";

std::string_view role_of_view(ThreadFilterKind kind)
{
    switch (kind) {
    case ThreadFilterKind::drafts:
        return "drafts";
    case ThreadFilterKind::sent:
        return "sent";
    case ThreadFilterKind::archive:
        return "archive";
    case ThreadFilterKind::junk:
        return "junk";
    case ThreadFilterKind::trash:
        return "trash";
    default:
        return {};
    }
}

constexpr std::int64_t first_batch_minimum = 256;
constexpr std::int64_t largest_batch = 16384;
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_count(std::size_t n)
{
    return n > static_cast<std::size_t>(int64_max) ? int64_max : static_cast<std::int64_t>(n);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

// A search asks the index for at most this many words of its text: a page pasted into the
// search box would otherwise become a full-text query of many thousand terms that holds the
// search for seconds.
constexpr std::size_t search_word_cap = 64;

// The search box's text as one condition, or none when it asks for nothing.
std::optional<FilterCondition> search_condition(std::string_view text)
{
    const std::string_view searched = core::searched_text(text);
    core::SearchQuery query = core::parse_search_query(searched);
    auto asks_words = [&] {
        return !query.words.empty() || !query.from.empty() || !query.recipients.empty() ||
               !query.subject.empty() || !query.files.empty();
    };
    const bool asked_words = asks_words();
    // Excluding a word the index cannot hold removes nothing, but it is still a search: all
    // mail its other terms allow, not an empty page.
    const bool asked_exclusion = !query.excludedWords.empty();
    // A word the index keeps no token of ("&", "-", an emoji) would match no message at all and
    // so empty the whole search: it is left out. A search whose words are all such finds nothing
    // here (only what the server found for them), not all mail its other terms allow.
    for (auto* words : {&query.words, &query.excludedWords, &query.from, &query.recipients,
                        &query.subject, &query.files})
        std::erase_if(*words, [](const std::string& w) { return !core::fts_term_can_match(w); });
    // Free words, what a pasted page is made of, give way first: dropping an excluded word or
    // an operator's term instead would widen the search past what the user typed on purpose.
    std::size_t words_left = search_word_cap;
    for (auto* words : {&query.excludedWords, &query.from, &query.recipients, &query.subject,
                        &query.files, &query.words}) {
        if (words->size() > words_left)
            words->resize(words_left);
        words_left -= words->size();
    }
    const bool unfindable = asked_words && !asks_words();
    if (unfindable)
        query.excludedWords.clear();
    const bool asks_something = asked_words || asked_exclusion ||
                                query.hasAttachment || query.seen || query.flagged || query.after ||
                                query.before || !query.folders.empty();
    if (!asks_something)
        return std::nullopt;

    std::vector<std::string> parts;
    FilterCondition condition;
    const bool all_folders = std::ranges::any_of(
        query.folders, [](core::SearchFolder f) { return f == core::SearchFolder::all; });
    if (!all_folders) {
        if (query.folders.empty()) {
            parts.emplace_back("folder.role NOT IN ('trash', 'junk')");
        } else {
            parts.push_back("folder.role IN (" + placeholders(query.folders.size()) + ")");
            for (auto folder : query.folders)
                condition.values.emplace_back(
                    std::string(core::folder_role_text(*core::search_folder_role(folder))));
        }
    }

    std::vector<std::string> terms;
    auto add_terms = [&](std::vector<std::string>& to, const std::vector<std::string>& words,
                         std::string_view column) {
        for (const auto& word : words)
            to.push_back(std::string(column) + core::fts_prefix_term(word));
    };
    add_terms(terms, query.words, "");
    add_terms(terms, query.from, "senderText : ");
    add_terms(terms, query.recipients, "recipientsText : ");
    add_terms(terms, query.subject, "subject : ");
    add_terms(terms, query.files, "attachmentNames : ");
    // The server is not asked for file names: its hits must still have the files here.
    std::vector<std::string> file_terms;
    add_terms(file_terms, query.files, "attachmentNames : ");
    // The parts and values so far, and those added after the words, without the words.
    std::vector<std::string> plain_parts = parts;
    std::vector<SqlValue> plain_values = condition.values;
    FilterCondition::Words words;
    if (!terms.empty()) {
        words.match = join(terms, " AND ");
        parts.emplace_back(
            "message.seq IN (SELECT rowid FROM messageSearch WHERE messageSearch MATCH ?)");
        condition.values.emplace_back(words.match);
    }

    std::vector<std::string> excluded;
    for (const auto& word : query.excludedWords)
        excluded.push_back(core::fts_prefix_term(word));
    if (!excluded.empty()) {
        words.excluded = join(excluded, " OR ");
        parts.emplace_back(
            "message.seq NOT IN (SELECT rowid FROM messageSearch WHERE messageSearch MATCH ?)");
        condition.values.emplace_back(words.excluded);
    }
    if (unfindable)
        parts.emplace_back("0");
    const std::size_t first_after_words = parts.size();
    const std::size_t first_value_after_words = condition.values.size();

    if (query.hasAttachment)
        parts.emplace_back("message.hasAttachments = 1");
    if (query.seen) {
        parts.emplace_back("message.isSeen = ?");
        condition.values.emplace_back(std::int64_t{*query.seen ? 1 : 0});
    }
    if (query.flagged)
        parts.emplace_back("message.isFlagged = 1");
    if (query.after) {
        parts.emplace_back("message.date >= ?");
        condition.values.emplace_back(timestamp_to_millis(*query.after));
    }
    if (query.before) {
        parts.emplace_back("message.date < ?");
        condition.values.emplace_back(timestamp_to_millis(*query.before));
    }

    plain_parts.insert(plain_parts.end(), parts.begin() + first_after_words, parts.end());
    plain_values.insert(plain_values.end(), condition.values.begin() + first_value_after_words,
                        condition.values.end());
    const std::string local = parts.empty() ? std::string("1") : join(parts, " AND ");
    // A message the server's search found for the same text counts as found, even when the
    // local copy lacks the words (its body not downloaded yet). Found by `seq`, which the date
    // index holds, so that a walk along it needs no message row for the test. The server only
    // tests the words: the folder, attachment, file, flag and date terms are still asked of the
    // hit here, where they are known (and may have changed since the server's search).
    std::string server = "message.seq IN (SELECT hit.seq FROM serverSearchHit JOIN message hit ON "
                         "hit.id = serverSearchHit.messageRowID WHERE serverSearchHit.\"query\" "
                         "= ?)";
    std::vector<SqlValue> server_values = plain_values;
    if (!file_terms.empty()) {
        server = "message.seq IN (SELECT rowid FROM messageSearch WHERE messageSearch MATCH ?) "
                 "AND " +
                 server;
        server_values.emplace_back(join(file_terms, " AND "));
    }
    if (!plain_parts.empty())
        server = join(plain_parts, " AND ") + " AND " + server;
    server = "(" + server + ")";
    // No stored query holds a NUL (the database refuses one), so none can match it.
    std::string hit_query = core::collapse_whitespace(searched);
    std::erase(hit_query, '\0');
    server_values.emplace_back(hit_query);
    condition.sql = "((" + local + ") OR " + server + ")";
    condition.values.insert(condition.values.end(), server_values.begin(), server_values.end());
    if (!words.match.empty() || !words.excluded.empty()) {
        words.localSql = plain_parts.empty() ? std::string("1") : join(plain_parts, " AND ");
        words.localValues = std::move(plain_values);
        words.serverSql = server;
        words.serverValues = std::move(server_values);
        words.hitQuery = std::move(hit_query);
        words.sql = "((" + words.localSql + ") OR " + server + ")";
        words.values = words.localValues;
        words.values.insert(words.values.end(), words.serverValues.begin(),
                            words.serverValues.end());
        condition.words = std::move(words);
    }
    return condition;
}

// A statement with all its values bound, prepared through the cache unless its text depends on
// a search, whose many shapes would only push the fixed views' statements out of the cache.
StoreResult<Statement> prepare_bound(Connection& db, const std::string& sql, bool cached,
                                     std::span<const SqlValue> values)
{
    auto st = cached ? db.prepare_cached(sql) : db.prepare(sql);
    if (!st)
        return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind_values(values); !b)
        return std::unexpected(StoreError(std::move(b.error())));
    return std::move(*st);
}

struct Marks {
    std::optional<std::int64_t> pinnedAt;
    std::optional<std::int64_t> resurfacedAt;
};

using MarkedThreads = std::unordered_map<std::string, Marks, TextHash, std::equal_to<>>;

struct Entry {
    std::string threadId;
    std::int64_t key = 0; // milliseconds since 1970

    // Greatest key first; equal keys by thread id.
    static bool before(const Entry& a, const Entry& b)
    {
        if (a.key != b.key)
            return a.key > b.key;
        return a.threadId < b.threadId;
    }
};

// A test each row of a walk must also pass, made in code from the extra columns the walk
// selects after its first three.
struct RowCheck {
    std::string columns;
    // The extra columns' values, then the condition's.
    std::vector<SqlValue> columnsAndCondition;
    std::function<StoreResult<bool>(const Statement&)> keep;
};

// A search's view without its full-text conditions, read along the date index for a walk by
// date.
FilterCondition words_walk_condition(const FilterCondition::Words& words, bool by_date)
{
    return FilterCondition{words.sql, words.values,
                           by_date ? std::string("message_date") : std::string(), std::string(),
                           std::nullopt};
}

// The check's columns and values for a search: whether the local search without its words and
// whether the server's search holds the row. `keep` is left to the caller.
RowCheck words_row_check(const FilterCondition::Words& words)
{
    RowCheck c;
    c.columns = "(" + words.localSql + ") AS localHit, " + words.serverSql + " AS serverHit";
    c.columnsAndCondition = words.localValues;
    c.columnsAndCondition.insert(c.columnsAndCondition.end(), words.serverValues.begin(),
                                 words.serverValues.end());
    c.columnsAndCondition.insert(c.columnsAndCondition.end(), words.values.begin(),
                                 words.values.end());
    return c;
}

StoreResult<MarkedThreads> read_marked_threads(Connection& db)
{
    MarkedThreads marked;
    auto rows = query_rows(
        db,
        "SELECT threadID, pinnedAt, resurfacedAt FROM threadState WHERE pinnedAt IS NOT NULL "
        "OR resurfacedAt IS NOT NULL",
        [&](const Statement& row) -> StoreResult<bool> {
            auto id = row.get<std::string>(0);
            auto pinned = row.get<std::optional<std::int64_t>>(1);
            auto resurfaced = row.get<std::optional<std::int64_t>>(2);
            if (!id || !pinned || !resurfaced)
                return std::unexpected(StoreError(!id       ? id.error()
                                                  : !pinned ? pinned.error()
                                                            : resurfaced.error()));
            marked[*id] = Marks{*pinned, *resurfaced};
            return true;
        });
    if (!rows)
        return std::unexpected(rows.error());
    return marked;
}

// A marked thread whose newest mail in the view is from `latest`, among the pinned or the
// resurfaced ones.
void place_marked(const std::string& id, std::int64_t latest, const Marks& marks,
                  std::vector<Entry>& pinned, std::vector<Entry>& resurfaced)
{
    std::int64_t key = latest;
    if (marks.resurfacedAt && *marks.resurfacedAt > key)
        key = *marks.resurfacedAt;
    (marks.pinnedAt ? pinned : resurfaced).push_back(Entry{id, key});
}

// The marked threads that have mail in the view, split into pinned and resurfaced, each
// sorted.
StoreResult<void> place_marked_threads(Connection& db, const FilterCondition& condition,
                                       bool cached, const MarkedThreads& marked,
                                       std::vector<Entry>& pinned, std::vector<Entry>& resurfaced,
                                       const RowCheck* check)
{
    std::vector<std::string> ids;
    ids.reserve(marked.size());
    for (const auto& [id, marks] : marked)
        ids.push_back(id);
    std::ranges::sort(ids);
    // With a row check each row is read and the newest kept row of each thread taken here.
    std::unordered_map<std::string, std::int64_t> latest_kept;
    auto found = query_in_chunks<std::string>(
        db, cached,
        [&](std::size_t n) {
            if (check)
                return "SELECT message.threadID, message.date, message.seq, " + check->columns +
                       " " + std::string(walk_sources) + " WHERE " + condition.sql +
                       " AND message.threadID IN (" + placeholders(n) + ")";
            return "SELECT message.threadID, MAX(message.date) " + std::string(walk_sources) +
                   " WHERE " + condition.sql + " AND message.threadID IN (" + placeholders(n) +
                   ") GROUP BY message.threadID";
        },
        check ? check->columnsAndCondition : condition.values, std::span<const std::string>(ids),
        {},
        [&](const Statement& row) -> StoreResult<void> {
            auto id = row.get<std::string>(0);
            auto latest = row.get<std::int64_t>(1);
            if (!id || !latest)
                return std::unexpected(StoreError(!id ? id.error() : latest.error()));
            if (check) {
                auto keep = check->keep(row);
                if (!keep)
                    return std::unexpected(keep.error());
                if (*keep) {
                    auto [at, added] = latest_kept.try_emplace(std::move(*id), *latest);
                    if (!added)
                        at->second = std::max(at->second, *latest);
                }
                return {};
            }
            latest_kept.emplace(std::move(*id), *latest);
            return {};
        });
    if (!found)
        return found;
    for (auto& [id, latest] : latest_kept)
        place_marked(id, latest, marked.at(id), pinned, resurfaced);
    std::ranges::sort(pinned, Entry::before);
    std::ranges::sort(resurfaced, Entry::before);
    return {};
}

// Up to this many hits a search reads every hit; with more, and more than an eighth of the
// mail, it walks mail by date instead.
constexpr std::size_t few_hits = 2000;

// The `seq` of every message whose indexed texts match `match`, in ascending order.
// The first column of every row of `sql` with `values` bound, in ascending order.
StoreResult<std::vector<std::int64_t>> read_seqs(Connection& db, std::string_view sql,
                                                 std::span<const SqlValue> values)
{
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind_values(values); !b)
        return std::unexpected(StoreError(std::move(b.error())));
    auto seqs =
        from_sql(st->collect([](const Statement& row) { return row.get<std::int64_t>(0); }));
    if (seqs)
        std::ranges::sort(*seqs);
    return seqs;
}

// The `seq` of every message whose indexed texts match `match`, in ascending order.
StoreResult<std::vector<std::int64_t>> full_text_hits(Connection& db, const std::string& match)
{
    const SqlValue value{match};
    return read_seqs(db, "SELECT rowid FROM messageSearch WHERE messageSearch MATCH ?",
                     std::span(&value, 1));
}

constexpr std::string_view walk_tail = " ORDER BY message.date DESC, message.seq DESC LIMIT ?";

std::string walk_head(const FilterCondition& condition, const RowCheck* check = nullptr)
{
    std::string sources(walk_sources);
    if (!condition.walkIndex.empty())
        sources.insert(std::string_view("FROM message").size(),
                       " INDEXED BY " + condition.walkIndex);
    return "SELECT message.threadID, message.date, message.seq" +
           (check ? ", " + check->columns : std::string()) + " " + sources + " WHERE " +
           condition.sql;
}

struct HitRow {
    std::string threadId;
    std::int64_t date = 0;
    std::int64_t seq = 0;
};

// A walk row's first three columns: thread id, date and seq. The id is a view into the row,
// valid until it moves on, or into `scratch` when it is not plain ASCII.
struct WalkRow {
    std::string_view threadId;
    std::int64_t date = 0;
    std::int64_t seq = 0;
};
StoreResult<WalkRow> read_walk_row(const Statement& row, std::string& scratch)
{
    std::string_view id;
    if (auto plain = plain_text_column(row, 0)) {
        id = *plain;
    } else if (auto owned = row.get<std::string>(0)) {
        scratch = std::move(*owned);
        id = scratch;
    } else {
        return std::unexpected(StoreError(owned.error()));
    }
    auto date = row.get<std::int64_t>(1);
    auto seq = row.get<std::int64_t>(2);
    if (!date || !seq)
        return std::unexpected(StoreError(!date ? date.error() : seq.error()));
    return WalkRow{id, *date, *seq};
}

// Takes threads from mail read newest first until `wanted` new threads are taken. A thread's
// first row is its newest mail in the view. With `by_thread_on_ties`, threads whose newest
// dates are equal come in thread id order: the reading then goes on past the page's last date
// and the taken threads are sorted before the page is cut.
class PageTaker {
public:
    PageTaker(std::size_t wanted, const MarkedThreads& marked, bool by_thread_on_ties)
        : wanted_(wanted), marked_(marked), by_thread_on_ties_(by_thread_on_ties)
    {
    }

    // False when nothing read from here on can still enter the page.
    bool open_for(std::int64_t date) const
    {
        return taken_.size() < wanted_ || date >= taken_.back().key;
    }
    // Takes the row's thread when new; false when the page is complete.
    bool take(std::string_view id, std::int64_t date)
    {
        if (marked_.contains(id) || taken_ids_.contains(id))
            return true;
        taken_ids_.emplace(id);
        taken_.push_back(Entry{std::string(id), date});
        return taken_.size() < wanted_ || by_thread_on_ties_;
    }
    std::vector<Entry> finish()
    {
        if (by_thread_on_ties_) {
            std::ranges::sort(taken_, Entry::before);
            if (taken_.size() > wanted_)
                taken_.resize(wanted_);
        }
        return std::move(taken_);
    }

private:
    std::size_t wanted_;
    const MarkedThreads& marked_;
    bool by_thread_on_ties_;
    std::vector<Entry> taken_;
    std::unordered_set<std::string, TextHash, std::equal_to<>> taken_ids_;
};

// Up to this many folders of one role are walked one by one and merged; more are read
// together and sorted.
constexpr std::size_t most_merged_folders = 32;

// The folders of the condition's walk role, by id, when its walk reads them one by one.
StoreResult<std::optional<std::vector<std::string>>>
folders_walked_apart(Connection& db, const FilterCondition& condition)
{
    if (condition.walkFolderRole.empty())
        return std::nullopt;
    auto ids = query_column<std::string>(db, "SELECT id FROM folder WHERE role = ? ORDER BY id",
                                         condition.walkFolderRole);
    if (!ids)
        return std::unexpected(ids.error());
    if (ids->size() > most_merged_folders)
        return std::nullopt;
    return std::move(*ids);
}

// Mail newest first in growing batches, continuing each batch after the last row of the one
// before (by date and seq, not by offset), until the page is taken. The folders of a walk
// role are each read in date order and merged by SQLite.
StoreResult<std::vector<Entry>> walk_newest_first(Connection& db, const FilterCondition& condition,
                                                  bool cached, std::size_t wanted,
                                                  const MarkedThreads& marked,
                                                  bool by_thread_on_ties, const RowCheck* check)
{
    PageTaker taker(wanted, marked, by_thread_on_ties);
    auto folders = check ? StoreResult<std::optional<std::vector<std::string>>>()
                         : folders_walked_apart(db, condition);
    if (!folders)
        return std::unexpected(folders.error());
    if (*folders && (*folders)->empty())
        return taker.finish();
    const std::string head = walk_head(condition, check);
    constexpr std::string_view after_sql =
        " AND message.date <= ? AND (message.date < ? OR message.seq < ?)";
    auto statement = [&](bool after) {
        const std::string more = after ? std::string(after_sql) : std::string();
        if (!*folders)
            return head + more + std::string(walk_tail);
        // One arm per folder: SQLite reads each along the index in the order asked and merges.
        std::string sql;
        for (std::size_t i = 0; i < (*folders)->size(); ++i) {
            if (i > 0)
                sql += " UNION ALL ";
            sql += head + " AND message.folderID = ?" + more;
        }
        return sql + " ORDER BY 2 DESC, 3 DESC LIMIT ?";
    };
    const std::string first_sql = statement(false);
    const std::string next_sql = statement(true);

    // A search reads on in one statement: each new batch would collect the words' hits again.
    std::int64_t batch =
        !cached ? int64_max
                : std::max(saturating_count(wanted) > int64_max / 4 ? int64_max
                                                                    : saturating_count(wanted) * 4,
                           first_batch_minimum);
    std::optional<std::pair<std::int64_t, std::int64_t>> after; // date, seq of the last row
    std::string scratch;
    for (;;) {
        std::vector<SqlValue> values;
        auto add_arm = [&](const std::string* folder) {
            const auto& own = check ? check->columnsAndCondition : condition.values;
            values.insert(values.end(), own.begin(), own.end());
            if (folder)
                values.emplace_back(*folder);
            if (after) {
                values.emplace_back(after->first);
                values.emplace_back(after->first);
                values.emplace_back(after->second);
            }
        };
        if (*folders) {
            for (const auto& folder : **folders)
                add_arm(&folder);
        } else {
            add_arm(nullptr);
        }
        values.emplace_back(batch);
        auto st = prepare_bound(db, after ? next_sql : first_sql, cached, values);
        if (!st)
            return std::unexpected(st.error());
        std::int64_t rows = 0;
        for (;;) {
            auto more = st->step();
            if (!more)
                return std::unexpected(StoreError(std::move(more.error())));
            if (!*more)
                break;
            ++rows;
            auto read = read_walk_row(*st, scratch);
            if (!read)
                return std::unexpected(read.error());
            if (!taker.open_for(read->date))
                return taker.finish();
            after = std::pair{read->date, read->seq};
            if (check) {
                auto keep = check->keep(*st);
                if (!keep)
                    return std::unexpected(keep.error());
                if (!*keep)
                    continue;
            }
            if (!taker.take(read->threadId, read->date))
                return taker.finish();
        }
        if (rows < batch)
            return taker.finish();
        if (batch < largest_batch)
            batch = std::min(batch * 2, largest_batch);
    }
}

// The `seq` of the messages the server's search found for the same text.
StoreResult<std::vector<std::int64_t>> server_hit_seqs(Connection& db,
                                                       const FilterCondition::Words& words)
{
    return read_seqs(db,
                     "SELECT hit.seq FROM serverSearchHit JOIN message hit ON hit.id = "
                     "serverSearchHit.messageRowID WHERE serverSearchHit.\"query\" = ?",
                     std::span(&words.hitQuery, 1));
}

// The rows among `hits` that are in the view and pass `check`, newest first.
StoreResult<std::vector<HitRow>> read_hit_rows(Connection& db, const FilterCondition& condition,
                                               const RowCheck& check,
                                               std::span<const std::int64_t> hits)
{
    std::vector<HitRow> rows;
    auto read = query_in_chunks<std::int64_t>(
        db, false,
        [&](std::size_t n) {
            return walk_head(condition, &check) + " AND message.seq IN (" + placeholders(n) + ")";
        },
        check.columnsAndCondition, hits, {},
        [&](const Statement& row) -> StoreResult<void> {
            auto keep = check.keep(row);
            if (!keep)
                return std::unexpected(keep.error());
            if (!*keep)
                return {};
            std::string scratch;
            auto read = read_walk_row(row, scratch);
            if (!read)
                return std::unexpected(read.error());
            rows.push_back(HitRow{std::string(read->threadId), read->date, read->seq});
            return {};
        });
    if (!read)
        return std::unexpected(read.error());
    std::ranges::sort(rows, [](const HitRow& a, const HitRow& b) {
        return std::tie(a.date, a.seq) > std::tie(b.date, b.seq);
    });
    return rows;
}

StoreResult<std::vector<Entry>> take_hit_rows(const std::vector<HitRow>& rows, std::size_t wanted,
                                              const MarkedThreads& marked, bool by_thread_on_ties)
{
    PageTaker taker(wanted, marked, by_thread_on_ties);
    for (const auto& row : rows) {
        if (!taker.open_for(row.date) || !taker.take(row.threadId, row.date))
            break;
    }
    return taker.finish();
}

bool walks_by_date(ThreadFilterKind kind)
{
    return kind == ThreadFilterKind::inbox || kind == ThreadFilterKind::category ||
           kind == ThreadFilterKind::accountInbox || kind == ThreadFilterKind::folder;
}

} // namespace

std::optional<std::pair<std::string, std::vector<SqlValue>>>
search_walk_statement(const FilterCondition& condition)
{
    if (!condition.words)
        return std::nullopt;
    const RowCheck check = words_row_check(*condition.words);
    return std::pair{walk_head(words_walk_condition(*condition.words, true), &check) +
                         std::string(walk_tail),
                     check.columnsAndCondition};
}

std::string first_walk_statement(const FilterCondition& condition)
{
    return walk_head(condition) + std::string(walk_tail);
}

core::Timestamp current_time()
{
    return platform::system_now_precise();
}

std::optional<FilterCondition> thread_filter_condition(const ThreadFilter& filter,
                                                       AccountScope accounts,
                                                       std::int64_t waiting_days,
                                                       core::Timestamp now)
{
    if (accounts && accounts->empty())
        return std::nullopt;
    std::vector<std::string> parts{std::string(visible_part)};
    std::vector<SqlValue> values;
    std::string walk_index;
    std::string walk_role;
    std::optional<FilterCondition::Words> words;
    auto add = [&](std::initializer_list<std::string_view> more) {
        for (auto part : more)
            parts.emplace_back(part);
    };
    using Kind = ThreadFilterKind;
    switch (filter.kind) {
    case Kind::inbox:
        add({"folder.role = 'inbox'", not_snoozed});
        break;
    case Kind::needsReply:
        add({"folder.role = 'inbox'", not_snoozed, "message.needsReply = 1",
             "message.isAnswered = 0", no_later_sent});
        break;
    case Kind::waitingOn:
        // The sent folders again, so that the index of sent mail still awaiting a reply finds
        // the window's few instead of all mail of the window.
        add({"folder.role = 'sent'", in_sent_folder, "message.expectsReply = 1",
             "message.repliedAt IS NULL", not_snoozed, "message.date <= ?", "message.date >= ?",
             no_later_reply});
        values.emplace_back(timestamp_to_millis(days_before(now, waiting_days)));
        values.emplace_back(timestamp_to_millis(days_before(now, 30)));
        walk_index = "message_awaitingReply";
        break;
    case Kind::snoozed:
        add({"threadState.snoozedUntil IS NOT NULL", in_snoozed_thread,
             "folder.role NOT IN ('sent', 'drafts', 'trash', 'junk')"});
        break;
    case Kind::flagged:
        add({"message.isFlagged = 1 AND folder.role NOT IN ('trash', 'junk')"});
        break;
    case Kind::drafts:
    case Kind::sent:
    case Kind::archive:
    case Kind::junk:
    case Kind::trash: {
        // The folder list again, so that the folders' own index finds their mail.
        const std::string role(role_of_view(filter.kind));
        parts.push_back("folder.role = '" + role + "'");
        parts.push_back("message.folderID IN (SELECT id FROM folder WHERE role = '" + role + "')");
        walk_index = "message_folder_date";
        walk_role = role;
        break;
    }
    case Kind::category:
        // Most mail has no user categories: the test of the empty list is cheaper than the
        // search through it, which for an empty category id would still find ",,".
        add({filter.value.empty()
                 ? "folder.role = 'inbox' AND (message.categoryID = ? OR instr(',' || "
                   "message.userCategoryIDs || ',', ?) > 0)"
                 : "folder.role = 'inbox' AND (message.categoryID = ? OR "
                   "(message.userCategoryIDs <> '' AND instr(',' || message.userCategoryIDs || "
                   "',', ?) > 0))",
             not_snoozed});
        values.emplace_back(filter.value);
        values.emplace_back("," + filter.value + ",");
        break;
    case Kind::accountInbox:
        add({"folder.role = 'inbox' AND message.accountID = ?", not_snoozed});
        values.emplace_back(filter.value);
        break;
    case Kind::folder:
        add({"message.folderID = ?"});
        values.emplace_back(filter.value);
        break;
    case Kind::search: {
        auto search = search_condition(filter.value);
        if (!search)
            return std::nullopt;
        if (search->words) {
            // The view's parts before the search hold no values.
            words = std::move(search->words);
            std::vector<std::string> around = parts;
            around.push_back(std::move(words->sql));
            words->sql = join(around, " AND ");
        }
        parts.push_back(std::move(search->sql));
        for (auto& value : search->values)
            values.push_back(std::move(value));
        break;
    }
    }
    if (accounts) {
        std::vector<std::string> ids(accounts->begin(), accounts->end());
        std::ranges::sort(ids);
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        const std::string in_accounts = "message.accountID IN (" + placeholders(ids.size()) + ")";
        parts.push_back(in_accounts);
        if (words)
            words->sql += " AND " + in_accounts;
        for (auto& id : ids) {
            if (words)
                words->values.emplace_back(id);
            values.emplace_back(std::move(id));
        }
    }
    return FilterCondition{join(parts, " AND "), std::move(values), std::move(walk_index),
                           std::move(walk_role), std::move(words)};
}

StoreResult<std::vector<Conversation>>
walk_thread_page(Connection& db, const FilterCondition& condition, std::size_t limit,
                 bool walk_by_date, std::int64_t waiting_days, core::Timestamp now)
{
    if (limit == 0)
        return std::vector<Conversation>{};
    // A search's text has too many shapes to be worth keeping prepared.
    const bool cached = condition.sql.find("messageSearch") == std::string::npos &&
                        condition.sql.find("serverSearchHit") == std::string::npos;

    auto marked = read_marked_threads(db);
    if (!marked)
        return std::unexpected(marked.error());

    // Words found in much of the mail: their hits are collected once here and the walk reads
    // mail newest first along the date index, checking each row against them, instead of
    // SQLite reading and sorting every hit (and collecting them again for every statement).
    // With few hits, their rows are read and sorted here instead.
    std::optional<RowCheck> check;
    FilterCondition walked;
    bool by_hits = false;
    std::vector<std::int64_t> hits; // with `by_hits`: the words' hits and the server's
    if (condition.words) {
        const auto& words = *condition.words;
        std::optional<std::vector<std::int64_t>> found, excluded;
        if (!words.match.empty()) {
            // The excluded words are taken out by the full-text index itself, which reads
            // their hits only where the asked words are found.
            auto hits = full_text_hits(db, words.excluded.empty() ? words.match
                                                                  : "(" + words.match + ") NOT (" +
                                                                        words.excluded + ")");
            if (!hits)
                return std::unexpected(hits.error());
            found = std::move(*hits);
        }
        std::size_t few = few_hits;
        if (found && found->size() > few) {
            // Hits in an eighth of the mail or less are read and sorted: a walk by date would
            // pass over too much mail between them.
            auto newest =
                db.query_value<std::optional<std::int64_t>>("SELECT MAX(seq) FROM message");
            if (!newest)
                return std::unexpected(StoreError(std::move(newest.error())));
            few = std::max(
                few, static_cast<std::size_t>(std::max<std::int64_t>(newest->value_or(0), 0) / 8));
        }
        by_hits = found && found->size() <= few;
        if (by_hits) {
            hits = *found;
            auto server = server_hit_seqs(db, words);
            if (!server)
                return std::unexpected(server.error());
            hits.insert(hits.end(), server->begin(), server->end());
            std::ranges::sort(hits);
            hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
        }
        {
            if (!found && !words.excluded.empty()) {
                auto hits = full_text_hits(db, words.excluded);
                if (!hits)
                    return std::unexpected(hits.error());
                excluded = std::move(*hits);
            }
            walked = words_walk_condition(words, !by_hits);
            RowCheck c = words_row_check(words);
            c.keep = [found = std::move(found),
                      excluded = std::move(excluded)](const Statement& row) -> StoreResult<bool> {
                auto seq = row.get<std::int64_t>(2);
                auto local = row.get<std::optional<std::int64_t>>(3);
                auto server = row.get<std::optional<std::int64_t>>(4);
                if (!seq || !local || !server)
                    return std::unexpected(StoreError(!seq     ? seq.error()
                                                      : !local ? local.error()
                                                               : server.error()));
                if (server->value_or(0) != 0)
                    return true;
                if (local->value_or(0) == 0)
                    return false;
                if (found && !std::ranges::binary_search(*found, *seq))
                    return false;
                return !excluded || !std::ranges::binary_search(*excluded, *seq);
            };
            check = std::move(c);
        }
    }
    const FilterCondition& used = check ? walked : condition;
    const RowCheck* row_check = check ? &*check : nullptr;

    std::vector<Entry> pinned;
    std::vector<Entry> resurfaced;
    std::vector<HitRow> hit_rows;
    if (by_hits) {
        auto read = read_hit_rows(db, used, *row_check, hits);
        if (!read)
            return std::unexpected(read.error());
        hit_rows = std::move(*read);
        std::unordered_set<std::string> placed;
        for (const auto& row : hit_rows) {
            if (auto m = marked->find(row.threadId);
                m != marked->end() && placed.insert(row.threadId).second)
                place_marked(row.threadId, row.date, m->second, pinned, resurfaced);
        }
        std::ranges::sort(pinned, Entry::before);
        std::ranges::sort(resurfaced, Entry::before);
    } else if (auto placed =
                   place_marked_threads(db, used, cached, *marked, pinned, resurfaced, row_check);
               !placed) {
        return std::unexpected(placed.error());
    }

    std::vector<std::string> page;
    page.reserve(std::min(limit, pinned.size() + resurfaced.size() + 64));
    for (auto& entry : pinned)
        page.push_back(std::move(entry.threadId));
    if (pinned.size() < limit) {
        const std::size_t wanted = limit - pinned.size();
        auto main = by_hits ? take_hit_rows(hit_rows, wanted, *marked, !walk_by_date)
                            : walk_newest_first(db, used, cached, wanted, *marked, !walk_by_date,
                                                row_check);
        if (!main)
            return std::unexpected(main.error());
        auto r = resurfaced.begin();
        auto m = main->begin();
        while (page.size() < limit && (r != resurfaced.end() || m != main->end())) {
            // On equal keys the resurfaced thread comes first.
            if (m == main->end() || (r != resurfaced.end() && r->key >= m->key))
                page.push_back(std::move((r++)->threadId));
            else
                page.push_back(std::move((m++)->threadId));
        }
    }
    return load_conversations(db, page, ConversationDetail::rows, waiting_days, now);
}

StoreResult<std::vector<Conversation>> list_threads(const MailStore& store,
                                                    const ThreadFilter& filter,
                                                    AccountScope accounts, std::size_t limit)
{
    const core::Timestamp now = current_time();
    const std::int64_t waiting_days = store.waiting_on_days();
    auto condition = thread_filter_condition(filter, accounts, waiting_days, now);
    if (!condition)
        return std::vector<Conversation>{};
    const bool by_date = walks_by_date(filter.kind);
    return store.read_transaction([&](Connection& db) {
        return walk_thread_page(db, *condition, limit, by_date, waiting_days, now);
    });
}

StoreResult<std::vector<Conversation>> search_threads(const MailStore& store, std::string_view text,
                                                      AccountScope accounts, std::size_t limit)
{
    return list_threads(store, ThreadFilter::search(std::string(text)), accounts, limit);
}

} // namespace wh::store
