// Requests and replies of the gateway: the recycling pools of request records, reply records
// and reply buffers, the undispatched queue, the pending list with its handles, the final and
// intermediate replies, and the dispatcher with its retry rule.
#include "CmpGatewayInternal.h"

#include "CmpLogItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

namespace gw {

namespace {

// Three generations of free records: a record leaves the pools only after it stayed unused
// through three aging rounds.
template <typename T>
T* TakeFromPool(T* (&pool)[3]) {
    // The youngest generation is searched first, so the records in pool[2] are left to age out. A
    // record comes back with its old bytes; ReplyAlloc and RequestAlloc clear it.
    for (T*& generation : pool) {
        if (generation != nullptr) {
            T* record = generation;
            // generation is a reference to the pool's own slot, so this assignment unlinks the
            // head there.
            generation = record->pNext;
            return record;
        }
    }
    return nullptr;
}

// One round frees at most one record and moves at most one out of each younger generation. A lone
// record in pool[0] is in pool[1] after the first round, in pool[2] after the second and back on
// the heap after the third.
template <typename T>
void AgePool(T* (&pool)[3]) {
    if (T* oldest = pool[2]) {
        pool[2] = oldest->pNext;
        Free(oldest);
    }
    // The older generation moves first: the other way round, a record leaving pool[0] would go on
    // to pool[2] in the same round and lose a generation of its waiting time.
    for (int from = 1; from >= 0; --from) {
        if (T* moved = pool[from]) {
            pool[from] = moved->pNext;
            moved->pNext = pool[from + 1];
            pool[from + 1] = moved;
        }
    }
}

template <typename T>
void FreePool(T* (&pool)[3]) {
    for (T*& generation : pool) {
        while (generation != nullptr) {
            T* next = generation->pNext;
            Free(generation);
            generation = next;
        }
    }
}

// The content of a request whose message a channel may still be reading goes to the retired
// list instead of back to the heap.
void ReleaseContent(Request* r) {
    if (r->pContent == nullptr) return;
    if (r->onWire) {
        auto* retired = static_cast<Retired*>(Alloc(sizeof(Retired)));
        if (retired != nullptr) {
            *retired = Retired{g.retired, r->pContent, SysTimeGetMs()};
            g.retired = retired;
        }
        // Without a record the bytes stay allocated: a leak is better than a late read.
    } else {
        Free(r->pContent);
    }
    r->pContent = nullptr;
    r->contentCapacity = 0;
    r->onWire = false;
}

void FreeRetired(bool all) {
    const RTS_UI32 now = SysTimeGetMs();
    Retired** link = &g.retired;
    while (*link != nullptr) {
        Retired* item = *link;
        // The unsigned difference stays right when the millisecond counter wraps: retired at
        // 0xFFFFFFF0 and looked at at 0x10 gives 32 ms.
        if (all || now - item->retiredMs > kRetiredKeepMs) {
            *link = item->pNext;
            Free(item->pData);
            Free(item);
        } else {
            link = &item->pNext;
        }
    }
}

RTS_UI32 NewHandle() {
    for (;;) {
        const RTS_UI32 candidate = ++g.handleCounter;
        // After the counter has wrapped it can meet the handle of a request that is still pending;
        // giving it out twice would send one request's answer to the other. Runs under the
        // caller's data lock, so the handle stays free until the request is added.
        if (candidate == 0 || candidate == kInvalidHandle || FindRequest(candidate) != nullptr) continue;
        return candidate;
    }
}

bool AddToPending(Request* r) {
    if (g.pending.count() == g.pending.capacity()) {
        const RTS_UI32 grown = g.pending.capacity() == 0 ? 16 : g.pending.capacity() * 2;
        // Capacity goes 16, 32, 64 and so on. A doubling that overflows 32 bits gives a smaller
        // number and is refused like a failed Resize; the list is then unchanged.
        if (grown <= g.pending.capacity() || !g.pending.Resize(grown)) return false;
    }
    return g.pending.Append(r);
}

// Puts a request back at the tail of the queue, out of the pending list; answered 6 when even
// that fails.
void Requeue(Request* r, int line, const char* assertion) {
    RemoveFromPending(r);
    // An answer that still comes for the old handle must find no request; the next dispatch gives
    // a new one. receivedMs is left alone, so the retry time is not started afresh.
    r->handle = kInvalidHandle;
    if (g.queue.PushBack(r)) return;
    LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, ERR_FAILED, 0, "(<line>%d</line>) (ASSERTION): %s", line, assertion);
    SendFinalReply(r, ERR_NO_BUFFER, 0);
}

void RemoveFromQueue(Request* r) {
    // A request that is not queued is left alone: SendFinalReply calls this without knowing which
    // of the two lists holds its request.
    for (RTS_UI32 i = 0; i < g.queue.count(); ++i) {
        if (g.queue.at(i) == r) {
            g.queue.RemoveAt(i);
            return;
        }
    }
}

// Step 1 of a dispatch: the head of the queue into the pending list. ERR_OK with the
// request's handle, group and command; ERR_NO_BUFFER when the pending list cannot grow;
// ERR_NO_OBJECT when the queue is empty.
RTS_RESULT TakeFirstUnhandled(RTS_UI32* pHandle, RTS_UI16* pGroup, RTS_UI16* pCommand) {
    // One lock spans the whole move, so no other thread that takes it sees the request in neither
    // list.
    DataLock lock;
    if (g.queue.count() == 0) return ERR_NO_OBJECT;
    Request* r = g.queue.PopFront();
    r->handle = NewHandle();
    if (!AddToPending(r)) {
        Requeue(r, __LINE__,
                "Attempt to re-enqueue the dequeued request failed (probably due to an unexpected racecondition). "
                "Restart gateway as soon as possible and contact vendor.");
        return ERR_NO_BUFFER;
    }
    *pHandle = r->handle;
    *pGroup = r->header.usCmdGroup;
    *pCommand = r->header.usCommand;
    return ERR_OK;
}

// Step 3: what a handler's failure does to its request.
void HandleFailure(RTS_UI32 handle, RTS_UI16 group, RTS_RESULT result) {
    DataLock lock;
    // The handler ran without this lock held, so the request is looked up again by its handle
    // instead of through a kept pointer.
    Request* r = FindRequest(handle);
    if (r == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, ERR_FAILED, 0,
               "(<line>%d</line>) (ASSERTION): Request handler failed but request was removed from list. "
               "(CmdGroup=<group>%d</group>)",
               __LINE__, static_cast<int>(group));
        return;
    }
    switch (result) {
        case ERR_GW_INVALID_REQUEST:
        case ERR_GW_UNKNOWN_COMMAND:
            SendFinalReply(r, result, 0);
            return;
        case ERR_NO_BUFFER:
        case ERR_OVERFLOW:
            // Within the retry time the request goes to the tail and waits for a later turn. After
            // it, ERR_OVERFLOW is answered as ERR_NO_BUFFER too.
            if (SysTimeGetMs() - r->receivedMs <= kRetryMs) {
                Requeue(r, __LINE__,
                        "We should always be able to re-enqueue the dequeued request. Please contact vendor.");
            } else {
                SendFinalReply(r, ERR_NO_BUFFER, 0);
            }
            return;
        default:
            LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, result, 0,
                   "Gateway/DispatchFirstUnhandledRequest: Unexpected result returned by request handler. "
                   "(CmdGroup=<group>%d</group>)",
                   static_cast<int>(group));
            SendFinalReply(r, result, 0);
            return;
    }
}

