// CmpQRVCanL2: receivers, the distribution of a net's receive queue, and reading.
#include "CmpQRVCanL2Private.h"

#include "CmpQRVCallbackItf.h"
#include "CmpQRVMemBlockManItf.h"

#include <cstring>
#include <new>

namespace cl2 {

namespace {

// Pool growth stops once half the capacity reaches this.
constexpr RTS_UI32 kGrowthLimit = 350;

// The words of each kind.
enum Word : int { W0 = 0, W1 = 1, W2 = 2, W3 = 3 };

// Meaning of Word by kind. Mask: W0 value, W1 mask, then W2 queue, or W2 message slot and W3 new
// count. Single: W0 identifier with flags, then W1 queue, or W1 slot and W2 new count. Area: W0
// queue (0 until the first registration), W1 IdArea, W2 front flag. Array: W0 the caller's
// entries, W1 ArrayIndex, W2 entry count, W3 unread entries. Other functions select words by kind,
// so a change here touches them all.
CL2_Message* AsMessage(RTS_UINTPTR w) { return reinterpret_cast<CL2_Message*>(w); }
QRV_HANDLE AsQueue(RTS_UINTPTR w) { return reinterpret_cast<QRV_HANDLE>(w); }
IdArea* AsArea(RTS_UINTPTR w) { return reinterpret_cast<IdArea*>(w); }
ArrayIndex* AsIndex(RTS_UINTPTR w) { return reinterpret_cast<ArrayIndex*>(w); }
CL2_ArrayEntry* AsArray(RTS_UINTPTR w) { return reinterpret_cast<CL2_ArrayEntry*>(w); }
template <typename T>
RTS_UINTPTR W(T* p) { return reinterpret_cast<RTS_UINTPTR>(p); }

// The 11-bit identifiers a mask receiver admits: (i AND mask) = value over bits 0-28.
template <typename F>
void ForEachMaskId(RTS_UI32 value, RTS_UI32 mask, F f) {
    if ((mask & CL2_FLAG_EXT) != 0 && (value & CL2_FLAG_EXT) != 0) return;  // 29-bit receivers only
    for (RTS_UI32 i = 0; i < kIds11; ++i) {
        // With value 0x180 and mask 0x780, f runs for 0x180 to 0x1FF, 128 identifiers. Mask 0 with
        // value 0 admits all 2048. A value bit above bit 10 admits none, because i has no such
        // bit.
        if (((i & mask) & CL2_ID_MASK_29) == (value & CL2_ID_MASK_29)) f(i);
    }
}

bool IsExt(const CL2_Message* m) { return (m->IdFlags & CL2_FLAG_EXT) != 0; }

// The array entry of an 11-bit identifier (entries rise strictly), or -1.
RTS_I32 FindEntry(const CL2_Receiver* r, RTS_UI32 id) {
    // Binary search over the rising identifiers. Among 0x100, 0x180, 0x200 a search for 0x200
    // probes index 1, moves lo to 2 and hits there. The range shrinks with every probe, so the
    // search ends within the array even if the application has reordered its entries.
    const CL2_ArrayEntry* a = AsArray(r->Word[W0]);
    RTS_I32 lo = 0;
    RTS_I32 hi = static_cast<RTS_I32>(r->Word[W2]) - 1;
    while (lo <= hi) {
        const RTS_I32 mid = lo + (hi - lo) / 2;
        const RTS_UI32 e = a[mid].IdFlags & CL2_ID_MASK_11;
        if (e == id) return mid;
        if (e < id) lo = mid + 1;
        else hi = mid - 1;
    }
    return -1;
}

// *pEntry: for an array receiver, the entry the message matched. The array lies in IEC code's
// memory, which may change before the delivery: the delivery writes this entry, found once.
bool Matches(const CL2_Receiver* r, const CL2_Message* m, RTS_I32* pEntry) {
    switch (r->Kind) {
        case CL2_KIND_MASK_QUEUED:
        case CL2_KIND_MASK_LATEST:
            // The value was cut to the mask at creation, so one comparison covers identifier and
            // flags. With value 0x180 and mask 0x780, message 0x1A5 gives 0x180 and matches, while
            // 0x205 gives 0x200 and does not.
            return (m->IdFlags & static_cast<RTS_UI32>(r->Word[W1])) == static_cast<RTS_UI32>(r->Word[W0]);
        case CL2_KIND_SINGLE_LATEST:
        case CL2_KIND_SINGLE_QUEUED:
            // Flags take part in the comparison: a receiver for 0x123 without RTR takes neither
            // the remote frame 0x40000123 nor the transmit message 0x80000123.
            return m->IdFlags == static_cast<RTS_UI32>(r->Word[W0]);
        case CL2_KIND_AREA: {
            const IdArea* a = AsArea(r->Word[W1]);
            // The extended check has to come first, because the bitmap looks at the low 11 bits
            // and would accept a 29-bit identifier that merely ends in a registered one. Without a
            // queue there is nowhere to deliver to.
            if (IsExt(m) || r->Word[W0] == 0 || !a->Ids.Test(m->IdFlags)) return false;
            return (m->IdFlags & a->Mask) == (a->Value & 0xE00007FFu);
        }
        case CL2_KIND_ARRAY:
            // The library's own bitmap turns away foreign identifiers before the application's
            // array is read at all.
            if (IsExt(m) || !AsIndex(r->Word[W1])->Ids.Test(m->IdFlags)) return false;
            *pEntry = FindEntry(r, m->IdFlags & CL2_ID_MASK_11);
            return *pEntry >= 0;
        default:
            return false;
    }
}

// Replaces the slot's message and takes over the reference to m. The new count stops at 2: 0 means
// nothing new since the last read, 1 one new message, 2 that at least one was overwritten unread.
// Sem is the lock CL2_Read holds while it takes its own reference, so the old message cannot be
// released in between.
void StoreLatest(NetState& n, CL2_Receiver* r, int slot, int newCount, CL2_Message* m) {
    std::lock_guard guard(n.Sem);
    if (CL2_Message* old = AsMessage(r->Word[slot])) MBM_MsgRelease(old);
    r->Word[slot] = W(m);
    if (r->Word[newCount] < 2) ++r->Word[newCount];
}

// Takes over m whatever happens: it ends in a queue, a slot or an array entry, or is released
// here. The caller holds SemRx and passes the entry that Matches found.
void Deliver(NetState& n, CL2_Receiver* r, CL2_Message* m, RTS_I32 entry) {
    switch (r->Kind) {
        case CL2_KIND_MASK_QUEUED:
        case CL2_KIND_SINGLE_QUEUED:
        case CL2_KIND_AREA: {
            const int q = r->Kind == CL2_KIND_MASK_QUEUED ? W2 : r->Kind == CL2_KIND_SINGLE_QUEUED ? W1 : W0;
            const bool front = r->Kind == CL2_KIND_AREA && r->Word[W2] != 0;
            // A refused send leaves the message with this function, which releases it and counts
            // the loss for this receiver alone.
            if (MBM_MsgSend(m, front ? MBM_PRIORITY_URGENT : 0, AsQueue(r->Word[q])) != 0) {
                MBM_MsgRelease(m);
                ++r->Lost;
            }
            break;
        }
        case CL2_KIND_SINGLE_LATEST: StoreLatest(n, r, W1, W2, m); break;
        case CL2_KIND_MASK_LATEST: StoreLatest(n, r, W2, W3, m); break;
        case CL2_KIND_ARRAY: {
            ArrayIndex* index = AsIndex(r->Word[W1]);
            std::lock_guard guard(index->Lock);
            CL2_ArrayEntry& e = AsArray(r->Word[W0])[entry];
            // The entry lies in the caller's memory and may hold any value, so the old pointer is
            // released only if it is a live message. Overwriting an unread message leaves the
            // unread count as it is; filling an empty entry raises it.
            if (CL2_Message* old = LiveMessage(e.Message)) MBM_MsgRelease(old);
            else ++r->Word[W3];
            e.Message = m;
            break;
        }
        default: MBM_MsgRelease(m); break;
    }
}

// Adds half the capacity when less than a quarter is free. A pool of 100 with 24 free grows to
// 150, and repeated growth goes on over 225, 337 and 505 to 757, where half is 378 and growth
// stops. If the extension fails, the capacity stays as recorded and a later call tries again.
void GrowPool(NetState& n) {
    const RTS_UI32 free = MBM_XChgMsgLeft(n.MsgPool, nullptr);
    const RTS_UI32 half = n.PoolCapacity / 2;
    if (free >= n.PoolCapacity / 4 || half >= kGrowthLimit) return;
    if (MBM_XChgExtendH(n.MsgPool, half) == 0) n.PoolCapacity += half;
}

// Event references of every identifier a receiver admits (f is AddEventRef or a release).
template <typename F>
void ForEachReceiverId(CL2_Receiver* r, F f) {
    // The identifiers are derived from the receiver's own words, bitmap or index, so this must run
    // before FreeReceiverMemory. Receivers of 29-bit identifiers yield none, since events exist
    // for 11-bit identifiers only.
    switch (r->Kind) {
        case CL2_KIND_MASK_QUEUED:
        case CL2_KIND_MASK_LATEST:
            ForEachMaskId(static_cast<RTS_UI32>(r->Word[W0]), static_cast<RTS_UI32>(r->Word[W1]), f);
            break;
        case CL2_KIND_SINGLE_LATEST:
        case CL2_KIND_SINGLE_QUEUED:
            if ((r->Word[W0] & CL2_FLAG_EXT) == 0) f(static_cast<RTS_UI32>(r->Word[W0]) & CL2_ID_MASK_11);
            break;
        case CL2_KIND_AREA:
            for (RTS_UI32 i = 0; i < kIds11; ++i) {
                if (AsArea(r->Word[W1])->Ids.Test(i)) f(i);
            }
            break;
        case CL2_KIND_ARRAY:
            for (RTS_UI32 i = 0; i < kIds11; ++i) {
                if (AsIndex(r->Word[W1])->Ids.Test(i)) f(i);
            }
            break;
        default: break;
    }
}

// Links a new receiver at the head of its handle, and the handle into the net's list.
void Link(NetState& n, CL2_Driver* h, CL2_Receiver* r) {
    // The creating functions hold SemRx already; the mutex is recursive, so taking it again is
    // harmless.
    std::lock_guard guard(n.SemRx);
    r->Owner = h;
    r->Next = h->Receivers;
    // A handle is in the net's list exactly while it has receivers, so the first one brings it in.
    // Linking it again for a later receiver would make the list loop.
    if (h->Receivers == nullptr) {
        h->Next = n.Handles;
        n.Handles = h;
    }
    h->Receivers = r;
    ++n.ReceiverCount;
}

// Unlinks a receiver; the handle leaves the net with its last one, and with the last handle the
// filters are cleared. n is null for a handle whose driver has gone.
void Unlink(NetState* n, CL2_Receiver* r) {
    CL2_Driver* h = r->Owner;
    // The pointer to the link itself is walked, so removing the head needs no case of its own. A
    // receiver that is not in the list leaves it unchanged.
    for (CL2_Receiver** p = &h->Receivers; *p != nullptr; p = &(*p)->Next) {
        if (*p == r) {
            *p = r->Next;
            break;
        }
    }
    if (n == nullptr) return;
    if (n->ReceiverCount > 0) --n->ReceiverCount;
    if (h->Receivers != nullptr) return;
    for (CL2_Driver** p = &n->Handles; *p != nullptr; p = &(*p)->Next) {
        if (*p == h) {
            *p = h->Next;
            break;
        }
    }
    h->Next = nullptr;
    // Filter bits carry no count of the receivers sharing them, so a single deletion cannot clear
    // its own. Bits of deleted receivers stay set until the net has no receiver left; a message
    // that then matches nobody is released by Distribute.
    if (n->Handles == nullptr) {
        n->TxFilter.ClearAll();
        n->RxFilter.ClearAll();
    }
}

// Gives back what the receiver owns according to its kind, then the block. It takes no lock and
// unlinks nothing: the receiver must already be out of the lists, or never have been in them.
void FreeReceiverMemory(CL2_Receiver* r) {
    switch (r->Kind) {
        case CL2_KIND_MASK_QUEUED:
        case CL2_KIND_SINGLE_QUEUED:
        case CL2_KIND_AREA: {
            const int q = r->Kind == CL2_KIND_MASK_QUEUED ? W2 : r->Kind == CL2_KIND_SINGLE_QUEUED ? W1 : W0;
            // An area receiver without any registration has no queue yet. Waiting messages are
            // released before the queue that holds them is deleted.
            if (QRV_HANDLE queue = AsQueue(r->Word[q])) {
                DrainQueue(queue);
                MBM_XChgDelete2(queue, 1);
            }
            if (r->Kind == CL2_KIND_AREA) delete AsArea(r->Word[W1]);
            break;
        }
        case CL2_KIND_SINGLE_LATEST:
            if (CL2_Message* m = AsMessage(r->Word[W1])) MBM_MsgRelease(m);
            break;
        case CL2_KIND_MASK_LATEST:
            if (CL2_Message* m = AsMessage(r->Word[W2])) MBM_MsgRelease(m);
            break;
        case CL2_KIND_ARRAY: {
            CL2_ArrayEntry* a = AsArray(r->Word[W0]);
            // A null array means that creation failed before the receiver owned the entries, so
            // they are left untouched. Otherwise each live message is released and its entry
            // cleared, which leaves the application no pointer to a released message. The array
            // must therefore outlive the receiver.
            for (RTS_UINTPTR i = 0; a != nullptr && i < r->Word[W2]; ++i) {
                if (CL2_Message* m = LiveMessage(a[i].Message)) MBM_MsgRelease(m);
                a[i].Message = nullptr;
            }
            delete AsIndex(r->Word[W1]);
            break;
        }
        default: break;
    }
    delete r;
}

RTS_RESULT FinishReceiver(void* object, RTS_UI32, bool*) {
    FreeReceiverMemory(static_cast<CL2_Receiver*>(object));
    return ERR_OK;
}

// A receiver block for the handle of the call; with a queue for the kinds that have one.
CL2_Receiver* NewReceiver(const HandleCall& call, RTS_UI8 kind, bool withQueue, QRV_HANDLE* pQueue, QRV_RESULT* pResult) {
    // HandleCall has already put the code for the refused handle or missing driver into pResult.
    // Callers rely on the null return before they use the net.
    if (call.Net() == nullptr) return nullptr;
    // Value initialisation zeroes all words, which later code reads as no queue, empty slot and
    // nothing new.
    auto* r = new (std::nothrow) CL2_Receiver{};
    if (r == nullptr) return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    r->Kind = kind;
    if (withQueue) {
        *pQueue = MBM_XChgCreateH(0, 0, 1, 0, 0, 0, nullptr);
        if (*pQueue == nullptr) {
            delete r;
            return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
        }
    }
    return r;
}

// Under the net's SemRx, before a new receiver takes anything of the net: true while the handle
// is open. A close ends the handle first and then, under this lock, the receivers it finds
// linked: a receiver linked after this check is among them. Otherwise the receiver goes.
bool StillOpen(CL2_Driver* h, CL2_Receiver* r, QRV_RESULT* pResult) {
    if (Live().Is(h, kKindHandle)) return true;
    if (r->Kind == CL2_KIND_ARRAY) r->Word[W0] = 0;  // the caller's array holds nothing of it yet
    // The block is not a live object yet, so no other call can hold it and it is freed directly.
    FreeReceiverMemory(r);
    qrvframe::SetResult(pResult, CL2_ERR_HANDLE);
    return false;
}

// Links the receiver, under the net's SemRx taken by the caller after StillOpen.
CL2_Receiver* Publish(NetState& n, CL2_Driver* h, CL2_Receiver* r, ApplicationRecord* app, QRV_RESULT* pResult) {
    std::lock_guard guard(n.SemRx);
    // Registration as a live object comes before linking, so a failure has no list entry to undo.
    // The creator has already added the event references, and they are given back here.
    if (!Live().Add(r, sizeof(CL2_Receiver), r, kKindReceiver, app)) {
        if (r->Event != 0) ForEachReceiverId(r, [&](RTS_UI32 id) { ReleaseEventRef(n, id); });
        if (r->Kind == CL2_KIND_ARRAY) r->Word[W0] = 0;
        FreeReceiverMemory(r);
        return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    }
    Link(n, h, r);
    qrvframe::SetResult(pResult, 0);
    return r;
}

void SetFilter(NetState& n, RTS_UI32 id, bool tx) {
    if (tx) n.TxFilter.Set(id);
    else n.RxFilter.Set(id);
}

}  // namespace

// Moves every waiting message to the receivers that match it, under SemRx so that lists and
// receivers stay put. Reading, counting and creating receivers call it, so distribution happens in
// the callers' own tasks. With discard no receiver is visited and each message is released.
QRV_RESULT Distribute(NetState& n, bool discard) {
    std::lock_guard guard(n.SemRx);
    if (n.RxQueue == nullptr || MBM_XChgMsgLeft(n.RxQueue, nullptr) == 0) return 0;
    // Growing first leaves room for the clones made below; the second call after the loop makes up
    // for what they used.
    if (!discard) GrowPool(n);
    while (auto* msg = static_cast<CL2_Message*>(MBM_MsgReceive(n.RxQueue, nullptr, nullptr))) {
        bool taken = false;
        for (CL2_Driver* h = discard ? nullptr : n.Handles; h != nullptr; h = h->Next) {
            for (CL2_Receiver* r = h->Receivers; r != nullptr; r = r->Next) {
                RTS_I32 entry = -1;
                if (!Matches(r, msg, &entry)) continue;
                CL2_Message* m = msg;
                // The first match gets the message itself and each further one a clone: three
                // matching receivers cost two clones. A failed clone is a loss for that receiver,
                // and the search goes on with the next.
                if (taken) {
                    m = static_cast<CL2_Message*>(MBM_MsgClone(msg, nullptr));
                    if (m == nullptr) {
                        ++r->Lost;
                        continue;
                    }
                }
                Deliver(n, r, m, entry);
                taken = true;
            }
        }
        if (!taken) MBM_MsgRelease(msg);
    }
    if (!discard) GrowPool(n);
    return 0;
}

void AddEventRef(NetState& n, RTS_UI32 id, RTS_I16 event) {
    if (event == 0) return;
    // The table of 2048 entries is created with the first event of the net. If there is no memory
    // for it, the receiver still works but no event is posted.
    if (n.IdEvents == nullptr) {
        n.IdEvents = new (std::nothrow) IdEventEntry[kIds11]{};
        if (n.IdEvents == nullptr) return;
    }
    IdEventEntry& e = n.IdEvents[id & CL2_ID_MASK_11];
    // An identifier has one event, that of the first receiver to ask. If a second asks with event
    // 7 while event 5 is entered, 5 stays and the references rise to 2.
    if (e.Event == 0) {
        e.Event = event;
        ++n.IdEventsInUse;
    }
    // The count stops at 65535; wrapping to 0 would mark a used entry as free.
    if (e.Refs < 0xFFFF) ++e.Refs;
}

void ReleaseEventRef(NetState& n, RTS_UI32 id) {
    if (n.IdEvents == nullptr) return;
    IdEventEntry& e = n.IdEvents[id & CL2_ID_MASK_11];
    if (e.Refs == 0) return;
    // The last reference clears the event, so the next receiver can enter a different one.
    // IdEventsInUse counts identifiers with an event and lets PostIdEvent return early when there
    // are none.
    if (--e.Refs == 0 && e.Event != 0) {
        e.Event = 0;
        --n.IdEventsInUse;
    }
}

void PostIdEvent(NetState& n, CL2_Message* msg) {
    if (n.IdEvents == nullptr || n.IdEventsInUse == 0) return;
    const RTS_UI32 id = msg->IdFlags & CL2_ID_MASK_11;
    // Working on a copy makes the event that is tested the one that is posted, even if the entry
    // changes meanwhile.
    const IdEventEntry e = n.IdEvents[id];
    if (e.Refs == 0 || e.Event == 0) return;
    // The message stays alive while the event is posted, whoever reads it meanwhile.
    MBM_MsgAddRef(msg);
    CB_PostEvent(e.Event, CL2_EVENT_CLASS, id);
    MBM_MsgRelease(msg);
}

bool EndReceiver(Hold& receiver, CL2_Driver* h) {
    // The caller's hold keeps the block whole past End, so its words can still be walked for the
    // event references and its links removed.
    auto* r = receiver.get<CL2_Receiver>();
    if (!receiver.End(FinishReceiver)) return false;
    // Distribution finds receivers through these lists under the same lock: from here on it no
    // longer reaches this one. Its memory goes when the last call holding it ends.
    NetState* n = NetOfKnownHandle(h);
    if (n != nullptr && r->Event != 0) ForEachReceiverId(r, [&](RTS_UI32 id) { ReleaseEventRef(*n, id); });
    Unlink(n, r);
    return true;
}

void EndReceiversOf(CL2_Driver* h) {
    // Net is used instead of RegisteredNet because the lock is needed also after the driver has
    // unregistered.
    std::lock_guard guard(Net(h->NetId).SemRx);
    // Each pass takes the head and removes it, through EndReceiver or directly, so the loop ends
    // with an empty list.
    while (CL2_Receiver* r = h->Receivers) {
        Hold receiver = Live().Use(r, kKindReceiver);
        if (!receiver || !EndReceiver(receiver, h)) Unlink(NetOfKnownHandle(h), r);  // ended elsewhere
    }
}

CL2_Receiver* CreateArrayReceiver(CL2_Driver* hDriver, CL2_ArrayEntry* pArray, RTS_UI32 count, RTS_I16 event,
                                  RTS_UI8 tag, ApplicationRecord* app, QRV_RESULT* pResult) {
    HandleCall call(hDriver, pResult);
    NetState* n = call.Net();
    if (n == nullptr) return nullptr;
    if (pArray == nullptr || count == 0) return qrvframe::Fail(pResult, CL2_ERR_PARAMETER);
    // The library writes the array later, from other callers' distribution: an application's array
    // must lie wholly in that application.
    if (app != nullptr) {
        const RTS_UINTPTR bytes = static_cast<RTS_UINTPTR>(count) * sizeof(CL2_ArrayEntry);
        // Dividing back detects a wrapped product. With 32-bit addresses and 8-byte entries, a
        // count of 0x20000001 gives 8 bytes, which divides to 1 and is refused instead of passing
        // the range check as one entry.
        if (bytes / sizeof(CL2_ArrayEntry) != count || qrvframe::ApplicationOfRange(pArray, bytes) != app) {
            return qrvframe::Fail(pResult, CL2_ERR_PARAMETER);
        }
    }
    for (RTS_UI32 i = 0; i < count; ++i) {
        const RTS_UI32 f = pArray[i].IdFlags;
        if ((f & CL2_FLAG_EXT) != 0 || (f & CL2_ID_MASK_29) > CL2_ID_MASK_11) return qrvframe::Fail(pResult, CL2_ERR_ID);
        // FindEntry needs strictly rising identifiers. Equal neighbours such as 0x100, 0x100 are
        // refused too, since a search can return only one of them.
        if (i > 0 && (f & CL2_ID_MASK_11) <= (pArray[i - 1].IdFlags & CL2_ID_MASK_11)) {
            return qrvframe::Fail(pResult, CL2_ERR_PARAMETER);
        }
    }
    CL2_Receiver* r = NewReceiver(call, CL2_KIND_ARRAY, false, nullptr, pResult);
    if (r == nullptr) return nullptr;
    auto* index = new (std::nothrow) ArrayIndex;
    if (index == nullptr) {
        delete r;
        return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    }
    r->Event = event;
    r->Tag = tag;
    r->Word[W0] = W(pArray);
    r->Word[W1] = W(index);
    r->Word[W2] = count;
    std::lock_guard guard(n->SemRx);
    if (!StillOpen(call.Handle(), r, pResult)) return nullptr;
    // Messages already waiting go to the older receivers before this one is linked, so a new
    // receiver gets only what is distributed later. The lock is held from the StillOpen check to
    // Publish, which keeps these steps together.
    Distribute(*n, false);
    for (RTS_UI32 i = 0; i < count; ++i) {
        const RTS_UI32 id = pArray[i].IdFlags & CL2_ID_MASK_11;
        // Whatever the caller left in Message is dropped without release; from here on the entry
        // holds only what the library stores.
        pArray[i].Message = nullptr;
        index->Ids.Set(id);
        SetFilter(*n, id, (pArray[i].IdFlags & CL2_FLAG_TX) != 0);
        AddEventRef(*n, id, event);
    }
    // An array of IEC code goes with its application.
    return Publish(*n, call.Handle(), r, app, pResult);
}

}  // namespace cl2

