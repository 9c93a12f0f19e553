#include "intel/ai/draft_table.hpp"

#include <gtest/gtest.h>

namespace wh::intel::ai {
namespace {

TEST(AiDraftTable, StopsReachEveryDraftOfAnIdAndEachTaskRemovesOnlyItsOwn)
{
    DraftTable table;
    int aborted_first = 0;
    int aborted_second = 0;
    auto first = table.add("r");
    table.attach(first, [&] { ++aborted_first; });
    auto second = table.add("r"); // the same id again, its task not started yet
    EXPECT_EQ(table.running("r"), 2u);

    // A stop before the second task exists reaches it as soon as it is attached.
    EXPECT_TRUE(table.stop("r"));
    EXPECT_EQ(aborted_first, 1);
    EXPECT_TRUE(second->stopped());
    table.attach(second, [&] { ++aborted_second; });
    EXPECT_EQ(aborted_second, 1);

    // The first task's end leaves the second draft's entry in place.
    table.remove(first);
    EXPECT_EQ(table.running("r"), 1u);
    table.remove(first);
    EXPECT_EQ(table.running("r"), 1u);
    table.remove(second);
    EXPECT_EQ(table.running("r"), 0u);
    EXPECT_FALSE(table.stop("r"));
    EXPECT_FALSE(table.stop("other"));
}

} // namespace
} // namespace wh::intel::ai
