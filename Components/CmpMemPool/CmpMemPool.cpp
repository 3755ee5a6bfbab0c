// Pool creation, extension and destruction; the component's entry, hooks and export table.
#include "CmpMemPoolInternal.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace mempool {

// Shared by all pools. HookFunction sets it at CH_PREINIT and clears it at CH_POSTEXIT. While it
// is false, MemPoolCreateSyncObject leaves a pool without a lock. Locks that already exist are not
// touched when it changes.
std::atomic<bool> g_lockingActive{false};

}  // namespace mempool

using namespace mempool;

namespace {

constexpr const char* kCmpName = "CmpMemPool";
constexpr RTS_UINTPTR kHeaderAlign = alignof(PoolHeader);
constexpr RTS_UINTPTR kBlockHeaderSize = sizeof(MemPoolBlockHeader);

// Works only for an align that is a power of two, because the mask clears the low bits. For
// example, 13 with align 8 gives 20 & ~7 = 16, and 16 stays 16.
constexpr RTS_UINTPTR AlignUp(RTS_UINTPTR value, RTS_UINTPTR align) { return (value + align - 1) & ~(align - 1); }

// Rounded block size, or 0 when the request cannot be represented.
bool RoundedBlockSize(RTS_UI32 requested, RTS_UI32* pRounded) {
    // The limit is checked in 64 bits before narrowing, so a too large size is refused instead of
    // being cut to a small one. On false the output is left unchanged.
    RTS_UI64 rounded = MemPoolRound8(requested);
    if (rounded > std::numeric_limits<RTS_UI32>::max()) return false;
    *pRounded = static_cast<RTS_UI32>(rounded);
    return true;
}

// Bytes the dynamic operations allocate for n blocks: n x (round8(S) + K) + extra.
bool HeapSize(RTS_UI32 numBlocks, RTS_UI32 blockSize, RTS_UI64 extra, RTS_UI32* pSize) {
    // The block count is widened before the multiplication, so the product is not cut to 32 bits
    // ahead of the check. If a block header took 32 bytes, 10 blocks of 24 with 100 extra would
    // need 10 x 56 + 100 = 660.
    RTS_UI64 size = static_cast<RTS_UI64>(numBlocks) * (blockSize + kBlockHeaderSize) + extra;
    if (size > std::numeric_limits<RTS_UI32>::max()) return false;
    *pSize = static_cast<RTS_UI32>(size);
    return true;
}

// Chains count blocks from first on; the last one links to tail. Returns the first header.
MemPoolBlockHeader* LayBlocks(PoolHeader* pool, RTS_UINTPTR first, RTS_UI64 count, MemPoolBlockHeader* tail) {
    // With no blocks to lay, the caller's existing list is handed back unchanged.
    if (count == 0) return tail;
    const RTS_UINTPTR stride = pool->ulBlockSize + kBlockHeaderSize;
    for (RTS_UI64 i = 0; i < count; ++i) {
        auto* header = reinterpret_cast<MemPoolBlockHeader*>(first + i * stride);
        // The owner is stored in each header, so a block can be traced back to its pool without a
        // search.
        header->hPool = pool;
        header->ulReserved = kBlockFree;
        // Links follow address order. For three blocks the chain is 0, 1, 2, tail, where tail is
        // null for a new pool and the old free list for an extension.
        header->pNext = (i + 1 < count) ? reinterpret_cast<MemPoolBlockHeader*>(first + (i + 1) * stride) : tail;
    }
    return reinterpret_cast<MemPoolBlockHeader*>(first);
}

// Number of blocks a static pool on [memory, memory + size) holds, and where its header and
// first block stand. False when the memory cannot even hold the header.
bool StaticLayout(void* memory, RTS_UI32 memSize, RTS_UI32 blockSize, RTS_UINTPTR* pHeader, RTS_UINTPTR* pFirst,
                  RTS_UI64* pCount) {
    const RTS_UINTPTR start = reinterpret_cast<RTS_UINTPTR>(memory);
    const RTS_UINTPTR end = start + memSize;
    // The header needs the alignment of its pointer fields on this host.
    const RTS_UINTPTR header = AlignUp(start, kHeaderAlign);
    // Alignment can use up some leading bytes, so memory of exactly the header's size passes the
    // first test but fails the second if it starts misaligned.
    if (memSize < sizeof(PoolHeader) || header + sizeof(PoolHeader) > end) return false;
    // Rounding up to 8 may move first past the end. The count below therefore compares before it
    // subtracts, as the unsigned difference would wrap. With 200 bytes left and a stride of 56,
    // three blocks fit and 32 bytes stay unused.
    const RTS_UINTPTR first = AlignUp(header + sizeof(PoolHeader), 8);
    *pHeader = header;
    *pFirst = first;
    *pCount = first < end ? (end - first) / (blockSize + kBlockHeaderSize) : 0;
    return true;
}

// Lays a pool out on memory: zeroes it, fills the header, chains the blocks in address order.
PoolHeader* LayPool(void* memory, RTS_UI32 memSize, RTS_UI32 blockSize, RTS_UI32 flags, PF_MEMPOOL_RELEASE release,
                    RTS_UI64 maxBlocks, RTS_RESULT* pResult) {
    RTS_UINTPTR header = 0, first = 0;
    RTS_UI64 count = 0;
    // The layout is computed before anything is written, so memory that is too small is refused
    // without being changed.
    if (!StaticLayout(memory, memSize, blockSize, &header, &first, &count)) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    // Zeroing gives the used list and the extension list their empty start, since only the fields
    // below are set explicitly.
    memset(memory, 0, memSize);
    auto* pool = reinterpret_cast<PoolHeader*>(header);
    pool->ulBlockSize = blockSize;
    pool->pfRelease = release;
    pool->ulFlags = flags;
    pool->hLock = RTS_INVALID_HANDLE;
    // The smaller of what fits and maxBlocks is laid. A dynamic pool thus gets the requested
    // number even if its spare bytes had room for more.
    pool->pFreeList = LayBlocks(pool, first, count < maxBlocks ? count : maxBlocks, nullptr);
    RtsSetResult(pResult, ERR_OK);
    return pool;
}

// A lock creation that failed for another reason than "locking not active yet" fails the pool.
bool CreatePoolLock(PoolHeader* pool) {
    // ERR_NOT_INITIALIZED is accepted so that pools can be created before CH_PREINIT. Such a pool
    // stays without a lock until MemPoolCreateSyncObject is called on it again.
    RTS_RESULT result = MemPoolCreateSyncObject(pool);
    if (result == ERR_OK || result == ERR_NOT_INITIALIZED) return true;
    LogAdd(STD_LOGGER, CMPID_CmpMemPool, LOG_ERROR, ERR_FAILED, 0, "Could not create mempool sync object: Cmp=%s, hPool=0x%lx",
           kCmpName, static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(pool)));
    return false;
}

