// Variable lists: the lists of online clients and their entries (a variable bound to a
// configuration and a node, with its var info, size and value buffer), the read and write of
// one entry, the variable configuration that brackets list building, and the queue of nodes
// whose entries become invalid after the next download or online change.
#include "RazAraZodAvivarInternal.h"
#include "RazAraZodAvivarService.h"

#include "CMItf.h"
#include "CmpLogItf.h"
#include "SysMemItf.h"

#include <algorithm>

using namespace varacc;

namespace {

constexpr RTS_UI32 kWholeVariable = 0xFFFFFFFFu;

IecVarAccVarList* ListOf(RTS_HANDLE hList) { return static_cast<IecVarAccVarList*>(hList); }
IecVarAccVarEntry* EntryOf(RTS_HANDLE hEntry) { return static_cast<IecVarAccVarEntry*>(hEntry); }
MemPoolHandle EntriesOf(IecVarAccVarList* pList) { return reinterpret_cast<MemPoolHandle>(pList->EntryList); }
bool Bad(RTS_HANDLE h) { return h == nullptr || h == RTS_INVALID_HANDLE; }

template <typename T>
T Answer(RTS_RESULT* pResult, RTS_RESULT result, T value) {
    RtsSetResult(pResult, result);
    return value;
}

// True when hList is a live list; the caller holds the list pool's lock.
bool IsLiveList(RTS_HANDLE hList) {
    if (Bad(hList) || MemPoolIsValidBlock(S().hLists, hList) != ERR_OK) return false;
    MemPoolUnlock(S().hLists);  // the validation's own level
    return true;
}

bool ChannelMatches(RTS_UI32 listChannel, RTS_UI32 hChannel) {
    if (hChannel == VARACC_CHANNEL_ANY) return true;
    if (hChannel < VARACC_CHANNEL_LOW_WORD_FROM) return listChannel == hChannel;
    return (listChannel & 0xFFFF) == (hChannel & 0xFFFF);
}

RTS_HANDLE SessionUser(RTS_UI32 hChannel) {
    const Imports& i = Imp();
    RTS_UI32 session = 0;
    if (i.serverGetSessionId == nullptr || i.userFindBySessionId == nullptr ||
        i.serverGetSessionId(hChannel, &session) != ERR_OK) {
        return RTS_INVALID_HANDLE;
    }
    RTS_HANDLE hUser = i.userFindBySessionId(session, nullptr);
    return hUser != nullptr ? hUser : RTS_INVALID_HANDLE;
}

// The blocks a list holds for its own entries, used or not.
RTS_UI32 OwnBlocks(IecVarAccVarList* pList) {
    RTS_UI64 blocks = 0;
    for (const MemPoolExtension* chunk = MemPoolGetPCB(EntriesOf(pList), nullptr)->pExtensions; chunk != nullptr;
         chunk = chunk->pNext) {
        blocks += chunk->ulBlocks;
    }
    return static_cast<RTS_UI32>(blocks);
}

// A zeroed entry block of the list, counted in its channel's share: a spare block of the list's
// own, else a shared one while there are any, else the list's own blocks grow. They grow by the
// expected count, a hint that never reaches past what the channel may still hold nor past one
// step, or else by the list's count so far, so that they double up to that step; they go back to
// the heap with the list.
IecVarAccVarEntry* NewEntry(IecVarAccVarList* pList, RTS_UI32 ulExpected, RTS_RESULT* pResult) {
    const MemPoolHandle hOwn = EntriesOf(pList);
    void* block = MemPoolGetBlock(hOwn, nullptr);
    bool own = block != nullptr;
    RTS_UI32 granted = 0;
    if (block == nullptr) {
        if (!TakeEntryBlocks(pList->hChannel, 1, 1, &granted)) return Answer<IecVarAccVarEntry*>(pResult, ERR_NO_MEMORY, nullptr);
        block = MemPoolGetBlock(S().hEntries, nullptr);
    }
    if (block == nullptr) {
        const RTS_UI32 wanted = ulExpected > pList->VarCount ? ulExpected - pList->VarCount : 0;
        const RTS_UI32 step =
            std::min(std::max({wanted, pList->VarCount, VARACC_LIST_ENTRIES_GROWTH}), VARACC_LIST_ENTRIES_GROWTH_MAX);
        RTS_UI32 more = 0;
        TakeEntryBlocks(pList->hChannel, step - 1, 0, &more);
        if (MemPoolExtendDynamic(hOwn, RAZARAZODAVIVAR_NAME, 1 + more) == ERR_OK) {
            block = MemPoolGetBlock(hOwn, nullptr);
            own = true;
        } else {
            GiveEntryBlocks(pList->hChannel, 1 + more);
        }
    }
    if (block == nullptr) return Answer<IecVarAccVarEntry*>(pResult, ERR_NO_MEMORY, nullptr);
    auto* entry = static_cast<IecVarAccVarEntry*>(block);
    entry->hInterface = RTS_INVALID_HANDLE;
    entry->hNode = RTS_INVALID_HANDLE;
    entry->usOwnBlock = own ? 1 : 0;
    IecVarAccInitVarInfo2(&entry->VarInfo, static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), pList->hUser);
    return entry;
}

