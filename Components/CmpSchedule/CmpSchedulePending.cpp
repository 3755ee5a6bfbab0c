// Steps of the scheduler that belong to parts not built yet: supervision beyond the watchdog
// test, the exception task, processor load, timeslicing and suspend points. What each does here
// is what it has to do while its part is missing. Each part, when it comes, moves its functions
// out of this file into its own.
#include "CmpScheduleInternal.h"

#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

using namespace sched;

namespace {

// Marks the task as being in an exception once: it is then neither activated nor watched any
// more, and its application carries the exception.
void MarkException(IecTask* pTask, RTS_UI32 ulCode, const IecTaskContext* pContext) {
    if ((IecTaskSetFlags(pTask, IECTASK_FLAG_EXCEPTION) & IECTASK_FLAG_EXCEPTION) != 0) return;
    if (pContext != nullptr) pTask->Context = *pContext;
    IecDescSetState(pTask->pDesc, IEC_TASK_STATE_EXCEPTION);
    AppGenerateException(pTask->pApp, ulCode);
}

}  // namespace

namespace sched {

// Supervision: the watchdog of every task whose cycle is running (omitted cycles and forced
// suspensions come with the supervision part).
RTS_RESULT CheckTasks(RTS_UI64* ptNow) {
    RTS_UI64 now = ptNow != nullptr ? *ptNow : 0;
    if (S().settings.schedulingMode == SCHED_MODE_ID_TICK || ptNow == nullptr) {
        RTS_UI64 clock = 0;
        if (SysTimeGetUs(&clock) == ERR_OK) now = clock;
    }
    RTS_RESULT first = ERR_OK;
    ListWalk walk;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        IecTask* t = p->pIecTask;
        if (!Listed(p, nullptr) || !IsHandle(LoadHandle(p->hOSTask))) continue;
        IecTask* hSelf = t->hSelf != static_cast<IecTask*>(RTS_INVALID_HANDLE) ? t->hSelf : t;
        const RTS_RESULT result = IecTaskCheckWatchdog(hSelf, &now);
        if (first == ERR_OK) first = result;
    }
    return first;
}

RTS_RESULT TimesliceBegin() { return ERR_OK; }
RTS_RESULT TimesliceEnd() { return ERR_OK; }
void MeasureLoad(RTS_UI64*) {}
RTS_RESULT CreateSupervisionTasks() { return ERR_OK; }
void DeleteSupervisionTasks() {}
void StartSupervision() {}
void StopSupervision() {}

RTS_RESULT TaskExceptionHandler(RTS_HANDLE hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                RTS_UINTPTR ulSP) {
    SchedTask* pTask = FindTaskByOsTask(hTask);
    if (pTask == nullptr) return ERR_FAILED;
    const IecTaskContext context{ulIP, ulBP, ulSP};
    MarkException(pTask->pIecTask, ulCode, &context);
    return ERR_OK;
}

RTS_RESULT TimerExceptionHandler(RTS_HANDLE, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP, RTS_UINTPTR ulSP) {
    Log(LOG_EXCEPTION, ulCode, 3, "*EXCEPTION* <timer>Schedule</timer> <IP>0x%llx</IP> <BP>0x%llx</BP> <SP>0x%llx</SP>",
        static_cast<unsigned long long>(ulIP), static_cast<unsigned long long>(ulBP),
        static_cast<unsigned long long>(ulSP));
    return ERR_OK;
}

}  // namespace sched

// The exception is not raised on the task's thread yet (that is the exception task's): the task
// is taken out of scheduling and its application carries the exception.
RTS_RESULT SchedWatchdogExceptionHandler(SchedTask* hSchedTask) {
    if (!IsSchedHandle(hSchedTask) || hSchedTask->pIecTask == nullptr) return ERR_PARAMETER;
    MarkException(hSchedTask->pIecTask, RTSEXCPT_WATCHDOG, nullptr);
    return ERR_OK;
}

// Suspension without a look at where the task stands (suspend points come with their part).
RTS_RESULT SchedTaskSuspend(SchedTask* hSchedTask) {
    if (!IsSchedHandle(hSchedTask) || hSchedTask->pIecTask == nullptr) return ERR_PARAMETER;
    if ((IecTaskSetFlags(hSchedTask->pIecTask, IECTASK_FLAG_HELD) & IECTASK_FLAG_HELD) != 0) return ERR_OK;
    return SysTaskSuspend(LoadHandle(hSchedTask->hOSTask));
}

RTS_RESULT SchedTaskResume(SchedTask* hSchedTask) {
    if (!IsSchedHandle(hSchedTask) || hSchedTask->pIecTask == nullptr) return ERR_PARAMETER;
    if ((IecTaskClearFlags(hSchedTask->pIecTask, IECTASK_FLAG_HELD) & IECTASK_FLAG_HELD) == 0) return ERR_OK;
    return SysTaskResume(LoadHandle(hSchedTask->hOSTask));
}
