// Drawing attributes, shapes and polygons on a headless instance: the alpha rule of fills and
// pens, the font cache, two- and four-corner shapes and their corner orders, float coordinates,
// the shape at the text cursor, the one-shot gradient, and polygons with the counts a buffer can
// make up.
#include "TargetVisuPaintSupport.h"

#include <cstring>

namespace targetvisutest {
namespace {

using pal::draw::Rgb;

// Expected values are in the drawing layer's own colour form, as Pixel returns them. The commands
// instead carry words with alpha in the top byte, then red, green and blue, so 0xFFFF0000 in a
// command is compared with kRed on the surface.
const pal::draw::Color kWhite = Rgb(255, 255, 255);
const pal::draw::Color kBlack = Rgb(0, 0, 0);
const pal::draw::Color kRed = Rgb(255, 0, 0);

void FillColor(VisuPaintWriter* w, RTS_UI32 style, RTS_UI32 argb) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_FILL_COLOR);
    VisuPaintU32(w, style);
    VisuPaintColor(w, argb);
    VisuPaintEnd(w);
}

void Pen(VisuPaintWriter* w, RTS_UI32 style, RTS_UI32 argb, RTS_UI16 width) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_PEN);
    VisuPaintU32(w, style);
    VisuPaintColor(w, argb);
    VisuPaintU16(w, width);
    VisuPaintEnd(w);
}

// The corners go out exactly as given, unsorted, so a test can pass 30,40 before 10,20 and check
// that the receiver puts them in order.
void RectCmd(VisuPaintWriter* w, RTS_UI16 kind, RTS_I16 x1, RTS_I16 y1, RTS_I16 x3, RTS_I16 y3) {
    VisuPaintBegin(w, TARGETVISU_CMD_DRAW_PRIMITIVE_RECT);
    VisuPaintU16(w, kind);
    VisuPaintRect(w, x1, y1, x3, y3);
    VisuPaintEnd(w);
}

// No count is written, because the command has a fixed four corners. Corner 1 and corner 3, the
// pair that matters for an unrotated shape, are c[0] and c[2].
void QuadCmd(VisuPaintWriter* w, RTS_UI16 kind, const SysGraphicPoint (&c)[4]) {
    VisuPaintBegin(w, TARGETVISU_CMD_DRAW_PRIMITIVE);
    VisuPaintU16(w, kind);
    for (const SysGraphicPoint& p : c) VisuPaintPoint(w, p.x, p.y);
    VisuPaintEnd(w);
}

void RectFCmd(VisuPaintWriter* w, RTS_UI16 kind, float x1, float y1, float x3, float y3) {
    VisuPaintBegin(w, TARGETVISU_CMD_DRAW_PRIMITIVE_RECT_F);
    VisuPaintU16(w, kind);
    VisuPaintPointF(w, x1, y1);
    VisuPaintPointF(w, x3, y3);
    VisuPaintEnd(w);
}

// The declared count is written independently of points.size(), so a test can announce more points
// than the command really holds.
void PolygonCmd(VisuPaintWriter* w, RTS_UI16 kind, RTS_UI16 declared, const std::vector<SysGraphicPoint>& points) {
    VisuPaintBegin(w, TARGETVISU_CMD_DRAW_POLYGON);
    VisuPaintU16(w, kind);
    VisuPaintU16(w, declared);
    for (const SysGraphicPoint& p : points) VisuPaintPoint(w, p.x, p.y);
    VisuPaintEnd(w);
}

// Both colours are sent with alpha 0, so a stored value of 0xFFFF0000 for the first one proves
// that alpha was forced rather than merely copied. The angle takes 16 bits and the fields after it
// one byte each, unlike the older gradient command, which sends 32-bit words throughout.
void GradientCmd(VisuPaintWriter* w) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_GRADIENT_FILL2);
    VisuPaintU32(w, 0);
    VisuPaintColor(w, 0x00FF0000u);
    VisuPaintColor(w, 0x000000FFu);
    VisuPaintU16(w, 90);
    VisuPaintU8(w, 50);
    VisuPaintU8(w, 50);
    VisuPaintU8(w, SYSGRAPHIC_GRADIENT_LINEAR);
    VisuPaintEnd(w);
}

