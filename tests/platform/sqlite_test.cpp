/*
 * Checks the SQLite wrapper from single column reads up to what a killed process leaves on disk.
 * Failures come back as values that hold a condition of the wrapper or a SQLite result code, and a
 * statement must be stepped onto a row before its columns are read. Tests that need just one
 * connection mostly use an in-memory database; those about files, locks or the log work in a
 * temporary directory. The log tests compare totals kept by the writer with what another
 * connection finds.
 */
#include "platform/sqlite.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace wh::platform;

namespace {

Connection memory_db()
{
    // Each open of this name gives a separate empty database that disappears with its connection,
    // so tests cannot affect each other.
    auto db = Connection::open(":memory:", OpenFlags::ReadWrite | OpenFlags::Create);
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
}

Connection sample_db()
{
    auto db = memory_db();
    // The one row holds a value of each SQLite storage class: integer, real, text, blob and null.
    auto made = db.execute_batch(R"(
        CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER);
        INSERT INTO t VALUES (7, 1.5, 'text', x'0102', NULL);
    )");
    EXPECT_TRUE(made.has_value()) << made.error().message;
    return db;
}

// Owns a fresh directory and deletes it with its contents. Tests declare it before their
// connections, so those are closed before the files are removed.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wh-sqlite-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer and
        // not a constant string.
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

} // namespace

TEST(SqliteColumns, TypedReadsRefuseOtherStorageClasses)
{
    auto db = sample_db();
    auto st = db.prepare("SELECT i, r, s, b, n FROM t");
    ASSERT_TRUE(st);
    // Columns can be read only once a step has landed on a row. All reads below use this same row.
    ASSERT_TRUE(st->step().value());

    // Matching reads.
    EXPECT_EQ(st->get<std::int64_t>(0).value(), 7);
    EXPECT_EQ(st->get<int>("i").value(), 7);
    EXPECT_DOUBLE_EQ(st->get<double>(1).value(), 1.5);
    EXPECT_EQ(st->get<std::string>(2).value(), "text");
    EXPECT_EQ(st->get<Blob>(3).value(), (Blob{1, 2}));
    // An optional turns NULL into nullopt and passes other values on to the type inside it.
    EXPECT_EQ(st->get<std::optional<std::int64_t>>(4).value(), std::nullopt);
    EXPECT_EQ(st->get<std::optional<std::string>>(2).value(), "text");

    // Every pairing of a column with a type it does not hold fails instead of converting.
    struct Case {
        const char* what;
        SqlResult<void> outcome;
    };
    // Drops the value but keeps the error, so that reads of different types fit into one table.
    auto as_void = [](auto r) -> SqlResult<void> {
        if (!r)
            return std::unexpected(r.error());
        return {};
    };
    // The last row shows that an optional forgives only NULL: a text is still the wrong type for
    // an optional integer.
    Case cases[] = {
        {"integer as text", as_void(st->get<std::string>(0))},
        {"integer as real", as_void(st->get<double>(0))},
        {"real as integer", as_void(st->get<std::int64_t>(1))},
        {"text as integer", as_void(st->get<std::int64_t>(2))},
        {"text as blob", as_void(st->get<Blob>(2))},
        {"blob as text", as_void(st->get<std::string>(3))},
        {"null as integer", as_void(st->get<std::int64_t>(4))},
        {"null as text", as_void(st->get<std::string>(4))},
        {"text as optional integer", as_void(st->get<std::optional<std::int64_t>>(2))},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.outcome.has_value()) << c.what;
        EXPECT_EQ(c.outcome.error().condition, SqliteCondition::WrongType) << c.what;
    }

    // The row has columns 0 to 4, so 9 is past the end. An unknown name fails with the same
    // condition.
    EXPECT_EQ(st->get<int>(9).error().condition, SqliteCondition::NoSuchColumn);
    EXPECT_EQ(st->get<int>("missing").error().condition, SqliteCondition::NoSuchColumn);
}

