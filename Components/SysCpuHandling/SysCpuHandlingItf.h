// Everything that depends on the processor: entering compiled IEC code with a parameter record,
// the processor context and call-stack walks, the breakpoint encoding of the device's code, and
// the atomic operations that the runtime and the IEC code share.
//
// On this host downloaded code is compiled for the machine the runtime runs on: an IEC function
// is an extern "C" function that takes one pointer to its parameter record. Stack words and frame
// records are pointer-sized. The frame styles and the branch-with-link encoding below describe
// code of the device's 32-bit ARM instruction set: they are recognised and produced as data, and
// act only where the runtime itself runs on 32-bit ARM.
//
// Breakpoints on x86-64: the first 16 bytes of every code area hold a jump to the debug entry
// (jmp *0(%rip) and the entry's 8-byte address); a breakpoint is a 5-byte call (E8 rel32) to the
// area start written over a 5-byte instruction of the code. The debug entry saves every register,
// the flags and the whole floating-point and vector state, calls the breakpoint component's
// AppDebugHandler with (address of the call, stack pointer, frame pointer) of the interrupted
// code, restores everything and continues at the address the handler answered. Code that may be
// patched is compiled without a red zone (the call pushes below the stack pointer) and without
// shadow stacks (the entry does not return behind the call). Frames are rbp chains: [rbp] the
// caller's rbp, [rbp + 8] the return address, and the frame's instance pointer in the word below
// the frame record, [rbp - 8].
#pragma once

#include "CmpEventMgrItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysCpuHandling = 257;
inline constexpr RTS_UI32 CMP_VERSION_SysCpuHandling = RTS_CMP_VERSION;

// Where a piece of code stands: instruction address, frame pointer, stack pointer.
// Pointer-sized on every host (runtime code and stacks lie anywhere in a 64-bit process).
struct SysCpuContext {
    RTS_UINTPTR IP;
    RTS_UINTPTR BP;
    RTS_UINTPTR SP;
};

// An IEC function as the runtime enters it.
typedef void (*PF_SYSCPU_IEC_FUNCTION)(void* pParams);

// Frame styles of downloaded code (one process-wide value, set for each loaded code block).
inline constexpr RTS_UI32 SYSCPU_FRAME_STYLE_PLAIN = 0;
inline constexpr RTS_UI32 SYSCPU_FRAME_STYLE_STANDARD = 1;   // push {r10, lr}; mov lr, r7
inline constexpr RTS_UI32 SYSCPU_FRAME_STYLE_REENTRANT = 2;  // push {r7, lr}
inline constexpr RTS_UI32 SYSCPU_INSTR_PUSH_R7_LR = 0xE92D4080u;
inline constexpr RTS_UI32 SYSCPU_INSTR_PUSH_R10_LR = 0xE92D4400u;
inline constexpr RTS_UI32 SYSCPU_INSTR_MOV_LR_R7 = 0xE1A0E007u;

// Breakpoints of 32-bit ARM code: a 12-byte stub (ldr pc, [pc]; unused word; address of the
// debug entry) and a branch-with-link from the patched instruction to the stub.
inline constexpr RTS_UI32 SYSCPU_INSTR_LDR_PC_PC = 0xE59FF000u;
inline constexpr RTS_UI32 SYSCPU_INSTR_BL = 0xEB000000u;
inline constexpr RTS_UI32 SYSCPU_ARM_BREAKPOINT_STUB_SIZE = 12;
inline constexpr RTS_UI32 SYSCPU_ARM_BREAKPOINT_CODE_SIZE = 4;

// Breakpoints of x86-64 code: the jump at the area start and the call over the instruction.
inline constexpr RTS_UI8 SYSCPU_X86_JMP_RIP[6] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};  // jmp *0(%rip)
inline constexpr RTS_UI8 SYSCPU_X86_CALL_REL32 = 0xE8;
inline constexpr RTS_UI32 SYSCPU_X86_BREAKPOINT_STUB_SIZE = 16;
inline constexpr RTS_UI32 SYSCPU_X86_BREAKPOINT_CODE_SIZE = 5;

// This host's: the room the jump takes at the start of a code area (no breakpoint may lie
// there) and the length of a breakpoint instruction.
#if defined(__arm__)
inline constexpr RTS_UI32 SYSCPU_BREAKPOINT_STUB_SIZE = SYSCPU_ARM_BREAKPOINT_STUB_SIZE;
inline constexpr RTS_UI32 SYSCPU_BREAKPOINT_CODE_SIZE = SYSCPU_ARM_BREAKPOINT_CODE_SIZE;
#else
inline constexpr RTS_UI32 SYSCPU_BREAKPOINT_STUB_SIZE = SYSCPU_X86_BREAKPOINT_STUB_SIZE;
inline constexpr RTS_UI32 SYSCPU_BREAKPOINT_CODE_SIZE = SYSCPU_X86_BREAKPOINT_CODE_SIZE;
#endif

// The word that IEC code leaves on its stack before it calls the runtime; the frame pointer of
// that IEC code lies in the stack word after it.
inline constexpr RTS_UI32 SYSCPU_IEC_STACK_MARKER = 0xCDE1F2CDu;

