#include "X11DialogHost.h"

#include "DialogLayout.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <sstream>

namespace tweak {

struct X11DialogHost::Impl {
    Display* display = nullptr;
    Atom deleteWindow = 0;
};

namespace {

constexpr int kFontPixels = 12;

struct DialogWindow {
    Window id = 0;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    DialogLayout layout;
};

DialogWindow MakeWindow(X11DialogHost::Impl& x, const std::string& caption, const DialogLayout& layout) {
    DialogWindow w;
    w.layout = layout;
    const int width = layout.width;
    const int height = layout.height;
    Display* d = x.display;
    const int screen = DefaultScreen(d);
    w.id = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 1, BlackPixel(d, screen), WhitePixel(d, screen));
    XStoreName(d, w.id, caption.c_str());
    XSetWMProtocols(d, w.id, &x.deleteWindow, 1);
    XSelectInput(d, w.id, ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask);
    w.surface = cairo_xlib_surface_create(d, w.id, DefaultVisual(d, screen), width, height);
    w.cr = cairo_create(w.surface);
    XMapWindow(d, w.id);
    XFlush(d);
    return w;
}

void DestroyWindow(X11DialogHost::Impl& x, DialogWindow& w) {
    cairo_destroy(w.cr);
    cairo_surface_destroy(w.surface);
    XDestroyWindow(x.display, w.id);
    XFlush(x.display);
}

void Text(cairo_t* cr, double x, double y, const std::string& text) {
    // Line breaks of the summaries ("\n\r", "\r\n") start new lines.
    std::string line;
    double row = y;
    auto flush = [&] {
        cairo_move_to(cr, x, row);
        cairo_show_text(cr, line.c_str());
        line.clear();
        row += kFontPixels + 4;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        if (text[i] == '\n') flush();
        else line += text[i];
    }
    flush();
}

void Paint(DialogWindow& w, const DialogState& dialog) {
    cairo_t* cr = w.cr;
    cairo_set_source_rgb(cr, 0.92, 0.92, 0.92);
    cairo_paint(cr);
    cairo_select_font_face(cr, dialog.Layout().font.c_str(), CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, kFontPixels);
    for (size_t i = 0; i < dialog.Controls().size(); ++i) {
        const ControlState& c = dialog.Controls()[i];
        const ControlRect& r = w.layout.controls[i];
        if (!c.visible) continue;
        const double grey = c.enabled ? 0.0 : 0.55;
        cairo_set_line_width(cr, 1);
        switch (c.control.kind) {
        case ControlKind::Button:
        case ControlKind::Edit:
        case ControlKind::List:
        case ControlKind::Combo:
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1);
            cairo_fill_preserve(cr);
            cairo_set_source_rgb(cr, grey, grey, grey);
            cairo_stroke(cr);
            break;
        case ControlKind::CheckBox:
            cairo_set_source_rgb(cr, grey, grey, grey);
            cairo_rectangle(cr, r.x + 0.5, r.y + 4.5, 14, 14);
            cairo_stroke(cr);
            if (c.checked) {
                cairo_rectangle(cr, r.x + 4, r.y + 8, 7, 7);
                cairo_fill(cr);
            }
            break;
        default:
            break;
        }
        cairo_set_source_rgb(cr, grey, grey, grey);
        std::string text = c.control.id == -1 ? c.control.text : dialog.ItemText(c.control.id);
        if (c.control.kind == ControlKind::List && c.selection >= 0) text = c.items[static_cast<size_t>(c.selection)];
        const double indent = c.control.kind == ControlKind::CheckBox ? 20 : 4;
        Text(cr, r.x + indent, r.y + kFontPixels + 4, text);
    }
    cairo_surface_flush(w.surface);
    XFlush(cairo_xlib_surface_get_display(w.surface));
}

int HitTest(const DialogWindow& w, const DialogState& dialog, int x, int y) {
    for (size_t i = 0; i < w.layout.controls.size(); ++i) {
        const ControlRect& r = w.layout.controls[i];
        if (r.id != -1 && dialog.Controls()[i].visible && x >= r.x && x < r.x + r.width && y >= r.y &&
            y < r.y + r.height) {
            return r.id;
        }
    }
    return -1;
}

}  // namespace

