// The gateway: lets programs outside the node network (a programming system on a PC) use this
// runtime's communication stack. A gateway comm driver (TCP, shared memory) carries a reliable
// byte stream per client; on it the client sends requests and the gateway answers them: version
// and authentication (group 1), channels to any reachable node through the channel client
// (group 3), and searches for nodes through the name-service client (group 257).
//
// Every request is a 16-byte GWRequestHeader and DataSize content bytes; every reply a 16-byte
// GWReplyHeader and DataSize content bytes; all little-endian. A request gets any number of
// intermediate replies and exactly one final reply (GWCMD_DISCARD gets none).
#pragma once

#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpGateway = 15;
inline constexpr RTS_UI32 CMP_VERSION_CmpGateway = 0x03050F0A;
inline constexpr const char* GATEWAY_CMP_NAME = "CmpGateway";

// --- result codes ------------------------------------------------------------------------------
inline constexpr RTS_RESULT ERR_GW_CONNECTION_CLOSED = 257;  // a driver's connection is closed
inline constexpr RTS_RESULT ERR_GW_INVALID_REQUEST = 448;    // content of the wrong size or form
inline constexpr RTS_RESULT ERR_GW_UNEXPECTED_REQUEST = 449;  // not allowed in the client's state
inline constexpr RTS_RESULT ERR_GW_VERSION_TOO_OLD = 450;
inline constexpr RTS_RESULT ERR_GW_UNKNOWN_COMMAND = 452;
inline constexpr RTS_RESULT ERR_GW_REQUEST_CANCELLED = 453;
inline constexpr RTS_RESULT ERR_GW_REQUEST_NOT_FOUND = 454;
inline constexpr RTS_RESULT ERR_GW_CANNOT_CANCEL = 455;

// --- the stream -------------------------------------------------------------------------------
inline constexpr RTS_UI32 GW_MAGICNUM_REQUEST = 0xB6776A6Bu;
inline constexpr RTS_UI32 GW_MAGICNUM_REPLY = 0xB3EFEF04u;
inline constexpr RTS_UI32 GW_MAX_REQUEST_DATA_SIZE = 0x200000;
inline constexpr RTS_UI32 GW_HEADER_SIZE = 16;

// GWRequestHeader as it lies on the stream.
struct GWRequestHeader {
    RTS_UI32 ulMagic;
    RTS_UI16 usCmdGroup;
    RTS_UI16 usCommand;
    RTS_UI32 ulRequestId;
    RTS_UI32 ulDataSize;
};
static_assert(sizeof(GWRequestHeader) == GW_HEADER_SIZE && offsetof(GWRequestHeader, usCmdGroup) == 4 &&
              offsetof(GWRequestHeader, usCommand) == 6 && offsetof(GWRequestHeader, ulRequestId) == 8 &&
              offsetof(GWRequestHeader, ulDataSize) == 12);

// GWReplyHeader as it lies on the stream.
struct GWReplyHeader {
    RTS_UI32 ulMagic;
    RTS_UI32 ulRequestId;  // 0 in keep-alives
    RTS_UI16 usReplyKind;
    RTS_UI16 usResult;
    RTS_UI32 ulDataSize;
};
static_assert(sizeof(GWReplyHeader) == GW_HEADER_SIZE && offsetof(GWReplyHeader, ulRequestId) == 4 &&
              offsetof(GWReplyHeader, usReplyKind) == 8 && offsetof(GWReplyHeader, usResult) == 10 &&
              offsetof(GWReplyHeader, ulDataSize) == 12);

inline constexpr RTS_UI16 GWREPLY_FINAL = 1;
inline constexpr RTS_UI16 GWREPLY_NODE_INFO = 2;
inline constexpr RTS_UI16 GWREPLY_CHANNEL_STATUS = 3;
inline constexpr RTS_UI16 GWREPLY_KEEPALIVE = 0x0101;
inline constexpr RTS_UI16 GW_KEEPALIVE_RESULT = 0x1001;

inline constexpr RTS_UI16 GWCMDGROUP_GATEWAY = 1;
inline constexpr RTS_UI16 GWCMDGROUP_CHANNELMGR = 3;
inline constexpr RTS_UI16 GWCMDGROUP_NAMESERVICE = 257;

inline constexpr RTS_UI16 GWCMD_VERSION = 1;
inline constexpr RTS_UI16 GWCMD_BEGIN_AUTHENTICATION = 2;
inline constexpr RTS_UI16 GWCMD_CANCEL = 5;
inline constexpr RTS_UI16 GWCMD_DISCARD = 16;

