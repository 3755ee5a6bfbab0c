// The IEC functions of var infos, the version-2 browse operations, the version-4 lookups and the
// node-info extension: each forwards its parameter record to the native operation. A node handle
// of 0 is refused before the configuration is called; references keep a copy of the caller's
// data in the var info's node info.
#include "RazAraZodAvivarInternal.h"

#include "SysMemItf.h"

#include <cstring>

using namespace varacc;

namespace {

// Shared body of the three version-2 browse functions, which differ only in the native operation
// passed as browse. Record must have hInterface, hNode, pVarInfo, pResult and a handle-typed
// Result. Only a node of 0 is stopped here; RTS_INVALID_HANDLE goes on to the operation.
template <typename Record>
void Browse2(Record* p, RTS_HANDLE (*browse)(RTS_HANDLE, RTS_HANDLE, IecVarAccVarInfo*, RTS_RESULT*)) {
    if (p == nullptr) return;
    if (p->hNode == nullptr) {
        // Result is cleared as well, so that a caller who passes no pResult still sees the
        // refusal.
        p->Result = nullptr;
        RtsSetResult(p->pResult, ERR_PARAMETER);
        return;
    }
    p->Result = browse(p->hInterface, p->hNode, p->pVarInfo, p->pResult);
}

}  // namespace

