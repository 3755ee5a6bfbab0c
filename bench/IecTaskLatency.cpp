// How punctually a 1 ms IEC task runs: the test application's "MainTask" (1 ms, IEC priority 1)
// under the real scheduler, its tick timer and its thread, loaded in-process as a download loads
// it. For every cycle the benchmark records, from inside the cycle (a slot callback before the
// input update), when the tick that activated it began and when the cycle began:
//
// - wake latency: tick to cycle start (the tick's own work, the event, the thread's wake-up);
// - jitter as the runtime records it: each cycle start against the previous start plus the
//   interval (and, for a cross-check, the runtime's own JitterMin/JitterMax of the task);
// - the cycle start's lateness against the tick timer's millisecond grid.
//
// Beside it, in the same run, a plain clock_nanosleep(TIMER_ABSTIME) loop at the task thread's
// own priority sleeps to the same grid half a period later and shows what the machine allows a
// thread of that priority. The whole process stands on one processor, as the runtime program
// puts itself. Two runs: idle, and with a second application whose 10 ms task (IEC priority 10)
// burns half its interval. p50, p99, p99.9 and the maximum in microseconds; the scheduling of
// each thread and the process's locked memory are printed too.
//
// VELMORA_BENCH_CYCLES sets the cycles per run (default 60000, one minute).
#include "CmpIecTaskItf.h"
#include "CmpScheduleItf.h"
#include "IecRuntime.h"
#include "PalThread.h"
#include "PalTime.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysTimerItf.h"

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace velmora::test;

namespace {

constexpr uint64_t kPeriodNs = 1000000;
constexpr RTS_UI32 kIntervalUs = 1000;
constexpr RTS_I32 kSampleSlot = 10;  // before the runtime's own callback at 50

size_t Cycles() {
    static const size_t cycles = [] {
        const char* text = std::getenv("VELMORA_BENCH_CYCLES");
        const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        return value > 0 ? static_cast<size_t>(value) : size_t{60000};
    }();
    return cycles;
}

// --- what is measured ----------------------------------------------------------------------------

struct Sample {
    RTS_UI64 tickUs;   // the activating tick's time (its tNow)
    RTS_UI64 startUs;  // the cycle's start
};

struct Recorder {
    std::vector<Sample> samples;
    std::atomic<size_t> count{0};
    std::atomic<bool> armed{false};
};
Recorder* g_recorder = nullptr;

// Runs in every cycle of the task, on its thread.
RTS_RESULT RecordCycle(IecTask* pTask) {
    Recorder* r = g_recorder;
    if (r == nullptr || !r->armed.load(std::memory_order_acquire)) return ERR_OK;
    const size_t n = r->count.load(std::memory_order_relaxed);
    if (n >= r->samples.size()) return ERR_OK;
    r->samples[n] = Sample{__atomic_load_n(&pTask->hSchedTask->tLastActivate, __ATOMIC_RELAXED), pTask->tCycleStart};
    r->count.store(n + 1, std::memory_order_release);
    return ERR_OK;
}

struct LoopRun {
    std::vector<uint64_t> lateNs;
    size_t count = 0;
    uint64_t origin = 0;
    size_t slots = 0;
    std::atomic<uint32_t> tid{0};
};

timespec Timespec(uint64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
}

void SleepLoop(void* arg) {
    auto* run = static_cast<LoopRun*>(arg);
    run->tid.store(pal::CurrentThreadId(), std::memory_order_release);
    const uint64_t end = run->origin + run->slots * kPeriodNs;
    for (uint64_t next = run->origin; next < end && run->count < run->lateNs.size();) {
        const timespec at = Timespec(next);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const uint64_t now = pal::ClockNs();
        run->lateNs[run->count++] = now - next;
        next += kPeriodNs;
        if (next <= now) next += ((now - next) / kPeriodNs + 1) * kPeriodNs;  // no catching up
    }
}

// --- figures ---------------------------------------------------------------------------------------

double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const size_t at = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

void Print(benchmark::State& state, const std::string& key, const char* what, std::vector<double> values,
           const std::string& scheduling) {
    std::sort(values.begin(), values.end());
    const double p50 = Percentile(values, 0.50), p99 = Percentile(values, 0.99), p999 = Percentile(values, 0.999);
    const double max = values.empty() ? 0 : values.back();
    state.counters[key + "p50_us"] = p50;
    state.counters[key + "p99_us"] = p99;
    state.counters[key + "p99.9_us"] = p999;
    state.counters[key + "max_us"] = max;
    printf("  %-34s n %6zu  p50 %7.1f  p99 %7.1f  p99.9 %7.1f  max %8.1f us  [%s]\n", what, values.size(), p50, p99,
           p999, max, scheduling.c_str());
}

std::string SchedulingOf(uint32_t tid) {
    const int policy = sched_getscheduler(static_cast<pid_t>(tid));
    sched_param param{};
    sched_getparam(static_cast<pid_t>(tid), &param);
    if (policy == SCHED_FIFO) return "SCHED_FIFO " + std::to_string(param.sched_priority);
    return policy < 0 ? "unknown" : "SCHED_OTHER";
}

std::string LockedMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmLck:", 0) == 0) {
            line.erase(0, 6);
            line.erase(0, line.find_first_not_of(" \t"));
            return line;
        }
    }
    return "unknown";
}

