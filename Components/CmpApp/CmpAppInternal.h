// What the parts of CmpApp share: the component state, the functions of other components that
// are bound by name (each may be absent), the events, the log helper and the small record helpers.
#pragma once

#include "CmpAppBPItf.h"
#include "CmpAppItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpOpenSSLItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSrvItf.h"
#include "CmpSrvRequestCopy.h"
#include "PalThread.h"
#include "SysCpuHandlingItf.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <vector>

struct IecTask;
struct IecTaskContext;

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
typedef RTS_RESULT (*PFIecTaskSection)(void);
typedef RTS_RESULT (*PFIecTaskWaitTasksActive)(ApplicationRecord* pApp, RTS_UI32 ulTimeoutMs);
typedef IecTask* (*PFIecTaskGetCurrent)(RTS_RESULT* pResult);
typedef RTS_RESULT (*PFIecTaskGetContext)(IecTask* hTask, IecTaskContext* pContext);
typedef RTS_RESULT (*PFIecTaskExceptionHandler)(IecTask* hTask, RTS_UI32 ulException, IecTaskContext context);
typedef RTS_RESULT (*PFIecTaskCallIecFuncWithParams)(IecTask* hTask, ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc,
                                                    void* pParam, RTS_UI32 ulParamSize);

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
typedef RTS_RESULT (*PFRetainUpdate)(void);
typedef RTS_RESULT (*PFRetainDisown)(const char* pszName, void* pData);
typedef RTS_RESULT (*PFIecTasksResetStep)(ApplicationRecord* pApp, RTS_UI32 ulArg);
typedef RTS_RESULT (*PFSchedWaitSleep)(RTS_UI64* pUs);
// The device's operation mode (CmpDevice): without it the device is never LOCKED.
typedef RTS_RESULT (*PFDevGetOperationMode)(RTS_UI32* pMode);

// The service server, the user manager (rights objects, access checks), the security settings,
// the certificate store, the asynchronous jobs and the group-2 handlers of the breakpoint and
// force components: without the user manager every check passes; without the others their steps
// are skipped.
typedef RTS_RESULT (*PFUserMgrHasAccessRights)(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserMgrAddOnlineAccessError)(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject,
                                                    RTS_UI32 ulRequiredRights, RTS_UI32 ulSessionId);
typedef RTS_HANDLE (*PFUserMgrObjectByName)(const char* pszObject, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFUserMgrObjectSetUsedRights)(RTS_HANDLE hObject, RTS_UI32 ulUsedRights);
typedef RTS_RESULT (*PFUserMgrObjectRemove)(RTS_HANDLE hObject);

typedef RTS_HANDLE (*PFSecManRegisterSelectableSetting)(RTS_UI32 cmpId, const char* pszName,
                                                        const char* pszDescription, const char* pszDefault,
                                                        const SecManSelectableValue* pValues, RTS_UI32 ulCount,
                                                        RTS_RESULT* pResult);
typedef RTS_RESULT (*PFSecManUnregisterSetting)(RTS_HANDLE hSetting);
typedef RTS_HANDLE (*PFSecManFindSetting)(RTS_UI32 cmpId, const char* pszName, RTS_RESULT* pResult);
typedef const SecManSelectableValue* (*PFSecManGetSelectableSetting)(RTS_HANDLE hSetting, RTS_RESULT* pResult);

typedef RTS_HANDLE (*PFX509CertStoreOpen)(RTS_UI32 cmpId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFX509CertHandle)(RTS_HANDLE hHandle);
typedef RTS_RESULT (*PFX509CertCmsVerify2)(RTS_HANDLE hStore, RtsByteString* pCms, RTS_UI16 format,
                                           RtsByteString* pContent, RtsByteString* pOutput, RTS_HANDLE* phSigner);
typedef RTS_BOOL (*PFX509CertCompare)(RTS_HANDLE hCertA, RTS_HANDLE hCertB);

typedef RTS_RESULT (*PFAsyncAdd3)(const AsyncJobDescription2* pDescription);
typedef RTS_RESULT (*PFAsyncRemove)(AsyncJobHandle hJob);

