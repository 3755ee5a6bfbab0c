// Exchanges in pool mode and queue mode, and their messages.
#include "CmpQRVMemBlockManPrivate.h"
#include "PalThread.h"

#include "CmpLogItf.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

using namespace mbm;

namespace {

RTS_UI32 MessageStride(RTS_UI32 messageSize) { return static_cast<RTS_UI32>(sizeof(MBM_Message)) + messageSize; }
RTS_UI64 QueueSize(RTS_UI32 priorities) {
    return offsetof(MBM_QueueExchange, Fifo) + RTS_UI64{std::min(priorities, MBM_MAX_PRIORITIES)} * sizeof(MBM_Fifo);
}
RTS_UI64 PoolModeSize(RTS_UI32 n, RTS_UI32 messageSize) {
    return sizeof(MBM_PoolExchange) + RTS_UI64{n} * MessageStride(messageSize);
}

MBM_Message* MessageAt(RTS_UI8* first, RTS_UI32 stride, RTS_UI32 i) {
    return reinterpret_cast<MBM_Message*>(first + static_cast<RTS_UI64>(stride) * i);
}

MBM_Message* ChainMessages(MBM_Exchange* owner, RTS_UI8* first, RTS_UI32 stride, RTS_UI32 n, MBM_Message* next) {
    for (RTS_UI32 i = 0; i < n; ++i) {
        MBM_Message* m = MessageAt(first, stride, i);
        m->Owner = owner;
        m->RefCount = 0;
        m->Next = i + 1 < n ? MessageAt(first, stride, i + 1) : next;
    }
    return n > 0 ? MessageAt(first, stride, 0) : next;
}

RTS_UI32 References(const MBM_Message* m) { return m->RefCount & MBM_MSG_REFERENCES; }
bool Queued(const MBM_Message* m) { return (m->RefCount & MBM_MSG_QUEUED) != 0; }

Hold UseExchange(QRV_HANDLE h) { return Live().Use(h, kExchange); }
MBM_PoolExchange* AsPool(MBM_Exchange* x) { return reinterpret_cast<MBM_PoolExchange*>(x); }
MBM_QueueExchange* AsQueue(MBM_Exchange* x) { return reinterpret_cast<MBM_QueueExchange*>(x); }
// The FIFOs lie behind the header, one per priority (the array is declared with one).
MBM_Fifo* FifoOf(MBM_QueueExchange* q, RTS_UI32 priority) {
    return reinterpret_cast<MBM_Fifo*>(reinterpret_cast<RTS_UI8*>(q) + offsetof(MBM_QueueExchange, Fifo)) + priority;
}

// --- what an exchange keeps where its caller's code can write ------------------------------------
// An exchange placed in application memory keeps its sizes, priorities and links there, and that
// code can write over them at any time. Nothing read from there is used before it is checked
// under the exchange's lock: sizes and priorities against the memory the exchange was made in
// (the registry's range, which the caller cannot change), links against the messages of the live
// exchanges, chunks against the exchange's own chunks.

RTS_UINTPTR Bytes(const qrvframe::LiveObjects::Range& range) { return range.end - range.begin; }

void LogWrittenOver(const MBM_Exchange* x, const char* what) {
    qrvframe::Log(CMPID_CmpQRVMemBlockMan, LOG_ERROR, MBM_ERR_INVALID_HANDLE,
                  "Exchange at %p: its %s was written over; %s", static_cast<const void*>(x), what,
                  "what it held there stays taken");
}

// The priorities a queue exchange made in that many bytes has: its memory was made to the size
// of its FIFOs.
RTS_UI32 FifosIn(RTS_UINTPTR bytes) {
    const RTS_UINTPTR header = offsetof(MBM_QueueExchange, Fifo);
    if (bytes < header) return 0;
    return static_cast<RTS_UI32>(std::min<RTS_UINTPTR>(MBM_MAX_PRIORITIES, (bytes - header) / sizeof(MBM_Fifo)));
}

// A pool exchange's message size as read once, when its messages fit the exchange's own memory;
// 0 otherwise.
RTS_UI32 MessageSizeIn(const MBM_PoolExchange* p, RTS_UINTPTR bytes) {
    const RTS_UI32 size = p->MessageSize;
    if (size == 0 || size % MBM_ALIGN != 0) return 0;
    return sizeof(MBM_PoolExchange) + sizeof(MBM_Message) + RTS_UI64{size} <= bytes ? size : 0;
}

// A link of a queue (a FIFO's head or tail, a message's next): followed only when it names the
// header of a message marked as queued, on the grid of the messages of a live pool exchange: a
// header made up inside a message's data (its bytes are the application's) is none, and a link
// to it would have the queue write its next link into that message's data.
bool QueuedLink(const MBM_Message* m) {
    if (m == nullptr || reinterpret_cast<RTS_UINTPTR>(m) % alignof(MBM_Message) != 0) return false;
    qrvframe::LiveObjects::Range r;
    if (!Live().Find(m, &r) || (r.kind != kExchange && r.kind != kExchangeChunk)) return false;
    const auto* owner = static_cast<const MBM_Exchange*>(r.object);
    if (owner->Priorities != 0) return false;
    // Read once: a size written over beyond the range names no slot in it.
    const RTS_UI32 size = reinterpret_cast<const MBM_PoolExchange*>(owner)->MessageSize;
    if (sizeof(MBM_Message) + RTS_UI64{size} > Bytes(r)) return false;
    const RTS_UI8* header = reinterpret_cast<const RTS_UI8*>(m);
    const RTS_UI8* slot = SlotOf(r, r.kind == kExchange, sizeof(MBM_PoolExchange), sizeof(MBM_Message),
                                 MessageStride(size), header + sizeof(MBM_Message));
    return slot == header && Queued(m);
}

// The message memory (own and chunks) of pool exchanges that ended and are not finished yet:
// their ranges left the registry at the ending, and their finish takes their messages out of
// the queues, which must tell their links from links written over.
struct Extent {
    RTS_UINTPTR begin, end;
};
class Ending {
public:
    void Put(const MBM_Exchange* x, std::vector<Extent> extents) {
        std::lock_guard guard(lock_);
        extents_[x] = std::move(extents);
    }
    std::vector<Extent> Take(const MBM_Exchange* x) {
        std::lock_guard guard(lock_);
        auto it = extents_.find(x);
        if (it == extents_.end()) return {};
        std::vector<Extent> taken = std::move(it->second);
        extents_.erase(it);
        return taken;
    }

private:
    pal::CountedLock<std::mutex> lock_;
    std::map<const MBM_Exchange*, std::vector<Extent>> extents_;
};
Ending& EndingExchanges() {
    static Ending ending;
    return ending;
}
bool InExtents(const MBM_Message* m, const std::vector<Extent>& extents) {
    const RTS_UINTPTR at = reinterpret_cast<RTS_UINTPTR>(m);
    if (at % alignof(MBM_Message) != 0) return false;
    return std::any_of(extents.begin(), extents.end(),
                       [at](const Extent& e) { return at >= e.begin && at + sizeof(MBM_Message) <= e.end; });
}

// A link of a pool exchange's free list: followed only when it names a free message slot of that
// exchange (in its own memory or a chunk of it).
bool FreeLink(const MBM_Exchange* x, const MBM_Message* m, RTS_UI32 messageSize) {
    if (m == nullptr) return false;
    const void* data = reinterpret_cast<const RTS_UI8*>(m) + sizeof(MBM_Message);
    qrvframe::LiveObjects::Range r;
    if (!Live().Find(data, &r) || r.object != x || (r.kind != kExchange && r.kind != kExchangeChunk)) return false;
    const RTS_UI8* slot = SlotOf(r, r.kind == kExchange, sizeof(MBM_PoolExchange), sizeof(MBM_Message),
                                 MessageStride(messageSize), data);
    return slot == reinterpret_cast<const RTS_UI8*>(m) && References(m) == 0 && !Queued(m);
}

// Whether a queue exchange's header fits the FIFOs its memory holds: its priorities, and maps
// that name none beyond them; under its lock.
bool QueueIntact(const MBM_QueueExchange* q, RTS_UI32 fifos) {
    if (q->Head.Priorities != fifos) return false;
    for (RTS_UI32 g = 0; g < 8; ++g) {
        const RTS_UI8 map = q->PriorityMap[g];
        if (((q->GroupMap >> g) & 1u) != (map != 0 ? 1u : 0u)) return false;
        for (RTS_UI32 bit = 0; bit < 8; ++bit) {
            if ((map >> bit) & 1u && g * 8 + bit >= fifos) return false;
        }
    }
    return true;
}

// Empties a queue exchange whose header or links were written over, within the FIFOs its memory
// holds; the messages it held stay taken. Under its lock.
void ResetQueue(MBM_QueueExchange* q, RTS_UI32 fifos, const char* what) {
    LogWrittenOver(&q->Head, what);
    q->Head.Priorities = static_cast<RTS_UI16>(fifos);
    q->Head.Count = 0;
    q->GroupMap = 0;
    memset(q->PriorityMap, 0, sizeof(q->PriorityMap));
    memset(FifoOf(q, 0), 0, RTS_SIZE{fifos} * sizeof(MBM_Fifo));
}

// Builds an exchange in memory of the size its mode needs.
MBM_Exchange* Build(RTS_UI8* memory, RTS_UI32 n, RTS_UI32 messageSize, RTS_UI16 priorities, RTS_I16 onSend,
                    RTS_I16 onReceive, RTS_I16 onEmpty, bool heap) {
    auto* x = reinterpret_cast<MBM_Exchange*>(memory);
    if (priorities != 0) {
        memset(memory, 0, QueueSize(priorities));
        x->Priorities = priorities;
    } else {
        memset(memory, 0, sizeof(MBM_PoolExchange));
        MBM_PoolExchange* p = AsPool(x);
        x->Count = x->Capacity = n;
        p->MessageSize = messageSize;
        p->FreeList = ChainMessages(x, memory + sizeof(MBM_PoolExchange), MessageStride(messageSize), n, nullptr);
    }
    x->HeapOwned = heap ? 1 : 0;
    x->EventOnSend = onSend;
    x->EventOnReceive = onReceive;
    x->EventOnEmpty = onEmpty;
    x->Lock = NewLock();
    return x;
}

// --- receiving (the exchange's lock is taken inside) -----------------------------------------------

// The bytes of an exchange's own memory; 0 once it has ended.
RTS_UINTPTR OwnBytes(const MBM_Exchange* x) {
    qrvframe::LiveObjects::Range r;
    return Live().Find(x, &r) && r.begin == reinterpret_cast<RTS_UINTPTR>(x) ? Bytes(r) : 0;
}

// A free message of a pool exchange the caller holds; *pSize: the size of its data.
MBM_Message* ReceiveFromPool(MBM_PoolExchange* p, RTS_UI32* pulCountLeft, QRV_RESULT* pResult,
                             RTS_UI32* pSize = nullptr) {
    MBM_Exchange* x = &p->Head;
    MBM_Message* m = nullptr;
    bool empty = false;
    RTS_UI32 size = 0;
    {
        Locked guard(x->Lock);
        const RTS_UINTPTR bytes = OwnBytes(x);
        size = MessageSizeIn(p, bytes);
        if (size == 0) {
            if (bytes != 0) LogWrittenOver(x, "message size");
            if (pulCountLeft != nullptr) *pulCountLeft = 0;
            return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
        }
        if (p->FreeList != nullptr && !FreeLink(x, p->FreeList, size)) {
            LogWrittenOver(x, "free list");
            p->FreeList = nullptr;
        }
        if (p->FreeList != nullptr && !p->DeletePending) {
            m = p->FreeList;
            p->FreeList = m->Next;
            m->Next = nullptr;
            m->Owner = x;
            m->RefCount = 1;
            --x->Count;
            empty = p->FreeList == nullptr;
        }
        if (pulCountLeft != nullptr) *pulCountLeft = m != nullptr ? x->Count : 0;
    }
    if (m == nullptr) return qrvframe::Fail(pResult, MBM_ERR_NO_MESSAGE);
    memset(DataOf(m), 0, size);
    if (pSize != nullptr) *pSize = size;
    PostEvent(x->EventOnReceive, x);
    if (empty) PostEvent(x->EventOnEmpty, x);
    qrvframe::SetResult(pResult, 0);
    return m;
}

// The first message of a queue exchange whose memory holds `fifos` FIFOs.
MBM_Message* ReceiveFromQueue(MBM_QueueExchange* q, RTS_UI32 fifos, RTS_UI32* pulCountLeft) {
    MBM_Exchange* x = &q->Head;
    MBM_Message* m = nullptr;
    bool fifoEmptied = false;
    for (;;) {
        {
            Locked guard(x->Lock);
            m = nullptr;
            if (!QueueIntact(q, fifos)) ResetQueue(q, fifos, "header");
            const RTS_UI32 g = q->GroupMap != 0 ? LowBit(q->GroupMap) : 0;
            const RTS_UI32 priority = g * 8 + (q->GroupMap != 0 ? LowBit(q->PriorityMap[g]) : 0);
            MBM_Fifo* fifo = FifoOf(q, priority);
            if (q->GroupMap != 0 && !QueuedLink(fifo->Head)) ResetQueue(q, fifos, "queue");
            if (q->GroupMap != 0) {
                m = fifo->Head;
                fifo->Head = m->Next;
                m->Next = nullptr;
                --x->Count;
                if (fifo->Head == nullptr) {
                    fifo->Tail = nullptr;
                    q->PriorityMap[g] = static_cast<RTS_UI8>(q->PriorityMap[g] & ~(1u << (priority % 8)));
                    if (q->PriorityMap[g] == 0) q->GroupMap = static_cast<RTS_UI8>(q->GroupMap & ~(1u << g));
                    fifoEmptied = true;
                }
            }
            if (pulCountLeft != nullptr) *pulCountLeft = m != nullptr ? x->Count : 0;
        }
        if (m == nullptr) break;
        // Out of the queue: the message may be sent or released again. Its exchange is held for
        // that; one deleted with force took the message's memory along (and a link written over
        // named no message slot), and the next one is tried.
        MBM_Message* slot = nullptr;
        Hold owner = MessageOf(DataOf(m), &slot);
        if (!owner || slot != m) continue;
        Locked guard(owner.get<MBM_Exchange>()->Lock);
        m->RefCount &= ~MBM_MSG_QUEUED;
        break;
    }
    if (fifoEmptied) PostEvent(x->EventOnEmpty, x);
    if (m != nullptr) PostEvent(x->EventOnReceive, x);
    return m;
}

// A priority of a queue exchange whose memory holds `fifos` FIFOs (the header's count is checked
// against them when the exchange's lock is taken).
bool PriorityAllowed(const MBM_QueueExchange* q, RTS_UI32 fifos, RTS_UI8 byPriority) {
    return byPriority == MBM_PRIORITY_URGENT || (byPriority < q->Head.Priorities && byPriority < fifos);
}

// Appends a message marked as queued to a priority's FIFO (urgent: the front of priority 0) of
// a queue exchange whose memory holds `fifos` FIFOs, more than the priority; the exchange's lock
// is taken.
void Enqueue(MBM_QueueExchange* q, RTS_UI32 fifos, MBM_Message* m, RTS_UI8 byPriority) {
    MBM_Exchange* x = &q->Head;
    const bool urgent = byPriority == MBM_PRIORITY_URGENT;
    const RTS_UI32 priority = urgent ? 0 : byPriority;
    {
        Locked guard(x->Lock);
        if (!QueueIntact(q, fifos)) ResetQueue(q, fifos, "header");
        MBM_Fifo* fifo = FifoOf(q, priority);
        const bool linked = fifo->Head != nullptr;
        if (linked != (fifo->Tail != nullptr) || (linked && (!QueuedLink(fifo->Head) || !QueuedLink(fifo->Tail)))) {
            ResetQueue(q, fifos, "queue");
        }
        if (urgent) {
            m->Next = fifo->Head;
            fifo->Head = m;
            if (fifo->Tail == nullptr) fifo->Tail = m;
        } else {
            m->Next = nullptr;
            if (fifo->Tail != nullptr) fifo->Tail->Next = m;
            else fifo->Head = m;
            fifo->Tail = m;
        }
        ++x->Count;
        q->PriorityMap[priority / 8] = static_cast<RTS_UI8>(q->PriorityMap[priority / 8] | (1u << (priority % 8)));
        q->GroupMap = static_cast<RTS_UI8>(q->GroupMap | (1u << (priority / 8)));
    }
    PostEvent(x->EventOnSend, x);
}

}  // namespace

