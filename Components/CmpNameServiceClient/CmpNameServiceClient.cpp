// The name-service client: the table of pending requests, sending them, matching replies to
// them and ending them at their time-out.
//
// Lock order: the router calls NSClientHandleData with its lock held, and the handler takes
// the client lock; so nothing calls the router while holding the client lock, and callbacks
// run without it.
#include "CmpNameServiceClientInternal.h"

#include "CMUtlwItf.h"
#include "CmpFrame.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"
#include "SysTimeItf.h"

#include <array>
#include <cstring>

using namespace nsclient;

namespace {

cmpframe::CmLink s_cm;

enum Kind : RTS_UI32 { NSREQ_NAME = 0, NSREQ_ADDRESS = 1, NSREQ_ALL = 2 };

// The entry points set just one member, and that choice also fixes the record layout handed over
// (see Call). With all three null the request still runs, but nobody is told of its outcome.
struct Callbacks {
    NSResolveCallback pf1 = nullptr;
    NSResolveCallback2 pf2 = nullptr;
    NSResolveCallback3 pf3 = nullptr;
};

// One search in progress. An entry owns pNodeAddr while it is in the table; whoever takes the
// entry out must free it. hRequest is the caller's number and may repeat between entries, so
// replies are matched by ulRequestId alone.
struct PendingRequest {
    RTS_UI32 ulRequestId;
    RTS_UI32 hRequest;
    RTS_UI32 ulStartMs;
    RTS_UI32 ulKind;
    Callbacks callbacks;
    RTS_UI32 ulTimeoutMs;
    NodeAddr* pNodeAddr;  // the computed address of a block-driver request
    RTS_UI32 ulSingleReply;
};

// Guarded by hLock, with the first ulCount elements of requests in use. hLock doubles as the sign
// that the client is running, which is why HookInit2 sets it last.
struct State {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    RTS_UI32 ulDefaultTimeoutMs = NSCLIENTVALUE_SCAN_TIME_DEFAULT * 1000u;
    RTS_UI32 ulLastRequestId = 0;
    RTS_UI32 ulCount = 0;
    std::array<PendingRequest, NSCLIENT_MAX_REQUESTS> requests{};
};
State s;

// Holds the client lock for a scope, so early returns release it too. Copying is deleted because a
// copy would leave the semaphore a second time.
class ClientLock {
public:
    ClientLock() { SysSemEnter(s.hLock); }
    ~ClientLock() { SysSemLeave(s.hLock); }
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;
};

bool Initialised() { return s.hLock != RTS_INVALID_HANDLE; }

void FreeNodeAddr(NodeAddr* p) {
    if (p != nullptr) SysMemFreeData(NSCLIENT_CMP_NAME, p);
}

// The table stays packed: the last entry takes the place of the removed one.
PendingRequest RemoveAt(RTS_UI32 i) {
    // Needs the client lock held and i below ulCount. With three entries and i = 0, entry 2 moves
    // to slot 0 and the count becomes 2, so indexes and references into the table are stale
    // afterwards. pNodeAddr is not freed here: it passes to the caller with the returned entry.
    const PendingRequest removed = s.requests[i];
    s.requests[i] = s.requests[s.ulCount - 1];
    --s.ulCount;
    return removed;
}

// The table is shared by every user, and a time-out may come from a peer (the gateway passes on
// a client's scan time): no request waits longer than the longest scan time the setting allows.
constexpr RTS_UI32 kLongestTimeoutMs = NSCLIENTVALUE_SCAN_TIME_MAX * 1000u;
RTS_UI32 Bounded(RTS_UI32 ulTimeoutMs) { return ulTimeoutMs < kLongestTimeoutMs ? ulTimeoutMs : kLongestTimeoutMs; }

// Puts a request in the table and hands back the id that its replies must carry. On success the
// table owns pNodeAddr; on failure it stays with the caller. A time-out of 0 selects the
// configured default, any other value is capped by Bounded.
RTS_RESULT Enter(Kind kind, RTS_UI32 ulTimeoutMs, RTS_UI32 ulSingleReply, RTS_UI32 hRequest, const Callbacks& cb,
                 NodeAddr* pNodeAddr, RTS_UI32* pulRequestId) {
    if (!Initialised()) return ERR_OVERFLOW;
    ClientLock lock;
    if (s.ulCount >= NSCLIENT_MAX_REQUESTS) return ERR_OVERFLOW;
    PendingRequest& r = s.requests[s.ulCount++];
    // The id is drawn under the lock, so two threads cannot get the same one. It is also copied
    // out under the lock, since a removal could put another request in this slot as soon as the
    // lock is released.
    r = PendingRequest{++s.ulLastRequestId, hRequest, SysTimeGetMs(), kind, cb,
                       ulTimeoutMs != 0 ? Bounded(ulTimeoutMs) : s.ulDefaultTimeoutMs, pNodeAddr, ulSingleReply};
    *pulRequestId = r.ulRequestId;
    return ERR_OK;
}

// Success guarantees a valid handle: a router call that reports ERR_OK but leaves the handle
// invalid counts as a failure too.
RTS_RESULT RouterHandle(RTS_HANDLE* phRouter) {
    *phRouter = RTS_INVALID_HANDLE;
    if (RouterGetInstanceByName(nullptr, phRouter) != ERR_OK || *phRouter == RTS_INVALID_HANDLE) return ERR_FAILED;
    return ERR_OK;
}

// Requests go out under the server's protocol id; the answers come back under
// RPROT_NAMESERVICE_CLIENT, which NSClientHandleData checks. Must be called without the client
// lock.
RTS_RESULT Send(RTS_HANDLE hRouter, const PeerAddress& receiver, RTS_UI8* pPacket, RTS_UI32 ulSize) {
    return RouterSend2(hRouter, receiver, RPROT_NAMESERVICE_SERVER, 0, 1, DataUnit{pPacket, ulSize}, 1);
}

// An absolute address of length 0 with no words; name searches and the search for all nodes use it
// as their receiver.
PeerAddress Broadcast() { return PeerAddress{ADDRTYPE_ABSOLUTE, 0, 0, nullptr}; }

// Everything that can be refused is checked before Enter, so a name that is too long never
// occupies a table slot. The request is entered before it is sent, because the reply can arrive on
// another thread before Send returns.
RTS_RESULT ResolveName(const RTS_WCHAR* pwszName, RTS_UI32 ulTimeoutMs, RTS_UI32 ulSingleReply, RTS_UI32 hRequest,
                       const Callbacks& cb) {
    if (pwszName == nullptr) return ERR_PARAMETER;
    RTS_HANDLE hRouter;
    if (RouterHandle(&hRouter) != ERR_OK) return ERR_FAILED;
    // The name must fit one message between addresses of the greatest length.
    RTS_UI16 room = 0;
    if (RouterGetMaxMessageSizeByAddressLength(hRouter, MAX_NODEADDR_LEN, &room) != ERR_OK) return ERR_FAILED;
    const RTS_UI32 chars = CMUtlwstrlen(pwszName);
    // Each character takes two bytes and the terminator is counted, so a name of 10 characters
    // needs the header plus 22 bytes. The ull operands keep the sum in 64 bits, so a huge length
    // cannot wrap round to a small one and pass.
    if (NS_HEADER_SIZE + 2ull * (chars + 1ull) > room) return ERR_FAILED;
    RTS_UI32 id = 0;
    const RTS_RESULT entered = Enter(NSREQ_NAME, ulTimeoutMs, ulSingleReply, hRequest, cb, nullptr, &id);
    if (entered != ERR_OK) return entered;
    RTS_UI8 packet[ROUTER_MAX_BLOCK_SIZE];
    const RTS_UI32 size = NSWriteResolveName(packet, sizeof(packet), id, pwszName, chars);
    return Send(hRouter, Broadcast(), packet, size);
}

// The receiver's words must not be those of pNodeAddr: once the request is in the table, a
// reply or its time-out on another thread frees that copy, maybe while the router still reads
// the receiver.
RTS_RESULT ResolveAddress(const PeerAddress& receiver, Kind kind, RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest,
                          const Callbacks& cb, NodeAddr* pNodeAddr) {
    // Takes over pNodeAddr, which may be null: it is freed here if the request does not reach the
    // table, and otherwise by the reply, the time-out or DropAll. Callers must not touch it after
    // this call, whatever the result.
    RTS_HANDLE hRouter;
    if (RouterHandle(&hRouter) != ERR_OK) {
        FreeNodeAddr(pNodeAddr);
        return ERR_FAILED;
    }
    RTS_UI32 id = 0;
    // Single reply is passed as 0 because it matters only for name searches: NSREQ_ADDRESS ends at
    // its first reply anyway, and NSREQ_ALL collects replies until its time-out.
    const RTS_RESULT entered = Enter(kind, ulTimeoutMs, 0, hRequest, cb, pNodeAddr, &id);
    if (entered != ERR_OK) {
        FreeNodeAddr(pNodeAddr);
        return entered;
    }
    RTS_UI8 packet[NS_HEADER_SIZE];
    const RTS_UI32 size = NSWriteResolveAddress(packet, sizeof(packet), id);
    return Send(hRouter, receiver, packet, size);
}

// Shared by the three NSResolveAddress forms. The length is checked first because it tells the
// router how many words to read from the fixed array.
RTS_RESULT ResolveNodeAddress(NodeAddr addr, RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest, const Callbacks& cb) {
    if (addr.ulLength > MAX_NODEADDR_LEN) return ERR_PARAMETER;
    // The request leaves from a copy: the router reads the words while it sends.
    NodeAddr copy = addr;
    const PeerAddress receiver{ADDRTYPE_ABSOLUTE, 0, copy.ulLength, copy.usWords};
    return ResolveAddress(receiver, NSREQ_ADDRESS, ulTimeoutMs, hRequest, cb, nullptr);
}

// Hands a result to whichever callback is set. pRecord must have been built for that same
// callback, as the casts check nothing; it is null on a time-out. Only the newest form receives
// the block driver type. Call it without the client lock, since a callback may start or adjust a
// request.
void Call(const Callbacks& cb, RTS_RESULT status, const NodeAddr& addr, void* pRecord, RTS_UI32 ulVersion,
          RTS_UI32 byBlkDrvType, RTS_UI32 hRequest, RTS_UI32 bLast) {
    if (cb.pf3 != nullptr) {
        cb.pf3(status, addr, static_cast<NSNodeInfo3*>(pRecord), ulVersion, byBlkDrvType, hRequest, bLast);
    } else if (cb.pf2 != nullptr) {
        cb.pf2(status, addr, static_cast<NSNodeInfo2*>(pRecord), ulVersion, hRequest, bLast);
    } else if (cb.pf1 != nullptr) {
        cb.pf1(status, addr, static_cast<NSNodeInfo*>(pRecord), ulVersion, hRequest, bLast);
    }
}

// Computes the node address from a block driver address, then either answers on the spot or sends
// an ordinary address request. The computed address lives on the heap because the table entry
// keeps it after this function has returned.
RTS_RESULT ResolveBlkDrvAddress(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                BlkDrvAddress* pBlkDrvAddress, RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest,
                                const Callbacks& cb) {
    if (pBlkDrvAddress == nullptr) return ERR_PARAMETER;
    RTS_HANDLE hRouter;
    if (RouterHandle(&hRouter) != ERR_OK) return ERR_FAILED;
    auto* node = static_cast<NodeAddr*>(SysMemAllocData(NSCLIENT_CMP_NAME, sizeof(NodeAddr), nullptr));
    if (node == nullptr) return ERR_NO_MEMORY;
    memset(node, 0, sizeof(NodeAddr));
    // A length of 0 is filled in from the bit count, rounded up to whole bytes: 12 bits give (12 +
    // 7) / 8 = 2. The caller's structure is changed by this.
    if (pBlkDrvAddress->ulLength == 0) pBlkDrvAddress->ulLength = (byAddressBits + 7u) / 8u;
    if (RouterCalculateNodeAddr(byBlkDrvType, byAddressBits, pBlkDrvAddress, node) != ERR_OK ||
        node->ulLength > MAX_NODEADDR_LEN) {
        FreeNodeAddr(node);
        return ERR_FAILED;
    }
    // For type 0 with the local-answer flag nothing is sent and no table slot is used. The
    // callback runs inside this call, before it returns, with an empty record and the last flag
    // set, so the caller must be ready for it. The address is copied out first, so the heap block
    // is gone before the callback runs.
    if (byBlkDrvType == 0 && (byFlags & NSCLIENT_BLKDRV_FLAG_LOCAL_ANSWER) != 0) {
        RecordBuffer record;
        MakeEmptyRecord(cb.pf3 != nullptr, &record);
        const NodeAddr addr = *node;
        FreeNodeAddr(node);
        Call(cb, ERR_OK, addr, record.bytes, NSVERSION_0101, 0, hRequest, 1);
        return ERR_OK;
    }
    // The receiver points into this stack copy, while node itself goes to ResolveAddress, which
    // owns it from here on.
    NodeAddr copy = *node;
    const PeerAddress receiver{ADDRTYPE_ABSOLUTE, 0, copy.ulLength, copy.usWords};
    return ResolveAddress(receiver, NSREQ_ADDRESS, ulTimeoutMs, hRequest, cb, node);
}

// Ends at most one expired request per comm cycle; others that are due wait for the following
// cycles. For a search that takes several replies this ERR_TIMEOUT call is the regular end, and
// the only one with the last flag set.
void CheckTimeouts() {
    if (!Initialised()) return;
    PendingRequest ended{};
    {
        ClientLock lock;
        // Unsigned subtraction keeps the elapsed time right when the millisecond clock wraps: a
        // start of 0xFFFFFF00 and a now of 0x100 give 512 ms. The comparison is inclusive, so a
        // time-out of 5000 ends at 5001 ms or later.
        const RTS_UI32 now = SysTimeGetMs();
        RTS_UI32 i = 0;
        while (i < s.ulCount && now - s.requests[i].ulStartMs <= s.requests[i].ulTimeoutMs) ++i;
        if (i == s.ulCount) return;
        ended = RemoveAt(i);
    }
    // The entry has left the table, so this thread alone owns it and needs no lock to free the
    // address or run the callback.
    FreeNodeAddr(ended.pNodeAddr);
    Call(ended.callbacks, ERR_TIMEOUT, NodeAddr{}, nullptr, 0, 0, ended.hRequest, 1);
}

// Discards the pending requests without calling their callbacks. It needs the lock to exist still,
// so CH_EXIT3 has to come before CH_EXIT2; after that it would return at once and leave the
// addresses allocated.
void DropAll() {
    if (!Initialised()) return;
    ClientLock lock;
    for (RTS_UI32 i = 0; i < s.ulCount; ++i) FreeNodeAddr(s.requests[i].pNodeAddr);
    s.ulCount = 0;
}

RTS_RESULT HookInit2() {
    RTS_I32 seconds = NSCLIENTVALUE_SCAN_TIME_DEFAULT;
    SettgGetIntValue(NSCLIENT_SETTINGS_SECTION, NSCLIENTKEY_SCAN_TIME, &seconds, NSCLIENTVALUE_SCAN_TIME_DEFAULT, 0);
    // A value outside 1 to the maximum is replaced by the default, not clamped to the nearest
    // limit. This also keeps the multiplication by 1000 away from negative numbers.
    if (seconds <= 0 || seconds > NSCLIENTVALUE_SCAN_TIME_MAX) seconds = NSCLIENTVALUE_SCAN_TIME_DEFAULT;
    s.ulDefaultTimeoutMs = static_cast<RTS_UI32>(seconds) * 1000u;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = SysSemCreate(&result);
    s.ulCount = 0;
    // Ids continue from the clock value instead of 0, which makes it unlikely that a late reply to
    // an earlier run matches a new request.
    s.ulLastRequestId = SysTimeGetMs();
    // Without a semaphore hLock stays invalid, so new requests and replies are refused and the
    // cycle hook does nothing.
    if (h == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    s.hLock = h;
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return HookInit2();
        case CH_COMM_CYCLE:
            CheckTimeouts();
            return ERR_OK;
        case CH_EXIT3:
            DropAll();
            return ERR_OK;
        case CH_EXIT2: {
            // The handle is invalidated before the semaphore is deleted, so later calls see the
            // client as not initialised and do not enter a deleted semaphore. The test lets the
            // hook run even if CH_INIT2 failed.
            RTS_HANDLE h = s.hLock;
            s.hLock = RTS_INVALID_HANDLE;
            if (h != RTS_INVALID_HANDLE) SysSemDelete(h);
            return ERR_OK;
        }
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(NSResolveName, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSResolveName3, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSResolveAddress, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSResolveAddress2, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSResolveAddress3, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSResolveBlkDrvAddress2, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSResolveBlkDrvAddress3, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSResolveAll, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSResolveAll2, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSResolveAll3, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSAdjustResolveTimeout, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_ROW(NSClientHandleData, 0, CMP_VERSION_CmpNameServiceClient),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpNameServiceClient; }

}  // namespace

// The oldest form: default time-out, and replies are collected until it expires.
RTS_RESULT NSResolveName(const RTS_WCHAR* pwszName, RTS_UI32 hRequest, NSResolveCallback pfCallback) {
    Callbacks cb;
    cb.pf1 = pfCallback;
    return ResolveName(pwszName, 0, 0, hRequest, cb);
}

// A nonzero ulSingleReply ends the search at its first valid reply; with 0 each reply is reported
// until the time-out. A ulTimeoutMs of 0 means the configured default.
RTS_RESULT NSResolveName3(const RTS_WCHAR* pwszName, RTS_UI32 ulTimeoutMs, RTS_UI32 ulSingleReply, RTS_UI32 hRequest,
                          NSResolveCallback3 pfCallback) {
    Callbacks cb;
    cb.pf3 = pfCallback;
    return ResolveName(pwszName, ulTimeoutMs, ulSingleReply, hRequest, cb);
}

RTS_RESULT NSResolveAddress(NodeAddr addr, RTS_UI32 hRequest, NSResolveCallback pfCallback) {
    Callbacks cb;
    cb.pf1 = pfCallback;
    return ResolveNodeAddress(addr, 0, hRequest, cb);
}

RTS_RESULT NSResolveAddress2(NodeAddr addr, RTS_UI32 hRequest, NSResolveCallback2 pfCallback) {
    Callbacks cb;
    cb.pf2 = pfCallback;
    return ResolveNodeAddress(addr, 0, hRequest, cb);
}

RTS_RESULT NSResolveAddress3(NodeAddr addr, RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest, NSResolveCallback3 pfCallback) {
    Callbacks cb;
    cb.pf3 = pfCallback;
    return ResolveNodeAddress(addr, ulTimeoutMs, hRequest, cb);
}

RTS_RESULT NSResolveBlkDrvAddress2(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                   BlkDrvAddress* pBlkDrvAddress, RTS_UI32 hRequest, NSResolveCallback2 pfCallback) {
    Callbacks cb;
    cb.pf2 = pfCallback;
    return ResolveBlkDrvAddress(byBlkDrvType, byFlags, byAddressBits, pBlkDrvAddress, 0, hRequest, cb);
}

RTS_RESULT NSResolveBlkDrvAddress3(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                   BlkDrvAddress* pBlkDrvAddress, RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest,
                                   NSResolveCallback3 pfCallback) {
    Callbacks cb;
    cb.pf3 = pfCallback;
    return ResolveBlkDrvAddress(byBlkDrvType, byFlags, byAddressBits, pBlkDrvAddress, ulTimeoutMs, hRequest, cb);
}

// No reply ends this search. The callback can run many times with the last flag at 0, then once
// more with ERR_TIMEOUT and the flag at 1.
RTS_RESULT NSResolveAll(RTS_UI32 hRequest, NSResolveCallback pfCallback) {
    Callbacks cb;
    cb.pf1 = pfCallback;
    return ResolveAddress(Broadcast(), NSREQ_ALL, 0, hRequest, cb, nullptr);
}

RTS_RESULT NSResolveAll2(RTS_UI32 hRequest, NSResolveCallback2 pfCallback) {
    Callbacks cb;
    cb.pf2 = pfCallback;
    return ResolveAddress(Broadcast(), NSREQ_ALL, 0, hRequest, cb, nullptr);
}

RTS_RESULT NSResolveAll3(RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest, NSResolveCallback3 pfCallback) {
    Callbacks cb;
    cb.pf3 = pfCallback;
    return ResolveAddress(Broadcast(), NSREQ_ALL, ulTimeoutMs, hRequest, cb, nullptr);
}

// Moves the end of a running search to ulTimeoutMs from now. Only the first match in the table is
// changed. Unlike at the start of a search, 0 does not mean the default here: it makes the request
// due almost at once.
RTS_RESULT NSAdjustResolveTimeout(RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest) {
    if (!Initialised()) return ERR_NO_OBJECT;
    ClientLock lock;
    for (RTS_UI32 i = 0; i < s.ulCount; ++i) {
        PendingRequest& r = s.requests[i];
        // hRequest is each user's own number, and users pick the same ones (the gateway's request
        // handles and the IEC scans both count from 1). Only a search started with a time-out of
        // its caller's can have it moved: searches of the older forms, which take none, belong to
        // users that never adjust, and another user's adjust must not end them.
        if (r.hRequest != hRequest || r.callbacks.pf3 == nullptr) continue;
        // Bounded, the sum stays far from wrapping round to an end at once: a request in the
        // table is no older than its time-out and a few comm cycles.
        r.ulTimeoutMs = (SysTimeGetMs() - r.ulStartMs) + Bounded(ulTimeoutMs);
        return ERR_OK;
    }
    return ERR_NO_OBJECT;
}

// Called by the router for incoming name-service packets. It checks the packet, finds the request
// by id, builds the record the callback expects and then calls it without the lock. Another
// protocol id yields ERR_PACKET_UNHANDLED.
RTS_RESULT NSClientHandleData(RTS_HANDLE /*hRouter*/, NetworkInterfaceHandle hInterface, RTS_UI8 byProtocolId,
                              RTS_UI8 /*byMessageId*/, PeerAddress sender, PeerAddress /*receiver*/, DataUnit payload,
                              RTS_UI16 /*usSenderInfo*/) {
    if (!Initialised()) return ERR_FAILED;
    if (byProtocolId != RPROT_NAMESERVICE_CLIENT) return ERR_PACKET_UNHANDLED;
    Reply reply{payload.pData, {}, {}};
    const RTS_RESULT checked = NSReadIdentification(payload.pData, payload.ulCount, &reply.id);
    if (checked != ERR_OK) return checked;
    // The length comes with the packet and sizes the copy into a fixed array, so it must be
    // bounded first. It counts 16-bit words, hence the factor 2 in the copy.
    if (sender.ulLength > MAX_NODEADDR_LEN) return ERR_PACKET_INVALID;
    reply.sender.ulLength = sender.ulLength;
    if (sender.ulLength > 0) memcpy(reply.sender.usWords, sender.pAddress, 2u * sender.ulLength);

    RecordBuffer record;
    PendingRequest request{};
    bool last = false;
    {
        ClientLock lock;
        RTS_UI32 i = 0;
        while (i < s.ulCount && s.requests[i].ulRequestId != reply.id.header.ulRequestId) ++i;
        // An unknown id is no error: the request may have timed out or already had its only reply,
        // so a late or duplicate answer is dropped quietly.
        if (i == s.ulCount) return ERR_OK;
        // Copied because the slot may hold another request once the lock is released.
        request = s.requests[i];
        const Callbacks& cb = request.callbacks;
        const bool made = cb.pf3 != nullptr || cb.pf2 != nullptr ? MakeRecord23(reply, cb.pf3 != nullptr, &record)
                                                                 : MakeRecord1(reply, &record);
        // The record is built before the entry is removed, so a malformed reply leaves the request
        // waiting for a good one or for its time-out.
        if (!made) return ERR_PACKET_INVALID;
        last = request.ulKind == NSREQ_ADDRESS || (request.ulKind == NSREQ_NAME && request.ulSingleReply != 0);
        if (last) RemoveAt(i);
    }
    // Only NSREQ_ADDRESS entries carry an address, and those end at their first reply, so the copy
    // is freed exactly when its entry leaves the table.
    if (last) FreeNodeAddr(request.pNodeAddr);
    RTS_UI8 blkDrvType = 0;
    // If the router cannot tell the type, the reply is still delivered, with type 0. The call has
    // to stay outside the locked block to keep the lock order.
    if (RouterGetBlkDrvType(hInterface, &blkDrvType) != ERR_OK) blkDrvType = 0;
    Call(request.callbacks, ERR_OK, reply.sender, record.bytes, reply.id.header.usVersion, blkDrvType,
         request.hRequest, last ? 1 : 0);
    return ERR_OK;
}

extern "C" RTS_RESULT CmpNameServiceClient__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpNameServiceClient, ExportFunctions, GetVersion, HookFunction});
}
