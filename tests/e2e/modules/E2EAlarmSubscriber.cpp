// A component in a module for the end-to-end tests of the alarm bridge: it subscribes to the
// bridge's three events, found by name as application code finds them, and answers them with
// fixed data, claiming more than it was given where a test checks that the bridge cuts it:
// - the count: 5;
// - the list: every record it has room for filled with the record's number, and MaxCount + 86
//   records claimed as delivered; tag 6 comes back plus one;
// - services 200 (the reply "alarm-e2e-reply!") and 201 (its whole reply space of 'z', and a
//   million bytes claimed); any other service it leaves alone.
#include "CMItf.h"
#include "CmpAlarmManagerItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E05;
cmpframe::CmLink s_cm;

decltype(&EventOpen) s_open = nullptr;
decltype(&EventClose) s_close = nullptr;
decltype(&EventRegisterCallbackFunction) s_register = nullptr;
decltype(&EventUnregisterCallbackFunction) s_unregister = nullptr;
RTS_HANDLE s_events[3] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};

void OnCount(EventParameter* p) {
    auto* param = static_cast<AlarmManagerCountParam*>(p->pParameter);
    param->Count = 5;
    param->Handled = 1;
}

void OnAlarms(EventParameter* p) {
    auto* param = static_cast<AlarmManagerAlarmsParam*>(p->pParameter);
    for (RTS_UI32 i = 0; i < param->Tag5.MaxCount; ++i) {
        memset(param->pAlarms + i * ALARM_RECORD_SIZE, static_cast<int>(i + 1), ALARM_RECORD_SIZE);
    }
    param->Delivered = param->Tag5.MaxCount + 86u;
    param->Tag6 += 1;
    param->Handled = 1;
}

void OnService(EventParameter* p) {
    auto* param = static_cast<AlarmManagerServiceParam*>(p->pParameter);
    const auto* header = reinterpret_cast<const RTS_UI8*>(param->pHeader);
    const RTS_UI16 service = static_cast<RTS_UI16>(header[6] | header[7] << 8);
    if (service == 200) {
        static const char kReply[] = "alarm-e2e-reply!";
        memcpy(param->pReply, kReply, 16);
        param->ReplySize = 16;
        param->Result = ERR_OK;
    } else if (service == 201) {
        memset(param->pReply, 'z', param->ReplySize);
        param->ReplySize = 1000000;
        param->Result = ERR_OK;
    }
}

constexpr RTS_UI32 kEvents[3] = {ALARMEVT_GET_COUNT, ALARMEVT_GET_ALARMS, ALARMEVT_HANDLE_SERVICE};
constexpr PFEVENTCALLBACKFUNCTION kCallbacks[3] = {&OnCount, &OnAlarms, &OnService};

template <typename T>
void Bind(const char* name, T& slot) {
    RTS_VOID_FCTPTR f = nullptr;
    slot = s_cm.record.CMGetAPI2(name, &f, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK ? reinterpret_cast<T>(f) : nullptr;
}

RTS_RESULT ImportFunctions() {
    Bind("EventOpen", s_open);
    Bind("EventClose", s_close);
    Bind("EventRegisterCallbackFunction", s_register);
    Bind("EventUnregisterCallbackFunction", s_unregister);
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (s_open == nullptr || s_close == nullptr || s_register == nullptr || s_unregister == nullptr) return ERR_OK;
    if (hook == CH_INIT3) {
        int subscribed = 0;
        for (int i = 0; i < 3; ++i) {
            RTS_RESULT result = ERR_FAILED;
            s_events[i] = s_open(kEvents[i], CMPID_CmpAlarmManager, &result);
            if (s_events[i] != RTS_INVALID_HANDLE && s_register(s_events[i], kCallbacks[i], 0) == ERR_OK) ++subscribed;
        }
        fprintf(stderr, "E2EAlarmSubscriber: %d events subscribed\n", subscribed);
    } else if (hook == CH_EXIT3) {
        for (int i = 0; i < 3; ++i) {
            if (s_events[i] == RTS_INVALID_HANDLE) continue;
            s_unregister(s_events[i], kCallbacks[i]);
            s_close(s_events[i]);
            s_events[i] = RTS_INVALID_HANDLE;
        }
    }
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
