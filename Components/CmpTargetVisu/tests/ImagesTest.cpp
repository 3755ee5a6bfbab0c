// DrawBitmap on a headless instance: names the bitmap pool does not know are used as paths,
// the flags choose the drawing mode, and the image cache keeps a decoded image per path,
// colour-key bit and colour, with a full cache drawing and freeing the image all the same.
#include "TargetVisuPaintSupport.h"

#include "CmpBitmapPoolItf.h"
#include "ComponentRecords.h"

#include <cstring>

namespace targetvisutest {
namespace {

// A 24-bit BMP of one colour (0x00RRGGBB), rows bottom-up and padded to 4 bytes.
std::string SolidBmp(int width, int height, uint32_t rgb) {
    const int rowSize = (width * 3 + 3) / 4 * 4;
    const uint32_t imageSize = static_cast<uint32_t>(rowSize * height);
    std::string bytes(54 + imageSize, '\0');
    auto put = [&](size_t at, uint32_t value, int n) {
        for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put(2, static_cast<uint32_t>(bytes.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(width), 4);
    put(22, static_cast<uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, imageSize, 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) put(54 + y * rowSize + x * 3, rgb, 3);
    }
    return bytes;
}

void DrawBitmapCommand(VisuPaintWriter* w, const std::string& name, SysGraphicRect r, RTS_UI32 flags, RTS_UI32 colour) {
    VisuPaintBegin(w, TARGETVISU_CMD_DRAW_BITMAP);
    VisuPaintStringN(w, name.c_str(), static_cast<uint16_t>(name.size()));
    VisuPaintPoint(w, r.left, r.top);
    VisuPaintPoint(w, 999, -999);  // corners 2 and 4 are not used
    VisuPaintPoint(w, r.right, r.bottom);
    VisuPaintPoint(w, -5, 1234);
    VisuPaintU32(w, flags);
    VisuPaintU32(w, colour);
    VisuPaintEnd(w);
}

class Images : public PaintTest {
public:
    void SetUp() override {
        PaintTest::SetUp();
        ASSERT_TRUE(velmora::test::RunHooks(CmpBitmapPool__Entry, {CH_INIT}));
    }
    void TearDown() override {
        velmora::test::RunHooks(CmpBitmapPool__Entry, {CH_EXIT});
        TargetVisuImageCacheDestroy(data_.ImageCache);
        data_.ImageCache = nullptr;
        PaintTest::TearDown();
    }
};

TEST(ImageMode, FlagsChooseOneModeAndTheColourKey) {
    const std::pair<RTS_UI32, RTS_UI32> cases[] = {{0x0, 0}, {0x1, 1}, {0x3, 1}, {0x2, 2}, {0x6, 2},
                                                   {0x4, 4}, {0x24, 12}, {0x20, 8}, {0x21, 9}};
    for (const auto& [flags, mode] : cases) EXPECT_EQ(TargetVisuImageMode(flags), mode) << flags;
}

TEST_F(Images, AnUnknownPoolNameIsDrawnAsAFileStretchedToTheRectangle) {
    dir_.write("red.bmp", SolidBmp(4, 4, 0xFF0000));
    Execute([](VisuPaintWriter* w) { DrawBitmapCommand(w, "red.bmp", {10, 10, 50, 30}, 0x2, 0); });
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 11, 11), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 48, 28), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 52, 20), pal::draw::Rgb(255, 255, 255));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 30, 32), pal::draw::Rgb(255, 255, 255));

    // Own size (mode 4) from the top-left corner.
    Execute([](VisuPaintWriter* w) { DrawBitmapCommand(w, "red.bmp", {100, 100, 200, 200}, 0x4, 0); });
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 103, 103), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 105, 105), pal::draw::Rgb(255, 255, 255));

    // A missing file: nothing drawn, the failure logged; an empty name still gets its frame.
    Execute([](VisuPaintWriter* w) {
        DrawBitmapCommand(w, "missing.bmp", {300, 300, 320, 320}, 0x2, 0);
        DrawBitmapCommand(w, "", {400, 300, 420, 320}, 0x8, 0);
    });
    EXPECT_EQ(LogLines("Bitmap=<bitmap>missing.bmp</bitmap> not loaded").size(), 1u);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 310, 310), pal::draw::Rgb(255, 255, 255));
    EXPECT_NE(Pixel(client_.hWindowBuffer, 400, 310), pal::draw::Rgb(255, 255, 255));
}

TEST_F(Images, TheCacheKeysByColourKeyAndColourAndAFullCacheStillDraws) {
    dir_.write("blue.bmp", SolidBmp(2, 2, 0x0000FF));
    data_.ImageCache = TargetVisuImageCacheCreate(2);
    ASSERT_NE(data_.ImageCache, nullptr);
    Execute([](VisuPaintWriter* w) {
        DrawBitmapCommand(w, "blue.bmp", {0, 0, 10, 10}, 0x2, 0);
        DrawBitmapCommand(w, "blue.bmp", {0, 0, 10, 10}, 0x2, 0);  // a hit
        DrawBitmapCommand(w, "blue.bmp", {0, 0, 10, 10}, 0x22, 0x00FFFFFF);
    });
    EXPECT_EQ(data_.ImageCache->Count, 2);
    // A third key finds the cache full: drawn, logged, and not kept.
    Execute([](VisuPaintWriter* w) { DrawBitmapCommand(w, "blue.bmp", {20, 20, 30, 30}, 0x22, 0x00FF0000); });
    EXPECT_EQ(data_.ImageCache->Count, 2);
    EXPECT_EQ(LogLines("Could not add bitmap=<bitmap>blue.bmp</bitmap> to Bitmapbuffer").size(), 1u);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 25, 25), pal::draw::Rgb(0, 0, 255));
}

}  // namespace
}  // namespace targetvisutest