// The service server: without it there is no online service to serve.
typedef RTS_RESULT (*PFServerRegisterServiceHandler)(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
typedef RTS_RESULT (*PFServerFinishRequest)(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulContentSize);
typedef RTS_RESULT (*PFServerSessionId)(RTS_UI32* pulSessionId);
typedef RTS_RESULT (*PFServerGetSessionId)(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId);
typedef RTS_RESULT (*PFSrvGetUserNotificationService)(BTagWriter* pWriter, DataUnit* pReply);
typedef RTS_RESULT (*PFSrvGetUserNotificationService2)(BTagWriter* pWriter, DataUnit* pReply, RTS_UI32 ulTagId);

// AppBPServiceHandler2 and AppForceServiceHandler2: ERR_NOT_SUPPORTED for an id they do not serve.
typedef RTS_RESULT (*PFGroup2Handler)(RTS_UI32 ulChannelId, ServiceHeader* pHeader, RTS_UI8* pRequest,
                                      RTS_UI32 ulRequestSize, DataUnit* pReply);

// The force component's functions of an application (CmpAppForceItf.h).
typedef RTS_RESULT (*PFAppForceOfApp)(ApplicationRecord* pApp);
typedef RTS_RESULT (*PFAppForceWithFlag)(ApplicationRecord* pApp, RTS_UI32 bKeepForceFile);

struct Imports {
    PFIecTaskGetNumOfTasks iecGetNumOfTasks = nullptr;
    PFIecTaskGetByIndex iecGetByIndex = nullptr;
    PFIecTaskGetByIndex iecGetHandleByIndex = nullptr;
    PFIecTasksWaitForStop iecWaitForStop = nullptr;
    PFIecTaskApp iecInitOutputs = nullptr;
    PFIecTaskApp iecSingleCycle = nullptr;
    PFIecFreeTasks2 iecFreeTasks2 = nullptr;
    // The exclusive sections of the online-change swap.
    PFIecTaskSection iecEnterSectionAll = nullptr;
    PFIecTaskSection iecLeaveSectionAll = nullptr;
    PFIecTaskApp iecEnterSection = nullptr;
    PFIecTaskApp iecLeaveSection = nullptr;
    PFIecTaskWaitTasksActive iecWaitTasksActive = nullptr;
    // The calling task, its context and exceptions, and calls of application code counted in
    // the application (AppGetCurrent, AppGenerateException, property accessors).
    PFIecTaskGetCurrent iecGetCurrent = nullptr;
    PFIecTaskGetContext iecGetContext = nullptr;
    PFIecTaskExceptionHandler iecExceptionHandler = nullptr;
    PFIecTaskCallIecFuncWithParams iecCallIecFunc = nullptr;

    PFIoMgrGetConfigApplication ioGetConfigApplication = nullptr;
    PFIoMgrUnregisterConfigApplication ioUnregisterConfigApplication = nullptr;
    PFIoMgrExceptionHandler ioExceptionHandler = nullptr;

    PFRetainAlloc retainAlloc = nullptr;
    PFRetainFree retainFree = nullptr;
    PFRetainCheckGuid retainCheckGuid = nullptr;
    PFRetainUpdateGuid retainUpdateGuid = nullptr;
    PFRetainDisown retainDisown = nullptr;
    PFRetainStore retainStore = nullptr;
    PFRetainRestore retainRestore = nullptr;
    PFRetainPrepareStore retainPrepareStore = nullptr;
    PFRetainStoreInFile retainStoreInFile = nullptr;
    PFRetainRestoreFromFile retainRestoreFromFile = nullptr;
    PFRetainUpdate retainUpdate = nullptr;
    PFRetainUpdate retainFreeAll = nullptr;
    // The task layer's part of a reset, and the scheduler's short sleep.
    PFIecTaskApp iecResetAllowed = nullptr;
    PFIecTasksResetStep iecPrepareReset = nullptr;
    PFIecTasksResetStep iecResetDone = nullptr;
    PFSchedWaitSleep schedWaitSleep = nullptr;
    PFDevGetOperationMode devGetOperationMode = nullptr;

    PFUserMgrHasAccessRights userHasAccessRights = nullptr;
    PFUserMgrAddOnlineAccessError userAddOnlineAccessError = nullptr;
    PFUserMgrObjectByName userObjectAdd = nullptr;
    PFUserMgrObjectByName userObjectOpen = nullptr;
    PFUserMgrObjectSetUsedRights userObjectSetUsedRights = nullptr;
    PFUserMgrObjectRemove userObjectRemove = nullptr;

    PFSecManRegisterSelectableSetting secManRegisterSelectable = nullptr;
    PFSecManUnregisterSetting secManUnregister = nullptr;
    PFSecManFindSetting secManFind = nullptr;
    PFSecManGetSelectableSetting secManGetSelectable = nullptr;

    PFX509CertStoreOpen x509StoreOpen = nullptr;
    PFX509CertHandle x509StoreClose = nullptr;
    PFX509CertCmsVerify2 x509CmsVerify2 = nullptr;
    PFX509CertHandle x509CertClose = nullptr;
    PFX509CertCompare x509CertCompare = nullptr;

    PFAsyncAdd3 asyncAdd3 = nullptr;
    PFAsyncRemove asyncRemove = nullptr;

    PFServerRegisterServiceHandler srvRegisterServiceHandler = nullptr;
    PFServerRegisterServiceHandler srvUnregisterServiceHandler = nullptr;
    PFServerFinishRequest srvFinishRequest = nullptr;
    srvcopy::PFFinishRequestCopy srvFinishRequestCopy = nullptr;
    RTS_RESULT (*srvAtRequestEnd)(PFSRVREQUESTEND pfRelease, void* pArg) = nullptr;
    PFServerSessionId srvGenerateSessionId = nullptr;
    PFServerSessionId srvGetCurrentChannel = nullptr;
    PFServerGetSessionId srvGetSessionId = nullptr;
    RTS_RESULT (*srvGetStatus)(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                               RTS_I32* pnTotal) = nullptr;
    PFSrvGetUserNotificationService srvGetUserNotification = nullptr;
    PFSrvGetUserNotificationService2 srvGetUserNotification2 = nullptr;
    // The host of a request's channel and the client as a log line names it.
    RTS_RESULT (*netServerGetChannelAddress)(RTS_UI32 ulChannelId, RTS_UI32* pulAddress) = nullptr;
    RTS_RESULT (*netServerGetPeerText)(RTS_UI32 ulChannelId, char* pszText, RTS_UI32 ulSize) = nullptr;

    PFGroup2Handler bpServiceHandler2 = nullptr;
    PFAPPBPINIT bpInit = nullptr;
    PFAPPBPEXIT bpExit = nullptr;
    PFAPPBPDELETEALL bpDeleteAll = nullptr;
    PFAPPBPDELETEALLWITHEXECUTIONPOINTS bpDeleteAllWithExecutionpoints = nullptr;
    PFAPPBPGETNEXTCALLSTACKENTRY2 bpGetNextCallstackEntry2 = nullptr;
    // What the status service reports of the breakpoints.
    AppBreakpoint* (*bpGetFirst)(ApplicationRecord* pApp, RTS_RESULT* pResult) = nullptr;
    AppBreakpoint* (*bpGetNext)(ApplicationRecord* pApp, AppBreakpoint* pBP, RTS_RESULT* pResult) = nullptr;
    RTS_RESULT (*bpGetHitCount)(ApplicationRecord* pApp, RTS_UI32* pulHitCount) = nullptr;
    RTS_RESULT (*bpGetFirstCallstackEntry2)(ApplicationRecord* pApp, RTS_HANDLE hTask, SysCpuContext* pContext,
                                            AppBPCallstackEntry* pEntry) = nullptr;
    PFGroup2Handler forceServiceHandler2 = nullptr;
    PFAppForceOfApp forceInit = nullptr;
    PFAppForceWithFlag forceExit = nullptr;
    PFAppForceWithFlag forceReleaseAll = nullptr;
    PFAppForceOfApp forceLoadPersistent = nullptr;
    PFAppForceOfApp forceDeletePersistent = nullptr;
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

    RTS_HANDLE hSessionPool = RTS_INVALID_HANDLE;   // application sessions
    RTS_HANDLE hPropertyPool = RTS_INVALID_HANDLE;  // buffers of property calls (PropertyCallBuffer)
    // Settings read at start-up.
    RTS_UI32 waitForTaskGapTimeoutMs = CMPAPP_DEFAULT_WAIT_FOR_TASK_GAP_TIMEOUT;
    RTS_UI32 waitForStopTimeoutMs = CMPAPP_DEFAULT_WAIT_FOR_STOP_TIMEOUT;
    RTS_I32 globalStop = 0;
    RTS_UI32 asyncServices = 0;
    // The group-2 handler is registered with the service server.
    std::atomic<bool> serviceRegistered{false};
};

// One block of hPropertyPool: a reusable buffer of property calls, kept on the heap until the
// component ends.
struct PropertyCallBuffer {
    RTS_UI32 ulSize;   // bytes of pBuffer
    RTS_UI32 ulInUse;  // bit 0: in use; above it a getter's value offset (offset << 1), so that
                       // any offset fits beside the bit
    RTS_UI8* pBuffer;
};
inline constexpr RTS_UI32 APP_PROPERTY_POOL_BLOCKS = 5;
RTS_RESULT CreatePropertyPool();
void DeletePropertyPool();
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
// The applications clients made online: all of them and those of one host (0: none counted),
// leaving out a record of the name given (one that a creation of that name replaces).
struct OnlineApplications {
    RTS_UI32 total = 0;
    RTS_UI32 ofHost = 0;
    bool Full(RTS_UI32 max) const { return total >= max || ofHost + 1 >= max; }
};
OnlineApplications CountOnlineApplications(RTS_UI32 host, const char* pszReplaced);
// [CmpApp] MaxOnlineApplications, at least 2.
RTS_UI32 MaxOnlineApplications();
// AppCreateApplication for a client of the host: the record is appended only while the clients'
// applications leave room for it (counted again under the lock that appends); else ERR_NO_MEMORY,
// with the count that refused it in *pCount.
ApplicationRecord* CreateOnlineApplication(const char* pszName, const char* pszParentName, RTS_UI32 host,
                                           OnlineApplications* pCount, RTS_RESULT* pResult);
// The first/next walk of the list that callers outside the component make (AppGetFirstApp,
// AppGetNextApp and their IEC functions). A walk holds the record it stands on until it moves on
// or ends: for the request the thread serves (until the request ends), else for the thread. A
// thread's walk is known by the place it starts from (pSite, the caller's return address): a walk
// that starts again from there replaces the one left behind (a loop that stopped early, a look at
// the first record only), one started from elsewhere inside it keeps the outer walk's hold.
ApplicationRecord* WalkFirst(const void* pSite, RTS_RESULT* pResult);
ApplicationRecord* WalkNext(const void* pSite, ApplicationRecord* pApp, RTS_RESULT* pResult);
// A record used by an operation outside the list lock (found by name, then worked on): its
// memory is not taken for another application before the use ends.
class RecordUse {
public:
    RecordUse() : pApp_(nullptr) {}
    ~RecordUse();
    // Finds the application by name and holds it; the lookup's record and result.
    ApplicationRecord* FindByName(const char* pszName, RTS_RESULT* pResult);
    // Holds a record found otherwise: false when it is no longer on the list (or one is held).
    bool Hold(ApplicationRecord* pApp);
    // As Hold, and also a record that a running deletion has taken off the list (its exit code
    // still works on it).
    bool HoldLiveOrDeleting(ApplicationRecord* pApp);
    RecordUse(const RecordUse&) = delete;
    RecordUse& operator=(const RecordUse&) = delete;

private:
    ApplicationRecord* pApp_;
};
// A hold that outlives the caller's scope (a job queued now that works on the application later
// in another task): false when the record is no longer on the list. UnpinRecord ends it.
bool PinRecord(ApplicationRecord* pApp);
void UnpinRecord(ApplicationRecord* pApp);
// The records that a predicate picks, each held (as RecordUse holds one) under the one list lock
// that picked them. Operations over several applications that wait (stops, exits, deletions)
// work on them without the list lock: what they wait for (a task, a call into application code)
// may need the list itself. None of them is given to another application before the holder
// goes; one that was deleted meanwhile is no longer on the list (OnList).
class HeldRecords {
public:
    template <typename Pred>
    explicit HeldRecords(Pred&& pred) {
        ListLock lock;
        for (ApplicationRecord* p = FirstRecord(); p != nullptr; p = NextRecord(p)) {
            if (pred(p)) Hold(p);
        }
    }
    ~HeldRecords();
    HeldRecords(const HeldRecords&) = delete;
    HeldRecords& operator=(const HeldRecords&) = delete;
    std::vector<ApplicationRecord*>::const_iterator begin() const { return records_.begin(); }
    std::vector<ApplicationRecord*>::const_iterator end() const { return records_.end(); }

private:
    void Hold(ApplicationRecord* pApp);
    std::vector<ApplicationRecord*> records_;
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
// Held by the lookup of a call from outside the task cycles (a lock-free walk and the count) and
// by the unlinking of a record, so that the two never overlap. Taken inside ListLock, never
// around it, and held for no more than that: outside calls never wait for the list lock, which a
// deletion may hold while it waits for them.
pal::CountedLock<std::mutex>& OutsideCallLock();
// The records unlinked by a deletion that has not retired them yet; the caller holds ListLock or
// OutsideCallLock.
const std::vector<ApplicationRecord*>& DeletingRecords();
// The index of the first area of the application that holds the address, or -1.
RTS_I32 AreaIndexOf(const ApplicationRecord* pApp, RTS_UINTPTR address);

// Calls into an application's code from outside its tasks (CmpAppOutsideCall.cpp). The code is
// withdrawn from such calls by an exit, and by the start of a download into a record without a
// loaded program, and restored once the next code initialisation has it in place; the exit
// then waits for the calls counted before. Both under OutsideCallLock.
void WithdrawCode(ApplicationRecord* pApp);
void RestoreCode(ApplicationRecord* pApp);
// The tests' seam at an exit's withdrawal (CmpAppTestHooks.h).
void FireExitSeam(ApplicationRecord* pApp);
// Waits (bounded like a stop) until no call counted in the application runs any more; `what`
// ends the log line ("deleted", "unloaded"). False when calls still run after the wait.
bool WaitForOutsideCalls(ApplicationRecord* pApp, const char* pszWhat);
// Closes what the application's code and the jobs and calls made for it left open (its exit,
// deletion and reset), with one line giving the count.
void CloseWhatItOpened(ApplicationRecord* pApp);
// A deletion whose wait ran out, or that leaves tasks whose threads could not be ended: the
// application's own areas leave its table (their memory
// remembered as given back, so that no new call goes in) but their memory is not given back, for
// the calls or threads that still run in it (a leak, logged, rather than code freed under them).
// The areas it shares with its parent are marked, and the parent's free of them takes them from
// its table without giving their memory back.
// bRetainDataGo: the deletion takes the application's retain data (see DisownKeptRetainData).
void KeepAreasForRunningCalls(ApplicationRecord* pApp, const char* pszFor, bool bRetainDataGo);
// A retain area kept in memory for threads that still write it, whose data are to go: its segment
// is no longer the application's, so that no later allocation (an application of the same name,
// the same program again) is handed that memory, its data and its writers, and no store of that
// application waits for it.
void DisownKeptRetainData(const ApplicationRecord* pApp, void* pData);
// True when the area's memory is one a deleted child kept for its threads: it has left the
// table (remembered as given back) and must not be given back.
bool TakeAreaKeptForChild(ApplicationRecord* pApp, RTS_UI16 usArea);
// True when a deleted child kept for its threads still uses the area's memory: it stays as those
// threads know it, so neither a download nor an online change writes it in place.
bool AreaKeptForChild(const ApplicationRecord* pApp, RTS_UI16 usArea);
// True once retain memory was kept for threads or calls that still run in it: the retain
// component must not give it out again for as long as the runtime runs.
bool RetainMemoryKept();
// The writes of an application's area table, under OutsideCallLock so that a lookup of a call
// never sees one half done. An area that takes memory makes it the area's again; an area that
// gives its memory back (any way but APP_AREA_ALLOC_NONE) leaves it remembered, so that a later
// call into it is refused instead of running in whatever the memory has become. The memory is
// given back only after TakeAreaMemory has taken it from the table.
void SetAreaMemory(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI8* pMemory, AppAreaAllocKind kind);
void SetAreaShape(ApplicationRecord* pApp, RTS_UI16 usArea, AppAreaType usType, RTS_UI32 ulSize);
void TakeAreaMemory(ApplicationRecord* pApp, RTS_UI16 usArea);
void ClearAreaEntry(ApplicationRecord* pApp, RTS_UI16 usArea);
// Forgets the memory areas gave back, the areas kept for children and the kept retain memory (the
// component's start: an earlier runtime's).
void ForgetGivenBackMemory();
// Gives an unlinked record back: at once when nobody reads it any more, else as soon as the
// last lock-free walk and RecordUse are over (checked at every creation and deletion).
void RetireRecord(ApplicationRecord* pApp);
// The end of a deletion that leaves tasks whose threads could not be ended: the record is never
// given back, as those tasks still name it.
void KeepRecord(ApplicationRecord* pApp);
void ReleaseRetired();
RTS_RESULT CreateListPool();
void DeleteListPool();
// The retain type [CmpApp] RetainType.Applications selects (APP_RETAIN_TYPE_*).
RTS_UI32 RetainTypeSetting();
// Whether a client (an online request, or IEC code passing on a name) may have the application's
// retain file of that plain name written (SYSFILE_CLIENT_WRITE, a backup) or read (a restore):
// of the runtime's own files only retain files are, and only those of the application whose boot
// project pszFolder names; a refusal is logged (CmpAppServiceRetain.cpp).
bool RetainFileAllowed(const char* pszFolder, const char* pszFile, RTS_UI32 ulIntent);
// Builds "<name>.xml" in the PlcLogic directory.
RTS_RESULT SymbolFilePath(const char* pszName, char* pszPath, RTS_SIZE size);
// True when the area at that index is the parent's (same address at the same index).
bool IsParentArea(const ApplicationRecord* pApp, RTS_UI32 ulArea);
// The GUID made of an area's retain identifier: the identifier as first u32, the rest 0.
RTS_GUID AreaIdGuid(RTS_UI32 ulRetainId);
// False, with a log entry, for an area larger than any the runtime gives (CmpAppAreaAlloc.cpp).
bool AreaSizeAllowed(const ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulSize, AppAreaType usType);
// An online change leaves the running program's areas as they are, memory and content, since its
// tasks go on using them: true for an entry of the same shape or for an area the program lacks;
// false (logged) for another size or kind, which needs a download.
bool OnlineChangeKeepsArea(const ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulSize, AppAreaType usType);
// The retain data of the boot project stored before a download (CmpAppStoredRetains.cpp). In the
// retain memory (retain type InSRAM) the segments of the application hold them, and a download
// initialises and runs its own program in them. So a download takes them aside first, when the
// program it replaces is the stored one (its GUIDs, read before the exit zeroed them), into kept
// segments of the retain memory. Once a new boot project is in place they are dropped; while the
// stored boot project stays (the download was not stored, or stored none: its program, the same
// or another, initialised the segments), a release that keeps the retain data puts them back,
// tagged for the stored boot project, in place of the download's, which no boot project loads; a
// release that does not keep them drops them.
void TakeStoredRetainsAside(ApplicationRecord* pApp, const RTS_GUID& runningCodeGuid,
                            const RTS_GUID& runningDataGuid);
void SettleStoredRetains(ApplicationRecord* pApp);
void PutStoredRetainsBack(ApplicationRecord* pApp);
void DropStoredRetains(const ApplicationRecord* pApp);
// The load of a boot project (its code GUID) takes back what was kept of its data for the area
// whose load asks for the GUID: Whole copies them into the area's segment (tagged with the GUID),
// Lost says that there was no room to keep them (the data are to be initialised), None that
// nothing was kept.
enum class KeptRetains { None, Whole, Lost };
KeptRetains TakeKeptRetains(ApplicationRecord* pApp, const RTS_GUID& codeGuid, const RTS_GUID& guid, AppAreaType usType,
                            void* pSegment, RTS_UI32 ulSize);
// Frees the project-information texts and zeroes the fields.
void FreeApplicationInfo(ApplicationRecord* pApp);
// Guards the texts of every application's information: a download or an exit replaces and frees
// them on its thread while another client's request reads them on another. Taken last: nothing
// but the heap is called under it.
std::mutex& ApplicationInfoLock();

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
// A line that a client's request makes, as often as the client asks: the first is written, the
// rest counted per online session and summarised (LogAddRepeating).
void LogOfRequest(RTS_UI32 ulSessionId, RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 5, 6)));
// The client of a channel as a log line names it (its host's address where known) into the
// buffer; "an unknown client" where the channel server tells nothing.
const char* PeerText(RTS_UI32 hChannel, char* pszText, RTS_UI32 ulSize);
// A refusal by CMIsOperationDisabled: ERR_OK when the operation is disabled, with the name of
// the refusing component.
bool OperationDisabled(RTS_UI32 ulOperation, char* pszCmpName, RTS_SIZE nameSize);

