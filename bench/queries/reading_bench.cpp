// Reading benchmark: opening a 50-message conversation ("thread.open") and rendering a 2 MB
// HTML message ("message.body") through the command layer, in a mailbox of the shared
// synthetic corpus whose long conversations carry HTML bodies of 1 KB to 60 KB, attachments
// and inline pictures. Each is timed cold (a freshly opened database, first call) and warm
// (repeated calls, as when reading through mail), beside its baseline in the same run: the store's
// conversation load alone and the reader's rendering alone, so the command layer's own cost shows.
//
// usage: reading_bench [messages] [runs] [cold runs]

#include "api/commands/entry.hpp"
#include "common/app_commands.hpp"
#include "common/synthetic_mailbox.hpp"
#include "platform/memory.hpp"
#include "reader/html_parse.hpp"
#include "reader/sanitize.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace wh;
using bench::open_state;
using bench::run;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T> bool failed(const store::StoreResult<T>& result, std::string_view what)
{
    if (result)
        return false;
    fmt::print(stderr, "{} failed: {}\n", what, result.error().sentence());
    return true;
}

// A newsletter-like HTML body of about `size` bytes: a styled table layout, remote pictures
// (some of them trackers), links with tracking parameters, accented text and an inline picture.
std::string html_body(std::size_t size, std::mt19937_64& random, bench::Vocabulary& words)
{
    std::string html =
        "<html><head><meta charset=\"utf-8\"><style>.card{padding:12px;border:1px solid #ddd}"
        "td{font:14px/1.4 Arial} a.button{background:#0b5fc2;color:#fff}</style></head><body>"
        "<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" align=\"center\">";
    int block = 0;
    while (html.size() < size) {
        ++block;
        html += fmt::format(
            "<tr><td class=\"card\"><h2>{}</h2><p>{} Café, naïve, Zürich — {}.</p>"
            "<img src=\"https://images.example/p/{}.jpg\" width=\"560\" alt=\"{}\">"
            "<p><a class=\"button\" href=\"https://shop.example/item/{}?utm_source=mail&amp;"
            "utm_medium=email&amp;id={}\">{}</a></p></td></tr>",
            words.phrase(4), words.phrase(40), words.phrase(12), random() % 100000, words.phrase(3),
            block, block, words.phrase(2));
        if (block % 7 == 0)
            html += fmt::format("<tr><td><img src=\"https://track.example/o/{}.gif\" width=\"1\" "
                                "height=\"1\"><img src=\"cid:logo{}@bench\"></td></tr>",
                                random(), block % 3);
    }
    html += "</table></body></html>";
    return html;
}

struct Stats {
    double median = 0;
    double p95 = 0;
};

// Never called with no times: `main` refuses to run without at least one of each.
Stats stats_of(std::vector<double> times)
{
    if (times.empty())
        return {};
    std::ranges::sort(times);
    const auto p95_index = std::min(times.size() - 1, (times.size() * 95 + 99) / 100 - 1);
    return {times[times.size() / 2], times[p95_index]};
}

void print_row(std::string_view name, Stats s, double target, std::size_t bytes)
{
    std::string verdict;
    if (target > 0)
        verdict = fmt::format("  target {:.0f} ms {}", target, s.p95 <= target ? "met" : "MISSED");
    fmt::print("  {:<40} median {:8.2f} ms   p95 {:8.2f} ms   ({} KB answered){}\n", name, s.median,
               s.p95, bytes / 1024, verdict);
}

// Answers the command's JSON length, or stops the run on an error.
std::size_t command(platform::Runtime& runtime, api::AppState& state, std::string_view name,
                    nlohmann::json args)
{
    auto answer = run(runtime, api::dispatch_command(state, name, std::move(args)));
    if (!answer) {
        fmt::print(stderr, "{} failed: {}\n", name, answer.error().message);
        std::exit(1);
    }
    return answer->size();
}

// What the program does once idle after commands (app/services/memory_trim.cpp).
void hand_back_memory()
{
    reader::release_kept_parse_memory();
    platform::return_free_memory();
}

