// Timeslicing: processor time divided between the IEC tasks (the PLC slice) and the rest of the
// system. Outside the PLC slice the tasks' threads are held and activations that fall due wait
// until the next slice begins. "Internal": the tick switches the slices after fixed numbers of
// ticks. "External": an outside party (a fieldbus driver) switches them through
// SchedTimeslicePlcBegin/End, and all tick and slice work runs on the task "SchedET";
// "SimulatedExternal" adds a test task that switches every millisecond.
#include "CmpScheduleInternal.h"

#include "SysMsgQItf.h"
#include "SysTaskItf.h"

using namespace sched;

namespace {

constexpr RTS_UI32 kEtExitFactorMs = 2;    // the ET task ends within twice the tick's interval taken as ms
constexpr RTS_UI32 kTestTaskExitMs = 1000;
constexpr RTS_UI32 kTestSliceMs = 1;
constexpr RTS_UI32 kTestIdleMs = 100;
constexpr RTS_UI32 kFullQueueRetryMs = 1;
constexpr RTS_UI32 kFullQueueWaitMs = 1000;  // a slice message waits this long at most for room

bool IsSliceMessage(RTS_UI32 m) { return m == kEtSliceBegin || m == kEtSliceEnd; }
bool SameKind(RTS_UI32 a, RTS_UI32 b) { return (IsSliceMessage(a) && IsSliceMessage(b)) || (a == kEtTick && b == kEtTick); }

bool Internal() { return S().timeslicingMode.load() == SCHED_TIMESLICING_ID_INTERNAL; }
bool External() { return S().timeslicingMode.load() == SCHED_TIMESLICING_ID_EXTERNAL; }

const char* NameOf(SchedTask* p) {
    const char* name = p->pIecTask->pDesc->pszName;
    return name != nullptr ? name : "";
}

// Tasks that may run in the PLC slice: those whose scheduling is on, or that are halted in the
// debugger, or whose stop was handled.
bool MayRunInSlice(IecTask* t) {
    return !IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED) || IecDescHasState(t->pDesc, IEC_TASK_STATE_HALTED) ||
           IecTaskHasFlag(t, IECTASK_FLAG_STOP_HANDLED);
}

void ResumePlcTasks() {
    ListWalk walk;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        if (!TakesPartInTimeslicing(p)) continue;
        IecTask* t = p->pIecTask;
        // A task held for an exclusive section stays held until the section is left.
        if (IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION | IECTASK_FLAG_SECTION_SUSPENDED) || !MayRunInSlice(t)) continue;
        // The old value of the flag decides: only the caller that takes it away resumes the
        // thread, and a task that was not held is left alone.
        if ((IecTaskClearFlags(t, IECTASK_FLAG_HELD) & IECTASK_FLAG_HELD) == 0) continue;
        IecDescClearState(t->pDesc, IEC_TASK_STATE_SUSPENDED);
        SysTaskResume(LoadHandle(p->hOSTask));
        TimingLog(7, "    <task>%s</task>: Resumed-&gt;", NameOf(p));
    }
}

void SuspendPlcTasks() {
    ListWalk walk;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        if (!TakesPartInTimeslicing(p)) continue;
        IecTask* t = p->pIecTask;
        if (!MayRunInSlice(t)) continue;
        // A task that is already held, for whatever reason, is not suspended a second time, so one
        // resume is enough to set it going again.
        if ((IecTaskSetFlags(t, IECTASK_FLAG_HELD) & IECTASK_FLAG_HELD) != 0) continue;
        IecDescSetState(t->pDesc, IEC_TASK_STATE_SUSPENDED);
        SysTaskSuspend(LoadHandle(p->hOSTask));
        TimingLog(8, "    <task>%s</task>: Suspended &lt;-", NameOf(p));
    }
}

