// The SMTP dialogue against scripted servers: the exact failure paths a real server will not
// produce, each with the sentence and the kind the outbox acts on.

#include "../imap/fake_server.hpp"
#include "core/test_only.hpp"
#include "printers.hpp"
#include "smtp/message.hpp"
#include "smtp/sender.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstddef>
#include <future>
#include <gtest/gtest.h>
#include <thread>

// Memory running out at a chosen moment: the allocation of one reply's read buffer (16,384
// bytes and the string's end) fails once `reads_before_failure` such buffers were made.
namespace {
constexpr std::size_t reply_buffer_bytes = 16385;
// Armed with n, the counter lets n matching allocations through and fails the next one. A negative
// value means disarmed, and the failing call itself leaves -1 behind, so one arming gives one
// failure. It is atomic because malloc runs on whichever thread allocates.
std::atomic<int> reads_before_failure{-1};
} // namespace

// glibc's own allocator under its second name. The replacement below has to forward to it, since
// calling malloc there would call itself without end.
extern "C" void* __libc_malloc(std::size_t size);
// Takes the place of malloc for the whole test program, so every allocation that goes through
// malloc passes here, in gtest as well as in the session. Nothing in it may allocate. A null
// result here reaches C++ code that allocates with operator new as std::bad_alloc.
extern "C" void* malloc(std::size_t size) noexcept
{
    // The size is tested first, so other allocations don't use up the countdown. The load keeps a
    // disarmed counter from being decremented further, and fetch_sub returns the old value: the
    // call that finds 0 is the one that fails.
    if (size == reply_buffer_bytes && reads_before_failure.load() >= 0 &&
        reads_before_failure.fetch_sub(1) == 0)
        return nullptr;
    return __libc_malloc(size);
}

using namespace wh;
using namespace wh::smtp;
using core::ConnectionSecurity;
using core::MailFailure;
using core::MailFailureKind;
using Script = std::vector<std::string>;

