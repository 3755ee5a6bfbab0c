// The runtime's user interface: top-level windows with a menu bar and a read-only text area,
// periodic timers, a message loop, message boxes and a tray icon.
//
// Two backends, chosen at Init: X11 (Xlib windows drawn with Cairo) when the display opens,
// headless otherwise. Both keep the same model of windows, timers and messages, which the
// inspection functions in pal::ui::recorder read; the headless backend shows nothing,
// answers message boxes with their default answer and lets tests inject what a user would
// do (menu commands, tray commands, close requests).
//
// Threads: windows are made and the loop is run on one thread (the user-interface thread).
// PostQuit, PostCommand and PostClose may be called from any thread, and so may MessageBox
// (on X11 it talks to the display over a connection of its own).
#pragma once

#include "CmpStd.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pal::ui {

enum class Backend { Headless, X11 };
enum class BackendChoice { Auto, Headless, X11 };

struct Options {
    BackendChoice backend = BackendChoice::Auto;
    // X display name; empty: the DISPLAY variable.
    std::string display;
};

// Starts the user interface. Auto takes X11 when the display opens, else headless;
// X11 fails with ERR_FAILED when the display does not open (or X11 support is not built).
// ERR_DUPLICATE when already started.
RTS_RESULT Init(const Options& options = {});
// Destroys every window, the tray icon and the timers, and closes the display.
// Call on the user-interface thread once the loop has ended.
RTS_RESULT Exit();
bool Initialised();
Backend ActiveBackend();
// The X display the X11 backend opened (the DISPLAY variable when none was named); empty
// headless. The windows of the visualisation (PalUiWnd.h) open their connections to it.
std::string DisplayName();

using WindowHandle = RTS_HANDLE;

// A window class name; it becomes the window's WM_CLASS. ERR_DUPLICATE when registered
// already (names compare without regard to ASCII case), ERR_PARAMETER for an empty name.
RTS_RESULT RegisterWindowClass(std::string_view className);

// A menu entry; id 0 is a separator.
struct MenuItem {
    RTS_UI32 id = 0;
    std::string text;
};
struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct WindowDesc {
    std::string className;  // must be registered
    std::string title;
    bool visible = true;
    std::vector<Menu> menuBar;
    int width = 0;   // 0: default size
    int height = 0;
    std::string fontFamily = "Courier New";  // of the text area
    int fontPixelHeight = 13;
    WindowHandle owner = nullptr;  // a window this one belongs to (dialog-like windows)
};

RTS_RESULT CreateWindow(const WindowDesc& desc, WindowHandle* phWindow);
// Also removes the window's timers, its tray icon and its messages still queued.
RTS_RESULT DestroyWindow(WindowHandle hWindow);
RTS_RESULT ShowWindow(WindowHandle hWindow, bool visible);
// Replaces the text area's content; lines end in "\r\n" or "\n", tabs stop every 8 columns.
RTS_RESULT SetText(WindowHandle hWindow, std::string_view utf8);
RTS_RESULT SetText(WindowHandle hWindow, std::u16string_view text);
RTS_RESULT BringWindowToFront(WindowHandle hWindow);
// Brings the first top-level window of that class to the front, also one of another
// program on the same display (X11). ERR_NO_OBJECT when there is none.
RTS_RESULT BringClassToFront(std::string_view className);

// A periodic timer of the window; the same id again replaces the period.
RTS_RESULT SetTimer(WindowHandle hWindow, RTS_UI32 id, RTS_UI32 periodMs);
RTS_RESULT KillTimer(WindowHandle hWindow, RTS_UI32 id);

enum class MessageKind {
    Close,        // the window's close button, or PostClose
    Command,      // a menu command (id), or PostCommand
    Timer,        // a timer (id) is due
    TrayCommand,  // an entry (id) of the tray icon's menu was chosen; window = the icon's window
    Quit,         // PostQuit (param = code)
};

struct Message {
    MessageKind kind = MessageKind::Quit;
    WindowHandle window = nullptr;
    RTS_UI32 id = 0;
    RTS_I32 param = 0;
};

