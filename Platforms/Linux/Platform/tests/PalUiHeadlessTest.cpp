/*
 * Drives the windowing layer with its headless backend: tests create windows, menus, tray icons
 * and timers, inject or post input, and read the results back through the recorder or the message
 * loop. The fixture starts the backend before a test and shuts it down afterwards, so handles and
 * queued messages do not pass from one test to the next. Timer tests freeze the fake clock and
 * move it by hand, which makes due times exact. Blocking reads of the queue run on a second thread
 * where a missing message has to be noticed. The last test runs without the fixture, on a layer
 * that was not started.
 */
#include "PalUi.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

namespace ui = pal::ui;
namespace rec = pal::ui::recorder;
using ui::MessageKind;

constexpr RTS_UI32 kViewTimer = 0x1473A556;

// Entries with id 0 are separators. The injection test needs 40008 in this menu and 40099 absent
// from it, because injecting a command checks the id against the window's menu.
std::vector<ui::Menu> MainMenu() {
    return {{"Commands", {{40002, "Start all applications"}, {0, ""}, {40001, "Shutdown PLC"}}},
            {"Info", {{40010, "Applications"}, {40008, "Components"}, {0, ""}, {40007, "About"}}}};
}

class PalUiHeadless : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(ui::Init({ui::BackendChoice::Headless, ""}), ERR_OK);
        ASSERT_EQ(ui::RegisterWindowClass("VelmoraControlWinCE"), ERR_OK);
    }
    // The responder, sink and fake clock are reset for every test, also one that never set them. A
    // sink may hold a reference to a local of the test body, which is gone by now.
    void TearDown() override {
        rec::SetMessageBoxResponder(nullptr);
        ui::SetMessageBoxSink(nullptr);
        pal::fakeclock::Disable();
        ui::Exit();
    }

    // Uses EXPECT because ASSERT cannot leave a function that returns a value; callers get
    // whatever handle the creation left.
    ui::WindowHandle MakeMain(bool visible = true) {
        ui::WindowDesc desc;
        desc.className = "VelmoraControlWinCE";
        desc.title = "VelmoraControlWinCE";
        desc.visible = visible;
        desc.menuBar = MainMenu();
        ui::WindowHandle h = nullptr;
        EXPECT_EQ(ui::CreateWindow(desc, &h), ERR_OK);
        return h;
    }

    // The next message, which must be there already or come soon. The bound only tells a message
    // from none: a loaded machine may leave the reading thread unscheduled for a second.
    static ui::Message Next() {
        // GetMessage blocks on an empty queue, so it runs on its own thread and the wait for it
        // can be bounded.
        auto f = std::async(std::launch::async, [] {
            ui::Message m;
            ui::GetMessage(&m);
            return m;
        });
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ui::PostQuit(-99);  // unblock the loop so the test can fail instead of hang
            ADD_FAILURE() << "no message";
        }
        // After a time-out this still waits for the reading thread, which the posted quit has
        // released.
        return f.get();
    }
};

