// The user interface's model, message loop and headless backend. The X11 backend is in
// PalUiX11.cpp and draws the same model.
#include "PalUi.h"

#include "PalDebugOut.h"
#include "PalText.h"
#include "PalTime.h"
#include "PalUiBackend.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>

namespace pal::ui {
namespace detail {
namespace {

// Keeps windows, timers, the tray icon and message-box records in one mutex-guarded model, and
// feeds posted requests and due timers to a message loop. The calls build on one another: Init
// picks a backend, a class is registered, windows of that class are created, then GetMessage runs
// until it returns false. Setters such as SetText change the model and then tell the backend,
// while posts go into a queue and wake the backend's wait. Functions ending in Locked expect the
// caller to hold the mutex, which is not recursive. Class names compare with ASCII capitals folded
// to lower case.
std::string FoldClass(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Shows nothing: the model alone is the user interface; tests read it and inject input.
class HeadlessBackend final : public UiBackend {
public:
    Backend Kind() const override { return Backend::Headless; }
    bool CreateWindow(WindowState&) override { return true; }
    void DestroyWindow(WindowState&) override {}
    void ShowWindow(WindowState&) override {}
    void TextChanged(WindowState&) override {}
    void BringToFront(WindowState&) override {}
    // There is no display to search for other programs' windows, so the caller reports
    // ERR_NO_OBJECT once its own windows did not match.
    bool BringClassToFront(std::string_view) override { return false; }
    void AddTray(TrayState&, WindowState&) override {}
    void RemoveTray(TrayState&) override {}
    unsigned long NativeId(const WindowState&) const override { return 0; }

    void Wait(std::unique_lock<std::mutex>& lock, uint64_t deadlineNs) override {
        // A wake that came before this call is still stored in woken_, so the wait is skipped and
        // the loop looks at the model again at once.
        if (!woken_) {
            int ms = WaitTimeoutMs(deadlineNs);
            if (ms < 0) {
                // The predicate absorbs spurious wake-ups. The wait releases the lock while it
                // sleeps, which is what lets other threads post.
                wakeup_.wait(lock, [this] { return woken_; });
            } else if (ms > 0) {
                wakeup_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken_; });
            }
        }
        // One wait uses up all wakes so far. Nothing is lost by that, because GetMessage checks
        // the queue, the quit request and the timers again after each wait.
        woken_ = false;
    }

    // Callers hold the lock, so a wake cannot slip between the check and the wait.
    void Wake() override {
        woken_ = true;
        wakeup_.notify_all();
    }

    // No answer is given here, which sends the caller on to the responder or the default answer.
    std::optional<MsgBoxAnswer> MessageBox(const MessageBoxRequest&, unsigned long) override { return std::nullopt; }

private:
    std::condition_variable wakeup_;
    bool woken_ = false;
};

// The whole state of the user interface. The fields after the mutex are read and written with it
// held. A window exists only while a backend is set, so a function that has found a window may use
// the backend without checking it.
struct Ui {
    std::mutex lock;
    // Shared, so that a thread waiting in the backend or showing a message box keeps it alive with
    // its own copy after Exit has reset this one.
    std::shared_ptr<UiBackend> backend;
    std::string display;
    std::vector<std::string> classes;
    // A handle is the address of its WindowState. The unique_ptr keeps that address fixed while
    // the map changes.
    std::map<WindowHandle, std::unique_ptr<WindowState>> windows;
    std::deque<Message> queue;
    // Kept apart from the queue so that messages already posted are delivered first. A second
    // PostQuit before delivery overwrites the code.
    std::optional<RTS_I32> quit;
    std::optional<TrayState> tray;
    // Cleared by Init and not by Exit, so the records can still be read after the user interface
    // has ended.
    std::vector<recorder::MessageBoxRecord> boxes;
    std::function<void(std::string_view)> boxSink;
    std::function<std::optional<MsgBoxAnswer>(const MessageBoxRequest&)> responder;
};

Ui& U() {
    static Ui* ui = new Ui();  // never destroyed: other threads may still post at exit
    return *ui;
}

void WakeLocked() {
    if (U().backend) U().backend->Wake();
}

bool MenuHas(const std::vector<MenuItem>& items, RTS_UI32 id) {
    // Id 0 marks a separator, so it is refused even when the menu contains such an entry.
    return id != 0 && std::any_of(items.begin(), items.end(), [id](const MenuItem& m) { return m.id == id; });
}

// Keeps a box's log entry on one line. Each control character becomes one space, so "a\r\nb" turns
// into "a", two spaces and "b".
std::string OneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    return out;
}

const char* ButtonsName(MsgBoxButtons buttons) {
    switch (buttons) {
    case MsgBoxButtons::Ok: return "Ok";
    case MsgBoxButtons::OkCancel: return "Ok/Cancel";
    case MsgBoxButtons::YesNo: return "Yes/No";
    case MsgBoxButtons::YesNoCancel: return "Yes/No/Cancel";
    case MsgBoxButtons::AbortRetryIgnore: return "Abort/Retry/Ignore";
    case MsgBoxButtons::RetryCancel: return "Retry/Cancel";
    }
    // Reached only by a value outside the enumeration, since the switch covers each named one.
    return "?";
}

}  // namespace