// --- calling IEC code -----------------------------------------------------------------------------
// Calls IEC code without parameters inside a try frame: true, with the exception's code and
// context, when it raised one.
bool CallIecProtected(RTS_VOID_FCTPTR pfCode, RTS_UI32* pulException, SysCpuContext* pContext);
// The same with a parameter record of ulSize bytes (the code gets an aligned copy).
bool CallIecProtectedWith(RTS_VOID_FCTPTR pfCode, void* pRecord, RTS_UI32 ulSize, RTS_UI32* pulException,
                          SysCpuContext* pContext);
// The same as a call from outside the application's tasks through the IEC task layer: counted
// in the application, and held while an exclusive section of it is asked for.
bool CallIecInApplication(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfCode, void* pRecord, RTS_UI32 ulSize,
                          RTS_UI32* pulException, SysCpuContext* pContext);

// --- application sessions (CmpAppSessions.cpp) --------------------------------------------------
RTS_RESULT CreateSessionPool();
void DeleteSessionPool();
// Ends one session of the application as a logout does: posts APPEVT_SESSION_LOGOUT (with the
// online session), removes the record and the session's breakpoints.
RTS_RESULT EndSession(ApplicationRecord* pApp, RTS_UI32 ulSessionId, RTS_UI32 ulAppSessionId);
// Copies of the sessions bound to the channel.
std::vector<AppSession> SessionsOfChannel(RTS_UI32 hChannel);
// Whether a session of that id is listed (not removed).
bool SessionListed(RTS_UI32 ulAppSessionId);
// AppAddSession2 for the login of a request of the channel: a channel that is no longer open gets
// no session (ERR_APP_NO_SESSION). A channel leaves the open state before its close is announced,
// so the session is either refused here or found by the close's clean-up, which takes the
// session lock after this.
RTS_RESULT AddSessionOfChannel(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId, RTS_UI32 hChannel,
                               RTS_UI32 ulSessionId);
