// The TCP block driver's frame: hooks, settings, the listening socket, the registration with
// the router, and the send operation.
#include "CmpBlkDrvTcpInternal.h"

#include "CMUtlItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysTaskStop.h"
#include "SysTimeItf.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

// The channel server's number of channels sizes the server side; it is linked by the program.
RTS_RESULT NetServerGetMaxChannels(RTS_UI16* pusMaxChannels);

namespace blkdrvtcp {

State g;

namespace {

cmpframe::CmLink s_cm;
// The task could not be stopped and may still work on the sockets: they stay open with their
// pool, the interface and the wake event (a leak at exit; a socket closed under the task would
// let it reach whatever the process opens next under that number).
std::atomic<bool> s_taskKept{false};
alignas(16) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(BLKDRVTCP_MAX_CONNECTIONS, sizeof(Connection))];
RTS_UI32 Loopback() { return SysSockHtonl(0x7F000001u); }

RTS_I32 ReadInt(const char* key, RTS_I32 defaultValue) {
    RTS_I32 value = defaultValue;
    SettgGetIntValue(BLKDRVTCP_SETTINGS_SECTION, key, &value, defaultValue, 0);
    return value;
}

// True when the key is present; the value is then in buffer.
bool ReadString(const char* key, char* buffer, RTS_I32 size) {
    RTS_I32 len = size;
    buffer[0] = 0;
    const RTS_RESULT result = SettgGetStringValue(BLKDRVTCP_SETTINGS_SECTION, key, buffer, &len, "", 0);
    buffer[size - 1] = 0;
    return (result == ERR_OK || result == ERR_BUFFERSIZE) && buffer[0] != 0;
}

std::string_view Dotted(RTS_UI32 address, char (&text)[20]) {
    text[0] = 0;
    SysSockInetNtoa(&address, text, sizeof(text));
    return text;
}

// A configured address, 0 (any) when it is missing or invalid.
RTS_UI32 ReadAddress(const char* key, RTS_I32 infoOk, const char* okText, RTS_I32 infoBad, const char* badText) {
    char value[128];
    if (!ReadString(key, value, sizeof(value))) return 0;
    RTS_UI32 address = 0;
    if (SysSockInetAddr(value, &address) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, infoBad, badText, value);
        return 0;
    }
    LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, infoOk, okText, value);
    return address;
}

RTS_UI32 HostAddress() {
    char name[256];
    SysSockHostEntry host{};
    if (SysSockGetHostName(name, sizeof(name)) != ERR_OK || SysSockGetHostByName(name, &host) != ERR_OK ||
        host.h_addr_list == nullptr || host.h_length != 4) {
        return 0;
    }
    RTS_UI32 fallback = 0;
    for (char** entry = host.h_addr_list; *entry != nullptr; ++entry) {
        RTS_UI32 address = 0;
        memcpy(&address, *entry, 4);
        RTS_UI8 octets[4];
        memcpy(octets, &address, 4);  // network order: first octet first
        if (octets[0] != 127 && octets[0] != 144) return address;
        if (fallback == 0 && address != Loopback()) fallback = address;
    }
    return fallback;
}

