// CmpQRVCanL2: nets, the driver contract, driver handles with their baud-rate rules, messages,
// and the component frame.
#include "CmpQRVCanL2Private.h"
#include "PalThread.h"

#include "CmpAppItf.h"
#include "CmpQRVCanL2Driver.h"
#include "CmpLogItf.h"
#include "CmpQRVMemBlockManItf.h"
#include "CmpSettingsItf.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <vector>

namespace cl2 {

namespace {

NetState s_nets[CL2_NETS];
RTS_I32 s_persistentBaudrate = 0;
qrvframe::AppReleaseEvents s_appEvents;

// Handles whose net's driver unregistered while they were open: only their own resources remain.
pal::CountedLock<std::mutex> s_orphanLock;
std::set<const CL2_Driver*> s_orphans;
std::set<CL2_Driver*> s_handles;  // every open handle, under s_orphanLock

std::vector<CL2_Driver*> OpenHandlesOf(RTS_UI8 net) {
    std::lock_guard guard(s_orphanLock);
    std::vector<CL2_Driver*> found;
    for (CL2_Driver* h : s_handles) {
        if (h->NetId == net && s_orphans.count(h) == 0) found.push_back(h);
    }
    return found;
}

bool Track(CL2_Driver* h, ApplicationRecord* app) {
    {
        std::lock_guard guard(s_orphanLock);
        s_handles.insert(h);
    }
    return Live().Add(h, sizeof(CL2_Driver), h, kKindHandle, app);
}

bool IsOrphan(const CL2_Driver* h) {
    std::lock_guard guard(s_orphanLock);
    return s_orphans.count(h) != 0;
}

void BaudrateKey(RTS_UI8 net, char* key, size_t size) { snprintf(key, size, "%s.%d.%s", "Net", net, "DefaultBaudrate"); }

void StoreDefaultBaudrate(RTS_UI8 net, RTS_UI16 baud) {
    char key[32];
    BaudrateKey(net, key, sizeof(key));
    // A failed write is not reported: the open goes on with the rate it was given.
    SettgSetIntValue(CL2_SETTINGS_SECTION, key, baud, 10);
}

RTS_UI16 ReadDefaultBaudrate(RTS_UI8 net) {
    char key[32];
    BaudrateKey(net, key, sizeof(key));
    RTS_I32 value = 0;
    if (SettgGetIntValue(CL2_SETTINGS_SECTION, key, &value, 0, 0) != ERR_OK) return 0;
    return value > 0 && value <= 0xFFFF ? static_cast<RTS_UI16>(value) : 0;
}

// Queues release what waits in them first; a pool goes with its messages.
void DeleteExchange(QRV_HANDLE& x, bool queue) {
    if (x == nullptr) return;
    if (queue) DrainQueue(x);
    MBM_XChgDelete2(x, 1);
    x = nullptr;
}

// Releases everything a registration made and marks the net unregistered.
void ReleaseNet(NetState& n) {
    DeleteExchange(n.TxQueue, true);
    DeleteExchange(n.RxQueue, true);
    DeleteExchange(n.MsgPool, false);
    delete[] n.IdEvents;
    n.IdEvents = nullptr;
    n.IdEventsInUse = 0;
    n.TxFilter.ClearAll();
    n.RxFilter.ClearAll();
    n.Registered = false;
}

// Steps common to both opens, after the header exists: settings, checks, pool, driver Open.
// makePool creates the handle's pool and sets PoolSize.
template <typename MakePool>
QRV_RESULT OpenCommon(CL2_Driver* h, RTS_UI8 net, RTS_UI16 baud, RTS_UI8 flag, MakePool makePool) {
    if (net >= CL2_NETS) return CL2_ERR_NET;
    NetState* n = RegisteredNet(net);
    if (n == nullptr || n->Cmd.Open == nullptr) return CL2_ERR_DRIVER;
    h->Baudrate = baud;
    h->Flag = flag;
    h->NetId = net;
    // The rate check and the decision to open the driver are taken under one lock that every
    // open and the last close hold, so that two first opens of a closed net cannot both decide to
    // open it, each with its own rate. Driver Open and Close run under it, outside the net lock.
    std::lock_guard opening(n->OpenLock);
    bool needOpen = false;
    {
        std::lock_guard guard(n->Sem);
        if (h->Baudrate == 0 && n->Baudrate == 0) h->Baudrate = ReadDefaultBaudrate(net);
        if (n->Baudrate != 0 ? (h->Baudrate != 0 && h->Baudrate != n->Baudrate) : h->Baudrate == 0) {
            return CL2_ERR_BAUDRATE;
        }
        needOpen = n->Baudrate == 0;
    }
    const QRV_RESULT poolResult = makePool();
    if (poolResult != 0) return poolResult;
    if (needOpen) {
        const RTS_I16 r = n->Cmd.Open(net, h->Baudrate);
        if (r != 0) {
            if (h->Pool != nullptr) MBM_XChgDelete2(h->Pool, 1);
            h->Pool = nullptr;
            return r == 2 ? CL2_ERR_BAUDRATE : CL2_ERR_DRIVER;
        }
    }
    {
        std::lock_guard guard(n->Sem);
        if (needOpen) n->Baudrate = h->Baudrate;
        ++n->OpenCount;
    }
    // Only a rate the net is open with becomes its default: a refused one would open the net at
    // a rate that never worked at the next start.
    if (baud != 0 && s_persistentBaudrate != 0) StoreDefaultBaudrate(net, baud);
    return 0;
}

// The net lets go of a handle that is closing (or whose registration failed): its sync
// service, its share of the driver's opening, what waits in the net's queues.
void LeaveNet(const CL2_Driver* h) {
    NetState* n = NetOfKnownHandle(h);
    if (n != nullptr) {
        {
            // The sync message comes from this handle's pool, which goes below: the driver must
            // not keep sending it.
            std::lock_guard guard(n->Sem);
            if (n->SyncEnabled && n->SyncOwner == h) StopSync(*n);
        }
        {
            // An open meanwhile would find the net still open and skip the driver's Open.
            std::lock_guard opening(n->OpenLock);
            bool last = false;
            {
                std::lock_guard guard(n->Sem);
                if (n->OpenCount > 0) --n->OpenCount;
                last = n->OpenCount == 0;
            }
            if (last) {
                if (n->Cmd.Close != nullptr) n->Cmd.Close(h->NetId);
                std::lock_guard guard(n->Sem);
                n->Baudrate = 0;
            }
        }
        Distribute(*n, true);
        DrainQueue(n->TxQueue);
    }
}

void ReleaseApplication(ApplicationRecord* pApp) {
    const auto objects = Live().ApplicationObjects(pApp);
    // Receivers first: their handle may stay (opened elsewhere) or go below. A receiver whose
    // handle is closing already goes with it.
    for (const auto& range : objects) {
        if (range.kind != kKindReceiver) continue;
        ReceiverCall call(static_cast<CL2_Receiver*>(range.object), nullptr);
        if (CL2_Driver* h = call.Owner()) {
            std::lock_guard guard(Net(h->NetId).SemRx);
            EndReceiver(call.ReceiverHold(), h);
        }
    }
    for (const auto& range : objects) {
        if (range.kind != kKindHandle) continue;
        Hold handle = Live().Use(range.object, kKindHandle);
        if (handle.End(FinishHandle)) CloseHandle(handle);
    }
}

}  // namespace

NetState& Net(RTS_UI8 net) { return s_nets[net]; }

NetState* RegisteredNet(RTS_UI8 net) {
    if (net >= CL2_NETS || !s_nets[net].Registered) return nullptr;
    return &s_nets[net];
}

const char* const kKindNames[] = {"", "open CAN handle", "CAN receiver"};

qrvframe::LiveObjects& Live() {
    static qrvframe::LiveObjects live(CMPID_CmpQRVCanL2, kKindNames, 3);
    return live;
}

HandleCall::HandleCall(const CL2_Driver* h, QRV_RESULT* pResult, QRV_RESULT unknownCode, const char* pszFunction)
    : hold_(Live().Use(h, kKindHandle, pszFunction)) {
    if (!hold_) {
        qrvframe::SetResult(pResult, unknownCode);
        return;
    }
    net_ = NetOfKnownHandle(Handle());
    qrvframe::SetResult(pResult, net_ == nullptr ? CL2_ERR_DRIVER : 0);
}

namespace {
HandleCall OwnerOf(const Hold& receiver) {
    const auto* r = receiver.get<CL2_Receiver>();
    return r != nullptr && r->Owner != nullptr ? HandleCall(r->Owner, nullptr) : HandleCall();
}
}  // namespace

ReceiverCall::ReceiverCall(const CL2_Receiver* r, const char* pszFunction)
    : receiver_(Live().Use(r, kKindReceiver, pszFunction)), owner_(OwnerOf(receiver_)) {}

CL2_Message* LiveMessage(CL2_Message* msg) {
    // The size is read by the memory-block library under a hold of the message's exchange: a
    // handle closed meanwhile takes its pool along.
    return msg != nullptr && MBM_MsgGetDataSize(msg) >= sizeof(CL2_Message) ? msg : nullptr;
}

NetState* NetOfKnownHandle(const CL2_Driver* h) { return IsOrphan(h) ? nullptr : RegisteredNet(h->NetId); }

void DrainQueue(QRV_HANDLE queue) {
    while (void* m = MBM_MsgReceive(queue, nullptr, nullptr)) MBM_MsgRelease(m);
}

CL2_Driver* OpenH(RTS_UI8 net, RTS_UI16 baud, RTS_UI8 flag, RTS_UI32 poolSize, ApplicationRecord* app,
                  QRV_RESULT* pResult) {
    auto* h = new (std::nothrow) CL2_Driver{};
    if (h == nullptr) return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    h->HeapOwned = 1;
    const QRV_RESULT r = OpenCommon(h, net, baud, flag, [&]() -> QRV_RESULT {
        if (poolSize == 0) return 0;
        QRV_RESULT res = 0;
        h->Pool = MBM_XChgCreateH(poolSize, sizeof(CL2_Message), 0, 0, 0, 0, &res);
        if (h->Pool == nullptr) return res != 0 ? res : CL2_ERR_NO_MEMORY;
        h->PoolSize = poolSize;
        return 0;
    });
    if (r != 0) {
        delete h;
        return qrvframe::Fail(pResult, r);
    }
    if (!Track(h, app)) {
        LeaveNet(h);
        FinishHandle(h, kKindHandle, nullptr);
        return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    }
    qrvframe::SetResult(pResult, 0);
    return h;
}

RTS_RESULT FinishHandle(void* object, RTS_UI32, bool*) {
    auto* h = static_cast<CL2_Driver*>(object);
    {
        std::lock_guard guard(s_orphanLock);
        s_orphans.erase(h);
        s_handles.erase(h);
    }
    if (h->Pool != nullptr) MBM_XChgDelete2(h->Pool, 1);
    h->Pool = nullptr;
    if (h->HeapOwned) delete h;
    return ERR_OK;
}

QRV_RESULT CloseHandle(Hold& handle) {
    CL2_Driver* h = handle.get<CL2_Driver>();
    LeaveNet(h);
    EndReceiversOf(h);
    return 0;
}

void OnHook(RTS_UI32 ulHook) {
    if (ulHook == CH_INIT2) {
        s_persistentBaudrate = 0;
        SettgGetIntValue(CL2_SETTINGS_SECTION, "PersistentBaudrate", &s_persistentBaudrate, 0, 0);
    }
    if (ulHook == CH_INIT3) s_appEvents.Open(ReleaseApplication);
    if (ulHook == CH_EXIT3) s_appEvents.Close();
}

}  // namespace cl2

