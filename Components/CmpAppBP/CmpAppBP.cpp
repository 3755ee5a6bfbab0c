// The component frame of CmpAppBP: entry, the functions bound by name, the breakpoint pool, the
// two code events, the service group and the application manager's session event, and the
// export tables.
#include "CmpAppBPInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpSrvHandlerExit.h"
#include "SysSemItf.h"

#include <cstdarg>
#include <initializer_list>
#include <iterator>

namespace appbp {

// Connects breakpoint handling to the runtime: one State and one Imports object, each built at its
// first use, are shared by the functions here. The component manager calls HookFunction phase by
// phase; pools and code events come in Init2, subscriptions to application events in Init3, and
// Exit3 and Exit2 take them down in reverse. Init2 registers the service handler last, so that a
// request finds the pools in place, and Exit2 unregisters it before it deletes anything. If a
// request is still running then, the resources stay until the next Init.
Imports& Imp() {
    static Imports imports;
    return imports;
}

// Built at the first call, whichever phase makes it. Init assigns a fresh State over it, so a
// handle still held there must be released first or it is lost.
State& S() {
    static State state;
    return state;
}

// Passes the arguments on as a va_list; nothing here checks them against pszFormat, so the two
// must match at the call.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpAppBP, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

}  // namespace appbp

using namespace appbp;

namespace {

cmpframe::CmLink s_cm;
// Links two phases: Unregister in Exit2 reports whether a request is still running, and TakeKept
// in Init asks whether resources were left behind for that reason.
srvexit::HandlerExit s_handlerExit{CMPID_CmpAppBP, SRVGROUP_BREAKPOINT};

// The static breakpoint pool for all applications together; more blocks come from the heap.
alignas(8) RTS_UI8 s_breakpointMemory[MEMPOOL_STATIC_SIZE(APPBP_POOL_BREAKPOINTS, sizeof(AppBreakpoint))];
// Room for as many flow entries as breakpoints. The alignment lets a block of raw bytes be used as
// a struct.
alignas(8) RTS_UI8 s_flowMemory[MEMPOOL_STATIC_SIZE(APPBP_POOL_BREAKPOINTS, sizeof(AppFlowEntry))];
// Blocks for copies of configuring requests; CopyRequest takes larger requests from the heap
// instead.
alignas(8) RTS_UI8 s_flowServiceMemory[MEMPOOL_STATIC_SIZE(APPBP_FLOW_REQUEST_BLOCKS, kFlowRequestPoolBlock)];

// A client that logs in to an application keeps its execution points over a delete-all.
void SessionEventHandler(EventParameter* pEventParam) {
    // pParameter is untyped, so the event and parameter ids are checked before it is cast to the
    // session parameter.
    if (pEventParam == nullptr || pEventParam->EventId != APPEVT_SESSION_LOGIN ||
        pEventParam->usParamId != APPEVT_PARAMID_Session || pEventParam->pParameter == nullptr) {
        return;
    }
    ApplicationRecord* pApp = static_cast<AppEventParamSession*>(pEventParam->pParameter)->pApp;
    if (pApp != nullptr) pApp->KeepExecutionPoints = 1;
}

// A task that stops or fails between a passed breakpoint and its step-over breakpoint never
// reaches it: the application's other tasks must run again.
void StopEventHandler(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    // Both events in kStopEvents must carry this parameter type; an event with another type needs
    // its own handler.
    ApplicationRecord* pApp = static_cast<AppEventParamApp*>(pEventParam->pParameter)->pApp;
    if (pApp != nullptr) ReleaseStepOverLock(pApp);
}

// An event's index here is also its index in State's hStopEvents, which must be at least as long
// as this list.
constexpr RTS_UI32 kStopEvents[] = {APPEVT_AFTER_STOP, APPEVT_EXCEPTION};

// A function that cannot be bound does not fail the import. Code that calls through these pointers
// has to test them for null, as Init2 does with srvRegister.
RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    s_cm.BindOptional("Monitoring2ReadValue2", i.monitoringReadValue2);
    s_cm.BindOptional("Monitoring2ExecuteCode", i.monitoringExecuteCode);
    s_cm.BindOptional("Monitoring2WriteValue", i.monitoringWriteValue);
    s_cm.BindOptional("SchedWaitSleep", i.schedWaitSleep);
    s_cm.BindOptional("ServerRegisterServiceHandler", i.srvRegister);
    s_cm.BindOptional("ServerUnRegisterServiceHandler", i.srvUnregister);
    s_cm.BindOptional("ServerFinishRequest", i.srvFinish);
    s_cm.BindOptional("SrvGetUserNotificationService", i.srvUserNotification);
    s_cm.BindOptional("NetServerGetChannelAddress", i.netServerGetChannelAddress);
    return ERR_OK;
}

