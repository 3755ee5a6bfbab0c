// Variable infos and their node-info extension: set-up, release and copy of a var info, and the
// typed entries of its node info (the browse-info stack and references of IEC code).
//
// A node info is a block of the head pool whose entry list is a pool head without blocks of its
// own and without a lock (a var info belongs to one caller); its entries are blocks of the
// node-info entry pool, linked most recent first. Bit n of KindMask stands for kind n.
#include "RazAraZodAvivarInternal.h"

#include "SysMemItf.h"

#include <cstring>
#include <vector>

using namespace varacc;

// Keeps the node info of a var info: a list of typed entries that serves as the browse stack and
// also holds reference data. The push, top, pop and find calls go through HasNodeInfo, which
// accepts a pNodeInfo only while the head pool lists it as used. Adding an entry creates the node
// info on demand, and IecVarAccExitVarInfo gives back the entries, their data and the head. The
// entry list's pool head is built inside aEntryList, so the array must be large enough and the
// struct suitably aligned, which these assertions check.
static_assert(sizeof(IecVarAccNodeInfo::aEntryList) >= MEMPOOL_HEADER_SIZE, "the entry list's head fits");
static_assert(alignof(IecVarAccNodeInfo) >= alignof(PoolHeader));

namespace {

// Kinds from 32 up have no bit and yield 0. NodeInfoAddEntry refuses them for that reason, and a
// lookup of such a kind finds nothing.
constexpr RTS_UI32 KindBit(RTS_UI32 ulKind) { return ulKind < 32 ? 1u << ulKind : 0; }

// The handle is the address of aEntryList itself, so it is usable only between the MemPoolCreate
// in IecVarAccNodeInfoCreate and the MemPoolDelete in ReleaseNodeInfo.
MemPoolHandle EntryList(IecVarAccNodeInfo* pNodeInfo) { return reinterpret_cast<MemPoolHandle>(pNodeInfo->aEntryList); }

IecVarAccNodeInfoEntry* FirstEntry(IecVarAccNodeInfo* pNodeInfo) {
    RTS_RESULT result = ERR_OK;
    return static_cast<IecVarAccNodeInfoEntry*>(MemPoolGetFirstBlock(EntryList(pNodeInfo), &result));
}

IecVarAccNodeInfoEntry* NextEntry(IecVarAccNodeInfo* pNodeInfo, IecVarAccNodeInfoEntry* pEntry) {
    RTS_RESULT result = ERR_OK;
    return static_cast<IecVarAccNodeInfoEntry*>(MemPoolGetNextBlock(EntryList(pNodeInfo), pEntry, &result));
}

// The search includes pFrom itself. To continue after a hit, callers pass the entry that follows
// it; a null pFrom gives null.
IecVarAccNodeInfoEntry* FirstOfKind(IecVarAccNodeInfo* pNodeInfo, IecVarAccNodeInfoEntry* pFrom, RTS_UI32 ulKind) {
    for (IecVarAccNodeInfoEntry* e = pFrom; e != nullptr; e = NextEntry(pNodeInfo, e)) {
        if (e->Kind == ulKind) return e;
    }
    return nullptr;
}

// Compares addresses only and never reads through pEntry, so a pointer to an entry already given
// back can be tested.
bool IsLiveEntry(IecVarAccNodeInfo* pNodeInfo, IecVarAccNodeInfoEntry* pEntry) {
    if (pEntry == nullptr) return false;
    for (IecVarAccNodeInfoEntry* e = FirstEntry(pNodeInfo); e != nullptr; e = NextEntry(pNodeInfo, e)) {
        if (e == pEntry) return true;
    }
    return false;
}

IecVarAccNodeInfoEntry* NewEntry(RTS_RESULT* pResult) {
    return static_cast<IecVarAccNodeInfoEntry*>(
        MemPoolGetBlock2(S().hNodeInfoEntries, 1, RAZARAZODAVIVAR_NAME, pResult));
}

// Frees what an entry owns and gives the block back; the entry is unlinked already.
void FreeEntry(IecVarAccNodeInfoEntry* pEntry) {
    // Only a reference entry owns a second allocation. Its pData must come from SysMemAllocData
    // under the same component name, as in IecVarAccCopyVarInfo.
    if (pEntry->Kind == IECVARACC_NODEINFO_REFERENCE && pEntry->Data.Reference.pData != nullptr) {
        SysMemFreeData(RAZARAZODAVIVAR_NAME, pEntry->Data.Reference.pData);
    }
    MemPoolPutBlock(pEntry);
}

void ReleaseNodeInfo(IecVarAccVarInfo* pVarInfo) {
    IecVarAccNodeInfo* pNodeInfo = pVarInfo->pNodeInfo;
    // Each pass takes the first entry anew, because the one before it is unlinked and its block
    // given back. The entries have to go before the list head is deleted: they belong to the
    // shared entry pool and can be reached only through this list.
    while (IecVarAccNodeInfoEntry* e = FirstEntry(pNodeInfo)) {
        MemPoolRemoveUsedBlockFromPool(e, EntryList(pNodeInfo));
        FreeEntry(e);
    }
    MemPoolDelete(EntryList(pNodeInfo), RAZARAZODAVIVAR_NAME);
    // The head leaves the used blocks before its block is given back; from then on HasNodeInfo no
    // longer accepts this address.
    MemPoolRemoveUsedBlock(pNodeInfo);
    MemPoolPutBlock(pNodeInfo);
    pVarInfo->pNodeInfo = nullptr;
}

}  // namespace

