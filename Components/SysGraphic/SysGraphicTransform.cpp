// Transformations, the mapping of coordinates through a context's active transformation, and
// the clip region of a context.
#include "SysGraphicPrivate.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <new>

namespace sysgraphic {

namespace {

// Index use follows MapPoint: m[0] and m[3] scale x and y, m[1] and m[2] are the cross terms, m[4]
// and m[5] the offset.
constexpr RTS_REAL64 kIdentity[6] = {1, 0, 0, 1, 0, 0};

// Head of the list NewTransformation links into, returned by reference so that linking and
// unlinking can replace it. Hold RegistryLock while using it.
TransformationRecord*& FirstTransformation() {
    static TransformationRecord* first = nullptr;
    return first;
}

// Copies the matrix into a fresh record and links it at the head of the list. It takes
// RegistryLock itself, after the allocation; null means that memory ran out and nothing was
// linked.
TransformationRecord* NewTransformation(ContextRecord* pOwner, const RTS_REAL64 (&m)[6]) {
    auto* t = new (std::nothrow) TransformationRecord();
    if (t == nullptr) return nullptr;
    t->pOwner = pOwner;
    for (int i = 0; i < 6; ++i) t->m[i] = m[i];
    std::lock_guard guard(RegistryLock());
    t->pPrev = nullptr;
    t->pNext = FirstTransformation();
    if (t->pNext != nullptr) t->pNext->pPrev = t;
    FirstTransformation() = t;
    return t;
}

// matrix := a ∘ matrix: a acts first, the matrix second.
void Prepend(TransformationRecord* t, const RTS_REAL64 (&a)[6]) {
    const RTS_REAL64* b = t->m;
    // With a scale of 2 in the matrix, prepending a move by 5 gives the offset 5 * 2 + 0 = 10, so
    // x = 1 ends at 12, which is (1 + 5) * 2.
    const RTS_REAL64 r[6] = {
        a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],        a[2] * b[0] + a[3] * b[2],
        a[2] * b[1] + a[3] * b[3],        a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5],
    };
    // b points into t->m, so the whole product is finished in r first; writing in place would feed
    // new elements into the later sums.
    for (int i = 0; i < 6; ++i) t->m[i] = r[i];
}

SysGraphicTransformation HandOut(TransformationRecord* t, RTS_RESULT* pResult) {
    if (t == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return t;
}

}  // namespace

// Cuts toward zero, 2.9 to 2 and -2.9 to -2, and holds larger values at the int limits, since
// converting a value that int cannot represent is undefined. NaN is tested first because it fails
// both comparisons.
int CutToInt(RTS_REAL64 v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<RTS_REAL64>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<RTS_REAL64>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

pal::draw::Point MapPoint(const ContextRecord* ctx, int x, int y) {
    const TransformationRecord* t = ctx->pTransformation;
    if (t == nullptr) return pal::draw::Point{x, y};
    const RTS_REAL64 fx = x;
    const RTS_REAL64 fy = y;
    return pal::draw::Point{CutToInt(t->m[0] * fx + t->m[2] * fy + t->m[4]),
                            CutToInt(t->m[1] * fx + t->m[3] * fy + t->m[5])};
}

// Maps two opposite corners and does not sort them: a negative scale leaves left greater than
// right. Under a scale of 2, (5, 5)-(15, 10) becomes (10, 10)-(30, 20).
pal::draw::Rect MapCorners(const ContextRecord* ctx, int left, int top, int right, int bottom) {
    const pal::draw::Point a = MapPoint(ctx, left, top);
    const pal::draw::Point b = MapPoint(ctx, right, bottom);
    return pal::draw::Rect{a.x, a.y, b.x, b.y};
}

SysGraphicRect MapRect(const ContextRecord* ctx, SysGraphicRect rect) {
    if (ctx->pTransformation == nullptr) return rect;
    const pal::draw::Rect r = MapCorners(ctx, rect.left, rect.top, rect.right, rect.bottom);
    return SysGraphicRect{static_cast<RTS_I16>(r.left), static_cast<RTS_I16>(r.top), static_cast<RTS_I16>(r.right),
                          static_cast<RTS_I16>(r.bottom)};
}

// Clears the back pointers to ctx, because SysGraphicFreeTransformation writes through pOwner and
// must not reach a context that is gone. It takes no lock, so the caller must hold RegistryLock.
void ForgetOwnerLocked(const ContextRecord* ctx) {
    for (TransformationRecord* t = FirstTransformation(); t != nullptr; t = t->pNext) {
        if (t->pOwner == ctx) t->pOwner = nullptr;
    }
}

}  // namespace sysgraphic

