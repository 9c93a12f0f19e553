#pragma once
// A private Dovecot on loopback for the benchmarks that talk to a real server: started with
// the test peers' scripts, its INBOX filled with generated mail before the server first reads
// it, and stopped again when the benchmark ends.

#include "common/realistic_mail.hpp"
#include "common/spread.hpp"
#include "imap/session.hpp"
#include "platform/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wh::bench {

inline std::map<std::string, std::string> read_env(const std::filesystem::path& file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}

class BenchDovecot {
public:
    // Starts the server in `work`/peers; throws when it does not start.
    BenchDovecot(std::filesystem::path work, std::string scripts)
        : peers_(std::move(work) / "peers"), scripts_(std::move(scripts))
    {
        std::filesystem::create_directories(peers_);
        if (!run("ca.sh", "setup") || !run("dovecot.sh", "setup bench"))
            throw std::runtime_error("the Dovecot of the benchmark did not start");
        env_ = read_env(peers_ / "bench.env");
        ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
    }
    ~BenchDovecot() { run("dovecot.sh", "cleanup bench"); }
    BenchDovecot(const BenchDovecot&) = delete;
    BenchDovecot& operator=(const BenchDovecot&) = delete;

    const std::string& value(const std::string& key) const { return env_.at(key); }
    std::string user() const { return env_.at("USER"); }
    std::string password() const { return env_.at("PASSWORD"); }
    std::uint16_t imaps_port() const
    {
        return static_cast<std::uint16_t>(std::stoi(env_.at("IMAPS_PORT")));
    }
    std::filesystem::path ca_file() const { return peers_ / "ca" / "ca.pem"; }

    // Fills the user's INBOX with `count` generated messages; returns their bytes.
    std::uint64_t fill_inbox(int count) const
    {
        const auto home = std::filesystem::path(env_.at("DIR")) / "home" / user();
        struct stat owner {};
        ::stat(home.c_str(), &owner);
        return write_maildir(home / "Maildir", count, owner.st_uid, owner.st_gid);
    }

private:
    bool run(const std::string& script, const std::string& args) const
    {
        const auto command = fmt::format("WH_PEERS_DIR='{}' bash '{}/{}' {} >/dev/null 2>&1",
                                         peers_.string(), scripts_, script, args);
        return std::system(command.c_str()) == 0;
    }

    std::filesystem::path peers_;
    std::string scripts_;
    std::map<std::string, std::string> env_;
};

// One UID FETCH of every message's summary items by Python's imaplib (the script `script`)
// over its own TLS connection; the seconds the fetch took. Throws when it fails or fetched
// another number of messages than `expected`.
inline double imaplib_fetch_seconds(const BenchDovecot& server, const std::string& script,
                                    std::size_t expected)
{
    const auto command =
        fmt::format("python3 '{}' 127.0.0.1 {} '{}' '{}' '{}' 1", script, server.imaps_port(),
                    server.ca_file().string(), server.user(), server.password());
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        throw std::runtime_error("the imaplib baseline did not start");
    double seconds = 0;
    std::size_t messages = 0;
    if (std::fscanf(pipe.get(), "%lf %zu", &seconds, &messages) != 2)
        throw std::runtime_error("the imaplib baseline failed");
    if (messages != expected)
        throw std::runtime_error(
            fmt::format("imaplib fetched {} messages, expected {}", messages, expected));
    return seconds;
}

// Runs one task on the runtime to its end; a task that fails throws its message.
template <class T> T run_task(platform::Runtime& runtime, asio::awaitable<T> task)
{
    auto handle = runtime.spawn(std::move(task));
    std::promise<T> promise;
    auto future = promise.get_future();
    runtime.detach([](platform::TaskHandle<T> h, std::promise<T> p) -> asio::awaitable<void> {
        auto result = co_await h.join();
        if (!result) {
            p.set_exception(std::make_exception_ptr(std::runtime_error(result.error().message)));
            co_return;
        }
        p.set_value(std::move(*result));
    }(handle, std::move(promise)));
    return future.get();
}

// The project's client on the benchmark's server: one session with INBOX open; each fetch
// reads the summary of every message. Up to `window` messages that is one UID FETCH; a larger
// mailbox is read in windows of the newest messages below the last one read, the way the
// back-fill reads it, because the responses to one command may not hold more than the
// client's memory limit for a reply (256 MB: about 50,000 summaries of real mail).
class ClientFetch {
public:
    ClientFetch(platform::Runtime& runtime, std::shared_ptr<imap::MailServer> session)
        : runtime_(runtime), session_(std::move(session))
    {
        auto open = [this]() -> asio::awaitable<int> {
            if (auto status = co_await session_->open_folder("INBOX"); !status)
                throw std::runtime_error(imap::fmt_imap_error(status.error()));
            co_return 0;
        };
        run_task(runtime_, open());
    }
    ~ClientFetch()
    {
        auto bye = [this]() -> asio::awaitable<int> {
            co_await session_->logout();
            co_return 0;
        };
        try {
            run_task(runtime_, bye());
        } catch (const std::exception&) {
            // Leaving anyway.
        }
    }
    ClientFetch(const ClientFetch&) = delete;
    ClientFetch& operator=(const ClientFetch&) = delete;

    static constexpr std::uint32_t window = 10'000;

    // How many summaries came for the `count` messages the mailbox holds (UIDs 1 to `count`);
    // throws when a fetch fails.
    std::size_t fetch_all(std::uint32_t count)
    {
        auto fetch = [this, count]() -> asio::awaitable<std::size_t> {
            if (count <= window) {
                auto all = co_await session_->fetch_summaries_from(1);
                if (!all)
                    throw std::runtime_error(imap::fmt_imap_error(all.error()));
                co_return all->size();
            }
            // The newest window by position, then window after window below the lowest UID
            // read so far: the first sync's fetch and the back-fill's.
            auto part = co_await session_->fetch_summaries_in_range(window, count);
            std::size_t fetched = 0;
            while (part && !part->empty()) {
                fetched += part->size();
                const auto below = std::ranges::min(*part, {}, &imap::MessageSummary::uid).uid;
                part = co_await session_->fetch_newest_summaries(below, window);
            }
            if (!part)
                throw std::runtime_error(imap::fmt_imap_error(part.error()));
            co_return fetched;
        };
        return run_task(runtime_, fetch());
    }

private:
    platform::Runtime& runtime_;
    std::shared_ptr<imap::MailServer> session_;
};

// The message count, the runs and the work folder of a benchmark's command line.
struct BenchArguments {
    int count = 10'000;
    int runs = 3;
    std::filesystem::path work;
};

inline BenchArguments bench_arguments(int argc, char** argv, int runs, std::string_view name)
{
    BenchArguments out;
    out.count = argc > 1 ? std::atoi(argv[1]) : out.count;
    out.runs = argc > 2 ? std::atoi(argv[2]) : runs;
    out.work = argc > 3 ? std::filesystem::path(argv[3])
                        : std::filesystem::temp_directory_path() / std::string(name);
    std::filesystem::remove_all(out.work);
    return out;
}

inline double seconds_of(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace wh::bench
