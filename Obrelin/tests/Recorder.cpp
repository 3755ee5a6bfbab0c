// A program the launcher starts in tests. It appends to "$RECORD_DIR/<its file name>.rec" a
// line "spawn <ms>" with the moment its process was created, "start <ms> <arguments...>" when it
// runs, and "end <ms>" before it ends (<ms> on the monotonic clock, which every process shares).
// The spawn moment is the kernel's (the launcher's fork), so it does not depend on when the
// scheduler first ran this process; it has the kernel's clock-tick resolution (10 ms).
// An argument "sleep=<ms>", or the environment variable RECORD_SLEEP_<file name>, keeps it
// running that long; an argument "hold=<name>" keeps it running until "$RECORD_DIR/<name>"
// exists (for a minute at most, so that a failed test leaves no process behind).
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

long long ClockNs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

long long NowMs() { return ClockNs(CLOCK_MONOTONIC) / 1000000; }

// How far the boot-time clock runs ahead of the monotonic one: the reading taken between the
// two closest monotonic readings (a preemption between two readings would skew it).
long long BootAheadNs() {
    long long best = -1, gap = -1;
    for (int i = 0; i < 5; ++i) {
        const long long before = ClockNs(CLOCK_MONOTONIC);
        const long long boot = ClockNs(CLOCK_BOOTTIME);
        const long long after = ClockNs(CLOCK_MONOTONIC);
        if (gap < 0 || after - before < gap) {
            gap = after - before;
            best = boot - (before + (after - before) / 2);
        }
    }
    return best;
}

// When the kernel created this process, on the monotonic clock; -1 when unknown. The start
// time in /proc counts clock ticks on the boot-time clock.
long long SpawnMs() {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos || close + 2 > stat.size()) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 3 (state) comes first here; the start time is field 22.
    for (int n = 3; n < 22 && fields >> field; ++n) {
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return -1;
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return -1;
    const long long bootNs = static_cast<long long>(ticks * 1000000000ull / static_cast<unsigned long long>(perSecond));
    return (bootNs - BootAheadNs()) / 1000000;
}

void Append(const std::string& path, const std::string& line) {
    if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("RECORD_DIR");
    if (dir == nullptr) return 2;
    const char* slash = std::strrchr(argv[0], '/');
    const std::string path = std::string(dir) + "/" + (slash != nullptr ? slash + 1 : argv[0]) + ".rec";
    Append(path, "spawn " + std::to_string(SpawnMs()) + "\n");
    std::string line = "start " + std::to_string(NowMs());
    const std::string name = slash != nullptr ? slash + 1 : argv[0];
    const char* sleepVariable = std::getenv(("RECORD_SLEEP_" + name).c_str());
    long sleepMs = sleepVariable != nullptr ? std::atol(sleepVariable) : 0;
    std::string hold;
    for (int i = 1; i < argc; ++i) {
        line += " ";
        line += argv[i];
        if (std::strncmp(argv[i], "sleep=", 6) == 0) sleepMs = std::atol(argv[i] + 6);
        if (std::strncmp(argv[i], "hold=", 5) == 0) hold = std::string(dir) + "/" + (argv[i] + 5);
    }
    Append(path, line + "\n");
    if (sleepMs > 0) usleep(static_cast<useconds_t>(sleepMs) * 1000);
    for (const long long until = NowMs() + 60000; !hold.empty() && !Exists(hold) && NowMs() < until;) usleep(10000);
    Append(path, "end " + std::to_string(NowMs()) + "\n");
    return 0;
}
