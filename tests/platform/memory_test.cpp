/*
 * Checks where memory from operator new comes from: the shared stretch for large blocks, or
 * malloc. The tests go from the size limits and reuse between threads, through random load on
 * eight threads, to asking for more than the stretch holds. Each test frees its blocks before it
 * ends, and has to, since a later one needs the entire stretch free.
 */
#include "platform/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

using wh::platform::held_in_large_blocks;

namespace {

constexpr std::size_t MB = std::size_t(1) << 20;

// A block from `new`, freed with `delete` when it goes.
struct Block {
    explicit Block(std::size_t n) : size(n), data(static_cast<char*>(::operator new(n))) {}
    ~Block() { ::operator delete(data); }
    // A copy would free the same memory a second time.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    std::size_t size;
    char* data;
};

} // namespace

TEST(PlatformMemory, LargeBlocksComeFromOneStretchThatEveryThreadShares)
{
    // Which sizes are held there, and which go to malloc.
    const std::pair<std::size_t, bool> sizes[] = {{64 * 1024, false}, {MB - 1, false},
                                                  {MB, true},        {5 * MB / 2, true},
                                                  {64 * MB, true},   {64 * MB + 1, false}};
    // The range includes both ends: exactly 1 MB and exactly 64 MB are held, one byte less or more
    // is not.
    for (auto [size, held] : sizes) {
        Block block(size);
        block.data[0] = 1;
        block.data[size - 1] = 2;
        EXPECT_EQ(held_in_large_blocks(block.data), held) << size;
    }

    // A block freed on one thread is the one the next request of its size gets on another.
    const void* freed = nullptr;
    // The join makes sure the string is freed before the second thread asks. The address is only
    // compared afterwards, never read through.
    std::thread([&] {
        std::string text(3 * MB, 'a');
        freed = text.data();
    }).join();
    std::thread([&] {
        std::string text(3 * MB, 'b');
        EXPECT_EQ(static_cast<const void*>(text.data()), freed);
        EXPECT_EQ(text.find_first_not_of('b'), std::string::npos);
    }).join();

    // Memory handed back to the system leaves the blocks usable.
    {
        // The string goes at the end of this scope, so there is a free block to hand back.
        std::string text(4 * MB, 'c');
    }
    wh::platform::return_free_memory();
    std::string again(4 * MB, 'd');
    EXPECT_TRUE(held_in_large_blocks(again.data()));
    EXPECT_EQ(again.find_first_not_of('d'), std::string::npos);
}

TEST(PlatformMemory, LargeBlocksNeverOverlapUnderManyThreadsAndMergeWhenFreed)
{
    std::mutex mutex;
    std::map<std::uintptr_t, std::uintptr_t> live; // start -> end
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<std::unique_ptr<Block>> held;
            for (int i = 0; i < 120; ++i) {
                // With at most three blocks per thread, each under 5 MB, the eight threads
                // together stay below 120 MB.
                if (held.size() == 3 || (!held.empty() && random() % 3 == 0)) {
                    auto& block = held[random() % held.size()];
                    {
                        std::lock_guard lock(mutex);
                        // The entry goes before the memory does. The other way round, another
                        // thread could get the address while it is still listed and report a false
                        // overlap.
                        live.erase(reinterpret_cast<std::uintptr_t>(block->data));
                    }
                    // Moving the last block here frees the chosen one. If the chosen block is the
                    // last, it stays as it is and pop_back frees it.
                    block = std::move(held.back());
                    held.pop_back();
                    continue;
                }
                auto block = std::make_unique<Block>(MB + random() % (4 * MB));
                const char mark = static_cast<char>('A' + t);
                std::memset(block->data, mark, block->size);
                const auto start = reinterpret_cast<std::uintptr_t>(block->data);
                {
                    std::lock_guard lock(mutex);
                    // Listed blocks don't overlap each other, so checking the nearest neighbour on
                    // each side is enough.
                    auto next = live.lower_bound(start);
                    if (next != live.end()) {
                        EXPECT_LE(start + block->size, next->first);
                    }
                    if (next != live.begin()) {
                        EXPECT_LE(std::prev(next)->second, start);
                    }
                    live[start] = start + block->size;
                }
                // Nothing else wrote into it meanwhile.
                std::this_thread::yield();
                EXPECT_EQ(block->data[0], mark);
                EXPECT_EQ(block->data[block->size / 2], mark);
                EXPECT_EQ(block->data[block->size - 1], mark);
                held.push_back(std::move(block));
            }
            // The lock is released before held is destroyed, so these entries too are gone before
            // their memory is freed.
            std::lock_guard lock(mutex);
            for (auto& block : held)
                live.erase(reinterpret_cast<std::uintptr_t>(block->data));
        });
    for (auto& thread : threads)
        thread.join();

    // Everything is free again and merged into one: the stretch (512 MB) holds eight of the
    // largest blocks.
    std::vector<std::unique_ptr<Block>> largest;
    for (int i = 0; i < 8; ++i) {
        largest.push_back(std::make_unique<Block>(64 * MB));
        EXPECT_TRUE(held_in_large_blocks(largest.back()->data));
    }
}

TEST(PlatformMemory, RequestsBeyondTheStretchGoToMalloc)
{
    std::vector<std::unique_ptr<Block>> blocks;
    int held = 0;
    // Twelve blocks of 64 MB make 768 MB, more than the stretch, so some must come from malloc.
    for (int i = 0; i < 12; ++i) {
        blocks.push_back(std::make_unique<Block>(64 * MB));
        auto& block = *blocks.back();
        block.data[0] = 'x';
        block.data[block.size - 1] = 'y';
        held += held_in_large_blocks(block.data);
    }
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 12);
    for (const auto& block : blocks)
        EXPECT_EQ(block->data[0] + block->data[block->size - 1], 'x' + 'y');
    blocks.clear();
    Block after(64 * MB);
    // Space in the stretch is usable again once the blocks are freed.
    EXPECT_TRUE(held_in_large_blocks(after.data));
}
