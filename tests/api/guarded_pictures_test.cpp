/*
 * Tests the loading of remote pictures against a loopback TLS server whose answer depends on the
 * requested path. Each test registers a token in the shared application state, builds a query from
 * that token and a picture address, and runs the load to its end. The tests then compare three
 * things: the reply or error sentence, the requests the server saw, and the picture and byte
 * counts kept under the token. Those counts are read and changed under the state's mutex, because
 * loads run on the runtime.
 */
#include "api/privacy/remote_pictures.hpp"
#include "platform/runtime.hpp"
#include "support/loopback_http.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace wh::api {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::LoopbackServer;
using test::Received;

constexpr std::string_view png_magic = "\x89PNG\r\n\x1a\n";
constexpr std::size_t mib = 1024 * 1024;

// The signature comes first and 'p' fills the rest. A size below the signature's 8 bytes still
// gives 8, so the signature is never cut.
std::string png(std::size_t size)
{
    std::string bytes(png_magic);
    bytes.resize(std::max(size, bytes.size()), 'p');
    return bytes;
}

// Escapes everything but letters, digits and "-._~", so an '&' or '=' inside the address can't
// split the query; ':' becomes %3A. The unsigned char keeps both hex indexes within 0 to 15 for
// bytes above 127.
std::string percent_encoded(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

class RemotePictures : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One TLS context serves every server in the suite, so it is made once and freed only
        // after the last test.
        auto ca = test::peer("ca");
        tls = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(tls, ca.get("SERVER_CERT").c_str());
        SSL_CTX_use_PrivateKey_file(tls, ca.get("SERVER_KEY").c_str(), SSL_FILETYPE_PEM);
    }
    static void TearDownTestSuite() { SSL_CTX_free(tls); }

    void SetUp() override
    {
        state->test_mode.test_only = true;
        token = register_token();
    }

    std::string register_token()
    {
        // Adding the counter to a 12-digit number keeps the token in UUID form: the first ends in
        // 100000000000, the next in 100000000001. The counter is static, so tokens differ across
        // the whole suite.
        std::string fresh = "00000000-0000-4000-8000-" + std::to_string(100000000000 + tokens++);
        std::lock_guard lock(state->picture_sessions_mutex);
        state->picture_sessions[fresh] = PictureSession{};
        return fresh;
    }

    std::string query(const std::string& url, std::optional<std::string> m = std::nullopt) const
    {
        // Leaving m out uses the current token, while passing an empty string sends "m=" with no
        // value; the refusal cases need both.
        return "m=" + m.value_or(token) + "&u=" + percent_encoded(url);
    }

    std::expected<Picture, std::string> load(const std::string& q)
    {
        return test::run_task(runtime, load_remote_picture(runtime, state, q));
    }

    PictureSession session(const std::string& which)
    {
        // Returns a copy taken under the lock, so a caller can inspect it freely. A token that was
        // never registered makes at() throw.
        std::lock_guard lock(state->picture_sessions_mutex);
        return state->picture_sessions.at(which);
    }

    static inline SSL_CTX* tls = nullptr;
    static inline int tokens = 0;
    platform::Runtime runtime;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::string token;
};

// Answers by path: /png/N a picture of N bytes, /redirect/N a chain of N redirects ending at
// a picture, and the error answers the cases below ask for.
void picture_server(Connection& c, const Received& r)
{
    const std::string& path = r.target;
    if (path.starts_with("/png/")) {
        // The mixed case and the parameter are deliberate: the reply must still come out as plain
        // "image/png".
        c.respond(200, png(std::stoul(path.substr(5))), {{"Content-Type", "Image/PNG; q=1"}});
    } else if (path.starts_with("/redirect/")) {
        // /redirect/3 leads to /redirect/2, then /redirect/1, then /png/64: three redirects before
        // the picture.
        const int left = std::stoi(path.substr(10));
        c.respond(302, "",
                  {{"Location",
                    left > 1 ? "/redirect/" + std::to_string(left - 1) : std::string("/png/64")}});
    } else if (path == "/loop") {
        c.respond(302, "", {{"Location", "/loop"}});
    } else if (path == "/to-private") {
        c.respond(302, "", {{"Location", "http://10.0.0.1/a.png"}});
    } else if (path == "/html") {
        c.respond(200, "<html></html>", {{"Content-Type", "text/html"}});
    } else if (path == "/untyped") {
        c.respond(200, png(64));
    } else if (path == "/disguised") {
        c.respond(200, "<html><script>x</script></html>", {{"Content-Type", "image/png"}});
    } else if (path == "/not-modified") {
        c.respond(304, "");
    } else if (path == "/broken") {
        c.respond(500, "oops", {{"Content-Type", "image/png"}});
    } else {
        c.respond(404, "missing", {{"Content-Type", "text/plain"}});
    }
}

