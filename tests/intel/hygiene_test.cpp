// The quick verdicts on sent mail, the courtesy closings that ask nothing, and the phrase test
// used when no model may be asked.

#include "intel/hygiene/reply_rules.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::intel;

namespace {

const std::set<std::string> own{"me@example.com"};

ReplyPrejudgement judge(std::string_view text, std::vector<core::Contact> to,
                        std::string_view subject = "Hello", bool bulk = false)
{
    return prejudge_reply_expectation({subject, text, to, own, false, bulk});
}

TEST(ReplyPrejudgement, DecidesTheObviousCases)
{
    const core::Contact anna{"Anna", "anna@example.org"};
    struct Case {
        std::string text;
        std::vector<core::Contact> to;
        std::string subject;
        bool bulk;
        ReplyPrejudgement expected;
    };
    const Case cases[] = {
        {"Could you?",
         {{"Me", "ME@example.com"}},
         "Hello",
         false,
         ReplyPrejudgement::noOutsideRecipient},
        {"Can you help?",
         {anna},
         "Out of office: back Monday",
         false,
         ReplyPrejudgement::automaticReply},
        {"Can you help?",
         {{"", "noreply+billing@shop.example"}},
         "Hello",
         false,
         ReplyPrejudgement::automatedRecipients},
        {"Can you help?",
         {{"", "notifications@shop.example"}, anna},
         "Hello",
         false,
         ReplyPrejudgement::undecided},
        {"Can you help?", {anna}, "Hello", true, ReplyPrejudgement::bulkConversation},
        {"Thanks!", {anna}, "Hello", false, ReplyPrejudgement::acknowledgement},
        {"Thanks, can you send the file?", {anna}, "Hello", false, ReplyPrejudgement::undecided},
        {"Great, please review the draft", {anna}, "Hello", false, ReplyPrejudgement::undecided},
        {"Thanks a lot for all of the help you gave us with the move last week",
         {anna},
         "Hello",
         false,
         ReplyPrejudgement::undecided},
        {"\xF0\x9F\x91\x8D", {anna}, "Hello", false, ReplyPrejudgement::acknowledgement},
        {"Received \xF0\x9F\x91\x8D", {anna}, "Hello", false, ReplyPrejudgement::acknowledgement},
        {"token attached", {anna}, "Hello", false, ReplyPrejudgement::undecided},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge(c.text, c.to, c.subject, c.bulk), c.expected) << c.text;
}

TEST(ReplyPhrases, CourtesyClosingsAndWebAddressesAskNothing)
{
    EXPECT_EQ(strip_courtesy_offers("Here it is. Let me know if you have any questions."),
              "Here it is.");
    EXPECT_EQ(strip_courtesy_offers("Let me know what you think"), "Let me know what you think");

    EXPECT_FALSE(asks_for_reply_by_phrases("Notes are at https://example.org/n?id=4 for all."));
    EXPECT_FALSE(asks_for_reply_by_phrases("The report. Feel free to reach out!"));
    EXPECT_TRUE(asks_for_reply_by_phrases("Could you look at www.example.org today"));
    EXPECT_TRUE(asks_for_reply_by_phrases("Lunch tomorrow?"));
}

} // namespace
