// The event queue of every application: clients post their input into it, the application's
// visualisation code fetches the events one by one in order. A burst of mouse moves, size changes
// or touch moves replaces its newest waiting predecessor instead of filling the queue.
#include "CmpVisuHandlerInternal.h"

#include "CMUtlItf.h"
#include "CmpLogItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <cstring>

namespace vish {

namespace {

// One entry: taken by the visualisation code (fetched as current event), the event in its long
// form, then the queue's inline extension data.
struct EventQueueEntry {
    RTS_UI32 ulTaken;
    RTS_UI32 ulReserved;
    VisuEvent2 Event;
};
static_assert(sizeof(EventQueueEntry) == 64, "entries are 8-aligned with any extension size");
static_assert(offsetof(EventQueueEntry, Event) % alignof(VisuEvent2) == 0);

constexpr RTS_UI32 kExtensionAlignment = 8;

bool Coalesced(RTS_I32 eventType) {
    return eventType == VISU_EVENT_MOUSE_MOVE || eventType == VISU_EVENT_CLIENT_SIZE ||
           eventType == VISU_EVENT_TOUCH_MOVE || eventType == VISU_EVENT_TOUCH_LAST;
}

}  // namespace

struct EventQueue {
    RTS_HANDLE hLock;
    RTS_UI32 capacity;
    RTS_UI8* pEntries;
    RTS_UI32 read;
    RTS_UI32 write;
    RTS_UI32 extensionSize;  // bytes of inline extension data per entry, a multiple of 8
    RTS_UI32 configured;     // set by the first successful configuration
    RTS_UI32 coalescing;

    RTS_UI32 EntrySize() const { return static_cast<RTS_UI32>(sizeof(EventQueueEntry)) + extensionSize; }
    EventQueueEntry* Entry(RTS_UI32 index) const {
        return reinterpret_cast<EventQueueEntry*>(pEntries + static_cast<RTS_SIZE>(index) * EntrySize());
    }
    RTS_UI8* Inline(EventQueueEntry* pEntry) const { return reinterpret_cast<RTS_UI8*>(pEntry + 1); }
    bool Empty() const { return read == write; }
    bool Full() const { return (write + 1) % capacity == read; }
};

namespace {

// Frees what the event owns and clears its extension: the entry is free again.
void ReleaseEntry(const EventQueue* q, EventQueueEntry* pEntry) {
    VisuEvent2& e = pEntry->Event;
    if ((e.EventExtensionSize & VISU_EVENT_EXTENSION_OWNED) != 0 && e.pEventExtension != nullptr) {
        SysMemFreeData(kOwner, e.pEventExtension);
    }
    e.EventExtensionSize = 0;
    e.pEventExtension = nullptr;
    pEntry->ulTaken = 0;
    if (q->extensionSize != 0) memset(q->Inline(pEntry), 0, q->extensionSize);
}

void RemoveCurrentLocked(EventQueue* q) {
    if (q->Empty()) return;
    ReleaseEntry(q, q->Entry(q->read));
    q->read = (q->read + 1) % q->capacity;
}

void EmptyLocked(EventQueue* q) {
    while (!q->Empty()) RemoveCurrentLocked(q);
    q->read = 0;
    q->write = 0;
}

void WriteEntry(const EventQueue* q, EventQueueEntry* pEntry, const VisuEvent2* pEvent,
                const VisuEventExtension* pExtension) {
    if (pEvent->Size == VISU_EVENT_SIZE_SHORT) {
        memcpy(&pEntry->Event, pEvent, sizeof(VisuEvent));
        pEntry->Event.IdStack[0] = 0;
        pEntry->Event.IdStack[1] = 0;
    } else {
        memcpy(&pEntry->Event, pEvent, sizeof(VisuEvent2));
    }
    if (q->extensionSize == 0) return;
    RTS_UI8* pInline = q->Inline(pEntry);
    if (pExtension != nullptr && pExtension->ulSize == q->extensionSize && pExtension->pData != nullptr) {
        memcpy(pInline, pExtension->pData, q->extensionSize);
    } else {
        memset(pInline, 0, q->extensionSize);
    }
}

// The types of the waiting events, "%d," each, cut to what a log entry shows.
void DumpLocked(const EventQueue* q, char* pszText, RTS_SIZE size) {
    if (q->Empty()) {
        CMUtlSafeStrCpy(pszText, size, "Buffer empty");
        return;
    }
    pszText[0] = '\0';
    for (RTS_UI32 i = q->read; i != q->write; i = (i + 1) % q->capacity) {
        char item[16];
        CMUtlsnprintf(item, sizeof(item), "%d,", static_cast<int>(q->Entry(i)->Event.EventType));
        if (CMUtlSafeStrCat(pszText, size, item) != ERR_OK) break;
    }
}

// Allocates entry storage; 17 (also for a count of 0) when there is none.
RTS_UI8* AllocEntries(RTS_UI32 ulCount, RTS_UI32 ulExtensionSize, RTS_RESULT* pResult) {
    const RTS_UI64 bytes = static_cast<RTS_UI64>(ulCount) * (sizeof(EventQueueEntry) + ulExtensionSize);
    if (bytes == 0 || bytes > 0xFFFFFFFFu) {
        *pResult = ERR_NO_MEMORY;
        return nullptr;
    }
    return static_cast<RTS_UI8*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(bytes), pResult));
}

