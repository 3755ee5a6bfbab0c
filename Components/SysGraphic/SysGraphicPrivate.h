// What the files of SysGraphic share: the records behind its handles, the mapping of
// coordinates through a context's active transformation, and the component-wide state.
#pragma once

#include "SysGraphicItf.h"

#include "PalDraw.h"
#include "PalThread.h"
#include "RenderUtils.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

namespace sysgraphic {

inline constexpr const char* kOwner = "SysGraphic";

// The pair the gradient library gets by address: the context's OS device context and one word
// that belongs to the library (null at creation, never read here).
using RenderContext = RenderUtilsContext;

enum class ContextKind : RTS_UI32 {
    kOffScreen,  // owns its OS device context and surface
    kWindow,     // owns a window's device context, given back on release
    kWrapped,    // wraps a device context its caller keeps
};

struct BrushRecord;
struct TransformationRecord;

// A SysGraphicDeviceContext. A context never owns its active transformation; the brush
// recorded in it holds one reference.
struct ContextRecord {
    pal::draw::Dc* pOsDc;  // null: drawing has no effect
    BrushRecord* pBrush;
    TransformationRecord* pTransformation;
    RTS_I16 radiusX;  // corner radii of rounded rectangles; negative: automatic
    RTS_I16 radiusY;
    RenderContext renderContext;

