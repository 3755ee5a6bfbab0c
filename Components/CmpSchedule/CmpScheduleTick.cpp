// The schedule tick and the activation of tasks: the tick source (a periodic timer, or the task
// "Schedule" when no timer can be had), the tick time, the test whether a task is due by its
// kind and interval, the wake step, task gaps with their events, and SchedStart/SchedStop.
//
// The tick runs every SchedulerInterval microseconds at the highest priority. It allocates
// nothing and takes no lock unless a component listens to its tick or gap events.
#include "CmpScheduleInternal.h"

#include "CmpEventMgrItf.h"
#include "SysEventItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysTimerItf.h"

#include <algorithm>
#include <cstring>

using namespace sched;

namespace {

constexpr RTS_UI32 kWaitForever = 0xFFFFFFFFu;
constexpr RTS_UI32 kMinGapEntries = 8;
constexpr RTS_UI32 kGapHandOverWaitMs = 1000;
constexpr RTS_UI32 kGapTaskExitMs = 1000;
constexpr RTS_UI64 k32BitSpanUs = 0x100000000ull;

void SleepMs(RTS_UI32 ms) { SysTaskWaitSleep(RTS_INVALID_HANDLE, ms); }

// Activations go through while timeslicing is off or the PLC slice runs; outside it they wait.
bool TimesliceAllowsActivation() {
    return S().timeslicingMode.load() == SCHED_TIMESLICING_ID_NONE || S().plcSliceActive.load() != 0;
}

bool ExternalTimeslicing() { return S().timeslicingMode.load() == SCHED_TIMESLICING_ID_EXTERNAL; }

// --- the tick source ---------------------------------------------------------------------------

// In external timeslicing all tick work runs on "SchedET": the tick only sends it a message.
void EtTimerCallback(RTS_UINTPTR) { SendEt(kEtTick, false); }

RTS_UI32 TickTaskProc(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    while (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) == 0) {
        Schedule(InvalidSchedTask(), SCHED_OP_TICK);
        SysTaskWaitInterval(p->hTask);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

RTS_RESULT StartTickTask() {
    if (ExternalTimeslicing()) return CreateTickEtTask();
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle hTask = SysTaskCreate2(SCHED_TICK_TASK_NAME, SCHED_TASK_GROUP, TickTaskProc, nullptr,
                                         SCHED_TICK_TASK_PRIORITY, S().intervalUs.load(), 0,
                                         SchedTimerExceptionHandler, &result);
    if (hTask == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    S().hTickTask.store(hTask);
    return SysTaskResume(hTask);
}

// --- task gaps -----------------------------------------------------------------------------------

bool HasListeners(RTS_UI32 ulEventId) {
    RTS_HANDLE hEvent = EventHandle(ulEventId);
    return IsHandle(hEvent) && EventRegisteredCallbacks(hEvent, nullptr) > 0;
}

// Runs on the gap task with the copied table, or in the tick work with the live one when that task
// is missing. With application A busy and B idle, B gets its event and the overall one is not
// posted, since that one needs busy to be 0.
void PostGaps(const GapEntry* entries, RTS_UI32 count, RTS_UI32 busy, RTS_UI64 tNow) {
    const RTS_UI32 interval = S().intervalUs.load();
    if (RTS_HANDLE hApp = EventHandle(SCHEDEVT_APP_TASK_GAP); IsHandle(hApp)) {
        for (RTS_UI32 i = 0; i < count; ++i) {
            if (entries[i].pApp == nullptr || entries[i].busyCount != 0) continue;
            SchedEventParamAppGap param{&tNow, interval, entries[i].pApp};
            EventPost2(hApp, SCHEDEVT_PARAMID_AppGap, SCHEDEVT_VERSION_AppGap, &param);
        }
    }
    if (RTS_HANDLE hAll = EventHandle(SCHEDEVT_TASK_GAP); busy == 0 && IsHandle(hAll)) {
        SchedEventParamTick param{&tNow, interval};
        EventPost2(hAll, SCHEDEVT_PARAMID_Tick, SCHEDEVT_VERSION_Tick, &param);
    }
}

RTS_UI32 GapTaskProc(SysTaskEntryParam* p) {
    State& s = S();
    SysTaskEnter(p->hTask);
    while (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) == 0) {
        // The wait has no timeout, so ending the task takes both the exit request and a set event;
        // DeleteGapTask does both.
        SysEventWait(s.hGapEvent.load(), kWaitForever);
        if (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) != 0) break;
        // Without a handed-over copy the wake means nothing, and the copy may be in the middle of
        // being written. The acquire pairs with the release in CheckTaskGap, so the copy's fields
        // are complete when they are read.
        if (s.gapHandedOver.load(std::memory_order_acquire) == 0) continue;
        PostGaps(s.gapCopy, s.gapCopyCount, s.gapCopyBusy, s.gapCopyTime);
        s.gapHandedOver.store(0, std::memory_order_release);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

// Takes the gap table away from the tick and from "TaskGapTask"; false when the task keeps its
// copy too long.
bool AcquireGapTable() {
    // gapBusy keeps CheckTaskGap off the live table, and gapHandedOver at 0 shows that GapTaskProc
    // is done with the copy. gapBusy has to be taken first, or a tick could hand over a new copy
    // during the wait. On true the caller holds gapBusy and must store 0 in it afterwards; on
    // false it has already been given back.
    State& s = S();
    while (s.gapBusy.exchange(1) != 0) SleepMs(1);
    for (RTS_UI32 waited = 0; s.gapHandedOver.load() != 0; ++waited) {
        if (waited >= kGapHandOverWaitMs) {
            s.gapBusy.store(0);
            return false;
        }
        SleepMs(1);
    }
    return true;
}

void FreeGapMemory() {
    State& s = S();
    if (s.gapTable != nullptr) SysMemFreeData(CMPSCHEDULE_NAME, s.gapTable);
    if (s.gapCopy != nullptr) SysMemFreeData(CMPSCHEDULE_NAME, s.gapCopy);
    s.gapTable = nullptr;
    s.gapCopy = nullptr;
    s.gapSize = 0;
}

// Before a download: room for every application in the gap table.
void SizeGapTable() {
    State& s = S();
    if (!AcquireGapTable()) return;
    const RTS_UI32 apps = AppGetNumOfApplications();
    // The table only grows: 3 applications get 8 entries, 12 get 12, and a later drop to 5 keeps
    // the 12.
    if (s.gapSize < apps) {
        FreeGapMemory();
        const RTS_UI32 size = std::max(apps, kMinGapEntries);
        auto* table = static_cast<GapEntry*>(SysMemAllocData(CMPSCHEDULE_NAME, size * sizeof(GapEntry), nullptr));
        auto* copy = static_cast<GapEntry*>(SysMemAllocData(CMPSCHEDULE_NAME, size * sizeof(GapEntry), nullptr));
        // Both buffers or neither, because CheckTaskGap copies one into the other with the same
        // length. If an allocation fails the size stays 0, and CheckTaskGap leaves early until a
        // later call succeeds.
        if (table != nullptr && copy != nullptr) {
            s.gapTable = table;
            s.gapCopy = copy;
            s.gapSize = size;
        } else {
            if (table != nullptr) SysMemFreeData(CMPSCHEDULE_NAME, table);
            if (copy != nullptr) SysMemFreeData(CMPSCHEDULE_NAME, copy);
        }
    }
    s.gapBusy.store(0);
}

// The entry of the application: the first with it, else the first empty one, which it takes.
GapEntry* EntryFor(GapEntry* table, RTS_UI32 count, ApplicationRecord* pApp) {
    // Entries are filled from the front, so the first empty one shows that the application is not
    // in the table yet. This relies on the table being zeroed before each walk. Tasks of
    // applications A, B and A get entries 0, 1 and 0.
    for (RTS_UI32 i = 0; i < count; ++i) {
        if (table[i].pApp == pApp) return &table[i];
        if (table[i].pApp == nullptr) {
            table[i].pApp = pApp;
            return &table[i];
        }
    }
    return nullptr;
}

}  // namespace

namespace sched {

// ---------------------------------------------------------------------------------------------
// The tick

RTS_RESULT TickTime(RTS_UI64* ptNow) {
    State& s = S();
    if (s.settings.schedulingMode != SCHED_MODE_ID_TICK && SysTimeGetUs(ptNow) == ERR_OK) return ERR_OK;
    // Virtual time: exactly one interval per tick, however late the tick comes.
    if (s.virtualTickUs == 0) SysTimeGetUs(&s.virtualTickUs);
    // A clock start of 5,000,000 and an interval of 1000 give 5,001,000 on the first call and
    // 5,002,000 on the second. As this is a running sum, an additional call within a tick would
    // push the time one interval ahead.
    s.virtualTickUs += s.intervalUs.load();
    *ptNow = s.virtualTickUs;
    return ERR_OK;
}

void TickTimerCallback(RTS_UINTPTR) { Schedule(InvalidSchedTask(), SCHED_OP_TICK); }

RTS_RESULT Tick() {
    State& s = S();
    if (s.started.load(std::memory_order_acquire) == 0) return ERR_OK;
    RTS_UI64 now = 0;
    TickTime(&now);
    bool work = true;
    if (s.timeslicingMode.load() == SCHED_TIMESLICING_ID_INTERNAL) {
        // The tick switches the slices: the tick that ends the PLC slice does nothing else.
        if (s.plcSliceActive.load() == 0) {
            TimesliceBegin(&now);
        } else {
            TimesliceEnd(&now);
            work = false;
        }
    } else {
        TimingLog(13, "#### Schedule tick ####");
    }
    if (RTS_HANDLE hTick = EventHandle(SCHEDEVT_TICK); IsHandle(hTick)) {
        SchedEventParamTick param{&now, s.intervalUs.load()};
        EventPost2(hTick, SCHEDEVT_PARAMID_Tick, SCHEDEVT_VERSION_Tick, &param);
    }
    if (work) TickWork(&now);
    return ERR_OK;
}

// The order matters: gaps are judged before ActivateTasks wakes anything, so a task woken in this
// round cannot hide the gap that came before it.
void TickWork(RTS_UI64* ptNow) {
    SchedCheckTasks(ptNow);
    CheckTaskGap(ptNow, true);
    ActivateTasks(ptNow, true);
    MeasureLoad(ptNow, true);
    CheckLoadWatchdog();
}

// Returns how many tasks were found due, which includes those whose wake-up WakeTask deferred or
// found already pending. bFromTick only matters to IsTaskDue, for event and status tasks.
RTS_UI32 ActivateTasks(RTS_UI64* ptNow, bool bFromTick) {
    RTS_UI32 woken = 0;
    ListWalk walk;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        IecTask* t = p->pIecTask;
        if (t == nullptr || t->pApp == nullptr || t->pDesc == nullptr) continue;
        if (!IecDescHasState(t->pDesc, IEC_TASK_STATE_CREATED)) continue;
        if (IsTaskDue(p, ptNow, bFromTick)) {
            WakeTask(p, ptNow);
            ++woken;
        }
    }
    return woken;
}

// Sets no task state itself; that is left to WakeTask. The cheap state checks come first, so a
// condition function is called only for a task that is out of its cycle and has both its thread
// and its event.
bool IsTaskDue(SchedTask* pTask, RTS_UI64* ptNow, bool bFromTick) {
    IecTask* t = pTask->pIecTask;
    if (t == nullptr) return false;
    IecTaskDesc* d = t->pDesc;
    if (IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED)) return false;
    if (IecDescHasState(d, IEC_TASK_STATE_IN_CYCLE)) return false;
    // An activation that the task has not taken up yet is not repeated.
    if (t->tCycleStart != 0 && IecDescHasState(d, IEC_TASK_STATE_ACTIVATED)) return false;
    const RTS_HANDLE hOSTask = LoadHandle(pTask->hOSTask);
    if (!IsHandle(LoadHandle(pTask->hEvent)) || !IsHandle(hOSTask)) return false;
    // A deferred activation stays due without another look at time or condition, so it is tried
    // again in each round until WakeTask gets it through.
    if (IecDescHasState(d, IEC_TASK_STATE_ACTIVATION_DEFERRED)) return true;
    SysTaskInfo* info = nullptr;
    if (SysTaskGetInfo(hOSTask, &info) != ERR_OK || IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION)) return false;

