// Breakpoints of the processor: the jump to the debug entry at the start of a code area, the
// breakpoint instruction, writing either into running code, and the debug entry itself.
#include "SysCpuHandlingInternal.h"

#include "CmpLogItf.h"
#include "PalCode.h"
#include "PalMem.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

std::atomic<bool> s_unhandledLogged{false};

// Without the breakpoint component nobody knows what the breakpoint replaced: the code stands
// at the breakpoint, and the task's watchdog ends it.
RTS_UINTPTR DebugEntryUnhandled(RTS_UINTPTR ulIP, RTS_UINTPTR, RTS_UINTPTR) {
    if (!s_unhandledLogged.exchange(true)) {
        LogAdd(STD_LOGGER, CMPID_SysCpuHandling, LOG_ERROR, ERR_NOT_SUPPORTED, 0,
               "Debug entry reached without a breakpoint handler: the code stays at <address>0x%llx</address>",
               static_cast<unsigned long long>(ulIP));
    }
    return ulIP;
}

}  // namespace

// What the debug entry reads; written before the first breakpoint can exist.
extern "C" {
__attribute__((visibility("hidden"))) PF_SYSCPU_DEBUG_HANDLER syscpu_debug_handler = DebugEntryUnhandled;
#if defined(__x86_64__)
// Bytes of the save area of the floating-point and vector state, and how it is saved: XSAVE with
// the mask (x87, SSE, AVX and AVX-512 state as far as the system enables them), else FXSAVE.
__attribute__((visibility("hidden"))) RTS_UI64 syscpu_fpstate_bytes = 512;
__attribute__((visibility("hidden"))) RTS_UI64 syscpu_xsave_mask = 0;
__attribute__((visibility("hidden"))) RTS_UI32 syscpu_use_xsave = 0;
// The control word the handler runs with (all exceptions masked, round to nearest).
__attribute__((visibility("hidden"))) RTS_UI32 syscpu_default_mxcsr = 0x1F80;
#endif
}

#if defined(__x86_64__)

// The breakpoint's call left its return address (the instruction behind the 5-byte call) on the
// stack. Saved block at rbx: r15 r14 r13 r12 r11 r10 r9 r8 rdi rsi rbp rbx rdx rcx rax flags,
// then the return address (word 16); the interrupted stack pointer is the address of word 17.
// The return address is replaced by where the handler lets the code continue, so that the
// final ret lands there with the stack pointer exactly as the interrupted code had it.
__asm__(R"(
    .text
    .globl syscpudebughandler
    .type syscpudebughandler, @function
    .p2align 4
syscpudebughandler:
    pushfq
    push %rax
    push %rcx
    push %rdx
    push %rbx
    push %rbp
    push %rsi
    push %rdi
    push %r8
    push %r9
    push %r10
    push %r11
    push %r12
    push %r13
    push %r14
    push %r15
    mov %rsp, %rbx
    cld
    sub syscpu_fpstate_bytes(%rip), %rsp
    and $-64, %rsp
    cmpl $0, syscpu_use_xsave(%rip)
    je 1f
    movq $0, 512(%rsp)
    movq $0, 520(%rsp)
    movq $0, 528(%rsp)
    movq $0, 536(%rsp)
    movq $0, 544(%rsp)
    movq $0, 552(%rsp)
    movq $0, 560(%rsp)
    movq $0, 568(%rsp)
    mov syscpu_xsave_mask(%rip), %eax
    mov syscpu_xsave_mask+4(%rip), %edx
    xsave64 (%rsp)
    jmp 2f
1:
    fxsave64 (%rsp)
2:
    ldmxcsr syscpu_default_mxcsr(%rip)
    fninit
    mov 128(%rbx), %rdi
    sub $5, %rdi
    lea 136(%rbx), %rsi
    mov 80(%rbx), %rdx
    call *syscpu_debug_handler(%rip)
    mov %rax, 128(%rbx)
    cmpl $0, syscpu_use_xsave(%rip)
    je 3f
    mov syscpu_xsave_mask(%rip), %eax
    mov syscpu_xsave_mask+4(%rip), %edx
    xrstor64 (%rsp)
    jmp 4f
3:
    fxrstor64 (%rsp)
4:
    mov %rbx, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %r11
    pop %r10
    pop %r9
    pop %r8
    pop %rdi
    pop %rsi
    pop %rbp
    pop %rbx
    pop %rdx
    pop %rcx
    pop %rax
    popfq
    ret
    .size syscpudebughandler, .-syscpudebughandler
)");

namespace {

RTS_UI64 ReadXcr0() {
    RTS_UI32 low = 0;
    RTS_UI32 high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return static_cast<RTS_UI64>(high) << 32 | low;
}

// The state components the entry saves: x87, SSE, AVX, MPX and AVX-512 (bits 0-7), as far as the
// operating system enables them. Later components (tiles) need a permission IEC code never asks for.
constexpr RTS_UI64 kSavedComponents = 0xFF;

bool PrepareDebugEntry() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0 && (ecx & bit_XSAVE) != 0;
    if (!osxsave || __get_cpuid_max(0, nullptr) < 0xD) return false;
    const RTS_UI64 mask = ReadXcr0() & kSavedComponents;
    // The legacy region and the header, then every component at its standard offset.
    RTS_UI64 bytes = 576;
    for (unsigned component = 2; component < 8; ++component) {
        if ((mask & (RTS_UI64{1} << component)) == 0) continue;
        __cpuid_count(0xD, component, eax, ebx, ecx, edx);
        if (static_cast<RTS_UI64>(ebx) + eax > bytes) bytes = static_cast<RTS_UI64>(ebx) + eax;
    }
    syscpu_fpstate_bytes = (bytes + 63) & ~RTS_UI64{63};
    syscpu_xsave_mask = mask;
    syscpu_use_xsave = 1;
    return true;
}

