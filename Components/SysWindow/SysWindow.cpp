// The component frame of SysWindow: hooks, the export table, the registry of windows with their
// callback lists, the window-task modes, the message loops and the calls into the window task.
#include "SysWindowPrivate.h"

#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "SysTaskItf.h"
#include "SysTaskStop.h"

#include <atomic>

namespace syswindow {
namespace {

cmpframe::CmLink s_cm;

struct CallbackEntry {
    PFSYSWINDOWCALLBACK pfCallback;
    void* pUserParameter;
};

// One window with a callback list for each type. The type indexes both arrays, and only the first
// counts[type] entries of a list are valid; what lies behind them may be left over from an earlier
// window.
struct RegistryEntry {
    SysWindowHandle hWindow;
    bool bCloseRequest;
    RTS_UI32 counts[3];
    CallbackEntry lists[3][SYSWINDOW_MAX_CALLBACKS];
};

// The first `windows` entries of the registry are in use, in order of creation, and are guarded by
// RegistryLock. The task's ready flag and thread id are atomic instead, because the window task
// writes them while other threads read them without that lock.
struct State {
    RegistryEntry registry[SYSWINDOW_MAX_WINDOWS];
    RTS_UI32 windows = 0;
    TaskMode mode = TaskMode::kOwnLoops;
    // Set when CH_INIT itself started the window platform; only then does CH_EXIT shut it down.
    bool ownsPlatform = false;
    RTS_HANDLE hBeforeCreate = nullptr;
    RTS_HANDLE hAfterCreate = nullptr;
    RTS_HANDLE hExternalTask = nullptr;
    SysTaskHandle hTask = nullptr;
    std::atomic<bool> taskReady{false};
    std::atomic<wnd::ThreadId> taskThread{0};
    // The window task could not be stopped and may still dispatch: the events, the classes and
    // the window platform stay (a leak at exit).
    bool taskKept = false;
};

// Never deleted, so a window task that is still running at exit does not lose its state to a
// static destructor.
State& G() {
    static State* state = new State();
    return *state;
}

// The caller holds RegistryLock. The pointer is good only until an entry is removed, because
// removal moves the later entries down.
RegistryEntry* FindLocked(SysWindowHandle hWindow) {
    if (IsNone(hWindow)) return nullptr;
    for (RTS_UI32 i = 0; i < G().windows; ++i) {
        if (G().registry[i].hWindow == hWindow) return &G().registry[i];
    }
    return nullptr;
}

// The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
void Log(RTS_I32 classId, RTS_RESULT errorId, RTS_I32 infoId, const char* text) {
    LogAdd(STD_LOGGER, CMPID_SysWindow, classId, errorId, infoId, "%s", text);
}

// Returns either a usable handle or null, never RTS_INVALID_HANDLE, so the rest of the code tests
// for null alone. With null, *pResult is always an error, even if EventCreate reported ERR_OK.
RTS_HANDLE CreateEvent(RTS_UI32 eventId, RTS_RESULT* pResult) {
    RTS_HANDLE h = EventCreate(eventId, CMPID_SysWindow, pResult);
    if (*pResult != ERR_OK || h == RTS_INVALID_HANDLE) {
        if (*pResult == ERR_OK) *pResult = ERR_FAILED;
        return nullptr;
    }
    return h;
}

// Takes the handle by reference and clears it, which makes a second call harmless.
void DeleteEvent(RTS_HANDLE& hEvent) {
    if (hEvent != nullptr) EventDelete(hEvent);
    hEvent = nullptr;
}

// --- the window task -----------------------------------------------------------------------

RTS_UI32 WindowTask(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    // The thread id is stored before the ready flag: SetUpTaskMode waits for the flag, and whoever
    // posts to the task afterwards needs a valid id.
    G().taskThread.store(wnd::CurrentThreadId());
    G().taskReady.store(true);
    wnd::Msg msg;
    while (p->exitRequest == 0) {
        if (!wnd::GetMessage(&msg)) break;
        if (msg.hwnd == nullptr) {
            // A call packed by SysWindowInvokeInWindowTask: wParam holds the function, lParam its
            // parameter. It runs here on the window thread, and no dispatch callbacks surround it.
            if (msg.message == SYSWINDOW_MSG_INVOKE && msg.wParam != 0) {
                reinterpret_cast<PFSYSWINDOWINVOKE>(msg.wParam)(reinterpret_cast<void*>(msg.lParam));
                continue;
            }
            // Another message without a window belongs to none in particular, so the callbacks of
            // all windows hear of it.
            CallCallbacksOfAll(SYSWINDOW_CALLBACK_BEFORE_DISPATCH, msg.message);
            wnd::TranslateMessage(msg);
            wnd::DispatchMessage(msg);
            CallCallbacksOfAll(SYSWINDOW_CALLBACK_AFTER_DISPATCH, msg.message);
            continue;
        }
        bool closeIt = false;
        // IsAlive is also false for a window that is not registered. Without this check, each
        // message for such a window would send it a close message.
        if (IsRegistered(msg.hwnd)) {
            if (msg.message == wnd::kWmTimer && msg.wParam == SYSWINDOW_CYCLIC_TIMER) {
                // Runs before the check below, so a cyclic callback that answers 1 gets its window
                // closed with this same message.
                CallCallbacks(msg.hwnd, SYSWINDOW_CALLBACK_CYCLIC, 0);
            }
            closeIt = !IsAlive(msg.hwnd);
        }
        // A window whose close was asked for gets the close message with every message of its own.
        if (closeIt) wnd::SendMessage(msg.hwnd, wnd::kWmClose, 0, 0);
        // The close message may have taken the window out of the registry; CallCallbacks looks it
        // up again and then does nothing.
        CallCallbacks(msg.hwnd, SYSWINDOW_CALLBACK_BEFORE_DISPATCH, msg.message);
        wnd::TranslateMessage(msg);
        wnd::DispatchMessage(msg);
        CallCallbacks(msg.hwnd, SYSWINDOW_CALLBACK_AFTER_DISPATCH, msg.message);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

RTS_RESULT SetUpTaskMode() {
    State& g = G();
    // Without a setting, each window's creator runs its own loop. A value that is neither of the
    // two modes tested below selects the component's own window task.
    const RTS_I32 value = SettingInt(SYSWINDOW_KEY_SINGLE_TASKING, SYSWINDOW_MODE_OWN_LOOPS);
    if (value == SYSWINDOW_MODE_OWN_LOOPS) {
        g.mode = TaskMode::kOwnLoops;
        return ERR_OK;
    }
    if (value == SYSWINDOW_MODE_EXTERNAL_TASK) {
        RTS_RESULT result = ERR_FAILED;
        g.hExternalTask = CreateEvent(EVT_EXTERNAL_WINDOW_TASK, &result);
        if (g.hExternalTask == nullptr) {
            Log(LOG_ERROR, result, 2, "Creation of event for external SysWindow task failed");
            return result;
        }
        g.mode = TaskMode::kExternalTask;
        Log(LOG_INFO, ERR_OK, 3, "SysWindowWin32 running in singletasking mode with external window task");
        return ERR_OK;
    }
    RTS_RESULT result = ERR_FAILED;
    // Cleared before the task exists, because the wait at the end relies on the task being the one
    // that sets it.
    g.taskReady.store(false);
    g.hTask = SysTaskCreate2(SYSWINDOW_TASK_NAME, SYSWINDOW_TASK_GROUP, WindowTask, nullptr, SYSWINDOW_TASK_PRIORITY, 0,
                             0, SysWindowTaskExceptionHandler, &result);
    if (g.hTask == RTS_INVALID_HANDLE || g.hTask == nullptr || result != ERR_OK) {
        // Null is what StopWindowTask and SysWindowSupportsSeveralTasks take as "no task", so an
        // invalid handle must not stay here.
        g.hTask = nullptr;
        Log(LOG_ERROR, result != ERR_OK ? result : ERR_FAILED, 4, "Creation of main task for SysWindow failed");
        return result != ERR_OK ? result : ERR_FAILED;
    }
    // Set before the task is resumed, so that code running in it already sees this mode.
    g.mode = TaskMode::kOwnTask;
    SysTaskResume(g.hTask);
    while (!g.taskReady.load()) SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
    Log(LOG_INFO, ERR_OK, 5, "SysWindowWin32 running in singletasking mode");
    return ERR_OK;
}

void StopWindowTask() {
    State& g = G();
    if (g.hTask == nullptr) return;
    // exitRequest is looked at only between messages. The quit message ends a GetMessage that is
    // waiting, and with it the loop.
    wnd::PostThreadMessage(g.taskThread.load(), wnd::kWmQuit, 0, 0);
    // The handle is dropped below in either case, so taskKept is what remembers a task that did
    // not stop. CH_EXIT2 and CH_EXIT read it to decide what must stay.
    g.taskKept = !SysTaskExitStopped(SysTaskExit(g.hTask, 1000), CMPID_SysWindow, "the window platform");
    g.hTask = nullptr;
    g.taskReady.store(false);
    g.taskThread.store(0);
}

RTS_RESULT RegisterClasses() {
    wnd::ClassDesc visu;
    visu.name = SYSWINDOW_TARGETVISU_CLASS;
    visu.proc = SysWindowTargetvisuWndProc;
    visu.background = pal::draw::Rgb(255, 255, 255);
    RTS_RESULT result = wnd::RegisterClass(visu);
    // A class that is already registered under this name is accepted and stays in use.
    if (result != ERR_OK && result != ERR_DUPLICATE) {
        Log(LOG_ERROR, 1, 6, "Registering Targetvisu window failed");
        return result;
    }
    // Windows created without a class name get this one: it has to exist for them.
    wnd::ClassDesc plain;
    plain.name = SYSWINDOW_DEFAULT_CLASS;
    plain.proc = DefaultWndProc;
    plain.background = pal::draw::Rgb(255, 255, 255);
    plain.cursor = wnd::Cursor::kArrow;
    wnd::RegisterClass(plain);
    return ERR_OK;
}

// Start-up goes from the platform (CH_INIT) to classes and events (CH_INIT2) and only then to the
// window task (CH_INIT_TASKS), which may dispatch as soon as it runs. The exit hooks go the other
// way: the task first, then what it used, the platform last.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    State& g = G();
    switch (ulHook) {
    case CH_INIT: {
        std::lock_guard<std::recursive_mutex> guard(RegistryLock());
        g.windows = 0;
        g.mode = TaskMode::kOwnLoops;
        g.taskKept = false;
        // Started here unless the program started the window module itself.
        g.ownsPlatform = wnd::Init() == ERR_OK;
        return ERR_OK;
    }
    case CH_INIT2: {
        RegisterClasses();
        RTS_RESULT result = ERR_FAILED;
        g.hBeforeCreate = CreateEvent(EVT_BEFORE_CREATE_WINDOW, &result);
        // A failure is only logged and start-up goes on; the handle then stays null.
        if (g.hBeforeCreate == nullptr) Log(LOG_ERROR, 12, 7, "Creation of event fro BeforeCreateWindow failed");
        g.hAfterCreate = CreateEvent(EVT_AFTER_CREATE_WINDOW, &result);
        if (g.hAfterCreate == nullptr) Log(LOG_ERROR, 12, 8, "Creation of event fro AfterCreateWindow failed");
        return ERR_OK;
    }
    case CH_INIT_TASKS: return SetUpTaskMode();
    case CH_EXIT2:
        // First of all, since a running task may still use the events and classes deleted below.
        // If it could not be stopped, the hook returns before touching them.
        StopWindowTask();
        if (g.taskKept) return ERR_OK;
        DeleteEvent(g.hExternalTask);
        DeleteEvent(g.hBeforeCreate);
        DeleteEvent(g.hAfterCreate);
        wnd::UnregisterClass(SYSWINDOW_TARGETVISU_CLASS);
        wnd::UnregisterClass(SYSWINDOW_DEFAULT_CLASS);
        g.mode = TaskMode::kOwnLoops;
        return ERR_OK;
    case CH_EXIT: {
        if (g.ownsPlatform && !g.taskKept) wnd::Exit();
        g.ownsPlatform = false;
        std::lock_guard<std::recursive_mutex> guard(RegistryLock());
        g.windows = 0;
        return ERR_OK;
    }
    case CH_COMM_CYCLE: {
        std::lock_guard<std::recursive_mutex> guard(RegistryLock());
        // The lock is held for the whole round and taken again inside CallCallbacks, which works
        // because it is recursive. Windows get these cyclic calls in addition to those from their
        // cyclic timer in the message loops.
        for (RTS_UI32 i = 0; i < g.windows; ++i) CallCallbacks(g.registry[i].hWindow, SYSWINDOW_CALLBACK_CYCLIC, 0);
        return ERR_OK;
    }
    default: return ERR_OK;
    }
}

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysWindowCreate, 0, 0),
    RTS_EXPORT_ROW(SysWindowDestroy, 0, 0),
    RTS_EXPORT_ROW(SysWindowMessageLoop, 0, 0),
    RTS_EXPORT_ROW(SysWindowSupportsSeveralTasks, 0, 0),
    RTS_EXPORT_ROW(SysWindowInvokeInWindowTask, 0, 0),
    RTS_EXPORT_ROW(SysWindowRegisterCallback, 0, 0),
    RTS_EXPORT_ROW(SysWindowUnregisterCallback, 0, 0),
    RTS_EXPORT_ROW(SysWindowInvalidateRectangle, 0, 0),
    RTS_EXPORT_ROW(SysWindowShow, 0, 0),
    RTS_EXPORT_ROW(SysWindowUpdate, 0, 0),
    RTS_EXPORT_ROW(SysWindowForceUpdate, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetPos, 0, 0),
    RTS_EXPORT_ROW(SysWindowGetPos, 0, 0),
    RTS_EXPORT_ROW(SysWindowGetClientRectangle, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetFont, 0, 0),
    RTS_EXPORT_ROW(SysWindowGetFont, 0, 0),
    RTS_EXPORT_ROW(SysWindowGetText, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetText, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetTextW, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetUserData, 0, 0),
    RTS_EXPORT_ROW(SysWindowGetUserData, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetCallback, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetFocus, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetSelection, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetFlags, 0, 0),
    RTS_EXPORT_ROW(SysWindowSetCursor, 0, 0),
    RTS_EXPORT_ROW(SysWindowNotify, 0, 0),
    RTS_EXPORT_ROW(SysWindowSupportInfo, 0, 0),
    RTS_EXPORT_ROW(SysWindowCreateTimer, 0, 0),
    RTS_EXPORT_ROW(SysWindowDestroyTimer, 0, 0),
    RTS_EXPORT_ROW(SysWindowOpenMessageBox, 0, 0),
    RTS_EXPORT_ROW(SysWindowOpenMessageBoxW, 0, 0),
    RTS_EXPORT_ROW(SysWindowPrint, 0, 0),
    RTS_EXPORT_ROW(SysWindowPrintStart, 0, 0),
    RTS_EXPORT_ROW(SysWindowPrintStartDocument, 0, 0),
    RTS_EXPORT_ROW(SysWindowPrintEndDocument, 0, 0),
    RTS_EXPORT_ROW(SysWindowPrintRelease, 0, 0),
    RTS_EXPORT_END,
};

// Application code cannot reach the window layer: the IEC table is empty.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysWindow; }

}  // namespace

