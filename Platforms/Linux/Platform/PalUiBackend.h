// Inside the user interface: the model both backends share and the backend interface.
#pragma once

#include "PalUi.h"

#include <cstdint>
#include <memory>
#include <mutex>

struct _XDisplay;  // Xlib's Display

namespace pal::ui::detail {

struct Timer {
    RTS_UI32 periodMs = 0;
    uint64_t nextNs = 0;
};

struct WindowState {
    WindowDesc desc;
    bool visible = false;
    std::string text;
    std::map<RTS_UI32, Timer> timers;
    unsigned frontRequests = 0;
    void* native = nullptr;  // the backend's record of the window
};

struct TrayState {
    WindowHandle window = nullptr;
    RTS_UI32 id = 0;
    std::vector<MenuItem> menu;
    bool shown = false;
    void* native = nullptr;
};

inline constexpr uint64_t kNoDeadline = UINT64_MAX;

class UiBackend {
public:
    virtual ~UiBackend() = default;
    virtual Backend Kind() const = 0;

    // These run with the user interface's lock held.
    virtual bool CreateWindow(WindowState& window) = 0;
    virtual void DestroyWindow(WindowState& window) = 0;
    virtual void ShowWindow(WindowState& window) = 0;
    virtual void TextChanged(WindowState& window) = 0;
    virtual void BringToFront(WindowState& window) = 0;
    // Looks for a top-level window of the class on the display (any program's).
    virtual bool BringClassToFront(std::string_view className) = 0;
    virtual void AddTray(TrayState& tray, WindowState& owner) = 0;
    virtual void RemoveTray(TrayState& tray) = 0;
    virtual unsigned long NativeId(const WindowState& window) const = 0;
    // Waits for native events until deadlineNs (pal clock) or Wake(); may drop the lock
    // while it waits. Events found become messages through PushMessageLocked.
    virtual void Wait(std::unique_lock<std::mutex>& lock, uint64_t deadlineNs) = 0;
    // Any thread, with or without the lock.
    virtual void Wake() = 0;

    // Runs without the lock. nullopt when no one can answer.
    virtual std::optional<MsgBoxAnswer> MessageBox(const MessageBoxRequest& request, unsigned long ownerNative) = 0;
};

// Queues a message; the caller holds the user interface's lock.
void PushMessageLocked(const Message& message);
// The tray icon's record, or null; the caller holds the lock.
TrayState* TrayLocked();
// A window by handle, or null; the caller holds the lock.
WindowState* WindowLocked(WindowHandle handle);

// Real milliseconds a wait may block towards deadlineNs on the pal clock: -1 for no
// deadline; short slices while the fake clock runs (it moves without waking anyone).
int WaitTimeoutMs(uint64_t deadlineNs);

// Buttons of a box and the answer that counts when it is closed without choosing.
std::vector<MsgBoxAnswer> ButtonsOf(MsgBoxButtons buttons);
MsgBoxAnswer EffectiveDefault(const MessageBoxRequest& request);
MsgBoxAnswer DismissAnswer(MsgBoxButtons buttons);

// Whether the X display (DISPLAY when empty) answers a connection set-up within timeoutMs, asked
// where Xlib would find it ("host:n" over TCP port 6000 + n, ":n" over the local socket, the
// abstract one first); false with the reason. A display name of a form it does not read is left
// to Xlib (true). With pHeld, an answered connection stays open and is handed over there (-1
// when there is none): the caller closes it once its own connection is made, so that a server
// that starts over when its last client leaves (Xvfb's default) does not start over in between
// and refuse that connection. *pTimedOut: it failed because the time ran out (the display took
// the connection, or its connect, and stayed silent), not because it was refused.
bool DisplayAnswers(const std::string& display, int timeoutMs, std::string* why, int* pHeld = nullptr,
                    bool* pTimedOut = nullptr);
// The display's name, DISPLAY's when it is empty.
std::string EffectiveDisplay(const std::string& display);

// The X11 backend, or null when the display does not open or X11 support is not built.
std::unique_ptr<UiBackend> MakeX11Backend(const std::string& display);
// A connection to the X display (DISPLAY when empty) with the module's error handlers in
// place, tried a few times while the display refuses, each after the display answered within a
// time-out (a display that accepts and never answers would hold Xlib for good); every failed try
// is logged with its reason. A display whose set-up outlasts the time-out is not asked again until
// that set-up has come back. Null when it does not open or X11 support is not built.
_XDisplay* OpenX11Display(const std::string& display);

}  // namespace pal::ui::detail
