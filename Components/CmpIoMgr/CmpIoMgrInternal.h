// What the parts of CmpIoMgr share: the driver record, the registry's walks and pins, the
// component state, the functions bound by name, and the helpers each part offers the others.
#pragma once

#include "CmpIoMgrItf.h"
#include "CmpIoMgrLock.h"
#include "PalThread.h"

#include "CmpAsyncMgrItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIecTaskItf.h"

#include <atomic>
#include <mutex>

// The registry's record of one driver. The list link and the retirement fields belong to the
// registry; everything else is what the I/O calls use.
struct IoDrvInstance {
    ObjectBase* pDriver;         // the key of every lookup
    IoDrvInterface* pIoDrvItf;   // null: registered but never called
    RTS_UI32 RuntimeFlags;       // IODRV_RUNTIME_*; atomic bit operations only
    RTS_UI32 Properties;         // IODRV_PROP_*; atomic
    RTS_UI32 tLastWatchdogTrigger;
    RTS_UI16* pWatchdogTimeMs;   // into the configuration application's memory; atomic
    iomgr::IoLock userLock2;
    iomgr::IoLock userLock1;
    iomgr::IoLock callLock;      // held for a whole read, write or bus-cycle call
    iomgr::IoLock stateLock;     // around the busy-bit test and the hand-over to callLock
    struct {
        RTS_UINTPTR owner;       // the claiming task or thread, 0 free; atomic
        RTS_UI32 type;
    } BusCycleSlots[IOMGR_BUSCYCLE_SLOTS];
    RTS_UI32 bIecDriver;
    // --- the registry's
    IoDrvInstance* pNext;        // atomic: lock-free walks follow it, also from an unlinked record
    IoDrvInstance* pNextRetired;
    PFIoMgrReleaseDriver pfRelease;  // the driver object's release once the record is reclaimed
};

namespace iomgr {

// --- atomic words ----------------------------------------------------------------------------
inline RTS_UI32 Load(const RTS_UI32& word) { return __atomic_load_n(&word, __ATOMIC_SEQ_CST); }
inline RTS_UI32 SetBits(RTS_UI32& word, RTS_UI32 bits) { return __atomic_fetch_or(&word, bits, __ATOMIC_SEQ_CST); }
inline RTS_UI32 ClearBits(RTS_UI32& word, RTS_UI32 bits) {
    return __atomic_fetch_and(&word, ~bits, __ATOMIC_SEQ_CST);
}
inline bool HasBits(const RTS_UI32& word, RTS_UI32 bits) { return (Load(word) & bits) != 0; }

inline bool ValidDriver(const ObjectBase* pDriver) {
    return pDriver != nullptr && pDriver != reinterpret_cast<const ObjectBase*>(RTS_INVALID_HANDLE);
}

// --- functions bound by name (each may be absent) ----------------------------------------------
typedef RTS_RESULT (*PFServerRegisterServiceHandler)(RTS_UI32 ulGroup, RTS_RESULT (*)(RTS_UI32, ServiceHeader*, DataUnit, DataUnit));
typedef RTS_RESULT (*PFServerFinishRequest)(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulSize);
typedef RTS_RESULT (*PFUserMgrHasAccessRights)(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserMgrAddOnlineAccessError)(BTagWriter* pWriter, RTS_RESULT refusal, const char* pszObject,
                                                    RTS_UI32 ulRights, RTS_UI32 ulSessionId);
typedef RTS_RESULT (*PFAsyncAdd2)(const AsyncJobDescription* pDescription);
typedef RTS_RESULT (*PFAsyncRemove)(RTS_HANDLE hJob);
typedef RTS_RESULT (*PFIecTaskExceptionHandler)(IecTask* hTask, RTS_UI32 ulException, IecTaskContext context);

struct Imports {
    PFServerRegisterServiceHandler srvRegister = nullptr;
    PFServerRegisterServiceHandler srvUnregister = nullptr;
    PFServerFinishRequest srvFinish = nullptr;
    PFUserMgrHasAccessRights userHasAccessRights = nullptr;
    PFUserMgrAddOnlineAccessError userAddOnlineAccessError = nullptr;
    PFAsyncAdd2 asyncAdd2 = nullptr;
    PFAsyncRemove asyncRemove = nullptr;
    PFIecTaskExceptionHandler iecTaskExceptionHandler = nullptr;
};
// Written at the import step, before any hook runs; read-only afterwards.
Imports& Imp();

// --- component state ---------------------------------------------------------------------------
enum EventIndex {
    kEvtPrepareConfiguration,
    kEvtAfterConfiguration,
    kEvtConfigAppStarted,
    kEvtConfigAppStopping,
    kEvtPrepareMapping,
    kEvtAfterMapping,
    kEvtDiagnosis,
    kEvtConfigAppStopped,
    kEventCount
};

class StoredListUse;

struct State {
    // Settings.
    std::atomic<bool> disableSorting{false};
    std::atomic<bool> storeChangedParameters{false};
    std::atomic<bool> fullConsistency{false};

