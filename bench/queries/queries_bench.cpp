// Query benchmark: files the shared synthetic mailbox (100,000 messages by default) into a
// database file, gives it the state a lived-in mailbox has (bodies, read and flagged mail,
// categories, archived, trashed and junk mail, pins, snoozes, replies expected, lists with
// unsubscribe data), then times the queries behind the thread list, search, the sidebar's
// counts, the subscriptions view and the look-up of an invitation reply, each run many times, and
// prints median and 95th percentile against the targets.
//
// usage: queries_bench [messages] [runs] [work folder] [only] [reuse]
// A work folder named on the command line is kept afterwards, with the database in it; with
// `only`, just the queries whose names contain that text run (for profiling one of them); with
// "reuse", a database a run before left in the work folder is timed again without building it
// anew (for profiling: its dates have aged since).

#include "common/realistic_mail.hpp"
#include "common/synthetic_mailbox.hpp"
#include "core/mailto.hpp"
#include "store/conversations.hpp"
#include "store/correspondents.hpp"
#include "store/database.hpp"
#include "store/detection_queries.hpp"
#include "store/subscription_queries.hpp"
#include "store/thread_lists.hpp"
#include "store/unread_counts.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace wh;
using Clock = std::chrono::steady_clock;
using store::ThreadFilter;
using Kind = store::ThreadFilterKind;

namespace {

// Read from the steady clock, so a change of the system's time during a run cannot bend a
// measurement.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns true when there was a failure, after printing it, so callers write `if
// (report_failure(...))` and leave. A success prints nothing.
template <class T> bool report_failure(const store::StoreResult<T>& result, std::string_view what)
{
    if (result)
        return false;
    fmt::print(stderr, "{} failed: {}\n", what, result.error().sentence());
    return true;
}

// Turns the connection's error into the store's error type, so that the transaction bodies below
// can return the result as it is.
store::StoreResult<void> run_sql(platform::Connection& c, const std::string& sql)
{
    if (auto r = c.execute_batch(sql); !r)
        return std::unexpected(store::StoreError(r.error()));
    return {};
}

// The state a mailbox gathers in use, laid over the freshly filed corpus. Shares are chosen by
// `seq` so that every run builds the same mailbox.
store::StoreResult<void> age_mailbox(const store::MailStore& db, std::int64_t now_ms)
{
    // One transaction for the whole ageing: its statements build on each other, and a mailbox with
    // just some of them applied would give timings that mean nothing.
    return db.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
        // Read before the first statement moves the dates, as the shift is worked out from it.
        auto newest = c.query_value<std::int64_t>("SELECT MAX(date) FROM message");
        if (!newest)
            return std::unexpected(store::StoreError(newest.error()));
        const std::string unsubscribe =
            core::write_json(core::UnsubscribeInfo{"https://lists.example/u", std::nullopt, true});
        // With now at 10,000,000 and the newest mail at 4,000,000 the shift is 2,400,000, which
        // puts that mail at 6,400,000, an hour back, with all gaps kept. The folder moves come
        // before the reply marks, so needsReply and expectsReply fall on mail still in Inbox and
        // Sent. Of the sent mail, seq 3 waits for an answer and seq 6 got one. The lists are those
        // of seq 0, 5, 10 up to 145, thirty in all; list10.example is asked for by name below.
        // REPLACE drops the older row when two states pick the same conversation.
        const std::string statements[] = {
            // The newest mail arrived an hour ago.
            fmt::format("UPDATE message SET date = date + {}", now_ms - 3'600'000 - *newest),
            "UPDATE message SET folderID = 'acct-1/Archive' WHERE folderID = 'acct-1/INBOX' AND "
            "seq % 12 = 5",
            "UPDATE message SET folderID = 'acct-1/Trash' WHERE folderID = 'acct-1/INBOX' AND seq "
            "% 100 = 7",
            "UPDATE message SET folderID = 'acct-1/Junk' WHERE folderID = 'acct-1/INBOX' AND seq "
            "% 200 = 11",
            "UPDATE message SET folderID = 'acct-1/Drafts' WHERE folderID = 'acct-1/Sent' AND seq "
            "% 300 = 13",
            // Most mail read, the newest few hundred and a scattering of older mail not.
            "UPDATE message SET isSeen = CASE WHEN seq % 29 = 0 OR seq > (SELECT MAX(seq) - 400 "
            "FROM message) THEN 0 ELSE 1 END",
            "UPDATE message SET isFlagged = 1 WHERE seq % 50 = 3",
            "UPDATE message SET categoryID = CASE seq % 10 WHEN 1 THEN 'promotions' WHEN 2 THEN "
            "'updates' WHEN 4 THEN 'notifications' ELSE 'primary' END",
            "UPDATE message SET userCategoryIDs = CASE WHEN seq % 31 = 0 THEN 'travel,work' WHEN "
            "seq % 17 = 0 THEN 'work' ELSE '' END",
            "UPDATE message SET needsReply = 1 WHERE folderID = 'acct-1/INBOX' AND seq % 9 = 0",
            "UPDATE message SET expectsReply = (seq % 3 = 0), repliedAt = CASE WHEN seq % 6 = 0 "
            "THEN date + 3600000 END WHERE folderID = 'acct-1/Sent'",
            fmt::format("UPDATE message SET unsubscribe = '{}', listID = 'list' || (seq % 150) || "
                        "'.example' WHERE seq % 5 = 0",
                        unsubscribe),
            "UPDATE message SET pendingAction = 'archive', pendingSince = date WHERE seq % 2000 = "
            "17",
            // Five pinned, thirty snoozed and twenty resurfaced conversations.
            "INSERT OR REPLACE INTO threadState (threadID, pinnedAt) SELECT DISTINCT threadID, "
            "date FROM message WHERE seq % 20011 = 1",
            fmt::format("INSERT OR REPLACE INTO threadState (threadID, snoozedUntil) SELECT "
                        "DISTINCT threadID, {} FROM message WHERE seq % 3331 = 2",
                        now_ms + 86'400'000),
            fmt::format("INSERT OR REPLACE INTO threadState (threadID, resurfacedAt) SELECT "
                        "DISTINCT threadID, {} - seq FROM message WHERE seq % 4999 = 3",
                        now_ms),
        };
        // The statements run in the order written, and the first failure is handed back without
        // trying the rest.
        for (const auto& sql : statements) {
            if (auto r = run_sql(c, sql); !r)
                return r;
        }
        return {};
    });
}

