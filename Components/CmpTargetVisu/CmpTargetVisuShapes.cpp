// Shapes and polygons: rectangles, rounded rectangles, ellipses and the two diagonals given by
// four corners or two (ids 1, 45, with float corners 60, 61), a shape at the text cursor (31),
// and polygons, polylines and Bezier curves (2, float points 59).
//
// A quad that is not axis-parallel would need a rotation, which the drawing layer here cannot
// make (the probe below finds that once); such a quad is drawn as the rectangle from corner 1 to
// corner 3, and a drawing layer that can rotate gets the shape matrix instead. A pending
// gradient is used by the next shape of any kind and is gone after it.
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Draws the shape commands of a paint stream: each handler reads its whole payload and gives up
// when bCut is set, before it asks for the drawing target. Rectangular shapes are brought into
// four-corner form and meet in DrawPaintShape or DrawPaintShapeF, which prepare the quad, select a
// pending gradient, draw, and undo both. Polygons share RunPolygon, which is given its reading,
// rounding and drawing steps as callables. GradientPending in the instance data ties selection to
// release, so every select needs its release. The float forms fall back to the integer calls when
// the drawing layer answers ERR_NOT_IMPLEMENTED.
constexpr const char* kOwner = "CmpTargetVisu";
// Polygons up to this many points need no heap buffer.
constexpr RTS_UI32 kInnerPoints = 10;
// The drawing layer counts points in 16 signed bits.
constexpr RTS_UI32 kMaxPoints = 32767;
// Flags of DrawPrimitiveAtTextCursor.
constexpr RTS_UI32 kAdvanceX = 0x1;
// Like kAdvanceX, this moves the cursor by the shape's size alone; the offsets dx and dy do not
// enter the new cursor position.
constexpr RTS_UI32 kAdvanceY = 0x2;
// The shape then reaches from the line start to the cursor, both shifted by dx, and the width sent
// with the command serves only kAdvanceX.
constexpr RTS_UI32 kFromLineStart = 0x4;

// The corners run around the shape, so 0 and 2 are opposite. PrepareQuad takes 0 to 1 as the width
// and 0 to 3 as the height; another order would swap or skew the shape.
struct PaintShape {
    RTS_I16 kind;
    SysGraphicPoint corner[4];
};
// Kept apart from PaintShape so that fractions survive up to SysGraphicDrawRectF; they are cut
// only for the gradient bounds and the integer fallback.
struct PaintShapeF {
    RTS_I16 kind;
    SysGraphicPointF corner[4];
};

// A point buffer: the record's own room for a few points, the heap for more.
template <typename Point>
struct PointList {
    // The member points refers to inner of the same object. A plain copy would point into its
    // source, and both would free the same heap buffer, so lists are passed by reference.
    Point inner[kInnerPoints];
    Point* heap = nullptr;
    Point* points = inner;
    RTS_UI16 count = 0;

    // False when the heap buffer cannot be had (count is then 0).
    bool Reserve(RTS_UI16 n) {
        // Meant for one call per list: a second heap request would overwrite the pointer that the
        // destructor frees.
        count = n;
        if (n <= kInnerPoints) return true;
        heap = static_cast<Point*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(n) * sizeof(Point), nullptr));
        if (heap == nullptr) {
            // With a count of 0 the loops over the list do nothing, so a caller may go on after a
            // failed reservation, as RunPolygon does.
            count = 0;
            return false;
        }
        points = heap;
        return true;
    }
    ~PointList() {
        if (heap != nullptr) SysMemFreeData(kOwner, heap);
    }
};

// Truncated toward zero and kept in 16 bits, as the integer forms of the drawing layer take it.
RTS_I16 ToI16(RTS_REAL32 value) {
    // Converting NaN or an infinity to an integer is undefined in C++, so these give 0 before any
    // conversion.
    if (!std::isfinite(value)) return 0;
    // The clamp keeps the conversion to 32 bits defined. The cut to 16 bits after it wraps and
    // does not saturate: 70000.9 becomes 70000 and then 4464, while -3.7 becomes -3.
    const double clamped = std::fmax(-2147483648.0, std::fmin(2147483647.0, static_cast<double>(value)));
    return static_cast<RTS_I16>(static_cast<RTS_UI16>(static_cast<RTS_I32>(clamped)));
}

