// Round trips of inter-process calls between this process and a second one (IpcPeer), side by
// side with a plain pipe round trip between the same two processes, in one run:
//
// - event mode: the second and every later call on a mailbox, signalled by the channel's named
//   events ([CmpIpc] defaults);
// - polling mode: EventSync=0, calls signalled by flags that the server task looks at every
//   IpcTaskInterval (20 ms) and the caller every IpcPollingWaittime (20 ms), the defaults; and the
//   same with both at 1 ms;
// - pipe: a line written to the second process, which answers with a line at once.
//
// The second process calls a method of this process that answers nothing (the empty parameter);
// the time per call is measured there, over the calls of a round. A table is printed for every
// round (--rounds N, default 3) and then the median of the rounds.
#include "IpcComponents.h"
#include "IpcPeerProcess.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "TestDir.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using velmora::test::IpcPeerProcess;
using velmora::test::TestDir;

namespace {

struct Mode {
    const char* name;
    const char* settings;
    unsigned calls;
};

const Mode kModes[] = {
    {"event mode", "", 5000},
    {"polling, 20 ms (defaults)", "EventSync=0\n", 25},
    {"polling, 1 ms", "EventSync=0\nIpcTaskInterval=1000\nIpcPollingWaittime=1\n", 500},
};
constexpr unsigned kPipeRoundTrips = 5000;

RTS_RESULT Ping(IpcParam, IpcParam*, void*) { return ERR_OK; }

// Microseconds per call of the mode, or a negative value when the round failed.
double CallRound(const Mode& mode, double* pPipeUs) {
    TestDir self, other;
    const std::string config =
        "[CmpIpc]\nSharedMemBaseName=B" + std::to_string(::getpid()) + "_\n" + mode.settings;
    self.write("VelmoraControl.cfg", "[SysFile]\n" + config);
    pal::SetProgramDirectoryForTest(self.path());
    pal::fs::SetDeviceRoot(self.path());
    if (CMInit3(self.file("VelmoraControl.cfg").c_str(), velmora::test::kIpcComponents, 0) != ERR_OK) return -1;
    double us = -1;
    RTS_HANDLE channel = RTS_INVALID_HANDLE;
    IpcPeerProcess peer;
    if (IpcOpen("Bench", &channel) == ERR_OK && IpcRegisterHandler(channel, "Ping", &Ping, nullptr) == ERR_OK &&
        peer.Start(other.path(), config) && peer.Command("open Bench") == "open 0" &&
        peer.Command("call Ping 5000 -") == "call 0 none") {
        const std::string answer = peer.Command("bench Ping " + std::to_string(mode.calls), 120000);
        long long ns = 0;
        if (sscanf(answer.c_str(), "bench 0 %lld", &ns) == 1) us = ns / 1000.0 / mode.calls;
        if (pPipeUs != nullptr) {
            const auto start = std::chrono::steady_clock::now();
            bool ok = true;
            for (unsigned i = 0; i < kPipeRoundTrips && ok; ++i) ok = peer.Command("echo") == "echo 0";
            const double elapsed =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            *pPipeUs = ok ? elapsed / kPipeRoundTrips : -1;
        }
    }
    peer.Stop();
    if (channel != RTS_INVALID_HANDLE) IpcClose(channel);
    CMExit();
    pal::fs::SetDeviceRoot("");
    return us;
}

void Print(const char* title, const std::map<std::string, double>& rows) {
    printf("\n%s\n%-32s %14s\n", title, "round trip", "us per call");
    for (const Mode& m : kModes) printf("%-32s %14.1f\n", (std::string("IPC, ") + m.name).c_str(), rows.at(m.name));
    printf("%-32s %14.1f\n", "pipe (same two processes)", rows.at("pipe"));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
    }
    if (IpcPeerProcess::ProgramPath().empty()) {
        fprintf(stderr, "IpcPeer is not built\n");
        return 1;
    }
    std::map<std::string, std::vector<double>> all;
    for (int r = 0; r < rounds; ++r) {
        std::map<std::string, double> round;
        for (const Mode& m : kModes) {
            double pipe = 0;
            round[m.name] = CallRound(m, &m == &kModes[0] ? &pipe : nullptr);
            if (&m == &kModes[0]) round["pipe"] = pipe;
        }
        for (const auto& [name, us] : round) all[name].push_back(us);
        Print(("round " + std::to_string(r + 1)).c_str(), round);
    }
    std::map<std::string, double> median;
    for (auto& [name, values] : all) {
        std::sort(values.begin(), values.end());
        median[name] = values[values.size() / 2];
    }
    Print(("median of " + std::to_string(rounds) + " rounds").c_str(), median);
    return 0;
}
