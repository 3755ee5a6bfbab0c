// Touch input of an instance: from the window layer's touch slot through the contact table and
// the input queue to the recognition of a step, and the touch rectangles that decide what a
// touch sequence may do.
#include "CmpTargetVisuTouch.h"

#include "CmpLogItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpVisuHandlerItf.h"
#include "SysTimeItf.h"

#include <new>

namespace {

PFTARGETVISUTOUCHPOST s_pfPost = nullptr;
PFTARGETVISUTOUCHPAINTREQUEST s_pfPaintRequest = nullptr;

RTS_RESULT Post(VisuEvent* pEvent) { return s_pfPost != nullptr ? s_pfPost(pEvent) : VishPostEvent(pEvent); }


bool Contains(const TouchRectangle& r, RTS_I32 x, RTS_I32 y) {
    return r.Rect.left <= x && x <= r.Rect.right && r.Rect.top <= y && y <= r.Rect.bottom;
}

bool ContainsAll(const TouchRectangle& r, const SysWindowTouchEvent& input) {
    for (RTS_UI32 i = 0; i < input.ulPoints; ++i) {
        if (!Contains(r, input.points[i].x, input.points[i].y)) return false;
    }
    return true;
}

bool ContainsAny(const TouchRectangle& r, const SysWindowTouchEvent& input) {
    for (RTS_UI32 i = 0; i < input.ulPoints; ++i) {
        if (Contains(r, input.points[i].x, input.points[i].y)) return true;
    }
    return false;
}



void LogDebug(const char* pszText, RTS_I32 count = 0) {
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_DEBUG, 0, 0, pszText, count);
}

}  // namespace

void TouchTrackContacts(TargetVisuTouchState* pState, SysWindowTouchEvent* pEvent) {
    for (RTS_UI32 i = 0; i < pEvent->ulPoints; ++i) {
        SysWindowTouchPoint& point = pEvent->points[i];
        const auto id = static_cast<RTS_I32>(point.ulId);
        TouchContactSlot* pActive = nullptr;
        TouchContactSlot* pFree = nullptr;
        for (TouchContactSlot& slot : pState->Contacts) {
            if (slot.Active != 0 && slot.Id == id && pActive == nullptr) pActive = &slot;
            if (slot.Active == 0 && pFree == nullptr) pFree = &slot;
        }
        if ((point.ulAction & SYSWINDOW_TOUCH_RELEASED) != 0) {
            if (pActive == nullptr) {
                LogDebug("Touch up event was dropped. Probably a duplicate.");
                continue;
            }
            point.ulReserved1 = static_cast<RTS_UI32>(pActive->X);
            point.ulReserved2 = static_cast<RTS_UI32>(pActive->Y);
            pActive->Active = 0;
        } else if ((point.ulAction & SYSWINDOW_TOUCH_PRESSED) != 0) {
            if (pActive != nullptr) {
                LogDebug("Duplicate touch down event was dropped.");
            } else if (pFree == nullptr) {
                LogDebug("Touch down event was dropped. There are already %d active touches.",
                         static_cast<RTS_I32>(TARGETVISU_TOUCH_CONTACTS));
            } else {
                *pFree = TouchContactSlot{id, point.x, point.y, 1};
            }
        } else if ((point.ulAction & SYSWINDOW_TOUCH_MOVED) != 0) {
            if (pActive == nullptr) continue;
            point.ulReserved1 = static_cast<RTS_UI32>(pActive->X);
            point.ulReserved2 = static_cast<RTS_UI32>(pActive->Y);
            pActive->X = point.x;
            pActive->Y = point.y;
        } else {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, 0, 0, "Invalid gesture type flag.");
        }
    }
}

namespace {

RTS_RESULT QueueInput(TargetVisuTouchState* pState, const SysWindowTouchEvent& input) {
    std::vector<SysWindowTouchEvent>& queue = pState->InputQueue;
    if (!queue.empty()) {
        // Pure moves of the same contacts replace each other: a long suppression keeps one
        // input per press or release rather than one per move.
        SysWindowTouchEvent& newest = queue.back();
        bool same = newest.ulPoints == input.ulPoints;
        for (RTS_UI32 i = 0; same && i < input.ulPoints; ++i) {
            same = newest.points[i].ulId == input.points[i].ulId && newest.points[i].ulAction == input.points[i].ulAction &&
                   (newest.points[i].ulAction & (SYSWINDOW_TOUCH_PRESSED | SYSWINDOW_TOUCH_RELEASED)) == 0;
        }
        if (same) {
            newest = input;
            return ERR_OK;
        }
    }
    if (queue.size() >= TARGETVISU_MAX_QUEUED_TOUCH_INPUTS) {
        if (pState->QueueDroppedLogged == 0) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_NO_MEMORY, 0,
                   "Touch input dropped: %d inputs are already waiting", static_cast<RTS_I32>(queue.size()));
            pState->QueueDroppedLogged = 1;
        }
        return ERR_NO_MEMORY;
    }
    try {
        queue.push_back(input);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    return ERR_OK;
}

