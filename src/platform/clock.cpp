/*
 * Reads the standard library's wall and steady clocks and shares one stateless SystemClock,
 * created on the first call, with every caller of system_clock.
 */
#include "platform/clock.hpp"

namespace wh::platform {

std::int64_t SystemClock::now_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const
{
    return std::chrono::steady_clock::now();
}

std::shared_ptr<const Clock> system_clock()
{
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

} // namespace wh::platform
