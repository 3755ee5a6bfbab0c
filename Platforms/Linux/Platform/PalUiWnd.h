// The windows of the visualisation: window classes with a window procedure, windows owned by
// the thread that made them with a message queue per thread, timers, painting into each
// window's screen surface, keyboard focus, pointer shapes, touch gestures, the one-line edit
// control, modal loops and the file dialog. Part of the user-interface module (PalUi.h): it
// takes the backend pal::ui chose, X11 or headless, when it starts.
//
// The model is the device's window manager: messages carry the device's numbers (kWm...), a
// procedure answers them and hands the rest to DefWindowProc, a class can be subclassed by
// replacing a window's procedure. Key codes are the device's virtual-key codes, modifiers
// the bits kModShift, kModAlt and kModCtrl.
//
// Threads: a window belongs to the thread that created it. Its procedure runs only there,
// from DispatchMessage, SendMessage and the calls below that notify it. Every call may be
// made from any thread: reads answer at once; a change asked for by another thread is carried
// out on the owner thread when it next takes a message (the call answers ERR_OK at once), and
// SendMessage from another thread posts. PostMessage, PostThreadMessage and InvalidateRect
// act at once from any thread and wake the owner.
//
// Backends:
// - X11: each thread that owns a top-level window has a display connection of its own; the
//   message wait polls it beside the queue's eventfd. X events become the messages below;
//   every top-level window keeps its client area in a surface (what the user sees) that is
//   copied to the X window after each paint and on every expose.
// - Headless: nothing is shown; the surfaces are the output, and the input a user would give
//   comes as injected records (recorder below), delivered exactly as X events are.
#pragma once

#include "CmpStd.h"
#include "PalDraw.h"
#include "PalUi.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pal::ui::wnd {

using Hwnd = RTS_HANDLE;  // a window; null for none
using Rect = pal::draw::Rect;
using Point = pal::draw::Point;

using WndProc = RTS_INTPTR (*)(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam);
using TimerProc = void (*)(Hwnd hwnd, RTS_UI32 id);

// --- messages (the device's numbers) -------------------------------------------------------
inline constexpr RTS_UI32 kWmNull = 0x0000;
inline constexpr RTS_UI32 kWmCreate = 0x0001;     // lParam: CreateStruct*; -1 refuses the window
inline constexpr RTS_UI32 kWmDestroy = 0x0002;
inline constexpr RTS_UI32 kWmSize = 0x0005;       // wParam 0 restored, 2 maximised; lParam width | height << 16
inline constexpr RTS_UI32 kWmActivate = 0x0006;   // wParam 1 active, 0 inactive
inline constexpr RTS_UI32 kWmSetFocus = 0x0007;   // wParam: the window that lost the focus
inline constexpr RTS_UI32 kWmKillFocus = 0x0008;  // wParam: the window that gets it
inline constexpr RTS_UI32 kWmSetText = 0x000C;    // sent after the window text changed
inline constexpr RTS_UI32 kWmPaint = 0x000F;
inline constexpr RTS_UI32 kWmClose = 0x0010;
inline constexpr RTS_UI32 kWmQuit = 0x0012;       // wParam: the code
// wParam: the paint context (pal::draw::Dc*), lParam: the area (const Rect*, client
// coordinates) that is repainted; answer non-zero when it was erased.
inline constexpr RTS_UI32 kWmEraseBkgnd = 0x0014;
// wParam: the window under the pointer; lParam: 1 | the mouse message << 16. Non-zero: the
// pointer shape was chosen.
inline constexpr RTS_UI32 kWmSetCursor = 0x0020;
inline constexpr RTS_UI32 kWmSetFont = 0x0030;    // sent after the font changed
inline constexpr RTS_UI32 kWmGetDlgCode = 0x0087;
inline constexpr RTS_UI32 kWmKeyDown = 0x0100;    // wParam key code; lParam below
inline constexpr RTS_UI32 kWmKeyUp = 0x0101;
inline constexpr RTS_UI32 kWmChar = 0x0102;       // wParam the UTF-16 unit
inline constexpr RTS_UI32 kWmSysKeyDown = 0x0104; // keys with Alt held, Alt itself and F10
inline constexpr RTS_UI32 kWmSysKeyUp = 0x0105;
inline constexpr RTS_UI32 kWmSysChar = 0x0106;
inline constexpr RTS_UI32 kWmTimer = 0x0113;      // wParam the timer id
inline constexpr RTS_UI32 kWmGesture = 0x0119;    // lParam: for GetGestureInfo
inline constexpr RTS_UI32 kWmMouseMove = 0x0200;  // wParam button bits; lParam x | y << 16 (each i16)
inline constexpr RTS_UI32 kWmLButtonDown = 0x0201;
inline constexpr RTS_UI32 kWmLButtonUp = 0x0202;
inline constexpr RTS_UI32 kWmLButtonDblClk = 0x0203;
inline constexpr RTS_UI32 kWmUser = 0x0400;
inline constexpr RTS_UI32 kWmApp = 0x8000;

