/*
 * Checks the mail database as a whole: the files, modes and schema that opening makes or brings up
 * to date, how transactions commit, roll back and share connections, what the triggers keep in
 * step, what is rescued from a damaged file, and how the write-ahead log is copied back. Many
 * tests act through a store and then look at the same file through a second, plain connection, so
 * they see what has reached the files. Threads and forked children make the overlapping cases,
 * held in step by a latch or a pipe. A new store holds five starter templates, and many counts
 * rest on that.
 */
#include "core/records_json.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "store_fixture.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <latch>
#include <set>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace wh;
using namespace wh::store;
using platform::Connection;
using platform::OpenFlags;

namespace {

using Names = std::set<std::string>;

// SQLite makes indexes named "sqlite_autoindex..." by itself for PRIMARY KEY and UNIQUE. They are
// left out so that the expected sets list only what the schema names.
Names names_of(Connection& db, const char* type)
{
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE "
                         "'sqlite_autoindex%'");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(type));
    auto rows = st->collect([](const platform::Statement& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(rows);
    return Names(rows->begin(), rows->end());
}

// No COUNT gives -1, so a failed query also fails the comparison the caller makes with the result.
std::int64_t count(Connection& db, const std::string& sql)
{
    auto value = db.query_value<std::int64_t>(sql);
    EXPECT_TRUE(value) << sql;
    return value.value_or(-1);
}

// The reads and writes below go straight to the writer so the test sees exactly what the
// schema does, without the store in between.
Connection open_file(const std::filesystem::path& file)
{
    auto db = Connection::open(file.string(), OpenFlags::ReadWrite | OpenFlags::Create);
    EXPECT_TRUE(db);
    return std::move(*db);
}

void add_message(Connection& db, const std::string& id, const std::string& subject,
                 const std::string& thread = "t1")
{
    ASSERT_TRUE(db.execute("INSERT OR IGNORE INTO account (id, name, address, colorIndex, "
                           "configuration, createdAt) VALUES ('a', 'A', 'a@x.org', 0, '{}', 0)"));
    ASSERT_TRUE(db.execute("INSERT OR IGNORE INTO folder (id, accountID, name, role) VALUES "
                           "('a/INBOX', 'a', 'INBOX', 'inbox')"));
    ASSERT_TRUE(db.execute(
        "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, "
        "fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, "
        "categoryID, senderText, recipientsText, bodyText) VALUES (?, 'a', 'a/INBOX', ?, ?, ?, "
        "'Ann', 'ann@x.org', '[]', '[]', 0, 0, 0, 0, 0, 'primary', 'Ann ann@x.org', '', "
        "'body words')",
        id, static_cast<std::int64_t>(std::hash<std::string>{}(id) % 100000), thread, subject));
    // Filing writes the search entry beside the row; updates and deletes keep it by trigger.
    ASSERT_TRUE(db.execute("INSERT INTO messageSearch (rowid, subject, senderText, "
                           "recipientsText, bodyText) SELECT seq, subject, senderText, "
                           "recipientsText, bodyText FROM message WHERE id = ?",
                           id));
}

// Counts messages, not occurrences: a word that stands twice in one message gives 1.
std::int64_t hits(Connection& db, const std::string& word)
{
    auto value = db.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM messageSearch WHERE messageSearch MATCH ?", word);
    EXPECT_TRUE(value) << value.error().message;
    return value.value_or(-1);
}

class Store : public test::TempFolder {};

} // namespace

TEST_F(Store, FreshFolderGetsPrivateFilesAndTheWholeSchema)
{
    // Two levels that do not exist yet, so opening has to make the parent as well as the folder
    // itself.
    const auto folder = root / "data" / "WrenHollow";
    auto store = open_mail_store(folder);
    ASSERT_TRUE(store) << store.error().sentence();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "mail.sqlite"), 0600u);
    EXPECT_EQ((*store)->attachments_directory(), folder / "Attachments");
    EXPECT_EQ((*store)->waiting_on_days(), 3);

    Connection db = open_file(folder / "mail.sqlite");
    EXPECT_EQ(db.user_version().value_or(-1), 1);
    // WAL mode is recorded in the file, which is why this connection reports it without having
    // asked for it.
    EXPECT_EQ(db.query_value<std::string>("PRAGMA journal_mode").value_or(""), "wal");

    const Names tables{"account",
                       "folder",
                       "message",
                       "messageReference",
                       "attachment",
                       "threadState",
                       "blockedSender",
                       "identity",
                       "draft",
                       "mailTemplate",
                       "replyReminder",
                       "mailRule",
                       "userCategory",
                       "subscriptionState",
                       "correction",
                       "senderOverride",
                       "threadInsights",
                       "messageVector",
                       "threadAlias",
                       "draftAttachment",
                       "serverSearchHit",
                       "detectedItem",
                       "detectedItemSource",
                       "detection",
                       "addedToCalendar",
                       "categoryExclusion",
                       "messageRenamed",
                       "newMailWaiting",
                       "renumberedChange",
                       "renumberedMail"};
    Names found_tables = names_of(db, "table");
    // erase gives the number of names removed, so this both checks that the table is there and
    // takes it out of the set. sqlite_sequence comes from SQLite itself once a table uses
    // AUTOINCREMENT, and the "messageSearch_" tables are the storage of the full-text index.
    EXPECT_TRUE(found_tables.erase("messageSearch"));
    EXPECT_TRUE(found_tables.erase("sqlite_sequence"));
    std::erase_if(found_tables,
                  [](const std::string& name) { return name.starts_with("messageSearch_"); });
    // The sets are compared whole, here and for indexes and triggers. A name added to the schema
    // must be added to the list too, and one that disappears fails as well.
    EXPECT_EQ(found_tables, tables);

    const Names indexes{"index_folder_on_accountID",
                        "message_threadRows",
                        "message_awaitingReply",
                        "message_account_date",
                        "message_folder_date",
                        "message_messageID",
                        "message_pending",
                        "message_placeholder",
                        "message_undecided",
                        "message_bodyByMessageID",
                        "message_bodyLoaded",
                        "message_unseen",
                        "message_expectsReply",
                        "message_needsVector",
                        "message_date",
                        "message_flagged",
                        "message_needsReply",
                        "message_subscriptionKey",
                        "message_unsubscribeByKey",
                        "message_correspondents",
                        "messageReference_message",
                        "attachment_rows",
                        "index_identity_on_accountID",
                        "index_draft_on_accountID",
                        "draft_outbox",
                        "index_threadAlias_on_canonicalID",
                        "serverSearchHit_message",
                        "detectedItem_start",
                        "detectedItemSource_message",
                        "detectedItemSource_messageID",
                        "message_inviteReplyDraft",
                        "addedToCalendar_start",
                        "index_categoryExclusion_on_categoryID",
                        "messageRenamed_newID",
                        "correction_message",
                        "renumberedChange_folder"};
    EXPECT_EQ(names_of(db, "index"), indexes);
    // A message's search entry is written when it is filed; later changes keep it by trigger.
    const Names triggers{"__messageSearch_ad", "__messageSearch_au", "categoryExclusion_kept",
                         "categoryExclusion_merged", "categoryExclusion_deleted",
                         "correction_messageGone"};
    EXPECT_EQ(names_of(db, "trigger"), triggers);

    auto st = db.prepare("SELECT id, payload FROM mailTemplate ORDER BY rowid");
    ASSERT_TRUE(st);
    std::vector<std::string> ids;
    // The loop also ends when a step fails; the list of ids is then too short and the comparison
    // below reports it.
    while (st->step().value_or(false)) {
        ids.push_back(*st->get<std::string>(0));
        auto read = core::read_mail_template_json(*st->get<std::string>(1));
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->updatedAt);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"starter-got-it", "starter-follow-up", "starter-away",
                                             "starter-introduction", "starter-reminder"}));
    // Compares the stored text to the byte: another order of keys, or a null "updatedAt" left out,
    // would fail even though it reads back as the same template.
    EXPECT_EQ(
        db.query_value<std::string>("SELECT payload FROM mailTemplate WHERE id = 'starter-got-it'")
            .value_or(""),
        R"({"id":"starter-got-it","name":"Got it, will reply soon","subject":"",)"
        R"("bodyHtml":"<div>Thanks for your message. I'll look into it and get back to )"
        R"(you by [day].</div>","updatedAt":null})");
}