using namespace cl2;

CL2_Receiver* CL2_CreateSingleIdReceiver(CL2_Driver* hDriver, RTS_UI32 id, RTS_UI8 rtr, RTS_UI8 ext, RTS_UI8 tx,
                                         RTS_UI8 latest, RTS_I16 event, RTS_UI8 tag, QRV_RESULT* pResult) {
    // An id beyond its format's bits would receive the messages of the id it is cut to.
    if (id > (ext ? CL2_ID_MASK_29 : CL2_ID_MASK_11)) {
        qrvframe::Log(CMPID_CmpQRVCanL2, LOG_WARNING, ERR_PARAMETER, "CAN id 0x%X does not fit %s identifier",
                      static_cast<unsigned>(id), ext ? "an extended" : "a standard");
        return qrvframe::Fail(pResult, CL2_ERR_ID);
    }
    HandleCall call(hDriver, pResult);
    NetState* n = call.Net();
    QRV_HANDLE queue = nullptr;
    CL2_Receiver* r = NewReceiver(call, latest ? CL2_KIND_SINGLE_LATEST : CL2_KIND_SINGLE_QUEUED, !latest, &queue,
                                  pResult);
    if (r == nullptr) return nullptr;
    // This is the exact IdFlags a message must carry: id 0x123 gives 0x123, with rtr 0x40000123,
    // with tx 0x80000123, with ext 0x20000123.
    const RTS_UI32 flags = (ext ? (id & CL2_ID_MASK_29) | CL2_FLAG_EXT : id & CL2_ID_MASK_11) |
                           (rtr ? CL2_FLAG_RTR : 0) | (tx ? CL2_FLAG_TX : 0);
    r->Word[W0] = flags;
    if (!latest) r->Word[W1] = W(queue);
    r->Tag = tag;
    std::lock_guard guard(n->SemRx);
    if (!StillOpen(call.Handle(), r, pResult)) return nullptr;
    Distribute(*n, false);
    // Bitmaps and events cover 11-bit identifiers only. For an extended receiver Event stays 0
    // even if one was passed, so no references are released later that were never added.
    if (!ext) {
        SetFilter(*n, flags, tx != 0);
        if (event != 0) {
            AddEventRef(*n, flags, event);
            r->Event = event;
        }
    }
    return Publish(*n, call.Handle(), r, nullptr, pResult);
}

