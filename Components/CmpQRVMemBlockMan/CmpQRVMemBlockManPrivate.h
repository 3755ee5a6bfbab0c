// What the parts of CmpQRVMemBlockMan share: the live objects, the locks, memory and events.
#pragma once

#include "CmpQRVMemBlockManItf.h"
#include "QrvFrame.h"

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

// Lowest set bit of a non-zero byte.
inline RTS_UI32 LowBit(RTS_UI8 value) { return static_cast<RTS_UI32>(__builtin_ctz(value)); }

// The exchange of a message handle and the message's header, after the handle was found to be
// the data of a message of a live pool-mode exchange; null otherwise.
MBM_PoolExchange* ExchangeOfMessage(QRV_HANDLE hMessage, MBM_Message** ppMessage);
inline void* DataOf(MBM_Message* m) { return reinterpret_cast<RTS_UI8*>(m) + sizeof(MBM_Message); }
// A message's release and the reference the flat tables add, for messages found already.
QRV_RESULT AddRef(MBM_PoolExchange* x, MBM_Message* m);
QRV_RESULT Release(MBM_PoolExchange* x, MBM_Message* m);

// Releases the objects that lie in an application's memory (their locks and heap chunks): the
// application's memory is about to be reinitialised or freed.
void ReleasePools(const qrvframe::LiveObjects::Range& range);
void ReleaseExchange(const qrvframe::LiveObjects::Range& range);
void ReleaseFlatOrList(const qrvframe::LiveObjects::Range& range);

}  // namespace mbm
