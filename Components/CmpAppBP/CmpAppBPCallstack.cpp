// Call stacks of IEC tasks in the application's terms: every frame as the area and offset of its
// code position and of the function-block instance it works on. The frame chain is walked by
// the processor layer, which reads no frame it cannot read.
#include "CmpAppBPInternal.h"

#include "SysCpuHandlingItf.h"
#include "SysMemItf.h"

using namespace appbp;

namespace {

bool Translate(ApplicationRecord* pApp, RTS_UINTPTR address, RTS_UI16* pusArea, RTS_UI32* pulOffset) {
    return address != 0 &&
           AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(address), pusArea, pulOffset) == ERR_OK;
}

// The instance of the frame at the context's BP into the entry (0 when it lies outside the
// application); false when the frame has no readable instance slot.
bool ReadInstance(ApplicationRecord* pApp, SysCpuContext* pContext, AppBPCallstackEntry* pEntry) {
    void* frame = reinterpret_cast<void*>(pContext->BP);
    void* instance = nullptr;
    if (SysCpuGetInstancePointer(&frame, &instance) != ERR_OK) return false;
    if (!Translate(pApp, reinterpret_cast<RTS_UINTPTR>(instance), &pEntry->InstanceArea, &pEntry->InstanceOffset)) {
        pEntry->InstanceArea = 0;
        pEntry->InstanceOffset = 0;
    }
    return true;
}

// Copies the context saved at the exception of a task that has one; stops the walk there. A
// visualisation task's exception stopped only that task, never its application.
RTS_BOOL CopyExceptionContext(IecTask* p, void* pContext) {
    if (!IecTaskHasFlag(p, IECTASK_FLAG_EXCEPTION) || IecTaskHasFlag(p, IECTASK_FLAG_VISU)) return 0;
    *static_cast<IecTaskContext*>(pContext) = p->Context;
    return 1;
}

// The context of the task asked for; for -1 that of the halted task, else that of the task of
// this application whose exception stopped it (false: none). The task layer's own -1 names the
// first such task of any application: with two applications stopped by exceptions, one of them
// was given the other's place.
bool ContextOf(ApplicationRecord* pApp, RTS_HANDLE hTask, IecTaskContext* pContext) {
    IecTask* task = static_cast<IecTask*>(hTask);
    if (hTask == RTS_INVALID_HANDLE) {
        task = static_cast<IecTask*>(pApp->hHaltedTask);
        if (task == RTS_INVALID_HANDLE || task == nullptr) {
            if (AppGetState(pApp, nullptr) != AS_STOP || (AppGetOperatingState(pApp, nullptr) & OS_EXCEPTION) == 0) {
                return false;
            }
            // The context saved at the exception is copied under the task list's lock: once the
            // look returns, a deletion of the task may give its record back at once.
            IecTask* t = IecTaskFind(pApp, CopyExceptionContext, pContext, nullptr);
            return t != static_cast<IecTask*>(RTS_INVALID_HANDLE) && pContext->IP != 0;
        }
    }
    return IecTaskGetContext(task, pContext) == ERR_OK && pContext->IP != 0;
}

}  // namespace

RTS_RESULT AppBPGetFirstCallstackEntry2(ApplicationRecord* pApp, RTS_HANDLE hTask, SysCpuContext* pContext,
                                        AppBPCallstackEntry* pEntry) {
    if (pApp == nullptr || pEntry == nullptr) return ERR_PARAMETER;
    SysCpuContext local{};
    SysCpuContext* context = pContext != nullptr ? pContext : &local;
    context->BP = 0;
    *pEntry = AppBPCallstackEntry{};
    // Without a halted task, -1 asks for the task whose exception stopped the application.
    IecTaskContext task{};
    if (!ContextOf(pApp, hTask, &task)) return ERR_FAILED;
    *context = SysCpuContext{task.IP, task.BP, task.SP};
    if (!Translate(pApp, context->IP, &pEntry->CodeArea, &pEntry->CodeOffset)) {
        // The task stands in a runtime function: its IEC caller is the first frame.
        return AppBPGetNextCallstackEntry2(pApp, 0, context, pEntry);
    }
    if (context->BP == 0) return ERR_FAILED;
    return ReadInstance(pApp, context, pEntry) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT AppBPGetFirstCallstackEntry(ApplicationRecord* pApp, SysCpuContext* pContext, AppBPCallstackEntry* pEntry) {
    return AppBPGetFirstCallstackEntry2(pApp, RTS_INVALID_HANDLE, pContext, pEntry);
}

RTS_RESULT AppBPGetNextCallstackEntry2(ApplicationRecord* pApp, RTS_UI32 bOneFrame, SysCpuContext* pContext,
                                       AppBPCallstackEntry* pEntry) {
    if (pApp == nullptr || pContext == nullptr || pEntry == nullptr) return ERR_PARAMETER;
    *pEntry = AppBPCallstackEntry{};
    void* returnAddress = nullptr;
    RTS_RESULT step = ERR_OK;
    if (bOneFrame != 0) {
        void* frame = reinterpret_cast<void*>(pContext->BP);
        step = SysCpuGetCallstackEntry(&frame, &returnAddress);
        pContext->BP = reinterpret_cast<RTS_UINTPTR>(frame);
    } else {
        step = SysCpuGetCallstackEntry3(0, pContext, &returnAddress);
    }
    if (step != ERR_OK && pContext->IP == 0 && pContext->BP == 0 && pContext->SP == 0) return step;
    if (returnAddress == nullptr || SysMemIsValidPointer(returnAddress, 4, 0) != ERR_OK) return ERR_NO_MEMORY;
    if (!Translate(pApp, reinterpret_cast<RTS_UINTPTR>(returnAddress), &pEntry->CodeArea, &pEntry->CodeOffset)) {
        return step != ERR_OK ? step : ERR_FAILED;
    }
    return ReadInstance(pApp, pContext, pEntry) ? ERR_OK : ERR_FAILED;
}

RTS_RESULT AppBPGetNextCallstackEntry(ApplicationRecord* pApp, SysCpuContext* pContext, AppBPCallstackEntry* pEntry) {
    return AppBPGetNextCallstackEntry2(pApp, 1, pContext, pEntry);
}

RTS_UI8 AppBPGetCallStack(ApplicationRecord* pApp, RTS_HANDLE hTask, AppBPCallstackEntry* pEntries,
                          RTS_UI8 ucMaxEntries) {
    if (pApp == nullptr || pEntries == nullptr || ucMaxEntries < 3) return 0;
    // -1 names the halted task; without one there is nothing to walk.
    if (hTask == RTS_INVALID_HANDLE && pApp->hHaltedTask == RTS_INVALID_HANDLE) return 0;
    SysCpuContext context{};
    if (AppBPGetFirstCallstackEntry2(pApp, hTask, &context, &pEntries[0]) != ERR_OK) return 0;
    RTS_UI8 count = 1;
    while (count < ucMaxEntries) {
        if (AppBPGetNextCallstackEntry2(pApp, 1, &context, &pEntries[count]) != ERR_OK) return count;
        ++count;
    }
    // Full: a stack deeper than the array answers nothing rather than a cut one.
    AppBPCallstackEntry scratch{};
    return AppBPGetNextCallstackEntry2(pApp, 1, &context, &scratch) == ERR_OK ? 0 : count;
}

extern "C" void appbpgetcallstack(appbpgetcallstack_struct* p) {
    if (p == nullptr) return;
    p->AppBPGetCallStack = AppBPGetCallStack(p->pApp, p->hTask, p->pEntries, p->MaxEntries);
}