// Each test writes commands into a buffer through Run and then looks at pixels of the window
// buffer or at fields of the instance data. Pen, fill, text cursor, pending gradient and font
// cache outlive a single Run, and several tests rely on that by setting attributes in one buffer
// and drawing in the next.
class DrawingCommands : public PaintTest {
protected:
    SysGraphicDeviceContext Target() const { return client_.hWindowBuffer; }
    // Black pen of width 1, fill of the colour.
    static void Attributes(VisuPaintWriter* w, RTS_UI32 fill) {
        Pen(w, SYSGRAPHIC_PEN_SOLID, 0xFF000000u, 1);
        FillColor(w, SYSGRAPHIC_BRUSH_SOLID, fill);
    }
    // Only pixels are reset. The selected pen and fill, the text cursor and the caches stay as the
    // last buffer left them, so a test that needs other attributes has to set them again.
    void Clear() { Fill(Target(), SysGraphicRect{0, 0, kWidth, kHeight}, 0xFFFFFFFFu); }
};

TEST_F(DrawingCommands, FillsAndPensDrawInTheirStyles) {
    struct Case {
        RTS_UI32 keepAlpha;
        RTS_UI32 style;
        RTS_UI32 colour;
        pal::draw::Color inside;
    };
    const Case cases[] = {
        {0, SYSGRAPHIC_BRUSH_SOLID, 0xFFFF0000u, kRed},
        {0, SYSGRAPHIC_BRUSH_SOLID, 0x00FF0000u, kRed},     // alpha 0 made opaque
        {0, SYSGRAPHIC_BRUSH_HOLLOW, 0xFFFF0000u, kWhite},  // no fill
    };
    // Pixel 20,30 lies well inside the rectangle and shows the fill, while 10,20 is its corner and
    // shows the pen. The corner must be black even with the hollow brush, as the outline does not
    // depend on the fill.
    for (const Case& c : cases) {
        Clear();
        data_.KeepColourAlpha = c.keepAlpha;
        Run([&](VisuPaintWriter* w) {
            Pen(w, SYSGRAPHIC_PEN_SOLID, 0xFF000000u, 1);
            FillColor(w, c.style, c.colour);
            RectCmd(w, SYSGRAPHIC_RECT, 10, 20, 30, 40);
        });
        EXPECT_EQ(Pixel(Target(), 20, 30), c.inside) << c.keepAlpha << " " << c.style << " " << std::hex << c.colour;
        EXPECT_EQ(Pixel(Target(), 10, 20), kBlack);
    }
    // A pen of style 5 draws no line.
    Clear();
    // The last case above left a hollow brush selected, so the solid fill has to be set again for
    // 20,30 to turn red.
    Run([](VisuPaintWriter* w) {
        Pen(w, SYSGRAPHIC_PEN_NULL, 0xFF000000u, 1);
        FillColor(w, SYSGRAPHIC_BRUSH_SOLID, 0xFFFF0000u);
        RectCmd(w, SYSGRAPHIC_RECT, 10, 20, 30, 40);
    });
    // Only the absence of the line is checked: whether the fill reaches the edge pixel without a
    // pen is left open.
    EXPECT_NE(Pixel(Target(), 10, 20), kBlack);
    EXPECT_EQ(Pixel(Target(), 20, 30), kRed);
}

