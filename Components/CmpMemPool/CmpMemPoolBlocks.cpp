// Taking and returning blocks, the used lists, the pool locks, lookups, and the lock-free
// reader protocol with deferred removal.
#include "CmpMemPoolInternal.h"

#include "CmpLogItf.h"
#include "SysSemItf.h"

#include <cstring>

using namespace mempool;

namespace mempool {

PoolGuard::PoolGuard(PoolHeader* pool) {
    if (pool != nullptr && g_lockingActive.load() && HasLock(pool) && SysSemEnter(pool->hLock) == ERR_OK) {
        lock_ = pool->hLock;
    }
}

PoolGuard::~PoolGuard() {
    if (lock_ != RTS_INVALID_HANDLE) SysSemLeave(lock_);
}

void LinkHead(PoolHeader* list, MemPoolBlockHeader* header) {
    // The block is complete before it becomes reachable from the head.
    Publish(header->pNext, list->pUsedHead);
    Publish(list->pUsedHead, header);
    if (header->pNext == nullptr) list->pUsedTail = header;
}

void LinkTail(PoolHeader* list, MemPoolBlockHeader* header) {
    Publish(header->pNext, nullptr);
    if (list->pUsedTail != nullptr) Publish(list->pUsedTail->pNext, header);
    else Publish(list->pUsedHead, header);
    list->pUsedTail = header;
}

RTS_RESULT Unlink(PoolHeader* list, MemPoolBlockHeader* header, MemPoolBlockHeader** ppPrev) {
    MemPoolBlockHeader* prev = nullptr;
    MemPoolBlockHeader* at = list->pUsedHead;
    while (at != nullptr && at != header) {
        prev = at;
        at = at->pNext;
    }
    if (at == nullptr) return ERR_PARAMETER;
    // The unlinked block keeps its next field, so a reader standing on it walks on.
    if (prev == nullptr) Publish(list->pUsedHead, header->pNext);
    else Publish(prev->pNext, header->pNext);
    if (list->pUsedTail == header) list->pUsedTail = prev;
    if (ppPrev != nullptr) *ppPrev = prev;
    return ERR_OK;
}

void Relink(PoolHeader* list, MemPoolBlockHeader* header, MemPoolBlockHeader* prev) {
    // Its next field is as it was: the list is whole again once one link points at it.
    if (prev == nullptr) Publish(list->pUsedHead, header);
    else Publish(prev->pNext, header);
    if (header->pNext == nullptr) list->pUsedTail = header;
}

}  // namespace mempool

namespace {

// The pool a block names in its header, or null for a null block.
PoolHeader* OwnerOf(void* pBlock) {
    if (pBlock == nullptr) return nullptr;
    return Pool(HeaderOf(pBlock)->hPool);
}

void* Answer(RTS_RESULT* pResult, RTS_RESULT result, void* block = nullptr) {
    RtsSetResult(pResult, result);
    return block;
}

RTS_RESULT LinkInto(PoolHeader* list, void* pBlock, bool atHead) {
    if (pBlock == nullptr || IsInvalidHandle(list)) return ERR_PARAMETER;
    PoolGuard guard(list);
    if (atHead) LinkHead(list, HeaderOf(pBlock));
    else LinkTail(list, HeaderOf(pBlock));
    return ERR_OK;
}

RTS_RESULT UnlinkFrom(PoolHeader* list, void* pBlock) {
    if (pBlock == nullptr || IsInvalidHandle(list)) return ERR_PARAMETER;
    PoolGuard guard(list);
    return Unlink(list, HeaderOf(pBlock), nullptr);
}

RTS_RESULT LockOrUnlock(MemPoolHandle hMemPool, bool lock) {
    if (!g_lockingActive.load()) return ERR_NOT_INITIALIZED;
    if (IsInvalidHandle(hMemPool)) return ERR_PARAMETER;
    PoolHeader* pool = Pool(hMemPool);
    if (!HasLock(pool)) return ERR_NOT_IMPLEMENTED;
    return lock ? SysSemEnter(pool->hLock) : SysSemLeave(pool->hLock);
}

// A reader registers without the pool's lock: every post of an event does so twice, and a lock
// there would serialise the posts of all threads. Its count is the one fully ordered operation
// of a reader; RemoveDeferred is written for readers that arrive at any moment.
RTS_RESULT AddReaders(MemPoolHandle hMemPool, RTS_I32 delta) {
    if (!g_lockingActive.load(std::memory_order_acquire)) return ERR_NOT_INITIALIZED;
    if (IsInvalidHandle(hMemPool)) return ERR_PARAMETER;
    __atomic_add_fetch(&Pool(hMemPool)->iLockFreeReaders, delta, __ATOMIC_SEQ_CST);
    return ERR_OK;
}

// Deferred removal from the used list of `list`, under that pool's lock. A reader that registers
// after the first look at the count may already stand on the block when it is unlinked: the
// count is read again once the block is out, and with a reader there the block goes back in
// (marked), so that nothing it may reach is ever returned.
RTS_RESULT RemoveDeferred(PoolHeader* list, void* pBlock) {
    if (pBlock == nullptr || OwnerOf(pBlock) == nullptr || IsInvalidHandle(list)) return ERR_PARAMETER;
    PoolGuard guard(list);
    MemPoolBlockHeader* header = HeaderOf(pBlock);
    const auto markPending = [header] {
        __atomic_or_fetch(&header->ulFlags, MEMPOOL_BLOCK_REMOVE_PENDING, __ATOMIC_RELEASE);
        return ERR_PENDING;
    };
    if (ReadReaders(list) > 0) return markPending();
    MemPoolBlockHeader* prev = nullptr;
    const RTS_RESULT result = Unlink(list, header, &prev);
    if (result != ERR_OK) return result;
    // Pairs with the reader's fully ordered count: either that reader sees the block unlinked,
    // or this sees the reader. A locked read of the count orders it after the unlink as a fence
    // would, at a fraction of a fence's cost.
    if (__atomic_fetch_add(&list->iLockFreeReaders, 0, __ATOMIC_SEQ_CST) > 0) {
        Relink(list, header, prev);
        return markPending();
    }
    return ERR_OK;
}

}  // namespace

