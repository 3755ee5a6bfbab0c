// The portable half of SysTask: task records and the task list, the life cycle of a task,
// thread-local values, the task events and the component frame.
#include "SysTaskPrivate.h"

#include "CMHashTableItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"
#include "SysExceptItf.h"
#include "SysMemItf.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

using systask::HasOSThread;
using systask::kForeignThread;
using systask::kOwner;

constexpr RTS_UI32 kStaticTasks = 20;
constexpr RTS_UI32 kStaticEntries = 20;
constexpr RTS_UI32 kEntryExtension = 10;
constexpr RTS_UI32 kNoThreadId = 0xFFFFFFFFu;

cmpframe::CmLink s_cm;

alignas(16) RTS_UI8 s_taskPoolMemory[MEMPOOL_STATIC_SIZE(kStaticTasks, sizeof(SysTaskInfo))];
alignas(16) RTS_UI8 s_entryPoolMemory[MEMPOOL_STATIC_SIZE(kStaticEntries, sizeof(CMHashEntry))];
std::atomic<MemPoolHandle> s_taskPool{RTS_INVALID_HANDLE};
std::atomic<MemPoolHandle> s_entryPool{RTS_INVALID_HANDLE};

// Records in the task list (informational; walks run to the end of the list).
std::atomic<RTS_UI32> s_recordCount{0};
std::atomic<SysTaskHandle> s_fallbackTask{RTS_INVALID_HANDLE};
std::atomic<RTS_UI32> s_keyCounter{0};
std::atomic<RTS_UI32> s_configuredStackSize{0};
std::atomic<RTS_UI32 (*)(SysTaskInfo*)> s_osHandleGetter{nullptr};

struct EventSlot {
    RTS_UI32 id;
    std::atomic<RTS_HANDLE> handle;
};
EventSlot s_events[] = {
    {EVT_SysTaskCreate, RTS_INVALID_HANDLE},     {EVT_SysTaskDelete, RTS_INVALID_HANDLE},
    {EVT_SysTaskGetConfiguredPriority, RTS_INVALID_HANDLE}, {EVT_SysTaskLeave, RTS_INVALID_HANDLE},
    {EVT_SysTaskSetInterval, RTS_INVALID_HANDLE},
};

// ---------------------------------------------------------------------------------------
// Walks of the task list without the lock.
//
// GetCurrent, GetByOSHandle and the list walks read the list while other threads release
// records. A walk counts itself in s_walkers; a record (or OS thread record) released while
// any walk runs is unlinked at once but given back only when no walk runs any more, so a walk
// that stands on it still finds its next link and readable fields.

std::atomic<int> s_walkers{0};
pal::CountedLock<std::mutex> s_retireLock;
std::vector<void*> s_retiredRecords;    // blocks of the task pool
std::vector<void*> s_retiredOSThreads;  // SysTaskOSThread heap blocks