TEST_F(DrawingCommands, TwoCornersAndFourCornersInAnyOrderDrawTheSameRectangle) {
    // Draws one shape on a white surface and returns the 31 by 31 pixels from 5,15 to 35,45. That
    // is the rectangle 10,20 to 30,40 with a margin of 5 on each side, so a shape that is too
    // large differs from the reference as well as one that is too small.
    auto drawn = [&](const std::function<void(VisuPaintWriter*)>& shape) {
        Clear();
        Run([&](VisuPaintWriter* w) {
            Attributes(w, 0xFFFF0000u);
            shape(w);
        });
        std::vector<pal::draw::Color> pixels;
        for (int y = 15; y <= 45; ++y) {
            for (int x = 5; x <= 35; ++x) pixels.push_back(Pixel(Target(), x, y));
        }
        return pixels;
    };
    const auto reference = drawn([](VisuPaintWriter* w) { RectCmd(w, SYSGRAPHIC_RECT, 10, 20, 30, 40); });
    // The reference itself is pinned to known pixels, otherwise the comparisons below would also
    // hold if every shape drew nothing. These checks must come before the next call of drawn,
    // which clears the surface.
    EXPECT_EQ(Pixel(Target(), 10, 20), kBlack);
    EXPECT_EQ(Pixel(Target(), 9, 20), kWhite);
    EXPECT_EQ(Pixel(Target(), 11, 21), kRed);
    EXPECT_EQ(drawn([](VisuPaintWriter* w) { RectCmd(w, SYSGRAPHIC_RECT, 30, 40, 10, 20); }), reference);
    EXPECT_EQ(drawn([](VisuPaintWriter* w) { QuadCmd(w, SYSGRAPHIC_RECT, {{10, 20}, {30, 20}, {30, 40}, {10, 40}}); }),
              reference);
    // The same corners starting from the opposite one: corner 1 is now 30,40 and corner 3 is
    // 10,20, so the result depends on the two being sorted.
    EXPECT_EQ(drawn([](VisuPaintWriter* w) { QuadCmd(w, SYSGRAPHIC_RECT, {{30, 40}, {10, 40}, {10, 20}, {30, 20}}); }),
              reference);
    // A rotated quad: no rotation here, so the rectangle from corner 1 to corner 3.
    EXPECT_EQ(drawn([](VisuPaintWriter* w) { QuadCmd(w, SYSGRAPHIC_RECT, {{10, 20}, {25, 10}, {30, 40}, {15, 50}}); }),
              reference);
    // Float corners are cut toward zero.
    EXPECT_EQ(drawn([](VisuPaintWriter* w) { RectFCmd(w, SYSGRAPHIC_RECT, 10.9f, 20.9f, 30.9f, 40.5f); }), reference);
    Clear();
    Run([](VisuPaintWriter* w) {
        Attributes(w, 0xFFFF0000u);
        // The far corner 5.9 becomes 5, so the outline runs through 5,5 and 6,6 stays white;
        // rounding to nearest would move it to 6. The near corner lies outside the surface, so
        // this also covers a shape clipped at the top and left.
        RectFCmd(w, SYSGRAPHIC_RECT, -10.9f, -10.9f, 5.9f, 5.9f);
    });
    EXPECT_EQ(Pixel(Target(), 5, 5), kBlack);
    EXPECT_EQ(Pixel(Target(), 2, 2), kRed);
    EXPECT_EQ(Pixel(Target(), 6, 6), kWhite);
}

// The kind chooses the diagonal of the sorted box. Up in 20,0 to 60,40 follows x + y = 60, so
// 30,30 is on it and 30,10 is not. Down in 120,0 to 160,40 follows y = x - 120, so 130,10 is on it
// and 130,30 is not. Reversing the corners must not swap the two.
TEST_F(DrawingCommands, TheTwoLineKindsDrawTheTwoDiagonalsWhateverTheCornerOrder) {
    for (bool reversed : {false, true}) {
        Clear();
        Run([&](VisuPaintWriter* w) {
            Attributes(w, 0xFFFF0000u);
            if (reversed) {
                RectCmd(w, SYSGRAPHIC_LINE_UP, 60, 40, 20, 0);
                RectCmd(w, SYSGRAPHIC_LINE_DOWN, 160, 40, 120, 0);
            } else {
                RectCmd(w, SYSGRAPHIC_LINE_UP, 20, 0, 60, 40);
                RectCmd(w, SYSGRAPHIC_LINE_DOWN, 120, 0, 160, 40);
            }
        });
        // Up: bottom-left to top-right; down: top-left to bottom-right.
        EXPECT_EQ(Pixel(Target(), 30, 30), kBlack) << reversed;
        EXPECT_EQ(Pixel(Target(), 30, 10), kWhite) << reversed;
        EXPECT_EQ(Pixel(Target(), 130, 10), kBlack) << reversed;
        EXPECT_EQ(Pixel(Target(), 130, 30), kWhite) << reversed;
    }
}