// --- blocks ---------------------------------------------------------------------------

void* MemPoolGetBlock(MemPoolHandle hMemPool, RTS_RESULT* pResult) {
    if (IsInvalidHandle(hMemPool)) return Answer(pResult, ERR_INVALID_HANDLE);
    PoolHeader* pool = Pool(hMemPool);
    MemPoolBlockHeader* header = nullptr;
    {
        PoolGuard guard(pool);
        header = pool->pFreeList;
        if (header == nullptr) return Answer(pResult, ERR_INVALID_HANDLE);
        pool->pFreeList = header->pNext;
        header->pNext = nullptr;
        header->hPool = pool;
        header->ulReserved = 0;
    }
    memset(BlockOf(header), 0, pool->ulBlockSize);
    return Answer(pResult, ERR_OK, BlockOf(header));
}

void* MemPoolGetBlock2(MemPoolHandle hMemPool, RTS_I32 bExtend, const char* pszComponentName, RTS_RESULT* pResult) {
    void* block = MemPoolGetBlock(hMemPool, nullptr);
    if (block == nullptr && bExtend && MemPoolExtendDynamic(hMemPool, pszComponentName, 1) == ERR_OK) {
        block = MemPoolGetBlock(hMemPool, nullptr);
    }
    return Answer(pResult, block != nullptr ? ERR_OK : ERR_NO_MEMORY, block);
}

RTS_RESULT MemPoolPutBlock(void* pBlock) {
    PoolHeader* pool = OwnerOf(pBlock);
    if (pool == nullptr) return ERR_PARAMETER;
    MemPoolBlockHeader* header = HeaderOf(pBlock);
    PoolGuard guard(pool);
    if (header->ulReserved == kBlockFree) {
        // On the free list already: a second entry would hand it to two owners.
        LogAdd(STD_LOGGER, CMPID_CmpMemPool, LOG_ERROR, ERR_PARAMETER, 0,
               "Block returned twice: hPool=0x%lx, pBlock=0x%lx", static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(pool)),
               static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(pBlock)));
        return ERR_PARAMETER;
    }
    // Stale users of a returned block read 0xAA, not plausible data.
    memset(pBlock, 0xAA, pool->ulBlockSize);
    header->ulReserved = kBlockFree;
    __atomic_store_n(&header->ulFlags, 0u, __ATOMIC_RELEASE);
    header->pNext = pool->pFreeList;
    pool->pFreeList = header;
    return ERR_OK;
}

// --- used list ------------------------------------------------------------------------

RTS_RESULT MemPoolAddUsedBlock(void* pBlock) { return LinkInto(OwnerOf(pBlock), pBlock, true); }

RTS_RESULT MemPoolAppendUsedBlock(void* pBlock) { return LinkInto(OwnerOf(pBlock), pBlock, false); }