std::unique_ptr<X11DialogHost> X11DialogHost::Open(const std::string& display) {
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (impl->display == nullptr) return nullptr;
    impl->deleteWindow = XInternAtom(impl->display, "WM_DELETE_WINDOW", False);
    return std::unique_ptr<X11DialogHost>(new X11DialogHost(std::move(impl)));
}

X11DialogHost::X11DialogHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11DialogHost::~X11DialogHost() {
    if (impl_ && impl_->display != nullptr) XCloseDisplay(impl_->display);
}

int X11DialogHost::Run(int resource, DialogProc& proc) {
    const DialogTemplate* layout = FindTemplate(resource);
    if (layout == nullptr) return -1;
    DialogState dialog(*layout, proc, *this);
    dialog.Init();
    DialogWindow w = MakeWindow(*impl_, dialog.Caption(), LayoutDialog(*layout));
    int focus = -1;
    while (!dialog.Ended()) {
        XEvent e;
        XNextEvent(impl_->display, &e);
        if (e.xany.window != w.id) continue;  // a parent waits until its child has closed
        switch (e.type) {
        case Expose:
            if (e.xexpose.count == 0) Paint(w, dialog);
            break;
        case ButtonPress: {
            const int id = HitTest(w, dialog, e.xbutton.x, e.xbutton.y);
            const ControlState* c = dialog.Control(id);
            if (c == nullptr) break;
            if (c->control.kind == ControlKind::Edit) {
                focus = id;
            } else if (c->control.kind == ControlKind::List || c->control.kind == ControlKind::Combo) {
                if (!c->items.empty()) dialog.Select(id, (c->selection + 1) % static_cast<int>(c->items.size()));
            } else if (c->control.kind == ControlKind::Button || c->control.kind == ControlKind::CheckBox) {
                dialog.Click(id);
            }
            if (!dialog.Ended()) {
                XStoreName(impl_->display, w.id, dialog.Caption().c_str());
                Paint(w, dialog);
            }
            break;
        }
        case KeyPress: {
            if (focus < 0) break;
            char buffer[8] = {};
            KeySym key = 0;
            const int n = XLookupString(&e.xkey, buffer, sizeof buffer - 1, &key, nullptr);
            std::string text = dialog.ItemText(focus);
            if (key == XK_BackSpace) {
                if (!text.empty()) text.pop_back();
            } else if (n == 1 && buffer[0] >= ' ' && buffer[0] < 0x7F) {
                text += buffer[0];
            } else {
                break;
            }
            dialog.Type(focus, text);
            if (!dialog.Ended()) Paint(w, dialog);
            break;
        }
        case ClientMessage:
            if (static_cast<Atom>(e.xclient.data.l[0]) == impl_->deleteWindow) {
                dialog.Click(kIdClose);
                if (!dialog.Ended()) dialog.EndDialog(0);
            }
            break;
        default:
            break;
        }
    }
    DestroyWindow(*impl_, w);
    return dialog.Result();
}

int X11DialogHost::MessageBox(std::string_view text, std::string_view caption, unsigned) {
    // A window with the text and an OK button; any click on it or closing it answers OK.
    DialogTemplate t{0, std::string(caption), 160, 60, "DejaVu Sans", 8, 0, {{-1, ControlKind::Static, std::string(text)},
                                                                           {kIdOk, ControlKind::Button, "OK"}}};
    struct Ok final : DialogProc {
        bool OnInit(IDialog&) override { return true; }
        bool OnCommand(IDialog& d, int, int) override {
            d.EndDialog(kIdAnswerOk);
            return true;
        }
    } proc;
    DialogState dialog(t, proc, *this);
    DialogWindow w = MakeWindow(*impl_, t.caption, LayoutDialog(t));
    while (!dialog.Ended()) {
        XEvent e;
        XNextEvent(impl_->display, &e);
        if (e.xany.window != w.id) continue;
        if (e.type == Expose && e.xexpose.count == 0) Paint(w, dialog);
        if (e.type == ButtonPress || e.type == ClientMessage) dialog.EndDialog(kIdAnswerOk);
    }
    DestroyWindow(*impl_, w);
    return kIdAnswerOk;
}

}  // namespace tweak
