// Scheduler tasks: one SchedTask and one thread per IEC task, the thread's body and its wait for
// the next activation, the queries, and the external events.
//
// The scheduling list is walked without its lock by the tick and, at the end of every cycle, by
// the task threads. A walk counts itself; a record removed while any walk runs is unlinked at
// once but released (and its event deleted) only when no walk runs any more, so that a walk
// standing on it still reads its fields and its next link. Records of other components that a
// walk reaches through it (its IecTask) are released the same way (SchedReleaseAfterWalks).
#include "CmpScheduleInternal.h"

#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "PalThread.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

using namespace sched;

namespace {

constexpr RTS_UI32 kWaitForever = 0xFFFFFFFFu;
constexpr RTS_UI32 kStartPollMs = 10;
constexpr RTS_UI32 kUnknownKindSleepMs = 100;
constexpr RTS_UI32 kFreewheelDefaultLoad = 80;
constexpr RTS_UI32 kFreewheelMinUs = 1000;
constexpr RTS_UI32 kFreewheelExtraMs = 2;
constexpr RTS_UI32 kDisabledFreewheelSleepMs = 1000;

std::atomic<int> s_walkers{0};
// The walks once more, in two counts: SchedWaitForWalks moves new walks to the other count
// before it waits for one to drain, so that walks begun after it cannot keep it waiting.
std::atomic<unsigned> s_walkPhase{0};
std::atomic<int> s_phaseWalkers[2] = {0, 0};
thread_local int t_ownPhaseWalks[2] = {0, 0};
constexpr RTS_UI32 kWalkWaitNoticeMs = 1000;
// A walk that calls out (the exception task's, through the application's exception handler) could
// wait for something the removing thread holds: past this the removal goes on and says so, rather
// than the two waiting for each other for good.
constexpr RTS_UI32 kWalkWaitGiveUpMs = 60000;
std::atomic<RTS_UI32> s_walkWaitGiveUpMs{kWalkWaitGiveUpMs};
std::atomic<testing::PFWaitReturnedHook> s_waitReturnedHook{nullptr};
pal::CountedLock<std::mutex> s_retireLock;
std::atomic<RTS_UI32> s_lastSerial{0};
std::vector<std::pair<void*, void (*)(void*)>> s_retired;

MemPoolHandle TaskPool() { return S().hTaskPool.load(std::memory_order_acquire); }
MemPoolHandle ExternalPool() { return S().hExternalPool.load(std::memory_order_acquire); }

SchedTask* RecordOf(MemPoolBlockHeader* header) {
    return header != nullptr ? reinterpret_cast<SchedTask*>(header + 1) : nullptr;
}
MemPoolBlockHeader* HeaderOf(void* block) { return static_cast<MemPoolBlockHeader*>(block) - 1; }

bool WalksRunning() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return s_walkers.load(std::memory_order_seq_cst) != 0;
}

// A removed record: its event goes with it.
void ReleaseRecord(void* pRecord) {
    auto* pTask = static_cast<SchedTask*>(pRecord);
    if (IsHandle(pTask->hEvent)) SysEventDelete(pTask->hEvent);
    MemPoolPutBlock(pTask);
}


IecTaskDesc* DescOf(SchedTask* pTask) { return pTask->pIecTask->pDesc; }

// Inserts the record by priority within its application: in front of the application's first
// task of equal or lower priority, the newest first among equals; at the tail when none.
void LinkByPriority(SchedTask* pTask) {
    ApplicationRecord* pApp = pTask->pIecTask->pApp;
    const RTS_I16 priority = DescOf(pTask)->Priority;
    SchedTask* previousOfApp = nullptr;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        if (p->pIecTask == nullptr || p->pIecTask->pApp != pApp) continue;
        if (!IecDescHasState(DescOf(p), IEC_TASK_STATE_CREATED)) continue;
        if (DescOf(p)->Priority >= priority) {
            MemPoolInsertUsedBlock(previousOfApp, pTask);  // null: at the head of the whole list
            return;
        }
        previousOfApp = p;
    }
    MemPoolAppendUsedBlock(pTask);
}

SchedTask* Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return InvalidSchedTask();
}