// The count at `argv[index]`, `fallback` when it is not given, nothing when it is not a count.
std::optional<int> count_argument(int argc, char** argv, int index, int fallback)
{
    if (argc <= index)
        return fallback;
    const std::string_view text = argv[index];
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    const auto count = count_argument(argc, argv, 1, 20'000);
    const auto runs = count_argument(argc, argv, 2, 30);
    const auto cold_runs = count_argument(argc, argv, 3, 10);
    if (!count || !runs || !cold_runs || *runs < 1 || *cold_runs < 1) {
        fmt::print(stderr, "usage: reading_bench [messages] [runs] [cold runs], with at least "
                           "one warm run and one cold run\n");
        return 2;
    }
    platform::keep_freed_memory();
    const fs::path work = fs::temp_directory_path() / "wh-reading-bench";
    fs::remove_all(work);
    fs::create_directories(work);

    // The mailbox, filed through the store like synchronisation does.
    std::vector<std::string> long_threads;
    auto corpus = bench::generate(static_cast<std::size_t>(*count), long_threads);
    if (long_threads.empty()) {
        fmt::print(stderr, "the corpus has no 50-message conversation; ask for more messages\n");
        return 1;
    }
    std::string thread = long_threads.front();
    std::string big_message;
    {
        auto opened = store::MailStore::open(work);
        if (failed(opened, "opening the database"))
            return 1;
        auto& db = **opened;
        auto setup = db.write_transaction([](platform::Connection& c) -> store::StoreResult<void> {
            if (auto r = c.execute_batch(
                    "INSERT INTO account (id, name, address, colorIndex, configuration, "
                    "createdAt) VALUES ('acct-1', 'Me', 'me@example.com', 0, '{}', 0);"
                    "INSERT INTO folder (id, accountID, name, role) VALUES ('acct-1/INBOX', "
                    "'acct-1', 'INBOX', 'inbox'), ('acct-1/Sent', 'acct-1', 'Sent', 'sent')");
                !r)
                return std::unexpected(store::StoreError(r.error()));
            return {};
        });
        if (failed(setup, "setting up the account") ||
            failed(bench::ingest_corpus(db, corpus), "ingest"))
            return 1;

        std::mt19937_64 random(20240303);
        bench::Vocabulary words(random);
        std::uniform_int_distribution<std::size_t> body_size(1'024, 60'000);
        const std::string picture(12'000, '\x5A');
        auto bodies =
            db.write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
                auto joined = c.query_value<std::string>(
                    "SELECT group_concat(id, char(31)) FROM message WHERE threadID = ?", thread);
                if (!joined)
                    return std::unexpected(store::StoreError(joined.error()));
                std::vector<std::string> ids;
                for (std::size_t start = 0; start <= joined->size();) {
                    auto end = joined->find('\x1F', start);
                    if (end == std::string::npos)
                        end = joined->size();
                    ids.push_back(joined->substr(start, end - start));
                    start = end + 1;
                }
                int n = 0;
                for (const auto& id : ids) {
                    const auto html = html_body(body_size(random), random, words);
                    if (auto r = c.execute("UPDATE message SET bodyHTML = ?, bodyText = ?, "
                                           "isBodyLoaded = 1, hasAttachments = 1 WHERE id = ?",
                                           html, words.phrase(80), id);
                        !r)
                        return std::unexpected(store::StoreError(r.error()));
                    for (int k = 0; k < 3; ++k) {
                        const bool inline_picture = k < 2;
                        auto r = c.execute(
                            "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, "
                            "contentID, isInline, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                            fmt::format("{}-{}-{}", id, n, k), id,
                            inline_picture ? fmt::format("logo{}.png", k) : "report.pdf",
                            inline_picture ? "image/png" : "application/pdf", std::int64_t{12'000},
                            inline_picture
                                ? std::optional<std::string>(fmt::format("logo{}@bench", k))
                                : std::nullopt,
                            inline_picture, platform::Blob(picture.begin(), picture.end()));
                        if (!r)
                            return std::unexpected(store::StoreError(r.error()));
                    }
                    ++n;
                }
                // One newsletter of 2 MB, the last message of another conversation.
                auto last = c.query_value<std::string>("SELECT id FROM message WHERE threadID <> ? "
                                                       "ORDER BY date DESC LIMIT 1",
                                                       thread);
                if (!last)
                    return std::unexpected(store::StoreError(last.error()));
                big_message = *last;
                if (auto r =
                        c.execute("UPDATE message SET bodyHTML = ?, isBodyLoaded = 1 WHERE id = ?",
                                  html_body(2 * 1024 * 1024, random, words), big_message);
                    !r)
                    return std::unexpected(store::StoreError(r.error()));
                return {};
            });
        if (failed(bodies, "writing bodies"))
            return 1;
    }
    fmt::print("mailbox: {} messages; conversation of 50 HTML messages (1-60 KB, 3 attachments "
               "each); one 2 MB HTML message; {} warm runs, {} cold runs\n\n",
               corpus.size(), *runs, *cold_runs);

    platform::Runtime runtime;
    const nlohmann::json open_args = {{"id", thread}};
    const nlohmann::json body_args = {{"id", big_message}, {"loadImages", false}, {"dark", false}};

    // Cold: each run opens the database afresh and times its first call. With `idle`, the
    // memory that earlier runs freed is handed back first, as the program does once it goes
    // idle, so the call faults its memory in afresh.
    std::size_t open_bytes = 0, body_bytes = 0;
    auto cold = [&](bool idle) {
        std::pair<std::vector<double>, std::vector<double>> times;
        for (int i = 0; i < *cold_runs; ++i) {
            auto state = open_state(work, runtime);
            if (idle)
                hand_back_memory();
            auto started = Clock::now();
            open_bytes = command(runtime, *state, "thread.open", open_args);
            times.first.push_back(ms_since(started));
            state = open_state(work, runtime);
            if (idle)
                hand_back_memory();
            started = Clock::now();
            body_bytes = command(runtime, *state, "message.body", body_args);
            times.second.push_back(ms_since(started));
        }
        return times;
    };
    const auto [cold_open, cold_body] = cold(false);

    auto state = open_state(work, runtime);
    auto warm = [&](const std::function<void()>& job) {
        std::vector<double> times;
        for (int i = -2; i < *runs; ++i) {
            const auto started = Clock::now();
            job();
            if (i >= 0)
                times.push_back(ms_since(started));
        }
        return stats_of(std::move(times));
    };
    const auto& store = *state->mail->store;
    std::string big_html;
    if (auto row = store.read_transaction([&](platform::Connection& c) {
            return store::from_sql(c.query_value<std::string>(
                "SELECT bodyHTML FROM message WHERE id = ?", big_message));
        });
        !failed(row, "reading the big body"))
        big_html = *row;

    fmt::print("thread.open (50 messages)\n");
    print_row("command, cold", stats_of(cold_open), 10, open_bytes);
    print_row("command, warm", warm([&] { command(runtime, *state, "thread.open", open_args); }),
              10, open_bytes);
    // The command reads the conversation without bodies; with them is what printing and the
    // other whole-conversation readers pay.
    for (auto [name, detail] :
         {std::pair{"baseline: store load, no bodies, warm", store::ConversationDetail::messages},
          std::pair{"baseline: store load, bodies, warm", store::ConversationDetail::bodies}})
        print_row(name, warm([&, detail = detail] {
                      auto loaded = store::load_conversation(store, thread, detail);
                      if (failed(loaded, "load_conversation") || !*loaded)
                          std::exit(1);
                  }),
                  0, 0);

    fmt::print("message.body (2 MB HTML)\n");
    print_row("command, cold", stats_of(cold_body), 150, body_bytes);
    print_row("command, warm", warm([&] { command(runtime, *state, "message.body", body_args); }),
              150, body_bytes);
    const reader::InlinePictureMap no_pictures;
    print_row("baseline: render_html_body alone, warm", warm([&] {
                  (void)reader::render_html_body(big_html, no_pictures,
                                                 reader::default_reader_options());
              }),
              0, 0);
    state.reset();

    // Last, so that the warm runs above start as they always have.
    const auto [idle_open, idle_body] = cold(true);
    fmt::print("after the idle memory trim\n");
    print_row("thread.open, cold", stats_of(idle_open), 0, open_bytes);
    print_row("message.body, cold", stats_of(idle_body), 0, body_bytes);
    fs::remove_all(work);
    return 0;
}
