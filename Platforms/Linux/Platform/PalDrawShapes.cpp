// Shapes: rectangles, rounded rectangles, ellipses, polylines and polygons, and the block
// transfers between contexts.
//
// Where the covered pixels are fixed (rectangle fills and one-pixel solid outlines and lines),
// the pixels are laid down as whole-pixel boxes, which Cairo fills exactly; the rest are Cairo
// paths through pixel centres, drawn without anti-aliasing.
#include "PalDrawPrivate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace pal::draw {

namespace {

// Points beyond this are pulled in: Cairo's fixed-point coordinates end near 2^23, and the
// line stepping below multiplies coordinates in 64 bits.
constexpr int kCoordinateLimit = 1 << 22;

int Limit(int v) { return std::clamp(v, -kCoordinateLimit, kCoordinateLimit); }
Point Limit(Point p) { return Point{Limit(p.x), Limit(p.y)}; }

cairo_t* BeginDraw(Dc* dc) {
    dc->drawn = true;
    cairo_new_path(dc->cr);
    return dc->cr;
}

bool HasFill(const Dc* dc) { return dc->brush != nullptr && !dc->brush->hollow; }
bool HasOutline(const Dc* dc) { return dc->pen != nullptr && dc->pen->style != kPenNull; }
// One pixel wide and solid: laid down as whole pixels. Dashes and dots exist only for one
// pixel wide pens; wider pens of those styles are solid.
bool IsThinSolid(const Pen* pen) {
    return pen->width == 1 && (pen->style == kPenSolid || pen->style == kPenInsideFrame);
}

// Fills the current path with the selected brush.
void FillWithBrush(Dc* dc, cairo_fill_rule_t rule) {
    if (const Bitmap* pattern = dc->brush->pattern; pattern != nullptr) {
        // Repeated from the context's origin, as a brush's pattern is aligned.
        cairo_surface_flush(pattern->surface);
        cairo_pattern_t* source = cairo_pattern_create_for_surface(pattern->surface);
        cairo_pattern_set_extend(source, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(source, CAIRO_FILTER_NEAREST);
        cairo_set_source(dc->cr, source);
        cairo_pattern_destroy(source);
    } else {
        SetSourceColor(dc->cr, dc->brush->color);
    }
    cairo_set_fill_rule(dc->cr, rule);
    cairo_fill(dc->cr);
}

// Strokes the current path with the selected pen.
void StrokeWithPen(Dc* dc) {
    cairo_t* cr = dc->cr;
    const Pen* pen = dc->pen;
    SetSourceColor(cr, pen->color);
    cairo_set_line_width(cr, pen->width);
    if (pen->width > 1) {
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_dash(cr, nullptr, 0, 0);
    } else {
        static constexpr double kDash[] = {18, 6};
        static constexpr double kDot[] = {3, 3};
        static constexpr double kDashDot[] = {9, 6, 3, 6};
        static constexpr double kDashDotDot[] = {9, 3, 3, 3, 3, 3};
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
        switch (pen->style) {
            case kPenDash: cairo_set_dash(cr, kDash, 2, 0); break;
            case kPenDot: cairo_set_dash(cr, kDot, 2, 0); break;
            case kPenDashDot: cairo_set_dash(cr, kDashDot, 4, 0); break;
            case kPenDashDotDot: cairo_set_dash(cr, kDashDotDot, 6, 0); break;
            default: cairo_set_dash(cr, nullptr, 0, 0); break;
        }
    }
    cairo_stroke(cr);
}

void AddBox(cairo_t* cr, int x, int y, int width, int height) {
    if (width > 0 && height > 0) cairo_rectangle(cr, x, y, width, height);
}

// Adds the pixels of the line from a to b, b left out, as boxes to the current path: runs of
// pixels along the major axis, only those inside the width x height surface. Pixel k of n along
// the major axis lies at minor offset round(k * minor / n), halves rounded towards a.
void AddLinePixels(cairo_t* cr, Point a, Point b, int width, int height) {
    const int64_t dx = int64_t{b.x} - a.x;
    const int64_t dy = int64_t{b.y} - a.y;
    const int64_t adx = dx < 0 ? -dx : dx;
    const int64_t ady = dy < 0 ? -dy : dy;
    if (adx == 0 && ady == 0) return;
    const bool xMajor = adx >= ady;
    const int64_t n = xMajor ? adx : ady;
    const int64_t minor = xMajor ? ady : adx;
    const int64_t stepMajor = (xMajor ? dx : dy) < 0 ? -1 : 1;
    const int64_t stepMinor = (xMajor ? dy : dx) < 0 ? -1 : 1;
    const int64_t major0 = xMajor ? a.x : a.y;
    const int64_t minor0 = xMajor ? a.y : a.x;
    const int64_t majorLimit = xMajor ? width : height;
    const int64_t minorLimit = xMajor ? height : width;

    // Only the steps whose major coordinate lies on the surface.
    int64_t kFirst = 0;
    int64_t kLast = n - 1;
    if (stepMajor > 0) {
        kFirst = std::max<int64_t>(kFirst, -major0);
        kLast = std::min<int64_t>(kLast, majorLimit - 1 - major0);
    } else {
        kFirst = std::max<int64_t>(kFirst, major0 - (majorLimit - 1));
        kLast = std::min<int64_t>(kLast, major0);
    }
    auto offsetAt = [n, minor](int64_t k) { return (2 * k * minor + n - 1) / (2 * n); };
    for (int64_t k = kFirst; k <= kLast;) {
        const int64_t offset = offsetAt(k);
        // The first step with the next offset.
        int64_t kNext = kLast + 1;
        if (minor != 0) {
            const int64_t numerator = n * (2 * offset + 1) + 1;
            kNext = std::min(kNext, (numerator + 2 * minor - 1) / (2 * minor));
        }
        const int64_t minorAt = minor0 + stepMinor * offset;
        if (minorAt >= 0 && minorAt < minorLimit) {
            const int64_t from = major0 + stepMajor * k;
            const int64_t to = major0 + stepMajor * (kNext - 1);
            const int lo = static_cast<int>(std::min(from, to));
            const int length = static_cast<int>((from < to ? to - from : from - to) + 1);
            if (xMajor) {
                AddBox(cr, lo, static_cast<int>(minorAt), length, 1);
            } else {
                AddBox(cr, static_cast<int>(minorAt), lo, 1, length);
            }
        }
        k = kNext;
    }
}

// The lines through the points (closed: back to the first one) with the selected pen.
void OutlinePoints(Dc* dc, const Point* points, size_t count, bool closed) {
    if (!HasOutline(dc) || count < 2) return;
    cairo_t* cr = BeginDraw(dc);
    const size_t segments = closed ? count : count - 1;
    if (IsThinSolid(dc->pen)) {
        for (size_t i = 0; i < segments; ++i) {
            AddLinePixels(cr, Limit(points[i]), Limit(points[(i + 1) % count]), dc->width, dc->height);
        }
        SetSourceColor(cr, dc->pen->color);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_fill(cr);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const Point p = Limit(points[i]);
        cairo_line_to(cr, p.x + 0.5, p.y + 0.5);
    }
    if (closed) cairo_close_path(cr);
    StrokeWithPen(dc);
}

// A rectangle with quarter-ellipse corners of radii rx and ry (cut to half the sides).
void RoundedRectPath(cairo_t* cr, double x0, double y0, double x1, double y1, double rx, double ry) {
    rx = std::min(rx, (x1 - x0) / 2);
    ry = std::min(ry, (y1 - y0) / 2);
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
        return;
    }
    // Control-point distance of a Bezier quarter circle.
    constexpr double k = 0.5522847498;
    const double cx = rx * k;
    const double cy = ry * k;
    cairo_move_to(cr, x0 + rx, y0);
    cairo_line_to(cr, x1 - rx, y0);
    cairo_curve_to(cr, x1 - rx + cx, y0, x1, y0 + ry - cy, x1, y0 + ry);
    cairo_line_to(cr, x1, y1 - ry);
    cairo_curve_to(cr, x1, y1 - ry + cy, x1 - rx + cx, y1, x1 - rx, y1);
    cairo_line_to(cr, x0 + rx, y1);
    cairo_curve_to(cr, x0 + rx - cx, y1, x0, y1 - ry + cy, x0, y1 - ry);
    cairo_line_to(cr, x0, y0 + ry);
    cairo_curve_to(cr, x0, y0 + ry - cy, x0 + rx - cx, y0, x0 + rx, y0);
    cairo_close_path(cr);
}

// Interior, then outline, of a rounded shape in the rectangle. The interior stays inside the
// outline's centre line so that no fill pixel shows outside the outline.
void RoundShape(Dc* dc, const Rect& rect, double rx, double ry) {
    const Rect r = Normalised(rect);
    if (r.right == r.left || r.bottom == r.top) return;
    cairo_t* cr = BeginDraw(dc);
    const bool outline = HasOutline(dc);
    if (HasFill(dc)) {
        if (outline) {
            RoundedRectPath(cr, r.left + 0.5, r.top + 0.5, r.right - 0.5, r.bottom - 0.5, std::max(0.0, rx - 0.5),
                            std::max(0.0, ry - 0.5));
        } else {
            RoundedRectPath(cr, r.left, r.top, r.right, r.bottom, rx, ry);
        }
        FillWithBrush(dc, CAIRO_FILL_RULE_WINDING);
    }
    if (outline) {
        RoundedRectPath(cr, r.left + 0.5, r.top + 0.5, r.right - 0.5, r.bottom - 0.5, std::max(0.0, rx - 0.5),
                        std::max(0.0, ry - 0.5));
        StrokeWithPen(dc);
    }
}

}  // namespace

