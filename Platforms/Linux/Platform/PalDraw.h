// The drawing module of the platform layer: the 2D drawing interface the visualisation's drawing
// layer expects of its device, built on Cairo, Pango and fontconfig.
//
// A device context (Dc) is a Cairo image surface with its cairo_t and the state a drawing call
// reads: the selected pen, brush and font, the text colour, the background colour and mode, and
// an integer clip region. Shapes cover exactly the pixels the device's interface fixes: a
// rectangle (left, top, right, bottom) covers left .. right - 1 and top .. bottom - 1, outline
// included; a polyline leaves out its last point's pixel. Rectangle fills and one-pixel solid
// lines are laid down as whole pixels; ellipses, rounded rectangles and wide or dashed pens go
// through Cairo paths without anti-aliasing. Text is laid out by Pango with grey anti-aliasing.
//
// Bitmaps are image surfaces made from decoded rows or read from BMP files, drawn by copy, colour
// key or alpha; a pattern brush repeats one.
//
// Objects (pens, brushes, fonts, bitmaps) are reference counted: a context holds a reference to
// what is selected in it, so an object released while selected lives on until it is replaced or
// the context is deleted. Stock objects are never freed.
//
// Threads: a context and what is selected in it are used by one thread at a time. Object
// references and the text machinery (Pango, fontconfig) may be used from any thread.
#pragma once

#include "CmpStd.h"

#include <cairo.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pal::draw {

