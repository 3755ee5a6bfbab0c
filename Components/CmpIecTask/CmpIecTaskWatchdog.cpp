// The watchdog of a task and the switches of its scheduling.
//
// Two independent holds keep a watchdog off: desc.State 0x40 (switched around the I/O update
// and by the cycle, not nested) and desc.State 0x2000 with WatchdogDisableCount (nested; its
// release also keeps the running cycle from being judged). The test runs at the end of every
// cycle on the task's thread and, while a cycle runs, from the scheduler's supervision.
#include "CmpIecTaskInternal.h"

#include "SysTimeItf.h"

using namespace iectask;

namespace {

// The overrun fields are touched by the task's thread and by the supervision, so each access is
// atomic. Relaxed order is enough because no other data is published through them.
RTS_I32 LoadRelaxed(const RTS_I32& value) { return __atomic_load_n(&value, __ATOMIC_RELAXED); }
void StoreRelaxed(RTS_I32& value, RTS_I32 v) { __atomic_store_n(&value, v, __ATOMIC_RELAXED); }

// Decides whether the current cycle may be judged at all. The needed bits are compared as a whole
// mask, so a single missing one, such as either hold, keeps the watchdog off.
bool Watched(IecTask* pTask) {
    const IecTaskDesc* d = pTask->pDesc;
    const RTS_UI16 state = IecDescLoadState(d);
    const RTS_UI16 needed = IEC_TASK_STATE_CREATED | IEC_TASK_STATE_IN_CYCLE | IEC_TASK_STATE_WATCHDOG_ENABLED |
                            IEC_TASK_STATE_WATCHDOG_ALLOWED;
    return (state & needed) == needed && (state & IEC_TASK_STATE_HALTED) == 0 &&
           !IecTaskHasFlag(pTask, IECTASK_FLAG_EXCEPTION) && d->Watchdog != 0 && LoadWord(pTask->RestartTiming) == 0 &&
           StateOf(pTask->pApp) != AS_STOP;
}

}  // namespace

RTS_RESULT IecTaskEnableWatchdog(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    IecDescSetState(hTask->pDesc, IEC_TASK_STATE_WATCHDOG_ENABLED);
    return ERR_OK;
}

RTS_RESULT IecTaskDisableWatchdog(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    IecDescClearState(hTask->pDesc, IEC_TASK_STATE_WATCHDOG_ENABLED);
    return ERR_OK;
}

// Releases one nested hold. With two holds, the first call leaves 1 and returns ERR_PENDING with
// the watchdog still off; the second reaches 0 and allows it again.
RTS_RESULT IecTaskEnableWatchdog2(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    RTS_I32 count = __atomic_load_n(&hTask->WatchdogDisableCount, __ATOMIC_SEQ_CST);
    do {
        // A failed exchange reloads count, so this test runs again on the fresh value and
        // concurrent releases cannot take the counter below zero.
        if (count <= 0) return ERR_OK;  // no hold to release
    } while (!__atomic_compare_exchange_n(&hTask->WatchdogDisableCount, &count, count - 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST));
    if (count - 1 > 0) return ERR_PENDING;
    // Set before the watchdog is allowed again, because the cycle's elapsed time still includes
    // the held stretch and could trigger at once.
    StoreWord(hTask->RestartTiming, 1);
    IecDescSetState(hTask->pDesc, IEC_TASK_STATE_WATCHDOG_ALLOWED);
    return ERR_OK;
}

RTS_RESULT IecTaskDisableWatchdog2(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    __atomic_add_fetch(&hTask->WatchdogDisableCount, 1, __ATOMIC_SEQ_CST);
    IecDescClearState(hTask->pDesc, IEC_TASK_STATE_WATCHDOG_ALLOWED);
    return ERR_OK;
}