void FreeEntry(IecVarAccVarEntry* pEntry) {
    svc::wire::Forget(pEntry);
    if (pEntry->bBufferOwned != 0 && pEntry->pBuffer != nullptr) SysMemFreeData(RAZARAZODAVIVAR_NAME, pEntry->pBuffer);
    pEntry->pBuffer = nullptr;
    pEntry->bBufferOwned = 0;
    IecVarAccExitVarInfo(&pEntry->VarInfo);
    MemPoolPutBlock(pEntry);
}

// An entry of the list that is not linked (any more): freed, and what it took of the channel's
// share given back (a block of the list's own stays the list's).
void DropEntry(const IecVarAccVarList* pList, IecVarAccVarEntry* pEntry) {
    if (pEntry->bBufferOwned != 0) GiveValueBytes(pList->hChannel, pEntry->Size);
    const bool shared = pEntry->usOwnBlock == 0;
    FreeEntry(pEntry);
    if (shared) GiveEntryBlocks(pList->hChannel, 1);
}

// The bytes an entry adds to its list's DataSize: a header, the value and its fill to 4 (a
// whole word of fill when the size is a multiple of 4).
RTS_UI32 DataSizeOf(RTS_UI32 size) { return VARACC_LIST_DATASIZE_PER_ENTRY + size + (4 - size % 4); }

void BeginVariableConfigurationOnce(RTS_HANDLE hInterface) {
    LockedInterface itf(hInterface);
    if (!itf || (itf->ulFlags & IECVARACC_ITF_FLAG_VARCONFIG_OPEN) != 0) return;
    IecVarAccBeginVariableConfiguration(hInterface, 1);
    itf->ulFlags |= IECVARACC_ITF_FLAG_VARCONFIG_OPEN;
}

// The common end of both appends: the entry's value buffer, the variable configuration and the
// configuration's AppendVariable; the entry is linked only when all went well.
RTS_HANDLE FinishAppend(IecVarAccVarList* pList, IecVarAccVarEntry* pEntry, RTS_RESULT* pResult) {
    if ((pList->Flags & VARACC_LIST_BUFFER_FLAGS) != 0 && pEntry->Size > VARACC_ENTRY_INLINE_VALUE) {
        if (!TakeValueBytes(pList->hChannel, pEntry->Size)) {
            DropEntry(pList, pEntry);
            return Answer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
        }
        pEntry->pBuffer = SysMemAllocData(RAZARAZODAVIVAR_NAME, pEntry->Size, nullptr);
        if (pEntry->pBuffer == nullptr) {
            GiveValueBytes(pList->hChannel, pEntry->Size);
            DropEntry(pList, pEntry);
            return Answer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
        }
        pEntry->bBufferOwned = 1;
    }
    BeginVariableConfigurationOnce(pEntry->hInterface);
    const RTS_RESULT appended = IecVarAccAppendVariable(pEntry->hInterface, pEntry->hNode);
    if (appended != ERR_OK) {
        DropEntry(pList, pEntry);
        return Answer<RTS_HANDLE>(pResult, appended, RTS_INVALID_HANDLE);
    }
    MemPoolHandle hEntries = EntriesOf(pList);
    MemPoolLock(hEntries);
    MemPoolAppendUsedBlockToPool(pEntry, hEntries);
    ++pList->VarCount;
    pList->DataSize += DataSizeOf(pEntry->Size);
    MemPoolUnlock(hEntries);
    return Answer<RTS_HANDLE>(pResult, ERR_OK, pEntry);
}