void PushMessageLocked(const Message& message) {
    U().queue.push_back(message);
    // The message is in the queue before the wake, so a loop that wakes finds it.
    WakeLocked();
}

// The pointer leads into the model itself and ends with the tray record, so it must not be kept
// after the lock is released.
TrayState* TrayLocked() { return U().tray ? &*U().tray : nullptr; }

WindowState* WindowLocked(WindowHandle handle) {
    auto it = U().windows.find(handle);
    // An unknown, null or already destroyed handle gives null. The handle is only compared as a
    // key and never dereferenced, so a stale one does no harm here.
    return it == U().windows.end() ? nullptr : it->second.get();
}

int WaitTimeoutMs(uint64_t deadlineNs) {
    // The fake clock moves without waking anyone: look at it again every slice.
    const bool fake = fakeclock::Enabled();
    // At least 1 ms, because a slice of 0 would make the loop spin without sleeping.
    const int slice = static_cast<int>(std::max<uint64_t>(1, kFakeClockPollNs / 1000000));
    if (deadlineNs == kNoDeadline) return fake ? slice : -1;
    uint64_t now = ClockNs();
    if (now >= deadlineNs) return 0;
    // Rounds up so that the wait does not end just short of the deadline: 1,200,000 ns left gives
    // 2 ms, where rounding down would give 1 ms and a further wait.
    uint64_t ms = (deadlineNs - now + 999999) / 1000000;
    if (fake) return static_cast<int>(std::min<uint64_t>(ms, static_cast<uint64_t>(slice)));
    // Capped before the cast, since a distant deadline would not fit an int. The loop simply waits
    // again if the cap ends the wait early.
    return static_cast<int>(std::min<uint64_t>(ms, INT_MAX));
}

// The order matters: EffectiveDefault falls back to the first entry.
std::vector<MsgBoxAnswer> ButtonsOf(MsgBoxButtons buttons) {
    switch (buttons) {
    case MsgBoxButtons::Ok: return {MsgBoxAnswer::Ok};
    case MsgBoxButtons::OkCancel: return {MsgBoxAnswer::Ok, MsgBoxAnswer::Cancel};
    case MsgBoxButtons::YesNo: return {MsgBoxAnswer::Yes, MsgBoxAnswer::No};
    case MsgBoxButtons::YesNoCancel: return {MsgBoxAnswer::Yes, MsgBoxAnswer::No, MsgBoxAnswer::Cancel};
    case MsgBoxButtons::AbortRetryIgnore: return {MsgBoxAnswer::Abort, MsgBoxAnswer::Retry, MsgBoxAnswer::Ignore};
    case MsgBoxButtons::RetryCancel: return {MsgBoxAnswer::Retry, MsgBoxAnswer::Cancel};
    }
    return {MsgBoxAnswer::Ok};
}

MsgBoxAnswer EffectiveDefault(const MessageBoxRequest& request) {
    std::vector<MsgBoxAnswer> offered = ButtonsOf(request.buttons);
    bool ok = std::find(offered.begin(), offered.end(), request.defaultAnswer) != offered.end();
    // A request for YesNo that leaves defaultAnswer at its initial Ok gets Yes, because Ok is not
    // offered and Yes comes first.
    return ok ? request.defaultAnswer : offered.front();
}

