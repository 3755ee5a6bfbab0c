// Inside the drawing module: the object records, the device context and the helpers its files
// share.
#pragma once

#include "PalDraw.h"

#include <pango/pango.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace pal::draw {

class Object {
public:
    explicit Object(bool stock) : stock_(stock) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    bool stock() const { return stock_; }
    std::atomic<int> refs{1};

private:
    const bool stock_;
};

class Pen final : public Object {
public:
    Pen(int style, int width, Color color, bool stock = false)
        : Object(stock), style(style), width(width < 1 ? 1 : width), color(color) {}
    const int style;
    const int width;  // at least 1
    const Color color;
};

class Bitmap final : public Object {
public:
    Bitmap(cairo_surface_t* surface, int bitsPerPixel) : Object(false), surface(surface), bitsPerPixel(bitsPerPixel) {}
    ~Bitmap() override;
    cairo_surface_t* const surface;  // owned: RGB24, or ARGB32 premultiplied
    const int bitsPerPixel;
    // A kept palette: one index a pixel, rows top first, and the palette.
    std::vector<uint8_t> indices;
    std::vector<PaletteEntry> palette;
    // The copy drawn for a colour key: the key's pixels transparent, made at the first drawing
    // with that key (bitmaps are drawn from one thread at a time).
    cairo_surface_t* keyed = nullptr;
    Color keyedColor = kInvalidColor;
};

class Brush final : public Object {
public:
    Brush(bool hollow, Color color, bool stock = false) : Object(stock), hollow(hollow), color(color) {}
    // A pattern brush: the bitmap (one reference) repeated from the context's origin.
    explicit Brush(Bitmap* pattern) : Object(false), hollow(false), color(0), pattern(pattern) {}
    ~Brush() override;
    const bool hollow;
    const Color color;
    Bitmap* const pattern = nullptr;
};

class Font final : public Object {
public:
    Font(PangoFontDescription* description, const FontSpec& spec, bool stock = false);
    ~Font() override;
    PangoFontDescription* const description;  // owned
    const bool underline;
    const bool strikeOut;
    // Tells one font from another even when a freed font's address is taken again.
    const uint64_t serial;
};

// Pango state of one context, made at its first text call.
struct TextState {
    PangoContext* context = nullptr;
    PangoLayout* layout = nullptr;
    uint64_t fontSerial = 0;    // the font the layout is set up for
    unsigned contextSerial = 0;  // and the context's state (its font map) it was set up in
    int lineHeight = 0;
    ~TextState();
};

struct Dc {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    Format format = Format::kRgb24;
    int width = 0;
    int height = 0;

    Pen* pen = nullptr;  // each selected object holds one reference
    Brush* brush = nullptr;
    Font* font = nullptr;
    Color textColor = 0;
    Color bkColor = Rgb(255, 255, 255);
    BkMode bkMode = BkMode::kOpaque;
    cairo_region_t* clip = nullptr;  // null: unclipped

    // A window's context: the window and where its surface goes back to.
    RTS_HANDLE window = nullptr;
    WindowSurfaces* surfaces = nullptr;
    bool drawn = false;

    TextState* text = nullptr;
};
// What a library built apart from the program relies on (PalDraw.h).
static_assert(offsetof(Dc, surface) == 0, "the surface is the first word of a Dc");

// Pango and fontconfig are used by one thread at a time: every text call holds this lock.
std::mutex& TextLock();
// The font map text is laid out with: replaced when the font files change (contexts made
// before move to the new one on their next use). Called with TextLock held.
PangoFontMap* FontMap();
// Frees a context's text state; takes TextLock itself.
void DeleteTextState(TextState* text);

// A bitmap of a new image surface in the format (width and height 1 .. kMaxBitmapSide), or
// null; and the first pixel of a row of an image surface (flush it before, mark it dirty after
// writing).
Bitmap* NewBitmap(int width, int height, cairo_format_t format, int bitsPerPixel);
uint32_t* RowOf(cairo_surface_t* surface, int y);

// Sets the colour as the source of the context's drawing.
void SetSourceColor(cairo_t* cr, Color color);
// Paints the source area (sx, sy, sourceWidth, sourceHeight) of the surface stretched onto
// the destination area with the operator, nearest pixel; a width or height whose sign
// differs from its source's mirrors. The surface must not be the context's own.
void PaintStretched(Dc* dst, int x, int y, int width, int height, cairo_surface_t* source, int sx, int sy,
                    int sourceWidth, int sourceHeight, cairo_operator_t op);
// Puts the context's clip region onto its cairo_t again (after a change).
void ApplyClip(Dc* dc);
// A rectangle with its corners in order.
Rect Normalised(const Rect& rect);

}  // namespace pal::draw
