// Calls into IEC code and the exception protection around IEC callbacks.
#include "CmpEventMgrInternal.h"

#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"

namespace eventmgr {

RTS_RESULT CallIecCode(RTS_INTPTR /*task*/, RTS_HANDLE /*hApplication*/, RTS_VOID_FCTPTR code, void* pParams,
                       RTS_UI32 size) {
    // IEC TASK LAYER: once it exists the call goes through IecTaskCallIecFuncWithParams with the
    // task (-1 raises the application's active-call count and waits for an exclusive section;
    // 0 calls directly) and the application. Until then every call is a direct one.
    return SysCpuCallIecFuncWithParams(code, pParams, size);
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