// ERR_NO_BUFFER when the pending list could not take the request (the run stops).
RTS_RESULT DispatchFirstUnhandledRequest() {
    RTS_UI32 handle = kInvalidHandle;
    RTS_UI16 group = 0, command = 0;
    const RTS_RESULT taken = TakeFirstUnhandled(&handle, &group, &command);
    // An empty queue counts as ERR_OK: it only makes the remaining turns of a run idle, while
    // ERR_NO_BUFFER ends the run.
    if (taken != ERR_OK) return taken == ERR_NO_BUFFER ? ERR_NO_BUFFER : ERR_OK;
    // This stays the result for a group without a handler, and HandleFailure then answers the
    // request with it.
    RTS_RESULT result = ERR_GW_UNKNOWN_COMMAND;
    switch (group) {
        case GWCMDGROUP_GATEWAY:
            result = InternalHandleRequest(handle);
            break;
        case GWCMDGROUP_CHANNELMGR:
            result = ChMgrHandleRequest(handle, command);
            break;
        case GWCMDGROUP_NAMESERVICE:
            result = NSMgrHandleRequest(handle);
            break;
        default:
            break;
    }
    // ERR_OK leaves the request alone: it was answered already, or it stays pending until an
    // answer comes by its handle, as a started name-service search does.
    if (result != ERR_OK) HandleFailure(handle, group, result);
    return ERR_OK;
}

}  // namespace