// Bodies the size real mail has, the same shares as the server benchmarks' generated mail: most
// 300 to 3,300 bytes of text, 15 % 4 to 34 KB, and half of them in HTML as well. Lists never
// show bodies, but long rows are what a lived-in mailbox has, and a list that reads past a
// body pays for it. The text is the made-up language, so search reads full posting lists;
// 2,000 messages per write transaction.
store::StoreResult<void> write_bodies(const store::MailStore& db)
{
    // A fixed seed, so that runs of the same size write the same bodies. The draws below come from
    // this one generator, so adding or reordering one changes the bodies that follow.
    std::mt19937_64 random(20240302);
    bench::Vocabulary vocabulary(random);
    // The highest seq serves as the end of the walk rather than as a count: a number missing in
    // between costs an update that matches no row.
    auto count = db.read_transaction([](platform::Connection& c) {
        return store::from_sql(c.query_value<std::int64_t>("SELECT MAX(seq) FROM message"));
    });
    if (!count)
        return std::unexpected(count.error());
    // Turns a wanted size into a number of words: 700 bytes ask for 700 / 7 + 1 = 101 words. The
    // text comes out near that size, not exactly at it.
    constexpr int bytes_per_word = 7;
    // Batches start at 1, 2001, 4001 and so on, and the inner loop stops at the last seq when the
    // final batch is short. Each batch is a transaction of its own, so a failure leaves the
    // earlier ones written.
    for (std::int64_t start = 1; start <= *count; start += 2000) {
        auto done = db.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            for (std::int64_t seq = start; seq < start + 2000 && seq <= *count; ++seq) {
                // The first draw picks the group, 150 in 1,000 being long; the second picks the
                // size in it, 4,000 to 33,999 bytes for long bodies and 300 to 3,299 for the
                // others.
                const std::size_t size =
                    random() % 1000 < 150 ? 4000 + random() % 30000 : 300 + random() % 3000;
                const std::string text =
                    vocabulary.phrase(static_cast<int>(size / bytes_per_word) + 1);
                // Stays empty for about half of the messages, which then have a text body alone.
                std::optional<std::string> html;
                if (random() % 2 == 0)
                    html = bench::html_of(text);
                // The text goes in as bound values, not as part of the statement, so quotes in it
                // need no escaping.
                auto r = c.execute("UPDATE message SET bodyText = ?, bodyHTML = ?, isBodyLoaded = "
                                   "1 WHERE seq = ?",
                                   text, html, seq);
                if (!r)
                    return std::unexpected(store::StoreError(r.error()));
            }
            return {};
        });
        if (!done)
            return done;
    }
    return {};
}

