// Steps of the records' life that belong to parts of the application manager not built yet:
// what each does here is what it has to do while its part is missing (no forces or C modules
// can exist yet). Each part, when it comes, moves its functions out of this file
// into its own.
#include "CmpAppInternal.h"

#include "SysExceptItf.h"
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

RTS_RESULT AppCModuleUnloadAll(ApplicationRecord* pApp, AppStopReason /*ulReason*/) {
    if (pApp == nullptr) return ERR_PARAMETER;
    pApp->CModuleCount = 0;
    return ERR_OK;
}

// Without IEC tasks every caller is outside a task: the exception is recorded, logged and posted.
RTS_RESULT AppGenerateException(ApplicationRecord* pApp, RTS_UI32 ulException) {
    if (pApp == nullptr) return ERR_FAILED;
    if (HasOpState(pApp, OS_EXCEPTION) && pApp->ExceptionCode == ulException) return ERR_DONE_BY_LISTENER;
    pApp->ExceptionCode = ulException;
    AppSetOperatingState(pApp, OS_EXCEPTION);
    char text[32] = "";
    SysExceptConvertToString(ulException, text, static_cast<RTS_I32>(sizeof(text)));
    Log(LOG_EXCEPTION, ulException, 19, "*EXCEPTION* [<excpt>%s</excpt>] in application [<app>%s</app>]", text,
        pApp->szName);
    AppExceptionEventParam param{pApp, RTS_INVALID_HANDLE, ulException};
    Post(APPEVT_EXCEPTION, APPEVT_PARAMID_Exception, APPEVT_VERSION_1, &param);
    return ERR_OK;
}