TEST_F(PalUiHeadless, RecorderKeepsWindowsTheirTextsAndVisibility) {
    EXPECT_EQ(ui::ActiveBackend(), ui::Backend::Headless);
    // Class names are compared without regard to case, so this spelling counts as the one
    // registered in SetUp.
    EXPECT_EQ(ui::RegisterWindowClass("velmoracontrolwince"), ERR_DUPLICATE);
    EXPECT_EQ(ui::RegisterWindowClass(""), ERR_PARAMETER);
    ui::WindowDesc unregistered;
    unregistered.className = "TargetVisu_Window";
    ui::WindowHandle h = nullptr;
    EXPECT_EQ(ui::CreateWindow(unregistered, &h), ERR_NO_OBJECT);
    // The handle started as null; a refused creation must leave the invalid handle value in it.
    EXPECT_EQ(h, RTS_INVALID_HANDLE);

    ui::WindowHandle main = MakeMain(false);  // a hidden window still exists
    auto r = rec::Window(main);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->visible);
    EXPECT_EQ(r->className, "VelmoraControlWinCE");
    EXPECT_EQ(r->menuBar.size(), 2u);
    // The headless backend has no native window behind the handle, hence 0.
    EXPECT_EQ(rec::NativeWindow(main), 0u);

    // Text goes in as UTF-16 and is recorded as UTF-8: U+00E4 becomes the bytes C3 A4, and the
    // line breaks stay as they are.
    EXPECT_EQ(ui::SetText(main, u"\r\n\r\n\r\nApplication name  \u00e4\r\n"), ERR_OK);
    EXPECT_EQ(rec::Window(main)->text, "\r\n\r\n\r\nApplication name  \xC3\xA4\r\n");
    EXPECT_EQ(ui::ShowWindow(main, true), ERR_OK);
    EXPECT_TRUE(rec::Window(main)->visible);

    // Bringing a class to the front finds own windows without regard to case.
    EXPECT_EQ(ui::BringClassToFront("VELMORACONTROLWINCE"), ERR_OK);
    EXPECT_EQ(rec::Window(main)->frontRequests, 1u);
    EXPECT_EQ(ui::BringClassToFront("TargetVisu_Window"), ERR_NO_OBJECT);

    EXPECT_EQ(ui::DestroyWindow(main), ERR_OK);
    // From here the handle is stale: the recorder finds nothing, and further calls report an
    // invalid handle instead of touching the old window.
    EXPECT_FALSE(rec::Window(main).has_value());
    EXPECT_EQ(ui::SetText(main, "late"), ERR_INVALID_HANDLE);
    EXPECT_EQ(ui::DestroyWindow(main), ERR_INVALID_HANDLE);
}

TEST_F(PalUiHeadless, InjectedInputArrivesInOrderAndOnlyWhatAUserCouldReach) {
    ui::WindowHandle main = MakeMain();
    ASSERT_EQ(ui::AddTrayIcon(main, 5000, {{1407, "Close PLC"}, {0, ""}, {1408, "Info"}, {0, ""}}), ERR_OK);
    // Another id does not help: while the first icon exists, a second one is refused.
    EXPECT_EQ(ui::AddTrayIcon(main, 5001, {}), ERR_DUPLICATE);
    auto tray = rec::Tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_FALSE(tray->shown);

    EXPECT_EQ(rec::InjectMenuCommand(main, 40099), ERR_PARAMETER);  // not in the menu
    EXPECT_EQ(rec::InjectMenuCommand(main, 0), ERR_PARAMETER);      // a separator
    // This id is in the window's menu but not in the tray's, and the two are checked separately.
    EXPECT_EQ(rec::InjectTrayCommand(40008), ERR_PARAMETER);
    ASSERT_EQ(rec::InjectMenuCommand(main, 40008), ERR_OK);
    ASSERT_EQ(rec::InjectTrayCommand(1407), ERR_OK);
    ASSERT_EQ(rec::InjectClose(main), ERR_OK);
    ASSERT_EQ(ui::PostCommand(main, 40001), ERR_OK);
    ASSERT_EQ(ui::PostQuit(7), ERR_OK);  // comes after what was posted before it

    const struct {
        MessageKind kind;
        RTS_UI32 id;
    } expected[] = {{MessageKind::Command, 40008},
                    {MessageKind::TrayCommand, 1407},
                    {MessageKind::Close, 0},
                    {MessageKind::Command, 40001}};
    // Injected and posted messages share one queue, so they come out in the order of the calls
    // above, tray command included, and each names the main window.
    for (const auto& e : expected) {
        ui::Message m;
        ASSERT_TRUE(ui::GetMessage(&m));
        EXPECT_EQ(m.kind, e.kind);
        EXPECT_EQ(m.id, e.id);
        EXPECT_EQ(m.window, main);
    }
    ui::Message quit;
    // For a quit GetMessage returns false but still fills in the message, so the exit code can be
    // read.
    EXPECT_FALSE(ui::GetMessage(&quit));
    EXPECT_EQ(quit.kind, MessageKind::Quit);
    EXPECT_EQ(quit.param, 7);

    EXPECT_EQ(ui::RemoveTrayIcon(main, 5000), ERR_OK);
    // The same id worked while the icon existed; now the missing icon is reported, not a bad id.
    EXPECT_EQ(rec::InjectTrayCommand(1407), ERR_NO_OBJECT);
}