    switch (d->Kind) {
        case IEC_TASK_KIND_CYCLIC: {
            const RTS_UI64 last = LoadTime(pTask->tLastActivate);
            // Also catches a time that lies before the last activation, where the unsigned
            // subtraction below would wrap around to a huge elapsed time.
            if (*ptNow <= last) return false;
            const RTS_UI64 elapsed = *ptNow - last;
            if (elapsed >= k32BitSpanUs) return true;
            // A quarter tick of tolerance lets an activation that falls a little after a tick
            // happen on that tick.
            const RTS_UI64 quarter = S().intervalUs.load() / 4;
            // With a 1000 us tick the quarter is 250: a 10000 us task is due once more than 9750
            // us have passed, so a tick at 9990 us still counts. An interval below the quarter,
            // say 200 us, is compared as it is, because the subtraction would wrap below zero.
            const RTS_UI64 interval = d->Interval;
            return interval < quarter ? elapsed > interval : elapsed > interval - quarter;
        }
        case IEC_TASK_KIND_EVENT:
        case IEC_TASK_KIND_STATUS: {
            if (d->pfCondition == nullptr) return false;
            // The tick evaluates conditions only while the timer is the tick source. Once
            // CreateTickSource has fallen back to a task, calls from the tick return false here,
            // and only callers that pass bFromTick as false evaluate them.
            const bool tickLooks = S().supervisor.load() == SCHED_SUPERVISOR_ID_SCHEDULE_TICK;
            if (bFromTick && !tickLooks) return false;
            IecTaskConditionParams condition{};
            IecTaskCallIecFuncWithParams(bFromTick ? static_cast<IecTask*>(RTS_INVALID_HANDLE) : t, t->pApp,
                                         reinterpret_cast<RTS_VOID_FCTPTR>(d->pfCondition), &condition,
                                         sizeof(condition));
            return condition.bResult != 0;
        }
        default:
            return false;
    }
}

