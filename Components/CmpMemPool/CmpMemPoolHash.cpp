// Pool hash tables: blocks of a data pool reachable by generated 32-bit keys.
#include "CmpMemPoolInternal.h"

#include <cstring>

using namespace mempool;

namespace {

// Given both as the owner name when the record pool grows on the heap and when the pool is
// deleted, so the two name the same component.
constexpr const char* kCmpName = "CmpMemPool";

// The table records come from a small static pool that grows by one heap record at a time.
alignas(8) RTS_UI8 s_recordMemory[MEMPOOL_STATIC_SIZE(2, sizeof(MemPoolHashTable))];
// Stays invalid until the first table is created or HashRecordPoolInit runs, whichever comes
// first.
MemPoolHandle s_recordPool = RTS_INVALID_HANDLE;

// Creates the record pool on first need. The handle is stored only on success, so after a failed
// creation the next call tries again.
RTS_RESULT EnsureRecordPool() {
    if (!IsInvalidHandle(s_recordPool)) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(MemPoolHashTable), sizeof(s_recordMemory), s_recordMemory, &result);
    if (result == ERR_OK) s_recordPool = pool;
    return result;
}

MemPoolHashTable* Table(MemPoolHashTableHandle hTable) { return static_cast<MemPoolHashTable*>(hTable); }

MemPoolHashTableHandle FailTable(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

RTS_UI32 FailKey(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return MEMPOOL_INVALID_KEY;
}

// An entry placed inside the block must lie wholly in it and be aligned for its pointers.
bool EntryFits(const PoolHeader* pool, RTS_I32 offset) {
    // The sign is tested first: a negative offset turned into an unsigned value would become huge.
    if (offset < 0 || offset % alignof(CMHashEntry) != 0) return false;
    // The sum is formed in 64 bits and cannot wrap. In a 16-byte block, an entry at offset 8 is
    // refused because it would end past byte 16.
    return static_cast<RTS_UI64>(offset) + sizeof(CMHashEntry) <= pool->ulBlockSize;
}

}  // namespace

namespace mempool {

RTS_RESULT HashRecordPoolInit() {
    if (IsInvalidHandle(s_recordPool)) return EnsureRecordPool();
    // Made before locking was active: it gets its lock now.
    if (!HasLock(Pool(s_recordPool))) MemPoolCreateSyncObject(s_recordPool);
    return ERR_OK;
}

// Every table handle is dead after this call, since the records lie in the pool deleted here.
// Resetting the handle lets a later table creation build the pool anew over the same static
// memory.
void HashRecordPoolExit() {
    if (IsInvalidHandle(s_recordPool)) return;
    MemPoolDelete(s_recordPool, kCmpName);
    s_recordPool = RTS_INVALID_HANDLE;
}

}  // namespace mempool

// Takes a record, builds the hash table inside it and returns the record itself as the handle. The
// data pool is only referenced: deleting the table does not delete it.
MemPoolHashTableHandle MemPoolCreateHashTable2(MemPoolHandle hMemPool, RTS_UI32 ulNumBuckets,
                                               CMHashEntry** ppBuckets, const char* pszOwner,
                                               RTS_RESULT* pResult) {
    if (IsInvalidHandle(hMemPool) || pszOwner == nullptr || ulNumBuckets == 0) return FailTable(pResult, ERR_PARAMETER);
    if (EnsureRecordPool() != ERR_OK) return FailTable(pResult, ERR_NO_MEMORY);
    auto* record = static_cast<MemPoolHashTable*>(MemPoolGetBlock2(s_recordPool, 1, kCmpName, nullptr));
    if (record == nullptr) return FailTable(pResult, ERR_NO_MEMORY);
    memset(&record->table, 0, sizeof(record->table));
    RTS_RESULT result = CMUtlHashCreate2(&record->table, ulNumBuckets, ppBuckets, pszOwner);
    if (result != ERR_OK) {
        // The record was taken but never linked into a used list, so returning it is all the undo
        // needed.
        MemPoolPutBlock(record);
        return FailTable(pResult, result);
    }
    record->hDataPool = hMemPool;
    // The counter is raised before it is used, so the first key is 1.
    record->ulKeyCounter = 0;
    RtsSetResult(pResult, ERR_OK);
    return record;
}

MemPoolHashTableHandle MemPoolCreateHashTable(MemPoolHandle hMemPool, RTS_UI32 ulNumBuckets, const char* pszOwner,
                                              RTS_RESULT* pResult) {
    return MemPoolCreateHashTable2(hMemPool, ulNumBuckets, nullptr, pszOwner, pResult);
}

