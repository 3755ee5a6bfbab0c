// The JPEG decoder: libjpeg's standard error manager and file source, the rows decoded into the
// decode array, the bitmap built from it.
//
// libjpeg reports a damaged file through the error manager's exit, which must not return: ours
// jumps back here (longjmp), where the load fails. Its warnings (corrupt or missing data, which
// libjpeg would paint grey) fail the load the same way. Between the setjmp and the jumps this
// file keeps only plain C data, so that no C++ object is skipped by a jump.
#include "SysGraphicPrivate.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace sysgraphic {

namespace {

struct ErrorManager {
    jpeg_error_mgr mgr;  // first: libjpeg hands back its address
    jmp_buf jump;
};

[[noreturn]] void ExitByJump(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Level -1 is a warning about the data: the picture would be partly made up.
void WarningIsDamage(j_common_ptr cinfo, int level) {
    if (level < 0) ExitByJump(cinfo);
}

void NoOutput(j_common_ptr) {}

}  // namespace

Decoded DecodeJpeg(FILE* file, const char* pszPath, const DecodeArray& array, RTS_UI64 maxPixels) {
    Decoded decoded;
    jpeg_decompress_struct cinfo{};
    ErrorManager errors{};
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = ExitByJump;
    errors.mgr.emit_message = WarningIsDamage;
    errors.mgr.output_message = NoOutput;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        decoded.result = ERR_FAILED;
        return decoded;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    // The bitmap takes three bytes a pixel: greyscale comes out as RGB; CMYK has no RGB output.
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&cinfo);
        decoded.result = ERR_FAILED;
        return decoded;
    }
    cinfo.out_color_space = JCS_RGB;
    jpeg_calc_output_dimensions(&cinfo);
    if (!WithinPixelLimit("JPG", pszPath, cinfo.output_width, cinfo.output_height, maxPixels)) {
        jpeg_destroy_decompress(&cinfo);
        decoded.result = ERR_OUT_OF_RANGE;
        return decoded;
    }
    if (cinfo.output_width > pal::draw::kMaxBitmapSide || cinfo.output_height > pal::draw::kMaxBitmapSide) {
        jpeg_destroy_decompress(&cinfo);
        decoded.result = ERR_FAILED;
        return decoded;
    }

    // Whether the image fits is known before a row is decoded.
    const unsigned long rowLength = static_cast<unsigned long>(cinfo.output_width) * 3;
    const unsigned long needed = rowLength * cinfo.output_height;
    if (needed > array.size) {
        jpeg_destroy_decompress(&cinfo);
        ReportTooLarge("JPG", pszPath, needed, array);
        decoded.result = ERR_FAILED;
        return decoded;
    }
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = array.pData + static_cast<size_t>(cinfo.output_scanline) * rowLength;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            // The file source never suspends: no row is a fault of the data.
            jpeg_destroy_decompress(&cinfo);
            decoded.result = ERR_FAILED;
            return decoded;
        }
    }
    jpeg_finish_decompress(&cinfo);
    const int width = static_cast<int>(cinfo.output_width);
    const int height = static_cast<int>(cinfo.output_height);
    jpeg_destroy_decompress(&cinfo);

    decoded.pBitmap = pal::draw::CreateBitmap(width, height, 3, array.pData, nullptr, 0);
    decoded.result = decoded.pBitmap != nullptr ? ERR_OK : ERR_NO_MEMORY;
    return decoded;
}

}  // namespace sysgraphic
