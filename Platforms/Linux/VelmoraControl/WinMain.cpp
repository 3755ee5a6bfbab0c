// The runtime program from start to end, on the user-interface thread:
// window class -> start-up routine (affinity, configuration path, system driver, CMInit, ready
// event, acknowledgement) -> main window -> tray icon -> comm-cycle thread -> message loop ->
// (exit request) -> window gone -> comm-cycle thread runs CMExit -> exit event.
#include "Shell.h"

#include "CMItf.h"
#include "CmpSettingsItf.h"
#include "MainWindow.h"
#include "PalDebugOut.h"
#include "PalProgram.h"
#include "PalSeh.h"
#include "PalThread.h"
#include "PalTime.h"
#include "PalUi.h"
#include "StaticComponents.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace velmora::shell {
namespace {

// Set by an exit request from outside; CMInit clears the manager's own flag, so it is set
// again once CMInit has returned.
std::atomic<bool> s_exitRequested{false};

struct StartupState {
    std::string configPath;
    const StaticComponentTable* components = nullptr;
    DriverHandles driver;
    pal::EventHandle readyEvent = nullptr;
    int ackNumber = 0;
};

void DebugOut(const char* text) { pal::DebugOutWrite(text); }

// Lets programs waiting for the runtime's end know it has ended (or could not start).
void SignalExit(StartupState& state) {
    pal::EventHandle exitEvent = pal::EventOpen(kExitEventName, nullptr);
    if (state.readyEvent != nullptr) {
        pal::EventClose(state.readyEvent);
        state.readyEvent = nullptr;
    }
    if (exitEvent != nullptr) {
        pal::EventSet(exitEvent);
        pal::EventClose(exitEvent);
    }
}

void InitAndAnnounce(void* arg) {
    auto* state = static_cast<StartupState*>(arg);
    if (state->configPath.size() <= kConfigPathMax) {
        CMInit(state->configPath.c_str(), state->components);
    } else {
        char line[128];
        snprintf(line, sizeof(line), "Configuration path longer than %zu characters: component manager not started\n",
                 kConfigPathMax);
        DebugOut(line);
    }
    state->readyEvent = pal::EventOpen(kReadyEventName, nullptr);
    if (state->readyEvent != nullptr) pal::EventSet(state->readyEvent);
}

void StartupRoutine(StartupState& state, const std::string& commandLine) {
    if (!commandLine.empty()) state.ackNumber = CommandLineNumber(commandLine);
    if (!SetProcessAffinity()) {
        DebugOut("Could not set process affinity. Problems on Multicore systems may occur.\n");
    }
    const std::string& programDir = pal::ProgramDirectory();
    state.configPath = ConfigPathIn(programDir);

    // The registry lives next to the program; the driver registration below persists there.
    const std::string registryFile = programDir + "/" + pal::kRegistryFileName;
    if (pal::TheRegistry().FilePath() != registryFile && pal::TheRegistry().Open(programDir) != ERR_OK) {
        DebugOut("Could not open the registry next to the program; its changes stay in memory\n");
    }
    state.driver = LoadSystemDriver(pal::TheRegistry(), pal::TheDeviceManager(), programDir);

    uint32_t code = 0;
    if (!RunGuarded(InitAndAnnounce, &state, &code)) {
        char line[96];
        snprintf(line, sizeof(line), "Exception occurred in CMInit: ExceptionCode=0x%08x\n", code);
        DebugOut(line);
        SignalExit(state);
        return;
    }
    if (s_exitRequested.load()) CMSetExit();
    if (state.ackNumber != 0) AcknowledgeStartup(state.ackNumber);
}

bool ReadWindowHided() {
    RTS_I32 hided = 0;
    if (SettgGetIntValue(kSettingsSection, kKeyWindowHided, &hided, 0, 0) != ERR_OK) return false;
    return hided != 0;
}

RTS_UI32 ReadCommCyclePriority() {
    RTS_I32 priority = kDefaultCommCyclePriority;
    SettgGetIntValue(kSettingsSection, kKeyCommCyclePriority, &priority, kDefaultCommCyclePriority, 0);
    return priority < 0 ? 0u : static_cast<RTS_UI32>(priority);
}

void ErrorBox(const char* text) {
    pal::ui::MessageBoxRequest request;
    request.text = text;
    request.caption = "Error!";
    request.icon = pal::ui::MsgBoxIcon::Exclamation;
    pal::ui::MessageBox(request);
}

// A line on the way out of a shutdown that did not finish. The thread that did not finish may be
// stuck inside a write of its own (an output that nobody reads any more), holding the output: the
// line is written on a thread of its own, and the end does not wait for it past a bound.
void DebugOutOnTheWayOut(const char* text) {
    auto written = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread([text, written] {
            pal::ThreadSetCurrentName("ExitLine");
            DebugOut(text);
            fflush(stdout);
            written->store(true);
        }).detach();
    } catch (const std::system_error&) {
        return;  // no thread to spare: the end goes on without the line
    }
    const uint64_t deadline = pal::ClockNs() + static_cast<uint64_t>(kOutputOnTheWayOutLimitMs) * 1000000ull;
    while (!written->load() && pal::ClockNs() < deadline) pal::SleepMs(1);
}

