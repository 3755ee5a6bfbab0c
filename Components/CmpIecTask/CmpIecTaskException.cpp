// Exceptions of tasks, the debugger's halts and the register context of a task.
//
// An exception on a task marks it (it leaves scheduling and the watchdog until the next reset),
// stops its application through the application manager and logs where it happened. The
// visualisation task is the exception: only it stops. A processor-load exception, raised for no
// task, stops every application once.
//
// On this host a task leaves its code when an exception hits it: the try frame around the code
// in its cycle takes a fault of the code, and an exception that the scheduler raises for a task
// held in its code (watchdog, omitted cycle) reaches that frame too (SysExcept). The cycle then
// ends, and the task's own exception handler is told on the task's thread.
#include "CmpIecTaskInternal.h"

#include "CMUtlItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <optional>

using namespace iectask;

namespace {

constexpr RTS_UI32 kExceptionTextSize = 32;
constexpr RTS_UI32 kLoggedTaskNameSize = 128;
constexpr RTS_UI32 kCodeMask = 0xFFF;
constexpr int kUnknownArea = -1;
constexpr long kUnknownOffset = -1;

bool IsNotice(RTS_UI32 ulCode) { return static_cast<RTS_I32>(ulCode) < 0; }
// A notice that carries the code of an exception (not only a hold).
bool IsExceptionNotice(RTS_UI32 ulCode) { return IsNotice(ulCode) && (ulCode & 0x7FFFFFFFu) != 0; }

SysCpuContext CpuContextOf(const IecTaskContext& c) { return SysCpuContext{c.IP, c.BP, c.SP}; }

bool Valid(const IecTaskContext& c) { return c.IP != 0 && c.SP != 0; }
bool AnySet(const IecTaskContext& c) { return c.IP != 0 || c.BP != 0 || c.SP != 0; }

// The cycle time of a task whose watchdog struck: as long as its cycle has run so far.
void RecordWatchdogCycle(IecTask* pTask) {
    RTS_UI64 now = 0;
    SysTimeGetUs(&now);
    IecTaskDesc* d = pTask->pDesc;
    const RTS_UI32 elapsed = static_cast<RTS_UI32>(now) - static_cast<RTS_UI32>(pTask->tCycleStart);
    d->LastCycleTime = elapsed;
    if (elapsed > d->MaxCycleTime) d->MaxCycleTime = elapsed;
}

void MarkException(IecTask* pTask) {
    IecTaskSetFlags(pTask, IECTASK_FLAG_EXCEPTION);
    IecDescSetState(pTask->pDesc, IEC_TASK_STATE_EXCEPTION);
}

// A task in an exception does not come back to the end of its cycle, where a single cycle ends:
// its share of a running single cycle is given up, and when no other task has one to run, the
// single cycle ends: the watchdogs it held off are judged again. No stop from here: it would wait
// for the faulted task, which may stay inside its cycle.
void LeaveSingleCycle(IecTask* pTask) {
    ApplicationRecord* pApp = pTask->pApp;
    if ((IecDescClearState(pTask->pDesc, IEC_TASK_STATE_SINGLE_CYCLE) & IEC_TASK_STATE_SINGLE_CYCLE) == 0 ||
        !HasOpState(pApp, OS_SINGLE_CYCLE_ACTIVE)) {
        return;
    }
    bool pending = false;
    ForEachTask(pApp, [&](IecTask* p) {
        pending = pending || (IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED) &&
                              IecDescHasState(p->pDesc, IEC_TASK_STATE_SINGLE_CYCLE));
    });
    if (!pending) EndSingleCycle(pApp, false);
}

// The processor-load watchdog, raised for no task: every application that does not carry it yet
// stops, with all its tasks marked.
RTS_RESULT ProcessorLoadException(RTS_UI32 ulCode, const IecTaskContext& context) {
    for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr; a = AppGetNextApp(a, nullptr)) {
        if (a->ExceptionCode == RTSEXCPT_PROCESSORLOAD_WATCHDOG) continue;
        // Scheduling goes off without the exclusive section: a section taken here would never be
        // left, and every later user of the application would wait for it for ever.
        ForEachTask(a, [](IecTask* p) {
            if (IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED)) IecTaskSetFlags(p, IECTASK_FLAG_SCHEDULING_DISABLED);
        });
        SchedStop(a, static_cast<SchedTask*>(RTS_INVALID_HANDLE));
        const SysCpuContext cpu = CpuContextOf(context);
        AppExceptionHandler(a, ulCode, &cpu);
        ForEachTask(a, MarkException);
    }
    char text[kExceptionTextSize] = "";
    SysExceptConvertToString(ulCode, text, sizeof(text));
    Log(LOG_EXCEPTION, RTSEXCPT_PROCESSORLOAD_WATCHDOG, 3,
        "*EXCEPTION* [<excpt>%s</excpt>] occurred in: App=[<app>all</app>], Task=[<task>all</task>]", text);
    return ERR_OK;
}

}  // namespace

