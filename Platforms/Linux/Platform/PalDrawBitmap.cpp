// Bitmaps: image surfaces made from decoded rows or 32-bit pixels, and their drawing into a
// context by copy, colour key or alpha.
#include "PalDrawPrivate.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pal::draw {

namespace {

// Turns decoded rows or 32-bit pixels into Cairo image surfaces and paints them into contexts.
// Both creators get a blank surface from NewBitmap and fill it row by row through RowOf, between
// the flush and mark-dirty calls that Cairo requires around direct pixel access. Translucent
// pixels are stored premultiplied, as Cairo's ARGB32 format demands. Drawing passes the surface to
// PaintStretched; a colour-key draw first makes a converted copy, which the bitmap caches until a
// different key is used.
constexpr uint32_t Pack(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

// c * a / 255, rounded: the premultiplication of one channel.
constexpr uint32_t Premultiply(uint32_t c, uint32_t a) {
    // Divides by 255 without a division: c = 200, a = 128 gives t = 25728, then (25728 + 100) >> 8
    // = 100. For 8-bit inputs the result never exceeds a, which premultiplied pixels must respect.
    const uint32_t t = c * a + 128;
    return (t + (t >> 8)) >> 8;
}

// The bitmap's pixels with those of the key colour (0x00RRGGBB) transparent, the rest opaque.
cairo_surface_t* KeyedCopy(cairo_surface_t* surface, uint32_t key) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    cairo_surface_t* keyed = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(keyed) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(keyed);
        return nullptr;
    }
    cairo_surface_flush(surface);
    cairo_surface_flush(keyed);
    for (int y = 0; y < height; ++y) {
        const uint32_t* in = RowOf(surface, y);
        uint32_t* out = RowOf(keyed, y);
        for (int x = 0; x < width; ++x) {
            // The top byte is masked off, so alpha plays no part in the match. With key 0xFF00FF,
            // a pixel 0xFFFF00FF becomes 0, the premultiplied form of full transparency, while
            // 0xFF102030 stays as it is.
            const uint32_t rgb = in[x] & 0xFFFFFF;
            out[x] = rgb == key ? 0 : (rgb | 0xFF000000);
        }
    }
    cairo_surface_mark_dirty(keyed);
    return keyed;
}

}  // namespace

// Returns null for a side outside 1 to kMaxBitmapSide or when memory runs out. On success the
// Bitmap takes over the surface's only reference and its destructor drops it.
Bitmap* NewBitmap(int width, int height, cairo_format_t format, int bitsPerPixel) {
    if (width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide) return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(format, width, height);
    // Cairo reports a failed creation through the status of the surface it returns, not through a
    // null pointer. The error surface may be destroyed like any other.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    Bitmap* bitmap = new (std::nothrow) Bitmap(surface, bitsPerPixel);
    if (bitmap == nullptr) cairo_surface_destroy(surface);
    return bitmap;
}

// Steps by the stride, since Cairo may pad rows beyond width * 4 bytes, and multiplies in size_t
// so that the offset cannot overflow an int. The row number is not checked: callers keep y within
// 0 to height - 1.
uint32_t* RowOf(cairo_surface_t* surface, int y) {
    unsigned char* data = cairo_image_surface_get_data(surface);
    return reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) *
                                                  static_cast<size_t>(cairo_image_surface_get_stride(surface)));
}

Bitmap::~Bitmap() {
    cairo_surface_destroy(surface);
    if (keyed != nullptr) cairo_surface_destroy(keyed);
}

Bitmap* CreateBitmap(int width, int height, int bytesPerPixel, const uint8_t* rows, const PaletteEntry* palette,
                     int paletteCount) {
    if (rows == nullptr || (bytesPerPixel != 1 && bytesPerPixel != 3 && bytesPerPixel != 4)) return nullptr;
    // The colour table below has 256 entries, one for each possible index byte, so a longer
    // palette would overrun it. A count of 0 is accepted and gives a black image.
    if (bytesPerPixel == 1 && (palette == nullptr || paletteCount < 0 || paletteCount > 256)) return nullptr;
    const bool alpha = bytesPerPixel == 4;
    Bitmap* bitmap = NewBitmap(width, height, alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, 8 * bytesPerPixel);
    if (bitmap == nullptr) return nullptr;

    uint32_t colours[256] = {};  // a palette's pixels; indices past its end stay black
    if (bytesPerPixel == 1) {
        try {
            // The surface holds resolved colours, so the palette and indices are copied for
            // PaletteOf and PaletteIndexAt to answer from. NewBitmap has checked both sides by
            // now, so the size product is of positive numbers.
            bitmap->palette.assign(palette, palette + paletteCount);
            bitmap->indices.assign(rows, rows + static_cast<size_t>(width) * static_cast<size_t>(height));
        } catch (const std::bad_alloc&) {
            Release(bitmap);
            return nullptr;
        }
        for (int i = 0; i < paletteCount; ++i) colours[i] = Pack(0xFF, palette[i].red, palette[i].green, palette[i].blue);
    }

    cairo_surface_flush(bitmap->surface);
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
    for (int y = 0; y < height; ++y) {
        // Input rows are packed without padding: at width 5 and 3 bytes a pixel, row 2 starts at
        // byte 30.
        const uint8_t* in = rows + static_cast<size_t>(y) * rowBytes;
        uint32_t* out = RowOf(bitmap->surface, y);
        switch (bytesPerPixel) {
            case 1:
                for (int x = 0; x < width; ++x) out[x] = colours[in[x]];
                break;
            case 3:
                for (int x = 0; x < width; ++x, in += 3) out[x] = Pack(0xFF, in[0], in[1], in[2]);
                break;
            default:
                for (int x = 0; x < width; ++x, in += 4) {
                    const uint32_t a = in[3];
                    // Multiplying by an alpha of 255 would leave the channels unchanged, so opaque
                    // pixels skip it.
                    if (a == 0xFF) {
                        out[x] = Pack(a, in[0], in[1], in[2]);
                    } else {
                        out[x] = Pack(a, Premultiply(in[0], a), Premultiply(in[1], a), Premultiply(in[2], a));
                    }
                }
                break;
        }
    }
    cairo_surface_mark_dirty(bitmap->surface);
    return bitmap;
}