// The Index-th record (from 0) with a created task of pApp (of any application for null).
SchedTask* ByIndex(ApplicationRecord* pApp, RTS_I32 iIndex) {
    if (iIndex < 0) return nullptr;
    ListWalk walk;
    RTS_I32 index = 0;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        if (!Listed(p, pApp)) continue;
        if (index++ == iIndex) return p;
    }
    return nullptr;
}

// --- the thread's wait --------------------------------------------------------------------------

void SleepMs(RTS_UI32 ms) { SysTaskWaitSleep(RTS_INVALID_HANDLE, ms); }

void WaitFreewheeling(SchedTask* pTask) {
    IecTask* pIecTask = pTask->pIecTask;
    const RTS_I32 cycletime = S().settings.freewheelingCycletime;
    if (cycletime == 0 && S().timeslicingMode.load() != 0) {
        // The slices pace the task; while it may not run it waits in long steps.
        while (IecTaskHasFlag(pIecTask, IECTASK_FLAG_SCHEDULING_DISABLED) &&
               IecDescHasState(pIecTask->pDesc, IEC_TASK_STATE_CREATED)) {
            SleepMs(kDisabledFreewheelSleepMs);
        }
        return;
    }
    if (cycletime < 1) {
        const RTS_UI32 load = S().settings.loadMaximum != 0 ? S().settings.loadMaximum : kFreewheelDefaultLoad;
        RTS_UI32 t = pIecTask->pDesc->LastCycleTime * (100 - load) / 100;
        t = t + t / 2;
        t = std::max(t, kFreewheelMinUs);
        SleepMs(t / 1000 + kFreewheelExtraMs);
    } else {
        SleepMs(static_cast<RTS_UI32>(cycletime) / 1000);
    }
    MeasureLoad(nullptr, false);
}

void WaitByKind(SchedTask* pTask);

void WaitCondition(SchedTask* pTask) {
    if (S().supervisor.load() == SCHED_SUPERVISOR_ID_SCHEDULE_TICK) {
        SysEventWait(pTask->hEvent, kWaitForever);
        return;
    }
    // Without the tick looking at the condition the thread polls it itself.
    const RTS_UI32 pollMs = std::max<RTS_UI32>(1, S().intervalUs.load() / 1000);
    for (;;) {
        if (SysEventWait(pTask->hEvent, pollMs) != ERR_TIMEOUT) return;
        RTS_UI64 now = 0;
        SysTimeGetUs(&now);
        if (IsTaskDue(pTask, &now, false)) {
            MeasureLoad(nullptr, false);
            return;
        }
    }
}

void WaitForActivation(SchedTask* pTask) {
    const bool timing = TimingLogOn() && S().timeslicingMode.load() == SCHED_TIMESLICING_ID_NONE;
    if (timing) TimingLog(9, "    <task>%s</task>: Task end &lt;-", DescOf(pTask)->pszName);
    WaitByKind(pTask);
    if (timing) TimingLog(10, "    <task>%s</task>: Task start-&gt;", DescOf(pTask)->pszName);
}

void WaitByKind(SchedTask* pTask) {
    if (S().settings.schedulingMode == SCHED_MODE_ID_MICROSECOND) {
        // Every cycle end looks at all tasks, between two ticks.
        RTS_UI64 now = 0;
        if (SysTimeGetUs(&now) == ERR_OK) ActivateTasks(&now, false);
    }
    switch (DescOf(pTask)->Kind) {
        case IEC_TASK_KIND_CYCLIC:
            if (!IsHandle(pTask->hEvent)) {
                CheckTaskGap(nullptr, false);
                SysTaskWaitInterval(LoadHandle(pTask->hOSTask));
                MeasureLoad(nullptr, false);
            } else {
                SysEventWait(pTask->hEvent, kWaitForever);
            }
            return;
        case IEC_TASK_KIND_EVENT:
        case IEC_TASK_KIND_STATUS:
            WaitCondition(pTask);
            return;
        case IEC_TASK_KIND_EXTERNAL_EVENT:
            SysEventWait(pTask->hEvent, kWaitForever);
            MeasureLoad(nullptr, false);
            return;
        case IEC_TASK_KIND_FREEWHEELING:
            WaitFreewheeling(pTask);
            return;
        default:
            SleepMs(kUnknownKindSleepMs);
            return;
    }
}

void MarkOutsideCode(SchedTask* pTask, bool outside) {
    __atomic_store_n(&pTask->outsideCode, outside ? 1u : 0u, __ATOMIC_SEQ_CST);
}

