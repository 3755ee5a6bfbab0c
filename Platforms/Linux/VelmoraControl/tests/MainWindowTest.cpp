/*
 * Drives a real MainWindow against the fake services and the headless user interface, then reads
 * the result from the recorder and from the services' call log. Messages go straight into
 * Dispatch, so a handler has finished when Send returns; only what the window posts itself has to
 * be fetched from the queue. Message boxes are answered by a responder that each test sets before
 * it sends a command that asks. The recorder is reached through free functions, outside the
 * fixture, so the tear-down has to undo what a test set there.
 */
#include "MainWindow.h"

#include "FakeWindowServices.h"
#include "MainWindowViews.h"
#include "Shell.h"

#include <gtest/gtest.h>

using namespace velmora::shell;
using velmora::shell::test::FakeWindowServices;
namespace ui = pal::ui;
namespace recorder = pal::ui::recorder;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    // A failed assertion here makes the test framework skip the test's body, so no test runs
    // without a user interface or its window class.
    void SetUp() override {
        ASSERT_EQ(ui::Init({ui::BackendChoice::Headless, ""}), ERR_OK);
        ASSERT_EQ(ui::RegisterWindowClass(kWindowClass), ERR_OK);
        services_.applications = {{"Alpha", 1}};
        services_.components = {{"CM", 1}};
    }
    void TearDown() override {
        // An empty responder replaces the one a test may have set, so its answer does not outlive
        // the test.
        recorder::SetMessageBoxResponder({});
        // The member is destroyed only after this method, when the user interface has already
        // ended; the window therefore has to go explicitly first.
        window_.Destroy();
        ui::Exit();
    }

    void Send(ui::MessageKind kind, RTS_UI32 id) { window_.Dispatch(ui::Message{kind, window_.Handle(), id, 0}); }
    void Tick() { Send(ui::MessageKind::Timer, kViewTimerId); }
    std::string Text() { return recorder::Window(window_.Handle())->text; }
    void Answer(ui::MsgBoxAnswer answer) {
        // The answer is captured by value because the responder is called long after this method
        // has returned.
        recorder::SetMessageBoxResponder([answer](const ui::MessageBoxRequest&) { return answer; });
    }
    // Returns the texts of the recorded boxes, oldest first, and checks on the way that each one
    // is a Yes/No question with the common caption. A mismatch is reported but does not stop the
    // collection.
    std::vector<std::string> Questions() {
        std::vector<std::string> texts;
        for (const auto& box : recorder::MessageBoxes()) {
            EXPECT_EQ(box.request.caption, kQuestionTitle);
            EXPECT_EQ(box.request.buttons, ui::MsgBoxButtons::YesNo);
            texts.push_back(box.request.text);
        }
        return texts;
    }

    // Declared before the window, which is constructed with it: members are destroyed in reverse
    // order, so the services outlive the window.
    FakeWindowServices services_;
    MainWindow window_{services_};
};

std::vector<RTS_UI32> Ids(const ui::Menu& menu) {
    std::vector<RTS_UI32> ids;
    for (const auto& item : menu.items) ids.push_back(item.id);
    return ids;
}

}  // namespace

TEST_F(MainWindowTest, WindowCarriesMenusTimerAndTray) {
    ASSERT_EQ(window_.Create(false), ERR_OK);
    ASSERT_EQ(window_.AddTrayIcon(), ERR_OK);
    auto rec = recorder::Window(window_.Handle());
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->className, "VelmoraControlWinCE");
    EXPECT_EQ(rec->title, "VelmoraControlWinCE");
    EXPECT_TRUE(rec->visible);
    ASSERT_EQ(rec->menuBar.size(), 2u);
    EXPECT_EQ(rec->menuBar[0].title, "Commands");
    EXPECT_EQ(Ids(rec->menuBar[0]), (std::vector<RTS_UI32>{40002, 40003, 40004, 40005, 40006, 0, 40001}));
    EXPECT_EQ(rec->menuBar[1].title, "Info");
    EXPECT_EQ(Ids(rec->menuBar[1]), (std::vector<RTS_UI32>{40010, 40008, 40009, 40011, 0, 40007}));
    // Comparing the whole map also rules out a second timer.
    EXPECT_EQ(rec->timers, (std::map<RTS_UI32, RTS_UI32>{{0x1473A556u, 2001u}}));
    auto tray = recorder::Tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->id, 5000u);
    EXPECT_EQ(tray->window, window_.Handle());
    // Asserted rather than expected, since the entries are indexed right after it.
    ASSERT_EQ(tray->menu.size(), 4u);
    EXPECT_EQ(tray->menu[0].id, 1407u);
    EXPECT_EQ(tray->menu[0].text, "Close PLC");
    EXPECT_EQ(tray->menu[2].id, 1408u);
    EXPECT_EQ(tray->menu[2].text, "Info");

    // Destroying asks no question here and takes the tray icon along. The tear-down then calls
    // Destroy a second time on the same window.
    window_.Destroy();
    EXPECT_FALSE(recorder::Tray().has_value());
    EXPECT_TRUE(recorder::Windows().empty());
    EXPECT_EQ(services_.exitRequests, 1);  // a window gone means the runtime goes
}

