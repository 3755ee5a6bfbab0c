// Binding the application manager's functions by name, and reading names from its records.
#include "ShellApp.h"

#include "CMItf.h"

namespace shellapp {
namespace {

// Looks up the application manager's functions by name and wraps those needed to walk its
// applications. BindAppFunctions fills the table that the walk and state functions take, so it has
// to run first: with an unbound table FirstApp returns null, just as when no application is
// loaded. A walk begins at FirstApp and hands each record to NextApp until null comes back, which
// is how AllAppsStopped uses them.
template <typename T>
void Bind(PF_CM_GET_API2 pfGetApi2, const char* pszName, T& slot) {
    RTS_VOID_FCTPTR function = nullptr;
    // Written on failure too, so binding again replaces an old pointer by null. The cast checks
    // nothing: T has to match the signature of the named function.
    slot = pfGetApi2 != nullptr && pfGetApi2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK
               ? reinterpret_cast<T>(function)
               : nullptr;
}

}  // namespace

void BindAppFunctions(PF_CM_GET_API2 pfGetApi2, AppFunctions* p) {
    Bind(pfGetApi2, "AppGetNumOfApplications", p->getCount);
    Bind(pfGetApi2, "AppGetApplicationByIndex", p->getByIndex);
    Bind(pfGetApi2, "AppFindApplicationByName", p->findByName);
    Bind(pfGetApi2, "AppGetFirstApp", p->getFirst);
    Bind(pfGetApi2, "AppGetNextApp", p->getNext);
    Bind(pfGetApi2, "AppGetApplicationByAreaAddress", p->getByAreaAddress);
    Bind(pfGetApi2, "AppGetAreaPointer2", p->getAreaPointer2);
    Bind(pfGetApi2, "AppGetState", p->getState);
    Bind(pfGetApi2, "AppGetCodeGuid", p->getCodeGuid);
    Bind(pfGetApi2, "AppGetDataGuid", p->getDataGuid);
    Bind(pfGetApi2, "AppGetProjectInformation", p->getProjectInformation);
    Bind(pfGetApi2, "AppStartApplication2", p->start2);
    Bind(pfGetApi2, "AppStopApplication", p->stop);
    Bind(pfGetApi2, "AppReset", p->reset);
    Bind(pfGetApi2, "AppSaveRetainAreas", p->saveRetainAreas);
    Bind(pfGetApi2, "AppDeleteApplication", p->deleteApplication);
    Bind(pfGetApi2, "AppLoadBootproject", p->loadBootproject);
    Bind(pfGetApi2, "AppLoadBootprojects", p->loadBootprojects);
    Bind(pfGetApi2, "AppStoreRetainsInFile", p->storeRetainsInFile);
    Bind(pfGetApi2, "AppRestoreRetainsFromFile2", p->restoreRetainsFromFile2);
}

// Hands out the record's own text, not a copy, so it must not be used once the record is gone.
const char* AppName(const void* pApp) {
    return pApp != nullptr ? static_cast<const AppRecordHead*>(pApp)->szName : "";
}

const char* AppBootproject(const void* pApp) {
    return pApp != nullptr ? static_cast<const AppRecordHead*>(pApp)->szBootproject : "";
}

void* FirstApp(const AppFunctions& app) {
    if (app.getFirst == nullptr) return nullptr;
    // Preset to a failure, so a record counts only if the manager reports ERR_OK.
    RTS_RESULT result = ERR_FAILED;
    void* pApp = app.getFirst(&result);
    return result == ERR_OK ? pApp : nullptr;
}

void* NextApp(const AppFunctions& app, void* pApp) {
    if (app.getNext == nullptr || pApp == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    void* next = app.getNext(pApp, &result);
    return result == ERR_OK ? next : nullptr;
}

RTS_UI32 StateOf(const AppFunctions& app, void* pApp) {
    if (app.getState == nullptr) return APP_STATE_NONE;
    RTS_RESULT result = ERR_FAILED;
    // The result code is not looked at; the returned state stands even if the call fails.
    return app.getState(pApp, &result);
}

// Ends at the first application that is not stopped: with Stop, Run, Stop the third is not asked.
// If getState is unbound, a listed application reads as APP_STATE_NONE and the answer is false.
bool AllAppsStopped(const AppFunctions& app) {
    for (void* pApp = FirstApp(app); pApp != nullptr; pApp = NextApp(app, pApp)) {
        if (StateOf(app, pApp) != APP_STATE_STOP) return false;
    }
    return true;
}

}  // namespace shellapp