    // Pools; RTS_INVALID_HANDLE until CH_INIT.
    RTS_HANDLE hDriverPool = RTS_INVALID_HANDLE;  // its lock is the driver-pool lock
    RTS_HANDLE hParameterPool = RTS_INVALID_HANDLE;
    // One writer or deleter of the parameter file at a time: writers share its temporary name.
    // Taken after configLock, never before it.
    pal::CountedLock<std::mutex> parameterFileLock;
    // Under parameterFileLock: the list holds changes the file does not (its last write failed),
    // the failure logged last (ERR_OK: none since the last success), the failed tries since the
    // last success, and the time of the last try (SysTimeGetMs).
    bool parameterFilePending = false;
    RTS_RESULT parameterFileFailure = ERR_OK;
    RTS_UI32 parameterFileTries = 0;
    RTS_UI32 parameterFileTriedAt = 0;
    // Under parameterFileLock: the file read last had lines the reader could not take, and no copy
    // of it could be kept as "IoConfig.par.damaged": a write must keep it first.
    bool parameterFileDamageUnkept = false;
    RTS_HANDLE hScanPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hJobPool = RTS_INVALID_HANDLE;

    // The registry: walked without a lock from the head; changed under the driver-pool lock.
    std::atomic<IoDrvInstance*> driverHead{nullptr};
    IoDrvInstance* driverTail = nullptr;
    IoDrvInstance* retired = nullptr;  // unlinked records waiting until no call can be inside
    std::atomic<RTS_I32> pins{0};      // threads inside a call that may stand on a record
    RTS_I32 walksUnderLock = 0;        // update walks running: retired records stay

    // The configuration application and the stored connector list.
    std::recursive_mutex configLock;
    char szConfigApplication[IOMGR_CONFIG_APP_NAME_SIZE] = "";
    pal::CountedLock<std::mutex> storedLock;
    IoConfigConnector* pStoredList = nullptr;
    RTS_I32 nStoredCount = 0;
    // Counts the stored lists handed back; a use knows the one it reads by it.
    RTS_UI64 storedGeneration = 0;
    // Every use of a stored list that runs (StoredListUse), linked through the uses themselves.
    StoredListUse* pStoredUses = nullptr;
    std::atomic<bool> configurationDone{false};

    // The current mapping.
    std::recursive_mutex mappingLock;
    IoTaskMap* pTaskMapList = nullptr;
    RTS_I32 nTaskMapCount = 0;

    // Watchdog and diagnosis tasks.
    pal::CountedLock<std::recursive_mutex> taskLock;
    RTS_HANDLE hWatchdogTask = RTS_INVALID_HANDLE;
    RTS_HANDLE hDiagTask = RTS_INVALID_HANDLE;
    std::atomic<RTS_UI32> watchdogIntervalMs{IOMGR_WATCHDOG_INTERVAL_MS};

    // Events.
    RTS_HANDLE hEvents[kEventCount];
    bool serviceRegistered = false;
};
State& S();

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// Posts one of the manager's events (nothing when it was not created).
void Post(EventIndex event, RTS_UI16 usParamId, void* pParam);

// --- registry (CmpIoMgrDrivers.cpp) --------------------------------------------------------------
// Keeps every driver record the calling thread reaches from being reused while it lives: one
// counted pin per thread, whatever the nesting. A pin that a fault abandoned (the thread left
// through a try frame) is taken over by the thread's next pin, and released when the thread ends.
class PinGuard {
public:
    PinGuard();
    ~PinGuard();
    PinGuard(const PinGuard&) = delete;
    PinGuard& operator=(const PinGuard&) = delete;
};
// The record of the driver; the caller holds a pin or the driver-pool lock. Null with
// ERR_NO_OBJECT when the driver is not registered, ERR_FAILED without a registry.
IoDrvInstance* FindDriver(const ObjectBase* pDriver, RTS_RESULT* pResult = nullptr);
IoDrvInstance* FirstDriver();
inline IoDrvInstance* NextDriver(const IoDrvInstance* p) { return __atomic_load_n(&p->pNext, __ATOMIC_ACQUIRE); }

// The driver-pool lock, held by a walk that calls drivers with the list unchanged under it.
class DriverPoolLock {
public:
    DriverPoolLock();
    ~DriverPoolLock();
    DriverPoolLock(const DriverPoolLock&) = delete;
    DriverPoolLock& operator=(const DriverPoolLock&) = delete;
    // Leaves and enters again around a call that must run without it.
    void Release();
    void Retake();

private:
    bool held_;
};

// The name a driver gives for log texts, "Unknown" without one.
void DriverName(IoDrvInstance* pRecord, char* pszName, RTS_SIZE size);
// Returns retired records (and their drivers) once no pinned call runs.
void ReclaimRetired();
RTS_RESULT CreateDriverPool();
void DeleteDriverPool();
// The calling thread's identity for bus-cycle slots: its IEC task, or else the thread itself.
RTS_UINTPTR CallerToken();
// Interfaces other than 16 are asked of the driver object; the answer is released after use.
void* QueryDriver(ObjectBase* pDriver, RTS_UI32 ulItfId, RTS_RESULT* pResult);
void ReleaseDriver(ObjectBase* pDriver);

// --- configuration tree (CmpIoMgrConfig.cpp) ----------------------------------------------------
// The stored connector list (from the IEC update functions). The list it replaces lies in the
// application's memory, which the application may free once this returns: it returns when no use
// of another thread reads the old list any more (each is bounded by its request or call), and says
// in the log when that takes long.
void SetStoredList(IoConfigConnector* pList, RTS_I32 nCount);
// The configuration update of the IEC functions: the list becomes the stored list once the update
// is accepted (a refused application's list is never the one that parameter accesses and the
// online services read), before the drivers get it.
RTS_RESULT UpdateConfigurationStoringList(IoConfigConnector* pConnectorList, RTS_I32 nCount,
                                          const char* pszConfigApplication);
// The component's start and end: the list is forgotten (nothing is handed back to anyone).
void ForgetStoredList();
// A reader of the stored list on behalf of others than the configuration application's own code
// (an online service, a parameter access of another component, a reconfiguration job), for the
// length of its use: it reads the list that was stored when it began, through GetStoredList and
// the queries on the stored list on its thread, and a replacement waits for it.
class StoredListUse {
public:
    StoredListUse();
    ~StoredListUse();
    StoredListUse(const StoredListUse&) = delete;
    StoredListUse& operator=(const StoredListUse&) = delete;

