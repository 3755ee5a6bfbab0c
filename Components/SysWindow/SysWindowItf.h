// The window layer of the local visualisation: operating-system windows on the device's
// display. It creates and destroys windows, keeps a registry of its windows (50) with three
// callback lists each, runs the message loops (the caller's own, the window task
// "SysWindowSingleTaskingTask", or an external window task reached through an event), sets
// text, fonts, pointer shapes, focus, places and timers, opens message boxes and answers the
// printing calls. Windows of class "TargetVisu_Window" run the visualisation window procedure
// SysWindowTargetvisuWndProc, which turns window messages into calls of the SysWindowClient
// slots of the window's client.
//
// A SysWindowHandle is the platform's window (pal::ui::wnd::Hwnd); -1 is none. Every function
// that takes a window answers ERR_PARAMETER for -1 unless its comment says otherwise.
//
// Threads: a window belongs to the thread that created it; its messages, its procedure and its
// callbacks of types 1 and 2 run there. Other threads reach the window task through
// SysWindowInvokeInWindowTask; SysWindowNotify may be called from any thread. The registry and
// the callback lists are guarded by one recursive lock, held while callbacks run.
#pragma once

#include "CmpStd.h"
#include "SysGraphicItf.h"

inline constexpr RTS_UI32 CMPID_SysWindow = 279;
inline constexpr RTS_UI32 CMP_VERSION_SysWindow = 0x03050F00;

typedef RTS_HANDLE SysWindowHandle;

// The result of the callback functions for a window the layer does not know (the device's
// version-mismatch code, which callers of this layer read as "not registered").
inline constexpr RTS_RESULT SYSWINDOW_ERR_NOT_REGISTERED = 4;

// --- creation ------------------------------------------------------------------------------

// Characters of a title or class name; longer ones are refused.
inline constexpr RTS_UI32 SYSWINDOW_MAX_NAME = 254;
inline constexpr const char* SYSWINDOW_DEFAULT_TITLE = "Window";
inline constexpr const char* SYSWINDOW_DEFAULT_CLASS = "Velmora_SP_Window";
inline constexpr const char* SYSWINDOW_TARGETVISU_CLASS = "TargetVisu_Window";
// Asks for the platform's edit control (class "EDIT").
inline constexpr const char* SYSWINDOW_EDIT_CONTROL_CLASS = "TargetVisu_EditControl";

// ulType: pRect is the client area (the window is enlarged by its frame).
inline constexpr RTS_UI32 SYSWINDOW_TYPE_CLIENT_RECT = 3;
inline constexpr RTS_UI32 SYSWINDOW_TYPE_CLIENT_RECT2 = 4;
// ulFlags.
inline constexpr RTS_UI32 SYSWINDOW_CREATE_TEXT_LEFT = 0x2;   // child windows
inline constexpr RTS_UI32 SYSWINDOW_CREATE_TEXT_RIGHT = 0x8;  // child windows
inline constexpr RTS_UI32 SYSWINDOW_CREATE_TOUCH = 0x10;      // direct-manipulation gestures
inline constexpr RTS_UI32 SYSWINDOW_CREATE_HIDDEN = 0x20;     // top-level windows

struct SysWindowCreateParams {
    const char* pszTitle;      // null: "Window"
    const char* pszClassName;  // null or empty: "Velmora_SP_Window"
    SysGraphicRect* pRect;     // right and bottom exclusive; null: the display's work area
    SysWindowHandle hParent;   // -1: a top-level window
    RTS_UI32 ulType;
    RTS_UI32 ulFlags;
};

// Attached to every window the layer creates (the platform's user-data word points to it).
struct SysWindowData {
    void* pUserData;        // given to SysWindowCreate; a visualisation window's SysWindowClient
    RTS_VOID_FCTPTR pfPlatformProc;  // edit controls: the control's own procedure
    RTS_UI32 bWideEditResult;        // edit controls: confirmed text comes as UTF-16 (flag 32)
};

// What a window procedure of this layer finds in its creation message.
struct SysWindowCreateData {
    void* pUserData;
    RTS_UI32 bFullScreen;  // created without a rectangle: over the whole work area
    RTS_UI32 bTouch;       // flag 0x10
};

// --- callbacks -----------------------------------------------------------------------------

