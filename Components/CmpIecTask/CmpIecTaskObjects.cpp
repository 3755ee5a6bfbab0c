// IEC task records: the task list of all applications, creation from an application's task
// description (one thread each, through the scheduler), deletion, reload, and the lookups.
//
// The list is the used list of the task pool, ordered by priority (0 first, the newest first
// among equals). Lookups and walks hold the pool's lock; the scheduler's own walks (the tick,
// the cycle ends) read its scheduling list without it, which is why a deleted record goes back
// to the pool only once no such walk can still stand on it (SchedReleaseAfterWalks).
#include "CmpIecTaskInternal.h"

#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"
#include "PalThread.h"
#include "SysExceptItf.h"
#include "SysSemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

using namespace iectask;

namespace {

constexpr RTS_UI32 kMaxIdPart = 0xFFFF;

MemPoolHandle Pool() { return S().hTaskPool.load(std::memory_order_acquire); }

IecTask* TaskOf(MemPoolBlockHeader* header) {
    return header != nullptr ? reinterpret_cast<IecTask*>(header + 1) : nullptr;
}
MemPoolBlockHeader* HeaderOf(IecTask* pTask) { return reinterpret_cast<MemPoolBlockHeader*>(pTask) - 1; }

const char* NameOf(const IecTaskDesc* pDesc) {
    return pDesc != nullptr && pDesc->pszName != nullptr ? pDesc->pszName : "unknown";
}

bool OnList(IecTask* pTask) {
    for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
        if (p == pTask) return true;
    }
    return false;
}

// A record that lives on the stack of a creation or a deletion, chained for others to see; the
// chain is guarded by the list lock. It counts as one of the thread's locks: a task's thread that
// creates or deletes a task (from the application's code) and is ended by force meanwhile ends
// once the record goes, and leaves nothing chained on a stack that is gone.
template <typename T>
class OnStack {
public:
    OnStack(const OnStack&) = delete;
    OnStack& operator=(const OnStack&) = delete;

protected:
    OnStack() { pal::ThreadLockEntered(); }
    ~OnStack() {
        {
            ListLock lock;
            for (T** pp = &s_pHead; *pp != nullptr; pp = &(*pp)->pNext_) {
                if (*pp == this) {
                    *pp = pNext_;
                    break;
                }
            }
        }
        pal::ThreadLockLeft();
    }
    // Under the list lock.
    void Link() {
        pNext_ = s_pHead;
        s_pHead = static_cast<T*>(this);
    }
    static const T* Head() { return s_pHead; }
    const T* Next() const { return pNext_; }

private:
    static inline T* s_pHead = nullptr;
    T* pNext_ = nullptr;
};

// The id of a task being created, from the choice of its index until its record is on the
// list: two creations for one application at once never choose the same index.
class IdReservation : public OnStack<IdReservation> {
public:
    explicit IdReservation(ApplicationRecord* pApp) : pApp_(pApp) {
        ListLock lock;
        id_ = IecTaskCalculateId(pApp, FreeIndex(pApp), nullptr);
        Link();
    }
    RTS_UI32 Id() const { return id_; }

private:
    static bool InUse(ApplicationRecord* pApp, RTS_UI32 id) {
        for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
            if (p->pApp == pApp && p->Id == id) return true;
        }
        for (const IdReservation* r = Head(); r != nullptr; r = r->Next()) {
            if (r->pApp_ == pApp && r->id_ == id) return true;
        }
        return false;
    }
    // The lowest index that the application's tasks, and the ones being created for it, leave
    // free (without creations at the same time: at most the number of all tasks).
    static RTS_UI32 FreeIndex(ApplicationRecord* pApp) {
        RTS_UI32 index = 0;
        while (index < kMaxIdPart && InUse(pApp, IecTaskCalculateId(pApp, index, nullptr))) ++index;
        return index;
    }

    ApplicationRecord* pApp_;
    RTS_UI32 id_ = 0;
};

// A deletion under way, from its claim of the task until the task is given back or listed again:
// the task is off the list meanwhile, and its thread or a walk of the scheduler may still use the
// description. Freeing the tasks of its application waits for it. Made under the list lock.
class DeletionUnderWay : public OnStack<DeletionUnderWay> {
public:
    explicit DeletionUnderWay(IecTask* pTask)
        : pTask_(pTask), pApp_(pTask->pApp), thread_(std::this_thread::get_id()), began_(SysTimeGetMs()) {
        Link();
    }

