// Sending with undo against real peers: a message taken back within its delay never reaches
// the SMTP server, one left alone arrives exactly once; an identity's relay password lands in
// the real Secret Service and leaves it with the identity.

#include "api/commands/entry.hpp"
#include "api/outbox_peers_fixture.hpp"
#include "api/state/services.hpp"
#include "store/accounts.hpp"
#include "store/secrets.hpp"
#include "support/peer_sender.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"
#include "sync/jobs.hpp"
#include "sync/outbox.hpp"
#include "sync/outbox_loop.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <thread>

using namespace wh;
using namespace wh::api;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Every test here works with live peers, so results come in the background: a command is given,
// the SMTP capture, the server folder or the local database is polled until a deadline, and only
// then is the outcome asserted. The checks read those places themselves instead of relying on what
// the command answered.
class ComposePeers : public test::OutboxOnPeers {
protected:
    void SetUp() override { start(true); }

    // Fills in the view only; nothing is saved here, so the caller must hand the returned JSON to
    // compose.send or compose.save. An error is recorded with EXPECT because ASSERT can't be used
    // in a function that returns a value; the calling test goes on after it.
    json draft_to(const std::string& recipient)
    {
        auto draft = call("compose.start", {{"kind", "new"}});
        EXPECT_FALSE(draft.contains("error")) << draft.dump();
        draft["to"] = json::array({{{"name", ""}, {"address", recipient}}});
        draft["subject"] = "Undo " + recipient;
        draft["body"] = "<div>Hello</div>";
        return draft;
    }

    // A missing row and a failed read both come back as nullopt, so the polling loops simply try
    // again. A query that keeps failing therefore shows up as a timeout, not with its own error
    // text.
    std::optional<std::string> local_value(const std::string& sql, const std::string& argument)
    {
        auto value = data->mail->read_transaction(
            [&](platform::Connection& db) -> store::StoreResult<std::optional<std::string>> {
                auto found = db.query_optional<std::string>(sql, argument);
                if (!found)
                    return std::unexpected(store::StoreError(found.error()));
                // Strips the success-or-error layer only; the inner optional still tells whether a
                // row was found.
                return *found;
            });
        return value ? *value : std::nullopt;
    }
};

// Message-IDs in a server folder, as doveadm reports them.
std::vector<std::string> server_message_ids(const test::DovecotUser& user, const std::string& folder)
{
    const auto out = test::doveadm({"fetch", "-u", user.name, "hdr.message-id", "mailbox", folder});
    std::vector<std::string> ids;
    std::size_t at = 0;
    // Each ID is cut out with both brackets: with '<' at 10 and '>' at 14 the length is 14 - 10 +
    // 1 = 5. The next search starts at the '>', so the same ID can't be found twice.
    while ((at = out.find('<', at)) != std::string::npos) {
        const auto end = out.find('>', at);
        ids.push_back(out.substr(at, end - at + 1));
        at = end;
    }
    return ids;
}

} // namespace

