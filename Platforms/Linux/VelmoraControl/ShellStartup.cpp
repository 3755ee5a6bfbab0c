// The small steps of the start-up routine: command line, configuration path, processor
// affinity and the start-up acknowledgement.
#include "Shell.h"

#include "PalDebugOut.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace velmora::shell {

std::string CommandLineOf(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] == nullptr) break;
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return line;
}

int CommandLineNumber(std::string_view commandLine) {
    std::string text(commandLine.substr(0, kCommandLineMax));
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string ConfigPathIn(const std::string& programDir) {
    if (programDir.empty()) return kConfigFileName;
    return programDir + "/" + kConfigFileName;
}

namespace {

// The processors the process could use before it was pinned; empty until then.
cpu_set_t s_allowedAtStart;
std::atomic<bool> s_pinned{false};

}  // namespace

bool SetProcessAffinity() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
    s_allowedAtStart = allowed;
    s_pinned.store(true);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    return false;
}

void ReleaseAffinity() {
    if (!s_pinned.load()) return;
    sched_setaffinity(0, sizeof(s_allowedAtStart), &s_allowedAtStart);  // this thread only
}

void AcknowledgeStartup(int number) {
    char line[64];
    snprintf(line, sizeof(line), "Start-up acknowledged with %d\n", number);
    pal::DebugOutWrite(line);

    const char* fdText = std::getenv(kStartupAckFdVariable);
    if (fdText == nullptr || *fdText == '\0') return;
    char* end = nullptr;
    long fd = std::strtol(fdText, &end, 10);
    if (end == fdText || *end != '\0' || fd < 0 || fd > INT_MAX) return;
    char ack[16];
    int length = snprintf(ack, sizeof(ack), "%d\n", number);
    // A descriptor that is not open (or not writable) only loses the acknowledgement.
    ssize_t written = write(static_cast<int>(fd), ack, static_cast<size_t>(length));
    (void)written;
}

}  // namespace velmora::shell
