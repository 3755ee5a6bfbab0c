// The IEC side of the event manager: the functions IEC code calls, the wrapper object (class 46)
// for IEC interface callbacks, and the calls into IEC code.
#include "CmpEventMgrInternal.h"

#include "CMItf.h"

#include <cstring>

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

using namespace eventmgr;

extern "C" {

void eventcreate(eventcreate_struct* p) {
    if (p != nullptr) p->EventCreate = EventCreate(p->EventId, p->CmpIdProvider, p->pResult);
}

void eventcreate2(eventcreate2_struct* p) {
    if (p != nullptr) p->EventCreate2 = EventCreate2(p->EventId, p->CmpIdProvider, p->iMaxCallbacks, p->pResult);
}

void eventdelete(eventdelete_struct* p) {
    if (p != nullptr) p->EventDelete = EventDelete(p->hEvent);
}

void eventopen(eventopen_struct* p) {
    if (p != nullptr) p->EventOpen = OpenEvent(p->EventId, p->CmpIdProvider, true, p->pResult);
}

void eventclose(eventclose_struct* p) {
    if (p != nullptr) p->EventClose = EventClose(p->hEvent);
}

void eventgetevent(eventgetevent_struct* p) {
    if (p != nullptr) p->EventGetEvent = EventGetEvent(p->EventId);
}

void eventgetclass(eventgetclass_struct* p) {
    if (p != nullptr) p->EventGetClass = EventGetClass(p->EventId);
}

void eventregistercallback(eventregistercallback_struct* p) {
    if (p != nullptr) p->EventRegisterCallback = RegisterIecInterface(p->hEvent, p->pICallback, nullptr, p->pResult);
}

void eventregistercallback2(eventregistercallback2_struct* p) {
    if (p != nullptr) {
        p->EventRegisterCallback2 = RegisterIecInterface(p->hEvent, p->pICallback, p->pUserParameter, p->pResult);
    }
}

void eventunregistercallback(eventunregistercallback_struct* p) {
    if (p != nullptr) p->EventUnregisterCallback = EventUnregisterCallback(p->hEvent, static_cast<ICmpEventCallback*>(p->hCallback));
}

void eventregistercallbackfunction(eventregistercallbackfunction_struct* p) {
    if (p != nullptr) {
        p->EventRegisterCallbackFunction =
            EventRegisterCallbackFunction(p->hEvent, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfCallback), 1);
    }
}

void eventregistercallbackfunction2(eventregistercallbackfunction2_struct* p) {
    if (p != nullptr) {
        p->EventRegisterCallbackFunction2 = EventRegisterCallbackFunction2(
            p->hEvent, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfCallback), 1, p->pUserParameter);
    }
}

void eventunregistercallbackfunction(eventunregistercallbackfunction_struct* p) {
    if (p != nullptr) {
        p->EventUnregisterCallbackFunction =
            EventUnregisterCallbackFunction(p->hEvent, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfCallback));
    }
}

void eventunregistercallbackfunction2(eventunregistercallbackfunction2_struct* p) {
    if (p != nullptr) {
        p->EventUnregisterCallbackFunction2 = EventUnregisterCallbackFunction2(
            p->hEvent, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(p->pfCallback), p->pUserParameter);
    }
}

void eventregisteredcallbacks(eventregisteredcallbacks_struct* p) {
    if (p != nullptr) p->EventRegisteredCallbacks = EventRegisteredCallbacks(p->hEvent, p->pResult);
}

void eventpost(eventpost_struct* p) {
    if (p == nullptr) return;
    if (p->pEventParam == nullptr) {
        p->EventPost = ERR_PARAMETER;
        return;
    }
    EventParameter copy = CopyOfFirstFive(p->pEventParam);
    p->EventPost = EventPost(p->hEvent, &copy);
}

void eventpost2(eventpost2_struct* p) {
    if (p != nullptr) p->EventPost2 = EventPost(p->hEvent, p->pEventParam);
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
