// The BMP reader: what the device's bitmap file loader reads, from a file's bytes.
//
// Layout: a 14-byte file header ("BM", u32 file size, two reserved u16, u32 offset of the
// pixels), an information header (12 bytes in the old core form, 40 and more in the later
// forms, which begin alike), the bit-field masks (behind a 40-byte header, inside the longer
// ones), the palette, and the pixel rows, each padded to 4 bytes, bottom row first unless the
// height is negative. All little-endian. The file size field is not used: what counts is how
// many bytes there are.
#include "PalDrawPrivate.h"

#include "CmpByteOrder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pal::draw {

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitFields = 3;

using byteorder::Le16;
using byteorder::Le32;

bool KnownHeaderSize(uint32_t size) {
    return size == kCoreHeaderSize || size == kInfoHeaderSize || size == 52 || size == 56 || size == 108 || size == 124;
}

// One colour channel of a bit-field pixel, scaled to 8 bits.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;  // the channel's largest value

    explicit Channel(uint32_t m) : mask(m) {
        if (mask == 0) return;
        shift = std::countr_zero(mask);
        max = mask >> shift;
    }
    uint32_t Of(uint32_t pixel) const {
        if (max == 0) return 0;
        const uint64_t value = (pixel & mask) >> shift;
        return static_cast<uint32_t>((value * 255 + max / 2) / max);
    }
};

struct Header {
    int64_t width = 0;
    int64_t height = 0;  // negative: top row first
    uint32_t bitsPerPixel = 0;
    uint32_t compression = kCompressionNone;
    uint32_t colorsUsed = 0;
    size_t paletteEntrySize = 4;
    size_t paletteOffset = 0;  // where the palette begins
    uint32_t masks[3] = {};    // red, green, blue
};

// The headers, each size checked against the data; false for what is not read.
bool ReadHeaders(const uint8_t* data, size_t size, Header* h) {
    if (size < kFileHeaderSize + 4 || data[0] != 'B' || data[1] != 'M') return false;
    const uint32_t headerSize = Le32(data + kFileHeaderSize);
    if (!KnownHeaderSize(headerSize) || headerSize > size - kFileHeaderSize) return false;
    const uint8_t* info = data + kFileHeaderSize;
    h->paletteOffset = kFileHeaderSize + headerSize;
    if (headerSize == kCoreHeaderSize) {
        h->width = Le16(info + 4);
        h->height = Le16(info + 6);
        h->bitsPerPixel = Le16(info + 10);
        h->paletteEntrySize = 3;
    } else {
        h->width = static_cast<int32_t>(Le32(info + 4));
        h->height = static_cast<int32_t>(Le32(info + 8));
        h->bitsPerPixel = Le16(info + 14);
        h->compression = Le32(info + 16);
        h->colorsUsed = Le32(info + 32);
    }
    const int64_t rows = h->height < 0 ? -h->height : h->height;
    if (h->width < 1 || h->width > kMaxBmpSide || rows < 1 || rows > kMaxBmpSide) return false;

    switch (h->bitsPerPixel) {
        case 1:
        case 4:
        case 8:
        case 24:
            if (h->compression != kCompressionNone) return false;
            break;
        case 16:
        case 32:
            if (h->compression != kCompressionNone && h->compression != kCompressionBitFields) return false;
            break;
        default: return false;
    }

    if (h->compression == kCompressionBitFields) {
        // Behind a 40-byte header, inside the longer ones (at the same place).
        const size_t at = kFileHeaderSize + kInfoHeaderSize;
        if (at + 12 > size) return false;
        for (int i = 0; i < 3; ++i) h->masks[i] = Le32(data + at + 4 * i);
        if (headerSize == kInfoHeaderSize) h->paletteOffset += 12;
    } else if (h->bitsPerPixel == 16) {
        h->masks[0] = 0x7C00;
        h->masks[1] = 0x03E0;
        h->masks[2] = 0x001F;
    } else if (h->bitsPerPixel == 32) {
        h->masks[0] = 0xFF0000;
        h->masks[1] = 0x00FF00;
        h->masks[2] = 0x0000FF;
    }
    return true;
}

// The palette's entries: as many as the header says (all the bits allow when it says 0); none
// above 8 bits a pixel.
size_t PaletteCountOf(const Header& h) {
    if (h.bitsPerPixel > 8) return 0;
    return h.colorsUsed != 0 ? h.colorsUsed : size_t{1} << h.bitsPerPixel;
}

