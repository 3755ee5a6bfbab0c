// An image file as the drawing layer loads it (SysGraphicCreateBitmap): the first input byte
// picks the name's end (".bmp", ".jpg", ".png", ".PNG", ".jpeg", ".gif"), the rest is the
// file. libjpeg and libpng decode with our error handling around them: whatever the bytes,
// the load answers a result code and the process goes on. A bitmap loaded has a size that fits
// the decode array and the pixel limit, and is drawn in every mode before it is freed.
#include "FuzzSupport.h"
#include "SysGraphicItf.h"

#include <string>

namespace {

// Small, so that large pictures are refused quickly instead of decoded.
constexpr RTS_I32 kArraySize = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SysGraphicDeviceContext dc = [] {
        velmora::fuzz::BringUpFiles("[SysFile]\n[SysGraphic]\nWin32.MaxJpegByteArraySize=" + std::to_string(kArraySize) +
                                    "\nWin32.LoadPNGImagesPalette=1\nMaxImagePixels=" +
                                    std::to_string(kArraySize) + "\n");
        velmora::fuzz::MustRun(SysGraphic__Entry, {CH_INIT, CH_INIT2});
        SysGraphicDeviceContext context = RTS_INVALID_HANDLE;
        if (SysGraphicCreateCompatibleDeviceContextWithCustomSize(reinterpret_cast<RTS_HANDLE>(1), 16, 16, &context) !=
            ERR_OK) {
            velmora::fuzz::Fail("no context to draw into");
        }
        return context;
    }();

    static const char* const kEnds[] = {".bmp", ".jpg", ".png", ".PNG", ".jpeg", ".gif"};
    velmora::fuzz::Input in(data, size);
    const std::string name = std::string("image") + kEnds[in.Byte() % 6];
    const RTS_UI32 flags = in.U16();
    velmora::fuzz::WriteTempFile(name, in.Rest());

    SysGraphicBitmap bitmap = nullptr;
    const RTS_RESULT result = SysGraphicCreateBitmap(dc, name.c_str(), 0, 0, &bitmap);
    if (result != ERR_OK) {
        if (result != ERR_FAILED && result != ERR_NO_OBJECT && result != ERR_NO_MEMORY && result != ERR_OUT_OF_RANGE) {
            velmora::fuzz::Fail("a load answers a result outside its codes");
        }
        if (bitmap != RTS_INVALID_HANDLE) velmora::fuzz::Fail("a failed load hands out a bitmap");
        return 0;
    }
    SysGraphicSize bitmapSize{};
    if (SysGraphicGetBitmapSize(bitmap, &bitmapSize) != ERR_OK || bitmapSize.width < 1 || bitmapSize.height < 1) {
        velmora::fuzz::Fail("a bitmap without a size");
    }
    // A kept palette takes a byte a pixel, RGB three and RGBA four; no kind has more pixels
    // than the limit.
    if (static_cast<int64_t>(bitmapSize.width) * bitmapSize.height > kArraySize) {
        velmora::fuzz::Fail("a decoded image larger than the decode array or the pixel limit");
    }
    SysGraphicDrawBitmap(dc, bitmap, SysGraphicRect{-4, -4, 20, 12}, 0xFF000000, flags);
    SysGraphicDrawBitmap(dc, bitmap, SysGraphicRect{2, 2, 0, 0}, 0xFFFFFFFF, flags | SYSGRAPHIC_BITMAP_COLOR_KEY);
    if (SysGraphicFreeBitmap(dc, bitmap) != ERR_OK) velmora::fuzz::Fail("a bitmap that cannot be freed");
    return 0;
}
