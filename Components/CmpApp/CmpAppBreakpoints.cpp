// The application record's side of the breakpoint component (CmpAppBP). The component builds on
// the application manager, so the manager binds its functions by name: without it no breakpoint
// can exist, and each step has nothing to do.
#include "CmpAppInternal.h"

namespace app {

RTS_RESULT BpInitRecord(ApplicationRecord* pApp) {
    pApp->hFlowPool = RTS_INVALID_HANDLE;
    pApp->hExecuteCodePool = RTS_INVALID_HANDLE;
    return Imp().bpInit != nullptr ? Imp().bpInit(pApp) : ERR_OK;
}

void BpCleanupRecord(ApplicationRecord* pApp) {
    if (Imp().bpExit != nullptr) Imp().bpExit(pApp);
}

RTS_RESULT BpNextCallstackPosition(ApplicationRecord* pApp, const SysCpuContext* pContext, RTS_UI16* pusArea,
                                   RTS_UI32* pulOffset) {
    if (Imp().bpGetNextCallstackEntry2 == nullptr || pContext == nullptr) return ERR_NOT_IMPLEMENTED;
    SysCpuContext walk = *pContext;
    AppBPCallstackEntry entry{};
    const RTS_RESULT result = Imp().bpGetNextCallstackEntry2(pApp, 0, &walk, &entry);
    if (result != ERR_OK) return result;
    *pusArea = entry.CodeArea;
    *pulOffset = entry.CodeOffset;
    return ERR_OK;
}

RTS_RESULT BpDeleteAllWithExecutionpoints(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    return Imp().bpDeleteAllWithExecutionpoints != nullptr ? Imp().bpDeleteAllWithExecutionpoints(pApp, 0) : ERR_OK;
}

RTS_RESULT BpDeleteAll(ApplicationRecord* pApp, RTS_UI32 ulOwner) {
    if (pApp == nullptr) return ERR_PARAMETER;
    return Imp().bpDeleteAll != nullptr ? Imp().bpDeleteAll(pApp, ulOwner) : ERR_OK;
}

}  // namespace app
