// The application manager as the shell commands reach it (the shell's own and those of other
// components, such as the retain commands): its functions bound by name, each absent until the
// manager is part of the runtime, and the names read from its application records. Without the
// manager every command answers as it does when no application is loaded. Header only: the
// components that use it need not link the shell.
#pragma once

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpStd.h"

namespace shellapp {

inline constexpr RTS_SIZE APP_NAME_SIZE = sizeof(ApplicationRecord::szName);
inline constexpr RTS_SIZE APP_BOOTPROJECT_SIZE = sizeof(ApplicationRecord::szBootproject);

// States of an application (AppGetState).
inline constexpr RTS_UI32 APP_STATE_NONE = AS_NONE;
inline constexpr RTS_UI32 APP_STATE_RUN = AS_RUN;
inline constexpr RTS_UI32 APP_STATE_STOP = AS_STOP;
inline constexpr RTS_UI32 APP_STATE_HALT_ON_BP = AS_DEBUG_HALT_ON_BP;
inline constexpr RTS_UI32 APP_STATE_STEP = AS_DEBUG_STEP;
inline constexpr RTS_UI32 APP_STATE_SINGLE_CYCLE = AS_SINGLE_CYCLE;
inline constexpr RTS_UI32 APP_STATE_SYSTEM = 0xFFFFFFFFu;

// The project information an application reports: five texts of 81 bytes.
struct AppProjectInformation {
    char szProject[81];
    char szTitle[81];
    char szVersion[81];
    char szAuthor[81];
    char szDescription[81];
};

// The manager's functions as its header declares them; those it does not offer yet with the
// arguments their callers rely on.
typedef decltype(&AppGetNumOfApplications) PFAppGetNumOfApplications;
typedef decltype(&AppGetApplicationByIndex) PFAppGetApplicationByIndex;
typedef decltype(&AppFindApplicationByName) PFAppFindApplicationByName;
typedef decltype(&AppGetFirstApp) PFAppGetFirstApp;
typedef decltype(&AppGetNextApp) PFAppGetNextApp;
typedef decltype(&AppGetApplicationByAreaAddress) PFAppGetApplicationByAreaAddress;
typedef decltype(&AppGetAreaPointer2) PFAppGetAreaPointer2;
typedef decltype(&AppGetState) PFAppGetState;
typedef decltype(&AppGetCodeGuid) PFAppGetGuid;
typedef decltype(&AppStartApplication2) PFAppStartApplication2;
typedef decltype(&AppStopApplication) PFAppStopApplication;
typedef decltype(&AppSaveRetainAreas) PFAppSaveRetainAreas;
typedef decltype(&AppDeleteApplication) PFAppDeleteApplication;
typedef decltype(&AppStoreRetainsInFile) PFAppStoreRetainsInFile;
typedef decltype(&AppRestoreRetainsFromFile2) PFAppRestoreRetainsFromFile2;
typedef RTS_RESULT (*PFAppGetProjectInformation)(ApplicationRecord* pApp, AppProjectInformation* pInfo);
typedef RTS_RESULT (*PFAppReset)(ApplicationRecord* pApp, RTS_UI16 usKind, RTS_UI32 ulRequester);
typedef RTS_RESULT (*PFAppLoadBootproject)(const char* pszName, const char* pszPrefix);
typedef RTS_RESULT (*PFAppLoadBootprojects)(void);

struct AppFunctions {
    PFAppGetNumOfApplications getCount = nullptr;
    PFAppGetApplicationByIndex getByIndex = nullptr;
    PFAppFindApplicationByName findByName = nullptr;
    PFAppGetFirstApp getFirst = nullptr;
    PFAppGetNextApp getNext = nullptr;
    PFAppGetApplicationByAreaAddress getByAreaAddress = nullptr;
    PFAppGetAreaPointer2 getAreaPointer2 = nullptr;
    PFAppGetState getState = nullptr;
    PFAppGetGuid getCodeGuid = nullptr;
    PFAppGetGuid getDataGuid = nullptr;
    PFAppGetProjectInformation getProjectInformation = nullptr;
    PFAppStartApplication2 start2 = nullptr;
    PFAppStopApplication stop = nullptr;
    PFAppReset reset = nullptr;
    PFAppSaveRetainAreas saveRetainAreas = nullptr;
    PFAppDeleteApplication deleteApplication = nullptr;
    PFAppLoadBootproject loadBootproject = nullptr;
    PFAppLoadBootprojects loadBootprojects = nullptr;
    PFAppStoreRetainsInFile storeRetainsInFile = nullptr;
    PFAppRestoreRetainsFromFile2 restoreRetainsFromFile2 = nullptr;
};

namespace detail {

template <typename T>
inline void Bind(PF_CM_GET_API2 pfGetApi2, const char* pszName, T& slot) {
    RTS_VOID_FCTPTR function = nullptr;
    slot = pfGetApi2 != nullptr && pfGetApi2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK
               ? reinterpret_cast<T>(function)
               : nullptr;
}

}  // namespace detail

// Binds every function that the manager offers (optional imports); the others stay null.
inline void BindAppFunctions(PF_CM_GET_API2 pfGetApi2, AppFunctions* p) {
    detail::Bind(pfGetApi2, "AppGetNumOfApplications", p->getCount);
    detail::Bind(pfGetApi2, "AppGetApplicationByIndex", p->getByIndex);
    detail::Bind(pfGetApi2, "AppFindApplicationByName", p->findByName);
    detail::Bind(pfGetApi2, "AppGetFirstApp", p->getFirst);
    detail::Bind(pfGetApi2, "AppGetNextApp", p->getNext);
    detail::Bind(pfGetApi2, "AppGetApplicationByAreaAddress", p->getByAreaAddress);
    detail::Bind(pfGetApi2, "AppGetAreaPointer2", p->getAreaPointer2);
    detail::Bind(pfGetApi2, "AppGetState", p->getState);
    detail::Bind(pfGetApi2, "AppGetCodeGuid", p->getCodeGuid);
    detail::Bind(pfGetApi2, "AppGetDataGuid", p->getDataGuid);
    detail::Bind(pfGetApi2, "AppGetProjectInformation", p->getProjectInformation);
    detail::Bind(pfGetApi2, "AppStartApplication2", p->start2);
    detail::Bind(pfGetApi2, "AppStopApplication", p->stop);
    detail::Bind(pfGetApi2, "AppReset", p->reset);
    detail::Bind(pfGetApi2, "AppSaveRetainAreas", p->saveRetainAreas);
    detail::Bind(pfGetApi2, "AppDeleteApplication", p->deleteApplication);
    detail::Bind(pfGetApi2, "AppLoadBootproject", p->loadBootproject);
    detail::Bind(pfGetApi2, "AppLoadBootprojects", p->loadBootprojects);
    detail::Bind(pfGetApi2, "AppStoreRetainsInFile", p->storeRetainsInFile);
    detail::Bind(pfGetApi2, "AppRestoreRetainsFromFile2", p->restoreRetainsFromFile2);
}

// The application's name and boot-project name, empty for null.
inline const char* AppName(const ApplicationRecord* pApp) { return pApp != nullptr ? pApp->szName : ""; }

inline const char* AppBootproject(const ApplicationRecord* pApp) { return pApp != nullptr ? pApp->szBootproject : ""; }

// The first application, then the next ones: null at the end or without the manager.
inline ApplicationRecord* FirstApp(const AppFunctions& app) {
    if (app.getFirst == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = app.getFirst(&result);
    return result == ERR_OK ? pApp : nullptr;
}

inline ApplicationRecord* NextApp(const AppFunctions& app, ApplicationRecord* pApp) {
    if (app.getNext == nullptr || pApp == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* next = app.getNext(pApp, &result);
    return result == ERR_OK ? next : nullptr;
}

// The application's state, APP_STATE_NONE without the manager.
inline RTS_UI32 StateOf(const AppFunctions& app, ApplicationRecord* pApp) {
    if (app.getState == nullptr) return APP_STATE_NONE;
    RTS_RESULT result = ERR_FAILED;
    return app.getState(pApp, &result);
}

// True when every application is stopped (also when there is none).
inline bool AllAppsStopped(const AppFunctions& app) {
    for (ApplicationRecord* pApp = FirstApp(app); pApp != nullptr; pApp = NextApp(app, pApp)) {
        if (StateOf(app, pApp) != APP_STATE_STOP) return false;
    }
    return true;
}

}  // namespace shellapp
