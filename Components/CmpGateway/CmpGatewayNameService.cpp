// The gateway's name-service manager (command group 257): checks a search request in the
// layout of the client's protocol version, starts the search at the name-service client and
// turns every answer into a reply with a GWNodeInfo entry in the layout the client reads.
// A search is tied to its request only by the request handle, which the name-service client
// hands back with every answer.
#include "CmpGatewayInternal.h"

#include "CmpLogItf.h"
#include "CmpNameServiceClientItf.h"
#include "NameServicePackets.h"
#include "SysTimeItf.h"

namespace gw {

namespace {

inline constexpr RTS_UI32 kMaxNameChars = 255;
// A callback that leaves the layout to the client's version.
inline constexpr RTS_UI32 kLayoutOfVersion = 0xFFFFFFFFu;

// A checked search request, ready for the name-service client.
struct Search {
    RTS_RESULT check = ERR_OK;
    RTS_UI32 scanTimeMs = 0;
    RTS_WCHAR name[kMaxNameChars + 1] = {};
    RTS_UI32 firstAnswerOnly = 0;
    NodeAddr node{};
    RTS_UI8 blkDrvType = 0;
    RTS_UI8 flags = 0;
    RTS_UI8 addressBits = 0;
    BlkDrvAddress blkDrvAddress{};
    RTS_UI32 target = kInvalidHandle;  // ADJUST_TIMEOUT: the handle of the search to adjust
};

// Copies at most chars characters of the name, stopping at a NUL, and cuts it to 255.
void CopyName(const RTS_UI8* p, RTS_UI32 chars, RTS_WCHAR* out) {
    RTS_UI32 i = 0;
    for (; i < chars && i < kMaxNameChars; ++i) {
        out[i] = static_cast<RTS_WCHAR>(Get16(p + 2 * i));
        if (out[i] == 0) return;
    }
    out[i] = 0;
}

bool IsSearch(const Request* r) {
    if (r->header.usCmdGroup != GWCMDGROUP_NAMESERVICE) return false;
    switch (r->header.usCommand) {
        case GWNSCMD_RESOLVE_ALL:
        case GWNSCMD_RESOLVE_NAME:
        case GWNSCMD_RESOLVE_ADDRESS:
        case GWNSCMD_RESOLVE_BLKDRV_ADDRESS:
            return true;
        default:
            return false;
    }
}

// Takes a request's content apart (data lock held); check is ERR_PACKET_INVALID (288) for
// malformed content and 454 for an adjust of a search that is not there.
Search Check(const Request* r, RTS_UI32 version) {
    Search s;
    const bool v2 = version >= GW_VERSION_2_0;
    const RTS_UI32 size = r->header.ulDataSize;
    const RTS_UI8* p = r->pContent;
    bool ok = true;
    switch (r->header.usCommand) {
        case GWNSCMD_RESOLVE_ALL:
            ok = v2 ? size == 8 && p[1] == 0 && Get16(p + 2) == 0 : size >= 1;
            if (ok && v2) s.scanTimeMs = Get32(p + 4);
            break;
        case GWNSCMD_RESOLVE_NAME:
            if (!v2) {
                ok = size >= 6;
                if (ok) CopyName(p + 2, (size - 2) / 2, s.name);
            } else {
                ok = size >= 12 && Get16(p + 2) == 0;
                if (ok) {
                    // The name fills the content: its last character is its one NUL.
                    const RTS_UI32 n = (size - 8) / 2;
                    RTS_UI32 length = 0;
                    while (length < n && Get16(p + 8 + 2 * length) != 0) ++length;
                    ok = length == n - 1;
                }
                if (ok) {
                    s.firstAnswerOnly = p[1];
                    s.scanTimeMs = Get32(p + 4);
                    CopyName(p + 8, (size - 8) / 2, s.name);
                }
            }
            break;
        case GWNSCMD_RESOLVE_ADDRESS:
            ok = v2 ? size == 40 && Get32(p) <= MAX_NODEADDR_LEN && Get16(p + 34) == 0
                    : size >= 34 && Get32(p) <= MAX_NODEADDR_LEN;
            if (ok) {
                s.node.ulLength = Get32(p);
                // Node-address words keep their wire order.
                memcpy(s.node.usWords, p + 4, 2 * s.node.ulLength);
                if (v2) s.scanTimeMs = Get32(p + 36);
            }
            break;
        case GWNSCMD_RESOLVE_BLKDRV_ADDRESS:
            ok = v2 ? size == 16 && p[3] <= 64 && p[2] == 0 : size >= 12 && p[3] <= 64;
            if (ok) {
                s.blkDrvType = p[0];
                s.flags = p[1];
                s.addressBits = p[3];
                s.blkDrvAddress.ulLength = (s.addressBits + 7u) / 8u;
                memcpy(s.blkDrvAddress.byAddress, p + 4,
                       s.blkDrvAddress.ulLength < MAX_BLKDRV_ADDRESS_LEN ? s.blkDrvAddress.ulLength
                                                                         : MAX_BLKDRV_ADDRESS_LEN);
                if (v2) s.scanTimeMs = Get32(p + 12);
            }
            break;
        case GWNSCMD_ADJUST_TIMEOUT: {
            ok = size == 8;
            if (!ok) break;
            const Request* target = FindClientRequest(1, r->clientId, Get32(p));
            if (target == nullptr) {
                s.check = ERR_GW_REQUEST_NOT_FOUND;
                return s;
            }
            // Only a search of this gateway has a scan to move: the handle of any other request
            // may be another user's number at the name-service client.
            if (!IsSearch(target)) {
                s.check = ERR_NO_OBJECT;
                return s;
            }
            s.target = target->handle;
            s.scanTimeMs = Get32(p + 4);
            break;
        }
        default:
            break;
    }
    if (!ok) s.check = NS_ERR_PACKET_INVALID;
    return s;
}

RTS_UI32 Layout(RTS_UI32 version, RTS_UI32 choice) {
    const RTS_UI32 layout = version < GW_VERSION_2_0 && choice != kLayoutOfVersion ? choice : version;
    if (layout < GW_VERSION_1_0) return GW_VERSION_0_5;
    return layout < GW_VERSION_2_0 ? GW_VERSION_1_0 : GW_VERSION_2_0;
}

RTS_UI32 EntrySize(const NSNodeInfo3* p, RTS_UI32 layout) {
    const NSNodeInfo2& i = p->info;
    if (layout == GW_VERSION_0_5) return GW_NODEINFO_NAMES_0_5 + 2u * (i.usNodeNameLength + i.usDeviceNameLength + 2u);
    const RTS_UI32 names = 2u * (i.usNodeNameLength + i.usDeviceNameLength + i.usVendorNameLength + 3u);
    if (layout == GW_VERSION_1_0) return GW_NODEINFO_NAMES_1_0 + names;
    return GW_NODEINFO_NAMES_2_0 + names + p->bySerialNumberLength + 1u + p->byOemDataLength;
}

// A name with its NUL; the position behind it.
RTS_UI8* PutName(RTS_UI8* out, const RTS_WCHAR* name, RTS_UI32 length) {
    for (RTS_UI32 k = 0; k < length; ++k) Put16(out + 2 * k, name[k]);
    Put16(out + 2 * length, 0);
    return out + 2 * (length + 1);
}

// GWNodeInfoReply: one entry of EntrySize bytes behind its count.
void WriteNodeInfo(RTS_UI8* out, RTS_UI32 entrySize, RTS_UI32 layout, const NodeAddr& addr, const NSNodeInfo3* p,
                   RTS_UI32 version, RTS_UI32 blkDrvType) {
    const NSNodeInfo2& i = p->info;
    const NSNodeInfoParts parts = NSNodeInfo3GetParts(p);
    memset(out, 0, 4 + GW_NODEINFO_COMMON_SIZE);
    Put32(out, 1);
    RTS_UI8* e = out + 4;
    Put32(e, entrySize);
    Put16(e + 4, i.usMaxChannels);
    const RTS_UI32 nodeWords = addr.ulLength < GW_NODEINFO_ADDRESS_WORDS ? addr.ulLength : GW_NODEINFO_ADDRESS_WORDS;
    Put16(e + 8, static_cast<RTS_UI16>(nodeWords));
    memcpy(e + 10, addr.usWords, 2 * nodeWords);
    const RTS_UI32 parentWords =
        i.usParentAddressLength < GW_NODEINFO_ADDRESS_WORDS ? i.usParentAddressLength : GW_NODEINFO_ADDRESS_WORDS;
    Put16(e + 40, static_cast<RTS_UI16>(parentWords));
    memcpy(e + 42, parts.pParentAddress, 2 * parentWords);
    RTS_UI8* names = nullptr;
    if (layout == GW_VERSION_0_5) {
        Put32(e + 72, i.ulTargetId);
        Put16(e + 76, i.usNodeNameLength);
        Put16(e + 78, 0);
        Put16(e + 80, i.usDeviceNameLength);
        Put16(e + 82, 0);
        names = PutName(e + GW_NODEINFO_NAMES_0_5, parts.pwszNodeName, i.usNodeNameLength);
        PutName(names, parts.pwszDeviceName, i.usDeviceNameLength);
        return;
    }
    Put32(e + 72, i.ulTargetType);
    Put32(e + 76, i.ulTargetId);
    Put32(e + 80, i.ulTargetVersion);
    Put32(e + 84, i.usNodeNameLength);
    Put32(e + 88, i.usDeviceNameLength);
    Put32(e + 92, i.usVendorNameLength);
    if (layout == GW_VERSION_1_0) {
        names = e + GW_NODEINFO_NAMES_1_0;
    } else {
        Put32(e + 96, p->bySerialNumberLength);
        Put32(e + 100, p->byOemDataLength);
        Put32(e + 104, p->ulCommunicationFlags);
        Put16(e + 108, i.byReserved);
        Put16(e + 110, p->byBlkDrvType);
        Put16(e + 112, static_cast<RTS_UI16>(blkDrvType));
        Put16(e + 114, static_cast<RTS_UI16>(version));
        names = e + GW_NODEINFO_NAMES_2_0;
    }
    names = PutName(names, parts.pwszNodeName, i.usNodeNameLength);
    names = PutName(names, parts.pwszDeviceName, i.usDeviceNameLength);
    names = PutName(names, parts.pwszVendorName, i.usVendorNameLength);
    if (layout == GW_VERSION_1_0) return;
    memcpy(names, parts.pszSerialNumber, p->bySerialNumberLength);
    names[p->bySerialNumberLength] = 0;
    memcpy(names + p->bySerialNumberLength + 1, parts.pOemData, p->byOemDataLength);
}

// The search of a client that left, ended at the name-service client, holds its place there until
// that client calls back for it; a call that never comes is not waited for past the longest scan.
inline constexpr RTS_UI32 kEndedSearchKeptMs = NSCLIENTVALUE_SCAN_TIME_MAX * 1000u + 1000u;

void ForgetEndedSearch(RTS_UI32 handle) {
    for (RTS_UI32 i = 0; i < g.endedSearches.count(); ++i) {
        if (g.endedSearches[i].handle != handle) continue;
        g.endedSearches.SwapRemoveAt(i);
        return;
    }
}

void NameserviceCallback(RTS_RESULT status, const NodeAddr& addr, const NSNodeInfo3* pInfo, RTS_UI32 version,
                         RTS_UI32 blkDrvType, RTS_UI32 hRequest, RTS_UI32 bLast, RTS_UI32 layoutChoice) {
    RTS_UI32 clientVersion = 0;
    RTS_UI16 command = 0;
    {
        DataLock lock;
        Request* r = FindRequest(hRequest);
        if (r == nullptr) {
            // The last call for a search of a client that left: its place is free now.
            if (bLast != 0) ForgetEndedSearch(hRequest);
            return;
        }
        if (r->header.usCmdGroup != GWCMDGROUP_NAMESERVICE) {
            LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, ERR_OK, 0,
                   "Gateway/Nameservice: NameserviceCallback called with request id of nonnameservice request");
            return;
        }
        const Client* c = FindClient(r->clientId);
        if (c == nullptr) return;
        clientVersion = c->Version();
        command = r->header.usCommand;
    }
    if (status == ERR_TIMEOUT && (command == GWNSCMD_RESOLVE_ALL || command == GWNSCMD_RESOLVE_NAME)) {
        SendFinalReplyByHandle(hRequest, ERR_OK, 0, nullptr);
        return;
    }
    if (status != ERR_OK) {
        SendFinalReplyByHandle(hRequest, status, 0, nullptr);
        return;
    }
    if (pInfo == nullptr || addr.ulLength > MAX_NODEADDR_LEN) {
        if (bLast != 0) SendFinalReplyByHandle(hRequest, ERR_FAILED, 0, nullptr);
        return;
    }
    const RTS_UI32 layout = Layout(clientVersion, layoutChoice);
    const RTS_UI32 entrySize = EntrySize(pInfo, layout);
    ReplyBuffer* b = ReplyBufferAlloc(entrySize + 4);
    if (b == nullptr) {
        if (bLast != 0) SendFinalReplyByHandle(hRequest, ERR_NO_BUFFER, 0, nullptr);
        return;
    }
    WriteNodeInfo(b->Data(), entrySize, layout, addr, pInfo, version, blkDrvType);
    if (bLast == 0) {
        SendIntermediateReply(hRequest, ERR_OK, GWREPLY_NODE_INFO, entrySize + 4, b);
    } else {
        SendFinalReplyByHandle(hRequest, ERR_OK, entrySize + 4, b);
    }
}

// The four callbacks differ only in the layout they give clients below version 2.0.
template <RTS_UI32 kLayoutChoice>
void Callback(RTS_RESULT status, NodeAddr addr, NSNodeInfo3* pInfo, RTS_UI32 version, RTS_UI32 blkDrvType,
              RTS_UI32 hRequest, RTS_UI32 bLast) {
    NameserviceCallback(status, addr, pInfo, version, blkDrvType, hRequest, bLast, kLayoutChoice);
}
constexpr NSResolveCallback3 GWNsResolveAllCallback = Callback<kLayoutOfVersion>;
constexpr NSResolveCallback3 GWNsResolveNameCallback = Callback<GW_VERSION_0_5>;
constexpr NSResolveCallback3 GWNsResolveAddressCallback = Callback<GW_VERSION_1_0>;
constexpr NSResolveCallback3 GWNsResolveBlkDrvAddressCallback = Callback<GW_VERSION_1_0>;

// The name-service client's table is shared by every user of the device. The gateway's clients
// share it by address: one address runs at most SearchesPerAddress of its searches, and the last
// places are kept for addresses that run none, so that one host with many connections or many
// searches never leaves another host's client without a search.

RTS_UI32 AddressOf(const Request* r) {
    const Client* c = FindClient(r->clientId);
    return c != nullptr ? c->peerIpAddress : 0;
}

// Takes a place for the request's search when its client's address has a share left (data lock held).
bool TakeSearchPlace(Request* r, RTS_UI32 address) {
    RTS_UI32 all = 0, ofAddress = 0;
    for (RTS_UI32 i = 0; i < g.pending.count(); ++i) {
        const Request* p = g.pending[i];
        if (!p->searching) continue;
        ++all;
        if (AddressOf(p) == address) ++ofAddress;
    }
    const RTS_UI32 now = SysTimeGetMs();
    for (RTS_UI32 i = 0; i < g.endedSearches.count();) {
        const EndedSearch& e = g.endedSearches[i];
        if (now - e.endedMs > kEndedSearchKeptMs) {
            g.endedSearches.SwapRemoveAt(i);
            continue;
        }
        ++all;
        if (e.address == address) ++ofAddress;
        ++i;
    }
    if (ofAddress >= g.ulSearchesPerAddress) return false;
    if (ofAddress > 0 && all + g.ulSearchesKeptForNewAddresses >= NSCLIENT_MAX_REQUESTS) return false;
    r->searching = true;
    return true;
}

void GiveSearchPlaceBack(RTS_UI32 handle) {
    DataLock lock;
    Request* r = FindRequest(handle);
    if (r != nullptr) r->searching = false;
}

}  // namespace