// --- the runtime ---------------------------------------------------------------------------------

// As the runtime program does at its start: the whole process on its first allowed processor.
void PinLikeTheRuntime() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof(one), &one);
        return;
    }
}

// A second application with one 10 ms task of IEC priority 10 that burns half its interval.
struct Burner {
    IecTaskDesc desc{};
    IEC_FUNCTION_CELL cell = nullptr;
    ApplicationRecord* pApp = nullptr;

    static void Burn(void*) {
        RTS_UI64 start = 0, now = 0;
        SysTimeGetUs(&start);
        do SysTimeGetUs(&now);
        while (now - start < 5000);
    }
    bool Start() {
        RTS_RESULT result = ERR_FAILED;
        pApp = AppCreateApplication("Burner", nullptr, &result);
        if (pApp == nullptr) return false;
        AppSetProgramLoaded(pApp, 1);
        cell = Burn;
        desc = IecTaskDesc{};
        desc.Version = 2;
        desc.pszName = "Burn";
        desc.Priority = 10;
        desc.Kind = IEC_TASK_KIND_CYCLIC;
        desc.pfCode = &cell;
        desc.WatchdogSensitivity = 1;
        desc.Interval = 10000;
        IecTaskDesc* list[] = {&desc};
        IecTaskList tasks{0, 1, pApp->szName, list};
        __sys__setup__tasks(&tasks);
        return AppStartApplication2(pApp, APP_STOP_REASON_USER) == ERR_OK;
    }
    void Stop() {
        if (pApp != nullptr) AppDeleteApplication(pApp, APP_STOP_REASON_DELETE);
        pApp = nullptr;
    }
};

struct Bench {
    std::unique_ptr<IecRuntime> runtime;
    std::unique_ptr<IecLoadedApp> app;
    IecTask* main = nullptr;
    std::string error;
};

Bench& Up() {
    static Bench bench = [] {
        Bench b;
        PinLikeTheRuntime();
        b.runtime = std::make_unique<IecRuntime>();
        if (!b.runtime->Started()) {
            b.error = "the runtime did not start: " + b.runtime->Error();
            return b;
        }
        b.app = b.runtime->LoadTestApp("BenchApp", {});
        if (b.app == nullptr || b.app->Start() != ERR_OK) {
            b.error = "the test application did not load or start: " + b.runtime->Error();
            return b;
        }
        b.main = IecTaskGetHandle("BenchApp", "MainTask", nullptr);
        IecTaskRegisterSlotCallback(b.main, kSampleSlot, reinterpret_cast<RTS_VOID_FCTPTR>(RecordCycle), 0);
        return b;
    }();
    return bench;
}

// The tick timer's grid: its grid point of the call now running or last run, in ns.
uint64_t TickGridPointNs() {
    RTS_RESULT result = ERR_FAILED;
    for (SysTimerHandle h = SysTimerGetFirst(&result); h != RTS_INVALID_HANDLE && result == ERR_OK;
         h = SysTimerGetNext(h, &result)) {
        const RTS_UI64 grid = __atomic_load_n(&static_cast<SysTimerInfo*>(h)->lastGridNs, __ATOMIC_ACQUIRE);
        if (grid != 0) return grid;
    }
    return 0;
}

