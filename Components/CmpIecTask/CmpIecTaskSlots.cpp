// Slot callbacks: the compiled code of a task calls back into the runtime at numbered points of
// its cycle (__sys__rts__cycle__2 with a range of slots), and the runtime runs the task's
// active callbacks in that range, newest first. The component's own four callbacks bracket the
// input and the output update of every task.
//
// The task's thread walks its list without a lock while other threads register and remove
// entries. A walk counts itself in the task's SlotWalks; an entry removed meanwhile is unlinked
// at once but returns to the pool only when no walk runs any more, so a walk standing on it
// still reads its fields and its next link.
#include "CmpIecTaskInternal.h"

#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"
#include "SysCpuHandlingItf.h"
#include "SysSemItf.h"

#include <cstring>

using namespace iectask;

namespace {

// The pool keeps its block header directly in front of the entry, so the entry starts at header +
// 1. A null link stays null, which is what ends the walks.
IecSlotCallback* EntryOf(MemPoolBlockHeader* header) {
    return header != nullptr ? reinterpret_cast<IecSlotCallback*>(header + 1) : nullptr;
}
// The way back from entry to header. There is no null test here, so the entry must be a real block
// of the pool.
MemPoolBlockHeader* HeaderOf(IecSlotCallback* entry) { return reinterpret_cast<MemPoolBlockHeader*>(entry) - 1; }

// The acquire load pairs with the release store in EnsurePool: a thread that sees the handle also
// sees the pool set up behind it.
MemPoolHandle SlotPool(const IecTask* pTask) { return __atomic_load_n(&pTask->hSlotPool, __ATOMIC_ACQUIRE); }

// A task that never had a callback registered has no pool and counts as an empty list. The handle
// is itself the address of the PoolHeader.
IecSlotCallback* FirstEntry(const IecTask* pTask) {
    MemPoolHandle pool = SlotPool(pTask);
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    return EntryOf(__atomic_load_n(&static_cast<PoolHeader*>(pool)->pUsedHead, __ATOMIC_ACQUIRE));
}
IecSlotCallback* NextEntry(IecSlotCallback* entry) {
    return EntryOf(__atomic_load_n(&HeaderOf(entry)->pNext, __ATOMIC_ACQUIRE));
}

// Structural changes of a task's list: under the task's own lock.
class SlotLock {
public:
    // The handle is copied, so the destructor leaves the same semaphore that was entered. With an
    // invalid handle both steps are skipped and nothing is locked.
    explicit SlotLock(IecTask* pTask) : hLock_(pTask->hTaskLock) {
        if (hLock_ != RTS_INVALID_HANDLE) SysSemEnter(hLock_);
    }
    ~SlotLock() {
        if (hLock_ != RTS_INVALID_HANDLE) SysSemLeave(hLock_);
    }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

private:
    RTS_HANDLE hLock_;
};

// Counts a walk for the lifetime of the object. It is a counter and not a flag because walks can
// overlap: a callback that starts a walk of the same task takes it from 1 to 2, and the end of the
// inner walk leaves 1, so the entries stay protected.
class SlotWalk {
public:
    explicit SlotWalk(IecTask* pTask) : pTask_(pTask) {
        __atomic_add_fetch(&pTask_->SlotWalks, 1, __ATOMIC_SEQ_CST);
        // The count must be visible before the first link is read. Together with the fence in
        // WalksRunning, either the remover sees this walk or the walk no longer finds the removed
        // entry.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    ~SlotWalk() { __atomic_sub_fetch(&pTask_->SlotWalks, 1, __ATOMIC_SEQ_CST); }
    SlotWalk(const SlotWalk&) = delete;
    SlotWalk& operator=(const SlotWalk&) = delete;

private:
    IecTask* pTask_;
};

// Meaningful only after the entry in question is unlinked: a walk that starts after this test
// begins at the list's head and cannot reach it.
bool WalksRunning(IecTask* pTask) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(&pTask->SlotWalks, __ATOMIC_SEQ_CST) != 0;
}

// Under SlotLock: returns retired entries to the pool once no walk runs.
void ReclaimRetired(IecTask* pTask) {
    // All or nothing: while one walk runs, the whole retired chain stays, and a later registration
    // or removal tries again.
    if (pTask->pRetiredSlots == nullptr || WalksRunning(pTask)) return;
    IecSlotCallback* entry = pTask->pRetiredSlots;
    pTask->pRetiredSlots = nullptr;
    while (entry != nullptr) {
        // Read before the block is given back, since from then on its contents belong to the pool.
        IecSlotCallback* next = entry->pNextRetired;
        MemPoolPutBlock(entry);
        entry = next;
    }
}

// Under SlotLock: unlinks the entry and gives it back when it is safe.
void RemoveEntry(IecTask* pTask, IecSlotCallback* entry) {
    // Unlinking comes before the test for running walks in ReclaimRetired; the other way round, a
    // new walk could still find an entry that is about to be reused.
    MemPoolRemoveUsedBlock(entry);
    // The retired chain has its own link, so it leaves the pool's pNext alone. A callback that
    // unregisters itself gets here with SlotWalks at 1 or more: its entry waits in this chain
    // until a later call finds no walk.
    entry->pNextRetired = pTask->pRetiredSlots;
    pTask->pRetiredSlots = entry;
    ReclaimRetired(pTask);
}

// Builds the pool on the first registration, inside the task's own SlotStorage, whose size limits
// the number of entries. Call it under SlotLock, or two threads could both find no pool and set up
// the same storage.
RTS_RESULT EnsurePool(IecTask* pTask) {
    if (SlotPool(pTask) != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool =
        MemPoolCreateStatic(sizeof(IecSlotCallback), sizeof(pTask->SlotStorage), pTask->SlotStorage, &result);
    if (pool == RTS_INVALID_HANDLE) return ERR_NO_MEMORY;
    // Published last, because a walk picks the handle up without the lock.
    __atomic_store_n(&pTask->hSlotPool, pool, __ATOMIC_RELEASE);
    return ERR_OK;
}

void CallEntry(IecTask* pTask, const IecSlotCallback* entry, bool bIecParams) {
    if (entry->IsIec == 0) {
        // The callback's result is dropped, so one that fails does not keep the later ones from
        // running.
        reinterpret_cast<IecSlotCallbackFn>(entry->pfCallback)(pTask);
        return;
    }
    // For IEC code pfCallback is not the code's address but that of a cell holding it. The cell is
    // read at each call, so a new address in it takes effect with the next call.
    auto* cell = reinterpret_cast<IEC_FUNCTION_CELL*>(entry->pfCallback);
    auto function = reinterpret_cast<RTS_VOID_FCTPTR>(*cell);
    // Through the older entry the code expects no parameter: it gets a block of zeros, never
    // what happens to lie on the stack.
    IecTaskCodeParams params{};
    if (bIecParams) params = IecTaskCodeParams{pTask->pDesc, pTask->pApp, pTask, 0};
    SysCpuCallIecFuncWithParams(function, &params, sizeof(params));
}

// A name of an IEC record: at most its field, always terminated.
template <RTS_SIZE N>
void CopyName(char (&out)[N + 1], const char (&field)[N]) {
    // The whole field is copied, so a name that fills all N characters without a terminator is
    // kept complete and ends at out[N].
    memcpy(out, field, N);
    out[N] = '\0';
}

IecTask* TaskByNames(const char (&task)[IECTASK_IEC_NAME_SIZE], const char (&app)[IECTASK_IEC_NAME_SIZE]) {
    char taskName[IECTASK_IEC_NAME_SIZE + 1];
    char appName[IECTASK_IEC_NAME_SIZE + 1];
    CopyName<IECTASK_IEC_NAME_SIZE>(taskName, task);
    CopyName<IECTASK_IEC_NAME_SIZE>(appName, app);
    // The lookup takes the application's name first, the reverse of this function's parameters.
    // Both have the same type, so the compiler would not notice a mix-up.
    return IecTaskGetHandle(appName, taskName, nullptr);
}

// The handle comes from application code: only a task of the list is walked. The calling task's
// own handle, the usual case, is recognised without the task list's lock, which a cycle does
// not take.
IecTask* CheckedSlotTask(IecTask* hTask) {
    if (!IsTaskHandle(hTask)) return InvalidTask();
    if (IecTaskGetCurrent(nullptr) == hTask) return hTask;
    return Listed(hTask);
}

// --- the component's own callbacks around the I/O update ---------------------------------------

void SuspendIfRequested(IecTask* pTask) {
    // Acts only on the thread of the task itself. Called from another thread, it leaves the
    // request set for the task to find at its next I/O callback.
    if (!IecTaskHasFlag(pTask, IECTASK_FLAG_SUSPEND_REQUESTED) || IecTaskGetCurrent(nullptr) != pTask) return;
    // Cleared before suspending, so that a request set from here on is kept for the next check.
    IecTaskClearFlags(pTask, IECTASK_FLAG_SUSPEND_REQUESTED);
    SchedTaskSuspend(pTask->hSchedTask);
}

// EndIoUpdate undoes these steps. Both place the possible suspend outside the span marked by
// IECTASK_FLAG_IN_IO_SLOT, and both post their event inside it.
void BeginIoUpdate(IecTask* pTask, RTS_UI32 ulEventId) {
    // The enable in EndIoUpdate hangs on the same condition. The two must stay alike, or the
    // watchdog would be switched off without being switched on again.
    if (S().settings.watchdogDuringIoUpdate == 0) IecTaskDisableWatchdog(pTask);
    SuspendIfRequested(pTask);
    IecTaskSetFlags(pTask, IECTASK_FLAG_IN_IO_SLOT);
    PostTaskEvent(ulEventId, pTask);
}

void EndIoUpdate(IecTask* pTask, RTS_UI32 ulEventId) {
    PostTaskEvent(ulEventId, pTask);
    IecTaskClearFlags(pTask, IECTASK_FLAG_IN_IO_SLOT);
    if (S().settings.watchdogDuringIoUpdate == 0) IecTaskEnableWatchdog(pTask);
    SuspendIfRequested(pTask);
}

RTS_RESULT SlotBeginInputs(IecTask* pTask) {
    BeginIoUpdate(pTask, IECTASKEVT_BEFORE_READ_INPUTS);
    return ERR_OK;
}
RTS_RESULT SlotEndInputs(IecTask* pTask) {
    EndIoUpdate(pTask, IECTASKEVT_AFTER_READ_INPUTS);
    return ERR_OK;
}
RTS_RESULT SlotBeginOutputs(IecTask* pTask) {
    BeginIoUpdate(pTask, IECTASKEVT_BEFORE_WRITE_OUTPUTS);
    return ERR_OK;
}
RTS_RESULT SlotEndOutputs(IecTask* pTask) {
    EndIoUpdate(pTask, IECTASKEVT_AFTER_WRITE_OUTPUTS);
    return ERR_OK;
}

struct RuntimeSlot {
    RTS_I32 slot;
    IecSlotCallbackFn callback;
};
// One table for registering and deactivating: a row added here takes part in both. Slot and
// function together identify the entry in a task's list.
constexpr RuntimeSlot kRuntimeSlots[] = {{IECTASK_SLOT_BEGIN_INPUTS, SlotBeginInputs},
                                         {IECTASK_SLOT_END_INPUTS, SlotEndInputs},
                                         {IECTASK_SLOT_BEGIN_OUTPUTS, SlotBeginOutputs},
                                         {IECTASK_SLOT_END_OUTPUTS, SlotEndOutputs}};

// The cast only fits the field's type; CallEntry casts back before the call. That works only for
// entries registered with bIec 0.
RTS_VOID_FCTPTR Native(IecSlotCallbackFn fn) { return reinterpret_cast<RTS_VOID_FCTPTR>(fn); }

template <typename Fn>
RTS_RESULT ForAppTasks(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfCallback, Fn&& perTask) {
    if (pApp == nullptr || pfCallback == nullptr) return ERR_PARAMETER;
    bool failed = false;
    // perTask stands before failed in the expression, so it runs for each task even after a
    // failure. With the results ERR_OK, ERR_NO_OBJECT, ERR_OK all three tasks are handled and the
    // caller gets ERR_FAILED. An application without tasks yields ERR_OK.
    ForEachTask(pApp, [&](IecTask* p) { failed = perTask(p) != ERR_OK || failed; });
    return failed ? ERR_FAILED : ERR_OK;
}

}  // namespace

namespace iectask {

RTS_RESULT RunSlotCallbacks(IecTask* pTask, RTS_I32 iSlotFrom, RTS_I32 iSlotTo, bool bIecParams) {
    // Must come before FirstEntry: an entry reached without being counted could return to the pool
    // while it is in use.
    SlotWalk walk(pTask);
    for (IecSlotCallback* e = FirstEntry(pTask); e != nullptr; e = NextEntry(e)) {
        if (__atomic_load_n(&e->Active, __ATOMIC_ACQUIRE) != 1) continue;
        // Both ends belong to the range, and a range with from above to matches nothing. Slots
        // only filter and do not sort: if slot 10 was registered before slot 20, a walk from 10 to
        // 20 calls slot 20 first.
        if (e->Slot < iSlotFrom || e->Slot > iSlotTo) continue;
        CallEntry(pTask, e, bIecParams);
    }
    return ERR_OK;
}

void DeleteSlotPool(IecTask* pTask) {
    SlotLock lock(pTask);
    MemPoolHandle pool = SlotPool(pTask);
    if (pool == RTS_INVALID_HANDLE) return;
    // The task's thread has ended: nothing walks the list any more.
    while (IecSlotCallback* e = FirstEntry(pTask)) {
        // Taking the head each time makes the loop end with an empty list. The entries skip the
        // retired chain.
        MemPoolRemoveUsedBlock(e);
        MemPoolPutBlock(e);
    }
    // Entries removed while a walk ran and not reclaimed since. They are no longer in the used
    // list, so the loop above did not meet them.
    for (IecSlotCallback* e = pTask->pRetiredSlots; e != nullptr;) {
        IecSlotCallback* next = e->pNextRetired;
        MemPoolPutBlock(e);
        e = next;
    }
    pTask->pRetiredSlots = nullptr;
    // The handle is withdrawn before the pool is deleted, so FirstEntry reports an empty list from
    // here on.
    __atomic_store_n(&pTask->hSlotPool, RTS_INVALID_HANDLE, __ATOMIC_RELEASE);
    MemPoolDelete(pool, CMPIECTASK_NAME);
}

// Includes deactivated entries but not retired ones. No SlotWalk is needed, since entries are
// removed under the same lock.
RTS_UI32 CountSlotCallbacks(IecTask* pTask) {
    SlotLock lock(pTask);
    RTS_UI32 count = 0;
    for (IecSlotCallback* e = FirstEntry(pTask); e != nullptr; e = NextEntry(e)) ++count;
    return count;
}

// The lock is free between CountSlotCallbacks and this call, so the list may have grown. The
// capacity bounds the copying, and the result is the number actually written.
RTS_UI32 CopySlotCallbacks(IecTask* pTask, IecSlotCallback* pCopies, RTS_UI32 capacity) {
    SlotLock lock(pTask);
    RTS_UI32 count = 0;
    for (IecSlotCallback* e = FirstEntry(pTask); e != nullptr && count < capacity; e = NextEntry(e)) {
        pCopies[count++] = *e;
    }
    return count;
}

void AppEventHandler(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    auto* param = static_cast<AppEventParamAppInfo*>(pEventParam->pParameter);
    ApplicationRecord* pApp = param->pApp;
    const bool withInfo = pEventParam->usVersion >= APPEVT_VERSION_AppInfo;
    switch (pEventParam->EventId) {
        // Only the low 16 bits of ulInfo are compared: 0x00010002 also gives 2 and returns. Any
        // other value goes on to the registration below.
        case APPEVT_AFTER_RESET:
            // A reset to origin leaves no code behind to call back.
            if (withInfo && (param->ulInfo & 0xFFFF) == 2) return;
            [[fallthrough]];
        case APPEVT_AFTER_DOWNLOAD:
            if (pEventParam->usParamId != APPEVT_PARAMID_App) return;
            // Entries deactivated before a download are found again by slot and function and set
            // active, so repeated downloads add no duplicates.
            for (const RuntimeSlot& r : kRuntimeSlots) {
                IecTaskRegisterSlotCallbacks(pApp, r.slot, Native(r.callback), 0);
            }
            return;
        case APPEVT_PREPARE_DOWNLOAD:
        case APPEVT_PREPARE_EXIT:
            if (pEventParam->usParamId != APPEVT_PARAMID_App || pEventParam->usVersion < 1) return;
            // Deactivated and not removed: the entries keep their blocks and places, and the next
            // registration only has to switch them on.
            for (const RuntimeSlot& r : kRuntimeSlots) {
                IecTaskDeactivateSlotCallbacks(pApp, r.slot, Native(r.callback), 0);
            }
            return;
        case APPEVT_AFTER_DELETE:
            DeleteSection(pApp);
            if (withInfo && param->ulInfo == APP_STOP_REASON_SHUTDOWN && AppGetNumOfApplications() == 0) {
                // The last application of the shutdown is gone: nothing is left to listen for.
                constexpr RTS_UI32 kAfterDeleteIndex = 4;
                // The exchange hands the valid handle to one caller only, so the event is
                // unregistered and closed once.
                RTS_HANDLE hEvent = S().appEvents[kAfterDeleteIndex].exchange(RTS_INVALID_HANDLE);
                if (hEvent != RTS_INVALID_HANDLE) {
                    EventUnregisterCallbackFunction(hEvent, AppEventHandler);
                    EventClose(hEvent);
                }
            }
            return;
        default:
            return;
    }
}

}  // namespace iectask

// ---------------------------------------------------------------------------------------------
// Registration

RTS_RESULT IecTaskRegisterSlotCallback(IecTask* hTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback, RTS_UI32 bIec) {
    if (!IsTaskHandle(hTask) || pfCallback == nullptr) return ERR_PARAMETER;
    SlotLock lock(hTask);
    if (EnsurePool(hTask) != ERR_OK) return ERR_NO_MEMORY;
    // Done before a block is requested, because retired entries still occupy space in the fixed
    // storage.
    ReclaimRetired(hTask);
    for (IecSlotCallback* e = FirstEntry(hTask); e != nullptr; e = NextEntry(e)) {
        // A second registration only reactivates the entry: it keeps its place in the list and its
        // IsIec from the first time, whatever bIec says now.
        if (e->Slot == iSlot && e->pfCallback == pfCallback) {
            __atomic_store_n(&e->Active, 1u, __ATOMIC_RELEASE);
            return ERR_OK;
        }
    }
    auto* entry = static_cast<IecSlotCallback*>(MemPoolGetBlock2(SlotPool(hTask), 1, CMPIECTASK_NAME, nullptr));
    if (entry == nullptr) return ERR_NO_MEMORY;
    // The fields are filled before the entry is linked, since a walk without the lock may read
    // them as soon as it is in the list. Until then plain stores are enough.
    entry->pfCallback = pfCallback;
    entry->Slot = iSlot;
    entry->Active = 1;
    entry->IsIec = bIec != 0 ? 1 : 0;
    entry->pNextRetired = nullptr;
    MemPoolAddUsedBlock(entry);  // the head: newest first
    return ERR_OK;
}

// The last parameter is ignored: slot and function alone select the entry. A task without a pool
// has an empty list and ends in ERR_FAILED, like one without a match.
RTS_RESULT IecTaskUnregisterSlotCallback(IecTask* hTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback, RTS_UI32) {
    if (!IsTaskHandle(hTask) || pfCallback == nullptr) return ERR_PARAMETER;
    SlotLock lock(hTask);
    for (IecSlotCallback* e = FirstEntry(hTask); e != nullptr; e = NextEntry(e)) {
        if (e->Slot == iSlot && e->pfCallback == pfCallback) {
            RemoveEntry(hTask, e);
            return ERR_OK;
        }
    }
    return ERR_FAILED;
}

RTS_RESULT IecTaskDeactivateSlotCallback(IecTask* hTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback, RTS_UI32 bIec) {
    if (!IsTaskHandle(hTask) || pfCallback == nullptr) return ERR_PARAMETER;
    SlotLock lock(hTask);
    if (SlotPool(hTask) == RTS_INVALID_HANDLE) return ERR_FAILED;
    const RTS_UI32 isIec = bIec != 0 ? 1 : 0;
    for (IecSlotCallback* e = FirstEntry(hTask); e != nullptr; e = NextEntry(e)) {
        // Unlike registering and unregistering, this also compares the kind, so a wrong bIec gives
        // ERR_NO_OBJECT. Deactivating an inactive entry again succeeds.
        if (e->Slot == iSlot && e->pfCallback == pfCallback && e->IsIec == isIec) {
            __atomic_store_n(&e->Active, 0u, __ATOMIC_RELEASE);
            return ERR_OK;
        }
    }
    return ERR_NO_OBJECT;
}

RTS_RESULT IecTaskRegisterSlotCallbacks(ApplicationRecord* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback,
                                        RTS_UI32 bIec) {
    // There is no rollback: if one task has no room left, the others keep the new callback
    // although the result is ERR_FAILED.
    return ForAppTasks(pApp, pfCallback,
                       [&](IecTask* p) { return IecTaskRegisterSlotCallback(p, iSlot, pfCallback, bIec); });
}

RTS_RESULT IecTaskUnregisterSlotCallbacks(ApplicationRecord* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback,
                                          RTS_UI32 bIec) {
    // A task that lacks the entry counts as a failure, but the callback is still removed from the
    // others.
    return ForAppTasks(pApp, pfCallback,
                       [&](IecTask* p) { return IecTaskUnregisterSlotCallback(p, iSlot, pfCallback, bIec); });
}

RTS_RESULT IecTaskDeactivateSlotCallbacks(ApplicationRecord* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback,
                                          RTS_UI32 bIec) {
    return ForAppTasks(pApp, pfCallback,
                       [&](IecTask* p) { return IecTaskDeactivateSlotCallback(p, iSlot, pfCallback, bIec); });
}

// ---------------------------------------------------------------------------------------------
// IEC entries

extern "C" void __sys__rts__cycle__2(sysrtscycle2_struct* p) {
    // A null record becomes a null task and takes the same error path as a bad handle, so p is not
    // read further down.
    auto* pTask = p != nullptr ? CheckedSlotTask(static_cast<IecTask*>(p->hTask)) : nullptr;
    if (!IsTaskHandle(pTask)) {
        RaiseConfigError();
        return;
    }
    RunSlotCallbacks(pTask, p->SlotFrom, p->SlotTo, true);
}

// Finds the task by its names on each call. Unlike __sys__rts__cycle__2 it returns without raising
// an error when the task is unknown.
extern "C" void __sys__rts__cycle(sysrtscycle_struct* p) {
    if (p == nullptr) return;
    IecTask* pTask = TaskByNames(p->szTaskName, p->szAppName);
    if (!IsTaskHandle(pTask)) return;
    RunSlotCallbacks(pTask, p->SlotFrom, p->SlotTo, false);
}

extern "C" void __sys__register__slot__pou(sysregisterslotpou_struct* p) {
    if (p == nullptr) return;
    IecTask* pTask = TaskByNames(p->szTaskName, p->szAppName);
    // The 1 marks the entry as IEC code, so pfCallback has to be the address of a function cell,
    // as CallEntry expects.
    p->Result = IsTaskHandle(pTask) ? IecTaskRegisterSlotCallback(pTask, static_cast<RTS_I32>(p->Slot),
                                                                  reinterpret_cast<RTS_VOID_FCTPTR>(p->pfCallback), 1)
                                    : ERR_FAILED;
}

extern "C" void __sys__unregister__slot__pou(sysregisterslotpou_struct* p) {
    if (p == nullptr) return;
    IecTask* pTask = TaskByNames(p->szTaskName, p->szAppName);
    // Here an unknown task gives ERR_PARAMETER, while a known task without this callback gives
    // ERR_FAILED. In the registration above an unknown task gives ERR_FAILED.
    p->Result = IsTaskHandle(pTask) ? IecTaskUnregisterSlotCallback(pTask, static_cast<RTS_I32>(p->Slot),
                                                                    reinterpret_cast<RTS_VOID_FCTPTR>(p->pfCallback), 1)
                                    : ERR_PARAMETER;
}
