/*
 * Counts free permits and queues tasks when there are none. A returned permit goes straight to the
 * oldest waiter that can still take it, and the count rises only when nobody does. Both paths
 * through acquire() end in a Permit, whose release comes back through give_back().
 */
#include "platform/async_semaphore.hpp"

#include "platform/async_waiter.hpp"

#include <deque>
#include <mutex>

namespace wh::platform {

struct AsyncSemaphore::State {
    mutable std::mutex mutex;
    // Above zero only while `waiters` is empty: give_back() drains the queue before raising it,
    // and acquire() queues only when no permit can be taken.
    std::size_t free = 0;
    // Waiters in arrival order; aborted ones stay until a release skips them.
    std::deque<detail::WaiterPtr> waiters;
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept
{
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void AsyncSemaphore::Permit::release()
{
    if (auto* owner = std::exchange(owner_, nullptr)) {
        owner->give_back();
    }
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_unique<State>())
{
    state_->free = permits;
}

AsyncSemaphore::~AsyncSemaphore() = default;

std::size_t AsyncSemaphore::available() const
{
    std::lock_guard lock(state_->mutex);
    return state_->free;
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->free > 0 && state_->waiters.empty()) {
            --state_->free;
            co_return Permit(this);
        }
    }
    auto enqueue = [this](const detail::WaiterPtr& waiter) {
        std::lock_guard lock(state_->mutex);
        // Checked again because a permit may have come back since the first look. One taken here
        // is counted off, unlike one handed over by give_back().
        if (state_->free > 0 && state_->waiters.empty()) {
            --state_->free;
            waiter->resume();
            return;
        }
        state_->waiters.push_back(waiter);
    };
    co_await detail::suspend(enqueue);
    // Resumed by give_back(), which handed its permit over to us.
    co_return Permit(this);
}

void AsyncSemaphore::give_back()
{
    std::lock_guard lock(state_->mutex);
    while (!state_->waiters.empty()) {
        auto waiter = std::move(state_->waiters.front());
        state_->waiters.pop_front();
        if (waiter->resume()) {
            return; // the permit passes to that waiter
        }
    }
    // Reached with no live waiter left, so two aborted waiters and free at 0 end as an empty queue
    // and free at 1.
    ++state_->free;
}

} // namespace wh::platform
