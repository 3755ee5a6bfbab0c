// The registry of service groups: one entry per group in a static pool. The used list is
// changed and searched only under the pool's lock; a call of an entry's function is counted in
// its nInUse, which is raised under that lock, so that an entry taken off the list is not
// reused while a request still runs in it.
#include "CmpSrvInternal.h"
#include "CmpSrvTestHooks.h"

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "PalTime.h"

#include <atomic>

namespace srv {

namespace {

alignas(8) RTS_UI8 s_registryMemory[MEMPOOL_STATIC_SIZE(SRV_MAX_SERVICE_GROUPS, sizeof(ServiceHandlerEntry))];
std::atomic<RTS_HANDLE> s_hRegistry{RTS_INVALID_HANDLE};

// How long unregistering waits for calls in progress before it leaves the entry unused.
constexpr RTS_UI32 kUnregisterWaitMs = 5000;
std::atomic<RTS_UI32> s_unregisterWaitMs{kUnregisterWaitMs};
std::atomic<testing::HandlerGate> s_handlerGate{nullptr};

std::atomic_ref<RTS_I32> InUse(ServiceHandlerEntry* entry) { return std::atomic_ref<RTS_I32>(entry->nInUse); }

class RegistryLock {
public:
    explicit RegistryLock(RTS_HANDLE pool) : pool_(pool) { MemPoolLock(pool_); }
    ~RegistryLock() { MemPoolUnlock(pool_); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    RTS_HANDLE pool_;
};

// Caller holds the registry lock.
template <typename Match>
ServiceHandlerEntry* FindLocked(RTS_HANDLE pool, Match match) {
    for (void* block = MemPoolGetFirstBlock(pool, nullptr); block != nullptr;
         block = MemPoolGetNextBlock(pool, block, nullptr)) {
        auto* entry = static_cast<ServiceHandlerEntry*>(block);
        if (match(*entry)) return entry;
    }
    return nullptr;
}

// A new entry at the front of the used list; caller holds the registry lock.
RTS_RESULT AddLocked(RTS_HANDLE pool, RTS_UI32 group, PFServiceHandler handler, PFServiceHandler3 handler3,
                     RTS_HANDLE hEvent) {
    auto* entry = static_cast<ServiceHandlerEntry*>(MemPoolGetBlock(pool, nullptr));
    if (entry == nullptr) return ERR_NO_MEMORY;
    entry->ulServiceGroup = group;
    entry->pfHandler = handler;
    entry->pfHandler3 = handler3;
    entry->hEvent = hEvent;
    entry->nInUse = 0;
    MemPoolAddUsedBlock(entry);
    return ERR_OK;
}

RTS_RESULT Register(RTS_UI32 group, PFServiceHandler handler, PFServiceHandler3 handler3) {
    RTS_HANDLE pool = s_hRegistry.load();
    if (pool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    if (handler == nullptr && handler3 == nullptr) return ERR_PARAMETER;
    // Look-up and insertion under one lock: two owners of a group cannot both get in.
    RegistryLock lock(pool);
    if (FindLocked(pool, [&](const ServiceHandlerEntry& e) { return e.ulServiceGroup == group; }) != nullptr) {
        return ERR_DUPLICATE;
    }
    return AddLocked(pool, group, handler, handler3, RTS_INVALID_HANDLE);
}

// An entry that is off the list goes back to the pool once no call runs in it any more: true.
// After the wait it is left alone, neither listed nor reused: false, and a call still runs in
// the handler (its owner must keep what the handler uses).
bool RetireEntry(ServiceHandlerEntry* entry) {
    const RTS_UI32 start = pal::TickMs();
    const RTS_UI32 wait = s_unregisterWaitMs.load();
    while (InUse(entry).load() > 0 && pal::TickMs() - start < wait) pal::SleepMs(1);
    if (InUse(entry).load() == 0) {
        MemPoolPutBlock(entry);
        return true;
    }
    LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_WARNING, ERR_TIMEOUT, 0,
           "Service group %u still in use after unregistering, entry not reused", entry->ulServiceGroup);
    return false;
}

}  // namespace

RTS_RESULT RegistryCreate() {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE pool = MemPoolCreateStatic(sizeof(ServiceHandlerEntry), sizeof(s_registryMemory), s_registryMemory,
                                          &result);
    s_hRegistry.store(result == ERR_OK ? pool : RTS_INVALID_HANDLE);
    return result;
}

void RegistryDropEventEntries() {
    RTS_HANDLE pool = s_hRegistry.load();
    if (pool == RTS_INVALID_HANDLE) return;
    for (;;) {
        ServiceHandlerEntry* entry = nullptr;
        RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
        {
            RegistryLock lock(pool);
            entry = FindLocked(pool, [](const ServiceHandlerEntry& e) { return e.hEvent != RTS_INVALID_HANDLE; });
            if (entry == nullptr) return;
            hEvent = entry->hEvent;
            MemPoolRemoveUsedBlock(entry);
        }
        // A call that still runs may still post the event: it stays with the entry.
        if (RetireEntry(entry)) EventDelete(hEvent);
    }
}

void RegistryDelete() {
    RTS_HANDLE pool = s_hRegistry.exchange(RTS_INVALID_HANDLE);
    if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, kCmpName);
}

RTS_HANDLE RegistryHandle() { return s_hRegistry.load(); }

EntryRef AcquireEntry(RTS_UI32 ulServiceGroup) {
    EntryRef ref;
    RTS_HANDLE pool = s_hRegistry.load();
    if (pool == RTS_INVALID_HANDLE) return ref;
    RegistryLock lock(pool);
    ServiceHandlerEntry* entry =
        FindLocked(pool, [&](const ServiceHandlerEntry& e) { return e.ulServiceGroup == ulServiceGroup; });
    if (entry == nullptr) return ref;
    InUse(entry).fetch_add(1);
    ref.entry = entry;
    ref.pfHandler = entry->pfHandler;
    ref.pfHandler3 = entry->pfHandler3;
    ref.hEvent = entry->hEvent;
    return ref;
}

void PassHandlerGate(const EntryRef& ref) {
    if (testing::HandlerGate gate = s_handlerGate.load()) gate(ref.entry->ulServiceGroup);
}

void ReleaseEntry(const EntryRef& ref) {
    if (ref.entry != nullptr) InUse(ref.entry).fetch_sub(1);
}

void HandleEventOpened(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    const auto* opened = static_cast<const EventOpenedParameter*>(pEventParam->pParameter);
    if (opened->cmpIdProvider != CMPID_CmpSrv) return;
    RTS_HANDLE pool = s_hRegistry.load();
    if (pool == RTS_INVALID_HANDLE) return;
    const RTS_UI32 group = opened->ulEventId;
    RegistryLock lock(pool);
    if (FindLocked(pool, [&](const ServiceHandlerEntry& e) { return e.ulServiceGroup == group; }) != nullptr) return;
    RTS_RESULT result = ERR_FAILED;
    // One consumer serves the group.
    RTS_HANDLE hEvent = EventCreate2(group, CMPID_CmpSrv, 1, &result);
    if (hEvent == RTS_INVALID_HANDLE) {
        // Without its event the group stays unserved: its requests get ERR_NO_SERVICE_GROUP.
        LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_WARNING, result, 0, "Event for service group %u could not be created",
               group);
        return;
    }
    if (AddLocked(pool, group, nullptr, nullptr, hEvent) != ERR_OK) {
        EventDelete(hEvent);
        LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_ERROR, ERR_NO_MEMORY, 0,
               "No registry entry left for the event-served service group %u", group);
    }
}

}  // namespace srv

