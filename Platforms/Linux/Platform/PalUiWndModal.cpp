// Modal work: nested message loops that keep a thread's windows alive while it waits, and
// the file dialog (a small window of this module on X11, an answer without a display).
#include "PalUiWndPrivate.h"

#include "PalText.h"

#include <sys/stat.h>

namespace pal::ui::wnd {
namespace detail {
namespace {

constexpr const char* kDialogClass = "VelmoraFileDialog";
constexpr pal::draw::Color kDialogBackground = pal::draw::Rgb(240, 240, 240);
constexpr int kDialogWidth = 460;
constexpr int kDialogHeight = 150;
constexpr Rect kEditPlace{12, 34, 448, 60};
// Both buttons are drawn and hit-tested from these rectangles, in the dialog's client coordinates.
// They do not overlap, so one click cannot answer twice.
constexpr Rect kOkButton{276, 106, 356, 136};
constexpr Rect kCancelButton{368, 106, 448, 136};

// Lives on the stack of RunDialogWindow and is reached through the dialog's user data, so it must
// be detached before that function returns. Setting done ends the loop; an empty answer means the
// dialog was cancelled.
struct DialogState {
    const FileDialogRequest* request = nullptr;
    Hwnd dialog = nullptr;
    Hwnd edit = nullptr;
    WndProc editProc = nullptr;
    bool done = false;
    std::optional<std::u16string> answer;
};

// Null while no state is attached. Both procedures then use the default handling, which covers
// messages sent while the dialog is created or destroyed.
DialogState* DialogOf(Hwnd hwnd) { return reinterpret_cast<DialogState*>(UserData(hwnd)); }

// Backslashes are read as separators, so docs\a.txt is looked up as docs/a.txt. A directory counts
// as existing, and a failed lookup of whatever kind counts as not existing.
bool FileExists(const std::u16string& path) {
    std::string name = pal::text::Utf16ToUtf8(path);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

void Accept(DialogState& d) {
    std::u16string path = Text(d.edit);
    // An empty entry leaves the dialog open.
    if (path.empty()) return;
    if (d.request->save && d.request->promptOverwrite && FileExists(path)) {
        MessageBoxRequest question;
        question.caption = pal::text::Utf16ToUtf8(d.request->title);
        question.text = pal::text::Utf16ToUtf8(path) + " already exists.\nDo you want to replace it?";
        question.buttons = MsgBoxButtons::YesNo;
        question.icon = MsgBoxIcon::Exclamation;
        question.defaultAnswer = MsgBoxAnswer::No;
        MsgBoxAnswer answer = MsgBoxAnswer::No;
        // The question runs on RunModal's helper thread while this one keeps the dialog painted.
        // The captured references hold because RunModal joins the helper before it returns.
        RunModal(d.dialog, [&] { answer = pal::ui::MessageBox(question); });
        // Any other answer leaves the dialog open with the name still in the entry, so another can
        // be typed.
        if (answer != MsgBoxAnswer::Yes) return;
    }
    d.answer = std::move(path);
    d.done = true;
}

void Cancel(DialogState& d) {
    d.answer.reset();
    d.done = true;
}

// Enter and Escape in the path entry answer the dialog.
RTS_INTPTR DialogEditProc(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    // The state hangs on the dialog, the entry's parent, not on the entry itself.
    DialogState* d = DialogOf(Parent(hwnd));
    if (d == nullptr) return DefWindowProc(hwnd, message, wParam, lParam);
    if (message == kWmKeyDown && wParam == kVkReturn) {
        Accept(*d);
        return 0;
    }
    if (message == kWmKeyDown && wParam == kVkEscape) {
        Cancel(*d);
        return 0;
    }
    return CallProc(d->editProc, hwnd, message, wParam, lParam);
}

// The filters are only shown, not applied. Text with *.txt followed by All with no pattern gives
// "Files of type: Text (*.txt); All"; an empty list gives an empty line.
std::u16string FilterLine(const FileDialogRequest& r) {
    std::u16string line = u"Files of type: ";
    for (size_t i = 0; i < r.filters.size(); ++i) {
        if (i > 0) line += u"; ";
        line += r.filters[i].first;
        if (!r.filters[i].second.empty()) line += u" (" + r.filters[i].second + u")";
    }
    return r.filters.empty() ? u"" : line;
}

void DrawButton(pal::draw::Dc* dc, const Rect& r, std::u16string_view label) {
    pal::draw::SetBkColor(dc, pal::draw::Rgb(128, 128, 128));
    pal::draw::FillBackground(dc, r);
    pal::draw::SetBkColor(dc, pal::draw::Rgb(255, 255, 255));
    // Drawn one pixel smaller on every side, so the grey beneath remains as the border.
    pal::draw::FillBackground(dc, Rect{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1});
    Rect text = r;
    pal::draw::DrawText(dc, label, &text, pal::draw::kDtCenter | pal::draw::kDtVCenter | pal::draw::kDtNoPrefix);
}

RTS_INTPTR DialogProc(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    DialogState* d = DialogOf(hwnd);
    if (d == nullptr) return DefWindowProc(hwnd, message, wParam, lParam);
    switch (message) {
    case kWmPaint: {
        PaintInfo info;
        pal::draw::Dc* dc = BeginPaint(hwnd, &info);
        if (dc != nullptr) {
            pal::draw::SetBkColor(dc, kDialogBackground);
            pal::draw::FillBackground(dc, Rect{0, 0, kDialogWidth, kDialogHeight});
            pal::draw::SetBkMode(dc, pal::draw::BkMode::kTransparent);
            pal::draw::SetTextColor(dc, pal::draw::Rgb(0, 0, 0));
            Rect label{12, 10, 448, 30};
            pal::draw::DrawText(dc, u"File name:", &label, pal::draw::kDtVCenter | pal::draw::kDtNoPrefix);
            Rect filters{12, 66, 448, 96};
            pal::draw::DrawText(dc, FilterLine(*d->request), &filters,
                                pal::draw::kDtVCenter | pal::draw::kDtNoPrefix | pal::draw::kDtEndEllipsis);
            DrawButton(dc, kOkButton, d->request->save ? u"Save" : u"Open");
            DrawButton(dc, kCancelButton, u"Cancel");
        }
        // Called even when there was no drawing context, so that every BeginPaint has its end.
        EndPaint(hwnd, &info);
        return 0;
    }
    case kWmLButtonUp: {
        // Undoes PackPoint with the sign restored. A release left of the dialog arrives through
        // the capture as 0xFFFF and becomes -1, not 65535.
        const int x = static_cast<RTS_I16>(lParam & 0xFFFF);
        const int y = static_cast<RTS_I16>((lParam >> 16) & 0xFFFF);
        if (Contains(kOkButton, x, y)) Accept(*d);
        if (Contains(kCancelButton, x, y)) Cancel(*d);
        return 0;
    }
    // Reached when the dialog itself has the focus; with the focus in the entry, DialogEditProc
    // handles the same two keys.
    case kWmKeyDown:
        if (wParam == kVkReturn) Accept(*d);
        if (wParam == kVkEscape) Cancel(*d);
        return 0;
    case kWmClose:
        Cancel(*d);  // the dialog's own loop destroys the window
        return 0;
    default: return DefWindowProc(hwnd, message, wParam, lParam);
    }
}

std::optional<std::u16string> RunDialogWindow(const FileDialogRequest& request) {
    ClassDesc cls;
    cls.name = kDialogClass;
    cls.proc = DialogProc;
    cls.background = kDialogBackground;
    cls.cursor = Cursor::kArrow;
    RegisterClass(cls);  // ERR_DUPLICATE from the second dialog on
    DialogState d;
    d.request = &request;
    const Rect area = WorkArea();
    CreateParams params;
    params.className = kDialogClass;
    std::u16string title = !request.title.empty() ? request.title : (request.save ? u"Save As" : u"Open");
    params.title = title;
    // Centred in the work area: 1920 pixels of width give (1920 - 460) / 2 = 730. In an area
    // smaller than the dialog the offset is 0, so the left and top edges stay visible.
    params.x = area.left + std::max(0, (area.right - area.left - kDialogWidth) / 2);
    params.y = area.top + std::max(0, (area.bottom - area.top - kDialogHeight) / 2);
    params.width = kDialogWidth;
    params.height = kDialogHeight;
    RTS_RESULT result = ERR_OK;
    d.dialog = CreateWindow(params, &result);
    // The caller cannot tell this failure from a cancelled dialog: both give no answer.
    if (d.dialog == nullptr) return std::nullopt;
    if (recorder::NativeWindow(d.dialog) == 0) {
        // The display would not take the window: no one could answer it.
        DestroyWindow(d.dialog);
        return request.headlessAnswer;
    }
    // Attached before the entry exists and before the dialog is shown, so the first paint and the
    // first key find the state.
    SetUserData(d.dialog, reinterpret_cast<RTS_UINTPTR>(&d));
    CreateParams edit;
    edit.className = kEditClass;
    edit.title = request.initialName;
    edit.style = kWsChild | kWsVisible | kWsBorder | kEsAutoHScroll | kEsLeft;
    edit.x = kEditPlace.left;
    edit.y = kEditPlace.top;
    edit.width = kEditPlace.right - kEditPlace.left;
    edit.height = kEditPlace.bottom - kEditPlace.top;
    edit.parent = d.dialog;
    d.edit = CreateWindow(edit, &result);
    if (d.edit != nullptr) {
        d.editProc = SetProc(d.edit, DialogEditProc);
        // Selects the whole suggested name, so that typing replaces it.
        SendMessage(d.edit, kEmSetSel, 0, -1);
    }
    Hwnd owner = request.owner != nullptr ? TopLevel(request.owner) : nullptr;
    // Remembered so that an owner disabled already, by an outer dialog for example, is still
    // disabled afterwards.
    const bool ownerEnabled = owner != nullptr && IsEnabled(owner);
    if (owner != nullptr) EnableWindow(owner, false);
    ShowWindow(d.dialog, true);
    if (d.edit != nullptr) SetFocus(d.edit);
    // The second condition ends the loop if the window is destroyed in some other way than by an
    // answer.
    ModalLoop([&] { return d.done || !IsWindow(d.dialog); });
    // Detached first: messages sent during the destruction then get the default handling and do
    // not touch the state.
    SetUserData(d.dialog, 0);
    DestroyWindow(d.dialog);
    if (owner != nullptr) {
        EnableWindow(owner, ownerEnabled);
        SetFocus(owner);
    }
    return d.answer;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Runs until done gives true, which is tested before each message. A quit does not end the loop,
// since the work waited for may still use the caller's data; it is remembered and posted again at
// the end, so that the outer loop sees it.
void ModalLoop(const std::function<bool()>& done) {
    std::optional<RTS_I32> quit;
    std::vector<Msg> kept;
    Msg msg;
    while (!done()) {
        if (!GetMessage(&msg)) {
            quit = static_cast<RTS_I32>(msg.wParam);
            if (!Initialised()) break;  // the module ended: nothing will come any more
            continue;
        }
        // Messages for the thread belong to the caller's own loop (a nested loop would drop them).
        if (msg.hwnd == nullptr) {
            // kWmNull has done its work by waking the loop. The others are held back until the
            // loop ends; posted at once, they would come straight back here.
            if (msg.message != kWmNull) kept.push_back(msg);
            continue;
        }
        TranslateMessage(msg);
        DispatchMessage(msg);
    }
    const ThreadId self = CurrentThreadId();
    // They go out in the order they came, behind whatever is already in the queue.
    for (const Msg& m : kept) PostThreadMessage(self, m.message, m.wParam, m.lParam);
    if (quit) PostQuitMessage(*quit);
}

// The work runs on a helper thread while the calling thread handles messages with the owner
// disabled. It must therefore not rely on running on the caller's thread, except that it does run
// there when the module is not initialised.
void RunModal(Hwnd owner, const std::function<void()>& work) {
    if (!Initialised()) {
        work();  // no windows to keep going
        return;
    }
    const ThreadId self = CurrentThreadId();
    Hwnd top = owner != nullptr ? TopLevel(owner) : nullptr;
    const bool wasEnabled = top != nullptr && IsEnabled(top);
    if (top != nullptr) EnableWindow(top, false);
    std::atomic<bool> finished{false};
    std::thread helper([&] {
        work();
        // Set before the message is posted, so the loop finds it true when it wakes. Without the
        // message the loop could sleep on until some other event.
        finished.store(true);
        PostThreadMessage(self, kWmNull, 0, 0);  // wakes the loop
    });
    ModalLoop([&] { return finished.load(); });
    // The helper uses locals of this function by reference, and a std::thread destroyed while
    // joinable ends the process. If the loop left early because the module ended, this still waits
    // for the work.
    helper.join();
    if (top != nullptr) EnableWindow(top, wasEnabled);
}

std::optional<std::u16string> FileDialog(const FileDialogRequest& request) {
    std::function<std::optional<std::u16string>(const FileDialogRequest&)> responder;
    Backend backend = Backend::Headless;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        // Copied so that it can be called without the lock: the responder may then use the
        // module's functions or even replace itself.
        responder = S().fileResponder;
        backend = S().backend;
    }
    // An installed responder comes before every backend, X11 included.
    if (responder) return responder(request);
    if (backend == Backend::X11) return RunDialogWindow(request);
    return request.headlessAnswer;
}

}  // namespace pal::ui::wnd