RTS_RESULT NSMgrHandleRequest(RTS_UI32 handle) {
    Search s;
    RTS_UI16 command = 0;
    bool placeTaken = false;
    {
        DataLock lock;
        Request* r = FindRequest(handle);
        if (r == nullptr) {
            GW_ASSERTION_LOG("Request not found in NSMgrHandleRequest");
            return ERR_OK;
        }
        const Client* c = FindClient(r->clientId);
        if (c == nullptr) return ERR_OK;
        command = r->header.usCommand;
        s = Check(r, c->Version());
        if (s.check == ERR_OK && IsSearch(r)) {
            // A refusal is the full table's: tried again for a while, then answered 6.
            if (!TakeSearchPlace(r, c->peerIpAddress)) return ERR_OVERFLOW;
            placeTaken = true;
        }
    }
    if (s.check != ERR_OK) {
        SendFinalReplyByHandle(handle, s.check, 0, nullptr);
        return ERR_OK;
    }
    RTS_RESULT result = ERR_OK;
    switch (command) {
        case GWNSCMD_RESOLVE_ALL:
            result = NSResolveAll3(s.scanTimeMs, handle, GWNsResolveAllCallback);
            break;
        case GWNSCMD_RESOLVE_NAME:
            result = NSResolveName3(s.name, s.scanTimeMs, s.firstAnswerOnly, handle, GWNsResolveNameCallback);
            break;
        case GWNSCMD_RESOLVE_ADDRESS:
            result = NSResolveAddress3(s.node, s.scanTimeMs, handle, GWNsResolveAddressCallback);
            break;
        case GWNSCMD_RESOLVE_BLKDRV_ADDRESS:
            result = NSResolveBlkDrvAddress3(s.blkDrvType, s.flags, s.addressBits, &s.blkDrvAddress, s.scanTimeMs,
                                             handle, GWNsResolveBlkDrvAddressCallback);
            break;
        case GWNSCMD_ADJUST_TIMEOUT:
            SendFinalReplyByHandle(handle, NSAdjustResolveTimeout(s.scanTimeMs, s.target), 0, nullptr);
            return ERR_OK;
        default:
            SendFinalReplyByHandle(handle, ERR_GW_UNKNOWN_COMMAND, 0, nullptr);
            return ERR_OK;
    }
    if (placeTaken && result != ERR_OK && result != ERR_PENDING) GiveSearchPlaceBack(handle);
    switch (result) {
        case ERR_OK:
        case ERR_PENDING:
            return ERR_OK;
        case ERR_OVERFLOW:
        case ERR_NO_MEMORY:
            return result == ERR_OVERFLOW ? ERR_OVERFLOW : ERR_NO_BUFFER;
        case ERR_NO_BUFFER:
            // The name-service client keeps a search whose request could not leave until its
            // time is over: end that one, so that the search tried again is the only one.
            NSAdjustResolveTimeout(0, handle);
            return ERR_NO_BUFFER;
        default:
            // A search whose packet could not leave stays in the name-service client's table,
            // which every user shares, until its scan time is over; this request is answered now,
            // so that entry would only hold a place.
            NSAdjustResolveTimeout(0, handle);
            SendFinalReplyByHandle(handle, result, 0, nullptr);
            return ERR_OK;
    }
}

