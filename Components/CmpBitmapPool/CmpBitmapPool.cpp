// The bitmap pool's table: entries with the parts of their names, growth, lookups by name and by
// parts, and the component's frame.
#include "CmpBitmapPoolInternal.h"

#include "CMUtlItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace bmppool {

namespace {

// Filled by the entry function and used by ExportFunctions, so the entry has to run before the
// export.
cmpframe::CmLink s_cm;
// Guards s_pTable and everything below it. While it is invalid, PoolLock hands out no table.
RTS_HANDLE s_hLock = RTS_INVALID_HANDLE;
// Null until CH_INIT and again after CH_EXIT. The public functions reach it through PoolLock only.
BmpPoolTable* s_pTable = nullptr;

// Offset -1 marks a part that the name does not have, as opposed to one that is there but empty.
// SamePart never matches it.
constexpr NamePart kNoPart{-1, 0};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Neither a leading separator nor a drive: "img/a.png" is relative, "/img" and "C:img" are not.
// The test for the terminator keeps an empty string from being read past its end; it counts as
// relative.
bool Relative(const char* pszPath) {
    return !IsSeparator(pszPath[0]) && !(pszPath[0] != '\0' && pszPath[1] == ':');
}

// Positions are kept as offsets from the start of the name, so they stay valid when the entry is
// moved within the array or to a new one.
NamePart Part(const char* pszName, const char* pBegin, const char* pEnd) {
    return NamePart{static_cast<RTS_I32>(pBegin - pszName), static_cast<RTS_I32>(pEnd - pBegin)};
}

// id after the last dot; the library between it and the dot before; the namespace in front.
void SplitName(const char* pszName, NamePart* pNs, NamePart* pLibrary, NamePart* pId) {
    // "N.L.x" gives namespace N, library L and id x; "M.N.L.x" gives namespace M.N. "L.x" has no
    // namespace, and "x" has only an id.
    const char* pEnd = pszName + strlen(pszName);
    *pNs = kNoPart;
    *pLibrary = kNoPart;
    const char* pLastDot = strrchr(pszName, '.');
    if (pLastDot == nullptr) {
        *pId = Part(pszName, pszName, pEnd);
        return;
    }
    *pId = Part(pszName, pLastDot + 1, pEnd);
    // A name such as ".x" has nothing in front of its dot, so it gets no library.
    if (pLastDot == pszName) return;
    const char* pSecondDot = pLastDot - 1;
    while (pSecondDot >= pszName && *pSecondDot != '.') --pSecondDot;
    if (pSecondDot < pszName) {
        *pLibrary = Part(pszName, pszName, pLastDot);
        return;
    }
    *pLibrary = Part(pszName, pSecondDot + 1, pLastDot);
    // With a dot at the very start, as in ".L.x", the namespace stays missing instead of becoming
    // an empty part.
    if (pSecondDot != pszName) *pNs = Part(pszName, pszName, pSecondDot);
}

// Two parts are the same when both exist, have the same length and are equal ignoring case.
bool SamePart(const char* pszA, NamePart a, const char* pszB, NamePart b) {
    return a.offset >= 0 && b.offset >= 0 && a.length == b.length &&
           CMUtlStrNICmp(pszA + a.offset, pszB + b.offset, static_cast<RTS_SIZE>(a.length)) == 0;
}

// The binary search relies on the order made by SortByName, with the same comparison ignoring
// case. In an unsorted table the first match in table order wins.
const BmpPoolEntry* FindExact(const BmpPoolTable* t, const char* pszName) {
    if (t->sorted != 0) {
        const BmpPoolEntry* pBegin = t->pEntries;
        const BmpPoolEntry* pEnd = pBegin + t->count;
        const BmpPoolEntry* pHit = std::lower_bound(pBegin, pEnd, pszName, [](const BmpPoolEntry& e, const char* n) {
            return CMUtlStrICmp(e.pszName, n) < 0;
        });
        return pHit != pEnd && CMUtlStrICmp(pHit->pszName, pszName) == 0 ? pHit : nullptr;
    }
    for (RTS_UI32 i = 0; i < t->count; ++i) {
        if (CMUtlStrICmp(t->pEntries[i].pszName, pszName) == 0) return &t->pEntries[i];
    }
    return nullptr;
}

// The fallback when no full name matches. An id alone takes the first entry with that id, whatever
// its library. "L.x" looks for library L in the whole table first and only then for namespace L.
const BmpPoolEntry* FindByParts(const BmpPoolTable* t, const char* pszName) {
    NamePart ns, library, id;
    SplitName(pszName, &ns, &library, &id);
    // Returns the first entry that fits in table order, so with several candidates the result
    // depends on the order of registration or sorting.
    auto first = [&](auto fits) -> const BmpPoolEntry* {
        for (RTS_UI32 i = 0; i < t->count; ++i) {
            if (fits(t->pEntries[i])) return &t->pEntries[i];
        }
        return nullptr;
    };
    auto sameId = [&](const BmpPoolEntry& e) { return SamePart(e.pszName, e.id, pszName, id); };
    if (library.offset < 0) return first(sameId);
    if (ns.offset < 0) {
        const BmpPoolEntry* pHit =
            first([&](const BmpPoolEntry& e) { return sameId(e) && SamePart(e.pszName, e.library, pszName, library); });
        if (pHit != nullptr) return pHit;
        return first([&](const BmpPoolEntry& e) { return sameId(e) && SamePart(e.pszName, e.ns, pszName, library); });
    }
    // The namespace widened to everything in front of the last dot: namespace and library.
    const NamePart widened{0, library.offset + library.length};
    // For "N.L.x" the widened part has length 2 + 1 = 3, which is "N.L". It is compared with the
    // namespace of an entry, so "N.L.Y.x" is found.
    return first([&](const BmpPoolEntry& e) { return sameId(e) && SamePart(e.pszName, e.ns, pszName, widened); });
}

void FreeEntry(BmpPoolEntry& e) {
    SysMemFreeData(kOwner, e.pszName);
    SysMemFreeData(kOwner, e.pszPath);
    e.pszName = nullptr;
    e.pszPath = nullptr;
}

// Keeps the array and its capacity, so refilling the pool needs no new array until the old size is
// reached.
void FreeEntries(BmpPoolTable* t) {
    for (RTS_UI32 i = 0; i < t->count; ++i) FreeEntry(t->pEntries[i]);
    t->count = 0;
}

// Makes both the lock and the table before checking either. After a failure one of them may exist,
// which Exit can handle since it tests each on its own.
RTS_RESULT Init() {
    RTS_RESULT result = ERR_OK;
    s_hLock = SysSemCreate(&result);
    s_pTable = static_cast<BmpPoolTable*>(SysMemAllocData(kOwner, sizeof(BmpPoolTable), &result));
    if (s_pTable == nullptr || s_hLock == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, ERR_PARAMETER, 1, "Creation of Bitmappool failed");
        return ERR_FAILED;
    }
    return ERR_OK;
}

