// One cycle of an IEC task, run on the task's own thread each time the scheduler wakes it: the
// checks whether the task may run, the gate of the application's exclusive section, the call of
// the task's code, the watchdog test, and the statistics and jitter written into the task's
// description. Also the runtime's general way of calling IEC code.
//
// Nothing here allocates or takes a lock unless an exclusive section is requested (or the
// application runs a single cycle); time stamps come from the 64-bit microsecond clock.
#include "CmpIecTaskInternal.h"
#include "PalOwners.h"

#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <algorithm>

using namespace iectask;

namespace {

constexpr RTS_UI32 kLimitMax = 0xFFFF;
// Largest distribution that a new layout copies to the stack first; a larger one is laid out in
// place.
constexpr RTS_UI32 kCarriedEntries = 64;

RTS_UI64 NowUs() {
    RTS_UI64 now = 0;
    SysTimeGetUs(&now);
    return now;
}

RTS_UI32 Magnitude(RTS_I32 value) {
    return value < 0 ? 0u - static_cast<RTS_UI32>(value) : static_cast<RTS_UI32>(value);
}

RTS_UI16 Sum(RTS_UI16 a, RTS_UI16 b) { return static_cast<RTS_UI16>(std::min<RTS_UI32>(kLimitMax, RTS_UI32{a} + b)); }

void Count(RTS_UI16& counter) {
    if (counter < 0xFFFF) ++counter;  // a full counter stays full instead of starting at 0 again
}

// Lays the distribution out again so that the largest jitter seen so far fits: equal steps of
// whole 200 us blocks divided by the number of entries. Limits stay within 16 bits. The counts
// of the old entries go to the first new entry whose limit is not below theirs.
void LayOut(IecTaskDesc* d) {
    IecJitterDistribution* e = d->pJitterDistribution;
    const RTS_UI32 n = d->NumJitterDistributions;
    const RTS_UI32 m = std::max(Magnitude(d->JitterMax), Magnitude(d->JitterMin));
    // At least so much that the largest jitter lies below the last limit.
    const RTS_UI64 wanted = std::max<RTS_UI64>((static_cast<RTS_UI64>(m / 200) + 1) * 200 / n, m / n + 1);
    const RTS_UI32 step = static_cast<RTS_UI32>(std::max<RTS_UI64>(1, std::min<RTS_UI64>(wanted, kLimitMax / n)));

    auto limit = [step](RTS_UI32 k) { return static_cast<RTS_UI16>(std::min<RTS_UI32>((k + 1) * step, kLimitMax)); };
    if (n > kCarriedEntries) {
        // Too many to copy on the stack: laid out in place, front to back. An old entry's counts
        // go to the first new entry whose limit is not below its own, or to its own place when
        // that lies further back (not laid out yet); limits as this layout or the preset made
        // them never do, as the step only grows.
        for (RTS_UI32 i = 0; i < n; ++i) {
            const IecJitterDistribution was = e[i];
            e[i] = IecJitterDistribution{limit(i), 0, 0};
            const RTS_UI32 first = was.wLimit <= step ? 0 : (was.wLimit + step - 1) / step - 1;
            const RTS_UI32 k = std::min(first, i);
            e[k].wCountNegative = Sum(e[k].wCountNegative, was.wCountNegative);
            e[k].wCountPositive = Sum(e[k].wCountPositive, was.wCountPositive);
        }
        return;
    }
    IecJitterDistribution old[kCarriedEntries];
    std::copy(e, e + n, old);
    for (RTS_UI32 k = 0; k < n; ++k) e[k] = IecJitterDistribution{limit(k), 0, 0};
    for (RTS_UI32 i = 0; i < n; ++i) {
        RTS_UI32 k = 0;
        while (k + 1 < n && e[k].wLimit < old[i].wLimit) ++k;
        e[k].wCountNegative = Sum(e[k].wCountNegative, old[i].wCountNegative);
        e[k].wCountPositive = Sum(e[k].wCountPositive, old[i].wCountPositive);
    }
}

// Counts this cycle's jitter j in the first entry whose limit lies above |j|; the sign picks
// the counter.
void Classify(IecTaskDesc* d, RTS_I32 j) {
    IecJitterDistribution* e = d->pJitterDistribution;
    const RTS_UI32 n = d->NumJitterDistributions;
    const RTS_UI32 magnitude = Magnitude(j);
    for (RTS_UI32 k = 0; k < n; ++k) {
        if (e[k].wLimit > magnitude) {
            Count(j < 0 ? e[k].wCountNegative : e[k].wCountPositive);
            return;
        }
    }
    if (e[n - 1].wLimit >= kLimitMax - kLimitMax % n && magnitude >= e[n - 1].wLimit) {
        // Beyond what 16-bit limits can cover: the last entry takes it.
        Count(j < 0 ? e[n - 1].wCountNegative : e[n - 1].wCountPositive);
        return;
    }
    LayOut(d);
}

std::atomic<PFIecTaskOutsideCallHook> s_outsideCallHook{nullptr};

// Counts a call from outside any task cycle in its application (pApp, or the one that holds the
// code), passing the gate of its exclusive section: the count stands before the check, so that a
// section that is entered meanwhile sees the call. The application is looked up again after
// each wait at the gate: it may have been deleted meanwhile. The counted application, or null
// (see AppEnterOutsideCall for the result).
ApplicationRecord* EnterOutsideCall(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfCode, RTS_RESULT* pResult) {
    for (;;) {
        ApplicationRecord* counted = AppEnterOutsideCall(pApp, reinterpret_cast<const void*>(pfCode), pResult);
        if (*pResult != ERR_OK) return counted;
        if (!HeldByOther(counted)) return counted;
        AppLeaveOutsideCall(counted);
        PassGate(counted);
    }
}

// Calls the task's code inside a try frame: 0, or the code of the exception that ended it (a
// fault of the code, or one raised for the task while it was held in its code) with the place.
// The frame's function keeps nothing of its own across the jump.
__attribute__((noinline)) RTS_UI32 CallTaskCode(IecTask* pTask, RTS_VOID_FCTPTR entry, IecTaskCodeParams* pParams,
                                                SysCpuContext* pWhere) {
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        IecTaskCallIecFuncWithParams(pTask, pTask->pApp, entry, pParams, sizeof(*pParams));
    }
    if (SysExceptCatch(&frame) != ERR_OK) return 0;
    *pWhere = frame.context;
    return frame.code != 0 ? frame.code : RTSEXCPT_NONCONTINUABLE;
}

}  // namespace