CL2_Receiver* CL2_CreateMaskReceiver(CL2_Driver* hDriver, RTS_UI32 id, RTS_UI32 mask, RTS_UI8 rtrValue,
                                     RTS_UI8 rtrMask, RTS_UI8 extValue, RTS_UI8 extMask, RTS_UI8 txValue,
                                     RTS_UI8 txMask, RTS_UI8 latest, RTS_I16 event, RTS_UI8 tag,
                                     QRV_RESULT* pResult) {
    HandleCall call(hDriver, pResult);
    NetState* n = call.Net();
    QRV_HANDLE queue = nullptr;
    CL2_Receiver* r = NewReceiver(call, latest ? CL2_KIND_MASK_LATEST : CL2_KIND_MASK_QUEUED, !latest, &queue, pResult);
    if (r == nullptr) return nullptr;
    // A receiver that demands standard frames has its id cut to 11 bits; otherwise all 29 bits are
    // kept.
    RTS_UI32 value = (extMask && !extValue) ? id & CL2_ID_MASK_11 : id & CL2_ID_MASK_29;
    RTS_UI32 m = mask & CL2_ID_MASK_29;
    value |= (rtrValue ? CL2_FLAG_RTR : 0) | (extValue ? CL2_FLAG_EXT : 0) | (txValue ? CL2_FLAG_TX : 0);
    m |= (rtrMask ? CL2_FLAG_RTR : 0) | (extMask ? CL2_FLAG_EXT : 0) | (txMask ? CL2_FLAG_TX : 0);
    // Value bits outside the mask would make the comparison in Matches fail for every message. Id
    // 0x185 with mask 0x780 becomes 0x180 and then admits 0x180 to 0x1FF.
    value &= m;
    r->Word[W0] = value;
    r->Word[W1] = m;
    if (!latest) r->Word[W2] = W(queue);
    r->Event = event;
    r->Tag = tag;
    std::lock_guard guard(n->SemRx);
    if (!StillOpen(call.Handle(), r, pResult)) return nullptr;
    Distribute(*n, false);
    ForEachMaskId(value, m, [&](RTS_UI32 i) {
        // If the transmit flag is not masked, the receiver wants both directions and sets both
        // filters; otherwise txValue picks one.
        if (!txMask || txValue) n->TxFilter.Set(i);
        if (!txMask || !txValue) n->RxFilter.Set(i);
        AddEventRef(*n, i, event);
    });
    return Publish(*n, call.Handle(), r, nullptr, pResult);
}

