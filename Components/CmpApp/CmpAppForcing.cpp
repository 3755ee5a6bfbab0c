// The records' steps that belong to forcing: the force component keeps the list of forces in the
// record and their persistent file. Without it no force can exist, and only a force file left
// from before can be there.
#include "CmpAppInternal.h"

#include "SysFileItf.h"

namespace app {

RTS_RESULT ForceInitRecord(ApplicationRecord* pApp) {
    return Imp().forceInit != nullptr ? Imp().forceInit(pApp) : ERR_OK;
}

// Forces go at every exit; their file stays only when the runtime shuts down.
void ForceReleaseAll(ApplicationRecord* pApp, AppStopReason ulReason) {
    if (Imp().forceReleaseAll != nullptr) Imp().forceReleaseAll(pApp, ulReason == APP_STOP_REASON_SHUTDOWN ? 1 : 0);
}

// The list goes with the record; a reset or a user's delete takes the file with it.
void ForceCleanupRecord(ApplicationRecord* pApp, AppStopReason ulReason) {
    const RTS_UI32 keep = ulReason == APP_STOP_REASON_RESET || ulReason == APP_STOP_REASON_USER ? 0 : 1;
    if (Imp().forceExit != nullptr) Imp().forceExit(pApp, keep);
}

void ForceDeletePersistent(ApplicationRecord* pApp) {
    if (Imp().forceDeletePersistent != nullptr) {
        Imp().forceDeletePersistent(pApp);
        return;
    }
    char path[APP_PATH_SIZE];
    if (BootprojectPath(pApp->szName, CMPAPP_EXT_FORCE, path, sizeof(path)) == ERR_OK) SysFileDelete(path);
}

void ForceLoadPersistent(ApplicationRecord* pApp) {
    if (pApp->PersistentForce == 0 || Imp().forceLoadPersistent == nullptr) return;
    const RTS_RESULT result = Imp().forceLoadPersistent(pApp);
    if (result != ERR_OK && result != ERR_NO_OBJECT) {
        Log(LOG_WARNING, result, 40, "Persistent forces of [<app>%s</app>] not fully restored", pApp->szName);
    }
}

}  // namespace app
