// Running jobs: finding the next job of an executor (and dropping the ones that waited too
// long), the run inside a try frame, the worker tasks and their release, and the event and hook
// executors.
#include "CmpAsyncMgrPrivate.h"

#include "CmpLogItf.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"
#include "SysTimeItf.h"

#include <cstdio>

namespace asyncmgr {
namespace {

bool IsValidHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// The oldest queued job of this type that the executor takes, or MEMPOOL_INVALID_KEY. Queued jobs
// of the type that waited longer than their time-out are dropped on the way (state 4).
template <typename Match>
RTS_UI32 NextJob(RTS_UI32 type, Match match, RTS_UI32* pEndAfterJob = nullptr) {
    JobLock jobs;
    const RTS_UI32 now = SysTimeGetMs();
    bool again = true;
    while (again) {
        again = false;
        for (auto* job = FirstOf<AsyncJob>(jobs.pool()); job != nullptr; job = NextOf(job)) {
            if (job->type != type || job->state != ASYNCJOB_STATE_QUEUED) continue;
            if (job->startMs != 0 && now - job->startMs > job->timeoutMs) {
                SetState(job, ASYNCJOB_STATE_TIMEOUT);
                RemoveJob(jobs, job, true);
                again = true;
                break;
            }
            if (!match(job)) continue;
            if (pEndAfterJob != nullptr) *pEndAfterJob = static_cast<AsyncTaskInfo*>(job->pTypeInfo)->endAfterJob;
            return job->hJob;
        }
    }
    return MEMPOOL_INVALID_KEY;
}

struct JobCall {
    PFASYNCJOB pfJob;
    void* pParam;
    void* pInstance;
    RTS_UI32 iecJob;
    RTS_UI32 result;  // the IEC function's result
};

// An IEC job names the cell that holds its function's code address.
RTS_VOID_FCTPTR IecCode(const JobCall* call) { return *reinterpret_cast<RTS_VOID_FCTPTR*>(call->pfJob); }

// An IEC job's code is entered here inside the call into its application (RunProtected).
void Call(JobCall* call) {
    if (call->iecJob == 0) {
        call->pfJob(call->pParam);
        return;
    }
    RTS_VOID_FCTPTR code = IecCode(call);
    if (call->pInstance != nullptr) {
        AsyncIecMethodJobParam block{call->pInstance, call->pParam, 0};
        SysCpuCallIecFuncWithParams(code, &block, sizeof(block));
        call->result = block.result;
    } else {
        AsyncIecJobParam block{call->pParam, 0};
        SysCpuCallIecFuncWithParams(code, &block, sizeof(block));
        call->result = block.result;
    }
}

// The job inside a try frame: the exception's code (0 when none) and where it happened.
RTS_UI32 CallProtected(JobCall* call, SysCpuContext* pContext) {
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        Call(call);
    }
    if (SysExceptCatch(&frame) != ERR_OK) return 0;
    *pContext = frame.context;
    return frame.code;
}

struct ProtectedRun {
    JobCall* call;
    SysCpuContext* pContext;
    RTS_UI32 code;
    AsyncJob* job;
    ApplicationRecord* counted;  // the application that counts this call, or null
};

// An IEC job runs as one call into its application (the one whose areas hold the code), with the
// try frame inside that call. While the code runs, the job names the application: a kill of this
// thread gives the call back for it.
RTS_UI32 RunProtected(AsyncJob* job, JobCall* call, SysCpuContext* pContext) {
    if (call->iecJob == 0) return CallProtected(call, pContext);
    ApplicationRecord* pApp = nullptr;
    if (PF_APP_BY_AREA_ADDRESS byArea = S().appByArea.load()) {
        pApp = static_cast<ApplicationRecord*>(byArea(reinterpret_cast<void*>(IecCode(call)), nullptr));
    }
    ProtectedRun run{call, pContext, 0, job, S().iecCall.RunCounts() ? pApp : nullptr};
    S().iecCall.Run(
        IecCode(call), pApp,
        [](void* p) {
            auto* r = static_cast<ProtectedRun*>(p);
            __atomic_store_n(&r->job->pCountedApp, r->counted, __ATOMIC_SEQ_CST);
            r->code = CallProtected(r->call, r->pContext);
            __atomic_store_n(&r->job->pCountedApp, nullptr, __ATOMIC_SEQ_CST);
        },
        &run);
    return run.code;
}

// Queued type-0 jobs that name this task (worker lock held).
bool HasQueuedJobFor(SysTaskHandle hTask) {
    PoolLock jobs(S().jobPool);
    for (auto* job = FirstOf<AsyncJob>(jobs.pool()); job != nullptr; job = NextOf(job)) {
        if (job->type == ASYNCJOB_TYPE_TASK && job->state == ASYNCJOB_STATE_QUEUED &&
            static_cast<AsyncTaskInfo*>(job->pTypeInfo)->hTask == hTask) {
            return true;
        }
    }
    return false;
}

// Runs the worker's queued jobs one after the other; notes an end-after-job job.
void RunWorkerJobs(SysTaskHandle hTask, bool* pEndAfter) {
    for (;;) {
        RTS_UI32 endAfterJob = 0;
        const RTS_UI32 key = NextJob(
            ASYNCJOB_TYPE_TASK,
            [hTask](const AsyncJob* job) { return static_cast<AsyncTaskInfo*>(job->pTypeInfo)->hTask == hTask; },
            &endAfterJob);
        if (key == MEMPOOL_INVALID_KEY) return;
        if (endAfterJob != 0) *pEndAfter = true;
        RunJob(key);
    }
}

bool ExitRequested(const SysTaskEntryParam* pParam) {
    return __atomic_load_n(&pParam->exitRequest, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace

RTS_RESULT RunJob(RTS_UI32 key) {
    JobCall call{};
    PFASYNCJOBEXCEPTIONCALLBACK onException = nullptr;
    PFASYNCJOBEXCEPTIONCALLBACK2 onJobException = nullptr;
    // A running job's record stays in the list until this thread removes it (or kills it).
    AsyncJob* running = nullptr;
    {
        PoolLock jobs(S().jobPool);
        running = FindJob(key);
        if (running == nullptr) return ERR_PARAMETER;
        if (running->state != ASYNCJOB_STATE_QUEUED) return ERR_NOT_INITIALIZED;
        SetState(running, ASYNCJOB_STATE_RUNNING);
        call = JobCall{running->pfJob, running->pParam, running->pInstance, running->iecJob, 0};
        onException = running->pfExceptionCallback;
        onJobException = running->pfJobExceptionCallback;
    }
    SysCpuContext context{};
    const RTS_UI32 code = RunProtected(running, &call, &context);
    {
        PoolLock jobs(S().jobPool);
        AsyncJob* job = FindJob(key);
        if (job != nullptr) {
            if (job->iecJob != 0) job->returnValue = call.result;
            if (code != 0) SetState(job, ASYNCJOB_STATE_EXCEPTION);
        }
    }
    if (code != 0) {
        if (onException != nullptr) onException(RTS_INVALID_HANDLE, code, context.IP, context.BP, context.SP);
        if (onJobException != nullptr) onJobException(call.pfJob, call.pParam, code, context.IP, context.BP, context.SP);
    }
    JobLock jobs;
    AsyncJob* job = FindJob(key);
    if (job != nullptr) {
        if (job->state == ASYNCJOB_STATE_RUNNING) SetState(job, ASYNCJOB_STATE_DONE);
        RemoveJob(jobs, job, true);
    }
    return ERR_OK;
}

// The body of every worker. It serves its jobs until it is asked to end or has run a job after
// which it ends. Who releases its record: see AsyncWorker::claimed.
RTS_UI32 AsyncWorkerTask(SysTaskEntryParam* pParam) {
    auto* worker = static_cast<AsyncWorker*>(pParam->pParam);
    const SysTaskHandle hTask = pParam->hTask;
    if (S().jobPool.load() == RTS_INVALID_HANDLE) {
        SysTaskEnd(hTask, 0);
        return 0;
    }
    SysTaskEnter(hTask);
    bool endAfter = false;
    bool releaseSelf = false;
    bool givenUp = false;
    for (;;) {
        if (!ExitRequested(pParam) && !endAfter) SysEventWait(worker->hEvent, SYSEVENT_WAIT_INFINITE);
        RunWorkerJobs(hTask, &endAfter);
        if (!ExitRequested(pParam) && !endAfter) continue;
        PoolLock workers(S().workerPool);
        if (worker->claimed == kWorkerGivenUp) {
            // The exit could not stop this task while it was in its job: the record is ours.
            givenUp = true;
            break;
        }
        if (worker->claimed != 0) {
            // A releaser stops this task and releases the record.
            worker->claimed = kWorkerLeft;
            break;
        }
        // A job queued for this worker before it could leave the list is still served.
        if (!ExitRequested(pParam) && HasQueuedJobFor(hTask)) continue;
        ClaimWorker(worker);
        S().leaving.fetch_add(1, std::memory_order_acq_rel);
        releaseSelf = true;
        break;
    }
    if (releaseSelf) {
        if (void (*seam)() = S().leavingSeam.load()) seam();
    }
    if (releaseSelf || givenUp) ReleaseWorkerRecord(worker);
    // Nobody waits for this task: it releases its own record when it ends.
    if (releaseSelf && endAfter) SysTaskAutoReleaseOnExit(hTask);
    SysTaskLeave(hTask);
    SysTaskEnd(hTask, 0);
    // Nothing of this component or of SysTask is touched from here on.
    if (releaseSelf) S().leaving.fetch_sub(1, std::memory_order_acq_rel);
    if (givenUp) S().givenUp.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}

void ReleaseWorkerRecord(AsyncWorker* pWorker) {
    if (pWorker->hEvent != RTS_INVALID_HANDLE) SysEventDelete(pWorker->hEvent);
    pWorker->hTask = RTS_INVALID_HANDLE;
    pWorker->hEvent = RTS_INVALID_HANDLE;
    MemPoolPutBlock(pWorker);
}

bool GiveUpClaimedWorker(AsyncWorker* pWorker) {
    PoolLock workers(S().workerPool);
    if (pWorker->claimed == kWorkerLeft) return false;
    pWorker->claimed = kWorkerGivenUp;
    S().givenUp.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void ClaimWorker(AsyncWorker* pWorker) {
    pWorker->claimed = kWorkerClaimed;
    MemPoolRemoveUsedBlock(pWorker);
}

void UnclaimWorker(AsyncWorker* pWorker) {
    pWorker->claimed = 0;
    MemPoolAddUsedBlock(pWorker);
}

bool ReleaseClaimedWorker(AsyncWorker* pWorker, bool bKill) {
    SysTaskHandle self = RTS_INVALID_HANDLE;
    SysTaskGetCurrent(&self);
    const SysTaskHandle hTask = pWorker->hTask;
    if (IsValidHandle(hTask) && hTask != self) {
        RTS_RESULT stopped = ERR_OK;
        if (bKill) {
            stopped = SysTaskDestroy(hTask);
        } else {
            SysTaskSetExit(hTask);
            SysEventSet(pWorker->hEvent);
            stopped = SysTaskExit(hTask, ASYNC_WORKER_EXIT_TIMEOUT_MS);
        }
        if (stopped == ERR_FAILED) {
            // Its thread may still use the record: it is kept.
            LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_ERROR, ERR_FAILED, 0, "Worker <%s> could not be stopped",
                   SysTaskGetName(hTask, nullptr) != nullptr ? SysTaskGetName(hTask, nullptr) : "");
            return false;
        }
    }
    ReleaseWorkerRecord(pWorker);
    return true;
}

// An exception on a worker's thread outside a job's try frame: the running job ends with state
// 3, and the worker gets a new task (the failed thread is held by the task layer).
RTS_RESULT AsyncWorkerExceptionHandler(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                       RTS_UINTPTR ulSP) {
    PoolLock workers(S().workerPool);
    AsyncWorker* worker = nullptr;
    for (auto* w = FirstOf<AsyncWorker>(workers.pool()); w != nullptr && worker == nullptr; w = NextOf(w)) {
        if (w->hTask == hTask) worker = w;
    }
    if (worker == nullptr) return ERR_OK;
    {
        JobLock jobs;
        for (auto* job = FirstOf<AsyncJob>(jobs.pool()); job != nullptr; job = NextOf(job)) {
            if (job->type != ASYNCJOB_TYPE_TASK || job->state != ASYNCJOB_STATE_RUNNING ||
                static_cast<AsyncTaskInfo*>(job->pTypeInfo)->hTask != hTask) {
                continue;
            }
            SetState(job, ASYNCJOB_STATE_EXCEPTION);
            if (job->pfExceptionCallback != nullptr) job->pfExceptionCallback(hTask, ulCode, ulIP, ulBP, ulSP);
            if (job->pfJobExceptionCallback != nullptr) {
                job->pfJobExceptionCallback(job->pfJob, job->pParam, ulCode, ulIP, ulBP, ulSP);
            }
            RemoveJob(jobs, job, true);
            break;
        }
    }
    char name[ASYNC_WORKER_NAME_SIZE];
    snprintf(name, 30, "%s%d", ASYNC_TASK_NAME_PREFIX, static_cast<int>(worker->priority));
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle fresh = SysTaskCreate2(name, "System", AsyncWorkerTask, worker, worker->priority, 0, 0,
                                         AsyncWorkerExceptionHandler, &result);
    if (fresh == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_CmpAsyncMgr, LOG_ERROR, result, 0, "Worker <%s> could not be renewed after an exception",
               name);
        ClaimWorker(worker);
        ReleaseClaimedWorker(worker, false);
        return ERR_OK;
    }
    worker->hTask = fresh;
    {
        // Jobs queued for the failed task are the new task's now: none is left behind.
        PoolLock jobs(S().jobPool);
        for (auto* job = FirstOf<AsyncJob>(jobs.pool()); job != nullptr; job = NextOf(job)) {
            auto* info = static_cast<AsyncTaskInfo*>(job->pTypeInfo);
            if (job->type == ASYNCJOB_TYPE_TASK && job->state == ASYNCJOB_STATE_QUEUED && info->hTask == hTask) {
                info->hTask = fresh;
            }
        }
    }
    SysTaskResume(fresh);
    SysEventSet(worker->hEvent);
    return ERR_OK;
}

void AsyncEventJobCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr) return;
    const RTS_UI32 id = pEventParam->EventId;
    const RTS_UI32 provider = pEventParam->CmpIdProvider;
    auto matches = [id, provider](const AsyncJob* job) {
        const auto* info = static_cast<const AsyncEventInfo*>(job->pTypeInfo);
        if (info->cmpIdProvider != provider) return false;
        return info->eventNumber == id ||
               ((info->eventNumber & 0xFFFF) == (id & 0xFFFF) && (info->eventClass & 0xFFFF0000u) == (id & 0xFFFF0000u));
    };
    for (RTS_UI32 key = NextJob(ASYNCJOB_TYPE_EVENT, matches); key != MEMPOOL_INVALID_KEY;
         key = NextJob(ASYNCJOB_TYPE_EVENT, matches)) {
        RunJob(key);
    }
}

void RunHookJobs(RTS_UI32 ulHook) {
    auto matches = [ulHook](const AsyncJob* job) { return static_cast<const AsyncHookInfo*>(job->pTypeInfo)->hook == ulHook; };
    for (RTS_UI32 key = NextJob(ASYNCJOB_TYPE_HOOK, matches); key != MEMPOOL_INVALID_KEY;
         key = NextJob(ASYNCJOB_TYPE_HOOK, matches)) {
        RunJob(key);
    }
}

}  // namespace asyncmgr
