// The gateway's connections: the driver table, the client table, reading requests and writing
// replies in pieces over a driver, the keep-alive, the passes over all clients with their
// closing of broken and idle connections, and the removal of a client.
#include "CmpGatewayInternal.h"

#include "CmpLogItf.h"
#include "SysTimeItf.h"

#include <cstdio>

namespace gw {

namespace {

// A connection is known by driver and handle together, since two drivers may hand out the same
// hConn. The function takes no lock itself: its callers hold the DataLock and must keep it as long
// as they use the returned pointer.
Client* FindConnection(RTS_UI32 driverId, RTS_UI32 hConn) {
    for (RTS_UI32 i = 0; i < g.clients.count(); ++i) {
        Client* c = g.clients[i];
        if (c->driverId == driverId && c->hConn == hConn) return c;
    }
    return nullptr;
}

// The clients of one address (0: those whose driver names none).
RTS_UI32 ClientsOf(RTS_UI32 address) {
    // Counts afresh on each call rather than keeping a tally, so it needs no upkeep when clients
    // come and go. Clients with address 0 are counted together as if they shared one host.
    RTS_UI32 count = 0;
    for (RTS_UI32 i = 0; i < g.clients.count(); ++i) {
        if (g.clients[i]->peerIpAddress == address) ++count;
    }
    return count;
}

// At a full table an address that holds none was refused: the address that holds the most, where
// it holds two or more, gives up the client whose last whole request is oldest (closed by the next
// pass), so that the new address is served when it asks again. One such client at a time, so that
// repeated refusals between two passes take no more. True with its address when one gives way.
bool MakeOneGiveWay(RTS_UI32* pulAddress) {
    RTS_UI32 most = 0, mostHeld = 1;
    // The first round finds the address with the most clients, counting again for each entry. A
    // client already marked ends the search at once, as its place is still to be freed.
    for (RTS_UI32 i = 0; i < g.clients.count(); ++i) {
        if (g.clients[i]->giveWay) return false;
        const RTS_UI32 held = ClientsOf(g.clients[i]->peerIpAddress);
        // Starting from 1 and asking for more means an address needs two clients to qualify. On a
        // tie the one met first in the table stays: with holdings of 3, 3 and 1 the first address
        // with 3 is taken.
        if (held > mostHeld) {
            mostHeld = held;
            most = g.clients[i]->peerIpAddress;
        }
    }
    // The test is on mostHeld and not on most, because 0 is a valid value of most: clients without
    // a named address can be the largest group.
    if (mostHeld < 2) return false;
    const RTS_UI32 now = SysTimeGetMs();
    Client* oldest = nullptr;
    for (RTS_UI32 i = 0; i < g.clients.count(); ++i) {
        Client* c = g.clients[i];
        if (c->peerIpAddress != most) continue;
        // Ages are compared, not time stamps, so the choice survives the wrap of the millisecond
        // counter: with now = 100 and a last request at 4294967290 the unsigned difference is 106,
        // the true age.
        if (oldest == nullptr || now - c->lastRequestMs > now - oldest->lastRequestMs) oldest = c;
    }
    // oldest can't be null here: mostHeld of 2 or more means the second round met at least two
    // clients of that address.
    oldest->giveWay = true;
    *pulAddress = most;
    return true;
}

}  // namespace

// The array is taken by reference, so sizeof gives its real size and snprintf can't write past it.
// The highest byte of the address is printed first.
void AddressText(RTS_UI32 address, char (&text)[kAddressTextSize]) {
    if (address == 0) {
        snprintf(text, sizeof(text), "no address");
        return;
    }
    snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
             static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
             static_cast<unsigned>(address & 0xFF));
}

