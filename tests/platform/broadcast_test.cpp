/*
 * Exercises a broadcast channel from both ends: what a receiver reads after falling behind, where
 * a subscription starts, when the channel closes and when values are let go. The single-threaded
 * tests poll with try_recv(), whose outer optional is empty when nothing is waiting and whose
 * inner result holds a value or a RecvError. The last two call recv() inside runtime tasks while
 * plain threads send; there the receivers subscribe before the producers start, and dropping the
 * last sender ends the receive loops.
 */
#include "platform/broadcast.hpp"
#include "platform/runtime.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace wh::platform {
namespace {

using namespace std::chrono_literals;
using test::run_task;

TEST(Broadcast, LaggingReceiverReportsWhatItMissedThenGetsTheNewest)
{
    BroadcastSender<int> sender(256);
    auto receiver = sender.subscribe();
    // Sending 300 values through a ring of 256 overwrites the oldest 300 - 256 = 44, so 0 to 43
    // are lost. The lag is reported once, then reading resumes at 44.
    for (int i = 0; i < 300; ++i) {
        sender.send(i);
    }
    auto first = receiver.try_recv();
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->has_value());
    EXPECT_EQ(first->error().kind, RecvError::Kind::lagged);
    EXPECT_EQ(first->error().missed, 44u);
    for (int expected = 44; expected < 300; ++expected) {
        auto next = receiver.try_recv();
        ASSERT_TRUE(next && next->has_value()) << "at " << expected;
        ASSERT_EQ(**next, expected);
    }
    EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST(Broadcast, ExactlyFullIsNotALag)
{
    BroadcastSender<int> sender(4);
    auto receiver = sender.subscribe();
    // Four values fill the ring without overwriting any, so the first read is 0 and not a lag
    // report.
    for (int i = 0; i < 4; ++i) {
        sender.send(i);
    }
    EXPECT_EQ(**receiver.try_recv(), 0);
}

TEST(Broadcast, ReceiversSeeOnlyWhatWasSentAfterThey)
{
    BroadcastSender<int> sender(8);
    EXPECT_EQ(sender.send(1), 0u) << "nobody listens: dropped";
    auto early = sender.subscribe();
    EXPECT_EQ(sender.send(2), 1u);
    auto late = sender.subscribe();
    auto clone = early; // same position as `early`
    // send() returns how many receivers the value is for: early, late and clone make 3.
    EXPECT_EQ(sender.send(3), 3u);

    EXPECT_EQ(**early.try_recv(), 2);
    EXPECT_EQ(**early.try_recv(), 3);
    EXPECT_EQ(**clone.try_recv(), 2);
    EXPECT_EQ(**clone.try_recv(), 3);
    EXPECT_EQ(**late.try_recv(), 3);
    EXPECT_FALSE(late.try_recv().has_value());
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceDrained)
{
    auto sender = std::make_unique<BroadcastSender<int>>(8);
    auto receiver = sender->subscribe();
    // The copy is a sender in its own right, so resetting the original leaves the channel open
    // until the copy goes too.
    auto copy = std::make_unique<BroadcastSender<int>>(*sender);
    sender->send(7);
    sender.reset();
    EXPECT_EQ(**receiver.try_recv(), 7);
    EXPECT_FALSE(receiver.try_recv().has_value()) << "a sender is alive: nothing yet, not closed";
    copy.reset();
    auto closed = receiver.try_recv();
    ASSERT_TRUE(closed && !closed->has_value());
    EXPECT_EQ(closed->error().kind, RecvError::Kind::closed);
}

// Values are released as soon as no receiver still needs them, dropping receivers included.
TEST(Broadcast, DroppedReceiverReleasesUnreadValues)
{
    BroadcastSender<std::shared_ptr<int>> sender(8);
    auto reader = sender.subscribe();
    auto idle = std::make_unique<BroadcastReceiver<std::shared_ptr<int>>>(sender.subscribe());
    auto value = std::make_shared<int>(5);
    std::weak_ptr<int> watch = value;
    // Moving the pointer in leaves the test without a reference of its own, so watch expires
    // exactly when the channel lets go of the value.
    sender.send(std::move(value));
    EXPECT_EQ(***reader.try_recv(), 5);
    EXPECT_FALSE(watch.expired()) << "the idle receiver has not read it yet";
    idle.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndOnClose)
{
    Runtime runtime;
    auto sender = std::make_unique<BroadcastSender<int>>(8);
    auto receiver = sender->subscribe();
    // The receiver is a parameter, not a capture, because the lambda object dies at the end of
    // this statement while the coroutine frame keeps its parameters.
    auto waiting = runtime.spawn([](BroadcastReceiver<int> r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto next = co_await r.recv();
            if (!next) {
                // Five values fit in the ring of 8, so a lag cannot happen and an error here has
                // to be the close.
                EXPECT_EQ(next.error().kind, RecvError::Kind::closed);
                co_return got;
            }
            got.push_back(*next);
        }
    }(receiver));
    std::thread producer([&] {
        for (int i = 0; i < 5; ++i) {
            sender->send(i);
            std::this_thread::yield();
        }
        sender.reset();
    });
    auto got = run_task(runtime, waiting.join());
    producer.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Several threads send while several tasks receive through a small ring: every receiver sees
// each sender's values in order, and what it got plus what it was told it missed is everything.
TEST(Broadcast, StressManySendersAndReceivers)
{
    constexpr int kSenders = 4;
    constexpr int kPerSender = 5000;
    struct Tally {
        std::uint64_t received = 0;
        std::uint64_t missed = 0;
        bool in_order = true;
    };
    Runtime runtime(RuntimeOptions{.task_threads = 4});
    auto sender = std::make_unique<BroadcastSender<std::pair<int, int>>>(64);
    std::vector<TaskHandle<Tally>> receivers;
    for (int r = 0; r < 3; ++r) {
        receivers.push_back(
            runtime.spawn([](BroadcastReceiver<std::pair<int, int>> rx) -> asio::awaitable<Tally> {
                Tally tally;
                // Last sequence number seen from each sender. Gaps are allowed, since a lag skips
                // values, but an equal or lower number means a repeat or a reordering.
                std::map<int, int> last;
                for (;;) {
                    auto next = co_await rx.recv();
                    if (!next) {
                        if (next.error().kind == RecvError::Kind::closed) {
                            co_return tally;
                        }
                        tally.missed += next.error().missed;
                        continue;
                    }
                    auto [from, seq] = *next;
                    auto it = last.find(from);
                    if (it != last.end() && it->second >= seq) {
                        tally.in_order = false;
                    }
                    last[from] = seq;
                    ++tally.received;
                }
            }(sender->subscribe())));
    }
    std::vector<std::thread> producers;
    for (int s = 0; s < kSenders; ++s) {
        producers.emplace_back([&sender, s] {
            BroadcastSender<std::pair<int, int>> mine(*sender);
            for (int i = 0; i < kPerSender; ++i) {
                mine.send({s, i});
            }
        });
    }
    for (auto& p : producers) {
        p.join();
    }
    // The producers read *sender to make their copies, so it may go only after they are joined.
    // With their copies gone too, this closes the channel and lets each receiver return its tally.
    sender.reset();
    for (auto& r : receivers) {
        auto tally = run_task(runtime, r.join());
        ASSERT_TRUE(tally.has_value());
        EXPECT_TRUE(tally->in_order);
        EXPECT_EQ(tally->received + tally->missed, std::uint64_t{kSenders * kPerSender});
    }
}

} // namespace
} // namespace wh::platform
