#include "platform/memory.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace wh::platform {

namespace {

std::size_t huge_page_size()
{
    static const std::size_t size = [] {
        std::size_t bytes = 0;
        std::ifstream("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size") >> bytes;
        // Without transparent huge pages (or with a size we cannot make sense of) nothing is
        // asked for.
        return std::has_single_bit(bytes) ? bytes : 0;
    }();
    return size;
}

void advise_huge(std::uintptr_t first, std::uintptr_t last)
{
    // Only a hint: where the system has no huge page to give, small ones come as before.
    if (last > first)
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Blocks of a megabyte and more (a large message's copies on its way to the screen, a long
// answer's text) come from one stretch of address space shared by every thread. glibc keeps
// what a thread frees in that thread's own arena, and grows an arena a page at a time as it
// is used, so a thread's first large piece of work faulted its pages in one by one, and every
// task thread had to do so for itself. Here a block freed on one thread serves the next
// request on any other, and each block asks for huge pages where it fills them: a fault brings
// 2 MB.
//
// Blocks are whole granules of 2 MB at granule boundaries; free ones merge with their free
// neighbours. When the stretch has no room a request goes to malloc as before.
class LargeBlocks {
public:
    static constexpr std::size_t granule = std::size_t(2) << 20;
    static constexpr std::size_t smallest = std::size_t(1) << 20;
    static constexpr std::size_t largest = std::size_t(64) << 20;
    static constexpr std::size_t stretch = std::size_t(512) << 20;
    // Once free blocks may hold more pages than this, they all go back to the system.
    static constexpr std::size_t kept_free = std::size_t(128) << 20;

    static LargeBlocks& instance()
    {
        // Never destroyed: memory may be freed while the program exits.
        alignas(LargeBlocks) static unsigned char storage[sizeof(LargeBlocks)];
        static LargeBlocks* blocks = new (storage) LargeBlocks;
        return *blocks;
    }

    static bool in_use() { return base_.load(std::memory_order_acquire) != nullptr; }

    static bool holds(const void* pointer)
    {
        const char* base = base_.load(std::memory_order_acquire);
        const char* at = static_cast<const char*>(pointer);
        return base && at >= base && at < base + stretch;
    }

    void* take(std::size_t size)
    {
        const char* base = base_.load(std::memory_order_acquire);
        if (!base)
            return nullptr;
        const auto wanted = static_cast<std::uint32_t>((size + granule - 1) / granule);
        std::lock_guard lock(mutex_);
        // The smallest free block that fits, split when larger.
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it)
            if (it->granules >= wanted && (best == free_.end() || it->granules < best->granules))
                best = it;
        std::uint32_t first;
        if (best != free_.end()) {
            first = best->first;
            kept_granules_ -= std::min(kept_granules_, std::size_t(wanted));
            if (best->granules == wanted) {
                free_.erase(best);
            } else {
                best->first += wanted;
                best->granules -= wanted;
            }
        } else {
            // At the end of the stretch in use, past any free block there.
            std::uint32_t end = used_;
            if (!free_.empty() && free_.back().first + free_.back().granules == used_) {
                end = free_.back().first;
                kept_granules_ -= std::min(kept_granules_, std::size_t(free_.back().granules));
                free_.pop_back();
            }
            if (end + wanted > stretch / granule) {
                if (end != used_)
                    give_back_locked(end, used_ - end);
                return nullptr;
            }
            first = end;
            used_ = end + wanted;
        }
        lengths_[first] = wanted;
        char* block = const_cast<char*>(base) + std::size_t(first) * granule;
        advise_pages(block, wanted, size);
        return block;
    }

    void give_back(void* pointer)
    {
        const char* base = base_.load(std::memory_order_relaxed);
        const auto first =
            static_cast<std::uint32_t>((static_cast<const char*>(pointer) - base) / granule);
        std::lock_guard lock(mutex_);
        const std::uint32_t granules = std::exchange(lengths_[first], 0);
        if (granules == 0)
            return; // not a block's start: nothing this pool handed out
        give_back_locked(first, granules);
        if (kept_granules_ * granule > kept_free)
            release_free_locked();
    }

    // Hands the pages of every free block back to the system; the blocks stay for reuse.
    void release_free()
    {
        std::lock_guard lock(mutex_);
        release_free_locked();
    }

private:
    struct Free {
        std::uint32_t first;
        std::uint32_t granules;
    };

    LargeBlocks()
    {
        void* mapped = mmap(nullptr, stretch + granule, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED)
            return; // every request then goes to malloc
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const auto aligned = (start + granule - 1) / granule * granule;
        if (aligned > start)
            munmap(mapped, aligned - start);
        if (const auto tail = start + granule - aligned; tail > 0)
            munmap(reinterpret_cast<void*>(aligned + stretch), tail);
        lengths_.assign(stretch / granule, 0);
        base_.store(reinterpret_cast<char*>(aligned), std::memory_order_release);
    }

    // Huge pages for the granules a block fills, small ones for a last granule it uses less
    // than half of: a huge page is zeroed whole on its first touch, and a 2.1 MB text would
    // otherwise have 4 MB zeroed for it. Only a hint, and one that pages already there ignore.
    static void advise_pages(char* block, std::uint32_t granules, std::size_t size)
    {
        if (huge_page_size() == 0)
            return;
        const std::size_t tail = size - std::size_t(granules - 1) * granule;
        const bool small_tail = tail <= granule / 2;
        const std::size_t huge = std::size_t(granules - (small_tail ? 1 : 0)) * granule;
        if (huge > 0)
            (void)madvise(block, huge, MADV_HUGEPAGE);
        if (small_tail)
            (void)madvise(block + huge, granule, MADV_NOHUGEPAGE);
    }

    // Adds [first, first + granules) to the free blocks, merged with free neighbours.
    void give_back_locked(std::uint32_t first, std::uint32_t granules)
    {
        kept_granules_ += granules;
        auto next = std::ranges::lower_bound(free_, first, {}, &Free::first);
        if (next != free_.begin()) {
            auto before = std::prev(next);
            if (before->first + before->granules == first) {
                before->granules += granules;
                if (next != free_.end() && before->first + before->granules == next->first) {
                    before->granules += next->granules;
                    free_.erase(next);
                }
                return;
            }
        }
        if (next != free_.end() && first + granules == next->first) {
            next->first = first;
            next->granules += granules;
            return;
        }
        free_.insert(next, Free{first, granules});
    }

    void release_free_locked()
    {
        char* base = base_.load(std::memory_order_relaxed);
        for (const auto& block : free_)
            (void)madvise(base + std::size_t(block.first) * granule,
                          std::size_t(block.granules) * granule, MADV_DONTNEED);
        kept_granules_ = 0;
    }

    static inline std::atomic<char*> base_{nullptr};
    std::mutex mutex_;
    std::uint32_t used_ = 0;
    // An upper bound on the free granules whose pages may still be there.
    std::size_t kept_granules_ = 0;
    std::vector<std::uint32_t> lengths_; // by granule: the length of the block starting there
    std::vector<Free> free_;             // by first granule
};

[[maybe_unused]] void* allocate(std::size_t size)
{
    if (size >= LargeBlocks::smallest && size <= LargeBlocks::largest)
        if (void* block = LargeBlocks::instance().take(size))
            return block;
    for (;;) {
        if (void* memory = std::malloc(size ? size : 1))
            return memory;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

[[maybe_unused]] void deallocate(void* pointer) noexcept
{
    if (LargeBlocks::holds(pointer))
        LargeBlocks::instance().give_back(pointer);
    else
        std::free(pointer);
}

} // namespace

void keep_freed_memory()
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

void return_free_memory()
{
    malloc_trim(0);
    if (LargeBlocks::in_use())
        LargeBlocks::instance().release_free();
}

bool held_in_large_blocks(const void* pointer)
{
    return LargeBlocks::holds(pointer);
}

void prefer_huge_pages(void* data, std::size_t bytes)
{
    const std::size_t huge = huge_page_size();
    if (huge == 0 || bytes < huge)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    advise_huge((start + huge - 1) / huge * huge, (start + bytes) / huge * huge);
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

// Every executable linked with this file gets its `new` and `delete` from here; the other forms
// (arrays, nothrow) reach these through the C++ library's own definitions. Builds checked by a
// memory sanitizer keep its own, which track every block.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define WH_SANITIZED_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WH_SANITIZED_MEMORY 1
#endif

#ifndef WH_SANITIZED_MEMORY
void* operator new(std::size_t size)
{
    return wh::platform::allocate(size);
}

void operator delete(void* pointer) noexcept
{
    wh::platform::deallocate(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept
{
    wh::platform::deallocate(pointer);
}
#endif
