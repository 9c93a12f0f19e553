// Sync benchmark: starts a private Dovecot on loopback, fills its INBOX with synthetic mail,
// times one raw header fetch of every message with the IMAP client, then the engine's whole
// first synchronisation and back-fill into a fresh store, and prints both and their ratio;
// finally the time from a delivered message to the engine's new-mail announcement.
//
// usage: sync_bench [messages] [work folder]

#include "store/accounts.hpp"
#include "store/database.hpp"
#include "sync/engine.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace wh;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> read_env(const fs::path& file)
{
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    return values;
}

// Runs a peer script of the tests ("dovecot.sh", "setup bench") with its output dropped.
bool run_script(const fs::path& peers, const std::string& script, const std::string& args)
{
    const auto command = fmt::format("WH_PEERS_DIR='{}' bash '{}/{}' {} >/dev/null 2>&1",
                                     peers.string(), WH_BENCH_PEERS_SCRIPTS, script, args);
    return std::system(command.c_str()) == 0;
}

// Synthetic messages written straight into the user's maildir before the server reads it.
void fill_maildir(const fs::path& maildir, int count, uid_t uid, gid_t gid)
{
    std::mt19937_64 random(7);
    const char* words[] = {"budget",  "meeting", "draft",  "review", "launch", "invoice",
                           "holiday", "report",  "update", "plan",   "photos", "lunch"};
    for (const auto* sub : {"cur", "new", "tmp"})
        fs::create_directories(maildir / sub);
    for (int i = 0; i < count; ++i) {
        const auto subject =
            fmt::format("{} {} #{}", words[random() % 12], words[random() % 12], i);
        const auto text = fmt::format(
            "From: Sender {} <sender{}@example.org>\r\nTo: alice@wrenhollow.test\r\n"
            "Subject: {}\r\nMessage-ID: <bench{}@example.org>\r\n"
            "Date: Mon, 14 Dec 2026 {:02}:{:02}:00 +0000\r\nContent-Type: text/plain\r\n\r\n"
            "Line one of message {}.\r\nLine two with a few more words about the {}.\r\n",
            i % 97, i % 97, subject, i, (i / 60) % 24, i % 60, i, words[i % 12]);
        // Named the way a delivery names its files: seconds, microseconds and process id
        // vary from file to file. Names that differ only in a counter in their middle and
        // share their tail make Dovecot's table of file names collide, and every SELECT and
        // the first FETCH after it then cost it a third of a second on 10,000 files: the
        // benchmark would time that server quirk instead of the client. The sizes in the
        // name spare the server reading each file for them (CRLF line ends, so the size and
        // the virtual size agree).
        const auto name = maildir / "cur" /
                          fmt::format("{}.M{}P{}.bench,S={},W={}:2,S", 1'700'000'000 + i * 37,
                                      (i * 7919 + 13) % 1'000'000, 1000 + (i * 31) % 30'000,
                                      text.size(), text.size());
        std::ofstream(name, std::ios::binary) << text;
        (void)::chown(name.c_str(), uid, gid);
    }
    for (const auto* sub : {"", "cur", "new", "tmp"})
        (void)::chown((maildir / sub).c_str(), uid, gid);
}

