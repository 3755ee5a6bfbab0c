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

TEST_F(Images, AClippedBitmapOnAFullClipStackLeavesTheApplicationsClipInPlace) {
    dir_.write("red.bmp", SolidBmp(4, 4, 0xFF0000));
    auto clip = [](VisuPaintWriter* w, RTS_I16 right, RTS_I16 bottom) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_CLIP_RECT);
        VisuPaintRect(w, 0, 0, right, bottom);
        VisuPaintEnd(w);
    };
    Run([&](VisuPaintWriter* w) {
        for (int i = 0; i < TARGETVISU_CLIP_STACK_SIZE - 1; ++i) clip(w, kWidth, kHeight);
        clip(w, 49, 49);  // the application's clip fills the stack
        // Its own clip cannot be pushed: the bitmap is drawn inside the application's clip,
        // and the application's clip stays when the bitmap is done.
        DrawBitmapCommand(w, "red.bmp", {10, 10, 30, 30}, 0x12, 0);
        DrawBitmapCommand(w, "red.bmp", {60, 60, 80, 80}, 0x2, 0);
    });
    EXPECT_EQ(data_.ClipStack.Depth, TARGETVISU_CLIP_STACK_SIZE - 1);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 20, 20), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 70, 70), pal::draw::Rgb(255, 255, 255));
    EXPECT_EQ(LogLines("Set Clipping Rectangle failed").size(), 1u);
}

// The print's start pushes the client area and its end pops it: a start that a full stack
// refused, or an end without a start, leaves the application's clips alone.
TEST_F(Images, APrintOnAFullClipStackLeavesTheApplicationsClipInPlace) {
    auto clip = [](VisuPaintWriter* w, RTS_I16 right, RTS_I16 bottom) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_CLIP_RECT);
        VisuPaintRect(w, 0, 0, right, bottom);
        VisuPaintEnd(w);
    };
    auto print = [](VisuPaintWriter* w, RTS_UI16 step) {
        VisuPaintBegin(w, TARGETVISU_CMD_PRINT_CONTROL);
        VisuPaintU16(w, step);
        VisuPaintU16(w, 0);
        VisuPaintEnd(w);
    };
    // Printing draws into the printer's context, which this window stands in for.
    client_.hTargetOverride = client_.hWindowBuffer;
    Run([&](VisuPaintWriter* w) {
        for (int i = 0; i < TARGETVISU_CLIP_STACK_SIZE; ++i) clip(w, kWidth, kHeight);
        print(w, 2);
        print(w, 3);
        print(w, 3);
    });
    EXPECT_EQ(data_.ClipStack.Depth, TARGETVISU_CLIP_STACK_SIZE - 1);
}

// --- images by namespace and id, and the library table ---------------------------------------

void LibraryTableCommand(VisuPaintWriter* w, const std::vector<std::string>& libraries,
                         const std::vector<std::pair<std::vector<uint16_t>, uint16_t>>& entries) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_LIBRARY_TABLE);
    VisuPaintU16(w, static_cast<uint16_t>(libraries.size()));
    for (const std::string& l : libraries) VisuPaintStringN(w, l.c_str(), static_cast<uint16_t>(l.size()));
    VisuPaintU16(w, static_cast<uint16_t>(entries.size()));
    for (const auto& [indices, group] : entries) {
        VisuPaintU16(w, static_cast<uint16_t>(indices.size()));
        for (uint16_t i : indices) VisuPaintU16(w, i);
        VisuPaintU16(w, group);
    }
    VisuPaintEnd(w);
}

void DrawImageCommand(VisuPaintWriter* w, const std::string& ns, const std::string& id, SysGraphicRect r, RTS_UI32 flags,
                      const float* scale = nullptr) {
    VisuPaintBegin(w, TARGETVISU_CMD_DRAW_IMAGE);
    VisuPaintStringN(w, ns.c_str(), static_cast<uint16_t>(ns.size()));
    VisuPaintStringN(w, id.c_str(), static_cast<uint16_t>(id.size()));
    VisuPaintPoint(w, r.left, r.top);
    VisuPaintPoint(w, r.right, r.top);
    VisuPaintPoint(w, r.right, r.bottom);
    VisuPaintPoint(w, r.left, r.bottom);
    VisuPaintU32(w, flags);
    VisuPaintU32(w, 0);
    if (scale != nullptr) {
        VisuPaintF32(w, scale[0]);
        VisuPaintF32(w, scale[1]);
    }
    VisuPaintEnd(w);
}

