// The window module's model: start and end, thread queues, classes, windows and their state
// (visibility, place, text, font, focus, pointer shape, gestures).
#include "PalUiWndPrivate.h"

#include "PalDrawPrivate.h"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pal::ui::wnd {
namespace detail {
namespace {

// The calling thread's queue; its end destroys the thread's windows, as the device does when
// a thread ends.
struct QueueHolder {
    // Shared with State::threads and with the records of the thread's windows, so the queue lives
    // on while one of them still holds it. It stays null until CurrentQueueLocked first runs on
    // this thread.
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (!queue) return;
        {
            std::lock_guard<std::mutex> guard(S().lock);
            // Exit closes the queues it finds, and a later Init starts a new generation. In either
            // case the windows of this queue are gone and the current state is no longer its to
            // change.
            if (queue->closed || queue->generation != S().generation) return;
        }
        // The lock is let go for this call: it is not recursive, and destroying a window sends
        // kWmDestroy to a procedure that may call back into this module.
        DestroyThreadWindows(*queue);
        std::lock_guard<std::mutex> guard(S().lock);
        queue->closed = true;
        // The native side goes after the windows, because FreeWindowLocked needs it to take down
        // theirs.
        queue->native.reset();
        S().threads.erase(queue->id);
    }
};
thread_local QueueHolder t_queue;

}  // namespace

// Runs when the last holder lets go (the thread, the thread table or a window record), so the
// descriptor stays open for a Wake through any of them.
ThreadQueue::~ThreadQueue() {
    if (wakeFd >= 0) ::close(wakeFd);
}

State& S() {
    static State* state = new State();  // never destroyed: threads may still post at exit
    return *state;
}

// The caller holds S().lock, as for the other functions whose names end in Locked. The pointer is
// good until the lock is released; after that the window may be gone and has to be looked up again
// by its handle. Null and unknown handles give null, which also ends the walks up the parent
// chain.
WindowRec* WindowLocked(Hwnd hwnd) {
    if (hwnd == nullptr) return nullptr;
    auto it = S().windows.find(hwnd);
    return it == S().windows.end() ? nullptr : it->second.get();
}

// Makes class names compare without regard to case, for ASCII letters alone: "Edit" and "EDIT"
// both become "edit", while other bytes stay as they are whatever the locale. Registration, lookup
// and removal must all go through it to meet at the same key.
std::string Fold(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Makes the queue on the thread's first use, and again after Exit closed the old one or Init began
// a new generation. The new queue is entered in the thread table, where Exit finds it to close and
// wake it.
ThreadQueue& CurrentQueueLocked() {
    State& s = S();
    std::shared_ptr<ThreadQueue>& q = t_queue.queue;
    if (!q || q->closed || q->generation != s.generation) {
        q = std::make_shared<ThreadQueue>();
        q->id = s.nextThread++;
        q->generation = s.generation;
        q->owner = std::this_thread::get_id();
        // Non-blocking, so that Wake, which DeferToOwner calls with the lock held, returns at once
        // even when the counter is full.
        q->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        s.threads[q->id] = q;
    }
    return *q;
}

// For a caller that goes on using the queue after the lock is released: the shared pointer keeps
// it alive even if Exit drops it from the table meanwhile.
std::shared_ptr<ThreadQueue> CurrentQueueShared() {
    std::lock_guard<std::mutex> guard(S().lock);
    CurrentQueueLocked();
    return t_queue.queue;
}

void Wake(ThreadQueue& queue) {
    // The descriptor is negative when eventfd failed; the queue then works without a wake-up.
    if (queue.wakeFd < 0) return;
    // An eventfd takes writes of eight bytes, which it adds to its counter; a shorter one is
    // refused.
    const uint64_t one = 1;
    ssize_t n = ::write(queue.wakeFd, &one, sizeof one);  // a full counter wakes the thread already
    (void)n;
}

// A closed queue has no owner, not even the thread that made it.
bool IsOwnerLocked(const WindowRec& window) {
    return window.thread && window.thread->owner == std::this_thread::get_id() && !window.thread->closed;
}

// Hands a call to the thread that owns the window. True means it was queued and the caller returns
// ERR_OK before it has run, so its later result is lost. False means the caller carries on itself,
// either as the owner or because the handle is unknown, which its own lookup then reports. The
// closure may run after the caller has returned, so it must capture by value.
bool DeferToOwner(Hwnd hwnd, std::function<void()> call) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr || IsOwnerLocked(*w)) return false;
    w->thread->calls.push_back(std::move(call));
    Wake(*w->thread);
    return true;
}

