// Microsoft sign-in pieces that need no server: the refusal codes, the token record and
// answers, the form body, and the loopback responder spoken to over a raw socket.

#include "api/microsoft/loopback.hpp"
#include "api/microsoft/oauth.hpp"
#include "api/microsoft/problems.hpp"
#include "api/microsoft/tokens.hpp"
#include "support/run_task.hpp"

#include <arpa/inet.h>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wh::api {
namespace {

using namespace std::chrono_literals;
using P = SignInProblem;

// Each case feeds free text to aadsts_codes and expects the digit runs that directly follow the
// upper-case prefix, in the order they appear in the text.
TEST(MicrosoftProblems, CodesAreReadFromDescriptions)
{
    EXPECT_EQ(aadsts_codes("AADSTS50076: MFA. Then AADSTS70008 expired."),
              (std::vector<std::uint64_t>{50076, 70008}));
    // No code comes from a prefix with no digits after it, a lower-case prefix, or a prefix
    // followed by a minus sign.
    EXPECT_TRUE(aadsts_codes("AADSTS: none, aadsts50076, AADSTS-5").empty());
    // A run too long for 64 bits is passed over; the next occurrence still counts.
    EXPECT_EQ(aadsts_codes("AADSTS123456789012345678901 AADSTS65001"),
              (std::vector<std::uint64_t>{65001}));
    // The first prefix here is followed by letters, so the scan has to pick up again soon enough
    // to see the second prefix. Skipping a whole word after a failed match would lose 53003.
    EXPECT_EQ(aadsts_codes("AADSTSAADSTS53003"), (std::vector<std::uint64_t>{53003}));
}

// The codes are tried in list order and unknown ones are stepped over: 12345 decides nothing, so
// 50158 settles the first row before 90094 is looked at.
TEST(MicrosoftProblems, FirstKnownCodeDecides)
{
    struct Case {
        std::vector<std::uint64_t> codes;
        // The OAuth error name is compared exactly: access_denied classifies with no code at all,
        // while Access_Denied does not.
        std::optional<std::string> error;
        // Tells a sign-in with the user present from one without. The same code can read
        // differently: 65001 is adminApproval when true and expired when false.
        bool interactive;
        // Empty when neither the codes nor the error name settle on a problem, as for 50077 and
        // 53005. Note that 53000 and 53004 are known but their neighbour 53005 is not.
        std::optional<SignInProblem> expected;
    };
    const Case cases[] = {
        {{12345, 50158, 90094}, std::nullopt, true, P::conditionalAccess},
        {{}, "access_denied", true, P::accessDenied},
        {{}, "Access_Denied", true, std::nullopt},
        {{65004}, "invalid_grant", false, P::accessDenied},
        {{65001}, std::nullopt, true, P::adminApproval},
        {{65001}, std::nullopt, false, P::expired},
        {{50077}, std::nullopt, true, std::nullopt},
        {{53005}, std::nullopt, true, std::nullopt},
        {{53000}, std::nullopt, true, P::conditionalAccess},
        {{53004}, std::nullopt, true, P::conditionalAccess},
        {{50078, 50079}, std::nullopt, true, P::expired},
        {{500011}, std::nullopt, true, P::noMailbox},
        {{7000112}, std::nullopt, true, P::organisationBlocksApp},
    };
    // The rows have no names, so the code list is printed to show which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(classify_sign_in_problem(c.codes, c.error, c.interactive), c.expected)
            << ::testing::PrintToString(c.codes);
}

TEST(MicrosoftProblems, OnlyAdminProblemsLinkToTheGuide)
{
    EXPECT_EQ(sign_in_problem_error(P::adminApproval).help,
              "https://wrenhollow.app/guides/outlook#admin-approval");
    EXPECT_EQ(sign_in_help_link(P::noMailbox), "https://wrenhollow.app/guides/outlook#no-mailbox");
    // Comparing with an ApiError built from a message alone also checks that an expired sign-in
    // carries no help link.
    EXPECT_EQ(sign_in_problem_error(P::expired),
              sync::ApiError("Microsoft sign-in has expired. Sign in again."));
    EXPECT_FALSE(sign_in_help_link(P::accessDenied));
}

// Builds a time from seconds since the Unix epoch. The microseconds are a separate argument so
// that a case can show that fractions of a second survive.
platform::PreciseTime at_seconds(std::int64_t seconds, std::int64_t micros = 0)
{
    return platform::PreciseTime(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

TEST(MicrosoftTokens, StoredFormKeepsItsKeyOrderAndReadsBack)
{
    // The quote inside the access token checks escaping, and the 250000 microseconds must be
    // written as .25, without trailing zeros.
    const OAuthTokens tokens{"a\"1", "r1", at_seconds(1774747800, 250000)};
    const auto json = oauth_tokens_json(tokens);
    EXPECT_EQ(
        json,
        R"({"accessToken":"a\"1","refreshToken":"r1","expiresAt":"2026-03-29T01:30:00.25Z"})");
    EXPECT_EQ(read_oauth_tokens_json(json), tokens);
    // Reading is looser than writing: keys may come in any order, the unknown x is ignored, and an
    // offset is converted. 03:30 at +02:00 is 01:30 UTC, which is 1774747800.
    EXPECT_EQ(
        read_oauth_tokens_json(
            R"({"expiresAt":"2026-03-29T03:30:00+02:00","x":1,"refreshToken":"r","accessToken":"a"})"),
        (OAuthTokens{"a", "r", at_seconds(1774747800)}));
    // In turn: a missing expiresAt, a repeated key, a time that cannot be parsed, and text that is
    // not JSON. Each makes the whole record unreadable; no partly filled tokens come back.
    for (
        const char* bad :
        {R"({"accessToken":"a","refreshToken":"r"})",
         R"({"accessToken":"a","accessToken":"b","refreshToken":"r","expiresAt":"2026-03-29T01:30:00Z"})",
         R"({"accessToken":"a","refreshToken":"r","expiresAt":"tomorrow"})", "not json"})
        EXPECT_FALSE(read_oauth_tokens_json(bad)) << bad;
}

TEST(MicrosoftTokens, RenewalBodyIsSortedAndPercentEncoded)
{
    // The fields are passed with grant_type first and client_id last, yet come out sorted by key.
    // Spaces become %20 here, whereas the authorize address further down writes them as a plus
    // sign.
    EXPECT_EQ(form_body({{"grant_type", "refresh_token"},
                         {"refresh_token", "r+/="},
                         {"scope", std::string(microsoft_scope)},
                         {"client_id", "id"}}),
              "client_id=id&grant_type=refresh_token&refresh_token=r%2B%2F%3D&scope=openid%20email%"
              "20offline_access%20https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All%20https%"
              "3A%2F%2Foutlook.office.com%2FSMTP.Send");
    // Pins the length so that a scope added, dropped or separated differently is noticed.
    EXPECT_EQ(microsoft_scope.size(), 113u);
}

TEST(MicrosoftTokens, LifetimeReadingRules)
{
    // The left side is the raw JSON text of the value, so a quoted number keeps its quotes. Whole
    // numbers are taken bare or quoted, with spaces trimmed and one leading plus allowed inside
    // the quotes, and negatives are kept. Text without a number, values too large for 64 bits,
    // other JSON types and a missing value all give 3600.
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {"3599", 3599},
        {"\" 3599 \"", 3599},
        {"\"+20\"", 20},
        {"-10", -10},
        {"\"-10\"", -10},
        {"3599.5", 3600},
        {"\"soon\"", 3600},
        {"\"+\"", 3600},
        {"\"+-5\"", 3600},
        {"\"99999999999999999999\"", 3600},
        {"99999999999999999999", 3600},
        {"null", 3600},
        {"true", 3600},
        {"[1]", 3600},
        {std::nullopt, 3600},
    };
    for (const auto& [given, seconds] : cases)
        EXPECT_EQ(token_lifetime_seconds(given), seconds) << given.value_or("(missing)");
}

// Parses a body and pairs it with an HTTP status, as tokens_from_response expects. A parse failure
// is recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
// empty response then lets the caller carry on.
TokenAnswer answer(std::string_view json, std::uint16_t status = 200)
{
    auto response = read_token_response(json);
    EXPECT_TRUE(response) << json;
    return TokenAnswer{response.value_or(TokenResponse{}), status};
}

TEST(MicrosoftTokens, AnswersBecomeTokensOrTheRightFailure)
{
    // The odd 7 microseconds must reappear in expiresAt, which shows that the lifetime is added to
    // the full time and not to a rounded one.
    const auto now = at_seconds(1'000'000, 7);
    const std::string retry = "retry";
    // The refresh token already held. Passing it marks the call as a renewal; passing nullopt
    // marks it as a code exchange.
    const std::optional<std::string> renewal = "old-refresh";

    auto granted = tokens_from_response(
        answer(R"({"access_token":"a","refresh_token":"r","expires_in":"3599"})"), std::nullopt,
        retry, now);
    ASSERT_TRUE(granted);
    // 1,000,000 plus the 3,599 seconds given as a string is 1,003,599, with the microseconds
    // untouched.
    EXPECT_EQ(*granted, (OAuthTokens{"a", "r", at_seconds(1'003'599, 7)}));

    // A renewal may leave the refresh token out; a code exchange may not.
    auto kept = tokens_from_response(answer(R"({"access_token":"a"})"), renewal, retry, now);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->refreshToken, "old-refresh");
    // An empty refresh token counts as none: it never replaces the one that works.
    auto kept_over_empty = tokens_from_response(
        answer(R"({"access_token":"a","refresh_token":""})"), renewal, retry, now);
    ASSERT_TRUE(kept_over_empty);
    EXPECT_EQ(kept_over_empty->refreshToken, "old-refresh");
    // Without an earlier refresh token to fall back on, a missing one and an empty one are refused
    // alike, even though an access token was granted.
    for (const auto* json :
         {R"({"access_token":"a"})", R"({"access_token":"a","refresh_token":""})"})
        EXPECT_EQ(tokens_from_response(answer(json), std::nullopt, retry, now).error(),
                  imap::ImapError::sign_in_refused(std::string(stay_signed_in_sentence)))
            << json;