inline constexpr RTS_UI16 GWCHMGRCMD_OPEN = 1;
inline constexpr RTS_UI16 GWCHMGRCMD_CLOSE = 2;
inline constexpr RTS_UI16 GWCHMGRCMD_SEND = 3;

inline constexpr RTS_UI16 GWNSCMD_RESOLVE_ALL = 1;
inline constexpr RTS_UI16 GWNSCMD_RESOLVE_NAME = 2;
inline constexpr RTS_UI16 GWNSCMD_RESOLVE_ADDRESS = 3;
inline constexpr RTS_UI16 GWNSCMD_RESOLVE_BLKDRV_ADDRESS = 5;
inline constexpr RTS_UI16 GWNSCMD_ADJUST_TIMEOUT = 6;

// Client states.
inline constexpr RTS_UI16 GWCLIENT_CONNECTED = 0;
inline constexpr RTS_UI16 GWCLIENT_VERSION_AGREED = 1;
inline constexpr RTS_UI16 GWCLIENT_AUTHENTICATED = 3;

// Protocol versions, as major * 0x10000 + minor.
inline constexpr RTS_UI32 GW_VERSION_0_5 = 0x00005;
inline constexpr RTS_UI32 GW_VERSION_1_0 = 0x10000;
inline constexpr RTS_UI32 GW_VERSION_2_0 = 0x20000;

// GWOpenChannelRequest (group 3, command 1): 82 bytes.
inline constexpr RTS_UI32 GW_OPEN_REQUEST_SIZE = 82;
inline constexpr RTS_UI32 GW_OPEN_ADDRESS_WORDS = 15;  // AddressLength must be below this
inline constexpr RTS_UI32 GW_OPEN_NAME_CHARS = 21;     // NUL-terminated inside
inline constexpr RTS_UI32 GW_OPEN_OFF_ADDRESS_TYPE = 0;
inline constexpr RTS_UI32 GW_OPEN_OFF_PARENT_OFFSET = 2;
inline constexpr RTS_UI32 GW_OPEN_OFF_ADDRESS_LENGTH = 4;
inline constexpr RTS_UI32 GW_OPEN_OFF_ADDRESS = 6;
inline constexpr RTS_UI32 GW_OPEN_OFF_BUFFER_SIZE = 36;
inline constexpr RTS_UI32 GW_OPEN_OFF_NAME = 40;
static_assert(GW_OPEN_OFF_NAME + 2 * GW_OPEN_NAME_CHARS == GW_OPEN_REQUEST_SIZE);
static_assert(GW_OPEN_OFF_ADDRESS + 2 * GW_OPEN_ADDRESS_WORDS == GW_OPEN_OFF_BUFFER_SIZE);
// GWOpenChannelReply: ChannelRefId, BufferSize, ReplyFlag, three zero bytes.
inline constexpr RTS_UI32 GW_OPEN_REPLY_SIZE = 12;
// GWREPLY_CHANNEL_STATUS content: Progress, Total, ChannelStatus, ScaleShift, 0.
inline constexpr RTS_UI32 GW_CHANNEL_STATUS_SIZE = 12;
// The head of a send's content: ChannelRefId, MessageSize.
inline constexpr RTS_UI32 GW_SEND_HEAD_SIZE = 8;

// GWNodeInfo: the common part of every layout and where each layout's own fields begin.
inline constexpr RTS_UI32 GW_NODEINFO_ADDRESS_WORDS = 15;
inline constexpr RTS_UI32 GW_NODEINFO_COMMON_SIZE = 72;
inline constexpr RTS_UI32 GW_NODEINFO_NAMES_0_5 = 84;
inline constexpr RTS_UI32 GW_NODEINFO_NAMES_1_0 = 96;
inline constexpr RTS_UI32 GW_NODEINFO_NAMES_2_0 = 116;

