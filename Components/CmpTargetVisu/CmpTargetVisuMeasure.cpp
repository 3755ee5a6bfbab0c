// Text measurement for a client that lays out text itself: text extents (ids 32 to 35, 71, 72)
// answered as event 518, and the widths of every prefix of a text (50 to 53) as event 519. A
// bracket collects its answers in a buffer of the size its begin announced, in the client's byte
// order, and its end posts the buffer as the event's extension.
//
// A client can announce less than it then measures, or measure without a begin: answers beyond
// the buffer are dropped (logged once per bracket), never written past it, and character widths
// beyond it are not measured. A begin whose earlier bracket never ended frees that bracket's
// buffer.
#include "CMUtlwItf.h"
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "CmpVisuHandlerItf.h"
#include "SysMemItf.h"

#include <cstring>

namespace {

constexpr const char* kOwner = "CmpTargetVisu";
constexpr RTS_UI32 kUtf16 = SYSGRAPHIC_TEXT_UTF16;
constexpr RTS_UI32 kInBox = SYSGRAPHIC_TEXT_MEASURE_IN_BOX;
// Bytes a buffer may announce: an event extension's size has 24 bits.
constexpr RTS_UI32 kMaxAnnounced = 0xFFFFFF;

void Free(TargetVisuMeasureBuffer* pBuffer) {
    if (pBuffer->Data != nullptr) SysMemFreeData(kOwner, pBuffer->Data);
    *pBuffer = TargetVisuMeasureBuffer{};
}

void Begin(TargetVisuMeasureBuffer* pBuffer, RTS_UI32 ulBytes) {
    Free(pBuffer);
    if (ulBytes == 0 || ulBytes > kMaxAnnounced) return;
    pBuffer->Data = static_cast<RTS_UI8*>(SysMemAllocData(kOwner, ulBytes, nullptr));
    if (pBuffer->Data != nullptr) pBuffer->Capacity = ulBytes;
}

// Appends a 16-bit value in the buffer's byte order, or drops it when the buffer is full.
void Append(TargetVisuMeasureBuffer* pBuffer, RTS_UI16 value, RTS_UI32 bSwap) {
    if (pBuffer->Length + 2 > pBuffer->Capacity) {
        if (pBuffer->OverflowLogged == 0) {
            pBuffer->OverflowLogged = 1;
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_BUFFERSIZE, 0,
                   "More text measurements than announced: the rest is dropped");
        }
        return;
    }
    const RTS_UI8 low = static_cast<RTS_UI8>(value & 0xFF);
    const RTS_UI8 high = static_cast<RTS_UI8>(value >> 8);
    pBuffer->Data[pBuffer->Length] = bSwap ? high : low;
    pBuffer->Data[pBuffer->Length + 1] = bSwap ? low : high;
    pBuffer->Length += 2;
}

void Post(SysWindowClient* pClient, TargetVisuMeasureBuffer* pBuffer, RTS_I32 eventType) {
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, eventType);
    event.Param1 = 0;
    event.Param2 = 0;
    // The buffer itself becomes the extension (its capacity is at most 0xFFFFFF): handing it over
    // needs no memory, so a client that ended its bracket always hears of it.
    if (pBuffer->Data != nullptr && pBuffer->Length > 0 && TargetVisuSetEventExtensionSize(&event, pBuffer->Length) != 0) {
        event.pEventExtension = pBuffer->Data;
        pBuffer->Data = nullptr;
    }
    Free(pBuffer);
    if (VishPostEvent(&event) != ERR_OK) TargetVisuFreeEventExtension(&event);
}

// A text to measure: UTF-16 as the command sent it, or an 8-bit text converted (the measuring
// call takes UTF-16 only). Text is null when memory failed.
struct WideText {
    RTS_WCHAR* Text = nullptr;
    RTS_WCHAR* Heap = nullptr;
    ~WideText() {
        if (Heap != nullptr) SysMemFreeData(kOwner, Heap);
    }
};

