// The connections of the TCP block driver: accepting, connecting out on demand, completing
// connects, the send step, the periodic check that closes connections, and the list of peers
// whose connection closed recently.
#include "CmpBlkDrvTcpInternal.h"

#include "CmpLogItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <cstring>

// The channel engine closes the channels of a station that can no longer be reached; it is
// linked by the program.
RTS_RESULT NetworkPeerUnreachable(PeerAddress station);

namespace blkdrvtcp {

namespace {

enum class Wait { Read, Write, Error };

// Polls one socket without waiting.
bool Ready(SysSockHandle h, Wait what) {
    SysSockFdSet set;
    SysSockFdZero(&set);
    SysSockFdInit(h, &set);
    SysSockTimeout none{0, 0};
    RTS_I32 ready = 0;
    const RTS_RESULT result = SysSockSelect(SOCKET_FD_SETSIZE, what == Wait::Read ? &set : nullptr,
                                            what == Wait::Write ? &set : nullptr, what == Wait::Error ? &set : nullptr,
                                            &none, &ready);
    return result == ERR_OK && ready > 0 && SysSockFdIsset(h, &set) != 0;
}

RTS_RESULT SetNonBlocking(SysSockHandle h) {
    RTS_I32 on = 1;
    return SysSockIoctl(h, SOCKET_FIONBIO, &on);
}

void RememberClosedPeer(const BlkDrvAddress& peer, RTS_UI32 now) {
    if (g.pClosedPeers == nullptr) return;
    for (RTS_UI32 i = 0; i < g.ulMaxServerConnections; ++i) {
        ClosedPeer& e = g.pClosedPeers[i];
        if (e.peer.ulLength == 0 || now - e.ulTime > g.ulInactivityMs) {
            e.peer = peer;
            e.ulTime = now;
            return;
        }
    }
}

// *pLost receives the peer of an accepted connection: its address (an ephemeral port of the
// peer) can never be reached again.
void CloseConnection(Connection* c, bool byTimeout, RTS_UI32 now, BlkDrvAddress* pLost) {
    const PeerText t = TextOf(c->peer);
    // Lines a client can cause at will go through the log's count of repeating causes: however
    // many connections come and go, they add a bounded number of lines.
    if (byTimeout) {
        LogAddRepeating(STD_LOGGER, c->peer.byAddress, c->peer.ulLength, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 17,
                        "Connection to <ipaddress>%s</ipaddress>, port <port>%d</port> closed by timeout", t.ip, t.port);
    } else {
        LogAddRepeating(STD_LOGGER, c->peer.byAddress, c->peer.ulLength, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 16,
                        "Connection to <ipaddress>%s</ipaddress>, port <port>%d</port> closed", t.ip, t.port);
    }
    RemoveConnection(c);
    SysSockClose(c->hSocket);
    if ((c->ulState & ~TCPCONN_CLOSE) == TCPCONN_ACCEPTED) {
        // A client that has just left is not called back at once.
        RememberClosedPeer(c->peer, now);
        if (g.ulAccepted > 0) --g.ulAccepted;
        *pLost = c->peer;
    }
    c->hSocket = RTS_INVALID_HANDLE;
    c->ulState = 0;
    MemPoolPutBlock(c);
}

bool Expired(RTS_UI32 now, RTS_UI32 then) { return g.ulInactivityMs != 0 && now - then > g.ulInactivityMs; }

// Every station on the far end of the connection is seen under its address (the receive path
// writes it over the first words of the sender's node address): the channels that such a
// station opened, or that lead to it, would otherwise wait out their time-out and hold channels
// that other clients need.
void TellChannelsOfLostPeer(const BlkDrvAddress& peer) {
    RTS_UI16 words[BLKDRVTCP_ADDRESS_LEN / 2];
    memcpy(words, peer.byAddress, sizeof(words));
    NetworkPeerUnreachable(PeerAddress{ADDRTYPE_ABSOLUTE, 0, BLKDRVTCP_ADDRESS_LEN / 2, words});
}

}  // namespace

void SetSocketOptions(SysSockHandle h) {
    RTS_I32 on = 1;
    RTS_RESULT result = SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, reinterpret_cast<char*>(&on), sizeof(on));
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_WARNING, result, 7, "Could not set socket option KEEPALIVE");
    }
    result = SysSockSetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on));
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_WARNING, result, 8, "Could not disable the nagle algorithm");
    }
}