namespace iectask {

void LogSourcePosition(ApplicationRecord* pApp, const IecTaskContext& context, RTS_RESULT errorId) {
    int area = kUnknownArea;
    long offset = kUnknownOffset;
    RTS_UI16 foundArea = 0;
    RTS_UI32 foundOffset = 0;
    if (AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(context.IP), &foundArea, &foundOffset) == ERR_OK) {
        area = foundArea;
        offset = static_cast<long>(foundOffset);
    } else if (Imp().appBPGetNextCallstackEntry2 != nullptr) {
        // Outside the application's code (in a runtime function it called): where it was called.
        SysCpuContext cpu = CpuContextOf(context);
        AppBPCallstackEntry entry{};
        if (Imp().appBPGetNextCallstackEntry2(pApp, 0, &cpu, &entry) == ERR_OK) {
            area = entry.CodeArea;
            offset = static_cast<long>(entry.CodeOffset);
        }
    }
    Log(LOG_EXCEPTION, errorId, 3, "*SOURCEPOSITION* App=[<app>%s</app>] area=<area>%d</area>, offset=<off>%ld</off>",
        pApp->szName, area, offset);
}

void CycleEndedByException(IecTask* pTask, RTS_UI32 ulCode, const SysCpuContext& context) {
    // Out of the code: not in a cycle any more, nor in an I/O slot it may have left.
    IecDescClearState(pTask->pDesc, IEC_TASK_STATE_IN_CYCLE);
    IecTaskClearFlags(pTask, IECTASK_FLAG_IN_IO_SLOT | IECTASK_FLAG_SUSPEND_REQUESTED);
    RTS_UI32 osHandle = 0;
    SysTaskGetCurrentOSHandle(&osHandle);
    // As the device reports an exception of a task's thread: to the task's exception handler.
    SysTaskGenerateException(osHandle, ulCode, context);
}

}  // namespace iectask

RTS_RESULT IecTaskExceptionHandler(IecTask* hTask, RTS_UI32 ulException, IecTaskContext Context) {
    bool found = false;
    {
        ListLock lock;
        found = IsCreated(hTask);
    }
    if (!found) {
        return ulException == RTSEXCPT_PROCESSORLOAD_WATCHDOG ? ProcessorLoadException(ulException, Context)
                                                               : ERR_FAILED;
    }
    // The notice of an exception the task took on its own thread. Raised by its code without a
    // jump (a runtime condition), the thread is held in its code from here: the section levels
    // the code took are left now, before the application's stop asks for the section. After a
    // jump the cycle has left them already.
    if (IsExceptionNotice(ulException) && IecTaskGetCurrent(nullptr) == hTask) {
        // Calls from the cycle into other applications' code first, innermost outwards: each
        // noted its levels on top of the cycle's, and an all-applications level left first would
        // make a level such a call took of its own look like one it held before.
        RTS_UI32 self = 0;
        if (SysTaskGetCurrentOSHandle(&self) == ERR_OK) GiveBackHeldCalls(self, ulException, SysCpuContext{});
        LeaveCycleSectionLevels();
    }
    if (IsNotice(ulException)) return ERR_OK;
    hTask->Context = Context;
    MarkException(hTask);
    LeaveSingleCycle(hTask);
    ApplicationRecord* pApp = hTask->pApp;
    char text[kExceptionTextSize] = "";
    SysExceptConvertToString(ulException, text, sizeof(text));
    if (IecTaskHasFlag(hTask, IECTASK_FLAG_VISU)) {
        // The visualisation task stops; its application runs on.
        IecTaskSetFlags(hTask, IECTASK_FLAG_SCHEDULING_DISABLED);
        Log(LOG_EXCEPTION, ulException, 3, "*EXCEPTION* Visu [<excpt>%s</excpt>] App=[<app>%s</app>], Task=[<task>%s</task>]",
            text, pApp->szName, hTask->pDesc->pszName);
        return ERR_OK;
    }
    // Taken before the stop: the stop's last code pass, which initialises the outputs, starts a
    // cycle of its own.
    if ((ulException & kCodeMask) == RTSEXCPT_WATCHDOG) RecordWatchdogCycle(hTask);
    // The name is taken now: the application's handler may wait long enough for a deletion of the
    // task to stop waiting for the scheduler's walk that called here, and the description is
    // given back with the application's memory after that.
    char taskName[kLoggedTaskNameSize] = "";
    CMUtlSafeStrCpy(taskName, sizeof(taskName), hTask->pDesc->pszName != nullptr ? hTask->pDesc->pszName : "");
    const SysCpuContext cpu = CpuContextOf(Context);
    AppExceptionHandler(pApp, ulException, &cpu);
    Log(LOG_EXCEPTION, ulException, 3, "*EXCEPTION* [<excpt>%s</excpt>] occurred: App=[<app>%s</app>], Task=[<task>%s</task>]",
        text, pApp->szName, taskName);
    LogSourcePosition(pApp, Context, ulException);
    return ERR_OK;
}

