// CmpQRVSdoServer: servers per node id, the handling of the client's requests and the answers.
#include "CmpQRVSdoServerItf.h"

#include "CmpAppItf.h"
#include "CmpByteOrder.h"
#include "CmpIecTaskItf.h"
#include "CmpQRVSdoClientItf.h"
#include "CmpQRVTickItf.h"
#include "CmpQRVTickUtilItf.h"
#include "CmpSettingsItf.h"
#include "QrvFrame.h"

#include <algorithm>
#include <cstring>
#include <new>

// One server.
struct CSS_SDOServer {
    CL2_Driver* Driver;
    CL2_Receiver* Receiver;
    RTS_UI8 NodeId;
    RTS_UI8 SendingSegments;  // block upload: the sub-block is being sent
    RTS_UI32 State;
    RTS_UI8 IsDownload;
    RTS_UI8 AccessOpen;  // a begin callback granted access; its end callback is due
    RTS_UI8 LastToggle;
    RTS_UI16 Index;
    RTS_UI8 SubIndex;
    RTS_UI32 Size;
    RTS_UI8* Data;
    RTS_UI32 Length;
    RTS_UI32 Total;
    RTS_UI32 SubBlockBytes;
    CSS_PF_BEGIN_DOWNLOAD BeginDownload;
    CSS_PF_BEGIN_UPLOAD BeginUpload;
    CSS_PF_END_UPLOAD EndUpload;
    CSS_PF_END_DOWNLOAD EndDownload;
    // Opened from IEC code: the function block's instance, the cells of its four methods
    // (EndDownload, EndUpload, BeginDownload, BeginUpload) and its application.
    void* IecInstance;
    IEC_FUNCTION_CELL* Methods[4];
    ApplicationRecord* App;
    RTS_I16 Event;
    RTS_UI32 StartTick;
    RTS_UI8 TimerRunning;
    RTS_UI8 LegacyCrc;
    RTS_UI8 ClientCrc;
    RTS_UI8 BlockSize;
    RTS_UI8 Seq;
    RTS_UI8 Retries;
    RTS_UI8 SeqError;
};

