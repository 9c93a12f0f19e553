// A rule applied to the Inbox against the real Dovecot with the engine running: the server
// holds the moves afterwards, at once, without waiting for the next sync pass.

#include "api/dovecot_engine_fixture.hpp"
#include "api/hygiene/hygiene.hpp"
#include "core/rules.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace wh;
using namespace wh::api;
using namespace std::chrono_literals;

namespace {

using RulesDovecot = test::EngineOnDovecot;

} // namespace

TEST_F(RulesDovecot, ARuleAppliedToTheInboxMovesMailOnTheServer)
{
    test::save_to(user, "INBOX", test::test_message("Big sale today", "<sale@x>"));
    test::save_to(user, "INBOX", test::test_message("Lunch plans", "<lunch@x>"));
    engine->start_account(account, imap::Credential::password(user.password));
    ASSERT_TRUE(test::eventually([&] { return count("SELECT count(*) FROM message") == 2; }));

    auto rule = core::new_mail_rule(
        "Sales",
        {core::new_rule_condition(core::RuleField::subject, core::RuleMatch::contains, "sale")},
        {core::action::Archive{}, core::action::MarkRead{}});
    auto changed = test::run_task(runtime, rules_apply_to_inbox(state, rule));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(*changed, 1u);

    ASSERT_TRUE(test::eventually([&] { return test::on_server(user, "Archive").size() == 1; }));
    EXPECT_EQ(test::on_server(user, "Archive"), std::vector<std::string>{"<sale@x>"});
    EXPECT_EQ(test::on_server(user, "INBOX"), std::vector<std::string>{"<lunch@x>"});
    // The rule read the message before it moved: the server's copy in the Archive is read
    // too, and stays so once the pushes are done.
    auto seen_in_archive = [&] {
        return test::doveadm({"fetch", "-u", user.name, "flags", "mailbox", "Archive"})
                   .find("\\Seen") != std::string::npos;
    };
    EXPECT_TRUE(test::eventually(seen_in_archive, 5s));
    EXPECT_TRUE(test::eventually(
        [&] { return count("SELECT count(*) FROM message WHERE hasPendingFlags = 1") == 0; }));
    EXPECT_TRUE(seen_in_archive());
}