// Recursive because callbacks run while it is held and may themselves register callbacks or
// destroy windows on the same thread. CallCallbacksOfAll also nests CallCallbacks under it.
std::recursive_mutex& RegistryLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Appends without looking for the handle, so a window is to be added once: lookups stop at the
// first match. A full registry gives ERR_FAILED and stays unchanged.
RTS_RESULT RegistryAdd(SysWindowHandle hWindow) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    State& g = G();
    if (g.windows >= SYSWINDOW_MAX_WINDOWS) return ERR_FAILED;
    RegistryEntry& e = g.registry[g.windows++];
    e.hWindow = hWindow;
    e.bCloseRequest = false;
    // The lists themselves are not cleared; a count of zero puts the slot's old entries out of
    // reach.
    for (RTS_UI32& count : e.counts) count = 0;
    return ERR_OK;
}

void RegistryRemove(SysWindowHandle hWindow) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    State& g = G();
    RegistryEntry* e = FindLocked(hWindow);
    if (e == nullptr) return;
    // The others keep their order of creation.
    const auto index = static_cast<RTS_UI32>(e - g.registry);
    // Closes the gap by copying: with four windows, removing index 1 copies 2 to 1 and 3 to 2 and
    // leaves three.
    for (RTS_UI32 i = index; i + 1 < g.windows; ++i) g.registry[i] = g.registry[i + 1];
    --g.windows;
}