void ReadSettings() {
    RTS_UI16 channels = 0;
    const RTS_I32 defaultMax = NetServerGetMaxChannels(&channels) == ERR_OK ? channels + 1 : 5;
    const RTS_I32 maxServer = ReadInt(BLKDRVTCPKEY_MAX_SERVER_CONNECTIONS, defaultMax);
    g.ulMaxServerConnections = maxServer < 0 ? 0 : static_cast<RTS_UI32>(maxServer);
    g.bClient = ReadInt(BLKDRVTCPKEY_ENABLE_CLIENT, 1) != 0;
    g.bServer = ReadInt(BLKDRVTCPKEY_ENABLE_SERVER, 1) != 0;
    const RTS_I32 port = g.bServer ? ReadInt(BLKDRVTCPKEY_LISTEN_PORT, BLKDRVTCPVALUE_LISTEN_PORT_DEFAULT) : 0;
    // Cut to 16 bits, a port out of range would be another port (65536 one the system chooses).
    if (port < 0 || port > 0xFFFF) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_PARAMETER, 0,
               "Invalid listen port <port>%d</port> configured: the server is disabled", static_cast<int>(port));
        g.bServer = false;
    }
    g.usListenPort = g.bServer ? static_cast<RTS_UI16>(port) : 0;
    const RTS_I32 seconds = ReadInt(BLKDRVTCPKEY_INACTIVITY_TIMEOUT, BLKDRVTCPVALUE_INACTIVITY_TIMEOUT_DEFAULT);
    // Beyond what the millisecond clock can count the time-out never runs out; cut to 32 bits it
    // could be any time, a second as well.
    const RTS_UI64 ms = seconds <= 0 ? 0 : static_cast<RTS_UI64>(seconds) * 1000u;
    g.ulInactivityMs = ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<RTS_UI32>(ms);

    if (ReadInt(BLKDRVTCPKEY_LOCAL_ACCESS_ONLY, 0) != 0) {
        g.ulLocalAddress = Loopback();
        g.ulAllowedPeer = Loopback();
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 29,
               "Local ip address of the only used network adapter: <ipaddress>127.0.0.1</ipaddress>");
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 30,
               "Only allowed peer ip address: <ipaddress>127.0.0.1</ipaddress>");
    } else {
        g.ulLocalAddress = ReadAddress(BLKDRVTCPKEY_LOCAL_ADDRESS, 29,
                                       "Local ip address of the only used network adapter: <ipaddress>%s</ipaddress>",
                                       25, "Invalid local ip address <ipaddress>%s</ipaddress> configured");
        g.ulAllowedPeer = ReadAddress(BLKDRVTCPKEY_PEER_ADDRESS, 30, "Only allowed peer ip address: <ipaddress>%s</ipaddress>",
                                      26, "Invalid peer ip address <ipaddress>%s</ipaddress> configured");
    }

    char value[128];
    RTS_UI32 own = 0;
    if (ReadString(BLKDRVTCPKEY_IPADDRESS, value, sizeof(value)) && SysSockInetAddr(value, &own) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 2,
               "Invalid ip address <ipaddress>%s</ipaddress> configured", value);
        own = 0;
    }
    if (own == 0) own = g.ulLocalAddress;
    if (own == 0) own = HostAddress();
    if (own == 0) own = Loopback();
    g.ulOwnAddress = own;
    char text[20];
    LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 6, "Local network address: <ipaddress>%s</ipaddress>",
           Dotted(own, text).data());

    if (!ReadString(BLKDRVTCPKEY_NAME, g.szName, sizeof(g.szName))) {
        CMUtlSafeStrCpy(g.szName, sizeof(g.szName), BLKDRVTCPVALUE_NAME_DEFAULT);
    }
    if (!g.bClient) LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 28, "Client is disabled");
}

// One attempt at the listening socket; ERR_OK once it listens.
RTS_RESULT TryListen() {
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
    if (h == RTS_INVALID_HANDLE) return ERR_NO_OBJECT;
    RTS_I32 on = 1;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    SysSockAddr address{};
    address.sin_family = SOCKET_AF_INET;
    address.sin_port = SysSockHtons(g.usListenPort);
    address.sin_addr = g.ulLocalAddress;
    if (SysSockBind(h, &address, sizeof(address)) != ERR_OK || SysSockListen(h, 5) != ERR_OK) {
        SysSockClose(h);
        return ERR_FAILED;
    }
    if (g.usListenPort == 0) {
        // Port 0 lets the system choose: the own address carries the port really bound.
        RTS_I32 size = sizeof(address);
        if (SysSockGetSockName(h, &address, &size) == ERR_OK) g.usListenPort = SysSockNtohs(address.sin_port);
    }
    g.hListen = h;
    return ERR_OK;
}

void OpenListeningSocket() {
    if (!g.bServer) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 27, "Server is disabled");
        return;
    }
    const RTS_RESULT result = TryListen();
    if (result == ERR_OK) return;
    if (result == ERR_NO_OBJECT) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 3, "Failed to create a listening socket");
    } else {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 4,
               "Failed to configure the listening socket on port <port>%d</port>", g.usListenPort);
    }
    // The port may still be held for a moment by a process that has just ended: the task tries
    // again until it listens.
    g.bListenPending = true;
    g.ulListenTriedAt = SysTimeGetMs();
}

