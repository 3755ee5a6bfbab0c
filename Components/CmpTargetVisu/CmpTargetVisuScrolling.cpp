// Local scrolling of touch rectangles: a pan moves the rectangle's scroll offset with the finger
// without waiting for the application, keeps it within the rectangle's limits, lets it coast on
// 40 ms timer ticks after the release, and finally tells the application where it came to rest
// (2050) and the release point (4098).
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuTouch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr RTS_UI32 kInertiaPeriodMs = 40;
constexpr RTS_UI32 kBelowMinScale = 0x1;
constexpr RTS_UI32 kAboveMaxScale = 0x2;
constexpr RTS_UI32 kBelowX = 0x4;
constexpr RTS_UI32 kBelowY = 0x8;
constexpr RTS_UI32 kAboveX = 0x10;
constexpr RTS_UI32 kAboveY = 0x20;

// Offsets, speeds and points are 16-bit: a value beyond stays at the end of the range it left
// instead of coming back at the other end.
RTS_I16 Saturate16(RTS_I64 value) { return static_cast<RTS_I16>(std::clamp<RTS_I64>(value, INT16_MIN, INT16_MAX)); }
// The same for a product with one of the application's render parameters (a percentage it may set
// to any 32-bit value), cut toward zero as before.
RTS_I16 SaturateReal16(float value) {
    if (value != value) return 0;
    return static_cast<RTS_I16>(std::clamp(value, static_cast<float>(INT16_MIN), static_cast<float>(INT16_MAX)));
}

RTS_I16 Clamp16(RTS_I16 value, RTS_I16 bound) {
    const RTS_I16 lo = static_cast<RTS_I16>(-bound);
    return std::min(std::max(value, std::min(lo, bound)), std::max(lo, bound));
}

// The newest rectangle flagged for panning that holds the point.
TouchRectangle* FindPanRectangle(TargetVisuTouchState* pState, RTS_I32 x, RTS_I32 y) {
    for (auto it = pState->Rectangles.rbegin(); it != pState->Rectangles.rend(); ++it) {
        if ((it->Flags & TARGETVISU_TOUCH_PAN) == 0) continue;
        if (it->Rect.left <= x && x <= it->Rect.right && it->Rect.top <= y && y <= it->Rect.bottom) return &*it;
    }
    return nullptr;
}

// One axis of the allowed offset range for the scale: [lo, hi].
void AxisRange(RTS_I16 p1, RTS_I16 p2, RTS_I16 scrollMin, RTS_I16 scrollMax, RTS_I16 centre, double s, RTS_I32* pLo,
               RTS_I32* pHi) {
    const RTS_I32 a = p1 - scrollMax;
    const RTS_I32 b = p2 - scrollMin;
    const RTS_I32 a2 = centre + TargetVisuRoundAway((a - centre) * s);
    const RTS_I32 b2 = a2 + TargetVisuRoundAway((b - a) * s);
    *pLo = std::min<RTS_I32>(p2 - b2, scrollMin);
    *pHi = std::min<RTS_I32>(p1 - a2, scrollMax);
}

RTS_UI32 LimitCheck(const TouchRectangle& r) {
    RTS_UI32 flags = 0;
    // A rectangle without scale limits has its scale set to 0 at the first update; the range is
    // taken at 1 then, as the drawing takes it, or every offset would count as beyond the range.
    const double s = r.Scale == 0.0f ? 1.0 : r.Scale;
    if (r.Scale < r.MinScale) flags |= kBelowMinScale;
    if (r.Scale > r.MaxScale) flags |= kAboveMaxScale;
    RTS_I32 lo = 0, hi = 0;
    AxisRange(r.Rect.left, r.Rect.right, r.ScrollMin.x, r.ScrollMax.x, r.ZoomCentre.x, s, &lo, &hi);
    if (r.PanOffset.x < lo) flags |= kBelowX;
    if (r.PanOffset.x > hi) flags |= kAboveX;
    AxisRange(r.Rect.top, r.Rect.bottom, r.ScrollMin.y, r.ScrollMax.y, r.ZoomCentre.y, s, &lo, &hi);
    if (r.PanOffset.y < lo) flags |= kBelowY;
    if (r.PanOffset.y > hi) flags |= kAboveY;
    return flags;
}