namespace mbm {

Hold MessageOf(QRV_HANDLE hMessage, MBM_Message** ppMessage) {
    Hold held = Live().UseAt(hMessage);
    if (!held) return held;
    const qrvframe::LiveObjects::Range& range = held.range();
    if (range.kind != kExchange && range.kind != kExchangeChunk) return Hold();
    auto* x = held.get<MBM_Exchange>();
    if (x->Priorities != 0) return Hold();
    // Read once: a size written over beyond the range names no slot in it.
    const RTS_UI32 size = AsPool(x)->MessageSize;
    if (sizeof(MBM_Message) + RTS_UI64{size} > Bytes(range)) return Hold();
    const RTS_UI32 stride = MessageStride(size);
    RTS_UI8* header =
        SlotOf(range, range.kind == kExchange, sizeof(MBM_PoolExchange), sizeof(MBM_Message), stride, hMessage);
    if (header == nullptr) return Hold();
    *ppMessage = reinterpret_cast<MBM_Message*>(header);
    return held;
}

QRV_RESULT AddRef(MBM_PoolExchange* p, MBM_Message* m) {
    Locked guard(p->Head.Lock);
    if (References(m) == 0) return MBM_ERR_INVALID_HANDLE;
    if (References(m) == MBM_MSG_REFERENCES) return MBM_ERR_REFCOUNT;
    ++m->RefCount;
    return 0;
}

QRV_RESULT Release(Hold& owner, MBM_Message* m) {
    MBM_PoolExchange* p = owner.get<MBM_PoolExchange>();
    MBM_Exchange* x = &p->Head;
    bool finish = false;
    {
        Locked guard(x->Lock);
        if (References(m) == 0) return MBM_ERR_INVALID_HANDLE;
        // The queue's reference is the receiver's: its message cannot go home from the queue.
        if (Queued(m) && References(m) == 1) return MBM_ERR_INVALID_HANDLE;
        if (--m->RefCount == 0) {
            m->Next = p->FreeList;
            p->FreeList = m;
            ++x->Count;
            finish = p->DeletePending && x->Count == x->Capacity;
        }
    }
    if (finish) {
        SecureExchange(x);
        owner.End(FinishExchange);
    }
    return 0;
}

// Before an exchange ends, while its memory and chunks are still registered: a header, queue or
// chunk list its caller's code wrote over is made to fit, so that its finish reaches nothing
// beyond its own memory and chunks.
void SecureExchange(MBM_Exchange* x) {
    const RTS_UINTPTR bytes = OwnBytes(x);
    if (bytes == 0) return;
    Locked guard(x->Lock);
    if (x->Priorities != 0) {
        MBM_QueueExchange* q = AsQueue(x);
        const RTS_UI32 fifos = FifosIn(bytes);
        if (!QueueIntact(q, fifos)) ResetQueue(q, fifos, "header");
        for (RTS_UI32 priority = 0; priority < fifos; ++priority) {
            const MBM_Fifo* fifo = FifoOf(q, priority);
            if ((fifo->Head != nullptr || fifo->Tail != nullptr) && (!QueuedLink(fifo->Head) || !QueuedLink(fifo->Tail))) {
                ResetQueue(q, fifos, "queue");
                break;
            }
        }
        return;
    }
    // Each chunk once: a list that leaves the exchange's chunks, or comes back on itself, is cut.
    const RTS_UINTPTR begin = reinterpret_cast<RTS_UINTPTR>(x);
    std::vector<Extent> messages{{begin + sizeof(MBM_PoolExchange), begin + bytes}};
    if (!KeepOwnChunks(&AsPool(x)->Chunks, x, kExchangeChunk, [&messages](const qrvframe::LiveObjects::Range& r) {
            messages.push_back({r.begin + sizeof(MBM_Chunk), r.end});
        })) {
        LogWrittenOver(x, "chunk list");
    }
    // Its finish takes its messages out of the queues after its ranges have left the registry.
    EndingExchanges().Put(x, std::move(messages));
}

namespace {

// A pool exchange that ends may have messages waiting in queues of other exchanges: they leave
// those queues before its memory goes, or a queue would count them and hand out memory that is
// no message any more (or a message of the next exchange placed there). Only an ending by force
// or with the application's memory leaves messages out.
void LeaveQueues(MBM_Exchange* owner) {
    const std::vector<Extent> ownMessages = EndingExchanges().Take(owner);
    if (owner->Count == owner->Capacity) return;
    for (const auto& range : Live().Objects(kExchange)) {
        Hold held = Live().UseListed(range.object, kExchange);
        auto* x = held.get<MBM_Exchange>();
        if (x == nullptr || x == owner || x->Priorities == 0) continue;
        MBM_QueueExchange* q = AsQueue(x);
        const RTS_UI32 fifos = FifosIn(Bytes(held.range()));
        bool emptied = false;
        {
            Locked guard(x->Lock);
            if (!QueueIntact(q, fifos)) ResetQueue(q, fifos, "header");
            for (RTS_UI32 priority = 0; priority < fifos; ++priority) {
                MBM_Fifo* fifo = FifoOf(q, priority);
                if (fifo->Head == nullptr) continue;
                MBM_Message* kept = nullptr;
                MBM_Message* tail = nullptr;
                // Links written into a circle lead back to a message met already: the walk ends
                // there, or it would go round for ever under the queue's lock.
                std::unordered_set<const MBM_Message*> met;
                for (MBM_Message* m = fifo->Head; m != nullptr;) {
                    if ((!QueuedLink(m) && !InExtents(m, ownMessages)) || !met.insert(m).second) {
                        LogWrittenOver(x, "queue");  // the messages from here on stay taken
                        break;
                    }
                    MBM_Message* next = m->Next;
                    if (m->Owner == owner) {
                        --x->Count;
                    } else {
                        m->Next = nullptr;
                        if (tail != nullptr) tail->Next = m;
                        else kept = m;
                        tail = m;
                    }
                    m = next;
                }
                fifo->Head = kept;
                fifo->Tail = tail;
                if (kept == nullptr) {
                    emptied = true;
                    q->PriorityMap[priority / 8] = static_cast<RTS_UI8>(q->PriorityMap[priority / 8] & ~(1u << (priority % 8)));
                    if (q->PriorityMap[priority / 8] == 0) {
                        q->GroupMap = static_cast<RTS_UI8>(q->GroupMap & ~(1u << (priority / 8)));
                    }
                }
            }
        }
        if (emptied) PostEvent(x->EventOnEmpty, x);
    }
}

// Frees what an exchange holds beside its own memory (a pool's chunks, its lock), and its memory
// when that is the component's.
void FreeExchange(MBM_Exchange* x) {
    if (x->Priorities == 0) {
        LeaveQueues(x);
        MBM_PoolExchange* p = AsPool(x);
        for (MBM_Chunk* c = p->Chunks; c != nullptr;) {
            MBM_Chunk* next = c->Next;
            HeapFree(c);
            c = next;
        }
        p->Chunks = nullptr;
    }
    DeleteLock(x->Lock);
    x->Lock = RTS_INVALID_HANDLE;
    if (x->HeapOwned) HeapFree(x);
}

}  // namespace

RTS_RESULT FinishExchange(void* object, RTS_UI32, bool*) {
    auto* x = static_cast<MBM_Exchange*>(object);
    // The references the queues hold are dropped: their messages go home.
    if (x->Priorities != 0) {
        // Checked against its memory before it ended (SecureExchange).
        const RTS_UI32 fifos = std::min<RTS_UI32>(x->Priorities, MBM_MAX_PRIORITIES);
        while (MBM_Message* m = ReceiveFromQueue(AsQueue(x), fifos, nullptr)) MBM_MsgRelease(DataOf(m));
    }
    FreeExchange(x);
    return ERR_OK;
}

// The application's memory is still there: a queue's messages of exchanges outside it go home as
// at any deletion, and those of ended exchanges have left the queue already.
RTS_RESULT FinishExchangeOfApplication(void* object, RTS_UI32 kind, bool* pKeep) {
    return FinishExchange(object, kind, pKeep);
}

}  // namespace mbm

