// Sync benchmark: starts a private Dovecot on loopback and fills its INBOX with generated mail
// that looks like a real inbox (see common/realistic_mail.hpp). Each run times, against the
// same server, a raw fetch of every message's summary items by a minimal client (Python's
// imaplib, one UID FETCH) and by this project's IMAP client, and then the engine's whole first
// synchronisation with a complete back-fill into a fresh store (the back-fill limit is raised
// to the mailbox's size so that every message is stored). Prints medians, p95 and the ratio
// engine / minimal client; the time until the interface hears of the first stored messages;
// finally the time from a delivered message to the engine's new-mail announcement. The
// processor time the program spent during the engine's run is printed too: on a machine busy
// with other work it varies far less than the elapsed time.
//
// usage: sync_bench [messages] [runs] [work folder]

#include "common/bench_dovecot.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"
#include "sync/engine.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>

using namespace wh;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Processor seconds the whole program has used so far, in user and system mode.
double processor_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct EngineRun {
    double seconds = 0;
    double first_batch = 0; // until the first mailbox-changed event
    std::size_t stored = 0;
};

class Watch {
public:
    void on_event(const sync::SyncEvent& event, Clock::time_point start, bool verbose)
    {
        std::lock_guard lock(mutex_);
        if (verbose) {
            auto json = sync::app_event_json(sync::app_event_from(event));
            fmt::print("{:8.3f} {}\n", bench::seconds_of(Clock::now() - start),
                       json.substr(0, 120));
        }
        if (std::holds_alternative<sync::sync_event::NewMail>(event))
            new_mail_at_ = Clock::now();
        if (std::holds_alternative<sync::sync_event::MailboxChanged>(event) && !first_change_)
            first_change_ = Clock::now();
        if (const auto* states = std::get_if<sync::sync_event::States>(&event)) {
            auto found = states->states.find("bench");
            if (found != states->states.end() &&
                found->second.kind == sync::AccountSyncState::Kind::idle)
                idle_ = true;
        }
        changed_.notify_all();
    }
    bool wait_idle(std::chrono::milliseconds up_to)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, up_to);
        return idle_;
    }
    std::optional<Clock::time_point> first_change()
    {
        std::lock_guard lock(mutex_);
        return first_change_;
    }
    std::optional<Clock::time_point> wait_new_mail(std::chrono::seconds up_to)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, up_to, [&] { return new_mail_at_.has_value(); });
        return new_mail_at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool idle_ = false;
    std::optional<Clock::time_point> first_change_;
    std::optional<Clock::time_point> new_mail_at_;
};

store::StoredAccount bench_account(const bench::BenchDovecot& server)
{
    store::StoredAccount account;
    account.id = "bench";
    account.name = "Bench";
    account.address = server.user();
    account.configuration.provider = store::MailProvider::custom;
    account.configuration.username = server.user();
    account.configuration.imap = {"127.0.0.1", server.imaps_port(), core::ConnectionSecurity::tls};
    return account;
}

} // namespace

