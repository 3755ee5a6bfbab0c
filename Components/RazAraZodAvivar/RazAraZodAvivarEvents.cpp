// The events of other components that the component follows: a closed channel takes its
// variable lists and its ids along, the application events keep the registry in step with the
// applications (nodes invalidated by a download or online change, configurations whose
// application went away without unregistering them) and tell the service group when an
// application is being changed and whether consistent access is possible, and a change of the
// user management drops the cached symbol-set masks.
//
// None of these callbacks waits for the component lock: the application manager posts its
// events with its list lock held, which a running service may be waiting for.
#include "RazAraZodAvivarInternal.h"
#include "RazAraZodAvivarService.h"

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "SysSemItf.h"

#include <atomic>
#include <iterator>

namespace {

using namespace varacc;

constexpr RTS_UI32 kCmpIdChannelServer = 10;
constexpr RTS_UI32 kEvtChannelClosed = 0x10001;
constexpr RTS_UI16 kParamIdChannelClosed = 1;
constexpr RTS_UI32 kCmpIdUserMgr = 97;
constexpr RTS_UI32 kEvtUserMgmtChanged = 0x10001;

// The record of the channel-closed event: the channel value first.
struct ChannelClosedParam {
    RTS_UI32 ulChannel;
    RTS_RESULT Reason;
};

constexpr RTS_UI32 kAppEvents[] = {APPEVT_PREPARE_RESET,       APPEVT_AFTER_RESET,  APPEVT_PREPARE_DELETE,
                                   APPEVT_AFTER_DELETE,        APPEVT_AFTER_ONLINE_CHANGE, APPEVT_AFTER_DOWNLOAD,
                                   APPEVT_CODE_LOADED,         APPEVT_AFTER_EXIT};

std::atomic<RTS_HANDLE> g_channelClosed{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> g_userMgmtChanged{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> g_appEvents[std::size(kAppEvents)];

void CloseChannelCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != kEvtChannelClosed ||
        pEventParam->usParamId != kParamIdChannelClosed || pEventParam->pParameter == nullptr) {
        return;
    }
    const RTS_UI32 channel = static_cast<ChannelClosedParam*>(pEventParam->pParameter)->ulChannel;
    IecVarAccDeleteVarLists(channel);
    svc::wire::DropChannel(channel);
}

// Users, groups or rights changed: every cached mask may be wrong now.
void UserMgmtChangedCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != kEvtUserMgmtChanged ||
        pEventParam->CmpIdProvider != kCmpIdUserMgr) {
        return;
    }
    svc::DropAllSymbolSetMasks();
}

// Set when the queue of invalidated nodes could not be worked off at once.
std::atomic<bool> g_invalidationDeferred{false};

// The queue of invalidated nodes is worked off now when no service runs, else by the next request.
void ProcessInvalidatedNodesSoon() {
    g_invalidationDeferred.store(true);
    const RTS_HANDLE hLock = S().hLock;
    if (!Valid(hLock) || SysSemTry(hLock) != ERR_OK) return;
    g_invalidationDeferred.store(false);
    IecVarAccProcessInvalidatedNodes();
    SysSemLeave(hLock);
}

void AppEventCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->CmpIdProvider != CMPID_CmpApp || pEventParam->pParameter == nullptr) {
        return;
    }
    // Every record of these events begins with the application.
    auto* pApp = static_cast<AppEventParamApp*>(pEventParam->pParameter)->pApp;
    switch (pEventParam->EventId) {
        case APPEVT_PREPARE_RESET:
        case APPEVT_CODE_LOADED:
            SetAppChanging(true);
            break;
        case APPEVT_AFTER_RESET:
            SetAppChanging(false);
            break;
        case APPEVT_AFTER_ONLINE_CHANGE:
        case APPEVT_AFTER_DOWNLOAD:
            ProcessInvalidatedNodesSoon();
            SetAppChanging(false);
            UpdateConsistencyFlag();
            break;
        case APPEVT_AFTER_EXIT:
            // The exit code ran (or faulted): what it left registered lies in memory that goes.
            DropConfigurationsOf(pApp);
            SetAppChanging(false);
            break;
        case APPEVT_PREPARE_DELETE:
            SetAppChanging(true);
            // An application without loaded code runs no exit code before its areas are freed.
            if (pApp != nullptr && (pApp->OperatingState & OS_PROGRAM_LOADED) == 0) DropConfigurationsOf(pApp);
            break;
        case APPEVT_AFTER_DELETE:
            DropConfigurationsOf(pApp);
            UpdateConsistencyFlag();
            SetAppChanging(false);
            break;
        default:
            break;
    }
}

RTS_HANDLE OpenAndRegister(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, PFEVENTCALLBACKFUNCTION pfCallback) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventOpen(ulEventId, cmpIdProvider, &result);
    if (h == RTS_INVALID_HANDLE || result != ERR_OK) return RTS_INVALID_HANDLE;
    if (EventRegisterCallbackFunction(h, pfCallback, 0) != ERR_OK) {
        EventClose(h);
        return RTS_INVALID_HANDLE;
    }
    return h;
}

void UnregisterAndClose(std::atomic<RTS_HANDLE>& slot, PFEVENTCALLBACKFUNCTION pfCallback) {
    RTS_HANDLE h = slot.exchange(RTS_INVALID_HANDLE);
    if (h == RTS_INVALID_HANDLE || h == nullptr) return;
    EventUnregisterCallbackFunction(h, pfCallback);
    EventClose(h);
}

}  // namespace

namespace varacc {

bool TakeDeferredInvalidation() { return g_invalidationDeferred.exchange(false); }

// Each event is followed as soon as it exists: the lists of a closed channel and the
// configurations of an application that goes away do not depend on each other.
void OpenForeignEvents() {
    g_channelClosed.store(OpenAndRegister(kEvtChannelClosed, kCmpIdChannelServer, &CloseChannelCallback));
    g_userMgmtChanged.store(OpenAndRegister(kEvtUserMgmtChanged, kCmpIdUserMgr, &UserMgmtChangedCallback));
    for (RTS_SIZE i = 0; i < std::size(kAppEvents); ++i) {
        g_appEvents[i].store(OpenAndRegister(kAppEvents[i], CMPID_CmpApp, &AppEventCallback));
    }
}

void CloseForeignEvents() {
    UnregisterAndClose(g_channelClosed, &CloseChannelCallback);
    UnregisterAndClose(g_userMgmtChanged, &UserMgmtChangedCallback);
    for (auto& slot : g_appEvents) UnregisterAndClose(slot, &AppEventCallback);
}

}  // namespace varacc
