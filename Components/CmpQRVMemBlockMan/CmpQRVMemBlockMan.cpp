// CmpQRVMemBlockMan: the component frame, what its objects share, and the block pools.
#include "CmpQRVMemBlockManPrivate.h"

#include "CmpQRVCallbackItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <cstring>

namespace mbm {

qrvframe::LiveObjects& Live() {
    static qrvframe::LiveObjects live;
    return live;
}

Area AlignArea(void* pMemory, RTS_UI32 ulMemSize) {
    const auto begin = reinterpret_cast<RTS_UINTPTR>(pMemory);
    const RTS_UINTPTR aligned = (begin + MBM_ALIGN - 1) & ~RTS_UINTPTR{MBM_ALIGN - 1};
    const RTS_UINTPTR skipped = aligned - begin;
    if (skipped >= ulMemSize) return Area{reinterpret_cast<RTS_UI8*>(aligned), 0};
    return Area{reinterpret_cast<RTS_UI8*>(aligned), static_cast<RTS_UI32>(ulMemSize - skipped)};
}

void* HeapAlloc(RTS_UI64 size) {
    if (size == 0 || size > 0xFFFFFFFFu) return nullptr;
    return SysMemAllocData(MBM_COMPONENT_NAME, static_cast<RTS_UI32>(size), nullptr);
}

void HeapFree(void* p) {
    if (p != nullptr) SysMemFreeData(MBM_COMPONENT_NAME, p);
}

bool EventsAllowed(const void* pMemory, RTS_SIZE size, std::initializer_list<RTS_I16> events) {
    if (qrvframe::IsLowMemory(pMemory, size)) return true;
    for (RTS_I16 e : events) {
        if (e != 0) return false;
    }
    return true;
}

void PostEvent(RTS_I16 event, const void* handle) {
    if (event != 0) CB_PostEvent(event, MBM_EVENT_CLASS, qrvframe::HandleValue(handle));
}

Locked::Locked(RTS_HANDLE lock) : lock_(lock) { SysSemEnter(lock_); }
Locked::~Locked() { SysSemLeave(lock_); }

RTS_HANDLE NewLock() { return SysSemCreate(nullptr); }
void DeleteLock(RTS_HANDLE lock) {
    if (lock != RTS_INVALID_HANDLE && lock != nullptr) SysSemDelete(lock);
}

}  // namespace mbm

using namespace mbm;