// A window counts as visible when it and its ancestors are all shown and none is being destroyed;
// a shown child of a hidden parent is not visible.
bool IsVisibleLocked(const WindowRec& window) {
    for (const WindowRec* w = &window; w != nullptr; w = WindowLocked(w->parent)) {
        if (!w->visible || w->destroying) return false;
    }
    return true;
}

bool IsEnabledLocked(const WindowRec& window) {
    for (const WindowRec* w = &window; w != nullptr; w = WindowLocked(w->parent)) {
        if (!w->enabled) return false;
    }
    return true;
}

// Gives the window itself when it has no parent, and null for null or when an ancestor is no
// longer registered.
WindowRec* TopLevelLocked(WindowRec* window) {
    while (window != nullptr && window->parent != nullptr) window = WindowLocked(window->parent);
    return window;
}

// Adds up the offsets of the window and its ancestors but stops short of the top-level window,
// whose x and y are a screen position. A button at (10, 20) in a panel at (5, 5) starts at (15,
// 25); a top-level window starts at (0, 0).
Rect RectInTopLocked(const WindowRec& window) {
    Rect r{0, 0, window.width, window.height};
    for (const WindowRec* w = &window; w != nullptr && w->parent != nullptr; w = WindowLocked(w->parent)) {
        r.left += w->x;
        r.top += w->y;
    }
    r.right = r.left + window.width;
    r.bottom = r.top + window.height;
    return r;
}

// Right and bottom lie outside: a rectangle from 0 to 10 holds 9 but not 10, so neighbours that
// share an edge never both claim a point.
bool Contains(const Rect& rect, int x, int y) {
    return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

// Rectangles that do not meet give an empty one, not one turned inside out: 0 to 10 with 20 to 30
// gives left 20 and right 10, and right is then raised to 20.
Rect Intersect(const Rect& a, const Rect& b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

bool IsEmpty(const Rect& rect) { return rect.right <= rect.left || rect.bottom <= rect.top; }

namespace {

// A window counts as within itself, so callers need no separate test for the window they ask
// about.
bool IsWithinLocked(Hwnd hwnd, Hwnd ancestor) {
    for (WindowRec* w = WindowLocked(hwnd); w != nullptr; w = WindowLocked(w->parent)) {
        if (w->handle == ancestor) return true;
    }
    return false;
}

// Releases what the record owns but leaves the record in the table; the caller erases it. Pointers
// are cleared as they are released, and the native window goes while the queue still has its
// native side, so this must run before that is reset.
void FreeWindowLocked(WindowRec& w) {
    // The edit control's state goes with it even when a subclass kept kWmDestroy to itself.
    if (w.classData != nullptr && w.cls->proc == EditProc) EditFreeStateLocked(w);
    if (w.native != nullptr && w.thread && w.thread->native) w.thread->native->DestroyWindow(w);
    w.native = nullptr;
    if (w.surface != nullptr) cairo_surface_destroy(w.surface);
    w.surface = nullptr;
    if (w.update != nullptr) cairo_region_destroy(w.update);
    w.update = nullptr;
    pal::draw::Release(w.font);
    w.font = nullptr;
}

void RegisterEditClassLocked() {
    auto cls = std::make_shared<ClassRec>();
    cls->name = kEditClass;
    cls->proc = EditProc;
    cls->background = pal::draw::Rgb(255, 255, 255);
    cls->cursor = Cursor::kIBeam;
    // Makes UnregisterClass refuse to remove it. Exit clears all classes, so each Init registers
    // this one anew.
    cls->builtin = true;
    S().classes[Fold(kEditClass)] = cls;
}

}  // namespace
}  // namespace detail

using namespace detail;

// --- lifecycle -----------------------------------------------------------------------------

RTS_RESULT Init() {
    std::lock_guard<std::mutex> guard(S().lock);
    State& s = S();
    // A second Init without an Exit changes nothing and is reported.
    if (s.initialised) return ERR_DUPLICATE;
    // The backend is taken over from the UI module as it stands now; when that is not initialised,
    // the windows live in memory alone.
    s.backend = pal::ui::Initialised() ? pal::ui::ActiveBackend() : Backend::Headless;
    s.display = s.backend == Backend::X11 ? pal::ui::DisplayName() : std::string();
    // Marks queues left over from an earlier run as stale, so that CurrentQueueLocked replaces
    // them.
    ++s.generation;
    s.initialised = true;
    s.workArea.reset();
    s.caretBlinkMs = 500;
    RegisterEditClassLocked();
    pal::draw::SetWindowSurfaces(&Surfaces());
    return ERR_OK;
}

// Ends the module in two steps: the calling thread's windows are destroyed with messages and
// without the lock, then everything left is freed under it. Windows of other threads are freed
// without kWmDestroy, since their procedures belong to threads other than this one.
RTS_RESULT Exit() {
    std::shared_ptr<ThreadQueue> own;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (!S().initialised) return ERR_NOT_INITIALIZED;
        auto it = S().threads.find(t_queue.queue ? t_queue.queue->id : 0);
        // A copy of the shared pointer keeps the queue alive while its windows are destroyed
        // without the lock.
        if (it != S().threads.end()) own = it->second;
    }
    // The calling thread's windows go the ordinary way: their procedures see kWmDestroy.
    if (own) DestroyThreadWindows(*own);
    std::lock_guard<std::mutex> guard(S().lock);
    State& s = S();
    // Windows first, queues after: FreeWindowLocked reaches the native side through the window's
    // queue, and the loop below resets it.
    for (auto& [h, w] : s.windows) {
        FreeWindowLocked(*w);
    }
    s.windows.clear();
    for (auto& [id, q] : s.threads) {
        q->closed = true;
        q->native.reset();
        // A thread waiting on its descriptor comes back and can see that its queue is closed.
        Wake(*q);
    }
    s.threads.clear();
    s.classes.clear();
    s.workArea.reset();
    s.initialised = false;
    pal::draw::SetWindowSurfaces(nullptr);
    return ERR_OK;
}

