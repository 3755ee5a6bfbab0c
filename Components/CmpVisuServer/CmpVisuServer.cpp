// The component frame of CmpVisuServer: entry, hooks, the service server's functions bound by
// name, the user-management events, the channel-close event, and the table of clients registered
// per channel (or per other caller), which decides whose clients a request may name.
#include "CmpVisuServerInternal.h"

#include "CmpChannelServerItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSrvItf.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace visusrv {

namespace {

constexpr RTS_UI32 kStaticClients = 5;
constexpr RTS_UI32 kClientGrowth = 2;

cmpframe::CmLink s_cm;

struct ClientEntry {
    RTS_UI32 owner;  // OwnerOf the channel id the client registered over
    VishClientId clientId;
};

using PFRegister = RTS_RESULT (*)(RTS_UI32, PFServiceHandler);
using PFFinish = RTS_RESULT (*)(RTS_UI32, RTS_UI8*, RTS_UI32);
using PFChannelStatus = RTS_RESULT (*)(RTS_UI32, RTS_UI16*, RTS_UI8*, RTS_I32*, RTS_I32*);
using PFChannelAddress = RTS_RESULT (*)(RTS_UI32, RTS_UI32*);

struct State {
    MemPoolHandle hClients = RTS_INVALID_HANDLE;
    alignas(16) RTS_UI8 clientMemory[MEMPOOL_STATIC_SIZE(kStaticClients, sizeof(ClientEntry))];
    std::atomic<RTS_HANDLE> userMgmt[4] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE,
                                            RTS_INVALID_HANDLE};
    RTS_HANDLE hChannelClosed = RTS_INVALID_HANDLE;
    // The service server, found by name (it may be missing: the web path still serves).
    PFRegister pfRegister = nullptr;
    PFRegister pfUnregister = nullptr;
    std::atomic<PFFinish> pfFinish{nullptr};
    // The channel server's, to see whether a request's channel is still open.
    std::atomic<PFChannelStatus> pfChannelStatus{nullptr};
    // The requests in the handler now.
    std::mutex runningLock;
    RunningRequest* pRunning = nullptr;
    // The channel server's address of a channel, found by name (absent: no address).
    std::atomic<PFChannelAddress> pfChannelAddress{nullptr};
};
State s_state;

constexpr const char* kUserMgmtNames[4] = {"VisuUserMgmtGetUserCount", "VisuUserMgmtGetUsers",
                                           "VisuUserMgmtCheckChangeUser", "VisuUserMgmtGetSetDB"};

// --- the service group through the service server -------------------------------------------------

// A request that the channel server took in may come here after its channel closed and the close
// was handled: it is served as for a caller that is gone.
bool ChannelOpen(RTS_UI32 ulChannelId) {
    const PFChannelStatus status = s_state.pfChannelStatus.load();
    if (status == nullptr) return true;
    RTS_UI16 state = 0;
    RTS_UI8 shift = 0;
    RTS_I32 done = 0, total = 0;
    return status(ulChannelId & 0xFFFF, &state, &shift, &done, &total) != ERR_FAILED;
}

RTS_RESULT VisuServerServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    const RTS_RESULT result = Dispatch(ulChannelId, 0, pHeader, request.pData, request.ulCount, &reply, &ChannelOpen);
    if (result != ERR_OK) return result;
    const PFFinish finish = s_state.pfFinish.load();
    return finish != nullptr ? finish(ulChannelId, reply.pData, reply.ulCount) : ERR_NOT_INITIALIZED;
}

void VisuServerOnChannelClosed(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != EVT_CHANNEL_CLOSED || pEventParam->pParameter == nullptr) {
        return;
    }
    const auto* closed = static_cast<const EVTPARAM_ChannelClosed*>(pEventParam->pParameter);
    RemoveClientsAndContinuationInfo(closed->ulChannel & 0xFFFF);
}

// --- hooks ----------------------------------------------------------------------------------------

