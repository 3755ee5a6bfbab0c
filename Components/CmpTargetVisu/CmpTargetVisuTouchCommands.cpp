// The paint commands that feed the touch handling (touch rectangles and their layers), set the
// instance's client features and render parameters, and the small rest: window title, paint
// buffer set-up, log messages and the native controls this target does not have.
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuTouch.h"
#include "CmpVisuHandlerItf.h"

namespace {

// Bit 31 of an item's first word marks a new rectangle, and the remaining bits are then its flags.
// With the bit clear, bits 16 to 30 hold a data type and the low 16 bits the length of the data in
// bytes. So 0x80000001 opens a rectangle with the pan flag, and 0x00050008 announces type 5, the
// margins, with 8 bytes.
constexpr RTS_UI32 kNewRectangle = 0x80000000u;
constexpr RTS_UI32 kScrollLimits = 3;
constexpr RTS_UI32 kScaleLimits = 4;
constexpr RTS_UI32 kMargins = 5;
constexpr RTS_UI32 kLayerSlot = 6;

// The text stands where LogAdd takes its format, so only fixed texts without percent signs belong
// here.
void NotAvailable(const char* pszText) { LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 0, pszText); }

// The layer slot fields behind the slot number; a slot outside the five or a layer outside the
// instance's layer table is ignored.
void ReadLayerSlot(TargetVisuPaintReader* pReader, const TargetVisuInstanceData* pData, TouchRectangle* pRect, RTS_UI16 slot) {
    // All fields are read before anything is checked, so a refused slot still leaves the reader
    // behind its eight bytes. The value is built aside and assigned as a whole; a refusal leaves
    // the slot with what it held before.
    TouchLayerSlot value{};
    value.Layer = TargetVisuPaintReadU16(pReader);
    value.FixX = TargetVisuPaintReadU8(pReader) != 0 ? 1u : 0u;
    value.FixY = TargetVisuPaintReadU8(pReader) != 0 ? 1u : 0u;
    value.X = TargetVisuPaintReadI16(pReader);
    value.Y = TargetVisuPaintReadI16(pReader);
    if (pReader->bCut || slot >= TARGETVISU_TOUCH_CONTACTS) return;
    // The test is against the size of the layer table, not against the layers created so far. With
    // a capacity of 5, layer 4 passes even while its entry is empty, and layer 5 is ignored.
    if (static_cast<RTS_I32>(value.Layer) >= pData->LayerCapacity) return;
    value.Used = 1;
    pRect->LayerSlots[slot] = value;
}

// The data of one header for the rectangle; false when the command ended inside it.
bool ReadRectangleData(TargetVisuPaintReader* pReader, const TargetVisuInstanceData* pData, TouchRectangle* pRect,
                       RTS_UI32 type, RTS_UI32 length) {
    // The end of the item comes from its header, not from what is read below. Unknown types, and
    // known types with too short a length, are therefore stepped over without changing the
    // rectangle, and surplus bytes of a longer item are passed by.
    const RTS_UI32 next = pReader->ulPos + length;
    if (next > pReader->ulEnd) return false;
    // Reading goes into a copy that replaces the rectangle only after the last field has arrived,
    // so data cut short leaves the rectangle as it was.
    TouchRectangle read = *pRect;
    if (type == kScrollLimits && length >= 16) {
        // Each limit takes four bytes, of which the low 16 bits are kept as a signed number:
        // 0xFFFFFFF6 becomes -10.
        read.ScrollMin.x = static_cast<RTS_I16>(TargetVisuPaintReadU32(pReader));
        read.ScrollMin.y = static_cast<RTS_I16>(TargetVisuPaintReadU32(pReader));
        read.ScrollMax.x = static_cast<RTS_I16>(TargetVisuPaintReadU32(pReader));
        read.ScrollMax.y = static_cast<RTS_I16>(TargetVisuPaintReadU32(pReader));
        read.PanOffset = SysGraphicPoint{0, 0};
        read.PanStart = SysGraphicPoint{-1, -1};
        read.Flags |= TARGETVISU_TOUCH_SCROLL_LIMITS;
    } else if (type == kScaleLimits && length >= 8) {
        read.MinScale = TargetVisuPaintReadF32(pReader);
        read.MaxScale = TargetVisuPaintReadF32(pReader);
        read.Flags |= TARGETVISU_TOUCH_SCALE_LIMITS;
    } else if (type == kMargins && length >= 8) {
        for (RTS_I16& margin : read.Margins) margin = TargetVisuPaintReadI16(pReader);
    } else if (type == kLayerSlot && length >= 16) {
        // The slot number and its fields take 10 of the at least 16 bytes; the move to the item's
        // end covers the rest.
        const RTS_UI16 slot = TargetVisuPaintReadU16(pReader);
        ReadLayerSlot(pReader, pData, &read, slot);
    }
    if (pReader->bCut) return false;
    *pRect = read;
    pReader->ulPos = next;
    return true;
}

}  // namespace

