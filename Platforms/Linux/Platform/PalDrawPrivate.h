// Inside the drawing module: the object records, the device context and the helpers its files
// share.
#pragma once

#include "PalDraw.h"

#include <pango/pango.h>

#include <atomic>
#include <mutex>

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

class Brush final : public Object {
public:
    Brush(bool hollow, Color color, bool stock = false) : Object(stock), hollow(hollow), color(color) {}
    const bool hollow;
    const Color color;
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
    unsigned contextSerial = 0;  // and the font map's state it was set up in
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

// Pango and fontconfig are used by one thread at a time: every text call holds this lock.
std::mutex& TextLock();
// The font map every context lays out its text with; called with TextLock held.
PangoFontMap* FontMap();
// Frees a context's text state; takes TextLock itself.
void DeleteTextState(TextState* text);

// Sets the colour as the source of the context's drawing.
void SetSourceColor(cairo_t* cr, Color color);
// Puts the context's clip region onto its cairo_t again (after a change).
void ApplyClip(Dc* dc);
// A rectangle with its corners in order.
Rect Normalised(const Rect& rect);

}  // namespace pal::draw