void WakeTask(SchedTask* pTask, RTS_UI64* ptNow) {
    IecTaskDesc* d = pTask->pIecTask->pDesc;
    if (!TimesliceAllowsActivation()) {
        // IecDescSetState gives back the state before the change, so only the first deferral
        // records the time. A task that falls due at 1000 and is looked at again at 2000 keeps
        // 1000, and its next interval counts from there.
        if ((IecDescSetState(d, IEC_TASK_STATE_ACTIVATION_DEFERRED) & IEC_TASK_STATE_ACTIVATION_DEFERRED) == 0) {
            StoreTime(pTask->tLastActivate, *ptNow);
        }
        return;
    }
    // The state is set before the event, so that the woken thread finds it. If it was set already,
    // an activation is still pending and the event is not set again.
    if ((IecDescSetState(d, IEC_TASK_STATE_ACTIVATED) & IEC_TASK_STATE_ACTIVATED) != 0) return;
    // A deferred activation keeps the time it fell due.
    if ((IecDescClearState(d, IEC_TASK_STATE_ACTIVATION_DEFERRED) & IEC_TASK_STATE_ACTIVATION_DEFERRED) == 0) {
        StoreTime(pTask->tLastActivate, *ptNow);
    }
    const RTS_HANDLE hEvent = LoadHandle(pTask->hEvent);
    if (IsHandle(hEvent) && SysEventSet(hEvent) != ERR_OK) {
        // The event could not be set, so this activation wakes no thread. Turning it into a
        // deferred one makes IsTaskDue report it again, and the time stored above is kept on that
        // next try.
        IecDescClearState(d, IEC_TASK_STATE_ACTIVATED);
        IecDescSetState(d, IEC_TASK_STATE_ACTIVATION_DEFERRED);
    }
}

