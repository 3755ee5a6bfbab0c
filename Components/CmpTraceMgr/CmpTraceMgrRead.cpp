// Reading samples while the tasks go on recording: the read pass of a client with its hold of
// the packet, and the copy of a record's samples in chronological order, all of them or those
// from a time stamp on.
//
// No lock is taken for a copy. A reader copies while no write is under way and copies again when
// a write began or ended meanwhile (the record's WriteSeq); every offset it computes stays inside
// the buffer, whatever a writer does at the same time.
#include "CmpTraceMgrInternal.h"

#include "SysTimeItf.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace tracemgr {
namespace {

constexpr RTS_UI32 kSpinRounds = 16;
constexpr auto kWriterWait = std::chrono::microseconds(50);

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// The samples of a record as a sequence of entries in ring order, oldest first.
struct Ring {
    const RTS_UI8* buffer;
    RTS_UI32 entrySize;
    RTS_UI32 entries;  // in the buffer
    RTS_UI32 start;    // entry index of the oldest sample
    RTS_UI32 count;    // samples held

    const RTS_UI8* At(RTS_UI32 i) const { return buffer + RTS_SIZE{(start + i) % entries} * entrySize; }
    RTS_UI32 TimeAt(RTS_UI32 i) const {
        RTS_UI32 t;
        memcpy(&t, At(i), sizeof(t));
        return t;
    }
};

Ring RingOf(const TraceRecord* r, RTS_UI32 write, RTS_UI32 oldest) {
    Ring ring{r->pBuffer, r->EntrySize, r->BufferSize / r->EntrySize, 0, 0};
    // Offsets read while a writer moves them are brought back into the buffer; the copy that
    // used them is repeated anyway.
    const RTS_UI32 writeIndex = (write / r->EntrySize) % ring.entries;
    if (oldest == kNotWrapped) {
        ring.count = writeIndex;
    } else {
        ring.start = writeIndex;
        ring.count = ring.entries;
    }
    return ring;
}

// The first sample whose time offset is not below the time stamp, with the 32-bit offsets
// compared as 33-bit values across their wrap.
RTS_UI32 FirstFrom(const Ring& ring, RTS_UI32 timestamp) {
    if (ring.count == 0) return 0;
    constexpr RTS_UI32 kHigh = 0xF0000000u;
    constexpr RTS_UI32 kLow = 0x10000000u;
    const RTS_UI32 oldestTime = ring.TimeAt(0);
    RTS_UI64 target = timestamp;
    bool wrapped = false;
    if (oldestTime > kHigh && timestamp < kLow) {
        target += RTS_UI64{1} << 32;
        wrapped = true;
    }
    const bool lift = timestamp > kHigh || wrapped;
    auto key = [&](RTS_UI32 i) {
        const RTS_UI32 t = ring.TimeAt(i);
        return lift && t < kLow ? t + (RTS_UI64{1} << 32) : RTS_UI64{t};
    };
    RTS_UI32 low = 0;
    RTS_UI32 high = ring.count;
    while (low < high) {
        const RTS_UI32 mid = low + (high - low) / 2;
        if (key(mid) < target) low = mid + 1;
        else high = mid;
    }
    return low;
}

// Copies n entries from index first on; the ring may wrap at the buffer's end.
void CopyEntries(const Ring& ring, RTS_UI32 first, RTS_UI32 n, RTS_UI8* pOut) {
    RTS_UI32 done = 0;
    while (done < n) {
        const RTS_UI32 physical = (ring.start + first + done) % ring.entries;
        const RTS_UI32 run = n - done < ring.entries - physical ? n - done : ring.entries - physical;
        memcpy(pOut + RTS_SIZE{done} * ring.entrySize, ring.buffer + RTS_SIZE{physical} * ring.entrySize,
               RTS_SIZE{run} * ring.entrySize);
        done += run;
    }
}

RTS_RESULT ReadRecord(const TraceRecord* r, void* pBuffer, RTS_UI32 timestamp, RTS_UI32* pulSize) {
    const RTS_UI32 started = SysTimeGetMs();
    const RTS_UI32 capacity = *pulSize / r->EntrySize * r->EntrySize;
    for (RTS_UI32 round = 0;; ++round) {
        if (SysTimeGetMs() - started > TRACE_READ_TIMEOUT_MS) {
            *pulSize = 0;
            return ERR_TIMEOUT;
        }
        const RTS_UI64 before = __atomic_load_n(&r->WriteSeq, __ATOMIC_ACQUIRE);
        if ((before & kWritersMask) != 0) {
            // A write is under way; a writer of lower priority than this thread gets the processor.
            if (round >= kSpinRounds) std::this_thread::sleep_for(kWriterWait);
            continue;
        }
        const Ring ring = RingOf(r, Load(r->WriteOffset), Load(r->OldestOffset));
        const RTS_UI32 first = timestamp == 0 ? 0 : FirstFrom(ring, timestamp);
        const RTS_UI32 chosen = ring.count - first;
        const RTS_UI64 available = RTS_UI64{chosen} * r->EntrySize;
        const RTS_UI32 delivered = available < capacity ? static_cast<RTS_UI32>(available) : capacity;
        if (pBuffer != nullptr) CopyEntries(ring, first, delivered / r->EntrySize, static_cast<RTS_UI8*>(pBuffer));
        // The copy's loads are done before the word is looked at again.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&r->WriteSeq, __ATOMIC_ACQUIRE) != before) continue;
        *pulSize = delivered;
        return available > capacity ? ERR_ENTRIES_REMAINING : ERR_OK;
    }
}

// The read of a record of a packet the caller holds.
RTS_RESULT Read(TracePacket* p, TraceRecord* r, void* pBuffer, RTS_UI32 timestamp, RTS_UI32* pulSize) {
    if (pulSize == nullptr) return ERR_PARAMETER;
    if ((FlagsOf(p) & TRACE_PACKET_FLAG_COMPLETE) == 0) return ERR_NOT_INITIALIZED;
    return ReadRecord(r, pBuffer, timestamp, pulSize);
}

// The hold of IEC code belongs to its application (released when it exits), that of a native
// caller to its thread.
RTS_RESULT Begin(RTS_HANDLE hPacket, ApplicationRecord* pOwnerApp) {
    if (!IsHandle(hPacket) || S().hPackets.load() == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    TracePacket* p = nullptr;
    {
        ListLock lock;
        p = static_cast<TracePacket*>(hPacket);
        if (!IsListed(p)) return ERR_PARAMETER;
        if ((FlagsOf(p) & TRACE_PACKET_FLAG_COMPLETE) == 0) return ERR_NOT_INITIALIZED;
        const RTS_RESULT held = AddHold(p, pOwnerApp != nullptr ? 0 : ThreadKey(), pOwnerApp);
        if (held != ERR_OK) return held;
    }
    PostPacketEvent(TRACEEVT_READ_BEGIN, p);
    return ERR_OK;
}

RTS_RESULT End(RTS_HANDLE hPacket, ApplicationRecord* pOwnerApp) {
    if (!IsHandle(hPacket) || S().hPackets.load() == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    RTS_RESULT result = ERR_PARAMETER;
    {
        ListLock lock;
        auto* p = static_cast<TracePacket*>(hPacket);
        if (IsListed(p)) {
            result = (FlagsOf(p) & TRACE_PACKET_FLAG_COMPLETE) != 0 && PacketState(p) == TRACE_PACKET_STATE_RUNNING
                         ? ERR_OK
                         : ERR_NOT_INITIALIZED;
        }
    }
    ReleaseHold(hPacket, pOwnerApp != nullptr ? 0 : ThreadKey(), pOwnerApp);
    return result;
}

}  // namespace

// For the IEC functions.
RTS_RESULT ReadBeginFor(RTS_HANDLE hPacket, ApplicationRecord* pOwnerApp) { return Begin(hPacket, pOwnerApp); }
RTS_RESULT ReadEndFor(RTS_HANDLE hPacket, ApplicationRecord* pOwnerApp) { return End(hPacket, pOwnerApp); }

}  // namespace tracemgr

using namespace tracemgr;

RTS_RESULT TraceMgrPacketReadBegin(RTS_HANDLE hPacket) { return Begin(hPacket, nullptr); }

RTS_RESULT TraceMgrPacketReadEnd(RTS_HANDLE hPacket) { return End(hPacket, nullptr); }

RTS_RESULT TraceMgrPacketRead2(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pBuffer, RTS_UI32 ulTimestamp,
                               RTS_UI32* pulSize) {
    PacketRef ref(hPacket);
    TraceRecord* r = ref.Valid() ? FindRecord(ref.Get(), hRecord) : nullptr;
    if (r == nullptr) return ERR_PARAMETER;
    return Read(ref.Get(), r, pBuffer, ulTimestamp, pulSize);
}

RTS_RESULT TraceMgrPacketRead(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pBuffer, RTS_UI32* pulSize) {
    return TraceMgrPacketRead2(hPacket, hRecord, pBuffer, 0, pulSize);
}

RTS_HANDLE TraceMgrPacketReadFirst2(RTS_HANDLE hPacket, void* pBuffer, RTS_UI32 ulTimestamp, RTS_UI32* pulSize,
                                    RTS_RESULT* pResult) {
    PacketRef ref(hPacket);
    if (!ref.Valid()) return Fail(pResult, ERR_PARAMETER);
    TraceRecord* r = FirstRecord(ref.Get());
    if (r == nullptr) return Fail(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, Read(ref.Get(), r, pBuffer, ulTimestamp, pulSize));
    return r;
}

RTS_HANDLE TraceMgrPacketReadFirst(RTS_HANDLE hPacket, void* pBuffer, RTS_UI32* pulSize, RTS_RESULT* pResult) {
    return TraceMgrPacketReadFirst2(hPacket, pBuffer, 0, pulSize, pResult);
}

RTS_HANDLE TraceMgrPacketReadNext2(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pBuffer, RTS_UI32 ulTimestamp,
                                   RTS_UI32* pulSize, RTS_RESULT* pResult) {
    PacketRef ref(hPacket);
    TraceRecord* current = ref.Valid() ? FindRecord(ref.Get(), hRecord) : nullptr;
    if (current == nullptr) return Fail(pResult, ERR_PARAMETER);
    TraceRecord* r = NextRecord(ref.Get(), current);
    if (r == nullptr) return Fail(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, Read(ref.Get(), r, pBuffer, ulTimestamp, pulSize));
    return r;
}

RTS_HANDLE TraceMgrPacketReadNext(RTS_HANDLE hPacket, RTS_HANDLE hRecord, void* pBuffer, RTS_UI32* pulSize,
                                  RTS_RESULT* pResult) {
    return TraceMgrPacketReadNext2(hPacket, hRecord, pBuffer, 0, pulSize, pResult);
}