// Each handle is set to invalid once its object is deleted, so a second call finds nothing to
// delete. Exit2 uses it in the normal case, Init for what a former exit kept.
void DeletePoolsAndLock() {
    State& s = S();
    for (RTS_HANDLE* pool : {&s.hBreakpointPool, &s.hFlowPool, &s.hFlowServicePool}) {
        if (*pool != RTS_INVALID_HANDLE) MemPoolDelete(*pool, APPBP_OWNER);
        *pool = RTS_INVALID_HANDLE;
    }
    if (s.hUnusedLock != RTS_INVALID_HANDLE) SysSemDelete(s.hUnusedLock);
    s.hUnusedLock = RTS_INVALID_HANDLE;
}

RTS_RESULT Init() {
    State& s = S();
    // Kept at the exit of an earlier runtime of this process for a request that outlived it (its
    // events went with the event manager).
    if (s_handlerExit.TakeKept()) DeletePoolsAndLock();
    // Comes after the deletion above, because the kept handles are stored nowhere else.
    s = State{};
    RTS_RESULT result = ERR_OK;
    // Nothing uses it; it is part of the component's resources all the same.
    s.hUnusedLock = SysSemCreate(&result);
    return ERR_OK;
}

// Stops at the first pool that cannot be created. Pools created before it stay in State, where
// DeletePoolsAndLock finds them.
RTS_RESULT Init2() {
    State& s = S();
    RTS_RESULT result = ERR_OK;
    s.hBreakpointPool = MemPoolCreateStatic(sizeof(AppBreakpoint), sizeof(s_breakpointMemory), s_breakpointMemory, &result);
    if (s.hBreakpointPool == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, result, 1, "Could not create breakpoint pool!");
        // An invalid handle may come with a result of ERR_OK; ERR_FAILED then keeps the phase from
        // reporting success without a pool.
        return result != ERR_OK ? result : ERR_FAILED;
    }
    s.hFlowPool = MemPoolCreateStatic(sizeof(AppFlowEntry), sizeof(s_flowMemory), s_flowMemory, &result);
    if (s.hFlowPool == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, result, 2, "Could not create flow pool!");
        return result != ERR_OK ? result : ERR_FAILED;
    }
    s.hFlowServicePool = MemPoolCreateStatic(kFlowRequestPoolBlock, sizeof(s_flowServiceMemory), s_flowServiceMemory, &result);
    if (s.hFlowServicePool == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, result, 3, "Could not create flow service pool!");
        return result != ERR_OK ? result : ERR_FAILED;
    }
    s.hWriteCodeEvent = EventCreate(APPBPEVT_WRITE_CODE, CMPID_CmpAppBP, &result);
    s.hReadCodeEvent = EventCreate(APPBPEVT_READ_CODE, CMPID_CmpAppBP, &result);
    // Without the server function the component still starts; only its service group is not
    // registered.
    if (Imp().srvRegister != nullptr) Imp().srvRegister(SRVGROUP_BREAKPOINT, ServiceEntry);
    return ERR_OK;
}

