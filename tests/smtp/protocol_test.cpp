// The connection-free pieces of sending: replies, what EHLO offers, message data, sizes,
// sign-in refusals, and how a client is set up for an account or an identity.

#include "printers.hpp"
#include "smtp/reply.hpp"
#include "smtp/sender.hpp"
#include "store/secrets.hpp"
#include "support/locked_secrets.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::smtp;

TEST(SmtpReplyParse, CompleteAndIncompleteReplies)
{
    struct Case {
        std::string input;
        std::optional<SmtpReply> reply;
        std::size_t used = 0;
    } cases[] = {
        {"220 ready\r\n", SmtpReply{220, {"ready"}}, 11},
        {"220 ready", std::nullopt},
        {"250-one\r\n250-two\r\n", std::nullopt},
        // A multi-line reply is one reply; what follows stays for the next one.
        {"250-host\r\n250-SIZE 10\r\n250 AUTH PLAIN\r\n354 go\r\n",
         SmtpReply{250, {"host", "SIZE 10", "AUTH PLAIN"}}, 39},
        {"250\n", SmtpReply{250, {""}}, 4},
        {"+25 x\r\n", SmtpReply{25, {"x"}}, 7},
        {"ab\r\n", SmtpReply{0, {""}}, 4},
        {"xyz hello\r\n", SmtpReply{0, {"hello"}}, 11},
        {"\r\n", SmtpReply{0, {""}}, 2},
        // Invalid UTF-8 is replaced, not refused; characters count, not bytes.
        {"550 \xff\xfe\r\n", SmtpReply{550, {"\xEF\xBF\xBD\xEF\xBF\xBD"}}, 8},
        {"\xC3\xBC"
         "50-a\r\n250 b\r\n",
         SmtpReply{250, {"a", "b"}}, 15},
    };
    for (const auto& c : cases) {
        auto parsed = parse_smtp_reply(c.input);
        ASSERT_EQ(parsed.has_value(), c.reply.has_value()) << c.input;
        if (parsed) {
            EXPECT_EQ(parsed->reply, *c.reply) << c.input;
            EXPECT_EQ(parsed->used, c.used) << c.input;
        }
        // Arriving a byte at a time, the reply counts as complete exactly once it can be read.
        SmtpReplyScan scan;
        for (std::size_t n = 0; n <= c.input.size(); ++n) {
            const std::string_view arrived(c.input.data(), n);
            EXPECT_EQ(smtp_reply_complete(arrived, scan), parse_smtp_reply(arrived).has_value())
                << c.input << " after " << n << " bytes";
        }
    }
    EXPECT_EQ(describe_smtp_reply({550, {"no such", "user"}}), "550 no such user");
}

TEST(SmtpEhlo, MechanismsKeywordsAndSize)
{
    const std::vector<std::string> lines = {"mail.example", "auth=plain login", "AUTH XOAUTH2  ",
                                            "STARTTLSX",    "8bitmime",         "SIZE 0",
                                            "SIZE 12x",     "SIZE 1000",        "SIZE 5"};
    EXPECT_EQ(ehlo_auth_mechanisms(lines), (std::set<std::string>{"LOGIN", "PLAIN", "XOAUTH2"}));
    EXPECT_TRUE(ehlo_has_keyword(lines, "8BITMIME"));
    EXPECT_FALSE(ehlo_has_keyword(lines, "STARTTLS"));
    EXPECT_EQ(ehlo_size_limit(lines), 1000u);
    EXPECT_EQ(ehlo_size_limit({"SIZE"}), std::nullopt);
    EXPECT_EQ(ehlo_size_limit({"SIZE 0"}), std::nullopt);
    EXPECT_EQ(ehlo_size_limit({"SIZE 99999999999999999999999"}), std::nullopt);
    EXPECT_TRUE(ehlo_auth_mechanisms({"AUTH", "AUTHX PLAIN"}).empty());
}

