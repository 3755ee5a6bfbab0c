// The pixels each operation covers, read back from 64 x 64 off-screen contexts, exactly where
// they are fixed: clearing, copies, rectangles and their setting variants, lines and
// polylines, clipping, colours.
#include "SysGraphicTestSupport.h"

#include <cstring>
#include <functional>

namespace {

using namespace graphictest;
using pal::draw::Rect;

class Coverage : public GraphicTest {};

// The pixels of a line from a to b, both ends included, as one-pixel rectangles.
std::vector<Rect> Diagonal(int x0, int y0, int x1, int y1) {
    std::vector<Rect> pixels;
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int k = 0; k <= steps; ++k) {
        const int x = x0 + (x1 - x0) * k / steps;
        const int y = y0 + (y1 - y0) * k / steps;
        pixels.push_back(Rect{x, y, x + 1, y + 1});
    }
    return pixels;
}

// The frame of a rectangle from (left, top) to (right, bottom), both included.
std::vector<Rect> Frame(int left, int top, int right, int bottom) {
    return {Rect{left, top, right + 1, top + 1}, Rect{left, bottom, right + 1, bottom + 1},
            Rect{left, top, left + 1, bottom + 1}, Rect{right, top, right + 1, bottom + 1}};
}

TEST_F(Coverage, EachOperationCoversExactlyItsPixels) {
    struct Case {
        const char* name;
        std::function<void(Coverage&, SysGraphicDeviceContext)> draw;
        std::vector<Rect> pixels;
        Color color;
    };
    const Case cases[] = {
        {"clear (0, 0, 10, 10) fills columns and rows 0-9",
         [](Coverage&, SysGraphicDeviceContext dc) {
             SysGraphicSetBackgroundColor(dc, kRed);
             SysGraphicClearRectangle(dc, SysGraphicRect{0, 0, 10, 10});
         },
         {Rect{0, 0, 10, 10}}, kRed},
        {"the background colour goes to the platform unconverted",
         [](Coverage&, SysGraphicDeviceContext dc) {
             SysGraphicSetBackgroundColor(dc, 0x00FF0000);  // blue as the platform reads it
             SysGraphicClearRectangle(dc, SysGraphicRect{3, 4, 5, 6});
         },
         {Rect{3, 4, 5, 6}}, kBlue},
        {"rectangle (10, 10, 20, 20): an 11 x 11 outline",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
             SysGraphicDrawRect(dc, SysGraphicRect{10, 10, 20, 20}, SYSGRAPHIC_RECT);
         },
         Frame(10, 10, 20, 20), kRed},
        {"rectangle filled with the null pen: 11 x 11",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_NULL, 0);
             t.UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed);
             SysGraphicDrawRect(dc, SysGraphicRect{10, 10, 20, 20}, SYSGRAPHIC_RECT);
         },
         {Rect{10, 10, 21, 21}}, kRed},
        {"outline and interior of one colour cover the whole rectangle",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
             t.UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed);
             SysGraphicDrawRect(dc, SysGraphicRect{2, 3, 7, 5}, SYSGRAPHIC_RECT);
         },
         {Rect{2, 3, 8, 6}}, kRed},
        {"line up (0, 0, 10, 10) paints both (0, 10) and (10, 0)",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
             SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 10, 10}, SYSGRAPHIC_LINE_UP);
         },
         Diagonal(0, 10, 10, 0), kRed},
        {"line down (5, 5, 25, 25) paints both ends",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
             SysGraphicDrawRect(dc, SysGraphicRect{5, 5, 25, 25}, SYSGRAPHIC_LINE_DOWN);
         },
         Diagonal(5, 5, 25, 25), kRed},
        {"kind 5 draws nothing",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
             EXPECT_EQ(SysGraphicDrawRect(dc, SysGraphicRect{5, 5, 25, 25}, 5), ERR_OK);
         },
         {}, kRed},
        {"a polyline leaves out its last pixel",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
             const SysGraphicPoint points[] = {{5, 5}, {20, 5}, {20, 15}};
             SysGraphicDrawPolygon(dc, 3, points, SYSGRAPHIC_POLYLINE);
         },
         {Rect{5, 5, 20, 6}, Rect{20, 5, 21, 15}}, kRed},
        {"a polyline running left and up leaves out its last pixel too",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
             const SysGraphicPoint points[] = {{30, 30}, {10, 30}, {10, 20}};
             SysGraphicDrawPolygon(dc, 3, points, SYSGRAPHIC_POLYLINE);
         },
         {Rect{11, 30, 31, 31}, Rect{10, 21, 11, 31}}, kRed},
        {"lines reaching beyond the surface are cut at its edge",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbRed);
             const SysGraphicPoint points[] = {{-30000, 40}, {30000, 40}};
             SysGraphicDrawPolygon(dc, 2, points, SYSGRAPHIC_POLYLINE);
         },
         {Rect{0, 40, 64, 41}}, kRed},
        {"clip (0, 0, 50, 50) lets drawing reach pixels 0-49",
         [](Coverage&, SysGraphicDeviceContext dc) {
             const SysGraphicRect clip{0, 0, 50, 50};
             SysGraphicSetClipRectangle(dc, &clip);
             SysGraphicSetBackgroundColor(dc, kRed);
             SysGraphicClearRectangle(dc, SysGraphicRect{0, 0, 64, 64});
         },
         {Rect{0, 0, 50, 50}}, kRed},
        {"a null clip makes everything drawable again",
         [](Coverage&, SysGraphicDeviceContext dc) {
             const SysGraphicRect clip{0, 0, 5, 5};
             SysGraphicSetClipRectangle(dc, &clip);
             SysGraphicSetClipRectangle(dc, nullptr);
             SysGraphicSetBackgroundColor(dc, kRed);
             SysGraphicClearRectangle(dc, SysGraphicRect{0, 0, 64, 64});
         },
         {Rect{0, 0, 64, 64}}, kRed},
        {"clip union and difference",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             SysGraphicRemoveClipRectangle(dc, SysGraphicRect{0, 0, 64, 64});  // no region: stays none
             SysGraphicAddClipRectangle(dc, SysGraphicRect{0, 0, 10, 10});      // no region: this one alone
             SysGraphicAddClipRectangle(dc, SysGraphicRect{20, 0, 30, 10});
             SysGraphicRemoveClipRectangle(dc, SysGraphicRect{0, 0, 5, 10});
             t.UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed);
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_NULL, 0);
             SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 63, 63}, SYSGRAPHIC_RECT);
         },
         {Rect{5, 0, 10, 10}, Rect{20, 0, 30, 10}}, kRed},
        {"pen colour 0x80FF8000 is red 0xFF, green 0x80, blue 0x00",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, 0x80FF8000);
             SysGraphicDrawRect(dc, SysGraphicRect{1, 1, 8, 1}, SYSGRAPHIC_LINE_DOWN);
         },
         {Rect{1, 1, 9, 2}}, Rgb(0xFF, 0x80, 0x00)},
        {"brush colour 0xFF0000FF is blue",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             t.UsePen(dc, 1, SYSGRAPHIC_PEN_NULL, 0);
             t.UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbBlue);
             SysGraphicDrawRect(dc, SysGraphicRect{1, 1, 3, 3}, SYSGRAPHIC_RECT);
         },
         {Rect{1, 1, 4, 4}}, kBlue},
        {"block copy (5, 5, 15, 25) lands in place",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             SysGraphicDeviceContext source = t.Context();
             SysGraphicSetBackgroundColor(source, kRed);
             SysGraphicClearRectangle(source, SysGraphicRect{0, 0, 64, 64});
             SysGraphicBitBlt(dc, source, SysGraphicRect{5, 5, 15, 25});
         },
         {Rect{5, 5, 15, 25}}, kRed},
        {"block copy under a transformation scaling by 2 lands on (10, 10)-(30, 50)",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             SysGraphicDeviceContext source = t.Context();
             SysGraphicSetBackgroundColor(source, kRed);
             SysGraphicClearRectangle(source, SysGraphicRect{5, 5, 15, 25});
             SysGraphicTransformation scale = SysGraphicCreateTransformation(nullptr);
             SysGraphicTransformationScale(scale, 2, 2);
             SysGraphicSetActiveTransformation(dc, scale);
             SysGraphicBitBlt(dc, source, SysGraphicRect{5, 5, 15, 25});
             SysGraphicFreeTransformation(scale);
         },
         {Rect{10, 10, 30, 50}}, kRed},
        {"stretched copy of a 2 x 2 area onto 8 x 4",
         [](Coverage& t, SysGraphicDeviceContext dc) {
             SysGraphicDeviceContext source = t.Context();
             SysGraphicSetBackgroundColor(source, kRed);
             SysGraphicClearRectangle(source, SysGraphicRect{0, 0, 2, 2});
             SysGraphicStretchBlt(dc, SysGraphicRect{40, 40, 48, 44}, source, SysGraphicRect{0, 0, 2, 2});
         },
         {Rect{40, 40, 48, 44}}, kRed},
        {"a copy within one context",
         [](Coverage&, SysGraphicDeviceContext dc) {
             SysGraphicSetBackgroundColor(dc, kRed);
             SysGraphicClearRectangle(dc, SysGraphicRect{0, 0, 4, 4});
             SysGraphicStretchBlt(dc, SysGraphicRect{2, 2, 10, 10}, dc, SysGraphicRect{0, 0, 4, 4});
         },
         {Rect{0, 0, 4, 4}, Rect{2, 2, 10, 10}}, kRed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SysGraphicDeviceContext dc = Context();
        c.draw(*this, dc);
        EXPECT_TRUE(Covers(dc, c.pixels, c.color));
    }
}

