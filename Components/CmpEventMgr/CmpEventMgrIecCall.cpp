// Calls into IEC code and the exception protection around IEC callbacks.
#include "CmpEventMgrInternal.h"

#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"

namespace eventmgr {

ieccall::OutsideCall& IecCall() {
    static ieccall::OutsideCall call;
    return call;
}

RTS_RESULT CallIecCode(RTS_INTPTR task, RTS_HANDLE hApplication, RTS_VOID_FCTPTR code, void* pParams, RTS_UI32 size) {
    // Task 0: inside the IEC task layer's own context already (the scheduler's events).
    if (task == 0) return SysCpuCallIecFuncWithParams(code, pParams, size);
    return IecCall().Call(code, pParams, size, static_cast<ApplicationRecord*>(hApplication));
}

RTS_UI32 CallProtected(void (*call)(void*), void* context) {
    // Protects only where the calling thread has an anchor for try frames (a task, a timer, the
    // start-up); elsewhere a fault in IEC code is not caught here.
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        call(context);
    }
    return SysExceptCatch(&frame) == ERR_OK ? frame.code : 0;
}

}  // namespace eventmgr
