// Where the texts are kept: the chunk pools of keys and texts, the entry and value pools, the two
// indexes of per-list tables, storing a text, the reload, the language switch, the lookups in
// UTF-16 and 8-bit form and the id walk.
#include "VurOvaduzeVariInternal.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <initializer_list>

namespace dyntext {
namespace {

constexpr RTS_WCHAR kEmptyW[1] = {0};

// The pools' first records lie in static memory; the pools grow from the heap.
alignas(8) unsigned char s_entryMemory[MEMPOOL_STATIC_SIZE(kStaticEntries, sizeof(CMHashEntry))];
alignas(8) unsigned char s_valueMemory[MEMPOOL_STATIC_SIZE(kStaticValues, sizeof(DynamicTextValue))];

RTS_UI32 ChunkBytes(const TextChunkPool& pool) { return kChunkElements * pool.ulElementSize; }

// A new chunk at the end of the pool's table; false when the table is full or the heap fails.
bool AddChunk(TextChunkPool& pool) {
    if (pool.iLastAllocated + 1 >= static_cast<RTS_I32>(kMaxChunks)) {
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_NO_MEMORY, 0,
               "Allocating in AllocInMemPool failed - DYNAMCIC_TEXT_MAX_MEM_POOLS reached.");
        return false;
    }
    RTS_RESULT result = ERR_NO_MEMORY;
    auto* chunk = static_cast<RTS_UI8*>(SysMemAllocData(kOwner, ChunkBytes(pool), &result));
    if (chunk == nullptr) {
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_NO_MEMORY, 0,
               "Allocating a new chunk of memory (<size>%u</size> bytes) for the dynamic texts failed",
               ChunkBytes(pool));
        return false;
    }
    pool.apChunks[++pool.iLastAllocated] = chunk;
    return true;
}

void ResetChunkPool(TextChunkPool& pool) {
    if (pool.iLastAllocated < 0 && !AddChunk(pool)) {
        pool.iCurrent = -1;
        pool.pNext = nullptr;
        return;
    }
    pool.iCurrent = 0;
    pool.pNext = pool.apChunks[0];
}

// A record of a pool; an empty pool grows by twice its capacity, else by its capacity, else by
// half of it. Null when none of these could be had.
void* TakeRecord(RTS_HANDLE hPool, RTS_UI32& capacity) {
    void* block = MemPoolGetBlock(hPool, nullptr);
    if (block != nullptr) return block;
    for (RTS_UI32 grow : {capacity * 2, capacity, capacity / 2}) {
        if (grow == 0 || MemPoolExtendDynamic(hPool, kOwner, grow) != ERR_OK) continue;
        capacity += grow;
        return MemPoolGetBlock(hPool, nullptr);
    }
    if (!S().bHeapFailureLogged) {
        S().bHeapFailureLogged = true;
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_NO_MEMORY, 0,
               "Allocating memory with SysMemAllocData failed <size>%u</size>.", capacity);
    }
    return nullptr;
}

CMHashEntry* TakeEntry() { return static_cast<CMHashEntry*>(TakeRecord(S().hEntryPool, S().ulEntryCapacity)); }
DynamicTextValue* TakeValue() {
    return static_cast<DynamicTextValue*>(TakeRecord(S().hValuePool, S().ulValueCapacity));
}

