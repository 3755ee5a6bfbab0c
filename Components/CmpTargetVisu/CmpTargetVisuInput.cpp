// The window input and update cycle of an instance: the slots of its SysWindowClient, which the
// window layer calls on the instance's window thread. Input becomes a VisuEvent sent together
// with a paint request, so that the answer is painted at once; every update tick asks for paint
// data and executes what comes back; a file being streamed rides on the ticks.
#include "CmpLogItf.h"
#include "CmpTargetVisuInstances.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"
#include "CmpTargetVisuTouch.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>

namespace {

constexpr const char* kOwner = "CmpTargetVisu";

// Kinds of a file-streaming chunk (parameter 1 of event 530).
constexpr RTS_UI32 kChunkData = 0;
constexpr RTS_UI32 kChunkEnd = 1;
constexpr RTS_UI32 kChunkHeader = 2;

bool ShallStop(SysWindowClient* pClient) {
    const TargetVisuInstance* pInstance = TargetVisuInstanceOf(pClient);
    return pInstance != nullptr && pInstance->StopRequest.load() != 0;
}

// The handler no longer knows the client (a download replaced the application).
void CloseInvalidClient(SysWindowClient* pClient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    TargetVisuInstance* pInstance = TargetVisuInstanceOf(pClient);
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_DEBUG, 0, 0,
           "Invalid IEC ID returned from GetPaintData, maybe a new download occured");
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_INFO, 0, 0, "Closing Targetvisualization");
    if (pData != nullptr) pData->Closing = 1;
    if (pInstance != nullptr && pInstance->Mode == TARGETVISU_MODE_WINDOW_TASK) {
        // The teardown frees the window client, which the window layer still uses when an input
        // slot returns: the next update tick tears the window down instead.
        pInstance->StopRequest = 1;
    } else {
        TargetVisuDestroyMainWindow(pClient);
    }
}

// The next chunk of a streamed file in place of a plain paint request; false leaves the event.
bool TakeStreamChunk(TargetVisuInstanceData* pData, VisuEvent* pEvent) {
    void* pChunk = nullptr;
    RTS_UI32 kind = kChunkData;
    if (pData->StreamHeaderPending != 0 && pData->StreamHeader != nullptr) {
        pChunk = pData->StreamHeader;
        pData->StreamHeader = nullptr;
        kind = kChunkHeader;
    } else {
        const RTS_UI32 chunkSize = VishGetFileStreamingChunkSize();
        pChunk = chunkSize > 4 ? SysMemAllocData(kOwner, chunkSize, nullptr) : nullptr;
        if (pChunk != nullptr) {
            RTS_RESULT result = ERR_OK;
            const RTS_SIZE read = SysFileRead(pData->StreamFile, static_cast<RTS_UI8*>(pChunk) + 4, chunkSize - 4, &result);
            const RTS_UI32 count = static_cast<RTS_UI32>(read);
            memcpy(pChunk, &count, 4);
            if (result != ERR_OK || count == 0) {
                SysFileClose(pData->StreamFile);
                pData->StreamFile = RTS_INVALID_HANDLE;
                kind = kChunkEnd;
            }
            if (result != ERR_OK) {
                // A read that failed is no end of the file: the application gets no end chunk
                // and so does not take the part it has for the whole file.
                LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, result, 0,
                       "Reading the file streamed to the application failed: the streaming ends without its end");
                SysMemFreeData(kOwner, pChunk);
                pChunk = nullptr;
            }
        }
    }
    pData->StreamHeaderPending = 0;
    if (pChunk == nullptr) return false;
    RTS_UI32 count = 0;
    memcpy(&count, pChunk, 4);
    if (TargetVisuSetEventExtensionSize(pEvent, count + 4) == 0) {
        SysMemFreeData(kOwner, pChunk);
        return false;
    }
    pEvent->EventType = VISU_EVENT_FILE_STREAMING;
    pEvent->byInput = 1;
    pEvent->Param1 = kind;
    pEvent->Param2 = 0;
    pEvent->pEventExtension = pChunk;
    return true;
}

// Sends the event with a paint request and executes the buffer that comes back.
void SendEvent(SysWindowClient* pClient, VisuEvent* pEvent) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr) return;
    const RTS_I32 type = pEvent->EventType;
    if (pData->StreamFile != RTS_INVALID_HANDLE && type == VISU_EVENT_PAINT && pData->PreviousEventType == VISU_EVENT_PAINT) {
        TakeStreamChunk(pData, pEvent);
    }
    pData->PreviousEventType = type;
    VisuPaintBuffer* pBuffer = nullptr;
    const RTS_RESULT result = VishGetPaintData(pEvent, &pBuffer);
    if (result != ERR_OK) TargetVisuFreeEventExtension(pEvent);
    if ((result == ERR_OK || result == ERR_NO_BUFFER) && pBuffer != nullptr) {
        if (pData->ShowAtFirstPaint != 0 && pBuffer->iNumCommands > 0) {
            SysWindowShow(pClient->hWindow, 0);
            pData->ShowAtFirstPaint = 0;
        }
        ExecutePaintCommands(pClient, pBuffer);
    } else if (result == VISH_ERR_UNKNOWN_CLIENT) {
        CloseInvalidClient(pClient);
    }
}

