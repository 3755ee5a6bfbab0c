// Drawing contexts: off-screen, window and wrapped contexts, clearing, block transfers, and the
// operations that exist in the interface but do nothing on this device.
#include "SysGraphicPrivate.h"

#include "SysMemItf.h"

namespace sysgraphic {

// The lock is built on first use, so it does not depend on the order in which static objects of
// other source files are initialised. It guards the list of contexts and the links inside each
// record.
pal::CountedLock<std::mutex>& RegistryLock() {
    static pal::CountedLock<std::mutex> lock;
    return lock;
}

// Hands out the head pointer by reference, so NewContext and FreeContext can replace it in place.
// Both do so with RegistryLock held; any other access needs the lock too.
ContextRecord*& FirstContext() {
    static ContextRecord* first = nullptr;
    return first;
}

// On success the record takes pOsDc over, except for kWrapped, where the caller keeps it. On null
// nothing was taken over, and a caller that made the device context must delete it itself.
ContextRecord* NewContext(pal::draw::Dc* pOsDc, ContextKind kind, RTS_HANDLE hWindow) {
    RTS_RESULT result = ERR_FAILED;
    // This is plain memory and no constructor runs, so the fields are assigned one by one below. A
    // field added to ContextRecord needs its own line here if it must start with a known value.
    auto* ctx = static_cast<ContextRecord*>(SysMemAllocData(kOwner, sizeof(ContextRecord), &result));
    if (ctx == nullptr) return nullptr;
    ctx->pOsDc = pOsDc;
    ctx->pBrush = nullptr;
    ctx->pTransformation = nullptr;
    // Negative radii stand for automatic corner rounding until a caller sets its own.
    ctx->radiusX = -1;
    ctx->radiusY = -1;
    ctx->renderContext = RenderContext{pOsDc, 0};
    ctx->kind = kind;
    ctx->hWindow = hWindow;
    // The lock is taken only once the record is filled, so whoever walks the list under it never
    // meets a half-built context. The new record goes in front: C added to A, B gives C, A, B,
    // with A's pPrev pointing to C.
    std::lock_guard guard(RegistryLock());
    ctx->pPrev = nullptr;
    ctx->pNext = FirstContext();
    if (ctx->pNext != nullptr) ctx->pNext->pPrev = ctx;
    FirstContext() = ctx;
    return ctx;
}

void FreeContext(ContextRecord* ctx) {
    // The render context was built around pOsDc, so the library lets go of it first, while the
    // device context and the record still exist. The pointer is null when the library was not
    // bound.
    if (RenderUtils& library = BoundRenderUtils(); library.pfDestroyCairoContext != nullptr) {
        library.pfDestroyCairoContext(&ctx->renderContext);
    }
    {
        std::lock_guard guard(RegistryLock());
        // A record without a predecessor is the head, so the head itself moves on to the next one,
        // or to null when the list becomes empty.
        if (ctx->pPrev != nullptr) ctx->pPrev->pNext = ctx->pNext;
        else FirstContext() = ctx->pNext;
        if (ctx->pNext != nullptr) ctx->pNext->pPrev = ctx->pPrev;
        // A transformation made active here may be freed later: it must not reach back.
        ForgetOwnerLocked(ctx);
    }
    // Ends the context's hold on its recorded brush, outside the registry lock.
    Release(ctx->pBrush);
    ctx->pBrush = nullptr;
    // Each context gives back exactly what it owns, whichever release operation ends it: a
    // wrapped device context stays with its caller.
    if (ctx->kind != ContextKind::kWrapped) pal::draw::DeleteDc(ctx->pOsDc);
    // The handle is the address of this record, so it must not be used after this call.
    SysMemFreeData(kOwner, ctx);
}

}  // namespace sysgraphic

using namespace sysgraphic;

namespace {

// Turns the outcome of NewContext into a handle and a result. It writes through phDc unchecked, so
// callers test that pointer first.
RTS_RESULT HandOut(ContextRecord* ctx, SysGraphicDeviceContext* phDc) {
    if (ctx == nullptr) {
        *phDc = RTS_INVALID_HANDLE;
        return ERR_NO_MEMORY;
    }
    *phDc = ctx;
    return ERR_OK;
}

}  // namespace

