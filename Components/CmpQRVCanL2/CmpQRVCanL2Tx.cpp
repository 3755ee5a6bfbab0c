// CmpQRVCanL2: writing and the transmit loop, what the driver hands back (received frames and
// acknowledgements), counters, bus alarm, CiA state and the services.
#include "CmpQRVCanL2Private.h"

#include "CmpQRVMemBlockManItf.h"

#include <cstring>

namespace cl2 {

namespace {

// Bits 4 to 6 of LenPrio hold the priority, next to the low four bits that CL2_Write preserves and
// its flag in bit 7. Example: 0xD8 shifted right by 4 is 0x0D, and masked with 0x07 gives priority
// 5.
RTS_UI8 PriorityOf(const CL2_Message* m) { return static_cast<RTS_UI8>((m->LenPrio >> 4) & 0x07); }

// Priority 0 goes ahead of everything, p behind what waits at p (queue p-1; queue 0 first).
QRV_RESULT Enqueue(NetState& n, CL2_Message* m, RTS_UI8 priority) {
    // Priority 0 needs its own branch, because 0 - 1 cast to RTS_UI8 would become 255.
    return MBM_MsgSend(m, priority == 0 ? MBM_PRIORITY_URGENT : static_cast<RTS_UI8>(priority - 1), n.TxQueue);
}

// The message admitted into the receive queue after the filters, with its event posted.
QRV_RESULT QueueReceived(NetState& n, CL2_Message* msg) {
    // Takes over msg in either case: if the queue refuses it, it is released here, so callers must
    // not touch it after a failure. The event is posted only once the message is in the queue.
    const QRV_RESULT r = MBM_MsgSend(msg, 0, n.RxQueue);
    if (r != 0) {
        MBM_MsgRelease(msg);
        return r;
    }
    PostIdEvent(n, msg);
    return 0;
}

// Common path of both acknowledgement entry points. The transmit loop runs first when asked for,
// and its result is reported only if there is no message to pass on.
QRV_RESULT Acknowledge(RTS_UI8 net, CL2_Message* msg, bool runLoop) {
    NetState* n = RegisteredNet(net);
    if (n == nullptr) return CL2_ERR_NET;
    QRV_RESULT loop = 0;
    if (runLoop) loop = TransmitLoop(*n, nullptr, 0);
    if (msg == nullptr) return loop;
    if (LiveMessage(msg) == nullptr) return CL2_ERR_MESSAGE;
    const bool ext = (msg->IdFlags & CL2_FLAG_EXT) != 0;
    // Extended frames have no per-id test here; they are kept as long as the net has at least one
    // receiver. Standard frames must pass TxFilter. A frame nobody wants is released and still
    // counts as success.
    if (ext ? n->ReceiverCount == 0 : !n->TxFilter.Test(msg->IdFlags)) {
        MBM_MsgRelease(msg);
        return 0;
    }
    // Tells an acknowledged transmission apart from a frame queued by CL2_MsgPutRQueue, which
    // shares the same receive queue.
    msg->IdFlags |= CL2_FLAG_TX;
    return QueueReceived(*n, msg);
}

}  // namespace

// Feeds the driver until it takes no more or TxQueue is empty, all under Sem. With written set, a
// nonzero result means the writer still owns that message; 0 means it was handed over or queued. A
// null written only works off what is already waiting.
QRV_RESULT TransmitLoop(NetState& n, CL2_Message* written, RTS_UI8 priority) {
    std::lock_guard guard(n.Sem);
    if (n.TxQueue == nullptr || n.Cmd.Send == nullptr) return written != nullptr ? CL2_ERR_DRIVER : 0;
    // Messages already waiting must not be overtaken, so the new one is queued by its priority and
    // nothing is sent in this call.
    if (written != nullptr && MBM_XChgMsgLeft(n.TxQueue, nullptr) != 0) return Enqueue(n, written, priority);
    CL2_Message* candidate = written;
    // Reached with an empty queue or without a written message; in the second case the head of the
    // queue is the first candidate.
    if (candidate == nullptr) candidate = static_cast<CL2_Message*>(MBM_MsgReceive(n.TxQueue, nullptr, nullptr));
    while (candidate != nullptr) {
        const bool isWritten = candidate == written;
        RTS_I16 error = 0;
        const RTS_UI8 taken = n.Cmd.Send(n.NetId, candidate, PriorityOf(candidate), &error);
        if (error != 0) {
            // The writer keeps its message; a queued one has no one else to go back to.
            if (isWritten) return error;
            MBM_MsgRelease(candidate);
        } else if (taken == 0) {
            // No error but nothing taken means the driver cannot accept a message now. The
            // candidate returns to the head of the queue, so with A before B waiting, a refused A
            // is still tried before B next time. The loop stops here and relies on a later call to
            // continue.
            const QRV_RESULT r = MBM_MsgSend(candidate, MBM_PRIORITY_URGENT, n.TxQueue);
            if (r != 0 && isWritten) return r;
            if (r != 0) MBM_MsgRelease(candidate);
            return 0;
        }
        // Once the written message is gone, the loop carries on with queued ones. Their errors end
        // in a release and do not change the result the writer gets.
        candidate = static_cast<CL2_Message*>(MBM_MsgReceive(n.TxQueue, nullptr, nullptr));
    }
    return 0;
}

}  // namespace cl2