namespace {
thread_local bool t_deferSends = false;
}  // namespace

void DeferSends(bool defer) { t_deferSends = defer; }
bool SendsDeferred() { return t_deferSends; }

bool FrameFits(const Connection* c, const DataUnit& block) {
    const RTS_UI32 pending = c->iSendOffset >= 0 ? c->ulSendSize - static_cast<RTS_UI32>(c->iSendOffset) : 0;
    return pending + block.ulCount + BLKDRVTCP_HEADER_SIZE <= kSendBufferSize;
}

void PutFrame(Connection* c, const DataUnit& block) {
    if (c->iSendOffset < 0) {
        c->ulSendSize = 0;
    } else if (c->iSendOffset > 0) {
        // What was written makes room: the rest moves to the front.
        const RTS_UI32 rest = c->ulSendSize - static_cast<RTS_UI32>(c->iSendOffset);
        memmove(c->sendBuffer, c->sendBuffer + c->iSendOffset, rest);
        c->ulSendSize = rest;
    }
    c->iSendOffset = 0;
    RTS_UI8* frame = c->sendBuffer + c->ulSendSize;
    const RTS_UI32 length = block.ulCount + BLKDRVTCP_HEADER_SIZE;
    const RTS_UI32 words[2] = {BLKDRVTCP_MAGIC, length};
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 4; ++i) frame[4 * w + i] = static_cast<RTS_UI8>(words[w] >> (8 * i));
    }
    if (block.ulCount > 0) memcpy(frame + BLKDRVTCP_HEADER_SIZE, block.pData, block.ulCount);
    c->ulSendSize += length;
}

void SendDeferred() {
    PoolLock lock;
    for (Connection* c : Connections()) {
        c->ulDeferredFrames = 0;
        if (IsOpen(c) && c->iSendOffset >= 0) SendStep(c);
    }
}

RTS_RESULT SendStep(Connection* c) {
    if (c->iSendOffset < 0) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    const RTS_I32 rest = static_cast<RTS_I32>(c->ulSendSize) - c->iSendOffset;
    const RTS_I32 sent =
        SysSockSend(c->hSocket, reinterpret_cast<const char*>(c->sendBuffer) + c->iSendOffset, rest, 0, &result);
    if (result == ERR_OK) {
        c->iSendOffset += sent > 0 ? sent : 0;
        if (c->iSendOffset >= static_cast<RTS_I32>(c->ulSendSize)) c->iSendOffset = -1;
        return ERR_OK;
    }
    if (result == ERR_SOCK_WOULDBLOCK || result == ERR_SOCK_NOBUFS) return ERR_NO_BUFFER;
    const PeerText t = TextOf(c->peer);
    LogAddRepeating(STD_LOGGER, c->peer.byAddress, c->peer.ulLength, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 15,
                    "Failed to send data to <ipaddress>%s</ipaddress>, port <port>%d</port>", t.ip, t.port);
    c->ulState |= TCPCONN_CLOSE;
    return ERR_FAILED;
}

void CheckConnections() {
    BlkDrvAddress lost{};  // length 0: no accepted connection closed
    {
        PoolLock lock;
        const RTS_UI32 now = SysTimeGetMs();
        for (Connection* c : Connections()) {
            if (IsOpen(c) && c->iSendOffset >= 0) SendStep(c);
            bool timeout = false;
            if ((c->ulState & TCPCONN_CLOSE) == 0) {
                if (IsOpen(c)) timeout = Expired(now, c->ulLastSend) || Expired(now, c->ulLastReceive);
                // A connect that never completes must not hold a record of the small pool for ever.
                else if (c->ulState == TCPCONN_CONNECTING) timeout = Expired(now, c->ulLastSend);
                if (!timeout) continue;
            }
            CloseConnection(c, timeout, now, &lost);
            break;  // one per call
        }
    }
    // Outside the pool lock: a channel's close goes out through the router, which sends
    // through this driver.
    if (lost.ulLength == BLKDRVTCP_ADDRESS_LEN) TellChannelsOfLostPeer(lost);
}

