// CM's general hash table: keys given as (pointer, length in bytes) map to caller data.
//
// The caller owns the CMHashTable record and embeds it in its own state. Entries come from
// the table's owner heap or from the caller (e.g. a header inside a pool block). A key occurs
// at most once; new entries go to the end of their bucket's chain.
#pragma once

#include "CmpStd.h"

// CMHashTable flags.
inline constexpr RTS_UI32 CMHASH_TABLE_OWNS_BUCKETS = 0x1;  // the bucket array was allocated by the table
inline constexpr RTS_UI32 CMHASH_TABLE_IRQ_GUARD = 0x2;     // bracket operations by disabling interrupts
inline constexpr RTS_UI32 CMHASH_TABLE_NO_LOCK = 0x4;       // no lock: the caller serialises every call

// CMHashEntry flags: the low byte is the key kind.
inline constexpr RTS_UI32 CMHASH_KEY_KIND_MASK = 0xFF;
inline constexpr RTS_UI32 CMHASH_KEY_INLINE = 1;   // key bytes held in the entry (up to 4)
inline constexpr RTS_UI32 CMHASH_KEY_POINTER = 2;  // entry holds a pointer to the key bytes
inline constexpr RTS_UI32 CMHASH_ENTRY_KEY_COPY = 0x100;   // the key pointer is a heap copy owned by the entry
inline constexpr RTS_UI32 CMHASH_ENTRY_ALLOCATED = 0x200;  // the entry was allocated by the table

// Longest key kept inside the entry.
inline constexpr RTS_UI32 CMHASH_INLINE_KEY_MAX = 4;

struct CMHashEntry {
    void* pData;
    RTS_UI32 ulKeyLength;  // never 0
    union {
        RTS_UI8 abyKey[sizeof(void*)];  // inline key in the first ulKeyLength bytes
        const RTS_UI8* pKey;            // key by pointer
    } key;
    CMHashEntry* pNext;
    RTS_UI32 ulFlags;
};

struct CMHashTable {
    RTS_HANDLE hLock;  // RTS_INVALID_HANDLE with CMHASH_TABLE_NO_LOCK
    CMHashEntry** ppBuckets;
    RTS_UI32 ulNumBuckets;
    const char* pszOwner;  // component name the table allocates and frees in
    RTS_UI32 ulFlags;
};

// Callback of CMUtlHashIterate; a non-zero answer ends the walk.
typedef RTS_I32 (*PF_CMHASH_ITERATE)(CMHashEntry* pEntry, void* pUser);

// = CMUtlHashCreate3(pTable, numBuckets, null, 0, pszOwner).
RTS_RESULT CMUtlHashCreate(CMHashTable* pTable, RTS_UI32 numBuckets, const char* pszOwner);
// = CMUtlHashCreate3(pTable, numBuckets, ppBuckets, 0, pszOwner).
RTS_RESULT CMUtlHashCreate2(CMHashTable* pTable, RTS_UI32 numBuckets, CMHashEntry** ppBuckets, const char* pszOwner);
// Sets up the record: the lock (unless CMHASH_TABLE_NO_LOCK), the caller's bucket array or
// one allocated in the owner's name. ERR_PARAMETER for a null table or 0 buckets.
RTS_RESULT CMUtlHashCreate3(CMHashTable* pTable, RTS_UI32 numBuckets, CMHashEntry** ppBuckets, RTS_UI32 flags,
                            const char* pszOwner);
// Removes every entry (caller-supplied entries are only unlinked), deletes the lock and frees
// the bucket array when the table allocated it. The record is unusable afterwards.
RTS_RESULT CMUtlHashDelete(CMHashTable* pTable);

// The entry with this key, or null (ERR_NO_OBJECT).
CMHashEntry* CMUtlHashSearch(CMHashTable* pTable, const void* pKey, RTS_UI32 keyLength, RTS_RESULT* pResult);

// = CMUtlHashInsert2(pTable, null, pKey, keyLength, copyKey, pData).
RTS_RESULT CMUtlHashInsert(CMHashTable* pTable, const void* pKey, RTS_UI32 keyLength, RTS_I32 copyKey, void* pData);
// Enters key -> data; the entry is pEntryMemory (cleared first) or allocated by the table.
// copyKey non-zero keeps a copy of the key (inline up to 4 bytes, else on the heap); copyKey 0
// keeps the caller's pointer, whose bytes must then stay unchanged while the entry exists.
// ERR_DUPLICATE when the key is present (the caller's entry memory is then left untouched).
RTS_RESULT CMUtlHashInsert2(CMHashTable* pTable, CMHashEntry* pEntryMemory, const void* pKey, RTS_UI32 keyLength,
                            RTS_I32 copyKey, void* pData);

// Unlinks the entry and frees what the table allocated for it; ERR_NO_OBJECT when the entry
// is not in the table.
RTS_RESULT CMUtlHashRemove(CMHashTable* pTable, CMHashEntry* pEntry);
// Searches the key and removes its entry in one locked step.
RTS_RESULT CMUtlHashRemove2(CMHashTable* pTable, const void* pKey, RTS_UI32 keyLength);

// Calls pfCallback for every entry (buckets in index order, chains from the head) until it
// answers non-zero. The next entry is read before each call, so the callback may remove the
// entry it was given; the lock is recursive, so it may also search and insert.
RTS_RESULT CMUtlHashIterate(CMHashTable* pTable, PF_CMHASH_ITERATE pfCallback, void* pUser);
