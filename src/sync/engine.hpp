#pragma once
// The synchronisation engine: one per process. It keeps a handle per connected account (the
// account's shared worker state and its worker task), the status each account's worker
// reports, and announces the visible account states, new mail and mailbox changes through one
// callback.

#include "imap/session.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "store/account_rows.hpp"
#include "store/folders.hpp"
#include "sync/api_error.hpp"
#include "sync/engine_events.hpp"
#include "sync/outbox.hpp"
#include "sync/sync_store.hpp"
#include "sync/worker_state.hpp"

#include <chrono>
#include <expected>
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

using AccountStates = std::map<std::string, AccountSyncState>;

// Shared by the engine, every account's status reporter and every delayed-publication task.
struct EngineShared {
    SyncSettings settings;
    SyncStorePtr store;
    std::shared_ptr<const imap::MailServerConnector> connector;
    SyncEventCallback on_event;
    // Runs workers, watchers and the delayed publications.
    platform::Runtime* runtime = nullptr;
    std::shared_ptr<const platform::Clock> clock;

    struct StatusBook {
        // Told, with no lock held, that an account can send again: its worker started with a
        // credential, or it finished a pass after failing.
        std::function<void(const std::string& account_id)> on_account_ready;
        std::map<std::string, AccountStatus> statuses;
        // Accounts whose last outcome was a failure or a request to sign in.
        std::set<std::string> failing;
        // Only while the account's status is a step: when its first step of the run began.
        std::map<std::string, std::chrono::steady_clock::time_point> step_started;
        std::optional<AccountStates> last_published;
        // Accounts being removed or removed: they start no worker and report no status, so a
        // start that read the account before its removal cannot bring it back.
        std::set<std::string, std::less<>> retired;
    };
    mutable std::mutex status_mutex;
    StatusBook status_book;
};

// One connected account. Releasing the last reference stops its worker and watcher.
class AccountHandle {
public:
    explicit AccountHandle(std::shared_ptr<WorkerShared> shared) : shared(std::move(shared)) {}
    ~AccountHandle();
    AccountHandle(const AccountHandle&) = delete;
    AccountHandle& operator=(const AccountHandle&) = delete;

    std::shared_ptr<WorkerShared> shared;

    // Spawns the worker unless one runs or the handle was stopped.
    void spawn_worker(platform::Runtime& runtime);
    // Aborts the worker and the watcher; no worker is spawned afterwards.
    void stop_tasks();

private:
    std::mutex worker_task_mutex_;
    std::optional<platform::TaskHandle<void>> worker_task_;
    bool stopped_ = false;
};

using AccountHandlePtr = std::shared_ptr<AccountHandle>;

struct FolderWithHandle {
    store::StoredFolder folder;
    AccountHandlePtr handle;
};

class SyncEngine {
public:
    // `outbox_store` and `build_message` may be empty: the engine then saves no draft copies.
    SyncEngine(platform::Runtime& runtime, SyncSettings settings, SyncStorePtr store,
               std::shared_ptr<const imap::MailServerConnector> connector,
               SyncEventCallback on_event, std::shared_ptr<OutboxStore> outbox_store = nullptr,
               BuildOutgoingMessage build_message = {},
               std::shared_ptr<const platform::Clock> clock = platform::system_clock());
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Starts the account's worker unless one is registered; without a credential the account
    // only shows that it needs signing in.
    // With `stops_seen` (from `stop_counts`, read before the account row and its credential),
    // a start is refused when the account was stopped since: whoever stopped it (an update, a
    // sign-in, a removal) starts it with what it saved, and a start from older details would
    // take its place.
    void start_account(const store::StoredAccount& account,
                       std::optional<imap::Credential> credential,
                       std::optional<std::uint64_t> stops_seen = std::nullopt);
    // How many times each account was stopped; an account missing never was.
    using StopCounts = std::map<std::string, std::uint64_t, std::less<>>;
    StopCounts stop_counts() const;
    static std::uint64_t stops_of(const StopCounts& counts, std::string_view account_id);
    // Unregisters and stops the account's worker, logs its sessions out and forgets its status.
    asio::awaitable<void> stop_account(std::string account_id);
    // Before a removal: every later start of the account is refused and its status ignored.
    // `reinstate_account` takes that back when the removal failed and the account stays.
    void retire_account(const std::string& account_id);
    void reinstate_account(const std::string& account_id);
    bool is_retired(std::string_view account_id) const;

    AccountHandlePtr account_handle(std::string_view account_id) const;
    std::expected<FolderWithHandle, ApiError> account_handle_for_folder(std::string_view folder_id);
    std::vector<AccountHandlePtr> all_account_handles() const;
    AccountStates account_sync_states() const;

    const std::shared_ptr<EngineShared>& shared() const { return shared_; }
    const std::shared_ptr<OutboxStore>& outbox_store() const { return outbox_store_; }
    const BuildOutgoingMessage& build_message() const { return build_message_; }
    platform::Runtime& runtime() const { return *shared_->runtime; }

    // One server copy run per draft at a time, so an older version never lands after a newer
    // one. False when a run for the draft is on its way: that run goes round once more.
    bool begin_draft_copy(std::string_view draft_id);
    // True when another run was asked for meanwhile (the caller runs again), else the draft is
    // free for the next run. `failed` frees it in any case.
    bool end_draft_copy(std::string_view draft_id, bool failed = false);
    // Records that the draft's server copy is owed to the account (none: nothing is owed).
    void owe_draft_copy(std::string_view draft_id, std::optional<std::string> account_id);
    // The drafts whose copy is owed to the account; they are no longer recorded.
    std::vector<std::string> take_owed_draft_copies(std::string_view account_id);

private:
    std::mutex draft_copies_mutex_;
    // Draft id -> whether another run was asked for while one is on its way.
    std::map<std::string, bool, std::less<>> draft_copies_;
    // Draft id -> the account whose drafts folder still lacks its newest version.
    std::map<std::string, std::string, std::less<>> owed_draft_copies_;
    std::shared_ptr<EngineShared> shared_;
    mutable std::mutex handles_mutex_;
    std::map<std::string, AccountHandlePtr, std::less<>> handles_;
    // Under `handles_mutex_`: how many times each account was stopped.
    StopCounts stops_;
    std::shared_ptr<OutboxStore> outbox_store_;
    BuildOutgoingMessage build_message_;
};

// Records the account's status and announces the snapshot when it changed.
void set_account_status(const std::shared_ptr<EngineShared>& shared, const std::string& account_id,
                        AccountStatus status);
// Announces the visible snapshot when it differs from the last one announced.
void publish_sync_states(EngineShared& shared);
// The visible states; call with the status book locked.
AccountStates sync_state_snapshot(const EngineShared::StatusBook& book,
                                  std::chrono::steady_clock::duration threshold,
                                  std::chrono::steady_clock::time_point now);

inline constexpr std::string_view no_saved_password_sentence =
    "There's no saved password for this account. Sign in again.";

} // namespace wh::sync
