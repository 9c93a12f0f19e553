// The account commands against real servers on loopback: Dovecot for incoming mail, the SMTP
// test server for outgoing mail and gnome-keyring as the system key store.

#include "accounts_fixture.hpp"
#include "core/unicode.hpp"
#include "store/secrets.hpp"
#include "support/peers.hpp"
#include "sync/worker_state.hpp"

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace wh;
using namespace wh::api;
using core::ConnectionSecurity;

namespace {

// Names the Dovecot peer both for looking up its address and login and for the `doveadm` call that
// puts mail into its mailbox, so the two have to stay the same server.
constexpr const char* dovecot = "accounts_dovecot";

// Each test starts with a state over an empty data folder that uses the system key store. The
// helpers build command arguments from what the peers report, and check results behind the
// commands' backs: rows through the store, passwords through a separate key store client.
class AccountsWithServers : public test::AccountsState {
protected:
    void SetUp() override
    {
        AccountsState::SetUp();
        // Comes before `start`, so the keyring peer is already chosen when the state and its key
        // store are built.
        test::use_keyring_peer();
        // `false` turns the in-memory key store off. With it on, `keyring_value` would look in a
        // different place from the commands.
        start(false);
    }

    void TearDown() override
    {
        // Leave nothing of ours in the shared keyring.
        for (const auto& account : accounts())
            (void)store::SystemSecrets().delete_secret(account.id);
        // Goes last because `accounts()` above reads through the state, which the base class
        // resets. Passwords are found by the ids of rows that still exist, so a test that removes
        // a row but leaves its password has to clean up itself.
        AccountsState::TearDown();
    }

    // What another program reading the Secret Service finds under the key.
    static std::optional<std::string> keyring_value(const std::string& key)
    {
        // Uses its own `SystemSecrets` instead of the state's `secrets()`, so a password that got
        // no further than the application's memory would not be found. A failed read fails the
        // test, while a missing key is a plain `nullopt`.
        auto value = store::SystemSecrets().get_secret(key);
        EXPECT_TRUE(value);
        return value ? *value : std::nullopt;
    }

    // Arguments for an add that should succeed, over TLS from the first byte. The blank name and
    // the spaces around the address are deliberate: the stored row must have the address trimmed
    // and used as the name. An empty `password` means the peer's real one, so this helper can't be
    // used to try an empty password.
    args::NewAccount new_account(std::string password = {})
    {
        args::NewAccount a;
        a.name = "  ";
        a.address = " " + imap.get("USER") + " ";
        a.password = password.empty() ? imap.get("PASSWORD") : password;
        a.imap = core::new_server_endpoint(imap.get("HOST"), imap.port("IMAPS_PORT"),
                                           ConnectionSecurity::tls);
        a.smtp = core::new_server_endpoint(smtp.get("HOST"), smtp.port("SMTPS_PORT"),
                                           ConnectionSecurity::tls);
        return a;
    }

    // The same two peers as `new_account`, but through their STARTTLS ports, so an edit that took
    // effect can be told from the original row by its ports. The user name and IMAP host are
    // padded to check trimming. Leaving `password` out makes the command use the stored one.
    args::AccountServers servers(std::optional<std::string> password = std::nullopt)
    {
        args::AccountServers s;
        s.username = " " + imap.get("USER") + " ";
        s.imap = core::new_server_endpoint(" " + imap.get("HOST") + " ", imap.port("IMAP_PORT"),
                                           ConnectionSecurity::startTls);
        s.smtp = core::new_server_endpoint(smtp.get("HOST"), smtp.port("SMTP_PORT"),
                                           ConnectionSecurity::startTls);
        s.password = std::move(password);
        return s;
    }

    // Adds the peer's account through the real command, server test included, and returns the row
    // as stored, not the view. Later comparisons with `accounts().at(0)` therefore cover the whole
    // row. If the add fails, the test is marked failed and an empty row comes back.
    store::StoredAccount added()
    {
        auto view = run(accounts_add(*state, new_account()));
        EXPECT_TRUE(view) << (view ? "" : view.error().message);
        auto all = accounts();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? store::StoredAccount{} : all[0];
    }