void* Alloc(RTS_UI32 size) { return SysMemAllocData(kCmpName, size, nullptr); }
void Free(void* p) {
    if (p != nullptr) SysMemFreeData(kCmpName, p);
}

// --- records ------------------------------------------------------------------------------------

Reply* ReplyAlloc() {
    DataLock lock;
    Reply* r = TakeFromPool(g.replyPool);
    if (r == nullptr) r = static_cast<Reply*>(Alloc(sizeof(Reply)));
    // Clears recycled records as well, so a reply starts without a buffer or a link.
    if (r != nullptr) memset(r, 0, sizeof(Reply));
    return r;
}

void ReplyFree(Reply* r) {
    if (r == nullptr) return;
    DataLock lock;
    // The reply owns its buffer. Both go to their free lists here, not to the heap.
    ReplyBufferFree(r->pBuffer);
    r->pBuffer = nullptr;
    r->pNext = g.replyPool[0];
    g.replyPool[0] = r;
}

Request* RequestAlloc() {
    DataLock lock;
    Request* r = TakeFromPool(g.requestPool);
    if (r == nullptr) r = static_cast<Request*>(Alloc(sizeof(Request)));
    if (r == nullptr) return nullptr;
    memset(r, 0, sizeof(Request));
    // Each request gets the record of its final reply up front, so SendFinalReply has no record to
    // allocate when memory is short.
    r->pReply = ReplyAlloc();
    if (r->pReply == nullptr) {
        Free(r);
        return nullptr;
    }
    r->handle = kInvalidHandle;
    r->clientId = kInvalidHandle;
    return r;
}

// The caller must have taken the request out of the queue and the pending list first: the record
// is handed out again by RequestAlloc, and a list entry left behind would point to another
// request.
void RequestFree(Request* r) {
    if (r == nullptr) return;
    DataLock lock;
    ReleaseContent(r);
    ReplyFree(r->pReply);
    r->pReply = nullptr;
    r->pNext = g.requestPool[0];
    g.requestPool[0] = r;
}

