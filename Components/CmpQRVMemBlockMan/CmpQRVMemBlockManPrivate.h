// What the parts of CmpQRVMemBlockMan share: the live objects, the locks, memory and events.
#pragma once

#include "CmpQRVMemBlockManItf.h"
#include "QrvFrame.h"

#include <functional>
#include <initializer_list>

struct ApplicationRecord;

namespace mbm {

// Kinds of the live-object ranges.
enum Kind : RTS_UI32 {
    kPool = 1,
    kPoolChunk,
    kExchange,
    kExchangeChunk,
    kFlat,
    kReadyList,
};

qrvframe::LiveObjects& Live();
// A call's hold on one of the objects (see qrvframe::LiveObjects): every function takes one on
// each object it was given before it touches it, and a deletion ends the object through it.
using Hold = qrvframe::LiveObjects::Hold;

// The export tables (CmpQRVMemBlockManIec.cpp).
extern const ApiExportRow kIecTable[];
extern const ApiExportRow kNativeTable[];

inline RTS_UI32 Align(RTS_UI64 size) { return static_cast<RTS_UI32>((size + MBM_ALIGN - 1) & ~RTS_UI64{MBM_ALIGN - 1}); }
// Saturates a size computed in 64 bits to the 32-bit answer of a size function.
inline RTS_UI32 SizeAnswer(RTS_UI64 size) { return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<RTS_UI32>(size); }

// Caller memory as the objects use it: the start rounded up to MBM_ALIGN, the size shrunk by
// what the rounding skips (0 when nothing is left).
struct Area {
    RTS_UI8* start;
    RTS_UI32 size;
};
Area AlignArea(void* pMemory, RTS_UI32 ulMemSize);

// Heap memory of the component (zeroed, below 4 GiB); null when there is none.
void* HeapAlloc(RTS_UI64 size);
void HeapFree(void* p);

// Objects that post events carry their handle in 32 bits: caller memory above 4 GiB (only native
// callers can place objects there) is refused when an event is asked for.
bool EventsAllowed(const void* pMemory, RTS_SIZE size, std::initializer_list<RTS_I16> events);

// Posts an event of these objects (class 1, the handle as value); nothing for event 0. Called
// after the object's lock is released.
void PostEvent(RTS_I16 event, const void* handle);

// The object's lock, held for the guard's life.
class Locked {
public:
    explicit Locked(RTS_HANDLE lock);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    RTS_HANDLE lock_;
};
RTS_HANDLE NewLock();
void DeleteLock(RTS_HANDLE lock);

// The slot whose data a handle names, in a range of a pool or exchange: its own memory after a
// header of ownHeader bytes, or a chunk. Slots of stride bytes, each a link header of
// slotHeader bytes and then the data. Null when the handle is no slot's data there.
inline RTS_UI8* SlotOf(const qrvframe::LiveObjects::Range& range, bool own, RTS_SIZE ownHeader, RTS_SIZE slotHeader,
                       RTS_UI32 stride, const void* handle) {
    const RTS_UINTPTR first = range.begin + (own ? ownHeader : sizeof(MBM_Chunk));
    const RTS_UINTPTR slot = reinterpret_cast<RTS_UINTPTR>(handle) - slotHeader;
    if (slot < first || (slot - first) % stride != 0 || slot + stride > range.end) return nullptr;
    return reinterpret_cast<RTS_UI8*>(slot);
}

// A chunk list in memory the caller's code can write over, walked before its object ends: each
// link must name the start of a live chunk of that kind of the owner, each chunk once. The list
// is cut at the first link that does not (false then); pfKept sees each chunk kept.
bool KeepOwnChunks(MBM_Chunk** ppList, const void* owner, RTS_UI32 kind,
                   const std::function<void(const qrvframe::LiveObjects::Range&)>& pfKept = {});

// Lowest set bit of a non-zero byte.
inline RTS_UI32 LowBit(RTS_UI8 value) { return static_cast<RTS_UI32>(__builtin_ctz(value)); }

// The exchange of a message handle held for the call, and the message's header, after the
// handle was found to be the data of a message of a live pool-mode exchange; empty otherwise.
Hold MessageOf(QRV_HANDLE hMessage, MBM_Message** ppMessage);
inline void* DataOf(MBM_Message* m) { return reinterpret_cast<RTS_UI8*>(m) + sizeof(MBM_Message); }
// A message's reference added or released, for messages found already. The release that brings
// home the last message of an exchange whose deletion waits for it ends the exchange.
QRV_RESULT AddRef(MBM_PoolExchange* x, MBM_Message* m);
QRV_RESULT Release(Hold& owner, MBM_Message* m);

// What finishes an ended object once no call holds it (qrvframe::LiveObjects::Finish): its lock
// and heap chunks, and its memory where that is the component's. A deleted exchange's queued
// messages go home first, a deleted flat table's references go back.
RTS_RESULT FinishPool(void* object, RTS_UI32 kind, bool* pKeep);
// Before an exchange ends (with its memory still registered): what its caller's code wrote over
// in its header, queues or chunk list is made to fit its memory, for the finish to walk.
void SecureExchange(MBM_Exchange* x);
RTS_RESULT FinishExchange(void* object, RTS_UI32 kind, bool* pKeep);
RTS_RESULT FinishList(void* object, RTS_UI32 kind, bool* pKeep);
// The same for objects in an application's memory that is about to be reinitialised or freed:
// only what lies outside it.
RTS_RESULT FinishExchangeOfApplication(void* object, RTS_UI32 kind, bool* pKeep);
RTS_RESULT FinishFlatOfApplication(void* object, RTS_UI32 kind, bool* pKeep);

}  // namespace mbm
