// The visualisation window procedure: window messages into the slots of the window's
// SysWindowClient (update ticks with their fast period after input, mouse, keys, characters,
// touch gestures, size, close requests, the repaint from the client's back buffer), and the
// subclass of the edit control that reports Enter and Escape.
#include "SysWindowPrivate.h"

#include "CMUtlwItf.h"
#include "CmpLogItf.h"
#include "PalTime.h"
#include "SysMemItf.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace syswindow {
namespace {

// Keys whose platform code is the client's key code as it is.
bool PassesThrough(RTS_UI32 vk) {
    // Digits, letters, the editing and navigation keys, the number pad and the function keys pass.
    // HandleKey sends any other key through the client's pfKeyMap.
    return (vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A) || vk == 8 || vk == 9 || vk == 13 || vk == 19 ||
           vk == 27 || (vk >= 32 && vk <= 40) || vk == 42 || vk == 45 || vk == 46 || (vk >= 96 && vk <= 135);
}

// Shared by every window of the thread, as the device keeps it. It remembers the window of the
// last gesture: a window that goes during a touch never gets its end, and the next window of
// the thread starts without that touch.
struct GestureState {
    // While true, OnMouse takes the focus on a press but reports no mouse message to the client.
    bool active = false;
    // Set when a gesture ends. OnMouse then drops button-up messages until a button-down arrives
    // outside a gesture.
    bool buttonUpSuppressed = false;
    // The second contact was reported as pressed and its release is still owed to the client.
    bool secondDown = false;
    // Last client position of the second contact. Its release comes without an offset, so the
    // position has to be kept here.
    wnd::Point second;
    // Id of the gesture message handled before this one; a begin is read differently depending on
    // it.
    RTS_UI32 previousId = 0;
    SysWindowHandle window = nullptr;
};
// Being per thread it needs no lock, since a window's messages run on the thread that created it.
thread_local GestureState t_gesture;

// A gesture that belongs to another window of the thread is left alone.
void ForgetGestureOf(SysWindowHandle hWindow) {
    if (t_gesture.window == hWindow) t_gesture = GestureState{};
}

// Graphic rectangles are cut to 16 bits. Clamping turns 40000 into 32767, where a plain cast would
// wrap it to -25536.
SysGraphicRect CutToI16(RTS_I32 left, RTS_I32 top, RTS_I32 right, RTS_I32 bottom) {
    auto cut = [](RTS_I32 v) { return static_cast<RTS_I16>(std::clamp<RTS_I32>(v, SHRT_MIN, SHRT_MAX)); };
    return SysGraphicRect{cut(left), cut(top), cut(right), cut(bottom)};
}

// Hands the client the area gathered since the last tick. A pending full repaint wins over the
// gathered rectangle, and with neither the slot gets null but is still called.
void UpdateTick(SysWindowClient* client, SysTargetvisuSpecificData* data) {
    if (data == nullptr) return;
    SysGraphicRect area{};
    SysGraphicRect* pArea = nullptr;
    if (data->bRepaintAll != 0) {
        const wnd::Rect work = wnd::WorkArea();
        area = CutToI16(work.left, work.top, work.right, work.bottom);
        pArea = &area;
        data->bRepaintAll = 0;
    } else if (data->bUpdateRectValid != 0) {
        area = CutToI16(data->rcUpdate[0], data->rcUpdate[1], data->rcUpdate[2], data->rcUpdate[3]);
        pArea = &area;
    }
    // The gathered area is reset before the slot runs, so areas erased from then on count for the
    // next tick. After a full repaint it is dropped too, as the work area stands in for it.
    data->bUpdateRectValid = 0;
    memset(data->rcUpdate, 0, sizeof data->rcUpdate);
    // pArea points to a local, so the client may use it only during the call.
    client->pfUpdate(client, pArea);
}

// Input shortens the update period to a fifth of the interval (at least 40 ms) for one
// interval.
void StartFastPeriod(SysWindowHandle hWindow, SysWindowClient* client, SysTargetvisuSpecificData* data) {
    // A stopped timer must stay stopped: setting it here would start the ticks again while the
    // flag says they are off.
    if (data == nullptr || data->bUpdateTimerRunning == 0) return;
    const RTS_UI32 interval = client->ulUpdateIntervalMs;
    // An interval of 500 ms gives 100 ms. One of 100 ms would give 20, so the lower bound of 40
    // applies.
    wnd::SetTimer(hWindow, SYSWINDOW_UPDATE_TIMER, std::max<RTS_UI32>(interval / 5, 40));
    data->bFastUpdate = 1;
    // Further input moves this end forward, so the fast period lasts until one interval after the
    // last input.
    data->fastUpdateEnd = pal::TickMs() + interval;
}

// After an input slot: the slot may have ended the window (a client the handler no longer
// knows closes from inside it), and its record with it. The window's client and record are
// looked up again; a window that went has no period to shorten.
void StartFastPeriodAfterSlot(SysWindowHandle hWindow) {
    SysWindowClient* client = ClientOf(hWindow);
    if (client != nullptr) StartFastPeriod(hWindow, client, client->pSpecificData);
}

void EndFastPeriodIfDue(SysWindowHandle hWindow, SysWindowClient* client, SysTargetvisuSpecificData* data) {
    if (data == nullptr || data->bFastUpdate == 0) return;
    // The signed difference survives the wrap of the tick counter: with the end at 0x10 and now at
    // 0xFFFFFFF0 it is -32, so the period is not yet over.
    if (static_cast<RTS_I32>(pal::TickMs() - data->fastUpdateEnd) < 0) return;
    // Setting the same timer id again replaces the short period with the client's normal one.
    wnd::SetTimer(hWindow, SYSWINDOW_UPDATE_TIMER, client->ulUpdateIntervalMs);
    data->bFastUpdate = 0;
}

// Calling it again does nothing. The cleared flag also keeps StartFastPeriod from setting the
// timer later.
void StopUpdateTimer(SysWindowHandle hWindow, SysTargetvisuSpecificData* data) {
    if (data == nullptr || data->bUpdateTimerRunning == 0) return;
    wnd::KillTimer(hWindow, SYSWINDOW_UPDATE_TIMER);
    data->bUpdateTimerRunning = 0;
}

// The edit control's text to the client: 8-bit (code page 1252), or UTF-16 for code 3.
void DeliverEditResult(SysWindowClient* client, RTS_UI32 code) {
    const SysWindowHandle hEdit = client->hEditWindow;
    // Without an existing edit control there is no text to report, and the client is not called.
    if (IsNone(hEdit) || !wnd::IsWindow(hEdit)) return;
    const std::u16string text = wnd::Text(hEdit);
    // The count includes the terminator: "ab" gives n = 3, so 6 bytes wide and 3 bytes narrow.
    const size_t n = text.size() + 1;
    RTS_RESULT result = ERR_FAILED;
    auto* wide = static_cast<RTS_WCHAR*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(2 * n), &result));
    auto* narrow = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(n), &result));
    // If either buffer is missing the other is freed and the result is dropped; pfEditResult is
    // not called.
    if (wide == nullptr || narrow == nullptr) {
        if (wide != nullptr) SysMemFreeData(kOwner, wide);
        if (narrow != nullptr) SysMemFreeData(kOwner, narrow);
        return;
    }
    memcpy(wide, text.data(), (n - 1) * sizeof(RTS_WCHAR));
    wide[n - 1] = 0;
    void* delivered = nullptr;
    RTS_UI32 size = 0;
    // Exactly one buffer leaves this function. The one the code does not ask for is freed here.
    if (code == SYSWINDOW_EDIT_CONFIRMED_WIDE) {
        SysMemFreeData(kOwner, narrow);
        delivered = wide;
        size = static_cast<RTS_UI32>(2 * n);
    } else {
        CMUtlWToStr(wide, narrow, n);
        SysMemFreeData(kOwner, wide);
        delivered = narrow;
        size = static_cast<RTS_UI32>(n);
    }
    wnd::Rect place{};
    wnd::GetWindowRect(hEdit, &place);
    SysGraphicRect rect = CutToI16(place.left - 5, place.top - 5, place.right + 5, place.bottom + 5);
    // The text buffer now belongs to the client, which must free it under the same owner name. The
    // rectangle is a local and ends with the call.
    client->pfEditResult(client, delivered, size, code, &rect);
}

