// The AI engine against scripted servers on loopback: exact requests, replies of every
// status, streamed bodies, time-outs, proxies and TLS.
#include "ai_fake_server.hpp"
#include "intel/ai/cloud_client.hpp"
#include "intel/ai/generate.hpp"
#include "intel/ai/local_server.hpp"
#include "intel/ai/stream.hpp"
#include "intel/intel.hpp"
#include "platform/runtime.hpp"
#include "support/run_task.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

namespace wh::intel::ai {
namespace {

using Json = nlohmann::json;
using test::AiFakeServer;

class AiExchange : public ::testing::Test {
protected:
    platform::Runtime runtime;
    TransportPtr transport = std::make_shared<HttpTransport>(runtime);

    template <class T> T run(asio::awaitable<T> task)
    {
        return test::run_task(runtime, std::move(task));
    }

    TransportResult send(HttpRequest request)
    {
        return run(transport->send_request(std::move(request)));
    }

    struct Streamed {
        TransportResult result;
        std::vector<std::string> lines;
    };
    Streamed stream(HttpRequest request, std::size_t stop_after = SIZE_MAX)
    {
        auto lines = std::make_shared<std::vector<std::string>>();
        LineCallback on_line = [lines, stop_after](std::string_view line) {
            lines->emplace_back(line);
            return lines->size() < stop_after;
        };
        auto result = run(transport->send_streaming_request(std::move(request), on_line));
        return {std::move(result), *lines};
    }

    LocalServer local(const AiFakeServer& server, std::string model = "")
    {
        auto checked = check_local_server_address(server.url("/v1/"), model, transport);
        EXPECT_TRUE(checked);
        checked->models_timeout = std::chrono::milliseconds(1500);
        checked->chat_timeout = std::chrono::milliseconds(1500);
        return *checked;
    }

    AiEngine engine(LocalServer server) { return AiEngine{{}, {}, std::move(server)}; }
};

HttpRequest get(std::string url, bool direct = true)
{
    HttpRequest request;
    request.url = std::move(url);
    request.direct = direct;
    request.timeout = std::chrono::seconds(5);
    return request;
}

Json reply(int status, std::string body, Json headers = Json::array())
{
    return {{"status", status}, {"body", std::move(body)}, {"headers", std::move(headers)}};
}

Json chunks(std::vector<std::pair<double, std::string>> pieces, int status = 200)
{
    Json list = Json::array();
    for (auto& [delay, text] : pieces)
        list.push_back({delay, text});
    return {{"status", status}, {"chunks", list}};
}

// A 200 head whose header lines come 0.2 s apart for 2 s, then one body line.
Json dripped_head()
{
    Json raw = Json::array({{0, "HTTP/1.1 200 OK\r\n"}});
    for (int i = 0; i < 10; ++i)
        raw.push_back({0.2, "X-Drip-" + std::to_string(i) + ": x\r\n"});
    raw.push_back({0.2, "Connection: close\r\n\r\ndata: late\n"});
    return {{"raw", raw}};
}

std::string chat_answer(const std::string& content)
{
    return Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// An answer padded with a million empty arrays: 3 MB of text, far more once read.
std::string padded_chat_answer(const std::string& content)
{
    std::string text = chat_answer(content);
    std::string pad = ",\"pad\":[";
    for (int i = 0; i < 1'000'000; ++i)
        pad += "[],";
    pad += "[]]}";
    text.replace(text.size() - 1, 1, pad);
    return text;
}

TEST_F(AiExchange, TransportReturnsEveryStatusAndNeverFollowsRedirects)
{
    AiFakeServer server(Json::array(
        {reply(301, "moved", Json::array({{"Location", "/elsewhere"}, {"X-Odd", "A b"}}))}));
    auto moved = send(get(server.url("/v1/models")));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->body, "moved");
    bool saw_location = false;
    for (const auto& [name, value] : moved->headers) {
        saw_location = saw_location || (name == "location" && value == "/elsewhere");
        if (name == "x-odd")
            EXPECT_EQ(value, "A b");
    }
    EXPECT_TRUE(saw_location);
    EXPECT_EQ(server.requests().size(), 1u);

    auto bad_header = get(server.url("/x"));
    bad_header.headers = {{"bad name", "v"}};
    auto refused = send(bad_header);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TransportFailure::Kind::Other);
    EXPECT_EQ(server.requests().size(), 1u);

    // Nothing listens on a port the fake just gave up.
    int closed_port = 0;
    {
        AiFakeServer gone(Json::array());
        closed_port = gone.port();
    }
    auto nobody = send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().kind, TransportFailure::Kind::NotAnswering);

    auto not_local = send(get("http://192.0.2.1/"));
    ASSERT_FALSE(not_local);
    EXPECT_EQ(not_local.error().kind, TransportFailure::Kind::Other);
}

