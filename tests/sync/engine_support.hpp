#pragma once
// Helpers of the engine's tests: a fresh store and Dovecot user per test, a recorder of the
// engine's announcements, and a listener that accepts connections and closes them at once.

#include "store/accounts.hpp"
#include "store/database.hpp"
#include "support/peers.hpp"
#include "sync/engine.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wh::test {

using namespace std::chrono_literals;

// Every duration of the settings shrunk so that a test runs in well under a second per wait.
inline sync::SyncSettings quick_settings()
{
    sync::SyncSettings s;
    s.retry_schedule = {150ms, 300ms, 600ms};
    s.flag_check_interval = 3600s;
    s.action_grace = 0ms;
    s.action_expiry = 3600s;
    s.pass_interval = 3600s;
    s.first_retry_delay = 50ms;
    s.settle_delay = 100ms;
    s.full_settle_delay = 30ms;
    s.own_change_quiet = 200ms;
    s.step_display_threshold = 150ms;
    s.watch_retry_base = 20ms;
    return s;
}

// A private data folder with the mail database, removed afterwards.
struct TempStore {
    TempStore()
    {
        char pattern[] = "/tmp/wh-engine-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("no temporary folder");
        root = pattern;
        auto opened = store::MailStore::open(root);
        if (!opened)
            throw std::runtime_error(opened.error().sentence());
        mail = std::move(*opened);
    }
    ~TempStore() { std::filesystem::remove_all(root); }

    std::filesystem::path root;
    store::MailStorePtr mail;
};

struct DovecotUser {
    std::string name;
    std::string password;
};

// A new user of the running Dovecot, so a test sees only its own mail. Dovecot reads its
// password file again when it changes.
inline DovecotUser fresh_dovecot_user(const PeerInfo& dovecot)
{
    static std::atomic<int> counter{0};
    const std::string users_file = dovecot.get("DIR") + "/users";
    std::ifstream in(users_file);
    std::string first;
    std::getline(in, first);
    // user:{PLAIN}password:uid:gid::home::
    std::vector<std::string> fields;
    std::stringstream split(first);
    for (std::string field; std::getline(split, field, ':');)
        fields.push_back(field);
    if (fields.size() < 6)
        throw std::runtime_error("unexpected Dovecot users file");
    DovecotUser user;
    user.name = "engine-" + unique_suffix() + "-" + std::to_string(counter++) +
                "@wrenhollow.test";
    user.password = "pw-" + user.name;
    const std::string home = dovecot.get("DIR") + "/home/" + user.name;
    std::filesystem::create_directories(home);
    struct stat info {};
    if (::stat((dovecot.get("DIR") + "/home").c_str(), &info) == 0)
        (void)::chown(home.c_str(), info.st_uid, info.st_gid);
    std::ofstream out(users_file, std::ios::app);
    out << user.name << ":{PLAIN}" << user.password << ":" << fields[2] << ":" << fields[3]
        << "::" << home << "::\n";
    out.close();
    // The file's time stamp has a one-second grain; make sure the change is seen.
    const auto stamp = std::max(std::filesystem::last_write_time(users_file),
                                std::filesystem::file_time_type::clock::now()) +
                       1s;
    std::filesystem::last_write_time(users_file, stamp);
    // The server's lookup sees the new entry only once it has read the file again.
    for (int tries = 0; tries < 100; ++tries) {
        if (run_command({dovecot.get("DOVEADM"), "user", user.name}).exit_code == 0)
            return user;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("Dovecot did not take the new user " + user.name);
}

inline store::StoredAccount dovecot_account(const PeerInfo& dovecot, const DovecotUser& user,
                                            std::string id = "acct-1")
{
    store::StoredAccount account;
    account.id = std::move(id);
    account.name = "Test";
    account.address = user.name;
    account.configuration.provider = store::MailProvider::custom;
    account.configuration.username = user.name;
    account.configuration.imap = {dovecot.get("HOST"), dovecot.port("IMAPS_PORT"),
                                  core::ConnectionSecurity::tls};
    account.configuration.smtp = {dovecot.get("HOST"), 25, core::ConnectionSecurity::tls};
    return account;
}

inline store::StoredAccount local_account(std::uint16_t port, std::string id = "acct-1")
{
    store::StoredAccount account;
    account.id = std::move(id);
    account.name = "Test";
    account.address = "someone@wrenhollow.test";
    account.configuration.provider = store::MailProvider::custom;
    account.configuration.username = "someone@wrenhollow.test";
    account.configuration.imap = {"127.0.0.1", port, core::ConnectionSecurity::none};
    account.configuration.smtp = {"127.0.0.1", 25, core::ConnectionSecurity::none};
    return account;
}

// A small message; `extra` adds header lines, `body` replaces the text.
inline std::string test_message(const std::string& subject, const std::string& message_id,
                                const std::string& body = "Hello there.\r\n",
                                const std::string& extra = {})
{
    return "From: Ann <ann@wrenhollow.test>\r\nTo: someone@wrenhollow.test\r\nSubject: " + subject +
           "\r\nMessage-ID: " + message_id + "\r\nDate: Mon, 14 Dec 2026 07:00:00 +0000\r\n" +
           extra + "\r\n" + body;
}

inline void save_to(const DovecotUser& user, const std::string& folder, const std::string& text)
{
    doveadm({"save", "-u", user.name, "-m", folder}, text);
}

// Everything the engine announced, with a way to wait for a condition on it.
class EventLog {
public:
    sync::SyncEventCallback callback()
    {
        return [this](sync::SyncEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::chrono::steady_clock::now(), std::move(event)});
            changed_.notify_all();
        };
    }

    struct Entry {
        std::chrono::steady_clock::time_point at;
        sync::SyncEvent event;
    };

    std::vector<Entry> entries() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Waits until `done(entries)` holds, looking again at every announcement and every 20 ms
    // (conditions may also read the store); false after the timeout.
    bool wait_until(const std::function<bool(const std::vector<Entry>&)>& done,
                    std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        while (!done(events_)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            changed_.wait_for(lock, 20ms);
        }
        return true;
    }

    // The last announced state of the account, if any.
    static std::optional<sync::AccountSyncState> last_state(const std::vector<Entry>& entries,
                                                            const std::string& account_id)
    {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (const auto* states = std::get_if<sync::sync_event::States>(&it->event)) {
                auto found = states->states.find(account_id);
                if (found == states->states.end())
                    return std::nullopt;
                return found->second;
            }
        return std::nullopt;
    }

    bool wait_for_state(const std::string& account_id, sync::AccountSyncState::Kind kind,
                        std::chrono::milliseconds timeout = 20s)
    {
        return wait_until(
            [&](const auto& entries) {
                auto state = last_state(entries, account_id);
                return state && state->kind == kind;
            },
            timeout);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> events_;
};

// Accepts connections on loopback and closes each at once, noting when it came.
class ClosingListener {
public:
    ClosingListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ClosingListener()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::chrono::steady_clock::time_point> accepted() const
    {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            {
                std::lock_guard lock(mutex_);
                accepted_.push_back(std::chrono::steady_clock::now());
            }
            ::close(client);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> accepted_;
    std::thread thread_;
};

} // namespace wh::test
