// The IEC-callable functions of SysTask: one parameter record each, the result in its last field.
#include "SysTaskPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "PalOwners.h"
#include "PalThread.h"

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
        std::lock_guard guard(lock_);
        bodies_[hTask] = IecBody{entry, owner, false};
    }
    // The body of the task that starts; null when none is noted.
    IecBody Start(SysTaskHandle hTask) {
        std::lock_guard guard(lock_);
        auto it = bodies_.find(hTask);
        if (it == bodies_.end()) return IecBody{nullptr, nullptr, false};
        it->second.running = true;
        return it->second;
    }
    void Forget(SysTaskHandle hTask) {
        std::lock_guard guard(lock_);
        bodies_.erase(hTask);
    }
    // True, with its owner, while the task's body that IEC code made is noted.
    bool OwnerOf(SysTaskHandle hTask, pal::Owner* pOwner) {
        std::lock_guard guard(lock_);
        auto it = bodies_.find(hTask);
        if (it == bodies_.end()) return false;
        *pOwner = it->second.owner;
        return true;
    }

    size_t CloseOwnedBy(pal::Owner) override { return 0; }
    void AskToEnd(pal::Owner owner) override {
        std::lock_guard guard(lock_);
        for (const auto& [hTask, body] : bodies_) {
            if (body.owner == owner && body.running) SysTaskSetExit(hTask);
        }
    }
    size_t StillRunning(pal::Owner owner) override {
        std::lock_guard guard(lock_);
        size_t n = 0;
        for (const auto& [hTask, body] : bodies_) n += body.owner == owner && body.running ? 1 : 0;
        return n;
    }

private:
    pal::CountedLock<std::mutex> lock_;
    std::unordered_map<SysTaskHandle, IecBody> bodies_;
};
IecTasks s_iecTasks;

// The task handles that SysTask's IEC functions hand out are ids (PalHandles.h), one per task
// while its record lives. A released task's record goes back to the pool and the next task, of
// the runtime or of another application, gets the same address: an address kept by IEC code
// would then stop, destroy or reprioritise that task. An id stays refused once its task is gone.
class IecIds {
public:
    // The id of the task, made on the first call for the owner of the calling code (the
    // application whose code asked for it, or none for the runtime's own threads);
    // RTS_INVALID_HANDLE when none can be made.
    SysTaskHandle Publish(SysTaskHandle hTask) {
        const pal::Owner owner = pal::CallerOwner();
        const pal::QuietSignals quiet;
        std::lock_guard<std::mutex> guard(lock_);
        auto known = byTask_.find(hTask);
        if (known != byTask_.end()) return HandleOf(known->second);
        const uintptr_t id = pal::NewHandleId();
        if (id == 0) return RTS_INVALID_HANDLE;
        try {
            byId_.emplace(id, Published{hTask, owner});
            byTask_.emplace(hTask, id);
        } catch (const std::bad_alloc&) {
            byId_.erase(id);
            return RTS_INVALID_HANDLE;
        }
        return HandleOf(id);
    }
    // True, with the task in *pTask and the owner it was published for in *pOwner, when h is the
    // id of a live task.
    bool Find(SysTaskHandle h, SysTaskHandle* pTask, pal::Owner* pOwner) {
        const pal::QuietSignals quiet;
        std::lock_guard<std::mutex> guard(lock_);
        auto it = byId_.find(reinterpret_cast<uintptr_t>(h));
        if (it == byId_.end()) return false;
        *pTask = it->second.hTask;
        *pOwner = it->second.owner;
        return true;
    }
    // True, with the owner in *pOwner, when the task has an id.
    bool OwnerOf(SysTaskHandle hTask, pal::Owner* pOwner) {
        const pal::QuietSignals quiet;
        std::lock_guard<std::mutex> guard(lock_);
        auto known = byTask_.find(hTask);
        if (known == byTask_.end()) return false;
        *pOwner = byId_.at(known->second).owner;
        return true;
    }
    void Forget(SysTaskHandle hTask) {
        const pal::QuietSignals quiet;
        std::lock_guard<std::mutex> guard(lock_);
        auto it = byTask_.find(hTask);
        if (it == byTask_.end()) return;
        byId_.erase(it->second);
        byTask_.erase(it);
    }

private:
    struct Published {
        SysTaskHandle hTask;
        pal::Owner owner;
    };
    static SysTaskHandle HandleOf(uintptr_t id) { return reinterpret_cast<SysTaskHandle>(id); }

    std::mutex lock_;
    std::unordered_map<uintptr_t, Published> byId_;
    std::unordered_map<SysTaskHandle, uintptr_t> byTask_;
};
IecIds s_iecIds;