// Search words by how many messages hold them: the most common, one of middling frequency
// and a rare one.
std::optional<std::vector<std::string>> pick_search_words(const store::MailStore& db)
{
    // Creating and dropping the table needs a write, though the mailbox's own tables are just
    // read. A temp table belongs to its connection, so it is made, read and dropped within the one
    // transaction.
    auto words = db.write_transaction(
        [](platform::Connection& c) -> store::StoreResult<std::vector<std::string>> {
            // An fts5vocab table of the `row` kind shows the search index itself, one row per
            // term, with `doc` the number of messages holding it, so no mail has to be read to
            // rank the words.
            if (auto r = run_sql(c, "CREATE VIRTUAL TABLE temp.searchWords USING "
                                    "fts5vocab(main, messageSearch, row)");
                !r)
                return std::unexpected(r.error());
            std::vector<std::string> picked;
            // Offsets into the terms sorted by how many messages hold them: the first, the 201st
            // and the 3,001st. The mailbox must therefore have more than 3,000 terms of four or
            // more letters. Equal counts are settled by the term, so the same mailbox gives the
            // same words.
            for (std::int64_t rank : {0, 200, 3000}) {
                auto word = c.query_value<std::string>(
                    "SELECT term FROM temp.searchWords WHERE length(term) > 3 ORDER BY doc DESC, "
                    "term LIMIT 1 OFFSET ?",
                    rank);
                if (!word)
                    return std::unexpected(store::StoreError(word.error()));
                picked.push_back(*word);
            }
            // Dropped so that the name is free again on this connection.
            if (auto r = run_sql(c, "DROP TABLE temp.searchWords"); !r)
                return std::unexpected(r.error());
            return picked;
        });
    if (report_failure(words, "choosing search words"))
        return std::nullopt;
    return *words;
}

// The outcome of one query's measured rounds, with the target carried along so that the verdict
// can be worked out where it is printed.
struct Timing {
    std::string name;
    // Milliseconds, as are `p95` and `target`.
    double median = 0;
    // The value held against `target`; the median is shown but not judged.
    double p95 = 0;
    std::size_t size = 0; // threads, counts or rows the query returned
    double target = 0;    // 0: none
};

// Runs `query` twice unmeasured, then `runs` times measured.
std::optional<Timing> measure(std::string name, int runs, double target,
                              const std::function<std::optional<std::size_t>()>& query)
{
    std::vector<double> times;
    std::size_t size = 0;
    // Rounds -2 and -1 warm the caches and are not kept, so 30 runs call the query 32 times.
    for (int i = -2; i < runs; ++i) {
        auto started = Clock::now();
        auto got = query();
        const double ms = seconds_since(started) * 1000;
        // The query has already printed its failure, so an empty result is passed up without
        // another message.
        if (!got)
            return std::nullopt;
        // Overwritten each round; the size shown is that of the last one.
        size = *got;
        if (i >= 0)
            times.push_back(ms);
    }
    std::ranges::sort(times);
    // The nearest rank, rounded up: for 30 times (30 * 95 + 99) / 100 = 29, so index 28, the
    // second slowest; for 100 times index 94. `runs` must be at least 1, since size() - 1 would
    // wrap round on an empty list.
    const auto p95_index = std::min(times.size() - 1, (times.size() * 95 + 99) / 100 - 1);
    return Timing{std::move(name), times[times.size() / 2], times[p95_index], size, target};
}

// The page's threads that are neither pinned nor resurfaced, in page order.
std::vector<std::string> unmarked_threads(const std::vector<store::Conversation>& page,
                                          const std::vector<std::string>& marked)
{
    // Pinned and resurfaced conversations are taken out because the plain statement sorts by date
    // alone and knows nothing of those marks; plain_threads leaves out the same ones, so that like
    // is compared with like.
    std::vector<std::string> ids;
    for (const auto& c : page)
        if (std::ranges::find(marked, c.threadId) == marked.end())
            ids.push_back(c.threadId);
    return ids;
}

// The view's threads by the plain statement: the whole view grouped by thread, without any
// index on `message`, newest first, equal dates by thread id.
store::StoreResult<std::vector<std::string>> plain_threads(platform::Connection& c,
                                                           const store::FilterCondition& condition,
                                                           const std::vector<std::string>& marked,
                                                           std::size_t wanted)
{
    // NOT INDEXED makes SQLite scan `message` in full, so this answer cannot share a mistake with
    // the indexes that the timed walk relies on. The condition's SQL is pasted in as text, while
    // its values are bound separately below.
    auto st = c.prepare("SELECT message.threadID, MAX(message.date) AS latest FROM message NOT "
                        "INDEXED JOIN folder ON folder.id = message.folderID LEFT JOIN "
                        "threadState ON threadState.threadID = message.threadID WHERE " +
                        condition.sql +
                        " GROUP BY message.threadID ORDER BY latest DESC, "
                        "message.threadID");
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    if (auto b = st->bind_values(condition.values); !b)
        return std::unexpected(store::StoreError(b.error()));
    std::vector<std::string> ids;
    // Stops after `wanted` threads that are not marked. A marked one is skipped without being
    // counted: with 3 wanted and the rows p, a, b, c, where p is pinned, the result is a, b, c.
    while (ids.size() < wanted) {
        auto more = st->step();
        // Two different ends: no value at all means that the step failed, while a value of false
        // means that the rows ran out, which is normal for a small view.
        if (!more)
            return std::unexpected(store::StoreError(more.error()));
        if (!*more)
            break;
        auto id = st->get<std::string>(0);
        if (!id)
            return std::unexpected(store::StoreError(id.error()));
        if (std::ranges::find(marked, *id) == marked.end())
            ids.push_back(std::move(*id));
    }
    return ids;
}