RTS_RESULT IecTaskCheckWatchdog(IecTask* hTask, RTS_UI64* pNow) {
    if (!IsTaskHandle(hTask) || hTask->pDesc == nullptr) return ERR_PARAMETER;
    if (!Watched(hTask)) return ERR_OK;
    RTS_UI64 now = 0;
    if (pNow != nullptr) now = *pNow;
    else SysTimeGetUs(&now);
    // Taken as signed because the cycle may have started after the caller's time was read;
    // unsigned, that small negative difference would look like an enormous overrun.
    const auto elapsed = static_cast<RTS_I64>(now - hTask->tCycleStart);
    if (elapsed < 0) return ERR_OK;
    const IecTaskDesc* d = hTask->pDesc;
    // A sensitivity of 0 acts as 1, so the first cycle to reach the watchdog time triggers.
    const RTS_UI64 sensitivity = d->WatchdogSensitivity != 0 ? d->WatchdogSensitivity : 1;
    const RTS_UI64 time = d->WatchdogTime;
    // One long cycle can trigger alone: with a time of 10000 and a sensitivity of 3, 30000 us
    // triggers here, while 29999 us only counts as one overrun below.
    bool trigger = static_cast<RTS_UI64>(elapsed) >= time * sensitivity;
    if (!trigger && static_cast<RTS_UI64>(elapsed) >= time) {
        // An overrun counts once per cycle, however often the cycle is looked at.
        const RTS_UI32 cycle = __atomic_load_n(&d->CycleCount, __ATOMIC_RELAXED);
        // While the count is zero the remembered cycle number means nothing, so the overrun is
        // counted even if the numbers happen to match.
        if (__atomic_load_n(&hTask->LastOverrunCycle, __ATOMIC_RELAXED) != cycle ||
            LoadRelaxed(hTask->OverrunCount) == 0) {
            __atomic_store_n(&hTask->LastOverrunCycle, cycle, __ATOMIC_RELAXED);
            StoreRelaxed(hTask->OverrunCount, LoadRelaxed(hTask->OverrunCount) + 1);
        }
        // With the same settings, three counted cycles of 11000 us trigger on the third.
        trigger = static_cast<RTS_UI64>(LoadRelaxed(hTask->OverrunCount)) >= sensitivity;
    }
    if (!trigger) return ERR_OK;
    SchedWatchdogExceptionHandler(hTask->hSchedTask);
    return ERR_FAILED;  // 1: triggered
}

RTS_RESULT IecTaskEnableScheduling(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    IecTaskClearFlags(hTask, IECTASK_FLAG_SCHEDULING_DISABLED);
    return ERR_OK;
}

RTS_RESULT IecTaskDisableScheduling(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    IecTaskSetFlags(hTask, IECTASK_FLAG_SCHEDULING_DISABLED);
    return ERR_OK;
}

// Tasks with an exception keep their disabled flag, so restarting the application's scheduling
// does not bring them back.
RTS_RESULT IecTaskEnableSchedulingAll(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    ForEachTask(pApp, [](IecTask* p) {
        if (IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED) && !IecTaskHasFlag(p, IECTASK_FLAG_EXCEPTION)) {
            IecTaskClearFlags(p, IECTASK_FLAG_SCHEDULING_DISABLED);
        }
    });
    // Mirrors the entry in IecTaskDisableSchedulingAll, which is likewise skipped during a reset.
    if (!HasOpState(pApp, OS_RESET)) IecTaskLeaveExclusiveSection2(pApp);
    return SchedStart(pApp) != ERR_OK ? ERR_FAILED : ERR_OK;
}

// hExcept is the task that stays schedulable. Passing InvalidTask() spares none; null is rejected.
RTS_RESULT IecTaskDisableSchedulingAll(ApplicationRecord* pApp, IecTask* hExcept) {
    if (pApp == nullptr || hExcept == nullptr) return ERR_PARAMETER;
    ForEachTask(pApp, [hExcept](IecTask* p) {
        if (p != hExcept && IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED)) {
            IecTaskSetFlags(p, IECTASK_FLAG_SCHEDULING_DISABLED);
        }
    });
    if (!HasOpState(pApp, OS_RESET)) IecTaskTryEnterExclusiveSection2(pApp, IECTASK_SECTION_TIMEOUT_DEFAULT, 1);
    return SchedStop(pApp, hExcept == InvalidTask() ? InvalidSchedTask() : hExcept->hSchedTask);
}
