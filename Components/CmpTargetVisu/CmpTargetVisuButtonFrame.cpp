// Button frames (id 23): a filled rectangle with a raised or pressed bevel, either in three
// given colours (styles 2 and 4) or in lighter and darker shades of one colour derived through
// HSL (styles 1 and 3). Styles 3 and 4 fill with the pending gradient instead of a solid brush.
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr RTS_UI8 kShadedSolid = 1;
constexpr RTS_UI8 kThreeColourSolid = 2;
constexpr RTS_UI8 kShadedGradient = 3;
constexpr RTS_UI8 kThreeColourGradient = 4;
constexpr RTS_I16 kMaxDepth = 127;
constexpr RTS_UI32 kBlack = 0xFF000000u;

struct Hsl {
    RTS_I32 h, s, l;  // 0 .. 255
};

RTS_I32 To255(double v) { return static_cast<RTS_I32>(v * 255.0 + 0.5); }

// Drops the alpha byte and works in 0 .. 1 before scaling. Pure red, 0xFFFF0000, has mx 1 and mn
// 0, so l is 0.5, s is 1 and h is 0: the result is {0, 255, 128}.
Hsl ToHsl(RTS_UI32 argb) {
    const double r = ((argb >> 16) & 0xFF) / 255.0, g = ((argb >> 8) & 0xFF) / 255.0, b = (argb & 0xFF) / 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const double l = (mx + mn) / 2.0;
    double h = 0.0, s = 0.0;
    if (mx != mn) {
        const double d = mx - mn;
        s = l > 0.5 ? d / (2.0 - mx - mn) : d / (mx + mn);
        // Hue counts sixths of the circle from red; the added 6 keeps a red that leans to blue
        // from going negative, such as -0.5 becoming 5.5.
        if (mx == r) h = (g - b) / d + (g < b ? 6.0 : 0.0);
        else if (mx == g) h = (b - r) / d + 2.0;
        else h = (r - g) / d + 4.0;
        h /= 6.0;
    }
    return Hsl{To255(h), To255(s), To255(l)};
}

double HueToRgb(double p, double q, double t) {
    if (t < 0.0) t += 1.0;
    if (t > 1.0) t -= 1.0;
    if (t < 1.0 / 6.0) return p + (q - p) * 6.0 * t;
    if (t < 0.5) return q;
    if (t < 2.0 / 3.0) return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
    return p;
}

// Inverse of ToHsl up to rounding, with alpha set to opaque: {0, 255, 128} comes back as
// 0xFFFF0101, because l was rounded up from 127.5 to 128.
RTS_UI32 ToArgb(Hsl c) {
    const double h = c.h / 255.0, s = c.s / 255.0, l = c.l / 255.0;
    RTS_I32 r, g, b;
    if (c.s == 0) {
        r = g = b = c.l;
    } else {
        const double q = l < 0.5 ? l * (1.0 + s) : l + s - l * s;
        const double p = 2.0 * l - q;
        r = To255(HueToRgb(p, q, h + 1.0 / 3.0));
        g = To255(HueToRgb(p, q, h));
        b = To255(HueToRgb(p, q, h - 1.0 / 3.0));
    }
    return 0xFF000000u | static_cast<RTS_UI32>(r & 0xFF) << 16 | static_cast<RTS_UI32>(g & 0xFF) << 8 |
           static_cast<RTS_UI32>(b & 0xFF);
}

void LogNoPens() {
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 20, "Could not create pens for drawing button");
}

SysGraphicPen NewPen(SysGraphicDeviceContext hDc, RTS_UI32 colour) {
    SysGraphicPen pen = RTS_INVALID_HANDLE;
    if (SysGraphicCreatePen(hDc, 1, SYSGRAPHIC_PEN_SOLID, colour, &pen) != ERR_OK) return RTS_INVALID_HANDLE;
    return pen;
}

void FreePen(SysGraphicDeviceContext hDc, SysGraphicPen pen) {
    if (pen != RTS_INVALID_HANDLE) SysGraphicFreePen(hDc, pen);
}

// A polyline of three points in a pen of its own.
void Polyline(SysGraphicDeviceContext hDc, SysGraphicPen pen, SysGraphicPoint a, SysGraphicPoint b, SysGraphicPoint c) {
    const SysGraphicPoint points[3] = {a, b, c};
    SysGraphicSetPen(hDc, pen, nullptr);
    SysGraphicDrawPolygon(hDc, 3, points, SYSGRAPHIC_POLYLINE);
}

// Coordinates are computed in 32 bits and wrap back to 16 here: 32767 + 1 becomes -32768.
RTS_I16 I16(RTS_I32 v) { return static_cast<RTS_I16>(static_cast<RTS_UI16>(v)); }

struct Frame {
    RTS_I16 x1, y1, x2, y2;
};

