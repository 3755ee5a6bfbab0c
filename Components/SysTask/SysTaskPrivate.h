// Shared inside SysTask: the task list, record checks, events, and the operating-system half
// (the functions ending in '_', SysTaskLinux.cpp).
#pragma once

#include "SysTaskItf.h"

namespace systask {

inline constexpr const char* kOwner = "SysTask";
// pOSThread of a record made for a foreign thread.
inline SysTaskOSThread* const kForeignThread = reinterpret_cast<SysTaskOSThread*>(static_cast<RTS_INTPTR>(-1));

// flags2: an owner is stopping the task and will release its record (see ClaimRelease).
inline constexpr RTS_UI32 kFlag2Releasing = 0x4;

inline bool HasOSThread(const SysTaskOSThread* pOSThread) {
    return pOSThread != nullptr && pOSThread != kForeignThread;
}

// The record of a usable handle: in the task list and with an OS thread record; else null.
SysTaskInfo* Record(SysTaskHandle hTask);

// The task whose body runs on the calling thread, kept by the thread itself: set by the start
// routine before the body, cleared once the task has ended (or its record goes).
void SetCurrent(SysTaskInfo* pInfo);
SysTaskInfo* Current();
// The record's OS thread record, read once (another thread may release it).
SysTaskOSThread* OSThreadOf(const SysTaskInfo* pInfo);

// flags and flags2 are changed from the owner's thread and the task's own thread.
inline RTS_UI32 LoadFlags(const SysTaskInfo* pInfo) { return __atomic_load_n(&pInfo->flags, __ATOMIC_ACQUIRE); }
inline void SetFlags(SysTaskInfo* pInfo, RTS_UI32 bits) { __atomic_or_fetch(&pInfo->flags, bits, __ATOMIC_ACQ_REL); }
inline void ClearFlags(SysTaskInfo* pInfo, RTS_UI32 bits) { __atomic_and_fetch(&pInfo->flags, ~bits, __ATOMIC_ACQ_REL); }

// Posts an event of SysTask (nothing while the event does not exist).
void PostEvent(RTS_UI32 eventId, RTS_UI16 paramId, void* pParam);

// Stores the priority, maps it and applies it; *pConfigured tells whether the event or the
// settings gave the answer (false: the fixed table was used).
RTS_RESULT ApplyPriority(SysTaskInfo* pInfo, RTS_UI32 priority, bool* pConfigured);

// The task's record goes: a body of application code noted for it is forgotten (SysTaskIec.cpp).
void ForgetIecBody(SysTaskInfo* pInfo);

}  // namespace systask

// --- the operating-system half ------------------------------------------------------------
// Creates the thread suspended (stack size from the record); bStartAtBody starts it at the
// body without the exception filter.
RTS_RESULT SysTaskCreateThread_(SysTaskInfo* pInfo, RTS_UI32 bStartAtBody);
// The previous suspend count, or -1 when the system refuses.
RTS_I32 SysTaskResumeThread_(SysTaskOSThread* pOSThread);
RTS_I32 SysTaskSuspendThread_(SysTaskOSThread* pOSThread);
// ERR_OK once the thread is gone, ERR_FAILED when it could not be stopped.
RTS_RESULT SysTaskTerminateThread_(SysTaskOSThread* pOSThread);
// Wakes the thread from its sleep or socket wait (or its next one), so that it sees its exit
// request without waiting out the time.
void SysTaskAlertThread_(SysTaskOSThread* pOSThread);
RTS_RESULT SysTaskJoinThread_(SysTaskOSThread* pOSThread, RTS_UI32 ulTimeoutMs);
void SysTaskCloseThread_(SysTaskOSThread* pOSThread);
RTS_RESULT SysTaskGetThreadContext_(SysTaskOSThread* pOSThread, SysCpuContext* pContext);
// ERR_OK, ERR_PARAMETER for a thread that is gone, ERR_FAILED otherwise.
RTS_RESULT SysTaskSetOSPriority_(SysTaskOSThread* pOSThread, RTS_UI32 ulOSPriority);
RTS_UI32 SysTaskGetCurrentThreadId_();
void SysTaskSleep_(RTS_UI32 ulMilliseconds);
// Ends the calling thread from inside its body (a task that destroys itself).
[[noreturn]] void SysTaskEndCurrentThread_();
