// Stand-in event manager: events and native function callbacks in plain containers.
// No pools, no wildcard events, no interface or IEC callbacks yet.
#include "CmpEventMgrItf.h"

#include "CmpFrame.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Callback {
    PFEVENTCALLBACKFUNCTION pfCallback;
    void* pUserParameter;
    // Set on removal: a post that copied the list before still skips it.
    std::atomic<bool> removed{false};
};

struct Event {
    RTS_UI32 eventId;
    RTS_UI32 cmpIdProvider;
    RTS_I32 maxCallbacks;
    std::vector<std::shared_ptr<Callback>> callbacks;  // newest first
};

std::mutex g_lock;
std::vector<std::unique_ptr<Event>> g_events;

// Caller holds g_lock.
Event* Find(RTS_HANDLE hEvent) {
    if (hEvent == RTS_INVALID_HANDLE || hEvent == nullptr) return nullptr;
    for (auto& event : g_events) {
        if (event.get() == hEvent) return event.get();
    }
    return nullptr;
}

Event* FindPair(RTS_UI32 eventId, RTS_UI32 cmpId) {
    for (auto& event : g_events) {
        if (event->eventId == eventId && event->cmpIdProvider == cmpId) return event.get();
    }
    return nullptr;
}

bool IsWildcard(RTS_UI32 eventId, RTS_UI32 cmpId) {
    return cmpId == 0xFFFFFFFFu || EventGetClass(eventId) == 0xFFFF || EventGetEvent(eventId) == 0xFFFF;
}

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

}  // namespace

RTS_HANDLE EventCreate(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_RESULT* pResult) {
    return EventCreate2(ulEventId, cmpIdProvider, -1, pResult);
}

RTS_HANDLE EventCreate2(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_I32 iMaxCallbacks, RTS_RESULT* pResult) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (FindPair(ulEventId, cmpIdProvider) != nullptr) return Fail(pResult, ERR_DUPLICATE);
    auto event = std::make_unique<Event>();
    event->eventId = ulEventId;
    event->cmpIdProvider = cmpIdProvider;
    event->maxCallbacks = iMaxCallbacks;
    Event* handle = event.get();
    g_events.push_back(std::move(event));
    RtsSetResult(pResult, ERR_OK);
    return handle;
}

RTS_HANDLE EventOpen(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_RESULT* pResult) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Event* event = FindPair(ulEventId, cmpIdProvider)) {
        RtsSetResult(pResult, ERR_OK);
        return event;
    }
    return Fail(pResult, IsWildcard(ulEventId, cmpIdProvider) ? ERR_NOT_IMPLEMENTED : ERR_NO_OBJECT);
}

RTS_RESULT EventClose(RTS_HANDLE hEvent) {
    std::lock_guard<std::mutex> guard(g_lock);
    return Find(hEvent) != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT EventDelete(RTS_HANDLE hEvent) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = std::find_if(g_events.begin(), g_events.end(), [&](auto& e) { return e.get() == hEvent; });
    if (it == g_events.end()) return ERR_PARAMETER;
    for (auto& callback : (*it)->callbacks) callback->removed = true;
    g_events.erase(it);
    return ERR_OK;
}

RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback, RTS_BOOL bIec) {
    return EventRegisterCallbackFunction2(hEvent, pfCallback, bIec, nullptr);
}

RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback, RTS_BOOL bIec,
                                          void* pUserParameter) {
    std::lock_guard<std::mutex> guard(g_lock);
    Event* event = Find(hEvent);
    if (event == nullptr || pfCallback == nullptr) return ERR_PARAMETER;
    if (bIec) return ERR_NOT_SUPPORTED;
    for (auto& callback : event->callbacks) {
        if (callback->pfCallback == pfCallback && callback->pUserParameter == pUserParameter) return ERR_DUPLICATE;
    }
    if (event->maxCallbacks >= 0 && event->callbacks.size() >= static_cast<size_t>(event->maxCallbacks)) {
        return ERR_OUT_OF_RANGE;
    }
    auto callback = std::make_shared<Callback>();
    callback->pfCallback = pfCallback;
    callback->pUserParameter = pUserParameter;
    event->callbacks.insert(event->callbacks.begin(), std::move(callback));
    return ERR_OK;
}

RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback) {
    return EventUnregisterCallbackFunction2(hEvent, pfCallback, nullptr);
}

RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback,
                                            void* pUserParameter) {
    std::lock_guard<std::mutex> guard(g_lock);
    Event* event = Find(hEvent);
    if (event == nullptr || pfCallback == nullptr) return ERR_PARAMETER;
    auto& list = event->callbacks;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& c) {
        return c->pfCallback == pfCallback && (pUserParameter == nullptr || c->pUserParameter == pUserParameter);
    });
    if (it == list.end()) return ERR_NO_OBJECT;
    (*it)->removed = true;
    list.erase(it);
    return ERR_OK;
}

RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult) {
    std::lock_guard<std::mutex> guard(g_lock);
    Event* event = Find(hEvent);
    if (event == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return static_cast<RTS_UI32>(event->callbacks.size());
}

RTS_RESULT EventPost(RTS_HANDLE hEvent, EventParameter* pEventParam) {
    if (pEventParam == nullptr) return ERR_PARAMETER;
    std::vector<std::shared_ptr<Callback>> snapshot;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Event* event = Find(hEvent);
        if (event == nullptr) return ERR_PARAMETER;
        snapshot = event->callbacks;
    }
    // Callbacks run without the lock: they may register, unregister (themselves too) and post.
    for (auto& callback : snapshot) {
        if (callback->removed) continue;
        pEventParam->pUserParameter = callback->pUserParameter;
        callback->pfCallback(pEventParam);
    }
    return ERR_OK;
}

RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter) {
    EventParameter param{};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Event* event = Find(hEvent);
        if (event == nullptr) return ERR_PARAMETER;
        param.EventId = event->eventId;
        param.CmpIdProvider = event->cmpIdProvider;
    }
    param.usParamId = usParamId;
    param.usVersion = usVersion;
    param.pParameter = pParameter;
    return EventPost(hEvent, &param);
}

namespace {

cmpframe::CmLink s_cm;

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(EventCreate, 0, 0),
    RTS_EXPORT_ROW(EventCreate2, 0, 0),
    RTS_EXPORT_ROW(EventOpen, 0, 0),
    RTS_EXPORT_ROW(EventClose, 0, 0),
    RTS_EXPORT_ROW(EventDelete, 0, 0),
    RTS_EXPORT_ROW(EventRegisterCallbackFunction, 0, 0),
    RTS_EXPORT_ROW(EventRegisterCallbackFunction2, 0, 0),
    RTS_EXPORT_ROW(EventUnregisterCallbackFunction, 0, 0),
    RTS_EXPORT_ROW(EventUnregisterCallbackFunction2, 0, 0),
    RTS_EXPORT_ROW(EventRegisteredCallbacks, 0, 0),
    RTS_EXPORT_ROW(EventPost, 0, 0),
    RTS_EXPORT_ROW(EventPost2, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpEventMgr; }

}  // namespace

extern "C" RTS_RESULT CmpEventMgr__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpEventMgr, ExportFunctions, GetVersion});
}
