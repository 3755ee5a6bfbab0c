// The drawing layer of the local visualisation: drawing contexts (off-screen, window and
// wrapped ones), pens, brushes and fonts, shapes, clipping and transformations, text drawing
// and measurement, gradient and pattern brushes, bitmaps from JPEG, PNG and BMP files. The
// paint-command interpreter, the target-visualisation instances and the window layer draw
// through it; application code cannot call it (its IEC table is empty).
//
// Handles are addresses of records the component owns, or RTS_INVALID_HANDLE (-1) when
// invalid; every operation answers ERR_PARAMETER for -1 (and for 0 where said). Pens and fonts
// are the platform's own objects (pal::draw::Pen, pal::draw::Font); a context's OS device
// context is a pal::draw::Dc. Pens, brushes and fonts are reference counted: one freed while
// it is selected in a context stays usable there until it is replaced or the context deleted.
//
// Rectangles: shapes and text take right and bottom as inside the shape, clearing, copies
// and clipping as outside it. Every coordinate goes through the context's active
// transformation, cut toward zero.
//
// Colours are 0xAARRGGBB; pens, solid brushes and the text colour hand the platform
// 0x00BBGGRR (SysGraphicConvertColor), the background colour goes to it as given.
//
// Threads: no locks around drawing. A context and the objects selected in it are used by one
// thread at a time. JPEG and PNG loads share one decode array and take turns with it.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysGraphic = 261;
inline constexpr RTS_UI32 CMP_VERSION_SysGraphic = 0x03050F00;

// --- handles and geometry ------------------------------------------------------------------

typedef RTS_HANDLE SysGraphicDeviceContext;
typedef RTS_HANDLE SysGraphicBrush;
typedef RTS_HANDLE SysGraphicPen;
typedef RTS_HANDLE SysGraphicFont;
typedef RTS_HANDLE SysGraphicTransformation;
typedef RTS_HANDLE SysGraphicBitmap;

struct SysGraphicPoint {
    RTS_I16 x;
    RTS_I16 y;
};
static_assert(sizeof(SysGraphicPoint) == 4);

struct SysGraphicRect {
    RTS_I16 left;
    RTS_I16 top;
    RTS_I16 right;
    RTS_I16 bottom;
};
static_assert(sizeof(SysGraphicRect) == 8);

struct SysGraphicPointF {
    RTS_REAL32 x;
    RTS_REAL32 y;
};
struct SysGraphicRectF {
    RTS_REAL32 left;
    RTS_REAL32 top;
    RTS_REAL32 right;
    RTS_REAL32 bottom;
};

// A width and a height: text extents, bitmap sizes.
struct SysGraphicSize {
    RTS_I16 width;
    RTS_I16 height;
};
static_assert(sizeof(SysGraphicSize) == 4);

// --- settings [SysGraphic] -----------------------------------------------------------------