namespace iectask {

RTS_RESULT RunCycle(IecTask* pTask, bool bInitOutputs) {
    if (!IsTaskHandle(pTask) || pTask->pDesc == nullptr || !IecDescHasState(pTask->pDesc, IEC_TASK_STATE_CREATED)) {
        return ERR_PARAMETER;
    }
    IecTaskDesc* d = pTask->pDesc;
    ApplicationRecord* pApp = pTask->pApp;
    const Settings& cfg = S().settings;
    IecDescClearState(d, IEC_TASK_STATE_ACTIVATED);

    RTS_UI32 loaded = 0;
    if (AppIsProgramLoaded(pApp, &loaded) != ERR_OK || loaded == 0) return IECTASK_CYCLE_NOT_LOADED;
    if (IecTaskHasFlag(pTask, IECTASK_FLAG_SCHEDULING_DISABLED) && !bInitOutputs) return IECTASK_CYCLE_MUST_NOT_RUN;

    const AppState state = StateOf(pApp);
    // One look at the single-cycle request for the whole cycle: a request that arrives while the
    // cycle runs is served by the next one, never by a cycle that began as a stopped one.
    const bool singleCycle = HasOpState(pApp, OS_SINGLE_CYCLE_ACTIVE);
    if (!singleCycle) {
        if (state == AS_RUN || state == AS_DEBUG_HALT_ON_BP) {
            IecDescClearState(d, IEC_TASK_STATE_APP_NOT_RUNNING);
            if (cfg.watchdogDuringIoUpdate != 0) IecTaskEnableWatchdog(pTask);
        } else {
            IecDescSetState(d, IEC_TASK_STATE_APP_NOT_RUNNING);
            IecTaskClearFlags(pTask, IECTASK_FLAG_TIMING_RESTARTED);
        }
    } else if (!bInitOutputs) {
        IecTaskEnterExclusiveSection2(pApp);
        const bool pending = IecDescHasState(d, IEC_TASK_STATE_SINGLE_CYCLE);
        if (pending) IecDescClearState(d, IEC_TASK_STATE_APP_NOT_RUNNING);
        IecTaskLeaveExclusiveSection2(pApp);
        if (!pending) return IECTASK_CYCLE_MUST_NOT_RUN;
    }
    if (cfg.simpleCycle != 0 && StateOf(pApp) == AS_STOP) return IECTASK_CYCLE_MUST_NOT_RUN;
    IEC_FUNCTION_CELL* cell = d->pfCode;
    if (cell == nullptr) return IECTASK_CYCLE_NOT_LOADED;

    if (!bInitOutputs) {
        // The gate. The task announces itself before it looks whether the section is held, and
        // the holder looks at the tasks after it took the section: one of the two sees the other.
        for (;;) {
            PassGate(pApp);
            __atomic_store_n(&pTask->CycleEntering, 1u, __ATOMIC_SEQ_CST);
            if (!HeldByOther(pApp)) break;
            __atomic_store_n(&pTask->CycleEntering, 0u, __ATOMIC_SEQ_CST);
        }
    }
    RTS_UI64 now = NowUs();
    IecTaskUpdateJitterTime(pTask, &now);
    pTask->tCycleStart = now;
    StoreWord(pTask->RestartTiming, 0);
    if (!bInitOutputs) {
        IecDescSetState(d, IEC_TASK_STATE_IN_CYCLE);
        __atomic_store_n(&pTask->CycleEntering, 0u, __ATOMIC_SEQ_CST);
    }
    __atomic_fetch_or(&pApp->TaskCycleFlags, 1u << APP_TASKCYCLE_STARTED_BIT, __ATOMIC_SEQ_CST);

    IecTaskCodeParams params{d, pApp, pTask, 0};
    auto entry = reinterpret_cast<RTS_VOID_FCTPTR>(*cell);
    if (cfg.watchdogDuringIoUpdate == 0) IecTaskDisableWatchdog(pTask);
    if (!singleCycle || IecDescHasState(d, IEC_TASK_STATE_SINGLE_CYCLE) || bInitOutputs) {
        // The code's owner for the cycle; an exception that leaves the code past the inner
        // scopes finds this one, which sets the thread back.
        pal::OwnerScope owner(pApp);
        if (bInitOutputs) {
            // The caller's frame takes what the code raises.
            IecTaskCallIecFuncWithParams(pTask, pApp, entry, &params, sizeof(params));
        } else {
            // An exception leaves the section levels the code holds, also ones it took in an
            // earlier cycle.
            NoteCycleSection(pApp);
            SysCpuContext where{};
            const RTS_UI32 code = CallTaskCode(pTask, entry, &params, &where);
            // Nobody else can leave them, and every later user of the application would wait for
            // them; before the handler, whose stop of the application takes them. Left before the
            // note ends, so that nothing counts as carried to the next cycle.
            if (code != 0) LeaveCycleSectionLevels();
            EndCycleSection();
            if (code != 0) {
                CycleEndedByException(pTask, code, where);
                return ERR_EXCEPTION;
            }
        }
        if (d->Version >= 2 && StateOf(pApp) != AS_STOP) ++d->IecCycleCount;
        if (singleCycle) IecDescClearState(d, IEC_TASK_STATE_SINGLE_CYCLE);
    }

    RTS_UI64 end = NowUs();
    const bool restarted = LoadWord(pTask->RestartTiming) != 0;
    const RTS_UI64 started = pTask->tCycleStart;
    if (restarted) {
        IecTaskSetFlags(pTask, IECTASK_FLAG_TIMING_RESTARTED);
        pTask->tCycleStart = end;  // the watchdog sees no time passed
    }
    if (cfg.watchdogDuringIoUpdate == 0) IecTaskEnableWatchdog(pTask);
    IecTaskCheckWatchdog(pTask, &end);
    if (restarted) pTask->tCycleStart = started;
    IecTaskUpdateCycleTime(pTask, &end);
    if (d->Watchdog != 0 && end - pTask->tCycleStart < d->WatchdogTime) pTask->OverrunCount = 0;
    if (!bInitOutputs) IecDescClearState(d, IEC_TASK_STATE_IN_CYCLE);
    if (singleCycle) {
        IecDescSetState(d, IEC_TASK_STATE_APP_NOT_RUNNING);
        SingleCycleDone(pTask);
    }
    return IECTASK_CYCLE_RAN;
}

}  // namespace iectask

