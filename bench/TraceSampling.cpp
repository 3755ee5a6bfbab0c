// What tracing costs a task cycle: the test application's "MainTask" (1 ms) under the real
// scheduler, loaded in-process, with a trace packet of 8 records of its counter (each sampled by
// the trace manager at the end of the cycle's output update), and in the same run the same task
// without any packet.
//
// Two probes bracket the trace manager's slot callback: slot callbacks of one slot range run
// newest first, so one probe is registered before the packet is completed (it runs after the
// trace manager's callback) and one after (it runs before). Per cycle the time between them is
// the trace work of the cycle; without a packet it is what the probes cost themselves. The task's
// own average and maximum cycle time of each phase are printed beside.
//
// VELMORA_BENCH_CYCLES sets the cycles per phase (default 5000).
#include "CmpIecTaskItf.h"
#include "CmpTraceMgrItf.h"
#include "IecRuntime.h"
#include "SysTimeItf.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace velmora::test;

namespace {

constexpr RTS_UI32 kRecords = 8;

size_t Cycles() {
    const char* text = std::getenv("VELMORA_BENCH_CYCLES");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<size_t>(value) : size_t{5000};
}

struct Probes {
    std::vector<RTS_UI64> begin, end;
    std::atomic<size_t> count{0};
    std::atomic<bool> armed{false};
    RTS_UI64 pendingBegin = 0;
};
Probes* g_probes = nullptr;

RTS_UI64 NowNs() {
    RTS_UI64 ns = 0;
    SysTimeGetNs(&ns);
    return ns;
}

// Before the trace manager's callback.
RTS_RESULT ProbeBegin(IecTask*) {
    if (g_probes != nullptr && g_probes->armed.load(std::memory_order_acquire)) g_probes->pendingBegin = NowNs();
    return ERR_OK;
}

// After it.
RTS_RESULT ProbeEnd(IecTask*) {
    Probes* p = g_probes;
    if (p == nullptr || !p->armed.load(std::memory_order_acquire) || p->pendingBegin == 0) return ERR_OK;
    const size_t n = p->count.load(std::memory_order_relaxed);
    if (n < p->begin.size()) {
        p->begin[n] = p->pendingBegin;
        p->end[n] = NowNs();
        p->count.store(n + 1, std::memory_order_release);
    }
    p->pendingBegin = 0;
    return ERR_OK;
}

struct Phase {
    std::vector<double> ns;
    RTS_UI32 averageUs = 0;
    RTS_UI32 maxUs = 0;
};

Phase Measure(IecTask* task, size_t cycles) {
    Probes probes;
    probes.begin.assign(cycles, 0);
    probes.end.assign(cycles, 0);
    g_probes = &probes;
    IecTaskResetStatistics(task);
    probes.armed.store(true, std::memory_order_release);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cycles * 4 + 2000);
    while (probes.count.load(std::memory_order_acquire) < cycles && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    probes.armed.store(false, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_probes = nullptr;
    Phase phase;
    for (size_t i = 0; i < probes.count.load(); ++i) phase.ns.push_back(static_cast<double>(probes.end[i] - probes.begin[i]));
    std::sort(phase.ns.begin(), phase.ns.end());
    phase.averageUs = task->pDesc->AverageCycleTime;
    phase.maxUs = task->pDesc->MaxCycleTime;
    return phase;
}

double At(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

void Print(const char* what, const Phase& p) {
    printf("  %-30s n %6zu  p50 %8.0f  p99 %8.0f  max %9.0f ns   task cycle avg %4u us, max %5u us\n", what,
           p.ns.size(), At(p.ns, 0.5), At(p.ns, 0.99), p.ns.empty() ? 0.0 : p.ns.back(), p.averageUs, p.maxUs);
}

RTS_VOID_FCTPTR Native(IecSlotCallbackFn fn) { return reinterpret_cast<RTS_VOID_FCTPTR>(fn); }

void BM_TraceSlotWork(benchmark::State& state) {
    for (auto _ : state) {
        IecRuntime runtime;
        if (!runtime.Started()) {
            state.SkipWithError(runtime.Error().c_str());
            return;
        }
        auto app = runtime.LoadTestApp("App1", {});
        if (app == nullptr) {
            state.SkipWithError(runtime.Error().c_str());
            return;
        }
        IecTask* task = IecTaskGetHandle("App1", "MainTask", nullptr);
        // Without the application's own packet the task carries no trace callback at all.
        TraceMgrPacketDelete(TraceMgrPacketOpen("App1.Counter", nullptr));
        IecTaskRegisterSlotCallback(task, IEC_SLOT_END_OUTPUTS, Native(ProbeEnd), 0);

        TracePacketConfig config{};
        config.pszName = "App1.Bench";
        config.pszApplicationName = "App1";
        config.pszIecTaskName = "MainTask";
        config.EveryNCycles = 1;
        config.BufferEntries = 1000;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE packet = TraceMgrPacketCreate(&config, &result);
        TraceRecordConfig record{};
        record.Variable.pszName = "TestAppMainCycles";
        record.Variable.Address.AddrFlags = TRACE_ADDR_AREA | TRACE_ADDR_SAMPLED;
        record.Variable.Address.Location.Area = 1;
        record.Variable.Address.Location.Offset =
            static_cast<RTS_UI32>(app->Address("TestAppMainCycles") - app->Record()->AreaAddress[1]);
        record.Variable.TypeClass = 12;
        record.Variable.Size = 4;
        for (RTS_UI32 i = 0; i < kRecords; ++i) TraceMgrRecordAdd(packet, &record, &result);
        TraceMgrPacketComplete(packet);
        IecTaskRegisterSlotCallback(task, IEC_SLOT_END_OUTPUTS, Native(ProbeBegin), 0);
        TraceMgrPacketStart(packet);
        app->Start();

        const size_t cycles = Cycles();
        const Phase traced = Measure(task, cycles);
        TraceMgrPacketDelete(packet);
        const Phase plain = Measure(task, cycles);
        printf("Slot %d of the 1 ms task, %zu cycles per phase:\n", IEC_SLOT_END_OUTPUTS, cycles);
        Print("a packet of 8 records", traced);
        Print("no packet", plain);
        fflush(stdout);
        state.counters["traced_p50_ns"] = At(traced.ns, 0.5);
        state.counters["plain_p50_ns"] = At(plain.ns, 0.5);
        IecTaskUnregisterSlotCallback(task, IEC_SLOT_END_OUTPUTS, Native(ProbeBegin), 0);
        IecTaskUnregisterSlotCallback(task, IEC_SLOT_END_OUTPUTS, Native(ProbeEnd), 0);
    }
}
BENCHMARK(BM_TraceSlotWork)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
