#pragma once
// What the benchmarks that go through the command layer share: running a task to its end and
// opening the application state over a work folder in test-only mode.

#include "api/state/build_app_state.hpp"
#include "platform/runtime.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <memory>

namespace wh::bench {

// Runs `task` on `runtime` and waits for it; a task that fails ends the run.
template <class T> T run(platform::Runtime& runtime, asio::awaitable<T> task)
{
    auto handle = runtime.spawn(std::move(task));
    std::promise<std::expected<T, platform::TaskFailure>> promise;
    auto future = promise.get_future();
    runtime.detach(
        [](platform::TaskHandle<T> h,
           std::promise<std::expected<T, platform::TaskFailure>> p) -> asio::awaitable<void> {
            p.set_value(co_await h.join());
        }(handle, std::move(promise)));
    auto result = future.get();
    if (!result) {
        fmt::print(stderr, "task failed: {}\n", result.error().message);
        std::exit(1);
    }
    return std::move(*result);
}

inline std::shared_ptr<api::AppState> open_state(const std::filesystem::path& work,
                                                 platform::Runtime& runtime)
{
    api::AppStateInputs in;
    in.test_mode.test_only = true;
    in.test_mode.throwaway_directory = work / "throwaway";
    in.data_folder = work;
    in.download_folder = work / "Downloads";
    in.runtime = &runtime;
    auto built = api::build_app_state(std::move(in));
    if (!built) {
        fmt::print(stderr, "opening the state failed: {}\n", built.error().message);
        std::exit(1);
    }
    return *built;
}

} // namespace wh::bench
