// Queueing and removing jobs, the jobs of applications that stop or exit, and the component
// frame.
#include "CmpAsyncMgrPrivate.h"

#include "CMItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysTimeItf.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace {

using namespace asyncmgr;

cmpframe::CmLink s_cm;

alignas(16) RTS_UI8 s_jobMemory[MEMPOOL_STATIC_SIZE(kStaticJobs, sizeof(AsyncJob))];
alignas(16) RTS_UI8 s_workerMemory[MEMPOOL_STATIC_SIZE(kStaticWorkers, sizeof(AsyncWorker))];
CMHashEntry* s_buckets[kHashBuckets];

// The application manager's events that remove the jobs of an application.
struct AppEvent {
    RTS_UI32 id;
    std::atomic<RTS_HANDLE> handle{RTS_INVALID_HANDLE};
};
AppEvent s_appEvents[2] = {{ASYNC_EVT_APP_AFTER_STOP}, {ASYNC_EVT_APP_BEFORE_EXIT}};

bool IsValidHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// --- event registrations -------------------------------------------------------------------------
//
// The jobs of one event share one registration of the callback, which runs every queued job of
// the event whatever its parameter: it is there while a job of the event is queued and goes with
// the last of them. (One registration per job parameter would have to be unregistered from inside
// the post that runs the jobs, where each unregistration of another one waits for that post.)
//
// It is changed without the job lock (see JobLock), so the queued jobs may change between the
// decision and the change: one thread at a time per event changes it, and looks at the jobs
// again after each change until the two agree. Each registration has a user parameter of its own
// (never 0, with which an unregistration would take any registration of the function): one given
// up inside a running post stays until that post ends, and a new one with the same parameter
// would count as its duplicate and go with it.
struct EventRegistration {
    void* token = nullptr;  // the user parameter of the registration in place; null for none
    bool settling = false;  // a thread is changing it
    bool confirm = false;   // a job was queued: made again (a duplicate is fine) in case it went
};
std::unordered_map<RTS_HANDLE, EventRegistration> s_registrations;  // job lock
RTS_UINTPTR s_lastToken = 0;                                        // job lock

bool HasQueuedJobOf(RTS_HANDLE hEvent) {
    for (auto* job = FirstOf<AsyncJob>(S().jobPool.load()); job != nullptr; job = NextOf(job)) {
        if (job->type == ASYNCJOB_TYPE_EVENT && job->state == ASYNCJOB_STATE_QUEUED && job->hEvent == hEvent) {
            return true;
        }
    }
    return false;
}

// Brings the event's registration in line with its queued jobs (called without the job lock).
// When another thread is changing it, that thread sees this call's job too, and this call
// returns ERR_OK at once. Otherwise the result is the event manager's when a registration fails.
RTS_RESULT SettleRegistration(RTS_HANDLE hEvent, bool bJobQueued) {
    bool owner = false;
    RTS_RESULT failed = ERR_OK;
    for (;;) {
        void* token = nullptr;
        bool registering = false;
        {
            PoolLock jobs(S().jobPool);
            EventRegistration& r = s_registrations[hEvent];
            if (bJobQueued) r.confirm = true;
            bJobQueued = false;
            if (!owner) {
                if (r.settling) return ERR_OK;
                r.settling = owner = true;
            }
            if (failed != ERR_OK) r.token = nullptr;
            const bool wanted = failed == ERR_OK && HasQueuedJobOf(hEvent);
            if (wanted && (r.token == nullptr || r.confirm)) {
                if (r.token == nullptr) r.token = reinterpret_cast<void*>(++s_lastToken);
                r.confirm = false;
                registering = true;
                token = r.token;
            } else if (!wanted && r.token != nullptr) {
                token = r.token;
                r.token = nullptr;
            } else {
                const bool none = r.token == nullptr;
                r.settling = false;
                if (none) s_registrations.erase(hEvent);
                return failed;
            }
        }
        if (!registering) {
            EventUnregisterCallbackFunction2(hEvent, AsyncEventJobCallback, token);
            continue;
        }
        const RTS_RESULT result = EventRegisterCallbackFunction2(hEvent, AsyncEventJobCallback, 0, token);
        if (result != ERR_OK && result != ERR_DUPLICATE) {
            failed = result;
            LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_ERROR, result, 0,
                   "Event jobs could not be registered with their event");
        }
    }
}