RTS_UI32 ReadState(RTS_RESULT result) {
    if (result == ERR_OK || result == VARACC_RESULT_MORE_DATA) return VARACC_READ_STATE_OK;
    if (result == ERR_ACCESS_DENIED) return VARACC_READ_STATE_DENIED;
    if (result == VARACC_RESULT_257) return VARACC_READ_STATE_257;
    return VARACC_READ_STATE_ERROR;
}

RTS_UI32 ReadDone(RTS_RESULT* pResult, RTS_UI32* pulState, RTS_RESULT result, RTS_UI32 read) {
    if (pulState != nullptr) *pulState = ReadState(result);
    return Answer(pResult, result, read);
}

// Swap3, or Swap when the configuration has neither Swap3 nor Swap2.
RTS_RESULT SwapValue(IecVarAccVarEntry* pEntry, void* pValue, RTS_UI32 ulSize, RTS_UI8 bSwap) {
    RTS_RESULT result = ERR_FAILED;
    IecVarAccSwap3(pEntry->hInterface, pEntry->hNode, &pEntry->VarInfo, pValue, ulSize, bSwap, &result);
    if (result == ERR_NOT_IMPLEMENTED) IecVarAccSwap(pEntry->hInterface, pEntry->hNode, pValue, ulSize, bSwap, &result);
    return result;
}

}  // namespace

namespace varacc {

bool AllowsPartialWrite(RTS_HANDLE hInterface) {
    LockedInterface itf(hInterface);
    if (!itf) return false;
    const RTS_UI32 v = itf->ulLibraryVersion;
    return (v >= VARACC_PARTIAL_WRITE_V1_FROM && v < VARACC_PARTIAL_WRITE_V1_BELOW) || v >= VARACC_PARTIAL_WRITE_V2_FROM;
}

void InvalidateEntriesOfInterface(RTS_HANDLE hInterface) {
    ForEachList([hInterface](IecVarAccVarList* pList) {
        ForEachEntry(pList, [hInterface](IecVarAccVarEntry* pEntry) {
            if (pEntry->hInterface == hInterface) pEntry->hInterface = RTS_INVALID_HANDLE;
        });
    });
}

RTS_RESULT InvalidateEntriesOfNode(RTS_HANDLE hNode) {
    // The node may be gone from its configuration: no client reaches it again through an id it
    // was given before.
    svc::wire::ForgetNode(hNode);
    RTS_RESULT first = ERR_OK;
    ForEachList([hNode, &first](IecVarAccVarList* pList) {
        ForEachEntry(pList, [pList, hNode, &first](IecVarAccVarEntry* pEntry) {
            if (pEntry->hNode != hNode) return;
            const RTS_RESULT result = IecVarAccInvalidateVar(pList, pEntry);
            if (first == ERR_OK) first = result;
        });
    });
    return first;
}

}  // namespace varacc

// ---------------------------------------------------------------------------------------------
// Lists

RTS_HANDLE IecVarAccCreateVarList(RTS_UI32 hChannel, RTS_UI32 ulFlags, void* pUserData, RTS_RESULT* pResult) {
    if (!Valid(S().hLists)) return Answer<RTS_HANDLE>(pResult, ERR_NOT_INITIALIZED, RTS_INVALID_HANDLE);
    if (!TakeList(hChannel)) return Answer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
    void* block = MemPoolGetBlock(S().hLists, nullptr);
    if (block == nullptr && MemPoolExtendDynamic(S().hLists, RAZARAZODAVIVAR_NAME, VARACC_POOL_LISTS_GROWTH) == ERR_OK) {
        block = MemPoolGetBlock(S().hLists, nullptr);
    }
    if (block == nullptr) {
        GiveList(hChannel);
        return Answer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
    }
    auto* list = static_cast<IecVarAccVarList*>(block);
    list->hChannel = hChannel;
    list->Flags = ulFlags;
    list->pUserData = pUserData;
    list->DataSize = VARACC_LIST_DATASIZE_START;
    list->TimeStamp = SymbolTimeStamp();
    list->hUser = SessionUser(hChannel);
    RTS_RESULT result = ERR_FAILED;
    // A pool head without blocks of its own; blocks it grows later are entries of this list.
    if (MemPoolCreateStatic(sizeof(IecVarAccVarEntry), sizeof(list->EntryList), list->EntryList, &result) !=
        EntriesOf(list)) {
        MemPoolPutBlock(list);
        GiveList(hChannel);
        return Answer<RTS_HANDLE>(pResult, result != ERR_OK ? result : ERR_FAILED, RTS_INVALID_HANDLE);
    }
    MemPoolAddUsedBlock(list);
    ++S().listCount;
    return Answer<RTS_HANDLE>(pResult, ERR_OK, list);
}

