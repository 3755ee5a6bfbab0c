// Tooltips (ids 14, 15): a box of one or more lines near a point, kept inside the window, drawn
// into the window buffer whatever the render target, and the area it covers reported to the
// client (event 513) so that the client repaints it when the tooltip goes.
#include "CMUtlwItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "CmpVisuHandlerItf.h"
#include "PalThread.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Two paint commands, one for byte text and one for wide text, read their fields and end in the
// same drawing routine. That routine selects a cached font and a temporary pen and brush into the
// window buffer, measures the split lines, places the box beside the anchor and draws it. It then
// reports the covered area and puts the earlier drawing objects back. The font settings and the
// last reported area are shared by all instances, and the area is guarded by a lock.
constexpr const char* kOwner = "CmpTargetVisu";
constexpr RTS_UI32 kBlack = 0xFF000000u;
constexpr RTS_UI32 kTooltipBackground = 0xFFFFFFE1u;
constexpr RTS_UI32 kReportAlways = 1;
// The largest RTS_I16, so with an unknown client size the placement tests normally pass and the
// box stays below and right of its anchor.
constexpr RTS_I16 kUnknownExtent = 32767;
constexpr const char* kDefaultFace = "Arial";
constexpr RTS_I32 kDefaultSize = 11;
constexpr RTS_I32 kFaceBytes = 31;

struct TooltipFont {
    char Face[kFaceBytes];
    RTS_I16 Size;
};

// The settings are read on the first call only, and the static keeps the result, so a later change
// of them has no effect while the process runs. An empty face name counts as missing and gives the
// default face.
const TooltipFont& Font() {
    static TooltipFont font = [] {
        TooltipFont f{};
        RTS_I32 length = kFaceBytes;
        if (SettgGetStringValue(TARGETVISU_SETTINGS_SECTION, "TooltipFont", f.Face, &length, kDefaultFace, 0) != ERR_OK ||
            f.Face[0] == 0) {
            strncpy(f.Face, kDefaultFace, kFaceBytes - 1);
        }
        f.Face[kFaceBytes - 1] = 0;
        RTS_I32 size = kDefaultSize;
        SettgGetIntValue(TARGETVISU_SETTINGS_SECTION, "TooltipFontSize", &size, kDefaultSize, 0);
        // The clamp comes before the narrowing, so a setting of 70000 becomes 1000 instead of
        // wrapping in 16 bits.
        f.Size = static_cast<RTS_I16>(std::clamp<RTS_I32>(size, 1, 1000));
        return f;
    }();
    return font;
}

// The last area reported, for all instances: their window tasks run apart.
pal::CountedLock<std::mutex> g_areaLock;
// All zeros stands for no area reported yet.
SysGraphicRect g_lastArea{0, 0, 0, 0};

bool SameRect(const SysGraphicRect& a, const SysGraphicRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The result points into the cache itself, so ShowTooltip copies the colour out of it before it
// asks the cache for another font.
const TargetVisuFontCacheEntry* FindFont(const TargetVisuFontCache& cache, SysGraphicFont font) {
    for (RTS_I32 i = 0; i < cache.Count; ++i) {
        if (cache.Entries[i].Font == font) return &cache.Entries[i];
    }
    return nullptr;
}

// Keeps the low 16 bits and does not saturate: 40000 becomes -25536.
RTS_I16 I16(RTS_I32 v) { return static_cast<RTS_I16>(static_cast<RTS_UI16>(v)); }

void Warn(RTS_RESULT result, const char* pszText) {
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0, pszText);
}

void ReportArea(SysWindowClient* pClient, SysGraphicRect area, RTS_UI32 ulMode) {
    {
        std::lock_guard lock(g_areaLock);
        // Forgetting the last area makes the comparison below fail, so an unchanged tooltip is
        // reported again. In other modes a repeat of the same area posts nothing.
        if (ulMode == kReportAlways) g_lastArea = SysGraphicRect{0, 0, 0, 0};
        if (SameRect(area, g_lastArea)) return;
        g_lastArea = area;
    }
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, TARGETVISU_EVENT_TOOLTIP_AREA);
    auto* words = static_cast<RTS_I16*>(TargetVisuAllocEventExtension(&event, 8));
    if (words == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22,
               "Could not allocate memory for tooltip rectangle, invalidation will fail");
        return;
    }
    words[0] = area.left;
    words[1] = area.top;
    words[2] = area.right;
    words[3] = area.bottom;
    // A failed post leaves the extension with this function, which therefore has to free it.
    if (VishPostEvent(&event) != ERR_OK) TargetVisuFreeEventExtension(&event);
}

SysGraphicSize ClientSize(SysWindowClient* pClient) {
    SysGraphicRect r{};
    if (SysWindowGetClientRectangle(pClient->hWindow, &r) != ERR_OK) return SysGraphicSize{kUnknownExtent, kUnknownExtent};
    // The rectangle's right and bottom are inclusive: a right edge of 799 gives a width of 800.
    return SysGraphicSize{I16(r.right + 1), I16(r.bottom + 1)};
}

