#pragma once
// Counts every byte the process takes through `new`, for tests that bound what hostile or large
// input may cost in memory. Only a test that adds counted_allocations.cpp to its sources counts:
// the file replaces the global `new` and `delete` of the whole program.

#include <cstddef>

namespace wh::test {

inline constexpr std::size_t mib = std::size_t{1} << 20;

// Bytes handed out by `new` and not yet given back.
std::size_t live_allocated_bytes();

// The most the process held above what it held when the measure began.
class PeakMeasure {
public:
    PeakMeasure();
    std::size_t growth() const;

    const std::size_t base;
};

} // namespace wh::test
