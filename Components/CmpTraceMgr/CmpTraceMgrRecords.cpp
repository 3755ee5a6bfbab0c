// Trace records: adding and removing them, their configuration, and the updates that append
// samples to their ring buffers.
//
// A ring buffer holds BufferSize / EntrySize entries of a 32-bit time offset and the value.
// WriteOffset is where the next entry goes; OldestOffset stays kNotWrapped until the buffer has
// filled once and equals WriteOffset from then on. Both are always multiples of EntrySize below
// BufferSize, so an entry never straddles the end. A writer counts itself in the record's
// WriteSeq before it touches buffer or offsets and out afterwards; readers copy again when a
// write began or ended during their copy.
#include "CmpTraceMgrInternal.h"

#include "SysMemItf.h"

#include <cstring>

namespace tracemgr {
namespace {

// Asked in addition to the size limit in AddRecord, because a short text or a small structure
// could pass that limit by its size alone.
bool IsRefusedClass(RTS_UI32 typeClass) {
    // Texts, wide texts, arrays and structures have no place in an 8-byte sample.
    return typeClass == 16 || typeClass == 17 || typeClass == 26 || typeClass == 28;
}

// Stores one entry at WriteOffset without moving it, so AdvanceOne must follow or the next entry
// overwrites this one. There is no bounds check: it relies on WriteOffset being a multiple of
// EntrySize below BufferSize.
void WriteEntry(TraceRecord* r, RTS_UI32 timeOffset, const void* pValue) {
    RTS_UI8* at = r->pBuffer + Load(r->WriteOffset);
    memcpy(at, &timeOffset, sizeof(timeOffset));
    // A record of size 0 keeps time offsets alone, and CheckArgs lets its value pointer be null,
    // so the copy is skipped.
    if (r->Variable.Size != 0) memcpy(at + sizeof(timeOffset), pValue, r->Variable.Size);
}

// With 8-byte entries in a 24-byte buffer, WriteOffset goes 8, 16, 0. At that 0 OldestOffset
// changes from kNotWrapped to 0, and the next entry moves both to 8.
void AdvanceOne(TraceRecord* r) {
    RTS_UI32 oldest = Load(r->OldestOffset);
    RTS_UI32 write = Load(r->WriteOffset) + r->EntrySize;
    if (oldest != kNotWrapped) oldest += r->EntrySize;
    write %= r->BufferSize;
    // This comes after the step that adds EntrySize to oldest. Set before it, the oldest offset
    // would run one entry ahead of WriteOffset.
    if (oldest == kNotWrapped && write == 0) oldest = 0;  // the buffer has just filled
    if (oldest != kNotWrapped) oldest %= r->BufferSize;
    Store(r->WriteOffset, write);
    Store(r->OldestOffset, oldest);
}

// Whole entries as given, wrapping at the buffer's end.
void WriteEntries(TraceRecord* r, const RTS_UI8* pData, RTS_UI32 bytes) {
    const RTS_UI32 at = Load(r->WriteOffset);
    // At offset 16 of a 24-byte buffer, 16 bytes split into 8 at the end and 8 at the start. The
    // data wraps once at most, so callers must not pass more than BufferSize bytes, or the second
    // copy would overrun the buffer.
    const RTS_UI32 first = bytes < r->BufferSize - at ? bytes : r->BufferSize - at;
    memcpy(r->pBuffer + at, pData, first);
    if (bytes > first) memcpy(r->pBuffer, pData + first, bytes - first);
    const RTS_UI32 oldest = Load(r->OldestOffset);
    const RTS_UI32 write = static_cast<RTS_UI32>((RTS_UI64{at} + bytes) % r->BufferSize);
    // Once wrapped, both offsets move by the same number of bytes and stay equal. A block of
    // exactly BufferSize bytes leaves them where they were.
    if (oldest != kNotWrapped) {
        Store(r->OldestOffset, static_cast<RTS_UI32>((RTS_UI64{oldest} + bytes) % r->BufferSize));
    } else if (RTS_UI64{at} + bytes >= r->BufferSize) {
        // These entries filled the buffer: the oldest now lies where the next one goes.
        Store(r->OldestOffset, write);
    }
    Store(r->WriteOffset, write);
}

// The cast keeps the low 32 bits of the time since StartTime, which is the width an entry has for
// it.
RTS_UI32 TimeOffsetNow(const TracePacket* p) { return static_cast<RTS_UI32>(PacketNow(p) - p->StartTime); }

// The arguments of an update, checked before anything changes.
RTS_RESULT CheckArgs(const TraceRecord* r, const UpdateArgs& args) {
    switch (args.kind) {
        case UpdateKind::Read:
            return ERR_OK;
        case UpdateKind::Entries:
            // A partial entry would leave WriteOffset off the entry grid: with 8-byte entries, 12
            // bytes leave a remainder of 4 and are refused with ERR_FAILED. EntrySize includes the
            // 4-byte offset, so the divisor is not zero.
            if (args.ulSize % r->EntrySize != 0) return ERR_FAILED;
            if (args.ulSize > r->BufferSize || (args.pData == nullptr && args.ulSize != 0)) return ERR_PARAMETER;
            return ERR_OK;
        case UpdateKind::Value:
            return args.ulSize == r->Variable.Size && (args.pData != nullptr || r->Variable.Size == 0) ? ERR_OK
                                                                                                  : ERR_PARAMETER;
        case UpdateKind::Values:
            // Here ulSize counts values, not bytes. It may exceed what the buffer holds, since the
            // values are written one by one and the later ones replace the oldest.
            if (args.ulSize != 0 && (args.pTimestamps == nullptr || (args.pData == nullptr && r->Variable.Size != 0))) {
                return ERR_PARAMETER;
            }
            return ERR_OK;
    }
    return ERR_PARAMETER;
}

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

}  // namespace

// Bypasses the recording, cycle and trigger checks of UpdateRecord. A packet being restored is not
// yet complete, so IsRecording would refuse its samples. The entries keep the time offsets they
// come with.
RTS_RESULT RestoreEntries(TraceRecord* pRecord, const RTS_UI8* pEntries, RTS_UI32 ulBytes) {
    if (ulBytes % pRecord->EntrySize != 0 || ulBytes > pRecord->BufferSize) return ERR_PARAMETER;
    BeginWrite(pRecord);
    WriteEntries(pRecord, pEntries, ulBytes);
    EndWrite(pRecord);
    return ERR_OK;
}

// ERR_PENDING means that the cycle was counted but not sampled. The caller must hold a reference
// to the packet, because the record is used here without the list lock.
RTS_RESULT UpdateRecord(TracePacket* pPacket, TraceRecord* pRecord, const UpdateArgs& args) {
    const RTS_RESULT checked = CheckArgs(pRecord, args);
    if (checked != ERR_OK) return checked;
    if (!IsRecording(pPacket, pRecord)) {
        // IsRecording may itself have stopped the packet when this record passed its limit after
        // the trigger. A triggered packet that is still not stopped is stopped here, and the call
        // returns ERR_OK although it stored no sample.
        if (TriggerStateOf(pPacket) == TRACE_TRIGGER_STATE_TRIGGERED && PacketState(pPacket) != TRACE_PACKET_STATE_STOPPED) {
            StopPacket(pPacket);
            return ERR_OK;
        }
        return ERR_NOT_INITIALIZED;
    }
    // The new count decides: with EveryNCycles at 3, cycles 1 and 2 return ERR_PENDING and cycle 3
    // is sampled. Values of 0 and 1 sample every cycle.
    const RTS_UI32 cycles = __atomic_add_fetch(&pRecord->CycleCounter, 1u, __ATOMIC_ACQ_REL);
    if (pPacket->EveryNCycles > 1 && cycles % pPacket->EveryNCycles != 0) return ERR_PENDING;

    RTS_UI8 value[TRACE_MAX_VALUE_SIZE] = {};
    if (args.kind == UpdateKind::Read) {
        // Read before the buffer is touched: a reader waits for no value.
        const RTS_RESULT read = ReadVariable(pPacket, &pRecord->Variable, value);
        // A failed read leaves the buffer and its offsets as they were, but its cycle has already
        // been counted.
        if (read != ERR_OK) return read;
    }
    // No path may return between here and EndWrite, or readers would take the write as still
    // running.
    BeginWrite(pRecord);
    switch (args.kind) {
        case UpdateKind::Read:
            WriteEntry(pRecord, TimeOffsetNow(pPacket), value);
            AdvanceOne(pRecord);
            break;
        case UpdateKind::Entries:
            WriteEntries(pRecord, static_cast<const RTS_UI8*>(args.pData), args.ulSize);
            break;
        case UpdateKind::Value:
            WriteEntry(pRecord, TimeOffsetNow(pPacket), args.pData);
            AdvanceOne(pRecord);
            break;
        case UpdateKind::Values: {
            const auto* values = static_cast<const RTS_UI8*>(args.pData);
            for (RTS_UI32 i = 0; i < args.ulSize; ++i) {
                // The caller's timestamps are stored unchanged as time offsets. The index is
                // widened before the multiplication so that a large count does not wrap in 32 bits
                // where RTS_SIZE is wider.
                WriteEntry(pRecord, args.pTimestamps[i], values + RTS_SIZE{i} * pRecord->Variable.Size);
                AdvanceOne(pRecord);
            }
            break;
        }
    }
    EndWrite(pRecord);
    // Counts update calls, not entries: a call with ten values adds 1. IsRecording compares this
    // count with UpdatesAfterTrigger: with a limit of 2, updates at counts 0, 1 and 2 are taken,
    // and the check at 3 stops the packet.
    if (TriggerStateOf(pPacket) == TRACE_TRIGGER_STATE_TRIGGERED) {
        __atomic_add_fetch(&pRecord->SamplesAfterTrigger, 1u, __ATOMIC_ACQ_REL);
    }
    return ERR_OK;
}

}  // namespace tracemgr

