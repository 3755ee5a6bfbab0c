// The debug handler: what a task does when it runs into a patched breakpoint or an execution
// point. It decides whether the task halts (task mask, condition program, instance binding, hit
// count), runs execution points' programs, waits while halted, and lets the task run the
// replaced instruction with step-over breakpoints behind it that arm everything again.
#include "CmpAppBPInternal.h"
#include "PalThread.h"

#include "CmpScheduleItf.h"
#include "SysCpuHandlingItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

using namespace appbp;

namespace {

// A held task is named by its record and the scheduler's serial of it: a held task deleted
// during the step gives its record back, and the next task created (of any application) may
// take it.
struct HeldTask {
    IecTask* pTask;
    RTS_UI32 ulSerial;
};

// The task of each application that passed a breakpoint and has not yet reached one of its
// step-over breakpoints, and the application's other tasks whose scheduling it switched off
// meanwhile. Held by no lock across the task's code, so that a stop, an exception or a
// delete-all can end it from any thread.
struct StepOver {
    IecTask* pTask = nullptr;
    std::vector<HeldTask> held;
};
pal::CountedLock<std::mutex> s_stepOverMutex;
std::map<ApplicationRecord*, StepOver>& SteppingTasks() {
    static std::map<ApplicationRecord*, StepOver> tasks;
    return tasks;
}

RTS_UI32 ReadConditionByte(ApplicationRecord* pApp, const AppBreakpoint* pBP) {
    PFMonitoringReadValue2 read = Imp().monitoringReadValue2;
    if (read == nullptr) return 1;
    thread_local RTS_UI32 stack[kConditionStackWords];
    RTS_UI8 value = 0;
    RTS_UI32 programResult = 0;
    const RTS_RESULT result = read(pApp, kConditionStackWords, stack, pBP->ConditionCodeSize,
                                   static_cast<const RTS_UI8*>(pBP->pConditionCode), &value, 1, &programResult);
    // A program that cannot be evaluated does not hold the task.
    return result == ERR_OK && value != 0 ? 1 : 0;
}

void RunExecuteProgram(ApplicationRecord* pApp, const AppBreakpoint* pBP) {
    PFMonitoringExecuteCode execute = Imp().monitoringExecuteCode;
    if (execute == nullptr) return;
    thread_local RTS_UI32 stack[kExecuteStackWords];
    RTS_UI32 programResult = 0;
    execute(pApp, kExecuteStackWords, stack, pBP->ExecuteCodeSize, static_cast<const RTS_UI8*>(pBP->pExecuteCode),
            &programResult);
}

bool HitCountMet(const AppBreakpoint* pBP) {
    switch (pBP->HitCountMode) {
        case APPBP_HITCOUNT_EQUAL:
            return pBP->HitCount == pBP->HitCountValue;
        case APPBP_HITCOUNT_MULTIPLE:
            // A multiple of 0 is never reached.
            return pBP->HitCountValue != 0 && pBP->HitCount % pBP->HitCountValue == 0;
        case APPBP_HITCOUNT_AT_LEAST:
            return pBP->HitCount >= pBP->HitCountValue;
        default:
            return true;
    }
}

void StoreTaskContext(AppBPHitContext* pHit) {
    IecTaskContext context{pHit->Context.IP, pHit->Context.BP, pHit->Context.SP};
    IecTaskSetContext(static_cast<IecTask*>(pHit->pTask), &context);
}

// A slot that cannot be read binds no instance: the breakpoint does not halt there.
bool InstanceMatches(ApplicationRecord* pApp, const AppBPHitContext* pHit, const AppBreakpoint* pBP) {
    RTS_UI8* instanceArea = AreaStart(pApp, pBP->CondArea);
    if (instanceArea == nullptr) return true;
    RTS_UINTPTR instance = 0;
    if (!ReadInstanceSlot(pHit, pBP->CondFrameOffset, &instance)) return false;
    return instance == reinterpret_cast<RTS_UINTPTR>(instanceArea) + pBP->CondOffset;
}

// The evaluation of a hit: ERR_OK, or APPBP_SKIP (no halt, no re-arming).
RTS_RESULT Evaluate(AppBPHitContext* pHit) {
    ApplicationRecord* pApp = pHit->pApp;
    pHit->bHalt = pApp->hHaltedTask == pHit->hTask ? 1 : 0;
    if (pHit->bHalt == 0 || pHit->pBP == nullptr) return APPBP_SKIP;
    AppBreakpoint* bp = pHit->pBP;
    bp->Flags |= APPBP_FLAG_HALTED_HERE;
    if (bp->TaskMask != 0) {
        bool named = false;
        for (RTS_UI32 i = 0; i < 32 && !named; ++i) {
            if ((bp->TaskMask & (1u << i)) != 0 && IecTaskGetByIndex(pApp, i, nullptr) == pHit->pTask) named = true;
        }
        pHit->bHalt = named ? 1 : 0;
    }
    if (bp->ConditionCodeSize > 0 && bp->pConditionCode != nullptr) {
        StoreTaskContext(pHit);
        // An attempt that runs out holds the application's other tasks for the read; the leave
        // lets them run again, so it follows whatever the attempt returned.
        IecTaskTryEnterExclusiveSection2(pApp, IECTASK_SECTION_TIMEOUT_DEFAULT, 1);
        const RTS_UI32 value = ReadConditionByte(pApp, bp);
        IecTaskLeaveExclusiveSection2(pApp);
        pHit->bHalt = pHit->bHalt != 0 && value != 0 ? 1 : 0;
    }
    if (pHit->bHalt != 0 && !IsBoundToInstance(bp)) bp->HitCount++;
    if (pHit->bHalt != 0) bp->Flags |= APPBP_FLAG_CONDITION_MET;
    if (pHit->bHalt != 0 && bp->ExecuteCodeSize > 0 && bp->pExecuteCode != nullptr) {
        if (!HitCountMet(bp)) pHit->bHalt = 0;
        if (pHit->bHalt != 0) {
            if (bp->Type == APPBP_TYPE_EXECPOINT) ExecPointHook();
            IecTaskTryEnterExclusiveSection2(pApp, IECTASK_SECTION_TIMEOUT_DEFAULT, 1);
            StoreTaskContext(pHit);
            RunExecuteProgram(pApp, bp);
            IecTaskLeaveExclusiveSection2(pApp);
            if (bp->Type == APPBP_TYPE_EXECPOINT) ExecPointHook();
        }
        pHit->bHalt = 0;
    }
    if (IsExecPoint(bp->Type)) pHit->bHalt = 0;
    if (pHit->bFlowHit != 0) {
        pHit->bHalt = pHit->bFlowFound != 0 && pHit->bHalt != 0 ? 1 : 0;
    } else if (IsBoundToInstance(bp) && AreaStart(pApp, bp->CondArea) != nullptr) {
        pHit->bHalt = pHit->bHalt != 0 && InstanceMatches(pApp, pHit, bp) ? 1 : 0;
        if (pHit->bHalt != 0) bp->HitCount++;
    }
    if (bp->HitCountMode != APPBP_HITCOUNT_NONE && !HitCountMet(bp)) pHit->bHalt = 0;
    pHit->HitType = static_cast<RTS_I32>(bp->Type);
    const bool keep = bp->Type == APPBP_TYPE_BREAKPOINT || bp->Type == APPBP_TYPE_FLOW || IsExecPoint(bp->Type) ||
                      bp->Type == APPBP_TYPE_EXECPOINT_BREAKPOINT || (bp->Type == APPBP_TYPE_STEP && pHit->bHalt == 0);
    if (!keep) pHit->pBP = nullptr;
    if (pHit->bUpdated == 0 && pHit->bFlowHit == 0) {
        AppBPUpdate(pApp, pHit->bHalt != 0 ? static_cast<RTS_UI32>(pHit->HitType) : APPBP_TYPE_STEP_OVER);
    }
    return ERR_OK;
}

bool HasStepBreakpoint(ApplicationRecord* pApp) {
    for (AppBreakpoint* p = AppBPGetFirst(pApp, nullptr); p != nullptr; p = AppBPGetNext(pApp, p, nullptr)) {
        if (p->Type == APPBP_TYPE_STEP) return true;
    }
    return false;
}

RTS_UINTPTR LookupAddress(const AppBPHitContext* pHit) {
    return pHit->HitType == static_cast<RTS_I32>(APPBP_TYPE_EXECPOINT_BREAKPOINT) ||
                   pHit->HitType == static_cast<RTS_I32>(APPBP_TYPE_EXECPOINT)
               ? pHit->Context.ExecPointAddress
               : pHit->ResumeAddress;
}

// The task waits here until the programming system continues or steps.
void Halt(AppBPHitContext* pHit) {
    ApplicationRecord* pApp = pHit->pApp;
    auto* task = static_cast<IecTask*>(pHit->pTask);
    const bool halts = pHit->bHalt != 0 && (pHit->HitType == static_cast<RTS_I32>(APPBP_TYPE_BREAKPOINT) ||
                                            pHit->HitType == static_cast<RTS_I32>(APPBP_TYPE_STEP) ||
                                            pHit->HitType == static_cast<RTS_I32>(APPBP_TYPE_EXECPOINT_BREAKPOINT));
    if (halts) {
        task->RestartTiming = 1;
        AppSetState(pApp, AS_DEBUG_HALT_ON_BP);
        IecTaskDebugEnter(task);
        while (AppGetState(pApp, nullptr) == AS_DEBUG_HALT_ON_BP ||
               (AppGetOperatingState(pApp, nullptr) & (OS_RESET | OS_EXIT)) != 0) {
            IecTaskDebugLoop(task);
        }
    }
    IecTaskContext context{};
    IecTaskGetContext(task, &context);
    // A client may have moved the resume position while the task waited.
    pHit->Context.IP = context.IP;
    pHit->Context.BP = context.BP;
    pHit->Context.SP = context.SP;
    pHit->ResumeAddress = context.IP != 0 ? context.IP : pHit->ResumeAddress;
    if (halts) IecTaskDebugLeave(task);
}

// Places the step-over breakpoints behind a passed breakpoint; true when at least one stands.
bool PlaceStepOver(AppBPHitContext* pHit, const AppBreakpoint& passed) {
    ApplicationRecord* pApp = pHit->pApp;
    RTS_UI8* start = AreaStart(pApp, passed.Area);
    bool placed = false;
    const RTS_UI32 alternatives[2] = {passed.AltOffset1, passed.AltOffset2};
    for (int i = 0; i < 2; ++i) {
        if (alternatives[i] == APPBP_NO_OFFSET) continue;
        AppBreakpointRequest request{};
        memcpy(&request, &passed, sizeof(request));
        request.Type = APPBP_TYPE_STEP_OVER;
        request.Offset = alternatives[i];
        request.AltOffset1 = APPBP_NO_OFFSET;
        request.AltOffset2 = APPBP_NO_OFFSET;
        request.pfCheck = nullptr;
        request.pfHandler = nullptr;
        RTS_UI32 length = 0;
        RTS_RESULT result = CodeAt(pApp, passed.Area, alternatives[i], SYSCPU_BREAKPOINT_CODE_SIZE) != nullptr
                                ? SysCpuGetBreakpointCode(start, start + alternatives[i], request.Code, &length)
                                : ERR_PARAMETER;
        request.CodeSize = length;
        if (result == ERR_OK) {
            if (!placed) TakeStepOverLock(pApp, static_cast<IecTask*>(pHit->pTask));
            result = AppBPSet(&request, 1, nullptr);
        }
        if (result != ERR_OK) {
            Log(LOG_ERROR, 0, 0,
                i == 0 ? "AppDebugHandler: repatch breakpoint cannot be set <area>%d</area>, <off>%ld</off>"
                       : "AppDebugHandler: repatch2 breakpoint cannot be set <area>%d</area>, <off>%ld</off>",
                static_cast<int>(passed.Area), static_cast<long>(alternatives[i]));
            break;
        }
        placed = true;
    }
    return placed;
}

void Finish(AppBPHitContext* pHit) {
    ApplicationRecord* pApp = pHit->pApp;
    AppBreakpoint* bp = pHit->pBP;
    if (bp == nullptr) {
        MemPoolUnlock(pApp->hBreakpointPool);
        IecTaskDebugHandlerLeave(static_cast<IecTask*>(pHit->hTask));
        return;
    }
    const AppBreakpoint passed = *bp;
    if (passed.Type != APPBP_TYPE_SUSPEND_POINT) {
        // A reached flow position stays disarmed for the rest of the cycle, unless it opens a group.
        const AppFlowEntry* entry = pHit->pFlowEntry;
        const bool rearm = pHit->bFlowFound == 0 ||
                           (entry != nullptr && entry->FlowId != 0xFFFFFFFFu && entry->Mode == APPBP_FLOW_MODE_ENTRY);
        if (AreaStart(pApp, passed.Area) != nullptr && (pHit->bFlowHit == 0 || rearm)) {
            if (!PlaceStepOver(pHit, passed)) ReleaseStepOverLock(pApp);
        }
    }
    if (!IsExecPointWithoutPatch(static_cast<RTS_UI32>(pHit->HitType)) && !IsExecPointWithoutPatch(passed.Type)) {
        if (RTS_UI8* site = CodeAt(pApp, passed.Area, passed.Offset, passed.CodeSize)) {
            AppBPWriteCode(pApp, site, passed.SavedCode, passed.CodeSize, 0);
        }
    }
    MemPoolUnlock(pApp->hBreakpointPool);
    if (passed.pfHandler != nullptr) passed.pfHandler(pHit);
    IecTaskDebugHandlerLeave(static_cast<IecTask*>(pHit->hTask));
}

}  // namespace

