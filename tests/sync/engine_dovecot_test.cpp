// The engine against the real Dovecot: a first pass, new mail through the watch, a refused
// sign-in, and the jobs commands hand it.

#include "engine_support.hpp"
#include "fake_mail_server.hpp"
#include "forwarding_outbox_store.hpp"
#include "store/drafts.hpp"
#include "support/run_task.hpp"
#include "sync/jobs.hpp"
#include "sync/older_mail.hpp"
#include "sync/outbox_loop.hpp"
#include "sync/watcher.hpp"
#include "sync/worker.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace wh::sync {
namespace {

using namespace std::chrono_literals;
using Kind = AccountSyncState::Kind;
using test::EventLog;

std::int64_t query_int(const store::MailStore& store, const std::string& sql,
                       const std::string& arg = {})
{
    auto value =
        store.read_transaction([&](platform::Connection& db) -> store::StoreResult<std::int64_t> {
            auto result = arg.empty() ? db.query_value<std::int64_t>(sql)
                                      : db.query_value<std::int64_t>(sql, arg);
            if (!result)
                return std::unexpected(store::StoreError(result.error()));
            return *result;
        });
    if (!value)
        throw std::runtime_error(value.error().sentence());
    return *value;
}

void execute(const store::MailStore& store, const std::string& sql, const std::string& arg)
{
    auto done = store.write_transaction([&](platform::Connection& db) -> store::StoreResult<void> {
        if (auto r = db.execute(sql, arg); !r)
            return std::unexpected(store::StoreError(r.error()));
        return {};
    });
    if (!done)
        throw std::runtime_error(done.error().sentence());
}

std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Message-IDs in a server folder, as doveadm reports them.
std::vector<std::string> server_message_ids(const test::DovecotUser& user,
                                            const std::string& folder)
{
    const auto out = test::doveadm({"fetch", "-u", user.name, "hdr.message-id", "mailbox", folder});
    std::vector<std::string> ids;
    std::size_t at = 0;
    while ((at = out.find('<', at)) != std::string::npos) {
        const auto end = out.find('>', at);
        ids.push_back(out.substr(at, end - at + 1));
        at = end;
    }
    return ids;
}

struct Dovecot {
    // Deletes the folder on the server and makes it again: the server numbers it anew.
    void make_folder_anew(const std::string& name)
    {
        test::doveadm({"mailbox", "delete", "-u", user.name, name});
        test::doveadm({"mailbox", "create", "-u", user.name, name});
    }
    using WrapOutbox = std::function<std::shared_ptr<OutboxStore>(std::shared_ptr<OutboxStore>)>;
    explicit Dovecot(SyncSettings settings = test::quick_settings(), std::string password = {},
                     const WrapOutbox& wrap = {})
        : peer(test::peer("dovecot")), user(test::fresh_dovecot_user(peer)),
          account(test::dovecot_account(peer, user)),
          sync_store(std::make_shared<SqliteSyncStore>(store.mail)),
          engine(runtime, std::move(settings), sync_store,
                 std::make_shared<imap::MailServerConnector>(), log.callback(),
                 wrap ? wrap(make_outbox_store(store.mail)) : make_outbox_store(store.mail),
                 build_message())
    {
        if (auto saved = store::save_account(*store.mail, account); !saved)
            throw std::runtime_error(saved.error().sentence());
        if (!password.empty())
            user.password = std::move(password);
    }

    void start() { engine.start_account(account, imap::Credential::password(user.password)); }

    template <class T> T run(asio::awaitable<T> task)
    {
        return test::run_task(runtime, std::move(task), std::chrono::seconds(30));
    }

    std::int64_t count(const std::string& sql, const std::string& arg = {}) const
    {
        return query_int(*store.mail, sql, arg);
    }

    std::string folder_id(const std::string& name) const { return account.id + "/" + name; }

    // Starts the account with one message in Archive, which a folder check lists without its
    // body; its row id.
    std::string archived_without_body(const std::string& subject, const std::string& message_id)
    {
        test::save_to(user, "Archive", test::test_message(subject, message_id));
        start();
        if (!log.wait_for_state(account.id, Kind::idle))
            throw std::runtime_error("the account never settled");
        run(check_folder(engine, folder_id("Archive")));
        const std::string id = folder_id("Archive") + "#1";
        if (count("SELECT isBodyLoaded FROM message WHERE id = ?", id) != 0)
            throw std::runtime_error("the body was there already");
        return id;
    }

    // A fresh connection, counting what is asked of it, as the account's download connection.
    std::shared_ptr<test::FakeMailServer> counted_fetch_session()
    {
        auto& shared = *engine.account_handle(account.id)->shared;
        auto inner =
            shared.connector->open_mail_server(imap_account_of(shared.account), shared.credential);
        if (!run(inner->ensure_connected()))
            throw std::runtime_error("no connection to the server");
        auto fake = std::make_shared<test::FakeMailServer>(inner);
        auto slot = shared.fetch_session.try_lock();
        if (!slot)
            throw std::runtime_error("the download connection is in use");
        **slot = fake;
        return fake;
    }

    // Until every folder of these names is complete and holds `counts` messages.
    bool wait_for_messages(const std::map<std::string, std::int64_t>& counts)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            bool all = true;
            for (const auto& [name, n] : counts)
                all = all && count("SELECT count(*) FROM message WHERE folderID = ?",
                                   folder_id(name)) == n;
            if (all)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Builds a draft's message with the draft's Message-ID prefix and a new suffix each time.
    static BuildOutgoingMessage build_message()
    {
        auto counter = std::make_shared<std::atomic<int>>(0);
        return [counter](const core::Draft& draft, const core::Identity& identity,
                         bool) -> std::expected<std::string, std::string> {
            const auto id = core::draft_message_id_prefix(draft.id) + std::to_string(++*counter) +
                            "@wrenhollow.test>";
            return "From: " + identity.address + "\r\nSubject: " + draft.subject +
                   "\r\nMessage-ID: " + id + "\r\n\r\n" + draft.body + "\r\n";
        };
    }

