// Input as the display delivers it: routed to windows and turned into messages (double
// clicks, repeated keys, focus, touch contacts into gestures). The X11 backend and the
// injected records of the recorder take the same path.
#include "PalUiWndPrivate.h"

#include "PalTime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pal::ui::wnd {
namespace detail {
namespace {

// The device's double click: a second press within 500 ms inside a 4 x 4 pixel box.
constexpr RTS_UI32 kDoubleClickMs = 500;
// The comparison is inclusive: after a press at x 100, a second press at 98 to 102 can still pair
// with it.
constexpr int kDoubleClickHalfBox = 2;

// Null for an unknown handle, a child window or a window being destroyed; the Deliver functions
// drop the event then. The caller holds S().lock.
WindowRec* TopLevelOfLocked(Hwnd topLevel) {
    WindowRec* top = WindowLocked(topLevel);
    return top != nullptr && top->parent == nullptr && !top->destroying ? top : nullptr;
}

// The deepest shown child under the point (the top-level window's client coordinates).
WindowRec* HitTestLocked(WindowRec* window, int x, int y) {
    // Walked from the back of the list, so the later of two overlapping siblings gets the point. A
    // disabled child is not skipped: it still covers what lies beneath it, and DeliverMouse then
    // drops the event.
    for (auto it = window->children.rbegin(); it != window->children.rend(); ++it) {
        WindowRec* child = WindowLocked(*it);
        if (child == nullptr || !child->visible || child->destroying) continue;
        if (Contains(Rect{child->x, child->y, child->x + child->width, child->y + child->height}, x, y)) {
            // The point moves into the child's coordinates at every level: 50,40 over a child at
            // 30,10 becomes 20,30. Once a child contains the point, the siblings below it are not
            // tried.
            return HitTestLocked(child, x - child->x, y - child->y);
        }
    }
    return window;
}

// DeliverMouse updates the queue's button state before it calls this, so a press reports the
// button as held and a release does not.
RTS_UINTPTR MouseKeys(RTS_UI32 modifiers, bool buttonDown) {
    return (buttonDown ? kMkLButton : 0) | ((modifiers & kModShift) != 0 ? kMkShift : 0) |
           ((modifiers & kModCtrl) != 0 ? kMkControl : 0);
}

// The low 16 bits hold x and the next 16 hold y, so 3,2 becomes 0x20003. The masks keep a negative
// x from spilling into y: -1 is stored as 0xFFFF, and a reader has to cast each half to a signed
// 16-bit value, as DialogProc does.
RTS_INTPTR PackPoint(int x, int y) {
    return static_cast<RTS_INTPTR>((static_cast<RTS_UI32>(x) & 0xFFFF) | (static_cast<RTS_UI32>(y) & 0xFFFF) << 16);
}

// Gestures go to the top-level window, never to a child, and carry the first contact's place in
// display coordinates: the window's position plus the contact's client position. The caller
// updates the touch track first, since the message is built from it.
void PostGestureLocked(WindowRec& top, RTS_UI32 id, RTS_UI32 flags, bool withOffset) {
    const TouchTrack& t = top.touch;
    Msg m = MakeMsg(top.handle, kWmGesture, id, 0);
    m.gesture.id = id;
    m.gesture.flags = flags;
    m.gesture.location = Point{top.x + t.primaryAt.x, top.y + t.primaryAt.y};
    if (withOffset && t.secondary >= 0) {
        // The differences are kept modulo 65536: a second contact 10 pixels left of the first
        // gives 0xFFF6, which has to be read back as signed.
        const auto dx = static_cast<RTS_UI16>(t.secondaryAt.x - t.primaryAt.x);
        const auto dy = static_cast<RTS_UI16>(t.secondaryAt.y - t.primaryAt.y);
        m.gesture.arguments = static_cast<RTS_UI64>(dx) | static_cast<RTS_UI64>(dy) << 16;
    }
    PostLocked(*top.thread, m);
}

}  // namespace

// The point is in the top-level window's client coordinates. A press makes its target the capture,
// so the moves and the release that follow reach the same window even when the pointer has left
// it; without a capture the window under the point is the target.
void DeliverMouse(Hwnd topLevel, recorder::MouseAction action, int x, int y, RTS_UI32 timeMs, RTS_UI32 modifiers) {
    using recorder::MouseAction;
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelOfLocked(topLevel);
    if (top == nullptr) return;
    ThreadQueue& q = *top->thread;
    WindowRec* captured = q.capture != nullptr ? WindowLocked(q.capture) : nullptr;
    // The capture belongs to the thread's queue, which several top-level windows may share. One
    // held under another top-level window does not draw this event away.
    if (captured != nullptr && TopLevelLocked(captured) != top) captured = nullptr;
    WindowRec* target = captured != nullptr ? captured : HitTestLocked(top, x, y);
    // Ended here, before the enabled test below can return, so a window disabled between press and
    // release does not keep the capture. The target is already chosen, so the release still goes
    // to the window that had it.
    if (action == MouseAction::kUp) {
        q.capture = nullptr;
        q.buttonDown = false;
    }
    // An event over a disabled window is dropped, not handed to its parent, and a press there
    // leaves the double click record as it was.
    if (!IsEnabledLocked(*target)) return;
    // From top-level to target coordinates. During a capture the result can be negative or beyond
    // the target's size.
    const Rect place = RectInTopLocked(*target);
    const int cx = x - place.left;
    const int cy = y - place.top;
    RTS_UI32 message = kWmMouseMove;
    if (action == MouseAction::kDown) {
        // Presses are compared in display coordinates, so a window that moved between two clicks
        // does not make distant presses look close.
        const Point at{top->x + x, top->y + y};
        // The unsigned subtraction survives the wrap of the millisecond counter: a press at
        // 0xFFFFFFF0 and one at 0x10 are 32 ms apart. A press on a different window never pairs,
        // however near it is.
        const bool twice = q.lastDown.valid && q.lastDown.hwnd == target->handle &&
                           timeMs - q.lastDown.time <= kDoubleClickMs && std::abs(at.x - q.lastDown.at.x) <= kDoubleClickHalfBox &&
                           std::abs(at.y - q.lastDown.at.y) <= kDoubleClickHalfBox;
        message = twice ? kWmLButtonDblClk : kWmLButtonDown;
        // The press after a double click starts a new pair.
        q.lastDown.valid = !twice;
        q.lastDown.hwnd = target->handle;
        q.lastDown.time = timeMs;
        q.lastDown.at = at;
        q.capture = target->handle;
        q.buttonDown = true;
    } else if (action == MouseAction::kUp) {
        message = kWmLButtonUp;
    }
    Msg m = MakeMsg(target->handle, message, MouseKeys(modifiers, q.buttonDown), PackPoint(cx, cy));
    // The modifiers travel with the message and become the queue's state when TakeLocked takes it
    // out, so CurrentModifiers matches the message being handled, not the keys held by then.
    m.modifiers = modifiers;
    // Makes Next send kWmSetCursor ahead of this message. While a window has the capture the shape
    // is left alone; the press that starts a capture still asks, because the capture was read
    // before it was set.
    m.askCursor = captured == nullptr;
    PostLocked(q, m);
}

void DeliverKey(Hwnd topLevel, RTS_UI32 vk, bool down, bool repeat, RTS_UI32 modifiers, RTS_UI16 character,
                RTS_UI32 /*timeMs*/) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelOfLocked(topLevel);
    if (top == nullptr) return;
    ThreadQueue& q = *top->thread;
    WindowRec* focus = WindowLocked(q.focus);
    // The focus belongs to the whole thread. If it lies under another top-level window, the key
    // goes to the window the display named.
    WindowRec* target = focus != nullptr && TopLevelLocked(focus) == top ? focus : top;
    if (!IsEnabledLocked(*target)) return;
    if (vk == 0) {
        // A character without a key of its own (a composed one): the character alone.
        if (down && character != 0) {
            Msg m = MakeMsg(target->handle, (modifiers & kModAlt) != 0 ? kWmSysChar : kWmChar, character, 1);
            m.modifiers = modifiers;
            PostLocked(q, m);
        }
        return;
    }
    // Read before the set changes. A second press with no release between them is thus marked as a
    // repeat even if the caller passes repeat as false, as InjectKey does.
    const bool wasDown = q.keysDown.count(vk) != 0;
    if (down) {
        q.keysDown.insert(vk);
    } else {
        q.keysDown.erase(vk);
    }
    const bool alt = (modifiers & kModAlt) != 0;
    // F10 and the Menu key count as system keys even without Alt. F4 with Alt held arrives as
    // kWmSysKeyDown, which is where DefWindowProc looks for it.
    const bool sys = alt || vk == kVkF10 || vk == kVkMenu;
    RTS_UI32 message = down ? (sys ? kWmSysKeyDown : kWmKeyDown) : (sys ? kWmSysKeyUp : kWmKeyUp);
    RTS_INTPTR lParam = 1;
    if (alt) lParam |= kKeyAltDown;
    // A release carries kKeyWasDown too, whether or not its press was seen here; kKeyReleased
    // below tells it from a repeat.
    if (!down || repeat || wasDown) lParam |= kKeyWasDown;
    if (!down) lParam |= kKeyReleased;
    Msg m = MakeMsg(target->handle, message, vk, lParam);
    m.modifiers = modifiers;
    // TranslateMessage builds the character message from this field. A release carries zero.
    m.character = down ? character : 0;
    PostLocked(q, m);
}