namespace {

// A token source with one canned answer, a token or an error. The answer is a member, so co_return
// copies it and every call gets the same one; that lets several conversations share one Token.
struct Token : imap::TokenSource {
    std::expected<std::string, imap::ImapError> answer;
    explicit Token(std::expected<std::string, imap::ImapError> a) : answer(std::move(a)) {}
    asio::awaitable<std::expected<std::string, imap::ImapError>> access_token() override
    {
        co_return answer;
    }
};

// One scripted dialogue and what must come of it. The tests fill it by position, so the order of
// the fields matters: a new field belongs at the end. In a script, "S:" is a line the server
// sends, "C:" a line it expects, "R:" bytes sent as they stand, "P:" a pause in milliseconds;
// CLOSE drops the connection and HOLD keeps it open.
struct Conversation {
    std::string name;
    // Covers a single connection, from the greeting on. Ending it with HOLD instead of CLOSE makes
    // sure that the client's verdict comes from the reply it read and not from a dropped
    // connection.
    Script script;
    // What the send ends with; none for success.
    std::optional<MailFailure> outcome;
    ConnectionSecurity security = ConnectionSecurity::none;
    // Chosen to need both repairs of the data phase: a line that starts with a dot, and an end
    // without a line break. It is 29 bytes here; one doubled dot, the missing CR LF and the
    // closing dot line make 29 + 1 + 2 + 3 = 35, the figure the size limit case expects.
    std::string message = "Subject: hi\r\n\r\n.dot line\r\nend";
    // This default holds only when the field is left out. A case that writes {} in this place, to
    // reach a later field, sends to no recipients at all, just as {} for the message means an
    // empty one.
    std::vector<std::string> recipients = {"b@x.example"};
    // Null means the password sign-in; client_for picks the credential by this field.
    std::shared_ptr<imap::TokenSource> token = nullptr;
    // Lines the client must have sent, in order, when not empty.
    Script sent = {};
};

// Builds the client for a scripted server on this machine. It needs the port of a server that
// already exists, which is why conversations hold no client of their own. Tests that need another
// host or shorter times change the returned copy.
SmtpClient client_for(std::uint16_t port, const Conversation& c)
{
    SmtpClient client;
    client.endpoint = {"127.0.0.1", port, c.security};
    client.user_name = "joe";
    client.credential =
        c.token ? imap::Credential::token_source(c.token) : imap::Credential::password("pw");
    // Long enough that no time limit decides the outcome of an ordinary conversation. Tests about
    // time lower just the limits they are about.
    const auto patient = std::chrono::seconds(10);
    client.timeouts = {patient, patient, patient, patient, patient};
    return client;
}

// Stands for the advice about `text` for the conversation's own server, which only exists
// once the conversation runs (see expected_outcome).
constexpr std::string_view unreachable_marker = "unreachable: ";
// Makes a placeholder, not the final failure: expected_outcome cuts the marker off and builds the
// real advice from the text that remains. The kind given here is dropped on the way, so what is
// compared is the kind that outgoing_server_unreachable chooses.
MailFailure unreachable(std::string_view text)
{
    return core::new_mail_failure(std::string(unreachable_marker) + std::string(text),
                                  MailFailureKind::RetryLater);
}

// For failures without a help link. The one case that expects a link spells the MailFailure out in
// braces.
MailFailure failure(std::string message, MailFailureKind kind)
{
    return core::new_mail_failure(message, kind);
}

// Puts the greeting and the client's EHLO before the given steps. These need not stop at the EHLO
// reply: most callers go on with the lines that follow it. The name in brackets is the client's
// own address, so it fits clients that connect over 127.0.0.1.
Script greeted(Script ehlo_reply)
{
    Script script = {"S:220 fake ready", "C:EHLO [127.0.0.1]"};
    script.insert(script.end(), ehlo_reply.begin(), ehlo_reply.end());
    return script;
}

// Strings the pieces together in the order given. The elements of an initializer_list are const,
// so the lines are copied even when the caller moved a piece in.
Script join(std::initializer_list<Script> pieces)
{
    Script script;
    for (const auto& piece : pieces) {
        script.insert(script.end(), piece.begin(), piece.end());
    }
    return script;
}

// The data lines of the default message, as the server sees them.
Script data_lines()
{
    // The dot that opens ".dot line" is doubled, because a line with a single dot ends the message
    // in SMTP. "end" has no line break in the message, so the client must add one for the closing
    // dot to stand on its own line.
    return {"C:Subject: hi", "C:", "C:..dot line", "C:end", "C:."};
}

// Continues a script to the go-ahead for the data. It fits the sender that run uses and the
// default single recipient; conversations with other recipients, or with parameters after MAIL
// FROM, write these lines themselves.
Script up_to_data(Script start)
{
    return join({std::move(start),
                 {"C:MAIL FROM:<a@x.example>", "S:250 ok", "C:RCPT TO:<b@x.example>", "S:250 ok",
                  "C:DATA", "S:354 go on"}});
}

// Stands for the conversation's own server ("127.0.0.1:" and its port) in an expected sentence.
constexpr std::string_view server_marker = "{server}";

// Fills in what a conversation could not know when it was written, the port. There are two kinds
// of placeholder: {server} inside a fixed sentence, and the unreachable marker at its start.
// Success and sentences without either come back unchanged.
std::optional<MailFailure> expected_outcome(const Conversation& c, std::uint16_t port)
{
    if (c.outcome && c.outcome->message.find(server_marker) != std::string::npos) {
        auto outcome = *c.outcome;
        outcome.message.replace(outcome.message.find(server_marker), server_marker.size(),
                                "127.0.0.1:" + std::to_string(port));
        return outcome;
    }
    if (!c.outcome || !c.outcome->message.starts_with(unreachable_marker)) {
        return c.outcome;
    }
    // "unreachable: the server answered 250" is cut to "the server answered 250" and goes through
    // the same functions a caller of the session would use. These cases therefore check which
    // error was reported; the wording of the advice is pinned by
    // UnreachableServerSentenceNamesTheServerOnce.
    return outgoing_server_unreachable(
        client_for(port, c),
        smtp_error_from_text(c.outcome->message.substr(unreachable_marker.size())));
}

// Sends the conversation's message on a runtime of its own and turns the result round: no value
// means success, as in Conversation::outcome, so that check can compare the two directly.
std::optional<MailFailure> run(const Conversation& c, std::uint16_t port)
{
    platform::Runtime runtime;
    const auto client = client_for(port, c);
    auto result =
        test::run_task(runtime, smtp_send_session(client, c.message, "a@x.example", c.recipients));
    if (result) {
        return std::nullopt;
    }
    return result.error();
}

// Runs the conversations one after another, each with a new server and runtime, so nothing carries
// over between them. The expectations don't stop the loop: one broken conversation still lets the
// others report, each under its name.
void check(const std::vector<Conversation>& conversations)
{
    for (const auto& c : conversations) {
        test::FakeImapServer server({c.script});
        const auto outcome = run(c, server.port());
        // The right outcome alone is not enough, since a client could reach it by a wrong
        // dialogue. The next check therefore asks the server whether the client kept to the
        // script.
        EXPECT_EQ(outcome, expected_outcome(c, server.port())) << c.name;
        EXPECT_TRUE(server.mismatches().empty())
            << c.name << ": " << (server.mismatches().empty() ? "" : server.mismatches()[0]);
        // An exact list matters where the point is what was not sent, such as a sign-in or a
        // message after a refusal. Comparing whole lists also catches a line too many, provided it
        // has arrived by then.
        if (!c.sent.empty()) {
            // QUIT ends the session as soon as it is written; the server may read it later.
            test::wait_until([&] { return server.received().size() >= c.sent.size(); });
            // The lines stand here without the "C:" of the script.
            EXPECT_EQ(server.received(), c.sent) << c.name;
        }
    }
}

// The answer that goes with user "joe" and the token "tok"; change either and this must follow.
// The literal is split because a hex escape takes in every hex digit after it: "\x01auth" in one
// piece would read the "a" as part of the number.
const std::string xoauth2 = base64_encode("user=joe\x01"
                                          "auth=Bearer tok\x01\x01");

} // namespace

