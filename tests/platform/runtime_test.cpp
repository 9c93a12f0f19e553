/*
 * Runs coroutines and blocking functions on a Runtime and checks what their callers get back when
 * the work finishes, throws or is aborted. run_task carries a coroutine's result back into the
 * ordinary test body. A joined task yields an expected value whose error tells an abort from an
 * exception. Where the order of events matters, the tests force it with a single task thread or
 * with promises used as gates.
 */
#include "platform/runtime.hpp"
#include "platform/wake_signal.hpp"
#include "support/run_task.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace wh::platform {
namespace {

using namespace std::chrono_literals;
using test::run_task;

// This bounds waits that should end quickly, so a hang becomes a failure and a passing run does
// not pay for the length.
constexpr auto kGenerous = 30s;

asio::awaitable<int> add_later(int a, int b)
{
    // The sleep makes the task suspend once, so its result arrives after a resumption and not in
    // its first step.
    co_await sleep_for(1ms);
    co_return a + b;
}

asio::awaitable<void> nothing()
{
    co_return;
}

// On a one-thread runtime tasks take their first step in the order they were spawned, so once
// a task spawned later has run, every earlier one has reached its first suspension.
void let_earlier_tasks_settle(Runtime& runtime)
{
    // Callers set task_threads to 1. With more threads this empty task could finish before an
    // earlier one has started.
    run_task(runtime, nothing());
}

asio::awaitable<int> fail_later()
{
    co_await sleep_for(1ms);
    throw std::runtime_error("The disk is full.");
}

TEST(Runtime, JoinGivesValueOrFailure)
{
    Runtime runtime;
    auto ok = runtime.spawn(add_later(2, 3));
    auto bad = runtime.spawn(fail_later());
    // The handles are passed as parameters because a coroutine keeps those in its own frame.
    // Captures would stay in the lambda object, a temporary that the frame does not own.
    auto results = run_task(
        runtime,
        [](TaskHandle<int> ok, TaskHandle<int> bad)
            -> asio::awaitable<
                std::pair<std::expected<int, TaskFailure>, std::expected<int, TaskFailure>>> {
            auto first = co_await ok.join();
            auto second = co_await bad.join();
            co_return std::pair(std::move(first), std::move(second));
        }(ok, bad));

    ASSERT_TRUE(results.first.has_value());
    EXPECT_EQ(*results.first, 5);
    ASSERT_FALSE(results.second.has_value());
    // An exception counts as a failure and not as an abort. The message comes from what(), and the
    // exception itself is kept for rethrowing.
    EXPECT_FALSE(results.second.error().aborted);
    EXPECT_EQ(results.second.error().message, "The disk is full.");
    EXPECT_NE(results.second.error().exception, nullptr);
}

TEST(Runtime, JoinKeepsWorkingAfterTheHandleIsGone)
{
    Runtime runtime;
    auto handle = runtime.spawn(add_later(20, 22));
    auto joining = runtime.spawn(handle.join());
    // The join may still be waiting here, so it has to keep the task's state alive without the
    // handle.
    handle = {};
    auto result = run_task(runtime, joining.join());
    // The outer result belongs to the task that joins and the inner one to add_later, hence the
    // double dereference below.
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(**result, 42);
}

// The task is busy (not suspended) when the abort arrives: it finishes that step and stops at
// the co_await that follows, so the code after it never runs.
TEST(Runtime, AbortedTaskStopsAtItsNextSuspension)
{
    Runtime runtime;
    std::promise<void> started;
    std::promise<void> gate;
    auto gate_future = gate.get_future().share();
    std::atomic<bool> finished_step{false};
    std::atomic<bool> ran_past_suspension{false};

    auto handle = runtime.spawn([](std::promise<void>* started, std::shared_future<void> gate,
                                   std::atomic<bool>* step,
                                   std::atomic<bool>* past) -> asio::awaitable<void> {
        started->set_value();
        gate.wait();
        step->store(true);
        // An hour is far beyond kGenerous, so the sleep cannot simply run out and let the task end
        // normally within the test.
        co_await sleep_for(1h);
        past->store(true);
    }(&started, gate_future, &finished_step, &ran_past_suspension));

    // The order matters: the task reports that it is running, is aborted while it blocks on the
    // gate, and only then is let go. Opening the gate first could let it reach the sleep before
    // the abort.
    started.get_future().wait();
    handle.abort();
    gate.set_value();

    auto result = run_task(runtime, handle.join(), kGenerous);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().aborted);
    EXPECT_EQ(result.error().message, "The task was stopped.");
    EXPECT_TRUE(finished_step.load());
    EXPECT_FALSE(ran_past_suspension.load());
}

TEST(Runtime, AbortEndsWaitsOnOwnPrimitivesAndLosesNoWake)
{
    // Declared before the runtime so that it is destroyed after it, since the task holds a plain
    // pointer to it.
    WakeSignal signal;
    Runtime runtime(RuntimeOptions{.task_threads = 1});
    auto waiting =
        runtime.spawn([](WakeSignal* s) -> asio::awaitable<void> { co_await s->wait(); }(&signal));
    // The task has to be waiting on the signal already, or the abort would only test a task that
    // had not got that far.
    let_earlier_tasks_settle(runtime);
    waiting.abort();
    auto result = run_task(runtime, waiting.join(), kGenerous);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().aborted);

    // The aborted waiter must not swallow the next wake.
    signal.wake();
    // The wake came before this wait began, so it must have been kept. Had it gone to the aborted
    // waiter, this wait would run out.
    EXPECT_TRUE(run_task(runtime, signal.wait_for(kGenerous)));
}