// The four native control commands read none of their data and touch neither window nor instance;
// each just enters an error in the log.
void TargetVisuPaintCmdCreateNativeControl(TargetVisuPaintReader*, SysWindowClient*, RTS_UI32) {
    NotAvailable("CreateNativeControl is not available.");
}
void TargetVisuPaintCmdCallNativeControlMethod(TargetVisuPaintReader*, SysWindowClient*, RTS_UI32) {
    NotAvailable("CallNativeControlMethod is not available.");
}
void TargetVisuPaintCmdMoveNativeControl(TargetVisuPaintReader*, SysWindowClient*, RTS_UI32) {
    NotAvailable("MoveNativeControl is not available.");
}
void TargetVisuPaintCmdShowNativeControl(TargetVisuPaintReader*, SysWindowClient*, RTS_UI32) {
    NotAvailable("ShowNativeControl is not available.");
}

void TargetVisuPaintCmdSetWindowTitle(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuTextBuffer title{};
    TargetVisuPaintReadText(pReader, &title);
    // A title cut short is not shown, and without a window there is nothing to set it on. The text
    // buffer is released in either case.
    if (!pReader->bCut && pClient->hWindow != RTS_INVALID_HANDLE) SysWindowSetText(pClient->hWindow, title.Text);
    TargetVisuTextBufferRelease(&title);
}

void TargetVisuPaintCmdSetClientFeatures(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    // The word is a set of bits: 0x5 switches on touch and painting while suppressed, and leaves
    // the other two settings as they were.
    const RTS_UI32 features = TargetVisuPaintReadU32(pReader);
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pReader->bCut || pData == nullptr) return;
    // A feature once switched on stays on.
    if ((features & 0x1) != 0) pData->ClientUsesTouch = 1;
    if ((features & 0x2) != 0) pData->KeepColourAlpha = 1;
    if ((features & 0x4) != 0) pData->PaintWhileSuppressed = 1;
    if ((features & 0x8) != 0) pData->PenHalfUnits = 1;
}

void TargetVisuPaintCmdSetTouchRectangles(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr) return;
    // The command carries the whole list, not a change to it. The old rectangles go first, so a
    // command without items leaves the instance with none.
    TouchRectanglesClear(pClient);
    TouchRectangle* pCurrent = nullptr;
    bool skipping = false;  // the rectangle could not be had: its items go unread
    while (pReader->ulPos < pReader->ulEnd && !pReader->bCut) {
        const RTS_UI32 word = TargetVisuPaintReadU32(pReader);
        if (pReader->bCut) break;
        if ((word & kNewRectangle) != 0) {
            const RTS_UI32 id = TargetVisuPaintReadU32(pReader);
            const SysGraphicRect rect = TargetVisuPaintReadRect(pReader);
            if (pReader->bCut) break;  // a rectangle cut short ends the list
            pCurrent = TouchRectangleAdd(pClient);
            // Without a new rectangle the current one becomes null too, so that the data items
            // that follow are stepped over instead of landing in the rectangle before.
            skipping = pCurrent == nullptr;
            if (pCurrent == nullptr) continue;
            pCurrent->Id = id;
            pCurrent->Rect = rect;
            pCurrent->Flags = word & ~kNewRectangle;
        } else if (pCurrent != nullptr || skipping) {
            const RTS_UI32 type = (word >> 16) & 0x7FFF;
            const RTS_UI32 length = word & 0xFFFF;
            if (skipping) {
                if (pReader->ulPos + length > pReader->ulEnd) break;
                pReader->ulPos += length;
            } else if (!ReadRectangleData(pReader, pData, pCurrent, type, length)) {
                // Once an item runs past the command, no further header can be found, so the list
                // ends here. Rectangles already added stay.
                break;
            }
        } else {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 0,
                   "Unexpected Paintbuffer layout: Rectangle data before rectangle");
        }
    }
}