    std::int64_t messages_of(const std::string& account_id)
    {
        auto count = store().read_transaction([&](platform::Connection& db) {
            return store::from_sql(db.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM message WHERE accountID = ?", account_id));
        });
        // A failed query gives -1, which satisfies neither the `> 0` wait for a sync nor the `0`
        // expected after a removal.
        return count.value_or(-1);
    }

    // What the incoming-mail client says when it signs in with these values.
    std::string imap_sentence(const args::NewAccount& values)
    {
        // This row is never saved. It only carries the values that `imap_account_of` turns into a
        // connection, so asking for the sentence leaves the database as it was.
        store::StoredAccount row;
        row.id = "probe";
        row.address = imap.get("USER");
        row.configuration.username = row.address;
        row.configuration.provider = values.provider;
        row.configuration.imap = values.imap;
        auto server = imap::MailServerConnector().open_mail_server(
            sync::imap_account_of(row), imap::Credential::password(values.password));
        auto connected = run(server->ensure_connected());
        // Runs after a failed connection too. The answer depends on `connected` alone, and an
        // empty string means the sign-in worked.
        run(server->logout());
        return connected ? std::string() : imap::fmt_imap_error(connected.error());
    }

    // A loopback port nothing listens on.
    static std::uint16_t free_port()
    {
        asio::io_context io;
        // Port 0 lets the system pick an unused port. The acceptor closes on return, so a later
        // connection to that number finds no listener.
        asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
        return closed.local_endpoint().port();
    }

    test::PeerInfo imap = test::peer(dovecot);
    test::PeerInfo smtp = test::peer("smtp");
};

// A loopback server that answers TLS with a certificate for another host name.
class WrongNameServer {
public:
    // The acceptor is already bound and listening from its member initializer, so `port` is known
    // before the thread starts and a client can connect as soon as the constructor returns.
    WrongNameServer()
    {
        const auto ca = test::peer("ca");
        context.use_certificate_chain_file(ca.get("WRONG_NAME_CERT"));
        context.use_private_key_file(ca.get("WRONG_NAME_KEY"), asio::ssl::context::pem);
        port = acceptor.local_endpoint().port();
        thread = std::thread([this] {
            asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
            std::error_code ec;
            acceptor.accept(stream.next_layer(), ec);
            // The result is ignored: a client that rejects the certificate makes this handshake
            // fail, which is the expected end. The thread then finishes, having served one
            // connection.
            if (!ec)
                stream.handshake(asio::ssl::stream_base::server, ec);
        });
    }
    // Waits for the one connection to be accepted and finished, so a test that creates this server
    // has to connect to it once.
    ~WrongNameServer() { thread.join(); }