RTS_UI32 EtTaskProc(SysTaskEntryParam* param) {
    SysTaskEnter(param->hTask);
    auto exitRequested = [param] { return __atomic_load_n(&param->exitRequest, __ATOMIC_ACQUIRE) != 0; };
    while (!exitRequested()) {
        RTS_HANDLE hQueue = S().hEtQueue.load();
        RTS_UI32 message = 0;
        RTS_RESULT result = ERR_FAILED;
        // Waits without a timeout, which is why ending this task takes a message as well as the
        // exit request; EndTask sends a tick for that.
        if (SysMsgQRecv(hQueue, &message, sizeof(message), SYSMSGQ_WAIT_INFINITE, &result) != sizeof(message) ||
            result != ERR_OK) {
            continue;
        }
        RTS_UI32 items[2] = {};
        RTS_UI32 count = MergeEtMessage(items, 0, message);
        bool failed = false;
        // All that has piled up is taken out before acting, and MergeEtMessage reduces it to at
        // most one tick and one slice message. After a delay the task catches up in one round and
        // does not repeat old ticks.
        while (SysMsgQGetNumOfMsgs(hQueue, nullptr) > 0) {
            if (SysMsgQRecv(hQueue, &message, sizeof(message), 0, &result) != sizeof(message) || result != ERR_OK) {
                failed = true;
                break;
            }
            count = MergeEtMessage(items, count, message);
        }
        // Checked again so that the tick sent to wake the task for its end is not carried out as
        // work.
        if (exitRequested()) break;
        if (failed) continue;
        for (RTS_UI32 i = 0; i < count; ++i) Schedule(InvalidSchedTask(), items[i]);
    }
    SysTaskLeave(param->hTask);
    SysTaskEnd(param->hTask, 0);
    return 0;
}

RTS_UI32 TickEtTaskProc(SysTaskEntryParam* param) {
    SysTaskEnter(param->hTask);
    while (__atomic_load_n(&param->exitRequest, __ATOMIC_ACQUIRE) == 0) {
        // A full queue drops this tick. Waiting would gain little, since queued ticks are merged
        // into one anyway.
        SendEt(kEtTick, false);
        SysTaskWaitInterval(param->hTask);
    }
    SysTaskLeave(param->hTask);
    SysTaskEnd(param->hTask, 0);
    return 0;
}

RTS_UI32 TimesliceTestTaskProc(SysTaskEntryParam* param) {
    SysTaskEnter(param->hTask);
    while (__atomic_load_n(&param->exitRequest, __ATOMIC_ACQUIRE) == 0) {
        if (S().started.load(std::memory_order_acquire) != 0) {
            SchedTimeslicePlcBegin();
            SysTaskWaitSleep(RTS_INVALID_HANDLE, kTestSliceMs);
            SchedTimeslicePlcEnd();
            SysTaskWaitSleep(RTS_INVALID_HANDLE, kTestSliceMs);
        } else {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, kTestIdleMs);
        }
    }
    SysTaskLeave(param->hTask);
    SysTaskEnd(param->hTask, 0);
    return 0;
}

void EndTask(std::atomic<RTS_HANDLE>& slot, RTS_UI32 timeoutMs, bool wakeEt) {
    // The exchange lets only one caller end the task. The exit request has to come before the
    // wake-up message, because EtTaskProc looks at the request after its receive returns.
    RTS_HANDLE hTask = slot.exchange(RTS_INVALID_HANDLE);
    if (!IsHandle(hTask)) return;
    SysTaskSetExit(hTask);
    if (wakeEt) SendEt(kEtTick, true);
    ExitOwnTask(hTask, timeoutMs);
}

}  // namespace

