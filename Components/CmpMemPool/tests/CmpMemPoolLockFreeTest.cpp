// Lock-free readers walking a used list while writers link, remove (deferred) and return
// blocks. A reader must never stand on a block that went back to the free list: returned
// blocks are filled with 0xAA, so a reader that reaches one sees its stamp destroyed.
#include "CmpMemPoolItf.h"

#include "MemPoolTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

using namespace mempooltest;

namespace {

constexpr RTS_UI32 kStamp = 0x5AFEC0DE;

struct Record {
    RTS_UI32 stamp;
    RTS_UI32 writer;
};

std::atomic<int> g_released{0};

TEST(MemPoolLockFreeStress, ReadersNeverSeeReturnedBlocks) {
    constexpr int kReaders = 4, kWriters = 3, kOpsPerWriter = 4000, kBlocks = 96;
    g_released = 0;
    MemPoolOptions options{MEMPOOL_FLAG_DYNAMIC, [](void*, void*) { ++g_released; },
                           reinterpret_cast<RTS_UINTPTR>("test"), kBlocks, sizeof(Record)};
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreate(&options, &result);
    ASSERT_EQ(result, ERR_OK);
    PoolHeader* pcb = Pcb(pool);

    std::atomic<bool> stop{false};
    std::atomic<long> walks{0}, badBlocks{0}, overlongWalks{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (MemPoolAddRef_LF(pool) != ERR_OK) {
                    ++badBlocks;
                    return;
                }
                int steps = 0;
                for (auto* h = __atomic_load_n(&pcb->pUsedHead, __ATOMIC_ACQUIRE); h != nullptr;
                     h = __atomic_load_n(&h->pNext, __ATOMIC_ACQUIRE)) {
                    auto* rec = reinterpret_cast<Record*>(h + 1);
                    // Marked blocks are skipped by readers, yet must still be intact, also
                    // after the writers had a chance to run while the reader stands on them.
                    if (__atomic_load_n(&rec->stamp, __ATOMIC_RELAXED) != kStamp) ++badBlocks;
                    std::this_thread::yield();
                    if (__atomic_load_n(&rec->stamp, __ATOMIC_RELAXED) != kStamp) ++badBlocks;
                    if (++steps > kBlocks) {
                        ++overlongWalks;
                        break;
                    }
                }
                MemPoolReleaseRef_LF(pool);
                ++walks;
                std::this_thread::yield();
            }
        });
    }

    std::atomic<int> pendingSeen{0}, taken{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::mt19937 rng(w + 1);
            std::vector<Record*> mine;
            for (int op = 0; op < kOpsPerWriter; ++op) {
                bool add = mine.empty() || (mine.size() < 16 && rng() % 2 == 0);
                if (add) {
                    auto* rec = static_cast<Record*>(MemPoolGetBlock(pool, nullptr));
                    if (rec == nullptr) {  // everything taken or still marked: give the releaser a chance
                        MemPoolReleaseBlocks(pool, 1, nullptr);
                        std::this_thread::yield();
                        continue;
                    }
                    ++taken;
                    rec->stamp = kStamp;
                    rec->writer = static_cast<RTS_UI32>(w);
                    if (rng() % 2) MemPoolAppendUsedBlock(rec);
                    else MemPoolAddUsedBlock(rec);
                    mine.push_back(rec);
                } else {
                    size_t i = rng() % mine.size();
                    Record* rec = mine[i];
                    mine.erase(mine.begin() + static_cast<long>(i));
                    RTS_RESULT r = MemPoolRemoveUsedBlock_LF(rec);
                    if (r == ERR_OK) {
                        MemPoolPutBlock_LF(rec, nullptr);
                    } else {
                        ASSERT_EQ(r, ERR_PENDING);
                        ++pendingSeen;  // released later by MemPoolReleaseBlocks
                    }
                }
                if (op % 64 == 0) MemPoolReleaseBlocks(pool, 1, nullptr);
            }
            for (Record* rec : mine) {
                if (MemPoolRemoveUsedBlock_LF(rec) == ERR_OK) MemPoolPutBlock_LF(rec, nullptr);
            }
        });
    }
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(badBlocks.load(), 0);
    EXPECT_EQ(overlongWalks.load(), 0);
    EXPECT_GT(walks.load(), 0);
    // With every reader gone the marked rest goes back, and the pool is whole again.
    RTS_RESULT last = MemPoolReleaseBlocks(pool, 1, nullptr);
    EXPECT_TRUE(last == ERR_OK || last == ERR_PENDING);
    EXPECT_TRUE(UsedList(pool).empty());
    EXPECT_EQ(pcb->iLockFreeReaders, 0);
    EXPECT_EQ(Drain(pool).size(), static_cast<size_t>(kBlocks));
    EXPECT_EQ(g_released.load(), taken.load());  // every block went back exactly once
    RecordProperty("deferred", pendingSeen.load());
    MemPoolDelete(pool, "test");
}

}  // namespace