RTS_UI32 Modifiers() {
    const RTS_UI32 m = wnd::CurrentModifiers();
    return ((m & wnd::kModShift) != 0 ? SYSWINDOW_MOD_SHIFT : 0) | ((m & wnd::kModAlt) != 0 ? SYSWINDOW_MOD_ALT : 0) |
           ((m & wnd::kModCtrl) != 0 ? SYSWINDOW_MOD_CTRL : 0);
}

// A key message to the client; false when it goes to the default processing.
bool HandleKey(SysWindowHandle hWindow, bool down, RTS_UINTPTR wParam, RTS_INTPTR lParam, SysWindowClient* client) {
    const auto vk = static_cast<RTS_UI32>(wParam);
    // Shift, Ctrl and Alt are not reported as keys of their own; they reach the client as modifier
    // bits of the other keys.
    if (vk == wnd::kVkShift || vk == wnd::kVkControl || vk == wnd::kVkMenu) return false;
    // Only key-down is tested, because the platform sets this bit on key-up messages as well and
    // releases would be lost.
    if (down && (lParam & wnd::kKeyWasDown) != 0) return false;  // auto-repeat
    RTS_UI32 key = vk;
    // Only the low 16 bits count: a mapped 0x10000 becomes 0 and drops the key, while -1 becomes
    // 0xFFFF and is sent.
    if (!PassesThrough(vk)) key = static_cast<RTS_UI32>(client->pfKeyMap(client, vk)) & 0xFFFF;
    if (key == 0) return false;
    PFSYSWINDOWCLIENTKEY slot = down ? client->pfKeyDown : client->pfKeyUp;
    // A key without a slot still counts as handled, so it starts the fast period and skips the
    // default processing.
    if (slot != nullptr) slot(client, key, Modifiers());
    StartFastPeriodAfterSlot(hWindow);
    return true;
}

