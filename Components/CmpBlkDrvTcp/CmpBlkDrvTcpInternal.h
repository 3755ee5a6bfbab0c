// State shared by the parts of the TCP block driver. The connection list is the used list of
// the connection pool and is changed only under the pool's lock.
#pragma once

#include "CmpBlkDrvTcpItf.h"
#include "CmpMemPoolItf.h"
#include "SysEventItf.h"
#include "SysSocketItf.h"
#include "SysTaskItf.h"

#include <atomic>
#include <span>

namespace blkdrvtcp {

inline constexpr const char* kCmpName = "CmpBlkDrvTcp";
inline constexpr RTS_UI32 kMaxFramesPerReceive = 50;
inline constexpr RTS_UI32 kSelectFailuresLogged = 5;
// A listening socket that could not be set up at start is tried again at this pace.
inline constexpr RTS_UI32 kListenRetryMs = 1000;
// One read takes what a connection has, up to this much: a window of full frames and more.
inline constexpr RTS_UI32 kReceiveBufferSize = 16 * BLKDRVTCP_MAX_FRAME;
// The frames the task's own pass sends (answers to what it hands on) wait here for one send at
// the end of the pass; any other sender finds at most one frame pending, as before.
inline constexpr RTS_UI32 kSendBufferSize = 16 * BLKDRVTCP_MAX_FRAME;
// A pass that hands on at least this many frames sends what the first half brought about in
// the middle; the frames a pass sends to one connection leave in parts of this many.
inline constexpr RTS_UI32 kEarlyFlushFrames = 6;
inline constexpr RTS_UI32 kDeferredFramesPerSend = 8;

struct Connection {
    SysSockHandle hSocket;
    RTS_UI32 ulLastReceive;  // ms: last complete frame received
    RTS_UI32 ulLastSend;     // ms: last frame handed over, or set-up
    RTS_UI32 ulState;
    // Received bytes not yet handed on lie in receiveBuffer from ulReceiveStart to ulReceiveEnd:
    // complete frames, then the beginning of the next one.
    RTS_UI32 ulReceiveStart;
    RTS_UI32 ulReceiveEnd;
    RTS_I32 iSendOffset;     // bytes of the pending frames written, -1 when none is pending
    RTS_UI32 ulSendSize;     // size of the pending frames
    RTS_UI32 ulDeferredFrames;  // frames put behind the pending ones in this pass, not yet sent
    RTS_UI8 receiveBuffer[kReceiveBufferSize];
    RTS_UI8 sendBuffer[kSendBufferSize];
    BlkDrvAddress peer;
};
static_assert(kReceiveBufferSize >= BLKDRVTCP_MAX_FRAME && kSendBufferSize >= BLKDRVTCP_MAX_FRAME,
              "a whole frame fits either buffer");

struct ClosedPeer {
    BlkDrvAddress peer;  // length 0: free
    RTS_UI32 ulTime;
};

struct State {
    std::atomic<bool> bInitialized{false};
    MemPoolHandle hPool = RTS_INVALID_HANDLE;
    SysSockHandle hListen = RTS_INVALID_HANDLE;
    // The listening socket failed at start and is tried again by the task (task only, after start).
    bool bListenPending = false;
    RTS_UI32 ulListenTriedAt = 0;
    std::atomic<SysTaskHandle> hTask{RTS_INVALID_HANDLE};
    // Cuts the task's idle pause short: a connection opened by a sender joins its wait at once.
    SysEventHandle hWake = RTS_INVALID_HANDLE;
    NetworkInterfaceHandle hInterface = NETWORKINTERFACE_INVALID;
    // Settings.
    RTS_UI32 ulMaxServerConnections = BLKDRVTCP_MAX_CONNECTIONS;
    bool bClient = true;
    bool bServer = true;
    RTS_UI16 usListenPort = 0;
    RTS_UI32 ulInactivityMs = 60000;
    RTS_UI32 ulLocalAddress = 0;  // network order, 0 = any
    RTS_UI32 ulAllowedPeer = 0;   // network order, 0 = every peer
    RTS_UI32 ulOwnAddress = 0;    // network order
    BlkDrvAddress own{};
    char szName[BLKDRV_NAME_LEN] = {};
    // Run time.
    RTS_UI32 ulAccepted = 0;
    ClosedPeer* pClosedPeers = nullptr;  // ulMaxServerConnections entries
    RTS_UI32 ulSelectFailures = 0;
    // The connections in the order they were made, changed only under the pool lock: the walks
    // of every pass read them without taking the pool's lock again for each step.
    Connection* apConnections[BLKDRVTCP_MAX_CONNECTIONS] = {};
    RTS_UI32 ulConnections = 0;
    // The connection whose frame was handed on last: the next frame is taken from the ones after
    // it, so that every connection is served once per round (task only).
    Connection* pLastServed = nullptr;
};
extern State g;

// Holds the pool lock (the connection list) for a scope.
class PoolLock {
public:
    PoolLock() { MemPoolLock(g.hPool); }
    ~PoolLock() { MemPoolUnlock(g.hPool); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
};

// The connections (pool lock held).
inline std::span<Connection* const> Connections() { return {g.apConnections, g.ulConnections}; }
inline Connection* FirstConnection() { return g.ulConnections > 0 ? g.apConnections[0] : nullptr; }
inline Connection* NextConnection(Connection* c) {
    for (RTS_UI32 i = 0; i + 1 < g.ulConnections; ++i) {
        if (g.apConnections[i] == c) return g.apConnections[i + 1];
    }
    return nullptr;
}
// A record taken from the pool joins the connections, and leaves them before it goes back
// (pool lock held).
void AddConnection(Connection* c);
void RemoveConnection(Connection* c);
inline bool IsOpen(const Connection* c) { return c->ulState == TCPCONN_ACCEPTED || c->ulState == TCPCONN_CONNECTED; }

// Dotted IPv4 text and port of a TCP block address.
struct PeerText {
    char ip[20];
    int port;
};
PeerText TextOf(const BlkDrvAddress& address);
BlkDrvAddress AddressOf(RTS_UI16 portNetworkOrder, RTS_UI32 ipNetworkOrder);
bool SameAddress(const BlkDrvAddress& a, const BlkDrvAddress& b);

// Connections (pool lock held where noted).
void SetSocketOptions(SysSockHandle hSocket);
RTS_RESULT SendStep(Connection* c);         // pool lock held
// Takes the pool lock; tells the channel layer after it of an accepted connection it closed.
void CheckConnections();
void CompleteConnects();                     // takes the pool lock
void AcceptConnection();
void CloseAll();                             // takes the pool lock
bool RecentlyClosed(const BlkDrvAddress& peer);  // pool lock held
RTS_RESULT OpenClientConnection(const BlkDrvAddress& receiver, const DataUnit& block);
// Frames the block into the send buffer, behind the frames still pending (pool lock held); the
// caller has made sure it fits (FrameFits).
void PutFrame(Connection* c, const DataUnit& block);
bool FrameFits(const Connection* c, const DataUnit& block);
// While the task hands frames on, what it sends in answer is only put into the send buffers;
// SendDeferred writes each connection's frames with one send at the end (task only).
void DeferSends(bool defer);
bool SendsDeferred();
void SendDeferred();

// The task. What a pass did, which decides the pause after it.
inline constexpr RTS_UI32 kPassDelivered = 0;   // frames handed on, bytes read or a socket served
inline constexpr RTS_UI32 kPassNothing = 1;     // readable, yet nothing came: 5 ms
inline constexpr RTS_UI32 kPassBurst = 10;      // 50 frames handed on: 1 ms
inline constexpr RTS_UI32 kPassIdle = 11;       // no socket to wait for: 100 ms
inline constexpr RTS_UI32 kPassQuiet = 12;      // the wait ended without a ready socket: none
inline constexpr RTS_UI32 kPassWaitFailed = 13; // the wait failed: 20 ms
RTS_RESULT StartTask();
// Another attempt at the listening socket, once a second while it failed (task only).
void RetryListen();
// One pass of the task without its pauses: checks the connections, completes connects, waits up
// to waitMs for a readable connection or listening socket or a connect's end (not at all while
// a connection holds a complete frame), accepts, reads and hands frames on.
RTS_UI32 TaskPass(RTS_UI32 waitMs);
// Reads once from each open connection in the read set, then hands on up to 50 complete frames
// held by the connections, one connection after the other (kPassBurst, kPassDelivered, or
// kPassNothing when it neither read nor handed on anything).
RTS_UI32 ReceiveFrames(SysSockFdSet* pReadSet);
// A connection that holds a complete frame (or a header to refuse) in its buffer (pool lock held).
bool HasFrame(const Connection* c);

}  // namespace blkdrvtcp