void MarkDrawn(Dc* dc) {
    if (dc != nullptr) dc->drawn = true;
}

void FillBackground(Dc* dc, const Rect& rect) {
    if (dc == nullptr) return;
    const Rect r = Normalised(rect);
    cairo_t* cr = BeginDraw(dc);
    AddBox(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    SetSourceColor(cr, dc->bkColor);
    cairo_fill(cr);
}

void Rectangle(Dc* dc, const Rect& rect) {
    if (dc == nullptr) return;
    const Rect r = Normalised(rect);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    if (width == 0 || height == 0) return;
    cairo_t* cr = BeginDraw(dc);
    if (HasFill(dc)) {
        AddBox(cr, r.left, r.top, width, height);
        FillWithBrush(dc, CAIRO_FILL_RULE_WINDING);
    }
    if (!HasOutline(dc)) return;
    if (IsThinSolid(dc->pen)) {
        AddBox(cr, r.left, r.top, width, 1);
        AddBox(cr, r.left, r.bottom - 1, width, 1);
        AddBox(cr, r.left, r.top, 1, height);
        AddBox(cr, r.right - 1, r.top, 1, height);
        SetSourceColor(cr, dc->pen->color);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_fill(cr);
        return;
    }
    cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, width - 1, height - 1);
    StrokeWithPen(dc);
}

