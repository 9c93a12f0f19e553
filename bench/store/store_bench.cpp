// Store benchmark: generates a synthetic mailbox (Zipf-distributed subject words, threads of
// varied length, a few long ones), files it with ingest_message into a database with the
// full-text index, loads conversations, and runs the same inserts through Python's sqlite3 for
// a side-by-side ratio. Both ingests run several times, in turn, each into a new database; the
// ratio is that of the medians.
//
// usage: store_bench [messages] [work folder] [runs]

#include "common/bench_store.hpp"
#include "common/spread.hpp"
#include "common/synthetic_mailbox.hpp"
#include "core/records_json.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/ingest.hpp"
#include "store/schema.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace wh;
using wh::bench::Generated;
using Clock = std::chrono::steady_clock;

namespace {

void write_baseline_input(const std::vector<Generated>& corpus, const std::filesystem::path& tsv,
                          const std::filesystem::path& schema)
{
    // The schema a store has once opened: the creation script and the indexes every open adds.
    // The store writes a message's search entry in a statement of its own; a plain client keeps
    // the full-text index in step with a trigger on the insert.
    std::ofstream(schema) << store::schema_script << store::added_indexes_script << R"SQL(
CREATE TRIGGER message_searchEntry AFTER INSERT ON message BEGIN
    INSERT INTO messageSearch(rowid, subject, senderText, recipientsText, bodyText,
                              attachmentNames, attachmentText)
    VALUES (new.seq, new.subject, new.senderText, new.recipientsText, new.bodyText,
            new.attachmentNames, new.attachmentText);
END;
)SQL";
    std::ofstream out(tsv);
    for (const auto& g : corpus) {
        const auto& s = g.summary;
        std::string refs;
        for (const auto& r : s.references)
            refs += (refs.empty() ? "" : " ") + r;
        out << fmt::format(
            "acct-1/{}#{}\tacct-1\tacct-1/{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", g.folder,
            g.uid, g.folder, g.uid, *s.messageID, s.inReplyTo.value_or(""), refs, g.thread,
            s.subject, s.from.name, s.from.address, core::write_json(s.to),
            std::chrono::duration_cast<std::chrono::milliseconds>(s.date.time_since_epoch())
                .count());
    }
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One run of the Python baseline into a new database; its seconds, or nothing when it failed.
std::optional<double> python_baseline_seconds(const std::filesystem::path& work,
                                              const std::filesystem::path& database)
{
    const std::string command = fmt::format("python3 '{}' '{}' '{}' '{}'", WH_BENCH_BASELINE,
                                            (work / "schema.sql").string(),
                                            (work / "corpus.tsv").string(), database.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = 0;
    const bool read = pipe && std::fscanf(pipe, "%lf", &seconds) == 1;
    const bool ended = pipe && ::pclose(pipe) == 0;
    if (!read || !ended || seconds <= 0) {
        fmt::print(stderr, "the Python baseline did not run: {}\n", command);
        return std::nullopt;
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const std::filesystem::path work =
        argc > 2 ? std::filesystem::path(argv[2])
                 : std::filesystem::temp_directory_path() / "wh-store-bench";
    const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);

    std::vector<std::string> long_threads;
    auto started = Clock::now();
    auto corpus = bench::generate(count, long_threads);
    fmt::print("corpus: {} messages, {} long threads, generated in {:.2f} s\n", corpus.size(),
               long_threads.size(), seconds_since(started));
    write_baseline_input(corpus, work / "corpus.tsv", work / "schema.sql");

    // Ingest as synchronisation does, so many messages per write transaction; the Python
    // baseline's run follows each, so that both see the same machine. The last store stays for
    // the reading measurements.
    std::vector<double> ours, theirs;
    std::shared_ptr<store::MailStore> kept;
    for (int run = 0; run < runs; ++run) {
        const auto folder = work / fmt::format("cpp-{}", run);
        auto opened = bench::open_bench_store(folder);
        if (!opened)
            return 1;
        started = Clock::now();
        if (auto ingested = bench::ingest_corpus(*opened, corpus); !ingested) {
            fmt::print(stderr, "ingest failed: {}\n", ingested.error().sentence());
            return 1;
        }
        ours.push_back(seconds_since(started));
        if (run + 1 == runs) {
            kept = std::move(opened);
        } else {
            opened.reset();
            std::filesystem::remove_all(folder);
        }
        const auto database = work / fmt::format("python-{}.sqlite", run);
        auto python = python_baseline_seconds(work, database);
        if (!python)
            return 1;
        theirs.push_back(*python);
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(database.string() + suffix);
    }
    const auto ingest = bench::spread_of(ours);
    fmt::print("ingest (C++, thread resolution, categories, full-text index): median {:.2f} s, "
               "p95 {:.2f} s, {:.0f} messages/s at the median ({} runs)\n",
               ingest.median, ingest.p95, corpus.size() / ingest.median, runs);
    auto& db = *kept;

    // Conversations: the long threads one by one with bodies, and list pages without.
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        for (const auto& thread : long_threads) {
            auto t = Clock::now();
            auto c = store::load_conversation(db, thread);
            times.push_back(seconds_since(t) * 1000);
            if (!c || !*c || (*c)->messageCount != 50) {
                fmt::print(stderr, "conversation {} did not load whole\n", thread);
                return 1;
            }
        }
    }
    if (!times.empty()) {
        std::ranges::sort(times);
        double sum = 0;
        for (double t : times)
            sum += t;
        fmt::print("50-message conversation: mean {:.2f} ms, median {:.2f} ms, max {:.2f} ms "
                   "({} loads; target 10 ms)\n",
                   sum / times.size(), times[times.size() / 2], times.back(), times.size());
    }
    std::vector<std::string> page;
    for (std::size_t i = 0; i < corpus.size() && page.size() < 50; i += 7)
        page.push_back(corpus[i].thread);
    started = Clock::now();
    auto listed = db.read_transaction([&](platform::Connection& c) {
        return store::load_conversations(c, page, false, 3, core::Timestamp{});
    });
    fmt::print("thread-list page of {} conversations without bodies: {:.2f} ms\n",
               listed ? listed->size() : 0, seconds_since(started) * 1000);

    const auto python = bench::spread_of(theirs);
    fmt::print("plain inserts (Python sqlite3, same rows and references): median {:.2f} s, "
               "p95 {:.2f} s, {:.0f} messages/s at the median ({} runs)\n",
               python.median, python.p95, corpus.size() / python.median, runs);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(theirs[i] / ours[i]);
    std::ranges::sort(ratios);
    fmt::print("ingest rate ratio C++ / Python: {:.2f}x of the medians (target 3x); run by run "
               "from {:.2f}x to {:.2f}x\n",
               python.median / ingest.median, ratios.front(), ratios.back());
    kept.reset();
    std::filesystem::remove_all(work);
    return 0;
}
