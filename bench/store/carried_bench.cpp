// Filing the server's copies of moved mail that take over their stored bodies: a folder's worth
// of copies arriving at once (the user moved thousands of messages, or another program did) is
// filed in batches of 100, as synchronisation files them. Prints the median and 95th percentile
// of filing all the copies, the first (cold) run apart, beside filing as many new messages
// without a body to take over (the baseline, same run), and how many pages the full-text index
// grew by for each: an index written message by message is split into many small pieces.

#include "common/bench_store.hpp"
#include "common/realistic_mail.hpp"
#include "common/spread.hpp"
#include "store/bodies.hpp"
#include "store/database.hpp"
#include "store/ingest.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <random>

using namespace wh;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int messages = 3'000;
constexpr int runs = 7;
constexpr int batch = 100;

mime::MessageSummary summary_of(int i, const std::string& tag)
{
    mime::MessageSummary s;
    s.messageID = fmt::format("<{}{}@example.org>", tag, i);
    s.subject = fmt::format("Quarterly numbers {} for the {} team", i % 97, i % 13);
    s.from = {"Anna Berg", fmt::format("anna{}@example.org", i % 50)};
    s.to = {{"Me", "me@example.com"}};
    s.date = core::Timestamp{std::chrono::seconds(1'700'000'000 + i * 60)};
    s.size = 2'000 + i % 5'000;
    return s;
}

bool run_sql(const store::MailStore& store, const std::string& sql)
{
    auto done = store.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
        if (auto r = c.execute_batch(sql); !r)
            return std::unexpected(store::StoreError(r.error()));
        return {};
    });
    if (!done)
        fmt::print(stderr, "{}: {}\n", sql, done.error().sentence());
    return done.has_value();
}

std::int64_t index_pages(const store::MailStore& store)
{
    auto pages = store.read_transaction([](platform::Connection& c) {
        return store::from_sql(
            c.query_value<std::int64_t>("SELECT COUNT(*) FROM messageSearch_data"));
    });
    return pages ? *pages : -1;
}

// Files the summaries `tag` into `folder` at uids from `first_uid`; gives the seconds taken.
double file_all(const store::MailStore& store, const std::string& folder, const std::string& tag,
                std::int64_t first_uid)
{
    const auto started = Clock::now();
    for (int start = 0; start < messages; start += batch) {
        auto filed =
            store.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
                store::PendingSearchEntries later;
                for (int i = start; i < std::min(messages, start + batch); ++i) {
                    auto stored = store::ingest_message(c, "acct-1", "acct-1/" + folder,
                                                        first_uid + i, summary_of(i, tag), &later);
                    if (!stored)
                        return std::unexpected(stored.error());
                }
                return later.write(c);
            });
        if (!filed) {
            fmt::print(stderr, "filing failed: {}\n", filed.error().sentence());
            return -1;
        }
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

} // namespace

int main()
{
    const auto work = std::filesystem::temp_directory_path() / "wh-carried-bench";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    auto store = bench::open_bench_store(work);
    if (!store)
        return 1;
    // The messages as they lay in the Inbox, with bodies of 1 to 8 KB of ordinary text.
    if (file_all(*store, "INBOX", "m", 1) < 0)
        return 1;
    std::mt19937_64 random(7);
    for (int i = 0; i < messages; ++i) {
        mime::MessageBody body;
        body.plainText = bench::realistic_detail::text_lines(random, 1'000 + random() % 7'000) +
                         fmt::format(" ref{}", i);
        if (auto stored =
                store::store_message_body(*store, fmt::format("acct-1/INBOX#{}", i + 1), body);
            !stored) {
            fmt::print(stderr, "body failed: {}\n", stored.error().sentence());
            return 1;
        }
    }
    std::vector<double> carried, fresh;
    std::vector<std::int64_t> carried_pages, fresh_pages;
    for (int run = 0; run < runs; ++run) {
        const auto to = fmt::format("Archive{}", run);
        const auto other = fmt::format("Fresh{}", run);
        if (!run_sql(*store, fmt::format("INSERT INTO folder (id, accountID, name, role) VALUES "
                                         "('acct-1/{0}', 'acct-1', '{0}', 'other'), "
                                         "('acct-1/{1}', 'acct-1', '{1}', 'other'); "
                                         "UPDATE message SET pendingAction = 'moved', "
                                         "pendingSince = 1, movedToFolder = '{0}', movedToUID = "
                                         "uid + 10000 WHERE folderID = 'acct-1/INBOX'",
                                         to, other)))
            return 1;
        auto before = index_pages(*store);
        fresh.push_back(file_all(*store, other, fmt::format("n{}-", run), 10'001));
        fresh_pages.push_back(index_pages(*store) - before);
        before = index_pages(*store);
        carried.push_back(file_all(*store, to, "m", 10'001));
        carried_pages.push_back(index_pages(*store) - before);
    }
    const auto report = [](const char* what, const std::vector<double>& seconds,
                           const std::vector<std::int64_t>& pages) {
        const auto warm = bench::spread_of({seconds.begin() + 1, seconds.end()});
        fmt::print("{:>26}: cold {:7.1f} ms, warm median {:7.1f} ms, p95 {:7.1f} ms, "
                   "index pages +{} (median)\n",
                   what, seconds[0] * 1e3, warm.median * 1e3, warm.p95 * 1e3, [&] {
                       auto sorted = pages;
                       std::sort(sorted.begin(), sorted.end());
                       return sorted[sorted.size() / 2];
                   }());
    };
    fmt::print("{} messages in batches of {}, {} runs\n", messages, batch, runs);
    report("new mail (baseline)", fresh, fresh_pages);
    report("copies taking over bodies", carried, carried_pages);
    std::filesystem::remove_all(work);
    return 0;
}