TEST(SqliteColumns, IntegerRangeAndTextEncodingAreChecked)
{
    auto db = memory_db();
    // The first value is above 2147483647, the largest int, and the second is below the range of
    // an unsigned type. The cast relabels the bytes as text without checking them, and 0xff never
    // occurs in valid UTF-8.
    auto st = db.prepare("SELECT 5000000000, -1, CAST(x'66ff6f' AS TEXT), 'caf\xc3\xa9'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->get<int>(0).error().condition, SqliteCondition::OutOfRange);
    // A failed read leaves the row as it was, so the same column can be read again with a wider
    // type.
    EXPECT_EQ(st->get<std::int64_t>(0).value(), 5000000000);
    EXPECT_EQ(st->get<std::uint32_t>(1).error().condition, SqliteCondition::OutOfRange);
    EXPECT_EQ(st->get<std::string>(2).error().condition, SqliteCondition::InvalidUtf8);
    EXPECT_EQ(st->get<std::string>(3).value(), "caf\xc3\xa9");
    // A value read without a type is copied as stored, whatever its bytes.
    EXPECT_EQ(std::get<std::string>(st->get<SqlValue>(2).value()), "f\xff"
                                                                   "o");
}

// Texts of every length up to and past the string's own short buffer read back whole, as the
// message bodies the reader reads straight from the table.
TEST(SqliteColumns, TextValuesReadStraightFromTheRowComeBackWhole)
{
    auto db = memory_db();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE m (seq INTEGER PRIMARY KEY, body TEXT)"));
    // 15 and 16 lie on either side of what libstdc++ stores inside the string object itself; 0
    // checks that an empty text is not taken for a missing one.
    for (std::size_t length : {0u, 1u, 15u, 16u, 20u, 29u, 30u, 31u, 100u, 5000u}) {
        const std::string body(length, 'h');
        // Adding one gives every length its own key, beginning at 1 for the empty text.
        const auto seq = static_cast<std::int64_t>(length) + 1;
        ASSERT_TRUE(db.execute("INSERT INTO m VALUES (?, ?)", seq, body));
        // An INTEGER PRIMARY KEY is the table's row id, so seq is enough to address the row.
        const auto read = db.read_text_value("m", "body", seq);
        ASSERT_TRUE(read) << length << ": " << read.error().message;
        EXPECT_EQ(*read, body) << length;
    }
}

TEST(SqliteBinding, EveryValueTypeRoundTrips)
{
    auto db = memory_db();
    // The columns have no declared type, so SQLite converts nothing on insert and typeof shows
    // what was really bound.
    ASSERT_TRUE(db.execute_batch("CREATE TABLE v (a, b, c, d, e, f, g, h)"));
    std::optional<std::string> none;
    std::optional<std::int64_t> some = 42;
    // An empty optional is stored as NULL, a filled one as its value, and true as the integer 1.
    auto changed = db.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?, ?)", std::int64_t{-3},
                              2.25, "text", Blob{}, nullptr, none, some, true);
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, 1);

    auto st = db.prepare("SELECT typeof(a), typeof(b), typeof(c), typeof(d), typeof(e), "
                         "typeof(f), g, h FROM v");
    ASSERT_TRUE(st->step().value());
    // These are the first six result columns. The last two are read as values, since their round
    // trip matters more than their type name.
    const char* types[] = {"integer", "real", "text", "blob", "null", "null"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(st->get<std::string>(i).value(), types[i]) << i;
    EXPECT_EQ(st->get<std::int64_t>(6).value(), 42);
    EXPECT_EQ(st->get<bool>(7).value(), true);
}