using namespace tracemgr;

// The caller must hold the packet. The record is built completely outside the list lock and linked
// last; a failure on the way sets pResult and returns null.
TraceRecord* tracemgr::AddRecord(TracePacket* p, const TraceRecordConfig* pConfig, RTS_RESULT* pResult,
                                 RTS_UI32* pulWireId) {
    auto failed = [pResult](RTS_RESULT result) -> TraceRecord* {
        RtsSetResult(pResult, result);
        return nullptr;
    };
    if (pConfig == nullptr || pConfig->Variable.pszName == nullptr) return failed(ERR_PARAMETER);
    const TraceVariableDesc& v = pConfig->Variable;
    if (IsRefusedClass(v.TypeClass) || v.Size > TRACE_MAX_VALUE_SIZE) return failed(ERR_PARAMETER);
    // A buffer without entries could hold no sample.
    if (p->BufferEntries == 0) return failed(ERR_PARAMETER);
    const RTS_UI64 entrySize = RTS_UI64{v.Size} + sizeof(RTS_UI32);
    // Computed in 64 bits so that the limit sees the true size: 0x20000000 entries of 8 bytes
    // would come out as 0 in 32 bits. EntrySize and BufferSize are narrowed only after this check.
    const RTS_UI64 bufferSize = RTS_UI64{p->BufferEntries} * entrySize;
    if (bufferSize > TRACE_MAX_BUFFER_BYTES) {
        Log(LOG_WARNING, ERR_NO_MEMORY, 0,
            "Trace record <name>%s</name> refused: %u entries of %u bytes exceed the limit of a record's buffer",
            v.pszName, p->BufferEntries, static_cast<RTS_UI32>(entrySize));
        return failed(ERR_NO_MEMORY);
    }

    auto* r = static_cast<TraceRecord*>(MemPoolGetBlock2(S().hRecordPool.load(), 1, CMPTRACEMGR_NAME, nullptr));
    if (r == nullptr) return failed(ERR_NO_MEMORY);
    const RTS_RESULT copied = CopyVariable(&r->Variable, r->Name, &v);
    if (copied != ERR_OK) {
        FreeRecord(r);
        return failed(copied);
    }
    r->GraphColor = pConfig->GraphColor;
    r->GraphType = pConfig->GraphType;
    r->MinWarningColor = pConfig->MinWarningColor;
    r->MaxWarningColor = pConfig->MaxWarningColor;
    r->CriticalLowerLimit = pConfig->CriticalLowerLimit;
    r->CriticalUpperLimit = pConfig->CriticalUpperLimit;
    r->ActivateMinWarning = pConfig->ActivateMinWarning;
    r->ActivateMaxWarning = pConfig->ActivateMaxWarning;
    r->YAxis = pConfig->YAxis;
    r->CycleCounter = 0;
    r->WriteSeq = 0;
    // WriteOffset is 0 both in an empty buffer and in one that has just filled; kNotWrapped tells
    // the two apart.
    r->OldestOffset = kNotWrapped;
    r->WriteOffset = 0;
    r->EntrySize = static_cast<RTS_UI32>(entrySize);
    r->BufferSize = static_cast<RTS_UI32>(bufferSize);
    r->pBuffer = static_cast<RTS_UI8*>(SysMemAllocData(CMPTRACEMGR_NAME, r->BufferSize, nullptr));
    if (r->pBuffer == nullptr) {
        FreeRecord(r);
        return failed(ERR_NO_MEMORY);
    }
    {
        ListLock lock;
        // Holding the packet keeps it in memory but does not stop a deletion from unlinking it.
        // The test and the append share one lock, so no other holder of the lock comes between
        // them.
        if (Load(p->Unlinked) != 0) {
            FreeRecord(r);
            return failed(ERR_PARAMETER);
        }
        r->WireId = NextWireId();
        if (pulWireId != nullptr) *pulWireId = r->WireId;
        // Must stay the last step: sampling walks the records without the lock and may use this
        // one as soon as it is linked.
        MemPoolAppendUsedBlockToPool(r, p->hRecords);
    }
    // Removed meanwhile, the record still stays in memory: the caller holds its packet.
    PostRecordEvent(TRACEEVT_RECORD_ADDED, p, r);
    p->ChangeTimestamp = RtcNow();
    RtsSetResult(pResult, ERR_OK);
    return r;
}

