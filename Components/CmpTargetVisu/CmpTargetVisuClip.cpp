// Invalidation and clipping: the rectangles a buffer shows at its end (id 7), the instance's
// clip stack (ids 8 and 9, and the commands that clip for a moment), and the stopwatch that
// measures drawing and response times.
#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "CmpVisuHandlerItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <utility>

namespace {

// Flags of InvalidateRectangle.
constexpr RTS_UI32 kKeepDrawnContent = 0x1;  // do not restore the area from the background
// The flags follow the two points: a command of at least this size carries them.
constexpr RTS_UI32 kInvalidateSizeWithFlags = 20;

// Corners may come in either order; the comparisons in Union and in the clip intersection hold
// only once left <= right and top <= bottom.
SysGraphicRect Sorted(SysGraphicRect r) {
    if (r.left > r.right) std::swap(r.left, r.right);
    if (r.top > r.bottom) std::swap(r.top, r.bottom);
    return r;
}

// The smallest rectangle that covers both.
SysGraphicRect Union(SysGraphicRect a, SysGraphicRect b) {
    a = Sorted(a);
    b = Sorted(b);
    return SysGraphicRect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                          std::max(a.bottom, b.bottom)};
}

bool Contains(const SysGraphicRect& r, SysGraphicPoint p) {
    return r.left <= p.x && p.x <= r.right && r.top <= p.y && p.y <= r.bottom;
}

// A layer with just one of its buffers is passed over by both loops of the invalidation, neither
// marked nor restored.
bool HasBothBuffers(const TargetVisuLayer& layer) {
    return layer.Background != RTS_INVALID_HANDLE && layer.Foreground != RTS_INVALID_HANDLE;
}

}  // namespace

// --- stopwatch ------------------------------------------------------------------------------

void TargetVisuStopwatchStart(TargetVisuStopwatch* pStopwatch) {
    RTS_UI64 now = 0;
    SysTimeGetUs(&now);
    pStopwatch->Active = 1;
    pStopwatch->StartUs = now;
}

// Posts the microseconds since the start and stops the watch, so one start gives at most one
// report and a watch that is not running posts nothing. Param2 is 32 bits wide and holds a little
// over 71 minutes.
void TargetVisuStopwatchReport(TargetVisuStopwatch* pStopwatch, SysWindowClient* pClient, RTS_UI16 kind) {
    if (pStopwatch == nullptr || pStopwatch->Active == 0) return;
    RTS_UI64 now = 0;
    SysTimeGetUs(&now);
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, VISU_EVENT_TIMING);
    event.Param1 = kind;
    event.Param2 = static_cast<RTS_UI32>(now - pStopwatch->StartUs);
    VishPostEvent(&event);
    pStopwatch->Active = 0;
}

// --- clip stack -------------------------------------------------------------------------------

bool TargetVisuPushOwnClipRect(TargetVisuClipStack* pStack, SysGraphicDeviceContext hDc, SysGraphicRect rect) {
    if (pStack == nullptr) return false;
    const RTS_I32 depth = pStack->Depth;
    TargetVisuPushClipRect(pStack, hDc, rect, 0, 0);
    // Judged by depth and not by the push's result: an entry stays on the stack even when the
    // device refuses the clipping, and the caller must pop it exactly when this gives true.
    return pStack->Depth > depth;
}

RTS_RESULT TargetVisuPushClipRect(TargetVisuClipStack* pStack, SysGraphicDeviceContext hDc, SysGraphicRect rect,
                                  RTS_UI32 bWiden, RTS_UI32 bFresh) {
    if (pStack == nullptr || hDc == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    // Depth is the index of the top entry and -1 when the stack is empty. A refused push changes
    // neither stack nor clipping.
    if (pStack->Depth >= TARGETVISU_CLIP_STACK_SIZE - 1) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_BUFFERSIZE, 23, "Set Clipping Rectangle failed");
        return ERR_BUFFERSIZE;
    }
    if (bWiden) {
        // The command's right and bottom edges are inside; the clipping's are not.
        rect.right = static_cast<RTS_I16>(rect.right + 1);
        rect.bottom = static_cast<RTS_I16>(rect.bottom + 1);
    }
    SysGraphicRect entry = Sorted(rect);
    // Nested clipping can only narrow: 0 .. 100 below and 50 .. 150 on top leave 50 .. 100. With
    // bFresh set the entry below is ignored, and the new rectangle holds as given.
    if (pStack->Depth >= 0 && !bFresh) {
        const SysGraphicRect below = Sorted(pStack->Entries[pStack->Depth]);
        entry.left = std::max(entry.left, below.left);
        entry.top = std::max(entry.top, below.top);
        entry.right = std::min(entry.right, below.right);
        entry.bottom = std::min(entry.bottom, below.bottom);
        // Rectangles that do not meet, such as 0 .. 40 and 60 .. 90 with left 60 and right 40,
        // become an empty one instead of an inverted one.
        if (entry.top > entry.bottom || entry.left > entry.right) entry = SysGraphicRect{0, 0, 0, 0};
    }
    // Stored before the device is asked and kept if it fails, so a later pop still finds its own
    // entry.
    pStack->Entries[++pStack->Depth] = entry;
    const RTS_RESULT result = SysGraphicSetClipRectangle(hDc, &entry);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 23, "Set Clipping Rectangle failed");
    }
    return result;
}