TEST_F(MainWindowTest, AHiddenWindowStillHasItsTrayIcon) {
    ASSERT_EQ(window_.Create(true), ERR_OK);
    ASSERT_EQ(window_.AddTrayIcon(), ERR_OK);
    EXPECT_FALSE(recorder::Window(window_.Handle())->visible);
    EXPECT_TRUE(recorder::Tray().has_value());
}

TEST_F(MainWindowTest, AChosenViewAppearsWithTheNextTick) {
    ASSERT_EQ(window_.Create(false), ERR_OK);
    Tick();
    EXPECT_EQ(Text(), ApplicationsView(services_));

    // The expected texts are computed when the array is built, so the services must stay unchanged
    // during the loop. The window starts with the applications, and the order of the cases makes
    // each command switch to a view other than the one shown.
    struct Case {
        RTS_UI32 command;
        MainWindow::View view;
        std::string text;
    } cases[] = {{kCmdViewComponents, MainWindow::View::Components, ComponentsView(services_)},
                 {kCmdViewCommunication, MainWindow::View::Communication, CommunicationView(services_)},
                 {kCmdViewApplications, MainWindow::View::Applications, ApplicationsView(services_)}};
    for (const Case& c : cases) {
        // Still the text of the previous view: a command changes the selection at once, but the
        // text has to wait for the view timer.
        const std::string before = Text();
        Send(ui::MessageKind::Command, c.command);
        EXPECT_EQ(window_.SelectedView(), c.view);
        EXPECT_EQ(Text(), before) << c.command;
        Send(ui::MessageKind::Timer, kViewTimerId + 1);  // another timer shows nothing
        EXPECT_EQ(Text(), before) << c.command;
        Tick();
        EXPECT_EQ(Text(), c.text) << c.command;
    }

    // The errors view without a logger leaves the text alone; with one it shows.
    Send(ui::MessageKind::Command, kCmdViewErrors);
    Tick();
    EXPECT_EQ(Text(), ApplicationsView(services_));
    // No new command is sent: the errors view is still selected and picks the logger up with the
    // next tick.
    services_.logger = LoggerInfo{false, {}};
    Tick();
    EXPECT_NE(Text().find("Logging is disabled"), std::string::npos);

    // The view follows the system.
    Send(ui::MessageKind::Command, kCmdViewApplications);
    Tick();
    services_.applications.push_back({"Beta", 2});
    Tick();
    EXPECT_NE(Text().find("Beta"), std::string::npos);
}

// Warm and cold resets are one call for all applications, with kind 0 and 1. The reset to origin
// goes through the applications one by one, so its log line names Alpha and carries kind 2.
TEST_F(MainWindowTest, ApplicationCommandsRunOnlyAfterYes) {
    ASSERT_EQ(window_.Create(false), ERR_OK);
    struct Case {
        RTS_UI32 command;
        const char* question;
        const char* call;
    } cases[] = {
        {kCmdStartAll, "Do you really want to start all applications?", "start"},
        {kCmdStopAll, "Do you really want to stop all applications?", "stop -2 4"},
        {kCmdResetWarmAll, "Do you really want to reset warm all applications?", "reset all 0"},
        {kCmdResetColdAll, "Do you really want to reset cold all applications?", "reset all 1"},
        {kCmdResetOriginAll, "Do you really want to reset origin all applications?", "reset Alpha 2"},
    };
    for (const Case& c : cases) {
        services_.calls.clear();
        // The reset to origin removes Alpha from the fake, so the list is filled anew for each
        // case and the cases do not depend on their order.
        services_.applications = {{"Alpha", 1}};
        Answer(ui::MsgBoxAnswer::No);
        Send(ui::MessageKind::Command, c.command);
        EXPECT_TRUE(services_.calls.empty()) << c.command;
        Answer(ui::MsgBoxAnswer::Yes);
        Send(ui::MessageKind::Command, c.command);
        // The log was still empty after No, so this one entry comes from the Yes alone.
        EXPECT_EQ(services_.calls, std::vector<std::string>{c.call}) << c.command;
        // The recorded boxes add up over the cases, two for each: after the third case there are
        // six, and the last two belong to it. The size check below keeps the index from wrapping
        // below zero.
        auto questions = Questions();
        ASSERT_GE(questions.size(), 2u);
        EXPECT_EQ(questions[questions.size() - 1], c.question);
        EXPECT_EQ(questions[questions.size() - 2], c.question);
    }
    EXPECT_EQ(services_.exitRequests, 0);
}