TEST_F(AiExchange, StreamedBodiesArriveLineByLine)
{
    AiFakeServer server(Json::array({
        chunks({{0, "data: one\r\n\r"}, {0.05, "\ndata: tw"}, {0.05, "o\r\r\nin\rside\r\nlast"}}),
        chunks({{0, "first\nsecond\nthird\n"}}),
        chunks({{0, std::string(10000, 'e')}}, 500),
        chunks({{0, "short error body"}}, 400),
        chunks({{0, "data: a\n"}, {3, "data: b\n"}}),
        {{"delay", 1.5}, {"status", 200}, {"body", "late"}},
        dripped_head(),
        {{"delay", 0.7}, {"status", 200}, {"chunks", Json::array({{0.7, "data: slow\n"}})}},
    }));
    auto crlf = stream(get(server.url("/s")));
    ASSERT_TRUE(crlf.result);
    EXPECT_EQ(crlf.result->body, "");
    EXPECT_EQ(crlf.lines,
              (std::vector<std::string>{"data: one", "", "data: two", "in\rside", "last"}));

    auto stopped = stream(get(server.url("/s")), 1);
    ASSERT_TRUE(stopped.result);
    EXPECT_EQ(stopped.result->status, 200);
    EXPECT_EQ(stopped.lines, (std::vector<std::string>{"first"}));

    auto long_error = stream(get(server.url("/s")));
    ASSERT_TRUE(long_error.result);
    EXPECT_EQ(long_error.result->status, 500);
    EXPECT_EQ(long_error.result->body, std::string(4096, 'e'));
    EXPECT_TRUE(long_error.lines.empty());

    auto short_error = stream(get(server.url("/s")));
    ASSERT_TRUE(short_error.result);
    EXPECT_EQ(short_error.result->body, "short error body");

    // The exchange is limited: a silence past the limit ends the stream, after the lines
    // already handed out.
    auto slow = get(server.url("/s"));
    slow.timeout = std::chrono::milliseconds(500);
    auto silent = stream(slow);
    ASSERT_FALSE(silent.result);
    EXPECT_EQ(silent.result.error().kind, TransportFailure::Kind::TimedOut);
    EXPECT_EQ(silent.lines, (std::vector<std::string>{"data: a"}));

    auto late = send(slow);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, TransportFailure::Kind::TimedOut);

    // The limit covers the whole head: header lines dripping in never each start a new wait.
    auto dripped = stream(slow);
    ASSERT_FALSE(dripped.result) << dripped.result->status;
    EXPECT_EQ(dripped.result.error().kind, TransportFailure::Kind::TimedOut);
    EXPECT_TRUE(dripped.lines.empty());

    // A head that comes late leaves the first piece of the body its own full wait.
    auto late_head = get(server.url("/s"));
    late_head.timeout = std::chrono::seconds(1);
    auto late_first = stream(late_head);
    ASSERT_TRUE(late_first.result) << late_first.result.error().text;
    EXPECT_EQ(late_first.lines, (std::vector<std::string>{"data: slow"}));
}

TEST_F(AiExchange, OversizedBodiesAndLinesFail)
{
    AiFakeServer server(Json::array({reply(200, std::string(max_reply_bytes + 1, 'x')),
                                     chunks({{0, std::string(max_line_bytes + 10, 'y')}})}));
    auto big = send(get(server.url("/big")));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, TransportFailure::Kind::Other);
    EXPECT_EQ(big.error().text, "The reply is larger than 16 MiB.");
    auto long_line = stream(get(server.url("/line")));
    ASSERT_FALSE(long_line.result);
    EXPECT_EQ(long_line.result.error().text, "A line of the reply is longer than 1 MiB.");
}

TEST_F(AiExchange, LocalRequestsHaveTheirExactShapeAndNeverUseAProxy)
{
    AiFakeServer proxy(Json::array(), {.proxy = true});
    AiFakeServer server(Json::array({reply(200, R"({"data":[{"id":"llama3.2"},{"id":"qwen"}]})"),
                                     reply(200, chat_answer("Hello"))}));
    const std::string proxy_url = proxy.url();
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        ::setenv(name, proxy_url.c_str(), 1);
    auto text = run(generate_text(engine(local(server)), "Be brief.", "Hi"));
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(name);
    ASSERT_TRUE(text) << ai_error_text(text.error());
    EXPECT_EQ(*text, "Hello");
    EXPECT_TRUE(proxy.requests().empty());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/models");
    EXPECT_EQ(requests[0].header_names_lower(), (std::vector<std::string>{"host", "accept"}));
    EXPECT_EQ(requests[0].header("accept"), "*/*");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/v1/chat/completions");
    EXPECT_EQ(requests[1].header_names_lower(),
              (std::vector<std::string>{"host", "accept", "content-type", "content-length"}));
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].body,
              local_chat_body("Be brief.", "Hi", OutputFormat::text(), "llama3.2"));
}

TEST_F(AiExchange, ProxiedRequestsGoThroughTheEnvironmentsProxy)
{
    AiFakeServer proxy(Json::array(), {.proxy = true});
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    auto through = send(get("http://model-provider.invalid/v1/models", false));
    ::unsetenv("http_proxy");
    ASSERT_TRUE(through);
    EXPECT_EQ(through->status, 502);
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://model-provider.invalid/v1/models");

    // A proxy that refuses the tunnel to the server is no reply of the server, streamed or not:
    // its status must not read as the provider's (a 403 would read as a refused key).
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    auto tunnel = get("https://model-provider.invalid/v1/chat/completions", false);
    auto whole = send(tunnel);
    auto streamed = stream(tunnel);
    ::unsetenv("https_proxy");
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().kind, TransportFailure::Kind::NotAnswering);
    ASSERT_FALSE(streamed.result) << streamed.result->status;
    EXPECT_EQ(streamed.result.error().kind, TransportFailure::Kind::NotAnswering);
    EXPECT_EQ(proxy.requests().size(), 3u);
}