    // Whether another thread deletes a task of pApp (of any application for null), or pTask when
    // given. A deletion of the calling thread is left out: it cannot end while its thread waits
    // here. Under the list lock.
    static bool ByOtherThread(ApplicationRecord* pApp, const IecTask* pTask = nullptr) {
        return Find(pApp, pTask, false);
    }
    // When the oldest of the deletions by other threads that still wait for their task's thread
    // (of pApp, or of any application for null) began; none when there is no such deletion.
    // Under the list lock.
    static std::optional<RTS_UI32> EndingThreadByOtherThreadSince(ApplicationRecord* pApp) {
        std::optional<RTS_UI32> since;
        for (const DeletionUnderWay* d = Head(); d != nullptr; d = d->Next()) {
            if (Matches(d, pApp, nullptr, true) && (!since || static_cast<RTS_I32>(d->began_ - *since) < 0)) {
                since = d->began_;
            }
        }
        return since;
    }
    // Whether any thread, the calling one included, deletes a task of pApp. Under the list lock.
    static bool Any(ApplicationRecord* pApp) {
        for (const DeletionUnderWay* d = Head(); d != nullptr; d = d->Next()) {
            if (d->pApp_ == pApp) return true;
        }
        return false;
    }

    // Past the wait for the thread; only the walks are waited for (a bounded wait) from here on.
    void ThreadEnded() { threadEnded_.store(true); }

private:
    static bool Matches(const DeletionUnderWay* d, ApplicationRecord* pApp, const IecTask* pTask, bool endingThread) {
        return (pApp == nullptr || d->pApp_ == pApp) && (pTask == nullptr || d->pTask_ == pTask) &&
               d->thread_ != std::this_thread::get_id() && !(endingThread && d->threadEnded_.load());
    }
    static bool Find(ApplicationRecord* pApp, const IecTask* pTask, bool endingThread) {
        for (const DeletionUnderWay* d = Head(); d != nullptr; d = d->Next()) {
            if (Matches(d, pApp, pTask, endingThread)) return true;
        }
        return false;
    }

    const IecTask* pTask_;
    ApplicationRecord* pApp_;
    std::thread::id thread_;
    RTS_UI32 began_;
    std::atomic<bool> threadEnded_{false};
};

// How long freeing tasks waits for the thread of a task that another thread deletes: about as
// long as its own deletion of that task would wait for the thread, and never less than the
// shortest wait of a deletion, so that a short time-out does not give up on one that is ending.
RTS_UI32 ThreadWaitMs(RTS_I32 iTimeout) {
    if (iTimeout == IECTASK_TIMEOUT_DEFAULT) return SCHED_REMOVE_TIMEOUT_MAX_MS;
    return std::max<RTS_UI32>(static_cast<RTS_UI32>(iTimeout), SCHED_REMOVE_TIMEOUT_MIN_MS);
}

// Links the record in front of the first task of equal or lower priority (higher number).
void LinkByPriority(IecTask* pTask) {
    IecTask* previous = nullptr;
    for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
        if (p->pDesc->Priority >= pTask->pDesc->Priority) break;
        previous = p;
    }
    MemPoolInsertUsedBlock(previous, pTask);
}

// A negative priority is refused with the others: added to the offset of the real-time class it
// would put the task's thread among the runtime's own threads, over the tick and the watchdog.
bool DescriptionValid(const IecTaskDesc* pDesc) {
    return pDesc->Version <= IEC_TASK_DESC_VERSION_MAX && pDesc->Priority >= 0 &&
           pDesc->Priority <= IECTASK_MAX_PRIORITY &&
           pDesc->Kind <= IEC_TASK_KIND_MAX && pDesc->Watchdog <= 1 && pDesc->Profiling <= 1 &&
           pDesc->pfCode != nullptr && pDesc->pszName != nullptr;
}

// A record taken back once the scheduler's walks are past it.
void ReleaseRecord(void* pRecord) {
    MemPoolPutBlock(pRecord);
}

IecTask* Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return InvalidTask();
}

}  // namespace

