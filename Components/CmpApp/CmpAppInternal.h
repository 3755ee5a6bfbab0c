// What the parts of CmpApp share: the component state, the functions of other components that
// are bound by name (each may be absent), the events, the log helper and the small record helpers.
#pragma once

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "SysCpuHandlingItf.h"

#include <atomic>
#include <cstdarg>

namespace app {

// --- functions bound by name -------------------------------------------------------------------
// The IEC task layer, the I/O manager and the retain memory are optional: a step that needs one
// that is absent is skipped (no tasks to wait for, no outputs to initialise, ...), except where
// the step cannot be done without it (retain areas, single cycle).
typedef RTS_I32 (*PFIecTaskGetNumOfTasks)(ApplicationRecord* pApp, RTS_RESULT* pResult);
typedef RTS_HANDLE (*PFIecTaskGetByIndex)(ApplicationRecord* pApp, RTS_UI32 ulIndex, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFIecTasksWaitForStop)(ApplicationRecord* pApp, RTS_UI32 ulTimeout, RTS_UI32 ulFlags);
typedef RTS_RESULT (*PFIecTaskApp)(ApplicationRecord* pApp);
typedef RTS_RESULT (*PFIecFreeTasks2)(ApplicationRecord* pApp, RTS_I32 iTimeout);

typedef RTS_RESULT (*PFIoMgrGetConfigApplication)(char* pszApplication, RTS_I32* piLength);
typedef RTS_RESULT (*PFIoMgrUnregisterConfigApplication)(const char* pszApplication);
typedef RTS_RESULT (*PFIoMgrExceptionHandler)(const char* pszApplication, RTS_UI32 ulException);

typedef RTS_RESULT (*PFRetainAlloc)(const char* pszName, const RTS_GUID* pGuid, RTS_UI32 ulRetainType,
                                    RTS_UI16 usAreaType, RTS_UI32 ulSize, RTS_UI32 bReportNew, void** ppData);
typedef RTS_RESULT (*PFRetainFree)(const char* pszName, void* pData, RTS_UI32 ulMode);
typedef RTS_RESULT (*PFRetainCheckGuid)(const char* pszName, void* pData, const RTS_GUID* pGuid, RTS_UI16 usAreaType);
typedef RTS_RESULT (*PFRetainUpdateGuid)(const char* pszName, void* pData, const RTS_GUID* pOldGuid,
                                         const RTS_GUID* pNewGuid);
typedef RTS_RESULT (*PFRetainStore)(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid,
                                    RTS_UI32 bForce);
typedef RTS_RESULT (*PFRetainRestore)(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid,
                                      RTS_UI16 usAreaType, RTS_UI32 bForce);
typedef RTS_RESULT (*PFRetainPrepareStore)(const char* pszFile, const char* pszName);
typedef RTS_RESULT (*PFRetainStoreInFile)(const char* pszFile, const char* pszName, void* pData, RTS_UI32 ulSize,
                                          const RTS_GUID* pGuid);
typedef RTS_RESULT (*PFRetainRestoreFromFile)(const char* pszFile, const char* pszName, void* pData, RTS_UI32 ulSize,
                                              const RTS_GUID* pGuid, RTS_UI16 usAreaType);

struct Imports {
    PFIecTaskGetNumOfTasks iecGetNumOfTasks = nullptr;
    PFIecTaskGetByIndex iecGetByIndex = nullptr;
    PFIecTaskGetByIndex iecGetHandleByIndex = nullptr;
    PFIecTasksWaitForStop iecWaitForStop = nullptr;
    PFIecTaskApp iecInitOutputs = nullptr;
    PFIecTaskApp iecSingleCycle = nullptr;
    PFIecFreeTasks2 iecFreeTasks2 = nullptr;

    PFIoMgrGetConfigApplication ioGetConfigApplication = nullptr;
    PFIoMgrUnregisterConfigApplication ioUnregisterConfigApplication = nullptr;
    PFIoMgrExceptionHandler ioExceptionHandler = nullptr;

