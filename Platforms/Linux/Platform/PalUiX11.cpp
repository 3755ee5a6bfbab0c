// The X11 backend of the user interface: Xlib windows drawn with Cairo (text through
// fontconfig/FreeType). Built only when X11 and Cairo are found.
#ifdef VELMORA_HAVE_X11

#include "PalDebugOut.h"
#include "PalUiBackend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>

namespace pal::ui::detail {
namespace {

// Shows the program's windows, menus, tray icon and message boxes on an X display, painting their
// contents with Cairo. OpenX11Display makes each connection on a helper thread with a time limit,
// and MakeX11Backend wraps one in the backend. The backend's Wait sleeps on that connection and a
// wake pipe, then hands each X event to the popup, the tray icon or a window record, which redraws
// or queues a message for the program. Message boxes open a second connection and run their own
// loop. Once a connection is lost a flag is set, and it has to be checked before any further Xlib
// call.
constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 480;
constexpr int kMenuBarHeight = 24;
constexpr int kMenuFontPx = 13;
constexpr int kItemHeight = 22;
constexpr int kSeparatorHeight = 8;
constexpr int kTrayIconSize = 22;
constexpr const char* kUiFont = "sans-serif";
constexpr const char* kMessageBoxClass = "VelmoraControlMessageBox";
// A display that refuses is tried this often. Each try waits this long for the display's answer
// and then for the connection set-up: a live server on a loaded machine (one that starts over
// when its last client leaves, in particular) can take seconds for either.
constexpr int kDisplayTries = 3;
constexpr int kDisplayAnswerTimeoutMs = 10000;
constexpr int kDisplayRetryPauseMs = 250;

// Folds ASCII letters alone, so the result does not depend on the locale and UTF-8 bytes pass
// through unchanged.
std::string FoldClass(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Lines of a text with "\r" dropped and tabs expanded to stops every 8 columns.
std::vector<std::string> SplitLines(std::string_view text) {
    // Starts with one empty line, so the result is never empty and lines.back() is valid from the
    // first character on.
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\t') {
            // Pads to the next multiple of 8: in "a\tb" the tab sits at column 1, gets 7 spaces,
            // and "b" lands at column 8. A tab already at column 8 gets a full 8 spaces.
            size_t pad = 8 - column % 8;
            lines.back().append(pad, ' ');
            column += pad;
        } else {
            lines.back().push_back(c);
            // Count characters, not bytes, for tab stops.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
        }
    }
    // A newline at the end closes the last line instead of opening another: "a\n" gives one line,
    // "a\n\n" gives two. Empty text still gives one empty line.
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
}

// Xlib reports protocol errors asynchronously, so this may run during a later call than the one
// that caused the error. Xlib ignores the returned value; returning at all is what keeps the
// process alive, since the default handler ends it.
int OnXError(Display* dpy, XErrorEvent* e) {
    char text[128] = {};
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    DebugOutWrite("X11: error " + std::to_string(e->error_code) + " (" + text + ") in request " +
                  std::to_string(e->request_code) + "\n");
    return 0;  // log and go on; the runtime must not end over a window
}

// Set on a thread that opens a display for a caller who may give it up (OpenWithin).
thread_local bool t_opening = false;

// Runs on the thread that noticed the loss, before the display's exit handler. On a normal thread
// it returns and Xlib goes on to OnXIoExit, which sets the owner's flag; on an opening thread it
// does not return.
int OnXIoError(Display*) {
    DebugOutWrite("X11: connection to the display lost\n");
    // Inside XOpenDisplay no exit handler of ours is in place yet, and Xlib's own ends the
    // process: the opening thread stays here instead (its caller goes on without the display).
    while (t_opening) pause();
    return 0;
}

// Replaces Xlib's default of ending the process. The flag pointer is whatever was passed to
// XSetIOErrorExitHandler, so that flag must live as long as the connection is used.
void OnXIoExit(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

void SetColor(cairo_t* cr, unsigned rgb) {
    // Splits 0xRRGGBB into the 0 to 1 range Cairo wants: 0x2F6FD0 becomes 47/255, 111/255 and
    // 208/255.
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

double TextWidth(cairo_t* cr, const std::string& text) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    // The advance counts leading and trailing spaces, which the ink width in ext.width leaves out,
    // so text placed after it lines up.
    return ext.x_advance;
}

// A measuring context for layouts made before a window exists.
struct Measure {
    // Members are initialised in the order of their declaration, so the surface has to stay above
    // the context that is made from it. One pixel is enough, as nothing is drawn and just the font
    // metrics are read.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(surface);
    Measure(const char* family, int px) {
        cairo_select_font_face(cr, family, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, px);
    }
    ~Measure() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

// Atoms are numbers handed out by the server, so each connection loads its own set before using
// any of them.
struct Atoms {
    Atom wmProtocols, wmDeleteWindow, netWmName, utf8String, netWmPid, netActiveWindow, netClientList,
        netWorkArea, netWmWindowType, netWmWindowTypeDialog, netWmWindowTypePopupMenu, xembedInfo, trayOpcode;
    void Load(Display* dpy) {
        // False asks the server to create the name if it does not exist yet, so a valid atom comes
        // back even when no window manager has used it.
        wmProtocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
        wmDeleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
        netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
        utf8String = XInternAtom(dpy, "UTF8_STRING", False);
        netWmPid = XInternAtom(dpy, "_NET_WM_PID", False);
        netActiveWindow = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        netClientList = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
        netWorkArea = XInternAtom(dpy, "_NET_WORKAREA", False);
        netWmWindowType = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
        netWmWindowTypeDialog = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        netWmWindowTypePopupMenu = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
        xembedInfo = XInternAtom(dpy, "_XEMBED_INFO", False);
        trayOpcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    }
};

// Name, class, title and protocols every top-level window of ours carries.
void DecorateWindow(Display* dpy, const Atoms& atoms, ::Window xid, const std::string& className,
                    const std::string& title, ::Window owner, bool dialog) {
    // XClassHint takes non-const pointers, so the name is copied into a local string. Instance and
    // class get the same text, and ClassMatches accepts either.
    std::string name = className;
    XClassHint hint;
    hint.res_name = name.data();
    hint.res_class = name.data();
    XSetClassHint(dpy, xid, &hint);
    // The title is stored twice: as the old WM_NAME for simple clients, and as UTF-8 in
    // _NET_WM_NAME, which modern window managers prefer.
    XStoreName(dpy, xid, title.c_str());
    XChangeProperty(dpy, xid, atoms.netWmName, atoms.utf8String, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    // Announcing WM_DELETE_WINDOW makes the window manager send a ClientMessage when the user
    // closes the window. Without it the manager would cut the whole connection instead.
    Atom protocols[] = {atoms.wmDeleteWindow};
    XSetWMProtocols(dpy, xid, protocols, 1);
    // Xlib expects properties of format 32 as an array of long, even where long has 64 bits, so
    // the pid is widened first. Passing a pointer to an int would make Xlib read past it.
    long pid = static_cast<long>(getpid());
    XChangeProperty(dpy, xid, atoms.netWmPid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (owner != 0) XSetTransientForHint(dpy, xid, owner);
    if (dialog) {
        XChangeProperty(dpy, xid, atoms.netWmWindowType, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&atoms.netWmWindowTypeDialog), 1);
    }
}

// Raises the window and asks the window manager to give it the focus. The caller has to flush, as
// both requests may still sit in Xlib's buffer on return.
void Activate(Display* dpy, const Atoms& atoms, ::Window xid) {
    XRaiseWindow(dpy, xid);
    // Window managers that follow the extended hints move the focus on this request.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    // Names the window to activate, although the event itself is sent to the root window, where
    // the window manager listens with the two substructure masks.
    ev.xclient.window = xid;
    ev.xclient.message_type = atoms.netActiveWindow;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // from an application
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// The name in folded must already have gone through FoldClass, because just the window's own
// strings are folded here. A window without a class hint does not match.
bool ClassMatches(Display* dpy, ::Window xid, const std::string& folded) {
    XClassHint hint{};
    if (XGetClassHint(dpy, xid, &hint) == 0) return false;
    bool match = (hint.res_class != nullptr && FoldClass(hint.res_class) == folded) ||
                 (hint.res_name != nullptr && FoldClass(hint.res_name) == folded);
    // XGetClassHint allocates both strings, and the caller has to give each back with XFree.
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return match;
}

// Paints a filled disc of the given size with its top left corner at x, y, and a white glyph in
// the middle. It leaves the bold font and white colour set on the context, so callers that draw on
// must choose their own again.
void DrawIconGlyph(cairo_t* cr, double x, double y, double size, unsigned color, const char* glyph) {
    SetColor(cr, color);
    // 6.2832 is slightly more than two pi, so the arc closes fully.
    cairo_arc(cr, x + size / 2, y + size / 2, size / 2, 0, 6.2832);
    cairo_fill(cr);
    SetColor(cr, 0xFFFFFF);
    cairo_select_font_face(cr, kUiFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size * 0.65);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, glyph, &ext);
    // Centres the ink of the glyph, not its advance. With size 32, ink width 4 and x_bearing 2,
    // the pen goes to x + 14 - 2 = x + 12, and the ink then starts at x + 14, leaving 14 on both
    // sides.
    cairo_move_to(cr, x + (size - ext.width) / 2 - ext.x_bearing, y + (size - ext.height) / 2 - ext.y_bearing);
    cairo_show_text(cr, glyph);
}

// ---------------------------------------------------------------------------------------------
// Message box: a modal window on a display connection of its own, so any thread may ask.
// ---------------------------------------------------------------------------------------------
class MessageBoxWindow {
public:
    // Keeps a reference to the request and does not own the display: the request must outlive the
    // box, and the caller closes the connection after Run.
    MessageBoxWindow(Display* dpy, const MessageBoxRequest& request, unsigned long owner)
        : dpy_(dpy), request_(request), owner_(owner) {
        atoms_.Load(dpy_);
        buttons_ = ButtonsOf(request.buttons);
        lines_ = SplitLines(request.text);
    }

    // True once the connection broke; Xlib must not be called on it again.
    bool Dead() const { return dead_.load(); }

    // Shows the box and blocks until it is answered. An empty result means that the connection
    // broke first; the caller must then check Dead before it touches the display.
    std::optional<MsgBoxAnswer> Run() {
        std::atomic<bool>& dead = dead_;
        // The exit handler writes into this object, so the box has to stay alive until the display
        // is closed.
        XSetIOErrorExitHandler(dpy_, OnXIoExit, &dead_);
        // Must come before the window is made, since the window's size, its centring and the
        // button positions all derive from the measured text.
        Layout();
        int screen = DefaultScreen(dpy_);
        XSetWindowAttributes a{};
        a.background_pixel = WhitePixel(dpy_, screen);
        a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask;
        // Centres the box, but keeps its top left corner on the screen when it is larger than the
        // screen. On a 1920 wide screen a 288 wide box starts at 816.
        int x = std::max(0, (DisplayWidth(dpy_, screen) - width_) / 2);
        int y = std::max(0, (DisplayHeight(dpy_, screen) - height_) / 2);
        xid_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width_),
                             static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask, &a);
        DecorateWindow(dpy_, atoms_, xid_, kMessageBoxClass, request_.caption, owner_, true);
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PMinSize | PMaxSize | PPosition;
        // Equal minimum and maximum sizes tell the window manager that the box cannot be resized,
        // which is why the loop has no handling for a new size.
        hints->min_width = hints->max_width = width_;
        hints->min_height = hints->max_height = height_;
        hints->x = x;
        hints->y = y;
        XSetWMNormalHints(dpy_, xid_, hints);
        XFree(hints);
        XMapRaised(dpy_, xid_);
        if (request_.foreground) Activate(dpy_, atoms_, xid_);
        XFlush(dpy_);

        std::optional<MsgBoxAnswer> answer;
        // Index of the button on which the mouse went down, or -1. A click counts when the release
        // lands on the same button, so sliding off before letting go cancels it.
        int pressed = -1;
        while (!answer && !dead.load()) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            // When the connection breaks inside XNextEvent, the call returns without a usable
            // event, so ev must not be read.
            if (dead.load()) break;
            switch (ev.type) {
            case Expose:
                // count tells how many Expose events of the same batch still follow. Draw repaints
                // everything, so once at the last one is enough.
                if (ev.xexpose.count == 0) Draw();
                break;
            case ButtonPress:
                if (ev.xbutton.button == Button1) pressed = ButtonAt(ev.xbutton.x, ev.xbutton.y);
                break;
            case ButtonRelease:
                if (ev.xbutton.button == Button1 && pressed >= 0 && ButtonAt(ev.xbutton.x, ev.xbutton.y) == pressed) {
                    answer = buttons_[static_cast<size_t>(pressed)];
                }
                pressed = -1;
                break;
            case KeyPress: {
                // Index 0 gives the key's symbol without Shift or other modifiers.
                KeySym sym = XLookupKeysym(&ev.xkey, 0);
                if (sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) answer = EffectiveDefault(request_);
                // Escape means Cancel, and only where Cancel is offered.
                if (sym == XK_Escape &&
                    std::find(buttons_.begin(), buttons_.end(), MsgBoxAnswer::Cancel) != buttons_.end()) {
                    answer = MsgBoxAnswer::Cancel;
                }
                break;
            }
            case ClientMessage:
                if (static_cast<Atom>(ev.xclient.data.l[0]) == atoms_.wmDeleteWindow) {
                    // Closing the box never agrees to anything.
                    answer = DismissAnswer(request_.buttons);
                }
                break;
            default:
                break;
            }
        }
        // After a loss the window is gone with the connection, and destroying it would call Xlib
        // on a dead display.
        if (!dead.load()) {
            XDestroyWindow(dpy_, xid_);
            XFlush(dpy_);
        }
        return answer;
    }

private:
    // Measures the text off screen and sets the sizes that Draw, ButtonX and ButtonY build on. The
    // gaps of 20 and 14 pixels appear again in those methods, so a change here has to be made
    // there as well.
    void Layout() {
        Measure m(kUiFont, kMenuFontPx);
        cairo_font_extents_t fe;
        cairo_font_extents(m.cr, &fe);
        // Adds one pixel and drops the fraction, so lines do not touch: a font height of 15.6
        // gives 16.
        lineHeight_ = static_cast<int>(fe.height + 1);
        double textWidth = 0;
        for (const std::string& line : lines_) textWidth = std::max(textWidth, TextWidth(m.cr, line));
        iconSize_ = request_.icon == MsgBoxIcon::NoIcon ? 0 : 32;
        // Each button takes 80 pixels plus a gap of 8, less the gap after the last one: two
        // buttons need 2 * 88 - 8 = 168.
        int buttonsWidth = static_cast<int>(buttons_.size()) * (kButtonWidth + 8) - 8;
        // The widest need wins. With 200 pixels of text and an icon that is 200 + 32 + 16 + 40 =
        // 288, against 168 + 40 = 208 for two buttons and the minimum of 220.
        width_ = std::max({static_cast<int>(textWidth) + iconSize_ + (iconSize_ != 0 ? 16 : 0) + 40,
                           buttonsWidth + 40, 220});
        int textHeight = std::max(static_cast<int>(lines_.size()) * lineHeight_, iconSize_);
        // With one line of 16 pixels and an icon of 32, the text area is 32 high and the box 20 +
        // 32 + 20 + 26 + 14 = 112.
        height_ = 20 + textHeight + 20 + kButtonHeight + 14;
    }

    int ButtonX(size_t i) const {
        int total = static_cast<int>(buttons_.size()) * (kButtonWidth + 8) - 8;
        // Aligns the row to the right with a margin of 20. In a box 288 wide, two buttons start at
        // 100 and 188, and the second ends at 268.
        return width_ - 20 - total + static_cast<int>(i) * (kButtonWidth + 8);
    }
    int ButtonY() const { return height_ - 14 - kButtonHeight; }

    // Gives the index into buttons_ under a point, or -1 for the gaps and the rest of the box. It
    // uses the same ButtonX and ButtonY as Draw, so what is clicked is what is seen.
    int ButtonAt(int x, int y) const {
        for (size_t i = 0; i < buttons_.size(); ++i) {
            if (x >= ButtonX(i) && x < ButtonX(i) + kButtonWidth && y >= ButtonY() && y < ButtonY() + kButtonHeight) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    void Draw() {
        int screen = DefaultScreen(dpy_);
        cairo_surface_t* s = cairo_xlib_surface_create(dpy_, xid_, DefaultVisual(dpy_, screen), width_, height_);
        cairo_t* cr = cairo_create(s);
        SetColor(cr, 0xF0F0F0);
        cairo_paint(cr);
        int textX = 20;
        if (iconSize_ != 0) {
            static constexpr struct {
                unsigned color;
                const char* glyph;
            } kIcons[] = {{0, ""}, {0x2F6FD0, "i"}, {0x2F6FD0, "?"}, {0xE0A020, "!"}, {0xC83228, "x"}};
            // Indexed by the number behind the icon value, so the order of the table has to follow
            // that enumeration. NoIcon does not get here, because Layout sets iconSize_ to 0 for
            // it.
            const auto& icon = kIcons[static_cast<int>(request_.icon)];
            DrawIconGlyph(cr, 20, 20, iconSize_, icon.color, icon.glyph);
            textX += iconSize_ + 16;
        }
        // Sets the font again, since DrawIconGlyph leaves a bold one of another size on the
        // context.
        cairo_select_font_face(cr, kUiFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, kMenuFontPx);
        cairo_font_extents_t fe;
        cairo_font_extents(cr, &fe);
        SetColor(cr, 0x000000);
        for (size_t i = 0; i < lines_.size(); ++i) {
            // Cairo places text by its baseline, so the ascent is added to the top of the line.
            cairo_move_to(cr, textX, 20 + fe.ascent + static_cast<double>(i) * lineHeight_);
            cairo_show_text(cr, lines_[i].c_str());
        }
        MsgBoxAnswer def = EffectiveDefault(request_);
        for (size_t i = 0; i < buttons_.size(); ++i) {
            // A line one pixel wide is centred on its path. Shifting by half a pixel puts it onto
            // whole pixels instead of blurring it over two; the rectangle is one pixel smaller to
            // match.
            double bx = ButtonX(i) + 0.5, by = ButtonY() + 0.5;
            SetColor(cr, 0xFFFFFF);
            cairo_rectangle(cr, bx, by, kButtonWidth - 1, kButtonHeight - 1);
            // Keeps the path after filling, so the stroke below outlines the same rectangle.
            cairo_fill_preserve(cr);
            // The button that Enter or Space would choose gets the thicker blue frame, from the
            // same EffectiveDefault that the key handling uses.
            SetColor(cr, buttons_[i] == def ? 0x2F6FD0 : 0x808080);
            cairo_set_line_width(cr, buttons_[i] == def ? 2 : 1);
            cairo_stroke(cr);
            SetColor(cr, 0x000000);
            const char* label = AnswerName(buttons_[i]);
            double w = TextWidth(cr, label);
            cairo_move_to(cr, ButtonX(i) + (kButtonWidth - w) / 2, ButtonY() + (kButtonHeight + fe.ascent) / 2 - 1);
            cairo_show_text(cr, label);
        }
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        XFlush(dpy_);
    }

    static constexpr int kButtonWidth = 80;
    static constexpr int kButtonHeight = 26;

    Display* dpy_;
    const MessageBoxRequest& request_;
    unsigned long owner_;
    // Set by OnXIoExit through the pointer given in Run, and read through Dead once Run has
    // returned.
    std::atomic<bool> dead_{false};
    Atoms atoms_{};
    std::vector<MsgBoxAnswer> buttons_;
    std::vector<std::string> lines_;
    ::Window xid_ = 0;
    int width_ = 0, height_ = 0, lineHeight_ = 16, iconSize_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The backend
// ---------------------------------------------------------------------------------------------
struct TitleRect {
    int x = 0, width = 0;
};

// Ties a WindowState to its X window. The state is not owned; its native field points back here
// until DestroyWindow clears it. xid stays 0 for a window made after the connection was lost.
struct X11Window {
    ::Window xid = 0;
    WindowHandle handle = nullptr;
    WindowState* state = nullptr;
    // The size last reported by the server; ConfigureNotify keeps it current and Draw paints to
    // it.
    int width = kDefaultWidth, height = kDefaultHeight;
    std::vector<TitleRect> titles;
    // Index of the first text line shown. The wheel can push it past the end; Draw brings it back
    // into range.
    int scrollLine = 0;
    // Sideways scroll in pixels, not columns, with 0 as the lower bound.
    int scrollX = 0;
};

enum class PopupKind { MenuBar, Tray };

// The one open menu, if there is one: xid 0 means none. The items are a copy, so the menu stays
// usable even if the description it came from changes while it is open.
struct Popup {
    ::Window xid = 0;
    PopupKind kind = PopupKind::MenuBar;
    WindowHandle owner = nullptr;
    std::vector<MenuItem> items;
    int width = 0, height = 0;
    // Index of the highlighted item, or -1 when the pointer is on a separator or outside.
    int hover = -1;
};

// Owns the connection, the window records and the wake pipe. Other threads can reach the loop
// through Wake, and Wait gives up the caller's lock just while it sleeps in poll. Methods that
// call Xlib test dead_ first, while the bookkeeping goes on without a display.
class X11Backend final : public UiBackend {
public:
    X11Backend(Display* dpy, std::string displayName) : dpy_(dpy), displayName_(std::move(displayName)) {
        screen_ = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen_);
        atoms_.Load(dpy_);
        XSetIOErrorExitHandler(dpy_, OnXIoExit, &dead_);
        // Both ends are non-blocking, so neither DrainWake nor Wake can stall. If the pipe cannot
        // be made, both ends are -1: Wake does nothing, and poll skips negative descriptors.
        if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    }

    ~X11Backend() override {
        // Needs the open connection to release the pointer grab, so it comes before XCloseDisplay.
        // The remaining X windows go away with the connection.
        ClosePopup();
        if (!dead_.load()) XCloseDisplay(dpy_);
        // A lost connection stays open: Xlib must not be called on it again.
        for (int fd : wakePipe_) {
            if (fd >= 0) ::close(fd);
        }
    }

    Backend Kind() const override { return Backend::X11; }

    // Makes the record and, while the display lives, the X window. After a loss it still succeeds
    // with xid 0, so the program runs on without visible windows. It fails just when no window id
    // is given, and the record is then freed.
    bool CreateWindow(WindowState& state) override {
        auto rec = std::make_unique<X11Window>();
        rec->state = &state;
        rec->handle = &state;
        // A size of zero or less keeps the default of 640 by 480; X does not accept a window
        // without width or height.
        if (state.desc.width > 0) rec->width = state.desc.width;
        if (state.desc.height > 0) rec->height = state.desc.height;
        if (!dead_.load()) {
            XSetWindowAttributes a{};
            a.background_pixel = WhitePixel(dpy_, screen_);
            a.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask;
            rec->xid = XCreateWindow(dpy_, root_, 0, 0, static_cast<unsigned>(rec->width),
                                     static_cast<unsigned>(rec->height), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel | CWEventMask, &a);
            if (rec->xid == 0) return false;
            ::Window owner = 0;
            if (state.desc.owner != nullptr) {
                // An owner that is no longer known leaves owner at 0, and the window then becomes
                // a plain top-level window rather than a dialog.
                if (WindowState* o = WindowLocked(state.desc.owner); o != nullptr) owner = NativeId(*o);
            }
            DecorateWindow(dpy_, atoms_, rec->xid, state.desc.className, state.desc.title, owner, owner != 0);
            if (state.visible) XMapWindow(dpy_, rec->xid);
            // A round trip, so the window exists for every other client once this returns.
            XSync(dpy_, False);
        }
        state.native = rec.get();
        // The raw pointer stays valid while windows_ grows, because the vector moves the
        // unique_ptr and not the record. It is stored before the move below empties rec.
        if (rec->xid != 0) byXid_[rec->xid] = rec.get();
        windows_.push_back(std::move(rec));
        return true;
    }

    void DestroyWindow(WindowState& state) override {
        X11Window* rec = Rec(state);
        if (rec == nullptr) return;
        // A menu belongs to its window; left open, it would keep the pointer grabbed for a window
        // that no longer exists.
        if (popup_.xid != 0 && popup_.owner == rec->handle) ClosePopup();
        if (!dead_.load() && rec->xid != 0) {
            XDestroyWindow(dpy_, rec->xid);
            Flush();
        }
        // Must happen before the record is freed below. Events for this window may still be
        // queued, and Handle drops those whose id it cannot find.
        if (rec->xid != 0) byXid_.erase(rec->xid);
        state.native = nullptr;
        windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                      [rec](const std::unique_ptr<X11Window>& w) { return w.get() == rec; }),
                       windows_.end());
    }

    void ShowWindow(WindowState& state) override {
        X11Window* rec = Rec(state);
        if (rec == nullptr || dead_.load()) return;
        if (state.visible) {
            XMapRaised(dpy_, rec->xid);
        } else {
            // Unmaps the window and also sends the notice that window managers expect for a
            // withdrawal, so it leaves their lists even if it was minimised.
            XWithdrawWindow(dpy_, rec->xid, screen_);
        }
        Flush();
    }

    void TextChanged(WindowState& state) override {
        X11Window* rec = Rec(state);
        if (rec == nullptr) return;
        rec->scrollLine = 0;  // new content starts at its top, as an edit box does
        rec->scrollX = 0;
        if (state.visible) Draw(*rec);
    }

    void BringToFront(WindowState& state) override {
        X11Window* rec = Rec(state);
        if (rec == nullptr || dead_.load() || !state.visible) return;
        Activate(dpy_, atoms_, rec->xid);
        Flush();
    }

    // Searches the windows of the whole display and not just our own, so it can also raise a
    // window of another process with that class.
    bool BringClassToFront(std::string_view className) override {
        if (dead_.load()) return false;
        ::Window found = FindByClass(FoldClass(className));
        if (found == 0) return false;
        Activate(dpy_, atoms_, found);
        Flush();
        return true;
    }

    void AddTray(TrayState& tray, WindowState& owner) override {
        // Set first, so that every early return below leaves the tray marked as not shown.
        tray.shown = false;
        if (dead_.load()) return;
        std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen_);
        ::Window host = XGetSelectionOwner(dpy_, XInternAtom(dpy_, selection.c_str(), False));
        if (host == 0) return;  // no tray host: nothing to show
        XSetWindowAttributes a{};
        a.background_pixel = WhitePixel(dpy_, screen_);
        a.event_mask = ExposureMask | ButtonPressMask | StructureNotifyMask;
        ::Window icon = XCreateWindow(dpy_, root_, 0, 0, kTrayIconSize, kTrayIconSize, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
        DecorateWindow(dpy_, atoms_, icon, owner.desc.className, owner.desc.title, 0, false);
        // The second value asks the host to map the icon after taking it in. The icon is not
        // mapped here, as it would then show up as a loose window on the root.
        long info[2] = {0, 1};  // protocol version 0, mapped
        XChangeProperty(dpy_, icon, atoms_.xembedInfo, atoms_.xembedInfo, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(info), 2);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = host;
        ev.xclient.message_type = atoms_.trayOpcode;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = CurrentTime;
        ev.xclient.data.l[1] = 0;  // request dock
        // The host needs the id of the icon window to move it into its own.
        ev.xclient.data.l[2] = static_cast<long>(icon);
        XSendEvent(dpy_, host, False, NoEventMask, &ev);
        Flush();
        trayIcon_ = icon;
        traySize_ = kTrayIconSize;
        tray.shown = true;
    }

    void RemoveTray(TrayState& tray) override {
        // Closes a tray menu but leaves an open menu bar popup alone.
        if (popup_.xid != 0 && popup_.kind == PopupKind::Tray) ClosePopup();
        if (trayIcon_ != 0 && !dead_.load()) {
            XDestroyWindow(dpy_, trayIcon_);
            Flush();
        }
        trayIcon_ = 0;
        tray.shown = false;
    }

    unsigned long NativeId(const WindowState& state) const override {
        const auto* rec = static_cast<const X11Window*>(state.native);
        // The result is 0 both before CreateWindow or after DestroyWindow, and for a window made
        // without a display.
        return rec != nullptr ? rec->xid : 0;
    }

    // One turn of the loop: send what is buffered, sleep until there is an event, a wake or the
    // deadline, then handle what came. The lock is held on entry and on return, and released
    // during the sleep so other threads can change windows meanwhile.
    void Wait(std::unique_lock<std::mutex>& lock, uint64_t deadlineNs) override {
        if (!dead_.load()) XFlush(dpy_);
        // Xlib may already hold events that it read from the socket during another call. poll
        // would not see those, so it is skipped when there are some.
        bool pending = !dead_.load() && XPending(dpy_) > 0;
        if (!pending) {
            int ms = WaitTimeoutMs(deadlineNs);
            if (ms != 0) {
                // A descriptor of -1 makes poll ignore that entry, so after a loss the loop still
                // sleeps and wakes through the pipe alone.
                pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {dead_.load() ? -1 : ConnectionNumber(dpy_), POLLIN, 0}};
                lock.unlock();
                ::poll(fds, 2, ms);
                lock.lock();
            }
        }
        // Emptied before the events are handled: a Wake issued during the handling leaves its byte
        // in the pipe and ends the next sleep at once.
        DrainWake();
        ProcessEvents();
    }

