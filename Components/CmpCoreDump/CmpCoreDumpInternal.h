// What the files of CmpCoreDump share.
#pragma once

#include "CmpAppBPItf.h"
#include "CmpCoreDumpItf.h"
#include "CmpIecTaskItf.h"
#include "CmpSrvItf.h"
#include "SysCpuHandlingItf.h"
#include "SysMemItf.h"

namespace coredump {

typedef RTS_RESULT (*PFServerRegister)(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
typedef RTS_RESULT (*PFServerFinish)(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulContentSize);

struct Imports {
    PFServerRegister srvRegister = nullptr;
    PFServerRegister srvUnregister = nullptr;
    PFServerFinish srvFinish = nullptr;
};
Imports& Imp();

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...);

// The failed task of the application and its saved context: the halted task when the
// application halts at a breakpoint, else the first listed task with an exception other than a
// visualisation task; false when there is none or its context names no position.
bool FailedTask(ApplicationRecord* pApp, IecTask** ppTask, IecTaskContext* pContext);

// One frame of the failed task's stack: [Start, Start + Size).
struct StackFrame {
    RTS_UINTPTR Start;
    RTS_UI32 Size;
};
// Walks the failed task's frames, innermost first, calling fn(frame, entry, frame pointer) until
// it answers false; the walk stops where the chain stops climbing, a frame is too large or the
// number of frames is reached. false when there is no failed task or no first call-stack entry.
template <typename Fn>
bool WalkFrames(ApplicationRecord* pApp, Fn&& fn) {
    IecTask* task = nullptr;
    IecTaskContext context{};
    if (!FailedTask(pApp, &task, &context)) return false;
    SysCpuContext walk{};
    AppBPCallstackEntry entry{};
    if (AppBPGetFirstCallstackEntry2(pApp, task, &walk, &entry) != ERR_OK) return false;
    RTS_UINTPTR previous = context.SP;
    for (RTS_UI32 n = 0; n < COREDUMP_MAX_FRAMES; ++n) {
        const RTS_UINTPTR bp = walk.BP;
        if (bp <= previous || bp - previous > COREDUMP_MAX_FRAME) return true;
        // The frame records at both ends read well, but a damaged chain may climb over memory
        // between them that nobody may read: the frames end there.
        const RTS_UI32 size = static_cast<RTS_UI32>(bp - previous);
        if (SysMemIsValidPointer(reinterpret_cast<void*>(previous), size, 0) != ERR_OK) return true;
        if (!fn(StackFrame{previous, size}, entry, bp)) return true;
        previous = bp;
        if (AppBPGetNextCallstackEntry2(pApp, 1, &walk, &entry) != ERR_OK) return true;
    }
    return true;
}

// The dump is over (normally or not): the operations are allowed again when it was the last one.
void OperationCheckRelease();
void PostDone(ApplicationRecord* pApp);

}  // namespace coredump