TEST_F(RemotePictures, AnswersAPictureWithExactlyItsTypeAndNoStore)
{
    LoopbackServer server(picture_server, tls);
    auto reply = test::run_task(
        runtime, fetch_remote_picture(runtime, state, query(server.url("/png/2048"))));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "image/png");
    EXPECT_EQ(reply.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(reply.body, png(2048));
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(session(token).pictures, 1u);
    EXPECT_EQ(session(token).bytes, 2048u);

    // A failed load yields the default reply, whose status is 404, so the page doesn't learn the
    // reason. A null state below gives the same reply.
    auto failed =
        test::run_task(runtime, fetch_remote_picture(runtime, state, query(server.url("/gone"))));
    EXPECT_EQ(failed, PictureReply{});
    EXPECT_EQ(failed.status, 404);
    auto stateless = test::run_task(
        runtime, fetch_remote_picture(runtime, nullptr, query(server.url("/png/8"))));
    EXPECT_EQ(stateless, PictureReply{});
}

TEST_F(RemotePictures, RefusedAnswersGiveTheirSentences)
{
    LoopbackServer server(picture_server, tls);
    // The status is judged before the type: /broken claims image/png yet gets the status sentence.
    // /disguised passes both checks and is refused for its body.
    const std::pair<const char*, std::string> cases[] = {
        {"/gone", "The picture's server answered 404 Not Found."},
        {"/broken", "The picture's server answered 500 Internal Server Error."},
        {"/not-modified", "The picture's server answered 304 Not Modified."},
        {"/html", "That address isn't a picture."},
        {"/untyped", "That address isn't a picture."},
        {"/disguised", "That address isn't a picture."},
        {"/loop", "The picture's server answered 302 Found."},
        {"/redirect/5", "The picture's server answered 302 Found."},
    };
    for (const auto& [path, sentence] : cases) {
        auto result = load(query(server.url(path)));
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), sentence) << path;
    }
    // Only the disguised answer passed the status and type checks, so only its body counted.
    EXPECT_EQ(session(token).bytes, std::string_view("<html><script>x</script></html>").size());
    // Four redirects make five addresses, /redirect/4 down to /redirect/1 and then /png/64, which
    // just fits. /redirect/5 spends its fifth address on /redirect/1 and so ends with a 302.
    auto four = load(query(server.url("/redirect/4")));
    ASSERT_TRUE(four) << four.error();
    EXPECT_EQ(four->bytes, png(64));
    // A loop stops at the fifth address: four redirects followed, none more.
    const auto loops = std::ranges::count_if(server.requests(),
                                             [](const Received& r) { return r.target == "/loop"; });
    EXPECT_EQ(loops, 5);

    // The first address is allowed and the second is not, so the check has to be repeated for each
    // redirect target.
    auto away = load(query(server.url("/to-private")));
    ASSERT_FALSE(away);
    EXPECT_TRUE(away.error().starts_with("Test-only mode")) << away.error();
}