SysGraphicRect ToRect(const SysGraphicRectF& r) {
    return SysGraphicRect{ToI16(r.left), ToI16(r.top), ToI16(r.right), ToI16(r.bottom)};
}

// Each axis is ordered by itself: (30, 5, 10, 20) becomes (10, 5, 30, 20).
template <typename Rect>
Rect SortedRect(Rect r) {
    if (r.left > r.right) std::swap(r.left, r.right);
    if (r.top > r.bottom) std::swap(r.top, r.bottom);
    return r;
}

// The answer is passed on as bLinesOnly, which keeps a diagonal on the plain rectangle even where
// transformations exist.
bool IsLine(RTS_I16 kind) { return kind == SYSGRAPHIC_LINE_UP || kind == SYSGRAPHIC_LINE_DOWN; }

bool TransformationsSupported() {
    // Both statics last for the process: the first quad that needs the answer runs the probe, and
    // later ones reuse it.
    static bool probed = false;
    static bool supported = false;
    if (!probed) {
        RTS_RESULT result = ERR_OK;
        const SysGraphicTransformation probe = SysGraphicCreateTransformationByValues(0, 1, -1, 0, 0, 0, &result);
        // Just ERR_NOT_IMPLEMENTED counts as a no. After another failure support is still assumed,
        // and PrepareQuad falls back to the plain rectangle if it cannot make a transformation.
        supported = result != ERR_NOT_IMPLEMENTED;
        if (probe != RTS_INVALID_HANDLE) SysGraphicFreeTransformation(probe);
        probed = true;
    }
    return supported;
}

// Squares and sum are formed in double before rounding to the nearest integer: (3, 4) gives 5, and
// (1, 1) gives 1.41 and so 1.
RTS_I32 RoundedLength(RTS_REAL32 dx, RTS_REAL32 dy) {
    return static_cast<RTS_I32>(std::lround(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy)));
}

// The rectangle to draw for four corners; a rotated or skewed quad on a drawing layer that
// transforms gets (0, 0, w, h) and a shape transformation that maps it onto the corners.
template <typename Point, typename Rect>
Rect PrepareQuad(SysGraphicDeviceContext hDc, const Point (&c)[4], bool bLinesOnly, bool bAxisAligned,
                 TargetVisuQuadTransformation* pQuad) {
    const Rect plain{c[0].x, c[0].y, c[2].x, c[2].y};
    // The support test stands last, so shapes that need no transformation do not trigger the
    // probe.
    if (bAxisAligned || bLinesOnly || !TransformationsSupported()) return plain;
    const auto x21 = static_cast<RTS_REAL32>(c[1].x - c[0].x), y21 = static_cast<RTS_REAL32>(c[1].y - c[0].y);
    const auto x41 = static_cast<RTS_REAL32>(c[3].x - c[0].x), y41 = static_cast<RTS_REAL32>(c[3].y - c[0].y);
    // Corners (10, 10), (10, 110), (-40, 110), (-40, 10) have the edges (0, 100) and (-50, 0), so
    // w is 100 and h is 50. The matrix becomes (0, 1, -1, 0) with offset (10, 10), and the local
    // point (100, 0) lands on corner 2 at (10, 110).
    const RTS_I32 w = RoundedLength(x21, y21);
    const RTS_I32 h = RoundedLength(x41, y41);
    // Both lengths are divisors below. An edge shorter than half a unit rounds to 0 and leaves the
    // quad on its plain rectangle.
    if (w == 0 || h == 0) return plain;
    const RTS_REAL32 fw = static_cast<RTS_REAL32>(w), fh = static_cast<RTS_REAL32>(h);
    RTS_RESULT result = ERR_OK;
    pQuad->Saved = SysGraphicGetActiveTransformation(hDc, &result);
    // The shape matrix goes onto a clone, so a transformation already active stays part of the
    // result, while Saved remains available for the restore.
    const SysGraphicTransformation copy =
        pQuad->Saved != RTS_INVALID_HANDLE ? SysGraphicCloneTransformation(pQuad->Saved, &result) : RTS_INVALID_HANDLE;
    const RTS_REAL32 dx = static_cast<RTS_REAL32>(c[0].x), dy = static_cast<RTS_REAL32>(c[0].y);
    if (copy != RTS_INVALID_HANDLE) {
        SysGraphicTransformationTransform(copy, x21 / fw, y21 / fw, x41 / fh, y41 / fh, dx, dy);
        pQuad->Shape = copy;
    } else {
        pQuad->Shape = SysGraphicCreateTransformationByValues(x21 / fw, y21 / fw, x41 / fh, y41 / fh, dx, dy, &result);
    }
    // An invalid Shape also tells TargetVisuRestoreQuadTransformation that nothing was activated.
    if (pQuad->Shape == RTS_INVALID_HANDLE) return plain;
    // From here on the context draws in shape coordinates, until
    // TargetVisuRestoreQuadTransformation is called with the same pQuad.
    SysGraphicSetActiveTransformation(hDc, pQuad->Shape);
    return Rect{0, 0, static_cast<decltype(plain.right)>(w), static_cast<decltype(plain.bottom)>(h)};
}