void CheckTaskGap(RTS_UI64* ptNow, bool bFromTick) {
    if (!HasListeners(SCHEDEVT_APP_TASK_GAP) && !HasListeners(SCHEDEVT_TASK_GAP)) return;
    if (!bFromTick || ptNow == nullptr) return;
    State& s = S();
    if (s.gapBusy.exchange(1) != 0) return;  // being resized
    const RTS_UI32 apps = AppGetNumOfApplications();
    if (s.gapTable == nullptr || s.gapSize == 0 || s.gapSize < apps) {
        s.gapBusy.store(0);
        return;
    }
    memset(s.gapTable, 0, apps * sizeof(GapEntry));
    RTS_UI32 busy = 0;
    {
        ListWalk walk;
        for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
            IecTask* t = p->pIecTask;
            if (t == nullptr || t->pApp == nullptr || !IecDescHasState(t->pDesc, IEC_TASK_STATE_CREATED)) continue;
            GapEntry* entry = EntryFor(s.gapTable, apps, t->pApp);
            if (entry == nullptr) continue;  // no room: counted as idle
            // A running IEC call into the application makes each of its created tasks count as
            // busy, even when none of them is in a cycle.
            const bool taskBusy = IecDescHasState(t->pDesc, IEC_TASK_STATE_IN_CYCLE) ||
                                  __atomic_load_n(&t->pApp->IecCallsActive, __ATOMIC_SEQ_CST) > 0;
            if (taskBusy) {
                ++entry->busyCount;
                ++busy;
            }
        }
    }
    RTS_HANDLE hGapEvent = s.hGapEvent.load();
    // With the gap task present, the listeners run on it. Without the task or its event they are
    // called right here, as part of the tick work.
    if (IsHandle(s.hGapTask.load()) && IsHandle(hGapEvent)) {
        // Handed over only when the task is done with the last copy.
        if (s.gapHandedOver.load(std::memory_order_acquire) == 0) {
            memcpy(s.gapCopy, s.gapTable, apps * sizeof(GapEntry));
            s.gapCopyCount = apps;
            s.gapCopyBusy = busy;
            s.gapCopyTime = *ptNow;
            // The release makes the copy, its counts and its time visible before the flag. Set any
            // earlier, the flag would let the task read a half-written copy.
            s.gapHandedOver.store(1, std::memory_order_release);
            SysEventSet(hGapEvent);
        }
    } else {
        PostGaps(s.gapTable, apps, busy, *ptNow);
    }
    s.gapBusy.store(0);
}

