// One-click unsubscribing outside test-only mode never reaches this computer or its network,
// even when a list's host name resolves there.

#include "api/hygiene/hygiene.hpp"
#include "api/hygiene_unsubscribe_fixture.hpp"

using namespace wh;

namespace {

// Gives the state a resolver that maps list.example to loopback, where the recording server
// listens. A request that got through would therefore show up in the server's log.
class OneClickGuard : public test::UnsubscribeServer {
protected:
    void SetUp() override
    {
        // Names TempFolder's set-up directly, so no set-up between it and this class runs; state,
        // store and account are made here with the flag false.
        TempFolder::SetUp();
        state = test::build_test_app_state(root, runtime, false);
        ASSERT_TRUE(state);
        store = state->mail->store;
        test::add_home_account(*store, {{"INBOX", "inbox"}, {"Archive", "archive"}});
        state->address_resolver =
            [](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
            if (host == "list.example")
                return std::vector<std::string>{"127.0.0.1"};
            return std::unexpected(std::string("no such host"));
        };
    }
};

TEST_F(OneClickGuard, AListThatResolvesToThisComputerIsNotAsked)
{
    newsletter("news@list.example",
               "https://list.example:" + std::to_string(server.port()) + "/ok");
    auto answer = unsubscribe("news@list.example");
    EXPECT_EQ(answer, (nlohmann::json{{"error", api::unsubscribe_failed_sentence}})) << answer;
    // The error sentence could have other causes; the empty log shows that no request arrived.
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
