// Call-stack walks: the frame-record chain (x86-64 rbp chain, AArch64 frame records: word 0 the
// caller's frame pointer, word 1 the return address) and the search for the IEC stack marker.
#include "SysCpuHandlingInternal.h"

#include "PalMem.h"

using syscpu::kWordSize;

RTS_RESULT SysCpuGetCallstackEntry(void** ppBP, void** ppReturn) {
    if (ppBP == nullptr || *ppBP == nullptr || ppReturn == nullptr) {
        if (ppReturn != nullptr) *ppReturn = nullptr;
        return ERR_PARAMETER;
    }
    const RTS_UINTPTR frame = reinterpret_cast<RTS_UINTPTR>(*ppBP);
    if (pal::IsReadable(*ppBP, 2 * kWordSize)) {
        const RTS_UINTPTR returnAddress = syscpu::ReadRawWord(frame + kWordSize);
        if (pal::IsReadable(reinterpret_cast<const void*>(returnAddress), 1)) {
            *ppReturn = reinterpret_cast<void*>(returnAddress);
            *ppBP = reinterpret_cast<void*>(syscpu::ReadRawWord(frame));
            return ERR_OK;
        }
    }
    *ppBP = nullptr;
    return ERR_FAILED;
}

RTS_RESULT SysCpuGetCallstackEntry2(RTS_I32 bFrameChain, void** ppBP, void** ppReturn) {
    if (bFrameChain == 0) return ERR_NOT_IMPLEMENTED;
    return SysCpuGetCallstackEntry(ppBP, ppReturn);
}

RTS_RESULT SysCpuGetCallstackEntry3(RTS_I32 bFrameChain, SysCpuContext* pContext, void** ppReturn) {
    if (pContext == nullptr || ppReturn == nullptr) {
        if (ppReturn != nullptr) *ppReturn = nullptr;
        return ERR_PARAMETER;
    }
    if (bFrameChain != 0) {
        void* bp = reinterpret_cast<void*>(pContext->BP);
        const RTS_RESULT result = SysCpuGetCallstackEntry(&bp, ppReturn);
        pContext->BP = reinterpret_cast<RTS_UINTPTR>(bp);
        return result;
    }

    // Runtime code called from IEC code: the IEC code left the marker and its frame pointer on
    // the stack before the call; its return address lies just below the marker.
    *ppReturn = nullptr;
    RTS_UINTPTR word = 0;
    if (!syscpu::ReadWord(pContext->SP, &word)) return ERR_NO_MEMORY;
    RTS_RESULT found = ERR_FAILED;
    void* marker = SysCpuSearchOnStack_(reinterpret_cast<void*>(pContext->SP), SYSCPU_IEC_STACK_MARKER, &found);
    if (marker == nullptr) return ERR_NO_MEMORY;
    const RTS_UINTPTR m = reinterpret_cast<RTS_UINTPTR>(marker);
    RTS_UINTPTR bp = 0;
    syscpu::ReadWord(m + kWordSize, &bp);
    pContext->SP = m;
    pContext->BP = bp;

    // Style 2 pushes one word less between the return address and the marker; the second try
    // allows for a word of padding that keeps the stack pointer aligned to two words.
    const RTS_UINTPTR skip = syscpu::FrameStyle() == SYSCPU_FRAME_STYLE_REENTRANT ? 0 : 1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        RTS_UINTPTR offset = kWordSize * (1 + skip);
        if (attempt == 1 && m % (2 * kWordSize) != 0) offset += kWordSize;
        RTS_UINTPTR candidate = 0;
        syscpu::ReadWord(m - offset, &candidate);
        if (candidate == 0) syscpu::ReadWord(m - kWordSize, &candidate);
        if (candidate == 0) return ERR_NO_MEMORY;
        if (syscpu::InApplicationArea(candidate)) {
            *ppReturn = reinterpret_cast<void*>(candidate);
            return ERR_OK;
        }
    }
    return ERR_NO_MEMORY;
}

RTS_RESULT SysCpuGetInstancePointer(void** ppBP, void** ppInstance) {
    if (ppBP == nullptr || ppInstance == nullptr) return ERR_PARAMETER;
    *ppInstance = nullptr;
    if (*ppBP == nullptr) return ERR_PARAMETER;
    const RTS_UINTPTR frame = reinterpret_cast<RTS_UINTPTR>(*ppBP);
#if defined(__x86_64__)
    // The code keeps its instance pointer right below the frame record.
    if (frame < kWordSize) return ERR_FAILED;
    const RTS_UINTPTR slot = frame - kWordSize;
#else
    const RTS_UINTPTR index = syscpu::FrameStyle() == SYSCPU_FRAME_STYLE_REENTRANT ? 3 : 2;
    const RTS_UINTPTR slot = frame + index * kWordSize;
#endif
    RTS_UINTPTR instance = 0;
    if (!syscpu::ReadWord(slot, &instance)) return ERR_FAILED;
    *ppInstance = reinterpret_cast<void*>(instance);
    return ERR_OK;
}