bool IsRegistered(SysWindowHandle hWindow) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    return FindLocked(hWindow) != nullptr;
}

// False for a window that is unregistered, was asked to close or no longer exists on the platform.
bool IsAlive(SysWindowHandle hWindow) {
    {
        std::lock_guard<std::recursive_mutex> guard(RegistryLock());
        RegistryEntry* e = FindLocked(hWindow);
        if (e == nullptr || e->bCloseRequest) return false;
    }
    // Asked after this function has released the registry lock.
    return wnd::IsWindow(hWindow);
}

// Not the opposite of IsAlive: an unregistered window gives false in both.
bool IsCloseRequested(SysWindowHandle hWindow) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    const RegistryEntry* e = FindLocked(hWindow);
    return e != nullptr && e->bCloseRequest;
}

// Calls the window's callbacks of one type in order of registration, with the registry lock held,
// so other threads that need the registry wait until they return. ulType is used as an index
// unchecked; callers must pass a valid type.
void CallCallbacks(SysWindowHandle hWindow, RTS_UI32 ulType, RTS_UI32 ulMessage) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    // Looked up again for each callback: one may destroy windows or register further callbacks.
    for (RTS_UI32 i = 0;; ++i) {
        RegistryEntry* e = FindLocked(hWindow);
        // The count is read anew each time, so a callback added during the round still gets its
        // turn: with two registered, a third added by the first runs at i = 2.
        if (e == nullptr || i >= e->counts[ulType]) return;
        // Copied because the callback may change the registry, after which e can point to another
        // window's entry.
        const CallbackEntry c = e->lists[ulType][i];
        const RTS_I32 answer = c.pfCallback(hWindow, ulType, c.pUserParameter, ulMessage, 0);
        // An answer of 1 asks for the window to be closed. The remaining callbacks still run, and
        // nothing withdraws the request while the window stays registered.
        if (answer == 1) {
            if (RegistryEntry* again = FindLocked(hWindow); again != nullptr) again->bCloseRequest = true;
        }
    }
}

