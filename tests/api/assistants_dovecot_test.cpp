// An assistant's reads and drafts against a real Dovecot: bodies downloaded for reading, a
// draft whose copy lands in the server's Drafts, and one whose server cannot be reached.
#include "api/assistants/assistants.hpp"
#include "smtp/message.hpp"
#include "store/accounts.hpp"
#include "store/drafts.hpp"
#include "store/thread_lists.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "sync/engine_support.hpp"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace wh;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Runs a sync engine against a fresh Dovecot user and gives the assistant tools the same store and
// engine through the application state. Tests call a tool with run(), then compare its answer with
// the local draft, the assistant marks and what the server itself holds. A second account with no
// server behind it covers the case where no copy can be made.
class AssistantsDovecot : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // The mailbox and the message are on the server before the engine starts, so its first
        // sync can find both.
        test::create_mailbox(user.name, "Drafts");
        test::save_to(
            user, "INBOX",
            test::test_message("Budget", "<b1@wrenhollow.test>", "Numbers are attached.\r\n"));
        ASSERT_TRUE(store::save_account(*data->mail, account));
        ASSERT_TRUE(store::save_account(*data->mail, unreachable));
        engine = std::make_shared<sync::SyncEngine>(
            runtime, test::quick_settings(), std::make_shared<sync::SqliteSyncStore>(data->mail),
            std::make_shared<imap::MailServerConnector>(), log.callback(),
            sync::make_outbox_store(data->mail),
            sync::BuildOutgoingMessage(smtp::build_outgoing_message_text));
        engine->start_account(account, imap::Credential::password(user.password));
        engine->start_account(unreachable, imap::Credential::password("none"));
        // The tools reach mail only through state, so without this they would have neither the
        // store nor the engine.
        auto mail = std::make_shared<api::MailServices>();
        mail->store = data->mail;
        mail->engine = engine;
        state->mail = mail;
    }

    // Waits for sync by searching the local store every 100 ms for up to 20 seconds. A failed
    // search counts as not found yet, and a timeout gives an empty string, which callers must
    // check.
    std::string budget_thread()
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto found = store::search_threads(*data->mail, "Budget", std::nullopt, 5);
            if (found && !found->empty())
                return found->front().threadId;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    // Runs one tool to its end and folds both outcomes into a string, with failures marked by
    // "error: ", so a test can compare the whole answer at once. The client name passed here is
    // the one expected later in the draft's mark.
    std::string run(std::string_view tool, json arguments)
    {
        api::AssistantHost host(state);
        host.copy_retry_pause = 50ms;
        host.server_copy_wait = copy_wait;
        auto result = test::run_task(runtime, api::run_tool(tool, arguments, host, "Claude"));
        return result ? *result : "error: " + result.error().sentence.value_or("(none)");
    }

    test::EventLog log;
    std::shared_ptr<test::TempStore> data = std::make_shared<test::TempStore>();
    test::PeerInfo dovecot = test::peer("dovecot");
    test::DovecotUser user = test::fresh_dovecot_user(dovecot);
    store::StoredAccount account = test::dovecot_account(dovecot, user);
    store::StoredAccount unreachable = test::local_account(9, "acct-2");
    // How long a tool may wait for the server's copy. run() reads it on each call, so a test can
    // shorten it first.
    std::chrono::milliseconds copy_wait = 15s;
    // Members are destroyed in reverse order, so state and engine let go before the runtime they
    // work on, and the log and store go after that.
    platform::Runtime runtime;
    std::shared_ptr<sync::SyncEngine> engine;
    std::shared_ptr<api::AppState> state = std::make_shared<api::AppState>();
};

} // namespace

TEST_F(AssistantsDovecot, ReadsAConversationAndSavesAReplyIntoDrafts)
{
    const auto thread = budget_thread();
    ASSERT_FALSE(thread.empty());

    const auto read = run("read_conversation", {{"thread_id", thread}});
    ASSERT_TRUE(read.starts_with("One conversation.")) << read;
    EXPECT_NE(read.find("Numbers are attached."), std::string::npos) << read;

    // A line break inside a subject would end that header and turn the rest into a header of its
    // own. Each break character becomes a space instead: CR and LF give the two spaces before
    // "Bcc:", and U+2028 gives the one before "ok".
    const auto saved = run("save_draft", {{"to", "Ann <ann@wrenhollow.test>"},
                                          {"subject", "Re: Budget\r\nBcc: x@evil.test\u2028ok"},
                                          {"body", "Thanks, Ann.\n\nLooks good."},
                                          {"reply_to_thread_id", thread}});
    EXPECT_EQ(saved, "Saved in Drafts for " + user.name +
                         ". Nothing was sent: the user reads it and sends it themselves.");

    const auto marks = state->assistants.snapshot().marks.marks;
    ASSERT_EQ(marks.size(), 1u);
    const auto& [draft_id, mark] = *marks.begin();
    EXPECT_EQ(mark.client, "Claude");
    // Only the bare address is kept, without the display name.
    EXPECT_EQ(mark.neverWrittenTo, std::vector<std::string>{"ann@wrenhollow.test"});
    auto draft = store::load_draft(*data->mail, draft_id);
    ASSERT_TRUE(draft && *draft);
    EXPECT_EQ((*draft)->subject, "Re: Budget  Bcc: x@evil.test ok");
    // The blank line in the plain text separates two paragraphs. Only the start is compared, so
    // the body may go on after them.
    EXPECT_TRUE((*draft)->body.starts_with("<p>Thanks, Ann.</p><p>Looks good.</p>"))
        << (*draft)->body;
    EXPECT_EQ((*draft)->replyThreadId, thread);

    // Asks the server directly, so the check doesn't depend on what the local store believes was
    // uploaded.
    const auto on_server =
        test::doveadm({"fetch", "-u", user.name, "hdr", "mailbox", "Drafts", "ALL"});
    EXPECT_NE(on_server.find("Subject: Re: Budget  Bcc: x@evil.test ok"), std::string::npos)
        << on_server;
    // The newline matters: the words "Bcc:" are rightly there inside the subject, and only a line
    // starting with them would be a header.
    EXPECT_EQ(on_server.find("\nBcc:"), std::string::npos) << on_server;
}

