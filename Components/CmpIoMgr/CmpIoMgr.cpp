// The component frame of CmpIoMgr: entry, the functions bound by name, hooks, settings, the
// events it offers and the application events it follows, the class-19 object with the manager's
// interface, and the export tables.
#include "CmpIoMgrInternal.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"

#include <cstdarg>
#include <iterator>

namespace iomgr {

// The function-local static is built on the first call, so code that runs during static
// initialisation can use it too. ImportFunctions fills it with optional bindings, which is why a
// pointer from here is tested before the call, as Init2 does with srvRegister.
Imports& Imp() {
    static Imports imports;
    return imports;
}

// One state for the whole process, built on first use. It outlives a runtime that ends and starts
// again in the same process, so ResetState has to put the starting values back.
State& S() {
    static State state;
    return state;
}

// The variable arguments go on as a va_list, so nothing is formatted here; the arguments must
// match pszFormat in number and type.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpIoMgr, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

// The handle is invalid before Init2 has created the events and after Exit2 has deleted them; a
// post in those phases is dropped silently. The event argument is an index into hEvents, not an
// event id.
void Post(EventIndex event, RTS_UI16 usParamId, void* pParam) {
    const RTS_HANDLE hEvent = S().hEvents[event];
    if (hEvent != RTS_INVALID_HANDLE) EventPost2(hEvent, usParamId, IOMGREVT_VERSION, pParam);
}

}  // namespace iomgr

using namespace iomgr;

namespace {

// FillEntry receives this link in the entry function; binding the imports and registering the
// exports both go through it afterwards.
cmpframe::CmLink s_cm;
// Carries one fact from Exit2 to later steps: whether the service handler could be let go. Exit2
// and Exit ask for it through Kept(), and the next Init takes it with TakeKept.
srvexit::HandlerExit s_handlerExit{CMPID_CmpIoMgr, SRVGROUP_IOMGR};

// A request still running in the service handler, or a task that could not be stopped, keeps the
// pools and events.
bool Kept() { return s_handlerExit.Kept() || TaskKept(); }

// The pools go in the reverse of the order in which Init creates them. Callers test Kept() first,
// except Init, which clears what an earlier runtime had to leave behind.
void DeletePools() {
    DeleteScanPool();
    DeleteJobPool();
    DeleteParameterPool();
    DeleteDriverPool();
}

// The order is part of the contract: Init2 creates hEvents[i] from kEventIds[i], and Post picks
// the handle by EventIndex. An entry moved here without the same move in EventIndex would make
// Post raise the wrong event.
constexpr RTS_UI32 kEventIds[kEventCount] = {
    IOMGREVT_PREPARE_CONFIGURATION, IOMGREVT_AFTER_CONFIGURATION, IOMGREVT_CONFIG_APP_STARTED,
    IOMGREVT_CONFIG_APP_STOPPING,   IOMGREVT_PREPARE_MAPPING,     IOMGREVT_AFTER_MAPPING,
    IOMGREVT_DIAGNOSIS,             IOMGREVT_CONFIG_APP_STOPPED,
};

// The application events the manager follows.
constexpr RTS_UI32 kAppEvents[] = {APPEVT_PREPARE_DELETE, APPEVT_PREPARE_RESET, APPEVT_AFTER_START,
                                   APPEVT_BEFORE_STOP, APPEVT_AFTER_STOP};
// Runs parallel to kAppEvents: entry i is the handle opened for kAppEvents[i] at CH_INIT3 and
// closed at CH_EXIT3.
RTS_HANDLE s_appEvents[std::size(kAppEvents)];

// The reset kinds are compared with the low 16 bits of ulInfo, while the deletion kind below is
// compared with all 32.
constexpr RTS_UI16 kResetKindOrigin = 2;
constexpr RTS_UI16 kResetKindDevice = 3;
constexpr RTS_UI32 kDeleteKindShutdown = 1;

// --- the class-19 object ------------------------------------------------------------------------

RTS_I32 ObjectAddRef(ObjectBase* pObject);
RTS_I32 ObjectRelease(ObjectBase* pObject);
void* ObjectQueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult);

