// The driver watchdog and the diagnosis polling: one task each, created only while a driver asks
// for it; without the task the communication cycle does the same work.
#include "CmpIoMgrInternal.h"

#include "CMItf.h"
#include "SysTaskItf.h"
#include "SysTaskStop.h"
#include "SysTimeItf.h"

#include <atomic>

namespace iomgr {

namespace {

constexpr const char* kTaskGroup = "System";

bool Valid(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// A task that could not be stopped still walks the drivers and posts the diagnosis event.
std::atomic<bool> s_taskKept{false};

bool ExitRequested(const SysTaskEntryParam* pParam) {
    return __atomic_load_n(&pParam->exitRequest, __ATOMIC_ACQUIRE) != 0;
}

RTS_UI32 WatchdogTaskProc(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    while (!ExitRequested(pParam)) {
        WatchdogTriggerRoutine();
        SysTaskWaitSleep(RTS_INVALID_HANDLE, S().watchdogIntervalMs.load());
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

RTS_UI32 DiagTaskProc(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    while (!ExitRequested(pParam)) {
        DiagnosisPollRoutine();
        SysTaskWaitSleep(RTS_INVALID_HANDLE, IOMGR_DIAGNOSIS_INTERVAL_MS);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

RTS_RESULT StartTask(RTS_HANDLE* phTask, const char* pszName, PFSYSTASKENTRY pfEntry, RTS_UI32 ulPriority) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hTask = SysTaskCreate2(pszName, kTaskGroup, pfEntry, nullptr, ulPriority, 0, 0, nullptr, &result);
    if (!Valid(hTask)) return result != ERR_OK ? result : ERR_FAILED;
    *phTask = hTask;
    SysTaskResume(hTask);
    return ERR_OK;
}

void StopTask(RTS_HANDLE* phTask, RTS_UI32 ulTimeoutMs) {
    const RTS_HANDLE hTask = *phTask;
    if (!Valid(hTask)) return;
    *phTask = RTS_INVALID_HANDLE;
    SysTaskSetExit(hTask);
    if (!SysTaskExitStopped(SysTaskExit(hTask, ulTimeoutMs), CMPID_CmpIoMgr, "the drivers and events")) {
        s_taskKept.store(true);
    }
}

bool AnyDriverWantsDiagnosis() {
    PinGuard pin;
    for (IoDrvInstance* p = FirstDriver(); p != nullptr; p = NextDriver(p)) {
        if (HasBits(p->Properties, IODRV_PROP_DIAGNOSIS)) return true;
    }
    return false;
}

}  // namespace

// Every driver is triggered once more than a quarter of its watchdog time has passed.
RTS_RESULT WatchdogTriggerRoutine() {
    if (S().hDriverPool == RTS_INVALID_HANDLE) return ERR_FAILED;
    const RTS_UI32 now = SysTimeGetMs();
    PinGuard pin;
    for (IoDrvInstance* p = FirstDriver(); p != nullptr; p = NextDriver(p)) {
        const RTS_UI16* pTime = __atomic_load_n(&p->pWatchdogTimeMs, __ATOMIC_SEQ_CST);
        if (pTime == nullptr || !HasBits(p->Properties, IODRV_PROP_WATCHDOG)) continue;
        const RTS_UI32 t = *pTime;
        const IoDrvInterface* pItf = p->pIoDrvItf;
        if (t == 0 || pItf == nullptr || pItf->IoDrvWatchdogTrigger == nullptr) continue;
        const RTS_UI32 last = __atomic_load_n(&p->tLastWatchdogTrigger, __ATOMIC_RELAXED);
        if (t / 4 < now - last || last > now) {
            pItf->IoDrvWatchdogTrigger(pItf->pBase != nullptr ? pItf->pBase->hInstance : nullptr, nullptr);
            __atomic_store_n(&p->tLastWatchdogTrigger, now, __ATOMIC_RELAXED);
        }
    }
    return ERR_OK;
}

// Callbacks of the diagnosis event run with the driver-pool lock held: they must not register
// or unregister drivers.
RTS_RESULT DiagnosisPollRoutine() {
    if (S().hDriverPool == RTS_INVALID_HANDLE) return ERR_FAILED;
    DriverPoolLock lock;
    for (IoDrvInstance* p = FirstDriver(); p != nullptr; p = NextDriver(p)) {
        IoDrvInterface* pItf = p->pIoDrvItf;
        if (pItf == nullptr || !HasBits(p->Properties, IODRV_PROP_DIAGNOSIS)) continue;
        if (pItf->IoDrvGetModuleDiagnosis != nullptr) {
            pItf->IoDrvGetModuleDiagnosis(pItf->pBase != nullptr ? pItf->pBase->hInstance : nullptr, nullptr);
        }
        IoMgrDiagEventParam param{pItf};
        Post(kEvtDiagnosis, IOMGREVT_PARAMID_Diagnosis, &param);
    }
    return ERR_OK;
}

RTS_RESULT EnsureWatchdogTask() {
    std::lock_guard guard(S().taskLock);
    if (Valid(S().hWatchdogTask)) return ERR_OK;
    return StartTask(&S().hWatchdogTask, IOMGR_WATCHDOG_TASK_NAME, WatchdogTaskProc, IOMGR_WATCHDOG_TASK_PRIORITY);
}

void StopWatchdogTask(RTS_UI32 ulTimeoutMs) {
    std::lock_guard guard(S().taskLock);
    StopTask(&S().hWatchdogTask, ulTimeoutMs);
}

// Never before CH_INIT_TASKS: the hook the component manager calls now or called last must lie
// beyond CH_INIT3 and be neither CH_INIT201 nor CH_PREINIT2.
RTS_RESULT StartDiagnosisTaskIfAllowed() {
    const RTS_UI32 hook = CMGetCurrentHook();
    if (hook <= CH_INIT3 || hook == CH_INIT201 || hook == CH_PREINIT2) return ERR_OK;
    std::lock_guard guard(S().taskLock);
    if (Valid(S().hDiagTask) || !AnyDriverWantsDiagnosis()) return ERR_OK;
    return StartTask(&S().hDiagTask, IOMGR_DIAGNOSIS_TASK_NAME, DiagTaskProc, IOMGR_DIAGNOSIS_TASK_PRIORITY);
}

bool TaskKept() { return s_taskKept.load(); }
bool TakeTaskKept() { return s_taskKept.exchange(false); }

void StopTasks() {
    std::lock_guard guard(S().taskLock);
    StopTask(&S().hWatchdogTask, IOMGR_TASK_EXIT_TIMEOUT_MS);
    StopTask(&S().hDiagTask, IOMGR_TASK_EXIT_TIMEOUT_MS);
}

void CommCycleFallbacks() {
    bool watchdogTask = false;
    bool diagTask = false;
    {
        std::lock_guard guard(S().taskLock);
        watchdogTask = Valid(S().hWatchdogTask);
        diagTask = Valid(S().hDiagTask);
    }
    if (!watchdogTask) WatchdogTriggerRoutine();
    if (!diagTask) DiagnosisPollRoutine();
}

}  // namespace iomgr
