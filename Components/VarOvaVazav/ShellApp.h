// The application manager as the shell commands reach it (the shell's own and those of other
// components, such as the retain commands): its functions bound by name, each absent until the
// manager is part of the runtime, and the names read from its application records. Without the
// manager every command answers as it does when no application is loaded. Header only: the
// components that use it need not link the shell.
#pragma once

#include "CMItf.h"
#include "CmpStd.h"

namespace shellapp {

// The leading fields of the application manager's ApplicationRecord, in its order and with the
// host's alignment; the commands read the two names only.
struct AppRecordHead {
    void* pParent;
    RTS_UI32 Id;
    RTS_GUID CodeGuid;
    RTS_GUID DataGuid;
    RTS_UI32 State;
    RTS_UI32 OperatingState;
    RTS_HANDLE hBootprojectFile;
    RTS_HANDLE hHaltedTask;
    RTS_VOID_FCTPTR pfGlobalInit;
    RTS_VOID_FCTPTR pfGlobalExit;
    RTS_HANDLE hForcePool;
    RTS_HANDLE hBreakpointPool;
    RTS_UI32 PersistentForce;
    char szName[61];
    RTS_UI32 CodeInitValue66;
    RTS_UI32 CodeInitValue67;
    char szBootproject[315];
};
inline constexpr RTS_SIZE APP_NAME_SIZE = sizeof(AppRecordHead::szName);
inline constexpr RTS_SIZE APP_BOOTPROJECT_SIZE = sizeof(AppRecordHead::szBootproject);

// States of an application (AppGetState).
inline constexpr RTS_UI32 APP_STATE_NONE = 0;
inline constexpr RTS_UI32 APP_STATE_RUN = 1;
inline constexpr RTS_UI32 APP_STATE_STOP = 2;
inline constexpr RTS_UI32 APP_STATE_HALT_ON_BP = 3;
inline constexpr RTS_UI32 APP_STATE_STEP = 4;
inline constexpr RTS_UI32 APP_STATE_SINGLE_CYCLE = 5;
inline constexpr RTS_UI32 APP_STATE_SYSTEM = 0xFFFFFFFFu;

// The project information an application reports: five texts of 81 bytes.
struct AppProjectInformation {
    char szProject[81];
    char szTitle[81];
    char szVersion[81];
    char szAuthor[81];
    char szDescription[81];
};

typedef RTS_UI32 (*PFAppGetNumOfApplications)(void);
typedef void* (*PFAppGetApplicationByIndex)(RTS_UI32 ulIndex, RTS_RESULT* pResult);
typedef void* (*PFAppFindApplicationByName)(const char* pszName, RTS_RESULT* pResult);
typedef void* (*PFAppGetFirstApp)(RTS_RESULT* pResult);
typedef void* (*PFAppGetNextApp)(void* pApp, RTS_RESULT* pResult);
typedef void* (*PFAppGetApplicationByAreaAddress)(void* pAddress, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFAppGetAreaPointer2)(void* pApp, RTS_UI16 usArea, RTS_UI8** ppArea, RTS_UI32* pulSize);
typedef RTS_UI32 (*PFAppGetState)(void* pApp, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFAppGetGuid)(void* pApp, RTS_GUID* pGuid);
typedef RTS_RESULT (*PFAppGetProjectInformation)(void* pApp, AppProjectInformation* pInfo);
typedef RTS_RESULT (*PFAppStartApplication2)(void* pApp, RTS_UI32 ulReason);
typedef RTS_RESULT (*PFAppStopApplication)(void* pApp, RTS_I32 iTimeoutMs, RTS_UI32 ulReason);
typedef RTS_RESULT (*PFAppReset)(void* pApp, RTS_UI16 usKind, RTS_UI32 ulRequester);
typedef RTS_RESULT (*PFAppSaveRetainAreas)(void* pApp);
typedef RTS_RESULT (*PFAppDeleteApplication)(void* pApp, RTS_UI32 ulReason);
typedef RTS_RESULT (*PFAppLoadBootproject)(const char* pszName, const char* pszPrefix);
typedef RTS_RESULT (*PFAppLoadBootprojects)(void);
typedef RTS_RESULT (*PFAppStoreRetainsInFile)(void* pApp, const char* pszFile);
typedef RTS_RESULT (*PFAppRestoreRetainsFromFile2)(void* pApp, const char* pszFile, RTS_UI32 bGenerateException);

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
inline const char* AppName(const void* pApp) {
    return pApp != nullptr ? static_cast<const AppRecordHead*>(pApp)->szName : "";
}

inline const char* AppBootproject(const void* pApp) {
    return pApp != nullptr ? static_cast<const AppRecordHead*>(pApp)->szBootproject : "";
}

// The first application, then the next ones: null at the end or without the manager.
inline void* FirstApp(const AppFunctions& app) {
    if (app.getFirst == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    void* pApp = app.getFirst(&result);
    return result == ERR_OK ? pApp : nullptr;
}

inline void* NextApp(const AppFunctions& app, void* pApp) {
    if (app.getNext == nullptr || pApp == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    void* next = app.getNext(pApp, &result);
    return result == ERR_OK ? next : nullptr;
}

// The application's state, APP_STATE_NONE without the manager.
inline RTS_UI32 StateOf(const AppFunctions& app, void* pApp) {
    if (app.getState == nullptr) return APP_STATE_NONE;
    RTS_RESULT result = ERR_FAILED;
    return app.getState(pApp, &result);
}

// True when every application is stopped (also when there is none).
inline bool AllAppsStopped(const AppFunctions& app) {
    for (void* pApp = FirstApp(app); pApp != nullptr; pApp = NextApp(app, pApp)) {
        if (StateOf(app, pApp) != APP_STATE_STOP) return false;
    }
    return true;
}

}  // namespace shellapp
