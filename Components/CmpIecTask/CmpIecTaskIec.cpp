// The IEC task layer's IEC functions: each takes one parameter record and writes its results into
// it. Task handles that IEC code hands in are checked against the task list before use wherever
// a function works on the task; a stale or made-up handle is refused like the invalid one.
#include "CmpIecTaskInternal.h"

#include "CMUtlItf.h"
#include "PalOwners.h"
#include "SysMemItf.h"

#include <cstring>
#include <strings.h>

using namespace iectask;

namespace {

// Milliseconds, rounded up.
RTS_UI32 RoundUpMs(RTS_UI32 us) { return static_cast<RTS_UI32>((static_cast<RTS_UI64>(us) + 999) / 1000); }

// The task of the list that the handle names, when the calling code may use it: its own
// application's, or any for the runtime's own threads. Else the invalid handle: the code of one
// application neither deletes, reloads nor switches another's tasks.
IecTask* Ours(IecTask* hTask) {
    IecTask* t = Listed(hTask);
    if (!IsTaskHandle(t) || pal::MayUse(pal::CallerOwner(), t->pApp)) return t;
    Log(LOG_WARNING, ERR_OPERATION_DENIED, 0, "Task=[<task>%s</task>] is another application's: refused",
        t->pDesc != nullptr && t->pDesc->pszName != nullptr ? t->pDesc->pszName : "");
    return InvalidTask();
}

bool Created(IecTask* hTask) {
    ListLock lock;
    return IsCreated(hTask);
}

// --- asynchronous deletions ---------------------------------------------------------------------

// Every deletion works on a copy of its own: concurrent calls never share one.
struct DeleteJob {
    IecTask* hTask;
    ApplicationRecord* pApp;  // the task's when asked: a record that went to another task is left
    RTS_I32 Timeout;
    RTS_RESULT Result;
};

// The worker serving every deletion (the asynchronous manager keeps its own notes in it).
AsyncTaskInfo s_deleteWorker{IECTASK_DELETE_TASK_NAME, IECTASK_DELETE_TASK_PRIORITY, 0, RTS_INVALID_HANDLE, 0};

void RunDeleteJob(void* pParam) {
    auto* job = static_cast<DeleteJob*>(pParam);
    IecTask* t = Listed(job->hTask);
    job->Result = IsTaskHandle(t) && t->pApp == job->pApp ? IecTaskDelete2(t, job->Timeout) : ERR_PARAMETER;
    // Nobody waits for the outcome: a failure is told in the log.
    if (job->Result != ERR_OK) {
        Log(LOG_ERROR, job->Result, 0, "Deleting an IEC task asked for by the application failed");
    }
    SysMemFreeData(CMPIECTASK_NAME, job);
}

// The common form of the switches that take a task and return a result.
template <RTS_RESULT (*Fn)(IecTask*)>
void Switch(iectaskswitch_struct* p) {
    if (p == nullptr) return;
    IecTask* t = Ours(p->hTask);
    p->Result = IsTaskHandle(t) ? Fn(t) : ERR_PARAMETER;
}

RTS_RESULT DisableWatchdogFromIec(IecTask* t) {
    // The cycle that switches its watchdog off is not judged either.
    __atomic_store_n(&t->RestartTiming, 1u, __ATOMIC_SEQ_CST);
    return IecTaskDisableWatchdog(t);
}

// The application record that IEC code hands in must be one of the application manager's.
bool KnownApp(ApplicationRecord* pApp) {
    for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr; a = AppGetNextApp(a, nullptr)) {
        if (a == pApp) return true;
    }
    return false;
}

IecTask* CreateFromIec(ApplicationRecord* pApp, IecTaskDesc* pDesc, RTS_RESULT* pResult) {
    if (pDesc == nullptr || !KnownApp(pApp) || !pal::MayUse(pal::CallerOwner(), pApp) || (pDesc->Kind == IEC_TASK_KIND_CYCLIC && pDesc->Interval == 0)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return InvalidTask();
    }
    RTS_RESULT result = ERR_FAILED;
    IecTask* pTask = IecTaskCreate(pApp, pDesc, &result);
    if (IsTaskHandle(pTask) && result == ERR_OK) {
        pTask->hSelf = pTask;
        IecTaskEnableScheduling(pTask);
        SchedStart(pApp);
    }
    RtsSetResult(pResult, result);
    return pTask;
}

}  // namespace

