// How long the runtime program takes to end after SIGTERM: the runtime is started as a process
// (as the end-to-end tests start it), left to announce readiness, and sent SIGTERM. Two figures
// a round: until its log says "shutdown done" (the components' exit hooks have run) and until the
// process has ended (pidfd readable, so no polling interval adds to the figure). A table line is
// printed for every round (--rounds N, default 5) and then the median and the largest figure.
#include "RuntimeProcess.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using velmora::test::RuntimeProcess;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kStartMs = 60000;
constexpr int kEndMs = 60000;

struct Round {
    double shutdownDoneMs = -1;
    double endedMs = -1;
};

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// False when the round could not be measured (the runtime did not start or did not end).
bool MeasureRound(Round* pRound) {
    RuntimeProcess runtime;
    if (!runtime.Start()) {
        fprintf(stderr, "The runtime did not start: %s\n", runtime.Error().c_str());
        return false;
    }
    if (!runtime.WaitReady(kStartMs) || !runtime.WaitForOutput("pszInfo= Velmora Control ready\n", kStartMs)) {
        fprintf(stderr, "The runtime did not become ready:\n%s\n", runtime.Output().c_str());
        return false;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, runtime.Pid(), 0));
    if (pidfd < 0) {
        perror("pidfd_open");
        return false;
    }
    const Clock::time_point signalled = Clock::now();
    // The log line is watched beside the wait for the end: the reader thread hands it over as
    // soon as the runtime writes it.
    std::thread watcher([&] {
        if (runtime.WaitForOutput("pszInfo= Velmora Control shutdown done\n", kEndMs)) {
            pRound->shutdownDoneMs = MsSince(signalled);
        }
    });
    bool ended = false;
    if (runtime.Signal(SIGTERM)) {
        pollfd p{pidfd, POLLIN, 0};
        ended = poll(&p, 1, kEndMs) == 1;
        pRound->endedMs = MsSince(signalled);
    }
    close(pidfd);
    const std::optional<int> code = runtime.WaitExit(kEndMs);
    watcher.join();
    if (!ended || !code.has_value() || *code != 0 || pRound->shutdownDoneMs < 0) {
        fprintf(stderr, "The runtime did not end cleanly:\n%s\n", runtime.Output().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
    }
    if (RuntimeProcess::ProgramPath().empty()) {
        fprintf(stderr, "VelmoraControl is not built\n");
        return 1;
    }
    std::vector<double> done;
    std::vector<double> ended;
    printf("%-8s %22s %16s\n", "round", "SIGTERM->shutdown done", "SIGTERM->end");
    for (int r = 0; r < rounds; ++r) {
        Round round;
        if (!MeasureRound(&round)) return 1;
        done.push_back(round.shutdownDoneMs);
        ended.push_back(round.endedMs);
        printf("%-8d %19.1f ms %13.1f ms\n", r + 1, round.shutdownDoneMs, round.endedMs);
    }
    std::sort(done.begin(), done.end());
    std::sort(ended.begin(), ended.end());
    printf("%-8s %19.1f ms %13.1f ms\n", "median", done[done.size() / 2], ended[ended.size() / 2]);
    printf("%-8s %19.1f ms %13.1f ms\n", "largest", done.back(), ended.back());
    return 0;
}
