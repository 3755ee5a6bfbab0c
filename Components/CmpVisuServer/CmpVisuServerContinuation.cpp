// The continuation manager: one entry per paint-data transfer that needs more than one reply,
// holding the client's taken paint buffer and how far it was sent. An entry serves only the caller
// (the channel) that created it, and the client it names. A request uses its entry under a use
// count taken with the manager's lock, so a channel that closes meanwhile removes the entry only
// once that use ends.
#include "CmpVisuServerInternal.h"

#include <atomic>

namespace visusrv {

namespace {

constexpr RTS_UI32 kStaticEntries = 10;
constexpr RTS_UI32 kGrowth = 2;

struct Manager {
    std::atomic<RTS_UI32> counter{VISUSRV_CONTINUATION_START};
    MemPoolHandle hPool = RTS_INVALID_HANDLE;
    alignas(16) RTS_UI8 memory[MEMPOOL_STATIC_SIZE(kStaticEntries, sizeof(Continuation))];
};
Manager s_manager;

void Unlink(Continuation* pEntry) {
    MemPoolRemoveUsedBlock(pEntry);
    MemPoolPutBlock(pEntry);
}

// With the lock held: every entry that matches goes, or is marked to go when its use ends.
template <class Match>
void RemoveWhere(Match match) {
    if (s_manager.hPool == RTS_INVALID_HANDLE) return;
    MemPoolScopedLock lock(s_manager.hPool);
    RTS_RESULT result = ERR_FAILED;
    void* p = MemPoolGetFirstBlock(s_manager.hPool, &result);
    while (p != nullptr) {
        void* pNext = MemPoolGetNextBlock(s_manager.hPool, p, &result);
        auto* pEntry = static_cast<Continuation*>(p);
        if (match(*pEntry)) {
            if (pEntry->users == 0) {
                Unlink(pEntry);
            } else {
                pEntry->removed = true;
            }
        }
        p = pNext;
    }
}

}  // namespace

RTS_RESULT ContinuationManagerInit() {
    // Entries kept at the exit of an earlier runtime of this process for a request that outlived
    // it: nothing of that runtime runs any more.
    if (s_manager.hPool != RTS_INVALID_HANDLE) ContinuationManagerExit();
    s_manager.counter.store(VISUSRV_CONTINUATION_START);
    RTS_RESULT result = ERR_FAILED;
    s_manager.hPool = MemPoolCreateStatic(sizeof(Continuation), sizeof(s_manager.memory), s_manager.memory, &result);
    return s_manager.hPool != RTS_INVALID_HANDLE ? ERR_OK : (result != ERR_OK ? result : ERR_NO_MEMORY);
}

RTS_RESULT ContinuationManagerExit() {
    if (s_manager.hPool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    RTS_RESULT result = ERR_FAILED;
    while (void* p = MemPoolGetFirstBlock(s_manager.hPool, &result)) Unlink(static_cast<Continuation*>(p));
    result = MemPoolDelete(s_manager.hPool, kOwner);
    s_manager.hPool = RTS_INVALID_HANDLE;
    return result;
}

RTS_UI32 ContinuationManagerAdd(VisuPaintBuffer* pBuffer, VishClientId clientId, const RunningRequest& request,
                                RTS_RESULT* pResult) {
    if (s_manager.hPool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return 0;
    }
    RTS_RESULT result = ERR_FAILED;
    void* pBlock = MemPoolGetBlock(s_manager.hPool, &result);
    if (pBlock == nullptr && MemPoolExtendDynamic(s_manager.hPool, kOwner, kGrowth) == ERR_OK) {
        pBlock = MemPoolGetBlock(s_manager.hPool, &result);
    }
    if (pBlock == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return 0;
    }
    // The removal of the caller's entries marks the request before it takes this lock.
    MemPoolScopedLock lock(s_manager.hPool);
    if (request.OwnerGone()) {
        MemPoolPutBlock(pBlock);
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return 0;
    }
    // 0 stands for "no entry" in a reply: the counter passes over it when it wraps.
    RTS_UI32 id = s_manager.counter.fetch_add(1) + 1;
    if (id == 0) id = s_manager.counter.fetch_add(1) + 1;
    auto* pEntry = static_cast<Continuation*>(pBlock);
    *pEntry = Continuation{id, pBuffer, 0, clientId, request.owner, 0, false};
    MemPoolAddUsedBlock(pEntry);
    RtsSetResult(pResult, ERR_OK);
    return id;
}

Continuation* ContinuationManagerAcquire(RTS_UI32 id, RTS_UI32 ulOwner, VishClientId clientId) {
    if (s_manager.hPool == RTS_INVALID_HANDLE) return nullptr;
    MemPoolScopedLock lock(s_manager.hPool);
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(s_manager.hPool, &result); p != nullptr;
         p = MemPoolGetNextBlock(s_manager.hPool, p, &result)) {
        auto* pEntry = static_cast<Continuation*>(p);
        if (pEntry->id != id || pEntry->removed) continue;
        if (pEntry->owner != ulOwner || (clientId != VISH_NO_CLIENT && pEntry->clientId != clientId)) {
            return nullptr;
        }
        ++pEntry->users;
        return pEntry;
    }
    return nullptr;
}

void ContinuationManagerRelease(Continuation* pEntry, bool bComplete) {
    if (pEntry == nullptr || s_manager.hPool == RTS_INVALID_HANDLE) return;
    MemPoolScopedLock lock(s_manager.hPool);
    if (pEntry->users > 0) --pEntry->users;
    if (bComplete) pEntry->removed = true;
    if (pEntry->removed && pEntry->users == 0) Unlink(pEntry);
}

RTS_RESULT ContinuationManagerRemove(RTS_UI32 id) {
    RemoveWhere([id](const Continuation& e) { return e.id == id; });
    return ERR_OK;
}

void ContinuationManagerRemoveOwner(RTS_UI32 ulOwner) {
    RemoveWhere([ulOwner](const Continuation& e) { return e.owner == ulOwner; });
}

void ContinuationManagerRemoveClient(RTS_UI32 ulOwner, VishClientId clientId) {
    RemoveWhere([ulOwner, clientId](const Continuation& e) { return e.owner == ulOwner && e.clientId == clientId; });
}

bool ContinuationManagerExists(RTS_UI32 id) {
    return AnyBlock<Continuation>(s_manager.hPool, [id](const Continuation& e) { return e.id == id && !e.removed; });
}

}  // namespace visusrv

namespace visusrv::testing {

RTS_UI32 ContinuationPoolGrowth() {
    RTS_RESULT result = ERR_FAILED;
    const PoolHeader* pPool = MemPoolGetPCB(s_manager.hPool, &result);
    RTS_UI32 blocks = 0;
    for (const MemPoolExtension* e = pPool != nullptr ? pPool->pExtensions : nullptr; e != nullptr; e = e->pNext) {
        if ((e->ulFlags & MEMPOOL_CHUNK_HEAP) != 0) blocks += e->ulBlocks;
    }
    return blocks;
}

RTS_UI32 NumContinuations() {
    if (s_manager.hPool == RTS_INVALID_HANDLE) return 0;
    return NumUsedBlocks(s_manager.hPool);
}

}  // namespace visusrv::testing
