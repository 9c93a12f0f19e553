#pragma once
// The asynchronous runtime: one thread pool that runs coroutine tasks (asio::awaitable) and a
// separate pool for blocking work (long SQLite scans, libcurl calls).
//
//   Runtime rt;                                    // usually one per process, owned by the app
//   TaskHandle<int> h = rt.spawn(compute());       // starts at once on the task pool
//   h.abort();                                     // the task stops at its next co_await
//   auto r = co_await h.join();                    // std::expected<int, TaskFailure>
//   auto count = [db] { return count_rows(db); };
//   auto n = co_await rt.run_blocking(std::move(count));   // expected<R, BlockingError>
//   co_await sleep_for(std::chrono::milliseconds(200));
//
// Compiler pitfall (g++ 12): inside a coroutine, a lambda or an aggregate built in place
// (`Foo{...}` for a struct without constructors) that appears in a statement which also contains
// co_await is destroyed twice, so whatever it holds by value is freed twice. Bind such values to
// a named local first, as with `count` above. Temporaries made by a constructor or returned by
// a function are not affected.
//
// Aborting: an aborted task gets std::system_error(asio::error::operation_aborted) thrown from
// its current or next co_await, and again from every later one, so it unwinds normally and its
// RAII guards release what they hold. Code that catches broad exceptions inside a loop must let
// that one through (see is_abort), or the loop never ends.

#include "platform/async_waiter.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace wh::platform {

// Why a task ended without a result.
struct TaskFailure {
    // True when the task ended because it was aborted.
    bool aborted = false;
    // A sentence or the exception's what(); "The task was stopped." for an abort.
    std::string message;
    // The exception the task let escape; null for an abort.
    std::exception_ptr exception;
};

// A blocking function threw; `message` is the exception's what().
struct BlockingError {
    std::string message;
    std::exception_ptr exception;

    // Throws the original exception again in the caller.
    [[noreturn]] void rethrow() const;
};

// True when the exception is the one an aborted task receives at its suspension points.
bool is_abort(const std::exception_ptr& error);
bool is_abort(const std::exception& error);

// Suspends the calling task for `duration` on a real steady timer. Durations come from settings,
// so tests shrink them instead of faking time.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

// The part of a task's shared state that does not depend on its result type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
    virtual ~TaskCore() = default;

    void abort();
    bool finished() const;
    asio::awaitable<void> wait_finished();
    std::optional<TaskFailure> failure() const;

    // Called by the runtime.
    void finish(std::exception_ptr error);
    void mark_detached() { detached_ = true; }
    void set_executor(asio::any_io_executor executor) { executor_ = std::move(executor); }
    const asio::any_io_executor& executor() const { return executor_; }
    asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
    void set_on_finish(std::function<void()> callback) { on_finish_ = std::move(callback); }

private:
    mutable std::mutex mutex_;
    bool finished_ = false;
    std::optional<TaskFailure> failure_;
    std::vector<WaiterPtr> joiners_;
    std::atomic<bool> abort_requested_{false};
    bool detached_ = false;
    // Emitted only on the task's own strand, which also runs the task.
    asio::cancellation_signal signal_;
    asio::any_io_executor executor_;
    std::function<void()> on_finish_;
};

template <class T> struct TaskState : TaskCore {
    std::optional<T> value;
};
template <> struct TaskState<void> : TaskCore {
};

template <class T>
asio::awaitable<void> store_task_result(asio::awaitable<T> task,
                                        std::shared_ptr<TaskState<T>> state)
{
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
    } else {
        state->value.emplace(co_await std::move(task));
    }
}

// Carries a blocking function's result from the blocking pool to the awaiting task.
template <class R> struct BlockingSlot {
    std::optional<R> value;
    template <class F> void run(F& function) { value.emplace(function()); }
    std::expected<R, BlockingError> take() { return std::move(*value); }
};
template <> struct BlockingSlot<void> {
    template <class F> void run(F& function) { function(); }
    std::expected<void, BlockingError> take() { return {}; }
};

} // namespace detail

// A running task. Dropping the handle does not stop the task (it runs on, detached).
template <class T> class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    explicit operator bool() const { return state_ != nullptr; }

    // Asks the task to stop; it stops at its next suspension point. Callable from any thread,
    // any number of times; no effect on a finished task.
    void abort() const
    {
        if (state_) {
            state_->abort();
        }
    }

    bool finished() const { return state_ && state_->finished(); }

    // Waits for the task to end. The result is moved out: await join() once per task. The
    // returned awaitable keeps the task's state alive, so the handle itself may go away.
    asio::awaitable<std::expected<T, TaskFailure>> join() const { return join_state(state_); }

private:
    static asio::awaitable<std::expected<T, TaskFailure>>
    join_state(std::shared_ptr<detail::TaskState<T>> state)
    {
        co_await state->wait_finished();
        auto failure = state->failure();
        if (failure) {
            co_return std::unexpected(std::move(*failure));
        }
        if constexpr (std::is_void_v<T>) {
            co_return std::expected<T, TaskFailure>{};
        } else {
            if (!state->value) {
                co_return std::unexpected(
                    TaskFailure{false, "The task's result was already taken.", nullptr});
            }
            co_return std::move(*state->value);
        }
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

struct RuntimeOptions {
    // Threads of the task pool; 0 means one per processor (at least two).
    std::size_t task_threads = 0;
    // Threads of the blocking pool.
    std::size_t blocking_threads = 8;
    // How long destruction waits for aborted tasks to unwind before it stops the pools.
    std::chrono::milliseconds shutdown_grace{5000};
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Aborts every task started here, waits for them to unwind (up to shutdown_grace) and stops
    // both pools. Never destroy the runtime from one of its own threads.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The task pool's executor (for sockets and timers made outside a task). Start tasks with
    // spawn() or detach(), not asio::co_spawn on this executor: only those are aborted and
    // awaited when the runtime shuts down.
    asio::any_io_executor executor() const;

    // Starts `task` at once. Each task runs on its own strand: its steps never overlap, though
    // they may move between threads.
    template <class T> TaskHandle<T> spawn(asio::awaitable<T> task)
    {
        auto state = std::make_shared<detail::TaskState<T>>();
        start(state, detail::store_task_result<T>(std::move(task), state));
        return TaskHandle<T>(std::move(state));
    }

    // Starts a task nobody waits for. A failure other than an abort is written to stderr.
    void detach(asio::awaitable<void> task);

    // Runs `function` on the blocking pool and waits for its result without holding a task
    // thread. An exception from the function becomes the error value. When the waiting task is
    // aborted it stops at once; the function still runs to its end and its result is dropped,
    // so it must own what it uses (capture by value or shared_ptr).
    template <class F>
    auto run_blocking(F function)
        -> asio::awaitable<std::expected<std::invoke_result_t<F&>, BlockingError>>
    {
        using R = std::invoke_result_t<F&>;
        // Kept at function scope: g++ 12 may destroy block-scoped locals before a co_return
        // operand that refers to them has been read.
        auto slot = std::make_shared<detail::BlockingSlot<R>>();
        std::move_only_function<void()> job = [function = std::move(function), slot]() mutable {
            slot->run(function);
        };
        auto error = co_await run_blocking_erased(std::move(job));
        if (error) {
            co_return std::unexpected(blocking_error(error));
        }
        co_return slot->take();
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;

    void start(std::shared_ptr<detail::TaskCore> core, asio::awaitable<void> body);
    asio::awaitable<std::exception_ptr> run_blocking_erased(std::move_only_function<void()> job);
    static BlockingError blocking_error(const std::exception_ptr& error);
};

} // namespace wh::platform
