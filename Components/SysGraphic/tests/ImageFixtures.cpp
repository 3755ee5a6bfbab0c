/*
 * Builds complete image files in memory, as byte strings, from samples the caller passes in. PNG
 * rows are first packed to their stored bit layout, then libpng hands its output piece by piece to
 * a callback that appends to the string. JPEG data goes through a buffer libjpeg allocates, and
 * BMP headers and rows are put together byte by byte. The single-colour helpers fill a sample
 * array and use the general builders. Calls share no state, and only WriteFile touches the disk.
 */
#include "ImageFixtures.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <jpeglib.h>
#include <png.h>

namespace graphictest::images {

namespace {

int ChannelsOf(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;
    }
}

// One row of samples packed as the PNG stores them: below 8 bits several to a byte (first in
// the high bits), 16 bits big-endian.
std::vector<png_byte> PackRow(const uint16_t* samples, size_t count, int bitDepth) {
    std::vector<png_byte> row;
    if (bitDepth == 16) {
        for (size_t i = 0; i < count; ++i) {
            row.push_back(static_cast<png_byte>(samples[i] >> 8));
            row.push_back(static_cast<png_byte>(samples[i] & 0xFF));
        }
        return row;
    }
    const int perByte = 8 / bitDepth;
    // A row ends on a whole byte: five 4-bit samples need (5 + 2 - 1) / 2 = 3 bytes.
    row.assign((count + perByte - 1) / perByte, 0);
    for (size_t i = 0; i < count; ++i) {
        // At 2 bits the four samples of a byte are shifted by 6, 4, 2 and 0. The mask keeps an
        // oversized sample out of its neighbours' bits.
        const int shift = 8 - bitDepth * static_cast<int>(i % perByte + 1);
        row[i / perByte] |= static_cast<png_byte>((samples[i] & ((1 << bitDepth) - 1)) << shift);
    }
    return row;
}

void AppendPng(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
// The string needs no flushing, but with a null flush function libpng would use its default one,
// which takes the I/O pointer for a FILE*.
void FlushNothing(png_structp) {}

// Splits the value by shifting, so the host's byte order does not matter; bits above the lowest 16
// are dropped.
void Le16(std::string* out, uint32_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Le32(std::string* out, uint32_t v) {
    Le16(out, v & 0xFFFF);
    Le16(out, v >> 16);
}

}  // namespace

std::string PngBytes(const Png& spec) {
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error in the calls below by jumping back here with a non-zero value; the
    // partly written bytes are then dropped.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return std::string();
    }
    png_set_write_fn(png, &bytes, AppendPng, FlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width), static_cast<png_uint_32>(spec.height), spec.bitDepth,
                 spec.colourType, spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    // An incomplete last entry is left out: 7 bytes give 2 entries.
    for (size_t i = 0; i + 2 < spec.palette.size(); i += 3) {
        palette.push_back(png_color{spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
    }
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!spec.paletteAlpha.empty()) {
        png_set_tRNS(png, info, spec.paletteAlpha.data(), static_cast<int>(spec.paletteAlpha.size()), nullptr);
    }
    if (spec.transparentColour) {
        png_color_16 colour{};
        // libpng uses gray for a grey image and the other three for RGB, so transparent[0] serves
        // both.
        colour.gray = spec.transparent[0];
        colour.red = spec.transparent[0];
        colour.green = spec.transparent[1];
        colour.blue = spec.transparent[2];
        png_set_tRNS(png, info, nullptr, 0, &colour);
    }
    if (spec.gamma != 0) png_set_gAMA(png, info, spec.gamma);
    // Writes the chunks that precede the pixels, so palette, transparency and gamma must be set by
    // now.
    png_write_info(png, info);
    const size_t perRow = static_cast<size_t>(spec.width) * ChannelsOf(spec.colourType);
    std::vector<std::vector<png_byte>> rows;
    for (int y = 0; y < spec.height; ++y) rows.push_back(PackRow(spec.samples.data() + y * perRow, perRow, spec.bitDepth));
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    // Takes all row pointers at once because an interlaced image is gone through in several
    // passes, which libpng runs itself.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

std::string JpegBytes(int width, int height, int components, const std::vector<uint8_t>& samples, int quality) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    // The standard handler ends the process on a fatal error, so there is no failure value to
    // return.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates the memory itself and leaves it to the caller to
    // free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    // Derives the file's colour space from in_color_space, which must be set before, and resets
    // the quality, so jpeg_set_quality has to follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + static_cast<size_t>(cinfo.next_scanline) * width * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // buffer and size are final only after jpeg_finish_compress, and jpeg_destroy_compress does
    // not release the buffer, so it is copied and freed here.
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    free(buffer);
    return bytes;
}

std::string SolidJpeg(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> samples;
    samples.reserve(static_cast<size_t>(width) * height * 3);
    for (int i = 0; i < width * height; ++i) {
        samples.push_back(r);
        samples.push_back(g);
        samples.push_back(b);
    }
    return JpegBytes(width, height, 3, samples);
}

std::string BmpBytes(const Bmp& bmp) {
    const int bits = bmp.bitsPerPixel;
    // Without masks a 16-bit BMP is read as 5-5-5, so the 5-6-5 masks are written even when the
    // caller gives none.
    const bool fields = bmp.bitFields || bits == 16;
    const uint32_t paletteSize = static_cast<uint32_t>(bmp.palette.size() / 3);
    // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits give (72 + 31) / 32 * 4 = 12
    // bytes, 9 of them data.
    const uint32_t stride = (static_cast<uint32_t>(bmp.width) * bits + 31) / 32 * 4;
    const uint32_t pixelsAt = 14 + 40 + (fields ? 12 : 0) + paletteSize * 4;
    std::string out = "BM";
    Le32(&out, pixelsAt + stride * static_cast<uint32_t>(bmp.height));
    Le32(&out, 0);
    Le32(&out, pixelsAt);
    Le32(&out, 40);
    Le32(&out, static_cast<uint32_t>(bmp.width));
    // A negative height is how the format marks rows stored top first.
    Le32(&out, static_cast<uint32_t>(bmp.topDown ? -bmp.height : bmp.height));
    Le16(&out, 1);
    Le16(&out, static_cast<uint32_t>(bits));
    Le32(&out, fields ? 3 : 0);
    Le32(&out, 0);
    Le32(&out, 3780);
    Le32(&out, 3780);
    Le32(&out, paletteSize);
    Le32(&out, 0);
    if (fields) {
        const bool given = bmp.bitFields;
        Le32(&out, given ? bmp.masks[0] : 0xF800);
        Le32(&out, given ? bmp.masks[1] : 0x07E0);
        Le32(&out, given ? bmp.masks[2] : 0x001F);
    }
    for (uint32_t i = 0; i < paletteSize; ++i) {
        out.append(reinterpret_cast<const char*>(bmp.palette.data() + 3 * i), 3);
        out.push_back('\0');
    }
    for (int stored = 0; stored < bmp.height; ++stored) {
        // Bottom-up, the first row stored is the last one given: with a height of 3, stored 0
        // takes y = 2.
        const int y = bmp.topDown ? stored : bmp.height - 1 - stored;
        std::string row;
        uint32_t bitsOut = 0;
        uint8_t partial = 0;
        for (int x = 0; x < bmp.width; ++x) {
            const uint32_t p = bmp.pixels[static_cast<size_t>(y) * bmp.width + x];
            switch (bits) {
                case 1:
                case 4:
                case 8:
                    // The first pixel goes into the high bits: at 4 bits the shifts are 4, then 0.
                    // Indices are not masked, so each must be below 2^bits or it would disturb its
                    // neighbours.
                    partial = static_cast<uint8_t>(partial | (p << (8 - bits - bitsOut % 8)));
                    bitsOut += bits;
                    if (bitsOut % 8 == 0) {
                        row.push_back(static_cast<char>(partial));
                        partial = 0;
                    }
                    break;
                case 16: Le16(&row, p); break;
                case 24:
                    row.push_back(static_cast<char>(p & 0xFF));
                    row.push_back(static_cast<char>((p >> 8) & 0xFF));
                    row.push_back(static_cast<char>((p >> 16) & 0xFF));
                    break;
                default: Le32(&row, p); break;
            }
        }
        // A width that does not fill the last byte, such as 5 pixels of 1 bit, leaves bits still
        // to be stored.
        if (bitsOut % 8 != 0) row.push_back(static_cast<char>(partial));
        row.resize(stride, '\0');
        out += row;
    }
    return out;
}

std::string SolidBmp(int width, int height, uint32_t rgb) {
    Bmp bmp;
    bmp.width = width;
    bmp.height = height;
    bmp.pixels.assign(static_cast<size_t>(width) * height, rgb);
    return BmpBytes(bmp);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps newline bytes in the image from being translated; an existing file of that
    // name is replaced.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace graphictest::images