RTS_RESULT TargetVisuPopClipRect(TargetVisuClipStack* pStack, SysGraphicDeviceContext hDc) {
    if (pStack == nullptr || hDc == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    // An extra pop on an empty stack leaves Depth at -1. Entries hold ready intersections, so the
    // one beneath can be set again as it is; with none left, null goes to the call.
    if (pStack->Depth >= 0) --pStack->Depth;
    const RTS_RESULT result =
        SysGraphicSetClipRectangle(hDc, pStack->Depth >= 0 ? &pStack->Entries[pStack->Depth] : nullptr);
    if (result != ERR_OK) LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 24, "Unclip Rectangle failed");
    return result;
}

// --- handlers ---------------------------------------------------------------------------------

void TargetVisuPaintCmdInvalidateRectangle(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const SysGraphicRect rect = TargetVisuPaintReadRect(pReader);
    // A shorter command has no flags and counts as 0, which restores the area from the background.
    const RTS_UI32 flags = ulSize >= kInvalidateSizeWithFlags ? TargetVisuPaintReadU32(pReader) : 0;
    if (pReader->bCut || pData == nullptr) return;
    // With a target override set, the rectangle is read but neither listed nor restored.
    if (pClient->hTargetOverride != RTS_INVALID_HANDLE) return;
    // A full list takes the rectangle into its last entry, which then covers both: a changed
    // area that was neither restored nor shown would stay stale on the screen.
    const bool full = pData->InvalidRectCount >= TARGETVISU_MAX_INVALID_RECTS;
    if (full) {
        SysGraphicRect& last = pData->InvalidRects[TARGETVISU_MAX_INVALID_RECTS - 1];
        // For example {0, 0, 10, 10} and {20, 5, 30, 8} become {0, 0, 30, 10}.
        last = Union(last, rect);
    } else {
        pData->InvalidRects[pData->InvalidRectCount] = rect;
    }
    if (pData->ResponseTiming.Active != 0 && Contains(rect, pData->ResponsePoint)) pData->ResponsePointRepainted = 1;

    SysGraphicInvalidateRectangle(pClient->hWindowBuffer, rect);
    for (RTS_I32 i = 0; i < pData->LayerCapacity; ++i) {
        if (HasBothBuffers(pData->Layers[i])) SysGraphicInvalidateRectangle(pData->Layers[i].Foreground, rect);
    }
    if ((flags & kKeepDrawnContent) == 0) {
        SysGraphicBitBlt(pClient->hWindowBuffer, pClient->hBackground, rect);
        for (RTS_I32 i = 0; i < pData->LayerCapacity; ++i) {
            const TargetVisuLayer& layer = pData->Layers[i];
            if (HasBothBuffers(layer)) SysGraphicBitBlt(layer.Foreground, layer.Background, rect);
        }
    }
    // A full list keeps its count, so the index used above stays below
    // TARGETVISU_MAX_INVALID_RECTS.
    if (!full) ++pData->InvalidRectCount;
}

void TargetVisuPaintCmdSetClipRect(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const SysGraphicRect rect = TargetVisuPaintReadRect(pReader);
    if (pReader->bCut || pData == nullptr) return;
    // A set LayerPushed lets this one clipping start fresh instead of being cut by the entry
    // beneath; clearing it makes the following ones nest again.
    TargetVisuPushClipRect(&pData->ClipStack, TargetVisuGetDrawingTarget(pClient), rect, 1, pData->LayerPushed);
    pData->LayerPushed = 0;
}

void TargetVisuPaintCmdRestoreClipRect(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    TargetVisuPaintReadRect(pReader);  // carried, not used
    if (pReader->bCut || pData == nullptr) return;
    TargetVisuPopClipRect(&pData->ClipStack, TargetVisuGetDrawingTarget(pClient));
}