TEST_F(AiExchange, LocalFailuresReadAsSentences)
{
    AiFakeServer server(Json::array({
        reply(200, R"({"data":[]})"),
        reply(200, R"({"data":[{"name":"no id"}]})"),
        reply(307, "", Json::array({{"Location", "http://192.0.2.1/"}})),
        reply(404, ""),
        {{"delay", 2.5}, {"body", chat_answer("late")}},
        reply(200, chat_answer("")),
        reply(200, padded_chat_answer("hi")),
    }));
    auto server_with = [&](std::string model) { return engine(local(server, model)); };
    auto text = [&](AiEngine e) {
        auto r = run(generate_text(e, "s", "u"));
        return r ? "answer:" + *r : ai_error_text(r.error());
    };
    EXPECT_EQ(text(server_with("")), "The model server has no models yet. Download one (in "
                                     "Ollama: ollama pull llama3.2), then try again.");
    EXPECT_EQ(
        text(server_with("")),
        "The server at " + server.url("/v1/") +
            " didn't list its models. Is it OpenAI-compatible, with an address ending in /v1?");
    EXPECT_EQ(text(server_with("m")),
              "The model server tried to send WrenHollow to another address, so it stopped.");
    EXPECT_EQ(text(server_with("m")), "The model server refused the request: status 404");
    EXPECT_EQ(text(server_with("m")),
              "The model server took too long to answer. A smaller model may help.");
    // A blank answer would empty whatever it replaces, so it is no answer.
    EXPECT_EQ(text(server_with("m")), "The model server's reply couldn't be read.");
    // A few megabytes of tiny values would take hundreds once read: not read at all.
    EXPECT_EQ(text(server_with("m")), "The model server's reply couldn't be read.");
    EXPECT_EQ(server.requests().size(), 7u);

    auto stopped = check_local_server_address("http://127.0.0.1:1/v1", "m", transport);
    EXPECT_EQ(text(engine(*stopped)), "No model server is answering at http://127.0.0.1:1/v1. "
                                      "Start Ollama or LM Studio, or check the address in "
                                      "Settings › Intelligence.");
    // A password written into the address is never part of a sentence.
    auto with_password =
        check_local_server_address("http://me:s3cret@127.0.0.1:1/v1", "m", transport);
    ASSERT_TRUE(with_password);
    EXPECT_EQ(text(engine(*with_password)), "No model server is answering at "
                                            "http://127.0.0.1:1/v1. Start Ollama or LM Studio, "
                                            "or check the address in Settings › Intelligence.");
}

// The settings file keeps the address with its user name alone; the password, cut off and put
// back, gives the address that was typed.
TEST(ServerAddressPassword, IsSplitOffAndPutBackWhole)
{
    struct Case {
        std::string typed;
        std::string in_file;
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        {"http://me:s3cret@127.0.0.1:11434/v1", "http://me@127.0.0.1:11434/v1", "s3cret"},
        {"http://me:p@ss:w%40@localhost/v1", "http://me@localhost/v1", "p@ss:w%40"},
        {"http://:s3cret@127.0.0.1/v1", "http://@127.0.0.1/v1", "s3cret"},
        {"http://me@127.0.0.1/v1", "http://me@127.0.0.1/v1", std::nullopt},
        {"http://me:@127.0.0.1/v1", "http://me:@127.0.0.1/v1", std::nullopt},
        {"http://127.0.0.1/v1?a=b:c@d", "http://127.0.0.1/v1?a=b:c@d", std::nullopt},
        {"127.0.0.1:11434", "127.0.0.1:11434", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto split = split_server_password(c.typed);
        EXPECT_EQ(split.address, c.in_file) << c.typed;
        EXPECT_EQ(split.password, c.password) << c.typed;
        if (c.password)
            EXPECT_EQ(address_with_password(split.address, *c.password), c.typed);
    }
    // Only an address naming a user without a password gets one.
    EXPECT_EQ(address_with_password("http://127.0.0.1/v1", "x"), "http://127.0.0.1/v1");
    EXPECT_EQ(address_with_password("http://me:a@127.0.0.1/v1", "x"), "http://me:a@127.0.0.1/v1");
}

// A model server listing a quarter million models, or ids of any length, gives the settings
// view a list it can show: the first thousand ids of a sensible length, in the server's order.
TEST_F(AiExchange, LocalModelListsAreKeptToASensibleSize)
{
    std::string listed = R"({"data":[{"id":")" + std::string(max_local_model_id_bytes + 1, 'x') +
                         R"("},{"id":"llama3.2","owned_by":")" + std::string(5000, 'o') + R"("})";
    for (int i = 0; listed.size() < (4u << 20); ++i)
        listed += R"(,{"id":"m)" + std::to_string(i) + R"("})";
    listed += "]}";
    AiFakeServer server(Json::array({reply(200, listed)}));
    auto models = run(list_local_models(local(server)));
    ASSERT_TRUE(models) << ai_error_text(models.error());
    ASSERT_EQ(models->size(), max_local_models);
    EXPECT_EQ(models->front(), "llama3.2");
    EXPECT_EQ(models->back(), "m" + std::to_string(max_local_models - 2));
    auto resolved = run(resolve_local_model(local(server)));
    ASSERT_TRUE(resolved) << ai_error_text(resolved.error());
    EXPECT_EQ(*resolved, "llama3.2");
}

std::optional<std::string> read_pick(const Json& value)
{
    if (!value.is_object() || !value.contains("pick") || !value["pick"].is_string())
        return std::nullopt;
    return value["pick"].get<std::string>();
}