RTS_INTPTR OnCreate(SysWindowHandle hWindow, RTS_INTPTR lParam) {
    // The client comes from the creation parameters here, because the window's own record is not
    // attached yet and ClientOf would find nothing.
    const auto* cs = reinterpret_cast<const wnd::CreateStruct*>(lParam);
    const auto* createData = cs != nullptr ? static_cast<const SysWindowCreateData*>(cs->createData) : nullptr;
    auto* client = createData != nullptr ? static_cast<SysWindowClient*>(createData->pUserData) : nullptr;
    if (client == nullptr) {
        LogAdd(STD_LOGGER, CMPID_SysWindow, LOG_ERROR, ERR_PARAMETER, 10, "%s",
               "SysWindowTargetVisuWin32.SysWindowTargetvisuWndProc created without a valid lpCreateParams!");
        // Answering -1 to the creation message makes the platform give up the window.
        return -1;
    }
    RTS_RESULT result = ERR_FAILED;
    auto* data = static_cast<SysTargetvisuSpecificData*>(SysMemAllocData(kOwner, sizeof(SysTargetvisuSpecificData), &result));
    if (data == nullptr) {
        LogAdd(STD_LOGGER, CMPID_SysWindow, LOG_ERROR, ERR_NO_MEMORY, 11, "%s",
               "SysWindowTargetVisuWin32 could not allocate SysTargetvisuSpecificData structure");
        return -1;
    }
    memset(data, 0, sizeof(*data));
    // The first update tick thus repaints the whole work area.
    data->bRepaintAll = 1;
    // From here the window's destruction finds the record through the client and frees it.
    client->pSpecificData = data;
    wnd::SetTimer(hWindow, SYSWINDOW_UPDATE_TIMER, client->ulUpdateIntervalMs);
    data->bUpdateTimerRunning = 1;
    // Zero from the memset would not mean "no timer"; -1 does.
    data->userTimerId = -1;
    // Both close settings are read once per window, so a later change affects only windows created
    // after it.
    data->bCloseOnAltF4 = SettingInt(SYSWINDOW_KEY_CLOSE_ON_ALT_F4, 1) != 0 ? 1 : 0;
    data->bCloseOnWmClose = SettingInt(SYSWINDOW_KEY_CLOSE_ON_WM_CLOSE, 1) != 0 ? 1 : 0;
    if (createData->bTouch != 0) {
        // Only the direct-manipulation gestures: the touch handling of the client does the rest.
        wnd::EnableGestures(hWindow, true);
        data->bGesturesEnabled = 1;
    }
    return wnd::DefWindowProc(hWindow, wnd::kWmCreate, 0, lParam);
}

