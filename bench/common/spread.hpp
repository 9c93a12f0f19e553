#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

namespace wh::bench {

// Median and 95th percentile (nearest rank) of a few timings, in seconds.
struct Spread {
    double median = 0;
    double p95 = 0;
};

inline Spread spread_of(std::vector<double> seconds)
{
    if (seconds.empty())
        return {};
    std::sort(seconds.begin(), seconds.end());
    const auto rank = static_cast<std::size_t>(
        std::max<double>(0, std::ceil(0.95 * static_cast<double>(seconds.size())) - 1));
    return {seconds[seconds.size() / 2], seconds[std::min(rank, seconds.size() - 1)]};
}

// The median of `runs` timings of `work`, in milliseconds; what `work` returns is kept, so the
// compiler cannot leave the work out.
inline double median_ms(int runs, const std::function<std::size_t()>& work)
{
    std::vector<double> times;
    volatile std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        sink = sink + work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace wh::bench