    void Wake() override {
        if (wakePipe_[1] < 0) return;
        char byte = 1;
        ssize_t n = ::write(wakePipe_[1], &byte, 1);  // a full pipe already wakes the loop
        (void)n;
    }

    // Runs on a connection of its own, so the backend's connection and windows are not touched
    // while the caller blocks. Empty means that the display could not be opened or broke before an
    // answer.
    std::optional<MsgBoxAnswer> MessageBox(const MessageBoxRequest& request, unsigned long ownerNative) override {
        Display* dpy = OpenX11Display(displayName_);
        if (dpy == nullptr) return std::nullopt;
        MessageBoxWindow box(dpy, request, ownerNative);
        std::optional<MsgBoxAnswer> answer = box.Run();
        // Done while box still exists, since closing talks to the server and a loss then would
        // write to the flag inside box.
        if (!box.Dead()) XCloseDisplay(dpy);
        return answer;
    }

private:
    static X11Window* Rec(WindowState& state) { return static_cast<X11Window*>(state.native); }

    // Every call made outside the loop wakes it, so events Xlib read meanwhile are handled.
    void Flush() {
        XFlush(dpy_);
        Wake();
    }

    void DrainWake() {
        char buf[64];
        // Reads until the pipe is empty, where the non-blocking read fails. 200 pending bytes take
        // four reads (64, 64, 64, 8) and a fifth that ends the loop.
        while (wakePipe_[0] >= 0 && ::read(wakePipe_[0], buf, sizeof buf) > 0) {
        }
    }

