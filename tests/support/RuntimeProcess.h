// The runtime program started as a process of its own, in a temporary run directory.
//
// The run directory gets the program (a hard link, or a copy where no link can be made, so
// that the program directory is the run directory), the modules asked for (symbolic links to
// the build's), and a configuration made from the build's default "VelmoraControl.cfg" with
// free ports and the test's own settings laid over it. The runtime starts there without a
// display (unless the test gives one), its output (stdout and stderr) is collected, and its
// start-up acknowledgement arrives through a pipe.
//
// The named events "PLCZQ_READY_EVENT" and "PLCZQ_EXIT_EVENT" are opened before the start, so
// the exit event is still there when the runtime sets it. Their names are fixed: a test program
// runs one runtime at a time, and CTest starts it through RunIsolated (tests/support/isolate),
// which gives it, its runtime and its peers a /dev/shm and a network of their own, so that the
// runtimes of tests that run in parallel never meet.
#pragma once

#include "PalSync.h"
#include "TestDir.h"

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

struct RuntimeOptions {
    std::vector<std::string> args;
    // Files of the build's program directory ("<name>.dll") linked into the run directory.
    std::vector<std::string> modules;
    // Settings laid over the default configuration: {section, key, value}.
    struct Setting {
        std::string section;
        std::string key;
        std::string value;
    };
    std::vector<Setting> settings;
    // Added to the runtime's environment (DISPLAY among others); DISPLAY is removed otherwise.
    std::map<std::string, std::string> env;
    // The name the configuration is written under in the run directory ("Master.cfg" leaves the
    // runtime to create "VelmoraControl.cfg" from it).
    std::string configName = "VelmoraControl.cfg";
    // The runtime's working directory; empty: the run directory.
    std::string workingDirectory;
    // The runtime's umask; none: the test's.
    std::optional<mode_t> umask;
    // A file of the run directory that standard output and error go to, appended (a start with
    // ">>name 2>&1"), instead of the pipe the test reads; Output() then holds nothing.
    std::string outputFile;
};

class RuntimeProcess {
public:
    explicit RuntimeProcess(RuntimeOptions options = {});
    // Ends a runtime still running (SIGKILL) and removes the run directory.
    ~RuntimeProcess();
    RuntimeProcess(const RuntimeProcess&) = delete;
    RuntimeProcess& operator=(const RuntimeProcess&) = delete;

    // The build's runtime program; empty when it is not built.
    static std::string ProgramPath();
    // A TCP port that no socket held on any address a moment ago, so that a server binding the
    // wildcard address takes it, and that this process has not handed out in the last ten
    // minutes; 0 when there is none (FreePort.cpp).
    static unsigned FreePort();

    // Prepares the run directory and starts the runtime. False (see Error()) when it could not.
    bool Start();
    // Starts the runtime again in the same run directory, with everything the last run left
    // there, once that run has ended. The output is the new run's.
    bool Restart();
    const std::string& Error() const { return error_; }
    const std::string& Dir() const { return dir_.path(); }
    std::string File(const std::string& name) const { return dir_.file(name); }
    // The configuration as written.
    const std::string& Config() const { return config_; }
    pid_t Pid() const { return pid_; }

    // The runtime announced readiness ("PLCZQ_READY_EVENT"); false on time-out or when it ended.
    bool WaitReady(uint32_t timeoutMs);
    // The runtime set "PLCZQ_EXIT_EVENT".
    bool WaitExitEvent(uint32_t timeoutMs);
    // The output so far contains the text. Returns as soon as it does; the time is a hang guard
    // and never shorter than a minute: the log reaches the output from the comm cycle, a few
    // entries per cycle, and on a busy machine that thread may wait seconds for a processor.
    bool WaitForOutput(const std::string& text, uint32_t timeoutMs);
    std::string Output();
    // What the start-up acknowledgement wrote so far.
    std::string Acknowledgement();

    bool Signal(int signo);
    // The exit code, or 128 + the signal that ended it; nullopt on time-out, after the runtime's
    // thread stacks went to stderr (when gdb is installed).
    std::optional<int> WaitExit(uint32_t timeoutMs);
    bool Running();

private:
    bool Prepare();
    bool Spawn();
    void ReadOutput(int fd);
    bool Reap(bool block);

    RuntimeOptions options_;
    TestDir dir_;
    std::string config_;
    std::string error_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    int ackFd_ = -1;
    std::string ack_;
    pal::EventHandle readyEvent_ = nullptr;
    pal::EventHandle exitEvent_ = nullptr;

    std::mutex lock_;
    std::condition_variable changed_;
    std::string output_;
    bool outputClosed_ = false;
    std::thread reader_;
};

}  // namespace velmora::test
