#pragma once
// The injectable clock. Everything that stamps or compares times reads one of these instead of
// the system directly, so tests can pin and move time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace wh::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time: milliseconds since 1970-01-01 00:00 UTC.
    virtual std::int64_t now_ms() const = 0;
    // A monotonic reading for measuring elapsed time; unaffected by changes of the wall clock.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
};

// A clock that only moves when the test says so. Thread-safe.
class TestClock final : public Clock {
public:
    explicit TestClock(std::int64_t start_ms = 0) : wall_ns_(start_ms * kNsPerMs) {}

    std::int64_t now_ms() const override
    {
        const auto ns = wall_ns_.load();
        // Floor, so times before 1970 round towards the past like the system clock's.
        return ns >= 0 ? ns / kNsPerMs : -((-ns + kNsPerMs - 1) / kNsPerMs);
    }
    std::chrono::steady_clock::time_point steady_now() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load()));
    }

    // Sets the wall clock only (as if the user changed the system time).
    void set_ms(std::int64_t ms) { wall_ns_.store(ms * kNsPerMs); }
    // Moves both readings forward.
    void advance(std::chrono::nanoseconds by)
    {
        wall_ns_ += by.count();
        steady_ns_ += by.count();
    }

private:
    static constexpr std::int64_t kNsPerMs = 1'000'000;
    std::atomic<std::int64_t> wall_ns_;
    std::atomic<std::int64_t> steady_ns_{0};
};

// The process-wide system clock, for code that is handed no clock of its own.
std::shared_ptr<const Clock> system_clock();

} // namespace wh::platform