// The single object of the class, in static storage and never freed. It holds its own address, and
// its three functions are declared ahead because ObjectQueryInterface needs s_interface, which in
// turn points back to this object.
ObjectBase s_object{0, 0, &s_object, ObjectAddRef, ObjectRelease, ObjectQueryInterface, 0};

// The table starts value-initialised, so a slot that gets no function below stays null.
IoMgrInterface MakeInterface() {
    IoMgrInterface itf{};
    itf.pBase = &s_object;
    // The interface indices count from 1 and the array from 0: index 1 lands in Words[0]. An index
    // of 0 would wrap around and point far outside the table.
    auto word = [&itf](RTS_UI32 index) -> RTS_VOID_FCTPTR& { return itf.Words[index - 1]; };
    // The slots share one generic function pointer type, so the compiler no longer checks
    // signatures. A user must cast the word back to the exact type of the function before calling
    // it, and a changed signature has to be changed on both sides.
    word(IOMGR_ITF_REGISTER_INSTANCE) = reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrRegisterInstance);
    word(IOMGR_ITF_UNREGISTER_INSTANCE) = reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrUnregisterInstance);
    word(IOMGR_ITF_UPDATE_CONFIGURATION) = reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrUpdateConfiguration);
    word(IOMGR_ITF_UPDATE_MAPPING) = reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrUpdateMapping);
    word(IOMGR_ITF_READ_INPUTS) = reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrReadInputs);
    word(IOMGR_ITF_WRITE_OUTPUTS) = reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrWriteOutputs);
    word(IOMGR_ITF_SCAN_MODULES) = reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrScanModules);
    word(IOMGR_ITF_GET_MODULE_DIAGNOSIS) = reinterpret_cast<RTS_VOID_FCTPTR>(&IoMgrGetModuleDiagnosis);
    return itf;
}
IoMgrInterface s_interface = MakeInterface();

// Returns the count after the increment, atomically, so threads may take references at the same
// time. A null object gives 0.
RTS_I32 ObjectAddRef(ObjectBase* pObject) {
    return pObject != nullptr ? __atomic_add_fetch(&pObject->RefCount, 1, __ATOMIC_SEQ_CST) : 0;
}

// Returns the count after the decrement. Reaching 0 triggers nothing, because the object is
// static.
RTS_I32 ObjectRelease(ObjectBase* pObject) {
    return pObject != nullptr ? __atomic_sub_fetch(&pObject->RefCount, 1, __ATOMIC_SEQ_CST) : 0;
}

// The one interface answered is ITFID_IIoMgr. The result is the address of the shared static
// table, which the caller must not free; a refused request gives null with ERR_NOT_SUPPORTED.
void* ObjectQueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult) {
    if (pObject == nullptr || itfId != ITFID_IIoMgr) {
        RtsSetResult(pResult, ERR_NOT_SUPPORTED);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return &s_interface;
}

// Creates nothing new: each successful call returns the same object with its count raised, so two
// calls give the same pointer and a count two higher.
ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId != CLASSID_CIoMgr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    ObjectAddRef(&s_object);
    RtsSetResult(pResult, ERR_OK);
    return &s_object;
}

// The address is the whole check: a null or foreign pointer differs from &s_object and is refused
// before its count is touched. For the right object this just gives back the reference taken in
// CreateInstance.
RTS_RESULT DeleteInstance(ObjectBase* pObject) {
    if (pObject != &s_object) return ERR_PARAMETER;
    ObjectRelease(&s_object);
    return ERR_OK;
}

// --- application events -------------------------------------------------------------------------