TEST_F(Images, AClippedImageOnAFullClipStackLeavesTheApplicationsClipInPlace) {
    dir_.write("red.bmp", SolidBmp(4, 4, 0xFF0000));
    Run([&](VisuPaintWriter* w) {
        // The application's clips fill the stack, its last one a small one.
        for (int i = 0; i < TARGETVISU_CLIP_STACK_SIZE; ++i) {
            const bool last = i + 1 == TARGETVISU_CLIP_STACK_SIZE;
            VisuPaintBegin(w, TARGETVISU_CMD_SET_CLIP_RECT);
            VisuPaintRect(w, 0, 0, last ? 49 : kWidth, last ? 49 : kHeight);
            VisuPaintEnd(w);
        }
        DrawImageCommand(w, "", "red.bmp", {10, 10, 30, 30}, 0x12);
        DrawImageCommand(w, "", "red.bmp", {60, 60, 80, 80}, 0x2);
    });
    EXPECT_EQ(data_.ClipStack.Depth, TARGETVISU_CLIP_STACK_SIZE - 1);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 20, 20), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 70, 70), pal::draw::Rgb(255, 255, 255));
}

std::string Resolve(const TargetVisuInstanceData& data, const char* name) {
    char path[256];
    TargetVisuResolveImagePathWithLibraries(name, data.LibraryTable, path, sizeof path);
    return path;
}

TEST_F(Images, NamesResolveThroughEquivalentLibraryPaths) {
    dir_.write("pool.txt", "B.Img = blue.bmp\nLib.Deep.Pic = deep.bmp\n");
    ASSERT_EQ(BmpPoolReadContents(dir_.file("pool.txt").c_str(), 0), ERR_OK);
    EXPECT_EQ(Resolve(data_, "B.Img"), "blue.bmp");
    EXPECT_EQ(Resolve(data_, "A.Img"), "A.Img");  // unknown and no table: the name is the path

    // A and B are one group; an index outside the table is skipped.
    Run([](VisuPaintWriter* w) { LibraryTableCommand(w, {"A", "B", "Lib"}, {{{0}, 1}, {{1}, 1}, {{9, 1}, 1}}); });
    ASSERT_NE(data_.LibraryTable, nullptr);
    EXPECT_EQ(Resolve(data_, "A.Img"), "blue.bmp");
    EXPECT_EQ(Resolve(data_, "a.Img"), "blue.bmp");  // library names compare without case
    EXPECT_EQ(Resolve(data_, "C.Img"), "C.Img");      // no library C: no entry

    // A segment matches the library it begins; the candidate is built from the other entry.
    Run([](VisuPaintWriter* w) { LibraryTableCommand(w, {"Library", "Lib"}, {{{0}, 4}, {{1}, 4}}); });
    dir_.write("pool2.txt", "Lib.Pic = lib.bmp\n");
    ASSERT_EQ(BmpPoolReadContents(dir_.file("pool2.txt").c_str(), 0), ERR_OK);
    EXPECT_EQ(Resolve(data_, "Libr.Pic"), "lib.bmp");

    // A candidate beyond 200 characters is built on the heap and still found.
    const std::string longLib(230, 'L');
    dir_.write("pool3.txt", longLib + ".Pic = long.bmp\n");
    ASSERT_EQ(BmpPoolReadContents(dir_.file("pool3.txt").c_str(), 0), ERR_OK);
    Run([&](VisuPaintWriter* w) { LibraryTableCommand(w, {"X", longLib}, {{{0}, 2}, {{1}, 2}}); });
    EXPECT_EQ(Resolve(data_, "X.Pic"), "long.bmp");
    // DrawImage joins a namespace of any length to the id.
    dir_.write("long.bmp", SolidBmp(2, 2, 0xFF0000));
    Execute([&](VisuPaintWriter* w) { DrawImageCommand(w, longLib, "Pic", {60, 60, 70, 70}, 0x2); });
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 65, 65), pal::draw::Rgb(255, 0, 0));

    // An empty table is a table; a cut one leaves none.
    Run([](VisuPaintWriter* w) { LibraryTableCommand(w, {}, {}); });
    ASSERT_NE(data_.LibraryTable, nullptr);
    EXPECT_EQ(data_.LibraryTable->LibraryCount, 0u);
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_LIBRARY_TABLE);
        VisuPaintU16(w, 3000);
        VisuPaintEnd(w);
    });
    EXPECT_EQ(data_.LibraryTable, nullptr);
}

