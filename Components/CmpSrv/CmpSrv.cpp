// The component frame of CmpSrv: entry, imports, hooks and export table; the protocol
// handlers and the redundancy settings.
#include "CmpSrvInternal.h"

#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace srv {

namespace {

// A slot is free when pfHandler is null. The protocol id cannot mark that, because a cleared slot
// holds id 0 and 0 is a value a request can carry.
struct ProtocolSlot {
    RTS_UI16 usProtocolId = 0;
    PFServiceHandler pfHandler = nullptr;
};
// Guards s_protocols and s_protocolCount together; registering, unregistering, lookup and the
// reset at CH_INIT all take it.
std::mutex s_protocolLock;
std::array<ProtocolSlot, SRV_MAX_PROTOCOL_HANDLERS> s_protocols;
RTS_UI32 s_protocolCount = 0;  // highest slot used + 1

struct RedundantService {
    RTS_UI32 ulServiceGroup;
    RTS_UI32 ulServiceId;
};
// Only the first s_redundantCount entries are valid; a new read of the settings lowers the count
// without clearing the old entries behind it.
std::array<RedundantService, SRV_MAX_REDUNDANCY_SERVICES> s_redundantServices{};
RTS_UI32 s_redundantCount = 0;
std::atomic<RTS_UI32> s_redundancyMode{0};
std::atomic<RTS_UI32> s_standby{0};
// Stands in for the secure channel's session id on SRV_STANDBY_CHANNEL while s_standby is nonzero.
// The initial 0 matches no session, since the dispatcher also requires SRV_SESSION_FLAG in the
// request's id.
std::atomic<RTS_UI32> s_standbySessionId{0};

RTS_HANDLE s_hEventOpened = RTS_INVALID_HANDLE;
RTS_HANDLE s_hRedundancyEvent = RTS_INVALID_HANDLE;

// Reads numbered pairs of group and service from index 0 and stops at the first index where either
// value cannot be read. With pairs 0, 1 and 3 configured the count ends at 2 and pair 3 is
// ignored, so the numbering must have no gaps.
void ReadRedundancyList() {
    s_redundantCount = 0;
    for (RTS_UI32 i = 0; i < SRV_MAX_REDUNDANCY_SERVICES; ++i) {
        char groupKey[48], serviceKey[48];
        snprintf(groupKey, sizeof(groupKey), SRV_KEY_REDUNDANCY_GROUP, static_cast<int>(i));
        snprintf(serviceKey, sizeof(serviceKey), SRV_KEY_REDUNDANCY_SERVICE, static_cast<int>(i));
        RTS_I32 group = 0, service = 0;
        if (SettgGetIntValue(SRV_SETTINGS_SECTION, groupKey, &group, 0, 0) != ERR_OK) break;
        if (SettgGetIntValue(SRV_SETTINGS_SECTION, serviceKey, &service, 0, 0) != ERR_OK) break;
        s_redundantServices[i] = {static_cast<RTS_UI32>(group), static_cast<RTS_UI32>(service)};
        // Raised only after both values are stored, so a group without its service is not counted.
        s_redundantCount = i + 1;
    }
}

// Takes the lowest free slot. The duplicate check looks at the handler alone, so one function
// cannot be registered for two protocol ids. It runs over all used slots first, because a free
// slot may lie in front of the duplicate.
RTS_RESULT RegisterProtocol(RTS_UI16 usProtocolId, PFServiceHandler pfHandler) {
    if (pfHandler == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::mutex> guard(s_protocolLock);
    for (RTS_UI32 i = 0; i < s_protocolCount; ++i) {
        if (s_protocols[i].pfHandler == pfHandler) return ERR_DUPLICATE;
    }
    RTS_UI32 slot = 0;
    while (slot < s_protocolCount && s_protocols[slot].pfHandler != nullptr) ++slot;
    // The search ends at s_protocolCount when no slot in between is free, so this is reached only
    // with every slot of the array taken.
    if (slot >= SRV_MAX_PROTOCOL_HANDLERS) return ERR_NO_BUFFER;
    s_protocols[slot] = {usProtocolId, pfHandler};
    // Filling a gap leaves the count alone; only a handler appended at the end extends the range
    // the loops search.
    if (slot == s_protocolCount) ++s_protocolCount;
    return ERR_OK;
}

}  // namespace

// Returns null when no handler has the id, which makes the dispatcher treat the request as one for
// a service group. If two handlers share an id, the lower slot wins. The lock is released before
// the caller runs the handler, so a handler may itself register or unregister.
PFServiceHandler FindProtocolHandler(RTS_UI16 usProtocolId) {
    std::lock_guard<std::mutex> guard(s_protocolLock);
    for (RTS_UI32 i = 0; i < s_protocolCount; ++i) {
        // Without the null test a cleared slot would match protocol id 0 and hide a handler for 0
        // in a later slot.
        if (s_protocols[i].pfHandler != nullptr && s_protocols[i].usProtocolId == usProtocolId) {
            return s_protocols[i].pfHandler;
        }
    }
    return nullptr;
}

// Mode 0 switches redundancy off whatever the list holds. The comparison uses the low 16 bits of
// the request's group, while the list keeps 32 bits, so a configured group of 65537 does not match
// group 1.
bool RedundancyApplies(RTS_UI16 usServiceGroup, RTS_UI16 usServiceId) {
    if (s_redundancyMode.load() == 0) return false;
    for (RTS_UI32 i = 0; i < s_redundantCount; ++i) {
        if (s_redundantServices[i].ulServiceGroup == usServiceGroup && s_redundantServices[i].ulServiceId == usServiceId) {
            return true;
        }
    }
    return false;
}

RTS_HANDLE RedundancyEvent() { return s_hRedundancyEvent; }

namespace {
typedef RTS_RESULT (*PFCheckSessionServices)(RTS_UI32 ulSessionId, BTagWriter* pWriter);
// Null while no user manager is bound; CheckSessionServices then restricts no session.
std::atomic<PFCheckSessionServices> s_checkSessionServices{nullptr};
}  // namespace

// The import is optional: a null lookup function or a failed lookup stores null, which also drops
// an earlier binding.
void BindUserManager(PF_CM_GET_API2 pfGetApi2) {
    RTS_VOID_FCTPTR function = nullptr;
    const bool bound = pfGetApi2 != nullptr && pfGetApi2("UserMgrCheckSessionServices", &function,
                                                         cmpframe::CmLink::kOptionalImport, 0, 0) == ERR_OK;
    s_checkSessionServices.store(bound ? reinterpret_cast<PFCheckSessionServices>(function) : nullptr);
}

RTS_RESULT CheckSessionServices(RTS_UI32 ulSessionId, BTagWriter* pWriter) {
    // Loaded once, so the null test and the call see the same pointer even if the binding changes
    // in between.
    const PFCheckSessionServices check = s_checkSessionServices.load();
    return check != nullptr ? check(ulSessionId, pWriter) : ERR_OK;
}

}  // namespace srv

