// The task "BlkDrvTcp": accepting, completing connects, checking connections and receiving
// frames, which it hands to the router. Each pass waits once for every socket (connections,
// the listening socket, connects under way), reads each readable connection once into its
// buffer, and hands on the complete frames one connection after the other.
#include "CmpBlkDrvTcpInternal.h"

#include "CmpLogItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace blkdrvtcp {

namespace {

RTS_UI32 ReadLe32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | (static_cast<RTS_UI32>(p[1]) << 8) | (static_cast<RTS_UI32>(p[2]) << 16) |
           (static_cast<RTS_UI32>(p[3]) << 24);
}

void Close(Connection* c) { c->ulState |= TCPCONN_CLOSE; }

// A station at the far end of a connection is always seen under the address of that
// connection, and a block for the device under any other TCP address still reaches it. The
// sender is put in whatever the receiver (a broadcast of the name service has none), so that
// an answer goes back through the connection and never to a station the peer named. An
// absolute sender too short to hold the connection's address cannot be the peer's own (a TCP
// station's address has three words, a station behind it more): it could not be answered
// through the connection, and would let one connection pass for any number of stations (each
// holding channels of its own); such a block is not delivered (false). A relative block names
// no station of the connection's net (its sender is the path from the station both addresses
// share, as long as the receiver climbs): it goes to the router as it is, which takes it in or
// routes it by its own rules.
bool RewriteAddresses(const Connection* c, RTS_UI8* block, RTS_UI32 blockSize) {
    PeerAddress receiver{}, sender{};
    if (RouterGetBlkAddresses(block, blockSize, &receiver, &sender, nullptr) != ERR_OK) return true;
    if (sender.addressType != ADDRTYPE_ABSOLUTE) return true;
    if (sender.ulLength * 2 < c->peer.ulLength) {
        LogAddRepeating(STD_LOGGER, c->peer.byAddress, c->peer.ulLength, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_PARAMETER, 35,
                        "Block dropped: its sender address is shorter than the connection's address");
        return false;
    }
    memcpy(sender.pAddress, c->peer.byAddress, c->peer.ulLength);
    if (receiver.ulLength * 2 >= g.own.ulLength) memcpy(receiver.pAddress, g.own.byAddress, g.own.ulLength);
    return true;
}

// What one read from a connection brought.
enum class Read { Nothing, Bytes, Closed };

// Reads what the connection has, in one call, behind the bytes it holds already (pool lock
// held). Frames handed on leave room at the front: what is left of the buffer moves there.
Read Fill(Connection* c) {
    if (c->ulReceiveStart > 0) {
        const RTS_UI32 rest = c->ulReceiveEnd - c->ulReceiveStart;
        if (rest > 0) memmove(c->receiveBuffer, c->receiveBuffer + c->ulReceiveStart, rest);
        c->ulReceiveStart = 0;
        c->ulReceiveEnd = rest;
    }
    const RTS_UI32 room = kReceiveBufferSize - c->ulReceiveEnd;
    // Full of frames still to hand on: the next pass reads on.
    if (room == 0) return Read::Nothing;
    RTS_RESULT result = ERR_OK;
    const RTS_I32 got = SysSockRecv(c->hSocket, reinterpret_cast<char*>(c->receiveBuffer) + c->ulReceiveEnd,
                                    static_cast<RTS_I32>(room), 0, &result);
    if (result == ERR_OK && got > 0) {
        c->ulReceiveEnd += static_cast<RTS_UI32>(got);
        return Read::Bytes;
    }
    if (result == ERR_SOCK_WOULDBLOCK) return Read::Nothing;
    Close(c);
    // Readable without a byte, or reset: the peer has gone. Whatever part of a frame it left
    // is dropped with the connection.
    if (result == ERR_SOCK_CLOSED) {
        LogAddRepeating(STD_LOGGER, c->peer.byAddress, c->peer.ulLength, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_OK, 33,
                        "Connection closed by peer");
    } else {
        LogAddRepeating(STD_LOGGER, c->peer.byAddress, c->peer.ulLength, CMPID_CmpBlkDrvTcp, LOG_DEBUG, result, 20,
                        "Receive failed, <expected length>%d</expected length>, <length>%d</length>, <result>%d</result>",
                        static_cast<int>(room), static_cast<int>(got), static_cast<int>(result));
    }
    return Read::Closed;
}

// A header that no frame can have.
bool HeaderBroken(const Connection* c) {
    const RTS_UI8* frame = c->receiveBuffer + c->ulReceiveStart;
    const RTS_UI32 length = ReadLe32(frame + 4);
    // A frame must carry a block: one of just the header, or a length below it, is refused.
    return ReadLe32(frame) != BLKDRVTCP_MAGIC || length > BLKDRVTCP_MAX_FRAME || length <= BLKDRVTCP_HEADER_SIZE;
}

