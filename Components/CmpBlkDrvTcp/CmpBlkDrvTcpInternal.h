// State shared by the parts of the TCP block driver. The connection list is the used list of
// the connection pool and is changed only under the pool's lock.
#pragma once

#include "CmpBlkDrvTcpItf.h"
#include "CmpMemPoolItf.h"
#include "SysSocketItf.h"
#include "SysTaskItf.h"

#include <atomic>

namespace blkdrvtcp {

inline constexpr const char* kCmpName = "CmpBlkDrvTcp";
inline constexpr RTS_UI32 kMaxFramesPerReceive = 50;
inline constexpr RTS_UI32 kSelectFailuresLogged = 5;

struct Connection {
    SysSockHandle hSocket;
    RTS_UI32 ulLastReceive;  // ms: last complete frame received
    RTS_UI32 ulLastSend;     // ms: last frame handed over, or set-up
    RTS_UI32 ulState;
    RTS_UI32 ulReceived;     // bytes of the current incoming frame
    RTS_I32 iSendOffset;     // bytes of the pending frame written, -1 when none is pending
    RTS_UI32 ulSendSize;     // size of the pending frame
    RTS_UI8 receiveFrame[BLKDRVTCP_MAX_FRAME];
    RTS_UI8 sendFrame[BLKDRVTCP_MAX_FRAME];
    BlkDrvAddress peer;
};

struct ClosedPeer {
    BlkDrvAddress peer;  // length 0: free
    RTS_UI32 ulTime;
};

struct State {
    std::atomic<bool> bInitialized{false};
    MemPoolHandle hPool = RTS_INVALID_HANDLE;
    SysSockHandle hListen = RTS_INVALID_HANDLE;
    std::atomic<SysTaskHandle> hTask{RTS_INVALID_HANDLE};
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

inline Connection* FirstConnection() { return static_cast<Connection*>(MemPoolGetFirstBlock(g.hPool, nullptr)); }
inline Connection* NextConnection(Connection* c) {
    return static_cast<Connection*>(MemPoolGetNextBlock(g.hPool, c, nullptr));
}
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
void PutFrame(Connection* c, const DataUnit& block);

// The task.
RTS_RESULT StartTask();
RTS_UI32 ReceiveFrames(SysSockFdSet* pReadSet);

}  // namespace blkdrvtcp
