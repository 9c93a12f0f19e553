#pragma once
// Runs one coroutine on a Runtime from a plain test thread and waits for its result.

#include "platform/runtime.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

namespace wh::test {

// Spawns `task`, waits up to `timeout` and returns its value. A failure of the task is rethrown
// (the original exception when there is one); running out of time aborts the task and throws.
template <class T>
T run_task(platform::Runtime& runtime, asio::awaitable<T> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    using Result = std::expected<T, platform::TaskFailure>;
    auto handle = runtime.spawn(std::move(task));
    std::promise<Result> promise;
    auto future = promise.get_future();
    runtime.detach([](platform::TaskHandle<T> h, std::promise<Result> p) -> asio::awaitable<void> {
        p.set_value(co_await h.join());
    }(handle, std::move(promise)));
    if (future.wait_for(timeout) != std::future_status::ready) {
        handle.abort();
        throw std::runtime_error("The task did not finish in time.");
    }
    auto result = future.get();
    if (!result) {
        if (result.error().exception) {
            std::rethrow_exception(result.error().exception);
        }
        throw std::runtime_error(result.error().message);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

} // namespace wh::test