RTS_RESULT SendPointEvent(SysWindowClient* pClient, RTS_I32 type, SysGraphicPoint point) {
    if (pClient == nullptr) return ERR_PARAMETER;
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, type);
    event.Param1 = TargetVisuPackPoint(point);
    SendEvent(pClient, &event);
    return ERR_OK;
}

RTS_RESULT SendKeyEvent(SysWindowClient* pClient, RTS_I32 type, RTS_UI32 key, RTS_UI32 modifiers) {
    if (pClient == nullptr) return ERR_PARAMETER;
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, type);
    event.Param1 = key;
    event.Param2 = modifiers;
    SendEvent(pClient, &event);
    return ERR_OK;
}

// --- slots ---------------------------------------------------------------------------------

RTS_RESULT OnUpdateTimer(SysWindowClient* pClient, SysGraphicRect* pRect) {
    if (pClient == nullptr) return ERR_PARAMETER;
    // A stop request ends the window at once; the message loop or the window task follows.
    if (ShallStop(pClient)) {
        // A delayed action that waits for the operator (a file dialog, a question) keeps the
        // update ticks going from inside it: the instance goes at the first tick after the action
        // has returned, never under it (the action still uses its record and the window).
        TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
        if (pData != nullptr && pData->DelayedActionBusy != 0) {
            if (pData->StopDeferredLogged == 0) {
                pData->StopDeferredLogged = 1;
                LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_INFO, 0, 0,
                       "Stop of the targetvisualization of client %u waits for its dialog to close", pClient->ulClientId);
            }
            return ERR_OK;
        }
        const TargetVisuInstance* pInstance = TargetVisuInstanceOf(pClient);
        if (pInstance->Mode == TARGETVISU_MODE_WINDOW_TASK) {
            TargetVisuShutdownSingletasking(pClient);
        } else {
            TargetVisuDestroyMainWindow(pClient);
        }
        return ERR_OK;
    }
    TargetVisuTouchUpkeep(pClient);
    VisuEvent event;
    VishInitEventStruct(&event);
    event.ClientId = static_cast<RTS_I32>(pClient->ulClientId);
    event.EventType = VISU_EVENT_PAINT;
    event.byInput = 0;
    if (pRect != nullptr) {
        event.EventType = VISU_EVENT_INVALIDATE;
        event.Rect = VisuEventRect{pRect->left, pRect->top, pRect->right, pRect->bottom};
    }
    SendEvent(pClient, &event);
    return ERR_OK;
}

RTS_RESULT OnResize(SysWindowClient* pClient, SysGraphicRect rect) {
    if (pClient == nullptr) return ERR_PARAMETER;
    TargetVisuPostClientSize(pClient, rect);
    return ERR_OK;
}

RTS_RESULT OnEditResult(SysWindowClient* pClient, void* pText, RTS_UI32 ulSize, RTS_UI32 ulCode, SysGraphicRect* pRect) {
    if (pClient == nullptr) return ERR_PARAMETER;
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData != nullptr && pData->EditResultPending != 0) {
        if (pText != nullptr) SysMemFreeData(SYSWINDOW_MEMORY_OWNER, pText);
        return TARGETVISU_ERR_EDIT_PENDING;
    }
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, VISU_EVENT_EDIT_CLOSED);
    event.Param1 = ulCode;
    if (pRect != nullptr) event.Rect = VisuEventRect{pRect->left, pRect->top, pRect->right, pRect->bottom};
    if (pText != nullptr) {
        if (TargetVisuSetEventExtensionSize(&event, ulSize) == 0) {
            // Not posted: the text is still ours.
            SysMemFreeData(SYSWINDOW_MEMORY_OWNER, pText);
            return ERR_NO_MEMORY;
        }
        event.pEventExtension = pText;
    }
    if (ulCode == SYSWINDOW_EDIT_CANCELLED) {
        SysWindowShow(pClient->hEditWindow, 1);
    } else if (pData != nullptr) {
        pData->EditResultPending = 1;
    }
    const RTS_RESULT result = VishPostEvent(&event);
    if (result != ERR_OK) {
        // The extension came from the window layer: freed by its owner's name when not posted.
        if (pText != nullptr) SysMemFreeData(SYSWINDOW_MEMORY_OWNER, pText);
        // A result the application never sees is not pending: it would refuse every later one
        // until a close command the application has no reason to send.
        if (pData != nullptr) pData->EditResultPending = 0;
    }
    return result;
}