// The result is one of the offered buttons. YesNo and AbortRetryIgnore have no Cancel, so they
// yield No and Abort instead.
MsgBoxAnswer DismissAnswer(MsgBoxButtons buttons) {
    switch (buttons) {
    case MsgBoxButtons::Ok: return MsgBoxAnswer::Ok;
    case MsgBoxButtons::YesNo: return MsgBoxAnswer::No;
    case MsgBoxButtons::AbortRetryIgnore: return MsgBoxAnswer::Abort;
    case MsgBoxButtons::OkCancel:
    case MsgBoxButtons::YesNoCancel:
    case MsgBoxButtons::RetryCancel: return MsgBoxAnswer::Cancel;
    }
    return MsgBoxAnswer::Cancel;
}

#ifndef VELMORA_HAVE_X11
std::unique_ptr<UiBackend> MakeX11Backend(const std::string&) { return nullptr; }
_XDisplay* OpenX11Display(const std::string&) { return nullptr; }
#endif

}  // namespace detail

using namespace detail;

const char* AnswerName(MsgBoxAnswer answer) {
    switch (answer) {
    case MsgBoxAnswer::Ok: return "Ok";
    case MsgBoxAnswer::Cancel: return "Cancel";
    case MsgBoxAnswer::Yes: return "Yes";
    case MsgBoxAnswer::No: return "No";
    case MsgBoxAnswer::Abort: return "Abort";
    case MsgBoxAnswer::Retry: return "Retry";
    case MsgBoxAnswer::Ignore: return "Ignore";
    }
    return "?";
}

RTS_RESULT Init(const Options& options) {
    {
        std::lock_guard<std::mutex> guard(U().lock);
        // An early refusal, so that a second Init does not open the display for nothing.
        if (U().backend) return ERR_DUPLICATE;
    }
    // The display is asked without the lock: a display that takes its time (up to the time-outs
    // of its tries) keeps no other thread from posting meanwhile (an exit request of a signal).
    std::shared_ptr<UiBackend> x11;
    std::string display;
    if (options.backend != BackendChoice::Headless) {
        const char* env = std::getenv("DISPLAY");
        bool haveDisplay = !options.display.empty() || (env != nullptr && *env != '\0');
        // Auto does not try X11 when no display is named anywhere, while an explicit X11 choice
        // tries regardless and reports the failure.
        if (haveDisplay || options.backend == BackendChoice::X11) x11 = MakeX11Backend(options.display);
        if (!x11 && options.backend == BackendChoice::X11) return ERR_FAILED;
        if (x11) display = !options.display.empty() ? options.display : (env != nullptr ? env : "");
    }
    std::lock_guard<std::mutex> guard(U().lock);
    Ui& ui = U();
    // Checked again because another thread may have finished its own Init while the lock was free.
    // The backend made here is then dropped.
    if (ui.backend) return ERR_DUPLICATE;
    ui.backend = x11;
    ui.display = display;
    if (!ui.backend) ui.backend = std::make_shared<HeadlessBackend>();
    // Records and requests left from an earlier run must not show up in this one. The sink and the
    // responder are kept.
    ui.boxes.clear();
    ui.queue.clear();
    ui.quit.reset();
    return ERR_OK;
}

RTS_RESULT Exit() {
    std::lock_guard<std::mutex> guard(U().lock);
    Ui& ui = U();
    if (!ui.backend) return ERR_NOT_INITIALIZED;
    // The tray icon goes before the windows, as it refers to one of them, and the backend is
    // released last because both steps need it.
    if (ui.tray) ui.backend->RemoveTray(*ui.tray);
    ui.tray.reset();
    for (auto& [h, w] : ui.windows) ui.backend->DestroyWindow(*w);
    ui.windows.clear();
    ui.classes.clear();
    ui.queue.clear();
    ui.quit.reset();
    ui.backend.reset();
    ui.display.clear();
    return ERR_OK;
}

bool Initialised() {
    std::lock_guard<std::mutex> guard(U().lock);
    return U().backend != nullptr;
}

Backend ActiveBackend() {
    std::lock_guard<std::mutex> guard(U().lock);
    // Headless is also the result before Init and after Exit; Initialised tells these cases apart.
    return U().backend ? U().backend->Kind() : Backend::Headless;
}

std::string DisplayName() {
    std::lock_guard<std::mutex> guard(U().lock);
    return U().backend && U().backend->Kind() == Backend::X11 ? U().display : std::string();
}

