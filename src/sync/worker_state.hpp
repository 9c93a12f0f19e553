#pragma once
// What an account's worker, its new-mail watcher, the jobs run for commands and the engine
// share: the settings, the session slots, the small control record, and the three operations
// all of them use (`wake_worker`, `set_step`, `connected_session`).

#include "imap/session.hpp"
#include "platform/async_mutex.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/wake_signal.hpp"
#include "store/account_rows.hpp"
#include "sync/sync_error.hpp"
#include "sync/sync_store.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wh::sync {

using Duration = std::chrono::nanoseconds;
using MonotonicInstant = std::chrono::steady_clock::time_point;

// Built once at start-up and copied into every account's worker. Every duration can be
// shortened, so tests run in milliseconds.
struct SyncSettings {
    std::vector<Duration> retry_schedule{std::chrono::seconds(15), std::chrono::seconds(60),
                                         std::chrono::seconds(300)};
    Duration flag_check_interval = std::chrono::seconds(3600);
    Duration action_grace = std::chrono::seconds(10);
    Duration action_expiry = std::chrono::seconds(3600);
    Duration pass_interval = std::chrono::seconds(600);
    Duration first_retry_delay = std::chrono::seconds(2);
    Duration settle_delay = std::chrono::seconds(2);
    Duration full_settle_delay = std::chrono::milliseconds(500);
    Duration own_change_quiet = std::chrono::seconds(5);
    Duration step_display_threshold = std::chrono::seconds(2);
    Duration watch_retry_base = std::chrono::seconds(30);
    std::uint32_t first_fetch_inbox = 500;
    std::uint32_t first_fetch_sent = 200;
    std::uint32_t first_fetch_drafts = 50;
    std::uint32_t first_fetch_other = 100;
    std::uint32_t prefetch_limit = 60;
    std::uint32_t backfill_batch = 500;
    std::uint32_t backfill_limit = 10'000;
    std::uint32_t flag_window = 1'000;

    bool operator==(const SyncSettings&) const = default;
};

// What a worker or job reports for its account.
struct AccountStatus {
    enum class Kind : std::uint8_t { Idle, Step, Failed, NeedsSignIn };
    Kind kind = Kind::Idle;
    // Step: the step's text; Failed and NeedsSignIn: the sentence.
    std::string text;
    // Step: show at once instead of after the display threshold.
    bool show_now = false;

    static AccountStatus idle() { return {}; }
    static AccountStatus step(std::string text, bool show_now)
    {
        return {Kind::Step, std::move(text), show_now};
    }
    static AccountStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    static AccountStatus needs_sign_in(std::string message)
    {
        return {Kind::NeedsSignIn, std::move(message)};
    }

    bool operator==(const AccountStatus&) const = default;
};

// A pending wake request; flags merge by OR. A request with all three false is still one.
struct WakeRequest {
    bool full_pass = false;
    bool start_now = false;
    bool user_request = false;

    bool operator==(const WakeRequest&) const = default;
};

// A stored sign-in refusal.
struct SignInFailure {
    std::string message;
    std::optional<std::string> help;

    bool operator==(const SignInFailure&) const = default;
};

// Fired once by `wake_worker` with `start_now` to end the worker's settle wait.
using SettleWaiter = std::shared_ptr<platform::WakeSignal>;

// The small state behind `WorkerShared::control`.
// What a folder the server numbered anew still has to hand on when the run that started it
// over was cut short: the changes not yet back on their messages, and how its old mail is known.
struct FolderStartingOver {
    std::vector<CarriedChange> carried;
    std::set<std::string> held_mail;
};

// A marked message whose copy the server put elsewhere was not found there by its Message-ID:
// how many looks failed, and when the next may be made.
struct CopySearch {
    std::uint32_t failed = 0;
    MonotonicInstant next{};
};

