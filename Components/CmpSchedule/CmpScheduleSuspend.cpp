// Suspending tasks at safe places: a thread must not be halted inside a runtime function or an
// I/O update, where it may hold locks or leave the I/O image half written. Inside the
// application's code it is held at once; inside an I/O slot the IEC task layer holds it at the
// slot's end; inside runtime code a temporary breakpoint (a suspend point) behind the next marked
// call site of the application's code holds it there. Also the debugger's switches of a task,
// the register context of a task, and the steps of a reset.
#include "CmpScheduleInternal.h"

#include "CmpAppItf.h"
#include "SysTaskItf.h"

#include <cstring>
#include <optional>

using namespace sched;

namespace {

constexpr RTS_UI32 kNoticeBit = 0x80000000u;
// The bytes that compiled code places shortly after the return address of a call, and how far
// behind the return address they are looked for.
constexpr RTS_UI8 kCallSiteMarker[4] = {0x00, 0x00, 0x00, 0x60};
constexpr RTS_UI32 kMarkerScanBytes = 21;

bool Held(IecTask* t) { return IecTaskHasFlag(t, IECTASK_FLAG_HELD); }

// Marks the span in which a thread is held only to look where it stands, so that nobody takes
// that hold for a stop (IecTask::LookCount).
class Look {
public:
    explicit Look(IecTask* t) : t_(t) { __atomic_fetch_add(&t_->LookCount, 1u, __ATOMIC_SEQ_CST); }
    ~Look() { __atomic_fetch_add(&t_->LookCount, 1u, __ATOMIC_SEQ_CST); }
    Look(const Look&) = delete;
    Look& operator=(const Look&) = delete;

private:
    IecTask* t_;
};

bool InApplication(ApplicationRecord* pApp, RTS_UINTPTR address, RTS_UI16* pArea = nullptr,
                   RTS_UI32* pOffset = nullptr) {
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    const bool inside =
        AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(address), &area, &offset) == ERR_OK;
    if (pArea != nullptr) *pArea = area;
    if (pOffset != nullptr) *pOffset = offset;
    return inside;
}

// A suspend point of the scheduler still set in the application's code goes: it is recognised
// by its check and handler functions.
void RemovePendingSuspendPoint(ApplicationRecord* pApp) {
    const Imports& i = Imp();
    if (i.appBPGetFirst == nullptr || i.appBPGetNext == nullptr || i.appBPDelete2 == nullptr || pApp == nullptr) return;
    for (AppBreakpoint* bp = i.appBPGetFirst(pApp, nullptr); bp != nullptr; bp = i.appBPGetNext(pApp, bp, nullptr)) {
        if (bp->pfCheck == SchedSuspendPointCheck && bp->pfHandler == SchedSuspendPointHandler) {
            i.appBPDelete2(bp, 1, 1);
            return;
        }
    }
}

// The marker within the bytes behind the return address: the address of its first byte, or 0.
// The bytes lie in the application's code; only those inside its areas are read.
RTS_UINTPTR FindMarker(ApplicationRecord* pApp, RTS_UINTPTR returnAddress) {
    for (RTS_UI32 k = 0; k < kMarkerScanBytes; ++k) {
        const RTS_UINTPTR p = returnAddress + k;
        if (!InApplication(pApp, p) || !InApplication(pApp, p + sizeof(kCallSiteMarker) - 1)) continue;
        if (memcmp(reinterpret_cast<const void*>(p), kCallSiteMarker, sizeof(kCallSiteMarker)) == 0) return p;
    }
    return 0;
}

// Plants the suspend point at an address of the application's code (only while the task is
// inside its cycle: a task outside it will not pass there before its next activation).
void PlantSuspendPoint(SchedTask* pTask, RTS_UINTPTR address) {
    IecTask* t = pTask->pIecTask;
    ApplicationRecord* pApp = t->pApp;
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    if (Imp().appBPSet == nullptr || !InApplication(pApp, address, &area, &offset)) return;
    RTS_UI8* areaStart = nullptr;
    if (AppGetAreaPointer(pApp, area, &areaStart) != ERR_OK || areaStart == nullptr) return;
    AppBreakpointRequest request{};
    request.pApp = pApp;
    request.Area = area;
    request.Offset = offset;
    request.AltOffset1 = APPBP_NO_OFFSET;
    request.AltOffset2 = APPBP_NO_OFFSET;
    request.Type = APPBP_TYPE_SUSPEND_POINT;
    RTS_UI32 size = sizeof(request.Code);
    if (SysCpuGetBreakpointCode(areaStart, reinterpret_cast<void*>(address), request.Code, &size) != ERR_OK ||
        size > sizeof(request.Code)) {
        return;
    }
    request.CodeSize = size;
    request.pfCheck = SchedSuspendPointCheck;
    request.pfHandler = SchedSuspendPointHandler;
    if (IecDescHasState(t->pDesc, IEC_TASK_STATE_IN_CYCLE)) Imp().appBPSet(&request, 1, nullptr);
}

}  // namespace

