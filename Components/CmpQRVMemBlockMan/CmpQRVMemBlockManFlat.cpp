// Flat tables and ready lists.
#include "CmpQRVMemBlockManPrivate.h"

#include <cstring>

using namespace mbm;

namespace {

// --- flat tables ---------------------------------------------------------------------------------

RTS_UI64 FlatSize(RTS_UI32 n) { return offsetof(MBM_Flat, Entry) + RTS_UI64{n} * sizeof(MBM_FlatEntry); }
// The count shares its word with the heap flag in bit 31, so it is masked before use: 0x80000010
// on a heap table means 16 entries.
RTS_UI32 EntriesOf(const MBM_Flat* f) { return f->Entries & ~MBM_HEAP_FLAG; }
// Entry is declared with one element, so the address is worked out from its offset instead of
// indexing past the declared array. Nothing is range-checked here; callers bound i first.
MBM_FlatEntry* EntryAt(MBM_Flat* f, RTS_UI32 i) {
    return reinterpret_cast<MBM_FlatEntry*>(reinterpret_cast<RTS_UI8*>(f) + offsetof(MBM_Flat, Entry)) + i;
}
// Direct mode when every id of the range has its own entry (the range counted in 64 bits: 0 to
// 0xFFFFFFFF holds 2^32 ids).
bool IsDirect(const MBM_Flat* f) { return RTS_UI64{EntriesOf(f)} >= RTS_UI64{f->Hi} - f->Lo + 1; }
// The mode follows from Lo, Hi and Entries, which BuildFlat sets once, so calls on a table whose
// header stands as built agree on one of the two locks and exclude each other.
RTS_HANDLE LockOf(const MBM_Flat* f) { return IsDirect(f) ? f->DirectLock : f->SearchLock; }

// Callers test the pointer from get before touching the table. The Hold has to stay in scope as
// long as the table is used, including the event posted after the lock is given back.
Hold UseFlat(QRV_HANDLE h) { return Live().Use(h, kFlat); }

// A table's header as read once under its lock. A table in caller memory can be written over by
// the caller's code at any time: every index below is bounded by this copy and by the entries
// the table's memory was made for, never by a second read of the header.
struct Shape {
    RTS_UI32 lo = 0, hi = 0;  // the id range
    // In searched mode the first used entries are the occupied ones, sorted by id. In direct mode
    // used is only a count, since enabled entries may lie anywhere.
    RTS_UI32 n = 0, used = 0;  // entries, and of them in use
    // With lo 100 and hi 131 the range has 32 ids: a table of 32 entries is direct, one of 16 is
    // searched.
    bool direct = false;
};

// The entries the memory of the table was made for.
RTS_UI64 CapacityOf(const Hold& held) {
    // The range is the one registered at creation, so it does not depend on the header. A table
    // registered with FlatSize(n) bytes gives exactly n back.
    const RTS_UI64 bytes = held.range().end - held.range().begin;
    // Without the first test the unsigned subtraction would wrap for a range shorter than the
    // header and report a huge capacity.
    return bytes < offsetof(MBM_Flat, Entry) ? 0 : (bytes - offsetof(MBM_Flat, Entry)) / sizeof(MBM_FlatEntry);
}

// False (with a log line) when the header no longer fits the table's memory.
bool ShapeOf(const MBM_Flat* f, const Hold& held, Shape* pShape) {
    Shape s;
    s.lo = f->Lo;
    s.hi = f->Hi;
    s.n = EntriesOf(f);
    s.used = f->Used;
    // Worked out from the copied values, because IsDirect would read the header a second time. If
    // hi is below lo the difference wraps, which does no harm: the next test refuses that header.
    s.direct = RTS_UI64{s.n} >= RTS_UI64{s.hi} - s.lo + 1;
    if (s.hi < s.lo || s.n > CapacityOf(held) || s.used > s.n) {
        qrvframe::Log(CMPID_CmpQRVMemBlockMan, LOG_ERROR, MBM_ERR_INVALID_HANDLE,
                      "Flat table at %p: its header was written over; refused", static_cast<const void*>(f));
        return false;
    }
    *pShape = s;
    return true;
}

// The free mark is refused even when hi is 0xFFFFFFFF, since an entry with that id could not be
// told from an unused one.
QRV_RESULT CheckId(const Shape& s, RTS_UI32 id) {
    return id < s.lo || id > s.hi || id == MBM_FLAT_FREE_ID ? MBM_ERR_ID : 0;
}

// Searched mode: the entry with the id among the used ones, or where it would be inserted.
RTS_UI32 Search(MBM_Flat* f, const Shape& s, RTS_UI32 id, bool* pFound) {
    // A lower-bound search over the sorted part. With ids 5, 9, 12 and id 10, mid 1 (9) moves lo
    // to 2, mid 2 (12) moves hi to 2, and the answer is index 2, not found: 10 belongs before 12.
    RTS_UI32 lo = 0, hi = s.used;
    while (lo < hi) {
        const RTS_UI32 mid = lo + (hi - lo) / 2;
        if (EntryAt(f, mid)->Id < id) lo = mid + 1;
        else hi = mid;
    }
    *pFound = lo < s.used && EntryAt(f, lo)->Id == id;
    return lo;
}

// The entry of a checked id under the table's lock: null when the id has none (searched mode).
MBM_FlatEntry* Lookup(MBM_Flat* f, const Shape& s, RTS_UI32 id, RTS_UI32* pIndex = nullptr) {
    // A direct entry exists whether or not its id is enabled, so callers also have to look at
    // EnableCount. *pIndex is left as it was in this mode.
    if (s.direct) return EntryAt(f, id - s.lo);
    bool found = false;
    const RTS_UI32 i = Search(f, s, id, &found);
    if (pIndex != nullptr) *pIndex = i;
    return found ? EntryAt(f, i) : nullptr;
}

// The table's header under its lock, and the id checked against it; 0 or the error.
QRV_RESULT Begin(const MBM_Flat* f, const Hold& held, RTS_UI32 id, Shape* pShape) {
    // The header is judged before the id, because the id can only be checked against a range that
    // is known to fit. The caller already holds the table's lock.
    if (!ShapeOf(f, held, pShape)) return MBM_ERR_INVALID_HANDLE;
    return CheckId(*pShape, id);
}

// Writes the header and all n entries into memory the caller has already found large enough, and
// returns the same address as a table. It registers nothing; the create functions do that
// afterwards, so no other call finds a half-built table.
MBM_Flat* BuildFlat(RTS_UI8* memory, RTS_UI32 lo, RTS_UI32 hi, RTS_UI32 n, const RTS_I16 events[4], bool heap) {
    auto* f = reinterpret_cast<MBM_Flat*>(memory);
    memset(f, 0, offsetof(MBM_Flat, Entry));
    f->Lo = lo;
    f->Hi = hi;
    f->Entries = n | (heap ? MBM_HEAP_FLAG : 0);
    f->EventOnEnable = events[0];
    f->EventOnDisable = events[1];
    f->EventOnUpdate = events[2];
    f->EventOnRead = events[3];
    // Only valid from here on: IsDirect reads Lo, Hi and Entries, which have just been set.
    const bool direct = IsDirect(f);
    // Direct entries get their final id now: lo 10 and hi 12 with n = 3 gives 10, 11, 12. Searched
    // entries start with the free mark and receive ids as they are enabled.
    for (RTS_UI32 i = 0; i < n; ++i) *EntryAt(f, i) = MBM_FlatEntry{direct ? lo + i : MBM_FLAT_FREE_ID, 0, nullptr};
    f->DirectLock = NewLock();
    f->SearchLock = NewLock();
    return f;
}

// Releases a message the table held, if it is one.
void ReleaseMessage(void* hMessage) {
    MBM_Message* m = nullptr;
    if (Hold owner = MessageOf(hMessage, &m)) Release(owner, m);
}
// Returns 0 once the message has one more reference, otherwise the error. The owner's Hold keeps
// the exchange in use during AddRef.
QRV_RESULT AddReference(void* hMessage) {
    MBM_Message* m = nullptr;
    Hold owner = MessageOf(hMessage, &m);
    return owner ? AddRef(owner.get<MBM_PoolExchange>(), m) : MBM_ERR_INVALID_HANDLE;
}

// --- ready lists -----------------------------------------------------------------------------------

Hold UseList(QRV_HANDLE h) { return Live().Use(h, kReadyList); }

void DeleteFlatLocks(MBM_Flat* f) {
    DeleteLock(f->DirectLock);
    DeleteLock(f->SearchLock);
    f->DirectLock = f->SearchLock = RTS_INVALID_HANDLE;
}

// A deleted table gives back the references its entries held, then its locks and memory.
RTS_RESULT FinishFlat(void* object, RTS_UI32, bool*) {
    // Also used directly when registration fails; then every EnableCount is still 0 and only the
    // locks and heap memory are given back.
    auto* f = static_cast<MBM_Flat*>(object);
    for (RTS_UI32 i = 0; i < EntriesOf(f); ++i) {
        MBM_FlatEntry* e = EntryAt(f, i);
        // An entry with count 0 holds no message: MBM_FlatDisable clears it at the last disable
        // and MBM_FlatUpdate refuses entries that are not enabled.
        if (e->EnableCount == 0) continue;
        e->EnableCount = 0;
        if (e->Message != nullptr) ReleaseMessage(e->Message);
        e->Message = nullptr;
    }
    DeleteFlatLocks(f);
    // Has to come last, since the entries and lock handles are inside this memory. Tables in
    // caller memory are not freed.
    if (f->Entries & MBM_HEAP_FLAG) HeapFree(f);
    return ERR_OK;
}

}  // namespace