void Exit() {
    if (s_pTable != nullptr) {
        // Lives in this inner block so that the semaphore is left again before it is deleted
        // below.
        PoolLock lock;
        FreeEntries(s_pTable);
        if (s_pTable->pEntries != nullptr) SysMemFreeData(kOwner, s_pTable->pEntries);
        SysMemFreeData(kOwner, s_pTable);
        s_pTable = nullptr;
    }
    if (s_hLock != RTS_INVALID_HANDLE) SysSemDelete(s_hLock);
    s_hLock = RTS_INVALID_HANDLE;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            return Init();
        case CH_INIT2:
            // Waits for the second init step, after CH_INIT has created the lock and the table.
            ClearFolder();
            return ERR_OK;
        case CH_EXIT:
            Exit();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(bmppoolunregister, 0, CMP_VERSION_CmpBitmapPool),
    RTS_EXPORT_ROW(bmppoolregister, 0, CMP_VERSION_CmpBitmapPool),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(BmpPoolForeachEntry, 0, 0), RTS_EXPORT_ROW(BmpPoolWriteContents, 0, 0),
    RTS_EXPORT_ROW(BmpPoolReadContents, 0, 0), RTS_EXPORT_ROW(BmpPoolClear, 0, 0),
    RTS_EXPORT_ROW(BmpPoolGetPath, 0, 0),      RTS_EXPORT_ROW(BmpPoolUnregister, 0, 0),
    RTS_EXPORT_ROW(BmpPoolRegister, 0, 0),     RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpBitmapPool; }

}  // namespace

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpBitmapPool, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

PoolLock::PoolLock() : pTable_(nullptr) {
    // Without a semaphore the table stays null, which the public functions turn into
    // ERR_NOT_INITIALIZED.
    if (s_hLock == RTS_INVALID_HANDLE) return;
    SysSemEnter(s_hLock);
    // Read only after entering, so that a table removed while this thread was waiting is not
    // picked up.
    pTable_ = s_pTable;
}
PoolLock::~PoolLock() {
    if (s_hLock != RTS_INVALID_HANDLE) SysSemLeave(s_hLock);
}

// The buffer must hold BMPPOOL_BITMAP_PATH_SIZE bytes. Only a value that is too long gives false;
// any other error counts as an empty path.
bool ReadBitmapPath(char* pszPath) {
    RTS_I32 length = static_cast<RTS_I32>(BMPPOOL_BITMAP_PATH_SIZE);
    const RTS_RESULT result =
        SettgGetStringValue(BMPPOOL_SETTINGS_SECTION, BMPPOOL_KEY_BITMAP_PATH, pszPath, &length, "", 0);
    if (result == ERR_BUFFERSIZE) return false;
    if (result != ERR_OK) pszPath[0] = '\0';
    return true;
}

