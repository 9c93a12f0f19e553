/*
 * Wakes one waiter per call, oldest first, or stores a single permit when none can take it. Stored
 * wakes do not add up: after three wake() calls with nobody waiting, one wait passes at once and
 * the next suspends. A wait yields true for a wake and false for a timeout, while an abort leaves
 * it as an exception.
 */
#include "platform/async_waiter.hpp"
#include "platform/wake_signal.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace wh::platform {

struct WakeSignal::State {
    std::mutex mutex;
    bool permit = false;
    std::deque<detail::WaiterPtr> waiters;
};

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::wake()
{
    std::lock_guard lock(state_->mutex);
    while (!state_->waiters.empty()) {
        auto waiter = std::move(state_->waiters.front());
        state_->waiters.pop_front();
        // A waiter that already timed out or was aborted cannot take the wake.
        if (waiter->resume()) {
            return;
        }
    }
    state_->permit = true;
}

// Takes the state by value, so the coroutine shares ownership and can finish its wait after the
// WakeSignal itself is destroyed.
asio::awaitable<bool>
WakeSignal::wait_on(std::shared_ptr<State> state,
                    std::optional<std::chrono::steady_clock::duration> timeout)
{
    auto enqueue = [&state](const detail::WaiterPtr& waiter) {
        std::lock_guard lock(state->mutex);
        if (state->permit) {
            state->permit = false;
            waiter->resume();
            return;
        }
        // Repeated timeouts without a wake() in between would otherwise pile up finished waiters.
        std::erase_if(state->waiters, [](const detail::WaiterPtr& w) { return w->done(); });
        state->waiters.push_back(waiter);
    };
    auto outcome = co_await detail::suspend(enqueue, timeout);
    co_return outcome == detail::WaitOutcome::resumed;
}

namespace {

asio::awaitable<void> discard_outcome(asio::awaitable<bool> wait)
{
    co_await std::move(wait);
}

} // namespace

asio::awaitable<void> WakeSignal::wait()
{
    return discard_outcome(wait_on(state_, std::nullopt));
}

asio::awaitable<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration timeout)
{
    return wait_on(state_, timeout);
}

} // namespace wh::platform
