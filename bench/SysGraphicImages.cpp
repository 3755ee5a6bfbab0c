// Images on an 800 x 480 screen: a JPEG and a PNG (RGB and RGBA) loaded by the drawing layer,
// beside the same files decoded with plain libjpeg and libpng calls into memory in the same run;
// and the instance's image cache answering a drawing command that finds its image there.
// Figures in ms (loads) and ns (the cache hit).
#include "BenchMain.h"
#include "CmpTargetVisuImageCache.h"
#include "ImageFixtures.h"
#include "SysGraphicItf.h"

#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 480;

namespace images = graphictest::images;

// A screen of smooth areas, edges and a little noise, as pictures of plants are.
uint8_t SampleAt(int x, int y, int channel) {
    // Areas are 100 x 80 blocks in three brightness steps. The noise is computed from the
    // position, so every run gets the same picture. Sums above 255 wrap: at (799, 479), channel 2,
    // the parts are 0 + 199 + 159 + 80 + 4 = 442, which gives 186.
    const int area = (x / 100 + y / 80) % 3;
    const int noise = (x * 7 + y * 13 + channel * 5) % 9;
    return static_cast<uint8_t>((area * 60 + x / 4 + y / 3 + channel * 40 + noise) & 0xFF);
}

struct Files {
    std::string dir;
    std::string jpeg;
    std::string png;
    std::string pngAlpha;

    Files() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/velmora-bench-XXXXXX";
        dir = mkdtemp(pattern);
        std::vector<uint8_t> rgb;
        // This local hides the member of the same name, which is why the path is written as
        // this->png further down.
        images::Png png = images::MakePng(kWidth, kHeight, PNG_COLOR_TYPE_RGB, 8, {});
        images::Png alpha = images::MakePng(kWidth, kHeight, PNG_COLOR_TYPE_RGB_ALPHA, 8, {});
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                for (int c = 0; c < 3; ++c) {
                    rgb.push_back(SampleAt(x, y, c));
                    png.samples.push_back(SampleAt(x, y, c));
                    alpha.samples.push_back(SampleAt(x, y, c));
                }
                // Opacity rises from left to right: 0 at x = 0, 127 at x = 400 and 254 at x = 799.
                // It is pushed after the three colours because samples are interleaved per pixel.
                alpha.samples.push_back(static_cast<uint16_t>(x * 255 / kWidth));
            }
        }
        jpeg = dir + "/screen.jpg";
        this->png = dir + "/screen.png";
        pngAlpha = dir + "/screen-alpha.png";
        images::WriteFile(jpeg, images::JpegBytes(kWidth, kHeight, 3, rgb, 90));
        images::WriteFile(this->png, images::PngBytes(png));
        images::WriteFile(pngAlpha, images::PngBytes(alpha));
    }
    ~Files() { std::filesystem::remove_all(dir); }
};

// The files are written on the first call and shared by the benchmarks. The directory is removed
// when the static object is destroyed at normal process exit.
const Files& TheFiles() {
    static const Files files;
    return files;
}

// One context, created on first use, serves the bitmaps of all benchmarks in this file. Nothing
// here deletes it, so callers must not either.
SysGraphicDeviceContext Context() {
    static SysGraphicDeviceContext dc = [] {
        SysGraphicDeviceContext context = RTS_INVALID_HANDLE;
        SysGraphicCreateCompatibleDeviceContextWithCustomSize(reinterpret_cast<RTS_HANDLE>(1), kWidth, kHeight, &context);
        return context;
    }();
    return dc;
}

// --- the drawing layer ---------------------------------------------------------------------

void LoadWithSysGraphic(benchmark::State& state, const std::string& path) {
    // Each iteration frees what it loaded, so the time covers creation and release together and
    // bitmaps do not pile up. On an error there is no bitmap to free, and the loop has to be left
    // after SkipWithError.
    for (auto _ : state) {
        SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
        if (SysGraphicCreateBitmap(Context(), path.c_str(), 0, 0, &bitmap) != ERR_OK) {
            state.SkipWithError("the image does not load");
            break;
        }
        SysGraphicFreeBitmap(Context(), bitmap);
    }
}