extern "C" {

void iectaskresetstatistics(iectaskresetstatistics_struct* p) {
    if (p == nullptr) return;
    IecTask* t = Ours(p->hTask);
    p->Result = IsTaskHandle(t) ? IecTaskResetStatistics(t) : ERR_PARAMETER;
}

void iectaskreload(iectaskreload_struct* p) {
    if (p == nullptr) return;
    IecTask* t = Ours(p->hTask);
    if (IsTaskHandle(t) && t == IecTaskGetCurrent(nullptr)) {
        // The reload ends the task's thread, which is the caller's: it would stop half-way, with
        // the task deleted and no new one made.
        Log(LOG_ERROR, ERR_OPERATION_DENIED, 0, "Task=[<task>%s</task>] cannot reload itself from its own code",
            t->pDesc->pszName);
        RtsSetResult(p->pResult, ERR_OPERATION_DENIED);
        p->hNewTask = InvalidTask();
        return;
    }
    p->hNewTask = IecTaskReload(t, p->Timeout, p->pResult);
}

void iectaskgetprofiling(iectaskgetprofiling_struct* p) {
    if (p == nullptr) return;
    IecTask* t = IecTaskGetCurrent(nullptr);
    p->Profiling = IsTaskHandle(t) ? static_cast<RTS_UI8>(t->pDesc->Profiling) : 0;
}

void iectaskgetnext(iectaskgetnext_struct* p) {
    if (p != nullptr) p->hNext = IecTaskGetNext(p->pszApplication, p->hTask, p->pResult);
}

void iectaskgetinfo2(iectaskgetinfo2_struct* p) {
    if (p == nullptr) return;
    const bool created = Created(p->hTask);
    p->pTaskDesc = created ? p->hTask->pDesc : nullptr;
    RtsSetResult(p->pResult, created ? ERR_OK : ERR_PARAMETER);
}

void iectaskgetfirst(iectaskgetfirst_struct* p) {
    if (p != nullptr) p->hFirst = IecTaskGetFirst(p->pszApplication, p->pResult);
}

void iectaskgetdesc(iectaskgetdesc_struct* p) {
    if (p != nullptr) p->hTaskRecord = IecTaskGetDesc(p->hTask);
}

void iectaskgetcurrent(iectaskgetcurrent_struct* p) {
    if (p != nullptr) p->hTask = IecTaskGetCurrent(p->pResult);
}

void iectaskenablewatchdog2(iectaskswitch_struct* p) { Switch<IecTaskEnableWatchdog2>(p); }
void iectaskenablewatchdog(iectaskswitch_struct* p) { Switch<IecTaskEnableWatchdog>(p); }
void iectaskenablescheduling(iectaskswitch_struct* p) { Switch<IecTaskEnableScheduling>(p); }
void iectaskdisablewatchdog2(iectaskswitch_struct* p) { Switch<IecTaskDisableWatchdog2>(p); }
void iectaskdisablewatchdog(iectaskswitch_struct* p) { Switch<DisableWatchdogFromIec>(p); }
void iectaskdisablescheduling(iectaskswitch_struct* p) { Switch<IecTaskDisableScheduling>(p); }

void iectaskdelete2(iectaskdelete2_struct* p) {
    if (p == nullptr) return;
    IecTask* t = Ours(p->hTask);
    if (!IsTaskHandle(t)) {
        p->Result = ERR_PARAMETER;
        return;
    }
    // Handed to a worker: the task to delete may be the calling one, whose thread ends with it.
    auto* job = static_cast<DeleteJob*>(SysMemAllocData(CMPIECTASK_NAME, sizeof(DeleteJob), nullptr));
    if (job == nullptr || Imp().asyncAdd == nullptr) {
        if (job != nullptr) SysMemFreeData(CMPIECTASK_NAME, job);
        p->Result = ERR_FAILED;
        return;
    }
    *job = DeleteJob{t, t->pApp, p->Timeout, ERR_PENDING};
    RTS_RESULT result = ERR_FAILED;
    AsyncJobHandle hJob = Imp().asyncAdd(RunDeleteJob, job, nullptr, nullptr, 0, ASYNCJOB_TYPE_TASK, 0, &s_deleteWorker,
                                         &result);
    if (hJob == RTS_INVALID_HANDLE || result != ERR_OK) {
        SysMemFreeData(CMPIECTASK_NAME, job);
        p->Result = ERR_FAILED;
        return;
    }
    p->Result = ERR_PENDING;
}

void iectaskcreate2(iectaskcreate2_struct* p) {
    if (p != nullptr) p->hTask = CreateFromIec(p->pApp, p->pTaskDesc, p->pResult);
}

void iectaskcreate(iectaskcreate_struct* p) {
    if (p != nullptr) p->hTask = CreateFromIec(p->pApp, p->pTaskDesc, p->pResult);
}

void iectaskgetinfo(iectaskgetinfo_struct* p) {
    if (p == nullptr) return;
    p->Result = ERR_FAILED;
    if (p->pszTaskName == nullptr || p->pInfo == nullptr) return;
    ListLock lock;
    for (IecTask* t = FirstTask(); t != nullptr; t = NextTask(t)) {
        const IecTaskDesc* d = t->pDesc;
        if (d == nullptr || d->pszName == nullptr || strcasecmp(d->pszName, p->pszTaskName) != 0) continue;
        IecTaskInfo info{};
        info.CycleCount = d->CycleCount;
        info.LastCycleTime = RoundUpMs(d->LastCycleTime);
        info.MinCycleTime = RoundUpMs(d->MinCycleTime);
        info.MaxCycleTime = RoundUpMs(d->MaxCycleTime);
        info.AverageCycleTime = RoundUpMs(d->AverageCycleTime);
        info.NotActivated = IecDescHasState(d, IEC_TASK_STATE_ACTIVATED) ? 0 : 1;
        info.AppRunning = StateOf(t->pApp) == AS_RUN ? 1 : 2;
        memcpy(p->pInfo, &info, sizeof(info));
        p->Result = ERR_OK;
        return;
    }
}

void iectaskgetconfig(iectaskgetconfig_struct* p) {
    if (p == nullptr) return;
    p->Result = ERR_FAILED;
    if (p->pConfig == nullptr) return;
    ListLock lock;
    for (IecTask* t = FirstTask(); t != nullptr; t = NextTask(t)) {
        const IecTaskDesc* d = t->pDesc;
        if (d == nullptr || t->Id != p->Id) continue;
        IecTaskConfig config{};
        config.Id = static_cast<RTS_UI8>(t->Id);
        config.Priority = static_cast<RTS_UI8>(d->Priority);
        config.Interval = d->Interval / 1000;
        const char* name = d->pszName != nullptr ? d->pszName : "";
        config.NameLength = static_cast<RTS_UI32>(strlen(name));
        CMUtlSafeStrCpy(config.Name, sizeof(config.Name), name);
        memcpy(p->pConfig, &config, sizeof(config));
        p->Result = ERR_OK;
        return;
    }
}

}  // extern "C"