RTS_RESULT Init2() {
    RTS_RESULT first = ERR_OK;
    auto note = [&first](RTS_RESULT result) {
        if (first == ERR_OK) first = result;
    };
    note(InitClientTable());
    s_cm.BindOptional("ServerRegisterServiceHandler", s_state.pfRegister);
    s_cm.BindOptional("ServerUnRegisterServiceHandler", s_state.pfUnregister);
    PFFinish finish = nullptr;
    s_cm.BindOptional("ServerFinishRequest", finish);
    s_state.pfFinish.store(finish);
    PFChannelStatus channelStatus = nullptr;
    s_cm.BindOptional("NetServerGetStatus", channelStatus);
    s_state.pfChannelStatus.store(channelStatus);
    PFChannelAddress channelAddress = nullptr;
    s_cm.BindOptional("NetServerGetChannelAddress", channelAddress);
    s_state.pfChannelAddress.store(channelAddress);
    if (s_state.pfRegister != nullptr) s_state.pfRegister(SRVGROUP_VISU, &VisuServerServiceHandler);
    for (RTS_UI32 i = 0; i < 4; ++i) {
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE hEvent = EventCreate(VISU_USERMGMT_EVT_GETUSERCOUNT + i, CMPID_CmpVisuServer, &result);
        s_state.userMgmt[i].store(hEvent);
        if (hEvent == RTS_INVALID_HANDLE) {
            Log(LOG_ERROR, ERR_NOT_IMPLEMENTED, 0, "Creation of event for %s failed", kUserMgmtNames[i]);
            note(result != ERR_OK ? result : ERR_FAILED);
        }
    }
    const RTS_RESULT continuations = ContinuationManagerInit();
    if (continuations != ERR_OK) {
        Log(LOG_ERROR, continuations, 8, "Initialization of the continuation manager failed");
        note(continuations);
    }
    return first;
}

RTS_RESULT Exit3() {
    // Nothing reaches the tables any more before they go: the service server waits for a request
    // that is still running in the handler. When that wait runs out, the request may still use
    // the client table and the continuations: they are kept (a leak at exit, never a write into
    // freed memory).
    EventUnregisterAndClose(s_state.hChannelClosed, &VisuServerOnChannelClosed);
    s_state.hChannelClosed = RTS_INVALID_HANDLE;
    RTS_RESULT unregistered = ERR_OK;
    if (s_state.pfUnregister != nullptr) unregistered = s_state.pfUnregister(SRVGROUP_VISU, &VisuServerServiceHandler);
    s_state.pfFinish.store(nullptr);
    if (unregistered == ERR_TIMEOUT) {
        Log(LOG_WARNING, ERR_TIMEOUT, 0, "A request still runs in the service handler: its clients and continuations are kept");
        return ERR_OK;
    }
    ExitClientTable();
    const RTS_RESULT result = ContinuationManagerExit();
    if (result != ERR_OK) Log(LOG_ERROR, result, 9, "Destruction of the continuation manager failed");
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            s_state.hChannelClosed =
                EventOpenAndRegister(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, &VisuServerOnChannelClosed);
            return ERR_OK;
        case CH_EXIT3:
            return Exit3();
        case CH_EXIT2:
            for (std::atomic<RTS_HANDLE>& hEvent : s_state.userMgmt) {
                const RTS_HANDLE h = hEvent.exchange(RTS_INVALID_HANDLE);
                if (h != RTS_INVALID_HANDLE) EventDelete(h);
            }
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(HandleVisuService, 0, 0),
    RTS_EXPORT_ROW(RemoveClientsAndContinuationInfo, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpVisuServer; }

}  // namespace

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpVisuServer, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

