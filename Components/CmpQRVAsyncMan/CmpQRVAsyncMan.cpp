// CmpQRVAsyncMan: the worker store, the 20 job records, the common queue and the passes over it.
#include "CmpQRVAsyncManPrivate.h"
#include "PalThread.h"

#include "CmpAppItf.h"
#include "PalOwners.h"
#include "QrvFrame.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

struct Worker {
    bool used = false;
    RTS_UI32 jobId = 0;
    ASM_WorkerDesc desc{};
    ApplicationRecord* app = nullptr;  // registered by this application's code; null: the runtime's
};

// One job record. The record lock guards every field but `taken`, which the records lock
// guards. A record is free again once it is closed, out of every queue and out of its step.
struct Job {
    std::recursive_mutex lock;  // workers call back into the manager from Check and Abort
    bool taken = false;
    bool open = false;
    // The job's handle: an id (PalHandles.h) given at each open. A closed record goes to the next
    // job opened, of the runtime or of another application; a handle kept of the closed job then
    // names nothing. Read without the record lock by the look-up.
    std::atomic<uintptr_t> id{0};
    RTS_UI32 jobId = 0;
    ASM_WorkerDesc worker{};
    void* params = nullptr;
    void* owner = nullptr;               // the caller's record, null when the manager allocated it
    // The application whose code opened it (null: the runtime's code). Set before the id, read
    // without the record lock by the look-up.
    std::atomic<ApplicationRecord*> opener{nullptr};
    ApplicationRecord* app = nullptr;    // the application whose memory holds the record
    // The application whose code registered the worker (null: the runtime's): `worker` holds
    // copies of functions in its memory, which go with it.
    ApplicationRecord* workerApp = nullptr;
    ASM_JobStatus status{};
    bool paramsOwned = false;
    bool inWork = false;                 // a task is in the job's step
    bool closePending = false;           // closed during its step: the task releases it
    bool orphaned = false;               // its application was released during its step
    RTS_UI32 queueRefs = 0;              // times the job stands in the queue
};

struct Manager {
    pal::CountedLock<std::mutex> workersLock;
    Worker workers[ASM_MAX_WORKERS];
    pal::CountedLock<std::mutex> recordsLock;
    Job jobs[ASM_MAX_JOBS];
    pal::CountedLock<std::mutex> queueLock;
    std::deque<Job*> queue;
};
Manager& M() {
    static Manager manager;
    return manager;
}

using JobLock = std::lock_guard<std::recursive_mutex>;

QRV_HANDLE HandleOf(const Job* j) { return reinterpret_cast<QRV_HANDLE>(j->id.load()); }