// A copy of n bytes with a terminator in the key pool of the kind.
char* CopyKey(Kind kind, const char* pKey, RTS_UI32 ulLength) {
    auto* copy = static_cast<char*>(ChunkAlloc(S().keys[kind], ulLength + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, pKey, ulLength);
    copy[ulLength] = '\0';
    return copy;
}

// Every entry of a table back to its pools; the value's text stays in its chunk.
RTS_I32 ReleaseTextEntry(CMHashEntry* pEntry, void* pTable) {
    CMUtlHashRemove(static_cast<CMHashTable*>(pTable), pEntry);
    if (pEntry->pData != nullptr) MemPoolPutBlock(pEntry->pData);
    MemPoolPutBlock(pEntry);
    return 0;
}

void FreeTable(TextListTable* pTable) {
    CMUtlHashIterate(&pTable->table, &ReleaseTextEntry, &pTable->table);
    CMUtlHashDelete(&pTable->table);
    FreeHeap(pTable);
}

RTS_I32 ReleaseListEntry(CMHashEntry* pEntry, void* pIndex) {
    CMUtlHashRemove(static_cast<CMHashTable*>(pIndex), pEntry);
    FreeTable(static_cast<TextListTable*>(pEntry->pData));
    MemPoolPutBlock(pEntry);
    return 0;
}

void FreeIndex(Kind kind) {
    TextListIndex* index = S().pIndex[kind];
    if (index == nullptr) return;
    S().pIndex[kind] = nullptr;
    CMUtlHashIterate(&index->table, &ReleaseListEntry, &index->table);
    CMUtlHashDelete(&index->table);
    FreeHeap(index);
}

TextListIndex* CreateIndex() {
    auto* index = static_cast<TextListIndex*>(AllocHeap(sizeof(TextListIndex)));
    if (index == nullptr) return nullptr;
    if (CMUtlHashCreate3(&index->table, kIndexBuckets, index->apBuckets, CMHASH_TABLE_NO_LOCK, kOwner) != ERR_OK) {
        FreeHeap(index);
        return nullptr;
    }
    return index;
}

// A copy of a caller's text for lower-casing: in place up to 99 characters, longer ones on the heap.
class LowerCopy {
public:
    LowerCopy(const char* text, RTS_SIZE length) : length_(length) {
        data_ = length < sizeof(local_) ? local_ : static_cast<char*>(AllocHeap(length + 1));
        if (data_ == nullptr) return;
        memcpy(data_, text, length);
        data_[length] = '\0';
        CMUtlStrToLower(data_);
    }
    ~LowerCopy() {
        if (data_ != nullptr && data_ != local_) FreeHeap(data_);
    }
    LowerCopy(const LowerCopy&) = delete;
    LowerCopy& operator=(const LowerCopy&) = delete;

    const char* data() const { return data_; }
    RTS_UI32 length() const { return static_cast<RTS_UI32>(length_); }

private:
    char local_[100];
    char* data_ = nullptr;
    RTS_SIZE length_;
};

TextListTable* FindList(Kind kind, const char* pszList) {
    TextListIndex* index = S().pIndex[kind];
    if (index == nullptr) return nullptr;
    LowerCopy list(pszList, strlen(pszList));
    if (list.data() == nullptr) return nullptr;
    CMHashEntry* entry = CMUtlHashSearch(&index->table, list.data(), list.length(), nullptr);
    return entry != nullptr ? static_cast<TextListTable*>(entry->pData) : nullptr;
}

// The entry of an id: as given first, then in lower case. Call under the lock.
CMHashEntry* FindText(const char* pszList, const char* pszId, Kind kind) {
    if (pszList == nullptr || pszId == nullptr || pszList[0] == '\0' || pszId[0] == '\0') return nullptr;
    if (!S().bTextsAvailable) return nullptr;
    TextListTable* table = FindList(kind, pszList);
    if (table == nullptr) return nullptr;
    const RTS_SIZE idLength = strlen(pszId);
    CMHashEntry* entry = CMUtlHashSearch(&table->table, pszId, static_cast<RTS_UI32>(idLength), nullptr);
    if (entry != nullptr) return entry;
    LowerCopy id(pszId, idLength);
    if (id.data() == nullptr || memcmp(id.data(), pszId, idLength) == 0) return nullptr;
    return CMUtlHashSearch(&table->table, id.data(), id.length(), nullptr);
}

// Gives a text its 8-bit form once, beside the UTF-16 one, in the text pool of its kind.
const char* MakePair(CMHashEntry* pEntry, Kind kind) {
    auto* old = static_cast<DynamicTextValue*>(pEntry->pData);
    const auto* wide = static_cast<const RTS_WCHAR*>(old->pText);
    const RTS_UI32 length = CMUtlwstrlen(wide);
    // The pair needs pointer alignment; the chunk hands out 2-byte elements.
    const RTS_UI32 bytes = alignof(TextPair) - 1 + sizeof(TextPair) + length + 1;
    auto* room = static_cast<RTS_UI8*>(ChunkAlloc(S().texts[kind], (bytes + 1) / 2));
    if (room == nullptr) return nullptr;
    DynamicTextValue* value = TakeValue();
    if (value == nullptr) return nullptr;
    const RTS_UINTPTR aligned = (reinterpret_cast<RTS_UINTPTR>(room) + alignof(TextPair) - 1) & ~(alignof(TextPair) - 1);
    auto* pair = reinterpret_cast<TextPair*>(aligned);
    pair->psz = reinterpret_cast<char*>(pair + 1);
    pair->pwsz = const_cast<RTS_WCHAR*>(wide);
    CMUtlWToStr(wide, pair->psz, length + 1);
    *value = DynamicTextValue{pair, kTypePair, kFlagsInChunk};
    MemPoolPutBlock(old);
    pEntry->pData = value;
    return pair->psz;
}

struct WalkContext {
    RTS_VOID_FCTPTR pfIecFunction;
    RTS_UI32 ulUserValue;
    PFIecTaskGetCurrent getCurrent;
    PFIecTaskCallIecFuncWithParams callIec;
    PFIecTaskRunOutsideCall runOutside;
    RTS_UI32 ulFault;  // the code of an exception the IEC function raised, 0 none
};

// One call of the walk's IEC function with its record.
struct WalkCall {
    WalkContext* walk;
    DynTextIterateParams* params;
};

// Calls the IEC function inside a try frame of its own: a fault of the application's code ends
// the call here, with the texts' lock and the walk's count still ours to give back, instead of
// jumping past them to a frame of whoever called the walk.
void CallProtected(void* pCall) {
    auto* call = static_cast<WalkCall*>(pCall);
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        SysCpuCallIecFuncWithParams(call->walk->pfIecFunction, call->params, sizeof(*call->params));
    }
    if (SysExceptCatch(&frame) == ERR_OK) call->walk->ulFault = frame.code != 0 ? frame.code : 1;
}