RTS_RESULT IecVarAccDeleteVarList(RTS_HANDLE hList) { return IecVarAccDeleteVarListOfChannel(hList, VARACC_CHANNEL_ANY); }

RTS_RESULT IecVarAccDeleteVarListOfChannel(RTS_HANDLE hList, RTS_UI32 hChannel) {
    if (Bad(hList)) return ERR_PARAMETER;
    {
        ListsLock lock;
        if (IecVarAccCheckVarList(hList, hChannel) != ERR_OK) return ERR_PARAMETER;
        MemPoolRemoveUsedBlock(hList);
    }
    svc::wire::Forget(hList);
    // Nobody reaches the list any more: its entries go one by one.
    IecVarAccVarList* list = ListOf(hList);
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE e = IecVarAccGetFirstVar(hList, &result); e != RTS_INVALID_HANDLE;
         e = IecVarAccGetFirstVar(hList, &result)) {
        if (IecVarAccRemoveVar(hList, e) != ERR_OK) break;
    }
    // The list's own entry blocks go back to the heap with it.
    const RTS_UI32 ownBlocks = OwnBlocks(list);
    MemPoolDelete(EntriesOf(list), RAZARAZODAVIVAR_NAME);
    --S().listCount;
    GiveEntryBlocks(list->hChannel, ownBlocks);
    GiveList(list->hChannel);
    MemPoolPutBlock(list);
    return ERR_OK;
}

RTS_RESULT IecVarAccDeleteVarLists(RTS_UI32 hChannel) {
    for (;;) {
        RTS_HANDLE victim = RTS_INVALID_HANDLE;
        ForEachList([&victim, hChannel](IecVarAccVarList* pList) {
            if (victim == RTS_INVALID_HANDLE && ChannelMatches(pList->hChannel, hChannel)) victim = pList;
        });
        if (victim == RTS_INVALID_HANDLE) break;
        // A list that another thread deleted since it was found is gone already: the channel's
        // other lists still go.
        IecVarAccDeleteVarListOfChannel(victim, hChannel);
    }
    return ERR_OK;
}

RTS_RESULT IecVarAccDeleteAllLists(void) { return IecVarAccDeleteVarLists(VARACC_CHANNEL_ANY); }

