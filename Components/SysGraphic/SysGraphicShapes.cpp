// Shapes: rectangles, rounded rectangles, ellipses and diagonal lines in a rectangle, polygons,
// polylines and chains of Bezier curves; the forms this device does not offer.
#include "SysGraphicPrivate.h"

#include "CmpSettingsItf.h"
#include "PalThread.h"
#include "SysMemItf.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

using namespace sysgraphic;

namespace {

// [SysGraphic] draw-rectangle settings, read at the first SysGraphicDrawRect.
struct DrawRectSettings {
    RTS_I32 oldMethod = SYSGRAPHIC_DEFAULT_OLD_DRAW_RECT;
    RTS_I32 oldMethodCe5 = SYSGRAPHIC_DEFAULT_OLD_DRAW_RECT_CE5;
};
DrawRectSettings s_drawRect;
// Every instance draws on a thread of its own, so two first rectangles may come at once: one
// reads the settings, the other waits for them; later calls only look at the flag.
std::atomic<bool> s_drawRectRead{false};
pal::CountedLock<std::mutex> s_drawRectLock;

DrawRectSettings Settings() {
    if (!s_drawRectRead.load(std::memory_order_acquire)) {
        std::lock_guard guard(s_drawRectLock);
        if (!s_drawRectRead.load(std::memory_order_relaxed)) {
            SettgGetIntValue(SYSGRAPHIC_SETTINGS_SECTION, SYSGRAPHIC_KEY_OLD_DRAW_RECT, &s_drawRect.oldMethod,
                             SYSGRAPHIC_DEFAULT_OLD_DRAW_RECT, 0);
            SettgGetIntValue(SYSGRAPHIC_SETTINGS_SECTION, SYSGRAPHIC_KEY_OLD_DRAW_RECT_CE5, &s_drawRect.oldMethodCe5,
                             SYSGRAPHIC_DEFAULT_OLD_DRAW_RECT_CE5, 0);
            s_drawRectRead.store(true, std::memory_order_release);
        }
    }
    return s_drawRect;
}

bool HasGradientBrush(const ContextRecord* ctx) {
    return ctx->pBrush != nullptr && ctx->pBrush->kind == kGradientBrush;
}

// Draws with a hollow brush set in place of the recorded (gradient) brush, so that only the
// outline is drawn over the gradient; the recorded brush is set again afterwards. Without a
// hollow brush the shape is drawn with the brush that is set.
template <typename Fn>
void OutlineOnly(ContextRecord* ctx, Fn&& draw) {
    SysGraphicBrush hollow = RTS_INVALID_HANDLE;
    if (SysGraphicCreateBrush(ctx, SYSGRAPHIC_BRUSH_HOLLOW, 0, &hollow) != ERR_OK) {
        draw();
        return;
    }
    // Kept alive here: its caller may have freed it while it is recorded in the context.
    BrushRecord* recorded = ctx->pBrush;
    AddRef(recorded);
    SysGraphicSetBrush(ctx, hollow, nullptr);
    draw();
    SysGraphicSetBrush(ctx, recorded, nullptr);
    SysGraphicFreeBrush(ctx, hollow);
    Release(recorded);
}

// The platform shape of a DrawRect kind: (left, top) to the end corner, radius for kind 1.
void DrawShape(ContextRecord* ctx, RTS_UI32 kind, const SysGraphicRect& r, int endX, int endY, int radius) {
    pal::draw::Dc* dc = ctx->pOsDc;
    const pal::draw::Rect box{r.left, r.top, endX, endY};
    switch (kind) {
        case SYSGRAPHIC_RECT: pal::draw::Rectangle(dc, box); break;
        case SYSGRAPHIC_ROUND_RECT: pal::draw::RoundRect(dc, box, 2 * radius, 2 * radius); break;
        case SYSGRAPHIC_ELLIPSE: pal::draw::Ellipse(dc, box); break;
        case SYSGRAPHIC_LINE_UP:
        case SYSGRAPHIC_LINE_DOWN: {
            // There and back, so that both end points are painted.
            const pal::draw::Point a = kind == SYSGRAPHIC_LINE_UP ? pal::draw::Point{r.left, r.bottom}
                                                                  : pal::draw::Point{r.left, r.top};
            const pal::draw::Point b = kind == SYSGRAPHIC_LINE_UP ? pal::draw::Point{r.right, r.top}
                                                                  : pal::draw::Point{r.right, r.bottom};
            const pal::draw::Point line[3] = {a, b, a};
            pal::draw::Polyline(dc, line, 3);
            break;
        }
        default: break;
    }
}

// A cubic Bezier segment as 64 straight pieces; each point is found in f32 by repeated
// linear interpolation and cut toward zero.
void DrawBezier(pal::draw::Dc* dc, const pal::draw::Point* p) {
    std::array<pal::draw::Point, 65> points;
    for (int j = 0; j <= 64; ++j) {
        const float u = static_cast<float>(64 - j);
        const float v = static_cast<float>(j);
        auto lerp = [u, v](float a, float b) { return (u * a + v * b) / 64.0f; };
        float x[4];
        float y[4];
        for (int k = 0; k < 4; ++k) {
            x[k] = static_cast<float>(p[k].x);
            y[k] = static_cast<float>(p[k].y);
        }
        for (int level = 3; level > 0; --level) {
            for (int k = 0; k < level; ++k) {
                x[k] = lerp(x[k], x[k + 1]);
                y[k] = lerp(y[k], y[k + 1]);
            }
        }
        points[j] = pal::draw::Point{CutToInt(x[0]), CutToInt(y[0])};
    }
    // One polyline through the 65 points covers what 64 two-point polylines cover: each piece
    // leaves out its end, which the next one begins with.
    pal::draw::Polyline(dc, points.data(), points.size());
}

// The working array of a polygon: on the stack for the usual sizes, else from the heap.
class PointArray {
public:
    explicit PointArray(size_t length) : length_(length) {
        if (length <= local_.size()) {
            points_ = local_.data();
        } else {
            RTS_RESULT result = ERR_FAILED;
            points_ = static_cast<pal::draw::Point*>(
                SysMemAllocData(kOwner, static_cast<RTS_UI32>(length * sizeof(pal::draw::Point)), &result));
        }
    }
    ~PointArray() {
        if (points_ != nullptr && points_ != local_.data()) SysMemFreeData(kOwner, points_);
    }
    PointArray(const PointArray&) = delete;
    PointArray& operator=(const PointArray&) = delete;

