// The reply classifier with the real AI engine against a scripted model server on loopback:
// what the model decides, what the quick verdicts settle without a request, and what waits for
// a later pass when the server is busy.

#include "../intel/ai_fake_server.hpp"
#include "api/hygiene/reply_classifier.hpp"
#include "api/hygiene/reply_model.hpp"
#include "command_fixture.hpp"
#include "intel/ai/transport.hpp"
#include "intel/intel.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

namespace wh::api {
namespace {

using Json = nlohmann::json;
using test::AiFakeServer;

// Seeds sent mail in a real database, runs a classifier pass over it and checks both the verdict
// columns and the requests that reached the scripted server. The engine shares the fixture's
// database, events and runtime, and the pass reaches it through the wrapper from
// make_ai_reply_model. Scripted replies are used up in the order the requests arrive, so the dates
// of the messages and the order of the passes decide which message gets which reply.
constexpr std::int64_t now_ms = 1'792'000'000'000;

Json reply(int status, std::string body)
{
    return {{"status", status}, {"body", std::move(body)}, {"headers", Json::array()}};
}

// The answer is dumped to a string because a chat completion carries its content as text, so the
// answer's JSON is encoded twice. The brace levels make "choices" an array holding one object.
Json chat_reply(const Json& answer)
{
    return reply(200, Json{{"choices", {{{"message", {{"content", answer.dump()}}}}}}}.dump());
}

std::vector<Json> chats_sent(const AiFakeServer& server)
{
    std::vector<Json> chats;
    // Requests to other paths are passed over, so that the count and the indexes in the test refer
    // to chats alone, in arrival order.
    for (const auto& request : server.requests())
        if (request.target.ends_with("/chat/completions"))
            chats.push_back(Json::parse(request.body));
    return chats;
}

class ReplyModel : public test::CommandDatabase {
protected:
    void SetUp() override
    {
        CommandDatabase::SetUp();
        configure_accounts();
        connect_state(now_ms);
    }

    intel::IntelPtr engine_at(const std::string& address)
    {
        intel::IntelParts parts;
        parts.store = db;
        parts.events = state.events;
        parts.transport = std::make_shared<intel::ai::HttpTransport>(runtime);
        parts.clock = std::make_shared<platform::TestClock>(now_ms);
        auto made = intel::Intel::make(std::move(parts));
        // The settings go straight into the engine's state before it is handed out, so the first
        // judgement already finds them.
        made->with_state([&](intel::IntelState& s) {
            s.settings.serverAddress = address;
            s.settings.model = "m";
            s.localAnswered = true;
        });
        return made;
    }

    // A sent message to Anna with its body loaded; its id.
    std::string sent(std::int64_t uid, const std::string& body)
    {
        // A higher uid means older mail: uid 3 is dated three minutes before now_ms.
        auto s = summary("<s" + std::to_string(uid) + "@x>", "Plans", now_ms - uid * 60'000);
        s.from = {"Me", "me@example.com"};
        s.to = {{"Anna", "anna@example.org"}};
        auto filed = ingest("Sent", uid, s);
        EXPECT_TRUE(filed);
        sql("UPDATE message SET bodyText = ?, isBodyLoaded = 1 WHERE id = ?", body, filed->id);
        return filed ? filed->id : std::string();
    }

    std::optional<std::string> decision(const std::string& id)
    {
        // In SQL, joining text with NULL gives NULL, so an undecided message reads as nullopt and
        // a decided one as, say, "1:model".
        return value<std::optional<std::string>>(
            "SELECT expectsReply || ':' || expectsReplySource FROM message WHERE id = ?", id);
    }
};

TEST_F(ReplyModel, ModelDecidesRulesSettleTheObviousAndABusyServerLeavesMailForLater)
{
    // One reply per expected request: the first for the Friday question, the 503 for the figures,
    // the last for the second pass. "Thanks!" has none, since it must cause no request.
    AiFakeServer server(Json::array(
        {chat_reply({{"asksQuestion", true}, {"requestsSomething", false}}), reply(503, "busy"),
         chat_reply({{"asksQuestion", false}, {"requestsSomething", true}})}));
    const auto asked = sent(1, "Shall we meet on Friday? Let me know if you have any questions.");
    const auto thanked = sent(2, "Thanks!");
    const auto busy = sent(3, "Could you send the figures by Monday");

    auto model = make_ai_reply_model(runtime, engine_at(server.url("/v1")));
    ReplyClassifierMemory memory;
    // Equal to the time given to the pass, so no time seems to have gone by since the one before.
    memory.last_pass = test::at_ms(now_ms);
    test::run_task(runtime, run_reply_classifier_pass(runtime, db, state.events, model.get(),
                                                      memory, test::at_ms(now_ms)));

    EXPECT_EQ(decision(asked), "1:model");
    EXPECT_EQ(decision(thanked), "0:rules");
    // The 503 leaves both columns NULL rather than letting the rules decide, which is what makes
    // the message a candidate again.
    EXPECT_EQ(decision(busy), std::nullopt);

    auto chats = chats_sent(server);
    ASSERT_EQ(chats.size(), 2u);
    const auto first = chats[0].dump();
    EXPECT_NE(first.find("Shall we meet on Friday?"), std::string::npos);
    EXPECT_EQ(first.find("any questions"), std::string::npos) << "courtesy offer sent";
    EXPECT_NE(first.find("reply_expectation"), std::string::npos);
    EXPECT_NE(chats[1].dump().find("send the figures"), std::string::npos);

    // The next pass asks again about the message the busy server could not judge.
    test::run_task(runtime, run_reply_classifier_pass(runtime, db, state.events, model.get(),
                                                      memory, test::at_ms(now_ms)));
    // Here requestsSomething alone is true, and that is enough for a 1, just as asksQuestion alone
    // was for the first message.
    EXPECT_EQ(decision(busy), "1:model");
}

} // namespace
} // namespace wh::api
