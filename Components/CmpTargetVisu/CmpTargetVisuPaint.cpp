// The command loop, the execution of a buffer, the drawing target and the delayed actions.
#include "CmpTargetVisuPaint.h"
#include "CmpTargetVisuTouch.h"

#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpVisuHandlerItf.h"
#include "SysMemItf.h"
#include "SysWindowItf.h"

namespace {

// Event extensions and delayed actions are released under this owner name, and the text
// measurement allocates its buffers under the same one: such a buffer becomes an event extension
// and can be freed here when the event cannot be posted. The two names have to stay equal.
constexpr const char* kOwner = "CmpTargetVisu";

// The begin/end-paint bracket of a run: it follows the drawing target from context to context.
class PaintBracket {
public:
    explicit PaintBracket(SysGraphicDeviceContext hDc) : target_(hDc) { Begin(); }
    ~PaintBracket() { End(); }
    PaintBracket(const PaintBracket&) = delete;
    PaintBracket& operator=(const PaintBracket&) = delete;

    // Opens a bracket on the current target without closing an earlier one, so End has to come
    // first. The bracket counts as open whatever SysGraphicBeginPaint returns.
    void Begin() {
        paint_ = RTS_INVALID_HANDLE;
        SysGraphicBeginPaint(target_, &paint_);
        open_ = true;
    }
    // A second End does nothing. The destructor can therefore run after a bracket that was already
    // closed by hand.
    void End() {
        if (!open_) return;
        SysGraphicEndPaint(target_, paint_);
        open_ = false;
    }
    // An unchanged target keeps its bracket open across commands. On a change, End must run before
    // target_ is overwritten, because it closes the paint on the context stored there.
    void MoveTo(SysGraphicDeviceContext hDc) {
        if (hDc == target_) return;
        End();
        target_ = hDc;
        Begin();
    }

private:
    SysGraphicDeviceContext target_;
    RTS_HANDLE paint_ = RTS_INVALID_HANDLE;
    bool open_ = false;
};

// The rectangle's first layer slot is in use and its layer has both of its buffers.
bool ShowsLayer(const TargetVisuInstanceData* pData, const TouchRectangle& rect) {
    const TouchLayerSlot& first = rect.LayerSlots[0];
    if (first.Used == 0) return false;
    // Buffers 0 and 1 are the two render locations that TargetVisuGetDrawingTarget chooses
    // between; a layer lacking either one is not shown.
    const auto index = static_cast<RTS_I32>(first.Layer);
    return TargetVisuGetLayerBuffer(pData, index, 0) != RTS_INVALID_HANDLE &&
           TargetVisuGetLayerBuffer(pData, index, 1) != RTS_INVALID_HANDLE;
}

}  // namespace

// Resolves where drawing goes at this moment: an override wins, then the top layer, then the
// window's own buffers. With render location 1 and no layer the result is hBackground; with layer
// 2 on top it is buffer 1 of layer 2. Commands can change these inputs, so the result should not
// be kept across them.
SysGraphicDeviceContext TargetVisuGetDrawingTarget(SysWindowClient* pClient) {
    if (pClient == nullptr) return RTS_INVALID_HANDLE;
    if (pClient->hTargetOverride != RTS_INVALID_HANDLE) return pClient->hTargetOverride;
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const RTS_UI32 location = pData != nullptr ? pData->RenderLocation : 0;
    if (pData != nullptr) {
        const RTS_I32 top = TargetVisuTopLayerIndex(pData);
        if (top >= 0) return TargetVisuGetLayerBuffer(pData, top, location);
    }
    return location == 1 ? pClient->hBackground : pClient->hWindowBuffer;
}