// The body of every IEC task's thread.
RTS_UI32 IecTaskProc(SysTaskEntryParam* p) {
    auto* pIecTask = static_cast<IecTask*>(p->pParam);
    if (pIecTask == nullptr) return 0;
    SysTaskEnter(p->hTask);
    auto exitRequested = [p] { return __atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) != 0; };
    while (!IecDescHasState(pIecTask->pDesc, IEC_TASK_STATE_CREATED) && !exitRequested()) SleepMs(kStartPollMs);
    PrefaultStack();
    while (!exitRequested()) {
        SchedTask* pTask = pIecTask->hSchedTask;
        Schedule(pTask, SCHED_OP_WAIT2);
        if (auto hook = s_waitReturnedHook.load(std::memory_order_acquire)) hook(pTask);
        // The mark goes before the exit request is read, and a removal sets the request before it
        // reads the mark: a removal that still finds the mark knows that no code runs any more.
        MarkOutsideCode(pTask, false);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (exitRequested()) {
            MarkOutsideCode(pTask, true);
            break;
        }
        if (IecTaskHasFlag(pIecTask, IECTASK_FLAG_SCHEDULING_DISABLED)) {
            IecDescClearState(pIecTask->pDesc, IEC_TASK_STATE_ACTIVATED);  // consumed without a cycle
        } else {
            IecTaskCycle(pIecTask);
        }
        MarkOutsideCode(pTask, true);
    }
    IecTaskThreadEnds();
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

}  // namespace

namespace sched {

ListWalk::ListWalk() {
    pal::ThreadLockEntered();
    phase_ = s_walkPhase.load(std::memory_order_seq_cst) & 1u;
    s_phaseWalkers[phase_].fetch_add(1, std::memory_order_seq_cst);
    ++t_ownPhaseWalks[phase_];
    s_walkers.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

ListWalk::~ListWalk() {
    s_walkers.fetch_sub(1, std::memory_order_seq_cst);
    --t_ownPhaseWalks[phase_];
    s_phaseWalkers[phase_].fetch_sub(1, std::memory_order_seq_cst);
    pal::ThreadLockLeft();
}

SchedTask* ListWalk::First() {
    MemPoolHandle pool = TaskPool();
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    return RecordOf(__atomic_load_n(&static_cast<PoolHeader*>(pool)->pUsedHead, __ATOMIC_ACQUIRE));
}

SchedTask* ListWalk::Next(SchedTask* pTask) {
    return RecordOf(__atomic_load_n(&HeaderOf(pTask)->pNext, __ATOMIC_ACQUIRE));
}

bool OnList(SchedTask* pTask) {
    if (!IsSchedHandle(pTask)) return false;
    ListWalk walk;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        if (p == pTask) return true;
    }
    return false;
}

SchedTask* CurrentTask() {
    SysTaskHandle hOSTask = RTS_INVALID_HANDLE;
    return SysTaskGetCurrent(&hOSTask) == ERR_OK ? FindTaskByOsTask(hOSTask) : nullptr;
}

ListLock::ListLock() {
    if (TaskPool() != RTS_INVALID_HANDLE) MemPoolLock(TaskPool());
}

ListLock::~ListLock() {
    if (TaskPool() != RTS_INVALID_HANDLE) MemPoolUnlock(TaskPool());
}

void ReclaimRetired() {
    std::vector<std::pair<void*, void (*)(void*)>> due;
    {
        std::lock_guard lock(s_retireLock);
        if (s_retired.empty() || WalksRunning()) return;
        due.swap(s_retired);
    }
    for (auto& [record, release] : due) release(record);
}

RTS_RESULT CreatePools() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle tasks = MemPoolCreateStatic(sizeof(SchedTask), sizeof(s.taskPoolMemory), s.taskPoolMemory, &result);
    if (tasks == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    MemPoolHandle externals =
        MemPoolCreateStatic(sizeof(SchedExternalEvent), sizeof(s.externalPoolMemory), s.externalPoolMemory, &result);
    if (externals == RTS_INVALID_HANDLE) {
        MemPoolDelete(tasks, CMPSCHEDULE_NAME);
        return result != ERR_OK ? result : ERR_NO_MEMORY;
    }
    s.hTaskPool.store(tasks, std::memory_order_release);
    s.hExternalPool.store(externals, std::memory_order_release);
    return ERR_OK;
}

void DeletePools() {
    ReclaimRetired();
    MemPoolHandle tasks = S().hTaskPool.exchange(RTS_INVALID_HANDLE);
    if (tasks != RTS_INVALID_HANDLE) MemPoolDelete(tasks, CMPSCHEDULE_NAME);
    MemPoolHandle externals = S().hExternalPool.exchange(RTS_INVALID_HANDLE);
    if (externals != RTS_INVALID_HANDLE) MemPoolDelete(externals, CMPSCHEDULE_NAME);
}

bool Listed(SchedTask* pTask, ApplicationRecord* pApp) {
    IecTask* t = pTask->pIecTask;
    return t != nullptr && t->pDesc != nullptr && IecDescHasState(t->pDesc, IEC_TASK_STATE_CREATED) &&
           (pApp == nullptr || t->pApp == pApp);
}

SchedTask* FindTaskByOsTask(RTS_HANDLE hOSTask) {
    if (!IsHandle(hOSTask)) return nullptr;
    ListWalk walk;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        if (LoadHandle(p->hOSTask) == hOSTask && Listed(p, nullptr)) return p;
    }
    return nullptr;
}

