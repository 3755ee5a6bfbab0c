// The channel server: the server side of every channel of the node. This header so far holds
// only what the service layer reaches through the secure-channel server functions; the
// component itself is built separately.
//
// Channel ids are 16-bit values (0..0xFFFD) passed in 32-bit arguments, so that an id from
// the service layer is checked whole instead of being cut to 16 bits.
#pragma once

#include "CmpCommunicationLibItf.h"
#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpChannelServer = 10;

inline constexpr RTS_UI32 NETSERVER_MAX_CHANNEL_ID = 0xFFFD;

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

// Sends the reply of the channel's current request; ERR_FAILED for no open channel of that id.
RTS_RESULT NetServerFinishRequest(RTS_UI32 ulChannelId, DataUnit reply);
// The channel's complete request and its reply buffer (the channel's message size), while the
// request waits for its reply; ERR_FAILED otherwise.
RTS_RESULT NetServerGetRequest(RTS_UI32 ulChannelId, DataUnit* pRequest, DataUnit* pReply);
RTS_RESULT NetServerSetSessionId(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId);
// ERR_PARAMETER for a null pointer; session 0 and ERR_FAILED for no open channel of that id.
RTS_RESULT NetServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId);
RTS_RESULT NetServerGetStatus(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                              RTS_I32* pnTotal);
// The slot's state; with an info record (at least 56 bytes) the record of a slot that is not
// FREE and a size of 56, else a size of 0.
RTS_RESULT NetServerGetChannelInfoByIndex2(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelInfo* pInfo,
                                           RTS_UI32* pulInfoSize);
RTS_RESULT NetServerGetMaxChannels(RTS_UI16* pusMaxChannels);