// Lets a creation path store its error and return the invalid handle in one statement. The caller
// must already have released whatever it allocated.
MemPoolHandle Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// The memory remains the caller's on every path. If the lock cannot be created, it has already
// been zeroed and laid out, but nothing is freed here.
MemPoolHandle CreateStatic(RTS_UI32 blockSize, RTS_UI32 memSize, void* memory, RTS_UI32 flags,
                           PF_MEMPOOL_RELEASE release, RTS_RESULT* pResult) {
    if (memory == nullptr || memSize == 0) return Fail(pResult, ERR_PARAMETER);
    RTS_UI32 rounded = 0;
    if (!RoundedBlockSize(blockSize, &rounded)) return Fail(pResult, ERR_PARAMETER);
    RTS_RESULT result = ERR_OK;
    // The maximum as block limit means that the memory size alone decides how many blocks there
    // are.
    PoolHeader* pool = LayPool(memory, memSize, rounded, flags, release, std::numeric_limits<RTS_UI64>::max(), &result);
    if (pool == nullptr) return Fail(pResult, result);
    if (!CreatePoolLock(pool)) return Fail(pResult, ERR_NO_MEMORY);
    RtsSetResult(pResult, ERR_OK);
    return pool;
}

// Every failure after the allocation gives the memory back under the same owner name. All failures
// are reported as ERR_NO_MEMORY, also a block size or total that does not fit in 32 bits.
MemPoolHandle CreateDynamic(const char* owner, RTS_UI32 numBlocks, RTS_UI32 blockSize, RTS_UI32 flags,
                            PF_MEMPOOL_RELEASE release, RTS_RESULT* pResult) {
    RTS_UI32 rounded = 0, size = 0;
    // The header stands at the very start, so aligning the first block to 8 costs at most 7 bytes.
    // The 16 extra bytes cover that, and all numBlocks blocks fit.
    if (!RoundedBlockSize(blockSize, &rounded) || !HeapSize(numBlocks, rounded, sizeof(PoolHeader) + 16, &size)) {
        return Fail(pResult, ERR_NO_MEMORY);
    }
    void* memory = SysMemAllocData(owner, size, nullptr);
    if (memory == nullptr) return Fail(pResult, ERR_NO_MEMORY);
    // The header must stand at the start of the allocation: MemPoolDelete frees it from there.
    PoolHeader* pool = nullptr;
    // A misaligned allocation leaves pool null and takes the failure path below. Shifting the
    // header instead would make its address differ from the one to be freed.
    if (AlignUp(reinterpret_cast<RTS_UINTPTR>(memory), kHeaderAlign) == reinterpret_cast<RTS_UINTPTR>(memory)) {
        pool = LayPool(memory, size, rounded, flags, release, numBlocks, nullptr);
    }
    if (pool == nullptr || !CreatePoolLock(pool)) {
        SysMemFreeData(owner, memory);
        return Fail(pResult, ERR_NO_MEMORY);
    }
    RtsSetResult(pResult, ERR_OK);
    return pool;
}

