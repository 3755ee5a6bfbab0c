// The start-up shell of the runtime program: what runs before, around and after the component
// manager. The sequence itself is WinMain (WinMain.cpp); the pieces it uses are declared here.
#pragma once

#include "CmpStd.h"
#include "PalDeviceManager.h"
#include "PalRegistry.h"
#include "PalSync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

struct SysTaskEntryParam;

namespace velmora::shell {

// ---- names the outside world sees --------------------------------------------------------
inline constexpr const char* kWindowClass = "VelmoraControlWinCE";
inline constexpr const char* kConfigFileName = "VelmoraControl.cfg";
inline constexpr const char16_t* kReadyEventName = u"PLCZQ_READY_EVENT";
inline constexpr const char16_t* kExitEventName = u"PLCZQ_EXIT_EVENT";
inline constexpr const char* kTargetVisuWindowClass = "TargetVisu_Window";
// What top -H and /proc/<pid>/task/<tid>/comm show for the main thread.
inline constexpr const char* kMainThreadName = "UserInterface";

// The start-up acknowledgement goes to the debug output and, when this variable names an open
// file descriptor, as "<number>\n" to that descriptor (a supervising process reads it).
inline constexpr const char* kStartupAckFdVariable = "VELMORA_STARTUP_ACK_FD";

// ---- settings of [ComponentManager] read by the shell -------------------------------------
inline constexpr const char* kSettingsSection = "ComponentManager";
inline constexpr const char* kKeyWindowHided = "WindowHided";
inline constexpr const char* kKeyCommCyclePriority = "WinCE.CommCycleThreadPriority";
inline constexpr const char* kKeyCommCycleInterval = "WinCE.CommCycleInterval";
inline constexpr RTS_I32 kDefaultCommCyclePriority = 250;
inline constexpr RTS_I32 kDefaultCommCycleInterval = 9;

// ---- start-up routine ----------------------------------------------------------------------
// Longest command line looked at (the rest is ignored), and longest configuration path the
// component manager accepts.
inline constexpr size_t kCommandLineMax = 98;
inline constexpr size_t kConfigPathMax = 260;

// The command line as one text: the arguments after the program name, separated by blanks.
std::string CommandLineOf(int argc, const char* const* argv);
// The leading decimal number of the command line, read like the C library's text-to-integer
// conversion (leading blanks and a sign allowed, 0 without digits); out-of-range values are
// clamped to the int range.
int CommandLineNumber(std::string_view commandLine);

// The configuration file in the program directory; the bare file name without a directory.
std::string ConfigPathIn(const std::string& programDir);

// Pins the process to one processor (the first one it may run on) before any thread starts,
// so the runtime's threads keep the scheduling the device had. False when refused.
bool SetProcessAffinity();
// Gives the calling thread back every processor the process could use before it was pinned.
// The threads that run the exit call it: once the tasks stop, nothing needs the one processor,
// and on a loaded machine the exit must not wait for time on it.
void ReleaseAffinity();

// Hands the number to the start-up acknowledgement (see kStartupAckFdVariable).
void AcknowledgeStartup(int number);

// ---- system driver -------------------------------------------------------------------------
inline constexpr const char* kDriverFileName = "SysDrvZQCE.dll";
inline constexpr const char* kDriverKey = "Software\\ZQ\\ZQDriver";
inline constexpr const char* kBuiltInDriverKey = "Drivers\\BuiltIn\\ZQDriver";
inline constexpr const char* kDriverPrefix = "LZS";
inline constexpr const char* kDriverDevice = "LZS0:";
inline constexpr RTS_UI32 kDriverOrder = 4;
inline constexpr RTS_UI32 kDriverIndex = 0;
inline constexpr size_t kDriverPathMax = 256;

struct DriverHandles {
    RTS_HANDLE activation = RTS_INVALID_HANDLE;
    RTS_HANDLE device = RTS_INVALID_HANDLE;
};

// Registers the system driver of the program directory under kDriverKey (removing the
// boot-time registration), activates it and opens its device. Without the driver the handles
// stay invalid and "Could not load SysDrvZQCE! No Hardware access" goes to the debug output.
DriverHandles LoadSystemDriver(pal::Registry& registry, pal::DeviceManager& devices, const std::string& programDir);
// Closes the device and deactivates the driver, where they are valid.
void ReleaseSystemDriver(pal::DeviceManager& devices, DriverHandles& handles);

// ---- exception guard -----------------------------------------------------------------------
// Code reported for a C++ exception that reaches a guard (the processor faults keep theirs).
inline constexpr uint32_t kCodeCppException = 0xE0000001u;

// Runs fn(arg) on the calling thread. A processor fault or a C++ exception inside ends the
// call: false, with the exception code in *pCode.
bool RunGuarded(void (*fn)(void*), void* arg, uint32_t* pCode);

// ---- comm-cycle thread ---------------------------------------------------------------------
// How long the user-interface thread waits for the comm-cycle thread to finish CMExit: the
// component manager may drain communication for 32 s and repeat CH_EXIT_COMM for 10 s; the
// rest covers the remaining exit hooks.
inline constexpr uint32_t kCommCycleDoneLimitMs = 60000;
// How long the exit waits for threads that closed their own handles to end.
inline constexpr uint32_t kThreadReapLimitMs = 5000;
// How long the end of a shutdown that did not finish waits for each of its lines to be written.
inline constexpr uint32_t kOutputOnTheWayOutLimitMs = 1000;
inline constexpr RTS_UI32 kCommCycleStackSize = 0x10000;

class CommCycle {
public:
    explicit CommCycle(DriverHandles* driver);
    ~CommCycle();
    CommCycle(const CommCycle&) = delete;
    CommCycle& operator=(const CommCycle&) = delete;

