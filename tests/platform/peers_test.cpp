// The test peers answer, and the platform's TLS set-up verifies them as the program will.

#include "platform/tls.hpp"
#include "support/peers.hpp"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <istream>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <stdlib.h>

namespace wh::platform {
namespace {

using asio::ip::tcp;

// One read may bring in more than a line; the rest stays in buf, so later calls on the same stream
// must pass the same buffer. The line ends at the newline and keeps its carriage return. A read
// error throws.
std::string read_line(auto& stream, asio::streambuf& buf)
{
    asio::read_until(stream, buf, "\r\n");
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    return line;
}

// When error is set, failure and text explain it and greeting is empty. After success only
// greeting is filled, and failure keeps its default, so look at error first.
struct Handshake {
    std::error_code error;
    TlsFailure failure = TlsFailure::other;
    std::string text;
    std::string greeting;
};

// Connects to the port, verifies the server as `verify_as`, and reads the greeting.
Handshake tls_connect(const TlsContextPtr& ctx, std::uint16_t port, const std::string& verify_as)
{
    asio::io_context io;
    asio::ssl::stream<tcp::socket> stream(io, *ctx);
    // The connection goes to the local address whatever verify_as says, so a test can ask for a
    // name the server's certificate doesn't carry.
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    auto prepared = prepare_tls_stream(stream, verify_as);
    // ASSERT_TRUE can't be used here, because it returns without a value and this function returns
    // a Handshake.
    EXPECT_TRUE(prepared) << prepared.error();
    Handshake h;
    // The overload with an error code doesn't throw, so a refused handshake can be handed back to
    // the test.
    stream.handshake(asio::ssl::stream_base::client, h.error);
    if (h.error) {
        // Both calls read the native TLS handle, so they have to run while the stream still
        // exists.
        h.failure = classify_tls_failure(stream.native_handle(), h.error);
        h.text = describe_tls_failure(stream.native_handle(), h.error);
        return h;
    }
    asio::streambuf buf;
    h.greeting = read_line(stream, buf);
    return h;
}

TEST(DovecotPeer, ImplicitTlsVerifiesWithTheTestAuthority)
{
    auto dovecot = wh::test::peer("dovecot");
    auto ctx = shared_tls_client_context();
    ASSERT_TRUE(ctx) << ctx.error();
    // The certificate has to match as a host name, as an address, and as an address in brackets.
    for (const char* name : {"localhost", "127.0.0.1", "[127.0.0.1]"}) {
        auto h = tls_connect(*ctx, dovecot.port("IMAPS_PORT"), name);
        ASSERT_FALSE(h.error) << name << ": " << h.text;
        EXPECT_TRUE(h.greeting.starts_with("* OK")) << h.greeting;
    }
}

TEST(DovecotPeer, HandshakeFailuresAreClassified)
{
    auto dovecot = wh::test::peer("dovecot");
    auto ctx = shared_tls_client_context();
    ASSERT_TRUE(ctx) << ctx.error();
    // The previous test accepts this server for its own names, so only the name can be at fault
    // here.
    for (const char* name : {"example.com", "10.1.2.3"}) {
        auto h = tls_connect(*ctx, dovecot.port("IMAPS_PORT"), name);
        ASSERT_TRUE(h.error) << name;
        EXPECT_EQ(h.failure, TlsFailure::host_name_mismatch) << name << ": " << h.text;
        EXPECT_NE(h.text.find("certificate"), std::string::npos) << h.text;
    }

    // Roots without the test authority: the same server is not trusted.
    auto empty_dir = std::filesystem::temp_directory_path() / "wh-no-roots";
    // OpenSSL takes its default roots from the places named by SSL_CERT_FILE and SSL_CERT_DIR. The
    // file set here holds the server's certificate rather than the authority's, and the folder is
    // empty.
    std::filesystem::create_directories(empty_dir);
    ::setenv("SSL_CERT_FILE", wh::test::peer("ca").get("SERVER_CERT").c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
    // A new context is made after the variables are set; the one obtained above already has the
    // test authority among its roots.
    auto other = make_tls_client_context();
    ASSERT_TRUE(other) << other.error();
    // This name passed with the authority present, so the missing root is the one thing left to
    // fail.
    auto h = tls_connect(*other, dovecot.port("IMAPS_PORT"), "localhost");
    ASSERT_TRUE(h.error);
    EXPECT_EQ(h.failure, TlsFailure::untrusted_certificate) << h.text;
    EXPECT_NE(h.text.find("certificate"), std::string::npos) << h.text;
}

TEST(DovecotPeer, StartTlsUpgradesThePlainPort)
{
    auto dovecot = wh::test::peer("dovecot");
    auto ctx = shared_tls_client_context();
    ASSERT_TRUE(ctx) << ctx.error();
    asio::io_context io;
    asio::ssl::stream<tcp::socket> stream(io, **ctx);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), dovecot.port("IMAP_PORT")});
    asio::streambuf buf;
    // Until the upgrade, reading and writing go through next_layer, the bare TCP socket beneath
    // the TLS stream.
    std::string greeting = read_line(stream.next_layer(), buf);
    EXPECT_NE(greeting.find("STARTTLS"), std::string::npos) << greeting;
    asio::write(stream.next_layer(), asio::buffer(std::string("a STARTTLS\r\n")));
    // The server repeats the command's tag "a" in its answer. The handshake may start only after
    // this OK, since until then the server still speaks plain text.
    EXPECT_TRUE(read_line(stream.next_layer(), buf).starts_with("a OK")) << greeting;
    // The expected name has to be in place before the handshake that checks it.
    ASSERT_TRUE(prepare_tls_stream(stream, "localhost"));
    stream.handshake(asio::ssl::stream_base::client);
    std::string login =
        "b LOGIN \"" + dovecot.get("USER") + "\" \"" + dovecot.get("PASSWORD") + "\"\r\n";
    asio::write(stream, asio::buffer(login));
    // A fresh buffer, so that nothing read before the upgrade can pass for an encrypted reply.
    asio::streambuf tls_buf;
    EXPECT_TRUE(read_line(stream, tls_buf).starts_with("b OK")) << "login refused";
}