// Borrowed bytes are read in place while the statement runs; the cached statement forgets them,
// so its next use stores its own bytes even after the first ones are gone.
TEST(SqliteBinding, BorrowedBlobsAreStoredAsBlobs)
{
    auto db = memory_db();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE b (k, v)"));
    // The empty blob is the special case: SQLite stores NULL when it is given a null pointer, so
    // it must still arrive as a blob.
    for (const Blob& bytes : {Blob{}, Blob{0, 1, 2}, Blob(100'000, 7)}) {
        auto held = std::make_unique<Blob>(bytes);
        ASSERT_TRUE(db.execute("INSERT INTO b VALUES (?, ?)", std::int64_t(bytes.size()),
                               BorrowedBlob{*held}));
        // The source bytes are freed before anything is read back, so the row can match only if
        // the database made its own copy.
        held.reset();
        EXPECT_EQ(db.query_value<std::string>("SELECT typeof(v) FROM b WHERE k = ?",
                                              std::int64_t(bytes.size()))
                      .value(),
                  "blob");
        EXPECT_EQ(
            db.query_value<Blob>("SELECT v FROM b WHERE k = ?", std::int64_t(bytes.size())).value(),
            bytes);
    }
}

TEST(SqliteBinding, WrongParameterCountAndNulTextFail)
{
    auto db = sample_db();
    // Two placeholders and one value. SQLite itself would treat the missing one as NULL, so the
    // count has to be checked before the statement runs.
    auto too_few = db.execute("UPDATE t SET i = ? WHERE s = ?", 1);
    ASSERT_FALSE(too_few);
    EXPECT_EQ(too_few.error().condition, SqliteCondition::ParameterCount);
    auto too_many = db.query_value<std::int64_t>("SELECT i FROM t WHERE s = ?", "text", 2);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().condition, SqliteCondition::ParameterCount);

    // The length is given because a string built from the bare literal would end at the zero byte
    // and hold just "a".
    auto nul = db.execute("UPDATE t SET s = ?", std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().condition, SqliteCondition::NulInText);
    // The refused update must not have touched the row.
    EXPECT_EQ(db.query_value<std::string>("SELECT s FROM t").value(), "text");
}

TEST(SqliteQueries, RowsAndConditions)
{
    auto db = memory_db();
    ASSERT_TRUE(
        db.execute_batch("CREATE TABLE n (x INTEGER); INSERT INTO n VALUES (1), (2), (3);"));

    auto st = db.prepare_cached("SELECT x FROM n WHERE x >= ? ORDER BY x");
    // Binding comes first, then collect steps through the rows: with 2 bound, x >= 2 leaves 2 and
    // 3.
    ASSERT_TRUE(st->bind_all(2));
    auto xs = st->collect([](const Statement& row) { return row.get<int>(0); });
    ASSERT_TRUE(xs);
    EXPECT_EQ(*xs, (std::vector<int>{2, 3}));

    // An empty result is an error for query_value, which promises a value, and nullopt for
    // query_optional.
    auto none = db.query_value<int>("SELECT x FROM n WHERE x > 10");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is_no_row());
    EXPECT_EQ(db.query_optional<int>("SELECT x FROM n WHERE x > 10").value(), std::nullopt);
    EXPECT_EQ(db.query_optional<int>("SELECT x FROM n WHERE x = 3").value(), 3);

    // execute is meant for statements without result rows, so a row is reported and not silently
    // dropped.
    auto rows = db.execute("SELECT x FROM n");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().condition, SqliteCondition::UnexpectedRows);

    // prepare takes one statement; a second one behind it is an error and is not ignored.
    auto two = db.prepare("SELECT 1; SELECT 2");
    EXPECT_FALSE(two);

    auto bad = db.execute_batch("INSERT INTO nowhere VALUES (1)");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().primary_code(), SQLITE_ERROR);
    EXPECT_NE(bad.error().message.find("no such table"), std::string::npos);
}