// Pointers inside Variable, such as pszName, are copied as pointers, so they are usable only as
// long as what the record's own description points to.
void tracemgr::CopyRecordConfig(const TraceRecord* r, TraceRecordConfig* pConfig) {
    pConfig->Variable = r->Variable;
    pConfig->GraphColor = r->GraphColor;
    pConfig->GraphType = r->GraphType;
    pConfig->MinWarningColor = r->MinWarningColor;
    pConfig->MaxWarningColor = r->MaxWarningColor;
    pConfig->CriticalLowerLimit = r->CriticalLowerLimit;
    pConfig->CriticalUpperLimit = r->CriticalUpperLimit;
    pConfig->ActivateMinWarning = r->ActivateMinWarning;
    pConfig->ActivateMaxWarning = r->ActivateMaxWarning;
    pConfig->YAxis = r->YAxis;
}

namespace {

// The removal of the record that find names under the list lock, on a packet the caller holds.
template <typename Find>
RTS_RESULT Remove(TracePacket* p, Find&& find) {
    // Removal takes the lock twice: first to find and mark the record, then to retire it. The mark
    // keeps a second removal from retiring the same record in between.
    TraceRecord* r = nullptr;
    {
        ListLock lock;
        r = find();
        if (r == nullptr) return ERR_PARAMETER;
        // Taken by this removal: another finds it no longer.
        Store(r->Removing, 1);
    }
    // Posted between the two locked sections, so handlers run without this call's list lock and
    // before the record is retired.
    PostRecordEvent(TRACEEVT_RECORD_REMOVED, p, r);
    p->ChangeTimestamp = RtcNow();
    ListLock lock;
    RetireRecord(p, r);
    return ERR_OK;
}

}  // namespace

