// Events: the pools, creating, opening, closing and deleting events, handle validation.
#include "CmpEventMgrInternal.h"
#include "PalThread.h"

#include "CmpLogItf.h"

#include <cstring>
#include <mutex>

namespace eventmgr {
namespace {

// Static pool memory: 50 events, 1 wildcard event, 10 callback records, 5 wrapper objects.
alignas(16) unsigned char s_eventMemory[MEMPOOL_STATIC_SIZE(50, sizeof(EventRecord))];
alignas(16) unsigned char s_wildcardMemory[MEMPOOL_STATIC_SIZE(1, sizeof(EventRecord))];
alignas(16) unsigned char s_callbackMemory[MEMPOOL_STATIC_SIZE(10, sizeof(EventCallbackRecord))];
alignas(16) unsigned char s_wrapperMemory[MEMPOOL_STATIC_SIZE(5, sizeof(IecWrapper))];

// Creation and deletion of the pools (the pools guard everything else).
pal::CountedLock<std::mutex> s_poolsLock;

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

MemPoolHandle CreatePool(void* memory, RTS_SIZE memSize, RTS_SIZE blockSize, PF_MEMPOOL_RELEASE release,
                         RTS_RESULT* pResult) {
    MemPoolOptions options{MEMPOOL_FLAG_STATIC, release, blockSize, memSize, reinterpret_cast<RTS_UINTPTR>(memory)};
    return MemPoolCreate(&options, pResult);
}

bool IsWildcardRequest(RTS_UI32 eventId, RTS_UI32 provider) {
    return provider == EVENT_PROVIDER_ANY || eventId >= 0xFFFF0000u || EventGetEvent(eventId) == EVENT_HALF_ANY;
}

// A live event of the pool with these ids; the caller holds the event pool's lock.
EventRecord* FindIn(MemPoolHandle pool, RTS_UI32 eventId, RTS_UI32 provider) {
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    for (MemPoolBlockHeader* h = FirstHeader(pool); h != nullptr; h = NextHeader(h)) {
        auto* ev = BlockOf<EventRecord>(h);
        if (!MarkedInList(h) && IsLive(ev) && ev->EventId == eventId && ev->CmpIdProvider == provider) return ev;
    }
    return nullptr;
}

// A zeroed record from the pool with its callback list; null with the result on failure.
EventRecord* NewRecord(MemPoolHandle pool, RTS_UI32 eventId, RTS_UI32 provider, RTS_I32 maxCallbacks, RTS_UI32 flags,
                       RTS_RESULT* pResult) {
    auto* ev = static_cast<EventRecord*>(MemPoolGetBlock2(pool, 1, kCmpName, nullptr));
    if (ev == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    memset(ev, 0, sizeof(*ev));
    ev->EventId = eventId;
    ev->CmpIdProvider = provider;
    ev->MaxCallbacks = maxCallbacks;
    ev->Flags = flags;
    RTS_RESULT result = ERR_FAILED;
    ev->hCallbackList = MemPoolCreateStatic(0, sizeof(ev->ListMemory), ev->ListMemory, &result);
    if (result != ERR_OK) {
        MemPoolPutBlock(ev);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return ev;
}

// Pending posts anywhere; guards event records outside the pools' locking window.
std::atomic<RTS_I32> s_posts{0};

}  // namespace

bool IsWildcardRecord(const EventRecord* ev) {
    const auto* header = reinterpret_cast<const MemPoolBlockHeader*>(ev) - 1;
    return header->hPool == P().wildcards.load();
}

Pools& P() {
    static Pools pools;
    return pools;
}

RTS_RESULT EnsurePools() {
    Pools& p = P();
    if (p.events.load() != RTS_INVALID_HANDLE && p.wildcards.load() != RTS_INVALID_HANDLE &&
        p.callbacks.load() != RTS_INVALID_HANDLE && p.wrappers.load() != RTS_INVALID_HANDLE) {
        return ERR_OK;
    }
    std::lock_guard guard(s_poolsLock);
    RTS_RESULT first = ERR_OK;
    auto make = [&first](std::atomic<MemPoolHandle>& handle, void* memory, RTS_SIZE size, RTS_SIZE block,
                         PF_MEMPOOL_RELEASE release) {
        if (handle.load() != RTS_INVALID_HANDLE) return;
        RTS_RESULT result = ERR_FAILED;
        MemPoolHandle pool = CreatePool(memory, size, block, release, &result);
        if (result == ERR_OK) handle.store(pool);
        else if (first == ERR_OK) first = result;
    };
    make(p.events, s_eventMemory, sizeof(s_eventMemory), sizeof(EventRecord), ReleaseEventRecord);
    make(p.wildcards, s_wildcardMemory, sizeof(s_wildcardMemory), sizeof(EventRecord), ReleaseEventRecord);
    make(p.callbacks, s_callbackMemory, sizeof(s_callbackMemory), sizeof(EventCallbackRecord), ReleaseCallbackRecord);
    make(p.wrappers, s_wrapperMemory, sizeof(s_wrapperMemory), sizeof(IecWrapper), nullptr);
    return first;
}

void EnsurePoolLocks() {
    Pools& p = P();
    for (MemPoolHandle pool : {p.events.load(), p.wildcards.load(), p.callbacks.load(), p.wrappers.load()}) {
        if (pool != RTS_INVALID_HANDLE && MemPoolGetPCB(pool, nullptr)->hLock == RTS_INVALID_HANDLE) {
            MemPoolCreateSyncObject(pool);
        }
    }
    for (MemPoolHandle pool : {p.events.load(), p.wildcards.load()}) {
        if (pool == RTS_INVALID_HANDLE) continue;
        PoolLock guard(pool);
        for (MemPoolBlockHeader* h = FirstHeader(pool); h != nullptr; h = NextHeader(h)) {
            auto* ev = BlockOf<EventRecord>(h);
            if (IsLive(ev) && MemPoolGetPCB(ev->hCallbackList, nullptr)->hLock == RTS_INVALID_HANDLE) {
                MemPoolCreateSyncObject(ev->hCallbackList);
            }
        }
    }
}

RTS_RESULT DeletePools() {
    std::lock_guard guard(s_poolsLock);
    Pools& p = P();
    for (std::atomic<MemPoolHandle>* handle : {&p.events, &p.wildcards, &p.callbacks, &p.wrappers}) {
        MemPoolHandle pool = handle->exchange(RTS_INVALID_HANDLE);
        if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, kCmpName);
    }
    return ERR_OK;
}

PoolLock::PoolLock(MemPoolHandle pool) : pool_(pool) {
    locked_ = pool_ != RTS_INVALID_HANDLE && MemPoolLock(pool_) == ERR_OK;
}

PoolLock::~PoolLock() {
    if (locked_) MemPoolUnlock(pool_);
}

Validated::Validated(RTS_HANDLE hEvent) {
    MemPoolHandle events = P().events.load();
    if (hEvent == nullptr || hEvent == RTS_INVALID_HANDLE || events == RTS_INVALID_HANDLE) return;
    locked_ = MemPoolLock(events) == ERR_OK;
    // A successful check leaves the checked pool locked once more.
    if (MemPoolIsValidBlock(events, hEvent) == ERR_OK) {
        MemPoolUnlock(events);
        event_ = static_cast<EventRecord*>(hEvent);
        return;
    }
    MemPoolHandle wildcards = P().wildcards.load();
    if (wildcards != RTS_INVALID_HANDLE && MemPoolIsValidBlock(wildcards, hEvent) == ERR_OK) {
        MemPoolUnlock(wildcards);
        event_ = static_cast<EventRecord*>(hEvent);
        wildcard_ = true;
    }
}

Validated::~Validated() {
    if (locked_) MemPoolUnlock(P().events.load());
}

bool WildcardMatches(RTS_UI32 wildcardId, RTS_UI32 eventId) {
    const bool classMatches = EventGetClass(wildcardId) == EVENT_HALF_ANY || EventGetClass(wildcardId) == EventGetClass(eventId);
    const bool numberMatches = EventGetEvent(wildcardId) == EVENT_HALF_ANY || EventGetEvent(wildcardId) == EventGetEvent(eventId);
    return classMatches && numberMatches;
}

RTS_HANDLE OpenEvent(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, bool fromIec, RTS_RESULT* pResult) {
    // Events can be opened before CH_INIT of the event manager.
    if (EnsurePools() != ERR_OK) return Fail(pResult, ERR_NO_MEMORY);
    PostOwnEvent(EVT_EventMgrOpening, ulEventId, cmpIdProvider);
    Pools& p = P();
    PoolLock guard(p.events.load());
    EventRecord* ev = FindIn(p.events.load(), ulEventId, cmpIdProvider);
    if (ev == nullptr) ev = FindIn(p.wildcards.load(), ulEventId, cmpIdProvider);
    if (ev != nullptr) {
        if (fromIec && (ev->Flags & EVENT_CREATE_FLAG_NO_IEC)) return Fail(pResult, ERR_NOT_SUPPORTED);
        RtsSetResult(pResult, ERR_OK);
        return ev;
    }
    if (!IsWildcardRequest(ulEventId, cmpIdProvider)) return Fail(pResult, ERR_NO_OBJECT);
    RTS_RESULT result = ERR_FAILED;
    ev = NewRecord(p.wildcards.load(), ulEventId, cmpIdProvider, -1, 0, &result);
    if (ev == nullptr) return Fail(pResult, result);
    MemPoolAppendUsedBlock(ev);
    RtsSetResult(pResult, ERR_OK);
    return ev;
}

// Releases an event record: its callbacks, then its callback list.
void ReleaseEventRecord(void* pBlock, void* /*pParameter*/) {
    auto* ev = static_cast<EventRecord*>(pBlock);
    MemPoolHandle list = ev->hCallbackList;
    if (list == RTS_INVALID_HANDLE || IsReturnedList(list)) return;
    {
        // Removers of the list hold its lock.
        PoolLock guard(list);
        MemPoolBlockHeader* h = FirstHeader(list);
        while (h != nullptr) {
            MemPoolBlockHeader* next = NextHeader(h);
            RemoveRecord(ev, BlockOf<EventCallbackRecord>(h), true);
            h = next;
        }
    }
    // Records whose removal is still pending are reported as leaks.
    MemPoolDelete(list, kCmpName);
    ev->hCallbackList = RTS_INVALID_HANDLE;
}

// Unlinks and returns an event record, or marks it for the reclaim while posts are running. The
// record is marked deleted before anything looks at the posts: a post registers before it looks
// at the mark, so either it sees the mark or this sees the post (both fully ordered).
RTS_RESULT RemoveEventRecord(EventRecord* ev) {
    const RTS_UI32 wasPending = __atomic_exchange_n(&ev->bDeletePending, 1u, __ATOMIC_SEQ_CST);
    RTS_RESULT result = s_posts.load() > 0 ? ERR_PENDING : MemPoolRemoveUsedBlock_LF(ev);
    if (result == ERR_PENDING) {
        RequestReclaim();
        return ERR_PENDING;
    }
    if (result != ERR_OK) {
        __atomic_store_n(&ev->bDeletePending, wasPending, __ATOMIC_SEQ_CST);
        return result;
    }
    return MemPoolPutBlock_LF(ev, nullptr);
}

// Events whose deletion was deferred; called without a reader reference of this thread.
void ReclaimDeletedEvents() {
    Pools& p = P();
    PoolLock guard(p.events.load());
    for (MemPoolHandle pool : {p.events.load(), p.wildcards.load()}) {
        if (pool == RTS_INVALID_HANDLE) continue;
        bool again = true;
        while (again) {
            again = false;
            for (MemPoolBlockHeader* h = FirstHeader(pool); h != nullptr; h = NextHeader(h)) {
                auto* ev = BlockOf<EventRecord>(h);
                if (ev->bDeletePending == 0) continue;
                if (RemoveEventRecord(ev) == ERR_OK) {
                    again = true;
                    break;
                }
            }
        }
    }
}

// A record a post may walk: not returned to its pool, not being deleted, and, where the handle
// names an event by its ids, still that event. Read by a post only once it is registered as a
// reader of the record's pool.
bool PostableRecord(const EventRecord* ev, const EventIds* pExpected) {
    const MemPoolHandle list = __atomic_load_n(&ev->hCallbackList, __ATOMIC_ACQUIRE);
    return list != nullptr && list != RTS_INVALID_HANDLE && !IsReturnedList(list) &&
           __atomic_load_n(&ev->bDeletePending, __ATOMIC_SEQ_CST) == 0 &&
           (pExpected == nullptr || (__atomic_load_n(&ev->EventId, __ATOMIC_ACQUIRE) == pExpected->eventId &&
                                     __atomic_load_n(&ev->CmpIdProvider, __ATOMIC_ACQUIRE) == pExpected->provider));
}

RTS_RESULT PostTo(EventRecord* ev, EventParameter* pEventParam, const EventIds* pExpected) {
    if (pEventParam == nullptr) return ERR_PARAMETER;
    if (!PostableRecord(ev, pExpected)) return ERR_PARAMETER;
    Pools& p = P();
    const MemPoolHandle wildcards = p.wildcards.load(std::memory_order_acquire);
    const bool anyWildcard = wildcards != RTS_INVALID_HANDLE && FirstHeader(wildcards) != nullptr;
    // Nobody listens: the scheduler posts every tick, most events have no callback.
    if (__atomic_load_n(&ev->NumCallbacks, __ATOMIC_ACQUIRE) == 0 && !anyWildcard) return ERR_OK;
    // A reader of the pool that holds the event, for the whole post: an event deleted meanwhile
    // stays in place. Outside the pools' locking window readers are not counted; the count of
    // posts anywhere does it there. The record is looked at again once the post is registered:
    // a deletion that completed before then has returned it (or is returning it).
    const bool wildcard = IsWildcardRecord(ev);
    const MemPoolHandle home = wildcard ? wildcards : p.events.load(std::memory_order_acquire);
    const bool homeRef = home != RTS_INVALID_HANDLE && MemPoolAddRef_LF(home) == ERR_OK;
    if (!homeRef) s_posts.fetch_add(1);
    bool faulted = false;
    const bool live = PostableRecord(ev, pExpected);
    if (live && __atomic_load_n(&ev->NumCallbacks, __ATOMIC_ACQUIRE) != 0) faulted = CallList(ev, pEventParam, wildcard);
    if (live && anyWildcard) {
        const bool wildRef = MemPoolAddRef_LF(wildcards) == ERR_OK;
        for (MemPoolBlockHeader* h = FirstHeader(wildcards); h != nullptr; h = NextHeader(h)) {
            auto* w = BlockOf<EventRecord>(h);
            if (w == ev || MarkedInList(h) || !IsLive(w)) continue;
            if (__atomic_load_n(&w->NumCallbacks, __ATOMIC_ACQUIRE) != 0 && CallList(w, pEventParam, true)) faulted = true;
        }
        if (wildRef) MemPoolReleaseRef_LF(wildcards);
    }
    if (homeRef) MemPoolReleaseRef_LF(home);
    else s_posts.fetch_sub(1);
    if (!live) return ERR_PARAMETER;
    return faulted ? ERR_EXCEPTION : ERR_OK;
}

}  // namespace eventmgr

using namespace eventmgr;

RTS_HANDLE EventCreate(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_RESULT* pResult) {
    return EventCreate2(ulEventId, cmpIdProvider, -1, pResult);
}

RTS_HANDLE EventCreate2(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_I32 iMaxCallbacks, RTS_RESULT* pResult) {
    EventCreateOptions options{iMaxCallbacks, 0};
    return EventCreate3(ulEventId, cmpIdProvider, &options, pResult);
}

RTS_HANDLE EventCreate3(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, const EventCreateOptions* pOptions,
                        RTS_RESULT* pResult) {
    const EventCreateOptions options = pOptions != nullptr ? *pOptions : EventCreateOptions{-1, 0};
    if (EnsurePools() != ERR_OK) return Fail(pResult, ERR_NO_MEMORY);
    MemPoolHandle events = P().events.load();
    EventRecord* ev = nullptr;
    {
        PoolLock guard(events);
        if (FindIn(events, ulEventId, cmpIdProvider) != nullptr) return Fail(pResult, ERR_DUPLICATE);
        RTS_RESULT result = ERR_FAILED;
        ev = NewRecord(events, ulEventId, cmpIdProvider, options.iMaxCallbacks, options.ulFlags, &result);
        if (ev == nullptr) return Fail(pResult, result);
        MemPoolAppendUsedBlock(ev);
    }
    PostOwnEvent(EVT_EventMgrCreated, ulEventId, cmpIdProvider);
    RtsSetResult(pResult, ERR_OK);
    return ev;
}

RTS_HANDLE EventOpen(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_RESULT* pResult) {
    return OpenEvent(ulEventId, cmpIdProvider, false, pResult);
}

RTS_RESULT EventClose(RTS_HANDLE hEvent) {
    RTS_UI32 eventId = 0, provider = 0;
    {
        Validated v(hEvent);
        if (v.get() == nullptr) return ERR_PARAMETER;
        eventId = v.get()->EventId;
        provider = v.get()->CmpIdProvider;
    }
    PostOwnEvent(EVT_EventMgrClosed, eventId, provider);
    return ERR_OK;
}

RTS_RESULT EventDelete(RTS_HANDLE hEvent) {
    Validated v(hEvent);
    EventRecord* ev = v.get();
    if (ev == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpEventMgr, LOG_ERROR, ERR_FAILED, 1,
               "EventDelete() is called with an invalid event handle or invalid event pool");
        return ERR_PARAMETER;
    }
    if (ev->hCallbackList == RTS_INVALID_HANDLE || IsReturnedList(ev->hCallbackList)) return ERR_PARAMETER;
    // A deletion deferred before is tried again, without announcing it twice.
    if (ev->bDeletePending == 0) PostOwnEvent(EVT_EventMgrDeleting, ev->EventId, ev->CmpIdProvider);
    return RemoveEventRecord(ev);
}

