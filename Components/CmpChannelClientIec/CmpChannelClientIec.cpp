// The IEC functions of the channel client, the pool of channels opened from IEC code and the
// one application interface object that routes replies and errors to their IEC callbacks.
#include "CmpChannelClientIecItf.h"
#include "PalThread.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "IecOutsideCall.h"
#include "PalHandles.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

cmpframe::CmLink s_cm;
ieccall::OutsideCall s_iec;

// Client handles are the channel client's own 16-bit numbers, which the records of IEC code
// carry: they cannot be ids. IEC code reaches only the channels it opened itself; any other
// handle (closed, another component's or application's channel, zero) is refused with the
// library's answer for an unknown handle and logged.
pal::RefusalLog s_refusals(CMPID_CmpChannelClientIec, LogAdd);
constexpr const char* kChannels = "channel that IEC code opened";
constexpr const char* kOpens = "open that IEC code started";

RTS_RESULT Refuse(const char* pszFunction, RTS_UINTPTR handle, const char* pszNames) {
    return s_refusals.Refuse(ERR_NO_MEMORY, pszFunction, reinterpret_cast<RTS_HANDLE>(handle), pszNames);
}

alignas(16) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(CHANNELCLIENTIEC_POOL_RECORDS, sizeof(IecClientChannel))];
MemPoolHandle s_hPool = RTS_INVALID_HANDLE;

RTS_RESULT RouteMessage(RTS_HANDLE hInstance, RTS_UI16 usHandle, RTS_UI8* pData, RTS_UI32 ulSize);
RTS_RESULT RouteError(RTS_HANDLE hInstance, RTS_UI16 usHandle, RTS_RESULT error);

// The component's one object: its base, and the application interface behind it.
struct IecClientObject {
    ObjectBase base;
    NetClientAppInterface itf;
};
IecClientObject s_object{};
bool s_objectCreated = false;

RTS_I32 ObjAddRef(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    return ++pObject->RefCount;
}
RTS_I32 ObjRelease(ObjectBase* pObject) {
    if (pObject == nullptr) return 0;
    return --pObject->RefCount;
}
void* ObjQueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult) {
    if (pObject != &s_object.base || itfId != ITFID_INetClientAppInterface) {
        RtsSetResult(pResult, ERR_NOT_SUPPORTED);
        return nullptr;
    }
    ObjAddRef(pObject);
    RtsSetResult(pResult, ERR_OK);
    return &s_object.itf;
}

ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId != CLASSID_CCmpChannelClientIec) {
        RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
        return nullptr;
    }
    s_object.base.hInstance = nullptr;
    s_object.base.AddRef = ObjAddRef;
    s_object.base.Release = ObjRelease;
    s_object.base.QueryInterface = ObjQueryInterface;
    s_object.itf = NetClientAppInterface{&s_object.base, RouteMessage, RouteError};
    ObjAddRef(&s_object.base);
    RtsSetResult(pResult, ERR_OK);
    return &s_object.base;
}

RTS_RESULT DeleteInstance(ObjectBase*) { return ERR_NOT_IMPLEMENTED; }

NetClientAppInterface* Interface() {
    return static_cast<NetClientAppInterface*>(ObjQueryInterface(&s_object.base, ITFID_INetClientAppInterface, nullptr));
}

