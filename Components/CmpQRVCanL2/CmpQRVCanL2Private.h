// What the files of CmpQRVCanL2 share: the per-net state, live objects and the internal steps.
#pragma once

#include "CmpQRVCanL2Itf.h"
#include "QrvFrame.h"
#include "PalThread.h"

#include <atomic>
#include <mutex>

namespace cl2 {

// Kinds of live objects.
inline constexpr RTS_UI32 kKindHandle = 1;
inline constexpr RTS_UI32 kKindReceiver = 2;

inline constexpr RTS_UI32 kIds11 = 2048;

// 2048 bits, one per 11-bit identifier; read by driver threads without a lock.
class IdBitmap {
public:
    bool Test(RTS_UI32 id) const { return (words_[(id & 0x7FF) >> 5].load(std::memory_order_relaxed) >> (id & 31)) & 1u; }
    void Set(RTS_UI32 id) { words_[(id & 0x7FF) >> 5].fetch_or(1u << (id & 31), std::memory_order_relaxed); }
    void Clear(RTS_UI32 id) { words_[(id & 0x7FF) >> 5].fetch_and(~(1u << (id & 31)), std::memory_order_relaxed); }
    void ClearAll() {
        for (auto& w : words_) w.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<RTS_UI32> words_[kIds11 / 32] = {};
};

struct IdEventEntry {
    RTS_I16 Event;
    RTS_UI16 Refs;
};

// An identifier area (kind 4): the flag filter all registrations agree on and the identifiers.
struct IdArea {
    RTS_UI32 Value = 0;
    RTS_UI32 Mask = 0;
    IdBitmap Ids;
};

// The index of an array receiver (kind 6).
struct ArrayIndex {
    pal::CountedLock<std::mutex> Lock;
    IdBitmap Ids;
};

struct NetState {
    std::atomic<bool> Registered{false};
    pal::CountedLock<std::recursive_mutex> Sem;    // OpenCount, the transmit loop, latest slots, CiA state, counter reads
    pal::CountedLock<std::recursive_mutex> SemRx;  // receiver lists and distribution
    pal::CountedLock<std::mutex> OpenLock;         // the opens and the last close: rate check, driver Open and Close
    RTS_UI32 OpenCount = 0;
    RTS_UI8 NetId = 0;
    RTS_UI16 Baudrate = 0;
    RTS_UI8 MaxPriority = CL2_MAX_PRIORITY;
    CL2_DriverCmdTable Cmd{};
    QRV_HANDLE TxQueue = nullptr;  // 8 priorities
    QRV_HANDLE RxQueue = nullptr;  // 1 priority
    QRV_HANDLE MsgPool = nullptr;
    CL2_Driver* Handles = nullptr;  // handles with receivers, newest first
    CL2_NetCounters Counters{};
    IdEventEntry* IdEvents = nullptr;
    std::atomic<RTS_UI32> IdEventsInUse{0};
    IdBitmap TxFilter;
    IdBitmap RxFilter;
    RTS_UI32 ReceiverCount = 0;
    RTS_UI8 CiAState = 0;
    RTS_UI8 CiAEnabled = 0;
    RTS_UI8 SyncEnabled = 0;
    CL2_Driver* SyncOwner = nullptr;  // the handle from whose pool the sync message came
    RTS_UI32 PoolCapacity = 0;
};

NetState& Net(RTS_UI8 net);
// The registered net, or null.
NetState* RegisteredNet(RTS_UI8 net);
qrvframe::LiveObjects& Live();
using Hold = qrvframe::LiveObjects::Hold;

// A caller's handle held for the length of a call, and its net: the handle stays whole until
// the call ends, also when another task closes it meanwhile.
class HandleCall {
public:
    HandleCall() = default;
    // Sets pResult: unknownCode for a null or unknown handle (a refusal is logged),
    // CL2_ERR_DRIVER for a handle whose net has no driver, 0 otherwise.
    HandleCall(const CL2_Driver* h, QRV_RESULT* pResult, QRV_RESULT unknownCode = CL2_ERR_HANDLE,
               const char* pszFunction = "a CAN function");
    HandleCall(HandleCall&&) = default;

    // The handle; null when it was refused.
    CL2_Driver* Handle() const { return hold_.get<CL2_Driver>(); }
    // Its net; null when the handle was refused or its driver has gone.
    NetState* Net() const { return net_; }

private:
    Hold hold_;
    NetState* net_ = nullptr;
};

// A caller's receiver held for the call, with its handle (held too while it is open) and that
// handle's net. With a function name a refusal of the receiver is logged.
class ReceiverCall {
public:
    explicit ReceiverCall(const CL2_Receiver* r, const char* pszFunction = "a CAN receiver function");

    CL2_Receiver* Receiver() const { return receiver_.get<CL2_Receiver>(); }
    CL2_Driver* Owner() const { return owner_.Handle(); }
    NetState* Net() const { return owner_.Net(); }
    Hold& ReceiverHold() { return receiver_; }

private:
    Hold receiver_;
    HandleCall owner_;
};

// A live message of at least 20 bytes, or null.
CL2_Message* LiveMessage(CL2_Message* msg);

// Distributes the net's receive queue; with discard the waiting messages are released instead.
QRV_RESULT Distribute(NetState& n, bool discard);
// Runs the transmit loop with the written message (or none) as first candidate.
QRV_RESULT TransmitLoop(NetState& n, CL2_Message* written, RTS_UI8 priority);
// Releases every message waiting in an exchange.
void DrainQueue(QRV_HANDLE queue);
// Ends a receiver the caller holds, whose handle h the caller holds too, under the SemRx of
// h's net (Net(h->NetId), registered or not): it leaves its handle's list and the net's event
// references now; its memory goes when the last call holding it ends. False when it was ended
// already.
bool EndReceiver(Hold& receiver, CL2_Driver* h);
// Ends every receiver of a handle that is being closed.
void EndReceiversOf(CL2_Driver* h);
// Event references of an 11-bit identifier.
void AddEventRef(NetState& n, RTS_UI32 id, RTS_I16 event);
void ReleaseEventRef(NetState& n, RTS_UI32 id);
void PostIdEvent(NetState& n, CL2_Message* msg);

// The net of a handle known to be one (live, or being closed): null when its driver has gone.
NetState* NetOfKnownHandle(const CL2_Driver* h);

// Closes a handle the caller holds and has ended (Hold::End with FinishHandle): the net lets
// go of it now, its pool and memory go when the last call holding it ends.
QRV_RESULT CloseHandle(Hold& handle);
RTS_RESULT FinishHandle(void* object, RTS_UI32 kind, bool* pKeep);
// Takes the sync message back from the driver and stops the sync service; under Sem.
void StopSync(NetState& n);
// A heap handle; app is the application whose code opened it (closed with it), or null.
CL2_Driver* OpenH(RTS_UI8 net, RTS_UI16 baud, RTS_UI8 flag, RTS_UI32 poolSize, ApplicationRecord* app,
                  QRV_RESULT* pResult);
// An array receiver; an array of IEC code must lie in that application (app non-null).
CL2_Receiver* CreateArrayReceiver(CL2_Driver* hDriver, CL2_ArrayEntry* pArray, RTS_UI32 count, RTS_I16 event,
                                  RTS_UI8 tag, ApplicationRecord* app, QRV_RESULT* pResult);
void OnHook(RTS_UI32 ulHook);

extern const ApiExportRow kIecTable[];
extern const ApiExportRow kNativeTable[];

}  // namespace cl2