// Blocks still entered in the table are not returned to the data pool here; they remain the
// caller's to release.
RTS_RESULT MemPoolDeleteHashTable(MemPoolHashTableHandle hTable) {
    if (IsInvalidHandle(hTable)) return ERR_PARAMETER;
    // Must run before the record goes back, because MemPoolPutBlock overwrites it with 0xAA.
    RTS_RESULT result = CMUtlHashDelete(&Table(hTable)->table);
    // The record goes back, so creating and deleting tables does not grow the record pool.
    MemPoolPutBlock(hTable);
    return result;
}

// Takes a block, enters it under a fresh key and returns the key. The block is not put on a used
// list: the caller does that, and MemPoolRemoveBlockHashed counts on it.
RTS_UI32 MemPoolGetBlockHashed2(MemPoolHashTableHandle hTable, RTS_I32 iExtendBlocks, RTS_I32 iEntryOffset,
                                RTS_RESULT* pResult) {
    if (IsInvalidHandle(hTable) || IsInvalidHandle(Table(hTable)->hDataPool)) return FailKey(pResult, ERR_PARAMETER);
    MemPoolHashTable* table = Table(hTable);
    PoolHeader* pool = Pool(table->hDataPool);
    // Checked before a block is taken, so this refusal has nothing to give back.
    if (iEntryOffset != MEMPOOL_HASH_ENTRY_ALLOCATED && !EntryFits(pool, iEntryOffset)) {
        return FailKey(pResult, ERR_PARAMETER);
    }
    RTS_RESULT result = ERR_FAILED;
    void* block = MemPoolGetBlock(pool, &result);
    if (block == nullptr && iExtendBlocks > 0) {
        result = MemPoolExtendDynamic(pool, table->table.pszOwner, static_cast<RTS_UI32>(iExtendBlocks));
        if (result == ERR_OK) block = MemPoolGetBlock(pool, &result);
    }
    if (block == nullptr) return FailKey(pResult, result);

    RTS_UI32 key = MEMPOOL_INVALID_KEY;
    do {
        key = __atomic_add_fetch(&table->ulKeyCounter, 1u, __ATOMIC_ACQ_REL);
        // After a wrap of the counter: the key that means "failed" and 0 (a null handle to the
        // callers that hand keys out) are passed over, and so are keys still in use.
        if (key == MEMPOOL_INVALID_KEY || key == 0) {
            // In a do-while, continue jumps to the condition, so this code is what makes the loop
            // draw the next key.
            result = ERR_DUPLICATE;
            continue;
        }
        if (iEntryOffset == MEMPOOL_HASH_ENTRY_ALLOCATED) {
            result = CMUtlHashInsert(&table->table, &key, sizeof(key), 1, block);
        } else {
            auto* entry = reinterpret_cast<CMHashEntry*>(static_cast<RTS_UI8*>(block) + iEntryOffset);
            result = CMUtlHashInsert2(&table->table, entry, &key, sizeof(key), 1, block);
        }
    } while (result == ERR_DUPLICATE);
    if (result != ERR_OK) {
        MemPoolPutBlock(block);
        return FailKey(pResult, result);
    }
    RtsSetResult(pResult, ERR_OK);
    return key;
}

RTS_UI32 MemPoolGetBlockHashed(MemPoolHashTableHandle hTable, RTS_I32 iExtendBlocks, RTS_RESULT* pResult) {
    return MemPoolGetBlockHashed2(hTable, iExtendBlocks, MEMPOOL_HASH_ENTRY_ALLOCATED, pResult);
}

void* MemPoolGetBlockByHash(MemPoolHashTableHandle hTable, RTS_UI32 ulKey, RTS_RESULT* pResult) {
    if (IsInvalidHandle(hTable) || ulKey == MEMPOOL_INVALID_KEY) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RTS_RESULT result = ERR_FAILED;
    CMHashEntry* entry = CMUtlHashSearch(&Table(hTable)->table, &ulKey, sizeof(ulKey), &result);
    // A missing key passes on the search's own code.
    RtsSetResult(pResult, entry != nullptr ? ERR_OK : result);
    return entry != nullptr ? entry->pData : nullptr;
}

// Drops the key first, so lookups stop finding the block, then unlinks it from its own pool's used
// list. The block is not returned: on ERR_OK the caller still has to do that, and on ERR_PENDING
// it stays linked and marked for MemPoolReleaseBlocks.
RTS_RESULT MemPoolRemoveBlockHashed(MemPoolHashTableHandle hTable, RTS_UI32 ulKey) {
    if (IsInvalidHandle(hTable) || ulKey == MEMPOOL_INVALID_KEY) return ERR_PARAMETER;
    MemPoolHashTable* table = Table(hTable);
    RTS_RESULT result = ERR_FAILED;
    CMHashEntry* entry = CMUtlHashSearch(&table->table, &ulKey, sizeof(ulKey), &result);
    if (entry == nullptr) return result;
    void* block = entry->pData;
    result = CMUtlHashRemove(&table->table, entry);
    if (result != ERR_OK) return result;
    return MemPoolRemoveUsedBlock_LF(block);
}
