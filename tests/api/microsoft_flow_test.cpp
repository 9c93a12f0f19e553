// The Microsoft sign-in against the loopback authority: the browser's part played by the
// test-only page opener, the loopback listener, the code exchange, renewal of stored tokens,
// cancelling, and the account commands' checks.

#include "accounts_fixture.hpp"
#include "api/microsoft/commands.hpp"
#include "api/microsoft/loopback.hpp"
#include "api/microsoft/oauth.hpp"
#include "microsoft_authority.hpp"
#include "support/descriptors.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace wh::test {
namespace {

using namespace std::chrono_literals;
using api::SignInResult;
using sync::ApiError;

// Runs whole sign-ins against an authority process that belongs to the one test, so its request
// log starts empty. A test sets a plan, runs the sign-in on the shared runtime and compares the
// result with what the authority logged. Sign-ins that have to be looked at midway are spawned by
// start_waiting_sign_in or start_sign_in_left_to_the_browser, and have to be ended and joined
// before the test returns.
class MicrosoftFlow : public AccountsState {
protected:
    void SetUp() override
    {
        AccountsState::SetUp();
        start(true);
        use_authority();
    }

    void use_authority()
    {
        state->microsoft.client_id = "wh-test-client";
        state->microsoft.authority = authority.authority();
        // Nothing listens there: the mailbox check of the commands fails.
        state->microsoft.imap =
            core::new_server_endpoint("127.0.0.1", 1, core::ConnectionSecurity::none);
        state->microsoft.smtp =
            core::new_server_endpoint("127.0.0.1", 1, core::ConnectionSecurity::none);
    }

    std::expected<SignInResult, ApiError> sign_in(std::optional<std::string> hint = std::nullopt,
                                                  api::SignInTimings timings = {})
    {
        return run(api::run_microsoft_sign_in(*state, std::move(hint), timings));
    }

    // The state holds the sign-in in progress in this slot. The sign-in runs on the runtime while
    // the test reads, hence the lock.
    bool waiting() const
    {
        std::lock_guard lock(state->microsoft_sign_in_mutex);
        return state->microsoft_sign_in != nullptr;
    }

    // A sign-in started in the background, and the moment it waits for the browser.
    platform::TaskHandle<std::expected<SignInResult, ApiError>> start_waiting_sign_in()
    {
        auto task = runtime.spawn(api::run_microsoft_sign_in(*state, std::nullopt));
        // Polls for up to five seconds, 500 rounds of 10 ms. If the sign-in never shows up the
        // expectation fails, but the task is still returned so that the caller can join it.
        for (int i = 0; i < 500 && !waiting(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(waiting());
        return task;
    }

    // A sign-in whose authorize request reached an authority that leaves the rest to the
    // browser.
    platform::TaskHandle<std::expected<SignInResult, ApiError>> start_sign_in_left_to_the_browser()
    {
        authority.set_plan({{"authorize", "silent"}});
        auto task = start_waiting_sign_in();
        // A sign-in in the slot has not necessarily sent its authorize request yet. Callers go on
        // to read the redirect port and the state from that request, so this waits until the
        // authority has logged it.
        for (int i = 0; i < 500 && authority.requests_to("/authorize").empty(); ++i)
            std::this_thread::sleep_for(10ms);
        return task;
    }

    std::expected<SignInResult, ApiError>
    finish(platform::TaskHandle<std::expected<SignInResult, ApiError>> task)
    {
        // There are two layers: the outer result says whether the task ran to its end, the inner
        // one is the sign-in's own. A failed join is turned into an ApiError, so callers have one
        // layer to compare.
        auto joined = run(task.join());
        EXPECT_TRUE(joined);
        return joined ? std::move(*joined) : std::unexpected(ApiError("the task failed"));
    }

    // The query pairs of the authorize request the opener sent.
    std::vector<std::pair<std::string, std::string>> authorize_pairs(std::size_t which = 0)
    {
        auto requests = authority.requests_to("/authorize");
        EXPECT_GT(requests.size(), which);
        // EXPECT_GT records the failure but does not leave the function, so the index needs its
        // own check. The index counts from zero in the order of the log.
        if (requests.size() <= which)
            return {};
        const std::string target = requests[which]["target"];
        return api::form_pairs(target.substr(target.find('?') + 1));
    }

    static std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                                std::string_view name)
    {
        for (const auto& [key, value] : pairs)
            if (key == name)
                return value;
        // A text no parameter is expected to hold, so that a missing parameter is told apart from
        // an empty one.
        return "(none)";
    }

    MsAuthority authority;
};

TEST_F(MicrosoftFlow, SignInExchangesTheCodeWithPkceAndReadsTheAddress)
{
    // The lifetime is given as text here, not as a number, and the sign-in has to accept that form
    // too.
    authority.set_plan({{"email", "Alice@wrenhollow.test"}, {"expires_in", "3599"}});
    auto result = sign_in("   ");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->tokens.accessToken.starts_with("access-"));
    EXPECT_TRUE(result->tokens.refreshToken.starts_with("refresh-"));
    // The sign-in keeps the letters as Microsoft sent them. Lower case comes later, in the account
    // commands.
    EXPECT_EQ(result->address, "Alice@wrenhollow.test");
    EXPECT_FALSE(waiting());

