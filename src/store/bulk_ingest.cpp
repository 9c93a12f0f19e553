/*
 * Changes SQLite's page cache size and automatic checkpoint interval for a store while bulk runs
 * are under way, and puts the old values back when the last run ends. Runs are counted per store
 * address, so only the first begin and the last end touch the settings. Each successful begin
 * needs one matching end, and the store must stay at its address in between.
 */
#include "store/bulk_ingest.hpp"

#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>

namespace wh::store {

namespace {

// An entry exists only while at least one run is open, and holds the values from before the first.
struct Saved {
    std::size_t runs = 0;
    // As SQLite reports it: a negative value is a size in KiB, a positive one a number of pages.
    std::int64_t cache_size = 0;
    std::int64_t checkpoint_pages = 0;
};

std::mutex runs_mutex;
std::map<const MailStore*, Saved>& runs_by_store()
{
    static std::map<const MailStore*, Saved> runs;
    return runs;
}

StoreResult<void> apply(const MailStore& store, std::int64_t cache_size,
                        std::int64_t checkpoint_pages)
{
    // Numbers only, formatted here: pragmas take no bound values.
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<void> {
        auto set = db.execute_batch(fmt::format("PRAGMA cache_size = {}; PRAGMA "
                                                "wal_autocheckpoint = {}",
                                                cache_size, checkpoint_pages));
        if (!set)
            return std::unexpected(StoreError(std::move(set.error())));
        return {};
    });
}

StoreResult<Saved> current_settings(const MailStore& store)
{
    return store.write_transaction([](platform::Connection& db) -> StoreResult<Saved> {
        Saved saved;
        auto cache = db.query_value<std::int64_t>("PRAGMA cache_size");
        if (!cache)
            return std::unexpected(StoreError(std::move(cache.error())));
        auto pages = db.query_value<std::int64_t>("PRAGMA wal_autocheckpoint");
        if (!pages)
            return std::unexpected(StoreError(std::move(pages.error())));
        saved.cache_size = *cache;
        saved.checkpoint_pages = *pages;
        return saved;
    });
}

} // namespace

StoreResult<void> begin_bulk_ingest(const MailStore& store)
{
    std::lock_guard lock(runs_mutex);
    auto& runs = runs_by_store();
    if (auto found = runs.find(&store); found != runs.end()) {
        ++found->second.runs;
        return {};
    }
    auto saved = current_settings(store);
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    // A cache already larger than the run's stays as it is.
    const std::int64_t cache = saved->cache_size < 0 && -saved->cache_size >= bulk_ingest_cache_kib
                                   ? saved->cache_size
                                   : -bulk_ingest_cache_kib;
    if (auto applied = apply(store, cache, bulk_ingest_checkpoint_pages); !applied) {
        // Whatever part was set is put back; the run goes on with the usual settings.
        (void)apply(store, saved->cache_size, saved->checkpoint_pages);
        // No entry was made, so a failed begin must not be paired with an end.
        return applied;
    }
    saved->runs = 1;
    runs.emplace(&store, *saved);
    return {};
}

StoreResult<void> end_bulk_ingest(const MailStore& store)
{
    std::lock_guard lock(runs_mutex);
    auto& runs = runs_by_store();
    auto found = runs.find(&store);
    if (found == runs.end())
        return {};
    // With two runs open, the first end lowers the count to 1 and leaves the settings; the second
    // reaches 0 and restores them.
    if (--found->second.runs > 0)
        return {};
    // Copied because erasing destroys the entry, which is gone even if restoring then fails.
    const Saved saved = found->second;
    runs.erase(found);
    return apply(store, saved.cache_size, saved.checkpoint_pages);
}

std::size_t bulk_ingest_runs(const MailStore& store)
{
    std::lock_guard lock(runs_mutex);
    const auto& runs = runs_by_store();
    auto found = runs.find(&store);
    return found == runs.end() ? 0 : found->second.runs;
}

} // namespace wh::store