RTS_RESULT tracemgr::RemoveRecordByWireId(TracePacket* pPacket, RTS_UI32 ulWireId) {
    const RTS_RESULT result = Remove(pPacket, [&] { return RecordByWireId(pPacket, ulWireId); });
    // Runs after Remove has returned and released the list lock.
    if (result == ERR_OK) ReclaimAfterRemoval();
    return result;
}

RTS_HANDLE TraceMgrRecordAdd(RTS_HANDLE hPacket, const TraceRecordConfig* pConfig, RTS_RESULT* pResult) {
    PacketRef ref(hPacket);
    if (!ref.Valid()) return Fail(pResult, ERR_PARAMETER);
    // AddRecord has already set pResult in both outcomes, so the failure path below returns the
    // invalid handle without setting it again.
    TraceRecord* r = AddRecord(ref.Get(), pConfig, pResult, nullptr);
    return r != nullptr ? HandleOf(r) : RTS_INVALID_HANDLE;
}

RTS_RESULT TraceMgrRecordRemove(RTS_HANDLE hPacket, RTS_HANDLE hRecord) {
    if (!IsHandle(hPacket) || !IsHandle(hRecord)) return ERR_PARAMETER;
    RTS_RESULT result = ERR_PARAMETER;
    {
        PacketRef ref(hPacket);
        if (!ref.Valid()) return ERR_PARAMETER;
        result = Remove(ref.Get(), [&] { return FindRecord(ref.Get(), hRecord); });
    }
    // The packet reference ended with the block above, so this call no longer holds the packet
    // while memory is reclaimed.
    if (result == ERR_OK) ReclaimAfterRemoval();
    return result;
}