    asio::io_context io;
    asio::ssl::context context{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port = 0;
    std::thread thread;
};

// An outgoing server on this machine that offers no sign-in at all.
class OpenRelay {
public:
    // Serves a single connection on its own thread with blocking calls. The loop ends on QUIT or
    // on a read or write error, such as the client hanging up.
    OpenRelay()
    {
        port = acceptor.local_endpoint().port();
        thread = std::thread([this] {
            asio::ip::tcp::socket socket(io);
            std::error_code ec;
            acceptor.accept(socket, ec);
            std::string pending;
            auto say = [&](std::string_view text) { asio::write(socket, asio::buffer(text), ec); };
            auto line = [&] {
                // `read_until` may read past the line end, so `pending` lives across calls and
                // only the first `n` characters, line end included, are taken out. On an error the
                // line is empty and `ec` ends the loop.
                const auto n = asio::read_until(socket, asio::dynamic_buffer(pending), "\r\n", ec);
                std::string got = ec ? "" : pending.substr(0, n);
                pending.erase(0, ec ? pending.size() : n);
                return got;
            };
            say("220 relay ready\r\n");
            while (!ec) {
                const auto command = line();
                // The EHLO answer lists 8BITMIME but no AUTH, which is how an SMTP server shows
                // that it offers no sign-in. Anything else except QUIT gets a 502, so a client
                // that tried to sign in regardless would be refused.
                if (command.starts_with("EHLO"))
                    say("250-relay\r\n250 8BITMIME\r\n");
                else if (command.starts_with("QUIT"))
                    break;
                else if (!command.empty())
                    say("502 no\r\n");
            }
        });
    }
    // The thread ends once its client has quit or gone, so the test must have made one connection
    // by then.
    ~OpenRelay() { thread.join(); }

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::uint16_t port = 0;
    std::thread thread;
};

// A loopback relay in front of a real server. While it is held, new connections wait
// unanswered, so a command can be caught in the middle of its server test.
class HeldRelay {
public:
    // Bytes are passed on unchanged, so TLS runs between the client and the real server, and the
    // relay needs no certificate of its own.
    explicit HeldRelay(std::uint16_t upstream)
        : target_(asio::ip::make_address("127.0.0.1"), upstream)
    {
        port = acceptor_.local_endpoint().port();
        // Queued before the thread starts, because `io_context::run` returns at once when it has
        // no work, and the relay would then never accept anything.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HeldRelay()
    {
        // An accept is normally still pending, so `run` would not return by itself. Stopping it
        // and joining the thread first means no handler is running while the sockets and `held_`
        // are destroyed.
        io_.stop();
        thread_.join();
    }

    void hold()
    {
        // Cleared before the flag is raised. The other way round, a connection held between the
        // two lines would be erased from the count and `wait_for_held` would miss it. The clearing
        // also lets one relay be held again for the next case.
        held_count_ = 0;
        holding_ = true;
    }
    void release()
    {
        // Posted so that `held_` is touched by the relay's thread alone and needs no lock. Nothing
        // can be accepted halfway through the handler, so no connection is added to the list after
        // it has been emptied.
        asio::post(io_, [this] {
            holding_ = false;
            for (auto& link : held_)
                link->start();
            held_.clear();
        });
    }
    bool wait_for_held() const
    {
        // Polls for at most 600 × 50 ms = 30 seconds, well inside the 90 seconds the fixture's
        // `run` allows the waiting command. The count stays up after a release, so a new wait
        // needs `hold` first.
        for (int i = 0; i < 600 && held_count_ == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return held_count_ > 0;
    }

    std::uint16_t port = 0;

private:
    using Socket = asio::ip::tcp::socket;
    using Buffer = std::array<char, 16384>;

    // One client connection and its partner to the real server. The pending handlers hold shared
    // pointers to it, so it outlives `held_.clear()` and goes away when the last handler in either
    // direction has finished.
    struct Link : std::enable_shared_from_this<Link> {
        // `server` takes its executor from the member `client`, not from the moved-from `from`.
        // That relies on `client` being declared before `server`.
        Link(Socket from, asio::ip::tcp::endpoint to)
            : client(std::move(from)), server(client.get_executor()), target(to)
        {
        }
        void start()
        {
            // The real server is not contacted until here, so while a link is held it sees no
            // connection at all and can't time one out.
            server.async_connect(target, [self = shared_from_this()](std::error_code ec) {
                if (ec)
                    return self->close();
                // Both directions run at once from here, which is why each has its own buffer.
                self->pump(self->client, self->server, self->up);
                self->pump(self->server, self->client, self->down);
            });
        }
        void pump(Socket& from, Socket& to, Buffer& buffer)
        {
            // Reads, writes everything that was read, and only then reads again, so the buffer is
            // never overwritten while it is being sent. The sockets and the buffer are captured by
            // reference, which holds because they are members of the link that `self` keeps alive.
            from.async_read_some(
                asio::buffer(buffer), [self = shared_from_this(), &from, &to,
                                       &buffer](std::error_code ec, std::size_t n) {
                    if (ec)
                        return self->close();
                    asio::async_write(to, asio::buffer(buffer.data(), n),
                                      [self, &from, &to, &buffer](std::error_code ec, std::size_t) {
                                          if (ec)
                                              return self->close();
                                          self->pump(from, to, buffer);
                                      });
                });
        }
        // The end of either direction closes both sockets. The other direction's pending read then
        // fails and calls this again, so errors from closing twice are ignored.
        void close()
        {
            std::error_code ignored;
            client.close(ignored);
            server.close(ignored);
        }
        Socket client;
        Socket server;
        asio::ip::tcp::endpoint target;
        Buffer up{};
        Buffer down{};
    };

    // Runs on the relay's thread and queues itself again after each connection, so there is one
    // accept pending at a time. An accept error ends the chain.
    void accept()
    {
        acceptor_.async_accept([this](std::error_code ec, Socket socket) {
            if (ec)
                return;
            auto link = std::make_shared<Link>(std::move(socket), target_);
            // A held client is already connected at the TCP level but receives no bytes, so it
            // waits in its TLS handshake instead of seeing a refused connection.
            if (holding_) {
                held_.push_back(link);
                ++held_count_;
            } else {
                link->start();
            }
            accept();
        });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::endpoint target_;
    std::atomic<bool> holding_{false};
    std::atomic<int> held_count_{0};
    std::vector<std::shared_ptr<Link>> held_;
    std::thread thread_;
};

} // namespace

// The server tests take seconds. A removal of the account, or an add of the same address, that
// lands meanwhile wins: the slower command neither brings the account back nor leaves a
// password or a worker behind.
TEST_F(AccountsWithServers, RemovalsAndAddsThatLandDuringAServerTestWin)
{
    HeldRelay relay(imap.port("IMAPS_PORT"));
    const auto held_imap =
        core::new_server_endpoint("127.0.0.1", relay.port, ConnectionSecurity::tls);
    const auto smtps = core::new_server_endpoint(smtp.get("HOST"), smtp.port("SMTPS_PORT"),
                                                 ConnectionSecurity::tls);
    // Writes the row and its password directly, without the add command, which would test the
    // server and start a worker. Its IMAP server is the relay, so a sign-in for this account can
    // be held.
    auto stored = [&](const std::string& id) {
        store::StoredAccount row;
        row.id = id;
        row.name = "Stored";
        row.address = imap.get("USER");
        row.configuration.username = row.address;
        row.configuration.imap = held_imap;
        row.configuration.smtp = smtps;
        EXPECT_TRUE(store::save_account(store(), row));
        EXPECT_TRUE(secrets().set_secret(id, imap.get("PASSWORD")));
        return row;
    };
    // Starts the command, removes the account once its server test waits, then lets it go on.
    auto removed_meanwhile = [&](const std::string& id, auto command) {
        relay.hold();
        // The command runs from a second thread because `run` blocks until its task is done, and
        // the removal has to happen in between.
        auto outcome = std::async(std::launch::async, [&] { return run(command()); });
        EXPECT_TRUE(relay.wait_for_held());
        EXPECT_TRUE(run(accounts_remove(*state, args::IdArgs{id})));
        relay.release();
        auto answer = outcome.get();
        // The password is the right one and the relay leads to the real server, so the failure has
        // to come from the account being gone, not from the server test.
        EXPECT_FALSE(answer) << id;
        if (!answer)
            EXPECT_EQ(answer.error().message, account_gone_sentence) << id;
        EXPECT_TRUE(accounts().empty()) << id;
        EXPECT_EQ(keyring_value(id), std::nullopt) << id;
        EXPECT_FALSE(state->mail->engine->account_handle(id)) << id;
    };

    stored("signing-in");
    removed_meanwhile("signing-in", [&] {
        return accounts_sign_in(*state, args::SignInArgs{"signing-in", imap.get("PASSWORD")});
    });

    stored("editing");
    removed_meanwhile("editing", [&] {
        args::AccountUpdate update;
        update.id = "editing";
        update.name = "Edited";
        update.servers = servers(imap.get("PASSWORD"));
        // `servers()` names the real server directly. Without the relay's endpoint here the edit's
        // test would never be held.
        update.servers->imap = held_imap;
        update.servers->smtp = smtps;
        return accounts_update(*state, update);
    });

    // Two adds of one address: the one whose test ends last finds the other's account.
    relay.hold();
    auto slow = new_account();
    slow.imap = held_imap;
    auto slow_add = std::async(std::launch::async, [&] { return run(accounts_add(*state, slow)); });
    ASSERT_TRUE(relay.wait_for_held());
    // Goes straight to the real server, so it finishes while the slow add is still held, although
    // both are for the same mailbox.
    auto fast_add = run(accounts_add(*state, new_account()));
    ASSERT_TRUE(fast_add) << fast_add.error().message;
    relay.release();
    auto late = slow_add.get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, duplicate_account_sentence);
    EXPECT_EQ(accounts().size(), 1u);
    // The row count alone wouldn't show a worker started for the losing add, so the engine is
    // asked as well.
    EXPECT_EQ(state->mail->engine->all_account_handles().size(), 1u);
}

// As above, but the key store won't delete (a locked keyring): the slower command says that the
// password it wrote stays behind instead of only that the account is gone or already there.
TEST_F(AccountsWithServers, ChangesDuringAServerTestSaySoWhenTheKeyStoreKeepsThePassword)
{
    // Saves and reads through the real keyring but refuses every deletion, noting the key.
    // Commands may call it from several threads, so the list is locked.
    class KeepingSecrets final : public store::SecretStore {
    public:
        std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                                std::string_view value) override
        {
            return system.set_secret(key, value);
        }
        std::expected<std::optional<std::string>, store::SecretStoreError>
        get_secret(std::string_view key) override
        {
            return system.get_secret(key);
        }
        std::expected<void, store::SecretStoreError> delete_secret(std::string_view key) override
        {
            std::lock_guard lock(mutex);
            kept.emplace_back(key);
            return std::unexpected(store::SecretStoreError{"the collection is locked"});
        }
        std::string debug_text() const override { return "KeepingSecrets"; }
        store::SystemSecrets system;
        std::mutex mutex;
        std::vector<std::string> kept;
    };
    auto keeping = std::make_shared<KeepingSecrets>();
    // A copy of the state's services with the key store exchanged, put in place before the first
    // command of the test runs.
    auto services = std::make_shared<MailServices>(*state->mail);
    services->secrets = keeping;
    state->mail = services;
    // Leave nothing of ours in the shared keyring.
    struct CleanUp {
        // Deletes through a plain `SystemSecrets`, since the store under test refuses to.
        // `TearDown` would miss these keys because the rows they belonged to are gone. The object
        // is declared after `keeping`, so it is destroyed while the list still exists.
        KeepingSecrets& secrets;
        ~CleanUp()
        {
            for (const auto& key : secrets.kept)
                (void)store::SystemSecrets().delete_secret(key);
        }
    } clean_up{*keeping};