    pal::draw::Point* data() { return points_; }
    size_t size() const { return length_; }

private:
    std::array<pal::draw::Point, 64> local_;
    pal::draw::Point* points_ = nullptr;
    size_t length_;
};

}  // namespace

namespace sysgraphic {

void ResetDrawRectSettings() {
    std::lock_guard guard(s_drawRectLock);
    s_drawRect = DrawRectSettings{};
    s_drawRectRead.store(false, std::memory_order_release);
}

}  // namespace sysgraphic

RTS_RESULT SysGraphicDrawRect(SysGraphicDeviceContext hDc, SysGraphicRect rect, RTS_UI32 ulKind) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    const DrawRectSettings settings = Settings();
    if (ulKind > SYSGRAPHIC_LINE_DOWN) return ERR_OK;
    const SysGraphicRect r = MapRect(ctx, rect);

    // The platform leaves out right and bottom: one more takes the given ones in.
    const bool line = ulKind == SYSGRAPHIC_LINE_UP || ulKind == SYSGRAPHIC_LINE_DOWN;
    int endX = line ? r.right : r.right + 1;
    int endY = line ? r.bottom : r.bottom + 1;
    int radius = 0;
    if (ulKind == SYSGRAPHIC_RECT) {
        const bool nullPen = pal::draw::StyleOf(pal::draw::SelectedPen(ctx->pOsDc)) == pal::draw::kPenNull;
        if ((settings.oldMethod == 0 && settings.oldMethodCe5 == 0) || (settings.oldMethodCe5 != 0 && nullPen)) {
            endX = r.right;
            endY = r.bottom;
        }
    } else if (ulKind == SYSGRAPHIC_ROUND_RECT) {
        const int quarter = std::min(endX - r.left, endY - r.top) / 4;
        radius = (ctx->radiusX < 0 || ctx->radiusY < 0) ? quarter / 2 : ctx->radiusX;
    }

    if (!line && HasGradientBrush(ctx)) {
        FillGradient(ctx, ctx->pBrush->handle, ulKind, r, radius, nullptr, 0);
        OutlineOnly(ctx, [&] { DrawShape(ctx, ulKind, r, endX, endY, radius); });
    } else {
        DrawShape(ctx, ulKind, r, endX, endY, radius);
    }
    return ERR_OK;
}

