// A BMP file as the drawing layer's own reader takes it (pal::draw::ReadBmp). A bitmap read has
// a size within the reader's limits and draws; a file refused hands out nothing. The size read
// from the headers alone (ReadBmpSize, by which a load refuses a picture before reading its
// pixels) is the bitmap's, and the bytes it says the reader uses are all the reader needs.
#include "FuzzSupport.h"
#include "PalDraw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pal::draw::Dc* const dc = pal::draw::CreateMemoryDc(16, 16, pal::draw::Format::kRgb24);
    pal::draw::BmpStatus status = pal::draw::BmpStatus::kRefused;
    pal::draw::Bitmap* bitmap = pal::draw::ReadBmp(data, size, &status);
    if ((bitmap != nullptr) != (status == pal::draw::BmpStatus::kOk)) velmora::fuzz::Fail("status and bitmap disagree");
    pal::draw::Size headerSize;
    uint64_t used = 0;
    const bool sized = pal::draw::ReadBmpSize(data, size, &headerSize, &used);
    if (bitmap == nullptr) return 0;
    const pal::draw::Size bitmapSize = pal::draw::SizeOf(bitmap);
    if (!sized || headerSize.width != bitmapSize.width || headerSize.height != bitmapSize.height) {
        velmora::fuzz::Fail("the headers' size is not the bitmap's");
    }
    if (used > size) velmora::fuzz::Fail("a bitmap read from fewer bytes than its headers say it uses");
    pal::draw::Bitmap* again = pal::draw::ReadBmp(data, static_cast<size_t>(used), &status);
    if (again == nullptr) velmora::fuzz::Fail("the bytes the headers say are used do not hold the bitmap");
    pal::draw::Release(again);
    if (bitmapSize.width < 1 || bitmapSize.width > pal::draw::kMaxBmpSide || bitmapSize.height < 1 ||
        bitmapSize.height > pal::draw::kMaxBmpSide) {
        velmora::fuzz::Fail("a bitmap outside the reader's limits");
    }
    pal::draw::DrawBitmap(dc, 0, 0, 16, 16, bitmap, pal::draw::BitmapMode::kColorKey, 0);
    pal::draw::Release(bitmap);
    return 0;
}
