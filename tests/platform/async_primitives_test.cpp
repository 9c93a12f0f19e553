/*
 * Exercises a wake signal that stores at most one permit, an asynchronous mutex that grants in
 * arrival order, and a value wrapped in such a mutex. Coroutines run on a Runtime while the test
 * body blocks in run_task for their results. The ordering tests use a single task thread: they
 * spawn tasks, run an empty task so that those reach their first suspension, then wake, unlock or
 * abort and join. The coroutine lambdas take pointers as parameters instead of capturing, because
 * captures would die with the temporary closure while parameters live in the coroutine frame.
 */
#include "platform/async_mutex.hpp"
#include "platform/runtime.hpp"
#include "platform/wake_signal.hpp"
#include "support/run_task.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace wh::platform {
namespace {

using namespace std::chrono_literals;
using test::run_task;

// Upper bound for waits that should succeed; a passing run ends far sooner, and only a lost wake
// or a stuck lock uses it up.
constexpr auto kGenerous = 30s;

// Serves as a barrier on a one-thread runtime: once it has run, tasks spawned before it have
// reached their first suspension.
asio::awaitable<void> nothing()
{
    co_return;
}

TEST(WakeSignal, SeveralWakesBeforeAWaitCountOnce)
{
    Runtime runtime;
    WakeSignal signal;
    signal.wake();
    signal.wake();
    signal.wake();
    auto [first, second] =
        run_task(runtime, [](WakeSignal* s) -> asio::awaitable<std::pair<bool, bool>> {
            const bool first = co_await s->wait_for(kGenerous);
            // The first wait used up the single stored permit, so this one has to time out.
            const bool second = co_await s->wait_for(5ms);
            co_return std::pair(first, second);
        }(&signal));
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
}

TEST(WakeSignal, WakeAfterATimeoutIsKeptForTheNextWait)
{
    Runtime runtime;
    WakeSignal signal;
    // The timed-out wait must withdraw its waiter, or the wake below would be spent on it.
    EXPECT_FALSE(run_task(runtime, signal.wait_for(1ms)));
    signal.wake();
    EXPECT_TRUE(run_task(runtime, signal.wait_for(kGenerous)));
}

// A wake that resumes a waiter must not also leave a permit behind.
TEST(WakeSignal, EachWakeResumesOneWaiter)
{
    // Declared before the runtime and so destroyed after it, since spawned tasks hold a pointer to
    // it.
    WakeSignal signal;
    Runtime runtime(RuntimeOptions{.task_threads = 1});
    auto waiter = [](WakeSignal* s) -> asio::awaitable<bool> {
        co_return co_await s->wait_for(kGenerous);
    };
    auto a = runtime.spawn(waiter(&signal));
    auto b = runtime.spawn(waiter(&signal));
    run_task(runtime, nothing()); // both are waiting now
    signal.wake();
    signal.wake();
    EXPECT_TRUE(run_task(runtime, a.join()).value());
    EXPECT_TRUE(run_task(runtime, b.join()).value());
    EXPECT_FALSE(run_task(runtime, signal.wait_for(1ms)));
}

// On one thread each task records its arrival and queues for the lock in the same step, so the
// arrival order is the queue order and the grant order must match it.
TEST(AsyncMutex, GrantsTheLockInArrivalOrder)
{
    AsyncMutex mutex;
    std::vector<int> arrivals;
    std::vector<int> grants;
    Runtime runtime(RuntimeOptions{.task_threads = 1});
    // Taken before any task starts, so all six have to queue.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back(
            runtime.spawn([](AsyncMutex* m, std::vector<int>* arrivals, std::vector<int>* grants,
                             int id) -> asio::awaitable<void> {
                arrivals->push_back(id);
                auto guard = co_await m->lock();
                grants->push_back(id);
                co_await sleep_for(1ms); // hold it across a suspension
            }(&mutex, &arrivals, &grants, i)));
    }
    run_task(runtime, nothing());
    held->unlock();
    // Unlocking with waiters queued must pass the lock on, not leave it free for whoever asks
    // first.
    EXPECT_FALSE(mutex.try_lock().has_value()) << "a newcomer overtook the queue";
    for (auto& task : tasks) {
        ASSERT_TRUE(run_task(runtime, task.join()).has_value());
    }
    EXPECT_EQ(grants, arrivals);
    EXPECT_EQ(grants.size(), 6u);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueueWithoutTheLock)
{
    AsyncMutex mutex;
    Runtime runtime(RuntimeOptions{.task_threads = 1});
    auto held = mutex.try_lock();
    auto locker = [](AsyncMutex* m) -> asio::awaitable<void> { auto g = co_await m->lock(); };
    auto aborted = runtime.spawn(locker(&mutex));
    auto patient = runtime.spawn(locker(&mutex));
    run_task(runtime, nothing());
    aborted.abort();
    // An abort shows up as an error from join, not as a value.
    EXPECT_TRUE(run_task(runtime, aborted.join()).error().aborted);
    held->unlock();
    // Were the aborted waiter still queued ahead, the unlock would grant it the lock and this task
    // would never finish.
    EXPECT_TRUE(run_task(runtime, patient.join()).has_value());
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncGuarded, GuardReachesTheValue)
{
    Runtime runtime;
    // The arguments construct the vector: two elements of value 9, hence {9, 9, 4} after the push.
    AsyncGuarded<std::vector<int>> slot(2, 9);
    run_task(runtime, [](AsyncGuarded<std::vector<int>>* s) -> asio::awaitable<void> {
        auto guard = co_await s->lock();
        guard->push_back(4);
        EXPECT_FALSE(s->try_lock().has_value());
    }(&slot));
    auto guard = slot.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, (std::vector<int>{9, 9, 4}));
}

// Many tasks on several threads, each holding the lock across suspensions: nobody is ever
// inside together and no increment is lost.
TEST(AsyncMutex, ExcludesUnderContention)
{
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Deliberately not atomic: the mutex alone protects it.
    long long counter = 0;
    Runtime runtime(RuntimeOptions{.task_threads = 4});
    std::vector<TaskHandle<void>> tasks;
    constexpr int kTasks = 8;
    constexpr int kRounds = 200;
    for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(
            runtime.spawn([](AsyncMutex* m, std::atomic<int>* inside, std::atomic<int>* overlaps,
                             long long* counter) -> asio::awaitable<void> {
                for (int r = 0; r < kRounds; ++r) {
                    auto guard = co_await m->lock();
                    // fetch_add returns the previous value, so anything but 0 means another task
                    // is already inside.
                    if (inside->fetch_add(1) != 0) {
                        ++*overlaps;
                    }
                    const auto seen = *counter;
                    // Suspending between the read and the write widens the gap: two tasks inside
                    // together would both store seen + 1, and the total would fall short of 8 *
                    // 200 = 1600.
                    co_await sleep_for(0ms);
                    *counter = seen + 1;
                    inside->fetch_sub(1);
                }
            }(&mutex, &inside, &overlaps, &counter)));
    }
    for (auto& task : tasks) {
        ASSERT_TRUE(run_task(runtime, task.join(), kGenerous).has_value());
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, kTasks * kRounds);
}

} // namespace
} // namespace wh::platform
