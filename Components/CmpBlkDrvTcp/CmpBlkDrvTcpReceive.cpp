// The task "BlkDrvTcp": accepting, completing connects, checking connections and receiving
// frames, which it hands to the router.
#include "CmpBlkDrvTcpInternal.h"

#include "CmpLogItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <cstring>

namespace blkdrvtcp {

namespace {

RTS_UI32 ReadLe32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | (static_cast<RTS_UI32>(p[1]) << 8) | (static_cast<RTS_UI32>(p[2]) << 16) |
           (static_cast<RTS_UI32>(p[3]) << 24);
}

RTS_I32 Readable(Connection* c, RTS_RESULT* pResult) {
    RTS_I32 count = 0;
    *pResult = SysSockIoctl(c->hSocket, SOCKET_FIONREAD, &count);
    return count < 0 ? 0 : count;
}

void Close(Connection* c) { c->ulState |= TCPCONN_CLOSE; }

// A station at the far end of a connection is always seen under the address of that
// connection, and a block for the device under any other TCP address still reaches it.
void RewriteAddresses(Connection* c, RTS_UI32 blockSize) {
    PeerAddress receiver{}, sender{};
    RTS_UI8* block = c->receiveFrame + BLKDRVTCP_HEADER_SIZE;
    if (RouterGetBlkAddresses(block, blockSize, &receiver, &sender, nullptr) != ERR_OK) return;
    if (receiver.ulLength * 2 < g.own.ulLength || sender.ulLength * 2 < c->peer.ulLength) return;
    memcpy(receiver.pAddress, g.own.byAddress, g.own.ulLength);
    memcpy(sender.pAddress, c->peer.byAddress, c->peer.ulLength);
}

// Reads what the connection has of its current frame; true when the frame is complete.
bool ReadFrom(Connection* c, bool* pGotBytes) {
    RTS_RESULT result = ERR_OK;
    if (c->ulReceived < BLKDRVTCP_HEADER_SIZE) {
        const RTS_I32 readable = Readable(c, &result);
        if (result != ERR_OK) {
            LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED, 19, "Get number of received header bytes failed");
            Close(c);
            return false;
        }
        const RTS_I32 wanted = static_cast<RTS_I32>(BLKDRVTCP_HEADER_SIZE - c->ulReceived);
        const RTS_I32 count = std::min(readable, wanted);
        if (count <= 0) return false;
        const RTS_I32 got = SysSockRecv(c->hSocket, reinterpret_cast<char*>(c->receiveFrame) + c->ulReceived, count, 0,
                                        &result);
        if (result != ERR_OK) {
            if (result != ERR_SOCK_WOULDBLOCK) {
                Close(c);
                if (!(result == ERR_SOCK_CLOSED && got <= 0)) {
                    LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, result, 20,
                           "Receive of header failed, <expected length>%d</expected length>, <length>%d</length>, "
                           "<result>%d</result>",
                           static_cast<int>(count), static_cast<int>(got), static_cast<int>(result));
                }
            }
            return false;
        }
        if (got > 0) {
            c->ulReceived += static_cast<RTS_UI32>(got);
            *pGotBytes = true;
        }
        if (c->ulReceived < BLKDRVTCP_HEADER_SIZE) return false;
        const RTS_UI32 magic = ReadLe32(c->receiveFrame);
        const RTS_UI32 length = ReadLe32(c->receiveFrame + 4);
        if (magic != BLKDRVTCP_MAGIC) {
            LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED, 21,
                   "Check of MagicTag failed, received tag: <tag>0x%08lX</tag>, synchronisation lost",
                   static_cast<unsigned long>(magic));
            Close(c);
        }
        // A frame must carry a block: a shorter length would leave a negative number of bytes
        // to read, one of just the header would never complete.
        if (length > BLKDRVTCP_MAX_FRAME || length <= BLKDRVTCP_HEADER_SIZE) {
            LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED, 24,
                   "Invalid receive message length: <length>%ld</length>", static_cast<long>(length));
            Close(c);
        }
    }
    if (c->ulState & TCPCONN_CLOSE) return false;

    const RTS_UI32 length = ReadLe32(c->receiveFrame + 4);
    const RTS_I32 readable = Readable(c, &result);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED, 19, "Get number of received bytes failed");
        Close(c);
        return false;
    }
    const RTS_I32 missing = static_cast<RTS_I32>(length - c->ulReceived);
    const RTS_I32 count = std::min(readable, missing);
    if (count > 0) {
        const RTS_I32 got =
            SysSockRecv(c->hSocket, reinterpret_cast<char*>(c->receiveFrame) + c->ulReceived, count, 0, &result);
        if (result != ERR_OK) {
            if (result != ERR_SOCK_WOULDBLOCK) {
                Close(c);
                LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, result, 20,
                       "Receive failed, <expected length>%d</expected length>, <length>%d</length>, <result>%d</result>",
                       static_cast<int>(count), static_cast<int>(got), static_cast<int>(result));
            }
            return false;
        }
        if (got > 0) {
            c->ulReceived += static_cast<RTS_UI32>(got);
            *pGotBytes = true;
        }
    }
    if (c->ulReceived < length) return false;
    c->ulReceived = 0;
    c->ulLastReceive = SysTimeGetMs();
    RewriteAddresses(c, length - BLKDRVTCP_HEADER_SIZE);
    return true;
}