    const auto pairs = authorize_pairs();
    std::vector<std::string> names;
    for (const auto& [name, value] : pairs)
        names.push_back(name);
    // Only spaces as the hint: no login_hint at all.
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "response_type", "redirect_uri",
                                               "response_mode", "scope", "code_challenge",
                                               "code_challenge_method", "state", "prompt"}));
    // The port differs from run to run, so only the part before it is compared, here and in the
    // percent-encoded copy in the exchange's body.
    const auto redirect = value_of(pairs, "redirect_uri");
    EXPECT_TRUE(redirect.starts_with("http://localhost:")) << redirect;
    EXPECT_EQ(value_of(pairs, "scope"), api::microsoft_scope);
    EXPECT_EQ(value_of(pairs, "state").size(), 22u);

    auto exchanges = authority.requests_to("/token");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0]["content_type"], "application/x-www-form-urlencoded");
    // OAuth wants the redirect address repeated in the exchange, so the body is checked for it as
    // well as for the code.
    const std::string body = exchanges[0]["body"];
    EXPECT_TRUE(body.starts_with("client_id=wh-test-client&code=code-")) << body;
    EXPECT_NE(body.find("&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A"),
              std::string::npos)
        << body;

    // The listener is gone once the sign-in is over.
    const auto port = std::stoi(redirect.substr(std::string("http://localhost:").size()));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection shows that nobody listens on the port any more.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// A program started while the sign-in waits for the browser (a web view's process) holds
