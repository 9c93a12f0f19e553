/*
 * Keeps separate lists of coroutines parked for an item, for room and for the receiver's end. A
 * wake empties a whole list and hands over nothing, so senders and receivers check the state again
 * in a loop. Resuming only posts the coroutine, which is why it can be done with the mutex held.
 */
#include "platform/channel.hpp"

#include <algorithm>

namespace wh::platform::detail {

namespace {

void resume_all(std::vector<WaiterPtr>& waiters)
{
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& waiter : waiting) {
        waiter->resume();
    }
}

// Parks the caller in `waiters` unless `ready` already holds.
asio::awaitable<void> park(std::mutex& mutex, std::vector<WaiterPtr>& waiters,
                           std::function<bool()> ready)
{
    // Capturing by reference works because park() stays suspended, with `ready` in its frame,
    // until the wait is over.
    auto enqueue = [&mutex, &waiters, &ready](const WaiterPtr& waiter) {
        std::lock_guard lock(mutex);
        // Evaluated under the mutex that guards the state, so a change is either seen here or
        // finds the waiter already listed.
        if (ready()) {
            waiter->resume();
            return;
        }
        std::erase_if(waiters, [](const WaiterPtr& w) { return w->done(); });
        waiters.push_back(waiter);
    };
    co_await suspend(enqueue);
}

} // namespace

ChannelCore::ChannelCore(std::size_t capacity) : capacity(capacity) {}

asio::awaitable<void> ChannelCore::wait_for_item(std::function<bool()> ready)
{
    return park(mutex, receiver_waiters_, std::move(ready));
}

asio::awaitable<void> ChannelCore::wait_for_room(std::function<bool()> ready)
{
    return park(mutex, sender_waiters_, std::move(ready));
}

asio::awaitable<void> ChannelCore::wait_for_receiver_gone()
{
    auto gone = [this] { return !receiver_open; };
    return park(mutex, gone_waiters_, std::move(gone));
}

void ChannelCore::wake_receiver_locked()
{
    resume_all(receiver_waiters_);
}

void ChannelCore::wake_sender_locked()
{
    resume_all(sender_waiters_);
}

void ChannelCore::close_sender_locked()
{
    sender_open = false;
    resume_all(receiver_waiters_);
    // A send still waiting for room wakes too, sees the closed end and returns false.
    resume_all(sender_waiters_);
}

void ChannelCore::close_receiver_locked()
{
    receiver_open = false;
    resume_all(receiver_waiters_);
    resume_all(sender_waiters_);
    resume_all(gone_waiters_);
}

} // namespace wh::platform::detail
