// Messages: the thread queues' wait, posting and sending, translation and dispatch, timers,
// and the default window procedure.
#include "PalUiWndPrivate.h"

#include "PalTime.h"
#include "PalUiBackend.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace pal::ui::wnd {
namespace detail {
namespace {

// The floor SetTimer applies. With a period of zero a timer would be due again at once each time
// it was taken.
constexpr RTS_UI32 kMinTimerPeriodMs = 10;

// These messages update the queue's modifiers when they are taken; others leave the last state in
// place. The ranges depend on the numeric order of the message constants.
bool IsInput(RTS_UI32 message) {
    return (message >= kWmKeyDown && message <= kWmSysChar) || (message >= kWmMouseMove && message <= kWmLButtonDblClk) ||
           message == kWmGesture;
}

// Each call is taken out under the lock but runs without it, so it may use the functions that
// lock. The queue is looked at afresh every time, so a call added by a running call is run in the
// same pass.
void RunCalls(ThreadQueue& q) {
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> guard(S().lock);
            if (q.calls.empty()) return;
            call = std::move(q.calls.front());
            q.calls.pop_front();
        }
        call();
    }
}

enum class Take { kMessage, kQuit, kNothing };

// The order is the priority: posted messages, then quit, then painting, then timers. A quit
// therefore waits until everything posted has been handled, and a steady flow of messages holds
// back painting and timers. The deadline is written only when nothing was found. The caller holds
// S().lock.
Take TakeLocked(ThreadQueue& q, Msg* out, uint64_t* pDeadline) {
    if (!q.posted.empty()) {
        *out = q.posted.front();
        q.posted.pop_front();
        if (IsInput(out->message)) q.modifiers = out->modifiers;
        return Take::kMessage;
    }
    // The code is widened through the signed type, so -1 survives in wParam and ModalLoop can cast
    // it back. The quit is used up here: the next call goes on as if there had been none.
    if (q.quit) {
        *out = MakeMsg(nullptr, kWmQuit, static_cast<RTS_UINTPTR>(static_cast<RTS_INTPTR>(*q.quit)), 0);
        q.quit.reset();
        return Take::kQuit;
    }
    // Paint messages are made on demand and never stored, so several invalidations of a window
    // come together in one message.
    if (WindowRec* w = PaintCandidateLocked(q); w != nullptr) {
        *out = MakeMsg(w->handle, kWmPaint, 0, 0);
        return Take::kMessage;
    }
    const uint64_t now = pal::ClockNs();
    Timer* due = nullptr;
    uint64_t earliest = pal::ui::detail::kNoDeadline;
    for (Timer& t : q.timers) {
        if (t.nextNs <= now) {
            // Of several due timers the one longest overdue goes first, so a short period cannot
            // crowd out the rest.
            if (due == nullptr || t.nextNs < due->nextNs) due = &t;
        } else {
            earliest = std::min(earliest, t.nextNs);
        }
    }
    if (due != nullptr) {
        *out = MakeMsg(due->hwnd, kWmTimer, due->id, 0);
        out->timerProc = due->proc;
        // One message per due timer; a loop that fell behind gets no burst.
        const uint64_t period = static_cast<uint64_t>(due->periodMs) * 1000000ull;
        // Stepping from the planned time keeps the rhythm. With a period of 10 ms, a tick planned
        // for 100 and taken at 104 leads to 110; one taken at 125 would lead to 110, already past,
        // so the next is 135.
        due->nextNs += period;
        if (due->nextNs <= now) due->nextNs = now + period;
        return Take::kMessage;
    }
    *pDeadline = earliest;
    return Take::kNothing;
}

void WaitForWork(ThreadQueue& q, const std::shared_ptr<NativeThread>& native, uint64_t deadlineNs) {
    // Events Xlib has read already wait in its own queue, where poll cannot see them.
    if (native && native->Flush()) return;
    const int ms = pal::ui::detail::WaitTimeoutMs(deadlineNs);
    if (ms != 0) {
        // Poll skips a negative descriptor, so a thread without a display connection waits for its
        // wake descriptor alone.
        pollfd fds[2] = {{q.wakeFd, POLLIN, 0}, {native ? native->Fd() : -1, POLLIN, 0}};
        while (::poll(fds, 2, ms) < 0 && errno == EINTR) {
        }
    }
    // Resets the wake descriptor so that the next poll can sleep. No work is lost with it:
    // PostLocked queues the message before it wakes, and Next looks at the queue again after this.
    // The read also runs after a timeout, so the descriptor must be non-blocking.
    uint64_t count = 0;
    ssize_t n = ::read(q.wakeFd, &count, sizeof count);
    (void)n;
}