TEST(SqliteCache, ReusesHandlesAndEvictsLeastRecentlyUsed)
{
    auto db = memory_db();
    const char* a = "SELECT 1";
    const char* b = "SELECT 2";
    const char* c = "SELECT 3";

    sqlite3_stmt* first = nullptr;
    {
        auto st = db.prepare_cached(a);
        // The raw handle is kept only to compare identities. It belongs to the statement.
        first = st->handle();
        // In use, it is not in the cache: a second live use gets its own handle.
        auto other = db.prepare_cached(a);
        EXPECT_NE(other->handle(), first);
    }
    {
        auto again = db.prepare_cached(a);
        ASSERT_TRUE(again->step().value());
        EXPECT_EQ(again->get<int>(0).value(), 1);
    }
    // A statement comes back reset, with its bindings cleared.
    {
        auto st = db.prepare_cached("SELECT ?");
        // The statement is left on a row with 5 bound, so both its position and its binding have
        // to be undone before the next use.
        st->bind_all(5);
        ASSERT_TRUE(st->step().value());
    }
    {
        auto st = db.prepare_cached("SELECT ?");
        ASSERT_TRUE(st->step().value());
        // Nothing was bound this time, so the placeholder reads as NULL; a leftover 5 would show
        // here.
        EXPECT_TRUE(st->is_null(0));
    }

    // Assigning over a cached statement hands the old one back first.
    db.clear_cache();
    {
        auto st = db.prepare_cached(a);
        *st = std::move(*db.prepare_cached(b));
        // The count is 1 because a has gone back to the cache while b is still in use. It becomes
        // 2 once the scope ends and b follows.
        EXPECT_EQ(db.cached_statement_count(), 1u);
        ASSERT_TRUE(st->step().value());
        EXPECT_EQ(st->get<int>(0).value(), 2);
    }
    EXPECT_EQ(db.cached_statement_count(), 2u);

    db.clear_cache();
    // With room for two, the uses run a, b, a, c. When c is returned, b is the one unused for
    // longest, so a and c stay.
    db.set_cache_capacity(2);
    sqlite3_stmt* handle_a = nullptr;
    {
        auto st = db.prepare_cached(a);
        handle_a = st->handle();
    }
    {
        auto st = db.prepare_cached(b);
    }
    {
        auto st = db.prepare_cached(a);
    } // a is now the most recent
    {
        auto st = db.prepare_cached(c);
    } // evicts b
    EXPECT_EQ(db.cached_statement_count(), 2u);
    auto st = db.prepare_cached(a);
    // The same handle shows that a was kept in the cache and not compiled again.
    EXPECT_EQ(st->handle(), handle_a);
}

TEST(SqliteTransactions, WriteCommitsOrRollsBack)
{
    auto db = memory_db();
    ASSERT_TRUE(db.execute_batch("CREATE TABLE k (v INTEGER NOT NULL)"));

    // Returning a value commits; returning an error, as in the cases below, rolls back.
    auto ok = with_write_transaction(db, [](Connection& c) -> SqlResult<int> {
        if (auto r = c.execute("INSERT INTO k VALUES (1)"); !r)
            return std::unexpected(r.error());
        return 1;
    });
    ASSERT_TRUE(ok);

    // A failing statement in the middle undoes the earlier insert of the same transaction.
    auto failed = with_write_transaction(db, [](Connection& c) -> SqlResult<void> {
        if (auto r = c.execute("INSERT INTO k VALUES (2)"); !r)
            return std::unexpected(r.error());
        if (auto r = c.execute("INSERT INTO k VALUES (NULL)"); !r)
            return std::unexpected(r.error());
        return {};
    });
    ASSERT_FALSE(failed);
    // The NULL breaks the NOT NULL rule of the column. The count below stays at 1, so the insert
    // of 2 is gone as well.
    EXPECT_EQ(failed.error().primary_code(), SQLITE_CONSTRAINT);
    // Autocommit is on again only when no transaction is left open.
    EXPECT_TRUE(db.is_autocommit());
    EXPECT_EQ(db.query_value<int>("SELECT count(*) FROM k").value(), 1);

    // An error of the caller's own type also rolls back, and the connection stays usable.
    struct Mine {
        std::string text;
        Mine(std::string t) : text(std::move(t)) {}
        // This conversion lets a SQLite failure travel in the caller's error type too.
        Mine(SqliteError e) : text(e.message) {}
    };
    auto own = with_write_transaction(db, [](Connection& c) -> std::expected<void, Mine> {
        (void)c.execute("INSERT INTO k VALUES (3)");
        // The insert before this worked, so it is the returned error alone that undoes it.
        return std::unexpected(Mine("changed my mind"));
    });
    EXPECT_EQ(own.error().text, "changed my mind");
    EXPECT_EQ(db.query_value<int>("SELECT count(*) FROM k").value(), 1);

    // A read transaction never commits.
    auto read = with_read_transaction(db, [](Connection& c) -> SqlResult<int> {
        // Autocommit is off inside the callback, which proves that a transaction is open around
        // the query.
        EXPECT_FALSE(c.is_autocommit());
        return c.query_value<int>("SELECT count(*) FROM k");
    });
    EXPECT_EQ(read.value(), 1);
    EXPECT_TRUE(db.is_autocommit());
}