    PFRetainAlloc retainAlloc = nullptr;
    PFRetainFree retainFree = nullptr;
    PFRetainCheckGuid retainCheckGuid = nullptr;
    PFRetainUpdateGuid retainUpdateGuid = nullptr;
    PFRetainStore retainStore = nullptr;
    PFRetainRestore retainRestore = nullptr;
    PFRetainPrepareStore retainPrepareStore = nullptr;
    PFRetainStoreInFile retainStoreInFile = nullptr;
    PFRetainRestoreFromFile retainRestoreFromFile = nullptr;
};
// Written at the import step, before any hook that uses them; read-only afterwards.
Imports& Imp();

// --- component state ---------------------------------------------------------------------------
struct State {
    RTS_HANDLE hAppPool = RTS_INVALID_HANDLE;  // the application list
    RTS_HANDLE hAppLock = RTS_INVALID_HANDLE;  // the component lock (stop from an IEC task)
    LogComponentFilter logFilter{};
    std::atomic<RTS_UI32> bSafeMode{0};
    std::atomic<RTS_UI32> numApplications{0};
    std::atomic<RTS_I32> lockFreeWalks{0};
    RTS_UI32 nextId = 0;  // changed under the list lock
    // GUIDs of the boot project being loaded, left by the boot-project load for the download
    // that replays it; zero while none is loaded.
    RTS_GUID bootprojectCodeGuid{};
    RTS_GUID bootprojectDataGuid{};
    // Start and end (µs) of the last online change, for the watchdog's log entry.
    std::atomic<RTS_UI64> lastOnlineChangeStartUs{0};
    std::atomic<RTS_UI64> lastOnlineChangeEndUs{0};
};
State& S();

// Resets the state as the entry does.
void ResetState();

// --- the application list (CmpAppRecords.cpp) --------------------------------------------------
// The list lock: every walk and lookup holds it (recursive).
class ListLock {
public:
    ListLock();
    ~ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};
// Walks the list under its lock; fn(ApplicationRecord*) returns true to stop the walk.
template <typename Fn>
ApplicationRecord* FindInList(Fn&& fn);
ApplicationRecord* FirstRecord();
ApplicationRecord* NextRecord(ApplicationRecord* pApp);
bool OnList(const ApplicationRecord* pApp);
// A record used by an operation outside the list lock (found by name, then worked on): its
// memory is not taken for another application before the use ends.
class RecordUse {
public:
    RecordUse() : pApp_(nullptr) {}
    ~RecordUse();
    // Finds the application by name and holds it; the lookup's record and result.
    ApplicationRecord* FindByName(const char* pszName, RTS_RESULT* pResult);
    RecordUse(const RecordUse&) = delete;
    RecordUse& operator=(const RecordUse&) = delete;

private:
    ApplicationRecord* pApp_;
};
// A walk of the list without its lock (exception paths): records unlinked meanwhile stay
// readable until every such walk has ended.
class LockFreeWalk {
public:
    LockFreeWalk();
    ~LockFreeWalk();
    LockFreeWalk(const LockFreeWalk&) = delete;
    LockFreeWalk& operator=(const LockFreeWalk&) = delete;
    ApplicationRecord* First() const;
    ApplicationRecord* Next(ApplicationRecord* pApp) const;
};
// Unlinks a record from the list: ERR_OK, or ERR_PARAMETER when it is not on it.
RTS_RESULT UnlinkRecord(ApplicationRecord* pApp);
// Gives an unlinked record back: at once when nobody reads it any more, else as soon as the
// last lock-free walk and RecordUse are over (checked at every creation and deletion).
void RetireRecord(ApplicationRecord* pApp);
void ReleaseRetired();
RTS_RESULT CreateListPool();
void DeleteListPool();
// Builds "<name>.xml" in the PlcLogic directory.
RTS_RESULT SymbolFilePath(const char* pszName, char* pszPath, RTS_SIZE size);
// True when the area at that index is the parent's (same address at the same index).
bool IsParentArea(const ApplicationRecord* pApp, RTS_UI32 ulArea);
// The GUID made of an area's retain identifier: the identifier as first u32, the rest 0.
RTS_GUID AreaIdGuid(RTS_UI32 ulRetainId);
// Frees the project-information texts and zeroes the fields.
void FreeApplicationInfo(ApplicationRecord* pApp);

template <typename Fn>
ApplicationRecord* FindInList(Fn&& fn) {
    ListLock lock;
    for (ApplicationRecord* p = FirstRecord(); p != nullptr; p = NextRecord(p)) {
        if (fn(p)) return p;
    }
    return nullptr;
}

// --- atomic fields of the record ---------------------------------------------------------------
RTS_UI32 LoadWord(const RTS_UI32& word);
void StoreWord(RTS_UI32& word, RTS_UI32 value);
RTS_UI32 OrWord(RTS_UI32& word, RTS_UI32 bits);   // returns the old value
RTS_UI32 AndWord(RTS_UI32& word, RTS_UI32 bits);  // returns the old value
inline bool HasOpState(const ApplicationRecord* pApp, RTS_UI32 bits) {
    return (LoadWord(pApp->OperatingState) & bits) != 0;
}

// --- events (CmpAppEvents.cpp) -----------------------------------------------------------------
// Creates the events this component posts; the seven of the service group only when asked.
RTS_RESULT CreateEvents(bool bServiceGroupEvents);
void DeleteEvents();
// Posts one of the events; nothing happens while it does not exist.
void Post(RTS_UI32 ulEventId, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter);
void PostApp(RTS_UI32 ulEventId, ApplicationRecord* pApp);
void PostAppInfo(RTS_UI32 ulEventId, ApplicationRecord* pApp, RTS_UI32 ulInfo);
void PostStop(RTS_UI32 ulEventId, ApplicationRecord* pApp, AppStopReason ulReason);

// --- logging -------------------------------------------------------------------------------------
// Every entry of the component goes through its log filter.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// A refusal by CMIsOperationDisabled: ERR_OK when the operation is disabled, with the name of
// the refusing component.
bool OperationDisabled(RTS_UI32 ulOperation, char* pszCmpName, RTS_SIZE nameSize);

// --- calling IEC code -----------------------------------------------------------------------------
// Calls IEC code without parameters inside a try frame: true, with the exception's code and
// context, when it raised one.
bool CallIecProtected(RTS_VOID_FCTPTR pfCode, RTS_UI32* pulException, SysCpuContext* pContext);

// --- parts that other issues add (CmpAppPending.cpp until they exist) ---------------------------
// Forcing: set up and clean up the record's force list; release every force at exit.
RTS_RESULT ForceInitRecord(ApplicationRecord* pApp);
void ForceReleaseAll(ApplicationRecord* pApp, AppStopReason ulReason);
void ForceCleanupRecord(ApplicationRecord* pApp, AppStopReason ulReason);
// Breakpoints: set up and clean up the record's breakpoint lists.
RTS_RESULT BpInitRecord(ApplicationRecord* pApp);
void BpCleanupRecord(ApplicationRecord* pApp);
// The area and offset one call frame up from a context (for exception positions).
RTS_RESULT BpNextCallstackPosition(ApplicationRecord* pApp, const SysCpuContext* pContext, RTS_UI16* pusArea,
                                   RTS_UI32* pulOffset);
// Rights objects of an application.
RTS_RESULT RightsCreateObjects(ApplicationRecord* pApp);
void RightsDeleteObjects(ApplicationRecord* pApp);
// The boot project being written: its GUIDs follow the record's; closed when a download fails.
void BootprojectWriteGuid(ApplicationRecord* pApp, bool bCodeGuid);
void BootprojectCloseWritten(ApplicationRecord* pApp);
// True when the IEC task's exception flag is set.
bool TaskHasException(RTS_HANDLE hTask);

}  // namespace app