    struct Case {
        std::string json;
        std::uint16_t status;
        // Also decides how a refusal is read: 65001 becomes adminApproval when this is empty and
        // expired when it holds a token.
        std::optional<std::string> previous;
        imap::ImapError expected;
    };
    // Takes message and help link from sign_in_problem_error, so the table checks which problem
    // was chosen without repeating its wording.
    const auto refused = [](P problem) {
        auto e = sign_in_problem_error(problem);
        return imap::ImapError::sign_in_refused(e.message, e.help);
    };
    // The status can outweigh the body: AADSTS70008 means expired at 400 but retry later at 503,
    // and invalid_grant at 429 is also a retry. A 200 without a usable access token is a retry
    // too, so the user is not sent back to sign in over it.
    const Case cases[] = {
        {R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})", 400, renewal,
         refused(P::expired)},
        {R"({"error":"invalid_grant","error_codes":[50076],"error_description":"AADSTS90094"})",
         400, renewal, refused(P::expired)},
        {R"({"error":"invalid_grant","error_codes":[65001]})", 400, std::nullopt,
         refused(P::adminApproval)},
        {R"({"error":"invalid_grant","error_codes":[65001]})", 400, renewal, refused(P::expired)},
        {R"({"error":"invalid_grant","error_description":"AADSTS70008"})", 503, renewal,
         imap::ImapError::retry_later(retry)},
        {R"({"error":"invalid_grant"})", 429, renewal, imap::ImapError::retry_later(retry)},
        {R"({"error":"temporarily_unavailable"})", 400, renewal,
         imap::ImapError::retry_later(retry)},
        {R"({"error":"invalid_grant"})", 400, renewal, refused(P::expired)},
        {R"({"token_type":"Bearer"})", 200, renewal, imap::ImapError::retry_later(retry)},
        // An empty access token is no token.
        {R"({"access_token":"","refresh_token":"r"})", 200, std::nullopt,
         imap::ImapError::retry_later(retry)},
        {R"({"access_token":"","error":"invalid_grant"})", 400, renewal, refused(P::expired)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokens_from_response(answer(c.json, c.status), c.previous, retry, now).error(),
                  c.expected)
            << c.json << " " << c.status;

    // An access token of the wrong type, or a body that is not an object, fails the parse itself
    // and never reaches tokens_from_response. An odd expires_in is treated more gently and falls
    // back to 3600.
    EXPECT_FALSE(read_token_response(R"({"access_token":5})"));
    EXPECT_FALSE(read_token_response(R"([1])"));
}

