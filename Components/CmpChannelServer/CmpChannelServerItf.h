// The channel server: the server side of every channel of the node. It keeps a fixed table of
// channel slots whose memory is reserved at start-up, answers the meta requests of clients
// (information, open, close), assigns channel ids, keeps the session id that login binds to a
// channel, and hands every complete request to the secure-channel server functions, which pass
// it on to the service server. Replies come back through NetServerFinishRequest.
//
// Channel ids are 16-bit values (0..0xFFFD) passed in 32-bit arguments, so that an id from
// the service layer is checked whole instead of being cut to 16 bits.
#pragma once

#include "CmpCommunicationLibItf.h"
#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpChannelServer = 10;
inline constexpr RTS_UI32 CMP_VERSION_CmpChannelServer = RTS_CMP_VERSION;
inline constexpr const char* CHANNELSERVER_CMP_NAME = "CmpChannelServer";

inline constexpr RTS_UI32 NETSERVER_MAX_CHANNEL_ID = 0xFFFD;

// --- result codes ------------------------------------------------------------------------------
inline constexpr RTS_RESULT ERR_NETSERVER_TIMEOUT = 386;
inline constexpr RTS_RESULT ERR_NETSERVER_CHECKSUM = 388;
inline constexpr RTS_RESULT ERR_NETSERVER_BUSY = 389;
inline constexpr RTS_RESULT ERR_NETSERVER_NO_CHANNEL = 391;
inline constexpr RTS_RESULT ERR_NETSERVER_TOO_LARGE = 393;
inline constexpr RTS_RESULT ERR_NETSERVER_REQUEST_FAILED = 394;
inline constexpr RTS_RESULT ERR_NETSERVER_SHUTDOWN = 395;
inline constexpr RTS_RESULT ERR_NETSERVER_REFUSED = 400;
// 387 and 396 belong to the secure channel (CmpSecureChannelItf.h).

// --- [CmpChannelServer] settings ---------------------------------------------------------------
inline constexpr const char* CHANNELSERVER_SETTINGS_SECTION = "CmpChannelServer";
inline constexpr const char* CHANNELSERVER_KEY_BUFFER_SIZE = "BufferSize";
inline constexpr RTS_I32 CHANNELSERVER_BUFFER_SIZE_DEFAULT = 800000;
inline constexpr const char* CHANNELSERVER_KEY_MAX_CHANNELS = "MaxChannels";
inline constexpr RTS_I32 CHANNELSERVER_MAX_CHANNELS_DEFAULT = 4;
inline constexpr const char* CHANNELSERVER_KEY_ENABLE_LOGGER = "EnableLogger";
inline constexpr const char* CHANNELSERVER_LOGGER_NAME = "ChannelServerLog";
// An open that finds every channel taken closes the channel that has carried no service request
// for the longest time, when that is longer than this many milliseconds (values below 1000
// count as 1000).
inline constexpr const char* CHANNELSERVER_KEY_RECLAIM_IDLE_AFTER_MS = "ReclaimIdleChannelsAfterMs";
inline constexpr RTS_I32 CHANNELSERVER_RECLAIM_IDLE_AFTER_MS_DEFAULT = 10000;
inline constexpr RTS_I32 CHANNELSERVER_RECLAIM_IDLE_AFTER_MS_MIN = 1000;
// Channels one host may hold at the same time, whichever ports or addresses of its own it opens
// them from; values below 1 and above every channel but one give every channel but one.
inline constexpr const char* CHANNELSERVER_KEY_CHANNELS_PER_HOST = "MaxChannelsPerHost";
inline constexpr RTS_I32 CHANNELSERVER_CHANNELS_PER_HOST_DEFAULT = 0;
// Channels that components of this runtime open for their own users (the web visualisation's
// pages, each counted as a host by its browser's address) hold together at most; values below 1
// give every channel but one, so that a client from outside always finds one, and values above
// every channel give every channel.
inline constexpr const char* CHANNELSERVER_KEY_IN_PROCESS_CHANNELS = "MaxInProcessChannels";
inline constexpr RTS_I32 CHANNELSERVER_IN_PROCESS_CHANNELS_DEFAULT = 0;
// Per-channel buffers below this size make the server take fewer, larger channels.
inline constexpr RTS_UI32 CHANNELSERVER_MIN_CHANNEL_BUFFER = 2048;