// Failures of the opening are temporary with advice, unless they would only come back at
// every later attempt: a server that turned this computer away, one that speaks no SMTP, one
// that won't secure the connection.
TEST(SmtpFakeOpening, ConnectionPhaseFailures)
{
    // For 5xx answers to the greeting, EHLO or HELO. They would come back at every attempt, so the
    // message is refused and not kept waiting.
    const auto turned_away = [](std::string reply) {
        return failure("The outgoing server turned this computer away: " + reply,
                       MailFailureKind::Refused);
    };
    // The same sentence for a 4xx answer, such as 421. Only the kind differs, and that is what
    // decides whether the outbox tries again.
    const auto turned_away_for_now = [](std::string reply) {
        return failure("The outgoing server turned this computer away: " + reply,
                       MailFailureKind::RetryLater);
    };
    // Expected when the reply has no code at all, as from an IMAP or POP3 server. A reply with a
    // code that doesn't fit, such as 250 for a greeting, is treated as an unreachable server and
    // tried again.
    const auto not_smtp = failure("{server} doesn't answer as an outgoing mail server. Check the "
                                  "server name and the port.",
                                  MailFailureKind::Refused);
    // Expected when STARTTLS is required but not on offer, be it missing from the EHLO reply or
    // because the server knows only HELO. Nothing may go out in the clear in its place.
    const auto no_starttls =
        failure("{server} doesn't offer a secure connection (STARTTLS), so WrenHollow won't send "
                "through it. Check the Security setting and the port your provider lists.",
                MailFailureKind::Refused);
    // A 500 or 502 to EHLO is no refusal yet: the client falls back to HELO, and the answer to
    // that counts. After HELO the extension lines mean nothing. The case that lists 8BITMIME and
    // AUTH PLAIN there expects a bare MAIL FROM and no AUTH, although a password is set and the
    // message has bytes above 127.
    check({
        {"closed before the greeting", {"CLOSE"}, unreachable("The server closed the connection.")},
        // A busy server was reached: it says why, and the message waits.
        {"busy greeting", {"S:421 busy", "HOLD"}, turned_away_for_now("421 busy")},
        {"refusing greeting", {"S:554 go away", "HOLD"}, turned_away("554 go away")},
        {"EHLO refused for now", greeted({"S:421 later", "HOLD"}),
         turned_away_for_now("421 later")},
        {"EHLO refused", greeted({"S:554 no", "HOLD"}), turned_away("554 no")},
        {"EHLO unknown and HELO refused",
         greeted({"S:500 what?", "C:HELO [127.0.0.1]", "S:501 no", "HOLD"}), turned_away("501 no")},
        {"an IMAP greeting", {"S:* OK [CAPABILITY IMAP4rev1] ready", "HOLD"}, not_smtp},
        {"a POP3 greeting", {"S:+OK ready", "HOLD"}, not_smtp},
        // Only the code picks the advice: the words after it are whatever the server chose.
        {"greeting with another code", {"S:250 certificate expired, connection refused", "HOLD"},
         unreachable("the server answered 250")},
        {"EHLO answered with another code", greeted({"S:354 tls handshake", "HOLD"}),
         unreachable("the server answered 354")},
        {"no TLS at the SSL/TLS port", {"S:220 fake ready", "HOLD"},
         failure("{server} didn't answer with a secure connection (SSL/TLS). Choose STARTTLS as "
                 "the Security setting, or the port your provider lists for SSL/TLS.",
                 MailFailureKind::Refused),
         ConnectionSecurity::tls},
        {"closed during the TLS handshake: maybe the network, tried again",
         {"CLOSE"}, unreachable("tls handshake: stream truncated"), ConnectionSecurity::tls},
        {"EHLO answered without a code", greeted({"S:hello there", "HOLD"}), not_smtp},
        {"EHLO unknown before STARTTLS: HELO offers no STARTTLS",
         greeted({"S:502 no", "C:HELO [127.0.0.1]", "S:250 hello", "HOLD"}), no_starttls,
         ConnectionSecurity::startTls},
        {"STARTTLS not offered: nothing but EHLO is sent",
         greeted({"S:250 fake", "HOLD"}),
         no_starttls,
         ConnectionSecurity::startTls,
         {},
         {},
         {},
         {"EHLO [127.0.0.1]"}},
        {"STARTTLS refused",
         greeted({"S:250-fake", "S:250 STARTTLS", "C:STARTTLS", "S:454 not now", "HOLD"}),
         unreachable("tls: STARTTLS not accepted"), ConnectionSecurity::startTls},
        {"STARTTLS refused for good",
         greeted({"S:250-fake", "S:250 STARTTLS", "C:STARTTLS", "S:502 5.5.1 not here", "HOLD"}),
         failure("The outgoing server refused to start a secure connection (STARTTLS). It said: "
                 "502 5.5.1 not here",
                 MailFailureKind::Refused),
         ConnectionSecurity::startTls},
        {"bytes injected after the go-ahead",
         greeted({"S:250 STARTTLS", "C:STARTTLS", "R:220 go ahead\r\n250 AUTH PLAIN\r\n", "HOLD"}),
         unreachable("tls: the server sent more after its STARTTLS go-ahead"),
         ConnectionSecurity::startTls},
        {"EHLO unknown: HELO, and the message goes without extensions or sign-in",
         join({up_to_data(greeted({"S:502 5.5.1 unrecognized", "C:HELO [127.0.0.1]", "S:250-hello",
                                   "S:250-8BITMIME", "S:250 AUTH PLAIN"})),
               {"C:caf\xC3\xA9", "C:.", "S:250 queued", "C:QUIT"}}),
         std::nullopt,
         ConnectionSecurity::none,
         "caf\xC3\xA9",
         {"b@x.example"},
         nullptr,
         {"EHLO [127.0.0.1]", "HELO [127.0.0.1]", "MAIL FROM:<a@x.example>",
          "RCPT TO:<b@x.example>", "DATA", "caf\xC3\xA9", ".", "QUIT"}},
        {"no TLS with security none, whatever is offered",
         join({up_to_data(greeted({"S:250-fake", "S:250 STARTTLS"})),
               data_lines(),
               {"S:250 queued", "C:QUIT"}}),
         std::nullopt},
    });
}

// The server check of the account settings says what the server said when it turned this
// computer away, not that it couldn't be reached.
TEST(SmtpFakeOpening, CheckReportsAServerThatTurnsThisComputerAway)
{
    // Each script comes with the part of the sentence that quotes the server. One refuses in the
    // greeting, the other after EHLO, and both must read the same to the user.
    const std::pair<Script, std::string> cases[] = {
        {{"S:554 5.7.1 not from your address", "HOLD"}, "554 5.7.1 not from your address"},
        {greeted({"S:550 bad name", "HOLD"}), "550 bad name"},
    };
    for (const auto& [script, reply] : cases) {
        test::FakeImapServer server({script});
        // Serves only to give client_for its settings; the script and the outcome in it stay empty
        // and are not used.
        Conversation c{reply, {}, {}};
        platform::Runtime runtime;
        auto result = test::run_task(runtime, smtp_sign_in_check(client_for(server.port(), c)));
        // Has to stop the test here, because reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(result) << reply;
        EXPECT_EQ(result.error(), failure("The outgoing server turned this computer away: " + reply,
                                          MailFailureKind::Refused));
    }
}

