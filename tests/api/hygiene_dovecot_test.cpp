// A rule applied to the Inbox against the real Dovecot with the engine running: the server
// holds the moves afterwards, at once, without waiting for the next sync pass.

#include "api/hygiene/hygiene.hpp"
#include "api/state/app_state.hpp"
#include "core/rules.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace wh;
using namespace wh::api;
using namespace std::chrono_literals;

namespace {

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

class RulesDovecot : public ::testing::Test {
protected:
    RulesDovecot()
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

    ~RulesDovecot() override { test::run_task(runtime, engine->stop_account(account.id)); }

    std::int64_t count(const std::string& sql)
    {
        auto v = store.mail->read_transaction(
            [&](platform::Connection& c) -> store::StoreResult<std::int64_t> {
                return store::from_sql(c.query_value<std::int64_t>(sql));
            });
        return v ? *v : -1;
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

TEST_F(RulesDovecot, ARuleAppliedToTheInboxMovesMailOnTheServer)
{
    test::save_to(user, "INBOX", test::test_message("Big sale today", "<sale@x>"));
    test::save_to(user, "INBOX", test::test_message("Lunch plans", "<lunch@x>"));
    engine->start_account(account, imap::Credential::password(user.password));
    ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM message") == 2; }));

    auto rule = core::new_mail_rule(
        "Sales",
        {core::new_rule_condition(core::RuleField::subject, core::RuleMatch::contains, "sale")},
        {core::action::Archive{}, core::action::MarkRead{}});
    auto changed = test::run_task(runtime, rules_apply_to_inbox(state, rule));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, 1u);

    ASSERT_TRUE(eventually([&] { return on_server(user, "Archive").size() == 1; }));
    EXPECT_EQ(on_server(user, "Archive"), std::vector<std::string>{"<sale@x>"});
    EXPECT_EQ(on_server(user, "INBOX"), std::vector<std::string>{"<lunch@x>"});
}