// The plan SQLite picks for `sql` with `values` bound, one line per step.
store::StoreResult<std::vector<std::string>> query_plan(platform::Connection& c,
                                                        const std::string& sql,
                                                        std::span<const platform::SqlValue> values)
{
    // With this prefix SQLite returns the steps it would take instead of running the statement, so
    // asking for a plan costs next to nothing even on a big mailbox.
    auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    // Bound as for a real run, because SQLite can take the values of parameters into account when
    // it chooses a plan.
    if (auto b = st->bind_values(values); !b)
        return std::unexpected(store::StoreError(b.error()));
    std::vector<std::string> lines;
    for (;;) {
        auto more = st->step();
        if (!more)
            return std::unexpected(store::StoreError(more.error()));
        if (!*more)
            break;
        // The fourth column is the readable text of the step. The columns before it, which tell
        // how steps nest, are not read, so the lines come out flat.
        auto detail = st->get<std::string>(3);
        if (!detail)
            return std::unexpected(store::StoreError(detail.error()));
        lines.push_back(std::move(*detail));
    }
    return lines;
}

// For each list: whether the page holds the same threads as the plain statement gives (sorted
// by id where the walk keeps the filing order on equal dates) and the same conversations as
// reading their messages in full gives, and the walk's plan.
int check_lists(const store::MailStore& db,
                const std::vector<std::pair<std::string, ThreadFilter>>& lists, std::size_t limit)
{
    // Counts the lists whose verdict is not "same rows". A failure returns -1 instead, which main
    // tells apart from a count.
    int different = 0;
    // One moment for the condition and for both loads, so that views that depend on the time, such
    // as snoozed or waiting on, do not change between the two sides.
    const auto now = store::current_time();
    for (const auto& [name, filter] : lists) {
        auto page = store::list_threads(db, filter, std::nullopt, limit);
        if (report_failure(page, "list_threads"))
            return -1;
        // The comparison runs in one read transaction, so the marks, the plain statement and both
        // loads see the same state of the database. Its result is a list of lines: the verdict
        // first, then the plan.
        auto checked = db.read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::vector<std::string>> {
                // Snoozed conversations are not in this set; they stay in the comparison wherever
                // a view shows them.
                auto marked_st = c.prepare("SELECT threadID FROM threadState WHERE pinnedAt IS "
                                           "NOT NULL OR resurfacedAt IS NOT NULL");
                if (!marked_st)
                    return std::unexpected(store::StoreError(marked_st.error()));
                auto marked = marked_st->collect(
                    [](const platform::Statement& row) { return row.get<std::string>(0); });
                if (!marked)
                    return std::unexpected(store::StoreError(marked.error()));
                auto condition =
                    store::thread_filter_condition(filter, std::nullopt, db.waiting_on_days(), now);
                // This line differs from "same rows", so a list without a condition is counted
                // among the different ones rather than passed over.
                if (!condition)
                    return std::vector<std::string>{"(no condition)"};
                auto mine = unmarked_threads(*page, *marked);
                // Asks for as many threads as the page has unmarked ones, so both lists cover the
                // same stretch from the newest on.
                auto plain = plain_threads(c, *condition, *marked, mine.size());
                if (!plain)
                    return std::unexpected(plain.error());
                // The walk's statement has one placeholder more than the condition has values. The
                // number for it must be added last, as values are bound in order.
                std::vector<platform::SqlValue> values = condition->values;
                values.emplace_back(std::int64_t{2000});
                auto plan = query_plan(c, store::first_walk_statement(*condition), values);
                if (!plan)
                    return std::unexpected(plan.error());
                // A search with words found in much of the mail walks by date instead, checking
                // rows against the hits in code; with few hits it reads them by seq.
                if (auto walk = store::search_walk_statement(*condition)) {
                    walk->second.emplace_back(std::int64_t{2000});
                    auto by_date = query_plan(c, walk->first, walk->second);
                    if (!by_date)
                        return std::unexpected(by_date.error());
                    // Put at the front, above the steps already gathered, so that the two plans
                    // print as two headed groups.
                    plan->insert(plan->begin(),
                                 "the statement with its words (few hits read their rows by seq):");
                    plan->push_back("many hits, walked by date:");
                    plan->insert(plan->end(), by_date->begin(), by_date->end());
                }
                // The page's conversations as a list reads them, against the same threads
                // read with every column of their messages.
                std::vector<std::string> ids;
                // Marked conversations are included here: the check of the rows' contents covers
                // the whole page, not just the threads compared with the plain statement.
                for (const auto& conversation : *page)
                    ids.push_back(conversation.threadId);
                auto listed = store::load_conversations(c, ids, store::ConversationDetail::rows,
                                                        db.waiting_on_days(), now);
                auto full = store::load_conversations(c, ids, store::ConversationDetail::messages,
                                                      db.waiting_on_days(), now);
                if (!listed)
                    return std::unexpected(listed.error());
                if (!full)
                    return std::unexpected(full.error());
                // The messages are emptied so that the two results are compared on the summary
                // that a list shows, which has to come out the same whichever way it was read.
                for (auto& conversation : *full)
                    conversation.messages.clear();
                // Threads of equal date may stand in another order on the two sides, so both are
                // sorted by id. The check is therefore about which threads are on the page, not
                // about their order.
                std::ranges::sort(mine);
                std::ranges::sort(*plain);
                // Missing or extra threads are reported before differing contents, so "DIFFERENT
                // conversation rows" means that the threads themselves matched. The caller tests
                // for the exact text "same rows", so the wording must change in both places.
                std::vector<std::string> lines{mine != *plain     ? "DIFFERENT rows"
                                               : *listed != *full ? "DIFFERENT conversation rows"
                                                                  : "same rows"};
                lines.insert(lines.end(), plan->begin(), plan->end());
                return lines;
            });
        if (report_failure(checked, "checking " + name))
            return -1;
        different += checked->front() == "same rows" ? 0 : 1;
        fmt::print("  {:<32} {}\n", name, checked->front());
        for (std::size_t i = 1; i < checked->size(); ++i)
            fmt::print("      {}\n", (*checked)[i]);
    }
    return different;
}

