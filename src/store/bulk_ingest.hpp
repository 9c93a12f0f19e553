#pragma once
// Writer settings for filing a long run of messages, such as a folder's back-fill of older
// mail. While a run lasts, the writer keeps a larger page cache, so the pages of the message
// indexes stay in memory from one transaction to the next instead of being read back, and
// checkpoints its write-ahead log less often, so a page that many transactions rewrite is
// copied into the database file once rather than after every few transactions. Transactions,
// their sizes and what they write stay exactly as they are.
//
// Runs nest and may overlap (several accounts share one database): the writer's own settings
// are taken when the first run begins and put back when the last one ends.

#include "store/database.hpp"
#include "store/errors.hpp"

namespace wh::store {

// Page cache of the writer during a run, in KiB (SQLite's negative cache_size form).
inline constexpr std::int64_t bulk_ingest_cache_kib = 65536;
// Log pages between automatic checkpoints during a run (about 64 MB of log).
inline constexpr std::int64_t bulk_ingest_checkpoint_pages = 16384;

StoreResult<void> begin_bulk_ingest(const MailStore& store);
// Puts the writer's settings back once no run is left; a failure leaves the run counted as
// ended, so a later run starts over from the settings in force then.
StoreResult<void> end_bulk_ingest(const MailStore& store);

// How many runs are under way on `store` (for tests).
std::size_t bulk_ingest_runs(const MailStore& store);

} // namespace wh::store
