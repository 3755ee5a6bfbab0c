// The channel engine: the transport of every channel, server and client alike. A channel joins
// two nodes and carries one message at a time, strictly alternating between its ends. The
// engine cuts messages into blocks, sends them inside a sliding window, acknowledges what
// arrives, retransmits with an adaptive time-out, keeps idle channels alive with keepalives,
// reassembles received blocks, checks the message CRC and hands complete messages to the
// channel's owner (the channel server or the channel client), which owns the channel memory.
//
// Packages travel as router messages of protocol 64; their layouts are in
// CmpChannelMgrPackages.h.
#pragma once

#include "CmpCommunicationLibItf.h"
#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpChannelMgr = 9;
inline constexpr RTS_UI32 CMP_VERSION_CmpChannelMgr = RTS_CMP_VERSION;
inline constexpr const char* CHANNELMGR_CMP_NAME = "CmpChannelMgr";

// ---------------------------------------------------------------------------------------------
// [CmpChannelMgr] settings

inline constexpr const char* CHANNELMGR_SETTINGS_SECTION = "CmpChannelMgr";
inline constexpr const char* CHANNELMGR_KEY_CHANNEL_TIMEOUT = "ChannelTimeoutMs";
inline constexpr RTS_I32 CHANNELMGR_CHANNEL_TIMEOUT_DEFAULT = 30000;
inline constexpr RTS_I32 CHANNELMGR_CHANNEL_TIMEOUT_MIN = 5000;
inline constexpr RTS_I32 CHANNELMGR_CHANNEL_TIMEOUT_MAX = 600000;
inline constexpr const char* CHANNELMGR_KEY_PACKAGE_LOG_FILTER = "PackageLogFilter";
inline constexpr RTS_I32 CHANNELMGR_PACKAGE_LOG_FILTER_DEFAULT = 1;
inline constexpr const char* CHANNELMGR_KEY_WINDOW_SIZE = "WindowSize";
inline constexpr RTS_I32 CHANNELMGR_WINDOW_SIZE_DEFAULT = 2;
inline constexpr const char* CHANNELMGR_KEY_RETRANSMISSION_TIMEOUT = "RetransmissionTimeout";
inline constexpr RTS_I32 CHANNELMGR_RETRANSMISSION_TIMEOUT_DEFAULT = 2000;
// A configured RTO is taken within the range the engine keeps an adapted one in (ms).
inline constexpr RTS_I32 CHANNELMGR_RETRANSMISSION_TIMEOUT_MIN = 400;
inline constexpr RTS_I32 CHANNELMGR_RETRANSMISSION_TIMEOUT_MAX = 4000;
inline constexpr const char* CHANNELMGR_KEY_RTO_PRINT_INTERVAL = "RtoPrintInterval";
inline constexpr RTS_I32 CHANNELMGR_RTO_PRINT_INTERVAL_DEFAULT = -1;

// Bits of PackageLogFilter: the debug traces of the data path.
inline constexpr RTS_UI32 CHLOG_DUPLICATE = 0x01;
inline constexpr RTS_UI32 CHLOG_RECEIVED = 0x02;
inline constexpr RTS_UI32 CHLOG_SENT = 0x04;
inline constexpr RTS_UI32 CHLOG_ACK_PKGTRIGGER = 0x10;
inline constexpr RTS_UI32 CHLOG_ACK_TIMEOUT = 0x20;
inline constexpr RTS_UI32 CHLOG_STORE_INORDER = 0x40;
inline constexpr RTS_UI32 CHLOG_COMPRESS = 0x80;
inline constexpr RTS_UI32 CHLOG_STORE_OUTOFORDER = 0x100;

// ---------------------------------------------------------------------------------------------
// Window, retransmission and timing

inline constexpr RTS_UI16 CHANNEL_MAX_WINDOW = 15;
inline constexpr RTS_UI16 CHANNEL_WINDOW_FROZEN = 0xFFFF;
inline constexpr RTS_UI32 CHANNEL_WINDOW_FREEZE_MS = 60000;
inline constexpr RTS_UI32 CHANNEL_RTO_MIN = 400;
inline constexpr RTS_UI32 CHANNEL_RTO_MAX = 4000;
inline constexpr RTS_UI32 CHANNEL_ACK_DELAY_MS = 200;
inline constexpr RTS_UI32 CHANNEL_KEEPALIVE_MS = 1000;
// One send loop goes on while it sends new blocks, for about this long.
inline constexpr RTS_UI32 CHANNEL_SEND_LOOP_MS = 2;
// Every package is built in a local buffer of this size.
inline constexpr RTS_UI32 CHANNEL_SEND_BUFFER = 512;

