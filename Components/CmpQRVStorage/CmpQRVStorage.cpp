// CmpQRVStorage: the component, SQLite's set-up and teardown, and the handle pools.
#include "StoragePrivate.h"
#include "PalThread.h"

#include "CmpSettingsItf.h"
#include "CmpAppItf.h"
#include "PalHandles.h"
#include "QrvFrame.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace stistorage {
namespace {

constexpr RTS_SIZE kMiB = 1048576;

// The component lock (CH_INIT2 to CH_EXIT2) serialises the set-up and the making of the pools.
RTS_HANDLE s_componentLock = RTS_INVALID_HANDLE;
// Serves before CH_INIT2 and after CH_EXIT2 (tests, a set-up that a text asks for early).
std::recursive_mutex s_fallbackLock;

class ComponentLock {
public:
    ComponentLock() {
        if (s_componentLock != RTS_INVALID_HANDLE) {
            SysSemEnter(s_componentLock);
        } else {
            s_fallbackLock.lock();
        }
    }
    ~ComponentLock() {
        if (s_componentLock != RTS_INVALID_HANDLE) {
            SysSemLeave(s_componentLock);
        } else {
            s_fallbackLock.unlock();
        }
    }
    ComponentLock(const ComponentLock&) = delete;
    ComponentLock& operator=(const ComponentLock&) = delete;
};

struct SetupState {
    std::atomic<bool> done{false};  // set and cleared under the component lock
    void* heap = nullptr;
    RTS_SIZE heapSize = 0;
    void* scratch = nullptr;
    RTS_SIZE scratchSize = 0;
    void* pageCache = nullptr;
    RTS_SIZE pageCacheSize = 0;
};
SetupState s_setup;

RTS_I32 Setting(const char* key, RTS_I32 defaultValue) {
    RTS_I32 value = defaultValue;
    if (SettgGetIntValue(STI_SETTINGS_SECTION, key, &value, defaultValue, 0) != ERR_OK) value = defaultValue;
    return value;
}

void* Allocate(RTS_SIZE size) {
    if (size == 0 || size > 0x7FFFFFFF) return nullptr;
    return SysMemAllocData(STI_COMPONENT_NAME, static_cast<RTS_UI32>(size), nullptr);
}

void Free(void*& block, RTS_SIZE& size) {
    if (block != nullptr) SysMemFreeData(STI_COMPONENT_NAME, block);
    block = nullptr;
    size = 0;
}

// --- handle pools ---------------------------------------------------------------------------

// One heap block per allocation: the pool's first block holds its initial records, each
// extension its own. Free records are chained through their first word.
struct Chunk {
    Chunk* next;
    RTS_UI32 count;
};

struct Pool {
    RTS_SIZE blockSize = 0;
    RTS_UI32 initial = 0;
    RTS_UI32 extension = 0;
    Chunk* chunks = nullptr;
    void* freeList = nullptr;
    RTS_UI32 capacity = 0;
};

struct PoolSpec {
    RTS_SIZE recordSize;
    RTS_UI32 initial;
    RTS_UI32 extension;
};
const PoolSpec kPoolSpecs[kPoolCount] = {
    {sizeof(Storage), 1, 2},
    {sizeof(Table), 1, 2},
    {sizeof(Transaction), 1, 10},
    {sizeof(Cursor), 1, 2},
    {sizeof(Row), 5, 10},
};

pal::CountedLock<std::mutex> s_poolLock;
Pool s_pools[kPoolCount];

const char* const kPoolNames[kPoolCount] = {"open storage", "table", "transaction", "cursor", "row"};

qrvframe::LiveObjects& LiveRecords() {
    static qrvframe::LiveObjects live(CMPID_CmpQRVStorage, kPoolNames, kPoolCount);
    return live;
}

constexpr RTS_SIZE kChunkHeader = (sizeof(Chunk) + 15) / 16 * 16;

// Adds count records in one heap block; under the pool lock.
QRV_RESULT Extend(Pool& pool, RTS_UI32 count) {
    if (count == 0) return STI_ERR_PARAMETER;
    auto* block = static_cast<RTS_UI8*>(Allocate(kChunkHeader + pool.blockSize * count));
    if (block == nullptr) return STI_ERR_NO_MEMORY;
    auto* chunk = reinterpret_cast<Chunk*>(block);
    chunk->next = pool.chunks;
    chunk->count = count;
    pool.chunks = chunk;
    RTS_UI8* records = block + kChunkHeader;
    for (RTS_UI32 i = count; i-- > 0;) {
        void* record = records + i * pool.blockSize;
        *static_cast<void**>(record) = pool.freeList;
        pool.freeList = record;
    }
    pool.capacity += count;
    return 0;
}

// The record's handle names nothing from now on.
void ForgetHandle(const void* record);

// What a live record of the pool is left with at the teardown: the parts that are C++ objects.
// A transaction's hold on its storage goes before the storages' pool, which is deleted last.
void Forget(PoolId id, void* record) {
    if (id == kTransactionPool) static_cast<Transaction*>(record)->~Transaction();
    if (id == kStoragePool) static_cast<Storage*>(record)->~Storage();
}

void DeletePool(Pool& pool, PoolId id) {
    for (Chunk* c = pool.chunks; c != nullptr;) {
        Chunk* next = c->next;
        RTS_UI8* records = reinterpret_cast<RTS_UI8*>(c) + kChunkHeader;
        for (RTS_UI32 i = 0; i < c->count; ++i) {
            void* record = records + i * pool.blockSize;
            if (!LiveRecords().Is(record, id)) continue;
            LiveRecords().Remove(record);
            ForgetHandle(record);
            Forget(id, record);
        }
        SysMemFreeData(STI_COMPONENT_NAME, c);
        c = next;
    }
    pool = Pool{};
}

// Connections IEC code left open go with their storages' pool: their statements are finalized
// and they are closed, so that SQLite shuts down with nothing of its own still in use.
void CloseLeftOpenStorages() {
    Pool& pool = s_pools[kStoragePool];
    for (Chunk* c = pool.chunks; c != nullptr; c = c->next) {
        RTS_UI8* records = reinterpret_cast<RTS_UI8*>(c) + kChunkHeader;
        for (RTS_UI32 i = 0; i < c->count; ++i) {
            auto* storage = reinterpret_cast<Storage*>(records + i * pool.blockSize);
            if (!LiveRecords().Is(storage, kStoragePool) || storage->connection == nullptr) continue;
            while (sqlite3_stmt* statement = sqlite3_next_stmt(storage->connection, nullptr)) {
                sqlite3_finalize(statement);
            }
            sqlite3_close(storage->connection);
            storage->connection = nullptr;
        }
    }
}

// --- set-up ---------------------------------------------------------------------------------

QRV_RESULT SetupLocked() {
    const RTS_I32 heapMb = Setting(STI_KEY_HEAP_MB, 3);
    const RTS_I32 maxPageSize = Setting(STI_KEY_MAX_PAGE_SIZE, 8192);
    const RTS_I32 maxThreads = Setting(STI_KEY_MAX_THREADS, 4);
    const RTS_I32 cacheSlotSize = Setting(STI_KEY_PAGECACHE_SIZE, 4096);
    const RTS_I32 cacheSlots = Setting(STI_KEY_PAGECACHE_COUNT, 512);
    const RTS_I32 noDynamic = Setting(STI_KEY_NO_DYNAMIC, 0);

    // Without its fixed heap SQLite would run on memory the settings never granted it: the
    // opener learns of it and nothing is set up.
    const RTS_SIZE heapSize = heapMb > 0 ? static_cast<RTS_SIZE>(heapMb) * kMiB : 0;
    s_setup.heap = Allocate(heapSize);
    if (s_setup.heap == nullptr) {
        Log(LOG_ERROR, ERR_NO_MEMORY, "SQLite's heap of %zu bytes cannot be allocated", heapSize);
        return static_cast<QRV_RESULT>(STI_ERR_SQLITE_BASE + SQLITE_NOMEM);
    }
    s_setup.heapSize = heapSize;
    InstallHeap(s_setup.heap, heapSize, noDynamic == 0);

    // The library ignores a scratch block since long; it is offered all the same.
    const RTS_SIZE scratchSlot = maxPageSize > 0 ? static_cast<RTS_SIZE>(maxPageSize) * 6 : 0;
    const RTS_SIZE scratchSlots = maxThreads > 0 ? static_cast<RTS_SIZE>(maxThreads) * 2 : 0;
    bool allocationsOk = true;
    if (scratchSlot * scratchSlots != 0) {
        s_setup.scratch = Allocate(scratchSlot * scratchSlots);
        if (s_setup.scratch != nullptr) {
            s_setup.scratchSize = scratchSlot * scratchSlots;
            constexpr int kConfigScratch = 6;
            sqlite3_config(kConfigScratch, s_setup.scratch, static_cast<int>(scratchSlot), static_cast<int>(scratchSlots));
        } else {
            allocationsOk = false;
        }
    }
    const RTS_SIZE cacheBytes = (cacheSlotSize > 0 && cacheSlots > 0)
                                    ? static_cast<RTS_SIZE>(cacheSlotSize) * static_cast<RTS_SIZE>(cacheSlots)
                                    : 0;
    if (allocationsOk && cacheBytes != 0) {
        s_setup.pageCache = Allocate(cacheBytes);
        if (s_setup.pageCache != nullptr) s_setup.pageCacheSize = cacheBytes;
    }
    // Always given: the configuration outlives a shutdown, and must not name the last block.
    if (s_setup.pageCache != nullptr) {
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, s_setup.pageCache, cacheSlotSize, cacheSlots);
    } else {
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    }
    sqlite3_config(SQLITE_CONFIG_MUTEX, MutexMethods());
    // No memory statistics: they would take a global mutex around every allocation and free.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // "file:...?vfs=" names would reach another file system past the path mapping.
    sqlite3_config(SQLITE_CONFIG_URI, 0);

