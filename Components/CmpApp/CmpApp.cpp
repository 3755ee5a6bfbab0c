// The component frame of CmpApp: entry, the functions bound by name, hooks, the log helper and
// the export tables.
#include "CmpAppInternal.h"

#include <cstdio>

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpFrame.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvHandlerExit.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

// The frame helper carries its own copy of the component manager's flag for optional imports. If
// the two ever differ, the build stops here instead of the bindings below being made with the
// wrong flag.
static_assert(cmpframe::CmLink::kOptionalImport == CM_IMPORT_OPTIONAL_FUNCTION);

namespace app {

// The table is built at the first call, so its use does not depend on the order in which static
// objects of different source files are set up. ImportFunctions fills it. Its bindings are
// optional, so a caller tests a pointer before using it, as PeerText does.
Imports& Imp() {
    static Imports imports;
    return imports;
}

// One state for the whole process. It outlives a shutdown of the runtime, so a second start in the
// same process finds the values of the first one until CmpApp__Entry resets them.
State& S() {
    static State state;
    return state;
}

// The lock and application pool handles are overwritten here without being released. Whatever an
// earlier run left behind must therefore be deleted first, which is why CmpApp__Entry calls
// DeleteServiceState before this. The property pool's handle is not touched, as DeletePropertyPool
// clears it itself.
void ResetState() {
    State& s = S();
    s.hAppPool = RTS_INVALID_HANDLE;
    s.hAppLock = RTS_INVALID_HANDLE;
    // Until CH_INIT2 reads the configured filter, errors and warnings pass.
    s.logFilter =
        LogComponentFilter{STD_LOGGER, CMPID_CmpApp, LOG_INFO | LOG_WARNING | LOG_ERROR | LOG_EXCEPTION, 0x7FFFFFFF};
    // A safe mode left over from an earlier run in the process would make InitComm refuse to
    // register the service handler.
    s.bSafeMode = 0;
    s.numApplications = 0;
    s.lockFreeWalks = 0;
    s.bootprojectCodeGuid = RTS_GUID{};
    s.bootprojectDataGuid = RTS_GUID{};
    s.nextId = 0;
    s.lastOnlineChangeStartUs = 0;
    s.lastOnlineChangeEndUs = 0;
    IecJobsReset();
}

// The filter is read from the state at each call, so the one that Init2 fetches applies from the
// next entry on.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAdd2Arg(S().logFilter, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

void LogOfRequest(RTS_UI32 ulSessionId, RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat,
                  ...) {
    // The component filter first, as for every other entry of the component.
    const LogComponentFilter& filter = S().logFilter;
    const auto classId = static_cast<RTS_UI32>(iClass);
    // LogAddRepeatingArg is given only the logger, not the component's filter, so the filter is
    // applied here. An entry passes when its class has a LOG_ALWAYS_PASSES bit or shares a bit
    // with the filter: with the mask set by ResetState, LOG_WARNING goes through. The return comes
    // before va_start, so no va_end is owed.
    if ((classId & LOG_ALWAYS_PASSES) == 0 && (classId & filter.Filter) == 0) return;
    va_list args;
    va_start(args, pszFormat);
    LogAddRepeatingArg(filter.hLogger, &ulSessionId, sizeof(ulSessionId), CMPID_CmpApp, iClass, errorId, iInfoId,
                       pszFormat, args);
    va_end(args);
}

// Fills the caller's buffer and returns it, so the call can stand directly among the arguments of
// a log entry. The buffer has to live as long as the returned pointer is used, and ulSize has to
// be at least 1 for the text to be terminated.
const char* PeerText(RTS_UI32 hChannel, char* pszText, RTS_UI32 ulSize) {
    const auto text = Imp().netServerGetPeerText;
    // The order of the tests matters: the pointer is checked before the call, and the buffer is
    // read only after the call succeeded. A missing function, a failed call and an empty text all
    // end in the same substitute, cut to the buffer: a size of 8 gives "an unkn".
    if (text == nullptr || text(hChannel, pszText, ulSize) != ERR_OK || pszText[0] == '\0') {
        snprintf(pszText, ulSize, "%s", "an unknown client");
    }
    return pszText;
}

// The result of the read is not looked at. The value starts out as the default, so that is what
// the caller gets when the read fails and leaves the variable alone.
RTS_I32 ReadSetting(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(CMPAPP_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

bool OperationDisabled(RTS_UI32 ulOperation, char* pszCmpName, RTS_SIZE nameSize) {
    RTS_UI32 denier = 0;
    // ERR_OK is the answer "yes, it is disabled" here, and denier then names the component that
    // objected. Every other result means the operation is allowed, so this comparison must not be
    // read as an error check.
    if (CMIsOperationDisabled(CMPID_CmpApp, ulOperation, &denier) != ERR_OK) return false;
    if (pszCmpName != nullptr && nameSize > 0) {
        // Emptied first, so that the caller has a terminated string even if the lookup of the name
        // writes nothing. Callers that need only the yes or no pass a null pointer or a size of 0.
        pszCmpName[0] = '\0';
        CMGetCmpName(denier, pszCmpName, static_cast<RTS_I32>(nameSize));
    }
    return true;
}

RTS_RESULT CreatePropertyPool() {
    RTS_RESULT result = ERR_OK;
    // Grows by one buffer record whenever all are in use.
    S().hPropertyPool =
        MemPoolCreateDynamic(CMPAPP_NAME, APP_PROPERTY_POOL_BLOCKS, sizeof(PropertyCallBuffer), &result);
    // An invalid handle that comes with ERR_OK becomes ERR_FAILED, as Init would otherwise count a
    // missing pool as a success. With a valid handle, or with an error already reported, the
    // result is passed on unchanged.
    return S().hPropertyPool == RTS_INVALID_HANDLE && result == ERR_OK ? ERR_FAILED : result;
}

// May be called more than once and without a pool: an invalid handle ends it at once.
// DeleteServiceState relies on this after a start that did not get as far as creating the pool.
void DeletePropertyPool() {
    const RTS_HANDLE pool = S().hPropertyPool;
    if (pool == RTS_INVALID_HANDLE) return;
    // Cleared before the blocks are taken apart, so the state no longer names a pool that is about
    // to disappear. The walk goes on with the local copy.
    S().hPropertyPool = RTS_INVALID_HANDLE;
    void* block = MemPoolGetFirstBlock(pool, nullptr);
    while (block != nullptr) {
        // The successor has to be fetched before the block is given back, because afterwards the
        // block no longer belongs to the chain that is being walked.
        void* next = MemPoolGetNextBlock(pool, block, nullptr);
        auto* buffer = static_cast<PropertyCallBuffer*>(block);
        // The data buffer is a separate allocation that the block only points to. Deleting the
        // pool would not free it, so it goes before the block is returned.
        if (buffer->pBuffer != nullptr) SysMemFreeData(CMPAPP_NAME, buffer->pBuffer);
        MemPoolRemoveUsedBlock(block);
        MemPoolPutBlock(block);
        block = next;
    }
    MemPoolDelete(pool, CMPAPP_NAME);
}

}  // namespace app

using namespace app;

namespace {

// The link to the component manager. It is handed to FillEntry at the entry and then used by
// ImportFunctions and ExportFunctions, so neither can run before CmpApp__Entry.
cmpframe::CmLink s_cm;
// Carries the outcome of unregistering the service handler across the shutdown: Unregister notes
// it, Exit2 asks whether a request is still running, and the next CmpApp__Entry picks up what was
// kept. It lies outside the state because ResetState must not wipe it.
srvexit::HandlerExit s_handlerExit{CMPID_CmpApp, SRVGROUP_APP};

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    // No binding here can fail the start, since the function returns ERR_OK whatever was found.
    // The name in quotes is the whole link to the other component: a misspelt one still compiles
    // and shows up only as a function that is never there.
    Imports& i = Imp();
    s_cm.BindOptional("IecTaskGetNumOfTasks", i.iecGetNumOfTasks);
    s_cm.BindOptional("IecTaskGetByIndex", i.iecGetByIndex);
    s_cm.BindOptional("IecTaskGetHandleByIndex", i.iecGetHandleByIndex);
    s_cm.BindOptional("IecTasksWaitForStop", i.iecWaitForStop);
    s_cm.BindOptional("IecTaskInitOutputs", i.iecInitOutputs);
    s_cm.BindOptional("IecTaskSingleCycle", i.iecSingleCycle);
    s_cm.BindOptional("IecFreeTasks2", i.iecFreeTasks2);
    s_cm.BindOptional("IecTaskEnterExclusiveSection", i.iecEnterSectionAll);
    s_cm.BindOptional("IecTaskLeaveExclusiveSection", i.iecLeaveSectionAll);
    s_cm.BindOptional("IecTaskEnterExclusiveSection2", i.iecEnterSection);
    s_cm.BindOptional("IecTaskLeaveExclusiveSection2", i.iecLeaveSection);
    s_cm.BindOptional("IecTaskWaitTasksActive", i.iecWaitTasksActive);
    s_cm.BindOptional("IecTaskGetCurrent", i.iecGetCurrent);
    s_cm.BindOptional("IecTaskGetContext", i.iecGetContext);
    s_cm.BindOptional("IecTaskExceptionHandler", i.iecExceptionHandler);
    s_cm.BindOptional("IecTaskCallIecFuncWithParams", i.iecCallIecFunc);
    s_cm.BindOptional("IoMgrGetConfigApplication", i.ioGetConfigApplication);
    s_cm.BindOptional("IoMgrUnregisterConfigApplication", i.ioUnregisterConfigApplication);
    s_cm.BindOptional("IoMgrExceptionHandler", i.ioExceptionHandler);
    s_cm.BindOptional("RetainAlloc", i.retainAlloc);
    s_cm.BindOptional("RetainFree", i.retainFree);
    s_cm.BindOptional("RetainCheckGuid", i.retainCheckGuid);
    s_cm.BindOptional("RetainUpdateGuid", i.retainUpdateGuid);
    s_cm.BindOptional("RetainDisown", i.retainDisown);
    s_cm.BindOptional("RetainStore", i.retainStore);
    s_cm.BindOptional("RetainRestore", i.retainRestore);
    s_cm.BindOptional("RetainPrepareStore", i.retainPrepareStore);
    s_cm.BindOptional("RetainStoreInFile", i.retainStoreInFile);
    s_cm.BindOptional("RetainRestoreFromFile", i.retainRestoreFromFile);
    s_cm.BindOptional("RetainUpdate", i.retainUpdate);
    s_cm.BindOptional("RetainFreeAll", i.retainFreeAll);
    s_cm.BindOptional("IecTasksResetAllowed", i.iecResetAllowed);
    s_cm.BindOptional("IecTasksPrepareReset", i.iecPrepareReset);
    s_cm.BindOptional("IecTasksResetDone", i.iecResetDone);
    s_cm.BindOptional("SchedWaitSleep", i.schedWaitSleep);
    s_cm.BindOptional("DevGetOperationMode", i.devGetOperationMode);
    s_cm.BindOptional("UserMgrHasAccessRights", i.userHasAccessRights);
    s_cm.BindOptional("UserMgrAddOnlineAccessError", i.userAddOnlineAccessError);
    s_cm.BindOptional("UserMgrObjectAdd", i.userObjectAdd);
    s_cm.BindOptional("UserMgrObjectOpen", i.userObjectOpen);
    s_cm.BindOptional("UserMgrObjectSetUsedRights", i.userObjectSetUsedRights);
    s_cm.BindOptional("UserMgrObjectRemove", i.userObjectRemove);
    s_cm.BindOptional("SecManRegisterSelectableSetting", i.secManRegisterSelectable);
    s_cm.BindOptional("SecManUnregisterSetting", i.secManUnregister);
    s_cm.BindOptional("SecManFindSetting", i.secManFind);
    s_cm.BindOptional("SecManGetSelectableSetting", i.secManGetSelectable);
    s_cm.BindOptional("X509CertStoreOpen", i.x509StoreOpen);
    s_cm.BindOptional("X509CertStoreClose", i.x509StoreClose);
    s_cm.BindOptional("X509CertCmsVerify2", i.x509CmsVerify2);
    s_cm.BindOptional("X509CertClose", i.x509CertClose);
    s_cm.BindOptional("X509CertCompare", i.x509CertCompare);
    s_cm.BindOptional("AsyncAdd3", i.asyncAdd3);
    s_cm.BindOptional("AsyncRemove", i.asyncRemove);
    s_cm.BindOptional("ServerRegisterServiceHandler", i.srvRegisterServiceHandler);
    s_cm.BindOptional("ServerUnRegisterServiceHandler", i.srvUnregisterServiceHandler);
    s_cm.BindOptional("ServerFinishRequest", i.srvFinishRequest);
    s_cm.BindOptional("ServerFinishRequestCopy", i.srvFinishRequestCopy);
    s_cm.BindOptional("ServerAtRequestEnd", i.srvAtRequestEnd);
    s_cm.BindOptional("ServerGenerateSessionId", i.srvGenerateSessionId);
    s_cm.BindOptional("ServerGetCurrentChannel", i.srvGetCurrentChannel);
    s_cm.BindOptional("ServerGetSessionId", i.srvGetSessionId);
    s_cm.BindOptional("ServerGetStatus", i.srvGetStatus);
    s_cm.BindOptional("SrvGetUserNotificationService", i.srvGetUserNotification);
    s_cm.BindOptional("SrvGetUserNotificationService2", i.srvGetUserNotification2);
    s_cm.BindOptional("NetServerGetChannelAddress", i.netServerGetChannelAddress);
    s_cm.BindOptional("NetServerGetPeerText", i.netServerGetPeerText);
    // The names from here on begin with App like the component's own functions, but they are not
    // in the export tables below. They are imports like those above and can be absent.
    s_cm.BindOptional("AppBPServiceHandler2", i.bpServiceHandler2);
    s_cm.BindOptional("AppBPInit", i.bpInit);
    s_cm.BindOptional("AppBPExit", i.bpExit);
    s_cm.BindOptional("AppBPDeleteAll", i.bpDeleteAll);
    s_cm.BindOptional("AppBPDeleteAllWithExecutionpoints", i.bpDeleteAllWithExecutionpoints);
    s_cm.BindOptional("AppBPGetNextCallstackEntry2", i.bpGetNextCallstackEntry2);
    s_cm.BindOptional("AppBPGetFirst", i.bpGetFirst);
    s_cm.BindOptional("AppBPGetNext", i.bpGetNext);
    s_cm.BindOptional("AppBPGetHitCount", i.bpGetHitCount);
    s_cm.BindOptional("AppBPGetFirstCallstackEntry2", i.bpGetFirstCallstackEntry2);
    s_cm.BindOptional("AppForceServiceHandler2", i.forceServiceHandler2);
    s_cm.BindOptional("AppForceInit", i.forceInit);
    s_cm.BindOptional("AppForceExit", i.forceExit);
    s_cm.BindOptional("AppReleaseAllForceValues", i.forceReleaseAll);
    s_cm.BindOptional("AppLoadPersistentForce", i.forceLoadPersistent);
    s_cm.BindOptional("AppDeletePersistentForce", i.forceDeletePersistent);
    return ERR_OK;
}

// An older key's value moves to its new name; the old key goes once the new one is written.
void MigrateSetting(const char* pszOldKey, const char* pszNewKey) {
    RTS_I32 value = 0;
    // A failed read is taken as "no old key", the normal case once a setting has moved. Going on
    // would write the 0 in value over the new key. When both keys exist, the old one's value
    // replaces the new one's.
    if (SettgGetIntValue(CMPAPP_SETTINGS_SECTION, pszOldKey, &value, 0, 0) != ERR_OK) return;
    if (SettgSetIntValue(CMPAPP_SETTINGS_SECTION, pszNewKey, value, 10) == ERR_OK) {
        SettgRemoveKey(CMPAPP_SETTINGS_SECTION, pszOldKey);
    }
}

void ReadFrameSettings() {
    // Done in CH_INIT2 before any other setting is read, so that code running in later hooks needs
    // to know only the new names.
    MigrateSetting(CMPAPP_KEY_OLD_CREATE_ON_DOWNLOAD, CMPAPP_KEY_CREATE_ON_DOWNLOAD);
    MigrateSetting(CMPAPP_KEY_OLD_STORE_ONLY_ON_DOWNLOAD, CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD);
    State& s = S();
    // The cast takes a negative setting to the top of the unsigned range: -1 becomes 4294967295
    // milliseconds.
    s.waitForTaskGapTimeoutMs =
        static_cast<RTS_UI32>(ReadSetting(CMPAPP_KEY_WAIT_FOR_TASK_GAP_TIMEOUT, CMPAPP_DEFAULT_WAIT_FOR_TASK_GAP_TIMEOUT));
    s.globalStop = ReadSetting(CMPAPP_KEY_GLOBAL_STOP, 0);
    RTS_I32 stopTimeout = CMPAPP_DEFAULT_WAIT_FOR_STOP_TIMEOUT;
    // This key lies in another section than the one ReadSetting has built in, hence the direct
    // call. The variable is preset with the default for the same reason as there.
    SettgGetIntValue(CMPAPP_IECTASK_SECTION, CMPAPP_KEY_WAIT_FOR_STOP_TIMEOUT, &stopTimeout,
                     CMPAPP_DEFAULT_WAIT_FOR_STOP_TIMEOUT, 0);
    s.waitForStopTimeoutMs = static_cast<RTS_UI32>(stopTimeout);
}

// Every step runs; the first failure is the result.
RTS_RESULT Init() {
    RTS_RESULT first = ERR_OK;
    // If the property pool and then the session pool fail, the property pool's error is returned.
    // Going on after a failure leaves a partly built state, which the delete functions cope with
    // because they skip invalid handles.
    auto note = [&first](RTS_RESULT result) {
        if (first == ERR_OK) first = result;
    };
    note(CreateListPool());
    note(CreatePropertyPool());
    note(CreateSessionPool());
    RTS_RESULT lockResult = ERR_OK;
    S().hAppLock = SysSemCreate(&lockResult);
    // Same rule as for the property pool: no handle means failure, even if the call reported none.
    if (S().hAppLock == RTS_INVALID_HANDLE && lockResult == ERR_OK) lockResult = ERR_FAILED;
    note(lockResult);
    return first;
}

RTS_RESULT Init2() {
    // The result is held back while the remaining steps run, so that a failure to create the
    // events does not leave the log filter and the settings unread.
    RTS_RESULT result = CreateEvents(false);
    S().logFilter = LogGetFilter2(STD_LOGGER, CMPID_CmpApp, nullptr);
    ReadFrameSettings();
    // A failure here is only logged and does not reach the hook's result, so the component starts
    // without the global stop.
    if (GlobalStopInit() != ERR_OK) {
        Log(LOG_ERROR, ERR_FAILED, 0, "The global stop on system exceptions could not be registered");
    }
    // Without its rights objects the component cannot serve anyone: the runtime goes to safe mode.
    const RTS_RESULT rights = RightsCreateComponentObjects();
    // The rights error outranks the one from the events: if both fail, the rights error is
    // returned; if only the events fail, theirs is.
    return rights != ERR_OK ? rights : result;
}

RTS_RESULT Init3() {
    // Components create their events in CH_INIT2, as this one does, so subscribing waits for the
    // next hook, when the events of the others exist too.
    SubscribeEvents();
    return ServiceGroupInit();
}

RTS_RESULT InitComm() {
    // Refusing is not a failure of the hook, so the result is ERR_OK. The service handler simply
    // stays unregistered, and requests from clients do not reach the component.
    if (S().bSafeMode.load() != 0) {
        LogSafeModeRefusal();
        return ERR_OK;
    }
    return RegisterServiceHandler();
}

void Exit3() {
    CodeProtectionExit();
    // The retain areas are saved while the applications still exist, because the next call deletes
    // them. At this point the applications have already been stopped in CH_EXIT_COMM and exited in
    // CH_EXIT_TASKS.
    AppSaveAllRetainAreas();
    AppDeleteApplications(APP_STOP_REASON_SHUTDOWN);
    UnsubscribeEvents();
    // "Device.PlcLogic" stays in the rights tree: the user manager may store the tree after this
    // hook, and the object carries the rights configured for the PLC logic.
}

// Can be called without a lock, for example after a failed SysSemCreate, and leaves an invalid
// handle behind so that a repeated call does nothing.
void DeleteAppLock() {
    State& s = S();
    if (s.hAppLock != RTS_INVALID_HANDLE) SysSemDelete(s.hAppLock);
    s.hAppLock = RTS_INVALID_HANDLE;
}

// The lists, pools and lock the service handler uses. What an exit kept for a request that
// outlived it goes at the next start in the process: the certificates of its sessions went with
// the crypto component by then, only their memory is left.
void DeleteServiceState(bool bAtNextStart) {
    ServiceGroupExit();
    DeleteListPool();
    if (!bAtNextStart) {
        DeleteSessionPool();
    } else if (S().hSessionPool != RTS_INVALID_HANDLE) {
        // Deletes the pool as plain memory without going through the sessions in it. The handle is
        // then cleared here because ResetState, which follows in CmpApp__Entry, does not touch it.
        MemPoolDelete(S().hSessionPool, CMPAPP_NAME);
        S().hSessionPool = RTS_INVALID_HANDLE;
    }
    DeletePropertyPool();
    DeleteAppLock();
}

// When a request is still running, the handles stay in the state, and the next CmpApp__Entry in
// the process releases them. Without another start they remain until the process ends.
RTS_RESULT Exit2() {
    // A request still running in the service handler keeps what it uses, the events included.
    if (!s_handlerExit.Kept()) {
        DeleteServiceState(false);
        DeleteEvents();
    }
    // Runs in both cases: it is the counterpart of GlobalStopInit and does not belong to what a
    // running request is allowed to keep.
    GlobalStopExit();
    return ERR_OK;
}

// Every removal of the handler in this file goes through here, so that the result is noted for
// Exit2. Calling UnregisterServiceHandler directly would let Exit2 delete pools that a request is
// still using.
RTS_RESULT Unregister() {
    const RTS_RESULT result = UnregisterServiceHandler();
    s_handlerExit.Note(result);
    return result;
}

void EnterSafeMode() {
    // The flag is set before the handler is removed. If safe mode comes before CH_INIT_COMM,
    // InitComm finds the flag and does not register; if it comes later, the next line takes the
    // handler away again.
    S().bSafeMode = 1;
    if (Unregister() == ERR_OK) LogSafeModeRefusal();
}

// The hooks build the component up in stages and take it down in roughly the reverse order. A hook
// that is not listed returns ERR_OK, so it does not disturb the start or the shutdown.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
    switch (ulHook) {
        case CH_INIT:
            return Init();
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            return Init3();
        case CH_INIT_TASKS:
            // Comes before the boot projects are loaded, so that code protection is set up by the
            // time the first code arrives. Exit3 holds the counterpart.
            CodeProtectionInit();
            // Before any boot project is loaded: what a crash left of a commit is put right.
            AppBootprojectRecoverAll();
            AppLoadBootprojects();
            return ERR_OK;
        case CH_INIT_FINISHED:
            // Loading and starting are separate hooks: the applications loaded in CH_INIT_TASKS do
            // not run until the initialisation has finished.
            AppStartBootprojects();
            return ERR_OK;
        case CH_INIT_COMM:
            return InitComm();
        case CH_COMM_CYCLE: {
            // The hook's parameters have pointer size and are cut to 32 bits: 0x100000005 arrives
            // as 5. The record lives on the stack of this case, so a subscriber must not keep a
            // pointer to it.
            AppEventParamCommCycle param{static_cast<RTS_UI32>(ulParam1), static_cast<RTS_UI32>(ulParam2)};
            Post(APPEVT_COMM_CYCLE, APPEVT_PARAMID_CommCycle, APPEVT_VERSION_1, &param);
            return ERR_OK;
        }
        case CH_EXIT_COMM:
            // First no new request can come in, then the waiting ones are withdrawn, and only then
            // are the applications stopped. In another order a late request could act on an
            // application that has just been stopped. The result is not needed here, as Unregister
            // has noted it for Exit2.
            Unregister();
            WithdrawQueuedRequests();
            AppStopApplications(APP_TIMEOUT_DEFAULT, APP_STOP_REASON_SHUTDOWN);
            return ERR_OK;
        case CH_EXIT_TASKS:
            // The reason comes first and the timeout second, the reverse of AppStopApplications
            // above. Take care when copying one call to the other.
            AppExitApplications(APP_STOP_REASON_SHUTDOWN, APP_TIMEOUT_DEFAULT);
            return ERR_OK;
        case CH_EXIT3:
            Exit3();
            return ERR_OK;
        case CH_EXIT2:
            return Exit2();
        case CH_SAFE_MODE:
            EnterSafeMode();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// The functions with lower-case names, kept apart from the native ones because RegisterExports
// takes the two tables as separate arguments. RTS_EXPORT_END closes the table, so new rows go
// above it.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(appcheckfileconsistency, 0, 0),
    RTS_EXPORT_ROW(appstoreretainsinfile, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(apprestoreretainsfromfile, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appstopapplication, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appstartapplication, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appreset, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appregisterpropaccessfunctions, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appnumofactivesessions, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetsegmentsize, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetsegmentaddress, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetsegment, 0xE7291359, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetprojectinformation, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetnextapp, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetfirstapp, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetcurrent, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetareasize, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetareapointer, 0x6AC4CD9A, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetareaoffsetbyaddress, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetareaaddress, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetapplicationinfo, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetapplicationflags, 0xE9465BFE, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgetapplicationbyareaaddress, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appgenerateexception, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appfindapplicationbyname, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appcallsetproperty2, 0xBD1C4550, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appcallsetproperty, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appcallgetproperty3, 0xBF6A68AE, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appcallgetproperty2release, 0x664A62E3, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appcallgetproperty2, 0xD878B9FD, CMP_VERSION_CmpApp),
    RTS_EXPORT_ROW(appcallgetproperty, 0, CMP_VERSION_CmpApp),
    RTS_EXPORT_END,
};
// Other components bind functions by name, as ImportFunctions does, so removing or renaming a row
// can leave an optional import empty elsewhere without any build error.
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
    RTS_EXPORT_ROW(AppReset, 0, 0),
    RTS_EXPORT_ROW(AppResetAllApplications, 0, 0),
    RTS_EXPORT_ROW(AppResetChildApplications, 0, 0),
    RTS_EXPORT_ROW(AppResetFinish, 0, 0),
    RTS_EXPORT_ROW(AppResetFinishChildApplications, 0, 0),
    RTS_EXPORT_ROW(AppLoadBootprojects, 0, 0),
    RTS_EXPORT_ROW(AppLoadBootproject, 0, 0),
    RTS_EXPORT_ROW(AppStartBootprojects, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectReplay, 0, 0),
    RTS_EXPORT_ROW(AppTakeOverBootprojectGuids, 0, 0),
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
    // Application sessions
    RTS_EXPORT_ROW(AppAddSession, 0, 0),
    RTS_EXPORT_ROW(AppAddSession2, 0, 0),
    RTS_EXPORT_ROW(AppRemoveSession, 0, 0),
    RTS_EXPORT_ROW(AppRemoveAllSessions, 0, 0),
    RTS_EXPORT_ROW(AppFindSessionById, 0, 0),
    RTS_EXPORT_ROW(AppFindSessionByChannel, 0, 0),
    RTS_EXPORT_ROW(AppFindApplicationBySessionId, 0, 0),
    RTS_EXPORT_ROW(AppNumOfActiveSessions, 0, 0),
    // Rights, the service group and code signing
    RTS_EXPORT_ROW(AppHasAccessRights, 0, 0),
    RTS_EXPORT_ROW(AppServiceDispatch, 0, 0),
    RTS_EXPORT_ROW(AppSrvGetApplication, 0, 0),
    RTS_EXPORT_ROW(AppCheckFileConsistency, 0, 0),
    RTS_EXPORT_ROW(AppCheckCodeProtection, 0, 0),
    // Boot-project files, the list and the policies
    RTS_EXPORT_ROW(AppBootprojectOpen, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectWriteCreateRecord, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectStartRecord, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectAppend, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectCrcUpdate, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectPatchGuids, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectClose, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectWriteCrcFile, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectCheckCrc, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectRecover, 0, 0),
    RTS_EXPORT_ROW(AppRegisterBootproject, 0, 0),
    RTS_EXPORT_ROW(AppUnregisterBootproject, 0, 0),
    RTS_EXPORT_ROW(AppGetFirstConfiguredBootproject, 0, 0),
    RTS_EXPORT_ROW(AppGetNextConfiguredBootproject, 0, 0),
    RTS_EXPORT_ROW(AppDeleteBootproject, 0, 0),
    RTS_EXPORT_ROW(AppDeleteChildBootprojects, 0, 0),
    RTS_EXPORT_ROW(AppDeleteRetainFile, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectSupersede, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectInvalidate, 0, 0),
    RTS_EXPORT_ROW(AppBootprojectRevalidate, 0, 0),
    // Download preparation and code initialisation
    RTS_EXPORT_ROW(AppPrepareDownload, 0, 0),
    RTS_EXPORT_ROW(AppAppendCode, 0, 0),
    RTS_EXPORT_ROW(AppCompleteDownload, 0, 0),
    RTS_EXPORT_ROW(AppFinishDownload, 0, 0),
    RTS_EXPORT_ROW(AppCodeInit, 0, 0),
    RTS_EXPORT_ROW(AppLinkExternalFunction, 0, 0),
    // C modules
    RTS_EXPORT_ROW(AppCModuleLoad, 0, 0),
    RTS_EXPORT_ROW(AppCModuleUnload, 0, 0),
    RTS_EXPORT_ROW(AppCModuleAdd, 0, 0),
    RTS_EXPORT_ROW(AppCModuleFree, 0, 0),
    RTS_EXPORT_ROW(AppCModuleDeleteFile, 0, 0),
    RTS_EXPORT_ROW(AppCModuleFindInOtherApps, 0, 0),
    RTS_EXPORT_ROW(AppCModuleUnloadAll, 0, 0),
    // Properties and queries
    RTS_EXPORT_ROW(AppRegisterPropAccessFunctions, 0, 0),
    RTS_EXPORT_ROW(AppGetBooleanProperty, 0, 0),
    RTS_EXPORT_ROW(AppGetTextProperty, 0, 0),
    RTS_EXPORT_ROW(AppGetNumberProperty, 0, 0),
    RTS_EXPORT_ROW(AppGetVersionProperty, 0, 0),
    RTS_EXPORT_ROW(AppGetProjectInformation, 0, 0),
    RTS_EXPORT_ROW(AppCallGetProperty, 0, 0),
    RTS_EXPORT_ROW(AppCallGetProperty2, 0, 0),
    RTS_EXPORT_ROW(AppCallGetProperty3, 0, 0),
    RTS_EXPORT_ROW(AppCallGetProperty2Release, 0, 0),
    RTS_EXPORT_ROW(AppCallSetProperty, 0, 0),
    RTS_EXPORT_ROW(AppCallSetProperty2, 0, 0),
    RTS_EXPORT_ROW(AppGetCurrent, 0, 0),
    RTS_EXPORT_ROW(AppGetApplicationInfo, 0, 0),
    RTS_EXPORT_ROW(AppGetApplicationFlags, 0, 0),
    RTS_EXPORT_ROW(AppGenerateException, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpApp; }

}  // namespace

// Called at each start, also when the runtime starts again in the same process. Leftovers kept for
// a request must be released before ResetState, which overwrites the lock's handle and would lose
// it. Only then does FillEntry give the component manager the functions for exports, version,
// hooks and imports.
extern "C" RTS_RESULT CmpApp__Entry(ComponentEntryRecord* pRecord) {
    if (s_handlerExit.TakeKept()) DeleteServiceState(true);
    ResetState();
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpApp, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
