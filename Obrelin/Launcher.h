// The launcher's run: the setup program, the clock from the real-time clock, the network
// address from "\SD card\setup.txt", and the programs of "\SD card\Startup.txt", started in
// 100-ms wait cycles until every one of them has started and the address is added.
//
// Programs are started without a shell: the program file resolved under the device root (a
// name ending in ".exe" starts the file of that name or, when there is none, the file without
// ".exe"), its arguments the rest of the command line split at blanks. A failed start whose
// entry asks for it is reported on the standard output and the debug output, once, and again
// only when its error changes (nothing waits for a message box to be closed here, so a report
// on every 100-ms retry would flood both); the launcher goes on.
#pragma once

#include "NetworkSettings.h"
#include "ProgramSettings.h"
#include "StartList.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pal {
class ChildProcess;
}

namespace obrelin {

class Launcher {
public:
    explicit Launcher(ProgramSettings settings);
    ~Launcher();
    // Runs everything; the exit code (0).
    int Run();

    // A program start: 0 or the device's error number (2 not found, 5 refused, ...).
    uint32_t Start(const std::u16string& program, const std::u16string& commandLine,
                   std::unique_ptr<pal::ChildProcess>* child, int* pidfd);

private:
    struct Slot {
        bool started = false;
        std::unique_ptr<pal::ChildProcess> child;
        int pidfd = -1;
        uint32_t reportedError = 0;  // the failure last reported for the entry, 0 none
    };
    struct Waiting {
        int pidfd;
        int slot;  // the entry that waits for it
    };

    void RunSetupProgram();
    void SetClock();
    NetworkSettings ReadNetworkSettings();
    bool TryAddIpAddress();
    void AddAddress();
    void ReadStartList();
    // 0 when the entry's program started, else the device's error number.
    uint32_t StartSlot(int slot);
    void Report(const std::string& text);
    // Reports a failed start of the entry when it asks for it and the error is not the one
    // reported last; `numbered` gives the first pass's text with the slot number.
    void ReportFailure(int slot, uint32_t error, bool numbered);
    // Starts a waiting entry whose wait is over; 0 or the error.
    uint32_t StartAfterWait(int slot);
    // Starts an entry without a wait (the address tried first); a failure counts it as pending
    // and is reported as the pass reports it.
    void StartOrCount(int slot, bool firstPass);
    void Pass(bool firstPass);
    void WaitCycle();
    // An entry that waits: into the wait list, or pending when its program has not started.
    void QueueWaiting(int slot);

    ProgramSettings settings_;
    StartList entries_{};
    std::array<Slot, kStartEntries> slots_{};
    std::vector<Waiting> waitList_;
    int pending_ = 0;

    NetworkSettings network_;
    bool tableRead_ = false;
    bool addressAdded_ = false;
    int rereads_ = 0;
    std::string adapterName_;
    unsigned adapterIndex_ = 0;
};

}  // namespace obrelin
