// Block pools: the cost of taking and returning a block (locked and unlocked pools), of linking
// a block into a used list and out again, and of a lock-free walk over a used list, the
// operations every event, log entry and task record pays; the first two beside their baselines
// (a free list under a mutex, an intrusive list under a mutex).
#include "CmpMemPoolItf.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

namespace {

struct LockingWindow {
    LockingWindow() {
        ComponentEntryRecord record{};
        CmpMemPool__Entry(&record);
        record.HookFunction(CH_PREINIT, 0, 0);
    }
};

MemPoolHandle MakePool(RTS_UI32 flags, RTS_UI32 blocks) {
    static LockingWindow window;
    MemPoolOptions options{flags, nullptr, reinterpret_cast<RTS_UINTPTR>("bench"), blocks, 64};
    return MemPoolCreate(&options, nullptr);
}

void BM_GetPutBlock(benchmark::State& state) {
    const RTS_UI32 flags = MEMPOOL_FLAG_DYNAMIC | (state.range(0) ? 0u : MEMPOOL_FLAG_NO_LOCK);
    MemPoolHandle pool = MakePool(flags, 16);
    for (auto _ : state) {
        void* block = MemPoolGetBlock(pool, nullptr);
        benchmark::DoNotOptimize(block);
        MemPoolPutBlock(block);
    }
    MemPoolDelete(pool, "bench");
}
BENCHMARK(BM_GetPutBlock)->Arg(1)->Arg(0)->ArgName("locked");

struct PlainBlock {
    PlainBlock* next;
    PlainBlock* previous;
    char data[64];
};

// Baseline: 16 blocks on a free list under a mutex.
void BM_Baseline_MutexFreeList(benchmark::State& state) {
    std::mutex lock;
    std::vector<PlainBlock> blocks(16);
    PlainBlock* free = nullptr;
    for (PlainBlock& b : blocks) {
        b.next = free;
        free = &b;
    }
    for (auto _ : state) {
        PlainBlock* block = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            block = free;
            free = block->next;
        }
        benchmark::DoNotOptimize(block);
        std::lock_guard<std::mutex> guard(lock);
        block->next = free;
        free = block;
    }
}
BENCHMARK(BM_Baseline_MutexFreeList);

void BM_LinkUnlink(benchmark::State& state) {
    MemPoolHandle pool = MakePool(MEMPOOL_FLAG_DYNAMIC, 1);
    void* block = MemPoolGetBlock(pool, nullptr);
    for (auto _ : state) {
        MemPoolAppendUsedBlock(block);
        MemPoolRemoveUsedBlock_LF(block);
    }
    MemPoolPutBlock(block);
    MemPoolDelete(pool, "bench");
}
BENCHMARK(BM_LinkUnlink);

// Baseline: a block appended to an intrusive doubly linked list and removed, under a mutex.
void BM_Baseline_MutexList(benchmark::State& state) {
    std::mutex lock;
    PlainBlock block{};
    PlainBlock* head = nullptr;
    PlainBlock* tail = nullptr;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            block.next = nullptr;
            block.previous = tail;
            (tail != nullptr ? tail->next : head) = &block;
            tail = &block;
        }
        benchmark::ClobberMemory();
        std::lock_guard<std::mutex> guard(lock);
        (block.previous != nullptr ? block.previous->next : head) = block.next;
        (block.next != nullptr ? block.next->previous : tail) = block.previous;
    }
    benchmark::DoNotOptimize(head);
}
BENCHMARK(BM_Baseline_MutexList);

void BM_LockFreeWalk(benchmark::State& state) {
    const auto count = static_cast<RTS_UI32>(state.range(0));
    MemPoolHandle pool = MakePool(MEMPOOL_FLAG_DYNAMIC, count);
    for (RTS_UI32 i = 0; i < count; ++i) MemPoolAppendUsedBlock(MemPoolGetBlock(pool, nullptr));
    PoolHeader* pcb = MemPoolGetPCB(pool, nullptr);
    for (auto _ : state) {
        MemPoolAddRef_LF(pool);
        int seen = 0;
        for (auto* h = __atomic_load_n(&pcb->pUsedHead, __ATOMIC_ACQUIRE); h != nullptr;
             h = __atomic_load_n(&h->pNext, __ATOMIC_ACQUIRE)) {
            seen += (h->ulFlags & MEMPOOL_BLOCK_REMOVE_PENDING) == 0;
        }
        benchmark::DoNotOptimize(seen);
        MemPoolReleaseRef_LF(pool);
    }
    MemPoolReleaseBlocks(pool, 0, nullptr);
    MemPoolDelete(pool, "bench");
}
BENCHMARK(BM_LockFreeWalk)->Arg(8)->Arg(64);

}  // namespace

VELMORA_BENCHMARK_MAIN();