    HeldRelay relay(imap.port("IMAPS_PORT"));
    const auto held_imap =
        core::new_server_endpoint("127.0.0.1", relay.port, ConnectionSecurity::tls);
    const auto smtps = core::new_server_endpoint(smtp.get("HOST"), smtp.port("SMTPS_PORT"),
                                                 ConnectionSecurity::tls);
    // The last words are the refusal text of `KeepingSecrets`, so the comparison also checks that
    // the key store's own reason reaches the user.
    const std::string kept =
        "The account is removed, but the system's password store wouldn't delete its password, "
        "so it's still stored there. Delete the WrenHollow entries in the password store "
        "yourself. It said: the collection is locked";
    auto removed_meanwhile = [&](const std::string& id, auto command) {
        store::StoredAccount row;
        row.id = id;
        row.name = "Stored";
        row.address = imap.get("USER");
        row.configuration.username = row.address;
        row.configuration.imap = held_imap;
        row.configuration.smtp = smtps;
        // No password is saved with the row this time, so the one left in the key store is the one
        // the slower command wrote.
        ASSERT_TRUE(store::save_account(store(), row));
        relay.hold();
        auto outcome = std::async(std::launch::async, [&] { return run(command()); });
        EXPECT_TRUE(relay.wait_for_held());
        auto removed = run(accounts_remove(*state, args::IdArgs{id}));
        // The removal reports an error because the password couldn't be deleted, yet the row is
        // gone all the same, as the check for no accounts below shows.
        EXPECT_FALSE(removed) << id;
        relay.release();
        auto answer = outcome.get();
        ASSERT_FALSE(answer) << id;
        EXPECT_EQ(answer.error().message, kept) << id;
        EXPECT_TRUE(accounts().empty()) << id;
    };
    removed_meanwhile("signing-in-kept", [&] {
        return accounts_sign_in(*state, args::SignInArgs{"signing-in-kept", imap.get("PASSWORD")});
    });
    removed_meanwhile("editing-kept", [&] {
        args::AccountUpdate update;
        update.id = "editing-kept";
        update.name = "Edited";
        update.servers = servers(imap.get("PASSWORD"));
        update.servers->imap = held_imap;
        update.servers->smtp = smtps;
        return accounts_update(*state, update);
    });