namespace {

// Ids count upwards and may wrap, so a candidate still in use is skipped. 0 is skipped because
// GWConnectionReady uses it for "no client closed". FindClient takes the DataLock again while
// GWClientConnect2 holds it, so that lock has to be re-entrant.
RTS_UI32 NewClientId() {
    for (;;) {
        const RTS_UI32 candidate = ++g.clientCounter;
        if (candidate == 0 || candidate == kInvalidHandle || FindClient(candidate) != nullptr) continue;
        return candidate;
    }
}

// The table grows by ten times, up to the configured number of clients.
bool MakeRoomForClient() {
    // With a limit of 250 the capacity goes 10, 100, 250; the next attempt computes 2500, is cut
    // to 250 and fails, as nothing was gained. The product is formed in 64 bits so that it can't
    // overflow before the cut. False also comes back when Resize fails.
    if (g.clients.count() < g.clients.capacity()) return true;
    RTS_UI64 grown = g.clients.capacity() == 0 ? 10 : static_cast<RTS_UI64>(g.clients.capacity()) * 10;
    if (grown > g.ulMaxClients) grown = g.ulMaxClients;
    if (grown <= g.clients.capacity()) return false;
    return g.clients.Resize(static_cast<RTS_UI32>(grown));
}

// Due only for an empty queue: waiting replies are traffic themselves, and QueueKeepalive relies
// on the queue being empty. lastSendMs moves only when the driver took bytes.
bool IsKeepaliveDue(const Client* c, RTS_UI32 now) {
    return c->pQueueHead == nullptr && c->state == GWCLIENT_AUTHENTICATED && c->Version() >= GW_VERSION_2_0 &&
           now - c->lastSendMs > kKeepaliveIdleMs;
}

void QueueKeepalive(Client* c) {
    Reply* r = ReplyAlloc();
    // Without memory nothing is queued and lastSendMs stays as it was, so the next SendStep finds
    // the keep-alive due again.
    if (r == nullptr) return;
    r->SetHeader(0, GWREPLY_KEEPALIVE, GW_KEEPALIVE_RESULT, 0);
    // Head and tail are overwritten, not linked, which would lose any reply already waiting.
    c->pQueueHead = c->pQueueTail = r;
    c->queuedBytes += ReplyCost(r);
}

// One pfSend: ERR_OK with the count, ERR_PENDING, or ERR_GW_CONNECTION_CLOSED (also for any
// other failure, which is logged).
RTS_RESULT SendSome(Client* c, const RTS_UI8* pData, RTS_UI32 size, RTS_UI32* pSent) {
    *pSent = 0;
    // driverId needs no check here: GWClientConnect2 admits only ids below the driver count.
    const RTS_RESULT result = g.drivers[c->driverId].pfSend(c->hConn, pData, size, pSent);
    if (result == ERR_PENDING || result == ERR_GW_CONNECTION_CLOSED) return result;
    if (result != ERR_OK || *pSent > size) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, result != ERR_OK ? result : ERR_FAILED, 0,
               "Gateway/SendClientsPendingRepliesChecked: Unexpected result");
        return ERR_GW_CONNECTION_CLOSED;
    }
    if (*pSent > 0) c->lastSendMs = SysTimeGetMs();
    return ERR_OK;
}

// SendClientsPendingRepliesChecked: ERR_OK, or ERR_GW_CONNECTION_CLOSED.
RTS_RESULT SendStep(Client* c) {
    // Queued ahead of the loop, so that the keep-alive goes out in this same step.
    if (IsKeepaliveDue(c, SysTimeGetMs())) QueueKeepalive(c);
    // Sends until the queue is empty or the driver takes less than offered. headerBytesSent and
    // dataBytesSent belong to the reply at the head and keep its progress between calls: if 600 of
    // 1000 data bytes went out, the next call skips the header and offers 400 from offset 600.
    while (Reply* r = c->pQueueHead) {
        if (c->headerBytesSent < GW_HEADER_SIZE) {
            const RTS_UI32 offered = GW_HEADER_SIZE - c->headerBytesSent;
            RTS_UI32 sent = 0;
            const RTS_RESULT result = SendSome(c, r->header + c->headerBytesSent, offered, &sent);
            // Pending is no error for the caller: the reply stays at the head with its offsets and
            // goes on at the next step.
            if (result != ERR_OK) return result == ERR_PENDING ? ERR_OK : result;
            c->headerBytesSent += sent;
            if (sent < offered) return ERR_OK;
        }
        const RTS_UI32 size = r->DataSize();
        // A reply without data skips this block, so pBuffer isn't touched for it.
        if (c->dataBytesSent < size) {
            const RTS_UI32 offered = size - c->dataBytesSent;
            RTS_UI32 sent = 0;
            const RTS_RESULT result = SendSome(c, r->pBuffer->Data() + c->dataBytesSent, offered, &sent);
            if (result != ERR_OK) return result == ERR_PENDING ? ERR_OK : result;
            c->dataBytesSent += sent;
            if (sent < offered) return ERR_OK;
        }
        c->pQueueHead = r->pNext;
        if (c->pQueueHead == nullptr) c->pQueueTail = nullptr;
        // The cost is taken off while r still exists, and has to match what was added on queueing,
        // or HeldBytes would drift. The offsets are reset for the next reply in the queue.
        c->queuedBytes -= ReplyCost(r);
        c->headerBytesSent = c->dataBytesSent = 0;
        ReplyFree(r);
    }
    return ERR_OK;
}

