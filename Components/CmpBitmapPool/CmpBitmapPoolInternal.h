// What the bitmap pool's table and its content files share.
#pragma once

#include "CmpBitmapPoolItf.h"

namespace bmppool {

inline constexpr const char* kOwner = BMPPOOL_CMP_NAME;

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));

// A part of a name: characters [offset, offset + length); offset -1 when the name has none.
struct NamePart {
    RTS_I32 offset;
    RTS_I32 length;
};

struct BmpPoolEntry {
    char* pszName;
    char* pszPath;
    NamePart ns;
    NamePart library;
    NamePart id;
};

struct BmpPoolTable {
    RTS_UI32 count;
    RTS_UI32 capacity;
    RTS_UI8 sorted;  // set by reading a content file, cleared by every add
    BmpPoolEntry* pEntries;
};

// Holds the pool's lock for a scope and gives the table (null before CH_INIT and after CH_EXIT).
class PoolLock {
public:
    PoolLock();
    ~PoolLock();
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
    BmpPoolTable* table() const { return pTable_; }

private:
    BmpPoolTable* pTable_;
};

// [CmpBitmapPool] BitmapPath into a buffer of BMPPOOL_BITMAP_PATH_SIZE; false when it does not fit.
bool ReadBitmapPath(char* pszPath);

// With the lock held. Grows the array by n entries beyond the count; false when memory is short.
bool ReserveMemory(BmpPoolTable* pTable, RTS_UI32 n);
// Adds an entry; pszBase null reads BitmapPath for a relative path, "" keeps the path as it is.
void AddEntry(BmpPoolTable* pTable, const char* pszName, const char* pszPath, const char* pszBase);
// Sorts the whole array by name (case ignored) and marks it sorted.
void SortByName(BmpPoolTable* pTable);

// The start-up clean-up of old temporary content files.
void ClearFolder();

}  // namespace bmppool