TEST(DovecotPeer, DoveadmFillsAMailbox)
{
    auto dovecot = wh::test::peer("dovecot");
    std::string user = dovecot.get("USER2");
    wh::test::doveadm({"save", "-u", user, "-m", "Archive"},
                      "From: a@example.test\r\nSubject: peer check\r\n\r\nHello.\r\n");
    std::string status =
        wh::test::doveadm({"mailbox", "status", "-u", user, "messages", "Archive"});
    // An output without a count fails here; the next check alone would let it through.
    EXPECT_NE(status.find("messages="), std::string::npos) << status;
    EXPECT_EQ(status.find("messages=0"), std::string::npos) << status;
}

// Dovecot runs as its own user, so its files must not depend on where the checkout sits (a
// clone in a private folder): they live outside the build tree, in a folder every user can
// enter, reached through folders every user can enter.
TEST(DovecotPeer, RunsFromAFolderItsUserCanReach)
{
    namespace fs = std::filesystem;
    auto dovecot = wh::test::peer("dovecot");
    // Links are resolved in both paths, because the comparison below goes by their components.
    const fs::path dir = fs::canonical(dovecot.get("DIR"));
    const char* peers_env = std::getenv("WH_PEERS_DIR");
    ASSERT_NE(peers_env, nullptr);
    const fs::path peers = fs::canonical(peers_env);
    // The iterator reaches the end of peers only if dir starts with all of its components. With
    // peers /b/p, a dir of /b/p/x gets there, while /t/x stops at "b".
    const auto outside = std::mismatch(peers.begin(), peers.end(), dir.begin(), dir.end()).first;
    EXPECT_NE(outside, peers.end()) << dir << " lies in the build tree";
    // On a folder the execute bit is the right to pass through it, so one folder without it on the
    // way up would shut Dovecot's user out.
    for (fs::path at = dir; at != at.root_path(); at = at.parent_path()) {
        const auto perms = fs::status(at).permissions();
        EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << at;
    }
    EXPECT_TRUE(fs::exists(fs::path(dovecot.get("CONF"))));
}

// Reads one SMTP reply (all its lines); answers the code and the text of the lines.
std::pair<int, std::string> smtp_reply(auto& stream, asio::streambuf& buf)
{
    std::string text;
    for (;;) {
        std::string line = read_line(stream, buf);
        text += line + "\n";
        // A hyphen after the code means more lines follow: "250-STARTTLS" goes on, "250 OK" ends
        // the reply.
        if (line.size() < 4 || line[3] != '-') {
            // Throws if the line doesn't begin with a number.
            return {std::stoi(line.substr(0, 3)), text};
        }
    }
}