RTS_RESULT Fail(AsyncJobHandle* phJob, RTS_RESULT result) {
    *phJob = RTS_INVALID_HANDLE;
    return result;
}

// --- worker lookup (worker lock held) ------------------------------------------------------------

// Same priority; a named request also the same name, an unnamed one any worker of the priority.
AsyncWorker* FindWorker(RTS_UI32 priority, const char* pszName) {
    const bool named = pszName != nullptr && pszName[0] != '\0';
    for (auto* w = FirstOf<AsyncWorker>(S().workerPool.load()); w != nullptr; w = NextOf(w)) {
        if (w->priority != priority) continue;
        if (!named || strncmp(w->name, pszName, ASYNC_WORKER_NAME_SIZE - 1) == 0) return w;
    }
    return nullptr;
}

RTS_RESULT AddTaskJob(AsyncJob* job, AsyncJobHandle* phJob) {
    auto* info = static_cast<AsyncTaskInfo*>(job->pTypeInfo);
    PoolLock workers(S().workerPool);
    if (workers.pool() == RTS_INVALID_HANDLE) {
        DiscardJob(job);
        return Fail(phJob, ERR_NOT_INITIALIZED);
    }
    AsyncWorker* worker = FindWorker(info->priority, info->pszTaskName);
    bool made = false;
    RTS_RESULT result = ERR_OK;
    if (worker != nullptr) {
        info->endAfterJob = worker->endAfterJob;
    } else {
        worker = static_cast<AsyncWorker*>(MemPoolGetBlock2(workers.pool(), 1, kOwner, &result));
        if (worker == nullptr) {
            DiscardJob(job);
            return Fail(phJob, result != ERR_OK ? result : ERR_NO_MEMORY);
        }
        made = true;
        worker->priority = info->priority;
        worker->endAfterJob = info->endAfterJob;
        worker->hTask = RTS_INVALID_HANDLE;
        if (info->pszTaskName != nullptr) {
            strncpy(worker->name, info->pszTaskName, ASYNC_WORKER_NAME_SIZE - 1);
            worker->name[ASYNC_WORKER_NAME_SIZE - 1] = '\0';
        }
        worker->hEvent = SysEventCreate(nullptr, &result);
        if (worker->hEvent == RTS_INVALID_HANDLE) {
            MemPoolPutBlock(worker);
            DiscardJob(job);
            return Fail(phJob, result != ERR_OK ? result : ERR_FAILED);
        }
        char name[ASYNC_WORKER_NAME_SIZE];
        if (info->pszTaskName != nullptr && info->pszTaskName[0] != '\0') {
            snprintf(name, sizeof(name), "%s", info->pszTaskName);
        } else {
            snprintf(name, 30, "%s%d", ASYNC_TASK_NAME_PREFIX, static_cast<int>(info->priority));
        }
        // An end-after-job worker releases its task itself when it ends (see AsyncWorkerTask).
        worker->hTask = SysTaskCreate2(name, "System", AsyncWorkerTask, worker, info->priority, 0, 0,
                                       AsyncWorkerExceptionHandler, &result);
        if (worker->hTask != RTS_INVALID_HANDLE) MemPoolAppendUsedBlock(worker);
    }
    info->hTask = worker->hTask;
    if (worker->hTask == RTS_INVALID_HANDLE) {
        if (made) {
            SysEventDelete(worker->hEvent);
            MemPoolPutBlock(worker);
        }
        DiscardJob(job);
        return Fail(phJob, result != ERR_OK ? result : ERR_FAILED);
    }
    if (made) SysTaskResume(worker->hTask);
    ListJob(job);
    // Still under the worker lock: a worker about to end looks for its jobs under it, so it
    // either sees this job or is no longer found above.
    SysEventSet(worker->hEvent);
    return ERR_OK;
}