    relay.hold();
    auto slow = new_account();
    slow.imap = held_imap;
    auto slow_add = std::async(std::launch::async, [&] { return run(accounts_add(*state, slow)); });
    ASSERT_TRUE(relay.wait_for_held());
    ASSERT_TRUE(run(accounts_add(*state, new_account())));
    relay.release();
    auto late = slow_add.get();
    ASSERT_FALSE(late);
    // An add has a sentence of its own: no account was removed here, and the other add's account
    // stays.
    EXPECT_EQ(late.error().message,
              "The account wasn't added, and the system's password store wouldn't delete the "
              "password it was given for it, so it's still stored there. Delete the WrenHollow "
              "entries in the password store yourself. It said: the collection is locked");
    EXPECT_EQ(accounts().size(), 1u);
}

TEST_F(AccountsWithServers, AddedAccountSyncsItsInboxAndRemovalLeavesNoSecret)
{
    const auto subject = "Welcome " + test::unique_suffix();
    // Delivered before the account is added, so the INBOX is sure to hold a message for the first
    // sync to fetch.
    test::doveadm({"save", "-u", imap.get("USER"), "-m", "INBOX"},
                  "From: someone@wrenhollow.test\r\nSubject: " + subject + "\r\n\r\nhello\r\n",
                  dovecot);

    auto view = run(accounts_add(*state, new_account()));
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ(view->state, sync::AccountSyncState::idle());
    const auto account = accounts().at(0);
    EXPECT_EQ(account.address, imap.get("USER"));
    EXPECT_EQ(account.name, imap.get("USER"));
    EXPECT_EQ(account.configuration.username, imap.get("USER"));
    EXPECT_EQ(account.colorIndex, 0);
    EXPECT_EQ(account.id.size(), 36u);
    EXPECT_EQ(account.id, core::unicode::ascii_lower(account.id));
    EXPECT_EQ(keyring_value(account.id), imap.get("PASSWORD"));

    bool synced = false;
    // The add returns before the mail has arrived, so the worker gets up to 300 × 100 ms = 30
    // seconds.
    for (int i = 0; i < 300 && !synced; ++i) {
        synced = messages_of(account.id) > 0;
        if (!synced)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(synced) << "the worker never brought the INBOX in";
    auto listed = run(accounts_list(*state));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, account.id);

    auto again = new_account();
    again.address = imap.get("USER");
    // Turns the ASCII letters into capitals, for example 'a' (97) into 'A' (65). The same address
    // in another case must still count as a duplicate.
    std::ranges::transform(again.address, again.address.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
    auto duplicate = run(accounts_add(*state, again));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message, duplicate_account_sentence);

    ASSERT_TRUE(run(accounts_remove(*state, args::IdArgs{account.id})));
    EXPECT_TRUE(accounts().empty());
    // The synced messages go with the account. A count of exactly 0 also shows that the query
    // itself worked.
    EXPECT_EQ(messages_of(account.id), 0);
    EXPECT_EQ(keyring_value(account.id), std::nullopt);
    EXPECT_FALSE(state->mail->engine->account_handle(account.id));
}

TEST_F(AccountsWithServers, FailedServerTestsStoreNothing)
{
    WrongNameServer wrong_name;

    // Each case spoils one thing about the incoming server and leaves the rest valid, so the error
    // can be traced to that one value.
    auto bad_password = new_account("not the password");
    auto bad_port = new_account();
    bad_port.imap.port = free_port();
    auto bad_name = new_account();
    bad_name.imap.port = wrong_name.port;
    struct Case {
        const char* what;
        args::NewAccount account;
        std::string_view expected_part;
    };
    const Case cases[] = {
        {"wrong password", bad_password, "password"},
        {"wrong port", bad_port, "check the port"},
        {"certificate for another host", bad_name, "certificate"},
    };
    for (const auto& c : cases) {
        auto outcome = run(accounts_add(*state, c.account));
        ASSERT_FALSE(outcome) << c.what;
        // The incoming-mail client's own sentence, as the user reads it. The wrong-name server
        // takes one connection only, so it is not asked twice.
        if (c.expected_part != "certificate") {
            // Signs in a second time with the same values, outside the command, and expects the
            // identical sentence.
            EXPECT_EQ(outcome.error().message, imap_sentence(c.account)) << c.what;
        }
        EXPECT_NE(core::unicode::ascii_lower(outcome.error().message).find(c.expected_part),
                  std::string::npos)
            << c.what << ": " << outcome.error().message;
        EXPECT_TRUE(accounts().empty()) << c.what;
        // Checks the workers as well as the rows: a failed add must not leave one running.
        EXPECT_TRUE(state->mail->engine->account_sync_states().empty()) << c.what;
    }
}

TEST_F(AccountsWithServers, EditedServersAreTestedStoredAndKeptOverARestart)
{
    const auto account = added();

    // A wrong password on the new servers changes nothing.
    args::AccountUpdate update;
    update.id = account.id;
    update.name = "Renamed";
    update.color = "teal";
    update.servers = servers("not the password");
    auto refused = run(accounts_update(*state, update));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("The incoming server: "))
        << refused.error().message;
    // The update also carried a new name and colour. Comparing whole rows shows that those were
    // not saved either, so an edit is stored completely or not at all.
    EXPECT_EQ(accounts().at(0), account);
    EXPECT_EQ(keyring_value(account.id), imap.get("PASSWORD"));