void RoundRect(Dc* dc, const Rect& rect, int ellipseWidth, int ellipseHeight) {
    if (dc == nullptr) return;
    RoundShape(dc, rect, std::abs(ellipseWidth) / 2.0, std::abs(ellipseHeight) / 2.0);
}

void Ellipse(Dc* dc, const Rect& rect) {
    if (dc == nullptr) return;
    const Rect r = Normalised(rect);
    RoundShape(dc, r, (r.right - r.left) / 2.0, (r.bottom - r.top) / 2.0);
}

void Polyline(Dc* dc, const Point* points, size_t count) {
    if (dc == nullptr || points == nullptr) return;
    OutlinePoints(dc, points, count, false);
}

void Polygon(Dc* dc, const Point* points, size_t count) {
    if (dc == nullptr || points == nullptr || count < 2) return;
    if (HasFill(dc)) {
        cairo_t* cr = BeginDraw(dc);
        for (size_t i = 0; i < count; ++i) {
            const Point p = Limit(points[i]);
            cairo_line_to(cr, p.x + 0.5, p.y + 0.5);
        }
        cairo_close_path(cr);
        FillWithBrush(dc, CAIRO_FILL_RULE_EVEN_ODD);
    }
    OutlinePoints(dc, points, count, true);
}

// --- block transfers -----------------------------------------------------------------------

