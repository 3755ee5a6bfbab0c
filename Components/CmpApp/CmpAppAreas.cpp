// Memory areas of an application: the address queries and the segment table that the
// application keeps in its own memory.
#include "CmpAppInternal.h"

#include <cstring>

using namespace app;

namespace {

// Guards the index into AreaAddress and AreaSize, so it has to run before either array is read
// with a number that comes from a caller or from the application's memory.
bool ValidArea(RTS_UI32 ulArea) { return ulArea < APP_NUM_AREAS; }

// Compares the distance from the start with the size instead of computing start plus size, which
// could wrap near the top of the address space. With start 0x1000 and size 0x100, 0x10FF is inside
// and 0x1100 is not. An empty slot has start 0 and contains nothing, and neither does an area of
// size 0.
bool AreaContains(const ApplicationRecord* pApp, RTS_UI32 i, RTS_UINTPTR address) {
    const RTS_UINTPTR start = reinterpret_cast<RTS_UINTPTR>(pApp->AreaAddress[i]);
    return start != 0 && address >= start && address - start < pApp->AreaSize[i];
}

// The index of the first area that contains the address, or -1.
RTS_I32 AreaOf(const ApplicationRecord* pApp, RTS_UINTPTR address) {
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (AreaContains(pApp, i, address)) return static_cast<RTS_I32>(i);
    }
    return -1;
}

// True when the size bytes at address lie inside one area of the application.
bool InOneArea(const ApplicationRecord* pApp, RTS_UINTPTR address, RTS_UI64 size) {
    // Only the first area that holds the first byte counts, so a range that runs on into a
    // neighbouring area is refused even when the two are adjacent.
    const RTS_I32 area = AreaOf(pApp, address);
    if (area < 0) return false;
    const RTS_UINTPTR start = reinterpret_cast<RTS_UINTPTR>(pApp->AreaAddress[area]);
    // The subtraction cannot go below zero, because AreaOf has already shown that the address lies
    // less than AreaSize past the start. In an area of 100 bytes, an address at offset 90 leaves
    // room for 10 bytes: size 10 passes, 11 fails.
    return size <= static_cast<RTS_UI64>(pApp->AreaSize[area]) - (address - start);
}

// Lets a function that returns a pointer store its result code and return in one statement. The
// value is a void pointer, so callers cast it back, and leaving it out gives the null of the
// failure paths.
void* Answer(RTS_RESULT* pResult, RTS_RESULT result, void* value = nullptr) {
    RtsSetResult(pResult, result);
    return value;
}

// The application's segment table. The table and its entries are written by the application's
// code: both must lie inside its areas before they are read.
RTS_RESULT SegmentTable(const ApplicationRecord* pApp, const AppSegmentTable** ppTable) {
    const AppLocationRef& ref = pApp->SegmentTableRef;
    // The order matters: usArea is checked against the range before it is used as an index, and a
    // missing area is refused before its address is used.
    if (ref.bValid == 0 || !ValidArea(ref.usArea) || pApp->AreaAddress[ref.usArea] == nullptr) return ERR_FAILED;
    // The sum is formed in 64 bits, so an offset close to the 32-bit limit cannot wrap to a small
    // number and pass.
    if (static_cast<RTS_UI64>(ref.ulOffset) + sizeof(AppSegmentTable) > pApp->AreaSize[ref.usArea]) return ERR_FAILED;
    const auto* table = reinterpret_cast<const AppSegmentTable*>(pApp->AreaAddress[ref.usArea] + ref.ulOffset);
    // An empty table is accepted whatever pEntries holds, since the loops over ulCount then never
    // read it. Otherwise the whole entry array must fit in one area, which may be a different one
    // from the table's.
    if (table->ulCount > 0 && !InOneArea(pApp, reinterpret_cast<RTS_UINTPTR>(table->pEntries),
                                         static_cast<RTS_UI64>(table->ulCount) * sizeof(AppSegment))) {
        return ERR_FAILED;
    }
    *ppTable = table;
    return ERR_OK;
}

// Expects a table that SegmentTable has accepted. If a type occurs twice, the first entry wins.
// The result points into the application's own memory and is not a copy.
AppSegment* FindSegment(const AppSegmentTable* table, RTS_UI16 usType) {
    for (RTS_UI32 i = 0; i < table->ulCount; ++i) {
        if (table->pEntries[i].usType == usType) return &table->pEntries[i];
    }
    return nullptr;
}