TEST_F(AiExchange, LocalJsonGenerationFallsBackThroughTheAnswerForms)
{
    const Json schema = {{"type", "object"}};
    {
        AiFakeServer server(Json::array({reply(400, "response_format is not supported"),
                                         reply(400, "json_object is not supported"),
                                         reply(200, chat_answer("Here: {\"pick\": \"b\"} done"))}));
        auto picked = run(generate_json<std::string>(engine(local(server, "m")), "Choose.", "u",
                                                     "answer", schema, read_pick));
        ASSERT_TRUE(picked) << ai_error_text(picked.error());
        EXPECT_EQ(*picked, "b");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        const std::string system = "Choose.\n\nReply with JSON only, matching this JSON schema:\n"
                                   R"({"type":"object"})";
        EXPECT_EQ(requests[0].body,
                  local_chat_body(system, "u", OutputFormat::json_schema("answer", schema), "m"));
        EXPECT_EQ(requests[1].body, local_chat_body(system, "u", OutputFormat::json_object(), "m"));
        EXPECT_EQ(requests[2].body, local_chat_body(system, "u", OutputFormat::text(), "m"));
    }
    {
        AiFakeServer server(Json::array({reply(200, chat_answer("no object here"))}));
        auto failed = run(generate_json<std::string>(engine(local(server, "m")), "s", "u", "answer",
                                                     schema, read_pick));
        ASSERT_FALSE(failed);
        EXPECT_EQ(ai_error_text(failed.error()),
                  "The model's reply wasn't in the expected form. Try again, or another model.");
        EXPECT_EQ(server.requests().size(), 3u);
    }
    {
        AiFakeServer server(
            Json::array({reply(400, "one"), reply(422, "two"), reply(400, "three")}));
        auto failed = run(generate_json<std::string>(engine(local(server, "m")), "s", "u", "answer",
                                                     schema, read_pick));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, AiError::Kind::Message);
        EXPECT_EQ(ai_error_text(failed.error()), "The model server refused the request: three");
    }
    {
        // A server that stopped answering ends the generation at once.
        AiFakeServer server(Json::array({reply(500, "down")}));
        auto failed = run(generate_json<std::string>(engine(local(server, "m")), "s", "u", "answer",
                                                     schema, read_pick));
        EXPECT_EQ(ai_error_text(failed.error()), "The model server refused the request: down");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

class RecordingHooks : public CloudUsageHooks {
public:
    CloudRequestMark record_cloud_use(std::uint64_t, std::optional<AiUse> use,
                                      CloudProvider provider) override
    {
        std::lock_guard lock(mutex);
        if (use)
            events.push_back(std::string("use ") + ai_use_name(*use) + " " +
                             cloud_provider_name(provider));
        return {};
    }
    void record_cloud_success(const CloudRequestMark&) override
    {
        std::lock_guard lock(mutex);
        events.push_back("success");
    }
    void record_cloud_failure(const AiError& error, const CloudRequestMark&) override
    {
        std::lock_guard lock(mutex);
        events.push_back("failure " + ai_error_text(error));
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

class AiCloudExchange : public AiExchange {
protected:
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();

    AiEngine cloud(const AiFakeServer& server, CloudProvider provider, std::string model,
                   std::string key = "sk-secret-key")
    {
        CloudApi api;
        api.base = server.url("/");
        api.key = std::move(key);
        api.testOnly.test_only = true;
        api.transport = transport;
        api.provider = provider;
        return AiEngine{{}, {}, CloudEngine{api, std::move(model), hooks, AiUse::summaries}};
    }
};

std::string anthropic_answer(const std::string& text)
{
    return Json{{"content", {{{"type", "text"}, {"text", text}}}}, {"stop_reason", "end_turn"}}
        .dump();
}

TEST_F(AiCloudExchange, RequestsCarryTheProvidersHeadersInOrder)
{
    AiFakeServer server(
        Json::array({reply(200, anthropic_answer("Hi")), reply(200, chat_answer("Hello")),
                     reply(200, chat_answer("OK"))}));
    auto claude =
        run(generate_text(cloud(server, CloudProvider::anthropic, "claude-opus-5"), "s", "u"));
    ASSERT_TRUE(claude);
    EXPECT_EQ(*claude, "Hi");
    auto openai = run(generate_text(cloud(server, CloudProvider::openAI, "gpt-6"), "s", "u"));
    ASSERT_TRUE(openai);
    auto tested = run(test_engine(cloud(server, CloudProvider::openAI, "gpt-6")));
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->model, "gpt-6");
    EXPECT_GE(tested->seconds, 0.0);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/v1/messages");
    EXPECT_EQ(requests[0].header_names_lower(),
              (std::vector<std::string>{"host", "accept", "content-type", "x-api-key",
                                        "anthropic-version", "anthropic-beta", "content-length"}));
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-secret-key");
    EXPECT_EQ(requests[0].header("anthropic-version"), "2026-10-21");
    EXPECT_EQ(requests[0].header("anthropic-beta"), "server-side-fallback-2026-07-01");
    EXPECT_EQ(requests[0].body, anthropic_messages_body("s", "u", OutputFormat::text(),
                                                        "claude-opus-5", false, true));
    EXPECT_EQ(requests[1].target, "/v1/chat/completions");
    EXPECT_EQ(requests[1].header_names_lower(),
              (std::vector<std::string>{"host", "accept", "content-type", "authorization",
                                        "content-length"}));
    EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-secret-key");
    EXPECT_EQ(requests[2].body, openai_chat_body("Reply with the word OK.", "Are you there?",
                                                 OutputFormat::text(), "gpt-6", false));
    EXPECT_EQ(hooks->events, (std::vector<std::string>{"use summaries anthropic", "success",
                                                       "use summaries openAI", "success",
                                                       "use summaries openAI", "success"}));
}

// A provider on this computer named by any loopback spelling, the IPv4-mapped IPv6 form
// included, is reached directly: through the proxy its requests would carry mail text and
// the key out of the machine.
TEST_F(AiCloudExchange, ProvidersOnThisComputerAreReachedWithoutTheProxy)
{
    AiFakeServer proxy(Json::array(), {.proxy = true});
    AiFakeServer server(Json::array({reply(200, chat_answer("Hello"))}));
    const std::string port = std::to_string(server.port());
    std::vector<std::string> answers;
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    for (const std::string base : {"http://[::ffff:127.0.0.1]:" + port + "/",
                                   "http://[::FFFF:7f00:1]:" + port + "/"}) {
        auto engine = cloud(server, CloudProvider::openAI, "gpt-6");
        std::get<CloudEngine>(engine.engine).api.base = base;
        auto text = run(generate_text(engine, "s", "u"));
        answers.push_back(text ? *text : ai_error_text(text.error()));
    }
    ::unsetenv("http_proxy");
    EXPECT_EQ(answers, (std::vector<std::string>{"Hello", "Hello"}));
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(server.requests().size(), 2u);
    for (const char* host : {"::ffff:127.9.9.9", "[::ffff:127.0.0.1]", "127.0.0.1", "::1"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"::ffff:10.0.0.1", "::ffff:128.0.0.1", "::2", "localhost.example"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST_F(AiCloudExchange, FailuresAreClassifiedAndCountedOnce)
{
    AiFakeServer server(Json::array({
        reply(429, "", Json::array({{"Retry-After", "30"}})),
        reply(400, R"({"error":{"message":"unknown anthropic-beta header"}})"),
        reply(400, R"({"error":{"message":"still no"}})"),
        reply(400, R"({"error":{"message":"a"}})"),
        reply(400, R"({"error":{"message":"b"}})"),
        reply(400, R"({"error":{"message":"c"}})"),
    }));
    auto limited =
        run(generate_text(cloud(server, CloudProvider::anthropic, "claude-x"), "s", "u"));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().cloud.kind, CloudFailure::Kind::RateLimited);
    EXPECT_EQ(limited.error().cloud.retryAfter, 30.0);

    // The fallback refused: sent once more without it; the second refusal is the outcome.
    auto fallback =
        run(generate_text(cloud(server, CloudProvider::anthropic, "claude-opus-5-2"), "s", "u"));
    ASSERT_FALSE(fallback);
    EXPECT_EQ(ai_error_text(fallback.error()), "Anthropic refused the request: still no");

    const Json schema = {{"type", "object"}};
    auto refused = run(generate_json<std::string>(cloud(server, CloudProvider::openAI, "gpt-6"),
                                                  "s", "u", "answer", schema, read_pick));
    ASSERT_FALSE(refused);
    EXPECT_EQ(ai_error_text(refused.error()), "OpenAI refused the request: c");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[1].header("anthropic-beta"), "server-side-fallback-2026-07-01");
    EXPECT_EQ(requests[2].header("anthropic-beta"), "");
    EXPECT_EQ(requests[2].body, anthropic_messages_body("s", "u", OutputFormat::text(),
                                                        "claude-opus-5-2", false, false));
    const std::string with_schema = "s\n\nReply with JSON only, matching this JSON schema:\n"
                                    R"({"type":"object"})";
    EXPECT_EQ(
        requests[3].body,
        openai_chat_body("s", "u", OutputFormat::json_schema("answer", schema), "gpt-6", false));
    EXPECT_EQ(requests[4].body,
              openai_chat_body(with_schema, "u", OutputFormat::json_object(), "gpt-6", false));
    EXPECT_EQ(requests[5].body,
              openai_chat_body(with_schema, "u", OutputFormat::text(), "gpt-6", false));

    EXPECT_EQ(hooks->events.size(), 6u);
    EXPECT_EQ(hooks->events[5], "failure OpenAI refused the request: c");

    // No key: refused before anything is sent, and the key never shows in a sentence.
    auto keyless = run(generate_text(cloud(server, CloudProvider::openAI, "gpt-6", ""), "s", "u"));
    EXPECT_EQ(ai_error_text(keyless.error()),
              "OpenAI didn't accept your key. Check it in Settings › Intelligence.");
    EXPECT_EQ(server.requests().size(), 6u);
    for (const auto& event : hooks->events)
        EXPECT_EQ(event.find("sk-secret"), std::string::npos);
}

// A rewrite takes the answer in place of the draft: white space alone from a provider is no
// answer, as it is none from a model server.
TEST_F(AiCloudExchange, BlankAnswersAreNoAnswer)
{
    AiFakeServer server(Json::array({reply(200, anthropic_answer(" \n\n ")),
                                     reply(200, chat_answer("\t\n"))}));
    auto claude = run(generate_text(cloud(server, CloudProvider::anthropic, "claude-x"), "s", "u"));
    ASSERT_FALSE(claude);
    EXPECT_EQ(ai_error_text(claude.error()),
              "Claude's reply couldn't be read. Try again, or choose another model.");
    auto openai = run(generate_text(cloud(server, CloudProvider::openAI, "gpt-x"), "s", "u"));
    ASSERT_FALSE(openai);
    EXPECT_EQ(ai_error_text(openai.error()),
              "OpenAI's reply couldn't be read. Try again, or choose another model.");
    // Counted as failed requests, as a reply without text is.
    ASSERT_EQ(hooks->events.size(), 4u);
    EXPECT_EQ(hooks->events[3],
              "failure OpenAI's reply couldn't be read. Try again, or choose another model.");
}

// A provider or a gateway in front of it that echoes the key in its refusal: the sentence
// shown and kept as the cloud's problem masks it, in a plain reply and in a stream alike.
TEST_F(AiCloudExchange, RefusalsEchoingTheKeyNeverShowIt)
{
    const std::string echoed = "header x-api-key: sk-secret-key is malformed";
    const std::string body = Json{{"error", {{"message", echoed}}}}.dump();
    const std::string event =
        "data: " + Json{{"type", "error"},
                        {"error", {{"type", "invalid_request_error"}, {"message", echoed}}}}
                       .dump() +
        "\n";
    // The same words with the key's dashes written as JSON escapes.
    const std::string escaped = R"({"error":{"message":"header x-api-key: sk\u002dsecret\u002dkey )"
                                R"(is malformed"}})";
    const std::string escaped_event =
        R"(data: {"type":"error","error":{"type":"invalid_request_error","message":"header )"
        R"(x-api-key: sk\u002dsecret\u002dkey is malformed"}})"
        "\n";
    AiFakeServer server(Json::array({reply(400, body), reply(400, body), chunks({{0, event}}),
                                     reply(400, escaped), chunks({{0, escaped_event}})}));
    auto plain = run(generate_text(cloud(server, CloudProvider::anthropic, "claude-x"), "s", "u"));
    auto streamed = run(stream_draft(cloud(server, CloudProvider::openAI, "gpt-x"), "s", "u",
                                     [](const DraftParts&) {}));
    auto event_error = run(stream_draft(cloud(server, CloudProvider::anthropic, "claude-x"), "s",
                                        "u", [](const DraftParts&) {}));
    auto plain_escaped =
        run(generate_text(cloud(server, CloudProvider::openAI, "gpt-x"), "s", "u"));
    auto event_escaped = run(stream_draft(cloud(server, CloudProvider::anthropic, "claude-x"), "s",
                                          "u", [](const DraftParts&) {}));
    const std::vector<std::pair<std::expected<std::string, AiError>*, std::string>> cases = {
        {&plain, "Anthropic"},       {&streamed, "OpenAI"},
        {&event_error, "Anthropic"}, {&plain_escaped, "OpenAI"},
        {&event_escaped, "Anthropic"}};
    for (const auto& [outcome, name] : cases) {
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(ai_error_text(outcome->error()),
                  name + " refused the request: header x-api-key: **** is malformed");
    }
    ASSERT_EQ(hooks->events.size(), 10u);
    for (const auto& recorded : hooks->events)
        EXPECT_EQ(recorded.find("sk-secret"), std::string::npos) << recorded;
}

