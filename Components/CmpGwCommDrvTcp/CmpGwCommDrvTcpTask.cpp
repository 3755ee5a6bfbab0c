// The task of the gateway's TCP comm driver: one wait on every connection the gateway asked it
// to watch and on the signalling connection through which other threads wake it, and the
// reports of ready connections to the gateway. The signalling pair is made at every start on
// a port the system chooses on 127.0.0.1; its sender proves itself with a key drawn then.
#include "CmpGwCommDrvTcpInternal.h"

#include "CmpGatewayItf.h"
#include "CmpLogItf.h"
#include "PalRandom.h"
#include "SysTaskStop.h"

#include <cstring>

namespace gwtcp {

namespace {

inline constexpr RTS_UI32 kLoopback = 0x7F000001u;
inline constexpr RTS_I32 kKeyWaitMs = 2000;
inline constexpr RTS_I32 kSignalBytesPerRead = 10;

void LogError(const char* text, RTS_RESULT result = ERR_FAILED) {
    LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_ERROR, result, 0, "%s", text);
}

SysSockAddr LoopbackAddress(RTS_UI16 port) {
    SysSockAddr address{};
    address.sin_family = SOCKET_AF_INET;
    address.sin_port = SysSockHtons(port);
    address.sin_addr = SysSockHtonl(kLoopback);
    return address;
}

void MakeNonBlocking(SysSockHandle h) {
    RTS_I32 on = 1;
    SysSockIoctl(h, SOCKET_FIONBIO, &on);
}

// The signalling connection: the first one that presents the key. Invalid when the listener
// fails (the task then ends).
SysSockHandle AcceptSignalling(SysTaskEntryParam* p) {
    SysSockHandle listener = RTS_INVALID_HANDLE;
    {
        Lock lock;
        listener = g.hSignalListener;
    }
    for (;;) {
        SysSockAddr peer{};
        RTS_I32 size = sizeof(peer);
        RTS_RESULT result = ERR_FAILED;
        const SysSockHandle h = p->exitRequest != 0 ? RTS_INVALID_HANDLE : SysSockAccept(listener, &peer, &size, &result);
        if (h == RTS_INVALID_HANDLE) {
            if (p->exitRequest == 0) LogError("CommDrvTcp: Accept for signaling socket failed with error", result);
            break;
        }
        // A connection that never sends its key must not hold the task.
        RTS_I32 wait = kKeyWaitMs;
        SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_RCVTIMEO, reinterpret_cast<char*>(&wait), sizeof(wait));
        RTS_UI8 key[GWCOMMDRVTCP_KEY_SIZE] = {};
        RTS_UI32 got = 0;
        while (got < sizeof(key)) {
            const RTS_I32 n = SysSockRecv(h, reinterpret_cast<char*>(key) + got, static_cast<RTS_I32>(sizeof(key) - got),
                                          0, &result);
            if (result != ERR_OK || n <= 0) break;
            got += static_cast<RTS_UI32>(n);
        }
        if (got == sizeof(key) && memcmp(key, g.key, sizeof(key)) == 0) {
            Lock lock;
            SysSockClose(listener);
            g.hSignalListener = RTS_INVALID_HANDLE;
            MakeNonBlocking(h);
            return h;
        }
        SysSockClose(h);
    }
    Lock lock;
    SysSockClose(listener);
    g.hSignalListener = RTS_INVALID_HANDLE;
    return RTS_INVALID_HANDLE;
}

// Reports every watched connection that is ready and drops it from its watch list (busy, so
// that nobody else touches the lists meanwhile).
void ReportReady(ConnList& watch, SysSockFdSet* pSet, RTS_UI32 ready) {
    for (RTS_UI32 i = watch.count(); i-- > 0;) {
        const SysSockHandle h = watch[i];
        if (SysSockFdIsset(h, pSet) == 0) continue;
        GWConnectionReady(g.ulDriverId, ConnOf(h), ready);
        watch.RemoveAt(i);
    }
}

