// CAN frames through the layer-2 library over the simulated bus: one frame written on net 0,
// received on net 1 and read by every one of 1, 8 and 64 receivers of its identifier (the first
// gets the frame, the others clones). The counter "allocs" is the heap allocations per frame in
// the steady state (0: the pools suffice). Beside it, the baseline of the same run: a bare
// memory-block exchange, a message taken from a pool, sent to a queue, received and released.
#include "CmpQRVCanL2Itf.h"
#include "CmpQRVMemBlockManItf.h"
#include "QrvTestSupport.h"
#include "SimCanBus.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <vector>

// Every heap allocation of the process counts.
namespace {
std::atomic<uint64_t> g_allocations{0};
}
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

struct Bus {
    Bus() {
        qrvtest::Runtime();
        simcan::Attach(0);
        simcan::Attach(1, 1000);
        simcan::Control(0).RecordSent = false;
        QRV_RESULT r = 0;
        tx = CL2_DriverOpenH(0, 500, 0, 16, &r);
        rx = CL2_DriverOpenH(1, 500, 0, 0, &r);
    }
    CL2_Driver* tx = nullptr;
    CL2_Driver* rx = nullptr;
};
Bus& TheBus() {
    static Bus bus;
    static const bool endsWithTheBenchmarks = (velmora::bench::AtEnd(qrvtest::EndRuntime), true);
    (void)endsWithTheBenchmarks;
    return bus;
}

void BM_FrameToReceivers(benchmark::State& state) {
    Bus& bus = TheBus();
    QRV_RESULT r = 0;
    std::vector<CL2_Receiver*> receivers;
    for (int64_t i = 0; i < state.range(0); ++i) {
        receivers.push_back(CL2_CreateSingleIdReceiver(bus.rx, 0x100, 0, 0, 0, 0, 0, 0, &r));
    }
    auto oneFrame = [&] {
        CL2_Message* m = CL2_CreateMessage(bus.tx, 0x100, 8, 0, 0, &r);
        CL2_Write(bus.tx, m, 1, 0);
        for (CL2_Receiver* receiver : receivers) {
            CL2_Message* got = CL2_Read(receiver, nullptr, &r);
            benchmark::DoNotOptimize(got);
            CL2_FreeMessage(got);
        }
    };
    for (int i = 0; i < 1000; ++i) oneFrame();  // the pools reach their steady size
    const uint64_t before = g_allocations.load();
    for (auto _ : state) oneFrame();
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
    for (CL2_Receiver* receiver : receivers) CL2_DeleteReceiver(receiver);
}
BENCHMARK(BM_FrameToReceivers)->Arg(1)->Arg(8)->Arg(64)->ArgName("receivers");

void BM_BareExchange(benchmark::State& state) {
    TheBus();
    QRV_RESULT r = 0;
    QRV_HANDLE pool = MBM_XChgCreateH(16, 20, 0, 0, 0, 0, &r);
    QRV_HANDLE queue = MBM_XChgCreateH(0, 0, 1, 0, 0, 0, &r);
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        void* m = MBM_MsgReceive(pool, nullptr, &r);
        MBM_MsgSend(m, 0, queue);
        void* back = MBM_MsgReceive(queue, nullptr, &r);
        benchmark::DoNotOptimize(back);
        MBM_MsgRelease(back);
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
    MBM_XChgDelete(queue);
    MBM_XChgDelete(pool);
}
BENCHMARK(BM_BareExchange);

}  // namespace

VELMORA_BENCHMARK_MAIN();
