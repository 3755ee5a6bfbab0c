// CmpQRVSegBufferMan: the record pools, buffers, read positions and queues.
#include "CmpQRVSegBufferManItf.h"

#include "PalThread.h"
#include "QrvFrame.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

// Fixed-size records in chunks of 10 that stay until SBM_Exit; free records are zeroed when
// taken. Only the records of a pool are accepted as handles of its type.
template <typename T>
class Pool {
public:
    // Records come back last in, first out: the one given back most recently is the next one
    // taken. Only an empty free list makes the pool grow, so null means that the allocation of a
    // new chunk failed.
    T* Take() {
        if (free_.empty() && !Grow()) return nullptr;
        T* p = free_.back();
        free_.pop_back();
        memset(static_cast<void*>(p), 0, sizeof(T));
        return p;
    }
    void Give(T* p) { free_.push_back(p); }
    bool Owns(const void* p) const {
        const auto a = reinterpret_cast<RTS_UINTPTR>(p);
        for (const Chunk* c = chunks_; c != nullptr; c = c->next) {
            const auto begin = reinterpret_cast<RTS_UINTPTR>(&c->items[0]);
            if (a >= begin && a < begin + sizeof(c->items) && (a - begin) % sizeof(T) == 0) return true;
        }
        return false;
    }
    // Adds one chunk and puts its records on the free list. A failure at either allocation leaves
    // the pool as it was.
    bool Grow() {
        auto* c = static_cast<Chunk*>(SysMemAllocData(SBM_COMPONENT_NAME, sizeof(Chunk), nullptr));
        if (c == nullptr) return false;
        memset(static_cast<void*>(c), 0, sizeof(Chunk));
        try {
            // Reserved before the chunk is linked in: the pushes below then need no memory and
            // cannot throw with the chunk half added.
            free_.reserve(free_.size() + SBM_POOL_GROWTH);
        } catch (const std::bad_alloc&) {
            SysMemFreeData(SBM_COMPONENT_NAME, c);
            return false;
        }
        c->next = chunks_;
        chunks_ = c;
        // Pushed from last to first, because Take pops from the back: items[0] of the new chunk is
        // handed out first.
        for (RTS_UI32 i = SBM_POOL_GROWTH; i > 0; --i) free_.push_back(&c->items[i - 1]);
        return true;
    }
    // True from the first Grow until Free, whether or not a record is in use.
    bool Created() const { return chunks_ != nullptr; }
    // Records live inside the chunks, so those still in use vanish too. Pointers to them must be
    // dropped under the same lock, as SBM_Exit does with the two maps.
    void Free() {
        while (chunks_ != nullptr) {
            Chunk* next = chunks_->next;
            SysMemFreeData(SBM_COMPONENT_NAME, chunks_);
            chunks_ = next;
        }
        free_.clear();
        free_.shrink_to_fit();
    }

private:
    struct Chunk {
        Chunk* next;
        T items[SBM_POOL_GROWTH];
    };
    Chunk* chunks_ = nullptr;
    std::vector<T*> free_;
};

// One lock over the pools, every reference count and every queue. Counted: a task ended by force
// inside a call (its stop timed out) ends as it leaves the lock, never with the lock taken or a
// pool, map or count half changed.
using StateLock = pal::CountedLock<std::recursive_mutex>;
struct State {
    // Recursive because calls nest under it: EnsurePools calls SBM_Init, which calls SBM_Exit on
    // failure, and SBM_DeleteQueue calls SBM_DeleteBuffer.
    StateLock lock;
    // Handles are serial numbers that never repeat (the kind in the low bits), never the record's
    // address: a record is taken again at once after a delete, and an old handle must not reach
    // the buffer or queue made in it. Both directions, for the live records only.
    RTS_UINTPTR nextSerial = 1;
    std::unordered_map<RTS_UINTPTR, void*> records;
    std::unordered_map<const void*, RTS_UINTPTR> handles;
    Pool<SBM_Queue> queues;
    Pool<SBM_Segment> segments;
    Pool<SBM_Link> links;
    Pool<SBM_Buffer> buffers;
    Pool<SBM_Block> blocks;
};
// The state is built at the first call, so it does not depend on the order in which static objects
// of the program are constructed.
State& S() {
    static State state;
    return state;
}
using Guard = std::lock_guard<StateLock>;

// Largest size of a buffer, 2^31 - 1. A block stores the SBM_USER_MEMORY flag in the same word as
// its size, so a size must not grow without limit; chaining keeps to the same bound.
constexpr RTS_UI32 kMaxSize = 0x7FFFFFFFu;

// Creates the pools on first use, also after an SBM_Exit. The lock is released again on return, so
// callers take it themselves for their own work.
bool EnsurePools() {
    Guard guard(S().lock);
    return S().buffers.Created() || SBM_Init() == 0;
}