using namespace cl2;

// --- driver side -----------------------------------------------------------------------------------

QRV_RESULT CL2_CmdRegister(RTS_UI8 net, const CL2_DriverCmdTable* pTable, RTS_UI32 poolSize,
                           CL2_NetCounters** ppCounters) {
    if (net >= CL2_NETS) return CL2_ERR_NET;
    if (pTable == nullptr) return CL2_ERR_PARAMETER;
    NetState& n = s_nets[net];
    bool expected = false;
    if (!n.Registered.compare_exchange_strong(expected, true)) return CL2_ERR_NET;
    {
        std::lock_guard guard(n.Sem);
        n.OpenCount = 0;
        n.NetId = net;
        n.Baudrate = 0;
        n.MaxPriority = CL2_MAX_PRIORITY;
        n.Cmd = *pTable;
        n.Handles = nullptr;
        n.Counters = CL2_NetCounters{};
        n.ReceiverCount = 0;
        n.CiAState = n.CiAEnabled = n.SyncEnabled = 0;
        n.SyncOwner = nullptr;
        n.PoolCapacity = poolSize != 0 ? poolSize : CL2_DEFAULT_POOL;
    }
    QRV_RESULT r = 0;
    n.MsgPool = MBM_XChgCreateH(n.PoolCapacity, sizeof(CL2_Message), 0, 0, 0, 0, &r);
    if (n.MsgPool != nullptr) n.TxQueue = MBM_XChgCreateH(0, 0, CL2_MAX_PRIORITY, 0, 0, 0, &r);
    if (n.TxQueue != nullptr) n.RxQueue = MBM_XChgCreateH(0, 0, 1, 0, 0, 0, &r);
    if (n.RxQueue == nullptr && r == 0) r = CL2_ERR_NO_MEMORY;
    if (r == 0 && n.Cmd.Init == nullptr) r = CL2_ERR_DRIVER;
    if (r == 0) r = n.Cmd.Init(net);
    if (r != 0) {
        // Everything the registration made goes, not only the net's mark.
        ReleaseNet(n);
        if (ppCounters != nullptr) *ppCounters = nullptr;
        return r;
    }
    if (ppCounters != nullptr) *ppCounters = &n.Counters;
    return 0;
}

