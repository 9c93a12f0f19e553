#include "sync/worker.hpp"

#include "core/unicode.hpp"
#include "sync/folder_sync.hpp"
#include "sync/replay.hpp"
#include "sync/sync_error.hpp"
#include "sync/watcher.hpp"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wh::sync {
namespace {

using std::chrono::steady_clock;
using PassResult = std::expected<void, SyncError>;

constexpr auto sent_prefetch_window = std::chrono::seconds(2'592'000);
constexpr std::uint32_t recent_sent_prefetch = 20;

WakeRequest first_request()
{
    WakeRequest request;
    request.full_pass = true;
    return request;
}

std::set<std::string> requested_folders(WorkerShared& shared)
{
    auto control = shared.control.lock();
    return control->requested_folders;
}

void set_show_steps_now(WorkerShared& shared, bool value)
{
    auto control = shared.control.lock();
    control->show_steps_now = value;
}

// The server's own refusal to open or read a folder (no right to, a name it cannot take): asked
// again it refuses again.
bool refused_folder(const PassResult& synced)
{
    return !synced && synced.error().kind == SyncError::Kind::Server &&
           imap::refused_by_server(synced.error().server);
}

// An inbox, sent or drafts folder the server refuses is left for this pass and the user told
// why; it would otherwise fail every pass, and no other folder would be synchronised. It is
// tried again at the next pass, and nothing waiting for it is dropped.
bool leave_out_refused(WorkerShared& shared, const PassResult& synced,
                       const store::StoredFolder& folder, std::set<std::string>& left_out)
{
    if (!refused_folder(synced))
        return false;
    left_out.insert(folder.id);
    // Passes that fail after this one keep their notices for the next that gets through: the
    // folder is told about once, not once for every pass in between.
    auto sentence = sync_error_sentence(synced.error());
    auto control = shared.control.lock();
    if (std::ranges::find(control->notices, sentence) == control->notices.end())
        control->notices.push_back(std::move(sentence));
    return true;
}

// Steps 4 to 8 of a pass: under the worker lock, replay and synchronise. `left_out` gets the
// role folders the server refused, for the rest of the pass to leave alone.
asio::awaitable<PassResult> synchronise_folders(WorkerShared& shared, bool full,
                                                const store::StoredFolder* inbox,
                                                const std::set<std::string>& requested,
                                                std::set<std::string>& left_out)
{
    auto slot = co_await shared.worker_session.lock();
    set_step(shared, "Checking for new mail");
    auto session = co_await connected_session(shared, *slot);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto& server = **session;
    if (auto pushed = co_await push_flag_changes(shared, server); !pushed)
        co_return std::unexpected(std::move(pushed.error()));
    if (auto applied = co_await apply_pending_actions(shared, server); !applied)
        co_return std::unexpected(std::move(applied.error()));

    if (!full) {
        auto synced = co_await sync_one_folder(shared, server, *inbox);
        if (leave_out_refused(shared, synced, *inbox, left_out))
            co_return PassResult{};
        co_return synced;
    }

    auto listed = co_await server.list_server_folders();
    if (!listed)
        co_return std::unexpected(SyncError::from_server(std::move(listed.error())));
    auto rows = shared.store->upsert_folders(shared.account.id, server_folders_from(*listed));
    if (!rows)
        co_return std::unexpected(SyncError::from_store(std::move(rows.error())));

    const bool server_has_inbox = std::ranges::any_of(
        *listed, [](const auto& folder) { return folder.second == FolderRole::inbox; });
    if (server_has_inbox) {
        std::set<std::string> listed_names;
        for (const auto& [name, role] : *listed)
            listed_names.insert(name);
        std::vector<store::StoredFolder> kept;
        for (auto& row : *rows) {
            if (listed_names.contains(row.name)) {
                kept.push_back(std::move(row));
                continue;
            }
            if (auto deleted = shared.store->delete_folder(row.id); !deleted)
                co_return std::unexpected(SyncError::from_store(std::move(deleted.error())));
            auto control = shared.control.lock();
            control->requested_folders.erase(row.id);
        }
        *rows = std::move(kept);
    }

    std::set<std::string> done;
    for (auto role : {FolderRole::inbox, FolderRole::sent, FolderRole::drafts}) {
        const auto* row = first_folder_with_role(*rows, role);
        if (!row)
            continue;
        done.insert(row->id);
        auto synced = co_await sync_one_folder(shared, server, *row);
        if (!synced && !leave_out_refused(shared, synced, *row, left_out))
            co_return synced;
    }
    for (const auto& row : *rows) {
        if (!requested.contains(row.id) || done.contains(row.id))
            continue;
        done.insert(row.id);
        auto synced = co_await sync_one_folder(shared, server, row);
        // A folder the user looked at that the server will not open or read for them (no
        // right to, say) is asked for no more: it would fail every later pass, and the whole
        // account with it. Looking at it again asks for it once more.
        if (refused_folder(synced)) {
            // A refusal the server calls passing leaves it for this pass only.
            if (!imap::refused_for_now(synced.error().server))
                shared.control.lock()->requested_folders.erase(row.id);
            continue;
        }
        if (!synced)
            co_return synced;
    }
    co_return PassResult{};
}

// Stores a downloaded body on the blocking pool while the next one comes over the wire. A body
// the store refuses is this one message's trouble.
platform::TaskHandle<void> start_storing_body(platform::Runtime& runtime, SyncStorePtr store,
                                              std::string id, imap::FetchedBody body)
{
    auto run = [](platform::Runtime& runtime, SyncStorePtr store, std::string id,
                  imap::FetchedBody body) -> asio::awaitable<void> {
        auto job = [store = std::move(store), id = std::move(id), body = std::move(body)] {
            (void)store->store_body(id, body);
        };
        (void)co_await runtime.run_blocking(std::move(job));
    };
    return runtime.spawn(run(runtime, std::move(store), std::move(id), std::move(body)));
}

// Waits until the body being stored is in the store.
asio::awaitable<void> finish_storing_body(std::optional<platform::TaskHandle<void>>& storing)
{
    if (!storing)
        co_return;
    auto handle = std::move(*storing);
    storing.reset();
    (void)co_await handle.join();
}

// Downloads bodies ahead of need; a failed download only skips that message. Each body is
// stored while the next one is downloaded, and all are stored when the prefetch ends.
asio::awaitable<PassResult> prefetch_bodies(platform::Runtime& runtime, WorkerShared& shared,
                                            const std::set<std::string>& left_out)
{
    auto& store = *shared.store;
    const std::vector<FolderRole> inbox_and_sent = {FolderRole::inbox, FolderRole::sent};
    auto first = store.messages_missing_bodies(shared.account.id, inbox_and_sent, std::nullopt,
                                               shared.settings.prefetch_limit);
    if (!first)
        co_return std::unexpected(SyncError::from_store(std::move(first.error())));
    const auto since = wall_now(shared) - sent_prefetch_window;
    const std::vector<FolderRole> sent_only = {FolderRole::sent};
    auto recent_sent =
        store.messages_missing_bodies(shared.account.id, sent_only, since, recent_sent_prefetch);
    if (!recent_sent)
        co_return std::unexpected(SyncError::from_store(std::move(recent_sent.error())));

    auto list = std::move(*first);
    std::set<std::string> listed;
    for (const auto& row : list)
        listed.insert(row.id);
    for (auto& row : *recent_sent)
        if (listed.insert(row.id).second)
            list.push_back(std::move(row));
    if (list.empty())
        co_return PassResult{};

    set_step(shared, list.size() == 1 ? std::string("Downloading 1 message")
                                      : fmt::format("Downloading {} messages", list.size()));
    std::map<std::string, store::StoredFolder> folders;
    if (auto rows = store.list_folders(shared.account.id))
        for (auto& row : *rows)
            folders.emplace(row.id, std::move(row));
    // Folders whose UIDVALIDITY was compared with the server's in this prefetch.
    std::map<std::string, bool> checked;
    std::optional<platform::TaskHandle<void>> storing;
    for (const auto& entry : list) {
        auto folder = folders.find(entry.folderID);
        if (folder == folders.end() || left_out.contains(entry.folderID))
            continue;
        if (auto fresh = store.message_row(entry.id); fresh && *fresh && (*fresh)->isBodyLoaded)
            continue;
        const auto uid = server_uid(entry.uid);
        if (!uid)
            continue;
        auto slot = co_await shared.worker_session.lock();
        auto session = co_await connected_session(shared, *slot);
        if (!session) {
            // Signing in again for every further message would be refused as often, and
            // servers lock out an account or an address after a run of refused sign-ins: the
            // refusal ends the pass. A server that cannot be reached now is not tried again for
            // each message either; the rest wait for the next pass.
            co_await finish_storing_body(storing);
            if (session.error().is_sign_in_refused())
                co_return std::unexpected(std::move(session.error()));
            co_return PassResult{};
        }
        // A folder the server has numbered anew holds another message at this uid; its
        // messages wait for the folder's synchronisation.
        auto valid = co_await uids_still_valid(**session, folder->second, checked);
        bool failed = !valid;
        if (valid && *valid) {
            auto body = co_await (*session)->fetch_body(*uid, folder->second.name);
            // Only a failed fetch tells against the session; a body the store refuses is this
            // one message's trouble and leaves the session for the next.
            failed = !body;
            co_await finish_storing_body(storing);
            if (body)
                storing = start_storing_body(runtime, shared.store, entry.id, std::move(*body));
        }
        if (failed)
            co_await drop_session(*slot);
    }
    co_await finish_storing_body(storing);
    co_return PassResult{};
}

} // namespace