// One pfReceive: ERR_OK with the count, ERR_PENDING, or ERR_GW_CONNECTION_CLOSED (also for
// any other failure, which is logged).
RTS_RESULT ReceiveSome(Client* c, RTS_UI8* pData, RTS_UI32 size, RTS_UI32* pGot) {
    // ulSize works both ways: it goes in as the room offered and comes back as the number of bytes
    // received. A count above the room is treated as a driver failure, since the callers add it to
    // their read offsets.
    GWCommDrvBuffer buffer{pData, size};
    const RTS_RESULT result = g.drivers[c->driverId].pfReceive(c->hConn, &buffer);
    *pGot = 0;
    if (result == ERR_PENDING || result == ERR_GW_CONNECTION_CLOSED) return result;
    if (result != ERR_OK || buffer.ulSize > size) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, result != ERR_OK ? result : ERR_FAILED, 0,
               "Gateway/ReceiveClientsRequestChecked: Unexpected result in pfReceive");
        return ERR_GW_CONNECTION_CLOSED;
    }
    *pGot = buffer.ulSize;
    return ERR_OK;
}

// Content grows with what arrived: a header that announces 2 MiB holds memory only for the
// bytes that really came.
bool GrowContent(Request* r) {
    const RTS_UI32 size = r->header.ulDataSize;
    // Capacity starts at one chunk and doubles, cut to the announced size. With a chunk of C and
    // 5C announced it runs C, 2C, 4C, 5C.
    RTS_UI32 capacity = r->contentCapacity < kContentChunk / 2 ? kContentChunk : r->contentCapacity * 2;
    if (capacity > size) capacity = size;
    auto* content = static_cast<RTS_UI8*>(Alloc(capacity));
    if (content == nullptr) return false;
    if (r->pContent != nullptr) {
        // Copying the whole old capacity is right because ReceiveStep grows only when every byte
        // of it is filled. The old block is released after the new one is there, so a failed
        // allocation loses nothing.
        memcpy(content, r->pContent, r->contentCapacity);
        Free(r->pContent);
    }
    r->pContent = content;
    r->contentCapacity = capacity;
    return true;
}