class ListWalk {
public:
    ListWalk() {
        s_walkers.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    ~ListWalk() { s_walkers.fetch_sub(1, std::memory_order_seq_cst); }
    ListWalk(const ListWalk&) = delete;
    ListWalk& operator=(const ListWalk&) = delete;

    static SysTaskInfo* First() {
        MemPoolHandle pool = s_taskPool.load(std::memory_order_acquire);
        if (pool == RTS_INVALID_HANDLE) return nullptr;
        return InfoOf(__atomic_load_n(&static_cast<PoolHeader*>(pool)->pUsedHead, __ATOMIC_ACQUIRE));
    }
    static SysTaskInfo* Next(SysTaskInfo* pInfo) {
        auto* header = reinterpret_cast<MemPoolBlockHeader*>(pInfo) - 1;
        return InfoOf(__atomic_load_n(&header->pNext, __ATOMIC_ACQUIRE));
    }

    template <typename Pred>
    static SysTaskInfo* Find(Pred pred) {
        ListWalk walk;
        for (SysTaskInfo* p = First(); p != nullptr; p = Next(p)) {
            if (pred(p)) return p;
        }
        return nullptr;
    }

private:
    static SysTaskInfo* InfoOf(MemPoolBlockHeader* header) {
        return header != nullptr ? reinterpret_cast<SysTaskInfo*>(header + 1) : nullptr;
    }
};

// Gives back what was retired while walks ran, once none runs. The decision is taken under
// the retire lock; the blocks go back outside it (returning a block takes the pool's lock,
// which callers of TakeRecord may hold already).
void ReclaimRetired() {
    std::vector<void*> records;
    std::vector<void*> threads;
    {
        std::lock_guard guard(s_retireLock);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (s_walkers.load(std::memory_order_seq_cst) != 0) return;
        records.swap(s_retiredRecords);
        threads.swap(s_retiredOSThreads);
    }
    for (void* block : records) MemPoolPutBlock(block);
    for (void* thread : threads) SysMemFreeData(kOwner, thread);
}

// The record is already unlinked (or the OS thread record no longer reachable).
void Retire(void* p, bool isRecord) {
    {
        std::lock_guard guard(s_retireLock);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (s_walkers.load(std::memory_order_seq_cst) != 0) {
            try {
                (isRecord ? s_retiredRecords : s_retiredOSThreads).push_back(p);
            } catch (const std::bad_alloc&) {
                // Without room to remember it the block is kept for good: a walk may stand on it.
            }
            return;
        }
    }
    // No walk runs, and none that starts now can reach it.
    if (isRecord) MemPoolPutBlock(p);
    else SysMemFreeData(kOwner, p);
}

// ---------------------------------------------------------------------------------------
// Records

RTS_HANDLE EventHandle(RTS_UI32 eventId) {
    for (EventSlot& slot : s_events) {
        if (slot.id == eventId) return slot.handle.load(std::memory_order_acquire);
    }
    return RTS_INVALID_HANDLE;
}

// The task pool's lock (taken only while locking is active; the runtime is single-threaded
// before and after).
class PoolLock {
public:
    PoolLock() : pool_(s_taskPool.load(std::memory_order_acquire)) {
        locked_ = pool_ != RTS_INVALID_HANDLE && MemPoolLock(pool_) == ERR_OK;
    }
    ~PoolLock() {
        if (locked_) MemPoolUnlock(pool_);
    }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    MemPoolHandle pool_;
    bool locked_ = false;
};

SysTaskInfo* TakeRecord(RTS_RESULT* pResult) {
    MemPoolHandle pool = s_taskPool.load(std::memory_order_acquire);
    if (pool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    ReclaimRetired();
    auto* info = static_cast<SysTaskInfo*>(MemPoolGetBlock2(pool, 1, kOwner, nullptr));
    if (info == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    info->pOSThread = kForeignThread;
    info->reserved4 = 0xFFFFFFFFu;
    CMUtlHashCreate3(&info->localStorage, SYSTASK_TLS_BUCKETS, info->tlsBuckets, CMHASH_TABLE_NO_LOCK, kOwner);
    MemPoolAppendUsedBlock(info);
    s_recordCount.fetch_add(1);
    RtsSetResult(pResult, ERR_OK);
    return info;
}

RTS_I32 FreeEntry(CMHashEntry* pEntry, void* pTable) {
    CMUtlHashRemove(static_cast<CMHashTable*>(pTable), pEntry);
    MemPoolRemoveUsedBlock(pEntry);
    MemPoolPutBlock(pEntry);
    return 0;
}

void ReleaseRecord(SysTaskInfo* pInfo) {
    // A task that releases itself (and then ends its thread) leaves no trace on the thread.
    if (systask::Current() == pInfo) systask::SetCurrent(nullptr);
    EVTPARAM_SysTask param{pInfo};
    systask::PostEvent(EVT_SysTaskDelete, EVTPARAMID_SysTask, &param);
    SysTaskHandle self = pInfo;
    s_fallbackTask.compare_exchange_strong(self, RTS_INVALID_HANDLE);
    {
        PoolLock lock;
        MemPoolRemoveUsedBlock(pInfo);
        CMUtlHashIterate(&pInfo->localStorage, FreeEntry, &pInfo->localStorage);
        CMUtlHashDelete(&pInfo->localStorage);
    }
    if (pInfo->pLongName != nullptr) SysMemFreeData(kOwner, pInfo->pLongName);
    pInfo->pLongName = nullptr;
    s_recordCount.fetch_sub(1);
    Retire(pInfo, true);
}

// Gives up the OS half of a task whose thread has ended or been terminated, then its record.
void ReleaseTask(SysTaskInfo* pInfo) {
    systask::ForgetIecBody(pInfo);
    SysTaskOSThread* thread = systask::OSThreadOf(pInfo);
    __atomic_store_n(&pInfo->pOSThread, static_cast<SysTaskOSThread*>(nullptr), __ATOMIC_RELEASE);
    if (HasOSThread(thread)) {
        SysTaskCloseThread_(thread);
        Retire(thread, false);
    }
    ReleaseRecord(pInfo);
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

RTS_RESULT SetName(SysTaskInfo* pInfo, const char* pszName) {
    const char* name = pszName != nullptr ? pszName : "";
    const size_t length = strlen(name);
    if (length < SYSTASK_NAME_SIZE) {
        memcpy(pInfo->name, name, length + 1);
        return ERR_OK;
    }
    if (length + 1 > 0xFFFFFFFFu) return ERR_NO_MEMORY;
    auto* copy = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(length + 1), nullptr));
    if (copy == nullptr) return ERR_NO_MEMORY;
    memcpy(copy, name, length + 1);
    pInfo->pLongName = copy;
    memcpy(pInfo->name, name, SYSTASK_NAME_SIZE - 1);
    pInfo->name[SYSTASK_NAME_SIZE - 1] = '\0';
    return ERR_OK;
}

// Word `index` of memory that was checked to be readable, whatever object it belongs to: the
// parameter of a task is peeked at without knowing its type (not instrumented, as the
// sanitizer would take the peek beyond a smaller object for an overflow).
__attribute__((no_sanitize("address"))) void* PeekWord(const void* p, RTS_SIZE index) {
    void* word = nullptr;
    const auto* bytes = static_cast<const volatile unsigned char*>(p) + index * sizeof(void*);
    auto* out = reinterpret_cast<unsigned char*>(&word);
    for (RTS_SIZE i = 0; i < sizeof(void*); ++i) out[i] = bytes[i];
    return word;
}

__attribute__((no_sanitize("address"))) bool PeekStartsWith(const char* p, const char* prefix, RTS_SIZE length) {
    const auto* text = reinterpret_cast<const volatile char*>(p);
    for (RTS_SIZE i = 0; i < length; ++i) {
        if (text[i] != prefix[i]) return false;
    }
    return true;
}

// The scheduler passes its IEC task object as the parameter of every IEC task thread: the
// object's seventh word points to the task description, whose sixth word points to the task's
// event name. Words are pointer-sized on this host. Every step is checked for readability:
// a parameter of any other kind must not fault here.
bool IsDistributedClockTask(void* pParam) {
    constexpr const char kEventPrefix[] = "EVENT_ECM_DC";
    constexpr RTS_UI32 kWord = sizeof(void*);
    if (pParam == nullptr || pParam == RTS_INVALID_HANDLE) return false;
    if (SysMemIsValidPointer(pParam, 7 * kWord, 0) != ERR_OK) return false;
    void* desc = PeekWord(pParam, 6);
    if (desc == nullptr || desc == RTS_INVALID_HANDLE || SysMemIsValidPointer(desc, 100, 0) != ERR_OK) return false;
    auto* eventName = static_cast<const char*>(PeekWord(desc, 5));
    if (eventName == nullptr || SysMemIsValidPointer(const_cast<char*>(eventName), sizeof(kEventPrefix) - 1, 0) != ERR_OK) {
        return false;
    }
    return PeekStartsWith(eventName, kEventPrefix, sizeof(kEventPrefix) - 1);
}

// A task's thread and record are given back once: two owners that stop one task at once (two
// exits, or an exit and the body's own end with auto-release) would both give them back, and the
// second would free what a new task already uses. The first to claim releases; a claim is dropped
// again where the task stays.
bool ClaimRelease(SysTaskInfo* pInfo) {
    return (__atomic_fetch_or(&pInfo->flags2, systask::kFlag2Releasing, __ATOMIC_ACQ_REL) & systask::kFlag2Releasing) == 0;
}
void DropClaim(SysTaskInfo* pInfo) { __atomic_and_fetch(&pInfo->flags2, ~systask::kFlag2Releasing, __ATOMIC_ACQ_REL); }

// Where a task cannot be stopped, its thread may still use its record: the record stays, and with
// it the thread's handle, so that a later exit can see the thread has ended after all (it ends as
// it leaves the lock it was held in) and give the record back. The caller holds the release
// claim; it is dropped where the record stays.
RTS_RESULT Destroy(SysTaskInfo* pInfo, RTS_RESULT resultWhenTerminated) {
    __atomic_store_n(&pInfo->entryParam.exitRequest, 1u, __ATOMIC_RELEASE);
    if ((systask::LoadFlags(pInfo) & SYSTASK_FLAG_ENDED) != 0) {
        DropClaim(pInfo);
        return ERR_OK;
    }
    SysTaskOSThread* thread = systask::OSThreadOf(pInfo);
    if (HasOSThread(thread) && thread->ulThreadId == SysTaskGetCurrentThreadId_()) {
        // A task that destroys itself: nothing of it may stay behind once its thread is gone.
        ReleaseTask(pInfo);
        SysTaskEndCurrentThread_();
    }
    if (SysTaskTerminateThread_(thread) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_SysTask, LOG_ERROR, ERR_FAILED, 0,
               "Task <%s> could not be stopped; its record is kept", pInfo->pLongName ? pInfo->pLongName : pInfo->name);
        DropClaim(pInfo);
        return ERR_FAILED;
    }
    ReleaseTask(pInfo);
    return resultWhenTerminated;
}

RTS_UI32 SysTaskGetThreadId(SysTaskInfo* pInfo) {
    SysTaskOSThread* thread = systask::OSThreadOf(pInfo);
    return HasOSThread(thread) ? thread->ulThreadId : kNoThreadId;
}

RTS_UI32 OSHandleOf(SysTaskInfo* pInfo) {
    auto getter = s_osHandleGetter.load(std::memory_order_acquire);
    return getter != nullptr ? getter(pInfo) : kNoThreadId;
}

bool IsInvalid(SysTaskHandle hTask) { return hTask == nullptr || hTask == RTS_INVALID_HANDLE; }

SysTaskHandle FailHandle(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// The record of the calling thread: its task, or its foreign-thread record (made on first use).
SysTaskInfo* CallerRecord(RTS_RESULT* pResult) {
    SysTaskHandle hTask = RTS_INVALID_HANDLE;
    if (SysTaskGetCurrent(&hTask) == ERR_OK) return static_cast<SysTaskInfo*>(hTask);
    const RTS_UI32 me = SysTaskGetCurrentThreadId_();
    PoolLock lock;
    SysTaskInfo* info = ListWalk::Find([me](SysTaskInfo* p) {
        return (p->flags2 & SYSTASK_FLAG2_FOREIGN_THREAD) != 0 && p->foreignThreadId == me;
    });
    if (info == nullptr) {
        info = TakeRecord(nullptr);
        if (info == nullptr) {
            RtsSetResult(pResult, ERR_NO_OBJECT);
            return nullptr;
        }
        info->foreignThreadId = me;
        info->flags2 |= SYSTASK_FLAG2_FOREIGN_THREAD;
    }
    return info;
}

CMHashEntry* TakeEntry() {
    MemPoolHandle pool = s_entryPool.load(std::memory_order_acquire);
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    void* block = MemPoolGetBlock(pool, nullptr);
    if (block == nullptr && MemPoolExtendDynamic(pool, kOwner, kEntryExtension) == ERR_OK) {
        block = MemPoolGetBlock(pool, nullptr);
    }
    if (block != nullptr) MemPoolAppendUsedBlock(block);
    return static_cast<CMHashEntry*>(block);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared inside the component

namespace systask {

namespace {
thread_local SysTaskInfo* t_current = nullptr;
}  // namespace

void SetCurrent(SysTaskInfo* pInfo) {
    t_current = pInfo;
    SysExceptSetTaskAnchor(pInfo != nullptr ? &pInfo->pTryFrame : nullptr);
}
SysTaskInfo* Current() { return t_current; }

SysTaskInfo* Record(SysTaskHandle hTask) {
    if (IsInvalid(hTask)) return nullptr;
    // The calling thread's own task needs no walk: its record stays while its body runs.
    if (hTask == t_current && HasOSThread(OSThreadOf(t_current))) return t_current;
    SysTaskInfo* info = ListWalk::Find([hTask](SysTaskInfo* p) { return p == hTask; });
    if (info == nullptr || !HasOSThread(OSThreadOf(info))) return nullptr;
    return info;
}

SysTaskOSThread* OSThreadOf(const SysTaskInfo* pInfo) { return __atomic_load_n(&pInfo->pOSThread, __ATOMIC_ACQUIRE); }

void PostEvent(RTS_UI32 eventId, RTS_UI16 paramId, void* pParam) {
    RTS_HANDLE hEvent = EventHandle(eventId);
    if (hEvent != RTS_INVALID_HANDLE) EventPost2(hEvent, paramId, EVTVERSION_SysTask, pParam);
}

}  // namespace systask

// ---------------------------------------------------------------------------------------
// Tasks

SysTaskHandle SysTaskCreate(const char* pszTaskName, PFSYSTASKENTRY pfEntry, void* pParam, RTS_UI32 ulPriority,
                            RTS_UI32 ulIntervalUs, RTS_UI32 ulStackSize, PFSYSTASKEXCEPTIONHANDLER pfExceptionHandler,
                            RTS_RESULT* pResult) {
    return SysTaskCreate2(pszTaskName, nullptr, pfEntry, pParam, ulPriority, ulIntervalUs, ulStackSize,
                          pfExceptionHandler, pResult);
}

SysTaskHandle SysTaskCreate2(const char* pszTaskName, const char* /*pszTaskGroup*/, PFSYSTASKENTRY pfEntry,
                             void* pParam, RTS_UI32 ulPriority, RTS_UI32 ulIntervalUs, RTS_UI32 /*ulStackSize*/,
                             PFSYSTASKEXCEPTIONHANDLER pfExceptionHandler, RTS_RESULT* pResult) {
    if (pfEntry == nullptr) {
        // A thread without a body would fault at its first instruction.
        LogAdd(STD_LOGGER, CMPID_SysTask, LOG_ERROR, ERR_PARAMETER, 0, "Task <%s> without a body refused",
               pszTaskName != nullptr ? pszTaskName : "");
        return FailHandle(pResult, ERR_PARAMETER);
    }
    SysTaskInfo* info = TakeRecord(nullptr);
    if (info == nullptr) return FailHandle(pResult, ERR_NO_MEMORY);
    if (SetName(info, pszTaskName) != ERR_OK) {
        ReleaseRecord(info);
        return FailHandle(pResult, ERR_NO_MEMORY);
    }
    auto* thread = static_cast<SysTaskOSThread*>(SysMemAllocData(kOwner, sizeof(SysTaskOSThread), nullptr));
    if (thread == nullptr) {
        ReleaseRecord(info);
        return FailHandle(pResult, ERR_NO_MEMORY);
    }
    thread->hThread = RTS_INVALID_HANDLE;
    info->priority = ulPriority;
    info->intervalUs = ulIntervalUs;
    info->entryParam.intervalUs = ulIntervalUs;
    info->exceptionHandler = pfExceptionHandler;
    info->stackSize = s_configuredStackSize.load();
    info->entry = pfEntry;
    info->flags = 0;
    info->entryParam.pParam = pParam;
    info->entryParam.hTask = info;

    RTS_I32 startAtBody = 0;
    SettgGetIntValue(SYSTASK_SETTINGS_SECTION, SYSTASK_KEY_DISABLE_EXCEPTION_HANDLER, &startAtBody, 0, 0);
    __atomic_store_n(&info->pOSThread, thread, __ATOMIC_RELEASE);
    if (SysTaskCreateThread_(info, startAtBody != 0 ? 1 : 0) != ERR_OK) {
        __atomic_store_n(&info->pOSThread, kForeignThread, __ATOMIC_RELEASE);
        SysMemFreeData(kOwner, thread);
        ReleaseRecord(info);
        return FailHandle(pResult, ERR_FAILED);
    }
    systask::SetFlags(info, SYSTASK_FLAG_SUSPENDED);
    bool configured = false;
    systask::ApplyPriority(info, ulPriority, &configured);
    EVTPARAM_SysTask param{info};
    systask::PostEvent(EVT_SysTaskCreate, EVTPARAMID_SysTask, &param);
    RtsSetResult(pResult, ERR_OK);
    // The per-thread scheduling setting of the device has no counterpart here.

    if (ulIntervalUs != 0 && IsDistributedClockTask(pParam)) s_fallbackTask.store(info, std::memory_order_release);
    if (StartsWith(info->pLongName != nullptr ? info->pLongName : info->name, "SchedProcessorLoad") && !configured) {
        SysTaskSetPriority(info, 128);
    }
    return info;
}

RTS_RESULT SysTaskResume(SysTaskHandle hTask) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    if ((systask::LoadFlags(info) & SYSTASK_FLAG_SUSPENDED) == 0) return ERR_OK;
    // Cleared before the thread runs: a resumed task must never see itself as suspended.
    systask::ClearFlags(info, SYSTASK_FLAG_SUSPENDED);
    SysTaskOSThread* thread = systask::OSThreadOf(info);
    for (;;) {
        RTS_I32 previous = SysTaskResumeThread_(thread);
        if (previous < 0) {
            systask::SetFlags(info, SYSTASK_FLAG_SUSPENDED);
            return ERR_FAILED;
        }
        if (previous <= 1) break;
    }
    return ERR_OK;
}

RTS_RESULT SysTaskSuspend(SysTaskHandle hTask) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    if ((systask::LoadFlags(info) & SYSTASK_FLAG_SUSPENDED) != 0) return ERR_OK;
    systask::SetFlags(info, SYSTASK_FLAG_SUSPENDED);
    return SysTaskSuspendThread_(systask::OSThreadOf(info)) < 0 ? ERR_FAILED : ERR_OK;
}

RTS_RESULT SysTaskSetExit(SysTaskHandle hTask) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    __atomic_store_n(&info->entryParam.exitRequest, 1u, __ATOMIC_RELEASE);
    SysTaskAlertThread_(systask::OSThreadOf(info));
    return ERR_OK;
}