// Draws the tooltip of the UTF-16 text (its line breaks normalised in place).
void ShowTooltip(SysWindowClient* pClient, RTS_WCHAR* pText, SysGraphicPoint anchor, RTS_UI32 ulMode) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const SysGraphicDeviceContext hDc = pClient->hWindowBuffer;
    if (pData == nullptr || hDc == RTS_INVALID_HANDLE) return;
    SysGraphicFont font = RTS_INVALID_HANDLE;
    const RTS_RESULT fontResult =
        TargetVisuFontCacheGet(&pData->FontCache, hDc, Font().Face, Font().Size, 0, kBlack, &font);
    if (fontResult != ERR_OK) {
        Warn(fontResult, "Could not create Font for tooltip");
        return;
    }
    SysGraphicPen pen = RTS_INVALID_HANDLE;
    SysGraphicBrush brush = RTS_INVALID_HANDLE;
    // Pen and brush are both created before anything is selected here, so the early returns have
    // no selection to undo. The font is not freed on those paths because the cache keeps it.
    RTS_RESULT result = SysGraphicCreatePen(hDc, 1, SYSGRAPHIC_PEN_SOLID, kBlack, &pen);
    if (result != ERR_OK) {
        Warn(result, "Could not create Pen for tooltip");
        return;
    }
    result = SysGraphicCreateBrush(hDc, SYSGRAPHIC_BRUSH_SOLID, kTooltipBackground, &brush);
    if (result != ERR_OK) {
        Warn(result, "Could not create Brush for tooltip");
        SysGraphicFreePen(hDc, pen);
        return;
    }
    // The font selected now comes back afterwards when the cache still holds it; one the cache
    // replaced lives only by its selection and goes with it, and the default font follows.
    SysGraphicFont previousFont = RTS_INVALID_HANDLE;
    SysGraphicGetFontHandle(hDc, &previousFont);
    // Looked up after the tooltip font was fetched, since that fetch may have replaced the very
    // entry that was selected.
    const TargetVisuFontCacheEntry* pPrevious = FindFont(pData->FontCache, previousFont);
    const bool bRestorable = pPrevious != nullptr;
    // Its text colour is the one it was selected with: the cache keeps fonts by colour.
    const RTS_UI32 previousColour = bRestorable ? pPrevious->Colour : TARGETVISU_DEFAULT_TEXT_COLOUR;
    SysGraphicSetFont(hDc, font, kBlack, nullptr);
    SysGraphicPen previousPen = RTS_INVALID_HANDLE;
    SysGraphicBrush previousBrush = RTS_INVALID_HANDLE;
    SysGraphicSetPen(hDc, pen, &previousPen);
    SysGraphicSetBrush(hDc, brush, &previousBrush);

    TargetVisuTextLine lines[TARGETVISU_MAX_TEXT_LINES];
    const RTS_UI32 count = TargetVisuSplitTextLines(pText, 0, lines);
    RTS_I16 h = 0;
    // The height and the extents below depend on the selected font, so measuring has to follow
    // SysGraphicSetFont.
    SysGraphicGetFontHeight(hDc, &h);
    RTS_WCHAR line[TARGETVISU_TEXT_LINE_CHARS];
    RTS_I32 width = 0;
    for (RTS_UI32 i = 0; i < count; ++i) {
        TargetVisuCopyTextLine(pText, lines[i], line);
        SysGraphicSize extent{0, 0};
        SysGraphicGetTextExtent(hDc, line, SYSGRAPHIC_TEXT_UTF16, &extent);
        width = std::max<RTS_I32>(width, extent.width);
    }
    // One pixel is added on each side of the text: three lines of height 14 with a widest line of
    // 100 give a box of 102 by 44.
    const SysGraphicSize box{I16(width + 2), I16(static_cast<RTS_I32>(count) * h + 2)};
    const SysGraphicRect r = TargetVisuPlaceTooltip(anchor, box, ClientSize(pClient));
    // The frame is drawn up to right + 6, so this area leaves two pixels around it on all sides. A
    // box of 120, 70, 222, 114 gives 118, 68, 230, 116.
    const SysGraphicRect area{I16(r.left - 2), I16(r.top - 2), I16(r.right + 8), I16(r.bottom + 2)};
    SysGraphicInvalidateRectangle(hDc, area);
    SysWindowInvalidateRectangle(pClient->hWindow, area);
    SysGraphicDrawRect(hDc, SysGraphicRect{r.left, r.top, I16(r.right + 6), r.bottom}, SYSGRAPHIC_RECT);
    for (RTS_UI32 i = 0; i < count; ++i) {
        TargetVisuCopyTextLine(pText, lines[i], line);
        // Calculated in 32 bits and narrowed afterwards. With the box top at 70 and a height of
        // 14, the second line starts at 85.
        const RTS_I32 top = r.top + 1 + static_cast<RTS_I32>(i) * h;
        SysGraphicDrawText(hDc, SysGraphicRect{I16(r.left + 4), I16(top), I16(r.right + 5), I16(top + 1 + h)}, line,
                           SYSGRAPHIC_TEXT_UTF16);
    }
    ReportArea(pClient, area, ulMode);

    // The earlier brush goes back before the temporary one is freed below. If no earlier handle
    // was returned, null is passed instead.
    SysGraphicSetBrush(hDc, previousBrush != RTS_INVALID_HANDLE ? previousBrush : nullptr, nullptr);
    if (previousPen != RTS_INVALID_HANDLE) SysGraphicSetPen(hDc, previousPen, nullptr);
    if (!bRestorable) {
        // previousColour already holds the default text colour in this case, so it matches the
        // font fetched here.
        TargetVisuFontCacheGet(&pData->FontCache, hDc, TARGETVISU_DEFAULT_FONT_FACE, TARGETVISU_DEFAULT_FONT_HEIGHT, 0,
                               TARGETVISU_DEFAULT_TEXT_COLOUR, &previousFont);
    }
    if (previousFont != RTS_INVALID_HANDLE) {
        SysGraphicSetFont(hDc, previousFont, previousColour, nullptr);
    }
    SysGraphicFreeBrush(hDc, brush);
    SysGraphicFreePen(hDc, pen);
}