// The next message of the calling thread; with wait false, nothing is waited for.
bool Next(Msg* out, bool wait, bool* pQuit) {
    // Holding a share keeps the queue alive through the loop, even if it is closed by a call or an
    // event handled here.
    std::shared_ptr<ThreadQueue> q = CurrentQueueShared();
    *pQuit = false;
    for (;;) {
        RunCalls(*q);
        std::shared_ptr<NativeThread> native;
        {
            // Copied under the lock and used outside it: handling display events leads to the
            // Deliver functions, which take the lock themselves.
            std::lock_guard<std::mutex> guard(S().lock);
            native = q->native;
        }
        if (native) native->ProcessEvents();
        uint64_t deadline = pal::ui::detail::kNoDeadline;
        {
            std::lock_guard<std::mutex> guard(S().lock);
            // A closed queue answers with quit at once, even when nothing is to be waited for, so
            // a loop on an ended thread cannot sleep for ever.
            if (q->closed) {
                *out = MakeMsg(nullptr, kWmQuit, 0, 0);
                *pQuit = true;
                return true;
            }
            Take taken = TakeLocked(*q, out, &deadline);
            if (taken != Take::kNothing) {
                *pQuit = taken == Take::kQuit;
                break;
            }
            // A call queued since RunCalls is run now. Otherwise it would be left behind by a
            // caller that does not wait.
            if (!q->calls.empty()) continue;
        }
        if (!wait) return false;
        WaitForWork(*q, native, deadline);
    }
    // The pointer's shape is asked for before the mouse message is handled, as the device does.
    if (out->askCursor && IsWindow(out->hwnd)) {
        // The window named in wParam stays the same while DefWindowProc passes the question up to
        // the parents. The upper bits of lParam tell which mouse message is about to follow.
        SendMessage(out->hwnd, kWmSetCursor, reinterpret_cast<RTS_UINTPTR>(out->hwnd),
                    static_cast<RTS_INTPTR>(1 | (out->message << 16)));
    }
    return true;
}

}  // namespace

// The time is when the message is made, which for input is when it is delivered, not when the
// device reported it.
Msg MakeMsg(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    Msg m;
    m.hwnd = hwnd;
    m.message = message;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = pal::TickMs();
    return m;
}

// May be called from a thread other than the queue's own. The caller holds S().lock, and the
// message is queued before the waiter is woken.
void PostLocked(ThreadQueue& queue, const Msg& msg) {
    queue.posted.push_back(msg);
    Wake(queue);
}

// Removes what was posted for this window and keeps the rest in order. Messages for the thread
// have a null window and stay.
void RemoveMessagesLocked(ThreadQueue& queue, Hwnd hwnd) {
    queue.posted.erase(
        std::remove_if(queue.posted.begin(), queue.posted.end(), [hwnd](const Msg& m) { return m.hwnd == hwnd; }),
        queue.posted.end());
}

// The handles are gathered first because DestroyWindow runs without the lock, and windows that
// leave the map would spoil a walk over it.
void DestroyThreadWindows(ThreadQueue& queue) {
    std::vector<Hwnd> tops;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        for (const auto& [h, w] : S().windows) {
            if (w->thread.get() == &queue && w->parent == nullptr) tops.push_back(h);
        }
    }
    for (Hwnd h : tops) DestroyWindow(h);
}

}  // namespace detail

using namespace detail;

// False for a null pointer or a quit. On a quit the message is still filled in, with the code in
// wParam, which ModalLoop reads.
bool GetMessage(Msg* pMsg) {
    if (pMsg == nullptr) return false;
    bool quit = false;
    Next(pMsg, true, &quit);
    return !quit;
}

// Takes the message out of the queue, and returns true for a quit as well, so the caller has to
// look for kWmQuit itself. Pending calls and display events are handled even when the answer is
// false.
bool PeekMessage(Msg* pMsg) {
    if (pMsg == nullptr) return false;
    bool quit = false;
    return Next(pMsg, false, &quit);
}

// Needs the character DeliverKey stored in the key message; a key without one, such as an arrow,
// gives false. The key message itself is not changed and still has to be dispatched.
bool TranslateMessage(const Msg& msg) {
    if ((msg.message != kWmKeyDown && msg.message != kWmSysKeyDown) || msg.character == 0) return false;
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(msg.hwnd);
    if (w == nullptr) return false;
    Msg ch = MakeMsg(msg.hwnd, msg.message == kWmSysKeyDown ? kWmSysChar : kWmChar, msg.character, msg.lParam);
    ch.modifiers = msg.modifiers;
    // Handled next, before any input that came after the key.
    w->thread->posted.push_front(ch);
    return true;
}