RTS_RESULT SysTaskExit(SysTaskHandle hTask, RTS_UI32 ulTimeoutMs) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    // Another owner is stopping it already: the task is going, and its record with it.
    if (!ClaimRelease(info)) return ERR_PARAMETER;
    if (__atomic_exchange_n(&info->entryParam.exitRequest, 1u, __ATOMIC_ACQ_REL) == 0) {
        SysTaskAlertThread_(systask::OSThreadOf(info));
    }
    if (ulTimeoutMs == SYSTASK_TIMEOUT_TWICE_INTERVAL) {
        ulTimeoutMs = (info->intervalUs / 1000) * 2;
        if (ulTimeoutMs == 0) ulTimeoutMs = 200;
    }
    if ((systask::LoadFlags(info) & SYSTASK_FLAG_ENDED) == 0) SysTaskJoin(hTask, ulTimeoutMs);
    if ((systask::LoadFlags(info) & SYSTASK_FLAG_ENDED) != 0) {
        ReleaseTask(info);
        return ERR_OK;
    }
    // Did not stop in time (or returned without SysTaskEnd): terminated.
    return Destroy(info, ERR_TIMEOUT);
}

RTS_RESULT SysTaskJoin(SysTaskHandle hTask, RTS_UI32 ulTimeoutMs) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    return SysTaskJoinThread_(systask::OSThreadOf(info), ulTimeoutMs);
}