// The record a handle names, locked; empty when it names none. The id is looked at again under
// the record's lock: a record closed and opened anew between the look-up and the lock is another
// job's. Application code reaches only the jobs its own application opened or whose record lies
// in its memory (asked before the lock: the application layer may take its own).
class LockedJob {
public:
    explicit LockedJob(QRV_HANDLE h) {
        const auto id = reinterpret_cast<uintptr_t>(h);
        if (id == 0) return;
        for (Job& candidate : M().jobs) {
            if (candidate.id.load() != id) continue;
            ApplicationRecord* caller = qrvframe::CallerApplication();
            ApplicationRecord* opener = candidate.opener.load();
            const bool mayUse = caller == nullptr || caller == opener || pal::MayUse(caller, opener);
            lock_ = std::unique_lock<std::recursive_mutex>(candidate.lock);
            if (candidate.id.load() != id) {
                lock_.unlock();
            } else if (mayUse || caller == candidate.app) {
                job_ = &candidate;
            } else {
                lock_.unlock();
                qrvframe::Log(CMPID_CmpQRVAsyncMan, LOG_WARNING, ASM_ERR_NO_JOB,
                              "A job of another application is refused to the calling application");
            }
            return;
        }
    }
    Job* get() const { return job_; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    Job* job_ = nullptr;
};

// A job that its caller may still use: open, not closed during a step, not orphaned.
bool Usable(const Job* j) { return j->open && !j->closePending && !j->orphaned; }

bool FindWorker(RTS_UI32 jobId, ASM_WorkerDesc* pDesc, ApplicationRecord** ppApp = nullptr) {
    std::lock_guard guard(M().workersLock);
    for (const Worker& w : M().workers) {
        if (w.used && w.jobId == jobId) {
            if (pDesc != nullptr) *pDesc = w.desc;
            if (ppApp != nullptr) *ppApp = w.app;
            return true;
        }
    }
    return false;
}

// Record lock held: gives the record back when nothing holds it any more.
void MaybeFree(Job* j) {
    if (j->open || j->queueRefs != 0 || j->inWork) return;
    std::lock_guard guard(M().recordsLock);
    j->taken = false;
}

// Record lock held: the end of a close. Parameters of an orphaned job lie in released memory
// and are only forgotten.
void Release(Job* j) {
    if (j->paramsOwned && j->params != nullptr) SysMemFreeData(ASM_COMPONENT_NAME, j->params);
    j->params = nullptr;
    j->owner = nullptr;
    j->app = nullptr;
    j->workerApp = nullptr;
    j->paramsOwned = false;
    j->open = false;
    j->closePending = false;
    MaybeFree(j);
}

// The common checks of execute, abort and reset (record lock held).
QRV_RESULT CheckJob(Job* j, QRV_HANDLE h) {
    if (!Usable(j)) return ASM_ERR_NO_JOB;
    if (!FindWorker(j->jobId, nullptr)) return ASM_ERR_NO_WORKER;
    return j->worker.Check != nullptr ? j->worker.Check(h) : 0;
}

// Record lock held: aborts a job (ASM_JobAbort without the checks).
QRV_RESULT AbortLocked(Job* j, QRV_HANDLE h) {
    switch (j->status.State) {
        case ASM_STATE_IDLE:
            j->status.State = ASM_STATE_ABORTED;
            return 0;
        case ASM_STATE_ACTIVE: {
            const QRV_RESULT r = j->worker.Abort != nullptr ? j->worker.Abort(h) : 0;
            j->status.Result = static_cast<RTS_UI16>(r);
            j->status.State = ASM_STATE_ABORTED;
            return r;
        }
        default:
            return ASM_ERR_STATE;
    }
}

bool Busy(const Job* j) { return j->inWork || (j->open && j->status.State == ASM_STATE_ACTIVE && j->queueRefs != 0); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Workers

namespace qrvasyncman {

QRV_RESULT RegisterWorker(RTS_UI32 jobId, const ASM_WorkerDesc* pDesc, ApplicationRecord* pApp) {
    if (jobId == 0 || pDesc == nullptr) return ASM_ERR_PARAMETER;
    std::lock_guard guard(M().workersLock);
    Worker* free = nullptr;
    for (Worker& w : M().workers) {
        if (w.used && w.jobId == jobId) return ASM_ERR_DUPLICATE;
        if (!w.used && free == nullptr) free = &w;
    }
    if (free == nullptr) return ASM_ERR_NO_DESCRIPTOR;
    *free = Worker{true, jobId, *pDesc, pApp};
    return 0;
}

QRV_RESULT UnregisterWorker(RTS_UI32 jobId, ApplicationRecord* pCaller) {
    if (jobId == 0) return ASM_ERR_PARAMETER;
    std::lock_guard guard(M().workersLock);
    for (Worker& w : M().workers) {
        if (!w.used || w.jobId != jobId) continue;
        // Application code ends only the workers its own application registered.
        if (pCaller != nullptr && (w.app == nullptr || !pal::MayUse(pCaller, w.app))) break;
        w = Worker{};
        return 0;
    }
    if (pCaller != nullptr) {
        qrvframe::Log(CMPID_CmpQRVAsyncMan, LOG_WARNING, ASM_ERR_NO_WORKER,
                      "Job id 0x%x has no worker of the calling application to unregister", jobId);
    }
    return ASM_ERR_NO_WORKER;
}

}  // namespace qrvasyncman

QRV_RESULT ASM_WorkerRegister2(RTS_UI32 jobId, const ASM_WorkerDesc* pDesc) {
    return qrvasyncman::RegisterWorker(jobId, pDesc, nullptr);
}

QRV_RESULT ASM_WorkerRegister(RTS_UI32 jobId, const ASM_WorkerFunctions* pFunctions) {
    if (pFunctions == nullptr) return ASM_ERR_PARAMETER;
    const ASM_WorkerDesc desc{pFunctions->Execute, pFunctions->Abort,        pFunctions->Check,
                              pFunctions->Close,   pFunctions->GetParamSize, nullptr};
    return ASM_WorkerRegister2(jobId, &desc);
}

QRV_RESULT ASM_WorkerUnregister(RTS_UI32 jobId) { return qrvasyncman::UnregisterWorker(jobId, nullptr); }

// ---------------------------------------------------------------------------------------------
// Jobs

QRV_HANDLE ASM_JobOpen(RTS_UI32 jobId, QRV_RESULT* pResult) { return ASM_JobOpenEx(jobId, nullptr, pResult); }

QRV_HANDLE ASM_JobOpenEx(RTS_UI32 jobId, void* pParams, QRV_RESULT* pResult) {
    ASM_WorkerDesc desc{};
    ApplicationRecord* workerApp = nullptr;
    if (!FindWorker(jobId, &desc, &workerApp)) return qrvframe::Fail(pResult, ASM_ERR_NO_WORKER);
    Job* j = nullptr;
    {
        std::lock_guard guard(M().recordsLock);
        for (Job& candidate : M().jobs) {
            if (!candidate.taken) {
                candidate.taken = true;
                j = &candidate;
                break;
            }
        }
    }
    if (j == nullptr) return qrvframe::Fail(pResult, ASM_ERR_NO_JOB_RECORD);
    JobLock guard(j->lock);
    void* params = pParams;
    if (params == nullptr) {
        // A job without a parameter record could never be closed: refused, the record back.
        const RTS_UI32 size = desc.GetParamSize != nullptr ? desc.GetParamSize(jobId) : 0;
        if (size != 0) params = SysMemAllocData(ASM_COMPONENT_NAME, size, nullptr);
        if (params == nullptr) {
            MaybeFree(j);
            return qrvframe::Fail(pResult, ASM_ERR_PARAMETER);
        }
        memset(params, 0, size);
    }
    const uintptr_t id = pal::NewHandleId();
    if (id == 0) {
        if (params != pParams) SysMemFreeData(ASM_COMPONENT_NAME, params);
        MaybeFree(j);
        return qrvframe::Fail(pResult, ASM_ERR_NO_JOB_RECORD);
    }
    j->opener = qrvframe::CallerApplication();
    j->id = id;
    j->jobId = jobId;
    j->worker = desc;
    j->workerApp = workerApp;
    j->params = params;
    j->owner = pParams;
    j->app = qrvframe::ApplicationOf(pParams);
    j->paramsOwned = pParams == nullptr;
    j->status = ASM_JobStatus{0, ASM_STATE_IDLE, 0, 0};
    j->inWork = j->closePending = j->orphaned = false;
    j->open = true;
    qrvframe::SetResult(pResult, 0);
    return HandleOf(j);
}

QRV_RESULT ASM_JobExecute(QRV_HANDLE hJob) {
    {
        LockedJob held(hJob);
        Job* j = held.get();
        if (j == nullptr) return ASM_ERR_NO_JOB;
        if (const QRV_RESULT r = CheckJob(j, hJob); r != 0) return r;
        if (j->status.State != ASM_STATE_IDLE) return ASM_ERR_STATE;
        // No worker of the system serves its own exchange; such a job is not queued here.
        if (j->worker.SelectQueue != nullptr && j->worker.SelectQueue(j->jobId, hJob) != nullptr) {
            return ASM_ERR_OWN_QUEUE;
        }
        ++j->queueRefs;
        std::lock_guard queueGuard(M().queueLock);
        M().queue.push_back(j);
    }
    qrvasyncman::WakeWorker();
    return 0;
}

QRV_RESULT ASM_JobAbort(QRV_HANDLE hJob) {
    LockedJob held(hJob);
    Job* j = held.get();
    if (j == nullptr) return ASM_ERR_NO_JOB;
    if (const QRV_RESULT r = CheckJob(j, hJob); r != 0) return r;
    return AbortLocked(j, hJob);
}

QRV_RESULT ASM_JobReset(QRV_HANDLE hJob) {
    LockedJob held(hJob);
    Job* j = held.get();
    if (j == nullptr) return ASM_ERR_NO_JOB;
    if (const QRV_RESULT r = CheckJob(j, hJob); r != 0) return r;
    if (j->status.State == ASM_STATE_ACTIVE || j->inWork) return ASM_ERR_STATE;
    j->status.Result = 0;
    j->status.Info = 0;
    j->status.State = ASM_STATE_IDLE;
    return 0;
}

namespace {

// Record lock held: closes a job (ASM_JobClose once the caller may use it).
QRV_RESULT CloseLocked(Job* j, QRV_HANDLE hJob) {
    if (!Usable(j)) return 0;  // closed already
    if (!FindWorker(j->jobId, nullptr)) return ASM_ERR_NO_WORKER;
    if (j->worker.Check != nullptr) {
        if (const QRV_RESULT r = j->worker.Check(hJob); r != 0) return r;
    }
    if (j->status.State == ASM_STATE_ACTIVE || j->status.State == ASM_STATE_IDLE) AbortLocked(j, hJob);
    if (j->worker.Close != nullptr) {
        if (const QRV_RESULT r = j->worker.Close(hJob); r != 0) return r;
    }
    if (j->inWork) {
        j->closePending = true;  // the task in the step releases it
        return 0;
    }
    Release(j);
    return 0;
}

}  // namespace

QRV_RESULT ASM_JobClose(QRV_HANDLE hJob) {
    LockedJob held(hJob);
    Job* j = held.get();
    if (j == nullptr) return ASM_ERR_NO_JOB;
    return CloseLocked(j, hJob);
}

void* ASM_JobGetParams(QRV_HANDLE hJob, QRV_RESULT* pResult) {
    LockedJob held(hJob);
    Job* j = held.get();
    if (j == nullptr) return qrvframe::Fail(pResult, ASM_ERR_NO_JOB);
    if (!j->open) return qrvframe::Fail(pResult, ASM_ERR_NO_JOB);
    return j->params;
}

RTS_UI32 ASM_JobGetId(QRV_HANDLE hJob, QRV_RESULT* pResult) {
    LockedJob held(hJob);
    Job* j = held.get();
    if (j == nullptr) return qrvframe::FailWith<RTS_UI32>(pResult, ASM_ERR_NO_JOB, 0);
    if (!j->open) return qrvframe::FailWith<RTS_UI32>(pResult, ASM_ERR_NO_JOB, 0);
    return j->jobId;
}

QRV_RESULT ASM_JobGetState(QRV_HANDLE hJob, ASM_JobStatus* pStatus) {
    if (pStatus == nullptr) return ASM_ERR_PARAMETER;
    LockedJob held(hJob);
    Job* j = held.get();
    if (j == nullptr) return ASM_ERR_NO_JOB;
    if (const QRV_RESULT r = CheckJob(j, hJob); r != 0) return r;
    ASM_JobStatus status = j->status;
    if (j->inWork) status.State = ASM_STATE_ACTIVE;
    memcpy(pStatus, &status, sizeof(status));
    return 0;
}

QRV_RESULT ASM_JobSetState(QRV_HANDLE hJob, ASM_JobStatus status) {
    LockedJob held(hJob);
    Job* j = held.get();
    if (j == nullptr) return ASM_ERR_NO_JOB;
    if (!j->open) return ASM_ERR_NO_JOB;
    j->status = status;
    return 0;
}

QRV_RESULT ASM_JobExecQueue() { return qrvasyncman::Pass(); }

RTS_UI16 ASM_GetSupplierVersion(RTS_BOOL) { return ASM_SUPPLIER_VERSION; }

// ---------------------------------------------------------------------------------------------
// IEC memory of a job

namespace {

QRV_RESULT Copy(QRV_HANDLE hJob, void* pDest, const void* pSource, RTS_SIZE size) {
    LockedJob held(hJob);
    Job* j = held.get();
    if (j == nullptr) return ASM_ERR_NO_JOB;
    if (!j->open) return ASM_ERR_NO_JOB;
    if (!Usable(j)) return ASM_ERR_RELEASED;
    if (size == 0) return 0;
    if (pDest == nullptr || pSource == nullptr) return ASM_ERR_PARAMETER;
    memcpy(pDest, pSource, size);
    return 0;
}

}  // namespace

QRV_RESULT ASM_JobCopyIn(QRV_HANDLE hJob, void* pDest, const void* pSource, RTS_SIZE size) {
    return Copy(hJob, pDest, pSource, size);
}

QRV_RESULT ASM_JobCopyOut(QRV_HANDLE hJob, void* pDest, const void* pSource, RTS_SIZE size) {
    return Copy(hJob, pDest, pSource, size);
}

QRV_RESULT ASM_JobFinish(QRV_HANDLE hJob, QRV_RESULT code) {
    const bool ok = code == 0;
    return ASM_JobSetState(hJob, ASM_JobStatus{static_cast<RTS_UI16>(code), ok ? ASM_STATE_DONE : ASM_STATE_ERROR,
                                               static_cast<RTS_UI8>(ok ? 100 : 50), 0});
}

QRV_RESULT ASM_JobBegin(QRV_HANDLE hJob) { return ASM_JobSetState(hJob, ASM_JobStatus{0, ASM_STATE_ACTIVE, 50, 0}); }

RTS_BOOL ASM_JobMayUse(QRV_HANDLE hJob, const void* p, RTS_SIZE size) {
    LockedJob held(hJob);
    Job* j = held.get();
    if (j == nullptr) return 0;
    if (!j->open) return 0;
    if (size == 0) return 1;
    if (p == nullptr) return 0;
    if (j->app == nullptr) return 1;
    return qrvframe::ApplicationOfRange(p, size) == j->app;
}

// ---------------------------------------------------------------------------------------------
// Passes and applications

namespace qrvasyncman {

bool QueueHasJobs() {
    std::lock_guard guard(M().queueLock);
    return !M().queue.empty();
}

QRV_RESULT Pass() {
    size_t n = 0;
    {
        std::lock_guard guard(M().queueLock);
        n = M().queue.size();
    }
    if (n == 0) return ASM_ERR_QUEUE_EMPTY;
    for (size_t i = 0; i < n; ++i) {
        Job* j = nullptr;
        {
            std::lock_guard guard(M().queueLock);
            if (M().queue.empty()) break;
            j = M().queue.front();
            M().queue.pop_front();
        }
        const QRV_HANDLE h = HandleOf(j);
        ASM_WorkerDesc worker{};
        ApplicationRecord* app = nullptr;
        {
            JobLock guard(j->lock);
            const bool steppable = j->status.State == ASM_STATE_IDLE || j->status.State == ASM_STATE_ACTIVE;
            // A job some other task is stepping is not taken again: this queue reference goes.
            if (!Usable(j) || j->inWork || !steppable || j->params == nullptr || !FindWorker(j->jobId, nullptr)) {
                --j->queueRefs;
                MaybeFree(j);
                continue;
            }
            j->inWork = true;
            worker = j->worker;
            app = j->app;
        }
        QRV_RESULT r = 0;
        {
            // What the step opens is the job's application's, and what it uses must be.
            pal::OwnerScope owner(app);
            r = worker.Check != nullptr ? worker.Check(h) : 0;
            if (r == 0 && worker.Execute != nullptr) r = worker.Execute(h);
        }
        JobLock guard(j->lock);
        j->inWork = false;
        if (j->orphaned || j->closePending) {
            --j->queueRefs;
            Release(j);
            continue;
        }
        // An active job goes on behind everything queued, unless another reference of it
        // still waits in the queue and carries it on.
        if (r == 0 && j->status.State == ASM_STATE_ACTIVE && j->queueRefs == 1) {
            std::lock_guard queueGuard(M().queueLock);
            M().queue.push_back(j);
            continue;
        }
        --j->queueRefs;
        MaybeFree(j);
    }
    return 0;
}

RTS_UI32 RecordsInUse() {
    std::lock_guard guard(M().recordsLock);
    RTS_UI32 n = 0;
    for (const Job& j : M().jobs) n += j.taken ? 1 : 0;
    return n;
}

namespace {

// Record lock held: a job of the application (in its memory, or opened by its code without a
// record of its own), or one that runs a worker its code registered.
bool OfApplication(const Job& j, const ApplicationRecord* pApp) {
    return j.app == pApp || j.opener.load() == pApp || j.workerApp == pApp;
}

RTS_UI32 BusyJobsOf(const ApplicationRecord* pApp) {
    RTS_UI32 n = 0;
    for (Job& j : M().jobs) {
        JobLock guard(j.lock);
        if (j.open && !j.orphaned && OfApplication(j, pApp) && Busy(&j)) ++n;
    }
    return n;
}

}  // namespace

void WaitForApplication(ApplicationRecord* pApp) {
    const RTS_UI32 start = SysTimeGetMs();
    while (BusyJobsOf(pApp) != 0 && SysTimeGetMs() - start < ASM_APP_WAIT_MS) {
        SysTaskWaitSleep(RTS_INVALID_HANDLE, ASM_APP_WAIT_STEP_MS);
    }
}

void ReleaseApplication(ApplicationRecord* pApp) {
    WaitForApplication(pApp);
    for (Job& j : M().jobs) {
        JobLock guard(j.lock);
        // Its jobs, and the jobs of other applications that run its worker: the functions they
        // copied lie in its memory.
        if (!j.open || j.orphaned || !OfApplication(j, pApp)) continue;
        if (j.inWork) {
            // Still in its step after the wait: the step ends on the worker's own copies.
            qrvframe::Log(CMPID_CmpQRVAsyncMan, LOG_WARNING, ASM_ERR_RELEASED,
                          "Job 0x%x of a released application still runs; its results are dropped", j.jobId);
            j.orphaned = true;
            continue;
        }
        CloseLocked(&j, HandleOf(&j));
    }
    // The workers its code registered call into its memory: they go with it.
    std::lock_guard guard(M().workersLock);
    for (Worker& w : M().workers) {
        if (w.used && w.app == pApp) w = Worker{};
    }
}

void CloseIdleJobs(ApplicationRecord* pApp) {
    for (Job& j : M().jobs) {
        JobLock guard(j.lock);
        if (Usable(&j) && j.app == pApp && j.status.State == ASM_STATE_IDLE) ASM_JobClose(HandleOf(&j));
    }
}

}  // namespace qrvasyncman