void CompleteConnects() {
    PoolLock lock;
    for (Connection* c : Connections()) {
        if (c->ulState != TCPCONN_CONNECTING) continue;
        const PeerText t = TextOf(c->peer);
        // A peer makes these lines with each connection it drops: its first is written, the rest
        // counted (LogAddRepeating).
        if (Ready(c->hSocket, Wait::Error)) {
            LogAddRepeating(STD_LOGGER, c->peer.byAddress, c->peer.ulLength, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED,
                            14, "Connect to address <ipaddress>%s</ipaddress>, port <port>%d</port> failed", t.ip,
                            t.port);
            c->ulState |= TCPCONN_CLOSE;
            return;
        }
        if (Ready(c->hSocket, Wait::Write)) {
            LogAddRepeating(STD_LOGGER, c->peer.byAddress, c->peer.ulLength, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 18,
                            "Connected to address <ipaddress>%s</ipaddress>, port <port>%d</port>", t.ip, t.port);
            c->ulState = TCPCONN_CONNECTED;
            c->ulLastSend = c->ulLastReceive = SysTimeGetMs();
            SendStep(c);
        }
    }
}

// Connections this driver opened itself (pool lock held).
RTS_UI32 OpenedHere() {
    RTS_UI32 n = 0;
    for (const Connection* c : Connections()) {
        if ((c->ulState & ~TCPCONN_CLOSE) != TCPCONN_ACCEPTED) ++n;
    }
    return n;
}

// The pool's last free record (pool lock held): a host that holds none yet may take it, neither
// a connect out nor a host that holds records already. Each of those is bounded on its own, and
// together they would fill the pool.
bool LastFreeRecord() { return g.ulConnections + 1 >= BLKDRVTCP_MAX_CONNECTIONS; }

// Accepted connections whose peer has the IPv4 address (pool lock held).
RTS_UI32 AcceptedFrom(RTS_UI32 ipNetworkOrder) {
    RTS_UI32 n = 0;
    for (const Connection* c : Connections()) {
        if ((c->ulState & ~TCPCONN_CLOSE) != TCPCONN_ACCEPTED) continue;
        RTS_UI32 ip = 0;
        memcpy(&ip, c->peer.byAddress + 2, sizeof(ip));
        if (ip == ipNetworkOrder) ++n;
    }
    return n;
}