TEST_F(Store, ReopenTightensModesAndKeepsDeletedTemplatesDeleted)
{
    // The store is a temporary and closes at the end of this statement, so the file is changed
    // below with no store open on it.
    ASSERT_TRUE(open_mail_store(root));
    {
        Connection db = open_file(root / "mail.sqlite");
        // The file keeps its schema version, so the next opening finds a finished database and
        // must not take the empty table for a new one and fill it again.
        ASSERT_TRUE(db.execute("DELETE FROM mailTemplate"));
    }
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "mail.sqlite").c_str(), 0644);
    // SQLite removes the log when the last connection closes cleanly. Opening for append makes an
    // empty one if it is gone and changes nothing in one that is there, so the chmod after it has
    // a file to loosen.
    std::ofstream(root / "mail.sqlite-wal", std::ios::app).flush();
    ::chmod((root / "mail.sqlite-wal").c_str(), 0644);
    auto store = open_mail_store(root);
    ASSERT_TRUE(store) << store.error().sentence();
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(root / "mail.sqlite"), 0600u);
    EXPECT_EQ(mode_of(root / "mail.sqlite-wal"), 0600u);
    Connection db = open_file(root / "mail.sqlite");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM mailTemplate"), 0);
}

// A database made before the newer indexes existed gains them when opened, keeping its mail.
TEST_F(Store, ReopenAddsIndexesAnOlderFileLacks)
{
    ASSERT_TRUE(open_mail_store(root));
    {
        Connection db = open_file(root / "mail.sqlite");
        // The message shows at the end that the missing parts were added to the old file and that
        // it was not replaced by a new one.
        add_message(db, "m1", "Kept");
        for (const char* name : {"message_flagged", "message_needsReply", "message_subscriptionKey",
                                 "message_unsubscribeByKey"})
            ASSERT_TRUE(db.execute_batch(std::string("DROP INDEX ") + name));
        ASSERT_TRUE(db.execute_batch("DROP TABLE newMailWaiting"));
    }
    auto store = open_mail_store(root);
    ASSERT_TRUE(store) << store.error().sentence();
    Connection db = open_file(root / "mail.sqlite");
    const Names indexes = names_of(db, "index");
    for (const char* name : {"message_flagged", "message_needsReply", "message_subscriptionKey",
                             "message_unsubscribeByKey"})
        EXPECT_TRUE(indexes.contains(name)) << name;
    EXPECT_TRUE(names_of(db, "table").contains("newMailWaiting"));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM message"), 1);
}

// A list the user left while lists were keyed by their List-Id alone stays left after the
// key took in the sending domain.
TEST_F(Store, ReopenKeepsTheListsLeftUnderTheOlderSubscriptionKey)
{
    ASSERT_TRUE(open_mail_store(root));
    {
        Connection db = open_file(root / "mail.sqlite");
        add_message(db, "m1", "Issue");
        // Builds the state of an older file by hand: the state row is keyed by the List-Id alone,
        // and the index of that time exists. The message ties the list to a sender at x.org, from
        // which the new key "<news.x.org> x.org" can be made.
        ASSERT_TRUE(db.execute_batch(
            "UPDATE message SET listID = '<news.x.org>', unsubscribe = "
            "'{\"https\":\"https://x.org/u\",\"mailto\":null,\"oneClick\":true}';"
            "INSERT INTO subscriptionState (\"key\", unsubscribedAt, method) VALUES "
            "('<news.x.org>', 7000, 'done');"
            "CREATE INDEX message_subscription ON message(COALESCE(NULLIF(listID, ''), "
            "lower(fromAddress)));"));
    }
    auto store = open_mail_store(root);
    ASSERT_TRUE(store) << store.error().sentence();
    Connection db = open_file(root / "mail.sqlite");
    // The row must be found under the new key with its time of 7,000 unchanged. The older index is
    // gone after opening.
    EXPECT_EQ(count(db, "SELECT unsubscribedAt FROM subscriptionState WHERE \"key\" = "
                        "'<news.x.org> x.org'"),
              7000);
    EXPECT_FALSE(names_of(db, "index").contains("message_subscription"));
}