// A model list of a quarter million tiny entries, or of ids of any length, is kept to what the
// settings file can hold: written whole, it grew past what is read back at start, and every AI
// setting fell back to its default.
TEST_F(AiCloudExchange, ModelListsAreKeptToWhatTheSettingsCanHold)
{
    std::string listed = R"({"data":[{"id":")" + std::string(300, 'x') +
                         R"("},{"id":"claude-a","display_name":")" + std::string(5000, 'N') +
                         R"("})";
    for (int i = 0; listed.size() < (4u << 20); ++i)
        listed += R"(,{"id":"m)" + std::to_string(i) + R"("})";
    listed += "]}";
    AiFakeServer server(Json::array({reply(200, listed)}));
    auto models = run(list_cloud_models(
        std::get<CloudEngine>(cloud(server, CloudProvider::anthropic, "").engine).api));
    ASSERT_TRUE(models) << ai_error_text(models.error());
    ASSERT_EQ(models->size(), max_cloud_models);
    EXPECT_EQ(models->front().id, "claude-a");
    EXPECT_EQ(models->front().name, std::string(max_cloud_model_name_chars, 'N'));
    EXPECT_EQ(models->back().id, "m" + std::to_string(max_cloud_models - 2));

    IntelPrefs prefs;
    prefs.cloud.provider = CloudProvider::anthropic;
    prefs.cloud.models = std::move(*models);
    EXPECT_EQ(read_intel_prefs(intel_prefs_text(prefs)).cloud.provider, CloudProvider::anthropic);
}