// The client names itself by its own end of the connection, over IPv6 as over IPv4, so that
// servers checking the name against the connection take it.
TEST(SmtpFakeOpening, NamesItselfByItsOwnAddress)
{
    auto link_local = asio::ip::make_address_v6("fe80::1");
    link_local.scope_id(3);
    // An IPv4 address mapped into IPv6 is named as plain IPv4, without the IPv6 tag. The
    // link-local address loses its scope number, which has a meaning on this machine alone and is
    // no part of an address literal.
    const std::pair<asio::ip::address, std::string> literals[] = {
        {asio::ip::make_address("192.0.2.5"), "[192.0.2.5]"},
        {asio::ip::make_address("2001:db8::5"), "[IPv6:2001:db8::5]"},
        {asio::ip::make_address("::ffff:192.0.2.5"), "[192.0.2.5]"},
        {link_local, "[IPv6:fe80::1]"},
    };
    for (const auto& [address, literal] : literals) {
        EXPECT_EQ(smtp_address_literal(address), literal);
    }

    // The io_context is never run: the server thread below uses blocking calls, which need no
    // event loop.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    std::error_code ec;
    // Error codes instead of exceptions, with each step taken only if the one before worked, so
    // that a machine without IPv6 skips the rest of the test and does not fail it.
    acceptor.open(asio::ip::tcp::v6(), ec);
    if (!ec) {
        // Port 0 lets the system choose a free one; the client is given the real number from
        // local_endpoint.
        acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
    }
    if (!ec) {
        acceptor.listen(1, ec);
    }
    if (ec) {
        // Must come before the thread is started. GTEST_SKIP returns from the test, and destroying
        // a thread that was not joined would end the program.
        GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
    }
    std::string hello;
    // A server for one connection: it greets, reads the EHLO line and refuses, which ends the
    // session without any further script. It writes hello by reference, so the test may read that
    // string only after join.
    std::thread server([&] {
        asio::ip::tcp::socket socket(io);
        std::error_code failed;
        acceptor.accept(socket, failed);
        asio::write(socket, asio::buffer(std::string_view("220 ready\r\n")), failed);
        std::string pending;
        asio::read_until(socket, asio::dynamic_buffer(pending), "\r\n", failed);
        // read_until can take in more than the line it waited for, so the rest is cut off. If the
        // read failed, hello stays empty and the comparison at the end reports it.
        hello = pending.substr(0, pending.find("\r\n"));
        asio::write(socket, asio::buffer(std::string_view("554 not you\r\n")), failed);
    });
    Conversation c{"IPv6", {}, {}};
    auto client = client_for(acceptor.local_endpoint().port(), c);
    // With brackets, as an IPv6 host is written next to a port.
    client.endpoint.host = "[::1]";
    platform::Runtime runtime;
    auto result =
        test::run_task(runtime, smtp_send_session(client, "x", "a@x.example", {"b@x.example"}));
    server.join();
    EXPECT_FALSE(result);
    // The three colons are right: the tag "IPv6:" followed by the address "::1".
    EXPECT_EQ(hello, "EHLO [IPv6:::1]");
}

TEST(SmtpFakeOpening, UnreachableServerSentenceNamesTheServerOnce)
{
    // No connection is made here. The cases show what the advice depends on: the same sort of
    // failure gets the hint about blocked ports on 587 but not on 2525, and a timeout on 587 gets
    // the sentence about a slow server instead.
    const struct {
        std::uint16_t port;
        std::string error;
        std::string sentence;
    } cases[] = {
        {2525, "broken pipe",
         "Couldn't reach the outgoing server at 127.0.0.1:2525. Check the server name, the port "
         "and your connection."},
        {587, "network unreachable",
         "Couldn't reach the outgoing server at 127.0.0.1:587. Check the server name and your "
         "connection. A VPN, a firewall, or an office, school or hotel network may be blocking "
         "port 587. Many providers also accept port 465 with SSL/TLS."},
        {587, "greeting timeout",
         "Couldn't reach the outgoing server. 127.0.0.1:587 took too long to answer. A slow or "
         "busy network can cause this."},
    };
    for (const auto& c : cases) {
        const auto client = client_for(c.port, Conversation{c.error, {}, {}});
        EXPECT_EQ(outgoing_server_unreachable(client, smtp_error_from_text(c.error)),
                  failure(c.sentence, MailFailureKind::RetryLater))
            << c.error;
    }
}

