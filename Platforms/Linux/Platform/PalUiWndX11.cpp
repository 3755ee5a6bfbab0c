// The window module on X11: one display connection per window-owning thread, an X window per
// top-level window whose pixels come from the window's surface, and the X events made into
// the module's input (keysyms to the device's key codes, characters through XLookupString,
// auto-repeat detected, XInput2 touch where the server offers it).
#include "PalUiWndPrivate.h"

#ifdef VELMORA_HAVE_X11

#include "PalDebugOut.h"
#include "PalText.h"
#include "PalUiBackend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#ifdef VELMORA_HAVE_XI2
#include <X11/extensions/XInput2.h>
#endif

#include <unistd.h>

#include <mutex>

namespace pal::ui::wnd::detail {
namespace {

// Connects the window model to an X server, with one X11Thread and one display connection for each
// thread that owns windows. CreateWindow makes an X11Window record, reachable from the model
// through WindowRec::native and from X events through byXid_. Outward, the window calls pass on
// size, title, cursor and focus, and Present copies surface pixels to the X window; inward,
// ProcessEvents reads events and Handle turns them into Deliver calls. The window calls run with
// the model's lock held, event reading without it. When the connection is lost, this handler sets
// dead_, after which windows can still be created but are shown nowhere.
void OnIoExit(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// libXi keeps one process-wide record of the displays it has served: it makes the record on its
// first call without a lock, and it adds and removes a display's entry (removed by closing the
// display) with a lookup that reads the list unlocked. Each window thread has a display of its
// own, so these steps are taken one thread at a time: otherwise two threads opening their first
// windows at once lose one record, and one closing its display while another adds its entry
// breaks the list.
std::mutex& XiLock() {
    static std::mutex lock;
    return lock;
}

// The device's virtual-key code of a keysym, 0 for none.
RTS_UI32 VkOf(KeySym sym) {
    // Digits, letters and function keys are consecutive in both numberings, so an offset is
    // enough: XK_c gives 0x41 + 2 = 0x43, the same as XK_C, and XK_F5 gives 0x70 + 4 = 0x74.
    if (sym >= XK_0 && sym <= XK_9) return static_cast<RTS_UI32>(0x30 + (sym - XK_0));
    if (sym >= XK_a && sym <= XK_z) return static_cast<RTS_UI32>(0x41 + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z) return static_cast<RTS_UI32>(0x41 + (sym - XK_A));
    if (sym >= XK_KP_0 && sym <= XK_KP_9) return static_cast<RTS_UI32>(0x60 + (sym - XK_KP_0));
    if (sym >= XK_F1 && sym <= XK_F24) return static_cast<RTS_UI32>(0x70 + (sym - XK_F1));
    switch (sym) {
    case XK_BackSpace: return 0x08;
    case XK_Tab:
    case XK_ISO_Left_Tab: return 0x09;
    case XK_Clear:
    case XK_KP_Begin: return 0x0C;
    case XK_Return:
    case XK_KP_Enter: return 0x0D;
    // Left and right Shift, Control and Alt share one code each, so the side is lost here; the two
    // Super keys below keep separate codes.
    case XK_Shift_L:
    case XK_Shift_R: return 0x10;
    case XK_Control_L:
    case XK_Control_R: return 0x11;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R: return 0x12;
    case XK_Pause: return 0x13;
    case XK_Caps_Lock: return 0x14;
    case XK_Escape: return 0x1B;
    case XK_space:
    case XK_KP_Space: return 0x20;
    // The keypad's navigation keysyms share the codes of the main keys, so XK_KP_Home and XK_Home
    // both give 0x24.
    case XK_Prior:
    case XK_KP_Prior: return 0x21;
    case XK_Next:
    case XK_KP_Next: return 0x22;
    case XK_End:
    case XK_KP_End: return 0x23;
    case XK_Home:
    case XK_KP_Home: return 0x24;
    case XK_Left:
    case XK_KP_Left: return 0x25;
    case XK_Up:
    case XK_KP_Up: return 0x26;
    case XK_Right:
    case XK_KP_Right: return 0x27;
    case XK_Down:
    case XK_KP_Down: return 0x28;
    case XK_Select: return 0x29;
    case XK_Execute: return 0x2B;
    case XK_Print: return 0x2C;
    case XK_Insert:
    case XK_KP_Insert: return 0x2D;
    case XK_Delete:
    case XK_KP_Delete: return 0x2E;
    case XK_Help: return 0x2F;
    case XK_Super_L: return 0x5B;
    case XK_Super_R: return 0x5C;
    case XK_Menu: return 0x5D;
    case XK_KP_Multiply: return 0x6A;
    case XK_KP_Add: return 0x6B;
    case XK_KP_Separator: return 0x6C;
    case XK_KP_Subtract: return 0x6D;
    case XK_KP_Decimal: return 0x6E;
    case XK_KP_Divide: return 0x6F;
    case XK_Num_Lock: return 0x90;
    case XK_Scroll_Lock: return 0x91;
    case XK_semicolon: return 0xBA;
    case XK_equal: return 0xBB;
    case XK_comma: return 0xBC;
    case XK_minus: return 0xBD;
    case XK_period: return 0xBE;
    case XK_slash: return 0xBF;
    case XK_grave: return 0xC0;
    case XK_bracketleft: return 0xDB;
    case XK_backslash: return 0xDC;
    case XK_bracketright: return 0xDD;
    case XK_apostrophe: return 0xDE;
    case XK_less: return 0xE2;
    default: return 0;
    }
}

// The range covers the keypad's navigation forms, such as XK_KP_Home, as well as its digits.
// HandleKey relies on this to follow Num Lock in both states.
bool IsKeypad(KeySym sym) { return sym >= XK_KP_Space && sym <= XK_KP_9; }

// X reports the state as it was just before the event: the press of Shift itself comes without
// kModShift, its release with it.
RTS_UI32 ModifiersOf(unsigned state) {
    return ((state & ShiftMask) != 0 ? kModShift : 0) | ((state & ControlMask) != 0 ? kModCtrl : 0) |
           ((state & Mod1Mask) != 0 ? kModAlt : 0);
}

// Shapes without a case get the plain arrow. CursorFor handles kHidden itself and does not ask
// here.
unsigned FontCursorOf(Cursor cursor) {
    switch (cursor) {
    case Cursor::kHand: return XC_hand2;
    case Cursor::kWait: return XC_watch;
    case Cursor::kIBeam: return XC_xterm;
    case Cursor::kCross: return XC_crosshair;
    case Cursor::kHelp: return XC_question_arrow;
    case Cursor::kSizeNwse: return XC_bottom_right_corner;
    case Cursor::kSizeNesw: return XC_bottom_left_corner;
    case Cursor::kSizeWe: return XC_sb_h_double_arrow;
    case Cursor::kSizeNs: return XC_sb_v_double_arrow;
    case Cursor::kSizeAll: return XC_fleur;
    default: return XC_left_ptr;
    }
}

// One X window's record, used only on the thread of its connection. WindowRec::native and byXid_
// both point to it; DestroyWindow removes both and frees it.
struct X11Window {
    ::Window xid = 0;
    Hwnd handle = nullptr;
    cairo_surface_t* screen = nullptr;  // the X window as a cairo surface
    // Set by MapNotify rather than by Show, because a window manager may delay the mapping.
    bool mapped = false;
    // A focus request that came before the window was mapped; the next MapNotify carries it out.
    bool wantFocus = false;
};

// Owns the display connection and the cursors made on it. The window calls are entered with the
// model's lock held and must not take it again; PresentNow is the way to Present from the event
// side.
class X11Thread final : public NativeThread {
public:
    explicit X11Thread(Display* dpy) : dpy_(dpy) {
        screen_ = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen_);
        // By default Xlib ends the process when a connection breaks. This handler returns instead
        // and leaves a mark in dead_, which therefore has to live as long as the display.
        XSetIOErrorExitHandler(dpy_, OnIoExit, &dead_);
        wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
        netWmName_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
        utf8String_ = XInternAtom(dpy_, "UTF8_STRING", False);
        netWmPid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
        Bool supported = False;
        // With detectable auto-repeat a held key sends repeated presses without releases in
        // between. Where the server refuses, HandleKey recognises the release and press pairs
        // itself.
        XkbSetDetectableAutoRepeat(dpy_, True, &supported);
        detectableRepeat_ = supported == True;
#ifdef VELMORA_HAVE_XI2
        int event = 0, error = 0;
        // The opcode is kept because Handle needs it to tell XInput events from other generic
        // events.
        if (XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &error)) {
            int major = 2, minor = 2;
            std::lock_guard<std::mutex> guard(XiLock());
            // The call announces version 2.2 and gets back what the server supports. Touch events
            // came with 2.2, so an answer of 2.0 leaves touch_ false.
            touch_ = XIQueryVersion(dpy_, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
        }
#endif
    }

    // Windows have to be destroyed before this runs: their records are freed in DestroyWindow, and
    // their cairo surfaces use the display closed here.
    ~X11Thread() override {
        if (dead_.load()) return;  // a lost connection must not be used again
        for (auto& c : cursors_) {
            if (c != 0) XFreeCursor(dpy_, c);
        }
        std::lock_guard<std::mutex> guard(XiLock());
        XCloseDisplay(dpy_);
    }

    // Gives -1 once the connection is lost, as there is then no descriptor left to wait on.
    int Fd() const override { return dead_.load() ? -1 : ConnectionNumber(dpy_); }

    bool Flush() override {
        if (dead_.load()) return false;
        // XPending sends the output buffer and also counts events Xlib has already read into its
        // own queue. Waiting on the descriptor would not notice those, so the caller has to look
        // at the result first.
        return XPending(dpy_) > 0;
    }

    bool CreateWindow(WindowRec& w) override {
        // Native stays null in this case, and the other window calls return early on that.
        if (dead_.load()) return true;  // shown nowhere, like the headless backend
        XSetWindowAttributes a{};
        a.background_pixmap = None;  // the surface paints every pixel
        // On a resize the server keeps the old pixels at the top left instead of dropping them,
        // which matches how ResizeSurfaceLocked carries the old surface over.
        a.bit_gravity = NorthWestGravity;
        // StructureNotifyMask brings the ConfigureNotify, MapNotify and UnmapNotify events that
        // Handle depends on. The close request is a ClientMessage and needs no mask.
        a.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       KeyPressMask | KeyReleaseMask | FocusChangeMask;
        auto rec = std::make_unique<X11Window>();
        rec->handle = w.handle;
        // X refuses windows of zero width or height, so an empty window becomes one pixel wide or
        // high. Move and SizeHints apply the same minimum.
        rec->xid = XCreateWindow(dpy_, root_, w.x, w.y, static_cast<unsigned>(std::max(1, w.width)),
                                 static_cast<unsigned>(std::max(1, w.height)), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixmap | CWBitGravity | CWEventMask, &a);
        if (rec->xid == 0) return false;
        // XClassHint wants writable strings, hence the copy of the class name.
        std::string name = w.cls->name;
        XClassHint hint;
        hint.res_name = name.data();
        hint.res_class = name.data();
        XSetClassHint(dpy_, rec->xid, &hint);
        Atom protocols[] = {wmDelete_};
        // With this protocol a window manager asks for the window to be closed by sending a
        // message, which Handle passes to DeliverClose. Without it, closing the window may cut the
        // whole connection.
        XSetWMProtocols(dpy_, rec->xid, protocols, 1);
        // Xlib takes 32-bit property data as an array of long, even where long has 64 bits, so the
        // process id must be widened first.
        long pid = static_cast<long>(getpid());
        XChangeProperty(dpy_, rec->xid, netWmPid_, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        XWMHints* wm = XAllocWMHints();
        // Tells the window manager that the window expects to be given the keyboard focus.
        wm->flags = InputHint;
        wm->input = True;
        XSetWMHints(dpy_, rec->xid, wm);
        XFree(wm);
        rec->screen = cairo_xlib_surface_create(dpy_, rec->xid, DefaultVisual(dpy_, screen_), std::max(1, w.width),
                                                std::max(1, w.height));
        // Must be set before the three calls below, which find the X window through it.
        w.native = rec.get();
        byXid_[rec->xid] = rec.get();
        SizeHints(w);
        Title(w);
        SetCursor(w);
        // From here the record belongs to the window, and DestroyWindow deletes it.
        rec.release();
        XFlush(dpy_);
        return true;
    }

    void DestroyWindow(WindowRec& w) override {
        X11Window* rec = Rec(w);
        if (rec == nullptr) return;
        // The cairo surface draws on the X window, so it goes first. It and the record are freed
        // even when the connection is lost; only the X requests are left out.
        cairo_surface_destroy(rec->screen);
        if (!dead_.load()) {
            XDestroyWindow(dpy_, rec->xid);
            XFlush(dpy_);
        }
        // Events for this window may still be in the queue. With the entry gone, Find returns null
        // and Handle drops them.
        byXid_.erase(rec->xid);
        delete rec;
        w.native = nullptr;
    }

    void Show(WindowRec& w) override {
        X11Window* rec = Rec(w);
        if (rec == nullptr || dead_.load()) return;
        if (w.visible) {
            XMapRaised(dpy_, rec->xid);
        } else {
            // Withdrawing unmaps the window and also notifies the window manager. The mapped flag
            // is cleared without waiting for UnmapNotify, so a Focus call in between is put off
            // rather than sent to a hidden window.
            XWithdrawWindow(dpy_, rec->xid, screen_);
            rec->mapped = false;
        }
        XFlush(dpy_);
    }

    void Move(WindowRec& w) override {
        X11Window* rec = Rec(w);
        if (rec == nullptr || dead_.load()) return;
        const int width = std::max(1, w.width), height = std::max(1, w.height);
        // The hints are renewed before the move, so that a window manager reading them finds the
        // new place and size.
        SizeHints(w);
        XMoveResizeWindow(dpy_, rec->xid, w.x, w.y, static_cast<unsigned>(width), static_cast<unsigned>(height));
        // Cairo does not learn of X resizes by itself and would go on clipping drawing to the old
        // size.
        cairo_xlib_surface_set_size(rec->screen, width, height);
        XFlush(dpy_);
    }

    void Title(WindowRec& w) override {
        X11Window* rec = Rec(w);
        if (rec == nullptr || dead_.load()) return;
        std::string latin1;
        // The older title property holds Latin-1, so other characters become question marks: 0xE9
        // is kept, 0x20AC is not, and a surrogate pair gives two marks. The UTF-8 property set
        // below carries the full text.
        for (char16_t c : w.text) latin1.push_back(c < 0x100 ? static_cast<char>(c) : '?');
        XStoreName(dpy_, rec->xid, latin1.c_str());
        std::string utf8 = pal::text::Utf16ToUtf8(w.text);
        XChangeProperty(dpy_, rec->xid, netWmName_, utf8String_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
        XFlush(dpy_);
    }

    void SetCursor(WindowRec& w) override {
        X11Window* rec = Rec(w);
        if (rec == nullptr || dead_.load()) return;
        XDefineCursor(dpy_, rec->xid, CursorFor(w.cursor));
        XFlush(dpy_);
    }

    // X answers a focus request for a window that is not viewable with an error, so the wish is
    // remembered in wantFocus until the window is mapped.
    void Focus(WindowRec& w) override {
        X11Window* rec = Rec(w);
        if (rec == nullptr || dead_.load()) return;
        // The input focus can go only to a window that is mapped; otherwise once it is.
        if (rec->mapped) {
            XSetInputFocus(dpy_, rec->xid, RevertToParent, CurrentTime);
            XFlush(dpy_);
        } else {
            rec->wantFocus = true;
        }
    }

    void EnableTouch(WindowRec& w) override {
#ifdef VELMORA_HAVE_XI2
        X11Window* rec = Rec(w);
        if (rec == nullptr || dead_.load() || !touch_) return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_TouchBegin);
        XISetMask(bits, XI_TouchUpdate);
        XISetMask(bits, XI_TouchEnd);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        // Taken while the caller already holds the model's lock. Code that holds XiLock must
        // therefore not wait for the model's lock, or two threads could block each other.
        std::lock_guard<std::mutex> guard(XiLock());
        XISelectEvents(dpy_, rec->xid, &mask, 1);
        XFlush(dpy_);
#else
        (void)w;
#endif
    }

    void Present(WindowRec& w, const Rect& area) override {
        X11Window* rec = Rec(w);
        if (rec == nullptr || dead_.load() || w.surface == nullptr) return;
        // The area is cut to the window, as callers may pass more than it covers; an Expose event,
        // for instance, can date from before a resize.
        const Rect r = Intersect(area, Rect{0, 0, w.width, w.height});
        if (IsEmpty(r)) return;
        cairo_surface_mark_dirty(w.surface);
        cairo_t* cr = cairo_create(rec->screen);
        // Copies the pixels as they are instead of blending them with what the X window shows.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, w.surface, 0, 0);
        cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_fill(cr);
        cairo_destroy(cr);
        // Cairo first hands its drawing to Xlib, then XFlush sends it to the server. In the other
        // order the last drawing could stay in the buffer.
        cairo_surface_flush(rec->screen);
        XFlush(dpy_);
    }

    unsigned long NativeId(const WindowRec& w) const override {
        const auto* rec = static_cast<const X11Window*>(w.native);
        return rec != nullptr ? rec->xid : 0;
    }

    void ProcessEvents() override {
        // The queue is asked again after each event, so events that arrive during handling are
        // taken in the same call.
        while (!dead_.load() && XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            // The connection can break inside XNextEvent, and then the event was not filled in.
            if (dead_.load()) break;
            Handle(ev);
        }
        // The loss is reported once for each connection, however often this is called afterwards.
        if (dead_.load() && !reportedDead_) {
            reportedDead_ = true;
            DebugOutWrite("X11: a window thread lost its display; its windows are no longer shown\n");
        }
    }

private:
    static X11Window* Rec(WindowRec& w) { return static_cast<X11Window*>(w.native); }

    ::Cursor CursorFor(Cursor cursor) {
        // Cursors are made on first use and kept until the destructor; 0 means not made yet. The
        // array's size is counted from kHidden, so that value has to stay the last of the
        // enumeration.
        auto& slot = cursors_[static_cast<size_t>(cursor)];
        if (slot != 0) return slot;
        if (cursor == Cursor::kHidden) {
            // An empty pointer: a one-pixel pixmap with nothing set in its mask.
            char empty = 0;
            Pixmap pixmap = XCreateBitmapFromData(dpy_, root_, &empty, 1, 1);
            XColor black{};
            slot = XCreatePixmapCursor(dpy_, pixmap, pixmap, &black, &black, 0, 0);
            // The server's cursor does not depend on the pixmap any longer, so it can be freed at
            // once.
            XFreePixmap(dpy_, pixmap);
        } else {
            slot = XCreateFontCursor(dpy_, FontCursorOf(cursor));
        }
        return slot;
    }

    void SizeHints(WindowRec& w) {
        X11Window* rec = Rec(w);
        XSizeHints* hints = XAllocSizeHints();
        // Marks position and size as chosen by the user, which window managers usually respect
        // instead of placing the window themselves.
        hints->flags = USPosition | USSize;
        hints->x = w.x;
        hints->y = w.y;
        hints->width = std::max(1, w.width);
        hints->height = std::max(1, w.height);
        XSetWMNormalHints(dpy_, rec->xid, hints);
        XFree(hints);
    }

    X11Window* Find(::Window xid) {
        auto it = byXid_.find(xid);
        return it == byXid_.end() ? nullptr : it->second;
    }

    // Event reading runs without the model's lock, which Present needs, so it is taken here and
    // the window looked up by its handle.
    void PresentNow(Hwnd h, const Rect& area) {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(h);
        if (w != nullptr && w->native != nullptr) Present(*w, area);
    }

    void Handle(XEvent& ev) {
#ifdef VELMORA_HAVE_XI2
        // This has to come before the lookup by window, because a generic event has no window
        // field where other events have it.
        if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_) {
            HandleTouch(ev);
            return;
        }
#endif
        X11Window* rec = Find(ev.xany.window);
        if (rec == nullptr) return;
        const Hwnd h = rec->handle;
        switch (ev.type) {
        case Expose:
            // The surface holds what the window shows: it is copied again, nothing repainted.
            PresentNow(h, Rect{ev.xexpose.x, ev.xexpose.y, ev.xexpose.x + ev.xexpose.width, ev.xexpose.y + ev.xexpose.height});
            break;
        case ConfigureNotify:
            // Only a ConfigureNotify sent by the window manager gives the position on the screen.
            // In one from the server it is relative to the parent, which may be the manager's
            // frame, so that position is ignored.
            if (ev.xconfigure.send_event) DeliverMoved(h, ev.xconfigure.x, ev.xconfigure.y);
            // Set before the resize is delivered, so that anything presented from then on is
            // clipped to the new size.
            cairo_xlib_surface_set_size(rec->screen, std::max(1, ev.xconfigure.width), std::max(1, ev.xconfigure.height));
            DeliverResize(h, ev.xconfigure.width, ev.xconfigure.height);
            break;
        case MapNotify:
            rec->mapped = true;
            if (rec->wantFocus) {
                // Cleared so that a later mapping does not take the focus again without a new
                // request.
                rec->wantFocus = false;
                XSetInputFocus(dpy_, rec->xid, RevertToParent, CurrentTime);
            }
            break;
        case UnmapNotify: rec->mapped = false; break;
        case ClientMessage:
            if (ev.xclient.message_type == wmProtocols_ && static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_) {
                DeliverClose(h);
            }
            break;
        case FocusIn:
            // These two details mean that the focus merely follows the pointer or moved to or from
            // an inferior window, so the activation does not change.
            if (ev.xfocus.detail != NotifyPointer && ev.xfocus.detail != NotifyInferior) DeliverActivate(h, true);
            break;
        case FocusOut:
            // Requiring NotifyNormal keeps the window active while a keyboard grab, such as a
            // window manager's shortcut, takes the focus for a moment.
            if (ev.xfocus.mode == NotifyNormal && ev.xfocus.detail != NotifyPointer && ev.xfocus.detail != NotifyInferior) {
                DeliverActivate(h, false);
            }
            break;
        case ButtonPress:
        case ButtonRelease:
            // Other buttons, including those X uses for the wheel, are dropped.
            if (ev.xbutton.button == Button1) {
                DeliverMouse(h, ev.type == ButtonPress ? recorder::MouseAction::kDown : recorder::MouseAction::kUp,
                             ev.xbutton.x, ev.xbutton.y, static_cast<RTS_UI32>(ev.xbutton.time), ModifiersOf(ev.xbutton.state));
            }
            break;
        case MotionNotify:
            DeliverMouse(h, recorder::MouseAction::kMove, ev.xmotion.x, ev.xmotion.y,
                         static_cast<RTS_UI32>(ev.xmotion.time), ModifiersOf(ev.xmotion.state));
            break;
        case KeyPress:
        case KeyRelease: HandleKey(h, ev); break;
        default: break;
        }
    }

    void HandleKey(Hwnd h, XEvent& ev) {
        bool press = ev.type == KeyPress;
        bool repeat = false;
        // Without detectable auto-repeat the server repeats a key as a release followed at
        // once by a press of the same time: one repeated press.
        if (!press && !detectableRepeat_ && XEventsQueued(dpy_, QueuedAfterReading) > 0) {
            XEvent next;
            XPeekEvent(dpy_, &next);
            if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time) {
                // Takes the peeked press off the queue and puts it in place of the release, which
                // is therefore never delivered.
                XNextEvent(dpy_, &ev);
                press = true;
                repeat = true;
            }
        }
        XKeyEvent& k = ev.xkey;
        // The keysym without modifiers names the key itself: Shift+1 still gives XK_1 and code
        // 0x31, while the shifted XK_exclam has no code in VkOf.
        const KeySym base = XLookupKeysym(&k, 0);
        char buffer[8] = {};
        KeySym sym = NoSymbol;
        const int n = XLookupString(&k, buffer, sizeof buffer, &sym, nullptr);
        // Only a result of exactly one byte counts as a character. Going through unsigned char
        // keeps 0xE9 as 0x00E9 instead of extending its sign.
        RTS_UI16 character = n == 1 ? static_cast<unsigned char>(buffer[0]) : 0;
        if (character == 0x7F) character = 0;  // Delete is a key, not a character
        // The keypad gives digits or navigation keys by the state of Num Lock.
        const RTS_UI32 vk = VkOf(IsKeypad(sym) ? sym : base);
        // A release carries no character, so a key does not type twice.
        DeliverKey(h, vk, press, repeat, ModifiersOf(k.state), press ? character : 0, static_cast<RTS_UI32>(k.time));
    }

#ifdef VELMORA_HAVE_XI2
    void HandleTouch(XEvent& ev) {
        // The event's details are held by Xlib and have to be fetched separately. Once fetched
        // they must be freed, which is why the paths below all lead to XFreeEventData.
        if (!XGetEventData(dpy_, &ev.xcookie)) return;
        const auto* d = static_cast<const XIDeviceEvent*>(ev.xcookie.data);
        recorder::TouchPhase phase = recorder::TouchPhase::kUpdate;
        bool touch = true;
        switch (ev.xcookie.evtype) {
        case XI_TouchBegin: phase = recorder::TouchPhase::kBegin; break;
        case XI_TouchUpdate: phase = recorder::TouchPhase::kUpdate; break;
        case XI_TouchEnd: phase = recorder::TouchPhase::kEnd; break;
        default: touch = false; break;
        }
        X11Window* rec = touch ? Find(d->event) : nullptr;
        if (rec != nullptr) {
            // The detail field is the contact's id, the same from begin to end of a touch.
            // Positions have fractions and are cut towards zero, so 12.7 becomes 12. The details
            // are freed only afterwards, since d points into them.
            DeliverTouch(rec->handle, d->detail, phase, static_cast<int>(d->event_x), static_cast<int>(d->event_y));
        }
        XFreeEventData(dpy_, &ev.xcookie);
    }
#endif

