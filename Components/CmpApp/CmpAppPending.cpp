// Steps of the records' life that belong to parts of the application manager not built yet:
// what each does here is what it has to do while its part is missing (no forces can exist yet,
// no boot project is loaded). Each part, when it comes, moves its functions out of this file
// into its own.
#include "CmpAppInternal.h"

#include "SysFileItf.h"

namespace app {

// Forcing (force list, persistent force file).
RTS_RESULT ForceInitRecord(ApplicationRecord* /*pApp*/) { return ERR_OK; }
void ForceReleaseAll(ApplicationRecord* /*pApp*/, AppStopReason /*ulReason*/) {}
void ForceCleanupRecord(ApplicationRecord* /*pApp*/, AppStopReason /*ulReason*/) {}

// Persistent forces: without the force part only their file can exist.
void ForceDeletePersistent(ApplicationRecord* pApp) {
    char path[APP_PATH_SIZE];
    if (BootprojectPath(pApp->szName, CMPAPP_EXT_FORCE, path, sizeof(path)) == ERR_OK) SysFileDelete(path);
}

}  // namespace app

using namespace app;