RTS_RESULT SysTaskEnd(SysTaskHandle hTask, RTS_UI32 /*ulExitCode*/) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    // Read before the flag: once it is set, the owner may release the record.
    const bool autoRelease = (info->flags2 & SYSTASK_FLAG2_AUTORELEASE) != 0;
    // An ended task's thread is no task any more; once the flag is set its record may go.
    if (systask::Current() == info) systask::SetCurrent(nullptr);
    systask::SetFlags(info, SYSTASK_FLAG_ENDED);
    // An owner that is stopping the task already releases it once it sees the task ended.
    if (autoRelease && ClaimRelease(info)) ReleaseTask(info);
    return ERR_OK;
}

RTS_RESULT SysTaskAutoReleaseOnExit(SysTaskHandle hTask) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    __atomic_or_fetch(&info->flags2, SYSTASK_FLAG2_AUTORELEASE, __ATOMIC_ACQ_REL);
    return ERR_OK;
}

RTS_RESULT SysTaskDestroy(SysTaskHandle hTask) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    if (!ClaimRelease(info)) return ERR_PARAMETER;
    return Destroy(info, ERR_OK);
}

RTS_RESULT SysTaskGetInfo(SysTaskHandle hTask, SysTaskInfo** ppInfo) {
    if (ppInfo == nullptr) return ERR_PARAMETER;
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    *ppInfo = info;
    return ERR_OK;
}

