// The allocator as the runtime's programs have it (each call counted as one of the thread's lock
// levels, so that a forced end never lands inside it) beside the C library's own entry points
// called directly, and beside the other form that was weighed: the layer's signals blocked
// around each call. Two blocks allocated and freed at a time, from one and from four threads.
#include "PalThread.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* p);

namespace {

struct Counted {
    static void* Alloc(size_t size) { return malloc(size); }
    static void Free(void* p) { free(p); }
};
struct Uncounted {
    static void* Alloc(size_t size) { return __libc_malloc(size); }
    static void Free(void* p) { __libc_free(p); }
};
struct SignalsBlocked {
    static void* Alloc(size_t size) {
        pal::QuietSignals quiet;
        return __libc_malloc(size);
    }
    static void Free(void* p) {
        pal::QuietSignals quiet;
        __libc_free(p);
    }
};

// Two blocks a round, given back in the other order, as a container that grows does.
template <typename A>
void BM_AllocFree(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    void* pair[2] = {};
    for (auto _ : state) {
        pair[0] = A::Alloc(size);
        pair[1] = A::Alloc(size / 2);
        benchmark::DoNotOptimize(pair);
        A::Free(pair[1]);
        A::Free(pair[0]);
    }
}

BENCHMARK_TEMPLATE(BM_AllocFree, Counted)->Arg(128)->Arg(8192)->ThreadRange(1, 4);
BENCHMARK_TEMPLATE(BM_AllocFree, Uncounted)->Arg(128)->Arg(8192)->ThreadRange(1, 4);
BENCHMARK_TEMPLATE(BM_AllocFree, SignalsBlocked)->Arg(128)->Arg(8192)->ThreadRange(1, 4);

}  // namespace

VELMORA_BENCHMARK_MAIN();