    EventLog log;
    test::TempStore store;
    test::PeerInfo peer;
    test::DovecotUser user;
    store::StoredAccount account;
    SyncStorePtr sync_store;
    platform::Runtime runtime;
    SyncEngine engine;
};

std::vector<std::string> new_mail_ids(const std::vector<EventLog::Entry>& entries)
{
    std::vector<std::string> ids;
    for (const auto& entry : entries)
        if (const auto* mail = std::get_if<sync_event::NewMail>(&entry.event))
            ids.insert(ids.end(), mail->message_ids.begin(), mail->message_ids.end());
    return ids;
}

TEST(EngineDovecot, FirstPassStoresRoleFoldersBackFillsAndPrefetchesBodies)
{
    auto settings = test::quick_settings();
    settings.first_fetch_inbox = 5;
    settings.backfill_batch = 4;
    Dovecot d(settings);
    for (int i = 0; i < 13; ++i)
        test::save_to(d.user, "INBOX",
                      test::test_message("Inbox " + std::to_string(i),
                                         "<in" + std::to_string(i) + "@wrenhollow.test>"));
    for (int i = 0; i < 3; ++i)
        test::save_to(d.user, "Sent",
                      test::test_message("Sent " + std::to_string(i),
                                         "<sent" + std::to_string(i) + "@wrenhollow.test>"));
    test::save_to(d.user, "Drafts", test::test_message("Draft", "<draft0@wrenhollow.test>"));
    test::save_to(d.user, "Archive", test::test_message("Old", "<old@wrenhollow.test>"));

    d.start();
    ASSERT_TRUE(d.wait_for_messages({{"INBOX", 13}, {"Sent", 3}, {"Drafts", 1}}));
    ASSERT_TRUE(d.log.wait_until([&](const auto& entries) {
        auto state = EventLog::last_state(entries, d.account.id);
        return state && state->kind == Kind::idle &&
               d.count("SELECT count(*) FROM folder WHERE accountID = ? AND historyComplete = 1 "
                       "AND role IN ('inbox', 'sent')",
                       d.account.id) == 2;
    }));
    // Folders that were not asked for are listed but not downloaded.
    EXPECT_EQ(d.count("SELECT count(*) FROM folder WHERE accountID = ?", d.account.id), 6);
    EXPECT_EQ(d.count("SELECT count(*) FROM message WHERE folderID = ?", d.folder_id("Archive")),
              0);
    // Bodies of the first download are prefetched in the same pass, those of back-filled mail
    // in the next one.
    const std::string missing_bodies =
        "SELECT count(*) FROM message m JOIN folder f ON f.id = m.folderID "
        "WHERE f.role IN ('inbox', 'sent') AND m.isBodyLoaded = 0 AND m.accountID = ?";
    EXPECT_EQ(d.count(missing_bodies + " AND (f.role = 'sent' OR m.uid > 8)", d.account.id), 0);
    wake_worker(*d.engine.account_handle(d.account.id)->shared, false, true, false);
    ASSERT_TRUE(
        d.log.wait_until([&](const auto&) { return d.count(missing_bodies, d.account.id) == 0; }));

    // The store had no inbox yet, so the first pass showed its steps at once.
    const auto entries = d.log.entries();
    bool showed_step = false;
    bool mailbox_changed = false;
    for (const auto& entry : entries) {
        if (const auto* states = std::get_if<sync_event::States>(&entry.event))
            showed_step = showed_step || states->states.at(d.account.id).kind == Kind::syncing;
        mailbox_changed =
            mailbox_changed || std::holds_alternative<sync_event::MailboxChanged>(entry.event);
    }
    EXPECT_TRUE(showed_step);
    EXPECT_TRUE(mailbox_changed);
    // Mail that was there before the first pass is not new mail.
    EXPECT_TRUE(new_mail_ids(entries).empty());

    d.run(d.engine.stop_account(d.account.id));
    EXPECT_EQ(d.engine.account_handle(d.account.id), nullptr);
    EXPECT_FALSE(d.engine.account_sync_states().contains(d.account.id));
    // The worker's session said goodbye rather than vanishing (the server notes it shortly
    // after answering).
    const auto logged_out = [&] {
        const auto log = text_of(d.peer.get("LOG"));
        std::size_t at = 0;
        while ((at = log.find("imap(" + d.user.name + ")", at)) != std::string::npos) {
            const auto end = log.find('\n', at);
            if (log.substr(at, end - at).find("Logged out") != std::string::npos)
                return true;
            at = end;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!logged_out() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(logged_out());
}

TEST(EngineDovecot, NewMailReachesTheStoreThroughTheWatch)
{
    Dovecot d;
    test::save_to(d.user, "INBOX", test::test_message("Before", "<before@wrenhollow.test>"));
    d.start();
    ASSERT_TRUE(d.wait_for_messages({{"INBOX", 1}}));
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    // Give the watcher time to settle into its watch.
    std::this_thread::sleep_for(500ms);

    // Periodic passes are an hour apart here, so mail that arrives at all came through the watch.
    test::save_to(d.user, "INBOX", test::test_message("Fresh", "<fresh@wrenhollow.test>"));
    ASSERT_TRUE(
        d.log.wait_until([](const auto& entries) { return !new_mail_ids(entries).empty(); }, 30s));
    const auto ids = new_mail_ids(d.log.entries());
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(d.count("SELECT isBodyLoaded FROM message WHERE id = ?", ids[0]), 1);
}

TEST(EngineDovecot, ARefusedSignInWaitsForTheUser)
{
    Dovecot d(test::quick_settings(), "not-the-password");
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::needsSignIn));
    EXPECT_EQ(EventLog::last_state(d.log.entries(), d.account.id)->text,
              "The server rejected the user name or password.");

    auto& shared = *d.engine.account_handle(d.account.id)->shared;
    // The watcher's and the outbox's wakes do not start a pass.
    const auto before = d.log.entries().size();
    wake_worker(shared, true, false, false);
    wake_worker(shared, false, true, false);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(d.log.entries().size(), before);

    // The user's refresh does: the pass shows its step at once and is refused again.
    wake_worker(shared, true, true, true);
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::syncing, 5s));
    // The server slows down repeated failed sign-ins from one address.
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::needsSignIn, 30s));
}

TEST(EngineDovecot, AFolderCheckDoesNotRepeatARefusedSignIn)
{
    auto settings = test::quick_settings();
    settings.first_retry_delay = 1h; // a second try would outlast the test
    Dovecot d(settings, "not-the-password");
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::needsSignIn));
    auto added =
        d.store.mail->write_transaction([&](platform::Connection& db) -> store::StoreResult<void> {
            if (auto r = db.execute("INSERT INTO folder (id, accountID, name, role) VALUES (?, ?, "
                                    "'INBOX', 'inbox')",
                                    d.folder_id("INBOX"), d.account.id);
                !r)
                return std::unexpected(store::StoreError(r.error()));
            return {};
        });
    ASSERT_TRUE(added);
    d.run(check_folder(d.engine, d.folder_id("INBOX")));
    // Still waiting for the user's sign-in, not shown as a passing failure.
    const auto state = EventLog::last_state(d.log.entries(), d.account.id);
    EXPECT_EQ(state->kind, Kind::needsSignIn);
    EXPECT_EQ(state->text, "The server rejected the user name or password.");
    // A server search is refused the same way and leaves it waiting too.
    core::SearchQuery query;
    query.words = {"anything"};
    EXPECT_EQ(d.run(run_server_search(d.engine.account_handle(d.account.id), query, "anything",
                                      {FolderRole::inbox}, 10)),
              std::nullopt);
    EXPECT_EQ(EventLog::last_state(d.log.entries(), d.account.id)->kind, Kind::needsSignIn);
    // Loading older mail of a folder with nothing stored asks no server, and changes nothing.
    EXPECT_EQ(d.run(load_older_mail(*d.engine.account_handle(d.account.id)->shared,
                                    d.folder_id("INBOX"))),
              0u);
    EXPECT_EQ(EventLog::last_state(d.log.entries(), d.account.id)->kind, Kind::needsSignIn);
}

TEST(EngineDovecot, AWatcherRefusedSignInEndsAndLeavesTheRefusalForTheWorker)
{
    Dovecot d;
    auto shared = std::make_shared<WorkerShared>(
        d.account, test::quick_settings(), imap::Credential::password("not-the-password"),
        d.sync_store, std::make_shared<imap::MailServerConnector>(), [](AccountStatus) {},
        [](std::vector<std::string>) {}, [] {});
    auto watcher = d.runtime.spawn(watch_for_new_mail(shared, d.folder_id("INBOX"), "INBOX"));
    d.run(watcher.join());
    auto control = shared->control.lock();
    ASSERT_TRUE(control->sign_in_failure);
    EXPECT_EQ(control->sign_in_failure->message, "The server rejected the user name or password.");
    ASSERT_TRUE(control->wake_request);
    EXPECT_TRUE(control->wake_request->full_pass);
    EXPECT_FALSE(control->wake_request->user_request);
}