TEST(SmtpData, LineEndsDotsAndTheEnd)
{
    struct Case {
        std::string message;
        std::string data;
    } cases[] = {
        {"", ".\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {"a\nb", "a\r\nb\r\n.\r\n"},
        {".x\r\n..y\r\nz.\r\n", "..x\r\n...y\r\nz.\r\n.\r\n"},
        {".", "..\r\n.\r\n"},
        // A bare CR would let "\r.\r\n" end the data early on servers that read CR as a line
        // end; it becomes a line end here, so the dot after it is doubled.
        {"a\r.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
        {"end\r", "end\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prepare_smtp_data(c.message), c.data) << c.message;
        EXPECT_EQ(smtp_data_size(c.message), c.data.size()) << c.message;
        // Prepared a few bytes at a time, as a large message goes out, the data is the same
        // wherever a piece ends: between CR and LF, before a dot, before the end.
        for (const std::size_t piece : {1, 2, 3, 5}) {
            SmtpDataCursor cursor;
            std::string joined;
            std::string out;
            while (!cursor.done) {
                prepare_smtp_data_piece(c.message, cursor, out, piece);
                joined += out;
            }
            EXPECT_EQ(joined, c.data) << c.message << " in pieces of " << piece;
        }
    }
}

TEST(SmtpAddresses, SendableAddresses)
{
    for (std::string_view good : {"a@b", "anna@example.org", "jos\xC3\xA9@ex.org", "a@b@c"}) {
        EXPECT_TRUE(is_sendable_address(good)) << good;
    }
    const std::string_view bad_addresses[] = {
        "",       "ab",          "@b",
        "a@",     "a b@c",       "a@b>",
        "<a@b",   "a@b\r\nRCPT", std::string_view("a@b\0c", 5),
        "a\x7f@b"};
    for (auto bad : bad_addresses) {
        EXPECT_FALSE(is_sendable_address(bad)) << bad;
    }
    EXPECT_EQ(host_without_brackets(" [::1] "), "::1");
    EXPECT_EQ(host_without_brackets("smtp.example"), "smtp.example");
}

TEST(SmtpSizes, ByteSizesForPeople)
{
    struct Case {
        std::uint64_t count;
        std::string text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1001, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},
        {1'150'000, "1.2 MB"},
        {1'200'000, "1.2 MB"},
        {25'000'000, "25 MB"},
        {999'950'000, "1 GB"},
        {2'345'000'000, "2.35 GB"},
        {1'000'000'000'000, "1000 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_byte_size(c.count), c.text) << c.count;
    }
}

TEST(SmtpSignIn, RefusalsBecomeSentences)
{
    auto disabled = classify_smtp_sign_in_failure(
        "a@b", "535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled");
    EXPECT_EQ(disabled.help, "https://wrenhollow.app/guides/outlook#smtp-auth-turned-off");
    EXPECT_TRUE(disabled.message.starts_with("Your organisation has turned off sending"));

    auto rules = classify_smtp_sign_in_failure("a@b", "535 user did not meet the criteria");
    EXPECT_EQ(rules.help, "https://wrenhollow.app/guides/outlook#conditional-access");

    auto plain = classify_smtp_sign_in_failure("a@b", "  535 bad credentials ");
    EXPECT_EQ(plain, core::MailFailure({"The outgoing server rejected the sign-in for a@b. It "
                                        "said: 535 bad credentials",
                                        std::nullopt, core::MailFailureKind::Refused}));
    EXPECT_EQ(classify_smtp_sign_in_failure("a@b", " ").message,
              "The outgoing server rejected the sign-in for a@b.");
}

namespace {

struct NoToken : imap::TokenSource {
    asio::awaitable<std::expected<std::string, imap::ImapError>> access_token() override
    {
        co_return std::string("t");
    }
};

store::StoredAccount account()
{
    store::StoredAccount account;
    account.id = "acc";
    account.address = "me@gmail.example";
    account.configuration.provider = store::MailProvider::gmail;
    account.configuration.username = "me-user";
    account.configuration.smtp = {"smtp.gmail.example", 465, core::ConnectionSecurity::tls};
    return account;
}

} // namespace

TEST(SmtpSenderSetUp, AccountAndIdentityServers)
{
    auto secrets = std::make_shared<store::MemorySecrets>();
    ASSERT_TRUE(secrets->set_secret("identity:id2", "own-password"));
    SmtpSender sender(true, false, std::nullopt, secrets);

    core::Identity plain_identity;
    plain_identity.id = "id1";
    plain_identity.address = "me@gmail.example";
    auto token = std::make_shared<NoToken>();
    auto client =
        sender.client_for(account(), imap::Credential::token_source(token), plain_identity);
    EXPECT_EQ(client.endpoint, account().configuration.smtp);
    EXPECT_EQ(client.user_name, "me-user");
    EXPECT_EQ(client.provider, store::MailProvider::gmail);
    ASSERT_TRUE(
        std::holds_alternative<std::shared_ptr<imap::TokenSource>>(client.credential.secret));
    EXPECT_EQ(std::get<std::shared_ptr<imap::TokenSource>>(client.credential.secret), token);
    EXPECT_TRUE(client.test_only);
    const SmtpTimeouts defaults{std::chrono::seconds(30), std::chrono::seconds(30),
                                std::chrono::seconds(60), std::chrono::seconds(600),
                                std::chrono::seconds(120)};
    EXPECT_EQ(client.timeouts, defaults);

    const core::ServerEndpoint own{"mail.own.example", 587, core::ConnectionSecurity::startTls};
    core::Identity with_server;
    with_server.id = "id2";
    with_server.address = "me@own.example";
    with_server.smtpOverride = own;
    client = sender.client_for(account(), imap::Credential::password("account-pw"), with_server);
    EXPECT_EQ(client.endpoint, own);
    EXPECT_EQ(client.user_name, "me@own.example");
    EXPECT_EQ(std::get<std::string>(client.credential.secret), "own-password");
    EXPECT_EQ(client.provider, store::MailProvider::custom);

    with_server.id = "id3";
    with_server.smtpUsername = "login-name";
    client = sender.client_for(account(), imap::Credential::password("account-pw"), with_server);
    EXPECT_EQ(client.user_name, "login-name");
    EXPECT_EQ(std::get<std::string>(client.credential.secret), "");
}

namespace {

// A key store that can't be read, as a locked keyring answers.
struct LockedSecrets final : store::SecretStore {
    std::expected<void, store::SecretStoreError> set_secret(std::string_view,
                                                            std::string_view) override
    {
        return std::unexpected(store::SecretStoreError{"locked"});
    }
    std::expected<std::optional<std::string>, store::SecretStoreError>
    get_secret(std::string_view) override
    {
        return std::unexpected(store::SecretStoreError{"locked"});
    }
    std::expected<void, store::SecretStoreError> delete_secret(std::string_view) override
    {
        return std::unexpected(store::SecretStoreError{"locked"});
    }
    std::string debug_text() const override { return "LockedSecrets"; }
};

} // namespace

// An identity's own password that the key store can't give (a keyring still locked) makes
// its sends wait, without connecting: an empty password would fail the message for good as a
// rejected sign-in. An entry that is simply absent still goes as an empty password.
TEST(SmtpSenderSetUp, UnreadableIdentityPasswordMakesTheSendWait)
{
    SmtpSender sender(false, false, std::nullopt, std::make_shared<LockedSecrets>());
    core::Identity with_server;
    with_server.id = "id2";
    with_server.address = "me@own.example";
    // Nothing listens there: a send that connected would fail otherwise.
    with_server.smtpOverride = core::ServerEndpoint{"127.0.0.1", 1, core::ConnectionSecurity::tls};
    const auto transport = sender.smtp_client_for_account(
        account(), imap::Credential::password("account-pw"), with_server);

    platform::Runtime runtime;
    const auto sent =
        test::run_task(runtime, transport->send_message("Subject: x\r\n\r\nx", "me@own.example",
                                                        {"you@there.example"}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(),
              core::new_mail_failure("The password for sending as me@own.example couldn't be "
                                     "read. The system's password store refused: locked",
                                     core::MailFailureKind::RetryLater));

    // The account's own server needs no identity password.
    core::Identity plain_identity;
    plain_identity.id = "id1";
    plain_identity.address = "me@gmail.example";
    EXPECT_EQ(std::get<std::string>(
                  sender.client_for(account(), imap::Credential::password("pw"), plain_identity)
                      .credential.secret),
              "pw");
}

// Sets up the transport and sends through it, as the outbox does from its task.
asio::awaitable<std::expected<void, core::MailFailure>> send_as(const SmtpSender& sender,
                                                                core::Identity identity)
{
    const auto transport = sender.smtp_client_for_account(
        account(), imap::Credential::password("account-pw"), identity);
    std::vector<std::string> recipients{"you@there.example"};
    co_return co_await transport->send_message("Subject: x\r\n\r\nx", identity.address,
                                               std::move(recipients));
}

// A send as an identity with its own server waits for a locked keyring to give the password
// without holding a task thread, even when there is only one; once unlocked, it goes on.
TEST(SmtpSenderSetUp, AnIdentityPasswordWaitingToBeUnlockedHoldsNoTaskThread)
{
    platform::Runtime one(platform::RuntimeOptions{.task_threads = 1});
    auto locked = std::make_shared<test::LockedSecrets>();
    ASSERT_TRUE(locked->memory.set_secret("identity:id2", "own-password"));
    SmtpSender sender(false, false, std::nullopt, locked, &one);
    core::Identity with_server;
    with_server.id = "id2";
    with_server.address = "me@own.example";
    // Nothing listens there: the send, once it has the password, fails to connect.
    with_server.smtpOverride = core::ServerEndpoint{"127.0.0.1", 1, core::ConnectionSecurity::tls};
    auto sending = one.spawn(send_as(sender, with_server));
    EXPECT_TRUE(test::other_tasks_run_while_locked(one, *locked));
    const auto sent = test::run_task(one, sending.join());
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().message.find("couldn't be read"), std::string::npos)
        << sent->error().message;
}
