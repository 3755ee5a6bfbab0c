// Service group 15, service 7: the samples a packet recorded since the client's last fetch, as
// many records' as fit into the reply, with the mark that more are waiting.
//
// The client carries the time stamps from one request to the next; samples are sent from the
// time stamp on. kReadReserve bytes of the reply stay free for the closing tags whenever the room
// for samples is computed.
#include "CmpTraceMgrService.h"

namespace tracemgr::srv {
namespace {

struct ReadRequest {
    RTS_UI32 record = kNoHandle;
    bool hasRecord = false;
    RTS_UI32 recordTimestamp = 0;
    RTS_UI32 timestamp = 0;
};

ReadRequest Parse(const Request& rq) {
    ReadRequest r;
    ForEachTag(rq.pData, rq.ulSize, [&r](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size, bool parent) {
        if (parent) return;
        RTS_UI32 value = 0;
        const bool ok = ReadU32(content, size, &value);
        switch (id) {
            case TAG_RECORD:
                r.hasRecord = true;
                r.record = ok ? value : kNoHandle;
                break;
            case TAG_RECORD_TIMESTAMP:
                if (ok) r.recordTimestamp = value;
                break;
            case TAG_TIMESTAMP:
                if (ok) r.timestamp = value;
                break;
            default:
                break;
        }
    });
    return r;
}

void WriteStateBlock(BTagWriter* w, RTS_HANDLE hPacket) {
    TracePacketState state{};
    if (TraceMgrPacketGetState(hPacket, &state) != ERR_OK) return;
    RTS_UI32 change = 0;
    RTS_UI64 absolute = 0;
    TraceMgrPacketGetChangeTimestamp(hPacket, &change);
    TraceMgrPacketGetAbsoluteStartTime(hPacket, &absolute);
    BTagWriterStartTag(w, TAG_STATE_BLOCK, BTAG_ALIGN_4_0, 0);
    WriteU32(w, TAG_STATE, state.State);
    WriteU32(w, TAG_TRIGGER_STATE, state.TriggerState.State);
    WriteU64(w, TAG_START_TIME, state.StartTime);
    WriteU32(w, TAG_CHANGE_TIMESTAMP, change);
    WriteU64(w, TAG_ABSOLUTE_START, absolute);
    WriteU64(w, TAG_TRIGGER_TIMESTAMP, state.TriggerState.Timestamp);
    WriteU32(w, TAG_TRIGGER_DATE, state.TriggerState.Date);
    BTagWriterEndTag(w, TAG_STATE_BLOCK);
}

RTS_UI32 Free(BTagWriter* w) { return BTagWriterGetAvailableBuffer(w); }
RTS_UI32 Room(RTS_UI32 available) { return available > kReadReserve ? available - kReadReserve : 0; }

// Tag 0x41 and tag 0x42 with the samples of the record from the time stamp on, in at most ulRoom
// bytes; the read's result, ERR_NO_BUFFER when the reply has no room for the reservation.
RTS_RESULT WriteSamples(BTagWriter* w, RTS_HANDLE hPacket, RTS_HANDLE hRecord, RTS_UI32 ulTimestamp, RTS_UI32 ulRoom) {
    WriteU32(w, TAG_RECORD, RecordWireId(hPacket, hRecord));
    if (BTagWriterStartTag(w, TAG_SAMPLES, BTAG_ALIGN_4_0, 0) != ERR_OK) return ERR_NO_BUFFER;
    RTS_RESULT result = ERR_NO_BUFFER;
    BTagWriterSavepoint before;
    RTS_UI8* reserved = nullptr;
    if (BTagWriterCreateSavepoint(w, &before) == ERR_OK && BTagWriterAppendRaw(w, &reserved, ulRoom) == ERR_OK) {
        RTS_UI32 size = ulRoom;
        result = TraceMgrPacketRead2(hPacket, hRecord, reserved, ulTimestamp, &size);
        // The samples stay where they were copied; the reservation shrinks to them.
        BTagWriterRestoreSavepoint(w, &before);
        RTS_UI8* kept = nullptr;
        if (size > ulRoom || BTagWriterAppendRaw(w, &kept, size) != ERR_OK) result = ERR_NO_BUFFER;
    }
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(w, TAG_SAMPLES);
    return result;
}

RTS_UI32 EntrySize(RTS_HANDLE hPacket, RTS_HANDLE hRecord) {
    TraceRecordConfig c{};
    return TraceMgrRecordGetConfig(hPacket, hRecord, &c) == ERR_OK ? c.Variable.Size + 4 : 4;
}

// Steps 3 to 6 of the read: the records from the first one on while they fit.
RTS_RESULT ReadRecords(BTagWriter* w, RTS_HANDLE hPacket, const ReadRequest& rr) {
    RTS_UI32 available = Free(w);
    RTS_UI32 room = Room(available);
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE record = RTS_INVALID_HANDLE;
    RTS_UI32 timestamp = rr.timestamp;
    if (rr.hasRecord) {
        record = FindRecord(hPacket, rr.record);
        if (!IsHandle(record)) return ERR_PARAMETER;
        timestamp = rr.recordTimestamp > rr.timestamp ? rr.recordTimestamp : rr.timestamp;
        result = TraceMgrPacketRead2(hPacket, record, nullptr, timestamp, &room);
    } else {
        record = TraceMgrPacketReadFirst2(hPacket, nullptr, timestamp, &room, &result);
        if (!IsHandle(record)) return result == ERR_NO_OBJECT ? ERR_OK : result;
    }
    if (result != ERR_OK && result != ERR_ENTRIES_REMAINING) return result;
    for (;;) {
        result = WriteSamples(w, hPacket, record, timestamp, room);
        if (result == ERR_ENTRIES_REMAINING) {
            if (available < room + EntrySize(hPacket, record)) {
                WriteU16(w, TAG_MORE, static_cast<RTS_UI16>(ERR_ENTRIES_REMAINING));
                return ERR_ENTRIES_REMAINING;
            }
            result = ERR_OK;
        }
        if (result != ERR_OK) return result;
        available = Free(w);
        if (available < kReadReserve) {
            WriteU16(w, TAG_MORE, static_cast<RTS_UI16>(ERR_ENTRIES_REMAINING));
            return ERR_ENTRIES_REMAINING;
        }
        room = Room(available);
        timestamp = rr.timestamp;
        RTS_RESULT next = ERR_FAILED;
        record = TraceMgrPacketReadNext2(hPacket, record, nullptr, timestamp, &room, &next);
        if (!IsHandle(record)) return ERR_OK;
        if (next != ERR_OK && next != ERR_ENTRIES_REMAINING) return next;
    }
}

}  // namespace

void ServiceRead(const Request& rq, BTagWriter* w) {
    const ReadRequest rr = Parse(rq);
    PacketTarget t;
    if (!TargetPacket(rq, RIGHT_VIEW, w, &t)) return;
    RTS_RESULT result = TraceMgrPacketReadBegin(t.hPacket);
    if (result == ERR_OK) {
        WriteStateBlock(w, t.hPacket);
        result = ReadRecords(w, t.hPacket, rr);
    }
    // Also after a failed begin: it gives back nothing it did not take.
    TraceMgrPacketReadEnd(t.hPacket);
    WriteResult(w, result);
}

}  // namespace tracemgr::srv
