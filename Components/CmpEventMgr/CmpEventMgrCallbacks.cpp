// Callbacks: registering and unregistering, calling them in a post, deferred removal and its
// reclaim, and the clean-up when an application goes away.
#include "CmpEventMgrInternal.h"

#include "CmpLogItf.h"
#include "PalTime.h"
#include "SysCpuHandlingItf.h"

#include <optional>

namespace eventmgr {
namespace {

constexpr RTS_UI32 kRemovalWaitMs = 100;

std::atomic<bool> s_reclaim{false};

void AtomicAdd(RTS_I32* value, RTS_I32 delta) { __atomic_add_fetch(value, delta, __ATOMIC_ACQ_REL); }
void AtomicAdd(RTS_UI32* value, RTS_I32 delta) { __atomic_add_fetch(value, static_cast<RTS_UI32>(delta), __ATOMIC_ACQ_REL); }
void SetFlag(EventCallbackRecord* rec, RTS_UI32 flag) { __atomic_or_fetch(&rec->Flags, flag, __ATOMIC_ACQ_REL); }

bool SameCallback(const EventCallbackRecord* rec, ICmpEventCallback* pICallback, PFEVENTCALLBACKFUNCTION pfCallback) {
    return pICallback != nullptr ? rec->pICallback == pICallback : rec->pfCallback == pfCallback;
}

// --- calling ---------------------------------------------------------------------------------

struct IecRecordCall {
    EventCallbackRecord* rec;
    EventParameter* param;
};

// The registered function of an IEC record is the cell that holds the function's code address.
RTS_VOID_FCTPTR IecCodeOf(const EventCallbackRecord* rec) {
    return reinterpret_cast<RTS_VOID_FCTPTR>(*reinterpret_cast<RTS_UINTPTR*>(rec->pfCallback));
}

// An IEC function is entered directly: CallRecord runs this inside the call into its
// application. An IEC interface's wrapper makes that call itself.
void CallIecRecord(void* context) {
    auto* call = static_cast<IecRecordCall*>(context);
    EventCallbackRecord* rec = call->rec;
    if (rec->pfCallback != nullptr) {
        EventIecFunctionParams params{call->param, ERR_OK};
        SysCpuCallIecFuncWithParams(IecCodeOf(rec), &params, sizeof(params));
    } else if (rec->pICallback != nullptr) {
        rec->pICallback->EventCallback(rec->pICallback->pBase->hInstance, call->param);
    }
}

// An IEC function's exception frame lies inside the call into its application, so that a
// fault caught there cannot leave the application's call count raised.
RTS_UI32 CallIecRecordProtected(IecRecordCall* call) {
    if (call->rec->pfCallback == nullptr) return CallProtected(CallIecRecord, call);
    struct Run {
        IecRecordCall* call;
        RTS_UI32 code;
    } run{call, 0};
    IecCall().Run(
        IecCodeOf(call->rec), static_cast<ApplicationRecord*>(call->rec->hApplication),
        [](void* p) {
            auto* r = static_cast<Run*>(p);
            r->code = CallProtected(CallIecRecord, r->call);
        },
        &run);
    return run.code;
}

struct NativeCall {
    EventCallbackRecord* rec;
    EventParameter* param;
};

void CallNativeRecord(void* context) {
    auto* call = static_cast<NativeCall*>(context);
    if (call->rec->pfCallback != nullptr) {
        call->rec->pfCallback(call->param);
    } else if (call->rec->pICallback != nullptr) {
        call->rec->pICallback->EventCallback(call->rec->pICallback->pBase->hInstance, call->param);
    }
}

// True when the callback faulted inside the event manager's frame.
bool CallRecord(EventRecord* ev, EventCallbackRecord* rec, EventParameter* pEventParam) {
    pEventParam->pUserParameter = rec->pUserParameter;
    AtomicAdd(&rec->ActiveCalls, 1);
    RTS_UI32 code = 0;
    if (Flags(rec) & CB_FLAG_IEC) {
        IecRecordCall call{rec, pEventParam};
        code = CallIecRecordProtected(&call);
        if (code != 0) {
            LogAdd(STD_LOGGER, CMPID_CmpEventMgr, LOG_EXCEPTION, ERR_EXCEPTION, 2,
                   "CallCallback() IEC exception caught CmpId=<cmpId>0x%08x</cmpId>, EventId=<eventId>0x%08x</eventId>",
                   ev->CmpIdProvider, pEventParam->EventId);
        }
    } else if (ev->Flags & EVENT_CREATE_FLAG_PROTECT) {
        NativeCall call{rec, pEventParam};
        code = CallProtected(CallNativeRecord, &call);
        if (code != 0) {
            LogAdd(STD_LOGGER, CMPID_CmpEventMgr, LOG_EXCEPTION, ERR_EXCEPTION, 3,
                   "CallCallback() exception caught CmpId=<cmpId>0x%08x</cmpId>, EventId=<eventId>0x%08x</eventId>",
                   ev->CmpIdProvider, pEventParam->EventId);
        }
    } else {
        NativeCall call{rec, pEventParam};
        CallNativeRecord(&call);
    }
    AtomicAdd(&rec->ActiveCalls, -1);
    return code != 0 && (ev->Flags & EVENT_CREATE_FLAG_PROTECT) != 0;
}

// --- registration ----------------------------------------------------------------------------

// Holds a callback list's lock for a scope.
using ListLock = PoolLock;

EventCallbackRecord* FindRecord(EventRecord* ev, ICmpEventCallback* pICallback, PFEVENTCALLBACKFUNCTION pfCallback,
                                void* pUserParameter, bool anyUserParameter, bool notGoing = false) {
    for (MemPoolBlockHeader* h = FirstHeader(ev->hCallbackList); h != nullptr; h = NextHeader(h)) {
        auto* rec = BlockOf<EventCallbackRecord>(h);
        if (notGoing && (Flags(rec) & CB_FLAG_REMOVE_PENDING) != 0) continue;
        if (SameCallback(rec, pICallback, pfCallback) && (anyUserParameter || rec->pUserParameter == pUserParameter)) {
            return rec;
        }
    }
    return nullptr;
}

RTS_RESULT Register(RTS_HANDLE hEvent, ICmpEventCallback* pICallback, PFEVENTCALLBACKFUNCTION pfCallback, RTS_BOOL bIec,
                    void* pUserParameter) {
    if (pICallback == nullptr && pfCallback == nullptr) return ERR_PARAMETER;
    Validated v(hEvent);
    EventRecord* ev = v.get();
    if (ev == nullptr || ev->hCallbackList == RTS_INVALID_HANDLE || IsReturnedList(ev->hCallbackList)) return ERR_PARAMETER;
    if (bIec && (ev->Flags & EVENT_CREATE_FLAG_NO_IEC)) return ERR_NOT_SUPPORTED;
    ListLock guard(ev->hCallbackList);
    // Also while its removal is pending the same callback counts as registered.
    if (FindRecord(ev, pICallback, pfCallback, pUserParameter, false) != nullptr) return ERR_DUPLICATE;
    if (ev->MaxCallbacks >= 0 && __atomic_load_n(&ev->NumCallbacks, __ATOMIC_ACQUIRE) >= static_cast<RTS_UI32>(ev->MaxCallbacks)) {
        return ERR_OUT_OF_RANGE;
    }
    auto* rec = static_cast<EventCallbackRecord*>(MemPoolGetBlock2(P().callbacks.load(), 1, kCmpName, nullptr));
    if (rec == nullptr) return ERR_NO_MEMORY;
    rec->pICallback = pfCallback != nullptr ? nullptr : pICallback;
    rec->pfCallback = pfCallback;
    rec->pUserParameter = pUserParameter;
    rec->Flags = bIec ? CB_FLAG_IEC : 0;
    rec->hApplication = nullptr;
    if (bIec) {
        if (PF_APP_GET_APPLICATION_BY_AREA_ADDRESS byAddress = App().getByAddress.load()) {
            rec->hApplication = byAddress(const_cast<void*>(IecCellOf(rec)), nullptr);
        }
    }
    AtomicAdd(&ev->NumCallbacks, 1);
    // At the head: the newest registration is called first.
    MemPoolAddUsedBlockToPool(rec, ev->hCallbackList);
    return ERR_OK;
}

RTS_RESULT Unregister(RTS_HANDLE hEvent, ICmpEventCallback* pICallback, PFEVENTCALLBACKFUNCTION pfCallback,
                      void* pUserParameter, bool anyUserParameter) {
    if (pICallback == nullptr && pfCallback == nullptr) return ERR_PARAMETER;
    // The list's lock keeps every other remover of the list away; running posts let go of the
    // list without it. It is taken while the event pool's lock still holds the checked event, and
    // it keeps the event in place once that lock is let go: a deletion returns the record only
    // after taking it. So the wait for running posts keeps no other event waiting.
    EventRecord* ev = nullptr;
    std::optional<ListLock> guard;
    {
        Validated v(hEvent);
        ev = v.get();
        if (ev == nullptr || ev->hCallbackList == RTS_INVALID_HANDLE || IsReturnedList(ev->hCallbackList)) {
            return ERR_PARAMETER;
        }
        guard.emplace(ev->hCallbackList);
    }
    // Without a user parameter, a registration whose removal is already pending is taken only
    // when no other one of the callback is left: asking twice removes two of them.
    EventCallbackRecord* rec = nullptr;
    if (anyUserParameter) rec = FindRecord(ev, pICallback, pfCallback, pUserParameter, true, true);
    if (rec == nullptr) rec = FindRecord(ev, pICallback, pfCallback, pUserParameter, anyUserParameter);
    if (rec == nullptr) return ERR_NO_OBJECT;
    return RemoveRecord(ev, rec, true) == ERR_OK ? ERR_OK : ERR_PENDING;
}

}  // namespace

// --- removal ---------------------------------------------------------------------------------

// Every remover holds the callback list's lock: removals of one list never overlap, and a walk
// over the list under that lock meets no record that is being returned. Registrations hold it
// too. The event pool's lock is not needed: a removal that waits for running posts of one event
// keeps no other event waiting.
RTS_RESULT RemoveRecord(EventRecord* ev, EventCallbackRecord* rec, bool mayWait) {
    // A running callback (typically the one unregistering itself) is not waited for.
    const RTS_UI32 timeoutMs = mayWait && __atomic_load_n(&rec->ActiveCalls, __ATOMIC_ACQUIRE) <= 0 ? kRemovalWaitMs : 0;
    // Counted once per record: a record that carries the mark was counted by an earlier attempt.
    const bool counted = (Flags(rec) & CB_FLAG_REMOVE_PENDING) == 0;
    if (counted) AtomicAdd(&ev->PendingRemovals, 1);
    const RTS_UI64 start = pal::ClockNs();
    RTS_RESULT result = ERR_PENDING;
    for (;;) {
        result = __atomic_load_n(&ev->Walkers, __ATOMIC_ACQUIRE) > 0
                     ? ERR_PENDING
                     : MemPoolRemoveUsedBlockFromPool_LF(rec, ev->hCallbackList);
        if (result == ERR_OK) {
            // The release callback lowers NumCallbacks and PendingRemovals.
            MemPoolPutBlock_LF(rec, ev);
            return ERR_OK;
        }
        if (result != ERR_PENDING) {
            if (counted) AtomicAdd(&ev->PendingRemovals, -1);
            return result;
        }
        if (timeoutMs == 0 || pal::ClockNs() - start >= static_cast<RTS_UI64>(timeoutMs) * 1000000u) break;
        pal::SleepMs(1);
    }
    SetFlag(rec, CB_FLAG_REMOVE_PENDING);
    // Nobody is calling it: only the reclaim would find it again.
    if (__atomic_load_n(&rec->ActiveCalls, __ATOMIC_ACQUIRE) == 0) RequestReclaim();
    return ERR_TIMEOUT;
}

void RetryPendingRemovals(EventRecord* ev, bool mayWait) {
    MemPoolHandle list = ev->hCallbackList;
    if (list == RTS_INVALID_HANDLE || IsReturnedList(list)) return;
    ListLock guard(list);
    bool again = true;
    while (again) {
        again = false;
        for (MemPoolBlockHeader* h = FirstHeader(list); h != nullptr; h = NextHeader(h)) {
            auto* rec = BlockOf<EventCallbackRecord>(h);
            if ((Flags(rec) & CB_FLAG_REMOVE_PENDING) == 0) continue;
            if (RemoveRecord(ev, rec, mayWait) == ERR_OK) {
                again = true;
                break;
            }
        }
    }
}

void RequestReclaim() { s_reclaim.store(true); }

void Reclaim() {
    if (!s_reclaim.exchange(false)) return;
    Pools& p = P();
    MemPoolHandle events = p.events.load();
    if (events == RTS_INVALID_HANDLE) return;
    // Removals that fail again set the flag anew.
    {
        PoolLock guard(events);
        for (MemPoolHandle pool : {events, p.wildcards.load()}) {
            if (pool == RTS_INVALID_HANDLE) continue;
            for (MemPoolBlockHeader* h = FirstHeader(pool); h != nullptr; h = NextHeader(h)) {
                auto* ev = BlockOf<EventRecord>(h);
                if (__atomic_load_n(&ev->PendingRemovals, __ATOMIC_ACQUIRE) > 0) RetryPendingRemovals(ev, false);
            }
        }
    }
    ReclaimDeletedEvents();
}

void ReleaseCallbackRecord(void* pBlock, void* pParameter) {
    auto* rec = static_cast<EventCallbackRecord*>(pBlock);
    if ((rec->Flags & CB_FLAG_IEC) && rec->pICallback != nullptr && IsWrapperObject(rec->pICallback->pBase)) {
        rec->pICallback->pBase->Release(rec->pICallback->pBase);
    }
    if (auto* ev = static_cast<EventRecord*>(pParameter)) {
        AtomicAdd(&ev->NumCallbacks, -1);
        AtomicAdd(&ev->PendingRemovals, -1);
    }
}

// --- posting ---------------------------------------------------------------------------------

bool CallList(EventRecord* ev, EventParameter* pEventParam, bool wildcard) {
    MemPoolHandle list = ev->hCallbackList;
    const bool reader = MemPoolAddRef_LF(list) == ERR_OK;
    // Outside the pools' locking window readers are not counted: the walk counts itself.
    if (!reader) AtomicAdd(&ev->Walkers, 1);
    bool sawPending = false;
    bool faulted = false;
    for (MemPoolBlockHeader* h = FirstHeader(list); h != nullptr; h = NextHeader(h)) {
        auto* rec = BlockOf<EventCallbackRecord>(h);
        if (MarkedInList(h) || (Flags(rec) & CB_FLAG_REMOVE_PENDING)) {
            sawPending = true;
            continue;
        }
        const bool matches = wildcard ? WildcardMatches(ev->EventId, pEventParam->EventId) : ev->EventId == pEventParam->EventId;
        if (matches && CallRecord(ev, rec, pEventParam)) faulted = true;
        // A callback may have unregistered itself (or another) meanwhile.
        if (Flags(rec) & CB_FLAG_REMOVE_PENDING) sawPending = true;
    }
    if (reader) MemPoolReleaseRef_LF(list);
    else AtomicAdd(&ev->Walkers, -1);
    if (sawPending) RetryPendingRemovals(ev, true);
    return faulted;
}

// --- applications going away ------------------------------------------------------------------

void OnApplicationEvent(EventParameter* pEventParam) {
    constexpr RTS_UI32 kAppExited = 0x1000F;
    if (pEventParam == nullptr || pEventParam->EventId != kAppExited || pEventParam->usVersion < 1) return;
    if (pEventParam->pParameter == nullptr) return;
    PF_APP_HAS_ADDRESS2 hasAddress = App().hasAddress.load();
    if (hasAddress == nullptr) return;
    RTS_HANDLE application = *static_cast<RTS_HANDLE*>(pEventParam->pParameter);
    Pools& p = P();
    PoolLock guard(p.events.load());
    for (MemPoolHandle pool : {p.events.load(), p.wildcards.load()}) {
        if (pool == RTS_INVALID_HANDLE) continue;
        for (MemPoolBlockHeader* eh = FirstHeader(pool); eh != nullptr; eh = NextHeader(eh)) {
            auto* ev = BlockOf<EventRecord>(eh);
            if (ev->hCallbackList == RTS_INVALID_HANDLE || IsReturnedList(ev->hCallbackList)) continue;
            ListLock list(ev->hCallbackList);
            bool again = true;
            while (again) {
                again = false;
                for (MemPoolBlockHeader* h = FirstHeader(ev->hCallbackList); h != nullptr; h = NextHeader(h)) {
                    auto* rec = BlockOf<EventCallbackRecord>(h);
                    const RTS_UI32 flags = Flags(rec);
                    if ((flags & CB_FLAG_IEC) == 0 || (flags & CB_FLAG_REMOVE_PENDING)) continue;
                    const void* cell = IecCellOf(rec);
                    if (cell == nullptr || hasAddress(application, cell, 0) == 0) continue;
                    // After every removal the scan starts over: the list has changed. No wait for
                    // a running post here, under the event pool's lock: a record a post still
                    // walks stays marked (never called again) and is reclaimed later.
                    RemoveRecord(ev, rec, false);
                    again = true;
                    break;
                }
            }
        }
    }
}

}  // namespace eventmgr

