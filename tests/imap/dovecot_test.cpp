// Sessions against the real Dovecot test server.

#include "session_harness.hpp"
#include "support/peers.hpp"

#include <arpa/inet.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace wh;
using namespace wh::imap;
using core::ConnectionSecurity;

namespace {

// Opens sessions on the "dovecot" instance with security, user, password and provider chosen by
// the test, which the sign-in tests need. It keeps no list of mailboxes to remove, so a test that
// creates one must delete it itself.
struct Dovecot : test::SessionHarness {
    test::PeerInfo peer = test::peer("dovecot");

    std::shared_ptr<MailServer> open(ConnectionSecurity security, std::string user,
                                     std::string password,
                                     MailProvider provider = MailProvider::custom)
    {
        // STARTTLS begins as plain text and is upgraded later, so it shares the plain port with
        // the unencrypted setting.
        const auto port =
            peer.port(security == ConnectionSecurity::tls ? "IMAPS_PORT" : "IMAP_PORT");
        MailServerConnector connector;
        return connector.open_mail_server(
            account(peer.get("HOST"), port, security, std::move(user), provider),
            Credential::password(std::move(password)));
    }

    std::shared_ptr<MailServer> alice(ConnectionSecurity security = ConnectionSecurity::tls)
    {
        return open(security, peer.get("USER"), peer.get("PASSWORD"));
    }
};

// "messages=3 uidvalidity=17 uidnext=4" as a map.
std::map<std::string, std::uint32_t> status_fields(const std::string& line)
{
    std::map<std::string, std::uint32_t> out;
    std::size_t at = 0;
    while (at < line.size()) {
        // The last item may have no separator after it. find_first_of then gives npos, the item is
        // the rest of the line, and the loop ends below.
        auto end = line.find_first_of(" \n", at);
        auto item = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Words without "=", such as parts of a mailbox name, are passed over. For "messages=3"
        // the sign is at 8, giving the key "messages" and the value 3. A value that isn't a number
        // would make std::stoul throw.
        if (auto eq = item.find('='); eq != std::string::npos) {
            out[item.substr(0, eq)] = static_cast<std::uint32_t>(std::stoul(item.substr(eq + 1)));
        }
        if (end == std::string::npos) {
            break;
        }
        // Two separators in a row give an empty item, which has no "=" and is skipped as well.
        at = end + 1;
    }
    return out;
}

} // namespace

TEST(DovecotSession, ConnectsWithEverySecuritySetting)
{
    for (auto security :
         {ConnectionSecurity::none, ConnectionSecurity::startTls, ConnectionSecurity::tls}) {
        // A new harness and session each time round, so the log holds the commands of one
        // connection.
        Dovecot dovecot;
        auto session = dovecot.alice(security);
        auto connected = dovecot.run(session->ensure_connected());
        ASSERT_TRUE(connected) << fmt_imap_error(connected.error());
        // STARTTLS has to come before LOGIN, or the password would travel unencrypted. Direct TLS
        // logs the same as no security, because its handshake happens below the IMAP commands.
        const auto expected_log = security == ConnectionSecurity::startTls
                                      ? "STARTTLS, LOGIN, CAPABILITY, NOOP"
                                      : "LOGIN, CAPABILITY, NOOP";
        EXPECT_EQ(test::log_names(session->activity_log_text()), expected_log);
        dovecot.run(session->logout());
    }
}

TEST(DovecotSession, WrongPasswordGivesTheProvidersSentence)
{
    Dovecot dovecot;
    auto custom = dovecot.open(ConnectionSecurity::tls, dovecot.peer.get("USER"), "not-it");
    auto refused = dovecot.run(custom->ensure_connected());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ImapError::sign_in_refused("The server rejected the user name or password."));

    // The provider is just a setting here: the session still talks to the test server, and the
    // same refusal is worded differently.
    auto gmail = dovecot.open(ConnectionSecurity::tls, dovecot.peer.get("USER"), "not-it",
                              MailProvider::gmail);
    auto gmail_refused = dovecot.run(gmail->ensure_connected());
    ASSERT_FALSE(gmail_refused);
    EXPECT_EQ(gmail_refused.error().text, "The server rejected the sign-in. This service needs an "
                                          "app password, not your normal password.");
}