// 10 while painting is suppressed or the input met first began a sequence that suppressed it
// again (that input stays first); 0 once the queue is empty.
RTS_RESULT DrainQueue(SysWindowClient* pClient, TargetVisuInstanceData* pData, TargetVisuTouchState* pState) {
    if (pData->PaintSuppression != 0) return 10;
    pState->DrainingQueue = 1;
    RTS_RESULT result = ERR_OK;
    while (!pState->InputQueue.empty()) {
        SysWindowTouchEvent input = pState->InputQueue.front();
        GestureRecognitionStep(pClient, pState, &input);
        if (pData->GestureResumeFlag != 0) {
            result = 10;
            break;
        }
        pState->InputQueue.erase(pState->InputQueue.begin());
    }
    pState->DrainingQueue = 0;
    return result;
}

void PostTouchEvent(SysWindowClient* pClient, RTS_I32 type, SysGraphicPoint point) {
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, type);
    event.Param1 = TargetVisuPackPoint(point);
    Post(&event);
}

}  // namespace

void TargetVisuTouchSetPoster(PFTARGETVISUTOUCHPOST pfPost) { s_pfPost = pfPost; }
void TargetVisuTouchSetPaintRequester(PFTARGETVISUTOUCHPAINTREQUEST pfRequest) { s_pfPaintRequest = pfRequest; }
RTS_RESULT TargetVisuTouchRequestPaint(VisuEvent* pEvent, VisuPaintBuffer** ppBuffer) {
    return s_pfPaintRequest != nullptr ? s_pfPaintRequest(pEvent, ppBuffer) : VishGetPaintData(pEvent, ppBuffer);
}
RTS_RESULT TargetVisuTouchPost(VisuEvent* pEvent) { return Post(pEvent); }

TargetVisuTouchState* TargetVisuTouchStateOf(SysWindowClient* pClient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr) return nullptr;
    if (pData->Touch == nullptr) {
        pData->Touch = new (std::nothrow) TargetVisuTouchState{};
        if (pData->Touch != nullptr) GestureManagerInit(pData->Touch);
    }
    return pData->Touch;
}

void TargetVisuTouchRelease(TargetVisuInstanceData* pData) {
    if (pData == nullptr) return;
    // A coasting rectangle's window timer must not outlive the rectangle it ticks.
    if (pData->Touch != nullptr) {
        pData->Touch->Releasing = 1;
        std::deque<TouchRectangle> released;
        released.swap(pData->Touch->Rectangles);
        pData->Touch->InertiaRectangle = nullptr;
        for (TouchRectangle& rect : released) TouchRectangleStopInertia(&rect);
    }
    if (pData->Touch != nullptr && pData->Touch->DelayedGestureEventPending != 0) {
        TargetVisuFreeEventExtension(&pData->Touch->DelayedGestureEvent);
    }
    TouchFeedbackRelease(pData->Touch);
    delete pData->Touch;
    pData->Touch = nullptr;
}

RTS_RESULT TargetVisuOnTouchMessage(SysWindowClient* pClient, SysWindowTouchEvent* pEvent) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pEvent == nullptr) return ERR_PARAMETER;
    if (pData->ClientUsesTouch == 0 || (pData->Options & TARGETVISU_OPTION_TOUCH) == 0) return ERR_NOT_SUPPORTED;
    TargetVisuTouchState* pState = TargetVisuTouchStateOf(pClient);
    if (pState == nullptr) return ERR_NO_MEMORY;
    // Without the client's layers a pan shows a copy of the window; without that copy touch
    // input is refused.
    if (pData->PaintWhileSuppressed == 0) {
        if (pState->FeedbackCreated == 0) TouchFeedbackCreate(pState, pClient->hWindow);
        if (pState->FeedbackContext == RTS_INVALID_HANDLE) return ERR_NO_MEMORY;
    }
    // Refused before anything else looks at its contacts: a queued input is compared contact by
    // contact with the next one, and the record holds five.
    if (pEvent->ulPoints < 1 || pEvent->ulPoints > TARGETVISU_TOUCH_CONTACTS) return ERR_FAILED;
    pEvent->ulTimeStamp = SysTimeGetMs();
    if (pData->GestureResumeFlag != 0) return QueueInput(pState, *pEvent);
    if (!pState->InputQueue.empty() && DrainQueue(pClient, pData, pState) == 10) return QueueInput(pState, *pEvent);
    if (GestureRecognitionStep(pClient, pState, pEvent) == 0) return ERR_FAILED;
    // An input that began a sequence while painting was suppressed is worked on once more
    // after painting resumes.
    if (pData->GestureResumeFlag != 0) return QueueInput(pState, *pEvent);
    return ERR_OK;
}

