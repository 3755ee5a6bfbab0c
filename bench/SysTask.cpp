// The lookups every exception dispatch, thread-local value and try frame pays, with 1, 20 and
// 100 further tasks in the task list, each beside its plain C++ baseline:
//
// - SysTaskGetCurrent from a thread that is no task, beside a thread-local pointer read;
// - a try frame's round trip (the frame saved, linked by the first SysExceptTry and unlinked by
//   the second) from a thread that is no task, and from inside a task (where the frame is
//   really linked into the task's chain), beside sigsetjmp with a thread-local frame chain.
#include "CmpMemPoolItf.h"
#include "PalTime.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csetjmp>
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

// --- the current task ----------------------------------------------------------------------------

void BM_GetCurrentNotATask(benchmark::State& state) {
    auto tasks = Tasks(static_cast<size_t>(state.range(0)));
    SysTaskHandle h = RTS_INVALID_HANDLE;
    for (auto _ : state) benchmark::DoNotOptimize(SysTaskGetCurrent(&h));
    Release(tasks);
}
BENCHMARK(BM_GetCurrentNotATask)->Arg(1)->Arg(20)->Arg(100);

thread_local void* t_current = nullptr;

// Baseline: the current task kept in a thread-local pointer.
void BM_Baseline_ThreadLocalCurrent(benchmark::State& state) {
    void* fallback = nullptr;
    benchmark::DoNotOptimize(fallback);
    for (auto _ : state) {
        void* current = t_current;
        benchmark::DoNotOptimize(current != nullptr ? current : fallback);
    }
}
BENCHMARK(BM_Baseline_ThreadLocalCurrent);

// --- try frames ----------------------------------------------------------------------------------

// A protected stretch that raises nothing: the frame saved and passed through SysExceptTry twice.
inline void TryRoundTrip() {
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) benchmark::ClobberMemory();
    benchmark::DoNotOptimize(SysExceptCatch(&frame));
}

void BM_TryFrameRoundTrip(benchmark::State& state) {
    auto tasks = Tasks(static_cast<size_t>(state.range(0)));
    for (auto _ : state) TryRoundTrip();
    Release(tasks);
}
BENCHMARK(BM_TryFrameRoundTrip)->Arg(1)->Arg(20)->Arg(100);

// Inside a task: each iteration runs a task that makes kFramesPerRun round trips and times them
// itself; the counter ns_each is the time of one.
constexpr int kFramesPerRun = 100000;

struct TaskRun {
    std::atomic<uint64_t> ns{0};
    std::atomic<bool> done{false};
};

RTS_UI32 TryFramesBody(SysTaskEntryParam* p) {
    auto* run = static_cast<TaskRun*>(p->pParam);
    SysTaskEnter(p->hTask);
    const uint64_t start = pal::ClockNs();
    for (int i = 0; i < kFramesPerRun; ++i) TryRoundTrip();
    run->ns = pal::ClockNs() - start;
    SysTaskLeave(p->hTask);
    run->done = true;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

void BM_TryFrameRoundTripInTask(benchmark::State& state) {
    auto tasks = Tasks(static_cast<size_t>(state.range(0)));
    uint64_t total = 0;
    for (auto _ : state) {
        TaskRun run;
        SysTaskHandle h = SysTaskCreate("TryFrames", TryFramesBody, &run, 128, 0, 0, nullptr, nullptr);
        SysTaskResume(h);
        while (!run.done.load()) pal::SleepMs(1);
        SysTaskExit(h, 1000);
        state.SetIterationTime(static_cast<double>(run.ns.load()) / 1e9);
        total += run.ns.load();
    }
    state.counters["ns_each"] = static_cast<double>(total) / static_cast<double>(state.iterations() * kFramesPerRun);
    Release(tasks);
}
BENCHMARK(BM_TryFrameRoundTripInTask)->Arg(1)->Arg(20)->Arg(100)->UseManualTime()->Iterations(20);

// Baseline: sigsetjmp and a frame chain hanging from a thread-local anchor.
struct PlainFrame {
    PlainFrame* previous;
    sigjmp_buf jump;
};
thread_local PlainFrame* t_frames = nullptr;

void BM_Baseline_SigsetjmpThreadLocalChain(benchmark::State& state) {
    for (auto _ : state) {
        PlainFrame frame;
        if (sigsetjmp(frame.jump, 0) == 0) {
            frame.previous = t_frames;
            t_frames = &frame;
            benchmark::ClobberMemory();
            t_frames = frame.previous;
        }
        benchmark::DoNotOptimize(t_frames);
    }
}
BENCHMARK(BM_Baseline_SigsetjmpThreadLocalChain);

}  // namespace

VELMORA_BENCHMARK_MAIN();
