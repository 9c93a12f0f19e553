#include "platform/clock.hpp"

#include <gtest/gtest.h>

namespace wh::platform {
namespace {

using namespace std::chrono_literals;

TEST(TestClock, AdvanceMovesBothReadingsAndSetMovesOnlyTheWallClock)
{
    TestClock clock(1'700'000'000'000);
    const auto start = clock.steady_now();
    clock.advance(1500ms);
    EXPECT_EQ(clock.now_ms(), 1'700'000'001'500);
    EXPECT_EQ(clock.steady_now() - start, 1500ms);

    clock.set_ms(5);
    EXPECT_EQ(clock.now_ms(), 5);
    EXPECT_EQ(clock.steady_now() - start, 1500ms);

    // Sub-millisecond steps add up instead of being lost to rounding.
    clock.advance(600us);
    clock.advance(600us);
    EXPECT_EQ(clock.now_ms(), 6);

    // Before 1970 the reading rounds towards the past.
    clock.set_ms(0);
    clock.advance(-1us);
    EXPECT_EQ(clock.now_ms(), -1);
}

TEST(SystemClock, ReadsTheCurrentTime)
{
    SystemClock clock;
    // Milliseconds, not seconds or microseconds: after September 2020 and before the year 5000.
    EXPECT_GT(clock.now_ms(), 1'600'000'000'000);
    EXPECT_LT(clock.now_ms(), 95'000'000'000'000);
}

} // namespace
} // namespace wh::platform