    ::Window FindByClass(const std::string& folded) {
        // The window manager's client list when there is one, else the root's children and,
        // for windows inside frames, their children.
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ::Window found = 0;
        // The length of 4096 counts 32-bit units, one for each window id. On a type mismatch or a
        // missing property no items come back and the search goes on below.
        if (XGetWindowProperty(dpy_, root_, atoms_.netClientList, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr && format == 32) {
            // Xlib delivers format 32 as an array of long, 8 bytes each on 64-bit systems, so a
            // 32-bit element type would misread the list.
            auto* list = reinterpret_cast<unsigned long*>(data);
            for (unsigned long i = 0; i < count && found == 0; ++i) {
                if (ClassMatches(dpy_, list[i], folded)) found = list[i];
            }
        }
        if (data != nullptr) XFree(data);
        if (found != 0) return found;
        // Depth 2 covers the root's children and their children, which is where a window sits once
        // a window manager has put a frame around it.
        return SearchTree(root_, folded, 2);
    }

    ::Window SearchTree(::Window parent, const std::string& folded, int depth) {
        ::Window rootRet = 0, parentRet = 0, *children = nullptr;
        unsigned n = 0;
        // Fails for a window that vanished since it was listed; OnXError logs that and the search
        // goes on with the next one.
        if (XQueryTree(dpy_, parent, &rootRet, &parentRet, &children, &n) == 0) return 0;
        ::Window found = 0;
        for (unsigned i = 0; i < n && found == 0; ++i) {
            if (ClassMatches(dpy_, children[i], folded)) found = children[i];
        }
        // Entered after all children were compared, so a match nearer the root wins. With depth 1
        // the condition fails and the descent ends.
        for (unsigned i = 0; i < n && found == 0 && depth > 1; ++i) found = SearchTree(children[i], folded, depth - 1);
        if (children != nullptr) XFree(children);
        return found;
    }

    // Gives 0 for a window without menus, which both starts the text at the top and makes the
    // click test b.y < bar fail.
    int MenuBarHeight(const X11Window& rec) const {
        return rec.state->desc.menuBar.empty() ? 0 : kMenuBarHeight;
    }

    // Repaints the whole window from its state, so it can be called at any time. It also refreshes
    // two things others depend on: the title spans for clicks and the clamped scrollLine.
    void Draw(X11Window& rec) {
        if (dead_.load() || rec.xid == 0) return;
        const WindowDesc& desc = rec.state->desc;
        cairo_surface_t* s = cairo_xlib_surface_create(dpy_, rec.xid, DefaultVisual(dpy_, screen_), rec.width, rec.height);
        cairo_t* cr = cairo_create(s);
        SetColor(cr, 0xFFFFFF);
        cairo_paint(cr);

        int bar = MenuBarHeight(rec);
        if (bar != 0) {
            SetColor(cr, 0xE8E8E8);
            cairo_rectangle(cr, 0, 0, rec.width, bar);
            cairo_fill(cr);
            SetColor(cr, 0xB0B0B0);
            cairo_rectangle(cr, 0, bar - 1, rec.width, 1);
            cairo_fill(cr);
            cairo_select_font_face(cr, kUiFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
            cairo_set_font_size(cr, kMenuFontPx);
            cairo_font_extents_t fe;
            cairo_font_extents(cr, &fe);
            rec.titles.clear();
            int x = 4;
            SetColor(cr, 0x000000);
            for (const Menu& menu : desc.menuBar) {
                // 8 pixels of space on each side of the text. A title 30 wide takes 46 pixels, so
                // the first spans 4 to 49 and the next begins at 50.
                int w = static_cast<int>(TextWidth(cr, menu.title)) + 16;
                rec.titles.push_back(TitleRect{x, w});
                // Gives the baseline that centres the font's height in the bar: with ascent 12 and
                // descent 3 it is (24 + 12 - 3) / 2 = 16.5, so the text runs from 4.5 to 19.5.
                cairo_move_to(cr, x + 8, (bar + fe.ascent - fe.descent) / 2);
                cairo_show_text(cr, menu.title.c_str());
                x += w;
            }
        }

        // Limits drawing to the area below the menu bar, so that text cannot paint over the
        // titles.
        cairo_rectangle(cr, 0, bar, rec.width, rec.height - bar);
        cairo_clip(cr);
        cairo_select_font_face(cr, desc.fontFamily.c_str(), CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, desc.fontPixelHeight);
        cairo_font_extents_t fe;
        cairo_font_extents(cr, &fe);
        // Keeps lines from landing on top of each other when a font reports no height.
        double lineHeight = std::max(1.0, fe.height);
        std::vector<std::string> lines = SplitLines(rec.state->text);
        // The wheel handler does not know the number of lines, so the upper limit is applied here:
        // with 10 lines, 9 scrolled by 3 gives 12 and comes back to 9. The last line can thus move
        // to the top, but not out of view.
        rec.scrollLine = std::clamp(rec.scrollLine, 0, std::max(0, static_cast<int>(lines.size()) - 1));
        SetColor(cr, 0x000000);
        double y = bar + 2 + fe.ascent;
        // y is the baseline, so y minus the ascent is the top of the line. Drawing stops at the
        // first line that begins below the window.
        for (size_t i = static_cast<size_t>(rec.scrollLine); i < lines.size() && y - fe.ascent < rec.height; ++i) {
            cairo_move_to(cr, 4 - rec.scrollX, y);
            cairo_show_text(cr, lines[i].c_str());
            y += lineHeight;
        }
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        XFlush(dpy_);
    }

    void DrawTrayIcon() {
        if (dead_.load() || trayIcon_ == 0) return;
        cairo_surface_t* s =
            cairo_xlib_surface_create(dpy_, trayIcon_, DefaultVisual(dpy_, screen_), traySize_, traySize_);
        cairo_t* cr = cairo_create(s);
        SetColor(cr, 0xFFFFFF);
        cairo_paint(cr);
        DrawIconGlyph(cr, 1, 1, traySize_ - 2, 0x2F6FD0, "V");
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        XFlush(dpy_);
    }

    // --- popup menus (menu bar and tray) ------------------------------------------------------

    void OpenPopup(PopupKind kind, WindowHandle owner, const std::vector<MenuItem>& items, int rootX, int rootY) {
        // One popup exists at a time, so an open one is closed with its grab before popup_ is
        // filled anew.
        ClosePopup();
        if (dead_.load() || items.empty()) return;
        Measure m(kUiFont, kMenuFontPx);
        int width = 120, height = 2;
        for (const MenuItem& item : items) {
            // An id of 0 marks a separator, which has no text to measure. The 40 extra pixels are
            // 20 on each side, matching the x of 20 in DrawPopup.
            if (item.id != 0) width = std::max(width, static_cast<int>(TextWidth(m.cr, item.text)) + 40);
            // Starts from 2 for the border at top and bottom. Item, separator, item gives 2 + 22 +
            // 8 + 22 = 54.
            height += item.id == 0 ? kSeparatorHeight : kItemHeight;
        }
        int screenW = DisplayWidth(dpy_, screen_), screenH = DisplayHeight(dpy_, screen_);
        // Moves the menu back so that it ends at the screen edge: a width of 120 asked for at 1900
        // on a 1920 wide screen starts at 1800. A menu larger than the screen starts at 0.
        rootX = std::clamp(rootX, 0, std::max(0, screenW - width));
        rootY = std::clamp(rootY, 0, std::max(0, screenH - height));
        XSetWindowAttributes a{};
        // Keeps the window manager from framing or moving the menu, and lets the server map it at
        // once.
        a.override_redirect = True;
        a.background_pixel = WhitePixel(dpy_, screen_);
        a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
        popup_.xid = XCreateWindow(dpy_, root_, rootX, rootY, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        XChangeProperty(dpy_, popup_.xid, atoms_.netWmWindowType, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&atoms_.netWmWindowTypePopupMenu), 1);
        popup_.kind = kind;
        popup_.owner = owner;
        popup_.items = items;
        popup_.width = width;
        popup_.height = height;
        popup_.hover = -1;
        XMapRaised(dpy_, popup_.xid);
        // The server refuses a pointer grab on a window that is not viewable, so the mapping is
        // pushed through first.
        XSync(dpy_, False);
        // All pointer events go to the menu until it closes; a press outside closes it.
        XGrabPointer(dpy_, popup_.xid, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                     GrabModeAsync, 0, 0, CurrentTime);
        Flush();
    }

    // Can be called when nothing is open. popup_ is reset even after a loss, so no stale id or
    // owner remains.
    void ClosePopup() {
        if (popup_.xid == 0) return;
        if (!dead_.load()) {
            XUngrabPointer(dpy_, CurrentTime);
            XDestroyWindow(dpy_, popup_.xid);
            XFlush(dpy_);
        }
        popup_ = Popup{};
    }

    // Walks the items with the same heights as DrawPopup, starting at 1 below the border. For
    // item, separator, item the rows are 1 to 22, 23 to 30 and 31 to 52: y = 25 gives -1 and y =
    // 31 gives index 2.
    int PopupItemAt(int x, int y) const {
        if (x < 0 || x >= popup_.width) return -1;
        int top = 1;
        for (size_t i = 0; i < popup_.items.size(); ++i) {
            int h = popup_.items[i].id == 0 ? kSeparatorHeight : kItemHeight;
            if (y >= top && y < top + h) return popup_.items[i].id == 0 ? -1 : static_cast<int>(i);
            top += h;
        }
        return -1;
    }

    void DrawPopup() {
        if (dead_.load() || popup_.xid == 0) return;
        cairo_surface_t* s =
            cairo_xlib_surface_create(dpy_, popup_.xid, DefaultVisual(dpy_, screen_), popup_.width, popup_.height);
        cairo_t* cr = cairo_create(s);
        SetColor(cr, 0xFAFAFA);
        cairo_paint(cr);
        SetColor(cr, 0x909090);
        cairo_set_line_width(cr, 1);
        // The half pixel puts the one-pixel border onto whole pixels along the edge.
        cairo_rectangle(cr, 0.5, 0.5, popup_.width - 1, popup_.height - 1);
        cairo_stroke(cr);
        cairo_select_font_face(cr, kUiFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, kMenuFontPx);
        cairo_font_extents_t fe;
        cairo_font_extents(cr, &fe);
        int top = 1;
        for (size_t i = 0; i < popup_.items.size(); ++i) {
            const MenuItem& item = popup_.items[i];
            if (item.id == 0) {
                SetColor(cr, 0xC8C8C8);
                cairo_rectangle(cr, 6, top + kSeparatorHeight / 2, popup_.width - 12, 1);
                cairo_fill(cr);
                top += kSeparatorHeight;
                continue;
            }
            bool hover = static_cast<int>(i) == popup_.hover;
            if (hover) {
                SetColor(cr, 0x2F6FD0);
                cairo_rectangle(cr, 1, top, popup_.width - 2, kItemHeight);
                cairo_fill(cr);
            }
            SetColor(cr, hover ? 0xFFFFFF : 0x000000);
            cairo_move_to(cr, 20, top + (kItemHeight + fe.ascent - fe.descent) / 2);
            cairo_show_text(cr, item.text.c_str());
            top += kItemHeight;
        }
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        XFlush(dpy_);
    }

    void ChoosePopupItem(int index) {
        // Copied because ClosePopup clears popup_, and the kind, owner and item are still needed
        // afterwards. The index must come from PopupItemAt and not be -1.
        Popup chosen = popup_;
        ClosePopup();
        RTS_UI32 id = chosen.items[static_cast<size_t>(index)].id;
        if (chosen.kind == PopupKind::MenuBar) {
            // The window may have gone since the menu opened, so it is looked up again before a
            // command is queued for it.
            if (WindowLocked(chosen.owner) != nullptr) PushMessageLocked(Message{MessageKind::Command, chosen.owner, id, 0});
        } else if (TrayState* tray = TrayLocked(); tray != nullptr) {
            PushMessageLocked(Message{MessageKind::TrayCommand, tray->window, id, 0});
        }
    }

    // Gives the screen area that panels leave free, as the window manager reports it. The whole
    // screen is filled in first and stands when the property is missing or too short.
    void WorkArea(int* x, int* y, int* w, int* h) {
        *x = 0;
        *y = 0;
        *w = DisplayWidth(dpy_, screen_);
        *h = DisplayHeight(dpy_, screen_);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, root_, atoms_.netWorkArea, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data != nullptr && format == 32 && count >= 4) {
            // The property has four values for each desktop, and the four read here are those of
            // the first one. They come as long, as with every property of format 32.
            auto* v = reinterpret_cast<long*>(data);
            *x = static_cast<int>(v[0]);
            *y = static_cast<int>(v[1]);
            *w = static_cast<int>(v[2]);
            *h = static_cast<int>(v[3]);
        }
        if (data != nullptr) XFree(data);
    }

    // --- events -------------------------------------------------------------------------------

    void ProcessEvents() {
        // XPending also reads what has arrived on the socket, so the loop goes on until both the
        // queue and the socket are empty.
        while (!dead_.load() && XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (dead_.load()) break;
            Handle(ev);
        }
        // Later turns of the loop come through here again, so the flag limits the message to one.
        if (dead_.load() && !reportedDead_) {
            reportedDead_ = true;
            DebugOutWrite("X11: the display is gone; windows are no longer shown\n");
        }
    }

    // Sorts an event by its window: popup, tray icon, then our windows. The first two are not in
    // byXid_, so they are tested on their own. Events for windows already destroyed match nothing
    // and are dropped.
    void Handle(XEvent& ev) {
        ::Window xid = ev.xany.window;
        if (popup_.xid != 0 && xid == popup_.xid) {
            HandlePopup(ev);
            return;
        }
        if (trayIcon_ != 0 && xid == trayIcon_) {
            if (ev.type == Expose && ev.xexpose.count == 0) DrawTrayIcon();
            if (ev.type == ConfigureNotify) {
                // The tray host decides the size. The shorter side keeps the round icon inside (24
                // by 30 gives 24), and 8 is the smallest size drawn.
                traySize_ = std::max(8, std::min(ev.xconfigure.width, ev.xconfigure.height));
                DrawTrayIcon();
            }
            if (ev.type == ButtonPress && ev.xbutton.button == Button1) OpenTrayMenu();
            return;
        }
        auto it = byXid_.find(xid);
        if (it == byXid_.end()) return;
        X11Window& rec = *it->second;
        switch (ev.type) {
        case Expose:
            if (ev.xexpose.count == 0) Draw(rec);
            break;
        case ConfigureNotify:
            // ConfigureNotify also reports mere moves, which need no repaint.
            if (ev.xconfigure.width != rec.width || ev.xconfigure.height != rec.height) {
                rec.width = ev.xconfigure.width;
                rec.height = ev.xconfigure.height;
                Draw(rec);
            }
            break;
        case ClientMessage:
            if (ev.xclient.message_type == atoms_.wmProtocols &&
                static_cast<Atom>(ev.xclient.data.l[0]) == atoms_.wmDeleteWindow) {
                // The window is not destroyed here; the request is queued and the program decides.
                PushMessageLocked(Message{MessageKind::Close, rec.handle, 0, 0});
            }
            break;
        case ButtonPress:
            HandleWindowButton(rec, ev.xbutton);
            break;
        default:
            break;
        }
    }

    // A left click in the bar opens the menu under it; wheel buttons scroll the text; other clicks
    // do nothing.
    void HandleWindowButton(X11Window& rec, const XButtonEvent& b) {
        int bar = MenuBarHeight(rec);
        if (b.button == Button1 && b.y < bar) {
            // The titles date from the last Draw and the menus from the current description, so
            // the index is held within both.
            for (size_t i = 0; i < rec.titles.size() && i < rec.state->desc.menuBar.size(); ++i) {
                const TitleRect& t = rec.titles[i];
                if (b.x >= t.x && b.x < t.x + t.width) {
                    int rx = 0, ry = 0;
                    ::Window child = 0;
                    // The popup is a child of the root window, so the title's left edge and the
                    // bottom of the bar are turned into root coordinates. The menu then hangs
                    // directly below its title.
                    XTranslateCoordinates(dpy_, rec.xid, root_, t.x, bar, &rx, &ry, &child);
                    OpenPopup(PopupKind::MenuBar, rec.handle, rec.state->desc.menuBar[i].items, rx, ry);
                    return;
                }
            }
            return;
        }
        // Wheel: 4/5 scroll lines, 6/7 (or shifted 4/5) scroll sideways.
        bool sideways = b.button == 6 || b.button == 7 || (b.state & ShiftMask) != 0;
        bool back = b.button == Button4 || b.button == 6;
        if (b.button < Button4 || b.button > 7) return;
        if (sideways) {
            // Moves by 40 pixels a step and stops at 0 on the left.
            rec.scrollX = std::max(0, rec.scrollX + (back ? -40 : 40));
        } else {
            // Three lines a step. The lower bound is applied here, the upper one in the Draw that
            // follows.
            rec.scrollLine = std::max(0, rec.scrollLine + (back ? -3 : 3));
        }
        Draw(rec);
    }

    void OpenTrayMenu() {
        TrayState* tray = TrayLocked();
        if (tray == nullptr) return;
        int x, y, w, h;
        WorkArea(&x, &y, &w, &h);
        // Aims near the bottom right corner of the work area, not at the icon: with an area of
        // 1920 by 1040 at 0, 0 that is 1720, 940. OpenPopup shifts it when the menu would not fit
        // on the screen.
        OpenPopup(PopupKind::Tray, tray->window, tray->menu, x + w - 200, y + h - 100);
    }

    void HandlePopup(XEvent& ev) {
        switch (ev.type) {
        case Expose:
            if (ev.xexpose.count == 0) DrawPopup();
            break;
        case MotionNotify: {
            int hover = PopupItemAt(ev.xmotion.x, ev.xmotion.y);
            // Motion events come in large numbers, so the menu is repainted just when the
            // highlighted item changes.
            if (hover != popup_.hover) {
                popup_.hover = hover;
                DrawPopup();
            }
            break;
        }
        case ButtonPress:
            // While the pointer is grabbed, positions are relative to the popup, so a press
            // elsewhere shows as a negative value or one beyond its size.
            if (ev.xbutton.x < 0 || ev.xbutton.y < 0 || ev.xbutton.x >= popup_.width ||
                ev.xbutton.y >= popup_.height) {
                ClosePopup();
            }
            break;
        case ButtonRelease: {
            // Choosing on release allows both a second click and press, drag, let go. The release
            // of the click that opened a menu bar popup lies above the menu, gives -1 and leaves
            // it open.
            int index = PopupItemAt(ev.xbutton.x, ev.xbutton.y);
            if (index >= 0) ChoosePopupItem(index);
            break;
        }
        default:
            break;
        }
    }

    Display* dpy_;
    // Kept so that MessageBox can open its own connection to the same display.
    std::string displayName_;
    int screen_ = 0;
    ::Window root_ = 0;
    Atoms atoms_{};
    // Set by OnXIoExit and not cleared again, so a lost display stays lost for the life of the
    // backend.
    std::atomic<bool> dead_{false};
    bool reportedDead_ = false;
    int wakePipe_[2] = {-1, -1};
    // Owns the records; byXid_ and each state's native field just point to them.
    std::vector<std::unique_ptr<X11Window>> windows_;
    std::map<::Window, X11Window*> byXid_;
    Popup popup_;
    ::Window trayIcon_ = 0;
    int traySize_ = kTrayIconSize;
};

}  // namespace

