// The IEC-callable functions of SysTask: one parameter record each, the result in its last field.
#include "SysTaskPrivate.h"

#include "CmpFrame.h"
#include "PalOwners.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace {

constexpr const char* kIecTaskGroup = "IEC-Tasks";

// IEC code passes the address of a variable that holds its function's address.
PFSYSTASKENTRY EntryOf(PFSYSTASKENTRY* ppfEntry) { return ppfEntry != nullptr ? *ppfEntry : nullptr; }

// A task that application code made runs that application's code on a thread its end does not
// otherwise know of. Such a task is the application's: what its body opens is the application's,
// and the application's end asks it to end and waits for it before the code goes (PalOwners.h).
// The body is noted before the task, created suspended, is resumed; the note goes when the body
// returns or when the task's record goes (its thread ended or terminated).
struct IecBody {
    PFSYSTASKENTRY entry;
    pal::Owner owner;
    bool running;
};

class IecTasks : public pal::OwnedResources {
public:
    void Note(SysTaskHandle hTask, PFSYSTASKENTRY entry, pal::Owner owner) {
        std::lock_guard<std::mutex> guard(lock_);
        bodies_[hTask] = IecBody{entry, owner, false};
    }
    // The body of the task that starts; null when none is noted.
    IecBody Start(SysTaskHandle hTask) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = bodies_.find(hTask);
        if (it == bodies_.end()) return IecBody{nullptr, nullptr, false};
        it->second.running = true;
        return it->second;
    }
    void Forget(SysTaskHandle hTask) {
        std::lock_guard<std::mutex> guard(lock_);
        bodies_.erase(hTask);
    }

    size_t CloseOwnedBy(pal::Owner) override { return 0; }
    void AskToEnd(pal::Owner owner) override {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [hTask, body] : bodies_) {
            if (body.owner == owner && body.running) SysTaskSetExit(hTask);
        }
    }
    size_t StillRunning(pal::Owner owner) override {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const auto& [hTask, body] : bodies_) n += body.owner == owner && body.running ? 1 : 0;
        return n;
    }

private:
    std::mutex lock_;
    std::unordered_map<SysTaskHandle, IecBody> bodies_;
};
IecTasks s_iecTasks;

RTS_UI32 RunIecBody(SysTaskEntryParam* pParam) {
    const SysTaskHandle hTask = pParam->hTask;
    const IecBody body = s_iecTasks.Start(hTask);
    if (body.entry == nullptr) return 0;
    RTS_UI32 result = 0;
    {
        const pal::OwnerScope owner(body.owner);
        result = body.entry(pParam);
    }
    s_iecTasks.Forget(hTask);
    return result;
}

