// The gateway's TCP comm driver: settings, the listening socket with its retries, accepting
// clients in the comm cycle, and the three operations the gateway calls (send, receive,
// close), which ask the task to watch a connection when it cannot go on now.
#include "CmpGwCommDrvTcpInternal.h"

#include "CmpFrame.h"
#include "CmpGatewayItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace gwtcp {

State g;

namespace {

cmpframe::CmLink s_cm;
// The task could not be stopped and may still work on the connections: their lists, sockets and
// the lock stay (a leak at exit; a socket closed under the task would let it reach whatever the
// process opens next under that number).
bool s_taskKept = false;

struct Octets {
    unsigned a, b, c, d;
};
Octets OctetsOf(RTS_UI32 networkOrder) {
    RTS_UI8 bytes[4];
    memcpy(bytes, &networkOrder, 4);
    return Octets{bytes[0], bytes[1], bytes[2], bytes[3]};
}

bool IsClosedResult(RTS_RESULT result) {
    return result == ERR_SOCK_NOTSOCKET || result == ERR_SOCK_NOTCONNECTED || result == ERR_SOCK_SHUTDOWN ||
           result == ERR_SOCK_CLOSED;
}

// The task watches the connection for data (or room); each wait yields one report.
void AskForRead(SysSockHandle h) {
    if (g.hSignalSender == RTS_INVALID_HANDLE) return;
    if (g.bBusy) {
        g.pendingRead.Add(h);
    } else if (!g.readWatch.Contains(h)) {
        g.pendingRead.Add(h);
        Signal(GWCOMMDRVTCP_SIGNAL_READ);
    }
}

void AskForWrite(SysSockHandle h) {
    if (g.hSignalSender == RTS_INVALID_HANDLE) return;
    if (g.bBusy) {
        g.pendingWrite.Add(h);
    } else if (!g.writeWatch.Contains(h)) {
        g.pendingWrite.Add(h);
        Signal(GWCOMMDRVTCP_SIGNAL_WRITE);
    }
}

bool Usable(SysSockHandle h) { return g.all.Contains(h) && !g.pendingDisconnect.Contains(h); }

RTS_RESULT GWCommDrvTcpSend(RTS_UI32 hConn, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32* pulSent) {
    if (pulSent == nullptr || (pData == nullptr && ulSize > 0)) return ERR_PARAMETER;
    *pulSent = 0;
    if (g.hLock == RTS_INVALID_HANDLE) return ERR_GW_CONNECTION_CLOSED;
    const SysSockHandle h = SocketOf(hConn);
    Lock lock;
    if (!Usable(h)) return ERR_GW_CONNECTION_CLOSED;
    if (ulSize == 0) return ERR_OK;
    const RTS_I32 size = ulSize > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<RTS_I32>(ulSize);
    RTS_RESULT result = ERR_FAILED;
    const RTS_I32 sent = SysSockSend(h, reinterpret_cast<const char*>(pData), size, 0, &result);
    if (result == ERR_OK) {
        *pulSent = sent > 0 ? static_cast<RTS_UI32>(sent) : 0;
        if (*pulSent < ulSize) AskForWrite(h);
        return ERR_OK;
    }
    if (result == ERR_SOCK_WOULDBLOCK) {
        AskForWrite(h);
        return ERR_OK;
    }
    return IsClosedResult(result) ? ERR_GW_CONNECTION_CLOSED : ERR_FAILED;
}

RTS_RESULT GWCommDrvTcpReceive(RTS_UI32 hConn, GWCommDrvBuffer* pBuffer) {
    if (pBuffer == nullptr) return ERR_PARAMETER;
    const RTS_UI32 room = pBuffer->ulSize;
    pBuffer->ulSize = 0;
    if (g.hLock == RTS_INVALID_HANDLE) return ERR_GW_CONNECTION_CLOSED;
    const SysSockHandle h = SocketOf(hConn);
    Lock lock;
    if (!Usable(h)) return ERR_GW_CONNECTION_CLOSED;
    if (room == 0 || pBuffer->pData == nullptr) return ERR_OK;
    const RTS_I32 size = room > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<RTS_I32>(room);
    RTS_RESULT result = ERR_FAILED;
    const RTS_I32 got = SysSockRecv(h, reinterpret_cast<char*>(pBuffer->pData), size, 0, &result);
    if (result == ERR_OK) {
        pBuffer->ulSize = got > 0 ? static_cast<RTS_UI32>(got) : 0;
        // Also after a full read: more requests may wait behind this one, and the gateway
        // reads one request per step.
        AskForRead(h);
        return ERR_OK;
    }
    if (result == ERR_SOCK_WOULDBLOCK) {
        AskForRead(h);
        return ERR_OK;
    }
    return IsClosedResult(result) ? ERR_GW_CONNECTION_CLOSED : ERR_FAILED;
}

RTS_RESULT GWCommDrvTcpClose(RTS_UI32 hConn) {
    if (g.hLock == RTS_INVALID_HANDLE) return ERR_OK;
    const SysSockHandle h = SocketOf(hConn);
    Lock lock;
    if (!g.all.Contains(h)) return ERR_OK;
    if (g.hSignalSender != RTS_INVALID_HANDLE) {
        g.pendingDisconnect.Add(h);
        Signal(GWCOMMDRVTCP_SIGNAL_DISCONNECT);
    } else {
        // Without the task nobody else would close it.
        Drop(h);
    }
    return ERR_OK;
}

// --- settings and listening -------------------------------------------------------------------

// False when the settings forbid a start (logged).
bool ReadSettings() {
    RTS_I32 port = GWCOMMDRVTCPVALUE_LISTEN_PORT_DEFAULT;
    SettgGetIntValue(GWCOMMDRVTCP_SETTINGS_SECTION, GWCOMMDRVTCPKEY_LISTEN_PORT, &port,
                     GWCOMMDRVTCPVALUE_LISTEN_PORT_DEFAULT, 0);
    if (port < 0 || port > 0xFFFF) {
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_ERROR, ERR_PARAMETER, 0, "GWCommDrvTCP: Invalid port configured: %i",
               static_cast<int>(port));
        return false;
    }
    g.usPort = static_cast<RTS_UI16>(port);

