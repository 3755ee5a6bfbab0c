// Data memory: SysMemAllocData / SysMemFreeData (the heap below 4 GiB, zeroed blocks) beside
// the C library's calloc / free, for one block at a time, for a mixed working set of live
// blocks, and from four threads at once.
#include "SysMemItf.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>

namespace {

constexpr const char* kOwner = "bench";

struct Heap {
    static void* Alloc(size_t size) { return SysMemAllocData(kOwner, static_cast<RTS_UI32>(size), nullptr); }
    static void Free(void* p) { SysMemFreeData(kOwner, p); }
};
struct CLibrary {
    static void* Alloc(size_t size) { return calloc(1, size); }
    static void Free(void* p) { free(p); }
};

template <typename A>
void BM_AllocFree(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = A::Alloc(size);
        benchmark::DoNotOptimize(p);
        A::Free(p);
    }
}
BENCHMARK_TEMPLATE(BM_AllocFree, Heap)->Arg(64)->Arg(1024)->Arg(16384)->ThreadRange(1, 4);
BENCHMARK_TEMPLATE(BM_AllocFree, CLibrary)->Arg(64)->Arg(1024)->Arg(16384)->ThreadRange(1, 4);

// 256 live blocks of 16 .. 4 KiB; each step frees one and allocates another of a new size.
template <typename A>
void BM_WorkingSet(benchmark::State& state) {
    std::array<void*, 256> live{};
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (void*& p : live) p = A::Alloc(16 + next() % 4096);
    for (auto _ : state) {
        void*& slot = live[next() % live.size()];
        A::Free(slot);
        slot = A::Alloc(16 + next() % 4096);
        benchmark::DoNotOptimize(slot);
    }
    for (void* p : live) A::Free(p);
}
BENCHMARK_TEMPLATE(BM_WorkingSet, Heap)->ThreadRange(1, 4);
BENCHMARK_TEMPLATE(BM_WorkingSet, CLibrary)->ThreadRange(1, 4);

}  // namespace

VELMORA_BENCHMARK_MAIN();