namespace varacc {

bool HasNodeInfo(const IecVarAccVarInfo* pVarInfo) {
    if (!IsFull(pVarInfo) || pVarInfo->pNodeInfo == nullptr ||
        pVarInfo->pNodeInfo == reinterpret_cast<IecVarAccNodeInfo*>(RTS_INVALID_HANDLE)) {
        return false;
    }
    // The live node infos are the used blocks of the head pool.
    if (MemPoolIsValidBlock(S().hNodeInfoHeads, pVarInfo->pNodeInfo) != ERR_OK) return false;
    // A successful check leaves the head pool locked, so the unlock belongs to this path alone. A
    // return added between the two would keep the pool locked.
    MemPoolUnlock(S().hNodeInfoHeads);
    return true;
}

IecVarAccNodeInfoEntry* NodeInfoAddEntry(IecVarAccVarInfo* pVarInfo, RTS_UI32 ulKind, RTS_RESULT* pResult) {
    if (!IsFull(pVarInfo) || KindBit(ulKind) == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    if (!HasNodeInfo(pVarInfo)) {
        // The pointer is null, the invalid handle or an address that is no longer live, so there
        // is nothing to release before it is overwritten.
        pVarInfo->pNodeInfo = nullptr;
        // Whatever goes wrong during creation is reported to the caller as ERR_NO_MEMORY.
        if (IecVarAccNodeInfoCreate(pVarInfo) != ERR_OK) {
            RtsSetResult(pResult, ERR_NO_MEMORY);
            return nullptr;
        }
    }
    IecVarAccNodeInfoEntry* pEntry = NewEntry(pResult);
    if (pEntry == nullptr) return nullptr;
    pEntry->Kind = ulKind;
    // Linked at the front, which makes the newest entry of a kind the first one a search meets.
    // The browse stack depends on this.
    MemPoolAddUsedBlockToPool(pEntry, EntryList(pVarInfo->pNodeInfo));
    pVarInfo->pNodeInfo->KindMask |= KindBit(ulKind);
    RtsSetResult(pResult, ERR_OK);
    return pEntry;
}

LocalVarInfo::LocalVarInfo(RTS_UI16 usSize, RTS_HANDLE hUser) : info_(&inline_) {
    // Smaller requests are raised to the full size so that the var info has the hUser and
    // pNodeInfo fields.
    if (usSize < IECVARACC_VARINFO_SIZE_FULL) usSize = static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL);
    if (usSize > sizeof(inline_)) {
        // The size is rounded up to whole words, which also aligns the buffer for pointers: with
        // words of 8 bytes, 201 bytes become (201 + 7) / 8 = 26 words, or 208 bytes.
        heap_ = std::make_unique<RTS_UINTPTR[]>((usSize + sizeof(RTS_UINTPTR) - 1) / sizeof(RTS_UINTPTR));
        info_ = reinterpret_cast<IecVarAccVarInfo*>(heap_.get());
    }
    IecVarAccInitVarInfo2(info_, usSize, hUser);
}

// The body runs before heap_ is destroyed, so info_ still points to valid memory while the node
// info is released.
LocalVarInfo::~LocalVarInfo() { IecVarAccExitVarInfo(info_); }

}  // namespace varacc