bool Initialised() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().initialised;
}

Backend ActiveBackend() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().backend;
}

// --- classes -------------------------------------------------------------------------------

RTS_RESULT RegisterClass(const ClassDesc& desc) {
    std::lock_guard<std::mutex> guard(S().lock);
    if (!S().initialised) return ERR_NOT_INITIALIZED;
    if (desc.name.empty()) return ERR_PARAMETER;
    std::string folded = Fold(desc.name);
    if (S().classes.count(folded) != 0) return ERR_DUPLICATE;
    auto cls = std::make_shared<ClassRec>();
    cls->name = desc.name;
    cls->proc = desc.proc;
    cls->background = desc.background;
    cls->cursor = desc.cursor;
    S().classes[folded] = cls;
    return ERR_OK;
}

RTS_RESULT UnregisterClass(std::string_view name) {
    std::lock_guard<std::mutex> guard(S().lock);
    auto it = S().classes.find(Fold(name));
    if (it == S().classes.end()) return ERR_NO_OBJECT;
    if (it->second->builtin) return ERR_OPERATION_DENIED;
    for (const auto& [h, w] : S().windows) {
        // A class stays while a window uses it, so the same name cannot come to mean another class
        // under a living window.
        if (w->cls == it->second) return ERR_OPERATION_DENIED;
    }
    S().classes.erase(it);
    return ERR_OK;
}

// --- windows -------------------------------------------------------------------------------