// Mail kept on another disk: a data folder that is a link to a private folder of ours opens;
// a database file that is a link inside it is still refused.
TEST_F(Store, LinkedDataFolderOpensButLinkedFilesDoNot)
{
    const auto elsewhere = root / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    const auto linked = root / "data";
    // The link points at a folder that already has mode 0700; the test covers that case alone, not
    // a link to a folder open to others.
    std::filesystem::create_directory_symlink(elsewhere, linked);
    {
        auto store = open_mail_store(linked);
        ASSERT_TRUE(store) << store.error().sentence();
    }
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "mail.sqlite"));

    // The store above is closed by its block, so the file can be moved. The name inside the folder
    // then leads to a perfectly good database, and it is the link itself that must be refused, not
    // the contents.
    std::filesystem::rename(elsewhere / "mail.sqlite", root / "real.sqlite");
    std::filesystem::create_symlink(root / "real.sqlite", elsewhere / "mail.sqlite");
    auto refused = open_mail_store(linked);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().sentence().find("symbolic link"), std::string::npos)
        << refused.error().sentence();
}

TEST_F(Store, NewerFileIsRefusedAndLeftUntouched)
{
    {
        Connection db = open_file(root / "mail.sqlite");
        ASSERT_TRUE(db.execute_batch("CREATE TABLE future (x); INSERT INTO future VALUES (1);"));
        // One above the version 1 that this schema writes, the smallest number that counts as
        // newer.
        ASSERT_TRUE(db.set_user_version(2));
    }
    const std::string before = bytes_of(root / "mail.sqlite");
    auto store = open_mail_store(root);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreErrorKind::NewerVersion);
    EXPECT_EQ(store.error().sentence(),
              "A newer version of WrenHollow has used this mail database.");
    EXPECT_TRUE(bytes_of(root / "mail.sqlite") == before); // bytes too long to print
    // Switching to WAL mode or making tables before looking at the version would leave a log or
    // changed bytes behind. So the version has to be read before anything is written.
    EXPECT_FALSE(std::filesystem::exists(root / "mail.sqlite-wal"));
}

TEST_F(Store, TwoProcessesCreatingAtOnceEndWithOneSchema)
{
    // The pipe serves as a starting signal: both children block in read until the parent writes
    // two bytes, one for each, and then open the same empty folder at nearly the same time.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t children[2];
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit in every case, so it never returns into the test runner
        // and does not run the parent's destructors or exit handlers. Its exit code is the only
        // result it hands back.
        if (child == 0) {
            char go = 0;
            (void)!::read(ready[0], &go, 1);
            ::_exit(open_mail_store(root) ? 0 : 1);
        }
    }
    ASSERT_EQ(::write(ready[1], "gg", 2), 2);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Connection db = open_file(root / "mail.sqlite");
    EXPECT_EQ(db.user_version().value_or(-1), 1);
    // Had both processes filled the table, there would be ten templates or a failed insert in one
    // of them. Five shows that one made the schema and the other found it ready.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM mailTemplate"), 5);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'message'"), 1);
}