RTS_RESULT IecTaskCycle(IecTask* hTask) { return RunCycle(hTask, false); }

RTS_RESULT IecTaskUpdateJitterTime(IecTask* hTask, RTS_UI64* pNow) {
    if (!IsTaskHandle(hTask) || hTask->pDesc == nullptr || pNow == nullptr) return ERR_FAILED;
    IecTaskDesc* d = hTask->pDesc;
    if (IecDescHasState(d, IEC_TASK_STATE_NO_STATISTICS) || LoadWord(hTask->RestartTiming) != 0) return ERR_FAILED;
    if (hTask->tCycleStart == 0 || d->Kind != IEC_TASK_KIND_CYCLIC) return ERR_OK;
    const auto j = static_cast<RTS_I32>(static_cast<RTS_UI32>(*pNow) - static_cast<RTS_UI32>(hTask->tCycleStart) -
                                        d->Interval);
    if (j > d->JitterMax) d->JitterMax = j;
    if (j <= 0 && j < d->JitterMin) d->JitterMin = j;
    d->Jitter = static_cast<RTS_I32>(static_cast<RTS_UI32>(d->JitterMax) + Magnitude(d->JitterMin));
    if (d->NumJitterDistributions == 0 || d->pJitterDistribution == nullptr) return ERR_OK;
    Classify(d, j);
    return ERR_OK;
}