    ContextKind kind;
    RTS_HANDLE hWindow;  // a window context's window
    ContextRecord* pPrev;  // the live contexts
    ContextRecord* pNext;
};

enum BrushKind : RTS_UI32 {
    kPlatformBrush = 0,
    kGradientBrush = 1,
};

// A SysGraphicBrush.
struct BrushRecord {
    RTS_UI32 kind;
    // kPlatformBrush: the pal::draw::Brush (one reference); kGradientBrush: the caller's
    // gradient description, which the caller keeps alive while the brush exists.
    void* handle;
    // A pattern brush's pattern bitmap (one reference), else null.
    pal::draw::Bitmap* pPatternBitmap;
    // The creator's reference and one per context the brush is recorded in.
    std::atomic<RTS_I32> refs;
};

// A SysGraphicTransformation: (x, y) maps to (m0 x + m2 y + m4, m1 x + m3 y + m5).
struct TransformationRecord {
    // The context it was last made active in; cleared when that context is deleted.
    ContextRecord* pOwner;
    RTS_REAL64 m[6];
    TransformationRecord* pPrev;  // the live transformations
    TransformationRecord* pNext;
};

// --- handles -------------------------------------------------------------------------------

// The context behind a handle; null for -1 and for 0 (a null context would be dereferenced).
inline ContextRecord* ContextOf(SysGraphicDeviceContext hDc) {
    return hDc == RTS_INVALID_HANDLE ? nullptr : static_cast<ContextRecord*>(hDc);
}
inline TransformationRecord* TransformationOf(SysGraphicTransformation h) {
    return h == RTS_INVALID_HANDLE ? nullptr : static_cast<TransformationRecord*>(h);
}

inline pal::draw::Rect PalRect(const SysGraphicRect& r) { return pal::draw::Rect{r.left, r.top, r.right, r.bottom}; }

// --- contexts (SysGraphicContext.cpp) ------------------------------------------------------

// A new context around the OS device context, linked into the live contexts; null when the
// record cannot be allocated.
ContextRecord* NewContext(pal::draw::Dc* pOsDc, ContextKind kind, RTS_HANDLE hWindow);
// Releases a context: the library's render state, what the context owns by its kind, the
// brush recorded in it, the owner link of its transformations; then the record.
void FreeContext(ContextRecord* ctx);
// Contexts and transformations are made and freed from several threads (the window task and
// the visualisation's task): their lists are kept under this lock.
pal::CountedLock<std::mutex>& RegistryLock();
// The first of the live contexts (under RegistryLock).
ContextRecord*& FirstContext();

// --- transformations (SysGraphicTransform.cpp) ---------------------------------------------

// Cut toward zero to an integer; out of range values stop at the ends, NaN gives 0.
int CutToInt(RTS_REAL64 v);
// A point mapped by the context's active transformation.
pal::draw::Point MapPoint(const ContextRecord* ctx, int x, int y);
// A rectangle mapped by its two corners, as integers.
pal::draw::Rect MapCorners(const ContextRecord* ctx, int left, int top, int right, int bottom);
// The same, the members then cut to i16.
SysGraphicRect MapRect(const ContextRecord* ctx, SysGraphicRect rect);
// Clears the owner link of every transformation owned by the context (called with the
// registry lock held).
void ForgetOwnerLocked(const ContextRecord* ctx);

// --- brushes (SysGraphicObjects.cpp) -------------------------------------------------------

// A brush record of the kind around the handle (whose reference it takes over); null when the
// record cannot be allocated.
BrushRecord* NewBrush(RTS_UI32 kind, void* handle);
void AddRef(BrushRecord* brush);
// The last reference frees the platform brush, the pattern bitmap and the record.
void Release(BrushRecord* brush);

// --- shapes and gradients (SysGraphicGradient.cpp) ----------------------------------------

// Shape kind of a gradient fill over a polygon (the other kinds are those of DrawRect).
inline constexpr RTS_UI32 kGradientShapePolygon = RENDERUTILS_SHAPE_POLYGON;
// Fills the shape with the gradient of a gradient brush: rectangle (mapped, right and bottom
// as given), corner radius of a rounded rectangle, mapped points of a polygon. The gradient
// library paints it; without the library nothing is painted (and that is logged once).
void FillGradient(ContextRecord* ctx, const void* pGradient, RTS_UI32 shapeKind, SysGraphicRect rect, int radius,
                  const pal::draw::Point* pPoints, size_t count);

// The functions of the optional gradient library, each null while it is not bound.
struct RenderUtils {
    PFRenderUtilsInitialize pfInitialize;
    PFRenderUtilsFinalize pfFinalize;
    PFRenderUtilsSetClipRectangle pfSetClipRectangle;
    PFRenderUtilsDestroyCairoContext pfDestroyCairoContext;
    PFRenderUtilsDrawRadialGradient pfDrawRadialGradient;
    PFRenderUtilsDrawLinearGradient pfDrawLinearGradient;
};
RenderUtils& BoundRenderUtils();
// CH_INIT: binds "RenderUtils.dll" of the program directory and initialises it; CH_EXIT:
// finalises it. The library stays loaded until the process ends.
void BindRenderUtils();
void FinalizeRenderUtils();

// Forgets the draw-rectangle settings read at the first SysGraphicDrawRect (CH_POSTEXIT).
void ResetDrawRectSettings();

// --- text (SysGraphicText.cpp, SysGraphicTextLayout.cpp) -----------------------------------

// What the line layout of SYSGRAPHIC_TEXT_LINEBREAK does with the text.
enum class LayoutMode { kDraw, kMeasure };

// The platform's format bits for the text flags.
unsigned FormatOf(RTS_UI32 ulFlags);

// Places a block of totalHeight (lines lineHeight high) in the box by the format's vertical
// alignment, shrinking it to whole lines where it does not fit.
pal::draw::Rect AlignBlock(const pal::draw::Rect& box, int totalHeight, int lineHeight, unsigned format);

// The line layout: measures the text character by character, records the wrap points (at most
// SYSGRAPHIC_MAX_LINE_BREAKS) and CR LF line ends, and then draws the lines bottom up
// (drawing mode; *pDrew tells whether it did) or puts CR LF in place of every wrap space
// (measuring mode; the text grows by one unit per break). Returns the rectangle the text
// takes in the box.
pal::draw::Rect LayOutLines(pal::draw::Dc* pDc, const pal::draw::Rect& box, std::u16string* pText, unsigned format,
                            LayoutMode mode, bool* pDrew);

// --- bitmaps (SysGraphicBitmap.cpp, SysGraphicJpeg.cpp, SysGraphicPng.cpp) ----------------

// A SysGraphicBitmap.
struct BitmapRecord {
    pal::draw::Bitmap* pBitmap;  // one reference
    RTS_UI32 hasAlpha;           // from a PNG with four channels: drawn by its alpha
};

inline BitmapRecord* BitmapOf(SysGraphicBitmap h) {
    return h == RTS_INVALID_HANDLE ? nullptr : static_cast<BitmapRecord*>(h);
}

// The byte array all JPEG and PNG loads decode into, allocated at the first such load.
struct DecodeArray {
    RTS_UI8* pData;
    size_t size;
};

// What a decoder made: the bitmap (one reference) or a result code.
struct Decoded {
    pal::draw::Bitmap* pBitmap = nullptr;
    RTS_RESULT result = ERR_FAILED;
    bool hasAlpha = false;
};

// The decoders read the open file from its start; the path is the one the messages name. A PNG
// palette is kept when keepPalette is set and the image allows it.
// An image of more than maxPixels pixels is refused by its headers (ERR_OUT_OF_RANGE).
Decoded DecodeJpeg(FILE* file, const char* pszPath, const DecodeArray& array, RTS_UI64 maxPixels);
Decoded DecodePng(FILE* file, const char* pszPath, const DecodeArray& array, bool keepPalette, RTS_UI64 maxPixels);

// Whether an image of this size has no more pixels than the limit; else a rated warning that
// names the file (kind "BMP", "JPG" or "PNG") and false.
bool WithinPixelLimit(const char* pszKind, const char* pszPath, RTS_UI64 width, RTS_UI64 height, RTS_UI64 maxPixels);

// The message of an image (kind "JPG" or "PNG") that needs more than the decode array holds,
// on standard output.
void ReportTooLarge(const char* pszKind, const char* pszPath, unsigned long needed, const DecodeArray& array);

// CH_POSTEXIT: frees the decode array and forgets the settings read at the first loads.
void ResetImageState();

namespace testing {
// The available physical memory the decode array's default is chosen by (0: ask the system).
void SetAvailableMemory(RTS_UI64 bytes);
}  // namespace testing

// --- font files (SysGraphicFontFiles.cpp) --------------------------------------------------

// Installs (CH_INIT2) or removes (CH_POSTEXIT) the font files of the Graphics.Font.<n> keys.
void ProcessFontFiles(bool install);

}  // namespace sysgraphic
