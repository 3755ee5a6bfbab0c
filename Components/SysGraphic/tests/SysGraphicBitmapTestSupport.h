// What the bitmap tests share: image files written into the test's program directory, loads
// by name into bitmaps that are freed when the test ends, and the bitmaps' pixels.
#pragma once

#include "ImageFixtures.h"
#include "SysGraphicTestSupport.h"

#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace graphictest {

class Bitmaps : public GraphicTest {
protected:
    void SetUp() override {
        GraphicTest::SetUp();
        dc_ = Context(100, 100);
    }
    void TearDown() override {
        for (SysGraphicBitmap bitmap : bitmaps_) EXPECT_EQ(SysGraphicFreeBitmap(dc_, bitmap), ERR_OK);
        bitmaps_.clear();
        GraphicTest::TearDown();
    }

    // A file in the program directory, where names without a directory are found.
    void Write(const std::string& name, const std::string& bytes) { images::WriteFile(dir_.file(name), bytes); }

    // Loads the file into *pBitmap (freed when the test ends).
    RTS_RESULT Load(const char* name, SysGraphicBitmap* pBitmap) {
        const RTS_RESULT result = SysGraphicCreateBitmap(dc_, name, 0, 0, pBitmap);
        if (result == ERR_OK) bitmaps_.push_back(*pBitmap);
        return result;
    }
    // Frees a bitmap before the test ends.
    void Free(SysGraphicBitmap bitmap) {
        std::erase(bitmaps_, bitmap);
        EXPECT_EQ(SysGraphicFreeBitmap(dc_, bitmap), ERR_OK);
    }

    static pal::draw::Bitmap* PalOf(SysGraphicBitmap bitmap) { return sysgraphic::BitmapOf(bitmap)->pBitmap; }
    // The surface's pixel: 0xAARRGGBB premultiplied, or 0xFFRRGGBB for opaque bitmaps.
    static uint32_t Raw(SysGraphicBitmap bitmap, int x, int y) {
        cairo_surface_t* surface = pal::draw::SurfaceOf(PalOf(bitmap));
        cairo_surface_flush(surface);
        const unsigned char* row = cairo_image_surface_get_data(surface) +
                                   static_cast<size_t>(y) * static_cast<size_t>(cairo_image_surface_get_stride(surface));
        uint32_t pixel;
        memcpy(&pixel, row + 4 * static_cast<size_t>(x), sizeof(pixel));
        return pixel;
    }
    static std::vector<uint32_t> Pixels(SysGraphicBitmap bitmap) {
        const pal::draw::Size size = pal::draw::SizeOf(PalOf(bitmap));
        std::vector<uint32_t> pixels;
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) pixels.push_back(Raw(bitmap, x, y));
        }
        return pixels;
    }
    // Colours (0x??RRGGBB) whose channels differ by at most the tolerance.
    static bool Near(uint32_t a, uint32_t b, int tolerance) {
        for (int shift = 0; shift < 24; shift += 8) {
            if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) {
                return false;
            }
        }
        return true;
    }

    SysGraphicDeviceContext dc_ = RTS_INVALID_HANDLE;
    std::vector<SysGraphicBitmap> bitmaps_;
};

}  // namespace graphictest