// Slot states of NetServerGetChannelInfoByIndex2.
inline constexpr RTS_UI32 NETSERVER_SLOT_FREE = 0;
inline constexpr RTS_UI32 NETSERVER_SLOT_OPEN = 1;
inline constexpr RTS_UI32 NETSERVER_SLOT_CLOSING = 2;

// One channel as NetServerGetChannelInfoByIndex2 describes it (56 bytes, no padding).
struct ChannelInfo {
    RTS_UI8 byParentOffset;
    RTS_UI8 byAddrLen;  // peer address length in words
    RTS_UI16 AddrPeer[MAX_NODEADDR_LEN];
    RTS_UI32 bRelative;
    RTS_UI32 bEncrypted;  // set by the secure channel for the channels it protects
    RTS_UI32 ChannelId;
    RTS_UI32 ComBufferSize;
    RTS_UI32 LastRxTime;
    RTS_UI32 LastTxTime;
};
static_assert(sizeof(ChannelInfo) == 56);
static_assert(offsetof(ChannelInfo, AddrPeer) == 2 && offsetof(ChannelInfo, bRelative) == 32 &&
              offsetof(ChannelInfo, bEncrypted) == 36 && offsetof(ChannelInfo, ChannelId) == 40 &&
              offsetof(ChannelInfo, LastTxTime) == 52);

// --- events (provider CMPID_CmpChannelServer) -------------------------------------------------
// Subscribers drop what they keep per channel on the first.
inline constexpr RTS_UI32 EVT_CHANNEL_CLOSED = 0x10001;
inline constexpr RTS_UI16 EVTPARAMID_CHANNEL_CLOSED = 1;
inline constexpr RTS_UI16 EVTVERSION_CHANNEL_CLOSED = 1;
inline constexpr RTS_UI32 EVT_CHANNEL_OPENED = 0x10002;
inline constexpr RTS_UI16 EVTPARAMID_CHANNEL_OPENED = 2;
inline constexpr RTS_UI16 EVTVERSION_CHANNEL_OPENED = 1;
// The channel field: 0xFFFF0000 or-ed with the channel id.
inline constexpr RTS_UI32 EVT_CHANNEL_HIGH_WORD = 0xFFFF0000u;
struct EVTPARAM_ChannelClosed {
    RTS_UI32 ulChannel;
    RTS_RESULT Reason;
};
struct EVTPARAM_ChannelOpened {
    RTS_UI32 ulChannel;
};

// --- the channel engine's records (CmpChannelMgrItf.h) -----------------------------------------
struct ChannelBufferHeader;
typedef ChannelBufferHeader ChannelBuffer;
struct ChannelBufferInfo;
typedef RTS_RESULT (*PFCHANNELFUNCTION)(ChannelBuffer* pChBuffer, void* pArgument);

// --- functions ---------------------------------------------------------------------------------

// Meta requests (info, open, close) from the channel engine. ERR_FAILED below 8 bytes.
RTS_RESULT NetServerHandleMetaRequest(RTS_HANDLE hRouter, PeerAddress sender, DataUnit package);
// The OPEN channel with this id whose peer is the sender, with a counted reference.
RTS_RESULT NetServerGetChannel(PeerAddress sender, RTS_UI32 ulChannelId, ChannelBuffer** ppChBuffer);
RTS_RESULT NetServerReleaseChannel(ChannelBuffer* pChBuffer);
// Calls pfFunction for every OPEN channel in slot order, holding a reference, outside the lock.
RTS_RESULT NetServerForEachChannel(PFCHANNELFUNCTION pfFunction, void* pArgument);
// A complete request: bFirstCall 1 from the engine, 0 when the comm cycle hands it over again.
RTS_RESULT NetServerMessageReceived3(ChannelBuffer* pChBuffer, RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 bFirstCall);
RTS_RESULT NetServerMessageReceived(ChannelBuffer* pChBuffer, RTS_UI8* pData, RTS_UI32 ulSize);
RTS_RESULT NetServerMessageReceived2(RTS_UINTPTR ulIgnored, ChannelBuffer* pChBuffer, RTS_UI8* pData, RTS_UI32 ulSize);
// Closes the channel locally with a reason: EVT_CHANNEL_CLOSED and a close package to the peer.
RTS_RESULT NetServerChannelError(ChannelBuffer* pChBuffer, RTS_RESULT reason);

