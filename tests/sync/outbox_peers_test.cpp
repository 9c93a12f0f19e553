// The outbox loop against real servers: aiosmtpd takes the message, Dovecot keeps the Sent copy.

#include "engine_support.hpp"
#include "forwarding_outbox_store.hpp"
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

// Records the message as sent, says so on `ready` as its local copy is added, and then never
// goes on: the process is killed before the copy in Sent is stored.
class StallAfterRecordingSent final : public test::ForwardingOutboxStore {
public:
    StallAfterRecordingSent(std::shared_ptr<OutboxStore> inner, int ready)
        : ForwardingOutboxStore(std::move(inner)), ready_(ready)
    {
    }
    std::expected<void, std::string> add_local_sent_copy(std::string_view account_id,
                                                         const mime::MessageSummary& summary,
                                                         const mime::MessageBody& content) override
    {
        auto added = ForwardingOutboxStore::add_local_sent_copy(account_id, summary, content);
        const char mark = 'y';
        (void)::write(ready_, &mark, 1);
        std::this_thread::sleep_for(1h);
        return added;
    }

private:
    int ready_;
};

// Says so on `ready` as the copy in Sent is about to be noted as filed, and then never goes on:
// the process is killed between the append and the write that notes it.
class StallAfterFilingInSent final : public test::ForwardingOutboxStore {
public:
    StallAfterFilingInSent(std::shared_ptr<OutboxStore> inner, int ready)
        : ForwardingOutboxStore(std::move(inner)), ready_(ready)
    {
    }
    std::expected<bool, std::string> save_draft_if_state(const core::Draft& draft,
                                                         core::DraftState expected) override
    {
        if (draft.sentMessage && draft.sentMessage->filedInSent) {
            const char mark = 'y';
            (void)::write(ready_, &mark, 1);
            std::this_thread::sleep_for(1h);
        }
        return ForwardingOutboxStore::save_draft_if_state(draft, expected);
    }

private:
    int ready_;
};

// The value of a header in a message's header block, as written.
std::string header_value(std::string_view message, std::string_view name)
{
    const std::string wanted = "\r\n" + std::string(name) + ": ";
    const auto at = message.find(wanted);
    if (at == std::string_view::npos)
        return {};
    const auto start = at + wanted.size();
    return std::string(message.substr(start, message.find("\r\n", start) - start));
}

struct Peers {
    Peers() : Peers(test::peer("dovecot")) {}
    explicit Peers(test::PeerInfo server)
        : Peers(server, test::fresh_dovecot_user(server), std::make_shared<test::TempStore>())
    {
        if (auto saved = store::save_account(*store->mail, account); !saved)
            throw std::runtime_error(saved.error().sentence());
    }
    // Another process's view of the same user and database.
    Peers(test::PeerInfo server, test::DovecotUser existing, std::shared_ptr<test::TempStore> data,
          std::function<std::shared_ptr<OutboxStore>(std::shared_ptr<OutboxStore>)> wrap = {})
        : store(std::move(data)), dovecot(std::move(server)), user(std::move(existing)),
          account(test::dovecot_account(dovecot, user)),
          engine(std::make_shared<SyncEngine>(
              runtime, test::quick_settings(), std::make_shared<SqliteSyncStore>(store->mail),
              std::make_shared<imap::MailServerConnector>(), log.callback(),
              wrap ? wrap(make_outbox_store(store->mail)) : make_outbox_store(store->mail)))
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