inline constexpr const char* SYSGRAPHIC_SETTINGS_SECTION = "SysGraphic";
// Font files to install, relative to the program's directory: "Graphics.Font.<n>", n = 0, 1,
// ...; the list ends at the first key missing. Installed at CH_INIT2, removed at CH_POSTEXIT.
inline constexpr const char* SYSGRAPHIC_KEY_FONT = "Graphics.Font";
// Read at the first JPEG or PNG load: the size in bytes of the one array every JPEG and PNG is
// decoded into (decoded rows, 3 or 4 bytes a pixel); an image that does not fit is refused with
// a message on standard output that names the key. Default: 9830400 (2560 x 1280 RGB) when at
// least 48 MiB of physical memory are available then, else 2359296 (1024 x 768 RGB).
inline constexpr const char* SYSGRAPHIC_KEY_MAX_JPEG_BYTE_ARRAY_SIZE = "Win32.MaxJpegByteArraySize";
inline constexpr RTS_I32 SYSGRAPHIC_DEFAULT_JPEG_BYTE_ARRAY_LARGE = 9830400;
inline constexpr RTS_I32 SYSGRAPHIC_DEFAULT_JPEG_BYTE_ARRAY_SMALL = 2359296;
inline constexpr RTS_UI64 SYSGRAPHIC_LARGE_ARRAY_MEMORY = 48ull * 1024 * 1024;
// Read at the first image load: the most pixels (width x height) one image may have. A BMP, PNG
// or JPEG file whose headers give more is refused before its pixels are read or decoded (result
// ERR_OUT_OF_RANGE, a rated warning naming the file): a small file can describe a picture of a
// gigabyte. Values below 1 take the default, 33554432 (an 8192 x 4096 picture, 128 MiB decoded),
// which no display's visualisation reaches.
inline constexpr const char* SYSGRAPHIC_KEY_MAX_IMAGE_PIXELS = "MaxImagePixels";
inline constexpr RTS_I32 SYSGRAPHIC_DEFAULT_MAX_IMAGE_PIXELS = 33554432;
// Read at the first PNG load: non-zero keeps the palette of 8-bit palette images (without
// transparency), which then load as 8-bit palette bitmaps; default 0 (expanded to RGB).
inline constexpr const char* SYSGRAPHIC_KEY_LOAD_PNG_PALETTE = "Win32.LoadPNGImagesPalette";
inline constexpr RTS_I32 SYSGRAPHIC_DEFAULT_LOAD_PNG_PALETTE = 0;
// Read at the first SysGraphicDrawRect: whether a rectangle's given right and bottom are
// drawn (1, the default) or left out (0); with ...CE5 = 1 they are left out while the null
// pen is selected.
inline constexpr const char* SYSGRAPHIC_KEY_OLD_DRAW_RECT = "WinCE.UseOldDrawRectMethod";
inline constexpr RTS_I32 SYSGRAPHIC_DEFAULT_OLD_DRAW_RECT = 1;
inline constexpr const char* SYSGRAPHIC_KEY_OLD_DRAW_RECT_CE5 = "WinCE.UseOldDrawRectMethodCE5";
inline constexpr RTS_I32 SYSGRAPHIC_DEFAULT_OLD_DRAW_RECT_CE5 = 0;

// --- drawing contexts ----------------------------------------------------------------------

// What SysGraphicGetFeatureFlags reports: every bit but 0x1 (texts come as UTF-16) and 0x4.
inline constexpr RTS_UI32 SYSGRAPHIC_FEATURE_FLAGS = 0xFFFFFFFA;

// An off-screen context of the window's outer size, in the window's colour format.
RTS_RESULT SysGraphicCreateCompatibleDeviceContext(RTS_HANDLE hWindow, SysGraphicDeviceContext* phDc);
// An off-screen context of width x height; ERR_NO_MEMORY when its surface cannot be made.
RTS_RESULT SysGraphicCreateCompatibleDeviceContextWithCustomSize(RTS_HANDLE hWindow, RTS_I16 width, RTS_I16 height,
                                                                 SysGraphicDeviceContext* phDc);
RTS_RESULT SysGraphicDeleteDeviceContext(RTS_HANDLE hWindow, SysGraphicDeviceContext hDc);
// A context that draws into the window (through the window layer's surfaces); one around the
// null device context, on which drawing has no effect, when the window gives none.
RTS_RESULT SysGraphicGetDeviceContext(RTS_HANDLE hWindow, SysGraphicDeviceContext* phDc);
RTS_RESULT SysGraphicReleaseDeviceContext(RTS_HANDLE hWindow, SysGraphicDeviceContext hDc);
// Wraps an OS device context (pal::draw::Dc*) that the caller keeps.
RTS_RESULT SysGraphicGetDeviceContextForWindowDeviceContext(RTS_HANDLE hWindow, RTS_HANDLE hOsDc,
                                                             SysGraphicDeviceContext* phDc);
RTS_RESULT SysGraphicReleaseDeviceContextForWindowDeviceContext(RTS_HANDLE hWindow, SysGraphicDeviceContext hDc);