RTS_I32 WalkEntry(CMHashEntry* pEntry, void* pContext) {
    auto* walk = static_cast<WalkContext*>(pContext);
    DynTextIterateParams params{const_cast<char*>(reinterpret_cast<const char*>(pEntry->key.pKey)), walk->ulUserValue, 0};
    WalkCall call{walk, &params};
    IecTask* task = walk->getCurrent != nullptr ? walk->getCurrent(nullptr) : nullptr;
    if (walk->callIec == nullptr || task != nullptr) {
        // Without the IEC task layer, or from a task's own cycle: the call is the task's own.
        CallProtected(&call);
    } else if (walk->runOutside != nullptr) {
        // From elsewhere it passes the application's exclusive section like every call into its
        // code from outside; the frame lies inside that call, so that a fault cannot leave the
        // application's count of calls raised.
        walk->runOutside(nullptr, walk->pfIecFunction, &CallProtected, &call);
    } else {
        walk->callIec(static_cast<IecTask*>(RTS_INVALID_HANDLE), nullptr, walk->pfIecFunction, &params, sizeof(params));
    }
    if (walk->ulFault != 0) {
        // Application code may walk every cycle: a function that always faults is told once, then counted.
        LogAddRepeating(STD_LOGGER, &walk->pfIecFunction, sizeof(walk->pfIecFunction), CMPID_VurOvaduzeVari,
                        LOG_EXCEPTION, ERR_EXCEPTION, 0,
                        "The IEC function of the id walk raised exception <code>0x%x</code>: the walk ends",
                        static_cast<unsigned>(walk->ulFault));
        return 1;
    }
    return params.bContinue != 0 ? 0 : 1;
}

// A reload or drop from inside the id walk's IEC function would free the table being walked.
bool RefusedWhileWalking(const char* pszWhat) {
    if (S().ulWalking == 0) return false;
    LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_OPERATION_DENIED, 0,
           "The dynamic texts cannot be %s while their ids are walked", pszWhat);
    return true;
}

}  // namespace

// --- chunk pools ---------------------------------------------------------------------------------

void* ChunkAlloc(TextChunkPool& pool, RTS_UI32 ulElements) {
    const RTS_UI64 bytes = static_cast<RTS_UI64>(ulElements) * pool.ulElementSize;
    if (bytes > ChunkBytes(pool)) {
        // Nothing is written past a chunk: such a key or text is not kept.
        LogAdd(STD_LOGGER, CMPID_VurOvaduzeVari, LOG_ERROR, ERR_BUFFERSIZE, 0,
               "A dynamic text or id of <size>%llu</size> bytes is larger than a chunk and is not stored",
               static_cast<unsigned long long>(bytes));
        return nullptr;
    }
    if (pool.iCurrent < 0) {
        ResetChunkPool(pool);
        if (pool.iCurrent < 0) return nullptr;
    }
    const RTS_UI8* end = pool.apChunks[pool.iCurrent] + ChunkBytes(pool);
    if (bytes > static_cast<RTS_UI64>(end - pool.pNext)) {
        // A later chunk kept from before a rewind is used again; else a new one is allocated.
        if (pool.iCurrent >= pool.iLastAllocated && !AddChunk(pool)) return nullptr;
        ++pool.iCurrent;
        pool.pNext = pool.apChunks[pool.iCurrent];
    }
    void* block = pool.pNext;
    pool.pNext += bytes;
    return block;
}

