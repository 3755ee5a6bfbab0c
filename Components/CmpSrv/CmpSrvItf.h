// The service server: checks the service header and the session of every complete request of
// a server channel, writes the reply header, and hands the request to the owner of its service
// group (a registered handler, or the consumer of the group's event). Also hands out session ids.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "CmpChannelServerItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpSrv = 28;
inline constexpr RTS_UI32 CMP_VERSION_CmpSrv = 0x03050500;

// --- result codes ----------------------------------------------------------------------
inline constexpr RTS_RESULT ERR_REQUEST_TRUNCATED = 54;  // shorter than its header or content size says
inline constexpr RTS_RESULT ERR_NO_SERVICE_GROUP = 769;
inline constexpr RTS_RESULT ERR_SERVICE_NOT_SUPPORTED = 770;

// --- service groups ------------------------------------------------------------------------
inline constexpr RTS_UI32 SRVGROUP_DEVICE = 1;
inline constexpr RTS_UI32 SRVGROUP_APP = 2;
inline constexpr RTS_UI32 SRVGROUP_VISU = 4;
inline constexpr RTS_UI32 SRVGROUP_LOG = 5;
inline constexpr RTS_UI32 SRVGROUP_SETTINGS = 6;
inline constexpr RTS_UI32 SRVGROUP_NETWORK = 7;
inline constexpr RTS_UI32 SRVGROUP_FILE = 8;
inline constexpr RTS_UI32 SRVGROUP_VARACCESS = 9;
inline constexpr RTS_UI32 SRVGROUP_IOMGR = 11;
inline constexpr RTS_UI32 SRVGROUP_USERMGR = 12;
inline constexpr RTS_UI32 SRVGROUP_TRACE = 15;
inline constexpr RTS_UI32 SRVGROUP_PLCSHELL = 17;
inline constexpr RTS_UI32 SRVGROUP_BREAKPOINT = 18;
inline constexpr RTS_UI32 SRVGROUP_FORCE = 19;
inline constexpr RTS_UI32 SRVGROUP_ALARM = 24;
inline constexpr RTS_UI32 SRVGROUP_MONITOR = 27;
inline constexpr RTS_UI32 SRVGROUP_COREDUMP = 31;
inline constexpr RTS_UI32 SRVGROUP_CERTIFICATE = 34;

// Reply groups carry the request's group with this bit set.
inline constexpr RTS_UI16 SRV_REPLY_GROUP_FLAG = 0x80;
// Every session id this system hands out has bit 31 set.
inline constexpr RTS_UI32 SRV_SESSION_FLAG = 0x80000000u;
// Channel id that addresses the standby slot of the session id in redundancy standby mode.
inline constexpr RTS_UI32 SRV_STANDBY_CHANNEL = 0xFFFFFFFFu;

// --- tags -------------------------------------------------------------------------------------
inline constexpr RTS_UI32 BTAG_RESULT = 0xFF7F;             // u16 result code, alignment 4 offset 2
inline constexpr RTS_UI32 BTAG_USER_NOTIFICATION = 0xFF7D;  // the logger's latest user notification

// --- handlers ---------------------------------------------------------------------------------
// ERR_OK: the handler has sent the reply with ServerFinishRequest; ERR_PENDING: it will;
// any other code: the server sends an error reply with it.
typedef RTS_RESULT (*PFServiceHandler)(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request,
                                       DataUnit reply);
// The same, behind a value the server always passes as 0xFFFFFFFF.
typedef RTS_RESULT (*PFServiceHandler3)(RTS_UI32 ulReserved, RTS_UI32 ulChannelId, ServiceHeader* pHeader,
                                        DataUnit request, DataUnit reply);

// One entry of the registry per service group.
struct ServiceHandlerEntry {
    RTS_UI32 ulServiceGroup;
    PFServiceHandler pfHandler;
    PFServiceHandler3 pfHandler3;
    RTS_HANDLE hEvent;  // RTS_INVALID_HANDLE for a handler called directly
    RTS_I32 nInUse;     // calls of the entry in progress (changed atomically)
};
inline constexpr RTS_UI32 SRV_MAX_SERVICE_GROUPS = 35;
inline constexpr RTS_UI32 SRV_MAX_PROTOCOL_HANDLERS = 5;
inline constexpr RTS_UI32 SRV_MAX_REDUNDANCY_SERVICES = 15;

// --- events (provider CmpSrv) -------------------------------------------------------------------
// Requests of a group served through events: the event id is the service group. The
// redundancy event carries the whole request and reply buffers instead of their contents.
inline constexpr RTS_UI32 SRVEVT_REDUNDANCY = 0x10001;
inline constexpr RTS_UI16 SRVEVTPARAMID_Service = 1;
inline constexpr RTS_UI16 SRVEVTPARAM_Service_VERSION = 2;
struct ServiceEventParameter {
    RTS_UI32 ulChannelId;
    ServiceHeader* pHeader;
    DataUnit Request;
    DataUnit Reply;     // the consumer writes its reply here and sets its size
    RTS_RESULT Result;  // preset by the server, overwritten by the consumer
};

// The event manager's event posted whenever an event is being opened.
inline constexpr RTS_UI32 EVT_EVENT_OPENED = 0x10003;
struct EventOpenedParameter {
    RTS_UI32 ulEventId;
    RTS_UI32 cmpIdProvider;
};