RTS_UI32 MBM_XChgGetSize(RTS_UI32 ulMessages, RTS_UI32 ulMessageSize, RTS_UI16 usPriorities) {
    if (usPriorities != 0) return SizeAnswer(QueueSize(usPriorities));
    return SizeAnswer(PoolModeSize(ulMessages, Align(ulMessageSize)));
}

QRV_HANDLE MBM_XChgCreateH(RTS_UI32 ulMessages, RTS_UI32 ulMessageSize, RTS_UI16 usPriorities, RTS_I16 EventOnSend,
                           RTS_I16 EventOnReceive, RTS_I16 EventOnEmpty, QRV_RESULT* pResult) {
    qrvframe::SetResult(pResult, 0);
    const bool poolMode = ulMessages != 0 && ulMessageSize != 0;
    if (poolMode == (usPriorities != 0)) return qrvframe::Fail(pResult, MBM_ERR_MODE);
    if (usPriorities > MBM_MAX_PRIORITIES) return qrvframe::Fail(pResult, MBM_ERR_TOO_MANY_PRIORITIES);
    const RTS_UI32 messageSize = poolMode ? Align(ulMessageSize) : 0;
    if (poolMode && (messageSize == 0 || ulMessageSize > MBM_HEAP_FLAG)) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    const RTS_UI64 bytes = poolMode ? PoolModeSize(ulMessages, messageSize) : QueueSize(usPriorities);
    auto* memory = static_cast<RTS_UI8*>(HeapAlloc(bytes));
    if (memory == nullptr) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    MBM_Exchange* x = Build(memory, poolMode ? ulMessages : 0, messageSize, usPriorities, EventOnSend, EventOnReceive,
                            EventOnEmpty, true);
    if (!Live().Add(x, bytes, x, kExchange, nullptr)) {
        FinishExchangeOfApplication(x, kExchange, nullptr);
        return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    }
    return x;
}