namespace {

constexpr RTS_UI32 kLiveServer = 1;
constexpr RTS_UI32 kTimeoutUs = 1000000;
constexpr RTS_UI8 kMaxBlock = 127;

// Transfer states.
enum : RTS_UI32 {
    kIdle = 0,
    kExpeditedDownload = 1,
    kSegmentedDownload = 2,
    kBlockDownload = 3,
    kBlockDownloadEnd = 4,
    kExpeditedUpload = 5,
    kSegmentedUpload = 6,
    kBlockUploadInitiated = 7,
    kBlockUploadSending = 8,
    kBlockUploadEndSent = 9,
    kAborted = 10,
    kFailed = 11,
};

// Abort codes.
constexpr RTS_UI32 kAbortToggle = 0x05030000;
constexpr RTS_UI32 kAbortTimeout = 0x05040000;
constexpr RTS_UI32 kAbortCommand = 0x05040001;
constexpr RTS_UI32 kAbortBlockSize = 0x05040002;
constexpr RTS_UI32 kAbortSequence = 0x05040003;
constexpr RTS_UI32 kAbortCrc = 0x05040004;
constexpr RTS_UI32 kAbortMemory = 0x05040005;
constexpr RTS_UI32 kAbortParameter = 0x06040043;
constexpr RTS_UI32 kAbortGeneral = 0x08000000;
constexpr RTS_UI32 kAbortStore = 0x08000020;
constexpr RTS_UI32 kAbortNoData = 0x08000024;

RTS_UI32 s_maxSegmentsPerCycle = 1;

qrvframe::LiveObjects& Live() {
    static qrvframe::LiveObjects live;
    return live;
}

// A server held for a call: a close meanwhile frees it only after the call (the server's
// callbacks may close it from inside one).
qrvframe::LiveObjects::Hold UseServer(CSS_SDOServer* s) { return Live().Use(s, kLiveServer); }

using byteorder::Le16;
using byteorder::Le32;
using byteorder::PutLe32;

// The answer is sent; false when the frame could not be made or written.
bool Send(CSS_SDOServer* s, const RTS_UI8 (&frame)[8]) {
    QRV_RESULT r = 0;
    CL2_Message* m = CL2_CreateMessage(s->Driver, 0x580u + s->NodeId, 8, 0, 0, &r);
    if (m == nullptr) return false;
    memcpy(m->Data, frame, 8);
    if (CL2_Write(s->Driver, m, 1, 0) != 0) {
        CL2_FreeMessage(m);
        return false;
    }
    return true;
}

void Frame(const CSS_SDOServer* s, RTS_UI8 command, RTS_UI8 (&f)[8]) {
    memset(f, 0, sizeof(f));
    f[0] = command;
    f[1] = static_cast<RTS_UI8>(s->Index);
    f[2] = static_cast<RTS_UI8>(s->Index >> 8);
    f[3] = s->SubIndex;
}

void StartTimer(CSS_SDOServer* s) {
    s->StartTick = TICKS_GetTick(0);
    s->TimerRunning = 1;
}

enum Method { kEndDownload = 0, kEndUpload = 1, kBeginDownload = 2, kBeginUpload = 3 };

bool InApplication(ApplicationRecord* app, const void* p, RTS_SIZE size) {
    if (p == nullptr || size == 0) return false;
    return qrvframe::ApplicationOfRange(p, size) == app;
}

// Calls a method of an IEC server with its parameter block; false when the method has no code.
template <typename Block>
bool CallMethod(const CSS_SDOServer* s, Method m, Block* block) {
    IEC_FUNCTION code = *s->Methods[m];
    if (code == nullptr) return false;
    block->Instance = s->IecInstance;
    IecTaskCallIecFuncWithParams(static_cast<IecTask*>(RTS_INVALID_HANDLE), s->App, reinterpret_cast<RTS_VOID_FCTPTR>(code),
                                 block, sizeof(*block));
    return true;
}

// A buffer IEC code names must lie in its application.
void CheckIecBuffer(const CSS_SDOServer* s, CSS_Buffer* b, RTS_UI8* pGranted) {
    if (b->Data != nullptr && b->Length != 0 && !InApplication(s->App, b->Data, b->Length)) {
        b->Data = nullptr;
        b->Length = 0;
        *pGranted = 0;
    }
}

RTS_UI8 CallBeginDownload(CSS_SDOServer* s, RTS_UI32 size, CSS_Buffer* b) {
    if (s->IecInstance == nullptr) return s->BeginDownload(s->Index, s->SubIndex, size, b);
    CSS_IecBeginDownload block{nullptr, s->Index, s->SubIndex, size, 0, nullptr, 0};
    if (!CallMethod(s, kBeginDownload, &block)) return 0;
    *b = CSS_Buffer{block.Data, block.Length};
    RTS_UI8 granted = block.Result != 0 ? 1 : 0;
    CheckIecBuffer(s, b, &granted);
    return granted;
}

RTS_UI8 CallBeginUpload(CSS_SDOServer* s, CSS_Buffer* b) {
    if (s->IecInstance == nullptr) return s->BeginUpload(s->Index, s->SubIndex, b);
    CSS_IecBeginUpload block{nullptr, s->Index, s->SubIndex, 0, nullptr, 0};
    if (!CallMethod(s, kBeginUpload, &block)) return 0;
    *b = CSS_Buffer{block.Data, block.Length};
    RTS_UI8 granted = block.Result != 0 ? 1 : 0;
    CheckIecBuffer(s, b, &granted);
    return granted;
}

void CallEndUpload(CSS_SDOServer* s, bool success) {
    if (s->IecInstance == nullptr) return s->EndUpload(success ? 1 : 0, s->Index, s->SubIndex, s->Total);
    CSS_IecEndUpload block{nullptr, static_cast<uint8_t>(success ? 1 : 0), s->Index, s->SubIndex, s->Total};
    CallMethod(s, kEndUpload, &block);
}

RTS_UI8 CallEndDownload(CSS_SDOServer* s, bool success, RTS_UI32* pAbortCode) {
    if (s->IecInstance == nullptr) return s->EndDownload(success ? 1 : 0, s->Index, s->SubIndex, s->Total, pAbortCode);
    CSS_IecEndDownload block{nullptr, static_cast<uint8_t>(success ? 1 : 0), s->Index, s->SubIndex, s->Total, 0, 0};
    if (!CallMethod(s, kEndDownload, &block)) return 0;
    *pAbortCode = block.AbortCode;
    return block.Result != 0 ? 1 : 0;
}

// The end callback of a transfer that had access, once.
void EndTransfer(CSS_SDOServer* s, bool success) {
    if (!s->AccessOpen) return;
    s->AccessOpen = 0;
    if (s->IsDownload) {
        RTS_UI32 code = 0;
        CallEndDownload(s, success, &code);
    } else {
        CallEndUpload(s, success);
    }
}

// Ends the transfer: the abort frame, naming index and subIndex, and the end callback with
// Success FALSE, naming the transfer's own object. The callback is due also when the frame could
// not go out (a bus that takes nothing is when transfers time out): the transfer ends all the same.
void AbortNaming(CSS_SDOServer* s, RTS_UI32 code, RTS_UI16 index, RTS_UI8 subIndex) {
    s->State = kAborted;
    RTS_UI8 f[8];
    Frame(s, 0x80, f);
    f[1] = static_cast<RTS_UI8>(index);
    f[2] = static_cast<RTS_UI8>(index >> 8);
    f[3] = subIndex;
    PutLe32(f + 4, code);
    Send(s, f);
    EndTransfer(s, false);
    s->AccessOpen = 0;
    s->SendingSegments = 0;
    s->TimerRunning = 0;
    s->State = kIdle;
}

void Abort(CSS_SDOServer* s, RTS_UI32 code) { AbortNaming(s, code, s->Index, s->SubIndex); }

// A frame that could not go out ends the transfer.
void Fail(CSS_SDOServer* s) {
    s->State = kFailed;
    EndTransfer(s, false);
    s->SendingSegments = 0;
    s->TimerRunning = 0;
    s->State = kIdle;
}

void Answer(CSS_SDOServer* s, const RTS_UI8 (&f)[8], bool startTimer) {
    if (!Send(s, f)) return Fail(s);
    if (startTimer) StartTimer(s);
}

RTS_UI8 BlockSizeFor(RTS_UI32 bytes, bool none) {
    if (none) return kMaxBlock;
    const RTS_UI32 n = (bytes + 6) / 7;
    return static_cast<RTS_UI8>(std::clamp<RTS_UI32>(n, 1, kMaxBlock));
}

RTS_UI16 Crc(const CSS_SDOServer* s, RTS_UI32 length) { return SDO_Crc(s->Data, length, s->LegacyCrc != 0); }

// The code a refused begin names: the callback's own, or the one its answer implies.
RTS_UI32 RefusalCode(const CSS_Buffer& b, bool granted, RTS_UI32 lengthOk, RTS_UI32 noData) {
    if (!granted && b.Data != nullptr && b.Length == 4) {
        RTS_UI32 code = 0;
        memcpy(&code, b.Data, 4);
        return code;
    }
    if (b.Data == nullptr) return noData;
    return lengthOk;
}

// --- downloads -------------------------------------------------------------------------------------

void AcceptDownload(CSS_SDOServer* s, RTS_UI8 command) {
    RTS_UI32 code = 0;
    s->AccessOpen = 0;
    if (CallEndDownload(s, true, &code)) {
        RTS_UI8 f[8];
        Frame(s, command, f);
        if (command != 0x60) memset(f + 1, 0, 3);
        Answer(s, f, false);
    } else {
        s->AccessOpen = 0;
        Abort(s, code != 0 ? code : kAbortParameter);
    }
    s->State = kIdle;
    s->TimerRunning = 0;
}

void BeginDownload(CSS_SDOServer* s, const RTS_UI8* f, bool block) {
    const RTS_UI8 c = f[0];
    s->IsDownload = 1;
    s->Index = Le16(f + 1);
    s->SubIndex = f[3];
    s->Total = 0;
    const bool expedited = !block && (c & 0x02) != 0;
    const bool sized = (c & 0x01) != 0;
    if (block) s->Size = (c & 0x02) != 0 ? Le32(f + 4) : 0;
    else if (expedited) s->Size = sized ? 4u - ((c >> 2) & 0x03) : 0;
    else s->Size = sized ? Le32(f + 4) : 0;
    CSS_Buffer b{nullptr, 0};
    const bool granted = CallBeginDownload(s, s->Size, &b) != 0;
    if (!granted || b.Data == nullptr || b.Length == 0 || b.Length < s->Size) {
        const bool fits = b.Length != 0 && b.Length >= s->Size;
        return Abort(s, RefusalCode(b, granted, fits ? kAbortGeneral : kAbortMemory, fits ? kAbortStore : kAbortMemory));
    }
    s->Data = static_cast<RTS_UI8*>(b.Data);
    s->Length = b.Length;
    s->AccessOpen = 1;
    RTS_UI8 a[8];
    if (expedited) {
        // Without a size the frame's four data bytes are offered: an object shorter than that
        // takes what it holds (a client may send a one-byte object this way).
        const RTS_UI32 n = sized ? s->Size : std::min<RTS_UI32>(4, s->Length);
        s->State = kExpeditedDownload;
        memcpy(s->Data, f + 4, n);
        s->Total = n;
        return AcceptDownload(s, 0x60);
    }
    if (!block) {
        s->State = kSegmentedDownload;
        s->LastToggle = 1;
        Frame(s, 0x60, a);
        return Answer(s, a, true);
    }
    s->State = kBlockDownload;
    s->ClientCrc = (c & 0x04) != 0 ? 1 : 0;
    s->Seq = 0;
    s->SeqError = 0;
    s->BlockSize = BlockSizeFor(s->Size, s->Size == 0);
    Frame(s, 0xA4, a);
    a[4] = s->BlockSize;
    Answer(s, a, true);
}

void DownloadSegment(CSS_SDOServer* s, const RTS_UI8* f) {
    const RTS_UI8 c = f[0];
    const RTS_UI8 toggle = (c >> 4) & 1;
    if (toggle == s->LastToggle) return Abort(s, kAbortToggle);
    const RTS_UI32 n = 7u - ((c >> 1) & 0x07);
    if (s->Total + n > s->Length) return Abort(s, kAbortMemory);
    s->LastToggle = toggle;
    memcpy(s->Data + s->Total, f + 1, n);
    s->Total += n;
    if ((c & 0x01) != 0) return AcceptDownload(s, static_cast<RTS_UI8>(0x20 | (toggle << 4)));
    RTS_UI8 a[8] = {static_cast<RTS_UI8>(0x20 | (toggle << 4))};
    Answer(s, a, true);
}

void SubBlockAnswer(CSS_SDOServer* s) {
    if (s->SeqError) return Abort(s, kAbortSequence);
    const RTS_UI32 left = s->Size > s->Total ? s->Size - s->Total : 0;
    RTS_UI8 a[8] = {0xA2, s->Seq, BlockSizeFor(left, s->Size == 0)};
    s->BlockSize = a[2];
    s->Seq = 0;
    Answer(s, a, true);
}

void BlockSegment(CSS_SDOServer* s, const RTS_UI8* f) {
    const RTS_UI8 number = f[0] & 0x7F;
    const bool last = (f[0] & 0x80) != 0;
    ++s->Seq;
    if (number != s->Seq) {
        s->Seq = number;
        s->SeqError = 1;
        if (number == s->BlockSize) return SubBlockAnswer(s);
        StartTimer(s);
        return;
    }
    if ((!last && s->Total + 7 > s->Length) || (s->Size != 0 && s->Total == s->Size)) return Abort(s, kAbortMemory);
    if (s->Seq > s->BlockSize) return Abort(s, kAbortBlockSize);
    if (!last) {
        memcpy(s->Data + s->Total, f + 1, 7);
        s->Total += 7;
        if (s->Seq == s->BlockSize) return SubBlockAnswer(s);
        StartTimer(s);
        return;
    }
    // At most the seven bytes of the frame, and never past the buffer; a size that does not add
    // up is caught by the end frame.
    RTS_UI32 n = s->Size != 0 ? s->Size - s->Total : s->Length - s->Total;
    n = std::min<RTS_UI32>({n, 7, s->Length - s->Total});
    memcpy(s->Data + s->Total, f + 1, n);
    s->Total += 7;  // corrected by the end frame's count of unused bytes
    s->State = kBlockDownloadEnd;
    SubBlockAnswer(s);
}

void EndBlockDownload(CSS_SDOServer* s, const RTS_UI8* f) {
    const RTS_UI32 used = 7u - ((f[0] >> 2) & 0x07);
    s->Total = s->Total >= 7 ? s->Total - 7 + used : used;
    if (s->Total > s->Length || (s->Size != 0 && s->Size != s->Total)) return Abort(s, kAbortBlockSize);
    if (s->ClientCrc && Le16(f + 1) != Crc(s, s->Total)) return Abort(s, kAbortCrc);
    if (s->SeqError) return Abort(s, kAbortSequence);
    AcceptDownload(s, 0xA1);
}

// --- uploads ---------------------------------------------------------------------------------------

void PlainUploadAnswer(CSS_SDOServer* s) {
    RTS_UI8 a[8];
    if (s->Size >= 1 && s->Size <= 4) {
        s->State = kExpeditedUpload;
        Frame(s, static_cast<RTS_UI8>(0x43 | ((4 - s->Size) << 2)), a);
        memcpy(a + 4, s->Data, s->Size);
        if (!Send(s, a)) return Fail(s);
        s->Total = s->Size;
        EndTransfer(s, true);
        s->State = kIdle;
        return;
    }
    s->State = kSegmentedUpload;
    s->LastToggle = 1;
    Frame(s, 0x41, a);
    PutLe32(a + 4, s->Size);
    Answer(s, a, true);
}

void BeginUpload(CSS_SDOServer* s, const RTS_UI8* f, bool block) {
    s->IsDownload = 0;
    s->Index = Le16(f + 1);
    s->SubIndex = f[3];
    s->Total = 0;
    s->SubBlockBytes = 0;
    if (block) {
        s->ClientCrc = (f[0] & 0x04) != 0 ? 1 : 0;
        s->Seq = 0;
        s->Retries = 0;
        s->BlockSize = f[4];
        if (s->BlockSize == 0 || s->BlockSize > kMaxBlock) return Abort(s, kAbortBlockSize);
    }
    CSS_Buffer b{nullptr, 0};
    const bool granted = CallBeginUpload(s, &b) != 0;
    if (!granted || b.Data == nullptr || (block && b.Length == 0)) {
        return Abort(s, RefusalCode(b, granted, kAbortGeneral, kAbortNoData));
    }
    s->Data = static_cast<RTS_UI8*>(b.Data);
    s->Length = b.Length;
    s->Size = b.Length;
    s->AccessOpen = 1;
    if (!block) return PlainUploadAnswer(s);
    const RTS_UI8 pst = f[5];
    if (pst != 0 && pst >= s->Size) return PlainUploadAnswer(s);
    s->State = kBlockUploadInitiated;
    RTS_UI8 a[8];
    Frame(s, 0xC6, a);
    PutLe32(a + 4, s->Size);
    Answer(s, a, true);
}

void UploadSegment(CSS_SDOServer* s, const RTS_UI8* f) {
    const RTS_UI8 toggle = (f[0] >> 4) & 1;
    if (toggle == s->LastToggle) return Abort(s, kAbortToggle);
    s->LastToggle = toggle;
    const RTS_UI32 left = s->Size - s->Total;
    RTS_UI8 a[8] = {};
    if (left < 7) {
        a[0] = static_cast<RTS_UI8>((toggle << 4) | ((7 - left) << 1) | 1);
        memcpy(a + 1, s->Data + s->Total, left);
        if (!Send(s, a)) return Fail(s);
        s->Total = s->Size;
        EndTransfer(s, true);
        s->State = kIdle;
        s->TimerRunning = 0;
        return;
    }
    a[0] = static_cast<RTS_UI8>(toggle << 4);
    memcpy(a + 1, s->Data + s->Total, 7);
    s->Total += 7;
    Answer(s, a, true);
}

// Sends block-upload segments; false when the call's share is spent before the sub-block ended.
bool SendSegments(CSS_SDOServer* s, RTS_UI32* pSent) {
    while (s->SendingSegments) {
        if (s_maxSegmentsPerCycle != 0 && *pSent >= s_maxSegmentsPerCycle) return false;
        const RTS_UI32 at = s->Total + s->SubBlockBytes;
        const RTS_UI32 left = s->Size > at ? s->Size - at : 0;
        const bool last = left <= 7;
        const RTS_UI32 n = last ? left : 7;
        RTS_UI8 a[8] = {static_cast<RTS_UI8>((s->Seq + 1) | (last ? 0x80 : 0))};
        memcpy(a + 1, s->Data + at, n);
        if (!Send(s, a)) {
            Fail(s);
            return true;
        }
        ++*pSent;
        ++s->Seq;
        s->SubBlockBytes += n;
        if (last || s->Seq >= s->BlockSize) {
            s->SendingSegments = 0;
            StartTimer(s);
        }
    }
    return true;
}

void BlockUploadAck(CSS_SDOServer* s, const RTS_UI8* f) {
    const RTS_UI8 acked = f[1];
    const RTS_UI8 next = f[2];
    if (next == 0 || next > kMaxBlock) return Abort(s, kAbortBlockSize);
    if (acked > s->Seq || acked > kMaxBlock) return Abort(s, kAbortSequence);
    if (acked == s->Seq) {
        s->Retries = 0;
        s->Total += s->SubBlockBytes;
    } else {
        if (++s->Retries > 3) return Abort(s, kAbortCommand);
        s->Total += 7u * acked;
    }
    s->SubBlockBytes = 0;
    s->BlockSize = next;
    s->TimerRunning = 0;
    s->Seq = 0;
    if (s->Total < s->Size) {
        s->SendingSegments = 1;
        return;
    }
    s->State = kBlockUploadEndSent;
    const RTS_UI32 unused = s->Total % 7 == 0 ? 0 : 7 - s->Total % 7;
    RTS_UI8 a[8] = {static_cast<RTS_UI8>(0xC1 | (unused << 2))};
    if (s->ClientCrc) {
        const RTS_UI16 crc = Crc(s, s->Total);
        a[1] = static_cast<RTS_UI8>(crc);
        a[2] = static_cast<RTS_UI8>(crc >> 8);
    }
    Answer(s, a, true);
}

// --- requests --------------------------------------------------------------------------------------

// The abort of a frame the server refuses, with the frame's Index and SubIndex.
void AbortFrame(CSS_SDOServer* s, const RTS_UI8* f, RTS_UI32 code) { AbortNaming(s, code, Le16(f + 1), f[3]); }

void Handle(CSS_SDOServer* s, const CL2_Message* m) {
    const RTS_UI8* f = m->Data;
    const RTS_UI8 c = f[0];
    // A frame that breaks into a transfer is answered with its own object; the transfer it ends
    // keeps its object for the end callback.
    if (CL2_MsgLength(m) != 8) return AbortFrame(s, f, kAbortGeneral);
    if (c == 0x80) {
        if (s->State != kIdle && Le16(f + 1) == s->Index && f[3] == s->SubIndex) {
            s->State = kAborted;
            EndTransfer(s, false);
        }
        s->AccessOpen = 0;
        s->SendingSegments = 0;
        s->TimerRunning = 0;
        s->State = kIdle;
        return;
    }
    if (s->State == kBlockDownload) return BlockSegment(s, f);
    const RTS_UI8 group = c & 0xE0;
    if (group == 0x00 && s->State == kSegmentedDownload) return DownloadSegment(s, f);
    if (group == 0x20 && s->State == kIdle) return BeginDownload(s, f, false);
    if (group == 0x40 && s->State == kIdle) return BeginUpload(s, f, false);
    if (group == 0x60 && s->State == kSegmentedUpload) return UploadSegment(s, f);
    if (group == 0xA0) {
        const RTS_UI8 kind = c & 0x03;
        if (kind == 0 && s->State == kIdle) return BeginUpload(s, f, true);
        if (kind == 1 && s->State == kBlockUploadEndSent) {
            EndTransfer(s, true);
            s->State = kIdle;
            s->TimerRunning = 0;
            return;
        }
        if (kind == 2 && s->State == kBlockUploadSending) return BlockUploadAck(s, f);
        if (kind == 3 && s->State == kBlockUploadInitiated) {
            s->State = kBlockUploadSending;
            s->TimerRunning = 0;
            s->SendingSegments = 1;
            return;
        }
    }
    if (group == 0xC0) {
        if ((c & 0x01) == 0 && s->State == kIdle) return BeginDownload(s, f, true);
        if ((c & 0x01) != 0 && s->State == kBlockDownloadEnd) return EndBlockDownload(s, f);
    }
    // Not valid now, or unknown; a transfer in progress ends with it.
    AbortFrame(s, f, kAbortCommand);
}

// Ends a closed server once no call holds it any more.
RTS_RESULT FinishServer(void* object, RTS_UI32, bool*) {
    auto* s = static_cast<CSS_SDOServer*>(object);
    if (s->Receiver != nullptr) CL2_DeleteReceiver(s->Receiver);
    delete s;
    return ERR_OK;
}

struct IecMethods {
    void* instance = nullptr;
    IEC_FUNCTION_CELL* cells[4] = {};
    ApplicationRecord* app = nullptr;
};

CSS_SDOServer* Open(CL2_Driver* hDriver, RTS_UI8 nodeId, CSS_PF_BEGIN_DOWNLOAD beginDownload,
                    CSS_PF_BEGIN_UPLOAD beginUpload, CSS_PF_END_UPLOAD endUpload, CSS_PF_END_DOWNLOAD endDownload,
                    RTS_I16 event, bool legacy, QRV_RESULT* pResult, const IecMethods* iec = nullptr) {
    if (hDriver == nullptr) return qrvframe::Fail(pResult, CSS_ERR_DRIVER);
    const bool native = beginDownload != nullptr && beginUpload != nullptr && endUpload != nullptr && endDownload != nullptr;
    if (nodeId == 0 || nodeId > 127 || (iec == nullptr && !native)) return qrvframe::Fail(pResult, CSS_ERR_PARAMETER);
    auto* s = new (std::nothrow) CSS_SDOServer{};
    if (s == nullptr) return qrvframe::Fail(pResult, CSS_ERR_NO_MEMORY);
    s->Driver = hDriver;
    s->NodeId = nodeId;
    s->BeginDownload = beginDownload;
    s->BeginUpload = beginUpload;
    s->EndUpload = endUpload;
    s->EndDownload = endDownload;
    s->Event = event;
    s->LegacyCrc = legacy ? 1 : 0;
    if (iec != nullptr) {
        s->IecInstance = iec->instance;
        s->App = iec->app;
        for (int i = 0; i < 4; ++i) s->Methods[i] = iec->cells[i];
    }
    QRV_RESULT r = 0;
    s->Receiver = CL2_CreateSingleIdReceiver(hDriver, 0x600u + nodeId, 0, 0, 0, 0, event, 0, &r);
    // A server of IEC code goes with its application.
    if (!Live().Add(s, sizeof(*s), s, kLiveServer, s->App)) {
        FinishServer(s, kLiveServer, nullptr);
        return qrvframe::Fail(pResult, CSS_ERR_NO_MEMORY);
    }
    // The receiver's error goes to the caller; the server is there all the same.
    qrvframe::SetResult(pResult, r);
    return s;
}

// The interface reference of IEC code: its word, the method table it points to and the four
// method cells must all lie in the caller's application.
bool ResolveInterface(void* reference, ApplicationRecord* app, IecMethods* pOut) {
    if (app == nullptr || !InApplication(app, reference, sizeof(void*))) return false;
    const CSS_IecMethodTable* table = nullptr;
    memcpy(&table, reference, sizeof(table));
    if (!InApplication(app, table, sizeof(CSS_IecMethodTable))) return false;
    const RTS_UINTPTR ref = reinterpret_cast<RTS_UINTPTR>(reference);
    if (table->InstanceOffset > ref) return false;
    pOut->instance = reinterpret_cast<void*>(ref - table->InstanceOffset);
    if (!InApplication(app, pOut->instance, 1)) return false;
    for (int i = 0; i < 4; ++i) {
        pOut->cells[i] = static_cast<IEC_FUNCTION_CELL*>(table->Methods[i]);
        if (!InApplication(app, pOut->cells[i], sizeof(IEC_FUNCTION_CELL))) return false;
    }
    pOut->app = app;
    return true;
}

void ReleaseApplication(ApplicationRecord* pApp) {
    for (const auto& range : Live().ApplicationObjects(pApp)) {
        auto held = UseServer(static_cast<CSS_SDOServer*>(range.object));
        held.End(FinishServer);
    }
}

qrvframe::AppReleaseEvents s_appEvents;

}  // namespace

