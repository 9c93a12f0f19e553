#pragma once
// An asynchronous mutex for tasks: it may be held across co_await (a server session, for
// example), and waiting for it suspends the task instead of blocking a thread.
//
//   AsyncMutex m;
//   auto guard = co_await m.lock();   // released when `guard` is destroyed
//
// Fair: waiters get the lock in the order they asked for it; an unlock hands it straight to the
// oldest waiter, so a newcomer cannot overtake. A task aborted while waiting leaves the queue
// without taking the lock. Not recursive. The mutex must outlive every guard and waiter.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace wh::platform {

class AsyncMutex {
public:
    // Holds the lock while alive. Movable, not copyable.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        // Releases early; does nothing on an empty guard.
        void unlock();
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();

    // Takes the lock only when it is free and nobody waits for it.
    std::optional<Guard> try_lock();

private:
    struct State;
    std::unique_ptr<State> state_;

    void release();
};

// A value that is only reached through an AsyncMutex (for example an account's server session
// slot): lock() gives a guard that dereferences to the value.
template <class T> class AsyncGuarded {
public:
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock()
        {
            lock_.unlock();
            value_ = nullptr;
        }

    private:
        friend class AsyncGuarded;
        Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        AsyncMutex::Guard lock_;
        T* value_;
    };

    template <class... Args>
    explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...)
    {
    }

    asio::awaitable<Guard> lock()
    {
        auto lock = co_await mutex_.lock();
        co_return Guard(std::move(lock), &value_);
    }

    std::optional<Guard> try_lock()
    {
        if (auto lock = mutex_.try_lock()) {
            return Guard(std::move(*lock), &value_);
        }
        return std::nullopt;
    }

private:
    AsyncMutex mutex_;
    T value_;
};

} // namespace wh::platform