TEST_F(DrawingCommands, EllipsesAndRoundedCornersLeaveTheCornersOut) {
    Run([](VisuPaintWriter* w) {
        Attributes(w, 0xFFFF0000u);
        RectCmd(w, SYSGRAPHIC_ELLIPSE, 10, 10, 110, 60);
        // The radius is an attribute of its own and has to be set before the rounded rectangle
        // that uses it.
        VisuPaintBegin(w, TARGETVISU_CMD_SET_CORNER_RADIUS);
        VisuPaintI16(w, 15);
        VisuPaintI16(w, 15);
        VisuPaintEnd(w);
        RectCmd(w, SYSGRAPHIC_ROUND_RECT, 200, 10, 300, 60);
    });
    EXPECT_EQ(Pixel(Target(), 60, 35), kRed);
    // 12,12 is inside the bounding box but outside the ellipse: with centre 60,35 and half axes 50
    // and 25, (48/50)² + (23/25)² is about 1.77, more than 1.
    EXPECT_EQ(Pixel(Target(), 12, 12), kWhite);
    EXPECT_EQ(Pixel(Target(), 108, 58), kWhite);
    EXPECT_EQ(Pixel(Target(), 250, 35), kRed);
    EXPECT_EQ(Pixel(Target(), 250, 10), kBlack);  // a straight edge
    EXPECT_EQ(Pixel(Target(), 201, 11), kWhite);  // a rounded corner
    // Halfway down the left side the fill comes close to the edge, so only the corners are cut and
    // not the whole side.
    EXPECT_EQ(Pixel(Target(), 206, 35), kRed);
}

TEST_F(DrawingCommands, FloatPolygonsAreCutToWholePixels) {
    Run([](VisuPaintWriter* w) {
        Attributes(w, 0xFFFF0000u);
        VisuPaintBegin(w, TARGETVISU_CMD_DRAW_POLYGON_F);
        VisuPaintU16(w, SYSGRAPHIC_POLYGON);
        // The count precedes the points, as in the integer polygon command. Each 10.9 becomes 10
        // and each 40.9 becomes 40, so the outline passes through 10,10; rounding would put it at
        // 11 and leave that pixel white.
        VisuPaintU16(w, 4);
        VisuPaintPointF(w, 10.9f, 10.9f);
        VisuPaintPointF(w, 40.9f, 10.9f);
        VisuPaintPointF(w, 40.9f, 40.9f);
        VisuPaintPointF(w, 10.9f, 40.9f);
        VisuPaintEnd(w);
    });
    EXPECT_EQ(Pixel(Target(), 10, 10), kBlack);
    EXPECT_EQ(Pixel(Target(), 9, 10), kWhite);
    EXPECT_EQ(Pixel(Target(), 11, 11), kRed);
    EXPECT_EQ(Pixel(Target(), 25, 40), kBlack);
    EXPECT_EQ(Pixel(Target(), 25, 42), kWhite);
}

TEST_F(DrawingCommands, ShapesAtTheTextCursorAdvanceIt) {
    // The cursor is placed directly in the instance data. LineStartX has no effect on the first
    // buffer and matters only for flag 4 in the second.
    data_.TextCursorX = 100;
    data_.TextCursorY = 50;
    data_.LineStartX = 20;
    Run([](VisuPaintWriter* w) {
        Attributes(w, 0xFFFF0000u);
        for (int i = 0; i < 3; ++i) {
            VisuPaintBegin(w, TARGETVISU_CMD_DRAW_PRIMITIVE_AT_TEXT_CURSOR);
            VisuPaintU16(w, SYSGRAPHIC_RECT);
            VisuPaintI16(w, 8);   // width
            VisuPaintI16(w, 10);  // height
            VisuPaintI16(w, 0);
            VisuPaintI16(w, 0);
            // Flag 1 moves the cursor right by the width after each shape: 100 + 3 * 8 = 124, with
            // y unchanged. The third shape starts at 116, which is why 122,55 is filled and 126,55
            // is not.
            VisuPaintU32(w, 0x1);
            VisuPaintEnd(w);
        }
    });
    EXPECT_EQ(data_.TextCursorX, 124);
    EXPECT_EQ(data_.TextCursorY, 50);
    EXPECT_EQ(Pixel(Target(), 100, 50), kBlack);
    EXPECT_EQ(Pixel(Target(), 122, 55), kRed);
    EXPECT_EQ(Pixel(Target(), 126, 55), kWhite);
    // Flag 4 spans from the line start to the cursor; flag 2 moves down.
    Clear();
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_DRAW_PRIMITIVE_AT_TEXT_CURSOR);
        VisuPaintU16(w, SYSGRAPHIC_RECT);
        VisuPaintI16(w, 8);
        VisuPaintI16(w, 10);
        VisuPaintI16(w, 0);
        VisuPaintI16(w, 0);
        // The shape runs from LineStartX 20 to the cursor at 124 rather than over its own width of
        // 8. Flag 2 then adds the height, 50 + 10 = 60, and x stays at 124 because flag 1 is not
        // set.
        VisuPaintU32(w, 0x4 | 0x2);
        VisuPaintEnd(w);
    });
    EXPECT_EQ(data_.TextCursorX, 124);
    EXPECT_EQ(data_.TextCursorY, 60);
    // Red here also shows that the fill of the earlier buffer is still selected, since this buffer
    // sets no attributes.
    EXPECT_EQ(Pixel(Target(), 22, 55), kRed);
    EXPECT_EQ(Pixel(Target(), 122, 55), kRed);
}

