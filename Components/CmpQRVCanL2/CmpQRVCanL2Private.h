// What the files of CmpQRVCanL2 share: the per-net state, live objects and the internal steps.
#pragma once

#include "CmpQRVCanL2Itf.h"
#include "QrvFrame.h"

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
    std::mutex Lock;
    IdBitmap Ids;
};

struct NetState {
    std::atomic<bool> Registered{false};
    std::recursive_mutex Sem;    // OpenCount, the transmit loop, latest slots, CiA state, counter reads
    std::recursive_mutex SemRx;  // receiver lists and distribution
    std::mutex OpenLock;         // the opens and the last close: rate check, driver Open and Close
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

// A live driver handle, or null.
CL2_Driver* LiveHandle(const CL2_Driver* h);
// The same for a handle that a caller (application code) gives: a refusal is logged.
CL2_Driver* CallersHandle(const CL2_Driver* h, const char* pszFunction);
// A live message of at least 20 bytes, or null.
CL2_Message* LiveMessage(CL2_Message* msg);

// Distributes the net's receive queue; with discard the waiting messages are released instead.
QRV_RESULT Distribute(NetState& n, bool discard);
// Runs the transmit loop with the written message (or none) as first candidate.
QRV_RESULT TransmitLoop(NetState& n, CL2_Message* written, RTS_UI8 priority);
// Releases every message waiting in an exchange.
void DrainQueue(QRV_HANDLE queue);
// Deletes every receiver of a handle (the net's lists included).
void DeleteReceiversOf(CL2_Driver* h);
// Event references of an 11-bit identifier.
void AddEventRef(NetState& n, RTS_UI32 id, RTS_I16 event);
void ReleaseEventRef(NetState& n, RTS_UI32 id);
void PostIdEvent(NetState& n, CL2_Message* msg);

// Sets pResult and returns the net of a live handle with a registered driver; null otherwise
// (unknownCode for a null or unknown handle, 10210 for a net without driver).
NetState* NetOfHandle(CL2_Driver* h, QRV_RESULT* pResult, QRV_RESULT unknownCode = CL2_ERR_HANDLE);

// The net of a handle known to be one (live, or being closed): null when its driver has gone.
NetState* NetOfKnownHandle(const CL2_Driver* h);

// The steps behind the checked functions, for handles and receivers already known to be live.
QRV_RESULT CloseHandleObject(CL2_Driver* h);
// Takes the sync message back from the driver and stops the sync service; under Sem.
void StopSync(NetState& n);
QRV_RESULT DeleteReceiverObject(CL2_Receiver* r);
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
