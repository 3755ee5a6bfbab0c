// CmpQRVAsyncMan: the five worker-task slots, the comm-cycle hook that creates their tasks, the
// application events, the IEC functions and the entry.
#include "CmpQRVAsyncManPrivate.h"
#include "PalThread.h"

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "QrvFrame.h"
#include "SysEventItf.h"
#include "SysTaskItf.h"
#include "SysTaskStop.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Runs queued jobs on up to five worker tasks, which are created only when work needs them. An
// execute calls WakeWorker, which claims an idle slot and either sets its event or leaves a
// pending count for CommCycle to create the task. The task then repeats Pass until the common
// queue is empty and goes back to waiting on its event. HookFunction opens and closes the slots
// and the application event callbacks, so CH_INIT3 must come before jobs can find a worker. Native
// and IEC callers reach the manager through the two export tables at the end.
struct TaskSlot {
    pal::CountedLock<std::mutex> lock;  // Busy and the task
    SysTaskHandle task = RTS_INVALID_HANDLE;
    SysEventHandle wake = RTS_INVALID_HANDLE;
    // True from the moment WakeWorker claims the slot, even before its task exists, until the task
    // finds the queue empty under the slot lock.
    bool busy = false;
    std::atomic<bool> exitRequest{false};
};

// pending counts claimed slots that still lack a task. Two executes before the first comm cycle
// claim slots 0 and 1 and leave pending at 2; two cycles bring it back to 0.
struct Tasks {
    TaskSlot slots[ASM_MAX_TASKS];
    std::atomic<RTS_UI32> pending{0};
};
Tasks& T() {
    static Tasks tasks;
    return tasks;
}

RTS_UI32 WorkerTask(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    auto* slot = static_cast<TaskSlot*>(p->pParam);
    // Both exit flags are looked at only between passes, so an exit request does not cut a job's
    // step short.
    while (p->exitRequest == 0 && !slot->exitRequest) {
        {
            std::lock_guard guard(slot->lock);
            slot->busy = true;
        }
        if (qrvasyncman::Pass() != ASM_ERR_QUEUE_EMPTY) {
            // Active jobs go back into the queue, so Pass keeps finding work while one runs; this
            // pause separates their steps.
            SysTaskWaitSleep(p->hTask, 1);
            continue;
        }
        {
            // Checked under the slot lock, which an execute takes to see Busy: a job queued
            // after the pass either finds this task idle and wakes it or is seen here.
            std::lock_guard guard(slot->lock);
            // Leaves busy set, so WakeWorker passes this slot over while the task goes straight
            // into another pass.
            if (qrvasyncman::QueueHasJobs()) continue;
            slot->busy = false;
        }
        // Waits outside the slot lock, because WakeWorker needs that lock to set the event.
        SysEventWait(slot->wake, 0xFFFFFFFFu);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

// --- application events -------------------------------------------------------------------

struct AppEvent {
    RTS_UI32 id;
    // Notifications with a lower usVersion are ignored: at version 1 only the after-stop event is
    // acted on.
    RTS_UI16 minVersion;
    RTS_HANDLE handle;
};
AppEvent s_appEvents[3] = {
    {APPEVT_AFTER_STOP, 1, RTS_INVALID_HANDLE},
    {APPEVT_PREPARE_EXIT, 2, RTS_INVALID_HANDLE},
    {APPEVT_AFTER_EXIT, 2, RTS_INVALID_HANDLE},
};

void OnApplicationEvent(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    ApplicationRecord* pApp = nullptr;
    memcpy(&pApp, pEventParam->pParameter, sizeof(pApp));  // every such record begins with it
    // A null application must not go further: in the job records null stands for the runtime, so a
    // release would match the runtime's own jobs.
    if (pApp == nullptr) return;
    for (const AppEvent& e : s_appEvents) {
        if (e.id != pEventParam->EventId || pEventParam->usVersion < e.minVersion) continue;
        // Blocks the event callback while the application has busy jobs, for about ASM_APP_WAIT_MS
        // at most.
        if (e.id == APPEVT_AFTER_STOP) qrvasyncman::WaitForApplication(pApp);
        if (e.id == APPEVT_PREPARE_EXIT) qrvasyncman::ReleaseApplication(pApp);
        if (e.id == APPEVT_AFTER_EXIT) qrvasyncman::CloseIdleJobs(pApp);
    }
}

void OpenAppEvents() {
    for (AppEvent& e : s_appEvents) {
        // An event already open is kept, so a repeated call retries just those that failed before.
        if (e.handle != RTS_INVALID_HANDLE) continue;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = EventOpen(e.id, CMPID_CmpApp, &result);
        if (h == RTS_INVALID_HANDLE || result != ERR_OK) continue;
        if (EventRegisterCallbackFunction2(h, OnApplicationEvent, 0, nullptr) != ERR_OK) {
            EventClose(h);
            continue;
        }
        // Stored only once the callback is registered, so CloseAppEvents undoes complete
        // registrations only.
        e.handle = h;
    }
}

void CloseAppEvents() {
    for (AppEvent& e : s_appEvents) {
        if (e.handle == RTS_INVALID_HANDLE) continue;
        EventUnregisterCallbackFunction2(e.handle, OnApplicationEvent, nullptr);
        EventClose(e.handle);
        e.handle = RTS_INVALID_HANDLE;
    }
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT3:
            qrvasyncman::OpenTaskSlots();
            OpenAppEvents();
            break;
        case CH_COMM_CYCLE:
            qrvasyncman::CommCycle();
            break;
        case CH_EXIT3:
            qrvasyncman::CloseTaskSlots();
            CloseAppEvents();
            break;
        default:
            break;
    }
    return ERR_OK;
}

}  // namespace

