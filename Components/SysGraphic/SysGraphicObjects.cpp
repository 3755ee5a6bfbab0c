// Pens, brushes and fonts, and the text colour.
//
// Pens and fonts are the platform's objects; brushes are records that also carry gradient and
// pattern brushes. All three are reference counted: a context holds a reference to what is
// selected (or, for brushes, recorded) in it, so one freed while in use stays valid there
// until it is replaced or the context is deleted.
#include "SysGraphicPrivate.h"

#include "CMUtlwItf.h"
#include "SysMemItf.h"

#include <new>

namespace sysgraphic {

// Hands out drawing objects as opaque handles: each entry point checks its context and handle,
// converts the colour where one is given, then passes the work to the platform layer. Brushes take
// a detour through a counted record, because the context remembers its current brush there as well
// as in the platform. A new record starts with one reference, which belongs to the creator;
// selecting adds one for the context, and freeing or replacing gives one back. The last one to go
// destroys the record. If no record can be allocated, the platform handle still belongs to the
// caller.
BrushRecord* NewBrush(RTS_UI32 kind, void* handle) {
    RTS_RESULT result = ERR_FAILED;
    void* memory = SysMemAllocData(kOwner, sizeof(BrushRecord), &result);
    if (memory == nullptr) return nullptr;
    auto* brush = new (memory) BrushRecord();
    brush->kind = kind;
    brush->handle = handle;
    brush->pPatternBitmap = nullptr;
    brush->refs.store(1, std::memory_order_relaxed);
    return brush;
}

// Relaxed order is enough here, since whoever adds a reference must already hold a valid one; only
// the final release has to synchronise.
void AddRef(BrushRecord* brush) {
    if (brush != nullptr) brush->refs.fetch_add(1, std::memory_order_relaxed);
}

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference. With
// two references the first call sees 2 and returns, the second sees 1 and destroys. The
// acquire-release order makes other threads' earlier use of the record visible before it is torn
// down.
void Release(BrushRecord* brush) {
    if (brush == nullptr || brush->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The handle is a platform brush only for this kind, so for the others the cast would be wrong
    // and the handle is left alone.
    if (brush->kind == kPlatformBrush) pal::draw::Release(static_cast<pal::draw::Brush*>(brush->handle));
    pal::draw::Release(brush->pPatternBitmap);
    // The record was built by placement new in SysMem memory, so the destructor is called by hand
    // before the memory goes back under the same owner.
    brush->~BrushRecord();
    SysMemFreeData(kOwner, brush);
}

}  // namespace sysgraphic

using namespace sysgraphic;

namespace {

// Dereferences the context unchecked: callers must first have found ContextOf(hDc) to be non-null.
pal::draw::Dc* OsDcOf(SysGraphicDeviceContext hDc) { return ContextOf(hDc)->pOsDc; }

}  // namespace

// Every style other than hollow gives a solid brush. The context is only validated, and *phBrush
// is written only on success.
RTS_RESULT SysGraphicCreateBrush(SysGraphicDeviceContext hDc, RTS_UI32 ulStyle, RTS_UI32 ulColor,
                                 SysGraphicBrush* phBrush) {
    if (ContextOf(hDc) == nullptr || phBrush == nullptr) return ERR_PARAMETER;
    pal::draw::Brush* platform = ulStyle == SYSGRAPHIC_BRUSH_HOLLOW
                                     ? pal::draw::HollowBrush()
                                     : pal::draw::CreateSolidBrush(SysGraphicConvertColor(ulColor));
    BrushRecord* brush = NewBrush(kPlatformBrush, platform);
    if (brush == nullptr) {
        // No record took over the platform brush, so it is released here or it would leak.
        pal::draw::Release(platform);
        return ERR_NO_MEMORY;
    }
    *phBrush = brush;
    return ERR_OK;
}

// A null brush is accepted and clears the recorded one, while the platform selection stays as it
// was.
RTS_RESULT SysGraphicSetBrush(SysGraphicDeviceContext hDc, SysGraphicBrush hBrush, SysGraphicBrush* phPrevious) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr || hBrush == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    auto* brush = static_cast<BrushRecord*>(hBrush);
    // A gradient brush is only recorded: the shapes fill it themselves and the platform keeps
    // the brush selected before.
    if (brush != nullptr && brush->kind == kPlatformBrush) {
        pal::draw::SelectBrush(ctx->pOsDc, static_cast<pal::draw::Brush*>(brush->handle));
    }
    BrushRecord* previous = ctx->pBrush;
    // The new reference is taken before the old one is dropped. Selecting the current brush again
    // with a count of 1 goes to 2 and back to 1; the other way round it would reach 0 and be
    // destroyed while still recorded.
    AddRef(brush);
    ctx->pBrush = brush;
    if (phPrevious != nullptr) *phPrevious = previous != nullptr ? previous : RTS_INVALID_HANDLE;
    Release(previous);
    return ERR_OK;
}