// The two draw-rectangle settings, read at the first rectangle of a run.
TEST_F(Coverage, RectangleSettingsDecideWhetherRightAndBottomAreDrawn) {
    struct Case {
        const char* config;
        RTS_UI32 penStyle;
        bool inclusive;
    };
    const Case cases[] = {
        {"", SYSGRAPHIC_PEN_SOLID, true},
        {"", SYSGRAPHIC_PEN_NULL, true},
        {"WinCE.UseOldDrawRectMethod=0\n", SYSGRAPHIC_PEN_SOLID, false},
        {"WinCE.UseOldDrawRectMethod=0\n", SYSGRAPHIC_PEN_NULL, false},
        {"WinCE.UseOldDrawRectMethodCE5=1\n", SYSGRAPHIC_PEN_NULL, false},
        {"WinCE.UseOldDrawRectMethodCE5=1\n", SYSGRAPHIC_PEN_SOLID, true},
        {"WinCE.UseOldDrawRectMethod=0\nWinCE.UseOldDrawRectMethodCE5=1\n", SYSGRAPHIC_PEN_SOLID, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + (c.penStyle == SYSGRAPHIC_PEN_NULL ? " null pen" : " solid pen"));
        Restart(c.config);
        SysGraphicDeviceContext dc = Context();
        UsePen(dc, 1, c.penStyle, kArgbRed);
        UseBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed);
        SysGraphicDrawRect(dc, SysGraphicRect{10, 10, 20, 20}, SYSGRAPHIC_RECT);
        const int end = c.inclusive ? 21 : 20;
        EXPECT_TRUE(Covers(dc, {Rect{10, 10, end, end}}, kRed));
    }
}