RTS_UI32 TaskBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    while (!p->exitRequest) {
        CheckConnections();
        CompleteConnects();
        AcceptConnection();
        SysSockFdSet readSet;
        SysSockFdZero(&readSet);
        {
            PoolLock lock;
            for (Connection* c = FirstConnection(); c != nullptr; c = NextConnection(c)) {
                if (IsOpen(c)) SysSockFdInit(c->hSocket, &readSet);
            }
        }
        if (readSet.fd_count == 0) {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
            continue;
        }
        SysSockTimeout timeout{0, 100000};
        RTS_I32 ready = 0;
        const RTS_RESULT result = SysSockSelect(SOCKET_FD_SETSIZE, &readSet, nullptr, nullptr, &timeout, &ready);
        if (result == ERR_SOCK_TIMEDOUT) continue;
        if (result != ERR_OK) {
            if (g.ulSelectFailures < kSelectFailuresLogged) {
                ++g.ulSelectFailures;
                LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_WARNING, result, 23,
                       "CAL_SysSockSelect failed, this may decrease the communication performance");
            }
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 20);
            continue;
        }
        const RTS_UI32 outcome = ReceiveFrames(&readSet);
        if (outcome == 10) SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
        else if (outcome == 1) SysTaskWaitSleep(RTS_INVALID_HANDLE, 5);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

RTS_RESULT OnException(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP, RTS_UINTPTR ulSP) {
    const char* name = SysTaskGetName(hTask, nullptr);
    LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_EXCEPTION, ulCode, 1,
           "*EXCEPTION* <task>%s</task> <IP>0x%lx</IP> <BP>0x%lx</BP> <SP>0x%lx</SP>", name != nullptr ? name : "",
           static_cast<unsigned long>(ulIP), static_cast<unsigned long>(ulBP), static_cast<unsigned long>(ulSP));
    // The communication goes on in a fresh task.
    StartTask();
    return ERR_OK;
}

}  // namespace

RTS_RESULT StartTask() {
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle task = SysTaskCreate2(BLKDRVTCP_TASK_NAME, BLKDRVTCP_TASK_GROUP, TaskBody, nullptr,
                                        BLKDRVTCP_TASK_PRIORITY, 0, 0, OnException, &result);
    if (task == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    g.hTask = task;
    return SysTaskResume(task);
}

RTS_UI32 ReceiveFrames(SysSockFdSet* pReadSet) {
    RTS_UI32 delivered = 0;
    bool firstPass = true;
    bool complete = false;
    do {
        complete = false;
        BlkDrvAddress peer{};
        DataUnit block{};
        {
            PoolLock lock;
            for (Connection* c = FirstConnection(); c != nullptr && !complete; c = NextConnection(c)) {
                if (!IsOpen(c)) continue;
                bool gotBytes = false;
                complete = ReadFrom(c, &gotBytes);
                // Readable without a byte: the peer has closed. Only connections this pass
                // reached count; the walk stops at a complete frame.
                if (firstPass && !gotBytes && (c->ulState & TCPCONN_CLOSE) == 0 &&
                    SysSockFdIsset(c->hSocket, pReadSet) != 0) {
                    Close(c);
                    LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 33, "Connection closed by peer");
                }
                if (complete) {
                    peer = c->peer;
                    block = DataUnit{c->receiveFrame + BLKDRVTCP_HEADER_SIZE,
                                     ReadLe32(c->receiveFrame + 4) - BLKDRVTCP_HEADER_SIZE};
                }
            }
        }
        if (complete) {
            // Without the pool lock: the router may send through us from this thread.
            RouterHandleData(g.hInterface, peer, block);
            ++delivered;
        }
        firstPass = false;
    } while (complete && delivered < kMaxFramesPerReceive);
    if (delivered == 0) return 1;
    return delivered >= kMaxFramesPerReceive ? 10 : 0;
}

}  // namespace blkdrvtcp
