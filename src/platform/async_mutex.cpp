/*
 * Passes ownership of one flag between tasks. lock() tries the flag first and otherwise queues a
 * waiter; release() hands the still-set flag to the first waiter that accepts it, so a resumed
 * task builds its guard without checking again. The std::mutex covers only these short state
 * changes, not the time a guard is held.
 */
#include "platform/async_mutex.hpp"

#include "platform/async_waiter.hpp"

#include <deque>
#include <mutex>

namespace wh::platform {

struct AsyncMutex::State {
    std::mutex mutex;
    bool locked = false;
    // Waiters in arrival order; aborted ones stay until an unlock skips them.
    std::deque<detail::WaiterPtr> waiters;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        // Gives up the lock held so far before taking over the other guard's.
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock()
{
    if (auto* mutex = std::exchange(mutex_, nullptr)) {
        mutex->release();
    }
}

AsyncMutex::AsyncMutex() : state_(std::make_unique<State>()) {}

AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    std::lock_guard lock(state_->mutex);
    if (state_->locked) {
        return std::nullopt;
    }
    state_->locked = true;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock()
{
    if (auto guard = try_lock()) {
        co_return std::move(*guard);
    }
    auto enqueue = [this](const detail::WaiterPtr& waiter) {
        std::lock_guard lock(state_->mutex);
        // The holder may have released since try_lock() failed; queued now, this waiter could have
        // no release left to resume it.
        if (!state_->locked) {
            state_->locked = true;
            waiter->resume();
            return;
        }
        state_->waiters.push_back(waiter);
    };
    co_await detail::suspend(enqueue);
    // Resumed by release(), which handed the lock over to us.
    co_return Guard(this);
}

void AsyncMutex::release()
{
    std::lock_guard lock(state_->mutex);
    while (!state_->waiters.empty()) {
        auto waiter = std::move(state_->waiters.front());
        state_->waiters.pop_front();
        // False for an aborted waiter: with A aborted and B still waiting, A is dropped and B gets
        // the lock.
        if (waiter->resume()) {
            return; // still locked: ownership passes to that waiter
        }
    }
    state_->locked = false;
}

} // namespace wh::platform