    if (!SharedFilesCreate()) {
        Log(LOG_ERROR, ERR_NO_MEMORY, "Could not create pool for static file infos");
        return static_cast<QRV_RESULT>(STI_ERR_SQLITE_BASE + SQLITE_ERROR);
    }
    // Registering initialises the library (after every configuration call above).
    sqlite3_vfs_register(Vfs(), 1);
    const int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) Log(LOG_ERROR, rc, "SQLite could not be initialised (%d)", rc);
    return 0;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2: {
            RTS_RESULT result = ERR_OK;
            s_componentLock = SysSemCreate(&result);
            Log(LOG_DEBUG, 0, "Using SQLite %s.", sqlite3_libversion());
            return result;
        }
        case CH_EXIT3:
            Teardown();
            return ERR_OK;
        case CH_EXIT2:
            if (s_componentLock != RTS_INVALID_HANDLE) SysSemDelete(s_componentLock);
            s_componentLock = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

}  // namespace

void Log(RTS_I32 logClass, RTS_RESULT code, const char* pszFormat, ...) {
    char text[256];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(text, sizeof(text), pszFormat, args);
    va_end(args);
    qrvframe::Log(CMPID_CmpQRVStorage, logClass, code, "%s", text);
}

QRV_RESULT EnsureSetup() {
    // Every text and storage asks: once set up, without the lock.
    if (s_setup.done.load(std::memory_order_acquire)) return 0;
    ComponentLock guard;
    if (s_setup.done) return 0;
    const QRV_RESULT result = SetupLocked();
    if (result != 0) {
        Free(s_setup.heap, s_setup.heapSize);
        Free(s_setup.scratch, s_setup.scratchSize);
        Free(s_setup.pageCache, s_setup.pageCacheSize);
        return result;
    }
    s_setup.done = true;
    return 0;
}