TEST(SqliteFiles, FlagsPragmasAndFeatures)
{
    TempDir dir;
    auto path = (dir.path / "t.sqlite").string();

    // Without Create a missing file is an error and no empty database appears. This has to run
    // before the writer creates the file.
    auto missing = Connection::open(path, OpenFlags::ReadWrite);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().primary_code(), SQLITE_CANTOPEN);

    auto writer = Connection::open(path, OpenFlags::ReadWrite | OpenFlags::Create | OpenFlags::Uri |
                                             OpenFlags::NoMutex);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->query_value<std::string>("PRAGMA journal_mode = WAL").value(), "wal");
    ASSERT_TRUE(writer->execute_batch(R"(
        PRAGMA foreign_keys = 1;
        CREATE TABLE p (id TEXT PRIMARY KEY);
        CREATE TABLE c (pid TEXT REFERENCES p(id) ON DELETE CASCADE, doc TEXT);
        CREATE VIRTUAL TABLE f USING fts5(body, tokenize = 'unicode61');
        INSERT INTO p VALUES ('a');
        INSERT INTO c VALUES ('a', '{"k": [1, 2]}');
        INSERT INTO f VALUES ('Grüße aus Köln');
    )"));
    EXPECT_EQ(writer->user_version().value(), 0);
    ASSERT_TRUE(writer->set_user_version(1));
    EXPECT_EQ(writer->user_version().value(), 1);
    // The unicode61 tokenizer folds case, so the lower-case word finds "Köln".
    EXPECT_EQ(writer->query_value<int>("SELECT count(*) FROM f WHERE f MATCH 'köln'").value(), 1);
    // JSON array indexes start at zero, so k[1] is the second element of [1, 2].
    EXPECT_EQ(writer->query_value<int>("SELECT json_extract(doc, '$.k[1]') FROM c").value(), 2);
    ASSERT_TRUE(writer->execute("DELETE FROM p"));
    // Deleting the parent row took its only child with it.
    EXPECT_EQ(writer->query_value<int>("SELECT count(*) FROM c").value(), 0);

    auto reader = Connection::open(path, OpenFlags::ReadWrite | OpenFlags::Uri);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->execute_batch("PRAGMA query_only = 1"));
    auto refused = reader->execute("INSERT INTO p VALUES ('b')");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().primary_code(), SQLITE_READONLY);

    auto read_only = Connection::open(path, OpenFlags::ReadOnly);
    ASSERT_TRUE(read_only);
    // The writer is still open, so this also shows that a read-only connection sees what it
    // committed.
    EXPECT_EQ(read_only->user_version().value(), 1);
    EXPECT_FALSE(read_only->execute("DELETE FROM f"));
}