// The task of an IEC body, created suspended; its body noted (its creator's application the
// owner). RTS_INVALID_HANDLE with the result on failure.
SysTaskHandle CreateIecTask(const char* pszName, PFSYSTASKENTRY* ppfEntry, void* pParam, RTS_UI32 ulPriority,
                            RTS_UI32 ulInterval, RTS_UI32 ulStackSize, PFSYSTASKEXCEPTIONHANDLER pfHandler,
                            RTS_RESULT* pResult) {
    const PFSYSTASKENTRY entry = EntryOf(ppfEntry);
    if (entry == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    SysTaskHandle hTask =
        SysTaskCreate2(pszName, kIecTaskGroup, RunIecBody, pParam, ulPriority, ulInterval, ulStackSize, pfHandler, pResult);
    if (hTask == RTS_INVALID_HANDLE) return hTask;
    try {
        s_iecTasks.Note(hTask, entry, pal::CallerOwner());
    } catch (const std::bad_alloc&) {
        SysTaskExit(hTask, 0);  // never resumed: it ends without having run
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    return hTask;
}

}  // namespace

void systask::ForgetIecBody(SysTaskInfo* pInfo) { s_iecTasks.Forget(pInfo); }

extern "C" {

void systaskcreate(systaskcreate_struct* p) {
    if (p == nullptr) return;
    RTS_RESULT result = ERR_PARAMETER;
    SysTaskHandle hTask = CreateIecTask(p->pszTaskName, p->ppfEntry, p->pParam, p->ulPriority, p->ulInterval,
                                        p->ulStackSize, p->pfExceptionHandler, &result);
    if (p->phTaskHandle != nullptr) *p->phTaskHandle = hTask;
    p->SysTaskCreate = result;
    if (result == ERR_OK) SysTaskResume(hTask);
}

void systaskcreate2(systaskcreate2_struct* p) {
    if (p == nullptr) return;
    RTS_RESULT result = ERR_PARAMETER;
    SysTaskHandle hTask = CreateIecTask(p->pszTaskName, p->ppfEntry, p->pParam, p->ulPriority, p->ulInterval,
                                        p->ulStackSize, p->pfExceptionHandler, &result);
    RtsSetResult(p->pResult, result);
    p->SysTaskCreate2 = hTask;
}

void systaskexit(systaskexit_struct* p) {
    if (p != nullptr) p->SysTaskExit = SysTaskExit(p->hTask, p->ulTimeout);
}
void systasksetexit(systasksetexit_struct* p) {
    if (p != nullptr) p->SysTaskSetExit = SysTaskSetExit(p->hTask);
}
void systaskautoreleaseonexit(systaskautoreleaseonexit_struct* p) {
    if (p != nullptr) p->SysTaskAutoReleaseOnExit = SysTaskAutoReleaseOnExit(p->hTask);
}
void systaskdestroy(systaskdestroy_struct* p) {
    if (p != nullptr) p->SysTaskDestroy = SysTaskDestroy(p->hTask);
}
void systasksuspend(systasksuspend_struct* p) {
    if (p != nullptr) p->SysTaskSuspend = SysTaskSuspend(p->hTask);
}
void systaskresume(systaskresume_struct* p) {
    if (p != nullptr) p->SysTaskResume = SysTaskResume(p->hTask);
}
void systaskend(systaskend_struct* p) {
    if (p != nullptr) p->SysTaskEnd = SysTaskEnd(p->hTask, p->ulExitCode);
}
void systaskjoin(systaskjoin_struct* p) {
    if (p != nullptr) p->SysTaskJoin = SysTaskJoin(p->hTask, p->ulTimeout);
}
void systaskgetcurrent(systaskgetcurrent_struct* p) {
    if (p != nullptr) p->SysTaskGetCurrent = SysTaskGetCurrent(p->phTask);
}
void systaskgetcurrentoshandle(systaskgetcurrentoshandle_struct* p) {
    if (p != nullptr) p->SysTaskGetCurrentOSHandle = SysTaskGetCurrentOSHandle(p->pulOSHandle);
}
void systaskgetinfo(systaskgetinfo_struct* p) {
    if (p != nullptr) p->SysTaskGetInfo = SysTaskGetInfo(p->hTask, p->ppInfo);
}
void systaskgetname(systaskgetname_struct* p) {
    if (p != nullptr) p->SysTaskGetName = SysTaskGetName(p->hTask, p->pResult);
}
void systaskenter(systaskenter_struct* p) {
    if (p != nullptr) p->SysTaskEnter = SysTaskEnter(p->hTask);
}
void systaskleave(systaskleave_struct* p) {
    if (p != nullptr) p->SysTaskLeave = SysTaskLeave(p->hTask);
}
void systaskgetcontext(systaskgetcontext_struct* p) {
    if (p != nullptr) p->SysTaskGetContext = SysTaskGetContext(p->hTask, p->pContext);
}
void systaskcheckstack(systaskcheckstack_struct* p) {
    if (p != nullptr) p->SysTaskCheckStack = SysTaskCheckStack(p->hTask, p->pulStackSize, p->pulStackUsed);
}
void systaskgetoshandle(systaskgetoshandle_struct* p) {
    if (p != nullptr) p->SysTaskGetOSHandle = SysTaskGetOSHandle(p->hTask);
}
void systasksetinterval(systasksetinterval_struct* p) {
    if (p != nullptr) p->SysTaskSetInterval = SysTaskSetInterval(p->hTask, p->ulInterval);
}
void systaskgetinterval(systaskgetinterval_struct* p) {
    if (p != nullptr) p->SysTaskGetInterval = SysTaskGetInterval(p->hTask, p->pulInterval);
}
void systaskwaitsleep(systaskwaitsleep_struct* p) {
    if (p != nullptr) p->SysTaskWaitSleep = SysTaskWaitSleep(p->hTask, p->ulMilliseconds);
}
void systaskwaitsleepus(systaskwaitsleepus_struct* p) {
    if (p != nullptr) p->SysTaskWaitSleepUs = SysTaskWaitSleepUs(p->hTask, p->pullMicroseconds);
}
void systaskwaitinterval(systaskwaitinterval_struct* p) {
    if (p != nullptr) p->SysTaskWaitInterval = SysTaskWaitInterval(p->hTask);
}
void systasksetpriority(systasksetpriority_struct* p) {
    if (p != nullptr) p->SysTaskSetPriority = SysTaskSetPriority(p->hTask, p->ulPriority);
}
void systaskgetpriority(systaskgetpriority_struct* p) {
    if (p != nullptr) p->SysTaskGetPriority = SysTaskGetPriority(p->hTask, p->pulPriority);
}
void systaskgetospriority(systaskgetospriority_struct* p) {
    if (p != nullptr) p->SysTaskGetOSPriority = SysTaskGetOSPriority(p->hTask, p->pulOSPriority);
}
void systaskgenerateexception(systaskgenerateexception_struct* p) {
    if (p != nullptr) p->SysTaskGenerateException = SysTaskGenerateException(p->ulOSHandle, p->ulException, p->context);
}
void systaskgettaskhandle(systaskgettaskhandle_struct* p) {
    if (p != nullptr) p->SysTaskGetTaskHandle = p->hTask;
}

}  // extern "C"

// IEC table: 29 rows.
extern const ApiExportRow g_sysTaskIecTable[] = {
    RTS_EXPORT_ROW(systaskcreate, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskcreate2, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskexit, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systasksetexit, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskautoreleaseonexit, 0x3A77FA5D, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskdestroy, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systasksuspend, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskresume, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskend, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskjoin, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgetcurrent, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgetcurrentoshandle, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgetinfo, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgetname, 0xC7690C59, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskenter, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskleave, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgetcontext, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskcheckstack, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgetoshandle, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systasksetinterval, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgetinterval, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskwaitsleep, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskwaitsleepus, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskwaitinterval, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systasksetpriority, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgetpriority, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgetospriority, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgenerateexception, 0, SYSTASK_IEC_VERSION),
    RTS_EXPORT_ROW(systaskgettaskhandle, 0, 0),
    RTS_EXPORT_END,
};
static_assert(sizeof(g_sysTaskIecTable) / sizeof(g_sysTaskIecTable[0]) == 29 + 1);
