// Planner statistics: when the store gathers them, and that readers plan with the newest.

#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace wh;
using namespace wh::store;
using platform::Connection;
using platform::OpenFlags;

namespace {

// Messages numbered from `first`, spread over the folders "a/f0" ... "a/f99", all in thread
// "t". One statement, so the writer sees them as one change of `count` rows.
constexpr const char* insert_messages =
    "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 + ?2 - 1) "
    "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, "
    "fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, categoryID, "
    "senderText, recipientsText) SELECT 'm' || i, 'a', 'a/f' || (i % 100), i, 't', 's', 'Ann', "
    "'ann@x.org', '[]', '[]', i, 0, 0, 0, 0, 'primary', '', '' FROM n";

void add_account_and_folders(const MailStore& store)
{
    auto done = store.write_transaction([](Connection& db) -> StoreResult<void> {
        return from_sql(db.execute_batch(
            "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
            "('a', 'A', 'a@x.org', 0, '{}', 0); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
            "SELECT i + 1 FROM n WHERE i < 99) INSERT INTO folder (id, accountID, name, role) "
            "SELECT 'a/f' || i, 'a', 'f' || i, 'other' FROM n"));
    });
    ASSERT_TRUE(done) << done.error().sentence();
}

void add_messages(const MailStore& store, std::int64_t first, std::int64_t count)
{
    auto done = store.write_transaction([&](Connection& db) -> StoreResult<void> {
        if (auto r = db.execute(insert_messages, first, count); !r)
            return std::unexpected(StoreError(r.error()));
        return {};
    });
    ASSERT_TRUE(done) << done.error().sentence();
}

// The messages the statistics describe, read from the file itself; 0 without statistics.
std::int64_t described_messages(const std::filesystem::path& file)
{
    auto db = Connection::open(file.string(), OpenFlags::ReadOnly);
    EXPECT_TRUE(db);
    auto has = db->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'");
    EXPECT_TRUE(has);
    if (!has || *has == 0)
        return 0;
    return db
        ->query_value<std::int64_t>(
            "SELECT MAX(CAST(stat AS INTEGER)) FROM sqlite_stat1 WHERE tbl = 'message'")
        .value_or(-1);
}

class Statistics : public test::TempFolder {
protected:
    std::filesystem::path file() const { return root / "mail.sqlite"; }
};

} // namespace

TEST_F(Statistics, GatheredOnceTheMailboxIsBigEnoughAndAgainAfterMuchChange)
{
    auto store = open_mail_store(root);
    ASSERT_TRUE(store) << store.error().sentence();
    add_account_and_folders(**store);
    auto rewrite = [&](const char* sql) {
        auto done =
            (*store)->write_transaction([&](Connection& db) { return from_sql(db.execute(sql)); });
        ASSERT_TRUE(done) << done.error().sentence();
    };
    // The rows, and the rows per thread, that the statistics give the thread index.
    auto thread_statistics = [&] {
        auto db = Connection::open(file().string(), OpenFlags::ReadOnly);
        EXPECT_TRUE(db);
        std::string stat = db->query_value<std::string>(
                                 "SELECT stat FROM sqlite_stat1 WHERE idx = 'message_threadRows'")
                               .value_or("none");
        const auto second = stat.find(' ', stat.find(' ') + 1);
        return second == std::string::npos ? stat : stat.substr(0, second);
    };

    add_messages(**store, 1, 3000);
    EXPECT_EQ(described_messages(file()), 0) << "too little mail to be worth describing";

    // Enough changed rows to look again, and now enough mail.
    add_messages(**store, 3001, statistics_change_factor * statistics_minimum_messages);
    const std::int64_t total = 3000 + statistics_change_factor * statistics_minimum_messages;
    ASSERT_EQ(described_messages(file()), total);
    EXPECT_EQ(thread_statistics(), std::to_string(total) + " " + std::to_string(total));

    // Every message its own thread, then rows rewritten until just short of the factor: the
    // statistics still describe one big thread ...
    rewrite("UPDATE message SET threadID = 't' || uid");
    for (std::int64_t round = 2; round < statistics_change_factor; ++round)
        rewrite("UPDATE message SET isSeen = 1 - isSeen");
    EXPECT_EQ(thread_statistics(), std::to_string(total) + " " + std::to_string(total));
    // ... one more rewrite of every row, and they describe what the mail is now.
    rewrite("UPDATE message SET isSeen = 1 - isSeen");
    EXPECT_EQ(thread_statistics(), std::to_string(total) + " 1");
}

