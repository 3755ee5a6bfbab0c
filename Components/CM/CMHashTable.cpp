// CM's general hash table.
#include "CMHashTableItf.h"

#include "CmpLogItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <cstring>
#include <limits>

namespace {

constexpr RTS_UI32 kCmpIdCM = 1;

bool Usable(const CMHashTable* pTable) {
    return pTable != nullptr && pTable->ppBuckets != nullptr && pTable->ulNumBuckets != 0;
}

bool RealLock(RTS_HANDLE hLock) { return hLock != RTS_INVALID_HANDLE && hLock != nullptr; }

// Serialises one operation on a table. Tables that ask for interrupts to be disabled take
// the table's lock as well: a process cannot disable interrupts, and the lock gives the
// exclusion the flag asks for. Tables without a lock rely on their caller.
class TableGuard {
public:
    explicit TableGuard(const CMHashTable* pTable) {
        if ((pTable->ulFlags & CMHASH_TABLE_NO_LOCK) != 0) return;
        hLock_ = pTable->hLock;
        result_ = SysSemEnter(hLock_);
        entered_ = result_ == ERR_OK;
    }
    ~TableGuard() {
        if (entered_) SysSemLeave(hLock_);
    }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;

    RTS_RESULT result() const { return result_; }

private:
    RTS_HANDLE hLock_ = RTS_INVALID_HANDLE;
    RTS_RESULT result_ = ERR_OK;
    bool entered_ = false;
};

// Byte i of the key is XORed into byte (i mod 4) of the hash, counted from the least
// significant. A 4-byte key thus hashes to its own little-endian value, whether it is
// aligned or not.
RTS_UI32 HashKey(const RTS_UI8* pKey, RTS_UI32 keyLength) {
    RTS_UI32 h = 0;
    for (RTS_UI32 i = 0; i < keyLength; ++i) h ^= static_cast<RTS_UI32>(pKey[i]) << (8 * (i % 4));
    return h;
}

// The entry's key bytes, or null when the entry holds no well-formed key.
const RTS_UI8* EntryKey(const CMHashEntry* pEntry) {
    if (pEntry->ulKeyLength == 0) return nullptr;
    switch (pEntry->ulFlags & CMHASH_KEY_KIND_MASK) {
        case CMHASH_KEY_INLINE:
            return pEntry->ulKeyLength <= CMHASH_INLINE_KEY_MAX ? pEntry->key.abyKey : nullptr;
        case CMHASH_KEY_POINTER:
            return pEntry->key.pKey;
        default:
            return nullptr;
    }
}

CMHashEntry** Bucket(const CMHashTable* pTable, const RTS_UI8* pKey, RTS_UI32 keyLength) {
    return &pTable->ppBuckets[HashKey(pKey, keyLength) % pTable->ulNumBuckets];
}

CMHashEntry* FindLocked(const CMHashTable* pTable, const RTS_UI8* pKey, RTS_UI32 keyLength) {
    for (CMHashEntry* e = *Bucket(pTable, pKey, keyLength); e != nullptr; e = e->pNext) {
        if (e->ulKeyLength != keyLength) continue;
        const RTS_UI8* entryKey = EntryKey(e);
        if (entryKey != nullptr && memcmp(entryKey, pKey, keyLength) == 0) return e;
    }
    return nullptr;
}

RTS_RESULT UnlinkLocked(const CMHashTable* pTable, CMHashEntry* pEntry) {
    const RTS_UI8* key = EntryKey(pEntry);
    if (key == nullptr) return ERR_NO_OBJECT;
    CMHashEntry** link = Bucket(pTable, key, pEntry->ulKeyLength);
    while (*link != nullptr && *link != pEntry) link = &(*link)->pNext;
    if (*link == nullptr) return ERR_NO_OBJECT;
    *link = pEntry->pNext;
    pEntry->pNext = nullptr;
    return ERR_OK;
}

// Frees what the table allocated for an unlinked entry: its key copy and, when it is the
// table's own, the entry itself (the result of that free).
RTS_RESULT ReleaseEntry(const CMHashTable* pTable, CMHashEntry* pEntry) {
    if ((pEntry->ulFlags & CMHASH_ENTRY_KEY_COPY) != 0) {
        SysMemFreeData(pTable->pszOwner, const_cast<RTS_UI8*>(pEntry->key.pKey));
        // A caller's entry must not keep a pointer to the freed copy.
        pEntry->key.pKey = nullptr;
        pEntry->ulFlags &= ~CMHASH_ENTRY_KEY_COPY;
    }
    if ((pEntry->ulFlags & CMHASH_ENTRY_ALLOCATED) != 0) return SysMemFreeData(pTable->pszOwner, pEntry);
    return ERR_OK;
}

}  // namespace

RTS_RESULT CMUtlHashCreate(CMHashTable* pTable, RTS_UI32 numBuckets, const char* pszOwner) {
    return CMUtlHashCreate3(pTable, numBuckets, nullptr, 0, pszOwner);
}