// The start of a segment, or null when its area is missing or the segment leaves it.
RTS_UI8* SegmentStart(const ApplicationRecord* pApp, const AppSegment* pSegment) {
    if (!ValidArea(pSegment->usArea) || pApp->AreaAddress[pSegment->usArea] == nullptr) return nullptr;
    // A segment may end exactly at the end of its area: offset 0xF00 with size 0x100 fits an area
    // of 0x1000 bytes, size 0x101 does not.
    if (static_cast<RTS_UI64>(pSegment->ulOffset) + pSegment->ulSize > pApp->AreaSize[pSegment->usArea]) return nullptr;
    return pApp->AreaAddress[pSegment->usArea] + pSegment->ulOffset;
}

}  // namespace

namespace app {

RTS_I32 AreaIndexOf(const ApplicationRecord* pApp, RTS_UINTPTR address) { return AreaOf(pApp, address); }

// Tests only the area's start address, against the parent and, through AppHasAddress, the parent's
// own ancestors. The caller must pass an index below APP_NUM_AREAS, as it is not checked here.
bool IsParentArea(const ApplicationRecord* pApp, RTS_UI32 ulArea) {
    return pApp->pParent != nullptr && pApp->AreaAddress[ulArea] != nullptr &&
           AppHasAddress(pApp->pParent, pApp->AreaAddress[ulArea]) == ERR_OK;
}

// The id goes into Data1 and all other fields stay zero, so different ids give different GUIDs and
// the same id always gives the same one.
RTS_GUID AreaIdGuid(RTS_UI32 ulRetainId) {
    RTS_GUID guid{};
    guid.Data1 = ulRetainId;
    return guid;
}

}  // namespace app

// ---------------------------------------------------------------------------------------------
// Area queries

RTS_RESULT AppGetAreaPointer(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI8** ppAddress) {
    return AppGetAreaPointer2(pApp, usArea, ppAddress, nullptr);
}

RTS_RESULT AppGetAreaPointer2(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI8** ppAddress, RTS_UI32* pulSize) {
    if (pApp == nullptr || !ValidArea(usArea) || ppAddress == nullptr) return ERR_PARAMETER;
    *ppAddress = pApp->AreaAddress[usArea];
    // An empty slot reports size 0 together with the null address and ERR_FAILED, whatever
    // AreaSize still holds for it.
    if (pulSize != nullptr) *pulSize = *ppAddress != nullptr ? pApp->AreaSize[usArea] : 0;
    return *ppAddress != nullptr ? ERR_OK : ERR_FAILED;
}

RTS_RESULT AppGetAreaPointerByType(const char* pszApp, RTS_UI16 usArea, AppAreaType usTypeMask, RTS_UI8** ppAddress) {
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = AppFindApplicationByName(pszApp, &result);
    // The lookup's own error is passed on, so an unknown application is reported before a bad area
    // number or a null ppAddress.
    if (pApp == nullptr) return result;
    if (!ValidArea(usArea) || ppAddress == nullptr) return ERR_PARAMETER;
    // The types are bit sets and one common bit is enough: type 3 matches mask 2. A mask of 0
    // matches nothing.
    const bool match = pApp->AreaAddress[usArea] != nullptr && (pApp->AreaType[usArea] & usTypeMask) != 0;
    *ppAddress = match ? pApp->AreaAddress[usArea] : nullptr;
    return match ? ERR_OK : ERR_FAILED;
}

RTS_UI8* AppGetAreaAddress(ApplicationRecord* pApp, AppAreaType usTypeMask, RTS_RESULT* pResult) {
    if (pApp == nullptr) return static_cast<RTS_UI8*>(Answer(pResult, ERR_PARAMETER));
    // When several areas match the mask, the one with the lowest index is returned.
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (pApp->AreaAddress[i] != nullptr && (pApp->AreaType[i] & usTypeMask) != 0) {
            return static_cast<RTS_UI8*>(Answer(pResult, ERR_OK, pApp->AreaAddress[i]));
        }
    }
    return static_cast<RTS_UI8*>(Answer(pResult, ERR_FAILED));
}

