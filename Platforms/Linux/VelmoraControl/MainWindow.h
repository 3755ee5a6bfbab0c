// The runtime's main window: a menu bar with commands for all applications and a choice of
// information views, a read-only text area with the selected view (refreshed by a timer), the
// tray icon with its short menu, and the About box.
#pragma once

#include "MainWindowServices.h"
#include "PalUi.h"

#include <array>
#include <string>

namespace velmora::shell {

// Menu bar commands.
inline constexpr RTS_UI32 kCmdShutdown = 40001;
inline constexpr RTS_UI32 kCmdStartAll = 40002;
inline constexpr RTS_UI32 kCmdStopAll = 40003;
inline constexpr RTS_UI32 kCmdResetWarmAll = 40004;
inline constexpr RTS_UI32 kCmdResetColdAll = 40005;
inline constexpr RTS_UI32 kCmdResetOriginAll = 40006;
inline constexpr RTS_UI32 kCmdAbout = 40007;
inline constexpr RTS_UI32 kCmdViewComponents = 40008;
inline constexpr RTS_UI32 kCmdViewErrors = 40009;
inline constexpr RTS_UI32 kCmdViewApplications = 40010;
inline constexpr RTS_UI32 kCmdViewCommunication = 40011;

// Tray icon and its menu.
inline constexpr RTS_UI32 kTrayIconId = 5000;
inline constexpr RTS_UI32 kTrayCmdClose = 1407;
inline constexpr RTS_UI32 kTrayCmdInfo = 1408;

// The view timer.
inline constexpr RTS_UI32 kViewTimerId = 0x1473A556;
inline constexpr RTS_UI32 kViewTimerPeriodMs = 2001;

inline constexpr const char* kQuestionTitle = "VelmoraControl WinCEV3";
inline constexpr const char* kAboutWindowClass = "VelmoraControlAbout";
inline constexpr const char* kProductVersionText = "3.5.15.10";

class MainWindow {
public:
    enum class View { Applications, Components, Errors, Communication };

    explicit MainWindow(WindowServices& services);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates the window (shown or hidden), its menu bar, text area and view timer.
    RTS_RESULT Create(bool hidden);
    RTS_RESULT AddTrayIcon();
    // Tray icon removed, view timer stopped, window destroyed; an exit is requested when none
    // is yet.
    void Destroy();

    // The window procedure: one message of the loop (also those of the About box).
    void Dispatch(const pal::ui::Message& message);

    pal::ui::WindowHandle Handle() const { return window_; }
    View SelectedView() const { return selected_; }
    bool AboutOpen() const { return about_ != nullptr; }
    pal::ui::WindowHandle AboutHandle() const { return about_; }

private:
    struct ViewSlot {
        std::string lastShown;
    };

    void OnCommand(RTS_UI32 id);
    void OnClose();
    void OnTimer(RTS_UI32 id);
    void OnTrayCommand(RTS_UI32 id);
    bool Ask(const char* question, bool foreground);
    void Select(View view);
    void Refresh();
    void Show(View view, std::string text);
    void ResetOriginAll();
    void OpenAbout();
    void CloseAbout();

    WindowServices& services_;
    pal::ui::WindowHandle window_ = nullptr;
    pal::ui::WindowHandle about_ = nullptr;
    bool trayAdded_ = false;
    View selected_ = View::Applications;
    std::array<ViewSlot, 4> views_{};
};

}  // namespace velmora::shell