// ReceiveClientsRequestChecked: ERR_OK, or ERR_GW_CONNECTION_CLOSED.
RTS_RESULT ReceiveStep(Client* c) {
    // A null pCurrent means the client is between requests. Otherwise the step resumes where
    // headerBytesRead and dataBytesRead left off. One call completes at most one request, so a
    // busy client can't hold up the others in a pass.
    if (c->pCurrent == nullptr) {
        // A client that holds its share already is read again once it took its replies.
        if (HeldBytes(c) >= kClientHeldLimit) return ERR_OK;
        Request* r = RequestAlloc();
        if (r == nullptr) return ERR_OK;
        r->clientId = c->clientId;
        c->pCurrent = r;
        c->headerBytesRead = c->dataBytesRead = 0;
    }
    Request* r = c->pCurrent;
    if (c->headerBytesRead < GW_HEADER_SIZE) {
        const RTS_UI32 asked = GW_HEADER_SIZE - c->headerBytesRead;
        RTS_UI32 got = 0;
        const RTS_RESULT result = ReceiveSome(c, r->headerBytes + c->headerBytesRead, asked, &got);
        if (result != ERR_OK) return result == ERR_PENDING ? ERR_OK : result;
        r->receivedMs = SysTimeGetMs();
        c->headerBytesRead += got;
        if (got < asked) return ERR_OK;
        r->header = GWRequestHeader{Get32(r->headerBytes), Get16(r->headerBytes + 4), Get16(r->headerBytes + 6),
                                    Get32(r->headerBytes + 8), Get32(r->headerBytes + 12)};
        // A request without data is complete with its header and never reaches the block below
        // that sets this time, so it is set here.
        if (r->header.ulDataSize == 0) c->lastRequestMs = SysTimeGetMs();
    }
    if (r->header.ulMagic != GW_MAGICNUM_REQUEST) {
        // Any client can send these as often as it connects: written once, then counted.
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_CmpGateway, LOG_DEBUG, ERR_FAILED, 0,
                        "Gateway/ReceiveClientsRequestChecked: MAGICNUM_REQUEST not found, client out of sync");
        return ERR_GW_CONNECTION_CLOSED;
    }
    // Checked ahead of GrowContent, so no content memory is taken for a request that is too large.
    if (r->header.ulDataSize > GW_MAX_REQUEST_DATA_SIZE) {
        LogAddRepeating(STD_LOGGER, nullptr, 0, CMPID_CmpGateway, LOG_DEBUG, ERR_FAILED, 0,
                        "Gateway/ReceiveClientsRequestChecked: Request exceeds MAX_REQUEST_DATA_SIZE: <size>%ld</size>",
                        static_cast<long>(r->header.ulDataSize));
        return ERR_GW_CONNECTION_CLOSED;
    }
    if (c->dataBytesRead < r->header.ulDataSize) {
        // Out of memory isn't a reason to close: the bytes read so far are kept and the next step
        // tries to grow again.
        if (c->dataBytesRead == r->contentCapacity && !GrowContent(r)) return ERR_OK;
        // As the capacity never exceeds the announced size, this can't read into the next request;
        // its bytes stay with the driver.
        const RTS_UI32 asked = r->contentCapacity - c->dataBytesRead;
        RTS_UI32 got = 0;
        const RTS_RESULT result = ReceiveSome(c, r->pContent + c->dataBytesRead, asked, &got);
        if (result != ERR_OK) return result == ERR_PENDING ? ERR_OK : result;
        c->dataBytesRead += got;
        if (c->dataBytesRead < r->header.ulDataSize) return ERR_OK;
        // Only a whole request keeps a client: bytes trickled in one by one do not.
        c->lastRequestMs = SysTimeGetMs();
    }
    // On success the request leaves the client and the next step starts a new one. On failure
    // pCurrent stays with both counters full, so later steps skip the reading and come straight
    // back here to try again.
    if (EnqueueUnhandledRequest(r) == ERR_OK) {
        c->pCurrent = nullptr;
        c->headerBytesRead = c->dataBytesRead = 0;
        return ERR_OK;
    }
    // The wait is measured from the last header read, so the time spent receiving the content
    // counts too. Once it is over the client gets ERR_NO_BUFFER as its answer and stays connected.
    if (SysTimeGetMs() - r->receivedMs > kRetryMs) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, ERR_FAILED, 0,
               "Gateway: Could not handle request for more then <timeout>%lu</timeout> seconds, due to insufficient "
               "memory. Request is canceled in order to regain memory.",
               1ul);
        c->pCurrent = nullptr;
        c->headerBytesRead = c->dataBytesRead = 0;
        SendFinalReply(r, ERR_NO_BUFFER, 0);
    }
    return ERR_OK;
}

// A pass over all clients: the step of each, and pfClose for those it reports closed, at most
// kMaxDisconnects of them; they are removed once the pass is over.
template <typename Step>
void Pass(Step closeIt, const char* passName) {
    // Ids are kept, not pointers, because the removal runs after the DataLock is released, when
    // the table may have changed. Removing inside the loop would also shift the entries it walks
    // over.
    RTS_UI32 closed[kMaxDisconnects];
    RTS_UI32 count = 0;
    {
        DataLock lock;
        for (RTS_UI32 i = 0; i < g.clients.count(); ++i) {
            Client* c = g.clients[i];
            // The step runs for every client, even once the limit is reached, so the others still
            // send and receive. A client over the limit is left open and must be reported again by
            // a later pass.
            if (!closeIt(c)) continue;
            if (count < kMaxDisconnects) {
                g.drivers[c->driverId].pfClose(c->hConn);
                closed[count++] = c->clientId;
            } else {
                LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_INFO, ERR_OK, 0,
                       "Gateway/%s:(INFORMATION) DisconnectCounter exceeds MAX_DISCONNECTS(<max>%d</max>). Client "
                       "connection will be closed during next loop. This might impose a performance hit if the "
                       "situation occurs to often.",
                       passName, static_cast<int>(kMaxDisconnects));
            }
        }
    }
    for (RTS_UI32 i = 0; i < count; ++i) RemoveClient(closed[i]);
}

}  // namespace

