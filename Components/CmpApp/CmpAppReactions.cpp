// What the application manager does when other components report: a closed channel ends the
// application sessions bound to it (and a boot project it left half-written), a change of the
// device's operation mode records or forgets the state of every application, and a system
// exception stops all applications when the configuration asks for it.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CmpChannelServerItf.h"
#include "CmpDeviceItf.h"
#include "CmpSettingsItf.h"
#include "SysExceptItf.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

constexpr const char* kLockedStateSuffix = ".LockedState";
constexpr RTS_SIZE kKeySize = 90;

std::atomic<RTS_HANDLE> s_hChannelClosed{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hOperationMode{RTS_INVALID_HANDLE};
std::atomic<bool> s_globalStopRegistered{false};

void OnChannelClosed(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != EVT_CHANNEL_CLOSED || pEventParam->pParameter == nullptr) {
        return;
    }
    // The event names the channel with its high word set.
    const RTS_UI32 channel = static_cast<const EVTPARAM_ChannelClosed*>(pEventParam->pParameter)->ulChannel & 0xFFFFu;
    // Every session of the channel ends: a session left behind would outlive its channel.
    std::vector<ApplicationRecord*> checked;
    for (const AppSession& session : app::SessionsOfChannel(channel)) {
        ApplicationRecord* pApp = session.pApp;
        if (std::find(checked.begin(), checked.end(), pApp) == checked.end()) {
            checked.push_back(pApp);
            // A boot project being written from memory (not by a download) stays unfinished.
            if (app::HasOpState(pApp, OS_STORE_BOOTPROJECT) && !app::HasOpState(pApp, OS_DOWNLOAD)) {
                AppDeleteBootproject(pApp);
                app::PostApp(APPEVT_BOOTPROJECT_CREATE_FAILED, pApp);
                app::Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 23,
                         "Creating bootproject for application <app>[%s]</app> failed because of a communication "
                         "timeout",
                         pApp->szName);
            }
        }
        app::EndSession(pApp, session.SessionId, session.AppSessionId);
    }
}

void OnOperationModeChanged(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != DEVEVT_OPERATION_MODE_CHANGED ||
        pEventParam->pParameter == nullptr) {
        return;
    }
    const RTS_UI32 mode = static_cast<const DeviceEventOperationModeChanged*>(pEventParam->pParameter)->OperationMode;
    for (RTS_UI32 i = 0;; ++i) {
        ApplicationRecord* pApp = AppGetApplicationByIndex(i, nullptr);
        if (pApp == nullptr) break;
        char key[kKeySize];
        CMUtlsnprintf(key, sizeof(key), "%s%s", pApp->szName, kLockedStateSuffix);
        if (mode == DEV_OPMODE_LOCKED) {
            SettgSetIntValue(CMPAPP_SETTINGS_SECTION, key, static_cast<RTS_I32>(AppGetState(pApp, nullptr)), 10);
        } else {
            SettgRemoveKey(CMPAPP_SETTINGS_SECTION, key);
        }
    }
}

RTS_RESULT GlobalStopOnException(RTS_UI32 /*ulOSTaskHandle*/, RTS_UI32 /*ulCode*/, SysCpuContext /*context*/) {
    AppStopApplications(APP_TIMEOUT_DEFAULT, APP_STOP_REASON_EXCEPTION);
    return ERR_OK;
}

}  // namespace

namespace app {

void SubscribeEvents() {
    s_hChannelClosed.store(EventOpenAndRegister(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, &OnChannelClosed));
    s_hOperationMode.store(EventOpenAndRegister(DEVEVT_OPERATION_MODE_CHANGED, CMPID_CmpDevice, &OnOperationModeChanged));
}

void UnsubscribeEvents() {
    EventUnregisterAndClose(s_hChannelClosed.exchange(RTS_INVALID_HANDLE), &OnChannelClosed);
    EventUnregisterAndClose(s_hOperationMode.exchange(RTS_INVALID_HANDLE), &OnOperationModeChanged);
}

RTS_RESULT GlobalStopInit() {
    if (S().globalStop == 0) return ERR_OK;
    const RTS_RESULT result = SysExceptRegisterInterface(&GlobalStopOnException);
    if (result == ERR_OK) s_globalStopRegistered.store(true);
    return result;
}

void GlobalStopExit() {
    if (s_globalStopRegistered.exchange(false)) SysExceptUnregisterInterface(&GlobalStopOnException);
}

}  // namespace app