ReplyBuffer* ReplyBufferAlloc(RTS_UI32 n) {
    DataLock lock;
    ReplyBuffer** bestLink = nullptr;
    // For n = 100 and free buffers of 200, 150, 120 and 120, the first 120 is taken; 200 is not
    // below 2n and is passed over. A buffer of exactly 100 ends the walk at once. The content is
    // not cleared here, so the caller writes what it sends.
    for (ReplyBuffer** link = &g.buffers; *link != nullptr; link = &(*link)->pNext) {
        const RTS_UI32 c = (*link)->capacity;
        if (c == n) {
            bestLink = link;
            break;
        }
        // The smallest capacity with n < c < 2n; among equal ones the newest (met first).
        if (c > n && static_cast<RTS_UI64>(c) < 2ull * n && (bestLink == nullptr || c < (*bestLink)->capacity)) {
            bestLink = link;
        }
    }
    if (bestLink != nullptr) {
        ReplyBuffer* b = *bestLink;
        *bestLink = b->pNext;
        b->pNext = nullptr;
        return b;
    }
    // Without this test the sum could wrap and a tiny block would pass for a huge buffer.
    if (n > 0xFFFFFFFFu - ReplyBuffer::kHeadSize) return nullptr;
    auto* b = static_cast<ReplyBuffer*>(Alloc(ReplyBuffer::kHeadSize + n));
    if (b == nullptr) return nullptr;
    *b = ReplyBuffer{nullptr, n, 0};
    return b;
}

void ReplyBufferFree(ReplyBuffer* b) {
    if (b == nullptr) return;
    DataLock lock;
    b->releasedMs = SysTimeGetMs();
    // Released buffers go to the front, which keeps the list in order of release, newest first.
    // Recycle relies on this when it looks only at the tail.
    b->pNext = g.buffers;
    g.buffers = b;
}

void AttachReplyBuffer(Request* r, ReplyBuffer* b) {
    DataLock lock;
    // Attaching the same buffer again must not release it, or it would be on the free list while
    // the reply still uses it.
    if (r->pReply->pBuffer != b) ReplyBufferFree(r->pReply->pBuffer);
    r->pReply->pBuffer = b;
}

// --- queue and pending list -----------------------------------------------------------------------

RTS_RESULT EnqueueUnhandledRequest(Request* r) {
    DataLock lock;
    // On ERR_NO_BUFFER the request is not queued and still belongs to the caller.
    return g.queue.PushBack(r) ? ERR_OK : ERR_NO_BUFFER;
}

// The pointer is good only while the caller holds the data lock itself; the lock taken here ends
// with the call. Queued requests are not searched.
Request* FindRequest(RTS_UI32 handle) {
    DataLock lock;
    for (RTS_UI32 i = 0; i < g.pending.count(); ++i) {
        if (g.pending[i]->handle == handle) return g.pending[i];
    }
    return nullptr;
}

// List 0 is the queue, any other value the pending list. Check asks for list 1, so a search still
// waiting in the queue is not found by an adjust.
Request* FindClientRequest(int list, RTS_UI32 clientId, RTS_UI32 requestId) {
    DataLock lock;
    if (list == 0) {
        for (RTS_UI32 i = 0; i < g.queue.count(); ++i) {
            Request* r = g.queue.at(i);
            if (r->clientId == clientId && r->header.ulRequestId == requestId) return r;
        }
    } else {
        for (RTS_UI32 i = 0; i < g.pending.count(); ++i) {
            Request* r = g.pending[i];
            if (r->clientId == clientId && r->header.ulRequestId == requestId) return r;
        }
    }
    return nullptr;
}

void RemoveFromPending(Request* r) {
    DataLock lock;
    for (RTS_UI32 i = 0; i < g.pending.count(); ++i) {
        if (g.pending[i] == r) {
            g.pending.RemoveAt(i);
            return;
        }
    }
}

namespace {
// What the heap adds to each block it hands out, about.
inline constexpr RTS_UI64 kBlockOverhead = 16;
}  // namespace

RTS_UI64 ReplyCost(const Reply* r) {
    // The buffer counts with its capacity, not the bytes used: a capacity of 100 makes
    // sizeof(Reply) + 132.
    return sizeof(Reply) + kBlockOverhead + (r->pBuffer != nullptr ? r->pBuffer->capacity + kBlockOverhead : 0);
}