TEST_F(DrawingCommands, AGradientIsUsedByTheNextShapeOnly) {
    Run([](VisuPaintWriter* w) {
        Attributes(w, 0xFFFF0000u);
        GradientCmd(w);
    });
    // Nothing was drawn after the gradient was set, so it is still pending when the buffer ends
    // and waits for a shape in a later one.
    EXPECT_EQ(data_.GradientPending, 1u);
    EXPECT_EQ(data_.Gradient.colour1, 0xFFFF0000u);  // alpha forced
    EXPECT_EQ(data_.Gradient.angle, 90u);
    EXPECT_EQ(data_.Gradient.useColour3, 0u);
    // A polyline does not fill, but takes the gradient with it.
    Run([](VisuPaintWriter* w) { PolygonCmd(w, SYSGRAPHIC_POLYLINE, 2, {{0, 0}, {5, 5}}); });
    EXPECT_EQ(data_.GradientPending, 0u);
    Run([](VisuPaintWriter* w) {
        GradientCmd(w);
        RectCmd(w, SYSGRAPHIC_RECT, 200, 200, 300, 300);
    });
    EXPECT_EQ(data_.GradientPending, 0u);
    // No fill is set in this buffer, so red can only come from the solid brush selected at the
    // start of the test, which the gradient covered for one shape without replacing it.
    Run([](VisuPaintWriter* w) { RectCmd(w, SYSGRAPHIC_RECT, 400, 200, 500, 300); });
    EXPECT_EQ(Pixel(Target(), 450, 250), kRed);  // the plain brush again
}

TEST_F(DrawingCommands, GradientColoursFollowTheAlphaRule) {
    struct Case {
        RTS_UI32 keepAlpha;
        RTS_UI32 style;
        RTS_UI32 colour;
        RTS_UI32 stored;
    };
    const Case cases[] = {
        {0, 0, 0x12345678u, 0xFF345678u},  // forced opaque
        {1, 0, 0x12345678u, 0x12345678u},  // client feature 2: kept
        {0, 1, 0xFF345678u, 0x00345678u},  // style 1: cleared
        {1, 1, 0xFF345678u, 0x00345678u},
    };
    // No shape is drawn in the loop, so the gradient stays pending and each pass simply overwrites
    // the one before it.
    for (const Case& c : cases) {
        data_.KeepColourAlpha = c.keepAlpha;
        Run([&](VisuPaintWriter* w) {
            VisuPaintBegin(w, TARGETVISU_CMD_SET_GRADIENT_FILL);
            // Every field is a full 32-bit word. The three colours are equal, so one expected
            // value serves for all of them, while 45, 10, 20 and 99 differ from each other so that
            // fields read in the wrong order show up.
            for (RTS_UI32 word : {c.style, c.colour, c.colour, 45u, 10u, 20u, 1u, 1u, 99u, c.colour}) VisuPaintU32(w, word);
            VisuPaintEnd(w);
        });
        const SysGraphicGradient& g = data_.Gradient;
        EXPECT_EQ(g.colour1, c.stored) << c.keepAlpha << " " << c.style;
        EXPECT_EQ(g.colour2, c.stored);
        EXPECT_EQ(g.colour3, c.stored);
        EXPECT_EQ(g.angle, 45u);
        EXPECT_EQ(g.centreX, 10u);
        EXPECT_EQ(g.centreY, 20u);
        EXPECT_EQ(g.kind, 1u);
        EXPECT_EQ(g.reserved, 99u);
        EXPECT_EQ(data_.GradientPending, 1u);
    }
}