namespace {

// --- block pools ---------------------------------------------------------------------------------

RTS_UI32 BlockSizeOf(const MBM_Pool* pool) { return pool->BlockSize & ~MBM_HEAP_FLAG; }
RTS_UI32 StrideOf(RTS_UI32 blockSize) { return static_cast<RTS_UI32>(sizeof(MBM_Block)) + blockSize; }
void* DataOfBlock(MBM_Block* b) { return reinterpret_cast<RTS_UI8*>(b) + sizeof(MBM_Block); }
MBM_Block* BlockAt(RTS_UI8* first, RTS_UI32 stride, RTS_UI32 i) {
    return reinterpret_cast<MBM_Block*>(first + static_cast<RTS_UI64>(stride) * i);
}

// Links n blocks from first into a free list in address order, the last one onto next.
MBM_Block* ChainBlocks(RTS_UI8* first, RTS_UI32 stride, RTS_UI32 n, MBM_Block* next) {
    for (RTS_UI32 i = 0; i < n; ++i) BlockAt(first, stride, i)->Link = i + 1 < n ? BlockAt(first, stride, i + 1) : next;
    return n > 0 ? BlockAt(first, stride, 0) : next;
}

MBM_Pool* BuildPool(RTS_UI8* memory, RTS_UI32 blockSize, RTS_UI32 n, RTS_I16 eventOnEmpty, bool heap) {
    auto* pool = reinterpret_cast<MBM_Pool*>(memory);
    memset(pool, 0, sizeof(*pool));
    pool->FreeList = ChainBlocks(memory + sizeof(MBM_Pool), StrideOf(blockSize), n, nullptr);
    pool->Free = pool->Total = n;
    pool->EventOnEmpty = eventOnEmpty;
    pool->BlockSize = blockSize | (heap ? MBM_HEAP_FLAG : 0);
    pool->Lock = NewLock();
    return pool;
}

// The block of a handle, with its pool held: the handle must be the data of a block of a live
// pool. Empty otherwise.
Hold BlockOf(QRV_HANDLE hBlock, MBM_Block** ppBlock) {
    Hold held = Live().UseAt(hBlock);
    if (!held) return held;
    const qrvframe::LiveObjects::Range& range = held.range();
    if (range.kind != kPool && range.kind != kPoolChunk) return Hold();
    const RTS_UI32 stride = StrideOf(BlockSizeOf(held.get<MBM_Pool>()));
    RTS_UI8* block = SlotOf(range, range.kind == kPool, sizeof(MBM_Pool), sizeof(MBM_Block), stride, hBlock);
    if (block == nullptr) return Hold();
    *ppBlock = reinterpret_cast<MBM_Block*>(block);
    return held;
}

// A pool placed in caller memory keeps its block size, free list and chunk list there, where the
// caller's code can write over them: each is checked against the pool's own ranges (which the
// caller cannot change) before it is followed.
void LogPoolWrittenOver(const MBM_Pool* pool, const char* what) {
    qrvframe::Log(CMPID_CmpQRVMemBlockMan, LOG_ERROR, MBM_ERR_INVALID_HANDLE,
                  "Pool at %p: its %s was written over; %s", static_cast<const void*>(pool), what,
                  "what it held there stays taken");
}

// The block size read once, when a block of it fits the pool's own memory; 0 otherwise (also
// once the pool has ended).
RTS_UI32 CheckedBlockSize(const MBM_Pool* pool) {
    qrvframe::LiveObjects::Range r;
    if (!Live().Find(pool, &r) || r.begin != reinterpret_cast<RTS_UINTPTR>(pool)) return 0;
    const RTS_UI32 size = BlockSizeOf(pool);
    if (size == 0 || size % MBM_ALIGN != 0) return 0;
    return sizeof(MBM_Pool) + sizeof(MBM_Block) + RTS_UI64{size} <= r.end - r.begin ? size : 0;
}

// A free-list link: followed only when it names a block of the pool that is not out.
bool FreeBlockLink(const MBM_Pool* pool, MBM_Block* block, RTS_UI32 blockSize) {
    qrvframe::LiveObjects::Range r;
    const void* data = DataOfBlock(block);
    if (!Live().Find(data, &r) || r.object != pool || (r.kind != kPool && r.kind != kPoolChunk)) return false;
    const RTS_UI8* slot = SlotOf(r, r.kind == kPool, sizeof(MBM_Pool), sizeof(MBM_Block), StrideOf(blockSize), data);
    return slot == reinterpret_cast<const RTS_UI8*>(block) && block->Link != pool;
}

// Before a pool ends, while its chunks are still registered: a chunk list that leaves the pool's
// own chunks, or comes back on itself, is cut, so that its finish frees nothing but them.
void SecurePool(MBM_Pool* pool) {
    Locked guard(pool->Lock);
    if (!KeepOwnChunks(&pool->Chunks, pool, kPoolChunk)) LogPoolWrittenOver(pool, "chunk list");
}

}  // namespace

namespace mbm {

bool KeepOwnChunks(MBM_Chunk** ppList, const void* owner, RTS_UI32 kind,
                   const std::function<void(const qrvframe::LiveObjects::Range&)>& pfKept) {
    RTS_SIZE left = Live().Count(kind);
    for (MBM_Chunk** link = ppList; *link != nullptr; link = &(*link)->Next) {
        qrvframe::LiveObjects::Range r;
        const bool own = Live().Find(*link, &r) && r.begin == reinterpret_cast<RTS_UINTPTR>(*link) && r.kind == kind &&
                         r.object == owner;
        if (!own || left-- == 0) {
            *link = nullptr;
            return false;
        }
        if (pfKept) pfKept(r);
    }
    return true;
}

// Frees what a pool holds beside its own memory (its extension chunks and its lock), and its
// memory when that is the component's.
RTS_RESULT FinishPool(void* object, RTS_UI32, bool*) {
    auto* pool = static_cast<MBM_Pool*>(object);
    for (MBM_Chunk* c = pool->Chunks; c != nullptr;) {
        MBM_Chunk* next = c->Next;
        HeapFree(c);
        c = next;
    }
    pool->Chunks = nullptr;
    DeleteLock(pool->Lock);
    pool->Lock = RTS_INVALID_HANDLE;
    if (pool->BlockSize & MBM_HEAP_FLAG) HeapFree(pool);
    return ERR_OK;
}

}  // namespace mbm

RTS_UI32 MBM_PoolGetSize(RTS_UI32 ulBlocks, RTS_UI32 ulBlockSize) {
    return SizeAnswer(sizeof(MBM_Pool) + RTS_UI64{ulBlocks} * StrideOf(Align(ulBlockSize)));
}