// Links a laid-out chunk into the pool: its blocks in front of the free list, the chunk at
// the head of the extension list. Refused when the newest chunk is caller memory.
RTS_RESULT LinkExtension(PoolHeader* pool, MemPoolExtension* chunk, RTS_UINTPTR first) {
    // The newest chunk is checked again here because the callers' earlier check gave up the lock
    // before memory was allocated or prepared. Another thread may have extended the pool in
    // between.
    PoolGuard guard(pool);
    if (pool->pExtensions != nullptr && (pool->pExtensions->ulFlags & MEMPOOL_CHUNK_HEAP) == 0) {
        return ERR_INVALID_HANDLE;
    }
    // The old free list becomes the tail. With A, B free and a chunk holding C, D, the list
    // becomes C, D, A, B.
    pool->pFreeList = LayBlocks(pool, first, chunk->ulBlocks, pool->pFreeList);
    chunk->pNext = pool->pExtensions;
    pool->pExtensions = chunk;
    return ERR_OK;
}

// Lets the extend functions refuse before they allocate or wipe memory. Looking at the head is
// enough: nothing is linked in front of a caller's chunk, so one in the list is its newest entry.
bool NewestChunkIsCallerMemory(PoolHeader* pool) {
    PoolGuard guard(pool);
    return pool->pExtensions != nullptr && (pool->pExtensions->ulFlags & MEMPOOL_CHUNK_HEAP) == 0;
}

// Linking and the range test in InChunk both use this address, so they must keep agreeing on where
// the blocks start.
RTS_UINTPTR FirstBlockOf(MemPoolExtension* chunk) {
    return AlignUp(reinterpret_cast<RTS_UINTPTR>(chunk) + sizeof(MemPoolExtension), 8);
}

// Only reports: the block stays linked, and the callers hold the pool's lock while they walk the
// used list. The address logged is that of the block's data, not of its header.
void LogLeak(PoolHeader* pool, MemPoolBlockHeader* header, const char* owner) {
    LogAdd(STD_LOGGER, CMPID_CmpMemPool, LOG_DEBUG, ERR_FAILED, 0, "**** Pool leak: Cmp=%s, hPool=0x%lx, pBlock=0x%lx, Size=%ld",
           NameOr(owner), static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(pool)),
           static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(BlockOf(header))), static_cast<long>(pool->ulBlockSize));
}

// Tests a half-open range over the chunk's blocks, without the chunk's own header. With first at
// 0x1000 and four blocks at a stride of 56, it ends before 0x10E0. The block size must be the
// pool's rounded one, or the end is wrong.
bool InChunk(MemPoolExtension* chunk, RTS_UI32 blockSize, const MemPoolBlockHeader* header) {
    const RTS_UINTPTR first = FirstBlockOf(chunk);
    const RTS_UINTPTR end = first + static_cast<RTS_UINTPTR>(chunk->ulBlocks) * (blockSize + kBlockHeaderSize);
    const auto at = reinterpret_cast<RTS_UINTPTR>(header);
    return at >= first && at < end;
}