// ---------------------------------------------------------------------------------------------
// Set-up, release, copy

RTS_RESULT IecVarAccInitVarInfo(IecVarAccVarInfo* pVarInfo, RTS_UI16 usSize) {
    return IecVarAccInitVarInfo2(pVarInfo, usSize, RTS_INVALID_HANDLE);
}

RTS_RESULT IecVarAccInitVarInfo2(IecVarAccVarInfo* pVarInfo, RTS_UI16 usSize, RTS_HANDLE hUser) {
    if (pVarInfo == nullptr || usSize < IECVARACC_VARINFO_SIZE_MIN) return ERR_PARAMETER;
    // Clears usSize bytes, so the caller must really own that many. A node info already attached
    // would be lost here, as its pointer is wiped without a release; IecVarAccExitVarInfo has to
    // come first.
    memset(pVarInfo, 0, usSize);
    pVarInfo->Size = usSize;
    // A shorter var info ends before hUser; writing it would go past the caller's memory.
    if (usSize >= IECVARACC_VARINFO_SIZE_FULL) pVarInfo->hUser = hUser;
    return ERR_OK;
}

RTS_RESULT IecVarAccExitVarInfo(IecVarAccVarInfo* pVarInfo) {
    if (pVarInfo == nullptr) return ERR_PARAMETER;
    // Must precede the memset, which wipes the only pointer to the node info.
    if (HasNodeInfo(pVarInfo)) ReleaseNodeInfo(pVarInfo);
    const RTS_UI16 size = pVarInfo->Size;
    // A Size below the minimum is not taken as a length: only the Size field is cleared then. Size
    // is restored afterwards, so the var info can be used again without another set-up.
    memset(pVarInfo, 0, size >= IECVARACC_VARINFO_SIZE_MIN ? size : sizeof(pVarInfo->Size));
    pVarInfo->Size = size;
    return ERR_OK;
}

RTS_RESULT IecVarAccCopyVarInfo(IecVarAccVarInfo* pDst, const IecVarAccVarInfo* pSrc) {
    if (pDst == nullptr || pSrc == nullptr || pDst->Size != pSrc->Size || pSrc->Size < IECVARACC_VARINFO_SIZE_MIN) {
        return ERR_PARAMETER;
    }
    // Node infos are never shared: the destination keeps its own and gets copies of the entries.
    const bool full = IsFull(pDst);
    // Saved because the memmove overwrites the field with the source's pointer. If that stayed,
    // both var infos would release the same node info.
    IecVarAccNodeInfo* own = full ? pDst->pNodeInfo : nullptr;
    memmove(pDst, pSrc, pSrc->Size);
    if (!full) return ERR_OK;
    pDst->pNodeInfo = own;
    if (!HasNodeInfo(pSrc)) return ERR_OK;

    RTS_RESULT error = ERR_OK;
    if (!HasNodeInfo(pDst)) {
        pDst->pNodeInfo = nullptr;
        error = IecVarAccNodeInfoCreate(pDst);
    }
    if (error == ERR_OK) {
        IecVarAccNodeInfo* src = pSrc->pNodeInfo;
        pDst->pNodeInfo->KindMask = src->KindMask;
        for (IecVarAccNodeInfoEntry* e = FirstEntry(src); e != nullptr; e = NextEntry(src, e)) {
            RTS_RESULT result = ERR_OK;
            IecVarAccNodeInfoEntry* copy = NewEntry(&result);
            if (copy == nullptr) {
                // The loop goes on after a failure, but error is never set back to ERR_OK, so one
                // missing entry is enough to discard the whole copy at the end.
                error = result;
                continue;
            }
            copy->Kind = e->Kind;
            if (e->Kind == IECVARACC_NODEINFO_BROWSEINFO) {
                copy->Data.BrowseInfo = e->Data.BrowseInfo;
            } else if (e->Kind == IECVARACC_NODEINFO_REFERENCE && e->Data.Reference.pData != nullptr &&
                       e->Data.Reference.ulSize != 0) {
                void* data = SysMemAllocData(RAZARAZODAVIVAR_NAME, e->Data.Reference.ulSize, nullptr);
                if (data == nullptr) {
                    // The copy is not linked yet, so the release at the end would not find it; it
                    // is given back here.
                    MemPoolPutBlock(copy);
                    error = ERR_NO_MEMORY;
                    continue;
                }
                // The data is duplicated because each entry frees its own pData in FreeEntry.
                memcpy(data, e->Data.Reference.pData, e->Data.Reference.ulSize);
                copy->Data.Reference.pData = data;
                copy->Data.Reference.ulSize = e->Data.Reference.ulSize;
            }
            // Appended, not added at the front, to keep the order: a source holding 3, 2, 1 is
            // walked in that order and arrives as 3, 2, 1. Adding at the front would turn the
            // browse stack upside down.
            MemPoolAppendUsedBlockToPool(copy, EntryList(pDst->pNodeInfo));
        }
    }
    if (error != ERR_OK) IecVarAccExitVarInfo(pDst);
    return error;
}

