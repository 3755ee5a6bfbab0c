// How regular the 1 ms timer ticks: a periodic SysTimer runs for a fixed number of ticks and the
// deviation of each call from the ideal millisecond grid is measured. Beside it, in the same run,
// a plain clock_nanosleep(TIMER_ABSTIME) loop on a thread of the same priority shows what the
// machine itself allows.
//
// The ideal grid: the calls' phases within the period cluster just after the grid points (a
// tick is never early); the grid point is taken as the earliest phase in the 100 us before the
// densest 5 us bin of phases. Each call's lateness is its phase after that point (so a call more
// than a whole period late counts modulo the period). Slots of the grid without a call (a tick
// dropped as early, or missed) are counted and printed too. p50, p99 and the maximum lateness
// are printed in microseconds for both.
#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"
#include "PalTime.h"
#include "SysCpuHandlingItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysTimerItf.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr size_t kTicks = 3000;
constexpr uint64_t kPeriodNs = 1000000;
// The timer thread's priority: the highest, as the timer source uses.
constexpr uint32_t kOSPriority = 0;

struct Figures {
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
    uint64_t emptySlots = 0;
};

Figures Deviations(const std::vector<uint64_t>& ticks) {
    Figures f;
    if (ticks.empty()) return f;
    constexpr uint64_t kBinNs = 5000;
    constexpr uint64_t kEarlyWindowNs = 100000;
    std::vector<uint64_t> phases(ticks.size());
    std::vector<size_t> bins(kPeriodNs / kBinNs, 0);
    for (size_t k = 0; k < ticks.size(); ++k) {
        phases[k] = (ticks[k] - ticks[0]) % kPeriodNs;
        ++bins[phases[k] / kBinNs];
    }
    const uint64_t mode = static_cast<uint64_t>(std::max_element(bins.begin(), bins.end()) - bins.begin()) * kBinNs;
    // Distance of a phase after the mode's window start, modulo the period.
    const uint64_t windowStart = (mode + kPeriodNs - kEarlyWindowNs) % kPeriodNs;
    uint64_t gridFromWindow = kEarlyWindowNs + kBinNs;
    for (uint64_t phase : phases) gridFromWindow = std::min(gridFromWindow, (phase + kPeriodNs - windowStart) % kPeriodNs);
    const uint64_t grid = (windowStart + gridFromWindow) % kPeriodNs;
    std::vector<double> lateUs(phases.size());
    for (size_t k = 0; k < phases.size(); ++k) {
        lateUs[k] = static_cast<double>((phases[k] + kPeriodNs - grid) % kPeriodNs) / 1000.0;
    }
    // Slots of the grid between the first and the last call that saw no call.
    const uint64_t firstLate = (phases[0] + kPeriodNs - grid) % kPeriodNs;
    const uint64_t span = ticks.back() - ticks[0] + firstLate;
    const uint64_t slots = span / kPeriodNs + 1;
    f.emptySlots = slots > ticks.size() ? slots - ticks.size() : 0;
    std::sort(lateUs.begin(), lateUs.end());
    f.p50Us = lateUs[lateUs.size() / 2];
    f.p99Us = lateUs[std::min(lateUs.size() - 1, lateUs.size() * 99 / 100)];
    f.maxUs = lateUs.back();
    return f;
}

void Report(benchmark::State& state, const char* what, const Figures& f, bool realtime) {
    state.counters["p50_us"] = f.p50Us;
    state.counters["p99_us"] = f.p99Us;
    state.counters["max_us"] = f.maxUs;
    state.counters["ticks"] = static_cast<double>(kTicks);
    state.counters["empty_slots"] = static_cast<double>(f.emptySlots);
    printf("%-28s p50 %8.1f us   p99 %8.1f us   max %8.1f us   empty slots %llu   (%s)\n", what, f.p50Us, f.p99Us,
           f.maxUs, static_cast<unsigned long long>(f.emptySlots),
           realtime ? "real-time priority" : "normal scheduling: real-time priority not permitted");
    fflush(stdout);
}

