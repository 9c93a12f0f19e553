#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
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

} // namespace wh::bench