// ---------------------------------------------------------------------------------------------
// ChannelBuffer: one block of memory per channel, owned by the channel server or client:
// the header, then a ring of block slots, then the message area.

// Flags of the header (bits 1, 3 and 4 change atomically while others read them).
inline constexpr RTS_UI16 CHF_SERVER = 0x0001;       // the server end of the channel
inline constexpr RTS_UI16 CHF_SEND_TURN = 0x0002;    // this end sends the next message
inline constexpr RTS_UI16 CHF_RELATIVE = 0x0004;     // the peer address is relative
inline constexpr RTS_UI16 CHF_SEND_STEP = 0x0008;    // a send loop runs on this channel
inline constexpr RTS_UI16 CHF_HAND_OVER = 0x0010;    // the request must be handed over again

// Flags byte of the set-up.
inline constexpr RTS_UI8 CHANNEL_SETUP_SERVER = 1;
inline constexpr RTS_UI8 CHANNEL_SETUP_CLIENT = 2;

// Flags of a ChannelBlockSlot.
inline constexpr RTS_UI16 CHSLOT_SENT = 0x1;
inline constexpr RTS_UI16 CHSLOT_RECEIVED = 0x2;
inline constexpr RTS_UI16 CHSLOT_RETRANSMITTED = 0x4;

// A ring entry: the slot of block n is entry n modulo the slot count; all zero is free.
struct ChannelBlockSlot {
    RTS_UI32 ulTime;       // when the block was last sent, or when it was received
    RTS_UI32 ulStartByte;  // offset of the block's data in the message
    RTS_UI32 ulBlockNr;
    RTS_UI16 usSize;       // data bytes of the block
    RTS_UI16 usFlags;
};
static_assert(sizeof(ChannelBlockSlot) == 16);

struct ChannelBufferHeader {
    RTS_UI8 byParentOffset;
    RTS_UI8 byAddrLen;                   // peer address length in words, 1-15
    RTS_UI16 addrPeer[MAX_NODEADDR_LEN];  // as the router delivered them (wire order)
    RTS_UI16 usChannelId;
    RTS_HANDLE hRouter;
    RTS_UI32 ulComBufferSize;  // largest message in either direction
    RTS_UI16 usSlots;          // a power of two
    RTS_UI16 usBlockSize;      // a full block package on this channel
    RTS_UI16 usFlags;          // CHF_*
    RTS_UI16 usWindow;
    RTS_UI16 usWindowCounter;
    RTS_UI16 usPrevWindow;
    RTS_UI16 usRefWindow;
    RTS_UI16 usWindowState;  // CHANNEL_WINDOW_FROZEN while frozen
    RTS_UI32 ulFreezeTime;
    RTS_UI32 ulRtt;
    RTS_UI32 ulRto;
    RTS_UI8* pMessage;            // the message area (received messages)
    const RTS_UI8* pSendMessage;  // the caller's message being sent; null when none
    RTS_UI32 ulBytesSent;         // start byte of the next new block
    RTS_UI32 ulFirstUnacked;      // lowest block number not yet acknowledged
    RTS_UI32 ulNextBlock;         // number of the next new block
    RTS_UI32 ulSendSize;
    RTS_UI32 ulSendCrc;
    RTS_UI32 ulLastTxTime;
    RTS_UI32 ulBytesReceived;  // bytes of the incoming message stored in order
    RTS_UI32 ulLastAckSent;
    RTS_UI32 ulLastInOrder;
    RTS_UI32 ulReceiveSize;
    RTS_UI32 ulReceiveCrc;
    RTS_UI32 ulLastRxTime;
};
static_assert(offsetof(ChannelBufferHeader, addrPeer) == 2 && offsetof(ChannelBufferHeader, usChannelId) == 32);
static_assert(sizeof(ChannelBufferHeader) % 16 == 0, "the slot ring behind the header stays aligned");

// A channel handle: the address of the channel's memory, which begins with the header.
typedef ChannelBufferHeader ChannelBuffer;

// What the buffer-size arithmetic counts for the header: the header of this host.
inline constexpr RTS_UI32 CHANNEL_HEADER_SIZE = sizeof(ChannelBufferHeader);
inline constexpr RTS_UI32 CHANNEL_SLOT_SIZE = sizeof(ChannelBlockSlot);
// Channel buffers must start on this boundary.
inline constexpr RTS_UI32 CHANNEL_BUFFER_ALIGNMENT = 4;

