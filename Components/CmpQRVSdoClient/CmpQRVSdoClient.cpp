// CmpQRVSdoClient: one non-blocking step of an SDO transfer per call, with all its state in the
// caller's request record.
#include "CmpQRVSdoClientPrivate.h"

#include "CmpByteOrder.h"
#include "CmpChecksumItf.h"
#include "CmpQRVTickItf.h"
#include "CmpQRVTickUtilItf.h"

#include <cstring>

namespace sdoclient {

RTS_UI32 g_maxSegmentsPerCycle = 0;

namespace {

// Flags of the protocol phase.
constexpr RTS_UI16 kExpedited = 0x0002;
constexpr RTS_UI16 kSegmentPhase = 0x0008;
constexpr RTS_UI16 kLastSegment = 0x0010;
constexpr RTS_UI16 kSegmented = 0x0020;
constexpr RTS_UI16 kBlock = 0x0040;
constexpr RTS_UI16 kBlockSegments = 0x0080;
constexpr RTS_UI16 kBlockEnd = 0x0200;
constexpr RTS_UI16 kServerCrc = 0x0400;
constexpr RTS_UI16 kToggle = 0x8000;

constexpr RTS_UI32 kDefaultTimeoutUs = 1000000;
constexpr RTS_UI8 kMaxBlockSize = 127;

using byteorder::Le16;
using byteorder::Le32;
using byteorder::PutLe16;
using byteorder::PutLe32;

CL2_Driver* DriverOf(const SDO_Request* r) { return static_cast<CL2_Driver*>(r->Driver); }
CL2_Receiver* ReceiverOf(const SDO_Request* r) { return static_cast<CL2_Receiver*>(r->Receiver); }
RTS_UI8* DataOf(const SDO_Request* r) { return static_cast<RTS_UI8*>(r->Data); }

// A frame to the server: 8 bytes on TxCobId, priority 2.
bool Send(SDO_Request* r, const RTS_UI8 (&frame)[8]) {
    QRV_RESULT result = 0;
    CL2_Message* m = CL2_CreateMessage(DriverOf(r), r->TxCobId, 8, 0, 0, &result);
    if (m == nullptr) return false;
    memcpy(m->Data, frame, 8);
    if (CL2_Write(DriverOf(r), m, 2, 0) != 0) {
        CL2_FreeMessage(m);
        return false;
    }
    return true;
}

// A frame with command, Index and SubIndex; the rest zero.
void Command(const SDO_Request* r, RTS_UI8 command, RTS_UI8 (&frame)[8]) {
    memset(frame, 0, sizeof(frame));
    frame[0] = command;
    PutLe16(frame + 1, r->Index);
    frame[3] = r->SubIndex;
}

void StartTimer(SDO_Request* r) {
    r->StartTick = TICKS_GetTick(0);
    r->TimerRunning = r->TimeoutTicks != 0 ? 1 : 0;
}

void DropReceiver(SDO_Request* r) {
    if (r->Receiver != nullptr) CL2_DeleteReceiver(ReceiverOf(r));
    r->Receiver = nullptr;
    r->TimerRunning = 0;
}

QRV_RESULT Finish(SDO_Request* r, RTS_UI16 state, QRV_RESULT result) {
    DropReceiver(r);
    r->State = state;
    return result;
}

// The client's abort: the frame, the receiver gone, State 100 with the block error's result (or 0:
// the caller tells an abort by the non-zero AbortCode).
QRV_RESULT Abort(SDO_Request* r, RTS_UI32 code, QRV_RESULT result = 0) {
    r->AbortCode = code != 0 ? code : SDO_ABORT_TIMEOUT;
    RTS_UI8 frame[8];
    Command(r, 0x80, frame);
    PutLe32(frame + 4, r->AbortCode);
    Send(r, frame);
    return Finish(r, SDO_STATE_DONE, result);
}

bool SameObject(const SDO_Request* r, const RTS_UI8* f) { return Le16(f + 1) == r->Index && f[3] == r->SubIndex; }

RTS_UI16 BlockCrc(const SDO_Request* r, RTS_UI32 length) {
    return SDO_Crc(DataOf(r), length, r->CrcVariant != 0);
}

enum class Next { Return, Continue };

// The next answer of the server: a frame of 8 bytes the receiver delivered anew, or null.
// Stale frames of a latest-message receiver and frames of another length are released.
CL2_Message* TakeAnswer(SDO_Request* r, QRV_RESULT* pError) {
    for (;;) {
        RTS_UI32 count = 0;
        QRV_RESULT err = 0;
        CL2_Message* m = CL2_Read(ReceiverOf(r), &count, &err);
        if (err != 0) {
            *pError = err;
            return nullptr;
        }
        if (m == nullptr) return nullptr;
        const bool latest = r->Receiver != nullptr && ReceiverOf(r)->Kind == CL2_KIND_SINGLE_LATEST;
        if ((latest && count == 0) || CL2_MsgLength(m) != 8) {
            CL2_FreeMessage(m);
            if (latest) return nullptr;
            continue;
        }
        return m;
    }
}

// The most that Length of a read in progress may hold: the caller's buffer size until the
// server's size arrived, then the bytes received so far (the library sets Length to them).
RTS_UI32 ReadLengthBound(const SDO_Request* r) {
    return (r->Flags & (kSegmentPhase | kBlockSegments)) != 0 ? r->Done : r->Seq;
}

bool TimedOut(const SDO_Request* r) {
    return r->TimerRunning && TICKS_GetTick(0) - r->StartTick > r->TimeoutTicks;
}

// --- writes ----------------------------------------------------------------------------------------

bool SendSegment(SDO_Request* r) {
    const RTS_UI32 remaining = r->Length - r->Done;
    const RTS_UI32 n = remaining < 7 ? remaining : 7;
    const bool last = remaining <= 7;
    const RTS_UI8 toggle = (r->Flags & kToggle) != 0 ? 1 : 0;
    RTS_UI8 frame[8] = {};
    frame[0] = static_cast<RTS_UI8>((toggle << 4) | ((7 - n) << 1) | (last ? 1 : 0));
    if (n != 0) memcpy(frame + 1, DataOf(r) + r->Done, n);
    if (!Send(r, frame)) return false;
    r->Done += n;
    if (last) r->Flags |= kLastSegment;
    StartTimer(r);
    return true;
}

// Block download segments from Seq on, until the sub-block or the data end or the call's share
// is spent.
QRV_RESULT SendBlockSegments(SDO_Request* r) {
    RTS_UI32 sent = 0;
    for (;;) {
        const RTS_UI32 remaining = r->Length - r->Done;
        const bool last = remaining <= 7;
        const RTS_UI32 n = last ? remaining : 7;
        RTS_UI8 frame[8] = {};
        frame[0] = static_cast<RTS_UI8>(r->Seq | (last ? 0x80 : 0));
        if (n != 0) memcpy(frame + 1, DataOf(r) + r->Done, n);
        if (!Send(r, frame)) return Finish(r, SDO_STATE_SEND_FAILED, SDO_ERR_SEND);
        // The last segment's bytes are counted by the end frame.
        if (!last) r->Done += 7;
        if (last) r->Flags |= kLastSegment;
        if (last || r->Seq >= r->BlockSize) {
            StartTimer(r);
            r->State = SDO_STATE_WAIT;
            return 0;
        }
        ++r->Seq;
        if (g_maxSegmentsPerCycle != 0 && ++sent >= g_maxSegmentsPerCycle) return 0;
    }
}

QRV_RESULT StartWrite(SDO_Request* r, RTS_I16 event) {
    const RTS_I16 mode = static_cast<RTS_I16>(r->Mode | (r->Pst << 8));
    // The expedited frame carries one to four bytes: its count of unused bytes has two bits.
    if (mode == 1 && (r->Length > 4 || r->Length == 0)) return Finish(r, SDO_STATE_INVALID, SDO_ERR_REQUEST);
    QRV_RESULT err = 0;
    r->Receiver = CL2_CreateSingleIdReceiver(DriverOf(r), r->RxCobId, 0, 0, 0, 1, event, 0, &err);
    if (r->Receiver == nullptr) return Finish(r, SDO_STATE_NO_RECEIVER, SDO_ERR_RECEIVER);
    r->Done = 0;
    r->Seq = 0;
    r->AbortCode = 0;
    RTS_UI8 frame[8];
    if (mode == 3) {
        r->Flags = kBlock;
        Command(r, 0xC6, frame);
        PutLe32(frame + 4, r->Length);
    } else if (mode == 2 || (mode != 1 && (r->Length > 4 || r->Length == 0))) {
        r->Flags = kSegmented;
        Command(r, 0x21, frame);
        PutLe32(frame + 4, r->Length);
    } else {
        r->Flags = kExpedited;
        Command(r, static_cast<RTS_UI8>(0x23 | ((4 - r->Length) << 2)), frame);
        memcpy(frame + 4, DataOf(r), r->Length);
    }
    StartTimer(r);
    if (!Send(r, frame)) return Finish(r, SDO_STATE_FIRST_SEND_FAILED, SDO_ERR_SEND);
    r->State = SDO_STATE_WAIT;
    return 0;
}

// Parses an answer of a write; Continue when it should wait on.
QRV_RESULT WriteAnswer(SDO_Request* r, const RTS_UI8* f, Next* pNext) {
    *pNext = Next::Return;
    const RTS_UI8 c = f[0];
    if (c == 0x80) {
        if (!SameObject(r, f)) return *pNext = Next::Continue, 0;
        r->AbortCode = Le32(f + 4);
        return Finish(r, SDO_STATE_DONE, SDO_ERR_SERVER_ABORT);
    }
    if ((r->Flags & (kExpedited | kSegmented)) != 0 && (r->Flags & kSegmentPhase) == 0) {
        if (c < 0x60 || c > 0x7F) return Abort(r, SDO_ABORT_COMMAND);
        if (!SameObject(r, f)) return *pNext = Next::Continue, 0;
        r->TimerRunning = 0;
        if ((r->Flags & kExpedited) != 0) return Finish(r, SDO_STATE_DONE, 0);
        r->Flags = static_cast<RTS_UI16>((r->Flags | kSegmentPhase) & ~kToggle);
        if (!SendSegment(r)) return Finish(r, SDO_STATE_SEND_FAILED, SDO_ERR_SEND);
        return *pNext = Next::Continue, 0;
    }
    if ((r->Flags & kSegmentPhase) != 0) {
        if (c < 0x20 || c > 0x3F) return Abort(r, SDO_ABORT_COMMAND);
        const bool toggle = (c & 0x10) != 0;
        if (toggle != ((r->Flags & kToggle) != 0)) return Abort(r, SDO_ABORT_TOGGLE);
        r->TimerRunning = 0;
        if ((r->Flags & kLastSegment) != 0 || (r->Length != 0 && r->Done >= r->Length)) {
            return Finish(r, SDO_STATE_DONE, 0);
        }
        r->Flags ^= kToggle;
        if (!SendSegment(r)) return Finish(r, SDO_STATE_SEND_FAILED, SDO_ERR_SEND);
        return *pNext = Next::Continue, 0;
    }
    // Block download.
    if ((c & 0xE0) != 0xA0) return Abort(r, SDO_ABORT_COMMAND);
    const RTS_UI8 kind = c & 0x03;
    if ((r->Flags & kBlockEnd) != 0) {
        if (kind != 1) return Abort(r, SDO_ABORT_COMMAND);
        return Finish(r, SDO_STATE_DONE, 0);
    }
    if ((r->Flags & kBlockSegments) == 0) {
        if (kind != 0) return Abort(r, SDO_ABORT_COMMAND);
        if (!SameObject(r, f)) return *pNext = Next::Continue, 0;
        // A sub-block of 0 or more than 127 segments cannot be counted with seven bits.
        if (f[4] == 0 || f[4] > kMaxBlockSize) return Abort(r, SDO_ABORT_BLOCK_SIZE, SDO_ERR_BLOCK_SIZE);
        r->BlockSize = f[4];
        if ((c & 0x04) != 0) r->Flags |= kServerCrc;
        r->Flags |= kBlockSegments;
        r->Seq = 1;
        r->TimerRunning = 0;
        r->State = SDO_STATE_BLOCK;
        return SendBlockSegments(r);
    }
    if (kind != 2) return Abort(r, SDO_ABORT_COMMAND);
    if (f[1] != r->Seq) return Abort(r, SDO_ABORT_SEQUENCE);
    if (f[2] == 0 || f[2] > kMaxBlockSize) return Abort(r, SDO_ABORT_BLOCK_SIZE, SDO_ERR_BLOCK_SIZE);
    r->BlockSize = f[2];
    r->TimerRunning = 0;
    if ((r->Flags & kLastSegment) == 0) {
        r->Seq = 1;
        r->State = SDO_STATE_BLOCK;
        return SendBlockSegments(r);
    }
    const RTS_UI32 lastBytes = r->Length - r->Done;
    RTS_UI8 frame[8] = {};
    frame[0] = static_cast<RTS_UI8>(0xC1 | ((7 - lastBytes) << 2));
    if ((r->Flags & kServerCrc) != 0) PutLe16(frame + 1, BlockCrc(r, r->Length));
    if (!Send(r, frame)) return Finish(r, SDO_STATE_SEND_FAILED, SDO_ERR_SEND);
    r->Done = r->Length;
    r->Flags |= kBlockEnd;
    StartTimer(r);
    return *pNext = Next::Continue, 0;
}

// --- reads -----------------------------------------------------------------------------------------

QRV_RESULT StartRead(SDO_Request* r, RTS_I16 event) {
    const bool block = r->Mode != 0;
    QRV_RESULT err = 0;
    r->Receiver = CL2_CreateSingleIdReceiver(DriverOf(r), r->RxCobId, 0, 0, 0, block ? 0 : 1, event, 0, &err);
    if (r->Receiver == nullptr) return Finish(r, SDO_STATE_NO_RECEIVER, SDO_ERR_RECEIVER);
    RTS_UI8 frame[8];
    if (block) {
        Command(r, 0xA4, frame);
        frame[4] = kMaxBlockSize;
        frame[5] = r->Pst;
    } else {
        Command(r, 0x40, frame);
    }
    r->Flags = block ? kBlock : 0;
    // Until the server names its size, Remaining keeps the size of the caller's buffer: the
    // bound that Length is held to at every later call (IEC code may change the record).
    r->Seq = r->Length;
    r->Done = 0;
    r->BlockSize = 0;
    r->AbortCode = 0;
    StartTimer(r);
    if (!Send(r, frame)) return Finish(r, SDO_STATE_FIRST_SEND_FAILED, SDO_ERR_SEND);
    r->State = SDO_STATE_WAIT;
    return 0;
}

bool RequestSegment(SDO_Request* r) {
    RTS_UI8 frame[8] = {};
    frame[0] = static_cast<RTS_UI8>(0x60 | ((r->Flags & kToggle) != 0 ? 0x10 : 0));
    if (!Send(r, frame)) return false;
    StartTimer(r);
    return true;
}

QRV_RESULT ReadAnswer(SDO_Request* r, const RTS_UI8* f, Next* pNext) {
    *pNext = Next::Return;
    const RTS_UI8 c = f[0];
    if (c == 0x80) {
        if (!SameObject(r, f)) return *pNext = Next::Continue, 0;
        r->AbortCode = Le32(f + 4);
        return Finish(r, SDO_STATE_DONE, SDO_ERR_SERVER_ABORT);
    }
    if ((r->Flags & kSegmentPhase) != 0) {
        if (c >= 0x20) return Abort(r, SDO_ABORT_COMMAND);
        const bool toggle = (c & 0x10) != 0;
        if (toggle != ((r->Flags & kToggle) != 0)) return Abort(r, SDO_ABORT_TOGGLE);
        RTS_UI32 n = 7u - ((c >> 1) & 0x07);
        // Never more than the size the server announced, which fits the buffer.
        if (n > r->Seq) n = r->Seq;
        memcpy(DataOf(r) + r->Done, f + 1, n);
        r->Done += n;
        r->Seq -= n;
        r->Length = r->Done;
        r->TimerRunning = 0;
        if ((c & 0x01) != 0) return Finish(r, SDO_STATE_DONE, 0);
        r->Flags ^= kToggle;
        if (!RequestSegment(r)) return Finish(r, SDO_STATE_SEGMENT_REQUEST_FAILED, SDO_ERR_RECEIVER);
        return *pNext = Next::Continue, 0;
    }
    if (c >= 0x40 && c <= 0x5F) {
        if (!SameObject(r, f)) return *pNext = Next::Continue, 0;
        r->TimerRunning = 0;
        if ((c & 0x02) != 0) {
            const RTS_UI32 n = (c & 0x01) != 0 ? 4u - ((c >> 2) & 0x03) : (r->Length < 4 ? r->Length : 4);
            if (n > r->Length) return Finish(r, SDO_STATE_SEND_FAILED, SDO_ERR_BUFFER);
            memset(DataOf(r), 0, r->Length);
            memcpy(DataOf(r), f + 4, n);
            r->Length = n;
            return Finish(r, SDO_STATE_DONE, 0);
        }
        if ((c & 0x01) == 0) return Abort(r, SDO_ABORT_COMMAND);
        r->Seq = Le32(f + 4);
        if (r->Seq > r->Length) return Finish(r, SDO_STATE_TOO_LONG, SDO_ERR_BUFFER);
        r->Length = 0;
        r->Done = 0;
        r->Flags = static_cast<RTS_UI16>((r->Flags | kSegmentPhase) & ~kToggle);
        if (!RequestSegment(r)) return Finish(r, SDO_STATE_SEGMENT_REQUEST_FAILED, SDO_ERR_RECEIVER);
        return *pNext = Next::Continue, 0;
    }
    if ((r->Flags & kBlock) != 0 && (c & 0xE0) == 0xC0 && (r->Flags & kBlockSegments) == 0) {
        if ((c & 0x01) != 0 || (c & 0x02) == 0) return Abort(r, SDO_ABORT_COMMAND);
        if (!SameObject(r, f)) return *pNext = Next::Continue, 0;
        if ((c & 0x04) != 0) r->Flags |= kServerCrc;
        r->Seq = Le32(f + 4);
        if (r->Seq > r->Length) return Finish(r, SDO_STATE_TOO_LONG, SDO_ERR_BUFFER);
        RTS_UI8 frame[8];
        Command(r, 0xA3, frame);
        if (!Send(r, frame)) return Finish(r, SDO_STATE_SEGMENT_REQUEST_FAILED, SDO_ERR_RECEIVER);
        r->BlockSize = 0;
        r->Done = 0;
        r->Length = 0;
        r->Flags |= kBlockSegments;
        StartTimer(r);
        r->State = SDO_STATE_BLOCK;
        return *pNext = Next::Continue, 0;
    }
    return Abort(r, SDO_ABORT_COMMAND);
}

// A frame of a block upload: a segment, or in the end phase the end frame.
QRV_RESULT BlockUploadFrame(SDO_Request* r, const RTS_UI8* f, Next* pNext) {
    *pNext = Next::Return;
    const RTS_UI8 c = f[0];
    if (c == 0x80 && SameObject(r, f)) {
        r->AbortCode = Le32(f + 4);
        return Finish(r, SDO_STATE_DONE, SDO_ERR_SERVER_ABORT);
    }
    if ((r->Flags & kBlockEnd) != 0) {
        if ((c & 0xE3) != 0xC1) return Abort(r, SDO_ABORT_COMMAND);
        if ((r->Flags & kServerCrc) != 0 && Le16(f + 1) != BlockCrc(r, r->Length)) {
            return Abort(r, SDO_ABORT_CRC, SDO_ERR_BLOCK_CRC);
        }
        RTS_UI8 frame[8] = {0xA1};
        Send(r, frame);
        return Finish(r, SDO_STATE_DONE, 0);
    }
    const RTS_UI8 seq = c & 0x7F;
    const bool last = (c & 0x80) != 0;
    if (seq == 0 || seq != r->BlockSize + 1) return Abort(r, SDO_ABORT_SEQUENCE, SDO_ERR_BLOCK_SEQUENCE);
    if ((!last && r->Seq <= 7) || (last && r->Seq > 7)) return Abort(r, SDO_ABORT_BLOCK_SIZE, SDO_ERR_BLOCK_SIZE);
    r->BlockSize = seq;
    const RTS_UI32 n = r->Seq < 7 ? r->Seq : 7;
    memcpy(DataOf(r) + r->Done, f + 1, n);
    r->Done += n;
    r->Seq -= n;
    r->Length = r->Done;
    if (last || seq == kMaxBlockSize) {
        RTS_UI8 frame[8] = {0xA2, seq, kMaxBlockSize};
        if (!Send(r, frame)) return Finish(r, SDO_STATE_SEGMENT_REQUEST_FAILED, SDO_ERR_RECEIVER);
        r->BlockSize = 0;
        if (last) r->Flags |= kBlockEnd;
    }
    StartTimer(r);
    return *pNext = Next::Continue, 0;
}

// The address range of Data must lie in the application whose memory holds the record.
bool DataInCallersApplication(const SDO_Request* r, const void* record, RTS_UI32 length) {
    ApplicationRecord* app = qrvframe::ApplicationOf(record);
    if (app == nullptr) return true;
    return qrvframe::ApplicationOfRange(r->Data, length) == app;
}

}  // namespace

QRV_RESULT Step(SDO_Request* r, bool write, RTS_I16 event, const void* record) {
    if (r == nullptr) return SDO_ERR_REQUEST;
    if (write && r->NodeId == 0) return WriteLocalObject(r, record != nullptr ? record : r);
    if (r->State == SDO_STATE_ABORT) {
        if (r->Driver != nullptr && r->NodeId >= 1 && r->NodeId <= 127) {
            r->TxCobId = 0x600u + r->NodeId;
            Abort(r, r->AbortCode);
        }
        return Finish(r, SDO_STATE_DONE, 0);
    }
    // A read in progress fills at most Done + Remaining bytes: the buffer size until the server
    // named its own size (which was checked against the buffer then).
    const bool readStarted = !write && r->State != SDO_STATE_START;
    const RTS_UI32 extent = readStarted ? r->Done + r->Seq : r->Length;
    if (r->Data == nullptr || r->Driver == nullptr || r->NodeId == 0 || r->NodeId > 127 ||
        !DataInCallersApplication(r, record != nullptr ? record : r, extent)) {
        return Finish(r, SDO_STATE_INVALID, SDO_ERR_REQUEST);
    }
    // Length is the bound of the buffer's clearing and of the CRC: a Length grown since the last
    // call would reach past the buffer the transfer was started with.
    const bool inTransfer = r->State == SDO_STATE_WAIT || r->State == SDO_STATE_BLOCK;
    if (!write && inTransfer && r->Length > ReadLengthBound(r)) {
        return Finish(r, SDO_STATE_INVALID, SDO_ERR_REQUEST);
    }
    // A write sends Length - Done more bytes from Data + Done: a Length lowered below the bytes
    // sent would wrap that count and send on past the data.
    if (write && inTransfer && r->Length < r->Done) return Finish(r, SDO_STATE_INVALID, SDO_ERR_REQUEST);
    r->TxCobId = 0x600u + r->NodeId;
    r->RxCobId = 0x580u + r->NodeId;
    r->TimeoutTicks = TICKU_ConvertUSecToTick(r->TimeoutGiven ? r->Timeout : kDefaultTimeoutUs);
    if (r->State == SDO_STATE_START) return write ? StartWrite(r, event) : StartRead(r, event);
    if (r->State == SDO_STATE_BLOCK && write) return SendBlockSegments(r);
    if (r->State != SDO_STATE_WAIT && r->State != SDO_STATE_BLOCK) return 0;  // final: nothing to do
    for (;;) {
        QRV_RESULT err = 0;
        CL2_Message* m = TakeAnswer(r, &err);
        if (err != 0) return Finish(r, SDO_STATE_READ_FAILED, SDO_ERR_RECEIVER);
        if (m == nullptr) {
            if (TimedOut(r)) return Finish(r, SDO_STATE_TIMEOUT, SDO_ERR_TIMEOUT);
            return 0;
        }
        RTS_UI8 frame[8];
        memcpy(frame, m->Data, 8);
        CL2_FreeMessage(m);
        StartTimer(r);
        Next next = Next::Return;
        QRV_RESULT result = 0;
        if (write) result = WriteAnswer(r, frame, &next);
        else if (r->State == SDO_STATE_BLOCK) result = BlockUploadFrame(r, frame, &next);
        else result = ReadAnswer(r, frame, &next);
        if (next == Next::Return || r->State >= SDO_STATE_TIMEOUT) return result;
        // A block download waits again only after its sub-block went out.
        if (write && r->State == SDO_STATE_BLOCK) return 0;
    }
}

}  // namespace sdoclient