TEST_F(PalUiHeadless, QuitPostedFromAnotherThreadEndsABlockedLoop) {
    MakeMain();
    auto loop = std::async(std::launch::async, [] {
        ui::Message m;
        bool more = ui::GetMessage(&m);
        return std::make_pair(more, m.param);
    });
    // However the threads interleave, the quit must reach the loop.
    std::thread watcher([] { ui::PostQuit(15); });
    watcher.join();
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [more, code] = loop.get();
    EXPECT_FALSE(more);
    EXPECT_EQ(code, 15);
}

TEST_F(PalUiHeadless, TimersFireOnThePalClockOneMessagePerDueTimer) {
    pal::fakeclock::Enable(1000000000ull, false);
    ui::WindowHandle main = MakeMain();
    // The clock stands at 1000 ms, so the timer is due at 3001 ms. The advance by 2000 below stops
    // one millisecond short, and the advance by 1 reaches it.
    ASSERT_EQ(ui::SetTimer(main, kViewTimer, 2001), ERR_OK);
    EXPECT_EQ(rec::Window(main)->timers.at(kViewTimer), 2001u);

    // Not due yet: a posted command comes, no timer.
    ui::PostCommand(main, 40008);
    EXPECT_EQ(Next().kind, MessageKind::Command);

    // A loop waiting on the timer wakes when the clock reaches it.
    auto waiting = std::async(std::launch::async, [] {
        ui::Message m;
        ui::GetMessage(&m);
        return m;
    });
    pal::fakeclock::AdvanceMs(2000);
    // These 30 ms are real time, during which the frozen clock must not let the timer fire.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    pal::fakeclock::AdvanceMs(1);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ui::Message m = waiting.get();
    EXPECT_EQ(m.kind, MessageKind::Timer);
    EXPECT_EQ(m.id, kViewTimer);
    EXPECT_EQ(m.window, main);

    // A loop that fell ten periods behind gets one timer message, not ten.
    pal::fakeclock::AdvanceMs(10 * 2001);
    EXPECT_EQ(Next().kind, MessageKind::Timer);
    ui::PostCommand(main, 40010);
    // Had the missed periods been queued one by one, another timer message could turn up here in
    // place of the command.
    m = Next();
    EXPECT_EQ(m.kind, MessageKind::Command);
    EXPECT_EQ(m.id, 40010u);

    EXPECT_EQ(ui::KillTimer(main, kViewTimer), ERR_OK);
    EXPECT_EQ(ui::KillTimer(main, kViewTimer), ERR_NO_OBJECT);
    // A period of zero is refused.
    EXPECT_EQ(ui::SetTimer(main, 1, 0), ERR_PARAMETER);
}

TEST_F(PalUiHeadless, DestroyedWindowTakesItsTimersTrayAndQueuedMessages) {
    pal::fakeclock::Enable(0, false);
    ui::WindowHandle main = MakeMain();
    ui::WindowDesc about;
    about.className = "VelmoraControlWinCE";
    about.title = "VelmoraControl WinCEV3 - About";
    about.owner = main;
    ui::WindowHandle aboutBox = nullptr;
    ASSERT_EQ(ui::CreateWindow(about, &aboutBox), ERR_OK);
    // Leaves something pending of each kind: a timer due at 10 ms, a tray icon, and a queued
    // message for each of the two windows. Destroying the owner must clear them all.
    ui::SetTimer(main, kViewTimer, 10);
    ui::AddTrayIcon(main, 5000, {{1407, "Close PLC"}});
    ui::PostCommand(main, 40008);
    ui::PostClose(aboutBox);
    ASSERT_EQ(ui::DestroyWindow(main), ERR_OK);
    EXPECT_FALSE(rec::Tray().has_value());
    EXPECT_TRUE(rec::Windows().empty());  // the owned About window went with it
    pal::fakeclock::AdvanceMs(100);
    // Gives GetMessage something to return, since it would block on an empty queue. A message that
    // outlived its window would come out before the quit and make the call return true.
    ui::PostQuit(0);
    ui::Message m;
    EXPECT_FALSE(ui::GetMessage(&m)) << "a message of a destroyed window was delivered";
}