TEST(EngineDovecot, AWorkerFinishingItsPassAfterTheWatcherWasStoppedStartsNoOther)
{
    // Stopping an account aborts the worker, which takes effect only at its next wait, then
    // stops the watcher. A pass that ends in between must not start a watcher that nothing
    // stops any more, signed in with the account's password for as long as the app runs.
    Dovecot d;
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto shared = std::make_shared<WorkerShared>(
        d.account, test::quick_settings(), imap::Credential::password(d.user.password),
        d.sync_store, std::make_shared<imap::MailServerConnector>(),
        [passes](AccountStatus status) {
            if (status.kind == AccountStatus::Kind::Idle)
                ++*passes;
        },
        [](std::vector<std::string>) {}, [] {});
    stop_watcher(*shared);
    auto worker = d.runtime.spawn(run_account_worker(d.runtime, shared));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (*passes == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    worker.abort();
    ASSERT_GT(*passes, 0);
    EXPECT_FALSE(shared->watcher_task.lock()->task);
}

// A clock standing still, so that the quiet time after a push does not depend on how fast the
// server reports; it counts its readings, and the watcher reads it once for each report of a
// flag change or removal it weighs.
class ReportCountingClock final : public platform::Clock {
public:
    std::int64_t now_ms() const override { return 0; }
    std::chrono::steady_clock::time_point steady_now() const override
    {
        ++readings;
        return std::chrono::steady_clock::time_point(1h);
    }
    mutable std::atomic<int> readings = 0;
};

TEST(EngineDovecot, TheWatcherIgnoresFlagReportsRightAfterTheWorkersOwnPush)
{
    Dovecot d;
    test::save_to(d.user, "INBOX", test::test_message("One", "<one@wrenhollow.test>"));
    auto settings = test::quick_settings();
    settings.own_change_quiet = 5s;
    auto shared = std::make_shared<WorkerShared>(
        d.account, settings, imap::Credential::password(d.user.password), d.sync_store,
        std::make_shared<imap::MailServerConnector>(), [](AccountStatus) {},
        [](std::vector<std::string>) {}, [] {});
    auto clock = std::make_shared<ReportCountingClock>();
    shared->clock = clock;
    // The stored inbox lags behind the server, so the watch wakes the worker as soon as it
    // stands: that is the sign that reports will come.
    const std::vector<ServerFolder> inbox = {{"INBOX", FolderRole::inbox}};
    ASSERT_TRUE(d.sync_store->upsert_folders(d.account.id, inbox));
    auto watcher = d.runtime.spawn(watch_for_new_mail(shared, d.folder_id("INBOX"), "INBOX"));
    const auto pending = [&] { return shared->control.lock()->wake_request.has_value(); };
    const auto pushed = [&](std::chrono::seconds ago) {
        auto control = shared->control.lock();
        control->wake_request.reset();
        control->last_push_at = clock->steady_now() - ago;
    };
    const auto wait_until = [](const auto& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return condition();
    };
    ASSERT_TRUE(wait_until(pending));

    // Each report is weighed only after the one before it was dealt with: once the second is
    // being weighed, the first has woken the worker or not.
    pushed(0s);
    const int before = clock->readings;
    test::doveadm({"flags", "add", "-u", d.user.name, "\\Flagged", "mailbox", "INBOX", "all"});
    ASSERT_TRUE(wait_until([&] { return clock->readings > before; }));
    test::doveadm(
        {"flags", "remove", "-u", d.user.name, "\\Flagged", "mailbox", "INBOX", "all"});
    ASSERT_TRUE(wait_until([&] { return clock->readings > before + 1; }));
    EXPECT_FALSE(pending());

    pushed(6s);
    test::doveadm({"flags", "add", "-u", d.user.name, "\\Seen", "mailbox", "INBOX", "all"});
    EXPECT_TRUE(wait_until(pending));

    pushed(0s);
    test::save_to(d.user, "INBOX", test::test_message("Two", "<two@wrenhollow.test>"));
    EXPECT_TRUE(wait_until(pending));
    EXPECT_EQ(shared->control.lock()->wake_request, WakeRequest{});
    watcher.abort();
}

TEST(EngineDovecot, JobsFetchSearchCheckAndPush)
{
    Dovecot d;
    test::save_to(d.user, "INBOX", test::test_message("Hello", "<hello@wrenhollow.test>"));
    test::save_to(d.user, "INBOX", test::test_message("Move me", "<move@wrenhollow.test>"));
    const std::string attachment =
        "Content-Type: multipart/mixed; boundary=b1\r\nMIME-Version: 1.0\r\n";
    test::save_to(d.user, "Archive",
                  test::test_message("Report with zebracorn", "<report@wrenhollow.test>",
                                     "--b1\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
                                     "--b1\r\nContent-Type: text/plain; name=notes.txt\r\n"
                                     "Content-Disposition: attachment; filename=notes.txt\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\n"
                                     "YXR0YWNoZWQgbm90ZXM=\r\n--b1--\r\n",
                                     attachment));
    d.start();
    ASSERT_TRUE(d.wait_for_messages({{"INBOX", 2}}));
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));

    // A folder check downloads a folder no pass has touched, without bodies.
    d.run(check_folder(d.engine, d.folder_id("Archive")));
    ASSERT_EQ(d.count("SELECT count(*) FROM message WHERE folderID = ?", d.folder_id("Archive")),
              1);
    const std::string report = d.folder_id("Archive") + "#1";
    EXPECT_EQ(d.count("SELECT isBodyLoaded FROM message WHERE id = ?", report), 0);
    EXPECT_TRUE(d.engine.account_handle(d.account.id)
                    ->shared->control.lock()
                    ->requested_folders.contains(d.folder_id("Archive")));

    d.run(fetch_message_body(d.engine, {report, "no-such-message"}));
    EXPECT_EQ(d.count("SELECT isBodyLoaded FROM message WHERE id = ?", report), 1);

    auto bytes = d.run(download_attachment(d.engine, report, "2"));
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, "attached notes");
    auto missing = d.run(download_attachment(d.engine, "acct-1/Archive#99", "2"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "This attachment can't be downloaded.");

    // A server search records its hits; a message it finds is downloaded first when missing.
    execute(*d.store.mail, "DELETE FROM message WHERE id = ?", report);
    core::SearchQuery query;
    query.words = {"zebracorn"};
    auto found = d.run(run_server_search(d.engine.account_handle(d.account.id), query, "zebracorn",
                                         {FolderRole::archive}, 10));
    ASSERT_EQ(found, std::optional<std::uint32_t>(1));
    EXPECT_EQ(d.count("SELECT count(*) FROM serverSearchHit WHERE messageRowID = ?", report), 1);
    // A hit among mail that arrived since the folder's last check: the mail before it must
    // still arrive, not be passed over as if the hit were the folder's newest stored mail.
    test::save_to(d.user, "Archive", test::test_message("Filed one", "<filed1@wrenhollow.test>"));
    test::save_to(d.user, "Archive", test::test_message("Filed two", "<filed2@wrenhollow.test>"));
    test::save_to(d.user, "Archive",
                  test::test_message("More zebracorn", "<filed3@wrenhollow.test>"));
    d.run(check_folder(d.engine, d.folder_id("INBOX"))); // the search selects Archive afresh
    found = d.run(run_server_search(d.engine.account_handle(d.account.id), query, "zebracorn",
                                    {FolderRole::archive}, 10));
    ASSERT_EQ(found, std::optional<std::uint32_t>(2));
    d.run(check_folder(d.engine, d.folder_id("Archive")));
    EXPECT_EQ(d.count("SELECT count(*) FROM message WHERE folderID = ?", d.folder_id("Archive")),
              4);

    // Flag changes and queued moves reach the server.
    const std::string hello = d.folder_id("INBOX") + "#1";
    const std::string move = d.folder_id("INBOX") + "#2";
    execute(*d.store.mail, "UPDATE message SET isSeen = 1, hasPendingFlags = 1 WHERE id = ?",
            hello);
    d.run(push_flag_changes_now(d.engine, d.account.id));
    EXPECT_NE(test::doveadm({"fetch", "-u", d.user.name, "flags", "mailbox", "INBOX", "uid", "1"})
                  .find("\\Seen"),
              std::string::npos);
    // A message starred whose flag push failed, then archived: the star goes out before the
    // message leaves, so that it is not sent to the place the message has left.
    execute(*d.store.mail,
            "UPDATE message SET isFlagged = 1, hasPendingFlags = 1, pendingAction = 'archive', "
            "pendingSince = 0 WHERE id = ?",
            move);
    d.run(push_pending_actions(d.engine, d.account.id));
    EXPECT_EQ(server_message_ids(d.user, "INBOX"),
              std::vector<std::string>{"<hello@wrenhollow.test>"});
    const auto archived = server_message_ids(d.user, "Archive");
    EXPECT_NE(std::ranges::find(archived, "<move@wrenhollow.test>"), archived.end());
    EXPECT_NE(test::doveadm({"fetch", "-u", d.user.name, "flags", "mailbox", "Archive", "header",
                             "message-id", "move@wrenhollow.test"})
                  .find("\\Flagged"),
              std::string::npos);
}

