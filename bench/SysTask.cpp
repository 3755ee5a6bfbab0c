// The lookups every exception dispatch, thread-local value and try frame pays: finding the
// calling thread's task is a walk of the task list, so its cost grows with the number of tasks.
#include "CmpMemPoolItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

RTS_UI32 Body(SysTaskEntryParam*) { return 0; }

// The components up, and n suspended tasks in the list (never run: the walk is what counts).
std::vector<SysTaskHandle> Tasks(size_t n) {
    static bool up = [] {
        ComponentEntryRecord pool{}, task{}, except{};
        CmpMemPool__Entry(&pool);
        SysTask__Entry(&task);
        SysExcept__Entry(&except);
        pool.HookFunction(CH_PREINIT, 0, 0);
        pool.HookFunction(CH_INIT, 0, 0);
        for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3, CH_INIT_FINISHED}) {
            except.HookFunction(hook, 0, 0);
            task.HookFunction(hook, 0, 0);
        }
        return true;
    }();
    (void)up;
    std::vector<SysTaskHandle> tasks;
    for (size_t i = 0; i < n; ++i) tasks.push_back(SysTaskCreate("Bench", Body, nullptr, 128, 0, 0, nullptr, nullptr));
    return tasks;
}

void Release(const std::vector<SysTaskHandle>& tasks) {
    for (SysTaskHandle h : tasks) SysTaskExit(h, 0);
}

// A thread that is no task walks the whole list.
void BM_GetCurrentNotATask(benchmark::State& state) {
    auto tasks = Tasks(static_cast<size_t>(state.range(0)));
    SysTaskHandle h = RTS_INVALID_HANDLE;
    for (auto _ : state) benchmark::DoNotOptimize(SysTaskGetCurrent(&h));
    Release(tasks);
}
BENCHMARK(BM_GetCurrentNotATask)->Arg(1)->Arg(20)->Arg(100);

// A protected stretch that raises nothing: two SysExceptTry calls, each looking up the anchor.
void BM_TryFrameRoundTrip(benchmark::State& state) {
    auto tasks = Tasks(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        SysExceptTryFrame frame;
        frame.entered = 0;
        SYSEXCEPT_SETJMP(&frame);
        while (SysExceptTry(&frame) == 0) benchmark::ClobberMemory();
        benchmark::DoNotOptimize(SysExceptCatch(&frame));
    }
    Release(tasks);
}
BENCHMARK(BM_TryFrameRoundTrip)->Arg(1)->Arg(20)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