Hwnd CreateWindow(const CreateParams& params, RTS_RESULT* pResult) {
    RTS_RESULT ignored = ERR_OK;
    RTS_RESULT& result = pResult != nullptr ? *pResult : ignored;
    Hwnd handle = nullptr;
    RTS_UI32 style = params.style;
    if (params.parent != nullptr) style |= kWsChild;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        State& s = S();
        if (!s.initialised) {
            result = ERR_NOT_INITIALIZED;
            return nullptr;
        }
        auto cls = s.classes.find(Fold(params.className));
        if (cls == s.classes.end()) {
            result = ERR_NO_OBJECT;
            return nullptr;
        }
        WindowRec* parent = WindowLocked(params.parent);
        // A parent must exist, belong to the calling thread and not be on its way out, so a tree
        // of windows lives on one thread. A parent handle that is unknown fails too: it has set
        // kWsChild above, and that style without a parent is refused.
        bool parentOk = parent != nullptr ? IsOwnerLocked(*parent) && !parent->destroying : (style & kWsChild) == 0;
        if (!parentOk || params.width < 0 || params.height < 0) {
            result = ERR_PARAMETER;
            return nullptr;
        }
        // Must come before t_queue.queue is copied below, since this call may create or replace
        // that queue.
        ThreadQueue& q = CurrentQueueLocked();
        auto rec = std::make_unique<WindowRec>();
        // A number from a counter, not the address of the record: a stale handle fails the lookup
        // in WindowLocked instead of reaching freed memory.
        handle = reinterpret_cast<Hwnd>(s.nextHandle++);
        rec->handle = handle;
        rec->cls = cls->second;
        rec->thread = t_queue.queue;
        rec->parent = params.parent;
        // Visibility is kept in the visible field, and Style puts the flag back from there. The
        // window starts out of sight until ShowWindow runs at the end.
        rec->style = style & ~kWsVisible;
        rec->proc = cls->second->proc != nullptr ? cls->second->proc : DefWindowProc;
        rec->text = std::u16string(params.title);
        rec->x = params.x;
        rec->y = params.y;
        rec->width = params.width;
        rec->height = params.height;
        // Surface and native window belong to top-level windows; a child has neither.
        if (parent == nullptr) {
            rec->surface = nullptr;
            ResizeSurfaceLocked(*rec, params.width, params.height);
            if (rec->surface == nullptr) {
                result = ERR_NO_MEMORY;
                return nullptr;
            }
            // The thread's connection is opened with its first top-level window and shared by
            // those that follow.
            if (s.backend == Backend::X11 && !q.native) q.native = OpenX11Thread(s.display);
            if (q.native && !q.native->CreateWindow(*rec)) {
                FreeWindowLocked(*rec);
                result = ERR_FAILED;
                return nullptr;
            }
        }
        // Linked in after the last failure above, so that a window which could not be made leaves
        // no trace in its parent.
        if (parent != nullptr) parent->children.push_back(handle);
        s.windows[handle] = std::move(rec);
    }
    CreateStruct cs{params.createData, params.parent, style, params.x, params.y, params.width, params.height};
    RTS_INTPTR created = SendMessage(handle, kWmCreate, 0, reinterpret_cast<RTS_INTPTR>(&cs));
    // The procedure refuses the window by returning -1, or has already destroyed it while handling
    // kWmCreate; DestroyWindow copes with a handle that is gone.
    if (created == -1 || !IsWindow(handle)) {
        DestroyWindow(handle);
        result = ERR_FAILED;
        return nullptr;
    }
    // Width in the low 16 bits, height in the next 16: 800 by 480 is sent as 0x01E00320.
    SendMessage(handle, kWmSize, 0, static_cast<RTS_INTPTR>((params.width & 0xFFFF) | (params.height & 0xFFFF) << 16));
    if ((style & kWsVisible) != 0) ShowWindow(handle, true);
    result = ERR_OK;
    return handle;
}

// Works in three steps: mark the window under the lock, send kWmDestroy and destroy the children
// without it, then take the lock again to unhook and free the record. The window sees kWmDestroy
// before its children do, while they still exist.
RTS_RESULT DestroyWindow(Hwnd hwnd) {
    if (DeferToOwner(hwnd, [hwnd] { DestroyWindow(hwnd); })) return ERR_OK;
    std::vector<Hwnd> children;
    bool focusInside = false;
    Hwnd parent = nullptr;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hwnd);
        if (w == nullptr) return ERR_INVALID_HANDLE;
        // A procedure that calls DestroyWindow again while handling kWmDestroy ends here instead
        // of recursing.
        if (w->destroying) return ERR_OK;
        // A shown child leaves its place in the parent to be painted anew.
        if (w->visible && w->parent != nullptr) {
            if (WindowRec* p = WindowLocked(w->parent); p != nullptr) {
                Rect place{w->x, w->y, w->x + w->width, w->y + w->height};
                InvalidateLocked(*p, &place, true);
            }
        }
        if (w->visible && w->native != nullptr && w->thread->native) {
            w->visible = false;
            w->thread->native->Show(*w);
        }
        w->destroying = true;
        // A copy, because each child removes itself from the parent's list as it is destroyed.
        children = w->children;
        parent = w->parent;
        // Found out now, because the walk from the focus up to this window fails once the children
        // are gone.
        focusInside = w->thread->focus != nullptr && IsWithinLocked(w->thread->focus, hwnd);
    }
    SendMessage(hwnd, kWmDestroy, 0, 0);
    for (Hwnd child : children) DestroyWindow(child);
    std::lock_guard<std::mutex> guard(S().lock);
    // Looked up again: the record may have gone while the lock was released.
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_OK;
    ThreadQueue& q = *w->thread;
    // Timers, waiting messages and the handles kept in the queue must not outlive the window. The
    // focus passes to the parent if that still exists, and no focus messages are sent here.
    q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(), [hwnd](const Timer& t) { return t.hwnd == hwnd; }),
                   q.timers.end());
    RemoveMessagesLocked(q, hwnd);
    if (focusInside || q.focus == hwnd) q.focus = parent != nullptr && WindowLocked(parent) ? parent : nullptr;
    if (q.capture == hwnd) q.capture = nullptr;
    if (q.active == hwnd) q.active = nullptr;
    if (q.lastDown.hwnd == hwnd) q.lastDown.valid = false;
    if (WindowRec* p = WindowLocked(parent); p != nullptr) {
        p->children.erase(std::remove(p->children.begin(), p->children.end(), hwnd), p->children.end());
    }
    FreeWindowLocked(*w);
    S().windows.erase(hwnd);
    return ERR_OK;
}