RTS_RESULT IecTaskUpdateCycleTime(IecTask* hTask, RTS_UI64* pNow) {
    if (!IsTaskHandle(hTask) || hTask->pDesc == nullptr || pNow == nullptr) return ERR_PARAMETER;
    IecTaskDesc* d = hTask->pDesc;
    const bool restarted = LoadWord(hTask->RestartTiming) != 0;
    if (IecDescHasState(d, IEC_TASK_STATE_NO_STATISTICS)) {
        if (restarted) hTask->tCycleStart = 0;
        ++d->CycleCount;
        return ERR_FAILED;
    }
    if (restarted) {
        hTask->tCycleStart = 0;
        if (d->CycleCount == 0) hTask->TotalCycleUs = 0;
        ++d->CycleCount;
        return ERR_OK;
    }
    const RTS_UI32 last = static_cast<RTS_UI32>(*pNow) - static_cast<RTS_UI32>(hTask->tCycleStart);
    d->LastCycleTime = last;
    d->MaxCycleTime = std::max(d->MaxCycleTime, last);
    if (d->MinCycleTime == 0 || last < d->MinCycleTime) d->MinCycleTime = last;
    if (d->CycleCount == 0) hTask->TotalCycleUs = 0;
    const RTS_UI64 before = hTask->TotalCycleUs;
    hTask->TotalCycleUs += last;
    ++d->CycleCount;
    if (d->CycleCount == 0 || hTask->TotalCycleUs < before) {
        hTask->TotalCycleUs = 0;
        d->MaxCycleTime = 0;
        d->MinCycleTime = 0;
        d->CycleCount = 0;
    }
    if (d->CycleCount > 0) d->AverageCycleTime = static_cast<RTS_UI32>(hTask->TotalCycleUs / d->CycleCount);
    return ERR_OK;
}

RTS_RESULT IecTaskResetStatistics(IecTask* hTask) {
    ListLock lock;
    if (!IsCreated(hTask)) return ERR_PARAMETER;
    IecTaskDesc* d = hTask->pDesc;
    d->LastCycleTime = 0;
    d->MinCycleTime = 0;
    d->MaxCycleTime = 0;
    d->AverageCycleTime = 0;
    d->CycleCount = 0;
    d->Jitter = 0;
    d->JitterMin = 0;
    d->JitterMax = 0;
    if (d->Version >= 2) d->IecCycleCount = 0;
    if (d->pJitterDistribution != nullptr) {
        std::fill(d->pJitterDistribution, d->pJitterDistribution + d->NumJitterDistributions, IecJitterDistribution{});
    }
    hTask->TotalCycleUs = 0;
    return ERR_OK;
}