namespace iectask {

ListLock::ListLock() {
    if (Pool() != RTS_INVALID_HANDLE) MemPoolLock(Pool());
}

ListLock::~ListLock() {
    if (Pool() != RTS_INVALID_HANDLE) MemPoolUnlock(Pool());
}

IecTask* FirstTask() {
    MemPoolHandle pool = Pool();
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    return TaskOf(__atomic_load_n(&static_cast<PoolHeader*>(pool)->pUsedHead, __ATOMIC_ACQUIRE));
}

IecTask* NextTask(IecTask* pTask) { return TaskOf(__atomic_load_n(&HeaderOf(pTask)->pNext, __ATOMIC_ACQUIRE)); }

bool IsCreated(const IecTask* pTask) {
    if (!IsTaskHandle(pTask)) return false;
    for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
        if (p == pTask) return p->pDesc != nullptr && IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED);
    }
    return false;
}

bool TasksOfAppRemain(ApplicationRecord* pApp) {
    for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
        if (p->pApp == pApp) return true;
    }
    return DeletionUnderWay::Any(pApp);
}

IecTask* Listed(IecTask* hTask) {
    ListLock lock;
    for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
        if (p == hTask) return hTask;
    }
    return InvalidTask();
}

RTS_RESULT CreateTaskPool() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(IecTask), sizeof(s.taskPoolMemory), s.taskPoolMemory, &result);
    if (pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    s.hTaskPool.store(pool, std::memory_order_release);
    return ERR_OK;
}

void DeleteTaskPool() {
    MemPoolHandle pool = S().hTaskPool.exchange(RTS_INVALID_HANDLE);
    if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, CMPIECTASK_NAME);
}

void RaiseConfigError() {
    SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_IEC_TASK_CONFIG_ERROR, SYSEXCEPT_MAPPING_NONE,
                               SysCpuContext{});
}

}  // namespace iectask

// ---------------------------------------------------------------------------------------------
// Setting up an application's tasks

extern "C" void __sys__setup__tasks(IecTaskList* pList) {
    const char* name = pList != nullptr ? pList->pszApplication : nullptr;
    ApplicationRecord* pApp = name != nullptr ? AppFindApplicationByName(name, nullptr) : nullptr;
    if (pApp == nullptr) {
        Log(LOG_ERROR, 2, 1, "No application [<app>%s</app>] found for __sys__setup__tasks",
            name != nullptr ? name : "unknown");
        RaiseConfigError();
        return;
    }
    AppResetOperatingState(pApp, OS_TASK_CREATION_FAILED);
    CreateSection(pApp);
    IecTaskDisableSchedulingAll(pApp, InvalidTask());
    IecFreeTasks(pApp);

    bool failed = false;
    const RTS_I16 count = pList->NumTasks;
    for (RTS_I16 i = 0; i < count && pList->ppTaskDesc != nullptr; ++i) {
        IecTaskDesc* pDesc = pList->ppTaskDesc[i];
        if (pDesc != nullptr && pDesc->NumJitterDistributions > 0 && pDesc->pJitterDistribution != nullptr &&
            pDesc->pJitterDistribution[0].wLimit == 0) {
            for (RTS_UI16 k = 0; k < pDesc->NumJitterDistributions; ++k) {
                pDesc->pJitterDistribution[k].wLimit = static_cast<RTS_UI16>(IECTASK_JITTER_STEP_US * (k + 1u));
            }
        }
        RTS_RESULT result = ERR_FAILED;
        IecTask* pTask = IecTaskCreate(pApp, pDesc, &result);
        if (!IsTaskHandle(pTask) || result != ERR_OK) {
            Log(LOG_EXCEPTION, result != ERR_OK ? result : ERR_FAILED, 2,
                "Creating Iec task failed: App=[<app>%s</app>], Task=[<task>%s</task>]", pApp->szName, NameOf(pDesc));
            AppExceptionHandler(pApp, RTSEXCPT_IEC_TASK_CONFIG_ERROR, nullptr);
            AppSetOperatingState(pApp, OS_TASK_CREATION_FAILED);
            failed = true;
            continue;
        }
        pTask->hSelf = pTask;
    }
    if (failed) {
        // The tasks stay unscheduled; the section taken above is not kept for them.
        if (!HasOpState(pApp, OS_RESET)) IecTaskLeaveExclusiveSection2(pApp);
        return;
    }
    const RTS_RESULT result = IecTaskEnableSchedulingAll(pApp);
    if (result != ERR_OK) {
        Log(LOG_EXCEPTION, result, 2, "Creating Iec task(s) finally failed: App=[<app>%s</app>]", pApp->szName);
        AppExceptionHandler(pApp, RTSEXCPT_IEC_TASK_CONFIG_ERROR, nullptr);
        AppSetOperatingState(pApp, OS_TASK_CREATION_FAILED);
    }
}

