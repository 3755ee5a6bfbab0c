/*
 * Shows dialog templates as X11 windows painted with cairo and runs them modally. RunTemplate is
 * the core: it creates a DialogState and a window, then turns exposes, clicks, keys and the window
 * manager's close request into calls on that state until the dialog has ended. A nested dialog is
 * a nested call of RunTemplate, so the lists of open windows and running dialogs behave as stacks.
 * Workers signal through WakeForWorker and a pipe, and the event loop then runs their calls on its
 * own thread. MessageBox and AskSaveName build small templates and take the same path.
 */
#include "X11DialogHost.h"

#include "DialogLayout.h"

#include <X11/Xatom.h>
#include <X11/cursorfont.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

namespace tweak {

// State shared by the nested event loops of one display connection. The entries of running point
// at objects on the stack of RunTemplate, so each must be removed before that call returns. There
// is no destructor: whoever drops an Impl has to close the display and the pipe.
struct X11DialogHost::Impl {
    Display* display = nullptr;
    Atom deleteWindow = 0;
    std::vector<Window> open;  // the dialogs on screen, the innermost last
    Cursor wait = 0;
    bool waiting = false;
    // Workers wake the event loop through this pipe; every loop then runs the calls of every
    // open dialog's worker and repaints that dialog.
    int wakeRead = -1;
    int wakeWrite = -1;
    std::vector<std::pair<DialogState*, std::function<void()>>> running;  // {dialog, repaint}

    void RunWorkerCalls() {
        char drain[64];
        // The read end does not block, so the loop stops when the pipe is empty, and several
        // wake-ups collapse into one pass. Draining comes before the calls, so a byte written
        // while they run causes another pass.
        while (::read(wakeRead, drain, sizeof drain) > 0) {
        }
        const auto dialogs = running;  // a call may open a nested dialog
        for (const auto& [dialog, repaint] : dialogs) {
            DialogWorker* worker = dialog->Worker();
            // The order matters: RunCalls must have run before Ended() is asked, because a call
            // may end its dialog, which then needs no repaint.
            if (worker != nullptr && worker->Active() && worker->RunCalls() > 0 && !dialog->Ended()) repaint();
        }
    }
};

namespace {

constexpr int kFontPixels = 12;

// Plain handles without a destructor: a copy shares them, and DestroyWindow must release them
// exactly once.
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
    // With this protocol set, the window manager sends a ClientMessage on close, which RunTemplate
    // handles, instead of cutting the display connection.
    XSetWMProtocols(d, w.id, &x.deleteWindow, 1);
    // Events are selected before the window is mapped, so that the first Expose, which triggers
    // the first painting, is not missed.
    XSelectInput(d, w.id, ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask);
    w.surface = cairo_xlib_surface_create(d, w.id, DefaultVisual(d, screen), width, height);
    w.cr = cairo_create(w.surface);
    XMapWindow(d, w.id);
    XFlush(d);
    return w;
}

void DestroyWindow(X11DialogHost::Impl& x, DialogWindow& w) {
    // Context and surface go before the window, since they draw on it.
    cairo_destroy(w.cr);
    cairo_surface_destroy(w.surface);
    XDestroyWindow(x.display, w.id);
    XFlush(x.display);
}

// Draws text with y as the baseline of the first line and 12 + 4 = 16 pixels from line to line.
// Dropping '\r' and breaking at '\n' makes both orders a single break: "a\n\rb" puts a at y and b
// at y + 16.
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
        // Controls and rectangles are paired by index, so the layout must keep the order of the
        // dialog's controls.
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
            // The half-pixel offset puts a line of width 1 on pixel centres; on whole coordinates
            // cairo would smear it over two pixels.
            cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1);
            // Preserving the path lets the stroke below outline the same rectangle.
            cairo_fill_preserve(cr);
            cairo_set_source_rgb(cr, grey, grey, grey);
            cairo_stroke(cr);
            break;
        case ControlKind::UpDown:
            cairo_set_source_rgb(cr, grey, grey, grey);
            cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, 24, r.height - 1);
            // The dividing line lies at half height, where RunTemplate also separates a click up
            // from a click down.
            cairo_move_to(cr, r.x + 0.5, r.y + r.height / 2.0);
            cairo_line_to(cr, r.x + 24.5, r.y + r.height / 2.0);
            cairo_stroke(cr);
            Text(cr, r.x + 8, r.y + kFontPixels - 2, "+");
            Text(cr, r.x + 9, r.y + r.height - 2, "-");
            break;
        case ControlKind::Progress: {
            cairo_set_source_rgb(cr, grey, grey, grey);
            cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1);
            cairo_stroke(cr);
            const double span = static_cast<double>(c.high - c.low);
            // The filled share is limited to 0..1, and an empty range shows an empty bar instead
            // of dividing by zero. With a range of 0 to 200 and position 50 the share is 0.25, so
            // a control 104 wide gets (104 - 4) * 0.25 = 25 pixels.
            const double done = span > 0 ? std::clamp((c.position - c.low) / span, 0.0, 1.0) : 0.0;
            cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
            cairo_rectangle(cr, r.x + 2, r.y + 2, (r.width - 4) * done, r.height - 4);
            cairo_fill(cr);
            continue;  // no text
        }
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
        // Controls with id -1 cannot be looked up by id, so their text comes straight from the
        // template; for the others the dialog is asked for the current text.
        std::string text = c.control.id == -1 ? c.control.text : dialog.ItemText(c.control.id);
        // A list is drawn as its selected line alone; RunTemplate moves the selection on with a
        // click.
        if (c.control.kind == ControlKind::List && c.selection >= 0) text = c.items[static_cast<size_t>(c.selection)];
        if (c.control.kind == ControlKind::UpDown) continue;  // its buddy shows the position
        const double indent = c.control.kind == ControlKind::CheckBox ? 20 : 4;
        Text(cr, r.x + indent, r.y + kFontPixels + 4, text);
    }
    cairo_surface_flush(w.surface);
    XFlush(cairo_xlib_surface_get_display(w.surface));
}