void ApplyOffsetLimits(TouchRectangle* pRect, RTS_UI32 flags) {
    if ((flags & kBelowX) != 0) pRect->PanOffset.x = pRect->ScrollMin.x;
    if ((flags & kBelowY) != 0) pRect->PanOffset.y = pRect->ScrollMin.y;
    if ((flags & kAboveX) != 0) pRect->PanOffset.x = pRect->ScrollMax.x;
    if ((flags & kAboveY) != 0) pRect->PanOffset.y = pRect->ScrollMax.y;
}

void ApplyLimits(TouchRectangle* pRect, RTS_UI32 flags) {
    ApplyOffsetLimits(pRect, flags);
    if ((flags & kBelowMinScale) != 0) {
        pRect->Scale = pRect->MinScale;
        pRect->ZoomCentre = SysGraphicPoint{0, 0};
        pRect->PanOffset = SysGraphicPoint{0, 0};
    }
    if ((flags & kAboveMaxScale) != 0) pRect->Scale = pRect->MaxScale;
}

RTS_UI32 UpdatePan(const TargetVisuInstanceData* pData, TouchRectangle* pRect, RTS_UI32 phase, const GestureRecord& r) {
    const RTS_I32 cx = r.StartX + r.DisplacementX;
    const RTS_I32 cy = r.StartY + r.DisplacementY;
    if (pData->TouchParameter3 != 0 || (pRect->Rect.left <= cx && cx <= pRect->Rect.right)) {
        if (phase == GESTURE_PHASE_BEGIN) pRect->PanStart.x = static_cast<RTS_I16>(r.StartX);
        pRect->PanOffset.x = Saturate16(r.DisplacementX);
        pRect->Inertia.x = Saturate16((static_cast<RTS_I64>(r.VelocityX[0]) + r.VelocityX[1] + r.VelocityX[2] + r.VelocityX[3]) / 4);
    } else {
        pRect->Inertia.x = 0;
    }
    if (pData->TouchParameter3 != 0 || (pRect->Rect.top <= cy && cy <= pRect->Rect.bottom)) {
        if (phase == GESTURE_PHASE_BEGIN) pRect->PanStart.y = static_cast<RTS_I16>(r.StartY);
        pRect->PanOffset.y = Saturate16(r.DisplacementY);
        pRect->Inertia.y = Saturate16((static_cast<RTS_I64>(r.VelocityY[0]) + r.VelocityY[1] + r.VelocityY[2] + r.VelocityY[3]) / 4);
    } else {
        pRect->Inertia.y = 0;
    }
    const RTS_I16 w = SaturateReal16((pRect->Rect.right - pRect->Rect.left) * pData->TouchParameter1);
    const RTS_I16 h = SaturateReal16((pRect->Rect.bottom - pRect->Rect.top) * pData->TouchParameter1);
    const RTS_I16 mx = SaturateReal16(w * pData->TouchParameter2);
    const RTS_I16 my = SaturateReal16(h * pData->TouchParameter2);
    pRect->Inertia.x = Clamp16(pRect->Inertia.x, mx);
    pRect->Inertia.y = Clamp16(pRect->Inertia.y, my);
    return LimitCheck(*pRect);
}

// The rectangle's transformation: scaled about its zoom centre, shifted by the scroll offset
// (an axis the slot holds fixed stays), and for a layer slot placed at the rectangle's corner.
SysGraphicTransformation RectTransformation(const TouchRectangle& r, const TouchLayerSlot* pSlot) {
    RTS_RESULT result = ERR_OK;
    const SysGraphicTransformation t = SysGraphicCreateTransformation(&result);
    if (t == RTS_INVALID_HANDLE) return t;
    const float s = r.Scale == 0.0f ? 1.0f : r.Scale;
    SysGraphicTransformationTranslate(t, r.ZoomCentre.x, r.ZoomCentre.y);
    SysGraphicTransformationScale(t, s, s);
    SysGraphicTransformationTranslate(t, -r.ZoomCentre.x, -r.ZoomCentre.y);
    const bool fixX = pSlot != nullptr && pSlot->FixX != 0;
    const bool fixY = pSlot != nullptr && pSlot->FixY != 0;
    SysGraphicTransformationTranslate(t, fixX ? 0.0f : r.PanOffset.x, fixY ? 0.0f : r.PanOffset.y);
    if (pSlot != nullptr && pSlot->Used != 0) {
        SysGraphicTransformationTranslate(t, static_cast<float>(r.Rect.left - pSlot->X), static_cast<float>(r.Rect.top - pSlot->Y));
    }
    return t;
}

