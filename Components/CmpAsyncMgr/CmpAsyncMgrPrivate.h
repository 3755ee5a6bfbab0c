// Shared inside CmpAsyncMgr: the job and worker records, their pools and locks, and the
// executors (CmpAsyncMgrRun.cpp).
//
// Lock order: the worker pool's lock before the job pool's lock, and the event manager's lock
// before both (a post by event id holds it while the event jobs run): no call into the event
// manager under the job lock (see JobLock). No lock is held while a job runs, so a job may queue,
// remove or kill other jobs.
#pragma once

#include "CMHashTableItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "IecOutsideCall.h"
#include "SysEventItf.h"

#include <atomic>
#include <vector>

namespace asyncmgr {

inline constexpr const char* kOwner = "CmpAsyncMgr";
inline constexpr RTS_UI32 kStaticJobs = 10;
inline constexpr RTS_UI32 kStaticWorkers = 10;
inline constexpr RTS_UI32 kHashBuckets = 20;

// One queued or running job (from the job pool; callers see only its handle).
struct AsyncJob {
    PFASYNCJOB pfJob;
    void* pParam;
    void* pInstance;
    RTS_UI32* pState;
    RTS_UI32 iecJob;
    RTS_UI32 type;
    RTS_UI32 timeoutMs;
    void* pTypeInfo;
    RTS_UI32 returnValue;
    RTS_UI32 startMs;  // SysTimeGetMs at queueing when timeoutMs is set, else 0
    PFASYNCJOBEXCEPTIONCALLBACK pfExceptionCallback;
    PFASYNCJOBEXCEPTIONCALLBACK2 pfJobExceptionCallback;
    RTS_UI32 hJob;
    CMHashEntry hashEntry;  // the job hash table's entry for hJob
    RTS_UI32 state;
    // Type 1: the event this job opened (every job opens it, and closes it when it goes).
    RTS_HANDLE hEvent;
    // Set by the worker's thread while it runs the job's IEC code inside the call that its
    // application counts: the application to release that call for when the thread is killed.
    ApplicationRecord* pCountedApp;
};

// A worker task (from the worker pool).
struct AsyncWorker {
    SysTaskHandle hTask;
    SysEventHandle hEvent;  // auto-reset: wakes the worker
    RTS_UI32 priority;
    RTS_UI32 endAfterJob;
    char name[ASYNC_WORKER_NAME_SIZE];  // the info's task name; empty when it had none
    // Set under the worker lock by whoever takes the record off the worker list to release it:
    // the worker's own body when it ends after a job, or a releaser (exit, kill), which then
    // also stops the task. The record is released exactly once, by that one. A releaser that
    // could not stop the task gives the record back to the body (kWorkerGivenUp), unless the
    // body has already left it (kWorkerLeft).
    RTS_UI32 claimed;
};

typedef RTS_HANDLE (*PF_APP_BY_AREA_ADDRESS)(void* pAddress, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_SCHED_WAIT_SLEEP)(RTS_UI64* pullMicroseconds);
typedef void (*PF_APP_LEAVE_OUTSIDE_CALL)(ApplicationRecord* pApp);

struct State {
    std::atomic<MemPoolHandle> jobPool{RTS_INVALID_HANDLE};
    std::atomic<MemPoolHashTableHandle> jobTable{RTS_INVALID_HANDLE};
    std::atomic<MemPoolHandle> workerPool{RTS_INVALID_HANDLE};
    std::atomic<RTS_UI32> defaultIecPriority{CMPASYNCMGR_DEFAULT_TASK_PRIORITY_IEC};
    std::atomic<PF_APP_BY_AREA_ADDRESS> appByArea{nullptr};
    std::atomic<PF_SCHED_WAIT_SLEEP> schedWaitSleep{nullptr};
    // Workers that took themselves off the worker list to end and whose threads are still
    // inside SysTask (until their SysTaskEnd has returned): the exit waits for them.
    std::atomic<RTS_UI32> leaving{0};
    // Tests: called by a worker that ends after its job, once it counts as leaving.
    std::atomic<void (*)()> leavingSeam{nullptr};
    // Workers whose task the exit could not stop: their bodies are still in a job, and release
    // their records themselves when they come out. The pools stay while there are any.
    std::atomic<RTS_UI32> givenUp{0};
    // IEC jobs run as calls into their application (its removal waits for them).
    ieccall::OutsideCall iecCall;
    // Whether the IEC task layer counts those calls, and how a killed worker's count is given back.
    std::atomic<PF_APP_LEAVE_OUTSIDE_CALL> leaveOutsideCall{nullptr};
};
State& S();

// A pool's lock, held while it lives (nothing when the pool is gone).
class PoolLock {
public:
    explicit PoolLock(const std::atomic<MemPoolHandle>& pool) : pool_(pool.load(std::memory_order_acquire)) {
        locked_ = pool_ != RTS_INVALID_HANDLE && MemPoolLock(pool_) == ERR_OK;
    }
    ~PoolLock() {
        if (locked_) MemPoolUnlock(pool_);
    }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
    MemPoolHandle pool() const { return pool_; }

private:
    MemPoolHandle pool_;
    bool locked_ = false;
};

// The job pool's lock, for the scopes that may remove jobs. A post by event id holds the event
// manager's lock while it calls AsyncEventJobCallback, which takes the job lock: so nothing calls
// into the event manager under the job lock. What a removal leaves to do there (close the event
// the job opened, give up the event's registration with its last job) is done once the lock is
// let go.
class JobLock {
public:
    JobLock();
    ~JobLock();
    JobLock(const JobLock&) = delete;
    JobLock& operator=(const JobLock&) = delete;
    MemPoolHandle pool() const { return pool_; }
    // A removed job's open of this event, dealt with after the lock.
    void ReleaseEventAfterwards(RTS_HANDLE hEvent) { events_.push_back(hEvent); }

private:
    MemPoolHandle pool_;
    bool locked_ = false;
    std::vector<RTS_HANDLE> events_;
};

// Walks of a pool's used list (the pool's lock held).
template <typename T>
T* FirstOf(MemPoolHandle pool) {
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    MemPoolBlockHeader* header = static_cast<PoolHeader*>(pool)->pUsedHead;
    return header != nullptr ? reinterpret_cast<T*>(header + 1) : nullptr;
}
template <typename T>
T* NextOf(T* block) {
    MemPoolBlockHeader* header = (reinterpret_cast<MemPoolBlockHeader*>(block) - 1)->pNext;
    return header != nullptr ? reinterpret_cast<T*>(header + 1) : nullptr;
}

inline AsyncJobHandle HandleOf(RTS_UI32 key) { return reinterpret_cast<AsyncJobHandle>(static_cast<RTS_UINTPTR>(key)); }
// The hash key of a handle; MEMPOOL_INVALID_KEY for one that cannot name a job.
inline RTS_UI32 KeyOf(AsyncJobHandle hJob) {
    const auto value = reinterpret_cast<RTS_UINTPTR>(hJob);
    return value == 0 || value >= MEMPOOL_INVALID_KEY ? MEMPOOL_INVALID_KEY : static_cast<RTS_UI32>(value);
}

// --- jobs (job lock held) ----------------------------------------------------------------------
// The state of a record from the moment its handle exists until it is on the job list: its
// handle names no job yet (callers see state 0 through pState meanwhile).
constexpr RTS_UI32 kJobBeingQueued = 0xFFFFFFFFu;
// A queued, running or finished job by its handle; null for one that is still being queued.
AsyncJob* FindJob(RTS_UI32 key);
// Puts a job that is being queued on the job list; from then on its handle names it.
void ListJob(AsyncJob* pJob);
void SetState(AsyncJob* pJob, RTS_UI32 state);
// Removes a job from the table and the list and releases its record; a queued job gets state 6
// first. Plain form: ERR_FAILED for a job that is not queued; forced form: ERR_PENDING for a
// running one. A type-1 job's event is closed, and its registration goes with the last job
// waiting for it, once the lock is let go.
RTS_RESULT RemoveJob(JobLock& lock, AsyncJob* pJob, bool bForced);
// Takes a job out of the table and the list and releases its record, whatever its state; its
// event as in RemoveJob.
void ForgetJob(JobLock& lock, AsyncJob* pJob);
// Releases a record that never entered the job list.
void DiscardJob(AsyncJob* pJob);

// --- executors (CmpAsyncMgrRun.cpp) ------------------------------------------------------------
// Runs a queued job on the calling thread: ERR_PARAMETER when it is gone, ERR_NOT_INITIALIZED
// when it is not queued.
RTS_RESULT RunJob(RTS_UI32 key);
RTS_UI32 AsyncWorkerTask(SysTaskEntryParam* pParam);
RTS_RESULT AsyncWorkerExceptionHandler(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                       RTS_UINTPTR ulSP);
void AsyncEventJobCallback(EventParameter* pEventParam);
void RunHookJobs(RTS_UI32 ulHook);
// Releases a worker record that the caller has claimed; with bKill its task is destroyed, else
// asked to end and terminated after ASYNC_WORKER_EXIT_TIMEOUT_MS. false when the task could not
// be stopped (the record is kept for its thread).
// The values of AsyncWorker::claimed besides 0 (on the worker list).
constexpr RTS_UI32 kWorkerClaimed = 1;
constexpr RTS_UI32 kWorkerGivenUp = 2;
constexpr RTS_UI32 kWorkerLeft = 3;
bool ReleaseClaimedWorker(AsyncWorker* pWorker, bool bKill);
// After a release that could not stop the task: the body releases the record when it comes out
// of its job. False when the body has already left it; the caller releases it then.
bool GiveUpClaimedWorker(AsyncWorker* pWorker);
void ReleaseWorkerRecord(AsyncWorker* pWorker);
// Takes a worker off the worker list for release (worker lock held).
void ClaimWorker(AsyncWorker* pWorker);
// Puts a claimed worker whose task could not be stopped back on the list: its body releases the
// record itself when it ends (worker lock held).
void UnclaimWorker(AsyncWorker* pWorker);

}  // namespace asyncmgr