    char text[64];
    RTS_I32 length = sizeof(text);
    SettgGetStringValue(GWCOMMDRVTCP_SETTINGS_SECTION, GWCOMMDRVTCPKEY_LOCAL_ADDRESS, text, &length,
                        GWCOMMDRVTCPVALUE_LOCAL_ADDRESS_DEFAULT, 0);
    text[sizeof(text) - 1] = 0;
    if (strlen(text) > 15 || SysSockInetAddr(text, &g.ulLocalAddress) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_ERROR, ERR_PARAMETER, 0,
               "GWCommDrvTCP: Invalid IP address configured: %s", text);
        return false;
    }

    length = sizeof(text);
    const RTS_RESULT present =
        SettgGetStringValue(GWCOMMDRVTCP_SETTINGS_SECTION, GWCOMMDRVTCPKEY_PEER_ADDRESS, text, &length, "", 0);
    text[sizeof(text) - 1] = 0;
    g.bPeerFilter = present == ERR_OK || present == ERR_BUFFERSIZE;
    if (g.bPeerFilter) {
        if (present != ERR_OK || text[0] == 0 || SysSockInetAddr(text, &g.ulPeerFilter) != ERR_OK) {
            LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_ERROR, ERR_PARAMETER, 0,
                   "GWCommDrvTCP: Invalid peer IP address configured: %s", text);
            return false;
        }
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_DEBUG, ERR_OK, 0,
               "Allowed peer address: '%s'. Other peers will be blocked.", text);
    }
    return true;
}