QRV_RESULT CL2_CmdUnRegister(RTS_UI8 net) {
    NetState* n = RegisteredNet(net);
    if (n == nullptr) return CL2_ERR_NET;
    if (n->Cmd.Close != nullptr) n->Cmd.Close(net);
    {
        std::lock_guard rx(n->SemRx);
        std::lock_guard guard(n->Sem);
        // Handles still open keep their own receivers and pool until they are closed.
        for (CL2_Driver* h = n->Handles; h != nullptr;) {
            CL2_Driver* next = h->Next;
            h->Next = nullptr;
            h = next;
        }
        n->Handles = nullptr;
    }
    for (const auto* h : OpenHandlesOf(net)) {
        std::lock_guard orphans(s_orphanLock);
        s_orphans.insert(h);
    }
    ReleaseNet(*n);
    return 0;
}

CL2_Message* CL2_MsgAlloc(RTS_UI8 net, QRV_RESULT* pResult) {
    NetState* n = RegisteredNet(net);
    if (n == nullptr) return qrvframe::Fail(pResult, CL2_ERR_NET);
    auto* m = static_cast<CL2_Message*>(MBM_MsgReceive(n->MsgPool, nullptr, pResult));
    if (m != nullptr) memset(m, 0, sizeof(*m));
    return m;
}

