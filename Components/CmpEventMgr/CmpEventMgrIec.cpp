// The IEC side of the event manager: the functions IEC code calls, the wrapper object (class 46)
// for IEC interface callbacks, and the calls into IEC code.
#include "CmpEventMgrInternal.h"

#include "CMItf.h"
#include "CmpLogItf.h"
#include "PalHandles.h"

#include <cstring>
#include <new>

namespace eventmgr {
namespace {

constexpr RTS_UI32 kCmpIdSchedule = 0x19;

RTS_I32 WrapperAddRef(ObjectBase* pObject);
RTS_I32 WrapperRelease(ObjectBase* pObject);
void* WrapperQueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult);

IecWrapper* AsWrapper(ObjectBase* pObject) {
    if (pObject == nullptr || pObject->QueryInterface != WrapperQueryInterface) return nullptr;
    return reinterpret_cast<IecWrapper*>(pObject);
}

// The wrapper's method: calls the function block's method with {instance, event parameter, result}.
// Events of the scheduler are posted from its tick, inside the IEC task layer's own context.
void WrapperCall(RTS_HANDLE hInstance, EventParameter* pEventParam) {
    auto* wrapper = static_cast<IecWrapper*>(hInstance);
    if (wrapper == nullptr || wrapper->pMethodCell == nullptr) return;
    auto code = reinterpret_cast<RTS_VOID_FCTPTR>(*wrapper->pMethodCell);
    EventIecMethodParams params{wrapper->pInstance, pEventParam, ERR_OK};
    const RTS_INTPTR task = pEventParam != nullptr && pEventParam->CmpIdProvider == kCmpIdSchedule ? 0 : -1;
    CallIecCode(task, nullptr, code, &params, sizeof(params));
}

RTS_I32 WrapperAddRef(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    return __atomic_add_fetch(&pObject->RefCount, 1, __ATOMIC_ACQ_REL);
}

// The last reference returns the wrapper to its pool.
RTS_I32 WrapperRelease(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    RTS_I32 count = __atomic_sub_fetch(&pObject->RefCount, 1, __ATOMIC_ACQ_REL);
    if (count == 0) MemPoolPutBlock(pObject);
    return count;
}

void* WrapperQueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult) {
    IecWrapper* wrapper = AsWrapper(pObject);
    if (wrapper == nullptr || itfId != ITFID_ICmpEventCallback) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    WrapperAddRef(pObject);
    RtsSetResult(pResult, ERR_OK);
    return &wrapper->itf;
}