// --- settings [CmpGateway] -----------------------------------------------------------------
inline constexpr const char* GATEWAY_SETTINGS_SECTION = "CmpGateway";
// A client that sends no whole request for this long is closed (bytes of an unfinished request
// do not count: a client that trickles them holds its record no longer).
inline constexpr const char* GATEWAYKEY_INACTIVITY_TIMEOUT = "InactivityTimeoutMs";
inline constexpr RTS_I32 GATEWAYVALUE_INACTIVITY_TIMEOUT_DEFAULT = 60000;
inline constexpr RTS_I32 GATEWAYVALUE_INACTIVITY_TIMEOUT_MIN = 5000;
inline constexpr RTS_I32 GATEWAYVALUE_INACTIVITY_TIMEOUT_MAX = 600000;
// The most clients the gateway serves at once; further connections are refused.
inline constexpr const char* GATEWAYKEY_MAX_CLIENTS = "MaxClients";
inline constexpr RTS_I32 GATEWAYVALUE_MAX_CLIENTS_DEFAULT = 100;
// The most clients of one address (the shared-memory driver's clients count as one address):
// one host never holds every record. At most MaxClients - 1 where the gateway has more than one.
inline constexpr const char* GATEWAYKEY_MAX_CLIENTS_PER_ADDRESS = "MaxClientsPerAddress";
inline constexpr RTS_I32 GATEWAYVALUE_MAX_CLIENTS_PER_ADDRESS_DEFAULT = 20;
// The records an address that holds some already never takes: they are kept for addresses that
// hold none, so that a few addresses, each within its share, cannot together lock out every other
// (at most a tenth of MaxClients).
inline constexpr const char* GATEWAYKEY_CLIENTS_KEPT_FOR_NEW_ADDRESSES = "ClientsKeptForNewAddresses";
inline constexpr RTS_I32 GATEWAYVALUE_CLIENTS_KEPT_FOR_NEW_ADDRESSES_DEFAULT = 10;
// The name-service client's places are every user's: the most searches the clients of one address
// run at once (1 .. places - 1; the name-service client has 80), and the places kept for addresses
// that run none (0 .. places - 1). A value out of range gives the default.
inline constexpr const char* GATEWAYKEY_SEARCHES_PER_ADDRESS = "SearchesPerAddress";
inline constexpr RTS_I32 GATEWAYVALUE_SEARCHES_PER_ADDRESS_DEFAULT = 16;
inline constexpr const char* GATEWAYKEY_SEARCHES_KEPT_FOR_NEW_ADDRESSES = "SearchesKeptForNewAddresses";
inline constexpr RTS_I32 GATEWAYVALUE_SEARCHES_KEPT_FOR_NEW_ADDRESSES_DEFAULT = 8;

// --- comm drivers ------------------------------------------------------------------------------

// What pfReceive fills: ulSize is the room on entry and the bytes stored on return.
struct GWCommDrvBuffer {
    RTS_UI8* pData;
    RTS_UI32 ulSize;
};
// Results of pfSend and pfReceive: ERR_OK (the count says how much moved, 0 allowed),
// ERR_PENDING (nothing can move now), ERR_GW_CONNECTION_CLOSED, or any other error (the
// gateway logs it and closes the connection).
typedef RTS_RESULT (*PFGWCOMMDRVSEND)(RTS_UI32 hConn, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32* pulSent);
typedef RTS_RESULT (*PFGWCOMMDRVRECEIVE)(RTS_UI32 hConn, GWCommDrvBuffer* pBuffer);
typedef RTS_RESULT (*PFGWCOMMDRVCLOSE)(RTS_UI32 hConn);
struct GWCommDrvInterface {
    PFGWCOMMDRVSEND pfSend;
    PFGWCOMMDRVRECEIVE pfReceive;
    PFGWCOMMDRVCLOSE pfClose;
};

// GWConnectionReady's ulReady.
inline constexpr RTS_UI32 GW_CONNECTION_READY_SEND = 0;
inline constexpr RTS_UI32 GW_CONNECTION_READY_RECEIVE = 1;

// The driver id is the index in the driver table; ERR_NO_BUFFER when it cannot grow.
RTS_RESULT GWRegisterCommDrv(const GWCommDrvInterface* pItf, RTS_UI32* pulDriverId);
// A new connection: ERR_NOT_INITIALIZED while the gateway is not running, ERR_DUPLICATE for a
// pair it knows, ERR_NO_BUFFER when no client can be added (the driver closes the connection).
RTS_RESULT GWClientConnect(RTS_UI32 ulDriverId, RTS_UI32 hConn);
// The same from a driver that knows the IPv4 address (host order) the connection came from: the
// client's channels to this device count to that host's share of the channel server's channels.
RTS_RESULT GWClientConnect2(RTS_UI32 ulDriverId, RTS_UI32 hConn, RTS_UI32 ulPeerIpAddress);
// The connection can take bytes (GW_CONNECTION_READY_SEND) or has bytes (..._RECEIVE).
RTS_RESULT GWConnectionReady(RTS_UI32 ulDriverId, RTS_UI32 hConn, RTS_UI32 ulReady);
// The connection is gone; the gateway forgets it without calling pfClose.
RTS_RESULT GWClientDisconnect(RTS_UI32 ulDriverId, RTS_UI32 hConn);

extern "C" RTS_RESULT CmpGateway__Entry(ComponentEntryRecord* pRecord);