// A server that will not run a search (Gmail and others answer NO [BADCHARSET] or BAD to text
// they can't take) fails that search alone; the account stays as it was.
class RefusesSearch : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    asio::awaitable<std::expected<std::vector<std::uint32_t>, imap::ImapError>>
    search_folder(core::SearchQuery, std::string, std::uint32_t) override
    {
        record("search_folder");
        co_return std::unexpected(
            imap::ImapError::retry_later("The server refused: [BADCHARSET] (US-ASCII)"));
    }
};

TEST(EngineDovecot, ASearchTheServerRefusesLeavesTheAccountAlone)
{
    Dovecot d;
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    auto handle = d.engine.account_handle(d.account.id);
    {
        auto slot = handle->shared->worker_session.try_lock();
        ASSERT_TRUE(slot && **slot);
        **slot = std::make_shared<RefusesSearch>(**slot);
    }
    core::SearchQuery query;
    query.words = {"caf\xC3\xA9"};
    auto found = d.run(run_server_search(handle, query, "caf\xC3\xA9", {FolderRole::inbox}, 10));
    EXPECT_EQ(found, std::nullopt);
    EXPECT_EQ(EventLog::last_state(d.log.entries(), d.account.id)->kind, Kind::idle);
}

// A search of file names alone asks the server nothing: no folder is opened or checked for it.
TEST(EngineDovecot, ASearchOfFileNamesAloneLeavesTheServerAlone)
{
    Dovecot d;
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    auto handle = d.engine.account_handle(d.account.id);
    std::shared_ptr<test::FakeMailServer> watched;
    {
        auto slot = handle->shared->worker_session.try_lock();
        ASSERT_TRUE(slot && **slot);
        watched = std::make_shared<test::FakeMailServer>(**slot);
        **slot = watched;
    }
    core::SearchQuery query;
    query.files = {"plan"};
    query.hasAttachment = true;
    auto found = d.run(run_server_search(handle, query, "filename:plan has:attachment",
                                         {FolderRole::inbox, FolderRole::sent}, 10));
    EXPECT_EQ(found, std::optional<std::uint32_t>(0));
    EXPECT_EQ(watched->call_names(), std::vector<std::string>{});
}

// A server whose search names a message far above every uid it handed out, and answers for it.
class SearchMakesUpAUid : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    static constexpr std::uint32_t made_up = 4'000'000'000u;

    asio::awaitable<std::expected<Uids, imap::ImapError>>
    search_folder(core::SearchQuery query, std::string folder, std::uint32_t limit) override
    {
        record("search_folder");
        auto found = co_await inner->search_folder(std::move(query), std::move(folder), limit);
        if (found)
            found->push_back(made_up);
        co_return found;
    }
    asio::awaitable<std::expected<Summaries, imap::ImapError>>
    fetch_summaries_for_uids(Uids uids) override
    {
        record("fetch_summaries_for_uids");
        const bool asked = std::ranges::find(uids, made_up) != uids.end();
        std::erase(uids, made_up);
        auto summaries = co_await inner->fetch_summaries_for_uids(std::move(uids));
        if (summaries && asked) {
            imap::MessageSummary invented;
            invented.uid = made_up;
            invented.messageID = "<made-up@wrenhollow.test>";
            invented.subject = "Made up";
            summaries->push_back(std::move(invented));
        }
        co_return summaries;
    }
};

TEST(EngineDovecot, ASearchHitFarAboveTheFolderDoesNotStopNewMail)
{
    Dovecot d;
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    auto handle = d.engine.account_handle(d.account.id);
    {
        auto slot = handle->shared->worker_session.try_lock();
        ASSERT_TRUE(slot && **slot);
        **slot = std::make_shared<SearchMakesUpAUid>(**slot);
    }
    core::SearchQuery query;
    query.words = {"quillwort"};
    ASSERT_TRUE(d.run(run_server_search(handle, query, "quillwort", {FolderRole::inbox}, 10)));
    EXPECT_LT(d.count("SELECT highestUID FROM folder WHERE id = ?", d.folder_id("INBOX")),
              std::int64_t{SearchMakesUpAUid::made_up});

    test::save_to(d.user, "INBOX", test::test_message("After the search", "<after@wrenhollow.test>"));
    d.run(check_folder(d.engine, d.folder_id("INBOX")));
    EXPECT_EQ(d.count("SELECT count(*) FROM message WHERE messageID = ?", "<after@wrenhollow.test>"),
              1);
}

TEST(EngineDovecot, SavingADraftTwiceKeepsOnlyTheNewestServerCopy)
{
    Dovecot d;
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle))
        << EventLog::last_state(d.log.entries(), d.account.id)->text;

    core::Draft draft;
    draft.id = "Draft-ABC";
    draft.accountId = d.account.id;
    draft.subject = "Plans";
    draft.body = "First version.";
    ASSERT_TRUE(store::upsert_draft(*d.store.mail, draft));
    d.run(save_draft_on_server(d.engine, draft.id));
    auto copies = server_message_ids(d.user, "Drafts");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].rfind("<draft-abc.", 0), 0u);

    d.run(save_draft_on_server(d.engine, draft.id));
    auto after = server_message_ids(d.user, "Drafts");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], copies[0]);
    auto stored = store::load_draft(*d.store.mail, draft.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->serverDraftUid, std::optional<std::int64_t>(2));

    // A draft that is no longer being edited gets no copy.
    draft.state = core::DraftState::queued;
    draft.serverDraftUid = 2;
    draft.serverDraftAccountId = d.account.id;
    ASSERT_TRUE(store::upsert_draft(*d.store.mail, draft));
    d.run(save_draft_on_server(d.engine, draft.id));
    EXPECT_EQ(server_message_ids(d.user, "Drafts"), after);

    d.run(delete_server_draft(d.engine, draft.id, {{d.account.id, 2}, {d.account.id, 2}}));
    EXPECT_TRUE(server_message_ids(d.user, "Drafts").empty());
}