void* CL2_MsgGetData(CL2_Message* msg) { return msg; }

QRV_RESULT CL2_MsgFree(RTS_UI8 net, CL2_Message* msg) {
    if (net >= CL2_NETS) return CL2_ERR_NET;
    if (LiveMessage(msg) == nullptr) return CL2_ERR_MESSAGE;
    return MBM_MsgRelease(msg);
}

CL2_Message* CL2_MsgClone(RTS_UI8 net, CL2_Message* msg, QRV_RESULT* pResult) {
    if (net >= CL2_NETS) return qrvframe::Fail(pResult, CL2_ERR_NET);
    if (LiveMessage(msg) == nullptr) return qrvframe::Fail(pResult, CL2_ERR_MESSAGE);
    return static_cast<CL2_Message*>(MBM_MsgClone(msg, pResult));
}

// --- handles -----------------------------------------------------------------------------------------

RTS_UI32 CL2_DriverGetSize(RTS_UI8, RTS_UI8, RTS_UI32 poolSize, QRV_RESULT* pResult) {
    qrvframe::SetResult(pResult, 0);
    const RTS_UI32 header = sizeof(CL2_Driver);
    return poolSize == 0 ? header : header + MBM_XChgGetSize(poolSize, sizeof(CL2_Message), 0);
}

CL2_Driver* CL2_DriverOpenH(RTS_UI8 net, RTS_UI16 baud, RTS_UI8 flag, RTS_UI32 poolSize, QRV_RESULT* pResult) {
    return OpenH(net, baud, flag, poolSize, nullptr, pResult);
}