// --- settings ([CmpSrv]) ------------------------------------------------------------------------
inline constexpr const char* SRV_SETTINGS_SECTION = "CmpSrv";
inline constexpr const char* SRV_KEY_REDUNDANCY_GROUP = "Service.%d.ServiceGroup";
inline constexpr const char* SRV_KEY_REDUNDANCY_SERVICE = "Service.%d.Service";

// --- requests -----------------------------------------------------------------------------------
// The whole request (header first) and the channel's whole reply buffer. Results:
// ERR_REQUEST_TRUNCATED (nothing sent), ERR_NO_ACCESS (an error reply was sent), ERR_CALL_AGAIN
// (nothing sent; deliver again with bFirstCall 0), ERR_OK otherwise.
RTS_RESULT ServerAppHandleRequest3(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply, RTS_UI32 bFirstCall);
RTS_RESULT ServerAppHandleRequest(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply);
RTS_RESULT ServerAppHandleRequest2(RTS_UINTPTR ulIgnored, RTS_UI32 ulChannelId, DataUnit request, DataUnit reply);
// Completes the reply header of the channel's current request and sends header and content.
// pContent must be the reply content handed to the handler.
RTS_RESULT ServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulContentSize);
// Sends the reply of a request that a job served from copies of its own after the group's
// handler answered ERR_PENDING: pBuffer holds SERVICE_HEADER_SIZE bytes for the reply header,
// then the content (ulContentSize bytes); pRequestHeader is the job's copy of the request's
// header, from which the reply header is made. The channel's own buffers are reached only while
// the layers below hold the channel and it still waits for this reply: a channel closed since
// gets nothing (ERR_FAILED), and one opened since on the same slot has another id.
RTS_RESULT ServerFinishRequestCopy(RTS_UI32 ulChannelId, const ServiceHeader* pRequestHeader, RTS_UI8* pBuffer,
                                   RTS_UI32 ulContentSize);
// Calls the group's handler directly: content and reply content only, no reply header and no
// error reply; the same size and session checks as ServerAppHandleRequest3.
RTS_RESULT ServerHandleRequest(RTS_UI32 ulChannelId, ServiceHeader* pHeader, RTS_UI32 ulRequestSize, DataUnit reply);

// --- registration ---------------------------------------------------------------------------------
RTS_RESULT ServerRegisterServiceHandler(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
RTS_RESULT ServerRegisterServiceHandler2(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
RTS_RESULT ServerRegisterServiceHandler3(RTS_UI32 ulServiceGroup, PFServiceHandler3 pfHandler3);
// pfHandler is matched against the entry's function of either form (a ServiceHandler3 is
// passed cast to PFServiceHandler through RTS_VOID_FCTPTR). Waits up to 5 s for calls in progress;
// ERR_TIMEOUT when one still runs then: the handler's owner keeps what the handler uses.
RTS_RESULT ServerUnRegisterServiceHandler(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
RTS_RESULT ServerRegisterProtocolHandler(RTS_UI16 usProtocolId, PFServiceHandler pfHandler);
RTS_RESULT ServerRegisterProtocolHandler2(RTS_UI16 usProtocolId, PFServiceHandler pfHandler);
RTS_RESULT ServerUnRegisterProtocolHandler(RTS_UI16 usProtocolId, PFServiceHandler pfHandler);

// --- user notification --------------------------------------------------------------------------
RTS_RESULT SrvGetUserNotificationService(BTagWriter* pWriter, DataUnit* pReply);
// For BTAG_USER_NOTIFICATION the writer is first initialised over *pReply; for other ids the
// tag is added to the caller's writer inside whatever tags it has open.
RTS_RESULT SrvGetUserNotificationService2(BTagWriter* pWriter, DataUnit* pReply, RTS_UI32 ulTagId);

// --- sessions and channels ----------------------------------------------------------------------
RTS_RESULT ServerGenerateSessionId(RTS_UI32* pulSessionId);
// The channel whose request the calling thread is serving (its service group's handler or event
// runs inside the server's dispatch); ERR_NO_OBJECT outside a request.
RTS_RESULT ServerGetCurrentChannel(RTS_UI32* pulChannelId);
// Calls pfRelease(pArg) on this thread when the request it serves ends (after its handler has
// returned): a component that hands a record to the request's handler holds it until then.
// ERR_NO_OBJECT outside a request, ERR_NO_BUFFER when no memory is left for one more.
typedef void (*PFSRVREQUESTEND)(void* pArg);
RTS_RESULT ServerAtRequestEnd(PFSRVREQUESTEND pfRelease, void* pArg);
RTS_RESULT ServerSetSessionId(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId);
RTS_RESULT ServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId);
RTS_RESULT ServerGetMaxChannels(RTS_UI16* pusMaxChannels);
RTS_RESULT ServerGetChannelInfoByIndex(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelInfo* pChannelInfo,
                                       RTS_UI32* pulInfoSize);
RTS_RESULT ServerGetStatus(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                           RTS_I32* pnTotal);
RTS_RESULT ServerSetRedundancyMode(RTS_UI32 ulMode);
RTS_RESULT ServerSetRedundancyModeStandby(RTS_UI32 ulStandby);
RTS_RESULT ServerExecuteOnlineService(void);

extern "C" RTS_RESULT CmpSrv__Entry(ComponentEntryRecord* pRecord);