TEST_F(AiCloudExchange, GuardAndTransportFailuresSendNothing)
{
    AiFakeServer server(Json::array({reply(200, "{}")}));
    auto engine = cloud(server, CloudProvider::openAI, "gpt-6");
    auto& api = std::get<CloudEngine>(engine.engine).api;
    api.base = "https://api.example.com/";
    auto guarded = run(generate_text(engine, "s", "u"));
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().cloud.kind, CloudFailure::Kind::Other);
    EXPECT_FALSE(guarded.error().cloud.text.empty());

    api.base = "http://127.0.0.1:1/";
    auto unreachable = run(generate_text(engine, "s", "u"));
    EXPECT_EQ(ai_error_text(unreachable.error()),
              "WrenHollow couldn't reach OpenAI. Check your connection, then try again.");
    EXPECT_TRUE(server.requests().empty());

    AiFakeServer models(Json::array(
        {reply(200, R"({"data":[{"id":"claude-b","display_name":"Claude B"},{"id":"claude-a"}]})"),
         reply(200, R"({"data":[{"id":"o4-mini"},{"id":"gpt-6"},{"id":"tts-1"}]})")}));
    auto claude_list = run(list_cloud_models(
        std::get<CloudEngine>(cloud(models, CloudProvider::anthropic, "").engine).api));
    ASSERT_TRUE(claude_list);
    EXPECT_EQ(*claude_list,
              (std::vector<CloudModel>{{"claude-b", "Claude B"}, {"claude-a", "claude-a"}}));
    auto openai_list = run(list_cloud_models(
        std::get<CloudEngine>(cloud(models, CloudProvider::openAI, "").engine).api));
    ASSERT_TRUE(openai_list);
    EXPECT_EQ(*openai_list, (std::vector<CloudModel>{{"gpt-6", "gpt-6"}, {"o4-mini", "o4-mini"}}));
    auto seen = models.requests();
    EXPECT_EQ(seen[0].target, "/v1/models?limit=100");
    EXPECT_EQ(seen[0].header("anthropic-beta"), "");
    EXPECT_EQ(seen[1].target, "/v1/models");
}