    // The outgoing server is tried as well: here nothing listens on its port.
    auto no_smtp = update;
    // Drops the wrong password so that the stored one is used. The incoming test then passes and
    // the error has to come from the outgoing server.
    no_smtp.servers = servers();
    no_smtp.servers->smtp.port = free_port();
    auto outgoing = run(accounts_update(*state, no_smtp));
    ASSERT_FALSE(outgoing);
    EXPECT_TRUE(
        outgoing.error().message.starts_with("The outgoing server: Couldn't reach the outgoing "
                                             "server. "))
        << outgoing.error().message;
    EXPECT_EQ(accounts().at(0), account);

    // The stored password serves when none is given.
    update.servers = servers();
    auto updated = run(accounts_update(*state, update));
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->name, "Renamed");
    const auto changed = changed_accounts();
    EXPECT_NE(std::ranges::find(changed, account.id), changed.end());

    // Builds a new state over the same data folder, so the settings below come from what was
    // stored and not from memory.
    start(false);
    auto settings = run(accounts_settings(*state, args::IdArgs{account.id}));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->name, "Renamed");
    EXPECT_EQ(settings->color, "teal");
    EXPECT_EQ(settings->username, imap.get("USER"));
    // The host was entered with spaces around it and must come back without them.
    EXPECT_EQ(settings->imap, core::new_server_endpoint(imap.get("HOST"), imap.port("IMAP_PORT"),
                                                        ConnectionSecurity::startTls));
    EXPECT_EQ(settings->smtp, core::new_server_endpoint(smtp.get("HOST"), smtp.port("SMTP_PORT"),
                                                        ConnectionSecurity::startTls));
    EXPECT_EQ(keyring_value(account.id), imap.get("PASSWORD"));
}