namespace sched {

// Turns the settings into tick counts for both slices. 37 percent is cut to 30 and gives 3 and 7
// ticks, 40 gives 2 and 3, 75 gives 3 and 1. With neither a share nor a length set, the result is
// 3 and 1.
void ComputeSliceLengths() {
    State& s = S();
    const Settings& t = s.settings;
    RTS_UI32 p = t.plcSlicePercent;
    if (p % 25 != 0) p = p / 10 * 10;
    if (p > 90) p = 90;
    if (t.startOnProcessorLoad != 0) p = t.loadMaximum / 10 * 10;
    RTS_UI32 plc = 0;
    RTS_UI32 other = 0;
    if (p > 0) {
        if (p % 20 == 0) {
            plc = p / 20;
            other = 5 - plc;
        } else if (p == 25 || p == 50 || p == 75) {
            plc = p == 75 ? 3 : 1;
            other = p == 25 ? 3 : 1;
        } else {
            plc = p / 10;
            other = 10 - plc;
        }
    }
    const RTS_UI32 interval = s.intervalUs.load();
    if (t.plcSliceUs > 0) {
        if (t.plcSliceUs < interval || t.plcSliceUs % interval != 0) {
            Log(LOG_ERROR, ERR_FAILED, 2,
                "Plc timeslice is not a multiple of schedule interval: <timesliceplc>%d</timesliceplc> us, "
                "<interval>%d</interval> us",
                static_cast<int>(t.plcSliceUs), static_cast<int>(interval));
        } else {
            // A length in microseconds fixes the PLC ticks, and the percentage only sets the rest:
            // 10000 us at a 1000 us interval and 50 percent give 10 and (10 / 5) * 5 = 10. A p of
            // 0 is replaced by 50 and other values are at least 10, so percent / 10 is not zero.
            plc = t.plcSliceUs / interval;
            const RTS_UI32 percent = p == 0 ? 50 : p;
            other = (plc / (percent / 10)) * ((100 - percent) / 10);
        }
    } else if (p == 0) {
        plc = 3;
        other = 1;
    }
    s.plcTicks = plc;
    s.otherTicks = other;
}

bool TakesPartInTimeslicing(SchedTask* p) {
    IecTask* t = p->pIecTask;
    if (!IsTaskHandle(t) || t->pDesc == nullptr || !IecDescHasState(t->pDesc, IEC_TASK_STATE_CREATED)) return false;
    // Timeslicing is looked at only from Version 2 on; tasks with an older descriptor take part
    // without it.
    return t->pDesc->Version < 2 || t->pDesc->Timeslicing != 0;
}

RTS_RESULT TimesliceBegin(RTS_UI64* ptNow) {
    State& s = S();
    TimingLog(11, "#### Timeslice Plc begin >>>>");
    if (s.plcSliceActive.load() != 0) return ERR_FAILED;
    RTS_RESULT result = ERR_OK;
    RTS_UI64 now = ptNow != nullptr ? *ptNow : 0;
    // A missing or zero time is read from the clock. If that fails too, the slice still begins and
    // only the result tells of it.
    if (now == 0) {
        now = NowUs();
        if (now == 0) result = ERR_FAILED;
    }
    s.plcSliceBegin.store(now);
    ResumePlcTasks();
    if (Internal()) {
        // With plcTicks at 3 the threads are resumed on the first tick, plcCount goes to 1 and
        // then 2, and the third tick sets plcSliceActive. Until then Tick keeps calling this
        // function, because the slice is not marked active.
        if (s.plcCount + 1 < s.plcTicks) {
            ++s.plcCount;
            return ERR_FAILED;  // the slice is not switched yet
        }
        s.plcCount = 0;
    }
    // Set before ActivateTasks, because WakeTask reads it and would otherwise defer the
    // activations once more.
    s.plcSliceActive.store(1);
    SchedCheckTasks(&now);
    CheckTaskGap(&now, true);
    ActivateTasks(&now, true);  // the activations deferred outside the slice
    MeasureLoad(&now, false);
    CheckLoadWatchdog();
    return result;
}

RTS_RESULT TimesliceEnd(RTS_UI64* ptNow) {
    State& s = S();
    TimingLog(12, "#### Timeslice Plc end <<<<");
    if (s.plcSliceActive.load() == 0) return ERR_FAILED;
    RTS_UI64 now = ptNow != nullptr ? *ptNow : 0;
    s.plcSliceEnd.store(now);
    SuspendPlcTasks();
    if (Internal()) {
        // Mirrors the begin: the threads are suspended on the first of these ticks, and the flag
        // falls on the last. With 3 and 1 ticks the threads run for three intervals and are held
        // for one.
        if (s.otherCount + 1 < s.otherTicks) {
            ++s.otherCount;
            return ERR_FAILED;
        }
        s.otherCount = 0;
    }
    // Cleared before ActivateTasks, so that WakeTask marks tasks falling due here as deferred and
    // does not set the events of suspended threads.
    s.plcSliceActive.store(0);
    RTS_RESULT result = ERR_OK;
    if (now == 0) {
        now = NowUs();
        if (now == 0) return ERR_FAILED;
    }
    CheckTaskGap(&now, true);
    ActivateTasks(&now, true);  // due tasks are deferred now
    return result;
}

RTS_UI32 MergeEtMessage(RTS_UI32* pItems, RTS_UI32 count, RTS_UI32 ulMessage) {
    // Keeps the newest message of each kind, so pItems needs room for two. Begin and end are one
    // kind, because only the latest slice state counts: tick, begin, end becomes tick, end, and
    // begin, tick, end becomes tick, end as well. Unknown messages leave the items unchanged.
    if (ulMessage != kEtTick && !IsSliceMessage(ulMessage)) return count;
    if (count == 0) {
        pItems[0] = ulMessage;
        return 1;
    }
    if (SameKind(pItems[0], ulMessage)) {
        if (count == 2) {
            pItems[0] = pItems[1];
            pItems[1] = ulMessage;
            return 2;
        }
        pItems[0] = ulMessage;
        return 1;
    }
    if (count == 2) {
        if (SameKind(pItems[1], ulMessage)) pItems[1] = ulMessage;
        return 2;
    }
    pItems[1] = ulMessage;
    return 2;
}

RTS_RESULT SendEt(RTS_UI32 ulMessage, bool bWait) {
    RTS_HANDLE hQueue = S().hEtQueue.load();
    if (!IsHandle(hQueue)) return ERR_NOT_INITIALIZED;
    // Only a full queue is retried, and only with bWait: once per millisecond for up to 1000 ms of
    // sleep, during which the caller is blocked.
    for (RTS_UI32 waited = 0;; waited += kFullQueueRetryMs) {
        RTS_RESULT result = ERR_FAILED;
        SysMsgQSend(hQueue, &ulMessage, sizeof(ulMessage), 0, 1, &result);
        if (result != ERR_NO_MORE_ENTRIES || !bWait || waited >= kFullQueueWaitMs) return result;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, kFullQueueRetryMs);
    }
}