namespace mbm {

// Gives back the locks without reading a single entry or the entry count, so it can be used when
// the header cannot be relied on.
RTS_RESULT FinishFlatOfApplication(void* object, RTS_UI32, bool*) {
    DeleteFlatLocks(static_cast<MBM_Flat*>(object));
    return ERR_OK;
}

RTS_RESULT FinishList(void* object, RTS_UI32, bool*) {
    auto* l = static_cast<MBM_ReadyList*>(object);
    DeleteLock(l->Lock);
    l->Lock = RTS_INVALID_HANDLE;
    // The lock handle and this flag are in the memory being freed, so both are dealt with first.
    if (l->HeapOwned) HeapFree(l);
    return ERR_OK;
}

}  // namespace mbm

RTS_UI32 MBM_FlatGetSize(RTS_UI32 ulEntries) { return SizeAnswer(FlatSize(ulEntries)); }

QRV_HANDLE MBM_FlatCreateH(RTS_UI32 ulLo, RTS_UI32 ulHi, RTS_UI32 ulEntries, RTS_I16 EventOnEnable,
                           RTS_I16 EventOnDisable, RTS_I16 EventOnUpdate, RTS_I16 EventOnRead, QRV_RESULT* pResult) {
    if (ulHi < ulLo) return qrvframe::Fail(pResult, MBM_ERR_ID);
    // Bit 31 of the count is where the heap flag is stored, so a count using it could not be
    // represented.
    if (ulEntries == 0 || (ulEntries & MBM_HEAP_FLAG)) return qrvframe::Fail(pResult, MBM_ERR_ENTRIES);
    const RTS_UI64 bytes = FlatSize(ulEntries);
    auto* memory = static_cast<RTS_UI8*>(HeapAlloc(bytes));
    if (memory == nullptr) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    const RTS_I16 events[4] = {EventOnEnable, EventOnDisable, EventOnUpdate, EventOnRead};
    MBM_Flat* f = BuildFlat(memory, ulLo, ulHi, ulEntries, events, true);
    // The address of the header becomes the handle. If it cannot be registered, no one else knows
    // the table and it is taken down again at once.
    if (!Live().Add(f, bytes, f, kFlat, nullptr)) {
        FinishFlat(f, kFlat, nullptr);
        return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    }
    qrvframe::SetResult(pResult, 0);
    return f;
}