void PostConfigAppEvent(RTS_UI32 ulEventId) {
    // The listeners read the list the event carries (a stop may come from another thread than
    // the application's own hand-over).
    StoredListUse use;
    // With the use above in place, GetStoredList answers from the snapshot that use took, so
    // pointer and count belong together even if another thread stores a new list now. Its result
    // can be ignored: without a list the event carries null and 0.
    IoConfigConnector* pList = nullptr;
    RTS_I32 count = 0;
    GetStoredList(&pList, &count);
    // Lives on this stack frame, as does the event record built from it, so a listener must not
    // keep a pointer to either. The cast loses nothing, because a stored count is never negative.
    IoMgrConfigEventParam param{pList, static_cast<RTS_UI32>(count)};
    // Translates the id into its handle by position: IOMGREVT_CONFIG_APP_STARTED stands at index
    // 2, so hEvents[2] is posted. An event that was not created is passed over.
    for (RTS_UI32 i = 0; i < kEventCount; ++i) {
        if (kEventIds[i] != ulEventId || S().hEvents[i] == RTS_INVALID_HANDLE) continue;
        EventParameter event{ulEventId, CMPID_CmpIoMgr, IOMGREVT_PARAMID_Config, IOMGREVT_VERSION, &param, nullptr};
        EventPost(S().hEvents[i], &event);
    }
}

// Both tests are needed before ulInfo is read: the parameter id tells which record the event
// carries, and the version tells that the record has the field.
bool CarriesInfo(const EventParameter* pEventParam) {
    return pEventParam->usParamId == APPEVT_PARAMID_AppInfo && pEventParam->usVersion >= APPEVT_VERSION_AppInfo;
}

// Start and stop events are passed on as the manager's own events, while a reset or deletion may
// clear the changed parameters. Events that concern another application end without effect.
void IoMgrAppEventHandler(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    // Reads the first pointer of whatever record arrived, which relies on the handled records
    // beginning with the application. The start and stop cases check the parameter id before they
    // use pApp.
    auto* pApp = *static_cast<ApplicationRecord**>(pEventParam->pParameter);
    switch (pEventParam->EventId) {
        case APPEVT_AFTER_START:
        case APPEVT_BEFORE_STOP:
        case APPEVT_AFTER_STOP: {
            // For these three events just the two listed record kinds are accepted; with another
            // kind pApp could be something other than an application.
            if (pEventParam->usParamId != APPEVT_PARAMID_App && pEventParam->usParamId != APPEVT_PARAMID_Stop) return;
            if (pApp == nullptr || !IsConfigApplication(pApp->szName)) return;
            const RTS_UI32 event = pEventParam->EventId == APPEVT_AFTER_START  ? IOMGREVT_CONFIG_APP_STARTED
                                   : pEventParam->EventId == APPEVT_BEFORE_STOP ? IOMGREVT_CONFIG_APP_STOPPING
                                                                                : IOMGREVT_CONFIG_APP_STOPPED;
            PostConfigAppEvent(event);
            return;
        }
        // The kind of reset or deletion comes only with an event of the AppInfo version; an event
        // with the application alone is a reset of no kind and a deletion that is no shutdown.
        case APPEVT_PREPARE_RESET: {
            if (!CarriesInfo(pEventParam)) return;
            // Cuts the info to its low 16 bits before the comparison: an ulInfo of 0x00010002
            // still counts as kind 2.
            const auto kind =
                static_cast<RTS_UI16>(static_cast<const AppEventParamAppInfo*>(pEventParam->pParameter)->ulInfo);
            // Kinds 2 and 3 go on to the clearing; a kind of 0 or 1 leaves the changed parameters
            // as they are.
            if (kind != kResetKindOrigin && kind != kResetKindDevice) return;
            // The changed parameters are the configuration application's: another's reset keeps them.
            if (pApp != nullptr && !ChangedParametersAreOf(pApp->szName)) return;
            ClearChangedParametersAndFile(true);
            return;
        }
        case APPEVT_PREPARE_DELETE: {
            // A deletion must name its application, unlike the reset above, which goes on when
            // pApp is null. An application with a parent is left out, so deleting a child does not
            // discard the parameters.
            if (pApp == nullptr || pApp->pParent != nullptr || !ChangedParametersAreOf(pApp->szName)) return;
            const bool shutdown =
                CarriesInfo(pEventParam) &&
                static_cast<const AppEventParamAppInfo*>(pEventParam->pParameter)->ulInfo == kDeleteKindShutdown;
            // An AppInfo event with ulInfo 1 passes false here. Another value, or an event without
            // the info, passes true, as the reset does.
            ClearChangedParametersAndFile(!shutdown);
            return;
        }
        default:
            return;
    }
}