// Closes the connection for the broken header at the front of its buffer (pool lock held).
void RefuseHeader(Connection* c) {
    const RTS_UI8* frame = c->receiveBuffer + c->ulReceiveStart;
    const RTS_UI32 magic = ReadLe32(frame);
    const RTS_UI32 length = ReadLe32(frame + 4);
    if (magic != BLKDRVTCP_MAGIC) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED, 21,
               "Check of MagicTag failed, received tag: <tag>0x%08lX</tag>, synchronisation lost",
               static_cast<unsigned long>(magic));
    }
    if (length > BLKDRVTCP_MAX_FRAME || length <= BLKDRVTCP_HEADER_SIZE) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_DEBUG, ERR_FAILED, 24,
               "Invalid receive message length: <length>%ld</length>", static_cast<long>(length));
    }
    Close(c);
}

// What lies at the front of a connection's buffer (pool lock held).
enum class Front { Incomplete, Frame, Broken };
Front FrontOf(const Connection* c, RTS_UI32* pLength) {
    const RTS_UI32 held = c->ulReceiveEnd - c->ulReceiveStart;
    if (held < BLKDRVTCP_HEADER_SIZE) return Front::Incomplete;
    if (HeaderBroken(c)) return Front::Broken;
    *pLength = ReadLe32(c->receiveBuffer + c->ulReceiveStart + 4);
    return held >= *pLength ? Front::Frame : Front::Incomplete;
}

// Where the next round of service starts: at the connection after the one served last.
RTS_UI32 FirstToServe() {
    const std::span<Connection* const> all = Connections();
    for (RTS_UI32 i = 0; i < all.size(); ++i) {
        if (all[i] == g.pLastServed) return (i + 1) % static_cast<RTS_UI32>(all.size());
    }
    return 0;
}

// A complete frame taken out of a connection's buffer, to be handed on.
struct TakenFrame {
    BlkDrvAddress peer;
    DataUnit block;
};

// Takes up to `most` complete frames out of the connections, one connection after the other and
// one frame of each per round (pool lock held). The frames stay where they are in the buffers
// until the next read, which only this task makes. A header that no frame can have closes its
// connection as soon as its 8 bytes are there, but only once the frames in front of it have been
// handed on, so that their handling still finds the connection open: behind frames taken now it
// waits for the next call.
RTS_UI32 TakeFrames(TakenFrame* taken, RTS_UI32 most, RTS_UI32 now) {
    const std::span<Connection* const> all = Connections();
    const RTS_UI32 n = static_cast<RTS_UI32>(all.size());
    bool takenFrom[BLKDRVTCP_MAX_CONNECTIONS] = {};
    RTS_UI32 count = 0;
    bool any = n > 0;
    const RTS_UI32 first = n > 0 ? FirstToServe() : 0;
    while (any && count < most) {
        any = false;
        for (RTS_UI32 k = 0; k < n && count < most; ++k) {
            const RTS_UI32 i = (first + k) % n;
            Connection* c = all[i];
            if (!IsOpen(c)) continue;
            RTS_UI32 length = 0;
            const Front front = FrontOf(c, &length);
            if (front == Front::Broken && !takenFrom[i]) RefuseHeader(c);
            if (front != Front::Frame) continue;
            RTS_UI8* frame = c->receiveBuffer + c->ulReceiveStart;
            c->ulReceiveStart += length;
            c->ulLastReceive = now;
            if (!RewriteAddresses(c, frame + BLKDRVTCP_HEADER_SIZE, length - BLKDRVTCP_HEADER_SIZE)) continue;
            taken[count++] = TakenFrame{c->peer, DataUnit{frame + BLKDRVTCP_HEADER_SIZE, length - BLKDRVTCP_HEADER_SIZE}};
            takenFrom[i] = true;
            g.pLastServed = c;
            any = true;
        }
    }
    return count;
}

// The task's pause after a pass.
enum class Pause { None, AfterBurst, NothingDone, Idle, WaitFailed };

Pause PauseAfter(RTS_UI32 pass) {
    switch (pass) {
        case kPassBurst: return Pause::AfterBurst;
        case kPassNothing: return Pause::NothingDone;
        case kPassIdle: return Pause::Idle;
        case kPassWaitFailed: return Pause::WaitFailed;
        default: return Pause::None;
    }
}