TEST_F(Statistics, OpeningAnExistingFileGathersThemWhenMissingOrFarOff)
{
    {
        auto store = open_mail_store(root);
        ASSERT_TRUE(store);
        add_account_and_folders(**store);
        add_messages(**store, 1, 6000);
    }
    ASSERT_EQ(described_messages(file()), 0) << "too few changes yet to look";

    // Each step changes the file behind the store's back, then opens it again.
    struct Step {
        const char* what;
        std::int64_t add; // messages added without the store
        bool drop_statistics;
        std::int64_t expected;
    };
    const Step steps[] = {
        {"enough mail, no statistics yet", 0, false, 6000},
        {"statistics removed", 0, true, 6000},
        {"grown by half: still close enough", 3000, false, 6000},
        {"grown to twice the rows described", 3000, false, 12000},
    };
    std::int64_t next = 6001;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        {
            auto db = Connection::open(file().string(), OpenFlags::ReadWrite);
            ASSERT_TRUE(db);
            if (step.add > 0) {
                ASSERT_TRUE(db->execute(insert_messages, next, step.add));
                next += step.add;
            }
            if (step.drop_statistics) {
                ASSERT_TRUE(db->execute_batch("DROP TABLE sqlite_stat1"));
            }
        }
        auto store = open_mail_store(root);
        ASSERT_TRUE(store) << store.error().sentence();
        EXPECT_EQ(described_messages(file()), step.expected);
        // The store still reads and writes as before.
        auto templates = (*store)->read_transaction([](Connection& db) {
            return from_sql(db.query_value<std::int64_t>("SELECT COUNT(*) FROM mailTemplate"));
        });
        EXPECT_EQ(templates.value_or(-1), 5);
        EXPECT_TRUE((*store)->write_transaction([](Connection& db) {
            return from_sql(db.execute("UPDATE message SET isSeen = 1 WHERE id = 'm1'"));
        }));
    }
    auto db = Connection::open(file().string(), OpenFlags::ReadOnly);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->user_version().value_or(-1), 1);
}

TEST_F(Statistics, PooledReadersPlanWithTheNewestStatistics)
{
    auto store = open_mail_store(root);
    ASSERT_TRUE(store);
    add_account_and_folders(**store);
    auto plan = [&] {
        auto details = (*store)->read_transaction([](Connection& db) -> StoreResult<std::string> {
            auto st = db.prepare("EXPLAIN QUERY PLAN SELECT id FROM message WHERE threadID = "
                                 "'t1' AND folderID = 'a/f1'");
            if (!st)
                return std::unexpected(StoreError(st.error()));
            std::string text;
            while (st->step().value_or(false))
                text += st->get<std::string>(3).value_or("?") + "\n";
            return text;
        });
        EXPECT_TRUE(details);
        return details.value_or("");
    };

    // Every message in one thread: the folder is the selective column.
    const std::int64_t messages = statistics_change_factor * statistics_minimum_messages;
    add_messages(**store, 1, messages);
    ASSERT_EQ(described_messages(file()), messages);
    EXPECT_EQ(plan().find("message_thread"), std::string::npos) << plan();
    ASSERT_EQ((*store)->idle_reader_count(), 1u);

    // Every message its own thread: now the thread is. The reader in the pool loaded the old
    // statistics and must not be the one asked.
    auto split = (*store)->write_transaction([](Connection& db) -> StoreResult<void> {
        if (auto r = db.execute("UPDATE message SET threadID = 't' || uid"); !r)
            return std::unexpected(StoreError(r.error()));
        for (std::int64_t round = 1; round < statistics_change_factor; ++round) {
            if (auto r = db.execute("UPDATE message SET isSeen = 1 - isSeen"); !r)
                return std::unexpected(StoreError(r.error()));
        }
        return {};
    });
    ASSERT_TRUE(split);
    EXPECT_NE(plan().find("INDEX message_threadRows"), std::string::npos) << plan();
}

TEST_F(Statistics, AnIndexAFileGainsOnOpeningIsDescribedWithTheOthers)
{
    {
        auto store = open_mail_store(root);
        ASSERT_TRUE(store);
        add_account_and_folders(**store);
        add_messages(**store, 1, 6000);
    }
    // A file from before the lists' index, with the plain thread index it replaces, described
    // then: every message its own thread.
    {
        auto db = Connection::open(file().string(), OpenFlags::ReadWrite);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute_batch(
            "UPDATE message SET threadID = 't' || uid; DROP INDEX message_threadRows; CREATE "
            "INDEX message_thread ON message(threadID); ANALYZE"));
    }
    auto store = open_mail_store(root);
    ASSERT_TRUE(store) << store.error().sentence();
    auto plan = (*store)->read_transaction([](Connection& db) -> StoreResult<std::string> {
        auto st = db.prepare("EXPLAIN QUERY PLAN " + list_rows_statement());
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto bound = st->bind(1, std::string(R"(["t7"])")); !bound)
            return std::unexpected(StoreError(bound.error()));
        std::string text;
        while (st->step().value_or(false))
            text += st->get<std::string>(3).value_or("?") + "\n";
        return text;
    });
    ASSERT_TRUE(plan) << plan.error().sentence();
    EXPECT_NE(plan->find("COVERING INDEX message_threadRows"), std::string::npos) << *plan;
    auto db = Connection::open(file().string(), OpenFlags::ReadOnly);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->query_value<std::string>(
                    "SELECT group_concat(idx) FROM sqlite_stat1 WHERE idx LIKE 'message_thread%'")
                  .value_or("none"),
              "message_threadRows")
        << "the new index described, the one it replaces gone";
}