void ReadAnchorAndMode(TargetVisuPaintReader* pReader, SysGraphicPoint* pAnchor, RTS_UI32* pMode) {
    *pAnchor = TargetVisuPaintReadPoint(pReader);
    *pMode = TargetVisuPaintReadU32(pReader);
}

}  // namespace

// Prefers the place below and right of the anchor, and flips each axis separately when the box
// would not fit. The 27 and 26 allow for the frame reaching 6 pixels past the box, which keeps a
// gap of 20 on either side. With anchor x 700, width 102 and client width 800, 829 does not fit,
// so x becomes 572 and the frame ends at 680. If flipping gives a negative position, the box
// starts at 10, or at 0 when it is too large for that margin.
SysGraphicRect TargetVisuPlaceTooltip(SysGraphicPoint anchor, SysGraphicSize box, SysGraphicSize client) {
    const RTS_I32 px = anchor.x, py = anchor.y, w = box.width, h = box.height, cw = client.width, ch = client.height;
    RTS_I32 x = px + 27 + w < cw ? px + 20 : px - w - 26;
    RTS_I32 y = py + 20 + h < ch ? py + 20 : py - h - 20;
    if (x < 0) x = w < cw - 10 ? 10 : 0;
    if (y < 0) y = h < ch - 10 ? 10 : 0;
    return SysGraphicRect{I16(x), I16(y), I16(x + w), I16(y + h)};
}

// Returns a copy taken under the lock; the area may come from any instance.
SysGraphicRect TargetVisuLastTooltipArea(void) {
    std::lock_guard lock(g_areaLock);
    return g_lastArea;
}

void TargetVisuPaintCmdShowTooltip(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuTextBuffer text{};
    TargetVisuPaintReadText(pReader, &text);
    SysGraphicPoint anchor{};
    RTS_UI32 mode = 0;
    ReadAnchorAndMode(pReader, &anchor, &mode);
    // Tested only after all fields are read, so a command that was cut short anywhere draws
    // nothing. The text buffer is released in either case.
    if (!pReader->bCut && pClient != nullptr) {
        // Measured and drawn as UTF-16: the measuring call takes nothing else.
        const RTS_UI32 n = static_cast<RTS_UI32>(strlen(text.Text)) + 1;
        auto* pw = static_cast<RTS_WCHAR*>(SysMemAllocData(kOwner, n * sizeof(RTS_WCHAR), nullptr));
        if (pw == nullptr) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 0,
                   "Failed to allocate a temporary buffer for strings");
        } else {
            CMUtlStrToW(text.Text, pw, n);
            ShowTooltip(pClient, pw, anchor, mode);
            SysMemFreeData(kOwner, pw);
        }
    }
    TargetVisuTextBufferRelease(&text);
}

void TargetVisuPaintCmdShowTooltipW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuTextBufferW text{};
    TargetVisuPaintReadTextW(pReader, &text);
    SysGraphicPoint anchor{};
    RTS_UI32 mode = 0;
    ReadAnchorAndMode(pReader, &anchor, &mode);
    // The wide text needs no conversion, so ShowTooltip works directly in the reader's text
    // buffer, which is released only afterwards.
    if (!pReader->bCut && pClient != nullptr) ShowTooltip(pClient, text.Text, anchor, mode);
    TargetVisuTextBufferReleaseW(&text);
}
