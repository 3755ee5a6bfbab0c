// The data heap below 4 GiB: placement, alignment, contents through resizes, coalescing,
// refused frees, chunks given back, and several threads at once.
#include "PalLowHeap.h"
#include "PalLowMap.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <random>
#include <thread>
#include <vector>

namespace {

bool Low(const void* p, size_t size) { return p != nullptr && pal::IsLowRange(p, size); }
bool Aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

TEST(PalLowHeap, BlocksLieBelow4GiBAndKeepTheirContentsThroughResizes) {
    const pal::lowheap::Stats before = pal::lowheap::GetStats();
    std::mt19937 random(7);
    std::vector<std::pair<unsigned char*, size_t>> blocks;
    for (int round = 0; round < 2000; ++round) {
        const size_t size = 1 + random() % (round % 50 == 0 ? 300000 : 600);
        auto* p = static_cast<unsigned char*>(pal::lowheap::Alloc(size));
        ASSERT_TRUE(Low(p, size)) << size;
        ASSERT_TRUE(Aligned(p));
        ASSERT_GE(pal::lowheap::UsableSize(p), size);
        memset(p, round & 0xFF, size);
        blocks.emplace_back(p, size);
        if (random() % 3 == 0) {
            // Resized: grown or shrunk, in place or moved, the common part stays.
            auto& [q, old] = blocks[random() % blocks.size()];
            const size_t resized = 1 + random() % 4000;
            const unsigned char fill = q[0];
            auto* r = static_cast<unsigned char*>(pal::lowheap::Realloc(q, resized));
            ASSERT_TRUE(Low(r, resized));
            for (size_t i = 0; i < std::min(old, resized); ++i) ASSERT_EQ(r[i], fill) << i;
            memset(r, fill, resized);
            q = r;
            old = resized;
        }
        if (random() % 2 == 0) {
            const size_t at = random() % blocks.size();
            for (size_t i = 0; i < blocks[at].second; ++i) {
                ASSERT_EQ(blocks[at].first[i], blocks[at].first[0]);
            }
            ASSERT_TRUE(pal::lowheap::Free(blocks[at].first));
            blocks.erase(blocks.begin() + static_cast<long>(at));
        }
    }
    for (auto& [p, size] : blocks) ASSERT_TRUE(pal::lowheap::Free(p));
    const pal::lowheap::Stats after = pal::lowheap::GetStats();
    EXPECT_EQ(after.usedBlocks, before.usedBlocks) << "nothing leaks";
    EXPECT_EQ(after.usedBytes, before.usedBytes);
}

TEST(PalLowHeap, FreedNeighboursMergeSoThatALargeBlockFitsWithoutGrowing) {
    std::vector<void*> small;
    for (int i = 0; i < 4000; ++i) small.push_back(pal::lowheap::Alloc(240));
    const size_t mapped = pal::lowheap::GetStats().mappedBytes;
    for (void* p : small) ASSERT_TRUE(pal::lowheap::Free(p));
#if !defined(__SANITIZE_ADDRESS__)  // there freed blocks wait in a quarantine first
    void* large = pal::lowheap::Alloc(4000 * 240);
    EXPECT_TRUE(Low(large, 4000 * 240));
    EXPECT_EQ(pal::lowheap::GetStats().mappedBytes, mapped);
    pal::lowheap::Free(large);
#else
    (void)mapped;
#endif
}

TEST(PalLowHeap, ForeignAndFreedAddressesAreRefused) {
    int onTheStack = 0;
    std::vector<char> fromMalloc(64);
    auto* p = static_cast<char*>(pal::lowheap::Alloc(100));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(pal::lowheap::Owns(p));
    for (void* foreign : {static_cast<void*>(&onTheStack), static_cast<void*>(fromMalloc.data()),
                          static_cast<void*>(p + 16), static_cast<void*>(p + 1), static_cast<void*>(nullptr)}) {
        EXPECT_FALSE(pal::lowheap::Owns(foreign));
        EXPECT_FALSE(pal::lowheap::Free(foreign));
        EXPECT_EQ(pal::lowheap::Realloc(foreign, 10), nullptr);
    }
    EXPECT_TRUE(pal::lowheap::Free(p));
    EXPECT_FALSE(pal::lowheap::Owns(p));
    EXPECT_FALSE(pal::lowheap::Free(p)) << "a second free";
    EXPECT_EQ(pal::lowheap::Alloc(0), nullptr);

    // Blocks swallowed by a free neighbour on either side are no longer blocks of their own.
    void* a = pal::lowheap::Alloc(200);
    void* b = pal::lowheap::Alloc(200);
    void* c = pal::lowheap::Alloc(200);
    void* guard = pal::lowheap::Alloc(200);
    ASSERT_TRUE(a && b && c && guard);
    EXPECT_TRUE(pal::lowheap::Free(a));
    EXPECT_TRUE(pal::lowheap::Free(c));
    EXPECT_TRUE(pal::lowheap::Free(b));  // merges with a before it and c behind it
    for (void* gone : {a, b, c}) {
        EXPECT_FALSE(pal::lowheap::Owns(gone));
        EXPECT_FALSE(pal::lowheap::Free(gone)) << "a second free of a merged block";
    }
    // Realloc growing into its free successor swallows that block too.
    void* grow = pal::lowheap::Alloc(100);
    void* after = pal::lowheap::Alloc(100);
    ASSERT_TRUE(grow && after);
    EXPECT_TRUE(pal::lowheap::Free(after));
    // In place where the successor is free (sanitizer builds hold freed blocks back and move).
    void* grown = pal::lowheap::Realloc(grow, 150);
    ASSERT_NE(grown, nullptr);
    EXPECT_FALSE(pal::lowheap::Free(after));
    EXPECT_TRUE(pal::lowheap::Free(grown));
    EXPECT_TRUE(pal::lowheap::Free(guard));
}

TEST(PalLowHeap, ABlockLargerThanAChunkGetsAChunkOfItsOwnThatGoesBackWhenFreed) {
    const size_t mapped = pal::lowheap::GetStats().mappedBytes;
    const size_t size = 48u << 20;
    auto* p = static_cast<char*>(pal::lowheap::Alloc(size));
    ASSERT_TRUE(Low(p, size));
    p[0] = 1;
    p[size - 1] = 2;
    EXPECT_GE(pal::lowheap::GetStats().mappedBytes, mapped + size);
    ASSERT_TRUE(pal::lowheap::Free(p));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(pal::lowheap::GetStats().mappedBytes, mapped);
#endif
}

// Under the address sanitizer the heap marks what may not be touched: free bytes, the rest of a
// block beyond what was asked for, blocks given back. The marks cost a write of shadow memory per
// eight bytes, so they must keep in proportion to the blocks: marking the free rest of a chunk at
// each small allocation from it cost megabytes each, and a start that allocates much (the TLS
// library's) took a minute on a busy machine.
TEST(PalLowHeap, SanitizerMarksKeepInProportionToTheBlocks) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only sanitizer builds mark memory";
#else
    const pal::lowheap::Stats before = pal::lowheap::GetStats();
    std::vector<char*> blocks;
    size_t asked = 0;
    for (int i = 0; i < 2000; ++i) {
        const size_t size = 24 + static_cast<size_t>(i * 37) % 400;
        auto* p = static_cast<char*>(pal::lowheap::Alloc(size));
        ASSERT_NE(p, nullptr);
        // What was asked for is usable, the bytes behind it are not.
        EXPECT_FALSE(__asan_region_is_poisoned(p, size)) << i;
        EXPECT_TRUE(__asan_address_is_poisoned(p + size)) << i;
        blocks.push_back(p);
        asked += size;
    }
    for (char*& p : blocks) {
        p = static_cast<char*>(pal::lowheap::Realloc(p, 8));
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(__asan_region_is_poisoned(p, 8));
        EXPECT_TRUE(__asan_address_is_poisoned(p + 8)) << "the cut-off rest";
    }
    for (char* p : blocks) {
        ASSERT_TRUE(pal::lowheap::Free(p));
        EXPECT_TRUE(__asan_address_is_poisoned(p));
    }
    const pal::lowheap::Stats after = pal::lowheap::GetStats();
    // A chunk is marked once when it is mapped; each block at most twice its size with its
    // header (cut and given back).
    const size_t mapped = after.mappedBytes > before.mappedBytes ? after.mappedBytes - before.mappedBytes : 0;
    EXPECT_LE(after.poisonedBytes - before.poisonedBytes, mapped + 2 * (asked + 48 * blocks.size()));
#endif
}