inline constexpr RTS_UI32 SYSWINDOW_CALLBACK_CYCLIC = 0;           // CH_COMM_CYCLE, and each second in a loop
inline constexpr RTS_UI32 SYSWINDOW_CALLBACK_BEFORE_DISPATCH = 1;  // message = the message id
inline constexpr RTS_UI32 SYSWINDOW_CALLBACK_AFTER_DISPATCH = 2;
inline constexpr RTS_UI32 SYSWINDOW_MAX_WINDOWS = 50;
inline constexpr RTS_UI32 SYSWINDOW_MAX_CALLBACKS = 50;

// Answering 1 asks for the window's close (the request is never cleared).
typedef RTS_I32 (*PFSYSWINDOWCALLBACK)(SysWindowHandle hWindow, RTS_UI32 ulType, void* pUserParameter,
                                       RTS_UI32 ulMessage, RTS_UINTPTR ulReserved);

// --- the visualisation window's client -----------------------------------------------------

struct SysWindowTouchPoint {
    RTS_UI32 ulId;      // 0 the first contact, 1 the second
    RTS_UI32 ulAction;  // SYSWINDOW_TOUCH_MOVED, _RELEASED, _PRESSED
    RTS_I32 x;          // client coordinates
    RTS_I32 y;
    RTS_UI32 ulReserved1;  // left 0 by the window layer
    RTS_UI32 ulReserved2;
};
static_assert(sizeof(SysWindowTouchPoint) == 24);

inline constexpr RTS_UI32 SYSWINDOW_TOUCH_MOVED = 1;
inline constexpr RTS_UI32 SYSWINDOW_TOUCH_RELEASED = 2;
inline constexpr RTS_UI32 SYSWINDOW_TOUCH_PRESSED = 4;
inline constexpr RTS_UI32 SYSWINDOW_TOUCH_POINTS = 5;

struct SysWindowTouchEvent {
    RTS_UI32 ulPoints;  // 1 or 2
    SysWindowTouchPoint points[SYSWINDOW_TOUCH_POINTS];
    RTS_UI32 ulTimeStamp;  // left 0 for the receiver to fill
};
static_assert(sizeof(SysWindowTouchEvent) == 128);
static_assert(offsetof(SysWindowTouchEvent, points) == 4 && offsetof(SysWindowTouchEvent, ulTimeStamp) == 124);

// Modifier bits of pfKeyDown and pfKeyUp.
inline constexpr RTS_UI32 SYSWINDOW_MOD_SHIFT = 1;
inline constexpr RTS_UI32 SYSWINDOW_MOD_ALT = 2;
inline constexpr RTS_UI32 SYSWINDOW_MOD_CTRL = 4;

// Codes of pfEditResult.
inline constexpr RTS_UI32 SYSWINDOW_EDIT_CONFIRMED = 1;        // 8-bit text (code page 1252)
inline constexpr RTS_UI32 SYSWINDOW_EDIT_CANCELLED = 2;        // 8-bit text
inline constexpr RTS_UI32 SYSWINDOW_EDIT_CONFIRMED_WIDE = 3;   // UTF-16 text
// Owner name of the edit result's text buffer, which the client frees with SysMemFreeData.
inline constexpr const char* SYSWINDOW_MEMORY_OWNER = "SysWindow";

struct SysWindowClient;
typedef RTS_RESULT (*PFSYSWINDOWCLIENT)(SysWindowClient* pClient);
typedef RTS_RESULT (*PFSYSWINDOWCLIENTRECT)(SysWindowClient* pClient, SysGraphicRect rect);
typedef RTS_RESULT (*PFSYSWINDOWCLIENTUPDATE)(SysWindowClient* pClient, SysGraphicRect* pRect);
typedef RTS_RESULT (*PFSYSWINDOWCLIENTEDITRESULT)(SysWindowClient* pClient, void* pText, RTS_UI32 ulSize,
                                                  RTS_UI32 ulCode, SysGraphicRect* pRect);
typedef RTS_RESULT (*PFSYSWINDOWCLIENTPOINT)(SysWindowClient* pClient, SysGraphicPoint point);
typedef RTS_RESULT (*PFSYSWINDOWCLIENTKEY)(SysWindowClient* pClient, RTS_UI32 ulKey, RTS_UI32 ulModifiers);
typedef RTS_RESULT (*PFSYSWINDOWCLIENTCHAR)(SysWindowClient* pClient, RTS_UI16 character);
typedef RTS_RESULT (*PFSYSWINDOWCLIENTTOUCH)(SysWindowClient* pClient, SysWindowTouchEvent* pEvent);
// A key code for a key outside the built-in set; 0 in the low 16 bits drops the key.
typedef RTS_I32 (*PFSYSWINDOWCLIENTKEYMAP)(SysWindowClient* pClient, RTS_UI32 ulPlatformKey);