namespace appbp {

bool ReadInstanceSlot(const AppBPHitContext* pHit, RTS_UI32 ulFrameOffset, RTS_UINTPTR* pInstance) {
    // The frame pointer came from the debug entry; the offset from the client, unchecked.
    const RTS_UINTPTR slot = pHit->Context.BP + static_cast<RTS_I32>(ulFrameOffset);
    void* at = reinterpret_cast<void*>(slot);
    if (SysMemIsValidPointer(at, sizeof(*pInstance), 0) != ERR_OK) return false;
    memcpy(pInstance, at, sizeof(*pInstance));
    return true;
}

namespace {
// Under the task list's lock, where a listed task's scheduler record is its own.
RTS_UI32 SerialOf(const IecTask* t) {
    const SchedTask* s = t->hSchedTask;
    return s != nullptr && s != RTS_INVALID_HANDLE ? s->ulSerial : 0;
}

// Never stops the walk; the step's own task is left running.
RTS_BOOL HoldRunningTask(IecTask* t, void* pHold) {
    auto* hold = static_cast<StepOver*>(pHold);
    if (t == hold->pTask || (__atomic_load_n(&t->Flags, __ATOMIC_ACQUIRE) & IECTASK_FLAG_SCHEDULING_DISABLED) != 0) {
        return 0;
    }
    try {
        hold->held.push_back(HeldTask{t, SerialOf(t)});
    } catch (const std::bad_alloc&) {
        return 0;  // not noted, so not held: it is never let go otherwise
    }
    IecTaskDisableScheduling(t);
    return 0;
}

// Lets go a task of the application that is still the one held; never stops the walk.
RTS_BOOL LetGoHeldTask(IecTask* t, void* pHold) {
    for (const HeldTask& h : static_cast<const StepOver*>(pHold)->held) {
        if (h.pTask == t && h.ulSerial == SerialOf(t)) {
            IecTaskEnableScheduling(t);
            break;
        }
    }
    return 0;
}
}  // namespace

void TakeStepOverLock(ApplicationRecord* pApp, IecTask* pTask) {
    std::lock_guard guard(s_stepOverMutex);
    auto [it, inserted] = SteppingTasks().emplace(pApp, StepOver{});
    it->second.pTask = pTask;
    if (!inserted) return;
    // Only tasks that run now are held, and only those are let go again. The tasks are held under
    // the task list's lock: a task deleted meanwhile would end the walk early, and the tasks
    // behind it would run on through the step.
    StepOver& hold = it->second;
    IecTaskFind(pApp, HoldRunningTask, &hold, nullptr);
}

void ReleaseStepOverLock(ApplicationRecord* pApp) {
    std::lock_guard guard(s_stepOverMutex);
    auto it = SteppingTasks().find(pApp);
    if (it == SteppingTasks().end()) return;
    // Looked for under the task list's lock: a held task deleted during the step is no longer
    // listed, and its record may belong to another task by now.
    if (!it->second.held.empty()) IecTaskFind(pApp, LetGoHeldTask, &it->second, nullptr);
    SteppingTasks().erase(it);
}

}  // namespace appbp