// The close of the channel of a session that creates the application's boot project from memory
// (service 35): the half-written boot project goes (AppDeleteBootproject). Waits for a creation
// step that runs. False when the session creates none.
bool EndCreationOfSession(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId);
// A download that stores its boot project while a creation from memory writes one: the creation's
// partial file goes (the stored boot project stays), and the download opens its own.
void EndCreationForDownload(ApplicationRecord* pApp);

// --- deletion (CmpAppExit.cpp) -------------------------------------------------------------------
// AppDeleteBootproject and AppDeleteApplication, with the components' consent to the deletion asked
// before the boot project goes. A refused boot project stops the deletion when bKeepAppWithBootproject
// is set; otherwise the application goes and its boot project stays.
RTS_RESULT DeleteApplicationAndBootproject(ApplicationRecord* pApp, AppStopReason ulReason,
                                           bool bKeepAppWithBootproject);

// --- rights objects (CmpAppRights.cpp) ---------------------------------------------------------
// The application's object and its C-module child: the first failing add's result.
// False for a name whose rights object would be another's: an element after a dot that names the
// C-module child makes "<app>.<child>" the C-module object of the application before it.
bool RightsObjectOwnName(const char* pszName);
RTS_RESULT RightsCreateObjects(ApplicationRecord* pApp);
void RightsDeleteObjects(ApplicationRecord* pApp);
// "Device.PlcLogic" and its backup-and-restore child: ERR_FAILED when the user manager refuses them.
RTS_RESULT RightsCreateComponentObjects();