void Widen(const TargetVisuTextBuffer& text, WideText* pWide) {
    const RTS_UI32 n = static_cast<RTS_UI32>(strlen(text.Text)) + 1;
    pWide->Heap = static_cast<RTS_WCHAR*>(SysMemAllocData(kOwner, n * sizeof(RTS_WCHAR), nullptr));
    if (pWide->Heap == nullptr) return;
    CMUtlStrToW(text.Text, pWide->Heap, n);
    pWide->Text = pWide->Heap;
}

TargetVisuInstanceData* Data(SysWindowClient* pClient) { return TargetVisuDataOf(pClient); }

PFTARGETVISUTEXTEXTENT s_pfTextExtent = nullptr;

RTS_RESULT TextExtent(SysGraphicDeviceContext hDc, const RTS_WCHAR* pText, RTS_UI32 ulFlags, SysGraphicSize* pSize) {
    return s_pfTextExtent != nullptr ? s_pfTextExtent(hDc, pText, ulFlags, pSize)
                                     : SysGraphicGetTextExtent(hDc, pText, ulFlags, pSize);
}

bool HasRoom(const TargetVisuMeasureBuffer& buffer) { return buffer.Length + 2 <= buffer.Capacity; }

void AppendExtent(SysWindowClient* pClient, TargetVisuPaintReader* pReader, const RTS_WCHAR* pText, RTS_UI32 ulFlags,
                  SysGraphicSize size) {
    TargetVisuInstanceData* pData = Data(pClient);
    if (pData == nullptr) return;
    // A failed measurement answers what the extent held.
    if (pText != nullptr) TextExtent(TargetVisuGetDrawingTarget(pClient), pText, ulFlags | kUtf16, &size);
    Append(&pData->TextExtents, static_cast<RTS_UI16>(size.width), pReader->bSwap);
    Append(&pData->TextExtents, static_cast<RTS_UI16>(size.height), pReader->bSwap);
}

// Count, the width of every prefix, the height of the last measurement. Each prefix costs a
// measurement as long as itself, so a long text costs the square of its length: a width that the
// buffer cannot take (it is full, or no begin announced one) is not measured at all.
void AppendCharPositions(SysWindowClient* pClient, TargetVisuPaintReader* pReader, RTS_WCHAR* pText) {
    TargetVisuInstanceData* pData = Data(pClient);
    if (pData == nullptr) return;
    const RTS_UI32 length = pText != nullptr ? CMUtlwstrlen(pText) : 0;
    Append(&pData->CharPositions, static_cast<RTS_UI16>(length + 1), pReader->bSwap);
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    SysGraphicSize size{0, 0};
    for (RTS_UI32 i = 1; i <= length && HasRoom(pData->CharPositions); ++i) {
        const RTS_WCHAR kept = pText[i];
        pText[i] = 0;
        TextExtent(hDc, pText, kUtf16, &size);
        pText[i] = kept;
        Append(&pData->CharPositions, static_cast<RTS_UI16>(size.width), pReader->bSwap);
    }
    Append(&pData->CharPositions, static_cast<RTS_UI16>(size.height), pReader->bSwap);
}

void ReadBox(TargetVisuPaintReader* pReader, RTS_UI32* pFlags, SysGraphicSize* pBox) {
    *pFlags = TargetVisuPaintReadU32(pReader);
    pBox->width = TargetVisuPaintReadI16(pReader);
    pBox->height = TargetVisuPaintReadI16(pReader);
}

}  // namespace

void TargetVisuMeasureSetTextExtent(PFTARGETVISUTEXTEXTENT pfTextExtent) { s_pfTextExtent = pfTextExtent; }

void TargetVisuMeasureRelease(TargetVisuInstanceData* pData) {
    if (pData == nullptr) return;
    Free(&pData->TextExtents);
    Free(&pData->CharPositions);
}

