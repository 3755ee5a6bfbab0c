// Steps of the records' life that belong to parts of the application manager not built yet:
// what each does here is what it has to do while its part is missing (no forces or breakpoints
// can exist yet, no boot project is loaded). Each part, when it comes, moves its functions out of this file
// into its own.
#include "CmpAppInternal.h"

#include "SysFileItf.h"

namespace app {

// Forcing (force list, persistent force file).
RTS_RESULT ForceInitRecord(ApplicationRecord* /*pApp*/) { return ERR_OK; }
void ForceReleaseAll(ApplicationRecord* /*pApp*/, AppStopReason /*ulReason*/) {}
void ForceCleanupRecord(ApplicationRecord* /*pApp*/, AppStopReason /*ulReason*/) {}

// Breakpoints and call stacks.
RTS_RESULT BpInitRecord(ApplicationRecord* /*pApp*/) { return ERR_OK; }
void BpCleanupRecord(ApplicationRecord* /*pApp*/) {}
RTS_RESULT BpNextCallstackPosition(ApplicationRecord* /*pApp*/, const SysCpuContext* /*pContext*/,
                                   RTS_UI16* /*pusArea*/, RTS_UI32* /*pulOffset*/) {
    return ERR_NOT_IMPLEMENTED;
}

// Persistent forces: without the force part only their file can exist.
void ForceDeletePersistent(ApplicationRecord* pApp) {
    char path[APP_PATH_SIZE];
    if (BootprojectPath(pApp->szName, CMPAPP_EXT_FORCE, path, sizeof(path)) == ERR_OK) SysFileDelete(path);
}

}  // namespace app

using namespace app;

RTS_RESULT AppBPDeleteAllWithExecutionpoints(ApplicationRecord* pApp) {
    return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT AppBPDeleteAll(ApplicationRecord* pApp, RTS_UI32 /*ulOwner*/) {
    return pApp != nullptr ? ERR_OK : ERR_PARAMETER;
}
