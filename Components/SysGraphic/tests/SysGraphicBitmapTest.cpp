// Bitmaps from image files: the decoder chosen by the name, what each decoder delivers for the
// forms of PNG, JPEG and BMP, damaged files, the decode array and its setting.
#include "SysGraphicBitmapTestSupport.h"

#include "CmpLogTestCapture.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace graphictest;
using images::Bmp;
using images::MakeBmp;
using images::MakePng;
using images::Png;

// --- PNG ---------------------------------------------------------------------------------------

struct PngCase {
    const char* name;
    Png png;
    bool keepPalette;
    int bitsPerPixel;  // of the bitmap
    bool hasAlpha;
    std::vector<uint32_t> expected;  // the bitmap's pixels, row by row (premultiplied ARGB / RGB)
};

Png Grey(int bitDepth, std::vector<uint16_t> samples) {
    const int width = static_cast<int>(samples.size()) / 2;
    return MakePng(width, 2, PNG_COLOR_TYPE_GRAY, bitDepth, std::move(samples));
}

std::vector<PngCase> PngCases() {
    std::vector<PngCase> cases;
    cases.push_back({"grey 8 bits", Grey(8, {0, 64, 128, 255}), false, 24, false,
                     {0xFF000000, 0xFF404040, 0xFF808080, 0xFFFFFFFF}});
    cases.push_back({"grey 1 bit", Grey(1, {0, 1, 1, 0}), false, 24, false,
                     {0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000}});
    cases.push_back({"grey 16 bits", Grey(16, {0x1234, 0xFFFF, 0x0000, 0x80FF}), false, 24, false,
                     {0xFF121212, 0xFFFFFFFF, 0xFF000000, 0xFF808080}});
    {
        Png png = Grey(8, {10, 20, 30, 40});
        png.transparentColour = true;
        png.transparent[0] = 20;
        cases.push_back({"grey with a transparent grey", png, false, 32, true,
                         {0xFF0A0A0A, 0x00000000, 0xFF1E1E1E, 0xFF282828}});
    }
    cases.push_back({"grey + alpha", MakePng(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {200, 255, 200, 128}), false, 32, true,
                     {0xFFC8C8C8, 0x80646464}});
    cases.push_back({"RGB 8 bits", MakePng(2, 1, PNG_COLOR_TYPE_RGB, 8, {255, 0, 0, 1, 2, 3}), false, 24, false,
                     {0xFFFF0000, 0xFF010203}});
    cases.push_back({"RGB 16 bits", MakePng(2, 1, PNG_COLOR_TYPE_RGB, 16, {0xFF00, 0x1000, 0x0100, 0, 0xFFFF, 0}), false,
                     24, false, {0xFFFF1001, 0xFF00FF00}});
    {
        Png png = MakePng(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6});
        png.transparentColour = true;
        png.transparent[0] = 4;
        png.transparent[1] = 5;
        png.transparent[2] = 6;
        cases.push_back({"RGB with a transparent colour", png, false, 32, true, {0xFF010203, 0x00000000}});
    }
    cases.push_back({"RGBA", MakePng(3, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {255, 0, 0, 255, 0, 255, 0, 0, 200, 100, 50, 128}),
                     false, 32, true, {0xFFFF0000, 0x00000000, 0x80643219}});
    cases.push_back({"RGBA 16 bits", MakePng(1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, {0xFFFF, 0x8000, 0, 0xFFFF}), false, 32,
                     true, {0xFFFF8000}});
    {
        Png png = MakePng(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {2, 0, 1}, {255, 0, 0, 0, 255, 0, 0, 0, 255});
        cases.push_back({"palette expanded", png, false, 24, false, {0xFF0000FF, 0xFFFF0000, 0xFF00FF00}});
        cases.push_back({"palette kept", png, true, 8, false, {0xFF0000FF, 0xFFFF0000, 0xFF00FF00}});
        png.bitDepth = 2;
        cases.push_back({"palette of 2 bits, expanded though kept", png, true, 24, false,
                         {0xFF0000FF, 0xFFFF0000, 0xFF00FF00}});
        png.bitDepth = 8;
        png.paletteAlpha = {255, 0};
        cases.push_back({"palette with transparency, expanded though kept", png, true, 32, true,
                         {0xFF0000FF, 0xFFFF0000, 0x00000000}});
    }
    {
        std::vector<uint16_t> samples;
        for (int i = 0; i < 9 * 9; ++i) samples.push_back(static_cast<uint16_t>(i * 3));
        Png png = MakePng(9, 9, PNG_COLOR_TYPE_GRAY, 8, samples);
        png.interlaced = true;
        std::vector<uint32_t> expected;
        for (uint16_t s : samples) expected.push_back(0xFF000000u | s << 16 | s << 8 | s);
        cases.push_back({"interlaced", png, false, 24, false, expected});
    }
    return cases;
}

