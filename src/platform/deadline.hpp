#pragma once
// Racing one asynchronous stream operation (a read or a write that reports an error and a byte
// count) against a steady timer, for protocol steps that must finish in time.

#include <asio/awaitable.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <system_error>
#include <utility>

namespace wh::platform {

struct TimedIo {
    std::error_code error;
    std::size_t bytes = 0;
    bool timed_out = false; // the timer won; the operation was cancelled
};

// `op` takes a completion token and starts the operation with it.
template <class Op>
asio::awaitable<TimedIo> before_deadline(Op op, std::chrono::steady_clock::time_point deadline)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    auto [order, ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            [&](auto token) { return std::move(op)(token); },
            [&](auto token) { return timer.async_wait(token); })
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    TimedIo result;
    result.error = ec;
    result.bytes = n;
    result.timed_out = order[0] == 1;
    co_return result;
}

} // namespace wh::platform
