// Monitoring by byte code against the test application loaded in-process: a packed read request
// of 100 entries handled through the service server (channel double in front), beside a direct
// copy of the same 100 values; one evaluation of a typical six-instruction program (an array
// element's address), raw and through the exported read function.
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "DovUruvuvi2Itf.h"
#include "FakeChannelServer.h"
#include "IecRuntime.h"
#include "Mon2Assembler.h"
#include "PalLowMap.h"

#include "BenchMain.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

using velmora::test::Mon2Assemble;
using velmora::test::Mon2Code;

constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSession = 0x80004D03u;
constexpr RTS_UI32 kAppSession = 0x80000071u;
constexpr int kValues = 100;

void Put(std::vector<RTS_UI8>& b, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<RTS_UI8>(value >> (8 * i)));
}

// A tag's length as a variable-length number padded to that many bytes.
void PutLength(std::vector<RTS_UI8>& b, RTS_UI32 length, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        const auto group = static_cast<RTS_UI8>((length >> (7 * i)) & 0x7F);
        b.push_back(i + 1 < bytes ? static_cast<RTS_UI8>(group | 0x80) : group);
    }
}

// The runtime with the test application, made on first use and kept for the process.
struct World {
    std::unique_ptr<velmora::test::IecRuntime> runtime;
    std::unique_ptr<velmora::test::IecLoadedApp> app;
    std::vector<RTS_UI8> request;  // a whole packed read request, header first
    RTS_UI8* values = nullptr;     // the 100 words it reads
    bool ok = false;

    World() {
        velmora::test::IecRuntimeOptions options;
        options.components = {{"CmpSecureChannel", CmpSecureChannel__Entry, 0},
                              {"CmpSrv", CmpSrv__Entry, 0},
                              {"DovUruvuvi2", DovUruvuvi2__Entry, 0}};
        runtime = std::make_unique<velmora::test::IecRuntime>(options);
        if (!runtime->Started()) return;
        app = runtime->LoadTestApp("App1", {});
        if (app == nullptr) return;
        ApplicationRecord* pApp = app->Record();
        AppAddSession2(pApp, kAppSession, kChannel, kSession);
        fakechannel::Reset();
        fakechannel::Open(kChannel, 4096 + SERVICE_HEADER_SIZE);
        fakechannel::SetSession(kChannel, kSession);
        values = pApp->AreaAddress[1];

        // Tag 1, then tag 2 with 100 entries "PUSH16 offset; AREA 1" of 4 bytes each.
        // Every tag's content 4-aligned: a one-byte id, a three-byte length.
        std::vector<RTS_UI8> content = {0x01};
        PutLength(content, 20, 3);
        Put(content, kAppSession, 4);
        RTS_GUID guid{};
        AppGetDataGuid(pApp, &guid);
        Put(content, guid.Data1, 4);
        Put(content, guid.Data2, 2);
        Put(content, guid.Data3, 2);
        content.insert(content.end(), guid.Data4, guid.Data4 + 8);
        std::vector<RTS_UI8> list;
        for (int i = 0; i < kValues; ++i) {
            std::string error;
            const Mon2Code code = Mon2Assemble("PUSH16 " + std::to_string(4 * i) + "; AREA 1", &error);
            Put(list, 0xC000u | static_cast<RTS_UI32>(i), 2);
            Put(list, code.size(), 2);
            list.insert(list.end(), code.begin(), code.end());
        }
        content.push_back(0x02);
        PutLength(content, static_cast<RTS_UI32>(list.size()), 3);
        content.insert(content.end(), list.begin(), list.end());
        Put(request, SRVPROT_PLAIN, 2);
        Put(request, SERVICE_HEADER_SIZE_FIELD, 2);
        Put(request, SRVGROUP_MONITOR, 2);
        Put(request, MON2_SRV_READ, 2);
        Put(request, kSession, 4);
        Put(request, content.size(), 4);
        Put(request, 0, 4);
        request.insert(request.end(), content.begin(), content.end());
        ok = true;
    }
};

World& TheWorld() {
    static World world;
    return world;
}

void BM_PackedRead100(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("the runtime did not start");
    int handled = 0;
    for (auto _ : state) {
        DataUnit request{}, reply{};
        fakechannel::Receive(kChannel, w.request, &request, &reply);
        ServerAppHandleRequest3(kChannel, request, reply, 1);
        // The channel double keeps every reply: it starts afresh now and then.
        if (++handled % 256 == 0) {
            state.PauseTiming();
            fakechannel::Open(kChannel, 4096 + SERVICE_HEADER_SIZE);
            fakechannel::SetSession(kChannel, kSession);
            state.ResumeTiming();
        }
    }
    const fakechannel::Bytes last = fakechannel::LastSent(kChannel);
    if (last.size() < SERVICE_HEADER_SIZE + kValues * 6) state.SkipWithError("no full reply");
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_PackedRead100);

// The same 100 values copied straight out of the area, one single access each.
void BM_DirectCopy100(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("the runtime did not start");
    RTS_UI32 out[kValues];
    for (auto _ : state) {
        for (int i = 0; i < kValues; ++i) {
            out[i] = __atomic_load_n(reinterpret_cast<const RTS_UI32*>(w.values) + i, __ATOMIC_RELAXED);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_DirectCopy100);

// base index lower upper size INDEX: the address of TestAppValues[2].
std::string SixInstructions(const World& w) {
    const auto base = reinterpret_cast<uintptr_t>(w.app->Address("TestAppValues"));
    return "PUSH32 " + std::to_string(base) + "; PUSH8 2; PUSH8 0; PUSH8 3; PUSH8 2; INDEX";
}

void BM_EvaluateSixInstructions(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("the runtime did not start");
    std::string error;
    const Mon2Code code = Mon2Assemble(SixInstructions(w), &error);
    // Stack and program below 4 GiB, as the component's arena holds them.
    auto* low = static_cast<RTS_UI8*>(pal::MapLow(4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS));
    auto* stack = reinterpret_cast<RTS_UI32*>(low);
    RTS_UI8* program = low + MON2_STACK_WORDS * 4;
    memcpy(program, code.data(), code.size());
    const Mon2ReadEntry entry{1, static_cast<RTS_UI16>(code.size()), 2, MON2_TYPECLASS_NONE, MON2_FORMAT_PACKED, program};
    RTS_UI32 address = 0;
    for (auto _ : state) {
        const Mon2Result result = Mon2EvaluateAddress(w.app->Record(), MON2_STACK_WORDS, stack, &entry, &address);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(address);
    }
    munmap(low, 4096);
}
BENCHMARK(BM_EvaluateSixInstructions);

void BM_ReadValueSixInstructions(benchmark::State& state) {
    World& w = TheWorld();
    if (!w.ok) return state.SkipWithError("the runtime did not start");
    std::string error;
    const Mon2Code code = Mon2Assemble(SixInstructions(w), &error);
    RTS_UI16 value = 0;
    RTS_UI32 result = 0;
    for (auto _ : state) {
        Monitoring2ReadValue(w.app->Record(), static_cast<RTS_UI16>(code.size()), code.data(), &value, 2, &result);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadValueSixInstructions);

}  // namespace

VELMORA_BENCHMARK_MAIN();