RTS_RESULT CreateTickSource() {
    State& s = S();
    if (s.supervisor.load() == SCHED_SUPERVISOR_ID_SCHEDULE_TICK) {
        RTS_RESULT result = ERR_FAILED;
        // Widened before the multiplication: in 32 bits an interval above 4,294,967 us would
        // overflow when turned into nanoseconds.
        const RTS_UI64 intervalNs = static_cast<RTS_UI64>(s.intervalUs.load()) * 1000;
        SysTimerHandle hTimer =
            SysTimerCreateCallback(ExternalTimeslicing() ? EtTimerCallback : TickTimerCallback,
                                   SYSTIMER_PARAM_OWN_HANDLE, 0, intervalNs, s.settings.priority,
                                   SchedTimerExceptionHandler, &result);
        if (hTimer == RTS_INVALID_HANDLE) {
            if (result != ERR_NOT_IMPLEMENTED && result != ERR_NOT_SUPPORTED) {
                Log(LOG_ERROR, result, 5, "Could not create a timer to schedule, a task is used instead");
            }
            // Changing the supervisor makes the check further down start the task instead, and
            // IsTaskDue reads it too.
            s.supervisor.store(SCHED_SUPERVISOR_ID_SCHEDULE_TICK_TASK);
        } else {
            result = SysTimerStart(hTimer, SYSTIMER_TYPE_PERIODIC, 0, 0);
            if (result != ERR_OK) {
                Log(LOG_ERROR, result, 5, "Could not start the schedule timer, a task is used instead");
                SysTimerDelete(hTimer);
                s.supervisor.store(SCHED_SUPERVISOR_ID_SCHEDULE_TICK_TASK);
            } else {
                s.hTickTimer = hTimer;
            }
        }
    }
    if (s.supervisor.load() == SCHED_SUPERVISOR_ID_SCHEDULE_TICK_TASK) return StartTickTask();
    return ERR_OK;
}

void DeleteTickSource() {
    State& s = S();
    if (s.hTickTimer != RTS_INVALID_HANDLE) {
        SysTimerStop(s.hTickTimer);
        SysTimerDelete(s.hTickTimer);
        s.hTickTimer = RTS_INVALID_HANDLE;
    }
    // Twice the interval's number taken as milliseconds: a tick task ends within one round.
    RTS_HANDLE hTask = s.hTickTask.exchange(RTS_INVALID_HANDLE);
    // The exchange leaves an invalid handle behind, so a second call does nothing here. An
    // interval of 1000 us gives a limit of 2000 ms.
    if (IsHandle(hTask)) ExitOwnTask(hTask, 2 * s.intervalUs.load());
}

RTS_RESULT CreateGapTask() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hEvent = SysEventCreate(nullptr, &result);
    if (!IsHandle(hEvent)) {
        Log(LOG_ERROR, result, 25, "Could not create event for task gap handling, fallback is used instead");
        return result != ERR_OK ? result : ERR_FAILED;
    }
    // Stored before the task exists, because GapTaskProc reads the handle as soon as it runs. If
    // creating the task fails, the event stays until FreeGapTable deletes it, and CheckTaskGap
    // posts the gap events itself.
    s.hGapEvent.store(hEvent);
    SysTaskHandle hTask = SysTaskCreate(SCHED_TASK_GAP_TASK_NAME, GapTaskProc, nullptr, SCHED_TASK_GAP_TASK_PRIORITY, 0,
                                        0, SchedTimerExceptionHandler, &result);
    if (hTask == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    s.hGapTask.store(hTask);
    return SysTaskResume(hTask);
}