// An outbox store whose first reading of a draft is slow: it answers with what it read only
// after another run has recorded its copy (or two seconds passed), so a later save overtakes it.
class SlowFirstLoad : public test::ForwardingOutboxStore {
public:
    using ForwardingOutboxStore::ForwardingOutboxStore;

    std::expected<std::optional<core::Draft>, std::string>
    load_draft(std::string_view draft_id) override
    {
        auto loaded = inner_->load_draft(draft_id);
        std::unique_lock lock(mutex_);
        if (loads_++ == 0) {
            changed_.notify_all();
            changed_.wait_for(lock, 2s, [&] { return records_ > 0; });
        }
        return loaded;
    }
    std::expected<ServerDraftRecord, std::string>
    set_server_draft_location(std::string_view draft_id, std::string_view account_id,
                              std::uint32_t uid) override
    {
        auto recorded = inner_->set_server_draft_location(draft_id, account_id, uid);
        std::lock_guard lock(mutex_);
        ++records_;
        changed_.notify_all();
        return recorded;
    }
    // Until the first reading of a draft has been made.
    void wait_for_first_load()
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return loads_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int loads_ = 0;
    int records_ = 0;
};

TEST(EngineDovecot, OverlappingSavesOfADraftLeaveItsNewestVersionOnTheServer)
{
    std::shared_ptr<SlowFirstLoad> slow;
    Dovecot d(test::quick_settings(), {}, [&](std::shared_ptr<OutboxStore> inner) {
        slow = std::make_shared<SlowFirstLoad>(std::move(inner));
        return slow;
    });
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle))
        << EventLog::last_state(d.log.entries(), d.account.id)->text;

    core::Draft draft;
    draft.id = "draft-overlap";
    draft.accountId = d.account.id;
    draft.subject = "Plans";
    draft.body = "First version.";
    ASSERT_TRUE(store::upsert_draft(*d.store.mail, draft));
    auto first = d.runtime.spawn(save_draft_on_server(d.engine, draft.id));
    slow->wait_for_first_load();
    draft.body = "Second version.";
    ASSERT_TRUE(store::upsert_draft(*d.store.mail, draft));
    d.run(save_draft_on_server(d.engine, draft.id));
    d.run([](platform::TaskHandle<void> h) -> asio::awaitable<void> {
        (void)co_await h.join();
    }(first));

    ASSERT_EQ(server_message_ids(d.user, "Drafts").size(), 1u);
    const auto body = test::doveadm({"fetch", "-u", d.user.name, "body", "mailbox", "Drafts"});
    EXPECT_NE(body.find("Second version."), std::string::npos) << body;
}

// A server without UIDPLUS: it stores what is appended but does not say under which uid.
class NoAppendUidServer : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    asio::awaitable<std::expected<OptionalUid, imap::ImapError>>
    append_message(std::string message, std::string folder, bool seen, bool draft) override
    {
        record("append_message");
        auto stored = co_await inner->append_message(std::move(message), std::move(folder), seen,
                                                     draft);
        if (!stored)
            co_return stored;
        co_return OptionalUid{};
    }
};

TEST(EngineDovecot, AServerThatGivesNoAppendedUidStillKeepsOneCopyOfADraft)
{
    Dovecot d;
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle))
        << EventLog::last_state(d.log.entries(), d.account.id)->text;
    auto shared = d.engine.account_handle(d.account.id)->shared;
    auto server = std::make_shared<NoAppendUidServer>(imap::MailServerConnector().open_mail_server(
        imap_account_of(d.account), imap::Credential::password(d.user.password)));
    d.run([](std::shared_ptr<WorkerShared> shared,
             std::shared_ptr<NoAppendUidServer> server) -> asio::awaitable<void> {
        auto slot = co_await shared->worker_session.lock();
        *slot = std::move(server);
    }(shared, server));

    core::Draft draft;
    draft.id = "draft-no-uidplus";
    draft.accountId = d.account.id;
    draft.subject = "Plans";
    draft.body = "First version.";
    ASSERT_TRUE(store::upsert_draft(*d.store.mail, draft));
    for (int save = 0; save < 3; ++save)
        d.run(save_draft_on_server(d.engine, draft.id));

    EXPECT_EQ(server->count("append_message"), 3u);
    const auto copies = server_message_ids(d.user, "Drafts");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], "<draft-no-uidplus.3@wrenhollow.test>");
    auto stored = store::load_draft(*d.store.mail, draft.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->serverDraftUid, std::optional<std::int64_t>(3));
}

// Puts `server` in the account's worker session slot.
void use_worker_session(Dovecot& d, std::shared_ptr<imap::MailServer> server)
{
    auto shared = d.engine.account_handle(d.account.id)->shared;
    d.run([](std::shared_ptr<WorkerShared> shared,
             std::shared_ptr<imap::MailServer> server) -> asio::awaitable<void> {
        auto slot = co_await shared->worker_session.lock();
        *slot = std::move(server);
    }(shared, std::move(server)));
}

core::Draft stored_draft(Dovecot& d, std::string id)
{
    core::Draft draft;
    draft.id = std::move(id);
    draft.accountId = d.account.id;
    draft.subject = "Plans";
    draft.body = "First version.";
    if (!store::upsert_draft(*d.store.mail, draft))
        throw std::runtime_error("The draft was not stored.");
    return draft;
}

TEST(EngineDovecot, ADraftsCopyFindsTheServersDraftsFolderTheStoredListLacks)
{
    Dovecot d;
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle))
        << EventLog::last_state(d.log.entries(), d.account.id)->text;
    // The stored list predates the folder (made by another program since the last refresh).
    execute(*d.store.mail, "DELETE FROM folder WHERE id = ?", d.folder_id("Drafts"));

    const auto draft = stored_draft(d, "draft-stale-list");
    d.run(save_draft_on_server(d.engine, draft.id));
    ASSERT_EQ(server_message_ids(d.user, "Drafts").size(), 1u);
    auto stored = store::load_draft(*d.store.mail, draft.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->serverDraftUid, std::optional<std::int64_t>(1));
}

// A server without a drafts folder (or another one named) that keeps every folder under the
// inbox.
class FoldersUnderInboxServer : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    std::string missing = "Drafts";
    asio::awaitable<std::expected<imap::FolderList, imap::ImapError>>
    list_server_folders() override
    {
        auto listed = co_await inner->list_server_folders();
        if (listed)
            std::erase_if(*listed, [&](const auto& folder) { return folder.first == missing; });
        co_return listed;
    }
    asio::awaitable<std::expected<void, imap::ImapError>> create_folder(std::string name) override
    {
        record("create_folder");
        if (!name.starts_with("INBOX"))
            co_return std::unexpected(
                imap::ImapError::server_refused("[CANNOT] Folders can only be made in INBOX."));
        co_return co_await inner->create_folder(std::move(name));
    }
};

TEST(EngineDovecot, ADraftsCopyGoesInsideTheInboxWhenTheServerWantsFoldersThere)
{
    Dovecot d;
    test::doveadm({"mailbox", "create", "-u", d.user.name, "INBOX/Lists"});
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle))
        << EventLog::last_state(d.log.entries(), d.account.id)->text;
    execute(*d.store.mail, "DELETE FROM folder WHERE id = ?", d.folder_id("Drafts"));
    use_worker_session(d, std::make_shared<FoldersUnderInboxServer>(
                              imap::MailServerConnector().open_mail_server(
                                  imap_account_of(d.account),
                                  imap::Credential::password(d.user.password))));

    const auto draft = stored_draft(d, "draft-inbox-only");
    d.run(save_draft_on_server(d.engine, draft.id));
    EXPECT_TRUE(server_message_ids(d.user, "Drafts").empty());
    ASSERT_EQ(server_message_ids(d.user, "INBOX/Drafts").size(), 1u);
    auto stored = store::load_draft(*d.store.mail, draft.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->serverDraftUid, std::optional<std::int64_t>(1));
}

