// What vetting and reading a long conversation for an assistant may hold in memory: its messages'
// bodies are read one at a time, not again once screened, and only for the text shown. Every
// allocation of the process is counted.

#include "api/assistants/assistants.hpp"
#include "api/reading_fixture.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/draft_factory.hpp"
#include "support/allocations/counted_allocations.hpp"

#include <gtest/gtest.h>

namespace wh::test {
namespace {

class LongConversation : public ReadingState {
protected:
    // 120 harmless messages of 200 KB each in one conversation: 24 MB when held together.
    void SetUp() override
    {
        TempFolder::SetUp();
        build(true);
        std::string text;
        while (text.size() < 200'000)
            text += "See you at noon by the lake.\n";
        for (int uid = 1; uid <= 120; ++uid) {
            const auto id = ingest("INBOX", uid,
                                   summary("<m" + std::to_string(uid) + "@x>", "Lunch",
                                           1'767'000'000'000 + uid * 60'000, {},
                                           {"Anna", "anna@example.org"}));
            mime::MessageBody body;
            body.plainText = text;
            ASSERT_TRUE(store::store_message_body(*store, id, body));
            if (thread.empty())
                thread = store::message_by_id(*store, id).value().value().threadID;
            else
                sql("UPDATE message SET threadID = ? WHERE id = ?", thread, id);
        }
    }

    std::string thread;
};

TEST_F(LongConversation, VettingReadsOneBodyAtATime)
{
    for (int round = 0; round < 2; ++round) {
        PeakMeasure measure;
        auto verdicts = run_task(runtime, api::vet_conversations(*state, {thread}, std::nullopt));
        EXPECT_EQ(verdicts[thread], api::ConversationVerdict::shown) << "round " << round;
        // Screened messages are not read again: the second round reads no body at all.
        EXPECT_LT(measure.growth(), round == 0 ? 8 * mib : mib) << "round " << round;
    }
}

// Only the newest messages' text is shown, so only their bodies are read.
TEST_F(LongConversation, ReadingItReadsOnlyTheBodiesShown)
{
    api::AssistantHost host(state);
    host.read_download_time = std::chrono::milliseconds(200);
    PeakMeasure measure;
    auto digest = run_task(runtime, host.read_conversation(thread));
    ASSERT_TRUE(digest);
    ASSERT_EQ(digest->messages.size(), 120u);
    EXPECT_TRUE(digest->messages[99].text.empty());
    EXPECT_TRUE(digest->messages[100].text.starts_with("See you at noon by the lake."));
    EXPECT_TRUE(digest->messages[119].text.starts_with("See you at noon by the lake."));
    EXPECT_LT(measure.growth(), 16 * mib);
}

// A reply quotes the message it answers, and reads no other body of the conversation.
TEST_F(LongConversation, AReplyReadsOnlyTheBodyItQuotes)
{
    auto identities = store::sending_identities(*store, "a");
    ASSERT_TRUE(identities && !identities->empty());
    PeakMeasure measure;
    auto draft = store::new_reply_or_forward_draft(*store, store::ComposeKind::reply, thread,
                                                   std::nullopt, identities->front());
    ASSERT_TRUE(draft);
    EXPECT_LT(measure.growth(), 8 * mib);
    ASSERT_EQ(draft->to.size(), 1u);
    EXPECT_EQ(draft->to[0].address, "anna@example.org");
    EXPECT_NE(draft->quotedHtml.value_or("").find("See you at noon by the lake."),
              std::string::npos);
}

} // namespace
} // namespace wh::test
