// The drawing attributes of the current drawing context: fill (id 4), pen (5), font and text
// colour (6), corner radii (73), and the one-shot gradient (30, 48) that the next shape fills
// with instead of the brush.
//
// Colours arrive as 0xAARRGGBB. A client that did not ask to keep its alpha (client feature 2)
// sends whatever alpha its own toolkit had, so it is forced opaque; "no fill" and "no line" clear it.
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"

namespace {

constexpr RTS_UI32 kNoFill = SYSGRAPHIC_BRUSH_HOLLOW;
constexpr RTS_UI32 kNoLine = SYSGRAPHIC_PEN_NULL;
// The gradient style for which ArmGradient clears the alpha of its colours, as kNoFill and kNoLine
// do for brush and pen.
constexpr RTS_UI32 kNoGradient = 1;
// A pen command longer than this carries cap, join and extra width.
constexpr RTS_UI32 kPenSizeWithDetails = 21;
// The join a half-unit pen gets when the client names none.
constexpr RTS_I16 kHalfUnitJoin = 3;

// Clearing wins over keeping, and a client without instance data counts as one that does not keep
// its alpha. 0x80112233 becomes 0x00112233 when cleared, stays as it is for a client that keeps
// alpha, and becomes 0xFF112233 otherwise.
RTS_UI32 ApplyAlphaRule(const TargetVisuInstanceData* pData, RTS_UI32 colour, bool bClearAlpha) {
    if (bClearAlpha) return colour & 0x00FFFFFFu;
    if (pData != nullptr && pData->KeepColourAlpha != 0) return colour;
    return colour | 0xFF000000u;
}

void Warn(RTS_RESULT result, const char* pszText) {
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0, pszText);
}

}  // namespace

// The reads follow the field order of the command, and bCut is tested once after the last of them,
// so a cut command leaves the selected brush as it was.
void TargetVisuPaintCmdSetFillColor(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    const RTS_UI32 style = TargetVisuPaintReadU32(pReader);
    RTS_UI32 colour = TargetVisuPaintReadU32(pReader);
    if (pReader->bCut) return;
    colour = ApplyAlphaRule(TargetVisuDataOf(pClient), colour, style == kNoFill);
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    SysGraphicBrush brush = RTS_INVALID_HANDLE;
    // "No fill" also creates a brush, a hollow one, so that it replaces the brush selected before.
    const RTS_RESULT result = SysGraphicCreateBrush(hDc, style, colour, &brush);
    if (result != ERR_OK) {
        Warn(result, "Could not create Brush");
        return;
    }
    // The new brush is selected before the old one is freed; the other way round the context would
    // hold a freed brush in between. The context has one brush at a time, and whoever replaces it
    // frees it.
    SysGraphicBrush previous = RTS_INVALID_HANDLE;
    SysGraphicSetBrush(hDc, brush, &previous);
    if (previous != RTS_INVALID_HANDLE) SysGraphicFreeBrush(hDc, previous);
}

// Works like the fill command, but the record comes in two lengths and the extra width in two
// units, whole or half, as the instance data says. Without instance data whole units apply.
void TargetVisuPaintCmdSetPen(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize) {
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const bool bHalfUnits = pData != nullptr && pData->PenHalfUnits != 0;
    const RTS_UI32 style = TargetVisuPaintReadU32(pReader);
    RTS_UI32 colour = TargetVisuPaintReadU32(pReader);
    const RTS_I16 width = TargetVisuPaintReadI16(pReader);
    RTS_I16 cap = 0;
    RTS_I16 join = 0;
    // Defaults for a short command, in the client's unit: 3 half units make a width of 1.5, 1
    // whole unit makes 1.0.
    RTS_UI16 extra = bHalfUnits ? 3 : 1;
    if (ulSize > kPenSizeWithDetails) {
        cap = TargetVisuPaintReadI16(pReader);
        join = TargetVisuPaintReadI16(pReader);
        extra = TargetVisuPaintReadU16(pReader);
    }
    if (pReader->bCut) return;
    colour = ApplyAlphaRule(pData, colour, style == kNoLine);
    // Zero stands for "not named" here, whether the command was short or sent a zero itself.
    if (bHalfUnits && join == 0) join = kHalfUnitJoin;
    // The division is done in floating point to keep the half: an extra of 5 gives 2.5 in half
    // units and 5.0 in whole ones.
    const RTS_REAL32 extraWidth = static_cast<RTS_REAL32>(extra) / (bHalfUnits ? 2.0f : 1.0f);
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    SysGraphicPen pen = RTS_INVALID_HANDLE;
    const RTS_RESULT result = SysGraphicCreatePenDetailed(hDc, width, style, colour, cap, join, extraWidth, &pen);
    if (result != ERR_OK) {
        Warn(result, "Could not create Pen");
        return;
    }
    SysGraphicPen previous = RTS_INVALID_HANDLE;
    SysGraphicSetPen(hDc, pen, &previous);
    if (previous != RTS_INVALID_HANDLE) SysGraphicFreePen(hDc, previous);
}