// Asks but destroys nothing itself: the window's procedure may handle kWmClose and stay open.
void DeliverClose(Hwnd topLevel) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelOfLocked(topLevel);
    if (top != nullptr) PostLocked(*top->thread, MakeMsg(topLevel, kWmClose, 0, 0));
}

void DeliverActivate(Hwnd topLevel, bool active) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelOfLocked(topLevel);
    if (top == nullptr) return;
    ThreadQueue& q = *top->thread;
    // Reports that change nothing are dropped. If B is already active when the loss for A arrives
    // late, A is no longer the active window, so B stays recorded and A gets no message.
    if (active == (q.active == topLevel)) return;
    q.active = active ? topLevel : nullptr;
    PostLocked(q, MakeMsg(topLevel, kWmActivate, active ? 1 : 0, 0));
}

// The native focus is asked for even when the window already counts as active. The new state is
// recorded at once, so a later report of the same activation through DeliverActivate finds no
// change and posts no second message. The caller holds S().lock.
void ActivateShownLocked(WindowRec& top) {
    ThreadQueue& q = *top.thread;
    if (q.native) q.native->Focus(top);
    if (q.active == top.handle) return;
    q.active = top.handle;
    PostLocked(q, MakeMsg(top.handle, kWmActivate, 1, 0));
}