[[maybe_unused]] const bool s_entryPrepared = PrepareDebugEntry();

}  // namespace

#else

// No debug entry on this processor: nothing patches code that could reach it.
extern "C" void syscpudebughandler(void) { DebugEntryUnhandled(0, 0, 0); }

#endif

namespace syscpu {

void BindDebugHandler() {
    auto handler = reinterpret_cast<PF_SYSCPU_DEBUG_HANDLER>(ResolveOptional("AppDebugHandler"));
    __atomic_store_n(&syscpu_debug_handler, handler != nullptr ? handler : &DebugEntryUnhandled, __ATOMIC_RELEASE);
}

}  // namespace syscpu

RTS_UI32 SysCpuBranchWithLink(RTS_UINTPTR fromAddress, RTS_UINTPTR toAddress) {
    // The offset counts words from the instruction's address + 8 (the ARM pipeline).
    const RTS_I64 offset = static_cast<RTS_I64>(toAddress - fromAddress - 8);
    return SYSCPU_INSTR_BL | (static_cast<RTS_UI32>(offset >> 2) & 0x00FFFFFFu);
}

RTS_RESULT SysCpuGetBreakpointCode(void* pStub, void* pCodeAddress, void* pCode, RTS_UI32* pulLength) {
    if (pStub == nullptr || pCodeAddress == nullptr || pCode == nullptr || pulLength == nullptr) return ERR_PARAMETER;
    *pulLength = 0;
    const RTS_UINTPTR stub = reinterpret_cast<RTS_UINTPTR>(pStub);
    const RTS_UINTPTR site = reinterpret_cast<RTS_UINTPTR>(pCodeAddress);
    const RTS_UINTPTR entry = reinterpret_cast<RTS_UINTPTR>(&syscpudebughandler);
#if defined(__x86_64__)
    if (site < stub + SYSCPU_X86_BREAKPOINT_STUB_SIZE && site + SYSCPU_X86_BREAKPOINT_CODE_SIZE > stub) {
        return ERR_PARAMETER;
    }
    // The call's displacement counts from the instruction behind it.
    const RTS_I64 displacement =
        static_cast<RTS_I64>(stub) - static_cast<RTS_I64>(site + SYSCPU_X86_BREAKPOINT_CODE_SIZE);
    if (displacement < INT32_MIN || displacement > INT32_MAX) return ERR_PARAMETER;
    RTS_UI8 jump[SYSCPU_X86_BREAKPOINT_STUB_SIZE];
    memcpy(jump, SYSCPU_X86_JMP_RIP, sizeof(SYSCPU_X86_JMP_RIP));
    memcpy(jump + sizeof(SYSCPU_X86_JMP_RIP), &entry, sizeof(entry));
    // The two bytes behind the address are never executed: traps.
    jump[14] = 0xCC;
    jump[15] = 0xCC;
    pal::PatchCode(pStub, jump, sizeof(jump));
    const RTS_I32 rel = static_cast<RTS_I32>(displacement);
    auto* code = static_cast<RTS_UI8*>(pCode);
    code[0] = SYSCPU_X86_CALL_REL32;
    memcpy(code + 1, &rel, sizeof(rel));
    *pulLength = SYSCPU_X86_BREAKPOINT_CODE_SIZE;
    return ERR_OK;
#elif defined(__arm__)
    if (site < stub + SYSCPU_ARM_BREAKPOINT_STUB_SIZE && site + SYSCPU_ARM_BREAKPOINT_CODE_SIZE > stub) {
        return ERR_PARAMETER;
    }
    const RTS_UI32 ldr = SYSCPU_INSTR_LDR_PC_PC;
    const RTS_UI32 entry32 = static_cast<RTS_UI32>(entry);
    RTS_UI8 words[SYSCPU_ARM_BREAKPOINT_STUB_SIZE];
    memcpy(words, pStub, sizeof(words));
    memcpy(words, &ldr, 4);
    memcpy(words + 8, &entry32, 4);
    pal::PatchCode(pStub, words, sizeof(words));
    const RTS_UI32 code = SysCpuBranchWithLink(site, stub);
    memcpy(pCode, &code, 4);
    *pulLength = SYSCPU_ARM_BREAKPOINT_CODE_SIZE;
    return ERR_OK;
#else
    (void)stub;
    (void)site;
    (void)entry;
    return ERR_NOT_SUPPORTED;
#endif
}

RTS_RESULT SysCpuWriteCode(void* pDest, const void* pSrc, RTS_UI32 ulSize) {
    if (pDest == nullptr || pSrc == nullptr) return ERR_PARAMETER;
    pal::PatchCode(pDest, pSrc, ulSize);
    return ERR_OK;
}
