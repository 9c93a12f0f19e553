#pragma once
// A broadcast channel: every receiver sees every value sent after it subscribed, in order.
//
//   auto sender = BroadcastSender<Event>(256);
//   auto receiver = sender.subscribe();
//   sender.send(event);                         // never waits; 0 receivers: dropped
//   auto next = co_await receiver.recv();       // std::expected<Event, RecvError>
//
// The channel keeps at most `capacity` values. A receiver that falls more than `capacity`
// values behind loses the oldest: its next recv() fails once with RecvError::lagged and the
// number of values it missed, and later receives continue with the oldest value still held.
// (With capacity 256, a receiver 300 values behind reports 44 missed, then gets the newest 256.)
// After every sender is gone, receivers get what is left and then RecvError::closed.
//
// Values are copied to each receiver (the last reader gets the stored one moved), so T must be
// copyable. Senders may be copied and used from any thread. A receiver belongs to one task at a
// time; copying it gives an independent receiver at the same position. Dropping a receiver
// releases its claim on the values it had not read.

#include "platform/async_waiter.hpp"

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace wh::platform {

struct RecvError {
    enum class Kind { lagged, closed };
    Kind kind;
    // For lagged: how many values were lost.
    std::uint64_t missed = 0;

    static RecvError lagged(std::uint64_t missed) { return {Kind::lagged, missed}; }
    static RecvError closed() { return {Kind::closed, 0}; }
};

namespace detail {

// The type-independent half of a channel: counts, sequence numbers and waiting receivers.
class BroadcastCore {
public:
    explicit BroadcastCore(std::size_t capacity);

    // Suspends until a value at or after `position` exists or every sender is gone.
    asio::awaitable<void> wait_past(std::uint64_t position);
    // Resumes every waiting receiver; called with `mutex` held.
    void wake_all_locked();
    // Sequence number of the oldest value still held; called with `mutex` held.
    std::uint64_t oldest_locked() const { return next_seq > capacity ? next_seq - capacity : 0; }

    std::mutex mutex; // guards everything here and the value ring of the derived state
    const std::size_t capacity;
    std::uint64_t next_seq = 0; // sequence number the next sent value gets
    std::size_t senders = 0;
    std::size_t receivers = 0;

private:
    std::vector<WaiterPtr> waiters_;
};

template <class T> struct BroadcastState : BroadcastCore {
    struct Slot {
        std::optional<T> value;
        // Receivers that still have to read this value.
        std::size_t unread = 0;
    };

    explicit BroadcastState(std::size_t capacity) : BroadcastCore(capacity), ring(capacity) {}

    Slot& slot(std::uint64_t seq) { return ring[seq % capacity]; }

    // Adds `delta` readers to every held value from `position` on; called with `mutex` held.
    void claim_locked(std::uint64_t position, int delta)
    {
        for (auto seq = std::max(position, oldest_locked()); seq < next_seq; ++seq) {
            auto& s = slot(seq);
            s.unread = static_cast<std::size_t>(static_cast<long long>(s.unread) + delta);
            if (s.unread == 0) {
                s.value.reset();
            }
        }
    }

    std::vector<Slot> ring;
};

} // namespace detail

template <class T> class BroadcastReceiver;

template <class T> class BroadcastSender {
public:
    // Makes a new channel holding at most `capacity` values (at least one).
    explicit BroadcastSender(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity > 0 ? capacity : 1))
    {
        state_->senders = 1;
    }

    BroadcastSender(const BroadcastSender& other) : state_(other.state_)
    {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept
    {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender()
    {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->wake_all_locked();
        }
    }

    // Stores the value for every current receiver and returns how many there are. Never waits;
    // with no receiver the value is dropped and 0 is returned.
    std::size_t send(T value) const
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) {
            return 0;
        }
        auto& s = state_->slot(state_->next_seq);
        s.value = std::move(value);
        s.unread = state_->receivers;
        ++state_->next_seq;
        state_->wake_all_locked();
        return state_->receivers;
    }

    // A new receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    std::size_t receiver_count() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T> class BroadcastReceiver {
public:
    using Result = std::expected<T, RecvError>;

    BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), position_(0)
    {
        std::lock_guard lock(state_->mutex);
        position_ = other.position_;
        ++state_->receivers;
        state_->claim_locked(position_, +1);
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), position_(other.position_)
    {
    }
    BroadcastReceiver& operator=(BroadcastReceiver other) noexcept
    {
        std::swap(state_, other.state_);
        std::swap(position_, other.position_);
        return *this;
    }
    ~BroadcastReceiver()
    {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
        state_->claim_locked(position_, -1);
    }

    // The next value, a lag report, or closed; suspends while there is nothing to report.
    asio::awaitable<Result> recv()
    {
        for (;;) {
            if (auto result = try_recv()) {
                co_return std::move(*result);
            }
            co_await state_->wait_past(position_);
        }
    }

    // Like recv() but never waits: nullopt when there is nothing new yet.
    std::optional<Result> try_recv()
    {
        std::lock_guard lock(state_->mutex);
        if (position_ < state_->next_seq) {
            const auto oldest = state_->oldest_locked();
            if (position_ < oldest) {
                const auto missed = oldest - position_;
                position_ = oldest;
                return Result(std::unexpect, RecvError::lagged(missed));
            }
            auto& s = state_->slot(position_++);
            if (--s.unread == 0) {
                Result result(std::move(*s.value));
                s.value.reset();
                return result;
            }
            return Result(*s.value);
        }
        if (state_->senders == 0) {
            return Result(std::unexpect, RecvError::closed());
        }
        return std::nullopt;
    }

private:
    friend class BroadcastSender<T>;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
        : state_(std::move(state))
    {
        std::lock_guard lock(state_->mutex);
        position_ = state_->next_seq;
        ++state_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t position_ = 0;
};

} // namespace wh::platform
