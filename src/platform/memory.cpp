#include "platform/memory.hpp"

#include <cstdint>
#include <malloc.h>
#include <sys/mman.h>

namespace wh::platform {

void keep_freed_memory()
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

void return_free_memory()
{
    malloc_trim(0);
}

void prefault(void* data, std::size_t bytes)
{
    constexpr std::size_t page = 4096;
    constexpr std::size_t worth_it = 256 << 10;
    if (bytes < worth_it)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const auto first = (start + page - 1) / page * page;
    const auto last = (start + bytes) / page * page;
    // Only a hint: without MADV_POPULATE_WRITE (before Linux 5.14) the pages come one by one.
    if (last > first)
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

void reserve_prefaulted(std::string& text, std::size_t size)
{
    if (size <= text.capacity())
        return;
    text.reserve(size);
    prefault(text.data(), text.capacity());
}

} // namespace wh::platform
