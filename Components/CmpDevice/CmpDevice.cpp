// The component frame of CmpDevice: entry, the functions bound by name, hooks, events and the
// export tables.
#include "CmpDeviceInternal.h"

#include "CMItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"

namespace dev {

// A function-local static is constructed at the first call, so no use can come before its
// construction, whatever the order of static initialisation.
Imports& Imp() {
    static Imports imports;
    return imports;
}

State& S() {
    static State state;
    return state;
}

}  // namespace dev

using namespace dev;

namespace {

// The entry hands this link to FillEntry; Bind takes CMGetAPI2 from its record, and the export
// step registers the tables through it.
cmpframe::CmLink s_cm;
// Carries the outcome of unregistering the service handler across hooks: noted at CH_EXIT_COMM,
// asked in Exit2, taken back at the next CH_INIT.
srvexit::HandlerExit s_handlerExit{CMPID_CmpDevice, SRVGROUP_DEVICE};

// Looks up one function by name and stores it in its slot. An optional function that is not found
// still gives ERR_OK, so its callers must test the slot for null. A required one returns the
// lookup's error, or ERR_NO_OBJECT when the lookup reported success without a function.
template <typename T>
RTS_RESULT Bind(const char* pszName, T& slot, bool optional) {
    // Cleared first, so that a failed lookup in a later import pass leaves null and not the
    // pointer of an earlier pass.
    slot = nullptr;
    if (s_cm.record.CMGetAPI2 == nullptr) return optional ? ERR_OK : ERR_NOT_INITIALIZED;
    RTS_VOID_FCTPTR function = nullptr;
    RTS_RESULT result =
        s_cm.record.CMGetAPI2(pszName, &function, optional ? CM_IMPORT_OPTIONAL_FUNCTION : 0, 0, 0);
    if (result == ERR_OK && function != nullptr) {
        slot = reinterpret_cast<T>(function);
        return ERR_OK;
    }
    return optional ? ERR_OK : (result != ERR_OK ? result : ERR_NO_OBJECT);
}

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    RTS_RESULT result = ERR_OK;
    // Keeps the first failure only. The Bind call is the argument and is evaluated before this
    // runs, so the remaining slots are still bound after an error.
    auto required = [&result](RTS_RESULT bound) {
        if (result == ERR_OK) result = bound;
    };
    required(Bind("SysTargetSetNodeName", i.setNodeName, false));
    required(Bind("SysTargetGetSerialNumber", i.getSerialNumber, false));
    required(Bind("SysTargetCheckIdent", i.checkIdent, false));
    required(Bind("SysTargetGetNodeName", i.getNodeName, false));
    required(Bind("SysTargetGetVendorName", i.getVendorName, false));
    required(Bind("SysTargetGetDeviceName", i.getDeviceName, false));
    required(Bind("SysTargetGetVersion", i.getVersion, false));
    required(Bind("SysTargetGetId", i.getId, false));
    required(Bind("SysTargetGetType", i.getType, false));

    // The results are dropped from here on: an optional Bind returns ERR_OK in every case.
    Bind("UserMgrLogin", i.userLogin, true);
    Bind("UserMgrCheckPassword", i.userCheckPassword, true);
    Bind("UserMgrLogout", i.userLogout, true);
    Bind("UserMgrCheckChallenge", i.userCheckChallenge, true);
    Bind("UserMgrGetChallenge", i.userGetChallenge, true);
    Bind("UserMgrDecryptPassword", i.userDecryptPassword, true);
    Bind("UserMgrGetProperty", i.userGetProperty, true);
    Bind("UserMgrAddSessionId", i.userAddSessionId, true);
    Bind("UserMgrRemoveSessionId", i.userRemoveSessionId, true);
    Bind("UserMgrLogoutBySessionId", i.userLogoutBySessionId, true);
    Bind("UserMgrFindUserBySessionId", i.userFindBySessionId, true);
    Bind("UserMgrIsGroupMember", i.userIsGroupMember, true);
    Bind("UserMgrHasAccessRights", i.userHasAccessRights, true);
    Bind("UserMgrHasUserAccessRights", i.userHasUserAccessRights, true);
    Bind("UserMgrAddOnlineAccessError", i.userAddOnlineAccessError, true);
    Bind("UserMgrObjectAdd", i.userObjectAdd, true);
    Bind("UserMgrObjectOpen", i.userObjectOpen, true);
    Bind("UserMgrObjectRemove", i.userObjectRemove, true);
    Bind("UserMgrObjectSetUsedRights", i.userObjectSetUsedRights, true);
    Bind("SecManFindSetting", i.secManFindSetting, true);
    Bind("SecManGetSelectableSetting", i.secManGetSelectableSetting, true);
    Bind("AppGetNumOfApplications", i.appGetCount, true);
    Bind("AppGetApplicationByIndex", i.appGetByIndex, true);
    Bind("AppGetCodeGuid", i.appGetCodeGuid, true);
    Bind("AppGetDataGuid", i.appGetDataGuid, true);
    Bind("AppResetAllApplications", i.appResetAll, true);
    Bind("SchedHasFeature", i.schedHasFeature, true);
    Bind("Monitoring2HasFeature", i.monitoringHasFeature, true);
    Bind("TraceMgrHasFeature", i.traceHasFeature, true);
    return result;
}

