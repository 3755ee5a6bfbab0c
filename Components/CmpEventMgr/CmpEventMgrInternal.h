// What the source files of the event manager share: the records, the four pools, handle
// validation and the calls of callbacks.
#pragma once

#include "CmpEventMgrItf.h"

#include "CmpMemPoolItf.h"
#include "IecOutsideCall.h"

#include <atomic>

namespace eventmgr {

inline constexpr const char* kCmpName = "CmpEventMgr";

// Callback record flags.
inline constexpr RTS_UI32 CB_FLAG_IEC = 0x1;
inline constexpr RTS_UI32 CB_FLAG_REMOVE_PENDING = 0x4;

// One block of the shared callback pool, linked into the callback list of its event.
struct EventCallbackRecord {
    ICmpEventCallback* pICallback;
    PFEVENTCALLBACKFUNCTION pfCallback;  // for an IEC function: the cell holding its code address
    void* pUserParameter;
    RTS_UI32 Flags;
    RTS_HANDLE hApplication;  // IEC callbacks: the application whose memory holds the callback
    RTS_I32 ActiveCalls;
};

// The callback list is a pool in the record's own memory, used only for its used list and lock.
inline constexpr RTS_SIZE kListMemorySize = MEMPOOL_HEADER_SIZE + 8;

// One block of the event pool or of the wildcard pool; its address is the event handle.
struct EventRecord {
    RTS_UI32 EventId;
    MemPoolHandle hCallbackList;  // RTS_INVALID_HANDLE once the event is deleted
    alignas(8) RTS_UI8 ListMemory[kListMemorySize];
    RTS_UI32 CmpIdProvider;
    RTS_I32 MaxCallbacks;       // -1: no limit
    RTS_UI32 NumCallbacks;      // including those whose removal is pending
    RTS_I32 PendingRemovals;    // callback records marked for removal and not yet returned
    RTS_UI32 Flags;             // EVENT_CREATE_FLAG_NO_IEC, EVENT_CREATE_FLAG_PROTECT
    // Posts walking the callback list outside CmpMemPool's CH_PREINIT .. CH_POSTEXIT, where
    // lock-free readers of the pools are not counted and a callback may still remove records of
    // the list it is called from; inside it the walk is a counted reader of the list.
    RTS_I32 Walkers;
    RTS_UI32 bDeletePending;    // EventDelete found a post running; reclaimed later
};

// The object that wraps an IEC interface reference (class 46).
struct IecWrapper {
    ObjectBase base;
    ICmpEventCallback itf;  // interface 37
    void* pInstance;        // the function block instance
    RTS_UINTPTR* pMethodCell;  // the method table word holding the first method's code address
};

struct Pools {
    std::atomic<MemPoolHandle> events{RTS_INVALID_HANDLE};
    std::atomic<MemPoolHandle> wildcards{RTS_INVALID_HANDLE};
    std::atomic<MemPoolHandle> callbacks{RTS_INVALID_HANDLE};
    std::atomic<MemPoolHandle> wrappers{RTS_INVALID_HANDLE};
};
Pools& P();

// Creates the four pools if they do not exist yet; ERR_OK or the first failure.
RTS_RESULT EnsurePools();
// Gives pools created before the locking window their locks.
void EnsurePoolLocks();
RTS_RESULT DeletePools();

// A returned block reads 0xAA in every byte.
inline bool IsReturnedList(MemPoolHandle h) {
    return reinterpret_cast<RTS_UINTPTR>(h) == static_cast<RTS_UINTPTR>(~static_cast<RTS_UINTPTR>(0)) / 0xFF * 0xAA;
}
inline bool IsLive(const EventRecord* ev) {
    return ev->hCallbackList != RTS_INVALID_HANDLE && !IsReturnedList(ev->hCallbackList) && ev->bDeletePending == 0;
}

// Holds the event pool's lock for a scope when it has one.
class PoolLock {
public:
    explicit PoolLock(MemPoolHandle pool);
    ~PoolLock();
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    MemPoolHandle pool_;
    bool locked_ = false;
};

// A handle checked against the event pool and the wildcard pool; the event pool's lock is held
// while it lives.
class Validated {
public:
    explicit Validated(RTS_HANDLE hEvent);
    ~Validated();
    Validated(const Validated&) = delete;
    Validated& operator=(const Validated&) = delete;
    EventRecord* get() const { return event_; }
    bool isWildcard() const { return wildcard_; }

private:
    EventRecord* event_ = nullptr;
    bool wildcard_ = false;
    bool locked_ = false;
};

// Walks a used list as a lock-free reader would: acquire loads of the links.
inline MemPoolBlockHeader* FirstHeader(MemPoolHandle list) {
    return __atomic_load_n(&static_cast<PoolHeader*>(list)->pUsedHead, __ATOMIC_ACQUIRE);
}
inline MemPoolBlockHeader* NextHeader(MemPoolBlockHeader* header) { return __atomic_load_n(&header->pNext, __ATOMIC_ACQUIRE); }
inline bool MarkedInList(const MemPoolBlockHeader* header) {
    return (__atomic_load_n(&header->ulFlags, __ATOMIC_ACQUIRE) & MEMPOOL_BLOCK_REMOVE_PENDING) != 0;
}
template <typename T>
T* BlockOf(MemPoolBlockHeader* header) {
    return reinterpret_cast<T*>(header + 1);
}
inline RTS_UI32 Flags(const EventCallbackRecord* rec) { return __atomic_load_n(&rec->Flags, __ATOMIC_ACQUIRE); }

// Unlinks and returns an event record, or marks it for the reclaim while posts are running.
RTS_RESULT RemoveEventRecord(EventRecord* ev);
// Events whose deletion was deferred; called without a reader reference of this thread.
void ReclaimDeletedEvents();
bool IsWildcardRecord(const EventRecord* ev);
// The ids an event record had when a handle was given for it: a post through that handle goes
// only to the same event, never to another one that took the record since.
struct EventIds {
    RTS_UI32 eventId;
    RTS_UI32 provider;
};
RTS_RESULT PostTo(EventRecord* ev, EventParameter* pEventParam, const EventIds* pExpected = nullptr);

// Calls every callback of the event whose id matches the posted one; wildcard events match by
// their 0xFFFF halves. True when a protected callback faulted.
bool CallList(EventRecord* ev, EventParameter* pEventParam, bool wildcard);
bool WildcardMatches(RTS_UI32 wildcardId, RTS_UI32 eventId);

// Removes a callback record (unregistration, retries, deletion); the caller holds the list's
// lock. With mayWait it waits up to 100 ms for running posts, so then it holds no lock that other
// events need (the event pool's lock). ERR_OK: unlinked and returned; otherwise the record stays
// marked (0x4) and is reclaimed later.
RTS_RESULT RemoveRecord(EventRecord* ev, EventCallbackRecord* rec, bool mayWait);
// Removes the marked records of one event; with mayWait as a removal by unregistration does.
void RetryPendingRemovals(EventRecord* ev, bool mayWait);
// In the comm cycle and at CH_EXIT3: marked records and events whose deletion was deferred.
void Reclaim();
void RequestReclaim();

// Release callbacks of the pools.
void ReleaseEventRecord(void* pBlock, void* pParameter);
void ReleaseCallbackRecord(void* pBlock, void* pParameter);

// The wrapper object of class 46.
ObjectBase* CreateWrapper(RTS_RESULT* pResult);
bool IsWrapperObject(ObjectBase* pObject);
// The method cell of an IEC callback (function cell or wrapper method cell), null for others.
const void* IecCellOf(const EventCallbackRecord* rec);

// Calls into IEC code from outside the IEC tasks (bound at ImportFunctions).
ieccall::OutsideCall& IecCall();
// Calls IEC code: task -1 (outside the IEC tasks: counted in the application, null for the one
// whose areas hold the code) or 0 (directly), the code address and its parameter record.
RTS_RESULT CallIecCode(RTS_INTPTR task, RTS_HANDLE hApplication, RTS_VOID_FCTPTR code, void* pParams, RTS_UI32 size);
// Runs the call of an IEC callback under exception protection; the exception code, 0 for none.
RTS_UI32 CallProtected(void (*call)(void*), void* context);

// The application manager's functions, found by name when the runtime has one.
typedef RTS_HANDLE (*PF_APP_GET_APPLICATION_BY_AREA_ADDRESS)(void* pAddress, RTS_RESULT* pResult);
typedef RTS_I32 (*PF_APP_HAS_ADDRESS2)(RTS_HANDLE hApplication, const void* pAddress, RTS_I32 bWithParents);
struct AppFunctions {
    std::atomic<PF_APP_GET_APPLICATION_BY_AREA_ADDRESS> getByAddress{nullptr};
    std::atomic<PF_APP_HAS_ADDRESS2> hasAddress{nullptr};
};
AppFunctions& App();
// Event 0x1000F of the application manager: removes the IEC callbacks of the exiting application.
void OnApplicationEvent(EventParameter* pEventParam);

// Posts one of the manager's own events when it exists.
void PostOwnEvent(RTS_UI32 eventId, RTS_UI32 aboutEventId, RTS_UI32 aboutProvider);

// The IEC open: refuses events that refuse IEC code.
RTS_HANDLE OpenEvent(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, bool fromIec, RTS_RESULT* pResult);

// Forgets the event and callback handles given to IEC code (the end of the runtime).
void ForgetIecHandles();

}  // namespace eventmgr
