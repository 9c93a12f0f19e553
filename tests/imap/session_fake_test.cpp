// Failure paths of connecting and of the operation frame, against a scripted server.

#include "fake_session.hpp"
#include "session_harness.hpp"
#include "store/connection_advice.hpp"
#include "support/descriptors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace wh;
using namespace wh::imap;
using core::ConnectionSecurity;
using test::Fake;
using test::Script;
using test::signed_in;
using test::then;
using test::timeout;

namespace {

// Builds the expected error with the same function that words connection advice, so the tests pin
// down which failure was recognised and not the wording of the sentence. The endpoint is taken
// from the running fake, whose port the test can't know beforehand.
ImapError advice_for(const Fake& fake, std::string_view failure)
{
    return ImapError::retry_later(store::explain_connection_error(
        failure, fake.endpoint_account(ConnectionSecurity::none).endpoint, MailProvider::custom,
        false));
}

// Returns the same token on each call and never waits. The encoded string in the XOAUTH2 test
// contains this "tok", so changing it here means encoding that string again.
struct FixedToken : TokenSource {
    asio::awaitable<std::expected<std::string, ImapError>> access_token() override
    {
        co_return std::string("tok");
    }
};

} // namespace

// Each script fails before any sign-in, so no LOGIN appears in any of them. All these failures are
// of the retry-later kind, with advice that depends on how the connection failed.
TEST(FakeConnect, ConnectionPhaseFailuresBecomeAdvice)
{
    struct Case {
        std::string name;
        Script script;
        ConnectionSecurity security;
        // The internal description of the failure, which advice_for turns into the expected error.
        // A wrong guess about the cause, such as a time-out taken for a closed connection, gives
        // different input here and so can fail the case.
        std::string failure;
    } cases[] = {
        {"BYE greeting",
         {"S:* BYE go away"},
         ConnectionSecurity::none,
         "the server closed the connection"},
        {"closed before greeting",
         {"CLOSE"},
         ConnectionSecurity::none,
         "the server closed the connection"},
        {"garbage greeting",
         {"S:HTTP/1.1 400 Bad Request"},
         ConnectionSecurity::none,
         "tls: the server's greeting isn't IMAP in the clear"},
        {"silent greeting", {"HOLD"}, ConnectionSecurity::none, "greeting timeout"},
        {"STARTTLS silent",
         {"S:* OK ready", "C:A1 STARTTLS", "HOLD"},
         ConnectionSecurity::startTls,
         "starttls timeout"},
        // Bytes that arrive with the OK were sent before encryption: someone could have
        // injected them, so they must not be read as the server's answers.
        {"bytes after STARTTLS OK",
         {"S:* OK ready", "C:A1 STARTTLS", "R:A1 OK Begin TLS\r\n* OK [ALERT] injected\r\n",
          "HOLD"},
         ConnectionSecurity::startTls,
         "tls: the server sent data before encryption began"},
    };
    for (const auto& c : cases) {
        // The short limits let the two silent cases run into their time-out in about a second
        // instead of the normal waiting time.
        Fake fake({c.script}, c.security, imap::Credential::password("secret"),
                  test::short_limit());
        auto result = fake.run(fake.session->ensure_connected());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), advice_for(fake, c.failure)) << c.name;
        // Matters most for the bytes after STARTTLS: had the client gone on after them, its next
        // line would have found no step in the script.
        EXPECT_TRUE(fake.server.mismatches().empty()) << c.name;
    }
}