RTS_RESULT AddEventJob(AsyncJob* job, AsyncJobHandle* phJob) {
    auto* info = static_cast<AsyncEventInfo*>(job->pTypeInfo);
    info->hEvent = RTS_INVALID_HANDLE;
    job->hEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE hEvent = EventOpen(info->eventNumber | info->eventClass, info->cmpIdProvider, nullptr);
    if (hEvent == RTS_INVALID_HANDLE) {
        DiscardJob(job);
        return Fail(phJob, ERR_NOT_IMPLEMENTED);
    }
    info->hEvent = hEvent;
    job->hEvent = hEvent;
    const RTS_UI32 key = job->hJob;
    ListJob(job);
    // Listed first: whoever changes the event's registration meanwhile sees the job.
    if (SettleRegistration(hEvent, true) == ERR_OK) return ERR_OK;
    // Without a registration the job would never run: it goes again (unless it went meanwhile).
    {
        JobLock jobs;
        if (AsyncJob* listed = FindJob(key)) ForgetJob(jobs, listed);
    }
    return Fail(phJob, ERR_NOT_IMPLEMENTED);
}

// --- applications -------------------------------------------------------------------------------

bool BelongsTo(const AsyncJob* job, RTS_HANDLE hApplication, PF_APP_BY_AREA_ADDRESS byArea) {
    if (job->pfJob == nullptr) return false;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE owner = byArea(reinterpret_cast<void*>(job->pfJob), &result);
    return result == ERR_OK && owner != nullptr && owner == hApplication;
}

bool HasJobOf(RTS_HANDLE hApplication, PF_APP_BY_AREA_ADDRESS byArea) {
    PoolLock jobs(S().jobPool);
    for (auto* job = FirstOf<AsyncJob>(jobs.pool()); job != nullptr; job = NextOf(job)) {
        if (BelongsTo(job, hApplication, byArea)) return true;
    }
    return false;
}

void WaitStep() {
    RTS_UI64 us = ASYNC_APP_WAIT_STEP_US;
    PF_SCHED_WAIT_SLEEP schedSleep = S().schedWaitSleep.load();
    if (schedSleep != nullptr && schedSleep(&us) == ERR_OK) return;
    SysTaskWaitSleep(RTS_INVALID_HANDLE, static_cast<RTS_UI32>(ASYNC_APP_WAIT_STEP_US / 1000));
}

// Waits (bounded) for the application's jobs, then removes what is still queued of them.
RTS_RESULT RemoveApplicationJobs(RTS_HANDLE hApplication) {
    PF_APP_BY_AREA_ADDRESS byArea = S().appByArea.load();
    if (byArea == nullptr) return ERR_OK;
    const RTS_UI32 start = SysTimeGetMs();
    while (HasJobOf(hApplication, byArea) && SysTimeGetMs() - start < ASYNC_APP_WAIT_MS) WaitStep();
    RTS_RESULT last = ERR_OK;
    JobLock jobs;
    bool again = true;
    while (again) {
        again = false;
        for (auto* job = FirstOf<AsyncJob>(jobs.pool()); job != nullptr; job = NextOf(job)) {
            if (!BelongsTo(job, hApplication, byArea)) continue;
            RTS_RESULT result = RemoveJob(jobs, job, false);
            if (result == ERR_OK) {
                again = true;
                break;
            }
            last = result;
        }
    }
    return last;
}

void AsyncAppEventCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    if (pEventParam->CmpIdProvider != ASYNC_CMPID_APP) return;
    if (pEventParam->EventId == ASYNC_EVT_APP_AFTER_STOP && pEventParam->usVersion == 0) return;
    if (pEventParam->EventId == ASYNC_EVT_APP_BEFORE_EXIT && pEventParam->usVersion < 2) return;
    if (pEventParam->EventId != ASYNC_EVT_APP_AFTER_STOP && pEventParam->EventId != ASYNC_EVT_APP_BEFORE_EXIT) return;
    // The record begins with the application.
    RTS_HANDLE hApplication = *static_cast<RTS_HANDLE*>(pEventParam->pParameter);
    if (RemoveApplicationJobs(hApplication) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_WARNING, ERR_FAILED, 0,
               "Jobs of a stopped application still ran after %u ms; they stay", ASYNC_APP_WAIT_MS);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Jobs (job lock held)

