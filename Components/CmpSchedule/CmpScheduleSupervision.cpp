// Supervision of the tasks: omitted cycles, the watchdog test while a cycle runs, suspensions
// requested long ago; the exception task "SchedException" that halts a task and raises what the
// supervision found on it; the exception handlers of the task threads and of the scheduler's own
// tasks and timers; the timers of the "WatchdogTimer" supervisor; the allowance of an online
// change.
//
// Findings are never raised on the supervising thread (the tick, a timer): they are queued, and
// "SchedException" does the rest, so that the tick never blocks.
#include "CmpScheduleInternal.h"

#include "CmpAppItf.h"
#include "SysExceptItf.h"
#include "SysMsgQItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "SysTimerItf.h"

using namespace sched;

namespace {

constexpr RTS_UI64 kForcedSuspendAfterUs = 10000000;  // a suspension asked at an I/O slot 10 s ago
constexpr RTS_UI64 kLoadWatchdogTimerNs = 10000000000ull;
constexpr RTS_UI64 kMaxElapsedUs = 1ull << 62;
constexpr RTS_UI32 kExceptionTaskExitMs = 1000;
constexpr RTS_UI32 kExceptionTextSize = 32;
constexpr RTS_UI32 kNoticeBit = 0x80000000u;

bool IsWatchdogCode(RTS_UI32 ulCode) { return (ulCode & 0xFFF) == RTSEXCPT_WATCHDOG; }

IecTaskContext ContextOf(const SysCpuContext& c) { return IecTaskContext{c.IP, c.BP, c.SP}; }

// --- omitted cycles --------------------------------------------------------------------------------

// The cycle of a cyclic task that has not started for longer than its limit: the watchdog time
// (times its sensitivity, plus what an online change allows), but at least two intervals.
bool CycleOmitted(IecTask* t, RTS_UI64 now) {
    const IecTaskDesc* d = t->pDesc;
    if (d->Kind != IEC_TASK_KIND_CYCLIC || IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION)) return false;
    const RTS_UI64 start = LoadTime(t->tCycleStart);
    const RTS_UI16 state = IecDescLoadState(d);
    const RTS_UI16 watched = IEC_TASK_STATE_WATCHDOG_ENABLED | IEC_TASK_STATE_WATCHDOG_ALLOWED;
    if (start == 0 || now <= start || d->Watchdog == 0 || (state & watched) != watched ||
        (state & IEC_TASK_STATE_HALTED) != 0 || __atomic_load_n(&t->RestartTiming, __ATOMIC_ACQUIRE) != 0 ||
        AppGetState(t->pApp, nullptr) == AS_STOP) {
        return false;
    }
    const RTS_UI64 elapsed = now - start;
    if (elapsed >= kMaxElapsedUs) return false;
    RTS_UI64 limit = static_cast<RTS_UI64>(d->WatchdogSensitivity) * d->WatchdogTime +
                     S().onlineChangeAllowanceUs.load(std::memory_order_relaxed);
    limit = std::max<RTS_UI64>(limit, 2ull * d->Interval);
    return elapsed >= limit;
}

void ReportOmitted(IecTask* t, RTS_UI64 now) {
    char text[kExceptionTextSize] = "";
    SysExceptConvertToString(RTSEXCPT_OMITTED_CYCLE_WATCHDOG, text, sizeof(text));
    Log(LOG_DEBUG, RTSEXCPT_OMITTED_CYCLE_WATCHDOG, 16, "*EXCEPTION* Omitted cycle <excpt>%s</excpt> <app>%s</app> <task>%s</task>",
        text, t->pApp->szName, t->pDesc->pszName);
    Log(LOG_DEBUG, RTSEXCPT_OMITTED_CYCLE_WATCHDOG, 17,
        "IecTask state: flags=0x%x, state=0x%x, tCycleStart=%llu, tActTime=%llu", IecTaskLoadFlags(t),
        static_cast<unsigned>(IecDescLoadState(t->pDesc)), static_cast<unsigned long long>(LoadTime(t->tCycleStart)),
        static_cast<unsigned long long>(now));
}

// --- the exception task -----------------------------------------------------------------------------