// NO, BAD and a capability list without STARTTLS all lead to the same final error, of the
// sign-in-refused kind, so the session doesn't try again by itself.
TEST(FakeConnect, RefusedStartTlsAsksForTheUsersChoiceAndSendsNoPassword)
{
    // Asking again would meet the same answer; going on in plain text would give the password
    // to whoever stripped the offer.
    // A greeting whose capabilities leave STARTTLS out is not asked at all.
    const struct {
        Script script;
        // The commands the session is expected to have sent. Empty means that it gave up on the
        // greeting alone, which the loop also uses to decide whether the server may have received
        // anything.
        const char* log;
    } cases[] = {
        {{"S:* OK ready", "C:A1 STARTTLS", "S:A1 NO not now", "HOLD"}, "STARTTLS"},
        {{"S:* OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "C:A1 STARTTLS",
          "S:A1 BAD unknown command", "HOLD"},
         "STARTTLS"},
        {{"S:* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "HOLD"}, ""},
    };
    for (const auto& c : cases) {
        Fake fake({c.script}, ConnectionSecurity::startTls, imap::Credential::password("secret"),
                  test::short_limit());
        auto result = fake.run(fake.session->ensure_connected());
        ASSERT_FALSE(result) << c.script[0];
        const auto endpoint = fake.endpoint_account(ConnectionSecurity::none).endpoint;
        // The message names host and port, and the port belongs to this fake, so the text is put
        // together at run time.
        const auto where = fmt::format("{}:{}", endpoint.host, endpoint.port);
        EXPECT_EQ(result.error(),
                  ImapError::sign_in_refused(
                      where + " refused to start a secure connection (STARTTLS), so WrenHollow "
                              "won't sign in to it. Check the Security setting and the port your "
                              "provider lists."))
            << c.script[0];
        // LOGIN is missing from each expected log: this is the check that no password went out
        // after the refusal.
        EXPECT_EQ(fake.log(), c.log) << c.script[0];
        // Both sides have to agree: nothing received for the case with an empty log, and something
        // received for the other two. A plain check for emptiness would fail for those two, which
        // do send STARTTLS.
        EXPECT_TRUE(fake.server.received().empty() == (*c.log == '\0')) << c.script[0];
        EXPECT_TRUE(fake.server.mismatches().empty()) << c.script[0];
    }
}

// The five pauses of 300 ms add up to 1.5 s, while the limit on silence is 1 s. One timer over the
// whole connect would run out; a timer that starts again with each arriving piece doesn't. The
// greeting and the answer to LOGIN are also cut in the middle of a line, so the reader has to wait
// for the "\r\n" before it takes them as complete.
TEST(FakeConnect, TheLimitIsOnSilenceNotOnTheWholeExchange)
{
    // Each pause is shorter than the limit, together they are much longer: no time-out.
    Fake fake({{"R:* OK", "P:300", "R: still", "P:300", "R: greeting", "P:300", "R:\r\n",
                "C:A1 LOGIN", "P:300", "R:A1 OK", "P:300", "R:\r\n", "C:A2 CAPABILITY", "S:A2 OK",
                "C:A3 NOOP", "S:A3 OK", "HOLD"}},
              ConnectionSecurity::none, imap::Credential::password("secret"), test::short_limit());
    auto result = fake.run(fake.session->ensure_connected());
    ASSERT_TRUE(result) << fmt_imap_error(result.error());
    EXPECT_EQ(fake.log(), "LOGIN, CAPABILITY, NOOP");
}

TEST(FakeConnect, TheWholeConnectEndsByOneDeadline)
{
    // Every reply comes a few bytes at a time, each exchange well within its own deadline and
    // no silence as long as the limit; together they run past the deadline of the connect.
    const auto trickled = [](std::initializer_list<std::string> pieces) {
        // {"A2", " OK"} becomes R:A2, P:300, R: OK, P:300, R:\r\n. A reply of n pieces therefore
        // takes n times 300 ms, and it isn't a complete line until the last step.
        Script out;
        for (const auto& piece : pieces) {
            out.push_back("R:" + piece);
            out.push_back("P:300");
        }
        out.push_back("R:\r\n");
        return out;
    };
    // Flattens the parts into one script, so fixed steps and trickled replies can be mixed in a
    // case.
    const auto join = [](std::initializer_list<Script> parts) {
        Script out;
        for (const auto& part : parts) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    // Each reply has four pieces and takes 1200 ms, so the two together take 2400 ms. The tags A2
    // and A3 assume that a LOGIN with the tag A1 came before.
    const Script capability_and_noop =
        join({{"C:A2 CAPABILITY"}, trickled({"A2", " OK", " done", "."}), {"C:A3 NOOP"},
              trickled({"A3", " OK", " done", "."}), {"HOLD"}});
    const struct {
        std::string name;
        Script script;
        // Depends on how far the sign-in came. Before the answer to LOGIN is complete, the
        // connection counts as lost while signing in; after the OK, the server is said to have
        // accepted the password and then stopped answering.
        ImapError error;
        std::string log;
    } cases[] = {
        {"slow greeting and sign-in",
         join({trickled({"* OK", " ready", "."}), {"C:A1 LOGIN"},
               trickled({"A1", " OK", " in", "."}), {"HOLD"}}),
         ImapError::retry_later("Lost the connection while signing in. WrenHollow will try "
                                "again."),
         "LOGIN"},
        {"slow capabilities and check",
         join({{"S:* OK ready", "C:A1 LOGIN", "S:A1 OK"}, capability_and_noop}),
         ImapError::retry_later("The server accepted the password, then stopped answering. "
                                "WrenHollow will try again."),
         "LOGIN, CAPABILITY, NOOP"},
    };
    for (const auto& c : cases) {
        ConnectorSettings settings = test::short_limit();
        // Chosen to lie between one exchange and two. In the first case greeting and sign-in take
        // 900 ms each, 1800 ms together; in the second the exchanges take 1200 ms each, 2400 ms
        // together. Each fits into 1500 ms alone, and neither pair does. Changing the pauses or
        // the number of pieces can break this balance.
        settings.command_deadline = std::chrono::milliseconds(1500);
        // The second script would let another attempt succeed, so a session that tried again would
        // show up in the result and in the count of accepted connections.
        Fake fake({c.script, signed_in()}, ConnectionSecurity::none, Credential::password("secret"),
                  settings);
        auto result = fake.run(fake.session->ensure_connected());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(fake.log(), c.log) << c.name;
        EXPECT_EQ(fake.server.accepted(), 1) << c.name;
    }
}

// A program started while the session is open (a web view's process, a restart) never holds
// the connection to the mail server.
TEST(FakeConnect, TheConnectionIsClosedOnExec)
{
    // HOLD keeps the connection open while the test looks at its descriptor; after a CLOSE there
    // might be none left to find.
    Fake fake({then(signed_in(), {"HOLD"})});
    ASSERT_TRUE(fake.run(fake.session->ensure_connected()));
    const int fd = test::connection_to(fake.server.port());
    // A negative number isn't a descriptor, so the flag is looked at just when the session's
    // connection was really found.
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(test::closed_on_exec(fd));
}

// The kind of error decides what happens next: a refusal needs the user, a retry-later error
// doesn't. These cases fix which answers count as which.
TEST(FakeConnect, SignInOutcomes)
{
    // Shared by [UNAVAILABLE] and [SERVERBUG]: both codes say that the server has a problem, so
    // the user must not be told that the password is wrong.
    const std::string later = "The server can't sign you in just now. WrenHollow will try again.";
    struct Case {
        std::string name;
        Script script;
        // The code [AUTHENTICATIONFAILED] wins wherever it stands, in the NO or in a BYE before
        // it. A BYE followed by a bare "NO Login failed." counts as a lost connection, because the
        // server was going away and gave no reason about the password. A BAD to LOGIN is a
        // refusal, even after PREAUTH, since the session signs in regardless of that greeting.
        ImapError error;
        // A time-out leaves a remark after the command ("no answer in 1 s"), while a closed
        // connection leaves LOGIN alone. This tells the two apart in the log.
        std::string log;
    } cases[] = {
        {"wrong password",
         {"S:* OK ready", "C:A1 LOGIN", "S:A1 NO [AUTHENTICATIONFAILED] Authentication failed."},
         ImapError::sign_in_refused("The server rejected the user name or password."),
         "LOGIN"},
        {"temporarily unavailable",
         {"S:* OK ready", "C:A1 LOGIN", "S:A1 NO [UNAVAILABLE] Temporary failure"},
         ImapError::retry_later(later),
         "LOGIN"},
        {"server failed inside",
         {"S:* OK ready", "C:A1 LOGIN", "S:A1 NO [SERVERBUG] Internal error occurred."},
         ImapError::retry_later(later),
         "LOGIN"},
        {"going away while refusing",
         {"S:* OK ready", "C:A1 LOGIN", "S:* BYE Server shutting down.", "S:A1 NO Login failed.",
          "HOLD"},
         ImapError::retry_later("Lost the connection while signing in. WrenHollow will try "
                                "again."),
         "LOGIN"},
        {"going away after a wrong password",
         {"S:* OK ready", "C:A1 LOGIN", "S:* BYE Too many failures.",
          "S:A1 NO [AUTHENTICATIONFAILED] Authentication failed.", "HOLD"},
         ImapError::sign_in_refused("The server rejected the user name or password."),
         "LOGIN"},
        {"going away, blaming the password",
         {"S:* OK ready", "C:A1 LOGIN", "S:* BYE [AUTHENTICATIONFAILED] Too many failures.",
          "S:A1 NO Login failed.", "HOLD"},
         ImapError::sign_in_refused("The server rejected the user name or password."),
         "LOGIN"},
        {"PREAUTH still signs in",
         {"S:* PREAUTH welcome", "C:A1 LOGIN", "S:A1 BAD already authenticated"},
         ImapError::sign_in_refused("The server rejected the user name or password."),
         "LOGIN"},
        {"no answer to LOGIN",
         {"S:* OK ready", "C:A1 LOGIN", "HOLD"},
         ImapError::retry_later(
             "The server didn't answer the sign-in in time. WrenHollow will try again."),
         "LOGIN, no answer in 1 s"},
        {"connection ends during LOGIN",
         {"S:* OK ready", "C:A1 LOGIN", "CLOSE"},
         ImapError::retry_later("Lost the connection while signing in. WrenHollow will try "
                                "again."),
         "LOGIN"},
    };
    for (const auto& c : cases) {
        // With the short limits, the case with no answer to LOGIN ends after 1 s, the time its
        // expected log names.
        Fake fake({c.script}, ConnectionSecurity::none, imap::Credential::password("secret"),
                  test::short_limit());
        auto result = fake.run(fake.session->ensure_connected());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(fake.log(), c.log) << c.name;
    }
}

// A connection that ends just after the password was accepted is tried once more. The second loss
// ends the connect, so that a server which keeps dropping clients isn't met with sign-in after
// sign-in.
TEST(FakeConnect, AcceptedThenDroppedTwiceGivesUp)
{
    const Script dropped = {"S:* OK ready", "C:A1 LOGIN", "S:A1 OK", "C:A2 CAPABILITY", "CLOSE"};
    // The third script would succeed. It has to stay unused, which the count of two accepted
    // connections shows.
    Fake fake({dropped, dropped, signed_in()});
    auto result = fake.run(fake.session->ensure_connected());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              ImapError::retry_later("The server accepted the password, then stopped answering. "
                                     "WrenHollow will try again."));
    // "signing in again" marks the second attempt within one connect. It differs from
    // "reconnecting", which is logged when a connection from an earlier operation has gone.
    EXPECT_EQ(fake.log(), "LOGIN, CAPABILITY, signing in again, LOGIN, CAPABILITY");
    EXPECT_EQ(fake.server.accepted(), 2);
}

// The untagged line offers SPECIAL-USE, but the tagged BAD says that the command failed, so the
// list isn't used.
TEST(FakeConnect, CapabilityRefusedLeavesEveryExtensionOff)
{
    // The NO to NOOP doesn't stop the connect either: any tagged answer shows that the server
    // still responds after the sign-in, and the LIST follows with the tag A4.
    Fake fake(
        {{"S:* OK ready", "C:A1 LOGIN", "S:A1 OK", "C:A2 CAPABILITY",
          "S:* CAPABILITY IMAP4rev1 SPECIAL-USE", "S:A2 BAD not now", "C:A3 NOOP",
          "S:A3 NO whatever", "C:A4 LIST \"\" *", "S:* LIST () \"/\" INBOX", "S:A4 OK", "HOLD"}});
    // No connect comes first: the operation connects and signs in by itself.
    auto folders = fake.run(fake.session->list_server_folders());
    ASSERT_TRUE(folders) << fmt_imap_error(folders.error());
    EXPECT_EQ(*folders, (FolderList{{"INBOX", FolderRole::inbox}}));
    // Without SPECIAL-USE the second LIST is never sent.
    EXPECT_EQ(fake.log(), "LOGIN, CAPABILITY, NOOP, LIST");
    EXPECT_TRUE(fake.server.mismatches().empty());
}

TEST(FakeConnect, Xoauth2FallsBackToTheContinuationForm)
{
    // base64("user=joe\1auth=Bearer tok\1\1")
    const std::string encoded = "dXNlcj1qb2UBYXV0aD1CZWFyZXIgdG9rAQE=";
    // The first attempt sends the token on the command line. After the BAD, the session repeats
    // the command with a new tag and without the token, waits for the "+" and then sends the
    // encoded text as a line of its own. All this happens on one connection. The encoded text also
    // holds the fake account's user name, so a change to that name has to be carried over here.
    Fake fake({{"S:* OK ready", "C:A1 AUTHENTICATE XOAUTH2 " + encoded, "S:A1 BAD no SASL-IR",
                "C:A2 AUTHENTICATE XOAUTH2", "S:+ ", "C:" + encoded, "S:A2 OK", "C:A3 CAPABILITY",
                "S:A3 OK", "C:A4 NOOP", "S:A4 OK", "HOLD"}},
              ConnectionSecurity::none, Credential::token_source(std::make_shared<FixedToken>()));
    auto result = fake.run(fake.session->ensure_connected());
    ASSERT_TRUE(result) << fmt_imap_error(result.error());
    // The command appears twice, once for each form. The log names the commands without their
    // arguments, so the token doesn't show up in it.
    EXPECT_EQ(fake.log(), "AUTHENTICATE, AUTHENTICATE, CAPABILITY, NOOP");
    EXPECT_TRUE(fake.server.mismatches().empty());
}

// The first two parts use a fake server and check that it received nothing. The last two refuse by
// the account's settings, so they need no server and run the session in a bare harness.
TEST(FakeConnect, NeverSendsSecretsWhereTheyMustNotGo)
{
    // A line break cannot be sent: nothing reaches the server.
    {
        // Sent as it is, this password would end the LOGIN line early, and the server would read
        // the rest as a second command that deletes a folder.
        Fake fake({{"S:* OK ready", "HOLD"}}, ConnectionSecurity::none,
                  Credential::password("sec\r\nA9 DELETE INBOX"));
        auto result = fake.run(fake.session->ensure_connected());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  ImapError::retry_later(
                      "Lost the connection while signing in. WrenHollow will try again."));
        // Empty means that not even the beginning of LOGIN was sent; the password is checked
        // before the first byte goes out.
        EXPECT_TRUE(fake.server.received().empty());
    }
    // The server says passwords need encryption.
    {
        // LOGINDISABLED in the greeting is enough to stop: the session must not try LOGIN to find
        // out.
        Fake fake(std::vector<Script>{
            {"S:* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready", "HOLD"}});
        auto result = fake.run(fake.session->ensure_connected());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ImapError::Kind::SignInRefused);
        // The text has to name STARTTLS, so that the user learns which setting would let the
        // sign-in work.
        EXPECT_NE(result.error().text.find("STARTTLS"), std::string::npos);
        EXPECT_TRUE(fake.server.received().empty());
    }
    // No encryption to another machine: refused before connecting.
    {
        test::SessionHarness harness;
        // The address lies in a range reserved for documentation, so even a session that did try
        // to connect would reach no real server. The expected kind is a refusal, not the advice
        // given for a failed connection.
        ImapSession session(
            test::SessionHarness::account("192.0.2.1", 143, ConnectionSecurity::none, "joe"),
            Credential::password("secret"), {});
        auto result = harness.run(session.ensure_connected());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ImapError::Kind::SignInRefused);
    }
    // Test-only mode refuses servers that are not local and accounts outside the test domain.
    {
        test::SessionHarness harness;
        ConnectorSettings settings;
        settings.test_only = true;
        // The account is in the test domain and the connection is encrypted, so the host that
        // isn't local is the one reason left for the refusal.
        ImapSession remote(test::SessionHarness::account("imap.example.com", 993,
                                                         ConnectionSecurity::tls,
                                                         "joe@wrenhollow.test"),
                           Credential::password("secret"), settings);
        auto refused = harness.run(remote.ensure_connected());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ImapError::Kind::TestOnlyRefused);
        // The reverse of the session above: the host is local and the account is outside the test
        // domain. Together they show that each condition refuses by itself.
        ImapSession outsider(test::SessionHarness::account("127.0.0.1", 1, ConnectionSecurity::tls,
                                                           "joe@example.com"),
                             Credential::password("secret"), settings);
        auto refused_account = harness.run(outsider.ensure_connected());
        ASSERT_FALSE(refused_account);
        EXPECT_EQ(refused_account.error().kind, ImapError::Kind::TestOnlyRefused);
    }
}