// --- hooks ----------------------------------------------------------------------------------------

RTS_RESULT ImportFunctions() {
    // Each binding is optional and the result is ERR_OK in any case, so the component still loads
    // where the server, the user management or the async service is absent. The feature concerned
    // then has to cope with a null pointer.
    Imports& i = Imp();
    s_cm.BindOptional("ServerRegisterServiceHandler", i.srvRegister);
    s_cm.BindOptional("ServerUnRegisterServiceHandler", i.srvUnregister);
    s_cm.BindOptional("ServerFinishRequest", i.srvFinish);
    s_cm.BindOptional("UserMgrHasAccessRights", i.userHasAccessRights);
    s_cm.BindOptional("UserMgrAddOnlineAccessError", i.userAddOnlineAccessError);
    s_cm.BindOptional("AsyncAdd2", i.asyncAdd2);
    s_cm.BindOptional("AsyncRemove", i.asyncRemove);
    s_cm.BindOptional("IecTaskExceptionHandler", i.iecTaskExceptionHandler);
    return ERR_OK;
}

// Runs at the start of the entry function, before the hooks are handed out, so no hook of this
// runtime meets handles, flags or lists left in the statics by an earlier one.
void ResetState() {
    State& s = S();
    for (RTS_HANDLE& h : s.hEvents) h = RTS_INVALID_HANDLE;
    for (RTS_HANDLE& h : s_appEvents) h = RTS_INVALID_HANDLE;
    s.hWatchdogTask = RTS_INVALID_HANDLE;
    s.hDiagTask = RTS_INVALID_HANDLE;
    s.szConfigApplication[0] = '\0';
    s.watchdogIntervalMs.store(IOMGR_WATCHDOG_INTERVAL_MS);
    s.configurationDone.store(false);
    s.serviceRegistered = false;
    // Takes and releases storedLock on its own before mappingLock is taken below, so this function
    // never holds the two together.
    ForgetStoredList();
    // List pointer and count change under one lock; otherwise a reader could combine a null list
    // with the old count.
    std::lock_guard<std::recursive_mutex> guard(s.mappingLock);
    s.pTaskMapList = nullptr;
    s.nTaskMapCount = 0;
}

// The value starts at 0 and the call's own result is not looked at, so a key that yields nothing
// reads as 0, which Init2 takes as switched off.
RTS_I32 ReadSetting(const char* pszKey) {
    RTS_I32 value = 0;
    SettgGetIntValue(CMPIOMGR_SETTINGS_SECTION, pszKey, &value, 0, 0);
    return value;
}

RTS_RESULT Init() {
    // Kept at the exit of an earlier runtime of this process (its events went with the event manager).
    const bool handlerKept = s_handlerExit.TakeKept();
    // handlerKept is fetched into a variable beforehand so that both marks are consumed. With both
    // calls inside the ||, a kept task would skip the second, and the handler's mark would survive
    // into a later start.
    if (TakeTaskKept() || handlerKept) DeletePools();
    RTS_RESULT first = ERR_OK;
    // The braced list runs all four creations, left to right, before the loop looks at the first
    // result. If the second and the fourth fail, the second's error is returned; pools that were
    // created stay until Exit.
    for (RTS_RESULT result : {CreateDriverPool(), CreateParameterPool(), CreateJobPool(), CreateScanPool()}) {
        if (first == ERR_OK) first = result;
    }
    return first;
}