TEST_F(Bitmaps, PngFormsBecomeRgbRgbaOrAKeptPalette) {
    for (const PngCase& c : PngCases()) {
        SCOPED_TRACE(c.name);
        Restart(c.keepPalette ? "Win32.LoadPNGImagesPalette=1\n" : "");
        const std::string bytes = images::PngBytes(c.png);
        ASSERT_FALSE(bytes.empty());
        Write("image.png", bytes);
        SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
        ASSERT_EQ(Load("image.png", &bitmap), ERR_OK);
        EXPECT_EQ(sysgraphic::BitmapOf(bitmap)->hasAlpha, c.hasAlpha ? 1u : 0u);
        EXPECT_EQ(pal::draw::BitsPerPixel(PalOf(bitmap)), c.bitsPerPixel);
        EXPECT_EQ(Pixels(bitmap), c.expected);
        SysGraphicSize size{};
        ASSERT_EQ(SysGraphicGetBitmapSize(bitmap, &size), ERR_OK);
        EXPECT_EQ(size.width, c.png.width);
        EXPECT_EQ(size.height, c.png.height);
        if (c.bitsPerPixel == 8) {
            // The palette as blue, green, red, and the indices beside the pixels.
            const auto palette = pal::draw::PaletteOf(PalOf(bitmap));
            ASSERT_EQ(palette.size(), 3u);
            EXPECT_EQ(palette[0].red, 255);
            EXPECT_EQ(palette[2].blue, 255);
            EXPECT_EQ(pal::draw::PaletteIndexAt(PalOf(bitmap), 0, 0), 2);
        }
        Free(bitmap);
    }
}

TEST_F(Bitmaps, AlphaIsPremultipliedInTheFilesOwnEncodingWhateverItsGamma) {
    // A gAMA chunk changes nothing: the colours come out as opaque images' do, premultiplied.
    Png png = MakePng(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {200, 100, 50, 128, 10, 20, 30, 255});
    Write("plain.png", images::PngBytes(png));
    png.gamma = 1 / 2.2;
    Write("gamma.png", images::PngBytes(png));
    SysGraphicBitmap plain = RTS_INVALID_HANDLE;
    SysGraphicBitmap gamma = RTS_INVALID_HANDLE;
    ASSERT_EQ(Load("plain.png", &plain), ERR_OK);
    ASSERT_EQ(Load("gamma.png", &gamma), ERR_OK);
    EXPECT_EQ(Pixels(plain), (std::vector<uint32_t>{0x80643219, 0xFF0A141E}));
    EXPECT_EQ(Pixels(gamma), Pixels(plain));
}

// --- JPEG --------------------------------------------------------------------------------------