namespace qrvasyncman {

void OpenTaskSlots() {
    for (TaskSlot& slot : T().slots) {
        std::lock_guard guard(slot.lock);
        // An event left over from an earlier close is reused, since a task may still be waiting on
        // it.
        if (slot.wake == RTS_INVALID_HANDLE) slot.wake = SysEventCreate(nullptr, nullptr);
        slot.busy = false;
        slot.exitRequest = false;
    }
    T().pending = 0;
}

void CloseTaskSlots() {
    for (TaskSlot& slot : T().slots) {
        SysTaskHandle task = RTS_INVALID_HANDLE;
        {
            std::lock_guard guard(slot.lock);
            task = slot.task;
            slot.task = RTS_INVALID_HANDLE;
            // Set before the event below; a task woken without it would find no work and wait
            // again.
            slot.exitRequest = true;
            slot.busy = false;
        }
        if (task != RTS_INVALID_HANDLE) {
            // Done after the slot lock is released: the worker takes that lock in its loop and
            // could not reach its exit while it was held here.
            SysTaskSetExit(task);
            SysEventSet(slot.wake);
            // A worker that could not be stopped still waits on its event: it stays, and the
            // slot's next start takes it up again.
            if (!SysTaskExitStopped(SysTaskExit(task, 100), CMPID_CmpQRVAsyncMan, "its wake event")) continue;
        }
        if (slot.wake != RTS_INVALID_HANDLE) SysEventDelete(slot.wake);
        slot.wake = RTS_INVALID_HANDLE;
    }
    T().pending = 0;
}

void WakeWorker() {
    for (TaskSlot& slot : T().slots) {
        if (slot.wake == RTS_INVALID_HANDLE) continue;
        std::lock_guard guard(slot.lock);
        if (slot.busy) continue;
        // Claimed here and not by the task, so that a second execute arriving before the task runs
        // picks another slot.
        slot.busy = true;
        if (slot.task == RTS_INVALID_HANDLE) {
            T().pending += 1;  // the comm cycle creates its task
        } else {
            SysEventSet(slot.wake);
        }
        return;
    }
    // Every task is busy: the first to end its pass takes the job.
}

void CommCycle() {
    if (T().pending == 0) return;
    for (RTS_UI32 i = 0; i < ASM_MAX_TASKS; ++i) {
        TaskSlot& slot = T().slots[i];
        std::lock_guard guard(slot.lock);
        // WakeWorker claims the lowest idle slot, so the first slot without a task is one that was
        // claimed.
        if (slot.task != RTS_INVALID_HANDLE || slot.wake == RTS_INVALID_HANDLE) continue;
        char name[20];
        // The 14 characters of the name, one digit and the terminator take 16 of the 20 bytes.
        snprintf(name, sizeof(name), "%s%u", ASM_TASK_NAME, i);
        RTS_RESULT result = ERR_FAILED;
        SysTaskHandle task = SysTaskCreate2(name, ASM_TASK_GROUP, WorkerTask, &slot, ASM_TASK_PRIORITY, 0, 0,
                                            nullptr, &result);
        // pending stays as it is, which is what makes the retry happen.
        if (task == RTS_INVALID_HANDLE) return;  // the next cycle tries again
        slot.task = task;
        // Cleared before the task is resumed; a flag left from CloseTaskSlots would end its loop
        // at once.
        slot.exitRequest = false;
        SysTaskResume(task);
        T().pending -= 1;
        // One task per cycle: three pending slots take three cycles.
        return;
    }
}

RTS_UI32 TaskCount() {
    RTS_UI32 n = 0;
    for (TaskSlot& slot : T().slots) {
        // Slots are locked one after another, so the sum is no snapshot of all five at one
        // instant.
        std::lock_guard guard(slot.lock);
        n += slot.task != RTS_INVALID_HANDLE ? 1 : 0;
    }
    return n;
}

}  // namespace qrvasyncman

// ---------------------------------------------------------------------------------------------
// IEC functions and tables