void PrepareChunkPools() {
    State& s = S();
    for (int kind = 0; kind < kKinds; ++kind) {
        s.keys[kind] = TextChunkPool{1, -1, -1, nullptr, {}};
        s.texts[kind] = TextChunkPool{2, -1, -1, nullptr, {}};
    }
}

void FreeChunks() {
    State& s = S();
    for (int kind = 0; kind < kKinds; ++kind) {
        for (TextChunkPool* pool : {&s.keys[kind], &s.texts[kind]}) {
            for (RTS_I32 i = 0; i <= pool->iLastAllocated; ++i) SysMemFreeData(kOwner, pool->apChunks[i]);
            const RTS_UI32 elementSize = pool->ulElementSize;
            *pool = TextChunkPool{elementSize, -1, -1, nullptr, {}};
        }
    }
}

RTS_RESULT CreateRecordPools() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    s.hEntryPool = MemPoolCreateStatic(sizeof(CMHashEntry), sizeof(s_entryMemory), s_entryMemory, &result);
    if (s.hEntryPool == RTS_INVALID_HANDLE || s.hEntryPool == nullptr) return result != ERR_OK ? result : ERR_FAILED;
    s.hValuePool = MemPoolCreateStatic(sizeof(DynamicTextValue), sizeof(s_valueMemory), s_valueMemory, &result);
    if (s.hValuePool == RTS_INVALID_HANDLE || s.hValuePool == nullptr) return result != ERR_OK ? result : ERR_FAILED;
    s.ulEntryCapacity = kStaticEntries;
    s.ulValueCapacity = kStaticValues;
    return ERR_OK;
}

void DeleteRecordPools() {
    State& s = S();
    for (RTS_HANDLE* pool : {&s.hEntryPool, &s.hValuePool}) {
        if (*pool != RTS_INVALID_HANDLE && *pool != nullptr) MemPoolDelete(*pool, kOwner);
        *pool = RTS_INVALID_HANDLE;
    }
}

// --- tables and texts -----------------------------------------------------------------------------

TextListTable* OpenList(Kind kind, const char* pszList, RTS_UI32 ulListLength) {
    TextListIndex* index = S().pIndex[kind];
    if (index == nullptr || ulListLength == 0) return nullptr;
    CMHashEntry* found = CMUtlHashSearch(&index->table, pszList, ulListLength, nullptr);
    if (found != nullptr) return static_cast<TextListTable*>(found->pData);

    auto* table = static_cast<TextListTable*>(AllocHeap(sizeof(TextListTable) + kTableBuckets * sizeof(CMHashEntry*)));
    if (table == nullptr) return nullptr;
    table->ppBuckets = reinterpret_cast<CMHashEntry**>(table + 1);
    if (CMUtlHashCreate3(&table->table, kTableBuckets, table->ppBuckets, CMHASH_TABLE_NO_LOCK, kOwner) != ERR_OK) {
        FreeHeap(table);
        return nullptr;
    }
    const char* key = CopyKey(kind, pszList, ulListLength);
    CMHashEntry* entry = key != nullptr ? TakeEntry() : nullptr;
    if (entry == nullptr || CMUtlHashInsert2(&index->table, entry, key, ulListLength, 0, table) != ERR_OK) {
        if (entry != nullptr) MemPoolPutBlock(entry);
        CMUtlHashDelete(&table->table);
        FreeHeap(table);
        return nullptr;
    }
    return table;
}

