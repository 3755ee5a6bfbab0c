// Parameter trees: records of named, typed values and structs of them, from two pools (records and
// the nodes of member lists) that grow one block at a time from the heap.
#include "CmpIpcInternal.h"

#include "SysMemItf.h"

#include <cstring>
#include <new>

namespace ipc {

namespace {

// A member costs one record and one node, a tree's root only a record: a struct of three values
// takes four records and three nodes.
constexpr RTS_UI32 kStaticRecords = 20;
constexpr RTS_UI32 kStaticNodes = 40;

// One instance serves the whole component. Both handles stay invalid until InitParamPools has run,
// and TakeBlock then answers null, so creating a parameter too early ends in ERR_NO_MEMORY.
struct Pools {
    MemPoolHandle hRecords = RTS_INVALID_HANDLE;
    MemPoolHandle hNodes = RTS_INVALID_HANDLE;
    // Records are constructed in place in this memory, which as a plain byte array would have no
    // alignment of its own.
    alignas(16) RTS_UI8 recordMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(ParamRecord))];
    alignas(16) RTS_UI8 nodeMemory[MEMPOOL_STATIC_SIZE(kStaticNodes, sizeof(MemberNode))];
};
Pools s_pools;

// The block comes back raw: the callers construct their object in it with placement new. Each
// block taken here is entered in the pool's used list, so it has to go back through GiveBack,
// which takes it off that list first.
void* TakeBlock(MemPoolHandle hPool) {
    if (hPool == RTS_INVALID_HANDLE) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    void* pBlock = MemPoolGetBlock2(hPool, 1, kOwner, &result);
    if (pBlock == nullptr) return nullptr;
    MemPoolAddUsedBlock(pBlock);
    return pBlock;
}

void GiveBack(void* pBlock) {
    MemPoolRemoveUsedBlock(pBlock);
    MemPoolPutBlock(pBlock);
}

// Drops the value and the members; the record keeps its name and becomes type none.
void ClearRecord(ParamRecord* pRecord) {
    // The name lies in the record itself and is left alone, which is why IpcParamSetValue can
    // start from here.
    if (pRecord->pHeap != nullptr) SysMemFreeData(kOwner, pRecord->pHeap);
    pRecord->pHeap = nullptr;
    pRecord->bInline = 0;
    pRecord->length = 0;
    pRecord->value = 0;
    MemberNode* pNode = pRecord->pFirst;
    // The list is unhooked before its members are freed, so the record never points to nodes that
    // have gone back to the pool.
    pRecord->pFirst = nullptr;
    pRecord->pLast = nullptr;
    while (pNode != nullptr) {
        // The successor is read first because the node is given back before the loop moves on.
        MemberNode* pNext = pNode->pNext;
        // IpcFreeParam refuses a record that has an owner, so the link is cut before the member is
        // freed. That call comes back here for the member's own members, so the recursion is as
        // deep as the tree.
        pNode->pMember->pOwner = nullptr;
        IpcFreeParam(pNode->pMember);
        GiveBack(pNode);
        pNode = pNext;
    }
    pRecord->type = IPC_TYPE_NONE;
}

// Stores bytes of a string (with the NUL appended) or a byte array inline or in a heap copy.
RTS_RESULT StoreBytes(ParamRecord* pRecord, const void* pValue, RTS_UI32 ulBytes, bool bTerminate) {
    // Counted in 64 bits: a string of 0xFFFFFFFF bytes needs 0x100000000 with its NUL, which would
    // wrap to 0 in 32 bits and pass as fitting inline.
    const RTS_UI64 needed = static_cast<RTS_UI64>(ulBytes) + (bTerminate ? 1 : 0);
    // A string fits inline with its NUL in 40 bytes; a byte array below 40 bytes.
    const bool fitsInline = bTerminate ? needed <= IPC_INLINE_SIZE : ulBytes < IPC_INLINE_SIZE;
    RTS_UI8* pTarget = pRecord->inlineValue;
    if (!fitsInline) {
        if (needed > 0xFFFFFFFFull) return ERR_NO_MEMORY;
        pTarget = static_cast<RTS_UI8*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(needed), nullptr));
        if (pTarget == nullptr) return ERR_NO_MEMORY;
        pRecord->pHeap = pTarget;
    }
    // Set only once the bytes have a place. ValueBytes chooses between the inline buffer and the
    // heap copy by this flag.
    pRecord->bInline = fitsInline ? 1 : 0;
    if (ulBytes != 0) memcpy(pTarget, pValue, ulBytes);
    if (bTerminate) pTarget[ulBytes] = 0;
    return ERR_OK;
}

}  // namespace