CL2_Receiver* CL2_CreateIdAreaReceiverEx(CL2_Driver* hDriver, RTS_UI8 first, RTS_UI8 front, RTS_I16 event,
                                         RTS_UI8 tag, QRV_RESULT* pResult) {
    HandleCall call(hDriver, pResult);
    NetState* n = call.Net();
    if (n == nullptr) return nullptr;
    if (first) return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    // The queue is left out until the first CL2_RegisterIdArea. Until then nothing matches, reads
    // return null and the count is 0. The empty bitmap also means there are no event references to
    // undo if Publish fails.
    CL2_Receiver* r = NewReceiver(call, CL2_KIND_AREA, false, nullptr, pResult);
    if (r == nullptr) return nullptr;
    auto* area = new (std::nothrow) IdArea;
    if (area == nullptr) {
        delete r;
        return qrvframe::Fail(pResult, CL2_ERR_NO_MEMORY);
    }
    r->Word[W1] = W(area);
    r->Word[W2] = front ? 1 : 0;
    r->Event = event;
    r->Tag = tag;
    std::lock_guard guard(n->SemRx);
    if (!StillOpen(call.Handle(), r, pResult)) return nullptr;
    return Publish(*n, call.Handle(), r, nullptr, pResult);
}

CL2_Receiver* CL2_CreateIdAreaReceiver(CL2_Driver* hDriver, RTS_UI8 first, RTS_I16 event, RTS_UI8 tag,
                                       QRV_RESULT* pResult) {
    return CL2_CreateIdAreaReceiverEx(hDriver, first, 0, event, tag, pResult);
}