void StoreText(TextListTable* pTable, Kind kind, const char* pId, RTS_UI32 ulIdLength, const RTS_WCHAR* pwszText) {
    if (pTable == nullptr || ulIdLength == 0) return;
    const RTS_UI32 units = CMUtlwstrlen(pwszText) + 1;
    auto* copy = static_cast<RTS_WCHAR*>(ChunkAlloc(S().texts[kind], units));
    if (copy == nullptr) return;
    memcpy(copy, pwszText, units * sizeof(RTS_WCHAR));
    DynamicTextValue* value = TakeValue();
    if (value == nullptr) return;
    *value = DynamicTextValue{copy, kTypeWide, kFlagsInChunk};

    // The last text of an id wins, across lines and across the files of a list.
    if (CMHashEntry* entry = CMUtlHashSearch(&pTable->table, pId, ulIdLength, nullptr)) {
        MemPoolPutBlock(entry->pData);
        entry->pData = value;
        return;
    }
    const char* key = CopyKey(kind, pId, ulIdLength);
    CMHashEntry* entry = key != nullptr ? TakeEntry() : nullptr;
    if (entry == nullptr || CMUtlHashInsert2(&pTable->table, entry, key, ulIdLength, 0, value) != ERR_OK) {
        if (entry != nullptr) MemPoolPutBlock(entry);
        MemPoolPutBlock(value);
    }
}

void Reload(bool bDefaults, bool bLanguage) {
    State& s = S();
    if (RefusedWhileWalking("reloaded")) return;
    s.bTextsAvailable = false;
    const bool kinds[kKinds] = {bDefaults, bLanguage};
    for (int kind = kKinds - 1; kind >= 0; --kind) {
        if (!kinds[kind]) continue;
        FreeIndex(static_cast<Kind>(kind));
        s.pIndex[kind] = CreateIndex();
    }
    s.bTextsAvailable = true;
    for (int kind = 0; kind < kKinds; ++kind) {
        if (!kinds[kind]) continue;
        ResetChunkPool(s.keys[kind]);
        ResetChunkPool(s.texts[kind]);
    }
    LoadRegisteredFiles(bDefaults, bLanguage);
}

void DropAllTexts() {
    State& s = S();
    if (RefusedWhileWalking("dropped")) return;
    s.bTextsAvailable = false;
    FreeIndex(kLanguage);
    FreeIndex(kDefault);
    FreeHeap(s.pszLanguage);
    s.pszLanguage = nullptr;
}

RTS_RESULT ChangeLanguage(char* pszLanguage) {
    State& s = S();
    if (pszLanguage == nullptr || pszLanguage[0] == '\0') return ERR_PARAMETER;
    if (s.pszLanguage != nullptr && CMUtlStrICmp(s.pszLanguage, pszLanguage) == 0) return ERR_OK;
    if (RefusedWhileWalking("switched to another language")) return ERR_OPERATION_DENIED;
    CMUtlStrToLower(pszLanguage);
    const RTS_SIZE length = strlen(pszLanguage);
    auto* copy = static_cast<char*>(AllocHeap(length + 1));
    if (copy == nullptr) return ERR_NO_MEMORY;
    memcpy(copy, pszLanguage, length + 1);
    FreeHeap(s.pszLanguage);
    s.pszLanguage = copy;
    Reload(s.pIndex[kDefault] == nullptr, true);
    return ERR_OK;
}

const RTS_WCHAR* GetTextW(const char* pszList, const char* pszId, Kind kind) {
    Guard guard;
    CMHashEntry* entry = FindText(pszList, pszId, kind);
    if (entry == nullptr) return kEmptyW;
    const auto* value = static_cast<const DynamicTextValue*>(entry->pData);
    if (value->Type == kTypePair) return static_cast<const TextPair*>(value->pText)->pwsz;
    return static_cast<const RTS_WCHAR*>(value->pText);
}

const char* GetText(const char* pszList, const char* pszId, Kind kind) {
    Guard guard;
    CMHashEntry* entry = FindText(pszList, pszId, kind);
    if (entry == nullptr) return "";
    const auto* value = static_cast<const DynamicTextValue*>(entry->pData);
    if (value->Type == kTypePair) return static_cast<const TextPair*>(value->pText)->psz;
    const char* text = MakePair(entry, kind);
    return text != nullptr ? text : "";
}

RTS_RESULT IterateIds(const char* pszList, RTS_VOID_FCTPTR pfIecFunction, RTS_UI32 ulUserValue) {
    TextListTable* table = FindList(kDefault, pszList);
    if (table == nullptr) return ERR_NO_OBJECT;
    WalkContext context{pfIecFunction, ulUserValue, Imp().iecTaskGetCurrent, Imp().iecTaskCallIecFunc,
                        Imp().iecTaskRunOutsideCall, 0};
    ++S().ulWalking;
    CMUtlHashIterate(&table->table, &WalkEntry, &context);
    --S().ulWalking;
    return context.ulFault != 0 ? ERR_EXCEPTION : ERR_OK;
}

}  // namespace dyntext