namespace {

// A call from outside the task cycles that the thread is in, counted in its application. The
// thread's calls form a chain from the innermost outwards, each on the stack of its call.
// `released`: the count was given back already, by the exception that stopped the thread.
// `parked`: the call is halted in the debug handler, its count given back until it goes on.
// `sectionLevels`: the section levels the thread held before the call.
struct HeldCall {
    ApplicationRecord* app;
    HeldCall* outer;
    bool released;
    bool parked;
    SectionHolds sectionLevels;
};
thread_local HeldCall* t_heldCalls = nullptr;

bool Linked(const SysExceptTryFrame* pFrame) {
    return pFrame != nullptr && pFrame->magic == SYSEXCEPT_TRYFRAME_MAGIC;
}

// Calls pfCall(pCall) into *pResult. A try frame of the thread that lies outside the counted call
// would take an exception of the code with a jump past the end of the count: such a call runs in
// a frame of its own, which takes the exception instead. Its code (0 when none) is returned,
// with where it happened and the frame it is to go on to. Without a frame outside, the call
// runs as it is, and the exception takes the course it takes for the thread (GiveBackHeldCalls).
// The frame's function keeps nothing of its own across the jump.
__attribute__((noinline)) RTS_UI32 CallInOwnFrame(RTS_RESULT (*pfCall)(void*), void* pCall, RTS_RESULT* pResult,
                                                  SysCpuContext* pWhere, SysExceptTryFrame** ppOuter) {
    SysExceptTryFrame frame;
    frame.entered = 0;
    frame.magic = 0;
    frame.pPrevious = nullptr;
    volatile bool unframed = false;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        if (Linked(&frame) && Linked(frame.pPrevious)) {
            *pResult = pfCall(pCall);
        } else {
            unframed = true;
        }
    }
    if (SysExceptCatch(&frame) == ERR_OK) {
        *pWhere = frame.context;
        *ppOuter = frame.pPrevious;
        return frame.code;
    }
    if (unframed) *pResult = pfCall(pCall);
    return 0;
}

// Hands an exception that a frame of its own took on to the frame outside it, as the
// dispatcher would have resumed that one: with the same code and place.
[[noreturn]] void ResumeOuterFrame(SysExceptTryFrame* pOuter, RTS_UI32 code, const SysCpuContext& where) {
    pOuter->context = where;
    pOuter->code = code;
    siglongjmp(pOuter->jumpBuffer, static_cast<int>(code));
}

// Runs call() as the thread's innermost counted call into pApp and ends the count on every way
// out: its return, an exception that goes on to a try frame outside it, and an exception that
// stops the thread inside it (GiveBackHeldCalls).
template <typename Call>
RTS_RESULT RunCounted(ApplicationRecord* pApp, Call& call) {
    // As for a cycle: the caller's thread goes on after an exception (or is held by it), and
    // it would hold the section levels the code took for good.
    HeldCall held{pApp, t_heldCalls, false, false, SectionLevels(pApp)};
    t_heldCalls = &held;
    RTS_RESULT result = ERR_OK;
    SysCpuContext where{};
    SysExceptTryFrame* outer = nullptr;
    RTS_UI32 code = 0;
    {
        // What the code opens is its application's, and only that application's handles (and
        // the runtime's) serve it. The call's own frame returns here also after an exception.
        pal::OwnerScope owner(pApp);
        code = CallInOwnFrame([](void* p) -> RTS_RESULT { return (*static_cast<Call*>(p))(); }, &call, &result,
                              &where, &outer);
    }
    t_heldCalls = held.outer;
    if (code != 0) LeaveSectionLevelsAbove(pApp, held.sectionLevels);
    if (!held.released && !held.parked) AppLeaveOutsideCall(pApp);
    if (code != 0 && Linked(outer)) ResumeOuterFrame(outer, code, where);
    return result;
}