QRV_IEC_SUPPLIER_VERSION_WORD(asm_getsupplierversion, ASM_GetSupplierVersion)
namespace {
// A worker registered by application code is its application's.
QRV_RESULT RegisterIecWorker(RTS_UI32 jobId, const void* pFunctions) {
    if (pFunctions == nullptr) return ASM_ERR_PARAMETER;
    ASM_WorkerFunctions f{};
    memcpy(&f, pFunctions, sizeof(f));
    // SelectQueue is null, so jobs of these workers always go to the common queue and never get
    // ASM_ERR_OWN_QUEUE.
    const ASM_WorkerDesc desc{f.Execute, f.Abort, f.Check, f.Close, f.GetParamSize, nullptr};
    // The recorded application lets ReleaseApplication remove the worker before its functions'
    // memory goes.
    return qrvasyncman::RegisterWorker(jobId, &desc, qrvframe::CallerApplication());
}
}  // namespace
QRV_IEC_WRAPPER(asm_workerregister, RegisterIecWorker(p->JobId, p->pFunctions))
QRV_IEC_WRAPPER(asm_workerunregister, qrvasyncman::UnregisterWorker(p->JobId, qrvframe::CallerApplication()))
QRV_IEC_WRAPPER(asm_jobopen, ASM_JobOpen(p->JobId, p->pResult))
QRV_IEC_WRAPPER(asm_jobopenex, ASM_JobOpenEx(p->JobId, p->pParams, p->pResult))
QRV_IEC_WRAPPER(asm_jobexecute, ASM_JobExecute(p->hObject))
QRV_IEC_WRAPPER(asm_jobabort, ASM_JobAbort(p->hObject))
QRV_IEC_WRAPPER(asm_jobreset, ASM_JobReset(p->hObject))
QRV_IEC_WRAPPER(asm_jobclose, ASM_JobClose(p->hObject))
QRV_IEC_WRAPPER(asm_jobgetparams, ASM_JobGetParams(p->hJob, p->pResult))
QRV_IEC_WRAPPER(asm_jobgetid, ASM_JobGetId(p->hJob, p->pResult))
QRV_IEC_WRAPPER(asm_jobgetstate, ASM_JobGetState(p->hJob, p->pStatus))
QRV_IEC_WRAPPER(asm_jobsetstate, ASM_JobSetState(p->hJob, p->Status))

namespace {

#define ASM_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersion_0528)
// A new IEC function needs a wrapper above as well as a row here.
const ApiExportRow s_iecTable[] = {
    ASM_IEC_ROW(asm_getsupplierversion), ASM_IEC_ROW(asm_workerregister), ASM_IEC_ROW(asm_workerunregister),
    ASM_IEC_ROW(asm_jobopen),            ASM_IEC_ROW(asm_jobopenex),      ASM_IEC_ROW(asm_jobexecute),
    ASM_IEC_ROW(asm_jobabort),           ASM_IEC_ROW(asm_jobreset),       ASM_IEC_ROW(asm_jobclose),
    ASM_IEC_ROW(asm_jobgetparams),       ASM_IEC_ROW(asm_jobgetid),       ASM_IEC_ROW(asm_jobgetstate),
    ASM_IEC_ROW(asm_jobsetstate),
    RTS_EXPORT_END,
};
#undef ASM_IEC_ROW

#define ASM_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
// The copy, range check, begin and finish functions are exported here only; IEC code has no
// wrapper for them.
const ApiExportRow s_nativeTable[] = {
    ASM_NATIVE_ROW(ASM_WorkerRegister2), ASM_NATIVE_ROW(ASM_WorkerRegister), ASM_NATIVE_ROW(ASM_WorkerUnregister),
    ASM_NATIVE_ROW(ASM_JobOpen),         ASM_NATIVE_ROW(ASM_JobOpenEx),      ASM_NATIVE_ROW(ASM_JobExecute),
    ASM_NATIVE_ROW(ASM_JobAbort),        ASM_NATIVE_ROW(ASM_JobReset),       ASM_NATIVE_ROW(ASM_JobClose),
    ASM_NATIVE_ROW(ASM_JobGetParams),    ASM_NATIVE_ROW(ASM_JobGetId),       ASM_NATIVE_ROW(ASM_JobGetState),
    ASM_NATIVE_ROW(ASM_JobSetState),     ASM_NATIVE_ROW(ASM_JobExecQueue),   ASM_NATIVE_ROW(ASM_GetSupplierVersion),
    ASM_NATIVE_ROW(ASM_JobCopyIn),       ASM_NATIVE_ROW(ASM_JobCopyOut),     ASM_NATIVE_ROW(ASM_JobMayUse),
    ASM_NATIVE_ROW(ASM_JobFinish),       ASM_NATIVE_ROW(ASM_JobBegin),
    RTS_EXPORT_END,
};
#undef ASM_NATIVE_ROW

}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVAsyncMan, CMPID_CmpQRVAsyncMan, s_iecTable, s_nativeTable, HookFunction)