const char* SysTaskGetName(SysTaskHandle hTask, RTS_RESULT* pResult) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return info->pLongName != nullptr ? info->pLongName : info->name;
}

RTS_UI32 SysTaskGetOSHandle(SysTaskHandle hTask) {
    SysTaskInfo* info = systask::Record(hTask);
    return info != nullptr ? OSHandleOf(info) : kNoThreadId;
}

SysTaskInfo* SysTaskGetByOSHandle(RTS_UI32 ulOSHandle) {
    if (ulOSHandle == kNoThreadId) return nullptr;
    return ListWalk::Find([ulOSHandle](SysTaskInfo* p) { return OSHandleOf(p) == ulOSHandle; });
}

SysTaskHandle SysTaskGetHandleByOSHandle(RTS_UI32 ulOSHandle, RTS_RESULT* pResult) {
    SysTaskInfo* info = SysTaskGetByOSHandle(ulOSHandle);
    if (info == nullptr) return FailHandle(pResult, ERR_FAILED);
    RtsSetResult(pResult, ERR_OK);
    return info;
}

RTS_RESULT SysTaskGetCurrent(SysTaskHandle* phTask) {
    if (phTask == nullptr) return ERR_PARAMETER;
    // Kept by the thread itself: constant time, whatever the number of tasks. A task counts
    // as the caller's until it has ended.
    SysTaskInfo* info = systask::Current();
    if (info != nullptr && (systask::LoadFlags(info) & SYSTASK_FLAG_ENDED) == 0) {
        *phTask = info;
        return ERR_OK;
    }
    SysTaskHandle fallback = s_fallbackTask.load(std::memory_order_acquire);
    if (fallback != RTS_INVALID_HANDLE) {
        *phTask = fallback;
        return ERR_OK;
    }
    *phTask = RTS_INVALID_HANDLE;
    return ERR_FAILED;
}

