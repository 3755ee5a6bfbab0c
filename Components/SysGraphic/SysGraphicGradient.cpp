// Gradient and pattern brushes, the gradient fill of shapes drawn with a gradient brush, and the
// binding of the gradient library that paints those fills.
#include "SysGraphicPrivate.h"

#include "CmpLogItf.h"
#include "PalModule.h"
#include "PalProgram.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>

namespace sysgraphic {

namespace {

// "RenderUtils library not found" is logged once per start of the component, also when two
// instances fill their first gradients at once.
std::atomic<bool> s_notFoundLogged{false};

void LogNotFound() {
    if (s_notFoundLogged.exchange(true)) return;
    LogAdd(STD_LOGGER, CMPID_SysGraphic, LOG_ERROR, 1, 0, "RenderUtils library not found");
}

// The polygon's points go to the library as they are.
static_assert(sizeof(pal::draw::Point) == sizeof(RenderUtilsPoint));
static_assert(offsetof(pal::draw::Point, x) == offsetof(RenderUtilsPoint, x));
static_assert(offsetof(pal::draw::Point, y) == offsetof(RenderUtilsPoint, y));

// Cut toward zero to i16, as the shape operations store coordinates.
RTS_I16 CutToI16(double v) {
    return static_cast<RTS_I16>(std::clamp(CutToInt(v), static_cast<int>(INT16_MIN), static_cast<int>(INT16_MAX)));
}

// Whether the segment p1-p2 meets the segment p3-p4 (integer coordinates).
bool SegmentsMeet(const pal::draw::Point& p1, const pal::draw::Point& p2, const pal::draw::Point& p3,
                  const pal::draw::Point& p4) {
    const int64_t d = int64_t{p4.y - p3.y} * (p2.x - p1.x) - int64_t{p4.x - p3.x} * (p2.y - p1.y);
    const int64_t na = int64_t{p4.x - p3.x} * (p1.y - p3.y) - int64_t{p4.y - p3.y} * (p1.x - p3.x);
    const int64_t nb = int64_t{p2.x - p1.x} * (p1.y - p3.y) - int64_t{p2.y - p1.y} * (p1.x - p3.x);
    if (d == 0) return na == nb;
    const float ua = static_cast<float>(na) / static_cast<float>(d);
    const float ub = static_cast<float>(nb) / static_cast<float>(d);
    return ua >= 0.0f && ua <= 1.0f && ub >= 0.0f && ub <= 1.0f;
}

struct Axis {
    pal::draw::Point start;
    pal::draw::Point end;
};

// The axis of a linear or axial gradient at the angle (0 .. 180) over the rectangle: from the
// middle of the left edge to the middle of the right one at 0 degrees, turning clockwise, its
// ends where the rectangle's far corners project onto it. Arithmetic in f32, trigonometry in
// f64, as the device computes it.
Axis AxisOf(RTS_UI32 angle, const SysGraphicRect& r) {
    const int l = r.left;
    const int t = r.top;
    const int h = r.bottom - r.top;
    const int w = r.right - r.left;
    const int cx = l + w / 2;
    const int cy = t + h / 2;
    RTS_UI32 a = angle;
    if (a > 180) a -= 180;
    const float phi = static_cast<float>(a > 90 ? 180 - a : a) * 3.1415927f / 180.0f;
    const int m = std::max(h, w);
    const pal::draw::Point centre{cx, cy};
    const pal::draw::Point probe{
        CutToInt(static_cast<float>(cx) - static_cast<float>(m) * static_cast<float>(std::cos(static_cast<double>(phi)))),
        CutToInt(static_cast<float>(cy) - static_cast<float>(m) * static_cast<float>(std::sin(static_cast<double>(phi))))};
    const float halfW = static_cast<float>(w) / 2.0f;
    const float halfH = static_cast<float>(h) / 2.0f;
    const double quarter = static_cast<double>(1.5707964f - phi);

    Axis axis{{l, t}, {r.right, r.bottom}};
    if (SegmentsMeet(centre, probe, {l, t}, {l, r.bottom})) {
        const float f = halfH - halfW * static_cast<float>(std::tan(static_cast<double>(phi)));
        const float g = f * static_cast<float>(std::cos(quarter));
        const float hh = g * g / f;
        const float j = f - hh;
        const float jh = j * hh;
        const float d = jh < 0.0f ? 0.0f : std::sqrt(jh);
        axis.start = {l - CutToInt(d), t + CutToInt(j)};
        axis.end = {r.right + CutToInt(d), r.bottom - CutToInt(j)};
    } else if (SegmentsMeet(centre, probe, {l, t}, {r.right, t})) {
        const float f = halfW - halfH / static_cast<float>(std::tan(static_cast<double>(phi)));
        const float g = static_cast<float>(std::cos(quarter)) * f;
        const float hh = g * g / f;
        const float j = f - hh;
        const float jh = j * hh;
        const float d = jh < 0.0f ? 0.0f : std::sqrt(jh);
        axis.start = {l + CutToInt(hh), t - CutToInt(d)};
        axis.end = {r.right - CutToInt(hh), r.bottom + CutToInt(d)};
    }
    // Beyond 90 degrees the axis runs from the right: mirrored about the vertical centre line.
    if (a > 90) {
        axis.start.x = r.right - (axis.start.x - l);
        axis.end.x = r.right - (axis.end.x - l);
    }
    if (angle == 90 || angle == 270) axis.end.x = axis.start.x;
    if (angle == 0 || angle == 180) axis.end.y = axis.start.y;
    return axis;
}

// The 4 x 4 pixels of a pattern style (1 .. 6), row by row, 0x??RRGGBB.
void PatternOf(RTS_UI16 style, RTS_UI32 colour, uint32_t (&pixels)[16]) {
    std::fill(std::begin(pixels), std::end(pixels), 0xFFFFFFFFu);
    auto set = [&](std::initializer_list<int> indices) {
        for (int i : indices) pixels[i] = colour;
    };
    auto dim = [&](auto channel) {
        const uint32_t r = channel((colour >> 16) & 0xFF);
        const uint32_t g = channel((colour >> 8) & 0xFF);
        const uint32_t b = channel(colour & 0xFF);
        // Pixel 15 stays white: fifteen pixels are dimmed, not sixteen.
        for (int i = 0; i < 15; ++i) pixels[i] = r << 16 | g << 8 | b;
        pixels[10] = colour;
    };
    switch (style) {
        case SYSGRAPHIC_PATTERN_HORIZONTAL: set({8, 9, 10, 11}); break;
        case SYSGRAPHIC_PATTERN_VERTICAL: set({2, 6, 10, 14}); break;
        case SYSGRAPHIC_PATTERN_CROSS: set({2, 6, 8, 9, 10, 11, 14}); break;
        case SYSGRAPHIC_PATTERN_DIM_10: dim([](uint32_t c) { return c / 10; }); break;
        case SYSGRAPHIC_PATTERN_DIM_40: dim([](uint32_t c) { return static_cast<uint32_t>(c * 0.4); }); break;
        case SYSGRAPHIC_PATTERN_DIM_80: dim([](uint32_t c) { return static_cast<uint32_t>(c * 0.8); }); break;
        default: break;
    }
}

}  // namespace

RenderUtils& BoundRenderUtils() {
    static RenderUtils library{};
    return library;
}

void BindRenderUtils() {
    RenderUtils& library = BoundRenderUtils();
    library = RenderUtils{};
    s_notFoundLogged.store(false);
    // By its absolute path in the program directory only: the loader's search path never
    // decides which file paints. A missing file is no error; the fills log it when they need it.
    void* module = pal::ModuleOpen(pal::ProgramDirectory() + "/" + SYSGRAPHIC_RENDERUTILS_FILE);
    if (module == nullptr) return;
    auto bind = [module](const char* name, auto& slot) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(pal::ModuleSymbol(module, name));
    };
    bind(RENDERUTILS_INITIALIZE, library.pfInitialize);
    bind(RENDERUTILS_FINALIZE, library.pfFinalize);
    bind(RENDERUTILS_SET_CLIP_RECTANGLE, library.pfSetClipRectangle);
    bind(RENDERUTILS_DESTROY_CAIRO_CONTEXT, library.pfDestroyCairoContext);
    bind(RENDERUTILS_DRAW_RADIAL_GRADIENT, library.pfDrawRadialGradient);
    bind(RENDERUTILS_DRAW_LINEAR_GRADIENT, library.pfDrawLinearGradient);
    if (library.pfInitialize != nullptr) library.pfInitialize();
}