// The context's pen and brush, replaced for the frame and selected again before its pens go.
struct Selection {
    SysGraphicPen Pen = RTS_INVALID_HANDLE;
    SysGraphicBrush Brush = RTS_INVALID_HANDLE;
    bool Taken = false;
};

// Selects pen and brush and draws the filled rectangle. Adding 1 to x2 and y2 undoes the
// subtraction made when the frame was built, so the rectangle gets the command's own corner. Once
// Taken is set, a Restore must follow before pen or brush is freed.
void Outline(SysGraphicDeviceContext hDc, SysGraphicPen pen, SysGraphicBrush brush, const Frame& f, Selection* pSaved) {
    SysGraphicSetPen(hDc, pen, &pSaved->Pen);
    SysGraphicSetBrush(hDc, brush, &pSaved->Brush);
    pSaved->Taken = true;
    SysGraphicDrawRect(hDc, SysGraphicRect{f.x1, f.y1, I16(f.x2 + 1), I16(f.y2 + 1)}, SYSGRAPHIC_RECT);
}

void Restore(SysGraphicDeviceContext hDc, const Selection& saved) {
    if (!saved.Taken) return;
    if (saved.Pen != RTS_INVALID_HANDLE) SysGraphicSetPen(hDc, saved.Pen, nullptr);
    SysGraphicSetBrush(hDc, saved.Brush != RTS_INVALID_HANDLE ? saved.Brush : nullptr, nullptr);
}

// A pressed frame is a plain rectangle in the shadow colour and needs only that pen; a raised one
// needs all three. Drawing starts only when every needed pen and the brush exist.
void DrawThreeColour(SysGraphicDeviceContext hDc, SysGraphicBrush brush, const Frame& f, bool bPressed,
                     RTS_UI32 highlight, RTS_UI32 shadow) {
    const SysGraphicPen shadowPen = NewPen(hDc, shadow);
    const SysGraphicPen blackPen = bPressed ? RTS_INVALID_HANDLE : NewPen(hDc, kBlack);
    const SysGraphicPen highlightPen = bPressed ? RTS_INVALID_HANDLE : NewPen(hDc, highlight);
    const bool complete = shadowPen != RTS_INVALID_HANDLE && brush != RTS_INVALID_HANDLE &&
                          (bPressed || (blackPen != RTS_INVALID_HANDLE && highlightPen != RTS_INVALID_HANDLE));
    if (!complete) {
        LogNoPens();
    } else {
        Selection saved;
        Outline(hDc, bPressed ? shadowPen : blackPen, brush, f, &saved);
        if (!bPressed) {
            // The highlight owns the corners (x1, y2) and (x2, y1); the shadow starts one pixel
            // further in, at y1 + 1 and x1 + 1, so it does not paint over them.
            Polyline(hDc, highlightPen, {f.x1, f.y2}, {f.x1, f.y1}, {f.x2, f.y1});
            Polyline(hDc, shadowPen, {f.x2, I16(f.y1 + 1)}, {f.x2, f.y2}, {I16(f.x1 + 1), f.y2});
        }
        Restore(hDc, saved);
    }
    for (SysGraphicPen pen : {shadowPen, blackPen, highlightPen}) FreePen(hDc, pen);
}

void DrawShaded(SysGraphicDeviceContext hDc, SysGraphicBrush brush, const Frame& f, bool bPressed, RTS_I16 depth,
                RTS_UI32 colour) {
    // Limits the bevel to 0 .. 127 rings; a negative depth gives an outline without bevel.
    const RTS_I32 n = std::clamp<RTS_I32>(depth, 0, kMaxDepth);
    const Hsl base = ToHsl(colour);
    // The lightness rises in n equal steps toward l + 128 - l / 2. With l 100 and n 2, number 2
    // gives 100 + 39 = 139 and number 1 gives 100 + 78 = 178.
    auto light = [&](RTS_I32 number) {  // 1 .. n, 1 the lightest
        const RTS_I32 i = n - number;
        return ToArgb(Hsl{base.h, base.s, (base.l + ((i + 1) * (128 - base.l / 2)) / n) & 0xFF});
    };
    // Climbs from a third of l toward l itself. With l 120 and n 4, i 0 gives 40 and i 3 gives 40
    // + 720 / 12 = 100.
    auto dark = [&](RTS_I32 i) {  // 0 .. n - 1, 0 the darkest
        return ToArgb(Hsl{base.h, base.s, (base.l / 3 + (2 * i * base.l) / (3 * n)) & 0xFF});
    };
    // dark divides by n, so a pressed frame of depth 0 computes the same darkest shade directly; a
    // raised one is outlined in black.
    const SysGraphicPen outline = bPressed ? NewPen(hDc, n > 0 ? dark(0) : ToArgb(Hsl{base.h, base.s, base.l / 3}))
                                           : NewPen(hDc, kBlack);
    if (outline == RTS_INVALID_HANDLE || brush == RTS_INVALID_HANDLE) {
        LogNoPens();
        FreePen(hDc, outline);
        return;
    }
    Selection saved;
    Outline(hDc, outline, brush, f, &saved);
    for (RTS_I32 i = 0; !bPressed && i < n; ++i) {
        // Ring i lies i pixels further in. The outermost ring takes the lightest and the darkest
        // shade, and the shades near the base colour toward the inside.
        const SysGraphicPen lightPen = NewPen(hDc, light(i + 1));
        const SysGraphicPen darkPen = NewPen(hDc, dark(i));
        // At this point the outline pen is selected, so the new pens can be freed; rings already
        // drawn stay.
        if (lightPen == RTS_INVALID_HANDLE || darkPen == RTS_INVALID_HANDLE) {
            LogNoPens();
            FreePen(hDc, lightPen);
            FreePen(hDc, darkPen);
            break;
        }
        Polyline(hDc, lightPen, {I16(f.x1 + i), I16(f.y2 - i)}, {I16(f.x1 + i), I16(f.y1 + i)},
                 {I16(f.x2 - i), I16(f.y1 + i)});
        Polyline(hDc, darkPen, {I16(f.x2 - i), I16(f.y1 + i + 1)}, {I16(f.x2 - i), I16(f.y2 - i)},
                 {I16(f.x1 + i + 1), I16(f.y2 - i)});
        // The outline pen is back before a pen of the bevel goes.
        SysGraphicSetPen(hDc, outline, nullptr);
        FreePen(hDc, lightPen);
        FreePen(hDc, darkPen);
    }
    Restore(hDc, saved);
    FreePen(hDc, outline);
}

}  // namespace