RTS_RESULT CreateOsTask(SchedTask* pTask) {
    if (!IsSchedHandle(pTask)) return ERR_PARAMETER;
    IecTask* pIecTask = pTask->pIecTask;
    IecTaskDesc* d = pIecTask->pDesc;
    IecTaskSetFlags(pIecTask, IECTASK_FLAG_HELD);
    IecDescSetState(d, IEC_TASK_STATE_SUSPENDED);
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 priority = static_cast<RTS_UI32>(d->Priority) + SCHED_IEC_PRIORITY_OFFSET;
    SysTaskHandle hOSTask = SysTaskCreate(d->pszName, IecTaskProc, pIecTask, priority, d->Interval,
                                          pIecTask->StackSize, SchedTaskExceptionHandler, &result);
    if (hOSTask == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    StoreHandle(pTask->hOSTask, hOSTask);
    const bool paced = d->Kind == IEC_TASK_KIND_CYCLIC || d->Kind == IEC_TASK_KIND_FREEWHEELING;
    if (S().settings.schedulingMode == SCHED_MODE_ID_OSSCHEDULER && paced && IsHandle(pTask->hEvent)) {
        // The thread paces itself at its interval.
        SysEventDelete(pTask->hEvent);
        StoreHandle(pTask->hEvent, RTS_INVALID_HANDLE);
    }
    PostTaskEvent(SCHEDEVT_TASK_ADDED, pTask);
    if (d->Kind == IEC_TASK_KIND_EXTERNAL_EVENT) {
        MemPoolHandle pool = ExternalPool();
        if (pool != RTS_INVALID_HANDLE && d->pszEventName != nullptr) {
            MemPoolLock(pool);
            for (void* b = MemPoolGetFirstBlock(pool, nullptr); b != nullptr;
                 b = MemPoolGetNextBlock(pool, b, nullptr)) {
                auto* e = static_cast<SchedExternalEvent*>(b);
                if (e->pSchedTask == nullptr && strcmp(e->szName, d->pszEventName) == 0) {
                    __atomic_store_n(&e->pSchedTask, pTask, __ATOMIC_RELEASE);
                    break;
                }
            }
            MemPoolUnlock(pool);
        }
        PostTaskEvent(SCHEDEVT_EXTERNAL_TASK_ADDED, pTask);
    }
    return ERR_OK;
}

RTS_RESULT DeleteOsTask(SchedTask* pTask, RTS_I32 iTimeoutMs) {
    if (!IsSchedHandle(pTask)) return ERR_PARAMETER;
    RTS_HANDLE hOSTask = LoadHandle(pTask->hOSTask);
    SysTaskInfo* info = nullptr;
    if (!IsHandle(hOSTask) || SysTaskGetInfo(hOSTask, &info) != ERR_OK) return ERR_PARAMETER;
    IecTask* pIecTask = pTask->pIecTask;
    IecTaskDesc* d = pIecTask->pDesc;

    PostTaskEvent(SCHEDEVT_TASK_REMOVED, pTask);
    if (d->Kind == IEC_TASK_KIND_EXTERNAL_EVENT) PostTaskEvent(SCHEDEVT_EXTERNAL_TASK_REMOVED, pTask);
    if (MemPoolHandle pool = ExternalPool(); pool != RTS_INVALID_HANDLE) {
        MemPoolLock(pool);
        for (void* b = MemPoolGetFirstBlock(pool, nullptr); b != nullptr; b = MemPoolGetNextBlock(pool, b, nullptr)) {
            auto* e = static_cast<SchedExternalEvent*>(b);
            if (e->pSchedTask == pTask) __atomic_store_n(&e->pSchedTask, nullptr, __ATOMIC_RELEASE);
        }
        MemPoolUnlock(pool);
    }

    // The exit request first: a thread that has not got past its start sees it with the task
    // gone, instead of waiting for the task to be created.
    SysTaskSetExit(hOSTask);
    IecDescClearState(d, IEC_TASK_STATE_CREATED);
    // Let the thread see its exit request: a thread held by the scheduler is resumed, a waiting
    // one is woken. A task in an exception that is inside its cycle is left alone.
    const bool exception = IecTaskHasFlag(pIecTask, IECTASK_FLAG_EXCEPTION);
    if (!exception || !IecDescHasState(d, IEC_TASK_STATE_IN_CYCLE)) {
        if (IsHandle(pTask->hEvent)) SysEventSet(pTask->hEvent);
        if ((IecTaskClearFlags(pIecTask, IECTASK_FLAG_HELD) & IECTASK_FLAG_HELD) != 0) {
            IecDescClearState(d, IEC_TASK_STATE_SUSPENDED);
            SysTaskResume(hOSTask);
        }
    }
    StoreHandle(pTask->hOSTask, RTS_INVALID_HANDLE);
    IecDescSetState(d, IEC_TASK_STATE_DELETING);

    RTS_UI32 timeoutMs = static_cast<RTS_UI32>(iTimeoutMs);
    if (iTimeoutMs == IECTASK_TIMEOUT_DEFAULT) {
        timeoutMs =
            std::clamp<RTS_UI32>(d->MaxCycleTime / 1000, SCHED_REMOVE_TIMEOUT_MIN_MS, SCHED_REMOVE_TIMEOUT_MAX_MS);
    }
    // The time-out is for code that does not react. A thread outside the task's code runs none of
    // it any more and ends by itself, on a busy machine later than the time-out; ended by force in
    // its wait it would lose what the wait holds (its reference to the event, the count of a walk
    // of the list), and the event and every record removed after it would never be given back.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (__atomic_load_n(&pTask->outsideCode, __ATOMIC_SEQ_CST) != 0) {
        timeoutMs = std::max<RTS_UI32>(timeoutMs, SCHED_REMOVE_TIMEOUT_MAX_MS);
    }
    const RTS_RESULT result = SysTaskExit(hOSTask, timeoutMs);
    switch (result) {
        case ERR_OK:
            IecTaskClearFlags(pIecTask, IECTASK_FLAG_IN_IO_SLOT);
            return ERR_OK;
        case ERR_TIMEOUT:
            return ERR_OK;  // did not end in time and was destroyed
        case ERR_FAILED:
            // The thread still runs and uses the record: it keeps its thread, so that a later
            // removal tries to end it again instead of taking the record for one without a thread.
            StoreHandle(pTask->hOSTask, hOSTask);
            IecDescClearState(d, IEC_TASK_STATE_DELETING);
            IecDescSetState(d, IEC_TASK_STATE_CREATED);
            AppGenerateException(pIecTask->pApp, RTSEXCPT_IEC_TASK_CONFIG_ERROR);
            Log(LOG_EXCEPTION | LOG_USER_NOTIFY, ERR_FAILED, 18,
                "IEC-task <task>%s</task> failed to delete.\r\n\r\n"
                "**** We recommend a reboot of the controller now! ****",
                d->pszName);
            return ERR_FAILED;
        default:
            return result;
    }
}