// neither the listeners nor a connection the browser made to them.
TEST_F(MicrosoftFlow, TheListenersAndTheirConnectionsAreClosedOnExec)
{
    auto task = start_sign_in_left_to_the_browser();
    const auto redirect = value_of(authorize_pairs(), "redirect_uri");
    const auto port = static_cast<std::uint16_t>(
        std::stoi(redirect.substr(std::string("http://localhost:").size())));
    // The browser is played from inside this process, so its end of the connection is a descriptor
    // here too and is opened close-on-exec itself.
    const int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(browser, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    // This overwrites address with the browser's own end. From here on address.sin_port is the
    // browser's local port, which is the remote port of the accepted socket and so picks it out;
    // the listener's port survives only in port.
    ASSERT_EQ(::getsockname(browser, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int accepted = -1;
    // The connect returns once the kernel has queued the connection, while the sign-in accepts it
    // later on another thread. Hence the polling, for up to five seconds.
    for (int i = 0; i < 500 && accepted < 0; ++i) {
        std::this_thread::sleep_for(10ms);
        accepted = test::connection_to(ntohs(address.sin_port));
    }
    ASSERT_GE(accepted, 0);
    const auto open = test::sockets_on(port); // the listeners and the accepted connection
    EXPECT_GE(open.size(), 2u);
    for (const int fd : open)
        EXPECT_TRUE(test::closed_on_exec(fd)) << fd;
    ::close(browser);
    // No redirect will come, so the sign-in is cancelled and then joined while the state it uses
    // still exists. Its result does not matter here.
    api::cancel_microsoft_sign_in(*state);
    (void)run(task.join());
}

TEST_F(MicrosoftFlow, TheHintIsSentTrimmed)
{
    authority.set_plan({{"email", "alice@wrenhollow.test"}});
    ASSERT_TRUE(sign_in("  alice@wrenhollow.test "));
    EXPECT_EQ(value_of(authorize_pairs(), "login_hint"), "alice@wrenhollow.test");
}

TEST_F(MicrosoftFlow, EachRefusalHasItsSentence)
{
    // Both stand in the table twice or once as whole errors, so any further part of the error
    // besides its message is compared too.
    const auto admin = api::sign_in_problem_error(api::SignInProblem::adminApproval);
    const auto denied = api::sign_in_problem_error(api::SignInProblem::accessDenied);
    const std::string retry(api::exchange_unexpected_sentence);
    // The plan stays JSON text, so that a failing case can print it as it is.
    struct Case {
        const char* plan;
        ApiError expected;
    };
    // The first four plans fail at the authorize step, the other six at the code exchange. Consent
    // code 65001 leads to the admin error from either step. The status outranks the body:
    // invalid_grant with 400 means expired, but the same body with 503 or 429 asks for another
    // try. A 200 reply is refused as well when its access token is a number, or when no refresh
    // token comes with it.
    const Case cases[] = {
        {R"({"authorize":"access_denied"})", denied},
        {R"({"authorize":"description","description":"AADSTS65001: The user did not consent"})",
         admin},
        {R"({"authorize":"description","description":"Something odd"})",
         ApiError("Microsoft sign-in failed: Something odd")},
        {R"({"authorize":"description_only","description":"Only this"})",
         ApiError("Microsoft sign-in failed: Only this")},
        {R"({"token_reply":{"status":400,"json":{"error":"invalid_grant","error_codes":[65001]}}})",
         admin},
        {R"({"token_reply":{"status":400,"json":{"error":"invalid_grant"}}})",
         api::sign_in_problem_error(api::SignInProblem::expired)},
        {R"({"token_reply":{"status":503,"json":{"error":"invalid_grant"}}})", ApiError(retry)},
        {R"({"token_reply":{"status":429,"json":{"error":"invalid_grant"}}})", ApiError(retry)},
        {R"({"token_reply":{"status":200,"json":{"access_token":5}}})", ApiError(retry)},
        {R"({"token_reply":{"status":200,"json":{"access_token":"a"}}})",
         ApiError(std::string(api::stay_signed_in_sentence))},
    };
    for (const auto& c : cases) {
        authority.set_plan(nlohmann::json::parse(c.plan));
        api::SignInTimings bounded;
        // Should a refusal fail to end the sign-in, the case fails after 20 seconds instead of
        // holding up the run for the full time limit.
        bounded.wait = 20s;
        auto result = sign_in(std::nullopt, bounded);
        ASSERT_FALSE(result) << c.plan;
        EXPECT_EQ(result.error(), c.expected) << c.plan;
        EXPECT_FALSE(waiting());
    }
    // Six of the ten plans carry a token_reply, one exchange each. The count shows that the
    // authorize refusals sent no code and that the 503 and 429 replies were not tried again within
    // the sign-in.
    EXPECT_EQ(authority.requests_to("/token").size(), 6u);

    // The words of a refusal nobody knows are shown on one line, and not at any length.
    authority.set_plan({{"authorize", "description_only"},
                        {"description", "First line\r\nsecond line " + std::string(8000, 'x')}});
    const auto wordy = sign_in().error().message;
    // The carriage return and the line feed each become a space, which is why two spaces stand
    // between the lines. The 8000 letters after them have to be cut for the size check below to
    // hold.
    EXPECT_TRUE(wordy.starts_with("Microsoft sign-in failed: First line  second line xxx"))
        << wordy;
    EXPECT_LT(wordy.size(), 500u);

    // A redirect with a forged state is turned away at the listener, so the sign-in goes on
    // waiting and the code never reaches the token endpoint.
    authority.set_plan({{"authorize", "wrong_state"}});
    api::SignInTimings quick;
    quick.wait = 1s;
    EXPECT_EQ(sign_in(std::nullopt, quick).error().message, api::timed_out_sentence);
    // Still the six from the table: neither the wordy refusal nor the forged redirect led to an
    // exchange.
    EXPECT_EQ(authority.requests_to("/token").size(), 6u);
}

TEST_F(MicrosoftFlow, CancelAndANewerSignInEndTheWaitingOne)
{
    authority.set_plan({{"authorize", "silent"}});
    const ApiError cancelled(std::string(api::cancelled_sentence),
                             "https://wrenhollow.app/guides/outlook#admin-approval");

    auto first = start_waiting_sign_in();
    auto second = runtime.spawn(api::run_microsoft_sign_in(*state, std::nullopt));
    EXPECT_EQ(finish(std::move(first)).error(), cancelled);
    // The first sign-in has ended by now, and the slot still has to hold the second. A sign-in
    // that is replaced must not clear an entry that is no longer its own, or the cancel below
    // would find nothing to end.
    ASSERT_TRUE(waiting());
    run(api::accounts_cancel_microsoft(*state));
    EXPECT_EQ(finish(std::move(second)).error(), cancelled);
    EXPECT_FALSE(waiting());

    // Nothing waits: cancelling changes nothing and never fails.
    EXPECT_TRUE(run(api::accounts_cancel_microsoft(*state)));
}

TEST_F(MicrosoftFlow, TheBrowserHasLimitedTime)
{
    authority.set_plan({{"authorize", "silent"}});
    api::SignInTimings quick;
    quick.wait = 300ms;
    auto result = sign_in(std::nullopt, quick);
    // The sentence is fixed text: it speaks of five minutes although this wait was 300 ms.
    EXPECT_EQ(result.error(), ApiError("The browser didn't come back from Microsoft's sign-in "
                                       "within 5 minutes. Try again."));
    EXPECT_FALSE(waiting());
}

// A connection to the sign-in's loopback port; -1 when it cannot be made.
int connect_to_port(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The caller owns the returned descriptor and has to close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// Connections that never say anything, as another program on this computer could open them.
class SilentConnections {
public:
    SilentConnections(std::uint16_t port, int count)
    {
        // Connections that cannot be made are left out, so a test has to check size() before it
        // relies on the count. Those that were made stay open until this object goes out of scope.
        for (int i = 0; i < count; ++i)
            if (const int fd = connect_to_port(port); fd >= 0)
                fds_.push_back(fd);
    }
    ~SilentConnections()
    {
        for (const int fd : fds_)
            ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// The port of the redirect address the authorize request named.
std::uint16_t redirect_port(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    for (const auto& [key, value] : pairs)
        if (key == "redirect_uri")
            return static_cast<std::uint16_t>(std::stoi(value.substr(value.rfind(':') + 1)));
    return 0;
}

std::size_t open_files()
{
    // The directory iterator holds a descriptor of its own while it counts. Each call includes it,
    // so it cancels out when two counts are compared.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
}

TEST_F(MicrosoftFlow, AFloodOfSilentConnectionsHoldsFewFilesAndTheBrowserStillGetsThrough)
{
    auto task = start_sign_in_left_to_the_browser();
    const auto pairs = authorize_pairs();
    const auto port = redirect_port(pairs);

    // Counted while the sign-in waits, so its listeners are already included and only the flood
    // makes the difference.
    const auto before = open_files();
    SilentConnections flood(port, 200);
    ASSERT_EQ(flood.size(), 200u);
    // Each of ours is one file here; the sign-in holds only a few of its ends.
    std::this_thread::sleep_for(500ms);
    // With 30 files before, the limit is 30 + 200 + 40 = 270. The test's own ends use 200 of
    // these, and if the sign-in kept its end of each connection the count would come to about 430.
    EXPECT_LT(open_files(), before + flood.size() + 40);

    const int fd = connect_to_port(port);
    ASSERT_GE(fd, 0);
    // The state has to be the real one, since a redirect with another state is turned away at the
    // listener. The code is made up, so that the exchange ends the sign-in with a known error.
    const std::string request =
        "GET /?code=unknown&state=" + value_of(pairs, "state") + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Zero-filled and read one byte short, so the text stays terminated. Fifteen bytes are enough
    // for the twelve of "HTTP/1.1 200".
    char answer[16] = {};
    EXPECT_GT(::recv(fd, answer, sizeof answer - 1, 0), 0);
    ::close(fd);
    EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 200"));
    // The authority does not know the code: the exchange is refused, so the wait is over.
    EXPECT_EQ(finish(std::move(task)).error().message,
              "Microsoft sign-in has expired. Sign in again.");
}

// The browser's request, under way when another program opens connection after connection,
// is still answered: silent connections give way, a speaking one is never pushed out.
TEST_F(MicrosoftFlow, AFloodAfterTheBrowserConnectedDoesNotPushItOut)
{
    auto task = start_sign_in_left_to_the_browser();
    const auto pairs = authorize_pairs();
    const auto port = redirect_port(pairs);

    const int fd = connect_to_port(port);
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /?code=unknown&state=" + value_of(pairs, "state") + " HTTP/1.1\r\n\r\n";
    // With a state of 22 characters the request is 60 bytes long, so the first 30 end inside the
    // state's value. The listener cannot answer yet and has to keep what it has read.
    const auto half = request.size() / 2;
    ASSERT_EQ(::send(fd, request.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
    // Gives the listener time to read the first half, so that this connection counts as a speaking
    // one before the flood arrives.
    std::this_thread::sleep_for(200ms);
    SilentConnections flood(port, 200);
    ASSERT_EQ(flood.size(), 200u);
    std::this_thread::sleep_for(500ms);
    const auto rest = request.size() - half;
    // The connection can only be completed if the listener kept it, with its first half, through
    // the flood.
    ASSERT_EQ(::send(fd, request.data() + half, rest, MSG_NOSIGNAL), static_cast<ssize_t>(rest));
    char answer[16] = {};
    EXPECT_GT(::recv(fd, answer, sizeof answer - 1, 0), 0);
    ::close(fd);
    EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(finish(std::move(task)).error().message,
              "Microsoft sign-in has expired. Sign in again.");
}

TEST_F(MicrosoftFlow, SettingsAndTestOnlyRulesComeFirst)
{
    // Without a client id the sign-in ends before the authority's address matters. With the id
    // back, test-only mode refuses an authority that is not on this computer.
    state->microsoft.client_id.reset();
    EXPECT_EQ(sign_in().error(), ApiError("Microsoft sign-in is not set up in this build."));
    state->microsoft.client_id = "wh-test-client";
    state->microsoft.authority = "https://login.example.com/common/oauth2/v2.0";
    auto refused = sign_in();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Test-only mode")) << refused.error().message;
    // One look at the log covers both refusals: neither sent a request to the loopback authority.
    EXPECT_TRUE(authority.requests().empty());
}

// Outside test-only mode the page goes to the desktop's link opener.
class MicrosoftBrowser : public AccountsState {
protected:
    void SetUp() override
    {
        AccountsState::SetUp();
        // False leaves test-only mode, so the authority's address passes the check that refused it
        // in the test above.
        start(false);
        state->microsoft.client_id = "id";
        state->microsoft.authority = "https://login.example.com/common/oauth2/v2.0";
    }
};

TEST_F(MicrosoftBrowser, ThePageGoesToTheLinkOpener)
{
    // No link opener is set yet, so the page cannot be shown. The sign-in has to end at once and
    // leave the slot empty, not wait for a browser that was not started.
    EXPECT_EQ(run(api::run_microsoft_sign_in(*state, std::nullopt)).error(),
              ApiError("WrenHollow couldn't open Microsoft's sign-in page in the browser."));
    EXPECT_EQ(state->microsoft_sign_in, nullptr);

    // Shared with the opener, which stays in the state and may outlive this function's variables.
    // A promise takes one value, so a second call of the opener would throw.
    auto opened = std::make_shared<std::promise<std::string>>();
    {
        std::lock_guard lock(state->link_opener_mutex);
        state->link_opener = [opened](std::string address) { opened->set_value(address); };
    }
    auto task = runtime.spawn(api::run_microsoft_sign_in(*state, "bob@wrenhollow.test"));
    // Blocks until the opener has been called, which also means that the sign-in has begun before
    // it is cancelled below.
    auto address = opened->get_future().get();
    EXPECT_TRUE(address.starts_with("https://login.example.com/common/oauth2/v2.0/authorize?"
                                    "client_id=id&response_type=code&redirect_uri=http%3A%2F%2F"
                                    "localhost%3A"))
        << address;
    // The hint comes last and percent-encoded. Without a hint the address ends at the prompt, as
    // the list of names in the first test shows.
    EXPECT_TRUE(address.ends_with("&prompt=select_account&login_hint=bob%40wrenhollow.test"));
    api::cancel_microsoft_sign_in(*state);
    auto ended = run(task.join());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error().message, api::cancelled_sentence);
}

// Renewal through a token source with a clock the test moves.
class MicrosoftRenewal : public MicrosoftFlow {
protected:
    // An empty cache stands for the state after start-up, when the key store is the only place the
    // tokens can come from. The client takes its authority from the state, so use_authority has to
    // have run before.
    std::shared_ptr<api::MicrosoftTokenSource> source(std::optional<api::OAuthTokens> cache,
                                                      std::shared_ptr<store::SecretStore> store,
                                                      std::optional<std::string> key = "acct")
    {
        return std::make_shared<api::MicrosoftTokenSource>(
            runtime, api::new_microsoft_client(*state), std::move(key), std::move(store), clock,
            std::move(cache));
    }

    api::OAuthTokens tokens_left(std::chrono::milliseconds left, std::string access = "old")
    {
        // The expiry is counted from the test clock: 300 s left gives 1'800'000'300'000 ms. A
        // negative value makes tokens that have already expired.
        return {std::move(access), "known-refresh",
                platform::PreciseTime(std::chrono::milliseconds(clock->now_ms()) + left)};
    }

    std::expected<std::string, imap::ImapError> ask(api::MicrosoftTokenSource& source)
    {
        return run(source.access_token());
    }

    std::shared_ptr<platform::TestClock> clock =
        std::make_shared<platform::TestClock>(1'800'000'000'000);
    std::shared_ptr<store::MemorySecrets> secrets = std::make_shared<store::MemorySecrets>();

    void SetUp() override
    {
        MicrosoftFlow::SetUp();
        // Names the refresh token that tokens_left puts into its tokens, so that the authority
        // grants renewals with it. A test that sets another plan has to name the token again if it
        // wants a renewal to succeed.
        authority.set_plan({{"refresh_tokens", {"known-refresh"}}});
    }
};

TEST_F(MicrosoftRenewal, ExactlyFiveMinutesLeftIsEnough)
{
    // The limit itself, 300 s, still counts as enough. The second source has 299.9 s, a tenth of a
    // second below, and has to renew.
    auto enough = source(tokens_left(300s), secrets);
    EXPECT_EQ(ask(*enough), "old");
    EXPECT_TRUE(authority.requests().empty());

    auto short_of = source(tokens_left(299'900ms), secrets);
    auto renewed = ask(*short_of);
    ASSERT_TRUE(renewed) << renewed.error().text;
    EXPECT_TRUE(renewed->starts_with("access-"));
    auto requests = authority.requests_to("/token");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"],
              "client_id=wh-test-client&grant_type=refresh_token&refresh_token=known-refresh&"
              "scope=openid%20email%20offline_access%20https%3A%2F%2Foutlook.office.com%2FIMAP."
              "AccessAsUser.All%20https%3A%2F%2Foutlook.office.com%2FSMTP.Send");
    // Kept in memory and in the key store.
    auto stored = api::read_oauth_tokens_json(secrets->get_secret("acct")->value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, *renewed);
    // The second answer comes from memory: the token is the same and the count of requests stays
    // at one.
    EXPECT_EQ(ask(*short_of), *renewed);
    EXPECT_EQ(authority.requests_to("/token").size(), 1u);
}

TEST_F(MicrosoftRenewal, ConcurrentCallersShareOneRenewal)
{
    // Ten seconds are below the five-minute limit, so each caller on its own would have reason to
    // renew.
    auto shared = source(tokens_left(10s), secrets);
    auto a = runtime.spawn(shared->access_token());
    auto b = runtime.spawn(shared->access_token());
    auto c = runtime.spawn(shared->access_token());
    auto first = run(a.join());
    auto second = run(b.join());
    auto third = run(c.join());
    ASSERT_TRUE(first && second && third);
    ASSERT_TRUE(*first);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(*first, *third);
    // This holds whether the callers overlap or follow one another: a late one has to find the
    // renewed token and not spend the refresh token again.
    EXPECT_EQ(authority.requests_to("/token").size(), 1u);
}

TEST_F(MicrosoftRenewal, StoredTokensAreLoadedFirstAndBadOnesIgnored)
{
    // After start-up the cache is empty: the key store decides, no request.
    ASSERT_TRUE(secrets->set_secret("acct", api::oauth_tokens_json(tokens_left(1h, "stored"))));
    EXPECT_EQ(ask(*source(std::nullopt, secrets)), "stored");
    // Older than what is in hand: the cache stays, and renews.
    ASSERT_TRUE(secrets->set_secret("acct", api::oauth_tokens_json(tokens_left(-1h, "older"))));
    // The stored tokens expired an hour ago and the cached ones have a second left, so the cached
    // ones are the later of the two. They are below the limit as well, hence the renewal.
    auto renewed = ask(*source(tokens_left(1s), secrets));
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->starts_with("access-"));
    // Unreadable entry and nothing in hand: signed out, nothing sent.
    ASSERT_TRUE(secrets->set_secret("acct", "{not json"));
    // The step before has already sent a renewal, so the log is compared with its present size,
    // not with zero.
    const auto before = authority.requests().size();
    EXPECT_EQ(ask(*source(std::nullopt, secrets)).error(),
              imap::ImapError::sign_in_refused("Microsoft sign-in has expired. Sign in again."));
    EXPECT_EQ(authority.requests().size(), before);
}

// A key store that refuses its first `refusals` writes (every write, unless told) and keeps
// the later ones in memory.
class RefusingSecrets final : public store::SecretStore {
public:
    explicit RefusingSecrets(int refusals = std::numeric_limits<int>::max()) : left_(refusals) {}
    std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                            std::string_view value) override
    {
        // The count drops with each write: with one refusal the first write sees 1 and is refused,
        // the second sees 0 and goes through to memory.
        if (left_-- > 0)
            return std::unexpected(store::SecretStoreError{"locked"});
        return memory_.set_secret(key, value);
    }
    std::expected<std::optional<std::string>, store::SecretStoreError>
    get_secret(std::string_view key) override
    {
        return memory_.get_secret(key);
    }
    std::expected<void, store::SecretStoreError> delete_secret(std::string_view key) override
    {
        return memory_.delete_secret(key);
    }
    std::string debug_text() const override { return "RefusingSecrets"; }

private:
    std::atomic<int> left_;
    store::MemorySecrets memory_;
};

TEST_F(MicrosoftRenewal, RenewedTokensServeEvenWhenTheyCannotBeStored)
{
    // No time left forces a renewal, and the store then refuses to keep its result. The caller
    // still gets the new token.
    auto refusing = source(tokens_left(0s), std::make_shared<RefusingSecrets>());
    auto renewed = ask(*refusing);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(ask(*refusing), *renewed);
    // The second call was answered from memory, so a refused write does not cost a renewal on each
    // call.
    EXPECT_EQ(authority.requests_to("/token").size(), 1u);
}

TEST_F(MicrosoftRenewal, ASignInWhoseTokensCannotBeStoredLeavesTheOldOneStoringItsRenewals)
{
    // The one refusal is used up by the new sign-in's write, so the old source's later write can
    // go through.
    auto refusing = std::make_shared<RefusingSecrets>(1);
    // Works on a copy, so only the key store differs and the services object that others may hold
    // stays as it was.
    auto services = std::make_shared<api::MailServices>(*state->mail);
    services->secrets = refusing;
    state->mail = services;
    {
        std::lock_guard lock(state->clock_mutex);
        // tokens_left counts from the test clock, so the state has to use the same clock for "no
        // time left" and "an hour left" to mean that to the source made from it.
        state->clock = clock;
    }
    auto old = api::register_microsoft_token_source(*state, "acct", tokens_left(0s));
    ASSERT_TRUE(old);
    EXPECT_EQ(run(api::store_signed_in_tokens(*state, "acct", tokens_left(1h, "new"))).error(),
              ApiError("The system's password store refused: locked"));
    {
        std::lock_guard lock(state->microsoft_tokens_mutex);
        // The very same source has to stay registered, not one with equal tokens: the new sign-in
        // was not kept, so the account goes on with the old one.
        EXPECT_EQ(state->microsoft_tokens.at("acct"), *old);
    }
    auto renewed = ask(**old);
    ASSERT_TRUE(renewed) << renewed.error().text;
    auto stored = refusing->get_secret("acct");
    ASSERT_TRUE(stored && *stored);
    // A source that had been retired would still answer but write nothing. The stored token shows
    // that the failed sign-in did not retire this one.
    EXPECT_EQ(api::read_oauth_tokens_json(**stored)->accessToken, *renewed);
}

// A key store that cannot be read, as a locked keyring at start-up.
class UnreadableSecrets final : public store::SecretStore {
public:
    std::expected<void, store::SecretStoreError> set_secret(std::string_view,
                                                            std::string_view) override
    {
        // Claims success and keeps nothing, so that reading is the only thing that fails in the
        // test below.
        return {};
    }
    std::expected<std::optional<std::string>, store::SecretStoreError>
    get_secret(std::string_view) override
    {
        return std::unexpected(store::SecretStoreError{"locked"});
    }
    std::expected<void, store::SecretStoreError> delete_secret(std::string_view) override
    {
        return {};
    }
    std::string debug_text() const override { return "UnreadableSecrets"; }
};

TEST_F(MicrosoftRenewal, AnUnreadableKeyStoreIsAWaitNotASignOut)
{
    auto unreadable = std::make_shared<UnreadableSecrets>();
    // Nothing in hand: the tokens may well be there, so the account is not signed out.
    auto failed = ask(*source(std::nullopt, unreadable));
    ASSERT_FALSE(failed);
    // Compare the unreadable entry in the test of stored tokens: there the store answered and its
    // content was of no use, so the account was signed out. Here the store did not answer, and a
    // later try may find the tokens.
    EXPECT_EQ(failed.error(),
              imap::ImapError::retry_later("The system's password store refused: locked"));
    EXPECT_TRUE(authority.requests().empty());
    // Tokens in hand: renewal goes on with them.
    auto renewed = ask(*source(tokens_left(10s), unreadable));
    ASSERT_TRUE(renewed) << renewed.error().text;
    EXPECT_TRUE(renewed->starts_with("access-"));
}

TEST_F(MicrosoftRenewal, ARetiredSourceWritesNothing)
{
    auto retired = source(tokens_left(0s), secrets);
    retired->retire();
    // Retiring stops the writes, not the renewals: a caller that still holds the source gets its
    // token.
    ASSERT_TRUE(ask(*retired));
    auto stored = secrets->get_secret("acct");
    ASSERT_TRUE(stored);
    // The read itself worked; the inner value is empty because there is no entry.
    EXPECT_FALSE(*stored);
}

// A key store whose first write waits until the test lets it land.
class HeldWriteSecrets final : public store::SecretStore {
public:
    std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                            std::string_view value) override
    {
        // exchange lets one write into this branch, whichever thread comes first. Later writes go
        // straight through, and they have to: the write that puts the entry right would otherwise
        // wait as well.
        if (!held_.exchange(true)) {
            entered.set_value();
            release.get_future().wait();
            auto written = memory.set_secret(key, value);
            // Set after the old tokens are in memory but before the caller regains control, so at
            // this moment the entry may still be wrong.
            landed.set_value();
            return written;
        }
        return memory.set_secret(key, value);
    }
    std::expected<std::optional<std::string>, store::SecretStoreError>
    get_secret(std::string_view key) override
    {
        return memory.get_secret(key);
    }
    std::expected<void, store::SecretStoreError> delete_secret(std::string_view key) override
    {
        return memory.delete_secret(key);
    }
    std::string debug_text() const override { return "HeldWriteSecrets"; }

    // Open to the test, which stores and deletes here directly while the first write is held back.
    store::MemorySecrets memory;
    std::promise<void> entered;
    std::promise<void> release;
    std::promise<void> landed;

private:
    std::atomic<bool> held_{false};
};

TEST_F(MicrosoftRenewal, ARenewalWrittenWhileRetiredLeavesWhatTheRetirerStored)
{
    // Retired for a new sign-in, whose tokens are stored before the old renewal's write lands;
    // retired for a removal, whose entry is gone; and either with the renewal's task stopped
    // meanwhile, as stopping the account's worker does, while its write still runs.
    for (const bool signed_in_anew : {true, false}) {
        for (const bool task_stopped : {false, true}) {
            SCOPED_TRACE(testing::Message() << "signed in anew " << signed_in_anew
                                            << ", task stopped " << task_stopped);
            auto held = std::make_shared<HeldWriteSecrets>();
            auto renewing = source(tokens_left(0s), held);
            auto asked = runtime.spawn(renewing->access_token());
            // From here the renewal has its tokens and stands inside its write, so what follows
            // happens between the renewal and its landing.
            held->entered.get_future().wait();
            if (task_stopped) {
                // Ends the task that asked, but not the write, which is still waiting for release.
                asked.abort();
                (void)run(asked.join());
            }
            const auto fresh = api::oauth_tokens_json(tokens_left(1h, "signed-in-anew"));
            if (signed_in_anew) {
                ASSERT_TRUE(held->memory.set_secret("acct", fresh));
                // Hands over what the entry has to hold, so that the source can put it back after
                // its own write has overwritten it. Without an argument, in the other branch, the
                // entry has to end up gone.
                renewing->retire(fresh);
            } else {
                ASSERT_TRUE(held->memory.delete_secret("acct"));
                renewing->retire();
            }
            held->release.set_value();
            // The old tokens have now overwritten the entry, or brought back the deleted one.
            // Checking before this point could pass without anything having been put right.
            held->landed.get_future().wait();
            if (!task_stopped)
                ASSERT_TRUE(run(asked.join()));
            const auto expected = signed_in_anew ? std::optional(fresh) : std::nullopt;
            const auto stored = [&] { return held->memory.get_secret("acct").value(); };
            // A stopped task has no one to wait for: the entry is put right by the write itself.
            for (int i = 0; i < 500 && stored() != expected; ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(stored(), expected);
        }
    }
}

TEST_F(MicrosoftRenewal, FailuresLeaveTheCacheAlone)
{
    // The same failing source meets two kinds of refusal: a 400 with invalid_grant asks the user
    // to sign in again, a 503 only asks for a later try.
    authority.set_plan(nlohmann::json::parse(
        R"({"token_reply":{"status":400,"json":{"error":"invalid_grant",
            "error_description":"AADSTS70008: expired"}}})"));
    auto failing = source(tokens_left(10s), secrets);
    EXPECT_EQ(ask(*failing).error(),
              imap::ImapError::sign_in_refused("Microsoft sign-in has expired. Sign in again."));
    authority.set_plan(
        nlohmann::json::parse(R"({"token_reply":{"status":503,"json":{"error":"server_busy"}}})"));
    EXPECT_EQ(ask(*failing).error(),
              imap::ImapError::retry_later(std::string(api::renew_unexpected_sentence)));
    auto cached = run(failing->cached_tokens());
    ASSERT_TRUE(cached);
    // Neither failure may clear or change the tokens in hand, or the renewal further down would
    // have nothing to send.
    EXPECT_EQ(cached->accessToken, "old");
    // A renewal that leaves the refresh token out keeps the one in hand.
    authority.set_plan({{"refresh_tokens", {"known-refresh"}}, {"renewal_keeps_refresh", true}});
    ASSERT_TRUE(ask(*failing));
    // Losing the refresh token here would leave the account unable to renew once the new access
    // token runs out.
    EXPECT_EQ(run(failing->cached_tokens())->refreshToken, "known-refresh");
}

// The account commands' own checks, before and after the sign-in.
TEST_F(MicrosoftFlow, AddingChecksTheAddressAndTheMailboxBeforeStoringAnything)
{
    // No address typed and none in the answer.
    authority.set_plan({{"no_id_token", true}});
    // An address of spaces alone counts as not typed.
    EXPECT_EQ(
        run(api::accounts_add_microsoft(*state, {"", "   "})).error(),
        ApiError("Microsoft didn't share the account's address. Type it above and try again."));

    // Typed, or shared by Microsoft, an address mail cannot be sent from is no address.
    const std::pair<nlohmann::json, std::optional<std::string>> unsendable[] = {
        {{{"no_id_token", true}}, "bob smith@wrenhollow.test"},
        {{{"email", "bob\r\nsmith@wrenhollow.test"}}, std::nullopt},
        {{{"email", "bob\u0001@wrenhollow.test"}}, "bob@wrenhollow.test"},
    };
    // The third pair has a good typed address and fails all the same, because the address in
    // Microsoft's answer is the one that is judged.
    for (const auto& [plan, typed] : unsendable) {
        authority.set_plan(plan);
        EXPECT_EQ(
            run(api::accounts_add_microsoft(*state, {"", typed})).error(),
            ApiError("Microsoft didn't share the account's address. Type it above and try again."))
            << plan;
    }

    // A name longer than an account's name may be, refused before the browser opens.
    EXPECT_EQ(
        run(api::accounts_add_microsoft(*state, {std::string(101, 'n'), std::nullopt})).error(),
        ApiError("Keep the account's name to 100 characters or fewer."));
    EXPECT_TRUE(accounts().empty());

    // Already there, in other letters.
    saved_account("alice@wrenhollow.test");
    // The saved address is in lower case, so the duplicate is found only if the comparison ignores
    // case.
    authority.set_plan({{"email", "ALICE@wrenhollow.test"}});
    EXPECT_EQ(run(api::accounts_add_microsoft(*state, {"", std::nullopt})).error(),
              ApiError("This account is already in WrenHollow."));

    // The mailbox check cannot reach IMAP: no row, no tokens, no source.
    authority.set_plan({{"email", "Bob@wrenhollow.test"}});
    // The fixture's IMAP endpoint has no listener, so this gets past the address checks and fails
    // at the mailbox. The one account left is the one saved above.
    auto failed = run(api::accounts_add_microsoft(*state, {"Bob", std::nullopt}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(accounts().size(), 1u);
    // Signed in with a telephone number: the typed address goes on to the mailbox check.
    authority.set_plan({{"username", "+15551234567"}});
    auto by_phone = run(api::accounts_add_microsoft(*state, {"", "frank@wrenhollow.test"}));
    ASSERT_FALSE(by_phone);
    // Equal errors show that this attempt got as far as the one before: the telephone number was
    // passed over and did not lead to the address error.
    EXPECT_EQ(by_phone.error(), failed.error());
    std::lock_guard lock(state->microsoft_tokens_mutex);
    EXPECT_TRUE(state->microsoft_tokens.empty());
}

TEST_F(MicrosoftFlow, SigningInAgainChecksTheAccount)
{
    // The way an account signs in is checked first, so no browser page is opened for one that uses
    // a password; the empty log shows it.
    auto password = saved_account("carol@wrenhollow.test");
    EXPECT_EQ(run(api::accounts_sign_in_microsoft(*state, {password.id})).error(),
              ApiError("This account signs in with a password, not with Microsoft."));
    EXPECT_TRUE(authority.requests().empty());

    EXPECT_EQ(run(api::accounts_sign_in_microsoft(*state, {"no-such-account"})).error(),
              ApiError("This account isn't in WrenHollow any more."));

    auto outlook = saved_account("Dave@wrenhollow.test", store::AuthMethod::microsoftOAuth, 1);
    // The sentence shows the other address trimmed and in lower case, but the saved one as it was
    // saved. The hint keeps the saved letters too.
    authority.set_plan({{"email", " Erin@Wrenhollow.test "}});
    EXPECT_EQ(run(api::accounts_sign_in_microsoft(*state, {outlook.id})).error(),
              ApiError("That signed in as erin@wrenhollow.test, not Dave@wrenhollow.test. Sign in "
                       "with Dave@wrenhollow.test."));
    EXPECT_EQ(value_of(authorize_pairs(), "login_hint"), "Dave@wrenhollow.test");

    // The address Microsoft names is outside text: shown without control characters, cut short.
    authority.set_plan({{"email", "erin\x1b[2J\r\n@wrenhollow.test" + std::string(20'000, 'x')}});
    // The escape character, the carriage return and the line feed each become a space and the J
    // becomes j, giving "erin [2j  @wrenhollow.test". The letters that follow are cut, and an
    // ellipsis marks the place.
    const auto shown = run(api::accounts_sign_in_microsoft(*state, {outlook.id})).error().message;
    EXPECT_TRUE(shown.starts_with("That signed in as erin [2j  @wrenhollow.testxx")) << shown;
    EXPECT_TRUE(shown.ends_with("\u2026, not Dave@wrenhollow.test. Sign in with "
                                "Dave@wrenhollow.test."))
        << shown;
    EXPECT_LT(shown.size(), 1000u);
}

} // namespace
} // namespace wh::test