void LogListenFailure() {
    const Octets o = OctetsOf(g.ulLocalAddress);
    LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, g.bListenErrorLogged ? LOG_DEBUG : LOG_ERROR, ERR_FAILED, 0,
           "GWCommDrvTCP: Failed to create a listening socket on <address>%u.%u.%u.%u:%u</address>", o.a, o.b, o.c,
           o.d, static_cast<unsigned>(g.usPort));
    g.bListenErrorLogged = true;
}

void ListenAttempt() {
    if (!g.bEnabled || g.hListen != RTS_INVALID_HANDLE) return;
    const RTS_UI32 now = SysTimeGetMs();
    // The first attempt goes at once, whatever the clock says.
    if (g.bAttemptTimed && now - g.ulLastAttemptMs <= GWCOMMDRVTCP_LISTEN_RETRY_MS) return;
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
    if (h == RTS_INVALID_HANDLE) {
        g.bAttemptTimed = true;
        g.ulLastAttemptMs = now;
        return;
    }
    RTS_I32 on = 1;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    SysSockAddr address{};
    address.sin_family = SOCKET_AF_INET;
    address.sin_port = SysSockHtons(g.usPort);
    address.sin_addr = g.ulLocalAddress;
    // Non-blocking: a client gone between select and accept must not hold the comm cycle.
    RTS_I32 nonBlocking = 1;
    if (SysSockBind(h, &address, sizeof(address)) != ERR_OK || SysSockListen(h, GWCOMMDRVTCP_LISTEN_BACKLOG) != ERR_OK ||
        SysSockIoctl(h, SOCKET_FIONBIO, &nonBlocking) != ERR_OK) {
        SysSockClose(h);
        LogListenFailure();
        g.bAttemptTimed = true;
        g.ulLastAttemptMs = now;
        return;
    }
    if (!g.bRegistered) {
        const GWCommDrvInterface itf{GWCommDrvTcpSend, GWCommDrvTcpReceive, GWCommDrvTcpClose};
        if (GWRegisterCommDrv(&itf, &g.ulDriverId) != ERR_OK) {
            SysSockClose(h);
            LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_ERROR, ERR_FAILED, 0,
                   "GWCommDrvTCP: Failed to register with the gateway");
            return;
        }
        g.bRegistered = true;
    }
    g.hListen = h;
    g.bAttemptTimed = true;
    g.ulLastAttemptMs = now;
    if (g.usPort == 0) {
        RTS_I32 size = sizeof(address);
        if (SysSockGetSockName(h, &address, &size) == ERR_OK) g.usPort = SysSockNtohs(address.sin_port);
    }
    const Octets o = OctetsOf(g.ulLocalAddress);
    LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_INFO, ERR_OK, 0,
           "GWCommDrvTCP: gateway reachable at <address>%u.%u.%u.%u:%u</address>", o.a, o.b, o.c, o.d,
           static_cast<unsigned>(g.usPort));
}

// The peer is the one allowed, or a host of the allowed subnet as seen from the local address
// the connection arrived on.
bool PeerAllowed(SysSockHandle h, RTS_UI32 peer) {
    if (!g.bPeerFilter || peer == g.ulPeerFilter) return true;
    SysSockAddr local{};
    RTS_I32 size = sizeof(local);
    if (SysSockGetSockName(h, &local, &size) != ERR_OK) return false;
    char localText[20] = {};
    char maskText[20] = {};
    RTS_UI32 mask = 0;
    if (SysSockInetNtoa(&local.sin_addr, localText, sizeof(localText)) != ERR_OK ||
        SysSockGetSubnetMask(localText, maskText, sizeof(maskText)) != ERR_OK ||
        SysSockInetAddr(maskText, &mask) != ERR_OK) {
        return false;
    }
    return (peer & mask) == g.ulPeerFilter;
}

