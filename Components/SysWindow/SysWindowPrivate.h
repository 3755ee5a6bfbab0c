// Inside the window layer: the registry of windows with their callback lists, the window-task
// mode, the records attached to windows, and what the files share.
#pragma once

#include "SysWindowItf.h"

#include "PalUiWnd.h"

#include <mutex>
#include <string>

namespace syswindow {

namespace wnd = pal::ui::wnd;

inline constexpr const char* kOwner = SYSWINDOW_MEMORY_OWNER;

// -1 and null name no window.
inline bool IsNone(SysWindowHandle hWindow) { return hWindow == RTS_INVALID_HANDLE || hWindow == nullptr; }

// --- registry (SysWindow.cpp) ----------------------------------------------------------------

// Guards the registry and the callback lists; recursive, so a callback may register further
// callbacks on its own thread.
std::recursive_mutex& RegistryLock();
// ERR_FAILED when SYSWINDOW_MAX_WINDOWS windows are registered.
RTS_RESULT RegistryAdd(SysWindowHandle hWindow);
void RegistryRemove(SysWindowHandle hWindow);
bool IsRegistered(SysWindowHandle hWindow);
// Registered, its close request clear, and still a window of the platform.
bool IsAlive(SysWindowHandle hWindow);
// A callback of the window answered 1: the close it gets now is the layer's, not the operator's.
bool IsCloseRequested(SysWindowHandle hWindow);
// Calls the window's callbacks of that type in list order, with the lock held; an answer of 1
// sets the window's close request.
void CallCallbacks(SysWindowHandle hWindow, RTS_UI32 ulType, RTS_UI32 ulMessage);
// The type-1 or type-2 callbacks of every registered window (a message without window).
void CallCallbacksOfAll(RTS_UI32 ulType, RTS_UI32 ulMessage);

enum class TaskMode { kOwnLoops, kExternalTask, kOwnTask };
TaskMode Mode();
// The creation events, null when they could not be created.
RTS_HANDLE BeforeCreateEvent();
RTS_HANDLE AfterCreateEvent();

// --- windows (SysWindowWindows.cpp) -------------------------------------------------------

SysWindowData* DataOf(SysWindowHandle hWindow);
// The window's client (its SysWindowData's user data), null before the record is attached.
SysWindowClient* ClientOf(SysWindowHandle hWindow);
// Frees the window's SysWindowData and clears the platform's user-data word; the window leaves
// the registry. What every procedure of this layer does at kWmDestroy.
void ForgetWindow(SysWindowHandle hWindow);
RTS_I32 SettingInt(const char* pszKey, RTS_I32 iDefault);
// Frees the SysTargetvisuSpecificData that the window procedure made for a visualisation
// window of the client, and clears the client's pointer to it.
void ForgetSpecificData(SysWindowClient* client);
// 8-bit text widened unit by unit (each byte to the unit of the same value).
std::u16string Widen(const char* pszText);

// The plain window class "Velmora_SP_Window".
RTS_INTPTR DefaultWndProc(SysWindowHandle hWindow, RTS_UI32 ulMessage, RTS_UINTPTR wParam, RTS_INTPTR lParam);

}  // namespace syswindow