RTS_RESULT IecVarAccCheckVarList(RTS_HANDLE hList, RTS_UI32 hChannel) {
    if (!IsLiveList(hList)) return ERR_FAILED;
    return ChannelMatches(ListOf(hList)->hChannel, hChannel) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT IecVarAccVarListGetFlags(RTS_HANDLE hList, RTS_UI32* pulFlags) {
    if (Bad(hList) || pulFlags == nullptr) return ERR_PARAMETER;
    *pulFlags = ListOf(hList)->Flags;
    return ERR_OK;
}

RTS_RESULT IecVarAccVarListGetTimeStamp(RTS_HANDLE hList, RTS_UI32* pulTimeStamp) {
    if (Bad(hList) || pulTimeStamp == nullptr) return ERR_PARAMETER;
    *pulTimeStamp = ListOf(hList)->TimeStamp;
    return ERR_OK;
}

RTS_RESULT IecVarAccVarListSetTimeStamp(RTS_HANDLE hList, RTS_UI32 ulTimeStamp) {
    if (Bad(hList)) return ERR_PARAMETER;
    ListOf(hList)->TimeStamp = ulTimeStamp;
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Entries

RTS_HANDLE IecVarAccAppendVar(RTS_HANDLE hList, const char* pszName, RTS_UI32 ulSize, RTS_UI32 ulClientOffset,
                              RTS_RESULT* pResult) {
    return IecVarAccAppendVarByName(hList, pszName, ulSize, ulClientOffset, 0, pResult);
}

RTS_HANDLE IecVarAccAppendVarByName(RTS_HANDLE hList, const char* pszName, RTS_UI32 ulSize, RTS_UI32 ulClientOffset,
                                    RTS_UI32 ulExpected, RTS_RESULT* pResult) {
    if (Bad(hList) || pszName == nullptr) return Answer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
    IecVarAccVarList* list = ListOf(hList);
    // The name is looked up first: a name that names nothing takes no block.
    LocalVarInfo found(static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), list->hUser);
    RTS_HANDLE hInterface = RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hNode = IecVarAccGetNode3(pszName, &hInterface, found.get(), &result);
    if (hNode == RTS_INVALID_HANDLE || result != ERR_OK) return Answer<RTS_HANDLE>(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
    IecVarAccVarEntry* entry = NewEntry(list, ulExpected, pResult);
    if (entry == nullptr) return RTS_INVALID_HANDLE;
    entry->ClientOffset = ulClientOffset;
    entry->hInterface = hInterface;
    entry->hNode = hNode;
    if (IecVarAccCopyVarInfo(&entry->VarInfo, found.get()) != ERR_OK) {
        DropEntry(list, entry);
        return Answer<RTS_HANDLE>(pResult, ERR_NO_MEMORY, RTS_INVALID_HANDLE);
    }
    if (ulSize == kWholeVariable) {
        entry->Size = SizeOfVariable(entry->hInterface, entry->hNode, &entry->VarInfo, nullptr);
        entry->VarInfo.Flags &= static_cast<RTS_UI16>(~IECVARACC_VARINFO_FLAG_CLIENT_SIZE);
    } else {
        entry->Size = ulSize;
        entry->VarInfo.Flags |= IECVARACC_VARINFO_FLAG_CLIENT_SIZE;
    }
    return FinishAppend(list, entry, pResult);
}

RTS_HANDLE IecVarAccAppendVarByNode(RTS_HANDLE hList, RTS_HANDLE hInterface, RTS_HANDLE hNode, RTS_UI32 ulClientValue,
                                    RTS_UI32 ulSize, RTS_UI32 ulClientOffset, RTS_UI32 ulExpected,
                                    RTS_RESULT* pResult) {
    if (Bad(hList) || hInterface == RTS_INVALID_HANDLE || hNode == RTS_INVALID_HANDLE) {
        return Answer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
    }
    IecVarAccVarList* list = ListOf(hList);
    IecVarAccVarEntry* entry = NewEntry(list, ulExpected, pResult);
    if (entry == nullptr) return RTS_INVALID_HANDLE;
    entry->hInterface = hInterface;
    entry->hNode = hNode;
    entry->ClientOffset = ulClientOffset;
    if (ulSize == kWholeVariable) {
        entry->VarInfo.Offset = ulClientValue;
        entry->Size = SizeOfVariable(hInterface, hNode, &entry->VarInfo, nullptr);
        entry->VarInfo.Flags &= static_cast<RTS_UI16>(~IECVARACC_VARINFO_FLAG_CLIENT_SIZE);
    } else {
        entry->Size = ulSize;
        entry->VarInfo.Offset = 0;
        entry->VarInfo.ClientValue = ulClientValue;
        entry->VarInfo.ValueSize = 0;
        entry->VarInfo.Flags |= IECVARACC_VARINFO_FLAG_CLIENT_SIZE;
    }
    return FinishAppend(list, entry, pResult);
}

RTS_RESULT IecVarAccRemoveVar(RTS_HANDLE hList, RTS_HANDLE hEntry) {
    if (Bad(hList) || Bad(hEntry)) return ERR_PARAMETER;
    IecVarAccVarList* list = ListOf(hList);
    IecVarAccVarEntry* entry = EntryOf(hEntry);
    {
        MemPoolHandle hEntries = EntriesOf(list);
        MemPoolLock(hEntries);
        const RTS_RESULT unlinked = MemPoolRemoveUsedBlockFromPool(entry, hEntries);
        if (unlinked == ERR_OK) --list->VarCount;
        MemPoolUnlock(hEntries);
        if (unlinked != ERR_OK) return ERR_PARAMETER;
    }
    // The configuration is called without the list's lock (the registry lock comes first). An
    // invalidated entry passes -1, which it answers with ERR_FAILED.
    const RTS_HANDLE hInterface = entry->hInterface;
    const RTS_HANDLE hNode = entry->hNode;
    IecVarAccRemoveVariable(hInterface, hNode);
    DropEntry(list, entry);
    return ERR_OK;
}

RTS_RESULT IecVarAccInvalidateVar(RTS_HANDLE /*hList*/, RTS_HANDLE hEntry) {
    if (Bad(hEntry)) return ERR_PARAMETER;
    EntryOf(hEntry)->hInterface = RTS_INVALID_HANDLE;
    EntryOf(hEntry)->hNode = RTS_INVALID_HANDLE;
    return ERR_OK;
}

RTS_HANDLE IecVarAccGetFirstVar(RTS_HANDLE hList, RTS_RESULT* pResult) {
    if (Bad(hList)) return Answer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
    IecVarAccVarList* list = ListOf(hList);
    if (list->VarCount == 0) return Answer<RTS_HANDLE>(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
    RTS_RESULT result = ERR_OK;
    void* first = MemPoolGetFirstBlock(EntriesOf(list), &result);
    if (first == nullptr) return Answer<RTS_HANDLE>(pResult, ERR_NO_OBJECT, RTS_INVALID_HANDLE);
    return Answer<RTS_HANDLE>(pResult, ERR_OK, first);
}

RTS_HANDLE IecVarAccGetNextVar(RTS_HANDLE hList, RTS_HANDLE hEntry, RTS_RESULT* pResult) {
    if (Bad(hList) || Bad(hEntry)) return Answer<RTS_HANDLE>(pResult, ERR_PARAMETER, RTS_INVALID_HANDLE);
    RTS_RESULT result = ERR_OK;
    void* next = MemPoolGetNextBlock(EntriesOf(ListOf(hList)), hEntry, &result);
    if (next == nullptr) return Answer<RTS_HANDLE>(pResult, ERR_NO_MORE_ENTRIES, RTS_INVALID_HANDLE);
    return Answer<RTS_HANDLE>(pResult, ERR_OK, next);
}

RTS_UI32 IecVarAccReadVar(RTS_HANDLE hEntry, void* pBuffer, RTS_UI32 ulSize, RTS_UI32* pulState, RTS_UI8 bSwap,
                          RTS_RESULT* pResult) {
    if (Bad(hEntry)) return ReadDone(pResult, pulState, ERR_NO_OBJECT, 0);
    if (pBuffer == nullptr || ulSize == 0) return ReadDone(pResult, pulState, ERR_PARAMETER, 0);
    IecVarAccVarEntry* entry = EntryOf(hEntry);
    if (entry->hInterface == RTS_INVALID_HANDLE || entry->hNode == RTS_INVALID_HANDLE) {
        return ReadDone(pResult, pulState, ERR_INVALID_HANDLE, 0);
    }
    RTS_UI32 size = std::min(ulSize, entry->Size);
    if (ulSize == kWholeVariable) {
        size = SizeOfVariable(entry->hInterface, entry->hNode, &entry->VarInfo, nullptr);
        if (size == 0) return ReadDone(pResult, pulState, ERR_FAILED, 0);
    }
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 read = IecVarAccGetValue3(entry->hInterface, entry->hNode, &entry->VarInfo, pBuffer, size, &result);
    if (result == ERR_OK || result == VARACC_RESULT_MORE_DATA) result = SwapValue(entry, pBuffer, read, bSwap & 1);
    return ReadDone(pResult, pulState, result, read);
}

RTS_UI32 IecVarAccWriteVar(RTS_HANDLE hEntry, void* pValue, RTS_UI32 ulSize, RTS_UI8 bSwap, RTS_RESULT* pResult) {
    return IecVarAccWriteVar2(hEntry, pValue, ulSize, bSwap, nullptr, pResult);
}

RTS_UI32 IecVarAccWriteVar2(RTS_HANDLE hEntry, void* pValue, RTS_UI32 ulSize, RTS_UI8 bSwap, void* pContext,
                            RTS_RESULT* pResult) {
    if (Bad(hEntry) || pValue == nullptr) return Answer<RTS_UI32>(pResult, ERR_PARAMETER, 0);
    IecVarAccVarEntry* entry = EntryOf(hEntry);
    if (entry->hInterface == RTS_INVALID_HANDLE || entry->hNode == RTS_INVALID_HANDLE) {
        return Answer<RTS_UI32>(pResult, ERR_INVALID_HANDLE, 0);
    }
    if (CMIsOperationDisabled(VARACC_OPERATION_OWNER, VARACC_OPERATION_WRITE, nullptr) == ERR_OK) {
        // Asked for every value: a request of many values, or application code that writes every
        // cycle, writes the line once and counts the rest.
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_RazAraZodAvivar, LOG_ERROR | LOG_USER_NOTIFY, ERR_ACCESS_DENIED,
                        5, "Writing variables is disabled");
        return Answer<RTS_UI32>(pResult, ERR_ACCESS_DENIED, 0);
    }
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 variableSize = SizeOfVariable(entry->hInterface, entry->hNode, &entry->VarInfo, &result);
    if (variableSize == 0 || result != ERR_OK) return Answer<RTS_UI32>(pResult, ERR_FAILED, 0);

    // A shorter write (from ClientValue on) only where the entry and the configuration's library
    // allow one; no write reaches past the variable.
    bool fits = ulSize != 0 && ulSize == variableSize;
    if ((entry->VarInfo.Flags & IECVARACC_VARINFO_FLAG_PARTIAL) != 0 && AllowsPartialWrite(entry->hInterface)) {
        const RTS_UI32 from = entry->VarInfo.ClientValue;
        fits = ulSize != 0 && from <= variableSize && ulSize <= variableSize - from;
    }
    if (!fits) return Answer<RTS_UI32>(pResult, ERR_BUFFERSIZE, 0);

    result = SwapValue(entry, pValue, ulSize, bSwap & 1);
    if (result != ERR_OK) return Answer<RTS_UI32>(pResult, result, 0);
    return SetValueWithContext(entry->hInterface, entry->hNode, &entry->VarInfo, pValue, ulSize, pContext, pResult);
}

RTS_RESULT IecVarAccEndVariableConfigurations(void) {
    RTS_HANDLE open = RTS_INVALID_HANDLE;
    {
        RegistryLock lock;
        RTS_RESULT result = ERR_OK;
        for (void* p = MemPoolGetFirstBlock(S().hRegistry, &result); p != nullptr && result == ERR_OK;
             p = MemPoolGetNextBlock(S().hRegistry, p, &result)) {
            auto* itf = static_cast<IecVarAccInterface*>(p);
            if ((itf->ulFlags & IECVARACC_ITF_FLAG_VARCONFIG_OPEN) == 0) continue;
            itf->ulFlags &= ~IECVARACC_ITF_FLAG_VARCONFIG_OPEN;
            open = itf;
            break;
        }
    }
    if (open == RTS_INVALID_HANDLE) return ERR_FAILED;
    IecVarAccEndVariableConfiguration(open);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Invalidated nodes

RTS_RESULT IecVarAccProcessInvalidatedNodes(void) {
    if (!Valid(S().hQueue)) return ERR_NOT_INITIALIZED;
    ComponentLock lock;
    RTS_RESULT first = ERR_OK;
    for (;;) {
        RTS_RESULT result = ERR_OK;
        void* block = MemPoolGetFirstBlock(S().hQueue, &result);
        if (block == nullptr) break;
        const RTS_RESULT invalidated = InvalidateEntriesOfNode(*static_cast<RTS_HANDLE*>(block));
        if (first == ERR_OK) first = invalidated;
        MemPoolRemoveUsedBlock(block);
        MemPoolPutBlock(block);
    }
    return first;
}

extern "C" void iecvaraccinvalidatenode(iecvaraccinvalidatenode_struct* p) {
    if (p == nullptr) return;
    if (p->hNode == RTS_INVALID_HANDLE) {
        p->Result = ERR_PARAMETER;
        return;
    }
    void* block = MemPoolGetBlock(S().hQueue, nullptr);
    if (block == nullptr && MemPoolExtendDynamic(S().hQueue, RAZARAZODAVIVAR_NAME, VARACC_POOL_QUEUE_GROWTH) == ERR_OK) {
        block = MemPoolGetBlock(S().hQueue, nullptr);
    }
    if (block == nullptr) {
        // The queue is full: the entries go at once.
        InvalidateEntriesOfNode(p->hNode);
        p->Result = ERR_OK;
        return;
    }
    *static_cast<RTS_HANDLE*>(block) = p->hNode;
    MemPoolAppendUsedBlock(block);
    p->Result = ERR_OK;
}
