// What SysExcept needs of the timers: the try-frame anchor of the timer whose callback runs on
// the calling thread, and stopping the timer whose operating-system id raised an exception.
//
// SYSTIMER: the timer component is written later. Until it exists these functions are
// referenced weakly: without it no thread runs a timer callback and no timer matches. Its
// SysTimerInfo must keep the field order below (the layout of the timer record handed to
// callers); once SysTimerItf.h exists, include it here and drop TimerInfoView.
#pragma once

#include "CmpStd.h"
#include "SysCpuHandlingItf.h"

struct SysExceptTryFrame;

namespace sysexcept {

// The timer record, as far as the dispatcher reads it (host ABI, in the timer's field order).
struct TimerInfoView {
    RTS_VOID_FCTPTR pfCallback;
    RTS_VOID_FCTPTR pfExceptionHandler;
    RTS_UI32 param;
    RTS_UI32 osTimer;  // the running source's id, -1 when stopped
    RTS_HANDLE follower;
    RTS_UI64 intervalNs;
    RTS_UI64 startNs;
    RTS_UI64 lastCallNs;
    RTS_UI32 type;
    RTS_UI32 priority;
    RTS_UI32 iecCallback;
    RTS_UI32 flags;
    RTS_HANDLE interruptEvent;
    RTS_UI32 interruptNumber;
    SysExceptTryFrame* pTryFrame;
};

// The record of the timer whose callback runs on the calling thread, or null.
TimerInfoView* CurrentTimer();
// Stops the timer whose operating-system id is osHandle; false when there is none.
bool StopTimerByOSHandle(RTS_UI32 osHandle);

}  // namespace sysexcept

// The timer component's functions (weak: absent until it is linked in).
RTS_HANDLE SysTimerGetCurrent(RTS_RESULT* pResult) __attribute__((weak));
void* SysTimerGetInfo(RTS_HANDLE hTimer, RTS_RESULT* pResult) __attribute__((weak));
RTS_HANDLE SysTimerGetFirst(RTS_RESULT* pResult) __attribute__((weak));
RTS_HANDLE SysTimerGetNext(RTS_HANDLE hTimer, RTS_RESULT* pResult) __attribute__((weak));
RTS_RESULT SysTimerStop(RTS_HANDLE hTimer) __attribute__((weak));