bool IsSetUp() {
    ComponentLock guard;
    return s_setup.done;
}

void Teardown() {
    ComponentLock guard;
    if (!s_setup.done) return;
    {
        std::lock_guard pools(s_poolLock);
        CloseLeftOpenStorages();
        for (PoolId id : {kCursorPool, kRowPool, kTablePool, kTransactionPool, kStoragePool}) {
            DeletePool(s_pools[id], id);
        }
    }
    ForgetTexts();
    sqlite3_vfs_unregister(Vfs());
    sqlite3_shutdown();
    SharedFilesDelete();
    Free(s_setup.heap, s_setup.heapSize);
    Free(s_setup.scratch, s_setup.scratchSize);
    Free(s_setup.pageCache, s_setup.pageCacheSize);
    s_setup.done = false;
}

void* PoolTake(PoolId id, QRV_RESULT* pResult) {
    if (id >= kPoolCount) return qrvframe::Fail(pResult, STI_ERR_PARAMETER);
    std::lock_guard guard(s_poolLock);
    Pool& pool = s_pools[id];
    if (pool.blockSize == 0) {
        const PoolSpec& spec = kPoolSpecs[id];
        pool.blockSize = (spec.recordSize < 8 ? 8 : spec.recordSize + 7) / 8 * 8;
        pool.initial = spec.initial;
        pool.extension = spec.extension;
        const QRV_RESULT result = Extend(pool, pool.initial);
        if (result != 0) {
            pool = Pool{};
            return qrvframe::Fail(pResult, result);
        }
    }
    if (pool.freeList == nullptr) {
        const QRV_RESULT result = Extend(pool, pool.extension);
        if (result != 0) return qrvframe::Fail(pResult, result);
    }
    void* record = pool.freeList;
    pool.freeList = *static_cast<void**>(record);
    memset(record, 0, pool.blockSize);
    qrvframe::SetResult(pResult, 0);
    return record;
}