CSS_SDOServer* CSS_SDOServerOpen(CL2_Driver* hDriver, RTS_UI8 nodeId, CSS_PF_BEGIN_DOWNLOAD beginDownload,
                                 CSS_PF_BEGIN_UPLOAD beginUpload, CSS_PF_END_UPLOAD endUpload,
                                 CSS_PF_END_DOWNLOAD endDownload, RTS_I16 event, QRV_RESULT* pResult) {
    return Open(hDriver, nodeId, beginDownload, beginUpload, endUpload, endDownload, event, false, pResult);
}

CSS_SDOServer* CSS_SDOServerOpenLegacy(CL2_Driver* hDriver, RTS_UI8 nodeId, CSS_PF_BEGIN_DOWNLOAD beginDownload,
                                       CSS_PF_BEGIN_UPLOAD beginUpload, CSS_PF_END_UPLOAD endUpload,
                                       CSS_PF_END_DOWNLOAD endDownload, RTS_I16 event, QRV_RESULT* pResult) {
    return Open(hDriver, nodeId, beginDownload, beginUpload, endUpload, endDownload, event, true, pResult);
}

QRV_RESULT CSS_SDOServerClose(CSS_SDOServer* hServer) {
    auto held = UseServer(hServer);
    // Of two closes one ends the server; a cycle running meanwhile keeps it until it returns.
    return held.End(FinishServer) ? 0 : CSS_ERR_HANDLE;
}