void FinalizeRenderUtils() {
    if (RenderUtils& library = BoundRenderUtils(); library.pfFinalize != nullptr) library.pfFinalize();
}

void FillGradient(ContextRecord* ctx, const void* pGradient, RTS_UI32 shapeKind, SysGraphicRect rect, int radius,
                  const pal::draw::Point* pPoints, size_t count) {
    const auto* gradient = static_cast<const SysGraphicGradient*>(pGradient);
    const RTS_UI32 kind = gradient->kind;
    if (kind != SYSGRAPHIC_GRADIENT_LINEAR && kind != SYSGRAPHIC_GRADIENT_RADIAL && kind != SYSGRAPHIC_GRADIENT_AXIAL) {
        return;
    }

    RTS_UI32 angle = gradient->angle % 360;
    const RTS_UI32 last = gradient->useColour3 != 0 ? gradient->colour3 : gradient->colour2;
    RTS_UI32 startColour = gradient->colour1;
    RTS_UI32 endColour = last;
    if (kind != SYSGRAPHIC_GRADIENT_RADIAL && angle > 180) {
        // The angle less 180 with the colours exchanged.
        angle -= 180;
        startColour = last;
        endColour = gradient->colour1;
    }

    const RenderUtilsPoint* points = nullptr;
    int32_t pointCount = 0;
    if (shapeKind == kGradientShapePolygon) {
        int left = 1000000000;
        int top = 1000000000;
        int right = -1000000000;
        int bottom = -1000000000;
        for (size_t i = 0; i < count; ++i) {
            left = std::min(left, pPoints[i].x);
            top = std::min(top, pPoints[i].y);
            right = std::max(right, pPoints[i].x);
            bottom = std::max(bottom, pPoints[i].y);
        }
        rect = SysGraphicRect{CutToI16(left), CutToI16(top), CutToI16(right), CutToI16(bottom)};
        points = reinterpret_cast<const RenderUtilsPoint*>(pPoints);
        pointCount = static_cast<int32_t>(std::min<size_t>(count, std::numeric_limits<int32_t>::max()));
    }

    const RenderUtils& library = BoundRenderUtils();
    if (kind == SYSGRAPHIC_GRADIENT_RADIAL) {
        if (library.pfDrawRadialGradient == nullptr) {
            LogNotFound();
            return;
        }
        const float width = static_cast<float>(rect.right - rect.left);
        const float height = static_cast<float>(rect.bottom - rect.top);
        const RTS_I16 cx = CutToI16(rect.left + static_cast<float>(gradient->centreX) / 100.0f * width);
        const RTS_I16 cy = CutToI16(rect.top + static_cast<float>(gradient->centreY) / 100.0f * height);
        float reach = 0.0f;
        for (const auto& [x, y] : {std::pair<int, int>{rect.left, rect.top}, {rect.right, rect.top},
                                   {rect.right, rect.bottom}, {rect.left, rect.bottom}}) {
            const float dx = static_cast<float>(x - cx);
            const float dy = static_cast<float>(y - cy);
            reach = std::max(reach, std::sqrt(dx * dx + dy * dy));
        }
        library.pfDrawRadialGradient(&ctx->renderContext, startColour, endColour, static_cast<int32_t>(kind),
                                     static_cast<int32_t>(shapeKind), rect.left, rect.top, rect.right, rect.bottom, cx,
                                     cy, static_cast<double>(reach), static_cast<double>(radius), 0, 0, points,
                                     pointCount);
    } else {
        if (library.pfDrawLinearGradient == nullptr) {
            LogNotFound();
            return;
        }
        const Axis axis = AxisOf(angle, rect);
        library.pfDrawLinearGradient(&ctx->renderContext, startColour, endColour, static_cast<int32_t>(kind),
                                     static_cast<int32_t>(shapeKind), rect.left, rect.top, rect.right, rect.bottom,
                                     axis.start.x, axis.start.y, axis.end.x, axis.end.y, static_cast<double>(radius),
                                     0, 0, points, pointCount);
    }
    pal::draw::MarkDrawn(ctx->pOsDc);
}

}  // namespace sysgraphic

