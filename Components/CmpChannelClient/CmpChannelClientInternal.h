// State of the channel client shared by its parts: the pending opens and the open channels,
// both in circular lists, guarded by the one client lock together with the counters, the
// reference counts and the flags.
#pragma once

#include "CmpChannelClientItf.h"
#include "CmpChannelMgrItf.h"
#include "SysSemItf.h"

#include <atomic>

namespace chcli {

inline constexpr const char* kCmpName = CHANNELCLIENT_CMP_NAME;

// Links of a record in a circular list whose head is a record of its own.
struct Links {
    Links* pPrev = this;
    Links* pNext = this;
    // An empty list: the head links to itself (a copied head would link to its original).
    void Reset() { pPrev = pNext = this; }
};
inline void Append(Links& head, Links* item) {
    item->pPrev = head.pPrev;
    item->pNext = &head;
    head.pPrev->pNext = item;
    head.pPrev = item;
}
inline void Unlink(Links* item) {
    item->pPrev->pNext = item->pNext;
    item->pNext->pPrev = item->pPrev;
    item->pPrev = item->pNext = item;
}

// One open in progress (heap record of the owner "CmpChannelClient").
struct PendingOpen {
    Links links;  // first: the record is its links
    RTS_UI32 handle;     // the first request id of this open
    RTS_UI32 requestId;  // the one in use
    RTS_UI32 addressType;
    RTS_I32 parentOffset;
    RTS_UI32 addressLength;
    RTS_UI16 address[MAX_NODEADDR_LEN];
    RTS_UI32 sentTime;
    RTS_UI32 retries;
    RTS_RESULT status;  // ERR_PENDING until the outcome
    RTS_UI8 type;
    bool requestSent;  // the request goes out with the first poll
    RTS_UI32 requestedSize;  // after success: the size the server assigned
    RTS_UI32 clientIpAddress;  // the host the open is made for, 0 for none
    bool inProcess;            // for a component of this runtime and its own users
    RTS_UI16 channelHandle;
    RTS_UI8 replyFlags;
};

// One open channel: this record, then its ChannelBuffer, in one heap allocation.
struct ClientChannel {
    Links links;
    RTS_UI32 requestId;
    RTS_UI16 handle;  // unique among listed channels, never 0
    RTS_UI16 refs;
    RTS_UI8 closing;
    bool userRef;  // the user's reference from a successful open result is held
    ChannelBuffer* pChannel;
    NetClientAppInterface* pItf;
};
// The channel buffer starts behind the record on this boundary.
inline constexpr RTS_UI32 kChannelRecordSize = (sizeof(ClientChannel) + 15u) & ~15u;

struct State {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    std::atomic<bool> bInitialized{false};
    Links pending;
    Links channels;
    RTS_UI32 requestCounter = 0;
    RTS_UI16 handleCounter = 0;
};
extern State g;

class Lock {
public:
    Lock() { SysSemEnter(g.hLock); }
    ~Lock() { SysSemLeave(g.hLock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

inline PendingOpen* AsOpen(Links* l) { return reinterpret_cast<PendingOpen*>(l); }
inline ClientChannel* AsChannel(Links* l) { return reinterpret_cast<ClientChannel*>(l); }

// Look-ups and references (lock held).
ClientChannel* ChannelByHandle(RTS_UI16 usHandle);
ClientChannel* ChannelByBuffer(const ChannelBuffer* pChBuffer);
ClientChannel* ChannelByPeer(const PeerAddress& peer, RTS_UI32 ulChannelId, bool includeClosing);
void AddRef(ClientChannel* ch);
void Release(ClientChannel* ch);
// A handle not in use by a listed channel, 0 when none is free.
RTS_UI16 NewHandle();
RTS_UI32 NewRequestId();
bool SamePeer(ChannelBuffer* pChBuffer, const PeerAddress& peer);

// Sends a close 0xC4 for the channel id (no lock held).
void SendClose(RTS_HANDLE hRouter, const PeerAddress& peer, RTS_UI16 usChannelId, RTS_UI16 usReason);

// Frees what is left in the lists at the end.
void FreeAll();

}  // namespace chcli