QRV_HANDLE MBM_FlatCreateP(RTS_UI32 ulLo, RTS_UI32 ulHi, RTS_UI32 ulEntries, RTS_UI32 ulMemSize, void* pMemory,
                           RTS_I16 EventOnEnable, RTS_I16 EventOnDisable, RTS_I16 EventOnUpdate, RTS_I16 EventOnRead,
                           QRV_RESULT* pResult) {
    if (ulHi < ulLo) return qrvframe::Fail(pResult, MBM_ERR_ID);
    if (ulEntries == 0 || (ulEntries & MBM_HEAP_FLAG)) return qrvframe::Fail(pResult, MBM_ERR_ENTRIES);
    if (pMemory == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    // From here on the aligned start counts, not pMemory. The returned handle is that start and
    // can differ from the pointer passed in.
    const Area area = AlignArea(pMemory, ulMemSize);
    const RTS_UI64 bytes = FlatSize(ulEntries);
    // The memory is first written in BuildFlat, after the size and event checks, so a call they
    // refuse leaves it untouched.
    if (area.size < bytes) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    if (!EventsAllowed(area.start, bytes, {EventOnEnable, EventOnDisable, EventOnUpdate, EventOnRead})) {
        return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    }
    const RTS_I16 events[4] = {EventOnEnable, EventOnDisable, EventOnUpdate, EventOnRead};
    MBM_Flat* f = BuildFlat(area.start, ulLo, ulHi, ulEntries, events, false);
    // Unlike a heap table, this one is registered with the application that ApplicationOf finds
    // for its memory.
    if (!Live().Add(f, bytes, f, kFlat, qrvframe::ApplicationOf(f))) {
        FinishFlat(f, kFlat, nullptr);
        return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    }
    qrvframe::SetResult(pResult, 0);
    return f;
}

QRV_RESULT MBM_FlatEnable(QRV_HANDLE hFlat, RTS_UI32 ulId) {
    Hold held = UseFlat(hFlat);
    auto* f = held.get<MBM_Flat>();
    if (f == nullptr) return MBM_ERR_INVALID_HANDLE;
    bool post = true;
    {
        Locked guard(LockOf(f));
        Shape s;
        if (const QRV_RESULT r = Begin(f, held, ulId, &s); r != 0) return r;
        if (s.direct) {
            MBM_FlatEntry* e = EntryAt(f, ulId - s.lo);
            // Used counts enabled ids, so only the step from 0 to 1 raises it; further enables of
            // the same id just count up.
            if (e->EnableCount++ == 0) f->Used = s.used + 1;
        } else {
            RTS_UI32 at = 0;
            if (MBM_FlatEntry* e = Lookup(f, s, ulId, &at)) {
                ++e->EnableCount;
                post = false;  // a searched table announces only new ids
            } else {
                // Tested before the shift, which needs one free entry behind the used ones.
                if (s.used == s.n) return MBM_ERR_NO_MEMORY;
                // Opens a gap at the sorted position. With 3 used entries and at = 1, entries 1
                // and 2 move to 2 and 3, and the new id goes into 1. The ranges overlap, hence
                // memmove.
                memmove(EntryAt(f, at + 1), EntryAt(f, at), RTS_SIZE{s.used - at} * sizeof(MBM_FlatEntry));
                *EntryAt(f, at) = MBM_FlatEntry{ulId, 1, nullptr};
                f->Used = s.used + 1;
            }
        }
    }
    // Posted after the lock scope has ended, while held still keeps the table. In direct mode
    // repeated enables of an id are announced too.
    if (post) PostEvent(f->EventOnEnable, f);
    return 0;
}

QRV_HANDLE MBM_FlatDisable(QRV_HANDLE hFlat, RTS_UI32 ulId, QRV_RESULT* pResult) {
    Hold held = UseFlat(hFlat);
    auto* f = held.get<MBM_Flat>();
    if (f == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    void* handed = nullptr;
    {
        Locked guard(LockOf(f));
        Shape s;
        if (const QRV_RESULT r = Begin(f, held, ulId, &s); r != 0) return qrvframe::Fail(pResult, r);
        const bool direct = s.direct;
        RTS_UI32 at = 0;
        MBM_FlatEntry* e = Lookup(f, s, ulId, &at);
        // Only searched mode gets here, for an id that was never enabled or has been fully
        // disabled; a direct table reports the same case as MBM_ERR_NOT_ENABLED.
        if (e == nullptr) return qrvframe::Fail(pResult, MBM_ERR_ID);
        if (e->EnableCount == 0) return qrvframe::Fail(pResult, MBM_ERR_NOT_ENABLED);
        if (--e->EnableCount > 0) {
            // The id stays: the caller gets a reference of its own.
            if (e->Message != nullptr && AddReference(e->Message) == 0) handed = e->Message;
        } else {
            // The table's reference passes to the caller.
            handed = e->Message;
            e->Message = nullptr;
            const RTS_UI32 used = s.used == 0 ? 0 : s.used - 1;
            f->Used = used;
            if (!direct && at < s.used) {
                // Closes the gap so that the used entries stay sorted and contiguous. With 3 used
                // and at = 0, used becomes 2, entries 1 and 2 move to 0 and 1, and entry 2 is
                // marked free. handed was saved before this, because the move overwrites *e.
                memmove(e, e + 1, RTS_SIZE{used - at} * sizeof(MBM_FlatEntry));
                *EntryAt(f, used) = MBM_FlatEntry{MBM_FLAT_FREE_ID, 0, nullptr};
            }
        }
    }
    qrvframe::SetResult(pResult, 0);
    PostEvent(f->EventOnDisable, f);
    return handed;
}

RTS_BOOL MBM_FlatTest(QRV_HANDLE hFlat, RTS_UI32 ulId, QRV_RESULT* pResult) {
    Hold held = UseFlat(hFlat);
    auto* f = held.get<MBM_Flat>();
    if (f == nullptr) return qrvframe::FailWith(pResult, MBM_ERR_INVALID_HANDLE, 0);
    Locked guard(LockOf(f));
    Shape s;
    if (const QRV_RESULT r = Begin(f, held, ulId, &s); r != 0) return qrvframe::FailWith(pResult, r, 0);
    qrvframe::SetResult(pResult, 0);
    const MBM_FlatEntry* e = Lookup(f, s, ulId);
    // An id inside the range that is not enabled answers false with result 0 in both modes; only
    // an id outside it is an error.
    return e != nullptr && e->EnableCount != 0;
}

QRV_HANDLE MBM_FlatUpdate(QRV_HANDLE hFlat, RTS_UI32 ulId, QRV_HANDLE hMessage, QRV_RESULT* pResult) {
    Hold held = UseFlat(hFlat);
    auto* f = held.get<MBM_Flat>();
    if (f == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    void* previous = nullptr;
    {
        Locked guard(LockOf(f));
        Shape s;
        if (const QRV_RESULT r = Begin(f, held, ulId, &s); r != 0) return qrvframe::Fail(pResult, r);
        MBM_FlatEntry* e = Lookup(f, s, ulId);
        if (e == nullptr || e->EnableCount == 0) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
        // The table takes the caller's reference; the previous message carries the table's.
        previous = e->Message;
        // A null hMessage empties the entry but leaves it enabled; a later read then answers
        // MBM_ERR_READ_NO_MESSAGE.
        e->Message = hMessage;
    }
    qrvframe::SetResult(pResult, 0);
    PostEvent(f->EventOnUpdate, f);
    return previous;
}

QRV_HANDLE MBM_FlatRead(QRV_HANDLE hFlat, RTS_UI32 ulId, QRV_RESULT* pResult) {
    Hold held = UseFlat(hFlat);
    auto* f = held.get<MBM_Flat>();
    if (f == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    void* message = nullptr;
    {
        Locked guard(LockOf(f));
        Shape s;
        if (const QRV_RESULT r = Begin(f, held, ulId, &s); r != 0) return qrvframe::Fail(pResult, r);
        const bool direct = s.direct;
        MBM_FlatEntry* e = Lookup(f, s, ulId);
        if (e == nullptr || e->EnableCount == 0) {
            return qrvframe::Fail(pResult, direct ? MBM_ERR_READ_NOT_ENABLED : MBM_ERR_INVALID_HANDLE);
        }
        if (e->Message == nullptr) return qrvframe::Fail(pResult, MBM_ERR_READ_NO_MESSAGE);
        // Done under the table's lock: otherwise an update or disable could hand the table's
        // reference away, and the message could be released, before the reader had its own.
        if (const QRV_RESULT r = AddReference(e->Message); r != 0) return qrvframe::Fail(pResult, r);
        message = e->Message;
    }
    qrvframe::SetResult(pResult, 0);
    PostEvent(f->EventOnRead, f);
    return message;
}

QRV_RESULT MBM_FlatDelete(QRV_HANDLE hFlat) {
    Hold held = UseFlat(hFlat);
    auto* f = held.get<MBM_Flat>();
    if (f == nullptr) return MBM_ERR_INVALID_HANDLE;
    bool intact = false;
    {
        Locked guard(LockOf(f));
        Shape s;
        // Checked under the lock, but the lock is left before End, because the finisher deletes
        // it.
        intact = ShapeOf(f, held, &s);
    }
    // Calls that still hold the table end before its entries are given back; the entries of a
    // table whose header was written over are not walked (the messages they held stay taken).
    return held.End(intact ? FinishFlat : FinishFlatOfApplication) ? 0 : MBM_ERR_INVALID_HANDLE;
}

// --- ready lists -------------------------------------------------------------------------------------

RTS_UI32 MBM_RLstGetSize(RTS_BOOL) { return sizeof(MBM_ReadyList); }

QRV_HANDLE MBM_RLstCreateH(QRV_RESULT* pResult) {
    auto* l = static_cast<MBM_ReadyList*>(HeapAlloc(sizeof(MBM_ReadyList)));
    if (l == nullptr) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    l->HeapOwned = 1;
    l->Lock = NewLock();
    if (!Live().Add(l, sizeof(*l), l, kReadyList, nullptr)) {
        FinishList(l, kReadyList, nullptr);
        return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    }
    qrvframe::SetResult(pResult, 0);
    return l;
}

QRV_HANDLE MBM_RLstCreateP(RTS_UI32 ulMemSize, void* pMemory, QRV_RESULT* pResult) {
    if (pMemory == nullptr) return qrvframe::Fail(pResult, MBM_ERR_INVALID_HANDLE);
    const Area area = AlignArea(pMemory, ulMemSize);
    if (area.size < sizeof(MBM_ReadyList)) return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    // Zeroing makes both maps empty and HeapOwned 0, so FinishList leaves the caller's memory
    // alone.
    memset(area.start, 0, sizeof(MBM_ReadyList));
    auto* l = reinterpret_cast<MBM_ReadyList*>(area.start);
    l->Lock = NewLock();
    if (!Live().Add(l, sizeof(*l), l, kReadyList, qrvframe::ApplicationOf(l))) {
        FinishList(l, kReadyList, nullptr);
        return qrvframe::Fail(pResult, MBM_ERR_NO_MEMORY);
    }
    qrvframe::SetResult(pResult, 0);
    return l;
}

QRV_RESULT MBM_RLstAddPrio(QRV_HANDLE hList, RTS_UI8 byPriority) {
    if (byPriority >= MBM_MAX_PRIORITIES) return MBM_ERR_PRIORITY;
    Hold held = UseList(hList);
    auto* l = held.get<MBM_ReadyList>();
    if (l == nullptr) return MBM_ERR_INVALID_HANDLE;
    Locked guard(l->Lock);
    // Priority 19 is group 2, bit 3: PriorityMap[2] gets 0x08 and GroupMap gets 0x04. A group bit
    // is set exactly while its byte is non-zero, and MBM_RLstGetHighestPrio relies on that.
    const RTS_UI32 g = byPriority / 8;
    const RTS_UI8 bit = static_cast<RTS_UI8>(1u << (byPriority % 8));
    if (l->PriorityMap[g] & bit) return MBM_ERR_PRIO_SET;
    l->PriorityMap[g] = static_cast<RTS_UI8>(l->PriorityMap[g] | bit);
    l->GroupMap = static_cast<RTS_UI8>(l->GroupMap | (1u << g));
    return 0;
}

QRV_RESULT MBM_RLstRemovePrio(QRV_HANDLE hList, RTS_UI8 byPriority) {
    Hold held = UseList(hList);
    auto* l = held.get<MBM_ReadyList>();
    if (l == nullptr) return MBM_ERR_INVALID_HANDLE;
    Locked guard(l->Lock);
    // Handled before the range check, which would refuse 255. Clearing an already empty list
    // succeeds as well.
    if (byPriority == MBM_PRIORITY_ALL) {
        l->GroupMap = 0;
        memset(l->PriorityMap, 0, sizeof(l->PriorityMap));
        return 0;
    }
    if (byPriority >= MBM_MAX_PRIORITIES) return MBM_ERR_PRIORITY;
    const RTS_UI32 g = byPriority / 8;
    const RTS_UI8 bit = static_cast<RTS_UI8>(1u << (byPriority % 8));
    if ((l->PriorityMap[g] & bit) == 0) return MBM_ERR_PRIO_NOT_SET;
    l->PriorityMap[g] = static_cast<RTS_UI8>(l->PriorityMap[g] & ~bit);
    // The group bit goes only with the last priority of its byte; the others in the group still
    // need it.
    if (l->PriorityMap[g] == 0) l->GroupMap = static_cast<RTS_UI8>(l->GroupMap & ~(1u << g));
    return 0;
}

RTS_UI8 MBM_RLstGetHighestPrio(QRV_HANDLE hList, QRV_RESULT* pResult) {
    Hold held = UseList(hList);
    auto* l = held.get<MBM_ReadyList>();
    if (l == nullptr) return qrvframe::FailWith(pResult, MBM_ERR_INVALID_HANDLE, 0);
    Locked guard(l->Lock);
    // The returned 0 is also a valid priority, so callers tell an empty list by the result code.
    if (l->GroupMap == 0) return qrvframe::FailWith(pResult, MBM_ERR_LIST_EMPTY, 0);
    const RTS_UI32 g = LowBit(l->GroupMap);
    qrvframe::SetResult(pResult, 0);
    // The lowest number is the highest priority. With 19 and 42 set, GroupMap is 0x24, its lowest
    // bit gives g = 2, PriorityMap[2] is 0x08 with lowest bit 3, and 2 * 8 + 3 = 19.
    return static_cast<RTS_UI8>(g * 8 + LowBit(l->PriorityMap[g]));
}

RTS_BOOL MBM_RLstCheckPrio(QRV_HANDLE hList, RTS_UI8 byPriority, QRV_RESULT* pResult) {
    qrvframe::SetResult(pResult, 0);
    Hold held = UseList(hList);
    auto* l = held.get<MBM_ReadyList>();
    if (l == nullptr) return qrvframe::FailWith(pResult, MBM_ERR_INVALID_HANDLE, 0);
    Locked guard(l->Lock);
    // Asks whether any priority is set, not whether all 64 are.
    if (byPriority == MBM_PRIORITY_ALL) return l->GroupMap != 0;
    if (byPriority >= MBM_MAX_PRIORITIES) return qrvframe::FailWith(pResult, MBM_ERR_PRIORITY, 0);
    return (l->PriorityMap[byPriority / 8] & (1u << (byPriority % 8))) != 0;
}

QRV_RESULT MBM_RLstDelete(QRV_HANDLE hList) {
    Hold held = UseList(hList);
    auto* l = held.get<MBM_ReadyList>();
    if (l == nullptr) return MBM_ERR_INVALID_HANDLE;
    // End runs FinishList; if it reports failure, the caller gets the same error as for an unknown
    // handle.
    return held.End(FinishList) ? 0 : MBM_ERR_INVALID_HANDLE;
}