RTS_INTPTR DispatchMessage(const Msg& msg) {
    if (msg.hwnd == nullptr) return 0;
    if (msg.message == kWmTimer && msg.timerProc != nullptr) {
        // The window may have gone since the message was taken. A timer with its own function
        // never reaches the window's procedure.
        if (IsWindow(msg.hwnd)) msg.timerProc(msg.hwnd, static_cast<RTS_UI32>(msg.wParam));
        return 0;
    }
    WndProc proc = nullptr;
    ThreadQueue* q = nullptr;
    RTS_INTPTR lParam = msg.lParam;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(msg.hwnd);
        // Only the thread that owns the window runs its procedure; a dispatch from another thread
        // gives 0.
        if (w == nullptr || !IsOwnerLocked(*w)) return 0;
        proc = w->proc;
        q = w->thread.get();
        // Cleared before the procedure runs, so the check after it speaks of this paint message
        // alone.
        if (msg.message == kWmPaint) w->beganPaint = false;
        if (msg.message == kWmGesture) {
            // GetGestureInfo accepts a pointer only while it is listed here. It points into the
            // caller's message, so it is good until the procedure returns. The list can hold
            // several, because a procedure may run a nested loop that dispatches another gesture.
            q->liveGestures.push_back(&msg.gesture);
            lParam = reinterpret_cast<RTS_INTPTR>(&msg.gesture);
        }
    }
    // Called without the lock, so the procedure may use any function of the module, even destroy
    // its own window.
    RTS_INTPTR result = proc(msg.hwnd, msg.message, msg.wParam, lParam);
    std::lock_guard<std::mutex> guard(S().lock);
    if (msg.message == kWmGesture) {
        auto it = std::find(q->liveGestures.begin(), q->liveGestures.end(), &msg.gesture);
        if (it != q->liveGestures.end()) q->liveGestures.erase(it);
    }
    // A paint message left unanswered would come back at once, for ever.
    if (msg.message == kWmPaint) {
        // Looked up again by handle, because the procedure may have destroyed the window.
        WindowRec* w = WindowLocked(msg.hwnd);
        if (w != nullptr && !w->beganPaint && w->update != nullptr) {
            cairo_region_destroy(w->update);
            w->update = nullptr;
            w->erase = false;
        }
    }
    return result;
}

// On the owner's thread the procedure runs at once, ahead of everything queued. From another
// thread the message is posted instead and the 0 says nothing about the outcome, so what the
// parameters point to must live on after this returns.
RTS_INTPTR SendMessage(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    WndProc proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hwnd);
        if (w == nullptr) return 0;
        if (!IsOwnerLocked(*w)) {
            PostLocked(*w->thread, MakeMsg(hwnd, message, wParam, lParam));
            return 0;
        }
        proc = w->proc;
    }
    return proc(hwnd, message, wParam, lParam);
}

RTS_RESULT PostMessage(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    PostLocked(*w->thread, MakeMsg(hwnd, message, wParam, lParam));
    return ERR_OK;
}

// For a procedure put in front of another one: with no earlier procedure the default one answers.
RTS_INTPTR CallProc(WndProc proc, Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    return proc != nullptr ? proc(hwnd, message, wParam, lParam) : DefWindowProc(hwnd, message, wParam, lParam);
}

ThreadId CurrentThreadId() {
    std::lock_guard<std::mutex> guard(S().lock);
    return CurrentQueueLocked().id;
}

RTS_RESULT PostThreadMessage(ThreadId thread, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    std::lock_guard<std::mutex> guard(S().lock);
    auto it = S().threads.find(thread);
    if (it == S().threads.end() || it->second->closed) return ERR_NO_OBJECT;
    ThreadQueue& q = *it->second;
    // A quit goes into its own place, not into the queue, so it is seen after the messages already
    // posted. A second quit replaces the code of one still waiting.
    if (message == kWmQuit) {
        q.quit = static_cast<RTS_I32>(wParam);
        Wake(q);
    } else {
        PostLocked(q, MakeMsg(nullptr, message, wParam, lParam));
    }
    return ERR_OK;
}

void RunPendingCalls() { RunCalls(*CurrentQueueShared()); }

// Sets the calling thread's own queue, and a thread that runs this is not waiting, so no wake is
// needed.
void PostQuitMessage(RTS_I32 code) {
    std::lock_guard<std::mutex> guard(S().lock);
    CurrentQueueLocked().quit = code;
}

// The keys as they were at the last input message taken, not as they are now.
RTS_UI32 CurrentModifiers() {
    std::lock_guard<std::mutex> guard(S().lock);
    return CurrentQueueLocked().modifiers;
}

