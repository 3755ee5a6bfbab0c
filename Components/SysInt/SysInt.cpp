// Interrupt objects, their handlers and the interrupt threads.
//
// The interrupt thread walks the handler list while other threads register and unregister: it
// walks as a lock-free reader of the handler pool, so an entry removed meanwhile stays linked
// (marked) until no walk is running and goes back to the pool only then.
//
// A disable ends the thread outside the lock (its handler may wait for the lock). Until it has
// ended, the thread still reads the object's stop mark and walks its handlers: a close waits for
// it before it frees them, and an enable before it clears the stop mark for a new thread.
#include "SysIntPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalHandles.h"
#include "SysCpuHandlingItf.h"
#include "SysMemItf.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kOwner = "SysInt";
constexpr RTS_UINTPTR kNoCallback = ~RTS_UINTPTR{0};

cmpframe::CmLink s_cm;

alignas(8) RTS_UI8 s_objectMemory[MEMPOOL_STATIC_SIZE(SYSINT_STATIC_OBJECTS, sizeof(SysIntObject))];
MemPoolHandle s_objects = RTS_INVALID_HANDLE;
RTS_UI32 s_useMapping = 0;
// Serialises the operations on objects (open, close, enable, disable, register, unregister);
// the interrupt threads take it only when they end after a handler stopped them (below).
std::recursive_mutex s_lock;

// Threads that were stopped (disconnected) and have not ended yet, per object; guarded by s_lock,
// signalled by s_threadEnded. A stopper counts until its stop has returned; a thread that a
// handler of its own stopped counts until it returns.
std::unordered_map<const SysIntObject*, RTS_UI32> s_ending;
std::condition_variable_any s_threadEnded;
// Longer than a stop can take: a join, then the end by force (SysIntStopThread_).
constexpr auto kEndingWait = std::chrono::seconds(5);

// The object whose interrupt thread this is (none on other threads), and whether one of its
// handlers stopped it.
thread_local const SysIntObject* t_object = nullptr;
thread_local bool t_stoppedByHandler = false;

bool IsInvalid(SysIntHandle h) { return h == RTS_INVALID_HANDLE || h == nullptr; }

// The object behind a handle when it is an open object (a handle may come from IEC code).
SysIntObject* ObjectOf(SysIntHandle h) {
    if (IsInvalid(h) || s_objects == RTS_INVALID_HANDLE) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    for (void* block = MemPoolGetFirstBlock(s_objects, &result); block != nullptr && result == ERR_OK;
         block = MemPoolGetNextBlock(s_objects, block, &result)) {
        if (block == h) return static_cast<SysIntObject*>(block);
    }
    return nullptr;
}

RTS_UI32 LoadStop(const SysIntControl* control) { return __atomic_load_n(&control->ulStop, __ATOMIC_ACQUIRE); }

bool IsRemoved(void* block) {
    const auto* header = reinterpret_cast<const MemPoolBlockHeader*>(static_cast<RTS_UI8*>(block) -
                                                                     MEMPOOL_BLOCK_HEADER_SIZE);
    return (__atomic_load_n(&header->ulFlags, __ATOMIC_ACQUIRE) & MEMPOOL_BLOCK_REMOVE_PENDING) != 0;
}

void CallHandlers(SysIntObject* object) {
    const MemPoolHandle pool = object->hHandlerPool;
    MemPoolAddRef_LF(pool);
    RTS_RESULT result = ERR_FAILED;
    for (void* block = MemPoolGetFirstBlock(pool, &result); block != nullptr && result == ERR_OK;
         block = MemPoolGetNextBlock(pool, block, &result)) {
        if (IsRemoved(block)) continue;
        auto* entry = static_cast<SysIntHandlerEntry*>(block);
        const RTS_UI32 kind = __atomic_load_n(&entry->ulKind, __ATOMIC_ACQUIRE);
        const RTS_UINTPTR callback = __atomic_load_n(&entry->callback, __ATOMIC_ACQUIRE);
        if (callback == kNoCallback || callback == 0) continue;
        if (kind == SYSINT_HANDLER_IEC) {
            SysIntIecHandlerParam param{0, entry->ulParam};
            SysCpuCallIecFuncWithParams(reinterpret_cast<RTS_VOID_FCTPTR>(callback), &param, sizeof(param));
        } else if (kind == SYSINT_HANDLER_NATIVE) {
            reinterpret_cast<PF_SYSINT_HANDLER>(callback)(entry->ulParam);
        }
    }
    MemPoolReleaseRef_LF(pool);
    // Entries unregistered during the walk go back now, unless another walk still runs.
    MemPoolReleaseBlocks(pool, 1, nullptr);
}

