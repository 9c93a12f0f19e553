#pragma once
// Building block of the runtime's own waiting primitives (mutex, wake signal, broadcast
// receivers, task joins): one suspended coroutine that some other thread resumes exactly once.
// Not meant for use outside src/platform.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace wh::platform::detail {

enum class WaitOutcome { resumed, timed_out };

// A coroutine parked by `suspend`. The first of resume(), its timeout or an abort of the task
// wins; later attempts return false, so owners may keep stale waiters in their queues and skip
// them when they find them.
class Waiter {
public:
    virtual ~Waiter() = default;
    // Resumes the coroutine (from any thread; it continues on its own executor).
    bool resume() { return finish(WaitOutcome::resumed, false); }
    // True once the waiter was resumed, timed out or aborted.
    bool done() const { return done_.load(std::memory_order_acquire); }

    virtual bool finish(WaitOutcome outcome, bool aborted) = 0;

protected:
    std::atomic<bool> done_{false};
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Suspends the calling coroutine. `enqueue` is called once, synchronously, with the new waiter:
// it either resumes it at once or stores it for another party to resume (under the owner's
// own lock, which is what prevents lost wake-ups). With a timeout the wait also ends when the
// time is up. An abort of the awaiting task ends the wait by throwing
// asio::error::operation_aborted as std::system_error.
asio::awaitable<WaitOutcome>
suspend(std::function<void(const WaiterPtr&)> enqueue,
        std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

} // namespace wh::platform::detail