using namespace srv;

RTS_RESULT ServerRegisterServiceHandler(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler) {
    return Register(ulServiceGroup, pfHandler, nullptr);
}

RTS_RESULT ServerRegisterServiceHandler2(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler) {
    return Register(ulServiceGroup, pfHandler, nullptr);
}

RTS_RESULT ServerRegisterServiceHandler3(RTS_UI32 ulServiceGroup, PFServiceHandler3 pfHandler3) {
    return Register(ulServiceGroup, nullptr, pfHandler3);
}

RTS_RESULT ServerUnRegisterServiceHandler(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler) {
    RTS_HANDLE pool = s_hRegistry.load();
    if (pool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    if (pfHandler == nullptr) return ERR_PARAMETER;
    ServiceHandlerEntry* entry = nullptr;
    {
        RegistryLock lock(pool);
        entry = FindLocked(pool, [&](const ServiceHandlerEntry& e) {
            return e.ulServiceGroup == ulServiceGroup &&
                   (e.pfHandler == pfHandler ||
                    reinterpret_cast<RTS_VOID_FCTPTR>(e.pfHandler3) == reinterpret_cast<RTS_VOID_FCTPTR>(pfHandler));
        });
        if (entry == nullptr) return ERR_PARAMETER;
        MemPoolRemoveUsedBlock(entry);
    }
    return RetireEntry(entry) ? ERR_OK : ERR_TIMEOUT;
}

namespace srv::testing {

void SetHandlerGate(HandlerGate gate) { s_handlerGate.store(gate); }

void SetUnregisterWaitMs(RTS_UI32 ulWaitMs) { s_unregisterWaitMs.store(ulWaitMs != 0 ? ulWaitMs : kUnregisterWaitMs); }

}  // namespace srv::testing