using namespace srv;

RTS_RESULT ServerRegisterProtocolHandler(RTS_UI16 usProtocolId, PFServiceHandler pfHandler) {
    return RegisterProtocol(usProtocolId, pfHandler);
}

RTS_RESULT ServerRegisterProtocolHandler2(RTS_UI16 usProtocolId, PFServiceHandler pfHandler) {
    return RegisterProtocol(usProtocolId, pfHandler);
}

// Handler and protocol id must both match. The slot is cleared in place and the count stays: after
// removing the second of three handlers the count is still 3, and the next registration goes into
// index 1.
RTS_RESULT ServerUnRegisterProtocolHandler(RTS_UI16 usProtocolId, PFServiceHandler pfHandler) {
    std::lock_guard<std::mutex> guard(s_protocolLock);
    for (RTS_UI32 i = 0; i < s_protocolCount; ++i) {
        if (s_protocols[i].pfHandler == pfHandler && s_protocols[i].usProtocolId == usProtocolId) {
            s_protocols[i] = {};
            return ERR_OK;
        }
    }
    return ERR_PARAMETER;
}

// In standby the session of SRV_STANDBY_CHANNEL is kept here and the secure channel is not asked.
// ServerGetSessionId must use the same condition, or the session check would compare with the
// wrong id.
RTS_RESULT ServerSetSessionId(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId) {
    if (s_standby.load() != 0 && ulChannelId == SRV_STANDBY_CHANNEL) {
        s_standbySessionId.store(ulSessionId);
        return ERR_OK;
    }
    return SecChServerSetSessionId(ulChannelId, ulSessionId);
}

RTS_RESULT ServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId) {
    if (pulSessionId == nullptr) return ERR_PARAMETER;
    if (s_standby.load() != 0 && ulChannelId == SRV_STANDBY_CHANNEL) {
        *pulSessionId = s_standbySessionId.load();
        return ERR_OK;
    }
    return SecChServerGetSessionId(ulChannelId, pulSessionId);
}

RTS_RESULT ServerGetMaxChannels(RTS_UI16* pusMaxChannels) { return SecChServerGetMaxChannels(pusMaxChannels); }

RTS_RESULT ServerGetChannelInfoByIndex(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelInfo* pChannelInfo,
                                       RTS_UI32* pulInfoSize) {
    return SecChServerGetChannelInfoByIndex(ulIndex, pulState, pChannelInfo, pulInfoSize);
}

RTS_RESULT ServerGetStatus(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                           RTS_I32* pnTotal) {
    return SecChServerGetStatus(ulChannelId, pusStatus, pbyScaleShift, pnDone, pnTotal);
}

// Only zero or nonzero matters to RedundancyApplies; the new value counts from the next request it
// is asked about.
RTS_RESULT ServerSetRedundancyMode(RTS_UI32 ulMode) {
    s_redundancyMode.store(ulMode);
    return ERR_OK;
}

RTS_RESULT ServerSetRedundancyModeStandby(RTS_UI32 ulStandby) {
    s_standby.store(ulStandby);
    return ERR_OK;
}

