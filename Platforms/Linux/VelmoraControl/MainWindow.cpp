/*
 * Runs the control program's main window with its menu, tray icon and About box, and turns their
 * messages into calls on the window services. Dispatch is the way in: it sorts each message by
 * window and kind and passes it to a handler. Commands that stop or reset applications ask the
 * user first. The text area shows one selected view, which a timer rebuilds and writes only when
 * its text has changed. Create must succeed before AddTrayIcon, and Destroy takes everything down
 * and requests the exit.
 */
#include "MainWindow.h"

#include "MainWindowViews.h"
#include "Shell.h"

namespace velmora::shell {
namespace {

// The ids must match the cases in OnCommand. An entry with id 0 and no text carries no command,
// and id 0 has no case there.
std::vector<pal::ui::Menu> MenuBar() {
    return {
        {"Commands",
         {{kCmdStartAll, "Start all applications"},
          {kCmdStopAll, "Stop all applications"},
          {kCmdResetWarmAll, "Reset Warm all applications"},
          {kCmdResetColdAll, "Reset Cold all applications"},
          {kCmdResetOriginAll, "Reset Origin all applications"},
          {0, ""},
          {kCmdShutdown, "Shutdown PLC"}}},
        {"Info",
         {{kCmdViewApplications, "Applications"},
          {kCmdViewComponents, "Components"},
          {kCmdViewErrors, "Errors"},
          {kCmdViewCommunication, "Communication channels"},
          {0, ""},
          {kCmdAbout, "About"}}},
    };
}

std::vector<pal::ui::MenuItem> TrayMenu() {
    return {{kTrayCmdClose, "Close PLC"}, {0, ""}, {kTrayCmdInfo, "Info"}, {0, ""}};
}

std::string AboutText() {
    std::string text = "VelmoraControlWinCE V3\r\n\r\n";
    text += "Version:        ";
    text += kProductVersionText;
    text += "\r\nVendor Name:    QOR AP (VEPT)\r\n";
    text += "Vendor ID:      0x166f\r\n";
    text += "Device ID:      0x0001\r\n";
    return text;
}

// The enumerator is used directly as an index, so views_ needs a slot for every View value.
size_t SlotOf(MainWindow::View view) { return static_cast<size_t>(view); }

}  // namespace

MainWindow::MainWindow(WindowServices& services) : services_(services) {}

// Only the window is released here. Destroy has already set the handle to null if it ran, so the
// window is not destroyed twice.
MainWindow::~MainWindow() {
    if (window_ != nullptr) pal::ui::DestroyWindow(window_);
}

RTS_RESULT MainWindow::Create(bool hidden) {
    pal::ui::WindowDesc desc;
    desc.className = kWindowClass;
    desc.title = kWindowClass;
    desc.visible = !hidden;
    desc.menuBar = MenuBar();
    desc.fontFamily = "Courier New";
    desc.fontPixelHeight = 13;
    pal::ui::WindowHandle window = nullptr;
    RTS_RESULT result = pal::ui::CreateWindow(desc, &window);
    if (result != ERR_OK) return result;
    // Stored only on success, so after a failure the other methods still see no window.
    window_ = window;
    selected_ = View::Applications;
    // With nothing recorded as shown, the first timer tick writes the text of the selected view.
    for (ViewSlot& slot : views_) slot.lastShown.clear();
    pal::ui::SetTimer(window_, kViewTimerId, kViewTimerPeriodMs);
    return ERR_OK;
}

RTS_RESULT MainWindow::AddTrayIcon() {
    if (window_ == nullptr) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = pal::ui::AddTrayIcon(window_, kTrayIconId, TrayMenu());
    // Remembered so that Destroy removes the icon only if it was really added.
    trayAdded_ = result == ERR_OK;
    return result;
}

// Icon and timer go first, while the window handle they belong to is still valid. A second call
// returns at once because the handle is null by then.
void MainWindow::Destroy() {
    if (window_ == nullptr) return;
    if (trayAdded_) pal::ui::RemoveTrayIcon(window_, kTrayIconId);
    trayAdded_ = false;
    pal::ui::KillTimer(window_, kViewTimerId);
    pal::ui::DestroyWindow(window_);  // the About box goes with its owner
    window_ = nullptr;
    about_ = nullptr;
    if (!services_.ExitRequested()) services_.SetExit();
}

void MainWindow::Dispatch(const pal::ui::Message& message) {
    // The test for null keeps a message without a window from being taken for one of the About
    // box.
    if (about_ != nullptr && message.window == about_) {
        // The About box's caption button (close) is its OK.
        if (message.kind == pal::ui::MessageKind::Close) CloseAbout();
        return;
    }
    if (window_ == nullptr || message.window != window_) return;
    switch (message.kind) {
        case pal::ui::MessageKind::Close: OnClose(); break;
        case pal::ui::MessageKind::Command: OnCommand(message.id); break;
        case pal::ui::MessageKind::Timer: OnTimer(message.id); break;
        case pal::ui::MessageKind::TrayCommand: OnTrayCommand(message.id); break;
        case pal::ui::MessageKind::Quit: break;
    }
}

// Only an explicit Yes returns true; any other answer leaves things as they are.
bool MainWindow::Ask(const char* question, bool foreground) {
    pal::ui::MessageBoxRequest request;
    request.text = question;
    request.caption = kQuestionTitle;
    request.buttons = pal::ui::MsgBoxButtons::YesNo;
    request.defaultAnswer = pal::ui::MsgBoxAnswer::Yes;
    request.owner = window_;
    request.foreground = foreground;
    return pal::ui::MessageBox(request) == pal::ui::MsgBoxAnswer::Yes;
}

void MainWindow::OnClose() {
    // The exit state is read after the question, as an exit may have been requested while the box
    // was open.
    if (Ask("Do you really want to shutdown the PLC ?", true) && !services_.ExitRequested()) services_.SetExit();
}

void MainWindow::OnCommand(RTS_UI32 id) {
    switch (id) {
        case kCmdShutdown:
            // Posts a close to the window, so the menu command takes the same path through
            // OnClose, with its question, as the caption button.
            pal::ui::PostClose(window_);
            break;
        case kCmdStartAll:
            if (Ask("Do you really want to start all applications?", false)) services_.StartApplications();
            break;
        case kCmdStopAll:
            if (Ask("Do you really want to stop all applications?", false)) {
                services_.StopApplications(kStopTimeoutFromWindow, kStopReasonUserRequest);
            }
            break;
        case kCmdResetWarmAll:
            if (Ask("Do you really want to reset warm all applications?", false)) {
                services_.ResetAllApplications(kResetWarm);
            }
            break;
        case kCmdResetColdAll:
            if (Ask("Do you really want to reset cold all applications?", false)) {
                services_.ResetAllApplications(kResetCold);
            }
            break;
        case kCmdResetOriginAll:
            if (Ask("Do you really want to reset origin all applications?", false)) ResetOriginAll();
            break;
        case kCmdAbout:
            OpenAbout();
            break;
        case kCmdViewComponents: Select(View::Components); break;
        case kCmdViewErrors: Select(View::Errors); break;
        case kCmdViewApplications: Select(View::Applications); break;
        case kCmdViewCommunication: Select(View::Communication); break;
        default: break;
    }
}

void MainWindow::ResetOriginAll() {
    // A reset to origin removes the application: the next one moves to index 0. A reset that
    // answers ERR_OK but leaves as many applications as before removed none, and asking again
    // would only repeat it on this thread for ever.
    for (RTS_I32 before = services_.NumApplications(); before > 0;) {
        // With three applications the count goes 3, 2, 1, 0 and the loop ends. The first reset
        // that fails also ends it, leaving the remaining applications in place.
        if (services_.ResetApplicationAt(0, kResetOrigin) != ERR_OK) break;
        const RTS_I32 after = services_.NumApplications();
        if (after >= before) break;
        before = after;
    }
}

void MainWindow::OnTrayCommand(RTS_UI32 id) {
    if (id == kTrayCmdClose) OnClose();
    if (id == kTrayCmdInfo) OpenAbout();
}

// Forgetting the last text matters when returning to a view: if its text had not changed, Show
// would skip it and the window would keep the text of the view shown before.
void MainWindow::Select(View view) {
    selected_ = view;
    // Shown with the next timer tick, not at once.
    views_[SlotOf(view)].lastShown.clear();
}

void MainWindow::OnTimer(RTS_UI32 id) {
    if (id == kViewTimerId) Refresh();
}

void MainWindow::Refresh() {
    switch (selected_) {
        case View::Applications: Show(View::Applications, ApplicationsView(services_)); break;
        case View::Components: Show(View::Components, ComponentsView(services_)); break;
        case View::Communication: Show(View::Communication, CommunicationView(services_)); break;
        case View::Errors:
            // ErrorsView may have no text to give; the window then keeps what it shows.
            if (auto text = ErrorsView(services_)) Show(View::Errors, std::move(*text));
            break;
    }
}

void MainWindow::Show(View view, std::string text) {
    ViewSlot& slot = views_[SlotOf(view)];
    // Ticks that bring the same text end here, so the window is not rewritten each time.
    if (text == slot.lastShown) return;
    slot.lastShown = std::move(text);
    pal::ui::SetText(window_, slot.lastShown);
}

// At most one About box exists: while about_ is set, a further request does nothing.
void MainWindow::OpenAbout() {
    if (about_ != nullptr) return;
    RTS_RESULT registered = pal::ui::RegisterWindowClass(kAboutWindowClass);
    // The class stays registered from an earlier opening, so a duplicate is as good as success.
    if (registered != ERR_OK && registered != ERR_DUPLICATE) return;
    pal::ui::WindowDesc desc;
    desc.className = kAboutWindowClass;
    desc.title = std::string(kQuestionTitle) + " - About";
    // As an owned window the box disappears with the main window, which is why Destroy only clears
    // about_.
    desc.owner = window_;
    desc.width = 310;
    desc.height = 160;
    pal::ui::WindowHandle about = nullptr;
    if (pal::ui::CreateWindow(desc, &about) != ERR_OK) return;
    about_ = about;
    pal::ui::SetText(about_, AboutText());
    pal::ui::BringWindowToFront(about_);
}

void MainWindow::CloseAbout() {
    if (about_ == nullptr) return;
    pal::ui::DestroyWindow(about_);
    // Clearing the handle lets OpenAbout create a new box later.
    about_ = nullptr;
}

}  // namespace velmora::shell