// Holds the pool's lock for a scope (it is recursive: IEC callbacks may call back in).
class PoolLock {
public:
    PoolLock() { MemPoolLock(s_hPool); }
    ~PoolLock() { MemPoolUnlock(s_hPool); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
};

template <typename Match>
IecClientChannel* FindUsed(Match match) {
    RTS_RESULT result = ERR_FAILED;
    for (void* block = MemPoolGetFirstBlock(s_hPool, &result); block != nullptr && result == ERR_OK;
         block = MemPoolGetNextBlock(s_hPool, block, &result)) {
        auto* record = static_cast<IecClientChannel*>(block);
        if (match(*record)) return record;
    }
    return nullptr;
}

IecClientChannel* ByHandle(RTS_UI16 usHandle) {
    if (usHandle == 0) return nullptr;
    return FindUsed([usHandle](const IecClientChannel& r) { return r.usHandle == usHandle; });
}

// A record the calling code may use: its own application's (or an ancestor's, whose memory it
// runs over), or any for the runtime's calls.
bool Callers(const IecClientChannel* record) {
    return record != nullptr && pal::MayUse(pal::CallerOwner(), record->pOwner);
}

// Opens whose code went before it collected their outcome. Nobody else will ever poll them, and
// the channel client advances an open only when it is polled: without these polls a server's
// answer that came or comes would leave a channel that nobody uses, kept alive for as long as
// the runtime runs, and the open's record with it.
pal::CountedLock<std::mutex> s_orphanLock;
std::vector<RTS_UI32> s_orphans;

// Polls an open nobody collects: a channel it brought is closed at once. False while it waits.
bool EndOrphan(RTS_UI32 hOpen) {
    RTS_UI16 handle = 0;
    RTS_UI32 size = 0, flag = 0;
    const RTS_RESULT result = NetClientOpenChannelResult(hOpen, &handle, &size, &flag);
    if (result == ERR_PENDING) return false;
    if (result == ERR_OK) NetClientCloseChannel(handle);
    return true;
}

void AddOrphan(RTS_UI32 hOpen) {
    if (EndOrphan(hOpen)) return;
    std::lock_guard guard(s_orphanLock);
    s_orphans.push_back(hOpen);
}

// Every comm cycle: the orphans are polled until their opens end (9 s at the most).
void PollOrphans() {
    std::vector<RTS_UI32> orphans;
    {
        std::lock_guard guard(s_orphanLock);
        orphans.swap(s_orphans);
    }
    std::vector<RTS_UI32> waiting;
    for (RTS_UI32 hOpen : orphans) {
        if (!EndOrphan(hOpen)) waiting.push_back(hOpen);
    }
    if (waiting.empty()) return;
    std::lock_guard guard(s_orphanLock);
    s_orphans.insert(s_orphans.end(), waiting.begin(), waiting.end());
}

// The channel client ends whatever it still holds at its own exit.
void ForgetOrphans() {
    std::lock_guard guard(s_orphanLock);
    s_orphans.clear();
}

// A record's way out: taken off the used list (no reply or error finds it from now on), then its
// channel closed; only then may it go back to the pool.
constexpr RTS_UI32 kClosing = 1;
constexpr RTS_UI32 kClosedAndDone = 2;

// Takes a record off the used list (pool lock held).
void TakeOff(IecClientChannel* record) {
    MemPoolRemoveUsedBlock(record);
    record->bClosed = kClosing;
}

// A record taken off goes back to the pool once its channel is closed, now or when its last
// running callback returns.
void GiveBack(IecClientChannel* record) {
    PoolLock lock;
    if (record->ulCalls == 0) {
        MemPoolPutBlock(record);
    } else {
        record->bClosed = kClosedAndDone;
    }
}

// Ends a channel whose record has left the pool's used list.
RTS_RESULT CloseRecord(IecClientChannel* record) {
    RTS_RESULT result = ERR_OK;
    if (record->usHandle == 0 && record->hOpen != 0) AddOrphan(record->hOpen);
    if (record->usHandle != 0) {
        NetClientUnregisterAppInterface(record->usHandle, &s_object.itf);
        // The reference the registration took.
        ObjRelease(&s_object.base);
        result = NetClientCloseChannel(record->usHandle);
    }
    GiveBack(record);
    return result;
}

// The channels an application's code opened go with the application: a channel to a peer would
// stay open, taking one of that peer's channels, for as long as the runtime runs.
class OwnedChannels : public pal::OwnedResources {
public:
    size_t CloseOwnedBy(pal::Owner owner) override {
        if (s_hPool == RTS_INVALID_HANDLE) return 0;
        std::vector<IecClientChannel*> ended;
        {
            PoolLock lock;
            while (IecClientChannel* r = FindUsed([owner](const IecClientChannel& c) { return c.pOwner == owner; })) {
                TakeOff(r);
                ended.push_back(r);
            }
        }
        for (IecClientChannel* r : ended) CloseRecord(r);
        return ended.size();
    }
};
OwnedChannels s_owned;

RTS_RESULT CallIec(RTS_VOID_FCTPTR pfFunction, void* pParams, RTS_UI32 ulSize) {
    return s_iec.Call(pfFunction, pParams, ulSize);
}

// Calls a callback of the channel's record without the pool's lock: the lock is every
// application's, and a callback that takes its time (IEC code runs as long as it runs) would hold
// every other application's task that uses a channel meanwhile. The record stays reserved while
// the call runs; a close meanwhile takes it off the used list at once (no later reply finds it)
// and leaves its return to the pool to the last call, which needs no wait on either side (a
// callback may close its own channel). The code called is kept by the task layer's count.
template <typename Param>
RTS_RESULT CallOnRecord(RTS_UI16 usHandle, RTS_VOID_FCTPTR IecClientChannel::*callback, Param param) {
    if (s_hPool == RTS_INVALID_HANDLE) return ERR_FAILED;
    IecClientChannel* record = nullptr;
    RTS_VOID_FCTPTR code = nullptr;
    {
        PoolLock lock;
        record = ByHandle(usHandle);
        if (record == nullptr || record->*callback == nullptr) return ERR_FAILED;
        code = record->*callback;
        record->ulCalls += 1;
    }
    CallIec(code, &param, sizeof(param));
    {
        PoolLock lock;
        record->ulCalls -= 1;
        if (record->ulCalls == 0 && record->bClosed == kClosedAndDone) MemPoolPutBlock(record);
    }
    return param.Result;
}

RTS_RESULT RouteMessage(RTS_HANDLE, RTS_UI16 usHandle, RTS_UI8* pData, RTS_UI32 ulSize) {
    return CallOnRecord(usHandle, &IecClientChannel::pfMessageCallback,
                        netclientiec_message_struct{usHandle, ulSize, pData, ERR_OK});
}

RTS_RESULT RouteError(RTS_HANDLE, RTS_UI16 usHandle, RTS_RESULT error) {
    return CallOnRecord(usHandle, &IecClientChannel::pfErrorCallback, netclientiec_error_struct{usHandle, error, ERR_OK});
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT: {
            RTS_RESULT result = ERR_FAILED;
            s_hPool = MemPoolCreateStatic(sizeof(IecClientChannel), sizeof(s_poolMemory), s_poolMemory, &result);
            if (s_hPool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
            s_objectCreated = CreateInstance(CLASSID_CCmpChannelClientIec, nullptr) != nullptr;
            return result;
        }
        case CH_COMM_CYCLE:
            PollOrphans();
            return ERR_OK;
        case CH_EXIT:
            ForgetOrphans();
            if (s_objectCreated) DeleteInstance(&s_object.base);
            s_objectCreated = false;
            if (s_hPool != RTS_INVALID_HANDLE) MemPoolDelete(s_hPool, CHANNELCLIENTIEC_CMP_NAME);
            s_hPool = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(netclientopenchannel, 0x541D2FB1, CHANNELCLIENTIEC_IEC_VERSION),
    RTS_EXPORT_ROW(netclientopenchannelresult, 0x0552486B, CHANNELCLIENTIEC_IEC_VERSION),
    RTS_EXPORT_ROW(netclientclosechannel, 0xCA4B05BB, CHANNELCLIENTIEC_IEC_VERSION),
    RTS_EXPORT_ROW(netclientsend, 0xF0001053, CHANNELCLIENTIEC_IEC_VERSION),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, nullptr); }
RTS_RESULT ImportFunctions() {
    s_iec.Bind(s_cm);
    return ERR_OK;
}
RTS_UI32 GetVersion() { return CMP_VERSION_CmpChannelClientIec; }

}  // namespace