TEST(SmtpPeer, StartTlsThenSignInAndCapture)
{
    auto smtp = wh::test::peer("smtp");
    auto ctx = shared_tls_client_context();
    ASSERT_TRUE(ctx) << ctx.error();
    asio::io_context io;
    asio::ssl::stream<tcp::socket> tls(io, **ctx);
    // The same socket that the TLS stream wraps, used directly for the plain part of the talk.
    auto& plain = tls.next_layer();
    plain.connect({asio::ip::make_address("127.0.0.1"), smtp.port("SMTP_PORT")});
    asio::streambuf buf;
    EXPECT_EQ(smtp_reply(plain, buf).first, 220);
    asio::write(plain, asio::buffer(std::string("EHLO client.test\r\n")));
    auto ehlo = smtp_reply(plain, buf);
    EXPECT_EQ(ehlo.first, 250);
    EXPECT_NE(ehlo.second.find("STARTTLS"), std::string::npos) << ehlo.second;
    // Signing in must not be offered before the connection is encrypted.
    EXPECT_EQ(ehlo.second.find("AUTH"), std::string::npos) << "AUTH offered in the clear";
    asio::write(plain, asio::buffer(std::string("STARTTLS\r\n")));
    EXPECT_EQ(smtp_reply(plain, buf).first, 220);
    ASSERT_TRUE(prepare_tls_stream(tls, "localhost"));
    tls.handshake(asio::ssl::stream_base::client);

    // A unique recipient finds this test's message among those of parallel suites.
    std::string rcpt = "peer-check-" + std::to_string(::getpid()) + "@wrenhollow.test";
    std::string user = smtp.get("USER");
    // AUTH PLAIN takes an identity, here empty, then the user and the password, with a NUL before
    // each of the two. The explicit length is needed, as a string built from the bare literal
    // would be empty.
    std::string plain_auth =
        std::string("\0", 1) + user + std::string("\0", 1) + smtp.get("PASSWORD");
    // Base64 turns every three bytes, or part of three, into four characters: 10 bytes give 4 *
    // (12 / 3) = 16. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
    // terminator.
    std::string encoded(4 * ((plain_auth.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                    reinterpret_cast<const unsigned char*>(plain_auth.data()),
                    static_cast<int>(plain_auth.size()));
    asio::streambuf tls_buf;
    // SMTP starts afresh after the upgrade, hence the second EHLO. The last entry is the message
    // itself: its final dot and the line end added below form the lone dot that closes DATA.
    for (const auto& [command, code] : std::vector<std::pair<std::string, int>>{
             {"EHLO client.test", 250},
             {"AUTH PLAIN " + encoded, 235},
             {"MAIL FROM:<" + user + ">", 250},
             {"RCPT TO:<" + rcpt + ">", 250},
             {"DATA", 354},
             {"Subject: peer check\r\n\r\nHello.\r\n.", 250},
         }) {
        asio::write(tls, asio::buffer(command + "\r\n"));
        auto reply = smtp_reply(tls, tls_buf);
        // Each command depends on the one before, so the first wrong code ends the test.
        ASSERT_EQ(reply.first, code) << command << ": " << reply.second;
    }
    bool found = false;
    for (const auto& mail : wh::test::captured_mail()) {
        if (mail.rcpt_tos == std::vector<std::string>{rcpt}) {
            found = true;
            EXPECT_EQ(mail.mail_from, user);
            EXPECT_EQ(mail.auth_user, user);
            EXPECT_TRUE(mail.tls);
            EXPECT_NE(mail.data.find("Subject: peer check"), std::string::npos) << mail.data;
        }
    }
    EXPECT_TRUE(found);
}

TEST(SmtpPeer, ImplicitTlsGreets)
{
    auto smtp = wh::test::peer("smtp");
    auto ctx = shared_tls_client_context();
    ASSERT_TRUE(ctx) << ctx.error();
    // On this port TLS starts at once, so even the greeting arrives encrypted.
    auto h = tls_connect(*ctx, smtp.port("SMTPS_PORT"), "localhost");
    ASSERT_FALSE(h.error) << h.text;
    EXPECT_TRUE(h.greeting.starts_with("220")) << h.greeting;
}

TEST(KeyringPeer, StoresLooksUpAndClearsASecret)
{
    wh::test::use_keyring_peer();
    // The entry with a null name ends the list of attributes.
    static const SecretSchema schema = {
        "org.wrenhollow.PeerCheck",
        SECRET_SCHEMA_NONE,
        {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    std::string account = "peer-check-" + std::to_string(::getpid());
    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the final nullptr ends them; without
    // it the call would read past its arguments.
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "peer check",
                                           "pässword", nullptr, &error, "account", account.c_str(),
                                           nullptr))
        << (error != nullptr ? error->message : "");
    gchar* found =
        secret_password_lookup_sync(&schema, nullptr, &error, "account", account.c_str(), nullptr);
    ASSERT_NE(found, nullptr) << (error != nullptr ? error->message : "");
    EXPECT_STREQ(found, "pässword");
    // The looked-up password belongs to the caller and is released with libsecret's own function.
    secret_password_free(found);
    EXPECT_TRUE(
        secret_password_clear_sync(&schema, nullptr, &error, "account", account.c_str(), nullptr));
    EXPECT_EQ(
        secret_password_lookup_sync(&schema, nullptr, &error, "account", account.c_str(), nullptr),
        nullptr);
    // A lookup that finds nothing returns null, and so does one that fails; the unset error shows
    // that the secret is really gone.
    EXPECT_EQ(error, nullptr);
}

} // namespace
} // namespace wh::platform