TEST_F(AiExchange, DraftsStreamPieceByPieceInOrder)
{
    AiFakeServer server(Json::array({
        chunks(
            {{0, "data: "
                 "{\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\r\n\r\n"},
             {0.05,
              "data: {\"choices\":[{\"delta\":{\"content\":\"Subject: Lunch\\n\\n\"}}]}\r\n\r\n"},
             {0.05, "data: {\"choices\":[{\"delta\":{\"content\":\"Hi Lee, \"}}]}\r\n\r\n"},
             {0.05, "data: {\"choices\":[{\"delta\":{\"content\":\"see you.\"}}]}\r\n\r\n"},
             {0, "data: [DONE]\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n"}}),
        chunks(
            {{0, "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n"},
             {0, "data: [DONE]\n"}}),
        reply(400, "bad request body"),
    }));
    auto updates = std::make_shared<std::vector<DraftParts>>();
    auto on_update = [updates](const DraftParts& parts) { updates->push_back(parts); };
    auto draft = run(stream_draft(engine(local(server, "m")), "s", "u", on_update));
    ASSERT_TRUE(draft) << ai_error_text(draft.error());
    EXPECT_EQ(*draft, "Subject: Lunch\n\nHi Lee, see you.");
    EXPECT_EQ(*updates,
              (std::vector<DraftParts>{
                  {"Lunch", ""}, {"Lunch", "Hi Lee,"}, {"Lunch", "Hi Lee,\n\nSee you."}}));
    EXPECT_EQ(server.requests()[0].body, local_stream_body("s", "u", "m"));

    auto empty = run(stream_draft(engine(local(server, "m")), "s", "u", on_update));
    ASSERT_FALSE(empty);
    EXPECT_EQ(ai_error_text(empty.error()), "The model server's reply couldn't be read.");

    auto refused = run(stream_draft(engine(local(server, "m")), "s", "u", on_update));
    EXPECT_EQ(ai_error_text(refused.error()), "The model server refused the request: status 400");
}

// A reply of many small pieces arriving at once is not split and shown again after each one
// (that grows with the square of its length); the last update still shows the whole text.
TEST_F(AiExchange, ManySmallPiecesAreShownInStepsEndingWithTheWholeText)
{
    const std::size_t pieces = 20'000;
    std::string body;
    for (std::size_t i = 0; i < pieces; ++i)
        body += "data: {\"choices\":[{\"delta\":{\"content\":\"word \"}}]}\n";
    body += "data: [DONE]\n";
    AiFakeServer server(Json::array({chunks({{0, body}})}));
    auto updates = std::make_shared<std::vector<DraftParts>>();
    auto on_update = [updates](const DraftParts& parts) { updates->push_back(parts); };
    auto draft = run(stream_draft(engine(local(server, "m")), "s", "u", on_update));
    ASSERT_TRUE(draft) << ai_error_text(draft.error());
    EXPECT_EQ(draft->size(), pieces * 5);
    ASSERT_FALSE(updates->empty());
    EXPECT_LT(updates->size(), pieces / 20);
    EXPECT_EQ(updates->back(), split_draft_subject(*draft));
}

// A model that will not stop writing (a local server may stream without end) is cut off at
// a bound, however the text arrives, and the draft fails with a sentence instead of growing
// without limit.
TEST_F(AiExchange, DraftsThatNeverEndAreCutOff)
{
    const std::string piece(1000, 'a');
    std::vector<std::pair<double, std::string>> endless;
    const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + piece + "\"}}]}\n";
    for (std::size_t i = 0; i < 2 * max_draft_bytes / piece.size(); ++i)
        endless.emplace_back(0, line);
    AiFakeServer server(Json::array({chunks(endless)}));
    auto longest = std::make_shared<std::size_t>(0);
    auto on_update = [longest](const DraftParts& parts) {
        *longest = std::max(*longest, parts.body.size());
    };
    auto draft = run(stream_draft(engine(local(server, "m")), "s", "u", on_update));
    ASSERT_FALSE(draft);
    EXPECT_EQ(ai_error_text(draft.error()), draft_too_long);
    EXPECT_GT(*longest, max_draft_bytes - piece.size());
    EXPECT_LE(*longest, max_draft_bytes);
}

