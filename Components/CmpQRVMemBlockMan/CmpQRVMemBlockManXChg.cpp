// Exchanges in pool mode and queue mode, and their messages.
#include "CmpQRVMemBlockManPrivate.h"

#include "CmpLogItf.h"

#include <algorithm>
#include <cstring>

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

MBM_Message* ReceiveFromPool(MBM_PoolExchange* p, RTS_UI32* pulCountLeft, QRV_RESULT* pResult) {
    MBM_Exchange* x = &p->Head;
    MBM_Message* m = nullptr;
    bool empty = false;
    {
        Locked guard(x->Lock);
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
    memset(DataOf(m), 0, p->MessageSize);
    PostEvent(x->EventOnReceive, x);
    if (empty) PostEvent(x->EventOnEmpty, x);
    qrvframe::SetResult(pResult, 0);
    return m;
}

MBM_Message* ReceiveFromQueue(MBM_QueueExchange* q, RTS_UI32* pulCountLeft) {
    MBM_Exchange* x = &q->Head;
    MBM_Message* m = nullptr;
    bool fifoEmptied = false;
    for (;;) {
        {
            Locked guard(x->Lock);
            m = nullptr;
            if (q->GroupMap != 0) {
                const RTS_UI32 g = LowBit(q->GroupMap);
                const RTS_UI32 priority = g * 8 + LowBit(q->PriorityMap[g]);
                MBM_Fifo* fifo = FifoOf(q, priority);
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
        // that; one deleted with force took the message's memory along, and the next one is tried.
        Hold owner = Live().UseAt(DataOf(m));
        if (owner.range().kind != kExchange && owner.range().kind != kExchangeChunk) continue;
        Locked guard(owner.get<MBM_Exchange>()->Lock);
        m->RefCount &= ~MBM_MSG_QUEUED;
        break;
    }
    if (fifoEmptied) PostEvent(x->EventOnEmpty, x);
    if (m != nullptr) PostEvent(x->EventOnReceive, x);
    return m;
}

bool PriorityAllowed(const MBM_QueueExchange* q, RTS_UI8 byPriority) {
    return byPriority == MBM_PRIORITY_URGENT || byPriority < q->Head.Priorities;
}

// Appends a message marked as queued to a priority's FIFO (urgent: the front of priority 0);
// the exchange's lock is taken.
void Enqueue(MBM_QueueExchange* q, MBM_Message* m, RTS_UI8 byPriority) {
    MBM_Exchange* x = &q->Head;
    const bool urgent = byPriority == MBM_PRIORITY_URGENT;
    const RTS_UI32 priority = urgent ? 0 : byPriority;
    {
        Locked guard(x->Lock);
        MBM_Fifo* fifo = FifoOf(q, priority);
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
    const RTS_UI32 stride = MessageStride(AsPool(x)->MessageSize);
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
    if (finish) owner.End(FinishExchange);
    return 0;
}

namespace {

// A pool exchange that ends may have messages waiting in queues of other exchanges: they leave
// those queues before its memory goes, or a queue would count them and hand out memory that is
// no message any more (or a message of the next exchange placed there). Only an ending by force
// or with the application's memory leaves messages out.
void LeaveQueues(MBM_Exchange* owner) {
    if (owner->Count == owner->Capacity) return;
    for (const auto& range : Live().Objects(kExchange)) {
        Hold held = Live().UseListed(range.object, kExchange);
        auto* x = held.get<MBM_Exchange>();
        if (x == nullptr || x == owner || x->Priorities == 0) continue;
        MBM_QueueExchange* q = AsQueue(x);
        bool emptied = false;
        {
            Locked guard(x->Lock);
            for (RTS_UI32 priority = 0; priority < x->Priorities; ++priority) {
                MBM_Fifo* fifo = FifoOf(q, priority);
                if (fifo->Head == nullptr) continue;
                MBM_Message* kept = nullptr;
                MBM_Message* tail = nullptr;
                for (MBM_Message* m = fifo->Head; m != nullptr;) {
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
        while (MBM_Message* m = ReceiveFromQueue(AsQueue(x), nullptr)) MBM_MsgRelease(DataOf(m));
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
    {
        Locked guard(x->Lock);
        if (p->DeletePending) return MBM_ERR_NO_MEMORY;
        if (RTS_UI64{x->Capacity} + ulMessages > 0xFFFFFFFFu) return MBM_ERR_NO_MEMORY;
    }
    const RTS_UI32 stride = MessageStride(p->MessageSize);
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
        m = ReceiveFromQueue(AsQueue(x), pulCountLeft);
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
    if (!PriorityAllowed(AsQueue(x), byPriority)) return MBM_ERR_PRIORITY;
    {
        // Marked under the owner's lock before any queue links it: of two sends of one message
        // one is refused.
        Locked guard(p->Head.Lock);
        if (References(m) == 0 || Queued(m)) return MBM_ERR_INVALID_HANDLE;
        m->RefCount |= MBM_MSG_QUEUED;
    }
    // The sender's reference passes to the exchange, and from it to the receiver.
    Enqueue(AsQueue(x), m, byPriority);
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
    MBM_Message* copy = ReceiveFromPool(p, nullptr, nullptr);
    if (copy == nullptr) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    memcpy(DataOf(copy), hMessage, p->MessageSize);
    qrvframe::SetResult(pResult, 0);
    return DataOf(copy);
}