// The application manager's "code loaded" event that carries each loaded code block.
inline constexpr RTS_UI32 SYSCPU_CMPID_APP = 2;
inline constexpr RTS_UI32 SYSCPU_EVT_CODE_LOADED = 0x1002D;
inline constexpr RTS_UI16 SYSCPU_EVTPARAMID_CODE_LOADED = 1;
struct SysCpuCodeLoadedParam {
    void* pApplication;
    const void* pCode;  // first word of the loaded code
};

// ---------------------------------------------------------------------------------------------
// Entering IEC code

// Calls the function with a copy of its record (8-aligned, on the caller's stack) and copies the
// record back afterwards. ERR_PARAMETER for a null function or a null record with a size above 0.
RTS_RESULT SysCpuCallIecFuncWithParams(RTS_VOID_FCTPTR pfIecFunction, void* pParams, RTS_UI32 ulSize);

// Frame style of a 32-bit ARM code block: 2, 1 or 0 (also when its words cannot be read).
RTS_UI32 SysCpuFrameStyleOfCode(const void* pCode);
// Callback of the "code loaded" event: takes the style of the loaded block as the process's style
// where the runtime runs on 32-bit ARM. Code of other processors has one frame layout: the style
// stays 0.
void SysCpuDetectIecFrameLayout(EventParameter* pEventParam);

// The jump to the debug entry at pStub (the start of the code area that holds pCodeAddress),
// written when it is not there yet, and the breakpoint instruction for pCodeAddress in pCode
// (room for 8 bytes) with its length in pulLength: on x86-64 the 5-byte call to pStub, on
// 32-bit ARM the branch-with-link word. ERR_PARAMETER for null pointers, for an instruction that
// would overlap the jump or lie out of the call's reach; ERR_NOT_SUPPORTED on a processor
// without a debug entry (AArch64), with pulLength 0.
RTS_RESULT SysCpuGetBreakpointCode(void* pStub, void* pCodeAddress, void* pCode, RTS_UI32* pulLength);
// The 32-bit ARM branch-with-link word from a code address to a target address.
RTS_UI32 SysCpuBranchWithLink(RTS_UINTPTR fromAddress, RTS_UINTPTR toAddress);

// Writes ulSize bytes of instructions into code that tasks may be executing (a breakpoint, or
// the instruction it replaced): a task never executes them half written; a task that reaches
// them meanwhile waits until they are whole. Flushes the instruction cache. ERR_PARAMETER for
// null pointers.
RTS_RESULT SysCpuWriteCode(void* pDest, const void* pSrc, RTS_UI32 ulSize);

// Makes freshly written code visible to the processor; ERR_OK.
RTS_RESULT SysCpuFlushInstructionCache(void* pAddress, RTS_UI32 ulSize);

// ---------------------------------------------------------------------------------------------
// Context and call stacks

// IP inside this routine, BP the caller's frame pointer, SP the stack pointer at that moment.
// ERR_OK when all three are non-zero, ERR_FAILED otherwise, ERR_PARAMETER for null.
RTS_RESULT SysCpuGetContext(SysCpuContext* pContext);
// One step along the frame-record chain: the return address of the frame at *ppBP, and *ppBP
// becomes the caller's frame. ERR_FAILED (with *ppBP null) when the frame cannot be read.
RTS_RESULT SysCpuGetCallstackEntry(void** ppBP, void** ppReturn);
RTS_RESULT SysCpuGetCallstackEntry2(RTS_I32 bFrameChain, void** ppBP, void** ppReturn);
// bFrameChain non-zero: one chain step from the context's BP. Zero: finds the IEC caller of
// runtime code through the stack marker; the context's SP and BP move to the marker.
RTS_RESULT SysCpuGetCallstackEntry3(RTS_I32 bFrameChain, SysCpuContext* pContext, void** ppReturn);
// Address of the first stack word from pStart on whose low 32 bits equal ulPattern; null with
// ERR_NO_MEMORY when unreadable memory comes first.
void* SysCpuSearchOnStack_(void* pStart, RTS_UI32 ulPattern, RTS_RESULT* pResult);
// Instance pointer of the frame at *ppBP: on x86-64 the word below the frame record; elsewhere
// word 2 of the frame record (word 3 in frame style 2).
RTS_RESULT SysCpuGetInstancePointer(void** ppBP, void** ppInstance);
// No monitoring base on this target: 0.
RTS_UINTPTR SysCpuGetMonitoringBase(RTS_UINTPTR ulArgument);
RTS_RESULT SysCpuSetRegisterValue(RTS_UINTPTR* pRegisters, RTS_UI32 ulIndex, RTS_UINTPTR value);

// ---------------------------------------------------------------------------------------------
// Atomic operations
//
// 8-byte operations are real atomics on this host (both x86-64 and AArch64 have an 8-byte
// compare-and-swap); they need an 8-aligned address (ERR_ALIGNMENT otherwise).