// Copies the source's area of the rectangle into the target through the transformation (an
// invalid one copies unmoved), clipped to the rectangle.
void BlitTransformed(SysGraphicDeviceContext target, SysGraphicDeviceContext source, SysGraphicRect area,
                     SysGraphicTransformation t) {
    RTS_RESULT result = ERR_OK;
    const SysGraphicTransformation previous = SysGraphicGetActiveTransformation(target, &result);
    if (t != RTS_INVALID_HANDLE) SysGraphicSetActiveTransformation(target, t);
    SysGraphicBitBlt(target, source, area);
    // Freeing clears whatever is active where it was made active: free first, then restore.
    if (t != RTS_INVALID_HANDLE) SysGraphicFreeTransformation(t);
    SysGraphicSetActiveTransformation(target, previous);
}

// The window-copy feedback: the rectangle hatched, and the copy taken when the pan began drawn
// over it at the scroll offset, so that what the copy no longer covers shows the hatching.
void DrawWindowCopy(SysWindowClient* pClient, const TargetVisuTouchState& state, const TouchRectangle& rect) {
    if (state.FeedbackContext == RTS_INVALID_HANDLE) return;
    const SysGraphicDeviceContext target = pClient->hWindowBuffer;
    SysGraphicPen previousPen = RTS_INVALID_HANDLE;
    SysGraphicBrush previousBrush = RTS_INVALID_HANDLE;
    SysGraphicSetPen(target, state.FramePen, &previousPen);
    SysGraphicSetBrush(target, state.BackgroundBrush, &previousBrush);
    SysGraphicDrawRect(target, rect.Rect, SYSGRAPHIC_RECT);
    SysGraphicSetBrush(target, state.PatternBrush, nullptr);
    SysGraphicDrawRect(target, rect.Rect, SYSGRAPHIC_RECT);
    SysGraphicSetPen(target, previousPen, nullptr);
    // No brush recorded before: the record is cleared again.
    SysGraphicSetBrush(target, previousBrush != RTS_INVALID_HANDLE ? previousBrush : nullptr, nullptr);

    SysGraphicInvalidateRectangle(target, rect.Rect);
    SysGraphicSetClipRectangle(target, &rect.Rect);
    BlitTransformed(target, state.FeedbackContext, rect.Rect, RectTransformation(rect, nullptr));
    SysGraphicSetClipRectangle(target, nullptr);
    SysGraphicResetInvalidation(target);
}

// Shows the moved content at once, before the application redraws: from the copy of the window
// taken when the pan began, or from the rectangle's layers when the client draws them while
// painting is suppressed.
void Redraw(SysWindowClient* pClient, TouchRectangle* pRect) {
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pData->Touch == nullptr) return;
    if (pData->PaintWhileSuppressed == 0) {
        DrawWindowCopy(pClient, *pData->Touch, *pRect);
        SysWindowInvalidateRectangle(pClient->hWindow, pRect->Rect);
    } else if (pRect->LayerSlots[0].Used != 0) {
        TouchRectDrawLayers(pClient, pRect);
        SysWindowInvalidateRectangle(pClient->hWindow, pRect->Rect);
    }
    if (pData->Touch->DrainingQueue != 0) SysWindowForceUpdate(pClient->hWindow);
}

// The window as it is shown when the pan begins: what the feedback moves.
void CopyWindowArea(SysWindowClient* pClient, const TargetVisuTouchState& state, const TouchRectangle& rect) {
    if (state.FeedbackContext == RTS_INVALID_HANDLE) return;
    SysGraphicDeviceContext window = RTS_INVALID_HANDLE;
    if (SysGraphicGetDeviceContext(pClient->hWindow, &window) != ERR_OK) return;
    SysGraphicBitBlt(state.FeedbackContext, window, rect.Rect);
    SysGraphicReleaseDeviceContext(pClient->hWindow, window);
}

}  // namespace

void TouchPostPanEnd(SysWindowClient* pClient, const TouchRectangle& rect) {
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, TARGETVISU_EVENT_PAN_END);
    event.Param1 = rect.Id;
    event.Rect = VisuEventRect{rect.Rect.left, rect.Rect.top, rect.Rect.right, rect.Rect.bottom};
    auto* words = static_cast<RTS_UI32*>(TargetVisuAllocEventExtension(&event, 8));
    if (words == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 17, 22, "Could not allocate memory for Pan Event");
        return;
    }
    words[0] = TargetVisuPackPoint(rect.PanStart);
    words[1] = TargetVisuPackPoint(rect.PanOffset);
    TargetVisuPostGestureEvent(pClient, &event, 1);
}