// The colour SysGraphicClearRectangle fills with, handed to the platform as given.
RTS_RESULT SysGraphicSetBackgroundColor(SysGraphicDeviceContext hDc, RTS_UI32 ulColor);
RTS_RESULT SysGraphicClearRectangle(SysGraphicDeviceContext hDc, SysGraphicRect rect);
// Copies the rectangle's area of the source to the same place in the destination (stretched
// by the destination's active transformation).
RTS_RESULT SysGraphicBitBlt(SysGraphicDeviceContext hDest, SysGraphicDeviceContext hSource, SysGraphicRect rect);
RTS_RESULT SysGraphicStretchBlt(SysGraphicDeviceContext hDest, SysGraphicRect destRect,
                                SysGraphicDeviceContext hSource, SysGraphicRect sourceRect);

// Without effect here, but always paired by the callers.
RTS_RESULT SysGraphicBeginPaint(SysGraphicDeviceContext hDc, RTS_HANDLE* phPaint);
RTS_RESULT SysGraphicEndPaint(SysGraphicDeviceContext hDc, RTS_HANDLE hPaint);
// ERR_NOT_SUPPORTED: the callers track invalid areas themselves.
RTS_RESULT SysGraphicInvalidateRectangle(SysGraphicDeviceContext hDc, SysGraphicRect rect);
RTS_RESULT SysGraphicResetInvalidation(SysGraphicDeviceContext hDc);
RTS_RESULT SysGraphicInvalidateClientArea(SysGraphicDeviceContext hDc);
// Mode 0 (no anti-aliasing of shapes) only: ERR_NOT_SUPPORTED for any other.
RTS_RESULT SysGraphicSetAntiAliasingMode(SysGraphicDeviceContext hDc, RTS_UI32 ulMode);
RTS_UI32 SysGraphicGetFeatureFlags(void);
// Printing is not available: ERR_NOT_IMPLEMENTED.
RTS_RESULT SysGraphicPreparePrinting(SysGraphicDeviceContext hDc, RTS_HANDLE hPrinter, RTS_UINTPTR ulParam,
                                     SysGraphicDeviceContext* phPrintDc);
RTS_RESULT SysGraphicFinishPrinting(SysGraphicDeviceContext hDc, SysGraphicDeviceContext hPrintDc);

// --- pens, brushes and fonts ---------------------------------------------------------------

// Brush styles of SysGraphicCreateBrush.
inline constexpr RTS_UI32 SYSGRAPHIC_BRUSH_SOLID = 0;
inline constexpr RTS_UI32 SYSGRAPHIC_BRUSH_HOLLOW = 1;

// Pen styles: the platform's numbers, passed through.
inline constexpr RTS_UI32 SYSGRAPHIC_PEN_SOLID = 0;
inline constexpr RTS_UI32 SYSGRAPHIC_PEN_DASH = 1;
inline constexpr RTS_UI32 SYSGRAPHIC_PEN_NULL = 5;

// Font style flags of SysGraphicCreateFont.
inline constexpr RTS_UI32 SYSGRAPHIC_FONT_ITALIC = 0x1;
inline constexpr RTS_UI32 SYSGRAPHIC_FONT_BOLD = 0x2;
inline constexpr RTS_UI32 SYSGRAPHIC_FONT_UNDERLINE = 0x4;
inline constexpr RTS_UI32 SYSGRAPHIC_FONT_STRIKEOUT = 0x8;
// Characters of a face name; longer names are cut.
inline constexpr RTS_UI32 SYSGRAPHIC_MAX_FACE_NAME = 31;

// 0xAARRGGBB to the platform's 0x00BBGGRR (and back: the exchange is its own inverse).
constexpr RTS_UI32 SysGraphicConvertColor(RTS_UI32 ulColor) {
    return ((ulColor & 0xFF) << 16) | (ulColor & 0xFF00) | ((ulColor >> 16) & 0xFF);
}

// Style 1: the hollow brush; any other: a solid brush of the colour.
RTS_RESULT SysGraphicCreateBrush(SysGraphicDeviceContext hDc, RTS_UI32 ulStyle, RTS_UI32 ulColor,
                                 SysGraphicBrush* phBrush);