// A quad reversed in x passes and is put in order by SortedRect. One whose fourth corner lies
// above the first does not: the two corners (0, 10) and (20, 0) get the matrix (1, 0, 0, -1) with
// offset (0, 10) where transformations exist.
bool AxisAligned(const SysGraphicPoint (&c)[4]) { return c[1].y == c[0].y && c[2].x == c[1].x && c[3].y >= c[0].y; }

void DrawPaintShape(const PaintShape& shape, SysWindowClient* pClient) {
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    const SysGraphicPoint(&c)[4] = shape.corner;
    TargetVisuQuadTransformation quad;
    // The quad is prepared before the gradient is selected, because the gradient bounds must be in
    // the coordinates that the shape is drawn in.
    const SysGraphicRect rect = SortedRect(TargetVisuPrepareQuad(hDc, c, IsLine(shape.kind), &quad));
    TargetVisuGradientUse gradient{RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    TargetVisuSelectGradientBrush(pClient, hDc, rect, &gradient);
    // Going through 16 unsigned bits prevents sign extension: a kind of -1 arrives as 65535.
    SysGraphicDrawRect(hDc, rect, static_cast<RTS_UI32>(static_cast<RTS_UI16>(shape.kind)));
    // Both undo steps run unconditionally. Each checks its own state and does nothing for a plain
    // quad or without a pending gradient.
    TargetVisuRestoreQuadTransformation(hDc, &quad);
    TargetVisuReleaseGradientBrush(pClient, hDc, &gradient);
}

void DrawPaintShapeF(const PaintShapeF& shape, SysWindowClient* pClient) {
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    const SysGraphicPointF(&c)[4] = shape.corner;
    // The comparison has no tolerance: a second corner off by a tiny fraction already takes the
    // transformation path.
    const bool bAxisAligned = c[1].y == c[0].y && c[3].y > c[0].y;
    TargetVisuQuadTransformation quad;
    const SysGraphicRectF rect =
        SortedRect(PrepareQuad<SysGraphicPointF, SysGraphicRectF>(hDc, c, IsLine(shape.kind), bAxisAligned, &quad));
    TargetVisuGradientUse gradient{RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    TargetVisuSelectGradientBrush(pClient, hDc, ToRect(rect), &gradient);
    const RTS_UI32 kind = static_cast<RTS_UI32>(static_cast<RTS_UI16>(shape.kind));
    // The integer call repeats the same rectangle, its fractions cut by ToI16, under the same
    // brush and transformation.
    if (SysGraphicDrawRectF(hDc, rect, kind, 0) == ERR_NOT_IMPLEMENTED) SysGraphicDrawRect(hDc, ToRect(rect), kind);
    TargetVisuRestoreQuadTransformation(hDc, &quad);
    TargetVisuReleaseGradientBrush(pClient, hDc, &gradient);
}

// Completes corners 2 and 4 of a two-corner shape.
template <typename Point>
void CompleteCorners(Point (&c)[4]) {
    // Corners 0 and 2 must be set already. (10, 20) and (50, 80) yield (50, 20) and (10, 80),
    // which gives the order around the rectangle that PrepareQuad relies on.
    c[1] = Point{c[2].x, c[0].y};
    c[3] = Point{c[0].x, c[2].y};
}

// Kind and point count of a polygon command, the count checked against the command: false
// (logged once per process) for a count the drawing layer cannot take or the payload cannot hold.
bool ReadPolygonHead(TargetVisuPaintReader* pReader, RTS_UI32 ulPointSize, RTS_UI16* pKind, RTS_UI16* pCount) {
    *pKind = TargetVisuPaintReadU16(pReader);
    *pCount = TargetVisuPaintReadU16(pReader);
    if (pReader->bCut) return false;
    // The count comes from the command, so it is checked before a buffer is sized by it. With
    // points of 8 bytes and 80 bytes left, 10 points pass and 11 are refused.
    if (*pCount <= kMaxPoints && static_cast<RTS_UI32>(*pCount) * ulPointSize <= TargetVisuPaintRemaining(pReader)) {
        return true;
    }
    // This function is no template, so integer and float polygons share the flag and log one
    // message between them.
    static bool logged = false;
    if (!logged) {
        logged = true;
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_PARAMETER, 0,
               "Polygon of %u points refused: more than its command holds or than can be drawn",
               static_cast<unsigned>(*pCount));
    }
    return false;
}

void LogNoPointBuffer() {
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22, "Could not allocate memory for point buffer");
}