// Sets (bSet non-zero) or clears bit ulBit of the 1, 2 or 4-byte value at pAddress atomically.
// ERR_OK done, ERR_FAILED the bit already was in that state, ERR_PARAMETER for bad arguments.
RTS_RESULT SysCpuTestAndSetBit(void* pAddress, RTS_UI32 ulSize, RTS_UI32 ulBit, RTS_BOOL bSet);
RTS_RESULT SysCpuTestAndSet(RTS_UI32* pAddress, RTS_UI32 ulBit);
RTS_RESULT SysCpuTestAndReset(RTS_UI32* pAddress, RTS_UI32 ulBit);
// Adds atomically and returns the new value.
RTS_I32 SysCpuAtomicAdd(RTS_I32* pValue, RTS_I32 nAdd, RTS_RESULT* pResult);
// Size 4 or 8: writes *pxValue if the value equals *pxCompare. ERR_OK swapped, ERR_FAILED not.
RTS_RESULT SysCpuAtomicCompareAndSwap(void* pAddress, const void* pxValue, const void* pxCompare, RTS_UI8 usSize);
RTS_I64 SysCpuAtomicAdd64(RTS_I64* pValue, RTS_I64 llAdd, RTS_RESULT* pResult);
RTS_I64 SysCpuReadInt64(const RTS_I64* pAddress, RTS_RESULT* pResult);
RTS_REAL64 SysCpuReadReal64(const RTS_REAL64* pAddress, RTS_RESULT* pResult);
RTS_RESULT SysCpuWriteInt64(RTS_I64* pAddress, RTS_I64 value);
RTS_RESULT SysCpuWriteReal64(RTS_REAL64* pAddress, RTS_REAL64 value);
// One store to pDest (aligned to ulSize) of the 1, 2, 4 or 8-byte value at pSrc (any alignment).
RTS_RESULT SysCpuWriteValueAtomic(void* pDest, const void* pSrc, RTS_UI32 ulSize);
// One load from pSrc (aligned to ulSize) into pDest (any alignment).
RTS_RESULT SysCpuReadValueAtomic(const void* pSrc, void* pDest, RTS_UI32 ulSize);

// ---------------------------------------------------------------------------------------------
// IEC parameter records (host ABI, result in the last field)

struct syscputestandsetbit_struct {
    void* pAddress;
    RTS_UI32 ulSize;
    RTS_UI32 ulBit;
    RTS_BOOL bSet;
    RTS_RESULT SysCpuTestAndSetBit;
};
struct syscputestandset_struct {
    RTS_UI32* pAddress;
    RTS_UI32 ulBit;
    RTS_RESULT SysCpuTestAndSet;
};
struct syscputestandreset_struct {
    RTS_UI32* pAddress;
    RTS_UI32 ulBit;
    RTS_RESULT SysCpuTestAndReset;
};
struct syscpucalliecfuncwithparams_struct {
    RTS_VOID_FCTPTR* ppfIecFunction;  // address of a word holding the function's code address
    void* pParams;
    RTS_UI32 ulSize;
    RTS_RESULT SysCpuCallIecFuncWithParams;
};
struct syscpuatomiccompareandswap_struct {
    void* pAddress;
    const void* pxValue;
    const void* pxCompare;
    RTS_UI8 usSize;
    RTS_RESULT SysCpuAtomicCompareAndSwap;
};
struct syscpuatomicadd64_struct {
    RTS_I64* pValue;
    RTS_I64 llAdd;
    RTS_RESULT* pResult;
    RTS_I64 SysCpuAtomicAdd64;
};
struct syscpuatomicadd_struct {
    RTS_I32* pValue;
    RTS_I32 nAdd;
    RTS_RESULT* pResult;
    RTS_I32 SysCpuAtomicAdd;
};
static_assert(offsetof(syscpuatomicadd64_struct, llAdd) % 8 == 0);
static_assert(offsetof(syscpuatomicadd64_struct, SysCpuAtomicAdd64) % 8 == 0);

// The breakpoint component's handler that the debug entry calls (AppDebugHandler): the
// breakpoint's address, the interrupted code's stack and frame pointer; it answers where the
// code continues.
typedef RTS_UINTPTR (*PF_SYSCPU_DEBUG_HANDLER)(RTS_UINTPTR ulIP, RTS_UINTPTR ulSP, RTS_UINTPTR ulBP);

extern "C" {
// The debug entry that the jump at the start of a code area leads to. Not a function to call:
// it expects the return address of a breakpoint's call on the stack.
void syscpudebughandler(void);
void syscputestandsetbit(syscputestandsetbit_struct* p);
void syscputestandset(syscputestandset_struct* p);
void syscputestandreset(syscputestandreset_struct* p);
void syscpucalliecfuncwithparams(syscpucalliecfuncwithparams_struct* p);
void syscpuatomiccompareandswap(syscpuatomiccompareandswap_struct* p);
void syscpuatomicadd64(syscpuatomicadd64_struct* p);
void syscpuatomicadd(syscpuatomicadd_struct* p);

RTS_RESULT SysCpuHandling__Entry(ComponentEntryRecord* pRecord);
}