// Edit-control messages.
inline constexpr RTS_UI32 kEmGetSel = 0x00B0;           // answers start | end << 16
inline constexpr RTS_UI32 kEmSetSel = 0x00B1;           // wParam start, lParam end (-1: to the end)
inline constexpr RTS_UI32 kEmSetPasswordChar = 0x00CC;  // wParam the character, 0 shows the text

// lParam bits of key messages.
inline constexpr RTS_INTPTR kKeyAltDown = 1 << 29;
inline constexpr RTS_INTPTR kKeyWasDown = 1 << 30;  // a repeated key-down (auto-repeat)
inline constexpr RTS_INTPTR kKeyReleased = static_cast<RTS_INTPTR>(1u << 31);
// wParam bits of mouse messages.
inline constexpr RTS_UINTPTR kMkLButton = 0x1;
inline constexpr RTS_UINTPTR kMkShift = 0x4;
inline constexpr RTS_UINTPTR kMkControl = 0x8;
// Answer of kWmGetDlgCode: the control takes every key.
inline constexpr RTS_INTPTR kDlgcWantAllKeys = 0x4;

// Modifier bits: the keys held when a message was made (CurrentModifiers).
inline constexpr RTS_UI32 kModShift = 1;
inline constexpr RTS_UI32 kModAlt = 2;
inline constexpr RTS_UI32 kModCtrl = 4;

// Virtual-key codes the module itself uses.
inline constexpr RTS_UI32 kVkBack = 0x08;
inline constexpr RTS_UI32 kVkReturn = 0x0D;
inline constexpr RTS_UI32 kVkShift = 0x10;
inline constexpr RTS_UI32 kVkControl = 0x11;
inline constexpr RTS_UI32 kVkMenu = 0x12;  // Alt
inline constexpr RTS_UI32 kVkEscape = 0x1B;
inline constexpr RTS_UI32 kVkEnd = 0x23;
inline constexpr RTS_UI32 kVkHome = 0x24;
inline constexpr RTS_UI32 kVkLeft = 0x25;
inline constexpr RTS_UI32 kVkRight = 0x27;
inline constexpr RTS_UI32 kVkDelete = 0x2E;
inline constexpr RTS_UI32 kVkF4 = 0x73;
inline constexpr RTS_UI32 kVkF10 = 0x79;

// --- styles --------------------------------------------------------------------------------
inline constexpr RTS_UI32 kWsChild = 0x40000000;
inline constexpr RTS_UI32 kWsVisible = 0x10000000;
inline constexpr RTS_UI32 kWsBorder = 0x00800000;
inline constexpr RTS_UI32 kWsSysMenu = 0x00080000;
// Edit controls: the text's alignment, '*' for every character, horizontal scrolling.
inline constexpr RTS_UI32 kEsLeft = 0x0000;
inline constexpr RTS_UI32 kEsCenter = 0x0001;
inline constexpr RTS_UI32 kEsRight = 0x0002;
inline constexpr RTS_UI32 kEsAlignMask = 0x0003;
inline constexpr RTS_UI32 kEsPassword = 0x0020;
inline constexpr RTS_UI32 kEsAutoHScroll = 0x0080;

// --- lifecycle -----------------------------------------------------------------------------

// Starts the module on pal::ui's backend (headless when pal::ui is not started) and registers
// its surfaces with the drawing module and the edit-control class kEditClass.
// ERR_DUPLICATE when started already.
RTS_RESULT Init();
// Destroys every window left and closes the display connections. Call once no other thread
// uses windows any more.
RTS_RESULT Exit();
bool Initialised();
Backend ActiveBackend();

// --- classes -------------------------------------------------------------------------------

enum class Cursor { kArrow, kHand, kWait, kIBeam, kCross, kHelp, kSizeNwse, kSizeNesw, kSizeWe, kSizeNs, kSizeAll, kHidden };