// Gives up the creator's reference only. A brush created (1), selected (2) and freed (1) lives
// until another selection brings it to 0.
RTS_RESULT SysGraphicFreeBrush(SysGraphicDeviceContext hDc, SysGraphicBrush hBrush) {
    if (ContextOf(hDc) == nullptr || hBrush == RTS_INVALID_HANDLE || hBrush == nullptr) return ERR_PARAMETER;
    Release(static_cast<BrushRecord*>(hBrush));
    return ERR_OK;
}

RTS_RESULT SysGraphicCreatePen(SysGraphicDeviceContext hDc, RTS_I16 width, RTS_UI32 ulStyle, RTS_UI32 ulColor,
                               SysGraphicPen* phPen) {
    if (ContextOf(hDc) == nullptr || phPen == nullptr) return ERR_PARAMETER;
    // The comparison is made unsigned, before the cast, so a huge style value cannot slip through
    // as a negative number; all styles past the last known one become -1.
    const int style = ulStyle > static_cast<RTS_UI32>(pal::draw::kPenInsideFrame) ? -1 : static_cast<int>(ulStyle);
    *phPen = pal::draw::CreatePen(style, width, SysGraphicConvertColor(ulColor));
    return ERR_OK;
}

// Cap, join and mitre limit are ignored, and the width has to fit in 16 bits.
RTS_RESULT SysGraphicCreatePenDetailed(SysGraphicDeviceContext hDc, RTS_I32 width, RTS_UI32 ulStyle, RTS_UI32 ulColor,
                                       RTS_I16 /*cap*/, RTS_I16 /*join*/, RTS_REAL32 /*miterLimit*/,
                                       SysGraphicPen* phPen) {
    return SysGraphicCreatePen(hDc, static_cast<RTS_I16>(width), ulStyle, ulColor, phPen);
}