using namespace eventmgr;

RTS_RESULT EventRegisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pICallback) {
    return EventRegisterCallback3(hEvent, pICallback, 0, nullptr);
}

RTS_RESULT EventRegisterCallback2(RTS_HANDLE hEvent, ICmpEventCallback* pICallback, void* pUserParameter) {
    return EventRegisterCallback3(hEvent, pICallback, 0, pUserParameter);
}

RTS_RESULT EventRegisterCallback3(RTS_HANDLE hEvent, ICmpEventCallback* pICallback, RTS_BOOL bIec,
                                  void* pUserParameter) {
    if (pICallback == nullptr) return ERR_PARAMETER;
    return Register(hEvent, pICallback, nullptr, bIec, pUserParameter);
}

RTS_RESULT EventUnregisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pICallback) {
    if (pICallback == nullptr) return ERR_PARAMETER;
    return Unregister(hEvent, pICallback, nullptr, nullptr, true);
}

RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback, RTS_BOOL bIec) {
    return EventRegisterCallbackFunction2(hEvent, pfCallback, bIec, nullptr);
}

RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback, RTS_BOOL bIec,
                                          void* pUserParameter) {
    if (pfCallback == nullptr) return ERR_PARAMETER;
    return Register(hEvent, nullptr, pfCallback, bIec, pUserParameter);
}

RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback) {
    return EventUnregisterCallbackFunction2(hEvent, pfCallback, nullptr);
}

RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback,
                                            void* pUserParameter) {
    if (pfCallback == nullptr) return ERR_PARAMETER;
    return Unregister(hEvent, nullptr, pfCallback, pUserParameter, pUserParameter == nullptr);
}