    Display* dpy_;
    int screen_ = 0;
    ::Window root_ = 0;
    Atom wmProtocols_ = 0, wmDelete_ = 0, netWmName_ = 0, utf8String_ = 0, netWmPid_ = 0;
    // Set by OnIoExit, which can run inside a call to Xlib, so it is also checked again after
    // reading an event.
    std::atomic<bool> dead_{false};
    bool reportedDead_ = false;
    bool detectableRepeat_ = false;
    int xiOpcode_ = -1;
    bool touch_ = false;
    // Finds the record for an incoming event. The pointers are the same as in WindowRec::native
    // and are not freed through this map.
    std::map<::Window, X11Window*> byXid_;
    ::Cursor cursors_[static_cast<size_t>(Cursor::kHidden) + 1] = {};
};

}  // namespace

// The returned object takes over the display and closes it in its destructor. On null the thread
// has no native side, and PresentLocked skips its windows.
std::unique_ptr<NativeThread> OpenX11Thread(const std::string& display) {
    Display* dpy = pal::ui::detail::OpenX11Display(display);
    if (dpy == nullptr) {
        DebugOutWrite("X11: a window thread cannot open display \"" + display + "\"; its windows are not shown\n");
        return nullptr;
    }
    return std::make_unique<X11Thread>(dpy);
}

// Uses a short connection of its own, so it needs no window thread. The result is the whole
// default screen from (0, 0); pArea stays untouched when the display does not open.
bool X11WorkArea(const std::string& display, Rect* pArea) {
    Display* dpy = pal::ui::detail::OpenX11Display(display);
    if (dpy == nullptr) return false;
    const int screen = DefaultScreen(dpy);
    *pArea = Rect{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
    XCloseDisplay(dpy);
    return true;
}

}  // namespace pal::ui::wnd::detail

#else  // VELMORA_HAVE_X11

namespace pal::ui::wnd::detail {

// Without X11 support the callers see the same results as when a display does not open: no native
// side, and a work area left unset.
std::unique_ptr<NativeThread> OpenX11Thread(const std::string&) { return nullptr; }
bool X11WorkArea(const std::string&, Rect*) { return false; }

}  // namespace pal::ui::wnd::detail

#endif  // VELMORA_HAVE_X11