TEST(SmtpFakeOpening, LateGreetingCountsAgainstTheConnectTime)
{
    // The greeting comes after 1,500 ms, five times the 300 ms allowed below but well inside the
    // other limits.
    test::FakeImapServer server({{"P:1500", "S:220 late", "HOLD"}});
    Conversation c{"late", {}, {}};
    auto client = client_for(server.port(), c);
    // The greeting limit stays at 10 seconds. A "greeting timeout" can therefore come only from
    // the connect time, which shows that it covers the wait for the greeting too.
    client.timeouts.connect = std::chrono::milliseconds(300);
    platform::Runtime runtime;
    auto result =
        test::run_task(runtime, smtp_send_session(client, "x", "a@x.example", {"b@x.example"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              outgoing_server_unreachable(client, smtp_error_from_text("greeting timeout")));
}

// A server that takes the connection and then says nothing during the TLS handshake is left
// when the step's time is up; the scripted server itself only gives up after 10 s of silence.
TEST(SmtpFakeOpening, SilentTlsHandshakeEndsInTime)
{
    struct Case {
        std::string name;
        Script script;
        ConnectionSecurity security;
        std::string timeout;
    };
    // The two ways into a handshake end in different error texts. With implicit TLS the server is
    // silent from the start; with STARTTLS it plays its part up to the 220 and then stops.
    const Case cases[] = {
        {"implicit TLS", {"HOLD"}, ConnectionSecurity::tls, "tls handshake response timeout"},
        {"after the STARTTLS go-ahead",
         greeted({"S:250 STARTTLS", "C:STARTTLS", "S:220 go ahead", "HOLD"}),
         ConnectionSecurity::startTls, "starttls timeout"},
    };
    for (const auto& c : cases) {
        test::FakeImapServer server({c.script});
        Conversation conversation{c.name, {}, {}, c.security};
        auto client = client_for(server.port(), conversation);
        // Both limits are lowered, so the test does not depend on which of them governs the
        // handshake.
        client.timeouts.connect = client.timeouts.greeting = std::chrono::milliseconds(300);
        platform::Runtime runtime;
        // Eight seconds is less than the ten after which the scripted server gives up, so a
        // session that ends merely because the server left cannot pass.
        auto result =
            test::run_task(runtime, smtp_send_session(client, "x", "a@x.example", {"b@x.example"}),
                           std::chrono::seconds(8));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(),
                  outgoing_server_unreachable(client, smtp_error_from_text(c.timeout)))
            << c.name;
    }
}

// The code decides what happens to the message after a failed sign-in: 535 refuses it, 454 and 421
// let it wait, at whichever step of the mechanism they come. In sentences, a reply of several
// lines is joined into one, and whatever repeats the credentials is replaced by an ellipsis.
TEST(SmtpFakeSignIn, MechanismsAndRefusals)
{
    // Its text must be the token inside xoauth2, or the scripts that expect that line will not
    // match. Two conversations share it. With a token source the client uses XOAUTH2 even where
    // the server lists just PLAIN.
    const auto ok_token = std::make_shared<Token>(std::string("tok"));
    check({
        {"LOGIN answers the challenges in turn",
         join({up_to_data(
                   greeted({"S:250-fake", "S:250 AUTH LOGIN", "C:AUTH LOGIN", "S:334 VXNlcm5hbWU6",
                            "C:am9l", "S:334 UGFzc3dvcmQ6", "C:cHc=", "S:235 welcome"})),
               data_lines(),
               {"S:250 queued", "C:QUIT"}}),
         std::nullopt},
        {"old-style AUTH= offers PLAIN",
         greeted(
             {"S:250 AUTH=PLAIN LOGIN", "C:AUTH PLAIN AGpvZQBwdw==", "S:535 5.7.8 nope", "HOLD"}),
         failure("The outgoing server rejected the sign-in for joe. It said: 535 5.7.8 nope",
                 MailFailureKind::Refused)},
        {"XOAUTH2 answered 334: one empty line, then the final answer",
         greeted({"S:250 AUTH PLAIN", "C:AUTH XOAUTH2 " + xoauth2, "S:334 eyJzdGF0dXMiOiI0MDEifQ==",
                  "C:", "S:535 5.7.3 Authentication unsuccessful", "HOLD"}),
         failure("The outgoing server rejected the sign-in for joe. It said: 535 5.7.3 "
                 "Authentication unsuccessful",
                 MailFailureKind::Refused),
         ConnectionSecurity::none,
         "x",
         {"b@x.example"},
         ok_token,
         {"EHLO [127.0.0.1]", "AUTH XOAUTH2 " + xoauth2, ""}},
        {"a server echoing the PLAIN credentials back never shows them",
         greeted({"S:250 AUTH PLAIN", "C:AUTH PLAIN AGpvZQBwdw==",
                  "S:535 5.7.8 bad AUTH PLAIN AGpvZQBwdw== (password pw)", "HOLD"}),
         failure("The outgoing server rejected the sign-in for joe. It said: 535 5.7.8 bad AUTH "
                 "PLAIN \u2026 (password \u2026)",
                 MailFailureKind::Refused)},
        {"nor the LOGIN answers",
         greeted({"S:250 AUTH LOGIN", "C:AUTH LOGIN", "S:334 VXNlcm5hbWU6", "C:am9l",
                  "S:334 UGFzc3dvcmQ6", "C:cHc=", "S:535-got cHc=", "S:535 for am9l", "HOLD"}),
         failure("The outgoing server rejected the sign-in for joe. It said: 535 got \u2026 for "
                 "\u2026",
                 MailFailureKind::Refused)},
        {"a 4xx answer to the sign-in is the server's 'not now': the message waits",
         greeted({"S:250 AUTH PLAIN", "C:AUTH PLAIN AGpvZQBwdw==",
                  "S:454 4.7.0 Too many login attempts, please try again later", "HOLD"}),
         failure("The outgoing server rejected the sign-in for joe. It said: 454 4.7.0 Too many "
                 "login attempts, please try again later",
                 MailFailureKind::RetryLater)},
        {"a 4xx to the LOGIN password step waits too",
         greeted({"S:250 AUTH LOGIN", "C:AUTH LOGIN", "S:334 VXNlcm5hbWU6", "C:am9l",
                  "S:334 UGFzc3dvcmQ6", "C:cHc=", "S:421 4.7.0 try again later", "HOLD"}),
         failure("The outgoing server rejected the sign-in for joe. It said: 421 4.7.0 try again "
                 "later",
                 MailFailureKind::RetryLater)},
        {"XOAUTH2 whose final answer is 4xx waits",
         greeted({"S:250 AUTH PLAIN", "C:AUTH XOAUTH2 " + xoauth2, "S:334 eyJzdGF0dXMiOiI0MDEifQ==",
                  "C:", "S:454 4.7.0 Temporary authentication failure", "HOLD"}),
         failure("The outgoing server rejected the sign-in for joe. It said: 454 4.7.0 "
                 "Temporary authentication failure",
                 MailFailureKind::RetryLater),
         ConnectionSecurity::none,
         "x",
         {"b@x.example"},
         ok_token},
        {"silence during sign-in is a dropped connection",
         greeted({"S:250 AUTH PLAIN", "C:AUTH PLAIN", "CLOSE"}),
         failure("The connection to the outgoing server dropped: The server closed the "
                 "connection.",
                 MailFailureKind::RetryLater)},
    });
}

// No server is started, so each of these failures must be found before the session connects. A
// session that tried to connect first would end with the advice about an unreachable server, not
// with the expected sentence.
TEST(SmtpFakeSignIn, TokenAndGuardFailuresNeedNoConnection)
{
    struct Case {
        std::string name;
        SmtpClient client;
        std::vector<std::string> recipients;
        MailFailure outcome;
    };
    // A client that is fit to send apart from having nobody to talk to. Each variant below changes
    // one thing in a copy, so its outcome can be put down to that change.
    SmtpClient base;
    base.endpoint = {"127.0.0.1", 9, ConnectionSecurity::tls};
    base.credential = imap::Credential::password("pw");

    // The token could not be renewed for now, so the message waits. The source's own word
    // "offline" is not shown; the user gets a fixed sentence.
    auto renewal_lost = base;
    renewal_lost.credential = imap::Credential::token_source(
        std::make_shared<Token>(std::unexpected(imap::ImapError::retry_later("offline"))));
    // Here the source's own sentence and help link must come through unchanged, and the message is
    // refused: trying again won't help until the user has signed in.
    auto renewal_refused = base;
    renewal_refused.credential = imap::Credential::token_source(std::make_shared<Token>(
        std::unexpected(imap::ImapError::sign_in_refused("Sign in again.", "https://help"))));
    // A client marked test_only must not leave this machine, so a host that is not loopback is
    // turned down. The expected text is taken from check_test_server_host itself, so rewording it
    // there doesn't break this case.
    auto outside = base;
    outside.test_only = true;
    outside.endpoint.host = "smtp.example.com";

    const Case cases[] = {
        {"bad recipient",
         base,
         {"b@x.example", "nobody"},
         failure("\u201cnobody\u201d isn't an address mail can be sent to.",
                 MailFailureKind::Refused)},
        {"renewal unreachable",
         renewal_lost,
         {"b@x.example"},
         failure("Couldn't reach Microsoft to renew the sign-in. WrenHollow will try again.",
                 MailFailureKind::RetryLater)},
        {"renewal refused",
         renewal_refused,
         {"b@x.example"},
         {"Sign in again.", "https://help", MailFailureKind::Refused}},
        {"test-only guard",
         outside,
         {"b@x.example"},
         failure(core::check_test_server_host(true, false, "smtp.example.com").error().message,
                 MailFailureKind::Refused)},
    };
    platform::Runtime runtime;
    for (const auto& c : cases) {
        auto result =
            test::run_task(runtime, smtp_send_session(c.client, "x", "a@x.example", c.recipients));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.outcome) << c.name;
    }
}

