// Folder synchronisation and replay on exact server answers a real server will not give:
// no UIDNEXT, failing downloads, refusals of each kind.

#include "../imap/fake_session.hpp"
#include "fake_mail_server.hpp"
#include "imap/messages.hpp"
#include "store/rule_queries.hpp"
#include "support/run_task.hpp"
#include "sync/engine.hpp"
#include "sync/folder_sync.hpp"
#include "sync/jobs.hpp"
#include "sync/replay.hpp"
#include "sync/watcher.hpp"
#include "sync/worker.hpp"
#include "sync_fixture.hpp"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace wh;
using namespace wh::sync;
using imap::ImapError;

namespace {

// Answers scripted by the test; everything else fails as unscripted.
class ScriptedServer : public test::FakeMailServer {
public:
    imap::FolderStatus status;
    std::vector<std::uint32_t> from_asked;
    Summaries new_summaries;
    Summaries first_summaries;
    imap::FlagMap flags;
    std::deque<std::expected<imap::FetchedBody, ImapError>> bodies;
    std::expected<UidMap, ImapError> move_result = UidMap{};
    std::vector<std::tuple<Uids, std::string, std::string>> moves;
    Uids found;
    std::map<std::string, Uids> found_by_id; // when every Message-ID asked for is here
    Summaries found_summaries;               // what a fetch of found uids gives
    bool flags_fail = false;                 // the next flag read loses the connection
    bool search_fails = false;               // the next search loses the connection


    asio::awaitable<std::expected<imap::FolderStatus, ImapError>> open_folder(std::string) override
    {
        record("open_folder");
        co_return status;
    }
    asio::awaitable<std::expected<Summaries, ImapError>>
    fetch_summaries_from(std::uint32_t first_uid) override
    {
        record("fetch_summaries_from");
        from_asked.push_back(first_uid);
        co_return new_summaries;
    }
    asio::awaitable<std::expected<Summaries, ImapError>>
    fetch_summaries_in_range(std::uint32_t, std::uint32_t) override
    {
        record("fetch_summaries_in_range");
        co_return first_summaries;
    }
    asio::awaitable<std::expected<imap::FlagMap, ImapError>>
    fetch_flags_in_range(std::uint32_t, std::uint32_t) override
    {
        record("fetch_flags_in_range");
        if (flags_fail) {
            flags_fail = false;
            co_return std::unexpected(ImapError::sentence(""));
        }
        co_return flags;
    }
    asio::awaitable<std::expected<imap::FlagMap, ImapError>>
    fetch_flags_for_uids(Uids uids) override
    {
        record("fetch_flags_for_uids");
        imap::FlagMap held;
        for (const auto uid : uids)
            if (flags.contains(uid))
                held[uid] = flags.at(uid);
        co_return held;
    }
    asio::awaitable<std::expected<imap::FetchedBody, ImapError>> fetch_body(std::uint32_t,
                                                                            std::string) override
    {
        record("fetch_body");
        auto next = std::move(bodies.front());
        bodies.pop_front();
        co_return next;
    }
    asio::awaitable<std::expected<UidMap, ImapError>>
    move_messages(Uids uids, std::string source, std::string destination) override
    {
        record("move_messages");
        moves.emplace_back(std::move(uids), std::move(source), std::move(destination));
        co_return move_result;
    }
    asio::awaitable<std::expected<Uids, ImapError>>
    find_uids_by_message_id(std::vector<std::string> ids, std::string) override
    {
        record("find_uids_by_message_id");
        if (std::exchange(search_fails, false))
            co_return std::unexpected(ImapError::sentence(""));
        if (ids.empty() || !std::ranges::all_of(ids, [&](const std::string& id) {
                return found_by_id.contains(id);
            }))
            co_return found;
        std::set<std::uint32_t> uids;
        for (const auto& id : ids)
            uids.insert(found_by_id.at(id).begin(), found_by_id.at(id).end());
        co_return Uids(uids.begin(), uids.end());
    }
    asio::awaitable<std::expected<Summaries, ImapError>>
    fetch_summaries_for_uids(Uids uids) override
    {
        record("fetch_summaries_for_uids");
        Summaries out;
        for (const auto& summary : found_summaries)
            if (std::ranges::find(uids, summary.uid) != uids.end())
                out.push_back(summary);
        co_return out;
    }
};

class SyncOnScript : public test::SyncDatabase {
protected:
    void SetUp() override
    {
        SyncDatabase::SetUp();
        settings.action_grace = std::chrono::nanoseconds(0);
        store::StoredAccount row;
        row.id = account;
        shared = std::make_shared<WorkerShared>(
            row, settings, imap::Credential::password("secret"), sync_store,
            std::make_shared<imap::MailServerConnector>(), [](AccountStatus) {},
            [this](std::vector<std::string> ids) { announced.push_back(std::move(ids)); }, [] {});
        shared->clock = clock;
    }

    template <class T> T run(asio::awaitable<T> task)
    {
        return test::run_task(runtime, std::move(task));
    }

    store::StoredFolder row_of(const std::string& name)
    {
        return **sync_store->folder_by_id(folder_id(name));
    }
    std::vector<std::string> notices() { return shared->control.lock()->notices; }

    // One mail rule: mail from Anna goes to the archive.
    void archive_annas_mail()
    {
        core::MailRule rule;
        rule.id = "rule-1";
        rule.name = "Anna to archive";
        rule.conditions = {{core::RuleField::from, core::RuleMatch::contains, "anna@example.org"}};
        rule.actions = {core::action::Archive{}};
        ASSERT_TRUE(store::save_mail_rules(*db, std::vector{rule}));
    }