void RemoveAllTasks() {
    for (;;) {
        SchedTask* head = nullptr;
        {
            ListWalk walk;
            head = ListWalk::First();
        }
        if (head == nullptr) break;
        IecTask* pIecTask = head->pIecTask;
        if (SchedRemoveTask(head) != ERR_OK) {
            // A thread that cannot be ended keeps its record; it is not waited for again.
            ListLock lock;
            MemPoolRemoveUsedBlock(head);
        }
        if (IsTaskHandle(pIecTask)) pIecTask->hSchedTask = InvalidSchedTask();
    }
    ReclaimRetired();
}

}  // namespace sched

// ---------------------------------------------------------------------------------------------
// Adding and removing tasks

SchedTask* SchedAddTask(IecTask* pIecTask, RTS_RESULT* pResult) {
    if (!IsTaskHandle(pIecTask) || pIecTask->pDesc == nullptr) return Fail(pResult, ERR_PARAMETER);
    InitTasks();
    ReclaimRetired();
    MemPoolHandle pool = TaskPool();
    if (pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_FAILED);
    void* block = MemPoolGetBlock(pool, nullptr);
    if (block == nullptr) {
        if (MemPoolExtendDynamic(pool, CMPSCHEDULE_NAME, 1) != ERR_OK) return Fail(pResult, ERR_NO_MEMORY);
        block = MemPoolGetBlock(pool, nullptr);
        if (block == nullptr) return Fail(pResult, ERR_FAILED);
    }
    auto* pTask = static_cast<SchedTask*>(block);
    memset(pTask, 0, sizeof(*pTask));
    pTask->pIecTask = pIecTask;
    pTask->hOSTask = RTS_INVALID_HANDLE;
    pTask->outsideCode = 1;  // the thread starts outside the task's code
    pTask->ulSerial = s_lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    IecTaskSetFlags(pIecTask, IECTASK_FLAG_SCHEDULING_DISABLED);
    pTask->hEvent = SysEventCreate(nullptr, nullptr);
    const RTS_RESULT created = CreateOsTask(pTask);
    if (created != ERR_OK) {
        if (IsHandle(pTask->hEvent)) SysEventDelete(pTask->hEvent);
        MemPoolPutBlock(pTask);
        return Fail(pResult, created);
    }
    {
        ListLock lock;
        LinkByPriority(pTask);
    }
    S().numTasks.fetch_add(1);
    RtsSetResult(pResult, ERR_OK);
    return pTask;
}