// Returns the first visible control under the point, in layout order, or -1. The right and bottom
// edges are exclusive, so touching controls do not both claim a pixel: x = 10 with width 20 covers
// 10 to 29. The enabled flag plays no part here.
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
    // A null name makes Xlib take the display from the DISPLAY environment variable.
    impl->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (impl->display == nullptr) return nullptr;
    impl->deleteWindow = XInternAtom(impl->display, "WM_DELETE_WINDOW", False);
    int pipe[2];
    // Both ends are non-blocking: the read end so that draining can stop, the write end so that a
    // worker never stalls on a full pipe.
    if (::pipe2(pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        XCloseDisplay(impl->display);
        return nullptr;
    }
    impl->wakeRead = pipe[0];
    impl->wakeWrite = pipe[1];
    return std::unique_ptr<X11DialogHost>(new X11DialogHost(std::move(impl)));
}

X11DialogHost::X11DialogHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// No worker may call WakeForWorker any more at this point, because the pipe it writes to is closed
// here.
X11DialogHost::~X11DialogHost() {
    if (!impl_ || impl_->display == nullptr) return;
    if (impl_->wait != 0) XFreeCursor(impl_->display, impl_->wait);
    XCloseDisplay(impl_->display);
    ::close(impl_->wakeRead);
    ::close(impl_->wakeWrite);
}

// Touches the pipe and makes no Xlib call, so a worker thread can use it while the event loop
// works with the display connection.
void X11DialogHost::WakeForWorker() {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(impl_->wakeWrite, &byte, 1);
}

// Returns -1 for an unknown template, without calling proc; otherwise the result the dialog ended
// with.
int X11DialogHost::Run(int resource, DialogProc& proc) {
    const DialogTemplate* layout = FindTemplate(resource);
    if (layout == nullptr) return -1;
    return RunTemplate(*layout, proc);
}