void AcceptConnection() {
    if (g.hListen == RTS_INVALID_HANDLE || !Ready(g.hListen, Wait::Read)) return;
    SysSockAddr from{};
    RTS_I32 size = sizeof(from);
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle h = SysSockAccept(g.hListen, &from, &size, &result);
    if (h == RTS_INVALID_HANDLE) return;
    if (g.ulAllowedPeer != 0 && from.sin_addr != g.ulAllowedPeer) {
        SysSockClose(h);
        return;
    }
    SetSocketOptions(h);
    result = SetNonBlocking(h);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, result, 9, "Could not set socket to non blocking IO");
    }
    PoolLock lock;
    const PeerText t = TextOf(AddressOf(from.sin_port, from.sin_addr));
    if (g.ulAccepted >= g.ulMaxServerConnections) {
        SysSockClose(h);
        LogAddRepeating(STD_LOGGER, t.ip, static_cast<RTS_UI32>(strlen(t.ip)), CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 34,
                        "Server limit of <instances>%d</instances> instances reached",
                        static_cast<int>(g.ulMaxServerConnections));
        return;
    }
    // One host keeps every accepted connection but one, as with channels: connections that carry
    // nothing would otherwise lock every other client out of the port. A single connection
    // carries all of a host's channels. A server limit above the pool's records counts as the
    // pool: the last record is another host's all the same.
    const RTS_UI32 places = std::min(g.ulMaxServerConnections, BLKDRVTCP_MAX_CONNECTIONS);
    const RTS_UI32 held = AcceptedFrom(from.sin_addr);
    if (places > 1 && held >= places - 1) {
        SysSockClose(h);
        LogAddRepeating(STD_LOGGER, t.ip, static_cast<RTS_UI32>(strlen(t.ip)), CMPID_CmpBlkDrvTcp, LOG_WARNING,
                        ERR_OK, 36,
                        "Connection from <ipaddress>%s</ipaddress> refused: it holds all but one connection",
                        t.ip);
        return;
    }
    // Where only one peer may connect, no other host could take the last record.
    if (g.ulAllowedPeer == 0 && held > 0 && LastFreeRecord()) {
        SysSockClose(h);
        LogAddRepeating(STD_LOGGER, t.ip, static_cast<RTS_UI32>(strlen(t.ip)), CMPID_CmpBlkDrvTcp, LOG_WARNING,
                        ERR_OK, 38,
                        "Connection from <ipaddress>%s</ipaddress> refused: the last connection is kept for another "
                        "host",
                        t.ip);
        return;
    }
    auto* c = static_cast<Connection*>(MemPoolGetBlock(g.hPool, nullptr));
    if (c == nullptr) {
        SysSockClose(h);
        LogAddRepeating(STD_LOGGER, t.ip, static_cast<RTS_UI32>(strlen(t.ip)), CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_OK, 10,
                        "Connection limit of <connections>%d</connections> reached: connection from "
                        "<ipaddress>%s</ipaddress>, port <port>%d</port> refused",
                        static_cast<int>(BLKDRVTCP_MAX_CONNECTIONS), t.ip, t.port);
        return;
    }
    ++g.ulAccepted;
    c->hSocket = h;
    c->peer = AddressOf(from.sin_port, from.sin_addr);
    LogAddRepeating(STD_LOGGER, c->peer.byAddress, c->peer.ulLength, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 22,
                    "Accept connection from address <ipaddress>%s</ipaddress>, port <port>%d</port>", t.ip, t.port);
    c->ulState = TCPCONN_ACCEPTED;
    c->ulLastSend = c->ulLastReceive = SysTimeGetMs();
    c->ulReceiveStart = c->ulReceiveEnd = 0;
    c->ulDeferredFrames = 0;
    c->iSendOffset = -1;
    AddConnection(c);
}

bool RecentlyClosed(const BlkDrvAddress& peer) {
    if (g.pClosedPeers == nullptr) return false;
    const RTS_UI32 now = SysTimeGetMs();
    for (RTS_UI32 i = 0; i < g.ulMaxServerConnections; ++i) {
        ClosedPeer& e = g.pClosedPeers[i];
        if (e.peer.ulLength == 0 || !SameAddress(e.peer, peer)) continue;
        if (!Expired(now, e.ulTime)) return true;
        e.peer.ulLength = 0;
    }
    return false;
}