RTS_UINTPTR AppDebugHandler(RTS_UINTPTR ulIP, RTS_UINTPTR ulSP, RTS_UINTPTR ulBP) {
    AppDebugContext context{ulIP, ulBP, ulSP, nullptr, 0, 0};
    return AppDebugHandler2(&context);
}

RTS_UINTPTR AppDebugHandler2(AppDebugContext* pContext) {
    if (pContext == nullptr) return 0;
    AppBPHitContext hit{};
    hit.HitType = -1;
    hit.bHalt = 1;
    hit.bFlowFound = 1;
    hit.hTask = RTS_INVALID_HANDLE;
    hit.Context = *pContext;
    hit.ResumeAddress = pContext->IP;
    if (pContext->ExecPointAddress != 0) hit.HitType = static_cast<RTS_I32>(APPBP_TYPE_EXECPOINT_BREAKPOINT);

    IecTask* task = IecTaskGetCurrent(nullptr);
    if (task != nullptr && task != RTS_INVALID_HANDLE) {
        hit.hTask = task;
        hit.pTask = IecTaskGetDesc(task);
    }
    ApplicationRecord* pApp = hit.pTask != nullptr ? static_cast<IecTask*>(hit.pTask)->pApp
                                                   : AppGetApplicationByAreaAddress(
                                                         reinterpret_cast<const void*>(pContext->IP), nullptr);
    if (!ListExists(pApp)) return pContext->IP;
    hit.pApp = pApp;

    IecTaskDebugHandlerEnter(static_cast<IecTask*>(hit.hTask));
    MemPoolLock(pApp->hBreakpointPool);
    AppBreakpoint* bp = AppBPFindByAddress(pApp, hit.HitType == static_cast<RTS_I32>(APPBP_TYPE_EXECPOINT_BREAKPOINT)
                                                     ? pContext->ExecPointAddress
                                                     : pContext->IP);
    hit.pBP = bp;
    bool skip = bp == nullptr;
    if (bp != nullptr) {
        if (bp->Type == APPBP_TYPE_STEP) {
            if (pApp->hHaltedTask != hit.hTask) {
                hit.BPCopy = *bp;
                hit.pBP = &hit.BPCopy;
            }
            hit.pBP->Flags |= APPBP_FLAG_REACHED;
        } else if (bp->Type == APPBP_TYPE_STEP_OVER) {
            // Behind a passed breakpoint: everything is armed again and the other tasks run.
            AppBPUpdate(pApp, APPBP_TYPE_STEP_OVER);
            ReleaseStepOverLock(pApp);
            hit.pBP = nullptr;
            hit.bUpdated = 1;
        } else if (IsFlowType(bp->Type)) {
            hit.bFlowHit = 1;
            bp->Flags |= APPBP_FLAG_REACHED;
        } else if (bp->pfCheck != nullptr && bp->pfCheck(&hit) == APPBP_SKIP) {
            skip = true;
        }
    }
    // Outside a task, or while another task of the application is halted, the task passes: the
    // breakpoint stays armed behind it.
    if (!skip && hit.pTask != nullptr && (pApp->hHaltedTask == RTS_INVALID_HANDLE || pApp->hHaltedTask == hit.hTask)) {
        if (pApp->hHaltedTask == RTS_INVALID_HANDLE) pApp->hHaltedTask = hit.hTask;
        pApp->pHaltContext = &hit.Context;
        StoreTaskContext(&hit);
        FlowLookup(&hit);
        if (Evaluate(&hit) != APPBP_SKIP && hit.bHalt != 0) {
            AppBPFlowHit(&hit);
            MemPoolUnlock(pApp->hBreakpointPool);
            Halt(&hit);
            MemPoolLock(pApp->hBreakpointPool);
            hit.pBP = AppBPFindByAddress(pApp, LookupAddress(&hit));
        }
        if (AppGetState(pApp, nullptr) == AS_RUN && !HasStepBreakpoint(pApp)) {
            pApp->hHaltedTask = RTS_INVALID_HANDLE;
            pApp->pHaltContext = nullptr;
        }
        if (hit.pBP != nullptr) hit.pBP->Flags &= static_cast<RTS_UI16>(~APPBP_FLAG_HALTED_HERE);
        // The context lives in this frame only.
        if (pApp->pHaltContext == &hit.Context) pApp->pHaltContext = nullptr;
        IecTaskContext zero{};
        IecTaskSetContext(task, &zero);
    }
    Finish(&hit);
    return hit.ResumeAddress;
}