using namespace cl2;

// Stamps priority and flag into the message and passes it to the transmit loop. On any error the
// caller keeps msg, though its LenPrio may already have been rewritten.
QRV_RESULT CL2_Write(CL2_Driver* hDriver, CL2_Message* msg, RTS_UI8 priority, RTS_UI8 flag) {
    QRV_RESULT result = 0;
    HandleCall call(hDriver, &result);
    NetState* n = call.Net();
    if (n == nullptr) return result;
    // Three bits hold the priority: 8 would read back as 0 and overwrite the flag bit.
    if (priority >= n->MaxPriority) return CL2_ERR_PRIORITY;
    if (LiveMessage(msg) == nullptr) return CL2_ERR_MESSAGE;
    // The low four bits stay and the upper four are replaced. Example: LenPrio 0x08 with priority
    // 3 and the flag set becomes 0x08 | 0x30 | 0x80 = 0xB8.
    msg->LenPrio = static_cast<RTS_UI8>((msg->LenPrio & 0x0F) | (priority << 4) | (flag ? 0x80 : 0));
    result = TransmitLoop(*n, msg, priority);
    // Writing also helps to empty the receive queue once it holds a quarter of this handle's pool
    // size: with PoolSize 100, from 25 messages on. It happens whatever the write returned, and
    // after TransmitLoop has released Sem.
    if (MBM_XChgMsgLeft(n->RxQueue, nullptr) >= call.Handle()->PoolSize / 4) Distribute(*n, false);
    return result;
}

// The checks up to LiveMessage leave msg alone when they fail. From the filter on it is consumed,
// whether it is filtered out, queued or refused by the queue.
QRV_RESULT CL2_MsgPutRQueue(RTS_UI8 net, CL2_Message* msg) {
    if (net >= CL2_NETS) return CL2_ERR_NET;
    if (msg == nullptr) return CL2_ERR_MESSAGE;
    NetState* n = RegisteredNet(net);
    if (n == nullptr) return CL2_ERR_NET;
    if (LiveMessage(msg) == nullptr) return CL2_ERR_MESSAGE;
    // Only standard frames are tested against RxFilter; extended ones go into the queue untested.
    // A filtered frame returns 0, since dropping it is no error for the driver.
    if ((msg->IdFlags & CL2_FLAG_EXT) == 0 && !n->RxFilter.Test(msg->IdFlags)) {
        MBM_MsgRelease(msg);
        return 0;
    }
    return QueueReceived(*n, msg);
}

// Runs the transmit loop on each call, then handles the message if there is one.
QRV_RESULT CL2_MsgSendAcknIRQ(RTS_UI8 net, CL2_Message* msg) { return Acknowledge(net, msg, true); }
// Runs the transmit loop only when called without a message; with one, it just files the
// acknowledgement.
QRV_RESULT CL2_MsgSendAcknNoIRQ(RTS_UI8 net, CL2_Message* msg) { return Acknowledge(net, msg, msg == nullptr); }

// --- counters ------------------------------------------------------------------------------------

namespace {
// Reads one counter under Sem through the getter passed in. A failed handle lookup gives 0, which
// looks like a genuine zero count, so callers have to consult pResult.
template <typename T, typename F>
T ReadCounter(CL2_Driver* h, QRV_RESULT* pResult, F get) {
    HandleCall call(h, pResult);
    NetState* n = call.Net();
    if (n == nullptr) return T{};
    std::lock_guard guard(n->Sem);
    return static_cast<T>(get(n->Counters));
}
using C = const CL2_NetCounters&;
}  // namespace