// Without TLS a password may go only to a loopback host. The decision rests on how the host is
// written, not on where the connection ends up.
TEST(SmtpFakeSignIn, NoCredentialsInTheClearToAnotherMachine)
{
    // "127.1" reaches this machine but is not written as a loopback address, so the session
    // must treat it as another machine.
    ASSERT_FALSE(core::is_loopback_host("127.1"));
    // The server offers sign-in, yet the script has QUIT as the next line: the client must leave
    // without sending AUTH.
    test::FakeImapServer server({greeted({"S:250 AUTH PLAIN LOGIN", "C:QUIT"})});
    Conversation c{"clear", {}, {}};
    auto client = client_for(server.port(), c);
    client.endpoint.host = "127.1";
    platform::Runtime runtime;
    auto result =
        test::run_task(runtime, smtp_send_session(client, "x", "a@x.example", {"b@x.example"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              failure(std::string(plaintext_sign_in_sentence), MailFailureKind::Refused));
    // The session ends as soon as QUIT is written; the server may read it a moment later.
    test::wait_until([&] { return server.received().size() >= 2; });
    // The whole list, so that a sign-in or a MAIL FROM sent before QUIT would show.
    EXPECT_EQ(server.received(), (Script{"EHLO [127.0.0.1]", "QUIT"}));
}

// What a failure means depends on how far the message got. A drop before the data is out is tried
// again. Once the closing dot is sent, a drop or an unreadable answer is Unconfirmed, because a
// second try could deliver the message twice. A clear 4xx or 5xx says it was not taken, so it is
// RetryLater or Refused. A 250 that arrives together with the 354 can't confirm a message not yet
// sent: the client quits without sending the data.
TEST(SmtpFakeTransfer, RefusalsDropsAndExtensions)
{
    // No extensions, so MAIL FROM goes out without parameters and without a sign-in before it. One
    // refused recipient stops the whole message: after the 550 for the second of three, the third
    // is not even named, and RSET clears the one already accepted. A 452 is permanent only with
    // status 4.5.3 and after an accepted recipient; otherwise the message waits.
    const Script envelope = greeted({"S:250 fake"});
    // Longer than one piece of the data as it is written, which ends right after the doubled
    // dot of the line after the long one.
    const std::string long_line((1 << 20) - 20, 'x');
    // The first message puts a piece boundary at 1 << 20 = 1,048,576 bytes: 16 for the header and
    // empty line, 1,048,556 for the long line, 2 for its line break and 2 for the doubled dot. The
    // 32 MiB message is large so that the server's 552 arrives while data is still being written.
    // In the long refusal, 14 characters up to "bad " and 286 of x make the 300 that are shown
    // before the ellipsis; the control byte has become a space.
    check({
        {"a message written in several pieces arrives whole",
         join({up_to_data(envelope),
               {"C:Subject: big", "C:", "C:" + long_line, "C:..dot", "C:end", "C:.",
                "S:250 queued", "C:QUIT"}}),
         std::nullopt, ConnectionSecurity::none,
         "Subject: big\r\n\r\n" + long_line + "\r\n.dot\r\nend"},
        {"550 on the second of three recipients: RSET, then QUIT",
         join({envelope,
               {"C:MAIL FROM:<a@x.example>", "S:250 ok", "C:RCPT TO:<b@x.example>", "S:250 ok",
                "C:RCPT TO:<c@x.example>", "S:550 5.1.1 no such user", "C:RSET", "S:250 reset",
                "C:QUIT"}}),
         failure("The outgoing server refused c@x.example: 550 5.1.1 no such user",
                 MailFailureKind::Refused),
         ConnectionSecurity::none,
         "x",
         {"b@x.example", "c@x.example", "d@x.example"}},
        {"452 once a recipient was taken: the server's recipient limit, which no retry passes",
         join({envelope,
               {"C:MAIL FROM:<a@x.example>", "S:250 ok", "C:RCPT TO:<b@x.example>", "S:250 ok",
                "C:RCPT TO:<c@x.example>", "S:452 4.5.3 Too many recipients", "C:RSET",
                "S:250 reset", "C:QUIT"}}),
         failure("The outgoing server takes only 1 of this message's 3 recipients at once. Send "
                 "it to fewer people at a time. It said: 452 4.5.3 Too many recipients",
                 MailFailureKind::Refused),
         ConnectionSecurity::none,
         "x",
         {"b@x.example", "c@x.example", "d@x.example"}},
        {"452 with another status than 4.5.3 is that recipient's 'not now'",
         join({envelope,
               {"C:MAIL FROM:<a@x.example>", "S:250 ok", "C:RCPT TO:<b@x.example>", "S:250 ok",
                "C:RCPT TO:<c@x.example>", "S:452 4.2.2 Mailbox full", "C:RSET", "S:250 reset",
                "C:QUIT"}}),
         failure("The outgoing server refused c@x.example: 452 4.2.2 Mailbox full",
                 MailFailureKind::RetryLater),
         ConnectionSecurity::none,
         "x",
         {"b@x.example", "c@x.example"}},
        {"452 on the first recipient is the server's 'not now'",
         join({envelope,
               {"C:MAIL FROM:<a@x.example>", "S:250 ok", "C:RCPT TO:<b@x.example>",
                "S:452 4.3.1 Insufficient system storage", "C:RSET", "S:250 reset", "C:QUIT"}}),
         failure("The outgoing server refused b@x.example: 452 4.3.1 Insufficient system storage",
                 MailFailureKind::RetryLater)},
        {"refused and closed while the data is still coming: the server's answer counts",
         join({up_to_data(envelope), {"S:552 5.3.4 Message size exceeds fixed limit", "CLOSE"}}),
         failure("The outgoing server refused the message: 552 5.3.4 Message size exceeds fixed "
                 "limit",
                 MailFailureKind::Refused),
         ConnectionSecurity::none, std::string(32 << 20, 'x')},
        {"450 on a recipient is temporary",
         join({envelope,
               {"C:MAIL FROM:<a@x.example>", "S:250 ok", "C:RCPT TO:<b@x.example>",
                "S:450 4.2.1 try later", "C:RSET", "S:250 reset", "C:QUIT"}}),
         failure("The outgoing server refused b@x.example: 450 4.2.1 try later",
                 MailFailureKind::RetryLater)},
        {"MAIL FROM refused",
         join({envelope, {"C:MAIL FROM:<a@x.example>", "S:553 sender not allowed", "C:QUIT"}}),
         failure("The outgoing server refused the message: 553 sender not allowed",
                 MailFailureKind::Refused)},
        {"dropped before the data went out",
         join({envelope,
               {"C:MAIL FROM:<a@x.example>", "S:250 ok", "C:RCPT TO:<b@x.example>", "S:250 ok",
                "C:DATA", "CLOSE"}}),
         failure("The connection to the outgoing server dropped: The server closed the "
                 "connection.",
                 MailFailureKind::RetryLater)},
        {"dropped after the data: unconfirmed",
         join({up_to_data(envelope), data_lines(), {"CLOSE"}}),
         failure("The connection dropped before the server confirmed the message. Check Sent "
                 "before you send it again.",
                 MailFailureKind::Unconfirmed)},
        {"a reply after the data that is no refusal: unconfirmed",
         join({up_to_data(envelope), data_lines(), {"S:2.0.0 Ok: queued", "C:QUIT"}}),
         failure("The outgoing server's answer to the message couldn't be read, so it may "
                 "have been sent. Check Sent before you send it again.",
                 MailFailureKind::Unconfirmed)},
        {"a 4xx after the data was not taken: temporary",
         join({up_to_data(envelope), data_lines(), {"S:451 4.3.0 try again", "C:QUIT"}}),
         failure("The outgoing server refused the message: 451 4.3.0 try again",
                 MailFailureKind::RetryLater)},
        {"a 250 that comes with the go-ahead, before the message, confirms nothing",
         join({envelope,
               {"C:MAIL FROM:<a@x.example>", "S:250 ok", "C:RCPT TO:<b@x.example>", "S:250 ok",
                "C:DATA", "R:354 go on\r\n250 queued\r\n", "C:QUIT"}}),
         failure("The outgoing server refused the message: 250 queued",
                 MailFailureKind::RetryLater)},
        {"final reply refused",
         join({up_to_data(envelope), data_lines(), {"S:554 5.7.1 spam", "C:QUIT"}}),
         failure("The outgoing server refused the message: 554 5.7.1 spam",
                 MailFailureKind::Refused)},
        {"a long refusal shows a short line of it, without control bytes",
         join({up_to_data(envelope),
               data_lines(),
               {"S:554 5.7.1 bad\x07" + std::string(100'000, 'x'), "C:QUIT"}}),
         failure("The outgoing server refused the message: 554 5.7.1 bad " + std::string(286, 'x') +
                     "\u2026",
                 MailFailureKind::Refused)},
        {"size limit: QUIT and the sentence", greeted({"S:250-fake", "S:250 SIZE 10", "C:QUIT"}),
         failure("This message is 35 bytes once its attachments are encoded for sending, and "
                 "the outgoing server takes up to 10 bytes. Remove an attachment, or share a "
                 "link to the file instead.",
                 MailFailureKind::Refused)},
        {"a reply split over reads, 8BITMIME and SMTPUTF8",
         {"S:220 fake", "C:EHLO [127.0.0.1]", "R:250-fake\r\n250-8BIT", "P:100",
          "R:MIME\r\n250 SMTPUTF8\r\n", "C:MAIL FROM:<a@x.example> BODY=8BITMIME SMTPUTF8",
          "S:250 ok", "C:RCPT TO:<j\xC3\xBCrgen@x.example>", "S:251 forwarded", "C:DATA",
          "S:354 go", "C:caf\xC3\xA9", "C:.", "S:250 ok", "C:QUIT"},
         std::nullopt,
         ConnectionSecurity::none,
         "caf\xC3\xA9",
         {"j\xC3\xBCrgen@x.example"}},
    });
}

// Memory running out while the server's answer to the message is read: the message was
// written whole, so it may have gone, and is never sent again on a schedule.
TEST(SmtpFakeTransfer, AFailureAfterTheMessageWasWrittenIsNeverARetry)
{
    // The server does confirm the message, but the client can't read the answer. It must report
    // what it knows, and that is not enough for a retry.
    const Conversation c{"out of memory reading the final reply",
                         join({up_to_data(greeted({"S:250 fake"})), data_lines(),
                               {"S:250 queued"}}),
                         failure("The connection dropped before the server confirmed the "
                                 "message. Check Sent before you send it again.",
                                 MailFailureKind::Unconfirmed)};
    test::FakeImapServer server({c.script});
    // Greeting, EHLO, MAIL, RCPT and DATA read their replies first.
    reads_before_failure = 5;
    // The replies up to the 354 bring the counter from 5 to 0; the sixth buffer, for the final
    // reply, gets the null pointer. The counter is set after the server is built and right before
    // the session, because any other allocation of that size would count as well.
    const auto outcome = run(c, server.port());
    // Disarms the counter if the session ended before the failing read. Otherwise a later test
    // would run out of memory.
    reads_before_failure = -1;
    EXPECT_EQ(outcome, c.outcome);
}

// The program quitting once the server has confirmed the message, while QUIT is said, must
// not turn a delivered message into one that may not have gone.
TEST(SmtpFakeTransfer, QuittingAfterTheServerTookTheMessageCountsAsSent)
{
    // The pause leaves time to get the runtime's thread busy before the confirmation comes. HOLD
    // leaves QUIT without an answer, so the session is still open when it is stopped.
    const Conversation c{"quit after the confirmation",
                         join({up_to_data(greeted({"S:250 fake"})), data_lines(),
                               {"P:100", "S:250 queued", "HOLD"}}),
                         std::nullopt};
    test::FakeImapServer server({c.script});
    // One thread, kept busy while the confirmation arrives: the stop is asked for once the
    // reply has been read and before the session goes on to QUIT.
    platform::Runtime runtime(platform::RuntimeOptions{1});
    const auto client = client_for(server.port(), c);
    // Spawned and not run to its end, because the test needs the handle to stop the session
    // halfway. The runtime, the client and the conversation are declared before it and live until
    // the test ends.
    auto handle = runtime.spawn(smtp_send_session(client, c.message, "a@x.example", c.recipients));
    // Nine lines mean that the server has the whole message: EHLO, MAIL, RCPT and DATA, then the
    // five of data_lines. The server now starts its 100 ms pause.
    test::wait_until([&] { return server.received().size() >= 9; });
    // The handle is a parameter and not a capture. Parameters are copied into the coroutine, while
    // captures would be gone with the lambda object at the end of this statement.
    runtime.detach([](auto h) -> asio::awaitable<void> {
        // A blocking sleep on purpose: it holds the runtime's only thread, where a timer would let
        // the session run on. 400 ms outlast the server's 100, so the confirmation is waiting in
        // the socket when the thread is free again.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // Goes to the back of the queue, which gives the session its turn to take in the reply.
        // Aborting without this step could stop it while the confirmation is still unread, and
        // then Unconfirmed would be the right answer.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        h.abort();
    }(handle));
    // Two layers of result: the outer one fails if the task itself was cut off, the inner one if
    // the mail was not sent.
    std::promise<std::expected<std::expected<void, MailFailure>, platform::TaskFailure>> promise;
    auto future = promise.get_future();
    // Carries the result from the runtime's thread to the test's. The promise is moved into the
    // coroutine's own parameter, so it lives until join has answered.
    runtime.detach([](auto h, auto p) -> asio::awaitable<void> {
        p.set_value(co_await h.join());
    }(handle, std::move(promise)));
    // Bounded, so that a session that never ends fails the test and doesn't hang it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto result = future.get();
    // The abort must not show up as a failed task, and so the outer layer is checked first; the
    // inner result can be read only if it is there.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(*result) << result->error().message;
}