void OnPaint(SysWindowHandle hWindow, SysWindowClient* client) {
    if (client == nullptr || IsNone(client->hWindowBuffer)) return;
    // The client gets its chance to finish the back buffer before the platform's paint cycle
    // opens.
    client->pfBeforePaint(client);
    wnd::PaintInfo info;
    pal::draw::Dc* dc = wnd::BeginPaint(hWindow, &info);
    SysGraphicDeviceContext hDc = RTS_INVALID_HANDLE;
    // The paint context is wrapped for the graphic layer. If that fails nothing is copied, but
    // EndPaint and pfAfterPaint still run.
    if (SysGraphicGetDeviceContextForWindowDeviceContext(hWindow, dc != nullptr ? dc : RTS_INVALID_HANDLE, &hDc) == ERR_OK) {
        const wnd::Rect& r = info.rcPaint;
        SysGraphicBitBlt(hDc, client->hWindowBuffer, CutToI16(r.left, r.top, r.right, r.bottom));
        // Released before EndPaint, which ends the life of the platform context underneath.
        SysGraphicReleaseDeviceContextForWindowDeviceContext(hWindow, hDc);
    }
    wnd::EndPaint(hWindow, &info);
    client->pfAfterPaint(client);
}

RTS_INTPTR OnGesture(SysWindowHandle hWindow, RTS_INTPTR lParam, SysWindowClient* client) {
    GestureState& g = t_gesture;
    wnd::GestureInfo info;
    // An unreadable gesture leaves the touch state as it was.
    if (!wnd::GetGestureInfo(lParam, &info)) return 0;
    // Other gestures are answered with 1 and change no state; the window procedure returns that
    // answer without default processing.
    if (info.id != wnd::kGidDirectManipulation && info.id != wnd::kGidEnd) return 1;
    // From here on the mouse messages that accompany the touch are held back by OnMouse.
    g.active = true;
    g.window = hWindow;
    SysWindowTouchEvent event{};
    event.ulPoints = 1;
    wnd::Point at = info.location;
    // Gestures arrive in screen coordinates, while the client expects its own window's.
    wnd::ScreenToClient(hWindow, &at);
    SysWindowTouchPoint& first = event.points[0];
    first.ulId = 0;
    first.x = at.x;
    first.y = at.y;
    // Begin is tested first, so a message that carries both begin and end is reported as a press.
    if ((info.flags & wnd::kGfBegin) != 0) {
        first.ulAction = SYSWINDOW_TOUCH_PRESSED;
    } else if (info.id == wnd::kGidEnd) {
        first.ulAction = SYSWINDOW_TOUCH_RELEASED;
        g.active = false;
    } else if (info.flags == 0) {
        // No flags at all means the contact moved. Any other mix of flags ends the gesture without
        // a call to the client.
        first.ulAction = SYSWINDOW_TOUCH_MOVED;
    } else {
        g.active = false;
        return 1;
    }
    // A message with begin and end together leaves the gesture inactive, though its press is still
    // reported.
    if ((info.flags & wnd::kGfEnd) != 0) g.active = false;
    // When the preceding message's id has this bit, a begin continues the touch and is sent as a
    // move, not as another press.
    if ((g.previousId & 4) != 0 && (info.flags & wnd::kGfBegin) != 0) first.ulAction = SYSWINDOW_TOUCH_MOVED;
    // The second contact: its offset from the first in the arguments' low 32 bits.
    const auto dx = static_cast<RTS_I16>(info.arguments & 0xFFFF);
    // The offsets are signed: arguments 0x0014FFF6 give dx = -10 and dy = 20, so a first contact
    // at (100, 50) puts the second at (90, 70).
    const auto dy = static_cast<RTS_I16>((info.arguments >> 16) & 0xFFFF);
    // A zero offset means there is no second contact in this message.
    if (dx != 0 || dy != 0) {
        SysWindowTouchPoint& second = event.points[1];
        second.ulId = 1;
        // The first message with an offset presses the second contact; later ones move it until
        // the offset is gone.
        second.ulAction = g.secondDown ? SYSWINDOW_TOUCH_MOVED : SYSWINDOW_TOUCH_PRESSED;
        second.x = first.x + dx;
        second.y = first.y + dy;
        g.second = wnd::Point{second.x, second.y};
        g.secondDown = true;
        event.ulPoints = 2;
    } else if (g.secondDown) {
        // The offset is zero now, so the release is reported once, at the last known place.
        SysWindowTouchPoint& second = event.points[1];
        second.ulId = 1;
        second.ulAction = SYSWINDOW_TOUCH_RELEASED;
        second.x = g.second.x;
        second.y = g.second.y;
        g.secondDown = false;
        event.ulPoints = 2;
    }
    // A press of the first contact together with a release of the second is what remains of a
    // two-finger touch. The first was down already, so it is sent as a move.
    if (event.ulPoints == 2 && first.ulAction == SYSWINDOW_TOUCH_PRESSED &&
        event.points[1].ulAction == SYSWINDOW_TOUCH_RELEASED) {
        first.ulAction = SYSWINDOW_TOUCH_MOVED;
    }
    // The platform's mouse messages that follow a touch are not the operator's.
    if (!g.active) g.buttonUpSuppressed = true;
    // The event is a local and valid only during the call.
    client->pfTouch(client, &event);
    StartFastPeriodAfterSlot(hWindow);
    // Stored last, so that the begin test above saw the id of the earlier message.
    g.previousId = info.id;
    return 0;
}