RTS_UI32 HeldBytes(const Client* c) {
    DataLock lock;
    // The queued replies are counted as they come and go: a client that takes none may have
    // very many, and this runs before each of its requests.
    RTS_UI64 held = c->queuedBytes;
    auto add = [&](const Request* r) {
        if (r->clientId != c->clientId) return;
        held += sizeof(Request) + kBlockOverhead + r->contentCapacity;
        if (r->pReply != nullptr) held += ReplyCost(r->pReply);
    };
    for (RTS_UI32 i = 0; i < g.queue.count(); ++i) add(g.queue.at(i));
    for (RTS_UI32 i = 0; i < g.pending.count(); ++i) add(g.pending[i]);
    // The sum is kept in 64 bits and capped here, so a very large holding never wraps to a small
    // one.
    return held > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<RTS_UI32>(held);
}

// --- replies ----------------------------------------------------------------------------------------

void SendFinalReply(Request* r, RTS_RESULT result, RTS_UI32 dataSize) {
    DataLock lock;
    Reply* reply = r->pReply;
    // Content only from a buffer that holds it.
    if (dataSize > 0 && (reply->pBuffer == nullptr || reply->pBuffer->capacity < dataSize)) {
        GW_ASSERTION_LOG("Final reply without a buffer for its content");
        result = ERR_FAILED;
        dataSize = 0;
    }
    reply->SetHeader(r->header.ulRequestId, GWREPLY_FINAL, static_cast<RTS_UI16>(result), dataSize);
    // An answer without content gives back a buffer attached earlier.
    if (dataSize == 0 && reply->pBuffer != nullptr) {
        ReplyBufferFree(reply->pBuffer);
        reply->pBuffer = nullptr;
    }
    // The record must be out of both lists before RequestFree recycles it below.
    RemoveFromPending(r);
    RemoveFromQueue(r);
    if (Client* c = FindClient(r->clientId)) {
        // The reply now belongs to the client's queue; left in the request, RequestFree would put
        // it in the pool while it is still queued. Without a client it stays, and RequestFree
        // releases it with its buffer.
        r->pReply = nullptr;
        QueueReply(c, reply);
    }
    RequestFree(r);
}

// Takes over b in every case: with no request for the handle it goes back to the free list. The
// caller must not touch it afterwards.
void SendFinalReplyByHandle(RTS_UI32 handle, RTS_RESULT result, RTS_UI32 dataSize, ReplyBuffer* b) {
    DataLock lock;
    Request* r = FindRequest(handle);
    if (r == nullptr) {
        ReplyBufferFree(b);
        return;
    }
    if (b != nullptr) AttachReplyBuffer(r, b);
    SendFinalReply(r, result, dataSize);
}

RTS_RESULT SendIntermediateReply(RTS_UI32 handle, RTS_UI16 result, RTS_UI16 replyKind, RTS_UI32 dataSize,
                                 ReplyBuffer* b) {
    DataLock lock;
    Request* r = FindRequest(handle);
    if (r == nullptr) {
        ReplyBufferFree(b);
        return ERR_OK;
    }
    Client* c = FindClient(r->clientId);
    if (c == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, ERR_FAILED, 0,
               "Gateway (ASSERTION): Client not found in GWSendIntermediateReply");
        ReplyBufferFree(b);
        return ERR_OK;
    }
    if (dataSize > 0 && (b == nullptr || b->capacity < dataSize)) {
        GW_ASSERTION_LOG("Intermediate reply without a buffer for its content");
        ReplyBufferFree(b);
        return ERR_PARAMETER;
    }
    // The request's own reply record is reserved for the final reply, so each intermediate one
    // needs its own. The request stays pending.
    Reply* reply = ReplyAlloc();
    if (reply == nullptr) {
        ReplyBufferFree(b);
        return ERR_NO_BUFFER;
    }
    reply->SetHeader(r->header.ulRequestId, replyKind, result, dataSize);
    reply->pBuffer = b;
    QueueReply(c, reply);
    return ERR_OK;
}