extern "C" {

void iecvaraccinitvarinfo(iecvaraccinitvarinfo_struct* p) {
    if (p != nullptr) p->Result = IecVarAccInitVarInfo(p->pVarInfo, p->usSize);
}

void iecvaraccinitvarinfo2(iecvaraccinitvarinfo2_struct* p) {
    if (p != nullptr) p->Result = IecVarAccInitVarInfo2(p->pVarInfo, p->usSize, p->hUser);
}

void iecvaraccexitvarinfo(iecvaraccexitvarinfo_struct* p) {
    if (p == nullptr) return;
    // A null var info is answered here, without calling the native operation.
    p->Result = p->pVarInfo != nullptr ? IecVarAccExitVarInfo(p->pVarInfo) : ERR_PARAMETER;
}

void iecvaraccbrowsedown2(iecvaraccbrowsedown2_struct* p) { Browse2(p, IecVarAccBrowseDown2); }
void iecvaraccbrowsegetnext2(iecvaraccbrowsegetnext2_struct* p) { Browse2(p, IecVarAccBrowseGetNext2); }
void iecvaraccbrowseup2(iecvaraccbrowseup2_struct* p) { Browse2(p, IecVarAccBrowseUp2); }

// Unlike the version-2 browse functions, a node of 0 is not refused here but replaced with
// RTS_INVALID_HANDLE.
void iecvaraccbrowserecursive(iecvaraccbrowserecursive_struct* p) {
    if (p == nullptr) return;
    // 0 starts at the root.
    RTS_HANDLE hNode = p->hNode != nullptr ? p->hNode : RTS_INVALID_HANDLE;
    p->Result = IecVarAccBrowseRecursive(p->hInterface, hNode, p->pVarInfo,
                                         reinterpret_cast<RTS_VOID_FCTPTR>(p->pfCallback), 1, p->pUserData);
}

void iecvaraccgetnode4(iecvaraccgetnode4_struct* p) {
    if (p != nullptr) p->Result = IecVarAccGetNode4(p->pszName, p->phInterface, p->pVarInfo, p->pResult);
}

void iecvaraccgetnodefullpath4(iecvaraccgetnodefullpath4_struct* p) {
    if (p == nullptr) return;
    // The error goes out through pResult, while Result is set to 0. iecvaraccgetnodename4 puts the
    // error code into Result itself.
    if (p->hNode == nullptr) {
        p->Result = 0;
        RtsSetResult(p->pResult, ERR_PARAMETER);
        return;
    }
    p->Result = IecVarAccGetNodeFullPath4(p->hInterface, p->hNode, p->pVarInfo, p->pszPath, p->iLen, p->pResult);
}

void iecvaraccgetnodename4(iecvaraccgetnodename4_struct* p) {
    if (p == nullptr) return;
    p->Result = p->hNode != nullptr ? IecVarAccGetNodeName4(p->hInterface, p->hNode, p->pVarInfo, p->pszName, p->iLen)
                                    : ERR_PARAMETER;
}

void iecvaraccnodeinfoaddreference(iecvaraccnodeinfoaddreference_struct* p) {
    if (p == nullptr) return;
    // The var info must be full, because a smaller Size does not cover the node info the entry
    // hangs on. A size of 0 is refused before anything is allocated.
    if (p->pVarInfo == nullptr || p->ulSize == 0 || !IsFull(p->pVarInfo)) {
        p->Result = ERR_PARAMETER;
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    // A failure here is reported as ERR_NO_MEMORY whatever code the call left in result.
    IecVarAccNodeInfoEntry* entry = NodeInfoAddEntry(p->pVarInfo, IECVARACC_NODEINFO_REFERENCE, &result);
    if (entry == nullptr) {
        p->Result = ERR_NO_MEMORY;
        return;
    }
    // The entry is already linked into the var info's list, so it is made an empty reference
    // before the allocation. If that fails, the removal below gets an entry with a null pointer
    // and size 0 instead of unset fields.
    entry->Data.Reference.pData = nullptr;
    entry->Data.Reference.ulSize = 0;
    void* copy = SysMemAllocData(RAZARAZODAVIVAR_NAME, p->ulSize, nullptr);
    if (copy == nullptr) {
        IecVarAccNodeInfoRemove(p->pVarInfo, entry);
        p->Result = ERR_FAILED;
        return;
    }
    // Without source data the block is zeroed: ulSize 16 and a null pData give 16 zero bytes,
    // which the caller can fill through ppCopy.
    if (p->pData != nullptr) memcpy(copy, p->pData, p->ulSize);
    else memset(copy, 0, p->ulSize);
    entry->Data.Reference.pData = copy;
    entry->Data.Reference.ulSize = p->ulSize;
    // This is the stored block itself, not a second copy, so writing through it changes the
    // reference's data. It is set only on success.
    if (p->ppCopy != nullptr) *p->ppCopy = copy;
    p->Result = ERR_OK;
}

void iecvaraccnodeinfogetreference(iecvaraccnodeinfogetreference_struct* p) {
    if (p == nullptr) return;
    RTS_RESULT result = ERR_FAILED;
    IecVarAccNodeInfoEntry* entry = IecVarAccNodeInfoFind(p->pVarInfo, IECVARACC_NODEINFO_REFERENCE, &result);
    // The kind is confirmed before Data.Reference is read. The lookup's own code is dropped: the
    // caller gets ERR_OK or ERR_NO_OBJECT.
    const bool found = entry != nullptr && entry->Kind == IECVARACC_NODEINFO_REFERENCE;
    RtsSetResult(p->pResult, found ? ERR_OK : ERR_NO_OBJECT);
    p->Result = found ? entry->Data.Reference.pData : nullptr;
}

// Takes out at most one entry per call, the one the lookup finds, and returns the lookup's code.
void iecvaraccnodeinforemovereference(iecvaraccnodeinforemovereference_struct* p) {
    if (p == nullptr) return;
    RTS_RESULT result = ERR_FAILED;
    IecVarAccNodeInfoEntry* entry = IecVarAccNodeInfoFind(p->pVarInfo, IECVARACC_NODEINFO_REFERENCE, &result);
    if (entry != nullptr) IecVarAccNodeInfoRemove(p->pVarInfo, entry);
    p->Result = result;
}

void iecvaraccnodeinfoaddbrowseinfo(iecvaraccnodeinfoaddbrowseinfo_struct* p) {
    if (p == nullptr) return;
    if (p->pBrowseInfo == nullptr) {
        p->Result = ERR_PARAMETER;
        return;
    }
    const IecVarAccBrowseInfo& b = *p->pBrowseInfo;
    p->Result = IecVarAccPushBrowseInfo(p->pVarInfo, b.Node, b.TypeNode, b.ArrayIndex, b.MemberIndex);
}

// With a null pPrevious, returns the first entry found, otherwise the one after pPrevious. For
// entries A, B, C, passing B's data yields C, and passing C's yields null with ERR_NO_OBJECT.
void iecvaraccnodeinfogetbrowseinfo(iecvaraccnodeinfogetbrowseinfo_struct* p) {
    if (p == nullptr) return;
    RTS_RESULT result = ERR_FAILED;
    p->Result = nullptr;
    IecVarAccNodeInfoEntry* entry = IecVarAccNodeInfoFind(p->pVarInfo, IECVARACC_NODEINFO_BROWSEINFO, &result);
    if (entry != nullptr && p->pPrevious != nullptr) {
        // The entry after the one whose data the caller holds.
        IecVarAccNodeInfoEntry* at = entry;
        // The match is by address, so pPrevious must be a pointer this function returned for an
        // entry still in the list. A copy of the data matches nothing and the walk ends with at
        // null.
        while (at != nullptr && &at->Data.BrowseInfo != p->pPrevious) {
            at = IecVarAccNodeInfoGetNext(p->pVarInfo, at, &result);
        }
        entry = at != nullptr ? IecVarAccNodeInfoGetNext(p->pVarInfo, at, &result) : nullptr;
    }
    // The code follows from entry, since result holds only what the last step of the walk left
    // there.
    RtsSetResult(p->pResult, entry != nullptr ? ERR_OK : ERR_NO_OBJECT);
    if (entry != nullptr) p->Result = &entry->Data.BrowseInfo;
}

void iecvaraccnodeinforemovebrowseinfo(iecvaraccnodeinforemovebrowseinfo_struct* p) {
    if (p != nullptr) p->Result = IecVarAccPopBrowseInfo(p->pVarInfo);
}

}  // extern "C"
