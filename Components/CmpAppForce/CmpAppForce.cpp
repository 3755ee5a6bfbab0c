// The component frame of CmpAppForce: entry, the functions bound by name, the entry pool shared
// by all applications, the force service group and the export table.
#include "CmpAppForceInternal.h"

#include "CMItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSrvHandlerExit.h"

#include <cstdarg>

namespace appforce {

// Connects the component to the runtime: CmpAppForce__Entry hands over the callbacks, and
// HookFunction routes the init and exit hooks to Init, Init2 and Exit2. ImportFunctions fills the
// pointers that Init2 and Exit2 later use for the service handler. The pool handle in State ties
// the phases together: Init creates the pool, and Exit2 deletes it or leaves it for a later Init
// to clear.
Imports& Imp() {
    static Imports imports;
    return imports;
}

State& S() {
    static State state;
    return state;
}

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpAppForce, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

}  // namespace appforce

using namespace appforce;

namespace {

cmpframe::CmLink s_cm;
srvexit::HandlerExit s_handlerExit{CMPID_CmpAppForce, SRVGROUP_FORCE};

// The pool is built inside this array, not on the heap, so an old pool has to be deleted before
// Init builds a new one over the same bytes.
alignas(8) RTS_UI8 s_entryMemory[MEMPOOL_STATIC_SIZE(APPFORCE_POOL_ENTRIES, sizeof(StoredEntry))];

// Results of the single bindings are not checked: a missing function does not stop the start, so
// callers test the pointer for null.
RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    s_cm.BindOptional("ServerRegisterServiceHandler", i.srvRegister);
    s_cm.BindOptional("ServerUnRegisterServiceHandler", i.srvUnregister);
    s_cm.BindOptional("ServerFinishRequest", i.srvFinish);
    s_cm.BindOptional("ServerGetCurrentChannel", i.srvCurrentChannel);
    s_cm.BindOptional("NetServerGetChannelAddress", i.netServerGetChannelAddress);
    return ERR_OK;
}

void DeleteEntryPool() {
    if (S().hEntryPool != RTS_INVALID_HANDLE) MemPoolDelete(S().hEntryPool, APPFORCE_OWNER);
    // Resetting the handle makes a second call do nothing.
    S().hEntryPool = RTS_INVALID_HANDLE;
}

RTS_RESULT Init() {
    // Kept at the exit of an earlier runtime of this process for a request that outlived it.
    if (s_handlerExit.TakeKept()) DeleteEntryPool();
    RTS_RESULT result = ERR_OK;
    S().hEntryPool = MemPoolCreateStatic(sizeof(StoredEntry), sizeof(s_entryMemory), s_entryMemory, &result);
    // A null handle counts as failure too and is stored as RTS_INVALID_HANDLE, the one value
    // DeleteEntryPool tests for.
    if (S().hEntryPool == RTS_INVALID_HANDLE || S().hEntryPool == nullptr) {
        S().hEntryPool = RTS_INVALID_HANDLE;
        Log(LOG_ERROR, result, 1, "Could not create force pool!");
        // Without a handle Init must not report success, even if result still holds ERR_OK.
        return result != ERR_OK ? result : ERR_FAILED;
    }
    return ERR_OK;
}

// Registration waits for this later hook, so that requests find the entry pool already created by
// Init.
RTS_RESULT Init2() {
    if (Imp().srvRegister != nullptr) Imp().srvRegister(SRVGROUP_FORCE, ServiceEntry);
    return ERR_OK;
}

RTS_RESULT Exit2() {
    // A request still running in the handler keeps the forces.
    if (s_handlerExit.Unregister(Imp().srvUnregister, ServiceEntry)) DeleteEntryPool();
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            return Init();
        case CH_INIT2:
            return Init2();
        case CH_EXIT2:
            return Exit2();
        // Hooks without work here are answered with ERR_OK, not as errors.
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(AppForceInit, 0, 0),
    RTS_EXPORT_ROW(AppForceExit, 0, 0),
    RTS_EXPORT_ROW(AppAddForceValue, 0, 0),
    RTS_EXPORT_ROW(AppReleaseForceValue, 0, 0),
    RTS_EXPORT_ROW(AppGetFirstForce, 0, 0),
    RTS_EXPORT_ROW(AppGetNextForce, 0, 0),
    RTS_EXPORT_ROW(AppReleaseAllForceValues, 0, 0),
    RTS_EXPORT_ROW(AppCreatePersistentForce, 0, 0),
    RTS_EXPORT_ROW(AppLoadPersistentForce, 0, 0),
    RTS_EXPORT_ROW(AppDeletePersistentForce, 0, 0),
    RTS_EXPORT_ROW(AppForceServiceHandler2, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpAppForce; }

}  // namespace

extern "C" RTS_RESULT CmpAppForce__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpAppForce, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoInstances});
}