TEST_F(Store, OverlappingReadsKeepAtMostFourIdleReaders)
{
    auto store = open_mail_store(root);
    ASSERT_TRUE(store);
    // Every read waits inside its body until all five have arrived, so none can reuse the
    // connection of another. If the store ran reads one after the other, this would wait for ever.
    std::latch all_inside(5);
    std::vector<std::thread> readers;
    for (int i = 0; i < 5; ++i) {
        readers.emplace_back([&] {
            auto result = (*store)->read_transaction(
                [&](Connection& db) -> std::expected<std::int64_t, StoreError> {
                    all_inside.arrive_and_wait(); // every read holds its own connection now
                    return from_sql(
                        db.query_value<std::int64_t>("SELECT COUNT(*) FROM mailTemplate"));
                });
            EXPECT_EQ(result.value_or(-1), 5);
        });
    }
    for (auto& reader : readers)
        reader.join();
    // Five connections were in use and come back; four are kept and one is closed.
    EXPECT_EQ((*store)->idle_reader_count(), 4u);

    // A failing read still hands its connection back, and readers refuse to write.
    auto failed = (*store)->read_transaction([](Connection& db) -> std::expected<void, StoreError> {
        // The delete is meant to fail: connections handed to read_transaction cannot write. The
        // count of four after it shows that the connection was returned, not lost, on the way out
        // with an error.
        if (auto r = db.execute("DELETE FROM mailTemplate"); !r)
            return std::unexpected(StoreError(r.error()));
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, StoreErrorKind::Database);
    EXPECT_EQ((*store)->idle_reader_count(), 4u);
}

// A reader kept idle still reads right after the file has grown, and after another connection has
// shrunk it below what the reader last saw.
TEST_F(Store, IdleReaderFollowsTheFileAsItGrowsAndShrinks)
{
    auto store = open_mail_store(root);
    ASSERT_TRUE(store);
    auto total = [&](const char* sql) {
        return (*store)
            ->read_transaction([&](Connection& db) -> std::expected<std::int64_t, StoreError> {
                return from_sql(db.query_value<std::int64_t>(sql));
            })
            .value_or(-1);
    };
    ASSERT_EQ(total("SELECT COUNT(*) FROM mailTemplate"), 5);
    // The one idle connection has now seen the file at its small size. The same count at the end
    // shows that it was used again through growing and shrinking, not joined by new ones.
    ASSERT_EQ((*store)->idle_reader_count(), 1u);

    auto filled =
        (*store)->write_transaction([](Connection& db) -> std::expected<void, StoreError> {
            if (auto made = db.execute_batch("CREATE TABLE scratch (body TEXT)"); !made)
                return std::unexpected(StoreError(made.error()));
            // 400 rows of 20,000 bytes make 8,000,000 bytes, far more than the rest of the file,
            // so its size clearly shows both the growing and the later shrinking.
            for (int i = 0; i < 400; ++i)
                if (auto put = db.execute("INSERT INTO scratch (body) VALUES (?)",
                                          std::string(20'000, static_cast<char>('a' + i % 26)));
                    !put)
                    return std::unexpected(StoreError(put.error()));
            return {};
        });
    ASSERT_TRUE(filled);
    {
        // The store's own checkpoint thread may be copying the log back meanwhile; the
        // truncating checkpoint is tried until it is not turned away.
        auto other = Connection::open((root / database_file_name).string(), OpenFlags::ReadWrite);
        ASSERT_TRUE(other);
        bool done = false;
        for (int attempt = 0; attempt < 200 && !done; ++attempt) {
            auto busy = other->query_value<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)");
            ASSERT_TRUE(busy);
            done = *busy == 0;
            if (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(done);
    }
    EXPECT_EQ(total("SELECT SUM(length(body)) FROM scratch"), 400 * 20'000);
    // Measured after the truncating checkpoint, since before it the new rows may be in the log and
    // not yet in the file.
    const auto grown = std::filesystem::file_size(root / database_file_name);

    {
        auto other = Connection::open((root / database_file_name).string(), OpenFlags::ReadWrite);
        ASSERT_TRUE(other);
        // In WAL mode the smaller database made by VACUUM goes to the log first; the checkpoint
        // after it is what shortens the file that the idle reader has open.
        ASSERT_TRUE(other->execute_batch("DROP TABLE scratch; VACUUM; "
                                         "PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    EXPECT_LT(std::filesystem::file_size(root / database_file_name), grown / 2);
    EXPECT_EQ(total("SELECT COUNT(*) FROM mailTemplate"), 5);
    EXPECT_EQ(total("SELECT COUNT(*) FROM sqlite_master WHERE name = 'scratch'"), 0);
    EXPECT_EQ((*store)->idle_reader_count(), 1u);
}

TEST_F(Store, FailingWriteChangesNothing)
{
    auto store = open_mail_store(root);
    ASSERT_TRUE(store);
    auto failed =
        (*store)->write_transaction([](Connection& db) -> std::expected<void, StoreError> {
            if (auto r = db.execute("DELETE FROM mailTemplate"); !r)
                return std::unexpected(StoreError(r.error()));
            // The delete has succeeded by now, so the error comes from the body alone and no
            // SQLite failure helps with undoing. All five templates must be back afterwards.
            return std::unexpected(StoreError::invalid("stop here"));
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().sentence(),
              "A value in the mail database couldn't be read: stop here");

    auto counted = (*store)->read_transaction([](Connection& db) {
        return from_sql(db.query_value<std::int64_t>("SELECT COUNT(*) FROM mailTemplate"));
    });
    EXPECT_EQ(counted.value_or(-1), 5);

    // A constraint failure inside the body rolls back the earlier statements too.
    auto constraint =
        (*store)->write_transaction([](Connection& db) -> std::expected<void, StoreError> {
            if (auto r = db.execute("DELETE FROM mailTemplate WHERE id = 'starter-away'"); !r)
                return std::unexpected(StoreError(r.error()));
            // The id may not be NULL, so this statement fails after the delete before it has gone
            // through.
            if (auto r = db.execute("INSERT INTO mailTemplate (id, payload) VALUES (NULL, 'x')");
                !r)
                return std::unexpected(StoreError(r.error()));
            return {};
        });
    ASSERT_FALSE(constraint);
    EXPECT_TRUE(constraint.error().sentence().starts_with("The mail database failed: "));

    // Shows that the writer can be used again after two failed transactions: one left open would
    // make this write fail at its start.
    auto next = (*store)->write_transaction([](Connection& db) -> std::expected<void, StoreError> {
        if (auto r = db.execute("DELETE FROM mailTemplate WHERE id = 'starter-away'"); !r)
            return std::unexpected(StoreError(r.error()));
        return {};
    });
    EXPECT_TRUE(next);
    Connection db = open_file(root / "mail.sqlite");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM mailTemplate"), 4);
}

// A body that throws leaves no transaction open behind it: the changes it made are undone and
// later reads and writes work, on a file store (separate readers) and an in-memory one.
TEST_F(Store, ThrowingBodiesRollBack)
{
    auto on_file = open_mail_store(root);
    ASSERT_TRUE(on_file);
    auto in_memory = MailStore::open_in_memory();
    ASSERT_TRUE(in_memory);
    // The two stores go different ways: on file a read has a connection of its own, in memory it
    // runs on the writer, where a transaction left open by a throwing read would get in the way of
    // the next write.
    for (const MailStorePtr& store : {*on_file, *in_memory}) {
        EXPECT_THROW(
            store->write_transaction([](Connection& db) -> std::expected<void, StoreError> {
                (void)db.execute("DELETE FROM mailTemplate");
                // The exception must reach the caller unchanged, after the delete has been undone.
                throw std::runtime_error("body failed");
            }),
            std::runtime_error);
        EXPECT_THROW(store->read_transaction([](Connection&) -> std::expected<int, StoreError> {
            throw std::runtime_error("body failed");
        }),
                     std::runtime_error);
        auto next = store->write_transaction([](Connection& db) -> std::expected<void, StoreError> {
            if (auto r = db.execute("DELETE FROM mailTemplate WHERE id = 'starter-away'"); !r)
                return std::unexpected(StoreError(r.error()));
            return {};
        });
        EXPECT_TRUE(next) << next.error().sentence();
        auto counted = store->read_transaction([](Connection& db) {
            return from_sql(db.query_value<std::int64_t>("SELECT COUNT(*) FROM mailTemplate"));
        });
        // Five templates restored less the one deleted just before gives 4. Had the delete of the
        // throwing body stayed, this would be 0.
        EXPECT_EQ(counted.value_or(-1), 4);
    }
}

TEST_F(Store, LockedDatabaseGivesSqliteSentence)
{
    auto store = open_mail_store(root);
    ASSERT_TRUE(store);
    Connection other = open_file(root / "mail.sqlite");
    // Takes the write lock at once and holds it to the end of the test, as a second program
    // writing to the file would.
    ASSERT_TRUE(other.execute_batch("BEGIN IMMEDIATE"));
    // Waits out the five-second busy timeout.
    auto blocked = (*store)->write_transaction(
        [](Connection&) -> std::expected<void, StoreError> { return {}; });
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().sentence(), "The mail database failed: database is locked");
    EXPECT_EQ(blocked.error().sqlite_primary_code(), 5); // SQLITE_BUSY
}

TEST_F(Store, InMemoryStoreSharesTheWriter)
{
    auto store = MailStore::open_in_memory();
    ASSERT_TRUE(store) << store.error().sentence();
    EXPECT_FALSE((*store)->attachments_directory());
    EXPECT_FALSE((*store)->uses_separate_readers());
    // A second connection to a private in-memory database would see an empty one of its own, so
    // asking for a reader is an error here. Reads through the store go to the writer instead and
    // find the five templates.
    auto reader = (*store)->open_reader_connection();
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().sentence(),
              "A value in the mail database couldn't be read: no database file");
    auto counted = (*store)->read_transaction([](Connection& db) {
        return from_sql(db.query_value<std::int64_t>("SELECT COUNT(*) FROM mailTemplate"));
    });
    EXPECT_EQ(counted.value_or(-1), 5);
    (*store)->set_waiting_on_days(7);
    EXPECT_EQ((*store)->waiting_on_days(), 7);
}

TEST_F(Store, FullTextIndexFollowsIndexedColumnsOnly)
{
    auto store = MailStore::open_in_memory();
    ASSERT_TRUE(store);
    auto checked =
        (*store)->write_transaction([](Connection& db) -> std::expected<void, StoreError> {
            add_message(db, "a/INBOX#1", "quarterly report");
            EXPECT_EQ(hits(db, "quarterly"), 1);
            // messageSearch_data is where FTS5 keeps the index itself. The number of its rows
            // staying the same after the update shows that changing columns outside the index,
            // such as isSeen, leaves it alone; flags change often, and each rewrite of the entry
            // would cost time.
            const auto segments = count(db, "SELECT COUNT(*) FROM messageSearch_data");
            EXPECT_TRUE(db.execute("UPDATE message SET isSeen = 1, pendingAction = 'trash', "
                                   "userCategoryIDs = 'x' WHERE id = 'a/INBOX#1'"));
            EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messageSearch_data"), segments);

            EXPECT_TRUE(
                db.execute("UPDATE message SET subject = 'holiday plans' WHERE id = 'a/INBOX#1'"));
            EXPECT_EQ(hits(db, "quarterly"), 0);
            EXPECT_EQ(hits(db, "holiday"), 1);
            // "words" comes from the body, which the new subject did not touch: the rewritten
            // entry has to carry the other columns along.
            EXPECT_EQ(hits(db, "words"), 1);
            EXPECT_TRUE(db.execute("DELETE FROM message WHERE id = 'a/INBOX#1'"));
            EXPECT_EQ(hits(db, "holiday"), 0);
            EXPECT_EQ(hits(db, "words"), 0);
            return {};
        });
    EXPECT_TRUE(checked);
}

TEST_F(Store, CategoryExclusionTriggers)
{
    auto store = MailStore::open_in_memory();
    ASSERT_TRUE(store);
    auto checked =
        (*store)->write_transaction([](Connection& db) -> std::expected<void, StoreError> {
            add_message(db, "a/INBOX#1", "s", "t1");
            add_message(db, "a/INBOX#2", "s", "t2");
            // The row says that category b is never to be set on thread t1; the first message
            // belongs to that thread, the second does not.
            EXPECT_TRUE(db.execute("INSERT INTO categoryExclusion VALUES ('t1', 'b', 0)"));
            auto categories = [&](const char* id) {
                return db
                    .query_value<std::string>("SELECT userCategoryIDs FROM message WHERE id = ?",
                                              id)
                    .value_or("?");
            };
            // "a,b,c" in thread t1 loses its middle entry and "b" alone becomes an empty list.
            // "ab" stays, since whole entries are compared and not parts of the text. The
            // quotation mark must come through unchanged, and the message of t2 keeps all three.
            const struct {
                const char* id;
                const char* written;
                const char* kept;
            } cases[] = {
                {"a/INBOX#1", "a,b,c", "a,c"},   {"a/INBOX#1", "b", ""},
                {"a/INBOX#1", "ab,c", "ab,c"},   {"a/INBOX#1", "x\"y,b", "x\"y"},
                {"a/INBOX#2", "a,b,c", "a,b,c"},
            };
            for (const auto& c : cases) {
                EXPECT_TRUE(db.execute("UPDATE message SET userCategoryIDs = ? WHERE id = ?",
                                       c.written, c.id));
                EXPECT_EQ(categories(c.id), c.kept) << c.written;
            }

            EXPECT_TRUE(db.execute("INSERT INTO categoryExclusion VALUES ('t2', 'b', 0)"));
            EXPECT_TRUE(db.execute("INSERT INTO categoryExclusion VALUES ('t1', 'd', 0)"));
            // Makes t2 the thread that t1 is merged into. The exclusions b and d move over; t2
            // already has b, so the two sets join to b and d, which gives 2 rows and not 3.
            EXPECT_TRUE(db.execute("INSERT INTO threadAlias VALUES ('t1', 't2')"));
            EXPECT_EQ(count(db, "SELECT COUNT(*) FROM categoryExclusion WHERE threadID = 't1'"), 0);
            EXPECT_EQ(count(db, "SELECT COUNT(*) FROM categoryExclusion WHERE threadID = 't2'"), 2);

            // The trigger runs for a row that is deleted, so the category has to exist first. Its
            // exclusion goes with it, and only d on t2 is left.
            EXPECT_TRUE(db.execute("INSERT INTO userCategory VALUES ('b', '{}')"));
            EXPECT_TRUE(db.execute("DELETE FROM userCategory WHERE id = 'b'"));
            EXPECT_EQ(count(db, "SELECT COUNT(*) FROM categoryExclusion"), 1);
            return {};
        });
    EXPECT_TRUE(checked);
}

TEST_F(Store, ColumnHelpers)
{
    const std::vector<std::string> old_columns{"id", "payload", "legacy"};
    const std::vector<std::string> new_columns{"payload", "id"};
    // The result follows the order of the first list, not of the second, and drops "legacy", which
    // only the first one has.
    EXPECT_EQ(keep_shared_columns(old_columns, new_columns),
              (std::vector<std::string>{"id", "payload"}));
    // Names are compared letter for letter, although SQLite itself takes "Payload" and "payload"
    // for the same column.
    EXPECT_TRUE(keep_shared_columns(std::vector<std::string>{"Payload"}, new_columns).empty());

    auto store = MailStore::open_in_memory();
    ASSERT_TRUE(store);
    auto names = (*store)->read_transaction(
        [](Connection& db) { return table_column_names(db, "mailRule"); });
    EXPECT_EQ(names.value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"id", "sortOrder", "payload"}));
    // An unknown table gives an empty list and no error. The quotation mark and the second
    // statement inside the name must count as part of that name.
    auto missing = (*store)->read_transaction([](Connection& db) {
        return table_column_names(db, "nothing'); DROP TABLE mailRule; --");
    });
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
}

TEST_F(Store, SalvageCopiesKeptTablesFromADamagedFile)
{
    const auto old_file = root / "old.sqlite";
    {
        Connection old = open_file(old_file);
        // The old account table has a column, retired, that the new one lacks, and most tables of
        // today's schema are missing altogether. Neither may stop the copying: only columns found
        // on both sides are carried over.
        ASSERT_TRUE(old.execute_batch(R"SQL(
            CREATE TABLE account (id TEXT PRIMARY KEY, name TEXT, address TEXT, colorIndex INTEGER,
                                  configuration TEXT, createdAt INTEGER, retired TEXT);
            INSERT INTO account VALUES ('acc', 'Work', 'me@x.org', 2, '{}', 5, 'gone');
            CREATE TABLE mailTemplate (id TEXT PRIMARY KEY, payload TEXT);
            INSERT INTO mailTemplate VALUES ('mine', '{"id":"mine","name":"n","bodyHtml":"b"}');
            CREATE TABLE mailRule (id TEXT PRIMARY KEY, sortOrder INTEGER, payload TEXT);
            CREATE TABLE message (id TEXT PRIMARY KEY);
            INSERT INTO message VALUES ('m');
            CREATE TABLE draft (id TEXT PRIMARY KEY, accountID TEXT, state TEXT, sendAt INTEGER,
                                updatedAt INTEGER, payload TEXT);
            INSERT INTO draft VALUES ('d', 'acc', 'queued', 9, 9, '{}');
            CREATE TABLE draftAttachment (draftID TEXT, id TEXT, data BLOB,
                                          PRIMARY KEY (draftID, id));
            INSERT INTO draftAttachment VALUES ('d', 'file', x'00ff10');
        )SQL"));
    }
    auto store = open_mail_store(root / "fresh");
    ASSERT_TRUE(store);
    ASSERT_TRUE(salvage_rows(**store, old_file));
    Connection db = open_file(root / "fresh" / "mail.sqlite");
    EXPECT_EQ(
        db.query_value<std::string>("SELECT address FROM account WHERE id = 'acc'").value_or(""),
        "me@x.org");
    EXPECT_EQ(count(db, "SELECT colorIndex FROM account"), 2);
    // The new store came with five starter templates. Just "mine" is left, so the rows of the old
    // file take the place of the starters and are not added to them.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM mailTemplate"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM mailTemplate WHERE id = 'mine'"), 1);
    // Messages are not among the tables that are carried over, even though the old file has one.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM message"), 0);
    // A draft keeps the bytes of its attachments, which live only beside it.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM draft WHERE id = 'd'"), 1);
    // Compared as hex because the data starts with a zero byte, at which a copy made as text could
    // end.
    EXPECT_EQ(db.query_value<std::string>("SELECT hex(data) FROM draftAttachment WHERE "
                                          "draftID = 'd' AND id = 'file'")
                  .value_or(""),
              "00FF10");

    EXPECT_FALSE(salvage_rows(**store, root / "absent.sqlite"));
}

// Damage usually sits in a few pages: a table that reads up to a broken page still gives the
// rows before it.
TEST_F(Store, SalvageKeepsTheRowsReadBeforeADamagedPage)
{
    const auto old_file = root / "old.sqlite";
    {
        Connection old = open_file(old_file);
        // The payload holds 1,000 hex digits, so about three drafts fit on a page of 4,096 bytes
        // and the 200 take up some 67 pages. The id has no PRIMARY KEY here, as its index would
        // put other pages among those of the table.
        ASSERT_TRUE(old.execute_batch(R"SQL(
            CREATE TABLE account (id TEXT PRIMARY KEY, name TEXT, address TEXT, colorIndex INTEGER,
                                  configuration TEXT, createdAt INTEGER);
            INSERT INTO account VALUES ('acc', 'Work', 'me@x.org', 2, '{}', 5);
            CREATE TABLE draft (id TEXT, accountID TEXT, state TEXT, sendAt INTEGER,
                                updatedAt INTEGER, payload TEXT);
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
            INSERT INTO draft SELECT printf('d%03d', i), 'acc', 'editing', NULL, i,
                                     printf('{"n":%d,"text":"%s"}', i, hex(zeroblob(500)))
            FROM n;
        )SQL"));
    }
    {
        // The newest drafts' page, the last of the file (the table has no index to grow
        // beside it), is overwritten.
        std::fstream file(old_file, std::ios::in | std::ios::out | std::ios::binary);
        // The connection above is closed by its block, so all rows are in the file before it is
        // changed. 4,096 bytes is SQLite's default page size, and no valid page begins with 0xff.
        file.seekp(-4096, std::ios::end);
        file << std::string(4096, '\xff');
    }
    auto store = open_mail_store(root / "fresh");
    ASSERT_TRUE(store);
    ASSERT_TRUE(salvage_rows(**store, old_file));
    Connection db = open_file(root / "fresh" / "mail.sqlite");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM account"), 1);
    const auto drafts = count(db, "SELECT COUNT(*) FROM draft");
    // One lost page costs only a few drafts. The bounds leave room for how rows fall onto pages:
    // more than 150 shows that the rows read before the damage were kept, fewer than 200 that the
    // damage was really met.
    EXPECT_GT(drafts, 150);
    EXPECT_LT(drafts, 200);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM draft WHERE id = 'd001'"), 1);
}

TEST_F(Store, OpenFailuresCarryTheirKind)
{
    // A plain file stands where the folder should be, so opening fails before SQLite is involved
    // and the error is of the File kind.
    std::ofstream(root / "not-a-folder") << "x";
    auto on_file = open_mail_store(root / "not-a-folder");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error().kind, StoreErrorKind::File);
    EXPECT_TRUE(on_file.error().sentence().starts_with("A file beside the mail database failed: "))
        << on_file.error().sentence();

    // The application state sets such a file aside by its SQLite code.
    std::filesystem::create_directory(root / "garbage");
    std::ofstream(root / "garbage" / "mail.sqlite") << std::string(4096, 'x');
    auto garbage = open_mail_store(root / "garbage");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind, StoreErrorKind::Database);
    // The header of the file is not that of a database. The code has to survive in the error,
    // since the Database kind alone does not tell this case from a locked one.
    EXPECT_EQ(garbage.error().sqlite_primary_code(), 26); // SQLITE_NOTADB
    EXPECT_TRUE(garbage.error().sentence().starts_with("The mail database failed: "));
}

TEST_F(Store, InMemoryReadWaitsForTheRunningWrite)
{
    auto store = MailStore::open_in_memory();
    ASSERT_TRUE(store);
    std::latch write_started(1);
    std::thread writer([&] {
        auto written =
            (*store)->write_transaction([&](Connection& db) -> std::expected<void, StoreError> {
                auto inserted =
                    from_sql(db.execute("INSERT INTO blockedSender VALUES ('x@y.org', 0)"));
                // Comes after the insert, so the read below starts while the transaction is still
                // open, and before the result is checked, so that a failed insert cannot leave the
                // main thread waiting. The sleep keeps the write running long enough for the two
                // to overlap.
                write_started.count_down();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!inserted)
                    return std::unexpected(inserted.error());
                return {};
            });
        EXPECT_TRUE(written);
    });
    write_started.wait();
    // Runs on the writer's connection, as an in-memory store has no other, and so has to wait
    // until the transaction is over. It then counts the one committed row.
    auto counted = (*store)->read_transaction([](Connection& db) {
        return from_sql(db.query_value<std::int64_t>("SELECT COUNT(*) FROM blockedSender"));
    });
    writer.join();
    EXPECT_EQ(counted.value_or(-1), 1);
}

namespace {

// `rounds` write transactions of 25 rows of 16 KB each into a table of their own: about 100
// pages of log per transaction.
void fill_scratch(const MailStore& store, int rounds)
{
    // Made only if missing, so later calls on the same database add to the rows already there and
    // the expected totals can be summed over calls.
    auto made = store.write_transaction([](Connection& db) {
        return from_sql(db.execute_batch("CREATE TABLE IF NOT EXISTS scratch (body TEXT)"));
    });
    ASSERT_TRUE(made);
    for (int round = 0; round < rounds; ++round) {
        auto filled =
            store.write_transaction([&](Connection& db) -> std::expected<void, StoreError> {
                // 25 rows of 16,000 bytes are 400,000 bytes, which is about 98 pages of 4,096
                // bytes before SQLite's own overhead. The tests below reckon the length of the log
                // from this.
                for (int i = 0; i < 25; ++i)
                    if (auto put = db.execute("INSERT INTO scratch (body) VALUES (?)",
                                              std::string(16'000, static_cast<char>('a' + i)));
                        !put)
                        return std::unexpected(StoreError(put.error()));
                return {};
            });
        ASSERT_TRUE(filled) << filled.error().sentence();
    }
}

// Counts only rows of full length, so a shortened one shows as missing. The result is -1 while the
// table does not exist, which the closing test expects on its first opening.
std::int64_t scratch_rows(const MailStore& store)
{
    return store
        .read_transaction([](Connection& db) {
            return from_sql(db.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM scratch WHERE length(body) = 16000"));
        })
        .value_or(-1);
}

// The scratch rows of a copy of the database file made without its log.
std::int64_t rows_without_the_log(const std::filesystem::path& root)
{
    // SQLite looks for a log by the name of the database file, and there is none beside the copy.
    // What can be counted in it are just the rows that a checkpoint has already brought into the
    // file itself.
    const auto copy = root / "copy.sqlite";
    // copy_file fails when the target exists, so a copy from an earlier call has to go first.
    std::filesystem::remove(copy);
    std::filesystem::copy_file(root / database_file_name, copy);
    auto alone = Connection::open(copy.string(), OpenFlags::ReadOnly);
    EXPECT_TRUE(alone);
    return alone ? count(*alone, "SELECT COUNT(*) FROM scratch") : -1;
}

// Waits at most 400 times 25 ms, ten seconds, and then returns without complaint; the checks of
// the caller show whether the work was done.
void wait_for_checkpoint_thread(const MailStore& store)
{
    for (int waited = 0; waited < 400 && store.background_checkpoint_pending(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

} // namespace

TEST_F(Store, TheLogIsCopiedBackOnItsOwnThreadAndStaysBounded)
{
    auto store = open_mail_store(root);
    ASSERT_TRUE(store);
    const auto file = root / database_file_name;
    const auto log = root / (std::string(database_file_name) + "-wal");
    const auto before = std::filesystem::file_size(file);

    // About 48 MB through the log by a writer that leaves the thread time between commits:
    // the thread alone copies it back, and the log starts over once it has, long before the
    // writer's own threshold.
    for (int round = 0; round < 120; ++round) {
        // Waiting before each round means the thread has nothing left to do when the next commit
        // comes, so the log can start over instead of growing.
        wait_for_checkpoint_thread(**store);
        fill_scratch(**store, 1);
    }
    wait_for_checkpoint_thread(**store);
    EXPECT_GT((*store)->background_checkpoints(), 0u);
    // 120 rounds of 400,000 bytes are 48,000,000, and 40 << 20 is 41,943,040: most of the rows
    // must be in the file itself. The log may not reach 8 << 20, or 8,388,608 bytes, which is
    // about a sixth of what went through it.
    EXPECT_GT(std::filesystem::file_size(file), before + (40u << 20));
    EXPECT_LT(std::filesystem::file_size(log), 8u << 20);

    // About 96 MB more by a writer far faster than the disk: nothing is lost, and the copied
    // pages are the file's own.
    fill_scratch(**store, 240);
    wait_for_checkpoint_thread(**store);
    // Only a lower bound, the 3,000 rows of the first part: how much of the fast second part has
    // been copied depends on timing. Read together with its log, the store must have all 9,000.
    EXPECT_GE(rows_without_the_log(root), 120 * 25);
    EXPECT_EQ(scratch_rows(**store), 360 * 25);
}

// A reader's old snapshot keeps every checkpoint from copying past it, so the log outgrows the
// writer's threshold; once the reader is gone, the writer's next commit copies all of it back
// itself, while the thread is asked for nothing.
TEST_F(Store, ALongLogIsCopiedBackByTheWriterItself)
{
    auto store = open_mail_store(root);
    ASSERT_TRUE(store);
    const auto file = root / database_file_name;
    fill_scratch(**store, 1);
    auto reader = Connection::open(file.string(), OpenFlags::ReadOnly);
    ASSERT_TRUE(reader);
    // A plain BEGIN takes no snapshot yet; the SELECT after it does. Without that read the reader
    // would hold nothing back and the log could start over during the rounds that follow.
    ASSERT_TRUE(reader->execute_batch("BEGIN"));
    EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM scratch"), 25);
    // About 33,000 pages: past the writer's threshold of 32,000.
    fill_scratch(**store, 330);
    ASSERT_TRUE(reader->execute_batch("COMMIT"));
    wait_for_checkpoint_thread(**store);

    // One more commit, now that nothing holds the log back. The exact total of 332 times 25, from
    // 1, 330 and 1 rounds, means that the rows of this last commit are in the file too.
    fill_scratch(**store, 1);
    wait_for_checkpoint_thread(**store);
    EXPECT_EQ(rows_without_the_log(root), 332 * 25);
}

TEST_F(Store, ClosingWhileTheLogIsCopiedBackLosesNothing)
{
    for (int opening = 1; opening <= 3; ++opening) {
        auto store = open_mail_store(root);
        ASSERT_TRUE(store) << store.error().sentence();
        // The first opening finds no scratch table and gets -1. Each round of the loop adds 30
        // times 25, or 750 rows, so the second opening must find 750 and the third 1,500.
        ASSERT_EQ(scratch_rows(**store), opening == 1 ? -1 : (opening - 1) * 30 * 25);
        // Enough to ask for a checkpoint, then closed at once.
        fill_scratch(**store, 30);
    }
    auto store = open_mail_store(root);
    ASSERT_TRUE(store);
    EXPECT_EQ(scratch_rows(**store), 3 * 30 * 25);
}

// A write that finds no room fails with its sentence and changes nothing; once there is room
// again, the next write on the same store goes through. The file size limit stands in for a
// full disk, in a child so that the limit stays there.
TEST_F(Store, AWriteWithoutRoomFailsAndTheNextOneWorksOnceThereIsRoom)
{
    auto insert = [](const MailStore& store, std::string address) {
        return store.write_transaction([&](Connection& db) -> std::expected<void, StoreError> {
            if (auto done = db.execute("INSERT INTO blockedSender VALUES (?, 0)", address); !done)
                return std::unexpected(StoreError(done.error()));
            return {};
        });
    };
    // The store is closed again before the fork. An open SQLite connection must not be carried
    // into a child process, so the child opens a store of its own.
    ASSERT_TRUE(insert(**open_mail_store(root), "kept@x.org"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writing past the file size limit sends SIGXFSZ, which ends the process by default.
        // Ignored, it lets the write return an error instead, which SQLite can pass on as it would
        // with a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        auto store = open_mail_store(root);
        rlimit limit{600'000, 600'000};
        if (!store || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(2);
        auto big =
            (*store)->write_transaction([](Connection& db) -> std::expected<void, StoreError> {
                for (int i = 0; i < 2000; ++i) {
                    if (auto done = from_sql(db.execute("INSERT INTO blockedSender VALUES (?, 0)",
                                                        std::string(300, 'a') + std::to_string(i)));
                        !done)
                        return std::unexpected(done.error());
                }
                return {};
            });
        // The child has its own exit code for each step, as its test messages would not reach the
        // parent: 2 for the preparation, 3 for a large write that went through or failed with
        // another sentence.
        if (big || !big.error().sentence().starts_with("The mail database failed: "))
            ::_exit(3);
        limit = {RLIM_INFINITY, RLIM_INFINITY};
        (void)::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(insert(**store, "later@x.org") ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    Connection db = open_file(root / "mail.sqlite");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM blockedSender"), 2);
    EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check").value_or(""), "ok");
}