TEST_F(DrawingCommands, PolygonsOfAnyCountWithinTheirCommandAreDrawn) {
    // 11 points: past the record's own room.
    std::vector<SysGraphicPoint> points;
    // Ten points lie on the line y = 100, and only the eleventh, at 100,200, gives the polygon an
    // area. If it were dropped, nothing would be filled.
    for (int i = 0; i < 10; ++i) points.push_back({static_cast<RTS_I16>(100 + i * 10), 100});
    points.push_back({100, 200});
    Run([&](VisuPaintWriter* w) {
        Attributes(w, 0xFFFF0000u);
        PolygonCmd(w, SYSGRAPHIC_POLYGON, 11, points);
    });
    // The slanted side runs from 190,100 to 100,200. At y = 120 it is at x = 172, so 110 is
    // inside; at y = 190 it is at x = 109, so 180 is outside.
    EXPECT_EQ(Pixel(Target(), 110, 120), kRed);
    EXPECT_EQ(Pixel(Target(), 180, 190), kWhite);
}

TEST_F(DrawingCommands, PolygonCountsBeyondTheCommandOrTheLayerAreRefusedAndLoggedOnce) {
    Run([](VisuPaintWriter* w) {
        Attributes(w, 0xFFFF0000u);
        PolygonCmd(w, SYSGRAPHIC_POLYGON, 4, {{10, 10}, {50, 10}, {50, 50}});  // one point short
        PolygonCmd(w, SYSGRAPHIC_POLYGON, 40000, {{10, 10}, {50, 10}, {50, 50}, {10, 50}});
    });
    // A refused polygon must leave no trace: neither a filled inside at 30,30 nor an outline drawn
    // from the points that were present, which would blacken 10,10.
    EXPECT_EQ(Pixel(Target(), 30, 30), kWhite);
    EXPECT_EQ(Pixel(Target(), 10, 10), kWhite);
    // Logged at most once for the life of the process.
    EXPECT_LE(LogLines("Polygon of").size(), 1u);
}

// The face is sent with its length, which is narrowed to 16 bits, so it must not exceed 65535
// characters.
void SetFont(VisuPaintWriter* w, RTS_UI32 colour, RTS_UI16 size, const std::string& face) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_FONT);
    VisuPaintColor(w, colour);
    VisuPaintU32(w, 0);
    VisuPaintU16(w, size);
    VisuPaintStringN(w, face.data(), static_cast<uint16_t>(face.size()));
    VisuPaintEnd(w);
}