RTS_RESULT RegisterWindowClass(std::string_view className) {
    std::lock_guard<std::mutex> guard(U().lock);
    Ui& ui = U();
    if (!ui.backend) return ERR_NOT_INITIALIZED;
    if (className.empty()) return ERR_PARAMETER;
    std::string folded = FoldClass(className);
    // The stored names keep their spelling and are folded for the comparison alone: after
    // "MainWnd", registering "MAINWND" is a duplicate.
    for (const std::string& c : ui.classes) {
        if (FoldClass(c) == folded) return ERR_DUPLICATE;
    }
    ui.classes.emplace_back(className);
    return ERR_OK;
}

RTS_RESULT CreateWindow(const WindowDesc& desc, WindowHandle* phWindow) {
    if (phWindow == nullptr) return ERR_PARAMETER;
    *phWindow = RTS_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(U().lock);
    Ui& ui = U();
    if (!ui.backend) return ERR_NOT_INITIALIZED;
    std::string folded = FoldClass(desc.className);
    auto cls = std::find_if(ui.classes.begin(), ui.classes.end(),
                            [&](const std::string& c) { return FoldClass(c) == folded; });
    if (cls == ui.classes.end()) return ERR_NO_OBJECT;
    if (desc.owner != nullptr && WindowLocked(desc.owner) == nullptr) return ERR_INVALID_HANDLE;
    // A width or height of 0 is accepted and asks for the default size, but the font height must
    // be positive.
    if (desc.width < 0 || desc.height < 0 || desc.fontPixelHeight <= 0) return ERR_PARAMETER;
    auto window = std::make_unique<WindowState>();
    window->desc = desc;
    window->desc.className = *cls;  // the name as registered
    window->visible = desc.visible;
    // The backend goes first. If it fails, the window was never in the model and the caller's
    // handle stays invalid.
    if (!ui.backend->CreateWindow(*window)) return ERR_FAILED;
    // The address must be read before the move, which leaves the unique_ptr empty.
    WindowHandle h = window.get();
    ui.windows[h] = std::move(window);
    *phWindow = h;
    return ERR_OK;
}

RTS_RESULT DestroyWindow(WindowHandle hWindow) {
    std::lock_guard<std::mutex> guard(U().lock);
    Ui& ui = U();
    WindowState* w = WindowLocked(hWindow);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    // The icon's record refers to this window, so it has to go while the window still exists.
    if (ui.tray && ui.tray->window == hWindow) {
        ui.backend->RemoveTray(*ui.tray);
        ui.tray.reset();
    }
    // Windows it owns go with it, as dialogs go with their owner.
    std::vector<WindowHandle> owned;
    for (auto& [h, other] : ui.windows) {
        if (other->desc.owner == hWindow) owned.push_back(h);
    }
    for (WindowHandle h : owned) {
        ui.backend->DestroyWindow(*ui.windows[h]);
        ui.windows.erase(h);
    }
    // The backend still needs the state to release its native part, so the erase that frees it
    // follows.
    ui.backend->DestroyWindow(*w);
    ui.windows.erase(hWindow);
    // Queued messages for the destroyed windows must go too. A later window could be allocated at
    // the same address and would then receive them.
    auto gone = [&](const Message& m) {
        return m.window == hWindow || std::find(owned.begin(), owned.end(), m.window) != owned.end();
    };
    ui.queue.erase(std::remove_if(ui.queue.begin(), ui.queue.end(), gone), ui.queue.end());
    return ERR_OK;
}

RTS_RESULT ShowWindow(WindowHandle hWindow, bool visible) {
    std::lock_guard<std::mutex> guard(U().lock);
    WindowState* w = WindowLocked(hWindow);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    // The backend is called only on a real change, so repeated calls cost no native work.
    if (w->visible != visible) {
        w->visible = visible;
        U().backend->ShowWindow(*w);
    }
    return ERR_OK;
}

RTS_RESULT SetText(WindowHandle hWindow, std::string_view utf8) {
    std::lock_guard<std::mutex> guard(U().lock);
    WindowState* w = WindowLocked(hWindow);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    if (w->text != utf8) {
        w->text = std::string(utf8);
        U().backend->TextChanged(*w);
    }
    return ERR_OK;
}

// Converts first, so the comparison with the present text and the storage are in UTF-8 for both
// overloads.
RTS_RESULT SetText(WindowHandle hWindow, std::u16string_view text) { return SetText(hWindow, pal::text::Utf16ToUtf8(text)); }

