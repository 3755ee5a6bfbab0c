// SimCanBus: the simulated wire and its driver functions.
#include "SimCanBus.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace simcan {

namespace {

// State of the whole simulated wire, guarded by one lock. The library is called only after the
// lock is released. An entry in nets appears on first access and outlives Detach, so a net's
// records can still be read afterwards; attached lists just the nets registered with the library.
struct Bus {
    std::recursive_mutex lock;
    std::map<RTS_UI8, NetControl> nets;
    std::vector<RTS_UI8> attached;
    RTS_UI32 clock = 0;  // timestamps of received frames
};
Bus& B() {
    static Bus bus;
    return bus;
}

// Puts a copy of the frame on every other attached net.
void PutOnWire(RTS_UI8 from, const CL2_Message* frame) {
    // A copy of the attached nets without the heap: the wire allocates nothing per frame.
    RTS_UI8 targets[CL2_NETS];
    // The targets are collected under the lock and served after it, because Inject calls into the
    // library.
    size_t count = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(B().lock);
        for (RTS_UI8 net : B().attached) {
            if (net != from && count < CL2_NETS) targets[count++] = net;
        }
        // Counts the frame even if no other net is attached. Counters is null while the sending
        // net is not registered.
        if (CL2_NetCounters* c = B().nets[from].Counters) ++c->TxCount;
    }
    for (size_t i = 0; i < count; ++i) {
        const RTS_UI8 net = targets[i];
        // The frame is a received one for the other nets, so the transmit flag is taken off.
        Inject(net, frame->IdFlags & ~CL2_FLAG_TX, CL2_MsgLength(frame),
               std::span<const RTS_UI8>(frame->Data, CL2_MsgDataBytes(frame)));
    }
}

RTS_I16 Init(RTS_UI8 net) {
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    return B().nets[net].InitAnswer;
}

RTS_I16 Open(RTS_UI8 net, RTS_UI16 baud) {
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    NetControl& c = B().nets[net];
    // Every attempt is recorded, including refused ones. An OpenAnswer of 0 or more overrides the
    // check of the rate; with a negative one, 500 gives 0 and 300 gives 2.
    c.Opens.push_back(baud);
    if (c.OpenAnswer >= 0) return c.OpenAnswer;
    return BaudrateSupported(baud) ? 0 : 2;
}

// Returns 1 when the frame is taken and 0 when it is not. Only the Error mode writes an error code
// and counts a failure; Refuse leaves both alone.
RTS_UI8 Send(RTS_UI8 net, CL2_Message* msg, RTS_UI8 prio, RTS_I16* pError) {
    SendMode mode;
    {
        std::lock_guard<std::recursive_mutex> guard(B().lock);
        NetControl& c = B().nets[net];
        mode = c.Mode;
        if (mode == SendMode::Error) {
            *pError = c.SendError;
            if (c.Counters != nullptr) ++c.Counters->TxErrors;
            return 0;
        }
        if (mode == SendMode::Refuse) return 0;
        // The priority goes into bits 4 to 6, and the mask 0x8F clears them first while keeping
        // bit 7 and the length. LenPrio 0x08 with priority 3 is recorded as 0x38.
        if (c.RecordSent) c.Sent.emplace_back(msg->IdFlags, static_cast<RTS_UI8>((msg->LenPrio & 0x8F) | (prio << 4)));
        if (mode == SendMode::Hold) {
            // The message stays here without an acknowledgement until Complete sends it or Detach
            // frees it.
            c.Held.push_back(msg);
            return 1;
        }
    }
    // The frame is copied to the other nets before the acknowledgement, which gives the message
    // back to the library; it must not be read after that.
    PutOnWire(net, msg);
    // The library's own copy; the transmit loop itself runs on, so no second loop here.
    Cl2().MsgSendAcknNoIRQ(net, msg);
    return 1;
}

RTS_I16 GetCaps(RTS_UI8 net, RTS_UI8* pCaps) {
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    memcpy(pCaps, B().nets[net].Caps, 8);
    return 0;
}

RTS_I16 Close(RTS_UI8 net) {
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    ++B().nets[net].Closes;
    return 0;
}

// Hands the replaced message back to the caller, or null if there was none. The one still set at
// the end is freed by Detach.
CL2_Message* SetSyncMessage(RTS_UI8 net, RTS_UI32, CL2_Message* msg, RTS_I16* pError) {
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    NetControl& c = B().nets[net];
    *pError = 0;
    CL2_Message* previous = c.SyncMessage;
    c.SyncMessage = msg;
    return previous;
}

RTS_I16 SetSyncPeriod(RTS_UI8 net, RTS_UI32, RTS_UI32 period) {
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    B().nets[net].SyncPeriod = period;
    return 0;
}

RTS_I16 ResetBusAlarm(RTS_UI8 net) {
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    NetControl& c = B().nets[net];
    ++c.BusAlarmResets;
    if (c.Counters != nullptr) c.Counters->BusAlarm = 0;
    return 0;
}

RTS_I16 SetCiAState(RTS_UI8 net, RTS_UI8 state) {
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    NetControl& c = B().nets[net];
    // The state is recorded whatever the answer is, so a refused change shows up too.
    c.CiAStates.push_back(state);
    return c.SetCiAAnswer;
}

}  // namespace

