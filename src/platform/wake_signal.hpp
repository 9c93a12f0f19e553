#pragma once
// A one-permit wake-up signal for a task that sleeps until someone has work for it.
//
// wake() leaves one permit when nobody waits (several wakes before a wait count once) or
// resumes the longest waiting task. wait() takes the permit or suspends until a wake.
// Thread-safe; wake() never blocks and may be called from any thread.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace wh::platform {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void wake();

    // Suspends until woken (returns at once, consuming the permit, when one is stored).
    asio::awaitable<void> wait();

    // Like wait(), but gives up after `timeout`: true when woken, false when the time ran out.
    // A wake that arrives after the timeout is kept as the permit for the next wait.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

private:
    struct State;
    std::shared_ptr<State> state_;

    static asio::awaitable<bool>
    wait_on(std::shared_ptr<State> state,
            std::optional<std::chrono::steady_clock::duration> timeout);
};

} // namespace wh::platform
