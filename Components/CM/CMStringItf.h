// CMString: a small dynamic 8-bit string that keeps short texts in the record itself and
// longer ones on the heap, allocated and freed in the name of its owner component.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMSTRING_INLINE_SIZE = 32;

inline constexpr RTS_UI32 CMSTRING_FLAG_INLINE = 0x1;
inline constexpr RTS_UI32 CMSTRING_FLAG_HEAP = 0x2;
inline constexpr RTS_UI32 CMSTRING_FLAG_INITIALISED = 0x10000;

// Allocated by the caller; every field belongs to the CMString functions.
struct CMString {
    union {
        char buffer[CMSTRING_INLINE_SIZE];  // the text while CMSTRING_FLAG_INLINE is set
        char* pHeap;                        // the heap buffer while CMSTRING_FLAG_HEAP is set
    };
    RTS_UI32 capacity;  // bytes for text and terminator
    const char* owner;  // component name the heap buffer is allocated for
    RTS_UI32 flags;
};

// The text of a string: the heap buffer when the heap flag is set, else the inline buffer.
inline char* CMStringText(CMString* pStr) {
    return (pStr->flags & CMSTRING_FLAG_HEAP) != 0 ? pStr->pHeap : pStr->buffer;
}
inline const char* CMStringText(const CMString* pStr) {
    return (pStr->flags & CMSTRING_FLAG_HEAP) != 0 ? pStr->pHeap : pStr->buffer;
}

// CMStringCreate2 without forcing the heap.
RTS_RESULT CMStringCreate(CMString* pStr, const char* pszOwner, const char* pszText);
// Clears the record and takes the text: inline when it fits into 32 bytes with its
// terminator and forceHeap is 0, otherwise in a heap buffer of exactly its size
// (ERR_NO_MEMORY when that fails). The result of the copy (CMUtlSafeStrCpy), or ERR_OK
// without a text; ERR_PARAMETER for a null record.
RTS_RESULT CMStringCreate2(CMString* pStr, const char* pszOwner, const char* pszText, RTS_I32 forceHeap);
// Frees the heap buffer and clears the record.
RTS_RESULT CMStringDelete(CMString* pStr);
// Makes room for size bytes when the capacity is smaller. The text is not kept: the new
// buffer is zeroed. When the allocation fails (ERR_NO_MEMORY) the string is left empty on
// its inline buffer.
RTS_RESULT CMStringExtend(CMString* pStr, RTS_UI32 size);
// Extends to CMUtlStrNLen(text, n) + 1 bytes when needed, then copies the whole text into
// the capacity with CMUtlSafeStrCpy and returns its result (ERR_BUFFERSIZE when cut).
RTS_RESULT CMStringCopy(CMString* pStr, const char* pszText, RTS_UI32 n);
