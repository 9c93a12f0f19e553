// Every allocation of the process, counted. See counted_allocations.hpp.
#include "support/allocations/counted_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

// Both counters are atomic because any thread may allocate, and are constant-initialised, so they
// are ready for allocations made before `main`.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Adds the block's usable size, which can exceed the size asked for; `uncounted` subtracts the
// same measure, so the two balance.
void* counted(void* p)
{
    if (!p) {
        throw std::bad_alloc();
    }
    const auto now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    auto peak = peak_bytes.load();
    // A failed exchange reloads `peak`. With `now` at 500 and `peak` at 300, another thread
    // storing 600 ends the loop and keeps the higher value.
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void uncounted(void* p) noexcept
{
    if (p) {
        // The size must be read before the block is freed.
        live_bytes.fetch_sub(malloc_usable_size(p));
        std::free(p);
    }
}

} // namespace

namespace wh::test {

std::size_t live_allocated_bytes()
{
    return live_bytes.load();
}

PeakMeasure::PeakMeasure() : base(live_bytes.load())
{
    // Forgets earlier peaks. The peak is shared, so starting a second measure also restarts the
    // first one's.
    peak_bytes.store(base);
}

std::size_t PeakMeasure::growth() const
{
    return peak_bytes.load() - base;
}

} // namespace wh::test

void* operator new(std::size_t n)
{
    // `malloc(0)` may return null, which `counted` would report as out of memory.
    return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n)
{
    return counted(std::malloc(n == 0 ? 1 : n));
}
void* operator new(std::size_t n, std::align_val_t a)
{
    // Rounds the size up to a multiple of the alignment, a power of two: 100 bytes at 64 become
    // 163 & ~63 = 128.
    return counted(
        std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                            ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    return operator new(n, a);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    uncounted(p);
}
void operator delete[](void* p) noexcept
{
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    uncounted(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    // Memory from `aligned_alloc` is released with plain `free`, so the alignment is not needed.
    uncounted(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    uncounted(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    uncounted(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    uncounted(p);
}
