// Transformations, rounded shapes, polygons and Bezier chains, and shapes drawn with a
// gradient brush.
#include "SysGraphicTestSupport.h"

#include "SysMemItf.h"

#include <array>
#include <cmath>
#include <new>

namespace {

using namespace graphictest;
using pal::draw::Rect;

class Shapes : public GraphicTest {
protected:
    // The first and last column that the pen painted in the row, -1 when none.
    std::pair<int, int> PaintedSpan(SysGraphicDeviceContext dc, int y, Color color) {
        int first = -1;
        int last = -1;
        for (int x = 0; x < pal::draw::SizeOf(OsDc(dc)).width; ++x) {
            if (Pixel(dc, x, y) != color) continue;
            if (first < 0) first = x;
            last = x;
        }
        return {first, last};
    }
};

TEST_F(Shapes, TransformationsActBeforeTheMatrixTheyAreAppliedTo) {
    SysGraphicDeviceContext dc = Context();
    SysGraphicSetBackgroundColor(dc, kRed);

    // Identity, scale (2, 2), then translate (5, 0): (1, 1) goes to (12, 2).
    RTS_RESULT result = ERR_FAILED;
    SysGraphicTransformation t = SysGraphicCreateTransformation(&result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(SysGraphicTransformationScale(t, 2, 2), ERR_OK);
    ASSERT_EQ(SysGraphicTransformationTranslate(t, 5, 0), ERR_OK);
    ASSERT_EQ(SysGraphicSetActiveTransformation(dc, t), ERR_OK);
    EXPECT_EQ(SysGraphicGetActiveTransformation(dc, &result), t);
    SysGraphicClearRectangle(dc, SysGraphicRect{1, 1, 2, 2});
    EXPECT_TRUE(Covers(dc, {Rect{12, 2, 14, 4}}, kRed));

    // By values (2, 0, 0, 2, 10, 20): (1, 1) goes to (12, 22).
    SysGraphicTransformation byValues = SysGraphicCreateTransformationByValues(2, 0, 0, 2, 10, 20, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(SysGraphicSetActiveTransformation(dc, byValues), ERR_OK);
    SysGraphicClearRectangle(dc, SysGraphicRect{1, 1, 2, 2});
    EXPECT_TRUE(Covers(dc, {Rect{12, 2, 14, 4}, Rect{12, 22, 14, 24}}, kRed));

    // Transform keeps m0, m3, m4, m5 and ignores the rotation parts.
    ASSERT_EQ(SysGraphicTransformationTransform(byValues, 1, 7, 7, 1, 1, 1), ERR_OK);
    SysGraphicClearRectangle(dc, SysGraphicRect{20, 0, 21, 1});  // (20, 0) -> (21, 1) -> (52, 22)
    EXPECT_EQ(Pixel(dc, 52, 22), kRed);

    // Rotation or skew cannot be built.
    for (auto m : {std::array<float, 6>{0, 1, -1, 0, 0, 0}, std::array<float, 6>{1, 0, 0.5f, 1, 0, 0},
                   std::array<float, 6>{-1, 0, 0, 1, 0, 0}, std::array<float, 6>{1, 0, 0, 0, 0, 0}}) {
        EXPECT_EQ(SysGraphicCreateTransformationByValues(m[0], m[1], m[2], m[3], m[4], m[5], &result),
                  RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    }
    EXPECT_EQ(SysGraphicFreeTransformation(byValues), ERR_OK);
    EXPECT_EQ(SysGraphicFreeTransformation(t), ERR_OK);
    EXPECT_EQ(SysGraphicGetActiveTransformation(dc, &result), RTS_INVALID_HANDLE);
}

TEST_F(Shapes, FreeingAClonedTransformationLeavesItsContextUntransformed) {
    SysGraphicDeviceContext dc = Context();
    SysGraphicTransformation previous = SysGraphicCreateTransformation(nullptr);
    SysGraphicTransformationTranslate(previous, 3, 0);
    SysGraphicSetActiveTransformation(dc, previous);

    // The callers' pattern: clone, make it active, draw, restore the previous one, free.
    RTS_RESULT result = ERR_FAILED;
    SysGraphicTransformation clone = SysGraphicCloneTransformation(SysGraphicGetActiveTransformation(dc, nullptr), &result);
    ASSERT_EQ(result, ERR_OK);
    SysGraphicTransformationScale(clone, 2, 2);
    SysGraphicSetActiveTransformation(dc, clone);
    SysGraphicSetBackgroundColor(dc, kRed);
    SysGraphicClearRectangle(dc, SysGraphicRect{0, 0, 1, 1});  // (0,0)-(1,1) -> scale, then +3: (3,0)-(5,2)
    SysGraphicSetActiveTransformation(dc, previous);
    EXPECT_EQ(SysGraphicFreeTransformation(clone), ERR_OK);
    EXPECT_EQ(SysGraphicGetActiveTransformation(dc, nullptr), RTS_INVALID_HANDLE);
    EXPECT_TRUE(Covers(dc, {Rect{3, 0, 5, 2}}, kRed));

    // -1 makes a context untransformed.
    SysGraphicSetActiveTransformation(dc, previous);
    EXPECT_EQ(SysGraphicSetActiveTransformation(dc, RTS_INVALID_HANDLE), ERR_OK);
    EXPECT_EQ(SysGraphicGetActiveTransformation(dc, nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(SysGraphicFreeTransformation(previous), ERR_OK);
}

TEST_F(Shapes, FreeingATransformationAfterItsContextTouchesNoContext) {
    // Under the sanitizer build a write into the deleted context would stop the test.
    SysGraphicDeviceContext dc = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicCreateCompatibleDeviceContextWithCustomSize(mainWindow_, 8, 8, &dc), ERR_OK);
    SysGraphicTransformation t = SysGraphicCreateTransformation(nullptr);
    SysGraphicSetActiveTransformation(dc, t);
    SysGraphicTransformation clone = SysGraphicCloneTransformation(t, nullptr);  // same owner
    ASSERT_EQ(SysGraphicDeleteDeviceContext(mainWindow_, dc), ERR_OK);
    EXPECT_EQ(SysGraphicFreeTransformation(t), ERR_OK);
    EXPECT_EQ(SysGraphicFreeTransformation(clone), ERR_OK);

    // Active in two contexts: freeing it leaves neither with a dangling transformation.
    SysGraphicDeviceContext a = Context(8, 8);
    SysGraphicDeviceContext b = Context(8, 8);
    t = SysGraphicCreateTransformation(nullptr);
    SysGraphicSetActiveTransformation(a, t);
    SysGraphicSetActiveTransformation(b, t);
    EXPECT_EQ(SysGraphicFreeTransformation(t), ERR_OK);
    EXPECT_EQ(SysGraphicGetActiveTransformation(a, nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(SysGraphicGetActiveTransformation(b, nullptr), RTS_INVALID_HANDLE);
}

TEST_F(Shapes, RoundedCornersFollowTheRadii) {
    struct Case {
        const char* name;
        RTS_I16 radiusX;
        RTS_I16 radiusY;
        int cornerSize;  // the corner ellipse's width and height
    };
    // (0, 0, 99, 49): m = 50, q = 12, r = 6: 12 x 12 corners when automatic.
    for (const Case& c : {Case{"automatic", -1, -1, 12}, Case{"radius x 10", 10, 0, 20}, Case{"one negative", 10, -1, 12}}) {
        SCOPED_TRACE(c.name);
        SysGraphicDeviceContext dc = Context(128, 64);
        UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
        SysGraphicSetRoundRectRadius(dc, c.radiusX, c.radiusY);
        SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 99, 49}, SYSGRAPHIC_ROUND_RECT);
        const double r = c.cornerSize / 2.0;
        // The top row is painted where the corner arc stays within half a pixel of it: from
        // about r - sqrt(r) on (12 x 12 corners: 4, 20 x 20: 7).
        const auto [first, last] = PaintedSpan(dc, 0, kRed);
        EXPECT_NEAR(first, r - std::sqrt(r), 1.0);
        EXPECT_NEAR(last, 99 - (r - std::sqrt(r)), 1.0);
        EXPECT_EQ(Pixel(dc, 0, 25), kRed);
        EXPECT_EQ(Pixel(dc, 99, 25), kRed);
        EXPECT_EQ(Pixel(dc, 50, 49), kRed);
        EXPECT_EQ(Pixel(dc, 100, 25), kWhite);  // nothing beyond the given right
        EXPECT_EQ(Pixel(dc, 0, 0), kWhite);     // the corners are cut
        EXPECT_EQ(Pixel(dc, 99, 49), kWhite);
    }
}

TEST_F(Shapes, EllipsesFillInsideTheirOutline) {
    SysGraphicDeviceContext dc = Context();
    UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbBlack);
    UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed);
    SysGraphicDrawRect(dc, SysGraphicRect{10, 10, 50, 30}, SYSGRAPHIC_ELLIPSE);
    EXPECT_EQ(Pixel(dc, 30, 20), kRed);    // centre
    EXPECT_EQ(Pixel(dc, 30, 10), kBlack);  // top of the outline
    EXPECT_EQ(Pixel(dc, 30, 30), kBlack);  // the given bottom is inside
    EXPECT_EQ(Pixel(dc, 10, 20), kBlack);
    EXPECT_EQ(Pixel(dc, 50, 20), kBlack);
    EXPECT_EQ(Pixel(dc, 11, 11), kWhite);  // outside the curve
    for (int y = 0; y < 64; ++y) {
        const auto [first, last] = PaintedSpan(dc, y, kRed);
        if (first < 0) continue;
        // The fill never shows outside the outline.
        EXPECT_EQ(Pixel(dc, first - 1, y), kBlack) << y;
        EXPECT_EQ(Pixel(dc, last + 1, y), kBlack) << y;
    }

    // A wide pen and a dashed one draw through paths too.
    SysGraphicDeviceContext wide = Context();
    UsePen(wide, 5, SYSGRAPHIC_PEN_SOLID, kArgbRed);
    SysGraphicDrawRect(wide, SysGraphicRect{10, 10, 40, 40}, SYSGRAPHIC_RECT);
    EXPECT_EQ(Pixel(wide, 10, 25), kRed);
    EXPECT_EQ(Pixel(wide, 8, 25), kRed);  // the pen is centred on the edge
    EXPECT_EQ(Pixel(wide, 25, 25), kWhite);
    SysGraphicDeviceContext dashed = Context();
    UsePen(dashed, 1, SYSGRAPHIC_PEN_DASH, kArgbRed);
    const SysGraphicPoint line[] = {{0, 5}, {63, 5}};
    SysGraphicDrawPolygon(dashed, 2, line, SYSGRAPHIC_POLYLINE);
    int painted = 0;
    for (int x = 0; x < 64; ++x) painted += Pixel(dashed, x, 5) == kRed;
    EXPECT_GT(painted, 30);
    EXPECT_LT(painted, 63);
}

TEST_F(Shapes, PolygonsPolylinesAndBezierChains) {
    // A filled triangle: the outline closes back to the first point.
    SysGraphicDeviceContext dc = Context();
    UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbBlack);
    UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed);
    const SysGraphicPoint triangle[] = {{10, 10}, {50, 10}, {10, 50}};
    EXPECT_EQ(SysGraphicDrawPolygon(dc, 3, triangle, SYSGRAPHIC_POLYGON), ERR_OK);
    EXPECT_EQ(Pixel(dc, 10, 10), kBlack);
    EXPECT_EQ(Pixel(dc, 50, 10), kBlack);
    EXPECT_EQ(Pixel(dc, 10, 50), kBlack);
    EXPECT_EQ(Pixel(dc, 20, 20), kRed);
    EXPECT_EQ(Pixel(dc, 40, 40), kWhite);

    // 4 points: one curve from the first to the last point (left out, as a polyline's end).
    SysGraphicDeviceContext curve = Context();
    UsePen(curve, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
    const SysGraphicPoint four[] = {{0, 60}, {0, 0}, {60, 0}, {60, 60}};
    SysGraphicDrawPolygon(curve, 4, four, SYSGRAPHIC_BEZIER);
    EXPECT_EQ(Pixel(curve, 0, 60), kRed);
    EXPECT_EQ(Pixel(curve, 60, 60), kWhite);
    EXPECT_EQ(Pixel(curve, 30, 15), kRed);  // the curve's top: 3/4 of the control height up
    EXPECT_EQ(Pixel(curve, 30, 0), kWhite);

    // 5 points: a curve through points 0-3, then a straight line from point 3 to point 4.
    SysGraphicDeviceContext five = Context();
    UsePen(five, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
    const SysGraphicPoint fivePoints[] = {{0, 60}, {0, 0}, {60, 0}, {60, 60}, {60, 63}};
    SysGraphicDrawPolygon(five, 5, fivePoints, SYSGRAPHIC_BEZIER);
    EXPECT_EQ(Pixel(five, 60, 60), kRed);
    EXPECT_EQ(Pixel(five, 60, 62), kRed);
    EXPECT_EQ(Pixel(five, 60, 63), kWhite);

    // 2 points: a polyline.
    SysGraphicDeviceContext two = Context();
    UsePen(two, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
    const SysGraphicPoint twoPoints[] = {{5, 5}, {9, 5}};
    SysGraphicDrawPolygon(two, 2, twoPoints, SYSGRAPHIC_BEZIER);
    EXPECT_TRUE(Covers(two, {Rect{5, 5, 9, 6}}, kRed));

    // Nothing for no points, an unknown kind, or many points beyond the stack buffer.
    EXPECT_EQ(SysGraphicDrawPolygon(two, 0, twoPoints, SYSGRAPHIC_POLYLINE), ERR_OK);
    EXPECT_EQ(SysGraphicDrawPolygon(two, 2, twoPoints, 7), ERR_OK);
    std::vector<SysGraphicPoint> many;
    for (int i = 0; i < 300; ++i) many.push_back(SysGraphicPoint{static_cast<RTS_I16>(i % 60), 30});
    EXPECT_EQ(SysGraphicDrawPolygon(two, static_cast<RTS_I16>(many.size()), many.data(), SYSGRAPHIC_BEZIER), ERR_OK);
    EXPECT_EQ(Pixel(two, 30, 30), kRed);
}

// Shapes drawn through paths, against a golden picture (regenerated for review with
// VELMORA_UPDATE_GOLDEN=1 build/bin/SysGraphic_tests --gtest_filter='Shapes.*Golden*').
TEST_F(Shapes, PathShapesMatchAGoldenPicture) {
    SysGraphicDeviceContext dc = Context(64, 64);
    UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbBlack);
    UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed);
    SysGraphicDrawRect(dc, SysGraphicRect{2, 2, 29, 17}, SYSGRAPHIC_ROUND_RECT);
    SysGraphicDrawRect(dc, SysGraphicRect{34, 2, 61, 17}, SYSGRAPHIC_ELLIPSE);
    UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbBlue);
    const SysGraphicPoint star[] = {{16, 20}, {22, 40}, {4, 27}, {28, 27}, {10, 40}};
    SysGraphicDrawPolygon(dc, 5, star, SYSGRAPHIC_POLYGON);
    UsePen(dc, 3, SYSGRAPHIC_PEN_SOLID, kArgbRed);
    const SysGraphicPoint curve[] = {{34, 40}, {34, 20}, {61, 20}, {61, 40}, {48, 44}};
    SysGraphicDrawPolygon(dc, 5, curve, SYSGRAPHIC_BEZIER);
    UsePen(dc, 1, SYSGRAPHIC_PEN_DASH, kArgbBlack);
    const SysGraphicPoint dashes[] = {{2, 50}, {61, 50}, {61, 61}};
    SysGraphicDrawPolygon(dc, 3, dashes, SYSGRAPHIC_POLYLINE);
    EXPECT_TRUE(MatchesGolden(dc, Rect{0, 0, 64, 64}, "shapes-64", 12));
}

TEST_F(Shapes, AGradientBrushIsRecordedAndShapesKeepOnlyTheirOutline) {
    SysGraphicDeviceContext dc = Context();
    UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbBlack);
    UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed);  // selected in the platform
    // A gradient brush record as the gradient operations make it.
    static const RTS_UI32 gradient[10] = {0, 0xFFFF0000, 0xFF0000FF, 0, 50, 50, 0, 0, 0, 0};
    auto* record = new (SysMemAllocData(sysgraphic::kOwner, sizeof(sysgraphic::BrushRecord), nullptr))
        sysgraphic::BrushRecord();
    record->kind = sysgraphic::kGradientBrush;
    record->handle = const_cast<RTS_UI32*>(gradient);
    record->refs = 1;

    SysGraphicBrush previous = nullptr;
    ASSERT_EQ(SysGraphicSetBrush(dc, record, &previous), ERR_OK);
    EXPECT_NE(previous, RTS_INVALID_HANDLE);
    // Without the gradient library the fill stays empty: only the outline is drawn, and the
    // gradient brush stays recorded.
    SysGraphicDrawRect(dc, SysGraphicRect{10, 10, 20, 20}, SYSGRAPHIC_RECT);
    EXPECT_TRUE(Covers(dc, {Rect{10, 10, 21, 11}, Rect{10, 20, 21, 21}, Rect{10, 10, 11, 21}, Rect{20, 10, 21, 21}},
                       kBlack));
    const SysGraphicPoint triangle[] = {{30, 30}, {50, 30}, {30, 50}};
    SysGraphicDrawPolygon(dc, 3, triangle, SYSGRAPHIC_POLYGON);
    EXPECT_EQ(Pixel(dc, 35, 35), kWhite);
    EXPECT_EQ(Pixel(dc, 30, 30), kBlack);
    EXPECT_EQ(sysgraphic::ContextOf(dc)->pBrush, record);

    // Freed while recorded: it stays until it is replaced.
    EXPECT_EQ(SysGraphicFreeBrush(dc, record), ERR_OK);
    SysGraphicDrawRect(dc, SysGraphicRect{40, 10, 50, 20}, SYSGRAPHIC_ELLIPSE);
    SysGraphicBrush gone = nullptr;
    ASSERT_EQ(SysGraphicSetBrush(dc, nullptr, &gone), ERR_OK);
    EXPECT_EQ(gone, record);
    ASSERT_EQ(SysGraphicSetBrush(dc, nullptr, &gone), ERR_OK);
    EXPECT_EQ(gone, RTS_INVALID_HANDLE);  // none recorded
}

}  // namespace