// Records the brush in the context (a platform brush is also selected into it; null clears
// the record) and hands out the brush recorded before, -1 when there was none.
RTS_RESULT SysGraphicSetBrush(SysGraphicDeviceContext hDc, SysGraphicBrush hBrush, SysGraphicBrush* phPrevious);
RTS_RESULT SysGraphicFreeBrush(SysGraphicDeviceContext hDc, SysGraphicBrush hBrush);
// A pen the platform refuses is handed out as a null pen, with ERR_OK.
RTS_RESULT SysGraphicCreatePen(SysGraphicDeviceContext hDc, RTS_I16 width, RTS_UI32 ulStyle, RTS_UI32 ulColor,
                               SysGraphicPen* phPen);
// As SysGraphicCreatePen; line cap, line join and miter limit are not used.
RTS_RESULT SysGraphicCreatePenDetailed(SysGraphicDeviceContext hDc, RTS_I32 width, RTS_UI32 ulStyle, RTS_UI32 ulColor,
                                       RTS_I16 cap, RTS_I16 join, RTS_REAL32 miterLimit, SysGraphicPen* phPen);
// Hands out the pen selected before (a platform pen, never -1).
RTS_RESULT SysGraphicSetPen(SysGraphicDeviceContext hDc, SysGraphicPen hPen, SysGraphicPen* phPrevious);
RTS_RESULT SysGraphicFreePen(SysGraphicDeviceContext hDc, SysGraphicPen hPen);
// Face name (8-bit, code page 1252, at most 31 characters used), character height in pixels,
// style flags. A font the platform refuses is handed out as a null font, with ERR_OK.
RTS_RESULT SysGraphicCreateFont(SysGraphicDeviceContext hDc, const char* pszFaceName, RTS_I16 height,
                                RTS_UI32 ulStyle, SysGraphicFont* phFont);
RTS_RESULT SysGraphicFreeFont(SysGraphicDeviceContext hDc, SysGraphicFont hFont);
RTS_RESULT SysGraphicSetFont(SysGraphicDeviceContext hDc, SysGraphicFont hFont, RTS_UI32 ulTextColor,
                             SysGraphicFont* phPrevious);
// Selects the font, sets the text colour, hands out the font selected before and the text
// colour now in effect as 0x00RRGGBB.
RTS_RESULT SysGraphicSetFont2(SysGraphicDeviceContext hDc, SysGraphicFont hFont, RTS_UI32 ulTextColor,
                              SysGraphicFont* phPrevious, RTS_UI32* pulTextColor);
RTS_RESULT SysGraphicGetFontHandle(SysGraphicDeviceContext hDc, SysGraphicFont* phFont);
// The height of "ABC" in the selected font.
RTS_RESULT SysGraphicGetFontHeight(SysGraphicDeviceContext hDc, RTS_I16* pHeight);
// A window layer's font is a SysGraphicFont: handed out unchanged.
RTS_RESULT SysGraphicGetSysWindowFont(SysGraphicDeviceContext hDc, SysGraphicFont hWindowFont, SysGraphicFont* phFont);

// --- shapes, clipping and transformations --------------------------------------------------

// Shape kinds of SysGraphicDrawRect.
inline constexpr RTS_UI32 SYSGRAPHIC_RECT = 0;
inline constexpr RTS_UI32 SYSGRAPHIC_ROUND_RECT = 1;
inline constexpr RTS_UI32 SYSGRAPHIC_ELLIPSE = 2;
inline constexpr RTS_UI32 SYSGRAPHIC_LINE_UP = 3;    // bottom-left to top-right
inline constexpr RTS_UI32 SYSGRAPHIC_LINE_DOWN = 4;  // top-left to bottom-right

// Polygon kinds of SysGraphicDrawPolygon.
inline constexpr RTS_UI32 SYSGRAPHIC_POLYGON = 0;
inline constexpr RTS_UI32 SYSGRAPHIC_POLYLINE = 1;
inline constexpr RTS_UI32 SYSGRAPHIC_BEZIER = 2;