TEST(Runtime, AbortingAFinishedTaskKeepsItsResult)
{
    Runtime runtime;
    auto handle = runtime.spawn(add_later(1, 1));
    auto first = run_task(runtime, handle.join());
    // The join has returned, so the task is over and the abort finds nothing to stop.
    handle.abort();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 2);
    EXPECT_TRUE(handle.finished());
}

TEST(Runtime, DestructionStopsTasksThatWaitForever)
{
    WakeSignal never;
    std::atomic<int> unwound{0};
    struct Mark {
        std::atomic<int>* count;
        ~Mark() { ++*count; }
    };
    {
        Runtime runtime(RuntimeOptions{.task_threads = 1});
        for (int i = 0; i < 4; ++i) {
            runtime.detach([](WakeSignal* s, std::atomic<int>* count) -> asio::awaitable<void> {
                // The mark counts when the coroutine frame is destroyed. It exists only once the
                // body has started, which is why the tasks are left to settle before the runtime
                // goes.
                Mark mark{count};
                co_await s->wait();
            }(&never, &unwound));
        }
        let_earlier_tasks_settle(runtime);
    }
    // Reading 4 straight after the scope shows that the runtime's destructor does not return
    // before the waiting frames are gone.
    EXPECT_EQ(unwound.load(), 4);
}

TEST(RuntimeBlocking, ReturnsValuesAndErrors)
{
    Runtime runtime;
    auto value = run_task(runtime, runtime.run_blocking([] { return std::string("rows: 12"); }));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "rows: 12");

    // The return type is spelled out because a body that only throws would be deduced as void.
    auto error = run_task(runtime, runtime.run_blocking([]() -> int {
        throw std::invalid_argument("The file could not be read.");
    }));
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().message, "The file could not be read.");
    EXPECT_THROW(error.error().rethrow(), std::invalid_argument);

    auto done = run_task(runtime, runtime.run_blocking([] {}));
    EXPECT_TRUE(done.has_value());
}

// Every copy of the function is destroyed exactly once; a double destruction would free what it
// captured twice.
TEST(RuntimeBlocking, DestroysTheFunctionExactlyOnce)
{
    struct Counted {
        std::shared_ptr<std::atomic<int>> live;
        explicit Counted(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
        Counted(const Counted& o) : live(o.live) { ++*live; }
        // A move copies the pointer and counts up as well, because the moved-from object still
        // runs its destructor and counts down.
        Counted(Counted&& o) noexcept : live(o.live) { ++*live; }
        ~Counted() { --*live; }
    };
    auto live = std::make_shared<std::atomic<int>>(0);
    {
        Runtime runtime;
        auto function = [counted = Counted(live)] { return counted.live->load(); };
        auto result = run_task(runtime, runtime.run_blocking(std::move(function)));
        ASSERT_TRUE(result.has_value());
        // At least the copy being run is alive; others may still exist on the way to the blocking
        // thread.
        EXPECT_GE(*result, 1);
    }
    // Above zero, a copy was leaked; below zero, one was destroyed twice.
    EXPECT_EQ(live->load(), 0);
}

// With one task thread, a blocking call that waits for another task only finishes if the
// blocking function does not occupy the task thread.
TEST(RuntimeBlocking, DoesNotHoldATaskThread)
{
    Runtime runtime(RuntimeOptions{.task_threads = 1, .blocking_threads = 1});
    // Shared ownership keeps the promise alive for the detached task, which nobody joins.
    auto gate = std::make_shared<std::promise<int>>();
    auto waiting = runtime.spawn(
        runtime.run_blocking([future = gate->get_future().share()] { return future.get(); }));
    runtime.detach([](std::shared_ptr<std::promise<int>> p) -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        p->set_value(7);
    }(gate));
    auto result = run_task(runtime, waiting.join(), kGenerous);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, 7);
}

TEST(RuntimeBlocking, AbortedWaiterStopsWhileTheFunctionRunsOn)
{
    Runtime runtime(RuntimeOptions{.task_threads = 2, .blocking_threads = 1});
    auto release = std::make_shared<std::promise<void>>();
    // The function outlives the task that waited for it, so it holds its own share of this
    // promise.
    auto finished = std::make_shared<std::promise<void>>();
    auto waiting =
        runtime.spawn(runtime.run_blocking([gate = release->get_future().share(), finished] {
            gate.wait();
            finished->set_value();
            return 1;
        }));
    waiting.abort();
    auto result = run_task(runtime, waiting.join(), kGenerous);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().aborted);

    // The gate opens only after the join has returned, so the abort cannot have waited for the
    // function. The function then still runs to its end.
    release->set_value();
    EXPECT_EQ(finished->get_future().wait_for(kGenerous), std::future_status::ready);
}

} // namespace
} // namespace wh::platform