void TargetVisuRunPaintCommands(const VisuPaintBuffer* pBuffer, TargetVisuPaintCommandHandler* pTable,
                                SysWindowClient* pClient) {
    if (pBuffer == nullptr || pTable == nullptr) return;
    if (pBuffer->abyMarker[0] != VISU_PAINTBUFFER_MARKER0 || pBuffer->abyMarker[1] != VISU_PAINTBUFFER_MARKER1) return;
    if (pBuffer->iNumCommands <= 0 || pBuffer->pFirstCommand == nullptr) return;
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    // Swapping needs both the client's option and the buffer's mark. The one result serves the
    // heads and the payloads alike, so a command is never read in two byte orders.
    const RTS_UI32 bSwap =
        pData != nullptr && (pData->Options & TARGETVISU_OPTION_HONOUR_BYTE_ORDER) != 0 && pBuffer->bySwapped != 0;
    const auto* data = static_cast<const RTS_UI8*>(pBuffer->pFirstCommand);
    const RTS_UI32 dataSize = pBuffer->ulDataSize;

    // Lives for the whole loop, so its destructor also closes the paint when a malformed command
    // breaks out early.
    PaintBracket bracket(TargetVisuGetDrawingTarget(pClient));
    RTS_UI32 start = 0;
    for (RTS_I32 n = 0; n < pBuffer->iNumCommands; ++n) {
        // The head is read like any field: swapped when swapping is in force.
        TargetVisuPaintReader head{data, start, dataSize, bSwap, 0};
        const RTS_UI32 size = TargetVisuPaintReadU32(&head);
        const RTS_UI32 id = TargetVisuPaintReadU32(&head);
        // Each accepted size fits in the rest of the data, so start never passes dataSize and the
        // subtraction cannot wrap, as start + size could for a huge size. With 100 bytes of data
        // and start at 80, a size of 24 exceeds the remaining 20 and ends the run. The lower bound
        // keeps a size of 0 from repeating the same command forever.
        if (head.bCut || size < VISU_PAINTCOMMAND_HEAD_SIZE || size > dataSize - start) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_PARAMETER, 0,
                   "Paint command %d of client %u at offset %u with size %u does not lie in the %u bytes of command "
                   "data; the rest of the buffer is skipped",
                   n, pClient != nullptr ? pClient->ulClientId : 0u, start, head.bCut ? 0u : size, dataSize);
            break;
        }
        // This check must precede the table access. An unknown or unimplemented id costs only its
        // own command, since its size is valid and the loop can step over it.
        if (id >= TARGETVISU_PAINT_COMMANDS) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_DEBUG, 0, 0, "Invalid paintcommand: %u", id);
        } else if (pTable[id] == nullptr) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, 0, 0, "Not implemented function commandtag=<cmd>%d</cmd>",
                   static_cast<RTS_I32>(id));
        } else {
            TargetVisuPaintReader payload = TargetVisuPaintReaderOf(data, start, size, bSwap);
            // Anti-aliasing is switched outside the bracket.
            if (id == TARGETVISU_CMD_SET_ANTI_ALIASING) bracket.End();
            pTable[id](&payload, pClient, size);
            if (id == TARGETVISU_CMD_SET_ANTI_ALIASING) bracket.Begin();
            // The handler may have switched the layer, the render location or the override, so the
            // target is resolved again before the next command draws.
            bracket.MoveTo(TargetVisuGetDrawingTarget(pClient));
        }
        // Advances by the declared size, not by what the handler read, so a handler that leaves
        // fields unread does not shift the following commands.
        start += size;
    }
}

// Runs one buffer for a client, then releases it through the visu handler, even when the client
// has no instance data and nothing was painted. While painting is suppressed the buffer goes
// through the suppressed table, and with PaintWhileSuppressed set it then runs a second time
// through the normal one.
RTS_RESULT ExecutePaintCommands(SysWindowClient* pClient, VisuPaintBuffer* pBuffer) {
    if (pClient == nullptr) return ERR_OK;
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData != nullptr && pBuffer != nullptr) {
        // A counter rather than a flag, so that nested executions balance.
        ++pData->PaintRunning;
        TargetVisuImageCacheAge(pData->ImageCache);
        pData->TextAsIs = pData->GraphicFeatureFlags & 0x1;
        TouchRectanglesBeginBuffer(pClient);
        if (pData->PaintSuppression != 0) {
            TargetVisuRunPaintCommands(pBuffer, TargetVisuSuppressedPaintCommandTable, pClient);
        }
        const bool paint = pData->PaintWhileSuppressed != 0 || pData->PaintSuppression == 0;
        if (paint && pBuffer->iNumCommands != 0) {
            TargetVisuStopwatch stopwatch{0, 0};
            if ((pData->Options & TARGETVISU_OPTION_MEASURE_PAINT_TIME) != 0) TargetVisuStopwatchStart(&stopwatch);
            TargetVisuRunPaintCommands(pBuffer, TargetVisuPaintCommandTable, pClient);
            for (RTS_I32 i = 0; i < pData->InvalidRectCount; ++i) {
                SysWindowInvalidateRectangle(pClient->hWindow, pData->InvalidRects[i]);
            }
            pData->InvalidRectCount = 0;
            TargetVisuStopwatchReport(&stopwatch, pClient, TARGETVISU_TIMING_PAINT);
            // Layers shown in touch rectangles are drawn over what the buffer painted. The buffer
            // may have changed only a layer and invalidated nothing of the window: a rectangle
            // that is not scrolled is shown anew here (the scrolling shows a scrolled one).
            if (pData->Touch != nullptr) {
                for (TouchRectangle& rect : pData->Touch->Rectangles) {
                    if (!ShowsLayer(pData, rect)) continue;
                    TouchRectDrawLayers(pClient, &rect);
                    if (rect.PanOffset.x == 0 && rect.PanOffset.y == 0) {
                        SysWindowInvalidateRectangle(pClient->hWindow, rect.Rect);
                    }
                }
            }
            SysWindowUpdate(pClient->hWindow);
        }
        --pData->PaintRunning;
    }
    SysGraphicResetInvalidation(pClient->hWindowBuffer);
    VishReleasePaintBuffer(static_cast<VishClientId>(pClient->ulClientId));
    // Comes last because the action may open a modal dialog that executes further buffers: by now
    // this buffer is released and PaintRunning is back down.
    if (pData != nullptr && pData->DelayedActionPending != 0) TargetVisuRunDelayedAction(pClient);
    return ERR_OK;
}

