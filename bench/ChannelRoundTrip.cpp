// Round trips of the online protocol against the runtime program over TCP loopback, on the
// project's own client stack: the latency of a small request (p50 and p99) and the throughput
// of 64 KB messages each way, both through the device group's echo service.
#include "OnlineClient.h"
#include "PalTime.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

using velmora::test::Bytes;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

struct Session {
    std::unique_ptr<RuntimeProcess> runtime;
    std::unique_ptr<OnlineClient> online;
    std::unique_ptr<ServiceClient> client;
};
Session* s_session = nullptr;

Bytes Le32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}

Bytes EchoRequest(size_t size) {
    const Bytes data(size, 0x5A);
    return TagBuilder()
        .Data(0x51, Le32(static_cast<RTS_UI32>(size)))
        .Data(0x52, Le32(static_cast<RTS_UI32>(size)))
        .Data(0x53, data)
        .Build();
}

bool Echo(const Bytes& request) {
    const ServiceReply reply = s_session->client->Call(1, 5, request);
    return reply.received && reply.Find(0x53) != nullptr;
}

void BM_SmallRequestRoundTrip(benchmark::State& state) {
    const Bytes request = EchoRequest(16);
    std::vector<double> micros;
    micros.reserve(100000);
    for (auto _ : state) {
        const uint64_t start = pal::ClockNs();
        if (!Echo(request)) {
            state.SkipWithError("no reply");
            break;
        }
        micros.push_back(static_cast<double>(pal::ClockNs() - start) / 1000.0);
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_SmallRequestRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_Echo64KB(benchmark::State& state) {
    const Bytes request = EchoRequest(64 * 1024);
    for (auto _ : state) {
        if (!Echo(request)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    // 64 KB went each way per round trip.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * 64 * 1024);
}
BENCHMARK(BM_Echo64KB)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (RuntimeProcess::ProgramPath().empty()) {
        fprintf(stderr, "the runtime program is not built\n");
        return 1;
    }
    Session session;
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)}};
    session.runtime = std::make_unique<RuntimeProcess>(options);
    if (!session.runtime->Start() || !session.runtime->WaitReady(30000)) {
        fprintf(stderr, "the runtime did not start: %s\n%s\n", session.runtime->Error().c_str(),
                session.runtime->Output().c_str());
        return 1;
    }
    session.online = std::make_unique<OnlineClient>();
    const RTS_RESULT connected = session.online->Connect(port);
    if (connected != ERR_OK) {
        fprintf(stderr, "no channel to the runtime: %u\n", static_cast<unsigned>(connected));
        return 1;
    }
    session.client = std::make_unique<ServiceClient>(*session.online);
    session.client->Login();
    s_session = &session;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    s_session = nullptr;
    session.client.reset();
    session.online.reset();
    session.runtime->Signal(SIGTERM);
    session.runtime->WaitExit(30000);
    return 0;
}
