#pragma once
// A counting semaphore for tasks: waiting for a permit suspends the task instead of blocking a
// thread, and waiters get permits in the order they asked.
//
//   AsyncSemaphore loads(6);
//   auto permit = co_await loads.acquire();   // given back when `permit` is destroyed
//
// The semaphore must outlive every permit and waiter.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace wh::platform {

class AsyncSemaphore {
public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release();

    private:
        friend class AsyncSemaphore;
        explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
        AsyncSemaphore* owner_ = nullptr;
    };

    explicit AsyncSemaphore(std::size_t permits);
    ~AsyncSemaphore();
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    asio::awaitable<Permit> acquire();
    // Permits not handed out right now.
    std::size_t available() const;

private:
    struct State;
    std::unique_ptr<State> state_;

    void give_back();
};

} // namespace wh::platform