// No message is queued here: the area joins what the window has to repaint, and TakeLocked makes
// the kWmPaint once nothing posted is left.
void DeliverExpose(Hwnd topLevel, const Rect& area) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelOfLocked(topLevel);
    if (top != nullptr) InvalidateLocked(*top, &area, true);
}

void DeliverResize(Hwnd topLevel, int width, int height) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelOfLocked(topLevel);
    if (top == nullptr || width < 0 || height < 0) return;
    // The display has no empty windows: one pixel there is what an empty window is here.
    if (std::max(1, width) == std::max(1, top->width) && std::max(1, height) == std::max(1, top->height)) return;
    // A window stored as 0 x 0 and reported as 1 x 1 has returned above, so its stored size stays
    // empty.
    top->width = width;
    top->height = height;
    ResizeSurfaceLocked(*top, width, height);
    InvalidateLocked(*top, nullptr, true);
    // Posted messages are taken before paint messages, so the window learns its new size before it
    // is asked to repaint.
    PostLocked(*top->thread, MakeMsg(topLevel, kWmSize, 0, PackPoint(width, height)));
}

// Stores the position and sends no message. The double click test and the gesture locations are
// computed from it.
void DeliverMoved(Hwnd topLevel, int x, int y) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelOfLocked(topLevel);
    if (top == nullptr) return;
    top->x = x;
    top->y = y;
}