// Expects width * height packed pixels. The top byte is forced to 0xFF, so the result reports 32
// bits a pixel but no alpha.
Bitmap* CreateBitmapFromPixels(int width, int height, const uint32_t* pixels) {
    if (pixels == nullptr) return nullptr;
    Bitmap* bitmap = NewBitmap(width, height, CAIRO_FORMAT_RGB24, 32);
    if (bitmap == nullptr) return nullptr;
    cairo_surface_flush(bitmap->surface);
    for (int y = 0; y < height; ++y) {
        uint32_t* out = RowOf(bitmap->surface, y);
        for (int x = 0; x < width; ++x) out[x] = pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + x] | 0xFF000000;
    }
    cairo_surface_mark_dirty(bitmap->surface);
    return bitmap;
}

Size SizeOf(const Bitmap* bitmap) {
    if (bitmap == nullptr) return Size{};
    return Size{cairo_image_surface_get_width(bitmap->surface), cairo_image_surface_get_height(bitmap->surface)};
}

int BitsPerPixel(const Bitmap* bitmap) { return bitmap != nullptr ? bitmap->bitsPerPixel : 0; }

// The surface's format decides, since 32 bits a pixel can also mean an opaque bitmap from
// CreateBitmapFromPixels.
bool HasAlpha(const Bitmap* bitmap) {
    return bitmap != nullptr && cairo_image_surface_get_format(bitmap->surface) == CAIRO_FORMAT_ARGB32;
}

// The span points into the bitmap's own storage and must not be used after the bitmap is deleted.
// It is empty for bitmaps made without a palette.
std::span<const PaletteEntry> PaletteOf(const Bitmap* bitmap) {
    if (bitmap == nullptr) return {};
    return std::span<const PaletteEntry>(bitmap->palette.data(), bitmap->palette.size());
}

// Yields 0 for a null bitmap, one without indices, or a position outside, so 0 alone does not
// prove that a pixel has index 0.
int PaletteIndexAt(const Bitmap* bitmap, int x, int y) {
    if (bitmap == nullptr || bitmap->indices.empty()) return 0;
    const Size size = SizeOf(bitmap);
    if (x < 0 || y < 0 || x >= size.width || y >= size.height) return 0;
    return bitmap->indices[static_cast<size_t>(y) * static_cast<size_t>(size.width) + x];
}

cairo_surface_t* SurfaceOf(Bitmap* bitmap) { return bitmap != nullptr ? bitmap->surface : nullptr; }

// The cast selects the Object overload; without it this function would call itself.
void Release(Bitmap* bitmap) { Release(static_cast<Object*>(bitmap)); }

void DrawBitmap(Dc* dst, int x, int y, int width, int height, Bitmap* bitmap, BitmapMode mode, Color key) {
    if (dst == nullptr || bitmap == nullptr) return;
    const Size size = SizeOf(bitmap);
    cairo_surface_t* source = bitmap->surface;
    cairo_operator_t op = CAIRO_OPERATOR_SOURCE;
    if (mode == BitmapMode::kAlphaBlend) {
        op = CAIRO_OPERATOR_OVER;
    } else if (mode == BitmapMode::kColorKey) {
        // Rebuilds the key as 0x00RRGGBB, the form KeyedCopy compares with.
        const uint32_t rgb = Pack(0, RedOf(key), GreenOf(key), BlueOf(key));
        if (bitmap->keyed == nullptr || bitmap->keyedColor != rgb) {
            // The new copy is made before the old one is dropped, so a failure draws nothing and
            // leaves the cached copy and its key matching.
            cairo_surface_t* keyed = KeyedCopy(bitmap->surface, rgb);
            if (keyed == nullptr) return;
            if (bitmap->keyed != nullptr) cairo_surface_destroy(bitmap->keyed);
            bitmap->keyed = keyed;
            bitmap->keyedColor = rgb;
        }
        source = bitmap->keyed;
        op = CAIRO_OPERATOR_OVER;
    }
    PaintStretched(dst, x, y, width, height, source, 0, 0, size.width, size.height, op);
}

}  // namespace pal::draw
