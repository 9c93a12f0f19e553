/*
 * Runs HttpClient against small servers in the same process, so a test can script an answer down
 * to its bytes and check what the client makes of it. A test usually starts a LoopbackServer with
 * a handler, fills in HttpSettings, builds a client through client() and calls perform(), which
 * blocks until it has a response or an error with a kind. Handlers run while perform() waits, so
 * the two sides can be made to wait for each other. Plain exchanges come first, then limits and
 * cancelling, redirects, name lookup and proxies, and TLS.
 */
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/descriptors.hpp"
#include "support/loopback_http.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace wh::platform {
namespace {

using namespace std::chrono_literals;

using test::Connection;
using test::LoopbackServer;
using test::Received;

// Leaves everything but the URL at its default. With no on_body set, the body is collected in the
// response.
HttpRequest get(std::string url)
{
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// Throws when the client cannot be created, so callers can use the pointer without a check;
// GoogleTest reports the exception as a failure of the test.
std::shared_ptr<HttpClient> client(HttpSettings settings = {})
{
    auto c = HttpClient::create(std::move(settings));
    if (!c) {
        throw std::runtime_error(c.error());
    }
    return *c;
}

TEST(HttpClient, SendsHeadersAndBodyAndReadsTheResponse)
{
    LoopbackServer server([](Connection& c, const Received& r) {
        // X-Folded continues on two more lines, one of them blank.
        c.respond(201, r.method + " " + r.target + " " + r.body,
                  {{"X-Reply", "yes"}, {"X-Folded", "one\r\n   \r\n two"}});
    });
    HttpSettings settings;
    settings.headers = {{"User-Agent", "Mozilla/5.0"}};
    HttpRequest request{"POST", server.url("/submit?x=1"), {{"X-Test", "42"}}, "a=b&c=d", {}};
    auto response = client(settings)->perform(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "POST /submit?x=1 a=b&c=d");
    // Asking in lower case finds X-Reply too, since the lookup ignores case. A header that did not
    // come gives a null pointer.
    ASSERT_NE(response->header("x-reply"), nullptr);
    EXPECT_EQ(*response->header("x-reply"), "yes");
    ASSERT_NE(response->header("X-Folded"), nullptr);
    // The line breaks and the spaces around them collapse into one space, and the blank
    // continuation line adds nothing.
    EXPECT_EQ(*response->header("X-Folded"), "one two");
    EXPECT_EQ(response->header("X-Missing"), nullptr);
    EXPECT_EQ(response->url, server.url("/submit?x=1"));
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.header("X-Test"), "42");
    EXPECT_EQ(seen.header("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(seen.header("Referer"), "");
}

// A program started while a request runs never holds its connection.
TEST(HttpClient, TheConnectionIsClosedOnExec)
{
    std::atomic<int> seen{-1};
    LoopbackServer server([&](Connection& c, const Received&) {
        // The client's socket belongs to this same process and stays open while the answer is held
        // back, so the check comes before respond(). The result is 1 for closed on exec, 0 for
        // left open and -1 when no descriptor was found.
        const int fd = test::connection_to(server.port());
        seen = fd < 0 ? -1 : test::closed_on_exec(fd) ? 1 : 0;
        c.respond(200, "ok");
    });
    auto response = client()->perform(get(server.url("/")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(seen, 1);
}

TEST(HttpClient, StreamsAChunkedBodyPieceByPiece)
{
    std::mutex m;
    std::condition_variable cv;
    bool first_piece_seen = false;
    bool second_sent_after_first_seen = false;
    LoopbackServer server([&](Connection& c, const Received&) {
        // Written by hand to control when each chunk leaves. A chunk is its size in hexadecimal
        // followed by the data: "first " with its space is 6 bytes.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        c.send("6\r\nfirst \r\n");
        {
            // The second piece is sent only once the client has handed over the first.
            std::unique_lock lock(m);
            // A client that held the body back until the end would not set first_piece_seen in
            // time; the wait then gives up after 5 seconds and leaves the flag false instead of
            // hanging the test.
            second_sent_after_first_seen = cv.wait_for(lock, 5s, [&] { return first_piece_seen; });
        }
        c.send("6\r\nsecond\r\n0\r\n\r\n");
    });
    std::vector<std::string> pieces;
    HttpRequest request;
    request.url = server.url("/stream");
    request.on_body = [&](std::string_view piece) {
        pieces.emplace_back(piece);
        std::lock_guard lock(m);
        first_piece_seen = true;
        cv.notify_all();
        return true;
    };
    auto response = client()->perform(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_TRUE(second_sent_after_first_seen);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "first ");
    EXPECT_EQ(pieces[1], "second");
    // With on_body set, the pieces go to the callback and none are kept in the response.
    EXPECT_TRUE(response->body.empty());
}

TEST(HttpClient, BodyOverTheSizeLimitFails)
{
    const std::string big(5000, 'x');
    LoopbackServer server([&](Connection& c, const Received& r) {
        if (r.target == "/length") {
            c.respond(200, big);
        } else if (r.target == "/exact") {
            c.respond(200, big.substr(0, 1000));
        } else {
            c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            for (int i = 0; i < 10; ++i) {
                // 1f4 is 500 in hexadecimal, so ten chunks make 5000 bytes. No total is announced,
                // so the excess shows only by counting: two chunks reach the limit of 1000 and the
                // third goes over it.
                c.send("1f4\r\n" + big.substr(0, 500) + "\r\n");
            }
            c.send("0\r\n\r\n");
        }
    });
    HttpSettings settings;
    settings.max_body_bytes = 1000;
    auto http = client(settings);
    for (const char* path : {"/length", "/chunked"}) {
        for (bool streamed : {false, true}) {
            HttpRequest request;
            request.url = server.url(path);
            std::size_t delivered = 0;
            if (streamed) {
                request.on_body = [&](std::string_view piece) {
                    delivered += piece.size();
                    return true;
                };
            }
            auto response = http->perform(request);
            ASSERT_FALSE(response) << path;
            EXPECT_EQ(response.error().kind, HttpErrorKind::too_large) << path;
            EXPECT_NE(response.error().message.find("1000 bytes"), std::string::npos);
            // A streamed body may be handed over in part before the limit is hit, but not beyond
            // the limit.
            EXPECT_LE(delivered, 1000u);
        }
    }
    // The limit is inclusive: exactly 1000 bytes pass.
    auto exact = http->perform(get(server.url("/exact")));
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->body.size(), 1000u);
}

TEST(HttpClient, TotalTimeoutFires)
{
    LoopbackServer server([&server](Connection& c, const Received& r) {
        if (r.target == "/slow-body") {
            // Promises 100 bytes and sends 11, so this path times out in the middle of the body,
            // while /silent times out before any answer has begun.
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
        }
        server.stall(10s);
    });
    HttpSettings settings;
    settings.total_timeout = 300ms;
    auto http = client(settings);
    for (const char* path : {"/silent", "/slow-body"}) {
        auto response = http->perform(get(server.url(path)));
        ASSERT_FALSE(response) << path;
        EXPECT_EQ(response.error().kind, HttpErrorKind::timed_out) << response.error().message;
    }
}

TEST(HttpClient, CancelStopsARunningRequest)
{
    LoopbackServer server([&server](Connection&, const Received&) { server.stall(10s); });
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    auto response = client()->perform(get(server.url("/")), &cancel);
    // Joined before the assertions, because a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::aborted);
}

TEST(HttpClient, RunsFromATaskAndStopsWhenTheTaskIsAborted)
{
    // Declared before the server, whose handler sets it, so that it outlives the server. The /once
    // path returns before set_value(), which would throw on a second call.
    std::promise<void> client_gone;
    LoopbackServer server([&](Connection& c, const Received& r) {
        if (r.target == "/once") {
            c.respond(200, "from a task");
            return;
        }
        // An endless body, until the client hangs up.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // send() turns false once the client has closed the connection, which is how the server
        // learns that the abort reached the transfer.
        while (c.send("5\r\npiece\r\n")) {
            server.stall(20ms);
        }
        client_gone.set_value();
    });
    Runtime runtime;
    auto http = client();
    auto once = wh::test::run_task(runtime, http->request(runtime, get(server.url("/once"))));
    ASSERT_TRUE(once) << once.error().message;
    EXPECT_EQ(once->body, "from a task");

    std::promise<void> first_piece;
    std::atomic<bool> seen{false};
    HttpRequest endless = get(server.url("/endless"));
    endless.on_body = [&](std::string_view) {
        // on_body runs for each piece, but a promise can be set only once, so exchange() lets just
        // the first call through.
        if (!seen.exchange(true)) {
            first_piece.set_value();
        }
        return true;
    };
    auto task = runtime.spawn(http->request(runtime, std::move(endless)));
    // Waiting for a piece makes sure the abort hits a transfer that is under way, not one that has
    // yet to start.
    ASSERT_EQ(first_piece.get_future().wait_for(10s), std::future_status::ready);
    task.abort();
    EXPECT_EQ(client_gone.get_future().wait_for(10s), std::future_status::ready);
}

// /hop/N redirects to /hop/N-1 (alternately relative and absolute with another host name);
// /hop/0 answers "done".
void redirect_chain(Connection& c, const Received& r, const LoopbackServer& server)
{
    if (r.target == "/hop/0") {
        c.respond(200, "done");
        return;
    }
    // Skips the five characters of /hop/. An even N gives 302 and a relative target, an odd one
    // 301 and an absolute URL: /hop/2 leads to /hop/1 on the same host, which leads to /hop/0 on
    // localhost.
    int n = std::stoi(r.target.substr(5));
    std::string next = "/hop/" + std::to_string(n - 1);
    std::string location = n % 2 == 0 ? next : server.url(next, "localhost");
    c.respond(n % 2 == 0 ? 302 : 301, "moved", {{"Location", location}});
}

TEST(HttpClient, RedirectPolicyIsAskedOnEveryHop)
{
    std::unique_ptr<LoopbackServer> server;
    // The handler needs the server's own URL, so it captures the pointer by reference: still null
    // when the lambda is made, set before the first request is sent.
    server = std::make_unique<LoopbackServer>(
        [&server](Connection& c, const Received& r) { redirect_chain(c, r, *server); });
    std::vector<RedirectAttempt> attempts;
    HttpSettings settings;
    settings.redirect_policy = [&](const RedirectAttempt& a) {
        attempts.push_back(a);
        return RedirectDecision::follow();
    };
    auto response = client(settings)->perform(get(server->url("/hop/2")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done");
    EXPECT_EQ(response->url, server->url("/hop/0", "localhost"));
    // Two hops, two questions. The relative target of the first arrives resolved to a full URL,
    // and previous lists the URLs requested so far, oldest first, without the one being proposed.
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].status, 302);
    EXPECT_EQ(attempts[0].next_url, server->url("/hop/1"));
    EXPECT_EQ(attempts[0].previous, std::vector<std::string>{server->url("/hop/2")});
    EXPECT_EQ(attempts[1].status, 301);
    EXPECT_EQ(attempts[1].next_url, server->url("/hop/0", "localhost"));
    EXPECT_EQ(attempts[1].previous,
              (std::vector<std::string>{server->url("/hop/2"), server->url("/hop/1")}));
}

TEST(HttpClient, StoppedOrRefusedRedirects)
{
    std::unique_ptr<LoopbackServer> server;
    server = std::make_unique<LoopbackServer>(
        [&server](Connection& c, const Received& r) { redirect_chain(c, r, *server); });
    struct Case {
        const char* name;
        RedirectPolicy policy;
        bool streamed;
    };
    // In these cases the 302 itself is the answer: having no policy works like stop(), and the
    // body of a stopped redirect goes to on_body when there is one.
    const Case answered[] = {
        {"no policy", {}, false},
        {"stop", [](const RedirectAttempt&) { return RedirectDecision::stop(); }, false},
        {"stop, streamed", [](const RedirectAttempt&) { return RedirectDecision::stop(); }, true},
    };
    for (const auto& c : answered) {
        HttpSettings settings;
        settings.redirect_policy = c.policy;
        HttpRequest request = get(server->url("/hop/2"));
        std::string streamed;
        if (c.streamed) {
            request.on_body = [&](std::string_view piece) {
                streamed += piece;
                return true;
            };
        }
        auto response = client(settings)->perform(request);
        ASSERT_TRUE(response) << c.name << ": " << response.error().message;
        EXPECT_EQ(response->status, 302) << c.name;
        EXPECT_EQ(c.streamed ? streamed : response->body, "moved") << c.name;
        ASSERT_NE(response->header("Location"), nullptr);
    }

    HttpSettings refusing;
    refusing.redirect_policy = [](const RedirectAttempt& a) {
        // Starting from /hop/3, the first attempt has one previous URL and is followed; the second
        // has two and fails, so /hop/1 is not requested.
        return a.previous.size() < 2 ? RedirectDecision::follow()
                                     : RedirectDecision::fail("Not that address.");
    };
    auto response = client(refusing)->perform(get(server->url("/hop/3")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::refused);
    EXPECT_EQ(response.error().message, "Not that address.");
    // One request for each of the three answered cases, then /hop/3 and /hop/2 before the refusal.
    EXPECT_EQ(server->requests().size(), 3u + 2u);
}

// A redirect's body is held until the policy has decided, so a server cannot make the client
// hold an endless one, with or without a limit for answers.
TEST(HttpClient, AnOversizedRedirectBodyFails)
{
    LoopbackServer server([](Connection& c, const Received& r) {
        if (r.target == "/done") {
            c.respond(200, "done");
            return;
        }
        c.send("HTTP/1.1 302 Found\r\nLocation: /done\r\nTransfer-Encoding: chunked\r\n"
               "Connection: close\r\n\r\n");
        const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        // Each chunk carries 0x4000 = 16384 bytes. The loop runs until the total is above the
        // limit, or ends early when the client hangs up and send() fails.
        for (std::size_t sent = 0; sent <= max_redirect_body_bytes && c.send(chunk);)
            sent += 0x4000;
        c.send("0\r\n\r\n");
    });
    for (const auto& policy :
         {RedirectPolicy([](const RedirectAttempt&) { return RedirectDecision::follow(); }),
          RedirectPolicy([](const RedirectAttempt&) { return RedirectDecision::stop(); })}) {
        HttpSettings settings;
        settings.redirect_policy = policy;
        auto response = client(settings)->perform(get(server.url("/start")));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpErrorKind::too_large);
    }
    // One request per policy: /done is not asked for even when the policy follows, because the
    // oversized body fails first.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, FollowedRedirectsChangeMethodAndDropCredentialsAsBrowsersDo)
{
    std::unique_ptr<LoopbackServer> server;
    server = std::make_unique<LoopbackServer>([&server](Connection& c, const Received& r) {
        if (r.target.starts_with("/status/")) {
            // Takes the three characters after /status/, so /status/307/away gives 307; the ending
            // then picks a target on another host name.
            std::string status = r.target.substr(8, 3);
            bool other_host = r.target.ends_with("/away");
            c.respond(std::stoi(status), "",
                      {{"Location", other_host ? server->url("/echo", "localhost") : "/echo"}});
        } else {
            c.respond(200, r.method + " [" + r.body + "] auth=" + r.header("Authorization") +
                               " type=" + r.header("Content-Type"));
        }
    });
    HttpSettings settings;
    settings.redirect_policy = [](const RedirectAttempt&) { return RedirectDecision::follow(); };
    auto http = client(settings);
    struct Case {
        const char* path;
        const char* answer;
    };
    // 302 and 303 turn the POST into a GET without body or Content-Type, while 307 and 308 repeat
    // it as it was. Authorization survives on the same host; in the last case the host changes, so
    // it is dropped while the method, body and Content-Type stay.
    const Case cases[] = {
        {"/status/303", "GET [] auth=Bearer t type="},
        {"/status/302", "GET [] auth=Bearer t type="},
        {"/status/307", "POST [x=1] auth=Bearer t type=text/plain"},
        {"/status/308", "POST [x=1] auth=Bearer t type=text/plain"},
        {"/status/307/away", "POST [x=1] auth= type=text/plain"},
    };
    for (const auto& c : cases) {
        HttpRequest request{"POST",
                            server->url(c.path),
                            {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}},
                            "x=1",
                            {}};
        auto response = http->perform(request);
        ASSERT_TRUE(response) << c.path << ": " << response.error().message;
        EXPECT_EQ(response->body, c.answer) << c.path;
    }
}

TEST(HttpClient, ResolverChoosesTheAddressesToConnectTo)
{
    LoopbackServer server(
        [](Connection& c, const Received& r) { c.respond(200, r.header("Host")); });
    std::vector<std::string> asked;
    HttpSettings settings;
    settings.resolver =
        [&](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        asked.push_back(host);
        if (host == "refused.invalid") {
            return std::unexpected(std::string("That address is not allowed."));
        }
        return std::vector<std::string>{"127.0.0.1"};
    };
    auto http = client(settings);
    std::string port = std::to_string(server.port());

    // The .invalid domain is reserved and does not exist in DNS, so success means the resolver's
    // address was used. The Host header still carries the name and port from the URL.
    auto named = http->perform(get("http://pictures.invalid:" + port + "/"));
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(named->body, "pictures.invalid:" + port);

    auto refused = http->perform(get("http://refused.invalid:" + port + "/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::resolve);
    EXPECT_EQ(refused.error().message, "That address is not allowed.");

    ASSERT_TRUE(http->perform(get(server.url("/"))));
    // Each name was asked about once, and the request to server.url() just above went through
    // without the resolver.
    EXPECT_EQ(asked, (std::vector<std::string>{"pictures.invalid", "refused.invalid"}));
}

// A name lookup that hangs is part of the request: its time-out and its cancel end it.
TEST(HttpClient, TheTimeOutAndCancelBoundTheNameLookup)
{
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    // The resolver holds its own shared_ptr because a lookup may still be blocked on the gate
    // after perform() has returned with an error, and the mutex must not go away under it.
    auto gate = std::make_shared<Gate>();
    HttpSettings settings;
    settings.total_timeout = 300ms;
    settings.resolver =
        [gate](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        std::unique_lock lock(gate->mutex);
        // Blocks far longer than the 300 ms time-out. The 20-second cap ends the wait even if the
        // gate is not opened, as when an assertion fails first.
        gate->opened.wait_for(lock, 20s, [&] { return gate->open; });
        return std::vector<std::string>{"127.0.0.1"};
    };
    auto http = client(settings);

    auto timed_out = http->perform(get("http://hanging.invalid:1/"));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, HttpErrorKind::timed_out) << timed_out.error().message;

    // The first client was built from its own copy of the settings, so a changed time-out needs a
    // new client. With 20 seconds allowed, the cancel after 100 ms is what has to end this
    // request.
    settings.total_timeout = 20s;
    auto patient = client(settings);
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    auto cancelled = patient->perform(get("http://hanging.invalid:1/"), &cancel);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, HttpErrorKind::aborted) << cancelled.error().message;
    {
        std::lock_guard lock(gate->mutex);
        // Releases lookups that are still waiting. The flag changes under the mutex so that a
        // waiter cannot check it and then miss the notification.
        gate->open = true;
    }
    gate->opened.notify_all();
}

TEST(HttpClient, EnvironmentProxyOnlyWhenAllowed)
{
    LoopbackServer server([](Connection& c, const Received&) { c.respond(200, "direct"); });
    // A proxy that does not exist: using it fails, ignoring it reaches the server.
    LoopbackServer closed([](Connection&, const Received&) {});
    std::string proxy = "http://127.0.0.1:1";
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    HttpSettings settings;
    // Maps the made-up name to the loopback address, so the direct request works without DNS.
    settings.resolver =
        [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string>{"127.0.0.1"};
    };
    std::string url = "http://site.invalid:" + std::to_string(server.port()) + "/";
    auto direct = client(settings)->perform(get(url));
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->body, "direct");
    // Only this switch differs between the two clients: the same URL that was just answered now
    // fails to connect, because the request goes to the proxy.
    settings.use_proxy = true;
    auto proxied = client(settings)->perform(get(url));
    ASSERT_FALSE(proxied);
    EXPECT_EQ(proxied.error().kind, HttpErrorKind::connect) << proxied.error().message;
}

TEST(HttpClient, RefusesWhatItCannotFetch)
{
    for (const char* url : {"ftp://127.0.0.1/file", "file:///etc/passwd", "not a url", ""}) {
        auto response = client()->perform(get(url));
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().kind, HttpErrorKind::invalid) << url;
    }
    // A well-formed URL on a port where nothing listens gives connect, which keeps an unreachable
    // server apart from a URL that is rejected as invalid.
    auto refused = client()->perform(get("http://127.0.0.1:1/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
}

// HTTPS against a loopback server holding a certificate of the test authority, which the
// client trusts through SSL_CERT_FILE like every other TLS connection.
class HttpsClient : public ::testing::Test {
protected:
    // Loads the certificate chain and key that cert_key selects: "SERVER" reads the entries
    // SERVER_CERT and SERVER_KEY. The caller owns the returned context and frees it with
    // SSL_CTX_free().
    static SSL_CTX* server_context(const std::string& cert_key)
    {
        auto ca = wh::test::peer("ca");
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, ca.get(cert_key + "_CERT").c_str());
        SSL_CTX_use_PrivateKey_file(ctx, ca.get(cert_key + "_KEY").c_str(), SSL_FILETYPE_PEM);
        return ctx;
    }
};

TEST_F(HttpsClient, VerifiesTheServerCertificateAndName)
{
    // Both contexts are made outside the inner block so that the servers using them are destroyed
    // before the contexts are freed.
    SSL_CTX* good = server_context("SERVER");
    SSL_CTX* wrong = server_context("WRONG_NAME");
    {
        LoopbackServer right_name([](Connection& c, const Received&) { c.respond(200, "secure"); },
                                  good);
        LoopbackServer other_name([](Connection& c, const Received&) { c.respond(200, "secure"); },
                                  wrong);
        // The certificate has to cover the host name as well as the IP address, since the client
        // checks whichever one the URL uses.
        for (const char* host : {"localhost", "127.0.0.1"}) {
            auto response = client()->perform(get(right_name.url("/", host)));
            ASSERT_TRUE(response) << host << ": " << response.error().message;
            EXPECT_EQ(response->body, "secure");
        }
        // This certificate does not cover localhost, so the request must end as a tls error
        // although the server is ready to answer 200.
        auto mismatch = client()->perform(get(other_name.url("/", "localhost")));
        ASSERT_FALSE(mismatch);
        EXPECT_EQ(mismatch.error().kind, HttpErrorKind::tls) << mismatch.error().message;
    }
    SSL_CTX_free(good);
    SSL_CTX_free(wrong);
}

} // namespace
} // namespace wh::platform