// Makes room for n entries beyond the current count, not beyond the capacity. On failure the old
// array stays in place and unchanged.
bool ReserveMemory(BmpPoolTable* t, RTS_UI32 n) {
    // Computed in 64 bits so that neither the sum nor the product wraps before the check against
    // the 32-bit size of the allocation.
    const RTS_UI64 capacity = static_cast<RTS_UI64>(t->count) + n;
    const RTS_UI64 bytes = capacity * sizeof(BmpPoolEntry);
    if (capacity > 0xFFFFFFFFu || bytes > 0xFFFFFFFFu) return false;
    auto* pEntries = static_cast<BmpPoolEntry*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(bytes), nullptr));
    if (pEntries == nullptr) return false;
    // A plain copy is enough: the strings now belong to the new array, and only the old array
    // itself is freed.
    if (t->count != 0) memcpy(pEntries, t->pEntries, t->count * sizeof(BmpPoolEntry));
    if (t->pEntries != nullptr) SysMemFreeData(kOwner, t->pEntries);
    t->pEntries = pEntries;
    t->capacity = static_cast<RTS_UI32>(capacity);
    return true;
}

// Stores its own copies of name and path. Without a base, a relative path gets the one from the
// settings and an absolute path none; a base that is passed in is put in front of either. A name
// that is already present is not searched for, so it is added a second time.
void AddEntry(BmpPoolTable* t, const char* pszName, const char* pszPath, const char* pszBase) {
    char base[BMPPOOL_BITMAP_PATH_SIZE];
    if (pszBase == nullptr && pszPath != nullptr && Relative(pszPath)) {
        if (!ReadBitmapPath(base)) {
            Log(LOG_DEBUG, ERR_PARAMETER, 0, "Basepathname too long");
            return;
        }
        pszBase = base;
    }
    if (pszBase == nullptr) pszBase = "";
    if (pszName == nullptr || pszName[0] == '\0' || pszPath == nullptr || pszPath[0] == '\0') return;
    // Growth by two thirds: 1, 2, 3, 5, 8, 13, ...
    if (t->count == t->capacity && !ReserveMemory(t, std::max<RTS_UI32>(2 * t->capacity / 3, 1))) return;
    const RTS_SIZE nameSize = strlen(pszName) + 1;
    const RTS_SIZE baseLength = strlen(pszBase);
    // The two extra bytes are for a separator and the terminator: base "img" and path "a.png" need
    // 3 + 5 + 2 = 10.
    const RTS_SIZE pathSize = baseLength + strlen(pszPath) + 2;
    char* pName = nameSize <= 0xFFFFFFFFu
                      ? static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(nameSize), nullptr))
                      : nullptr;
    char* pPath = pathSize <= 0xFFFFFFFFu
                      ? static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(pathSize), nullptr))
                      : nullptr;
    // The table has not been touched yet, so freeing whichever copy was made is all the cleanup
    // needed.
    if (pName == nullptr || pPath == nullptr) {
        Log(LOG_DEBUG, ERR_NO_MEMORY, 0, "OutofMemory: InternBmpPool_AddEntry");
        if (pName != nullptr) SysMemFreeData(kOwner, pName);
        if (pPath != nullptr) SysMemFreeData(kOwner, pPath);
        return;
    }
    memcpy(pName, pszName, nameSize);
    // The append below needs a terminated string even when there is no base to copy.
    pPath[0] = '\0';
    if (baseLength != 0) {
        CMUtlSafeStrCpy(pPath, pathSize, pszBase);
        if (!IsSeparator(pszBase[baseLength - 1])) CMUtlSafeStrCat(pPath, pathSize, "/");
    }
    CMUtlSafeStrCat(pPath, pathSize, pszPath);
    BmpPoolEntry& e = t->pEntries[t->count];
    e.pszName = pName;
    e.pszPath = pPath;
    // Split from the stored copy, since the offsets are used together with e.pszName.
    SplitName(pName, &e.ns, &e.library, &e.id);
    t->count++;
    // The new entry sits at the end whatever its name, so the binary search is no longer allowed.
    t->sorted = 0;
}

// Takes no lock itself. The comparison must stay the same as in FindExact, or the binary search
// misses entries.
void SortByName(BmpPoolTable* t) {
    std::sort(t->pEntries, t->pEntries + t->count,
              [](const BmpPoolEntry& a, const BmpPoolEntry& b) { return CMUtlStrICmp(a.pszName, b.pszName) < 0; });
    t->sorted = 1;
}

}  // namespace bmppool