bool IsWindow(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    return WindowLocked(hwnd) != nullptr;
}

Hwnd Parent(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr ? w->parent : nullptr;
}

Hwnd TopLevel(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* top = TopLevelLocked(WindowLocked(hwnd));
    return top != nullptr ? top->handle : nullptr;
}

std::string ClassName(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr ? w->cls->name : std::string();
}

RTS_UI32 Style(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr ? w->style | (w->visible ? kWsVisible : 0) : 0;
}

RTS_UINTPTR UserData(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr ? w->userData : 0;
}

RTS_RESULT SetUserData(Hwnd hwnd, RTS_UINTPTR value) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    w->userData = value;
    return ERR_OK;
}

WndProc Proc(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr ? w->proc : nullptr;
}

// Returns the procedure it replaces, so that a subclass can pass messages on to it. Null means
// nothing was changed.
WndProc SetProc(Hwnd hwnd, WndProc proc) {
    if (proc == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return nullptr;
    WndProc previous = w->proc;
    w->proc = proc;
    return previous;
}

bool OwnedByCurrentThread(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr && IsOwnerLocked(*w);
}

// --- state ---------------------------------------------------------------------------------

RTS_RESULT ShowWindow(Hwnd hwnd, bool show) {
    if (DeferToOwner(hwnd, [hwnd, show] { ShowWindow(hwnd, show); })) return ERR_OK;
    Hwnd newFocus = nullptr;
    bool moveFocus = false;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hwnd);
        if (w == nullptr) return ERR_INVALID_HANDLE;
        // Asking for the state the window already has does nothing, so no repaint or activation
        // follows.
        if (w->visible == show || w->destroying) return ERR_OK;
        w->visible = show;
        ThreadQueue& q = *w->thread;
        if (w->parent == nullptr && q.native) q.native->Show(*w);
        if (show) {
            InvalidateLocked(*w, nullptr, true);
            if (w->parent == nullptr) ActivateShownLocked(*w);
        } else {
            if (WindowRec* p = WindowLocked(w->parent); p != nullptr) {
                Rect place{w->x, w->y, w->x + w->width, w->y + w->height};
                InvalidateLocked(*p, &place, true);
            }
            // The focus inside a window that goes out of sight returns to its parent.
            if (q.focus != nullptr && IsWithinLocked(q.focus, hwnd)) {
                moveFocus = true;
                newFocus = w->parent;
            }
            if (q.active == hwnd) q.active = nullptr;
        }
    }
    // Done after the lock is released, since SetFocus takes it and sends messages. For a top-level
    // window the parent is null, which clears the thread's focus.
    if (moveFocus) SetFocus(newFocus);
    return ERR_OK;
}

bool IsVisible(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr && IsVisibleLocked(*w);
}