// The platform's one-line edit control.
inline constexpr const char* kEditClass = "EDIT";

struct ClassDesc {
    std::string name;
    WndProc proc = nullptr;  // null: DefWindowProc
    // Colour DefWindowProc erases with (0x00BBGGRR); none: the background is not erased.
    std::optional<pal::draw::Color> background;
    // Shape DefWindowProc sets on kWmSetCursor; none: the shape is left as it is.
    std::optional<Cursor> cursor;
};

// ERR_DUPLICATE when registered already (names compare without regard to ASCII case),
// ERR_PARAMETER for an empty name, ERR_NOT_INITIALIZED before Init.
RTS_RESULT RegisterClass(const ClassDesc& desc);
// ERR_NO_OBJECT for an unknown class, ERR_OPERATION_DENIED while windows of it exist or for
// the edit-control class.
RTS_RESULT UnregisterClass(std::string_view name);

// --- windows -------------------------------------------------------------------------------

struct CreateParams {
    std::string_view className;
    std::u16string_view title;
    RTS_UI32 style = 0;  // kWsChild for a child of parent; kWsVisible shows the window
    int x = 0;           // top-level: screen coordinates; child: the parent's client area
    int y = 0;
    int width = 0;
    int height = 0;
    Hwnd parent = nullptr;
    void* createData = nullptr;  // handed to kWmCreate
};

// What kWmCreate's lParam points to.
struct CreateStruct {
    void* createData;
    Hwnd parent;
    RTS_UI32 style;
    int x;
    int y;
    int width;
    int height;
};

// Creates the window on the calling thread, sends kWmCreate and kWmSize, shows it with
// kWsVisible. Results: ERR_NO_OBJECT for an unknown class, ERR_PARAMETER for a parent that is
// no window of this thread or a negative size, ERR_FAILED when kWmCreate answered -1 (the
// window is destroyed again) or the display refused it, ERR_NOT_INITIALIZED before Init.
Hwnd CreateWindow(const CreateParams& params, RTS_RESULT* pResult);
// Sends kWmDestroy to the window and then to its children, and removes them with their
// timers and messages. ERR_INVALID_HANDLE for a window that does not exist.
RTS_RESULT DestroyWindow(Hwnd hwnd);
bool IsWindow(Hwnd hwnd);
Hwnd Parent(Hwnd hwnd);
Hwnd TopLevel(Hwnd hwnd);  // the window itself for a top-level window
std::string ClassName(Hwnd hwnd);
RTS_UI32 Style(Hwnd hwnd);
// The user-data word of the window (0 at creation).
RTS_UINTPTR UserData(Hwnd hwnd);
RTS_RESULT SetUserData(Hwnd hwnd, RTS_UINTPTR value);
// The window's procedure, and its replacement (subclassing); SetProc answers the procedure it
// replaced, null for an invalid window or procedure.
WndProc Proc(Hwnd hwnd);
WndProc SetProc(Hwnd hwnd, WndProc proc);
bool OwnedByCurrentThread(Hwnd hwnd);

// --- messages ------------------------------------------------------------------------------

// A gesture of the device's touch handling (kWmGesture).
inline constexpr RTS_UI32 kGidBegin = 1;
inline constexpr RTS_UI32 kGidEnd = 2;
inline constexpr RTS_UI32 kGidDirectManipulation = 12;
inline constexpr RTS_UI32 kGfBegin = 1;
inline constexpr RTS_UI32 kGfInertia = 2;
inline constexpr RTS_UI32 kGfEnd = 4;
struct GestureInfo {
    RTS_UI32 id = 0;
    RTS_UI32 flags = 0;
    Point location;          // screen coordinates of the first contact
    RTS_UI64 arguments = 0;  // direct manipulation: the second contact's offset, x | y << 16 (i16 each)
};

struct Msg {
    Hwnd hwnd = nullptr;  // null for a message of the thread (PostThreadMessage)
    RTS_UI32 message = kWmNull;
    RTS_UINTPTR wParam = 0;
    RTS_INTPTR lParam = 0;
    RTS_UI32 time = 0;       // TickMs when it was made
    RTS_UI32 modifiers = 0;  // input messages: the modifier keys held
    RTS_UI16 character = 0;  // key-downs: what TranslateMessage posts as kWmChar
    GestureInfo gesture;     // kWmGesture
    TimerProc timerProc = nullptr;
    bool askCursor = false;  // mouse messages: GetMessage sends kWmSetCursor to the window first
};