// A linear walk, so MemPoolCleanup pays blocks times chunks. An empty chunk list gives false,
// which keeps every block.
bool InAnyChunk(MemPoolExtension* chunks, RTS_UI32 blockSize, const MemPoolBlockHeader* header) {
    for (MemPoolExtension* chunk = chunks; chunk != nullptr; chunk = chunk->pNext) {
        if (InChunk(chunk, blockSize, header)) return true;
    }
    return false;
}

}  // namespace

// The handle points into pMemory, so that memory must outlive the pool.
MemPoolHandle MemPoolCreateStatic(RTS_UI32 ulBlockSize, RTS_UI32 ulMemSize, void* pMemory, RTS_RESULT* pResult) {
    return CreateStatic(ulBlockSize, ulMemSize, pMemory, MEMPOOL_FLAG_STATIC, nullptr, pResult);
}

// The component name is passed to the allocator as the owner. MemPoolDelete takes a name again for
// the release.
MemPoolHandle MemPoolCreateDynamic(const char* pszComponentName, RTS_UI32 ulNumBlocks, RTS_UI32 ulBlockSize,
                                   RTS_RESULT* pResult) {
    return CreateDynamic(pszComponentName, ulNumBlocks, ulBlockSize, MEMPOOL_FLAG_DYNAMIC, nullptr, pResult);
}

MemPoolHandle MemPoolCreate(const MemPoolOptions* pOptions, RTS_RESULT* pResult) {
    // Missing options give ERR_NO_MEMORY, while options with neither the static nor the dynamic
    // flag give ERR_PARAMETER.
    if (pOptions == nullptr) return Fail(pResult, ERR_NO_MEMORY);
    const RTS_UI32 flags = pOptions->ulFlags;
    // The flags decide how ulParam1 to ulParam3 are read. A static pool takes block size, memory
    // size and memory address; a dynamic one takes owner name, number of blocks and block size. A
    // wrong flag would turn a number into a pointer.
    if (flags & MEMPOOL_FLAG_STATIC) {
        // Static wins over dynamic; the dynamic bit must not stay, or MemPoolDelete would free
        // the caller's memory.
        return CreateStatic(static_cast<RTS_UI32>(pOptions->ulParam1), static_cast<RTS_UI32>(pOptions->ulParam2),
                            reinterpret_cast<void*>(pOptions->ulParam3), flags & ~MEMPOOL_FLAG_DYNAMIC,
                            pOptions->pfRelease, pResult);
    }
    if (flags & MEMPOOL_FLAG_DYNAMIC) {
        return CreateDynamic(reinterpret_cast<const char*>(pOptions->ulParam1), static_cast<RTS_UI32>(pOptions->ulParam2),
                             static_cast<RTS_UI32>(pOptions->ulParam3), flags, pOptions->pfRelease, pResult);
    }
    return Fail(pResult, ERR_PARAMETER);
}

// The count is exact: the new chunk holds ulNumBlocks blocks of the pool's existing size. If it
// cannot be made or linked, the pool is unchanged.
RTS_RESULT MemPoolExtendDynamic(MemPoolHandle hMemPool, const char* pszComponentName, RTS_UI32 ulNumBlocks) {
    if (ulNumBlocks == 0) return ERR_PARAMETER;
    if (IsInvalidHandle(hMemPool)) return ERR_INVALID_HANDLE;
    PoolHeader* pool = Pool(hMemPool);
    if (NewestChunkIsCallerMemory(pool)) return ERR_INVALID_HANDLE;
    RTS_UI32 size = 0;
    // The pool's block size was rounded at creation and is used as it stands. The 16 bytes leave
    // room for aligning the first block behind the chunk header.
    if (!HeapSize(ulNumBlocks, pool->ulBlockSize, 16 + sizeof(MemPoolExtension), &size)) return ERR_NO_MEMORY;
    void* memory = SysMemAllocData(pszComponentName, size, nullptr);
    if (memory == nullptr) return ERR_NO_MEMORY;
    memset(memory, 0, size);
    auto* chunk = static_cast<MemPoolExtension*>(memory);
    // Marks the chunk as allocated here, which is what lets MemPoolDelete and MemPoolCleanup free
    // it.
    chunk->ulFlags = MEMPOOL_CHUNK_HEAP;
    chunk->ulBlocks = ulNumBlocks;
    RTS_RESULT result = LinkExtension(pool, chunk, FirstBlockOf(chunk));
    // A refused chunk was never linked, so no list refers to it and it can be freed at once.
    if (result != ERR_OK) SysMemFreeData(pszComponentName, memory);
    return result;
}