// The exchange empties the slot before the event is closed, so a second call finds the invalid
// handle and does nothing. The callback is unregistered while the handle is still open.
void CloseOpened(std::atomic<RTS_HANDLE>& slot, PFEVENTCALLBACKFUNCTION pfCallback) {
    RTS_HANDLE h = slot.exchange(RTS_INVALID_HANDLE);
    if (h == RTS_INVALID_HANDLE) return;
    EventUnregisterCallbackFunction(h, pfCallback);
    EventClose(h);
}

void DeleteCreated(std::atomic<RTS_HANDLE>& slot) {
    RTS_HANDLE h = slot.exchange(RTS_INVALID_HANDLE);
    if (h != RTS_INVALID_HANDLE) EventDelete(h);
}

// The slot is filled only when both opening and registering succeeded. Otherwise it keeps the
// invalid handle set at CH_INIT, which CloseOpened skips, and start-up goes on without the
// callback.
void OpenAndRegister(std::atomic<RTS_HANDLE>& slot, RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider,
                     PFEVENTCALLBACKFUNCTION pfCallback) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventOpen(ulEventId, cmpIdProvider, &result);
    if (h == RTS_INVALID_HANDLE || result != ERR_OK) return;
    if (EventRegisterCallbackFunction(h, pfCallback, 0) != ERR_OK) {
        // Without a registered callback the handle is stored nowhere, so it must be closed here.
        EventClose(h);
        return;
    }
    slot.store(h);
}

// Reads the mode settings, adds the access object and creates the component's own events. Only the
// access object decides the result; a failed EventCreate does not fail the hook.
RTS_RESULT Init2() {
    State& s = S();
    Imports& i = Imp();
    ReadModeSettings();

    RTS_RESULT hookResult = ERR_OK;
    if (i.userObjectAdd != nullptr) {
        RTS_RESULT result = ERR_OK;
        RTS_HANDLE hObject = i.userObjectAdd(CMPDEVICE_ACCESS_OBJECT, &result);
        // Fails only on a real error without a usable handle. ERR_NOT_IMPLEMENTED is tolerated,
        // and so is an error that still comes with a valid handle, though the used rights are then
        // not set.
        if (result != ERR_OK && result != ERR_NOT_IMPLEMENTED && !ValidHandle(hObject)) {
            hookResult = ERR_FAILED;
        } else if (result == ERR_OK && ValidHandle(hObject) && i.userObjectSetUsedRights != nullptr) {
            i.userObjectSetUsedRights(hObject, DEV_USED_RIGHTS);
        }
    }

    RTS_RESULT result = ERR_OK;
    s.hModeChanged.store(EventCreate(DEVEVT_OPERATION_MODE_CHANGED, CMPID_CmpDevice, &result));
    RTS_HANDLE hSession = EventCreate(DEVEVT_SESSION_REQUEST, CMPID_CmpDevice, &result);
    s.hSessionRequest.store(hSession);
    // Without the session event the reset event is not created either, and its slot stays invalid.
    if (hSession != RTS_INVALID_HANDLE) {
        s.hResetOrigin.store(EventCreate(DEVEVT_RESET_ORIGIN, CMPID_CmpDevice, &result));
    }
    return hookResult;
}