// Waits for the next message of the calling thread: posted and input messages in order, then
// the quit request, then a paint for a window with an update area, then a due timer (one
// message per due timer, never piled up). False for kWmQuit (msg->wParam holds the code).
bool GetMessage(Msg* pMsg);
// As GetMessage without waiting: false when nothing is there (kWmQuit is returned as a
// message).
bool PeekMessage(Msg* pMsg);
// A key-down with a character posts kWmChar (kWmSysChar with Alt) right after it.
bool TranslateMessage(const Msg& msg);
// Calls the window's procedure (a timer's own procedure for its timer messages); a paint
// message the procedure does not answer with BeginPaint validates the window.
RTS_INTPTR DispatchMessage(const Msg& msg);
RTS_INTPTR SendMessage(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam);
RTS_RESULT PostMessage(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam);
RTS_INTPTR CallProc(WndProc proc, Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam);
RTS_INTPTR DefWindowProc(Hwnd hwnd, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam);

using ThreadId = RTS_UI64;
// The calling thread's queue id (the queue is made at the first call).
ThreadId CurrentThreadId();
// A message without window to a thread's queue; kWmQuit asks it to quit. ERR_NO_OBJECT when
// the thread has no queue.
RTS_RESULT PostThreadMessage(ThreadId thread, RTS_UI32 message, RTS_UINTPTR wParam, RTS_INTPTR lParam);
void PostQuitMessage(RTS_I32 code);
// Carries out at once the changes other threads asked for the calling thread's windows (a loop
// that ends does so, so that a window destroyed from elsewhere is gone when it returns).
void RunPendingCalls();
// The modifier keys held when the message being handled was made.
RTS_UI32 CurrentModifiers();

// --- state ---------------------------------------------------------------------------------

RTS_RESULT ShowWindow(Hwnd hwnd, bool show);
// The window and every parent shown.
bool IsVisible(Hwnd hwnd);
// Outer rectangle: top-level windows in screen coordinates, children in their parent's
// client area. Windows have no frame here: the client area is the whole window.
RTS_RESULT SetWindowPos(Hwnd hwnd, int x, int y, int width, int height);
RTS_RESULT GetWindowRect(Hwnd hwnd, Rect* pRect);  // screen coordinates
RTS_RESULT GetClientRect(Hwnd hwnd, Rect* pRect);  // {0, 0, width, height}
// The outer rectangle of a window of that style whose client area is rect.
Rect AdjustWindowRect(const Rect& rect, RTS_UI32 style);
RTS_RESULT ScreenToClient(Hwnd hwnd, Point* pPoint);
// The display's work area: the X root, or 800 x 480 headless.
Rect WorkArea();

RTS_RESULT SetText(Hwnd hwnd, std::u16string_view text);
std::u16string Text(Hwnd hwnd);
// The window keeps a reference of its own; null gives the default font.
RTS_RESULT SetFont(Hwnd hwnd, pal::draw::Font* font, bool redraw);
pal::draw::Font* FontOf(Hwnd hwnd);

// Focus of the window's thread; kWmKillFocus and kWmSetFocus go to the windows concerned.
RTS_RESULT SetFocus(Hwnd hwnd);
Hwnd Focus();  // of the calling thread
// A disabled window and its children get no input (modal loops disable their owner).
RTS_RESULT EnableWindow(Hwnd hwnd, bool enable);
bool IsEnabled(Hwnd hwnd);

// A periodic timer of the window; the same id again re-arms it with the new period. A
// period below 10 ms is 10 ms. With a procedure, the tick calls it instead of the window's.
RTS_RESULT SetTimer(Hwnd hwnd, RTS_UI32 id, RTS_UI32 periodMs, TimerProc proc = nullptr);
// ERR_NO_OBJECT when the timer does not run.
RTS_RESULT KillTimer(Hwnd hwnd, RTS_UI32 id);

// --- painting ------------------------------------------------------------------------------

// Adds the area (null: the client area) to the window's update area; with erase, the next
// BeginPaint sends kWmEraseBkgnd first.
RTS_RESULT InvalidateRect(Hwnd hwnd, const Rect* pRect, bool erase);
bool GetUpdateRect(Hwnd hwnd, Rect* pRect);
// Paints the window at once when it has an update area (no message queued).
RTS_RESULT UpdateWindow(Hwnd hwnd);

