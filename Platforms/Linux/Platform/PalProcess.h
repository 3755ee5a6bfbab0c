// Child processes started without a shell.
//
// A program is started from an argument vector with posix_spawn: no shell ever reads the
// arguments, so text in them (";", "|", "$(...)", quotes) reaches the program as plain
// bytes and can never start a second command. The child gets a clean signal state and
// none of the runtime's open descriptors beyond stdin, stdout and stderr.
//
// Every child is reaped: a ChildProcess reaps when asked for its state or terminated, and a
// child nobody waits for any more (SpawnDetached, or a ChildProcess destroyed while the
// program still runs) is reaped by a small background thread, so no zombie remains.
#pragma once

#include "PalThread.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pal {

// Exit code reported while a process has not ended (a stopped process still counts as running).
inline constexpr uint32_t kProcessStillActive = 259;

// The file a program name starts: a name with '/' is taken as it is (relative to the working
// directory), a bare name is searched in PATH ("/bin:/usr/bin" when unset). Empty with
// *pError = ENOENT (or EACCES when only non-executable files were found).
std::string ResolveProgram(const std::string& program, int* pError);

class ChildProcess {
public:
    // Starts argv[0] (resolved with ResolveProgram) with argv as its arguments.
    // With suspended the child stops itself (SIGSTOP) before it runs the program and is
    // known to be stopped when this returns; Resume lets it go on. 0 or an errno value.
    static int Spawn(const std::vector<std::string>& argv, bool suspended, std::unique_ptr<ChildProcess>* pChild);

    // A child that still runs is handed to the background reaper; it is not stopped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // kProcessStillActive while the process runs, else its exit status (128 + signal
    // number when a signal ended it). 0 or an errno value of the query.
    int ExitCode(uint32_t* pCode);
    // Continues a process stopped by a suspended start (SIGCONT). Nothing to do once it ended.
    int Resume();
    // Kills the process (SIGKILL) and reaps it. 0 when it has ended, also when it had ended before.
    int Terminate();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    // Reaps without waiting (or waiting, with block); true once the child is reaped.
    bool Reap(bool block);

    const pid_t pid_;
    // Counted: IEC tasks ask for the state of their processes. A terminate waits under it for a
    // killed child to be reaped, which the kill makes short.
    CountedLock<std::mutex> lock_;
    // Once reaped the pid may belong to another process: no signal is sent to it any more.
    bool reaped_ = false;
    uint32_t exitCode_ = 0;
};

// Starts a program nobody waits for; it is reaped in the background when it ends.
// 0 or an errno value; *pPid (when given) receives the process id.
int SpawnDetached(const std::vector<std::string>& argv, pid_t* pPid = nullptr);

}  // namespace pal
