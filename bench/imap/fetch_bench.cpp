// The client's summary fetch against a minimal client: a private Dovecot on loopback holds a
// generated INBOX of realistic mail; the client fetches the summaries of every message with one
// UID FETCH (the command the back-fill sends) and reads them into message summaries, and
// Python's imaplib issues the same command over its own TLS connection and only splits the
// responses. Runs alternate between the two after one warm-up fetch that lets the server build
// its caches; the first, cold, fetch is printed on its own.
//
// usage: imap_fetch_bench [messages] [runs] [work folder]

#include "common/bench_dovecot.hpp"
#include "imap/session.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace wh;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double processor_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

} // namespace

int main(int argc, char** argv)
{
    const auto [count, runs, work] = bench::bench_arguments(argc, argv, 5, "wh-imap-fetch-bench");
    try {
        bench::BenchDovecot server(work, WH_BENCH_PEERS_SCRIPTS);
        const auto bytes = server.fill_inbox(count);
        fmt::print("{} messages in INBOX, {:.1f} MB\n", count, static_cast<double>(bytes) / 1e6);

        platform::Runtime runtime;
        imap::ImapAccount account;
        account.id = "bench";
        account.address = server.user();
        account.user_name = server.user();
        account.endpoint = {"127.0.0.1", server.imaps_port(), core::ConnectionSecurity::tls};
        auto connector = std::make_shared<imap::MailServerConnector>();
        bench::ClientFetch client_fetch(
            runtime,
            connector->open_mail_server(account, imap::Credential::password(server.password())));
        double cpu = 0; // the client process's processor seconds over the timed fetches
        auto timed = [&]() {
            const auto cpu_start = processor_seconds();
            const auto start = Clock::now();
            const auto fetched = client_fetch.fetch_all(static_cast<std::uint32_t>(count));
            if (fetched != static_cast<std::size_t>(count))
                throw std::runtime_error(
                    fmt::format("the client fetched {} messages, expected {}", fetched, count));
            const auto wall = bench::seconds_of(Clock::now() - start);
            cpu += processor_seconds() - cpu_start;
            return wall;
        };
        fmt::print("cold server, client's fetch: {:.3f} s\n", timed());
        cpu = 0;
        std::vector<double> client, baseline;
        for (int run = 0; run < runs; ++run) {
            baseline.push_back(bench::imaplib_fetch_seconds(server, WH_BENCH_IMAPLIB,
                                                            static_cast<std::size_t>(count)));
            client.push_back(timed());
        }
        const auto ours = bench::spread_of(client);
        const auto theirs = bench::spread_of(baseline);
        fmt::print("client summary fetch: median {:.3f} s, p95 {:.3f} s ({:.1f} µs a message)\n",
                   ours.median, ours.p95, ours.median * 1e6 / count);
        fmt::print("client processor time: {:.3f} s a fetch\n", cpu / runs);
        fmt::print("imaplib UID FETCH:    median {:.3f} s, p95 {:.3f} s ({:.1f} µs a message)\n",
                   theirs.median, theirs.p95, theirs.median * 1e6 / count);
        fmt::print("ratio client / imaplib: {:.2f} (goal: at most 1.2)\n",
                   ours.median / theirs.median);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "imap_fetch_bench: %s\n", error.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    return 0;
}