RTS_RESULT SysGraphicSetRoundRectRadius(SysGraphicDeviceContext hDc, RTS_I16 radiusX, RTS_I16 radiusY) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    ctx->radiusX = radiusX;
    ctx->radiusY = radiusY;
    return ERR_OK;
}

RTS_RESULT SysGraphicDrawPolygon(SysGraphicDeviceContext hDc, RTS_I16 count, const SysGraphicPoint* pPoints,
                                 RTS_UI32 ulKind) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr || pPoints == nullptr) return ERR_PARAMETER;
    if (count <= 0) return ERR_OK;
    const size_t n = static_cast<size_t>(count);
    // A Bezier chain is padded to 3k + 1 points with copies of the last one.
    const size_t length = ulKind == SYSGRAPHIC_BEZIER ? (n + 1) / 3 * 3 + 1 : n;
    PointArray points(std::max(length, n));
    if (points.data() == nullptr) return ERR_NO_MEMORY;
    for (size_t i = 0; i < points.size(); ++i) {
        const SysGraphicPoint& p = pPoints[std::min(i, n - 1)];
        points.data()[i] = MapPoint(ctx, p.x, p.y);
    }

    pal::draw::Dc* dc = ctx->pOsDc;
    switch (ulKind) {
        case SYSGRAPHIC_POLYGON:
            if (HasGradientBrush(ctx)) {
                FillGradient(ctx, ctx->pBrush->handle, kGradientShapePolygon, SysGraphicRect{}, 0, points.data(), n);
                OutlineOnly(ctx, [&] { pal::draw::Polygon(dc, points.data(), n); });
            } else {
                pal::draw::Polygon(dc, points.data(), n);
            }
            break;
        case SYSGRAPHIC_POLYLINE: pal::draw::Polyline(dc, points.data(), n); break;
        case SYSGRAPHIC_BEZIER: {
            if (length <= 3) {
                pal::draw::Polyline(dc, points.data(), length);
                break;
            }
            // Whole curves while four points are left; a straight polyline for the rest.
            size_t end = 0;
            for (size_t i = 0; i + 3 < n; i += 3) {
                DrawBezier(dc, points.data() + i);
                end = i + 3;
            }
            if (end + 1 < n) pal::draw::Polyline(dc, points.data() + end, n - end);
            break;
        }
        default: break;
    }
    return ERR_OK;
}

RTS_RESULT SysGraphicDrawRectF(SysGraphicDeviceContext /*hDc*/, SysGraphicRectF /*rect*/, RTS_UI32 /*ulKind*/,
                               RTS_UI32 /*ulFlags*/) {
    return ERR_NOT_IMPLEMENTED;
}

RTS_RESULT SysGraphicDrawPolygonF(SysGraphicDeviceContext /*hDc*/, RTS_I16 /*count*/, const SysGraphicPointF* /*pPoints*/,
                                  RTS_UI32 /*ulKind*/) {
    return ERR_NOT_IMPLEMENTED;
}

RTS_RESULT SysGraphicDrawPie(SysGraphicDeviceContext hDc, SysGraphicRect /*rect*/, RTS_I16 /*startAngle*/,
                             RTS_I16 /*sweepAngle*/, RTS_UI32 /*ulKind*/) {
    if (ContextOf(hDc) == nullptr) return ERR_PARAMETER;
    return ERR_NOT_IMPLEMENTED;
}

RTS_RESULT SysGraphicRotateAt(SysGraphicDeviceContext /*hDc*/, RTS_REAL32 /*angle*/, SysGraphicPoint /*center*/,
                              RTS_UI32 /*bReset*/) {
    return ERR_NOT_IMPLEMENTED;
}