RTS_RESULT ServerExecuteOnlineService(void) { return ERR_OK; }

namespace {

cmpframe::CmLink s_cm;

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        // Handler registrations made before this hook are lost, so components must register their
        // protocols after it.
        case CH_INIT: {
            s_hEventOpened = RTS_INVALID_HANDLE;
            s_hRedundancyEvent = RTS_INVALID_HANDLE;
            std::lock_guard<std::mutex> guard(s_protocolLock);
            s_protocols.fill({});
            s_protocolCount = 0;
            return RegistryCreate();
        }
        case CH_INIT3: {
            RTS_RESULT result = ERR_FAILED;
            s_hEventOpened = EventOpen(EVT_EVENT_OPENED, CMPID_CmpEventMgr, &result);
            // A missing event does not fail the hook; the callback is just not registered.
            if (s_hEventOpened != RTS_INVALID_HANDLE) {
                EventRegisterCallbackFunction(s_hEventOpened, &HandleEventOpened, 0);
            }
            s_hRedundancyEvent = EventOpen(SRVEVT_REDUNDANCY, CMPID_CmpSrv, &result);
            ReadRedundancyList();
            SessionSeed(static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(RegistryHandle())) +
                        static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(s_hRedundancyEvent)));
            ServerGenerateSessionId(nullptr);
            return ERR_OK;
        }
        // Undoes CH_INIT3. The callback is unregistered while its handle is still open, and the
        // handles are then set invalid so that a repeated hook does not close them twice. Event
        // entries are dropped here, before CH_EXIT deletes the registry itself.
        case CH_EXIT2:
            if (s_hEventOpened != RTS_INVALID_HANDLE) {
                EventUnregisterCallbackFunction(s_hEventOpened, &HandleEventOpened);
                EventClose(s_hEventOpened);
                s_hEventOpened = RTS_INVALID_HANDLE;
            }
            if (s_hRedundancyEvent != RTS_INVALID_HANDLE) {
                EventClose(s_hRedundancyEvent);
                s_hRedundancyEvent = RTS_INVALID_HANDLE;
            }
            RegistryDropEventEntries();
            return ERR_OK;
        case CH_EXIT:
            RegistryDelete();
            return ERR_OK;
        case CH_COMM_CYCLE:
            SessionTick();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(ServerAppHandleRequest3, 0, 0),
    RTS_EXPORT_ROW(ServerAppHandleRequest, 0, 0),
    RTS_EXPORT_ROW(ServerAppHandleRequest2, 0, 0),
    RTS_EXPORT_ROW(ServerRegisterServiceHandler, 0, 0),
    RTS_EXPORT_ROW(ServerRegisterServiceHandler2, 0, 0),
    RTS_EXPORT_ROW(ServerRegisterServiceHandler3, 0, 0),
    RTS_EXPORT_ROW(ServerUnRegisterServiceHandler, 0, 0),
    RTS_EXPORT_ROW(ServerRegisterProtocolHandler, 0, 0),
    RTS_EXPORT_ROW(ServerRegisterProtocolHandler2, 0, 0),
    RTS_EXPORT_ROW(ServerUnRegisterProtocolHandler, 0, 0),
    RTS_EXPORT_ROW(ServerFinishRequest, 0, 0),
    RTS_EXPORT_ROW(ServerFinishRequestCopy, 0, 0),
    RTS_EXPORT_ROW(SrvGetUserNotificationService, 0, 0),
    RTS_EXPORT_ROW(SrvGetUserNotificationService2, 0, 0),
    RTS_EXPORT_ROW(ServerGenerateSessionId, 0, 0),
    RTS_EXPORT_ROW(ServerSetSessionId, 0, 0),
    RTS_EXPORT_ROW(ServerGetSessionId, 0, 0),
    RTS_EXPORT_ROW(ServerGetMaxChannels, 0, 0),
    RTS_EXPORT_ROW(ServerGetChannelInfoByIndex, 0, 0),
    RTS_EXPORT_ROW(ServerGetStatus, 0, 0),
    RTS_EXPORT_ROW(ServerSetRedundancyMode, 0, 0),
    RTS_EXPORT_ROW(ServerSetRedundancyModeStandby, 0, 0),
    RTS_EXPORT_ROW(ServerExecuteOnlineService, 0, 0),
    RTS_EXPORT_ROW(ServerHandleRequest, 0, 0),
    RTS_EXPORT_ROW(ServerGetCurrentChannel, 0, 0),
    RTS_EXPORT_ROW(ServerAtRequestEnd, 0, 0),
    RTS_EXPORT_END,
};
// Adding or removing an export row means changing this number too: 26 functions plus the end row
// give 27.
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 27, "26 functions and the end row");

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpSrv; }

// Reports success even without a user manager, so its absence does not stop the component from
// loading. The lookup function comes from s_cm.record, which must be filled before this runs.
RTS_RESULT ImportFunctions() {
    BindUserManager(s_cm.record.CMGetAPI2);
    return ERR_OK;
}

}  // namespace

extern "C" RTS_RESULT CmpSrv__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpSrv, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