struct SysTargetvisuSpecificData;

// The record a client hands to SysWindowCreate as user data of its visualisation window. The
// client owns and fills it; the window layer reads hEditWindow, hWindowBuffer and
// ulUpdateIntervalMs, writes pSpecificData at creation and calls the slots on the window's
// thread. Every slot but pfClose, pfMouseReserved, pfKeyDown and pfKeyUp must be set; the
// slots' results are ignored but pfKeyMap's.
struct SysWindowClient {
    RTS_UI32 ulClientId;
    SysWindowHandle hWindow;
    RTS_HANDLE hWindowLock;
    SysWindowHandle hEditWindow;        // -1: none; the source of edit results
    SysGraphicDeviceContext hWindowBuffer;  // copied to the screen on each repaint
    SysGraphicDeviceContext hBackground;
    SysGraphicFont hEditFont;
    SysGraphicDeviceContext hTargetOverride;
    RTS_UINTPTR reserved;
    // Asked to close; null lets the platform destroy the window, which ends the message loop.
    PFSYSWINDOWCLIENT pfClose;
    // The new client size as {0, 0, width - 1, height - 1}.
    PFSYSWINDOWCLIENTRECT pfSize;
    // Update tick: the area to repaint, null when nothing was invalidated.
    PFSYSWINDOWCLIENTUPDATE pfUpdate;
    // The edit control's input ended: code SYSWINDOW_EDIT_..., the text with its size in bytes
    // (terminator included; owner SYSWINDOW_MEMORY_OWNER, now the client's), the control's
    // screen rectangle enlarged by 5 on every side.
    PFSYSWINDOWCLIENTEDITRESULT pfEditResult;
    PFSYSWINDOWCLIENTPOINT pfMouseDown;  // left button, client coordinates
    PFSYSWINDOWCLIENTPOINT pfMouseUp;
    PFSYSWINDOWCLIENTPOINT pfMouseDoubleClick;
    PFSYSWINDOWCLIENTPOINT pfMouseMove;
    PFSYSWINDOWCLIENTPOINT pfMouseReserved;  // never called
    PFSYSWINDOWCLIENTKEY pfKeyDown;
    PFSYSWINDOWCLIENTKEY pfKeyUp;
    PFSYSWINDOWCLIENTCHAR pfChar;
    PFSYSWINDOWCLIENT pfBeforePaint;  // before the window buffer is copied to the screen
    PFSYSWINDOWCLIENT pfAfterPaint;
    PFSYSWINDOWCLIENTTOUCH pfTouch;
    PFSYSWINDOWCLIENTKEYMAP pfKeyMap;
    RTS_UI32 ulUpdateIntervalMs;  // period of the update timer
    void* pInstanceData;
    SysTargetvisuSpecificData* pSpecificData;  // written by the window layer at creation
};

// The visualisation window procedure's record of a window (owner "SysWindow", zeroed), kept in
// its client's pSpecificData from the window's creation; the client frees it at its end.
struct SysTargetvisuSpecificData {
    RTS_UI32 bRepaintAll;  // the next update tick repaints the work area
    RTS_UI32 bCloseOnAltF4;
    RTS_UI32 bUpdateRectValid;
    RTS_I32 rcUpdate[4];  // left, top, right, bottom: the erased areas since the last tick
    RTS_UI32 bCloseOnWmClose;
    RTS_UI32 bUpdateTimerRunning;
    RTS_UI32 bHideCursor;
    RTS_UI32 bGesturesEnabled;
    RTS_UI32 bFastUpdate;
    RTS_UI32 fastUpdateEnd;  // millisecond tick at which the fast period ends
    RTS_I32 userTimerId;     // SYSWINDOW_USER_TIMER while it runs, else -1
    void* pfUserTimer;
    void* pUserTimerParam;
};

// --- timers and private messages -----------------------------------------------------------