// The lock ends with the call, but RemoveClient may free the client afterwards. A caller that goes
// on using the pointer needs to hold the DataLock around both.
Client* FindClient(RTS_UI32 clientId) {
    DataLock lock;
    for (RTS_UI32 i = 0; i < g.clients.count(); ++i) {
        if (g.clients[i]->clientId == clientId) return g.clients[i];
    }
    return nullptr;
}

// Takes over the reply: SendStep may send and free it before this returns, so the caller must not
// touch r afterwards.
void QueueReply(Client* c, Reply* r) {
    DataLock lock;
    r->pNext = nullptr;
    const bool wasEmpty = c->pQueueHead == nullptr;
    if (wasEmpty) {
        c->pQueueHead = r;
    } else {
        c->pQueueTail->pNext = r;
    }
    c->pQueueTail = r;
    // Added before SendStep runs, because that subtracts the same cost once the reply is out.
    c->queuedBytes += ReplyCost(r);
    // A closed connection is found by the next pass.
    if (wasEmpty) SendStep(c);
}

// Doesn't call pfClose; whoever closes a connection from the gateway's side does that first. An id
// that is no longer in the table is harmless to the loop, which then frees nothing.
void RemoveClient(RTS_UI32 clientId) {
    Array<RTS_UI32> searches;
    {
        DataLock lock;
        // The searches are collected under the lock but ended after it is released, as are the
        // channels, so the DataLock isn't held during those calls.
        NSMgrCollectSearches(clientId, &searches);
        RemoveClientRequests(clientId);
        for (RTS_UI32 i = 0; i < g.clients.count(); ++i) {
            Client* c = g.clients[i];
            if (c->clientId != clientId) continue;
            // Frees what the client still owns, a half-read request and the unsent replies, before
            // the record that points to them goes.
            RequestFree(c->pCurrent);
            while (Reply* r = c->pQueueHead) {
                c->pQueueHead = r->pNext;
                ReplyFree(r);
            }
            g.clients.SwapRemoveAt(i);
            Free(c);
            break;
        }
    }
    NSMgrEndSearches(&searches);
    ChMgrCloseClientChannels(clientId);
}

void SendPendingReplies() {
    Pass([](Client* c) { return SendStep(c) == ERR_GW_CONNECTION_CLOSED; }, "SendPendingReplies");
}

void ReceiveRequests() {
    Pass([](Client* c) { return ReceiveStep(c) == ERR_GW_CONNECTION_CLOSED; }, "ReceiveRequests");
}

void DisconnectInactiveClients() {
    const RTS_UI32 now = SysTimeGetMs();
    // For a while after the start of communication no client is judged idle, whatever its last
    // request time.
    if (now - g.ulCommStartMs <= kInactivityGraceMs) return;
    Pass([now](Client* c) { return now - c->lastRequestMs > g.ulInactivityMs; }, "DisconnectInactiveClients");
}

// Closes the client that MakeOneGiveWay marked. Until this has run no further client is marked,
// and the freed place goes to whoever connects next.
void CloseClientsThatGiveWay() {
    Pass([](Client* c) { return c->giveWay; }, "CloseClientsThatGiveWay");
}

void CloseAllClients() {
    GatewayLock gatewayLock;
    // Takes the first entry each time, as RemoveClient shortens the table, and so isn't bound by
    // kMaxDisconnects. The DataLock is released before each removal, while the GatewayLock is held
    // throughout.
    for (;;) {
        RTS_UI32 clientId = 0;
        {
            DataLock lock;
            if (g.clients.count() == 0) return;
            Client* c = g.clients[0];
            g.drivers[c->driverId].pfClose(c->hConn);
            clientId = c->clientId;
        }
        RemoveClient(clientId);
    }
}