void OnMouse(SysWindowHandle hWindow, RTS_UI32 message, RTS_INTPTR lParam, SysWindowClient* client) {
    GestureState& g = t_gesture;
    // The cast to 16 signed bits keeps positions left of or above the client area negative: 0xFFFB
    // is -5, not 65531.
    const SysGraphicPoint point{static_cast<RTS_I16>(lParam & 0xFFFF), static_cast<RTS_I16>((lParam >> 16) & 0xFFFF)};
    // The focus is taken even during a gesture, so keys typed after a touch reach this window.
    if (message == wnd::kWmLButtonDown) wnd::SetFocus(hWindow);
    if (g.active) return;
    // Drops the release that follows a finished touch, whose end the client already had through
    // pfTouch.
    if (message == wnd::kWmLButtonUp && g.buttonUpSuppressed) return;
    if (message == wnd::kWmLButtonDown) g.buttonUpSuppressed = false;
    switch (message) {
    // A move alone does not start the fast period; presses, releases and double clicks do.
    case wnd::kWmMouseMove: client->pfMouseMove(client, point); break;
    case wnd::kWmLButtonDown: {
        // A press outside a shown edit control ends its input, confirmed.
        const SysWindowHandle hEdit = client->hEditWindow;
        if (!IsNone(hEdit) && wnd::IsVisible(hEdit)) {
            // Whether the text is wanted as UTF-16 is recorded with the edit control, not with
            // this window.
            const SysWindowData* editData = DataOf(hEdit);
            const bool wide = editData != nullptr && editData->bWideEditResult != 0;
            // Delivered before pfMouseDown, so the client has the entered text when it handles the
            // press.
            DeliverEditResult(client, wide ? SYSWINDOW_EDIT_CONFIRMED_WIDE : SYSWINDOW_EDIT_CONFIRMED);
        }
        client->pfMouseDown(client, point);
        StartFastPeriodAfterSlot(hWindow);
        break;
    }
    case wnd::kWmLButtonUp:
        client->pfMouseUp(client, point);
        StartFastPeriodAfterSlot(hWindow);
        break;
    case wnd::kWmLButtonDblClk:
        client->pfMouseDoubleClick(client, point);
        StartFastPeriodAfterSlot(hWindow);
        break;
    default: break;
    }
}

}  // namespace

void ForgetSpecificData(SysWindowClient* client) {
    // Clearing the pointer below makes a second call harmless, as does a client that never got a
    // record.
    if (client == nullptr || client->pSpecificData == nullptr) return;
    SysMemFreeData(kOwner, client->pSpecificData);
    client->pSpecificData = nullptr;
}

}  // namespace syswindow

using namespace syswindow;