RTS_RESULT HookInit3() {
    RTS_RESULT result = ERR_FAILED;
    ReadSettings();
    g.hPool = MemPoolCreateStatic(sizeof(Connection), sizeof(s_poolMemory), s_poolMemory, &result);
    if (g.hPool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    g.ulAccepted = 0;
    g.hWake = SysEventCreate(nullptr, nullptr);
    // A list too large for one allocation is gone without, as one that cannot be had: its size cut
    // to 32 bits would be a few entries, walked as if it had them all.
    const RTS_UI64 size = static_cast<RTS_UI64>(sizeof(ClosedPeer)) * g.ulMaxServerConnections;
    if (g.bServer && size > 0 && size <= 0xFFFFFFFFull) {
        g.pClosedPeers = static_cast<ClosedPeer*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(size), nullptr));
        if (g.pClosedPeers != nullptr) memset(g.pClosedPeers, 0, static_cast<size_t>(size));
    }
    OpenListeningSocket();
    g.own = AddressOf(SysSockHtons(g.usListenPort), g.ulOwnAddress);

    BlkDrvInterfaceInfo info{};
    info.pfSend = BlkDrvTcpSend;
    info.hInterface = BLKDRVTCP_INTERFACE_HANDLE;
    info.ulMaxBlockSize = ROUTER_MAX_BLOCK_SIZE;
    info.ulAddressBits = BLKDRVTCP_ADDRESS_BITS;
    info.addrOwn = g.own;
    CMUtlSafeStrCpy(info.szName, sizeof(info.szName), g.szName);
    info.BlkDrvType = BLKDRV_TYPE_TCP;
    if (RouterRegisterNetworkInterface2(&info, &g.hInterface) != ERR_OK) {
        if (g.hListen != RTS_INVALID_HANDLE) SysSockClose(g.hListen);
        g.hListen = RTS_INVALID_HANDLE;
        g.bListenPending = false;
        g.hInterface = NETWORKINTERFACE_INVALID;
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_ERROR, ERR_FAILED, 5, "Failed to register block driver instance");
    }
    return ERR_OK;
}

void StopTask() {
    SysTaskHandle task = g.hTask.exchange(RTS_INVALID_HANDLE);
    if (task == RTS_INVALID_HANDLE) return;
    SysTaskSetExit(task);
    if (g.hWake != RTS_INVALID_HANDLE) SysEventSet(g.hWake);
    if (!SysTaskExitStopped(SysTaskExit(task, 1000), CMPID_CmpBlkDrvTcp, "the sockets")) s_taskKept.store(true);
}

void HookExit3() {
    if (g.hInterface != NETWORKINTERFACE_INVALID) RouterUnregisterNetworkInterface(g.hInterface);
    g.hInterface = NETWORKINTERFACE_INVALID;
    if (g.hListen != RTS_INVALID_HANDLE) SysSockClose(g.hListen);
    g.hListen = RTS_INVALID_HANDLE;
    g.bListenPending = false;
    if (g.hPool != RTS_INVALID_HANDLE) {
        CloseAll();
        MemPoolDelete(g.hPool, kCmpName);
        g.hPool = RTS_INVALID_HANDLE;
    }
    if (g.pClosedPeers != nullptr) SysMemFreeData(kCmpName, g.pClosedPeers);
    g.pClosedPeers = nullptr;
    g.ulAccepted = 0;
    if (g.hWake != RTS_INVALID_HANDLE) SysEventDelete(g.hWake);
    g.hWake = RTS_INVALID_HANDLE;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            s_taskKept.store(false);
            g.hPool = RTS_INVALID_HANDLE;
            g.hWake = RTS_INVALID_HANDLE;
            g.hListen = RTS_INVALID_HANDLE;
            g.bListenPending = false;
            g.hTask = RTS_INVALID_HANDLE;
            g.hInterface = NETWORKINTERFACE_INVALID;
            g.bInitialized = true;
            return ERR_OK;
        case CH_INIT3:
            return g.bInitialized ? HookInit3() : ERR_NOT_INITIALIZED;
        case CH_INIT_COMM:
            return g.hPool != RTS_INVALID_HANDLE ? StartTask() : ERR_OK;
        case CH_EXIT_COMM:
            StopTask();
            return ERR_OK;
        case CH_EXIT3:
            if (!s_taskKept.load()) HookExit3();
            g.bInitialized = false;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

}  // namespace