// What made the channel engine close a channel. The reason code it passes is what the protocol
// tells the peer and the subscribers; several causes share one code, and the log line of the
// close names the cause.
enum class NetServerCloseCause : RTS_UI32 {
    PeerSilent = 1,           // nothing received for the channel time-out
    ConnectionLost = 2,       // the block driver's connection to the peer's station ended
    ChecksumFailed = 3,       // a complete message whose CRC differs from the announced one
    BlockOutsideMessage = 4,  // a block that cannot belong to its message (past its end, over
                              // another block, a first block out of order)
};
// For the channel engine (not in the export table): NetServerChannelError, logged with the cause.
RTS_RESULT NetServerChannelErrorOfCause(ChannelBuffer* pChBuffer, RTS_RESULT reason, NetServerCloseCause cause);

// Sends the reply of the channel's current request; ERR_FAILED for no open channel of that id.
// A reply that does not lie in the slot's reply buffer is copied there first, while the channel
// still waits for its reply (ERR_NETSERVER_BUSY otherwise).
RTS_RESULT NetServerFinishRequest(RTS_UI32 ulChannelId, DataUnit reply);
// The channel's complete request and its reply buffer (the channel's message size), while the
// request waits for its reply; ERR_FAILED otherwise.
RTS_RESULT NetServerGetRequest(RTS_UI32 ulChannelId, DataUnit* pRequest, DataUnit* pReply);
RTS_RESULT NetServerSetSessionId(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId);
// ERR_PARAMETER for a null pointer; session 0 and ERR_FAILED for no open channel of that id.
RTS_RESULT NetServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId);
// ERR_OK for an open channel that a component of this runtime opened for its own users
// (NetClientOpenInProcessChannel); its requests never crossed a wire. ERR_FAILED otherwise.
RTS_RESULT NetServerIsInProcessChannel(RTS_UI32 ulChannelId);
// The IPv4 address (host order) of the host that holds the open channel: its peer's host where
// the network tells it, the client a gateway opened it for, or the user an in-process channel
// serves (a page's browser). ERR_NO_OBJECT when none is known, ERR_FAILED for no open channel of
// that id, ERR_PARAMETER for a null pointer.
RTS_RESULT NetServerGetChannelAddress(RTS_UI32 ulChannelId, RTS_UI32* pulAddress);
// The client an open channel serves, as a log line names it: the IPv4 address of its host where
// the channel server knows one (a TCP or UDP station, a gateway client, the browser whose page a
// component of this runtime opened the channel for), else "station <block address in hex>",
// "node <node address>" or "this runtime". ERR_FAILED and "" for no open channel of that id;
// ERR_PARAMETER for a null text or a size of 0.
RTS_RESULT NetServerGetPeerText(RTS_UI32 ulChannelId, char* pszText, RTS_UI32 ulSize);
// The same for the open channel whose session is this one (0 names none).
RTS_RESULT NetServerGetPeerTextOfSession(RTS_UI32 ulSessionId, char* pszText, RTS_UI32 ulSize);
RTS_RESULT NetServerGetStatus(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                              RTS_I32* pnTotal);
// The slot's state; for a slot that is not FREE the engine's record of the channel
// (ChannelBufferInfo) and its size, else a size of 0.
RTS_RESULT NetServerGetChannelInfoByIndex(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelBufferInfo* pInfo,
                                          RTS_UI32* pulInfoSize);
// The slot's state; with an info record (at least 56 bytes) the record of a slot that is not
// FREE and a size of 56, else a size of 0.
RTS_RESULT NetServerGetChannelInfoByIndex2(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelInfo* pInfo,
                                           RTS_UI32* pulInfoSize);
RTS_RESULT NetServerGetMaxChannels(RTS_UI16* pusMaxChannels);
RTS_RESULT NetServerGetMaxChannelBufferSize(RTS_UI32* pulBufferSize);

extern "C" RTS_RESULT CmpChannelServer__Entry(ComponentEntryRecord* pRecord);
