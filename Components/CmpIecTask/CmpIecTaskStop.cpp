// The task side of stopping, resetting and single-cycling an application: waiting until its
// tasks have left their cycles (and stopping the ones that do not react), the last code pass
// that initialises the outputs, the steps before and after a reset, and running every cyclic
// task exactly once.
//
// A stop runs inside AppStopApplication: the application's state becomes Stop, the tasks are
// waited for, their outputs are initialised on the stopping thread, and they are waited for
// again. Every wait is bounded: a task that neither leaves its cycle nor can be held is reported
// and the stop goes on.
#include "CmpIecTaskInternal.h"

#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <atomic>
#include <vector>

using namespace iectask;

namespace {

// Wait periods of one stop wait: the first, one in which the tasks that did not react are
// stopped, one more for them to be held.
constexpr RTS_UI32 kMaxWaitPeriods = 3;
constexpr RTS_UI64 kPassPauseUs = 1000;
constexpr RTS_UI16 kOutputMap = 2;  // IoMgrHasTaskIOs: the task's output map
constexpr RTS_RESULT kIoManagerKnowsNothing = ERR_PARAMETER;

// The tasks of the application, in list order, for walks that call out (the list lock is not
// held meanwhile).
std::vector<IecTask*> TasksOf(ApplicationRecord* pApp) {
    std::vector<IecTask*> tasks;
    ForEachTask(pApp, [&](IecTask* p) { tasks.push_back(p); });
    return tasks;
}

bool OnListStill(IecTask* pTask) {
    ListLock lock;
    for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
        if (p == pTask) return true;
    }
    return false;
}

// The task's thread does not run: held by the scheduler or by the exception handling of its
// system task. A hold only for the moment the scheduler looks where the thread stands does not
// count: the thread goes on right after it. So the hold must be seen with no look running or
// begun in between.
bool ThreadHeld(IecTask* p) {
    const RTS_UI32 looks = __atomic_load_n(&p->LookCount, __ATOMIC_SEQ_CST);
    if ((looks & 1u) != 0) return false;
    bool held = IecTaskHasFlag(p, IECTASK_FLAG_HELD);
    if (!held) {
        SysTaskInfo* info = nullptr;
        RTS_HANDLE hOSTask = SchedGetTaskHandleBackend(p->hSchedTask, nullptr, nullptr);
        held = hOSTask != RTS_INVALID_HANDLE && SysTaskGetInfo(hOSTask, &info) == ERR_OK && info != nullptr &&
               (__atomic_load_n(&info->flags, __ATOMIC_ACQUIRE) & SYSTASK_FLAG_SUSPENDED) != 0;
    }
    return held && __atomic_load_n(&p->LookCount, __ATOMIC_SEQ_CST) == looks;
}

// Whether the stop waits for the task at all.
bool Skipped(IecTask* p, IecTask* own) {
    if (p == own || IecDescHasState(p->pDesc, IEC_TASK_STATE_HALTED)) return true;
    // A task in exception is stopped already, once its thread is out of its cycle or held.
    if (IecTaskHasFlag(p, IECTASK_FLAG_EXCEPTION)) {
        return !IecDescHasState(p->pDesc, IEC_TASK_STATE_IN_CYCLE) || ThreadHeld(p);
    }
    return false;
}

std::atomic<testing::PFStopPassHook> s_stopPassHook{nullptr};

struct WaitState {
    ApplicationRecord* pApp;
    IecTask* own;
    bool second;          // the wait after the outputs were initialised
    bool firstPass;       // the first pass of the whole wait
    bool stopPass;        // the first pass of a wait period after a time-out
};

void Stop(IecTask* p) {
    IecTaskClearFlags(p, IECTASK_FLAG_STOP_HANDLED);
    SchedWatchdogExceptionHandler(p->hSchedTask);
    Log(LOG_EXCEPTION, ERR_FAILED, 4,
        "*DETAILS* Task=[<task>%s</task>] does not react within timeout switching to stop! An application reset is "
        "necessary!",
        p->pDesc->pszName);
}

// After a time-out a task without outputs need not be stopped: whether the I/O manager maps any
// to it. ERR_OK with the answer; kIoManagerKnowsNothing when it does not know the task.
RTS_RESULT HasOutputs(IecTask* p, bool* pHas) {
    if (Imp().ioMgrHasTaskIOs == nullptr) return kIoManagerKnowsNothing;
    RTS_RESULT result = kIoManagerKnowsNothing;
    *pHas = Imp().ioMgrHasTaskIOs(p->Id, kOutputMap, &result) != 0;
    return result;
}