EventQueue* QueueOf(const char* pszApplication) {
    VisuInfoTuple* pTuple = FindTuple(pszApplication);
    return pTuple != nullptr ? pTuple->pEventBuffer : nullptr;
}

// The current event, marked taken; null when the queue is empty. With the queue's lock held.
VisuEvent2* FetchLocked(EventQueue* q) {
    if (q->Empty()) return nullptr;
    EventQueueEntry* pEntry = q->Entry(q->read);
    pEntry->ulTaken = 1;
    return &pEntry->Event;
}

// The current event copied in its short form, or an initialised record when there is none.
void CopyCurrent(EventQueue* q, VisuEvent* pOut) {
    Lock lock(q->hLock);
    const VisuEvent2* pCurrent = FetchLocked(q);
    if (pCurrent == nullptr) {
        VishInitEventStruct(pOut);
        return;
    }
    memcpy(pOut, pCurrent, sizeof(VisuEvent));
    pOut->Size = VISU_EVENT_SIZE_SHORT;
}

}  // namespace

EventQueue* CreateEventQueue(RTS_UI32 ulCapacity) {
    if (ulCapacity < 2) return nullptr;
    auto* q = static_cast<EventQueue*>(SysMemAllocData(kOwner, sizeof(EventQueue), nullptr));
    if (q == nullptr) return nullptr;
    RTS_RESULT result = ERR_OK;
    q->hLock = SysSemCreate(&result);
    q->capacity = ulCapacity;
    q->coalescing = 1;
    q->pEntries = AllocEntries(ulCapacity, 0, &result);
    if (q->hLock == RTS_INVALID_HANDLE || q->pEntries == nullptr) {
        if (q->hLock != RTS_INVALID_HANDLE) SysSemDelete(q->hLock);
        if (q->pEntries != nullptr) SysMemFreeData(kOwner, q->pEntries);
        SysMemFreeData(kOwner, q);
        return nullptr;
    }
    return q;
}

void DestroyEventQueue(EventQueue* pQueue) {
    if (pQueue == nullptr) return;
    {
        Lock lock(pQueue->hLock);
        EmptyLocked(pQueue);
    }
    SysSemDelete(pQueue->hLock);
    SysMemFreeData(kOwner, pQueue->pEntries);
    SysMemFreeData(kOwner, pQueue);
}

void EmptyEventQueue(EventQueue* pQueue) {
    if (pQueue == nullptr) return;
    Lock lock(pQueue->hLock);
    EmptyLocked(pQueue);
}