// Archiving on such a server, when it has no archive folder yet, makes one inside the inbox
// and moves the mail there: the refused folder at the top used to send every archived message
// back with a notice.
TEST(EngineDovecot, AnArchiveFolderGoesInsideTheInboxWhenTheServerWantsFoldersThere)
{
    Dovecot d;
    test::doveadm({"mailbox", "create", "-u", d.user.name, "INBOX/Lists"});
    test::save_to(d.user, "INBOX", test::test_message("Keep", "<keep@wrenhollow.test>"));
    d.start();
    ASSERT_TRUE(d.wait_for_messages({{"INBOX", 1}}));
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    execute(*d.store.mail, "DELETE FROM folder WHERE id = ?", d.folder_id("Archive"));
    auto server = std::make_shared<FoldersUnderInboxServer>(
        imap::MailServerConnector().open_mail_server(imap_account_of(d.account),
                                                     imap::Credential::password(d.user.password)));
    server->missing = "Archive";
    use_worker_session(d, server);
    execute(*d.store.mail,
            "UPDATE message SET pendingAction = 'archive', pendingSince = 0 WHERE folderID = ?",
            d.folder_id("INBOX"));

    d.run(push_pending_actions(d.engine, d.account.id));
    EXPECT_TRUE(server_message_ids(d.user, "INBOX").empty());
    EXPECT_EQ(server_message_ids(d.user, "INBOX/Archive"),
              std::vector<std::string>{"<keep@wrenhollow.test>"});
    EXPECT_TRUE(d.engine.account_handle(d.account.id)->shared->control.lock()->notices.empty());
}

// A draft written elsewhere and opened here: once its own copy is on the server, the message
// it was opened from goes, unless the folder has been numbered anew since.
TEST(EngineDovecot, ADraftOpenedFromTheServerReplacesTheMessageItCameFrom)
{
    Dovecot d;
    test::save_to(d.user, "Drafts",
                  test::test_message("Written on the phone", "<phone@wrenhollow.test>"));
    test::save_to(d.user, "Drafts", test::test_message("Also on the phone", "<other@wrenhollow.test>"));
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle))
        << EventLog::last_state(d.log.entries(), d.account.id)->text;
    ASSERT_TRUE(d.wait_for_messages({{"Drafts", 2}}));
    const auto validity = static_cast<std::uint32_t>(
        d.count("SELECT uidValidity FROM folder WHERE id = ?", d.folder_id("Drafts")));

    auto draft = stored_draft(d, "draft-from-phone");
    draft.serverDraftUid = 1;
    draft.serverDraftAccountId = d.account.id;
    draft.origin = core::DraftOrigin{d.account.id, d.folder_id("Drafts"), validity, 1};
    ASSERT_TRUE(store::upsert_draft(*d.store.mail, draft));
    d.run(save_draft_on_server(d.engine, draft.id));
    auto ids = server_message_ids(d.user, "Drafts");
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"<draft-from-phone.1@wrenhollow.test>",
                                             "<other@wrenhollow.test>"}));
    EXPECT_EQ(d.count("SELECT count(*) FROM message WHERE messageID = ?", "<phone@wrenhollow.test>"),
              0);

    // Recorded under another numbering of the folder, uid 2 is someone else's message.
    draft.id = "draft-renumbered-origin";
    draft.serverDraftUid.reset();
    draft.origin = core::DraftOrigin{d.account.id, d.folder_id("Drafts"), validity + 1, 2};
    ASSERT_TRUE(store::upsert_draft(*d.store.mail, draft));
    d.run(save_draft_on_server(d.engine, draft.id));
    ids = server_message_ids(d.user, "Drafts");
    EXPECT_NE(std::ranges::find(ids, "<other@wrenhollow.test>"), ids.end());
    EXPECT_EQ(ids.size(), 3u);
}

TEST(EngineDovecot, ADraftsCopyLeftWhileOfflineGoesWhenTheAccountIsBack)
{
    Dovecot d;
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle))
        << EventLog::last_state(d.log.entries(), d.account.id)->text;
    const auto draft = stored_draft(d, "draft-sent-offline");
    d.run(save_draft_on_server(d.engine, draft.id));
    d.run(check_folder(d.engine, d.folder_id("Drafts")));
    ASSERT_TRUE(d.wait_for_messages({{"Drafts", 1}}));

    d.run(d.engine.stop_account(d.account.id));
    d.run(delete_server_draft(d.engine, draft.id, {{d.account.id, 1}}));
    EXPECT_EQ(server_message_ids(d.user, "Drafts").size(), 1u);

    // So does the message a sent draft was opened from.
    test::save_to(d.user, "Drafts",
                  test::test_message("Written on the phone", "<phone@wrenhollow.test>"));
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    d.run(check_folder(d.engine, d.folder_id("Drafts")));
    ASSERT_EQ(d.count("SELECT count(*) FROM message WHERE messageID = ?", "<phone@wrenhollow.test>"),
              1);
    const auto validity = static_cast<std::uint32_t>(
        d.count("SELECT uidValidity FROM folder WHERE id = ?", d.folder_id("Drafts")));
    const auto uid = static_cast<std::uint32_t>(
        d.count("SELECT uid FROM message WHERE messageID = ?", "<phone@wrenhollow.test>"));
    d.run(d.engine.stop_account(d.account.id));
    d.run(remove_draft_origin(d.engine, {d.account.id, d.folder_id("Drafts"), validity, uid}));

    d.start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!server_message_ids(d.user, "Drafts").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server_message_ids(d.user, "Drafts").empty());
}

// A copy not downloaded yet has no stored message to mark: only the sent draft's row knows of
// it, and that row stays until a pass with the account back has removed the copy.
TEST(EngineDovecot, ASentDraftsCopyNotYetDownloadedGoesWhenTheAccountIsBack)
{
    Dovecot d;
    const auto draft = stored_draft(d, "draft-sent-unseen");
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    d.run(save_draft_on_server(d.engine, draft.id));
    ASSERT_EQ(server_message_ids(d.user, "Drafts").size(), 1u);
    auto sent = store::load_draft(*d.store.mail, draft.id);
    ASSERT_TRUE(sent && *sent && (*sent)->serverDraftUid);
    (*sent)->state = core::DraftState::sent;
    (*sent)->sentMessage = core::SentMessage{"<draft-sent-unseen@wrenhollow.test>", {}};
    (*sent)->sentMessage->filedInSent = true;
    ASSERT_TRUE(store::upsert_draft(*d.store.mail, **sent));

    Outbox outbox;
    outbox.engine = std::shared_ptr<SyncEngine>(&d.engine, [](SyncEngine*) {});
    d.run(d.engine.stop_account(d.account.id));
    d.run(run_outbox_pass(outbox));
    EXPECT_EQ(server_message_ids(d.user, "Drafts").size(), 1u);

    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    d.run(run_outbox_pass(outbox));
    EXPECT_TRUE(server_message_ids(d.user, "Drafts").empty());
    auto row = store::load_draft(*d.store.mail, draft.id);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
}

