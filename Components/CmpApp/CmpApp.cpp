// The component frame of CmpApp: entry, the functions bound by name, hooks, the log helper and
// the export tables.
#include "CmpAppInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpFrame.h"
#include "SysSemItf.h"

static_assert(cmpframe::CmLink::kOptionalImport == CM_IMPORT_OPTIONAL_FUNCTION);

namespace app {

Imports& Imp() {
    static Imports imports;
    return imports;
}

State& S() {
    static State state;
    return state;
}

void ResetState() {
    State& s = S();
    s.hAppPool = RTS_INVALID_HANDLE;
    s.hAppLock = RTS_INVALID_HANDLE;
    // Until CH_INIT2 reads the configured filter, errors and warnings pass.
    s.logFilter =
        LogComponentFilter{STD_LOGGER, CMPID_CmpApp, LOG_INFO | LOG_WARNING | LOG_ERROR | LOG_EXCEPTION, 0x7FFFFFFF};
    s.bSafeMode = 0;
    s.numApplications = 0;
    s.lockFreeWalks = 0;
    s.bootprojectCodeGuid = RTS_GUID{};
    s.bootprojectDataGuid = RTS_GUID{};
    s.nextId = 0;
    s.lastOnlineChangeStartUs = 0;
    s.lastOnlineChangeEndUs = 0;
}

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAdd2Arg(S().logFilter, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

bool OperationDisabled(RTS_UI32 ulOperation, char* pszCmpName, RTS_SIZE nameSize) {
    RTS_UI32 denier = 0;
    if (CMIsOperationDisabled(CMPID_CmpApp, ulOperation, &denier) != ERR_OK) return false;
    if (pszCmpName != nullptr && nameSize > 0) {
        pszCmpName[0] = '\0';
        CMGetCmpName(denier, pszCmpName, static_cast<RTS_I32>(nameSize));
    }
    return true;
}

}  // namespace app

using namespace app;

namespace {

cmpframe::CmLink s_cm;

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    s_cm.BindOptional("IecTaskGetNumOfTasks", i.iecGetNumOfTasks);
    s_cm.BindOptional("IecTaskGetByIndex", i.iecGetByIndex);
    s_cm.BindOptional("IecTaskGetHandleByIndex", i.iecGetHandleByIndex);
    s_cm.BindOptional("IecTasksWaitForStop", i.iecWaitForStop);
    s_cm.BindOptional("IecTaskInitOutputs", i.iecInitOutputs);
    s_cm.BindOptional("IecTaskSingleCycle", i.iecSingleCycle);
    s_cm.BindOptional("IecFreeTasks2", i.iecFreeTasks2);
    s_cm.BindOptional("IoMgrGetConfigApplication", i.ioGetConfigApplication);
    s_cm.BindOptional("IoMgrUnregisterConfigApplication", i.ioUnregisterConfigApplication);
    s_cm.BindOptional("IoMgrExceptionHandler", i.ioExceptionHandler);
    s_cm.BindOptional("RetainAlloc", i.retainAlloc);
    s_cm.BindOptional("RetainFree", i.retainFree);
    s_cm.BindOptional("RetainCheckGuid", i.retainCheckGuid);
    s_cm.BindOptional("RetainUpdateGuid", i.retainUpdateGuid);
    s_cm.BindOptional("RetainStore", i.retainStore);
    s_cm.BindOptional("RetainRestore", i.retainRestore);
    s_cm.BindOptional("RetainPrepareStore", i.retainPrepareStore);
    s_cm.BindOptional("RetainStoreInFile", i.retainStoreInFile);
    s_cm.BindOptional("RetainRestoreFromFile", i.retainRestoreFromFile);
    return ERR_OK;
}

RTS_RESULT Init() {
    RTS_RESULT result = CreateListPool();
    RTS_RESULT lockResult = ERR_OK;
    S().hAppLock = SysSemCreate(&lockResult);
    if (S().hAppLock == RTS_INVALID_HANDLE && lockResult == ERR_OK) lockResult = ERR_FAILED;
    return result != ERR_OK ? result : lockResult;
}

RTS_RESULT Init2() {
    RTS_RESULT result = CreateEvents(false);
    S().logFilter = LogGetFilter2(STD_LOGGER, CMPID_CmpApp, nullptr);
    return result;
}

RTS_RESULT Exit2() {
    DeleteListPool();
    State& s = S();
    if (s.hAppLock != RTS_INVALID_HANDLE) SysSemDelete(s.hAppLock);
    s.hAppLock = RTS_INVALID_HANDLE;
    DeleteEvents();
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            return Init();
        case CH_INIT2:
            return Init2();
        case CH_EXIT_COMM:
            AppStopApplications(APP_TIMEOUT_DEFAULT, APP_STOP_REASON_SHUTDOWN);
            return ERR_OK;
        case CH_EXIT_TASKS:
            AppExitApplications(APP_STOP_REASON_SHUTDOWN, APP_TIMEOUT_DEFAULT);
            return ERR_OK;
        case CH_EXIT3:
            AppSaveAllRetainAreas();
            AppDeleteApplications(APP_STOP_REASON_SHUTDOWN);
            return ERR_OK;
        case CH_EXIT2:
            return Exit2();
        case CH_SAFE_MODE:
            S().bSafeMode = 1;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    // Records and the application list
    RTS_EXPORT_ROW(AppCreateApplication, 0, 0),
    RTS_EXPORT_ROW(AppExitApplication, 0, 0),
    RTS_EXPORT_ROW(AppExitApplication2, 0, 0),
    RTS_EXPORT_ROW(AppExitApplications, 0, 0),
    RTS_EXPORT_ROW(AppDeleteApplication, 0, 0),
    RTS_EXPORT_ROW(AppDeleteApplications, 0, 0),
    RTS_EXPORT_ROW(AppGetNumOfApplications, 0, 0),
    RTS_EXPORT_ROW(AppGetApplicationByIndex, 0, 0),
    RTS_EXPORT_ROW(AppFindApplicationByName, 0, 0),
    RTS_EXPORT_ROW(AppFindApplicationByBootproject, 0, 0),
    RTS_EXPORT_ROW(AppFindApplicationById, 0, 0),
    RTS_EXPORT_ROW(AppGetFirstApp, 0, 0),
    RTS_EXPORT_ROW(AppGetNextApp, 0, 0),
    RTS_EXPORT_ROW(AppSetCodeGuid, 0, 0),
    RTS_EXPORT_ROW(AppSetDataGuid, 0, 0),
    RTS_EXPORT_ROW(AppGetCodeGuid, 0, 0),
    RTS_EXPORT_ROW(AppGetDataGuid, 0, 0),
    RTS_EXPORT_ROW(AppGetBootprojectGuids, 0, 0),
    // States and run control
    RTS_EXPORT_ROW(AppStartApplication, 0, 0),
    RTS_EXPORT_ROW(AppStartApplication2, 0, 0),
    RTS_EXPORT_ROW(AppStartApplications, 0, 0),
    RTS_EXPORT_ROW(AppStopApplication, 0, 0),
    RTS_EXPORT_ROW(AppStopApplications, 0, 0),
    RTS_EXPORT_ROW(AppStopChildApplications, 0, 0),
    RTS_EXPORT_ROW(AppSingleCycle, 0, 0),
    RTS_EXPORT_ROW(AppSetState, 0, 0),
    RTS_EXPORT_ROW(AppGetState, 0, 0),
    RTS_EXPORT_ROW(AppSetOperatingState, 0, 0),
    RTS_EXPORT_ROW(AppResetOperatingState, 0, 0),
    RTS_EXPORT_ROW(AppGetOperatingState, 0, 0),
    RTS_EXPORT_ROW(AppCheckOperatingState, 0, 0),
    RTS_EXPORT_ROW(AppSetProgramLoaded, 0, 0),
    RTS_EXPORT_ROW(AppIsProgramLoaded, 0, 0),
    RTS_EXPORT_ROW(AppExceptionHandler, 0, 0),
    // Memory areas and segments
    RTS_EXPORT_ROW(AppGetAreaPointer, 0, 0),
    RTS_EXPORT_ROW(AppGetAreaPointer2, 0, 0),
    RTS_EXPORT_ROW(AppGetAreaPointerByType, 0, 0),
    RTS_EXPORT_ROW(AppGetAreaAddress, 0, 0),
    RTS_EXPORT_ROW(AppGetAreaSize, 0, 0),
    RTS_EXPORT_ROW(AppHasAddress, 0, 0),
    RTS_EXPORT_ROW(AppHasAddress2, 0, 0),
    RTS_EXPORT_ROW(AppGetAreaOffsetByAddress, 0, 0),
    RTS_EXPORT_ROW(AppGetApplicationByAreaAddress, 0, 0),
    RTS_EXPORT_ROW(AppGetAreaTableByName, 0, 0),
    RTS_EXPORT_ROW(AppGetSegment, 0, 0),
    RTS_EXPORT_ROW(AppGetSegmentByAddress, 0, 0),
    RTS_EXPORT_ROW(AppGetSegmentSize, 0, 0),
    RTS_EXPORT_ROW(AppGetSegmentAddress, 0, 0),
    RTS_EXPORT_ROW(AppAllocAreas, 0, 0),
    RTS_EXPORT_ROW(AppAllocArea, 0, 0),
    RTS_EXPORT_ROW(AppFreeArea, 0, 0),
    RTS_EXPORT_ROW(AppFreeAreas, 0, 0),
    // Retain areas and the consistency window
    RTS_EXPORT_ROW(AppSaveRetainAreas, 0, 0),
    RTS_EXPORT_ROW(AppSaveRetainAreas2, 0, 0),
    RTS_EXPORT_ROW(AppSaveAllRetainAreas, 0, 0),
    RTS_EXPORT_ROW(AppRestoreRetainAreas, 0, 0),
    RTS_EXPORT_ROW(AppStoreRetainsInFile, 0, 0),
    RTS_EXPORT_ROW(AppRestoreRetainsFromFile, 0, 0),
    RTS_EXPORT_ROW(AppRestoreRetainsFromFile2, 0, 0),
    RTS_EXPORT_ROW(AppCheckRetainGuids, 0, 0),
    RTS_EXPORT_ROW(AppUpdateRetainGuid, 0, 0),
    RTS_EXPORT_ROW(AppUpdateRetainGuids, 0, 0),
    RTS_EXPORT_ROW(AppConsistencyCheckBegin, 0, 0),
    RTS_EXPORT_ROW(AppConsistencyCheckEnd, 0, 0),
    RTS_EXPORT_ROW(AppConsistencyCheckAll, 0, 0),
    RTS_EXPORT_ROW(AppAddAddrDataSrv, 0, 0),
    RTS_EXPORT_ROW(AppRemoveAddrDataSrv, 0, 0),
    RTS_EXPORT_ROW(AppGetFirstAddrDataSrv, 0, 0),
    RTS_EXPORT_ROW(AppGetNextAddrDataSrv, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpApp; }

}  // namespace

extern "C" RTS_RESULT CmpApp__Entry(ComponentEntryRecord* pRecord) {
    ResetState();
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpApp, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