// The task a handle of IEC code names. An id names its task; a gone id names none and is refused
// as any unknown handle. A task's address still reaches IEC code (a body's entry record, the
// scheduler's task information), and a record released goes to the next task at once, of the
// runtime or of another application: an address reaches the task only for the code of that task
// itself, or of an application that may use the task's (one that IEC code made, while its body
// runs). Calls of the runtime's own threads pass it unchanged. Anything else names no task.
SysTaskHandle Native(SysTaskHandle h) {
    const pal::Owner caller = pal::CallerOwner();
    SysTaskHandle task = RTS_INVALID_HANDLE;
    pal::Owner published = nullptr;
    // Ids are counted: code of another application than the one that asked for it may try one.
    if (s_iecIds.Find(h, &task, &published)) return pal::MayUse(caller, published) ? task : RTS_INVALID_HANDLE;
    if (caller == nullptr) return h;
    SysTaskHandle self = RTS_INVALID_HANDLE;
    if (SysTaskGetCurrent(&self) == ERR_OK && self == h) return h;
    pal::Owner owner = nullptr;
    if (s_iecTasks.OwnerOf(h, &owner) && owner != nullptr && pal::MayUse(caller, owner)) return h;
    return RTS_INVALID_HANDLE;
}

// Whether the calling code may raise an exception on the thread that an OS handle (or the task
// handle accepted in its place) names: its own thread, a task that code it may use made, or one
// whose id was asked for by code it may use. An OS handle is a thread number that any
// code can count through; it reaches no other application's task.
bool MayRaiseOn(RTS_UI32 ulOSHandle) {
    const pal::Owner caller = pal::CallerOwner();
    RTS_UI32 self = 0;
    if (caller == nullptr || ulOSHandle == 0xFFFFFFFFu ||
        (SysTaskGetCurrentOSHandle(&self) == ERR_OK && self == ulOSHandle)) {
        return true;
    }
    SysTaskHandle hTask = SysTaskGetByOSHandle(ulOSHandle);
    if (hTask == nullptr) hTask = reinterpret_cast<SysTaskHandle>(static_cast<RTS_UINTPTR>(ulOSHandle));
    pal::Owner owner = nullptr;
    if (s_iecTasks.OwnerOf(hTask, &owner) && owner != nullptr) return pal::MayUse(caller, owner);
    return s_iecIds.OwnerOf(hTask, &owner) && pal::MayUse(caller, owner);
}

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
    SysTaskHandle id = RTS_INVALID_HANDLE;
    try {
        s_iecTasks.Note(hTask, entry, pal::CallerOwner());
        id = s_iecIds.Publish(hTask);
    } catch (const std::bad_alloc&) {
    }
    if (id == RTS_INVALID_HANDLE) {
        SysTaskExit(hTask, 0);  // never resumed: it ends without having run
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    return id;
}

}  // namespace

void systask::ForgetIecBody(SysTaskInfo* pInfo) {
    s_iecTasks.Forget(pInfo);
    s_iecIds.Forget(pInfo);
}