// Frees just the records and the table, without a lock. Requests and replies still attached are
// released by RemoveClient, so CloseAllClients has to come first.
void FreeClients() {
    for (RTS_UI32 i = 0; i < g.clients.count(); ++i) Free(g.clients[i]);
    g.clients.Release();
}

}  // namespace gw

using namespace gw;

RTS_RESULT GWRegisterCommDrv(const GWCommDrvInterface* pItf, RTS_UI32* pulDriverId) {
    if (pItf == nullptr || pulDriverId == nullptr || pItf->pfSend == nullptr || pItf->pfReceive == nullptr ||
        pItf->pfClose == nullptr) {
        return ERR_PARAMETER;
    }
    if (g.hDataLock == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    DataLock lock;
    if (g.drivers.count() == g.drivers.capacity()) {
        const RTS_UI32 grown = g.drivers.capacity() == 0 ? 2 : g.drivers.capacity() * 2;
        // Capacity runs 2, 4, 8 and so on; the first comparison catches a doubling that wrapped to
        // a smaller number.
        if (grown <= g.drivers.capacity() || !g.drivers.Resize(grown)) return ERR_NO_BUFFER;
    }
    *pulDriverId = g.drivers.count();
    // The id handed out is the index of this entry, 0 for the first driver. Clients store it and
    // index the table with it, so entries must keep their positions.
    g.drivers.Append(*pItf);
    return ERR_OK;
}

// Without a peer address all such connections count as address 0 and share one per-address
// allowance.
RTS_RESULT GWClientConnect(RTS_UI32 ulDriverId, RTS_UI32 hConn) { return GWClientConnect2(ulDriverId, hConn, 0); }

RTS_RESULT GWClientConnect2(RTS_UI32 ulDriverId, RTS_UI32 hConn, RTS_UI32 ulPeerIpAddress) {
    if (!g.bRunning) return ERR_NOT_INITIALIZED;
    GatewayLock gatewayLock;
    DataLock lock;
    // Tested again because the gateway may have stopped while this call waited for the locks. The
    // GatewayLock is taken before the DataLock here and elsewhere; the reverse order could
    // deadlock.
    if (!g.bRunning) return ERR_NOT_INITIALIZED;
    if (ulDriverId >= g.drivers.count()) return ERR_PARAMETER;
    if (FindConnection(ulDriverId, hConn) != nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_INFO, ERR_DUPLICATE, 0,
               "GWClientConnect: Called with an existing connection handle <handle>0x%p</handle>",
               reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(hConn)));
        return ERR_DUPLICATE;
    }
    // A host that connects again and again leaves a line now and then, with the count.
    char address[kAddressTextSize] = {};
    AddressText(ulPeerIpAddress, address);
    const RTS_UI32 held = ClientsOf(ulPeerIpAddress);
    if (held >= g.ulMaxClientsPerAddress) {
        LogAddRepeating(STD_LOGGER, &ulPeerIpAddress, sizeof(ulPeerIpAddress), CMPID_CmpGateway, LOG_WARNING,
                        ERR_NO_BUFFER, 0,
                        "Gateway: Connection of <address>%s</address> refused, the address holds <clients>%u</clients> "
                        "of <max>%u</max> clients already",
                        address, static_cast<unsigned>(held), static_cast<unsigned>(g.ulMaxClients));
        return ERR_NO_BUFFER;
    }
    // The last places are for addresses that hold none. With a maximum of 100 and 10 kept, an
    // address that already has a client is refused from 90 clients on, while a new one is admitted
    // up to 100.
    if (held > 0 && g.clients.count() + g.ulKeptForNewAddresses >= g.ulMaxClients) {
        LogAddRepeating(STD_LOGGER, &ulPeerIpAddress, sizeof(ulPeerIpAddress), CMPID_CmpGateway, LOG_WARNING,
                        ERR_NO_BUFFER, 0,
                        "Gateway: Connection of <address>%s</address> refused, it holds <clients>%u</clients> and the "
                        "<kept>%u</kept> records left of <max>%u</max> are kept for addresses that hold none",
                        address, static_cast<unsigned>(held),
                        static_cast<unsigned>(g.ulMaxClients - g.clients.count()), static_cast<unsigned>(g.ulMaxClients));
        return ERR_NO_BUFFER;
    }
    if (!MakeRoomForClient()) {
        RTS_UI32 givesWay = 0;
        // Even when a client gives way this connection is refused, since the place is freed only
        // by a later pass.
        if (held == 0 && MakeOneGiveWay(&givesWay)) {
            char other[kAddressTextSize] = {};
            AddressText(givesWay, other);
            LogAddRepeating(STD_LOGGER, &givesWay, sizeof(givesWay), CMPID_CmpGateway, LOG_WARNING, ERR_NO_BUFFER, 0,
                            "Gateway: <address>%s</address>, which holds the most clients, gives one up to "
                            "<address>%s</address>, which holds none",
                            other, address);
        }
        LogAddRepeating(STD_LOGGER, &ulPeerIpAddress, sizeof(ulPeerIpAddress), CMPID_CmpGateway, LOG_WARNING,
                        ERR_NO_BUFFER, 0,
                        "Gateway: Connection of <address>%s</address> refused, <clients>%u</clients> clients are "
                        "connected already",
                        address, static_cast<unsigned>(g.clients.count()));
        return ERR_NO_BUFFER;
    }
    auto* c = static_cast<Client*>(Alloc(sizeof(Client)));
    if (c == nullptr) return ERR_NO_BUFFER;
    // Zeroing sets the state the steps start from: no current request, an empty queue, all offsets
    // 0 and giveWay unset.
    memset(c, 0, sizeof(Client));
    const RTS_UI32 now = SysTimeGetMs();
    c->driverId = ulDriverId;
    c->hConn = hConn;
    c->clientId = NewClientId();
    c->peerIpAddress = ulPeerIpAddress;
    c->state = GWCLIENT_CONNECTED;
    // Both times start at the connection, so a client that never sends a request is still measured
    // for inactivity.
    c->lastRequestMs = c->lastSendMs = now;
    g.clients.Append(c);
    return ERR_OK;
}