RTS_INTPTR SysWindowTargetvisuWndProc(SysWindowHandle hWindow, RTS_UI32 ulMessage, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    // Creation comes before the client lookup, since OnCreate takes the client from the message
    // itself.
    if (ulMessage == wnd::kWmCreate) return OnCreate(hWindow, lParam);
    SysWindowClient* client = ClientOf(hWindow);
    SysTargetvisuSpecificData* data = client != nullptr ? client->pSpecificData : nullptr;
    switch (ulMessage) {
    case wnd::kWmDestroy:
        if (client != nullptr) {
            // The timer is stopped while the record still exists, because the running flag lives
            // in it.
            StopUpdateTimer(hWindow, data);
            // The caller's own loop ends with its window; a window task that owns every window
            // goes on with the others.
            if (client->pfClose == nullptr && Mode() == TaskMode::kOwnLoops) wnd::PostQuitMessage(0);
        }
        // The window's record goes with the window, also when its creation failed half-way.
        ForgetSpecificData(client);
        ForgetGestureOf(hWindow);
        // Last of the three, because it frees the record through which the window's client was
        // found.
        ForgetWindow(hWindow);
        break;
    case wnd::kWmSize:
        if (client != nullptr) {
            const int width = static_cast<int>(lParam & 0xFFFF);
            const int height = static_cast<int>((lParam >> 16) & 0xFFFF);
            // The rectangle is inclusive: a size of 800 by 480 is reported as {0, 0, 799, 479}.
            client->pfSize(client, CutToI16(0, 0, width - 1, height - 1));
            // For a child window, 0 (restored) and 2 (maximised) ask for a full repaint at the
            // next tick; minimising does not.
            if (data != nullptr && wnd::Parent(hWindow) != nullptr && (wParam == 0 || wParam == 2)) data->bRepaintAll = 1;
        }
        break;
    case wnd::kWmActivate:
        if (data != nullptr) data->bRepaintAll = 1;
        break;
    case wnd::kWmSetFocus:
        if (data != nullptr && wnd::Parent(hWindow) != nullptr) data->bRepaintAll = 1;
        break;
    case wnd::kWmPaint:
        OnPaint(hWindow, client);
        // The default processing is skipped, as it would run a paint cycle of its own.
        return 1;
    case wnd::kWmClose:
        if (client != nullptr && data != nullptr) {
            // The setting keeps the operator from closing the window; the close that the window
            // task sends for a close request (an instance being stopped) is carried out.
            if (data->bCloseOnWmClose == 0 && !IsCloseRequested(hWindow)) return 0;
            // With a slot the client decides and the window is not destroyed here. Without one the
            // default processing destroys it, which leads to the destroy case above.
            if (client->pfClose != nullptr) {
                client->pfClose(client);
                return 0;
            }
        }
        break;
    case wnd::kWmEraseBkgnd:
        if (data != nullptr) {
            const auto* area = reinterpret_cast<const wnd::Rect*>(lParam);
            if (area != nullptr && area->right > area->left && area->bottom > area->top) {
                // Areas grow into one bounding box: {10, 10, 50, 50} and {40, 0, 80, 20} become
                // {10, 0, 80, 50}.
                if (data->bUpdateRectValid != 0) {
                    data->rcUpdate[0] = std::min(data->rcUpdate[0], area->left);
                    data->rcUpdate[1] = std::min(data->rcUpdate[1], area->top);
                    data->rcUpdate[2] = std::max(data->rcUpdate[2], area->right);
                    data->rcUpdate[3] = std::max(data->rcUpdate[3], area->bottom);
                } else {
                    data->rcUpdate[0] = area->left;
                    data->rcUpdate[1] = area->top;
                    data->rcUpdate[2] = area->right;
                    data->rcUpdate[3] = area->bottom;
                }
                data->bUpdateRectValid = 1;
            } else if (wnd::Parent(hWindow) != nullptr) {
                // A child window whose erase names no usable area is repainted whole.
                data->bRepaintAll = 1;
            }
        }
        break;
    case wnd::kWmSetCursor:
        if (data != nullptr && data->bHideCursor != 0) {
            wnd::SetCursor(hWindow, wnd::Cursor::kHidden);
            // Answering 1 keeps the default processing from setting the pointer shape again.
            return 1;
        }
        break;
    case wnd::kWmKeyDown:
    case wnd::kWmKeyUp:
        // Lone modifiers, auto-repeats and dropped keys fall through to the default processing.
        if (client != nullptr && HandleKey(hWindow, ulMessage == wnd::kWmKeyDown, wParam, lParam, client)) return 0;
        break;
    case wnd::kWmChar:
        if (client != nullptr) {
            client->pfChar(client, static_cast<RTS_UI16>(wParam));
            return 0;
        }
        break;
    case wnd::kWmSysKeyDown:
    case wnd::kWmSysKeyUp:
        if (client != nullptr) {
            const bool alt = (wnd::CurrentModifiers() & wnd::kModAlt) != 0;
            // Alt+F4 is the platform's close request, while the setting lets it be one.
            if (wParam == wnd::kVkF4 && alt && data != nullptr && data->bCloseOnAltF4 != 0) break;
            // The platform sends F10 as a system key even without Alt. Other keys count only with
            // Alt held, and Alt itself is left to the platform.
            if (wParam == wnd::kVkF10 || (alt && wParam != wnd::kVkMenu)) {
                if (HandleKey(hWindow, ulMessage == wnd::kWmSysKeyDown, wParam, lParam, client)) return 0;
            }
        }
        break;
    case wnd::kWmTimer:
        if (wParam == SYSWINDOW_UPDATE_TIMER && client != nullptr) {
            // The period is restored before the tick, so the client's update slot runs with the
            // timer already settled.
            EndFastPeriodIfDue(hWindow, client, data);
            UpdateTick(client, data);
        }
        break;
    case wnd::kWmGesture:
        // Without gestures enabled the message goes to the default processing, which may turn the
        // touch into mouse messages.
        if (client != nullptr && (data == nullptr || data->bGesturesEnabled != 0)) return OnGesture(hWindow, lParam, client);
        break;
    case wnd::kWmMouseMove:
    case wnd::kWmLButtonDown:
    case wnd::kWmLButtonUp:
    case wnd::kWmLButtonDblClk:
        if (client != nullptr) OnMouse(hWindow, ulMessage, lParam, client);
        break;
    case SYSWINDOW_MSG_EDIT_RESULT:
        if (client != nullptr) DeliverEditResult(client, static_cast<RTS_UI32>(wParam));
        break;
    case SYSWINDOW_MSG_NOTIFY:
        if (client != nullptr && wParam == SYSWINDOW_NOTIFY_UPDATE_NOW) {
            // Stopping the timer does not stop updates on request: UpdateTick runs regardless of
            // the running flag.
            StopUpdateTimer(hWindow, data);
            UpdateTick(client, data);
        }
        break;
    default: break;
    }
    return wnd::DefWindowProc(hWindow, ulMessage, wParam, lParam);
}