// The low two bits of a handle hold the kind, the rest the serial number. Both kinds are nonzero,
// so no handle is ever null.
constexpr RTS_UINTPTR kKindBits = 2;
constexpr RTS_UINTPTR kBufferKind = 1;
constexpr RTS_UINTPTR kQueueKind = 2;

// Lock held: a new handle for a record that has none; null when memory runs out.
QRV_HANDLE Publish(void* record, RTS_UINTPTR kind) {
    State& s = S();
    // Serial 1 for a buffer gives (1 << 2) | 1 = 5; serial 2 for a queue gives (2 << 2) | 2 = 10.
    const RTS_UINTPTR handle = (s.nextSerial << kKindBits) | kind;
    try {
        s.records.emplace(handle, record);
        try {
            s.handles.emplace(record, handle);
        } catch (const std::bad_alloc&) {
            // Undoes the first insert, so that both maps hold the same pairs even when memory runs
            // out between the two.
            s.records.erase(handle);
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Counted up only after both inserts worked. RecordOf relies on this: a serial from 1 up to
    // nextSerial - 1 has been handed out.
    ++s.nextSerial;
    return reinterpret_cast<QRV_HANDLE>(handle);
}

// Lock held: the handle of a live record.
QRV_HANDLE HandleOf(const void* record) {
    // A null record is in no map entry and gives null; SBM_DequeueBuffer uses that for an empty
    // queue.
    const auto found = S().handles.find(record);
    return found != S().handles.end() ? reinterpret_cast<QRV_HANDLE>(found->second) : nullptr;
}

// Lock held: the record's handle names nothing from now on.
void Unpublish(const void* record) {
    const auto found = S().handles.find(record);
    // Having no handle is normal here: Destroy also runs on buffers that were built but never
    // handed out, such as a slice that failed halfway.
    if (found == S().handles.end()) return;
    // The handle is read out of the entry in handles, so that entry has to be erased second.
    S().records.erase(found->second);
    S().handles.erase(found);
}

// Lock held: the record of a live handle of that kind; null otherwise, with *pGone set when the
// handle was one of that kind that is deleted now.
void* RecordOf(QRV_HANDLE h, RTS_UINTPTR kind, bool* pGone) {
    const auto value = reinterpret_cast<RTS_UINTPTR>(h);
    if (pGone != nullptr) *pGone = false;
    // The kind is checked before the lookup, so a queue handle passed as a buffer is refused: 10 &
    // 3 is 2, not 1. A null handle has kind 0 and fails here too.
    if ((value & ((RTS_UINTPTR{1} << kKindBits) - 1)) != kind) return nullptr;
    const auto found = S().records.find(value);
    if (found != S().records.end()) return found->second;
    // With nextSerial at 3, buffer handle 5 (serial 1) missing from the map counts as deleted,
    // while 13 (serial 3) has not been handed out yet and is just invalid.
    if (pGone != nullptr) *pGone = (value >> kKindBits) != 0 && (value >> kKindBits) < S().nextSerial;
    return nullptr;
}

// The buffer record of a live handle, or null. Lock held.
SBM_Buffer* BufferOf(QRV_HANDLE h, bool* pDeleted = nullptr) {
    return static_cast<SBM_Buffer*>(RecordOf(h, kBufferKind, pDeleted));
}
// Deleted and foreign handles both give null; the queue calls answer either with
// SBM_ERR_PARAMETER.
SBM_Queue* QueueOf(QRV_HANDLE h) {
    auto* q = static_cast<SBM_Queue*>(RecordOf(h, kQueueKind, nullptr));
    return q != nullptr && q->InUse ? q : nullptr;
}

// Lock held: drops a link, its segment when that was the last link, the segment's block when
// that was the last segment (its data unless it is the caller's).
void ReleaseLink(SBM_Link* link) {
    // Two counts stack up: a segment counts the links that use it, a block counts the segments cut
    // from it. Data shared by several buffers therefore stays until the last of them is destroyed.
    SBM_Segment* seg = link->Segment;
    if (seg != nullptr && --seg->RefCount == 0) {
        SBM_Block* block = seg->Block;
        if (block != nullptr && --block->RefCount == 0) {
            // The flag sits in Length beside the size. Memory that belongs to the caller is left
            // alone; only the block record goes back to the pool.
            if ((block->Length & SBM_USER_MEMORY) == 0 && block->Data != nullptr) {
                SysMemFreeData(SBM_COMPONENT_NAME, block->Data);
            }
            S().blocks.Give(block);
        }
        S().segments.Give(seg);
    }
    S().links.Give(link);
}

// Lock held: releases the chain and gives the record back.
void Destroy(SBM_Buffer* b) {
    // Reference count and queue are not looked at here. A buffer that may stand in a queue must go
    // through Unqueue first, or its neighbours would keep pointing at a pooled record.
    for (SBM_Link* l = b->FirstLink; l != nullptr;) {
        SBM_Link* next = l->Next;
        ReleaseLink(l);
        l = next;
    }
    Unpublish(b);  // a later call through its handle answers 6130
    memset(static_cast<void*>(b), 0, sizeof(*b));
    S().buffers.Give(b);
}

// Lock held: appends a link over seg's [rel, rel + take) to the buffer's chain.
QRV_RESULT AppendRange(SBM_Buffer* b, SBM_Segment* seg, RTS_UI32 rel, RTS_UI32 take) {
    // No data is copied. A whole segment is shared by raising its count; a part gets a segment of
    // its own over the same block. For a segment at Offset 4 with Length 10, rel 3 and take 5 give
    // a new one at Offset 7 with Length 5. The buffer's Size is left to the caller.
    SBM_Link* link = S().links.Take();
    if (link == nullptr) return SBM_ERR_NO_MEMORY;
    if (rel == 0 && take == seg->Length) {
        if (seg->RefCount <= 0) {
            S().links.Give(link);
            return SBM_ERR_REFCOUNT;
        }
        ++seg->RefCount;
        link->Segment = seg;
    } else {
        // The new segment will hold a reference to the block, so the block must still have at
        // least one holder.
        if (seg->Block->RefCount <= 0) {
            S().links.Give(link);
            return SBM_ERR_REFCOUNT;
        }
        SBM_Segment* part = S().segments.Take();
        if (part == nullptr) {
            S().links.Give(link);
            return SBM_ERR_NO_MEMORY;
        }
        *part = SBM_Segment{1, take, seg->Block, seg->Offset + rel};
        ++seg->Block->RefCount;
        link->Segment = part;
    }
    // Linked in last, so each failure above leaves the chain untouched. Next is already null
    // because Take zeroes the record.
    if (b->LastLink != nullptr) b->LastLink->Next = link;
    else b->FirstLink = link;
    b->LastLink = link;
    return 0;
}

// Lock held: a new buffer over [offset, offset + size) of a live source.
SBM_Buffer* Slice(SBM_Buffer* src, RTS_UI32 offset, RTS_UI32 size, QRV_RESULT* pResult) {
    // An offset equal to Size is allowed and gives an empty buffer without links. The check also
    // keeps the subtraction below from wrapping.
    if (offset > src->Size) return qrvframe::Fail(pResult, SBM_ERR_PARAMETER);
    // A size past the end is cut, not refused: 80 bytes from offset 60 of a 100-byte buffer give
    // 40.
    size = std::min(size, src->Size - offset);
    SBM_Buffer* b = S().buffers.Take();
    if (b == nullptr) return qrvframe::Fail(pResult, SBM_ERR_NO_MEMORY);
    b->RefCount = 1;
    b->Size = size;
    RTS_UI32 rel = offset;
    RTS_UI32 remaining = size;
    // With segments of 10 and 20 bytes, offset 8 and size 10, the first segment gives its last 2
    // bytes and the second its first 8.
    for (SBM_Link* l = src->FirstLink; l != nullptr && remaining > 0; l = l->Next) {
        SBM_Segment* seg = l->Segment;
        // Skips segments that lie wholly before the offset. Empty segments are skipped too, since
        // rel is then at least their length of 0.
        if (rel >= seg->Length) {
            rel -= seg->Length;
            continue;
        }
        const RTS_UI32 take = std::min(seg->Length - rel, remaining);
        if (const QRV_RESULT r = AppendRange(b, seg, rel, take); r != 0) {
            // Releases the links appended so far, which also takes back the counts they raised.
            Destroy(b);
            return qrvframe::Fail(pResult, r);
        }
        remaining -= take;
        // Only the first segment used starts in the middle; those after it are read from their
        // beginning.
        rel = 0;
    }
    b->CurrentLink = b->FirstLink;
    qrvframe::SetResult(pResult, 0);
    return b;
}

// Lock held: hands a new buffer out under a new handle; null (the buffer gone) when memory runs out.
QRV_HANDLE HandOut(SBM_Buffer* b, QRV_RESULT* pResult) {
    // Slice has already stored its error code, so a null passes through without overwriting it.
    // That is why callers can nest the two calls.
    if (b == nullptr) return nullptr;
    QRV_HANDLE h = Publish(b, kBufferKind);
    if (h == nullptr) {
        Destroy(b);
        return qrvframe::Fail(pResult, SBM_ERR_NO_MEMORY);
    }
    return h;
}

// Lock held: the buffer of a handle that is not deleted, else null with the code.
SBM_Buffer* LiveBuffer(QRV_HANDLE h, QRV_RESULT* pCode) {
    // A handle already deleted gives SBM_ERR_REFCOUNT, one that was never valid SBM_ERR_PARAMETER.
    // On success *pCode is not written.
    bool deleted = false;
    SBM_Buffer* b = BufferOf(h, &deleted);
    if (b == nullptr) {
        *pCode = deleted ? SBM_ERR_REFCOUNT : SBM_ERR_PARAMETER;
        return nullptr;
    }
    if (b->RefCount <= 0) {
        *pCode = SBM_ERR_REFCOUNT;
        return nullptr;
    }
    return b;
}

// Lock held: takes the oldest buffer out of the queue.
SBM_Buffer* PopOldest(SBM_Queue* q) {
    // Tail is the oldest buffer and Head the newest; QueueNewer leads from Tail towards Head. The
    // reference count does not change.
    SBM_Buffer* b = q->Tail;
    if (b == nullptr) return nullptr;
    q->Tail = b->QueueNewer;
    if (q->Tail != nullptr) q->Tail->QueueOlder = nullptr;
    else q->Head = nullptr;
    b->QueueNewer = b->QueueOlder = nullptr;
    // Cleared so that SBM_EnqueueBuffer accepts the buffer again.
    b->Queue = nullptr;
    --q->Count;
    return b;
}

// Lock held: takes a buffer out of whichever place of its queue it stands in.
void Unqueue(SBM_Buffer* b) {
    // In a queue A, B, C from oldest to newest, removing B makes C the newer neighbour of A and A
    // the older one of C. At either end Tail or Head moves instead.
    SBM_Queue* q = b->Queue;
    if (q == nullptr) return;
    if (b->QueueOlder != nullptr) b->QueueOlder->QueueNewer = b->QueueNewer;
    else q->Tail = b->QueueNewer;
    if (b->QueueNewer != nullptr) b->QueueNewer->QueueOlder = b->QueueOlder;
    else q->Head = b->QueueOlder;
    b->QueueNewer = b->QueueOlder = nullptr;
    b->Queue = nullptr;
    --q->Count;
}

}  // namespace

QRV_RESULT SBM_Init() {
    Guard guard(S().lock);
    State& s = S();
    // The buffer pool stands for all five: a failed start frees every pool again, so it is never
    // left created alone.
    if (s.buffers.Created()) return 0;
    if (!s.queues.Grow() || !s.segments.Grow() || !s.links.Grow() || !s.buffers.Grow() || !s.blocks.Grow()) {
        SBM_Exit();
        return SBM_ERR_NO_MEMORY;
    }
    return 0;
}

// Frees the pools without asking for reference counts. The maps are emptied under the same lock,
// otherwise old handles would lead into freed chunks.
QRV_RESULT SBM_Exit() {
    Guard guard(S().lock);
    State& s = S();
    s.queues.Free();
    s.segments.Free();
    s.links.Free();
    s.buffers.Free();
    s.blocks.Free();
    // Every handle names nothing now; the serials go on (no handle comes back).
    s.records.clear();
    s.handles.clear();
    return 0;
}

QRV_HANDLE SBM_CreateBuffer(RTS_UI32 size, const void* pData, RTS_BOOL bUserMemory, QRV_RESULT* pResult) {
    // With bUserMemory the buffer refers to the caller's memory directly. That memory must stay
    // valid as long as this buffer or one sliced or chained from it is in use.
    if ((bUserMemory && pData == nullptr) || size > kMaxSize) return qrvframe::Fail(pResult, SBM_ERR_PARAMETER);
    if (!EnsurePools()) return qrvframe::Fail(pResult, SBM_ERR_NO_MEMORY);
    RTS_UI8* data = nullptr;
    if (!bUserMemory) {
        // Allocated and filled before the lock is taken, so a large copy does not hold up other
        // tasks.
        data = static_cast<RTS_UI8*>(SysMemAllocData(SBM_COMPONENT_NAME, size, nullptr));
        if (data == nullptr) return qrvframe::Fail(pResult, SBM_ERR_NO_MEMORY);
        if (pData != nullptr) memcpy(data, pData, size);
        else memset(data, 0, size);
    }
    Guard guard(S().lock);
    SBM_Buffer* b = S().buffers.Take();
    SBM_Link* link = S().links.Take();
    SBM_Segment* seg = S().segments.Take();
    SBM_Block* block = S().blocks.Take();
    // All four records are needed. If one is missing, the others and the data go back, so a
    // failure leaves nothing taken.
    if (b == nullptr || link == nullptr || seg == nullptr || block == nullptr) {
        if (b != nullptr) S().buffers.Give(b);
        if (link != nullptr) S().links.Give(link);
        if (seg != nullptr) S().segments.Give(seg);
        if (block != nullptr) S().blocks.Give(block);
        if (data != nullptr) SysMemFreeData(SBM_COMPONENT_NAME, data);
        return qrvframe::Fail(pResult, SBM_ERR_NO_MEMORY);
    }
    if (bUserMemory) *block = SBM_Block{1, size | SBM_USER_MEMORY, static_cast<RTS_UI8*>(const_cast<void*>(pData))};
    else *block = SBM_Block{1, size, data};
    *seg = SBM_Segment{1, size, block, 0};
    *link = SBM_Link{seg, nullptr};
    *b = SBM_Buffer{size, link, link, nullptr, nullptr, link, 0, 1, nullptr};
    // Set before HandOut, which replaces it with an error if no handle can be made.
    qrvframe::SetResult(pResult, 0);
    return HandOut(b, pResult);
}

RTS_UI32 SBM_GetBufferSize(QRV_HANDLE hBuffer, QRV_RESULT* pResult) {
    // A null handle counts as an empty buffer here: size 0 with result 0, not an error.
    if (hBuffer == nullptr) return qrvframe::FailWith<RTS_UI32>(pResult, 0, 0);
    Guard guard(S().lock);
    QRV_RESULT code = 0;
    SBM_Buffer* b = LiveBuffer(hBuffer, &code);
    if (b == nullptr) return qrvframe::FailWith<RTS_UI32>(pResult, code, 0);
    qrvframe::SetResult(pResult, 0);
    return b->Size;
}

// Copies across segment borders into one flat destination. The number of bytes copied is not
// reported; callers get only the result code.
QRV_RESULT SBM_CopyBufferData(QRV_HANDLE hBuffer, RTS_UI32 offset, RTS_UI32 size, void* pDest, RTS_UI32 destSize) {
    if (hBuffer == nullptr || pDest == nullptr || destSize == 0 || size > destSize) return SBM_ERR_PARAMETER;
    Guard guard(S().lock);
    QRV_RESULT code = 0;
    SBM_Buffer* b = LiveBuffer(hBuffer, &code);
    if (b == nullptr) return code;
    // The size is first cut to the whole buffer, then has to fit behind the offset. For a 10-byte
    // buffer, a request of 50 copies 10 at offset 0 but is refused at offset 4, where only 6
    // remain.
    size = std::min(size, b->Size);
    if (offset > b->Size || size > b->Size - offset) return SBM_ERR_PARAMETER;
    auto* out = static_cast<RTS_UI8*>(pDest);
    RTS_UI32 rel = offset;
    for (SBM_Link* l = b->FirstLink; l != nullptr && size > 0; l = l->Next) {
        const SBM_Segment* seg = l->Segment;
        if (rel >= seg->Length) {
            rel -= seg->Length;
            continue;
        }
        const RTS_UI32 n = std::min(seg->Length - rel, size);
        memcpy(out, seg->Block->Data + seg->Offset + rel, n);
        out += n;
        size -= n;
        rel = 0;
    }
    return 0;
}

// The slice shares the data of its source: a write through one shows in the other. It holds its
// own counts, so it outlives the deletion of the source.
QRV_HANDLE SBM_SliceBuffer(QRV_HANDLE hBuffer, RTS_UI32 offset, RTS_UI32 size, QRV_RESULT* pResult) {
    if (hBuffer == nullptr || !EnsurePools()) return qrvframe::Fail(pResult, SBM_ERR_PARAMETER);
    Guard guard(S().lock);
    QRV_RESULT code = 0;
    SBM_Buffer* src = LiveBuffer(hBuffer, &code);
    if (src == nullptr) return qrvframe::Fail(pResult, code);
    return HandOut(Slice(src, offset, size, pResult), pResult);
}

// Builds a third buffer and leaves both sources as they are. The two handles may be the same,
// since each source is sliced separately.
QRV_HANDLE SBM_ChainBuffer(QRV_HANDLE hBuffer1, QRV_HANDLE hBuffer2, QRV_RESULT* pResult) {
    if (hBuffer1 == nullptr || hBuffer2 == nullptr || !EnsurePools()) {
        return qrvframe::Fail(pResult, SBM_ERR_PARAMETER);
    }
    Guard guard(S().lock);
    QRV_RESULT code = 0;
    SBM_Buffer* first = LiveBuffer(hBuffer1, &code);
    // If the first handle fails, second becomes null as well and code still holds the error of the
    // first.
    SBM_Buffer* second = first != nullptr ? LiveBuffer(hBuffer2, &code) : nullptr;
    if (second == nullptr) return qrvframe::Fail(pResult, code);
    // Written as a subtraction so that the sum of the two sizes cannot overflow.
    if (first->Size > kMaxSize - second->Size) return qrvframe::Fail(pResult, SBM_ERR_PARAMETER);
    // Full slices give the result its own links over the shared segments. The links of the sources
    // cannot be reused, because a link has only one Next.
    SBM_Buffer* a = Slice(first, 0, first->Size, pResult);
    if (a == nullptr) return nullptr;
    SBM_Buffer* b = Slice(second, 0, second->Size, pResult);
    if (b == nullptr) {
        Destroy(a);
        return nullptr;
    }
    if (b->FirstLink != nullptr) {
        if (a->LastLink != nullptr) a->LastLink->Next = b->FirstLink;
        else a->FirstLink = b->FirstLink;
        a->LastLink = b->LastLink;
        a->Size += b->Size;
        // The links belong to a now. Without this, Destroy(b) would release them while a still
        // uses them.
        b->FirstLink = b->LastLink = nullptr;
    }
    Destroy(b);
    // Needed when the first buffer was empty: its position was null and has to point to the links
    // just moved over.
    a->CurrentLink = a->FirstLink;
    a->CurrentOffset = 0;
    qrvframe::SetResult(pResult, 0);
    return HandOut(a, pResult);
}

QRV_RESULT SBM_MoveToBufferOffset(QRV_HANDLE hBuffer, RTS_UI32 offset) {
    Guard guard(S().lock);
    QRV_RESULT code = 0;
    SBM_Buffer* b = LiveBuffer(hBuffer, &code);
    if (b == nullptr) return code;
    if (offset > b->Size) return SBM_ERR_PARAMETER;
    // With segments of 10 and 20 bytes, offset 14 ends in the second one with CurrentOffset 4. An
    // offset equal to Size matches no segment and leaves the position where it was.
    for (SBM_Link* l = b->FirstLink; l != nullptr; l = l->Next) {
        if (offset < l->Segment->Length) {
            b->CurrentLink = l;
            b->CurrentOffset = offset;
            break;
        }
        offset -= l->Segment->Length;
    }
    return 0;
}

// Gives the data at the read position without moving it. To read a whole buffer, alternate this
// with SBM_MoveToNextSegment until that returns SBM_ERR_END_OF_BUFFER. The pointer is used after
// the lock is released, so the caller must keep its reference to the buffer meanwhile.
void* SBM_GetSegmentDataPointer(QRV_HANDLE hBuffer, RTS_UI32* pSize, RTS_BOOL* pUserMemory, QRV_RESULT* pResult) {
    if (pSize == nullptr || pUserMemory == nullptr) return qrvframe::Fail(pResult, SBM_ERR_PARAMETER);
    Guard guard(S().lock);
    QRV_RESULT code = 0;
    SBM_Buffer* b = LiveBuffer(hBuffer, &code);
    if (b == nullptr) return qrvframe::Fail(pResult, code);
    if (b->CurrentLink == nullptr) {
        b->CurrentLink = b->FirstLink;
        b->CurrentOffset = 0;
    }
    qrvframe::SetResult(pResult, 0);
    // Still null means a buffer without links, such as an empty slice: null and size 0 with result
    // 0, which tells it apart from a failure.
    if (b->CurrentLink == nullptr) {
        *pSize = 0;
        *pUserMemory = 0;
        return nullptr;
    }
    // The size is what is left of this segment, not of the buffer. At Offset 4, Length 10 and
    // CurrentOffset 3 it is 7, and the pointer is 7 bytes into the block.
    const SBM_Segment* seg = b->CurrentLink->Segment;
    *pSize = seg->Length - b->CurrentOffset;
    *pUserMemory = (seg->Block->Length & SBM_USER_MEMORY) != 0 ? 1 : 0;
    return seg->Block->Data + seg->Offset + b->CurrentOffset;
}

QRV_RESULT SBM_MoveToNextSegment(QRV_HANDLE hBuffer) {
    Guard guard(S().lock);
    QRV_RESULT code = 0;
    SBM_Buffer* b = LiveBuffer(hBuffer, &code);
    if (b == nullptr) return code;
    SBM_Link* next = b->CurrentLink != nullptr ? b->CurrentLink->Next : nullptr;
    // The next segment is read from its start, even if the position was in the middle of the
    // current one.
    b->CurrentOffset = 0;
    if (next == nullptr) {
        b->CurrentLink = b->FirstLink;  // wrapped: back at the start
        return SBM_ERR_END_OF_BUFFER;
    }
    b->CurrentLink = next;
    return 0;
}

QRV_RESULT SBM_DeleteBuffer(QRV_HANDLE hBuffer) {
    Guard guard(S().lock);
    bool deleted = false;
    SBM_Buffer* b = BufferOf(hBuffer, &deleted);
    if (b == nullptr) return deleted ? SBM_ERR_REFCOUNT : SBM_ERR_PARAMETER;
    if (b->RefCount <= 0) return SBM_ERR_REFCOUNT;
    // While other holders remain, the handle stays valid and the buffer keeps its place in a
    // queue.
    if (--b->RefCount > 0) return 0;
    // The last holder: a queue it still stands in lets go of it first.
    Unqueue(b);
    Destroy(b);
    return 0;
}

// Each successful call needs one more SBM_DeleteBuffer. Unlike most buffer calls, a deleted handle
// gives SBM_ERR_PARAMETER here.
QRV_RESULT SBM_BufferAddRef(QRV_HANDLE hBuffer) {
    Guard guard(S().lock);
    SBM_Buffer* b = BufferOf(hBuffer);
    if (b == nullptr || b->RefCount <= 0) return SBM_ERR_PARAMETER;
    ++b->RefCount;
    return 0;
}

QRV_HANDLE SBM_CreateQueue(QRV_RESULT* pResult) {
    if (!EnsurePools()) return qrvframe::Fail(pResult, SBM_ERR_NO_MEMORY);
    Guard guard(S().lock);
    SBM_Queue* q = S().queues.Take();
    if (q == nullptr) return qrvframe::Fail(pResult, SBM_ERR_NO_MEMORY);
    // QueueOf refuses a record without this mark. The rest of an empty queue, null ends and Count
    // 0, comes from the zeroing in Take.
    q->InUse = true;
    QRV_HANDLE h = Publish(q, kQueueKind);
    if (h == nullptr) {
        q->InUse = false;
        S().queues.Give(q);
        return qrvframe::Fail(pResult, SBM_ERR_NO_MEMORY);
    }
    qrvframe::SetResult(pResult, 0);
    return h;
}

RTS_UI32 SBM_GetQueueLength(QRV_HANDLE hQueue, QRV_RESULT* pResult) {
    Guard guard(S().lock);
    SBM_Queue* q = QueueOf(hQueue);
    if (q == nullptr) return qrvframe::FailWith<RTS_UI32>(pResult, SBM_ERR_PARAMETER, 0);
    qrvframe::SetResult(pResult, 0);
    return q->Count;
}

QRV_RESULT SBM_EnqueueBuffer(QRV_HANDLE hQueue, QRV_HANDLE hBuffer) {
    Guard guard(S().lock);
    SBM_Queue* q = QueueOf(hQueue);
    SBM_Buffer* b = BufferOf(hBuffer);
    // The queue pointers are part of the buffer record, so a buffer can stand in one queue at a
    // time.
    if (q == nullptr || b == nullptr || b->RefCount <= 0 || b->Queue != nullptr) return SBM_ERR_PARAMETER;
    // Joins at Head as the newest. The reference count is not raised: if the last holder deletes
    // the buffer, it leaves the queue by itself.
    b->QueueOlder = q->Head;
    b->QueueNewer = nullptr;
    if (q->Head != nullptr) q->Head->QueueNewer = b;
    else q->Tail = b;
    q->Head = b;
    b->Queue = q;
    ++q->Count;
    return 0;
}

QRV_HANDLE SBM_DequeueBuffer(QRV_HANDLE hQueue, QRV_RESULT* pResult) {
    Guard guard(S().lock);
    SBM_Queue* q = QueueOf(hQueue);
    if (q == nullptr) return qrvframe::Fail(pResult, SBM_ERR_PARAMETER);
    // An empty queue is not an error: the result is 0 and the handle null.
    qrvframe::SetResult(pResult, 0);
    return HandleOf(PopOldest(q));
}

// Drops one reference of each buffer still queued. Those with further holders live on outside a
// queue, the others are destroyed. The pop has already cleared Queue, so the Unqueue in
// SBM_DeleteBuffer finds nothing to do.
QRV_RESULT SBM_DeleteQueue(QRV_HANDLE hQueue) {
    Guard guard(S().lock);
    SBM_Queue* q = QueueOf(hQueue);
    if (q == nullptr) return SBM_ERR_PARAMETER;
    while (SBM_Buffer* b = PopOldest(q)) SBM_DeleteBuffer(HandleOf(b));
    // The handle has to go before the record returns to the pool, or it would reach the next queue
    // made in that record.
    Unpublish(q);
    q->InUse = false;
    S().queues.Give(q);
    return 0;
}

RTS_UI16 SBM_GetSupplierVersion(RTS_BOOL) { return SBM_SUPPLIER_VERSION; }

// ---------------------------------------------------------------------------------------------

QRV_IEC_WRAPPER(sbm_createbuffer, SBM_CreateBuffer(p->Size, p->pData, p->bUserMemory, p->pResult))
QRV_IEC_WRAPPER(sbm_getbuffersize, SBM_GetBufferSize(p->hBuffer, p->pResult))
QRV_IEC_WRAPPER(sbm_copybufferdata, SBM_CopyBufferData(p->hBuffer, p->Offset, p->Size, p->pDest, p->DestSize))
QRV_IEC_WRAPPER(sbm_chainbuffer, SBM_ChainBuffer(p->hBuffer1, p->hBuffer2, p->pResult))
QRV_IEC_WRAPPER(sbm_slicebuffer, SBM_SliceBuffer(p->hBuffer, p->Offset, p->Size, p->pResult))
QRV_IEC_WRAPPER(sbm_movetobufferoffset, SBM_MoveToBufferOffset(p->hBuffer, p->Offset))
// The IEC BOOL is one byte.
extern "C" void sbm_getsegmentdatapointer(sbm_getsegmentdatapointer_struct* p) {
    if (p == nullptr) return;
    RTS_BOOL user = 0;
    // The flag goes through a local RTS_BOOL, as the caller has room for one byte only. A null
    // pUserMemory is passed on as null, so the call still answers SBM_ERR_PARAMETER.
    p->Result = SBM_GetSegmentDataPointer(p->hBuffer, p->pSize, p->pUserMemory != nullptr ? &user : nullptr, p->pResult);
    // Written after a failure too; user is then still 0, so the caller reads false.
    if (p->pUserMemory != nullptr) *p->pUserMemory = qrvframe::IecBool(user != 0);
}
QRV_IEC_WRAPPER(sbm_movetonextsegment, SBM_MoveToNextSegment(p->hObject))
QRV_IEC_WRAPPER(sbm_deletebuffer, SBM_DeleteBuffer(p->hObject))
QRV_IEC_WRAPPER(sbm_bufferaddref, SBM_BufferAddRef(p->hObject))
QRV_IEC_WRAPPER(sbm_createqueue, SBM_CreateQueue(p->pResult))
QRV_IEC_WRAPPER(sbm_getqueuelength, SBM_GetQueueLength(p->hQueue, p->pResult))
QRV_IEC_WRAPPER(sbm_enqueuebuffer, SBM_EnqueueBuffer(p->hQueue, p->hBuffer))
QRV_IEC_WRAPPER(sbm_dequeuebuffer, SBM_DequeueBuffer(p->hObject, p->pResult))
QRV_IEC_WRAPPER(sbm_deletequeue, SBM_DeleteQueue(p->hObject))
QRV_IEC_SUPPLIER_VERSION(sbm_getsupplierversion, SBM_GetSupplierVersion)

namespace {

#define SBM_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersion_0500)
// Exports the lower-case wrappers, which take a single parameter struct; a new wrapper needs a row
// here. RTS_EXPORT_END must stay last.
const ApiExportRow s_iecTable[] = {
    SBM_IEC_ROW(sbm_createbuffer),      SBM_IEC_ROW(sbm_getbuffersize),         SBM_IEC_ROW(sbm_copybufferdata),
    SBM_IEC_ROW(sbm_chainbuffer),       SBM_IEC_ROW(sbm_slicebuffer),           SBM_IEC_ROW(sbm_movetobufferoffset),
    SBM_IEC_ROW(sbm_getsegmentdatapointer), SBM_IEC_ROW(sbm_movetonextsegment), SBM_IEC_ROW(sbm_deletebuffer),
    SBM_IEC_ROW(sbm_bufferaddref),      SBM_IEC_ROW(sbm_createqueue),           SBM_IEC_ROW(sbm_getqueuelength),
    SBM_IEC_ROW(sbm_enqueuebuffer),     SBM_IEC_ROW(sbm_dequeuebuffer),         SBM_IEC_ROW(sbm_deletequeue),
    SBM_IEC_ROW(sbm_getsupplierversion),
    RTS_EXPORT_END,
};
#undef SBM_IEC_ROW

#define SBM_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
// Exports the SBM_ functions themselves under version 0. SBM_Init and SBM_Exit appear only here,
// as they have no IEC wrapper.
const ApiExportRow s_nativeTable[] = {
    SBM_NATIVE_ROW(SBM_Init),           SBM_NATIVE_ROW(SBM_Exit),             SBM_NATIVE_ROW(SBM_CreateBuffer),
    SBM_NATIVE_ROW(SBM_GetBufferSize),  SBM_NATIVE_ROW(SBM_CopyBufferData),   SBM_NATIVE_ROW(SBM_ChainBuffer),
    SBM_NATIVE_ROW(SBM_SliceBuffer),    SBM_NATIVE_ROW(SBM_MoveToBufferOffset), SBM_NATIVE_ROW(SBM_GetSegmentDataPointer),
    SBM_NATIVE_ROW(SBM_MoveToNextSegment), SBM_NATIVE_ROW(SBM_DeleteBuffer),  SBM_NATIVE_ROW(SBM_BufferAddRef),
    SBM_NATIVE_ROW(SBM_CreateQueue),    SBM_NATIVE_ROW(SBM_GetQueueLength),   SBM_NATIVE_ROW(SBM_EnqueueBuffer),
    SBM_NATIVE_ROW(SBM_DequeueBuffer),  SBM_NATIVE_ROW(SBM_DeleteQueue),      SBM_NATIVE_ROW(SBM_GetSupplierVersion),
    RTS_EXPORT_END,
};
#undef SBM_NATIVE_ROW

// Only CH_EXIT3 needs work, freeing the pools. No hook creates them, since EnsurePools does so on
// first use.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_EXIT3) SBM_Exit();
    return ERR_OK;
}

}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVSegBufferMan, CMPID_CmpQRVSegBufferMan, s_iecTable, s_nativeTable, HookFunction)