RTS_RESULT InitComm() {
    RTS_RESULT result = ServerRegisterServiceHandler(SRVGROUP_DEVICE, &DevServiceHandler);
    S().serviceRegistered.store(true);
    // A missing user manager is only logged; the hook still returns the result of the
    // registration.
    if (Imp().userLogin == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_WARNING, ERR_NOT_IMPLEMENTED, 5,
               "No user management: online logins are not checked");
    }
    return result;
}

RTS_RESULT Exit2() {
    State& s = S();
    // A request still running in the handler posts to the three events: they stay.
    if (!s_handlerExit.Kept()) {
        DeleteCreated(s.hModeChanged);
        DeleteCreated(s.hSessionRequest);
        DeleteCreated(s.hResetOrigin);
    }
    Imports& i = Imp();
    // Without a user manager there is no access object to remove, so the exit counts as
    // successful.
    if (i.userObjectOpen == nullptr || i.userObjectRemove == nullptr) return ERR_OK;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hObject = i.userObjectOpen(CMPDEVICE_ACCESS_OBJECT, &result);
    if (!ValidHandle(hObject) || result != ERR_OK) return ERR_FAILED;
    return i.userObjectRemove(hObject) == ERR_OK ? ERR_OK : ERR_FAILED;
}

// Each exit hook undoes its start-up counterpart: CH_EXIT_COMM unregisters the handler of
// CH_INIT_COMM, CH_EXIT3 closes the events opened in CH_INIT3, and CH_EXIT2 deletes those created
// in CH_INIT2. The service handler is registered after the events exist and unregistered before
// they are deleted.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    State& s = S();
    switch (ulHook) {
        case CH_INIT:
            // Events kept at an earlier exit for a request that outlived it went with the event manager.
            s_handlerExit.TakeKept();
            // Statics keep their values across a restart within one process, so the state is set
            // back here. Mode 0 is none of the defined modes 1 to 3 and stands until CH_INIT2
            // reads the settings. The handles are overwritten, not deleted.
            s.mode.store(0);
            s.modeCheck.store(0);
            s.serviceRegistered.store(false);
            s.hModeChanged.store(RTS_INVALID_HANDLE);
            s.hSessionRequest.store(RTS_INVALID_HANDLE);
            s.hResetOrigin.store(RTS_INVALID_HANDLE);
            s.hOperationQuery.store(RTS_INVALID_HANDLE);
            s.hPrepareBoot.store(RTS_INVALID_HANDLE);
            return ERR_OK;
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            // These events belong to other components, so they are opened here, one hook after
            // this component created its own.
            OpenAndRegister(s.hOperationQuery, CMEVT_OPERATION_QUERY, CMPID_CM, &OperationCheckCallback);
            OpenAndRegister(s.hPrepareBoot, DEV_APPEVT_PREPARE_START_BOOTPROJECT, DEV_CMPID_APP, &BootAppCheckCallback);
            return ERR_OK;
        case CH_INIT_COMM:
            return InitComm();
        case CH_EXIT_COMM:
            s.serviceRegistered.store(false);
            // The result must be noted before CH_EXIT2, where it decides whether the events may be
            // deleted.
            s_handlerExit.Note(ServerUnRegisterServiceHandler(SRVGROUP_DEVICE, &DevServiceHandler));
            return ERR_OK;
        case CH_EXIT3:
            CloseOpened(s.hOperationQuery, &OperationCheckCallback);
            CloseOpened(s.hPrepareBoot, &BootAppCheckCallback);
            return ERR_OK;
        case CH_EXIT2:
            return Exit2();
        default:
            return ERR_OK;
    }
}

// No functions are offered to IEC code: the table holds just its end mark.
const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(DevGetOperationMode, 0, 0),
    RTS_EXPORT_ROW(DevSetOperationMode, 0, 0),
    RTS_EXPORT_ROW(DevCheckTargetIdent, 0, 0),
    RTS_EXPORT_ROW(DevGetIdent, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpDevice; }

}  // namespace

// Gives the component manager the callbacks through which everything above is reached; nothing is
// bound or created yet.
extern "C" RTS_RESULT CmpDevice__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpDevice, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