// The path is an argument, so TheFiles() has written the images before the timed loop starts.
void BM_Jpeg_SysGraphic(benchmark::State& state) { LoadWithSysGraphic(state, TheFiles().jpeg); }
void BM_Png_SysGraphic(benchmark::State& state) { LoadWithSysGraphic(state, TheFiles().png); }
void BM_PngAlpha_SysGraphic(benchmark::State& state) { LoadWithSysGraphic(state, TheFiles().pngAlpha); }
BENCHMARK(BM_Jpeg_SysGraphic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Png_SysGraphic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngAlpha_SysGraphic)->Unit(benchmark::kMillisecond);

// A drawing command finding its image among the 50 an instance keeps.
void BM_CacheHit_ImageCache(benchmark::State& state) {
    // Filling the cache is not timed. Its 50 entries are separate bitmaps loaded from the same PNG
    // and differ only in their path.
    TargetVisuImageCache* cache = TargetVisuImageCacheCreate(50);
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i) {
        // The paths share their first 19 characters and their ending, so two of them differ only
        // in the number in the middle.
        paths.push_back("visu/plant/section-" + std::to_string(i) + "/valve.png");
        SysGraphicBitmap bitmap = RTS_INVALID_HANDLE;
        SysGraphicCreateBitmap(Context(), TheFiles().png.c_str(), 0, 0, &bitmap);
        TargetVisuImageCacheAdd(cache, paths.back().c_str(), Context(), bitmap, 0, 0);
    }
    // Taken once the vector has stopped growing, since a push_back could move the strings and
    // leave the pointer dangling.
    const char* wanted = paths[37].c_str();
    for (auto _ : state) benchmark::DoNotOptimize(TargetVisuImageCacheLookup(cache, wanted, 0, 0));
    TargetVisuImageCacheDestroy(cache);
}
BENCHMARK(BM_CacheHit_ImageCache);

// --- plain libjpeg and libpng into memory ----------------------------------------------------

void BM_Jpeg_Libjpeg(benchmark::State& state) {
    // Holds 800 * 480 * 3 = 1,152,000 bytes and is reused, so its allocation stays out of the
    // timing.
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        FILE* file = fopen(TheFiles().jpeg.c_str(), "rb");
        jpeg_decompress_struct cinfo{};
        jpeg_error_mgr errors{};
        // The error manager must be in place before jpeg_create_decompress, which may already
        // report through it. The standard one ends the process on a fatal error.
        cinfo.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&cinfo);
        jpeg_stdio_src(&cinfo, file);
        jpeg_read_header(&cinfo, TRUE);
        // Reading the header sets the default output format, so this choice must come after it and
        // before the decompression starts.
        cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            // jpeg_read_scanlines advances output_scanline, which both moves this pointer on and
            // ends the loop. Scanline 2 starts at byte 2 * 800 * 3 = 4800.
            JSAMPROW row = pixels.data() + static_cast<size_t>(cinfo.output_scanline) * kWidth * 3;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        fclose(file);
        benchmark::DoNotOptimize(pixels.data());
    }
}

// No transformations are requested, so libpng writes the samples as the file stores them. The
// channel count must therefore match the file, 3 for RGB and 4 for RGBA, or the rows would not fit
// the buffer.
void LoadWithLibpng(benchmark::State& state, const std::string& path, int channels) {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * channels);
    std::vector<png_bytep> rows(kHeight);
    // Row pointers into one block, built once: with 4 channels a row takes 3200 bytes and row 479
    // starts at 1,532,800.
    for (int y = 0; y < kHeight; ++y) rows[y] = pixels.data() + static_cast<size_t>(y) * kWidth * channels;
    for (auto _ : state) {
        FILE* file = fopen(path.c_str(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        png_read_info(png, info);
        png_read_update_info(png, info);
        png_read_image(png, rows.data());
        // Reads the rest of the file up to its end chunk, so the whole PNG is processed; the null
        // says that trailing information is not wanted.
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        benchmark::DoNotOptimize(pixels.data());
    }
}

void BM_Png_Libpng(benchmark::State& state) { LoadWithLibpng(state, TheFiles().png, 3); }
void BM_PngAlpha_Libpng(benchmark::State& state) { LoadWithLibpng(state, TheFiles().pngAlpha, 4); }
BENCHMARK(BM_Jpeg_Libjpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Png_Libpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngAlpha_Libpng)->Unit(benchmark::kMillisecond);

}  // namespace

VELMORA_BENCHMARK_MAIN();