RTS_RESULT OnMouseDown(SysWindowClient* pClient, SysGraphicPoint point) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData != nullptr && (pData->Options & TARGETVISU_OPTION_MEASURE_RESPONSE) != 0) {
        pData->ResponsePointRepainted = 0;
        pData->ResponsePoint = point;
        TargetVisuStopwatchStart(&pData->ResponseTiming);
    }
    return SendPointEvent(pClient, VISU_EVENT_MOUSE_DOWN, point);
}
RTS_RESULT OnMouseUp(SysWindowClient* pClient, SysGraphicPoint point) {
    return SendPointEvent(pClient, VISU_EVENT_MOUSE_UP, point);
}
RTS_RESULT OnMouseDoubleClick(SysWindowClient* pClient, SysGraphicPoint point) {
    return SendPointEvent(pClient, VISU_EVENT_MOUSE_DBLCLICK, point);
}
RTS_RESULT OnMouseMove(SysWindowClient* pClient, SysGraphicPoint point) {
    return SendPointEvent(pClient, VISU_EVENT_MOUSE_MOVE, point);
}
RTS_RESULT OnKeyDown(SysWindowClient* pClient, RTS_UI32 key, RTS_UI32 modifiers) {
    return SendKeyEvent(pClient, VISU_EVENT_KEY_DOWN, key, modifiers);
}
RTS_RESULT OnKeyUp(SysWindowClient* pClient, RTS_UI32 key, RTS_UI32 modifiers) {
    return SendKeyEvent(pClient, VISU_EVENT_KEY_UP, key, modifiers);
}
RTS_RESULT OnChar(SysWindowClient* pClient, RTS_UI16 character) {
    return SendKeyEvent(pClient, VISU_EVENT_CHAR, character, 0);
}

RTS_RESULT OnBeforePaint(SysWindowClient* pClient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData != nullptr && (pData->Options & TARGETVISU_OPTION_MEASURE_REPAINT) != 0) {
        TargetVisuStopwatchStart(&pData->RepaintTiming);
    }
    return ERR_OK;
}

RTS_RESULT OnAfterPaint(SysWindowClient* pClient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData != nullptr) {
        if ((pData->Options & TARGETVISU_OPTION_MEASURE_RESPONSE) != 0 && pData->ResponseTiming.Active != 0 &&
            pData->ResponsePointRepainted != 0) {
            TargetVisuStopwatchReport(&pData->ResponseTiming, pClient, TARGETVISU_TIMING_RESPONSE);
        }
        if ((pData->Options & TARGETVISU_OPTION_MEASURE_REPAINT) != 0) {
            TargetVisuStopwatchReport(&pData->RepaintTiming, pClient, TARGETVISU_TIMING_REPAINT);
        }
    }
    TargetVisuPostPainted();
    return ERR_OK;
}

// Touch input is taken by the touch handling once it is built.
RTS_I32 MapKeyCode(SysWindowClient* pClient, RTS_UI32 ulPlatformKey) {
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pData->KeyRanges == nullptr) return 0;
    const auto code = static_cast<RTS_I32>(ulPlatformKey);
    for (RTS_I32 i = 0; i < pData->KeyRangeCount; ++i) {
        const TargetVisuKeyRange& range = pData->KeyRanges[i];
        if (range.Min <= code && code <= range.Max) return static_cast<RTS_UI16>(code - range.Offset);
    }
    return 0;
}

}  // namespace

void TargetVisuSetSlots(SysWindowClient* pClient, RTS_UI8 mode) {
    pClient->pfClose = mode == TARGETVISU_MODE_WINDOW_TASK ? TargetVisuShutdownSingletasking : nullptr;
    pClient->pfSize = OnResize;
    pClient->pfUpdate = OnUpdateTimer;
    pClient->pfEditResult = OnEditResult;
    pClient->pfMouseDown = OnMouseDown;
    pClient->pfMouseUp = OnMouseUp;
    pClient->pfMouseDoubleClick = OnMouseDoubleClick;
    pClient->pfMouseMove = OnMouseMove;
    pClient->pfMouseReserved = nullptr;
    pClient->pfKeyDown = OnKeyDown;
    pClient->pfKeyUp = OnKeyUp;
    pClient->pfChar = OnChar;
    pClient->pfBeforePaint = OnBeforePaint;
    pClient->pfAfterPaint = OnAfterPaint;
    pClient->pfTouch = TargetVisuOnTouchMessage;
    pClient->pfKeyMap = MapKeyCode;
}

void TargetVisuPostClientSize(SysWindowClient* pClient, SysGraphicRect rect) {
    const TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    const RTS_UI32 options = pData != nullptr ? pData->Options : 0;
    RTS_UI32 capabilities = 0;
    if ((options & TARGETVISU_OPTION_HONOUR_BYTE_ORDER) != 0 && (options & TARGETVISU_OPTION_CAPABILITY_1) != 0) {
        capabilities = 1 | ((options & TARGETVISU_OPTION_CAPABILITY_2) != 0 ? 2u : 0u) |
                       ((options & TARGETVISU_OPTION_CAPABILITY_4) != 0 ? 4u : 0u);
    }
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, VISU_EVENT_CLIENT_SIZE);
    event.Param1 = capabilities;
    auto* words = static_cast<RTS_I16*>(TargetVisuAllocEventExtension(&event, 8));
    if (words == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22, "Could not allocate memory for setting the client size");
        return;
    }
    words[0] = rect.left;
    words[1] = rect.top;
    words[2] = rect.right;
    words[3] = rect.bottom;
    if (VishPostEvent(&event) != ERR_OK) TargetVisuFreeEventExtension(&event);
}