// A watchdog or omitted cycle: the task is held where it may be held and the exception is raised
// for it, which reaches the IEC task layer and the application. The caller keeps a walk of the
// scheduling list open, so the record stays readable.
void RaiseOnTask(SchedTask* p, const ExceptionMsg& msg) {
    const RTS_HANDLE hOSTask = LoadHandle(p->hOSTask);
    SysTaskInfo* info = nullptr;
    if (!IsHandle(hOSTask) || SysTaskGetInfo(hOSTask, &info) != ERR_OK || info == nullptr) return;
    if (!IecTaskHasFlag(p->pIecTask, IECTASK_FLAG_HELD) && SchedPrepareSuspendPoint(p) == ERR_OK) {
        SchedTaskSuspend(p);
    }
    SysCpuContext context{};
    SchedGetContext(p, &context);
    // The mark of SysTask: from now on its context query answers the context of the exception.
    info->exceptionContext = context;
    __atomic_fetch_or(&info->flags, SYSTASK_FLAG_EXCEPTION, __ATOMIC_ACQ_REL);
    SysExceptGenerateException(SysTaskGetOSHandle(hOSTask), msg.ulCode, SYSEXCEPT_MAPPING_NONE, context);
}

void HandleMessage(const ExceptionMsg& msg) {
    if (msg.pSchedTask == nullptr) {
        IecTaskExceptionHandler(static_cast<IecTask*>(RTS_INVALID_HANDLE), msg.ulCode, ContextOf(msg.context));
        return;
    }
    // The task may have been removed since the message was sent, and its record taken by a new one.
    ListWalk walk;
    SchedTask* p = ListWalk::First();
    while (p != nullptr && p != msg.pSchedTask) p = ListWalk::Next(p);
    if (p == nullptr || p->ulSerial != msg.ulSerial || !IsTaskHandle(p->pIecTask)) return;
    if (IsWatchdogCode(msg.ulCode)) {
        RaiseOnTask(p, msg);
    } else {
        IecTaskExceptionHandler(SelfOf(p->pIecTask), msg.ulCode, ContextOf(msg.context));
    }
}

RTS_UI32 ExceptionTaskProc(SysTaskEntryParam* param) {
    SysTaskEnter(param->hTask);
    auto exitRequested = [param] { return __atomic_load_n(&param->exitRequest, __ATOMIC_ACQUIRE) != 0; };
    while (!exitRequested()) {
        ExceptionMsg msg{};
        RTS_RESULT result = ERR_FAILED;
        const RTS_I32 length = SysMsgQRecv(S().hExceptionQueue.load(), &msg, sizeof(msg), SYSMSGQ_WAIT_INFINITE, &result);
        if (exitRequested()) break;
        if (length != static_cast<RTS_I32>(sizeof(msg)) || result != ERR_OK) continue;
        HandleMessage(msg);
    }
    SysTaskLeave(param->hTask);
    SysTaskEnd(param->hTask, 0);
    return 0;
}

// --- timers of the "WatchdogTimer" supervisor --------------------------------------------------------

void RestartTimer(RTS_HANDLE hTimer, RTS_UI32 ulType) {
    if (!IsHandle(hTimer)) return;
    SysTimerStop(hTimer);
    SysTimerStart(hTimer, ulType, 0, 0);
}

// Supervision on its own timer: re-armed as long as it finds nothing, or nothing that was queued
// (a finding the full queue refused is looked for again).
void WatchdogTimerCallback(RTS_UINTPTR) {
    RTS_UI64 now = 0;
    if (SysTimeGetUs(&now) != ERR_OK) return;
    const RTS_UI32 refused = S().refusedFindings.load();
    if (SchedCheckTasks(&now) == ERR_OK || S().refusedFindings.load() != refused) {
        RestartTimer(S().hWatchdogTimer.load(), SYSTIMER_TYPE_ONESHOT);
    }
}

// Expires only when the load probes have not run for 10 s: the processor is too busy.
void SupervisorTimerCallback(RTS_UINTPTR) {
    if (S().numTasks.load() == 0) {
        RestartTimer(S().hLoadWatchdogTimer.load(), SYSTIMER_TYPE_PERIODIC);
        return;
    }
    for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr; a = AppGetNextApp(a, nullptr)) {
        if ((AppGetOperatingState(a, nullptr) & OS_DOWNLOAD) != 0) return;
        if (AppGetState(a, nullptr) == AS_RUN && a->ExceptionCode == 0) {
            SendException(ExceptionMsg{nullptr, RTSEXCPT_PROCESSORLOAD_WATCHDOG, {}, 0});
            return;
        }
    }
}

