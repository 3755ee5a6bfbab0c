// What the pool operations share inside CmpMemPool: handle checks, header arithmetic, the
// pool lock and the ordered link accesses that keep lock-free readers safe.
#pragma once

#include "CmpMemPoolItf.h"

#include <atomic>

namespace mempool {

// Locking is active between CH_PREINIT and CH_POSTEXIT.
extern std::atomic<bool> g_lockingActive;

inline bool IsInvalidHandle(const void* h) { return h == nullptr || h == RTS_INVALID_HANDLE; }
inline bool HasLock(const PoolHeader* pool) { return !IsInvalidHandle(pool->hLock); }

inline PoolHeader* Pool(MemPoolHandle h) { return static_cast<PoolHeader*>(h); }
inline MemPoolBlockHeader* HeaderOf(void* pBlock) { return static_cast<MemPoolBlockHeader*>(pBlock) - 1; }
inline void* BlockOf(MemPoolBlockHeader* header) { return header + 1; }
// The reserved word of a block header while the block is on the free list (0 while it is taken):
// a second return of a free block is refused instead of putting it on the free list twice.
inline constexpr RTS_UI32 kBlockFree = 0x46524545u;
inline const char* NameOr(const char* name) { return name != nullptr ? name : ""; }

// Links are written with release and read with acquire order: a reader that walks a used list
// without the lock sees a block only after its own next field has been set.
inline void Publish(MemPoolBlockHeader*& link, MemPoolBlockHeader* value) {
    __atomic_store_n(&link, value, __ATOMIC_RELEASE);
}
inline MemPoolBlockHeader* ReadLink(MemPoolBlockHeader* const& link) { return __atomic_load_n(&link, __ATOMIC_ACQUIRE); }
inline RTS_UI32 ReadFlags(const MemPoolBlockHeader* header) { return __atomic_load_n(&header->ulFlags, __ATOMIC_ACQUIRE); }
inline RTS_I32 ReadReaders(const PoolHeader* pool) { return __atomic_load_n(&pool->iLockFreeReaders, __ATOMIC_ACQUIRE); }

// Holds the pool's lock for a scope when locking is active and the pool has one.
class PoolGuard {
public:
    explicit PoolGuard(PoolHeader* pool);
    ~PoolGuard();
    PoolGuard(const PoolGuard&) = delete;
    PoolGuard& operator=(const PoolGuard&) = delete;

private:
    RTS_HANDLE lock_ = RTS_INVALID_HANDLE;
};

// Used-list primitives; the caller holds the lock of the list's pool.
void LinkHead(PoolHeader* list, MemPoolBlockHeader* header);
void LinkTail(PoolHeader* list, MemPoolBlockHeader* header);
// *ppPrev (when given) receives the block's predecessor, null when it was the head.
RTS_RESULT Unlink(PoolHeader* list, MemPoolBlockHeader* header, MemPoolBlockHeader** ppPrev);
// Puts a block that Unlink took out back at its place behind prev.
void Relink(PoolHeader* list, MemPoolBlockHeader* header, MemPoolBlockHeader* prev);

}  // namespace mempool