TEST_F(RemotePictures, RequestsOutsideTheBudgetNeverReachTheNetwork)
{
    LoopbackServer server(picture_server, tls);
    const std::string url = server.url("/png/16");
    {
        // Starting one below the limit lets the next load take the last place and makes the one
        // after it the first refusal.
        std::lock_guard lock(state->picture_sessions_mutex);
        state->picture_sessions[token].pictures = token_picture_limit - 1;
    }
    EXPECT_TRUE(load(query(url)));
    // After the full budget come a missing token, an empty one, an unregistered one, a missing
    // address and an address whose bytes don't decode as UTF-8.
    const std::pair<std::string, std::string> refused[] = {
        {query(url), "This message has too many pictures to load."},
        {"u=" + percent_encoded(url), "Not a picture's address."},
        {query(url, ""), "Not a picture's address."},
        {query(url, "00000000-0000-4000-8000-999999999999"), "Not a picture's address."},
        {"m=" + token, "Not a picture's address."},
        {"m=" + token + "&u=%FF%FE", "Not a picture's address."},
    };
    for (const auto& [q, sentence] : refused) {
        auto result = load(q);
        ASSERT_FALSE(result) << q;
        EXPECT_EQ(result.error(), sentence) << q;
    }
    // Only the first load reached the server, and the refused ones didn't raise the picture count
    // either.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(session(token).pictures, token_picture_limit);

    // A printed conversation's token carries a budget for each of its messages.
    {
        std::lock_guard lock(state->picture_sessions_mutex);
        // The picture count stays at the limit, so the load below passes only because the limit
        // grows with budgets.
        state->picture_sessions[token].budgets = 2;
    }
    EXPECT_TRUE(load(query(url)));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RemotePictures, SizeLimitsPerPictureAndPerMessage)
{
    LoopbackServer server(picture_server, tls);
    // The limit is inclusive: exactly 10 MiB loads, and one byte more is refused.
    auto exact = load(query(server.url("/png/" + std::to_string(10 * mib))));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->bytes.size(), 10 * mib);
    auto over = load(query(server.url("/png/" + std::to_string(10 * mib + 1))));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "The picture is too large.");

    // A fresh message: four pictures of 9 MiB fit in 40 MiB, the fifth passes it.
    token = register_token();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(load(query(server.url("/png/" + std::to_string(9 * mib)))));
    EXPECT_EQ(session(token).bytes, 36 * mib);
    auto fifth = load(query(server.url("/png/" + std::to_string(9 * mib))));
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), "This message's pictures are too large to load.");
    // The fifth picture would bring the total to 45 MiB. How much of it is charged before the
    // refusal is left open, but the total must stay between the 36 MiB already loaded and the
    // limit.
    const auto spent = session(token).bytes;
    EXPECT_GE(spent, 36 * mib);
    EXPECT_LE(spent, token_byte_limit);
    // Another message keeps its own budget.
    token = register_token();
    EXPECT_TRUE(load(query(server.url("/png/" + std::to_string(9 * mib)))));
}

TEST_F(RemotePictures, AtMostSixLoadAtOnce)
{
    // The handler captures these by reference, so they are declared before the server and outlive
    // it.
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
    bool release = false;
    LoopbackServer server(
        [&](Connection& c, const Received&) {
            {
                // Each request is counted and then held here, which keeps its load unfinished
                // until the test sets release. The 20 s bound stops a failing test from hanging
                // for good.
                std::unique_lock lock(m);
                most = std::max(most, ++running);
                cv.notify_all();
                cv.wait_for(lock, 20s, [&] { return release; });
            }
            c.respond(200, png(32), {{"Content-Type", "image/png"}});
            std::lock_guard lock(m);
            --running;
        },
        tls);
    // All seven are spawned before any is joined, since joining the first would block while the
    // server holds its answer.
    std::vector<platform::TaskHandle<PictureReply>> loads;
    for (int i = 0; i < 7; ++i)
        loads.push_back(runtime.spawn(
            fetch_remote_picture(runtime, state, query(server.url("/p" + std::to_string(i))))));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running == 6; }));
        // The seventh waits for a permit while six are held.
        cv.wait_for(lock, 500ms, [&] { return running > 6; });
        EXPECT_EQ(running, 6);
        // Set under the mutex the handlers wait with, so none can miss the wake-up between testing
        // release and going to sleep.
        release = true;
        cv.notify_all();
    }
    for (auto& handle : loads) {
        auto reply = test::run_task(runtime, handle.join());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    // The peak covers the whole run, including the seventh load after the release, and all seven
    // requests still arrive.
    EXPECT_EQ(most, 6);
    EXPECT_EQ(server.requests().size(), 7u);
}

TEST(PictureQuery, ReadsTheFirstDecodableValueOfAKey)
{
    // Percent escapes are decoded but '+' stays a plus, unlike in form encoding, so addresses
    // containing one survive.
    EXPECT_EQ(picture_query_value("m=abc&u=https%3A%2F%2Fx.example%2Fa+b.png", 'u'),
              "https://x.example/a+b.png");
    // %FF alone isn't valid UTF-8, so that value is passed over and the next one with the same key
    // is used.
    EXPECT_EQ(picture_query_value("u=%FF&u=second", 'u'), "second");
    // The whole key must match: "mm" doesn't count as 'm'.
    EXPECT_EQ(picture_query_value("mm=1&m=2", 'm'), "2");
    EXPECT_EQ(picture_query_value("", 'm'), std::nullopt);
    // A key without '=' counts as absent, while "m=" is present with an empty value.
    EXPECT_EQ(picture_query_value("m", 'm'), std::nullopt);
    EXPECT_EQ(picture_query_value("m=", 'm'), "");
}

} // namespace
} // namespace wh::api