namespace {

// Handles are serial numbers that never repeat, never the records' addresses: a record is taken
// again at once after its close, and an old handle must not reach what was opened in it since.
// Both directions, for the published records only.
pal::CountedLock<std::mutex> s_handleLock;
RTS_UINTPTR s_nextSerial = 1;
std::unordered_map<RTS_UINTPTR, void*> s_recordOfHandle;
std::unordered_map<const void*, RTS_UINTPTR> s_handleOfRecord;

void* RecordOfHandle(const void* handle) {
    std::lock_guard guard(s_handleLock);
    const auto found = s_recordOfHandle.find(reinterpret_cast<RTS_UINTPTR>(handle));
    return found != s_recordOfHandle.end() ? found->second : nullptr;
}

void ForgetHandle(const void* record) {
    std::lock_guard guard(s_handleLock);
    const auto found = s_handleOfRecord.find(record);
    if (found == s_handleOfRecord.end()) return;
    s_recordOfHandle.erase(found->second);
    s_handleOfRecord.erase(found);
}

bool GiveHandle(void* record) {
    std::lock_guard guard(s_handleLock);
    const RTS_UINTPTR handle = (s_nextSerial << 4) | 0x8;
    try {
        s_recordOfHandle.emplace(handle, record);
        try {
            s_handleOfRecord.emplace(record, handle);
        } catch (const std::bad_alloc&) {
            s_recordOfHandle.erase(handle);
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++s_nextSerial;
    return true;
}

pal::RefusalLog s_foreign(CMPID_CmpQRVStorage, LogAdd);
pal::RefusalLog s_unknown(CMPID_CmpQRVStorage, LogAdd);

}  // namespace

bool Publish(PoolId id, void* record) {
    if (id >= kPoolCount || record == nullptr) return false;
    RTS_SIZE size = 0;
    {
        std::lock_guard guard(s_poolLock);
        size = s_pools[id].blockSize;
    }
    if (!GiveHandle(record)) return false;
    // What an application's code opens is that application's (OwnedStorage below).
    if (LiveRecords().Add(record, size, record, id, qrvframe::CallerApplication())) return true;
    ForgetHandle(record);
    return false;
}

void* testing::RecordOf(const void* handle) { return RecordOfHandle(handle); }

void* HandleOf(const void* record) {
    if (record == nullptr) return nullptr;
    std::lock_guard guard(s_handleLock);
    const auto found = s_handleOfRecord.find(record);
    return found != s_handleOfRecord.end() ? reinterpret_cast<void*>(found->second) : nullptr;
}

void PoolReturn(PoolId id, void* record) {
    if (id >= kPoolCount || record == nullptr) return;
    ForgetHandle(record);
    std::lock_guard guard(s_poolLock);
    *static_cast<void**>(record) = s_pools[id].freeList;
    s_pools[id].freeList = record;
}

// A handle that a caller gives; a refusal (zero among them) is logged. The code of one
// application is refused what another application's code opened (its child applications' code,
// which runs over its memory, is not).
Hold Use(PoolId id, const void* handle) {
    if (id >= kPoolCount) return Hold();
    const void* record = RecordOfHandle(handle);
    if (record == nullptr) {
        s_unknown.Refuse(ERR_INVALID_HANDLE, "a storage function", const_cast<void*>(handle), kPoolNames[id]);
        return Hold();
    }
    Hold held = LiveRecords().Use(record, id, "a storage function");
    // Closed and taken again between the look-up and the hold: the record is another's now. A held
    // record keeps its handle until the hold is let go.
    if (held && RecordOfHandle(handle) != record) {
        s_unknown.Refuse(ERR_INVALID_HANDLE, "a storage function", const_cast<void*>(handle), kPoolNames[id]);
        return Hold();
    }
    ApplicationRecord* const caller = qrvframe::CallerApplication();
    if (held && !pal::MayUse(caller, held.range().app)) {
        s_foreign.Refuse(ERR_INVALID_HANDLE, "a storage function", const_cast<void*>(handle), kPoolNames[id], true);
        return Hold();
    }
    return held;
}

Hold UseLinked(PoolId id, const void* record) {
    if (id >= kPoolCount || record == nullptr) return Hold();
    return LiveRecords().UseListed(record, id);
}

std::vector<const void*> LiveStorages() {
    std::vector<const void*> found;
    for (const auto& range : LiveRecords().Objects(kStoragePool)) found.push_back(range.object);
    return found;
}

RTS_UI32 PoolCapacity(PoolId id) {
    std::lock_guard guard(s_poolLock);
    return id < kPoolCount ? s_pools[id].capacity : 0;
}

// --- what an application leaves open -------------------------------------------------------------

namespace {

// The rows, cursors, transactions, tables and storages an application's code opened and left
// open go when the application goes: its database files would otherwise stay open (and locked)
// for as long as the runtime runs, under handles nobody holds. Dependent records first: a
// storage with a table open refuses its close, as a table with a cursor open does.
class OwnedStorage : public pal::OwnedResources {
public:
    size_t CloseOwnedBy(pal::Owner owner) override {
        const auto records = LiveRecords().ApplicationObjects(static_cast<const ApplicationRecord*>(owner));
        size_t closed = 0;
        for (PoolId id : {kRowPool, kCursorPool, kTransactionPool, kTablePool, kStoragePool}) {
            for (const auto& range : records) {
                if (range.kind == id && Close(id, range.object) == 0) ++closed;
            }
        }
        return closed;
    }

private:
    static QRV_RESULT Close(PoolId id, void* record) {
        switch (id) {
            case kRowPool: return STI_RowRelease(HandleOf(record));
            case kCursorPool: return STI_CursorClose(HandleOf(record));
            case kTransactionPool: return STI_TransactionRollback(HandleOf(record));
            case kTablePool: return STI_TableClose(HandleOf(record));
            default: return STI_StorageClose(HandleOf(record));
        }
    }
};
OwnedStorage s_owned;

}  // namespace

// --- what keeps a record open -------------------------------------------------------------------

namespace {
constexpr RTS_UI32 kClosedMark = 0x80000000u;
}

bool CountOpenUser(RTS_UI32& count) {
    std::atomic_ref<RTS_UI32> value(count);
    RTS_UI32 now = value.load();
    do {
        if ((now & kClosedMark) != 0) return false;
    } while (!value.compare_exchange_weak(now, now + 1));
    return true;
}

void DropOpenUser(RTS_UI32& count) { std::atomic_ref<RTS_UI32>(count).fetch_sub(1); }

CloseOutcome CloseOpenUsers(RTS_UI32& count) {
    std::atomic_ref<RTS_UI32> value(count);
    RTS_UI32 now = 0;
    if (value.compare_exchange_strong(now, kClosedMark)) return CloseOutcome::kClosed;
    return (now & kClosedMark) != 0 ? CloseOutcome::kClosedBefore : CloseOutcome::kInUse;
}

bool IsClosed(RTS_UI32& count) { return (std::atomic_ref<RTS_UI32>(count).load() & kClosedMark) != 0; }

namespace testing {
void Allocations(RTS_SIZE* pHeap, RTS_SIZE* pScratch, RTS_SIZE* pPageCache) {
    ComponentLock guard;
    *pHeap = s_setup.heapSize;
    *pScratch = s_setup.scratchSize;
    *pPageCache = s_setup.pageCacheSize;
}
}  // namespace testing

}  // namespace stistorage

namespace {

#define STI_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
const ApiExportRow s_nativeTable[] = {
    STI_NATIVE_ROW(STI_StorageOpenFile),
    STI_NATIVE_ROW(STI_StorageClose),
    STI_NATIVE_ROW(STI_StorageClear),
    STI_NATIVE_ROW(STI_StorageExecuteStatement),
    STI_NATIVE_ROW(STI_StorageGetTableId),
    STI_NATIVE_ROW(STI_StorageGetIndexId),
    STI_NATIVE_ROW(STI_StorageGetMetrics),
    STI_NATIVE_ROW(STI_StorageGetNumOfTables),
    STI_NATIVE_ROW(STI_StorageGetSchemaVersion),
    STI_NATIVE_ROW(STI_StorageGetUserVersion),
    STI_NATIVE_ROW(STI_StorageGetStorageVersion),
    STI_NATIVE_ROW(STI_StorageGetPath),
    STI_NATIVE_ROW(STI_StorageIsReadOnly),
    STI_NATIVE_ROW(STI_StorageReorg),
    STI_NATIVE_ROW(STI_StorageGetEncoding),
    STI_NATIVE_ROW(STI_StorageGetLockingState),
    STI_NATIVE_ROW(STI_DeleteFile),
    STI_NATIVE_ROW(STI_TableOpen),
    STI_NATIVE_ROW(STI_TableClose),
    STI_NATIVE_ROW(STI_TableClear),
    STI_NATIVE_ROW(STI_TableGetId),
    STI_NATIVE_ROW(STI_TableGetNumOfColumns),
    STI_NATIVE_ROW(STI_TableGetStorage),
    STI_NATIVE_ROW(STI_TableGetNumOfIndexes),
    STI_NATIVE_ROW(STI_TableGetNumOfRows),
    STI_NATIVE_ROW(STI_TableGetMinMaxRowIds),
    STI_NATIVE_ROW(STI_TransactionBegin),
    STI_NATIVE_ROW(STI_TransactionCommit),
    STI_NATIVE_ROW(STI_TransactionRollback),
    STI_NATIVE_ROW(STI_TransactionGetStorage),
    STI_NATIVE_ROW(STI_TransactionSetSavepoint),
    STI_NATIVE_ROW(STI_SavepointRelease),
    STI_NATIVE_ROW(STI_SavepointRollback),
    STI_NATIVE_ROW(STI_SavepointGetStorage),
    STI_NATIVE_ROW(STI_SavepointGetTransaction),
    STI_NATIVE_ROW(STI_RowCreate),
    STI_NATIVE_ROW(STI_RowSelect),
    STI_NATIVE_ROW(STI_RowDuplicate),
    STI_NATIVE_ROW(STI_RowInsert),
    STI_NATIVE_ROW(STI_RowUpdate),
    STI_NATIVE_ROW(STI_RowDelete),
    STI_NATIVE_ROW(STI_RowRelease),
    STI_NATIVE_ROW(STI_RowClear),
    STI_NATIVE_ROW(STI_RowGetHasChanged),
    STI_NATIVE_ROW(STI_RowGetId),
    STI_NATIVE_ROW(STI_RowGetNumOfColumns),
    STI_NATIVE_ROW(STI_RowGetTable),
    STI_NATIVE_ROW(STI_RowGetStorage),
    STI_NATIVE_ROW(STI_ColumnGetType),
    STI_NATIVE_ROW(STI_ColumnGetINT8),
    STI_NATIVE_ROW(STI_ColumnGetINT16),
    STI_NATIVE_ROW(STI_ColumnGetINT32),
    STI_NATIVE_ROW(STI_ColumnGetINT64),
    STI_NATIVE_ROW(STI_ColumnGetREAL4),
    STI_NATIVE_ROW(STI_ColumnGetREAL8),
    STI_NATIVE_ROW(STI_ColumnGetTEXT),
    STI_NATIVE_ROW(STI_ColumnGetBLOB),
    STI_NATIVE_ROW(STI_ColumnSetINT8),
    STI_NATIVE_ROW(STI_ColumnSetINT16),
    STI_NATIVE_ROW(STI_ColumnSetINT32),
    STI_NATIVE_ROW(STI_ColumnSetINT64),
    STI_NATIVE_ROW(STI_ColumnSetREAL4),
    STI_NATIVE_ROW(STI_ColumnSetREAL8),
    STI_NATIVE_ROW(STI_ColumnSetTEXT),
    STI_NATIVE_ROW(STI_ColumnSetNULL),
    STI_NATIVE_ROW(STI_ColumnSetBLOB),
    STI_NATIVE_ROW(STI_ColumnUpdateINT8),
    STI_NATIVE_ROW(STI_ColumnUpdateINT16),
    STI_NATIVE_ROW(STI_ColumnUpdateINT32),
    STI_NATIVE_ROW(STI_ColumnUpdateINT64),
    STI_NATIVE_ROW(STI_ColumnUpdateREAL4),
    STI_NATIVE_ROW(STI_ColumnUpdateREAL8),
    STI_NATIVE_ROW(STI_ColumnUpdateTEXT),
    STI_NATIVE_ROW(STI_ColumnUpdateBLOB),
    STI_NATIVE_ROW(STI_CursorOpen),
    STI_NATIVE_ROW(STI_CursorClose),
    STI_NATIVE_ROW(STI_CursorMove),
    STI_NATIVE_ROW(STI_CursorSearchINT8),
    STI_NATIVE_ROW(STI_CursorSearchINT16),
    STI_NATIVE_ROW(STI_CursorSearchINT32),
    STI_NATIVE_ROW(STI_CursorSearchINT64),
    STI_NATIVE_ROW(STI_CursorSearchREAL4),
    STI_NATIVE_ROW(STI_CursorSearchREAL8),
    STI_NATIVE_ROW(STI_CursorSearchTEXT),
    STI_NATIVE_ROW(STI_CursorSearchNULL),
    STI_NATIVE_ROW(STI_CursorSearchRowId),
    STI_NATIVE_ROW(STI_CursorGetCurrentRow),
    STI_NATIVE_ROW(STI_CursorGetIndexId),
    STI_NATIVE_ROW(STI_CursorGetTable),
    STI_NATIVE_ROW(STI_CursorGetStorage),
    STI_NATIVE_ROW(STI_CursorIsReadOnly),
    STI_NATIVE_ROW(STO_CreateTextFromString),
    STI_NATIVE_ROW(STO_CreateTextFromWString),
    STI_NATIVE_ROW(STO_TextCopyToString),
    STI_NATIVE_ROW(STO_TextCopyToWString),
    STI_NATIVE_ROW(STO_TextFree),
    STI_NATIVE_ROW(STO_BlobAlloc),
    STI_NATIVE_ROW(STO_BlobFree),
    STI_NATIVE_ROW(STO_BlobCopyToData),
    STI_NATIVE_ROW(STO_DataCopyToBlob),
    STI_NATIVE_ROW(STO_INT64_TO_LOCALTIME),
    STI_NATIVE_ROW(STO_INT64_TO_UTC),
    STI_NATIVE_ROW(STO_INT64_TO_DT),
    STI_NATIVE_ROW(STO_INT64_TO_ISO8601),
    STI_NATIVE_ROW(STO_REAL8_TO_DT),
    STI_NATIVE_ROW(STO_REAL8_TO_LTIME),
    STI_NATIVE_ROW(STO_REAL8_TO_TIME),
    STI_NATIVE_ROW(STO_DT_TO_INT64),
    STI_NATIVE_ROW(STO_DT_TO_ISO8601),
    STI_NATIVE_ROW(STO_DT_TO_REAL8),
    STI_NATIVE_ROW(STO_INT64_TO_LTIME),
    STI_NATIVE_ROW(STO_INT64_TO_REAL8),
    STI_NATIVE_ROW(STO_INT64_TO_TIME),
    STI_NATIVE_ROW(STO_ISO8601_TO_DT),
    STI_NATIVE_ROW(STO_ISO8601_TO_LTIME),
    STI_NATIVE_ROW(STO_ISO8601_TO_TIME),
    STI_NATIVE_ROW(STO_LTIME_TO_INT64),
    STI_NATIVE_ROW(STO_LTIME_TO_ISO8601),
    STI_NATIVE_ROW(STO_LTIME_TO_REAL8),
    STI_NATIVE_ROW(STO_TIME_TO_INT64),
    STI_NATIVE_ROW(STO_TIME_TO_ISO8601),
    STI_NATIVE_ROW(STO_TIME_TO_REAL8),
    STI_NATIVE_ROW(STO_GetSupplierVersion),
    STI_NATIVE_ROW(STI_UtilityGetCurrentDateAndTime),
    STI_NATIVE_ROW(STI_UtilityRandomness),
    RTS_EXPORT_END,
};
#undef STI_NATIVE_ROW


}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVStorage, CMPID_CmpQRVStorage, stistorage::IecTable(), s_nativeTable, stistorage::HookFunction)