RTS_RESULT PostToQueue(EventQueue* q, const VisuEvent2* pEvent, const VisuEventExtension* pExtension,
                       const PostOrigin& origin, const char* pszApplication) {
    RTS_RESULT result = ERR_OK;
    RTS_UI32 expected = 0;
    char dump[LOG_INFO_SIZE];
    {
        Lock lock(q->hLock);
        expected = q->extensionSize;
        const bool emptyAccepted = origin.bAcceptEmptyExtension && pExtension != nullptr && pExtension->ulSize == 0;
        if (pExtension != nullptr && !emptyAccepted && pExtension->ulSize != q->extensionSize) {
            result = VISH_ERR_EXTENSION_SIZE;
        } else if (q->Full()) {
            result = ERR_NO_BUFFER;
            DumpLocked(q, dump, sizeof(dump));
        } else {
            EventQueueEntry* pNewest = q->Entry((q->write + q->capacity - 1) % q->capacity);
            // Only a waiting entry may take the event's place: the newest free one is gone.
            if (q->coalescing != 0 && !q->Empty() && Coalesced(pEvent->EventType) &&
                pNewest->Event.EventType == pEvent->EventType && pNewest->ulTaken == 0) {
                ReleaseEntry(q, pNewest);
                WriteEntry(q, pNewest, pEvent, pExtension);
            } else {
                EventQueueEntry* pEntry = q->Entry(q->write);
                WriteEntry(q, pEntry, pEvent, pExtension);
                pEntry->ulTaken = 0;
                q->write = (q->write + 1) % q->capacity;
            }
        }
    }
    if (result == VISH_ERR_EXTENSION_SIZE) {
        LogRepeating(origin.pszPrefix, LOG_WARNING, result, 0,
                     "%s: Unexpected size of event extension data: <current>%u</current> vs. <expected>%u</expected>, "
                     "<client>%d</client>",
                     origin.pszPrefix, pExtension->ulSize, expected, static_cast<int>(pEvent->ClientId));
    } else if (result == ERR_NO_BUFFER) {
        // A browser that sends faster than the application takes makes these for every event.
        LogRepeating(pszApplication, LOG_WARNING, result, 11,
                     "Eventbuffer full for app=<app>%s</app>; an inputevent with the tag <tag>%d</tag> has been dropped",
                     pszApplication, static_cast<int>(pEvent->EventType));
        LogRepeating(pszApplication, LOG_DEBUG, ERR_OK, 11, "Eventbuffer content: %s", dump);
    }
    return result;
}

}  // namespace vish

using namespace vish;

VisuEvent* VishInitEventStruct(VisuEvent* pEvent) {
    if (pEvent == nullptr) return nullptr;
    memset(pEvent, 0, sizeof(*pEvent));
    pEvent->Size = VISU_EVENT_SIZE_SHORT;
    pEvent->EventType = VISU_EVENT_PAINT;
    pEvent->ClientId = VISH_NO_CLIENT;
    return pEvent;
}

VisuEvent2* VishInitEventStruct2(VisuEvent2* pEvent) {
    if (pEvent == nullptr) return nullptr;
    VishInitEventStruct(reinterpret_cast<VisuEvent*>(pEvent));
    pEvent->Size = VISU_EVENT_SIZE_LONG;
    pEvent->IdStack[0] = 0;
    pEvent->IdStack[1] = 0;
    return pEvent;
}

RTS_RESULT VishPostEvent(VisuEvent* pEvent) {
    if (pEvent == nullptr) return ERR_PARAMETER;
    VisuEvent2 event{};
    memcpy(&event, pEvent, sizeof(VisuEvent));
    return VishPostEvent2(&event, nullptr);
}

RTS_RESULT VishPostEvent2(VisuEvent2* pEvent, const VisuEventExtension* pExtension) {
    if (pEvent == nullptr) return ERR_PARAMETER;
    ClientListLock clients;
    VishClient* pClient = FindClient(pEvent->ClientId, true);
    if (pClient == nullptr) return VISH_ERR_UNKNOWN_CLIENT;
    if (pEvent->EventType == VISU_EVENT_PAINT) return ERR_OK;
    VisuInfoTuple* pTuple = TupleOf(pClient);
    if (pTuple == nullptr || pTuple->pEventBuffer == nullptr) {
        Log(LOG_WARNING, VISH_ERR_NO_EVENT_BUFFER, 0,
            "VishPostEvent2: Eventbuffer not found for application=<app>%s</app>, client=<client>%d</client>",
            pClient->pszApplication, static_cast<int>(pEvent->ClientId));
        return VISH_ERR_NO_EVENT_BUFFER;
    }
    return PostToQueue(pTuple->pEventBuffer, pEvent, pExtension, PostOrigin{"VishPostEvent2", false},
                       pTuple->pszApplication);
}

RTS_RESULT VishPostClientRequest(const char* pszApplication, RTS_UI32 ulFlags) {
    return VishPostClientRequest2(pszApplication, ulFlags, 0);
}

RTS_RESULT VishPostClientRequest2(const char* pszApplication, RTS_UI32 ulFlags, RTS_UI32 ulAddress) {
    VisuInfoTuple* pTuple = FindTuple(pszApplication);
    if (pTuple == nullptr || pTuple->pEventBuffer == nullptr) {
        // A client may name any application: rated per name and address.
        const CallerText caller(pszApplication, ulAddress);
        caller.Log(VISH_ERR_NO_EVENT_BUFFER, 0, "VishPostClientRequest", ": Eventbuffer not found for application=");
        return VISH_ERR_NO_EVENT_BUFFER;
    }
    VisuEvent2 event;
    VishInitEventStruct2(&event);
    event.EventType = VISU_EVENT_CLIENT_REQUEST;
    event.Param1 = ulFlags;
    // A full queue drops the request; the post logs it.
    PostToQueue(pTuple->pEventBuffer, &event, nullptr, PostOrigin{"VishPostClientRequest", false},
                pTuple->pszApplication);
    return ERR_OK;
}

