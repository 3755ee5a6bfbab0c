// Image files the tests make themselves: PNG written with libpng, JPEG with libjpeg, BMP by
// hand, each from samples the test gives, so that what a decoder delivers can be compared with
// what went in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace graphictest::images {

// A PNG of the colour type and bit depth; samples holds width x height pixels of the type's
// channel count (grey 1, grey + alpha 2, RGB 3, RGBA 4, palette 1 index), row by row, each
// sample below 2^bitDepth.
struct Png {
    int width = 0;
    int height = 0;
    int colourType = 0;
    int bitDepth = 8;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> palette;       // R, G, B per entry (palette images)
    std::vector<uint8_t> paletteAlpha;  // tRNS of a palette image: an alpha per entry
    bool transparentColour = false;     // tRNS of a grey or RGB image: the colour below
    uint16_t transparent[3] = {};       // grey in [0], or R, G, B
    double gamma = 0;                   // a gAMA chunk when non-zero
    bool interlaced = false;
};
inline Png MakePng(int width, int height, int colourType, int bitDepth, std::vector<uint16_t> samples,
                   std::vector<uint8_t> palette = {}) {
    Png png;
    png.width = width;
    png.height = height;
    png.colourType = colourType;
    png.bitDepth = bitDepth;
    png.samples = std::move(samples);
    png.palette = std::move(palette);
    return png;
}
// The file's bytes; empty when libpng refused.
std::string PngBytes(const Png& png);

// A JPEG of 1 (greyscale), 3 (RGB) or 4 (CMYK) components from width x height x components
// bytes, at the quality.
std::string JpegBytes(int width, int height, int components, const std::vector<uint8_t>& samples, int quality = 95);
// A JPEG of one colour all over (RGB).
std::string SolidJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b);

// A BMP with a 40-byte header: 1, 4 and 8 bits a pixel take palette indices (and the palette,
// B, G, R per entry), 24 and 32 bits take 0x00RRGGBB pixels, 16 bits 5-6-5 pixels (bit
// fields) unless masks are given. Rows top first in the vector; stored bottom-up unless
// topDown.
struct Bmp {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 24;
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> palette;  // B, G, R per entry
    bool topDown = false;
    bool bitFields = false;
    uint32_t masks[3] = {};  // red, green, blue, with bitFields
};
inline Bmp MakeBmp(int width, int height, int bitsPerPixel, std::vector<uint32_t> pixels,
                   std::vector<uint8_t> palette = {}) {
    Bmp bmp;
    bmp.width = width;
    bmp.height = height;
    bmp.bitsPerPixel = bitsPerPixel;
    bmp.pixels = std::move(pixels);
    bmp.palette = std::move(palette);
    return bmp;
}
std::string BmpBytes(const Bmp& bmp);
// A BMP of one colour all over (24 bits).
std::string SolidBmp(int width, int height, uint32_t rgb);

void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace graphictest::images