// LOGIN succeeds here and SELECT is what fails. The text of the NO is recognised and reported as a
// sign-in refusal, since trying again wouldn't help while access is turned off.
TEST(FakeSession, ImapTurnedOffIsASignInRefusal)
{
    Fake fake({then(signed_in(), {"C:A4 SELECT \"INBOX\"",
                                  "S:A4 NO User is authenticated but not connected.", "HOLD"})});
    auto opened = fake.run(fake.session->open_folder("INBOX"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ImapError::Kind::SignInRefused);
    // The help link is optional, so it has to be present before the next line dereferences it.
    ASSERT_TRUE(opened.error().help);
    // Compares just the end of the link, the page and the section, so the test doesn't depend on
    // the site's address.
    EXPECT_TRUE(opened.error().help->ends_with("/guides/outlook#imap-turned-off"));
}

TEST(FakeSession, ReadingOperationsRetryOnceOnAConnectionThatExisted)
{
    // The connection made by an earlier operation drops during LIST: one silent second pass.
    {
        // Both scripts start with a full sign-in, as the second pass begins on a fresh connection.
        // The default capabilities offer SPECIAL-USE, hence the second LIST with the tag A5.
        Fake fake({then(signed_in(), {"C:A4 LIST", "CLOSE"}),
                   then(signed_in(), {"C:A4 LIST", "S:* LIST () \"/\" INBOX", "S:A4 OK",
                                      "C:A5 LIST (SPECIAL-USE) \"\" \"*\"", "S:A5 OK", "HOLD"})});
        // Makes the connection before the operation under test. Without this line LIST would have
        // to connect first, and the loss wouldn't be repeated, as the third part shows.
        ASSERT_TRUE(fake.run(fake.session->ensure_connected()));
        auto folders = fake.run(fake.session->list_server_folders());
        ASSERT_TRUE(folders) << fmt_imap_error(folders.error());
        EXPECT_EQ(fake.log(), "LOGIN, CAPABILITY, NOOP, LIST, reconnecting, LOGIN, CAPABILITY, "
                              "NOOP, LIST, LIST");
    }
    // An OK that arrives with the end of the stream counts as a lost connection.
    {
        // The two connections give different counts, 3 and 4, so the result shows which answer was
        // used.
        Fake fake({then(signed_in(), {"C:A4 SELECT", "S:* 3 EXISTS", "S:A4 OK", "CLOSE"}),
                   then(signed_in(), {"C:A4 SELECT", "S:* 4 EXISTS", "S:* OK [UIDNEXT 9] next",
                                      "S:A4 OK", "HOLD"})});
        ASSERT_TRUE(fake.run(fake.session->ensure_connected()));
        auto status = fake.run(fake.session->open_folder("INBOX"));
        ASSERT_TRUE(status) << fmt_imap_error(status.error());
        // 9 is the UIDNEXT and 4 the EXISTS count of the second connection. The server gave
        // nothing for the first field, which stays 0.
        EXPECT_EQ(*status, (FolderStatus{0, 9, 4}));
        EXPECT_EQ(fake.server.accepted(), 2);
    }
    // The same loss when the operation had to connect first is not repeated.
    {
        // The second script would succeed, but it has to stay unused: the connection was made
        // within this same operation, so its loss is reported at once.
        Fake fake({then(signed_in(), {"C:A4 SELECT", "S:A4 OK", "CLOSE"}), signed_in()});
        auto status = fake.run(fake.session->open_folder("INBOX"));
        ASSERT_FALSE(status);
        EXPECT_EQ(fmt_imap_error(status.error()), "Lost the connection to the mail server.");
        EXPECT_EQ(fake.server.accepted(), 1);
    }
    // A refusal keeps the connection: the next operation does not reconnect.
    {
        // A NO is a complete answer, not a lost connection. The next SELECT therefore goes out
        // with the tag A5 on the same connection, and the log shows no "reconnecting".
        Fake fake({then(signed_in(), {"C:A4 SELECT \"Gone\"",
                                      "S:A4 NO [NONEXISTENT] Mailbox doesn't exist: Gone",
                                      "C:A5 SELECT \"INBOX\"", "S:A5 OK", "HOLD"})});
        auto gone = fake.run(fake.session->open_folder("Gone"));
        ASSERT_FALSE(gone);
        // The server's own words, with the code in brackets, are passed on in the error.
        EXPECT_EQ(gone.error(), ImapError::retry_later("The server refused: [NONEXISTENT] "
                                                       "Mailbox doesn't exist: Gone"));
        ASSERT_TRUE(fake.run(fake.session->open_folder("INBOX")));
        EXPECT_EQ(fake.log(), "LOGIN, CAPABILITY, NOOP, SELECT, SELECT");
    }
}

TEST(FakeSession, FolderNamesTravelSafely)
{
    // 8-bit bytes cannot be quoted: a literal, after the server's go-ahead (or at once with
    // LITERAL+).
    {
        // The name has 8 characters but 9 bytes, since the u with two dots takes two in UTF-8, and
        // the literal has to announce bytes. The client waits for the "+" line before it sends
        // them.
        Fake fake({then(signed_in(), {"C:A4 SELECT {9}", "S:+ go ahead",
                                      "C:Entw\xC3\xBC"
                                      "rfe",
                                      "S:A4 OK", "HOLD"})});
        ASSERT_TRUE(fake.run(fake.session->open_folder("Entw\xC3\xBCrfe")));
        EXPECT_TRUE(fake.server.mismatches().empty());
    }
    {
        // With LITERAL+ the count is written "{9+}" and the name follows without waiting, so the
        // script has no "+" step between the two lines.
        Fake fake({then(signed_in("IMAP4rev1 LITERAL+"), {"C:A4 SELECT {9+}",
                                                          "C:Entw\xC3\xBC"
                                                          "rfe",
                                                          "S:A4 OK", "HOLD"})});
        ASSERT_TRUE(fake.run(fake.session->open_folder("Entw\xC3\xBCrfe")));
        EXPECT_TRUE(fake.server.mismatches().empty());
    }
    // A line break in a name is never sent.
    {
        // The script has nothing after the sign-in, so any command built from the refused name
        // would have no step to meet.
        Fake fake({then(signed_in(), {"HOLD"})});
        auto refused = fake.run(fake.session->open_folder("a\r\nA9 DELETE INBOX"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  ImapError::retry_later("That name can't be sent to the mail server."));
        // The three lines are LOGIN, CAPABILITY and NOOP. The refusal comes from the client
        // itself, before a SELECT is sent.
        EXPECT_EQ(fake.server.received().size(), 3u);
    }
    // Nor is a NUL: made a space, it would name another folder.
    const std::string nul("a\0b", 3);
    // Runs create, rename and delete in turn, each with a fresh server. The name was built with
    // its length of 3, because a string made from the characters alone would stop at the NUL and
    // be just "a". For the rename the NUL is in the new name.
    for (int verb = 0; verb < 3; ++verb) {
        Fake fake({then(signed_in(), {"HOLD"})});
        // Just the chosen branch is evaluated, so each pass starts a single operation.
        auto refused = fake.run(verb == 0   ? fake.session->create_folder(nul)
                                : verb == 1 ? fake.session->rename_folder("a", nul)
                                            : fake.session->delete_server_folder(nul));
        ASSERT_FALSE(refused) << verb;
        EXPECT_EQ(refused.error(),
                  ImapError::retry_later("That name can't be sent to the mail server."));
        EXPECT_LE(fake.server.received().size(), 3u) << verb; // at most the sign-in
    }
}

TEST(FakeSession, LogoutSendsLogoutOnceAndALaterOperationReconnects)
{
    // One LOGOUT is scripted for two calls. The second call finds no open connection and sends
    // nothing, and it must not connect just to log out.
    Fake fake({then(signed_in(), {"C:A4 LOGOUT", "S:* BYE", "S:A4 OK", "CLOSE"}),
               then(signed_in(), {"HOLD"})});
    ASSERT_TRUE(fake.run(fake.session->ensure_connected()));
    fake.run(fake.session->logout());
    fake.run(fake.session->logout());
    // Logging out doesn't end the session object's use: the next operation connects again, with a
    // full sign-in on the second script.
    ASSERT_TRUE(fake.run(fake.session->ensure_connected()));
    EXPECT_EQ(fake.log(), "LOGIN, CAPABILITY, NOOP, LOGOUT, reconnecting, LOGIN, CAPABILITY, NOOP");
}

TEST(FakeSession, AServerTricklingBytesIsDroppedAtTheCommandDeadline)
{
    // One byte every 300 ms keeps each silence limit (1 s) from running out; the command's
    // deadline still ends it, without a second attempt.
    Script script = then(signed_in(), {"C:A4 SELECT \"INBOX\""});
    // Eight rounds of 300 ms make 2.4 s, well past the deadline of 1.5 s, so the script can't run
    // out before the session gives up. No round sends a line end, so the session never has a
    // complete line to act on.
    for (int i = 0; i < 8; ++i) {
        script.push_back("R:*");
        script.push_back("P:300");
    }
    ConnectorSettings settings = test::short_limit();
    settings.command_deadline = std::chrono::milliseconds(1500);
    Fake fake({script}, ConnectionSecurity::none, Credential::password("secret"), settings);
    // This operation makes its own connection, so the loss isn't followed by a second attempt; the
    // single accepted connection below confirms it.
    auto opened = fake.run(fake.session->open_folder("INBOX"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ImapError::sentence("Lost the connection to the mail server."));
    EXPECT_EQ(fake.server.accepted(), 1);
    // Looks for the fixed part of the remark. It tells a command cut off by its deadline from a
    // connection that the server closed, as the error text is the same for both.
    EXPECT_NE(fake.log().find("no completion in"), std::string::npos) << fake.log();
}