// One pass over the application's tasks: the number that are still inside their cycles.
RTS_UI32 Pass(WaitState& w) {
    RTS_UI32 running = 0;
    for (IecTask* p : TasksOf(w.pApp)) {
        if (!OnListStill(p) || p->pDesc == nullptr) continue;
        if (Skipped(p, w.own)) continue;
        const bool exception = IecTaskHasFlag(p, IECTASK_FLAG_EXCEPTION);
        IecTaskSetFlags(p, IECTASK_FLAG_STOP_HANDLED);
        if (IecDescHasState(p->pDesc, IEC_TASK_STATE_DELETING) || !IecDescHasState(p->pDesc, IEC_TASK_STATE_IN_CYCLE)) {
            continue;
        }
        if (w.firstPass && !exception) {
            // No new cycle; a task waiting at a breakpoint runs to the end of its cycle.
            IecTaskDisableWatchdog(p);
            IecTaskSetFlags(p, IECTASK_FLAG_SCHEDULING_DISABLED);
            if (Imp().appBPDeleteAll != nullptr) Imp().appBPDeleteAll(w.pApp, 0);
        }
        if (w.stopPass && !exception) {
            bool hasOutputs = true;
            const RTS_RESULT known = HasOutputs(p, &hasOutputs);
            const bool skip = S().settings.skipTasksWithoutOutputs != 0 && !w.second &&
                              w.pApp->ExceptionCode != RTSEXCPT_PROCESSORLOAD_WATCHDOG &&
                              !(known == ERR_OK && hasOutputs);
            if (!skip) {
                Stop(p);
            } else if (known == ERR_OK) {
                continue;  // no outputs: not waited for any more
            }
        }
        ++running;
    }
    w.firstPass = false;
    w.stopPass = false;
    return running;
}

void ReportNotStopped(ApplicationRecord* pApp, IecTask* own) {
    for (IecTask* p : TasksOf(pApp)) {
        if (p->pDesc == nullptr || Skipped(p, own) || !IecDescHasState(p->pDesc, IEC_TASK_STATE_IN_CYCLE)) continue;
        Log(LOG_EXCEPTION, ERR_TIMEOUT, 4,
            "Task=[<task>%s</task>] of App=[<app>%s</app>] did not stop: the stop goes on without it", p->pDesc->pszName,
            pApp->szName);
    }
}

bool IsCyclicOrFreewheeling(const IecTask* p) {
    return p->pDesc->Kind == IEC_TASK_KIND_CYCLIC || p->pDesc->Kind == IEC_TASK_KIND_FREEWHEELING;
}

// Runs the task's code once to initialise its outputs, inside a try frame; the code's exception
// or 0. The frame's function keeps nothing of its own across the jump.
__attribute__((noinline)) RTS_UI32 InitOutputsProtected(IecTask* pTask, SysCpuContext* pContext) {
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) RunCycle(pTask, true);
    if (SysExceptCatch(&frame) != ERR_OK) return 0;
    *pContext = frame.context;
    return frame.code != 0 ? frame.code : RTSEXCPT_NONCONTINUABLE;
}

void LogInitOutputsException(ApplicationRecord* pApp, RTS_UI32 code, const SysCpuContext& context) {
    char text[32] = "";
    SysExceptConvertToString(code, text, sizeof(text));
    Log(LOG_EXCEPTION, ERR_FAILED, 3, "*EXCEPTION* InitOutputs: App=[<app>%s</app>], Exception=[<excpt>%s</excpt>]",
        pApp->szName, text);
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    if (AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(context.IP), &area, &offset) == ERR_OK) {
        Log(LOG_EXCEPTION, ERR_FAILED, 3, "*SOURCEPOSITION* App=[<app>%s</app>] area=<area>%d</area>, offset=<off>%ld</off>",
            pApp->szName, static_cast<int>(area), static_cast<long>(offset));
    } else {
        Log(LOG_EXCEPTION, ERR_FAILED, 3, "*EXCEPTION* Address=[16#%llX], Exception=[<excpt>%s</excpt>]",
            static_cast<unsigned long long>(context.IP), text);
    }
}

}  // namespace

namespace iectask {

void testing::SetStopPassHook(PFStopPassHook pfHook) { s_stopPassHook.store(pfHook); }

RTS_RESULT SingleCycleDone(IecTask* pTask) {
    ApplicationRecord* pApp = pTask->pApp;
    IecTaskTryEnterExclusiveSection2(pApp, IecTaskGetWaitForStopTimeout(pApp, nullptr), 1);
    bool pending = false;
    ForEachTask(pApp, [&](IecTask* p) {
        pending = pending || (p != pTask && IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED) &&
                              IecDescHasState(p->pDesc, IEC_TASK_STATE_SINGLE_CYCLE));
    });
    if (!HasOpState(pApp, OS_SINGLE_CYCLE_ACTIVE) || pending) {
        IecTaskLeaveExclusiveSection2(pApp);
        return ERR_PENDING;
    }
    // The last task of the single cycle: the application stops, as after any cycle it ran.
    EndSingleCycle(pApp, true);
    IecTaskLeaveExclusiveSection2(pApp);
    return ERR_OK;
}

