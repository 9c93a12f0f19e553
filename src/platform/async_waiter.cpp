/*
 * Turns a suspended coroutine into an object that several parties may try to finish. suspend()
 * wraps the completion handler in a waiter, arms the cancellation slot and the optional timer,
 * then passes the waiter to the caller's enqueue function. Whoever calls finish() first flips an
 * atomic flag and posts the handler, whose arguments become either an exception or the outcome
 * that suspend() returns.
 */
#include "platform/async_waiter.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace wh::platform::detail {
namespace {

class WaiterImpl final : public Waiter {
public:
    using Resume = std::move_only_function<void(std::error_code, bool)>;

    WaiterImpl(asio::any_io_executor executor, Resume resume)
        : executor_(std::move(executor)), resume_(std::move(resume))
    {
    }

    bool finish(WaitOutcome outcome, bool aborted) override
    {
        bool expected = false;
        // Only one caller can turn the flag from false to true, so the members below are moved out
        // once and the handler is posted once. If a wake and a timeout race, the loser gets false
        // and can offer its wake to another waiter.
        if (!done_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            return false;
        }
        std::error_code ec;
        if (aborted) {
            ec = asio::error::operation_aborted;
        }
        // Posted, never run inline: callers may hold their own locks here. Both members are
        // moved out so that a finished waiter left in some queue holds nothing of the runtime
        // (which may be gone by the time the queue is destroyed).
        auto executor = std::move(executor_);
        asio::post(executor, [resume = std::move(resume_), ec,
                              timed_out = outcome == WaitOutcome::timed_out]() mutable {
            resume(ec, timed_out);
        });
        return true;
    }

private:
    asio::any_io_executor executor_;
    Resume resume_;
};

} // namespace

asio::awaitable<WaitOutcome> suspend(std::function<void(const WaiterPtr&)> enqueue,
                                     std::optional<std::chrono::steady_clock::duration> timeout)
{
    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::steady_timer> timer;
    if (timeout) {
        timer.emplace(executor, *timeout);
    }
    const bool timed_out =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, bool)>(
            [&](auto handler) {
                // The slot and the executor are read from the handler before it is moved into the
                // waiter.
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto handler_executor = asio::get_associated_executor(handler, executor);
                auto waiter =
                    std::make_shared<WaiterImpl>(std::move(handler_executor), std::move(handler));
                // Weak, so that an armed timer or slot does not keep the waiter alive; that is
                // left to whoever `enqueue` gave it to.
                std::weak_ptr<Waiter> weak = waiter;
                if (slot.is_connected()) {
                    slot.assign([weak](asio::cancellation_type) {
                        if (auto w = weak.lock()) {
                            // The outcome given here is never returned: the error code makes the
                            // co_await throw first.
                            w->finish(WaitOutcome::resumed, true);
                        }
                    });
                }
                if (timer) {
                    timer->async_wait([weak](std::error_code ec) {
                        // An error means the timer was cancelled, not that the time ran out.
                        if (ec) {
                            return;
                        }
                        if (auto w = weak.lock()) {
                            w->finish(WaitOutcome::timed_out, false);
                        }
                    });
                }
                // Must come last: from here on another thread may resume the coroutine, whose
                // frame holds `timer`.
                enqueue(waiter);
            },
            asio::use_awaitable);
    if (timer) {
        timer->cancel();
    }
    co_return timed_out ? WaitOutcome::timed_out : WaitOutcome::resumed;
}

} // namespace wh::platform::detail