CL2_Driver* CL2_DriverOpenP(RTS_UI8 net, RTS_UI16 baud, RTS_UI8 flag, RTS_UI32 memSize, void* pMemory,
                            QRV_RESULT* pResult) {
    if (pMemory == nullptr) return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    const auto address = reinterpret_cast<RTS_UINTPTR>(pMemory);
    const RTS_UINTPTR skip = (alignof(CL2_Driver) - address % alignof(CL2_Driver)) % alignof(CL2_Driver);
    if (memSize < skip || memSize - skip < CL2_DriverGetSize(net, flag, 0, nullptr)) {
        return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    }
    memSize -= static_cast<RTS_UI32>(skip);
    auto* h = new (reinterpret_cast<void*>(address + skip)) CL2_Driver{};
    h->HeapOwned = 0;
    const QRV_RESULT r = OpenCommon(h, net, baud, flag, [&]() -> QRV_RESULT {
        const RTS_UI32 rest = memSize - sizeof(CL2_Driver);
        // Not even one message fits: a handle without a pool.
        if (rest < CL2_DriverGetSize(net, flag, 1, nullptr) - sizeof(CL2_Driver)) return 0;
        QRV_RESULT res = 0;
        h->Pool = MBM_XChgCreateP(sizeof(CL2_Message), 0, rest, reinterpret_cast<RTS_UI8*>(h) + sizeof(CL2_Driver),
                                  0, 0, 0, &res);
        if (h->Pool == nullptr) return res != 0 ? res : CL2_ERR_NO_MEMORY;
        h->PoolSize = MBM_XChgMsgLeft(h->Pool, nullptr);
        return 0;
    });
    if (r != 0) return qrvframe::Fail(pResult, r);
    if (!Track(h, qrvframe::ApplicationOf(h))) {
        LeaveNet(h);
        FinishHandle(h, kKindHandle, nullptr);
        return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    }
    qrvframe::SetResult(pResult, 0);
    return h;
}

QRV_RESULT CL2_DriverClose(CL2_Driver* hDriver) {
    if (hDriver == nullptr) return CL2_ERR_NULL_HANDLE;
    Hold handle = Live().Use(hDriver, kKindHandle, "CL2_DriverClose");
    // Of two closes of one handle only one closes it; calls that still hold it end first.
    if (!handle || !handle.End(FinishHandle)) return CL2_ERR_HANDLE;
    return CloseHandle(handle);
}

RTS_UI16 CL2_GetBaudrate(CL2_Driver* hDriver, QRV_RESULT* pResult) {
    HandleCall call(hDriver, pResult);
    NetState* n = call.Net();
    if (n == nullptr) return 0;
    std::lock_guard guard(n->Sem);
    return n->Baudrate;
}

RTS_UI16 CL2_GetSupplierVersion(RTS_BOOL) { return CL2_SUPPLIER_VERSION; }

// --- messages --------------------------------------------------------------------------------------