RTS_RESULT Init2() {
    State& s = S();
    // Exactly 1 switches an option on; 0, 2 or a negative number leaves it off.
    s.disableSorting.store(ReadSetting(IOMGR_KEY_DISABLE_TASKMAP_SORTING) == 1);
    s.storeChangedParameters.store(ReadSetting(IOMGR_KEY_STORE_CHANGED_PARAMETERS) == 1);
    s.fullConsistency.store(ReadSetting(IOMGR_KEY_ENABLE_FULL_CONSISTENCY) == 1);
    // The events exist before the service handler is registered below, so a request that arrives
    // at once finds them.
    for (RTS_UI32 i = 0; i < kEventCount; ++i) s.hEvents[i] = EventCreate(kEventIds[i], CMPID_CmpIoMgr, nullptr);
    // Without a server, or when it refuses the handler, the manager runs without its online
    // service and the hook still succeeds. serviceRegistered records the outcome so that Exit2
    // unregisters just what was registered.
    if (Imp().srvRegister != nullptr) {
        s.serviceRegistered = Imp().srvRegister(SRVGROUP_IOMGR, IoMgrServiceHandler) == ERR_OK;
    }
    return ERR_OK;
}

void Exit2() {
    State& s = S();
    // The handler goes before the events, because a request still being served may post one.
    // Kept() is asked afterwards, since the unregistering decides part of its answer.
    if (s.serviceRegistered) s_handlerExit.Unregister(Imp().srvUnregister, IoMgrServiceHandler);
    s.serviceRegistered = false;
    // The handles stay valid here for the request or task that could not be ended.
    if (Kept()) return;
    for (RTS_HANDLE& h : s.hEvents) {
        if (h != RTS_INVALID_HANDLE) EventDelete(h);
        h = RTS_INVALID_HANDLE;
    }
}

// The tasks are stopped before Kept() is asked, because a task that does not stop is one of its
// reasons; its pools must then remain in place.
void Exit() {
    StopTasks();
    if (!Kept()) DeletePools();
    ForgetStoredList();
    std::lock_guard<std::recursive_mutex> guard(S().mappingLock);
    S().pTaskMapList = nullptr;
    S().nTaskMapCount = 0;
}

// An instance that answers the driver interface joins or leaves the registry.
void OnInstance(ObjectBase* pObject, bool bRegistered) {
    if (!ValidDriver(pObject) || pObject->QueryInterface == nullptr) return;
    // The query serves as a test for the driver interface, and the pointer itself is not used. An
    // object that does not answer is left alone, with nothing to release.
    if (pObject->QueryInterface(pObject, IO_ITF_DRIVER, nullptr) == nullptr) return;
    if (bRegistered) {
        IoMgrRegisterInstance(pObject, nullptr);
    } else {
        IoMgrUnregisterInstance(pObject);
    }
    // Balances the query above, and comes after the registry call so that the reference covers it.
    ReleaseDriver(pObject);
}