void DeleteGapTask() {
    State& s = S();
    RTS_HANDLE hTask = s.hGapTask.exchange(RTS_INVALID_HANDLE);
    if (IsHandle(hTask)) {
        // Exit request first, event second: the other way round, the task could wake, see no
        // request and go back to a wait without end.
        SysTaskSetExit(hTask);
        SysEventSet(s.hGapEvent.load());
        ExitOwnTask(hTask, kGapTaskExitMs);
    }
}

// The gap task has to be ended before this, since it waits on the event deleted here and reads the
// copy that is freed.
void FreeGapTable() {
    State& s = S();
    AcquireGapTable();
    FreeGapMemory();
    s.gapHandedOver.store(0);
    s.gapBusy.store(0);
    RTS_HANDLE hEvent = s.hGapEvent.exchange(RTS_INVALID_HANDLE);
    if (IsHandle(hEvent)) SysEventDelete(hEvent);
}

void EventMgrOpeningHandler(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    const auto* opened = static_cast<const EVTPARAM_EventMgr*>(pEventParam->pParameter);
    if (opened->CmpIdProvider != CMPID_CmpSchedule) return;
    if (opened->EventId < kFirstOnDemandEvent || opened->EventId > SCHEDEVT_APP_TASK_GAP) return;
    std::atomic<RTS_HANDLE>& slot = S().events[opened->EventId - SCHEDEVT_TASK_ADDED];
    if (slot.load() != RTS_INVALID_HANDLE) return;
    RTS_HANDLE hEvent = EventCreate(opened->EventId, CMPID_CmpSchedule, nullptr);
    if (hEvent == RTS_INVALID_HANDLE) return;
    RTS_HANDLE expected = RTS_INVALID_HANDLE;
    // If two openings run at the same time, one stores its handle and the other deletes the event
    // it has just made, so the slot keeps a single event.
    if (!slot.compare_exchange_strong(expected, hEvent)) EventDelete(hEvent);
}

void AppEventHandler(EventParameter* pEventParam) {
    if (pEventParam != nullptr && pEventParam->EventId == APPEVT_PREPARE_DOWNLOAD) SizeGapTable();
}

}  // namespace sched

// ---------------------------------------------------------------------------------------------
// Start and stop

RTS_RESULT SchedStart(ApplicationRecord* pApp) {
    State& s = S();
    if (RTS_HANDLE hLogger = s.hScheduleLog.load(); hLogger != RTS_INVALID_HANDLE) LogEnable(hLogger);
    // Starts from the period already stored, so starting another application can shorten the
    // watchdog period but not lengthen it. SchedStop sets it back to 0.
    RTS_UI64 watchdogNs = s.watchdogTimerNs.load();
    {
        ListLock lock;
        for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
            if (!Listed(p, pApp)) continue;
            IecTask* t = p->pIecTask;
            // A sensitivity of 2 and a time of 5000 give 10,000,000 ns, which is 10 ms. The cast
            // comes first, so the whole product is computed in 64 bits. A product of 0 means no
            // watchdog and is left out of the minimum.
            const RTS_UI64 w = static_cast<RTS_UI64>(t->pDesc->WatchdogSensitivity) * t->pDesc->WatchdogTime * 1000;
            if (w != 0 && (watchdogNs == 0 || w < watchdogNs)) watchdogNs = w;
            if (IecTaskHasFlag(t, IECTASK_FLAG_HELD) && !IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION)) {
                IecTaskClearFlags(t, IECTASK_FLAG_HELD);
                IecDescClearState(t->pDesc, IEC_TASK_STATE_SUSPENDED);
                SysTaskResume(LoadHandle(p->hOSTask));
            }
        }
    }
    if (s.supervisor.load() == SCHED_SUPERVISOR_ID_WATCHDOG_TIMER) {
        s.watchdogTimerNs.store(watchdogNs);
        StartWatchdogTimer();
    }
    if (s.settings.loadMaximum > 0) ArmLoadWatchdog();
    if (ExternalTimeslicing()) SendEt(kEtSliceBegin, false);
    return ERR_OK;
}

RTS_RESULT SchedStop(ApplicationRecord*, SchedTask* hExceptTask) {
    State& s = S();
    if (ExternalTimeslicing() && hExceptTask == InvalidSchedTask()) SendEt(kEtSliceEnd, false);
    if (s.supervisor.load() == SCHED_SUPERVISOR_ID_WATCHDOG_TIMER) {
        StopWatchdogTimer();
        s.watchdogTimerNs.store(0);
    }
    return ERR_OK;
}
