// The dynamic memory of the web server and its URL handlers: request bodies, responses, file
// blocks and unsent bytes. Memory type 0 takes it from the heap; memory type 1 keeps up to 20
// blocks for reuse, so that a busy server does not allocate a buffer for every request: a block
// given back waits for the next taker of its size or less, and goes back to the heap once it
// has not been taken for 2000 ms.
#include "CmpWebServerInternal.h"

#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace websrv {

namespace {

alignas(8) unsigned char s_reusableMemory[MEMPOOL_STATIC_SIZE(WEBSERVER_MAX_REUSABLE_BLOCKS, sizeof(ReusableBlock))];

ReusableBlock* First(MemPoolHandle hPool) { return static_cast<ReusableBlock*>(MemPoolGetFirstBlock(hPool, nullptr)); }
ReusableBlock* Next(MemPoolHandle hPool, ReusableBlock* pBlock) {
    return static_cast<ReusableBlock*>(MemPoolGetNextBlock(hPool, pBlock, nullptr));
}

void Dissolve(ReusableBlock* pBlock) {
    SysMemFreeData(kOwner, pBlock->pMemory);
    MemPoolRemoveUsedBlock(pBlock);
    MemPoolPutBlock(pBlock);
}

void* ReusableGet(MemPoolHandle hPool, RTS_UI32 ulSize) {
    MemPoolLock(hPool);
    const RTS_UI32 now = SysTimeGetMs();
    for (ReusableBlock* pBlock = First(hPool); pBlock != nullptr;) {
        if (pBlock->ulInUse == 0 && pBlock->ulSize >= ulSize) {
            pBlock->ulInUse = 1;
            pBlock->ulLastTake = now;
            Trace(kTraceReusable, "MemReusableMem: Get: Memory reused size %u size %u", pBlock->ulSize, ulSize);
            void* pMemory = pBlock->pMemory;
            MemPoolUnlock(hPool);
            return pMemory;
        }
        if (pBlock->ulInUse == 0 && now - pBlock->ulLastTake > WEBSERVER_REUSE_TIMEOUT_MS) {
            Trace(kTraceReusable, "MemReusableMem: Get: Free memory size %u.", pBlock->ulSize);
            Dissolve(pBlock);
            pBlock = First(hPool);
            continue;
        }
        pBlock = Next(hPool, pBlock);
    }
    RTS_RESULT result = ERR_FAILED;
    auto* pBlock = static_cast<ReusableBlock*>(MemPoolGetBlock(hPool, &result));
    if (pBlock == nullptr) {
        MemPoolUnlock(hPool);
        Trace(kTraceReusable, "MemReusableMem: Get: Could not allocate reusable memory block.");
        return nullptr;
    }
    pBlock->pMemory = SysMemAllocData(kOwner, ulSize, &result);
    if (pBlock->pMemory == nullptr) {
        MemPoolPutBlock(pBlock);
        MemPoolUnlock(hPool);
        Trace(kTraceReusable, "MemReusableMem: Get: Could not allocate reusable memory size %u.", ulSize);
        return nullptr;
    }
    pBlock->ulSize = ulSize;
    pBlock->ulInUse = 1;
    pBlock->ulLastTake = now;
    void* pMemory = pBlock->pMemory;
    MemPoolAddUsedBlock(pBlock);
    MemPoolUnlock(hPool);
    Trace(kTraceReusable, "MemReusableMem: Get: Allocated size %u.", ulSize);
    return pMemory;
}

RTS_RESULT ReusableFree(MemPoolHandle hPool, void* pMemory) {
    MemPoolLock(hPool);
    for (ReusableBlock* pBlock = First(hPool); pBlock != nullptr; pBlock = Next(hPool, pBlock)) {
        if (pBlock->pMemory != pMemory) continue;
        // Given back, the record may be dissolved by the next take on another thread: read here.
        const RTS_UI32 size = pBlock->ulSize;
        pBlock->ulInUse = 0;
        MemPoolUnlock(hPool);
        Trace(kTraceReusable, "MemReusableMem: Free: size %d.", static_cast<int>(size));
        return ERR_OK;
    }
    MemPoolUnlock(hPool);
    Trace(kTraceReusable, "MemReusableMem: Free: error memory data not found.");
    return ERR_NO_OBJECT;
}

}  // namespace

RTS_RESULT CreateReusablePool() {
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle hPool = MemPoolCreateStatic(sizeof(ReusableBlock), sizeof(s_reusableMemory), s_reusableMemory, &result);
    if (hPool == nullptr || hPool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    g.hReusablePool.store(hPool);
    return ERR_OK;
}

void DeleteReusablePool() {
    const MemPoolHandle hPool = g.hReusablePool.exchange(RTS_INVALID_HANDLE);
    if (hPool == RTS_INVALID_HANDLE) return;
    MemPoolLock(hPool);
    for (ReusableBlock* pBlock = First(hPool); pBlock != nullptr; pBlock = First(hPool)) Dissolve(pBlock);
    MemPoolUnlock(hPool);
    MemPoolDelete(hPool, kOwner);
}

}  // namespace websrv

using namespace websrv;

void* WebServerGetDynamicMem(RTS_UI32 ulSize) {
    switch (g.memoryType.load()) {
        case WEBSERVER_MEMORY_HEAP:
            return SysMemAllocData(kOwner, ulSize, nullptr);
        case WEBSERVER_MEMORY_REUSABLE: {
            const MemPoolHandle hPool = g.hReusablePool.load();
            return hPool != RTS_INVALID_HANDLE && ulSize != 0 ? ReusableGet(hPool, ulSize) : nullptr;
        }
        default:
            return nullptr;
    }
}

RTS_RESULT WebServerFreeDynamicMem(void* pMemory) {
    if (pMemory == nullptr) return ERR_PARAMETER;
    switch (g.memoryType.load()) {
        case WEBSERVER_MEMORY_HEAP:
            return SysMemFreeData(kOwner, pMemory);
        case WEBSERVER_MEMORY_REUSABLE: {
            const MemPoolHandle hPool = g.hReusablePool.load();
            return hPool != RTS_INVALID_HANDLE ? ReusableFree(hPool, pMemory) : ERR_NO_OBJECT;
        }
        default:
            return ERR_OK;
    }
}