TEST(DovecotSession, ListsFoldersWithTheirRoles)
{
    Dovecot dovecot;
    // The second user's folders are left alone by the other tests.
    auto session = dovecot.open(ConnectionSecurity::tls, dovecot.peer.get("USER2"),
                                dovecot.peer.get("PASSWORD2"));
    auto folders = dovecot.run(session->list_server_folders());
    ASSERT_TRUE(folders) << fmt_imap_error(folders.error());
    // The whole list is compared, order included, so an extra folder in this account would fail
    // the test.
    const FolderList expected = {{"Archive", FolderRole::archive}, {"Drafts", FolderRole::drafts},
                                 {"INBOX", FolderRole::inbox},     {"Junk", FolderRole::junk},
                                 {"Sent", FolderRole::sent},       {"Trash", FolderRole::trash}};
    EXPECT_EQ(*folders, expected);
    // SPECIAL-USE was announced, so both listings were asked for.
    EXPECT_EQ(test::log_names(session->activity_log_text()), "LOGIN, CAPABILITY, NOOP, LIST, LIST");
}

TEST(DovecotSession, OpenFolderMatchesTheServersOwnStatus)
{
    Dovecot dovecot;
    const auto user = dovecot.peer.get("USER");
    // The quotes and spaces in the name check that it is escaped properly when it is sent in a
    // command.
    const std::string folder = "Open \"Test\" " + test::unique_suffix();
    test::create_mailbox(user, folder);
    for (int i = 0; i < 3; ++i) {
        test::doveadm({"save", "-u", user, "-m", folder}, "From: a@wrenhollow.test\r\nSubject: m" +
                                                              std::to_string(i) + "\r\n\r\nx\r\n");
    }
    // The server picks the UID validity itself, so there is no fixed value to expect and doveadm's
    // answer serves as the reference. The message count is also checked against the known 3 below.
    const auto server = status_fields(
        test::doveadm({"mailbox", "status", "-u", user, "messages uidvalidity uidnext", folder}));

    auto session = dovecot.alice();
    auto status = dovecot.run(session->open_folder(folder));
    ASSERT_TRUE(status) << fmt_imap_error(status.error());
    EXPECT_EQ(status->exists, server.at("messages"));
    EXPECT_EQ(status->uid_validity, server.at("uidvalidity"));
    EXPECT_EQ(status->uid_next, server.at("uidnext"));
    EXPECT_EQ(status->exists, 3u);

    auto missing = dovecot.run(session->open_folder("No such folder"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ImapError::Kind::RetryLater);
    // Just the opening words are compared, since the rest is the server's own wording.
    EXPECT_TRUE(missing.error().text.starts_with("The server refused: ")) << missing.error().text;
    test::doveadm({"mailbox", "delete", "-u", user, folder});
}

// A TLS server whose certificate names another host: the handshake must fail on the name.
TEST(DovecotSession, CertificateForAnotherHostIsRefused)
{
    auto ca = test::peer("ca");
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.use_certificate_chain_file(ca.get("WRONG_NAME_CERT"));
    context.use_private_key_file(ca.get("WRONG_NAME_KEY"), asio::ssl::context::pem);
    // Port 0 lets the system choose a free port, which is read back on the next line. The acceptor
    // is already listening before the client starts, so the thread's timing doesn't matter.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    // Serves one connection. The client breaks off the handshake, so errors go into ec: an
    // exception leaving the thread function would end the whole test program.
    std::thread server([&] {
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
        std::error_code ec;
        acceptor.accept(stream.next_layer(), ec);
        if (!ec) {
            stream.handshake(asio::ssl::stream_base::server, ec);
        }
    });

    test::SessionHarness harness;
    MailServerConnector connector;
    auto session = connector.open_mail_server(
        test::SessionHarness::account("127.0.0.1", port, ConnectionSecurity::tls,
                                      "alice@wrenhollow.test"),
        Credential::password("secret"));
    // Must come before the join, because the thread waits in accept until the client connects.
    auto result = harness.run(session->ensure_connected());
    server.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ImapError::Kind::RetryLater);
    // The kind alone would also fit an ordinary refusal, so the text has to show that the
    // certificate was the cause.
    EXPECT_NE(result.error().text.find("certificate"), std::string::npos) << result.error().text;
}