RTS_RESULT SysTaskGetCurrentOSHandle(RTS_UI32* pulOSHandle) {
    if (pulOSHandle == nullptr) return ERR_PARAMETER;
    *pulOSHandle = SysTaskGetCurrentThreadId_();
    return ERR_OK;
}

SysTaskHandle SysTaskGetFirst(RTS_RESULT* pResult) {
    if (s_taskPool.load() == RTS_INVALID_HANDLE) return FailHandle(pResult, ERR_NOT_INITIALIZED);
    ListWalk walk;
    SysTaskInfo* first = ListWalk::First();
    if (first == nullptr) return FailHandle(pResult, ERR_FAILED);
    RtsSetResult(pResult, ERR_OK);
    return first;
}

SysTaskHandle SysTaskGetNext(SysTaskHandle hTask, RTS_RESULT* pResult) {
    if (s_taskPool.load() == RTS_INVALID_HANDLE) return FailHandle(pResult, ERR_NOT_INITIALIZED);
    if (IsInvalid(hTask)) return FailHandle(pResult, ERR_PARAMETER);
    ListWalk walk;
    SysTaskInfo* at = ListWalk::First();
    while (at != nullptr && at != hTask) at = ListWalk::Next(at);
    // A handle that is no longer in the list has no next.
    if (at == nullptr) return FailHandle(pResult, ERR_PARAMETER);
    SysTaskInfo* next = ListWalk::Next(at);
    if (next == nullptr) return FailHandle(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return next;
}

RTS_RESULT SysTaskEnter(SysTaskHandle hTask) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    systask::SetFlags(info, SYSTASK_FLAG_BODY_RUNNING);
    return ERR_OK;
}

RTS_RESULT SysTaskLeave(SysTaskHandle hTask) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    systask::ClearFlags(info, SYSTASK_FLAG_BODY_RUNNING);
    EVTPARAM_SysTask param{info};
    systask::PostEvent(EVT_SysTaskLeave, EVTPARAMID_SysTask, &param);
    return ERR_OK;
}

RTS_RESULT SysTaskGetContext(SysTaskHandle hTask, SysCpuContext* pContext) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr || pContext == nullptr) return ERR_PARAMETER;
    if ((systask::LoadFlags(info) & SYSTASK_FLAG_EXCEPTION) != 0) {
        *pContext = info->exceptionContext;
        return ERR_OK;
    }
    SysTaskOSThread* thread = systask::OSThreadOf(info);
    if (thread->ulThreadId == SysTaskGetCurrentThreadId_()) return ERR_FAILED;
    return SysTaskGetThreadContext_(thread, pContext);
}

RTS_RESULT SysTaskGenerateException(RTS_UI32 ulOSHandle, RTS_UI32 ulCode, SysCpuContext context) {
    if (ulOSHandle == kNoThreadId) ulOSHandle = SysTaskGetCurrentThreadId_();
    SysTaskInfo* info = SysTaskGetByOSHandle(ulOSHandle);
    if (info == nullptr) {
        // A task handle is accepted too, where a handle fits the 32-bit argument.
        info = ListWalk::Find([ulOSHandle](SysTaskInfo* p) {
            const auto address = reinterpret_cast<RTS_UINTPTR>(p);
            return address <= 0xFFFFFFFFu && static_cast<RTS_UI32>(address) == ulOSHandle && HasOSThread(p->pOSThread);
        });
    }
    if (info == nullptr) return ERR_PARAMETER;
    systask::SetFlags(info, SYSTASK_FLAG_EXCEPTION);
    info->exceptionContext = context;
    PFSYSTASKEXCEPTIONHANDLER handler = info->exceptionHandler;
    if (handler != nullptr) return handler(info, ulCode, context.IP, context.BP, context.SP);
    return ERR_OK;
}

