// The configuration application, the configuration and mapping updates, the question whether a
// task has I/O, and the reconfiguration of one driver while the system runs.
//
// One application at a time owns the I/O configuration: its code hands the connector tree and
// the task maps to the drivers here, normally from its initialisation and again with empty lists
// when it goes. A driver whose code raised an exception during an update costs that application
// its boot project and stops it with exception 18: the device must not boot again into a
// configuration that makes a driver fail.
#include "CmpIoMgrInternal.h"

#include "CMUtlItf.h"
#include "CmpAppItf.h"
#include "CmpIoDrvIecItf.h"
#include "CmpMemPoolItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <cstring>
#include <new>

namespace iomgr {

namespace {

// Operating states that make an application the one whose code configures the I/O now.
constexpr AppOperatingState kOsIoConfig = 0x2000;
constexpr AppOperatingState kOsConfiguring = OS_DOWNLOAD | OS_RESET | kOsIoConfig;
constexpr AppOperatingState kOsMapping = OS_DOWNLOAD | OS_ONLINE_CHANGE | kOsIoConfig | OS_RESET;
constexpr AppOperatingState kOsLeaving = OS_EXIT | OS_DELETE | OS_RESET;

constexpr RTS_UI32 kReconfigureWaitMs = 100;
constexpr RTS_UI32 kReconfigureJobPriority = 128;

bool NamesEqual(const char* a, const char* b) { return CMUtlStrICmp(a, b) == 0; }

bool HasState(ApplicationRecord* pApp, AppOperatingState bits) {
    return (__atomic_load_n(&pApp->OperatingState, __ATOMIC_SEQ_CST) & bits) != 0;
}

// Under the configuration lock.
bool OtherNameRegistered(const char* pszName) {
    const char* registered = S().szConfigApplication;
    return registered[0] != '\0' && !NamesEqual(registered, pszName);
}

// Under the configuration lock: the name, then the stored changed parameters of its file.
void RegisterConfigApp(const char* pszName) {
    CMUtlSafeStrCpy(S().szConfigApplication, sizeof(S().szConfigApplication), pszName);
    if (S().storeChangedParameters.load()) ReadParameterFile();
}

void LogConflict(RTS_RESULT errorId, const char* pszName) {
    Log(LOG_ERROR, errorId, 3, "Io-Config not possible in <app>%s</app>", pszName);
}

IecTask* CurrentTask() {
    RTS_RESULT result = ERR_FAILED;
    IecTask* pTask = IecTaskGetCurrent(&result);
    if (result != ERR_OK || pTask == nullptr || pTask == reinterpret_cast<IecTask*>(RTS_INVALID_HANDLE)) return nullptr;
    return pTask;
}

// Step 1 of the configuration update; ERR_OK to go on, else the update's answer.
RTS_RESULT ChooseConfigApplication(IoConfigConnector* pList, const char* pszName) {
    State& s = S();
    std::lock_guard<std::recursive_mutex> guard(s.configLock);
    if (pszName != nullptr) {
        if (OtherNameRegistered(pszName)) {
            LogConflict(ERR_PARAMETER, pszName);
            return ERR_PARAMETER;
        }
        if (pList != nullptr) {
            RegisterConfigApp(pszName);
        } else {
            UnregisterConfigApp();
        }
        return ERR_OK;
    }
    const RTS_UI32 count = AppGetNumOfApplications();
    if (pList != nullptr) {
        for (RTS_UI32 i = 0; i < count; ++i) {
            ApplicationRecord* pApp = AppGetApplicationByIndex(i, nullptr);
            if (pApp == nullptr || !HasState(pApp, kOsConfiguring)) continue;
            if (OtherNameRegistered(pApp->szName)) {
                LogConflict(ERR_DUPLICATE, pApp->szName);
                return ERR_DUPLICATE;
            }
            RegisterConfigApp(pApp->szName);
            break;
        }
        if (s.szConfigApplication[0] == '\0') {
            if (IecTask* pTask = CurrentTask(); pTask != nullptr && pTask->pApp != nullptr) {
                RegisterConfigApp(pTask->pApp->szName);
            }
        }
        return ERR_OK;
    }
    for (RTS_UI32 i = 0; i < count; ++i) {
        ApplicationRecord* pApp = AppGetApplicationByIndex(i, nullptr);
        if (pApp == nullptr || !HasState(pApp, OS_PROGRAM_LOADED) || !HasState(pApp, kOsLeaving)) continue;
        if (!NamesEqual(pApp->szName, s.szConfigApplication)) return ERR_FAILED;
        UnregisterConfigApp();
        break;
    }
    return ERR_OK;
}

void* Instance(const IoDrvInterface* pItf) { return pItf->pBase != nullptr ? pItf->pBase->hInstance : nullptr; }

// The driver's call with its disabled bit set around it (unless it was set already).
template <typename Call>
RTS_RESULT CallDisabled(IoDrvInstance* pRecord, Call call) {
    const bool wasDisabled = (SetBits(pRecord->RuntimeFlags, IODRV_RUNTIME_DISABLED) & IODRV_RUNTIME_DISABLED) != 0;
    const RTS_RESULT result = call(pRecord->pIoDrvItf);
    if (!wasDisabled) ClearBits(pRecord->RuntimeFlags, IODRV_RUNTIME_DISABLED);
    return result;
}

RTS_RESULT DropConfiguration(IoDrvInstance* pRecord) {
    return CallDisabled(pRecord, [](IoDrvInterface* pItf) {
        return pItf->IoDrvUpdateConfiguration != nullptr ? pItf->IoDrvUpdateConfiguration(Instance(pItf), nullptr, 0)
                                                         : ERR_OK;
    });
}

RTS_RESULT DropMapping(IoDrvInstance* pRecord) {
    IoDrvInterface* pItf = pRecord->pIoDrvItf;
    return pItf->IoDrvUpdateMapping != nullptr ? pItf->IoDrvUpdateMapping(Instance(pItf), nullptr, 0) : ERR_OK;
}

// A driver's code raised an exception during an update: the configuration application loses its
// boot project and gets exception 18; a driver written in IEC leaves the registry.
void HandleDriverException(IoDrvInstance* pRecord, DriverPoolLock& poolLock) {
    char name[IOMGR_CONFIG_APP_NAME_SIZE];
    {
        std::lock_guard<std::recursive_mutex> guard(S().configLock);
        memcpy(name, S().szConfigApplication, sizeof(name));
    }
    ApplicationRecord* pApp = name[0] != '\0' ? AppFindApplicationByName(name, nullptr) : nullptr;
    if (pApp != nullptr) {
        AppDeleteBootproject(pApp);
        IecTask* pTask = CurrentTask();
        if (pTask != nullptr && Imp().iecTaskExceptionHandler != nullptr) {
            poolLock.Release();
            Imp().iecTaskExceptionHandler(pTask, RTSEXCPT_IO_CONFIG_ERROR, pTask->Context);
            poolLock.Retake();
        } else {
            AppGenerateException(pApp, RTSEXCPT_IO_CONFIG_ERROR);
        }
    }
    if (pRecord->bIecDriver != 0) {
        iomgrunregisterinstance_struct unregister{pRecord->pDriver, 0};
        IoDrvUnregisterInstance(&unregister);
    }
}

// Calls every callable driver under the driver-pool lock. Failures are logged with the text
// given; exceptions are handled. True when a driver raised one.
template <typename Call>
bool CallEveryDriver(RTS_RESULT* pResult, const char* pszFailedText, RTS_I32 iInfoId, DriverPoolLock& poolLock,
                     Call call) {
    bool exception = false;
    for (IoDrvInstance* p = FirstDriver(); p != nullptr;) {
        IoDrvInstance* next = NextDriver(p);
        if (p->pIoDrvItf != nullptr) {
            const RTS_RESULT result = call(p);
            if (result != ERR_OK && *pResult == ERR_OK) *pResult = result;
            if (result == ERR_EXCEPTION) {
                exception = true;
                HandleDriverException(p, poolLock);
            } else if (result != ERR_OK) {
                char driver[32];
                DriverName(p, driver, sizeof(driver));
                Log(LOG_ERROR, result, iInfoId, pszFailedText, driver);
            }
        }
        p = next;
    }
    return exception;
}

template <typename Call>
void ForEveryCallableDriver(Call call) {
    for (IoDrvInstance* p = FirstDriver(); p != nullptr; p = NextDriver(p)) {
        if (p->pIoDrvItf != nullptr) call(p);
    }
}

// An update walk: the driver-pool lock, and no retired record goes back meanwhile (the walk
// may stand on one that a driver's exception took out of the registry).
class UpdateWalk {
public:
    UpdateWalk() { ++S().walksUnderLock; }
    ~UpdateWalk() {
        --S().walksUnderLock;
        lock.Release();
        ReclaimRetired();
    }
    DriverPoolLock lock;
};

void MarkConfiguredConnectors(IoConfigConnector* pList, RTS_I32 nCount) {
    for (RTS_I32 i = 0; i < nCount; ++i) {
        if (ValidDriver(pList[i].hIoDrv)) SetBits(pList[i].Flags, IO_CONNECTOR_FLAG_CONFIGURED);
    }
    if (nCount <= 0 || ValidDriver(pList[0].hIoDrv)) return;
    SetBits(pList[0].Flags, IO_CONNECTOR_FLAGS_NO_DRIVER);
    for (RTS_I32 i = 1; i < nCount; ++i) {
        if (pList[i].pFather == &pList[0]) SetBits(pList[i].Flags, IO_CONNECTOR_FLAGS_NO_DRIVER);
    }
}

// Step 7: drivers that want watchdog triggers get them at a third of their shortest time.
void SetUpWatchdog(IoConfigConnector* pList, RTS_I32 nCount) {
    State& s = S();
    RTS_UI32 interval = IOMGR_WATCHDOG_INTERVAL_MS;
    s.watchdogIntervalMs.store(interval);
    bool needed = false;
    DriverPoolLock lock;
    for (RTS_I32 i = 0; i < nCount; ++i) {
        IoConfigConnector* pConnector = &pList[i];
        if (!ValidDriver(pConnector->hIoDrv)) continue;
        IoConfigParameter* pParameter = IoMgrConfigGetParameter(pConnector, IO_PARAMETER_ID_WATCHDOG_TIME);
        if (pParameter == nullptr || pParameter->Type != IO_PARAMETER_TYPE_WORD) continue;
        IoDrvInstance* pRecord = FindDriver(pConnector->hIoDrv);
        if (pRecord == nullptr || !HasBits(pRecord->Properties, IODRV_PROP_WATCHDOG)) continue;
        auto* pTime = reinterpret_cast<RTS_UI16*>(ParameterValueAddress(pParameter));
        if (pTime == nullptr) continue;
        if (EnsureWatchdogTask() != ERR_OK) {
            Log(LOG_ERROR, ERR_FAILED, 4, "Error creating watchdog task! Task not running!");
            return;
        }
        needed = true;
        __atomic_store_n(&pRecord->pWatchdogTimeMs, pTime, __ATOMIC_SEQ_CST);
        const RTS_UI32 t = *pTime;
        if (t > 0 && t < 3 * interval) {
            // At least 1 ms: a sleep of 0 would keep the task, above most IEC tasks, on the CPU.
            interval = t / 3 > 0 ? t / 3 : 1;
            s.watchdogIntervalMs.store(interval);
        }
    }
    lock.Release();
    if (!needed) StopWatchdogTask(IOMGR_TASK_EXIT_TIMEOUT_MS);
}

// --- task maps ---------------------------------------------------------------------------------

RTS_UINTPTR DriverKey(const IoConnectorMap& entry) {
    return entry.pConnector != nullptr ? reinterpret_cast<RTS_UINTPTR>(entry.pConnector->hIoDrv) : 0;
}

// Entries ordered by the driver of their connector; entries of one driver keep their order.
void SortByDriver(IoTaskMap& map) {
    IoConnectorMap* entries = map.pConnectorMaps;
    if (entries == nullptr) return;
    for (RTS_UI32 i = 1; i < map.NumConnectorMaps; ++i) {
        for (RTS_UI32 j = i; j > 0 && DriverKey(entries[j - 1]) > DriverKey(entries[j]); --j) {
            IoConnectorMap swap = entries[j - 1];
            entries[j - 1] = entries[j];
            entries[j] = swap;
        }
    }
}

// The length of each run of one driver, in the run's first entry.
void CountRuns(IoTaskMap& map) {
    IoConnectorMap* entries = map.pConnectorMaps;
    if (entries == nullptr) return;
    RTS_UI32 start = 0;
    while (start < map.NumConnectorMaps) {
        RTS_UI32 end = start + 1;
        while (end < map.NumConnectorMaps && DriverKey(entries[end]) == DriverKey(entries[start])) ++end;
        __atomic_store_n(&entries[start].NumEntries, end - start, __ATOMIC_SEQ_CST);
        start = end;
    }
}

void SortAndCount(IoTaskMap* pList, RTS_I32 nCount) {
    for (RTS_I32 i = 0; i < nCount; ++i) {
        if (!S().disableSorting.load()) SortByDriver(pList[i]);
        CountRuns(pList[i]);
    }
}

// The task index of each map becomes the task's id in the application being configured.
void AssignTaskIds(IoTaskMap* pList, RTS_I32 nCount) {
    ApplicationRecord* pApp = nullptr;
    const RTS_UI32 apps = AppGetNumOfApplications();
    for (RTS_UI32 i = 0; i < apps && pApp == nullptr; ++i) {
        ApplicationRecord* p = AppGetApplicationByIndex(i, nullptr);
        if (p != nullptr && HasState(p, kOsMapping)) pApp = p;
    }
    if (pApp == nullptr) return;
    for (RTS_I32 i = 0; i < nCount; ++i) pList[i].TaskId = IecTaskCalculateId(pApp, pList[i].TaskId, nullptr);
}

// --- the reconfiguration job -------------------------------------------------------------------

struct ReconfigureJob {
    AsyncJobDescription description;
    RTS_HANDLE hJob;
    IoConfigConnector* pConnector;
    RTS_UI32* pStatus;
};

// One worker of priority 128 serves every reconfiguration; the job manager writes its task here.
AsyncTaskInfo s_reconfigureTask{nullptr, kReconfigureJobPriority, 0, RTS_INVALID_HANDLE, 0};
constexpr RTS_UI32 kStaticJobs = 1;
alignas(8) RTS_UI8 s_jobMemory[MEMPOOL_STATIC_SIZE(kStaticJobs, sizeof(ReconfigureJob))];

// A driver call of the reconfiguration whose exception comes back as ERR_EXCEPTION: the job
// then still gives back what it holds (the driver's disabled bit, the mapping lock, its pin),
// which a jump to the job's own frame would leave held for good.
template <typename Call>
RTS_RESULT Guarded(Call call) {
    volatile RTS_RESULT result = ERR_EXCEPTION;
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) result = call();
    if (SysExceptCatch(&frame) == ERR_OK) result = ERR_EXCEPTION;
    return result;
}

bool WaitUntilIdle(IoDrvInstance* pRecord) {
    const RTS_UI32 start = SysTimeGetMs();
    while (HasBits(pRecord->RuntimeFlags, IODRV_RUNTIME_BUSY_MASK)) {
        if (SysTimeGetMs() - start >= kReconfigureWaitMs) return false;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
    }
    return true;
}

// Step 5: walks that run meanwhile start again once the maps are sorted anew. Every driver of the
// maps is held by its state lock (entered once) while they change.
RTS_RESULT ResortMappingFor(IoDrvInstance* pReconfigured) {
    State& s = S();
    std::lock_guard<std::recursive_mutex> guard(s.mappingLock);
    IoTaskMap* pList = s.pTaskMapList;
    const RTS_I32 count = s.nTaskMapCount;
    auto inMaps = [&](const IoDrvInstance* pRecord) {
        for (RTS_I32 m = 0; m < count; ++m) {
            for (RTS_UI32 e = 0; pList[m].pConnectorMaps != nullptr && e < pList[m].NumConnectorMaps; ++e) {
                const IoConfigConnector* pConnector = pList[m].pConnectorMaps[e].pConnector;
                if (pConnector != nullptr && pConnector->hIoDrv == pRecord->pDriver) return true;
            }
        }
        return false;
    };
    // The same walk both times: the drivers of the maps do not change while they are sorted.
    for (IoDrvInstance* p = FirstDriver(); p != nullptr; p = NextDriver(p)) {
        if (!inMaps(p)) continue;
        p->stateLock.Enter();
        SetBits(p->RuntimeFlags, IODRV_RUNTIME_RESTART);
    }
    SortAndCount(pList, count);
    for (IoDrvInstance* p = FirstDriver(); p != nullptr; p = NextDriver(p)) {
        if (inMaps(p)) p->stateLock.Leave();
    }
    IoDrvInterface* pItf = pReconfigured->pIoDrvItf;
    if (pItf->IoDrvUpdateMapping == nullptr) return ERR_OK;
    // Only an exception fails the job here; the driver's answer to its mapping is its own.
    return Guarded([&] {
        pItf->IoDrvUpdateMapping(Instance(pItf), pList, count);
        return ERR_OK;
    });
}

// The job's use of the stored list (ReconfigureJobProc) is the list it reads.
bool Reconfigure(IoConfigConnector* pConnector) {
    IoConfigConnector* pList = nullptr;
    RTS_I32 count = 0;
    if (!GetStoredList(&pList, &count)) return false;
    PinGuard pin;
    IoDrvInstance* pRecord = FindDriver(pConnector->hIoDrv);
    if (pRecord == nullptr || pRecord->pIoDrvItf == nullptr) return false;
    const bool wasDisabled = (SetBits(pRecord->RuntimeFlags, IODRV_RUNTIME_DISABLED) & IODRV_RUNTIME_DISABLED) != 0;
    bool ok = WaitUntilIdle(pRecord);
    if (ok) {
        IoDrvInterface* pItf = pRecord->pIoDrvItf;
        RTS_RESULT result = ERR_OK;
        if (pItf->IoDrvUpdateConfiguration != nullptr) {
            result = Guarded([&] { return pItf->IoDrvUpdateConfiguration(Instance(pItf), nullptr, 0); });
            // After an exception the driver is not called again.
            if (result != ERR_EXCEPTION) {
                const RTS_RESULT second =
                    Guarded([&] { return pItf->IoDrvUpdateConfiguration(Instance(pItf), pList, count); });
                if (result == ERR_OK) result = second;
            }
        }
        if (result != ERR_EXCEPTION) {
            const RTS_RESULT mapped = ResortMappingFor(pRecord);
            if (result == ERR_OK) result = mapped;
        }
        ok = result == ERR_OK;
    }
    if (!wasDisabled) ClearBits(pRecord->RuntimeFlags, IODRV_RUNTIME_DISABLED);
    return ok;
}

void ReconfigureJobProc(void* pParam) {
    auto* pJob = static_cast<ReconfigureJob*>(pParam);
    __atomic_store_n(pJob->pStatus, ASYNCJOB_STATE_RUNNING, __ATOMIC_SEQ_CST);
    // The job runs on a worker while the application may hand over another list; the use is
    // outside the frame that an exception jumps back to, so it ends with the job.
    const StoredListUse use;
    // Kept in memory across the jump back of an exception.
    volatile bool ok = false;
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) ok = Reconfigure(pJob->pConnector);
    if (SysExceptCatch(&frame) == ERR_OK) ok = false;
    __atomic_store_n(pJob->pStatus, ok ? IOMGR_RECONFIGURE_DONE : IOMGR_RECONFIGURE_FAILED, __ATOMIC_SEQ_CST);
    // The job manager removes the job once this returns; the record is this job's alone.
    MemPoolPutBlock(pJob);
}

}  // namespace