namespace {

// Displays that answered the first byte of the connection set-up and then did not finish it in
// time, once for every thread still waiting inside Xlib for one of them: not asked again while
// such a thread waits, as every try would leave one more. A server that was only slow comes back
// to that thread, and is asked again from then on.
std::mutex s_hungLock;
// A multiset, because several threads can wait for the same display at once, each with an entry of
// its own.
std::multiset<std::string> s_hung;

bool KnownHung(const std::string& name) {
    std::lock_guard<std::mutex> guard(s_hungLock);
    return s_hung.count(name) != 0;
}

void MarkHung(const std::string& name) {
    std::lock_guard<std::mutex> guard(s_hungLock);
    s_hung.insert(name);
}

void UnmarkHung(const std::string& name) {
    std::lock_guard<std::mutex> guard(s_hungLock);
    // Erases through the iterator to remove a single entry. Erasing by name would drop them all,
    // and the display would be asked again while other threads still wait for it.
    if (auto it = s_hung.find(name); it != s_hung.end()) s_hung.erase(it);
}

// What the thread that opens a display hands over. The caller waits for it up to a time-out and
// then gives it up; the thread, should it ever return from Xlib, ends what it made itself.
struct OpenAttempt {
    std::mutex lock;
    std::condition_variable done;
    // finished and abandoned are each set under the lock after a look at the other, so just one of
    // them becomes true. That decides who owns the display: the caller when finished, the thread
    // when abandoned.
    bool finished = false;
    bool abandoned = false;
    Display* dpy = nullptr;
    std::atomic<bool> lost{false};
};

// Where the exit handler of a display points once its attempt is over.
std::atomic<bool> s_lostAfterHandOver{false};

// XOpenDisplay and a first round trip, which Xlib makes without a time-out: on a thread of its
// own, waited for up to timeoutMs. A server that answers the probe (one byte, or the whole
// set-up) and then hangs would otherwise hold the caller for good, at the runtime's start before
// anything else. *pHung: the time ran out; the display stays marked as hung until the thread
// comes back from Xlib.
Display* OpenWithin(const std::string& name, int timeoutMs, bool* pHung) {
    *pHung = false;
    // Shared by both sides, since the caller may leave long before the thread does; the last one
    // out frees it.
    auto attempt = std::make_shared<OpenAttempt>();
    try {
        // Captures the name by value for the same reason. The thread is detached because joining
        // it would bring back the endless wait.
        std::thread([attempt, name] {
            t_opening = true;
            // With a null pointer Xlib takes the name from the DISPLAY environment variable.
            Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
            if (dpy != nullptr) {
                // A server that closes meanwhile must not end the process (Xlib's default).
                XSetIOErrorExitHandler(dpy, OnXIoExit, &attempt->lost);
                XSync(dpy, False);
            }
            std::unique_lock<std::mutex> guard(attempt->lock);
            if (attempt->abandoned) {
                // The caller is gone and nobody else needs the lock, so it is not held while
                // XCloseDisplay talks to the server.
                guard.unlock();
                if (dpy != nullptr && !attempt->lost.load()) XCloseDisplay(dpy);
                // Marked by the caller under the attempt's lock, so never after this.
                UnmarkHung(name);
                DebugOutWrite("X11: the display \"" + name +
                              "\" came back from a connection set-up given up on; it is asked again\n");
                return;
            }
            attempt->dpy = dpy;
            attempt->finished = true;
            attempt->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // *pHung stays false here, so OpenX11Display counts this as a failed try and may try
        // again.
        DebugOutWrite("X11: no thread to open the display \"" + name + "\" on\n");
        return nullptr;
    }
    std::unique_lock<std::mutex> guard(attempt->lock);
    // Tests finished again under the lock when the time is up, so a display handed over at the
    // last moment is still taken instead of leaked.
    if (!attempt->done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return attempt->finished; })) {
        attempt->abandoned = true;
        MarkHung(name);
        *pHung = true;
        return nullptr;
    }
    Display* dpy = attempt->dpy;
    if (dpy == nullptr) return nullptr;
    if (attempt->lost.load()) return nullptr;  // lost in the round trip: Xlib must not be called on it again
    // The flag used so far dies with the attempt. The static one outlives it, so a loss before the
    // caller sets its own handler does not write to freed memory.
    XSetIOErrorExitHandler(dpy, OnXIoExit, &s_lostAfterHandOver);  // the caller sets its own
    return dpy;
}

}  // namespace