void RetryListen() {
    if (!g.bListenPending) return;
    const RTS_UI32 now = SysTimeGetMs();
    if (now - g.ulListenTriedAt < kListenRetryMs) return;
    g.ulListenTriedAt = now;
    if (TryListen() != ERR_OK) return;
    g.bListenPending = false;
    LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_INFO, ERR_OK, 4, "Listening on port <port>%d</port>", g.usListenPort);
}

PeerText TextOf(const BlkDrvAddress& address) {
    PeerText t{};
    RTS_UI32 ip = 0;
    if (address.ulLength >= BLKDRVTCP_ADDRESS_LEN) memcpy(&ip, address.byAddress + 2, 4);
    SysSockInetNtoa(&ip, t.ip, sizeof(t.ip));
    t.port = (address.byAddress[0] << 8) | address.byAddress[1];
    return t;
}

BlkDrvAddress AddressOf(RTS_UI16 portNetworkOrder, RTS_UI32 ipNetworkOrder) {
    BlkDrvAddress a{};
    a.ulLength = BLKDRVTCP_ADDRESS_LEN;
    memcpy(a.byAddress, &portNetworkOrder, 2);
    memcpy(a.byAddress + 2, &ipNetworkOrder, 4);
    return a;
}

bool SameAddress(const BlkDrvAddress& a, const BlkDrvAddress& b) {
    return a.ulLength == b.ulLength && a.ulLength <= MAX_BLKDRV_ADDRESS_LEN &&
           memcmp(a.byAddress, b.byAddress, a.ulLength) == 0;
}

}  // namespace blkdrvtcp

using namespace blkdrvtcp;

RTS_RESULT BlkDrvTcpSend(RTS_UI32 hInterface, BlkDrvAddress receiver, DataUnit block) {
    if (hInterface != BLKDRVTCP_INTERFACE_HANDLE ||
        (receiver.ulLength != 0 && receiver.ulLength != BLKDRVTCP_ADDRESS_LEN)) {
        return ERR_PARAMETER;
    }
    // One block per frame: anything larger would not fit the frame buffer.
    if (block.ulCount > ROUTER_MAX_BLOCK_SIZE || (block.ulCount > 0 && block.pData == nullptr)) return ERR_PARAMETER;
    bool everyone = true;
    for (RTS_UI32 i = 0; i < receiver.ulLength; ++i) everyone = everyone && receiver.byAddress[i] == 0xFF;
    if (everyone) return ERR_OK;  // TCP has no broadcast
    if (g.hPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    {
        PoolLock lock;
        for (Connection* c : Connections()) {
            if (!SameAddress(c->peer, receiver)) continue;
            if (c->ulState == TCPCONN_CONNECTING) return ERR_NO_BUFFER;
            if (!IsOpen(c)) continue;
            // The task's own answers collect behind each other and leave at the end of its pass.
            const bool deferred = SendsDeferred();
            if (c->iSendOffset >= 0 && !(deferred && FrameFits(c, block))) {
                const RTS_RESULT result = SendStep(c);
                if (c->iSendOffset >= 0) return result == ERR_FAILED ? ERR_FAILED : ERR_NO_BUFFER;
            }
            PutFrame(c, block);
            c->ulLastSend = SysTimeGetMs();
            // A long run of frames leaves in parts, so that the peer can answer the first part
            // while the rest is made.
            if (deferred && ++c->ulDeferredFrames < kDeferredFramesPerSend) return ERR_OK;
            c->ulDeferredFrames = 0;
            const RTS_RESULT sent = SendStep(c);
            return deferred && sent == ERR_NO_BUFFER ? ERR_OK : sent;
        }
        if (g.bServer && RecentlyClosed(receiver)) return ERR_FAILED;
    }
    if (!g.bClient) return ERR_FAILED;
    const RTS_RESULT result = OpenClientConnection(receiver, block);
    return (result == ERR_OK || result == ERR_NO_BUFFER || result == ERR_SOCK_WOULDBLOCK) ? ERR_OK : ERR_FAILED;
}

namespace {

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {RTS_EXPORT_END};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpBlkDrvTcp; }

}  // namespace

extern "C" RTS_RESULT CmpBlkDrvTcp__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, blkdrvtcp::s_cm,
                               {CMPID_CmpBlkDrvTcp, ExportFunctions, GetVersion, blkdrvtcp::HookFunction});
}