    // Creates the comm-cycle task and sets its operating-system priority. False when the task
    // cannot be created; Finish then has to run on the caller's thread.
    bool Start(RTS_UI32 osPriority);
    bool Started() const { return started_; }

    // The end of the thread: CMExit, driver closed and deactivated, done flag set.
    void Finish();
    // Ends the thread's pause between two comm cycles, so that it sees an exit request now.
    void Wake();
    bool Done() const { return done_.load() != 0; }
    // Waits until Done or the limit has passed on the runtime clock.
    bool WaitDone(uint32_t limitMs);

private:
    static RTS_UI32 Body(SysTaskEntryParam* pParam);

    DriverHandles* driver_;
    pal::EventHandle doneEvent_ = nullptr;
    pal::EventHandle wakeEvent_ = nullptr;  // auto-reset
    std::atomic<RTS_UI32> done_{0};
    bool started_ = false;
};

// ---- exit signals --------------------------------------------------------------------------
// SIGTERM and SIGINT request an orderly exit: a handler writes the signal into a pipe and a
// watcher thread calls onSignal outside the signal context. SIGPIPE is ignored.
class ExitSignals {
public:
    ExitSignals() = default;
    ~ExitSignals() { Stop(); }
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

    bool Start(std::function<void(int)> onSignal);
    void Stop();

private:
    void Watch();

    std::function<void(int)> onSignal_;
    int pipe_[2] = {-1, -1};
    std::unique_ptr<std::thread> thread_;
};

// ---- the program ---------------------------------------------------------------------------
class MainWindow;

struct ShellOptions {
    std::string commandLine;
    const StaticComponentTable* components = nullptr;  // null: the program's own table
    // The main window's creation; tests replace it to see the shell's handling of a failure.
    std::function<RTS_RESULT(MainWindow&, bool hidden)> createWindow;
    // How long the end waits for the comm-cycle thread's shutdown, and then for the registry's
    // write; tests shorten it.
    uint32_t commCycleDoneLimitMs = kCommCycleDoneLimitMs;
};

// The exit code of a run whose shutdown did not finish in time (see WinMain).
inline constexpr int kUnfinishedShutdownExitCode = 1;

// The whole run: start-up, window and message loop, shutdown. Returns the exit code. A shutdown
// that the comm-cycle thread has not finished within the limit ends the process inside, with
// kUnfinishedShutdownExitCode: that thread still works on the components' static state, which
// a return from main would destroy under it. So does a registry write at the end that has not
// come back within the limit.
int WinMain(const ShellOptions& options);

// An exit request from outside the user interface (a signal): the component manager's exit
// flag is set (again after CMInit, which clears it) and the message loop is woken.
void RequestExit();

}  // namespace velmora::shell
