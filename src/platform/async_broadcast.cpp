/*
 * Parks receivers that have nothing to read and resumes them together. A wake carries no value, so
 * each resumed receiver must look at the channel again.
 */
#include "platform/broadcast.hpp"

#include <algorithm>

namespace wh::platform::detail {

BroadcastCore::BroadcastCore(std::size_t capacity) : capacity(capacity) {}

asio::awaitable<void> BroadcastCore::wait_past(std::uint64_t position)
{
    auto enqueue = [this, position](const WaiterPtr& waiter) {
        std::lock_guard lock(mutex);
        // Tested under the mutex so that a send just before parking is not missed: for position 5,
        // next_seq 6 resumes at once, while 5 waits.
        if (next_seq > position || senders == 0) {
            waiter->resume();
            return;
        }
        std::erase_if(waiters_, [](const WaiterPtr& w) { return w->done(); });
        waiters_.push_back(waiter);
    };
    co_await suspend(enqueue);
}

void BroadcastCore::wake_all_locked()
{
    auto waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiting) {
        waiter->resume();
    }
}

} // namespace wh::platform::detail
