// The I/O of one task cycle: IoMgrReadInputs and IoMgrWriteOutputs over task maps of 16 entries
// in 4 runs, each entry one 16-bit channel of the simulation driver, beside the same driver
// methods called directly for the same runs (what the manager's walk, lookup and locks add).
//
// The runtime runs in-process (IecRuntime.h) with the simulation driver. Its one driver object
// is registered under four names (objects that answer with its interface), so that the sorted
// map holds four runs of four entries.
#include "BenchMain.h"
#include "CmpIoMgrItf.h"
#include "IecRuntime.h"
#include "IoDrvSim.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>

namespace {

constexpr int kRuns = 4;
constexpr int kEntries = 16;

// An object that answers for the simulation driver's interface under a name of its own.
RTS_I32 NoCount(ObjectBase*) { return 1; }
void* AnswerLikeTheSimulation(ObjectBase*, RTS_UI32 itfId, RTS_RESULT* pResult) {
    ObjectBase* sim = IoDrvSimState().pObject;
    return sim->QueryInterface(sim, itfId, pResult);
}

struct Setup {
    std::unique_ptr<velmora::test::IecRuntime> runtime;
    std::array<ObjectBase, kRuns> names{};
    std::array<IoConfigConnector, kEntries + 1> connectors{};
    std::array<RTS_UI8, kEntries * 2> inputs{};
    std::array<RTS_UI8, kEntries * 2> outputs{};
    std::array<IoChannelMap, kEntries> inputChannels{};
    std::array<IoChannelMap, kEntries> outputChannels{};
    std::array<IoConnectorMap, kEntries> inputEntries{};
    std::array<IoConnectorMap, kEntries> outputEntries{};
    std::array<IoTaskMap, 2> maps{};
    IoDrvInterface* itf = nullptr;

    bool Start() {
        velmora::test::IecRuntimeOptions options;
        options.components = {{IODRVSIM_NAME, IoDrvSim__Entry, 0}};
        runtime = std::make_unique<velmora::test::IecRuntime>(options);
        if (!runtime->Started()) return false;
        connectors[0] = IoConfigConnector{1, 0, 0, nullptr, 0, nullptr, nullptr};
        for (int i = 1; i <= kEntries; ++i) {
            connectors[i] = IoConfigConnector{IODRVSIM_TYPE_IO, 0, 0, nullptr, 0, nullptr, &connectors[0]};
        }
        iomgrupdateconfiguration2_struct config{connectors.data(), kEntries + 1, "Bench", 0};
        iomgrupdateconfiguration2(&config);
        if (config.IoMgrUpdateConfiguration2 != ERR_OK) return false;
        for (int k = 0; k < kRuns; ++k) {
            names[k] = ObjectBase{0, 1, &names[k], NoCount, NoCount, AnswerLikeTheSimulation, 0};
            IoMgrRegisterInstance(&names[k], nullptr);
        }
        // Entry i belongs to run i % 4: the sorted map holds four runs of four.
        for (int i = 0; i < kEntries; ++i) {
            IoConfigConnector* c = &connectors[i + 1];
            c->hIoDrv = &names[i % kRuns];
            inputChannels[i] = IoChannelMap{nullptr, &inputs[2 * i], 0, 0, 16, 3, 0};
            outputChannels[i] = IoChannelMap{nullptr, &outputs[2 * i], 0, 0, 16, 3, 0};
            inputEntries[i] = IoConnectorMap{c, 0, &inputChannels[i], 1};
            outputEntries[i] = IoConnectorMap{c, 0, &outputChannels[i], 1};
        }
        maps[0] = IoTaskMap{0, IO_TASKMAP_TYPE_INPUTS, kEntries, inputEntries.data()};
        maps[1] = IoTaskMap{0, IO_TASKMAP_TYPE_OUTPUTS, kEntries, outputEntries.data()};
        if (IoMgrUpdateMapping2(maps.data(), 2, "Bench") != ERR_OK) return false;
        itf = static_cast<IoDrvInterface*>(AnswerLikeTheSimulation(nullptr, IO_ITF_DRIVER, nullptr));
        return itf != nullptr && inputEntries[0].NumEntries == kEntries / kRuns;
    }
};

Setup& TheSetup() {
    static Setup setup;
    static const bool started = [] {
        velmora::bench::AtEnd([] { setup.runtime.reset(); });
        return setup.Start();
    }();
    if (!started) {
        fprintf(stderr, "IoMgrCycle: the runtime or its configuration did not start\n");
        std::abort();
    }
    return setup;
}

void BM_IoMgrReadWriteCycle(benchmark::State& state) {
    Setup& s = TheSetup();
    for (auto _ : state) {
        IoMgrReadInputs(&s.maps[0]);
        IoMgrWriteOutputs(&s.maps[1]);
    }
    state.SetItemsProcessed(state.iterations() * kEntries * 2);
}
BENCHMARK(BM_IoMgrReadWriteCycle);

// The same runs given to the driver's methods directly.
void BM_DirectDriverCalls(benchmark::State& state) {
    Setup& s = TheSetup();
    void* instance = s.itf->pBase->hInstance;
    for (auto _ : state) {
        for (int run = 0; run < kEntries; run += kEntries / kRuns) {
            s.itf->IoDrvReadInputs(instance, &s.maps[0].pConnectorMaps[run], kEntries / kRuns);
        }
        for (int run = 0; run < kEntries; run += kEntries / kRuns) {
            s.itf->IoDrvWriteOutputs(instance, &s.maps[1].pConnectorMaps[run], kEntries / kRuns);
        }
    }
    state.SetItemsProcessed(state.iterations() * kEntries * 2);
}
BENCHMARK(BM_DirectDriverCalls);

}  // namespace

VELMORA_BENCHMARK_MAIN();
