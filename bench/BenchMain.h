// The main function of the micro-benchmarks: Google Benchmark's, in a process that has started
// a second thread first, as the runtime always has. While a process has only ever had one
// thread, glibc takes mutexes and its heap's locks without atomic operations, which would
// flatter every baseline (a mutex, calloc) beside the runtime's own code.
#pragma once

#include <benchmark/benchmark.h>

#include <thread>

namespace velmora::bench {

inline void BecomeMultiThreaded() { std::thread([] {}).join(); }

}  // namespace velmora::bench

#define VELMORA_BENCHMARK_MAIN()                              \
    int main(int argc, char** argv) {                         \
        velmora::bench::BecomeMultiThreaded();                \
        benchmark::Initialize(&argc, argv);                   \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        benchmark::RunSpecifiedBenchmarks();                  \
        benchmark::Shutdown();                                \
        return 0;                                             \
    }
