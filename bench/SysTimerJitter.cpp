// How regular the 1 ms timer ticks, measured against the exact grid. Two tick sources run side
// by side, idle and then under load, so that both meet the same machine:
//
// - "SysTimer": a periodic 1 ms SysTimer as the scheduler would start it. Its source works on
//   a grid of absolute deadlines; every call tells which grid point it serves (the timer
//   record's lastGridNs), and the benchmark checks that each such point lies on one grid and
//   comes after the previous one.
// - "loop": a plain clock_nanosleep(TIMER_ABSTIME) loop on a SCHED_FIFO thread of the same
//   priority, on a grid of its own half a period off the timer's (so that the two never wake
//   together). Like the timer's source it does not catch up: after a late wake-up it sleeps to
//   the next grid point still ahead, so it can miss slots too.
//
// The run goes in rounds, and from one round to the next the timer and the loop swap their
// phases of the millisecond (the timer is started until its grid falls where it should).
//
// For every grid point of the run the benchmark knows whether a call served it and, if so, how
// late that call came (its own clock reading at entry minus the grid point, never taken modulo
// the period). It prints the missed slots and p50, p99, p99.9 and the maximum lateness.
//
// Like the runtime, the process is pinned to its first allowed processor. Under load one busy
// thread of normal priority runs on every processor, the timer's own included; the benchmark
// starts and stops them. The scheduling the tick threads really got is read back from the
// kernel and printed: without the right to real-time scheduling they run under SCHED_OTHER.
//
// VELMORA_JITTER_TICKS sets the number of grid slots per run (default 60000, 60 s each).
#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"
#include "Processors.h"
#include "PalTime.h"
#include "SysCpuHandlingItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysTimerItf.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kPeriodNs = 1000000;
// The timer source's priority and the loop's: the highest, as the runtime gives its timer.
constexpr uint32_t kOSPriority = 0;

size_t Slots() {
    static const size_t slots = [] {
        const char* text = std::getenv("VELMORA_JITTER_TICKS");
        const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        return value > 0 ? static_cast<size_t>(value) : size_t{60000};
    }();
    return slots;
}

// --- the processors ----------------------------------------------------------------------------

using velmora::bench::AllowedCpus;

bool PinCurrentThread(int cpu) { return velmora::bench::PinCurrentThread({cpu}); }

// As the runtime's start-up does: the whole process on its first allowed processor. Called
// before any thread of the benchmark starts, so that every later one inherits it.
void PinLikeTheRuntime() {
    static const bool pinned = !AllowedCpus().empty() && PinCurrentThread(AllowedCpus().front());
    (void)pinned;
}