RTS_RESULT SysGraphicDrawRect(SysGraphicDeviceContext hDc, SysGraphicRect rect, RTS_UI32 ulKind);
// Corner radii of rounded rectangles; a negative one means automatic.
RTS_RESULT SysGraphicSetRoundRectRadius(SysGraphicDeviceContext hDc, RTS_I16 radiusX, RTS_I16 radiusY);
RTS_RESULT SysGraphicDrawPolygon(SysGraphicDeviceContext hDc, RTS_I16 count, const SysGraphicPoint* pPoints,
                                 RTS_UI32 ulKind);
// Not available here (ERR_NOT_IMPLEMENTED): the callers fall back to the integer forms.
RTS_RESULT SysGraphicDrawRectF(SysGraphicDeviceContext hDc, SysGraphicRectF rect, RTS_UI32 ulKind, RTS_UI32 ulFlags);
RTS_RESULT SysGraphicDrawPolygonF(SysGraphicDeviceContext hDc, RTS_I16 count, const SysGraphicPointF* pPoints,
                                  RTS_UI32 ulKind);
RTS_RESULT SysGraphicDrawPie(SysGraphicDeviceContext hDc, SysGraphicRect rect, RTS_I16 startAngle, RTS_I16 sweepAngle,
                             RTS_UI32 ulKind);
RTS_RESULT SysGraphicRotateAt(SysGraphicDeviceContext hDc, RTS_REAL32 angle, SysGraphicPoint center, RTS_UI32 bReset);

// Clip region: a rectangle (null: none), the union with a rectangle, less a rectangle.
RTS_RESULT SysGraphicSetClipRectangle(SysGraphicDeviceContext hDc, const SysGraphicRect* pRect);
RTS_RESULT SysGraphicAddClipRectangle(SysGraphicDeviceContext hDc, SysGraphicRect rect);
RTS_RESULT SysGraphicRemoveClipRectangle(SysGraphicDeviceContext hDc, SysGraphicRect rect);

// Transformations {m0 .. m5}: (x, y) maps to (m0 x + m2 y + m4, m1 x + m3 y + m5). Only
// scaling and translation can be built; an operation applied to one acts before it.
SysGraphicTransformation SysGraphicCreateTransformation(RTS_RESULT* pResult);
// Rotation or skew (m1 or m2 at least 1e-9, m0 or m3 not above 0): -1 with ERR_NOT_IMPLEMENTED.
SysGraphicTransformation SysGraphicCreateTransformationByValues(RTS_REAL32 m0, RTS_REAL32 m1, RTS_REAL32 m2,
                                                                RTS_REAL32 m3, RTS_REAL32 m4, RTS_REAL32 m5,
                                                                RTS_RESULT* pResult);
// Also clears the active transformation of the context it was last made active in (whichever
// is active there), and its own place wherever it is active.
RTS_RESULT SysGraphicFreeTransformation(SysGraphicTransformation hTransformation);
// -1 makes the context untransformed.
RTS_RESULT SysGraphicSetActiveTransformation(SysGraphicDeviceContext hDc, SysGraphicTransformation hTransformation);
SysGraphicTransformation SysGraphicGetActiveTransformation(SysGraphicDeviceContext hDc, RTS_RESULT* pResult);
RTS_RESULT SysGraphicTransformationScale(SysGraphicTransformation hTransformation, RTS_REAL32 sx, RTS_REAL32 sy);
RTS_RESULT SysGraphicTransformationTranslate(SysGraphicTransformation hTransformation, RTS_REAL32 tx, RTS_REAL32 ty);
// Applies {m0, 0, 0, m3, m4, m5}: m1 and m2 are ignored.
RTS_RESULT SysGraphicTransformationTransform(SysGraphicTransformation hTransformation, RTS_REAL32 m0, RTS_REAL32 m1,
                                             RTS_REAL32 m2, RTS_REAL32 m3, RTS_REAL32 m4, RTS_REAL32 m5);
RTS_RESULT SysGraphicTransformationRotate(SysGraphicTransformation hTransformation, RTS_REAL32 angle);
SysGraphicTransformation SysGraphicCloneTransformation(SysGraphicTransformation hTransformation, RTS_RESULT* pResult);

// --- text ----------------------------------------------------------------------------------