void CallCallbacksOfAll(RTS_UI32 ulType, RTS_UI32 ulMessage) {
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    for (RTS_UI32 i = 0; i < G().windows; ++i) CallCallbacks(G().registry[i].hWindow, ulType, ulMessage);
}

TaskMode Mode() { return G().mode; }

// Null if CH_INIT2 could not create the event, and again once CH_EXIT2 has deleted it; the same
// holds for the handle below.
RTS_HANDLE BeforeCreateEvent() { return G().hBeforeCreate; }
RTS_HANDLE AfterCreateEvent() { return G().hAfterCreate; }

}  // namespace syswindow

using namespace syswindow;

// Serves the calling thread's messages until a quit message comes or hWindow is no longer alive;
// both end with ERR_OK. In the other two modes a single window task does the dispatching, so the
// call is refused.
RTS_RESULT SysWindowMessageLoop(SysWindowHandle hWindow) {
    if (Mode() != TaskMode::kOwnLoops) return ERR_NOT_IMPLEMENTED;
    if (IsNone(hWindow)) return ERR_PARAMETER;
    wnd::Msg msg;
    for (;;) {
        if (!wnd::GetMessage(&msg)) return ERR_OK;
        // The callbacks of hWindow hear of each message this loop fetches, including those for
        // other windows; only the cyclic call below checks whom the message is for.
        CallCallbacks(hWindow, SYSWINDOW_CALLBACK_BEFORE_DISPATCH, msg.message);
        wnd::TranslateMessage(msg);
        if (msg.hwnd == hWindow && msg.message == wnd::kWmTimer && msg.wParam == SYSWINDOW_CYCLIC_TIMER) {
            CallCallbacks(hWindow, SYSWINDOW_CALLBACK_CYCLIC, 0);
        }
        wnd::DispatchMessage(msg);
        CallCallbacks(hWindow, SYSWINDOW_CALLBACK_AFTER_DISPATCH, msg.message);
        // Checked after all callbacks of the message, so an answer of 1 from any of them ends the
        // loop in this pass. Unlike the window task, this loop sends no close message.
        if (!IsAlive(hWindow)) {
            wnd::RunPendingCalls();  // a destruction asked for by another thread happens now
            wnd::PostQuitMessage(0);
            return ERR_OK;
        }
    }
}

