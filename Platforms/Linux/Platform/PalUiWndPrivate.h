// Inside the window module: the model every file shares (classes, windows, thread queues),
// the display connection a thread owns, and the helpers between the files.
//
// One lock guards the model. Window procedures, timer procedures and the display's event
// reading run without it; everything that changes a window runs on its owner thread.
#pragma once

#include "PalUiWnd.h"

#include <cairo.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace pal::ui::wnd::detail {

struct ClassRec {
    std::string name;
    WndProc proc = nullptr;
    std::optional<pal::draw::Color> background;
    std::optional<Cursor> cursor;
    bool builtin = false;
};

struct ThreadQueue;

// Contacts of the touch screen, turned into the gestures of the device.
struct TouchTrack {
    int primary = -1;  // contact ids; -1 none
    int secondary = -1;
    Point primaryAt;  // client coordinates
    Point secondaryAt;
};

struct WindowRec {
    Hwnd handle = nullptr;
    std::shared_ptr<ClassRec> cls;
    std::shared_ptr<ThreadQueue> thread;
    Hwnd parent = nullptr;
    std::vector<Hwnd> children;  // in creation order
    RTS_UI32 style = 0;
    WndProc proc = nullptr;
    RTS_UINTPTR userData = 0;
    void* classData = nullptr;  // the class's own record (the edit control's state)
    std::u16string text;
    pal::draw::Font* font = nullptr;  // one reference held
    int x = 0, y = 0, width = 0, height = 0;
    bool visible = false;
    bool enabled = true;
    bool destroying = false;

    cairo_region_t* update = nullptr;  // client coordinates; null or empty: valid
    bool erase = false;
    bool painting = false;    // between BeginPaint and EndPaint
    bool beganPaint = false;  // BeginPaint was called for the paint message being dispatched
    Rect paintRect;

    // Top-level windows only.
    cairo_surface_t* surface = nullptr;  // the client area as shown
    Cursor cursor = Cursor::kArrow;
    bool gestures = false;
    TouchTrack touch;
    void* native = nullptr;  // the display connection's record of the window
};

struct Timer {
    Hwnd hwnd = nullptr;
    RTS_UI32 id = 0;
    RTS_UI32 periodMs = 0;
    uint64_t nextNs = 0;
    TimerProc proc = nullptr;
};

class NativeThread;

struct ThreadQueue {
    ThreadId id = 0;
    uint64_t generation = 0;
    std::thread::id owner;
    int wakeFd = -1;
    std::deque<Msg> posted;
    std::optional<RTS_I32> quit;
    std::vector<Timer> timers;
    // Changes other threads asked for, carried out here.
    std::deque<std::function<void()>> calls;
    Hwnd focus = nullptr;
    Hwnd active = nullptr;
    Hwnd capture = nullptr;  // holds the pointer while the left button is down
    bool buttonDown = false;
    RTS_UI32 modifiers = 0;  // of the message being handled
    std::set<RTS_UI32> keysDown;
    struct {
        bool valid = false;
        Hwnd hwnd = nullptr;
        RTS_UI32 time = 0;
        Point at;  // screen coordinates
    } lastDown;
    std::vector<const GestureInfo*> liveGestures;  // of the messages being dispatched
    std::shared_ptr<NativeThread> native;          // X11: the thread's display connection
    bool closed = false;
    ~ThreadQueue();
};

// The display connection of one thread (X11). Runs on its thread only; the window calls with
// the model's lock held, ProcessEvents without it.
class NativeThread {
public:
    virtual ~NativeThread() = default;
    virtual int Fd() const = 0;
    // Sends what is buffered; true when events are waiting already.
    virtual bool Flush() = 0;
    virtual bool CreateWindow(WindowRec& window) = 0;
    virtual void DestroyWindow(WindowRec& window) = 0;
    virtual void Show(WindowRec& window) = 0;
    virtual void Move(WindowRec& window) = 0;
    virtual void Title(WindowRec& window) = 0;
    virtual void SetCursor(WindowRec& window) = 0;
    virtual void Focus(WindowRec& window) = 0;
    virtual void EnableTouch(WindowRec& window) = 0;
    // Copies the area (client coordinates) of the window's surface to the screen.
    virtual void Present(WindowRec& window, const Rect& area) = 0;
    virtual unsigned long NativeId(const WindowRec& window) const = 0;
    // Reads the events waiting and delivers them (input.cpp's Deliver functions).
    virtual void ProcessEvents() = 0;
};

