// The phrase test used when no model may be asked about sent mail: courtesy closings and web
// addresses ask nothing.

#include "intel/hygiene/reply_rules.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::intel;

namespace {

TEST(ReplyPhrases, CourtesyClosingsAndWebAddressesAskNothing)
{
    EXPECT_FALSE(asks_for_reply_by_phrases("Notes are at https://example.org/n?id=4 for all."));
    EXPECT_FALSE(asks_for_reply_by_phrases("The report. Feel free to reach out!"));
    EXPECT_TRUE(asks_for_reply_by_phrases("Could you look at www.example.org today"));
    EXPECT_TRUE(asks_for_reply_by_phrases("Lunch tomorrow?"));
    EXPECT_TRUE(asks_for_reply_by_phrases("\u660E\u65E5\u3067\u3059\u304B\uFF1F"));
    EXPECT_TRUE(asks_for_reply_by_phrases("\u0647\u0644 \u0648\u0635\u0644\u061F"));
}

} // namespace