void TargetVisuTouchUpkeep(SysWindowClient* pClient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pData->Touch == nullptr) return;
    TargetVisuTouchState* pState = pData->Touch;
    if (!pState->InputQueue.empty() && pData->GestureResumeFlag == 0) DrainQueue(pClient, pData, pState);
    if (pState->DelayedGestureEventPending != 0 && Post(&pState->DelayedGestureEvent) == ERR_OK) {
        pState->DelayedGestureEvent = VisuEvent{};
        pState->DelayedGestureEventPending = 0;
    }
}

void TouchRectanglesClear(SysWindowClient* pClient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pData->Touch == nullptr) return;
    TargetVisuTouchState* pState = pData->Touch;
    // Gestures under way lose their rectangle with it. The list is taken out first: stopping a
    // coasting rectangle posts its end, and under instance option 0x1 the application's answer
    // runs at once and may define rectangles of its own.
    std::deque<TouchRectangle> cleared;
    cleared.swap(pState->Rectangles);
    // A pan under way ends for the application here: its end is what makes the application resume
    // the painting the pan suppressed, and without its rectangle the pan has no end of its own.
    const GestureSequence& seq = pState->Sequence;
    const TouchRectangle* pPanned = seq.Record.Kind == GESTURE_KIND_PAN &&
                                            (seq.Phase == GESTURE_PHASE_BEGIN || seq.Phase == GESTURE_PHASE_UPDATE)
                                        ? seq.Record.Rectangle
                                        : nullptr;
    pState->Sequence.Record.Rectangle = nullptr;
    pState->Deferred.Rectangle = nullptr;
    pState->InertiaRectangle = nullptr;
    // One that also coasts (a pan begun in it again) ends with its coasting.
    if (pPanned != nullptr && pPanned->TimerClient == nullptr) TouchPostPanEnd(pClient, *pPanned);
    for (TouchRectangle& rect : cleared) TouchRectangleStopInertia(&rect);
}

void TouchRectanglesBeginBuffer(SysWindowClient* pClient) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData != nullptr && pData->Touch != nullptr) pData->Touch->RectanglesDroppedLogged = 0;
}

TouchRectangle* TouchRectangleAdd(SysWindowClient* pClient) {
    TargetVisuTouchState* pState = TargetVisuTouchStateOf(pClient);
    if (pState == nullptr) return nullptr;
    if (pState->Rectangles.size() >= TARGETVISU_MAX_TOUCH_RECTANGLES) {
        if (pState->RectanglesDroppedLogged == 0) {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_NO_MEMORY, 0,
                   "Touch rectangles beyond %d dropped", static_cast<RTS_I32>(TARGETVISU_MAX_TOUCH_RECTANGLES));
            pState->RectanglesDroppedLogged = 1;
        }
        return nullptr;
    }
    try {
        pState->Rectangles.emplace_back();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    TouchRectangle* pRect = &pState->Rectangles.back();
    pRect->Scale = 1.0f;
    pRect->Timer = static_cast<RTS_UI32>(-1);
    return pRect;
}

GestureBeginInfo TouchBeginDecision(SysWindowClient* pClient, const SysWindowTouchEvent* pEvent) {
    GestureBeginInfo info{};
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pEvent == nullptr) return info;
    if (pData->Touch != nullptr) {
        const std::deque<TouchRectangle>& rects = pData->Touch->Rectangles;
        for (auto it = rects.rbegin(); it != rects.rend(); ++it) {
            if ((it->Flags & TARGETVISU_TOUCH_APPLICATION) != 0 && ContainsAll(*it, *pEvent)) {
                info.ApplicationContacts = 1;
                break;
            }
        }
        if (info.ApplicationContacts == 0) {
            for (auto it = rects.rbegin(); it != rects.rend(); ++it) {
                if (!ContainsAny(*it, *pEvent)) continue;
                info.RawContacts = (it->Flags & TARGETVISU_TOUCH_RAW) != 0 && ContainsAll(*it, *pEvent) ? 1 : 0;
                break;
            }
        }
        if (info.ApplicationContacts == 0 && info.RawContacts == 0 && pEvent->ulPoints == 1) {
            for (auto it = rects.rbegin(); it != rects.rend(); ++it) {
                if (!Contains(*it, pEvent->points[0].x, pEvent->points[0].y)) continue;
                if ((it->Flags & (TARGETVISU_TOUCH_PAN | TARGETVISU_TOUCH_FLICK)) == 0) break;
                if ((it->Flags & TARGETVISU_TOUCH_PAN) != 0) info.PanAllowed = 1;
                if ((it->Flags & TARGETVISU_TOUCH_FLICK) != 0) info.FlickAllowed = 1;
            }
        }
    }
    if (pData->PaintSuppression != 0) {
        info.Blocked = 1;
        pData->GestureResumeFlag = 1;
    }
    return info;
}

void TouchPostDown(SysWindowClient* pClient, SysGraphicPoint point) { PostTouchEvent(pClient, TARGETVISU_EVENT_TOUCH_DOWN, point); }

void TouchPostUp(SysWindowClient* pClient, SysGraphicPoint point) { PostTouchEvent(pClient, TARGETVISU_EVENT_TOUCH_UP, point); }