RTS_RESULT MemPoolExtendStatic(MemPoolHandle hMemPool, RTS_UI32 ulMemSize, void* pMemory) {
    if (IsInvalidHandle(hMemPool)) return ERR_INVALID_HANDLE;
    PoolHeader* pool = Pool(hMemPool);
    // This check and those that follow come before the memset, so a call they refuse leaves the
    // caller's memory as it was.
    if (NewestChunkIsCallerMemory(pool)) return ERR_INVALID_HANDLE;
    if (pMemory == nullptr) return ERR_NO_MEMORY;
    // As many blocks as a static pool on the same memory would hold.
    RTS_UINTPTR header = 0, first = 0;
    RTS_UI64 count = 0;
    // Memory with room for a header but for no block is refused too. The upper limit exists
    // because ulBlocks holds 32 bits.
    if (!StaticLayout(pMemory, ulMemSize, pool->ulBlockSize, &header, &first, &count) || count == 0 ||
        count > std::numeric_limits<RTS_UI32>::max()) {
        return ERR_NO_MEMORY;
    }
    memset(pMemory, 0, ulMemSize);
    auto* chunk = reinterpret_cast<MemPoolExtension*>(AlignUp(reinterpret_cast<RTS_UINTPTR>(pMemory), alignof(MemPoolExtension)));
    // Without the heap flag the chunk is never freed here. It also blocks further extensions while
    // it heads the list.
    chunk->ulFlags = 0;
    chunk->ulBlocks = static_cast<RTS_UI32>(count);
    return LinkExtension(pool, chunk, FirstBlockOf(chunk));
}

RTS_RESULT MemPoolCreateSyncObject(MemPoolHandle hMemPool) {
    if (IsInvalidHandle(hMemPool)) return ERR_PARAMETER;
    PoolHeader* pool = Pool(hMemPool);
    // The old handle is overwritten, not deleted. A pool that already has a lock needs
    // MemPoolDeleteSyncObject first.
    pool->hLock = RTS_INVALID_HANDLE;
    // Tested before the no-lock flag, so even a pool that wants no lock reports
    // ERR_NOT_INITIALIZED while locking is inactive.
    if (!g_lockingActive.load()) return ERR_NOT_INITIALIZED;
    if (pool->ulFlags & MEMPOOL_FLAG_NO_LOCK) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE lock = SysSemCreate(&result);
    // Success with an invalid handle is turned into ERR_FAILED below, so ERR_OK without a lock is
    // left to pools with the no-lock flag.
    if (result == ERR_OK && !IsInvalidHandle(lock)) pool->hLock = lock;
    else if (result == ERR_OK) result = ERR_FAILED;
    return result;
}

RTS_RESULT MemPoolDeleteSyncObject(MemPoolHandle hMemPool) {
    if (IsInvalidHandle(hMemPool)) return ERR_PARAMETER;
    PoolHeader* pool = Pool(hMemPool);
    RTS_RESULT result = ERR_OK;
    // A pool without a lock gives ERR_OK, so a repeated call does no harm. The handle is cleared
    // even if the deletion fails, and nobody may hold or wait for the lock at this point.
    if (HasLock(pool)) result = SysSemDelete(pool->hLock);
    pool->hLock = RTS_INVALID_HANDLE;
    return result;
}