// The handle is tested besides the mode because StopWindowTask clears hTask while the mode still
// says kOwnTask.
RTS_BOOL SysWindowSupportsSeveralTasks(void) {
    const State& g = G();
    return (g.mode == TaskMode::kOwnTask && g.hTask != nullptr) || (g.mode == TaskMode::kExternalTask && g.hExternalTask != nullptr)
               ? 1
               : 0;
}

// With the component's own task the call is only queued: ERR_OK means posted, not executed, so
// pParameter must stay valid until the function has run. With an external task the result tells
// whether a handler of the event took the request. With own loops there is no window task to call
// into.
RTS_RESULT SysWindowInvokeInWindowTask(PFSYSWINDOWINVOKE pfFunction, void* pParameter) {
    if (pfFunction == nullptr) return ERR_PARAMETER;
    State& g = G();
    if (g.mode == TaskMode::kOwnTask && g.hTask != nullptr) {
        return wnd::PostThreadMessage(g.taskThread.load(), SYSWINDOW_MSG_INVOKE, reinterpret_cast<RTS_UINTPTR>(pfFunction),
                                      reinterpret_cast<RTS_INTPTR>(pParameter)) == ERR_OK
                   ? ERR_OK
                   : ERR_FAILED;
    }
    if (g.mode == TaskMode::kExternalTask && g.hExternalTask != nullptr) {
        // The request lives on this stack and bHandled is read right after the post, so a handler
        // has to answer before EventPost2 returns.
        SysWindowInvokeRequest request{pfFunction, pParameter, 0};
        EventPost2(g.hExternalTask, EVTPARAMID_SysWindowInvoke, EVTVERSION_SysWindowInvoke, &request);
        return request.bHandled != 0 ? ERR_OK : ERR_NOT_IMPLEMENTED;
    }
    return ERR_NOT_IMPLEMENTED;
}

