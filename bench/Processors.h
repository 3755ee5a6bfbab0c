// The processors a benchmark runs on: the ones it may use, and pinning the calling thread.
#pragma once

#include <sched.h>

#include <vector>

namespace velmora::bench {

// The processors this process may run on, as it started.
inline std::vector<int> AllowedCpus() {
    static const std::vector<int> cpus = [] {
        std::vector<int> list;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set)) list.push_back(cpu);
            }
        }
        return list;
    }();
    return cpus;
}

// Keeps the calling thread on these processors (threads it starts later inherit them).
inline bool PinCurrentThread(const std::vector<int>& cpus) {
    if (cpus.empty()) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

}  // namespace velmora::bench