// ---------------------------------------------------------------------------------------------
// Creation and deletion

IecTask* IecTaskCreate(ApplicationRecord* pApp, IecTaskDesc* pDesc, RTS_RESULT* pResult) {
    if (pApp == nullptr || pDesc == nullptr) return Fail(pResult, ERR_PARAMETER);
    if (!DescriptionValid(pDesc)) {
        RaiseConfigError();
        return Fail(pResult, ERR_FAILED);
    }
    MemPoolHandle pool = Pool();
    if (pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_FAILED);
    if (pApp->Id > kMaxIdPart) return Fail(pResult, ERR_PARAMETER);
    void* block = MemPoolGetBlock(pool, nullptr);
    if (block == nullptr) {
        if (MemPoolExtendDynamic(pool, CMPIECTASK_NAME, 1) != ERR_OK) return Fail(pResult, ERR_NO_MEMORY);
        block = MemPoolGetBlock(pool, nullptr);
        if (block == nullptr) return Fail(pResult, ERR_FAILED);
    }
    auto* pTask = static_cast<IecTask*>(block);
    memset(pTask, 0, sizeof(*pTask));
    const IdReservation reservation(pApp);
    pTask->Id = reservation.Id();
    pTask->hSelf = InvalidTask();
    pTask->hSchedTask = InvalidSchedTask();
    pTask->pApp = pApp;
    pTask->pDesc = pDesc;
    pTask->hSlotPool = RTS_INVALID_HANDLE;
    pTask->hTaskLock = RTS_INVALID_HANDLE;
    __atomic_store_n(&pDesc->State, static_cast<RTS_UI16>(0), __ATOMIC_SEQ_CST);
    CreateSection(pApp);
    IecDescSetState(pDesc, IEC_TASK_STATE_WATCHDOG_ALLOWED | IEC_TASK_STATE_APP_NOT_RUNNING);
    pTask->RestartTiming = 0;
    if (pDesc->WatchdogSensitivity == 0) pDesc->WatchdogSensitivity = 1;

    RTS_RESULT result = ERR_FAILED;
    SchedTask* hSchedTask = SchedAddTask(pTask, &result);
    if (!IsSchedHandle(hSchedTask) || result != ERR_OK) {
        MemPoolPutBlock(pTask);
        return Fail(pResult, ERR_FAILED);
    }
    pTask->hSchedTask = hSchedTask;
    S().taskCount.fetch_add(1);
    const char* visu = S().settings.visuTask;
    if (visu[0] != '\0' && strcmp(pDesc->pszName, visu) == 0) IecTaskSetFlags(pTask, IECTASK_FLAG_VISU);
    IecDescSetState(pDesc, IEC_TASK_STATE_CREATED);
    // Before the link: whoever finds the task from then on (the creation event's handlers, a
    // registration of slot callbacks for every task) changes its slot callbacks under this lock.
    pTask->hTaskLock = SysSemCreate(nullptr);
    {
        ListLock lock;
        LinkByPriority(pTask);
    }
    PostTaskEvent(IECTASKEVT_TASK_CREATED, pTask);
    RtsSetResult(pResult, ERR_OK);
    return pTask;
}

RTS_RESULT IecTaskDelete(IecTask* hTask) { return IecTaskDelete2(hTask, IECTASK_TIMEOUT_DEFAULT); }