RTS_RESULT MemPoolInsertUsedBlock(void* pPrevBlock, void* pBlock) {
    PoolHeader* pool = OwnerOf(pBlock);
    if (pool == nullptr) return ERR_PARAMETER;
    if (pPrevBlock == nullptr) return LinkInto(pool, pBlock, true);
    if (OwnerOf(pPrevBlock) != pool) return ERR_PARAMETER;
    PoolGuard guard(pool);
    MemPoolBlockHeader* prev = HeaderOf(pPrevBlock);
    MemPoolBlockHeader* header = HeaderOf(pBlock);
    Publish(header->pNext, prev->pNext);
    Publish(prev->pNext, header);
    if (header->pNext == nullptr) pool->pUsedTail = header;
    return ERR_OK;
}

RTS_RESULT MemPoolRemoveUsedBlock(void* pBlock) { return UnlinkFrom(OwnerOf(pBlock), pBlock); }

RTS_RESULT MemPoolAddUsedBlockToPool(void* pBlock, MemPoolHandle hMemPool) {
    return LinkInto(Pool(hMemPool), pBlock, true);
}

RTS_RESULT MemPoolAppendUsedBlockToPool(void* pBlock, MemPoolHandle hMemPool) {
    return LinkInto(Pool(hMemPool), pBlock, false);
}

RTS_RESULT MemPoolRemoveUsedBlockFromPool(void* pBlock, MemPoolHandle hMemPool) {
    return UnlinkFrom(Pool(hMemPool), pBlock);
}

// --- locks and lookups ----------------------------------------------------------------

RTS_RESULT MemPoolLock(MemPoolHandle hMemPool) { return LockOrUnlock(hMemPool, true); }

RTS_RESULT MemPoolUnlock(MemPoolHandle hMemPool) { return LockOrUnlock(hMemPool, false); }

RTS_RESULT MemPoolLockBlock(void* pBlock) {
    PoolHeader* pool = OwnerOf(pBlock);
    if (pool == nullptr) return ERR_PARAMETER;
    return MemPoolLock(pool);
}

RTS_RESULT MemPoolUnlockBlock(void* pBlock) {
    PoolHeader* pool = OwnerOf(pBlock);
    if (pool == nullptr) return ERR_PARAMETER;
    return MemPoolUnlock(pool);
}

RTS_RESULT MemPoolIsValidBlock(MemPoolHandle hMemPool, void* pBlock) {
    if (IsInvalidHandle(hMemPool) || pBlock == nullptr) return ERR_PARAMETER;
    PoolHeader* pool = Pool(hMemPool);
    const bool locked = MemPoolLock(pool) == ERR_OK;
    MemPoolBlockHeader* wanted = HeaderOf(pBlock);
    for (MemPoolBlockHeader* header = pool->pUsedHead; header != nullptr; header = header->pNext) {
        // Found: the lock stays held until the caller's MemPoolUnlock.
        if (header == wanted) return ERR_OK;
    }
    if (locked) MemPoolUnlock(pool);
    return ERR_FAILED;
}

void* MemPoolFindBlock(MemPoolHandle hMemPool, RTS_SIZE ulOffset, RTS_SIZE ulSize, const void* pKey,
                       RTS_RESULT* pResult) {
    if (IsInvalidHandle(hMemPool) || (pKey == nullptr && ulSize != 0)) return Answer(pResult, ERR_PARAMETER);
    PoolHeader* pool = Pool(hMemPool);
    // A key that reaches past the block can match nothing.
    if (ulOffset > pool->ulBlockSize || ulSize > pool->ulBlockSize - ulOffset) return Answer(pResult, ERR_PARAMETER);
    PoolGuard guard(pool);
    for (MemPoolBlockHeader* header = pool->pUsedHead; header != nullptr; header = header->pNext) {
        void* block = BlockOf(header);
        if (ulSize == 0 || memcmp(static_cast<char*>(block) + ulOffset, pKey, ulSize) == 0) {
            return Answer(pResult, ERR_OK, block);
        }
    }
    return Answer(pResult, ERR_PARAMETER);
}

void* MemPoolGetFirstBlock(MemPoolHandle hMemPool, RTS_RESULT* pResult) {
    if (IsInvalidHandle(hMemPool)) return Answer(pResult, ERR_PARAMETER);
    PoolHeader* pool = Pool(hMemPool);
    PoolGuard guard(pool);
    if (pool->pUsedHead == nullptr) return Answer(pResult, ERR_NO_OBJECT);
    return Answer(pResult, ERR_OK, BlockOf(pool->pUsedHead));
}