namespace {
// Checks of both area calls: the receiver, the range and its net.
NetState* AreaNet(const ReceiverCall& call, RTS_UI32 first, RTS_UI32 last, QRV_RESULT* pResult) {
    CL2_Receiver* r = call.Receiver();
    if (r == nullptr || r->Kind != CL2_KIND_AREA) return qrvframe::Fail(pResult, CL2_ERR_RECEIVER);
    if (first > last || r->Owner == nullptr) return qrvframe::Fail(pResult, CL2_ERR_PARAMETER);
    // Areas hold 11-bit ids: one beyond would register or release the id it is cut to.
    if (last > CL2_ID_MASK_11) {
        qrvframe::Log(CMPID_CmpQRVCanL2, LOG_WARNING, ERR_PARAMETER,
                      "CAN id area 0x%X-0x%X does not fit standard identifiers", static_cast<unsigned>(first),
                      static_cast<unsigned>(last));
        return qrvframe::Fail(pResult, CL2_ERR_ID);
    }
    NetState* n = call.Net();
    // A driver that has gone is reported as CL2_ERR_PARAMETER here, whereas the read functions
    // report CL2_ERR_DRIVER.
    if (n == nullptr) return qrvframe::Fail(pResult, CL2_ERR_PARAMETER);
    qrvframe::SetResult(pResult, 0);
    return n;
}

// Under the net's SemRx: a receiver deleted since the call took it has given back its event
// references already; its registrations change nothing any more.
bool StillLinked(const CL2_Receiver* r) { return Live().Is(r, kKindReceiver); }
}  // namespace