namespace asyncmgr {

AsyncJob* FindJob(RTS_UI32 key) {
    MemPoolHashTableHandle table = S().jobTable.load();
    if (table == RTS_INVALID_HANDLE || key == MEMPOOL_INVALID_KEY) return nullptr;
    auto* job = static_cast<AsyncJob*>(MemPoolGetBlockByHash(table, key, nullptr));
    return job != nullptr && job->state != kJobBeingQueued ? job : nullptr;
}

void ListJob(AsyncJob* pJob) {
    PoolLock jobs(S().jobPool);
    pJob->state = ASYNCJOB_STATE_QUEUED;
    MemPoolAppendUsedBlock(pJob);
}

void SetState(AsyncJob* pJob, RTS_UI32 state) {
    pJob->state = state;
    if (pJob->pState != nullptr) *pJob->pState = state;
}

void DiscardJob(AsyncJob* pJob) {
    PoolLock jobs(S().jobPool);
    MemPoolHashTableHandle table = S().jobTable.load();
    if (table != RTS_INVALID_HANDLE) MemPoolRemoveBlockHashed(table, pJob->hJob);
    MemPoolPutBlock(pJob);
}

RTS_RESULT RemoveJob(JobLock& lock, AsyncJob* pJob, bool bForced) {
    if (!bForced && pJob->state != ASYNCJOB_STATE_QUEUED) return ERR_FAILED;
    if (bForced && pJob->state == ASYNCJOB_STATE_RUNNING) return ERR_PENDING;
    if (pJob->state == ASYNCJOB_STATE_QUEUED) SetState(pJob, ASYNCJOB_STATE_REMOVED);
    ForgetJob(lock, pJob);
    return ERR_OK;
}

void ForgetJob(JobLock& lock, AsyncJob* pJob) {
    if (pJob->type == ASYNCJOB_TYPE_EVENT && pJob->hEvent != RTS_INVALID_HANDLE) {
        // Each job opened the event: it closes it.
        bool sharedInfo = false;
        for (auto* other = FirstOf<AsyncJob>(S().jobPool.load()); other != nullptr; other = NextOf(other)) {
            if (other == pJob || other->type != ASYNCJOB_TYPE_EVENT || other->state != ASYNCJOB_STATE_QUEUED ||
                other->hEvent != pJob->hEvent) {
                continue;
            }
            sharedInfo = sharedInfo || other->pTypeInfo == pJob->pTypeInfo;
        }
        lock.ReleaseEventAfterwards(pJob->hEvent);
        pJob->hEvent = RTS_INVALID_HANDLE;
        if (!sharedInfo) static_cast<AsyncEventInfo*>(pJob->pTypeInfo)->hEvent = RTS_INVALID_HANDLE;
    }
    MemPoolRemoveBlockHashed(S().jobTable.load(), pJob->hJob);
    MemPoolPutBlock(pJob);
}

JobLock::JobLock() : pool_(S().jobPool.load(std::memory_order_acquire)) {
    locked_ = pool_ != RTS_INVALID_HANDLE && MemPoolLock(pool_) == ERR_OK;
}

JobLock::~JobLock() {
    if (locked_) MemPoolUnlock(pool_);
    for (RTS_HANDLE hEvent : events_) {
        SettleRegistration(hEvent, false);
        EventClose(hEvent);
    }
}

}  // namespace asyncmgr

// ---------------------------------------------------------------------------------------------
// Interface

AsyncJobHandle AsyncAdd(PFASYNCJOB pfJob, void* pParam, void* pInstance, RTS_UI32* pState, RTS_UI32 iecJob,
                        RTS_UI32 type, RTS_UI32 timeoutMs, void* pTypeInfo, RTS_RESULT* pResult) {
    AsyncJobHandle hJob = RTS_INVALID_HANDLE;
    const AsyncJobDescription d{pfJob, pParam, pInstance, pState, iecJob, type, timeoutMs, pTypeInfo, nullptr, &hJob};
    RtsSetResult(pResult, AsyncAdd2(&d));
    return hJob;
}