// Searches in the same order and with the same test as AppGetAreaAddress, so equal masks give the
// address and size of the same area while the area table is unchanged. A size of 0 may also belong
// to a matching area; the result code tells the cases apart.
RTS_UI32 AppGetAreaSize(ApplicationRecord* pApp, AppAreaType usTypeMask, RTS_RESULT* pResult) {
    if (pApp == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (pApp->AreaAddress[i] != nullptr && (pApp->AreaType[i] & usTypeMask) != 0) {
            RtsSetResult(pResult, ERR_OK);
            return pApp->AreaSize[i];
        }
    }
    RtsSetResult(pResult, ERR_FAILED);
    return 0;
}

RTS_RESULT AppHasAddress(ApplicationRecord* pApp, const void* pAddress) { return AppHasAddress2(pApp, pAddress, 1); }

// The recursive call always passes 1, so an address owned by a grandparent also counts as the
// parent's. With bIncludeParent 0, such an address gives ERR_NO_OBJECT even if the child lists the
// same area itself.
RTS_RESULT AppHasAddress2(ApplicationRecord* pApp, const void* pAddress, RTS_I32 bIncludeParent) {
    if (pApp == nullptr || pAddress == nullptr) return ERR_PARAMETER;
    // The parent's areas are tested first: a child shares them, but they stay the parent's.
    if (pApp->pParent != nullptr && AppHasAddress2(pApp->pParent, pAddress, 1) == ERR_OK) {
        return bIncludeParent != 0 ? ERR_OK : ERR_NO_OBJECT;
    }
    return AreaOf(pApp, reinterpret_cast<RTS_UINTPTR>(pAddress)) >= 0 ? ERR_OK : ERR_NO_OBJECT;
}

RTS_RESULT AppGetAreaOffsetByAddress(ApplicationRecord* pApp, const void* pAddress, RTS_UI16* pusArea,
                                     RTS_UI32* pulOffset) {
    // Both outputs get their "not found" values before any check, so they are defined on every
    // failure path. A null address lies in no area and ends in ERR_FAILED.
    if (pusArea != nullptr) *pusArea = 0xFFFF;
    if (pulOffset != nullptr) *pulOffset = 0xFFFFFFFFu;
    if (pApp == nullptr) return ERR_PARAMETER;
    const RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pAddress);
    const RTS_I32 area = AreaOf(pApp, address);
    if (area < 0) return ERR_FAILED;
    if (pusArea != nullptr) *pusArea = static_cast<RTS_UI16>(area);
    if (pulOffset != nullptr) {
        *pulOffset = static_cast<RTS_UI32>(address - reinterpret_cast<RTS_UINTPTR>(pApp->AreaAddress[area]));
    }
    return ERR_OK;
}

// Applications in the OS_EXIT state are passed over. If a parent and child share the area, the one
// the walk reaches first is returned.
ApplicationRecord* AppGetApplicationByAreaAddress(const void* pAddress, RTS_RESULT* pResult) {
    const RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pAddress);
    LockFreeWalk walk;
    for (ApplicationRecord* p = walk.First(); p != nullptr; p = walk.Next(p)) {
        if (HasOpState(p, OS_EXIT)) continue;
        if (AreaOf(p, address) >= 0) return static_cast<ApplicationRecord*>(Answer(pResult, ERR_OK, p));
    }
    return static_cast<ApplicationRecord*>(Answer(pResult, ERR_FAILED));
}