RTS_INTPTR SysWindowEditControlWndProc(SysWindowHandle hWindow, RTS_UI32 ulMessage, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    SysWindowData* data = DataOf(hWindow);
    // Read before anything is sent: the parent's answer may end this window and its record.
    const auto platformProc = reinterpret_cast<wnd::WndProc>(data != nullptr ? data->pfPlatformProc : nullptr);
    switch (ulMessage) {
    case wnd::kWmDestroy:
        // This frees the control's record. The platform procedure was copied out above, so it can
        // still be put back and called for this message.
        ForgetWindow(hWindow);
        if (platformProc != nullptr) wnd::SetProc(hWindow, platformProc);
        break;
    case wnd::kWmGetDlgCode:
        // Claims Enter and Escape for the control, which a dialog's key handling would otherwise
        // take for its buttons.
        if (wParam == wnd::kVkReturn || wParam == wnd::kVkEscape) return wnd::kDlgcWantAllKeys;
        break;
    case wnd::kWmKeyDown:
        if (wParam == wnd::kVkReturn || wParam == wnd::kVkEscape) {
            RTS_UI32 code = SYSWINDOW_EDIT_CANCELLED;
            if (wParam == wnd::kVkReturn) {
                code = data != nullptr && data->bWideEditResult != 0 ? SYSWINDOW_EDIT_CONFIRMED_WIDE : SYSWINDOW_EDIT_CONFIRMED;
            }
            // Sending waits for the parent, so DeliverEditResult reads the text while the control
            // still exists. The control's record must not be used after this.
            wnd::SendMessage(wnd::Parent(hWindow), SYSWINDOW_MSG_EDIT_RESULT, code, 0);
            if (wnd::IsWindow(hWindow)) wnd::SetCursor(hWindow, wnd::Cursor::kArrow);
        }
        break;
    default: break;
    }
    // Enter and Escape also go on to the control's own procedure, like every message not answered
    // above.
    return wnd::CallProc(platformProc, hWindow, ulMessage, wParam, lParam);
}