// Covers the three ways the repeated reset ends: the list is empty, an application refuses, or a
// reset reports success and removes nothing.
TEST_F(MainWindowTest, ResetOriginRepeatsUntilNoneIsLeftOrOneRefuses) {
    ASSERT_EQ(window_.Create(false), ERR_OK);
    Answer(ui::MsgBoxAnswer::Yes);
    services_.applications = {{"A", 1}, {"B", 1}, {"C", 1}};
    Send(ui::MessageKind::Command, kCmdResetOriginAll);
    EXPECT_EQ(services_.calls, (std::vector<std::string>{"reset A 2", "reset B 2", "reset C 2"}));
    EXPECT_TRUE(services_.applications.empty());

    services_.calls.clear();
    services_.applications = {{"A", 1}, {"B", 1}, {"C", 1}};
    services_.refusingReset = {"B"};
    Send(ui::MessageKind::Command, kCmdResetOriginAll);
    EXPECT_EQ(services_.calls, (std::vector<std::string>{"reset A 2", "reset B 2"}));
    // A was removed, B refused and C was never asked, so B and C remain.
    EXPECT_EQ(services_.applications.size(), 2u);

    // A reset that answers ERR_OK but leaves the application in place (its deletion did not
    // happen) ends the command: asking again would loop on the user-interface thread for ever.
    services_.calls.clear();
    services_.applications = {{"A", 1}, {"B", 1}};
    // With the refusals gone, only the application that stays in place can end the command.
    services_.refusingReset.clear();
    services_.keptByReset = {"A"};
    Send(ui::MessageKind::Command, kCmdResetOriginAll);
    EXPECT_EQ(services_.calls, (std::vector<std::string>{"reset A 2"}));
}

TEST_F(MainWindowTest, EveryWayToCloseAsksBeforeTheExit) {
    ASSERT_EQ(window_.Create(false), ERR_OK);
    ASSERT_EQ(window_.AddTrayIcon(), ERR_OK);
    Answer(ui::MsgBoxAnswer::No);
    Send(ui::MessageKind::Close, 0);
    Send(ui::MessageKind::TrayCommand, kTrayCmdClose);
    EXPECT_EQ(services_.exitRequests, 0);
    // Two copies of the same question, one for the close message and one for the tray command.
    EXPECT_EQ(Questions(), (std::vector<std::string>(2, "Do you really want to shutdown the PLC ?")));
    EXPECT_TRUE(recorder::MessageBoxes().back().request.foreground);

    // "Shutdown PLC" posts the close message; its question follows when that message comes.
    Answer(ui::MsgBoxAnswer::Yes);
    Send(ui::MessageKind::Command, kCmdShutdown);
    EXPECT_EQ(services_.exitRequests, 0);
    ui::Message next;
    ASSERT_TRUE(ui::GetMessage(&next));
    EXPECT_EQ(next.kind, ui::MessageKind::Close);
    // No message loop runs in this test, so the fetched message is handed to the window here.
    // Until then the command alone has requested nothing.
    window_.Dispatch(next);
    EXPECT_EQ(services_.exitRequests, 1);

    // Once the exit is requested, a second Yes asks for nothing more.
    Send(ui::MessageKind::Close, 0);
    // The fake counts each SetExit, so a count still at 1 shows that no second request was made.
    EXPECT_EQ(services_.exitRequests, 1);
    EXPECT_TRUE(recorder::Window(window_.Handle()).has_value());  // closing never destroys it
}

TEST_F(MainWindowTest, TheAboutBoxOpensOnceAndClosesWithItsButton) {
    ASSERT_EQ(window_.Create(false), ERR_OK);
    ASSERT_EQ(window_.AddTrayIcon(), ERR_OK);
    Send(ui::MessageKind::Command, kCmdAbout);
    ASSERT_TRUE(window_.AboutOpen());
    auto about = recorder::Window(window_.AboutHandle());
    ASSERT_TRUE(about.has_value());
    EXPECT_EQ(about->title, "VelmoraControl WinCEV3 - About");
    EXPECT_NE(about->text.find("VelmoraControlWinCE V3"), std::string::npos);
    EXPECT_NE(about->text.find("QOR AP (VEPT)"), std::string::npos);
    EXPECT_NE(about->text.find("0x166f"), std::string::npos);
    EXPECT_NE(about->text.find(kProductVersionText), std::string::npos);
    EXPECT_GE(about->frontRequests, 1u);

    Send(ui::MessageKind::TrayCommand, kTrayCmdInfo);
    Send(ui::MessageKind::Command, kCmdAbout);
    // The main window and one about box: neither the tray nor the menu opens another while it is
    // there.
    EXPECT_EQ(recorder::Windows().size(), 2u);

    // The message carries the about box's handle although it goes through the main window's
    // Dispatch. It must close only that box, without the shutdown question's consequence of an
    // exit request.
    window_.Dispatch(ui::Message{ui::MessageKind::Close, window_.AboutHandle(), 0, 0});
    EXPECT_FALSE(window_.AboutOpen());
    EXPECT_EQ(recorder::Windows().size(), 1u);
    EXPECT_EQ(services_.exitRequests, 0);
    Send(ui::MessageKind::TrayCommand, kTrayCmdInfo);
    EXPECT_TRUE(window_.AboutOpen());
}