// What other threads asked for while the task was busy joins the watch lists; connections to
// be closed are closed here.
void Merge() {
    Lock lock;
    for (RTS_UI32 i = 0; i < g.pendingRead.count(); ++i) g.readWatch.Add(g.pendingRead[i]);
    for (RTS_UI32 i = 0; i < g.pendingWrite.count(); ++i) g.writeWatch.Add(g.pendingWrite[i]);
    g.pendingRead.Clear();
    g.pendingWrite.Clear();
    for (RTS_UI32 i = 0; i < g.pendingDisconnect.count(); ++i) {
        const SysSockHandle h = g.pendingDisconnect[i];
        g.readWatch.Remove(h);
        g.writeWatch.Remove(h);
        if (g.all.Contains(h)) {
            g.all.Remove(h);
            SysSockClose(h);
        }
    }
    g.pendingDisconnect.Clear();
    g.bBusy = false;
}

RTS_UI32 TaskBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    const SysSockHandle signal = AcceptSignalling(p);
    if (signal == RTS_INVALID_HANDLE) {
        SysTaskLeave(p->hTask);
        SysTaskEnd(p->hTask, 1);
        return 1;
    }
    while (p->exitRequest == 0) {
        SysSockFdSet readSet, writeSet;
        SysSockFdZero(&readSet);
        SysSockFdZero(&writeSet);
        SysSockFdInit(signal, &readSet);
        // Beyond what one set holds, connections are served by the gateway's comm cycle alone.
        for (RTS_UI32 i = 0; i < g.readWatch.count() && readSet.fd_count < SOCKET_FD_SETSIZE; ++i) {
            SysSockFdInit(g.readWatch[i], &readSet);
        }
        for (RTS_UI32 i = 0; i < g.writeWatch.count() && writeSet.fd_count < SOCKET_FD_SETSIZE; ++i) {
            SysSockFdInit(g.writeWatch[i], &writeSet);
        }
        RTS_I32 ready = 0;
        if (SysSockSelect(SOCKET_FD_SETSIZE, &readSet, writeSet.fd_count > 0 ? &writeSet : nullptr, nullptr, nullptr,
                          &ready) != ERR_OK) {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
            continue;
        }
        {
            Lock lock;
            g.bBusy = true;
        }
        ReportReady(g.readWatch, &readSet, GW_CONNECTION_READY_RECEIVE);
        ReportReady(g.writeWatch, &writeSet, GW_CONNECTION_READY_SEND);
        bool senderGone = false;
        if (SysSockFdIsset(signal, &readSet) != 0) {
            char ignored[kSignalBytesPerRead];
            RTS_RESULT result = ERR_FAILED;
            SysSockRecv(signal, ignored, sizeof(ignored), 0, &result);
            senderGone = result != ERR_OK && result != ERR_SOCK_WOULDBLOCK;
        }
        Merge();
        if (senderGone) break;
    }
    SysSockClose(signal);
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

RTS_RESULT OnException(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP, RTS_UINTPTR ulSP) {
    const char* name = SysTaskGetName(hTask, nullptr);
    LogAdd(STD_LOGGER, CMPID_CmpGwCommDrvTcp, LOG_EXCEPTION, ulCode, 0,
           "*EXCEPTION* <task>%s</task> <IP>0x%lx</IP> <BP>0x%lx</BP> <SP>0x%lx</SP>", name != nullptr ? name : "",
           static_cast<unsigned long>(ulIP), static_cast<unsigned long>(ulBP), static_cast<unsigned long>(ulSP));
    return ERR_OK;
}

SysSockHandle NewTcpSocket() {
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
    if (h == RTS_INVALID_HANDLE) {
        LogError("CommDrvTCP: Could not create the signaling socket", result);
        return h;
    }
    RTS_I32 on = 1;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    return h;
}