extern "C" {

RTS_RESULT CmpChannelClientIec__Entry(ComponentEntryRecord* pRecord) {
    cmpframe::EntrySpec spec{CMPID_CmpChannelClientIec, ExportFunctions, GetVersion, HookFunction};
    spec.importFunctions = ImportFunctions;
    spec.createInstance = CreateInstance;
    spec.deleteInstance = DeleteInstance;
    return cmpframe::FillEntry(pRecord, s_cm, spec);
}

void netclientopenchannel(netclientopenchannel_struct* p) {
    if (p == nullptr) return;
    if (p->server.ulLength >= MAX_NODEADDR_LEN || p->pfMessageCallback == nullptr || p->pfErrorCallback == nullptr) {
        p->NetClientOpenChannel = ERR_PARAMETER;
        return;
    }
    if (s_hPool == RTS_INVALID_HANDLE) {
        p->NetClientOpenChannel = ERR_NOT_INITIALIZED;
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    auto* record = static_cast<IecClientChannel*>(MemPoolGetBlock(s_hPool, &result));
    if (record == nullptr && MemPoolExtendDynamic(s_hPool, CHANNELCLIENTIEC_CMP_NAME, 1) == ERR_OK) {
        record = static_cast<IecClientChannel*>(MemPoolGetBlock(s_hPool, &result));
    }
    if (record == nullptr) {
        p->NetClientOpenChannel = ERR_NO_MEMORY;
        return;
    }
    std::array<RTS_UI16, MAX_NODEADDR_LEN> words{};
    memcpy(words.data(), p->addressWords, p->server.ulLength * sizeof(RTS_UI16));
    const PeerAddress server{p->server.addressType, p->server.parentOffset, p->server.ulLength, words.data()};
    result = NetClientOpenChannel(server, p->ulBufferSize, p->phOpen);
    p->NetClientOpenChannel = result;
    if (result != ERR_PENDING && result != ERR_OK) {
        MemPoolPutBlock(record);
        return;
    }
    *record = IecClientChannel{0, *p->phOpen, p->pfMessageCallback, p->pfErrorCallback, 1, pal::CallerOwner(), 0, 0};
    MemPoolAddUsedBlock(record);
}

void netclientopenchannelresult(netclientopenchannelresult_struct* p) {
    if (p == nullptr) return;
    if (s_hPool == RTS_INVALID_HANDLE) {
        p->NetClientOpenChannelResult = ERR_NOT_INITIALIZED;
        return;
    }
    PoolLock lock;
    if (p->pusHandle == nullptr || p->pulBufferSize == nullptr || p->pbFlag == nullptr) {
        p->NetClientOpenChannelResult = ERR_PARAMETER;
        return;
    }
    const RTS_UI32 hOpen = p->hOpen;
    IecClientChannel* record =
        hOpen == 0 ? nullptr : FindUsed([hOpen](const IecClientChannel& r) { return r.hOpen == hOpen; });
    if (!Callers(record)) {
        p->NetClientOpenChannelResult = Refuse("netclientopenchannelresult", hOpen, kOpens);
        return;
    }
    RTS_UI32 flag = 0;
    const RTS_RESULT result = NetClientOpenChannelResult(hOpen, p->pusHandle, p->pulBufferSize, &flag);
    p->NetClientOpenChannelResult = result;
    *p->pbFlag = flag != 0 ? 1 : 0;
    if (result == ERR_OK) {
        record->usHandle = *p->pusHandle;
        record->hOpen = 0;
        NetClientRegisterAppInterface(record->usHandle, Interface());
    } else if (result != ERR_PENDING) {
        MemPoolRemoveUsedBlock(record);
        MemPoolPutBlock(record);
    }
}

void netclientclosechannel(netclientclosechannel_struct* p) {
    if (p == nullptr) return;
    if (s_hPool == RTS_INVALID_HANDLE) {
        p->NetClientCloseChannel = ERR_NOT_INITIALIZED;
        return;
    }
    IecClientChannel* record = nullptr;
    {
        PoolLock lock;
        record = ByHandle(p->usHandle);
        if (!Callers(record)) {
            p->NetClientCloseChannel = Refuse("netclientclosechannel", p->usHandle, kChannels);
            return;
        }
        TakeOff(record);
    }
    p->NetClientCloseChannel = CloseRecord(record);
}

// Only on a channel that IEC code opened: a request on another component's channel would reach
// that component's peer, and its reply that component.
void netclientsend(netclientsend_struct* p) {
    if (p == nullptr) return;
    bool ours = false;
    if (s_hPool != RTS_INVALID_HANDLE) {
        PoolLock lock;
        ours = Callers(ByHandle(p->usHandle));
    }
    p->NetClientSend =
        ours ? NetClientSend(p->usHandle, p->pData, p->ulSize) : Refuse("netclientsend", p->usHandle, kChannels);
}

}  // extern "C"