namespace {

// Whether a breakpoint of the list holds the halted task, and its hit count. The walk holds the
// list lock, as a client may delete a breakpoint meanwhile: a deleted record's link leads into
// the pool's free blocks.
bool HaltedHere(ApplicationRecord* pApp, RTS_UI32* pulHitCount) {
    ListLock lock(pApp);
    for (void* p = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr); p != nullptr;
         p = MemPoolGetNextBlock(pApp->hBreakpointPool, p, nullptr)) {
        const auto* bp = static_cast<const AppBreakpoint*>(p);
        if ((bp->Flags & APPBP_FLAG_HALTED_HERE) == 0) continue;
        if (pulHitCount != nullptr) *pulHitCount = bp->HitCount;
        return true;
    }
    return false;
}

}  // namespace

RTS_RESULT AppBPStep(ApplicationRecord* pApp) {
    if (!ListExists(pApp) || pApp->hHaltedTask == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    if (!HaltedHere(pApp, nullptr)) return ERR_FAILED;
    AppSetState(pApp, AS_DEBUG_STEP);
    return AppBPLeave(pApp);
}

RTS_RESULT AppBPLeave(ApplicationRecord* pApp) {
    if (pApp == nullptr || pApp->hHaltedTask == RTS_INVALID_HANDLE) return ERR_OK;
    return IecTaskDebugLeave(static_cast<IecTask*>(pApp->hHaltedTask));
}

RTS_RESULT AppBPGetHitCount(ApplicationRecord* pApp, RTS_UI32* pulHitCount) {
    if (!ListExists(pApp) || pulHitCount == nullptr || pApp->hHaltedTask == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    return HaltedHere(pApp, pulHitCount) ? ERR_OK : ERR_FAILED;
}
