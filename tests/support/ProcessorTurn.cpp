#include "ProcessorTurn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

namespace velmora::test {
namespace {

// Shared by the tests of every build on the machine (RunIsolated keeps /tmp shared and /proc
// whole): choices made apart per build would pile their runtimes up again.
constexpr const char* kTurnFile = "/tmp/velmora-runtime-processor-turn";

std::vector<int> AllowedProcessors() {
    std::vector<int> processors;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
    return processors;
}

// The processor a process keeps to, from its status; -1 when it may use several.
int OnlyProcessorOf(const std::string& statusPath, const std::string& name) {
    std::ifstream status(statusPath);
    std::string line;
    bool named = false;
    while (std::getline(status, line)) {
        if (line.rfind("Name:", 0) == 0) {
            const size_t start = line.find_first_not_of(" \t", 5);
            named = start != std::string::npos && line.compare(start, std::string::npos, name) == 0;
            if (!named) return -1;
        } else if (named && line.rfind("Cpus_allowed_list:", 0) == 0) {
            const char* list = line.c_str() + 18;
            char* end = nullptr;
            const long cpu = std::strtol(list, &end, 10);
            while (*end == ' ' || *end == '\t') ++end;
            return end != list && *end == '\0' && cpu >= 0 ? static_cast<int>(cpu) : -1;
        }
    }
    return -1;
}

std::map<int, int> ProcessesPerProcessor(const std::string& name) {
    std::map<int, int> counts;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return counts;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const int cpu = OnlyProcessorOf(std::string("/proc/") + entry->d_name + "/status", name);
        if (cpu >= 0) ++counts[cpu];
    }
    closedir(proc);
    return counts;
}

// The turn among equally used processors, counted in the lock file; the process's own when it
// cannot be read.
unsigned long TakeTurn(int fd) {
    static unsigned long s_ownTurn = static_cast<unsigned long>(getpid());
    if (fd < 0) return s_ownTurn++;
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    const unsigned long turn = got > 0 ? std::strtoul(text, nullptr, 10) : 0;
    const int length = std::snprintf(text, sizeof(text), "%lu\n", turn + 1);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(length), 0) != length) {
        // The next choice takes the same turn among equals: nothing worse.
    }
    return turn;
}

}  // namespace

RuntimeProcessorScope::RuntimeProcessorScope(const std::string& processName) : name_(processName) {
    static_assert(sizeof(saved_) >= sizeof(cpu_set_t));
    const std::vector<int> processors = AllowedProcessors();
    if (processors.size() < 2) return;
    lock_ = open(kTurnFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (lock_ >= 0 && flock(lock_, LOCK_EX) != 0) {
        close(lock_);
        lock_ = -1;
    }
    const std::map<int, int> counts = ProcessesPerProcessor(processName);
    const auto used = [&counts](int cpu) {
        const auto found = counts.find(cpu);
        return found == counts.end() ? 0 : found->second;
    };
    int fewest = used(processors.front());
    for (int cpu : processors) fewest = std::min(fewest, used(cpu));
    std::vector<int> least;
    for (int cpu : processors) {
        if (used(cpu) == fewest) least.push_back(cpu);
    }
    processor_ = least[TakeTurn(lock_) % least.size()];

    auto* saved = reinterpret_cast<cpu_set_t*>(saved_);
    if (sched_getaffinity(0, sizeof(cpu_set_t), saved) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor_, &one);
    changed_ = sched_setaffinity(0, sizeof(one), &one) == 0;
}

RuntimeProcessorScope::~RuntimeProcessorScope() {
    if (lock_ >= 0 && spawned_ > 0) {
        const std::string status = "/proc/" + std::to_string(spawned_) + "/status";
        for (int waited = 0; waited < 1000 && OnlyProcessorOf(status, name_) < 0; ++waited) usleep(1000);
    }
    if (changed_) sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<const cpu_set_t*>(saved_));
    if (lock_ >= 0) close(lock_);  // the lock goes with the descriptor
}

}  // namespace velmora::test
