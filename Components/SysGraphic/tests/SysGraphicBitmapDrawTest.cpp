// Drawing bitmaps: where they land (stretched, fitted with alignment, at their own size, through
// the active transformation), colour keys and per-pixel alpha.
#include "SysGraphicBitmapTestSupport.h"

namespace {

using namespace graphictest;
using images::MakePng;
using images::Png;
using pal::draw::Rect;

class DrawBitmaps : public Bitmaps {
protected:
    SysGraphicBitmap Solid(int width, int height, uint32_t rgb) {
        Write("solid.bmp", images::SolidBmp(width, height, rgb));
        SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
        EXPECT_EQ(Load("solid.bmp", &bitmap), ERR_OK);
        return bitmap;
    }
    void Clear() { SysGraphicClearRectangle(dc_, SysGraphicRect{0, 0, 100, 100}); }
};

TEST_F(DrawBitmaps, FlagsPlaceTheBitmap) {
    const struct {
        const char* name;
        int width;
        int height;
        SysGraphicRect rect;
        RTS_UI32 flags;
        Rect lands;
    } cases[] = {
        {"stretched", 10, 10, {5, 5, 25, 15}, 0, {5, 5, 25, 15}},
        {"fitted, top", 200, 100, {0, 0, 100, 100}, 0x001, {0, 0, 100, 50}},
        {"fitted, centred vertically", 200, 100, {0, 0, 100, 100}, 0x001 | 0x400, {0, 25, 100, 75}},
        {"fitted, bottom", 200, 100, {0, 0, 100, 100}, 0x001 | 0x800, {0, 50, 100, 100}},
        {"fitted, centred horizontally", 50, 100, {0, 0, 100, 100}, 0x001 | 0x080, {25, 0, 75, 100}},
        {"fitted, right", 50, 100, {0, 0, 100, 100}, 0x001 | 0x100, {50, 0, 100, 100}},
        {"alignment without fitting does nothing", 50, 100, {0, 0, 100, 100}, 0x080 | 0x800, {0, 0, 100, 100}},
        {"natural size", 64, 32, {10, 10, 0, 0}, 0x004, {10, 10, 74, 42}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        SysGraphicBitmap bitmap = Solid(c.width, c.height, 0xFF0000);
        ASSERT_EQ(SysGraphicDrawBitmap(dc_, bitmap, c.rect, 0, c.flags), ERR_OK);
        EXPECT_TRUE(Covers(dc_, {c.lands}, kRed));
        Free(bitmap);
    }
}

TEST_F(DrawBitmaps, TheActiveTransformationMapsTheRectangle) {
    RTS_RESULT result = ERR_FAILED;
    SysGraphicTransformation t = SysGraphicCreateTransformation(&result);
    ASSERT_EQ(SysGraphicTransformationScale(t, 2, 2), ERR_OK);
    ASSERT_EQ(SysGraphicSetActiveTransformation(dc_, t), ERR_OK);
    SysGraphicBitmap bitmap = Solid(3, 3, 0xFF0000);
    SysGraphicDrawBitmap(dc_, bitmap, SysGraphicRect{5, 5, 15, 10}, 0, 0);
    EXPECT_TRUE(Covers(dc_, {Rect{10, 10, 30, 20}}, kRed));
    SysGraphicSetActiveTransformation(dc_, RTS_INVALID_HANDLE);
    SysGraphicFreeTransformation(t);
}

TEST_F(DrawBitmaps, StretchingRepeatsPixelsWithoutBlending) {
    // 2 x 2: red, blue / blue, red; drawn four times as large.
    Write("check.bmp", images::BmpBytes(images::MakeBmp(2, 2, 24, {0xFF0000, 0x0000FF, 0x0000FF, 0xFF0000})));
    SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
    ASSERT_EQ(Load("check.bmp", &bitmap), ERR_OK);
    SysGraphicDrawBitmap(dc_, bitmap, SysGraphicRect{0, 0, 8, 8}, 0, 0);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(Pixel(dc_, x, y), (x < 4) == (y < 4) ? kRed : kBlue) << x << ", " << y;
        }
    }
}

