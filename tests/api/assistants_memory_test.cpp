// What vetting a long conversation for an assistant may hold in memory: its messages' bodies are
// read one at a time, and not again once screened. Every allocation of the process is counted.

#include "api/assistants/assistants.hpp"
#include "api/reading_fixture.hpp"
#include "store/bodies.hpp"
#include "support/allocations/counted_allocations.hpp"

#include <gtest/gtest.h>

namespace wh::test {
namespace {

TEST_F(ReadingState, VettingALongConversationReadsOneBodyAtATime)
{
    build(true);
    // 120 harmless messages of 200 KB each in one conversation: 24 MB when held together.
    std::string text;
    while (text.size() < 200'000)
        text += "See you at noon by the lake.\n";
    std::string thread;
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
    for (int round = 0; round < 2; ++round) {
        PeakMeasure measure;
        auto verdicts = run_task(runtime, api::vet_conversations(*state, {thread}, std::nullopt));
        EXPECT_EQ(verdicts[thread], api::ConversationVerdict::shown) << "round " << round;
        // Screened messages are not read again: the second round reads no body at all.
        EXPECT_LT(measure.growth(), round == 0 ? 8 * mib : mib) << "round " << round;
    }
}

} // namespace
} // namespace wh::test