// --- the service group (CmpAppService.cpp, CmpAppServiceTable.cpp) -----------------------------
struct ServiceEntry {
    RTS_UI16 usServiceId;
    PFAppService pfService;
    // In a replay the dispatcher hands this routine's result to the loader.
    bool bReplayResult;
};
// The routine of a service id, null when the group serves it elsewhere.
const ServiceEntry* FindService(RTS_UI16 usServiceId);

// The request the calling thread serves, while a service routine of the group runs.
struct RequestContext {
    RTS_UI32 hChannel;
    RTS_UI32 ulSessionId;  // the online session of the request
    RTS_UI32 bReplay;
    ApplicationRecord* pApp;  // named by the download service for exception reports
    RequestContext* pOuter;
    // What the request's lookups found, held until the request ends (ReleaseRequestHolds). As
    // many as the request finds: a lookup whose hold cannot be added fails instead.
    std::vector<AppSession*> heldSessions;
    std::vector<ApplicationRecord*> heldApps;
};
const RequestContext* CurrentRequest();
// The request the calling thread serves, for the holds of its lookups; null outside one.
RequestContext* ActiveRequest();
// Ends the holds of the request (its scope's end, or an exception that left it).
void ReleaseRequestHolds(RequestContext* pContext);
// What a lookup's hold for the request the thread serves came to.
enum class RequestHold {
    kNone,    // no request runs: tasks and the runtime's own callers hold nothing this way
    kHeld,    // held until the request ends
    kFailed,  // a request runs and could not take the hold (logged): the lookup fails
};
// The thread serves an online request (of the group, or of another group through the service
// server): lookups and walks hold what they find for that request.
bool ServingARequest();
// Holds the record for the request the thread serves (the list lock held by the caller): a
// request of the group until its scope ends, a request of another group (the service server
// serves it) until the service server ends it.
RequestHold HoldAppForRequest(ApplicationRecord* pApp);
// Holds the session the same way (the session lock held by the caller); a session that no
// request holds for its caller is marked as handed out for good. False when a request runs and
// could not take the hold (logged): the lookup fails.
bool HoldSessionForRequest(AppSession* pSession);
// The service server's end of a request of another group, for holds taken for it: false when no
// such request runs or it could not take one more.
bool AtServedRequestEnd(PFSRVREQUESTEND pfRelease, void* pArg);
void ReleaseSessionHold(AppSession* pSession);
// Sets the thread's request for its lifetime (requests nest: a reload service replays).
class RequestScope {
public:
    explicit RequestScope(RequestContext* pContext);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    RequestContext* pContext_;
};