// Text flags of SysGraphicDrawText and SysGraphicGetTextExtent.
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_HCENTER = 0x1;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_RIGHT = 0x2;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_HALIGN_MASK = 0x3;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_VCENTER = 0x4;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_BOTTOM = 0x8;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_VALIGN_MASK = 0xC;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_WORD_ELLIPSIS = 0x10;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_NO_MARGIN_MASK = 0x20 | 0x40 | 0x800;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_LINEBREAK = 0x100;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_END_ELLIPSIS = 0x200;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_MEASURE_IN_BOX = 0x2000;
inline constexpr RTS_UI32 SYSGRAPHIC_TEXT_UTF16 = 0x40000000;
// Line breaks (CR LF at wrap points) the layout of SYSGRAPHIC_TEXT_LINEBREAK records at most.
inline constexpr RTS_UI32 SYSGRAPHIC_MAX_LINE_BREAKS = 100;

// The text is UTF-16 with SYSGRAPHIC_TEXT_UTF16, else 8-bit (each byte the character of the
// same value). Right and bottom of the rectangle are inside.
RTS_RESULT SysGraphicDrawText(SysGraphicDeviceContext hDc, SysGraphicRect rect, const void* pText, RTS_UI32 ulFlags);
// The text is UTF-16. With SYSGRAPHIC_TEXT_MEASURE_IN_BOX *pSize holds the box on input.
RTS_RESULT SysGraphicGetTextExtent(SysGraphicDeviceContext hDc, const RTS_WCHAR* pwszText, RTS_UI32 ulFlags,
                                   SysGraphicSize* pSize);

// Metrics of the selected font, in pixels.
struct SysGraphicTextMetrics {
    RTS_I32 height;  // of a line: ascent + descent
    RTS_I32 ascent;
    RTS_I32 descent;
    RTS_I32 internalLeading;
    RTS_I32 externalLeading;
    RTS_I32 averageCharWidth;
    RTS_I32 maxCharWidth;
    RTS_I32 weight;
    RTS_UI8 italic;
    RTS_UI8 underlined;
    RTS_UI8 struckOut;
    RTS_UI8 reserved;
};
RTS_RESULT SysGraphicGetTextMetrics(SysGraphicDeviceContext hDc, SysGraphicTextMetrics* pMetrics);

// --- gradients and pattern brushes --------------------------------------------------------

// The gradient a gradient brush refers to: ten 32-bit words that its caller owns and may
// change in place while the brush exists. Colours are 0xAARRGGBB and go to the gradient
// library with their alpha.
struct SysGraphicGradient {
    RTS_UI32 style;       // not read here
    RTS_UI32 colour1;
    RTS_UI32 colour2;
    RTS_UI32 angle;       // degrees, taken modulo 360 (linear and axial)
    RTS_UI32 centreX;     // percent of the width (radial)
    RTS_UI32 centreY;     // percent of the height (radial)
    RTS_UI32 kind;        // SYSGRAPHIC_GRADIENT_...; other values draw nothing
    RTS_UI32 useColour3;  // non-zero: colour 3 takes the place of colour 2
    RTS_UI32 reserved;    // not read here
    RTS_UI32 colour3;
};
static_assert(sizeof(SysGraphicGradient) == 40);

inline constexpr RTS_UI32 SYSGRAPHIC_GRADIENT_LINEAR = 0;
inline constexpr RTS_UI32 SYSGRAPHIC_GRADIENT_RADIAL = 1;
inline constexpr RTS_UI32 SYSGRAPHIC_GRADIENT_AXIAL = 2;

// Pattern styles of SysGraphicCreatePatternBrush, each a 4 x 4 cell on white: a horizontal
// line (row 2), a vertical line (column 2), both, and the colour's pixel 10 among pixels
// dimmed to a tenth, to 0.4 and to 0.8 of the colour.
inline constexpr RTS_UI16 SYSGRAPHIC_PATTERN_HORIZONTAL = 1;
inline constexpr RTS_UI16 SYSGRAPHIC_PATTERN_VERTICAL = 2;
inline constexpr RTS_UI16 SYSGRAPHIC_PATTERN_CROSS = 3;
inline constexpr RTS_UI16 SYSGRAPHIC_PATTERN_DIM_10 = 4;
inline constexpr RTS_UI16 SYSGRAPHIC_PATTERN_DIM_40 = 5;
inline constexpr RTS_UI16 SYSGRAPHIC_PATTERN_DIM_80 = 6;

