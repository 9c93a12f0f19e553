// How fast a watch takes in a flood of responses during IDLE, against the rate at which the
// same bytes are merely framed and parsed (the baseline, measured in the same run). A scripted
// server on loopback sends the flood in one go after the IDLE's go-ahead.
//
// Usage: imap_bench [responses per run] [runs]

#include "fake_server.hpp"
#include "imap/response.hpp"
#include "imap/session.hpp"
#include "platform/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <fmt/format.h>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wh;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one task to its end; a task that fails gives its message instead of a value.
template <class T>
std::expected<T, std::string> run(platform::Runtime& runtime, asio::awaitable<T> task)
{
    using Result = std::expected<T, std::string>;
    auto handle = runtime.spawn(std::move(task));
    std::promise<Result> promise;
    auto future = promise.get_future();
    runtime.detach([](platform::TaskHandle<T> h, std::promise<Result> p) -> asio::awaitable<void> {
        auto result = co_await h.join();
        p.set_value(result ? Result(std::move(*result))
                           : Result(std::unexpected(result.error().message)));
    }(handle, std::move(promise)));
    return future.get();
}

std::string flood_of(int count)
{
    std::string out;
    for (int i = 1; i <= count; ++i)
        out += fmt::format("* {} EXISTS\r\n", i);
    return out;
}

double baseline_rate(const std::string& flood, int count)
{
    const auto start = Clock::now();
    imap::ResponseFramer framer;
    int parsed = 0;
    for (std::size_t at = 0; at < flood.size(); at += 16384) {
        framer.feed(std::string_view(flood).substr(at, 16384));
        while (true) {
            auto next = framer.next();
            if (!next || !*next)
                break;
            parsed += imap::parse_response(**next).has_value() ? 1 : 0;
        }
    }
    if (parsed != count)
        throw std::runtime_error("the baseline parsed the wrong number of responses");
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double watch_rate(const std::string& flood, int count)
{
    test::FakeImapServer server(
        {{"S:* OK ready", "C:A1 LOGIN", "S:A1 OK", "C:A2 CAPABILITY",
          "S:* CAPABILITY IMAP4rev1 IDLE", "S:A2 OK", "C:A3 NOOP", "S:A3 OK", "C:A4 SELECT",
          "S:A4 OK", "C:A5 IDLE", "S:+ idling", "R:" + flood, "HOLD"}});
    platform::Runtime runtime;
    imap::ImapAccount account;
    account.id = "bench";
    account.address = account.user_name = "joe";
    account.endpoint = {"127.0.0.1", server.port(), core::ConnectionSecurity::none};
    imap::ConnectorSettings settings;
    settings.runtime = &runtime;
    auto session = std::make_shared<imap::ImapSession>(
        account, imap::Credential::password("secret"), settings);
    auto rate = run(runtime, [&]() -> asio::awaitable<std::expected<double, std::string>> {
        auto receiver = co_await session->watch_folder("INBOX");
        if (!receiver)
            co_return std::unexpected(imap::fmt_imap_error(receiver.error()));
        // The clock starts at the first report: the sign-in is not part of the figure.
        (void)co_await receiver->receive();
        const auto start = Clock::now();
        for (int i = 1; i < count; ++i)
            if (!co_await receiver->receive())
                co_return std::unexpected(std::string("the watch ended before the flood did"));
        co_return (count - 1) / std::chrono::duration<double>(Clock::now() - start).count();
    }());
    if (!rate)
        throw std::runtime_error(rate.error());
    if (!*rate)
        throw std::runtime_error(rate->error());
    return **rate;
}

struct Figures {
    double median = 0;
    double p95 = 0; // the slowest 5 %: the 5th percentile of the rates
};

Figures figures_of(std::vector<double> rates)
{
    std::sort(rates.begin(), rates.end());
    const auto at = [&](double q) {
        return rates[static_cast<std::size_t>(q * static_cast<double>(rates.size() - 1))];
    };
    return {at(0.5), at(0.05)};
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    try {
        const auto flood = flood_of(count);
        std::vector<double> baseline;
        std::vector<double> watch;
        // The first run is cold (fresh runtime, first connection); all runs count.
        for (int i = 0; i < runs; ++i) {
            baseline.push_back(baseline_rate(flood, count));
            watch.push_back(watch_rate(flood, count));
        }
        const auto b = figures_of(baseline);
        const auto w = figures_of(watch);
        fmt::print("{} EXISTS responses in one burst during IDLE, {} runs (cold run included)\n",
                   count, runs);
        fmt::print("baseline (frame and parse only): median {:.0f}/s, slowest 5% {:.0f}/s\n",
                   b.median, b.p95);
        fmt::print("watch reports:                   median {:.0f}/s, slowest 5% {:.0f}/s\n",
                   w.median, w.p95);
        fmt::print("watch / baseline (median): {:.2f}\n", w.median / b.median);
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "imap_bench: {}\n", e.what());
        return 1;
    }
}
