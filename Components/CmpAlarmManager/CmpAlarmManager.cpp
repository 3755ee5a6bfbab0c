// The component frame of the alarm bridge: entry, the functions bound by name, its three events,
// the service handler's registration and the callbacks of the resets to origin.
#include "CmpAlarmManagerInternal.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpDeviceItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"

namespace alarmmgr {

Imports& Imp() {
    static Imports imports;
    return imports;
}

State& S() {
    static State state;
    return state;
}

}  // namespace alarmmgr

using namespace alarmmgr;

namespace {

cmpframe::CmLink s_cm;
srvexit::HandlerExit s_handlerExit{CMPID_CmpAlarmManager, SRVGROUP_ALARM};

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    s_cm.BindOptional("UserMgrHasAccessRights", Imp().userHasAccessRights);
    s_cm.BindOptional("UserMgrAddOnlineAccessError", Imp().userAddOnlineAccessError);
    return ERR_OK;
}

void CreateEvent(RTS_UI32 ulEventId, std::atomic<RTS_HANDLE>& slot, const char* pszName) {
    // The subscribers are application code: a fault in one of them ends that call only.
    const EventCreateOptions protect{-1, EVENT_CREATE_FLAG_PROTECT};
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hEvent = EventCreate3(ulEventId, CMPID_CmpAlarmManager, &protect, &result);
    slot.store(hEvent);
    if (hEvent == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_CmpAlarmManager, LOG_ERROR, ERR_NOT_IMPLEMENTED, 0, "Creation of event for %s failed",
               pszName);
    }
}

RTS_RESULT Init2() {
    State& s = S();
    // Events kept at an earlier exit for a request that outlived it went with the event manager.
    s_handlerExit.TakeKept();
    s.serviceRegistered.store(ServerRegisterServiceHandler(SRVGROUP_ALARM, &AlarmManagerServiceHandler) == ERR_OK);
    CreateEvent(ALARMEVT_GET_COUNT, s.hGetCount, "AlarmManagerGetCount");
    CreateEvent(ALARMEVT_GET_ALARMS, s.hGetAlarms, "AlarmManagerGetAlarms");
    CreateEvent(ALARMEVT_HANDLE_SERVICE, s.hHandleService, "AlarmManagerHandleService");
    return ERR_OK;
}

void Listen(RTS_UI32 ulEventId, RTS_UI32 ulProvider, PFEVENTCALLBACKFUNCTION pfCallback, std::atomic<RTS_HANDLE>& slot) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hEvent = EventOpen(ulEventId, ulProvider, &result);
    if (hEvent == RTS_INVALID_HANDLE || result != ERR_OK) return;
    if (EventRegisterCallbackFunction(hEvent, pfCallback, 0) != ERR_OK) {
        EventClose(hEvent);
        return;
    }
    slot.store(hEvent);
}

void StopListening(PFEVENTCALLBACKFUNCTION pfCallback, std::atomic<RTS_HANDLE>& slot) {
    const RTS_HANDLE hEvent = slot.exchange(RTS_INVALID_HANDLE);
    if (hEvent == RTS_INVALID_HANDLE) return;
    EventUnregisterCallbackFunction(hEvent, pfCallback);
    EventClose(hEvent);
}

void DeleteEvent(std::atomic<RTS_HANDLE>& slot) {
    const RTS_HANDLE hEvent = slot.exchange(RTS_INVALID_HANDLE);
    if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    State& s = S();
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            // A reset to origin of an application, and of the whole device.
            Listen(APPEVT_AFTER_RESET, CMPID_CmpApp, &AppResetCallback, s.hAppReset);
            Listen(DEVEVT_RESET_ORIGIN, CMPID_CmpDevice, &DeviceResetOriginCallback, s.hDeviceReset);
            return ERR_OK;
        case CH_EXIT3:
            StopListening(&AppResetCallback, s.hAppReset);
            StopListening(&DeviceResetOriginCallback, s.hDeviceReset);
            return ERR_OK;
        case CH_EXIT2:
            // A request still running in the handler posts to the three events.
            if (s.serviceRegistered.exchange(false) &&
                !s_handlerExit.Note(ServerUnRegisterServiceHandler(SRVGROUP_ALARM, &AlarmManagerServiceHandler))) {
                return ERR_OK;
            }
            DeleteEvent(s.hGetCount);
            DeleteEvent(s.hGetAlarms);
            DeleteEvent(s.hHandleService);
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, nullptr); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpAlarmManager; }

}  // namespace

extern "C" RTS_RESULT CmpAlarmManager__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpAlarmManager, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoInstances, cmpframe::NoDeleteInstance});
}