CL2_Message* CL2_CreateMessage(CL2_Driver* hDriver, RTS_UI32 id, RTS_UI8 length, RTS_UI8 rtr, RTS_UI8 ext,
                               QRV_RESULT* pResult) {
    Hold handle = Live().Use(hDriver, kKindHandle, "CL2_CreateMessage");
    auto* h = handle.get<CL2_Driver>();
    if (h == nullptr) return qrvframe::Fail(pResult, CL2_ERR_HANDLE);
    if (h->Pool == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    // An id beyond its format's bits would go out as the id it is cut to.
    if (id > (ext ? CL2_ID_MASK_29 : CL2_ID_MASK_11)) {
        qrvframe::Log(CMPID_CmpQRVCanL2, LOG_WARNING, ERR_PARAMETER, "CAN id 0x%X does not fit %s identifier",
                      static_cast<unsigned>(id), ext ? "an extended" : "a standard");
        return qrvframe::Fail(pResult, CL2_ERR_ID);
    }
    // The length code has four bits: 17 would go out as a frame of one byte.
    if (length > 0x0F) {
        qrvframe::Log(CMPID_CmpQRVCanL2, LOG_WARNING, ERR_PARAMETER, "CAN length %u does not fit a frame's length code",
                      static_cast<unsigned>(length));
        return qrvframe::Fail(pResult, CL2_ERR_PARAMETER);
    }
    auto* m = static_cast<CL2_Message*>(MBM_MsgReceive(h->Pool, nullptr, pResult));
    if (m == nullptr) return nullptr;
    memset(m, 0, sizeof(*m));
    m->IdFlags = (ext ? (id & CL2_ID_MASK_29) | CL2_FLAG_EXT : id & CL2_ID_MASK_11) | (rtr ? CL2_FLAG_RTR : 0);
    m->LenPrio = length;
    m->NetId = h->NetId;
    return m;
}

QRV_RESULT CL2_FreeMessage(CL2_Message* msg) {
    if (LiveMessage(msg) == nullptr) return CL2_ERR_MESSAGE;
    return MBM_MsgRelease(msg);
}

CL2_Message* CL2_CloneMessage(CL2_Message* msg, QRV_RESULT* pResult) {
    if (LiveMessage(msg) == nullptr) return qrvframe::Fail(pResult, CL2_ERR_MESSAGE);
    return static_cast<CL2_Message*>(MBM_MsgClone(msg, pResult));
}

namespace {
template <typename T, typename F>
T Accessor(CL2_Message* msg, QRV_RESULT* pResult, F get) {
    if (LiveMessage(msg) == nullptr) return qrvframe::FailWith<T>(pResult, CL2_ERR_MESSAGE, T{});
    qrvframe::SetResult(pResult, 0);
    return get(msg);
}
}  // namespace

RTS_UI8* CL2_GetMessageDataPointer(CL2_Message* msg, QRV_RESULT* pResult) {
    return Accessor<RTS_UI8*>(msg, pResult, [](CL2_Message* m) { return m->Data; });
}
RTS_UI32 CL2_GetMessageId(CL2_Message* msg, QRV_RESULT* pResult) {
    return Accessor<RTS_UI32>(msg, pResult, [](CL2_Message* m) { return m->IdFlags & CL2_ID_MASK_29; });
}
RTS_UI8 CL2_GetMessageLength(CL2_Message* msg, QRV_RESULT* pResult) {
    return Accessor<RTS_UI8>(msg, pResult, [](CL2_Message* m) { return CL2_MsgLength(m); });
}
RTS_UI32 CL2_GetTimeStamp(CL2_Message* msg, QRV_RESULT* pResult) {
    return Accessor<RTS_UI32>(msg, pResult, [](CL2_Message* m) { return m->Timestamp; });
}
RTS_UI8 CL2_Is29BitIdMessage(CL2_Message* msg, QRV_RESULT* pResult) {
    return Accessor<RTS_UI8>(msg, pResult, [](CL2_Message* m) { return qrvframe::IecBool(m->IdFlags & CL2_FLAG_EXT); });
}
RTS_UI8 CL2_IsRTRMessage(CL2_Message* msg, QRV_RESULT* pResult) {
    return Accessor<RTS_UI8>(msg, pResult, [](CL2_Message* m) { return qrvframe::IecBool(m->IdFlags & CL2_FLAG_RTR); });
}
RTS_UI8 CL2_IsTransmitMessage(CL2_Message* msg, QRV_RESULT* pResult) {
    return Accessor<RTS_UI8>(msg, pResult, [](CL2_Message* m) { return qrvframe::IecBool(m->IdFlags & CL2_FLAG_TX); });
}
RTS_UI8 CL2_GetNetId(CL2_Message* msg, QRV_RESULT* pResult) {
    return Accessor<RTS_UI8>(msg, pResult, [](CL2_Message* m) { return m->NetId; });
}

namespace {
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    cl2::OnHook(ulHook);
    return ERR_OK;
}
}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVCanL2, CMPID_CmpQRVCanL2, cl2::kIecTable, cl2::kNativeTable, HookFunction)

const CL2_DriverApi& CL2_LinkedDriverApi() {
    static const CL2_DriverApi api = {CL2_CmdRegister, CL2_CmdUnRegister,  CL2_MsgAlloc,        CL2_MsgFree,
                                      CL2_MsgPutRQueue, CL2_MsgSendAcknIRQ, CL2_MsgSendAcknNoIRQ};
    return api;
}