// Runs the comm-cycle thread's end and waits for it. A comm cycle that was never started has
// its end run here, so the components always get their exit hooks.
bool FinishCommCycle(CommCycle& comm, uint32_t limitMs) {
    ReleaseAffinity();
    if (!comm.Started()) {
        comm.Finish();
        return true;
    }
    comm.Wake();
    if (comm.WaitDone(limitMs)) {
        // The comm-cycle thread gave its own handle back and ends right after its shutdown:
        // its record goes once it has ended.
        if (!pal::ThreadReapClosed(kThreadReapLimitMs)) DebugOut("A closed thread did not end in time\n");
        return true;
    }
    DebugOutOnTheWayOut("The comm-cycle thread did not finish its shutdown in time\n");
    return false;
}

// The registry's changes go to its file before the end is announced: a program that waits for
// the exit event may end this process (or the device) at once. A failed write has its line from
// the registry. A write that does not come back within the limit (a medium that stops
// answering) must not hold back the end for good: false, and the end goes on as for a shutdown
// that did not finish, without the registry's changes.
bool FlushRegistry(uint32_t limitMs) {
    auto written = std::make_shared<std::atomic<bool>>(false);
    std::thread writer;
    try {
        writer = std::thread([written] {
            pal::ThreadSetCurrentName("RegistryFlush");
            pal::TheRegistry().Flush();
            written->store(true);
        });
    } catch (const std::system_error&) {
        pal::TheRegistry().Flush();  // no thread to spare: written here
        return true;
    }
    const uint64_t deadline = pal::ClockNs() + static_cast<uint64_t>(limitMs) * 1000000ull;
    while (!written->load() && pal::ClockNs() < deadline) pal::SleepMs(1);
    if (written->load()) {
        writer.join();
        return true;
    }
    writer.detach();
    DebugOutOnTheWayOut("The registry could not be written in time\n");
    return false;
}

// The comm-cycle thread still runs the components' exit hooks, on their static state: a return
// from main would run the static destructors and exit handlers under it. The process ends here
// instead, once the programs waiting for its end have been told.
[[noreturn]] void EndUnfinished() {
    DebugOutOnTheWayOut("The runtime ends without its orderly end: its shutdown is still running\n");
    _exit(kUnfinishedShutdownExitCode);
}

}  // namespace

void RequestExit() {
    s_exitRequested.store(true);
    CMSetExit();
    pal::ui::PostQuit(0);
}

int WinMain(const ShellOptions& options) {
    pal::SehThreadInit();
    if (!pal::ui::Initialised() && pal::ui::Init() != ERR_OK) {
        DebugOut("The user interface could not be started\n");
        return 0;
    }
    if (pal::ui::RegisterWindowClass(kWindowClass) != ERR_OK) {
        ErrorBox("Window Registration Failed!");
        pal::ui::Exit();
        return 0;
    }

    StartupState state;
    state.components = options.components != nullptr ? options.components : StaticComponents();
    StartupRoutine(state, options.commandLine);

    // Lives until the comm-cycle thread has finished with it.
    auto* comm = new CommCycle(&state.driver);
    std::unique_ptr<WindowServices> services = MakeRuntimeServices();
    MainWindow window(*services);
    const bool hidden = ReadWindowHided();
    // An exit requested during the start is served now: no window comes up.
    const bool exitDuringStart = s_exitRequested.load();
    RTS_RESULT created = ERR_OK;
    if (!exitDuringStart) {
        created = options.createWindow ? options.createWindow(window, hidden) : window.Create(hidden);
        if (created != ERR_OK) ErrorBox("Window Creation Failed!");
    }
    if (exitDuringStart || created != ERR_OK) {
        // The components have been started (maybe not all the way): they are shut down before
        // the program ends.
        CMSetExit();
        comm->Start(ReadCommCyclePriority());
        const bool done =
            FinishCommCycle(*comm, options.commCycleDoneLimitMs) && FlushRegistry(options.commCycleDoneLimitMs);
        SignalExit(state);
        if (!done) EndUnfinished();
        delete comm;
        pal::ui::Exit();
        s_exitRequested.store(false);
        return 0;
    }

    pal::ui::BringClassToFront(kTargetVisuWindowClass);
    window.AddTrayIcon();
    if (!comm->Start(ReadCommCyclePriority())) {
        DebugOut("The comm-cycle thread could not be created\n");
    }

    int exitCode = 0;
    pal::ui::Message message;
    while (pal::ui::GetMessage(&message)) {
        exitCode = message.param;
        if (CMGetExit() != 0) break;
        window.Dispatch(message);
    }
    if (message.kind == pal::ui::MessageKind::Quit) exitCode = message.param;

    window.Destroy();
    const bool done =
        FinishCommCycle(*comm, options.commCycleDoneLimitMs) && FlushRegistry(options.commCycleDoneLimitMs);
    SignalExit(state);
    if (!done) EndUnfinished();
    delete comm;
    services.reset();
    pal::ui::Exit();
    s_exitRequested.store(false);
    return exitCode;
}

}  // namespace velmora::shell