void TargetVisuPaintCmdDrawButtonFrame(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    SysGraphicPoint corners[4];
    // All four corners are read to move the reader on, yet only the first and the third set the
    // frame.
    for (SysGraphicPoint& corner : corners) corner = TargetVisuPaintReadPoint(pReader);
    const bool bPressed = TargetVisuPaintReadU8(pReader) != 0;
    const RTS_UI8 style = TargetVisuPaintReadU8(pReader);
    RTS_I16 depth = 0;
    RTS_UI32 colours[3] = {0, 0, 0};
    // The rest of the payload depends on the style: a depth and one colour, or fill, highlight and
    // shadow colour in that order.
    if (style == kShadedSolid || style == kShadedGradient) {
        depth = TargetVisuPaintReadI16(pReader);
        colours[0] = TargetVisuPaintReadU32(pReader);
    } else if (style == kThreeColourSolid || style == kThreeColourGradient) {
        for (RTS_UI32& colour : colours) colour = TargetVisuPaintReadU32(pReader);
    } else {
        return;
    }
    if (pReader->bCut || pData == nullptr) return;
    if (pData->KeepColourAlpha == 0) {
        for (RTS_UI32& colour : colours) colour |= 0xFF000000u;
    }
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    const Frame f{corners[0].x, corners[0].y, I16(corners[2].x - 1), I16(corners[2].y - 1)};

    SysGraphicBrush brush = RTS_INVALID_HANDLE;
    // A gradient style without a pending gradient leaves brush invalid; both draw functions then
    // log and draw nothing.
    const bool bGradient = style == kShadedGradient || style == kThreeColourGradient;
    if (!bGradient) {
        if (SysGraphicCreateBrush(hDc, SYSGRAPHIC_BRUSH_SOLID, colours[0], &brush) != ERR_OK) brush = RTS_INVALID_HANDLE;
    } else if (pData->GradientPending == 1) {
        // One pixel larger on each side than the rectangle drawn: corners 10 and 50 give a frame
        // of 10 .. 49, a rectangle 10 .. 50 and a gradient area 9 .. 51.
        const SysGraphicRect area{I16(f.x1 - 1), I16(f.y1 - 1), I16(f.x2 + 2), I16(f.y2 + 2)};
        const RTS_RESULT result = SysGraphicCreateGradientBrush(hDc, &pData->Gradient, area, &brush);
        if (result != ERR_OK) {
            pData->GradientPending = 0;
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0, "Could not create gradient Brush");
            if (SysGraphicCreateBrush(hDc, SYSGRAPHIC_BRUSH_SOLID, kBlack, &brush) != ERR_OK) brush = RTS_INVALID_HANDLE;
        }
    }

    if (style == kShadedSolid || style == kShadedGradient) {
        DrawShaded(hDc, brush, f, bPressed, depth, colours[0]);
    } else {
        DrawThreeColour(hDc, brush, f, bPressed, colours[1], colours[2]);
    }
    if (brush != RTS_INVALID_HANDLE) SysGraphicFreeBrush(hDc, brush);
    // A pending gradient serves one button frame at most, and a solid style uses it up too.
    if (pData->GradientPending == 1) pData->GradientPending = 0;
}