void SetConnectionOptions(SysSockHandle h) {
    RTS_I32 on = 1;
    if (SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, reinterpret_cast<char*>(&on), sizeof(on)) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_ERROR, ERR_FAILED, 0, "Could not set socket option KEEPALIVE");
    }
    if (SysSockSetOption(h, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, reinterpret_cast<char*>(&on), sizeof(on)) !=
        ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_ERROR, ERR_FAILED, 0, "Could not disable the nagle algorithm");
    }
    RTS_I32 nonBlocking = 1;
    if (SysSockIoctl(h, SOCKET_FIONBIO, &nonBlocking) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_ERROR, ERR_FAILED, 0, "Could not set socket to non blocking IO");
    }
}

// Takes one connection from the backlog and hands it to the gateway; false when none waited.
bool AcceptOne() {
    SysSockAddr peer{};
    RTS_I32 peerSize = sizeof(peer);
    RTS_RESULT result = ERR_FAILED;
    const SysSockHandle h = SysSockAccept(g.hListen, &peer, &peerSize, &result);
    if (h == RTS_INVALID_HANDLE) return false;
    if (!PeerAllowed(h, peer.sin_addr)) {
        const Octets o = OctetsOf(peer.sin_addr);
        LogAddRepeating(STD_LOGGER, &peer.sin_addr, sizeof(peer.sin_addr), CMPID_CmpGwCommDrvTcp, LOG_DEBUG, ERR_OK, 0,
                        "Blocked peer from %u.%u.%u.%u due setting 'PeerAddress'", o.a, o.b, o.c, o.d);
        SysSockClose(h);
        return true;
    }
    SetConnectionOptions(h);
    {
        Lock lock;
        g.all.Add(h);
        if (!g.all.Contains(h)) {
            SysSockClose(h);
            return true;
        }
    }
    // The gateway counts the client's channels to this device as those of its host, and refuses
    // a host that holds its share of the clients.
    if (GWClientConnect2(g.ulDriverId, ConnOf(h), SysSockNtohl(peer.sin_addr)) != ERR_OK) {
        Lock lock;
        g.all.Remove(h);
        SysSockClose(h);
    }
    return true;
}

void Accept() {
    if (!g.bEnabled) return;
    if (g.hListen == RTS_INVALID_HANDLE) ListenAttempt();
    if (g.hListen == RTS_INVALID_HANDLE) return;
    SysSockFdSet readable;
    SysSockFdZero(&readable);
    SysSockFdInit(g.hListen, &readable);
    SysSockTimeout poll{0, 0};
    RTS_I32 ready = 0;
    if (SysSockSelect(SOCKET_FD_SETSIZE, &readable, nullptr, nullptr, &poll, &ready) != ERR_OK ||
        SysSockFdIsset(g.hListen, &readable) == 0) {
        return;
    }
    // The backlog is emptied in one cycle (the socket does not block): a host that connects
    // again and again, and is refused each time, does not keep another's connect waiting in a
    // full backlog.
    RTS_I32 taken = 0;
    while (taken < GWCOMMDRVTCP_LISTEN_BACKLOG && AcceptOne()) ++taken;
}

// --- start and stop ---------------------------------------------------------------------------

void Start() {
    if (!ReadSettings()) return;
    g.bEnabled = true;
    ListenAttempt();
    StartTask();
}