void CreateSupervisorTimers() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    if (s.settings.loadMaximum > 0) {
        SysTimerHandle hLoad = SysTimerCreateCallback(SupervisorTimerCallback, SYSTIMER_PARAM_OWN_HANDLE, 0,
                                                      kLoadWatchdogTimerNs, s.settings.priority,
                                                      SchedTimerExceptionHandler, &result);
        if (IsHandle(hLoad)) {
            s.hLoadWatchdogTimer.store(hLoad);
            SysTimerStart(hLoad, SYSTIMER_TYPE_PERIODIC, 0, 0);
        }
    }
    // Its interval comes with the first SchedStart.
    SysTimerHandle hWatchdog = SysTimerCreateCallback(WatchdogTimerCallback, SYSTIMER_PARAM_OWN_HANDLE, 0, 0,
                                                      s.settings.priority, SchedTimerExceptionHandler, &result);
    if (IsHandle(hWatchdog)) s.hWatchdogTimer.store(hWatchdog);
}

// --- the allowance of an online change ------------------------------------------------------------------

void OnlineChangeDoneHandler(EventParameter*) {
    S().onlineChangeAllowanceUs.store(0);
    CloseOnlineChangeEvents();
}

}  // namespace

namespace sched {

RTS_RESULT SendException(const ExceptionMsg& msg) {
    RTS_HANDLE hQueue = S().hExceptionQueue.load();
    if (!IsHandle(hQueue)) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = ERR_FAILED;
    // A full queue refuses the message at once: the supervising thread never waits here.
    SysMsgQSend(hQueue, &msg, sizeof(msg), 0, 2, &result);
    return result;
}

RTS_RESULT CreateExceptionTask() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    // The queue holds one message less than it has slots.
    RTS_HANDLE hQueue = SysMsgQCreate(kExceptionQueueMessages + 1, sizeof(ExceptionMsg), SYSMSGQ_ORDER_FIFO, &result);
    if (!IsHandle(hQueue)) return result != ERR_OK ? result : ERR_FAILED;
    s.hExceptionQueue.store(hQueue);
    if (s.supervisor.load() == SCHED_SUPERVISOR_ID_WATCHDOG_TIMER) CreateSupervisorTimers();
    SysTaskHandle hTask = SysTaskCreate2(SCHED_EXCEPTION_TASK_NAME, SCHED_TASK_GROUP, ExceptionTaskProc, nullptr,
                                         SCHED_EXCEPTION_TASK_PRIORITY, 0, 0, SchedTimerExceptionHandler, &result);
    if (hTask == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    s.hExceptionTask.store(hTask);
    return SysTaskResume(hTask);
}

void DeleteExceptionTask() {
    State& s = S();
    RTS_HANDLE hTask = s.hExceptionTask.exchange(RTS_INVALID_HANDLE);
    if (!IsHandle(hTask)) return;
    SysTaskSetExit(hTask);
    SendException(ExceptionMsg{});
    ExitOwnTask(hTask, kExceptionTaskExitMs);
}

void DeleteExceptionQueue() {
    RTS_HANDLE hQueue = S().hExceptionQueue.exchange(RTS_INVALID_HANDLE);
    if (IsHandle(hQueue)) SysMsgQDelete(hQueue);
}

void StartWatchdogTimer() {
    RTS_HANDLE hTimer = S().hWatchdogTimer.load();
    const RTS_UI64 ns = S().watchdogTimerNs.load();
    if (!IsHandle(hTimer) || ns == 0) return;
    SysTimerStop(hTimer);
    SysTimerSetInterval(hTimer, ns);
    SysTimerStart(hTimer, SYSTIMER_TYPE_ONESHOT, 0, 0);
}

void StopWatchdogTimer() {
    RTS_HANDLE hTimer = S().hWatchdogTimer.load();
    if (IsHandle(hTimer)) SysTimerStop(hTimer);
}

void DeleteSupervisorTimers() {
    for (std::atomic<RTS_HANDLE>* slot : {&S().hWatchdogTimer, &S().hLoadWatchdogTimer}) {
        RTS_HANDLE hTimer = slot->exchange(RTS_INVALID_HANDLE);
        if (!IsHandle(hTimer)) continue;
        SysTimerStop(hTimer);
        SysTimerDelete(hTimer);
    }
}

void RestartLoadWatchdogTimer() { RestartTimer(S().hLoadWatchdogTimer.load(), SYSTIMER_TYPE_PERIODIC); }

void OnlineChangeHandler(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr ||
        pEventParam->usParamId != APPEVT_PARAMID_OnlineChange) {
        return;
    }
    State& s = S();
    const auto* param = static_cast<const AppEventParamOnlineChange*>(pEventParam->pParameter);
    if (param->bBegin != 0) {
        s.onlineChangeAllowanceUs.store(s.settings.onlineChangeUs);
        return;
    }
    // The allowance lasts until the first moment no task of an application runs after the change.
    if (IsHandle(s.hOwnAppGapEvent.load())) return;
    RTS_HANDLE hGap = EventOpen(SCHEDEVT_APP_TASK_GAP, CMPID_CmpSchedule, nullptr);
    if (!IsHandle(hGap)) {
        s.onlineChangeAllowanceUs.store(0);
        return;
    }
    RTS_HANDLE expected = RTS_INVALID_HANDLE;
    if (!s.hOwnAppGapEvent.compare_exchange_strong(expected, hGap) ||
        EventRegisterCallbackFunction(hGap, OnlineChangeDoneHandler, 0) != ERR_OK) {
        if (expected == RTS_INVALID_HANDLE) CloseOnlineChangeEvents();
        else EventClose(hGap);
        s.onlineChangeAllowanceUs.store(0);
    }
}

