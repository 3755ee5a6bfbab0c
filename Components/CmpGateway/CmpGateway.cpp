// The gateway's frame: hooks, settings, the comm cycle, and the commands of group 1 (version,
// authentication, cancel, discard).
#include "CmpGatewayInternal.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpNameServiceClientItf.h"
#include "CmpSettingsItf.h"
#include "SysTimeItf.h"

#include <algorithm>

namespace gw {

// The single state record that the hooks, the settings and the request handlers share. CH_INIT2
// creates its two locks and fills in the limits, CH_INIT_COMM marks it running, and CH_COMM_CYCLE
// works on it under the gateway lock. The group 1 handlers below change clients and requests under
// the data lock, taken by InternalHandleRequest. On the way down CH_EXIT3 closes the clients while
// both locks still exist, and CH_EXIT2 frees the records and then the locks.
State g;

namespace {

cmpframe::CmLink s_cm;

// A count of the name-service client's places, from min to all places but one; else the default.
RTS_I32 ReadSearchPlaces(const char* key, RTS_I32 fallback, RTS_I32 min) {
    RTS_I32 value = fallback;
    SettgGetIntValue(GATEWAY_SETTINGS_SECTION, key, &value, fallback, 0);
    // A value out of range is replaced by the default, not moved to the nearest limit. If
    // NSCLIENT_MAX_REQUESTS were 8 and min 1, the values 1 to 7 would pass, while 0 and 8 would
    // both give the default.
    if (value < min || value > static_cast<RTS_I32>(NSCLIENT_MAX_REQUESTS) - 1) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_WARNING, ERR_PARAMETER, 0,
               "Invalid configuration for <key>%s</key> (<value>%d</value>). Using <searches>%d</searches>", key,
               static_cast<int>(value), static_cast<int>(fallback));
        value = fallback;
    }
    return value;
}

// The order matters: ulMaxClients has to be final before the share per address and the records
// kept for new addresses are derived from it.
void ReadSettings() {
    RTS_I32 timeout = GATEWAYVALUE_INACTIVITY_TIMEOUT_DEFAULT;
    SettgGetIntValue(GATEWAY_SETTINGS_SECTION, GATEWAYKEY_INACTIVITY_TIMEOUT, &timeout,
                     GATEWAYVALUE_INACTIVITY_TIMEOUT_DEFAULT, 0);
    // Unlike the counts below, a time-out out of range is moved to the nearer limit, so a value
    // that is too long still gives the longest one allowed.
    if (timeout < GATEWAYVALUE_INACTIVITY_TIMEOUT_MIN || timeout > GATEWAYVALUE_INACTIVITY_TIMEOUT_MAX) {
        timeout = timeout < GATEWAYVALUE_INACTIVITY_TIMEOUT_MIN ? GATEWAYVALUE_INACTIVITY_TIMEOUT_MIN
                                                                : GATEWAYVALUE_INACTIVITY_TIMEOUT_MAX;
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_INFO, ERR_OK, 0,
               "Invalid configuration for inactivity timeout. Using <timeout>%d</timeout> ms", static_cast<int>(timeout));
    }
    g.ulInactivityMs = static_cast<RTS_UI32>(timeout);

    RTS_I32 clients = GATEWAYVALUE_MAX_CLIENTS_DEFAULT;
    SettgGetIntValue(GATEWAY_SETTINGS_SECTION, GATEWAYKEY_MAX_CLIENTS, &clients, GATEWAYVALUE_MAX_CLIENTS_DEFAULT, 0);
    // The test comes before the cast to unsigned, where -1 would become a limit of 4294967295
    // clients.
    if (clients < 1) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_WARNING, ERR_PARAMETER, 0,
               "Invalid configuration for the number of clients. Using <clients>%d</clients>",
               static_cast<int>(GATEWAYVALUE_MAX_CLIENTS_DEFAULT));
        clients = GATEWAYVALUE_MAX_CLIENTS_DEFAULT;
    }
    g.ulMaxClients = static_cast<RTS_UI32>(clients);

    RTS_I32 perAddress = GATEWAYVALUE_MAX_CLIENTS_PER_ADDRESS_DEFAULT;
    SettgGetIntValue(GATEWAY_SETTINGS_SECTION, GATEWAYKEY_MAX_CLIENTS_PER_ADDRESS, &perAddress,
                     GATEWAYVALUE_MAX_CLIENTS_PER_ADDRESS_DEFAULT, 0);
    if (perAddress < 1) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_WARNING, ERR_PARAMETER, 0,
               "Invalid configuration for the number of clients per address. Using <clients>%d</clients>",
               static_cast<int>(GATEWAYVALUE_MAX_CLIENTS_PER_ADDRESS_DEFAULT));
        perAddress = GATEWAYVALUE_MAX_CLIENTS_PER_ADDRESS_DEFAULT;
    }
    // One address never takes the last record, so that it cannot lock every other host out.
    const RTS_UI32 share = g.ulMaxClients > 1 ? g.ulMaxClients - 1 : 1;
    // With 10 records and a setting of 20 the share is 9. With a single record it stays 1, since 0
    // would leave no address able to connect.
    g.ulMaxClientsPerAddress = std::min(static_cast<RTS_UI32>(perAddress), share);

    RTS_I32 kept = GATEWAYVALUE_CLIENTS_KEPT_FOR_NEW_ADDRESSES_DEFAULT;
    SettgGetIntValue(GATEWAY_SETTINGS_SECTION, GATEWAYKEY_CLIENTS_KEPT_FOR_NEW_ADDRESSES, &kept,
                     GATEWAYVALUE_CLIENTS_KEPT_FOR_NEW_ADDRESSES_DEFAULT, 0);
    // A negative count would turn into a huge unsigned one, and the minimum below would then pick
    // the full tenth instead of none. With 64 records at most 6 are kept, with fewer than 10 none.
    if (kept < 0) kept = 0;
    // At most a tenth of the records: the addresses that hold some keep the rest within reach.
    g.ulKeptForNewAddresses = std::min(static_cast<RTS_UI32>(kept), g.ulMaxClients / 10);

    // A share of 0 searches would shut out every address, hence the minimum of 1 here; keeping 0
    // places for new addresses is a valid choice.
    g.ulSearchesPerAddress = static_cast<RTS_UI32>(
        ReadSearchPlaces(GATEWAYKEY_SEARCHES_PER_ADDRESS, GATEWAYVALUE_SEARCHES_PER_ADDRESS_DEFAULT, 1));
    g.ulSearchesKeptForNewAddresses = static_cast<RTS_UI32>(ReadSearchPlaces(
        GATEWAYKEY_SEARCHES_KEPT_FOR_NEW_ADDRESSES, GATEWAYVALUE_SEARCHES_KEPT_FOR_NEW_ADDRESSES_DEFAULT, 0));
}