QRV_RESULT CSS_SDOServerDoCycle(CSS_SDOServer* hServer) {
    auto held = UseServer(hServer);
    CSS_SDOServer* s = held.get<CSS_SDOServer>();
    if (s == nullptr) return CSS_ERR_HANDLE;
    RTS_UI32 sent = 0;
    for (;;) {
        if (!SendSegments(s, &sent)) return CSS_MORE_SEGMENTS;
        RTS_UI32 left = 0;
        QRV_RESULT err = 0;
        CL2_Message* m = CL2_Read(s->Receiver, &left, &err);
        if (err != 0) return err;
        if (m == nullptr) {
            if (s->State != kIdle && s->TimerRunning &&
                TICKS_GetTick(0) - s->StartTick > TICKU_ConvertUSecToTick(kTimeoutUs)) {
                Abort(s, kAbortTimeout);
            }
            return 0;
        }
        // Outside block transfers only the newest request counts: clients repeat.
        if (left != 0 && s->State != kBlockDownload && s->State != kBlockUploadEndSent &&
            s->State != kBlockUploadSending) {
            CL2_FreeMessage(m);
            continue;
        }
        Handle(s, m);
        CL2_FreeMessage(m);
    }
}

extern "C" void sdoserveropen(sdoserveropen_struct* p) {
    if (p == nullptr) return;
    ApplicationRecord* app = qrvframe::ApplicationOf(p);
    if (app == nullptr) app = AppGetCurrent(nullptr);
    auto* h = static_cast<CL2_Driver*>(p->hDriver);
    IecMethods iec;
    if (h != nullptr && !ResolveInterface(p->pInterface, app, &iec)) {
        p->Result = qrvframe::Fail(p->pResult, CSS_ERR_PARAMETER);
        return;
    }
    // Application code keeps the server's id: the next server may take the block of a closed one.
    p->Result = Live().IdOf(Open(h, p->NodeId, nullptr, nullptr, nullptr, nullptr, 0, false, p->pResult, &iec));
}
QRV_IEC_WRAPPER(sdoserverclose, CSS_SDOServerClose(static_cast<CSS_SDOServer*>(p->hServer)))
QRV_IEC_WRAPPER(sdoserverdocycle, CSS_SDOServerDoCycle(static_cast<CSS_SDOServer*>(p->hServer)))

