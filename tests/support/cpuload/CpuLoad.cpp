// cpuload: keeps every processor busy until it is ended (SIGTERM, SIGINT, SIGKILL), so that the
// tests can be run on a loaded machine: `build/bin/cpuload & ctest ...; kill %1`.
//
//     cpuload [THREADS]
//
// One busy thread per processor this process may run on (taskset limits them), each held on its
// own processor, under normal scheduling at the default nice value: the tests' threads compete
// with it as with any other busy program. THREADS, when given, spreads that many over them.
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

void Spin() {
    volatile unsigned long counter = 0;
    for (;;) counter = counter + 1;
}

}  // namespace

int main(int argc, char** argv) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        std::perror("cpuload: sched_getaffinity");
        return 1;
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    const long threads = argc > 1 ? std::strtol(argv[1], nullptr, 10) : static_cast<long>(cpus.size());
    if (threads <= 0 || cpus.empty()) {
        std::fprintf(stderr, "usage: cpuload [THREADS]\n");
        return 2;
    }
    std::vector<std::thread> spinners;
    for (long i = 0; i < threads; ++i) {
        spinners.emplace_back(Spin);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[static_cast<size_t>(i) % cpus.size()], &one);
        pthread_setaffinity_np(spinners.back().native_handle(), sizeof(one), &one);
    }
    std::printf("cpuload: %ld busy threads on %zu processors\n", threads, cpus.size());
    std::fflush(stdout);
    for (std::thread& spinner : spinners) spinner.join();
    return 0;
}