TEST_F(DrawingCommands, TheFontCacheMakesEachFontOnceAndReplacesInTurn) {
    // The count is taken first so that the test does not depend on how many fonts the cache
    // already holds; the first new font then lands at index before.
    const RTS_I32 before = data_.FontCache.Count;
    Run([&](VisuPaintWriter* w) {
        SetFont(w, 0xFF000000u, 14, "DejaVu Sans");
        SetFont(w, 0xFF000000u, 14, "dejavu sans");  // the face without regard to case
        SetFont(w, 0x00000000u, 14, "DejaVu Sans");  // alpha forced: the same colour
    });
    EXPECT_EQ(data_.FontCache.Count, before + 1);
    SysGraphicFont selected = RTS_INVALID_HANDLE;
    SysGraphicGetFontHandle(Target(), &selected);
    EXPECT_EQ(selected, data_.FontCache.Entries[before].Font);
    // Colour is part of the key, so the same face and size in blue needs an entry of its own.
    Run([&](VisuPaintWriter* w) { SetFont(w, 0xFF0000FFu, 14, "DejaVu Sans"); });  // another colour
    EXPECT_EQ(data_.FontCache.Count, before + 2);

    // Fill the cache; the 21st font takes entry 1, the 22nd entry 2.
    Run([&](VisuPaintWriter* w) {
        // Sizes of 20 + i differ from each other and from the 14 used above, so each command adds
        // one entry and the cache ends exactly full.
        for (RTS_I32 i = data_.FontCache.Count; i < TARGETVISU_FONT_CACHE_SIZE; ++i) {
            SetFont(w, 0xFF000000u, static_cast<RTS_UI16>(20 + i), "DejaVu Sans");
        }
    });
    ASSERT_EQ(data_.FontCache.Count, TARGETVISU_FONT_CACHE_SIZE);
    // Replacement begins at entry 1, so the handle in entry 0 is remembered to show that it is
    // left alone.
    const SysGraphicFont entry0 = data_.FontCache.Entries[0].Font;
    // Entry 1's font is selected in the background buffer when the cache replaces it.
    ASSERT_EQ(SysGraphicSetFont(client_.hBackground, data_.FontCache.Entries[1].Font, 0xFF000000u, nullptr), ERR_OK);
    // Size 60 matches no cached font, so with the cache full this must replace an entry rather
    // than find one.
    Run([&](VisuPaintWriter* w) { SetFont(w, 0xFF000000u, 60, "DejaVu Sans"); });
    EXPECT_EQ(data_.FontCache.Entries[1].Height, 60);
    EXPECT_EQ(data_.FontCache.Entries[0].Font, entry0);
    // It keeps drawing there (the sanitizer build sees a freed font).
    SysGraphicDrawText(client_.hBackground, SysGraphicRect{0, 0, 200, 100}, "Still drawn", 0);
    // One pixel that is not white is enough. The glyph shapes are not compared, only that the
    // replaced font still produces output.
    bool ink = false;
    for (int y = 0; y < 100 && !ink; ++y) {
        for (int x = 0; x < 200 && !ink; ++x) ink = Pixel(client_.hBackground, x, y) != kWhite;
    }
    EXPECT_TRUE(ink);
    // A face of 30 characters is stored cut, so it is never found again.
    const std::string longFace(30, 'F');
    Run([&](VisuPaintWriter* w) { SetFont(w, 0xFF000000u, 14, longFace); });
    // The handle is kept before the second request. The stored face has 29 characters and the
    // requested one 30, so the comparison fails and the same request makes another font, in entry
    // 3, instead of returning entry 2.
    const SysGraphicFont first = data_.FontCache.Entries[2].Font;
    EXPECT_EQ(strlen(data_.FontCache.Entries[2].Face), 29u);
    Run([&](VisuPaintWriter* w) { SetFont(w, 0xFF000000u, 14, longFace); });
    EXPECT_NE(data_.FontCache.Entries[3].Font, first);
    EXPECT_EQ(strlen(data_.FontCache.Entries[3].Face), 29u);
}

}  // namespace
}  // namespace targetvisutest

