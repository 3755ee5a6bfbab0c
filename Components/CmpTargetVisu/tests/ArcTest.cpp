// Arcs approximated as polygons of 1-degree steps: point counts and end points for open arcs,
// pies and chords, rotated boxes, and what draws nothing.
#include "TargetVisuPaintSupport.h"

namespace targetvisutest {
namespace {

struct ArcCase {
    const char* name;
    SysGraphicRect rect;
    RTS_I16 start;
    RTS_I16 sweep;
    RTS_UI16 kind;
    double alpha;
    RTS_I32 count;
    SysGraphicPoint first;
    SysGraphicPoint last;
};

TEST(Arcs, PointCountsAndEndPoints) {
    const double quarter = 3.1415926535 / 2;
    const ArcCase cases[] = {
        {"lower right quarter, clockwise", {0, 0, 100, 50}, 0, 90, 0, 0.0, 91, {100, 25}, {50, 50}},
        {"chord: the same points", {0, 0, 100, 50}, 0, 90, 2, 0.0, 91, {100, 25}, {50, 50}},
        {"pie: closed through the centre", {0, 0, 100, 50}, 0, 90, 1, 0.0, 92, {100, 25}, {50, 25}},
        // At 359 degrees the offset from the centre is below one pixel and truncates to it.
        {"sweep 359", {0, 0, 100, 100}, 0, 359, 0, 0.0, 360, {100, 50}, {100, 50}},
        {"start beyond a turn", {0, 0, 100, 100}, 450, 90, 0, 0.0, 91, {50, 100}, {0, 50}},
        {"box turned a quarter: start moves with it", {0, 0, 100, 100}, 0, 90, 0, quarter, 91, {50, 100}, {100, 50}},
        // A square turned by 45 degrees: corners 1 and 3 lie one above the other, or side by
        // side, and the arc runs from the middle of one edge to the middle of the next.
        {"square turned 45 degrees", {50, 0, 50, 100}, 0, 90, 0, quarter / 2, 91, {75, 75}, {25, 75}},
        {"square turned 315 degrees", {0, 50, 100, 50}, 0, 90, 0, 7 * quarter / 2, 91, {75, 25}, {75, 75}},
        {"sweep 360", {0, 0, 100, 50}, 0, 360, 0, 0.0, 0, {0, 0}, {0, 0}},
        {"sweep 720", {0, 0, 100, 50}, 0, 720, 1, 0.0, 0, {0, 0}, {0, 0}},
        {"sweep 0", {0, 0, 100, 50}, 30, 0, 1, 0.0, 0, {0, 0}, {0, 0}},
        {"negative sweep", {0, 0, 100, 50}, 0, -90, 0, 0.0, 0, {0, 0}, {0, 0}},
        {"zero width", {10, 0, 10, 50}, 0, 90, 1, 0.0, 0, {0, 0}, {0, 0}},
        {"zero height", {0, 10, 100, 10}, 0, 90, 1, 0.0, 0, {0, 0}, {0, 0}},
        {"zero width turned", {10, 10, 10, 10}, 0, 90, 1, quarter, 0, {0, 0}, {0, 0}},
    };
    for (const ArcCase& c : cases) {
        SysGraphicPoint points[TARGETVISU_ARC_MAX_POINTS];
        const RTS_I32 n = TargetVisuArcPoints(c.rect, c.start, c.sweep, c.kind, c.alpha, points);
        ASSERT_EQ(n, c.count) << c.name;
        if (n == 0) continue;
        EXPECT_EQ(std::make_pair(points[0].x, points[0].y), std::make_pair(c.first.x, c.first.y)) << c.name;
        EXPECT_EQ(std::make_pair(points[n - 1].x, points[n - 1].y), std::make_pair(c.last.x, c.last.y)) << c.name;
    }
}

class ArcCommand : public PaintTest {};

TEST_F(ArcCommand, PieIsFilledAndEmptyBoxesDrawNothing) {
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_FILL_COLOR);
        VisuPaintU32(w, 0);
        VisuPaintColor(w, 0xFF0000FF);
        VisuPaintEnd(w);
        for (const std::pair<RTS_I16, RTS_I16>& box : {std::pair<RTS_I16, RTS_I16>{200, 100}, {10, 100}}) {
            VisuPaintBegin(w, TARGETVISU_CMD_DRAW_ARC);
            VisuPaintPoint(w, 10, 10);
            VisuPaintPoint(w, box.first, 10);
            VisuPaintPoint(w, box.first, box.second);
            VisuPaintPoint(w, 10, box.second);
            VisuPaintI16(w, 0);
            VisuPaintI16(w, 90);
            VisuPaintU16(w, 1);
            VisuPaintEnd(w);
        }
    });
    // Inside the lower right quarter of the pie, and outside it.
    EXPECT_NE(Pixel(client_.hWindowBuffer, 140, 70), 0xFFFFFFu);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 60, 40), 0xFFFFFFu);
    // The box of no width left its column untouched.
    for (int y = 10; y <= 100; y += 10) EXPECT_EQ(Pixel(client_.hWindowBuffer, 10, y), 0xFFFFFFu) << y;
}

}  // namespace
}  // namespace targetvisutest