void CloseOnlineChangeEvents() {
    RTS_HANDLE hGap = S().hOwnAppGapEvent.exchange(RTS_INVALID_HANDLE);
    if (!IsHandle(hGap)) return;
    EventUnregisterCallbackFunction(hGap, OnlineChangeDoneHandler);
    EventClose(hGap);
}

}  // namespace sched

// ---------------------------------------------------------------------------------------------

RTS_RESULT SchedCheckTasks(RTS_UI64* ptNow) {
    RTS_UI64 now = ptNow != nullptr ? *ptNow : 0;
    if (ptNow == nullptr || S().settings.schedulingMode == SCHED_MODE_ID_TICK) {
        // Supervision judges real time, also where the tick counts virtual time.
        RTS_UI64 clock = 0;
        if (SysTimeGetUs(&clock) == ERR_OK) now = clock;
    }
    RTS_RESULT first = ERR_OK;
    ListWalk walk;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        if (!Listed(p, nullptr) || !IsHandle(LoadHandle(p->hOSTask))) continue;
        IecTask* t = p->pIecTask;
        if (S().settings.disableOmittedCycleWatchdog == 0 && CycleOmitted(t, now)) {
            ReportOmitted(t, now);
            SchedQueueException(p, RTSEXCPT_OMITTED_CYCLE_WATCHDOG);
            if (first == ERR_OK) first = ERR_FAILED;
            continue;
        }
        const RTS_RESULT watchdog = IecTaskCheckWatchdog(SelfOf(t), &now);
        if (first == ERR_OK) first = watchdog;
        const RTS_UI64 start = LoadTime(t->tCycleStart);
        if (IecTaskHasFlag(t, IECTASK_FLAG_SUSPEND_REQUESTED) && start != 0) {
            const RTS_UI64 at = now != 0 ? now : NowUs();
            if (at > start && at - start > kForcedSuspendAfterUs) SchedSuspendIfRequested(p, 1);
        }
    }
    return first;
}

RTS_RESULT SchedWatchdogExceptionHandler(SchedTask* hSchedTask) {
    return SchedQueueException(hSchedTask, RTSEXCPT_WATCHDOG);
}