// Unlike the other commands this one has no early return: the text buffer must reach its release
// at the end, also when the command is cut or the client has no instance data.
void TargetVisuPaintCmdSetFont(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    RTS_UI32 colour = TargetVisuPaintReadU32(pReader);
    const RTS_UI32 style = TargetVisuPaintReadU32(pReader);
    const RTS_I16 size = TargetVisuPaintReadI16(pReader);
    TargetVisuTextBuffer name{};
    TargetVisuPaintReadText(pReader, &name);
    if (!pReader->bCut && pData != nullptr) {
        colour = ApplyAlphaRule(pData, colour, false);
        const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
        SysGraphicFont font = RTS_INVALID_HANDLE;
        // The cache logs a font it cannot make; the second line says that none is selected.
        const RTS_RESULT result = TargetVisuFontCacheGet(&pData->FontCache, hDc, name.Text, size, style, colour, &font);
        if (result == ERR_OK) {
            // The previous font is not asked for and not freed, since fonts come from the
            // instance's cache and may be selected again.
            SysGraphicSetFont(hDc, font, colour, nullptr);
        } else {
            Warn(result, "Could not create Font");
        }
    }
    TargetVisuTextBufferRelease(&name);
}

void TargetVisuPaintCmdSetCornerRadius(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    const RTS_I16 rx = TargetVisuPaintReadI16(pReader);
    const RTS_I16 ry = TargetVisuPaintReadI16(pReader);
    if (pReader->bCut) return;
    const RTS_RESULT result = SysGraphicSetRoundRectRadius(TargetVisuGetDrawingTarget(pClient), rx, ry);
    if (result != ERR_OK) Warn(result, "Could not set the radius");
}

namespace {

// Keeps the gradient in the instance data for the next shape. A second gradient command before
// that shape overwrites the first. The parameter is a copy, so the alpha rule does not touch the
// caller's record.
void ArmGradient(SysWindowClient* pClient, SysGraphicGradient gradient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr) return;
    const bool bClear = gradient.style == kNoGradient;
    gradient.colour1 = ApplyAlphaRule(pData, gradient.colour1, bClear);
    gradient.colour2 = ApplyAlphaRule(pData, gradient.colour2, bClear);
    // Without a third colour the field stays as read.
    if (gradient.useColour3 != 0) gradient.colour3 = ApplyAlphaRule(pData, gradient.colour3, bClear);
    pData->Gradient = gradient;
    pData->GradientPending = 1;
}

}  // namespace

// The long form: ten fields of 32 bits, 40 bytes in all, read in the order they are sent.
void TargetVisuPaintCmdSetGradientFill(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    SysGraphicGradient g{};
    g.style = TargetVisuPaintReadU32(pReader);
    g.colour1 = TargetVisuPaintReadU32(pReader);
    g.colour2 = TargetVisuPaintReadU32(pReader);
    g.angle = TargetVisuPaintReadU32(pReader);
    g.centreX = TargetVisuPaintReadU32(pReader);
    g.centreY = TargetVisuPaintReadU32(pReader);
    g.kind = TargetVisuPaintReadU32(pReader);
    g.useColour3 = TargetVisuPaintReadU32(pReader);
    // Has to be read although it carries nothing for the alpha rule, because the third colour
    // comes after it.
    g.reserved = TargetVisuPaintReadU32(pReader);
    g.colour3 = TargetVisuPaintReadU32(pReader);
    if (pReader->bCut) return;
    ArmGradient(pClient, g);
}

// The compact form: three 32-bit fields, a 16-bit angle and three single bytes, 17 bytes in all.
// It has no third colour; useColour3 stays 0 from the initialisation, so ArmGradient leaves
// colour3 alone.
void TargetVisuPaintCmdSetGradientFill2(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    SysGraphicGradient g{};
    g.style = TargetVisuPaintReadU32(pReader);
    g.colour1 = TargetVisuPaintReadU32(pReader);
    g.colour2 = TargetVisuPaintReadU32(pReader);
    g.angle = TargetVisuPaintReadU16(pReader);
    g.centreX = TargetVisuPaintReadU8(pReader);
    g.centreY = TargetVisuPaintReadU8(pReader);
    g.kind = TargetVisuPaintReadU8(pReader);
    if (pReader->bCut) return;
    ArmGradient(pClient, g);
}
