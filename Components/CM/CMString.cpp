// CMString: inline text up to 31 characters, heap text beyond, owned by a component.
#include "CMStringItf.h"

#include "CMUtlItf.h"
#include "SysMemItf.h"

#include <cstring>

namespace {

void Clear(CMString* pStr) { memset(pStr, 0, sizeof(*pStr)); }

void FreeHeap(CMString* pStr) {
    if ((pStr->flags & CMSTRING_FLAG_HEAP) != 0 && pStr->pHeap != nullptr) SysMemFreeData(pStr->owner, pStr->pHeap);
    pStr->pHeap = nullptr;
}

// Back to an empty inline text; used where a heap buffer could not be had.
void FallBackInline(CMString* pStr) {
    memset(pStr->buffer, 0, sizeof(pStr->buffer));
    pStr->capacity = CMSTRING_INLINE_SIZE;
    pStr->flags = (pStr->flags & ~CMSTRING_FLAG_HEAP) | CMSTRING_FLAG_INLINE;
}

}  // namespace

RTS_RESULT CMStringCreate(CMString* pStr, const char* pszOwner, const char* pszText) {
    return CMStringCreate2(pStr, pszOwner, pszText, 0);
}

RTS_RESULT CMStringCreate2(CMString* pStr, const char* pszOwner, const char* pszText, RTS_I32 forceHeap) {
    if (pStr == nullptr) return ERR_PARAMETER;
    Clear(pStr);
    RTS_UI32 size = pszText != nullptr ? CMUtlStrLen(pszText) + 1 : 0;
    if (size > CMSTRING_INLINE_SIZE || forceHeap != 0) {
        // A forced heap string without a text still gets a buffer for its terminator.
        if (size == 0) size = 1;
        RTS_RESULT allocResult = ERR_OK;
        char* heap = static_cast<char*>(SysMemAllocData(pszOwner, size, &allocResult));
        if (heap == nullptr) return ERR_NO_MEMORY;
        pStr->pHeap = heap;
        pStr->capacity = size;
        pStr->flags = CMSTRING_FLAG_HEAP;
    } else {
        pStr->capacity = CMSTRING_INLINE_SIZE;
        pStr->flags = CMSTRING_FLAG_INLINE;
    }
    pStr->flags |= CMSTRING_FLAG_INITIALISED;
    pStr->owner = pszOwner;
    if (pszText == nullptr) return ERR_OK;
    return CMUtlSafeStrCpy(CMStringText(pStr), pStr->capacity, pszText);
}

RTS_RESULT CMStringDelete(CMString* pStr) {
    if (pStr == nullptr) return ERR_PARAMETER;
    FreeHeap(pStr);
    Clear(pStr);
    return ERR_OK;
}

RTS_RESULT CMStringExtend(CMString* pStr, RTS_UI32 size) {
    if (pStr == nullptr) return ERR_PARAMETER;
    if (pStr->capacity >= size) return ERR_OK;
    FreeHeap(pStr);
    RTS_RESULT allocResult = ERR_OK;
    char* heap = static_cast<char*>(SysMemAllocData(pStr->owner, size, &allocResult));
    if (heap == nullptr) {
        // Never keep a freed or null heap pointer behind the heap flag.
        FallBackInline(pStr);
        return ERR_NO_MEMORY;
    }
    pStr->pHeap = heap;
    pStr->capacity = size;
    pStr->flags = (pStr->flags & ~CMSTRING_FLAG_INLINE) | CMSTRING_FLAG_HEAP;
    return ERR_OK;
}

RTS_RESULT CMStringCopy(CMString* pStr, const char* pszText, RTS_UI32 n) {
    if (pStr == nullptr || pszText == nullptr) return ERR_PARAMETER;
    RTS_UI32 needed = CMUtlStrNLen(pszText, n) + 1;
    if (pStr->capacity < needed) {
        RTS_RESULT result = CMStringExtend(pStr, needed);
        if (result != ERR_OK) return result;
    }
    return CMUtlSafeStrCpy(CMStringText(pStr), pStr->capacity, pszText);
}