RTS_RESULT SysWindowRegisterCallback(SysWindowHandle hWindow, RTS_UI32 ulType, PFSYSWINDOWCALLBACK pfCallback,
                                     void* pUserParameter) {
    // The upper limit matters because ulType indexes the counts and lists directly from here on.
    if (IsNone(hWindow) || ulType > SYSWINDOW_CALLBACK_AFTER_DISPATCH || pfCallback == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    RegistryEntry* e = FindLocked(hWindow);
    if (e == nullptr) return SYSWINDOW_ERR_NOT_REGISTERED;
    // A full list is reported as ERR_PARAMETER too. There is no check for duplicates: a function
    // registered twice is called twice.
    if (e->counts[ulType] >= SYSWINDOW_MAX_CALLBACKS) return ERR_PARAMETER;
    e->lists[ulType][e->counts[ulType]++] = CallbackEntry{pfCallback, pUserParameter};
    return ERR_OK;
}

// Removes each entry with this function, whatever its user parameter. If none matches, the list
// stays as it is and the result is still ERR_OK.
RTS_RESULT SysWindowUnregisterCallback(SysWindowHandle hWindow, RTS_UI32 ulType, PFSYSWINDOWCALLBACK pfCallback) {
    if (IsNone(hWindow) || ulType > SYSWINDOW_CALLBACK_AFTER_DISPATCH) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(RegistryLock());
    RegistryEntry* e = FindLocked(hWindow);
    if (e == nullptr) return SYSWINDOW_ERR_NOT_REGISTERED;
    RTS_UI32 kept = 0;
    for (RTS_UI32 i = 0; i < e->counts[ulType]; ++i) {
        // Packs the list in place, keeping its order: removing A from A, B, A, C moves B to 0 and
        // C to 1, and kept ends at 2.
        if (e->lists[ulType][i].pfCallback != pfCallback) e->lists[ulType][kept++] = e->lists[ulType][i];
    }
    e->counts[ulType] = kept;
    return ERR_OK;
}

// Given to SysTaskCreate2 for the window task. It only logs the exception with the task's name and
// the three registers; a missing name becomes an empty string, since "%s" must not get null.
RTS_RESULT SysWindowTaskExceptionHandler(RTS_HANDLE hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                         RTS_UINTPTR ulSP) {
    const char* name = SysTaskGetName(hTask, nullptr);
    LogAdd(STD_LOGGER, CMPID_SysWindow, LOG_EXCEPTION, ulCode, 9,
           "*EXCEPTION* <Task>%s</Task> <IP>0x%lx</IP> <BP>0x%lx</BP> <SP>0x%lx</SP>", name != nullptr ? name : "",
           static_cast<unsigned long>(ulIP), static_cast<unsigned long>(ulBP), static_cast<unsigned long>(ulSP));
    return ERR_OK;
}

// Hands the component manager the id and the functions it calls later; s_cm is the link that
// ExportFunctions then registers its tables through.
extern "C" RTS_RESULT SysWindow__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysWindow, ExportFunctions, GetVersion, HookFunction});
}
