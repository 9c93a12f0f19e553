// Unsubscribing by mail through the real outbox loop to aiosmtpd: the list's address gets one
// plain message with the subject the list asked for, and nothing else is addressed.

#include "api/outbox_peers_fixture.hpp"
#include "mime/summary.hpp"
#include "store/accounts.hpp"
#include "store/ingest.hpp"
#include "support/peer_sender.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"
#include "sync/outbox.hpp"
#include "sync/outbox_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace wh;
using namespace wh::api;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Sends an unsubscribe request the whole way: a newsletter is filed in the database, the command
// is called by name, and the mail is then looked up among what the SMTP peer captured. The command
// answers before delivery is checked, so the test polls for the mail. The fixture supplies the
// account, the engine and the peers.
class UnsubscribeByMail : public test::OutboxOnPeers {
protected:
    void SetUp() override { start(false); }
    void TearDown() override
    {
        OutboxOnPeers::TearDown();
        // Runs after the base teardown, so the engine and the account must still be usable at that
        // point.
        test::run_task(runtime, engine->stop_account(account.id));
    }
};

} // namespace

TEST_F(UnsubscribeByMail, TheListGetsOnePlainMessage)
{
    // The suffix keeps mail captured for other runs or tests out of the count for this address.
    const std::string leave = "leave-" + test::unique_suffix() + "@example.org";
    mime::MessageSummary s;
    s.messageID = "<news-" + test::unique_suffix() + "@list.example>";
    s.subject = "Weekly news";
    s.from = {"News", "news@list.example"};
    s.to = {{"Me", account.address}};
    s.date = core::Timestamp{std::chrono::milliseconds(1'700'000'000'000)};
    // Mail is the sole way out offered here: there is no https address and one-click is false. The
    // capital scheme must be accepted, and the escapes must arrive decoded.
    s.unsubscribe = core::UnsubscribeInfo{
        std::nullopt, "MAILTO:" + leave + "?subject=unsubscribe%20me&body=Please%20remove%20me",
        false};
    // Stored beside what the engine syncs, in an inbox folder of the account.
    ASSERT_TRUE(
        data->mail->write_transaction([&](platform::Connection& c) -> store::StoreResult<void> {
            // Ignoring a folder that exists already keeps the insert from failing on a repeated
            // id.
            if (auto r =
                    c.execute("INSERT OR IGNORE INTO folder (id, accountID, name, role) VALUES "
                              "(?, ?, 'Lists', 'inbox')",
                              account.id + "/Lists", account.id);
                !r)
                return std::unexpected(store::StoreError(r.error()));
            auto stored = store::ingest_message(c, account.id, account.id + "/Lists", 1, s);
            if (!stored)
                return std::unexpected(std::move(stored.error()));
            return {};
        }));

    auto answer =
        call("subscriptions.unsubscribe",
             {{"key", "news@list.example"}, {"accountId", account.id}, {"archiveAll", false}});
    // "archive" is null because archiveAll was false.
    ASSERT_EQ(answer, (json{{"archive", nullptr}, {"outcome", "emailSent"}})) << answer;

    // The outbox loop delivers in its own time, so the wait looks every 200 ms and gives up after
    // 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (test::captured_for(leave) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_EQ(test::captured_for(leave), 1u);
    for (const auto& mail : test::captured_mail()) {
        // The capture can hold mail for other addresses, which says nothing about this request.
        if (std::ranges::find(mail.rcpt_tos, leave) == mail.rcpt_tos.end())
            continue;
        EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{leave});
        // The line breaks on both sides pin the whole header line, so a subject still reading
        // "unsubscribe%20me" or carrying extra words would fail.
        EXPECT_NE(mail.data.find("\r\nSubject: unsubscribe me\r\n"), std::string::npos)
            << mail.data;
        EXPECT_NE(mail.data.find("Please remove me"), std::string::npos);
        EXPECT_EQ(mail.data.find("\r\nBcc:"), std::string::npos);
    }
}