RTS_RESULT OpenClientConnection(const BlkDrvAddress& receiver, const DataUnit& block) {
    RTS_UI16 port = 0;
    RTS_UI32 ip = 0;
    memcpy(&port, receiver.byAddress, 2);
    memcpy(&ip, receiver.byAddress + 2, 4);
    const PeerText t = TextOf(receiver);
    if (g.ulAllowedPeer != 0 && ip != g.ulAllowedPeer) {
        LogAddRepeating(STD_LOGGER, &ip, sizeof(ip), CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 32,
                        "Connect to banned address <ipaddress>%s</ipaddress> port <port>%d</port> suppressed", t.ip,
                        t.port);
        return ERR_FAILED;
    }
    {
        // The router connects out for whoever on another net names a TCP station, and a connect
        // that is never answered holds its record for the inactivity time-out: such connections
        // leave the last record to a client that connects in.
        PoolLock lock;
        if (OpenedHere() >= BLKDRVTCP_MAX_CONNECTIONS - 1 || (g.bServer && LastFreeRecord())) {
            LogAddRepeating(STD_LOGGER, &ip, sizeof(ip), CMPID_CmpBlkDrvTcp, LOG_WARNING, ERR_OK, 37,
                            "Connect to <ipaddress>%s</ipaddress>, port <port>%d</port> refused: last record kept "
                            "for clients",
                            t.ip, t.port);
            return ERR_FAILED;
        }
    }
    // Called back for each peer that a reply finds without a connection: rated as above.
    LogAddRepeating(STD_LOGGER, &ip, sizeof(ip), CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 31,
                    "Try to connect to address <ipaddress>%s</ipaddress>, port <port>%d</port>...", t.ip, t.port);
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
    if (h == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 11, "Failed to create a client socket");
        return ERR_FAILED;
    }
    RTS_I32 on = 1;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    SysSockAddr local{};
    local.sin_family = SOCKET_AF_INET;
    local.sin_addr = g.ulLocalAddress;
    if (SysSockBind(h, &local, sizeof(local)) != ERR_OK || SetNonBlocking(h) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 12, "Failed to config the client socket");
        SysSockClose(h);
        return ERR_FAILED;
    }
    SetSocketOptions(h);
    SysSockAddr target{};
    target.sin_family = SOCKET_AF_INET;
    target.sin_port = port;
    target.sin_addr = ip;
    const RTS_RESULT connected = SysSockConnect(h, &target, sizeof(target));
    if (connected != ERR_OK && connected != ERR_SOCK_WOULDBLOCK) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 13,
               "Connect call to address <ipaddress>%s</ipaddress>, port <port>%d</port> failed", t.ip, t.port);
        SysSockClose(h);
        return ERR_FAILED;
    }
    PoolLock lock;
    // Another sender may have opened one meanwhile.
    const bool room = OpenedHere() < BLKDRVTCP_MAX_CONNECTIONS - 1 && !(g.bServer && LastFreeRecord());
    auto* c = room ? static_cast<Connection*>(MemPoolGetBlock(g.hPool, nullptr)) : nullptr;
    if (c == nullptr) {
        SysSockClose(h);
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_OK, 10,
               "Connection limit of <connections>%d</connections> reached: connection to <ipaddress>%s</ipaddress>, "
               "port <port>%d</port> not opened",
               static_cast<int>(BLKDRVTCP_MAX_CONNECTIONS), t.ip, t.port);
        return ERR_FAILED;
    }
    c->hSocket = h;
    c->peer = receiver;
    c->ulReceiveStart = c->ulReceiveEnd = 0;
    c->ulDeferredFrames = 0;
    c->iSendOffset = -1;
    PutFrame(c, block);
    // The set-up counts as the last activity, also while the connect is under way.
    c->ulLastSend = c->ulLastReceive = SysTimeGetMs();
    if (connected == ERR_SOCK_WOULDBLOCK) {
        c->ulState = TCPCONN_CONNECTING;
        result = ERR_SOCK_WOULDBLOCK;
    } else {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 18,
               "Connected to address <ipaddress>%s</ipaddress>, port <port>%d</port>", t.ip, t.port);
        c->ulState = TCPCONN_CONNECTED;
        result = SendStep(c);
    }
    AddConnection(c);
    // The task may be in its idle pause, with no socket to wait for.
    if (g.hWake != RTS_INVALID_HANDLE) SysEventSet(g.hWake);
    return result;
}

void CloseAll() {
    PoolLock lock;
    while (Connection* c = FirstConnection()) {
        RemoveConnection(c);
        SysSockClose(c->hSocket);
        MemPoolPutBlock(c);
    }
}

void AddConnection(Connection* c) {
    MemPoolAppendUsedBlock(c);
    g.apConnections[g.ulConnections++] = c;
}

void RemoveConnection(Connection* c) {
    MemPoolRemoveUsedBlock(c);
    Connection** end = g.apConnections + g.ulConnections;
    Connection** at = std::find(g.apConnections, end, c);
    if (at == end) return;
    std::copy(at + 1, end, at);
    g.apConnections[--g.ulConnections] = nullptr;
    if (g.pLastServed == c) g.pLastServed = nullptr;
}

}  // namespace blkdrvtcp