RTS_RESULT EventDeleteAll(void) {
    Pools& p = P();
    for (MemPoolHandle pool : {p.events.load(), p.wildcards.load()}) {
        if (pool == RTS_INVALID_HANDLE) continue;
        PoolLock guard(p.events.load());
        MemPoolBlockHeader* h = FirstHeader(pool);
        while (h != nullptr) {
            MemPoolBlockHeader* next = NextHeader(h);
            auto* ev = BlockOf<EventRecord>(h);
            if (ev->hCallbackList != RTS_INVALID_HANDLE && !IsReturnedList(ev->hCallbackList)) {
                if (ev->bDeletePending == 0) PostOwnEvent(EVT_EventMgrDeleting, ev->EventId, ev->CmpIdProvider);
                RemoveEventRecord(ev);
            }
            h = next;
        }
    }
    return ERR_OK;
}

RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult) {
    Validated v(hEvent);
    if (v.get() == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return __atomic_load_n(&v.get()->NumCallbacks, __ATOMIC_ACQUIRE);
}

RTS_RESULT EventPost(RTS_HANDLE hEvent, EventParameter* pEventParam) {
    if (hEvent == RTS_INVALID_HANDLE || hEvent == nullptr) return ERR_PARAMETER;
    return PostTo(static_cast<EventRecord*>(hEvent), pEventParam);
}

RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter) {
    if (hEvent == RTS_INVALID_HANDLE || hEvent == nullptr) return ERR_PARAMETER;
    auto* ev = static_cast<EventRecord*>(hEvent);
    if (ev->hCallbackList == RTS_INVALID_HANDLE || IsReturnedList(ev->hCallbackList)) return ERR_PARAMETER;
    EventParameter param{ev->EventId, ev->CmpIdProvider, usParamId, usVersion, pParameter, nullptr};
    return EventPost(hEvent, &param);
}

RTS_RESULT EventPostByEvent(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, EventParameter* pEventParam) {
    MemPoolHandle events = P().events.load();
    if (events == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    PoolLock guard(events);
    EventRecord* ev = FindIn(events, ulEventId, cmpIdProvider);
    if (ev == nullptr) return ERR_NO_OBJECT;
    return PostTo(ev, pEventParam);
}

