// One-click unsubscribing in test-only mode against a loopback HTTPS list server.

#include "api/hygiene/hygiene.hpp"
#include "api/hygiene_unsubscribe_fixture.hpp"

using namespace wh;

namespace {

class OneClick : public test::UnsubscribeServer {};

TEST_F(OneClick, PostsTheOneClickFormAndRecordsTheOutcome)
{
    newsletter("news@list.example", server.url("/ok"));
    auto answer = unsubscribe("news@list.example");
    EXPECT_EQ(answer, (nlohmann::json{{"archive", nullptr}, {"outcome", "done"}})) << answer;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/ok");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "List-Unsubscribe=One-Click");
    auto list = call("subscriptions.list");
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["method"], "oneClick");
    EXPECT_FALSE(list[0]["unsubscribedAtMs"].is_null());
}

TEST_F(OneClick, RefusalsSendNothingAndRecordNothing)
{
    struct Case {
        std::string sender, target, sentence;
    };
    const Case cases[] = {
        {"a@list.example", "http://127.0.0.1:" + std::to_string(server.port()) + "/ok",
         std::string(api::only_secure_unsubscribe_sentence)},
        {"b@list.example", server.url("/missing"),
         std::string(api::unsubscribe_unconfirmed_sentence)},
        {"c@list.example", "https://list.example/ok", ""},
    };
    for (const auto& c : cases) {
        newsletter(c.sender, c.target);
        auto answer = unsubscribe(c.sender);
        ASSERT_TRUE(answer.contains("error")) << c.target << ": " << answer;
        if (!c.sentence.empty())
            EXPECT_EQ(answer["error"], c.sentence) << c.target;
    }
    // Only the list that answered 404 was asked.
    EXPECT_EQ(server.requests().size(), 1u);
    auto list = call("subscriptions.list");
    for (const auto& entry : list)
        EXPECT_TRUE(entry["unsubscribedAtMs"].is_null()) << entry;
}

// A redirect that is not followed answers the request, whether or not it carries a page: the
// list did not confirm.
TEST_F(OneClick, ARedirectNotFollowedIsNotAConfirmation)
{
    test::LoopbackServer moving(
        [](test::Connection& c, const test::Received& r) {
            const std::string next = r.target == "/plain" ? "http://127.0.0.1/ok" : "/again";
            c.respond(301, "<html><body><a href=\"" + next + "\">Moved</a></body></html>",
                      {{"Location", next}, {"Content-Type", "text/html"}});
        },
        tls);
    const std::pair<std::string, std::size_t> cases[] = {{"/again", 5u}, {"/plain", 1u}};
    std::size_t asked = 0;
    for (const auto& [path, requests] : cases) {
        const std::string sender = "news" + path.substr(1) + "@list.example";
        newsletter(sender, moving.url(path));
        auto answer = unsubscribe(sender);
        EXPECT_EQ(answer, (nlohmann::json{{"error", api::unsubscribe_unconfirmed_sentence}}))
            << path << ": " << answer;
        asked += requests;
        EXPECT_EQ(moving.requests().size(), asked) << path;
    }
}

// A list server that confirms and then sends a page without end: the status is the answer,
// and the page is never read.
TEST_F(OneClick, TheStatusAnswersAndThePageIsNotRead)
{
    test::LoopbackServer endless(
        [](test::Connection& c, const test::Received&) {
            if (!c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
                return;
            const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
            // Longer than the client's whole time limit, unless the client goes away.
            for (int i = 0; i < 3000 && c.send(chunk); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        tls);
    newsletter("news@list.example", endless.url("/ok"));
    auto answer = unsubscribe("news@list.example");
    EXPECT_EQ(answer, (nlohmann::json{{"archive", nullptr}, {"outcome", "done"}})) << answer;
    ASSERT_EQ(endless.requests().size(), 1u);
}

} // namespace