RTS_RESULT TraceMgrRecordGetConfig(RTS_HANDLE hPacket, RTS_HANDLE hRecord, TraceRecordConfig* pConfig) {
    PacketRef ref(hPacket);
    TraceRecord* r = ref.Valid() ? FindRecord(ref.Get(), hRecord) : nullptr;
    if (r == nullptr || pConfig == nullptr) return ERR_PARAMETER;
    CopyRecordConfig(r, pConfig);
    return ERR_OK;
}

RTS_HANDLE TraceMgrRecordGetFirst(RTS_HANDLE hPacket, RTS_RESULT* pResult) {
    PacketRef ref(hPacket);
    if (!ref.Valid()) return Fail(pResult, ERR_PARAMETER);
    TraceRecord* r = FirstRecord(ref.Get());
    // ERR_NO_OBJECT marks the end of a walk, here a packet without records, while ERR_PARAMETER
    // means a handle was not accepted.
    if (r == nullptr) return Fail(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return r;
}

// The walk holds nothing between calls. If hRecord was removed since the last one, it is not found
// and the result is ERR_PARAMETER, so the caller has to begin again with the first record.
RTS_HANDLE TraceMgrRecordGetNext(RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_RESULT* pResult) {
    PacketRef ref(hPacket);
    TraceRecord* current = ref.Valid() ? FindRecord(ref.Get(), hRecord) : nullptr;
    if (current == nullptr) return Fail(pResult, ERR_PARAMETER);
    TraceRecord* r = NextRecord(ref.Get(), current);
    if (r == nullptr) return Fail(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return r;
}

namespace {

// Both handles are looked up anew on each call, and the packet reference lasts until UpdateRecord
// has returned.
RTS_RESULT Update(RTS_HANDLE hPacket, RTS_HANDLE hRecord, const UpdateArgs& args) {
    PacketRef ref(hPacket);
    TraceRecord* r = ref.Valid() ? FindRecord(ref.Get(), hRecord) : nullptr;
    if (r == nullptr) return ERR_PARAMETER;
    return UpdateRecord(ref.Get(), r, args);
}

}  // namespace

RTS_RESULT TraceMgrRecordUpdate(RTS_HANDLE hPacket, RTS_HANDLE hRecord) {
    return Update(hPacket, hRecord, UpdateArgs{UpdateKind::Read, nullptr, 0, nullptr});
}

// The caller supplies finished entries, each a 32-bit time offset followed directly by the value.
// Unlike the single-value update, no current time is added.
RTS_RESULT TraceMgrRecordUpdate2(RTS_HANDLE hPacket, RTS_HANDLE hRecord, const void* pEntries, RTS_UI32 ulByteCount) {
    return Update(hPacket, hRecord, UpdateArgs{UpdateKind::Entries, pEntries, ulByteCount, nullptr});
}

RTS_RESULT TraceMgrRecordUpdate3(RTS_HANDLE hPacket, RTS_HANDLE hRecord, const void* pValue, RTS_UI32 ulValueSize) {
    return Update(hPacket, hRecord, UpdateArgs{UpdateKind::Value, pValue, ulValueSize, nullptr});
}

// The values lie without gaps, Variable.Size bytes apart: three 2-byte values are read at 0, 2 and
// 4. The whole call counts as one cycle, so EveryNCycles takes or skips all of them together.
RTS_RESULT TraceMgrRecordUpdate4(RTS_HANDLE hPacket, RTS_HANDLE hRecord, const RTS_UI32* pTimestamps,
                                 const void* pValues, RTS_UI32 ulCount) {
    return Update(hPacket, hRecord, UpdateArgs{UpdateKind::Values, pValues, ulCount, pTimestamps});
}