// The teardown order matters: the chunks go under the lock, then the lock itself, and the pool's
// own memory last, because its header holds the lock handle and the flags. The handle must not be
// used afterwards.
RTS_RESULT MemPoolDelete(MemPoolHandle hMemPool, const char* pszComponentName) {
    if (IsInvalidHandle(hMemPool)) return ERR_INVALID_HANDLE;
    PoolHeader* pool = Pool(hMemPool);
    {
        PoolGuard guard(pool);
        // Only blocks linked in the pool's used list are reported. The log entry does not stop the
        // deletion, and the data of these blocks goes with the memory.
        for (MemPoolBlockHeader* header = pool->pUsedHead; header != nullptr; header = header->pNext) {
            LogLeak(pool, header, pszComponentName);
        }
        MemPoolExtension* chunk = pool->pExtensions;
        pool->pExtensions = nullptr;
        while (chunk != nullptr) {
            // The link is read before the chunk that contains it is freed.
            MemPoolExtension* older = chunk->pNext;
            if (chunk->ulFlags & MEMPOOL_CHUNK_HEAP) SysMemFreeData(pszComponentName, chunk);
            chunk = older;
        }
    }
    MemPoolDeleteSyncObject(pool);
    // For a static pool the memory stays with the caller, still holding the old contents.
    if (pool->ulFlags & MEMPOOL_FLAG_DYNAMIC) SysMemFreeData(pszComponentName, pool);
    return ERR_OK;
}

// Returns the pool to its base memory and keeps it usable. Blocks in the base memory or in a
// caller's chunk stay on their lists, used ones included; only those in heap chunks are taken out.
RTS_RESULT MemPoolCleanup(MemPoolHandle hMemPool, const char* pszComponentName, RTS_I32 bDeleteSyncObject) {
    if (IsInvalidHandle(hMemPool)) return ERR_INVALID_HANDLE;
    PoolHeader* pool = Pool(hMemPool);
    {
        PoolGuard guard(pool);
        MemPoolExtension* heapChunks = nullptr;
        for (MemPoolExtension* chunk = pool->pExtensions; chunk != nullptr;) {
            MemPoolExtension* older = chunk->pNext;
            // Heap chunks move to a private list, in reverse order. A caller's chunk is left out
            // and so only loses its entry in the extension list.
            if (chunk->ulFlags & MEMPOOL_CHUNK_HEAP) {
                chunk->pNext = heapChunks;
                heapChunks = chunk;
            }
            chunk = older;
        }
        // With the list empty, the pool can be extended again even if a caller's chunk was its
        // newest.
        pool->pExtensions = nullptr;
        // Neither list may keep a block whose memory goes now: the free list is rebuilt from
        // the blocks that remain, and blocks still linked as used are reported and dropped.
        MemPoolBlockHeader** link = &pool->pFreeList;
        // The walk holds the address of the link, so removing the head needs no special case. For
        // A, X, B with X in a heap chunk, the link inside A is set to B and stays current, so B is
        // tested next.
        while (*link != nullptr) {
            if (InAnyChunk(heapChunks, pool->ulBlockSize, *link)) *link = (*link)->pNext;
            else link = &(*link)->pNext;
        }
        for (MemPoolBlockHeader* header = pool->pUsedHead; header != nullptr;) {
            // Saved first, because unlinking may change the header's own link.
            MemPoolBlockHeader* next = header->pNext;
            if (InAnyChunk(heapChunks, pool->ulBlockSize, header)) {
                LogLeak(pool, header, pszComponentName);
                Unlink(pool, header, nullptr);
            }
            header = next;
        }
        // The chunks are freed only now, since both walks above still read headers inside them.
        while (heapChunks != nullptr) {
            MemPoolExtension* next = heapChunks->pNext;
            SysMemFreeData(pszComponentName, heapChunks);
            heapChunks = next;
        }
    }
    // Done after the guard's scope has ended, because the guard works with this very lock. The
    // result of the deletion is not passed on.
    if (bDeleteSyncObject) MemPoolDeleteSyncObject(pool);
    return ERR_OK;
}