// The listener the task accepts its signalling connection from; its port.
bool OpenSignalListener(RTS_UI16* pPort) {
    const SysSockHandle h = NewTcpSocket();
    if (h == RTS_INVALID_HANDLE) return false;
    SysSockAddr address = LoopbackAddress(0);
    if (SysSockBind(h, &address, sizeof(address)) != ERR_OK) {
        LogError("CommDrvTCP: 'Bind' failed on signaling socket");
        SysSockClose(h);
        return false;
    }
    RTS_I32 size = sizeof(address);
    if (SysSockListen(h, 5) != ERR_OK || SysSockGetSockName(h, &address, &size) != ERR_OK) {
        LogError("CommDrvTCP: 'Listen' failed on signaling socket");
        SysSockClose(h);
        return false;
    }
    *pPort = SysSockNtohs(address.sin_port);
    Lock lock;
    g.hSignalListener = h;
    return true;
}

// The sender: connected to the task's listener, the key sent.
SysSockHandle ConnectSignalSender(RTS_UI16 port) {
    const SysSockHandle h = NewTcpSocket();
    if (h == RTS_INVALID_HANDLE) return h;
    SysSockAddr address = LoopbackAddress(port);
    const RTS_RESULT connected = SysSockConnect(h, &address, sizeof(address));
    if (connected != ERR_OK) {
        LogError("CommDrvTCP: Connect to signaling socket failed with error", connected);
        SysSockClose(h);
        return RTS_INVALID_HANDLE;
    }
    RTS_UI32 sent = 0;
    while (sent < GWCOMMDRVTCP_KEY_SIZE) {
        RTS_RESULT result = ERR_FAILED;
        const RTS_I32 n = SysSockSend(h, reinterpret_cast<const char*>(g.key) + sent,
                                      static_cast<RTS_I32>(GWCOMMDRVTCP_KEY_SIZE - sent), 0, &result);
        if (result != ERR_OK || n <= 0) {
            LogError("CommDrvTCP: Could not send the magic string", result);
            SysSockClose(h);
            return RTS_INVALID_HANDLE;
        }
        sent += static_cast<RTS_UI32>(n);
    }
    MakeNonBlocking(h);
    return h;
}

}  // namespace

RTS_RESULT StartTask() {
    if (!pal::RandomBytes(g.key, sizeof(g.key))) {
        LogError("CommDrvTCP: Could not create the signaling socket");
        return ERR_FAILED;
    }
    RTS_UI16 port = 0;
    if (!OpenSignalListener(&port)) return ERR_FAILED;
    RTS_RESULT result = ERR_FAILED;
    const SysTaskHandle task = SysTaskCreate2(GWCOMMDRVTCP_TASK_NAME, GWCOMMDRVTCP_TASK_GROUP, TaskBody, nullptr,
                                              GWCOMMDRVTCP_TASK_PRIORITY, 0, 0, OnException, &result);
    if (task == RTS_INVALID_HANDLE) {
        LogError("CommDrvTCP: Could not create the listening thread", result);
        Lock lock;
        SysSockClose(g.hSignalListener);
        g.hSignalListener = RTS_INVALID_HANDLE;
        return result != ERR_OK ? result : ERR_FAILED;
    }
    g.hTask = task;
    SysTaskResume(task);
    const SysSockHandle sender = ConnectSignalSender(port);
    Lock lock;
    if (sender == RTS_INVALID_HANDLE) {
        // The task's accept fails and ends it; clients are served by the comm cycle alone.
        if (g.hSignalListener != RTS_INVALID_HANDLE) SysSockShutdown(g.hSignalListener, SOCKET_SD_BOTH);
        return ERR_FAILED;
    }
    g.hSignalSender = sender;
    return ERR_OK;
}

bool StopTask() {
    const SysTaskHandle task = g.hTask.exchange(RTS_INVALID_HANDLE);
    if (task == RTS_INVALID_HANDLE) return true;
    SysTaskSetExit(task);
    {
        Lock lock;
        Signal(GWCOMMDRVTCP_SIGNAL_EXIT);
        // A task still waiting for its signalling connection gets out of its accept.
        if (g.hSignalListener != RTS_INVALID_HANDLE) SysSockShutdown(g.hSignalListener, SOCKET_SD_BOTH);
    }
    return SysTaskExitStopped(SysTaskExit(task, GWCOMMDRVTCP_STOP_WAIT_MS), CMPID_CmpGwCommDrvTcp,
                              "the connections and sockets");
}

}  // namespace gwtcp