using namespace sysgraphic;

// --- transformations -----------------------------------------------------------------------

SysGraphicTransformation SysGraphicCreateTransformation(RTS_RESULT* pResult) {
    return HandOut(NewTransformation(nullptr, kIdentity), pResult);
}

// A zero or negative scale is refused as well, and before anything is allocated, so a refusal
// leaves no handle to free.
SysGraphicTransformation SysGraphicCreateTransformationByValues(RTS_REAL32 m0, RTS_REAL32 m1, RTS_REAL32 m2,
                                                                RTS_REAL32 m3, RTS_REAL32 m4, RTS_REAL32 m5,
                                                                RTS_RESULT* pResult) {
    // Rotation and skew cannot be drawn here; the interpreter probes with a rotation.
    if (m1 >= 1e-9f || m2 >= 1e-9f || m0 <= 0 || m3 <= 0) {
        RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
        return RTS_INVALID_HANDLE;
    }
    const RTS_REAL64 m[6] = {m0, m1, m2, m3, m4, m5};
    return HandOut(NewTransformation(nullptr, m), pResult);
}

RTS_RESULT SysGraphicFreeTransformation(SysGraphicTransformation hTransformation) {
    TransformationRecord* t = TransformationOf(hTransformation);
    if (t == nullptr) return ERR_PARAMETER;
    {
        std::lock_guard guard(RegistryLock());
        // The context it was last made active in has no active transformation any more,
        // whichever is active there now.
        if (t->pOwner != nullptr) t->pOwner->pTransformation = nullptr;
        // Nor does any other context keep it active after it is gone.
        for (ContextRecord* ctx = FirstContext(); ctx != nullptr; ctx = ctx->pNext) {
            if (ctx->pTransformation == t) ctx->pTransformation = nullptr;
        }
        if (t->pPrev != nullptr) t->pPrev->pNext = t->pNext;
        else FirstTransformation() = t->pNext;
        if (t->pNext != nullptr) t->pNext->pPrev = t->pPrev;
    }
    delete t;
    return ERR_OK;
}

RTS_RESULT SysGraphicSetActiveTransformation(SysGraphicDeviceContext hDc, SysGraphicTransformation hTransformation) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    // A handle that yields no record is not an error here: the context is then left without an
    // active transformation.
    TransformationRecord* t = TransformationOf(hTransformation);
    std::lock_guard guard(RegistryLock());
    // The transformation replaced here keeps its pOwner. After setting A and then B, freeing A
    // therefore also ends B's being active in this context.
    ctx->pTransformation = t;
    if (t != nullptr) t->pOwner = ctx;
    return ERR_OK;
}

SysGraphicTransformation SysGraphicGetActiveTransformation(SysGraphicDeviceContext hDc, RTS_RESULT* pResult) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    // Having no active transformation is reported as ERR_OK with an invalid handle, unlike a bad
    // context.
    return ctx->pTransformation != nullptr ? ctx->pTransformation : RTS_INVALID_HANDLE;
}

// The new scale acts before what the matrix already does: after a move by 10, scaling by 2 takes x
// = 3 to 3 * 2 + 10 = 16.
RTS_RESULT SysGraphicTransformationScale(SysGraphicTransformation hTransformation, RTS_REAL32 sx, RTS_REAL32 sy) {
    TransformationRecord* t = TransformationOf(hTransformation);
    if (t == nullptr) return ERR_PARAMETER;
    Prepend(t, {sx, 0, 0, sy, 0, 0});
    return ERR_OK;
}