void MarkEnded(const SysIntObject* object) {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    auto it = s_ending.find(object);
    if (it != s_ending.end() && --it->second == 0) s_ending.erase(it);
    s_threadEnded.notify_all();
}

// Waits (without the lock) until no stopped thread of the object runs any more. False when the
// caller is that thread itself, or the thread does not end in time.
bool WaitForEndingThreads(const SysIntObject* object, std::unique_lock<std::recursive_mutex>& lock) {
    if (s_ending.count(object) == 0) return true;
    if (t_object == object) return false;
    return s_threadEnded.wait_for(lock, kEndingWait, [object] { return s_ending.count(object) == 0; });
}

// Waits for the interrupt and calls the handlers until the object's thread is stopped.
void ServeInterrupts(SysIntObject* object) {
    SysIntControl* control = object->pControl;
    RTS_UI32 doneBeforeWait = 0;
    RTS_UI32 failures = 0;
    while (LoadStop(control) == 0) {
        RTS_UI32 status = ERR_FAILED;
        if (!sysint::SysIntWait_(object, s_useMapping, doneBeforeWait, &status) || status != 0) {
            // A wait that keeps failing must not take the processor at the highest priority.
            if (LoadStop(control) != 0) break;
            if (failures++ == 0) {
                LogAdd(STD_LOGGER, CMPID_SysInt, LOG_ERROR, status, 4, "Waiting for interrupt %u failed (%u)",
                       object->ulInterrupt, status);
            }
            if (failures >= SYSINT_MAX_WAIT_FAILURES) {
                LogAdd(STD_LOGGER, CMPID_SysInt, LOG_ERROR, status, 5,
                       "Interrupt %u: the wait failed %u times in a row, its thread ends", object->ulInterrupt,
                       failures);
                break;
            }
            sysint::SysIntSleepAfterFailedWait_();
            continue;
        }
        failures = 0;
        if (LoadStop(control) != 0) break;
        CallHandlers(object);
        // The next wait acknowledges this interrupt first.
        doneBeforeWait = 1;
    }
}

void InterruptThread(void* pArg) {
    auto* object = static_cast<SysIntObject*>(pArg);
    if (object == nullptr || object->pControl == nullptr) return;
    t_object = object;
    ServeInterrupts(object);
    t_object = nullptr;
    if (t_stoppedByHandler) {
        t_stoppedByHandler = false;
        MarkEnded(object);
    }
}

// Disconnects an enabled interrupt and hands out its thread (to be stopped outside the lock with
// StopThread: the thread may be in a handler that waits for the lock). The driver's status on
// refusal.
RTS_RESULT Disconnect(SysIntObject* object, RTS_HANDLE* phThread) {
    *phThread = RTS_INVALID_HANDLE;
    RTS_UI32 status = ERR_FAILED;
    if (!sysint::SysIntDisconnect_(object, s_useMapping, &status)) return status;
    *phThread = object->pControl->hThread;
    object->pControl->hThread = RTS_INVALID_HANDLE;
    if (*phThread != RTS_INVALID_HANDLE) ++s_ending[object];
    return ERR_OK;
}

// Stops a thread that Disconnect handed out. A thread that one of its own handlers stopped runs
// on until its handlers have returned, and marks its end itself. False when the thread could be
// neither joined nor ended by force: it may still walk the object's handlers, so the object
// stays counted as having a thread that is ending (every wait for it runs out, and refuses).
bool StopThread(const SysIntObject* object, RTS_HANDLE thread) {
    if (thread == RTS_INVALID_HANDLE) return true;
    const bool own = t_object == object;
    const bool ended = sysint::SysIntStopThread_(thread);
    if (own) {
        t_stoppedByHandler = true;
    } else if (ended) {
        MarkEnded(object);
    } else {
        LogAdd(STD_LOGGER, CMPID_SysInt, LOG_ERROR, ERR_FAILED, 0,
               "The thread of interrupt %u could not be ended; what it uses is kept", object->ulInterrupt);
    }
    return ended || own;
}