// Hands out the record's own array, not a copy: writes through it change the application's areas,
// and its entries can be null. On failure the output is left untouched.
RTS_RESULT AppGetAreaTableByName(const char* pszApp, RTS_UI8*** pppAreaTable) {
    if (pppAreaTable == nullptr) return ERR_PARAMETER;
    ApplicationRecord* pApp = AppFindApplicationByName(pszApp, nullptr);
    if (pApp == nullptr) return ERR_FAILED;
    *pppAreaTable = pApp->AreaAddress;
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Segments

AppSegment* AppGetSegment(ApplicationRecord* pApp, RTS_UI16 usType, RTS_RESULT* pResult) {
    if (pApp == nullptr) return static_cast<AppSegment*>(Answer(pResult, ERR_PARAMETER));
    const AppSegmentTable* table = nullptr;
    if (SegmentTable(pApp, &table) != ERR_OK) return static_cast<AppSegment*>(Answer(pResult, ERR_FAILED));
    AppSegment* segment = FindSegment(table, usType);
    return static_cast<AppSegment*>(Answer(pResult, segment != nullptr ? ERR_OK : ERR_FAILED, segment));
}

AppSegment* AppGetSegmentByAddress(ApplicationRecord* pApp, const void* pAddress, RTS_RESULT* pResult) {
    if (pApp == nullptr || pAddress == nullptr) return static_cast<AppSegment*>(Answer(pResult, ERR_PARAMETER));
    const AppSegmentTable* table = nullptr;
    if (SegmentTable(pApp, &table) != ERR_OK) return static_cast<AppSegment*>(Answer(pResult, ERR_FAILED));
    const RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pAddress);
    for (RTS_UI32 i = 0; i < table->ulCount; ++i) {
        AppSegment* segment = &table->pEntries[i];
        // Only input, output and memory segments are searched; an address inside any other type of
        // segment is not found.
        if (segment->usType != APP_SEGMENT_INPUTS && segment->usType != APP_SEGMENT_OUTPUTS &&
            segment->usType != APP_SEGMENT_MEMORY) {
            continue;
        }
        const RTS_UI8* start = SegmentStart(pApp, segment);
        // An entry that does not fit its area is skipped, and the search goes on with the next
        // one.
        if (start == nullptr) continue;
        const RTS_UINTPTR begin = reinterpret_cast<RTS_UINTPTR>(start);
        if (address >= begin && address - begin < segment->ulSize) {
            return static_cast<AppSegment*>(Answer(pResult, ERR_OK, segment));
        }
    }
    return static_cast<AppSegment*>(Answer(pResult, ERR_FAILED));
}

// Returns the size as the entry states it, without checking that the segment fits its area;
// AppGetSegmentAddress does that check. An unknown type gives ERR_NO_OBJECT here, but ERR_FAILED
// in AppGetSegment.
RTS_UI32 AppGetSegmentSize(ApplicationRecord* pApp, RTS_UI16 usType, RTS_RESULT* pResult) {
    if (pApp == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    const AppSegmentTable* table = nullptr;
    if (SegmentTable(pApp, &table) != ERR_OK) {
        RtsSetResult(pResult, ERR_FAILED);
        return 0;
    }
    const AppSegment* segment = FindSegment(table, usType);
    RtsSetResult(pResult, segment != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return segment != nullptr ? segment->ulSize : 0;
}

RTS_UI8* AppGetSegmentAddress(ApplicationRecord* pApp, RTS_UI16 usType, RTS_RESULT* pResult) {
    if (pApp == nullptr) return static_cast<RTS_UI8*>(Answer(pResult, ERR_PARAMETER));
    const AppSegmentTable* table = nullptr;
    if (SegmentTable(pApp, &table) != ERR_OK) return static_cast<RTS_UI8*>(Answer(pResult, ERR_FAILED));
    const AppSegment* segment = FindSegment(table, usType);
    // A missing segment and one that does not fit its area both end as null with ERR_NO_OBJECT.
    RTS_UI8* start = segment != nullptr ? SegmentStart(pApp, segment) : nullptr;
    return static_cast<RTS_UI8*>(Answer(pResult, start != nullptr ? ERR_OK : ERR_NO_OBJECT, start));
}

// ---------------------------------------------------------------------------------------------
// Address data servers are not supported

RTS_RESULT AppAddAddrDataSrv(void* /*pAddrDataSrv*/) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT AppRemoveAddrDataSrv(void* /*pAddrDataSrv*/) { return ERR_NOT_IMPLEMENTED; }

RTS_HANDLE AppGetFirstAddrDataSrv(RTS_RESULT* pResult) {
    if (pResult == nullptr) return RTS_INVALID_HANDLE;
    *pResult = ERR_NOT_IMPLEMENTED;
    return RTS_INVALID_HANDLE;
}

// An invalid handle is reported as ERR_PARAMETER, so callers can tell it from the missing support.
// The returned handle is invalid in every case, which ends an iteration at once.
RTS_HANDLE AppGetNextAddrDataSrv(RTS_HANDLE hAddrDataSrv, RTS_RESULT* pResult) {
    if (pResult == nullptr) return RTS_INVALID_HANDLE;
    *pResult = hAddrDataSrv == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_NOT_IMPLEMENTED;
    return RTS_INVALID_HANDLE;
}