// Contacts become the device's direct-manipulation gestures: the first contact's begin, moves
// and end (followed by the end of the gesture), the second contact as an offset from the
// first while it is down, and a zero offset once it is lifted.
void DeliverTouch(Hwnd topLevel, int contact, recorder::TouchPhase phase, int x, int y) {
    using recorder::TouchPhase;
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelOfLocked(topLevel);
    // In a TouchTrack -1 marks a free place, so a negative contact would match an empty one in the
    // comparisons below.
    if (top == nullptr || !top->gestures || !IsEnabledLocked(*top) || contact < 0) return;
    TouchTrack& t = top->touch;
    const Point at{x, y};
    switch (phase) {
    case TouchPhase::kBegin:
        // The first contact down becomes the primary and the next one the secondary. A third is
        // ignored while both places are taken.
        if (t.primary < 0) {
            t.primary = contact;
            t.primaryAt = at;
            PostGestureLocked(*top, kGidDirectManipulation, kGfBegin, false);
        } else if (t.secondary < 0 && contact != t.primary) {
            t.secondary = contact;
            t.secondaryAt = at;
            PostGestureLocked(*top, kGidDirectManipulation, 0, true);
        }
        break;
    case TouchPhase::kUpdate:
        if (contact == t.primary) {
            t.primaryAt = at;
            PostGestureLocked(*top, kGidDirectManipulation, 0, true);
        } else if (contact == t.secondary) {
            t.secondaryAt = at;
            PostGestureLocked(*top, kGidDirectManipulation, 0, true);
        }
        break;
    case TouchPhase::kEnd:
        if (contact == t.secondary) {
            t.secondary = -1;
            PostGestureLocked(*top, kGidDirectManipulation, 0, false);
        } else if (contact == t.primary) {
            // Lifting the first contact ends the whole gesture, and the second is not promoted.
            // With contacts 0 and 1 down, lifting 0 posts a message without an offset, then the
            // kGfEnd message, then kGidEnd; later moves of 1 match neither place and are ignored.
            if (t.secondary >= 0) {
                t.secondary = -1;
                PostGestureLocked(*top, kGidDirectManipulation, 0, false);
            }
            t.primaryAt = at;
            PostGestureLocked(*top, kGidDirectManipulation, kGfEnd, false);
            PostGestureLocked(*top, kGidEnd, 0, false);
            t.primary = -1;
        }
        break;
    }
}

}  // namespace detail

using namespace detail;

namespace recorder {

namespace {

// Gives the injecting caller an error where the Deliver functions would drop the event silently.
// The lock is released before they run, because they take it themselves and it is not recursive.
// They look the window up again, so ERR_OK says that the handle was good, not that a message was
// posted.
RTS_RESULT CheckTopLevel(Hwnd topLevel) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(topLevel);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    return w->parent == nullptr ? ERR_OK : ERR_PARAMETER;
}

}  // namespace

// The time is that of the call, so two injected presses make a double click only if the calls
// themselves come within the limit.
RTS_RESULT InjectMouse(Hwnd topLevel, MouseAction action, int x, int y) {
    RTS_RESULT result = CheckTopLevel(topLevel);
    if (result == ERR_OK) DeliverMouse(topLevel, action, x, y, pal::TickMs(), 0);
    return result;
}

// To inject a held key, call this with down set several times: DeliverKey marks the second and
// later presses as repeats.
RTS_RESULT InjectKey(Hwnd topLevel, RTS_UI32 vk, bool down, RTS_UI32 modifiers, RTS_UI16 character) {
    RTS_RESULT result = CheckTopLevel(topLevel);
    if (result == ERR_OK) DeliverKey(topLevel, vk, down, false, modifiers, character, pal::TickMs());
    return result;
}

RTS_RESULT InjectClose(Hwnd topLevel) {
    RTS_RESULT result = CheckTopLevel(topLevel);
    if (result == ERR_OK) DeliverClose(topLevel);
    return result;
}