RTS_RESULT IecTaskDelete2(IecTask* hTask, RTS_I32 iTimeout) {
    if (!IsTaskHandle(hTask) || iTimeout == -1) return ERR_PARAMETER;
    ApplicationRecord* const pApp = hTask->pApp;
    std::optional<DeletionUnderWay> underWay;
    {
        // One deletion per task: a second one that comes while the first runs (from the event
        // below, an application's own deletion, the deletion of its application) is refused
        // rather than giving the record back twice.
        ListLock lock;
        if (!OnList(hTask) || (IecTaskSetFlags(hTask, IECTASK_FLAG_DELETING) & IECTASK_FLAG_DELETING) != 0) {
            return ERR_PARAMETER;
        }
        underWay.emplace(hTask);
    }
    PostTaskEvent(IECTASKEVT_TASK_DELETED, hTask);
    {
        ListLock lock;
        IecDescClearState(hTask->pDesc, IEC_TASK_STATE_CREATED);
        MemPoolRemoveUsedBlock(hTask);
    }
    // The scheduler's record may be gone already (the scheduler ends before the tasks at exit).
    SchedTask* hSchedTask = hTask->hSchedTask;
    const RTS_RESULT result = IsSchedHandle(hSchedTask) ? SchedRemoveTask2(hSchedTask, iTimeout) : ERR_OK;
    underWay->ThreadEnded();
    if (result != ERR_OK) {
        // The thread could not be ended: the task stays, at the end of the list.
        ListLock lock;
        IecDescSetState(hTask->pDesc, IEC_TASK_STATE_CREATED);
        MemPoolAppendUsedBlock(hTask);
        IecTaskClearFlags(hTask, IECTASK_FLAG_DELETING);
        return result;
    }
    hTask->hSchedTask = InvalidSchedTask();
    DeleteSlotPool(hTask);
    if (hTask->hTaskLock != RTS_INVALID_HANDLE) SysSemDelete(hTask->hTaskLock);
    hTask->hTaskLock = RTS_INVALID_HANDLE;
    S().taskCount.fetch_sub(1);
    SchedReleaseAfterWalks(hTask, ReleaseRecord);
    // The caller gives the description's memory back next (a download, a reset, a deletion): a
    // walk that stood on the task must have ended by then, however long it takes.
    SchedWaitForWalks();
    {
        // The deletion ends here; whoever waits for it (freeing the tasks, and then the deletion
        // of the application) sees it end only once the section of a deleted application has
        // gone with its last task.
        ListLock lock;
        underWay.reset();
        SectionTaskGone(pApp);
    }
    return ERR_OK;
}

RTS_RESULT IecFreeTasks(ApplicationRecord* pApp) { return IecFreeTasks2(pApp, IECTASK_TIMEOUT_DEFAULT); }

RTS_RESULT IecFreeTasks2(ApplicationRecord* pApp, RTS_I32 iTimeout) {
    if (Pool() == RTS_INVALID_HANDLE) return ERR_FAILED;
    // The walk starts at the head again after every deletion; tasks whose deletion failed are
    // passed over. The list lock is not held while a task's thread is ended: the thread may
    // need it to finish its cycle. Tasks that another thread deletes meanwhile are waited for:
    // the caller gives the application's memory back next. That deletion's thread may wait for
    // something the caller holds (the application's section): past the time the caller's own
    // deletion would wait for the thread, the caller is told to keep the memory.
    std::vector<IecTask*> failedTasks;
    RTS_RESULT first = ERR_OK;
    const RTS_UI32 threadWaitMs = ThreadWaitMs(iTimeout);
    // When the freeing began to wait for deletions of other threads (while waiting).
    RTS_UI32 waitStart = 0;
    bool waiting = false;
    for (;;) {
        IecTask* next = nullptr;
        bool underWay = false;
        {
            ListLock lock;
            for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
                if (p->pDesc == nullptr || (pApp != nullptr && p->pApp != pApp)) continue;
                if (DeletionUnderWay::ByOtherThread(p->pApp, p)) {
                    underWay = true;
                    continue;
                }
                bool skipped = false;
                for (IecTask* f : failedTasks) skipped = skipped || f == p;
                if (!skipped) {
                    next = p;
                    break;
                }
            }
            underWay = next == nullptr && (underWay || DeletionUnderWay::ByOtherThread(pApp));
            // Each deletion of another thread gets the whole time, counted from when it began or
            // from when the freeing began to wait, whichever came later: one that begins while
            // another is still waited for, or after that wait has ended, is not given up early.
            const std::optional<RTS_UI32> since = DeletionUnderWay::EndingThreadByOtherThreadSince(pApp);
            if (!since) {
                waiting = false;
            } else if (underWay) {
                const RTS_UI32 now = SysTimeGetMs();
                if (!waiting) waitStart = now;
                waiting = true;
                const RTS_UI32 from = static_cast<RTS_I32>(*since - waitStart) > 0 ? *since : waitStart;
                if (now - from >= threadWaitMs) {
                    Log(LOG_ERROR, ERR_TIMEOUT, 5,
                        "Freeing the tasks stops waiting for a deletion whose task's thread has not ended; the "
                        "application's memory is kept");
                    return ERR_TIMEOUT;
                }
            }
        }
        if (underWay) {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
            continue;
        }
        if (next == nullptr) break;
        const RTS_RESULT result = IecTaskDelete2(next->hSelf != InvalidTask() ? next->hSelf : next, iTimeout);
        if (result != ERR_OK) {
            if (first == ERR_OK) first = result;
            failedTasks.push_back(next);
        }
    }
    return first;
}