namespace targetvisutest {
namespace {

// The two rectangles together give the four corners in clockwise order, starting at 10,10. What
// follows depends on the style: 1 and 3 carry a depth and one colour, the others three colours and
// no depth, so the depth argument is ignored for those.
void ButtonFrame(VisuPaintWriter* w, RTS_UI8 pressed, RTS_UI8 style, RTS_I16 depth, RTS_UI32 colour) {
    VisuPaintBegin(w, TARGETVISU_CMD_DRAW_BUTTON_FRAME);
    VisuPaintRect(w, 10, 10, 61, 10);
    VisuPaintRect(w, 61, 41, 10, 41);
    VisuPaintU8(w, pressed);
    VisuPaintU8(w, style);
    if (style == 1 || style == 3) {
        VisuPaintI16(w, depth);
        VisuPaintColor(w, colour);
    } else {
        VisuPaintColor(w, colour);
        VisuPaintColor(w, 0xFFFFFFFFu);  // highlight
        VisuPaintColor(w, 0xFF404040u);  // shadow
    }
    VisuPaintEnd(w);
}

using ButtonFrames = DrawingCommands;

TEST_F(ButtonFrames, AShadedBevelHasTheLightAndDarkShadesOfItsColour) {
    Run([](VisuPaintWriter* w) { ButtonFrame(w, 0, 1, 3, 0xFF808080u); });
    // Frame 10,10 .. 60,40: rings from the outside in, light at top and left, dark at bottom and right.
    const int grey[] = {192, 170, 149};
    // The outermost ring is furthest from the fill of 128, and each ring further in comes closer
    // to it: light falls from 192 to 149, dark rises from 42 to 98.
    const int darkGrey[] = {42, 70, 98};
    // Columns and rows through the middle of the sides, x = 30 and y = 25, are probed so that the
    // corners, where light and dark rings meet, play no part.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Pixel(Target(), 30, 10 + i), Rgb(grey[i], grey[i], grey[i])) << i;
        EXPECT_EQ(Pixel(Target(), 10 + i, 25), Rgb(grey[i], grey[i], grey[i])) << i;
        EXPECT_EQ(Pixel(Target(), 30, 40 - i), Rgb(darkGrey[i], darkGrey[i], darkGrey[i])) << i;
        EXPECT_EQ(Pixel(Target(), 60 - i, 25), Rgb(darkGrey[i], darkGrey[i], darkGrey[i])) << i;
    }
    EXPECT_EQ(Pixel(Target(), 30, 25), Rgb(128, 128, 128));  // the fill
    // Pressed: no bevel, the outline in the darkest shade.
    Clear();
    Run([](VisuPaintWriter* w) { ButtonFrame(w, 1, 1, 3, 0xFF808080u); });
    EXPECT_EQ(Pixel(Target(), 30, 10), Rgb(42, 42, 42));
    // The row below the outline already has the fill colour, so no second ring was drawn although
    // the depth is still 3.
    EXPECT_EQ(Pixel(Target(), 30, 11), Rgb(128, 128, 128));
    // The context's own fill is back afterwards.
    Run([](VisuPaintWriter* w) {
        FillColor(w, SYSGRAPHIC_BRUSH_SOLID, 0xFFFF0000u);
        // The depth is far more than a frame about 30 pixels high can hold, and the rectangle
        // after it must still be drawn. That rectangle sets no fill, so red at 210,210 shows the
        // brush chosen before the frame is selected again.
        ButtonFrame(w, 0, 1, 200, 0xFF808080u);  // depth 127
        RectCmd(w, SYSGRAPHIC_RECT, 200, 200, 220, 220);
    });
    EXPECT_EQ(Pixel(Target(), 210, 210), kRed);
}

TEST_F(ButtonFrames, AThreeColourBevelAndTheStylesWithoutABrush) {
    Run([](VisuPaintWriter* w) { ButtonFrame(w, 0, 2, 0, 0xFF00FF00u); });
    // The highlight and shadow are the colours sent in the command, 0xFFFFFFFF and 0xFF404040, not
    // shades worked out from the fill as in style 1.
    EXPECT_EQ(Pixel(Target(), 30, 10), Rgb(255, 255, 255));  // highlight
    EXPECT_EQ(Pixel(Target(), 30, 40), Rgb(64, 64, 64));     // shadow
    EXPECT_EQ(Pixel(Target(), 30, 41), kBlack);              // outline
    EXPECT_EQ(Pixel(Target(), 30, 25), Rgb(0, 255, 0));
    // Style 3 without a pending gradient has no brush: nothing is drawn, and it is logged.
    Clear();
    Run([](VisuPaintWriter* w) {
        ButtonFrame(w, 0, 3, 2, 0xFF808080u);
        ButtonFrame(w, 0, 7, 2, 0xFF808080u);  // no such style
    });
    EXPECT_EQ(Pixel(Target(), 10, 10), kWhite);
    EXPECT_EQ(Pixel(Target(), 30, 25), kWhite);
    // Two frames were refused in the buffer, but exactly one entry with this text is expected.
    EXPECT_EQ(LogLines("Could not create pens for drawing button").size(), 1u);
    // With a pending gradient the frame is drawn, and the gradient is used up.
    Run([](VisuPaintWriter* w) {
        GradientCmd(w);
        ButtonFrame(w, 0, 3, 2, 0xFF808080u);
    });
    // The bevel still takes its shades from the grey in the command: 192 is the same outer light
    // shade as in style 1.
    EXPECT_EQ(Pixel(Target(), 30, 10), Rgb(192, 192, 192));
    EXPECT_EQ(data_.GradientPending, 0u);
}

}  // namespace
}  // namespace targetvisutest