extern "C" {

void systaskcreate(systaskcreate_struct* p) {
    if (p == nullptr) return;
    RTS_RESULT result = ERR_PARAMETER;
    SysTaskHandle hTask = CreateIecTask(p->pszTaskName, p->ppfEntry, p->pParam, p->ulPriority, p->ulInterval,
                                        p->ulStackSize, p->pfExceptionHandler, &result);
    if (p->phTaskHandle != nullptr) *p->phTaskHandle = hTask;
    p->SysTaskCreate = result;
    if (result == ERR_OK) SysTaskResume(Native(hTask));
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
    if (p != nullptr) p->SysTaskExit = SysTaskExit(Native(p->hTask), p->ulTimeout);
}
void systasksetexit(systasksetexit_struct* p) {
    if (p != nullptr) p->SysTaskSetExit = SysTaskSetExit(Native(p->hTask));
}
void systaskautoreleaseonexit(systaskautoreleaseonexit_struct* p) {
    if (p != nullptr) p->SysTaskAutoReleaseOnExit = SysTaskAutoReleaseOnExit(Native(p->hTask));
}
void systaskdestroy(systaskdestroy_struct* p) {
    if (p != nullptr) p->SysTaskDestroy = SysTaskDestroy(Native(p->hTask));
}
void systasksuspend(systasksuspend_struct* p) {
    if (p != nullptr) p->SysTaskSuspend = SysTaskSuspend(Native(p->hTask));
}
void systaskresume(systaskresume_struct* p) {
    if (p == nullptr) return;
    const SysTaskHandle hTask = Native(p->hTask);
    // A thread held for its exception (stopped by a watchdog, or held in the fault it took) stays
    // held until the runtime lets it go or ends it: resumed, it would run on from where it was
    // stopped, or fault again.
    const SysTaskInfo* info = systask::Record(hTask);
    constexpr RTS_UI32 kHeldForException = SYSTASK_FLAG_EXCEPTION | SYSTASK_FLAG_SUSPENDED;
    if (info != nullptr && (systask::LoadFlags(info) & kHeldForException) == kHeldForException) {
        const char* name = SysTaskGetName(hTask, nullptr);
        LogAdd(STD_LOGGER, CMPID_SysTask, LOG_WARNING, ERR_OPERATION_DENIED, 0,
               "Resume of task <%s> refused: it is held for its exception", name != nullptr ? name : "");
        p->SysTaskResume = ERR_OPERATION_DENIED;
        return;
    }
    p->SysTaskResume = SysTaskResume(hTask);
}
void systaskend(systaskend_struct* p) {
    if (p != nullptr) p->SysTaskEnd = SysTaskEnd(Native(p->hTask), p->ulExitCode);
}
void systaskjoin(systaskjoin_struct* p) {
    if (p != nullptr) p->SysTaskJoin = SysTaskJoin(Native(p->hTask), p->ulTimeout);
}
void systaskgetcurrent(systaskgetcurrent_struct* p) {
    if (p == nullptr) return;
    if (p->phTask == nullptr) {
        p->SysTaskGetCurrent = SysTaskGetCurrent(nullptr);
        return;
    }
    SysTaskHandle hTask = RTS_INVALID_HANDLE;
    p->SysTaskGetCurrent = SysTaskGetCurrent(&hTask);
    if (p->SysTaskGetCurrent == ERR_OK) {
        try {
            hTask = s_iecIds.Publish(hTask);
        } catch (const std::bad_alloc&) {
            hTask = RTS_INVALID_HANDLE;
        }
        if (hTask == RTS_INVALID_HANDLE) p->SysTaskGetCurrent = ERR_NO_MEMORY;
    }
    *p->phTask = hTask;
}
void systaskgetcurrentoshandle(systaskgetcurrentoshandle_struct* p) {
    if (p != nullptr) p->SysTaskGetCurrentOSHandle = SysTaskGetCurrentOSHandle(p->pulOSHandle);
}
void systaskgetinfo(systaskgetinfo_struct* p) {
    if (p != nullptr) p->SysTaskGetInfo = SysTaskGetInfo(Native(p->hTask), p->ppInfo);
}
void systaskgetname(systaskgetname_struct* p) {
    if (p != nullptr) p->SysTaskGetName = SysTaskGetName(Native(p->hTask), p->pResult);
}
void systaskenter(systaskenter_struct* p) {
    if (p != nullptr) p->SysTaskEnter = SysTaskEnter(Native(p->hTask));
}
void systaskleave(systaskleave_struct* p) {
    if (p != nullptr) p->SysTaskLeave = SysTaskLeave(Native(p->hTask));
}
void systaskgetcontext(systaskgetcontext_struct* p) {
    if (p != nullptr) p->SysTaskGetContext = SysTaskGetContext(Native(p->hTask), p->pContext);
}
void systaskcheckstack(systaskcheckstack_struct* p) {
    if (p != nullptr) p->SysTaskCheckStack = SysTaskCheckStack(Native(p->hTask), p->pulStackSize, p->pulStackUsed);
}
void systaskgetoshandle(systaskgetoshandle_struct* p) {
    if (p != nullptr) p->SysTaskGetOSHandle = SysTaskGetOSHandle(Native(p->hTask));
}
void systasksetinterval(systasksetinterval_struct* p) {
    if (p != nullptr) p->SysTaskSetInterval = SysTaskSetInterval(Native(p->hTask), p->ulInterval);
}
void systaskgetinterval(systaskgetinterval_struct* p) {
    if (p != nullptr) p->SysTaskGetInterval = SysTaskGetInterval(Native(p->hTask), p->pulInterval);
}
void systaskwaitsleep(systaskwaitsleep_struct* p) {
    if (p != nullptr) p->SysTaskWaitSleep = SysTaskWaitSleep(p->hTask, p->ulMilliseconds);
}
void systaskwaitsleepus(systaskwaitsleepus_struct* p) {
    if (p != nullptr) p->SysTaskWaitSleepUs = SysTaskWaitSleepUs(p->hTask, p->pullMicroseconds);
}
void systaskwaitinterval(systaskwaitinterval_struct* p) {
    if (p != nullptr) p->SysTaskWaitInterval = SysTaskWaitInterval(Native(p->hTask));
}
void systasksetpriority(systasksetpriority_struct* p) {
    if (p != nullptr) p->SysTaskSetPriority = SysTaskSetPriority(Native(p->hTask), p->ulPriority);
}
void systaskgetpriority(systaskgetpriority_struct* p) {
    if (p != nullptr) p->SysTaskGetPriority = SysTaskGetPriority(Native(p->hTask), p->pulPriority);
}
void systaskgetospriority(systaskgetospriority_struct* p) {
    if (p != nullptr) p->SysTaskGetOSPriority = SysTaskGetOSPriority(Native(p->hTask), p->pulOSPriority);
}
void systaskgenerateexception(systaskgenerateexception_struct* p) {
    if (p == nullptr) return;
    if (!MayRaiseOn(p->ulOSHandle)) {
        LogAdd(STD_LOGGER, CMPID_SysTask, LOG_WARNING, ERR_PARAMETER, 0,
               "Exception on thread %u refused: the calling code may not use its task", p->ulOSHandle);
        p->SysTaskGenerateException = ERR_PARAMETER;
        return;
    }
    p->SysTaskGenerateException = SysTaskGenerateException(p->ulOSHandle, p->ulException, p->context);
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