// A draft saved (and its tab closed) while the account is away is in no drafts folder, or only
// in an older version, so what was written last could not be opened again: its copy is stored
// once the account is back. So is the copy of a draft an earlier run left without one; a draft
// whose copy is in place, as far as this run knows, is left alone.
TEST(EngineDovecot, DraftsSavedWhileTheAccountWasAwayReachTheDraftsFolderOnceItIsBack)
{
    Dovecot d;
    stored_draft(d, "draft-left-offline");
    for (const auto& [id, uid] :
         {std::pair{"draft-changed-offline", 7}, {"draft-with-a-copy", 8}}) {
        auto draft = stored_draft(d, id);
        draft.serverDraftUid = uid;
        ASSERT_TRUE(store::upsert_draft(*d.store.mail, draft));
    }
    d.run(save_draft_on_server(d.engine, "draft-changed-offline"));
    EXPECT_TRUE(server_message_ids(d.user, "Drafts").empty());

    Outbox outbox;
    outbox.engine = std::shared_ptr<SyncEngine>(&d.engine, [](SyncEngine*) {});
    wake_outbox_when_accounts_ready(outbox);
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    d.run(run_outbox_pass(outbox));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server_message_ids(d.user, "Drafts").size() < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    auto copies = server_message_ids(d.user, "Drafts");
    for (auto& copy : copies)
        copy = copy.substr(0, copy.find('.'));
    std::ranges::sort(copies);
    EXPECT_EQ(copies, (std::vector<std::string>{"<draft-changed-offline", "<draft-left-offline"}));
}

// A recorded uid is only a place in the folder: once the server has numbered the folder anew
// (a new UIDVALIDITY), the same uid names another message. Saving, sending or discarding the
// draft must leave that message alone.
TEST(EngineDovecot, RemovingADraftsCopiesSparesAnotherMessageAtTheirUid)
{
    Dovecot d;
    test::save_to(d.user, "Drafts",
                  test::test_message("Written on the phone", "<phone@wrenhollow.test>"));
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle))
        << EventLog::last_state(d.log.entries(), d.account.id)->text;
    ASSERT_TRUE(d.wait_for_messages({{"Drafts", 1}}));

    core::Draft draft;
    draft.id = "draft-renumbered";
    draft.accountId = d.account.id;
    draft.subject = "Plans";
    draft.body = "Second version.";
    draft.serverDraftUid = 1;
    draft.serverDraftAccountId = d.account.id;
    ASSERT_TRUE(store::upsert_draft(*d.store.mail, draft));

    d.run(save_draft_on_server(d.engine, draft.id));
    auto copies = server_message_ids(d.user, "Drafts");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0], "<phone@wrenhollow.test>");
    EXPECT_EQ(copies[1].rfind("<draft-renumbered.", 0), 0u);
    EXPECT_EQ(
        d.count("SELECT count(*) FROM message WHERE messageID = ?", "<phone@wrenhollow.test>"), 1);

    d.run(delete_server_draft(d.engine, draft.id, {{d.account.id, 1}, {d.account.id, 2}}));
    EXPECT_EQ(server_message_ids(d.user, "Drafts"),
              std::vector<std::string>{"<phone@wrenhollow.test>"});
    EXPECT_EQ(
        d.count("SELECT count(*) FROM message WHERE messageID = ?", "<phone@wrenhollow.test>"), 1);
}

// A stored uid names its message only while the server keeps the folder's numbering: once the
// folder was made anew, the same uid is another message, whose body must not be filed under
// the one the user opened.
TEST(EngineDovecot, ABodyIsNotFetchedByAUidTheServerHasNumberedAnew)
{
    Dovecot d;
    const std::string original = d.archived_without_body("Original", "<original@wrenhollow.test>");

    d.make_folder_anew("Archive");
    test::save_to(
        d.user, "Archive",
        test::test_message("Impostor", "<impostor@wrenhollow.test>", "Someone else's words.\r\n"));

    d.run(fetch_message_body(d.engine, {original}));
    EXPECT_EQ(d.count("SELECT count(*) FROM message WHERE id = ? AND (isBodyLoaded = 1 OR "
                      "bodyText LIKE '%Someone else%')",
                      original),
              0);
    auto part = d.run(download_attachment(d.engine, original, "1"));
    ASSERT_FALSE(part) << *part;
    EXPECT_EQ(part.error().message, "This attachment can't be downloaded.");
}

// A message removed on the server since it was listed: the server's answer that it is gone
// stands, and the download connection is kept rather than made anew for it.
TEST(EngineDovecot, ABodyTheServerNoLongerHasKeepsTheConnection)
{
    Dovecot d;
    const std::string brief = d.archived_without_body("Short-lived", "<brief@wrenhollow.test>");
    test::doveadm({"expunge", "-u", d.user.name, "mailbox", "Archive", "all"});
    auto fake = d.counted_fetch_session();
    d.run(fetch_message_body(d.engine, {brief}));
    auto part = d.run(download_attachment(d.engine, brief, "1"));
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().message, "The attachment is no longer on the server.");
    EXPECT_EQ(fake->count("fetch_body"), 1u);
    EXPECT_EQ(fake->count("fetch_body_part"), 1u);
    auto slot = d.engine.account_handle(d.account.id)->shared->fetch_session.try_lock();
    ASSERT_TRUE(slot);
    EXPECT_EQ(**slot, fake);
}

// Opening a conversation again while its bodies download starts another download of the same
// bodies: the one that waited for the download connection finds them stored and asks nothing.
TEST(EngineDovecot, TwoDownloadsOfOneBodyFetchItOnce)
{
    Dovecot d;
    const std::string twice = d.archived_without_body("Twice", "<twice@wrenhollow.test>");
    auto fake = d.counted_fetch_session();
    const std::vector<std::string> ids = {twice};
    auto both = [](SyncEngine& engine, std::vector<std::string> ids) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (fetch_message_body(engine, ids) && fetch_message_body(engine, ids));
    };
    d.run(both(d.engine, ids));
    EXPECT_EQ(d.count("SELECT isBodyLoaded FROM message WHERE id = ?", twice), 1);
    EXPECT_EQ(fake->count("fetch_body"), 1u);
}

// The same holds for the bodies a pass downloads ahead of need: a sent folder that was made
// anew since its messages were stored must not give them another message's body.
TEST(EngineDovecot, ThePrefetchSkipsAFolderTheServerHasNumberedAnew)
{
    Dovecot d;
    test::save_to(d.user, "Sent",
                  test::test_message("Original", "<sent-original@wrenhollow.test>"));
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    const std::string original = d.folder_id("Sent") + "#1";
    ASSERT_EQ(d.count("SELECT isBodyLoaded FROM message WHERE id = ?", original), 1);

    d.make_folder_anew("Sent");
    test::save_to(d.user, "Sent",
                  test::test_message("Impostor", "<sent-impostor@wrenhollow.test>",
                                     "Someone else's words.\r\n"));
    // As if its body had not been downloaded yet.
    execute(*d.store.mail, "UPDATE message SET isBodyLoaded = 0, bodyText = '' WHERE id = ?",
            original);

    // A quick pass: only the inbox is synchronised, then bodies are downloaded.
    const auto passes = [&](const std::vector<EventLog::Entry>& entries) {
        return std::ranges::count_if(entries, [](const auto& entry) {
            return std::holds_alternative<sync_event::MailboxChanged>(entry.event);
        });
    };
    const auto before = passes(d.log.entries());
    auto handle = d.engine.account_handle(d.account.id);
    ASSERT_TRUE(handle);
    wake_worker(*handle->shared, false, true, false);
    ASSERT_TRUE(d.log.wait_until([&](const auto& entries) { return passes(entries) > before; }));
    EXPECT_EQ(d.count("SELECT count(*) FROM message WHERE id = ? AND (isBodyLoaded = 1 OR "
                      "bodyText LIKE '%Someone else%')",
                      original),
              0);
}

