// The outbox loop against real servers: aiosmtpd takes the message, Dovecot keeps the Sent copy.

#include "engine_support.hpp"
#include "store/accounts.hpp"
#include "support/peer_sender.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"
#include "sync/outbox_loop.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wh::sync {
namespace {

using namespace std::chrono_literals;

// Hands the message to the server, says so on `ready`, and then never finishes: the process is
// killed before it can record the answer.
class StallAfterHandOver final : public smtp::MailSender {
public:
    StallAfterHandOver(std::string password, int ready) : inner_(std::move(password)), ready_(ready)
    {
    }

    std::unique_ptr<smtp::MessageTransport>
    smtp_client_for_account(const store::StoredAccount& account, const imap::Credential& credential,
                            const core::Identity& identity) const override
    {
        return std::make_unique<Transport>(
            inner_.smtp_client_for_account(account, credential, identity), ready_);
    }

private:
    struct Transport final : smtp::MessageTransport {
        Transport(std::unique_ptr<smtp::MessageTransport> inner, int ready)
            : inner(std::move(inner)), ready(ready)
        {
        }
        asio::awaitable<std::expected<void, core::MailFailure>>
        send_message(std::string_view message, std::string sender,
                     std::vector<std::string> recipients) override
        {
            auto sent = co_await inner->send_message(message, std::move(sender),
                                                     std::move(recipients));
            const char mark = sent ? 'y' : 'n';
            (void)::write(ready, &mark, 1);
            co_await platform::sleep_for(1h);
            co_return sent;
        }
        std::unique_ptr<smtp::MessageTransport> inner;
        int ready;
    };
    test::PeerSender inner_;
    int ready_;
};

struct Peers {
    Peers() : Peers(test::peer("dovecot")) {}
    explicit Peers(test::PeerInfo server)
        : Peers(server, test::fresh_dovecot_user(server), std::make_shared<test::TempStore>())
    {
        if (auto saved = store::save_account(*store->mail, account); !saved)
            throw std::runtime_error(saved.error().sentence());
    }
    // Another process's view of the same user and database.
    Peers(test::PeerInfo server, test::DovecotUser existing, std::shared_ptr<test::TempStore> data)
        : store(std::move(data)), dovecot(std::move(server)), user(std::move(existing)),
          account(test::dovecot_account(dovecot, user)),
          engine(std::make_shared<SyncEngine>(runtime, test::quick_settings(),
                                              std::make_shared<SqliteSyncStore>(store->mail),
                                              std::make_shared<imap::MailServerConnector>(),
                                              log.callback(), make_outbox_store(store->mail)))
    {
        engine->start_account(account, imap::Credential::password(user.password));
    }

    std::shared_ptr<Outbox> outbox(std::string smtp_password)
    {
        auto made = std::make_shared<Outbox>();
        made->engine = engine;
        made->sender = std::make_shared<test::PeerSender>(std::move(smtp_password));
        made->claim_token = new_claim_token();
        made->timings = {200ms, 20ms};
        return made;
    }

    void queue(const std::string& id, const std::string& recipient, std::int64_t send_at_ms)
    {
        core::Draft draft;
        draft.id = id;
        draft.accountId = account.id;
        draft.subject = "Outbox " + id;
        draft.body = "<p>Hello from the outbox.</p>";
        draft.to = {{"Peer", recipient}};
        draft.state = core::DraftState::queued;
        draft.sendAt = timestamp_from_ms(send_at_ms);
        ASSERT_TRUE(engine->outbox_store()->upsert_draft(draft));
    }

    bool announced(const SyncEvent& wanted, std::chrono::milliseconds timeout = 20s)
    {
        return log.wait_until(
            [&](const auto& entries) {
                return std::ranges::any_of(
                    entries, [&](const auto& entry) { return entry.event == wanted; });
            },
            timeout);
    }

    test::EventLog log;
    std::shared_ptr<test::TempStore> store;
    test::PeerInfo dovecot;
    test::DovecotUser user;
    store::StoredAccount account;
    platform::Runtime runtime;
    std::shared_ptr<SyncEngine> engine;
};

TEST(OutboxPeers, QueuedMessageIsSentOnceAndFiledInSentWhileAScheduledOneWaits)
{
    Peers peers;
    const auto now = platform::system_clock()->now_ms();
    const std::string recipient = "outbox-" + test::unique_suffix() + "@example.org";
    const std::string later = "later-" + test::unique_suffix() + "@example.org";
    peers.queue("now-draft", recipient, now);
    peers.queue("later-draft", later, now + 3'600'000);
    auto outbox = peers.outbox(test::peer("smtp").get("PASSWORD"));
    auto task = start_outbox_loop(peers.runtime, outbox);

    ASSERT_TRUE(peers.announced(sync_event::Sent{"now-draft"}));
    EXPECT_EQ(test::captured_for(recipient), 1u);
    // Further passes (woken and timed) never send it again, nor the scheduled one.
    outbox->wake->wake();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(test::captured_for(recipient), 1u);
    EXPECT_EQ(test::captured_for(later), 0u);
    auto waiting = peers.engine->outbox_store()->load_draft("later-draft");
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_EQ((*waiting)->state, core::DraftState::queued);
    auto gone = peers.engine->outbox_store()->load_draft("now-draft");
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, std::nullopt);