RTS_RESULT SchedRemoveTask(SchedTask* hSchedTask) { return SchedRemoveTask2(hSchedTask, IECTASK_TIMEOUT_DEFAULT); }

RTS_RESULT SchedRemoveTask2(SchedTask* hSchedTask, RTS_I32 iTimeoutMs) {
    if (!IsSchedHandle(hSchedTask) || iTimeoutMs == -1) return ERR_PARAMETER;
    {
        ListLock lock;
        if (!OnList(hSchedTask)) return ERR_PARAMETER;
        MemPoolRemoveUsedBlock(hSchedTask);
    }
    const RTS_RESULT result = DeleteOsTask(hSchedTask, iTimeoutMs);
    if (result != ERR_OK && result != ERR_PARAMETER) {
        ListLock lock;
        MemPoolAppendUsedBlock(hSchedTask);
        return result;
    }
    S().numTasks.fetch_sub(1);
    SchedReleaseAfterWalks(hSchedTask, ReleaseRecord);
    return ERR_OK;
}

RTS_RESULT SchedReleaseAfterWalks(void* pRecord, void (*pfRelease)(void* pRecord)) {
    if (pRecord == nullptr && pfRelease == nullptr) {
        ReclaimRetired();
        std::lock_guard lock(s_retireLock);
        return s_retired.empty() ? ERR_OK : ERR_PENDING;
    }
    if (pRecord == nullptr || pfRelease == nullptr) return ERR_PARAMETER;
    {
        std::lock_guard lock(s_retireLock);
        try {
            s_retired.emplace_back(pRecord, pfRelease);
        } catch (const std::bad_alloc&) {
            // No room to keep it: it is kept for good rather than given back under a walk.
            return ERR_NO_MEMORY;
        }
    }
    ReclaimRetired();
    return ERR_OK;
}

