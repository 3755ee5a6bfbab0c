#include "ProcessorTurn.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmora::test {
namespace {

// Shared by the tests of every build on the machine (RunIsolated keeps /tmp shared): a turn
// counted apart per build would start its first runtimes all on one processor again.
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

// The machine's next turn; the process's own when the file cannot be used (another user's).
unsigned long NextTurn() {
    static unsigned long s_ownTurn = static_cast<unsigned long>(getpid());
    const int fd = open(kTurnFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return s_ownTurn++;
    unsigned long turn = s_ownTurn++;
    if (flock(fd, LOCK_EX) == 0) {
        char text[32] = {};
        const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
        turn = got > 0 ? std::strtoul(text, nullptr, 10) : 0;
        const int length = std::snprintf(text, sizeof(text), "%lu\n", turn + 1);
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(length), 0) != length) {
            // The next test takes the same turn: two runtimes share a processor, nothing worse.
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return turn;
}

}  // namespace

int NextRuntimeProcessor() {
    const std::vector<int> processors = AllowedProcessors();
    if (processors.size() < 2) return -1;
    return processors[NextTurn() % processors.size()];
}

ProcessorScope::ProcessorScope(int processor) {
    static_assert(sizeof(saved_) >= sizeof(cpu_set_t));
    if (processor < 0) return;
    auto* saved = reinterpret_cast<cpu_set_t*>(saved_);
    if (sched_getaffinity(0, sizeof(cpu_set_t), saved) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    changed_ = sched_setaffinity(0, sizeof(one), &one) == 0;
}

ProcessorScope::~ProcessorScope() {
    if (changed_) sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<const cpu_set_t*>(saved_));
}

}  // namespace velmora::test