QRV_RESULT CL2_RegisterIdArea(CL2_Receiver* hReceiver, RTS_UI32 first, RTS_UI32 last, RTS_UI8 rtrValue,
                              RTS_UI8 rtrMask, RTS_UI8 extValue, RTS_UI8 extMask, RTS_UI8 txValue, RTS_UI8 txMask) {
    QRV_RESULT result = 0;
    ReceiverCall call(hReceiver);
    NetState* n = AreaNet(call, first, last, &result);
    if (n == nullptr) return result;
    // Areas take standard frames only, and the caller has to say so: extMask set and extValue
    // zero.
    if (extValue || !extMask) return CL2_ERR_ID;
    const RTS_UI32 value = (rtrValue ? CL2_FLAG_RTR : 0) | (txValue ? CL2_FLAG_TX : 0);
    const RTS_UI32 mask = (rtrMask ? CL2_FLAG_RTR : 0) | (txMask ? CL2_FLAG_TX : 0) | CL2_FLAG_EXT;
    CL2_Receiver* r = call.Receiver();
    IdArea* area = AsArea(r->Word[W1]);
    std::lock_guard guard(n->SemRx);
    if (!StillLinked(r)) return CL2_ERR_RECEIVER;
    // The first registration creates the queue and sets the flag filter for the whole receiver. If
    // the queue cannot be created, the receiver is unchanged and the call can be repeated.
    if (r->Word[W0] == 0) {
        QRV_RESULT res = 0;
        QRV_HANDLE queue = MBM_XChgCreateH(0, 0, 1, 0, 0, 0, &res);
        if (queue == nullptr) return res != 0 ? res : CL2_ERR_NO_MEMORY;
        r->Word[W0] = W(queue);
        area->Value = value;
        area->Mask = mask;
    } else {
        // The flag filter only narrows to what every registration agrees on.
        for (RTS_UI32 flag : {CL2_FLAG_RTR, CL2_FLAG_EXT, CL2_FLAG_TX}) {
            if ((area->Mask & flag) == 0) continue;
            // If one registration demands RTR 0 and the next RTR 1, the RTR bit leaves the filter,
            // and every identifier of the area, earlier ones included, then admits both. A bit
            // once dropped does not return, because the check above skips it.
            if ((mask & flag) == 0 || (area->Value & flag) != (value & flag)) {
                area->Mask &= ~flag;
                area->Value &= ~flag;
            }
        }
    }
    // Waiting messages are distributed before the new identifiers are set, so this receiver does
    // not get older messages for them.
    Distribute(*n, false);
    for (RTS_UI32 i = first;; ++i) {
        const RTS_UI32 id = i % kIds11;
        area->Ids.Set(id);
        if (!txMask || txValue) n->TxFilter.Set(id);
        if (!txMask || !txValue) n->RxFilter.Set(id);
        AddEventRef(*n, id, r->Event);
        // A range of more than 2048 identifiers covers them all once.
        if (i == last || i - first >= kIds11 - 1) break;
    }
    return 0;
}