// The exit hooks undo the init hooks in pairs: CH_EXIT3 closes the events opened at CH_INIT3,
// CH_EXIT2 undoes Init2 and CH_EXIT undoes Init. CH_INIT is the one hook that can report a
// failure; a hook not handled here counts as a success.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR ulParam2) {
    switch (ulHook) {
        case CH_INIT:
            return Init();
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            for (RTS_UI32 i = 0; i < std::size(kAppEvents); ++i) {
                s_appEvents[i] = EventOpenAndRegister(kAppEvents[i], CMPID_CmpApp, IoMgrAppEventHandler);
            }
            return ERR_OK;
        case CH_INIT_TASKS:
            // Drivers that asked for diagnosis before the tasks could start get it now; a task that
            // cannot be created leaves the communication cycle to poll.
            StartDiagnosisTaskIfAllowed();
            return ERR_OK;
        case CH_COMM_CYCLE:
            CommCycleFallbacks();
            ReclaimRetired();
            RetryParameterFile();
            return ERR_OK;
        case CH_INSTANCE_REGISTERED:
        case CH_INSTANCE_UNREGISTERED:
            // The second hook parameter carries the object's address as an integer. Both hooks
            // share this branch, and the comparison turns the hook number into joining or leaving.
            OnInstance(reinterpret_cast<ObjectBase*>(ulParam2), ulHook == CH_INSTANCE_REGISTERED);
            return ERR_OK;
        case CH_EXIT_SYSTEM_TASKS:
            // Exit calls StopTasks once more, so it must tolerate a call when the tasks are
            // already stopped.
            StopTasks();
            return ERR_OK;
        case CH_EXIT3:
            // Each handle becomes invalid once closed, so no stale handle remains in the static
            // array for a later start in this process.
            for (RTS_HANDLE& h : s_appEvents) {
                EventUnregisterAndClose(h, IoMgrAppEventHandler);
                h = RTS_INVALID_HANDLE;
            }
            return ERR_OK;
        case CH_EXIT2:
            Exit2();
            return ERR_OK;
        case CH_EXIT:
            Exit();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// --- export tables --------------------------------------------------------------------------------

constexpr RTS_UI32 kIecVersion = 0x03050F00;

// The lower-case names are functions of their own, distinct from the mixed-case ones in the table
// below. A call offered to both sides therefore needs a row in each table, ahead of
// RTS_EXPORT_END.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(iomgrregisterinstance, 0, 0),
    RTS_EXPORT_ROW(iomgrregisterinstance2, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrunregisterinstance, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrgetfirstdriverinstance, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrgetnextdriverinstance, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetdriver, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetiodriver, 0, 0x03010200),
    RTS_EXPORT_ROW(iomgrconfiggetconnectorbydriver, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrupdateconfiguration, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrupdateconfiguration2, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrreconfigure, 0x7DDF91C4, kIecVersion),
    RTS_EXPORT_ROW(iomgrlockenter, 0x3517831C, kIecVersion),
    RTS_EXPORT_ROW(iomgrlockleave, 0x3CFC293B, kIecVersion),
    RTS_EXPORT_ROW(iomgrunregisterconfigapplication, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrregisterconfigapplication, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrgetconfigapplication, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrupdatemapping, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrupdatemapping2, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrreadinputs, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrwriteoutputs, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrstartbuscycle, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrstartbuscycle2, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrgetbuscycletype, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrscanmodules, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrgetmodulediagnosis, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgridentify, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrwatchdogtrigger, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrsetdriverproperty, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrsetdriverproperties, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrgetdriverproperties, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrreadparameter, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrwriteparameter, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrcopyinputbe, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrcopyinputle, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrcopyoutputbe, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrcopyoutputle, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfigsetdiagnosis, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfigresetdiagnosis, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetparameter, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetparametervaluedword, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetparametervalueword, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetparametervaluebyte, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetparametervaluepointer, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetfirstconnector, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetnextconnector, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetfirstchild, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetnextchild, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetconnectorlist, 0, kIecVersion),
    RTS_EXPORT_ROW(iomgrconfiggetconnector, 0, kIecVersion),
    RTS_EXPORT_END,
};