RTS_RESULT SetTimer(Hwnd hwnd, RTS_UI32 id, RTS_UI32 periodMs, TimerProc proc) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    // A period of 3 becomes 10; a longer one is kept.
    periodMs = std::max(periodMs, kMinTimerPeriodMs);
    ThreadQueue& q = *w->thread;
    const uint64_t next = pal::ClockNs() + static_cast<uint64_t>(periodMs) * 1000000ull;
    auto it = std::find_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    // The window and id together name a timer. Setting it again replaces period and function and
    // starts the wait anew.
    if (it != q.timers.end()) {
        *it = Timer{hwnd, id, periodMs, next, proc};
    } else {
        q.timers.push_back(Timer{hwnd, id, periodMs, next, proc});
    }
    Wake(q);  // the wait may run towards a later deadline
    return ERR_OK;
}

RTS_RESULT KillTimer(Hwnd hwnd, RTS_UI32 id) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    ThreadQueue& q = *w->thread;
    auto it = std::find_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == q.timers.end()) return ERR_NO_OBJECT;
    q.timers.erase(it);
    // A tick already queued does not come after the timer was stopped.
    q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                  [&](const Msg& m) { return m.hwnd == hwnd && m.message == kWmTimer && m.wParam == id; }),
                   q.posted.end());
    return ERR_OK;
}

bool GetGestureInfo(RTS_INTPTR lParam, GestureInfo* pInfo) {
    if (pInfo == nullptr || lParam == 0) return false;
    std::lock_guard<std::mutex> guard(S().lock);
    ThreadQueue& q = CurrentQueueLocked();
    auto* gesture = reinterpret_cast<const GestureInfo*>(lParam);
    // The value is compared as an address first and read only if it belongs to a gesture now being
    // dispatched on this thread. A pointer kept from an earlier message gives false.
    if (std::find(q.liveGestures.begin(), q.liveGestures.end(), gesture) == q.liveGestures.end()) return false;
    *pInfo = *gesture;
    return true;
}

RTS_INTPTR DefWindowProc(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam) {
    switch (message) {
    case kWmClose:
        // A window that wants to stay open, or to end in its own way, has to handle kWmClose
        // before it gets here, as DialogProc does.
        DestroyWindow(hwnd);
        return 0;
    case kWmSysKeyDown:
        // Alt+F4 closes the top-level window.
        if (wParam == kVkF4 && (CurrentModifiers() & kModAlt) != 0) {
            // The key may have gone to a child with the focus. The close is sent to the top-level
            // procedure, which can still refuse it.
            Hwnd top = TopLevel(hwnd);
            if (top != nullptr) SendMessage(top, kWmClose, 0, 0);
        }
        return 0;
    case kWmEraseBkgnd: {
        std::optional<pal::draw::Color> background;
        {
            // The colour is copied under the lock, and the drawing happens after it is released.
            std::lock_guard<std::mutex> guard(S().lock);
            WindowRec* w = WindowLocked(hwnd);
            if (w != nullptr) background = w->cls->background;
        }
        auto* dc = reinterpret_cast<pal::draw::Dc*>(wParam);
        const auto* area = reinterpret_cast<const Rect*>(lParam);
        if (!background || dc == nullptr || area == nullptr) return 0;
        // The caller goes on drawing with the same context, so its background colour is put back.
        // The result 1 reports that the area was filled, 0 that it was not.
        pal::draw::Color previous = pal::draw::SetBkColor(dc, *background);
        pal::draw::FillBackground(dc, *area);
        pal::draw::SetBkColor(dc, previous);
        return 1;
    }
    case kWmPaint: {
        PaintInfo info;
        BeginPaint(hwnd, &info);
        EndPaint(hwnd, &info);
        return 0;
    }
    case kWmSetCursor: {
        // The parent decides first, as on the device; then the class's shape, if it has one.
        Hwnd parent = Parent(hwnd);
        if (parent != nullptr && SendMessage(parent, kWmSetCursor, wParam, lParam) != 0) return 1;
        std::optional<Cursor> cursor;
        {
            std::lock_guard<std::mutex> guard(S().lock);
            WindowRec* w = WindowLocked(hwnd);
            if (w != nullptr) cursor = w->cls->cursor;
        }
        // While the question passes up, wParam still names the window under the pointer. A parent
        // that falls through to here sees another handle than its own and answers 0, so the
        // child's class shape is used, not the parent's.
        if (!cursor || reinterpret_cast<Hwnd>(wParam) != hwnd) return 0;
        SetCursor(hwnd, *cursor);
        return 1;
    }
    case kWmActivate: {
        // An activated window takes the focus unless one of its children has it, or it is
        // disabled (a modal dialog of its thread has the input).
        if (wParam == 0 || !IsEnabled(hwnd)) return 0;
        Hwnd focus = Focus();
        if (focus == nullptr || TopLevel(focus) != hwnd) SetFocus(hwnd);
        return 0;
    }
    default:
        return 0;
    }
}

}  // namespace pal::ui::wnd
