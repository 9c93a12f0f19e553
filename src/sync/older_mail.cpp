/*
 * Downloads one batch of a folder's older messages while holding the worker's session slot from
 * start to finish. The stored folder row and the backfill boundary decide first whether the server
 * is asked at all. Then the folder is opened, summaries are fetched and stored, and the backfill
 * position moves on. Errors come back as a SyncResult, which the outer coroutine turns into an
 * account status.
 */
#include "sync/older_mail.hpp"

#include "sync/replay.hpp"
#include "sync/worker.hpp"

#include <fmt/format.h>
#include <limits>
#include <span>

namespace wh::sync {

namespace {

asio::awaitable<SyncResult<std::uint32_t>>
fetch_older_batch(WorkerShared& shared, SessionSlot& slot, const std::string& folder_id)
{
    auto& store = *shared.store;
    auto folder = store.folder_by_id(folder_id);
    if (!folder)
        co_return std::unexpected(SyncError::from_store(std::move(folder.error())));
    // An unknown folder and one with nothing older on the server both count as zero messages, not
    // as a failure, so the session survives.
    if (!*folder || !(*folder)->olderOnServer)
        co_return 0u;
    auto boundary = backfill_boundary(store, **folder);
    if (!boundary)
        co_return std::unexpected(SyncError::from_store(std::move(boundary.error())));
    const auto batch_size = shared.settings.backfill_batch;
    if (!*boundary) {
        // Nothing stored at all: there is no older mail to ask for.
        if (auto marked = store.advance_backfill(folder_id, {}, batch_size); !marked)
            co_return std::unexpected(SyncError::from_store(std::move(marked.error())));
        co_return 0u;
    }
    shared.status_reporter(
        AccountStatus::step(fmt::format("Downloading older mail in {}", (*folder)->name), true));
    auto session = co_await connected_session(shared, slot);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto& server = **session;
    auto opened = co_await server.open_folder((*folder)->name);
    if (!opened)
        co_return std::unexpected(SyncError::from_server(std::move(opened.error())));
    // Numbered anew by the server: below the oldest stored uid lie other messages now. The
    // folder's synchronisation starts it over first.
    if (numbered_anew(*opened, **folder))
        co_return 0u;
    auto batch = co_await server.fetch_newest_summaries(**boundary, batch_size);
    if (!batch)
        co_return std::unexpected(SyncError::from_server(std::move(batch.error())));
    // Stored before the backfill position moves: when storing fails, the position stays and the
    // same messages can be asked for again.
    if (auto ingested = store.ingest_headers(**folder, *batch); !ingested)
        co_return std::unexpected(SyncError::from_store(std::move(ingested.error())));
    if (auto advanced = store.advance_backfill(folder_id, *batch, batch_size); !advanced)
        co_return std::unexpected(SyncError::from_store(std::move(advanced.error())));
    // Clamped before the cast, so a huge size can't wrap round to a small count.
    co_return static_cast<std::uint32_t>(
        std::min<std::size_t>(batch->size(), std::numeric_limits<std::uint32_t>::max()));
}

} // namespace

asio::awaitable<std::uint32_t> load_older_mail(WorkerShared& shared, std::string folder_id)
{
    auto slot = co_await shared.worker_session.lock();
    auto fetched = co_await fetch_older_batch(shared, *slot, folder_id);
    if (!fetched) {
        // Reached for store errors as well as server errors; the slot is still locked here.
        co_await drop_session(*slot);
        shared.status_reporter(job_failure_status(fetched.error()));
        co_return 0;
    }
    shared.status_reporter(job_success_status(shared));
    shared.mailbox_reporter();
    co_return *fetched;
}

} // namespace wh::sync