TEST_F(Bitmaps, JpegsComeOutAsRgbGreyOnesToo) {
    Write("colour.jpg", images::SolidJpeg(16, 8, 200, 40, 90));
    std::vector<uint8_t> grey(16 * 8, 120);
    Write("grey.jpg", images::JpegBytes(16, 8, 1, grey));
    SysGraphicBitmap colour = RTS_INVALID_HANDLE;
    SysGraphicBitmap mono = RTS_INVALID_HANDLE;
    ASSERT_EQ(Load("colour.jpg", &colour), ERR_OK);
    ASSERT_EQ(Load("grey.jpg", &mono), ERR_OK);
    for (SysGraphicBitmap b : {colour, mono}) {
        EXPECT_EQ(sysgraphic::BitmapOf(b)->hasAlpha, 0u);
        EXPECT_EQ(pal::draw::BitsPerPixel(PalOf(b)), 24);
        EXPECT_EQ(pal::draw::SizeOf(PalOf(b)).width, 16);
        EXPECT_EQ(pal::draw::SizeOf(PalOf(b)).height, 8);
    }
    EXPECT_TRUE(Near(Raw(colour, 5, 5), 0xC8285A, 4)) << std::hex << Raw(colour, 5, 5);
    EXPECT_TRUE(Near(Raw(mono, 15, 7), 0x787878, 1)) << std::hex << Raw(mono, 15, 7);
}

TEST_F(Bitmaps, ACmykJpegIsRefused) {
    std::vector<uint8_t> cmyk(8 * 8 * 4, 0x40);
    Write("print.jpg", images::JpegBytes(8, 8, 4, cmyk));
    SysGraphicBitmap bitmap = nullptr;
    EXPECT_EQ(Load("print.jpg", &bitmap), ERR_FAILED);
    EXPECT_EQ(bitmap, RTS_INVALID_HANDLE);
}

// --- BMP ---------------------------------------------------------------------------------------

struct BmpCase {
    const char* name;
    Bmp bmp;
    std::vector<uint32_t> expected;  // 0x00RRGGBB, row by row
};

std::vector<BmpCase> BmpCases() {
    const std::vector<uint8_t> palette = {0, 0, 0, 255, 255, 255, 0, 0, 255, 0, 255, 0};  // B, G, R
    std::vector<BmpCase> cases;
    cases.push_back({"1 bit", MakeBmp(9, 2, 1, {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}, palette),
                     {0xFFFFFF, 0, 0xFFFFFF, 0xFFFFFF, 0, 0, 0xFFFFFF, 0, 0xFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFF}});
    cases.push_back({"4 bits", MakeBmp(3, 2, 4, {2, 3, 1, 0, 2, 3}, palette),
                     {0xFF0000, 0x00FF00, 0xFFFFFF, 0, 0xFF0000, 0x00FF00}});
    cases.push_back({"8 bits", MakeBmp(2, 2, 8, {3, 2, 1, 0}, palette), {0x00FF00, 0xFF0000, 0xFFFFFF, 0}});
    {
        // An index past the palette is black.
        Bmp bmp = MakeBmp(2, 1, 8, {3, 9}, palette);
        cases.push_back({"8 bits, index past the palette", bmp, {0x00FF00, 0}});
    }
    cases.push_back({"16 bits 5-6-5", MakeBmp(2, 1, 16, {0xF800, 0x07E0}), {0xFF0000, 0x00FF00}});
    cases.push_back({"24 bits", MakeBmp(3, 2, 24, {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x010203}),
                     {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x010203}});
    {
        Bmp bmp = MakeBmp(2, 2, 24, {1, 2, 3, 4});
        bmp.topDown = true;
        cases.push_back({"24 bits top-down", bmp, {1, 2, 3, 4}});
    }
    cases.push_back({"32 bits", MakeBmp(2, 1, 32, {0xAA102030, 0x00405060}), {0x102030, 0x405060}});
    {
        Bmp bmp = MakeBmp(2, 1, 32, {0x203010FF, 0x605040FF});
        bmp.bitFields = true;
        bmp.masks[0] = 0x0000FF00;
        bmp.masks[1] = 0x00FF0000;
        bmp.masks[2] = 0xFF000000;
        cases.push_back({"32 bits with bit fields", bmp, {0x103020, 0x405060}});
    }
    return cases;
}