// A colour as the device takes it: 0x00BBGGRR, red in the low byte.
using Color = RTS_UI32;
inline constexpr Color kInvalidColor = 0xFFFFFFFF;
constexpr Color Rgb(unsigned r, unsigned g, unsigned b) { return (r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16; }
constexpr unsigned RedOf(Color c) { return c & 0xFF; }
constexpr unsigned GreenOf(Color c) { return (c >> 8) & 0xFF; }
constexpr unsigned BlueOf(Color c) { return (c >> 16) & 0xFF; }

// Right and bottom lie outside the area.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};
struct Point {
    int x = 0;
    int y = 0;
};
struct Size {
    int width = 0;
    int height = 0;
};

// --- objects -------------------------------------------------------------------------------

class Object;
class Pen;
class Brush;
class Font;

// Pen styles, as the device numbers them.
enum PenStyle : int {
    kPenSolid = 0,
    kPenDash = 1,
    kPenDot = 2,
    kPenDashDot = 3,
    kPenDashDotDot = 4,
    kPenNull = 5,
    kPenInsideFrame = 6,
};

// A pen of a style above 6 is refused (null). A width below 1 draws one pixel wide; dashes
// and dots need a width of one pixel, wider pens of those styles draw solid.
Pen* CreatePen(int style, int width, Color color);
Brush* CreateSolidBrush(Color color);
// Stock objects: the hollow brush (fills nothing), and what a new context starts with.
Brush* HollowBrush();
Brush* WhiteBrush();
Pen* BlackPen();
Font* SystemFont();

struct FontSpec {
    std::u16string_view face;  // family name; empty for the default family
    int pixelHeight = 0;       // character height in pixels; 0 for the default height
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
};
Font* CreateFont(const FontSpec& spec);

// One more reference, and one less; the last reference frees the object. Null is ignored,
// and so are stock objects.
void AddRef(Object* object);
void Release(Object* object);
void Release(Pen* pen);
void Release(Brush* brush);
void Release(Font* font);

int StyleOf(const Pen* pen);  // kPenNull for null

// --- device contexts -----------------------------------------------------------------------

// The first word of every Dc is its Cairo image surface (cairo_surface_t*): a library built
// apart from the program that is handed a context (the gradient library) reaches the pixels
// there, and draws into them with Cairo alone.
struct Dc;

enum class Format {
    kRgb24,   // screens and back buffers
    kArgb32,  // where alpha is kept
};

// An off-screen context of its own surface, cleared to black; null when the surface cannot be
// made (negative or too large a size, no memory).
Dc* CreateMemoryDc(int width, int height, Format format);
// An off-screen context in the format of another context (RGB24 when that is null).
Dc* CreateCompatibleDc(const Dc* other, int width, int height);
// A context that draws into a surface its caller keeps (it takes a reference of its own).
Dc* CreateSurfaceDc(cairo_surface_t* surface);
// Ends a context: a window's context hands its surface back to the window (see
// WindowSurfaces), the references to the selected objects are dropped. Null is ignored.
void DeleteDc(Dc* dc);

Format FormatOf(const Dc* dc);
Size SizeOf(const Dc* dc);
// The surface, for reading pixels; null for a null context.
cairo_surface_t* SurfaceOf(Dc* dc);

// Select an object and return the one it replaces (whose reference the context drops). A null
// object selects nothing and returns null. Nothing happens on a null context.
Pen* SelectPen(Dc* dc, Pen* pen);
Brush* SelectBrush(Dc* dc, Brush* brush);
Font* SelectFont(Dc* dc, Font* font);
Pen* SelectedPen(const Dc* dc);
Brush* SelectedBrush(const Dc* dc);
Font* SelectedFont(const Dc* dc);

enum class BkMode { kTransparent = 1, kOpaque = 2 };
// Each returns the value it replaces.
Color SetTextColor(Dc* dc, Color color);
Color TextColor(const Dc* dc);
Color SetBkColor(Dc* dc, Color color);  // the top byte is ignored
BkMode SetBkMode(Dc* dc, BkMode mode);

// The clip region: null for none (everything drawable), a rectangle, the union with a
// rectangle (the rectangle alone without a region), the region less a rectangle (no change
// without a region).
void SetClipRect(Dc* dc, const Rect* rect);
void UnionClipRect(Dc* dc, const Rect& rect);
void ExcludeClipRect(Dc* dc, const Rect& rect);
bool HasClipRegion(const Dc* dc);

// --- drawing -------------------------------------------------------------------------------
// Rectangles are taken in either corner order. Every call draws nothing on a null context.

// Fills with the background colour, whatever the background mode.
void FillBackground(Dc* dc, const Rect& rect);
// Outline with the pen, interior with the brush.
void Rectangle(Dc* dc, const Rect& rect);
// Corners are quarter ellipses ellipseWidth wide and ellipseHeight high.
void RoundRect(Dc* dc, const Rect& rect, int ellipseWidth, int ellipseHeight);
void Ellipse(Dc* dc, const Rect& rect);
// Lines between the points; the last point's pixel is left out.
void Polyline(Dc* dc, const Point* points, size_t count);
// Filled with the brush (alternate filling), outlined with the pen, closed.
void Polygon(Dc* dc, const Point* points, size_t count);

// Copies width x height pixels from (sx, sy) of the source to (x, y) of the destination.
void BitBlt(Dc* dst, int x, int y, int width, int height, Dc* src, int sx, int sy);
// Copies the source area stretched onto the destination area (nearest pixel); a negative
// width or height on one side mirrors.
void StretchBlt(Dc* dst, int x, int y, int width, int height, Dc* src, int sx, int sy, int sourceWidth,
                int sourceHeight);

// Something outside this module (the gradient library, which draws into the surface with a
// cairo_t of its own) has drawn into the context: a window's context then shows it.
void MarkDrawn(Dc* dc);

// The pixel's colour, kInvalidColor outside the surface or for a null context.
Color GetPixel(Dc* dc, int x, int y);

// --- bitmaps -------------------------------------------------------------------------------
//
// A bitmap is a Cairo image surface: RGB24, or ARGB32 (premultiplied) where it keeps alpha.
// Bitmaps are reference-counted objects like pens and brushes (Release frees them).

class Bitmap;

// Bitmaps are at most this wide and high (the limit of an image surface).
inline constexpr int kMaxBitmapSide = 32767;

struct PaletteEntry {
    uint8_t blue = 0;
    uint8_t green = 0;
    uint8_t red = 0;
};

// A bitmap of decoded rows, top row first, each width * bytesPerPixel bytes without padding:
// 3 bytes a pixel are R, G, B; 4 are R, G, B and a straight (not premultiplied) alpha; 1 is an
// index into the palette (kept beside the pixels; indices past its end are black). Null for a
// size outside 1 .. kMaxBitmapSide, another pixel size, or no memory.
Bitmap* CreateBitmap(int width, int height, int bytesPerPixel, const uint8_t* rows, const PaletteEntry* palette,
                     int paletteCount);
// A bitmap of 32-bit pixels, row by row: blue in the low byte, then green, then red; the top
// byte is not used (the bitmap is opaque).
Bitmap* CreateBitmapFromPixels(int width, int height, const uint32_t* pixels);

// A BMP file in memory: 1, 4 and 8 bits a pixel with a palette, 16 and 32 bits plain or with
// bit fields, 24 bits; bottom-up or top-down; at most kMaxBmpSide wide and high. Every size in
// the headers is checked against the data before it is used.
inline constexpr int kMaxBmpSide = 16384;
enum class BmpStatus {
    kOk,
    kRefused,   // not a BMP file, a damaged one, or a form that is not read (compression)
    kNoMemory,
};
Bitmap* ReadBmp(const uint8_t* data, size_t size, BmpStatus* pStatus);
// The width and height that the headers at the start of a BMP file give, checked as ReadBmp
// checks them, and how many bytes of the file ReadBmp reads for it (through the last pixel
// row): a caller can refuse a picture by its size before it reads the pixels. False for headers
// ReadBmp refuses (or too few bytes to hold them).
bool ReadBmpSize(const uint8_t* data, size_t size, Size* pSize, uint64_t* pBytesUsed);

Size SizeOf(const Bitmap* bitmap);
// Bits a pixel of what the bitmap was made from: 8 for a kept palette, 32 with alpha, else 24.
int BitsPerPixel(const Bitmap* bitmap);
bool HasAlpha(const Bitmap* bitmap);
// A kept palette bitmap's palette (empty for others) and the index of a pixel (0 elsewhere).
std::span<const PaletteEntry> PaletteOf(const Bitmap* bitmap);
int PaletteIndexAt(const Bitmap* bitmap, int x, int y);
// The pixels: 0xAARRGGBB premultiplied for ARGB32, 0x??RRGGBB for RGB24.
cairo_surface_t* SurfaceOf(Bitmap* bitmap);
void Release(Bitmap* bitmap);

enum class BitmapMode {
    kCopy,       // every pixel replaces the destination's
    kColorKey,   // pixels of the key colour are left out, the others copied
    kAlphaBlend, // composed over the destination by their (premultiplied) alpha
};
// Draws the whole bitmap stretched onto (x, y, width, height), nearest pixel; a negative width
// or height mirrors. The key colour counts for kColorKey only.
void DrawBitmap(Dc* dst, int x, int y, int width, int height, Bitmap* bitmap, BitmapMode mode,
                Color key = kInvalidColor);

// A brush that fills with the bitmap repeated from the context's origin (it takes a reference
// of its own to the bitmap); null for a null bitmap or no memory.
Brush* CreatePatternBrush(Bitmap* pattern);

// --- text ----------------------------------------------------------------------------------

// Format bits of DrawText, as the device numbers them.
inline constexpr unsigned kDtCenter = 0x1;
inline constexpr unsigned kDtRight = 0x2;
inline constexpr unsigned kDtVCenter = 0x4;
inline constexpr unsigned kDtBottom = 0x8;
inline constexpr unsigned kDtExpandTabs = 0x40;
inline constexpr unsigned kDtNoClip = 0x100;
inline constexpr unsigned kDtCalcRect = 0x400;
inline constexpr unsigned kDtNoPrefix = 0x800;
inline constexpr unsigned kDtEndEllipsis = 0x8000;
inline constexpr unsigned kDtWordEllipsis = 0x40000;

// Draws the text into the rectangle with the selected font and the text colour: lines end at
// CR LF, CR or LF; the block of lines is placed by the alignment bits and clipped to the
// rectangle unless kDtNoClip. Without kDtExpandTabs a tab is a space. With an ellipsis bit, a
// line wider than the rectangle ends in an ellipsis. '&' is never special. In the opaque
// background mode each line's cell is filled with the background colour first. With
// kDtCalcRect nothing is drawn: right and bottom of *rect become left + the widest line and
// top + the lines' height. Returns the height of the lines.
int DrawText(Dc* dc, std::u16string_view text, Rect* rect, unsigned format);
// Width and height of the text as one line (CR and LF take no room).
Size TextExtent(Dc* dc, std::u16string_view text);

struct TextMetrics {
    int height = 0;  // ascent + descent: the height of a line
    int ascent = 0;
    int descent = 0;
    int internalLeading = 0;
    int externalLeading = 0;
    int averageCharWidth = 0;
    int maxCharWidth = 0;
    int weight = 0;
    bool italic = false;
    bool underlined = false;
    bool struckOut = false;
};
// Metrics of the selected font; false for a null context.
bool GetTextMetrics(Dc* dc, TextMetrics* metrics);

// Font files: added to the application fonts of fontconfig, by their full path. AddFontFile
// answers the number of faces the file brought (0: none, the file is not kept); RemoveFontFile
// whether the file had been added. FontsChanged makes every font looked up from then on see
// the change.
int AddFontFile(const std::string& path);
bool RemoveFontFile(const std::string& path);
void FontsChanged();

// --- windows -------------------------------------------------------------------------------
//
// The drawing layer reaches a window's pixels only through the WindowSurfaces the window layer
// registers; a window is the window layer's own handle, which the drawing layer never reads.
//
// - A window context (SysGraphicGetDeviceContext) calls AcquireSurface when it is made and
//   ReleaseSurface when it is released: whatever was drawn in between is in the surface, and
//   drawn says whether anything was.
// - An off-screen context made for a window (SysGraphicCreateCompatibleDeviceContext...) asks
//   OuterRect for the window's size and acquires and releases the surface once (not drawn) to
//   take over its colour format.
// - The window layer's own painting: on a paint request it calls GetWindowDc(window), wraps the
//   context it gets with SysGraphicGetDeviceContextForWindowDeviceContext, copies the back
//   buffer into it with SysGraphicBitBlt, releases the wrapper with
//   SysGraphicReleaseDeviceContextForWindowDeviceContext and ends the context with DeleteDc,
//   which hands the surface back through ReleaseSurface; that is where the window shows it.

class WindowSurfaces {
public:
    virtual ~WindowSurfaces() = default;
    // The window's outer rectangle in screen coordinates (right and bottom outside); false when
    // the handle names no window.
    virtual bool OuterRect(RTS_HANDLE hWindow, Rect* pRect) = 0;
    // A Cairo image surface (RGB24, or ARGB32) of the window's client size that holds the
    // client area, with one reference for the caller; null when the window has none (drawing
    // then has no effect).
    virtual cairo_surface_t* AcquireSurface(RTS_HANDLE hWindow) = 0;
    // Drawing into the surface has ended; the reference AcquireSurface gave comes back (the
    // implementation drops it). drawn is true when anything was drawn, so that the window
    // shows its new content.
    virtual void ReleaseSurface(RTS_HANDLE hWindow, cairo_surface_t* surface, bool drawn) = 0;
};

// Registers the window layer's surfaces (null: none), before any window context is made. The
// object must outlive every window context made through it. Calls come from the threads that
// draw into windows, one window from one thread at a time.
void SetWindowSurfaces(WindowSurfaces* surfaces);
// The window's outer rectangle; false when no window layer knows the handle.
bool WindowRect(RTS_HANDLE hWindow, Rect* pRect);
// A context that draws into the window's client area; null when the window has no surface.
// DeleteDc gives the surface back.
Dc* GetWindowDc(RTS_HANDLE hWindow);

// --- tests ---------------------------------------------------------------------------------

namespace testing {

// One DrawText call that drew (not a measuring one): the rectangle and format it got, the text.
struct TextCall {
    Rect rect;
    unsigned format = 0;
    std::u16string text;
};
using TextRecorder = void (*)(const TextCall& call, void* user);
// Every drawing DrawText call is handed to the recorder (null: none).
void SetTextRecorder(TextRecorder recorder, void* user);

// The family fontconfig finds for the font now.
std::string ResolvedFamily(const Font* font);

}  // namespace testing

}  // namespace pal::draw