// The uids a server search finds are the folder's numbering at the time of the search: once
// the folder was made anew, uid 1 is another message, and the hit must not go to the stored one.
TEST(EngineDovecot, AServerSearchInAFolderNumberedAnewFindsTheNewMessage)
{
    Dovecot d;
    test::save_to(d.user, "Archive",
                  test::test_message("Original", "<arch-original@wrenhollow.test>"));
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    d.run(check_folder(d.engine, d.folder_id("Archive")));
    ASSERT_EQ(d.count("SELECT count(*) FROM message WHERE folderID = ?", d.folder_id("Archive")),
              1);

    d.make_folder_anew("Archive");
    test::save_to(d.user, "Archive",
                  test::test_message("Impostor", "<arch-impostor@wrenhollow.test>",
                                     "About the quoxite.\r\n"));
    // The session moves on to another folder, so the search opens the new Archive afresh.
    d.run(check_folder(d.engine, d.folder_id("INBOX")));

    core::SearchQuery query;
    query.words = {"quoxite"};
    auto found = d.run(run_server_search(d.engine.account_handle(d.account.id), query, "quoxite",
                                         {FolderRole::archive}, 10));
    ASSERT_EQ(found, std::optional<std::uint32_t>(1))
        << EventLog::last_state(d.log.entries(), d.account.id)->text;
    const auto hits = [&](const std::string& subject) {
        return d.count("SELECT count(*) FROM serverSearchHit JOIN message ON message.id = "
                       "serverSearchHit.messageRowID WHERE message.subject = ?",
                       subject);
    };
    EXPECT_EQ(hits("Impostor"), 1);
    EXPECT_EQ(hits("Original"), 0);
}

// A folder that was empty at its first pass has nothing to back-fill and counts as complete;
// when more mail than a first download takes arrives in it at once, the older part is still
// back-filled.
TEST(EngineDovecot, AFolderEmptyAtFirstStillBackFillsMailThatArrivesLater)
{
    auto settings = test::quick_settings();
    settings.first_fetch_inbox = 5;
    Dovecot d(settings);
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    ASSERT_EQ(d.count("SELECT historyComplete FROM folder WHERE id = ?", d.folder_id("INBOX")), 1);

    for (int i = 0; i < 8; ++i)
        test::save_to(d.user, "INBOX",
                      test::test_message("Imported " + std::to_string(i),
                                         "<imported" + std::to_string(i) + "@wrenhollow.test>"));
    wake_worker(*d.engine.account_handle(d.account.id)->shared, true, true, false);
    EXPECT_TRUE(d.wait_for_messages({{"INBOX", 8}}))
        << d.count("SELECT count(*) FROM message WHERE folderID = ?", d.folder_id("INBOX"));
}

// Older mail is asked for below the oldest stored uid: once the folder was made anew, the
// messages below that uid are others, and they must not join the old ones.
TEST(EngineDovecot, LoadingOlderMailLeavesAFolderTheServerHasNumberedAnewAlone)
{
    auto settings = test::quick_settings();
    settings.first_fetch_other = 1;
    Dovecot d(settings);
    for (int i = 0; i < 3; ++i)
        test::save_to(d.user, "Archive",
                      test::test_message("Original " + std::to_string(i),
                                         "<orig" + std::to_string(i) + "@wrenhollow.test>"));
    d.start();
    ASSERT_TRUE(d.log.wait_for_state(d.account.id, Kind::idle));
    d.run(check_folder(d.engine, d.folder_id("Archive")));
    ASSERT_EQ(d.count("SELECT count(*) FROM message WHERE folderID = ?", d.folder_id("Archive")),
              1);

    d.make_folder_anew("Archive");
    for (int i = 0; i < 3; ++i)
        test::save_to(d.user, "Archive",
                      test::test_message("Impostor " + std::to_string(i),
                                         "<impostor" + std::to_string(i) + "@wrenhollow.test>"));

    auto shared = d.engine.account_handle(d.account.id)->shared;
    d.run(load_older_mail(*shared, d.folder_id("Archive")));
    EXPECT_EQ(d.count("SELECT count(*) FROM message WHERE folderID = ? AND subject LIKE "
                      "'Impostor%'",
                      d.folder_id("Archive")),
              0);
}

// A session that cannot vouch for the folder it has selected (as after another operation
// selected a different one).
class ForgetfulServer : public test::FakeMailServer {
public:
    using FakeMailServer::FakeMailServer;
    bool has_open(std::string_view) const override { return false; }
};

// The calls the worker made while it back-filled a 13-message inbox: the newest 5 first, then
// batches of 4 (two full ones and the short one that ends the folder).
std::vector<std::string> backfill_calls(bool forgetful)
{
    Dovecot d;
    for (int i = 0; i < 13; ++i)
        test::save_to(d.user, "INBOX",
                      test::test_message("Inbox " + std::to_string(i),
                                         "<bf" + std::to_string(i) + "@wrenhollow.test>"));
    auto settings = test::quick_settings();
    settings.first_fetch_inbox = 5;
    settings.backfill_batch = 4;
    const auto credential = imap::Credential::password(d.user.password);
    auto connector = std::make_shared<imap::MailServerConnector>();
    auto session = connector->open_mail_server(imap_account_of(d.account), credential);
    std::shared_ptr<test::FakeMailServer> server =
        forgetful ? std::make_shared<ForgetfulServer>(session)
                  : std::make_shared<test::FakeMailServer>(session);
    auto shared = std::make_shared<WorkerShared>(
        d.account, settings, credential, d.sync_store, connector, [](AccountStatus) {},
        [](std::vector<std::string>) {}, [] {});
    if (auto slot = shared->worker_session.try_lock())
        **slot = server;
    auto worker = d.runtime.spawn(run_account_worker(d.runtime, shared));
    const auto complete = [&] {
        return d.count("SELECT count(*) FROM folder WHERE id = ? AND historyComplete = 1",
                       d.folder_id("INBOX")) == 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!complete() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    worker.abort();
    EXPECT_TRUE(complete());
    EXPECT_EQ(d.count("SELECT count(*) FROM message WHERE folderID = ?", d.folder_id("INBOX")), 13);
    return server->call_names();
}

// The back-fill finds its folder still selected by the pass and batch after batch, so the
// server is not asked to open it again; when the session cannot say so, every batch opens it.
TEST(EngineDovecot, BackFillOpensItsFolderAgainOnlyWhenItMayNoLongerBeSelected)
{
    for (const auto& [forgetful, opened] : {std::pair{false, 0}, std::pair{true, 3}}) {
        SCOPED_TRACE(forgetful ? "forgetful session" : "session keeps its folder");
        const auto calls = backfill_calls(forgetful);
        auto first_batch = std::ranges::find(calls, "fetch_newest_summaries");
        ASSERT_NE(first_batch, calls.end());
        // From just before the first batch on.
        const auto from = std::prev(first_batch);
        EXPECT_EQ(*from == "open_folder", forgetful);
        EXPECT_EQ(std::count(from, calls.end(), "fetch_newest_summaries"), 3);
        EXPECT_EQ(std::count(from, calls.end(), "open_folder"), opened);
    }
}

} // namespace
} // namespace wh::sync