namespace sched {

void ResumeHeld(SchedTask* pTask) {
    IecTask* t = pTask->pIecTask;
    if ((IecTaskClearFlags(t, IECTASK_FLAG_HELD) & IECTASK_FLAG_HELD) == 0) return;
    IecDescClearState(t->pDesc, IEC_TASK_STATE_SUSPENDED);
    SysTaskResume(LoadHandle(pTask->hOSTask));
}

}  // namespace sched

RTS_RESULT SchedTaskSuspend(SchedTask* hSchedTask) { return SchedTaskSuspendEx(hSchedTask, 0, 0); }

RTS_RESULT SchedTaskSuspendEx(SchedTask* hSchedTask, RTS_UI32 bCheckPosition, RTS_UI32 bMarkPending) {
    if (!IsSchedHandle(hSchedTask) || !IsTaskHandle(hSchedTask->pIecTask)) return ERR_PARAMETER;
    IecTask* t = hSchedTask->pIecTask;
    if (Held(t)) {
        // Held for an exclusive section, the task is this caller's to hold from now on: the
        // section's end must not let it go.
        IecTaskClearFlags(t, IECTASK_FLAG_SECTION_HELD);
        return ERR_OK;
    }
    IecTaskExceptionHandler(SelfOf(t), kNoticeBit, IecTaskContext{});
    RemovePendingSuspendPoint(t->pApp);
    std::optional<Look> look;
    if (bCheckPosition != 0) look.emplace(t);
    IecTaskSetFlags(t, IECTASK_FLAG_HELD);
    const RTS_RESULT result = SysTaskSuspend(LoadHandle(hSchedTask->hOSTask));
    if (bCheckPosition != 0 && SchedIsOutsideAppCode(hSchedTask) != 0) {
        SchedTaskResume(hSchedTask);
        if (bMarkPending == 0) return ERR_FAILED;
        IecTaskSetFlags(t, IECTASK_FLAG_SUSPEND_REQUESTED);
        return ERR_PENDING;
    }
    return result;
}

RTS_RESULT SchedTaskResume(SchedTask* hSchedTask) {
    if (!IsSchedHandle(hSchedTask) || !IsTaskHandle(hSchedTask->pIecTask)) return ERR_PARAMETER;
    if ((IecTaskClearFlags(hSchedTask->pIecTask, IECTASK_FLAG_HELD) & IECTASK_FLAG_HELD) == 0) return ERR_OK;
    return SysTaskResume(LoadHandle(hSchedTask->hOSTask));
}

RTS_UI32 SchedIsOutsideAppCode(SchedTask* hSchedTask) {
    if (!IsSchedHandle(hSchedTask) || !IsTaskHandle(hSchedTask->pIecTask)) return 0;
    IecTask* t = hSchedTask->pIecTask;
    if (IecTaskHasFlag(t, IECTASK_FLAG_IN_IO_SLOT)) return 1;
    IecTaskContext context{};
    if (IecTaskGetContext(SelfOf(t), &context) != ERR_OK) return 0;
    return InApplication(t->pApp, context.IP) ? 0 : 1;
}

RTS_RESULT SchedPrepareSuspendPoint(SchedTask* hSchedTask) {
    if (!IsSchedHandle(hSchedTask) || !IsTaskHandle(hSchedTask->pIecTask)) return ERR_PARAMETER;
    IecTask* t = hSchedTask->pIecTask;
    if (Held(t)) return SCHED_HALTED;
    const bool own = CurrentTask() == hSchedTask;
    bool disabledHere = false;
    std::optional<Look> look;
    if (!own) {
        look.emplace(t);
        // Held while it is looked at.
        disabledHere = (IecTaskSetFlags(t, IECTASK_FLAG_SCHEDULING_DISABLED) & IECTASK_FLAG_SCHEDULING_DISABLED) == 0;
        SchedTaskSuspend(hSchedTask);
    }
    auto restore = [&] {
        if (disabledHere) IecTaskClearFlags(t, IECTASK_FLAG_SCHEDULING_DISABLED);
        disabledHere = false;
    };
    if (SchedIsOutsideAppCode(hSchedTask) == 0) {
        if (own) return ERR_OK;
        restore();
        return SCHED_HALTED;  // it stands in the application's code: it stays held there
    }
    IecTaskSetFlags(t, IECTASK_FLAG_SUSPEND_REQUESTED);
    RTS_RESULT result = ERR_PENDING;
    if (!IecTaskHasFlag(t, IECTASK_FLAG_IN_IO_SLOT)) {
        IecTaskContext context{};
        if (IecTaskGetContext(SelfOf(t), &context) != ERR_OK) {
            // Nothing known of where it stands: held where it is.
            IecTaskClearFlags(t, IECTASK_FLAG_SUSPEND_REQUESTED);
            restore();
            return ERR_OK;
        }
        if (InApplication(t->pApp, context.IP) && !own) {
            IecTaskClearFlags(t, IECTASK_FLAG_SUSPEND_REQUESTED);
            restore();
            return SCHED_HALTED;
        }
        SysCpuContext walk{context.IP, context.BP, context.SP};
        void* returnAddress = nullptr;
        if (SysCpuGetCallstackEntry3(0, &walk, &returnAddress) == ERR_OK && returnAddress != nullptr) {
            const RTS_UINTPTR marker = FindMarker(t->pApp, reinterpret_cast<RTS_UINTPTR>(returnAddress));
            if (marker == 0) {
                IecTaskClearFlags(t, IECTASK_FLAG_SUSPEND_REQUESTED);
                result = ERR_OK;  // no place ahead to stop at: the caller holds it at once
            } else {
                PlantSuspendPoint(hSchedTask, marker + sizeof(kCallSiteMarker));
            }
        }
    }
    // It runs on to its suspend point or to the end of its I/O slot.
    restore();
    if (!own) SchedTaskResume(hSchedTask);
    return result;
}