RTS_RESULT AsyncAdd2(const AsyncJobDescription* pDescription) {
    if (pDescription == nullptr) return ERR_PARAMETER;
    const AsyncJobDescription& d = *pDescription;
    const AsyncJobDescription2 d2{d.pfJob,    d.pParam,    d.pInstance,           d.pState, d.iecJob, d.type,
                                  d.timeoutMs, d.pTypeInfo, d.pfExceptionCallback, d.phJob,  nullptr};
    return AsyncAdd3(&d2);
}

RTS_RESULT AsyncAdd3(const AsyncJobDescription2* pDescription) {
    const AsyncJobDescription2* d = pDescription;
    if (d == nullptr || d->pfJob == nullptr || d->phJob == nullptr || d->pTypeInfo == nullptr ||
        d->type > ASYNCJOB_TYPE_HOOK) {
        return ERR_PARAMETER;
    }
    // Workers are found by name: a name cut to the record would find the worker of another name.
    if (d->type == ASYNCJOB_TYPE_TASK) {
        const char* name = static_cast<const AsyncTaskInfo*>(d->pTypeInfo)->pszTaskName;
        if (name != nullptr && strnlen(name, ASYNC_WORKER_NAME_SIZE) >= ASYNC_WORKER_NAME_SIZE) {
            LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_WARNING, ERR_PARAMETER, 0,
                   "A worker job is refused: its task name is longer than %d characters",
                   static_cast<int>(ASYNC_WORKER_NAME_SIZE - 1));
            return ERR_PARAMETER;
        }
    }
    MemPoolHashTableHandle table = S().jobTable.load();
    if (table == RTS_INVALID_HANDLE) return Fail(d->phJob, ERR_NOT_INITIALIZED);
    RTS_RESULT result = ERR_FAILED;
    RTS_UI32 key = MEMPOOL_INVALID_KEY;
    AsyncJob* job = nullptr;
    {
        PoolLock jobs(S().jobPool);
        key = MemPoolGetBlockHashed2(table, 1, static_cast<RTS_I32>(offsetof(AsyncJob, hashEntry)), &result);
        if (key != MEMPOOL_INVALID_KEY) job = static_cast<AsyncJob*>(MemPoolGetBlockByHash(table, key, nullptr));
        // Its handle exists from here on; until the job is listed it names nothing (a taken block
        // reads as zeros, which is the state of a queued job).
        if (job != nullptr) job->state = kJobBeingQueued;
    }
    if (job == nullptr) return Fail(d->phJob, result != ERR_OK ? result : ERR_NO_MEMORY);
    job->pfJob = d->pfJob;
    job->pParam = d->pParam;
    job->pInstance = d->pInstance;
    job->pState = d->pState;
    job->iecJob = d->iecJob;
    job->type = d->type;
    job->timeoutMs = d->timeoutMs;
    job->pTypeInfo = d->pTypeInfo;
    job->pfExceptionCallback = d->pfExceptionCallback;
    job->pfJobExceptionCallback = d->pfJobExceptionCallback;
    job->returnValue = 0;
    job->hJob = key;
    job->startMs = d->timeoutMs != 0 ? SysTimeGetMs() : 0;
    job->hEvent = RTS_INVALID_HANDLE;
    job->pCountedApp = nullptr;
    if (job->pState != nullptr) *job->pState = ASYNCJOB_STATE_QUEUED;
    *d->phJob = HandleOf(key);
    switch (d->type) {
        case ASYNCJOB_TYPE_EVENT:
            return AddEventJob(job, d->phJob);
        case ASYNCJOB_TYPE_HOOK:
            ListJob(job);
            return ERR_OK;
        default:
            return AddTaskJob(job, d->phJob);
    }
}