RTS_RESULT ServiceGroupInit();   // CH_INIT3: the group's events and the job records
void WithdrawQueuedRequests();   // CH_EXIT_COMM: jobs not started yet never run
// The close of a channel: its requests that wait as jobs are not run, and those that run are
// not answered.
void WithdrawRequestsOfChannel(RTS_UI32 hChannel);
void ServiceGroupExit();         // CH_EXIT2
RTS_RESULT RegisterServiceHandler();
RTS_RESULT UnregisterServiceHandler();
// Sends the reply of a request through the service server.
RTS_RESULT FinishRequest(RTS_UI32 ulChannelId, const DataUnit& reply);
void LogSafeModeRefusal();

// Reply helpers of the service routines: a writer over the reply space, finished into its size.
RTS_RESULT StartReply(BTagWriter* pWriter, const DataUnit* pReply);
void FinishReply(BTagWriter* pWriter, DataUnit* pReply);
// Starts the writer afresh over the whole buffer it was started over.
RTS_RESULT RestartWriter(BTagWriter* pWriter);
RTS_RESULT WriteU16Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI16 usValue);
// A text with offset 2, its terminator, filled to 4 bytes.
RTS_RESULT WriteTextTag(BTagWriter* pWriter, RTS_UI32 ulTagId, const char* pszText);
// The bytes of the request's content that lie in the request.
RTS_UI32 RequestContentSize(const AppServiceRequest* pRequest);
// Little-endian values into the open tag.
RTS_RESULT AppendU16(BTagWriter* pWriter, RTS_UI16 usValue);
RTS_RESULT AppendU32(BTagWriter* pWriter, RTS_UI32 ulValue);
// Starts the reply of a service routine; when the reply space cannot take a writer the reply
// stays empty and the routine answers nothing.
bool StartServiceReply(BTagWriter* pWriter, AppServiceRequest* pRequest);
// Calls fn(parentId, tagId, content, size) for the data tags of the bytes in order, nested ones
// too (the tag reader's flat walk; parentId 0xFFFFFFFF at the top level); fn returns true to stop.
template <typename Fn>
void ForEachDataTag(RTS_UI8* pData, RTS_UI32 ulSize, Fn&& fn) {
    BTagReader reader;
    if (pData == nullptr || ulSize == 0 || BTagReaderInit(&reader, pData, ulSize) != ERR_OK) return;
    RTS_UI32 parent = 0;
    RTS_UI32 id = 0;
    RTS_UI32 size = 0;
    RTS_RESULT result = ERR_OK;
    for (RTS_UI8* content = BTagReaderGetFirstTag(&reader, &parent, &id, &size, &result);
         content != nullptr && result == ERR_OK; content = BTagReaderGetNextTag(&reader, &parent, &id, &size, &result)) {
        if (fn(parent, id, content, size)) return;
    }
}
// The first data tag of that id, at any depth; false when there is none.
bool FindDataTag(RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 ulTagId, RTS_UI8** ppContent, RTS_UI32* pulSize);
// A u32 from the start of a tag's content (little-endian); false when it holds fewer than 4 bytes.
bool ReadU32(const RTS_UI8* pContent, RTS_UI32 ulSize, RTS_UI32* pulValue);
// The application of the application session whose id starts the content, with the rights on
// it (not asked in a replay); null when the reply already says why not (it is then finished).
ApplicationRecord* SessionApplicationWithRight(BTagWriter* pWriter, AppServiceRequest* pRequest,
                                               const RTS_UI8* pContent, RTS_UI32 ulSize, RTS_UI32 ulRights);
// A zero-terminated text that lies wholly inside the content.
const char* ContentText(const RTS_UI8* pContent, RTS_UI32 ulSize);
RTS_I32 ReadSetting(const char* pszKey, RTS_I32 iDefault);