QRV_RESULT CL2_UnregisterIdArea(CL2_Receiver* hReceiver, RTS_UI32 first, RTS_UI32 last, RTS_UI8, RTS_UI8, RTS_UI8,
                                RTS_UI8, RTS_UI8, RTS_UI8) {
    QRV_RESULT result = 0;
    ReceiverCall call(hReceiver);
    NetState* n = AreaNet(call, first, last, &result);
    if (n == nullptr) return result;
    CL2_Receiver* r = call.Receiver();
    IdArea* area = AsArea(r->Word[W1]);
    std::lock_guard guard(n->SemRx);
    if (!StillLinked(r)) return CL2_ERR_RECEIVER;
    for (RTS_UI32 i = first;; ++i) {
        const RTS_UI32 id = i % kIds11;
        // Identifiers of the range that are not registered are passed over, so they release no
        // reference held by another receiver. Messages already in the queue stay readable, and the
        // net's filter bits stay set because other receivers may share them.
        if (area->Ids.Test(id)) {
            area->Ids.Clear(id);
            if (r->Event != 0) ReleaseEventRef(*n, id);
        }
        if (i == last || i - first >= kIds11 - 1) break;
    }
    return 0;
}

CL2_Receiver* CL2_CreateArrayReceiver(CL2_Driver* hDriver, CL2_ArrayEntry* pArray, RTS_UI32 count, RTS_I16 event,
                                      RTS_UI8 tag, QRV_RESULT* pResult) {
    // Without an application there is no range check: the caller answers for the array being large
    // enough and staying valid until the receiver is gone.
    return CreateArrayReceiver(hDriver, pArray, count, event, tag, nullptr, pResult);
}

QRV_RESULT CL2_DeleteReceiver(CL2_Receiver* hReceiver) {
    ReceiverCall call(hReceiver);
    CL2_Receiver* r = call.Receiver();
    if (r == nullptr || r->Kind < CL2_KIND_MASK_QUEUED || r->Kind > CL2_KIND_ARRAY) return CL2_ERR_RECEIVER;
    CL2_Driver* h = call.Owner();
    if (h == nullptr) return CL2_ERR_DRIVER;
    // Of two deletions of one receiver only one ends it.
    std::lock_guard guard(Net(h->NetId).SemRx);
    // The guard is declared after the call object, so SemRx is released before the call lets go of
    // its hold, and the memory is freed without the lock unless another call still holds the
    // receiver.
    return EndReceiver(call.ReceiverHold(), h) ? 0 : CL2_ERR_RECEIVER;
}

namespace {
// The receiver of the call and its net, distributed; null with the code otherwise.
NetState* ReadyReceiver(const ReceiverCall& call, QRV_RESULT* pResult) {
    if (call.Receiver() == nullptr) return qrvframe::Fail(pResult, CL2_ERR_RECEIVER);
    NetState* n = call.Net();
    if (n == nullptr) return qrvframe::Fail(pResult, CL2_ERR_DRIVER);
    // Messages wait in the net's queue until someone distributes them, so a read that skipped this
    // step could miss frames that have already arrived.
    const QRV_RESULT d = Distribute(*n, false);
    qrvframe::SetResult(pResult, d);
    return d == 0 ? n : nullptr;
}
}  // namespace