    const auto sent = test::doveadm(
        {"search", "-u", peers.user.name, "mailbox", "Sent", "subject", "Outbox now-draft"});
    EXPECT_FALSE(sent.empty()) << "the copy was filed in Sent on the server";
    task.abort();
}

TEST(OutboxPeers, RefusedSignInFailsTheDraftWithTheServersSentence)
{
    Peers peers;
    const std::string recipient = "refused-" + test::unique_suffix() + "@example.org";
    peers.queue("refused", recipient, platform::system_clock()->now_ms());
    auto outbox = peers.outbox("not-the-password");
    auto task = start_outbox_loop(peers.runtime, outbox);

    ASSERT_TRUE(peers.log.wait_until([](const auto& entries) {
        return std::ranges::any_of(entries, [](const auto& entry) {
            const auto* failed = std::get_if<sync_event::SendFailed>(&entry.event);
            return failed && failed->draft_id == "refused" && !failed->message.empty();
        });
    }));
    auto failed = peers.engine->outbox_store()->load_draft("refused");
    ASSERT_TRUE(failed && *failed);
    EXPECT_EQ((*failed)->state, core::DraftState::failed);
    EXPECT_TRUE((*failed)->lastError && !(*failed)->lastError->empty());
    EXPECT_EQ(test::captured_for(recipient), 0u);
    task.abort();
}

TEST(OutboxPeers, ProcessKilledMidSendNeverSendsTwice)
{
    // Everything the child needs exists before it is forked; no thread runs yet.
    const auto server = test::peer("dovecot");
    const auto user = test::fresh_dovecot_user(server);
    auto data = std::make_shared<test::TempStore>();
    const auto account = test::dovecot_account(server, user);
    ASSERT_TRUE(store::save_account(*data->mail, account));
    const std::string recipient = "killed-" + test::unique_suffix() + "@example.org";
    const std::string password = test::peer("smtp").get("PASSWORD");
    {
        core::Draft draft;
        draft.id = "killed";
        draft.accountId = account.id;
        draft.subject = "Outbox killed";
        draft.body = "<p>Once only.</p>";
        draft.to = {{"Peer", recipient}};
        draft.state = core::DraftState::queued;
        draft.sendAt = timestamp_from_ms(platform::system_clock()->now_ms());
        ASSERT_TRUE(make_outbox_store(data->mail)->upsert_draft(draft));
    }
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_ends[0]);
        {
            Peers peers(server, user, data);
            auto outbox = peers.outbox(password);
            outbox->sender = std::make_shared<StallAfterHandOver>(password, pipe_ends[1]);
            auto task = start_outbox_loop(peers.runtime, outbox);
            ::pause();
        }
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    char mark = 0;
    ASSERT_EQ(::read(pipe_ends[0], &mark, 1), 1);
    ::close(pipe_ends[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(mark, 'y');
    ASSERT_EQ(test::captured_for(recipient), 1u);

    // The restarted program: while the dead run's claim is young the draft stays untouched;
    // once it expires the draft fails with the sentence and is never sent again.
    Peers restarted(server, user, data);
    auto outbox = restarted.outbox(password);
    auto clock = std::make_shared<platform::TestClock>(platform::system_clock()->now_ms());
    outbox->clock = clock;
    test::run_task(restarted.runtime, run_outbox_pass(*outbox), 30s);
    auto loaded = restarted.engine->outbox_store()->load_draft("killed");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->state, core::DraftState::sending);

    clock->advance(std::chrono::seconds(1200));
    test::run_task(restarted.runtime, run_outbox_pass(*outbox), 30s);
    loaded = restarted.engine->outbox_store()->load_draft("killed");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->state, core::DraftState::failed);
    EXPECT_EQ((*loaded)->lastError, std::string(interrupted_send_sentence));
    EXPECT_TRUE(restarted.announced(
        sync_event::SendFailed{"killed", std::string(interrupted_send_sentence)}, 1s));
    EXPECT_EQ(test::captured_for(recipient), 1u);
}

} // namespace
} // namespace wh::sync