RTS_RESULT SysGraphicTransformationTranslate(SysGraphicTransformation hTransformation, RTS_REAL32 tx, RTS_REAL32 ty) {
    TransformationRecord* t = TransformationOf(hTransformation);
    if (t == nullptr) return ERR_PARAMETER;
    Prepend(t, {1, 0, 0, 1, tx, ty});
    return ERR_OK;
}

RTS_RESULT SysGraphicTransformationTransform(SysGraphicTransformation hTransformation, RTS_REAL32 m0,
                                             RTS_REAL32 /*m1*/, RTS_REAL32 /*m2*/, RTS_REAL32 m3, RTS_REAL32 m4,
                                             RTS_REAL32 m5) {
    TransformationRecord* t = TransformationOf(hTransformation);
    if (t == nullptr) return ERR_PARAMETER;
    // The cross terms passed in are ignored, not refused as in creation by values; zeros take
    // their place.
    Prepend(t, {m0, 0, 0, m3, m4, m5});
    return ERR_OK;
}

// Answers without looking at the handle, so an invalid one gets the same result.
RTS_RESULT SysGraphicTransformationRotate(SysGraphicTransformation /*hTransformation*/, RTS_REAL32 /*angle*/) {
    return ERR_NOT_IMPLEMENTED;
}

SysGraphicTransformation SysGraphicCloneTransformation(SysGraphicTransformation hTransformation, RTS_RESULT* pResult) {
    TransformationRecord* t = TransformationOf(hTransformation);
    if (t == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    ContextRecord* owner = nullptr;
    {
        std::lock_guard guard(RegistryLock());
        owner = t->pOwner;
    }
    // The clone has its own matrix but takes over the owner without becoming active there. Freeing
    // it clears that context's active transformation, even when that is the original.
    return HandOut(NewTransformation(owner, t->m), pResult);
}

// --- clip region ---------------------------------------------------------------------------

RTS_RESULT SysGraphicSetClipRectangle(SysGraphicDeviceContext hDc, const SysGraphicRect* pRect) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    if (pRect == nullptr) {
        // The gradient library clips by the rectangle it was last given: it gets the whole
        // plane, or gradients drawn after the clipping ends would stay inside the old rectangle.
        if (RenderUtils& library = BoundRenderUtils(); library.pfSetClipRectangle != nullptr) {
            // These bounds bypass MapRect, as a transformation could shrink them and leave part of
            // the plane clipped.
            library.pfSetClipRectangle(&ctx->renderContext, INT16_MIN, INT16_MIN, INT16_MAX, INT16_MAX);
        }
        pal::draw::SetClipRect(ctx->pOsDc, nullptr);
        return ERR_OK;
    }
    // Mapped once, so that the library and the platform layer cut at the same place. The result is
    // fixed now: changing the transformation later does not move the clip.
    const SysGraphicRect mapped = MapRect(ctx, *pRect);
    if (RenderUtils& library = BoundRenderUtils(); library.pfSetClipRectangle != nullptr) {
        library.pfSetClipRectangle(&ctx->renderContext, mapped.left, mapped.top, mapped.right, mapped.bottom);
    }
    const pal::draw::Rect clip = PalRect(mapped);
    pal::draw::SetClipRect(ctx->pOsDc, &clip);
    return ERR_OK;
}

RTS_RESULT SysGraphicAddClipRectangle(SysGraphicDeviceContext hDc, SysGraphicRect rect) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    // Mapped by the transformation active now: under a scale of 2, (0, 0)-(10, 10) adds (0,
    // 0)-(20, 20).
    pal::draw::UnionClipRect(ctx->pOsDc, PalRect(MapRect(ctx, rect)));
    return ERR_OK;
}

RTS_RESULT SysGraphicRemoveClipRectangle(SysGraphicDeviceContext hDc, SysGraphicRect rect) {
    ContextRecord* ctx = ContextOf(hDc);
    if (ctx == nullptr) return ERR_PARAMETER;
    pal::draw::ExcludeClipRect(ctx->pOsDc, PalRect(MapRect(ctx, rect)));
    return ERR_OK;
}