// The service routines of the group: login, logout, creation and file consistency
// (CmpAppServiceLogin.cpp), download and online change (CmpAppServiceDownload.cpp).
RTS_RESULT AppServiceDownload(AppServiceRequest* pRequest);
RTS_RESULT AppServiceLogin(AppServiceRequest* pRequest);
RTS_RESULT AppServiceLogout(AppServiceRequest* pRequest);
RTS_RESULT AppServiceCreate(AppServiceRequest* pRequest);
RTS_RESULT AppServiceFileConsistency(AppServiceRequest* pRequest);
// Start and stop, reset, delete and download preparation (CmpAppServiceControl.cpp).
RTS_RESULT AppServiceStartStop(AppServiceRequest* pRequest);
RTS_RESULT AppServiceReset(AppServiceRequest* pRequest);
RTS_RESULT AppServiceDelete(AppServiceRequest* pRequest);
RTS_RESULT AppServicePrepareDownload(AppServiceRequest* pRequest);
RTS_RESULT AppServiceReloadBootprojects(AppServiceRequest* pRequest);
RTS_RESULT AppServiceRegisterBootproject(AppServiceRequest* pRequest);
// Status, address translation, area start and info block (CmpAppServiceStatus.cpp).
RTS_RESULT AppSrvGetStatus(AppServiceRequest* pRequest);
RTS_RESULT AppSrvGetAreaOffset(AppServiceRequest* pRequest);
RTS_RESULT AppSrvGetAreaAddress(AppServiceRequest* pRequest);
RTS_RESULT AppSrvReadInfoBlock(AppServiceRequest* pRequest);
// Retain backup and restore (CmpAppServiceRetain.cpp).
RTS_RESULT AppSrvRetainBackup(AppServiceRequest* pRequest);
RTS_RESULT AppSrvRetainRestore(AppServiceRequest* pRequest);
// A C module's file name from a request: a plain name with the module extension (added when
// missing); false for any other (pszOut: at least APP_MAX_NAME_LEN + 1 bytes). Its path: in the
// application's directory, a shared one in the PlcLogic directory (CmpAppCModules.cpp).
bool CModuleFileName(const char* pszName, char* pszOut, RTS_SIZE size);
RTS_RESULT CModulePath(const ApplicationRecord* pApp, const char* pszFileName, bool bShared, char* pszPath,
                       RTS_SIZE size);
// The boot project written from memory (CmpAppServiceBootproject.cpp).
RTS_RESULT AppSrvCreateBootproject(AppServiceRequest* pRequest);
// Appends the application's bytes of [source, source + count) with breakpoints undone.
RTS_RESULT AppSrvAppendAreaBytes(ApplicationRecord* pApp, BTagWriter* pWriter, const RTS_UI8* pSource,
                                 RTS_UI32 ulCount);
// The application lists and the information services (CmpAppServiceList.cpp).
RTS_RESULT AppSrvGetList(AppServiceRequest* pRequest);
RTS_RESULT AppSrvGetStateList(AppServiceRequest* pRequest);
RTS_RESULT AppSrvGetInfo(AppServiceRequest* pRequest);
// The application information of the download (sub-tags 1, 2, 3, 4, 5, 8, 6, 9) into an open
// parent tag; no application: the result 1281 and ERR_PARAMETER.
RTS_RESULT AppSrvWriteApplicationInfo(ApplicationRecord* pApp, BTagWriter* pWriter);
// The five texts of the application's project information; AppGetProjectInformation's failure.
RTS_RESULT AppSrvWriteProjectInfo(ApplicationRecord* pApp, BTagWriter* pWriter);

// --- code signing (CmpAppCodeSigning.cpp) ------------------------------------------------------
void CodeProtectionInit();  // CH_INIT_TASKS: the setting and the certificate store
void CodeProtectionExit();  // CH_EXIT3

// --- the IEC interface (CmpAppIec.cpp) -----------------------------------------------------------
void IecJobsReset();  // no stop or reset job of the applications is outstanding

// --- reactions to other components (CmpAppReactions.cpp) ---------------------------------------
void SubscribeEvents();    // CH_INIT3
void UnsubscribeEvents();  // CH_EXIT3
RTS_RESULT GlobalStopInit();  // CH_INIT2, when the setting asks for it
void GlobalStopExit();        // CH_EXIT2

// --- parts that other issues add (CmpAppPending.cpp until they exist) ---------------------------
// Forcing: set up and clean up the record's force list; release every force at exit.
RTS_RESULT ForceInitRecord(ApplicationRecord* pApp);
void ForceReleaseAll(ApplicationRecord* pApp, AppStopReason ulReason);
void ForceCleanupRecord(ApplicationRecord* pApp, AppStopReason ulReason);
// The persistent forces of the application and their file ".frc" go.
void ForceDeletePersistent(ApplicationRecord* pApp);
// The forces of the force file come back when the application has persistent forces.
void ForceLoadPersistent(ApplicationRecord* pApp);

// --- the breakpoint component, bound by name (CmpAppBreakpoints.cpp) ----------------------------
// Set up and clean up the record's breakpoint lists.
RTS_RESULT BpInitRecord(ApplicationRecord* pApp);
void BpCleanupRecord(ApplicationRecord* pApp);
// The area and offset one call frame up from a context (for exception positions).
RTS_RESULT BpNextCallstackPosition(ApplicationRecord* pApp, const SysCpuContext* pContext, RTS_UI16* pusArea,
                                   RTS_UI32* pulOffset);
// Breakpoints and execution points of the application (exit, reset, download).
RTS_RESULT BpDeleteAllWithExecutionpoints(ApplicationRecord* pApp);
// The breakpoints and flow entries an application session (its id, 0: the runtime's) set.
RTS_RESULT BpDeleteAll(ApplicationRecord* pApp, RTS_UI32 ulOwner);