struct State {
    std::mutex lock;
    bool initialised = false;
    uint64_t generation = 0;
    Backend backend = Backend::Headless;
    std::string display;
    std::map<std::string, std::shared_ptr<ClassRec>> classes;  // by folded name
    std::map<Hwnd, std::unique_ptr<WindowRec>> windows;        // handles grow: creation order
    std::map<ThreadId, std::shared_ptr<ThreadQueue>> threads;
    RTS_UINTPTR nextHandle = 0x10000;
    ThreadId nextThread = 1;
    RTS_UI32 caretBlinkMs = 500;
    std::optional<Rect> workArea;
    std::function<std::optional<std::u16string>(const FileDialogRequest&)> fileResponder;
};

State& S();
// The caller holds the lock.
WindowRec* WindowLocked(Hwnd hwnd);
std::string Fold(std::string_view name);
// The calling thread's queue (made when missing); the caller holds the lock.
ThreadQueue& CurrentQueueLocked();
std::shared_ptr<ThreadQueue> CurrentQueueShared();
// Wakes the queue's waiting thread.
void Wake(ThreadQueue& queue);
// True when the window belongs to the calling thread.
bool IsOwnerLocked(const WindowRec& window);
// Another thread's window: the call is queued for its owner (true); the caller goes on when
// false (its own window, or no window at all).
bool DeferToOwner(Hwnd hwnd, std::function<void()> call);
// Queues the message; the caller holds the lock.
void PostLocked(ThreadQueue& queue, const Msg& msg);
Msg MakeMsg(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam);
bool IsVisibleLocked(const WindowRec& window);
bool IsEnabledLocked(const WindowRec& window);
WindowRec* TopLevelLocked(WindowRec* window);
// The window's rectangle in its top-level window's client coordinates.
Rect RectInTopLocked(const WindowRec& window);
bool Contains(const Rect& rect, int x, int y);
Rect Intersect(const Rect& a, const Rect& b);
bool IsEmpty(const Rect& rect);

// Painting (paint.cpp).
void InvalidateLocked(WindowRec& window, const Rect* pRect, bool erase);
void ResizeSurfaceLocked(WindowRec& top, int width, int height);
// Shows the area (top-level client coordinates) on the screen: now on the owner thread,
// else queued for it.
void PresentLocked(WindowRec& top, const Rect& area);
pal::draw::WindowSurfaces& Surfaces();
// Windows that need a paint: the first shown one of the thread, in creation order.
WindowRec* PaintCandidateLocked(ThreadQueue& queue);

// Messages (messages.cpp).
void RemoveMessagesLocked(ThreadQueue& queue, Hwnd hwnd);
void DestroyThreadWindows(ThreadQueue& queue);

// Input (input.cpp): what the display delivers, from any thread.
void DeliverMouse(Hwnd topLevel, recorder::MouseAction action, int x, int y, RTS_UI32 timeMs, RTS_UI32 modifiers);
void DeliverKey(Hwnd topLevel, RTS_UI32 vk, bool down, bool repeat, RTS_UI32 modifiers, RTS_UI16 character,
                RTS_UI32 timeMs);
void DeliverClose(Hwnd topLevel);
void DeliverActivate(Hwnd topLevel, bool active);
void DeliverExpose(Hwnd topLevel, const Rect& area);
void DeliverResize(Hwnd topLevel, int width, int height);
void DeliverMoved(Hwnd topLevel, int x, int y);
void DeliverTouch(Hwnd topLevel, int contact, recorder::TouchPhase phase, int x, int y);
// The window shown after it was hidden: it becomes the active one of its thread.
void ActivateShownLocked(WindowRec& top);

// The edit control (edit.cpp).
RTS_INTPTR EditProc(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam);
void EditFreeStateLocked(WindowRec& window);

// X11 (x11.cpp): null when X11 support is not built or the display does not open.
std::unique_ptr<NativeThread> OpenX11Thread(const std::string& display);
bool X11WorkArea(const std::string& display, Rect* pArea);

}  // namespace pal::ui::wnd::detail