struct WorkerControl {
    std::optional<SettleWaiter> waiter;
    std::vector<std::string> notices;
    std::optional<SignInFailure> sign_in_failure;
    std::optional<MonotonicInstant> last_push_at;
    std::set<std::string> requested_folders;
    std::map<std::string, MonotonicInstant> flag_checks;
    std::map<std::string, FolderStartingOver> starting_over; // by folder id
    std::map<std::string, CopySearch> copy_searches; // by message id
    bool show_steps_now = false;
    std::optional<WakeRequest> wake_request;
};

// A value behind a plain mutex, held only for short sections that never wait.
template <class T> class Locked {
public:
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Locked;
        Guard(std::mutex& mutex, T* value) : lock_(mutex), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guard lock() { return Guard(mutex_, &value_); }

private:
    std::mutex mutex_;
    T value_{};
};

// None, or one open server session.
using SessionSlot = std::shared_ptr<imap::MailServer>;

using StatusReporter = std::function<void(AccountStatus)>;
using NewMailReporter = std::function<void(std::vector<std::string>)>;
using MailboxReporter = std::function<void()>;

// The account's watcher task. Once the engine has stopped the watcher, no new one starts: a
// worker that is being stopped may still finish its pass and look for a watcher.
struct WatcherSlot {
    std::optional<platform::TaskHandle<void>> task;
    bool stopped = false;
};

// One per started account, shared by its worker, watcher, jobs and the engine.
struct WorkerShared {
    WorkerShared(store::StoredAccount account, SyncSettings settings, imap::Credential credential,
                 SyncStorePtr store, std::shared_ptr<const imap::MailServerConnector> connector,
                 StatusReporter status_reporter, NewMailReporter new_mail_reporter,
                 MailboxReporter mailbox_reporter);
    WorkerShared(const WorkerShared&) = delete;
    WorkerShared& operator=(const WorkerShared&) = delete;

    store::StoredAccount account;
    SyncSettings settings;
    imap::Credential credential;
    SyncStorePtr store;
    std::shared_ptr<const imap::MailServerConnector> connector;
    StatusReporter status_reporter;
    NewMailReporter new_mail_reporter;
    MailboxReporter mailbox_reporter;
    // The worker lock: passes and every job but the two downloads hold it with the server.
    platform::AsyncGuarded<SessionSlot> worker_session;
    // Used only by body and attachment downloads.
    platform::AsyncGuarded<SessionSlot> fetch_session;
    platform::WakeSignal wake_notify;
    Locked<WorkerControl> control;
    Locked<WatcherSlot> watcher_task;
    // Set once the engine has stopped the account (removed, or restarted with other details):
    // a job still holding this state signs in no more.
    std::atomic<bool> stopped{false};
    // Where wall and monotonic time are read; tests put their own clock here before use.
    std::shared_ptr<const platform::Clock> clock = platform::system_clock();

    const std::string& account_id() const { return account.id; }
};

using WorkerSharedPtr = std::shared_ptr<WorkerShared>;

inline constexpr std::string_view account_not_connected_sentence =
    "This account isn't connected. Sign in again first.";

// Asks the worker for a pass, merging the flags into a pending request.
void wake_worker(WorkerShared& shared, bool full_pass, bool start_now, bool user_request);

// Reports the running step; shown at once when the pass shows its steps at once.
void set_step(WorkerShared& shared, std::string text);

// The account's notices as one text, one notice a line, so that each can be read (and
// translated) on its own; a line break inside a notice (a folder's name, a server's words)
// becomes a space.
std::string joined_notices(const std::vector<std::string>& notices);

// The session in `slot`, connecting a new one when it is empty. The caller holds the slot's
// lock. A stored sign-in refusal is returned without connecting; a new refusal is stored for
// the account and wakes its worker. Once the account is stopped, nothing connects.
asio::awaitable<SyncResult<std::shared_ptr<imap::MailServer>>>
connected_session(WorkerShared& shared, SessionSlot& slot);

// What a session needs to know of the account.
imap::ImapAccount imap_account_of(const store::StoredAccount& account);

// The current wall time and monotonic instant of the worker's clock.
core::Timestamp wall_now(const WorkerShared& shared);
MonotonicInstant monotonic_now(const WorkerShared& shared);

} // namespace wh::sync