// Returns a new connection that the caller owns and must close, or null. It can block for many
// seconds, as each try may use the full time limit twice.
Display* OpenX11Display(const std::string& display) {
    // A static local is initialised once even when several threads arrive together, so
    // XInitThreads runs ahead of the other Xlib calls made through here.
    static bool once = [] {
        XInitThreads();
        XSetErrorHandler(OnXError);
        XSetIOErrorHandler(OnXIoError);
        return true;
    }();
    (void)once;
    // A busy or just-started server can refuse a connection for a moment, and is asked again a
    // few times; one that stayed silent for the whole answer time is left out at once.
    const std::string name = EffectiveDisplay(display);
    if (KnownHung(name)) {
        DebugOutWrite("X11: the display \"" + name +
                      "\" has not finished an earlier connection set-up; it is not asked again until it does\n");
        return nullptr;
    }
    Display* dpy = nullptr;
    for (int attempt = 0; attempt < kDisplayTries && dpy == nullptr; ++attempt) {
        // No pause before the first try; 250 ms before the second and the third.
        if (attempt > 0) usleep(kDisplayRetryPauseMs * 1000);
        std::string why;
        int probe = -1;
        bool silent = false;
        if (!DisplayAnswers(name, kDisplayAnswerTimeoutMs, &why, &probe, &silent)) {
            DebugOutWrite("X11: try " + std::to_string(attempt + 1) + " of " + std::to_string(kDisplayTries) +
                          ": the display \"" + name + "\" " + why + "\n");
            if (silent) break;
            continue;
        }
        // The probe's connection is left only once Xlib's is made: were it the server's last
        // client, a server that starts over when that one leaves would refuse Xlib's meanwhile,
        // at every try.
        bool hung = false;
        dpy = OpenWithin(name, kDisplayAnswerTimeoutMs, &hung);
        // Closed whether Xlib's connection was made or not, so that no try leaves a descriptor
        // behind.
        if (probe >= 0) ::close(probe);
        if (hung) {
            DebugOutWrite("X11: the display \"" + name + "\" began the connection set-up and did not finish it within " +
                          std::to_string(kDisplayAnswerTimeoutMs) + " ms; it is not asked again until it does\n");
            break;
        }
    }
    return dpy;
}

// A null result means that there is no usable display. Otherwise the backend takes over the
// connection and closes it in its destructor, unless it was lost before.
std::unique_ptr<UiBackend> MakeX11Backend(const std::string& display) {
    Display* dpy = OpenX11Display(display);
    if (dpy == nullptr) {
        DebugOutWrite("X11: cannot open display \"" + EffectiveDisplay(display) + "\"; no windows are shown\n");
        return nullptr;
    }
    return std::make_unique<X11Backend>(dpy, display);
}

}  // namespace pal::ui::detail

#endif  // VELMORA_HAVE_X11
