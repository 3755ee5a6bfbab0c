// The main function of the micro-benchmarks: Google Benchmark's, in a process that has started
// a second thread first, as the runtime always has. While a process has only ever had one
// thread, glibc takes mutexes and its heap's locks without atomic operations, which would
// flatter every baseline (a mutex, calloc) beside the runtime's own code.
//
// A benchmark keeps its set-up (an in-process runtime among others) in a function-local static
// made at its first use. The component manager and the components make their own static state
// later, while that runtime starts, so the program's exit would destroy theirs first and then run
// the runtime's exit sequence on freed state from the set-up's destructor. A set-up that holds a
// runtime therefore registers its end with AtEnd; main runs the ends, newest first, once the
// benchmarks are done and before any static object goes.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::bench {

inline void BecomeMultiThreaded() { std::thread([] {}).join(); }

inline std::vector<std::function<void()>>& Ends() {
    static std::vector<std::function<void()>> ends;
    return ends;
}

inline void AtEnd(std::function<void()> end) { Ends().push_back(std::move(end)); }

inline void RunEnds() {
    while (!Ends().empty()) {
        std::function<void()> end = std::move(Ends().back());
        Ends().pop_back();
        end();
    }
}

}  // namespace velmora::bench

#define VELMORA_BENCHMARK_MAIN()                              \
    int main(int argc, char** argv) {                         \
        velmora::bench::BecomeMultiThreaded();                \
        benchmark::Initialize(&argc, argv);                   \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        benchmark::RunSpecifiedBenchmarks();                  \
        benchmark::Shutdown();                                \
        velmora::bench::RunEnds();                            \
        return 0;                                             \
    }