RTS_RESULT SysTaskSetInterval(SysTaskHandle hTask, RTS_UI32 ulIntervalUs) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    info->intervalUs = ulIntervalUs;
    SysTaskIntervalPair pair{info, ulIntervalUs};
    EVTPARAM_SysTaskInterval param{&pair};
    systask::PostEvent(EVT_SysTaskSetInterval, EVTPARAMID_SysTaskInterval, &param);
    return ERR_OK;
}

RTS_RESULT SysTaskGetInterval(SysTaskHandle hTask, RTS_UI32* pulIntervalUs) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr || pulIntervalUs == nullptr) return ERR_PARAMETER;
    *pulIntervalUs = info->intervalUs;
    return *pulIntervalUs == 0 ? ERR_FAILED : ERR_OK;
}

RTS_RESULT SysTaskCheckStack(SysTaskHandle, RTS_UI32*, RTS_UI32*) { return ERR_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------------------------------
// Thread-local values
//
// A record's values are changed by its own thread and, for a deleted key, by any thread:
// every access to a table holds the task pool's lock.

RTS_RESULT SysTaskCreateThreadLocalStorageKey(RTS_UI32* pulKey) {
    if (pulKey == nullptr) return ERR_PARAMETER;
    RTS_UI32 current = s_keyCounter.load();
    for (;;) {
        if (current == 0xFFFFFFFFu) {
            *pulKey = 0xFFFFFFFFu;
            return ERR_FAILED;
        }
        if (s_keyCounter.compare_exchange_weak(current, current + 1)) break;
    }
    *pulKey = current + 1;
    return ERR_OK;
}

RTS_RESULT SysTaskDeleteThreadLocalStorageKey(RTS_UI32* pulKey) {
    if (pulKey == nullptr) return ERR_PARAMETER;
    const RTS_UI32 key = *pulKey;
    {
        PoolLock lock;
        ListWalk walk;
        for (SysTaskInfo* p = ListWalk::First(); p != nullptr; p = ListWalk::Next(p)) {
            CMHashEntry* entry = CMUtlHashSearch(&p->localStorage, &key, sizeof(key), nullptr);
            if (entry != nullptr) FreeEntry(entry, &p->localStorage);
        }
    }
    *pulKey = 0xFFFFFFFFu;
    return ERR_OK;
}

RTS_RESULT SysTaskSetThreadLocalStorage(RTS_UI32 ulKey, void* pValue) {
    SysTaskInfo* info = CallerRecord(nullptr);
    if (info == nullptr) return ERR_FAILED;
    PoolLock lock;
    CMHashEntry* entry = CMUtlHashSearch(&info->localStorage, &ulKey, sizeof(ulKey), nullptr);
    if (entry != nullptr) {
        entry->pData = pValue;
        return ERR_OK;
    }
    entry = TakeEntry();
    if (entry == nullptr) return ERR_FAILED;
    if (CMUtlHashInsert2(&info->localStorage, entry, &ulKey, sizeof(ulKey), 1, pValue) != ERR_OK) {
        MemPoolRemoveUsedBlock(entry);
        MemPoolPutBlock(entry);
        return ERR_FAILED;
    }
    return ERR_OK;
}

void* SysTaskGetThreadLocalStorage(RTS_UI32 ulKey, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_NO_OBJECT;
    SysTaskInfo* info = CallerRecord(&result);
    if (info == nullptr) {
        RtsSetResult(pResult, result);
        return nullptr;
    }
    PoolLock lock;
    CMHashEntry* entry = CMUtlHashSearch(&info->localStorage, &ulKey, sizeof(ulKey), &result);
    if (entry == nullptr) {
        RtsSetResult(pResult, result);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return entry->pData;
}

// ---------------------------------------------------------------------------------------
// Component frame

namespace {

RTS_RESULT CreatePools() {
    RTS_RESULT result = ERR_OK;
    if (s_taskPool.load() == RTS_INVALID_HANDLE) {
        MemPoolHandle pool = MemPoolCreateStatic(sizeof(SysTaskInfo), sizeof(s_taskPoolMemory), s_taskPoolMemory, &result);
        if (pool == RTS_INVALID_HANDLE) return result;
        s_taskPool.store(pool);
    }
    if (s_entryPool.load() == RTS_INVALID_HANDLE) {
        MemPoolHandle pool = MemPoolCreateStatic(sizeof(CMHashEntry), sizeof(s_entryPoolMemory), s_entryPoolMemory, &result);
        if (pool == RTS_INVALID_HANDLE) return result;
        s_entryPool.store(pool);
    }
    return ERR_OK;
}

void ReleaseForeignRecords() {
    for (;;) {
        SysTaskInfo* foreign = ListWalk::Find([](SysTaskInfo* p) {
            return (p->flags2 & SYSTASK_FLAG2_FOREIGN_THREAD) != 0 && p->pOSThread == kForeignThread &&
                   p->foreignThreadId != 0;
        });
        if (foreign == nullptr) return;
        ReleaseRecord(foreign);
    }
}

void DeletePools() {
    ReclaimRetired();
    MemPoolHandle entries = s_entryPool.exchange(RTS_INVALID_HANDLE);
    if (entries != RTS_INVALID_HANDLE) MemPoolDelete(entries, kOwner);
    MemPoolHandle tasks = s_taskPool.exchange(RTS_INVALID_HANDLE);
    if (tasks != RTS_INVALID_HANDLE) MemPoolDelete(tasks, kOwner);
}

void ReadStackSize() {
    RTS_I32 value = 0;
    SettgGetIntValue(SYSTASK_SETTINGS_SECTION, SYSTASK_KEY_STACKSIZE, &value, 0, 0);
    RTS_UI32 size = static_cast<RTS_UI32>(value);
    if (size > SYSTASK_STACKSIZE_MAX) size = SYSTASK_STACKSIZE_MAX;
    else if (size != 0 && size < SYSTASK_STACKSIZE_MIN) size = SYSTASK_STACKSIZE_MIN;
    s_configuredStackSize.store(size);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_PREINIT:
            s_osHandleGetter.store(SysTaskGetThreadId);
            for (EventSlot& slot : s_events) slot.handle.store(RTS_INVALID_HANDLE);
            return ERR_OK;
        case CH_INIT: {
            RTS_RESULT result = CreatePools();
            if (result != ERR_OK) {
                LogAdd(STD_LOGGER, CMPID_SysTask, LOG_ERROR, result, 0, "Task pools could not be created");
                return result;
            }
            SysExceptRegisterInterface(SysTaskGenerateException);
            return ERR_OK;
        }
        case CH_INIT2:
            for (EventSlot& slot : s_events) {
                RTS_RESULT result = ERR_FAILED;
                RTS_HANDLE hEvent = EventCreate(slot.id, CMPID_SysTask, &result);
                slot.handle.store(hEvent);
                if (hEvent == RTS_INVALID_HANDLE && slot.id == EVT_SysTaskSetInterval) {
                    LogAdd(STD_LOGGER, CMPID_SysTask, LOG_ERROR, ERR_NOT_IMPLEMENTED, 0,
                           "Creation of event SysTaskSetInterval failed");
                }
            }
            return ERR_OK;
        case CH_INIT3:
            ReadStackSize();
            return ERR_OK;
        case CH_EXIT2:
            for (EventSlot& slot : s_events) {
                RTS_HANDLE hEvent = slot.handle.exchange(RTS_INVALID_HANDLE);
                if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
            }
            return ERR_OK;
        case CH_EXIT:
            SysExceptUnregisterInterface(SysTaskGenerateException);
            ReleaseForeignRecords();
            DeletePools();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Native table: 38 rows.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysTaskCreate, 0, 0),
    RTS_EXPORT_ROW(SysTaskCreate2, 0, 0),
    RTS_EXPORT_ROW(SysTaskResume, 0, 0),
    RTS_EXPORT_ROW(SysTaskSuspend, 0, 0),
    RTS_EXPORT_ROW(SysTaskSetExit, 0, 0),
    RTS_EXPORT_ROW(SysTaskExit, 0, 0),
    RTS_EXPORT_ROW(SysTaskJoin, 0, 0),
    RTS_EXPORT_ROW(SysTaskEnd, 0, 0),
    RTS_EXPORT_ROW(SysTaskAutoReleaseOnExit, 0, 0),
    RTS_EXPORT_ROW(SysTaskDestroy, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetInfo, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetName, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetOSHandle, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetByOSHandle, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetHandleByOSHandle, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetCurrent, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetCurrentOSHandle, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetFirst, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetNext, 0, 0),
    RTS_EXPORT_ROW(SysTaskEnter, 0, 0),
    RTS_EXPORT_ROW(SysTaskLeave, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetContext, 0, 0),
    RTS_EXPORT_ROW(SysTaskGenerateException, 0, 0),
    RTS_EXPORT_ROW(SysTaskSetInterval, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetInterval, 0, 0),
    RTS_EXPORT_ROW(SysTaskCheckStack, 0, 0),
    RTS_EXPORT_ROW(SysTaskCreateThreadLocalStorageKey, 0, 0),
    RTS_EXPORT_ROW(SysTaskDeleteThreadLocalStorageKey, 0, 0),
    RTS_EXPORT_ROW(SysTaskSetThreadLocalStorage, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetThreadLocalStorage, 0, 0),
    RTS_EXPORT_ROW(SysTaskSetPriority, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetPriority, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetOSPriority, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetConfiguredPriority, 0, 0),
    RTS_EXPORT_ROW(SysTaskGetConfiguredPriority2, 0, 0),
    RTS_EXPORT_ROW(SysTaskWaitSleep, 0, 0),
    RTS_EXPORT_ROW(SysTaskWaitSleepUs, 0, 0),
    RTS_EXPORT_ROW(SysTaskWaitInterval, 0, 0),
    RTS_EXPORT_END,
};
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 38 + 1);

}  // namespace

// The IEC table lives with the IEC functions (SysTaskIec.cpp).
extern const ApiExportRow g_sysTaskIecTable[];

namespace {
RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(g_sysTaskIecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysTask; }
}  // namespace

extern "C" RTS_RESULT SysTask__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysTask, ExportFunctions, GetVersion, HookFunction});
}