TEST_F(Images, AScaledImageIsPlacedFromTheAreaCornerAndAlignedByItsOwnSize) {
    dir_.write("pool.txt", "Lib.Img = wide.bmp\n");
    ASSERT_EQ(BmpPoolReadContents(dir_.file("pool.txt").c_str(), 0), ERR_OK);
    dir_.write("wide.bmp", SolidBmp(100, 40, 0xFF0000));
    const float scale[2] = {2.0f, 0.5f};
    // 200 x 20, moved right by 300 / 2 - 100 / 2 = 100.
    Execute([&](VisuPaintWriter* w) { DrawImageCommand(w, "Lib", "Img", {0, 0, 300, 100}, 0x80, scale); });
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 101, 1), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 298, 18), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 98, 10), pal::draw::Rgb(255, 255, 255));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 150, 22), pal::draw::Rgb(255, 255, 255));
}

// Scales from the paint buffer that take the image past what a coordinate holds reach the edge
// of the coordinate range rather than wrapping around to the other side of the area.
TEST_F(Images, AScaleBeyondTheCoordinateRangeStretchesTheImageToItsEdge) {
    dir_.write("wide.bmp", SolidBmp(100, 40, 0xFF0000));
    const float huge[2] = {1e10f, 0.5f};
    Execute([&](VisuPaintWriter* w) { DrawImageCommand(w, "", "wide.bmp", {-10, 0, 300, 100}, 0x2, huge); });
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 5, 5), pal::draw::Rgb(255, 0, 0));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 5, 25), pal::draw::Rgb(255, 255, 255));
    const float wraps[2] = {400.0f, 0.5f};  // 40000 pixels wide
    Execute([&](VisuPaintWriter* w) { DrawImageCommand(w, "", "wide.bmp", {0, 50, 300, 100}, 0x2, wraps); });
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 5, 55), pal::draw::Rgb(255, 0, 0));
}

// DrawImage makes room in a full cache: the least used image goes, the new one is kept.
TEST_F(Images, AnImageDrawnIntoAFullCacheTakesThePlaceOfTheLeastUsed) {
    data_.ImageCache = TargetVisuImageCacheCreate(2);
    ASSERT_NE(data_.ImageCache, nullptr);
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
        dir_.write(name, SolidBmp(2, 2, 0xFF0000));
        Execute([&](VisuPaintWriter* w) { DrawImageCommand(w, "", name, {0, 0, 10, 10}, 0x2); });
    }
    std::vector<std::string> cached;
    for (RTS_I32 i = 0; i < data_.ImageCache->Count; ++i) cached.emplace_back(data_.ImageCache->Entries[i].Path);
    EXPECT_EQ(cached, (std::vector<std::string>{"b.bmp", "c.bmp"}));
    EXPECT_TRUE(LogLines("Could not add image").empty());
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 5, 5), pal::draw::Rgb(255, 0, 0));
}

TEST_F(Images, TheReloadFlagDecodesTheFileAgain) {
    data_.ImageCache = TargetVisuImageCacheCreate(4);
    dir_.write("pic.bmp", SolidBmp(2, 2, 0xFF0000));
    auto draw = [&](RTS_UI32 flags) {
        Execute([&](VisuPaintWriter* w) { DrawImageCommand(w, "", "pic.bmp", {0, 0, 10, 10}, 0x2 | flags); });
        return Pixel(client_.hWindowBuffer, 5, 5);
    };
    EXPECT_EQ(draw(0), pal::draw::Rgb(255, 0, 0));
    dir_.write("pic.bmp", SolidBmp(2, 2, 0x00FF00));
    EXPECT_EQ(draw(0), pal::draw::Rgb(255, 0, 0));  // the cached copy
    EXPECT_EQ(draw(0x1000), pal::draw::Rgb(0, 255, 0));
    EXPECT_EQ(data_.ImageCache->Count, 1);
    // An unknown id without a file is logged and leaves the area as it was.
    Execute([](VisuPaintWriter* w) { DrawImageCommand(w, "", "nothing.png", {40, 40, 50, 50}, 0x2); });
    EXPECT_EQ(LogLines("Image=<image>nothing.png</image> not found").size(), 1u);
}

}  // namespace
}  // namespace targetvisutest
