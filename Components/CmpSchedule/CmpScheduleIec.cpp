// The scheduler's IEC functions: each takes one parameter record and writes its result into the
// record's last field. Task handles that IEC code hands in are looked up in the scheduling list
// before they are used: a stale or made-up handle is refused like the invalid one.
#include "CmpScheduleInternal.h"

#include "PalOwners.h"
#include "SysEventItf.h"

using namespace sched;

namespace {

// The handle itself when it names a record of the scheduling list whose task the calling code may
// use (its own application's, or any for the runtime's own threads), else the invalid handle: the
// code of one application neither holds nor paces another's tasks.
SchedTask* Checked(SchedTask* hSchedTask) {
    if (!OnList(hSchedTask)) return InvalidSchedTask();
    const IecTask* t = hSchedTask->pIecTask;
    const pal::Owner owner = t != nullptr ? static_cast<pal::Owner>(t->pApp) : nullptr;
    return pal::MayUse(pal::CallerOwner(), owner) ? hSchedTask : InvalidSchedTask();
}

}  // namespace

extern "C" {

void schedwaitsleep(schedwaitsleep_struct* p) {
    if (p != nullptr) p->SchedWaitSleep = SchedWaitSleep(p->pUs);
}

void schedwaitbusy(schedwaitbusy_struct* p) {
    if (p != nullptr) p->SchedWaitBusy = SchedWaitBusy(p->pUs);
}

void schedunregisterexternalevent(schedunregisterexternalevent_struct* p) {
    if (p != nullptr) p->SchedUnregisterExternalEvent = SchedUnregisterExternalEvent(p->hEvent);
}

void schedtasksuspend(schedtasksuspend_struct* p) {
    if (p == nullptr) return;
    // Refused (1) for a task that stands outside the application's code: it may hold locks there.
    p->SchedTaskSuspend = SchedTaskSuspendEx(Checked(p->hSchedTask), 1, 0);
}

void schedtaskresume(schedtaskresume_struct* p) {
    if (p == nullptr) return;
    SchedTask* task = Checked(p->hSchedTask);
    // A task held for its exception stays held until the runtime lets it go (a reset, the end of
    // the application): resumed, it would run on from where the watchdog stopped it.
    if (IsSchedHandle(task) && IsTaskHandle(task->pIecTask) && IecTaskHasFlag(task->pIecTask, IECTASK_FLAG_EXCEPTION)) {
        Log(LOG_WARNING, ERR_OPERATION_DENIED, 0, "Resume of task %s refused: it is held for its exception",
            task->pIecTask->pDesc != nullptr ? task->pIecTask->pDesc->pszName : "");
        p->SchedTaskResume = ERR_OPERATION_DENIED;
        return;
    }
    p->SchedTaskResume = SchedTaskResume(task);
}

void schedsettaskinterval(schedsettaskinterval_struct* p) {
    if (p != nullptr) p->SchedSetTaskInterval = SchedSetTaskInterval(Checked(p->hSchedTask), p->ulIntervalUs);
}

void schedregisterexternalevent(schedregisterexternalevent_struct* p) {
    if (p != nullptr) p->SchedRegisterExternalEvent = SchedRegisterExternalEvent(p->pszName, p->pResult);
}

void schedpostexternalevent(schedpostexternalevent_struct* p) {
    if (p != nullptr) p->SchedPostExternalEvent = SchedPostExternalEvent(p->hEvent);
}

void schedgettaskinterval(schedgettaskinterval_struct* p) {
    if (p != nullptr) p->SchedGetTaskInterval = SchedGetTaskInterval(Checked(p->hSchedTask), p->pulIntervalUs);
}

void schedgettaskhandlebyname(schedgettaskhandlebyname_struct* p) {
    if (p != nullptr) p->SchedGetTaskHandleByName = SchedGetTaskHandleByName(p->pszName, p->pResult);
}

void schedgettaskhandlebyindex(schedgettaskhandlebyindex_struct* p) {
    if (p != nullptr) p->SchedGetTaskHandleByIndex = SchedGetTaskHandleByIndex(p->pApp, p->iIndex, p->pResult);
}

// IEC code gets the handle of the task's event that the event functions of SysEvent take.
void schedgettaskeventbyhandle(schedgettaskeventbyhandle_struct* p) {
    if (p == nullptr) return;
    p->SchedGetTaskEventByHandle =
        SysEventIecHandle(SchedGetTaskEventByHandle(Checked(p->hSchedTask), p->pResult), p->pResult);
}

void schedgetprocessorload(schedgetprocessorload_struct* p) {
    if (p != nullptr) p->SchedGetProcessorLoad = SchedGetProcessorLoad(p->pResult);
}

void schedgetnumoftasks(schedgetnumoftasks_struct* p) {
    if (p != nullptr) p->SchedGetNumOfTasks = SchedGetNumOfTasks(p->pApp, p->pResult);
}

void schedgetcurrenttask(schedgetcurrenttask_struct* p) {
    if (p != nullptr) p->SchedGetCurrentTask = SchedGetCurrentTask(nullptr, p->pResult);
}

}  // extern "C"