RTS_RESULT IecVarAccRefreshVarInfo(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo) {
    if (pVarInfo == nullptr) return ERR_PARAMETER;
    // Room for the path however long it is: a path cut short refreshes nothing, and the var info
    // would go on naming the part it named before.
    std::vector<char> path;
    RTS_RESULT pathResult = ERR_FAILED;
    RTS_I32 length = 0;
    // The buffer grows fourfold, 256, 1024, 4096 and so on up to kMaxNodeText, and only
    // ERR_BUFFERSIZE leads to another round.
    for (size_t room = 256; room <= kMaxNodeText; room *= 4) {
        path.assign(room, '\0');
        pathResult = ERR_FAILED;
        length = IecVarAccGetNodeFullPath4(hInterface, hNode, pVarInfo, path.data(), static_cast<RTS_I32>(room),
                                           &pathResult);
        if (pathResult != ERR_BUFFERSIZE) break;
    }
    if (pathResult == ERR_BUFFERSIZE) return ERR_BUFFERSIZE;
    if (length <= 0 || pathResult != ERR_OK) return ERR_FAILED;
    const RTS_UI16 size = pVarInfo->Size;
    // The lookup gets a local copy, since it takes the interface by address and may replace it.
    RTS_HANDLE hLookup = hInterface;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE node = IecVarAccGetNode3(path.data(), &hLookup, pVarInfo, &result);
    // The lookup fills the same var info, so the caller's Size is put back whatever it left there.
    pVarInfo->Size = size;
    return node != RTS_INVALID_HANDLE ? result : ERR_FAILED;
}

// ---------------------------------------------------------------------------------------------
// Node infos

RTS_RESULT IecVarAccNodeInfoCreate(IecVarAccVarInfo* pVarInfo) {
    if (pVarInfo == nullptr) return ERR_PARAMETER;
    // A short var info has no pNodeInfo field. ERR_OK therefore does not prove that a node info
    // exists.
    if (!IsFull(pVarInfo)) return ERR_OK;
    if (HasNodeInfo(pVarInfo)) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = ERR_FAILED;
    auto* head = static_cast<IecVarAccNodeInfo*>(MemPoolGetBlock2(S().hNodeInfoHeads, 1, RAZARAZODAVIVAR_NAME, &result));
    if (head == nullptr) {
        // HasNodeInfo treats this mark like null, so a later NodeInfoAddEntry tries the creation
        // again.
        pVarInfo->pNodeInfo = reinterpret_cast<IecVarAccNodeInfo*>(RTS_INVALID_HANDLE);
        return result;
    }
    MemPoolOptions options{MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_LOCK, nullptr, 0, MEMPOOL_HEADER_SIZE,
                           reinterpret_cast<RTS_UINTPTR>(head->aEntryList)};
    MemPoolHandle list = MemPoolCreate(&options, &result);
    // A static pool has to lie exactly in the memory supplied, because EntryList derives the
    // handle from that address.
    if (list != EntryList(head)) {
        MemPoolPutBlock(head);
        pVarInfo->pNodeInfo = reinterpret_cast<IecVarAccNodeInfo*>(RTS_INVALID_HANDLE);
        return result != ERR_OK ? result : ERR_FAILED;
    }
    head->KindMask = 0;
    // Done last: HasNodeInfo recognises used blocks only, so the head counts as live once its list
    // is ready. The error path above can thus give it back without unlinking.
    MemPoolAddUsedBlock(head);
    pVarInfo->pNodeInfo = head;
    return ERR_OK;
}