RTS_RESULT SchedSuspendPointCheck(AppBPHitContext*) { return SCHED_HALTED; }

RTS_RESULT SchedSuspendPointHandler(AppBPHitContext* pHit) {
    if (pHit == nullptr || pHit->pTask == nullptr || pHit->pApp == nullptr) return ERR_FAILED;
    auto* t = static_cast<IecTask*>(pHit->pTask);
    if (pHit->pBP != nullptr && Imp().appBPDelete2 != nullptr) Imp().appBPDelete2(pHit->pBP, 1, 1);
    // The point lies in code that every task of the application may run: another task than the
    // one asked to halt passes it untouched (that one keeps its request, which the end of its I/O
    // slot or the supervision honours).
    if (!IsTaskHandle(t) || !IecTaskHasFlag(t, IECTASK_FLAG_SUSPEND_REQUESTED)) return ERR_PENDING;
    IecTaskContext context{pHit->Context.IP, pHit->Context.BP, pHit->Context.SP};
    IecTaskSetContext(SelfOf(t), &context);
    SchedTask* pTask = t->hSchedTask;
    if (SchedPrepareSuspendPoint(pTask) == ERR_OK) return SchedTaskSuspend(pTask);
    return ERR_PENDING;
}

RTS_RESULT SchedDebugEnter(SchedTask* hSchedTask) {
    if (!IsSchedHandle(hSchedTask) || !IsTaskHandle(hSchedTask->pIecTask)) return ERR_PARAMETER;
    IecTaskSetFlags(hSchedTask->pIecTask, IECTASK_FLAG_SCHEDULING_DISABLED);
    return SCHED_DEBUG_ENTERED;
}

RTS_RESULT SchedDebugLeave(SchedTask* hSchedTask) {
    if (!IsSchedHandle(hSchedTask) || !IsTaskHandle(hSchedTask->pIecTask)) return ERR_PARAMETER;
    IecTaskClearFlags(hSchedTask->pIecTask, IECTASK_FLAG_SCHEDULING_DISABLED);
    return ERR_OK;
}

RTS_RESULT SchedGetContext(SchedTask* hSchedTask, SysCpuContext* pContext) {
    if (!IsSchedHandle(hSchedTask) || pContext == nullptr) return ERR_PARAMETER;
    const RTS_RESULT result = SysTaskGetContext(LoadHandle(hSchedTask->hOSTask), pContext);
    if (result == ERR_OK || CurrentTask() != hSchedTask) return result;
    // The task asks for its own context: where its caller stands, one frame up from here.
    SysCpuContext here{};
    SysCpuGetContext(&here);
    void* returnAddress = nullptr;
    const RTS_RESULT step = SysCpuGetCallstackEntry3(1, &here, &returnAddress);
    if (returnAddress != nullptr) here.IP = reinterpret_cast<RTS_UINTPTR>(returnAddress);
    *pContext = here;
    return step;
}

RTS_UI32 SchedPrepareReset(ApplicationRecord* pApp) {
    bool failed = false;
    ListLock lock;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        if (!Listed(p, pApp) || !IsHandle(LoadHandle(p->hOSTask))) continue;
        IecTask* t = p->pIecTask;
        if (!IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION) && !IecDescHasState(t->pDesc, IEC_TASK_STATE_HALTED)) continue;
        // The record stays; the reset gives it a new thread.
        if (DeleteOsTask(p, IECTASK_TIMEOUT_DEFAULT) == ERR_FAILED) failed = true;
    }
    return failed ? 1 : 0;
}

RTS_RESULT SchedResetDone(ApplicationRecord* pApp, RTS_UI32 bNoRecreate) {
    ListLock lock;
    for (SchedTask* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
        IecTask* t = p->pIecTask;
        if (!IsTaskHandle(t) || t->pDesc == nullptr || (pApp != nullptr && t->pApp != pApp)) continue;
        if (!IsHandle(LoadHandle(p->hOSTask))) {
            if (bNoRecreate == 0) CreateOsTask(p);
            IecDescClearState(t->pDesc, IEC_TASK_STATE_DELETING);
            IecDescSetState(t->pDesc, IEC_TASK_STATE_CREATED);
        }
        if (t->pDesc->Kind != IEC_TASK_KIND_EXTERNAL_EVENT) IecTaskClearFlags(t, IECTASK_FLAG_SCHEDULING_DISABLED);
        IecDescClearState(t->pDesc, IEC_TASK_STATE_ACTIVATED);
    }
    return ERR_OK;
}