// One call from outside the task cycles into the application of pfCode: counted and through its
// exclusive section, then call(); or refused. Code of no application is called as it is.
template <typename Call>
RTS_RESULT AsOutsideCall(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfCode, Call&& call) {
    RTS_RESULT entered = ERR_OK;
    ApplicationRecord* counted = EnterOutsideCall(pApp, pfCode, &entered);
    if (entered == ERR_OPERATION_DENIED) {
        // The code goes, or went, with its application: a call now could run in it as it is freed.
        if (counted != nullptr) {
            Log(LOG_WARNING, ERR_OPERATION_DENIED, 0,
                "Call into [<app>%s</app>] refused: it is being deleted or unloaded", counted->szName);
        } else {
            Log(LOG_WARNING, ERR_OPERATION_DENIED, 0, "Call into the code of an application that is gone refused");
        }
        return ERR_OPERATION_DENIED;
    }
    if (entered != ERR_OK) return call();  // code of no application: called as it is
    if (PFIecTaskOutsideCallHook hook = s_outsideCallHook.load(); hook != nullptr) hook(counted);
    return RunCounted(counted, call);
}

}  // namespace

// Called with the handlers of an exception that no try frame took: unless a handler handles it,
// the thread that raised it is held where it is, or ends; the calls it is in cannot end
// themselves. Its counts are given back here, on the thread itself, so that an exit or
// deletion of their applications does not wait for them. A thread that goes on all the same
// (a handler handled it) finishes those calls uncounted.
RTS_RESULT iectask::GiveBackHeldCalls(RTS_UI32 ulOSTaskHandle, RTS_UI32, SysCpuContext) {
    RTS_UI32 self = 0;
    if (t_heldCalls == nullptr || SysTaskGetCurrentOSHandle(&self) != ERR_OK || self != ulOSTaskHandle) return ERR_OK;
    for (HeldCall* held = t_heldCalls; held != nullptr; held = held->outer) {
        if (held->released) continue;
        held->released = true;
        LeaveSectionLevelsAbove(held->app, held->sectionLevels);
        if (!held->parked) AppLeaveOutsideCall(held->app);
    }
    // A thread that leaves for a frame outside these calls does not come back to them.
    t_heldCalls = nullptr;
    return ERR_OK;
}

RTS_RESULT IecTaskCallIecFuncWithParams(IecTask* hTask, ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc,
                                        void* pParam, RTS_UI32 ulParamSize) {
    if (pfIecFunc == nullptr || (pParam == nullptr && ulParamSize != 0)) return ERR_PARAMETER;
    // A task's own cycle and a direct call are not counted.
    if (hTask != InvalidTask()) {
        pal::OwnerScope owner(pApp != nullptr ? pApp : (IsTaskHandle(hTask) ? hTask->pApp : nullptr));
        return SysCpuCallIecFuncWithParams(pfIecFunc, pParam, ulParamSize);
    }
    return AsOutsideCall(pApp, pfIecFunc,
                         [&] { return SysCpuCallIecFuncWithParams(pfIecFunc, pParam, ulParamSize); });
}

RTS_RESULT IecTaskRunOutsideCall(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc, PFIecTaskRunCall pfRun,
                                 void* pContext) {
    if (pfRun == nullptr) return ERR_PARAMETER;
    return AsOutsideCall(pApp, pfIecFunc, [&] {
        pfRun(pContext);
        return ERR_OK;
    });
}

bool iectask::ParkHeldCall(ApplicationRecord* pApp) {
    HeldCall* held = t_heldCalls;
    if (held == nullptr || held->app != pApp || held->released || held->parked) return false;
    held->parked = true;
    __atomic_sub_fetch(&pApp->IecCallsActive, 1, __ATOMIC_SEQ_CST);
    return true;
}

void iectask::UnparkHeldCall(ApplicationRecord* pApp) {
    HeldCall* held = t_heldCalls;
    if (held == nullptr || held->app != pApp || !held->parked) return;
    held->parked = false;
    __atomic_add_fetch(&pApp->IecCallsActive, 1, __ATOMIC_SEQ_CST);
}

void IecTaskSetOutsideCallHookForTest(PFIecTaskOutsideCallHook pfHook) { s_outsideCallHook.store(pfHook); }