// Reads a polygon command's points, selects a pending gradient for the bounds of a closed
// polygon, draws with draw and ends the gradient.
template <typename Point, typename Rect, typename ReadPoint, typename ToIntRect, typename Draw>
void RunPolygon(TargetVisuPaintReader* pReader, SysWindowClient* pClient, ReadPoint readPoint, ToIntRect toIntRect,
                Draw draw) {
    RTS_UI16 kind = 0;
    RTS_UI16 count = 0;
    if (!ReadPolygonHead(pReader, sizeof(Point), &kind, &count)) return;
    PointList<Point> list;
    // After a failed reservation no point is read, draw gets an empty list, and a pending gradient
    // is still ended below.
    if (!list.Reserve(count)) LogNoPointBuffer();
    for (RTS_UI16 i = 0; i < list.count; ++i) list.points[i] = readPoint(pReader);
    if (pReader->bCut) return;
    const SysGraphicDeviceContext hDc = TargetVisuGetDrawingTarget(pClient);
    TargetVisuGradientUse gradient{RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    // Polylines and curves draw without the gradient, yet the release below still clears
    // GradientPending, so they use it up.
    if (kind == SYSGRAPHIC_POLYGON && list.count > 0) {
        // Starting from the first point keeps the origin out of the bounds: (10, 5), (30, 25),
        // (20, 40) give (10, 5, 30, 40).
        Rect bounds{list.points[0].x, list.points[0].y, list.points[0].x, list.points[0].y};
        for (RTS_UI16 i = 1; i < list.count; ++i) {
            const Point p = list.points[i];
            bounds = {std::min(bounds.left, p.x), std::min(bounds.top, p.y), std::max(bounds.right, p.x),
                      std::max(bounds.bottom, p.y)};
        }
        TargetVisuSelectGradientBrush(pClient, hDc, toIntRect(bounds), &gradient);
    }
    draw(hDc, list, kind);
    TargetVisuReleaseGradientBrush(pClient, hDc, &gradient);
}

}  // namespace

// --- quads ---------------------------------------------------------------------------------------

SysGraphicRect TargetVisuPrepareQuad(SysGraphicDeviceContext hDc, const SysGraphicPoint (&corners)[4], RTS_UI32 bLinesOnly,
                                     TargetVisuQuadTransformation* pQuad) {
    // The text commands come through here too, with bLinesOnly set for texts that may not be
    // transformed.
    return PrepareQuad<SysGraphicPoint, SysGraphicRect>(hDc, corners, bLinesOnly != 0, AxisAligned(corners), pQuad);
}

