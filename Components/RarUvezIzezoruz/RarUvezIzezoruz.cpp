// The component frame of the file transfer: entry, the functions bound by name, hooks, its
// setting and events, the export table and the close of a channel's transfers and listings.
#include "RarUvezIzezoruzInternal.h"

#include "CMItf.h"
#include "CmpChannelServerItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"

namespace ft {

Imports& Imp() {
    static Imports imports;
    return imports;
}

State& S() {
    static State state;
    return state;
}

RTS_UI32 NewId() {
    for (;;) {
        const RTS_UI32 id = S().nextId.fetch_add(1);
        if (id != 0 && id != FILETRANSFER_INVALID_ID) return id;
    }
}

void ChannelClosedCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != EVT_CHANNEL_CLOSED ||
        pEventParam->usParamId != EVTPARAMID_CHANNEL_CLOSED || pEventParam->pParameter == nullptr) {
        return;
    }
    const RTS_UI32 channel = static_cast<const EVTPARAM_ChannelClosed*>(pEventParam->pParameter)->ulChannel;
    WithdrawJobsOfChannel(channel);
    // Closed, not cancelled: a download's ".tmp" stays for a resume on a new connection.
    CloseTransfersOfChannel(channel);
    CloseListingsOfChannel(channel);
}

bool ChannelGone(RTS_UI32 ulChannel) {
    RTS_UI16 status = 0;
    RTS_UI8 shift = 0;
    RTS_I32 done = 0, total = 0;
    // Without a channel server (ERR_NOT_SUPPORTED) no channel can be told apart: none is gone.
    return ServerGetStatus(ulChannel, &status, &shift, &done, &total) == ERR_FAILED;
}

}  // namespace ft

using namespace ft;

namespace {

cmpframe::CmLink s_cm;
srvexit::HandlerExit s_handlerExit{CMPID_RarUvezIzezoruz, SRVGROUP_FILE};

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    s_cm.BindOptional("UserMgrHasAccessRights", i.userHasAccessRights);
    s_cm.BindOptional("UserMgrAddOnlineAccessError", i.userAddOnlineAccessError);
    s_cm.BindOptional("UserMgrObjectAdd", i.userObjectAdd);
    s_cm.BindOptional("UserMgrObjectAddChild", i.userObjectAddChild);
    s_cm.BindOptional("UserMgrObjectOpen", i.userObjectOpen);
    s_cm.BindOptional("UserMgrObjectRemove", i.userObjectRemove);
    s_cm.BindOptional("UserMgrObjectSetUsedRights", i.userObjectSetUsedRights);
    s_cm.BindOptional("AsyncAdd3", i.asyncAdd3);
    return ERR_OK;
}

RTS_RESULT Init() {
    // Kept at the exit of an earlier runtime of this process for a request that outlived it (its
    // events went with the event manager).
    if (s_handlerExit.TakeKept()) {
        DeleteAsyncPool();
        DeleteListingPool();
        DeleteTransferPool();
    }
    const RTS_RESULT result = CreateTransferPool();
    if (result != ERR_OK) return result;
    return CreateListingPool();
}

void CreateEvent(RTS_UI32 ulEventId, std::atomic<RTS_HANDLE>& slot) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hEvent = EventCreate(ulEventId, CMPID_RarUvezIzezoruz, &result);
    slot.store(hEvent);
    if (hEvent == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_RarUvezIzezoruz, LOG_ERROR, result, 0, "Event 0x%x could not be created", ulEventId);
    }
}

RTS_RESULT Init2() {
    CreateEvent(FILETRANSFER_EVT_NOTIFICATION, S().hNotificationEvent);
    CreateEvent(FILETRANSFER_EVT_CLIENT_DATA, S().hClientDataEvent);
    RegisterDirRights();
    return ERR_OK;
}