SyncStoreResult<std::optional<std::uint32_t>> backfill_boundary(SyncStore& store,
                                                                const StoredFolder& folder)
{
    if (folder.backfillBelowUID)
        return folder.backfillBelowUID;
    auto bounds = store.uid_bounds(folder.id);
    if (!bounds)
        return std::unexpected(std::move(bounds.error()));
    if (!*bounds)
        return std::nullopt;
    return (*bounds)->lowest;
}

namespace {

// A fetched batch of older mail being stored on the blocking pool while the next batch comes
// over the wire.
struct StoringBatch {
    platform::TaskHandle<SyncStoreResult<void>> task;
    std::size_t size = 0;
};

// Stores one batch of older mail and moves the folder's back-fill mark below it.
platform::TaskHandle<SyncStoreResult<void>> start_storing(platform::Runtime& runtime,
                                                          SyncStorePtr store, StoredFolder folder,
                                                          std::vector<imap::MessageSummary> batch,
                                                          std::uint32_t batch_size)
{
    auto body = [](platform::Runtime& runtime, SyncStorePtr store, StoredFolder folder,
                   std::vector<imap::MessageSummary> batch,
                   std::uint32_t batch_size) -> asio::awaitable<SyncStoreResult<void>> {
        auto job = [store, folder = std::move(folder), batch = std::move(batch),
                    batch_size]() -> SyncStoreResult<void> {
            if (auto ingested = store->ingest_headers(folder, batch); !ingested)
                return std::unexpected(std::move(ingested.error()));
            return store->advance_backfill(folder.id, batch, batch_size);
        };
        auto stored = co_await runtime.run_blocking(std::move(job));
        if (!stored)
            co_return std::unexpected(StoreFailure{StoreAccess::write, stored.error().message});
        co_return std::move(*stored);
    };
    return runtime.spawn(
        body(runtime, std::move(store), std::move(folder), std::move(batch), batch_size));
}

// Waits for a batch being stored; the interface hears of it once it is committed.
asio::awaitable<PassResult> finish_storing(WorkerShared& shared,
                                           std::optional<StoringBatch>& storing)
{
    if (!storing)
        co_return PassResult{};
    auto joined = co_await storing->task.join();
    storing.reset();
    if (!joined)
        co_return std::unexpected(
            SyncError::from_store(StoreFailure{StoreAccess::write, joined.error().message}));
    if (!*joined)
        co_return std::unexpected(SyncError::from_store(std::move(joined->error())));
    shared.mailbox_reporter();
    co_return PassResult{};
}

// Older mail of the inbox, sent and requested folders, one batch per worker-lock hold. While
// one batch is stored, the next is fetched: the wire and the database work at the same time.
// A batch is fetched ahead only when the store's checks before it cannot come out otherwise:
// the batch before it was full and the folder stays below the back-fill limit even if every
// message fetched so far is new.
asio::awaitable<PassResult> backfill(platform::Runtime& runtime, WorkerShared& shared,
                                     const std::set<std::string>& left_out)
{
    const auto requested = requested_folders(shared);
    auto& store = *shared.store;
    auto rows = store.list_folders(shared.account.id);
    if (!rows)
        co_return std::unexpected(SyncError::from_store(std::move(rows.error())));
    std::vector<store::StoredFolder> kept;
    for (const auto& row : *rows) {
        if (row.historyComplete || left_out.contains(row.id))
            continue;
        const bool role_folder = row.role == FolderRole::inbox || row.role == FolderRole::sent;
        if (role_folder || requested.contains(row.id))
            kept.push_back(row);
    }

    const auto batch_size = shared.settings.backfill_batch;
    for (const auto& kept_row : kept) {
        std::optional<StoringBatch> storing;
        std::optional<store::StoredFolder> ahead; // the folder as the store will hold it
        std::uint32_t ahead_boundary = 0;
        std::uint64_t most_stored = 0; // messages in the folder, if every fetched one is new
        for (;;) {
            std::optional<std::uint32_t> boundary;
            store::StoredFolder folder_row;
            if (storing && ahead) {
                folder_row = *ahead;
                boundary = ahead_boundary;
            } else {
                if (auto finished = co_await finish_storing(shared, storing); !finished)
                    co_return finished;
                auto folder = store.folder_by_id(kept_row.id);
                if (!folder)
                    co_return std::unexpected(SyncError::from_store(std::move(folder.error())));
                if (!*folder)
                    break;
                auto count = store.message_count(kept_row.id);
                if (!count)
                    co_return std::unexpected(SyncError::from_store(std::move(count.error())));
                auto from = backfill_boundary(store, **folder);
                if (!from)
                    co_return std::unexpected(SyncError::from_store(std::move(from.error())));
                boundary = *from;
                if (!boundary || *count >= shared.settings.backfill_limit ||
                    !(*folder)->olderOnServer) {
                    if (auto marked = store.mark_history_complete(kept_row.id); !marked)
                        co_return std::unexpected(SyncError::from_store(std::move(marked.error())));
                    break;
                }
                folder_row = **folder;
                most_stored = *count;
            }
            ahead.reset();

            set_step(shared, fmt::format("Downloading older mail in {}", folder_row.name));
            std::optional<std::vector<imap::MessageSummary>> fetched;
            std::optional<SyncError> failed;
            bool renumbered = false;
            {
                auto slot = co_await shared.worker_session.lock();
                auto session = co_await connected_session(shared, *slot);
                if (!session) {
                    failed = std::move(session.error());
                } else {
                    // The folder is opened only when the session does not have it open
                    // already: the prefetch or the batch before left it selected, unless another
                    // operation used the session in between. A SELECT makes the server look
                    // over the whole folder, and its next fetch read the folder's cache again;
                    // for a large folder that costs more than fetching a batch.
                    if (!(*session)->has_open(folder_row.name)) {
                        auto opened = co_await (*session)->open_folder(folder_row.name);
                        if (!opened)
                            failed = SyncError::from_server(std::move(opened.error()));
                        // Below the boundary lie other messages now; the folder's
                        // synchronisation starts it over first.
                        else
                            renumbered = numbered_anew(*opened, folder_row);
                    }
                    if (!failed && !renumbered) {
                        auto batch =
                            co_await (*session)->fetch_newest_summaries(*boundary, batch_size);
                        if (!batch)
                            failed = SyncError::from_server(std::move(batch.error()));
                        else
                            fetched = std::move(*batch);
                    }
                }
            }
            // The batch before this one is committed before anything else happens.
            if (auto finished = co_await finish_storing(shared, storing); !finished)
                co_return finished;
            if (failed)
                co_return std::unexpected(std::move(*failed));
            if (renumbered)
                break;

            const std::size_t size = fetched->size();
            const auto lowest =
                std::min_element(fetched->begin(), fetched->end(),
                                 [](const auto& a, const auto& b) { return a.uid < b.uid; });
            const bool full = size >= batch_size && lowest != fetched->end();
            most_stored += size;
            if (full) {
                ahead_boundary = std::min(*boundary, lowest->uid);
                if (ahead_boundary > 1 && most_stored < shared.settings.backfill_limit) {
                    ahead = folder_row;
                    ahead->backfillBelowUID = ahead_boundary;
                }
            }
            storing = StoringBatch{
                start_storing(runtime, shared.store, folder_row, std::move(*fetched), batch_size),
                size};
            if (!ahead) {
                if (auto finished = co_await finish_storing(shared, storing); !finished)
                    co_return finished;
                if (!full)
                    break;
            }
        }
        if (auto finished = co_await finish_storing(shared, storing); !finished)
            co_return finished;
    }
    co_return PassResult{};
}

asio::awaitable<PassResult> run_pass(platform::Runtime& runtime, WorkerShared& shared,
                                     const WakeRequest& request)
{
    const auto requested = requested_folders(shared);
    // The user asked: a refusal that a job or the watcher stored meanwhile is tried once more,
    // as after the worker's own.
    if (request.user_request)
        shared.control.lock()->sign_in_failure.reset();
    auto rows = shared.store->list_folders(shared.account.id);
    if (!rows)
        co_return std::unexpected(SyncError::from_store(std::move(rows.error())));
    const auto* inbox = first_folder_with_role(*rows, FolderRole::inbox);
    const bool full = request.full_pass || !inbox;
    set_show_steps_now(shared, request.user_request || !inbox || !inbox->lastSyncedAt);

    std::set<std::string> left_out;
    auto synced = co_await synchronise_folders(shared, full, inbox, requested, left_out);
    if (synced)
        synced = co_await prefetch_bodies(runtime, shared, left_out);
    if (synced && full)
        synced = co_await backfill(runtime, shared, left_out);
    set_show_steps_now(shared, false);
    co_return synced;
}

void ensure_watcher(platform::Runtime& runtime, const std::shared_ptr<WorkerShared>& shared)
{
    {
        auto watcher = shared->watcher_task.lock();
        if (watcher->stopped || (watcher->task && !watcher->task->finished()))
            return;
    }
    auto rows = shared->store->list_folders(shared->account.id);
    if (!rows)
        return;
    const auto* inbox = first_folder_with_role(*rows, FolderRole::inbox);
    if (!inbox)
        return;
    auto task = runtime.spawn(watch_for_new_mail(shared, inbox->id, inbox->name));
    auto watcher = shared->watcher_task.lock();
    // Stopped while the folders were read: the new watcher goes at once.
    if (watcher->stopped)
        task.abort();
    else
        watcher->task = std::move(task);
}

asio::awaitable<WakeRequest> settle(WorkerShared& shared, bool full_pass)
{
    auto waiter = std::make_shared<platform::WakeSignal>();
    {
        auto control = shared.control.lock();
        control->waiter = waiter;
    }
    co_await waiter->wait_for(full_pass ? shared.settings.full_settle_delay
                                        : shared.settings.settle_delay);
    auto control = shared.control.lock();
    if (control->waiter == waiter)
        control->waiter.reset();
    auto request = std::exchange(control->wake_request, std::nullopt);
    co_return request ? *request : first_request();
}

// Sleeps until a wake request or the pass deadline; returns the request to run.
asio::awaitable<WakeRequest> wait_between_passes(WorkerShared& shared,
                                                 steady_clock::time_point deadline)
{
    for (;;) {
        const auto now = monotonic_now(shared);
        bool woke = false;
        if (deadline > now)
            woke = co_await shared.wake_notify.wait_for(deadline - now);
        if (!woke && monotonic_now(shared) >= deadline) {
            wake_worker(shared, true, false, false);
            // The wake just given is the one to act on; keep the permit from piling up.
            deadline = steady_clock::time_point::max();
        }
        std::optional<WakeRequest> pending;
        {
            auto control = shared.control.lock();
            pending = control->wake_request;
            if (pending && pending->start_now)
                control->wake_request.reset();
        }
        if (!pending)
            continue;
        if (pending->start_now)
            co_return *pending;
        co_return co_await settle(shared, pending->full_pass);
    }
}

// After a sign-in refusal: only a request the user made resumes the passes.
asio::awaitable<WakeRequest> wait_for_user_request(WorkerShared& shared)
{
    for (;;) {
        co_await shared.wake_notify.wait();
        auto control = shared.control.lock();
        auto request = std::exchange(control->wake_request, std::nullopt);
        if (request && request->user_request) {
            control->sign_in_failure.reset();
            co_return *request;
        }
    }
}

steady_clock::duration retry_wait(const SyncSettings& settings, std::uint32_t failures)
{
    const auto& schedule = settings.retry_schedule;
    if (schedule.empty())
        return std::chrono::seconds(300);
    const std::size_t index = std::min<std::size_t>(failures - 2, schedule.size() - 1);
    return schedule[index];
}

} // namespace