using namespace bmppool;

// A nonzero return from the callback ends the walk early, still with ERR_OK. The callback runs
// with the lock held and gets the pool's own strings, not copies.
RTS_RESULT BmpPoolForeachEntry(RTS_UINTPTR context, PF_BMPPOOL_FOREACH pfCallback) {
    if (pfCallback == nullptr) return ERR_PARAMETER;
    PoolLock lock;
    BmpPoolTable* t = lock.table();
    if (t == nullptr) return ERR_NOT_INITIALIZED;
    // The count is read again after every call: a callback cannot lead the walk out of the array.
    for (RTS_UI32 i = 0; i < t->count; ++i) {
        if (pfCallback(context, t->pEntries[i].pszName, t->pEntries[i].pszPath) != 0) break;
    }
    return ERR_OK;
}

RTS_RESULT BmpPoolClear(void) {
    PoolLock lock;
    if (lock.table() == nullptr) return ERR_NOT_INITIALIZED;
    FreeEntries(lock.table());
    return ERR_OK;
}

RTS_RESULT BmpPoolGetPath(const char* pszName, char* pszPath, RTS_SIZE pathSize) {
    if (pszName == nullptr || pszPath == nullptr || pathSize == 0) {
        Log(LOG_WARNING, ERR_PARAMETER, 2, "Invalid parameters for <func>BmpPoolGetPath</func>");
        return ERR_PARAMETER;
    }
    // Emptied before the lookup, so the later error returns leave an empty string in the caller's
    // buffer.
    pszPath[0] = '\0';
    PoolLock lock;
    const BmpPoolTable* t = lock.table();
    if (t == nullptr) return ERR_NOT_INITIALIZED;
    if (pszName[0] == '\0') return BMPPOOL_ERR_NO_ENTRY;
    const BmpPoolEntry* pEntry = FindExact(t, pszName);
    if (pEntry == nullptr) pEntry = FindByParts(t, pszName);
    if (pEntry == nullptr) return BMPPOOL_ERR_NO_ENTRY;
    // Equal is already too long because of the terminator: a path of 9 characters needs a size of
    // 10.
    if (strlen(pEntry->pszPath) >= pathSize) return ERR_BUFFERSIZE;
    CMUtlSafeStrCpy(pszPath, pathSize, pEntry->pszPath);
    return ERR_OK;
}

// Removes the first entry with exactly this name, ignoring case, and does not fall back to
// matching by parts. An unknown name also gives ERR_OK.
RTS_RESULT BmpPoolUnregister(const char* pszName) {
    if (pszName == nullptr) {
        Log(LOG_WARNING, ERR_PARAMETER, 2, "Invalid parameter for <func>BmpPoolUnregister</func>");
        return ERR_PARAMETER;
    }
    PoolLock lock;
    BmpPoolTable* t = lock.table();
    if (t == nullptr) return ERR_NOT_INITIALIZED;
    for (RTS_UI32 i = 0; i < t->count; ++i) {
        if (CMUtlStrICmp(t->pEntries[i].pszName, pszName) != 0) continue;
        FreeEntry(t->pEntries[i]);
        // Closes the gap: with 5 entries and i = 1, three move down. The order is kept, so a
        // sorted table stays sorted. The ranges overlap, hence memmove.
        memmove(&t->pEntries[i], &t->pEntries[i + 1], (t->count - i - 1) * sizeof(BmpPoolEntry));
        t->count--;
        break;
    }
    return ERR_OK;
}

RTS_RESULT BmpPoolRegister(const char* pszName, const char* pszPath) {
    if (pszName == nullptr || pszPath == nullptr) {
        Log(LOG_WARNING, ERR_PARAMETER, 2, "Invalid parameters for <func>BmpPoolRegister</func>");
        return ERR_PARAMETER;
    }
    PoolLock lock;
    if (lock.table() == nullptr) return ERR_NOT_INITIALIZED;
    // The null base lets AddEntry take the bitmap path from the settings for a relative path.
    AddEntry(lock.table(), pszName, pszPath, nullptr);
    return ERR_OK;
}

extern "C" {

// The IEC side passes one struct for arguments and result; a null struct is ignored.
void bmppoolregister(bmppoolregister_struct* p) {
    if (p != nullptr) p->BmpPoolRegister = BmpPoolRegister(p->pszName, p->pszPath);
}

void bmppoolunregister(bmppoolunregister_struct* p) {
    if (p != nullptr) p->BmpPoolUnregister = BmpPoolUnregister(p->pszName);
}

RTS_RESULT CmpBitmapPool__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, bmppool::s_cm,
                               {CMPID_CmpBitmapPool, bmppool::ExportFunctions, bmppool::GetVersion,
                                bmppool::HookFunction});
}

}  // extern "C"