// Returns the live header, not a copy, and takes no lock. Callers that read changing fields must
// do their own locking.
PoolHeader* MemPoolGetPCB(MemPoolHandle hMemPool, RTS_RESULT* pResult) {
    if (IsInvalidHandle(hMemPool)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return Pool(hMemPool);
}

// --- component frame ------------------------------------------------------------------

namespace mempool {
// HookFunction calls this pair at CH_INIT and CH_EXIT, both inside the span in which locking is
// active.
RTS_RESULT HashRecordPoolInit();
void HashRecordPoolExit();
}  // namespace mempool

namespace {

// The entry function hands this link to FillEntry, and ExportFunctions registers through it, so
// the entry has to run first.
cmpframe::CmLink s_cm;

// CH_INIT is the one hook that can report an error. Unknown hooks answer ERR_OK, so that new ones
// do not fail the component.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_PREINIT:
            // Comes before CH_INIT, so that pools created from then on can get a lock.
            g_lockingActive.store(true);
            return ERR_OK;
        case CH_INIT:
            return HashRecordPoolInit();
        case CH_EXIT:
            HashRecordPoolExit();
            return ERR_OK;
        case CH_POSTEXIT:
            // Comes after CH_EXIT. Pools that still have a lock can be deleted later, because
            // MemPoolDeleteSyncObject looks at the handle and not at this switch.
            g_lockingActive.store(false);
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// A function added to the component's interface needs a row here to be registered. The end row
// must stay last.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(MemPoolCreateStatic, 0, 0),
    RTS_EXPORT_ROW(MemPoolCreateDynamic, 0, 0),
    RTS_EXPORT_ROW(MemPoolCreate, 0, 0),
    RTS_EXPORT_ROW(MemPoolExtendDynamic, 0, 0),
    RTS_EXPORT_ROW(MemPoolExtendStatic, 0, 0),
    RTS_EXPORT_ROW(MemPoolCreateSyncObject, 0, 0),
    RTS_EXPORT_ROW(MemPoolDeleteSyncObject, 0, 0),
    RTS_EXPORT_ROW(MemPoolDelete, 0, 0),
    RTS_EXPORT_ROW(MemPoolCleanup, 0, 0),
    RTS_EXPORT_ROW(MemPoolGetPCB, 0, 0),
    RTS_EXPORT_ROW(MemPoolGetBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolGetBlock2, 0, 0),
    RTS_EXPORT_ROW(MemPoolPutBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolAddUsedBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolAppendUsedBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolInsertUsedBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolRemoveUsedBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolAddUsedBlockToPool, 0, 0),
    RTS_EXPORT_ROW(MemPoolAppendUsedBlockToPool, 0, 0),
    RTS_EXPORT_ROW(MemPoolRemoveUsedBlockFromPool, 0, 0),
    RTS_EXPORT_ROW(MemPoolLock, 0, 0),
    RTS_EXPORT_ROW(MemPoolUnlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolLockBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolUnlockBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolIsValidBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolFindBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolGetFirstBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolGetNextBlock, 0, 0),
    RTS_EXPORT_ROW(MemPoolAddRef_LF, 0, 0),
    RTS_EXPORT_ROW(MemPoolReleaseRef_LF, 0, 0),
    RTS_EXPORT_ROW(MemPoolLock_LF, 0, 0),
    RTS_EXPORT_ROW(MemPoolUnlock_LF, 0, 0),
    RTS_EXPORT_ROW(MemPoolRemoveUsedBlock_LF, 0, 0),
    RTS_EXPORT_ROW(MemPoolRemoveUsedBlockFromPool_LF, 0, 0),
    RTS_EXPORT_ROW(MemPoolPutBlock_LF, 0, 0),
    RTS_EXPORT_ROW(MemPoolIsValidBlock_LF, 0, 0),
    RTS_EXPORT_ROW(MemPoolReleaseBlocks, 0, 0),
    RTS_EXPORT_ROW(MemPoolCreateHashTable2, 0, 0),
    RTS_EXPORT_ROW(MemPoolCreateHashTable, 0, 0),
    RTS_EXPORT_ROW(MemPoolDeleteHashTable, 0, 0),
    RTS_EXPORT_ROW(MemPoolGetBlockHashed2, 0, 0),
    RTS_EXPORT_ROW(MemPoolGetBlockHashed, 0, 0),
    RTS_EXPORT_ROW(MemPoolGetBlockByHash, 0, 0),
    RTS_EXPORT_ROW(MemPoolRemoveBlockHashed, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpMemPool; }

}  // namespace

// C linkage keeps the name unmangled, so a static component table can refer to it from other
// sources. It only fills the record; pools and locking start with the hooks.
extern "C" RTS_RESULT CmpMemPool__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpMemPool, ExportFunctions, GetVersion, HookFunction});
}