// Drops the client's requests without answering them. NSMgrCollectSearches reads the pending list,
// so it has to run before this to find the client's searches.
void RemoveClientRequests(RTS_UI32 clientId) {
    DataLock lock;
    // Each of the n entries is popped once and the others go back to the tail, so their order
    // survives: A1 B1 A2 B2 without client A becomes B1 B2.
    const RTS_UI32 n = g.queue.count();
    for (RTS_UI32 i = 0; i < n; ++i) {
        Request* r = g.queue.PopFront();
        if (r->clientId == clientId) {
            RequestFree(r);
        } else if (!g.queue.PushBack(r)) {
            // The ring had room for it a moment ago; this cannot fail, but never lose a record.
            LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, ERR_FAILED, 0,
                   "(<line>%d</line>):Unexpected failure of EnqueueUnhandledRequest", __LINE__);
            RequestFree(r);
        }
    }
    for (RTS_UI32 i = 0; i < g.pending.count();) {
        Request* r = g.pending[i];
        if (r->clientId == clientId) {
            g.pending.RemoveAt(i);
            RequestFree(r);
        } else {
            ++i;
        }
    }
}

// --- dispatch -------------------------------------------------------------------------------------

void DispatchQueuedRequests() {
    RTS_UI32 n = 0;
    {
        DataLock lock;
        // The count is fixed before the run, so a request put back at the tail waits for the next
        // run instead of being retried in a tight loop. With three queued and the first refused,
        // the run ends after three turns with that one left.
        n = g.queue.count();
    }
    for (RTS_UI32 i = 0; i < n; ++i) {
        if (DispatchFirstUnhandledRequest() == ERR_NO_BUFFER) break;
    }
}

// --- recycling --------------------------------------------------------------------------------------

void Recycle() {
    DataLock lock;
    // The counter runs from 1 to kAgingReplies and starts again at 1, so one call ages at most one
    // kind of record. Retired content is looked at in every call.
    g.agingCounter = g.agingCounter >= kAgingReplies ? 1 : g.agingCounter + 1;
    if (g.agingCounter == kAgingBuffers && g.buffers != nullptr) {
        // The last buffer is the one released longest ago; if it is not idle long enough, none is.
        // At most one is freed per round.
        ReplyBuffer** link = &g.buffers;
        while ((*link)->pNext != nullptr) link = &(*link)->pNext;
        if (SysTimeGetMs() - (*link)->releasedMs > kBufferMaxIdleMs) {
            Free(*link);
            *link = nullptr;
        }
    } else if (g.agingCounter == kAgingRequests) {
        AgePool(g.requestPool);
    } else if (g.agingCounter == kAgingReplies) {
        AgePool(g.replyPool);
    }
    FreeRetired(false);
}

// Forgets the lists without freeing them, so it may run only while they hold nothing, as after
// FreeRequests.
void InitRequests() {
    g.handleCounter = kInvalidHandle;
    g.agingCounter = 0;
    g.buffers = nullptr;
    g.retired = nullptr;
    for (int i = 0; i < 3; ++i) {
        g.requestPool[i] = nullptr;
        g.replyPool[i] = nullptr;
    }
}

void FreeRequests() {
    DataLock lock;
    while (g.queue.count() > 0) RequestFree(g.queue.PopFront());
    while (g.pending.count() > 0) {
        Request* r = g.pending[0];
        g.pending.RemoveAt(0);
        RequestFree(r);
    }
    g.queue.Release();
    g.pending.Release();
    g.endedSearches.Release();
    // The pools and the buffer list come after the requests, because each RequestFree above still
    // adds to them.
    FreePool(g.requestPool);
    FreePool(g.replyPool);
    while (g.buffers != nullptr) {
        ReplyBuffer* next = g.buffers->pNext;
        Free(g.buffers);
        g.buffers = next;
    }
    // Frees retired content whatever its age, so no channel may still be reading a message when
    // FreeRequests runs. It comes last because RequestFree can retire more.
    FreeRetired(true);
}

}  // namespace gw
