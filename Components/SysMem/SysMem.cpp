// Heap blocks, code memory, the pointer test and byte order.
#include "SysMemItf.h"

#include "CmpLogItf.h"
#include "PalLowHeap.h"
#include "PalMem.h"

#include <climits>
#include <cstring>
#include <utility>

// Data memory comes from the runtime's heap below 4 GiB (PalLowHeap.h): IEC code sees much
// of it and keeps its addresses in 32 bits. Native and IEC callers share the one heap. The
// owner's name is only carried along, and named in the log when a free goes wrong.
void* SysMemAllocData(const char* /*pszComponentName*/, RTS_UI32 ulSize, RTS_RESULT* pResult) {
    if (ulSize == 0) return nullptr;
    void* p = pal::lowheap::Alloc(ulSize);
    if (p != nullptr) memset(p, 0, ulSize);
    RtsSetResult(pResult, p != nullptr ? ERR_OK : ERR_NO_MEMORY);
    return p;
}

void* SysMemReallocData(const char* pszComponentName, void* pMemory, RTS_UI32 ulSize, RTS_RESULT* pResult) {
    // No allocate-on-null: callers that want that call SysMemAllocData themselves.
    if (pMemory == nullptr) return nullptr;
    if (!pal::lowheap::Owns(pMemory)) {
        LogAdd(STD_LOGGER, CMPID_SysMem, LOG_ERROR, ERR_PARAMETER, 5,
               "Data memory at %p resized by <cmp>%s</cmp> is no block of the heap", pMemory,
               pszComponentName != nullptr ? pszComponentName : "");
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // A resize to 0 keeps a minimal block: null would read as "heap exhausted, old block still
    // yours".
    void* p = pal::lowheap::Realloc(pMemory, ulSize);
    RtsSetResult(pResult, p != nullptr ? ERR_OK : ERR_NO_MEMORY);
    return p;
}

RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pMemory) {
    if (pMemory == nullptr) return ERR_PARAMETER;
    // A foreign address or a second free is refused, never handed to the heap.
    if (!pal::lowheap::Free(pMemory)) {
        LogAdd(STD_LOGGER, CMPID_SysMem, LOG_ERROR, ERR_PARAMETER, 6,
               "Data memory at %p freed by <cmp>%s</cmp> is no block of the heap in use", pMemory,
               pszComponentName != nullptr ? pszComponentName : "");
        return ERR_PARAMETER;
    }
    return ERR_OK;
}

void* SysMemAllocCode(const char* pszComponentName, RTS_UI32 ulSize, RTS_RESULT* pResult) {
    if (ulSize == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    // Read, write and execute at once for loaders that write and run in place; loaders
    // that can keep the two apart switch with SysMemProtectCode.
    void* p = pal::CodeAlloc(ulSize, pal::CodeAccess::ReadWriteExecute);
    if (p == nullptr) {
        LogAdd(STD_LOGGER, CMPID_SysMem, LOG_ERROR, ERR_NO_MEMORY, 1, "No code memory of %u bytes for <cmp>%s</cmp>",
               ulSize, pszComponentName != nullptr ? pszComponentName : "");
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return p;
}

RTS_RESULT SysMemFreeCode(const char* pszComponentName, void* pCode) {
    if (pCode == nullptr) return ERR_PARAMETER;
    if (!pal::CodeFree(pCode)) {
        LogAdd(STD_LOGGER, CMPID_SysMem, LOG_ERROR, ERR_PARAMETER, 2,
               "Code memory at %p freed by <cmp>%s</cmp> was not allocated as code", pCode,
               pszComponentName != nullptr ? pszComponentName : "");
        return ERR_PARAMETER;
    }
    return ERR_OK;
}

RTS_RESULT SysMemProtectCode(void* pCode, RTS_UI32 bExecutable) {
    if (pCode == nullptr || pal::CodeSize(pCode) == 0) {
        LogAdd(STD_LOGGER, CMPID_SysMem, LOG_ERROR, ERR_PARAMETER, 3, "Code memory at %p was not allocated as code",
               pCode);
        return ERR_PARAMETER;
    }
    auto access = bExecutable != 0 ? pal::CodeAccess::ReadExecute : pal::CodeAccess::ReadWrite;
    return pal::CodeProtect(pCode, access) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysMemIsValidPointer(void* pAddress, RTS_UI32 ulSize, RTS_UI32 /*bWrite*/) {
    return pal::IsReadable(pAddress, ulSize) ? ERR_OK : ERR_FAILED;
}

RTS_I32 SysMemSwap(void* /*pBuffer*/, RTS_I32 /*ulSize*/, RTS_I32 /*iCount*/) {
    // The target is little-endian, as is the byte order this function converts to.
    return 0;
}

RTS_I32 SysMemForceSwap(void* pBuffer, RTS_I32 ulSize, RTS_I32 iCount) {
    if (ulSize <= 0 || ulSize > 8 || (ulSize & 1) != 0) return -1;
    // A negative count, or one whose byte total does not fit the result, has no meaning.
    if (iCount < 0 || iCount > INT32_MAX / ulSize) return -1;
    auto* bytes = static_cast<RTS_UI8*>(pBuffer);
    for (RTS_I32 i = 0; i < iCount; ++i) {
        if (bytes == nullptr || (ulSize != 2 && ulSize != 4 && ulSize != 8)) return -1;
        RTS_UI8* element = bytes + static_cast<size_t>(i) * static_cast<size_t>(ulSize);
        for (RTS_I32 j = 0; j < ulSize / 2; ++j) std::swap(element[j], element[ulSize - 1 - j]);
    }
    return ulSize * iCount;
}

RTS_SIZE SysMemGetCurrentHeapSize(RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_NOT_SUPPORTED);
    return 0;
}