RTS_RESULT SysGraphicCreateCompatibleDeviceContext(RTS_HANDLE hWindow, SysGraphicDeviceContext* phDc) {
    if (hWindow == RTS_INVALID_HANDLE || phDc == nullptr) return ERR_PARAMETER;
    pal::draw::Rect outer;
    if (!pal::draw::WindowRect(hWindow, &outer)) return ERR_PARAMETER;
    // The size is the difference of the outer edges: left 100 and right 900 give a width of 800,
    // wherever the window stands.
    return SysGraphicCreateCompatibleDeviceContextWithCustomSize(hWindow, static_cast<RTS_I16>(outer.right - outer.left),
                                                                 static_cast<RTS_I16>(outer.bottom - outer.top), phDc);
}

RTS_RESULT SysGraphicCreateCompatibleDeviceContextWithCustomSize(RTS_HANDLE hWindow, RTS_I16 width, RTS_I16 height,
                                                                 SysGraphicDeviceContext* phDc) {
    if (hWindow == RTS_INVALID_HANDLE || phDc == nullptr) return ERR_PARAMETER;
    // Compatible with the window: the window's colour format.
    pal::draw::Dc* windowDc = pal::draw::GetWindowDc(hWindow);
    pal::draw::Dc* memoryDc = pal::draw::CreateCompatibleDc(windowDc, width, height);
    // The window's device context served only as the model for the format. Deleting it before the
    // check below covers the success and failure paths alike.
    pal::draw::DeleteDc(windowDc);
    if (memoryDc == nullptr) {
        *phDc = RTS_INVALID_HANDLE;
        return ERR_NO_MEMORY;
    }
    ContextRecord* ctx = NewContext(memoryDc, ContextKind::kOffScreen, hWindow);
    // Without a record nobody owns the surface, so it is deleted here; otherwise FreeContext does
    // it later.
    if (ctx == nullptr) pal::draw::DeleteDc(memoryDc);
    return HandOut(ctx, phDc);
}

RTS_RESULT SysGraphicDeleteDeviceContext(RTS_HANDLE /*hWindow*/, SysGraphicDeviceContext hDc) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    FreeContext(ctx);
    return ERR_OK;
}

RTS_RESULT SysGraphicGetDeviceContext(RTS_HANDLE hWindow, SysGraphicDeviceContext* phDc) {
    if (hWindow == RTS_INVALID_HANDLE || phDc == nullptr) return ERR_PARAMETER;
    // A window without a surface gives the null device context: drawing then has no effect.
    pal::draw::Dc* windowDc = pal::draw::GetWindowDc(hWindow);
    ContextRecord* ctx = NewContext(windowDc, ContextKind::kWindow, hWindow);
    if (ctx == nullptr) pal::draw::DeleteDc(windowDc);
    return HandOut(ctx, phDc);
}

// Does the same as SysGraphicDeleteDeviceContext: the kind stored in the record, not the operation
// called, decides whether the OS device context is deleted.
RTS_RESULT SysGraphicReleaseDeviceContext(RTS_HANDLE /*hWindow*/, SysGraphicDeviceContext hDc) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    FreeContext(ctx);
    return ERR_OK;
}

RTS_RESULT SysGraphicGetDeviceContextForWindowDeviceContext(RTS_HANDLE hWindow, RTS_HANDLE hOsDc,
                                                             SysGraphicDeviceContext* phDc) {
    if (phDc == nullptr) return ERR_PARAMETER;
    // The invalid handle is -1, not null, so it is translated here and never used as an address.
    auto* osDc = hOsDc == RTS_INVALID_HANDLE ? nullptr : static_cast<pal::draw::Dc*>(hOsDc);
    // No cleanup is needed when NewContext fails, because the device context belongs to the
    // caller.
    return HandOut(NewContext(osDc, ContextKind::kWrapped, hWindow), phDc);
}

RTS_RESULT SysGraphicReleaseDeviceContextForWindowDeviceContext(RTS_HANDLE /*hWindow*/, SysGraphicDeviceContext hDc) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    FreeContext(ctx);
    return ERR_OK;
}

RTS_RESULT SysGraphicSetBackgroundColor(SysGraphicDeviceContext hDc, RTS_UI32 ulColor) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    // The record keeps no copy: the colour lives in the OS device context, so it has to be set
    // before the clearing that should use it.
    pal::draw::SetBkColor(ctx->pOsDc, ulColor);
    return ERR_OK;
}

RTS_RESULT SysGraphicClearRectangle(SysGraphicDeviceContext hDc, SysGraphicRect rect) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    pal::draw::FillBackground(ctx->pOsDc, PalRect(MapRect(ctx, rect)));
    return ERR_OK;
}