template <class T> T run(platform::Runtime& runtime, asio::awaitable<T> task)
{
    auto handle = runtime.spawn(std::move(task));
    std::promise<T> promise;
    auto future = promise.get_future();
    runtime.detach([](platform::TaskHandle<T> h, std::promise<T> p) -> asio::awaitable<void> {
        auto result = co_await h.join();
        if (!result)
            throw std::runtime_error(result.error().message);
        p.set_value(std::move(*result));
    }(handle, std::move(promise)));
    return future.get();
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const fs::path work =
        argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "wh-sync-bench";
    fs::remove_all(work);
    fs::create_directories(work / "peers");
    const auto peers = work / "peers";
    try {
        if (!run_script(peers, "ca.sh", "setup") || !run_script(peers, "dovecot.sh", "setup bench"))
            throw std::runtime_error("the Dovecot of the benchmark did not start");
        auto env = read_env(peers / "bench.env");
        ::setenv("SSL_CERT_FILE", (peers / "ca" / "ca.pem").c_str(), 1);
        const std::string user = env.at("USER");
        const fs::path home = fs::path(env.at("DIR")) / "home" / user;
        struct stat owner {};
        ::stat(home.c_str(), &owner);
        fill_maildir(home / "Maildir", count, owner.st_uid, owner.st_gid);
        fmt::print("{} messages in INBOX\n", count);

        platform::Runtime runtime;
        store::StoredAccount account;
        account.id = "bench";
        account.name = "Bench";
        account.address = user;
        account.configuration.provider = store::MailProvider::custom;
        account.configuration.username = user;
        account.configuration.imap = {"127.0.0.1",
                                      static_cast<std::uint16_t>(std::stoi(env.at("IMAPS_PORT"))),
                                      core::ConnectionSecurity::tls};
        const auto credential = imap::Credential::password(env.at("PASSWORD"));
        auto connector = std::make_shared<imap::MailServerConnector>();

        // The raw fetch: one session, every header, after a first look that lets the server
        // build its index (the engine's run below finds it built as well).
        auto session = connector->open_mail_server(sync::imap_account_of(account), credential);
        auto warm = [&]() -> asio::awaitable<std::uint32_t> {
            auto status = co_await session->open_folder("INBOX");
            if (!status)
                throw std::runtime_error(imap::fmt_imap_error(status.error()));
            co_return status->exists;
        };
        const auto exists = run(runtime, warm());
        auto fetch_all = [&]() -> asio::awaitable<std::size_t> {
            auto all = co_await session->fetch_summaries_in_range(exists, exists);
            if (!all)
                throw std::runtime_error(imap::fmt_imap_error(all.error()));
            co_return all->size();
        };
        const auto fetch_start = Clock::now();
        const auto fetched = run(runtime, fetch_all());
        const auto raw = Clock::now() - fetch_start;
        auto bye = [&]() -> asio::awaitable<int> {
            co_await session->logout();
            co_return 0;
        };
        run(runtime, bye());
        fmt::print("raw header fetch: {} messages in {:.3f} s\n", fetched, seconds(raw));

        // The engine's first synchronisation into a fresh store.
        auto opened = store::MailStore::open(work / "data");
        if (!opened)
            throw std::runtime_error(opened.error().sentence());
        auto mail = *opened;
        if (auto saved = store::save_account(*mail, account); !saved)
            throw std::runtime_error(saved.error().sentence());
        std::mutex mutex;
        std::condition_variable changed;
        bool idle_after_work = false;
        std::optional<Clock::time_point> new_mail_at;
        const bool verbose = std::getenv("WH_BENCH_VERBOSE") != nullptr;
        const auto bench_start = Clock::now();
        auto on_event = [&](sync::SyncEvent event) {
            std::lock_guard lock(mutex);
            if (verbose) {
                auto json = sync::app_event_json(sync::app_event_from(event));
                fmt::print("{:8.3f} {}\n", seconds(Clock::now() - bench_start),
                           json.substr(0, 120));
            }
            if (std::holds_alternative<sync::sync_event::NewMail>(event))
                new_mail_at = Clock::now();
            if (const auto* states = std::get_if<sync::sync_event::States>(&event)) {
                auto found = states->states.find("bench");
                if (found != states->states.end() &&
                    found->second.kind == sync::AccountSyncState::Kind::idle)
                    idle_after_work = true;
            }
            changed.notify_all();
        };
        auto sync_store = std::make_shared<sync::SqliteSyncStore>(mail);
        sync::SyncEngine engine(runtime, sync::SyncSettings{}, sync_store, connector, on_event);
        const auto sync_start = Clock::now();
        engine.start_account(account, credential);
        const std::string inbox_id = "bench/INBOX";
        for (;;) {
            {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, std::chrono::milliseconds(20));
            }
            auto folder = sync_store->folder_by_id(inbox_id);
            if (folder && *folder && (*folder)->historyComplete) {
                std::lock_guard lock(mutex);
                if (idle_after_work)
                    break;
            }
        }
        const auto synced = Clock::now() - sync_start;
        const auto stored = sync_store->message_count(inbox_id);
        fmt::print("engine first sync and back-fill: {} messages in {:.3f} s\n",
                   stored ? *stored : 0, seconds(synced));
        fmt::print("ratio engine / raw fetch: {:.2f} (goal: at most 2)\n",
                   seconds(synced) / seconds(raw));

        if (verbose) {
            auto handle = engine.account_handle("bench");
            if (auto slot = handle->shared->worker_session.try_lock(); slot && **slot)
                fmt::print("worker session: {}\n", (**slot)->activity_log_text());
        }

        // Delivery to announcement, through the watch and the settle wait.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto delivered_at = Clock::now();
        const auto save =
            fmt::format("printf 'From: x@example.org\\r\\nSubject: late\\r\\nMessage-ID: "
                        "<late@example.org>\\r\\n\\r\\nhi\\r\\n' | '{}' save -u '{}' -m INBOX",
                        env.at("DOVEADM"), user);
        if (std::system(save.c_str()) != 0)
            throw std::runtime_error("doveadm save failed");
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(30),
                             [&] { return new_mail_at.has_value(); });
        }
        if (new_mail_at)
            fmt::print("delivery to new-mail event: {:.3f} s (settle wait {:.1f} s included)\n",
                       seconds(*new_mail_at - delivered_at),
                       seconds(sync::SyncSettings{}.settle_delay));
        else
            fmt::print("delivery to new-mail event: none within 30 s\n");
        auto stop = [&]() -> asio::awaitable<int> {
            co_await engine.stop_account("bench");
            co_return 0;
        };
        run(runtime, stop());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sync_bench: %s\n", error.what());
        run_script(peers, "dovecot.sh", "cleanup bench");
        return 1;
    }
    run_script(peers, "dovecot.sh", "cleanup bench");
    fs::remove_all(work);
    return 0;
}