RTS_UI32 CL2_GetReceiveCounter(CL2_Driver* h, QRV_RESULT* r) { return ReadCounter<RTS_UI32>(h, r, [](C c) { return c.RxCount; }); }
RTS_UI32 CL2_GetTransmitCounter(CL2_Driver* h, QRV_RESULT* r) { return ReadCounter<RTS_UI32>(h, r, [](C c) { return c.TxCount; }); }
RTS_UI32 CL2_GetReceiveErrorCounter(CL2_Driver* h, QRV_RESULT* r) { return ReadCounter<RTS_UI32>(h, r, [](C c) { return c.RxErrors; }); }
RTS_UI32 CL2_GetTransmitErrorCounter(CL2_Driver* h, QRV_RESULT* r) { return ReadCounter<RTS_UI32>(h, r, [](C c) { return c.TxErrors; }); }
RTS_UI32 CL2_GetLostCounter(CL2_Driver* h, QRV_RESULT* r) { return ReadCounter<RTS_UI32>(h, r, [](C c) { return c.Lost; }); }
RTS_UI8 CL2_GetBusload(CL2_Driver* h, QRV_RESULT* r) { return ReadCounter<RTS_UI8>(h, r, [](C c) { return c.BusLoad; }); }
RTS_UI8 CL2_GetBusState(CL2_Driver* h, QRV_RESULT* r) { return ReadCounter<RTS_UI8>(h, r, [](C c) { return c.BusState; }); }
RTS_UI8 CL2_GetBusAlarm(CL2_Driver* h, QRV_RESULT* r) {
    return ReadCounter<RTS_UI8>(h, r, [](C c) { return qrvframe::IecBool(c.BusAlarm != 0); });
}

QRV_RESULT CL2_ResetBusAlarm(CL2_Driver* hDriver) {
    QRV_RESULT result = 0;
    HandleCall call(hDriver, &result);
    NetState* n = call.Net();
    if (n == nullptr) return result;
    // Messages waiting at this point are dropped rather than sent after the reset. This happens
    // even when the driver offers no ResetBusAlarm, and the call still returns 0.
    DrainQueue(n->TxQueue);
    if (n->Cmd.ResetBusAlarm != nullptr) {
        std::lock_guard guard(n->Sem);
        n->Cmd.ResetBusAlarm(n->NetId);
    }
    return 0;
}

RTS_UI8 CL2_IsSendingActive(CL2_Driver* hDriver, QRV_RESULT* pResult) {
    HandleCall call(hDriver, pResult);
    NetState* n = call.Net();
    if (n == nullptr) return 0;
    // Looks at TxQueue only: a message the driver has already taken no longer counts.
    return qrvframe::IecBool(MBM_XChgMsgLeft(n->TxQueue, pResult) != 0);
}

// Addressed by net number instead of a handle. A number out of range gives CL2_ERR_NET, a valid
// one without a registered net CL2_ERR_DRIVER.
RTS_UI32 CL2_GetTxQueueLength(RTS_UI8 net, QRV_RESULT* pResult) {
    if (net >= CL2_NETS) return qrvframe::FailWith<RTS_UI32>(pResult, CL2_ERR_NET, 0);
    NetState* n = RegisteredNet(net);
    if (n == nullptr) return qrvframe::FailWith<RTS_UI32>(pResult, CL2_ERR_DRIVER, 0);
    return MBM_XChgMsgLeft(n->TxQueue, pResult);
}

namespace {
// Resolves the handle and lets the callable pick which queue or pool to ask.
template <typename F>
RTS_UI32 QueueQuery(CL2_Driver* hDriver, QRV_RESULT* pResult, F exchange) {
    if (hDriver == nullptr) return qrvframe::FailWith<RTS_UI32>(pResult, CL2_ERR_NULL_HANDLE, 0);
    HandleCall call(hDriver, pResult);
    NetState* n = call.Net();
    if (n == nullptr) return 0;
    QRV_HANDLE x = exchange(*n, *call.Handle());
    // A queue or pool that does not exist counts as 0 with result 0, not as an error.
    if (x == nullptr) return qrvframe::FailWith<RTS_UI32>(pResult, 0, 0);
    return MBM_XChgMsgLeft(x, pResult);
}
}  // namespace

RTS_UI32 CL2_GetTransmitQueueLength(CL2_Driver* h, QRV_RESULT* r) {
    return QueueQuery(h, r, [](NetState& n, CL2_Driver&) { return n.TxQueue; });
}
RTS_UI32 CL2_GetReceiveQueueLength(CL2_Driver* h, QRV_RESULT* r) {
    return QueueQuery(h, r, [](NetState& n, CL2_Driver&) { return n.RxQueue; });
}
RTS_UI32 CL2_GetTransmitPoolSize(CL2_Driver* h, QRV_RESULT* r) {
    // Asks the handle's own pool, while CL2_GetReceivePoolSize asks the pool of the net.
    return QueueQuery(h, r, [](NetState&, CL2_Driver& d) { return d.Pool; });
}
RTS_UI32 CL2_GetReceivePoolSize(CL2_Driver* h, QRV_RESULT* r) {
    return QueueQuery(h, r, [](NetState& n, CL2_Driver&) { return n.MsgPool; });
}

