// Entering IEC code, the frame style of downloaded code, breakpoints, the atomic operations,
// the IEC functions and the component frame.
#include "SysCpuHandlingInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalMem.h"

#include <alloca.h>

#include <atomic>
#include <bit>
#include <cstring>

namespace {

// Runs IEC functions on a stack copy of their parameter record, offers atomic operations to native
// callers and, through wrappers that take a record, to IEC code, and keeps the process-wide frame
// style of downloaded code. The entry function hands the component's callbacks and this link to
// the component frame; the export tables are registered through the link, and optional functions
// of other components are looked up through it. At CH_INIT3 the hook subscribes to the "code
// loaded" event, whose callback sets the frame style on 32-bit ARM. Until the link holds
// CMGetAPI2, optional lookups answer null.
cmpframe::CmLink s_cm;

// Written by the event callback and read through FrameStyle(). Relaxed order is enough because the
// number stands alone: no other data is published with it.
std::atomic<RTS_UI32> s_frameStyle{SYSCPU_FRAME_STYLE_PLAIN};
// Doubles as the "already registered" flag of HookFunction; it is set only after the callback
// registration succeeded.
RTS_HANDLE s_hCodeLoaded = RTS_INVALID_HANDLE;

bool Aligned(const void* p, RTS_UINTPTR alignment) { return reinterpret_cast<RTS_UINTPTR>(p) % alignment == 0; }

// The readability probe must come before the copy, which would fault on an unmapped address.
// memcpy lets the code address have any alignment. On false, *pWord keeps its old value.
bool ReadCodeWord(const void* pAddress, RTS_UI32* pWord) {
    if (!pal::IsReadable(pAddress, sizeof(RTS_UI32))) return false;
    memcpy(pWord, pAddress, sizeof(RTS_UI32));
    return true;
}

// The record goes across word by word when it is whole words at a word address, else byte by
// byte, so that IEC code never sees a torn word of a word-aligned record.
void CopyRecord(void* pDest, const void* pSrc, RTS_UI32 ulSize, bool byWords) {
    RTS_UI8* dest = static_cast<RTS_UI8*>(pDest);
    const RTS_UI8* src = static_cast<const RTS_UI8*>(pSrc);
    // Whole words need a size divisible by 4: 12 bytes copy at offsets 0, 4 and 8, while 10 bytes
    // would make the last step touch 2 bytes beyond the record. The caller's byWords rules that
    // out.
    if (byWords) {
        for (RTS_UI32 i = 0; i < ulSize; i += 4) {
            RTS_UI32 word;
            memcpy(&word, src + i, sizeof(word));
            memcpy(dest + i, &word, sizeof(word));
        }
    } else {
        for (RTS_UI32 i = 0; i < ulSize; ++i) dest[i] = src[i];
    }
}

// Atomic access to a word that may hold bytes of neighbouring objects (test-and-set on a
// single byte works on its aligned word): the sanitizer would call that an overflow.
__attribute__((no_sanitize_address)) RTS_UI32 LoadWord(RTS_UI32* pWord) {
    return __atomic_load_n(pWord, __ATOMIC_SEQ_CST);
}
// A failed exchange writes the word's current value into *pExpected, and the retry loop in
// SysCpuTestAndSetBit relies on that. The exchange is the strong kind, so failure means that the
// word really differed.
__attribute__((no_sanitize_address)) bool SwapWord(RTS_UI32* pWord, RTS_UI32* pExpected, RTS_UI32 desired) {
    return __atomic_compare_exchange_n(pWord, pExpected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

template <typename T>
T ReadUnaligned(const void* p) {
    T value;
    memcpy(&value, p, sizeof(T));
    return value;
}

}  // namespace

namespace syscpu {

RTS_UI32 FrameStyle() { return s_frameStyle.load(std::memory_order_relaxed); }

// Looks the name up afresh on each call and caches nothing, so a component that registers later is
// found by a later call. A missing lookup function and a failed lookup both give null, which
// callers must test.
RTS_VOID_FCTPTR ResolveOptional(const char* pszName) {
    RTS_VOID_FCTPTR function = nullptr;
    if (s_cm.record.CMGetAPI2 == nullptr) return nullptr;
    if (s_cm.record.CMGetAPI2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    return function;
}

bool InApplicationArea(RTS_UINTPTR address) {
    using PF_APP_BY_AREA = void* (*)(RTS_UINTPTR address, RTS_RESULT* pResult);
    auto byArea = reinterpret_cast<PF_APP_BY_AREA>(ResolveOptional("AppGetApplicationByAreaAddress"));
    if (byArea == nullptr) return false;
    // Preset to failure, so a lookup that leaves the result untouched counts as "not in an area"
    // even if it returns a pointer.
    RTS_RESULT result = ERR_FAILED;
    return byArea(address, &result) != nullptr && result == ERR_OK;
}

bool ReadWord(RTS_UINTPTR address, RTS_UINTPTR* pWord) {
    *pWord = 0;
    // ReadRawWord dereferences the address unchecked, so the whole word has to be probed first.
    if (!pal::IsReadable(reinterpret_cast<const void*>(address), kWordSize)) return false;
    *pWord = ReadRawWord(address);
    return true;
}

}  // namespace syscpu

// ---------------------------------------------------------------------------------------------
// Entering IEC code

RTS_RESULT SysCpuCallIecFuncWithParams(RTS_VOID_FCTPTR pfIecFunction, void* pParams, RTS_UI32 ulSize) {
    // A null record with size 0 is valid: the function is still entered, with the address of an
    // 8-byte block whose content is not set.
    if (pfIecFunction == nullptr || (pParams == nullptr && ulSize > 0)) return ERR_PARAMETER;
    // The copy lives on this thread's stack (IEC task stacks lie below 4 GiB, so the record's
    // address fits IEC pointers); this file is built with stack-clash probing, so an absurd size
    // runs into the stack's guard page instead of over other memory.
    const RTS_UINTPTR reserved = ulSize == 0 ? 8 : (static_cast<RTS_UINTPTR>(ulSize) + 7) & ~RTS_UINTPTR{7};
    // The builtin takes its alignment in bits: 64 means 8 bytes. The block lives until this
    // function returns, so the allocation cannot move into a helper.
    void* copy = __builtin_alloca_with_align(reserved, 64);
    // Only the caller's record needs the alignment test, since the copy is 8-aligned. The same
    // choice serves both directions.
    const bool byWords = ulSize % 4 == 0 && Aligned(pParams, 4);
    if (ulSize > 0) CopyRecord(copy, pParams, ulSize, byWords);

    // One entry for all frame styles on this host: the function takes its record's address.
    reinterpret_cast<PF_SYSCPU_IEC_FUNCTION>(pfIecFunction)(copy);

    // Brings results and changed fields back. The whole record is written, so anything another
    // thread stored in the original during the call is overwritten.
    if (ulSize > 0) CopyRecord(pParams, copy, ulSize, byWords);
    return ERR_OK;
}

// Compares the leading instruction words: 0xE92D4080 gives style 2; 0xE92D4400 followed by
// 0xE1A0E007 gives style 1; 0xE92D4400 followed by anything else gives 0.
RTS_UI32 SysCpuFrameStyleOfCode(const void* pCode) {
    RTS_UI32 first = 0;
    if (!ReadCodeWord(pCode, &first)) return SYSCPU_FRAME_STYLE_PLAIN;
    if (first == SYSCPU_INSTR_PUSH_R7_LR) return SYSCPU_FRAME_STYLE_REENTRANT;
    RTS_UI32 second = 0;
    // The second word is read only after the first one matched, so a block of a single readable
    // word is still classified.
    if (first == SYSCPU_INSTR_PUSH_R10_LR && ReadCodeWord(static_cast<const RTS_UI8*>(pCode) + 4, &second) &&
        second == SYSCPU_INSTR_MOV_LR_R7) {
        return SYSCPU_FRAME_STYLE_STANDARD;
    }
    return SYSCPU_FRAME_STYLE_PLAIN;
}

void SysCpuDetectIecFrameLayout(EventParameter* pEventParam) {
#if defined(__arm__)
    // The id and version checks must precede the cast of pParameter below, because they establish
    // which structure it points to.
    if (pEventParam == nullptr || pEventParam->EventId != SYSCPU_EVT_CODE_LOADED ||
        pEventParam->usParamId != SYSCPU_EVTPARAMID_CODE_LOADED || pEventParam->usVersion < 1) {
        return;
    }
    const auto* loaded = static_cast<const SysCpuCodeLoadedParam*>(pEventParam->pParameter);
    const void* code = loaded != nullptr ? loaded->pCode : nullptr;
    // Each event replaces the previous style, so the block loaded last decides for the process. An
    // event without a parameter passes a null code address on.
    s_frameStyle.store(SysCpuFrameStyleOfCode(code), std::memory_order_relaxed);
#else
    // Only 32-bit ARM code comes in several styles: the first bytes of other code say nothing.
    (void)pEventParam;
#endif
}

// ---------------------------------------------------------------------------------------------
// Processor helpers

RTS_RESULT SysCpuFlushInstructionCache(void* pAddress, RTS_UI32 ulSize) {
    // Linux flushes ranges, not the whole process: the range given is flushed.
    pal::FlushInstructionCache(pAddress, ulSize);
    return ERR_OK;
}

RTS_UINTPTR SysCpuGetMonitoringBase(RTS_UINTPTR /*ulArgument*/) { return 0; }

// ulIndex counts pointer-sized words, not bytes. Only the pointer is tested; the caller must pass
// an index that lies within its register array.
RTS_RESULT SysCpuSetRegisterValue(RTS_UINTPTR* pRegisters, RTS_UI32 ulIndex, RTS_UINTPTR value) {
    if (pRegisters == nullptr) return ERR_PARAMETER;
    pRegisters[ulIndex] = value;
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Atomic operations

RTS_RESULT SysCpuTestAndSetBit(void* pAddress, RTS_UI32 ulSize, RTS_UI32 ulBit, RTS_BOOL bSet) {
    if (pAddress == nullptr || (ulSize != 1 && ulSize != 2 && ulSize != 4)) return ERR_PARAMETER;
    // Bits count from 0 within the value: size 2 allows 0 to 15. This also bounds ulBit before it
    // enters the position sum below.
    if (ulBit >= ulSize * 8) return ERR_PARAMETER;
    // A misaligned 4-byte value is answered with ERR_PARAMETER here, unlike the other atomic
    // operations, which answer ERR_ALIGNMENT.
    if (ulSize == 4 && !Aligned(pAddress, 4)) return ERR_PARAMETER;
    // The operation works on the aligned word that holds the addressed byte; a 2-byte value that
    // reaches into the next word only offers the bits that lie in this one.
    const RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pAddress);
    // Example: bit 5 of the byte at 0x1003 is position 3 * 8 + 5 = 29 of the word at 0x1000. For a
    // 2-byte value at 0x1003, bit 7 gives 31 and is accepted, while bit 8 gives 32 and is refused.
    // The count relies on little-endian byte order.
    const RTS_UI32 position = static_cast<RTS_UI32>(address % 4) * 8 + ulBit;
    if (position >= 32) return ERR_PARAMETER;
    RTS_UI32* word = reinterpret_cast<RTS_UI32*>(address & ~RTS_UINTPTR{3});
    const RTS_UI32 mask = 1u << position;

    RTS_UI32 seen = LoadWord(word);
    for (;;) {
        const bool isSet = (seen & mask) != 0;
        // Nothing is written when the bit already has the wanted state. Of several threads setting
        // the same clear bit, exactly one gets ERR_OK, which is what makes the call usable as a
        // lock.
        if (isSet == (bSet != 0)) return ERR_FAILED;
        // If any bit of the word changed meanwhile, the swap fails and refreshes seen. The loop
        // then tests the bit again, since another thread may have taken it, and builds the new
        // word from current neighbours so that their changes are not lost.
        if (SwapWord(word, &seen, bSet ? (seen | mask) : (seen & ~mask))) return ERR_OK;
    }
}

// The fixed size of 4 limits ulBit to 0 to 31 and demands a word-aligned address.
RTS_RESULT SysCpuTestAndSet(RTS_UI32* pAddress, RTS_UI32 ulBit) { return SysCpuTestAndSetBit(pAddress, 4, ulBit, 1); }

RTS_RESULT SysCpuTestAndReset(RTS_UI32* pAddress, RTS_UI32 ulBit) {
    return SysCpuTestAndSetBit(pAddress, 4, ulBit, 0);
}

// A returned 0 can be a genuine sum or a rejected call; only *pResult tells them apart. The sum
// wraps: 0x7FFFFFFF plus 1 gives -2147483648.
RTS_I32 SysCpuAtomicAdd(RTS_I32* pValue, RTS_I32 nAdd, RTS_RESULT* pResult) {
    if (pValue == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    if (!Aligned(pValue, 4)) {
        RtsSetResult(pResult, ERR_ALIGNMENT);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return __atomic_add_fetch(pValue, nAdd, __ATOMIC_SEQ_CST);
}

// Both operands may have any alignment; only the target must be aligned to its size. They are read
// separately before the exchange and are not part of the atomic step.
RTS_RESULT SysCpuAtomicCompareAndSwap(void* pAddress, const void* pxValue, const void* pxCompare, RTS_UI8 usSize) {
    if (pAddress == nullptr || pxValue == nullptr || pxCompare == nullptr) return ERR_PARAMETER;
    if (usSize != 4 && usSize != 8) return ERR_PARAMETER;
    if (!Aligned(pAddress, usSize)) return ERR_ALIGNMENT;
    bool swapped = false;
    if (usSize == 4) {
        // The exchange overwrites expected on failure. As it is a local copy, the caller's compare
        // value stays unchanged, and a retrying caller must reload the current value itself.
        RTS_UI32 expected = ReadUnaligned<RTS_UI32>(pxCompare);
        swapped = __atomic_compare_exchange_n(static_cast<RTS_UI32*>(pAddress), &expected,
                                              ReadUnaligned<RTS_UI32>(pxValue), false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_SEQ_CST);
    } else {
        RTS_UI64 expected = ReadUnaligned<RTS_UI64>(pxCompare);
        swapped = __atomic_compare_exchange_n(static_cast<RTS_UI64*>(pAddress), &expected,
                                              ReadUnaligned<RTS_UI64>(pxValue), false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_SEQ_CST);
    }
    return swapped ? ERR_OK : ERR_FAILED;
}

namespace {

// Common gate of the 64-bit add, reads and writes: null is tested before alignment, and no memory
// is touched unless it answers ERR_OK.
RTS_RESULT Check64(const void* pAddress) {
    if (pAddress == nullptr) return ERR_PARAMETER;
    if (!Aligned(pAddress, 8)) return ERR_ALIGNMENT;
    return ERR_OK;
}

}  // namespace

RTS_I64 SysCpuAtomicAdd64(RTS_I64* pValue, RTS_I64 llAdd, RTS_RESULT* pResult) {
    const RTS_RESULT check = Check64(pValue);
    RtsSetResult(pResult, check);
    if (check != ERR_OK) return 0;
    // Two's-complement wrap, as the 32-bit add.
    RTS_UI64* value = reinterpret_cast<RTS_UI64*>(pValue);
    return static_cast<RTS_I64>(__atomic_add_fetch(value, static_cast<RTS_UI64>(llAdd), __ATOMIC_SEQ_CST));
}

RTS_I64 SysCpuReadInt64(const RTS_I64* pAddress, RTS_RESULT* pResult) {
    const RTS_RESULT check = Check64(pAddress);
    RtsSetResult(pResult, check);
    if (check != ERR_OK) return 0;
    return __atomic_load_n(pAddress, __ATOMIC_SEQ_CST);
}

RTS_REAL64 SysCpuReadReal64(const RTS_REAL64* pAddress, RTS_RESULT* pResult) {
    const RTS_RESULT check = Check64(pAddress);
    RtsSetResult(pResult, check);
    if (check != ERR_OK) return 0.0;
    // The atomic builtins take integers, not floating-point values, so the 8 bytes are loaded as
    // an integer and reinterpreted bit for bit, without numeric conversion.
    return std::bit_cast<RTS_REAL64>(__atomic_load_n(reinterpret_cast<const RTS_UI64*>(pAddress), __ATOMIC_SEQ_CST));
}

RTS_RESULT SysCpuWriteInt64(RTS_I64* pAddress, RTS_I64 value) {
    const RTS_RESULT check = Check64(pAddress);
    if (check == ERR_OK) __atomic_store_n(pAddress, value, __ATOMIC_SEQ_CST);
    return check;
}

RTS_RESULT SysCpuWriteReal64(RTS_REAL64* pAddress, RTS_REAL64 value) {
    const RTS_RESULT check = Check64(pAddress);
    if (check == ERR_OK) {
        __atomic_store_n(reinterpret_cast<RTS_UI64*>(pAddress), std::bit_cast<RTS_UI64>(value), __ATOMIC_SEQ_CST);
    }
    return check;
}

// Only the store is atomic; the source is read beforehand with a plain copy. A size of 3 gives
// ERR_PARAMETER, a size of 2 at an odd target gives ERR_ALIGNMENT, and the target stays untouched
// in both cases.
RTS_RESULT SysCpuWriteValueAtomic(void* pDest, const void* pSrc, RTS_UI32 ulSize) {
    if (pDest == nullptr || pSrc == nullptr) return ERR_PARAMETER;
    if (ulSize == 8) return SysCpuWriteInt64(static_cast<RTS_I64*>(pDest), ReadUnaligned<RTS_I64>(pSrc));
    if (ulSize != 1 && ulSize != 2 && ulSize != 4) return ERR_PARAMETER;
    if (!Aligned(pDest, ulSize)) return ERR_ALIGNMENT;
    switch (ulSize) {
        case 1:
            __atomic_store_n(static_cast<RTS_UI8*>(pDest), ReadUnaligned<RTS_UI8>(pSrc), __ATOMIC_SEQ_CST);
            break;
        case 2:
            __atomic_store_n(static_cast<RTS_UI16*>(pDest), ReadUnaligned<RTS_UI16>(pSrc), __ATOMIC_SEQ_CST);
            break;
        // Only size 4 can arrive here, as the checks above have dealt with every other size.
        default:
            __atomic_store_n(static_cast<RTS_UI32*>(pDest), ReadUnaligned<RTS_UI32>(pSrc), __ATOMIC_SEQ_CST);
            break;
    }
    return ERR_OK;
}

// Counterpart of SysCpuWriteValueAtomic: the load is atomic, while the copy into pDest is plain,
// so pDest should be private to the caller. On an error pDest is not written.
RTS_RESULT SysCpuReadValueAtomic(const void* pSrc, void* pDest, RTS_UI32 ulSize) {
    if (pDest == nullptr || pSrc == nullptr) return ERR_PARAMETER;
    if (ulSize == 8) {
        RTS_RESULT result = ERR_OK;
        const RTS_I64 value = SysCpuReadInt64(static_cast<const RTS_I64*>(pSrc), &result);
        if (result == ERR_OK) memcpy(pDest, &value, sizeof(value));
        return result;
    }
    if (ulSize != 1 && ulSize != 2 && ulSize != 4) return ERR_PARAMETER;
    if (!Aligned(pSrc, ulSize)) return ERR_ALIGNMENT;
    switch (ulSize) {
        case 1: {
            const RTS_UI8 value = __atomic_load_n(static_cast<const RTS_UI8*>(pSrc), __ATOMIC_SEQ_CST);
            memcpy(pDest, &value, sizeof(value));
            break;
        }
        case 2: {
            const RTS_UI16 value = __atomic_load_n(static_cast<const RTS_UI16*>(pSrc), __ATOMIC_SEQ_CST);
            memcpy(pDest, &value, sizeof(value));
            break;
        }
        default: {
            const RTS_UI32 value = __atomic_load_n(static_cast<const RTS_UI32*>(pSrc), __ATOMIC_SEQ_CST);
            memcpy(pDest, &value, sizeof(value));
            break;
        }
    }
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// IEC functions

extern "C" {

// The wrappers below unpack the record, call the native function and store its return value in the
// record's last field. They use p without a null test, so the caller must pass a record.
void syscputestandsetbit(syscputestandsetbit_struct* p) {
    p->SysCpuTestAndSetBit = SysCpuTestAndSetBit(p->pAddress, p->ulSize, p->ulBit, p->bSet);
}
void syscputestandset(syscputestandset_struct* p) { p->SysCpuTestAndSet = SysCpuTestAndSet(p->pAddress, p->ulBit); }
void syscputestandreset(syscputestandreset_struct* p) {
    p->SysCpuTestAndReset = SysCpuTestAndReset(p->pAddress, p->ulBit);
}
void syscpucalliecfuncwithparams(syscpucalliecfuncwithparams_struct* p) {
    // The record holds the address of a word containing the code address, hence the extra
    // dereference. This test covers the outer pointer; a null code address inside the word is
    // refused by the called function.
    if (p->ppfIecFunction == nullptr) {
        p->SysCpuCallIecFuncWithParams = ERR_PARAMETER;
        return;
    }
    p->SysCpuCallIecFuncWithParams = SysCpuCallIecFuncWithParams(*p->ppfIecFunction, p->pParams, p->ulSize);
}
void syscpuatomiccompareandswap(syscpuatomiccompareandswap_struct* p) {
    p->SysCpuAtomicCompareAndSwap = SysCpuAtomicCompareAndSwap(p->pAddress, p->pxValue, p->pxCompare, p->usSize);
}
// Two outputs: the new value goes into the record, the status through the pResult pointer that the
// record carries.
void syscpuatomicadd64(syscpuatomicadd64_struct* p) {
    p->SysCpuAtomicAdd64 = SysCpuAtomicAdd64(p->pValue, p->llAdd, p->pResult);
}
void syscpuatomicadd(syscpuatomicadd_struct* p) {
    p->SysCpuAtomicAdd = SysCpuAtomicAdd(p->pValue, p->nAdd, p->pResult);
}

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Component frame

namespace {

// IEC code's view: functions taking one record pointer. A new wrapper needs a row here to be
// registered, and RTS_EXPORT_END must remain the last row.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(syscpudebughandler, 0, 0),
    RTS_EXPORT_ROW(syscputestandsetbit, 0x6A76133F, 0x03050D00),
    RTS_EXPORT_ROW(syscputestandset, 0, 0x03050500),
    RTS_EXPORT_ROW(syscputestandreset, 0, 0x03050500),
    RTS_EXPORT_ROW(syscpucalliecfuncwithparams, 0, 0x03050500),
    RTS_EXPORT_ROW(syscpuatomiccompareandswap, 0xCBB4ED00, 0x03050D00),
    RTS_EXPORT_ROW(syscpuatomicadd64, 0xA535E8A0, 0x03050D00),
    RTS_EXPORT_ROW(syscpuatomicadd, 0x414E4706, 0x03050D00),
    RTS_EXPORT_END,
};

// Functions for other native components, called with ordinary arguments instead of a record.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysCpuCallIecFuncWithParams, 0, 0),
    RTS_EXPORT_ROW(SysCpuGetBreakpointCode, 0, 0),
    RTS_EXPORT_ROW(SysCpuWriteCode, 0, 0),
    RTS_EXPORT_ROW(SysCpuFlushInstructionCache, 0, 0),
    RTS_EXPORT_ROW(SysCpuGetContext, 0, 0),
    RTS_EXPORT_ROW(SysCpuGetCallstackEntry, 0, 0),
    RTS_EXPORT_ROW(SysCpuGetCallstackEntry2, 0, 0),
    RTS_EXPORT_ROW(SysCpuGetCallstackEntry3, 0, 0),
    RTS_EXPORT_ROW(SysCpuSearchOnStack_, 0, 0),
    RTS_EXPORT_ROW(SysCpuGetInstancePointer, 0, 0),
    RTS_EXPORT_ROW(SysCpuGetMonitoringBase, 0, 0),
    RTS_EXPORT_ROW(SysCpuSetRegisterValue, 0, 0),
    RTS_EXPORT_ROW(SysCpuTestAndSetBit, 0, 0),
    RTS_EXPORT_ROW(SysCpuTestAndSet, 0, 0),
    RTS_EXPORT_ROW(SysCpuTestAndReset, 0, 0),
    RTS_EXPORT_ROW(SysCpuAtomicAdd, 0, 0),
    RTS_EXPORT_ROW(SysCpuAtomicCompareAndSwap, 0, 0),
    RTS_EXPORT_ROW(SysCpuAtomicAdd64, 0, 0),
    RTS_EXPORT_ROW(SysCpuReadInt64, 0, 0),
    RTS_EXPORT_ROW(SysCpuReadReal64, 0, 0),
    RTS_EXPORT_ROW(SysCpuWriteInt64, 0, 0),
    RTS_EXPORT_ROW(SysCpuWriteReal64, 0, 0),
    RTS_EXPORT_ROW(SysCpuWriteValueAtomic, 0, 0),
    RTS_EXPORT_ROW(SysCpuReadValueAtomic, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysCpuHandling; }

// The interrupt lock of the runtime stands on the bit operation: without it the import fails.
RTS_RESULT ImportFunctions() {
    // Repeated on each import pass, so that a handler whose component appeared since the last pass
    // replaces the default one.
    syscpu::BindDebugHandler();
    alignas(4) RTS_UI8 probe[4] = {0, 0, 0, 0};
    if (SysCpuTestAndSetBit(&probe[0], 1, 0, 1) == ERR_NOT_SUPPORTED) {
        LogAdd(STD_LOGGER, CMPID_SysCpuHandling, LOG_ERROR, 1, 0,
               "Import of ApiFunction <api>SysIntEnableAll</api> failed\n");
        LogAdd(STD_LOGGER, CMPID_SysCpuHandling, LOG_ERROR, 1, 0,
               "Import of ApiFunction <api>SysIntDisableAll</api> failed\n");
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    // The handle test keeps a repeated CH_INIT3 from registering the callback twice. After a
    // failed attempt the handle is still invalid, so a later CH_INIT3 tries again.
    if (ulHook == CH_INIT3 && s_hCodeLoaded == RTS_INVALID_HANDLE) {
        // Without an application manager no code is loaded: the style stays plain.
        RTS_RESULT result = ERR_OK;
        RTS_HANDLE hEvent = EventOpen(SYSCPU_EVT_CODE_LOADED, SYSCPU_CMPID_APP, &result);
        if (hEvent != RTS_INVALID_HANDLE && result == ERR_OK &&
            EventRegisterCallbackFunction(hEvent, SysCpuDetectIecFrameLayout, 0) == ERR_OK) {
            s_hCodeLoaded = hEvent;
        }
    }
    // The hook reports success even when the event could not be opened, so the event stays
    // optional for start-up.
    return ERR_OK;
}

}  // namespace

extern "C" RTS_RESULT SysCpuHandling__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_SysCpuHandling, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