RTS_RESULT IecTaskSetContext(IecTask* hTask, IecTaskContext* pContext) {
    if (!IsTaskHandle(hTask) || pContext == nullptr) return ERR_PARAMETER;
    hTask->Context = *pContext;
    return ERR_OK;
}

RTS_RESULT IecTaskGetContext(IecTask* hTask, IecTaskContext* pContext) {
    if (pContext == nullptr) return ERR_PARAMETER;
    *pContext = IecTaskContext{};
    if (hTask == InvalidTask()) {
        // The task whose exception stopped its application (a visualisation task's stopped only
        // that task).
        bool found = false;
        ForEachTask(nullptr, [&](IecTask* p) {
            if (found || !IecTaskHasFlag(p, IECTASK_FLAG_EXCEPTION) || IecTaskHasFlag(p, IECTASK_FLAG_VISU) ||
                StateOf(p->pApp) != AS_STOP || !HasOpState(p->pApp, OS_EXCEPTION)) {
                return;
            }
            *pContext = p->Context;
            found = true;
        });
        if (!found) return ERR_PARAMETER;
        return Valid(*pContext) ? ERR_OK : ERR_FAILED;
    }
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    const bool own = IecTaskGetCurrent(nullptr) == hTask;
    // Another thread's task is read while it is listed: a handle looked up just before (a task
    // named by its index, an application's halted task) may name a task whose deletion has taken
    // it off the list since, and gives its record back at any time from there. The calling
    // task's own record stays while it runs; a cycle does not take the list's lock.
    std::optional<ListLock> lock;
    if (!own) {
        lock.emplace();
        if (Listed(hTask) == InvalidTask()) return ERR_PARAMETER;
    }
    const bool halted = StateOf(hTask->pApp) == AS_DEBUG_HALT_ON_BP || hTask->pApp->hHaltedTask == hTask;
    SysCpuContext cpu{};
    if (!own && !halted) {
        // Another task: where its held thread stands.
        SchedGetContext(hTask->hSchedTask, &cpu);
        *pContext = IecTaskContext{cpu.IP, cpu.BP, cpu.SP};
    } else if (AnySet(hTask->Context)) {
        *pContext = hTask->Context;
    } else {
        SchedGetContext(hTask->hSchedTask, &cpu);
        *pContext = IecTaskContext{cpu.IP, cpu.BP, cpu.SP};
    }
    return Valid(*pContext) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT IecTaskDebugEnter(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    IecDescSetState(hTask->pDesc, IEC_TASK_STATE_HALTED);
    if (HasOpState(hTask->pApp, OS_SINGLE_CYCLE_ACTIVE)) {
        AppResetOperatingState(hTask->pApp, OS_SINGLE_CYCLE_ACTIVE);
        IecDescClearState(hTask->pDesc, IEC_TASK_STATE_SINGLE_CYCLE);
    }
    return SchedDebugEnter(hTask->hSchedTask);
}

RTS_RESULT IecTaskDebugLeave(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    const RTS_RESULT result = SchedDebugLeave(hTask->hSchedTask);
    IecDescClearState(hTask->pDesc, IEC_TASK_STATE_HALTED);
    return result;
}

RTS_RESULT IecTaskDebugHandlerEnter(IecTask* hTask) {
    if (!IsTaskHandle(hTask) || IecTaskGetCurrent(nullptr) != hTask) return ERR_OK;
    IecTaskSetFlags(hTask, IECTASK_FLAG_IN_DEBUG_HANDLER);
    // A halted call does not keep exclusive sections waiting.
    ParkHeldCall(hTask->pApp);
    return ERR_OK;
}

RTS_RESULT IecTaskDebugHandlerLeave(IecTask* hTask) {
    if (!IsTaskHandle(hTask) || IecTaskGetCurrent(nullptr) != hTask) return ERR_OK;
    PassGate(hTask->pApp);
    IecTaskClearFlags(hTask, IECTASK_FLAG_IN_DEBUG_HANDLER);
    UnparkHeldCall(hTask->pApp);
    return ERR_OK;
}

RTS_RESULT IecTaskDebugLoop(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return ERR_PARAMETER;
    PostTaskEvent(IECTASKEVT_DEBUG_LOOP, hTask);
    Schedule(hTask->hSchedTask, SCHED_OP_SLEEP);
    return ERR_OK;
}