CL2_Message* CL2_Read(CL2_Receiver* hReceiver, RTS_UI32* pCount, QRV_RESULT* pResult) {
    if (pCount != nullptr) *pCount = 0;
    ReceiverCall call(hReceiver);
    NetState* n = ReadyReceiver(call, pResult);
    if (n == nullptr) return nullptr;
    CL2_Receiver* r = call.Receiver();
    std::lock_guard rx(n->SemRx);
    switch (r->Kind) {
        case CL2_KIND_MASK_QUEUED:
        case CL2_KIND_SINGLE_QUEUED:
        case CL2_KIND_AREA: {
            const int q = r->Kind == CL2_KIND_MASK_QUEUED ? W2 : r->Kind == CL2_KIND_SINGLE_QUEUED ? W1 : W0;
            // An area without registrations returns null with result 0: no message, but no error
            // either.
            if (r->Word[q] == 0) return nullptr;
            return static_cast<CL2_Message*>(MBM_MsgReceive(AsQueue(r->Word[q]), pCount, nullptr));
        }
        case CL2_KIND_SINGLE_LATEST:
        case CL2_KIND_MASK_LATEST: {
            const int slot = r->Kind == CL2_KIND_SINGLE_LATEST ? W1 : W2;
            // Sem is taken inside SemRx, the same order as in Distribute with StoreLatest; the
            // reverse order could deadlock.
            std::lock_guard guard(n->Sem);
            CL2_Message* m = AsMessage(r->Word[slot]);
            if (pCount != nullptr) *pCount = static_cast<RTS_UI32>(r->Word[slot + 1]);
            r->Word[slot + 1] = 0;
            // The slot keeps its message and the caller gets a reference of its own to release.
            // Reading again before a new message arrives returns the same message with a count of
            // 0.
            if (m != nullptr) MBM_MsgAddRef(m);
            return m;
        }
        default: return qrvframe::Fail(pResult, CL2_ERR_RECEIVER);
    }
}

CL2_Message* CL2_ReadArrayReceiver(CL2_Receiver* hReceiver, RTS_UI32 index, RTS_UI32* pUnread, QRV_RESULT* pResult) {
    if (pUnread != nullptr) *pUnread = 0;
    ReceiverCall call(hReceiver);
    CL2_Receiver* r = call.Receiver();
    if (r == nullptr || r->Kind != CL2_KIND_ARRAY) return qrvframe::Fail(pResult, CL2_ERR_RECEIVER);
    if (ReadyReceiver(call, pResult) == nullptr) return nullptr;
    if (index >= r->Word[W2]) return qrvframe::Fail(pResult, CL2_ERR_PARAMETER);
    ArrayIndex* idx = AsIndex(r->Word[W1]);
    std::lock_guard guard(idx->Lock);
    CL2_ArrayEntry& e = AsArray(r->Word[W0])[index];
    // Unlike a latest slot, the entry is emptied and its reference passes to the caller, so a
    // second read of the same index returns null until the next delivery.
    CL2_Message* m = LiveMessage(e.Message);
    e.Message = nullptr;
    // The unread count falls only for a live message and stops at 0, since the application can
    // alter the entries behind the library's back. With three filled entries, reading one reports
    // 2.
    if (m != nullptr && r->Word[W3] > 0) --r->Word[W3];
    if (pUnread != nullptr) *pUnread = static_cast<RTS_UI32>(r->Word[W3]);
    return m;
}

RTS_UI32 CL2_GetMsgCount(CL2_Receiver* hReceiver, QRV_RESULT* pResult) {
    ReceiverCall call(hReceiver);
    NetState* n = ReadyReceiver(call, pResult);
    if (n == nullptr) return 0;
    CL2_Receiver* r = call.Receiver();
    switch (r->Kind) {
        case CL2_KIND_MASK_QUEUED: return MBM_XChgMsgLeft(AsQueue(r->Word[W2]), pResult);
        case CL2_KIND_SINGLE_QUEUED: return MBM_XChgMsgLeft(AsQueue(r->Word[W1]), pResult);
        case CL2_KIND_AREA: return r->Word[W0] == 0 ? 0 : MBM_XChgMsgLeft(AsQueue(r->Word[W0]), pResult);
        case CL2_KIND_SINGLE_LATEST: {
            std::lock_guard guard(n->Sem);
            // This is the saturated count of StoreLatest, so the result is 0, 1 or 2 and not the
            // number of messages received.
            return static_cast<RTS_UI32>(r->Word[W2]);
        }
        case CL2_KIND_MASK_LATEST: {
            std::lock_guard guard(n->Sem);
            return static_cast<RTS_UI32>(r->Word[W3]);
        }
        default: return qrvframe::FailWith<RTS_UI32>(pResult, CL2_ERR_RECEIVER, 0);
    }
}

RTS_UI32 CL2_LostMessages(CL2_Receiver* hReceiver, QRV_RESULT* pResult) {
    Hold held = Live().Use(hReceiver, kKindReceiver, "a CAN receiver function");
    auto* r = held.get<CL2_Receiver>();
    if (r == nullptr) return qrvframe::FailWith<RTS_UI32>(pResult, CL2_ERR_RECEIVER, 0);
    qrvframe::SetResult(pResult, 0);
    // Counts failed queue sends and failed clones since creation; reading does not reset it.
    // Messages overwritten in a latest slot or an array entry are not included. No net is needed,
    // so the count is available also after the driver has gone.
    return r->Lost;
}