    // Runs the account's worker over `session` until its status leaves the steps (at most
    // 20 s), and answers every status it showed; `requested_after` gets the folders still asked
    // for then.
    std::vector<AccountStatus>
    run_worker_until_settled(const store::StoredAccount& row,
                             std::shared_ptr<imap::MailServer> session,
                             const std::set<std::string>& requested = {},
                             std::set<std::string>* requested_after = nullptr)
    {
        std::mutex mutex;
        std::vector<AccountStatus> statuses;
        auto worker_shared = std::make_shared<WorkerShared>(
            row, settings, imap::Credential::password("secret"), sync_store,
            std::make_shared<imap::MailServerConnector>(),
            [&](AccountStatus status) {
                std::lock_guard lock(mutex);
                statuses.push_back(std::move(status));
            },
            [](std::vector<std::string>) {}, [] {});
        worker_shared->clock = clock;
        worker_shared->control.lock()->requested_folders = requested;
        if (auto slot = worker_shared->worker_session.try_lock())
            **slot = std::move(session);
        auto worker = runtime.spawn(run_account_worker(runtime, worker_shared));
        const auto settled = [&] {
            std::lock_guard lock(mutex);
            return !statuses.empty() && statuses.back().kind != AccountStatus::Kind::Step;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!settled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        worker.abort();
        if (requested_after)
            *requested_after = worker_shared->control.lock()->requested_folders;
        std::lock_guard lock(mutex);
        return statuses;
    }

    // The worker's first pass over `server_side`, whose folders hold message 1, with the folder
    // "Shared" asked for.
    std::vector<AccountStatus>
    first_pass_asking_for_shared(const std::shared_ptr<ScriptedServer>& server_side)
    {
        server_side->status = {1, 2, 1};
        server_side->flags = {{1, {}}};
        store::StoredAccount row;
        row.id = account;
        return run_worker_until_settled(row, server_side, {folder_id("Shared")});
    }

    // The account, signing in as "joe" at `server_side`.
    store::StoredAccount account_at(const test::FakeImapServer& server_side) const
    {
        store::StoredAccount row;
        row.id = account;
        row.configuration.provider = store::MailProvider::custom;
        row.configuration.username = "joe";
        row.configuration.imap = {"127.0.0.1", server_side.port(),
                                  core::ConnectionSecurity::none};
        return row;
    }

    // Watches the inbox of the account at `server_side`, the shortest wait between attempts
    // 50 ms, until five connections were made there (at most 10 s); returns when each was made.
    std::vector<std::chrono::steady_clock::time_point>
    watch_connections(const test::FakeImapServer& server_side,
                      std::shared_ptr<WorkerShared>& watched)
    {
        auto quick = settings;
        quick.watch_retry_base = std::chrono::milliseconds(50);
        watched = std::make_shared<WorkerShared>(
            account_at(server_side), quick, imap::Credential::password("secret"), sync_store,
            std::make_shared<imap::MailServerConnector>(), [](AccountStatus) {},
            [](std::vector<std::string>) {}, [] {});
        auto watcher = runtime.spawn(watch_for_new_mail(watched, folder_id("INBOX"), "INBOX"));
        std::vector<std::chrono::steady_clock::time_point> connected;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (connected.size() < 5 && std::chrono::steady_clock::now() < deadline) {
            while (int(connected.size()) < server_side.accepted())
                connected.push_back(std::chrono::steady_clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        watcher.abort();
        return connected;
    }

    // The inbox as an earlier pass left it, these messages stored with their bodies; older
    // mail is still to come while `older` holds.
    void synced_inbox(const std::vector<mime::MessageSummary>& summaries,
                      std::optional<std::int64_t> backfill_below, bool older)
    {
        ingest("INBOX", summaries);
        sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1, backfillBelowUID = ?, "
            "olderOnServer = ?, historyComplete = ? WHERE id = ?",
            backfill_below, older, !older, folder_id("INBOX"));
        sql("UPDATE message SET isBodyLoaded = 1 WHERE folderID = ?", folder_id("INBOX"));
    }

    // The worker's own connection first: it is lost, and the worker waits before it tries
    // again. Every later connection refuses the sign-in.
    static std::vector<std::vector<std::string>> lost_then_refused()
    {
        const std::vector<std::string> refusal = {
            "S:* OK ready", "C:A1 LOGIN", "S:A1 NO [AUTHENTICATIONFAILED] Authentication failed.",
            "CLOSE"};
        std::vector<std::vector<std::string>> scripts = {{"S:* OK ready", "CLOSE"}};
        scripts.insert(scripts.end(), 6, refusal);
        return scripts;
    }

    // An engine whose account signs in at `server_side`; returns once the worker's first
    // connection was made there. The script loses that connection, and the worker waits long
    // before it tries again, so whatever connects next is a job.
    std::unique_ptr<SyncEngine> engine_after_lost_connection(test::FakeImapServer& server_side)
    {
        const auto row = account_at(server_side);
        auto patient = settings;
        patient.first_retry_delay = std::chrono::seconds(10);
        auto engine =
            std::make_unique<SyncEngine>(runtime, patient, sync_store,
                                         std::make_shared<imap::MailServerConnector>(),
                                         [](SyncEvent) {});
        engine->start_account(row, imap::Credential::password("secret"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server_side.accepted() < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return engine;
    }

    platform::Runtime runtime;
    SyncSettings settings;
    std::shared_ptr<WorkerShared> shared;
    ScriptedServer server;
    std::vector<std::vector<std::string>> announced;
};

TEST_F(SyncOnScript, NewMailIsFetchedWhenTheServerGivesNoUidNext)
{
    ingest("INBOX", {summary(5)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    server.status = {1, 0, 2};
    server.new_summaries = {summary(6, 2'000)};
    server.flags = {{5, {}}, {6, {}}};
    server.bodies.emplace_back(imap::FetchedBody{});
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(server.from_asked, (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(row_of("INBOX").highestUID, 6u);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], (std::vector<std::string>{message_id("INBOX", 6)}));

    // A UIDNEXT that shows nothing new asks for nothing.
    server.status = {1, 7, 2};
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(server.from_asked.size(), 1u);
}

// A message the server reports with a UID at or above the UIDNEXT it gave for the folder is not
// one the folder held when it was opened: filed with that UID it would stand above every UID
// the server hands out next, and no new mail would be asked for again.
TEST_F(SyncOnScript, AUidAboveTheFoldersUidNextDoesNotStopNewMail)
{
    ingest("INBOX", {summary(5)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    server.status = {1, 7, 2};
    server.new_summaries = {summary(6, 2'000), summary(4'000'000'000u, 3'000)};
    server.flags = {{5, {}}, {6, {}}};
    server.bodies.emplace_back(imap::FetchedBody{});
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(row_of("INBOX").highestUID, 6u);

    server.status = {1, 8, 3};
    server.new_summaries = {summary(7, 4'000)};
    server.flags = {{5, {}}, {6, {}}, {7, {}}};
    server.bodies.emplace_back(imap::FetchedBody{});
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(server.from_asked, (std::vector<std::uint32_t>{6, 7}));
    EXPECT_EQ(row_of("INBOX").highestUID, 7u);
}

// A first download that brings a uid above the folder's UIDNEXT: the folder must not count as
// renumbered, and start over, at every synchronisation after it.
TEST_F(SyncOnScript, AFirstDownloadAboveUidNextDoesNotStartTheFolderOverAgain)
{
    sql("UPDATE folder SET uidValidity = 1 WHERE id = ?", folder_id("INBOX"));
    server.status = {1, 5, 2};
    server.first_summaries = {summary(3, 2'000), summary(9, 3'000)};
    server.flags = {{3, {}}, {9, {}}};
    for (int run_number = 0; run_number < 2; ++run_number)
        ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(server.count("fetch_summaries_in_range"), 1u);
    EXPECT_EQ(row_of("INBOX").highestUID, 3u);
}

// A SELECT without UIDVALIDITY tells nothing about the folder's UIDs: the stored messages and
// the user's changes waiting for the server stay. Only a different UIDVALIDITY starts over.
TEST_F(SyncOnScript, OnlyAChangedUidValidityStartsTheFolderOver)
{
    auto ids = ingest("INBOX", {summary(1), summary(2)});
    sql("UPDATE folder SET uidValidity = 7, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    queue(ids[0], "archive");
    sql("UPDATE message SET isSeen = 1, hasPendingFlags = 1 WHERE id = ?", ids[1]);
    server.flags = {{1, {}}, {2, {}}};
    for (std::uint32_t validity : {0u, 7u}) {
        server.status = {validity, 3, 2};
        ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX")))) << validity;
        EXPECT_EQ(row_of("INBOX").uidValidity, 7u) << validity;
        EXPECT_EQ(action_of(ids[0]), "archive") << validity;
        EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", ids[1]),
                  1)
            << validity;
    }
    server.status = {8, 3, 2};
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(row_of("INBOX").uidValidity, 8u);
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ?", folder_id("INBOX")),
        0);
}

// A folder numbered anew hands out new uids for mail the user has seen already. That mail is not
// new: a rule that filed it away once must not take it out of the inbox again after the user
// moved it back, and it is not announced a second time. Only the mail that arrived meanwhile is.
TEST_F(SyncOnScript, MailHeldBeforeARenumberingIsNotNewMailAgain)
{
    ingest("INBOX", {summary(1, 1'000), summary(2, 2'000)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    archive_annas_mail();

    // The same message at a new uid.
    auto again = [](std::uint32_t uid, std::uint32_t before, std::int64_t date_ms) {
        auto s = summary(uid, date_ms);
        s.messageID = summary(before, date_ms).messageID;
        return s;
    };
    server.status = {2, 14, 3};
    server.first_summaries = {again(11, 1, 1'000), again(12, 2, 2'000), summary(13, 3'000)};
    server.flags = {{11, {}}, {12, {}}, {13, {}}};
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(row_of("INBOX").uidValidity, 2u);
    ASSERT_EQ(server.moves.size(), 1u);
    EXPECT_EQ(std::get<0>(server.moves[0]), (std::vector<std::uint32_t>{13}));
    EXPECT_FALSE(action_of(message_id("INBOX", 11)));
    EXPECT_FALSE(action_of(message_id("INBOX", 12)));
    for (const auto& ids : announced)
        for (const auto& id : ids)
            EXPECT_EQ(id, message_id("INBOX", 13));
}

// Renumbered mail the server hands back only as stand-ins (its details couldn't be read): the
// user's waiting changes still go on it, each on its own message, whether it came with the
// newest mail or was looked up.
TEST_F(SyncOnScript, WaitingChangesGoBackOnMailThatReturnsAsStandIns)
{
    ingest("Archive", {summary(1, 1'000), summary(2, 2'000)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("Archive"));
    queue(message_id("Archive", 1), "trash", 5);
    sql("UPDATE message SET isFlagged = 1, hasPendingFlags = 1 WHERE id = ?",
        message_id("Archive", 2));
    server.status = {2, 14, 2};
    server.first_summaries = {imap::unreadable_message_summary(12)};
    server.found = {11, 12};
    server.found_by_id = {{*summary(1, 1'000).messageID, {11}},
                          {*summary(2, 2'000).messageID, {12}}};
    server.found_summaries = {imap::unreadable_message_summary(11)};
    server.flags = {{11, {}}, {12, {}}};
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("Archive"))));
    EXPECT_EQ(row_of("Archive").uidValidity, 2u);
    EXPECT_EQ(action_of(message_id("Archive", 11)), "trash");
    EXPECT_FALSE(action_of(message_id("Archive", 12)));
    EXPECT_EQ(value<std::int64_t>("SELECT isFlagged + hasPendingFlags FROM message WHERE id = ?",
                                  message_id("Archive", 12)),
              2);
    EXPECT_EQ(value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?",
                                  message_id("Archive", 11)),
              0);
}

// A waiting change whose message the server's search places above every uid it handed out: the
// message is not stored there, and the folder still asks for its new mail.
TEST_F(SyncOnScript, AWaitingChangeLookedUpFarAboveTheFolderDoesNotStopNewMail)
{
    ingest("INBOX", {summary(1, 1'000), summary(2, 2'000)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    queue(message_id("INBOX", 1), "archive");
    server.status = {2, 14, 1};
    server.first_summaries = {summary(13, 3'000)};
    server.found_by_id = {{*summary(1, 1'000).messageID, {4'000'000'000u}}};
    auto made_up = summary(4'000'000'000u, 1'000);
    made_up.messageID = summary(1, 1'000).messageID;
    server.found_summaries = {made_up};
    server.flags = {{13, {}}};
    server.bodies.emplace_back(imap::FetchedBody{});
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(row_of("INBOX").highestUID, 13u);

    server.status = {2, 15, 2};
    server.new_summaries = {summary(14, 4'000)};
    server.flags = {{13, {}}, {14, {}}};
    server.bodies.emplace_back(imap::FetchedBody{});
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(server.from_asked, (std::vector<std::uint32_t>{14}));
    EXPECT_EQ(row_of("INBOX").highestUID, 14u);
}

// The server numbers the inbox anew while the rules' moves are carried out in the run: the
// run's uids name other messages now, so nothing more is read by them (flags, bodies); the next
// run starts the folder over.
TEST_F(SyncOnScript, AnInboxNumberedAnewWhileRulesRunIsReadNoFurther)
{
    struct Renumbering : ScriptedServer {
        asio::awaitable<std::expected<imap::FolderStatus, ImapError>>
        open_folder(std::string) override
        {
            record("open_folder");
            co_return count("open_folder") == 1 ? status : imap::FolderStatus{2, 9, 3};
        }
    } renumbering;
    ingest("INBOX", {summary(1, 1'000), summary(2, 2'000)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    archive_annas_mail();
    renumbering.status = {1, 4, 3};
    renumbering.new_summaries = {summary(3, 3'000)};
    renumbering.flags = {{1, {true, true, true}}, {2, {true, true, true}}};
    ASSERT_TRUE(run(sync_one_folder(*shared, renumbering, row_of("INBOX"))));
    EXPECT_EQ(renumbering.count("fetch_flags_in_range"), 0u);
    EXPECT_EQ(renumbering.count("fetch_body"), 0u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE isSeen = 1"), 0);
    EXPECT_TRUE(renumbering.moves.empty());
}

TEST_F(SyncOnScript, AFailedDownloadIsSkippedAndTheRestStillArrive)
{
    ingest("INBOX", {summary(1)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    server.status = {1, 4, 3};
    server.new_summaries = {summary(2, 2'000), summary(3, 3'000)};
    server.flags = {{1, {}}, {2, {}}, {3, {}}};
    server.bodies.emplace_back(std::unexpected(ImapError::sentence("")));
    imap::FetchedBody body;
    body.plainText = "hello";
    server.bodies.emplace_back(body);
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].size(), 2u);
    EXPECT_EQ(value<std::int64_t>("SELECT isBodyLoaded FROM message WHERE id = ?",
                                  message_id("INBOX", 2)),
              0);
    EXPECT_EQ(value<std::int64_t>("SELECT isBodyLoaded FROM message WHERE id = ?",
                                  message_id("INBOX", 3)),
              1);
}

// New mail stored by a run that then lost the connection is announced by the next run: it is
// new to the store no more, and used to go unannounced for good.
TEST_F(SyncOnScript, NewMailOfARunCutShortIsAnnouncedByTheNext)
{
    ingest("INBOX", {summary(1)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    server.status = {1, 4, 3};
    // Message 3 was read elsewhere before it arrived here.
    server.new_summaries = {summary(2, 2'000), summary(3, 3'000, true)};
    server.flags = {{1, {}}, {2, {}}, {3, {true, false, false}}};
    server.flags_fail = true;
    EXPECT_FALSE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_TRUE(announced.empty());

    server.new_summaries.clear();
    for (int i = 0; i < 2; ++i)
        server.bodies.emplace_back(imap::FetchedBody{});
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(announced, (std::vector<std::vector<std::string>>{{message_id("INBOX", 2)}}));
    // Announced once only.
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(announced.size(), 1u);
}

// New inbox mail stored by a run that then lost the connection before the rules ran goes
// through the rules in the next run, and only once: it is new to the store no more, and used
// to stay in the inbox whatever the rules said.
TEST_F(SyncOnScript, NewMailOfARunCutShortBeforeTheRulesIsRuledByTheNext)
{
    ingest("INBOX", {summary(1, 1'000), summary(2, 2'000)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    archive_annas_mail();
    // A waiting change on the older message: after the inbox is numbered anew it is looked up on
    // the server, and that search loses the connection once the new mail is stored.
    queue(message_id("INBOX", 1), "trash", 5);
    auto again = summary(12, 2'000);
    again.messageID = summary(2, 2'000).messageID;
    server.status = {2, 14, 3};
    server.first_summaries = {again, summary(13, 3'000)};
    server.flags = {{12, {}}, {13, {}}};
    server.search_fails = true;
    EXPECT_FALSE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(row_of("INBOX").highestUID, 13u);
    EXPECT_FALSE(action_of(message_id("INBOX", 13)));

    server.bodies.emplace_back(imap::FetchedBody{});
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    ASSERT_EQ(server.moves.size(), 1u);
    EXPECT_EQ(std::get<0>(server.moves[0]), (std::vector<std::uint32_t>{13}));
    // The message back from before the numbering is no new mail for the rules.
    EXPECT_FALSE(action_of(message_id("INBOX", 12)));

    // Back in the inbox with nothing queued, it is not ruled a second time.
    sql("UPDATE message SET pendingAction = NULL WHERE id = ?", message_id("INBOX", 13));
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(server.moves.size(), 1u);
    EXPECT_FALSE(action_of(message_id("INBOX", 13)));
}

// New inbox mail stored by a run cut short before the rules and the announcement is ruled and
// announced, once, even when the program starts again in between: the worker's memory of it
// went with the program, so the rules never saw that mail and it was never announced.
TEST_F(SyncOnScript, NewMailOfARunCutShortOutlivesARestart)
{
    ingest("INBOX", {summary(1, 1'000)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    archive_annas_mail();
    // After the inbox is numbered anew the waiting change is looked up on the server, and that
    // search loses the connection once the new mail is stored.
    queue(message_id("INBOX", 1), "trash", 5);
    server.status = {2, 14, 3};
    server.first_summaries = {summary(12, 2'000), summary(13, 3'000, true)};
    server.flags = {{12, {}}, {13, {true, false, false}}};
    server.search_fails = true;
    EXPECT_FALSE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    ASSERT_TRUE(server.moves.empty());

    *shared->control.lock() = WorkerControl{}; // the program starts again
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    ASSERT_EQ(server.moves.size(), 1u);
    EXPECT_EQ(std::get<0>(server.moves[0]), (std::vector<std::uint32_t>{12, 13}));
    // The message read elsewhere is ruled but not announced.
    EXPECT_EQ(announced, (std::vector<std::vector<std::string>>{{message_id("INBOX", 12)}}));

    // Back in the inbox with nothing queued, they are neither ruled nor announced again.
    sql("UPDATE message SET pendingAction = NULL WHERE folderID = ?", folder_id("INBOX"));
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(server.moves.size(), 1u);
    EXPECT_EQ(announced.size(), 1u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM newMailWaiting"), 0);
}

// New inbox mail is stored and kept waiting for the rules and the announcement in one
// transaction: when keeping it fails, the mail is not stored either, and the next run takes it
// as new. It used to be stored first and kept apart, and a failure (or the program ending)
// between the two left it stored, new no more, and never ruled or announced.
TEST_F(SyncOnScript, NewMailIsStoredOnlyTogetherWithWhatItWaitsFor)
{
    ingest("INBOX", {summary(1, 1'000)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("INBOX"));
    archive_annas_mail();
    auto from_bob = summary(3, 3'000);
    from_bob.from = {"Bob", "bob@example.net"};
    server.status = {1, 4, 3};
    server.new_summaries = {summary(2, 2'000), from_bob};
    server.flags = {{1, {}}, {2, {}}, {3, {}}};
    sql("CREATE TRIGGER keepingFails BEFORE INSERT ON newMailWaiting "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_FALSE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message"), 1);
    EXPECT_EQ(row_of("INBOX").highestUID, 1u);

    sql("DROP TRIGGER keepingFails");
    for (int i = 0; i < 2; ++i)
        server.bodies.emplace_back(imap::FetchedBody{});
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("INBOX"))));
    ASSERT_EQ(server.moves.size(), 1u);
    EXPECT_EQ(std::get<0>(server.moves[0]), (std::vector<std::uint32_t>{2}));
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_NE(std::ranges::find(announced[0], message_id("INBOX", 3)), announced[0].end());
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM newMailWaiting"), 0);
}

TEST_F(SyncOnScript, AFolderWithoutServerMessagesSkipsTheFlagCheck)
{
    sql("UPDATE folder SET uidValidity = 1 WHERE id = ?", folder_id("Junk"));
    server.status = {1, 1, 0};
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("Junk"))));
    EXPECT_EQ(server.count("fetch_flags_in_range"), 0u);
    EXPECT_TRUE(shared->control.lock()->flag_checks.empty());
    EXPECT_TRUE(row_of("Junk").lastSyncedAt);
}

TEST_F(SyncOnScript, RefusalsOfEachKindBecomeNoticesAndUndoTheGroup)
{
    auto ids = ingest("Sent", {summary(1), summary(2)});
    auto archived = ingest("Archive", {summary(9)});
    queue(ids[0], "inbox");
    queue(ids[1], "junk");
    server.move_result = std::unexpected(ImapError::move_refused());
    ASSERT_TRUE(run(apply_pending_actions(*shared, server)));
    EXPECT_EQ(notices(), (std::vector{fmt_imap_error(ImapError::move_refused()),
                                      fmt_imap_error(ImapError::move_refused())}));
    EXPECT_FALSE(action_of(ids[0]));
    EXPECT_FALSE(action_of(ids[1]));

    // A refused restore leaves the message where the server put it: its row goes.
    sql("UPDATE message SET pendingAction = 'restore', pendingSince = 0, movedToFolder = "
        "'Archive', "
        "movedToUID = 9 WHERE id = ?",
        ids[0]);
    server.flags = {{9, {}}};
    server.move_result = std::unexpected(ImapError::server_refused("[CANNOT] No."));
    ASSERT_TRUE(run(apply_pending_actions(*shared, server)));
    EXPECT_EQ(notices().back(), "The server wouldn't move 1 message back to Sent, so it's still "
                                "where it was moved to. It said: [CANNOT] No.");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE id = ?", ids[0]), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE id = ?", archived[0]), 1);

    // Other failures end the run and keep the queue.
    queue(ids[1], "trash");
    server.move_result = std::unexpected(ImapError::sentence(""));
    auto failed = run(apply_pending_actions(*shared, server));
    ASSERT_FALSE(failed);
    EXPECT_EQ(sync_error_sentence(failed.error()), reconnect_sentence);
    EXPECT_EQ(action_of(ids[1]), "trash");
}

// An undo whose message went to a folder the server has numbered anew since: the recorded uid
// now names another message there, so the message is found by its Message-ID, and the folder's
// rows stored under the old numbering are left for its next synchronisation to start over.
TEST_F(SyncOnScript, AnUndoIntoAFolderNumberedAnewFindsTheMessageByMessageId)
{
    auto ids = ingest("INBOX", {summary(1)});
    ingest("Archive", {summary(9), summary(33)});
    sql("UPDATE folder SET uidValidity = 1 WHERE id = ?", folder_id("Archive"));
    sql("UPDATE message SET pendingAction = 'restore', pendingSince = 0, movedToFolder = "
        "'Archive', movedToUID = 9 WHERE id = ?",
        ids[0]);
    server.status = {2, 40, 2};
    server.found = {33};
    auto there = summary(33);
    there.messageID = summary(1).messageID;
    server.found_summaries = {there};
    ASSERT_TRUE(run(apply_pending_actions(*shared, server)));
    ASSERT_EQ(server.moves.size(), 1u);
    EXPECT_EQ(std::get<0>(server.moves[0]), (std::vector<std::uint32_t>{33}));
    EXPECT_EQ(std::get<1>(server.moves[0]), "Archive");
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ?",
                                  folder_id("Archive")),
              2);

    // Once the folder has started over, no move into it names an old uid any more.
    auto filed = ingest("INBOX", {summary(2)});
    sql("UPDATE message SET pendingAction = 'moved', pendingSince = 0, movedToFolder = 'Archive', "
        "movedToUID = 9 WHERE id = ?",
        filed[0]);
    ASSERT_TRUE(sync_store->reset_folder(folder_id("Archive"), 2));
    EXPECT_EQ(action_of(filed[0]), "moved");
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM message WHERE id = ? AND movedToUID IS NULL "
                            "AND movedToFolder = 'Archive'",
                            filed[0]),
        1);
}

// A server that restarts between two queued actions: the second stays queued through every
// failed reconnect and goes out once the server is back.
TEST_F(SyncOnScript, AQueuedActionSurvivesServerRestartsUntilTheServerTakesIt)
{
    auto ids = ingest("INBOX", {summary(1), summary(2)});
    queue(ids[0], "archive", clock->now_ms() - 60'000);
    queue(ids[1], "trash", clock->now_ms() - 50'000);
    const auto caps = "IMAP4rev1 SPECIAL-USE IDLE MOVE UIDPLUS";
    auto moved = [&](std::uint32_t uid, std::string destination, std::uint32_t new_uid) {
        return test::then(
            test::signed_in(caps),
            {"C:A4 SELECT \"INBOX\"", "S:* 2 EXISTS", "S:A4 OK [READ-WRITE] done",
             "C:A5 SELECT \"INBOX\"", "S:* 2 EXISTS", "S:A5 OK [READ-WRITE] done",
             "C:A6 UID MOVE " + std::to_string(uid) + " \"" + destination + "\"",
             "S:* OK [COPYUID 7 " + std::to_string(uid) + " " + std::to_string(new_uid) + "] moved",
             "S:* 1 EXPUNGE", "S:A6 OK done"});
    };
    auto first = moved(1, "Archive", 31);
    first.push_back("C:A7 "); // the next group's first command: then the restart
    first.push_back("CLOSE");
    auto back = moved(2, "Trash", 12);
    back.push_back("HOLD");
    test::Fake fake({first, {"CLOSE"}, {"CLOSE"}, back});
    test::FakeMailServer real(fake.session);

    // The restart: the archive went out, the trash meets a server that is down.
    for (int pass = 0; pass < 2; ++pass) {
        auto failed = run(apply_pending_actions(*shared, real));
        ASSERT_FALSE(failed) << pass;
        EXPECT_EQ(action_of(ids[0]), "moved");
        EXPECT_EQ(action_of(ids[1]), "trash") << pass;
        EXPECT_TRUE(notices().empty()) << notices().front();
    }
    auto taken = run(apply_pending_actions(*shared, real));
    ASSERT_TRUE(taken) << sync_error_sentence(taken.error());
    EXPECT_EQ(action_of(ids[1]), "moved");
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(fake.server.mismatches().empty()) << fake.server.mismatches().front();
    EXPECT_EQ(fake.server.accepted(), 4);
}

// Only the server's own refusal of the action settles it with a notice; failures to reach the
// server keep it queued, and so does a refusal the server itself calls passing (the mailbox in
// use elsewhere, a part of the server down), without holding back the rest of the pass.
TEST_F(SyncOnScript, OnlyARefusalOfTheServerEndsAQueuedAction)
{
    enum Outcome { fails, settled, kept };
    struct Case {
        ImapError error;
        Outcome outcome;
    } cases[] = {
        {ImapError::retry_later("Lost the connection while signing in. WrenHollow will try "
                                "again."),
         fails},
        {ImapError::retry_later("The server can't sign you in just now. WrenHollow will try "
                                "again."),
         fails},
        {ImapError::sentence("The mail server didn't answer in time."), fails},
        {ImapError::retry_later("The server refused: [NONEXISTENT] No such folder"), settled},
        {ImapError::retry_later(std::string(imap::unsendable_name_sentence)), settled},
        {ImapError::server_refused("[CANNOT] No."), settled},
        {ImapError::server_refused("[INUSE] Mailbox is locked, try again later."), kept},
        {ImapError::server_refused("[unavailable] Backend down."), kept},
        {ImapError::retry_later("The server refused: [INUSE] Mailbox is in use."), kept},
        {ImapError::server_refused("[THROTTLED] Account exceeded command limits."), kept},
        {ImapError::server_refused("No [INUSE] here."), settled},
    };
    auto ids = ingest("INBOX", {summary(1)});
    for (const auto& c : cases) {
        queue(ids[0], "junk");
        shared->control.lock()->notices.clear();
        server.move_result = std::unexpected(c.error);
        auto outcome = run(apply_pending_actions(*shared, server));
        EXPECT_EQ(bool(outcome), c.outcome != fails) << c.error.text;
        EXPECT_EQ(action_of(ids[0]).has_value(), c.outcome != settled) << c.error.text;
        EXPECT_EQ(notices().size(), c.outcome == settled ? 1u : 0u) << c.error.text;
    }
}

TEST_F(SyncOnScript, RestoresFoundMissingAndMovesToTheSameFolder)
{
    auto ids = ingest("INBOX", {summary(1), summary(2), summary(3), summary(4)});
    auto copies = ingest("Archive", {summary(41)});
    // Moved back by its known uid; the copy in the archive goes with it.
    sql("UPDATE message SET pendingAction = 'restore', pendingSince = 0, movedToFolder = "
        "'Archive', movedToUID = 41 WHERE id = ?",
        ids[0]);
    // Unknown uid and not found by Message-ID, or a known uid the folder no longer holds: it is
    // "moved" again, and the user hears it.
    sql("UPDATE message SET pendingAction = 'restore', pendingSince = 0, movedToFolder = "
        "'Archive' WHERE id = ?",
        ids[1]);
    sql("UPDATE message SET pendingAction = 'restore', pendingSince = 0, movedToFolder = "
        "'Archive', movedToUID = 42 WHERE id = ?",
        ids[3]);
    // Already where it should go: nothing is sent and the action clears.
    queue(ids[2], "inbox");
    server.flags = {{41, {}}};
    server.move_result = ScriptedServer::UidMap{{41, 7}};
    auto received = run(apply_pending_actions(*shared, server));
    ASSERT_TRUE(received);
    ASSERT_EQ(server.moves.size(), 1u);
    EXPECT_EQ(server.moves[0], (std::tuple{test::FakeMailServer::Uids{41}, std::string("Archive"),
                                           std::string("INBOX")}));
    // Both rows the uid did not settle are looked for in one search.
    EXPECT_EQ(server.count("find_uids_by_message_id"), 1u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE id = ?", copies[0]), 0);
    // The row brought back stays, hidden, as the record of the copy the user put in the Inbox.
    EXPECT_EQ(value<std::string>("SELECT pendingAction || ' ' || movedToFolder || ' ' || "
                                 "movedToUID FROM message WHERE id = ?",
                                 ids[0]),
              "moved INBOX 7");
    EXPECT_EQ(action_of(ids[1]), "moved");
    EXPECT_EQ(action_of(ids[3]), "moved");
    EXPECT_EQ(notices(), std::vector<std::string>{"Couldn't move 2 messages back to INBOX: they're "
                                                  "no longer in Archive on the server."});
    EXPECT_FALSE(action_of(ids[2]));
    // The folder it went to is checked too, so it shows wherever the server keeps it.
    ASSERT_EQ(received->size(), 2u);
    EXPECT_EQ((*received)[0].name, "INBOX");
    EXPECT_EQ((*received)[1].name, "Archive");
    // Moving back asks for a quick pass.
    EXPECT_TRUE(shared->control.lock()->wake_request);
}

TEST_F(SyncOnScript, NothingDueLeavesThePushTimeAlone)
{
    ingest("INBOX", {summary(1)});
    queue(message_id("INBOX", 1), "moved");
    ASSERT_TRUE(run(apply_pending_actions(*shared, server)));
    ASSERT_TRUE(run(push_flag_changes(*shared, server)));
    EXPECT_FALSE(shared->control.lock()->last_push_at);
    EXPECT_TRUE(server.call_names().empty());
}

// Read and flag changes the server refuses because it keeps the folder read-only are given up
// with a notice (they used to be sent again at every pass, for ever), also when the refusal is a
// bare NO on a folder the server opened read-only; a refusal that says nothing of the kind on a
// folder opened for writing keeps the user's change for a later pass.
TEST_F(SyncOnScript, FlagChangesAFolderKeepsReadOnlyAreGivenUpWithANotice)
{
    ingest("Archive", {summary(1)});
    ingest("INBOX", {summary(2)});
    ingest("Junk", {summary(3)});
    sql("UPDATE message SET isSeen = 1, hasPendingFlags = 1");
    test::Fake fake({test::then(test::signed_in(),
                                {"C:A4 SELECT \"Archive\"", "S:A4 OK [READ-WRITE] done",
                                 "C:A5 UID STORE 1 +FLAGS.SILENT (\\Seen)", "S:A5 NO Not now.",
                                 "C:A6 SELECT \"INBOX\"", "S:A6 OK [READ-ONLY] done",
                                 "C:A7 UID STORE 2 +FLAGS.SILENT (\\Seen)",
                                 "S:A7 NO [READ-ONLY] Mailbox is read-only.",
                                 "C:A8 SELECT \"Junk\"", "S:A8 OK [READ-ONLY] done",
                                 "C:A9 UID STORE 3 +FLAGS.SILENT (\\Seen)",
                                 "S:A9 NO Permission denied", "HOLD"})});
    ASSERT_TRUE(run(push_flag_changes(*shared, *fake.session)));
    const auto pending = [&](const std::string& id) {
        return value<std::int64_t>("SELECT hasPendingFlags FROM message WHERE id = ?", id);
    };
    EXPECT_EQ(pending(message_id("Archive", 1)), 1);
    EXPECT_EQ(pending(message_id("INBOX", 2)), 0);
    EXPECT_EQ(pending(message_id("Junk", 3)), 0);
    EXPECT_EQ(notices(), (std::vector<std::string>{
                             "The server keeps INBOX read-only, so it didn't take the read and "
                             "flag changes on 1 message there. It said: [READ-ONLY] Mailbox is "
                             "read-only.",
                             "The server keeps Junk read-only, so it didn't take the read and "
                             "flag changes on 1 message there. It said: Permission denied"}));
}

// The server the worker's session talks to for a pass over the inbox alone.
class InboxOnlyServer : public ScriptedServer {
public:
    asio::awaitable<std::expected<imap::FolderList, ImapError>> list_server_folders() override
    {
        record("list_server_folders");
        co_return imap::FolderList{{"INBOX", FolderRole::inbox}};
    }
};

// Lists `listed`, and will not open the folders of `refusals`.
class RefusingServer : public ScriptedServer {
public:
    asio::awaitable<std::expected<imap::FolderList, ImapError>> list_server_folders() override
    {
        record("list_server_folders");
        co_return listed;
    }
    asio::awaitable<std::expected<imap::FolderStatus, ImapError>>
    open_folder(std::string name) override
    {
        record("open_folder");
        record("open " + name);
        if (auto refusal = refusals.find(name); refusal != refusals.end())
            co_return std::unexpected(refusal->second);
        co_return status;
    }
    imap::FolderList listed;
    std::map<std::string, ImapError> refusals;
};

// A folder the user looked at that the server will not open (no right to read it, say) does
// not fail every later pass, and the whole account with it: it is asked for no more.
TEST_F(SyncOnScript, ARequestedFolderTheServerWillNotOpenIsLeftOut)
{
    synced_inbox({summary(1)}, std::nullopt, false);
    auto server_side = std::make_shared<RefusingServer>();
    server_side->listed = {{"INBOX", FolderRole::inbox}, {"Shared", FolderRole::other}};
    server_side->refusals = {
        {"Shared", ImapError::retry_later("The server refused: [NOPERM] Permission denied")}};
    const auto statuses = first_pass_asking_for_shared(server_side);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().kind, AccountStatus::Kind::Idle) << statuses.back().text;
    EXPECT_EQ(server_side->count("fetch_flags_in_range"), 1u);
}

// A sent or drafts folder the server will not open (refused, or a name the session cannot send)
// is left for the pass and the user told why, while the other folders are synchronised: it used
// to fail every pass, and no folder after it was synchronised again. Its messages stay, and the
// body downloads and the older mail leave it alone.
TEST_F(SyncOnScript, ARoleFolderTheServerWillNotOpenDoesNotHoldBackTheOthers)
{
    const auto refused = ImapError::server_refused("[NOPERM] Permission denied");
    const auto unsendable = ImapError::retry_later(std::string(imap::unsendable_name_sentence));
    synced_inbox({summary(1)}, std::nullopt, false);
    ingest("Sent", {summary(5)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("Sent"));
    sql("INSERT INTO folder (id, accountID, name, role) VALUES (?, ?, 'Shared', 'other')",
        folder_id("Shared"), account);
    auto server_side = std::make_shared<RefusingServer>();
    server_side->listed = {{"INBOX", FolderRole::inbox},
                           {"Sent", FolderRole::sent},
                           {"Drafts", FolderRole::drafts},
                           {"Shared", FolderRole::other}};
    server_side->refusals = {{"Sent", refused}, {"Drafts", unsendable}};
    const auto statuses = first_pass_asking_for_shared(server_side);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().kind, AccountStatus::Kind::Failed) << statuses.back().text;
    EXPECT_EQ(statuses.back().text,
              joined_notices({sync_error_sentence(SyncError::from_server(refused)),
                              sync_error_sentence(SyncError::from_server(unsendable))}));
    EXPECT_EQ(server_side->count("open Shared"), 1u);
    EXPECT_EQ(server_side->count("open Sent"), 1u);
    EXPECT_EQ(server_side->count("fetch_body"), 0u);
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ?",
                                  folder_id("Sent")),
              1);
    EXPECT_FALSE(row_of("Sent").historyComplete);
}

// An inbox the server refuses, in passes that then fail on another folder: the account shows
// why once, however many passes it took to get through, instead of one more copy of the
// same sentence for every failed pass piling up until a pass gets through.
TEST_F(SyncOnScript, ARefusedFolderIsToldOnceHoweverManyPassesFail)
{
    const auto pass = test::then(
        test::signed_in("IMAP4rev1"),
        {"C:A4 LIST \"\" *", "S:* LIST () \"/\" INBOX", "S:* LIST () \"/\" Sent", "S:A4 OK",
         "C:A5 SELECT \"INBOX\"", "S:A5 NO [NOPERM] Permission denied", "C:A6 SELECT \"Sent\"",
         "CLOSE"});
    const auto again = test::then(test::signed_in("IMAP4rev1"), {"C:A4 SELECT \"Sent\"", "CLOSE"});
    std::vector<test::Script> scripts;
    for (int i = 0; i < 20; ++i) {
        scripts.push_back(pass);
        scripts.push_back(again);
    }
    test::FakeImapServer server_side(scripts);
    auto quick = settings;
    quick.first_retry_delay = std::chrono::milliseconds(10);
    quick.retry_schedule = {std::chrono::milliseconds(10)};
    auto worker_shared = std::make_shared<WorkerShared>(
        account_at(server_side), quick, imap::Credential::password("secret"), sync_store,
        std::make_shared<imap::MailServerConnector>(), [](AccountStatus) {},
        [](std::vector<std::string>) {}, [] {});
    auto worker = runtime.spawn(run_account_worker(runtime, worker_shared));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_side.accepted() < 7 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    worker.abort();
    ASSERT_GE(server_side.accepted(), 7);
    const auto told = worker_shared->control.lock()->notices;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told.front().find("Permission denied"), std::string::npos) << told.front();
}

// The back-fill asks for messages below the oldest stored uid: a folder the server has numbered
// anew since the pass synchronised it holds other messages there, which must not join the old
// ones. The next synchronisation starts the folder over.
TEST_F(SyncOnScript, TheBackFillLeavesAFolderNumberedAnewSinceItsSynchronisation)
{
    class Renumbering : public InboxOnlyServer {
    public:
        asio::awaitable<std::expected<imap::FolderStatus, ImapError>>
        open_folder(std::string) override
        {
            record("open_folder");
            auto answer = status;
            if (++opened > 1)
                answer.uid_validity = 2;
            co_return answer;
        }
        int opened = 0;
    };
    synced_inbox({summary(10), summary(11), summary(12)}, 10, true);
    auto inbox = std::make_shared<Renumbering>();
    inbox->status = {1, 13, 12};
    inbox->flags = {{10, {}}, {11, {}}, {12, {}}};

    store::StoredAccount row;
    row.id = account;
    const auto statuses = run_worker_until_settled(row, inbox);
    ASSERT_FALSE(statuses.empty());
    ASSERT_NE(statuses.back().kind, AccountStatus::Kind::Step);
    EXPECT_EQ(inbox->count("fetch_newest_summaries"), 0u);
    EXPECT_EQ(row_of("INBOX").historyComplete, false);
    EXPECT_EQ(statuses.back().kind, AccountStatus::Kind::Idle) << statuses.back().text;
}

// Opening a conversation downloads the bodies of its messages: once the server refuses the
// sign-in, the others are not tried one refused sign-in after another.
TEST_F(SyncOnScript, ABodyDownloadWhoseSignInIsRefusedTriesNoFurtherMessage)
{
    test::FakeImapServer server_side(lost_then_refused());
    const auto ids = ingest("INBOX", {summary(1), summary(2), summary(3), summary(4)});
    auto engine = engine_after_lost_connection(server_side);
    ASSERT_EQ(server_side.accepted(), 1);

    run(fetch_message_body(*engine, ids));
    EXPECT_EQ(server_side.accepted(), 2);
}

// One refused sign-in stands for the account: the commands the user goes on giving (opening
// mail, marking it read, checking a folder) do not each try the password once more, and the
// worker hears of the refusal at once to ask the user for the password.
TEST_F(SyncOnScript, ASignInRefusedToOneJobIsNotTriedAgainByTheNext)
{
    test::FakeImapServer server_side(lost_then_refused());
    const auto ids = ingest("INBOX", {summary(1), summary(2)});
    sql("UPDATE message SET isSeen = 1, hasPendingFlags = 1 WHERE id = ?", ids[0]);
    auto engine = engine_after_lost_connection(server_side);
    ASSERT_EQ(server_side.accepted(), 1);

    const std::vector<std::string> one = {ids[1]};
    run(fetch_message_body(*engine, one));
    ASSERT_EQ(server_side.accepted(), 2);
    run(push_flag_changes_now(*engine, account));
    run(check_folder(*engine, folder_id("INBOX")));
    run(fetch_message_body(*engine, one));
    EXPECT_EQ(server_side.accepted(), 2);

    auto control = engine->account_handle(account)->shared->control.lock();
    ASSERT_TRUE(control->sign_in_failure);
    EXPECT_EQ(control->sign_in_failure->message, "The server rejected the user name or password.");
    ASSERT_TRUE(control->wake_request);
    EXPECT_TRUE(control->wake_request->full_pass);
}

// A server that names no UIDVALIDITY when the drafts folder is opened has said nothing about
// its uids: the message a sent draft was opened from still goes, here and on the server.
TEST_F(SyncOnScript, ADraftsOriginGoesFromAFolderOpenedWithoutUidValidity)
{
    test::FakeImapServer server_side(
        {{"S:* OK ready", "CLOSE"},
         test::then(test::signed_in("IMAP4rev1 UIDPLUS"),
                    {"C:A4 SELECT \"Drafts\"", "S:* 3 EXISTS", "S:A4 OK [READ-WRITE] done",
                     "C:A5 SELECT \"Drafts\"", "S:A5 OK",
                     "C:A6 UID STORE 2 +FLAGS.SILENT (\\Deleted)", "S:A6 OK",
                     "C:A7 UID EXPUNGE 2", "S:A7 OK", "HOLD"})});
    ingest("Drafts", {summary(1), summary(2)});
    sql("UPDATE folder SET uidValidity = 7 WHERE id = ?", folder_id("Drafts"));
    auto engine = engine_after_lost_connection(server_side);
    ASSERT_EQ(server_side.accepted(), 1);

    run(remove_draft_origin(*engine, {account, folder_id("Drafts"), 7, 2}));
    EXPECT_TRUE(server_side.mismatches().empty()) << server_side.mismatches().front();
    const auto sent = server_side.received();
    EXPECT_NE(std::ranges::find(sent, "A7 UID EXPUNGE 2"), sent.end());
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM message WHERE folderID = ?",
                                  folder_id("Drafts")),
              1);
}

// A job that took the account before it was removed (a search waiting for the pass to end,
// say) finds it gone: it does not sign in with the removed account's password.
TEST_F(SyncOnScript, AJobOfARemovedAccountDoesNotSignIn)
{
    test::FakeImapServer server_side(lost_then_refused());
    ingest("INBOX", {summary(1)});
    auto engine = engine_after_lost_connection(server_side);
    ASSERT_EQ(server_side.accepted(), 1);
    auto handle = engine->account_handle(account);
    run(engine->stop_account(account));

    core::SearchQuery query;
    query.words = {"anything"};
    EXPECT_EQ(run(run_server_search(handle, query, "anything", {FolderRole::inbox}, 10)),
              std::nullopt);
    EXPECT_FALSE(run(check_folder_now(*handle->shared, folder_id("INBOX"))));
    EXPECT_EQ(run(append_to_server_folder(handle, FolderRole::drafts, "Subject: x\r\n\r\nx\r\n",
                                          true, true)),
              std::nullopt);
    EXPECT_EQ(server_side.accepted(), 1);
    // Nor does it report on the account: a removed one would show again, and a restarted one
    // would show the old job's outcome over its new worker's.
    EXPECT_FALSE(engine->account_sync_states().contains(account));
}

// The watcher does not sign in again once the account's sign-in was refused elsewhere: it
// ends, and the worker starts a new one after the user signed in.
TEST_F(SyncOnScript, TheWatcherDoesNotTryARefusedSignInAgain)
{
    test::FakeImapServer server_side(lost_then_refused());
    const auto row = account_at(server_side);
    auto watched = std::make_shared<WorkerShared>(
        row, settings, imap::Credential::password("secret"), sync_store,
        std::make_shared<imap::MailServerConnector>(), [](AccountStatus) {},
        [](std::vector<std::string>) {}, [] {});
    watched->control.lock()->sign_in_failure = SignInFailure{"Refused.", std::nullopt};
    auto watcher = runtime.spawn(watch_for_new_mail(watched, folder_id("INBOX"), "INBOX"));
    EXPECT_TRUE(run(watcher.join()));
    EXPECT_EQ(server_side.accepted(), 0);
}

// A server that accepts the watch and drops it at once is not signed in to again and again at
// the shortest wait: only a watch that stood a while counts as working.
TEST_F(SyncOnScript, AWatchThatEndsAtOnceIsRetriedEverMoreSlowly)
{
    const auto dropped = test::then(test::inbox_open(), {"C:A5 IDLE", "S:+ idling", "CLOSE"});
    test::FakeImapServer server_side(std::vector<test::Script>(100, dropped));
    std::shared_ptr<WorkerShared> watched;
    const auto connected = watch_connections(server_side, watched);
    ASSERT_EQ(connected.size(), 5u);
    // The fifth watch follows four that ended at once: 50 ms doubled three times.
    EXPECT_GE(connected[4] - connected[3], std::chrono::milliseconds(380));
}

// An inbox the server refuses to open (no right to read it, say) is watched again only on the
// watch's growing waits, and the refusals never wake the worker; meanwhile the worker's passes
// synchronise the other folders.
TEST_F(SyncOnScript, AnInboxTheServerWillNotOpenIsWatchedAgainEverMoreSlowly)
{
    const auto refused = test::then(
        test::signed_in(), {"C:A4 SELECT \"INBOX\"", "S:A4 NO [NOPERM] Permission denied",
                            "C:A5 LOGOUT", "S:* BYE", "S:A5 OK", "CLOSE"});
    test::FakeImapServer server_side(std::vector<test::Script>(100, refused));
    std::shared_ptr<WorkerShared> watched;
    const auto connected = watch_connections(server_side, watched);
    ASSERT_EQ(connected.size(), 5u);
    EXPECT_GE(connected[1] - connected[0], std::chrono::milliseconds(45));
    EXPECT_GE(connected[4] - connected[3], std::chrono::milliseconds(380));
    EXPECT_FALSE(watched->control.lock()->wake_request);
    EXPECT_FALSE(watched->control.lock()->sign_in_failure);

    // The worker leaves the refused inbox for its pass and still synchronises the sent folder.
    synced_inbox({summary(1)}, std::nullopt, false);
    ingest("Sent", {summary(5)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1 WHERE id = ?", folder_id("Sent"));
    auto worker_side = std::make_shared<RefusingServer>();
    worker_side->listed = {{"INBOX", FolderRole::inbox}, {"Sent", FolderRole::sent}};
    worker_side->refusals = {{"INBOX", ImapError::server_refused("[NOPERM] Permission denied")}};
    const auto statuses = first_pass_asking_for_shared(worker_side);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().kind, AccountStatus::Kind::Failed) << statuses.back().text;
    EXPECT_EQ(worker_side->count("open Sent"), 1u);
    EXPECT_EQ(worker_side->count("open INBOX"), 1u);
}

// A sign-in the server refuses while bodies are downloaded ahead of need ends the pass as the
// refusal it is: signing in again for every further message counts as one failed sign-in after
// another, which makes servers lock the account or the address out.
TEST_F(SyncOnScript, ASignInRefusedDuringThePrefetchIsTriedOnceAndEndsThePass)
{
    const std::vector<std::string> refusal = {
        "S:* OK ready", "C:A1 LOGIN", "S:A1 NO [AUTHENTICATIONFAILED] Authentication failed.",
        "CLOSE"};
    test::FakeImapServer refusing(std::vector<std::vector<std::string>>(6, refusal));
    ingest("INBOX", {summary(1), summary(2), summary(3), summary(4)});
    sql("UPDATE folder SET uidValidity = 1, lastSyncedAt = 1, olderOnServer = 0, "
        "historyComplete = 1 WHERE id = ?",
        folder_id("INBOX"));

    auto inbox = std::make_shared<InboxOnlyServer>();
    inbox->status = {1, 5, 4};
    inbox->flags = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
    // The first download loses the connection; every later one must sign in anew.
    inbox->bodies.emplace_back(std::unexpected(ImapError::sentence("")));

    const auto row = account_at(refusing);
    const auto statuses = run_worker_until_settled(row, inbox);
    ASSERT_FALSE(statuses.empty());
    ASSERT_NE(statuses.back().kind, AccountStatus::Kind::Step);
    EXPECT_EQ(refusing.accepted(), 1);
    EXPECT_EQ(statuses.back().kind, AccountStatus::Kind::NeedsSignIn);
    EXPECT_EQ(statuses.back().text, "The server rejected the user name or password.");
}

// Several refusals in one pass are shown together, one a line, so the interface can read each;
// a line break a server or a folder's name brings along never splits a notice.
TEST(AccountNotices, AreJoinedOneALineWithTheirOwnBreaksFlattened)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"A."}, "A."},
        {{"A. It said: NO x", "B. It said: NO y"}, "A. It said: NO x\nB. It said: NO y"},
        {{"out of Odd\r\nName, so", "It said: two\nlines"},
         "out of Odd  Name, so\nIt said: two lines"},
    };
    for (const auto& [notices, shown] : cases)
        EXPECT_EQ(joined_notices(notices), shown);
}

} // namespace

// Exchange refuses a set ending in "*" when the folder holds no message ("NO The specified
// message set is invalid."). A folder emptied elsewhere while new mail came and went is still
// brought up to date: its messages go here too, and no refusal is shown.
TEST_F(SyncOnScript, AnEmptiedFolderThatRefusesStarSetsIsStillBroughtUpToDate)
{
    class RefusesStarWhenEmpty : public InboxOnlyServer {
    public:
        asio::awaitable<std::expected<Summaries, ImapError>>
        fetch_summaries_from(std::uint32_t first_uid) override
        {
            record("fetch_summaries_from");
            from_asked.push_back(first_uid);
            co_return std::unexpected(ImapError::retry_later(
                "The server refused: The specified message set is invalid."));
        }
    };
    synced_inbox({summary(1), summary(2)}, std::nullopt, false);
    auto server_side = std::make_shared<RefusesStarWhenEmpty>();
    server_side->status = {1, 9, 0};
    store::StoredAccount row;
    row.id = account;
    const auto statuses = run_worker_until_settled(row, server_side);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().kind, AccountStatus::Kind::Idle) << statuses.back().text;
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ?", folder_id("INBOX")),
        0);

    // A folder that holds messages and refuses the same is refused as before.
    auto refusing = std::make_shared<RefusesStarWhenEmpty>();
    refusing->status = {1, 9, 1};
    ingest("INBOX", {summary(3)});
    auto synced = run(sync_one_folder(*shared, *refusing, row_of("INBOX")));
    ASSERT_FALSE(synced);
    EXPECT_TRUE(imap::refused_by_server(synced.error().server));
}

// Folder names in raw 8-bit bytes (servers that skip the modified UTF-7 of IMAP) cannot be
// kept as text: the other folders are still synchronised, pass after pass.
TEST_F(SyncOnScript, AFolderNamedInRawBytesDoesNotStopTheAccount)
{
    synced_inbox({summary(1)}, std::nullopt, false);
    auto server_side = std::make_shared<RefusingServer>();
    server_side->listed = {{"INBOX", FolderRole::inbox},
                           {"Caf\xe9", FolderRole::other},
                           {"Caf\xc3\xa9", FolderRole::other}};
    server_side->status = {1, 2, 1};
    server_side->flags = {{1, {}}};
    store::StoredAccount row;
    row.id = account;
    for (int pass = 0; pass < 2; ++pass) {
        const auto statuses = run_worker_until_settled(row, server_side);
        ASSERT_FALSE(statuses.empty());
        for (const auto& status : statuses)
            EXPECT_NE(status.kind, AccountStatus::Kind::Failed) << status.text;
    }
    auto folders = sync_store->list_folders(account);
    ASSERT_TRUE(folders) << folders.error().text;
    std::set<std::string> names;
    for (const auto& folder : *folders)
        names.insert(folder.name);
    EXPECT_TRUE(names.contains("Caf\xc3\xa9"));
    EXPECT_TRUE(names.contains("INBOX"));
}

// A folder the user looked at that the server can't open just now (Gmail's and others'
// "NO [UNAVAILABLE]", a mailbox "[INUSE]" elsewhere) is left for this pass only; a refusal for
// good drops it from the folders asked for.
TEST_F(SyncOnScript, ARequestedFolderTheServerCantOpenJustNowIsAskedForAgain)
{
    synced_inbox({summary(1)}, std::nullopt, false);
    struct Case {
        ImapError refusal;
        bool asked_again;
    } cases[] = {
        {ImapError::retry_later("The server refused: [UNAVAILABLE] Temporary System Error"), true},
        {ImapError::retry_later("The server refused: [INUSE] Mailbox in use"), true},
        {ImapError::retry_later("The server refused: [THROTTLED] Too many requests"), true},
        {ImapError::retry_later("The server refused: [NOPERM] Permission denied"), false},
    };
    for (const auto& c : cases) {
        auto server_side = std::make_shared<RefusingServer>();
        server_side->listed = {{"INBOX", FolderRole::inbox}, {"Shared", FolderRole::other}};
        server_side->refusals = {{"Shared", c.refusal}};
        server_side->status = {1, 2, 1};
        server_side->flags = {{1, {}}};
        store::StoredAccount row;
        row.id = account;
        std::set<std::string> requested;
        const auto statuses =
            run_worker_until_settled(row, server_side, {folder_id("Shared")}, &requested);
        ASSERT_FALSE(statuses.empty());
        EXPECT_NE(statuses.back().kind, AccountStatus::Kind::Step) << c.refusal.text;
        EXPECT_EQ(requested.contains(folder_id("Shared")), c.asked_again) << c.refusal.text;
    }
}

// Exchange may answer a fetch for fewer messages than it was asked for (one it can't turn
// into an answer just then). The message left out lies between stored ones, where neither new
// mail nor older mail is asked for: the flag check, which lists it, brings it in.
TEST_F(SyncOnScript, AMessageLeftOutOfAnAnswerArrivesWithTheNextFlagCheck)
{
    sql("UPDATE folder SET uidValidity = 1 WHERE id = ?", folder_id("Sent"));
    server.status = {1, 6, 5};
    server.first_summaries = {summary(1), summary(2), summary(4), summary(5)};
    server.flags = {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}};
    server.found_summaries = {summary(3)};
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("Sent"))));
    ASSERT_TRUE(run(sync_one_folder(*shared, server, row_of("Sent"))));
    EXPECT_EQ(
        value<std::int64_t>("SELECT COUNT(*) FROM message WHERE folderID = ?", folder_id("Sent")),
        5);
    EXPECT_EQ(server.count("fetch_summaries_for_uids"), 1u);
}