RTS_RESULT InitParamPools() {
    RTS_RESULT result = ERR_FAILED;
    s_pools.hRecords = MemPoolCreateStatic(sizeof(ParamRecord), sizeof(s_pools.recordMemory), s_pools.recordMemory,
                                           &result);
    // A failure is never reported as ERR_OK, even if the pool call left that in result. If the
    // second pool fails, the first one stays until ExitParamPools, which checks each handle by
    // itself.
    if (s_pools.hRecords == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    s_pools.hNodes = MemPoolCreateStatic(sizeof(MemberNode), sizeof(s_pools.nodeMemory), s_pools.nodeMemory, &result);
    if (s_pools.hNodes == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    return ERR_OK;
}

// Trees have to be freed before this: no record is visited here, so heap copies of values still
// held would not be released. Resetting the handles makes later creations fail instead of using a
// deleted pool.
void ExitParamPools() {
    if (s_pools.hRecords != RTS_INVALID_HANDLE) MemPoolDelete(s_pools.hRecords, kOwner);
    if (s_pools.hNodes != RTS_INVALID_HANDLE) MemPoolDelete(s_pools.hNodes, kOwner);
    s_pools.hRecords = RTS_INVALID_HANDLE;
    s_pools.hNodes = RTS_INVALID_HANDLE;
}

ParamRecord* RecordOf(IpcParam hParam) {
    // Both -1 and null mean no parameter. Any other value is taken as a live record, so a freed
    // handle must not get here.
    if (hParam == RTS_INVALID_HANDLE || hParam == nullptr) return nullptr;
    return static_cast<ParamRecord*>(hParam);
}

// Meant for strings and byte arrays; numbers are kept in value. The pointer holds until the record
// is next set, turned into a struct or freed.
const RTS_UI8* ValueBytes(const ParamRecord* pRecord) {
    return pRecord->bInline != 0 ? pRecord->inlineValue : pRecord->pHeap;
}

// Climbs the owner links from hParam, so the cost is the depth and not the size of the tree. A
// record counts as within itself.
bool WithinTree(IpcParam hTree, IpcParam hParam) {
    const ParamRecord* pTree = RecordOf(hTree);
    for (const ParamRecord* p = RecordOf(hParam); p != nullptr && pTree != nullptr; p = p->pOwner) {
        if (p == pTree) return true;
    }
    return false;
}

}  // namespace ipc

using namespace ipc;

RTS_RESULT IpcCreateParam(const char* pszName, IpcParam* phParam) {
    if (phParam == nullptr) return ERR_PARAMETER;
    *phParam = RTS_INVALID_HANDLE;
    const char* name = pszName != nullptr ? pszName : "";
    // Reads at most 40 bytes of the name. 39 characters pass and leave the last byte of szName for
    // the NUL.
    const size_t length = strnlen(name, IPC_MAX_NAME);
    if (length >= IPC_MAX_NAME) return ERR_BUFFERSIZE;
    void* pBlock = TakeBlock(s_pools.hRecords);
    if (pBlock == nullptr) return ERR_NO_MEMORY;
    // A block may have been used before; the initialisation clears the old links, owner and heap
    // pointer that ClearRecord would otherwise follow.
    auto* pRecord = new (pBlock) ParamRecord{};
    memcpy(pRecord->szName, name, length);
    pRecord->szName[length] = '\0';
    *phParam = pRecord;
    return ERR_OK;
}

RTS_RESULT IpcFreeParam(IpcParam hParam) {
    ParamRecord* pRecord = RecordOf(hParam);
    // A member goes with its struct: freed alone, its struct would keep a record handed on.
    if (pRecord == nullptr || pRecord->pOwner != nullptr) return ERR_PARAMETER;
    ClearRecord(pRecord);
    GiveBack(pRecord);
    return ERR_OK;
}

RTS_RESULT IpcParamSetValue(IpcParam hParam, RTS_UI32 ulType, RTS_UI32 ulLength, const void* pValue) {
    ParamRecord* pRecord = RecordOf(hParam);
    if (pRecord == nullptr || pValue == nullptr || ulType < IPC_TYPE_UINT32 || ulType > IPC_TYPE_BYTEARRAY) {
        return ERR_PARAMETER;
    }
    // A text shorter than the length given would be read past its end.
    if (ulType == IPC_TYPE_STRING && strnlen(static_cast<const char*>(pValue), ulLength) != ulLength) {
        return ERR_PARAMETER;
    }
    // From here the old value or members are gone, even if storing the new value fails. The record
    // is then an empty one of type none.
    ClearRecord(pRecord);
    switch (ulType) {
        case IPC_TYPE_UINT32:
            memcpy(&pRecord->value, pValue, sizeof(RTS_UI32));
            pRecord->length = 4;
            break;
        case IPC_TYPE_BYTE:
            // The byte is stored sign-extended: 0xFF becomes 0xFFFFFFFF. IpcParamGetValue and the
            // stream writer cut it back to the low byte, 0xFF.
            pRecord->value = static_cast<RTS_UI32>(static_cast<RTS_I32>(*static_cast<const RTS_I8*>(pValue)));
            pRecord->length = 1;
            break;
        default: {
            const RTS_RESULT result = StoreBytes(pRecord, pValue, ulLength, ulType == IPC_TYPE_STRING);
            if (result != ERR_OK) return result;
            pRecord->length = ulLength;
            break;
        }
    }
    // Set last, so that a record never carries a string or byte array type without the bytes for
    // it.
    pRecord->type = ulType;
    return ERR_OK;
}

RTS_RESULT IpcParamGetValue(IpcParam hParam, RTS_UI32* pulLength, void* pBuffer) {
    const ParamRecord* pRecord = RecordOf(hParam);
    if (pRecord == nullptr) return ERR_PARAMETER;
    switch (pRecord->type) {
        case IPC_TYPE_UINT32:
            if (pBuffer == nullptr) return ERR_PARAMETER;
            memcpy(pBuffer, &pRecord->value, sizeof(RTS_UI32));
            if (pulLength != nullptr) *pulLength = 4;
            return ERR_OK;
        case IPC_TYPE_BYTE:
            if (pBuffer == nullptr) return ERR_PARAMETER;
            *static_cast<RTS_UI8*>(pBuffer) = static_cast<RTS_UI8>(pRecord->value);
            if (pulLength != nullptr) *pulLength = 1;
            return ERR_OK;
        case IPC_TYPE_STRING: {
            if (pulLength == nullptr) return ERR_PARAMETER;
            // A size of 0 has no room even for the NUL, and *pulLength - 1 would wrap round; such
            // a call only reports the length.
            if (pBuffer != nullptr && *pulLength != 0) {
                // With "hello" stored and a buffer of 4, copied is 3: the caller gets "hel" and
                // its NUL, and a length of 5 that shows the text was cut.
                const RTS_UI32 copied = pRecord->length < *pulLength - 1 ? pRecord->length : *pulLength - 1;
                memcpy(pBuffer, ValueBytes(pRecord), copied);
                static_cast<char*>(pBuffer)[copied] = '\0';
            }
            *pulLength = pRecord->length;
            return ERR_OK;
        }
        case IPC_TYPE_BYTEARRAY:
            if (pulLength == nullptr) return ERR_PARAMETER;
            // Only a call without a buffer reports the length, so a caller who must know whether
            // the array was cut asks for it first.
            if (pBuffer == nullptr) {
                *pulLength = pRecord->length;
            } else if (pRecord->length != 0) {
                memcpy(pBuffer, ValueBytes(pRecord), pRecord->length < *pulLength ? pRecord->length : *pulLength);
            }
            return ERR_OK;
        default:
            // Reached for structs, for records without a value and for type codes unknown here,
            // which the stream reader keeps in the record.
            return IPC_ERR_NO_VALUE;
    }
}

// The name is not copied out: the pointer is into the record and ends with it, but outlives a
// change of value.
RTS_RESULT IpcParamGetName(IpcParam hParam, const char** ppszName) {
    const ParamRecord* pRecord = RecordOf(hParam);
    if (pRecord == nullptr || ppszName == nullptr) return ERR_PARAMETER;
    *ppszName = pRecord->szName;
    return ERR_OK;
}

RTS_RESULT IpcParamGetType(IpcParam hParam, RTS_UI32* pulType) {
    const ParamRecord* pRecord = RecordOf(hParam);
    if (pRecord == nullptr || pulType == nullptr) return ERR_PARAMETER;
    *pulType = pRecord->type;
    return ERR_OK;
}

RTS_RESULT IpcParamAddMember(IpcParam hStruct, IpcParam hMember) {
    ParamRecord* pStruct = RecordOf(hStruct);
    ParamRecord* pMember = RecordOf(hMember);
    // One owner per member and no tree inside itself: either would free a record twice or have
    // the writer walk the tree for ever.
    if (pStruct == nullptr || pMember == nullptr || pMember->pOwner != nullptr || WithinTree(pMember, pStruct)) {
        return ERR_PARAMETER;
    }
    // Taken before either record is changed, so on failure both are as they were and the caller
    // still owns the member.
    void* pBlock = TakeBlock(s_pools.hNodes);
    if (pBlock == nullptr) return ERR_NO_MEMORY;
    auto* pNode = new (pBlock) MemberNode{nullptr, pMember};
    pMember->pOwner = pStruct;
    if (pStruct->type != IPC_TYPE_STRUCT) {
        // A value it held goes: a struct has none of its own.
        if (pStruct->pHeap != nullptr) SysMemFreeData(kOwner, pStruct->pHeap);
        pStruct->pHeap = nullptr;
        pStruct->bInline = 0;
        pStruct->length = 0;
        pStruct->value = 0;
        pStruct->type = IPC_TYPE_STRUCT;
    }
    if (pStruct->pLast != nullptr) {
        pStruct->pLast->pNext = pNode;
    } else {
        pStruct->pFirst = pNode;
    }
    // Keeping the tail makes appending independent of the member count and preserves the order in
    // which members are written and indexed.
    pStruct->pLast = pNode;
    return ERR_OK;
}

RTS_RESULT IpcParamGetMemberCount(IpcParam hParam, RTS_UI32* pulCount) {
    const ParamRecord* pRecord = RecordOf(hParam);
    if (pRecord == nullptr || pulCount == nullptr) return ERR_PARAMETER;
    RTS_UI32 count = 0;
    // Nothing but a struct has a list, so other types answer 0.
    for (const MemberNode* pNode = pRecord->pFirst; pNode != nullptr; pNode = pNode->pNext) ++count;
    *pulCount = count;
    return ERR_OK;
}

RTS_RESULT IpcParamGetMember(IpcParam hParam, RTS_I32 iIndex, IpcParam* phMember) {
    const ParamRecord* pRecord = RecordOf(hParam);
    if (pRecord == nullptr || phMember == nullptr || iIndex < 0) return ERR_PARAMETER;
    const MemberNode* pNode = pRecord->pFirst;
    // Each call walks from the first member. With two members, index 2 steps past the second to
    // null and gives IPC_ERR_INDEX; *phMember is left untouched then.
    for (RTS_I32 i = 0; i < iIndex && pNode != nullptr; ++i) pNode = pNode->pNext;
    if (pNode == nullptr) return IPC_ERR_INDEX;
    *phMember = pNode->pMember;
    return ERR_OK;
}