// An event that cannot be opened is skipped and the phase still succeeds; the component then runs
// without that notification.
RTS_RESULT Init3() {
    RTS_RESULT result = ERR_OK;
    S().hSessionEvent = EventOpen(APPEVT_SESSION_LOGIN, CMPID_CmpApp, &result);
    if (S().hSessionEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(S().hSessionEvent, SessionEventHandler, 0);
    for (size_t i = 0; i < std::size(kStopEvents); ++i) {
        S().hStopEvents[i] = EventOpen(kStopEvents[i], CMPID_CmpApp, &result);
        if (S().hStopEvents[i] != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(S().hStopEvents[i], StopEventHandler, 0);
    }
    return ERR_OK;
}

// Undoes Init3. Each callback is unregistered while its handle is still open, and handles that
// were never opened are skipped.
RTS_RESULT Exit3() {
    for (RTS_HANDLE& stop : S().hStopEvents) {
        if (stop == RTS_INVALID_HANDLE) continue;
        EventUnregisterCallbackFunction(stop, StopEventHandler);
        EventClose(stop);
        stop = RTS_INVALID_HANDLE;
    }
    RTS_HANDLE h = S().hSessionEvent;
    S().hSessionEvent = RTS_INVALID_HANDLE;
    if (h != RTS_INVALID_HANDLE) {
        EventUnregisterCallbackFunction(h, SessionEventHandler);
        EventClose(h);
    }
    return ERR_OK;
}

// Returns ERR_OK on both paths, since keeping resources for a running request is not a failed
// exit.
RTS_RESULT Exit2() {
    State& s = S();
    // A request still running in the handler keeps the breakpoints, the flow records and the events.
    if (!s_handlerExit.Unregister(Imp().srvUnregister, ServiceEntry)) return ERR_OK;
    for (RTS_HANDLE* h : {&s.hWriteCodeEvent, &s.hReadCodeEvent}) {
        if (*h != RTS_INVALID_HANDLE) EventDelete(*h);
        *h = RTS_INVALID_HANDLE;
    }
    DeletePoolsAndLock();
    return ERR_OK;
}

// Hooks without a case answer ERR_OK, so a phase in which this component has no work does not
// count as a failure.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            return Init();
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

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(appbpgetcallstack, 0x8E104280, APPBP_IEC_VERSION),
    RTS_EXPORT_END,
};

// RTS_EXPORT_END closes the table, so new rows go above it.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(AppBPInit, 0, 0),
    RTS_EXPORT_ROW(AppBPExit, 0, 0),
    RTS_EXPORT_ROW(AppDebugHandler, 0, 0),
    RTS_EXPORT_ROW(AppDebugHandler2, 0, 0),
    RTS_EXPORT_ROW(AppBPGetFirst, 0, 0),
    RTS_EXPORT_ROW(AppBPGetNext, 0, 0),
    RTS_EXPORT_ROW(AppBPDeleteAll, 0, 0),
    RTS_EXPORT_ROW(AppBPDeleteAllWithExecutionpoints, 0, 0),
    RTS_EXPORT_ROW(AppBPLeave, 0, 0),
    RTS_EXPORT_ROW(AppBPStep, 0, 0),
    RTS_EXPORT_ROW(AppBPGetHitCount, 0, 0),
    RTS_EXPORT_ROW(AppBPUpdate, 0, 0),
    RTS_EXPORT_ROW(AppBPGetFirstCallstackEntry, 0, 0),
    RTS_EXPORT_ROW(AppBPGetNextCallstackEntry, 0, 0),
    RTS_EXPORT_ROW(AppBPGetFirstCallstackEntry2, 0, 0),
    RTS_EXPORT_ROW(AppBPGetNextCallstackEntry2, 0, 0),
    RTS_EXPORT_ROW(AppBPGetCallStack, 0, 0),
    RTS_EXPORT_ROW(AppBPServiceHandler2, 0, 0),
    RTS_EXPORT_ROW(AppBPSet, 0, 0),
    RTS_EXPORT_ROW(AppBPDelete, 0, 0),
    RTS_EXPORT_ROW(AppBPDelete2, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpAppBP; }

}  // namespace

// C linkage keeps the symbol unmangled, so the entry can be referred to by its plain name.
extern "C" RTS_RESULT CmpAppBP__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpAppBP, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoInstances});
}