TEST(SqliteFiles, BusyTimeoutReportsLocked)
{
    TempDir dir;
    auto path = (dir.path / "t.sqlite").string();
    auto a = Connection::open(path, OpenFlags::ReadWrite | OpenFlags::Create);
    auto b = Connection::open(path, OpenFlags::ReadWrite);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->execute_batch("CREATE TABLE x (v)"));
    // A short timeout lets the blocked call give up soon; the lock is not released in the
    // meantime.
    ASSERT_TRUE(b->set_busy_timeout(10));
    // IMMEDIATE takes the write lock at once, although nothing has been written yet.
    ASSERT_TRUE(a->execute_batch("BEGIN IMMEDIATE"));
    // The callback does nothing, so the error must come from starting the transaction. The lock is
    // therefore asked for up front and not at the first write.
    auto blocked = with_write_transaction(*b, [](Connection&) -> SqlResult<void> { return {}; });
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().primary_code(), SQLITE_BUSY);
    EXPECT_EQ(blocked.error().message, "database is locked");
    ASSERT_TRUE(a->execute_batch("ROLLBACK"));
}

TEST(SqliteFiles, PageCachesShareOneStretchThatClosedConnectionsGiveBack)
{
    TempDir dir;
    auto path = (dir.path / "pages.sqlite").string();
    // The counter covers the whole process, not one connection, so the test compares it with its
    // value beforehand and not with zero.
    auto in_use = [] {
        int current = 0, highest = 0;
        sqlite3_status(SQLITE_STATUS_PAGECACHE_USED, &current, &highest, 0);
        return current;
    };
    const int before = in_use();
    {
        auto db = Connection::open(path, OpenFlags::ReadWrite | OpenFlags::Create);
        ASSERT_TRUE(db);
        // 2000 rows of 200 characters make 400,000 bytes, close to 100 pages at SQLite's default
        // size of 4096 bytes. That leaves a margin over the 50 checked below.
        ASSERT_TRUE(db->execute_batch(R"(
            CREATE TABLE t (x TEXT);
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
            INSERT INTO t SELECT printf('%.200c', 'x') FROM n;
        )"));
        EXPECT_EQ(db->query_value<std::int64_t>("SELECT count(*) FROM t").value(), 2000);
        EXPECT_GT(in_use(), before + 50);
    }
    // The connection closed at the end of the scope, so each page it used must have been returned.
    EXPECT_EQ(in_use(), before);
}

// The write-ahead log is written through the program's own file layer, which gathers frames
// into longer writes. What other connections read, and what a process that ends abruptly
// leaves, must be exactly what SQLite committed.
namespace {

// Commits rounds of random rows and keeps the row and byte totals a reader should find. The totals
// grow before the commit, so they are comparable with the database only between rounds.
struct LogWriter {
    Connection db;
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    // The round number alone decides the row count and sizes, so each run writes the same pattern
    // even though the bytes are random.
    int round = 0;

    explicit LogWriter(const std::string& path)
        : db(*Connection::open(path, OpenFlags::ReadWrite | OpenFlags::Create | OpenFlags::NoMutex))
    {
        EXPECT_EQ(db.query_value<std::string>("PRAGMA journal_mode = WAL").value(), "wal");
        // A page cache of a few pages spills a long transaction into the log before its
        // commit, and its later changes rewrite frames already written.
        EXPECT_TRUE(db.execute_batch("PRAGMA synchronous = NORMAL; PRAGMA cache_size = 8; "
                                     "CREATE TABLE t (k INTEGER PRIMARY KEY, b BLOB NOT NULL); "
                                     "CREATE INDEX t_b ON t(b)"));
    }

    // One transaction: a small one, or one far larger than the cache that also rewrites rows
    // it wrote earlier in the same transaction.
    void commit_round()
    {
        // Rounds 2, 5, 8 and so on are large with 400 rows. The others write one to five: round 0
        // writes 1, round 4 writes 5.
        const bool large = round % 3 == 2;
        const int count = large ? 400 : 1 + round % 5;
        ASSERT_TRUE(db.execute_batch("BEGIN IMMEDIATE"));
        for (int i = 0; i < count; ++i) {
            // Sizes lie between 50 and 3049 bytes and change from row to row. In round 1, the row
            // with i = 1 gets 50 + 131 + 977 = 1158.
            const int size = 50 + (round * 131 + i * 977) % 3000;
            ASSERT_TRUE(db.execute("INSERT INTO t (b) VALUES (randomblob(?))", size));
            rows += 1;
            bytes += size;
        }
        if (large) {
            // This replaces the newest 300 rows, all of them from the 400 just inserted. Each
            // keeps its length, so the byte total needs no correction.
            auto changed = db.execute(
                "UPDATE t SET b = randomblob(length(b)) WHERE k > (SELECT max(k) FROM t) - 300");
            ASSERT_TRUE(changed);
        }
        ASSERT_TRUE(db.execute_batch("COMMIT"));
        ++round;
    }
};

// Compares a connection's view with the writer's totals. A failed query becomes -1 or "?", which
// cannot equal a real result, so it fails the check. The integrity check also compares the index
// with the table, which the totals alone would not cover.
void expect_whole(Connection& db, std::int64_t rows, std::int64_t bytes)
{
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT count(*) FROM t").value_or(-1), rows);
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT sum(length(b)) FROM t").value_or(-1), bytes);
    EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check").value_or("?"), "ok");
}

} // namespace

TEST(SqliteLog, ConnectionsWriteTheLogThroughTheFramingLayer)
{
    auto db = memory_db();
    sqlite3_vfs* vfs = nullptr;
    // The file control returns the file layer this connection was opened with, so the test needs
    // no file of its own.
    ASSERT_EQ(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
    ASSERT_NE(vfs, nullptr);
    EXPECT_STREQ(vfs->zName, "wrenhollow-framed-log");
}

TEST(SqliteLog, ReadersSeeEveryCommitWhole)
{
    TempDir dir;
    const auto path = (dir.path / "log.sqlite").string();
    LogWriter writer(path);
    // Opened after the writer's constructor, which creates the file and its table.
    auto reader = Connection::open(path, OpenFlags::ReadWrite | OpenFlags::NoMutex);
    ASSERT_TRUE(reader);
    // Twelve rounds include four large ones, so the reader also meets transactions that reached
    // the log before their commit.
    for (int i = 0; i < 12; ++i) {
        writer.commit_round();
        SCOPED_TRACE(i);
        // The reader stays open throughout. Each query starts a new read and so has to pick up the
        // commit just made.
        expect_whole(*reader, writer.rows, writer.bytes);
    }
}

TEST(SqliteLog, CommitsOutliveAProcessThatEndsWithoutClosing)
{
    TempDir dir;
    const auto path = (dir.path / "log.sqlite").string();
    // The fork comes before this test opens a connection, because SQLite connections must not be
    // carried over into a child process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LogWriter writer(path);
        // The last of the nine rounds, number 8, is a large one, so the log ends with a
        // transaction that rewrote its own frames.
        for (int i = 0; i < 9; ++i)
            writer.commit_round();
        // The child's memory is not visible to the parent, so the totals are handed over in a
        // file.
        const std::string expected =
            std::to_string(writer.rows) + " " + std::to_string(writer.bytes);
        FILE* out = std::fopen((dir.path / "expected").c_str(), "w");
        std::fputs(expected.c_str(), out);
        // _exit does not flush stdio buffers, so the file has to be closed first or the totals
        // could be lost.
        std::fclose(out);
        // No close, no checkpoint: what is on file is what the commits wrote.
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Failed checks in the child are not seen by the parent's test run. The exit status is what
    // carries them over.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::int64_t rows = 0, bytes = 0;
    FILE* in = std::fopen((dir.path / "expected").c_str(), "r");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(std::fscanf(in, "%ld %ld", &rows, &bytes), 2);
    std::fclose(in);
    // Without the shared index the next opener rebuilds it from the log, checking every
    // frame's checksum: a frame header left unwritten would cut the log short there.
    std::filesystem::remove(path + "-shm");
    // Opened without Create, so a missing database fails here and is not replaced by an empty one.
    auto reopened = Connection::open(path, OpenFlags::ReadWrite);
    ASSERT_TRUE(reopened);
    expect_whole(*reopened, rows, bytes);
}