namespace {

void InertiaTimer(SysWindowHandle /*hWindow*/, void* pParameter) { TouchInertiaTick(static_cast<TouchRectangle*>(pParameter)); }

void StartInertia(SysWindowClient* pClient, TargetVisuTouchState* pState, TouchRectangle* pRect) {
    RTS_RESULT result = ERR_OK;
    const RTS_I32 timer = SysWindowCreateTimer(pClient->hWindow, kInertiaPeriodMs, InertiaTimer, pRect, &result);
    if (timer < 0 || result != ERR_OK) {
        TouchPostPanEnd(pClient, *pRect);
        return;
    }
    pRect->Timer = static_cast<RTS_UI32>(timer);
    pRect->TimerClient = pClient;
    pState->InertiaRectangle = pRect;
}

}  // namespace

RTS_I32 TouchLocalPan(SysWindowClient* pClient, RTS_UI32 ulPhase, GestureRecord* pRecord) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    TargetVisuTouchState* pState = TargetVisuTouchStateOf(pClient);
    if (pData == nullptr || pState == nullptr || pRecord == nullptr) return 1;
    if (ulPhase == GESTURE_PHASE_BEGIN) {
        pRecord->Rectangle = FindPanRectangle(pState, pRecord->StartX, pRecord->StartY);
        if (pRecord->Rectangle == nullptr) return 1;
        pRecord->Rectangle->Scale = 1.0f;
        pRecord->Rectangle->PanOffset = SysGraphicPoint{0, 0};
        if (pData->PaintWhileSuppressed == 0) CopyWindowArea(pClient, *pState, *pRecord->Rectangle);
        ++pData->PaintSuppression;
    }
    TouchRectangle* pRect = pRecord->Rectangle;
    if (pRect == nullptr) return 0;
    const bool ends = ulPhase == GESTURE_PHASE_END || ulPhase == GESTURE_PHASE_CANCELLED;
    const RTS_UI32 flags = UpdatePan(pData, pRect, ulPhase, *pRecord);
    if (ulPhase != GESTURE_PHASE_CANCELLED) {
        ApplyLimits(pRect, flags);
        Redraw(pClient, pRect);
    }
    // The coasting starts from the offset this last report left.
    if (ends) StartInertia(pClient, pState, pRect);
    return 0;
}

void TouchInertiaTick(TouchRectangle* pRect) {
    if (pRect == nullptr || pRect->TimerClient == nullptr) return;
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pRect->TimerClient);
    if (pData == nullptr) return;
    if (pRect->Inertia.x != 0 || pRect->Inertia.y != 0) {
        const float keep = 1.0f - pData->TouchParameter2;
        pRect->Inertia.x = SaturateReal16(pRect->Inertia.x * keep);
        pRect->Inertia.y = SaturateReal16(pRect->Inertia.y * keep);
        pRect->PanOffset.x = Saturate16(pRect->PanOffset.x + pRect->Inertia.x);
        pRect->PanOffset.y = Saturate16(pRect->PanOffset.y + pRect->Inertia.y);
        const RTS_UI32 flags = LimitCheck(*pRect);
        ApplyOffsetLimits(pRect, flags);
        const bool blockedX = (flags & (kBelowX | kAboveX)) != 0;
        const bool blockedY = (flags & (kBelowY | kAboveY)) != 0;
        if (!(blockedX && blockedY)) {
            Redraw(pRect->TimerClient, pRect);
            return;
        }
    }
    TouchRectangleStopInertia(pRect);
}

void TouchRectangleStopInertia(TouchRectangle* pRect) {
    if (pRect == nullptr || pRect->TimerClient == nullptr) return;
    SysWindowClient* pClient = pRect->TimerClient;
    // The rectangle stops coasting before its end goes out: under instance option 0x1 the answer
    // to the end runs at once, and its touch rectangles replace this one. The events are made
    // from a copy.
    const TouchRectangle ended = *pRect;
    SysWindowDestroyTimer(pClient->hWindow, static_cast<RTS_I32>(pRect->Timer));
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData != nullptr && pData->Touch != nullptr && pData->Touch->InertiaRectangle == pRect) pData->Touch->InertiaRectangle = nullptr;
    pRect->TimerClient = nullptr;
    pRect->Timer = static_cast<RTS_UI32>(-1);
    TouchPostPanEnd(pClient, ended);
    TouchPostUp(pClient, SysGraphicPoint{Saturate16(ended.PanStart.x + ended.PanOffset.x),
                                         Saturate16(ended.PanStart.y + ended.PanOffset.y)});
}