// Coordinates are relative to the parent for a child and to the screen for a top-level window.
// Negative sizes become 0, and a call that changes nothing sends and repaints nothing.
RTS_RESULT SetWindowPos(Hwnd hwnd, int x, int y, int width, int height) {
    if (DeferToOwner(hwnd, [=] { SetWindowPos(hwnd, x, y, width, height); })) return ERR_OK;
    width = std::max(0, width);
    height = std::max(0, height);
    bool sized = false;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hwnd);
        if (w == nullptr) return ERR_INVALID_HANDLE;
        sized = width != w->width || height != w->height;
        const bool moved = x != w->x || y != w->y;
        if (!sized && !moved) return ERR_OK;
        if (w->parent != nullptr && w->visible) {
            if (WindowRec* p = WindowLocked(w->parent); p != nullptr) {
                // The old place, taken before the fields change, so that the parent paints over
                // what the child leaves behind.
                Rect place{w->x, w->y, w->x + w->width, w->y + w->height};
                InvalidateLocked(*p, &place, true);
            }
        }
        w->x = x;
        w->y = y;
        w->width = width;
        w->height = height;
        if (w->parent == nullptr) {
            if (sized) ResizeSurfaceLocked(*w, width, height);
            if (w->thread->native) w->thread->native->Move(*w);
        }
        // A top-level window that merely moves keeps its surface and needs no painting; a moved
        // child must be drawn at its new place.
        if (sized || w->parent != nullptr) InvalidateLocked(*w, nullptr, true);
    }
    if (sized) SendMessage(hwnd, kWmSize, 0, static_cast<RTS_INTPTR>((width & 0xFFFF) | (height & 0xFFFF) << 16));
    return ERR_OK;
}

RTS_RESULT GetWindowRect(Hwnd hwnd, Rect* pRect) {
    if (pRect == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    WindowRec* top = TopLevelLocked(w);
    // From top-level to screen coordinates: a 30 by 40 child at (10, 20) in a window at (100, 50)
    // gives (110, 70) to (140, 110).
    Rect r = RectInTopLocked(*w);
    *pRect = Rect{r.left + top->x, r.top + top->y, r.right + top->x, r.bottom + top->y};
    return ERR_OK;
}

RTS_RESULT GetClientRect(Hwnd hwnd, Rect* pRect) {
    if (pRect == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    *pRect = Rect{0, 0, w->width, w->height};
    return ERR_OK;
}

// The window manager's frame lies outside the X window: the client area is the whole window.
Rect AdjustWindowRect(const Rect& rect, RTS_UI32 /*style*/) { return rect; }

// The point is changed in place, and left alone on failure. A point left of or above the window
// comes out negative.
RTS_RESULT ScreenToClient(Hwnd hwnd, Point* pPoint) {
    if (pPoint == nullptr) return ERR_PARAMETER;
    Rect r;
    RTS_RESULT result = GetWindowRect(hwnd, &r);
    if (result != ERR_OK) return result;
    pPoint->x -= r.left;
    pPoint->y -= r.top;
    return ERR_OK;
}

Rect WorkArea() {
    std::lock_guard<std::mutex> guard(S().lock);
    State& s = S();
    // Asked once and then kept until Init or Exit resets it, so a later change of the screen does
    // not show here. Without X11 the answer is 800 by 480.
    if (!s.workArea) {
        Rect area{0, 0, 800, 480};
        if (s.backend == Backend::X11) X11WorkArea(s.display, &area);
        s.workArea = area;
    }
    return *s.workArea;
}

RTS_RESULT SetText(Hwnd hwnd, std::u16string_view text) {
    // The view may point at text that is gone by the time the owner runs a deferred call.
    std::u16string copy(text);
    if (DeferToOwner(hwnd, [hwnd, copy] { SetText(hwnd, copy); })) return ERR_OK;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hwnd);
        if (w == nullptr) return ERR_INVALID_HANDLE;
        w->text = std::move(copy);
        if (w->native != nullptr && w->thread->native) w->thread->native->Title(*w);
    }
    // The message carries no text; a procedure that wants it reads it with Text.
    SendMessage(hwnd, kWmSetText, 0, 0);
    return ERR_OK;
}

std::u16string Text(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr ? w->text : std::u16string();
}

RTS_RESULT SetFont(Hwnd hwnd, pal::draw::Font* font, bool redraw) {
    if (!IsWindow(hwnd)) return ERR_INVALID_HANDLE;
    // The reference is taken now: the caller may release its own before the owner runs.
    pal::draw::AddRef(font);
    // Uses up the reference taken above exactly once: the window keeps it until the next SetFont
    // or its end, or it is released here if the window has gone. Taking it before the old font is
    // released also makes it harmless to set the same font again.
    auto apply = [hwnd, font, redraw] {
        {
            std::lock_guard<std::mutex> guard(S().lock);
            WindowRec* w = WindowLocked(hwnd);
            if (w == nullptr) {
                pal::draw::Release(font);
                return;
            }
            pal::draw::Release(w->font);
            w->font = font;
            if (redraw) InvalidateLocked(*w, nullptr, true);
        }
        SendMessage(hwnd, kWmSetFont, reinterpret_cast<RTS_UINTPTR>(font), redraw ? 1 : 0);
    };
    if (!DeferToOwner(hwnd, apply)) apply();
    return ERR_OK;
}