namespace {

// The queue of the application the code names, when the calling code may act for it: another
// application's code would read the input of its clients (a password typed into a page).
EventQueue* CallersQueueOf(const char* pszApplication, const char* pszFunction) {
    EventQueue* q = QueueOf(pszApplication);
    return q != nullptr && CallerActsFor(pszApplication, pszFunction) ? q : nullptr;
}

}  // namespace

extern "C" {

void vishconfigureeventbuffer(vishconfigureeventbuffer_struct* p) {
    if (p == nullptr) return;
    const IecName name(p->szApplication);
    VisuInfoTuple* pTuple = FindTuple(name.text);
    if (pTuple == nullptr) return;  // the result is not written for an unknown application
    if (!CallerActsFor(name.text, "VishConfigureEventBuffer")) {
        p->VishConfigureEventBuffer = ERR_OPERATION_DENIED;
        return;
    }
    EventQueue* q = pTuple->pEventBuffer;
    if (q == nullptr) {
        p->VishConfigureEventBuffer = ERR_PARAMETER;
        return;
    }
    const RTS_UI32 count = p->NumEntries;
    const RTS_UI32 extensionSize = p->ExtensionSize;
    const RTS_UI32 coalescing = p->bCoalescing != 0 ? 1 : 0;
    if (extensionSize % kExtensionAlignment != 0) {
        p->VishConfigureEventBuffer = ERR_ALIGNMENT;
        return;
    }
    Lock lock(q->hLock);
    if (q->configured != 0 &&
        (count != q->capacity || extensionSize != q->extensionSize || coalescing != q->coalescing)) {
        p->VishConfigureEventBuffer = ERR_DUPLICATE;
        return;
    }
    // One entry always stays free: a single entry could never hold an event.
    if (count == 1) {
        p->VishConfigureEventBuffer = ERR_PARAMETER;
        return;
    }
    RTS_RESULT result = ERR_OK;
    RTS_UI8* pEntries = AllocEntries(count, extensionSize, &result);
    if (pEntries == nullptr) {
        p->VishConfigureEventBuffer = result != ERR_OK ? result : ERR_NO_MEMORY;
        return;
    }
    // Waiting events go with the old storage: no position may point past the new capacity.
    EmptyLocked(q);
    SysMemFreeData(kOwner, q->pEntries);
    q->pEntries = pEntries;
    q->capacity = count;
    q->extensionSize = extensionSize;
    q->coalescing = coalescing;
    q->configured = 1;
    p->VishConfigureEventBuffer = ERR_OK;
}

void vishgetcurrentevent(vishgetcurrentevent_struct* p) {
    if (p == nullptr) return;
    const IecName name(p->szApplication);
    EventQueue* q = CallersQueueOf(name.text, "VishGetCurrentEvent");
    if (q == nullptr) {
        VishInitEventStruct(&p->VishGetCurrentEvent);
        return;
    }
    CopyCurrent(q, &p->VishGetCurrentEvent);
}

void vishgetcurrentevent2(vishgetcurrentevent2_struct* p) {
    if (p == nullptr) return;
    EventQueue* q = CallersQueueOf(p->pszApplication, "VishGetCurrentEvent2");
    if (q == nullptr) return;  // not written for an unknown application
    Lock lock(q->hLock);
    p->VishGetCurrentEvent2 = FetchLocked(q);
}

void vishfillcurrentevent(vishfillcurrentevent_struct* p) {
    if (p == nullptr) return;
    if (p->pEvent == nullptr) {
        p->VishFillCurrentEvent = ERR_PARAMETER;
        return;
    }
    const IecName name(p->szApplication);
    EventQueue* q = CallersQueueOf(name.text, "VishFillCurrentEvent");
    if (q == nullptr) {
        VishInitEventStruct(p->pEvent);
        p->VishFillCurrentEvent = ERR_PARAMETER;
        return;
    }
    CopyCurrent(q, p->pEvent);
    p->VishFillCurrentEvent = ERR_OK;
}

void vishremovecurrentevent(vishremovecurrentevent_struct* p) {
    if (p == nullptr) return;
    const IecName name(p->szApplication);
    EventQueue* q = CallersQueueOf(name.text, "VishRemoveCurrentEvent");
    if (q == nullptr) return;
    Lock lock(q->hLock);
    RemoveCurrentLocked(q);
}

}  // extern "C"