RTS_RESULT SysGraphicSetPen(SysGraphicDeviceContext hDc, SysGraphicPen hPen, SysGraphicPen* phPrevious) {
    if (ContextOf(hDc) == nullptr || hPen == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    pal::draw::Pen* previous = pal::draw::SelectPen(OsDcOf(hDc), static_cast<pal::draw::Pen*>(hPen));
    if (phPrevious != nullptr) *phPrevious = previous;
    return ERR_OK;
}

RTS_RESULT SysGraphicFreePen(SysGraphicDeviceContext hDc, SysGraphicPen hPen) {
    if (ContextOf(hDc) == nullptr || hPen == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    pal::draw::Release(static_cast<pal::draw::Pen*>(hPen));
    return ERR_OK;
}

RTS_RESULT SysGraphicCreateFont(SysGraphicDeviceContext hDc, const char* pszFaceName, RTS_I16 height,
                                RTS_UI32 ulStyle, SysGraphicFont* phFont) {
    if (ContextOf(hDc) == nullptr || pszFaceName == nullptr || phFont == nullptr) return ERR_PARAMETER;
    // The face name field holds 31 characters: longer names are cut.
    RTS_WCHAR face[SYSGRAPHIC_MAX_FACE_NAME + 1] = {};
    CMUtlStrToW(pszFaceName, face, SYSGRAPHIC_MAX_FACE_NAME + 1);
    pal::draw::FontSpec spec;
    // The view ends at the first zero in the local buffer and is valid only until this function
    // returns.
    spec.face = std::u16string_view(face);
    spec.pixelHeight = height;
    spec.italic = (ulStyle & SYSGRAPHIC_FONT_ITALIC) != 0;
    spec.bold = (ulStyle & SYSGRAPHIC_FONT_BOLD) != 0;
    spec.underline = (ulStyle & SYSGRAPHIC_FONT_UNDERLINE) != 0;
    spec.strikeOut = (ulStyle & SYSGRAPHIC_FONT_STRIKEOUT) != 0;
    *phFont = pal::draw::CreateFont(spec);
    return ERR_OK;
}

RTS_RESULT SysGraphicFreeFont(SysGraphicDeviceContext hDc, SysGraphicFont hFont) {
    if (ContextOf(hDc) == nullptr || hFont == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    pal::draw::Release(static_cast<pal::draw::Font*>(hFont));
    return ERR_OK;
}

RTS_RESULT SysGraphicSetFont(SysGraphicDeviceContext hDc, SysGraphicFont hFont, RTS_UI32 ulTextColor,
                             SysGraphicFont* phPrevious) {
    return SysGraphicSetFont2(hDc, hFont, ulTextColor, phPrevious, nullptr);
}

RTS_RESULT SysGraphicSetFont2(SysGraphicDeviceContext hDc, SysGraphicFont hFont, RTS_UI32 ulTextColor,
                              SysGraphicFont* phPrevious, RTS_UI32* pulTextColor) {
    if (ContextOf(hDc) == nullptr || hFont == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    pal::draw::Dc* dc = OsDcOf(hDc);
    pal::draw::Font* previous = pal::draw::SelectFont(dc, static_cast<pal::draw::Font*>(hFont));
    pal::draw::SetTextColor(dc, SysGraphicConvertColor(ulTextColor));
    if (phPrevious != nullptr) *phPrevious = previous;
    // Read back after the new colour is set, so the caller gets the colour now in force, not the
    // earlier one.
    if (pulTextColor != nullptr) *pulTextColor = SysGraphicConvertColor(pal::draw::TextColor(dc));
    return ERR_OK;
}

RTS_RESULT SysGraphicGetFontHandle(SysGraphicDeviceContext hDc, SysGraphicFont* phFont) {
    if (ContextOf(hDc) == nullptr || phFont == nullptr) return ERR_PARAMETER;
    *phFont = pal::draw::SelectedFont(OsDcOf(hDc));
    return ERR_OK;
}

// Measures a sample text in the context's current font. If measuring fails, its error is passed on
// and *pHeight stays untouched.
RTS_RESULT SysGraphicGetFontHeight(SysGraphicDeviceContext hDc, RTS_I16* pHeight) {
    if (pHeight == nullptr) return ERR_PARAMETER;
    SysGraphicSize size{};
    const RTS_RESULT result = SysGraphicGetTextExtent(hDc, u"ABC", SYSGRAPHIC_TEXT_UTF16, &size);
    if (result != ERR_OK) return result;
    *pHeight = size.height;
    return ERR_OK;
}

// Hands the given window font straight back, without checking the context or adding a reference.
RTS_RESULT SysGraphicGetSysWindowFont(SysGraphicDeviceContext /*hDc*/, SysGraphicFont hWindowFont,
                                      SysGraphicFont* phFont) {
    if (phFont == nullptr) return ERR_PARAMETER;
    *phFont = hWindowFont;
    return ERR_OK;
}