void TouchStopInertia(SysWindowClient* pClient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData != nullptr && pData->Touch != nullptr) TouchRectangleStopInertia(pData->Touch->InertiaRectangle);
}

void TouchRectDrawLayers(SysWindowClient* pClient, TouchRectangle* pRect) {
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pRect == nullptr) return;
    const SysGraphicDeviceContext target = pData->RenderLocation == 1 ? pClient->hBackground : pClient->hWindowBuffer;
    SysGraphicInvalidateRectangle(target, pRect->Rect);
    SysGraphicSetClipRectangle(target, &pRect->Rect);
    for (const TouchLayerSlot& slot : pRect->LayerSlots) {
        if (slot.Used == 0) continue;
        const auto index = static_cast<RTS_I32>(slot.Layer);
        const SysGraphicDeviceContext layer = TargetVisuGetLayerBuffer(pData, index, pData->RenderLocation);
        if (layer == RTS_INVALID_HANDLE) continue;
        const SysGraphicSize size = TargetVisuGetLayerSize(pData, index);
        BlitTransformed(target, layer,
                        SysGraphicRect{0, 0, static_cast<RTS_I16>(size.width - 1), static_cast<RTS_I16>(size.height - 1)},
                        RectTransformation(*pRect, &slot));
    }
    SysGraphicSetClipRectangle(target, nullptr);
    SysGraphicResetInvalidation(target);
}

void TouchFeedbackCreate(TargetVisuTouchState* pState, RTS_HANDLE hMainWindow) {
    if (pState == nullptr) return;
    pState->FeedbackCreated = 1;
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_DEBUG, 0, 0, "(Multi-)Touch handling active");
    const RTS_RESULT result = SysGraphicCreateCompatibleDeviceContext(hMainWindow, &pState->FeedbackContext);
    if (result != ERR_OK || pState->FeedbackContext == RTS_INVALID_HANDLE) {
        pState->FeedbackContext = RTS_INVALID_HANDLE;
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 22, "Could not allocate device context for gesture handling");
        return;
    }
    const SysGraphicDeviceContext dc = pState->FeedbackContext;
    if (SysGraphicCreatePatternBrush(dc, SYSGRAPHIC_PATTERN_CROSS, 0, &pState->PatternBrush) != ERR_OK ||
        SysGraphicCreateBrush(dc, SYSGRAPHIC_BRUSH_SOLID, 0xFFFFFFFF, &pState->BackgroundBrush) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 22, "Could not allocate brush for gesture handling");
        TouchFeedbackRelease(pState);
        return;
    }
    if (SysGraphicCreatePen(dc, 1, SYSGRAPHIC_PEN_NULL, 0, &pState->FramePen) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 22, "Could not allocate pen for gesture handling");
        TouchFeedbackRelease(pState);
    }
}

void TouchFeedbackRelease(TargetVisuTouchState* pState) {
    if (pState == nullptr) return;
    const SysGraphicDeviceContext dc = pState->FeedbackContext;
    if (pState->PatternBrush != RTS_INVALID_HANDLE) SysGraphicFreeBrush(dc, pState->PatternBrush);
    if (pState->BackgroundBrush != RTS_INVALID_HANDLE) SysGraphicFreeBrush(dc, pState->BackgroundBrush);
    if (pState->FramePen != RTS_INVALID_HANDLE) SysGraphicFreePen(dc, pState->FramePen);
    // The context is an off-screen one: deleting it does not need the window.
    if (dc != RTS_INVALID_HANDLE) SysGraphicDeleteDeviceContext(RTS_INVALID_HANDLE, dc);
    pState->PatternBrush = RTS_INVALID_HANDLE;
    pState->BackgroundBrush = RTS_INVALID_HANDLE;
    pState->FramePen = RTS_INVALID_HANDLE;
    pState->FeedbackContext = RTS_INVALID_HANDLE;
}