inline constexpr RTS_UI32 SYSWINDOW_CYCLIC_TIMER = 0x11EC3CD;   // top-level windows, 1000 ms
inline constexpr RTS_UI32 SYSWINDOW_CYCLIC_TIMER_MS = 1000;
inline constexpr RTS_UI32 SYSWINDOW_UPDATE_TIMER = 0x34FDA873;  // visualisation windows
inline constexpr RTS_I32 SYSWINDOW_USER_TIMER = 17290;
inline constexpr RTS_UI32 SYSWINDOW_MSG_INVOKE = 0x8001;       // wParam function, lParam parameter
inline constexpr RTS_UI32 SYSWINDOW_MSG_EDIT_RESULT = 0x8011;  // wParam the result code
inline constexpr RTS_UI32 SYSWINDOW_MSG_NOTIFY = 0x8012;       // wParam code, lParam value
// Notify code: stop the update timer and run one update tick at once.
inline constexpr RTS_UI32 SYSWINDOW_NOTIFY_UPDATE_NOW = 1;

typedef void (*PFSYSWINDOWTIMERCALLBACK)(SysWindowHandle hWindow, void* pParameter);
typedef void (*PFSYSWINDOWINVOKE)(void* pParameter);

// --- flags and pointer shapes ---------------------------------------------------------------

inline constexpr RTS_UI32 SYSWINDOW_FLAG_NONE = 0;
inline constexpr RTS_UI32 SYSWINDOW_FLAG_PASSWORD = 1;  // edit controls only
inline constexpr RTS_UI32 SYSWINDOW_FLAG_WIDE_EDIT_RESULT = 32;

inline constexpr RTS_UI16 SYSWINDOW_CURSOR_HAND = 0;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_ARROW = 1;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_WAIT = 3;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_IBEAM = 4;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_CROSS = 5;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_HELP = 6;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_SIZE_NWSE = 9;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_SIZE_NESW = 10;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_SIZE_WE = 11;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_SIZE_NS = 12;
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_SIZE_ALL = 13;
// No pointer over a visualisation window from now on (its edit control included).
inline constexpr RTS_UI16 SYSWINDOW_CURSOR_NONE = 14;

// Message boxes: the platform's style flags and button ids as they are.
inline constexpr RTS_UI32 SYSWINDOW_MB_OK = 0x0;
inline constexpr RTS_UI32 SYSWINDOW_MB_OKCANCEL = 0x1;
inline constexpr RTS_UI32 SYSWINDOW_MB_ABORTRETRYIGNORE = 0x2;
inline constexpr RTS_UI32 SYSWINDOW_MB_YESNOCANCEL = 0x3;
inline constexpr RTS_UI32 SYSWINDOW_MB_YESNO = 0x4;
inline constexpr RTS_UI32 SYSWINDOW_MB_RETRYCANCEL = 0x5;
inline constexpr RTS_UI32 SYSWINDOW_MB_ICONHAND = 0x10;
inline constexpr RTS_UI32 SYSWINDOW_MB_ICONQUESTION = 0x20;
inline constexpr RTS_UI32 SYSWINDOW_MB_ICONEXCLAMATION = 0x30;
inline constexpr RTS_UI32 SYSWINDOW_MB_ICONASTERISK = 0x40;
inline constexpr RTS_UI32 SYSWINDOW_MB_DEFBUTTON2 = 0x100;
inline constexpr RTS_UI32 SYSWINDOW_MB_DEFBUTTON3 = 0x200;
inline constexpr RTS_UI32 SYSWINDOW_MB_SETFOREGROUND = 0x10000;
inline constexpr RTS_I32 SYSWINDOW_IDOK = 1;
inline constexpr RTS_I32 SYSWINDOW_IDCANCEL = 2;
inline constexpr RTS_I32 SYSWINDOW_IDABORT = 3;
inline constexpr RTS_I32 SYSWINDOW_IDRETRY = 4;
inline constexpr RTS_I32 SYSWINDOW_IDIGNORE = 5;
inline constexpr RTS_I32 SYSWINDOW_IDYES = 6;
inline constexpr RTS_I32 SYSWINDOW_IDNO = 7;

// --- events (provider CMPID_SysWindow) -------------------------------------------------------

inline constexpr RTS_UI32 EVT_EXTERNAL_WINDOW_TASK = 0x10001;  // mode 2 only
inline constexpr RTS_UI32 EVT_BEFORE_CREATE_WINDOW = 0x10002;
inline constexpr RTS_UI32 EVT_AFTER_CREATE_WINDOW = 0x10003;
inline constexpr RTS_UI16 EVTPARAMID_SysWindowInvoke = 1;
inline constexpr RTS_UI16 EVTVERSION_SysWindowInvoke = 1;
inline constexpr RTS_UI16 EVTPARAMID_SysWindowCreate = 2;
inline constexpr RTS_UI16 EVTVERSION_SysWindowCreate = 1;