bool RealtimePermitted() {
    pal::ThreadHandle probe = pal::ThreadCreate([](void*) {}, nullptr, 0);
    if (probe == nullptr) return false;
    const bool ok = pal::ThreadSetPriority(probe, kOSPriority) == pal::PriorityStatus::Ok;
    pal::ThreadResume(probe);
    pal::ThreadJoin(probe, 1000);
    pal::ThreadClose(probe);
    return ok;
}

// The runtime's components under the timers, up once.
void StartRuntime() {
    static bool up = [] {
        static const StaticComponentTable table[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0},   {"CmpSettings", CmpSettings__Entry, 0},
            {"CmpLog", CmpLog__Entry, 0},           {"CmpEventMgr", CmpEventMgr__Entry, 0},
            {"SysCpuHandling", SysCpuHandling__Entry, 1}, {"SysEvent", SysEvent__Entry, 1},
            {"SysExcept", SysExcept__Entry, 1},     {"SysTask", SysTask__Entry, 1},
            {"SysTime", SysTime__Entry, 1},         {"SysTimer", SysTimer__Entry, 1},
            {nullptr, nullptr, 0},
        };
        return CMInit3(nullptr, table, CM_INIT_NO_CONFIGURATION_REQUIRED) == ERR_OK;
    }();
    (void)up;
}

struct TickLog {
    std::vector<uint64_t> ticks;
    std::atomic<size_t> count{0};
};

void TimerCallback(RTS_UINTPTR param) {
    auto* log = reinterpret_cast<TickLog*>(param);
    const size_t n = log->count.load(std::memory_order_relaxed);
    if (n >= kTicks) return;
    log->ticks[n] = pal::ClockNs();
    log->count.store(n + 1, std::memory_order_release);
}

void BM_SysTimerMillisecond(benchmark::State& state) {
    StartRuntime();
    const bool realtime = RealtimePermitted();
    for (auto _ : state) {
        TickLog log;
        log.ticks.resize(kTicks);
        RTS_RESULT result = ERR_FAILED;
        SysTimerHandle h = SysTimerCreateCallback(TimerCallback, reinterpret_cast<RTS_UINTPTR>(&log), 0, kPeriodNs, 0,
                                                  nullptr, &result);
        if (result != ERR_OK || SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0) != ERR_OK) {
            state.SkipWithError("the timer did not start");
            return;
        }
        while (log.count.load(std::memory_order_acquire) < kTicks) pal::SleepMs(10);
        SysTimerDelete(h);
        Report(state, "SysTimer 1 ms", Deviations(log.ticks), realtime);
    }
}
BENCHMARK(BM_SysTimerMillisecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void SleepLoop(void* arg) {
    auto* log = static_cast<TickLog*>(arg);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (size_t k = 0; k < kTicks; ++k) {
        next.tv_nsec += static_cast<long>(kPeriodNs);
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
        }
        log->ticks[k] = pal::ClockNs();
    }
    log->count.store(kTicks, std::memory_order_release);
}

void BM_PlainClockNanosleepLoop(benchmark::State& state) {
    const bool realtime = RealtimePermitted();
    for (auto _ : state) {
        TickLog log;
        log.ticks.resize(kTicks);
        pal::ThreadHandle thread = pal::ThreadCreate(SleepLoop, &log, 0);
        if (thread == nullptr) {
            state.SkipWithError("no thread");
            return;
        }
        pal::ThreadSetPriority(thread, kOSPriority);
        pal::ThreadResume(thread);
        pal::ThreadJoin(thread, 60000);
        pal::ThreadClose(thread);
        Report(state, "clock_nanosleep loop 1 ms", Deviations(log.ticks), realtime);
    }
}
BENCHMARK(BM_PlainClockNanosleepLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