RTS_UI16 SDO_Crc(const RTS_UI8* pData, RTS_UI32 length, bool bitwise) {
    if (pData == nullptr) length = 0;
    if (!bitwise) return CRC16Finish(CRC16Update(0, pData, length));
    RTS_UI16 crc = 0;
    for (RTS_UI32 i = 0; i < length; ++i) {
        crc ^= pData[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<RTS_UI16>((crc >> 1) ^ 0x1021) : crc >> 1;
    }
    return crc;
}

QRV_RESULT SDO_Write2(SDO_Request* pRequest, RTS_I16 event) { return sdoclient::Step(pRequest, true, event); }
QRV_RESULT SDO_Read2(SDO_Request* pRequest, RTS_I16 event) { return sdoclient::Step(pRequest, false, event); }

namespace {
// The legacy record through the full one and back.
QRV_RESULT Legacy(SDO_RequestLegacy* p, bool write, RTS_I16 event) {
    if (p == nullptr) return SDO_ERR_REQUEST;
    SDO_Request r{};
    r.NodeId = p->NodeId;
    r.Index = p->Index;
    r.SubIndex = p->SubIndex;
    r.TimeoutGiven = p->TimeoutGiven;
    r.Mode = p->Mode;
    r.Pst = p->Pst;
    r.State = p->State;
    r.Length = p->Length;
    memcpy(&r.Data, &p->Data, offsetof(SDO_RequestLegacy, Timeout) + sizeof(p->Timeout) - offsetof(SDO_RequestLegacy, Data));
    const QRV_RESULT result = sdoclient::Step(&r, write, event, p);
    p->State = r.State;
    p->Length = static_cast<RTS_UI16>(r.Length);
    memcpy(&p->Data, &r.Data, offsetof(SDO_RequestLegacy, Timeout) + sizeof(p->Timeout) - offsetof(SDO_RequestLegacy, Data));
    return result;
}
}  // namespace

QRV_RESULT SDO_WriteEx(SDO_RequestLegacy* p, RTS_I16 event) { return Legacy(p, true, event); }
QRV_RESULT SDO_ReadEx(SDO_RequestLegacy* p, RTS_I16 event) { return Legacy(p, false, event); }
QRV_RESULT SDO_Write(SDO_RequestLegacy* p) { return Legacy(p, true, 0); }
QRV_RESULT SDO_Read(SDO_RequestLegacy* p) { return Legacy(p, false, 0); }