RTS_RESULT BringWindowToFront(WindowHandle hWindow) {
    std::lock_guard<std::mutex> guard(U().lock);
    WindowState* w = WindowLocked(hWindow);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    // Counts requests, whether or not the backend could do anything visible.
    ++w->frontRequests;
    U().backend->BringToFront(*w);
    return ERR_OK;
}

RTS_RESULT BringClassToFront(std::string_view className) {
    std::lock_guard<std::mutex> guard(U().lock);
    Ui& ui = U();
    if (!ui.backend) return ERR_NOT_INITIALIZED;
    if (className.empty()) return ERR_PARAMETER;
    std::string folded = FoldClass(className);
    // Own windows are tried first, in handle order rather than creation order, and one match is
    // enough. Only without a match is the display searched.
    for (auto& [h, w] : ui.windows) {
        if (FoldClass(w->desc.className) == folded) {
            ++w->frontRequests;
            ui.backend->BringToFront(*w);
            return ERR_OK;
        }
    }
    return ui.backend->BringClassToFront(className) ? ERR_OK : ERR_NO_OBJECT;
}

RTS_RESULT SetTimer(WindowHandle hWindow, RTS_UI32 id, RTS_UI32 periodMs) {
    std::lock_guard<std::mutex> guard(U().lock);
    WindowState* w = WindowLocked(hWindow);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    if (periodMs == 0) return ERR_PARAMETER;
    // The same id restarts the timer from now with the new period. The cast comes before the
    // multiplication, as 5000 ms is already 5,000,000,000 ns and would overflow 32 bits.
    w->timers[id] = Timer{periodMs, ClockNs() + static_cast<uint64_t>(periodMs) * 1000000ull};
    WakeLocked();  // the loop may be waiting towards a later deadline
    return ERR_OK;
}

RTS_RESULT KillTimer(WindowHandle hWindow, RTS_UI32 id) {
    std::lock_guard<std::mutex> guard(U().lock);
    WindowState* w = WindowLocked(hWindow);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    // No wake is needed: a loop waiting for this timer wakes at the old deadline, finds nothing
    // due and waits again. Timer messages are never queued, so none is left behind.
    return w->timers.erase(id) != 0 ? ERR_OK : ERR_NO_OBJECT;
}

bool GetMessage(Message* pMsg) {
    if (pMsg == nullptr) return false;
    // A unique_lock, since the backend's Wait has to release and retake it.
    std::unique_lock<std::mutex> lock(U().lock);
    Ui& ui = U();
    for (;;) {
        if (!ui.backend) {
            *pMsg = Message{MessageKind::Quit, nullptr, 0, 0};
            return false;
        }
        if (!ui.queue.empty()) {
            *pMsg = ui.queue.front();
            ui.queue.pop_front();
            return true;
        }
        if (ui.quit) {
            *pMsg = Message{MessageKind::Quit, nullptr, 0, *ui.quit};
            // The request is used up by its delivery, so a later GetMessage waits again instead of
            // quitting twice.
            ui.quit.reset();
            return false;
        }
        uint64_t now = ClockNs();
        uint64_t earliest = kNoDeadline;
        for (auto& [h, w] : ui.windows) {
            for (auto& [id, timer] : w->timers) {
                if (timer.nextNs <= now) {
                    // One message per due timer; a loop that fell behind gets no burst.
                    uint64_t period = static_cast<uint64_t>(timer.periodMs) * 1000000ull;
                    timer.nextNs += period;
                    // With a period of 100 ms and a timer due at 1000, a call at 1030 sets 1100
                    // and keeps the rhythm. A call at 1350 finds 1100 already past and sets 1450,
                    // so the missed ticks are dropped.
                    if (timer.nextNs <= now) timer.nextNs = now + period;
                    *pMsg = Message{MessageKind::Timer, h, id, 0};
                    return true;
                }
                // Reached for timers not yet due. The smallest of these times limits the wait, and
                // with no timers it stays kNoDeadline.
                earliest = std::min(earliest, timer.nextNs);
            }
        }
        std::shared_ptr<UiBackend> backend = ui.backend;  // Exit cannot pull it away mid-wait
        // The lock may be released inside, so windows and timers can differ afterwards. The loop
        // therefore starts over and keeps no iterator across this call.
        backend->Wait(lock, earliest);
    }
}

