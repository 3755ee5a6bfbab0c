// The PNG decoder: libpng's classic read interface with its transformations to 8-bit RGB, RGBA or
// a kept palette, the rows decoded into the decode array, the bitmap built from it.
//
// libpng reports a damaged file by a long jump back to the setjmp here, where the load fails.
// Between the setjmp and the jumps this file keeps only plain C data, so that no C++ object is
// skipped by a jump; what is changed after the setjmp and needed after a jump is volatile.
#include "SysGraphicPrivate.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <png.h>

namespace sysgraphic {

namespace {

void ErrorByJump(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void NoWarning(png_structp, png_const_charp) {}

}  // namespace

Decoded DecodePng(FILE* file, const char* pszPath, const DecodeArray& array, bool keepPalette, RTS_UI64 maxPixels) {
    Decoded decoded;
    png_byte signature[8] = {};
    if (fread(signature, 1, sizeof(signature), file) != sizeof(signature) ||
        png_sig_cmp(signature, 0, sizeof(signature)) != 0) {
        // libpng then fails on the data.
        printf("File %s is not recognized as a PNG file\r\n", pszPath);
        fflush(stdout);
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorByJump, NoWarning);
    if (png == nullptr) {
        decoded.result = ERR_NO_MEMORY;
        return decoded;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        decoded.result = ERR_NO_MEMORY;
        return decoded;
    }
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        free(rows);
        decoded.result = ERR_FAILED;
        return decoded;
    }
    png_init_io(png, file);
    png_set_sig_bytes(png, sizeof(signature));
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!WithinPixelLimit("PNG", pszPath, width, height, maxPixels)) {
        png_destroy_read_struct(&png, &info, nullptr);
        decoded.result = ERR_OUT_OF_RANGE;
        return decoded;
    }
    const int colourType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

    // To 8 bits a channel: RGB, RGBA (straight alpha; premultiplied when the bitmap is built,
    // in the file's own encoding, as opaque images are taken) or palette indices.
    int channels = 3;
    png_colorp palette = nullptr;
    int paletteCount = 0;
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY:
            if (bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
            if (bitDepth == 16) png_set_strip_16(png);
            png_set_gray_to_rgb(png);
            break;
        case PNG_COLOR_TYPE_RGB:
            if (bitDepth == 16) png_set_strip_16(png);
            break;
        case PNG_COLOR_TYPE_PALETTE:
            // Kept only where the bitmap can hold it: one byte a pixel, no transparency.
            if (keepPalette && bitDepth == 8 && !transparency && png_get_PLTE(png, info, &palette, &paletteCount) != 0 &&
                paletteCount >= 1 && paletteCount <= 256) {
                channels = 1;
            } else {
                palette = nullptr;
                png_set_palette_to_rgb(png);
            }
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            if (bitDepth == 16) png_set_strip_16(png);
            png_set_gray_to_rgb(png);
            channels = 4;
            break;
        default:  // PNG_COLOR_TYPE_RGB_ALPHA
            if (bitDepth == 16) png_set_strip_16(png);
            channels = 4;
            break;
    }
    if (transparency && channels == 3) {
        png_set_tRNS_to_alpha(png);
        channels = 4;
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const size_t rowBytes = png_get_rowbytes(png, info);
    if (png_get_channels(png, info) != channels || png_get_bit_depth(png, info) != 8 ||
        rowBytes != static_cast<size_t>(width) * static_cast<size_t>(channels) || width > pal::draw::kMaxBitmapSide ||
        height > pal::draw::kMaxBitmapSide) {
        png_destroy_read_struct(&png, &info, nullptr);
        decoded.result = ERR_FAILED;
        return decoded;
    }
    const unsigned long needed = static_cast<unsigned long>(rowBytes) * height;
    if (needed > array.size) {
        png_destroy_read_struct(&png, &info, nullptr);
        ReportTooLarge("PNG", pszPath, needed, array);
        decoded.result = ERR_FAILED;
        return decoded;
    }
    // The rows are decoded in place in the array (interlaced images need all of them at once).
    rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * height));
    if (rows == nullptr) {
        png_destroy_read_struct(&png, &info, nullptr);
        decoded.result = ERR_NO_MEMORY;
        return decoded;
    }
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = array.pData + static_cast<size_t>(y) * rowBytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);

    pal::draw::PaletteEntry entries[256];
    for (int i = 0; i < paletteCount && palette != nullptr; ++i) {
        entries[i].blue = palette[i].blue;
        entries[i].green = palette[i].green;
        entries[i].red = palette[i].red;
    }
    decoded.pBitmap = pal::draw::CreateBitmap(static_cast<int>(width), static_cast<int>(height), channels, array.pData,
                                              entries, channels == 1 ? paletteCount : 0);
    png_destroy_read_struct(&png, &info, nullptr);
    free(rows);
    decoded.result = decoded.pBitmap != nullptr ? ERR_OK : ERR_NO_MEMORY;
    decoded.hasAlpha = channels == 4;
    return decoded;
}

}  // namespace sysgraphic
