/*
 * Checks a bounded channel between coroutines: order, capacity, and what each side sees when the
 * other goes away. send() yields true once the item is queued and false once the receiver is gone;
 * receive() yields nullopt when the sender is closed and the queue is drained. Tests of a blocked
 * side spawn it as a task and sleep briefly so that it reaches its wait, then act from the test
 * thread and read the outcome through join().
 */
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "support/run_task.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace wh::platform {
namespace {

using namespace std::chrono_literals;
using test::run_task;

TEST(Channel, ReceiverGetsQueuedItemsInOrderThenNulloptAfterSenderDrops)
{
    Runtime runtime;
    auto body = []() -> asio::awaitable<std::vector<int>> {
        // One coroutine plays both sides, so the capacity matters: with room for fewer than 3
        // items, a send would wait for a receive that comes later in the same coroutine.
        auto [sender, receiver] = make_channel<int>(4);
        for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(co_await sender.send(i));
        }
        sender.close();
        std::vector<int> got;
        while (auto item = co_await receiver.receive()) {
            got.push_back(*item);
        }
        EXPECT_FALSE((co_await receiver.receive()).has_value()) << "stays closed";
        co_return got;
    };
    EXPECT_EQ(run_task(runtime, body()), (std::vector<int>{1, 2, 3}));
}

TEST(Channel, FullChannelMakesTheSenderWaitForRoom)
{
    Runtime runtime;
    auto [sender, receiver] = make_channel<std::string>(2);
    auto shared_sender = std::make_shared<ChannelSender<std::string>>(std::move(sender));
    auto produce = [](std::shared_ptr<ChannelSender<std::string>> s) -> asio::awaitable<int> {
        int sent = 0;
        for (int i = 0; i < 5; ++i) {
            if (!co_await s->send(std::to_string(i))) {
                break;
            }
            ++sent;
        }
        // The test still holds shared_sender, so the end of this coroutine alone would not close
        // the channel, and the consumer would wait for a sixth item.
        s->close();
        co_return sent;
    };
    auto producer = runtime.spawn(produce(shared_sender));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(producer.finished()) << "two items fill the channel; the third send waits";

    auto consume = [&receiver]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto item = co_await receiver.receive()) {
            got.push_back(*item);
        }
        co_return got;
    };
    EXPECT_EQ(run_task(runtime, consume()), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    // The handle is a parameter so that it lives in the coroutine frame. The dereference unwraps
    // the join result and relies on the task having finished normally.
    auto join = [](TaskHandle<int> h) -> asio::awaitable<int> { co_return *co_await h.join(); };
    EXPECT_EQ(run_task(runtime, join(producer)), 5);
}

TEST(Channel, DroppingTheReceiverReleasesAWaitingSenderWithFalse)
{
    Runtime runtime;
    auto [sender, receiver] = make_channel<int>(1);
    auto body = [](ChannelSender<int> s) -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> results;
        results.push_back(co_await s.send(1));
        results.push_back(co_await s.send(2)); // waits: full
        results.push_back(co_await s.send(3)); // receiver already gone
        co_return results;
    };
    auto task = runtime.spawn(body(std::move(sender)));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(task.finished());
    {
        // A structured binding lives to the end of the test, so the receiver is moved into a local
        // whose scope ends at once. That drop wakes the second send with false, and the third
        // finds the receiver already gone: true, false, false.
        auto dropped = std::move(receiver);
    }
    auto join = [](TaskHandle<std::vector<bool>> h) -> asio::awaitable<std::vector<bool>> {
        co_return *co_await h.join();
    };
    EXPECT_EQ(run_task(runtime, join(task), 5s), (std::vector<bool>{true, false, false}));
}

TEST(Channel, ReceiverGoneRacesAnotherWaitAndTheLoserIsCancelled)
{
    using namespace asio::experimental::awaitable_operators;
    Runtime runtime;
    auto long_wait = []() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 1;
    };
    auto short_wait = []() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return 2;
    };

    // The other wait wins while the receiver lives; the abandoned receiver_gone() wait
    // leaves nothing behind, so a later drop still wakes a new one.
    auto [sender, receiver] = make_channel<int>(1);
    auto shared_sender = std::make_shared<ChannelSender<int>>(std::move(sender));
    auto first = [&]() -> asio::awaitable<std::size_t> {
        // With ||, the first wait to finish wins and the other is cancelled. The result is a
        // variant whose index names the winner: 0 for the left side, 1 for the right.
        auto result = co_await (short_wait() || shared_sender->receiver_gone());
        co_return result.index();
    };
    EXPECT_EQ(run_task(runtime, first(), 5s), 0u);
    EXPECT_TRUE(shared_sender->receiver_alive());

    // This timer runs for 30 seconds, far beyond the 5 given to run_task below, so the receiver
    // going away has to finish the task.
    auto second = runtime.spawn(
        [](std::shared_ptr<ChannelSender<int>> s, auto wait) -> asio::awaitable<std::size_t> {
            auto result = co_await (wait() || s->receiver_gone());
            co_return result.index();
        }(shared_sender, long_wait));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second.finished());
    receiver.close();
    auto join = [](TaskHandle<std::size_t> h) -> asio::awaitable<std::size_t> {
        co_return *co_await h.join();
    };
    EXPECT_EQ(run_task(runtime, join(second), 5s), 1u) << "receiver_gone() won";
    EXPECT_FALSE(shared_sender->receiver_alive());

    // Once gone, receiver_gone() completes at once.
    auto third = [&]() -> asio::awaitable<void> { co_await shared_sender->receiver_gone(); };
    run_task(runtime, third(), 5s);
}

TEST(Channel, AbortedReceiverLeavesTheChannelUsable)
{
    Runtime runtime;
    auto [sender, receiver] = make_channel<int>(2);
    // Takes a pointer so that the receiver stays with the test: aborting the task ends the
    // coroutine but leaves the receiver in place for the second half.
    auto wait = [](ChannelReceiver<int>* r) -> asio::awaitable<void> {
        (void)co_await r->receive();
    };
    auto waiting = runtime.spawn(wait(&receiver));
    std::this_thread::sleep_for(20ms);
    waiting.abort();
    auto join = [](TaskHandle<void> h) -> asio::awaitable<bool> {
        auto r = co_await h.join();
        co_return !r && r.error().aborted;
    };
    EXPECT_TRUE(run_task(runtime, join(waiting), 5s));

    auto body = [&]() -> asio::awaitable<std::optional<int>> {
        // The abandoned wait must not swallow the next item, so 7 has to reach the new receive().
        // Capacity 2 lets this send finish before anyone reads.
        EXPECT_TRUE(co_await sender.send(7));
        co_return co_await receiver.receive();
    };
    EXPECT_EQ(run_task(runtime, body(), 5s), 7);
}

} // namespace
} // namespace wh::platform
