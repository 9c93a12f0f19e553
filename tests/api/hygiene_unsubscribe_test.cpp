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

} // namespace