RTS_RESULT CMUtlHashCreate2(CMHashTable* pTable, RTS_UI32 numBuckets, CMHashEntry** ppBuckets, const char* pszOwner) {
    return CMUtlHashCreate3(pTable, numBuckets, ppBuckets, 0, pszOwner);
}

RTS_RESULT CMUtlHashCreate3(CMHashTable* pTable, RTS_UI32 numBuckets, CMHashEntry** ppBuckets, RTS_UI32 flags,
                            const char* pszOwner) {
    if (pTable == nullptr) return ERR_PARAMETER;
    *pTable = CMHashTable{};
    pTable->hLock = RTS_INVALID_HANDLE;
    if (numBuckets == 0) {
        // Every later operation would divide by the bucket count.
        LogAdd(STD_LOGGER, kCmpIdCM, LOG_ERROR, ERR_PARAMETER, 0, "CMUtlHashCreate: table of %s with 0 buckets refused",
               pszOwner != nullptr ? pszOwner : "(no owner)");
        return ERR_PARAMETER;
    }
    if ((flags & CMHASH_TABLE_NO_LOCK) == 0) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE hLock = SysSemCreate(&result);
        if (!RealLock(hLock)) return result != ERR_OK ? result : ERR_FAILED;
        pTable->hLock = hLock;
    }
    if (ppBuckets == nullptr) {
        RTS_RESULT result = ERR_NO_MEMORY;
        if (numBuckets <= std::numeric_limits<RTS_UI32>::max() / sizeof(CMHashEntry*)) {
            ppBuckets = static_cast<CMHashEntry**>(SysMemAllocData(
                pszOwner, static_cast<RTS_UI32>(numBuckets * sizeof(CMHashEntry*)), &result));
        }
        if (ppBuckets == nullptr) {
            if (RealLock(pTable->hLock)) SysSemDelete(pTable->hLock);
            pTable->hLock = RTS_INVALID_HANDLE;
            return ERR_NO_MEMORY;
        }
        flags |= CMHASH_TABLE_OWNS_BUCKETS;
    }
    for (RTS_UI32 i = 0; i < numBuckets; ++i) ppBuckets[i] = nullptr;
    pTable->ppBuckets = ppBuckets;
    pTable->ulNumBuckets = numBuckets;
    pTable->pszOwner = pszOwner;
    pTable->ulFlags = flags;
    return ERR_OK;
}

RTS_RESULT CMUtlHashDelete(CMHashTable* pTable) {
    if (pTable == nullptr) return ERR_PARAMETER;
    if (pTable->ppBuckets != nullptr) {
        // Entries are unlinked from the head of each chain directly: a key that its caller
        // changed behind the table's back must not keep the entry in place.
        for (RTS_UI32 i = 0; i < pTable->ulNumBuckets; ++i) {
            while (CMHashEntry* head = pTable->ppBuckets[i]) {
                {
                    TableGuard guard(pTable);
                    pTable->ppBuckets[i] = head->pNext;
                    head->pNext = nullptr;
                }
                ReleaseEntry(pTable, head);
            }
        }
    }
    if (RealLock(pTable->hLock)) SysSemDelete(pTable->hLock);
    pTable->hLock = RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_OK;
    if ((pTable->ulFlags & CMHASH_TABLE_OWNS_BUCKETS) != 0 && pTable->ppBuckets != nullptr) {
        result = SysMemFreeData(pTable->pszOwner, pTable->ppBuckets);
    }
    // Later calls on the deleted record answer ERR_PARAMETER instead of touching freed memory.
    pTable->ppBuckets = nullptr;
    pTable->ulNumBuckets = 0;
    pTable->ulFlags &= ~CMHASH_TABLE_OWNS_BUCKETS;
    return result;
}

