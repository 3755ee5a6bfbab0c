// State of the channel server shared by its parts: the slot table and the channel memory,
// guarded by the one server lock.
#pragma once

#include "CmpChannelMgrItf.h"
#include "CmpChannelServerItf.h"
#include "CmpRouterItf.h"
#include "SysSemItf.h"

#include <atomic>

namespace chsrv {

inline constexpr const char* kCmpName = CHANNELSERVER_CMP_NAME;

// Who holds a channel, for the share of channels one host may hold: the host behind the peer
// address where it can be told (every port of one host alike; its IPv4 address, where known,
// whichever way it came in), else the peer address itself. A channel that a component of this
// runtime opened for one of its own users (a page of the web visualisation) is held by that
// user's address (host.ulIpAddress; 0 for none), among the in-process channels only.
struct Holder {
    bool byHost;
    bool inProcess;
    RouterPeerHost host;
};

// The client an open request comes from as a log line names it: its IPv4 address where one is
// known, else its station or node address.
void DescribeHolder(const Holder& holder, const PeerAddress& sender, char* pszText, RTS_UI32 ulSize);

struct Slot {
    RTS_UI32 state;      // NETSERVER_SLOT_*
    RTS_UI32 requestId;  // of the open request that opened the channel
    RTS_UI16 channelId;  // congruent to the slot index modulo the slot count
    RTS_UI16 refs;
    RTS_UI32 dataSeen;   // a data package arrived since the open
    RTS_UI32 sessionId;  // 0 after the open; set by login
    RTS_UI32 lastRequestMs;  // the open, the last request handed over or the last reply sent
    RTS_UI32 opens;          // counts the opens of a new channel: which channel a slot holds
    Holder holder;
    bool inProcess;  // opened by a component of this runtime for its own users (never from outside)
    // The IPv4 address (host order) of the client the channel serves, for log lines: its host's,
    // or the client an in-process open named; 0 when none is known.
    RTS_UI32 clientIp;
    ChannelBuffer* pChannel;
    RTS_UI8* pReply;
};

struct State {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    std::atomic<bool> bInitialized{false};
    Slot* pSlots = nullptr;
    RTS_UI8* pMemory = nullptr;
    RTS_UI16 usMaxChannels = 0;
    RTS_UI32 ulChannelSize = 0;  // S: each slot's channel buffer and reply buffer
    RTS_UI32 ulReclaimIdleMs = CHANNELSERVER_RECLAIM_IDLE_AFTER_MS_DEFAULT;
    RTS_UI16 usChannelsPerHost = 1;  // at most this many OPEN channels per holder
    RTS_UI16 usInProcessChannels = 1;  // at most this many OPEN in-process channels together
    RTS_HANDLE hEventClosed = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventOpened = RTS_INVALID_HANDLE;
    RTS_HANDLE hLogger = RTS_INVALID_HANDLE;  // "ChannelServerLog", when enabled
    ObjectBase* pLogFile = nullptr;
};
extern State g;

class Lock {
public:
    Lock() { SysSemEnter(g.hLock); }
    ~Lock() { SysSemLeave(g.hLock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// The slot of an OPEN channel with this id (lock held); null when there is none.
Slot* OpenSlotOf(RTS_UI32 ulChannelId);
// The slot of a CLOSING channel with this id (lock held); null when there is none.
Slot* ClosingSlotOf(RTS_UI32 ulChannelId);
// The slot of a FREE channel with this id, closed and not opened again (lock held); null when
// there is none.
Slot* FreeSlotOf(RTS_UI32 ulChannelId);
// The slot that owns this channel buffer; null for a foreign pointer.
Slot* SlotOfBuffer(const ChannelBuffer* pChBuffer);
// The channel's peer is the sender: address type, length and words.
bool SamePeer(ChannelBuffer* pChBuffer, const PeerAddress& sender);
// The channel's peer address as the engine sends to it, its words copied into `words`, so that
// it stays valid when the slot is opened anew.
PeerAddress CopyPeer(ChannelBuffer* pChBuffer, RTS_UI16 (&words)[MAX_NODEADDR_LEN]);
// OPEN -> FREE, or CLOSING while references are held (lock held).
void CloseSlot(Slot* slot);

void PostClosed(RTS_UI16 usChannelId, RTS_RESULT reason);
void PostOpened(RTS_UI16 usChannelId);

}  // namespace chsrv