// --- CiA state -------------------------------------------------------------------------------------

namespace {
// The low four bits derived from the bus, applied to state; stored is what the net holds now.
RTS_UI8 ApplyBus(const NetState& n, RTS_UI8 state, RTS_UI8 stored) {
    const CL2_NetCounters& c = n.Counters;
    // With BusState 0 the error counters are ignored and the state passes unchanged.
    if (c.BusState == 0) return state;
    RTS_UI8 indication = 0;
    if (c.BusState == 5) indication = 1;
    else if (c.BusState == 3 || c.RxErrors > 96 || c.TxErrors > 96) indication = 4;
    // The bus overrides only the low four bits. Example: state 0x15 with RxErrors 97 becomes 0x14;
    // at exactly 96 the counter has no effect yet.
    if (indication != 0) return static_cast<RTS_UI8>((state & 0xF0) | indication);
    const RTS_UI8 low = stored & 0x0F;
    // A stored low value of 1 or 4 is taken as an earlier bus indication that no longer holds, so
    // the low bits are cleared: 0x14 becomes 0x10. Any other stored value leaves state as it is.
    if (low == 1 || low == 4) return state & 0xF0;
    return state;
}
}  // namespace

// Reading can also write: the state is recomputed from the bus, and a change is stored and
// reported to the driver. An invalid handle or a disabled state gives 0, a handle without a net 3.
RTS_UI8 CL2_GetCiAState(CL2_Driver* hDriver, QRV_RESULT* pResult) {
    HandleCall call(hDriver, pResult, CL2_ERR_HANDLE, "CL2_GetCiAState");
    if (call.Handle() == nullptr) return 0;
    NetState* n = call.Net();
    if (n == nullptr) return 3;
    std::lock_guard guard(n->Sem);
    if (!n->CiAEnabled) return 0;
    const RTS_UI8 state = ApplyBus(*n, n->CiAState, n->CiAState);
    if (state != n->CiAState) {
        n->CiAState = state;
        if (n->Cmd.SetCiAState != nullptr) qrvframe::SetResult(pResult, n->Cmd.SetCiAState(n->NetId, state));
    }
    return state;
}

QRV_RESULT CL2_SetCiAState(CL2_Driver* hDriver, RTS_UI8 state) {
    QRV_RESULT result = 0;
    HandleCall call(hDriver, &result);
    NetState* n = call.Net();
    if (n == nullptr) return result;
    RTS_UI8 stored = 0;
    {
        std::lock_guard guard(n->Sem);
        stored = n->CiAState;
        if (state == 0xFF) {
            // Disabling always tells the driver 0.
            n->CiAEnabled = 0;
            state = 0;
            // Any value other than 0 would do: it makes the comparison below fail, so the driver
            // is told even if the stored state was already 0.
            stored = 0x11;
        } else {
            n->CiAEnabled = 1;
            state = ApplyBus(*n, state, stored);
        }
        // An unchanged state is not sent to the driver again.
        if (state == stored) return 0;
        n->CiAState = state;
    }
    return n->Cmd.SetCiAState != nullptr ? n->Cmd.SetCiAState(n->NetId, state) : 0;
}

// --- services --------------------------------------------------------------------------------------