CMHashEntry* CMUtlHashSearch(CMHashTable* pTable, const void* pKey, RTS_UI32 keyLength, RTS_RESULT* pResult) {
    if (!Usable(pTable) || pKey == nullptr || keyLength == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    TableGuard guard(pTable);
    if (guard.result() != ERR_OK) {
        RtsSetResult(pResult, guard.result());
        return nullptr;
    }
    CMHashEntry* entry = FindLocked(pTable, static_cast<const RTS_UI8*>(pKey), keyLength);
    RtsSetResult(pResult, entry != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return entry;
}

RTS_RESULT CMUtlHashInsert(CMHashTable* pTable, const void* pKey, RTS_UI32 keyLength, RTS_I32 copyKey, void* pData) {
    return CMUtlHashInsert2(pTable, nullptr, pKey, keyLength, copyKey, pData);
}

RTS_RESULT CMUtlHashInsert2(CMHashTable* pTable, CMHashEntry* pEntryMemory, const void* pKey, RTS_UI32 keyLength,
                            RTS_I32 copyKey, void* pData) {
    if (!Usable(pTable) || pKey == nullptr || keyLength == 0) return ERR_PARAMETER;
    const auto* key = static_cast<const RTS_UI8*>(pKey);

    // Quick duplicate test first, so that a present key costs no allocation.
    if (CMUtlHashSearch(pTable, key, keyLength, nullptr) != nullptr) return ERR_DUPLICATE;

    // Build the entry outside the lock (the heap has a lock of its own); the caller's entry
    // memory is only written once the key is known to be new.
    CMHashEntry prepared{};
    prepared.pData = pData;
    prepared.ulKeyLength = keyLength;
    if (copyKey != 0 && keyLength <= CMHASH_INLINE_KEY_MAX) {
        memcpy(prepared.key.abyKey, key, keyLength);
        prepared.ulFlags = CMHASH_KEY_INLINE;
    } else if (copyKey != 0) {
        RTS_RESULT result = ERR_NO_MEMORY;
        auto* copy = static_cast<RTS_UI8*>(SysMemAllocData(pTable->pszOwner, keyLength, &result));
        if (copy == nullptr) return ERR_NO_MEMORY;
        memcpy(copy, key, keyLength);
        prepared.key.pKey = copy;
        prepared.ulFlags = CMHASH_KEY_POINTER | CMHASH_ENTRY_KEY_COPY;
    } else {
        prepared.key.pKey = key;
        prepared.ulFlags = CMHASH_KEY_POINTER;
    }
    CMHashEntry* entry = pEntryMemory;
    if (entry == nullptr) {
        RTS_RESULT result = ERR_NO_MEMORY;
        entry = static_cast<CMHashEntry*>(SysMemAllocData(pTable->pszOwner, sizeof(CMHashEntry), &result));
        if (entry == nullptr) {
            ReleaseEntry(pTable, &prepared);
            return ERR_NO_MEMORY;
        }
        prepared.ulFlags |= CMHASH_ENTRY_ALLOCATED;
    }

    bool linked = false;
    RTS_RESULT result = ERR_OK;
    {
        // The duplicate test is repeated under the same lock as the linking: of several
        // threads inserting one key, exactly one succeeds.
        TableGuard guard(pTable);
        result = guard.result();
        if (result == ERR_OK) {
            const RTS_UI8* storedKey = EntryKey(&prepared);
            CMHashEntry** link = Bucket(pTable, storedKey, keyLength);
            for (; *link != nullptr; link = &(*link)->pNext) {
                if ((*link)->ulKeyLength != keyLength) continue;
                const RTS_UI8* other = EntryKey(*link);
                if (other != nullptr && memcmp(other, storedKey, keyLength) == 0) break;
            }
            if (*link != nullptr) {
                result = ERR_DUPLICATE;
            } else {
                *entry = prepared;
                *link = entry;
                linked = true;
            }
        }
    }
    if (!linked) {
        if ((prepared.ulFlags & CMHASH_ENTRY_ALLOCATED) != 0) SysMemFreeData(pTable->pszOwner, entry);
        prepared.ulFlags &= ~CMHASH_ENTRY_ALLOCATED;
        ReleaseEntry(pTable, &prepared);
    }
    return result;
}

RTS_RESULT CMUtlHashRemove(CMHashTable* pTable, CMHashEntry* pEntry) {
    if (!Usable(pTable) || pEntry == nullptr) return ERR_PARAMETER;
    {
        TableGuard guard(pTable);
        if (guard.result() != ERR_OK) return guard.result();
        RTS_RESULT result = UnlinkLocked(pTable, pEntry);
        if (result != ERR_OK) return result;
    }
    return ReleaseEntry(pTable, pEntry);
}

RTS_RESULT CMUtlHashRemove2(CMHashTable* pTable, const void* pKey, RTS_UI32 keyLength) {
    if (!Usable(pTable) || pKey == nullptr || keyLength == 0) return ERR_PARAMETER;
    CMHashEntry* entry = nullptr;
    {
        TableGuard guard(pTable);
        if (guard.result() != ERR_OK) return guard.result();
        entry = FindLocked(pTable, static_cast<const RTS_UI8*>(pKey), keyLength);
        if (entry == nullptr) return ERR_NO_OBJECT;
        RTS_RESULT result = UnlinkLocked(pTable, entry);
        if (result != ERR_OK) return result;
    }
    return ReleaseEntry(pTable, entry);
}

RTS_RESULT CMUtlHashIterate(CMHashTable* pTable, PF_CMHASH_ITERATE pfCallback, void* pUser) {
    if (!Usable(pTable) || pfCallback == nullptr) return ERR_PARAMETER;
    TableGuard guard(pTable);
    if (guard.result() != ERR_OK) return guard.result();
    for (RTS_UI32 i = 0; i < pTable->ulNumBuckets; ++i) {
        CMHashEntry* entry = pTable->ppBuckets[i];
        while (entry != nullptr) {
            CMHashEntry* next = entry->pNext;
            if (pfCallback(entry, pUser) != 0) return ERR_OK;
            entry = next;
        }
    }
    return ERR_OK;
}