void* MemPoolGetNextBlock(MemPoolHandle hMemPool, void* pBlock, RTS_RESULT* pResult) {
    if (IsInvalidHandle(hMemPool) || pBlock == nullptr) return Answer(pResult, ERR_PARAMETER);
    PoolGuard guard(Pool(hMemPool));
    MemPoolBlockHeader* next = HeaderOf(pBlock)->pNext;
    return Answer(pResult, ERR_OK, next != nullptr ? BlockOf(next) : nullptr);
}

// --- lock-free readers and deferred removal ---------------------------------------------

RTS_RESULT MemPoolAddRef_LF(MemPoolHandle hMemPool) { return AddReaders(hMemPool, 1); }

RTS_RESULT MemPoolReleaseRef_LF(MemPoolHandle hMemPool) { return AddReaders(hMemPool, -1); }

RTS_RESULT MemPoolLock_LF(MemPoolHandle hMemPool) {
    RTS_RESULT result = MemPoolLock(hMemPool);
    if (result == ERR_OK && ReadReaders(Pool(hMemPool)) > 0) return ERR_LOCKFREE_READERS_ACTIVE;
    return result;
}

RTS_RESULT MemPoolUnlock_LF(MemPoolHandle hMemPool) { return MemPoolUnlock(hMemPool); }

RTS_RESULT MemPoolRemoveUsedBlock_LF(void* pBlock) { return RemoveDeferred(OwnerOf(pBlock), pBlock); }

RTS_RESULT MemPoolRemoveUsedBlockFromPool_LF(void* pBlock, MemPoolHandle hMemPool) {
    return RemoveDeferred(Pool(hMemPool), pBlock);
}

RTS_RESULT MemPoolPutBlock_LF(void* pBlock, void* pParameter) {
    PoolHeader* pool = OwnerOf(pBlock);
    if (pool == nullptr) return ERR_PARAMETER;
    bool free = false;
    {
        PoolGuard guard(pool);
        free = HeaderOf(pBlock)->ulReserved == kBlockFree;
    }
    // A block returned twice is refused (and logged) there, before its release runs again.
    if (!free && pool->pfRelease != nullptr) pool->pfRelease(pBlock, pParameter);
    return MemPoolPutBlock(pBlock);
}

RTS_RESULT MemPoolIsValidBlock_LF(MemPoolHandle hMemPool, void* pBlock) {
    if (IsInvalidHandle(hMemPool) || pBlock == nullptr) return ERR_PARAMETER;
    PoolHeader* pool = Pool(hMemPool);
    // Outside the locking window the runtime is single-threaded and no reference is counted.
    const bool registered = MemPoolAddRef_LF(pool) == ERR_OK;
    MemPoolBlockHeader* wanted = HeaderOf(pBlock);
    for (MemPoolBlockHeader* header = ReadLink(pool->pUsedHead); header != nullptr; header = ReadLink(header->pNext)) {
        if (header == wanted && (ReadFlags(header) & MEMPOOL_BLOCK_REMOVE_PENDING) == 0) return ERR_OK;
    }
    if (registered) MemPoolReleaseRef_LF(pool);
    return ERR_PARAMETER;
}

RTS_RESULT MemPoolReleaseBlocks(MemPoolHandle hMemPool, RTS_I32 bOnlyMarked, void* pParameter) {
    if (!g_lockingActive.load()) return ERR_NOT_INITIALIZED;
    if (IsInvalidHandle(hMemPool)) return ERR_PARAMETER;
    PoolHeader* pool = Pool(hMemPool);
    PoolGuard guard(pool);
    if (ReadReaders(pool) != 0 || pool->pUsedHead == nullptr) return ERR_PENDING;
    RTS_RESULT result = ERR_OK;
    for (MemPoolBlockHeader* header = pool->pUsedHead; header != nullptr;) {
        MemPoolBlockHeader* next = header->pNext;
        if (!bOnlyMarked || (ReadFlags(header) & MEMPOOL_BLOCK_REMOVE_PENDING)) {
            void* block = BlockOf(header);
            RTS_RESULT unlinked = MemPoolRemoveUsedBlock_LF(block);
            if (unlinked == ERR_OK) MemPoolPutBlock_LF(block, pParameter);
            else if (result == ERR_OK) result = unlinked;
        }
        header = next;
    }
    return result;
}