IecVarAccNodeInfoEntry* IecVarAccNodeInfoFind(IecVarAccVarInfo* pVarInfo, RTS_UI32 ulKind, RTS_RESULT* pResult) {
    if (pVarInfo == nullptr || ulKind == 0 || !IsFull(pVarInfo)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // The mask spares the walk when no entry of the kind exists.
    if (!HasNodeInfo(pVarInfo) || (pVarInfo->pNodeInfo->KindMask & KindBit(ulKind)) == 0) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return nullptr;
    }
    IecVarAccNodeInfoEntry* e = FirstOfKind(pVarInfo->pNodeInfo, FirstEntry(pVarInfo->pNodeInfo), ulKind);
    RtsSetResult(pResult, e != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return e;
}

IecVarAccNodeInfoEntry* IecVarAccNodeInfoGetNext(IecVarAccVarInfo* pVarInfo, IecVarAccNodeInfoEntry* pEntry,
                                                 RTS_RESULT* pResult) {
    if (!HasNodeInfo(pVarInfo) || !IsLiveEntry(pVarInfo->pNodeInfo, pEntry)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // Goes on to the next older entry of the same kind: in a list of browse 2, reference 1, browse
    // 1, browse 2 leads to browse 1, and browse 1 to ERR_NO_OBJECT.
    IecVarAccNodeInfoEntry* e = FirstOfKind(pVarInfo->pNodeInfo, NextEntry(pVarInfo->pNodeInfo, pEntry), pEntry->Kind);
    RtsSetResult(pResult, e != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return e;
}

RTS_RESULT IecVarAccNodeInfoRemove(IecVarAccVarInfo* pVarInfo, IecVarAccNodeInfoEntry* pEntry) {
    if (!HasNodeInfo(pVarInfo)) return ERR_NO_OBJECT;
    IecVarAccNodeInfo* pNodeInfo = pVarInfo->pNodeInfo;
    if (!IsLiveEntry(pNodeInfo, pEntry)) return ERR_PARAMETER;
    // Read before FreeEntry gives the block back, as the mask update still needs it. The bit is
    // cleared only when no other entry of the kind remains.
    const RTS_UI32 kind = pEntry->Kind;
    MemPoolRemoveUsedBlockFromPool(pEntry, EntryList(pNodeInfo));
    FreeEntry(pEntry);
    if (FirstOfKind(pNodeInfo, FirstEntry(pNodeInfo), kind) == nullptr) pNodeInfo->KindMask &= ~KindBit(kind);
    return ERR_OK;
}

RTS_RESULT IecVarAccPushBrowseInfo(IecVarAccVarInfo* pVarInfo, RTS_HANDLE hNode, RTS_HANDLE hTypeNode,
                                   RTS_I32 iArrayIndex, RTS_I32 iMemberIndex) {
    RTS_RESULT result = ERR_FAILED;
    // A level that cannot be recorded would leave the browse on a wrong stack: it is an error.
    IecVarAccNodeInfoEntry* e = NodeInfoAddEntry(pVarInfo, IECVARACC_NODEINFO_BROWSEINFO, &result);
    if (e == nullptr) return result;
    e->Data.BrowseInfo = IecVarAccBrowseInfo{hNode, hTypeNode, iArrayIndex, iMemberIndex};
    return ERR_OK;
}

// The pointer leads into the entry itself and is valid until that level is popped or the var info
// is released. After pushes of A and B it names B, and after one pop A.
IecVarAccBrowseInfo* IecVarAccTopBrowseInfo(IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_FAILED;
    IecVarAccNodeInfoEntry* e = IecVarAccNodeInfoFind(pVarInfo, IECVARACC_NODEINFO_BROWSEINFO, &result);
    RtsSetResult(pResult, e != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return e != nullptr ? &e->Data.BrowseInfo : nullptr;
}

RTS_RESULT IecVarAccPopBrowseInfo(IecVarAccVarInfo* pVarInfo) {
    RTS_RESULT result = ERR_FAILED;
    IecVarAccNodeInfoEntry* e = IecVarAccNodeInfoFind(pVarInfo, IECVARACC_NODEINFO_BROWSEINFO, &result);
    if (e == nullptr) return ERR_NO_OBJECT;
    return IecVarAccNodeInfoRemove(pVarInfo, e);
}