TEST(PalLowHeap, ThreadsAllocateAndFreeAtOnce) {
    const pal::lowheap::Stats before = pal::lowheap::GetStats();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            std::vector<unsigned char*> mine;
            for (int i = 0; i < 5000; ++i) {
                const size_t size = 16 + (i * 37 + t) % 1000;
                auto* p = static_cast<unsigned char*>(pal::lowheap::Alloc(size));
                if (!Low(p, size)) {
                    ++wrong;
                    continue;
                }
                memset(p, t, size);
                mine.push_back(p);
                if (i % 3 == 0) {
                    unsigned char* q = mine[mine.size() / 2];
                    if (q[0] != t) ++wrong;
                    pal::lowheap::Free(q);
                    mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
                }
            }
            for (unsigned char* p : mine) {
                if (p[0] != t || !pal::lowheap::Free(p)) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pal::lowheap::GetStats().usedBlocks, before.usedBlocks);
}

TEST(PalLowMap, SharedFileMappingsLieBelow4GiB) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ftruncate(fileno(file), 1 << 20), 0);
    for (int i = 0; i < 64; ++i) {
        void* p = pal::MapLow(1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(file), 0);
        ASSERT_TRUE(Low(p, 1 << 20));
        static_cast<char*>(p)[i] = 1;
        EXPECT_EQ(munmap(p, 1 << 20), 0);
    }
    fclose(file);
    EXPECT_EQ(pal::MapLow(0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), nullptr);
}

}  // namespace