using namespace sysgraphic;

RTS_RESULT SysGraphicCreateGradientBrush(SysGraphicDeviceContext hDc, const SysGraphicGradient* pGradient,
                                         SysGraphicRect /*rect*/, SysGraphicBrush* phBrush) {
    if (ContextOf(hDc) == nullptr || pGradient == nullptr || phBrush == nullptr) return ERR_PARAMETER;
    // Only a reference: the caller rewrites the record in place for every gradient.
    BrushRecord* brush = NewBrush(kGradientBrush, const_cast<SysGraphicGradient*>(pGradient));
    if (brush == nullptr) return ERR_NO_MEMORY;
    *phBrush = brush;
    return ERR_OK;
}

RTS_RESULT SysGraphicCreatePatternBrush(SysGraphicDeviceContext /*hDc*/, RTS_UI16 style, RTS_UI32 ulColor,
                                        SysGraphicBrush* phBrush) {
    if (style < SYSGRAPHIC_PATTERN_HORIZONTAL || style > SYSGRAPHIC_PATTERN_DIM_80) return ERR_PARAMETER;
    if (phBrush == nullptr) return ERR_OK;
    uint32_t pixels[16];
    PatternOf(style, ulColor, pixels);
    pal::draw::Bitmap* pattern = pal::draw::CreateBitmapFromPixels(4, 4, pixels);
    pal::draw::Brush* platform = pal::draw::CreatePatternBrush(pattern);
    BrushRecord* brush = platform != nullptr ? NewBrush(kPlatformBrush, platform) : nullptr;
    if (brush == nullptr) {
        pal::draw::Release(platform);
        pal::draw::Release(pattern);
        return ERR_NO_MEMORY;
    }
    // The record keeps the pattern bitmap beside the brush; freeing the brush deletes both.
    brush->pPatternBitmap = pattern;
    *phBrush = brush;
    return ERR_OK;
}