TEST_F(PalUiHeadless, MessageBoxesAnswerTheDefaultAndAreLogged) {
    std::vector<std::string> lines;
    ui::SetMessageBoxSink([&lines](std::string_view line) { lines.emplace_back(line); });
    // The default answer counts only if the box has that button; otherwise the first button is
    // taken. So Cancel on a Yes/No box gives Yes, and Yes on an Ok box gives Ok.
    const struct {
        ui::MsgBoxButtons buttons;
        ui::MsgBoxAnswer defaultAnswer;
        ui::MsgBoxAnswer expected;
    } cases[] = {
        {ui::MsgBoxButtons::YesNo, ui::MsgBoxAnswer::No, ui::MsgBoxAnswer::No},
        {ui::MsgBoxButtons::YesNo, ui::MsgBoxAnswer::Yes, ui::MsgBoxAnswer::Yes},
        {ui::MsgBoxButtons::Ok, ui::MsgBoxAnswer::Yes, ui::MsgBoxAnswer::Ok},       // not a button: the first
        {ui::MsgBoxButtons::YesNo, ui::MsgBoxAnswer::Cancel, ui::MsgBoxAnswer::Yes},
        {ui::MsgBoxButtons::OkCancel, ui::MsgBoxAnswer::Cancel, ui::MsgBoxAnswer::Cancel},
    };
    for (const auto& c : cases) {
        ui::MessageBoxRequest q;
        q.text = "Do you really want to shutdown the PLC ?";
        q.caption = "VelmoraControl WinCEV3";
        q.buttons = c.buttons;
        q.defaultAnswer = c.defaultAnswer;
        EXPECT_EQ(ui::MessageBox(q), c.expected);
    }
    ASSERT_EQ(lines.size(), std::size(cases));
    EXPECT_EQ(lines[0],
              "MessageBox \"VelmoraControl WinCEV3\": Do you really want to shutdown the PLC ? [Yes/No] -> No "
              "(default)\n");
    auto boxes = rec::MessageBoxes();
    ASSERT_EQ(boxes.size(), std::size(cases));
    // Boxes are recorded in call order, so index 1 is the second case.
    EXPECT_EQ(boxes[1].answer, ui::MsgBoxAnswer::Yes);

    // A responder answers in place of the user; an answer that is not a button does not count.
    rec::SetMessageBoxResponder([](const ui::MessageBoxRequest& q) -> std::optional<ui::MsgBoxAnswer> {
        return q.caption == "Error" ? ui::MsgBoxAnswer::Cancel : ui::MsgBoxAnswer::Yes;
    });
    ui::MessageBoxRequest q;
    q.buttons = ui::MsgBoxButtons::YesNo;
    q.defaultAnswer = ui::MsgBoxAnswer::No;
    // The responder's Yes wins over the default No.
    EXPECT_EQ(ui::MessageBox(q), ui::MsgBoxAnswer::Yes);
    q.caption = "Error";
    // The responder now says Cancel, which a Yes/No box lacks, so the default No is used.
    EXPECT_EQ(ui::MessageBox(q), ui::MsgBoxAnswer::No);
}

// A plain TEST, because the fixture would start the layer. It relies on earlier tests having shut
// it down.
TEST(PalUiNotStarted, CallsFailCleanlyAndMessageBoxesStillAnswer) {
    ASSERT_FALSE(ui::Initialised());
    ui::Message m;
    // Returns false instead of blocking, so a message loop would end at once.
    EXPECT_FALSE(ui::GetMessage(&m));
    EXPECT_EQ(ui::RegisterWindowClass("X"), ERR_NOT_INITIALIZED);
    EXPECT_EQ(ui::PostQuit(0), ERR_NOT_INITIALIZED);
    ui::WindowHandle h = nullptr;
    EXPECT_EQ(ui::CreateWindow(ui::WindowDesc{}, &h), ERR_NOT_INITIALIZED);
    ui::SetMessageBoxSink([](std::string_view) {});
    ui::MessageBoxRequest q;
    q.text = "Window Registration Failed!";
    q.caption = "Error!";
    q.icon = ui::MsgBoxIcon::Exclamation;
    // Buttons and default answer are left unset; the box is answered with Ok even without a
    // backend.
    EXPECT_EQ(ui::MessageBox(q), ui::MsgBoxAnswer::Ok);
    // No TearDown runs here, so the sink is removed by hand.
    ui::SetMessageBoxSink(nullptr);
}

}  // namespace
