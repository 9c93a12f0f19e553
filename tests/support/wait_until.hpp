#pragma once
// Polls a condition from a plain test thread until it holds or the time runs out.

#include <chrono>
#include <thread>

namespace wh::test {

template <class F>
bool wait_until(F holds, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (holds())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return holds();
}

} // namespace wh::test