TEST_F(Bitmaps, BmpFormsAreReadByOurOwnReader) {
    for (const BmpCase& c : BmpCases()) {
        SCOPED_TRACE(c.name);
        Write("image.bmp", images::BmpBytes(c.bmp));
        SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
        ASSERT_EQ(Load("image.bmp", &bitmap), ERR_OK);
        EXPECT_EQ(sysgraphic::BitmapOf(bitmap)->hasAlpha, 0u);
        std::vector<uint32_t> rgb;
        for (uint32_t p : Pixels(bitmap)) rgb.push_back(p & 0xFFFFFF);
        EXPECT_EQ(rgb, c.expected);
        Free(bitmap);
    }
}

TEST_F(Bitmaps, BmpHeadersThatLieAreRefused) {
    const std::string good = images::SolidBmp(4, 4, 0x123456);
    auto patched = [&](size_t at, uint32_t value) {
        std::string bytes = good;
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"pixels past the end", patched(10, 5000)},
        {"taller than the file", patched(22, 400)},
        {"wider than the reader takes", patched(18, 20000)},
        {"no width", patched(18, 0)},
        {"run-length compressed", patched(30, 1)},
        {"an unknown header size", patched(14, 44)},
        {"a header longer than the file", patched(14, 124)},
        {"cut in the pixels", good.substr(0, good.size() - 20)},
        {"cut in the header", good.substr(0, 20)},
        {"not a BMP", "GIF89a not a bitmap"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bad.bmp", c.bytes);
        SysGraphicBitmap bitmap = nullptr;
        EXPECT_EQ(Load("bad.bmp", &bitmap), ERR_FAILED);
        EXPECT_EQ(bitmap, RTS_INVALID_HANDLE);
    }
    // A palette of more entries than 8 bits can index.
    Bmp bmp = MakeBmp(1, 1, 8, {0}, std::vector<uint8_t>(3 * 257, 0));
    Write("bad.bmp", images::BmpBytes(bmp));
    SysGraphicBitmap bitmap = nullptr;
    EXPECT_EQ(Load("bad.bmp", &bitmap), ERR_FAILED);
}

// --- routing and failures ----------------------------------------------------------------------

TEST_F(Bitmaps, TheDecoderIsChosenByTheNamesEndInAnyCase) {
    Write("upper.PNG", images::PngBytes(MakePng(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3})));
    Write("mixed.Jpeg", images::SolidJpeg(8, 8, 0, 0, 255));
    Write("bitmap.gif", images::SolidBmp(2, 2, 0x00FF00));
    Write("really-a-png.bmp", images::PngBytes(MakePng(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3})));
    Write("short", images::SolidBmp(1, 1, 0xFF0000));
    SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
    EXPECT_EQ(Load("upper.PNG", &bitmap), ERR_OK);
    EXPECT_EQ(Raw(bitmap, 0, 0), 0xFF010203u);
    EXPECT_EQ(Load("mixed.Jpeg", &bitmap), ERR_OK);
    EXPECT_TRUE(Near(Raw(bitmap, 0, 0), 0x0000FF, 4));
    EXPECT_EQ(Load("bitmap.gif", &bitmap), ERR_OK);
    EXPECT_EQ(Raw(bitmap, 1, 1) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(Load("short", &bitmap), ERR_OK);
    // By the name only: a PNG called .bmp goes to the BMP reader, which refuses it.
    EXPECT_EQ(Load("really-a-png.bmp", &bitmap), ERR_FAILED);
    // Names anchored anywhere: an absolute one is taken as it is.
    EXPECT_EQ(Load(dir_.file("upper.PNG").c_str(), &bitmap), ERR_OK);
}