    // A use of another thread that reads a list handed back up to that generation (storedLock
    // held).
    static bool ReadByOthers(RTS_UI64 generation);

private:
    friend bool GetStoredList(IoConfigConnector** ppList, RTS_I32* pnCount);
    IoConfigConnector* pList_;
    RTS_I32 nCount_;
    RTS_UI64 generation_;
    StoredListUse* pOuter_;  // the use of this thread it runs inside, if any
    StoredListUse* pPrev_;   // the list of all uses (storedLock)
    StoredListUse* pNext_;
};
// The stored list: inside a use on this thread the use's list, else the one stored now.
bool GetStoredList(IoConfigConnector** ppList, RTS_I32* pnCount);
// The value's bytes of a parameter as stored: its address (pointer or in place), null when the
// parameter holds neither.
RTS_UI8* ParameterValueAddress(IoConfigParameter* pParameter);

// --- updates (CmpIoMgrUpdate.cpp) ---------------------------------------------------------------
// Unregisters the configuration application (parameters, watchdog task, pointers) under the
// configuration lock.
void UnregisterConfigApp();
bool IsConfigApplication(const char* pszName);
// Every driver's watchdog pointer cleared: the memory it points into may go.
void ClearWatchdogPointers();
RTS_RESULT CreateJobPool();
void DeleteJobPool();

// --- watchdog and diagnosis (CmpIoMgrTasks.cpp) ---------------------------------------------------
RTS_RESULT WatchdogTriggerRoutine();
RTS_RESULT DiagnosisPollRoutine();
RTS_RESULT EnsureWatchdogTask();
void StopWatchdogTask(RTS_UI32 ulTimeoutMs);
RTS_RESULT StartDiagnosisTaskIfAllowed();
void StopTasks();
// From a task that could not be stopped until the next start: what the tasks use stays.
bool TaskKept();
bool TakeTaskKept();
void CommCycleFallbacks();

// --- changed parameters (CmpIoMgrParams.cpp) ------------------------------------------------------
RTS_RESULT CreateParameterPool();
void DeleteParameterPool();
// Whether the parameter's data line fits the file's reader (at most 256 value bytes on a line of
// at most 511 characters): a value the file could not give back at the next start is not stored
// (ERR_PARAMETER).
bool FitsTheFile(RTS_UI32 ulModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId, RTS_UI32 ulBitSize,
                 RTS_UI32 ulBitOffset);
RTS_RESULT StoreChangedParameter(RTS_UI32 ulModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId,
                                 const void* pData, RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset, bool bWriteFile);
// Writes the list as the new file. A failure is logged once per cause, naming the file, and
// leaves the write pending: RetryParameterFile (each comm cycle) and the next change write it
// again until it succeeds.
RTS_RESULT WriteParameterFile();
void RetryParameterFile();
RTS_RESULT ReadParameterFile();
RTS_RESULT ApplyChangedParameters();
RTS_RESULT ClearChangedParameters();
RTS_RESULT ClearChangedParametersAndFile(bool bDelete);
// The changed parameters (the list and the file) belong to the application: it is the registered
// configuration application, or, with none registered (an exit unregisters it before the
// application's deletion is announced), the one the file names; a file that names none is anyone's.
bool ChangedParametersAreOf(const char* pszName);

// --- online services (CmpIoMgrService.cpp) --------------------------------------------------------
RTS_RESULT CreateScanPool();
void DeleteScanPool();
// Forgets the modules a paged scan of the driver has not sent yet: they belong to an answer of a
// driver that is gone, and a driver registered later under the same object must be asked afresh.
void DropScan(ObjectBase* pDriver);

}  // namespace iomgr