// --- text extents -------------------------------------------------------------------------------

void TargetVisuPaintCmdBeginTextMeasure(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuPaintReadU32(pReader);
    const RTS_UI32 count = TargetVisuPaintReadU32(pReader);
    TargetVisuInstanceData* pData = Data(pClient);
    if (pReader->bCut || pData == nullptr) return;
    Begin(&pData->TextExtents, count <= kMaxAnnounced / 4 ? count * 4 : kMaxAnnounced + 1);
}

void TargetVisuPaintCmdMeasureText(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuTextBuffer text{};
    TargetVisuPaintReadText(pReader, &text);
    if (!pReader->bCut) {
        WideText wide;
        Widen(text, &wide);
        AppendExtent(pClient, pReader, wide.Text, 0, SysGraphicSize{0, 0});
    }
    TargetVisuTextBufferRelease(&text);
}

void TargetVisuPaintCmdMeasureTextW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuTextBufferW text{};
    TargetVisuPaintReadTextW(pReader, &text);
    if (!pReader->bCut) AppendExtent(pClient, pReader, text.Text, 0, SysGraphicSize{0, 0});
    TargetVisuTextBufferReleaseW(&text);
}

void TargetVisuPaintCmdMeasureTextEx(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuTextBuffer text{};
    TargetVisuPaintReadText(pReader, &text);
    RTS_UI32 flags = 0;
    SysGraphicSize box{};
    ReadBox(pReader, &flags, &box);
    if (!pReader->bCut) {
        WideText wide;
        Widen(text, &wide);
        AppendExtent(pClient, pReader, wide.Text, flags | kInBox, box);
    }
    TargetVisuTextBufferRelease(&text);
}

void TargetVisuPaintCmdMeasureTextExW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuTextBufferW text{};
    TargetVisuPaintReadTextW(pReader, &text);
    RTS_UI32 flags = 0;
    SysGraphicSize box{};
    ReadBox(pReader, &flags, &box);
    if (!pReader->bCut) AppendExtent(pClient, pReader, text.Text, flags | kInBox, box);
    TargetVisuTextBufferReleaseW(&text);
}

void TargetVisuPaintCmdEndTextMeasure(TargetVisuPaintReader* /*pReader*/, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = Data(pClient);
    if (pData != nullptr) Post(pClient, &pData->TextExtents, TARGETVISU_EVENT_TEXT_EXTENTS);
}

// --- character positions ------------------------------------------------------------------------

void TargetVisuPaintCmdBeginCharMeasure(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuPaintReadU32(pReader);
    const RTS_UI32 bytes = TargetVisuPaintReadU32(pReader);
    TargetVisuInstanceData* pData = Data(pClient);
    if (pReader->bCut || pData == nullptr) return;
    Begin(&pData->CharPositions, bytes);
}

void TargetVisuPaintCmdMeasureCharPositions(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuTextBuffer text{};
    TargetVisuPaintReadText(pReader, &text);
    if (!pReader->bCut) {
        WideText wide;
        Widen(text, &wide);
        AppendCharPositions(pClient, pReader, wide.Text);
    }
    TargetVisuTextBufferRelease(&text);
}

void TargetVisuPaintCmdMeasureCharPositionsW(TargetVisuPaintReader* pReader, SysWindowClient* pClient,
                                             RTS_UI32 /*ulSize*/) {
    TargetVisuTextBufferW text{};
    TargetVisuPaintReadTextW(pReader, &text);
    if (!pReader->bCut) AppendCharPositions(pClient, pReader, text.Text);
    TargetVisuTextBufferReleaseW(&text);
}

void TargetVisuPaintCmdEndCharMeasure(TargetVisuPaintReader* /*pReader*/, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = Data(pClient);
    if (pData != nullptr) Post(pClient, &pData->CharPositions, TARGETVISU_EVENT_CHAR_POSITIONS);
}