void TargetVisuPaintCmdSetTouchRectangleLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    const RTS_UI32 id = TargetVisuPaintReadU32(pReader);
    const RTS_UI16 slot = TargetVisuPaintReadU16(pReader);
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pReader->bCut || pData == nullptr || pData->Touch == nullptr) return;
    std::deque<TouchRectangle>& rects = pData->Touch->Rectangles;
    // Searched from the back, like the hit tests: when two rectangles share an id, the one defined
    // last gets the slot and the earlier one keeps its own.
    for (auto it = rects.rbegin(); it != rects.rend(); ++it) {
        if (it->Id != id) continue;
        ReadLayerSlot(pReader, pData, &*it, slot);
        return;
    }
}

void TargetVisuPaintCmdSetupPaintBuffer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuTextBuffer name{};
    TargetVisuPaintReadText(pReader, &name);
    if (!pReader->bCut) {
        const RTS_RESULT result = VishSetupPaintBuffer(static_cast<VishClientId>(pClient->ulClientId), name.Text);
        // ERR_NOT_SUPPORTED passes as silently as ERR_OK; another result is logged and goes no
        // further, since the command returns nothing.
        if (result != ERR_OK && result != ERR_NOT_SUPPORTED) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 0, "Unable to setup new paint buffer");
        }
    }
    TargetVisuTextBufferRelease(&name);
}

void TargetVisuPaintCmdSetRenderParameter(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    const RTS_UI16 selector = TargetVisuPaintReadU16(pReader);
    const RTS_UI32 value = TargetVisuPaintReadU32(pReader);
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pReader->bCut || pData == nullptr) return;
    switch (selector) {
        case 1:
            // Selectors 1 and 2 carry hundredths, so 150 is stored as 1.5; selector 3 is stored as
            // sent.
            pData->TouchParameter1 = static_cast<RTS_REAL32>(value) / 100.0f;
            break;
        case 2:
            pData->TouchParameter2 = static_cast<RTS_REAL32>(value) / 100.0f;
            break;
        case 3:
            pData->TouchParameter3 = value;
            break;
        case 4:
            // The value is not looked at: this selector only switches on, and 0 does not switch
            // off again. The cached shrunk fonts are dropped each time it arrives.
            pData->ShrinkTextToFit = 1;
            TargetVisuShrunkFontCacheClear(&pData->ShrunkFontCache, pClient->hWindowBuffer);
            break;
        default:
            break;
    }
}

void TargetVisuPaintCmdWriteLogMessage(TargetVisuPaintReader* pReader, SysWindowClient* /*pClient*/, RTS_UI32 /*ulSize*/) {
    const RTS_UI16 code = TargetVisuPaintReadU16(pReader);
    const RTS_UI16 errorId = TargetVisuPaintReadU16(pReader);
    TargetVisuTextBuffer text{};
    TargetVisuPaintReadText(pReader, &text);
    if (!pReader->bCut) {
        RTS_I32 logClass = 0;
        // The codes are compared as whole numbers, not tested as bits. A code outside the list,
        // such as 3, keeps class 0 and its message is still entered.
        switch (code) {
            case 1: logClass = LOG_INFO; break;
            case 2: logClass = LOG_WARNING; break;
            case 4:
            case 8: logClass = LOG_ERROR; break;
            case 16: logClass = LOG_DEBUG; break;
            default: break;
        }
        // The application's text is entered as it stands, never used as a format.
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, logClass, errorId, 0, "%s", text.Text);
    }
    TargetVisuTextBufferRelease(&text);
}