// EVT_EXTERNAL_WINDOW_TASK: the window task's callback runs the call and sets bHandled.
struct SysWindowInvokeRequest {
    PFSYSWINDOWINVOKE pfFunction;
    void* pParameter;
    RTS_UI32 bHandled;
};
struct EVTPARAM_SysWindowBeforeCreate {
    SysWindowCreateParams* pParams;
};
struct EVTPARAM_SysWindowAfterCreate {
    SysWindowCreateParams* pParams;
    SysWindowHandle hWindow;
    SysWindowHandle hWindow2;  // the new window again
};

// --- settings [SysWindow] ------------------------------------------------------------------

inline constexpr const char* SYSWINDOW_SETTINGS_SECTION = "SysWindow";
// Read at CH_INIT_TASKS: 0 each caller runs its own loop; 2 an external window task reached
// through EVT_EXTERNAL_WINDOW_TASK; any other value the task "SysWindowSingleTaskingTask".
inline constexpr const char* SYSWINDOW_KEY_SINGLE_TASKING = "Windows.SingleTaskingWindows";
inline constexpr RTS_I32 SYSWINDOW_MODE_OWN_LOOPS = 0;
inline constexpr RTS_I32 SYSWINDOW_MODE_EXTERNAL_TASK = 2;
// Read at each SysWindowCreate: non-zero sets the caret blink time in milliseconds.
inline constexpr const char* SYSWINDOW_KEY_CARET_BLINK = "WinCE.SetCaretBlinkTime";
// Read when a visualisation window is created (default 1 each): Alt+F4, and a close request
// of the platform, close the window.
inline constexpr const char* SYSWINDOW_KEY_CLOSE_ON_ALT_F4 = "Windows.CloseOnAltF4";
inline constexpr const char* SYSWINDOW_KEY_CLOSE_ON_WM_CLOSE = "Windows.CloseOnWM_CLOSE";

inline constexpr const char* SYSWINDOW_TASK_NAME = "SysWindowSingleTaskingTask";
inline constexpr const char* SYSWINDOW_TASK_GROUP = "Visualization";
inline constexpr RTS_UI32 SYSWINDOW_TASK_PRIORITY = 128;

// --- functions -----------------------------------------------------------------------------

// Creates and registers a window; -1 with *pResult ERR_PARAMETER (null parameters, a title or
// class name of 255 characters or more), ERR_NO_MEMORY, ERR_NOT_INITIALIZED (the platform
// refused the window or its procedure its creation) or ERR_FAILED (50 windows registered).
SysWindowHandle SysWindowCreate(SysWindowCreateParams* pParams, void* pUserData, RTS_RESULT* pResult);
RTS_RESULT SysWindowDestroy(SysWindowHandle hWindow);
// ERR_NOT_IMPLEMENTED while a window task owns the windows.
RTS_RESULT SysWindowMessageLoop(SysWindowHandle hWindow);
RTS_BOOL SysWindowSupportsSeveralTasks(void);
RTS_RESULT SysWindowInvokeInWindowTask(PFSYSWINDOWINVOKE pfFunction, void* pParameter);
// ERR_PARAMETER for a type above 2 or a full list (register), SYSWINDOW_ERR_NOT_REGISTERED for a
// window that is not registered.
RTS_RESULT SysWindowRegisterCallback(SysWindowHandle hWindow, RTS_UI32 ulType, PFSYSWINDOWCALLBACK pfCallback,
                                     void* pUserParameter);