RTS_RESULT AsyncRemove(AsyncJobHandle hJob) {
    JobLock jobs;
    AsyncJob* job = FindJob(KeyOf(hJob));
    if (job == nullptr) return ERR_PARAMETER;
    return RemoveJob(jobs, job, false);
}

RTS_RESULT AsyncKill(AsyncJobHandle hJob, RTS_UI32, RTS_UI32) {
    if (hJob == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    const RTS_RESULT removed = AsyncRemove(hJob);
    if (removed == ERR_OK) return ERR_OK;
    SysTaskHandle self = RTS_INVALID_HANDLE;
    SysTaskGetCurrent(&self);
    AsyncWorker* victim = nullptr;
    ApplicationRecord* counted = nullptr;
    RTS_RESULT result = removed;
    {
        PoolLock workers(S().workerPool);
        JobLock jobs;
        AsyncJob* job = FindJob(KeyOf(hJob));
        if (job == nullptr || job->type != ASYNCJOB_TYPE_TASK) return ERR_PARAMETER;
        auto* info = static_cast<AsyncTaskInfo*>(job->pTypeInfo);
        if (!IsValidHandle(info->hTask) || info->hTask == self || info->endAfterJob == 0) return removed;
        for (auto* w = FirstOf<AsyncWorker>(workers.pool()); w != nullptr && victim == nullptr; w = NextOf(w)) {
            if (w->hTask == info->hTask) victim = w;
        }
        if (victim == nullptr) return removed;
        // Both locks stay held while the task is destroyed: it cannot be inside them.
        ClaimWorker(victim);
        if (!ReleaseClaimedWorker(victim, true)) {
            // The thread goes on in the job, and writes to its record until it ends the job itself:
            // the job stays as it is, and the worker, asked to end, ends after it on its own.
            UnclaimWorker(victim);
            return ERR_FAILED;
        }
        info->hTask = RTS_INVALID_HANDLE;
        // The killed thread cannot end the call into its application that it was in.
        counted = __atomic_exchange_n(&job->pCountedApp, nullptr, __ATOMIC_SEQ_CST);
        SetState(job, ASYNCJOB_STATE_REMOVED);
        result = RemoveJob(jobs, job, true);
    }
    PF_APP_LEAVE_OUTSIDE_CALL leave = S().leaveOutsideCall.load();
    if (counted != nullptr && leave != nullptr) leave(counted);
    return result;
}

RTS_RESULT AsyncRemoveAll(void) {
    JobLock jobs;
    AsyncJob* job = FirstOf<AsyncJob>(jobs.pool());
    while (job != nullptr) {
        AsyncJob* next = NextOf(job);
        RemoveJob(jobs, job, false);
        job = next;
    }
    return ERR_OK;
}

RTS_RESULT AsyncGetJobReturnValue(AsyncJobHandle hJob, RTS_UI32* pulValue) {
    if (pulValue == nullptr) return ERR_PARAMETER;
    PoolLock jobs(S().jobPool);
    AsyncJob* job = FindJob(KeyOf(hJob));
    if (job == nullptr) return ERR_PARAMETER;
    *pulValue = job->returnValue;
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Component frame

namespace asyncmgr {

State& S() {
    static State state;
    return state;
}

}  // namespace asyncmgr

namespace {

RTS_RESULT CreatePools() {
    State& s = S();
    RTS_RESULT result = ERR_OK;
    if (s.jobPool.load() == RTS_INVALID_HANDLE) {
        MemPoolHandle pool = MemPoolCreateStatic(sizeof(AsyncJob), sizeof(s_jobMemory), s_jobMemory, &result);
        if (pool == RTS_INVALID_HANDLE) return result;
        s.jobPool.store(pool);
    }
    if (s.jobTable.load() == RTS_INVALID_HANDLE) {
        MemPoolHashTableHandle table = MemPoolCreateHashTable2(s.jobPool.load(), kHashBuckets, s_buckets, kOwner, &result);
        if (table == RTS_INVALID_HANDLE) return result;
        s.jobTable.store(table);
    }
    if (s.workerPool.load() == RTS_INVALID_HANDLE) {
        MemPoolHandle pool = MemPoolCreateStatic(sizeof(AsyncWorker), sizeof(s_workerMemory), s_workerMemory, &result);
        if (pool == RTS_INVALID_HANDLE) return result;
        s.workerPool.store(pool);
    }
    return ERR_OK;
}

// A worker that could not be stopped at the exit still ran its job then, and wrote to the job's
// and its own record: the pools stayed (a leak at exit).
std::atomic<bool> s_poolsKept{false};

// bTableGone: the job table's record went with the pool component's exit after the pools were
// kept; only its handle is left.
void DeletePools(bool bTableGone = false) {
    State& s = S();
    {
        PoolLock jobs(s.jobPool);
        s_registrations.clear();
    }
    MemPoolHashTableHandle table = s.jobTable.exchange(RTS_INVALID_HANDLE);
    if (table != RTS_INVALID_HANDLE && !bTableGone) MemPoolDeleteHashTable(table);
    MemPoolHandle jobs = s.jobPool.exchange(RTS_INVALID_HANDLE);
    if (jobs != RTS_INVALID_HANDLE) MemPoolDelete(jobs, kOwner);
    MemPoolHandle workers = s.workerPool.exchange(RTS_INVALID_HANDLE);
    if (workers != RTS_INVALID_HANDLE) MemPoolDelete(workers, kOwner);
}

void RegisterApplicationEvents() {
    for (AppEvent& event : s_appEvents) {
        if (event.handle.load() != RTS_INVALID_HANDLE) continue;
        RTS_HANDLE h = EventOpen(event.id, ASYNC_CMPID_APP, nullptr);
        if (h == RTS_INVALID_HANDLE) continue;
        RTS_RESULT result = EventRegisterCallbackFunction(h, AsyncAppEventCallback, 0);
        if (result != ERR_OK && result != ERR_DUPLICATE) {
            EventClose(h);
            continue;
        }
        event.handle.store(h);
    }
}

void UnregisterApplicationEvents() {
    for (AppEvent& event : s_appEvents) {
        RTS_HANDLE h = event.handle.exchange(RTS_INVALID_HANDLE);
        if (h == RTS_INVALID_HANDLE) continue;
        EventUnregisterCallbackFunction(h, AsyncAppEventCallback);
        EventClose(h);
    }
}

// Waits (bounded) until the workers that release themselves have left SysTask: nobody else
// waits for their threads, and the components they call go after this hook. Workers the exit
// could not stop get the same time to come out of their jobs.
void WaitForLeavingWorkers() {
    const RTS_UI32 start = SysTimeGetMs();
    while (S().leaving.load(std::memory_order_acquire) != 0 || S().givenUp.load(std::memory_order_acquire) != 0) {
        if (SysTimeGetMs() - start >= ASYNC_WORKER_EXIT_TIMEOUT_MS) {
            LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_ERROR, ERR_TIMEOUT, 0,
                   "%u workers that ended after their job and %u that could not be stopped did not finish within %u ms",
                   static_cast<unsigned>(S().leaving.load()), static_cast<unsigned>(S().givenUp.load()),
                   ASYNC_WORKER_EXIT_TIMEOUT_MS);
            return;
        }
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
    }
}

// Every worker, first to last, asked to end (terminated when it does not within 2 s), and the
// ones that end by themselves waited for.
void ReleaseAllWorkers() {
    for (;;) {
        AsyncWorker* worker = nullptr;
        {
            PoolLock workers(S().workerPool);
            worker = FirstOf<AsyncWorker>(workers.pool());
            if (worker != nullptr) ClaimWorker(worker);
        }
        if (worker == nullptr) break;
        if (!ReleaseClaimedWorker(worker, false) && !GiveUpClaimedWorker(worker)) ReleaseWorkerRecord(worker);
    }
    WaitForLeavingWorkers();
}

void ReadSettings() {
    RTS_I32 priority = CMPASYNCMGR_DEFAULT_TASK_PRIORITY_IEC;
    SettgGetIntValue(CMPASYNCMGR_SETTINGS_SECTION, CMPASYNCMGR_KEY_DEFAULT_TASK_PRIORITY_IEC, &priority,
                     CMPASYNCMGR_DEFAULT_TASK_PRIORITY_IEC, 0);
    S().defaultIecPriority.store(static_cast<RTS_UI32>(priority));
}

RTS_RESULT OwnHookWork(RTS_UI32 ulHook) {
    switch (ulHook) {
        case CH_INIT:
            ReadSettings();
            return ERR_OK;
        case CH_INIT2: {
            // Kept at the exit of an earlier runtime of this process. A body still in its job
            // keeps them for good.
            if (s_poolsKept.exchange(false)) {
                if (S().givenUp.load() == 0 && S().leaving.load() == 0) DeletePools(true);
                S().jobTable.store(RTS_INVALID_HANDLE);
                S().jobPool.store(RTS_INVALID_HANDLE);
                S().workerPool.store(RTS_INVALID_HANDLE);
            }
            RTS_RESULT result = CreatePools();
            if (result != ERR_OK) {
                LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_ERROR, result, 0, "Job pools could not be created");
            }
            return result;
        }
        case CH_INIT3:
            RegisterApplicationEvents();
            return ERR_OK;
        case CH_EXIT_TASKS:
            ReleaseAllWorkers();
            return ERR_OK;
        case CH_EXIT3:
            UnregisterApplicationEvents();
            return ERR_OK;
        case CH_EXIT2:
            if (S().givenUp.load() != 0) {
                s_poolsKept.store(true);
                LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_ERROR, ERR_FAILED, 0,
                       "A worker that could not be stopped still runs: the job and worker pools are kept");
            } else if (S().leaving.load() != 0) {
                // Its wait ran out while a worker that ends after its job was still on its way out:
                // it gives its record back into the worker pool yet.
                s_poolsKept.store(true);
                LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_ERROR, ERR_FAILED, 0,
                       "A worker that ends after its job still runs: the job and worker pools are kept");
            } else {
                // An exit before that kept them: the worker has come out since.
                s_poolsKept.store(false);
                DeletePools();
            }
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Hook jobs run after the hook's own work, whatever the hook.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    const RTS_RESULT result = OwnHookWork(ulHook);
    RunHookJobs(ulHook);
    return result;
}