// The record NetworkGetChannelInfo copies: the header and the first ring entry.
struct ChannelBufferInfo {
    ChannelBufferHeader header;
    ChannelBlockSlot firstSlot;
};

// ---------------------------------------------------------------------------------------------
// Status

inline constexpr RTS_UI16 CHANNEL_STATUS_IDLE = 1;
inline constexpr RTS_UI16 CHANNEL_STATUS_SENDING = 16;
inline constexpr RTS_UI16 CHANNEL_STATUS_RECEIVING = 17;
inline constexpr RTS_UI16 CHANNEL_STATUS_PROCESSING = 4096;
inline constexpr RTS_UI32 CHANNEL_STATUS_SCALE_LIMIT = 0x40000000u;
inline constexpr RTS_UI8 CHANNEL_STATUS_SCALE_SHIFT = 3;

// ---------------------------------------------------------------------------------------------
// Functions

// The per-channel steps the owners run over their channels.
typedef RTS_RESULT (*PFCHANNELFUNCTION)(ChannelBuffer* pChBuffer, void* pArgument);

// Sets a channel up in pChBuffer (ulBufferSize bytes, 4-aligned). Flags: CHANNEL_SETUP_SERVER
// or CHANNEL_SETUP_CLIENT. Block size 0 asks the router. The usable message size, 0 on failure.
RTS_UI32 NetworkInitChannelBuffer2(void* pChBuffer, RTS_HANDLE hRouter, RTS_UI32 ulBufferSize, RTS_UI16 usChannelId,
                                   PeerAddress peer, RTS_UI8 byFlags, RTS_UI32 ulRequestedSize,
                                   RTS_UI16 usBlockSize);
RTS_UI32 NetworkInitChannelBuffer(void* pChBuffer, RTS_HANDLE hRouter, RTS_UI32 ulBufferSize, RTS_UI16 usChannelId,
                                  PeerAddress peer, RTS_UI8 byFlags, RTS_UI32 ulRequestedSize);
// Buffer size for a channel that must carry messages of ulMessageSize bytes; 0 when none fits.
RTS_UI32 NetworkGetChBufferSize(RTS_UI32 ulMessageSize, RTS_UI16 usBlockSize, RTS_UI16* pusSlots);

// Queues one message. The engine keeps the caller's pointer: the bytes must stay valid and
// unchanged until the status leaves SENDING.
RTS_RESULT NetworkSendMessage(ChannelBuffer* pChBuffer, const RTS_UI8* pData, RTS_UI32 ulSize);
RTS_RESULT NetworkGetStatus(ChannelBuffer* pChBuffer, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                            RTS_I32* pnTotal);
// Copies the header with the first ring entry; *pulSize is the record's size in and out.
RTS_RESULT NetworkGetChannelInfo(ChannelBuffer* pChBuffer, ChannelBufferInfo* pInfo, RTS_UI32* pulSize);
// Writes the meta CRC and sends the package with the queue-if-busy flag.
RTS_RESULT NetworkSendMetaPkg(RTS_HANDLE hRouter, PeerAddress peer, DataUnit package);

// The two per-channel steps of the comm cycle; NetworkSendPending also runs after every
// received package and after NetworkSendMessage.
RTS_RESULT NetworkCheckChannel(ChannelBuffer* pChBuffer, void* pIgnored);
RTS_RESULT NetworkSendPending(ChannelBuffer* pChBuffer, void* pIgnored);

// For the block drivers (not in the export table): a connection to a station ended for good,
// so that every station reached through it is gone. Each open channel, server and client alike,
// whose absolute peer address begins with the station's address words is closed at once as a
// silent channel would be at its time-out (ERR_NETSERVER_TIMEOUT, ERR_NETCLIENT_TIMEOUT).
// ERR_PARAMETER for a relative or empty address.
RTS_RESULT NetworkPeerUnreachable(PeerAddress station);

// For the owners (not in the export table): the received message while this end holds the
// send turn after it (a request waiting for its reply); ERR_FAILED otherwise.
RTS_RESULT NetworkGetReceivedMessage(ChannelBuffer* pChBuffer, DataUnit* pMessage);

// The router's handler of protocol 64 is declared in CmpRouterItf.h (ChannelMgrHandleData).

extern "C" RTS_RESULT CmpChannelMgr__Entry(ComponentEntryRecord* pRecord);