TEST_F(Bitmaps, NamesInTheVisualisationFolderAreFoundThereInEachForm) {
    std::filesystem::create_directories(dir_.file("visu"));
    Write("visu/pic.bmp", images::SolidBmp(2, 2, 0x00FF00));
    for (const char* name : {"visu/pic.bmp", "visu\\pic.bmp", "./visu/pic.bmp", ".\\visu\\pic.bmp", ".\\visu/pic.bmp"}) {
        SCOPED_TRACE(name);
        SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
        EXPECT_EQ(Load(name, &bitmap), ERR_OK);
    }
}

TEST_F(Bitmaps, DamagedAndMissingFilesAnswerWithACodeAndTheProcessGoesOn) {
    const std::string png = images::PngBytes(MakePng(8, 8, PNG_COLOR_TYPE_RGB, 8, std::vector<uint16_t>(8 * 8 * 3, 77)));
    std::string corruptChunk = png;
    const size_t idat = corruptChunk.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    corruptChunk[idat + 6] ^= 0x5A;  // the data no longer matches its CRC
    std::string noEnd = png.substr(0, png.find("IEND") - 4);
    std::vector<uint8_t> samples(64 * 64 * 3);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7);
    const std::string jpeg = images::JpegBytes(64, 64, 3, samples);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2)},
        {"header-only.jpg", jpeg.substr(0, 30)},
        {"noise.jpg", std::string(600, '\x5A')},
        {"corrupt-chunk.png", corruptChunk},
        {"truncated.png", png.substr(0, png.size() / 2)},
        {"without-end.png", noEnd},
        {"empty.png", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.name, c.bytes);
        SysGraphicBitmap bitmap = nullptr;
        EXPECT_EQ(Load(c.name, &bitmap), ERR_FAILED);
        EXPECT_EQ(bitmap, RTS_INVALID_HANDLE);
    }

    SysGraphicBitmap bitmap = nullptr;
    for (const char* missing : {"missing.png", "missing.jpg", "missing.bmp", "no/such/dir/x.png"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(Load(missing, &bitmap), ERR_NO_OBJECT);
        EXPECT_EQ(bitmap, RTS_INVALID_HANDLE);
    }
    // A directory is no image.
    EXPECT_EQ(Load(dir_.path().c_str(), &bitmap), ERR_FAILED);
    // The loads go on afterwards.
    Write("good.png", png);
    EXPECT_EQ(Load("good.png", &bitmap), ERR_OK);
}

TEST_F(Bitmaps, AFileThatIsNoPngDespiteItsNameIsNamedOnTheConsole) {
    Write("fake.png", "this is plain text, not a picture");
    ::testing::internal::CaptureStdout();
    SysGraphicBitmap bitmap = nullptr;
    EXPECT_EQ(Load("fake.png", &bitmap), ERR_FAILED);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("fake.png is not recognized as a PNG file\r\n"), std::string::npos) << out;
}