IecTask* IecTaskReload(IecTask* hTask, RTS_I32 iTimeout, RTS_RESULT* pResult) {
    if (!IsTaskHandle(hTask) || iTimeout == -1) return Fail(pResult, ERR_PARAMETER);
    std::vector<IecSlotCallback> slots;
    try {
        slots.resize(CountSlotCallbacks(hTask));
    } catch (const std::bad_alloc&) {
        return Fail(pResult, ERR_NO_MEMORY);
    }
    slots.resize(CopySlotCallbacks(hTask, slots.data(), static_cast<RTS_UI32>(slots.size())));
    IecTask copy = *hTask;
    const RTS_RESULT deleted = IecTaskDelete2(hTask, iTimeout);
    if (deleted != ERR_OK) return Fail(pResult, deleted);
    PostTaskEvent(IECTASKEVT_RELOAD, &copy);

    RTS_RESULT result = ERR_FAILED;
    IecTask* pTask = IecTaskCreate(copy.pApp, copy.pDesc, &result);
    if (IsTaskHandle(pTask) && result == ERR_OK) {
        pTask->hSelf = pTask;
        // Registered in reverse, so that the list keeps its order (new entries go to the head).
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
            IecTaskRegisterSlotCallback(pTask, it->Slot, it->pfCallback, it->IsIec);
        }
        if (!HasOpState(copy.pApp, OS_RESET)) {
            result = IecTaskEnableScheduling(pTask);
            SchedStart(copy.pApp);
        }
    }
    RtsSetResult(pResult, result);
    return IsTaskHandle(pTask) ? pTask : InvalidTask();
}

RTS_UI32 IecTaskCalculateId(ApplicationRecord* pApp, RTS_UI32 ulIndex, RTS_RESULT* pResult) {
    if (pApp == nullptr || pApp->Id > kMaxIdPart || ulIndex > kMaxIdPart) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0xFFFFFFFFu;
    }
    RtsSetResult(pResult, ERR_OK);
    return (pApp->Id << 16) + ulIndex;
}

// ---------------------------------------------------------------------------------------------
// Lookups

IecTask* IecTaskGetByIndex(ApplicationRecord* pApp, RTS_UI32 ulIndex, RTS_RESULT* pResult) {
    if (pApp == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    if (Pool() == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    RTS_RESULT idResult = ERR_FAILED;
    const RTS_UI32 id = IecTaskCalculateId(pApp, ulIndex, &idResult);
    if (idResult == ERR_OK) {
        ListLock lock;
        for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
            if (p->pApp == pApp && p->Id == id) {
                RtsSetResult(pResult, ERR_OK);
                return p;
            }
        }
    }
    RtsSetResult(pResult, ERR_PARAMETER);
    return nullptr;
}

IecTask* IecTaskGetHandleByIndex(ApplicationRecord* pApp, RTS_UI32 ulIndex, RTS_RESULT* pResult) {
    IecTask* pTask = IecTaskGetByIndex(pApp, ulIndex, pResult);
    return pTask != nullptr ? pTask : InvalidTask();
}

IecTask* IecTaskGetById(ApplicationRecord* pApp, RTS_UI32 ulId, RTS_RESULT* pResult) {
    if (Pool() == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    if (pApp != nullptr) {
        ListLock lock;
        for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
            if (p->pApp == pApp && p->Id == ulId) {
                RtsSetResult(pResult, ERR_OK);
                return p;
            }
        }
    }
    RtsSetResult(pResult, ERR_PARAMETER);
    return nullptr;
}

RTS_I32 IecTaskGetNumOfTasks(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (Pool() == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_FAILED);
        return 0;
    }
    RTS_I32 count = 0;
    ForEachTask(pApp, [&count](IecTask*) { ++count; });
    RtsSetResult(pResult, ERR_OK);
    return pApp != nullptr ? count : 0;
}