void UnregisterConfigApp() {
    State& s = S();
    std::lock_guard<std::recursive_mutex> guard(s.configLock);
    ClearWatchdogPointers();
    if (s.szConfigApplication[0] != '\0') {
        ClearChangedParameters();
        StopWatchdogTask(2 * s.watchdogIntervalMs.load());
    }
    s.szConfigApplication[0] = '\0';
}

bool IsConfigApplication(const char* pszName) {
    std::lock_guard<std::recursive_mutex> guard(S().configLock);
    return pszName != nullptr && S().szConfigApplication[0] != '\0' && NamesEqual(pszName, S().szConfigApplication);
}

void ClearWatchdogPointers() {
    PinGuard pin;
    for (IoDrvInstance* p = FirstDriver(); p != nullptr; p = NextDriver(p)) {
        __atomic_store_n(&p->pWatchdogTimeMs, static_cast<RTS_UI16*>(nullptr), __ATOMIC_SEQ_CST);
    }
}

RTS_RESULT CreateJobPool() {
    if (S().hJobPool != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE pool = MemPoolCreateStatic(sizeof(ReconfigureJob), sizeof(s_jobMemory), s_jobMemory, &result);
    if (pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    S().hJobPool = pool;
    return ERR_OK;
}

void DeleteJobPool() {
    if (S().hJobPool == RTS_INVALID_HANDLE) return;
    MemPoolDelete(S().hJobPool, CMPIOMGR_NAME);
    S().hJobPool = RTS_INVALID_HANDLE;
}

}  // namespace iomgr

using namespace iomgr;

// ---------------------------------------------------------------------------------------------
// The configuration application

RTS_RESULT IoMgrRegisterConfigApplication(const char* pszConfigApplication) {
    if (pszConfigApplication == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(S().configLock);
    if (OtherNameRegistered(pszConfigApplication)) {
        LogConflict(ERR_DUPLICATE, pszConfigApplication);
        return ERR_DUPLICATE;
    }
    RegisterConfigApp(pszConfigApplication);
    return ERR_OK;
}

RTS_RESULT IoMgrUnregisterConfigApplication(const char* pszConfigApplication) {
    if (pszConfigApplication == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(S().configLock);
    if (!NamesEqual(pszConfigApplication, S().szConfigApplication)) return ERR_FAILED;
    UnregisterConfigApp();
    return ERR_OK;
}

RTS_RESULT IoMgrGetConfigApplication(char* pszConfigApplication, RTS_I32* pnLen) {
    if (pnLen == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(S().configLock);
    const char* name = S().szConfigApplication;
    if (name[0] == '\0') return ERR_NO_OBJECT;
    if (pszConfigApplication == nullptr) {
        *pnLen = static_cast<RTS_I32>(strlen(name) + 1);
        return ERR_OK;
    }
    if (*pnLen <= 0) return ERR_PARAMETER;
    return CMUtlSafeStrCpy(pszConfigApplication, static_cast<RTS_SIZE>(*pnLen), name);
}

// ---------------------------------------------------------------------------------------------
// Configuration update

RTS_RESULT IoMgrUpdateConfiguration(IoConfigConnector* pConnectorList, RTS_I32 nCount) {
    return IoMgrUpdateConfiguration2(pConnectorList, nCount, nullptr);
}

namespace {

RTS_RESULT UpdateConfiguration(IoConfigConnector* pConnectorList, RTS_I32 nCount, const char* pszConfigApplication,
                               bool bStoreList) {
    State& s = S();
    const RTS_I32 givenCount = nCount;
    if (pConnectorList == nullptr || nCount < 0) nCount = 0;
    const RTS_RESULT chosen = ChooseConfigApplication(pConnectorList, pszConfigApplication);
    if (chosen != ERR_OK) return chosen;
    if (bStoreList) SetStoredList(pConnectorList, givenCount);

    IoMgrConfigEventParam param{pConnectorList, static_cast<RTS_UI32>(nCount)};
    Post(kEvtPrepareConfiguration, IOMGREVT_PARAMID_Config, &param);

    RTS_RESULT result = ERR_OK;
    // What the drivers may point into can go with this update.
    ClearWatchdogPointers();
    s.watchdogIntervalMs.store(IOMGR_WATCHDOG_INTERVAL_MS);
    {
        UpdateWalk walk;
        const bool exception = CallEveryDriver(
            &result, "Update configuration failed from driver <iodriver>%s</iodriver>", 1, walk.lock,
            [&](IoDrvInstance* p) {
                return CallDisabled(p, [&](IoDrvInterface* pItf) {
                    return pItf->IoDrvUpdateConfiguration != nullptr
                               ? pItf->IoDrvUpdateConfiguration(Instance(pItf), pConnectorList, nCount)
                               : ERR_OK;
                });
            });
        if (exception) ForEveryCallableDriver(DropConfiguration);
    }

    MarkConfiguredConnectors(pConnectorList, nCount);
    if (s.storeChangedParameters.load()) ApplyChangedParameters();
    SetUpWatchdog(pConnectorList, nCount);

    Post(kEvtAfterConfiguration, IOMGREVT_PARAMID_Config, &param);
    s.configurationDone.store(true);
    return result;
}

}  // namespace

RTS_RESULT IoMgrUpdateConfiguration2(IoConfigConnector* pConnectorList, RTS_I32 nCount,
                                     const char* pszConfigApplication) {
    return UpdateConfiguration(pConnectorList, nCount, pszConfigApplication, false);
}

RTS_RESULT iomgr::UpdateConfigurationStoringList(IoConfigConnector* pConnectorList, RTS_I32 nCount,
                                                 const char* pszConfigApplication) {
    return UpdateConfiguration(pConnectorList, nCount, pszConfigApplication, true);
}

// ---------------------------------------------------------------------------------------------
// Mapping update

RTS_RESULT IoMgrUpdateMapping(IoTaskMap* pTaskMapList, RTS_I32 nCount) {
    return IoMgrUpdateMapping2(pTaskMapList, nCount, nullptr);
}

RTS_RESULT IoMgrUpdateMapping2(IoTaskMap* pTaskMapList, RTS_I32 nCount, const char* pszConfigApplication) {
    State& s = S();
    if (pTaskMapList == nullptr || nCount < 0) nCount = 0;
    char name[IOMGR_CONFIG_APP_NAME_SIZE] = "";
    {
        std::lock_guard<std::recursive_mutex> guard(s.configLock);
        if (pszConfigApplication == nullptr) {
            memcpy(name, s.szConfigApplication, sizeof(name));
            pszConfigApplication = name;
        } else if (OtherNameRegistered(pszConfigApplication)) {
            // The mapping is the configuration application's: another application neither replaces
            // it (its maps would be left in its memory) nor drops it at its exit.
            LogConflict(ERR_PARAMETER, pszConfigApplication);
            return ERR_PARAMETER;
        }
    }
    SortAndCount(pTaskMapList, nCount);
    IoMgrMappingEventParam param{pTaskMapList, static_cast<RTS_UI32>(nCount), pszConfigApplication};
    Post(kEvtPrepareMapping, IOMGREVT_PARAMID_Mapping, &param);
    {
        std::lock_guard<std::recursive_mutex> guard(s.mappingLock);
        s.pTaskMapList = nCount > 0 ? pTaskMapList : nullptr;
        s.nTaskMapCount = nCount;
    }
    AssignTaskIds(pTaskMapList, nCount);

    RTS_RESULT result = ERR_OK;
    {
        UpdateWalk walk;
        const bool exception = CallEveryDriver(
            &result, "Update mapping failed from driver <iodriver>%s</iodriver>", 2, walk.lock, [&](IoDrvInstance* p) {
                IoDrvInterface* pItf = p->pIoDrvItf;
                return pItf->IoDrvUpdateMapping != nullptr
                           ? pItf->IoDrvUpdateMapping(Instance(pItf), pTaskMapList, nCount)
                           : ERR_OK;
            });
        if (exception) {
            ForEveryCallableDriver(DropMapping);
            ForEveryCallableDriver(DropConfiguration);
        }
    }
    Post(kEvtAfterMapping, IOMGREVT_PARAMID_Mapping, &param);
    return result;
}

RTS_BOOL IoMgrHasTaskIOs(RTS_UI32 ulTaskId, RTS_UI16 wType, RTS_RESULT* pResult) {
    State& s = S();
    std::lock_guard<std::recursive_mutex> guard(s.mappingLock);
    bool known = false;
    bool has = false;
    for (RTS_I32 i = 0; i < s.nTaskMapCount; ++i) {
        const IoTaskMap& map = s.pTaskMapList[i];
        if (map.TaskId != ulTaskId) continue;
        known = true;
        if (map.Type == wType && map.NumConnectorMaps > 0) has = true;
    }
    RtsSetResult(pResult, known ? ERR_OK : ERR_PARAMETER);
    return has ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Reconfiguration of one driver

RTS_RESULT IoMgrReconfigure(IoConfigConnector* pConnector, RTS_UI32* pulStatus) {
    State& s = S();
    if (pConnector == nullptr || pulStatus == nullptr) return ERR_PARAMETER;
    if (Imp().asyncAdd2 == nullptr) return ERR_NOT_IMPLEMENTED;
    if (s.hJobPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = ERR_OK;
    void* block = MemPoolGetBlock2(s.hJobPool, 1, CMPIOMGR_NAME, &result);
    if (block == nullptr) return result != ERR_OK ? result : ERR_NO_MEMORY;
    auto* pJob = new (block) ReconfigureJob{};
    pJob->pConnector = pConnector;
    pJob->pStatus = pulStatus;
    pJob->hJob = RTS_INVALID_HANDLE;
    // The job writes the status itself: the job manager's own states would overwrite a failure.
    __atomic_store_n(pulStatus, ASYNCJOB_STATE_QUEUED, __ATOMIC_SEQ_CST);
    AsyncJobDescription& d = pJob->description;
    d.pfJob = ReconfigureJobProc;
    d.pParam = pJob;
    d.type = ASYNCJOB_TYPE_TASK;
    d.pTypeInfo = &s_reconfigureTask;
    d.phJob = &pJob->hJob;
    // Once queued, the job may have run and returned its record before the call comes back.
    result = Imp().asyncAdd2(&d);
    if (result != ERR_OK) MemPoolPutBlock(pJob);
    return result;
}
