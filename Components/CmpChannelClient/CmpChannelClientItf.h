// The channel client: opens channels from this node to a channel server on another node (or on
// this node, through the router) and carries request/reply exchanges on them for a local user
// (web visualisation, gateway, IEC code). An open is asynchronous: NetClientOpenChannel lists
// it and returns an open handle, and the user polls NetClientOpenChannelResult until the
// server has answered, the open failed or it timed out. An open channel has a 16-bit client
// handle; replies arrive through the NetClientAppInterface registered for the channel.
#pragma once

#include "CmpCommunicationLibItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpChannelClient = 8;
inline constexpr RTS_UI32 CMP_VERSION_CmpChannelClient = RTS_CMP_VERSION;
inline constexpr const char* CHANNELCLIENT_CMP_NAME = "CmpChannelClient";

// --- result codes ------------------------------------------------------------------------------
inline constexpr RTS_RESULT ERR_NETCLIENT_NO_CHANNEL = 417;
inline constexpr RTS_RESULT ERR_NETCLIENT_TIMEOUT = 418;
inline constexpr RTS_RESULT ERR_NETCLIENT_BUFFER_MISMATCH = 419;
inline constexpr RTS_RESULT ERR_NETCLIENT_CHECKSUM = 420;
inline constexpr RTS_RESULT ERR_NETCLIENT_BUSY = 421;
inline constexpr RTS_RESULT ERR_NETCLIENT_TOO_LARGE = 425;
inline constexpr RTS_RESULT ERR_NETCLIENT_NO_MEMORY = 426;

// An unanswered open request is sent again after this long, twice, and then gives up.
inline constexpr RTS_UI32 NETCLIENT_OPEN_RESEND_MS = 3000;
inline constexpr RTS_UI32 NETCLIENT_OPEN_MAX_RETRIES = 2;

// --- the user's interface (ItfId 48) -----------------------------------------------------------
inline constexpr RTS_UI32 ITFID_INetClientAppInterface = 48;
typedef RTS_RESULT (*PFNETCLIENTMESSAGERECEIVED)(RTS_HANDLE hInstance, RTS_UI16 usHandle, RTS_UI8* pData,
                                                 RTS_UI32 ulSize);
typedef RTS_RESULT (*PFNETCLIENTCHANNELERROR)(RTS_HANDLE hInstance, RTS_UI16 usHandle, RTS_RESULT error);
struct NetClientAppInterface {
    ObjectBase* pBase;  // its instance handle is passed to both callbacks
    PFNETCLIENTMESSAGERECEIVED pfMessageReceived;
    PFNETCLIENTCHANNELERROR pfChannelError;
};
// In place of an interface: replies are taken and dropped without a failure.
#define NETCLIENT_ITF_DISCARD (reinterpret_cast<NetClientAppInterface*>(RTS_INVALID_HANDLE))

// --- the channel engine's records (CmpChannelMgrItf.h) -----------------------------------------
struct ChannelBufferHeader;
typedef ChannelBufferHeader ChannelBuffer;
typedef RTS_RESULT (*PFCHANNELFUNCTION)(ChannelBuffer* pChBuffer, void* pArgument);

// --- functions for the user --------------------------------------------------------------------

// ERR_PENDING when the open is under way (its request goes out with the first poll of
// NetClientOpenChannelResult); *phOpen is the handle to poll with.
RTS_RESULT NetClientOpenChannel(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32* phOpen);
// The same for a client of this device (a gateway client) that came from an IPv4 address (host
// order; 0 when none is known): a channel server of this device counts the channel to that
// host's share, as it would count one the host opened itself.
RTS_RESULT NetClientOpenChannelFor(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32 ulClientIpAddress,
                                   RTS_UI32* phOpen);
// The same for a component of this runtime that carries its own users' requests to this device
// (the web visualisation): a channel server of this device tells such a channel apart from every
// channel that comes from another host or is opened for one (NetClientIsInProcessOpen). Its
// traffic never leaves the process. The client's IPv4 address (host order, 0 for none) is what
// the channel server's log lines name for it; the channel still counts as this device's own.
RTS_RESULT NetClientOpenInProcessChannel(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32 ulClientIpAddress,
                                         RTS_UI32* phOpen);
// ERR_PENDING while pending; 0 with the client handle, the channel's message size and bit 0 of
// the reply's flags; or the failure. Any result but ERR_PENDING ends the open handle.
RTS_RESULT NetClientOpenChannelResult(RTS_UI32 hOpen, RTS_UI16* pusHandle, RTS_UI32* pulBufferSize, RTS_UI32* pbFlag);
// The data must stay valid and unchanged until the request is completely acknowledged.
RTS_RESULT NetClientSend(RTS_UI16 usHandle, const RTS_UI8* pData, RTS_UI32 ulSize);
RTS_RESULT NetClientGetStatus(RTS_UI16 usHandle, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                              RTS_I32* pnTotal);
RTS_RESULT NetClientCloseChannel(RTS_UI16 usHandle);
RTS_RESULT NetClientRegisterAppInterface(RTS_UI16 usHandle, NetClientAppInterface* pItf);
// Clears the channel's interface, whichever was registered.
RTS_RESULT NetClientUnregisterAppInterface(RTS_UI16 usHandle, NetClientAppInterface* pItf);

// --- functions for the channel engine ----------------------------------------------------------

RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE hRouter, PeerAddress sender, DataUnit package);
RTS_RESULT NetClientGetChannel(PeerAddress sender, RTS_UI32 ulChannelId, ChannelBuffer** ppChBuffer);
RTS_RESULT NetClientReleaseChannel(ChannelBuffer* pChBuffer);
RTS_RESULT NetClientForEachChannel(PFCHANNELFUNCTION pfFunction, void* pArgument);
RTS_RESULT NetClientMessageReceived(ChannelBuffer* pChBuffer, RTS_UI8* pData, RTS_UI32 ulSize);
RTS_RESULT NetClientChannelError(ChannelBuffer* pChBuffer, RTS_RESULT error);

// --- for the channel server of this device -----------------------------------------------------

// The IPv4 address (host order) of the client that the open with this request id, still waiting
// for its reply, was made for: ERR_OK, or ERR_NO_OBJECT when no such open waits or it was made
// for no host in particular. ERR_PARAMETER for a null pointer.
RTS_RESULT NetClientGetOpenClientAddress(RTS_UI32 ulRequestId, RTS_UI32* pulIpAddress);
// ERR_OK when the open with this request id, still waiting for its reply, was made with
// NetClientOpenInProcessChannel; ERR_NO_OBJECT otherwise.
RTS_RESULT NetClientIsInProcessOpen(RTS_UI32 ulRequestId);

extern "C" RTS_RESULT CmpChannelClient__Entry(ComponentEntryRecord* pRecord);
