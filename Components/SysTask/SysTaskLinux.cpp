// The operating-system half of SysTask: threads of the platform layer, their priorities, the
// start routine with the task's exception filter, waits.
#include "SysTaskPrivate.h"

#include "CmpLogItf.h"
#include "PalSeh.h"
#include "PalThread.h"
#include "PalTime.h"
#include "SysExceptItf.h"

#include <atomic>

namespace {

std::atomic<bool> s_warnedNotRealtime{false};

pal::ThreadHandle ThreadOf(const SysTaskOSThread* pOSThread) {
    if (!systask::HasOSThread(pOSThread) || pOSThread->hThread == RTS_INVALID_HANDLE) return nullptr;
    return static_cast<pal::ThreadHandle>(pOSThread->hThread);
}

// A processor fault in a task's body. A try frame of the task takes it (the dispatcher then
// does not return); otherwise the task's handlers have seen it and, unless one handled it, the
// task is marked and holds in here until it is resumed or destroyed.
pal::SehAction SysTaskExceptionFilter(uint32_t status, const pal::CpuContext& where, void* user) {
    auto* info = static_cast<SysTaskInfo*>(user);
    const SysCpuContext context{where.ip, where.bp, where.sp};
    const SysTaskOSThread* thread = systask::OSThreadOf(info);
    const RTS_UI32 osHandle = systask::HasOSThread(thread) ? thread->ulThreadId : SysTaskGetCurrentThreadId_();
    RTS_RESULT result = SysExceptGenerateException(osHandle, status, SYSEXCEPT_MAPPING_OS, context);
    if (result == SYSEXCEPT_HANDLED) {
        // Handled means the task goes on, but a faulting instruction would only fault again:
        // the body ends here, as if the task had been terminated.
        pal::ThreadEndCurrent();
    }
    systask::SetFlags(info, SYSTASK_FLAG_EXCEPTION);
    SysTaskSuspend(info);
    return pal::SehAction::ContinueExecution;
}

// The start routine of every task thread: the body inside the task's exception filter.
void SysTaskThreadStart(void* arg) {
    auto* info = static_cast<SysTaskInfo*>(arg);
    PFSYSTASKENTRY entry = info->entry;
    SysTaskEntryParam* param = &info->entryParam;
    pal::SehSetThreadFilter({SysTaskExceptionFilter, info});
    systask::SetCurrent(info);
    entry(param);
    // The record may be gone already (auto-release): it is not touched any more.
    systask::SetCurrent(nullptr);
    pal::SehSetThreadFilter({});
}

// Debugging only: the body without the filter (faults go to the process's dispatcher).
void StartAtBody(void* arg) {
    auto* info = static_cast<SysTaskInfo*>(arg);
    systask::SetCurrent(info);
    info->entry(&info->entryParam);
    systask::SetCurrent(nullptr);
}

}  // namespace

RTS_RESULT SysTaskCreateThread_(SysTaskInfo* pInfo, RTS_UI32 bStartAtBody) {
    SysTaskOSThread* thread = systask::OSThreadOf(pInfo);
    if (!systask::HasOSThread(thread)) return ERR_PARAMETER;
    pal::ThreadHandle h = pal::ThreadCreate(bStartAtBody != 0 ? StartAtBody : SysTaskThreadStart, pInfo, pInfo->stackSize);
    if (h == nullptr) return ERR_FAILED;
    thread->hThread = h;
    thread->ulThreadId = pal::ThreadId(h);
    // top -H, ps -L and debuggers show the task by its name (its first 15 characters).
    pal::ThreadSetName(h, pInfo->pLongName != nullptr ? pInfo->pLongName : pInfo->name);
    return ERR_OK;
}

RTS_I32 SysTaskResumeThread_(SysTaskOSThread* pOSThread) { return pal::ThreadResume(ThreadOf(pOSThread)); }

RTS_I32 SysTaskSuspendThread_(SysTaskOSThread* pOSThread) { return pal::ThreadSuspend(ThreadOf(pOSThread)); }

RTS_RESULT SysTaskTerminateThread_(SysTaskOSThread* pOSThread) {
    pal::ThreadHandle h = ThreadOf(pOSThread);
    if (h == nullptr) return ERR_FAILED;
    return pal::ThreadTerminate(h, SYSTASK_TERMINATE_WAIT_MS) ? ERR_OK : ERR_FAILED;
}

void SysTaskAlertThread_(SysTaskOSThread* pOSThread) {
    if (pal::ThreadHandle h = ThreadOf(pOSThread); h != nullptr) pal::ThreadAlert(h);
}

RTS_RESULT SysTaskJoinThread_(SysTaskOSThread* pOSThread, RTS_UI32 ulTimeoutMs) {
    switch (pal::ThreadJoin(ThreadOf(pOSThread), ulTimeoutMs)) {
        case pal::WaitStatus::Ok:
            return ERR_OK;
        case pal::WaitStatus::Timeout:
            return ERR_TIMEOUT;
        default:
            return ERR_FAILED;
    }
}

void SysTaskCloseThread_(SysTaskOSThread* pOSThread) {
    pal::ThreadHandle h = ThreadOf(pOSThread);
    if (h == nullptr) return;
    pOSThread->hThread = RTS_INVALID_HANDLE;
    pal::ThreadClose(h);
}

RTS_RESULT SysTaskGetThreadContext_(SysTaskOSThread* pOSThread, SysCpuContext* pContext) {
    pal::CpuContext where{};
    if (!pal::ThreadGetContext(ThreadOf(pOSThread), &where)) return ERR_FAILED;
    pContext->IP = where.ip;
    pContext->BP = where.bp;
    pContext->SP = where.sp;
    return ERR_OK;
}

RTS_RESULT SysTaskSetOSPriority_(SysTaskOSThread* pOSThread, RTS_UI32 ulOSPriority) {
    switch (pal::ThreadSetPriority(ThreadOf(pOSThread), ulOSPriority)) {
        case pal::PriorityStatus::Ok:
            return ERR_OK;
        case pal::PriorityStatus::NotRealtime:
            if (!s_warnedNotRealtime.exchange(true)) {
                LogAdd(STD_LOGGER, CMPID_SysTask, LOG_WARNING, ERR_NOT_SUPPORTED, 0,
                       "Real-time scheduling not permitted (needs root, CAP_SYS_NICE or RLIMIT_RTPRIO): "
                       "real-time task priorities run under normal scheduling");
            }
            return ERR_OK;
        case pal::PriorityStatus::InvalidHandle:
            return ERR_PARAMETER;
        default:
            return ERR_FAILED;
    }
}

RTS_UI32 SysTaskGetCurrentThreadId_() { return pal::CurrentThreadId(); }

void SysTaskSleep_(RTS_UI32 ulMilliseconds) { pal::SleepMs(ulMilliseconds); }

void SysTaskEndCurrentThread_() { pal::ThreadEndCurrent(); }