QRV_HANDLE MBM_XChgCreateP(RTS_UI32 ulMessageSize, RTS_UI16 usPriorities, RTS_UI32 ulMemSize, void* pMemory,
                           RTS_I16 EventOnSend, RTS_I16 EventOnReceive, RTS_I16 EventOnEmpty, QRV_RESULT* pResult) {
    qrvframe::SetResult(pResult, 0);
    if ((ulMessageSize != 0) == (usPriorities != 0)) return qrvframe::Fail(pResult, MBM_ERR_MODE);
    if (pMemory == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    if (usPriorities > MBM_MAX_PRIORITIES) return qrvframe::Fail(pResult, MBM_ERR_TOO_MANY_PRIORITIES);
    const Area area = AlignArea(pMemory, ulMemSize);
    RTS_UI32 n = 0;
    RTS_UI32 messageSize = 0;
    RTS_UI64 used = 0;
    if (usPriorities != 0) {
        // The queues must fit: a smaller area is refused rather than written beyond.
        used = QueueSize(usPriorities);
        if (area.size < used) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    } else {
        messageSize = Align(ulMessageSize);
        if (messageSize == 0 || ulMessageSize > MBM_HEAP_FLAG) return qrvframe::Fail(pResult, MBM_ERR_NOTHING_FREE);
        n = area.size < sizeof(MBM_PoolExchange) ? 0 : (area.size - sizeof(MBM_PoolExchange)) / MessageStride(messageSize);
        if (n == 0) return qrvframe::Fail(pResult, MBM_ERR_NOTHING_FREE);
        used = PoolModeSize(n, messageSize);
    }
    if (!EventsAllowed(area.start, used, {EventOnSend, EventOnReceive, EventOnEmpty})) {
        return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    }
    MBM_Exchange* x = Build(area.start, n, messageSize, usPriorities, EventOnSend, EventOnReceive, EventOnEmpty, false);
    if (!Live().Add(x, used, x, kExchange, qrvframe::ApplicationOf(x))) {
        FinishExchangeOfApplication(x, kExchange, nullptr);
        return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    }
    return x;
}

QRV_RESULT MBM_XChgExtendH(QRV_HANDLE hExchange, RTS_UI32 ulMessages) {
    Hold held = UseExchange(hExchange);
    auto* x = held.get<MBM_Exchange>();
    if (x == nullptr || x->Priorities != 0) return MBM_ERR_INVALID_HANDLE;
    if (ulMessages == 0) return 0;
    MBM_PoolExchange* p = AsPool(x);
    RTS_UI32 size = 0;
    {
        Locked guard(x->Lock);
        if (p->DeletePending) return MBM_ERR_NO_MEMORY;
        if (RTS_UI64{x->Capacity} + ulMessages > 0xFFFFFFFFu) return MBM_ERR_NO_MEMORY;
        // The stride of the new messages: a size written over would lay them out beyond the
        // chunk (one just below 4 GiB wraps the stride to a few bytes).
        const RTS_UINTPTR bytes = OwnBytes(x);
        size = MessageSizeIn(p, bytes);
        if (size == 0) {
            if (bytes != 0) LogWrittenOver(x, "message size");
            return MBM_ERR_INVALID_HANDLE;
        }
    }
    const RTS_UI32 stride = MessageStride(size);
    const RTS_UI64 bytes = sizeof(MBM_Chunk) + RTS_UI64{ulMessages} * stride;
    auto* chunk = static_cast<MBM_Chunk*>(HeapAlloc(bytes));
    if (chunk == nullptr) return MBM_ERR_NO_MEMORY;
    auto* first = reinterpret_cast<RTS_UI8*>(chunk) + sizeof(MBM_Chunk);
    Locked guard(x->Lock);
    // A deletion may have come while the chunk was allocated: the exchange takes nothing more then.
    if (p->DeletePending || RTS_UI64{x->Capacity} + ulMessages > 0xFFFFFFFFu ||
        !Live().Add(chunk, bytes, x, kExchangeChunk, nullptr)) {
        HeapFree(chunk);
        return MBM_ERR_NO_MEMORY;
    }
    p->FreeList = ChainMessages(x, first, stride, ulMessages, p->FreeList);
    x->Count += ulMessages;
    x->Capacity += ulMessages;
    chunk->Next = p->Chunks;
    p->Chunks = chunk;
    return 0;
}

QRV_RESULT MBM_XChgDelete(QRV_HANDLE hExchange) { return MBM_XChgDelete2(hExchange, 0); }

QRV_RESULT MBM_XChgDelete2(QRV_HANDLE hExchange, RTS_BOOL bForce) {
    Hold held = UseExchange(hExchange);
    auto* x = held.get<MBM_Exchange>();
    if (x == nullptr) return MBM_ERR_INVALID_HANDLE;
    if (x->Priorities == 0) {
        MBM_PoolExchange* p = AsPool(x);
        Locked guard(x->Lock);
        // From here no message is handed out.
        p->DeletePending = 1;
        if (!bForce && x->Count != x->Capacity) {
            LogAdd(STD_LOGGER, CMPID_CmpQRVMemBlockMan, LOG_DEBUG, 0, 0,
                   "MBM_XChgDelete cannot release pool: hXChg=0x%x (ctMsgLeft=%ld, ctMsgCap=%ld)",
                   qrvframe::HandleValue(x), static_cast<long>(x->Count), static_cast<long>(x->Capacity));
            // The release of the last message out finishes the deletion.
            p->DeletePending = 1;
            return 0;
        }
    }
    // A queue's messages go home when the exchange is finished: after the sends that still hold
    // it have queued theirs. Of two deletions one ends it.
    SecureExchange(x);
    return held.End(FinishExchange) ? 0 : MBM_ERR_INVALID_HANDLE;
}

RTS_BOOL MBM_XChgIsEmpty(QRV_HANDLE hExchange, QRV_RESULT* pResult) {
    Hold held = UseExchange(hExchange);
    auto* x = held.get<MBM_Exchange>();
    if (x == nullptr) return qrvframe::FailWith(pResult, MBM_ERR_INVALID_HANDLE, 0);
    qrvframe::SetResult(pResult, 0);
    Locked guard(x->Lock);
    return x->Priorities != 0 ? AsQueue(x)->GroupMap == 0 : AsPool(x)->FreeList == nullptr;
}

RTS_UI32 MBM_XChgMsgLeft(QRV_HANDLE hExchange, QRV_RESULT* pResult) {
    Hold held = UseExchange(hExchange);
    auto* x = held.get<MBM_Exchange>();
    if (x == nullptr) return qrvframe::FailWith(pResult, MBM_ERR_INVALID_HANDLE, 0);
    qrvframe::SetResult(pResult, 0);
    Locked guard(x->Lock);
    return x->Count;
}

QRV_HANDLE MBM_MsgReceive(QRV_HANDLE hExchange, RTS_UI32* pulCountLeft, QRV_RESULT* pResult) {
    Hold held = UseExchange(hExchange);
    auto* x = held.get<MBM_Exchange>();
    if (x == nullptr) {
        if (pulCountLeft != nullptr) *pulCountLeft = 0;
        return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    }
    MBM_Message* m = nullptr;
    if (x->Priorities == 0) {
        m = ReceiveFromPool(AsPool(x), pulCountLeft, pResult);
    } else {
        m = ReceiveFromQueue(AsQueue(x), FifosIn(Bytes(held.range())), pulCountLeft);
        qrvframe::SetResult(pResult, 0);
    }
    return m != nullptr ? DataOf(m) : nullptr;
}

void* MBM_MsgGetData(QRV_HANDLE hMessage, QRV_RESULT* pResult) {
    MBM_Message* m = nullptr;
    Hold held = MessageOf(hMessage, &m);
    auto* p = held.get<MBM_PoolExchange>();
    if (p == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    Locked guard(p->Head.Lock);
    if (References(m) == 0) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    qrvframe::SetResult(pResult, 0);
    return hMessage;
}

RTS_UI32 MBM_MsgGetDataSize(QRV_HANDLE hMessage) {
    MBM_Message* m = nullptr;
    Hold held = MessageOf(hMessage, &m);
    auto* p = held.get<MBM_PoolExchange>();
    if (p == nullptr) return 0;
    Locked guard(p->Head.Lock);
    return References(m) != 0 ? p->MessageSize : 0;
}

QRV_RESULT MBM_MsgSend(QRV_HANDLE hMessage, RTS_UI8 byPriority, QRV_HANDLE hExchange) {
    MBM_Message* m = nullptr;
    Hold owner = MessageOf(hMessage, &m);
    Hold target = UseExchange(hExchange);
    auto* p = owner.get<MBM_PoolExchange>();
    auto* x = target.get<MBM_Exchange>();
    if (p == nullptr || x == nullptr) return MBM_ERR_INVALID_HANDLE;
    if (x == &p->Head) return Release(owner, m);
    if (x->Priorities == 0) return MBM_ERR_INVALID_HANDLE;
    const RTS_UI32 fifos = FifosIn(Bytes(target.range()));
    if (!PriorityAllowed(AsQueue(x), fifos, byPriority)) return MBM_ERR_PRIORITY;
    {
        // Marked under the owner's lock before any queue links it: of two sends of one message
        // one is refused.
        Locked guard(p->Head.Lock);
        if (References(m) == 0 || Queued(m)) return MBM_ERR_INVALID_HANDLE;
        m->RefCount |= MBM_MSG_QUEUED;
    }
    // The sender's reference passes to the exchange, and from it to the receiver.
    Enqueue(AsQueue(x), fifos, m, byPriority);
    return 0;
}

QRV_RESULT MBM_MsgAddRef(QRV_HANDLE hMessage) {
    MBM_Message* m = nullptr;
    Hold held = MessageOf(hMessage, &m);
    auto* p = held.get<MBM_PoolExchange>();
    return p == nullptr ? MBM_ERR_INVALID_HANDLE : AddRef(p, m);
}

QRV_RESULT MBM_MsgRelease(QRV_HANDLE hMessage) { return MBM_MsgReleaseEx(hMessage, nullptr); }

QRV_RESULT MBM_MsgReleaseEx(QRV_HANDLE hMessage, QRV_HANDLE hExchange) {
    MBM_Message* m = nullptr;
    Hold held = MessageOf(hMessage, &m);
    auto* p = held.get<MBM_PoolExchange>();
    if (p == nullptr) return MBM_ERR_INVALID_HANDLE;
    if (hExchange == nullptr) return Release(held, m);
    if (!Live().Is(hExchange, kExchange)) return MBM_ERR_INVALID_HANDLE;
    {
        Locked guard(p->Head.Lock);
        if (References(m) == 0) return MBM_ERR_INVALID_HANDLE;
        if (References(m) > 1) {
            --m->RefCount;
            return 0;
        }
    }
    // The last reference: the message goes to the exchange with it.
    return MBM_MsgSend(hMessage, 0, hExchange);
}

QRV_HANDLE MBM_MsgClone(QRV_HANDLE hMessage, QRV_RESULT* pResult) {
    MBM_Message* m = nullptr;
    Hold held = MessageOf(hMessage, &m);
    auto* p = held.get<MBM_PoolExchange>();
    if (p == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    RTS_UI32 size = 0;
    MBM_Message* copy = ReceiveFromPool(p, nullptr, nullptr, &size);
    if (copy == nullptr) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    // The copy's size as checked for it, and no further than the original's range reaches.
    const RTS_UINTPTR reach = held.range().end - reinterpret_cast<RTS_UINTPTR>(hMessage);
    memcpy(DataOf(copy), hMessage, std::min<RTS_UINTPTR>(size, reach));
    qrvframe::SetResult(pResult, 0);
    return DataOf(copy);
}