// Wraps an IEC interface reference and registers the wrapper's interface 37.
RTS_HANDLE RegisterIecInterface(RTS_HANDLE hEvent, void* pIecItf, void* pUserParameter, RTS_RESULT* pResult) {
    if (pIecItf == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* object = CMCreateInstance(CLASSID_CCmpEventCallback, &result);
    IecWrapper* wrapper = AsWrapper(object);
    if (wrapper == nullptr) {
        RtsSetResult(pResult, result != ERR_OK ? result : ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // The reference points at the interface part of the instance; its first word points at the
    // method table {offset of the interface in the instance, first method, ...}.
    auto* table = *static_cast<RTS_UINTPTR**>(pIecItf);
    wrapper->pInstance = static_cast<RTS_UI8*>(pIecItf) - table[0];
    wrapper->pMethodCell = &table[1];
    auto* itf = static_cast<ICmpEventCallback*>(wrapper->base.QueryInterface(&wrapper->base, ITFID_ICmpEventCallback, &result));
    wrapper->base.Release(&wrapper->base);
    result = EventRegisterCallback3(hEvent, itf, 1, pUserParameter);
    RtsSetResult(pResult, result);
    if (result != ERR_OK) {
        // Nothing registered: the wrapper goes back.
        wrapper->base.Release(&wrapper->base);
        return RTS_INVALID_HANDLE;
    }
    return itf;
}

EventParameter CopyOfFirstFive(const EventParameter* p) {
    return EventParameter{p->EventId, p->CmpIdProvider, p->usParamId, p->usVersion, p->pParameter, nullptr};
}

}  // namespace

ObjectBase* CreateWrapper(RTS_RESULT* pResult) {
    if (EnsurePools() != ERR_OK) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    auto* wrapper = static_cast<IecWrapper*>(MemPoolGetBlock2(P().wrappers.load(), 1, kCmpName, nullptr));
    if (wrapper == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    memset(wrapper, 0, sizeof(*wrapper));
    wrapper->base.RefCount = 1;
    wrapper->base.hInstance = wrapper;
    wrapper->base.AddRef = WrapperAddRef;
    wrapper->base.Release = WrapperRelease;
    wrapper->base.QueryInterface = WrapperQueryInterface;
    wrapper->itf.pBase = &wrapper->base;
    wrapper->itf.EventCallback = WrapperCall;
    RtsSetResult(pResult, ERR_OK);
    return &wrapper->base;
}

const void* IecCellOf(const EventCallbackRecord* rec) {
    if (rec->pfCallback != nullptr) return reinterpret_cast<const void*>(rec->pfCallback);
    if (rec->pICallback == nullptr) return nullptr;
    IecWrapper* wrapper = AsWrapper(rec->pICallback->pBase);
    return wrapper != nullptr ? wrapper->pMethodCell : nullptr;
}

bool IsWrapperObject(ObjectBase* pObject) { return AsWrapper(pObject) != nullptr; }

}  // namespace eventmgr

// --- the handles of IEC code -------------------------------------------------------------------
//
// Event and callback handles that IEC code holds are ids (PalHandles.h): application code may
// give one it closed or deleted before, one of another library, or zero, and such a handle is
// refused and logged, never taken for an event record. An event handle names the event it was
// given for by its ids too, so a call never reaches an event that took the record since.

namespace eventmgr {
namespace {

struct IecEvent {
    EventRecord* ev;
    EventIds ids;
};

RTS_RESULT FreeIecEvent(void* pObject, RTS_UI32 /*kind*/, bool* /*pKeep*/) {
    delete static_cast<IecEvent*>(pObject);
    return ERR_OK;
}

pal::HandleTable s_events({CMPID_CmpEventMgr, "open event", ERR_PARAMETER, ERR_PARAMETER, FreeIecEvent}, LogAdd);
// The interfaces of the wrappers that eventregistercallback handed out; only compared.
pal::HandleTable s_callbacks({CMPID_CmpEventMgr, "registered callback", ERR_PARAMETER, ERR_PARAMETER, nullptr},
                             LogAdd);

using Busy = pal::HandleUse::Busy;

class EventUse : public pal::HandleUse {
public:
    EventUse(const char* pszFunction, RTS_HANDLE hEvent) : HandleUse(s_events, pszFunction, hEvent) {}
    const IecEvent& event() const { return *get<IecEvent>(); }
};

// The handle IEC code gets for an event that the native function created or opened.
RTS_HANDLE Publish(RTS_HANDLE hEvent, RTS_RESULT* pResult) {
    if (hEvent == RTS_INVALID_HANDLE) return hEvent;
    auto* ev = static_cast<EventRecord*>(hEvent);
    auto* iec = new (std::nothrow) IecEvent{ev, {ev->EventId, ev->CmpIdProvider}};
    if (iec == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    return s_events.Add(iec, 0, pResult);
}

// The record while it is still the live event the handle was given for, with the event pool's
// lock held (a deletion waits for it); null, logged, when it is not.
class SameEvent {
public:
    SameEvent(const char* pszFunction, RTS_HANDLE hEvent, const IecEvent& iec) : valid_(iec.ev) {
        EventRecord* ev = valid_.get();
        if (ev != nullptr && IsLive(ev) && ev->EventId == iec.ids.eventId && ev->CmpIdProvider == iec.ids.provider) {
            event_ = ev;
        } else {
            refusal_ = s_events.Refuse(pszFunction, hEvent);
        }
    }
    SameEvent(const SameEvent&) = delete;
    SameEvent& operator=(const SameEvent&) = delete;
    EventRecord* get() const { return event_; }
    RTS_RESULT refusal() const { return refusal_; }

private:
    Validated valid_;
    EventRecord* event_ = nullptr;
    RTS_RESULT refusal_ = ERR_OK;
};

// Runs `call` on the event of an IEC handle, under the event pool's lock; the refusal otherwise.
template <typename Call>
RTS_RESULT OnEvent(const char* pszFunction, RTS_HANDLE hEvent, Call call) {
    EventUse use(pszFunction, hEvent);
    if (!use) return use.refusal();
    SameEvent same(pszFunction, hEvent, use.event());
    return same.get() != nullptr ? call(same.get()) : same.refusal();
}

// Ends the IEC handle of an event (of two closes only one gets on) and then runs `call` on the
// event while it is still the one the handle named.
template <typename Call>
RTS_RESULT EndEvent(const char* pszFunction, RTS_HANDLE hEvent, Call call) {
    EventUse use(pszFunction, hEvent);
    if (!use) return use.refusal();
    const IecEvent iec = use.event();
    const RTS_RESULT closed = use.Close(Busy::Defer);
    if (closed != ERR_OK) return closed;
    EventRecord* ev = nullptr;
    {
        SameEvent same(pszFunction, hEvent, iec);
        if (same.get() == nullptr) return same.refusal();
        ev = same.get();
    }
    return call(ev);
}

RTS_RESULT Post(const char* pszFunction, RTS_HANDLE hEvent, EventParameter* pEventParam) {
    EventUse use(pszFunction, hEvent);
    if (!use) return use.refusal();
    const RTS_RESULT result = PostTo(use.event().ev, pEventParam, &use.event().ids);
    if (result == ERR_PARAMETER && pEventParam != nullptr) return s_events.Refuse(pszFunction, hEvent);
    return result;
}

RTS_HANDLE RegisterInterface(const char* pszFunction, RTS_HANDLE hEvent, void* pIecItf, void* pUserParameter,
                             RTS_RESULT* pResult) {
    RTS_HANDLE itf = RTS_INVALID_HANDLE;
    const RTS_RESULT result = OnEvent(pszFunction, hEvent, [&](EventRecord* ev) {
        RTS_RESULT registered = ERR_OK;
        itf = RegisterIecInterface(ev, pIecItf, pUserParameter, &registered);
        return registered;
    });
    RtsSetResult(pResult, result);
    return itf != RTS_INVALID_HANDLE ? s_callbacks.Add(itf, 0, pResult) : RTS_INVALID_HANDLE;
}

}  // namespace

void ForgetIecHandles() {
    s_events.Clear();
    s_callbacks.Clear();
}

}  // namespace eventmgr

using namespace eventmgr;

extern "C" {

void eventcreate(eventcreate_struct* p) {
    if (p != nullptr) p->EventCreate = Publish(EventCreate(p->EventId, p->CmpIdProvider, p->pResult), p->pResult);
}

void eventcreate2(eventcreate2_struct* p) {
    if (p != nullptr) {
        p->EventCreate2 = Publish(EventCreate2(p->EventId, p->CmpIdProvider, p->iMaxCallbacks, p->pResult), p->pResult);
    }
}

void eventdelete(eventdelete_struct* p) {
    if (p != nullptr) p->EventDelete = EndEvent("eventdelete", p->hEvent, [](EventRecord* ev) { return EventDelete(ev); });
}

void eventopen(eventopen_struct* p) {
    if (p != nullptr) p->EventOpen = Publish(OpenEvent(p->EventId, p->CmpIdProvider, true, p->pResult), p->pResult);
}

void eventclose(eventclose_struct* p) {
    if (p != nullptr) p->EventClose = EndEvent("eventclose", p->hEvent, [](EventRecord* ev) { return EventClose(ev); });
}

void eventgetevent(eventgetevent_struct* p) {
    if (p != nullptr) p->EventGetEvent = EventGetEvent(p->EventId);
}

void eventgetclass(eventgetclass_struct* p) {
    if (p != nullptr) p->EventGetClass = EventGetClass(p->EventId);
}

void eventregistercallback(eventregistercallback_struct* p) {
    if (p != nullptr) {
        p->EventRegisterCallback = RegisterInterface("eventregistercallback", p->hEvent, p->pICallback, nullptr, p->pResult);
    }
}

void eventregistercallback2(eventregistercallback2_struct* p) {
    if (p != nullptr) {
        p->EventRegisterCallback2 =
            RegisterInterface("eventregistercallback2", p->hEvent, p->pICallback, p->pUserParameter, p->pResult);
    }
}

void eventunregistercallback(eventunregistercallback_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse callback(s_callbacks, "eventunregistercallback", p->hCallback);
    if (!callback) {
        p->EventUnregisterCallback = callback.refusal();
        return;
    }
    p->EventUnregisterCallback = OnEvent("eventunregistercallback", p->hEvent, [&](EventRecord* ev) {
        return EventUnregisterCallback(ev, callback.get<ICmpEventCallback>());
    });
    // Removed, or its removal is pending: the callback handle ends.
    if (p->EventUnregisterCallback == ERR_OK || p->EventUnregisterCallback == ERR_PENDING) callback.Close(Busy::Defer);
}

void eventregistercallbackfunction(eventregistercallbackfunction_struct* p) {
    if (p != nullptr) {
        p->EventRegisterCallbackFunction = OnEvent("eventregistercallbackfunction", p->hEvent, [&](EventRecord* ev) {
            return EventRegisterCallbackFunction(ev, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfCallback), 1);
        });
    }
}

void eventregistercallbackfunction2(eventregistercallbackfunction2_struct* p) {
    if (p != nullptr) {
        p->EventRegisterCallbackFunction2 = OnEvent("eventregistercallbackfunction2", p->hEvent, [&](EventRecord* ev) {
            return EventRegisterCallbackFunction2(ev, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfCallback), 1,
                                                  p->pUserParameter);
        });
    }
}

void eventunregistercallbackfunction(eventunregistercallbackfunction_struct* p) {
    if (p != nullptr) {
        p->EventUnregisterCallbackFunction = OnEvent("eventunregistercallbackfunction", p->hEvent, [&](EventRecord* ev) {
            return EventUnregisterCallbackFunction(ev, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfCallback));
        });
    }
}

void eventunregistercallbackfunction2(eventunregistercallbackfunction2_struct* p) {
    if (p != nullptr) {
        p->EventUnregisterCallbackFunction2 = OnEvent("eventunregistercallbackfunction2", p->hEvent, [&](EventRecord* ev) {
            return EventUnregisterCallbackFunction2(ev, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfCallback),
                                                    p->pUserParameter);
        });
    }
}