uint32_t TickThreadId() {
    RTS_RESULT result = ERR_FAILED;
    SysTimerHandle h = SysTimerGetFirst(&result);
    return result == ERR_OK ? __atomic_load_n(&static_cast<SysTimerInfo*>(h)->osTimer, __ATOMIC_ACQUIRE) : 0;
}

void BM_IecTaskWake(benchmark::State& state) {
    Bench& b = Up();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    for (auto _ : state) {
        const bool loaded = state.range(0) != 0;
        Burner burner;
        if (loaded && !burner.Start()) {
            state.SkipWithError("the burning application did not start");
            return;
        }
        const size_t cycles = Cycles();
        Recorder recorder;
        recorder.samples.resize(cycles + 1);
        g_recorder = &recorder;

        // The loop: the task thread's priority, half a period after the tick's grid.
        SysTaskHandle taskThread = SchedGetTaskHandleBackend(b.main->hSchedTask, nullptr, nullptr);
        RTS_UI32 osPriority = 0;
        SysTaskGetOSPriority(taskThread, &osPriority);
        LoopRun loop;
        loop.lateNs.resize(cycles);
        loop.slots = cycles + 100;
        const uint64_t grid = TickGridPointNs();
        loop.origin = grid + (pal::ClockNs() + 3 * kPeriodNs - grid) / kPeriodNs * kPeriodNs + kPeriodNs / 2;
        pal::ThreadHandle thread = pal::ThreadCreate(SleepLoop, &loop, 0);
        pal::ThreadSetPriority(thread, osPriority);
        IecTaskResetStatistics(b.main);
        recorder.armed.store(true, std::memory_order_release);
        pal::ThreadResume(thread);
        while (loop.tid.load(std::memory_order_acquire) == 0) pal::SleepMs(1);
        const std::string loopScheduling = SchedulingOf(loop.tid.load());

        while (recorder.count.load(std::memory_order_acquire) < recorder.samples.size()) pal::SleepMs(20);
        recorder.armed.store(false, std::memory_order_release);
        pal::ThreadJoin(thread, 300000);
        pal::ThreadClose(thread);
        const RTS_I32 recordedMin = b.main->pDesc->JitterMin, recordedMax = b.main->pDesc->JitterMax;
        burner.Stop();
        g_recorder = nullptr;

        std::vector<double> wake, jitter, lateness, baseline;
        RTS_I32 minJitter = 0, maxJitter = 0;
        const uint64_t gridUs = TickGridPointNs() / 1000;
        for (size_t k = 1; k < recorder.samples.size(); ++k) {
            const Sample& s = recorder.samples[k];
            wake.push_back(static_cast<double>(s.startUs - s.tickUs));
            const auto j = static_cast<RTS_I32>(s.startUs - recorder.samples[k - 1].startUs - kIntervalUs);
            minJitter = std::min(minJitter, j);
            maxJitter = std::max(maxJitter, j);
            jitter.push_back(std::abs(static_cast<double>(j)));
            const RTS_UI64 phase = gridUs % kIntervalUs;
            lateness.push_back(static_cast<double>((s.startUs + kIntervalUs - phase) % kIntervalUs));
        }
        for (size_t i = 0; i < loop.count; ++i) baseline.push_back(static_cast<double>(loop.lateNs[i]) / 1000.0);
        printf("%s, %zu cycles; locked memory %s\n", loaded ? "With a 10 ms task burning 5 ms" : "Idle", cycles,
               LockedMemory().c_str());
        Print(state, "wake_", "1 ms task: tick to cycle start", wake, SchedulingOf(SysTaskGetOSHandle(taskThread)));
        Print(state, "jitter_", "1 ms task: |start - previous - 1 ms|", jitter, "");
        Print(state, "late_", "1 ms task: start after the tick grid", lateness,
              "tick " + SchedulingOf(TickThreadId()));
        Print(state, "loop_", "clock_nanosleep loop: wake lateness", baseline, loopScheduling);
        printf("  jitter min/max %d/%d us; as the runtime recorded it %d/%d us\n", minJitter, maxJitter, recordedMin,
               recordedMax);
        fflush(stdout);
    }
}
BENCHMARK(BM_IecTaskWake)->ArgName("burner")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