void NSMgrCollectSearches(RTS_UI32 clientId, Array<RTS_UI32>* pHandles) {
    DataLock lock;
    const Client* c = FindClient(clientId);
    const RTS_UI32 address = c != nullptr ? c->peerIpAddress : 0;
    for (RTS_UI32 i = 0; i < g.pending.count(); ++i) {
        const Request* r = g.pending[i];
        if (r->clientId != clientId || !IsSearch(r)) continue;
        if (pHandles->count() == pHandles->capacity() && !pHandles->Resize(pHandles->capacity() * 2 + 4)) return;
        pHandles->Append(r->handle);
        if (!r->searching) continue;
        // Its place stays its address's until the name-service client has ended it: else an address
        // that closes a client and searches on another, again and again, takes every place.
        Array<EndedSearch>& ended = g.endedSearches;
        if (ended.count() == ended.capacity() && !ended.Resize(ended.capacity() * 2 + 16)) continue;
        ended.Append(EndedSearch{r->handle, address, SysTimeGetMs()});
    }
}

void NSMgrEndSearches(Array<RTS_UI32>* pHandles) {
    // Their answers would find no request: the table's places go back to every other user once the
    // name-service client has ended them and called back.
    for (RTS_UI32 i = 0; i < pHandles->count(); ++i) {
        if (NSAdjustResolveTimeout(0, (*pHandles)[i]) == ERR_OK) continue;
        // Not there (any more): no call will come for it.
        DataLock lock;
        ForgetEndedSearch((*pHandles)[i]);
    }
    pHandles->Release();
}

}  // namespace gw