QRV_HANDLE MBM_PoolCreateH(RTS_UI32 ulBlocks, RTS_UI32 ulBlockSize, RTS_I16 EventOnEmpty, QRV_RESULT* pResult) {
    qrvframe::SetResult(pResult, 0);
    if (ulBlocks == 0) return qrvframe::Fail(pResult, MBM_ERR_NOTHING_FREE);
    const RTS_UI32 size = Align(ulBlockSize);
    if (size == 0 || ulBlockSize > MBM_HEAP_FLAG) return qrvframe::Fail(pResult, MBM_ERR_BLOCK_SIZE);
    const RTS_UI64 bytes = sizeof(MBM_Pool) + RTS_UI64{ulBlocks} * StrideOf(size);
    auto* memory = static_cast<RTS_UI8*>(HeapAlloc(bytes));
    if (memory == nullptr) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    MBM_Pool* pool = BuildPool(memory, size, ulBlocks, EventOnEmpty, true);
    if (!Live().Add(pool, bytes, pool, kPool, nullptr)) {
        FinishPool(pool, kPool, nullptr);
        return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    }
    return pool;
}

QRV_HANDLE MBM_PoolCreateP(RTS_UI32 ulBlockSize, RTS_UI32 ulMemSize, void* pMemory, RTS_I16 EventOnEmpty,
                           QRV_RESULT* pResult) {
    qrvframe::SetResult(pResult, 0);
    if (pMemory == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    if (ulMemSize < sizeof(MBM_Pool)) return qrvframe::Fail(pResult, MBM_ERR_NOTHING_FREE);
    if (ulBlockSize == 0 || ulBlockSize > MBM_HEAP_FLAG) {
        return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    }
    if (ulMemSize & MBM_HEAP_FLAG) return qrvframe::Fail(pResult, MBM_ERR_MEM_SIZE);
    const Area area = AlignArea(pMemory, ulMemSize);
    const RTS_UI32 size = Align(ulBlockSize);
    const RTS_UI32 n = area.size < sizeof(MBM_Pool) ? 0 : (area.size - sizeof(MBM_Pool)) / StrideOf(size);
    if (n == 0) return qrvframe::Fail(pResult, MBM_ERR_NOTHING_FREE);
    const RTS_UI64 used = sizeof(MBM_Pool) + RTS_UI64{n} * StrideOf(size);
    if (!EventsAllowed(area.start, used, {EventOnEmpty})) {
        return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    }
    MBM_Pool* pool = BuildPool(area.start, size, n, EventOnEmpty, false);
    if (!Live().Add(pool, used, pool, kPool, qrvframe::ApplicationOf(pool))) {
        FinishPool(pool, kPool, nullptr);
        return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    }
    return pool;
}

QRV_RESULT MBM_PoolExtendH(QRV_HANDLE hPool, RTS_UI32 ulBlocks) {
    Hold held = Live().Use(hPool, kPool);
    auto* pool = held.get<MBM_Pool>();
    if (pool == nullptr) return MBM_ERR_INVALID_HANDLE;
    if (ulBlocks == 0) return 0;
    const RTS_UI32 stride = StrideOf(BlockSizeOf(pool));
    {
        Locked guard(pool->Lock);
        if (pool->DeletePending) return MBM_ERR_NO_MEMORY;
    }
    const RTS_UI64 bytes = sizeof(MBM_Chunk) + RTS_UI64{ulBlocks} * stride;
    auto* chunk = static_cast<MBM_Chunk*>(HeapAlloc(bytes));
    if (chunk == nullptr) return MBM_ERR_NO_MEMORY;
    auto* first = reinterpret_cast<RTS_UI8*>(chunk) + sizeof(MBM_Chunk);
    Locked guard(pool->Lock);
    // A deletion may have come while the chunk was allocated: the pool takes nothing more then.
    if (pool->DeletePending || RTS_UI64{pool->Total} + ulBlocks > 0xFFFFFFFFu ||
        !Live().Add(chunk, bytes, pool, kPoolChunk, nullptr)) {
        HeapFree(chunk);
        return MBM_ERR_NO_MEMORY;
    }
    // New blocks are handed out first.
    pool->FreeList = ChainBlocks(first, stride, ulBlocks, pool->FreeList);
    pool->Total += ulBlocks;
    pool->Free += ulBlocks;
    chunk->Next = pool->Chunks;
    pool->Chunks = chunk;
    return 0;
}

QRV_RESULT MBM_PoolDelete(QRV_HANDLE hPool) {
    Hold held = Live().Use(hPool, kPool);
    auto* pool = held.get<MBM_Pool>();
    if (pool == nullptr) return MBM_ERR_INVALID_HANDLE;
    {
        Locked guard(pool->Lock);
        // From here no block is handed out. With blocks out, the put-back of the last one
        // finishes the deletion.
        const bool out = pool->Free != pool->Total;
        pool->DeletePending = 1;
        if (out) return 0;
    }
    // Calls that still hold the pool finish before it goes; of two deletions one ends it.
    SecurePool(pool);
    return held.End(FinishPool) ? 0 : MBM_ERR_INVALID_HANDLE;
}

QRV_HANDLE MBM_PoolGetBlock(QRV_HANDLE hPool, QRV_RESULT* pResult) {
    Hold held = Live().Use(hPool, kPool);
    auto* pool = held.get<MBM_Pool>();
    if (pool == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    MBM_Block* block = nullptr;
    bool empty = false;
    RTS_UI32 size = 0;
    {
        Locked guard(pool->Lock);
        size = CheckedBlockSize(pool);
        if (size == 0) {
            LogPoolWrittenOver(pool, "block size");
            return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
        }
        if (pool->FreeList != nullptr && !FreeBlockLink(pool, pool->FreeList, size)) {
            LogPoolWrittenOver(pool, "free list");
            pool->FreeList = nullptr;
        }
        if (pool->FreeList == nullptr || pool->DeletePending) {
            qrvframe::SetResult(pResult, MBM_ERR_NOTHING_FREE);
            return nullptr;
        }
        block = pool->FreeList;
        pool->FreeList = static_cast<MBM_Block*>(block->Link);
        block->Link = pool;
        --pool->Free;
        empty = pool->FreeList == nullptr;
    }
    memset(DataOfBlock(block), 0, size);
    if (empty) PostEvent(pool->EventOnEmpty, pool);
    qrvframe::SetResult(pResult, 0);
    return DataOfBlock(block);
}

QRV_RESULT MBM_PoolPutBlock(QRV_HANDLE hBlock) {
    MBM_Block* block = nullptr;
    Hold held = BlockOf(hBlock, &block);
    auto* pool = held.get<MBM_Pool>();
    if (pool == nullptr) return MBM_ERR_INVALID_HANDLE;
    bool finish = false;
    {
        Locked guard(pool->Lock);
        // Only a block that is out holds its pool; a second put-back finds a free-list link.
        if (block->Link != pool) return MBM_ERR_INVALID_HANDLE;
        block->Link = pool->FreeList;
        pool->FreeList = block;
        ++pool->Free;
        finish = pool->DeletePending && pool->Free == pool->Total;
    }
    if (finish) {
        SecurePool(pool);
        held.End(FinishPool);
    }
    return 0;
}

void* MBM_BlockGetData(QRV_HANDLE hBlock, QRV_RESULT* pResult) {
    MBM_Block* block = nullptr;
    if (!BlockOf(hBlock, &block)) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    qrvframe::SetResult(pResult, 0);
    return hBlock;
}

RTS_UI16 MBM_GetSupplierVersion(RTS_BOOL) { return MBM_SUPPLIER_VERSION; }

// --- the component ---------------------------------------------------------------------------------

namespace {

qrvframe::AppReleaseEvents s_appEvents;

// The application's memory is about to be reinitialised or freed: the objects that lie in it
// end, so that their handles are refused from now on; calls that still hold one finish first.
void ReleaseApplication(ApplicationRecord* pApp) {
    for (const auto& range : Live().ApplicationObjects(pApp)) {
        Hold held = Live().UseListed(range.object, range.kind);
        switch (range.kind) {
            case kPool:
                if (auto* pool = held.get<MBM_Pool>()) SecurePool(pool);
                held.End(FinishPool);
                break;
            case kExchange:
                if (auto* x = held.get<MBM_Exchange>()) SecureExchange(x);
                held.End(FinishExchangeOfApplication);
                break;
            case kFlat: held.End(FinishFlatOfApplication); break;
            case kReadyList: held.End(FinishList); break;
            default: break;
        }
    }
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) s_appEvents.Open(ReleaseApplication);
    if (ulHook == CH_EXIT3) s_appEvents.Close();
    return ERR_OK;
}


}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVMemBlockMan, CMPID_CmpQRVMemBlockMan, mbm::kIecTable, mbm::kNativeTable, HookFunction)
