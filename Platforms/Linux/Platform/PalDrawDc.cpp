// Device contexts: off-screen and window contexts, the objects selected in them, colours and
// modes, the clip region, pixels.
#include "PalDrawPrivate.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace pal::draw {

namespace {

// Creates drawing contexts over Cairo image surfaces and keeps their selected objects, colours and
// clip region. Memory, caller-supplied and window contexts are all built by AdoptSurface, which
// takes over one surface reference; DeleteDc gives it up, to the WindowSurfaces provider for a
// window context and to Cairo otherwise. Selections are reference-counted through Replace. The
// clip is held as a region, and each change to it is carried into the Cairo context by ApplyClip.
// The provider is shared, atomic state and must be set before a window context can be had.
std::atomic<WindowSurfaces*> s_windowSurfaces{nullptr};

cairo_format_t CairoFormat(Format format) {
    return format == Format::kArgb32 ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
}

// Wraps an image surface whose reference the context keeps (and drops when it is deleted).
Dc* AdoptSurface(cairo_surface_t* surface) {
    // The reference is consumed on failure too: each failing exit destroys it, so callers must not
    // drop it again after a null result. Other surface types are refused because the size, format
    // and pixel reads here need an image surface.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    Dc* dc = new (std::nothrow) Dc();
    if (dc == nullptr) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // cairo_create returns an error context rather than null, hence the status test. The context
    // holds its own surface reference, apart from the one stored in the Dc.
    dc->cr = cairo_create(surface);
    if (cairo_status(dc->cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(dc->cr);
        cairo_surface_destroy(surface);
        delete dc;
        return nullptr;
    }
    dc->surface = surface;
    dc->format = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32 ? Format::kArgb32 : Format::kRgb24;
    dc->width = cairo_image_surface_get_width(surface);
    dc->height = cairo_image_surface_get_height(surface);
    // The defaults are stock objects, which are not counted, so they are assigned without AddRef
    // and the Release calls in DeleteDc pass over them.
    dc->pen = BlackPen();
    dc->brush = WhiteBrush();
    dc->font = SystemFont();
    // Shapes are aliased; glyphs keep the anti-aliasing of the font options.
    cairo_set_antialias(dc->cr, CAIRO_ANTIALIAS_NONE);
    return dc;
}

// A null object changes nothing and returns null. The returned previous object carries no
// reference: unless it is a stock object, it stays usable only while someone else still holds one.
template <typename T>
T* Replace(T** slot, T* object) {
    if (object == nullptr) return nullptr;
    // Taken before the old object is released, so that selecting the object already in the slot
    // cannot bring its count to zero on the way.
    AddRef(object);
    T* previous = *slot;
    *slot = object;
    Release(previous);
    return previous;
}

}  // namespace

// Negative sides are refused, but 0 is let through; in such a context GetPixel finds every
// position outside.
Dc* CreateMemoryDc(int width, int height, Format format) {
    if (width < 0 || height < 0) return nullptr;
    return AdoptSurface(cairo_image_surface_create(CairoFormat(format), width, height));
}

Dc* CreateCompatibleDc(const Dc* other, int width, int height) {
    return CreateMemoryDc(width, height, other != nullptr ? other->format : Format::kRgb24);
}

Dc* CreateSurfaceDc(cairo_surface_t* surface) {
    if (surface == nullptr) return nullptr;
    // The extra reference is the one AdoptSurface consumes, so the caller's own stays with the
    // caller whether or not this succeeds.
    return AdoptSurface(cairo_surface_reference(surface));
}

void DeleteDc(Dc* dc) {
    if (dc == nullptr) return;
    DeleteTextState(dc->text);
    Release(dc->pen);
    Release(dc->brush);
    Release(dc->font);
    if (dc->clip != nullptr) cairo_region_destroy(dc->clip);
    // The Cairo context goes first, so that it no longer refers to the surface when that is handed
    // back or destroyed.
    cairo_destroy(dc->cr);
    if (dc->surfaces != nullptr) {
        // Finishes pending drawing before the provider gets the surface back, along with the flag
        // saying whether it was drawn on.
        cairo_surface_flush(dc->surface);
        dc->surfaces->ReleaseSurface(dc->window, dc->surface, dc->drawn);
    } else {
        cairo_surface_destroy(dc->surface);
    }
    delete dc;
}

Format FormatOf(const Dc* dc) { return dc != nullptr ? dc->format : Format::kRgb24; }
Size SizeOf(const Dc* dc) { return dc != nullptr ? Size{dc->width, dc->height} : Size{}; }
cairo_surface_t* SurfaceOf(Dc* dc) { return dc != nullptr ? dc->surface : nullptr; }

Pen* SelectPen(Dc* dc, Pen* pen) { return dc != nullptr ? Replace(&dc->pen, pen) : nullptr; }
Brush* SelectBrush(Dc* dc, Brush* brush) { return dc != nullptr ? Replace(&dc->brush, brush) : nullptr; }
Font* SelectFont(Dc* dc, Font* font) { return dc != nullptr ? Replace(&dc->font, font) : nullptr; }
Pen* SelectedPen(const Dc* dc) { return dc != nullptr ? dc->pen : nullptr; }
Brush* SelectedBrush(const Dc* dc) { return dc != nullptr ? dc->brush : nullptr; }
Font* SelectedFont(const Dc* dc) { return dc != nullptr ? dc->font : nullptr; }

Color SetTextColor(Dc* dc, Color color) {
    if (dc == nullptr) return kInvalidColor;
    // Only the low 24 bits are kept; the previous colour is returned so that callers can restore
    // it.
    return std::exchange(dc->textColor, color & 0xFFFFFF);
}
Color TextColor(const Dc* dc) { return dc != nullptr ? dc->textColor : kInvalidColor; }

Color SetBkColor(Dc* dc, Color color) {
    if (dc == nullptr) return kInvalidColor;
    return std::exchange(dc->bkColor, color & 0xFFFFFF);
}

BkMode SetBkMode(Dc* dc, BkMode mode) {
    if (dc == nullptr) return BkMode::kOpaque;
    return std::exchange(dc->bkMode, mode);
}

// --- clip region ---------------------------------------------------------------------------

Rect Normalised(const Rect& r) {
    // Puts swapped edges in order: left 10, top 20, right 4, bottom 5 becomes left 4, top 5, right
    // 10, bottom 20.
    return Rect{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
                std::max(r.top, r.bottom)};
}

namespace {

// Right and bottom are exclusive: edges 4 and 10 give a width of 6. Ordering the edges first keeps
// width and height from coming out negative.
cairo_rectangle_int_t CairoRect(const Rect& rect) {
    const Rect r = Normalised(rect);
    return cairo_rectangle_int_t{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

}  // namespace

// cairo_clip can only narrow the current clip, so the clip is reset and built again from the
// region each time. A null region means no clipping, unlike an empty one, which hides everything.
void ApplyClip(Dc* dc) {
    cairo_reset_clip(dc->cr);
    if (dc->clip == nullptr) return;
    // Drops any path left from earlier drawing, which would otherwise become part of the clip.
    cairo_new_path(dc->cr);
    const int n = cairo_region_num_rectangles(dc->clip);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(dc->clip, i, &r);
        cairo_rectangle(dc->cr, r.x, r.y, r.width, r.height);
    }
    // An empty path clips everything away, as an empty region should.
    cairo_clip(dc->cr);
}

void SetClipRect(Dc* dc, const Rect* rect) {
    if (dc == nullptr) return;
    if (dc->clip != nullptr) cairo_region_destroy(dc->clip);
    dc->clip = nullptr;
    if (rect != nullptr) {
        const cairo_rectangle_int_t r = CairoRect(*rect);
        dc->clip = cairo_region_create_rectangle(&r);
    }
    ApplyClip(dc);
}

void UnionClipRect(Dc* dc, const Rect& rect) {
    if (dc == nullptr) return;
    // With no region yet, the rectangle becomes the whole clip, so this first call narrows drawing
    // instead of leaving it unlimited.
    if (dc->clip == nullptr) {
        SetClipRect(dc, &rect);
        return;
    }
    const cairo_rectangle_int_t r = CairoRect(rect);
    cairo_region_union_rectangle(dc->clip, &r);
    ApplyClip(dc);
}

void ExcludeClipRect(Dc* dc, const Rect& rect) {
    // Without a region there is nothing to subtract from and the context stays unclipped. Taking
    // 0..5 from a clip spanning 0..10 across, at full height, leaves 5..10; removing everything
    // leaves an empty region, not a null one.
    if (dc == nullptr || dc->clip == nullptr) return;
    const cairo_rectangle_int_t r = CairoRect(rect);
    cairo_region_subtract_rectangle(dc->clip, &r);
    ApplyClip(dc);
}

bool HasClipRegion(const Dc* dc) { return dc != nullptr && dc->clip != nullptr; }

// --- pixels --------------------------------------------------------------------------------

void SetSourceColor(cairo_t* cr, Color color) {
    cairo_set_source_rgb(cr, RedOf(color) / 255.0, GreenOf(color) / 255.0, BlueOf(color) / 255.0);
}

Color GetPixel(Dc* dc, int x, int y) {
    if (dc == nullptr || x < 0 || y < 0 || x >= dc->width || y >= dc->height) return kInvalidColor;
    // Cairo may still hold unfinished drawing; the flush makes the memory read below current.
    cairo_surface_flush(dc->surface);
    const unsigned char* row = cairo_image_surface_get_data(dc->surface) +
                               static_cast<size_t>(y) * static_cast<size_t>(cairo_image_surface_get_stride(dc->surface));
    uint32_t pixel;
    // Pixels are 4 bytes in both RGB24 and ARGB32. The alpha byte is dropped afterwards, so a
    // translucent pixel yields its stored, premultiplied channels.
    memcpy(&pixel, row + static_cast<size_t>(x) * 4, sizeof(pixel));
    return Rgb((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

// --- windows -------------------------------------------------------------------------------

void SetWindowSurfaces(WindowSurfaces* surfaces) { s_windowSurfaces.store(surfaces); }

bool WindowRect(RTS_HANDLE hWindow, Rect* pRect) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces the provider in between.
    WindowSurfaces* surfaces = s_windowSurfaces.load();
    return surfaces != nullptr && pRect != nullptr && surfaces->OuterRect(hWindow, pRect);
}

Dc* GetWindowDc(RTS_HANDLE hWindow) {
    WindowSurfaces* surfaces = s_windowSurfaces.load();
    if (surfaces == nullptr) return nullptr;
    cairo_surface_t* surface = surfaces->AcquireSurface(hWindow);
    if (surface == nullptr) return nullptr;
    // The context draws on the window's own reference; DeleteDc hands it back.
    cairo_surface_t* extra = cairo_surface_reference(surface);
    Dc* dc = AdoptSurface(extra);
    if (dc == nullptr) {
        // AdoptSurface has already dropped the extra reference, so the acquired one goes back,
        // marked as not drawn on.
        surfaces->ReleaseSurface(hWindow, surface, false);
        return nullptr;
    }
    // The context now owns the extra reference, so the acquired one is dropped and a single one
    // remains for DeleteDc to hand back.
    cairo_surface_destroy(surface);
    dc->window = hWindow;
    // A non-null provider is what makes DeleteDc treat this as a window context. Storing it here
    // also returns the surface to the provider it came from, even if another has been set since.
    dc->surfaces = surfaces;
    return dc;
}

}  // namespace pal::draw