struct PaintInfo {
    Rect rcPaint;                   // the area painted, client coordinates
    bool erased = false;            // kWmEraseBkgnd answered non-zero
    pal::draw::Dc* dc = nullptr;    // clipped to the area, shown windows' children left out
};
// Takes the update area (validating the window), sends kWmEraseBkgnd when it was marked for
// erasing and answers a context over the window's pixels. EndPaint ends the context, which
// shows what was drawn.
pal::draw::Dc* BeginPaint(Hwnd hwnd, PaintInfo* pInfo);
void EndPaint(Hwnd hwnd, PaintInfo* pInfo);

// --- pointer, caret, gestures --------------------------------------------------------------

// The shape the pointer has over the window's top-level window from now on.
RTS_RESULT SetCursor(Hwnd hwnd, Cursor cursor);
void SetCaretBlinkTime(RTS_UI32 ms);
RTS_UI32 CaretBlinkTime();
// Direct-manipulation gestures for the window (touch input) on or off.
RTS_RESULT EnableGestures(Hwnd hwnd, bool directManipulation);
// The gesture of a kWmGesture message being handled; false for any other lParam.
bool GetGestureInfo(RTS_INTPTR lParam, GestureInfo* pInfo);

// --- modal work ----------------------------------------------------------------------------

// Runs work on a helper thread while the calling thread keeps handling its messages (timers,
// paints, posted messages) with the owner's top-level window disabled; returns once work has
// returned. A quit request and messages without window that arrive meanwhile are kept for
// the caller's own loop.
void RunModal(Hwnd owner, const std::function<void()>& work);
// Handles the calling thread's messages until done() answers true; as RunModal for quit
// requests and messages without window.
void ModalLoop(const std::function<bool()>& done);

struct FileDialogRequest {
    Hwnd owner = nullptr;
    std::u16string title;
    std::vector<std::pair<std::u16string, std::u16string>> filters;  // description, pattern
    std::u16string initialName;
    bool save = false;
    bool promptOverwrite = false;  // save: ask before an existing file is replaced
    // What a dialog without display answers: a path, or none (cancel).
    std::optional<std::u16string> headlessAnswer;
};
// A modal dialog that asks for a file name: on X11 a window with a path entry, OK and Cancel
// (filters shown, an existing file's replacement asked about); headless the responder's
// answer or the request's headless answer. nullopt when cancelled.
std::optional<std::u16string> FileDialog(const FileDialogRequest& request);

// --- what a user does, what is shown: tests and the headless backend -----------------------

namespace recorder {

enum class MouseAction { kMove, kDown, kUp };
enum class TouchPhase { kBegin, kUpdate, kEnd };

// Input as the display delivers it, to a top-level window in its client coordinates: routed to
// the child under the point (or the one holding the pointer), keys to the focus window.
RTS_RESULT InjectMouse(Hwnd topLevel, MouseAction action, int x, int y);
RTS_RESULT InjectKey(Hwnd topLevel, RTS_UI32 vk, bool down, RTS_UI32 modifiers, RTS_UI16 character = 0);
RTS_RESULT InjectClose(Hwnd topLevel);
RTS_RESULT InjectActivate(Hwnd topLevel, bool active);
// The display lost the area's pixels: it is invalidated for erasing.
RTS_RESULT InjectExpose(Hwnd topLevel, const Rect& area);
RTS_RESULT InjectResize(Hwnd topLevel, int width, int height);
// A touch contact (its id) as the touch screen reports it; turned into gestures.
RTS_RESULT InjectTouch(Hwnd topLevel, int contact, TouchPhase phase, int x, int y);
// A gesture message as it is.
RTS_RESULT InjectGesture(Hwnd hwnd, const GestureInfo& gesture);

// The pixel of the window's client area as shown (kInvalidColor outside or without surface).
pal::draw::Color Pixel(Hwnd hwnd, int x, int y);
// The top-level window's surface as a PNG file.
bool WriteSurfacePng(Hwnd topLevel, const std::string& path);
Cursor CursorOf(Hwnd hwnd);
// Windows that exist, of every thread.
size_t WindowCount();
// X11 window id of a top-level window, 0 headless.
unsigned long NativeWindow(Hwnd hwnd);
// Answers file dialogs in place of the dialog (any backend); an empty function removes it.
void SetFileDialogResponder(std::function<std::optional<std::u16string>(const FileDialogRequest&)> responder);

}  // namespace recorder

}  // namespace pal::ui::wnd
