// The component frame of CmpCoreDump: its events, the application manager's exception event,
// the decision about a dump, the creator tasks and the refusal of application operations while
// dumps are written. Overlapping dumps share one refusal: it ends with the last of them.
#include "CmpCoreDumpInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSrvHandlerExit.h"
#include "PalThread.h"
#include "SysFileItf.h"
#include "SysTaskItf.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

namespace coredump {

// Created at the first call. ImportFunctions binds the entries as optional, so a caller checks an
// entry for null before using it.
Imports& Imp() {
    static Imports imports;
    return imports;
}

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpCoreDump, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

}  // namespace coredump

using namespace coredump;

namespace {

cmpframe::CmLink s_cm;
srvexit::HandlerExit s_handlerExit{CMPID_CmpCoreDump, SRVGROUP_COREDUMP};

constexpr RTS_UI32 kCreatorPriority = 95;
constexpr RTS_UI32 kOperationClassApp = 2;

// Shared by the event callbacks, the creator tasks and the hooks. Once dumps can run,
// multitasking, running, dumps and hOperationQuery are touched under Lock().
struct State {
    bool multitasking = true;
    RTS_HANDLE hPrepare = RTS_INVALID_HANDLE;
    RTS_HANDLE hDone = RTS_INVALID_HANDLE;
    RTS_HANDLE hException = RTS_INVALID_HANDLE;
    // The dumps running in their own tasks, by application id.
    std::vector<RTS_UI32> running;
    // The operation query while dumps are written, and their number.
    RTS_HANDLE hOperationQuery = RTS_INVALID_HANDLE;
    // Raised by OperationCheckAcquire and lowered by OperationCheckRelease; the operation query is
    // held only while this is above 0.
    RTS_UI32 dumps = 0;
};

// Running, SetRunning, OperationCheckAcquire and OperationCheckRelease take this lock themselves,
// so none of them is called with it held.
pal::CountedLock<std::mutex>& Lock() {
    static pal::CountedLock<std::mutex> m;
    return m;
}
State& S() {
    static State s;
    return s;
}

bool Running(RTS_UI32 appId) {
    std::lock_guard guard(Lock());
    for (RTS_UI32 id : S().running) {
        if (id == appId) return true;
    }
    return false;
}
// Keeps each id in the list at most once: adding one that is there, or removing one that is not,
// changes nothing.
void SetRunning(RTS_UI32 appId, bool bRunning) {
    std::lock_guard guard(Lock());
    std::vector<RTS_UI32>& r = S().running;
    for (size_t i = 0; i < r.size(); ++i) {
        if (r[i] != appId) continue;
        if (!bRunning) r.erase(r.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
    if (bRunning) r.push_back(appId);
}

// Stop, download, online change, writes, forces, breakpoints, resets and deletes wait for the
// dump; a start and a reset to origin do not.
void OperationCheckHandler(EventParameter* p) {
    if (p == nullptr || p->CmpIdProvider != CMPID_CM || p->EventId != CMEVT_OPERATION_QUERY || p->usVersion < 1 ||
        p->pParameter == nullptr) {
        return;
    }
    auto* q = static_cast<CMOperationQuery*>(p->pParameter);
    // Operations 1 to 7 and 9 are refused; 8, and everything from 10 on, pass, as do operations of
    // another class.
    if (q->CmpId == kOperationClassApp && ((q->OperationId >= 1 && q->OperationId <= 7) || q->OperationId == 9)) {
        q->bDisabled = 1;
        q->DisablingCmpId = CMPID_CmpCoreDump;
    }
}

void OperationCheckAcquire() {
    std::lock_guard guard(Lock());
    State& s = S();
    // The count goes up even when another dump already holds the query or the open below fails, so
    // that each dump's release finds its own count. With no dump running the old value is 0 and
    // the query is opened; a second dump sees 1 and returns.
    if (s.dumps++ > 0) return;
    RTS_RESULT result = ERR_OK;
    s.hOperationQuery = EventOpen(CMEVT_OPERATION_QUERY, CMPID_CM, &result);
    if (s.hOperationQuery != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s.hOperationQuery, OperationCheckHandler, 0);
}

// Runs one dump and ends. The 1 makes the writer sleep briefly between pieces. The id leaves the
// running list only after the write, so until then CoreDumpShouldCreate turns down another dump of
// the same application.
RTS_UI32 CreatorTask(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    auto* pApp = static_cast<ApplicationRecord*>(pParam->pParam);
    CoreDumpWrite(pApp, 1);
    SetRunning(pApp->Id, false);
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

// Refuses operations before the dump begins, so that none slips in between the decision and the
// task's first step. CoreDumpWrite gives the refusal back at its end, whether it runs in the
// creator task or here.
void Start(ApplicationRecord* pApp) {
    OperationCheckAcquire();
    bool own = false;
    {
        std::lock_guard guard(Lock());
        own = S().multitasking;
    }
    if (own) {
        // Marked before the task is resumed: a task that finished first would remove nothing, and
        // an id added after that would block the application's dumps until the next Init2.
        SetRunning(pApp->Id, true);
        RTS_RESULT result = ERR_OK;
        SysTaskHandle h = SysTaskCreate2("CoreDumpCreator", "System", CreatorTask, pApp, kCreatorPriority, 0, 0,
                                         nullptr, &result);
        if (h != RTS_INVALID_HANDLE && result == ERR_OK) {
            SysTaskAutoReleaseOnExit(h);
            SysTaskResume(h);
            return;
        }
        SetRunning(pApp->Id, false);
        Log(LOG_ERROR, 1, 0, "CoreDump: Could not create a Core Dump. Running in singletasking mode");
        // This guard must end before CoreDumpWrite below, because that call ends in
        // OperationCheckRelease, which takes the same lock. Once cleared, the flag sends later
        // dumps straight to the caller's task until Init2 sets it again.
        std::lock_guard guard(Lock());
        S().multitasking = false;
    }
    CoreDumpWrite(pApp, 0);
}

// When no creator task is used, the dump is written inside this callback, which then returns only
// after the file is finished.
void ExceptionHandler(EventParameter* p) {
    if (p == nullptr || p->EventId != APPEVT_EXCEPTION || p->usVersion < 1 || p->pParameter == nullptr) return;
    const auto* e = static_cast<AppExceptionEventParam*>(p->pParameter);
    if (e->pApp != nullptr && CoreDumpShouldCreate(e->pApp, e->ulExceptionCode) != 0) Start(e->pApp);
}

RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    s_cm.BindOptional("ServerRegisterServiceHandler", i.srvRegister);
    s_cm.BindOptional("ServerUnRegisterServiceHandler", i.srvUnregister);
    s_cm.BindOptional("ServerFinishRequest", i.srvFinish);
    return ERR_OK;
}

RTS_RESULT Init2() {
    State& s = S();
    // Events kept at an earlier exit for a request that outlived it went with the event manager.
    s_handlerExit.TakeKept();
    s.multitasking = true;
    s.running.clear();
    s.dumps = 0;
    RTS_RESULT result = ERR_OK;
    s.hPrepare = EventCreate(COREDUMPEVT_PREPARE, CMPID_CmpCoreDump, &result);
    s.hDone = EventCreate(COREDUMPEVT_DONE, CMPID_CmpCoreDump, &result);
    // Registered last, so that a request that arrives at once finds the events created and the
    // state reset.
    if (Imp().srvRegister != nullptr) Imp().srvRegister(SRVGROUP_COREDUMP, CoreDumpServiceHandler);
    return ERR_OK;
}

RTS_RESULT Init3() {
    RTS_RESULT result = ERR_OK;
    S().hException = EventOpen(APPEVT_EXCEPTION, CMPID_CmpApp, &result);
    // If the event cannot be opened, the component still starts, but exceptions no longer lead to
    // a dump.
    if (S().hException != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(S().hException, ExceptionHandler, 0);
    return ERR_OK;
}

RTS_RESULT Exit3() {
    // A reference into the shared state, so the assignment below clears the stored handle and a
    // repeated exit does nothing.
    RTS_HANDLE& h = S().hException;
    if (h != RTS_INVALID_HANDLE) {
        EventUnregisterCallbackFunction(h, ExceptionHandler);
        EventClose(h);
    }
    h = RTS_INVALID_HANDLE;
    return ERR_OK;
}

RTS_RESULT Exit2() {
    State& s = S();
    // A request still running in the handler may create a dump, which posts to both events.
    if (!s_handlerExit.Unregister(Imp().srvUnregister, CoreDumpServiceHandler)) return ERR_OK;
    // Cleared handles make CoreDumpShouldCreate and PostDone skip their posts from here on.
    for (RTS_HANDLE* h : {&s.hPrepare, &s.hDone}) {
        if (*h != RTS_INVALID_HANDLE) EventDelete(*h);
        *h = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            return Init3();
        case CH_EXIT3:
            return Exit3();
        case CH_EXIT2:
            return Exit2();
        default:
            return ERR_OK;
    }
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpCoreDump; }

}  // namespace

namespace coredump {

void OperationCheckRelease() {
    std::lock_guard guard(Lock());
    State& s = S();
    // The test for 0 comes first, so the unsigned count cannot wrap. Of two overlapping dumps, the
    // first to end takes it from 2 to 1 and returns; the second takes it to 0 and closes the
    // query.
    if (s.dumps == 0 || --s.dumps > 0) return;
    if (s.hOperationQuery != RTS_INVALID_HANDLE) {
        EventUnregisterCallbackFunction(s.hOperationQuery, OperationCheckHandler);
        EventClose(s.hOperationQuery);
    }
    s.hOperationQuery = RTS_INVALID_HANDLE;
}

// CoreDumpWrite calls this only after the file is in place. Without the event the dump still
// counts as written.
void PostDone(ApplicationRecord* pApp) {
    CoreDumpEventParamDone done{pApp};
    if (S().hDone != RTS_INVALID_HANDLE) EventPost2(S().hDone, COREDUMPEVT_PARAMID, COREDUMPEVT_VERSION, &done);
}

namespace {

// Picks a task by its exception flag, leaving out visualisation tasks, and accepts it only when
// its context can be read and IP, BP and SP are all non-zero.
RTS_BOOL FaultedTask(IecTask* p, void*) {
    if (!IecTaskHasFlag(p, IECTASK_FLAG_EXCEPTION) || IecTaskHasFlag(p, IECTASK_FLAG_VISU)) return 0;
    IecTaskContext c{};
    return IecTaskGetContext(p, &c) == ERR_OK && c.IP != 0 && c.BP != 0 && c.SP != 0 ? 1 : 0;
}

}  // namespace

// Finds the task whose stack a dump shows: the halted one at a breakpoint, or a faulted one after
// an exception stopped the application. In other states there is none. *ppTask is set only on
// success, while *pContext may be overwritten before a false result.
bool FailedTask(ApplicationRecord* pApp, IecTask** ppTask, IecTaskContext* pContext) {
    IecTask* task = nullptr;
    const RTS_UI32 state = AppGetState(pApp, nullptr);
    if (state == AS_DEBUG_HALT_ON_BP) {
        task = static_cast<IecTask*>(pApp->hHaltedTask);
        if (task == RTS_INVALID_HANDLE || task == nullptr) return false;
    } else if (state == AS_STOP && (AppGetOperatingState(pApp, nullptr) & OS_EXCEPTION) != 0) {
        // Looked at while the task is listed. A visualisation task's exception stopped only that
        // task, never its application, however early it came.
        task = IecTaskFind(pApp, FaultedTask, nullptr, nullptr);
        if (task == RTS_INVALID_HANDLE || task == nullptr) return false;
    } else {
        return false;
    }
    // A task halted on a breakpoint has not been through FaultedTask, so its context is checked
    // here.
    if (IecTaskGetContext(task, pContext) != ERR_OK || pContext->IP == 0) return false;
    *ppTask = task;
    return true;
}

}  // namespace coredump

// The cheap refusals come first and the prepare event last, so subscribers are asked only about a
// dump that would otherwise be made.
RTS_UI32 CoreDumpShouldCreate(ApplicationRecord* pApp, RTS_UI32 ulExceptionCode) {
    if (pApp == nullptr || ulExceptionCode == COREDUMP_EXCEPTION_RETAIN_IDENTITY) return 0;
    if (Running(pApp->Id)) return 0;
    RTS_UI32 sessions = 0;
    // A failed query counts as no session and does not hold back the dump.
    if (AppNumOfActiveSessions(pApp, &sessions) == ERR_OK && sessions > 0) return 0;
    if (ulExceptionCode == COREDUMP_EXCEPTION_PROCESSOR_LOAD_WATCHDOG) {
        // The same application already left a dump of this kind: it stays.
        char name[256];
        if (CoreDumpFindFile(pApp, name, sizeof(name)) == ERR_OK) {
            RTS_RESULT result = ERR_OK;
            RTS_HANDLE h = SysFileOpen(name, AM_READ, &result);
            if (h != RTS_INVALID_HANDLE) {
                RTS_UI8 guids[32];
                // The file starts with 3 bytes, then the code GUID at 3 and the data GUID at 19,
                // as CoreDumpWrite lays them out. A short read or another GUID means a different
                // application state, and a new dump is allowed.
                const bool same = SysFileSetPos(h, 3) == ERR_OK && SysFileRead(h, guids, sizeof(guids), &result) == sizeof(guids) &&
                                  memcmp(guids, &pApp->CodeGuid, 16) == 0 && memcmp(guids + 16, &pApp->DataGuid, 16) == 0;
                SysFileClose(h);
                if (same) return 0;
            }
        }
    }
    // Deny starts at 0, so without the event, or when no subscriber sets it, the dump goes ahead.
    CoreDumpEventParamPrepare prepare{pApp, 0};
    if (S().hPrepare != RTS_INVALID_HANDLE) EventPost2(S().hPrepare, COREDUMPEVT_PARAMID, COREDUMPEVT_VERSION, &prepare);
    return prepare.Deny != 0 ? 0 : 1;
}

extern "C" RTS_RESULT CmpCoreDump__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpCoreDump, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoInstances});
}