void EndSingleCycle(ApplicationRecord* pApp, bool stop) {
    if (stop) AppStopApplication(pApp, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_IEC_TASK);
    ForEachTask(pApp, [](IecTask* p) {
        if (IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED) && IsCyclicOrFreewheeling(p)) IecTaskEnableWatchdog2(p);
    });
    AppResetOperatingState(pApp, OS_SINGLE_CYCLE_ACTIVE);
}

}  // namespace iectask

RTS_RESULT IecTasksWaitForStop(ApplicationRecord* pApp, RTS_UI32 ulTimeoutMs, RTS_UI32 ulFlags) {
    if (pApp == nullptr) return ERR_PARAMETER;
    const Settings& cfg = S().settings;
    WaitState w{pApp, IecTaskGetCurrent(nullptr), (ulFlags & IECTASK_WAIT_SECOND) != 0, true, false};
    RTS_UI32 timeoutMs = ulTimeoutMs;
    if (!w.second) {
        if (timeoutMs == IECTASK_WAIT_TIMEOUT_SETTING) timeoutMs = static_cast<RTS_UI32>(cfg.waitForStopTimeoutMs);
        timeoutMs = std::min(timeoutMs, IecTaskGetWaitForStopTimeout(pApp, nullptr));
    } else if (timeoutMs == IECTASK_WAIT_TIMEOUT_SETTING) {
        timeoutMs = static_cast<RTS_UI32>(cfg.waitForStopTimeoutMs2);
    }
    RTS_RESULT result = ERR_TIMEOUT;
    for (RTS_UI32 period = 0; period < kMaxWaitPeriods && result != ERR_OK; ++period) {
        w.stopPass = period > 0;
        const RTS_UI32 start = SysTimeGetMs();
        for (RTS_UI32 pass = 0;; ++pass) {
            if (pass > 0) {
                RTS_UI64 pause = kPassPauseUs;
                SchedWaitSleep(&pause);
            }
            const RTS_UI32 running = Pass(w);
            if (testing::PFStopPassHook hook = s_stopPassHook.load()) hook(pApp, ulFlags, running);
            if (running == 0) {
                result = ERR_OK;
                break;
            }
            if (SysTimeGetMs() - start >= timeoutMs) break;
        }
    }
    if (result != ERR_OK) ReportNotStopped(pApp, w.own);
    if ((ulFlags & 0xFFFF) != APP_STOP_REASON_RESET) {
        ForEachTask(pApp, [](IecTask* p) {
            IecTaskClearFlags(p, IECTASK_FLAG_SCHEDULING_DISABLED);
            IecTaskSetFlags(p, IECTASK_FLAG_STOP_HANDLED);
            IecTaskEnableWatchdog(p);
        });
    }
    return result;
}

RTS_RESULT IecTaskInitOutputs(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (S().settings.simpleCycle != 0) return ERR_OK;
    RTS_RESULT first = ERR_OK;
    // The list lock is not held while the code runs: the code may wait for threads that need it.
    for (IecTask* p : TasksOf(pApp)) {
        if (!OnListStill(p) || p->pDesc == nullptr) continue;
        IecTaskDesc* d = p->pDesc;
        if (IecDescHasState(d, IEC_TASK_STATE_APP_NOT_RUNNING) && !IecTaskHasFlag(p, IECTASK_FLAG_TIMING_RESTARTED) &&
            !HasOpState(pApp, OS_RESET_OUTPUTS)) {
            continue;  // its last cycle saw the application stopped: its outputs are initialised
        }
        const bool createdHere = (IecDescSetState(d, IEC_TASK_STATE_CREATED) & IEC_TASK_STATE_CREATED) == 0;
        IecTaskDisableWatchdog2(p);
        const bool opStateHere = !HasOpState(pApp, OS_RESET_OUTPUTS);
        if (opStateHere) AppSetOperatingState(pApp, OS_RESET_OUTPUTS);
        SysCpuContext context{};
        // The thread goes on after a fault of the code: it would hold the section levels the
        // code took for good, and the application's tasks would wait at the gate.
        const SectionHolds sectionLevels = SectionLevels(pApp);
        const RTS_UI32 code = InitOutputsProtected(p, &context);
        if (code != 0) {
            LeaveSectionLevelsAbove(pApp, sectionLevels);
            if (Imp().ioMgrExceptionHandler != nullptr) Imp().ioMgrExceptionHandler(pApp->szName, RTSEXCPT_IOUPDATE_ERROR);
            if (first == ERR_OK) first = ERR_EXCEPTION;
            LogInitOutputsException(pApp, code, context);
        }
        if (opStateHere) AppResetOperatingState(pApp, OS_RESET_OUTPUTS);
        IecTaskEnableWatchdog2(p);
        IecTaskClearFlags(p, IECTASK_FLAG_TIMING_RESTARTED);
        if (createdHere) IecDescClearState(d, IEC_TASK_STATE_CREATED);
    }
    return first;
}