    // Runs passes until the row of a draft recorded as sent is gone; whether it went.
    bool finish_left_send(const Outbox& outbox, const std::string& draft_id)
    {
        auto store = engine->outbox_store();
        for (int pass = 0; pass < 50; ++pass) {
            test::run_task(runtime, run_outbox_pass(outbox), 30s);
            if (auto left = store->load_draft(draft_id); left && !*left)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The message the outgoing server took for the recipient, as it went.
    static std::string delivered_to(const std::string& recipient)
    {
        for (const auto& mail : test::captured_mail())
            if (std::ranges::find(mail.rcpt_tos, recipient) != mail.rcpt_tos.end())
                return mail.data;
        return {};
    }

    // The server's list of the messages in Sent with this Message-ID, one a line.
    std::string in_sent(const std::string& message_id) const
    {
        return test::doveadm(
            {"search", "-u", user.name, "mailbox", "Sent", "header", "Message-ID", message_id});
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

// A program run in a child process, killed as soon as it writes its mark, and the user,
// database and queued draft it shares with the run started after it. Everything the child
// needs exists before it is forked; no thread runs yet.
struct KilledRun {
    explicit KilledRun(const std::string& name)
        : server(test::peer("dovecot")), user(test::fresh_dovecot_user(server)),
          data(std::make_shared<test::TempStore>()), account(test::dovecot_account(server, user)),
          recipient(name + "-" + test::unique_suffix() + "@example.org"),
          password(test::peer("smtp").get("PASSWORD"))
    {
        if (auto saved = store::save_account(*data->mail, account); !saved)
            throw std::runtime_error(saved.error().sentence());
    }

    core::Draft draft(const std::string& id, std::string subject, std::string body) const
    {
        core::Draft draft;
        draft.id = id;
        draft.accountId = account.id;
        draft.subject = std::move(subject);
        draft.body = std::move(body);
        draft.to = {{"Peer", recipient}};
        draft.state = core::DraftState::queued;
        draft.sendAt = timestamp_from_ms(platform::system_clock()->now_ms());
        return draft;
    }

    // Runs `body`, which never returns, in the child with the write end of the mark's pipe;
    // the mark, or 0.
    char kill_at_mark(const std::function<void(int)>& body) const
    {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            return 0;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_ends[0]);
            body(pipe_ends[1]);
            ::_exit(0);
        }
        ::close(pipe_ends[1]);
        char mark = 0;
        if (child < 0 || ::read(pipe_ends[0], &mark, 1) != 1)
            mark = 0;
        ::close(pipe_ends[0]);
        if (child > 0) {
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        return mark;
    }

    // Runs the outbox loop in the child over a store that stalls as `Stall` does; the mark.
    template <class Stall> char kill_in_store() const
    {
        return kill_at_mark([&](int ready) {
            Peers peers(server, user, data, [ready](std::shared_ptr<OutboxStore> inner) {
                return std::make_shared<Stall>(std::move(inner), ready);
            });
            auto task = start_outbox_loop(peers.runtime, peers.outbox(password));
            ::pause();
        });
    }

    test::PeerInfo server;
    test::DovecotUser user;
    std::shared_ptr<test::TempStore> data;
    store::StoredAccount account;
    std::string recipient;
    std::string password;
};

TEST(OutboxPeers, ProcessKilledMidSendNeverSendsTwice)
{
    const KilledRun run("killed");
    const auto& [server, user, data, account, recipient, password] = run;
    ASSERT_TRUE(make_outbox_store(data->mail)
                    ->upsert_draft(run.draft("killed", "Outbox killed", "<p>Once only.</p>")));
    const char mark = run.kill_at_mark([&](int ready) {
        Peers peers(server, user, data);
        auto outbox = peers.outbox(password);
        outbox->sender = std::make_shared<StallAfterHandOver>(password, ready);
        auto task = start_outbox_loop(peers.runtime, outbox);
        ::pause();
    });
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

TEST(OutboxPeers, ProcessKilledBeforeTheSentCopyFilesItOnceAtTheNextStart)
{
    const KilledRun run("filed");
    const auto& [server, user, data, account, recipient, password] = run;
    auto queued = run.draft("filed", "Outbox filed", "<p>Kept in Sent.</p>");
    queued.attachments.push_back({.id = "a1", .filename = "notes.txt", .mimeType = "text/plain",
                                  .data = core::Bytes{'n', 'o', 't', 'e', 's'}});
    ASSERT_TRUE(make_outbox_store(data->mail)->upsert_draft(queued));
    const char mark = run.kill_in_store<StallAfterRecordingSent>();
    ASSERT_EQ(mark, 'y');
    ASSERT_EQ(test::captured_for(recipient), 1u);
    const std::string delivered = Peers::delivered_to(recipient);
    const std::string message_id = header_value(delivered, "Message-ID");
    ASSERT_FALSE(message_id.empty());

    // The next start leaves the copy to the dead run while its claim is young (a run still
    // going would store it itself); then it files the message that went, once, and lets the
    // row go.
    Peers restarted(server, user, data);
    ASSERT_TRUE(restarted.in_sent(message_id).empty());
    auto outbox = restarted.outbox(password);
    auto clock = std::make_shared<platform::TestClock>(platform::system_clock()->now_ms());
    outbox->clock = clock;
    auto store = restarted.engine->outbox_store();
    test::run_task(restarted.runtime, run_outbox_pass(*outbox), 30s);
    auto waiting = store->load_draft("filed");
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_EQ((*waiting)->state, core::DraftState::sent);
    EXPECT_TRUE(restarted.in_sent(message_id).empty());

    clock->advance(claim_window);
    EXPECT_TRUE(restarted.finish_left_send(*outbox, "filed"));
    test::run_task(restarted.runtime, run_outbox_pass(*outbox), 30s);
    const auto found = restarted.in_sent(message_id);
    EXPECT_EQ(std::ranges::count(found, '\n'), 1) << found;
    const auto filed = test::doveadm({"fetch", "-u", user.name, "hdr body", "mailbox", "Sent",
                                      "header", "Message-ID", message_id});
    EXPECT_NE(filed.find("Date: " + header_value(delivered, "Date")), std::string::npos) << filed;
    EXPECT_NE(filed.find("notes.txt"), std::string::npos) << filed;
    EXPECT_EQ(test::captured_for(recipient), 1u);
}

TEST(OutboxPeers, ProcessKilledAfterFilingInSentLeavesOneCopyThere)
{
    const KilledRun run("refiled");
    const auto& [server, user, data, account, recipient, password] = run;
    ASSERT_TRUE(make_outbox_store(data->mail)
                    ->upsert_draft(run.draft("refiled", "Outbox refiled", "<p>Filed once.</p>")));
    const char mark = run.kill_in_store<StallAfterFilingInSent>();
    ASSERT_EQ(mark, 'y');
    const std::string message_id = header_value(Peers::delivered_to(recipient), "Message-ID");
    ASSERT_FALSE(message_id.empty());

    // The copy is there though the row does not say so: the next start finds it and lets the
    // row go without a second one.
    Peers restarted(server, user, data);
    ASSERT_EQ(std::ranges::count(restarted.in_sent(message_id), '\n'), 1);
    auto outbox = restarted.outbox(password);
    auto clock = std::make_shared<platform::TestClock>(platform::system_clock()->now_ms());
    clock->advance(claim_window);
    outbox->clock = clock;
    EXPECT_TRUE(restarted.finish_left_send(*outbox, "refiled"));
    const auto found = restarted.in_sent(message_id);
    EXPECT_EQ(std::ranges::count(found, '\n'), 1) << found;
    EXPECT_EQ(test::captured_for(recipient), 1u);
}

TEST(OutboxPeers, SentCopyTheServerDidNotTakeIsFiledAtALaterPass)
{
    Peers peers;
    // The outgoing server takes the message while the account's own server refuses its
    // sign-in, and with it the copy in Sent.
    test::run_task(peers.runtime, peers.engine->stop_account(peers.account.id), 30s);
    peers.engine->start_account(peers.account, imap::Credential::password("not-the-password"));
    const std::string recipient = "unfiled-" + test::unique_suffix() + "@example.org";
    peers.queue("unfiled", recipient, platform::system_clock()->now_ms());
    auto outbox = peers.outbox(test::peer("smtp").get("PASSWORD"));
    // Tried again once the account is back, not after the wait that follows a failed try.
    wake_outbox_when_accounts_ready(*outbox);
    test::run_task(peers.runtime, run_outbox_pass(*outbox), 60s);
    ASSERT_TRUE(peers.announced(sync_event::Sent{"unfiled"}, 1s));
    ASSERT_EQ(test::captured_for(recipient), 1u);
    const std::string message_id = header_value(Peers::delivered_to(recipient), "Message-ID");
    ASSERT_FALSE(message_id.empty());
    ASSERT_TRUE(peers.in_sent(message_id).empty());

    test::run_task(peers.runtime, peers.engine->stop_account(peers.account.id), 30s);
    peers.engine->start_account(peers.account, imap::Credential::password(peers.user.password));
    EXPECT_TRUE(peers.finish_left_send(*outbox, "unfiled"));
    const auto found = peers.in_sent(message_id);
    EXPECT_EQ(std::ranges::count(found, '\n'), 1) << found;
    EXPECT_EQ(test::captured_for(recipient), 1u);
}

} // namespace
} // namespace wh::sync
