/*
 * Keeps at most one registered worker per account and turns the workers' status reports into one
 * announced snapshot. Starting an account registers a handle and spawns its worker; reports come
 * back through set_account_status, which updates the status book and publishes when the visible
 * states changed. Stopping unregisters, aborts, logs out and forgets the status. The registry and
 * the status book have separate mutexes, and code that needs both takes the registry's first.
 * Callbacks run after these locks are released, so they may call back into the engine.
 */
#include "sync/engine.hpp"

#include "sync/worker.hpp"

namespace wh::sync {
namespace {

using Clock = std::chrono::steady_clock;

// A step shows as idle until its run has lasted for the threshold, so short passes never appear as
// syncing. With a threshold of 2 s, a run begun 3 s ago shows as syncing and one begun 1 s ago as
// idle, unless the step is marked show_now.
AccountSyncState visible_state(const std::string& account_id, const AccountStatus& status,
                               const EngineShared::StatusBook& book, Clock::duration threshold,
                               Clock::time_point now)
{
    switch (status.kind) {
    case AccountStatus::Kind::Idle:
        return AccountSyncState::idle();
    case AccountStatus::Kind::Failed:
        return AccountSyncState::failed(status.text);
    case AccountStatus::Kind::NeedsSignIn:
        return AccountSyncState::needs_sign_in(status.text);
    case AccountStatus::Kind::Step:
        break;
    }
    if (status.show_now)
        return AccountSyncState::syncing(status.text);
    auto started = book.step_started.find(account_id);
    if (started != book.step_started.end() && now - started->second >= threshold)
        return AccountSyncState::syncing(status.text);
    return AccountSyncState::idle();
}

// Publishes again once the threshold has passed, since no new report need arrive at that moment to
// reveal a long step. The shared pointer is taken by value, so the state survives the wait even if
// the engine is gone.
asio::awaitable<void> publish_after(std::shared_ptr<EngineShared> shared, Clock::duration delay)
{
    co_await platform::sleep_for(delay);
    publish_sync_states(*shared);
}

// Waits for the slot's holder, then logs its session out; the outcome does not matter.
asio::awaitable<void> log_out_slot(platform::AsyncGuarded<SessionSlot>& slot)
{
    auto guard = co_await slot.lock();
    co_await drop_session(*guard);
}

} // namespace

AccountStates sync_state_snapshot(const EngineShared::StatusBook& book, Clock::duration threshold,
                                  Clock::time_point now)
{
    AccountStates snapshot;
    for (const auto& [account_id, status] : book.statuses)
        snapshot.emplace(account_id, visible_state(account_id, status, book, threshold, now));
    return snapshot;
}

void publish_sync_states(EngineShared& shared)
{
    AccountStates snapshot;
    {
        std::lock_guard lock(shared.status_mutex);
        snapshot = sync_state_snapshot(shared.status_book, shared.settings.step_display_threshold,
                                       shared.clock->steady_now());
        // Comparing and recording share one lock, so two callers with the same news announce it
        // once. last_published starts empty and differs from any snapshot, so the first call
        // announces even an empty one.
        if (shared.status_book.last_published == snapshot)
            return;
        shared.status_book.last_published = snapshot;
    }
    // Runs unlocked: the mutex is not recursive, and a callback asking for the account states
    // would otherwise deadlock.
    if (shared.on_event)
        shared.on_event(sync_event::States{std::move(snapshot)});
}

void set_account_status(const std::shared_ptr<EngineShared>& shared, const std::string& account_id,
                        AccountStatus status)
{
    bool schedule = false;
    std::function<void(const std::string&)> ready;
    {
        std::lock_guard lock(shared->status_mutex);
        auto& book = shared->status_book;
        if (book.retired.contains(account_id))
            return;
        // A step leaves the account in failing; Idle takes it out. Failed, Step, Idle therefore
        // calls ready once, at the Idle, and a second Idle does not, because erase then returns 0.
        if (status.kind == AccountStatus::Kind::Failed ||
            status.kind == AccountStatus::Kind::NeedsSignIn)
            book.failing.insert(account_id);
        else if (status.kind == AccountStatus::Kind::Idle && book.failing.erase(account_id) > 0)
            ready = book.on_account_ready;
        const bool step = status.kind == AccountStatus::Kind::Step;
        const bool show_now = status.show_now;
        book.statuses.insert_or_assign(account_id, std::move(status));
        if (!step) {
            book.step_started.erase(account_id);
        } else if (!book.step_started.contains(account_id)) {
            // A change of step text keeps the instant the run's first step began.
            book.step_started.emplace(account_id, shared->clock->steady_now());
            // Set only at a run's first step, so many step texts in one run schedule one delayed
            // task.
            schedule = !show_now;
        }
    }
    if (schedule && shared->runtime)
        shared->runtime->detach(publish_after(shared, shared->settings.step_display_threshold));
    publish_sync_states(*shared);
    if (ready)
        ready(account_id);
}

AccountHandle::~AccountHandle()
{
    stop_tasks();
}

void AccountHandle::spawn_worker(platform::Runtime& runtime)
{
    // start_account spawns after releasing the registry, so a stop can get here first; stopped_
    // then keeps the worker from starting.
    std::lock_guard lock(worker_task_mutex_);
    if (stopped_ || worker_task_)
        return;
    worker_task_ = runtime.spawn(run_account_worker(runtime, shared));
}

void AccountHandle::stop_tasks()
{
    std::optional<platform::TaskHandle<void>> worker;
    {
        std::lock_guard lock(worker_task_mutex_);
        stopped_ = true;
        // Leaves the member empty, so a second call, such as the destructor's after an explicit
        // stop, has no task to abort.
        worker = std::exchange(worker_task_, std::nullopt);
    }
    // Raised before the abort, so a job that runs on past it already finds its status reports
    // silenced.
    if (shared)
        shared->stopped = true;
    if (worker)
        worker->abort();
    if (shared)
        stop_watcher(*shared);
}

SyncEngine::SyncEngine(platform::Runtime& runtime, SyncSettings settings, SyncStorePtr store,
                       std::shared_ptr<const imap::MailServerConnector> connector,
                       SyncEventCallback on_event, std::shared_ptr<OutboxStore> outbox_store,
                       BuildOutgoingMessage build_message,
                       std::shared_ptr<const platform::Clock> clock)
    : shared_(std::make_shared<EngineShared>()), outbox_store_(std::move(outbox_store)),
      build_message_(std::move(build_message))
{
    shared_->settings = std::move(settings);
    shared_->store = std::move(store);
    shared_->connector = std::move(connector);
    shared_->on_event = std::move(on_event);
    shared_->runtime = &runtime;
    shared_->clock = std::move(clock);
}

SyncEngine::~SyncEngine()
{
    // Others may still hold handles, so dropping the map's references would not be enough and each
    // handle is stopped explicitly. No session is logged out here, since a destructor cannot
    // await.
    std::map<std::string, AccountHandlePtr, std::less<>> handles;
    {
        std::lock_guard lock(handles_mutex_);
        handles.swap(handles_);
    }
    for (auto& [id, handle] : handles)
        handle->stop_tasks();
}

void SyncEngine::start_account(const store::StoredAccount& account,
                               std::optional<imap::Credential> credential,
                               std::optional<std::uint64_t> stops_seen)
{
    std::unique_lock lock(handles_mutex_);
    // Checked under the registry's lock that a removal takes too: a start racing a removal
    // either is refused here or registers a worker the removal then stops.
    if (handles_.contains(account.id) || is_retired(account.id))
        return;
    // For example, a caller reads a count of 0, a sign-in stops the account and makes it 1, and
    // the caller's start with 0 is refused.
    if (stops_seen && stops_of(stops_, account.id) != *stops_seen)
        return;
    if (!credential) {
        // Released first, because reporting the status can run callbacks that ask for handles. No
        // handle is registered on this path, so a later start with a credential is accepted.
        lock.unlock();
        set_account_status(shared_, account.id,
                           AccountStatus::needs_sign_in(std::string(no_saved_password_sentence)));
        return;
    }

    // The worker's state can outlive the engine, so its reporters capture a weak pointer or
    // copies, never the engine itself.
    auto weak = std::weak_ptr<EngineShared>(shared_);
    auto on_event = shared_->on_event;
    StatusReporter status_reporter = [weak, id = account.id](AccountStatus status) {
        if (auto engine = weak.lock())
            set_account_status(engine, id, std::move(status));
    };
    NewMailReporter new_mail_reporter = [on_event, id = account.id](std::vector<std::string> ids) {
        if (on_event)
            on_event(sync_event::NewMail{id, std::move(ids)});
    };
    MailboxReporter mailbox_reporter = [on_event, id = account.id] {
        if (on_event)
            on_event(sync_event::MailboxChanged{id});
    };
    // The status reporter starts empty because the real one needs a weak pointer to this object. A
    // strong one would make the object own itself and never be freed.
    auto worker_shared = std::make_shared<WorkerShared>(
        account, shared_->settings, std::move(*credential), shared_->store, shared_->connector,
        StatusReporter{}, std::move(new_mail_reporter), std::move(mailbox_reporter));
    // A job that outlives the account's stop (removed, or restarted with other details) reports
    // nothing: its outcome would bring a removed account back, or cover the new worker's.
    worker_shared->status_reporter = [report = std::move(status_reporter),
                                      worker = std::weak_ptr<WorkerShared>(worker_shared)](
                                         AccountStatus status) {
        auto state = worker.lock();
        if (!state || !state->stopped)
            report(std::move(status));
    };
    worker_shared->clock = shared_->clock;
    auto handle = std::make_shared<AccountHandle>(std::move(worker_shared));
    // The entry is reserved before the worker is spawned, so two starts racing for one account
    // never leave two workers.
    handles_.emplace(account.id, handle);
    lock.unlock();
    handle->spawn_worker(*shared_->runtime);
    std::function<void(const std::string&)> ready;
    {
        std::lock_guard status_lock(shared_->status_mutex);
        ready = shared_->status_book.on_account_ready;
    }
    if (ready)
        ready(account.id);
}

asio::awaitable<void> SyncEngine::stop_account(std::string account_id)
{
    AccountHandlePtr handle;
    {
        std::lock_guard lock(handles_mutex_);
        // Counted even when no handle is registered, so a start still being prepared from older
        // details is refused too.
        ++stops_[account_id];
        if (auto found = handles_.find(account_id); found != handles_.end()) {
            handle = std::move(found->second);
            handles_.erase(found);
        }
    }
    if (handle) {
        // The logouts below wait for whoever holds each session slot, so the tasks are told to
        // stop first.
        handle->stop_tasks();
        co_await log_out_slot(handle->shared->worker_session);
        co_await log_out_slot(handle->shared->fetch_session);
        handle.reset();
    }
    {
        // last_published is left alone, so the publication below notices that the account is gone.
        // So is retired, which keeps refusing starts during a removal.
        std::lock_guard lock(shared_->status_mutex);
        shared_->status_book.statuses.erase(account_id);
        shared_->status_book.step_started.erase(account_id);
        shared_->status_book.failing.erase(account_id);
    }
    publish_sync_states(*shared_);
}

void SyncEngine::retire_account(const std::string& account_id)
{
    // The status lock is only ever taken last, so holding both here is safe.
    std::lock_guard lock(handles_mutex_);
    std::lock_guard status_lock(shared_->status_mutex);
    shared_->status_book.retired.insert(account_id);
}

void SyncEngine::reinstate_account(const std::string& account_id)
{
    std::lock_guard lock(handles_mutex_);
    std::lock_guard status_lock(shared_->status_mutex);
    shared_->status_book.retired.erase(account_id);
}

bool SyncEngine::is_retired(std::string_view account_id) const
{
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status_book.retired.contains(account_id);
}

// The stored flag asks for another round. The first begin stores false and returns true; a second
// one meanwhile sets true and returns false. The running caller's end then resets the flag and
// returns true, and its next end erases the entry and returns false.
bool SyncEngine::begin_draft_copy(std::string_view draft_id)
{
    std::lock_guard lock(draft_copies_mutex_);
    auto [entry, fresh] = draft_copies_.try_emplace(std::string(draft_id), false);
    if (!fresh)
        entry->second = true;
    return fresh;
}

bool SyncEngine::end_draft_copy(std::string_view draft_id, bool failed)
{
    std::lock_guard lock(draft_copies_mutex_);
    auto entry = draft_copies_.find(draft_id);
    if (entry == draft_copies_.end())
        return false;
    // The entry stays for the extra round, so other callers are still turned away. Several
    // requests during one run become one extra round; a failure discards them.
    if (entry->second && !failed) {
        entry->second = false;
        return true;
    }
    draft_copies_.erase(entry);
    return false;
}

SyncEngine::StopCounts SyncEngine::stop_counts() const
{
    std::lock_guard lock(handles_mutex_);
    return stops_;
}

std::uint64_t SyncEngine::stops_of(const StopCounts& counts, std::string_view account_id)
{
    auto found = counts.find(account_id);
    return found == counts.end() ? 0 : found->second;
}

void SyncEngine::owe_draft_copy(std::string_view draft_id, std::optional<std::string> account_id)
{
    std::lock_guard lock(draft_copies_mutex_);
    if (!account_id) {
        if (auto entry = owed_draft_copies_.find(draft_id); entry != owed_draft_copies_.end())
            owed_draft_copies_.erase(entry);
        return;
    }
    owed_draft_copies_.insert_or_assign(std::string(draft_id), std::move(*account_id));
}

// Reading and forgetting share one lock, so two callers never receive the same debt. A copy that
// then fails is owed again only if it is recorded anew.
std::vector<std::string> SyncEngine::take_owed_draft_copies(std::string_view account_id)
{
    std::lock_guard lock(draft_copies_mutex_);
    std::vector<std::string> drafts;
    for (auto entry = owed_draft_copies_.begin(); entry != owed_draft_copies_.end();) {
        if (entry->second == account_id) {
            drafts.push_back(entry->first);
            entry = owed_draft_copies_.erase(entry);
        } else {
            ++entry;
        }
    }
    return drafts;
}

AccountHandlePtr SyncEngine::account_handle(std::string_view account_id) const
{
    std::lock_guard lock(handles_mutex_);
    auto found = handles_.find(account_id);
    return found == handles_.end() ? nullptr : found->second;
}

std::expected<FolderWithHandle, ApiError>
SyncEngine::account_handle_for_folder(std::string_view folder_id)
{
    // The outer result fails when the store does; the inner one is empty when the folder is
    // unknown, which gets the same sentence as an unregistered account.
    auto folder = shared_->store->folder_by_id(folder_id);
    if (!folder)
        return std::unexpected(ApiError(fmt_sync_error(SyncError::from_store(folder.error()))));
    if (!*folder)
        return std::unexpected(ApiError(std::string(account_not_connected_sentence)));
    auto handle = account_handle((*folder)->accountID);
    if (!handle)
        return std::unexpected(ApiError(std::string(account_not_connected_sentence)));
    return FolderWithHandle{std::move(**folder), std::move(handle)};
}

std::vector<AccountHandlePtr> SyncEngine::all_account_handles() const
{
    std::lock_guard lock(handles_mutex_);
    std::vector<AccountHandlePtr> out;
    out.reserve(handles_.size());
    for (const auto& [id, handle] : handles_)
        out.push_back(handle);
    return out;
}

// Judged at the present time, so a long step can show here before it is announced.
AccountStates SyncEngine::account_sync_states() const
{
    std::lock_guard lock(shared_->status_mutex);
    return sync_state_snapshot(shared_->status_book, shared_->settings.step_display_threshold,
                               shared_->clock->steady_now());
}

} // namespace wh::sync