RTS_RESULT SchedQueueException(SchedTask* hSchedTask, RTS_UI32 ulExceptionCode) {
    if (!IsSchedHandle(hSchedTask) || !IsTaskHandle(hSchedTask->pIecTask)) return ERR_PARAMETER;
    const RTS_HANDLE hOSTask = LoadHandle(hSchedTask->hOSTask);
    if (!IsHandle(hOSTask)) return ERR_PARAMETER;
    SysTaskInfo* info = nullptr;
    if (SysTaskGetInfo(hOSTask, &info) != ERR_OK || info == nullptr) return ERR_FAILED;
    IecTask* t = hSchedTask->pIecTask;
    // At most once per task: from now on it is neither activated nor resumed.
    if ((IecTaskSetFlags(t, IECTASK_FLAG_EXCEPTION) & IECTASK_FLAG_EXCEPTION) != 0) return ERR_OK;
    Log(LOG_DEBUG, ulExceptionCode, 14, "SchedTask state: state=0x%x, tLastActivate=%llu",
        __atomic_load_n(&info->flags, __ATOMIC_ACQUIRE),
        static_cast<unsigned long long>(LoadTime(hSchedTask->tLastActivate)));
    if (S().timeslicingMode.load() != SCHED_TIMESLICING_ID_NONE) {
        Log(LOG_DEBUG, ulExceptionCode, 15, "SchedTimeslice state: TimeslicePlc=%d, PlcSliceBegin=%llu, PlcSliceEnd=%llu",
            static_cast<int>(S().plcSliceActive.load()), static_cast<unsigned long long>(S().plcSliceBegin.load()),
            static_cast<unsigned long long>(S().plcSliceEnd.load()));
    }
    const RTS_RESULT sent = SendException(ExceptionMsg{hSchedTask, ulExceptionCode, {}, hSchedTask->ulSerial});
    if (sent != ERR_OK) {
        // Nobody will raise it: a mark left behind would keep the task out of scheduling for good
        // with no exception ever told. Without it the next check finds the task again.
        IecTaskClearFlags(t, IECTASK_FLAG_EXCEPTION);
        S().refusedFindings.fetch_add(1);
        return sent;
    }
    return ERR_OK;
}

RTS_RESULT SchedSuspendIfRequested(SchedTask* hSchedTask, RTS_UI32 bFromSupervisor) {
    if (!IsSchedHandle(hSchedTask) || !IsTaskHandle(hSchedTask->pIecTask)) return ERR_PARAMETER;
    IecTask* t = hSchedTask->pIecTask;
    if (!IecTaskHasFlag(t, IECTASK_FLAG_SUSPEND_REQUESTED)) return SCHED_HALTED;
    if (bFromSupervisor == 0 && CurrentTask() != hSchedTask) return SCHED_HALTED;
    IecTaskClearFlags(t, IECTASK_FLAG_SUSPEND_REQUESTED);
    SchedTaskSuspend(hSchedTask);
    return ERR_OK;
}

RTS_RESULT SchedTaskExceptionHandler(RTS_HANDLE hOSTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                     RTS_UINTPTR ulSP) {
    SchedTask* p = FindTaskByOsTask(hOSTask);
    if (p == nullptr) return ERR_FAILED;
    IecTask* t = p->pIecTask;
    const IecTaskContext context{ulIP, ulBP, ulSP};
    IecTaskExceptionHandler(SelfOf(t), ulCode | kNoticeBit, context);
    if (CurrentTask() == p) {
        // The task took the exception on its own thread and runs on (its code was left through
        // the cycle's try frame): it is out of scheduling from now on, and no longer held.
        IecTaskSetFlags(t, IECTASK_FLAG_EXCEPTION);
        IecTaskClearFlags(t, IECTASK_FLAG_HELD);
    }
    // A processor exception goes to "SchedException"; when its queue is full (other tasks
    // faulted at the same time) it is told here, on the failing thread, as a watchdog is: dropped,
    // the task would stay out of scheduling with its application never told.
    if (IsWatchdogCode(ulCode) || SendException(ExceptionMsg{p, ulCode, SysCpuContext{ulIP, ulBP, ulSP}, p->ulSerial}) != ERR_OK) {
        IecTaskExceptionHandler(SelfOf(t), ulCode, context);
    }
    return ERR_OK;
}

RTS_RESULT SchedTimerExceptionHandler(RTS_HANDLE, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                      RTS_UINTPTR ulSP) {
    State& s = S();
    RTS_HANDLE hTick = s.timeslicingMode.load() == SCHED_TIMESLICING_ID_EXTERNAL ? s.hEtTask.load() : s.hTickTask.load();
    const auto ip = static_cast<unsigned long long>(ulIP);
    const auto bp = static_cast<unsigned long long>(ulBP);
    const auto sp = static_cast<unsigned long long>(ulSP);
    if (IsHandle(hTick)) {
        const char* name = SysTaskGetName(hTick, nullptr);
        Log(LOG_EXCEPTION, ulCode, 3, "*EXCEPTION* <task>%s</task> <IP>0x%llx</IP> <BP>0x%llx</BP> <SP>0x%llx</SP>",
            name != nullptr ? name : "", ip, bp, sp);
    } else {
        Log(LOG_EXCEPTION, ulCode, 3,
            "*EXCEPTION* <timer>Schedule</timer> <IP>0x%llx</IP> <BP>0x%llx</BP> <SP>0x%llx</SP>", ip, bp, sp);
    }
    return ERR_OK;
}