// Lets a driver trigger one step for one connection without waiting for a pass over all. An
// unknown connection or another ulReady value does no step, but queued requests are still
// dispatched and ERR_OK is returned.
RTS_RESULT GWConnectionReady(RTS_UI32 ulDriverId, RTS_UI32 hConn, RTS_UI32 ulReady) {
    if (!g.bRunning) return ERR_NOT_INITIALIZED;
    GatewayLock gatewayLock;
    if (!g.bRunning) return ERR_NOT_INITIALIZED;
    RTS_UI32 closedId = 0;
    {
        DataLock lock;
        Client* c = FindConnection(ulDriverId, hConn);
        RTS_RESULT step = ERR_OK;
        if (c != nullptr && ulReady == GW_CONNECTION_READY_SEND) step = SendStep(c);
        if (c != nullptr && ulReady == GW_CONNECTION_READY_RECEIVE) step = ReceiveStep(c);
        if (step == ERR_GW_CONNECTION_CLOSED) {
            g.drivers[c->driverId].pfClose(c->hConn);
            closedId = c->clientId;
        }
    }
    // Done after the DataLock is released, by id, since c is freed in there. The dispatch follows
    // outside that lock too, so a request just completed can be handled in this same call.
    if (closedId != 0) RemoveClient(closedId);
    DispatchQueuedRequests();
    return ERR_OK;
}

// Reports a connection the driver has ended, so pfClose isn't called. Repeating the call is
// harmless: an unknown connection gives ERR_OK. It tests the lock handle and not bRunning, so a
// disconnect is still processed while the gateway isn't running.
RTS_RESULT GWClientDisconnect(RTS_UI32 ulDriverId, RTS_UI32 hConn) {
    if (g.hGatewayLock == RTS_INVALID_HANDLE) return ERR_OK;
    GatewayLock gatewayLock;
    RTS_UI32 clientId = 0;
    {
        DataLock lock;
        Client* c = FindConnection(ulDriverId, hConn);
        if (c == nullptr) return ERR_OK;
        clientId = c->clientId;
    }
    RemoveClient(clientId);
    return ERR_OK;
}