RTS_RESULT SchedWaitForWalks(void) {
    // What the caller unlinked before is seen by every walk counted after this fence.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const RTS_UI32 giveUpMs = s_walkWaitGiveUpMs.load(std::memory_order_relaxed);
    RTS_UI32 waitedMs = 0;
    for (unsigned phase : {0u, 1u}) {
        // New walks go to the other count; a walk that read the phase just before the switch
        // counts itself before it reads the list, so it cannot reach what was unlinked.
        unsigned current = s_walkPhase.load(std::memory_order_seq_cst);
        if ((current & 1u) == phase) s_walkPhase.compare_exchange_strong(current, current + 1, std::memory_order_seq_cst);
        while (s_phaseWalkers[phase].load(std::memory_order_seq_cst) > t_ownPhaseWalks[phase]) {
            SleepMs(1);
            if (++waitedMs == kWalkWaitNoticeMs) {
                Log(LOG_WARNING, ERR_PENDING, 26, "A removal waits for a walk of the task list that has run for a second");
            }
            if (waitedMs >= giveUpMs) {
                Log(LOG_ERROR, ERR_TIMEOUT, 27,
                    "A removal stops waiting for a walk of the task list that has run for a minute; the walk may "
                    "still read the removed task");
                return ERR_TIMEOUT;
            }
        }
    }
    return ERR_OK;
}

namespace sched::testing {
void SetWaitReturnedHook(PFWaitReturnedHook pfHook) { s_waitReturnedHook.store(pfHook, std::memory_order_release); }
void SetWalkWaitGiveUpMs(RTS_UI32 ulMs) {
    s_walkWaitGiveUpMs.store(ulMs != 0 ? ulMs : kWalkWaitGiveUpMs, std::memory_order_relaxed);
}
}  // namespace sched::testing

// ---------------------------------------------------------------------------------------------
// Queries

RTS_I32 SchedGetNumOfTasks(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    RTS_I32 count = 0;
    {
        ListWalk walk;
        for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) count += Listed(p, pApp) ? 1 : 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return count;
}

SchedTask* SchedGetTaskHandleByIndex(ApplicationRecord* pApp, RTS_I32 iIndex, RTS_RESULT* pResult) {
    SchedTask* pTask = ByIndex(pApp, iIndex);
    if (pTask == nullptr) return Fail(pResult, ERR_FAILED);
    RtsSetResult(pResult, ERR_OK);
    return pTask;
}

IecTask* SchedGetTaskDescByIndex(ApplicationRecord* pApp, RTS_I32 iIndex, RTS_RESULT* pResult) {
    SchedTask* pTask = ByIndex(pApp, iIndex);
    RtsSetResult(pResult, pTask != nullptr ? ERR_OK : ERR_FAILED);
    return pTask != nullptr ? pTask->pIecTask : nullptr;
}

IecTask* SchedGetTaskDescByHandle(SchedTask* hSchedTask, RTS_RESULT* pResult) {
    if (!IsSchedHandle(hSchedTask)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return hSchedTask->pIecTask;
}

SchedTask* SchedGetTaskHandleByName(const char* pszName, RTS_RESULT* pResult) {
    if (pszName != nullptr) {
        ListWalk walk;
        for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
            if (Listed(p, nullptr) && DescOf(p)->pszName != nullptr && strcmp(DescOf(p)->pszName, pszName) == 0) {
                RtsSetResult(pResult, ERR_OK);
                return p;
            }
        }
    }
    return Fail(pResult, ERR_FAILED);
}

RTS_HANDLE SchedGetTaskEventByHandle(SchedTask* hSchedTask, RTS_RESULT* pResult) {
    if (!IsSchedHandle(hSchedTask)) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return LoadHandle(hSchedTask->hEvent);
}