TEST_F(AssistantsDovecot, ADraftWhoseServerIsUnreachableStaysOnThisComputer)
{
    // The recipient is given as a list here and as a single string in the other tests; the tool
    // takes both.
    const auto saved = run("save_draft", {{"to", {"bob@wrenhollow.test"}},
                                          {"subject", "Hello"},
                                          {"body", "Hi Bob."},
                                          {"account_id", "acct-2"}});
    EXPECT_EQ(saved, "Saved on this computer for someone@wrenhollow.test, but not yet in Drafts, "
                     "because the mail server couldn't take a copy just now: WrenHollow tries "
                     "again for the next ten minutes. Nothing was sent: the user reads it and "
                     "sends it themselves.");
    const auto marks = state->assistants.snapshot().marks.marks;
    // The mark is kept even though no server copy was made, so the draft can still be traced to
    // the assistant.
    ASSERT_EQ(marks.size(), 1u);
    auto draft = store::load_draft(*data->mail, marks.begin()->first);
    ASSERT_TRUE(draft && *draft);
    EXPECT_EQ((*draft)->accountId, "acct-2");
    EXPECT_EQ((*draft)->subject, "Hello");

    // A reply is written from its conversation's account only.
    const auto thread = budget_thread();
    ASSERT_FALSE(thread.empty());
    EXPECT_EQ(run("save_draft", {{"to", "a@wrenhollow.test"},
                                 {"subject", ""},
                                 {"body", "x"},
                                 {"reply_to_thread_id", thread},
                                 {"account_id", "acct-2"}}),
              "error: A reply is written from its conversation's account, so leave account_id "
              "out.");
}

// An account worker busy with other server work holds the answer only so long: the draft is on
// this computer at once, and its copy reaches Drafts when the worker is free again.
TEST_F(AssistantsDovecot, ABusyAccountWorkerDoesNotHoldTheAnswer)
{
    ASSERT_FALSE(budget_thread().empty());
    auto& shared = *engine->account_handle(account.id)->shared;
    // Takes the lock on the account's worker session to stand in for other server work. The worker
    // may be holding it, so this tries every 20 ms for up to 20 seconds and returns an empty
    // result if it never gets it.
    auto busy = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        auto held = shared.worker_session.try_lock();
        while (!held && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            held = shared.worker_session.try_lock();
        }
        return held;
    }();
    ASSERT_TRUE(busy);

    // Set before the other thread starts, since run() reads it there.
    copy_wait = 300ms;
    // Runs on its own thread, so this one can keep the lock and still time the answer.
    auto answer = std::async(std::launch::async, [&] {
        return run("save_draft", {{"to", "ann@wrenhollow.test"},
                                  {"subject", "Later"},
                                  {"body", "Hi Ann."},
                                  {"account_id", account.id}});
    });
    const bool prompt = answer.wait_for(10s) == std::future_status::ready;
    // Released before the assertion: a failed ASSERT returns at once, and the destructor of a
    // future from std::async waits for its task, which might itself be waiting for this lock.
    busy->unlock();
    ASSERT_TRUE(prompt) << "the answer waited for the busy worker";
    EXPECT_EQ(answer.get(),
              "Saved on this computer for " + user.name +
                  ", but not yet in Drafts, because the mail server couldn't take a copy just "
                  "now: WrenHollow tries again for the next ten minutes. Nothing was sent: the "
                  "user reads it and sends it themselves.");

    // The answer came back without a server copy, so the upload has to happen later without
    // another tool call; this polls the server until it shows up.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string on_server;
    while (std::chrono::steady_clock::now() < deadline &&
           on_server.find("Subject: Later") == std::string::npos) {
        std::this_thread::sleep_for(100ms);
        on_server = test::doveadm({"fetch", "-u", user.name, "hdr", "mailbox", "Drafts", "ALL"});
    }
    EXPECT_NE(on_server.find("Subject: Later"), std::string::npos) << on_server;
    const auto marks = state->assistants.snapshot().marks.marks;
    ASSERT_EQ(marks.size(), 1u);
    auto draft = store::load_draft(*data->mail, marks.begin()->first);
    ASSERT_TRUE(draft && *draft);
    // The local draft must also know its copy on the server, not just have one there.
    EXPECT_TRUE(core::draft_server_copy(**draft).has_value());
}