RTS_RESULT SysGraphicBitBlt(SysGraphicDeviceContext hDest, SysGraphicDeviceContext hSource, SysGraphicRect rect) {
    ContextRecord* dest = ContextOf(hDest);
    ContextRecord* source = ContextOf(hSource);
    if (dest == nullptr || source == nullptr) return ERR_PARAMETER;
    // The i16 edges are subtracted as int, so even -32768 to 32767 gives 65535 without overflow.
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (dest->pTransformation == nullptr) {
        pal::draw::BitBlt(dest->pOsDc, rect.left, rect.top, width, height, source->pOsDc, rect.left, rect.top);
        return ERR_OK;
    }
    // Only the destination is transformed: the source area lands stretched.
    const pal::draw::Point a = MapPoint(dest, rect.left, rect.top);
    // Both corners are mapped and the size taken from their difference, so the translation cancels
    // out. With scale 2 and translation 5, the area (10, 10)-(20, 30) lands at (25, 25)-(45, 65):
    // 10 x 20 source pixels fill 20 x 40.
    const pal::draw::Point b = MapPoint(dest, rect.right, rect.bottom);
    pal::draw::StretchBlt(dest->pOsDc, a.x, a.y, b.x - a.x, b.y - a.y, source->pOsDc, rect.left, rect.top, width,
                          height);
    return ERR_OK;
}

RTS_RESULT SysGraphicStretchBlt(SysGraphicDeviceContext hDest, SysGraphicRect destRect,
                                SysGraphicDeviceContext hSource, SysGraphicRect sourceRect) {
    ContextRecord* dest = ContextOf(hDest);
    ContextRecord* source = ContextOf(hSource);
    if (dest == nullptr || source == nullptr) return ERR_PARAMETER;
    // Both rectangles are used as given; unlike SysGraphicBitBlt, this does not consult the
    // destination's active transformation.
    pal::draw::StretchBlt(dest->pOsDc, destRect.left, destRect.top, destRect.right - destRect.left,
                          destRect.bottom - destRect.top, source->pOsDc, sourceRect.left, sourceRect.top,
                          sourceRect.right - sourceRect.left, sourceRect.bottom - sourceRect.top);
    return ERR_OK;
}

// The callers bracket their drawing and keep their own invalid areas; nothing to do here.
RTS_RESULT SysGraphicBeginPaint(SysGraphicDeviceContext /*hDc*/, RTS_HANDLE* /*phPaint*/) { return ERR_OK; }
RTS_RESULT SysGraphicEndPaint(SysGraphicDeviceContext /*hDc*/, RTS_HANDLE /*hPaint*/) { return ERR_OK; }
// The handle is not examined in this group of operations, so the answer is the same for an invalid
// one.
RTS_RESULT SysGraphicInvalidateRectangle(SysGraphicDeviceContext /*hDc*/, SysGraphicRect /*rect*/) {
    return ERR_NOT_SUPPORTED;
}
RTS_RESULT SysGraphicResetInvalidation(SysGraphicDeviceContext /*hDc*/) { return ERR_NOT_SUPPORTED; }
RTS_RESULT SysGraphicInvalidateClientArea(SysGraphicDeviceContext /*hDc*/) { return ERR_NOT_SUPPORTED; }

RTS_RESULT SysGraphicSetAntiAliasingMode(SysGraphicDeviceContext /*hDc*/, RTS_UI32 ulMode) {
    // Shapes are drawn without anti-aliasing anyway, so asking for mode 0 succeeds with nothing to
    // change.
    return ulMode == 0 ? ERR_OK : ERR_NOT_SUPPORTED;
}

RTS_UI32 SysGraphicGetFeatureFlags(void) { return SYSGRAPHIC_FEATURE_FLAGS; }

// phPrintDc is left unwritten, so a caller must test the result before reading it.
RTS_RESULT SysGraphicPreparePrinting(SysGraphicDeviceContext /*hDc*/, RTS_HANDLE /*hPrinter*/, RTS_UINTPTR /*ulParam*/,
                                     SysGraphicDeviceContext* /*phPrintDc*/) {
    return ERR_NOT_IMPLEMENTED;
}
RTS_RESULT SysGraphicFinishPrinting(SysGraphicDeviceContext /*hDc*/, SysGraphicDeviceContext /*hPrintDc*/) {
    return ERR_NOT_IMPLEMENTED;
}
