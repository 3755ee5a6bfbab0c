// Arcs, pies and chords of DrawArc. The drawing layer here draws no pies and rotates nothing, so
// the interpreter approximates the ellipse itself with a polygon of 1-degree steps.
#include "CmpTargetVisuPaint.h"

#include <cmath>

namespace {

constexpr double kPi = 3.1415926535;
constexpr double kTwoPi = 6.283185307;

RTS_I16 Coordinate(float centre, double offset) {
    if (static_cast<RTS_I32>(offset) == 0) return static_cast<RTS_I16>(static_cast<RTS_I32>(centre));
    return static_cast<RTS_I16>(TargetVisuRoundAway(static_cast<double>(centre) + offset));
}

// The direction of the edge from corner 1 to corner 2, in [0, 2 pi).
double RotationOf(SysGraphicPoint c1, SysGraphicPoint c2) {
    double alpha = std::atan2(static_cast<double>(c2.y - c1.y), static_cast<double>(c2.x - c1.x));
    if (alpha < 0) alpha += kTwoPi;
    return alpha;
}

}  // namespace

RTS_I32 TargetVisuArcPoints(SysGraphicRect rect, RTS_I16 start, RTS_I16 sweepAngle, RTS_UI16 kind, double alpha,
                            SysGraphicPoint (&points)[TARGETVISU_ARC_MAX_POINTS]) {
    // Negative sweeps give no point count, and a box without width or height no ellipse.
    const RTS_I32 sweep = sweepAngle % 360;
    if (sweep <= 0) return 0;
    const float cx = (static_cast<float>(rect.left) + static_cast<float>(rect.right)) / 2.0f;
    const float cy = (static_cast<float>(rect.top) + static_cast<float>(rect.bottom)) / 2.0f;
    double m00, m01, m10, m11;
    if (alpha == 0.0) {
        const auto dx = static_cast<RTS_I16>(rect.right - rect.left);
        const auto dy = static_cast<RTS_I16>(rect.bottom - rect.top);
        if (dx == 0 || dy == 0) return 0;
        const double k = static_cast<double>(dy) / static_cast<double>(dx);
        const double r = static_cast<double>(cx) - rect.left;
        m00 = r;
        m01 = m10 = 0.0;
        m11 = k * r;
    } else {
        // The corners turned back about the centre give the unrotated box; corners 1 and 3 of
        // a turned box may share a column or a row (a square turned by 45 degrees), so its
        // size is known only then.
        const double theta = -alpha;
        const double ct = std::cos(theta), st = std::sin(theta);
        auto turn = [&](double x, double y, double* px, double* py) {
            *px = x * ct - y * st + cx * (1 - ct) + cy * st;
            *py = x * st + y * ct - cx * st + cy * (1 - ct);
        };
        double p1x, p1y, p2x, p2y;
        turn(rect.left, rect.top, &p1x, &p1y);
        turn(rect.right, rect.bottom, &p2x, &p2y);
        const auto dx = static_cast<RTS_I16>(static_cast<RTS_I32>(p2x - p1x));
        const auto dy = static_cast<RTS_I16>(static_cast<RTS_I32>(p2y - p1y));
        if (dx == 0 || dy == 0) return 0;
        const double k = static_cast<double>(dy) / static_cast<double>(dx);
        const double r = static_cast<double>(cx) - p1x;
        const double s = std::sin(alpha), c = std::cos(alpha);
        m00 = (k * s * s + c * c) * r;
        m01 = m10 = (1 - k) * s * c * r;
        m11 = (s * s + k * c * c) * r;
    }
    RTS_I32 a = TargetVisuRoundAway(static_cast<double>(start) + alpha * 180.0 / kPi) % 360;
    const RTS_I32 n = sweep + 1;
    for (RTS_I32 i = 0; i < n; ++i) {
        const double t = a * kPi / 180.0;
        const double dx = m00 * std::cos(t) + m01 * std::sin(t);
        const double dy = m10 * std::cos(t) + m11 * std::sin(t);
        points[i] = SysGraphicPoint{Coordinate(cx, dx), Coordinate(cy, dy)};
        a = (a + 1) % 360;
    }
    if (kind == TARGETVISU_ARC_PIE) {
        points[n] = SysGraphicPoint{static_cast<RTS_I16>(static_cast<RTS_I32>(cx)), static_cast<RTS_I16>(static_cast<RTS_I32>(cy))};
        return n + 1;
    }
    return n;
}

void TargetVisuPaintCmdDrawArc(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    SysGraphicPoint c[4];
    for (SysGraphicPoint& corner : c) corner = TargetVisuPaintReadPoint(pReader);
    const RTS_I16 start = TargetVisuPaintReadI16(pReader);
    const RTS_I16 sweep = TargetVisuPaintReadI16(pReader);
    const RTS_UI16 kind = TargetVisuPaintReadU16(pReader);
    if (pReader->bCut) return;
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    const double alpha = RotationOf(c[0], c[1]);
    TargetVisuQuadTransformation quad;
    SysGraphicRect rect = TargetVisuPrepareQuad(hDc, c, 0, &quad);
    // A rotated box the drawing layer could not take: corners 1 and 3 as they are, turned by alpha.
    const bool rotated = alpha != 0.0 && quad.Shape == RTS_INVALID_HANDLE;
    if (!rotated) {
        if (rect.left > rect.right) std::swap(rect.left, rect.right);
        if (rect.top > rect.bottom) std::swap(rect.top, rect.bottom);
    }
    TargetVisuGradientUse gradient{RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    TargetVisuSelectGradientBrush(pClient, hDc, rect, &gradient);
    double approximationAlpha = 0.0;
    if (rotated) {
        approximationAlpha = SysGraphicRotateAt(hDc, static_cast<RTS_REAL32>(alpha), c[0], 0) == ERR_NOT_IMPLEMENTED ? alpha : 0.0;
    }
    if (SysGraphicDrawPie(hDc, rect, start, sweep, kind) == ERR_NOT_IMPLEMENTED) {
        SysGraphicPoint points[TARGETVISU_ARC_MAX_POINTS];
        const RTS_I32 n = TargetVisuArcPoints(rect, start, sweep, kind, approximationAlpha, points);
        if (n > 0) {
            SysGraphicDrawPolygon(hDc, static_cast<RTS_I16>(n), points,
                                  kind == TARGETVISU_ARC_OPEN ? SYSGRAPHIC_POLYLINE : SYSGRAPHIC_POLYGON);
        }
    }
    if (rotated) SysGraphicRotateAt(hDc, static_cast<RTS_REAL32>(-alpha), c[0], 1);
    TargetVisuRestoreQuadTransformation(hDc, &quad);
    TargetVisuReleaseGradientBrush(pClient, hDc, &gradient);
}