void LogOfRequest(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddRepeatingArg(STD_LOGGER, nullptr, 0, CMPID_CmpVisuServer, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

RTS_HANDLE UserMgmtEvent(RTS_UI16 usService) {
    if (usService < SRV_VISU_USERMGMT_GETUSERCOUNT || usService > SRV_VISU_USERMGMT_GETSETDB) {
        return RTS_INVALID_HANDLE;
    }
    return s_state.userMgmt[usService - SRV_VISU_USERMGMT_GETUSERCOUNT].load();
}

// --- client table ---------------------------------------------------------------------------------

RTS_RESULT InitClientTable() {
    ExitClientTable();  // kept at the exit of an earlier runtime of this process (see Exit3)
    RTS_RESULT result = ERR_FAILED;
    s_state.hClients =
        MemPoolCreateStatic(sizeof(ClientEntry), sizeof(s_state.clientMemory), s_state.clientMemory, &result);
    return s_state.hClients != RTS_INVALID_HANDLE ? ERR_OK : (result != ERR_OK ? result : ERR_NO_MEMORY);
}

void ExitClientTable() {
    if (s_state.hClients == RTS_INVALID_HANDLE) return;
    RTS_RESULT result = ERR_FAILED;
    while (void* p = MemPoolGetFirstBlock(s_state.hClients, &result)) {
        MemPoolRemoveUsedBlock(p);
        MemPoolPutBlock(p);
    }
    MemPoolDelete(s_state.hClients, kOwner);
    s_state.hClients = RTS_INVALID_HANDLE;
}

RTS_UI32 AddressOf(const ServiceCall& call) {
    if (call.address != 0) return call.address;
    const PFChannelAddress channelAddress = s_state.pfChannelAddress.load();
    RTS_UI32 address = 0;
    if (call.owner >= VISUSRV_OWNER_FIRST || channelAddress == nullptr || channelAddress(call.owner, &address) != ERR_OK) {
        return 0;
    }
    return address;
}

RTS_UI32 OwnerOf(RTS_UI32 ulChannelId) {
    if (ulChannelId <= 0xFFFF || (ulChannelId & EVT_CHANNEL_HIGH_WORD) == EVT_CHANNEL_HIGH_WORD) {
        return ulChannelId & 0xFFFF;
    }
    return ulChannelId;
}

void BeginRequest(RunningRequest* pRequest, bool (*pfCallerThere)(RTS_UI32)) {
    {
        std::lock_guard<std::mutex> lock(s_state.runningLock);
        pRequest->pNext = s_state.pRunning;
        s_state.pRunning = pRequest;
    }
    // Asked once the request is listed: a close from now on marks it.
    if (pfCallerThere != nullptr && !pfCallerThere(pRequest->owner)) {
        __atomic_store_n(&pRequest->ownerGone, 1u, __ATOMIC_RELEASE);
    }
}

void EndRequest(RunningRequest* pRequest) {
    std::lock_guard<std::mutex> lock(s_state.runningLock);
    for (RunningRequest** link = &s_state.pRunning; *link != nullptr; link = &(*link)->pNext) {
        if (*link == pRequest) {
            *link = pRequest->pNext;
            break;
        }
    }
}

RTS_RESULT StoreClient(const RunningRequest& request, VishClientId clientId) {
    if (s_state.hClients == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = ERR_FAILED;
    void* pBlock = MemPoolGetBlock(s_state.hClients, &result);
    if (pBlock == nullptr && MemPoolExtendDynamic(s_state.hClients, kOwner, kClientGrowth) == ERR_OK) {
        pBlock = MemPoolGetBlock(s_state.hClients, &result);
    }
    if (pBlock == nullptr) return ERR_NO_MEMORY;
    // Looked at under the lock that the removal of the caller's clients takes.
    MemPoolScopedLock lock(s_state.hClients);
    if (request.OwnerGone()) {
        MemPoolPutBlock(pBlock);
        return ERR_NO_OBJECT;
    }
    *static_cast<ClientEntry*>(pBlock) = ClientEntry{request.owner, clientId};
    MemPoolAddUsedBlock(pBlock);
    return ERR_OK;
}

namespace {

// Removes the entries that match, each with VishRemoveClient (unless only the entry goes) under
// the table's lock (the table's lock before the handler's); the scan starts again from the head
// after every removal.
template <class Match>
void RemoveWhere(bool bFromHandler, Match match) {
    if (s_state.hClients == RTS_INVALID_HANDLE) return;
    MemPoolScopedLock lock(s_state.hClients);
    for (bool again = true; again;) {
        again = false;
        RTS_RESULT result = ERR_FAILED;
        for (void* p = MemPoolGetFirstBlock(s_state.hClients, &result); p != nullptr;
             p = MemPoolGetNextBlock(s_state.hClients, p, &result)) {
            const ClientEntry entry = *static_cast<const ClientEntry*>(p);
            if (!match(entry)) continue;
            if (bFromHandler) VishRemoveClient(entry.clientId);
            MemPoolRemoveUsedBlock(p);
            MemPoolPutBlock(p);
            again = true;
            break;
        }
    }
}

}  // namespace

bool OwnsClient(RTS_UI32 ulOwner, VishClientId clientId) {
    return AnyBlock<ClientEntry>(s_state.hClients,
                                 [&](const ClientEntry& e) { return e.owner == ulOwner && e.clientId == clientId; });
}

// A client that goes takes its pending transfer along: the buffer it names is the client's no more.
void RemoveClient(RTS_UI32 ulOwner, VishClientId clientId) {
    RemoveWhere(true, [ulOwner, clientId](const ClientEntry& e) { return e.owner == ulOwner && e.clientId == clientId; });
    ContinuationManagerRemoveClient(ulOwner, clientId);
}

void ForgetClient(RTS_UI32 ulOwner, VishClientId clientId) {
    RemoveWhere(false, [ulOwner, clientId](const ClientEntry& e) { return e.owner == ulOwner && e.clientId == clientId; });
    ContinuationManagerRemoveClient(ulOwner, clientId);
}

void RemoveClientsOfOwner(RTS_UI32 ulOwner) {
    {
        // The caller's requests still in the handler store nothing from now on: a store that
        // comes before this mark is taken by the removals below, which come after it.
        std::lock_guard<std::mutex> lock(s_state.runningLock);
        for (RunningRequest* r = s_state.pRunning; r != nullptr; r = r->pNext) {
            if (r->owner == ulOwner) __atomic_store_n(&r->ownerGone, 1u, __ATOMIC_RELEASE);
        }
    }
    RemoveWhere(true, [ulOwner](const ClientEntry& e) { return e.owner == ulOwner; });
}

void LogForeignClient(RTS_UI32 ulOwner, RTS_UI16 usService, VishClientId clientId) {
    // A caller that asks again and again leaves a line now and then, with the count.
    LogAddRepeating(STD_LOGGER, &ulOwner, sizeof(ulOwner), CMPID_CmpVisuServer, LOG_WARNING, ERR_NO_ACCESS, 10,
                    "Visualisation service %u refused: client %d was not registered by this caller (channel or page)",
                    static_cast<unsigned>(usService), static_cast<int>(clientId));
}

}  // namespace visusrv

using namespace visusrv;

RTS_RESULT RemoveClientsAndContinuationInfo(RTS_UI32 ulChannelId) {
    const RTS_UI32 owner = OwnerOf(ulChannelId);
    RemoveClientsOfOwner(owner);
    ContinuationManagerRemoveOwner(owner);
    return ERR_OK;
}

namespace visusrv::testing {

RTS_UI32 NumUsedBlocks(MemPoolHandle hPool) {
    MemPoolScopedLock lock(hPool);
    RTS_UI32 count = 0;
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(hPool, &result); p != nullptr;
         p = MemPoolGetNextBlock(hPool, p, &result)) {
        ++count;
    }
    return count;
}

RTS_UI32 NumClientEntries() {
    if (s_state.hClients == RTS_INVALID_HANDLE) return 0;
    return NumUsedBlocks(s_state.hClients);
}

}  // namespace visusrv::testing

extern "C" RTS_RESULT CmpVisuServer__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpVisuServer, ExportFunctions, GetVersion, HookFunction});
}
