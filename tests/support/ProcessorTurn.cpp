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

// Whether the process was started from a program of that name: the first word of its command
// line. Not the name in its status: that is its main thread's name, and the runtime names its
// main thread after the user interface as it starts.
bool StartedAs(const std::string& procDir, const std::string& name) {
    std::ifstream cmdline(procDir + "/cmdline", std::ios::binary);
    std::string program;
    if (!std::getline(cmdline, program, '\0')) return false;
    const size_t slash = program.rfind('/');
    return program.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name) == 0;
}

// The processor a process of that program keeps to, from its status; -1 when it may use several
// or is another program's.
int OnlyProcessorOf(const std::string& procDir, const std::string& name) {
    if (!StartedAs(procDir, name)) return -1;
    std::ifstream status(procDir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Cpus_allowed_list:", 0) == 0) {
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
        const int cpu = OnlyProcessorOf(std::string("/proc/") + entry->d_name, name);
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
        const std::string procDir = "/proc/" + std::to_string(spawned_);
        for (int waited = 0; waited < 1000 && OnlyProcessorOf(procDir, name_) < 0; ++waited) usleep(1000);
    }
    if (changed_) sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<const cpu_set_t*>(saved_));
    if (lock_ >= 0) close(lock_);  // the lock goes with the descriptor
}

}  // namespace velmora::test
