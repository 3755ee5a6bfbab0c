// The two paths every component walks often: posting an event (the scheduler posts one per
// tick) with 0, 1 and 8 callbacks, beside its baseline (the same callbacks called directly
// under a mutex), and writing a log entry, the latter also when the class filter refuses it.
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

namespace {

struct Runtime {
    Runtime() {
        ComponentEntryRecord pool{};
        CmpMemPool__Entry(&pool);
        pool.HookFunction(CH_PREINIT, 0, 0);
        ComponentEntryRecord log{};
        CmpLog__Entry(&log);
        log.HookFunction(CH_PREINIT2, 0, 0);
    }
};
const Runtime& Up() {
    static Runtime runtime;
    return runtime;
}

void Count(EventParameter* p) { ++*static_cast<long*>(p->pUserParameter); }

void BM_EventPost(benchmark::State& state) {
    Up();
    const auto callbacks = static_cast<int>(state.range(0));
    RTS_HANDLE h = EventCreate(0x10005, 0x7F01, nullptr);
    std::vector<long> counters(static_cast<size_t>(callbacks), 0);
    for (long& c : counters) EventRegisterCallbackFunction2(h, Count, 0, &c);
    RTS_UI64 now = 0;
    for (auto _ : state) EventPost2(h, 2, 2, &now);
    EventDelete(h);
}
BENCHMARK(BM_EventPost)->Arg(0)->Arg(1)->Arg(8)->ArgName("callbacks");

// Baseline: the callbacks in a vector under a mutex, called directly.
void BM_Baseline_DirectCallsUnderMutex(benchmark::State& state) {
    const auto callbacks = static_cast<size_t>(state.range(0));
    std::mutex lock;
    std::vector<std::pair<void (*)(EventParameter*), long*>> list;
    std::vector<long> counters(callbacks, 0);
    for (long& c : counters) list.emplace_back(Count, &c);
    RTS_UI64 now = 0;
    for (auto _ : state) {
        EventParameter param{0x10005, 0x7F01, 2, 2, &now, nullptr};
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [call, user] : list) {
            param.pUserParameter = user;
            call(&param);
        }
    }
    benchmark::DoNotOptimize(counters.data());
}
BENCHMARK(BM_Baseline_DirectCallsUnderMutex)->Arg(0)->Arg(1)->Arg(8)->ArgName("callbacks");

void BM_LogAdd(benchmark::State& state) {
    Up();
    const RTS_I32 logClass = state.range(0) ? LOG_INFO : 0x100;  // 0x100: not in PlcLog's filter
    for (auto _ : state) LogAdd(STD_LOGGER, 0x7F01, logClass, ERR_OK, 1, "entry %d of %s", 42, "bench");
}
BENCHMARK(BM_LogAdd)->Arg(1)->Arg(0)->ArgName("stored");

}  // namespace

VELMORA_BENCHMARK_MAIN();