TEST_F(Coverage, ContextsOfAWindowTakeItsSizeAndGiveItsSurfaceBack) {
    RTS_HANDLE window = windows_.Add(Rect{10, 20, 810, 620}, 800, 600);
    SysGraphicDeviceContext offScreen = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicCreateCompatibleDeviceContext(window, &offScreen), ERR_OK);
    EXPECT_EQ(pal::draw::SizeOf(OsDc(offScreen)).width, 800);
    EXPECT_EQ(pal::draw::SizeOf(OsDc(offScreen)).height, 600);
    EXPECT_EQ(pal::draw::FormatOf(OsDc(offScreen)), pal::draw::Format::kRgb24);
    EXPECT_EQ(windows_.Get(window).released, windows_.Get(window).acquired);
    EXPECT_EQ(windows_.Get(window).releasedDrawn, 0);

    // A window context draws into the window's surface and hands it back drawn.
    SysGraphicDeviceContext onWindow = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicGetDeviceContext(window, &onWindow), ERR_OK);
    SysGraphicSetBackgroundColor(onWindow, kRed);
    SysGraphicClearRectangle(onWindow, SysGraphicRect{0, 0, 800, 600});
    SysGraphicBitBlt(onWindow, offScreen, SysGraphicRect{0, 0, 10, 10});
    EXPECT_EQ(SysGraphicReleaseDeviceContext(window, onWindow), ERR_OK);
    EXPECT_EQ(windows_.Get(window).releasedDrawn, 1);
    EXPECT_EQ(windows_.Get(window).released, windows_.Get(window).acquired);

    // The window layer's painting: its window's device context wrapped for one copy of the
    // back buffer; ending the device context shows what was copied.
    pal::draw::Dc* paint = pal::draw::GetWindowDc(window);
    ASSERT_NE(paint, nullptr);
    SysGraphicDeviceContext paintContext = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicGetDeviceContextForWindowDeviceContext(window, paint, &paintContext), ERR_OK);
    SysGraphicSetBackgroundColor(offScreen, kBlue);
    SysGraphicClearRectangle(offScreen, SysGraphicRect{0, 0, 800, 600});
    SysGraphicBitBlt(paintContext, offScreen, SysGraphicRect{0, 0, 800, 600});
    EXPECT_EQ(SysGraphicReleaseDeviceContextForWindowDeviceContext(window, paintContext), ERR_OK);
    EXPECT_EQ(windows_.Get(window).releasedDrawn, 1);  // not yet shown
    pal::draw::DeleteDc(paint);
    EXPECT_EQ(windows_.Get(window).releasedDrawn, 2);
    cairo_surface_t* shown = windows_.Get(window).surface;
    cairo_surface_flush(shown);
    uint32_t pixel = 0;
    memcpy(&pixel, cairo_image_surface_get_data(shown) + 599 * cairo_image_surface_get_stride(shown) + 799 * 4, 4);
    EXPECT_EQ(pixel & 0xFFFFFF, 0x0000FFu);  // blue, as the surface stores it

    // A wrapped device context stays with its caller, usable after the wrapper is gone.
    pal::draw::Dc* own = pal::draw::CreateMemoryDc(4, 4, pal::draw::Format::kRgb24);
    SysGraphicDeviceContext wrapped = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicGetDeviceContextForWindowDeviceContext(window, own, &wrapped), ERR_OK);
    SysGraphicSetBackgroundColor(wrapped, kRed);
    SysGraphicClearRectangle(wrapped, SysGraphicRect{0, 0, 2, 2});
    EXPECT_EQ(SysGraphicReleaseDeviceContextForWindowDeviceContext(window, wrapped), ERR_OK);
    EXPECT_EQ(pal::draw::GetPixel(own, 1, 1), kRed);
    pal::draw::FillBackground(own, Rect{0, 0, 4, 4});
    pal::draw::DeleteDc(own);

    // A window without a surface: a context on which drawing has no effect.
    SysGraphicDeviceContext nowhere = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicGetDeviceContext(reinterpret_cast<RTS_HANDLE>(0x7777), &nowhere), ERR_OK);
    EXPECT_EQ(SysGraphicDrawRect(nowhere, SysGraphicRect{0, 0, 5, 5}, SYSGRAPHIC_ELLIPSE), ERR_OK);
    EXPECT_EQ(SysGraphicDrawText(nowhere, SysGraphicRect{0, 0, 50, 20}, "text", 0), ERR_OK);
    EXPECT_EQ(SysGraphicReleaseDeviceContext(reinterpret_cast<RTS_HANDLE>(0x7777), nowhere), ERR_OK);
    EXPECT_EQ(SysGraphicDeleteDeviceContext(window, offScreen), ERR_OK);

    // A surface that cannot be made.
    SysGraphicDeviceContext none = nullptr;
    EXPECT_EQ(SysGraphicCreateCompatibleDeviceContextWithCustomSize(window, -1, 10, &none), ERR_NO_MEMORY);
    EXPECT_EQ(none, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysGraphicCreateCompatibleDeviceContext(reinterpret_cast<RTS_HANDLE>(0x7777), &none), ERR_PARAMETER);
}

}  // namespace