namespace {

#define CSS_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
const ApiExportRow s_nativeTable[] = {
    CSS_NATIVE_ROW(CSS_SDOServerOpen),    CSS_NATIVE_ROW(CSS_SDOServerOpenLegacy), CSS_NATIVE_ROW(CSS_SDOServerClose),
    CSS_NATIVE_ROW(CSS_SDOServerDoCycle), RTS_EXPORT_END,
};
#define CSS_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersionAny)
const ApiExportRow s_iecTable[] = {
    CSS_IEC_ROW(sdoserveropen), CSS_IEC_ROW(sdoserverclose), CSS_IEC_ROW(sdoserverdocycle), RTS_EXPORT_END,
};

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) {
        RTS_I32 value = 1;
        SettgGetIntValue(CSS_COMPONENT_NAME, "MaxSegmentsPerCycle", &value, 1, 0);
        s_maxSegmentsPerCycle = value > 0 ? static_cast<RTS_UI32>(value) : 0;
        s_appEvents.Open(ReleaseApplication);
    }
    if (ulHook == CH_EXIT3) s_appEvents.Close();
    return ERR_OK;
}

}  // namespace

namespace sdoserver {
void SetMaxSegmentsPerCycle(RTS_UI32 n) { s_maxSegmentsPerCycle = n; }
}  // namespace sdoserver

QRV_LIBRARY_ENTRY(CmpQRVSdoServer, CMPID_CmpQRVSdoServer, s_iecTable, s_nativeTable, HookFunction)