TEST(MicrosoftTokens, AnAbsurdLifetimeIsHeldToADay)
{
    // A token said to live for ages would never be renewed once it stopped working.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"9223372036854775807", 1'000'000 + 86'400},
        {"\"315360000\"", 1'000'000 + 86'400},
        {"86401", 1'000'000 + 86'400},
        {"86400", 1'000'000 + 86'400},
        {"3599", 1'000'000 + 3'599},
        {"-10", 1'000'000 - 10},
    };
    for (const auto& [lifetime, ends] : cases) {
        // The lifetime is pasted in as raw JSON, so the row with quotes arrives as a string and
        // the others as numbers.
        auto tokens = tokens_from_response(
            answer(R"({"access_token":"a","refresh_token":"r","expires_in":)" + lifetime + "}"),
            std::nullopt, "retry", at_seconds(1'000'000));
        ASSERT_TRUE(tokens) << lifetime;
        EXPECT_EQ(tokens->expiresAt, at_seconds(ends)) << lifetime;
    }
}

TEST(MicrosoftSignIn, AuthorizeAddressAndPkce)
{
    // Worked out with Python's hashlib and base64.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mJ92IuVkKLpNnkNvjxR4C4XCUz6WxY"),
              "BgnlnND_zVyx2gSdysEZlnG9XRm9K2McR8xUpVMRjCk");
    // The argument counts random bytes, not characters. Base64 turns 48 bytes into 64 characters,
    // and 16 bytes into 22 because the padding is left off.
    auto token = random_url_token(48);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(random_url_token(16)->size(), 22u);

    // The hint loses its surrounding spaces before it is encoded, and the spaces in the client id
    // and scope become plus signs.
    const auto address = authorize_address("https://login.example/common/v2.0", "client id",
                                           "http://localhost:4242", "CH", "ST", "  me@x.org ");
    EXPECT_EQ(address,
              "https://login.example/common/v2.0/authorize?client_id=client+id&response_type=code&"
              "redirect_uri=http%3A%2F%2Flocalhost%3A4242&response_mode=query&scope=openid+email+"
              "offline_access+https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+https%3A%2F%"
              "2Foutlook.office.com%2FSMTP.Send&code_challenge=CH&code_challenge_method=S256&state="
              "ST&prompt=select_account&login_hint=me%40x.org");
    // A hint of nothing but spaces counts as no hint, so the parameter is left out rather than
    // sent empty.
    for (const std::optional<std::string> hint :
         {std::optional<std::string>{}, std::optional<std::string>{"   "}})
        EXPECT_EQ(
            authorize_address("https://l.example", "c", "r", "C", "S", hint)->find("login_hint"),
            std::string::npos);
    EXPECT_FALSE(authorize_address("not an address", "c", "r", "C", "S", std::nullopt));
}

TEST(MicrosoftSignIn, IdTokenAddress)
{
    // Wraps the claims in a placeholder header and signature. Neither is a real token part, so
    // these cases pass only while the address is read from the middle part alone.
    auto token = [](std::string_view claims) { return "h." + base64url(claims) + ".sig"; };
    EXPECT_EQ(id_token_address(token(R"({"email":"a@x.org","preferred_username":"b@x.org"})")),
              "a@x.org");
    // An email claim of the wrong type does not spoil the token; the next claim is tried.
    EXPECT_EQ(id_token_address(token(R"({"email":5,"preferred_username":"b@x.org"})")), "b@x.org");
    // Only a claim with an "@" names the mailbox; a telephone number or an empty claim does not.
    EXPECT_EQ(id_token_address(token(R"({"email":"","preferred_username":"b@x.org"})")), "b@x.org");
    EXPECT_EQ(id_token_address(token(R"({"email":"+15551234567","preferred_username":"b@x.org"})")),
              "b@x.org");
    EXPECT_FALSE(id_token_address(token(R"({"preferred_username":"+15551234567"})")));
    // The signature part may be absent, and the claims may carry base64 padding.
    EXPECT_EQ(id_token_address("h." + base64url(R"({"email":"c@x.org"})")), "c@x.org");
    EXPECT_EQ(id_token_address("h." + base64url(R"({"email":"d@x.org"})") + "=="), "d@x.org");
    // No address comes from claims that are not base64, claims that are not a JSON object, or a
    // token with no dots.
    EXPECT_FALSE(id_token_address("h.!!!.sig"));
    EXPECT_FALSE(id_token_address(token("[1]")));
    EXPECT_FALSE(id_token_address("no-dots"));
}

// The loopback responder, spoken to the way a browser would, one connection per case.
class RedirectResponder : public ::testing::Test {
protected:
    struct Outcome {
        // Every byte received up to the close, status line and headers included. Empty means the
        // connection ended without a reply.
        std::string answer;
        std::vector<std::string> delivered;
    };

    // Sends `request`, reads until the responder closes, and reports what it handed over.
    Outcome exchange(std::string request, RedirectLimits limits = {}, bool half_close = false)
    {
        // Port 0 lets the system pick a free port. The acceptor is already listening when this
        // line is done, so the connect below cannot arrive too early, even if the coroutine has
        // not started.
        asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
        const auto port = acceptor.local_endpoint().port();
        // The list and its mutex are shared because the callback keeps its own references and runs
        // on the runtime, while this thread reads the result.
        auto delivered = std::make_shared<std::vector<std::string>>();
        auto mutex = std::make_shared<std::mutex>();
        // The lambda captures nothing and takes parameters instead: it is a temporary, and a
        // coroutine that used its captures after this statement would read a destroyed object. The
        // acceptor goes in by reference and must therefore outlive the coroutine, which the join
        // below ensures.
        auto served = runtime.spawn([](asio::ip::tcp::acceptor& acceptor, RedirectLimits limits,
                                       std::shared_ptr<std::vector<std::string>> delivered,
                                       std::shared_ptr<std::mutex> mutex) -> asio::awaitable<void> {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            auto deliver = [delivered, mutex](std::string query) {
                std::lock_guard lock(*mutex);
                delivered->push_back(std::move(query));
            };
            // The fixed state is the one a request must carry to be accepted; the tests below
            // repeat it or change it slightly.
            co_await serve_sign_in_redirect(std::move(socket), "s7-_Abc", deliver, limits);
        }(acceptor, limits, delivered, mutex));

        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::size_t sent = 0;
        while (sent < request.size()) {
            // The responder may close before an oversized request is fully sent. MSG_NOSIGNAL
            // turns that into an error return instead of a SIGPIPE that would end the test
            // program, and the loop then goes on to read.
            const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        // Closes only the sending side: the responder sees the end of input while an answer could
        // still be received.
        if (half_close)
            ::shutdown(fd, SHUT_WR);
        Outcome outcome;
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative value an error such as a reset. Both end the
            // reading and keep what has arrived.
            if (n <= 0)
                break;
            outcome.answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // Waits for the coroutine to finish before the deliveries are read and the acceptor goes
        // out of scope.
        test::run_task(runtime, [](platform::TaskHandle<void> h) -> asio::awaitable<void> {
            (void)co_await h.join();
        }(served));
        std::lock_guard lock(*mutex);
        outcome.delivered = *delivered;
        return outcome;
    }

    platform::Runtime runtime;
};

TEST_F(RedirectResponder, AValidRedirectGetsThePageAndHandsOverItsQuery)
{
    // Holds an escaped plus and an extra parameter, to show that the query is handed over exactly
    // as received, without decoding.
    const std::string query = "code=M.C1%2B2&state=s7-_Abc&session_state=x";
    auto outcome = exchange("GET /?" + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 548\r\n"
        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: "
        "default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n" +
        std::string(redirect_page());
    EXPECT_EQ(outcome.answer, expected);
    // Ties the page to the literal Content-Length above; a change to the page must update both
    // numbers.
    EXPECT_EQ(redirect_page().size(), 548u);
    EXPECT_EQ(outcome.delivered, std::vector<std::string>{query});
}

TEST_F(RedirectResponder, AnythingElseGetsNotFoundAndHandsOverNothing)
{
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(not_found.size(), 64u);
    // Each request breaks one condition: a different state, neither code nor error, another path,
    // another method, no query, no target, and a state that is merely the beginning of the right
    // one.
    const char* requests[] = {
        "GET /?code=c&state=other HTTP/1.1\r\n\r\n",
        "GET /?state=s7-_Abc&session_state=x HTTP/1.1\r\n\r\n",
        "GET /favicon.ico?code=c&state=s7-_Abc HTTP/1.1\r\n\r\n",
        "POST /?code=c&state=s7-_Abc HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "GET\r\n\r\n",
        "GET /?code=c&state=s7-_Ab HTTP/1.1\r\n\r\n",
    };
    for (const char* request : requests) {
        auto outcome = exchange(request);
        EXPECT_EQ(outcome.answer, not_found) << request;
        EXPECT_TRUE(outcome.delivered.empty()) << request;
    }
}

TEST_F(RedirectResponder, ErrorsDescriptionsAndEscapedStatesAreHandedOver)
{
    auto error = exchange("GET /?error=access_denied&state=s7-_Abc HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(error.answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(error.delivered, std::vector<std::string>{"error=access_denied&state=s7-_Abc"});
    auto described = exchange("GET /?error_description=No+way&state=s7-_Abc HTTP/1.1\r\n\r\n");
    EXPECT_EQ(described.delivered,
              std::vector<std::string>{"error_description=No+way&state=s7-_Abc"});
    // The state is compared after decoding, %2D being a hyphen and %63 the letter c, but the query
    // is still delivered with its escapes.
    auto escaped = exchange("GET /?code=c&state=s7%2D_Ab%63 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(escaped.delivered, std::vector<std::string>{"code=c&state=s7%2D_Ab%63"});
}

TEST_F(RedirectResponder, SilentOversizedOrBrokenRequestsAreClosedWithoutAnswer)
{
    RedirectLimits quick;
    // Shortens the wait for the end of the request head, since the next request never sends the
    // blank line that would finish it.
    quick.head_time = 200ms;
    EXPECT_EQ(exchange("GET /?code=c&state=s7-_Abc HTTP/1.1\r\n", quick).answer, "");
    // Same unfinished head under the default limits, but here the end of input closes the
    // connection.
    EXPECT_EQ(exchange("GET /?code=c&state=s7-_Abc HTTP/1.1\r\n", {}, true).answer, "");
    EXPECT_EQ(
        exchange("GET /?code=c&state=s7-_Abc HTTP/1.1\r\nX: " + std::string(17000, 'a')).answer,
        "");
    // This head is complete and its state is right, so the byte ff, which can never occur in
    // UTF-8, is what gets it dropped, with nothing delivered.
    auto invalid = exchange("GET /?code=c&state=s7-_Abc HTTP/1.1\r\nX: \xff\r\n\r\n");
    EXPECT_EQ(invalid.answer, "");
    EXPECT_TRUE(invalid.delivered.empty());
}

} // namespace
} // namespace wh::api
