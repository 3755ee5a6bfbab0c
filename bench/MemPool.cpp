// Block pools: the cost of taking and returning a block (locked and unlocked pools) and of a
// lock-free walk over a used list, the operations every event, log entry and task record pays.
#include "CmpMemPoolItf.h"

#include <benchmark/benchmark.h>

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

BENCHMARK_MAIN();