TEST_F(Bitmaps, TheParametersAreChecked) {
    SysGraphicBitmap bitmap = nullptr;
    EXPECT_EQ(SysGraphicCreateBitmap(RTS_INVALID_HANDLE, "x.png", 0, 0, &bitmap), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicCreateBitmap(dc_, nullptr, 0, 0, &bitmap), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicCreateBitmap(dc_, "x.png", 0, 0, nullptr), ERR_PARAMETER);
    SysGraphicSize size{};
    EXPECT_EQ(SysGraphicGetBitmapSize(RTS_INVALID_HANDLE, &size), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicDrawBitmap(dc_, RTS_INVALID_HANDLE, SysGraphicRect{0, 0, 1, 1}, 0, 0), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicFreeBitmap(dc_, RTS_INVALID_HANDLE), ERR_PARAMETER);
    Write("b.bmp", images::SolidBmp(1, 1, 0));
    ASSERT_EQ(Load("b.bmp", &bitmap), ERR_OK);
    EXPECT_EQ(SysGraphicGetBitmapSize(bitmap, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicDrawBitmap(RTS_INVALID_HANDLE, bitmap, SysGraphicRect{0, 0, 1, 1}, 0, 0), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicFreeBitmap(RTS_INVALID_HANDLE, bitmap), ERR_PARAMETER);
    // A name the file layer refuses comes back with its result.
    const std::string tooLong(400, 'a');
    EXPECT_NE(SysGraphicCreateBitmap(dc_, tooLong.c_str(), 0, 0, &bitmap), ERR_OK);
}

// --- the decode array --------------------------------------------------------------------------

TEST_F(Bitmaps, LoadsOnSeveralThreadsTakeTurnsWithTheDecodeArray) {
    // Two pictures of one colour each, loaded over and over by two threads at once: each load
    // delivers its own colour in every pixel.
    const std::vector<uint16_t> red = [] {
        std::vector<uint16_t> samples;
        for (int i = 0; i < 96 * 96; ++i) samples.insert(samples.end(), {255, 0, 0});
        return samples;
    }();
    Write("red.png", images::PngBytes(MakePng(96, 96, PNG_COLOR_TYPE_RGB, 8, red)));
    Write("blue.jpg", images::SolidJpeg(96, 96, 0, 0, 255));
    std::atomic<int> wrong{0};
    auto loads = [&](const char* name, uint32_t colour) {
        for (int n = 0; n < 40; ++n) {
            SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
            if (SysGraphicCreateBitmap(dc_, name, 0, 0, &bitmap) != ERR_OK) {
                ++wrong;
                continue;
            }
            for (uint32_t pixel : Pixels(bitmap)) {
                if (!Near(pixel, colour, 4)) {
                    ++wrong;
                    break;
                }
            }
            SysGraphicFreeBitmap(dc_, bitmap);
        }
    };
    std::thread other(loads, "red.png", 0xFF0000u);
    loads("blue.jpg", 0x0000FFu);
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Bitmaps, AnImageLargerThanTheDecodeArrayIsRefusedWithAMessageNamingTheSetting) {
    // Little memory: the default array holds 1024 x 768 RGB, less than 1024 x 800 needs.
    sysgraphic::testing::SetAvailableMemory(40u * 1024 * 1024);
    Restart("");
    Write("big.jpg", images::SolidJpeg(1024, 800, 10, 20, 30));
    ::testing::internal::CaptureStdout();
    SysGraphicBitmap bitmap = nullptr;
    EXPECT_EQ(Load("big.jpg", &bitmap), ERR_FAILED);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: The JPG "), std::string::npos) << out;
    EXPECT_NE(out.find("big.jpg needs 2457600 bytes RAM. The setting ``Win32.MaxJpegByteArraySize`` in [SysGraphic] "
                       "is set to 2359296 bytes.\r\n"),
              std::string::npos)
        << out;

    // A PNG of the same size the same way.
    Png png = MakePng(1024, 800, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint16_t>(1024 * 800, 9));
    Write("big.png", images::PngBytes(png));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Load("big.png", &bitmap), ERR_FAILED);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("big.png needs 2457600 bytes RAM. The setting ``Win32.MaxJpegByteArraySize`` in [SysGraphic] "
                       "is set to 2359296 bytes.\r\n"),
              std::string::npos)
        << out;

    // The setting is read at the first load: set before it, the image fits.
    Restart("Win32.MaxJpegByteArraySize=3000000\n");
    EXPECT_EQ(Load("big.jpg", &bitmap), ERR_OK);
    EXPECT_EQ(pal::draw::SizeOf(PalOf(bitmap)).width, 1024);
    EXPECT_EQ(Load("big.png", &bitmap), ERR_OK);
    sysgraphic::testing::SetAvailableMemory(0);
}