int main(int argc, char** argv)
{
    const auto [count, runs, work] = bench::bench_arguments(argc, argv, 3, "wh-sync-bench");
    const bool verbose = std::getenv("WH_BENCH_VERBOSE") != nullptr;
    try {
        bench::BenchDovecot server(work, WH_BENCH_PEERS_SCRIPTS);
        const auto bytes = server.fill_inbox(count);
        fmt::print("{} messages in INBOX, {:.1f} MB\n", count, static_cast<double>(bytes) / 1e6);

        platform::Runtime runtime;
        const auto account = bench_account(server);
        const auto credential = imap::Credential::password(server.password());
        auto connector = std::make_shared<imap::MailServerConnector>();

        // The project's client: one session, every summary, as the back-fill reads them. A
        // first look lets the server build its caches; the runs below all find them built.
        bench::ClientFetch client_fetch(
            runtime, connector->open_mail_server(sync::imap_account_of(account), credential));
        const auto cold_start = Clock::now();
        client_fetch.fetch_all(static_cast<std::uint32_t>(count));
        fmt::print("cold server, client's fetch: {:.3f} s\n",
                   bench::seconds_of(Clock::now() - cold_start));

        sync::SyncSettings settings;
        settings.backfill_limit = static_cast<std::uint32_t>(count);
        std::vector<double> baseline, client, engine_seconds, engine_cpu, first_batch;
        std::optional<std::size_t> stored_count;
        for (int run = 0; run < runs; ++run) {
            baseline.push_back(
                bench::imaplib_fetch_seconds(server, WH_BENCH_IMAPLIB, std::size_t(count)));
            const auto client_start = Clock::now();
            if (client_fetch.fetch_all(static_cast<std::uint32_t>(count)) != std::size_t(count))
                throw std::runtime_error("the client fetched too few messages");
            client.push_back(bench::seconds_of(Clock::now() - client_start));

            // The engine's first synchronisation into a fresh store.
            const auto data = work / fmt::format("data{}", run);
            auto opened = store::MailStore::open(data);
            if (!opened)
                throw std::runtime_error(opened.error().sentence());
            auto mail = *opened;
            if (auto saved = store::save_account(*mail, account); !saved)
                throw std::runtime_error(saved.error().sentence());
            Watch watch;
            const auto cpu_start = processor_seconds();
            const auto start = Clock::now();
            auto on_event = [&](sync::SyncEvent event) { watch.on_event(event, start, verbose); };
            auto sync_store = std::make_shared<sync::SqliteSyncStore>(mail);
            sync::SyncEngine engine(runtime, settings, sync_store, connector, on_event);
            engine.start_account(account, credential);
            const std::string inbox_id = "bench/INBOX";
            for (;;) {
                const bool idle = watch.wait_idle(std::chrono::milliseconds(20));
                auto folder = sync_store->folder_by_id(inbox_id);
                if (folder && *folder && (*folder)->historyComplete && idle)
                    break;
            }
            engine_seconds.push_back(bench::seconds_of(Clock::now() - start));
            engine_cpu.push_back(processor_seconds() - cpu_start);
            if (auto first = watch.first_change())
                first_batch.push_back(bench::seconds_of(*first - start));
            const auto stored = sync_store->message_count(inbox_id);
            stored_count = stored ? std::optional<std::size_t>(*stored) : std::nullopt;

            if (run + 1 == runs) {
                // Delivery to announcement, through the watch and the settle wait.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const auto delivered_at = Clock::now();
                const auto save = fmt::format(
                    "printf 'From: x@example.org\\r\\nSubject: late\\r\\nMessage-ID: "
                    "<late@example.org>\\r\\n\\r\\nhi\\r\\n' | '{}' save -u '{}' -m INBOX",
                    server.value("DOVEADM"), server.user());
                if (std::system(save.c_str()) != 0)
                    throw std::runtime_error("doveadm save failed");
                if (auto at = watch.wait_new_mail(std::chrono::seconds(30)))
                    fmt::print("delivery to new-mail event: {:.3f} s (settle wait {:.1f} s "
                               "included)\n",
                               bench::seconds_of(*at - delivered_at),
                               bench::seconds_of(settings.settle_delay));
                else
                    fmt::print("delivery to new-mail event: none within 30 s\n");
            }
            auto stop = [&]() -> asio::awaitable<int> {
                co_await engine.stop_account("bench");
                co_return 0;
            };
            bench::run_task(runtime, stop());
            fs::remove_all(data);
        }
        const auto minimal = bench::spread_of(baseline);
        const auto ours = bench::spread_of(client);
        const auto synced = bench::spread_of(engine_seconds);
        const auto first = bench::spread_of(first_batch);
        const auto cpu = bench::spread_of(engine_cpu);
        fmt::print("messages stored by the engine: {}\n", stored_count.value_or(0));
        fmt::print("imaplib raw fetch:          median {:.3f} s, p95 {:.3f} s\n", minimal.median,
                   minimal.p95);
        fmt::print("client raw fetch:           median {:.3f} s, p95 {:.3f} s\n", ours.median,
                   ours.p95);
        fmt::print("engine sync and back-fill:  median {:.3f} s, p95 {:.3f} s\n", synced.median,
                   synced.p95);
        fmt::print("engine processor time:      median {:.3f} s, p95 {:.3f} s\n", cpu.median,
                   cpu.p95);
        fmt::print("first stored batch heard:   median {:.3f} s, p95 {:.3f} s\n", first.median,
                   first.p95);
        fmt::print("ratio engine / imaplib raw fetch: {:.2f} (goal: at most 2)\n",
                   synced.median / minimal.median);
        fmt::print("ratio engine / client raw fetch: {:.2f}\n", synced.median / ours.median);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sync_bench: %s\n", error.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    return 0;
}