void eventregisteredcallbacks(eventregisteredcallbacks_struct* p) {
    if (p == nullptr) return;
    RTS_UI32 count = 0;
    const RTS_RESULT result = OnEvent("eventregisteredcallbacks", p->hEvent, [&](EventRecord* ev) {
        RTS_RESULT counted = ERR_OK;
        count = EventRegisteredCallbacks(ev, &counted);
        return counted;
    });
    RtsSetResult(p->pResult, result);
    p->EventRegisteredCallbacks = result == ERR_OK ? count : 0;
}

void eventpost(eventpost_struct* p) {
    if (p == nullptr) return;
    if (p->pEventParam == nullptr) {
        p->EventPost = ERR_PARAMETER;
        return;
    }
    EventParameter copy = CopyOfFirstFive(p->pEventParam);
    p->EventPost = Post("eventpost", p->hEvent, &copy);
}

void eventpost2(eventpost2_struct* p) {
    if (p != nullptr) p->EventPost2 = Post("eventpost2", p->hEvent, p->pEventParam);
}

void eventpostbyevent(eventpostbyevent_struct* p) {
    if (p == nullptr) return;
    if (p->pEventParam == nullptr) {
        p->EventPostByEvent = ERR_PARAMETER;
        return;
    }
    EventParameter copy = CopyOfFirstFive(p->pEventParam);
    p->EventPostByEvent = EventPostByEvent(p->EventId, p->CmpIdProvider, &copy);
}

void eventpostbyevent2(eventpostbyevent2_struct* p) {
    if (p != nullptr) p->EventPostByEvent2 = EventPostByEvent(p->EventId, p->CmpIdProvider, p->pEventParam);
}

}  // extern "C"
