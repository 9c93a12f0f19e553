#pragma once
// A bounded single-producer, single-consumer channel between two tasks.
//
//   auto [sender, receiver] = make_channel<Item>(64);
//   bool delivered = co_await sender.send(item);   // waits for room; false: receiver is gone
//   std::optional<Item> next = co_await receiver.receive();   // nullopt: closed and empty
//
// Dropping (or closing) the sender closes the channel: the receiver still gets every item
// already queued, then nullopt. Dropping (or closing) the receiver discards what is queued and
// is noticed by the sender: a waiting or later send() returns false, and receiver_gone()
// completes. receiver_gone() is meant to race another wait, for example
//
//   using namespace asio::experimental::awaitable_operators;
//   auto first = co_await (read_next() || sender.receiver_gone());
//
// where the losing side is cancelled (a cancelled receiver_gone() leaves nothing behind).
// Both ends are movable, not copyable; each belongs to one task at a time. Any end may be
// used or dropped from any thread.

#include "platform/async_waiter.hpp"

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace wh::platform {

namespace detail {

// The type-independent half of a channel: which ends are open and who waits for what.
class ChannelCore {
public:
    explicit ChannelCore(std::size_t capacity);

    // Each suspends until `ready` (called with `mutex` held) is true; `ready` is checked again
    // by the caller after the wait, as a wake may have been spent by then.
    asio::awaitable<void> wait_for_item(std::function<bool()> ready);
    asio::awaitable<void> wait_for_room(std::function<bool()> ready);
    asio::awaitable<void> wait_for_receiver_gone();

    // Called with `mutex` held.
    void wake_receiver_locked();
    void wake_sender_locked();
    void close_sender_locked();
    void close_receiver_locked();

    std::mutex mutex; // guards everything here and the queue of the derived state
    const std::size_t capacity;
    bool sender_open = true;
    bool receiver_open = true;

private:
    std::vector<WaiterPtr> receiver_waiters_;
    std::vector<WaiterPtr> sender_waiters_;
    std::vector<WaiterPtr> gone_waiters_;
};

template <class T> struct ChannelState : ChannelCore {
    explicit ChannelState(std::size_t capacity) : ChannelCore(capacity) {}
    std::deque<T> items;
};

} // namespace detail

template <class T> class ChannelSender {
public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state))
    {
    }
    ChannelSender(ChannelSender&&) noexcept = default;
    ChannelSender& operator=(ChannelSender&& other) noexcept
    {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChannelSender(const ChannelSender&) = delete;
    ChannelSender& operator=(const ChannelSender&) = delete;
    ~ChannelSender() { close(); }

    // Queues `value`, waiting while the channel is full. False (and `value` dropped) when the
    // receiver is gone or this sender was closed.
    asio::awaitable<bool> send(T value) { return send_on(state_, std::move(value)); }

    // Completes once the receiver is gone (at once when it already is). Cancellable.
    asio::awaitable<void> receiver_gone() { return gone_on(state_); }

    // True while the receiver exists.
    bool receiver_alive() const
    {
        if (!state_) {
            return false;
        }
        std::lock_guard lock(state_->mutex);
        return state_->receiver_open;
    }

    // Closes the channel for sending; the receiver still gets what is queued.
    void close()
    {
        if (auto state = std::exchange(state_, nullptr)) {
            std::lock_guard lock(state->mutex);
            state->close_sender_locked();
        }
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;

    static asio::awaitable<void> gone_on(std::shared_ptr<detail::ChannelState<T>> state)
    {
        if (state) {
            co_await state->wait_for_receiver_gone();
        }
    }

    static asio::awaitable<bool> send_on(std::shared_ptr<detail::ChannelState<T>> state, T value)
    {
        if (!state) {
            co_return false;
        }
        auto ready = [&state] {
            return !state->receiver_open || !state->sender_open ||
                   state->items.size() < state->capacity;
        };
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_open || !state->sender_open) {
                    co_return false;
                }
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(value));
                    state->wake_receiver_locked();
                    co_return true;
                }
            }
            co_await state->wait_for_room(ready);
        }
    }
};

template <class T> class ChannelReceiver {
public:
    ChannelReceiver() = default;
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state))
    {
    }
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept
    {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { close(); }

    // The next item, waiting while the channel is empty; nullopt once the sender is gone and
    // every queued item was received (or after close()).
    asio::awaitable<std::optional<T>> receive() { return receive_on(state_); }

    // The next item if one is queued, without waiting.
    std::optional<T> try_receive()
    {
        if (!state_) {
            return std::nullopt;
        }
        std::lock_guard lock(state_->mutex);
        return take_locked(*state_);
    }

    // Gives up the channel: queued items are dropped and the sender learns it is gone.
    void close()
    {
        if (auto state = std::exchange(state_, nullptr)) {
            std::deque<T> dropped;
            std::lock_guard lock(state->mutex);
            dropped.swap(state->items);
            state->close_receiver_locked();
        }
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;

    static std::optional<T> take_locked(detail::ChannelState<T>& state)
    {
        if (state.items.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(state.items.front()));
        state.items.pop_front();
        state.wake_sender_locked();
        return item;
    }

    static asio::awaitable<std::optional<T>>
    receive_on(std::shared_ptr<detail::ChannelState<T>> state)
    {
        if (!state) {
            co_return std::nullopt;
        }
        auto ready = [&state] {
            return !state->items.empty() || !state->sender_open || !state->receiver_open;
        };
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (auto item = take_locked(*state)) {
                    co_return item;
                }
                if (!state->sender_open || !state->receiver_open) {
                    co_return std::nullopt;
                }
            }
            co_await state->wait_for_item(ready);
        }
    }
};

// A new channel holding at most `capacity` items (at least one).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

} // namespace wh::platform