RTS_HANDLE SchedGetTaskHandleBackend(SchedTask* hSchedTask, RTS_UI32* pCmpId, RTS_RESULT* pResult) {
    if (!IsSchedHandle(hSchedTask)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    if (pCmpId != nullptr) *pCmpId = CMPID_SysTask;
    RtsSetResult(pResult, ERR_OK);
    return LoadHandle(hSchedTask->hOSTask);
}

SchedTask* SchedGetCurrentTask(IecTask** ppIecTask, RTS_RESULT* pResult) {
    SysTaskHandle hOSTask = RTS_INVALID_HANDLE;
    const RTS_RESULT current = SysTaskGetCurrent(&hOSTask);
    SchedTask* pTask = current == ERR_OK ? FindTaskByOsTask(hOSTask) : nullptr;
    if (pTask == nullptr) return Fail(pResult, current);
    if (ppIecTask != nullptr) *ppIecTask = pTask->pIecTask;
    RtsSetResult(pResult, ERR_OK);
    return pTask;
}

RTS_RESULT SchedGetTaskInterval(SchedTask* hSchedTask, RTS_UI32* pulIntervalUs) {
    if (!IsSchedHandle(hSchedTask) || pulIntervalUs == nullptr) return ERR_PARAMETER;
    if (SysTaskGetInterval(LoadHandle(hSchedTask->hOSTask), pulIntervalUs) != ERR_OK) {
        *pulIntervalUs = DescOf(hSchedTask)->Interval;
    }
    return ERR_OK;
}

RTS_RESULT SchedSetTaskInterval(SchedTask* hSchedTask, RTS_UI32 ulIntervalUs) {
    if (!IsSchedHandle(hSchedTask)) return ERR_PARAMETER;
    const RTS_RESULT result = SysTaskSetInterval(LoadHandle(hSchedTask->hOSTask), ulIntervalUs);
    if (result == ERR_OK) DescOf(hSchedTask)->Interval = ulIntervalUs;
    return result;
}

RTS_RESULT SchedSetTaskIntervalByTaskHandle(RTS_HANDLE hOSTask, RTS_UI32 ulIntervalUs) {
    SchedTask* pTask = FindTaskByOsTask(hOSTask);
    if (pTask == nullptr) return ERR_FAILED;
    SchedSetTaskInterval(pTask, ulIntervalUs);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// External events

SchedExternalEvent* SchedRegisterExternalEvent(const char* pszName, RTS_RESULT* pResult) {
    MemPoolHandle pool = ExternalPool();
    if (pszName == nullptr || pool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // The scheduler keeps its own copy: the caller's string may be reused or freed.
    if (strlen(pszName) >= SCHED_EXTERNAL_EVENT_NAME_SIZE) {
        RtsSetResult(pResult, ERR_BUFFERSIZE);
        return nullptr;
    }
    auto* e = static_cast<SchedExternalEvent*>(MemPoolGetBlock(pool, nullptr));
    if (e == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    CMUtlSafeStrCpy(e->szName, sizeof(e->szName), pszName);
    e->pSchedTask = nullptr;
    MemPoolAddUsedBlock(e);
    RtsSetResult(pResult, ERR_OK);
    return e;
}

RTS_RESULT SchedUnregisterExternalEvent(SchedExternalEvent* hEvent) {
    MemPoolHandle pool = ExternalPool();
    if (hEvent == nullptr || pool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    if (MemPoolIsValidBlock(pool, hEvent) != ERR_OK) return ERR_PARAMETER;  // the lock stays held on success
    MemPoolRemoveUsedBlock(hEvent);
    MemPoolPutBlock(hEvent);
    MemPoolUnlock(pool);
    return ERR_OK;
}

RTS_RESULT SchedPostExternalEvent(SchedExternalEvent* hEvent) {
    MemPoolHandle pool = ExternalPool();
    if (hEvent == nullptr || hEvent == RTS_INVALID_HANDLE || pool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    if (MemPoolIsValidBlock(pool, hEvent) != ERR_OK) return ERR_PARAMETER;
    SchedTask* pTask = __atomic_load_n(&hEvent->pSchedTask, __ATOMIC_ACQUIRE);
    if (pTask != nullptr && IsHandle(pTask->hEvent)) SysEventSet(pTask->hEvent);
    MemPoolUnlock(pool);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// The central entry

RTS_RESULT Schedule(SchedTask* hSchedTask, ScheduleOp op) {
    switch (op) {
        case SCHED_OP_WAIT:
        case SCHED_OP_WAIT2:
            if (!IsSchedHandle(hSchedTask)) return ERR_PARAMETER;
            WaitForActivation(hSchedTask);
            return ERR_OK;
        case SCHED_OP_TICK:
            return Tick();
        case SCHED_OP_SLEEP:
            if (!IsSchedHandle(hSchedTask)) return ERR_PARAMETER;
            SleepMs(kUnknownKindSleepMs);
            return ERR_OK;
        case SCHED_OP_TIMESLICE_BEGIN:
        case SCHED_OP_TIMESLICE_END: {
            if (S().started.load(std::memory_order_acquire) == 0) return ERR_OK;
            RTS_UI64 now = 0;
            TickTime(&now);
            return op == SCHED_OP_TIMESLICE_BEGIN ? TimesliceBegin(&now) : TimesliceEnd(&now);
        }
        default:
            return ERR_OK;
    }
}