// Waits for the next message. Posted messages come first, in order, then a quit request,
// then due timers (one message per due timer, never piled up). Returns false for the quit
// message (and when the user interface is not started).
bool GetMessage(Message* pMsg);
// Thread-safe; each wakes a waiting GetMessage.
RTS_RESULT PostQuit(RTS_I32 code);
RTS_RESULT PostCommand(WindowHandle hWindow, RTS_UI32 id);
RTS_RESULT PostClose(WindowHandle hWindow);

enum class MsgBoxButtons { Ok, OkCancel, YesNo, YesNoCancel, AbortRetryIgnore, RetryCancel };
enum class MsgBoxIcon { NoIcon, Information, Question, Exclamation, Stop };
enum class MsgBoxAnswer { Ok, Cancel, Yes, No, Abort, Retry, Ignore };

struct MessageBoxRequest {
    std::string text;
    std::string caption;
    MsgBoxButtons buttons = MsgBoxButtons::Ok;
    MsgBoxIcon icon = MsgBoxIcon::NoIcon;
    // The answer when no one can answer (headless), and the button Return presses.
    // Must be one of the buttons; otherwise the first button is the default.
    MsgBoxAnswer defaultAnswer = MsgBoxAnswer::Ok;
    WindowHandle owner = nullptr;
    bool foreground = false;
};

// Asks and waits for the answer. Every question and its answer is written to the message-box
// sink. On X11 a modal window; headless (or when the display cannot be reached) the default
// answer, or what a responder set by a test answers.
MsgBoxAnswer MessageBox(const MessageBoxRequest& request);
// Where the message-box lines go; an empty function restores the debug output.
void SetMessageBoxSink(std::function<void(std::string_view)> sink);

// The tray icon: one per program. Choosing an entry of its menu posts a TrayCommand.
// On X11 it is shown only where a tray host runs; the record exists either way.
RTS_RESULT AddTrayIcon(WindowHandle hWindow, RTS_UI32 id, const std::vector<MenuItem>& menu);
RTS_RESULT RemoveTrayIcon(WindowHandle hWindow, RTS_UI32 id);

const char* AnswerName(MsgBoxAnswer answer);

// What the user interface holds, for tests and diagnostics; also drives the headless backend.
namespace recorder {

struct WindowRecord {
    WindowHandle handle = nullptr;
    std::string className;
    std::string title;
    bool visible = false;
    std::string text;
    std::vector<Menu> menuBar;
    std::map<RTS_UI32, RTS_UI32> timers;  // id -> period in ms
    unsigned frontRequests = 0;           // how often it was brought to the front
};

struct MessageBoxRecord {
    MessageBoxRequest request;
    MsgBoxAnswer answer = MsgBoxAnswer::Ok;
};

struct TrayRecord {
    WindowHandle window = nullptr;
    RTS_UI32 id = 0;
    std::vector<MenuItem> menu;
    bool shown = false;  // docked in a tray host (X11)
};

std::vector<std::string> Classes();
std::vector<WindowRecord> Windows();
std::optional<WindowRecord> Window(WindowHandle hWindow);
std::vector<MessageBoxRecord> MessageBoxes();
std::optional<TrayRecord> Tray();
// X11 window id of a window, 0 headless.
unsigned long NativeWindow(WindowHandle hWindow);

// What a user would do. The command must be in the window's menu bar (or the tray menu):
// ERR_PARAMETER otherwise, so a test cannot press what the user could not reach.
RTS_RESULT InjectMenuCommand(WindowHandle hWindow, RTS_UI32 id);
RTS_RESULT InjectTrayCommand(RTS_UI32 id);
RTS_RESULT InjectClose(WindowHandle hWindow);
// Answers message boxes in place of the default (headless); nullopt or an answer that is not
// one of the buttons falls back to the default. An empty function removes the responder.
void SetMessageBoxResponder(std::function<std::optional<MsgBoxAnswer>(const MessageBoxRequest&)> responder);

}  // namespace recorder

}  // namespace pal::ui