const StoredFolder* first_folder_with_role(const std::vector<StoredFolder>& rows, FolderRole role)
{
    auto found = std::ranges::find_if(rows, [role](const auto& row) { return row.role == role; });
    return found == rows.end() ? nullptr : &*found;
}

std::vector<ServerFolder> server_folders_from(const imap::FolderList& listed)
{
    std::vector<ServerFolder> folders;
    folders.reserve(listed.size());
    // A name in raw 8-bit bytes (a server that skips IMAP's modified UTF-7) can't be kept as
    // text, and storing it would fail every later read of the account's folders.
    for (const auto& [name, role] : listed)
        if (core::unicode::is_valid_utf8(name))
            folders.push_back(ServerFolder{name, role});
    return folders;
}

asio::awaitable<void> drop_session(SessionSlot& slot)
{
    auto session = std::exchange(slot, nullptr);
    if (session)
        co_await session->logout();
}

void stop_watcher(WorkerShared& shared)
{
    std::optional<platform::TaskHandle<void>> task;
    {
        auto watcher = shared.watcher_task.lock();
        watcher->stopped = true;
        task = std::exchange(watcher->task, std::nullopt);
    }
    if (task)
        task->abort();
}

asio::awaitable<void> run_account_worker(platform::Runtime& runtime,
                                         std::shared_ptr<WorkerShared> shared_ptr)
{
    auto& shared = *shared_ptr;
    WakeRequest request = first_request();
    std::uint32_t failures = 0;
    for (;;) {
        auto result = co_await run_pass(runtime, shared, request);
        if (result) {
            failures = 0;
            ensure_watcher(runtime, shared_ptr);
            std::vector<std::string> notices;
            {
                auto control = shared.control.lock();
                notices = std::exchange(control->notices, {});
            }
            if (notices.empty()) {
                shared.status_reporter(AccountStatus::idle());
            } else {
                shared.status_reporter(AccountStatus::failed(joined_notices(notices)));
            }
            shared.mailbox_reporter();
            request = co_await wait_between_passes(shared, monotonic_now(shared) +
                                                               shared.settings.pass_interval);
            continue;
        }

        {
            auto slot = co_await shared.worker_session.lock();
            co_await drop_session(*slot);
        }
        const auto& error = result.error();
        if (error.is_sign_in_refused()) {
            {
                auto control = shared.control.lock();
                control->sign_in_failure = SignInFailure{error.server.text, error.server.help};
            }
            shared.status_reporter(AccountStatus::needs_sign_in(error.server.text));
            failures = 0;
            request = co_await wait_for_user_request(shared);
            continue;
        }

        ++failures;
        if (failures == 1) {
            co_await platform::sleep_for(shared.settings.first_retry_delay);
        } else {
            shared.status_reporter(AccountStatus::failed(sync_error_sentence(error)));
            co_await platform::sleep_for(retry_wait(shared.settings, failures));
        }
    }
}

} // namespace wh::sync
