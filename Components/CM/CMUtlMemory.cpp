// Memory copies and the binary search over sorted records.
#include "CMUtlItf.h"

#include <cstring>

namespace {

constexpr RTS_UINTPTR kWordMask = sizeof(RTS_UI32) - 1;

bool Aligned(const void* p) { return (reinterpret_cast<RTS_UINTPTR>(p) & kWordMask) == 0; }

RTS_UI32 ReadU32(const RTS_UI8* p) {
    RTS_UI32 value;
    memcpy(&value, p, sizeof(value));
    return value;
}

}  // namespace

void* CMUtlMemCpy(void* pDst, const void* pSrc, RTS_SIZE n) {
    if (pDst == nullptr || pSrc == nullptr) return pDst;
    auto* dst = static_cast<RTS_UI8*>(pDst);
    const auto* src = static_cast<const RTS_UI8*>(pSrc);
    // Word accesses only where both sides are aligned: some memory the runtime copies
    // (device and I/O areas) does not take unaligned word access.
    while (n > 0 && !(Aligned(dst) && Aligned(src))) {
        *dst++ = *src++;
        --n;
    }
    for (; n >= sizeof(RTS_UI32); n -= sizeof(RTS_UI32)) {
        RTS_UI32 word;
        memcpy(&word, src, sizeof(word));
        memcpy(dst, &word, sizeof(word));
        dst += sizeof(word);
        src += sizeof(word);
    }
    while (n > 0) {
        *dst++ = *src++;
        --n;
    }
    return pDst;
}

RTS_RESULT CMUtlSafeMemCpy(void* pDst, RTS_SIZE dstSize, const void* pSrc, RTS_SIZE n) {
    if (pDst == nullptr || pSrc == nullptr || n > dstSize) return ERR_PARAMETER;
    CMUtlMemCpy(pDst, pSrc, n);
    return ERR_OK;
}

RTS_RESULT CMUtlSafeMemMove(void* pDst, RTS_SIZE dstSize, const void* pSrc, RTS_SIZE n) {
    if (pDst == nullptr || pSrc == nullptr || n > dstSize) return ERR_PARAMETER;
    memmove(pDst, pSrc, n);
    return ERR_OK;
}

RTS_UI32 CMUtlBinarySearch_UI32(const void* pArray, RTS_UI32 arraySize, RTS_UI32 elementSize, RTS_UI32 keyOffset,
                                RTS_UI32 first, RTS_UI32 key, RTS_RESULT* pResult) {
    // The whole u32 key must lie inside the record, or the last record's key would be read
    // from behind the array.
    if (pArray == nullptr || elementSize == 0 || arraySize < elementSize || keyOffset >= elementSize ||
        elementSize - keyOffset < sizeof(RTS_UI32)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return CMUTL_NOT_FOUND;
    }
    const auto* base = static_cast<const RTS_UI8*>(pArray) + keyOffset;
    RTS_UI32 low = first;
    RTS_UI32 high = arraySize / elementSize - 1;
    while (low <= high) {
        RTS_UI32 mid = low + (high - low) / 2;
        RTS_UI32 recordKey = ReadU32(base + static_cast<RTS_SIZE>(mid) * elementSize);
        if (recordKey == key) {
            RtsSetResult(pResult, ERR_OK);
            return mid;
        }
        if (recordKey < key) {
            low = mid + 1;
        } else {
            if (mid == 0) break;
            high = mid - 1;
        }
    }
    RtsSetResult(pResult, ERR_NO_OBJECT);
    return CMUTL_NOT_FOUND;
}
