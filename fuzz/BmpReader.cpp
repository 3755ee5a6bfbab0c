// A BMP file as the drawing layer's own reader takes it (pal::draw::ReadBmp). A bitmap read has
// a size within the reader's limits and draws; a file refused hands out nothing.
#include "FuzzSupport.h"
#include "PalDraw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pal::draw::Dc* const dc = pal::draw::CreateMemoryDc(16, 16, pal::draw::Format::kRgb24);
    pal::draw::BmpStatus status = pal::draw::BmpStatus::kRefused;
    pal::draw::Bitmap* bitmap = pal::draw::ReadBmp(data, size, &status);
    if ((bitmap != nullptr) != (status == pal::draw::BmpStatus::kOk)) velmora::fuzz::Fail("status and bitmap disagree");
    if (bitmap == nullptr) return 0;
    const pal::draw::Size bitmapSize = pal::draw::SizeOf(bitmap);
    if (bitmapSize.width < 1 || bitmapSize.width > pal::draw::kMaxBmpSide || bitmapSize.height < 1 ||
        bitmapSize.height > pal::draw::kMaxBmpSide) {
        velmora::fuzz::Fail("a bitmap outside the reader's limits");
    }
    pal::draw::DrawBitmap(dc, 0, 0, 16, 16, bitmap, pal::draw::BitmapMode::kColorKey, 0);
    pal::draw::Release(bitmap);
    return 0;
}