// Adds no reference for the caller: the window may release the font at its next SetFont or when it
// is destroyed.
pal::draw::Font* FontOf(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr ? w->font : nullptr;
}

// The focus is kept per thread. Null clears that of the calling thread; a handle sets that of the
// window's owner.
RTS_RESULT SetFocus(Hwnd hwnd) {
    if (hwnd != nullptr && DeferToOwner(hwnd, [hwnd] { SetFocus(hwnd); })) return ERR_OK;
    Hwnd previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hwnd);
        if (hwnd != nullptr && (w == nullptr || w->destroying)) return ERR_INVALID_HANDLE;
        ThreadQueue& q = w != nullptr ? *w->thread : CurrentQueueLocked();
        previous = q.focus;
        if (previous == hwnd) return ERR_OK;
        // Set before the messages go out, so that Focus already gives the new window inside both
        // handlers.
        q.focus = hwnd;
        WindowRec* top = TopLevelLocked(w);
        // Keys reach a window of ours only where the display gives it the input focus.
        if (top != nullptr && q.active != top->handle && q.native) q.native->Focus(*top);
    }
    // The loser hears first and is told the winner, then the other way round. Both handles are
    // checked again because a handler may have destroyed either window.
    if (previous != nullptr && IsWindow(previous)) SendMessage(previous, kWmKillFocus, reinterpret_cast<RTS_UINTPTR>(hwnd), 0);
    if (hwnd != nullptr && IsWindow(hwnd)) SendMessage(hwnd, kWmSetFocus, reinterpret_cast<RTS_UINTPTR>(previous), 0);
    return ERR_OK;
}

Hwnd Focus() {
    std::lock_guard<std::mutex> guard(S().lock);
    return CurrentQueueLocked().focus;
}

// Takes effect at once from any thread and sends no message. Disabling also ends a mouse capture
// held by the window or one inside it; children keep their own flag, and IsEnabled takes the
// ancestors into account.
RTS_RESULT EnableWindow(Hwnd hwnd, bool enable) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    w->enabled = enable;
    if (!enable && w->thread->capture != nullptr && IsWithinLocked(w->thread->capture, hwnd)) w->thread->capture = nullptr;
    return ERR_OK;
}

bool IsEnabled(Hwnd hwnd) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    return w != nullptr && IsEnabledLocked(*w);
}

RTS_RESULT SetCursor(Hwnd hwnd, Cursor cursor) {
    if (DeferToOwner(hwnd, [hwnd, cursor] { SetCursor(hwnd, cursor); })) return ERR_OK;
    std::lock_guard<std::mutex> guard(S().lock);
    // The pointer shape is kept per top-level window: setting it on a child changes it for the
    // whole window.
    WindowRec* top = TopLevelLocked(WindowLocked(hwnd));
    if (top == nullptr) return ERR_INVALID_HANDLE;
    if (top->cursor == cursor) return ERR_OK;
    top->cursor = cursor;
    if (top->native != nullptr && top->thread->native) top->thread->native->SetCursor(*top);
    return ERR_OK;
}

void SetCaretBlinkTime(RTS_UI32 ms) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().caretBlinkMs = ms;
}

RTS_UI32 CaretBlinkTime() {
    std::lock_guard<std::mutex> guard(S().lock);
    return S().caretBlinkMs;
}

RTS_RESULT EnableGestures(Hwnd hwnd, bool directManipulation) {
    if (DeferToOwner(hwnd, [hwnd, directManipulation] { EnableGestures(hwnd, directManipulation); })) return ERR_OK;
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    if (w->parent != nullptr) return ERR_PARAMETER;  // the touch screen reports to top-level windows
    w->gestures = directManipulation;
    // Either way the tracking starts afresh, so no half-finished touch carries over into the new
    // mode. Turning gestures off clears the flag but asks nothing of the native side.
    w->touch = TouchTrack{};
    if (directManipulation && w->native != nullptr && w->thread->native) w->thread->native->EnableTouch(*w);
    return ERR_OK;
}

}  // namespace pal::ui::wnd