// The two tables do not mirror each other fully: IoMgrExceptionHandler, IoMgrHasTaskIOs and
// IoMgrNominate have a row just here, and iomgrconfiggetiodriver just in the table above.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(IoMgrExceptionHandler, 0, 0),
    RTS_EXPORT_ROW(IoMgrRegisterInstance, 0, 0),
    RTS_EXPORT_ROW(IoMgrRegisterInstance2, 0, 0),
    RTS_EXPORT_ROW(IoMgrUnregisterInstance, 0, 0),
    RTS_EXPORT_ROW(IoMgrGetFirstDriverInstance, 0, 0),
    RTS_EXPORT_ROW(IoMgrGetNextDriverInstance, 0, 0),
    RTS_EXPORT_ROW(IoMgrSetDriverProperties, 0, 0),
    RTS_EXPORT_ROW(IoMgrGetDriverProperties, 0, 0),
    RTS_EXPORT_ROW(IoMgrSetDriverProperty, 0, 0),
    RTS_EXPORT_ROW(IoMgrRegisterConfigApplication, 0, 0),
    RTS_EXPORT_ROW(IoMgrUnregisterConfigApplication, 0, 0),
    RTS_EXPORT_ROW(IoMgrGetConfigApplication, 0, 0),
    RTS_EXPORT_ROW(IoMgrUpdateConfiguration, 0, 0),
    RTS_EXPORT_ROW(IoMgrUpdateConfiguration2, 0, 0),
    RTS_EXPORT_ROW(IoMgrHasTaskIOs, 0, 0),
    RTS_EXPORT_ROW(IoMgrUpdateMapping, 0, 0),
    RTS_EXPORT_ROW(IoMgrUpdateMapping2, 0, 0),
    RTS_EXPORT_ROW(IoMgrReconfigure, 0, 0),
    RTS_EXPORT_ROW(IoMgrLockEnter, 0, 0),
    RTS_EXPORT_ROW(IoMgrLockLeave, 0, 0),
    RTS_EXPORT_ROW(IoMgrReadInputs, 0, 0),
    RTS_EXPORT_ROW(IoMgrWriteOutputs, 0, 0),
    RTS_EXPORT_ROW(IoMgrStartBusCycle, 0, 0),
    RTS_EXPORT_ROW(IoMgrStartBusCycle2, 0, 0),
    RTS_EXPORT_ROW(IoMgrGetBusCycleType, 0, 0),
    RTS_EXPORT_ROW(IoMgrScanModules, 0, 0),
    RTS_EXPORT_ROW(IoMgrGetModuleDiagnosis, 0, 0),
    RTS_EXPORT_ROW(IoMgrIdentify, 0, 0),
    RTS_EXPORT_ROW(IoMgrNominate, 0, 0),
    RTS_EXPORT_ROW(IoMgrWatchdogTrigger, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetParameter, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetParameterValueDword, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetParameterValueWord, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetParameterValueByte, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetParameterValuePointer, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetFirstConnector, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetNextConnector, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetFirstChild, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetNextChild, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetConnectorList, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetConnector, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetDriver, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigSetDiagnosis, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigResetDiagnosis, 0, 0),
    RTS_EXPORT_ROW(IoMgrReadParameter, 0, 0),
    RTS_EXPORT_ROW(IoMgrWriteParameter, 0, 0),
    RTS_EXPORT_ROW(IoMgrConfigGetConnectorByDriver, 0, 0),
    RTS_EXPORT_ROW(IoMgrCopyInputBE, 0, 0),
    RTS_EXPORT_ROW(IoMgrCopyInputLE, 0, 0),
    RTS_EXPORT_ROW(IoMgrCopyOutputBE, 0, 0),
    RTS_EXPORT_ROW(IoMgrCopyOutputLE, 0, 0),
    RTS_EXPORT_END,
};

// Needs the link that FillEntry was given, so it can run only as a callback after the entry
// function has filled the record.
RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpIoMgr; }

}  // namespace

extern "C" RTS_RESULT CmpIoMgr__Entry(ComponentEntryRecord* pRecord) {
    ResetState();
    const RTS_RESULT result = cmpframe::FillEntry(
        pRecord, s_cm,
        {CMPID_CmpIoMgr, ExportFunctions, GetVersion, HookFunction, ImportFunctions, CreateInstance, DeleteInstance});
    // The result is tested first, so the record is not touched after FillEntry has refused it. The
    // class id must be the one CreateInstance accepts, or each later creation would fail with
    // ERR_PARAMETER.
    if (result == ERR_OK && pRecord->CMRegisterClass != nullptr) pRecord->CMRegisterClass(CMPID_CmpIoMgr, CLASSID_CIoMgr);
    return result;
}
