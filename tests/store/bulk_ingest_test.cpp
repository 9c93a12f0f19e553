/*
 * Runs bulk ingest against a real store on disk and reads back two SQLite settings of the writing
 * connection, the page cache size and the automatic checkpoint interval. Beginning a run must
 * install the bulk values, and only the end of the last overlapping run may restore the earlier
 * ones. The fixture gives each test a new store in its own temporary directory, so settings
 * changed by one test cannot reach the next.
 */
#include "store/bulk_ingest.hpp"
#include "store/database.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace wh;
using namespace wh::store;

namespace {

struct WriterSettings {
    std::int64_t cache_size = 0;
    std::int64_t checkpoint_pages = 0;
    bool operator==(const WriterSettings&) const = default;
};

class BulkIngest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/wh-bulk-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        auto opened = MailStore::open(root);
        ASSERT_TRUE(opened) << opened.error().sentence();
        db = *opened;
    }
    void TearDown() override
    {
        db.reset();
        std::filesystem::remove_all(root);
    }

    WriterSettings writer() const
    {
        auto read =
            db->write_transaction([](platform::Connection& c) -> StoreResult<WriterSettings> {
                auto cache = c.query_value<std::int64_t>("PRAGMA cache_size");
                auto pages = c.query_value<std::int64_t>("PRAGMA wal_autocheckpoint");
                if (!cache || !pages)
                    return std::unexpected(StoreError(cache ? pages.error() : cache.error()));
                return WriterSettings{*cache, *pages};
            });
        EXPECT_TRUE(read);
        return read.value_or(WriterSettings{});
    }
    void set_writer(const std::string& pragmas) const
    {
        auto set = db->write_transaction([&](platform::Connection& c) -> StoreResult<void> {
            if (auto r = c.execute_batch(pragmas); !r)
                return std::unexpected(StoreError(r.error()));
            return {};
        });
        ASSERT_TRUE(set);
    }

    std::filesystem::path root;
    MailStorePtr db;
};

// SQLite takes a negative cache_size as KiB and a positive one as pages, hence the minus sign.
const WriterSettings bulk{-bulk_ingest_cache_kib, bulk_ingest_checkpoint_pages};

TEST_F(BulkIngest, OverlappingRunsKeepTheSettingsUntilTheLastEnds)
{
    const auto usual = writer();
    // If the usual settings equalled the bulk ones, the checks below would pass without any
    // switch.
    ASSERT_NE(usual, bulk);

    ASSERT_TRUE(begin_bulk_ingest(*db));
    ASSERT_TRUE(begin_bulk_ingest(*db)); // a second account's back-fill
    EXPECT_EQ(writer(), bulk);
    EXPECT_EQ(bulk_ingest_runs(*db), 2u);

    ASSERT_TRUE(end_bulk_ingest(*db));
    EXPECT_EQ(writer(), bulk) << "one run still goes on";
    ASSERT_TRUE(end_bulk_ingest(*db));
    EXPECT_EQ(writer(), usual);
    EXPECT_EQ(bulk_ingest_runs(*db), 0u);

    // An end without a run changes nothing.
    ASSERT_TRUE(end_bulk_ingest(*db));
    EXPECT_EQ(writer(), usual);
}

TEST_F(BulkIngest, PutsBackTheSettingsInForceWhenTheRunBegan)
{
    set_writer("PRAGMA cache_size = -4096; PRAGMA wal_autocheckpoint = 500");
    ASSERT_TRUE(begin_bulk_ingest(*db));
    EXPECT_EQ(writer(), bulk);
    ASSERT_TRUE(end_bulk_ingest(*db));
    EXPECT_EQ(writer(), (WriterSettings{-4096, 500}));

    // A cache already larger than the run's is left alone.
    set_writer("PRAGMA cache_size = -200000");
    ASSERT_TRUE(begin_bulk_ingest(*db));
    EXPECT_EQ(writer().cache_size, -200000);
    EXPECT_EQ(writer().checkpoint_pages, bulk_ingest_checkpoint_pages);
    ASSERT_TRUE(end_bulk_ingest(*db));
    EXPECT_EQ(writer(), (WriterSettings{-200000, 500}));
}

} // namespace
