// Test doubles of the channel-server functions the service layer reaches: channels with a
// request buffer, a reply buffer and a session id, and a record of every reply sent.
#pragma once

#include "CmpChannelServerItf.h"

#include <cstdint>
#include <vector>

namespace fakechannel {

using Bytes = std::vector<RTS_UI8>;

// The largest buffer a channel of the double can have.
inline constexpr RTS_UI32 kMaxChannelBuffer = 1u << 18;

void Reset();
// An open channel whose buffers are 8-aligned, as the channel memory is.
void Open(RTS_UI32 channelId, RTS_UI32 replySize = 4096);
// Puts a complete request into the channel's buffer and returns the request and reply units.
void Receive(RTS_UI32 channelId, const Bytes& request, DataUnit* pRequest, DataUnit* pReply);
void SetSession(RTS_UI32 channelId, RTS_UI32 sessionId);
// The channel was opened by a component of the runtime for its own users (NetServerIsInProcessChannel).
void SetInProcess(RTS_UI32 channelId, bool inProcess);
// The IPv4 address (host order) of the host that holds the channel (NetServerGetChannelAddress);
// 0: none known.
void SetAddress(RTS_UI32 channelId, RTS_UI32 address);
// Replies sent on the channel, oldest first.
std::vector<Bytes> Sent(RTS_UI32 channelId);
// The latest reply sent on the channel, empty when none.
Bytes LastSent(RTS_UI32 channelId);

}  // namespace fakechannel