// --- boot-project files (CmpAppBootproject*.cpp) ------------------------------------------------
inline constexpr RTS_SIZE APP_PATH_SIZE = 255;
// The path of a file of the application or its boot project: the name's directory below the
// PlcLogic prefix (or pszPrefix when given), the name, the extension.
RTS_RESULT BootprojectPath(const char* pszName, const char* pszExtension, char* pszPath, RTS_SIZE size,
                           const char* pszPrefix = nullptr);
// The boot project being written: its GUIDs follow the record's; closed when a download fails.
void BootprojectWriteGuid(ApplicationRecord* pApp, bool bCodeGuid);
void BootprojectCloseWritten(ApplicationRecord* pApp);
// AppBootprojectClose, telling in *pbInPlace whether the new boot project is the one on the disk
// now (also when a later step of its commit failed, which the result then says).
RTS_RESULT CloseBootproject(ApplicationRecord* pApp, RTS_UI32 bAbort, bool* pbInPlace);
// Where the header of a boot-project file (hFile at any position) keeps the two GUIDs (tag 0x71):
// ERR_OK with the file position of its content and, when asked, the GUIDs; ERR_FAILED when the
// file does not begin with a header or its tag 0x71 is shorter than two GUIDs. The file's
// position is left where the reading ended.
RTS_RESULT FindHeaderGuids(RTS_HANDLE hFile, RTS_SIZE* pulContentPos, RTS_GUID* pCodeGuid, RTS_GUID* pDataGuid);
// The same for a file by name.
RTS_RESULT ReadHeaderGuidsOf(const char* pszPath, RTS_GUID* pCodeGuid, RTS_GUID* pDataGuid);
// Writes a check file (tag 0xD31 {CRC, name}) to the path and makes it durable.
RTS_RESULT WriteCheckFile(const char* pszPath, RTS_UI32 ulCrc, const char* pszName);
// The CRC stored in a check file (tag 0xD31, the first 1000 bytes read); false when it holds none.
bool ReadCheckFile(const char* pszPath, RTS_UI32* pulCrc);
// The standard CRC-32 of a whole file; false when it cannot be read.
bool FileCrc(const char* pszPath, RTS_UI32* pulCrc);
// Makes the directory entries of the file's directory durable (after a create, rename or delete);
// the result of the sync.
RTS_RESULT SyncDirectoryOf(const char* pszPath);
// True when the file can be opened for reading.
bool FileExists(const char* pszPath);
// Removes what belonged to the boot project a new one replaces: the retain files of the
// application and of the boot-project name, the force file, the symbol-file copy and the load key.
void DeleteCompanionFiles(const char* pszName, const char* pszBootproject, ApplicationRecord* pApp);
// True when the boot project has no retain file at all: neither the file nor the backup of its
// previous store exists.
bool RetainFilesMissing(const char* pszBootproject);
// A boot project being committed gets what its first start needs of retain data: the retain
// file with the data the download left (the first load restores them, also after a power cut
// before the next store), or, where there are none of its own, the mark that its first load
// initialises them. Before the new boot project is put in place its retain data are stored
// beside it (".re_"): ERR_OK with *pbStored telling whether they were (not for a download that
// only stores, nor without a retain component), or the failure of the store, which fails the
// commit. Once it is in place they become its retain file, or the mark is set.
RTS_RESULT StoreNewRetains(ApplicationRecord* pApp, bool* pbStored);
void PutNewRetainsInPlace(ApplicationRecord* pApp, bool bStored);
// Removes what StoreNewRetains left beside a boot project that is not committed.
void DiscardNewRetains(ApplicationRecord* pApp);
// The files of a commit's new retain data: ".re_" and what the retain component leaves beside it
// while it writes it.
inline constexpr const char* kNewRetainFiles[] = {CMPAPP_EXT_RETAIN_PENDING_WRITING, CMPAPP_EXT_RETAIN_PENDING,
                                                  CMPAPP_EXT_RETAIN_PENDING_BEFORE};
// After a download that stored no boot project of its own: true (logged) when the boot project
// stored before stays on the disk. When it is another program, APP_BP_FLAG_OTHER_STORED keeps the
// retain data of the application from replacing the ones it can load.
bool KeepStoredBootproject(ApplicationRecord* pApp);
// The mark alone: the next load of the application initialises its retain data.
void MarkFirstLoadInitRetains(const char* pszName);

// --- download and online change (CmpAppDownload.cpp, CmpAppOnlineChange.cpp) -----------------------
// One swap of an online change; it lives with the code initialisation that waits for it.
struct AppOnlineChangeContext {
    ApplicationRecord* pApp;
    RTS_VOID_FCTPTR pfOC2Repeatable;  // null when absent
    RTS_VOID_FCTPTR pfCodeInit;
    const AppLocationRef* pDownloadPouLocation;  // null when absent
    RTS_HANDLE hTaskGapEvent;
    // APP_OC_WAITING while waiting for a gap, APP_OC_RUNNING while the swap runs, 0 when it
    // succeeded, else the failure. Changed atomically.
    RTS_UI32 Result;
};
inline constexpr RTS_UI32 APP_OC_WAITING = 3;
inline constexpr RTS_UI32 APP_OC_RUNNING = 10;
// The swap in the next task gap of the application: 0, or the failure (3 when no gap came within
// WaitForTaskGapTimeout).
RTS_RESULT OnlineChangeWaitTaskGap(AppOnlineChangeContext* pContext);
// The same by polling the application's tasks, when there is no task-gap event.
RTS_RESULT OnlineChangePoll(AppOnlineChangeContext* pContext);
// The address of a location when ulBytes from it lie inside its area; null otherwise.
RTS_UI8* LocationAddress(ApplicationRecord* pApp, const AppLocationRef& location, RTS_UI32 ulBytes);
// The entry a cell holds (pointer-sized), null when the cell is outside its area.
RTS_VOID_FCTPTR CellEntry(ApplicationRecord* pApp, const AppLocationRef& cell, bool* pbValid);

}  // namespace app