// A 1-bit BMP of 16384 x 16384 is a file of 32 MiB that decodes to 1 GiB: what one image may
// take is bounded by its pixels, by its headers, before anything is read or decoded.
TEST_F(Bitmaps, AnImageOfMorePixelsThanTheSettingAllowsIsRefusedByItsHeaders) {
    cmplog::testing::EntryCapture log;
    Restart("");
    // 1 bit a pixel, 16384 x 16384, its rows all zero (palette black and white).
    constexpr uint32_t kSide = 16384;
    constexpr uint32_t kPixelsAt = 14 + 40 + 8;
    std::string huge(kPixelsAt + kSide / 8 * kSide, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>(v >> (8 * i));
    };
    huge[0] = 'B';
    huge[1] = 'M';
    put32(2, static_cast<uint32_t>(huge.size()));
    put32(10, kPixelsAt);
    put32(14, 40);
    put32(18, kSide);
    put32(22, kSide);
    huge[26] = 1;  // planes
    huge[28] = 1;  // bits a pixel
    put32(14 + 40 + 4, 0x00FFFFFF);
    Write("huge.bmp", huge);
    SysGraphicBitmap bitmap = nullptr;
    EXPECT_EQ(Load("huge.bmp", &bitmap), ERR_OUT_OF_RANGE);
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysGraphic, "BMP image <file>"), 1u) << log.text();
    EXPECT_FALSE(cmplog::testing::EntriesWith("16384 x 16384 pixels, more than the 33554432 of MaxImagePixels").empty());

    // The limit is a setting; each decoder takes what has as many pixels and refuses one more row.
    Restart("MaxImagePixels=1000\n");
    struct Case {
        const char* name;
        std::string fits;
        std::string over;
    };
    const Case cases[] = {
        {"pic.bmp", images::SolidBmp(40, 25, 0x102030), images::SolidBmp(40, 26, 0x102030)},
        {"pic.png", images::PngBytes(MakePng(40, 25, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint16_t>(40 * 25, 9))),
         images::PngBytes(MakePng(40, 26, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint16_t>(40 * 26, 9)))},
        {"pic.jpg", images::SolidJpeg(40, 25, 1, 2, 3), images::SolidJpeg(40, 26, 1, 2, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.name, c.fits);
        EXPECT_EQ(Load(c.name, &bitmap), ERR_OK);
        Write(c.name, c.over);
        EXPECT_EQ(Load(c.name, &bitmap), ERR_OUT_OF_RANGE);
        EXPECT_FALSE(cmplog::testing::EntriesWith(std::string(c.name) + "</file> refused: 40 x 26 pixels").empty());
    }
}

TEST_F(Bitmaps, WithMemoryEnoughTheDefaultArrayHoldsLargeScreens) {
    sysgraphic::testing::SetAvailableMemory(64u * 1024 * 1024);
    Restart("");
    Write("big.jpg", images::SolidJpeg(2560, 1280, 10, 20, 30));
    SysGraphicBitmap bitmap = nullptr;
    EXPECT_EQ(Load("big.jpg", &bitmap), ERR_OK);
    sysgraphic::testing::SetAvailableMemory(0);
}

TEST_F(Bitmaps, AnArrayThatCannotBeAllocatedIsReportedOnceAndLaterLoadsFail) {
    Restart("Win32.MaxJpegByteArraySize=0\n");
    Write("a.png", images::PngBytes(MakePng(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3})));
    Write("b.bmp", images::SolidBmp(1, 1, 0));
    ::testing::internal::CaptureStdout();
    SysGraphicBitmap bitmap = nullptr;
    EXPECT_EQ(Load("a.png", &bitmap), ERR_NO_MEMORY);
    EXPECT_EQ(Load("a.png", &bitmap), ERR_FAILED);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "JPG byte array could not be allocated\r\n");
    // BMP files need no array.
    EXPECT_EQ(Load("b.bmp", &bitmap), ERR_OK);
}

}  // namespace