// Two sends with opposite ends share one test on purpose. The message taken back was sent first,
// so by the time the second one is captured the first one's delay would have run out too, and a
// count of zero for it means something.
TEST_F(ComposePeers, UndoWithinTheDelayKeepsTheMessageAndALeftSendArrivesOnce)
{
    // Captured mail is counted by recipient, so a unique address keeps messages of other runs and
    // tests out of the count.
    const std::string taken_back = "undone-" + test::unique_suffix() + "@example.org";
    auto draft = draft_to(taken_back);
    const auto sent = call("compose.send", {{"draft", draft}});
    ASSERT_FALSE(sent.contains("error")) << sent.dump();
    const auto back = call("compose.undoSend", {{"id", draft["id"]}});
    // An undo that comes too late answers null, and looking up a key in a const null json throws,
    // so the shape is asserted before the state is read.
    ASSERT_TRUE(back.is_object()) << back.dump();
    EXPECT_EQ(back["state"], "editing");

    const std::string left = "left-" + test::unique_suffix() + "@example.org";
    auto second = draft_to(left);
    ASSERT_FALSE(call("compose.send", {{"draft", second}}).contains("error"));

    // The undo delay is at least five seconds; wait for the message left alone.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The loop ends at the first copy or at the deadline; the exact count is asserted afterwards,
    // so a timeout fails as 0 and a double delivery as 2.
    while (test::captured_for(left) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_EQ(test::captured_for(left), 1u);
    // Wakes the outbox loop once more after the delivery and gives it time to act. A message still
    // taken for due would go out again here and raise the count to 2.
    outbox->wake->wake();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(test::captured_for(left), 1u);

    // The one taken back never reached the server and is still an editable draft.
    EXPECT_EQ(test::captured_for(taken_back), 0u);
    const auto reopened = call("compose.open", {{"id", draft["id"]}});
    EXPECT_EQ(reopened["state"], "editing");
    // Empty for two reasons at once: the undone draft is no longer queued, and the delivered one
    // has left the Outbox.
    EXPECT_TRUE(call("outbox.list").empty());
}

// A draft another program left in the Drafts folder, opened here and sent, leaves that folder:
// the message is out, and no stale draft of it stays behind on the server.
TEST_F(ComposePeers, SendingADraftWrittenElsewhereRemovesItFromTheServer)
{
    ASSERT_TRUE(log.wait_for_state(account.id, sync::AccountSyncState::Kind::idle));
    const std::string written = "<phone-" + test::unique_suffix() + "@wrenhollow.test>";
    // The second draft is the control. Only the one that is sent may disappear, so clearing the
    // whole folder would fail the test as well.
    const std::string kept = "<kept-" + test::unique_suffix() + "@wrenhollow.test>";
    test::save_to(user, "Drafts", test::test_message("Written on the phone", written));
    test::save_to(user, "Drafts", test::test_message("Another draft", kept));
    // A folder is named by its account's id, a slash and the folder's name.
    const std::string drafts = account.id + "/Drafts";
    std::optional<std::string> thread;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The folder is checked again on each pass until the message has a local row. The assignment
    // in the condition keeps the last result, so after the loop the thread is set on success and
    // empty on a timeout.
    while (!(thread = local_value("SELECT threadID FROM message WHERE messageID = ?", written)) &&
           std::chrono::steady_clock::now() < deadline) {
        test::run_task(runtime, sync::check_folder(*engine, drafts));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(thread);
    // compose.start wants the id of the local row as its messageId, not the Message-ID header that
    // was used to find it.
    const auto source = local_value("SELECT id FROM message WHERE messageID = ?", written);
    ASSERT_TRUE(source);

    // This is the only step that names the source message. The send below passes just the draft,
    // so the link to the copy on the server has to be carried along from here.
    auto draft = call("compose.start",
                      {{"kind", "sendAgain"}, {"threadId", *thread}, {"messageId", *source}});
    ASSERT_FALSE(draft.contains("error")) << draft.dump();
    const std::string recipient = "again-" + test::unique_suffix() + "@example.org";
    draft["to"] = json::array({{{"name", ""}, {"address", recipient}}});
    ASSERT_FALSE(call("compose.send", {{"draft", draft}}).contains("error"));

    const auto sent_by = std::chrono::steady_clock::now() + 30s;
    while (test::captured_for(recipient) == 0 && std::chrono::steady_clock::now() < sent_by)
        std::this_thread::sleep_for(200ms);
    ASSERT_EQ(test::captured_for(recipient), 1u);
    auto ids = server_message_ids(user, "Drafts");
    // The removal may trail the delivery, so it gets a deadline of its own, counted from after the
    // message was captured.
    const auto gone_by = std::chrono::steady_clock::now() + 20s;
    while (std::ranges::find(ids, written) != ids.end() &&
           std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::sleep_for(100ms);
        ids = server_message_ids(user, "Drafts");
    }
    // Comparing the whole list catches three failures: the sent draft stayed, the other one went
    // too, or a further copy was left in the folder.
    EXPECT_EQ(ids, std::vector<std::string>{kept});
    EXPECT_TRUE(call("outbox.list").empty());
}

TEST_F(ComposePeers, RelayPasswordLivesInTheKeyringWithItsIdentity)
{
    auto identities = call("identities.list");
    ASSERT_EQ(identities.size(), 1u);
    // Starts from the account's own identity, so that the fields not under test hold valid values.
    json alias = identities[0];
    // The keyring entry is named after this id and the keyring outlasts the test, so a unique id
    // keeps it apart from entries of other runs.
    alias["id"] = "relay-" + test::unique_suffix();
    alias["address"] = "alias@example.org";
    alias["isDefault"] = false;
    alias["smtp"] = {{"host", "127.0.0.1"}, {"port", 2525}, {"security", "startTls"}};
    const std::string key = "identity:" + alias["id"].get<std::string>();
    // Before its address is saved, a password has nothing to belong to and is not stored.
    EXPECT_EQ(call("identities.setRelayPassword",
                   {{"identityId", alias["id"]}, {"password", "too early"}})["error"],
              "Save the address before its password.");
    // The outer value says whether the keyring could be read, the inner one whether there is an
    // entry. Asserting the outer first keeps an unreachable service from passing as "no password
    // stored".
    auto early = store::SystemSecrets().get_secret(key);
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    ASSERT_EQ(call("identities.save", alias), json(nullptr));

    ASSERT_EQ(call("identities.setRelayPassword",
                   {{"identityId", alias["id"]}, {"password", "relay secret"}}),
              json(nullptr));
    auto stored = store::SystemSecrets().get_secret(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::optional<std::string>("relay secret"));

    ASSERT_EQ(call("identities.delete", {{"id", alias["id"]}}), json(nullptr));
    stored = store::SystemSecrets().get_secret(key);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
}

// Discarded while its account is away, a draft whose copy on the server was never downloaded
// has no stored message left to say the copy should go: it goes once the account is back.
TEST_F(ComposePeers, DiscardingWhileOfflineRemovesAnUndownloadedCopyOnceTheAccountIsBack)
{
    ASSERT_TRUE(log.wait_for_state(account.id, sync::AccountSyncState::Kind::idle));
    auto draft = draft_to("later-" + test::unique_suffix() + "@example.org");
    ASSERT_EQ(call("compose.save", {{"draft", draft}, {"mirror", true}}), json(nullptr));
    const auto saved_by = std::chrono::steady_clock::now() + 20s;
    const std::string id = draft["id"];
    // The copy is made in the background, and serverDraftUid in the stored draft is the sign that
    // it exists. Stopping the account before that would leave nothing on the server to remove. The
    // cast is there because local_value reads text.
    while (!local_value("SELECT CAST(json_extract(payload, '$.serverDraftUid') AS TEXT) FROM draft "
                        "WHERE id = ?",
                        id) &&
           std::chrono::steady_clock::now() < saved_by)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(server_message_ids(user, "Drafts").size(), 1u);

    // The account must be stopped before the discard, or the copy could be removed at once and the
    // offline path would go untested.
    test::run_task(runtime, engine->stop_account(account.id));
    EXPECT_EQ(call("compose.discard", {{"id", id}}), json(nullptr));
    std::this_thread::sleep_for(500ms);
    // The draft is gone locally but its copy is still there, so the removal further down can only
    // come from something remembered while offline.
    EXPECT_EQ(server_message_ids(user, "Drafts").size(), 1u);
    EXPECT_TRUE(call("outbox.list").empty());

    // Nothing is discarded a second time: starting the account again is all that happens before
    // the copy has to go.
    engine->start_account(account, imap::Credential::password(user.password));
    const auto gone_by = std::chrono::steady_clock::now() + 20s;
    while (!server_message_ids(user, "Drafts").empty() &&
           std::chrono::steady_clock::now() < gone_by)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server_message_ids(user, "Drafts").empty());
}