template <typename Fn>
Fn ResolveOptional(const char* pszName) {
    RTS_VOID_FCTPTR pf = nullptr;
    PF_CM_GET_API2 getApi = s_cm.record.CMGetAPI2;
    if (getApi == nullptr || getApi(pszName, &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    return reinterpret_cast<Fn>(pf);
}

RTS_RESULT ImportFunctions() {
    S().appByArea.store(ResolveOptional<PF_APP_BY_AREA_ADDRESS>("AppGetApplicationByAreaAddress"));
    S().schedWaitSleep.store(ResolveOptional<PF_SCHED_WAIT_SLEEP>("SchedWaitSleep"));
    S().iecCall.Bind(s_cm);
    // The same lookup as the outside call's: with the task layer there, IEC jobs are counted.
    S().leaveOutsideCall.store(ResolveOptional<PF_APP_LEAVE_OUTSIDE_CALL>("AppLeaveOutsideCall"));
    return ERR_OK;
}

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(AsyncAdd, 0, 0),
    RTS_EXPORT_ROW(AsyncAdd2, 0, 0),
    RTS_EXPORT_ROW(AsyncAdd3, 0, 0),
    RTS_EXPORT_ROW(AsyncRemove, 0, 0),
    RTS_EXPORT_ROW(AsyncKill, 0, 0),
    RTS_EXPORT_ROW(AsyncRemoveAll, 0, 0),
    RTS_EXPORT_ROW(AsyncGetJobReturnValue, 0, 0),
    RTS_EXPORT_END,
};

}  // namespace

// The IEC table lives with the IEC functions (CmpAsyncMgrIec.cpp).
extern const ApiExportRow g_asyncMgrIecTable[];

namespace {
RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(g_asyncMgrIecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpAsyncMgr; }
}  // namespace

extern "C" RTS_RESULT CmpAsyncMgr__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpAsyncMgr, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
