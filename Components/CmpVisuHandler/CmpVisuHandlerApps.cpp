// One record per application that was downloaded since start: its event queue, the queue of IEC
// client ids that wait for their removal, and the count of registrations not yet taken over.
// Records are only added, at a download, and live until the component exits: they form a list
// that readers walk without a lock while a download appends to it under the component lock.
#include "CmpVisuHandlerInternal.h"

#include "SysMemItf.h"
#include "SysSemItf.h"

#include <cstring>
#include <new>

namespace vish {

namespace {

std::atomic<VisuInfoTuple*> s_head{nullptr};
VisuInfoTuple* s_tail = nullptr;  // under the component lock

void ResetRemovalLocked(RemovalQueue& q) {
    for (RTS_I16& id : q.ids) id = -1;
    q.read = 0;
    q.write = 0;
}

bool RemovalEmpty(const RemovalQueue& q) { return q.read == q.write; }

bool AddLocked(RemovalQueue& q, RTS_I16 id) {
    const RTS_UI32 next = (q.write + 1) % kRemovalQueueSlots;
    if (next == q.read) return false;  // full: dropped; the client times out instead
    q.ids[q.write] = id;
    q.write = next;
    return true;
}

bool TakeLocked(RemovalQueue& q, RTS_I16* pId) {
    if (RemovalEmpty(q)) return false;
    *pId = q.ids[q.read];
    q.read = (q.read + 1) % kRemovalQueueSlots;
    return true;
}

void DestroyTuple(VisuInfoTuple* t) {
    DestroyEventQueue(t->pEventBuffer);
    if (t->removal.hLock != RTS_INVALID_HANDLE) SysSemDelete(t->removal.hLock);
    FreeText(t->pszApplication);
    t->~VisuInfoTuple();
    SysMemFreeData(kOwner, t);
}

VisuInfoTuple* CreateTuple(const char* pszApplication) {
    void* memory = SysMemAllocData(kOwner, sizeof(VisuInfoTuple), nullptr);
    if (memory == nullptr) return nullptr;
    auto* t = new (memory) VisuInfoTuple{};
    t->removal.hLock = RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_OK;
    t->pszApplication = CopyText(pszApplication);
    t->pEventBuffer = CreateEventQueue(VISH_DEFAULT_EVENT_ENTRIES);
    t->removal.hLock = SysSemCreate(&result);
    if (t->pszApplication == nullptr || t->pEventBuffer == nullptr || t->removal.hLock == RTS_INVALID_HANDLE) {
        DestroyTuple(t);
        return nullptr;
    }
    ResetRemovalLocked(t->removal);
    return t;
}

}  // namespace

VisuInfoTuple* FindTuple(const char* pszApplication) {
    if (pszApplication == nullptr) return nullptr;
    for (VisuInfoTuple* t = s_head.load(std::memory_order_acquire); t != nullptr;
         t = t->pNext.load(std::memory_order_acquire)) {
        if (strcmp(t->pszApplication, pszApplication) == 0) return t;
    }
    return nullptr;
}

void PrepareDownload(const char* pszApplication) {
    if (pszApplication == nullptr) return;
    Lock component(ComponentLock());
    RemoveClientsOfApplication(pszApplication);
    if (VisuInfoTuple* t = FindTuple(pszApplication)) {
        t->PendingRegistrations = 0;
        EmptyEventQueue(t->pEventBuffer);
        Lock removal(t->removal.hLock);
        ResetRemovalLocked(t->removal);
        return;
    }
    VisuInfoTuple* t = CreateTuple(pszApplication);
    if (t == nullptr) {
        Log(LOG_ERROR, ERR_FAILED, 2, "VisuInfoTuple was not created during download of application");
        return;
    }
    if (s_tail != nullptr) {
        s_tail->pNext.store(t, std::memory_order_release);
    } else {
        s_head.store(t, std::memory_order_release);
    }
    s_tail = t;
}

RTS_RESULT InitApplications() {
    s_head.store(nullptr);
    s_tail = nullptr;
    return ERR_OK;
}

void ExitApplications() {
    VisuInfoTuple* t = s_head.exchange(nullptr);
    s_tail = nullptr;
    while (t != nullptr) {
        VisuInfoTuple* next = t->pNext.load();
        DestroyTuple(t);
        t = next;
    }
}

void AddPending(VisuInfoTuple* pTuple, RTS_I32 delta) {
    Lock component(ComponentLock());
    pTuple->PendingRegistrations += delta;
}

void DecrementPendingIfPositive(VisuInfoTuple* pTuple) {
    Lock component(ComponentLock());
    if (pTuple->PendingRegistrations > 0) --pTuple->PendingRegistrations;
}

RTS_I32 Pending(VisuInfoTuple* pTuple) {
    Lock component(ComponentLock());
    return pTuple->PendingRegistrations;
}

void RemovalAdd(VisuInfoTuple* pTuple, RTS_I16 id) {
    Lock lock(pTuple->removal.hLock);
    AddLocked(pTuple->removal, id);
}

bool RemovalAddOnce(VisuInfoTuple* pTuple, RTS_I16 id) {
    Lock lock(pTuple->removal.hLock);
    const RemovalQueue& q = pTuple->removal;
    for (RTS_UI32 i = q.read; i != q.write; i = (i + 1) % kRemovalQueueSlots) {
        if (q.ids[i] == id) return true;
    }
    return AddLocked(pTuple->removal, id);
}

bool RemovalTake(VisuInfoTuple* pTuple, RTS_I16* pId) {
    Lock lock(pTuple->removal.hLock);
    return TakeLocked(pTuple->removal, pId);
}

void RemovalForget(VisuInfoTuple* pTuple, RTS_I16 id) {
    Lock lock(pTuple->removal.hLock);
    // Every id in front of it goes to the back; at most one round of the ring.
    for (RTS_UI32 i = 0; i < kRemovalQueueSlots; ++i) {
        RTS_I16 taken = 0;
        if (!TakeLocked(pTuple->removal, &taken) || taken == id) return;
        AddLocked(pTuple->removal, taken);
    }
}

}  // namespace vish