bool Enabled(const SysIntObject* object) { return object->pControl->hThread != RTS_INVALID_HANDLE; }

}  // namespace

SysIntHandle SysIntOpen(RTS_UI32 ulInterrupt, SysIntDescription* pIntDescription, RTS_RESULT* pResult) {
    const bool shifted = pIntDescription != nullptr && pIntDescription->ulBusType == SYSINT_BUS_TYPE_OFFSET_16;
    // A shifted number that does not fit would wrap onto another line.
    if (shifted && ulInterrupt > ~RTS_UI32{0} - SYSINT_BUS_OFFSET) {
        LogAdd(STD_LOGGER, CMPID_SysInt, LOG_WARNING, ERR_PARAMETER, 6,
               "Interrupt %u of bus type %u is out of range", ulInterrupt, SYSINT_BUS_TYPE_OFFSET_16);
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    RTS_RESULT result = ERR_FAILED;
    if (s_objects == RTS_INVALID_HANDLE) {
        RTS_I32 mapping = 0;
        SettgGetIntValue(SYSINT_SETTINGS_SECTION, SYSINT_KEY_USE_SYSINTR_MAPPING, &mapping, 0, 0);
        s_useMapping = static_cast<RTS_UI32>(mapping);
        s_objects = MemPoolCreateStatic(sizeof(SysIntObject), sizeof(s_objectMemory), s_objectMemory, &result);
        if (result != ERR_OK) {
            s_objects = RTS_INVALID_HANDLE;
            RtsSetResult(pResult, result);
            return RTS_INVALID_HANDLE;
        }
    }
    auto* object = static_cast<SysIntObject*>(MemPoolGetBlock(s_objects, &result));
    if (object == nullptr) {
        result = MemPoolExtendDynamic(s_objects, kOwner, 1);
        if (result != ERR_OK) {
            RtsSetResult(pResult, result);
            return RTS_INVALID_HANDLE;
        }
        object = static_cast<SysIntObject*>(MemPoolGetBlock(s_objects, &result));
        if (object == nullptr) {
            RtsSetResult(pResult, result);
            return RTS_INVALID_HANDLE;
        }
    }
    object->hHandlerPool = MemPoolCreateDynamic(kOwner, 1, sizeof(SysIntHandlerEntry), &result);
    if (result != ERR_OK || object->hHandlerPool == RTS_INVALID_HANDLE) {
        MemPoolPutBlock(object);
        RtsSetResult(pResult, result != ERR_OK ? result : ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    object->pControl = static_cast<SysIntControl*>(SysMemAllocData(kOwner, sizeof(SysIntControl), &result));
    if (object->pControl == nullptr) {
        MemPoolDelete(object->hHandlerPool, kOwner);
        MemPoolPutBlock(object);
        RtsSetResult(pResult, result != ERR_OK ? result : ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    object->pControl->hThread = RTS_INVALID_HANDLE;
    object->ulInterrupt = shifted ? ulInterrupt + SYSINT_BUS_OFFSET : ulInterrupt;
    object->ulReserved = 0;
    if (MemPoolAddUsedBlock(object) != ERR_OK) {
        MemPoolDelete(object->hHandlerPool, kOwner);
        SysMemFreeData(kOwner, object->pControl);
        MemPoolPutBlock(object);
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return object;
}

SysIntHandle SysIntOpenByName(char* /*pszName*/, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
    return RTS_INVALID_HANDLE;
}

RTS_RESULT SysIntClose(SysIntHandle hInt) {
    if (IsInvalid(hInt)) return ERR_PARAMETER;
    SysIntObject* object = nullptr;
    RTS_HANDLE thread = RTS_INVALID_HANDLE;
    {
        std::unique_lock<std::recursive_mutex> lock(s_lock);
        object = ObjectOf(hInt);
        if (object == nullptr) return ERR_PARAMETER;
        // Its own handler cannot close it: the walk would run on in freed memory.
        if (t_object == object) return ERR_FAILED;
        // Nor may a thread that another task is stopping still walk it.
        if (!WaitForEndingThreads(object, lock)) return ERR_FAILED;
        object = ObjectOf(hInt);  // it may have been closed meanwhile
        if (object == nullptr) return ERR_PARAMETER;
        // Disabled first: the thread must not outlive the records it uses.
        if (Enabled(object) && Disconnect(object, &thread) != ERR_OK) return ERR_FAILED;
        MemPoolRemoveUsedBlock(object);
    }
    // A thread that still runs walks the handlers and reads the control record: they stay, and
    // the object with them (its handle is gone already).
    if (!StopThread(object, thread)) return ERR_FAILED;

    std::lock_guard<std::recursive_mutex> guard(s_lock);
    MemPoolReleaseBlocks(object->hHandlerPool, 1, nullptr);
    MemPoolDelete(object->hHandlerPool, kOwner);
    object->hHandlerPool = RTS_INVALID_HANDLE;
    SysMemFreeData(kOwner, object->pControl);
    object->pControl = nullptr;
    object->ulInterrupt = 0xFFFFFFFFu;
    MemPoolPutBlock(object);
    return ERR_OK;
}

RTS_RESULT SysIntEnable(SysIntHandle hInt) {
    if (IsInvalid(hInt)) return ERR_PARAMETER;
    std::unique_lock<std::recursive_mutex> lock(s_lock);
    SysIntObject* object = ObjectOf(hInt);
    if (object == nullptr) return ERR_PARAMETER;
    // A thread of an earlier enable that is still ending reads the stop mark that a new thread
    // starts with cleared: it must be gone first.
    if (!WaitForEndingThreads(object, lock)) return ERR_FAILED;
    object = ObjectOf(hInt);
    if (object == nullptr) return ERR_PARAMETER;
    SysIntControl* control = object->pControl;
    const bool running = Enabled(object);
    __atomic_store_n(&control->ulStop, 0u, __ATOMIC_RELEASE);
    RTS_UI32 status = ERR_FAILED;
    if (!sysint::SysIntConnect_(object, s_useMapping, &status)) {
        // A thread already running for this interrupt keeps running.
        if (!running) control->hThread = RTS_INVALID_HANDLE;
        return status;
    }
    RTS_HANDLE thread = sysint::SysIntCreateThread_(&InterruptThread, object);
    if (thread == nullptr) {
        sysint::SysIntDisconnect_(object, s_useMapping, &status);
        control->hThread = RTS_INVALID_HANDLE;
        return ERR_FAILED;
    }
    control->hThread = thread;
    if (sysint::SysIntResumeThread_(thread) != ERR_OK) {
        sysint::SysIntDisconnect_(object, s_useMapping, &status);
        control->hThread = RTS_INVALID_HANDLE;
        sysint::SysIntStopThread_(thread);
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT SysIntDisable(SysIntHandle hInt) {
    if (IsInvalid(hInt)) return ERR_PARAMETER;
    SysIntObject* object = nullptr;
    RTS_HANDLE thread = RTS_INVALID_HANDLE;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        object = ObjectOf(hInt);
        if (object == nullptr) return ERR_PARAMETER;
        // The driver disables the interrupt, sets stop and wakes the thread, which then ends.
        const RTS_RESULT result = Disconnect(object, &thread);
        if (result != ERR_OK) return result;
    }
    StopThread(object, thread);
    return ERR_OK;
}

RTS_RESULT SysIntRegister(SysIntHandle hInt, RTS_UI32 ulKind, void* pCallback, RTS_UI32 ulParam) {
    if (IsInvalid(hInt) || pCallback == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    SysIntObject* object = ObjectOf(hInt);
    if (object == nullptr) return ERR_PARAMETER;
    const RTS_UINTPTR callback = ulKind == SYSINT_HANDLER_IEC ? *static_cast<const RTS_UINTPTR*>(pCallback)
                                                               : reinterpret_cast<RTS_UINTPTR>(pCallback);
    RTS_RESULT result = ERR_FAILED;
    MemPoolReleaseBlocks(object->hHandlerPool, 1, nullptr);
    auto* entry = static_cast<SysIntHandlerEntry*>(MemPoolGetBlock2(object->hHandlerPool, 1, kOwner, &result));
    if (entry == nullptr) return result;
    entry->callback = callback;
    entry->ulKind = ulKind;
    entry->ulParam = ulParam;
    // Appended: the handlers run in the order of their registration.
    if (MemPoolAppendUsedBlock(entry) != ERR_OK) {
        MemPoolPutBlock(entry);
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT SysIntUnregister(SysIntHandle hInt, void* pCallback) {
    if (IsInvalid(hInt) || pCallback == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    SysIntObject* object = ObjectOf(hInt);
    if (object == nullptr) return ERR_PARAMETER;
    const MemPoolHandle pool = object->hHandlerPool;
    const RTS_UINTPTR wanted = reinterpret_cast<RTS_UINTPTR>(pCallback);
    RTS_RESULT result = ERR_FAILED;
    for (void* block = MemPoolGetFirstBlock(pool, &result); block != nullptr && result == ERR_OK;
         block = MemPoolGetNextBlock(pool, block, &result)) {
        auto* entry = static_cast<SysIntHandlerEntry*>(block);
        if (IsRemoved(block) || entry->ulKind == SYSINT_HANDLER_NONE || entry->callback != wanted) continue;
        __atomic_store_n(&entry->ulKind, SYSINT_HANDLER_NONE, __ATOMIC_RELEASE);
        __atomic_store_n(&entry->callback, kNoCallback, __ATOMIC_RELEASE);
        const RTS_RESULT removed = MemPoolRemoveUsedBlock_LF(entry);
        if (removed == ERR_OK) {
            MemPoolPutBlock(entry);
        } else if (removed != ERR_PENDING) {
            return ERR_FAILED;
        }
        // Pending: a walk runs; the entry is marked and goes back after it.
        return ERR_OK;
    }
    return ERR_NO_OBJECT;
}

RTS_RESULT SysIntEnableAll(RTS_UI32) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SysIntDisableAll(RTS_UI32) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SysIntLevel(void) { return ERR_NOT_IMPLEMENTED; }

// --- IEC functions -----------------------------------------------------------------------------

namespace {

// The handler slot of an instance: the second entry of the function table its first word names.
void* InstanceHandlerSlot(void* pInstance) {
    void** table = *static_cast<void***>(pInstance);
    return table != nullptr ? &table[1] : nullptr;
}

// Closing fails while the interrupt's own handler runs: the handle stays then.
RTS_RESULT CloseInterrupt(void* pObject, RTS_UI32 /*kind*/, bool* pKeep) {
    const RTS_RESULT result = SysIntClose(pObject);
    *pKeep = result == ERR_FAILED;
    return result;
}

// The interrupts that IEC code opened, by id: a closed, foreign or zero handle is refused and
// logged, never reaches an interrupt of the runtime or one opened since in the same record.
pal::HandleTable s_iecInterrupts({CMPID_SysInt, "open interrupt", ERR_PARAMETER, ERR_PARAMETER, CloseInterrupt},
                                 LogAdd);

}  // namespace

SysIntHandle sysint::testing::IecInterrupt(SysIntHandle hInt) {
    pal::HandleUse use(s_iecInterrupts, "test", hInt);
    return use ? use.native() : RTS_INVALID_HANDLE;
}

extern "C" {

void sysintopen(sysintopen_struct* p) {
    p->SysIntOpen = s_iecInterrupts.AddNative(SysIntOpen(p->ulInterrupt, p->pIntDescription, p->pResult), p->pResult);
}
void sysintopenbyname(sysintopenbyname_struct* p) {
    p->SysIntOpenByName = s_iecInterrupts.AddNative(SysIntOpenByName(p->pszName, p->pResult), p->pResult);
}
// An interrupt that cannot be closed (from its own handler) keeps its handle.
void sysintclose(sysintclose_struct* p) {
    pal::HandleUse use(s_iecInterrupts, "sysintclose", p->hInt);
    p->SysIntClose = use.Close(pal::HandleUse::Busy::Defer);
}
void sysintenable(sysintenable_struct* p) {
    pal::HandleUse use(s_iecInterrupts, "sysintenable", p->hInt);
    p->SysIntEnable = use ? SysIntEnable(use.native()) : use.refusal();
}
void sysintdisable(sysintdisable_struct* p) {
    pal::HandleUse use(s_iecInterrupts, "sysintdisable", p->hInt);
    p->SysIntDisable = use ? SysIntDisable(use.native()) : use.refusal();
}
void sysintregister(sysintregister_struct* p) {
    pal::HandleUse use(s_iecInterrupts, "sysintregister", p->hInt);
    p->SysIntRegister = use ? SysIntRegister(use.native(), SYSINT_HANDLER_IEC, p->pfCallback, p->ulParam) : use.refusal();
}
void sysintunregister(sysintunregister_struct* p) {
    if (p->pfCallback == nullptr) {
        p->SysIntUnregister = ERR_PARAMETER;
        return;
    }
    pal::HandleUse use(s_iecInterrupts, "sysintunregister", p->hInt);
    // The value that sysintregister stored: the word pfCallback points to.
    p->SysIntUnregister = use ? SysIntUnregister(use.native(), *static_cast<void**>(p->pfCallback)) : use.refusal();
}
void sysintregisterinstance(sysintregisterinstance_struct* p) {
    if (p->ulTypeId != SYSINT_INSTANCE_TYPE_ID) {
        p->SysIntRegisterInstance = ERR_FAILED;
        return;
    }
    pal::HandleUse use(s_iecInterrupts, "sysintregisterinstance", p->hInt);
    void* slot = p->pInstance != nullptr ? InstanceHandlerSlot(p->pInstance) : nullptr;
    if (!use) {
        p->SysIntRegisterInstance = use.refusal();
        return;
    }
    p->SysIntRegisterInstance =
        slot != nullptr ? SysIntRegister(use.native(), SYSINT_HANDLER_IEC, slot, p->ulParam) : ERR_PARAMETER;
}
void sysintunregisterinstance(sysintunregisterinstance_struct* p) {
    pal::HandleUse use(s_iecInterrupts, "sysintunregisterinstance", p->hInt);
    if (!use) {
        p->SysIntUnregisterInstance = use.refusal();
        return;
    }
    void* slot = p->pInstance != nullptr ? InstanceHandlerSlot(p->pInstance) : nullptr;
    p->SysIntUnregisterInstance = slot != nullptr ? SysIntUnregister(use.native(), *static_cast<void**>(slot)) : ERR_PARAMETER;
}
void sysintenableall(sysintenableall_struct* p) { p->SysIntEnableAll = SysIntEnableAll(p->ulParam); }
void sysintdisableall(sysintdisableall_struct* p) { p->SysIntDisableAll = SysIntDisableAll(p->ulParam); }
void sysintlevel(sysintlevel_struct* p) { p->SysIntLevel = SysIntLevel(); }

}  // extern "C"

// --- component frame ---------------------------------------------------------------------------

namespace {

// Interrupts still enabled at the end are disabled, so that no thread waits on in the driver
// once the component's device handle is gone.
void DisableAll() {
    std::vector<std::pair<const SysIntObject*, RTS_HANDLE>> threads;
    {
        std::lock_guard<std::recursive_mutex> guard(s_lock);
        if (s_objects == RTS_INVALID_HANDLE) return;
        RTS_RESULT result = ERR_FAILED;
        for (void* block = MemPoolGetFirstBlock(s_objects, &result); block != nullptr && result == ERR_OK;
             block = MemPoolGetNextBlock(s_objects, block, &result)) {
            auto* object = static_cast<SysIntObject*>(block);
            RTS_HANDLE thread = RTS_INVALID_HANDLE;
            if (Enabled(object) && Disconnect(object, &thread) == ERR_OK) threads.emplace_back(object, thread);
        }
    }
    for (const auto& [object, thread] : threads) StopThread(object, thread);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_PREINIT: return sysint::SysIntOpenDevice_();
        case CH_POSTEXIT:
            s_iecInterrupts.Clear();
            DisableAll();
            return sysint::SysIntCloseDevice_();
        default: return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(sysintopen, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintopenbyname, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintclose, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintenable, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintdisable, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintregister, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintunregister, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintregisterinstance, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintunregisterinstance, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintenableall, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintdisableall, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_ROW(sysintlevel, 0, SYSINT_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysIntOpen, 0, 0),       RTS_EXPORT_ROW(SysIntOpenByName, 0, 0),
    RTS_EXPORT_ROW(SysIntClose, 0, 0),      RTS_EXPORT_ROW(SysIntEnable, 0, 0),
    RTS_EXPORT_ROW(SysIntDisable, 0, 0),    RTS_EXPORT_ROW(SysIntRegister, 0, 0),
    RTS_EXPORT_ROW(SysIntUnregister, 0, 0), RTS_EXPORT_ROW(SysIntEnableAll, 0, 0),
    RTS_EXPORT_ROW(SysIntDisableAll, 0, 0), RTS_EXPORT_ROW(SysIntLevel, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysInt; }

}  // namespace

extern "C" RTS_RESULT SysInt__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysInt, ExportFunctions, GetVersion, HookFunction});
}