// One busy thread of normal priority per processor, each on its own processor.
class Load {
public:
    Load() {
        for (int cpu : AllowedCpus()) {
            threads_.emplace_back([this, cpu] {
                PinCurrentThread(cpu);
                volatile uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        }
    }
    ~Load() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    size_t threads() const { return threads_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// "SCHED_FIFO 99", "SCHED_OTHER nice 0": what the kernel says about a thread.
std::string SchedulingOf(uint32_t tid) {
    const int policy = sched_getscheduler(static_cast<pid_t>(tid));
    sched_param param{};
    sched_getparam(static_cast<pid_t>(tid), &param);
    char text[48];
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        snprintf(text, sizeof(text), "%s %d", policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR", param.sched_priority);
    } else if (policy < 0) {
        snprintf(text, sizeof(text), "unknown (%d)", errno);
    } else {
        snprintf(text, sizeof(text), "SCHED_OTHER");
    }
    return text;
}

// --- the figures -------------------------------------------------------------------------------

// The calls of one run: for each the grid point it served and when it came.
struct Calls {
    std::vector<uint64_t> grid;
    std::vector<uint64_t> at;
    std::atomic<size_t> count{0};
    explicit Calls(size_t capacity) : grid(capacity), at(capacity) {}
    // From the one thread that makes the calls.
    bool Add(uint64_t gridNs, uint64_t atNs) {
        const size_t n = count.load(std::memory_order_relaxed);
        if (n >= grid.size()) return false;
        grid[n] = gridNs;
        at[n] = atNs;
        count.store(n + 1, std::memory_order_release);
        return true;
    }
};

// The lateness of every served grid point of one source, over one or more windows.
struct Figures {
    bool valid = true;
    const char* fault = "";
    size_t slots = 0;           // grid points in the windows
    std::vector<double> lateUs;  // one per served grid point
};

double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const size_t at = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

// Adds a window: originNs its first grid point, slots how many grid points it covers.
void Collect(const Calls& calls, uint64_t originNs, size_t slots, Figures* pFigures) {
    Figures& f = *pFigures;
    f.slots += slots;
    const size_t n = std::min(calls.count.load(std::memory_order_acquire), calls.grid.size());
    uint64_t previous = 0;
    for (size_t i = 0; i < n && f.valid; ++i) {
        const uint64_t g = calls.grid[i];
        if (g < originNs) continue;  // before the window
        const bool onGrid = (g - originNs) % kPeriodNs == 0;
        if (!onGrid || (previous != 0 && g <= previous) || calls.at[i] < g) {
            f.valid = false;
            f.fault = !onGrid ? "a call served a point off the grid"
                              : (calls.at[i] < g ? "a call came before its grid point" : "a grid point served twice");
            return;
        }
        previous = g;
        if ((g - originNs) / kPeriodNs >= slots) break;
        f.lateUs.push_back(static_cast<double>(calls.at[i] - g) / 1000.0);
    }
}

void Report(benchmark::State& state, const std::string& prefix, const std::string& what, const Figures& f,
            const std::string& scheduling) {
    if (!f.valid) {
        state.SkipWithError(f.fault);
        return;
    }
    std::vector<double> late = f.lateUs;
    std::sort(late.begin(), late.end());
    const size_t missed = f.slots > late.size() ? f.slots - late.size() : 0;
    const double p50 = Percentile(late, 0.50), p99 = Percentile(late, 0.99), p999 = Percentile(late, 0.999);
    const double max = late.empty() ? 0 : late.back();
    state.counters[prefix + "missed"] = static_cast<double>(missed);
    state.counters[prefix + "p50_us"] = p50;
    state.counters[prefix + "p99_us"] = p99;
    state.counters[prefix + "p99.9_us"] = p999;
    state.counters[prefix + "max_us"] = max;
    printf("%-22s slots %6zu  missed %5zu (%5.2f %%)  late p50 %7.1f  p99 %7.1f  p99.9 %7.1f  max %8.1f us  [%s]\n",
           what.c_str(), f.slots, missed, 100.0 * static_cast<double>(missed) / static_cast<double>(f.slots), p50, p99,
           p999, max, scheduling.c_str());
    fflush(stdout);
}

std::unique_ptr<Load> LoadFor(const benchmark::State& state) {
    return state.range(0) != 0 ? std::make_unique<Load>() : nullptr;
}

std::string Label(const char* source, const benchmark::State& state) {
    return std::string(source) + (state.range(0) != 0 ? " under load" : " idle");
}

// --- the two sources ---------------------------------------------------------------------------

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

struct TimerRun {
    explicit TimerRun(size_t capacity) : calls(capacity) {}
    Calls calls;
    std::atomic<SysTimerInfo*> timer{nullptr};
};

// Runs on the timer's source thread: the grid point comes from the record of the running call.
void TimerCallback(RTS_UINTPTR param) {
    const uint64_t now = pal::ClockNs();
    auto* run = reinterpret_cast<TimerRun*>(param);
    SysTimerInfo* timer = run->timer.load(std::memory_order_acquire);
    if (timer != nullptr) run->calls.Add(timer->lastGridNs, now);
}

struct LoopRun {
    explicit LoopRun(size_t capacity) : calls(capacity) {}
    Calls calls;
    uint64_t origin = 0;
    uint64_t end = 0;
    std::atomic<uint32_t> tid{0};
};

timespec Timespec(uint64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
}

void SleepLoop(void* arg) {
    auto* run = static_cast<LoopRun*>(arg);
    run->tid.store(pal::CurrentThreadId(), std::memory_order_release);
    uint64_t next = run->origin;
    while (next < run->end) {
        const timespec at = Timespec(next);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const uint64_t now = pal::ClockNs();
        run->calls.Add(next, now);
        // No catching up: the next grid point that still lies ahead.
        next += kPeriodNs;
        if (next <= now) next += ((now - next) / kPeriodNs + 1) * kPeriodNs;
    }
}

// A started 1 ms timer whose grid lies at the given phase (within kPhaseToleranceNs), or at any
// phase for a phase of -1: the grid starts where the start happens to fall, so the timer is
// started again until it falls right. Null when it does not start.
constexpr uint64_t kPhaseToleranceNs = 20000;
constexpr int kPhaseTries = 500;

SysTimerHandle StartTimerAtPhase(TimerRun* pRun, int64_t phaseNs) {
    for (int attempt = 0; attempt < kPhaseTries; ++attempt) {
        pRun->calls.count.store(0, std::memory_order_release);
        RTS_RESULT result = ERR_FAILED;
        SysTimerHandle h = SysTimerCreateCallback(TimerCallback, reinterpret_cast<RTS_UINTPTR>(pRun), 0, kPeriodNs,
                                                  0, nullptr, &result);
        if (result != ERR_OK) return nullptr;
        pRun->timer.store(static_cast<SysTimerInfo*>(h), std::memory_order_release);
        if (SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0) != ERR_OK) {
            SysTimerDelete(h);
            return nullptr;
        }
        while (pRun->calls.count.load(std::memory_order_acquire) == 0) pal::SleepMs(1);
        const uint64_t off = (pRun->calls.grid[0] + kPeriodNs - static_cast<uint64_t>(phaseNs)) % kPeriodNs;
        if (phaseNs < 0 || off <= kPhaseToleranceNs || off >= kPeriodNs - kPhaseToleranceNs) return h;
        SysTimerDelete(h);
    }
    return nullptr;
}

// The run is cut into rounds; from one round to the next the two sources swap their phases of
// the millisecond (the loop always half a period after the timer). Whatever on this machine
// favours some phases over others, and whatever comes and goes while the run lasts, falls on
// both alike.
constexpr int kRounds = 10;

void BM_SysTimerAndLoop(benchmark::State& state) {
    PinLikeTheRuntime();
    StartRuntime();
    for (auto _ : state) {
        const size_t perRound = Slots() / kRounds;
        const std::unique_ptr<Load> load = LoadFor(state);
        Figures timer, loop;
        std::string timerScheduling, loopScheduling;
        int64_t firstPhase = -1;  // the timer's in round 0
        for (int round = 0; round < kRounds; ++round) {
            TimerRun timerRun(perRound + 64);
            LoopRun loopRun(perRound + 64);
            const int64_t phase =
                round == 0 ? -1 : (firstPhase + (round % 2) * static_cast<int64_t>(kPeriodNs / 2)) % kPeriodNs;
            SysTimerHandle h = StartTimerAtPhase(&timerRun, phase);
            if (h == nullptr) {
                state.SkipWithError("the timer did not start at the phase asked for");
                return;
            }
            timerScheduling = SchedulingOf(__atomic_load_n(&static_cast<SysTimerInfo*>(h)->osTimer, __ATOMIC_ACQUIRE));
            const uint64_t first = timerRun.calls.grid[0];
            const uint64_t ahead = pal::ClockNs() + 2 * kPeriodNs;
            const uint64_t timerOrigin = first + (ahead - first) / kPeriodNs * kPeriodNs;
            loopRun.origin = timerOrigin + kPeriodNs / 2;
            loopRun.end = loopRun.origin + perRound * kPeriodNs;
            if (round == 0) firstPhase = static_cast<int64_t>(timerOrigin % kPeriodNs);

            pal::ThreadHandle thread = pal::ThreadCreate(SleepLoop, &loopRun, 0);
            if (thread == nullptr) {
                SysTimerDelete(h);
                state.SkipWithError("no thread for the loop");
                return;
            }
            pal::ThreadSetPriority(thread, kOSPriority);
            pal::ThreadResume(thread);
            while (loopRun.tid.load(std::memory_order_acquire) == 0) pal::SleepMs(1);
            loopScheduling = SchedulingOf(loopRun.tid.load());
            pal::ThreadJoin(thread, static_cast<uint32_t>(perRound + 60000));
            pal::ThreadClose(thread);
            while (pal::ClockNs() < timerOrigin + (perRound + 5) * kPeriodNs) pal::SleepMs(5);
            SysTimerDelete(h);
            Collect(timerRun.calls, timerOrigin, perRound, &timer);
            Collect(loopRun.calls, loopRun.origin, perRound, &loop);
        }
        Report(state, "timer_", Label("SysTimer", state), timer, timerScheduling);
        Report(state, "loop_", Label("loop", state), loop, loopScheduling);
    }
}
BENCHMARK(BM_SysTimerAndLoop)->ArgName("load")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