// The file the gradient library is bound from, in the program's directory. Without it (or
// without one of its functions) gradient-filled shapes keep their outline only, and
// "RenderUtils library not found" is logged once.
inline constexpr const char* SYSGRAPHIC_RENDERUTILS_FILE = "RenderUtils.dll";

// A brush that fills shapes with the gradient (the rectangle is not used). The brush refers
// to the caller's record, which must outlive it.
RTS_RESULT SysGraphicCreateGradientBrush(SysGraphicDeviceContext hDc, const SysGraphicGradient* pGradient,
                                         SysGraphicRect rect, SysGraphicBrush* phBrush);
// A brush of the 4 x 4 pattern of the style (1 .. 6) in the colour, repeated from the
// context's origin. Without an out argument: ERR_OK, and nothing is made.
RTS_RESULT SysGraphicCreatePatternBrush(SysGraphicDeviceContext hDc, RTS_UI16 style, RTS_UI32 ulColor,
                                        SysGraphicBrush* phBrush);

// --- bitmaps -------------------------------------------------------------------------------

// Flags of SysGraphicDrawBitmap.
inline constexpr RTS_UI32 SYSGRAPHIC_BITMAP_KEEP_ASPECT = 0x001;  // fit inside the rectangle
inline constexpr RTS_UI32 SYSGRAPHIC_BITMAP_NATURAL_SIZE = 0x004; // own size from the top-left corner
inline constexpr RTS_UI32 SYSGRAPHIC_BITMAP_COLOR_KEY = 0x008;    // the key colour is transparent
inline constexpr RTS_UI32 SYSGRAPHIC_BITMAP_HCENTER = 0x080;      // with KEEP_ASPECT
inline constexpr RTS_UI32 SYSGRAPHIC_BITMAP_RIGHT = 0x100;        // with KEEP_ASPECT
inline constexpr RTS_UI32 SYSGRAPHIC_BITMAP_VCENTER = 0x400;      // with KEEP_ASPECT
inline constexpr RTS_UI32 SYSGRAPHIC_BITMAP_BOTTOM = 0x800;       // with KEEP_ASPECT

// Loads an image file, its name mapped by the file layer: by the end of the name (any case)
// ".jpg" and ".jpeg" as JPEG, ".png" as PNG, every other name as a BMP file. Colour and flags
// are not used (transparency is a matter of drawing). ERR_PARAMETER for context -1; a failing
// mapping's result as it is; ERR_NO_OBJECT for a missing file, ERR_NO_MEMORY, or ERR_FAILED
// for a file that cannot be decoded (damaged, CMYK JPEG, larger than the decode array), with
// -1 in the out.
RTS_RESULT SysGraphicCreateBitmap(SysGraphicDeviceContext hDc, const char* pszFileName, RTS_UI32 ulColor,
                                  RTS_UI32 ulFlags, SysGraphicBitmap* phBitmap);
RTS_RESULT SysGraphicGetBitmapSize(SysGraphicBitmap hBitmap, SysGraphicSize* pSize);
// Draws the whole bitmap into the rectangle (right and bottom outside; mapped by the active
// transformation), stretched, fitted (KEEP_ASPECT with the alignment flags) or at its own
// size. A bitmap with alpha (from a PNG with four channels) is composed by its alpha, colour
// key or not; others are copied, leaving out the key colour (0xAARRGGBB) with COLOR_KEY.
RTS_RESULT SysGraphicDrawBitmap(SysGraphicDeviceContext hDc, SysGraphicBitmap hBitmap, SysGraphicRect rect,
                                RTS_UI32 ulColorKey, RTS_UI32 ulFlags);
RTS_RESULT SysGraphicFreeBitmap(SysGraphicDeviceContext hDc, SysGraphicBitmap hBitmap);

extern "C" RTS_RESULT SysGraphic__Entry(ComponentEntryRecord* pRecord);