// Where the pixel rows lie: each padded to 4 bytes; the last one needs only its pixels.
struct Rows {
    int width;
    int height;
    uint64_t stride;
    uint64_t lastRow;
    uint64_t pixelsAt;
};
Rows RowsOf(const uint8_t* data, const Header& h) {
    const uint64_t rowBits = static_cast<uint64_t>(h.width) * h.bitsPerPixel;
    return Rows{static_cast<int>(h.width), static_cast<int>(h.height < 0 ? -h.height : h.height),
                (rowBits + 31) / 32 * 4, (rowBits + 7) / 8, Le32(data + 10)};
}

}  // namespace

bool ReadBmpSize(const uint8_t* data, size_t size, Size* pSize, uint64_t* pBytesUsed) {
    Header h;
    if (data == nullptr || pSize == nullptr || pBytesUsed == nullptr || !ReadHeaders(data, size, &h)) return false;
    const size_t paletteCount = PaletteCountOf(h);
    if (paletteCount > 256) return false;
    const Rows rows = RowsOf(data, h);
    *pSize = Size{rows.width, rows.height};
    // The pixels may lie anywhere, even over the headers: through whichever ends last.
    *pBytesUsed = std::max<uint64_t>(rows.pixelsAt + rows.stride * static_cast<uint64_t>(rows.height - 1) + rows.lastRow,
                                     h.paletteOffset + paletteCount * h.paletteEntrySize);
    return true;
}

Bitmap* ReadBmp(const uint8_t* data, size_t size, BmpStatus* pStatus) {
    BmpStatus ignored;
    BmpStatus& status = pStatus != nullptr ? *pStatus : ignored;
    status = BmpStatus::kRefused;
    Header h;
    if (data == nullptr || !ReadHeaders(data, size, &h)) return nullptr;

    uint32_t colours[256] = {};
    const size_t paletteCount = PaletteCountOf(h);
    if (paletteCount != 0) {
        if (paletteCount > 256) return nullptr;
        if (h.paletteOffset > size || paletteCount * h.paletteEntrySize > size - h.paletteOffset) return nullptr;
        for (size_t i = 0; i < paletteCount; ++i) {
            const uint8_t* entry = data + h.paletteOffset + i * h.paletteEntrySize;  // blue, green, red
            colours[i] = static_cast<uint32_t>(entry[2]) << 16 | static_cast<uint32_t>(entry[1]) << 8 | entry[0];
        }
    }

    const Rows rows = RowsOf(data, h);
    const int width = rows.width;
    const int height = rows.height;
    const uint64_t stride = rows.stride;
    const uint64_t lastRow = rows.lastRow;
    const uint64_t pixelsAt = rows.pixelsAt;
    if (pixelsAt > size || stride * static_cast<uint64_t>(height - 1) + lastRow > size - pixelsAt) return nullptr;

    Bitmap* bitmap = NewBitmap(width, height, CAIRO_FORMAT_RGB24, 24);
    if (bitmap == nullptr) {
        status = BmpStatus::kNoMemory;
        return nullptr;
    }
    const Channel red(h.masks[0]);
    const Channel green(h.masks[1]);
    const Channel blue(h.masks[2]);
    cairo_surface_flush(bitmap->surface);
    for (int row = 0; row < height; ++row) {
        const uint8_t* in = data + pixelsAt + static_cast<size_t>(stride) * static_cast<size_t>(row);
        uint32_t* out = RowOf(bitmap->surface, h.height < 0 ? row : height - 1 - row);
        switch (h.bitsPerPixel) {
            case 1:
            case 4:
            case 8: {
                const unsigned bits = h.bitsPerPixel;
                const unsigned perByte = 8 / bits;
                const unsigned valueMask = (1u << bits) - 1;
                for (int x = 0; x < width; ++x) {
                    const unsigned shift = 8 - bits * (x % perByte + 1);
                    const unsigned index = (in[x / perByte] >> shift) & valueMask;
                    out[x] = 0xFF000000 | colours[index];  // past the palette: black
                }
                break;
            }
            case 16:
                for (int x = 0; x < width; ++x) {
                    const uint32_t pixel = Le16(in + 2 * x);
                    out[x] = 0xFF000000 | red.Of(pixel) << 16 | green.Of(pixel) << 8 | blue.Of(pixel);
                }
                break;
            case 24:
                for (int x = 0; x < width; ++x, in += 3) {
                    out[x] = 0xFF000000 | static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[0];
                }
                break;
            default:
                for (int x = 0; x < width; ++x) {
                    const uint32_t pixel = Le32(in + 4 * x);
                    out[x] = 0xFF000000 | red.Of(pixel) << 16 | green.Of(pixel) << 8 | blue.Of(pixel);
                }
                break;
        }
    }
    cairo_surface_mark_dirty(bitmap->surface);
    status = BmpStatus::kOk;
    return bitmap;
}

}  // namespace pal::draw