void Stop() {
    g.bEnabled = false;
    s_taskKept = !StopTask();
    if (g.hLock == RTS_INVALID_HANDLE || s_taskKept) return;
    Lock lock;
    for (RTS_UI32 i = 0; i < g.all.count(); ++i) SysSockClose(g.all[i]);
    for (ConnList* list : {&g.all, &g.readWatch, &g.writeWatch, &g.pendingRead, &g.pendingWrite, &g.pendingDisconnect}) {
        list->Release();
    }
    if (g.hListen != RTS_INVALID_HANDLE) SysSockClose(g.hListen);
    g.hListen = RTS_INVALID_HANDLE;
    // Still there only when the task never got its signalling connection.
    if (g.hSignalListener != RTS_INVALID_HANDLE) SysSockClose(g.hSignalListener);
    g.hSignalListener = RTS_INVALID_HANDLE;
    if (g.hSignalSender != RTS_INVALID_HANDLE) SysSockClose(g.hSignalSender);
    g.hSignalSender = RTS_INVALID_HANDLE;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2: {
            s_taskKept = false;
            RTS_RESULT result = ERR_FAILED;
            g.hLock = SysSemCreate(&result);
            if (g.hLock == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
            g.bAttemptTimed = false;
            g.bListenErrorLogged = false;
            g.bRegistered = false;
            return ERR_OK;
        }
        case CH_INIT_COMM:
            if (g.hLock != RTS_INVALID_HANDLE) Start();
            return ERR_OK;
        case CH_COMM_CYCLE:
            Accept();
            return ERR_OK;
        case CH_EXIT_COMM:
            Stop();
            return ERR_OK;
        case CH_EXIT2:
            // Not at the stop: the gateway still closes its clients through us afterwards.
            if (s_taskKept) return ERR_OK;
            if (g.hLock != RTS_INVALID_HANDLE) SysSemDelete(g.hLock);
            g.hLock = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, nullptr); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpGwCommDrvTcp; }

}  // namespace

// --- the lists ------------------------------------------------------------------------------------

bool ConnList::Contains(SysSockHandle h) const {
    for (RTS_UI32 i = 0; i < count_; ++i) {
        if (items_[i] == h) return true;
    }
    return false;
}

void ConnList::Add(SysSockHandle h) {
    if (Contains(h)) return;
    if (count_ == capacity_) {
        const RTS_UI32 grown = capacity_ < 64 ? 64 : capacity_ * 2;
        if (grown <= capacity_ || grown > 0x0FFFFFFFu) return;
        auto* items = static_cast<SysSockHandle*>(SysMemAllocData(kCmpName, grown * sizeof(SysSockHandle), nullptr));
        if (items == nullptr) return;
        if (count_ > 0) memcpy(items, items_, count_ * sizeof(SysSockHandle));
        if (items_ != nullptr) SysMemFreeData(kCmpName, items_);
        items_ = items;
        capacity_ = grown;
    }
    items_[count_++] = h;
}

void ConnList::Remove(SysSockHandle h) {
    for (RTS_UI32 i = 0; i < count_; ++i) {
        if (items_[i] == h) {
            RemoveAt(i);
            return;
        }
    }
}

void ConnList::RemoveAt(RTS_UI32 i) {
    for (RTS_UI32 k = i; k + 1 < count_; ++k) items_[k] = items_[k + 1];
    --count_;
}

void ConnList::Release() {
    if (items_ != nullptr) SysMemFreeData(kCmpName, items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
}

void Signal(char signal) {
    if (g.hSignalSender == RTS_INVALID_HANDLE) return;
    // The sender does not block: with bytes waiting, the task wakes anyway.
    RTS_RESULT result = ERR_FAILED;
    SysSockSend(g.hSignalSender, &signal, 1, 0, &result);
}

void Drop(SysSockHandle h) {
    g.readWatch.Remove(h);
    g.writeWatch.Remove(h);
    g.pendingRead.Remove(h);
    g.pendingWrite.Remove(h);
    g.pendingDisconnect.Remove(h);
    if (g.all.Contains(h)) {
        g.all.Remove(h);
        SysSockClose(h);
    }
}

}  // namespace gwtcp

extern "C" RTS_RESULT CmpGwCommDrvTcp__Entry(ComponentEntryRecord* pRecord) {
    const RTS_RESULT result = cmpframe::FillEntry(
        pRecord, gwtcp::s_cm,
        {CMPID_CmpGwCommDrvTcp, gwtcp::ExportFunctions, gwtcp::GetVersion, gwtcp::HookFunction});
    if (result == ERR_OK && pRecord->CMRegisterClass != nullptr) {
        pRecord->CMRegisterClass(CMPID_CmpGwCommDrvTcp, CLASSID_CCmpGwCommDrvTcp);
    }
    return result;
}