RTS_RESULT IecTasksResetAllowed(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    SchedResetDone(pApp, 0);
    bool halted = false;
    ForEachTask(pApp, [&](IecTask* p) { halted = halted || IecDescHasState(p->pDesc, IEC_TASK_STATE_HALTED); });
    return halted ? SchedHasFeature(1) : ERR_OK;
}

RTS_RESULT IecTasksPrepareReset(ApplicationRecord* pApp, RTS_UI32 /*ulResetKind*/) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (HasOpState(pApp, OS_TASK_CREATION_FAILED)) return ERR_FAILED;
    ForEachTask(pApp, [](IecTask* p) {
        IecTaskDisableWatchdog2(p);
        if (IecDescHasState(p->pDesc, IEC_TASK_STATE_IN_CYCLE)) IecTaskSetFlags(p, IECTASK_FLAG_IN_CYCLE_AT_RESET);
    });
    IecTaskDisableSchedulingAll(pApp, InvalidTask());
    return SchedPrepareReset(pApp);
}

RTS_RESULT IecTasksResetDone(ApplicationRecord* pApp, RTS_UI32 ulArg) {
    if (pApp == nullptr) return ERR_PARAMETER;
    RTS_RESULT first = ERR_OK;
    for (IecTask* p : TasksOf(pApp)) {
        if (!OnListStill(p)) continue;
        IecTaskDesc* d = p->pDesc;
        p->tCycleStart = 0;
        IecDescSetState(d, IEC_TASK_STATE_CREATED);
        IecTaskClearFlags(p, IECTASK_FLAG_IN_IO_SLOT);
        if (!IecTaskHasFlag(p, IECTASK_FLAG_EXCEPTION)) continue;
        IecDescSetState(d, IEC_TASK_STATE_EXCEPTION);
        if ((IecTaskClearFlags(p, IECTASK_FLAG_IN_CYCLE_AT_RESET) & IECTASK_FLAG_IN_CYCLE_AT_RESET) != 0) {
            IecDescSetState(d, IEC_TASK_STATE_IN_CYCLE);
        }
        // A task with an exception starts afresh.
        RTS_RESULT result = ERR_FAILED;
        IecTaskReload(p, IECTASK_TIMEOUT_DEFAULT, &result);
        if (result != ERR_OK && first == ERR_OK) first = result;
    }
    SchedResetDone(pApp, ulArg);
    if (ulArg == 0) IecTaskEnableSchedulingAll(pApp);
    ForEachTask(pApp, [](IecTask* p) {
        IecTaskSetFlags(p, IECTASK_FLAG_STOP_HANDLED);
        // The watchdog is allowed again, and the first cycle after the reset is not judged.
        __atomic_store_n(&p->WatchdogDisableCount, 1, __ATOMIC_SEQ_CST);
        IecTaskEnableWatchdog2(p);
    });
    return first;
}

RTS_RESULT IecTaskSingleCycle(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    IecTaskTryEnterExclusiveSection2(pApp, 0, 1);
    // Only a task that runs cycles can end the single cycle: one in an exception never comes
    // back to its cycle's end.
    bool marked = false;
    ForEachTask(pApp, [&marked](IecTask* p) {
        if (!IsCyclicOrFreewheeling(p) || !IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED) ||
            IecTaskHasFlag(p, IECTASK_FLAG_EXCEPTION)) {
            return;
        }
        IecDescSetState(p->pDesc, IEC_TASK_STATE_SINGLE_CYCLE);
        IecTaskDisableWatchdog2(p);
        marked = true;
    });
    if (!marked) {
        // No task to run it: the single cycle is over at once, and the application stops as after
        // one, rather than staying in single-cycle mode, in which no task runs its code.
        IecTaskLeaveExclusiveSection2(pApp);
        AppStopApplication(pApp, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_IEC_TASK);
        return ERR_OK;
    }
    AppSetOperatingState(pApp, OS_SINGLE_CYCLE_ACTIVE);
    AppSetState(pApp, AS_SINGLE_CYCLE);
    IecTaskLeaveExclusiveSection2(pApp);
    return ERR_OK;
}