// Creates both locks or neither, then brings settings, clients, requests and the channel manager
// to their start values. A lock that fails while its result still reads ERR_OK is reported as
// ERR_FAILED, so the caller cannot take the failure for success.
RTS_RESULT HookInit2() {
    RTS_RESULT result = ERR_FAILED;
    g.hGatewayLock = SysSemCreate(&result);
    if (g.hGatewayLock == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    g.hDataLock = SysSemCreate(&result);
    if (g.hDataLock == RTS_INVALID_HANDLE) {
        // The other hooks test only the gateway lock to learn whether the start succeeded. Left in
        // place without its partner, it would let the comm cycle run with no data lock.
        SysSemDelete(g.hGatewayLock);
        g.hGatewayLock = RTS_INVALID_HANDLE;
        return result != ERR_OK ? result : ERR_FAILED;
    }
    ReadSettings();
    g.clients.Release();
    g.clientCounter = kInvalidHandle;
    InitRequests();
    ChMgrInit();
    return ERR_OK;
}

void CommCycle() {
    if (g.hGatewayLock == RTS_INVALID_HANDLE) return;
    // Held for the whole cycle. PollPendingOpens relies on it: no send may be dispatched between
    // the success of an open and the registration of the gateway's callbacks.
    GatewayLock lock;
    ChMgrCommCycle();
    Recycle();
    SendPendingReplies();
    ReceiveRequests();
    DispatchQueuedRequests();
    DisconnectInactiveClients();
    CloseClientsThatGiveWay();
}

// Undoes HookInit2 in reverse. The records go first because ChMgrExit still takes the data lock.
// Both handles are reset, so a second call skips the deleted locks and a late comm cycle returns
// at once.
void HookExit2() {
    if (g.hDataLock != RTS_INVALID_HANDLE) {
        ChMgrExit();
        FreeRequests();
        FreeClients();
        SysSemDelete(g.hDataLock);
        g.hDataLock = RTS_INVALID_HANDLE;
    }
    if (g.hGatewayLock != RTS_INVALID_HANDLE) {
        SysSemDelete(g.hGatewayLock);
        g.hGatewayLock = RTS_INVALID_HANDLE;
    }
    g.drivers.Release();
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            // Cleared here and not in HookInit2, so that a driver registered between the two hooks
            // stays in the list.
            g.drivers.Release();
            return ERR_OK;
        case CH_INIT2:
            return HookInit2();
        case CH_INIT_COMM:
            g.ulCommStartMs = SysTimeGetMs();
            // Stays false when HookInit2 failed, since the hook sequence itself may go on.
            g.bRunning = g.hGatewayLock != RTS_INVALID_HANDLE;
            return ERR_OK;
        case CH_COMM_CYCLE:
            CommCycle();
            return ERR_OK;
        case CH_EXIT_COMM:
            g.bRunning = false;
            return ERR_OK;
        case CH_EXIT3:
            // Without the gateway lock HookInit2 did not succeed, and there are no clients to
            // close.
            if (g.hGatewayLock != RTS_INVALID_HANDLE) CloseAllClients();
            return ERR_OK;
        case CH_EXIT2:
            HookExit2();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(GWRegisterCommDrv, 0, CMP_VERSION_CmpGateway),
    RTS_EXPORT_ROW(GWClientConnect, 0, CMP_VERSION_CmpGateway),
    RTS_EXPORT_ROW(GWClientConnect2, 0, CMP_VERSION_CmpGateway),
    RTS_EXPORT_ROW(GWConnectionReady, 0, CMP_VERSION_CmpGateway),
    RTS_EXPORT_ROW(GWClientDisconnect, 0, CMP_VERSION_CmpGateway),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpGateway; }

// --- group 1 (data lock held) -----------------------------------------------------------------

RTS_RESULT HandleVersion(Request* r, Client* c) {
    if (c->state != GWCLIENT_CONNECTED && c->state != GWCLIENT_VERSION_AGREED) {
        const RTS_UI32 cause[] = {c->clientId, c->state};
        LogAddRepeating(STD_LOGGER, cause, sizeof(cause), CMPID_CmpGateway, LOG_ERROR, ERR_GW_UNEXPECTED_REQUEST, 0,
                        "Gateway: Unexpected version request during client state <state>0x%hx</state>", c->state);
        SendFinalReply(r, ERR_GW_UNEXPECTED_REQUEST, 0);
        return ERR_OK;
    }
    // Major and minor take two bytes each. Longer content is accepted and the rest ignored.
    if (r->header.ulDataSize < 4) {
        SendFinalReply(r, ERR_GW_INVALID_REQUEST, 0);
        return ERR_OK;
    }
    if (r->pReply->pBuffer == nullptr) {
        ReplyBuffer* b = ReplyBufferAlloc(4);
        if (b == nullptr) return ERR_NO_BUFFER;
        AttachReplyBuffer(r, b);
    }
    const RTS_UI16 major = Get16(r->pContent);
    const RTS_UI16 minor = Get16(r->pContent + 2);
    // The minor number counts only with major 0: 0.4 is refused, 0.5 and 1.0 pass.
    if (major == 0 && minor < 5) {
        char address[kAddressTextSize] = {};
        AddressText(c->peerIpAddress, address);
        LogAddRepeating(STD_LOGGER, &c->clientId, sizeof(c->clientId), CMPID_CmpGateway, LOG_ERROR,
                        ERR_GW_VERSION_TOO_OLD, 0,
                        "Gateway: Client version <version>%hu.%hu</version> of <address>%s</address> too small. "
                        "Minimum required version is <version_req>0.5</version_req>",
                        major, minor, address);
        SendFinalReply(r, ERR_GW_VERSION_TOO_OLD, 0);
        return ERR_OK;
    }
    // The answer is the highest version of the gateway that does not exceed the client's major:
    // 0.7 gives 0.5, 1.3 gives 1.0, and 4.2 gives 2.0.
    c->versionMajor = major == 0 ? 0 : (major == 1 ? 1 : 2);
    c->versionMinor = major == 0 ? 5 : 0;
    c->state = GWCLIENT_VERSION_AGREED;
    RTS_UI8* out = r->pReply->pBuffer->Data();
    Put16(out, c->versionMajor);
    Put16(out + 2, c->versionMinor);
    SendFinalReply(r, ERR_OK, 4);
    return ERR_OK;
}

// Searches the queued requests first, then the dispatched ones, by client and request id together,
// so that a client reaches only its own requests. A successful cancel sends two replies: ERR_OK
// for the cancel and ERR_GW_REQUEST_CANCELLED for the request it names.
RTS_RESULT HandleCancel(Request* r) {
    if (r->header.ulDataSize != 4) {
        SendFinalReply(r, ERR_GW_INVALID_REQUEST, 0);
        return ERR_OK;
    }
    const RTS_UI32 named = Get32(r->pContent);
    if (Request* queued = FindClientRequest(0, r->clientId, named)) {
        SendFinalReply(r, ERR_OK, 0);
        SendFinalReply(queued, ERR_GW_REQUEST_CANCELLED, 0);
        return ERR_OK;
    }
    Request* dispatched = nullptr;
    for (RTS_UI32 i = 0; i < g.pending.count() && dispatched == nullptr; ++i) {
        Request* p = g.pending[i];
        // A cancel never names itself: it would be answered twice.
        if (p != r && p->clientId == r->clientId && p->header.ulRequestId == named) dispatched = p;
    }
    if (dispatched == nullptr) {
        SendFinalReply(r, ERR_GW_REQUEST_NOT_FOUND, 0);
        return ERR_OK;
    }
    const RTS_UI16 group = dispatched->header.usCmdGroup;
    // A dispatched request of group 1 can be answered on the spot. Those of other groups are
    // refused with ERR_GW_CANNOT_CANCEL and run to their own end; a group not listed below is
    // logged as well.
    if (group == GWCMDGROUP_GATEWAY) {
        SendFinalReply(r, ERR_OK, 0);
        SendFinalReply(dispatched, ERR_GW_REQUEST_CANCELLED, 0);
        return ERR_OK;
    }
    if (group != 2 && group != GWCMDGROUP_CHANNELMGR && group != GWCMDGROUP_NAMESERVICE) {
        LogAddRepeating(STD_LOGGER, &r->clientId, sizeof(r->clientId), CMPID_CmpGateway, LOG_DEBUG, ERR_OK, 0,
                        "Gateway: Don't know how to cancel request of command group <group>0x%hu</group>", group);
    }
    SendFinalReply(r, ERR_GW_CANNOT_CANCEL, 0);
    return ERR_OK;
}

}  // namespace