bool BaudrateSupported(RTS_UI16 baud) {
    static constexpr RTS_UI16 kRates[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};
    return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

// The lock covers only the lookup. The reference stays valid as other nets are added, since a map
// doesn't move its elements, but Reset ends it.
NetControl& Control(RTS_UI8 net) {
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    return B().nets[net];
}

// HasSync is read here, so a test has to set it through Control beforehand; without it the three
// sync entries stay null. The init answer is stored before registering, so that Init finds it if
// it is called during registration.
QRV_RESULT Attach(RTS_UI8 net, RTS_UI32 poolSize, RTS_I16 initAnswer) {
    CL2_DriverCmdTable table{};
    table.Init = Init;
    table.Open = Open;
    table.Send = Send;
    table.Close = Close;
    table.ResetBusAlarm = ResetBusAlarm;
    table.SetCiAState = SetCiAState;
    {
        std::lock_guard<std::recursive_mutex> guard(B().lock);
        NetControl& c = B().nets[net];
        c.InitAnswer = initAnswer;
        if (c.HasSync) {
            table.GetCaps = GetCaps;
            table.SetSyncMessage = SetSyncMessage;
            table.SetSyncPeriod = SetSyncPeriod;
        }
    }
    CL2_NetCounters* counters = nullptr;
    const QRV_RESULT r = Cl2().CmdRegister(net, &table, poolSize, &counters);
    // On failure the net is not added to the attached ones, and no frames are sent to it.
    if (r != 0) return r;
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    B().nets[net].Counters = counters;
    B().attached.push_back(net);
    return 0;
}

// First takes the net off the wire, so that no new frame is aimed at it, then frees the held
// messages and the sync message, and only then unregisters the net they were allocated for. A net
// that isn't attached gives CL2_ERR_NET.
QRV_RESULT Detach(RTS_UI8 net) {
    std::deque<CL2_Message*> held;
    CL2_Message* sync = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(B().lock);
        auto& a = B().attached;
        if (std::find(a.begin(), a.end(), net) == a.end()) return CL2_ERR_NET;
        a.erase(std::remove(a.begin(), a.end(), net), a.end());
        NetControl& c = B().nets[net];
        held.swap(c.Held);
        sync = c.SyncMessage;
        c.SyncMessage = nullptr;
        c.Counters = nullptr;
    }
    for (CL2_Message* m : held) Cl2().MsgFree(net, m);
    if (sync != nullptr) Cl2().MsgFree(net, sync);
    return Cl2().CmdUnRegister(net);
}

void Reset() {
    std::vector<RTS_UI8> nets;
    {
        std::lock_guard<std::recursive_mutex> guard(B().lock);
        // A copy is needed because Detach erases from the attached list, which would upset a loop
        // running over it.
        nets = B().attached;
    }
    for (RTS_UI8 net : nets) Detach(net);
    std::lock_guard<std::recursive_mutex> guard(B().lock);
    B().nets.clear();
}

// Finishes the oldest held frame, so frames leave in the order they were sent. It is taken off the
// queue under the lock, so two callers can't complete the same one.
bool Complete(RTS_UI8 net) {
    CL2_Message* msg = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(B().lock);
        auto& held = B().nets[net].Held;
        if (held.empty()) return false;
        msg = held.front();
        held.pop_front();
    }
    PutOnWire(net, msg);
    Cl2().MsgSendAcknIRQ(net, msg);
    return true;
}

QRV_RESULT Inject(RTS_UI8 net, RTS_UI32 idFlags, RTS_UI8 length, std::span<const RTS_UI8> data) {
    QRV_RESULT r = 0;
    CL2_Message* m = Cl2().MsgAlloc(net, &r);
    if (m == nullptr) {
        std::lock_guard<std::recursive_mutex> guard(B().lock);
        // With no message available the frame is lost and counted as such, as on a receiver
        // without free buffers.
        if (CL2_NetCounters* c = B().nets[net].Counters) ++c->Lost;
        return r;
    }
    m->IdFlags = idFlags;
    m->LenPrio = static_cast<RTS_UI8>(length & 0x0F);
    m->NetId = net;
    // A pooled message still holds the bytes of the frame it carried before.
    memset(m->Data, 0, sizeof(m->Data));
    // CL2_MsgDataBytes works from the message, so the fields above must be set first. If the
    // caller gives fewer bytes than the length says, the rest stay zero: length 8 with 3 bytes
    // leaves 5 zeros.
    const size_t bytes = std::min<size_t>(CL2_MsgDataBytes(m), data.size());
    if (bytes > 0) memcpy(m->Data, data.data(), bytes);
    {
        std::lock_guard<std::recursive_mutex> guard(B().lock);
        // One clock serves all nets, so a frame delivered to two nets gets two different, rising
        // timestamps.
        m->Timestamp = ++B().clock;
        if (CL2_NetCounters* c = B().nets[net].Counters) ++c->RxCount;
    }
    return Cl2().MsgPutRQueue(net, m);
}

}  // namespace simcan