RTS_RESULT CreateEtTask() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    // The queue holds one message less than it has slots.
    RTS_HANDLE hQueue = SysMsgQCreate(kEtQueueMessages + 1, sizeof(RTS_UI32), SYSMSGQ_ORDER_FIFO, &result);
    if (!IsHandle(hQueue)) return result != ERR_OK ? result : ERR_FAILED;
    // Stored before the task is created, as EtTaskProc takes the queue from here when it runs.
    s.hEtQueue.store(hQueue);
    SysTaskHandle hTask = SysTaskCreate2(SCHED_ET_TASK_NAME, SCHED_TASK_GROUP, EtTaskProc, nullptr, SCHED_ET_TASK_PRIORITY,
                                         s.intervalUs.load(), 0, SchedTimerExceptionHandler, &result);
    if (hTask == RTS_INVALID_HANDLE) return ERR_OK;  // the queue is there; ticks wait for nobody
    s.hEtTask.store(hTask);
    SysTaskResume(hTask);
    return ERR_OK;
}

// The queue must still exist, since the wake-up goes through SendEt and the task would otherwise
// stay in its receive. DeleteEtQueue therefore comes after this.
void DeleteEtTask() { EndTask(S().hEtTask, kEtExitFactorMs * S().intervalUs.load(), true); }

void DeleteEtQueue() {
    RTS_HANDLE hQueue = S().hEtQueue.exchange(RTS_INVALID_HANDLE);
    if (IsHandle(hQueue)) SysMsgQDelete(hQueue);
}

RTS_RESULT CreateTickEtTask() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle hTask = SysTaskCreate2(SCHED_TICK_ET_TASK_NAME, SCHED_TASK_GROUP, TickEtTaskProc, nullptr,
                                         SCHED_ET_TASK_PRIORITY, s.intervalUs.load(), 0, SchedTimerExceptionHandler,
                                         &result);
    if (hTask == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    s.hTickEtTask.store(hTask);
    return SysTaskResume(hTask);
}

void DeleteTickEtTask() { EndTask(S().hTickEtTask, kEtExitFactorMs * S().intervalUs.load(), false); }

RTS_RESULT CreateTimesliceTestTask() {
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle hTask =
        SysTaskCreate2(SCHED_TIMESLICE_TEST_TASK_NAME, SCHED_TASK_GROUP, TimesliceTestTaskProc, nullptr,
                       SCHED_TIMESLICE_TEST_TASK_PRIORITY, 0, 0, SchedTimerExceptionHandler, &result);
    if (hTask == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    S().hTimesliceTestTask.store(hTask);
    return SysTaskResume(hTask);
}

void DeleteTimesliceTestTask() { EndTask(S().hTimesliceTestTask, kTestTaskExitMs, false); }

void StartInternalTimeslicing() {
    // Only a switch from none goes through; external timeslicing that is already set stays.
    RTS_UI32 none = SCHED_TIMESLICING_ID_NONE;
    S().timeslicingMode.compare_exchange_strong(none, SCHED_TIMESLICING_ID_INTERNAL);
}

}  // namespace sched

// ERR_OK tells that the mode is external, not that the slice has begun: "SchedET" switches when it
// handles the message. With a full queue the caller may sleep for about a second.
RTS_RESULT SchedTimeslicePlcBegin(void) {
    if (!External()) return ERR_FAILED;
    SendEt(kEtSliceBegin, true);
    return ERR_OK;
}

// If a begin is still queued when "SchedET" collects this message, merging leaves only the end.
RTS_RESULT SchedTimeslicePlcEnd(void) {
    if (!External()) return ERR_FAILED;
    SendEt(kEtSliceEnd, true);
    return ERR_OK;
}