RTS_RESULT Init3() {
    State& s = S();
    RTS_I32 async = 0;
    SettgGetIntValue(FILETRANSFER_SETTINGS_SECTION, FILETRANSFER_KEY_ASYNC_SERVICES, &async, 0, 0);
    s.asyncServices.store(async != 0 ? 1u : 0u);
    RTS_I32 perChannel = FILETRANSFER_MAX_TRANSFERS_PER_CHANNEL_DEFAULT;
    SettgGetIntValue(FILETRANSFER_SETTINGS_SECTION, FILETRANSFER_KEY_MAX_TRANSFERS_PER_CHANNEL, &perChannel,
                     FILETRANSFER_MAX_TRANSFERS_PER_CHANNEL_DEFAULT, 0);
    s.maxTransfersPerChannel.store(perChannel < 1 ? 1u : static_cast<RTS_UI32>(perChannel));
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hClosed = EventOpen(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, &result);
    if (hClosed != RTS_INVALID_HANDLE && result == ERR_OK) {
        if (EventRegisterCallbackFunction(hClosed, &ChannelClosedCallback, 0) == ERR_OK) {
            s.hChannelClosed.store(hClosed);
        } else {
            EventClose(hClosed);
        }
    }
    if (s.hChannelClosed.load() == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_RarUvezIzezoruz, LOG_WARNING, ERR_FAILED, 0,
               "The channel-closed event is not available: transfers of closed channels stay open");
    }
    result = ServerRegisterServiceHandler(SRVGROUP_FILE, &FileTransferServiceHandler);
    s.serviceRegistered.store(result == ERR_OK);
    // Without the job records the requests run on the communication task as in synchronous mode.
    if (s.asyncServices.load() != 0) CreateAsyncPool();
    return ERR_OK;
}

void Exit3() {
    State& s = S();
    // A request still running in the handler keeps its records and the events.
    if (s.serviceRegistered.exchange(false)) {
        s_handlerExit.Note(ServerUnRegisterServiceHandler(SRVGROUP_FILE, &FileTransferServiceHandler));
    }
    if (!s_handlerExit.Kept()) DeleteAsyncPool();
    // The access objects of the file tree stay: the user manager stores the rights tree after
    // this hook, and removing them would drop the rights configured on them from its file.
    const RTS_HANDLE hClosed = s.hChannelClosed.exchange(RTS_INVALID_HANDLE);
    if (hClosed != RTS_INVALID_HANDLE) {
        EventUnregisterCallbackFunction(hClosed, &ChannelClosedCallback);
        EventClose(hClosed);
    }
}

void DeleteEvent(std::atomic<RTS_HANDLE>& slot) {
    const RTS_HANDLE hEvent = slot.exchange(RTS_INVALID_HANDLE);
    if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT: return Init();
        case CH_INIT2: return Init2();
        case CH_INIT3: return Init3();
        case CH_EXIT3:
            Exit3();
            return ERR_OK;
        case CH_EXIT2:
            if (s_handlerExit.Kept()) return ERR_OK;
            DeleteEvent(S().hNotificationEvent);
            DeleteEvent(S().hClientDataEvent);
            return ERR_OK;
        case CH_EXIT:
            if (s_handlerExit.Kept()) return ERR_OK;
            DeleteListingPool();
            DeleteTransferPool();
            return ERR_OK;
        default: return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(FileTransferGetSafedSignature, 0, 0),
    RTS_EXPORT_ROW(FileTransferSafeSignature, 0, 0),
    RTS_EXPORT_ROW(FileTransferToTransmit, 0, 0),
    RTS_EXPORT_ROW(FileTransferGetInfo, 0, 0),
    RTS_EXPORT_ROW(FileTransferCancelAll, 0, 0),
    RTS_EXPORT_ROW(FileTransferCancel, 0, 0),
    RTS_EXPORT_ROW(FileTransferClose, 0, 0),
    RTS_EXPORT_ROW(FileTransferEndUpload, 0, 0),
    RTS_EXPORT_ROW(FileTransferUpload, 0, 0),
    RTS_EXPORT_ROW(FileTransferStartUpload, 0, 0),
    RTS_EXPORT_ROW(FileTransferEndDownload, 0, 0),
    RTS_EXPORT_ROW(FileTransferDownload, 0, 0),
    RTS_EXPORT_ROW(FileTransferStartDownload, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_RarUvezIzezoruz; }

}  // namespace

extern "C" RTS_RESULT RarUvezIzezoruz__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_RarUvezIzezoruz, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoInstances, cmpframe::NoDeleteInstance});
}