void TargetVisuRestoreQuadTransformation(SysGraphicDeviceContext hDc, TargetVisuQuadTransformation* pQuad) {
    if (pQuad->Shape == RTS_INVALID_HANDLE) return;
    // Saved is made active first, so that Shape is no longer in use when it is freed.
    SysGraphicSetActiveTransformation(hDc, pQuad->Saved);
    SysGraphicFreeTransformation(pQuad->Shape);
    pQuad->Shape = RTS_INVALID_HANDLE;
}

// --- the one-shot gradient --------------------------------------------------------------------

void TargetVisuSelectGradientBrush(SysWindowClient* pClient, SysGraphicDeviceContext hDc, SysGraphicRect rect,
                                   TargetVisuGradientUse* pUse) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pData->GradientPending != 1) return;
    // The brush gets a margin around the shape, one unit before it and two after it: 10 to 20
    // becomes 9 to 22 on either axis.
    rect.left = static_cast<RTS_I16>(rect.left - 1);
    rect.top = static_cast<RTS_I16>(rect.top - 1);
    rect.right = static_cast<RTS_I16>(rect.right + 2);
    rect.bottom = static_cast<RTS_I16>(rect.bottom + 2);
    const RTS_RESULT result = SysGraphicCreateGradientBrush(hDc, &pData->Gradient, rect, &pUse->Gradient);
    if (result != ERR_OK) {
        // Clearing the flag makes the later release return at once, and the next shape does not
        // try the failed gradient again.
        pData->GradientPending = 0;
        pUse->Gradient = RTS_INVALID_HANDLE;
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0, "Could not create gradient Brush");
        return;
    }
    // The former brush is stored in Previous for the release, and GradientPending stays 1 until
    // then.
    SysGraphicSetBrush(hDc, pUse->Gradient, &pUse->Previous);
}

void TargetVisuReleaseGradientBrush(SysWindowClient* pClient, SysGraphicDeviceContext hDc, TargetVisuGradientUse* pUse) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pData->GradientPending != 1) return;
    // Cleared before the handle is tested, so the gradient is also over when no brush was selected
    // for this shape.
    pData->GradientPending = 0;
    if (pUse->Gradient == RTS_INVALID_HANDLE) return;
    // The gradient brush has to leave the context before it is freed.
    SysGraphicSetBrush(hDc, pUse->Previous != RTS_INVALID_HANDLE ? pUse->Previous : nullptr, nullptr);
    SysGraphicFreeBrush(hDc, pUse->Gradient);
    pUse->Gradient = RTS_INVALID_HANDLE;
}

// --- primitives ---------------------------------------------------------------------------------

void TargetVisuPaintCmdDrawPrimitive(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    PaintShape shape{};
    shape.kind = TargetVisuPaintReadI16(pReader);
    for (SysGraphicPoint& corner : shape.corner) corner = TargetVisuPaintReadPoint(pReader);
    if (!pReader->bCut) DrawPaintShape(shape, pClient);
}

void TargetVisuPaintCmdDrawPrimitiveRect(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    PaintShape shape{};
    shape.kind = TargetVisuPaintReadI16(pReader);
    shape.corner[0] = TargetVisuPaintReadPoint(pReader);
    shape.corner[2] = TargetVisuPaintReadPoint(pReader);
    CompleteCorners(shape.corner);
    if (!pReader->bCut) DrawPaintShape(shape, pClient);
}

void TargetVisuPaintCmdDrawPrimitiveF(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    PaintShapeF shape{};
    shape.kind = TargetVisuPaintReadI16(pReader);
    for (SysGraphicPointF& corner : shape.corner) corner = TargetVisuPaintReadPointF(pReader);
    if (!pReader->bCut) DrawPaintShapeF(shape, pClient);
}

void TargetVisuPaintCmdDrawPrimitiveRectF(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    PaintShapeF shape{};
    shape.kind = TargetVisuPaintReadI16(pReader);
    shape.corner[0] = TargetVisuPaintReadPointF(pReader);
    shape.corner[2] = TargetVisuPaintReadPointF(pReader);
    CompleteCorners(shape.corner);
    if (!pReader->bCut) DrawPaintShapeF(shape, pClient);
}