RTS_RESULT PostQuit(RTS_I32 code) {
    std::lock_guard<std::mutex> guard(U().lock);
    if (!U().backend) return ERR_NOT_INITIALIZED;
    // Only stores the code. GetMessage returns false for it after the queue has been emptied.
    U().quit = code;
    WakeLocked();
    return ERR_OK;
}

RTS_RESULT PostCommand(WindowHandle hWindow, RTS_UI32 id) {
    std::lock_guard<std::mutex> guard(U().lock);
    if (!U().backend) return ERR_NOT_INITIALIZED;
    // The window is checked, but the id is not looked up in its menus, unlike in
    // InjectMenuCommand, so a program may post commands of its own.
    if (WindowLocked(hWindow) == nullptr) return ERR_INVALID_HANDLE;
    PushMessageLocked(Message{MessageKind::Command, hWindow, id, 0});
    return ERR_OK;
}

RTS_RESULT PostClose(WindowHandle hWindow) {
    std::lock_guard<std::mutex> guard(U().lock);
    if (!U().backend) return ERR_NOT_INITIALIZED;
    if (WindowLocked(hWindow) == nullptr) return ERR_INVALID_HANDLE;
    PushMessageLocked(Message{MessageKind::Close, hWindow, 0, 0});
    return ERR_OK;
}

MsgBoxAnswer MessageBox(const MessageBoxRequest& request) {
    std::shared_ptr<UiBackend> backend;
    unsigned long ownerNative = 0;
    std::function<std::optional<MsgBoxAnswer>(const MessageBoxRequest&)> responder;
    {
        std::lock_guard<std::mutex> guard(U().lock);
        backend = U().backend;
        WindowState* owner = request.owner != nullptr ? WindowLocked(request.owner) : nullptr;
        // The native id is fetched under the lock because the owner may be destroyed once it is
        // released. Without a known owner it stays 0.
        if (backend && owner != nullptr) ownerNative = backend->NativeId(*owner);
        responder = U().responder;
    }
    std::optional<MsgBoxAnswer> answer;
    // Runs without the lock, so the message loop and other threads can go on while the box waits
    // for its answer.
    if (backend) answer = backend->MessageBox(request, ownerNative);
    bool byDefault = false;
    if (!answer) {
        // No one to ask: a responder set by a test, else the default answer.
        std::vector<MsgBoxAnswer> offered = ButtonsOf(request.buttons);
        // Called without the lock, so a responder may use this interface. It is not asked when the
        // backend has already answered.
        if (responder) answer = responder(request);
        if (!answer || std::find(offered.begin(), offered.end(), *answer) == offered.end()) {
            answer = EffectiveDefault(request);
            byDefault = true;
        }
    }
    std::function<void(std::string_view)> sink;
    {
        std::lock_guard<std::mutex> guard(U().lock);
        // Recorded once the answer is known, so boxes open at the same time are listed in the
        // order they were answered.
        U().boxes.push_back(recorder::MessageBoxRecord{request, *answer});
        sink = U().boxSink;
    }
    std::string line = "MessageBox \"" + OneLine(request.caption) + "\": " + OneLine(request.text) + " [" +
                       ButtonsName(request.buttons) + "] -> " + AnswerName(*answer) +
                       (byDefault ? " (default)" : "") + "\n";
    if (sink) {
        // Also outside the lock, since a sink that calls back into this interface would otherwise
        // deadlock.
        sink(line);
    } else {
        DebugOutWrite(line);
    }
    return *answer;
}

void SetMessageBoxSink(std::function<void(std::string_view)> sink) {
    std::lock_guard<std::mutex> guard(U().lock);
    // A box that has already copied the old sink may still call it after this returns, so whatever
    // the old sink uses must outlive that call.
    U().boxSink = std::move(sink);
}

RTS_RESULT AddTrayIcon(WindowHandle hWindow, RTS_UI32 id, const std::vector<MenuItem>& menu) {
    std::lock_guard<std::mutex> guard(U().lock);
    Ui& ui = U();
    WindowState* w = WindowLocked(hWindow);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    if (ui.tray) return ERR_DUPLICATE;
    // Stored before the backend sees it, so the backend gets a reference to the lasting record and
    // can fill in shown and native there.
    ui.tray = TrayState{hWindow, id, menu, false, nullptr};
    ui.backend->AddTray(*ui.tray, *w);
    return ERR_OK;
}

