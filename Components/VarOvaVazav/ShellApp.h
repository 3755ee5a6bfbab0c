// The application manager as the shell commands reach it (the shell's own and those of other
// components, such as the retain commands): its functions bound by name, each absent until the
// manager is part of the runtime, and the names read from its application records. Without the
// manager every command answers as it does when no application is loaded.
#pragma once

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

// Binds every function that the manager offers (optional imports); the others stay null.
void BindAppFunctions(PF_CM_GET_API2 pfGetApi2, AppFunctions* pFunctions);

// The application's name and boot-project name, empty for null.
const char* AppName(const void* pApp);
const char* AppBootproject(const void* pApp);

// The first application, then the next ones: null at the end or without the manager.
void* FirstApp(const AppFunctions& app);
void* NextApp(const AppFunctions& app, void* pApp);
// True when every application is stopped (also when there is none).
bool AllAppsStopped(const AppFunctions& app);
// The application's state, APP_STATE_NONE without the manager.
RTS_UI32 StateOf(const AppFunctions& app, void* pApp);

}  // namespace shellapp