TEST_F(DrawBitmaps, TheKeyColourIsLeftOut) {
    // Blue is the key: a blue frame around a red centre.
    std::vector<uint32_t> pixels(4 * 4, 0x0000FF);
    pixels[5] = pixels[6] = pixels[9] = pixels[10] = 0xFF0000;
    Write("keyed.bmp", images::BmpBytes(images::MakeBmp(4, 4, 24, pixels)));
    SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
    ASSERT_EQ(Load("keyed.bmp", &bitmap), ERR_OK);

    // Stretched twice: the centre lands on (2, 2)-(6, 6); the frame leaves the white as it was.
    SysGraphicDrawBitmap(dc_, bitmap, SysGraphicRect{0, 0, 8, 8}, 0xFF0000FF, SYSGRAPHIC_BITMAP_COLOR_KEY);
    EXPECT_TRUE(Covers(dc_, {Rect{2, 2, 6, 6}}, kRed));
    // Another key: the blue is drawn, and so is the red.
    Clear();
    SysGraphicDrawBitmap(dc_, bitmap, SysGraphicRect{0, 0, 4, 4}, 0xFF00FF00, SYSGRAPHIC_BITMAP_COLOR_KEY);
    EXPECT_EQ(Pixel(dc_, 0, 0), kBlue);
    EXPECT_EQ(Pixel(dc_, 1, 1), kRed);
    // Without the flag the key is not used.
    Clear();
    SysGraphicDrawBitmap(dc_, bitmap, SysGraphicRect{0, 0, 4, 4}, 0xFF0000FF, 0);
    EXPECT_EQ(Pixel(dc_, 0, 0), kBlue);
}

TEST_F(DrawBitmaps, BitmapsWithAlphaAreComposedByItEvenWithAColourKey) {
    // A 32 x 32 picture: green fading in from left to right, a blue disc opaque inside.
    Png png = MakePng(32, 32, PNG_COLOR_TYPE_RGB_ALPHA, 8, {});
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const int dx = x - 16;
            const int dy = y - 16;
            const bool disc = dx * dx + dy * dy < 64;
            const uint16_t alpha = disc ? 255 : static_cast<uint16_t>(x * 8);
            png.samples.insert(png.samples.end(), {0, static_cast<uint16_t>(disc ? 0 : 200),
                                                   static_cast<uint16_t>(disc ? 255 : 0), alpha});
        }
    }
    Write("fade.png", images::PngBytes(png));
    SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
    ASSERT_EQ(Load("fade.png", &bitmap), ERR_OK);

    // Over a red top half and a white bottom half, at its own size and stretched.
    SysGraphicSetBackgroundColor(dc_, kRed);
    SysGraphicClearRectangle(dc_, SysGraphicRect{0, 0, 64, 32});
    SysGraphicSetBackgroundColor(dc_, kWhite);
    SysGraphicDrawBitmap(dc_, bitmap, SysGraphicRect{0, 16, 0, 0}, 0, SYSGRAPHIC_BITMAP_NATURAL_SIZE);
    SysGraphicDrawBitmap(dc_, bitmap, SysGraphicRect{32, 0, 64, 64}, 0xFF00C800, SYSGRAPHIC_BITMAP_COLOR_KEY);
    // Where alpha is 0 the background stays; where it is 255 the picture replaces it.
    EXPECT_EQ(Pixel(dc_, 0, 20), kRed);
    EXPECT_EQ(Pixel(dc_, 0, 40), kWhite);
    EXPECT_EQ(Pixel(dc_, 16, 32), kBlue);
    EXPECT_TRUE(MatchesGolden(dc_, Rect{0, 0, 64, 64}, "bitmap-alpha-64", 0, 2));
}

}  // namespace
