// The processor and operating-system half: taking the current context and searching a stack.
#include "SysCpuHandlingInternal.h"

#include "PalMem.h"
#include "SysTaskItf.h"

using syscpu::kWordSize;

namespace {

// A search that starts at the SP of the context that a task's last exception stored runs
// downwards (towards lower addresses) and uses that context up.
bool TakeTaskStartContext(void* pStart) {
    RTS_RESULT result = ERR_FAILED;
    for (SysTaskHandle hTask = SysTaskGetFirst(&result);
         result == ERR_OK && hTask != nullptr && hTask != RTS_INVALID_HANDLE; hTask = SysTaskGetNext(hTask, &result)) {
        SysTaskInfo* pInfo = nullptr;
        if (SysTaskGetInfo(hTask, &pInfo) == ERR_OK && pInfo != nullptr &&
            pInfo->exceptionContext.SP == reinterpret_cast<RTS_UINTPTR>(pStart)) {
            pInfo->exceptionContext = SysCpuContext{};
            return true;
        }
    }
    return false;
}

RTS_UINTPTR PageOf(RTS_UINTPTR address) { return address & ~(static_cast<RTS_UINTPTR>(pal::PageSize()) - 1); }

}  // namespace

__attribute__((noinline)) RTS_RESULT SysCpuGetContext(SysCpuContext* pContext) {
    if (pContext == nullptr) return ERR_PARAMETER;
    RTS_UINTPTR ip = 0;
    RTS_UINTPTR sp = 0;
#if defined(__x86_64__)
    __asm__ volatile("lea 0(%%rip), %0" : "=r"(ip));
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    __asm__ volatile("adr %0, ." : "=r"(ip));
    __asm__ volatile("mov %0, sp" : "=r"(sp));
#else
#error "SysCpuGetContext: no context capture for this processor"
#endif
    // This routine's own frame is gone once it returns: report the caller's frame, whose
    // pointer the frame record of this routine holds.
    const void* ownFrame = __builtin_frame_address(0);
    const RTS_UINTPTR bp = ownFrame != nullptr ? syscpu::ReadRawWord(reinterpret_cast<RTS_UINTPTR>(ownFrame)) : 0;
    pContext->IP = ip;
    pContext->BP = bp;
    pContext->SP = sp;
    return (ip != 0 && bp != 0 && sp != 0) ? ERR_OK : ERR_FAILED;
}

void* SysCpuSearchOnStack_(void* pStart, RTS_UI32 ulPattern, RTS_RESULT* pResult) {
    const bool downwards = pStart != nullptr && TakeTaskStartContext(pStart);
    RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pStart);
    // Readability holds per page: one kernel query per page, not per word.
    RTS_UINTPTR checkedBegin = 1;
    RTS_UINTPTR checkedEnd = 0;
    for (;;) {
        if (address == 0 || address > UINTPTR_MAX - kWordSize) break;
        if (address < checkedBegin || address + kWordSize > checkedEnd) {
            if (!pal::IsReadable(reinterpret_cast<const void*>(address), kWordSize)) break;
            checkedBegin = PageOf(address);
            const RTS_UINTPTR lastPage = PageOf(address + kWordSize - 1);
            checkedEnd = lastPage + pal::PageSize();
            if (checkedEnd == 0) checkedEnd = UINTPTR_MAX;  // the top page of the address space
        }
        if (static_cast<RTS_UI32>(syscpu::ReadRawWord(address)) == ulPattern) {
            RtsSetResult(pResult, ERR_OK);
            return reinterpret_cast<void*>(address);
        }
        if (downwards) {
            if (address < kWordSize) break;
            address -= kWordSize;
        } else {
            address += kWordSize;
        }
    }
    RtsSetResult(pResult, ERR_NO_MEMORY);
    return nullptr;
}
