// The component frame of DovUruvuvi2: entry, the functions bound by name, hooks, settings, the
// write and force events, the service handler's registration and the export tables.
#include "DovUruvuvi2Internal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"

#include <cstdarg>

namespace mon2 {

Imports& Imp() {
    static Imports imports;
    return imports;
}

State& S() {
    static State state;
    return state;
}

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_DovUruvuvi2, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

CmpName NameOf(RTS_UI32 cmpId) {
    CmpName name{};
    if (CMGetCmpName(cmpId, name.text, static_cast<RTS_I32>(sizeof(name.text))) != ERR_OK) name.text[0] = '\0';
    return name;
}

}  // namespace mon2

using namespace mon2;

namespace {

cmpframe::CmLink s_cm;
srvexit::HandlerExit s_handlerExit{CMPID_DovUruvuvi2, SRVGROUP_MONITOR};

constexpr RTS_UI32 kEventIds[kNumEvents] = {MON2EVT_PREPARE_WRITE, MON2EVT_WRITE_DONE, MON2EVT_PREPARE_FORCE,
                                            MON2EVT_FORCE_DONE};

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    // The force component and the I/O manager may not be there.
    s_cm.BindOptional("AppAddForceValue", i.appAddForceValue);
    s_cm.BindOptional("AppReleaseForceValue", i.appReleaseForceValue);
    s_cm.BindOptional("IoMgrReadParameter", i.ioMgrReadParameter);
    s_cm.BindOptional("IoMgrWriteParameter", i.ioMgrWriteParameter);
    return ERR_OK;
}

// Opens the event when its provider's other components made it, creates it otherwise.
RTS_RESULT OpenOrCreate(OwnEvent& event, RTS_UI32 ulEventId) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventOpen(ulEventId, MON2_EVENT_PROVIDER, &result);
    if (h != RTS_INVALID_HANDLE && result == ERR_OK) {
        event.created = false;
        event.handle.store(h);
        return ERR_OK;
    }
    h = EventCreate(ulEventId, MON2_EVENT_PROVIDER, &result);
    if (h == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    event.created = true;
    event.handle.store(h);
    return ERR_OK;
}

RTS_RESULT Init2() {
    State& s = S();
    // Events kept at an earlier exit for a request that outlived it went with the event manager.
    s_handlerExit.TakeKept();
    SettgGetIntValue(MON2_SETTINGS_SECTION, MON2_KEY_CONSISTENCY_ENABLE, &s.consistencyEnable,
                     MON2_DEFAULT_CONSISTENCY_ENABLE, 0);
    SettgGetIntValue(MON2_SETTINGS_SECTION, MON2_KEY_CONSISTENCY_TIMEOUT, &s.consistencyTimeout,
                     MON2_DEFAULT_CONSISTENCY_TIMEOUT, 0);
    RTS_RESULT first = ERR_OK;
    for (int i = 0; i < kNumEvents; ++i) {
        const RTS_RESULT result = OpenOrCreate(s.events[i], kEventIds[i]);
        if (first == ERR_OK) first = result;
    }
    if (first != ERR_OK) return first;
    const RTS_RESULT result = ServerRegisterServiceHandler(SRVGROUP_MONITOR, &Monitoring2ServiceHandler);
    s.registered.store(result == ERR_OK);
    return result;
}

RTS_RESULT Exit2() {
    State& s = S();
    // First the handler: a request running in it posts the write and force events.
    if (s.registered.exchange(false) &&
        !s_handlerExit.Note(ServerUnRegisterServiceHandler(SRVGROUP_MONITOR, &Monitoring2ServiceHandler))) {
        return ERR_OK;
    }
    for (OwnEvent& event : s.events) {
        const RTS_HANDLE h = event.handle.exchange(RTS_INVALID_HANDLE);
        if (h == RTS_INVALID_HANDLE) continue;
        if (event.created) {
            EventDelete(h);
        } else {
            EventClose(h);
        }
    }
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        case CH_EXIT2:
            return Exit2();
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(Monitoring2WriteValue2, 0, 0),
    RTS_EXPORT_ROW(Monitoring2WriteValue, 0, 0),
    RTS_EXPORT_ROW(Monitoring2ExecuteCode, 0, 0),
    RTS_EXPORT_ROW(Monitoring2ReadValue2, 0, 0),
    RTS_EXPORT_ROW(Monitoring2ReadValue, 0, 0),
    RTS_EXPORT_ROW(Monitoring2HasFeature, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_DovUruvuvi2; }

}  // namespace

RTS_RESULT Monitoring2HasFeature(RTS_UI32 ulFeatures) {
    return S().registered.load() && (ulFeatures & MON2_FEATURE_BYTECODE) != 0 ? ERR_OK : ERR_NOT_SUPPORTED;
}

extern "C" RTS_RESULT DovUruvuvi2__Entry(ComponentEntryRecord* pRecord) {
    State& s = S();
    s.consistencyEnable = MON2_DEFAULT_CONSISTENCY_ENABLE;
    s.consistencyTimeout = MON2_DEFAULT_CONSISTENCY_TIMEOUT;
    s.registered.store(false);
    for (OwnEvent& event : s.events) {
        event.handle.store(RTS_INVALID_HANDLE);
        event.created = false;
    }
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_DovUruvuvi2, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