RTS_RESULT SysWindowUnregisterCallback(SysWindowHandle hWindow, RTS_UI32 ulType, PFSYSWINDOWCALLBACK pfCallback);
// Right and bottom exclusive; the area is repainted without erasing the background.
RTS_RESULT SysWindowInvalidateRectangle(SysWindowHandle hWindow, SysGraphicRect rect);
// Mode 1 hides the window, any other shows it.
RTS_RESULT SysWindowShow(SysWindowHandle hWindow, RTS_UI32 ulMode);
RTS_RESULT SysWindowUpdate(SysWindowHandle hWindow);
RTS_RESULT SysWindowForceUpdate(SysWindowHandle hWindow);
RTS_RESULT SysWindowSetPos(SysWindowHandle hWindow, SysGraphicPoint topLeft, SysGraphicPoint bottomRight);
RTS_RESULT SysWindowGetPos(SysWindowHandle hWindow, SysGraphicRect* pRect);
RTS_RESULT SysWindowGetClientRectangle(SysWindowHandle hWindow, SysGraphicRect* pRect);
RTS_RESULT SysWindowSetFont(SysWindowHandle hWindow, SysGraphicFont hFont);
RTS_RESULT SysWindowGetFont(SysWindowHandle hWindow, SysGraphicFont* phFont);
// *piSize in: the buffer's size; out: the characters read.
RTS_RESULT SysWindowGetText(SysWindowHandle hWindow, char* pszBuffer, RTS_I32* piSize);
RTS_RESULT SysWindowSetText(SysWindowHandle hWindow, const char* pszText);
RTS_RESULT SysWindowSetTextW(SysWindowHandle hWindow, const RTS_WCHAR* pwszText);
RTS_RESULT SysWindowSetUserData(SysWindowHandle hWindow, void* pUserData);
RTS_RESULT SysWindowGetUserData(SysWindowHandle hWindow, void** ppUserData);
RTS_RESULT SysWindowSetCallback(void);
RTS_RESULT SysWindowSetFocus(SysWindowHandle hWindow);
RTS_RESULT SysWindowSetSelection(SysWindowHandle hWindow, const char* pszClassName, RTS_I32 iStart, RTS_I32 iEnd);
RTS_RESULT SysWindowSetFlags(SysWindowHandle hWindow, RTS_UI32 ulFlag, RTS_UI32 ulValue);
// Always ERR_OK.
RTS_RESULT SysWindowSetCursor(SysWindowHandle hWindow, RTS_UI16 usCursorType);
// Posts SYSWINDOW_MSG_NOTIFY; always ERR_OK.
RTS_RESULT SysWindowNotify(SysWindowHandle hWindow, RTS_UI32 ulCode, RTS_UINTPTR ulValue);
RTS_UI32 SysWindowSupportInfo(SysWindowHandle hWindow, RTS_RESULT* pResult);
// SYSWINDOW_USER_TIMER, or -1 with ERR_NOT_INITIALIZED (no visualisation window), ERR_NO_BUFFER
// (the user timer runs already).
RTS_I32 SysWindowCreateTimer(SysWindowHandle hWindow, RTS_UI32 ulPeriodMs, PFSYSWINDOWTIMERCALLBACK pfCallback,
                             void* pParameter, RTS_RESULT* pResult);
RTS_RESULT SysWindowDestroyTimer(SysWindowHandle hWindow, RTS_I32 iTimerId);
// The button pressed (SYSWINDOW_ID...), or ERR_PARAMETER / ERR_NO_MEMORY.
RTS_I32 SysWindowOpenMessageBox(SysWindowHandle hWindow, const char* pszText, const char* pszCaption, RTS_UI32 ulStyle);
RTS_I32 SysWindowOpenMessageBoxW(SysWindowHandle hWindow, const RTS_WCHAR* pwszText, const RTS_WCHAR* pwszCaption,
                                 RTS_UI32 ulStyle);
// Printing is not available: ERR_NOT_SUPPORTED.
RTS_RESULT SysWindowPrint(SysWindowHandle hWindow);
RTS_RESULT SysWindowPrintStart(SysWindowHandle hWindow, const char* pszText1, const char* pszText2);
RTS_RESULT SysWindowPrintStartDocument(SysWindowHandle hWindow);
RTS_RESULT SysWindowPrintEndDocument(SysWindowHandle hWindow);
RTS_RESULT SysWindowPrintRelease(SysWindowHandle hWindow);

// The window procedures, for subclassing and for the tests.
RTS_INTPTR SysWindowTargetvisuWndProc(SysWindowHandle hWindow, RTS_UI32 ulMessage, RTS_UINTPTR wParam, RTS_INTPTR lParam);
RTS_INTPTR SysWindowEditControlWndProc(SysWindowHandle hWindow, RTS_UI32 ulMessage, RTS_UINTPTR wParam, RTS_INTPTR lParam);
RTS_RESULT SysWindowTaskExceptionHandler(RTS_HANDLE hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                         RTS_UINTPTR ulSP);

extern "C" RTS_RESULT SysWindow__Entry(ComponentEntryRecord* pRecord);