RTS_UI32 TaskBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    while (!p->exitRequest) {
        switch (PauseAfter(TaskPass(100))) {
            case Pause::AfterBurst: SysTaskWaitSleep(RTS_INVALID_HANDLE, 1); break;
            case Pause::NothingDone: SysTaskWaitSleep(RTS_INVALID_HANDLE, 5); break;
            case Pause::Idle:
                // Nothing to wait for until a sender opens a connection, which wakes the task.
                if (g.hWake == RTS_INVALID_HANDLE || SysEventWait(g.hWake, 100) == ERR_FAILED) {
                    SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
                }
                break;
            case Pause::WaitFailed: SysTaskWaitSleep(RTS_INVALID_HANDLE, 20); break;
            case Pause::None: break;
        }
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

bool HasFrame(const Connection* c) {
    RTS_UI32 length = 0;
    return IsOpen(c) && FrontOf(c, &length) != Front::Incomplete;
}

RTS_UI32 ReceiveFrames(SysSockFdSet* pReadSet) {
    bool progress = false;
    {
        PoolLock lock;
        for (Connection* c : Connections()) {
            if (IsOpen(c) && SysSockFdIsset(c->hSocket, pReadSet) != 0 && Fill(c) != Read::Nothing) progress = true;
        }
    }
    const RTS_UI32 now = SysTimeGetMs();
    TakenFrame taken[kMaxFramesPerReceive];
    RTS_UI32 delivered = 0;
    DeferSends(true);
    while (delivered < kMaxFramesPerReceive) {
        RTS_UI32 count = 0;
        {
            PoolLock lock;
            count = TakeFrames(taken, kMaxFramesPerReceive - delivered, now);
        }
        if (count == 0) break;
        // Without the pool lock: the router may send through us from this thread. What the
        // first half of a larger batch brought about (its acknowledgements) leaves at once, so
        // that the peer sends on while the second half is handled.
        for (RTS_UI32 i = 0; i < count; ++i) {
            if (count >= kEarlyFlushFrames && i == count / 2) SendDeferred();
            RouterHandleData(g.hInterface, taken[i].peer, taken[i].block);
        }
        delivered += count;
    }
    DeferSends(false);
    if (delivered > 0) SendDeferred();
    if (delivered >= kMaxFramesPerReceive) return kPassBurst;
    return delivered > 0 || progress ? kPassDelivered : kPassNothing;
}

RTS_UI32 TaskPass(RTS_UI32 waitMs) {
    RetryListen();
    CheckConnections();
    CompleteConnects();
    // One wait for all: the connections' data, the listening socket's new connections and the
    // end of connects under way.
    SysSockFdSet readSet, writeSet, errorSet;
    SysSockFdZero(&readSet);
    SysSockFdZero(&writeSet);
    SysSockFdZero(&errorSet);
    bool pending = false;
    {
        PoolLock lock;
        for (Connection* c : Connections()) {
            if (IsOpen(c)) {
                SysSockFdInit(c->hSocket, &readSet);
                pending = pending || HasFrame(c);
            } else if (c->ulState == TCPCONN_CONNECTING) {
                SysSockFdInit(c->hSocket, &writeSet);
                SysSockFdInit(c->hSocket, &errorSet);
            }
        }
    }
    const bool listening = g.hListen != RTS_INVALID_HANDLE;
    if (listening) SysSockFdInit(g.hListen, &readSet);
    if (readSet.fd_count == 0 && writeSet.fd_count == 0) return kPassIdle;
    // Frames still held from the last pass are handed on without waiting.
    const RTS_UI32 ms = pending ? 0 : waitMs;
    SysSockTimeout timeout{static_cast<RTS_I32>(ms / 1000), static_cast<RTS_I32>((ms % 1000) * 1000)};
    RTS_I32 ready = 0;
    const RTS_RESULT result = SysSockSelect(SOCKET_FD_SETSIZE, &readSet, writeSet.fd_count > 0 ? &writeSet : nullptr,
                                            errorSet.fd_count > 0 ? &errorSet : nullptr, &timeout, &ready);
    if (result == ERR_SOCK_TIMEDOUT) {
        if (!pending) return kPassQuiet;
        SysSockFdZero(&readSet);
    } else if (result != ERR_OK) {
        if (g.ulSelectFailures < kSelectFailuresLogged) {
            ++g.ulSelectFailures;
            LogAdd(STD_LOGGER, CMPID_CmpBlkDrvTcp, LOG_WARNING, result, 23,
                   "CAL_SysSockSelect failed, this may decrease the communication performance");
        }
        return kPassWaitFailed;
    }
    bool accepted = false;
    if (listening && SysSockFdIsset(g.hListen, &readSet) != 0) {
        AcceptConnection();
        accepted = true;
    }
    const RTS_UI32 outcome = ReceiveFrames(&readSet);
    return outcome == kPassNothing && (accepted || writeSet.fd_count > 0 || errorSet.fd_count > 0) ? kPassDelivered
                                                                                                  : outcome;
}

}  // namespace blkdrvtcp