// --- delayed actions -----------------------------------------------------------------------

namespace {

// An action without pfRelease is freed directly, so it must be a single block from
// SysMemAllocData.
void ReleaseAction(TargetVisuDelayedAction* pAction) {
    if (pAction == nullptr) return;
    if (pAction->pfRelease != nullptr) {
        pAction->pfRelease(pAction);
    } else {
        SysMemFreeData(kOwner, pAction);
    }
}

}  // namespace

// Takes ownership of pAction on every path: a refused action is released here, so the caller must
// not touch it after an error. One action per client can be outstanding.
RTS_RESULT TargetVisuScheduleDelayedAction(SysWindowClient* pClient, RTS_UI32 ulTag, TargetVisuDelayedAction* pAction) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr) {
        ReleaseAction(pAction);
        return ERR_PARAMETER;
    }
    if (pData->DelayedActionBusy != 0) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_BUFFER, 25,
               "Delayed execution of tag=<tag>%d</tag> not possible because an action with tag=<acttag>%d</acttag> is "
               "currently scheduled for delayed execution",
               static_cast<RTS_I32>(ulTag), static_cast<RTS_I32>(pData->DelayedActionTag));
        ReleaseAction(pAction);
        return ERR_NO_BUFFER;
    }
    pData->DelayedActionPending = 1;
    pData->DelayedActionBusy = 1;
    pData->DelayedActionTag = ulTag;
    pData->DelayedActionData = pAction;
    return ERR_OK;
}

void TargetVisuRunDelayedAction(SysWindowClient* pClient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr) return;
    // Cleared before the action runs; otherwise an execution inside its dialog would start the
    // same action again.
    pData->DelayedActionPending = 0;
    TargetVisuDelayedAction* pAction = pData->DelayedActionData;
    // Busy stays set while the action runs: an execution inside its modal dialog cannot
    // schedule another one.
    if (pAction != nullptr && pAction->pfRun != nullptr) pAction->pfRun(pClient, pAction);
    pData->DelayedActionTag = TARGETVISU_DELAYED_NONE;
    pData->DelayedActionData = nullptr;
    ReleaseAction(pAction);
    // Cleared after the release, so pfRelease cannot schedule a new action either.
    pData->DelayedActionBusy = 0;
}

// --- events --------------------------------------------------------------------------------

void TargetVisuInitEvent(VisuEvent* pEvent, SysWindowClient* pClient, RTS_I32 eventType) {
    VishInitEventStruct(pEvent);
    // An event without a client carries the id -1.
    pEvent->ClientId = pClient != nullptr ? static_cast<RTS_I32>(pClient->ulClientId) : -1;
    pEvent->EventType = eventType;
    pEvent->byInput = 1;
}

// Returns 1 on success and 0 when the size does not fit the mask, leaving the event unchanged;
// this is not an RTS_RESULT. The size and the ownership flag share one field: 100 bytes are stored
// as VISU_EVENT_EXTENSION_OWNED + 100.
RTS_I32 TargetVisuSetEventExtensionSize(VisuEvent* pEvent, RTS_UI32 ulSize) {
    if (ulSize > VISU_EVENT_EXTENSION_SIZE_MASK) return 0;
    pEvent->EventExtensionSize = ulSize + VISU_EVENT_EXTENSION_OWNED;
    return 1;
}

// Returns null when the size is too large or memory fails. In the second case the size field is
// already set, so callers must test the pointer.
void* TargetVisuAllocEventExtension(VisuEvent* pEvent, RTS_UI32 ulSize) {
    if (TargetVisuSetEventExtensionSize(pEvent, ulSize) == 0) return nullptr;
    pEvent->pEventExtension = SysMemAllocData(kOwner, ulSize, nullptr);
    return pEvent->pEventExtension;
}

// Frees only an extension marked as owned; any other is merely detached. Clearing the pointer
// makes a second call harmless.
void TargetVisuFreeEventExtension(VisuEvent* pEvent) {
    if ((pEvent->EventExtensionSize & VISU_EVENT_EXTENSION_OWNED) != 0 && pEvent->pEventExtension != nullptr) {
        SysMemFreeData(kOwner, pEvent->pEventExtension);
    }
    pEvent->pEventExtension = nullptr;
}