RTS_RESULT InjectActivate(Hwnd topLevel, bool active) {
    RTS_RESULT result = CheckTopLevel(topLevel);
    if (result == ERR_OK) DeliverActivate(topLevel, active);
    return result;
}

RTS_RESULT InjectExpose(Hwnd topLevel, const Rect& area) {
    RTS_RESULT result = CheckTopLevel(topLevel);
    if (result == ERR_OK) DeliverExpose(topLevel, area);
    return result;
}

RTS_RESULT InjectResize(Hwnd topLevel, int width, int height) {
    RTS_RESULT result = CheckTopLevel(topLevel);
    if (result == ERR_OK) DeliverResize(topLevel, width, height);
    return result;
}

RTS_RESULT InjectTouch(Hwnd topLevel, int contact, TouchPhase phase, int x, int y) {
    RTS_RESULT result = CheckTopLevel(topLevel);
    if (result == ERR_OK) DeliverTouch(topLevel, contact, phase, x, y);
    return result;
}

// Bypasses the touch track and the enabled and gesture checks of DeliverTouch, and accepts a child
// window as well. The gesture is posted just as the caller filled it in.
RTS_RESULT InjectGesture(Hwnd hwnd, const GestureInfo& gesture) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    Msg m = MakeMsg(hwnd, kWmGesture, gesture.id, 0);
    m.gesture = gesture;
    PostLocked(*w->thread, m);
    return ERR_OK;
}

// The point is in the window's own client coordinates, while the pixel is read from the surface of
// its top-level window, which the children share.
pal::draw::Color Pixel(Hwnd hwnd, int x, int y) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    WindowRec* top = TopLevelLocked(w);
    if (top == nullptr || top->surface == nullptr || x < 0 || y < 0 || x >= w->width || y >= w->height) {
        return pal::draw::kInvalidColor;
    }
    const Rect place = RectInTopLocked(*w);
    const int px = place.left + x;
    const int py = place.top + y;
    // A child may reach beyond its top-level window, so a point inside the child can still lie
    // outside the surface.
    if (px < 0 || py < 0 || px >= top->width || py >= top->height) return pal::draw::kInvalidColor;
    // Cairo requires the flush before the pixel memory is read directly; pending drawing might be
    // missing otherwise.
    cairo_surface_flush(top->surface);
    const unsigned char* row = cairo_image_surface_get_data(top->surface) +
                               static_cast<size_t>(py) * static_cast<size_t>(cairo_image_surface_get_stride(top->surface));
    uint32_t pixel = 0;
    // Read as one 32-bit value in the machine's byte order: 0x00F08040 gives red 240, green 128
    // and blue 64. The top byte is ignored.
    memcpy(&pixel, row + static_cast<size_t>(px) * 4, sizeof pixel);
    return pal::draw::Rgb((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

// A child's handle is accepted too, but the picture is that of the whole top-level window. The
// lock is held while the file is written, so other calls that need it wait.
bool WriteSurfacePng(Hwnd topLevel, const std::string& path) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelLocked(WindowLocked(topLevel));
    if (top == nullptr || top->surface == nullptr) return false;
    cairo_surface_flush(top->surface);
    return cairo_surface_write_to_png(top->surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

Cursor CursorOf(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelLocked(WindowLocked(hwnd));
    return top != nullptr ? top->cursor : Cursor::kArrow;
}

// Counts the windows of all threads, children included.
size_t WindowCount() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().windows.size();
}

// Zero means the window has no counterpart on the display. RunDialogWindow relies on this to tell
// that no one could answer its dialog.
unsigned long NativeWindow(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelLocked(WindowLocked(hwnd));
    if (top == nullptr || top->native == nullptr || !top->thread->native) return 0;
    return top->thread->native->NativeId(*top);
}

// An empty function removes the responder, and FileDialog chooses by backend again.
void SetFileDialogResponder(std::function<std::optional<std::u16string>(const FileDialogRequest&)> responder) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().fileResponder = std::move(responder);
}

}  // namespace recorder
}  // namespace pal::ui::wnd