RTS_RESULT RemoveTrayIcon(WindowHandle hWindow, RTS_UI32 id) {
    std::lock_guard<std::mutex> guard(U().lock);
    Ui& ui = U();
    // Both the window and the id must match, so one window cannot remove the icon of another.
    if (!ui.tray || ui.tray->window != hWindow || ui.tray->id != id) return ERR_NO_OBJECT;
    ui.backend->RemoveTray(*ui.tray);
    ui.tray.reset();
    return ERR_OK;
}

namespace recorder {
namespace {

// Copies what it reports, so the result stays valid after the lock is released and the window is
// gone. Timers are given by period, without their next due time.
WindowRecord RecordOf(WindowHandle h, const WindowState& w) {
    WindowRecord r;
    r.handle = h;
    r.className = w.desc.className;
    r.title = w.desc.title;
    r.visible = w.visible;
    r.text = w.text;
    r.menuBar = w.desc.menuBar;
    for (const auto& [id, timer] : w.timers) r.timers[id] = timer.periodMs;
    r.frontRequests = w.frontRequests;
    return r;
}

}  // namespace

std::vector<std::string> Classes() {
    std::lock_guard<std::mutex> guard(U().lock);
    return U().classes;
}

std::vector<WindowRecord> Windows() {
    std::lock_guard<std::mutex> guard(U().lock);
    std::vector<WindowRecord> out;
    for (const auto& [h, w] : U().windows) out.push_back(RecordOf(h, *w));
    return out;
}

std::optional<WindowRecord> Window(WindowHandle hWindow) {
    std::lock_guard<std::mutex> guard(U().lock);
    WindowState* w = WindowLocked(hWindow);
    if (w == nullptr) return std::nullopt;
    return RecordOf(hWindow, *w);
}

std::vector<MessageBoxRecord> MessageBoxes() {
    std::lock_guard<std::mutex> guard(U().lock);
    return U().boxes;
}

std::optional<TrayRecord> Tray() {
    std::lock_guard<std::mutex> guard(U().lock);
    if (!U().tray) return std::nullopt;
    const TrayState& t = *U().tray;
    return TrayRecord{t.window, t.id, t.menu, t.shown};
}

unsigned long NativeWindow(WindowHandle hWindow) {
    std::lock_guard<std::mutex> guard(U().lock);
    WindowState* w = WindowLocked(hWindow);
    // The result is 0 for an unknown window as well as for a headless one.
    return w != nullptr && U().backend ? U().backend->NativeId(*w) : 0;
}

RTS_RESULT InjectMenuCommand(WindowHandle hWindow, RTS_UI32 id) {
    std::lock_guard<std::mutex> guard(U().lock);
    WindowState* w = WindowLocked(hWindow);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    // Looks through the items of each menu in the bar. Id 0 is never found, so a separator cannot
    // be chosen.
    bool reachable = std::any_of(w->desc.menuBar.begin(), w->desc.menuBar.end(),
                                 [id](const Menu& m) { return MenuHas(m.items, id); });
    if (!reachable) return ERR_PARAMETER;
    PushMessageLocked(Message{MessageKind::Command, hWindow, id, 0});
    return ERR_OK;
}

RTS_RESULT InjectTrayCommand(RTS_UI32 id) {
    std::lock_guard<std::mutex> guard(U().lock);
    TrayState* tray = TrayLocked();
    if (tray == nullptr) return ERR_NO_OBJECT;
    if (!MenuHas(tray->menu, id)) return ERR_PARAMETER;
    // Addressed to the window the icon was added for, as the caller names only the menu entry.
    PushMessageLocked(Message{MessageKind::TrayCommand, tray->window, id, 0});
    return ERR_OK;
}

RTS_RESULT InjectClose(WindowHandle hWindow) {
    std::lock_guard<std::mutex> guard(U().lock);
    if (WindowLocked(hWindow) == nullptr) return ERR_INVALID_HANDLE;
    // Only queues the request. The window stays until the program handles the message and destroys
    // it.
    PushMessageLocked(Message{MessageKind::Close, hWindow, 0, 0});
    return ERR_OK;
}

void SetMessageBoxResponder(std::function<std::optional<MsgBoxAnswer>(const MessageBoxRequest&)> responder) {
    std::lock_guard<std::mutex> guard(U().lock);
    // Takes effect for boxes that start afterwards, since MessageBox copies the responder when it
    // begins.
    U().responder = std::move(responder);
}

}  // namespace recorder
}  // namespace pal::ui
