// Moving, deleting, flagging and emptying against the real Dovecot with the engine running:
// what the server holds afterwards.

#include "api/state/app_state.hpp"
#include "api/triage/marking.hpp"
#include "api/triage/triage.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"
#include "sync/jobs.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace wh;
using namespace wh::api;
using namespace std::chrono_literals;
namespace a = wh::api::args;

namespace {

// Message-IDs in a server folder, as doveadm reports them, in UID order.
std::vector<std::string> on_server(const test::DovecotUser& user, const std::string& folder)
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

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

class TriageDovecot : public ::testing::Test {
protected:
    TriageDovecot()
        : peer(test::peer("dovecot")), user(test::fresh_dovecot_user(peer)),
          account(test::dovecot_account(peer, user)),
          sync_store(std::make_shared<sync::SqliteSyncStore>(store.mail)),
          engine(std::make_shared<sync::SyncEngine>(runtime, test::quick_settings(), sync_store,
                                                    std::make_shared<imap::MailServerConnector>(),
                                                    log.callback()))
    {
        if (auto saved = store::save_account(*store.mail, account); !saved)
            throw std::runtime_error(saved.error().sentence());
        auto mail = std::make_shared<MailServices>();
        mail->store = store.mail;
        mail->engine = engine;
        mail->sync_settings = test::quick_settings();
        state.mail = mail;
    }

    ~TriageDovecot() override { test::run_task(runtime, engine->stop_account(account.id)); }

    void start_with(const std::vector<std::pair<std::string, std::string>>& mail)
    {
        for (const auto& [folder, id] : mail)
            test::save_to(user, folder, test::test_message("Hello " + id, id));
        engine->start_account(account, imap::Credential::password(user.password));
        ASSERT_TRUE(eventually([&] {
            return count("SELECT count(*) FROM folder WHERE id = ?", account.id + "/Trash") == 1;
        }));
        // Trash and Junk are not part of the first pass; check them the way opening them does.
        for (const auto& [folder, id] : mail)
            if (folder != "INBOX")
                test::run_task(runtime, sync::check_folder(*engine, account.id + "/" + folder));
        ASSERT_TRUE(eventually([&] {
            return count("SELECT count(*) FROM message") == static_cast<std::int64_t>(mail.size());
        }));
    }

    std::int64_t count(const std::string& sql, const std::string& arg = {})
    {
        auto v = store.mail->read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::int64_t> {
                return store::from_sql(arg.empty() ? c.query_value<std::int64_t>(sql)
                                                   : c.query_value<std::int64_t>(sql, arg));
            });
        return v ? *v : -1;
    }
    std::string thread_of(const std::string& message_id)
    {
        auto v = store.mail->read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::string> {
                return store::from_sql(c.query_value<std::string>(
                    "SELECT threadID FROM message WHERE messageID = ?", message_id));
            });
        return v ? *v : std::string();
    }

    template <class T> std::expected<T, ApiError> call(BodyResult<T> body)
    {
        return test::run_task(runtime, std::move(body));
    }

    test::EventLog log;
    test::TempStore store;
    test::PeerInfo peer;
    test::DovecotUser user;
    store::StoredAccount account;
    sync::SyncStorePtr sync_store;
    platform::Runtime runtime;
    std::shared_ptr<sync::SyncEngine> engine;
    AppState state;
};

} // namespace

TEST_F(TriageDovecot, ArchiveThenUndoLeavesTheServerAsItWas)
{
    start_with({{"INBOX", "<keep@x>"}, {"INBOX", "<go@x>"}});
    auto token = call(triage_move(state, {{thread_of("<keep@x>")}, {}, a::destination::Archive{}}));
    ASSERT_TRUE(token) << token.error().message;
    ASSERT_EQ(token->rowIds.size(), 1u);
    ASSERT_TRUE(call(triage_undo(state, *token)));

    // Undone before the push: nothing reaches the server.
    auto moved = call(triage_move(state, {{thread_of("<go@x>")}, {}, a::destination::Archive{}}));
    ASSERT_TRUE(moved);
    ASSERT_TRUE(eventually([&] { return on_server(user, "Archive").size() == 1; }));
    EXPECT_EQ(on_server(user, "INBOX"), std::vector<std::string>{"<keep@x>"});

    // The undone conversation stays where it was once the other move is through.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(on_server(user, "INBOX"), std::vector<std::string>{"<keep@x>"});
    EXPECT_EQ(on_server(user, "Archive"), std::vector<std::string>{"<go@x>"});
}

TEST_F(TriageDovecot, DeleteForeverAndFlagsReachTheServer)
{
    start_with({{"Trash", "<old@x>"}, {"INBOX", "<flag@x>"}});
    auto deleted = call(triage_delete_forever(state, {{thread_of("<old@x>")}}));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->kind, "deleteForever");
    EXPECT_TRUE(eventually([&] { return on_server(user, "Trash").empty(); }));

    ASSERT_TRUE(call(messages_set_flagged(state, {{thread_of("<flag@x>")}, true})));
    ASSERT_TRUE(call(messages_set_seen(state, {{thread_of("<flag@x>")}, true})));
    EXPECT_TRUE(eventually([&] {
        const auto flags = test::doveadm({"fetch", "-u", user.name, "flags", "mailbox", "INBOX"});
        return flags.find("\\Flagged") != std::string::npos &&
               flags.find("\\Seen") != std::string::npos;
    }));
}

TEST_F(TriageDovecot, EmptyingRemovesOnlyWhatWasSeenAndIsNotWaiting)
{
    start_with({{"Trash", "<t1@x>"}, {"Trash", "<t2@x>"}, {"INBOX", "<i@x>"}});
    auto inbox = call(folder_empty(state, {account.id + "/INBOX"}));
    ASSERT_FALSE(inbox);
    EXPECT_EQ(inbox.error().message, "Only Trash and Junk can be emptied.");

    // One message waits for a restore; one arrives after the last check.
    auto writer =
        store.mail->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            auto r = c.execute(
                "UPDATE message SET pendingAction = 'restore' WHERE messageID = '<t2@x>'");
            if (!r)
                return std::unexpected(store::StoreError(r.error()));
            return {};
        });
    ASSERT_TRUE(writer);
    test::save_to(user, "Trash", test::test_message("Late", "<late@x>"));

    auto removed = call(folder_empty(state, {account.id + "/Trash"}));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(on_server(user, "Trash"), (std::vector<std::string>{"<t2@x>", "<late@x>"}));
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE messageID = '<t1@x>'"), 0);
}

TEST_F(TriageDovecot, EmptyingRefusesAFolderTheServerReplaced)
{
    start_with({{"Trash", "<r1@x>"}});
    auto writer =
        store.mail->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            auto r = c.execute("UPDATE folder SET uidValidity = uidValidity + 1 WHERE id = ?",
                               account.id + "/Trash");
            if (!r)
                return std::unexpected(store::StoreError(r.error()));
            return {};
        });
    ASSERT_TRUE(writer);
    auto refused = call(folder_empty(state, {account.id + "/Trash"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, folder_replaced_sentence);
    EXPECT_EQ(on_server(user, "Trash"), std::vector<std::string>{"<r1@x>"});
}