// Files the corpus and gives the mailbox its lived-in state; false after a failure, reported.
bool build_mailbox(const store::MailStore& db, const std::vector<bench::Generated>& corpus)
{
    // The account and its folders go in first: the corpus is filed next, and age_mailbox moves
    // mail into Archive, Trash, Junk and Drafts by the ids given here.
    auto setup = db.write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
        return run_sql(
            c, "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
               "VALUES ('acct-1', 'Me', 'me@example.com', 0, '{}', 0);"
               "INSERT INTO folder (id, accountID, name, role) VALUES "
               "('acct-1/INBOX', 'acct-1', 'INBOX', 'inbox'), ('acct-1/Sent', 'acct-1', 'Sent', "
               "'sent'), ('acct-1/Archive', 'acct-1', 'Archive', 'archive'), ('acct-1/Trash', "
               "'acct-1', 'Trash', 'trash'), ('acct-1/Junk', 'acct-1', 'Junk', 'junk'), "
               "('acct-1/Drafts', 'acct-1', 'Drafts', 'drafts')");
    });
    if (report_failure(setup, "setting up the account"))
        return false;
    if (report_failure(bench::ingest_corpus(db, corpus), "ingest"))
        return false;
    // In milliseconds, the unit of the message dates. Taken before the bodies are written, so on a
    // big mailbox the newest mail ends up a little more than an hour old.
    const std::int64_t now_ms = store::timestamp_to_millis(store::current_time());
    // `||` stops at the first failure, so the ageing does not start when the bodies could not be
    // written.
    if (report_failure(write_bodies(db), "writing bodies") ||
        report_failure(age_mailbox(db, now_ms), "ageing the mailbox"))
        return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 30;
    // Unless an earlier database is reused, whatever is in this folder is deleted below, including
    // a folder named on the command line, so it should be one kept for this benchmark.
    const std::filesystem::path work =
        argc > 3 ? std::filesystem::path(argv[3])
                 : std::filesystem::temp_directory_path() / "wh-queries-bench";
    // A missing or empty folder turns the request down and the mailbox is built anew. As the
    // arguments go by position, `only` has to be given too; an empty one selects all queries.
    const bool reuse = argc > 5 && std::string_view(argv[5]) == "reuse" &&
                       std::filesystem::exists(work) && !std::filesystem::is_empty(work);
    if (!reuse) {
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
    }

    std::vector<std::string> long_threads;
    auto started = Clock::now();
    // Generated even when a database is reused, because the long conversation's id and the number
    // of messages printed come from here. The message count should then be the one the database
    // was built with.
    auto corpus = bench::generate(count, long_threads);
    auto opened = store::MailStore::open(work);
    if (report_failure(opened, "opening the database"))
        return 1;
    auto& db = **opened;
    if (!reuse && !build_mailbox(db, corpus))
        return 1;
    // Chosen once the bodies are in, so that the counts behind the ranking are those of the
    // finished mailbox.
    auto words = pick_search_words(db);
    if (!words)
        return 1;
    // The time covers generating the corpus, opening the store and choosing the words as well as
    // filing; with "reuse" there is no filing in it.
    fmt::print("mailbox: {} messages with bodies, built in {:.1f} s; search words '{}' "
               "(common), '{}' (middling), '{}' (rare); {} runs per query\n\n",
               corpus.size(), seconds_since(started), (*words)[0], (*words)[1], (*words)[2], runs);

    // Makes a query for the plan rather than running it. The filter is copied into the closure,
    // while the store is held by reference and has to outlive the plan, as it does here. The
    // closures below work in the same way.
    auto page = [&](ThreadFilter filter, std::size_t limit) {
        return [&db, filter = std::move(filter), limit]() -> std::optional<std::size_t> {
            auto r = store::list_threads(db, filter, std::nullopt, limit);
            if (report_failure(r, "list_threads"))
                return std::nullopt;
            return r->size();
        };
    };
    // Each call hands over the raw text, so reading the query's syntax is part of what is timed.
    auto search = [&](std::string text) {
        return [&db, text = std::move(text)]() -> std::optional<std::size_t> {
            auto r = store::search_threads(db, text, std::nullopt, 200);
            if (report_failure(r, "search_threads"))
                return std::nullopt;
            return r->size();
        };
    };
    // A whole page pasted into the search box: about 1 MB of words, the mailbox's own among
    // them, each once or many times.
    std::string pasted;
    // Each seventh word is one of the three search words in turn, at i = 0, 7 and 14 and then from
    // the first again; the others run from paste1 to paste4999 and repeat after 5,000 steps. The
    // loop ends with the word that reaches 1,000,000 bytes.
    for (std::size_t i = 0; pasted.size() < 1'000'000; ++i)
        pasted += (i % 7 == 0 ? (*words)[i % 3] : "paste" + std::to_string(i % 5'000)) + " ";
    // The filters go to the store in one call, so the time is that of the whole set together, and
    // the size is the number of counts returned.
    auto counts = [&](std::vector<ThreadFilter> filters) {
        return [&db, filters = std::move(filters)]() -> std::optional<std::size_t> {
            auto r = store::unread_counts(db, filters);
            if (report_failure(r, "unread_counts"))
                return std::nullopt;
            return r->size();
        };
    };
    // Takes a body that works on an open connection and returns something with a size(). The read
    // transaction around it is part of the time.
    auto read = [&](auto body) {
        return [&db, body]() -> std::optional<std::size_t> {
            auto r = db.read_transaction(body);
            if (report_failure(r, "subscription query"))
                return std::nullopt;
            return r->size();
        };
    };

    const std::vector<ThreadFilter> sidebar{
        ThreadFilter::fixed(Kind::inbox),     ThreadFilter::fixed(Kind::flagged),
        ThreadFilter::fixed(Kind::snoozed),   ThreadFilter::fixed(Kind::drafts),
        ThreadFilter::fixed(Kind::waitingOn), ThreadFilter::folder("acct-1/INBOX"),
        ThreadFilter::folder("acct-1/Sent"),  ThreadFilter::folder("acct-1/Archive"),
        ThreadFilter::folder("acct-1/Trash"), ThreadFilter::folder("acct-1/Junk"),
        ThreadFilter::folder("acct-1/Drafts")};
    // An account with a thousand folders, as some servers hold: the sidebar counts each.
    std::vector<ThreadFilter> many_folders(sidebar.begin(), sidebar.end());
    // build_mailbox makes no folders by these names, so they lengthen the list of filters without
    // adding mail to count.
    for (int i = 0; i < 1000; ++i)
        many_folders.push_back(ThreadFilter::folder("acct-1/Folder " + std::to_string(i)));
    // The first four are set in categoryID by age_mailbox; work and travel come from
    // userCategoryIDs, where one message can be in both.
    const std::vector<ThreadFilter> categories{
        ThreadFilter::category("primary"), ThreadFilter::category("notifications"),
        ThreadFilter::category("updates"), ThreadFilter::category("promotions"),
        ThreadFilter::category("work"),    ThreadFilter::category("travel")};
    const std::string thread_with_list = long_threads.empty() ? "" : long_threads.front();

    // A query waiting to be timed. Entries of one section must stand together in the plan, because
    // the heading is printed whenever the section changes.
    struct Planned {
        std::string section;
        std::string name;
        // Milliseconds for the 95th percentile; 0 means that the time is shown without a verdict.
        double target;
        // Returns how many results came back, or nothing after a failure that it has printed
        // itself.
        std::function<std::optional<std::size_t>()> query;
    };
    const std::vector<Planned> plan{
        {"inbox page", "inbox, 500 threads", 20, page(ThreadFilter::fixed(Kind::inbox), 500)},
        {"inbox page", "inbox, 50 threads", 20, page(ThreadFilter::fixed(Kind::inbox), 50)},
        // The mail view asks for 2,000 conversations at a time.
        {"inbox page", "inbox, 2000 threads", 20, page(ThreadFilter::fixed(Kind::inbox), 2000)},
        {"inbox page", "account inbox, 500", 20, page(ThreadFilter::account_inbox("acct-1"), 500)},
        {"inbox page", "category promotions, 500", 20,
         page(ThreadFilter::category("promotions"), 500)},
        {"inbox page", "user category work, 500", 20, page(ThreadFilter::category("work"), 500)},
        {"inbox page", "folder Archive, 500", 20,
         page(ThreadFilter::folder("acct-1/Archive"), 500)},
        // The same page's conversations loaded alone, to show what the walk itself costs.
        {"inbox page", "  its 500 conversations loaded", 0,
         [&db, ids = std::make_shared<std::vector<std::string>>()]() -> std::optional<std::size_t> {
             // The ids are looked up on the first call, which is an unmeasured round, so the
             // measured ones time the loading alone. They sit behind a shared pointer because a
             // closure's own captures are read-only here and std::function copies the closure; the
             // copies then share one list.
             if (ids->empty()) {
                 auto listed =
                     store::list_threads(db, ThreadFilter::fixed(Kind::inbox), std::nullopt, 500);
                 if (report_failure(listed, "list_threads"))
                     return std::nullopt;
                 for (const auto& c : *listed)
                     ids->push_back(c.threadId);
             }
             auto r = db.read_transaction([&](platform::Connection& c) {
                 return store::load_conversations(c, *ids, false, db.waiting_on_days(),
                                                  store::current_time());
             });
             if (report_failure(r, "load_conversations"))
                 return std::nullopt;
             return r->size();
         }},
        {"grouped views", "needs reply, 100", 0, page(ThreadFilter::fixed(Kind::needsReply), 100)},
        {"grouped views", "waiting on, 100", 0, page(ThreadFilter::fixed(Kind::waitingOn), 100)},
        {"grouped views", "flagged, 500", 0, page(ThreadFilter::fixed(Kind::flagged), 500)},
        {"grouped views", "snoozed, 500", 0, page(ThreadFilter::fixed(Kind::snoozed), 500)},
        {"grouped views", "sent, 500", 0, page(ThreadFilter::fixed(Kind::sent), 500)},
        {"grouped views", "drafts, 500", 0, page(ThreadFilter::fixed(Kind::drafts), 500)},
        {"grouped views", "archive, 500", 0, page(ThreadFilter::fixed(Kind::archive), 500)},
        {"grouped views", "trash, 500", 0, page(ThreadFilter::fixed(Kind::trash), 500)},
        {"local search", "common word", 50, search((*words)[0])},
        {"local search", "middling word", 50, search((*words)[1])},
        {"local search", "rare word", 50, search((*words)[2])},
        {"local search", "3-letter prefix", 50, search((*words)[0].substr(0, 3))},
        {"local search", "two words", 50, search((*words)[0] + " " + (*words)[1])},
        {"local search", "word minus word", 50, search((*words)[1] + " -" + (*words)[0])},
        {"local search", "from: and is:unread", 50, search("from:person1 is:unread")},
        {"local search", "in:inbox is:unread", 50, search("in:inbox is:unread")},
        {"local search", "rare word in:anywhere", 50, search((*words)[2] + " in:anywhere")},
        {"local search", "pasted page (1 MB)", 50, search(pasted)},
        {"sidebar counts", "sidebar (5 views + 6 folders)", 10, counts(sidebar)},
        {"sidebar counts", "sidebar with 1000 more folders", 10, counts(many_folders)},
        {"sidebar counts", "categories (6)", 10, counts(categories)},
        {"sidebar counts", "tray (inbox)", 10, counts({ThreadFilter::fixed(Kind::inbox)})},
        // The sidebar's statements one by one, to show where its time goes.
        {"sidebar counts", "  flagged alone", 0, counts({ThreadFilter::fixed(Kind::flagged)})},
        {"sidebar counts", "  snoozed alone", 0, counts({ThreadFilter::fixed(Kind::snoozed)})},
        {"sidebar counts", "  drafts alone", 0, counts({ThreadFilter::fixed(Kind::drafts)})},
        {"sidebar counts", "  waiting on alone", 0, counts({ThreadFilter::fixed(Kind::waitingOn)})},
        {"sidebar counts", "  unread views together", 0,
         counts({ThreadFilter::fixed(Kind::inbox), ThreadFilter::folder("acct-1/INBOX"),
                 ThreadFilter::folder("acct-1/Archive")})},
        {"subscriptions", "list_subscriptions", 0,
         read([](platform::Connection& c) { return store::list_subscriptions(c); })},
        {"subscriptions", "subscription_by_key", 0,
         [&db]() -> std::optional<std::size_t> {
             // The list10 mail is seq 10, 160, 310 and so on, by the shares laid out in
             // age_mailbox.
             auto r = store::subscription_by_key(db, "list10.example");
             if (report_failure(r, "subscription_by_key"))
                 return std::nullopt;
             return *r ? 1 : 0;
         }},
        {"subscriptions", "thread_subscription_key", 0,
         read([&](platform::Connection& c) -> store::StoreResult<std::vector<std::string>> {
             auto key = store::thread_subscription_key(c, thread_with_list);
             if (!key)
                 return std::unexpected(key.error());
             // Wrapped in a list of one or none, because read() reports the size() of what it
             // gets.
             return *key ? std::vector<std::string>{**key} : std::vector<std::string>{};
         })},
        {"subscriptions", "inbox_threads_for_subscription", 0, read([](platform::Connection& c) {
             return store::inbox_threads_for_subscription(c, "list10.example");
         })},
        // Asked as the user types into an address field (a pause of 80 ms starts one).
        {"contacts", "suggestions for two letters", 50, read([](platform::Connection& c) {
             return store::suggest_contacts(c, store::contains_pattern("pe"), 6);
         })},
        {"contacts", "suggestions for a rare text", 50, read([](platform::Connection& c) {
             return store::suggest_contacts(c, store::contains_pattern("zqx"), 6);
         })},
        // Asked whenever a send ends; the answered messages are a handful among all mail.
        {"invitations", "accounts of a reply draft", 10, read([](platform::Connection& c) {
             return store::accounts_of_invite_reply_draft(c, "reply-draft");
         })},
    };

    const std::string only = argc > 4 ? argv[4] : "";
    std::string section;
    int missed = 0;
    for (const auto& planned : plan) {
        // Tested before the heading, so a section without a matching query prints nothing. The
        // match is case-sensitive, and an empty `only` matches every name.
        if (planned.name.find(only) == std::string::npos)
            continue;
        if (planned.section != section) {
            section = planned.section;
            fmt::print("{}\n", section);
        }
        auto t = measure(planned.name, runs, planned.target, planned.query);
        // A query that fails ends the benchmark at once; one that misses its target does not.
        if (!t)
            return 1;
        std::string verdict;
        if (t->target > 0) {
            // Exactly on the target counts as met.
            const bool met = t->p95 <= t->target;
            missed += met ? 0 : 1;
            verdict = fmt::format("  target {:.0f} ms {}", t->target, met ? "met" : "MISSED");
        }
        fmt::print("  {:<32} median {:7.2f} ms   p95 {:7.2f} ms   ({} results){}\n", t->name,
                   t->median, t->p95, t->size, verdict);
    }
    fmt::print("\n{} of the timed queries missed their target (judged by p95)\n", missed);
    // `only` comes after the work folder on the command line, so that folder was named by the user
    // and is kept; leaving here skips no clean-up.
    if (!only.empty()) {
        fmt::print("(pages not checked against the plain statement: only some queries ran)\n");
        return 0;
    }

    fmt::print("\npages against the plain grouped statement, and the walk's plan\n");
    // Covers views and searches at 500 threads, the size at which most pages were timed. It runs
    // after the timing, so the full scans behind it cannot disturb the measurements.
    const int different = check_lists(
        db,
        {{"inbox", ThreadFilter::fixed(Kind::inbox)},
         {"category promotions", ThreadFilter::category("promotions")},
         {"user category work", ThreadFilter::category("work")},
         {"folder Archive", ThreadFilter::folder("acct-1/Archive")},
         {"needs reply", ThreadFilter::fixed(Kind::needsReply)},
         {"waiting on", ThreadFilter::fixed(Kind::waitingOn)},
         {"flagged", ThreadFilter::fixed(Kind::flagged)},
         {"snoozed", ThreadFilter::fixed(Kind::snoozed)},
         {"sent", ThreadFilter::fixed(Kind::sent)},
         {"drafts", ThreadFilter::fixed(Kind::drafts)},
         {"archive", ThreadFilter::fixed(Kind::archive)},
         {"trash", ThreadFilter::fixed(Kind::trash)},
         {"search common word", ThreadFilter::search((*words)[0])},
         {"search middling word", ThreadFilter::search((*words)[1])},
         {"search 3-letter prefix", ThreadFilter::search((*words)[0].substr(0, 3))},
         {"search two words", ThreadFilter::search((*words)[0] + " " + (*words)[1])},
         {"search word minus word", ThreadFilter::search((*words)[1] + " -" + (*words)[0])},
         {"search minus rare word", ThreadFilter::search("-" + (*words)[2])},
         {"search from: is:unread", ThreadFilter::search("from:person1 is:unread")},
         {"search in:inbox is:unread", ThreadFilter::search("in:inbox is:unread")}},
        500);
    // A negative number is a failure that has been printed already, not a count.
    if (different < 0)
        return 1;
    fmt::print("{} of the pages differ from the plain statement\n", different);

    auto rows_plan = db.read_transaction([](platform::Connection& c) {
        // The statement takes its ids as one JSON array in a single parameter. The id here need
        // not exist, as the plan is asked for and the statement is not run.
        const platform::SqlValue ids{std::string(R"(["some thread"])")};
        return query_plan(c, store::list_rows_statement(), std::span(&ids, 1));
    });
    if (report_failure(rows_plan, "planning the list's rows"))
        return 1;
    fmt::print("\nthe lists' rows are read by\n");
    for (const auto& line : *rows_plan)
        fmt::print("  {}\n", line);
    // Just the default folder in the temporary directory is removed; one named on the command line
    // stays, for "reuse" or a look at the database.
    if (argc <= 3)
        std::filesystem::remove_all(work);
    // Missed targets and differing pages are reported in the text but do not change the exit code,
    // so a script has to read the output to notice them.
    return 0;
}