// A model that writes steadily is given as long as it keeps writing, up to a bound of a few
// waits in all: a slow model's draft takes longer than one wait without being cut off, while a
// server that trickles a piece just inside each wait keeps no draft open for ever; that draft
// fails as too slow, having shown what came before.
TEST_F(AiExchange, SteadyDraftsOutlastOneWaitAndTricklesEndAtTheBound)
{
    const std::string word = "data: {\"choices\":[{\"delta\":{\"content\":\"w \"}}]}\n";
    std::vector<std::pair<double, std::string>> steady(10, {0.3, word});
    steady.emplace_back(0, "data: [DONE]\n");
    std::vector<std::pair<double, std::string>> trickle(40, {0.2, word});
    AiFakeServer server(Json::array({chunks(steady), chunks(trickle)}));

    auto slow_model = local(server, "m"); // 1.5 s for each wait
    auto written = run(stream_draft(engine(slow_model), "s", "u", [](const DraftParts&) {}));
    ASSERT_TRUE(written) << ai_error_text(written.error());
    std::string all_words;
    for (int i = 0; i < 10; ++i)
        all_words += "w ";
    EXPECT_EQ(*written, all_words);

    auto trickling = local(server, "m");
    trickling.chat_timeout = std::chrono::milliseconds(500); // all in: 2 s, before the 8 s
    auto shown = std::make_shared<std::size_t>(0);
    auto on_update = [shown](const DraftParts&) { ++*shown; };
    const auto started = std::chrono::steady_clock::now();
    auto draft = run(stream_draft(engine(trickling), "s", "u", on_update));
    ASSERT_FALSE(draft) << *draft;
    EXPECT_EQ(ai_error_text(draft.error()),
              "The model server took too long to answer. A smaller model may help.");
    EXPECT_GT(*shown, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
}

TEST_F(AiCloudExchange, CloudDraftsStreamAndReportTheirOutcome)
{
    AiFakeServer server(Json::array({
        reply(400, R"({"error":{"message":"fallbacks not enabled"}})"),
        chunks(
            {{0, "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"},
             {0.02, "data: "
                    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
                    "\"Dear Ann,\"}}\n"},
             {0.02, "data: "
                    "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
                    "\" thanks.\"}}\n"},
             {0, "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}"}}),
        chunks({{0, "data: "
                    "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":"
                    "\"busy\"}}\n"}}),
    }));
    std::vector<DraftParts> updates;
    auto on_update = [&updates](const DraftParts& parts) { updates.push_back(parts); };
    auto draft = run(stream_draft(cloud(server, CloudProvider::anthropic, "claude-opus-5"), "s",
                                  "u", on_update));
    ASSERT_TRUE(draft) << ai_error_text(draft.error());
    EXPECT_EQ(*draft, "Dear Ann, thanks.");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].body, "Dear Ann,\n\nThanks.");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, anthropic_messages_body("s", "u", OutputFormat::text(),
                                                        "claude-opus-5", true, false));

    auto overloaded =
        run(stream_draft(cloud(server, CloudProvider::anthropic, "claude-x"), "s", "u", on_update));
    EXPECT_EQ(ai_error_text(overloaded.error()),
              "Anthropic isn't answering right now. Try again soon.");
    EXPECT_EQ(hooks->events, (std::vector<std::string>{
                                 "use summaries anthropic", "success", "use summaries anthropic",
                                 "failure Anthropic isn't answering right now. Try again soon."}));
}

TEST_F(AiCloudExchange, CloudDraftsThatNeverEndAreCutOff)
{
    const std::string line =
        "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(4000, 'b') + "\"}}]}\n";
    std::string body;
    while (body.size() < 2 * max_draft_bytes)
        body += line;
    AiFakeServer server(Json::array({chunks({{0, body}})}));
    auto draft = run(stream_draft(cloud(server, CloudProvider::openAI, "gpt-x"), "s", "u",
                                  [](const DraftParts&) {}));
    ASSERT_FALSE(draft);
    EXPECT_EQ(ai_error_text(draft.error()), draft_too_long);
    // One use and one outcome, as for any other answer that can't be used.
    EXPECT_EQ(hooks->events, (std::vector<std::string>{"use summaries openAI",
                                                       "failure " + std::string(draft_too_long)}));
}

// A server that keeps the stream open with lines that carry no text (keep-alives, empty
// deltas) is cut off as a draft that never ends, and an empty piece never re-sends the draft.
TEST_F(AiCloudExchange, StreamsOfLinesWithoutTextAreCutOff)
{
    const std::string empty_delta = "data: {\"type\":\"content_block_delta\",\"delta\":{"
                                    "\"type\":\"text_delta\",\"text\":\"\"}}\n";
    const std::string text_delta = "data: {\"type\":\"content_block_delta\",\"delta\":{"
                                   "\"type\":\"text_delta\",\"text\":\"Hi\"}}\n";
    // Few lines, but long ones: each is read as JSON, so their bytes are bounded too.
    const std::string long_ping =
        "data: {\"type\":\"ping\",\"pad\":\"" + std::string(max_line_bytes / 2, 'p') + "\"}\n";
    std::string pings = text_delta;
    while (pings.size() <= max_stream_bytes)
        pings += long_ping;
    AiFakeServer server(Json::array({
        chunks({{0, text_delta + empty_delta + empty_delta + std::string(max_stream_lines, '\n')}}),
        chunks({{0, pings}}),
        chunks({{0, empty_delta + text_delta + empty_delta + "\n"}}),
    }));
    auto updates = std::make_shared<std::size_t>(0);
    auto on_update = [updates](const DraftParts&) { ++*updates; };
    auto endless =
        run(stream_draft(cloud(server, CloudProvider::anthropic, "claude-x"), "s", "u", on_update));
    ASSERT_FALSE(endless);
    EXPECT_EQ(ai_error_text(endless.error()), draft_too_long);
    EXPECT_EQ(*updates, 1u);

    auto padded =
        run(stream_draft(cloud(server, CloudProvider::anthropic, "claude-x"), "s", "u", on_update));
    ASSERT_FALSE(padded);
    EXPECT_EQ(ai_error_text(padded.error()), draft_too_long);

    *updates = 0;
    auto short_one =
        run(stream_draft(cloud(server, CloudProvider::anthropic, "claude-x"), "s", "u", on_update));
    ASSERT_TRUE(short_one) << ai_error_text(short_one.error());
    EXPECT_EQ(*short_one, "Hi");
    EXPECT_EQ(*updates, 1u);
}

TEST_F(AiExchange, LocalServerOverTlsIsVerifiedWithTheTestAuthority)
{
    AiFakeServer server(Json::array({reply(200, chat_answer("secure"))}), {.tls = true});
    auto checked = check_local_server_address(
        "https://localhost:" + std::to_string(server.port()) + "/v1", "m", transport);
    ASSERT_TRUE(checked);
    auto text = run(generate_text(engine(*checked), "s", "u"));
    ASSERT_TRUE(text) << ai_error_text(text.error());
    EXPECT_EQ(*text, "secure");
}

} // namespace
} // namespace wh::intel::ai
