// Calling a timer's callback: the tick of the multimedia source (early ticks dropped, the call
// inside an exception frame that stops a faulting timer) and the bodies of the thread sources.
#include "SysTimerPrivate.h"

#include "PalSeh.h"
#include "PalThread.h"
#include "SysExceptItf.h"
#include "SysTimeItf.h"

#include <csetjmp>

namespace {

// The timer whose multimedia callback runs on this thread, and whether its record is to go back
// to the pool once that callback has returned (it was deleted from inside the callback).
thread_local SysTimerInfo* t_current = nullptr;
thread_local bool t_releaseAtCallbackEnd = false;

ieccall::OutsideCall s_iecCall;

// The cell of an IEC callback holds its code address.
RTS_VOID_FCTPTR IecCode(const SysTimerInfo* pTimer) { return *reinterpret_cast<RTS_VOID_FCTPTR*>(pTimer->pfCallback); }

// The callback in its native or IEC form; an IEC one through the call into its application
// (pinned) or, inside such a call already, directly.
void Call(SysTimerInfo* pTimer, bool pinned) {
    if (pTimer->pfCallback == nullptr) return;
    if (pTimer->iecCallback == 0) {
        pTimer->pfCallback(pTimer->callbackParam);
        return;
    }
    SysTimerIecCallbackParam block{pTimer->callbackParam, 0};
    if (pinned) {
        s_iecCall.Call(IecCode(pTimer), &block, sizeof(block));
    } else {
        SysCpuCallIecFuncWithParams(IecCode(pTimer), &block, sizeof(block));
    }
}

// The exception frame around one multimedia callback.
struct CallbackFrame {
    sigjmp_buf resume;
    SysTimerInfo* timer;
    pal::SehThreadFilter previous;
};

// A processor fault in the callback. A try frame of the callback (anchored on this timer) takes
// it and the dispatcher does not return; otherwise the handlers have seen it, and the call is
// left for the frame's handler, which stops the timer.
pal::SehAction TimerFaultFilter(uint32_t status, const pal::CpuContext& where, void* user) {
    auto* frame = static_cast<CallbackFrame*>(user);
    const SysCpuContext context{where.ip, where.bp, where.sp};
    SysExceptGenerateException(pal::CurrentThreadId(), status, SYSEXCEPT_MAPPING_OS, context);
    pal::SehPrepareJump(where.sp, frame);
    siglongjmp(frame->resume, 1);
}

void CallInExceptionFrame(SysTimerInfo* pTimer) {
    CallbackFrame frame;
    frame.timer = pTimer;
    frame.previous = pal::SehSetThreadFilter({TimerFaultFilter, &frame});
    if (sigsetjmp(frame.resume, 0) == 0) {
        Call(frame.timer, false);
        pal::SehSetThreadFilter(frame.previous);
        return;
    }
    pal::SehSetThreadFilter(frame.previous);
    SysTimerStop(frame.timer);
}

void Dispatch(SysTimerInfo* pTimer, RTS_UI64 deadlineNs) {
    if (systimer::LoadOsTimer(pTimer) == SYSTIMER_NO_OS_TIMER) return;
    if (pTimer->type == SYSTIMER_TYPE_PERIODIC) {
        RTS_UI64 now = 0;
        if (SysTimeGetNs(&now) != ERR_OK) return;
        // The source ticks on a grid of whole milliseconds; an interval between two of them is
        // served by dropping ticks that come more than 100 us before the interval has passed.
        // That is judged on the grid, from the grid point of the last call to the one this tick
        // serves: a tick that merely wakes late must not make the next, punctual one look early.
        const RTS_UI64 last = pTimer->lastGridNs;
        if (last != 0 && deadlineNs - last + SYSTIMER_EARLY_TICK_NS < pTimer->intervalNs) return;
        pTimer->lastCallNs = now;
    }
    pTimer->lastGridNs = deadlineNs;
    if (pTimer->pfCallback == nullptr) return;
    if (pTimer->iecCallback == 0) {
        CallInExceptionFrame(pTimer);
        return;
    }
    // The exception frame lies inside the call into the application: a fault that stops the
    // timer ends that call too.
    s_iecCall.Run(IecCode(pTimer), nullptr, [](void* timer) { CallInExceptionFrame(static_cast<SysTimerInfo*>(timer)); },
                  pTimer);
}

}  // namespace

namespace systimer {

ieccall::OutsideCall& IecCall() { return s_iecCall; }

void CallCallback(SysTimerInfo* pTimer) { Call(pTimer, true); }

void MultimediaTick(void* pUser, RTS_UI64 deadlineNs) {
    auto* timer = static_cast<SysTimerInfo*>(pUser);
    SetFlags(timer, SYSTIMER_FLAG_IN_CALLBACK);
    t_current = timer;
    // Frames of an earlier call cannot be alive any more.
    timer->pTryFrame = nullptr;
    Dispatch(timer, deadlineNs);
    t_current = nullptr;
    if (t_releaseAtCallbackEnd) {
        t_releaseAtCallbackEnd = false;
        PutRecord(timer);
        return;
    }
    ClearFlags(timer, SYSTIMER_FLAG_IN_CALLBACK);
}

SysTimerInfo* CurrentTimer() { return t_current; }

bool DeferReleaseToCallbackEnd(SysTimerInfo* pTimer) {
    if (t_current != pTimer) return false;
    t_releaseAtCallbackEnd = true;
    return true;
}

// The callback runs once right after the start, then once per interrupt.
RTS_UI32 InterruptThread(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    auto* timer = static_cast<SysTimerInfo*>(pParam->pParam);
    const SysEventHandle hEvent = timer != nullptr ? timer->interruptEvent : RTS_INVALID_HANDLE;
    const RTS_UI32 interrupt = timer != nullptr ? timer->interruptNumber : 0;
    if (timer != nullptr && timer->pfCallback != nullptr) {
        for (;;) {
            CallCallback(timer);
            // Stopped from the callback: the event may be gone already.
            if (__atomic_load_n(&pParam->exitRequest, __ATOMIC_ACQUIRE) != 0) break;
            if (SysEventWait(hEvent, SYSEVENT_WAIT_INFINITE) != ERR_OK) break;
            if (__atomic_load_n(&pParam->exitRequest, __ATOMIC_ACQUIRE) != 0) break;
            SysTimerInterruptDone_(interrupt);
        }
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

RTS_UI32 TickThread(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    auto* timer = static_cast<SysTimerInfo*>(pParam->pParam);
    if (timer != nullptr && timer->pfCallback != nullptr) {
        while (__atomic_load_n(&pParam->exitRequest, __ATOMIC_ACQUIRE) == 0) {
            CallCallback(timer);
            SysTimerSleepTillTick_(&pParam->exitRequest);
        }
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

}  // namespace systimer