namespace {

// The first created task of pApp behind `after` (from the head when null).
IecTask* CreatedAfter(ApplicationRecord* pApp, IecTask* after, RTS_RESULT* pResult) {
    ListLock lock;
    IecTask* p = FirstTask();
    if (after != nullptr) {
        while (p != nullptr && p != after) p = NextTask(p);
        if (p == nullptr) return Fail(pResult, ERR_PARAMETER);
        p = NextTask(p);
    }
    for (; p != nullptr; p = NextTask(p)) {
        if (p->pApp == pApp && IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED)) {
            RtsSetResult(pResult, ERR_OK);
            return p;
        }
    }
    return Fail(pResult, ERR_NO_OBJECT);
}

}  // namespace

namespace {
std::atomic<PFIecTaskHandedOutHook> s_handedOutHook{nullptr};

IecTask* HandOut(IecTask* pTask) {
    if (PFIecTaskHandedOutHook hook = s_handedOutHook.load(); hook != nullptr && IsTaskHandle(pTask)) hook(pTask);
    return pTask;
}
}  // namespace

IecTask* IecTaskGetFirst2(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (pApp == nullptr) return Fail(pResult, ERR_PARAMETER);
    if (Pool() == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    return HandOut(CreatedAfter(pApp, nullptr, pResult));
}

IecTask* IecTaskGetNext2(ApplicationRecord* pApp, IecTask* hTask, RTS_RESULT* pResult) {
    if (pApp == nullptr || !IsTaskHandle(hTask)) return Fail(pResult, ERR_PARAMETER);
    if (Pool() == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    return HandOut(CreatedAfter(pApp, hTask, pResult));
}

IecTask* IecTaskFind(ApplicationRecord* pApp, PFIecTaskMatch pfMatch, void* pContext, RTS_RESULT* pResult) {
    if (pApp == nullptr || pfMatch == nullptr) return Fail(pResult, ERR_PARAMETER);
    if (Pool() == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    IecTask* found = nullptr;
    {
        ListLock lock;
        for (IecTask* p = FirstTask(); p != nullptr && found == nullptr; p = NextTask(p)) {
            if (p->pApp == pApp && IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED) && pfMatch(p, pContext) != 0) {
                found = p;
            }
        }
    }
    if (found == nullptr) return Fail(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return HandOut(found);
}

void IecTaskSetHandedOutHookForTest(PFIecTaskHandedOutHook pfHook) { s_handedOutHook.store(pfHook); }

IecTask* IecTaskGetFirst(const char* pszAppName, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = pszAppName != nullptr ? AppFindApplicationByName(pszAppName, &result) : nullptr;
    if (pApp == nullptr) return Fail(pResult, pszAppName != nullptr ? result : ERR_PARAMETER);
    return IecTaskGetFirst2(pApp, pResult);
}

IecTask* IecTaskGetNext(const char* pszAppName, IecTask* hTask, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = pszAppName != nullptr ? AppFindApplicationByName(pszAppName, &result) : nullptr;
    if (pApp == nullptr) return Fail(pResult, pszAppName != nullptr ? result : ERR_PARAMETER);
    return IecTaskGetNext2(pApp, hTask, pResult);
}

IecTask* IecTaskGetHandle(const char* pszAppName, const char* pszTaskName, RTS_RESULT* pResult) {
    if (pszAppName == nullptr || pszTaskName == nullptr) return Fail(pResult, ERR_PARAMETER);
    ApplicationRecord* pApp = AppFindApplicationByName(pszAppName, nullptr);
    if (pApp != nullptr) {
        ListLock lock;
        for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
            if (p->pApp == pApp && p->pDesc->pszName != nullptr && strcmp(p->pDesc->pszName, pszTaskName) == 0) {
                RtsSetResult(pResult, ERR_OK);
                return p;
            }
        }
    }
    return Fail(pResult, ERR_FAILED);
}

IecTask* IecTaskGetDesc(IecTask* hTask) { return IsTaskHandle(hTask) ? hTask : nullptr; }

IecTask* IecTaskGetCurrent(RTS_RESULT* pResult) {
    IecTask* pTask = nullptr;
    SchedTask* hSchedTask = SchedGetCurrentTask(&pTask, nullptr);
    if (!IsSchedHandle(hSchedTask) || !IsTaskHandle(pTask)) return Fail(pResult, ERR_FAILED);
    RtsSetResult(pResult, ERR_OK);
    return pTask;
}