TEST_F(AccountsWithServers, OutgoingServerWithoutSignInPassesOnThisMachine)
{
    const auto account = added();
    OpenRelay relay;
    args::AccountUpdate update;
    update.id = account.id;
    update.name = "";
    update.servers = servers();
    // No encryption and a server without sign-in, on a loopback address. The incoming server stays
    // the real one, so its half of the test still needs the stored password.
    update.servers->smtp =
        core::new_server_endpoint("127.0.0.1", relay.port, ConnectionSecurity::none);
    auto updated = run(accounts_update(*state, update));
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(accounts().at(0).configuration.smtp.port, relay.port);
}

TEST_F(AccountsWithServers, SignInAgainTestsTheNewPasswordFirst)
{
    const auto account = added();
    auto refused = run(accounts_sign_in(*state, args::SignInArgs{account.id, "not it"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(keyring_value(account.id), imap.get("PASSWORD"));

    // Plants a wrong password first. Otherwise the keyring would already hold the right one and
    // the check below would pass even if the sign-in saved nothing.
    ASSERT_TRUE(store::SystemSecrets().set_secret(account.id, "stale"));
    auto signed_in =
        run(accounts_sign_in(*state, args::SignInArgs{account.id, imap.get("PASSWORD")}));
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    EXPECT_EQ(keyring_value(account.id), imap.get("PASSWORD"));
    EXPECT_TRUE(state->mail->engine->account_handle(account.id));
    EXPECT_EQ(accounts().at(0), account);
}

// Servers and a name edited while a sign-in tries its password are what the account's worker
// is restarted with and what the sign-in answers.
TEST_F(AccountsWithServers, SignInAgainKeepsAnEditMadeDuringItsTest)
{
    HeldRelay relay(imap.port("IMAPS_PORT"));
    auto account = added();
    // Points only the stored row at the relay, written past the commands. The sign-in reads its
    // server from that row and is held, while the edit below names the real server and gets
    // through.
    account.configuration.imap =
        core::new_server_endpoint("127.0.0.1", relay.port, ConnectionSecurity::tls);
    ASSERT_TRUE(store::save_account(store(), account));
    relay.hold();
    auto signing_in = std::async(std::launch::async, [&] {
        return run(accounts_sign_in(*state, args::SignInArgs{account.id, imap.get("PASSWORD")}));
    });
    ASSERT_TRUE(relay.wait_for_held());
    args::AccountUpdate update;
    update.id = account.id;
    update.name = "Edited";
    update.servers = servers();
    auto edited = run(accounts_update(*state, update));
    ASSERT_TRUE(edited) << edited.error().message;
    relay.release();
    auto signed_in = signing_in.get();
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    EXPECT_EQ(signed_in->name, "Edited");
    const auto stored = accounts().at(0);
    // The edit's port, not the relay's: the sign-in must not write back the row it read before its
    // test.
    EXPECT_EQ(stored.configuration.imap.port, imap.port("IMAP_PORT"));
    auto handle = state->mail->engine->account_handle(account.id);
    ASSERT_TRUE(handle);
    // Compares the account the worker runs with to the stored row, since a worker restarted from
    // the sign-in's older copy would keep connecting to the old server.
    EXPECT_EQ(handle->shared->account, stored);
}

// A rename saved while an edit of the servers tries them stays: the slower edit writes its
// servers and colour, not the name it read before.
TEST_F(AccountsWithServers, ServerEditKeepsARenameMadeDuringItsTest)
{
    HeldRelay relay(imap.port("IMAPS_PORT"));
    const auto account = added();
    relay.hold();
    auto editing = std::async(std::launch::async, [&] {
        args::AccountUpdate update;
        update.id = account.id;
        // A blank name in an update leaves the name alone, unlike in an add, where the address
        // takes its place.
        update.name = "  ";
        update.color = "teal";
        update.servers = servers();
        update.servers->imap =
            core::new_server_endpoint("127.0.0.1", relay.port, ConnectionSecurity::tls);
        return run(accounts_update(*state, update));
    });
    ASSERT_TRUE(relay.wait_for_held());
    // Carries no servers, so it doesn't pass through the held relay and is saved before the edit
    // finishes.
    args::AccountUpdate rename;
    rename.id = account.id;
    rename.name = "Renamed meanwhile";
    ASSERT_TRUE(run(accounts_update(*state, rename)));
    relay.release();
    auto edited = editing.get();
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(edited->name, "Renamed meanwhile");
    const auto stored = accounts().at(0);
    EXPECT_EQ(stored.name, "Renamed meanwhile");
    // The colour and the port come from the slower edit and the name from the rename, so neither
    // change has overwritten the other.
    EXPECT_EQ(stored.color, "teal");
    EXPECT_EQ(stored.configuration.imap.port, relay.port);
    auto handle = state->mail->engine->account_handle(account.id);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->shared->account, stored);
}

TEST_F(AccountsWithServers, FailedRowWritePutsThePreviousPasswordBack)
{
    const auto account = added();
    // Differs from the password the update brings, so the final check can tell a restored password
    // from one that was never put back.
    ASSERT_TRUE(store::SystemSecrets().set_secret(account.id, "the-previous-one"));
    // Makes updates of account rows fail while reads still work. A TEMP trigger belongs to the
    // SQLite connection that created it, so it is made through the store's own write transaction
    // and is not saved in the database file.
    auto refused = store().write_transaction([](platform::Connection& db) {
        return store::from_sql(
            db.execute_batch("CREATE TEMP TRIGGER refuse_account_update BEFORE UPDATE ON account "
                             "BEGIN SELECT RAISE(ABORT, 'account rows are read-only here'); END"));
    });
    ASSERT_TRUE(refused);

    args::AccountUpdate update;
    update.id = account.id;
    update.name = "Renamed";
    // The right password lets both server tests pass, so the command gets as far as writing the
    // row before it fails.
    update.servers = servers(imap.get("PASSWORD"));
    auto outcome = run(accounts_update(*state, update));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message.starts_with("The mail database couldn't be read: "))
        << outcome.error().message;
    EXPECT_EQ(keyring_value(account.id), "the-previous-one");
    EXPECT_EQ(accounts().at(0), account);
}