// Works from a handle, as the request may have gone before the data lock was taken; that counts as
// done. An unknown command is returned to the caller without a reply from here.
RTS_RESULT InternalHandleRequest(RTS_UI32 handle) {
    DataLock lock;
    Request* r = FindRequest(handle);
    if (r == nullptr) return ERR_OK;
    Client* c = FindClient(r->clientId);
    if (c == nullptr) {
        // With its client gone nobody can receive a reply, so the request is dropped silently.
        RemoveFromPending(r);
        RequestFree(r);
        return ERR_OK;
    }
    switch (r->header.usCommand) {
        case GWCMD_VERSION:
            return HandleVersion(r, c);
        case GWCMD_BEGIN_AUTHENTICATION:
            // Accepted only between the version agreement and authentication. A second request
            // finds the state already moved on and is refused.
            if (c->state == GWCLIENT_VERSION_AGREED) {
                c->state = GWCLIENT_AUTHENTICATED;
                SendFinalReply(r, ERR_OK, 0);
            } else {
                // A cause is the client and the state it asked in.
                const RTS_UI32 cause[] = {c->clientId, c->state};
                LogAddRepeating(STD_LOGGER, cause, sizeof(cause), CMPID_CmpGateway, LOG_ERROR,
                                ERR_GW_UNEXPECTED_REQUEST, 0,
                                "Unexpected BeginAuthentication request during client state <state>0x%hx</state>",
                                c->state);
                SendFinalReply(r, ERR_GW_UNEXPECTED_REQUEST, 0);
            }
            return ERR_OK;
        case GWCMD_CANCEL:
            return HandleCancel(r);
        case GWCMD_DISCARD:
            // A discard gets no reply. It leaves the pending list before it is freed, or the list
            // would keep a pointer to released memory.
            RemoveFromPending(r);
            RequestFree(r);
            return ERR_OK;
        default:
            return ERR_GW_UNKNOWN_COMMAND;
    }
}

}  // namespace gw

extern "C" RTS_RESULT CmpGateway__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, gw::s_cm,
                               {CMPID_CmpGateway, gw::ExportFunctions, gw::GetVersion, gw::HookFunction});
}