namespace {

// A copy of the source area, for copies within one surface.
cairo_surface_t* CopyOf(Dc* src, int x, int y, int width, int height) {
    cairo_surface_t* copy = cairo_image_surface_create(cairo_image_surface_get_format(src->surface), width, height);
    cairo_t* cr = cairo_create(copy);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, src->surface, -x, -y);
    cairo_paint(cr);
    cairo_destroy(cr);
    return copy;
}

}  // namespace

void BitBlt(Dc* dst, int x, int y, int width, int height, Dc* src, int sx, int sy) {
    if (dst == nullptr || src == nullptr || width <= 0 || height <= 0) return;
    // Only what the source has is copied.
    const int64_t left = std::max<int64_t>(sx, 0);
    const int64_t top = std::max<int64_t>(sy, 0);
    const int64_t right = std::min<int64_t>(int64_t{sx} + width, src->width);
    const int64_t bottom = std::min<int64_t>(int64_t{sy} + height, src->height);
    if (left >= right || top >= bottom) return;
    const int64_t dx = int64_t{x} + (left - sx);
    const int64_t dy = int64_t{y} + (top - sy);
    if (dx > kCoordinateLimit || dy > kCoordinateLimit || dx < -kCoordinateLimit || dy < -kCoordinateLimit) return;
    const int w = static_cast<int>(right - left);
    const int h = static_cast<int>(bottom - top);

    cairo_t* cr = BeginDraw(dst);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (src->surface == dst->surface) {
        cairo_surface_t* copy = CopyOf(src, static_cast<int>(left), static_cast<int>(top), w, h);
        cairo_set_source_surface(cr, copy, static_cast<double>(dx), static_cast<double>(dy));
        cairo_surface_destroy(copy);
    } else {
        cairo_surface_flush(src->surface);
        cairo_set_source_surface(cr, src->surface, static_cast<double>(dx - left), static_cast<double>(dy - top));
    }
    cairo_rectangle(cr, static_cast<double>(dx), static_cast<double>(dy), w, h);
    cairo_fill(cr);
    cairo_restore(cr);
}

void PaintStretched(Dc* dst, int x, int y, int width, int height, cairo_surface_t* source, int sx, int sy,
                    int sourceWidth, int sourceHeight, cairo_operator_t op) {
    if (width == 0 || height == 0 || sourceWidth == 0 || sourceHeight == 0) return;
    x = Limit(x);
    y = Limit(y);
    width = Limit(width);
    height = Limit(height);
    cairo_t* cr = BeginDraw(dst);
    cairo_save(cr);
    cairo_set_operator(cr, op);
    cairo_surface_flush(source);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
    // Destination pixel p takes the source pixel origin + (p - x) * sourceWidth / width; signs
    // that differ mirror.
    const double scaleX = static_cast<double>(sourceWidth) / width;
    const double scaleY = static_cast<double>(sourceHeight) / height;
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, scaleX, 0, 0, scaleY, sx - x * scaleX, sy - y * scaleY);
    cairo_pattern_set_matrix(pattern, &matrix);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern);
    cairo_pattern_destroy(pattern);
    cairo_rectangle(cr, std::min(x, x + width), std::min(y, y + height), std::abs(width), std::abs(height));
    cairo_fill(cr);
    cairo_restore(cr);
}

void StretchBlt(Dc* dst, int x, int y, int width, int height, Dc* src, int sx, int sy, int sourceWidth,
                int sourceHeight) {
    if (dst == nullptr || src == nullptr || width == 0 || height == 0 || sourceWidth == 0 || sourceHeight == 0) return;
    if (src->surface != dst->surface) {
        PaintStretched(dst, x, y, width, height, src->surface, sx, sy, sourceWidth, sourceHeight,
                       CAIRO_OPERATOR_SOURCE);
        return;
    }
    // Copy the area the source rectangle spans, whichever way round it is given.
    const int left = std::min(sx, sx + sourceWidth);
    const int top = std::min(sy, sy + sourceHeight);
    cairo_surface_t* copy = CopyOf(src, left, top, std::abs(sourceWidth), std::abs(sourceHeight));
    PaintStretched(dst, x, y, width, height, copy, sx - left, sy - top, sourceWidth, sourceHeight,
                   CAIRO_OPERATOR_SOURCE);
    cairo_surface_destroy(copy);
}

}  // namespace pal::draw