int X11DialogHost::RunTemplate(const DialogTemplate& layout, DialogProc& proc) {
    DialogState dialog(layout, proc, *this);
    // Init comes before the window, so that the window opens with the caption and control states
    // left by it. A dialog that already ended there skips the loop and goes straight to the
    // cleanup.
    dialog.Init();
    DialogWindow w = MakeWindow(*impl_, dialog.Caption(), LayoutDialog(layout));
    impl_->open.push_back(w.id);
    // SetWaitCursor reaches the windows open at that moment; one opened later picks up the cursor
    // here.
    if (impl_->waiting) XDefineCursor(impl_->display, w.id, impl_->wait);
    // The closure refers to w and dialog on this stack frame and stays valid until the pop_back
    // after the loop.
    impl_->running.emplace_back(&dialog, [&] {
        XStoreName(impl_->display, w.id, dialog.Caption().c_str());
        Paint(w, dialog);
    });
    // The id of the edit being typed into, or -1; keys are ignored until an edit has been clicked.
    int focus = -1;
    while (!dialog.Ended()) {
        // Xlib's own queue has to be asked first: events it has already read from the socket would
        // not wake poll. XPending also sends out buffered drawing requests.
        if (XPending(impl_->display) == 0) {
            pollfd wait[2] = {{ConnectionNumber(impl_->display), POLLIN, 0}, {impl_->wakeRead, POLLIN, 0}};
            if (::poll(wait, 2, -1) > 0 && (wait[1].revents & POLLIN) != 0) impl_->RunWorkerCalls();
            // Back to the loop condition, because a worker's call may have ended the dialog.
            continue;
        }
        XEvent e;
        XNextEvent(impl_->display, &e);
        if (e.xany.window != w.id) continue;  // a parent waits until its child has closed
        switch (e.type) {
        case Expose:
            // A count above 0 announces more exposes of the same series; the whole window is
            // painted once, at the last.
            if (e.xexpose.count == 0) Paint(w, dialog);
            break;
        case ButtonPress: {
            const int id = HitTest(w, dialog, e.xbutton.x, e.xbutton.y);
            const ControlState* c = dialog.Control(id);
            if (c == nullptr) break;
            // A click elsewhere takes the focus from the edit typed into last.
            const bool takesFocus = c->control.kind != ControlKind::Static && c->control.kind != ControlKind::Group &&
                                    c->control.kind != ControlKind::Progress;
            if (takesFocus && focus >= 0 && focus != id) {
                // The edit is left before the click is handled, so a button acts after the dialog
                // has dealt with the typed text. Leaving may itself end the dialog.
                dialog.LeaveEdit(focus);
                focus = -1;
                if (dialog.Ended()) break;
            }
            if (c->control.kind == ControlKind::Edit) {
                focus = id;
            } else if (c->control.kind == ControlKind::UpDown) {
                const ControlRect* r = FindRect(w.layout, id);
                // The lower half counts down, the upper half up: with a top of 100 and a height of
                // 20, a click at 109 gives 1 and one at 110 gives -1.
                dialog.Spin(id, r != nullptr && e.xbutton.y >= r->y + r->height / 2 ? -1 : 1);
            } else if (c->control.kind == ControlKind::List || c->control.kind == ControlKind::Combo) {
                // With the control key a multiple-selection list adds the next line instead.
                const int next = c->items.empty() ? -1 : (c->selection + 1) % static_cast<int>(c->items.size());
                if (next >= 0 && c->control.multiple && (e.xbutton.state & ControlMask) != 0) dialog.SelectAlso(id, next);
                else if (next >= 0) dialog.Select(id, next);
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
            // There is no caret: characters are added at the end and Backspace removes the last
            // byte. Keys that yield no single printable ASCII character, such as Shift alone,
            // change nothing.
            std::string text = dialog.ItemText(focus);
            if (key == XK_BackSpace) {
                if (!text.empty()) text.pop_back();
            } else if (n == 1 && buffer[0] >= ' ' && buffer[0] < 0x7F) {
                text += buffer[0];
            } else {
                break;
            }
            // The dialog gets the complete new text, not the key.
            dialog.Type(focus, text);
            if (!dialog.Ended()) Paint(w, dialog);
            break;
        }
        case ClientMessage:
            if (static_cast<Atom>(e.xclient.data.l[0]) == impl_->deleteWindow) {
                // The close request first acts as a click on kIdClose, so the dialog's own closing
                // steps can run. If that does not end the dialog, it is ended with result 0.
                dialog.Click(kIdClose);
                if (!dialog.Ended()) dialog.EndDialog(0);
            }
            break;
        default:
            break;
        }
    }
    // A worker still running (its dialog closed by the window manager) is run to its end.
    if (DialogWorker* worker = dialog.Worker()) worker->Finish();
    // Nested dialogs have removed their entries by now, so the last one in both lists belongs to
    // this dialog.
    impl_->running.pop_back();
    impl_->open.pop_back();
    DestroyWindow(*impl_, w);
    return dialog.Result();
}

void X11DialogHost::SetWaitCursor(bool on) {
    impl_->waiting = on;
    // The cursor is created on first use and kept for the host's lifetime; the destructor frees
    // it.
    if (on && impl_->wait == 0) impl_->wait = XCreateFontCursor(impl_->display, XC_watch);
    for (Window w : impl_->open) {
        if (on) XDefineCursor(impl_->display, w, impl_->wait);
        else XUndefineCursor(impl_->display, w);
    }
    // Without the flush the change could sit in Xlib's buffer until the event loop runs again,
    // which may be after the work the cursor announces.
    XFlush(impl_->display);
}

namespace {

// A small modal of its own: the text, an edit when asked for, and one button per answer.
struct AskProc final : DialogProc {
    explicit AskProc(std::vector<std::pair<int, int>> answers) : answers(std::move(answers)) {}
    bool OnInit(IDialog&) override { return true; }
    // Ids that are not in the list are ignored, so clicking the edit or the text does not end the
    // box.
    bool OnCommand(IDialog& d, int id, int) override {
        for (const auto& [button, answer] : answers) {
            if (button == id) d.EndDialog(answer);
        }
        return true;
    }
    std::vector<std::pair<int, int>> answers;  // {control id, answer}
};

constexpr int kAskEdit = 100;

}  // namespace

int X11DialogHost::MessageBox(std::string_view text, std::string_view caption, unsigned style) {
    const unsigned buttons = style & kMbButtonMask;
    std::vector<std::pair<std::string, int>> choices;
    // A style other than the Yes/No ones starts with a single OK button; Cancel is added below
    // where the style has it.
    if (buttons == kMbYesNo || buttons == kMbYesNoCancel) choices = {{"Yes", kIdAnswerYes}, {"No", kIdAnswerNo}};
    else choices = {{"OK", kIdAnswerOk}};
    if (buttons == kMbOkCancel || buttons == kMbYesNoCancel) choices.emplace_back("Cancel", kIdAnswerCancel);
    // Closing the box answers as Cancel does; without Cancel as the last button does.
    const int closed = choices.back().second;
    DialogTemplate t{0, std::string(caption), 160, 60, "DejaVu Sans", 8, 0, {{-1, ControlKind::Static, std::string(text)}}};
    std::vector<std::pair<int, int>> answers;
    for (size_t i = 0; i < choices.size(); ++i) {
        // Yes, No and Cancel get the ids 200, 201 and 202, and answers maps each id back to the
        // value MessageBox returns.
        const int id = 200 + static_cast<int>(i);
        t.controls.push_back({id, ControlKind::Button, choices[i].first});
        answers.emplace_back(id, choices[i].second);
    }
    // No control of this template is created with kIdClose; the pair answers the click that
    // RunTemplate makes when the window is closed.
    answers.emplace_back(kIdClose, closed);
    AskProc proc(std::move(answers));
    return RunTemplate(t, proc);
}

std::optional<std::string> X11DialogHost::AskSaveName(const SaveFileRequest& request) {
    std::string filters;
    // The filters are shown as a hint and are not applied to the typed name: a pair of Text and
    // *.txt followed by All and *.* reads "Text (*.txt), All (*.*)".
    for (const auto& [name, pattern] : request.filters) filters += (filters.empty() ? "" : ", ") + name + " (" + pattern + ")";
    DialogTemplate t{0, request.title, 200, 80, "DejaVu Sans", 8, 0,
                     {{-1, ControlKind::Static, "File name (" + filters + "):"},
                      {kAskEdit, ControlKind::Edit, request.initialName},
                      {kIdOk, ControlKind::Button, "Save"},
                      {kIdClose, ControlKind::Button, "Cancel"}}};
    AskProc proc({{kIdOk, kIdAnswerOk}, {kIdClose, kIdAnswerCancel}});
    std::string typed;
    // Wraps AskProc to fetch the edit's text. It holds references to locals of AskSaveName, which
    // outlive the modal run.
    struct Keep final : DialogProc {
        AskProc& inner;
        std::string& typed;
        Keep(AskProc& inner, std::string& typed) : inner(inner), typed(typed) {}
        bool OnInit(IDialog& d) override { return inner.OnInit(d); }
        bool OnCommand(IDialog& d, int id, int notify) override {
            // The text must be read before the inner proc ends the dialog, since the DialogState
            // is gone once RunTemplate returns.
            if (id == kIdOk) typed = d.ItemText(kAskEdit);
            return inner.OnCommand(d, id, notify);
        }
    } keep(proc, typed);
    // Cancel and a closed window give nullopt, while Save with an empty edit returns an empty
    // string.
    if (RunTemplate(t, keep) != kIdAnswerOk) return std::nullopt;
    return typed;
}

}  // namespace tweak