void TargetVisuPaintCmdDrawPrimitiveAtTextCursor(TargetVisuPaintReader* pReader, SysWindowClient* pClient,
                                                 RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    PaintShape shape{};
    shape.kind = TargetVisuPaintReadI16(pReader);
    const RTS_I16 width = TargetVisuPaintReadI16(pReader);
    const RTS_I16 height = TargetVisuPaintReadI16(pReader);
    const RTS_I16 dx = TargetVisuPaintReadI16(pReader);
    const RTS_I16 dy = TargetVisuPaintReadI16(pReader);
    TargetVisuPaintReadU16(pReader);  // padding
    const RTS_UI32 flags = TargetVisuPaintReadU32(pReader);
    if (pReader->bCut || pData == nullptr) return;
    // Sums are formed in 32 bits and wrap to 16: 32767 plus 1 gives -32768.
    auto add = [](RTS_I32 a, RTS_I32 b) { return static_cast<RTS_I16>(static_cast<RTS_UI16>(a + b)); };
    const RTS_I16 x = add(pData->TextCursorX, dx);
    const RTS_I16 y = add(pData->TextCursorY, dy);
    RTS_I16 left = x;
    RTS_I16 right = add(x, width);
    // With the cursor at (100, 50), dx 5, dy 2, width 20 and height 10, the rectangle runs from
    // (105, 52) to (125, 62). With this flag and a LineStartX of 11 it runs from (16, 52) to (105,
    // 62).
    if ((flags & kFromLineStart) != 0) {
        left = add(pData->LineStartX, dx);
        right = x;
    }
    const RTS_I16 bottom = add(y, height);
    shape.corner[0] = {left, y};
    shape.corner[1] = {right, y};
    shape.corner[2] = {right, bottom};
    shape.corner[3] = {left, bottom};
    DrawPaintShape(shape, pClient);
    // The cursor moves only after drawing, and from its old place: in the example above to 120
    // and, with kAdvanceY, to 60.
    if ((flags & kAdvanceX) != 0) pData->TextCursorX = add(pData->TextCursorX, width);
    if ((flags & kAdvanceY) != 0) pData->TextCursorY = add(pData->TextCursorY, height);
}

// --- polygons -----------------------------------------------------------------------------------

void TargetVisuPaintCmdDrawPolygon(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    RunPolygon<SysGraphicPoint, SysGraphicRect>(
        pReader, pClient, TargetVisuPaintReadPoint, [](const SysGraphicRect& r) { return r; },
        [](SysGraphicDeviceContext hDc, const PointList<SysGraphicPoint>& list, RTS_UI16 kind) {
            // The cast keeps the value, because ReadPolygonHead lets at most 32767 points through.
            SysGraphicDrawPolygon(hDc, static_cast<RTS_I16>(list.count), list.points, kind);
        });
}

void TargetVisuPaintCmdDrawPolygonF(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    RunPolygon<SysGraphicPointF, SysGraphicRectF>(
        pReader, pClient, TargetVisuPaintReadPointF, ToRect,
        [](SysGraphicDeviceContext hDc, const PointList<SysGraphicPointF>& list, RTS_UI16 kind) {
            if (SysGraphicDrawPolygonF(hDc, static_cast<RTS_I16>(list.count), list.points, kind) != ERR_NOT_IMPLEMENTED) {
                return;
            }
            // The integer call needs points of another type, hence a second list; a heap buffer it
            // takes is freed when the lambda returns.
            PointList<SysGraphicPoint> ints;
            if (!ints.Reserve(list.count)) {
                LogNoPointBuffer();
                // RunPolygon still releases the gradient after this return.
                return;
            }
            for (RTS_UI16 i = 0; i < ints.count; ++i) ints.points[i] = {ToI16(list.points[i].x), ToI16(list.points[i].y)};
            SysGraphicDrawPolygon(hDc, static_cast<RTS_I16>(ints.count), ints.points, kind);
        });
}