QRV_RESULT CL2_EnableSyncService(CL2_Driver* hDriver, RTS_UI32 syncId, RTS_UI8, RTS_UI8, RTS_UI32 period, RTS_UI32,
                                 RTS_UI32) {
    QRV_RESULT result = 0;
    HandleCall call(hDriver, &result);
    NetState* n = call.Net();
    if (n == nullptr) return result;
    const CL2_DriverCmdTable& cmd = n->Cmd;
    std::lock_guard guard(n->Sem);
    // A close of the handle stops the sync service it owns under this lock after it ended the
    // handle: a handle closed since this call took it owns none.
    if (!Live().Is(hDriver, kKindHandle)) return CL2_ERR_HANDLE;
    // A net runs one sync service at a time, and all three driver commands are required before
    // anything is changed. StopSync relies on this check.
    if (n->SyncEnabled || cmd.GetCaps == nullptr || cmd.SetSyncPeriod == nullptr || cmd.SetSyncMessage == nullptr) {
        return CL2_ERR_DRIVER;
    }
    RTS_UI8 caps[8] = {};
    // Either of the bits 0x02 and 0x04 in caps[0] is enough, but caps[1] must be nonzero as well.
    // The array starts zeroed, so bytes the driver leaves unfilled count as not supported.
    if (cmd.GetCaps(n->NetId, caps) != 0 || (caps[0] & 0x06) == 0 || caps[1] == 0) return CL2_ERR_DRIVER;
    if (cmd.SetSyncPeriod(n->NetId, 0, period) != 0) return CL2_ERR_DRIVER;
    CL2_Message* msg = CL2_CreateMessage(hDriver, syncId, 0, 0, 0, nullptr);
    if (msg == nullptr) {
        // The period is already set in the driver, so each later failure has to put it back to 0.
        cmd.SetSyncPeriod(n->NetId, 0, 0);
        return CL2_ERR_DRIVER;
    }
    RTS_I16 error = 0;
    // The driver swaps messages: it keeps msg and hands back the one it held before, which must be
    // released here on success and on error alike.
    CL2_Message* previous = cmd.SetSyncMessage(n->NetId, 0, msg, &error);
    if (error != 0) {
        MBM_MsgRelease(msg);
        if (LiveMessage(previous) != nullptr) MBM_MsgRelease(previous);
        cmd.SetSyncPeriod(n->NetId, 0, 0);
        return CL2_ERR_DRIVER;
    }
    if (LiveMessage(previous) != nullptr) MBM_MsgRelease(previous);
    n->SyncEnabled = 1;
    // Records the owner, so that closing this handle can stop the service.
    n->SyncOwner = call.Handle();
    return 0;
}

QRV_RESULT CL2_DisableSyncService(CL2_Driver* hDriver) {
    QRV_RESULT result = 0;
    HandleCall call(hDriver, &result);
    NetState* n = call.Net();
    if (n == nullptr) return result;
    std::lock_guard guard(n->Sem);
    if (!n->SyncEnabled) return CL2_ERR_DRIVER;
    StopSync(*n);
    return 0;
}

// The caller must hold Sem and have seen SyncEnabled set. The driver commands are called without a
// null test, because CL2_EnableSyncService sets SyncEnabled only after finding them. Passing a
// null message takes the held one back for release.
void cl2::StopSync(NetState& n) {
    RTS_I16 error = 0;
    CL2_Message* held = n.Cmd.SetSyncMessage(n.NetId, 0, nullptr, &error);
    if (LiveMessage(held) != nullptr) MBM_MsgRelease(held);
    n.Cmd.SetSyncPeriod(n.NetId, 0, 0);
    n.SyncEnabled = 0;
    n.SyncOwner = nullptr;
}

// The time service and cyclic transmission exist only as fixed answers.
QRV_RESULT CL2_EnableTimeService(CL2_Driver*, RTS_UI32, RTS_UI8, RTS_UI8, RTS_UI32, RTS_UI32) { return CL2_ERR_HANDLE; }
QRV_RESULT CL2_DisableTimeService(CL2_Driver*) { return CL2_ERR_HANDLE; }
QRV_RESULT CL2_UpdateTimeService(CL2_Driver*, RTS_UI32, RTS_UI32) { return CL2_ERR_HANDLE; }
QRV_HANDLE CL2_CstCycleOpen(CL2_Driver*, RTS_I16, RTS_UI8, RTS_UI8, RTS_UI32, RTS_UI32, QRV_RESULT* pResult) {
    return qrvframe::Fail(pResult, CL2_ERR_HANDLE);
}
RTS_UI32 CL2_CstCycleUpdate(RTS_UI32, RTS_UI32, QRV_RESULT* pResult) {
    return qrvframe::FailWith<RTS_UI32>(pResult, CL2_ERR_NOT_IMPLEMENTED, 0);
}
QRV_RESULT CL2_CstCycleStart(RTS_UI32) { return CL2_ERR_NOT_IMPLEMENTED; }
QRV_RESULT CL2_CstCycleStop(RTS_UI32) { return CL2_ERR_NOT_IMPLEMENTED; }
RTS_UI32 CL2_CstCycleClose(RTS_UI32, QRV_RESULT* pResult) {
    return qrvframe::FailWith<RTS_UI32>(pResult, CL2_ERR_NOT_IMPLEMENTED, 0);
}
RTS_UI32 CL2_GetProperty(RTS_UI16) { return 0; }
