// The window layer on a real X server (a private Xvfb display): windows appear with their
// title, hidden ones stay unmapped, the screen shows the client's back buffer, and input made
// with XTest and xdotool reaches the client's slots. The test checks the display from a
// connection of its own. Skipped where Xvfb is not installed or X11 support is not built.
#include "SysWindowTestSupport.h"

#include "SysGraphicPrivate.h"
#include "XvfbServer.h"

#ifdef VELMORA_HAVE_X11

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

using namespace windowtest;

namespace {

// Fixture that drives the window layer from two sides: the layer runs through StartOnDisplay and
// Pump, while dpy_ is a second X connection that injects input and reads back what the server
// holds. Each wait has to go through PumpUntil, because the window's messages are handled only
// when the test itself pumps them.
class WindowX11 : public WindowTest {
protected:
    static void SetUpTestSuite() {
        server_ = new velmora::test::XvfbServer();
        // A server that did not start is dropped, and the null pointer is what SetUp reads to skip
        // each test of the suite.
        if (!server_->Start()) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        WindowTest::SetUp();
        // The skip leaves before dpy_ is opened, which is why TearDown has to cope with a null
        // connection.
        if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not installed or did not start";
        dpy_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
        // The server is shared by the suite: a test that turned auto-repeat on does not leave it on
        // for the next one's typing.
        XAutoRepeatOff(dpy_);
        // The round trip makes sure the server has switched auto-repeat off before the test goes
        // on.
        XSync(dpy_, False);
    }
    void TearDown() override {
        WindowTest::TearDown();
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
        dpy_ = nullptr;
    }

    void StartOnDisplay(const std::string& lines = "") {
        // The backend is checked here because every later step looks for the windows on this
        // server. A failed assertion leaves only this helper; the calling test carries on.
        Start(lines, "", server_->display());
        ASSERT_EQ(wnd::ActiveBackend(), pal::ui::Backend::X11);
    }

    // Handles the window's messages until the condition holds; false after 5 s.
    template <typename Cond>
    bool PumpUntil(Cond cond) {
        // 2500 rounds of 2 ms make the 5 s; the time spent in Pump and in the condition comes on
        // top. Pumping comes first, so the condition sees the state after the pending messages.
        for (int i = 0; i < 2500; ++i) {
            Pump();
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Reads the map state from the server, not from the window layer. The -1 for unreadable
    // attributes equals none of IsUnmapped (0), IsUnviewable (1) and IsViewable (2), so a
    // comparison with any of them fails.
    int MapState(SysWindowHandle h) {
        XWindowAttributes a{};
        XSync(dpy_, False);
        if (XGetWindowAttributes(dpy_, wnd::recorder::NativeWindow(h), &a) == 0) return -1;
        return a.map_state;
    }
    // Asks the server which window has the keyboard focus. Injected keys go to that window, so
    // tests that type wait for this through Ready first.
    bool Focused(SysWindowHandle h) {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &focus, &revert);
        return focus == wnd::recorder::NativeWindow(h);
    }
    // A window shown, with the input focus.
    bool Ready(SysWindowHandle h) {
        return PumpUntil([&] { return MapState(h) == IsViewable && Focused(h); });
    }

    // XTest takes key codes, so the symbol is mapped through the server's keyboard first. The
    // mapping drops the case: a capital letter needs Shift held. The flush is needed because no
    // reply is awaited that would send the buffered request.
    void Key(KeySym sym, bool down) {
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, 0);
        XFlush(dpy_);
    }
    // Modifiers go down before the key and come up after it, so both the press and the release of
    // the key are seen with them held.
    void Stroke(KeySym sym, std::initializer_list<KeySym> held = {}) {
        for (KeySym m : held) Key(m, true);
        Key(sym, true);
        Key(sym, false);
        for (KeySym m : held) Key(m, false);
    }
    // Presses and releases button 1 wherever the pointer stands; the caller moves it first.
    void Click() {
        XTestFakeButtonEvent(dpy_, 1, True, 0);
        XTestFakeButtonEvent(dpy_, 1, False, 0);
        XFlush(dpy_);
    }

    // The lines of the journal but the update ticks, paints and sizes.
    static std::vector<std::string> Input(JournalClient& client) {
        std::vector<std::string> out;
        for (const std::string& l : client.Lines()) {
            // rfind with position 0 is a prefix test, so "update" and "size" lines go whatever
            // follows the word. These lines depend on timing and would make an exact comparison of
            // the input unstable.
            if (l.rfind("update", 0) != 0 && l != "before" && l != "after" && l.rfind("size", 0) != 0) out.push_back(l);
        }
        return out;
    }

    // Runs a program to its end with DISPLAY as its only environment variable, and returns its
    // exit code. A failed spawn or an end by signal gives -1, so a comparison with 0 covers these
    // too.
    static int Run(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string display = "DISPLAY=" + server_->display();
        std::vector<char*> env{display.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static velmora::test::XvfbServer* server_;
    Display* dpy_ = nullptr;
};

velmora::test::XvfbServer* WindowX11::server_ = nullptr;

}  // namespace

TEST_F(WindowX11, WindowsAppearWithTheirTitleAndHiddenOnesStayUnmapped) {
    StartOnDisplay();
    JournalClient shown;
    // The rectangle holds edges, not a size: 440 - 40 = 400 wide and 330 - 30 = 300 high, which is
    // what the server must report below.
    SysWindowHandle h = CreateVisu(shown, SysGraphicRect{40, 30, 440, 330});
    JournalClient hidden;
    SysWindowHandle h2 = CreateVisu(hidden, SysGraphicRect{0, 0, 100, 100}, SYSWINDOW_CREATE_HIDDEN);
    ASSERT_TRUE(Ready(h));
    char* name = nullptr;
    ASSERT_NE(XFetchName(dpy_, wnd::recorder::NativeWindow(h), &name), 0);
    EXPECT_STREQ(name, "Visualisation");
    XFree(name);
    XClassHint hint{};
    ASSERT_NE(XGetClassHint(dpy_, wnd::recorder::NativeWindow(h), &hint), 0);
    EXPECT_STREQ(hint.res_class, SYSWINDOW_TARGETVISU_CLASS);
    XFree(hint.res_name);
    XFree(hint.res_class);
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, wnd::recorder::NativeWindow(h), &a);
    EXPECT_EQ(a.width, 400);
    EXPECT_EQ(a.height, 300);
    EXPECT_EQ(MapState(h2), IsUnmapped);
    // The second argument works as a hide flag: 0 maps the window and 1 unmaps it again.
    ASSERT_EQ(SysWindowShow(h2, 0), ERR_OK);
    EXPECT_TRUE(PumpUntil([&] { return MapState(h2) == IsViewable; }));
    ASSERT_EQ(SysWindowShow(h2, 1), ERR_OK);
    EXPECT_TRUE(PumpUntil([&] { return MapState(h2) == IsUnmapped; }));
}

TEST_F(WindowX11, TheScreenShowsTheBackBufferAfterAPaint) {
    StartOnDisplay();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{10, 20, 210, 140});
    // The drawing goes to the client's back buffer, not to the window; only the paint further down
    // brings it to the screen. Two coloured halves with text across both make a shifted or partly
    // copied picture differ.
    SysGraphicDeviceContext buffer = client.client.hWindowBuffer;
    SysGraphicSetBackgroundColor(buffer, 0x000000FF);
    SysGraphicClearRectangle(buffer, SysGraphicRect{0, 0, 100, 120});
    SysGraphicSetBackgroundColor(buffer, 0x00FF8000);
    SysGraphicClearRectangle(buffer, SysGraphicRect{100, 0, 200, 120});
    SysGraphicFont font = RTS_INVALID_HANDLE;
    SysGraphicCreateFont(buffer, "Arial", 18, 0, &font);
    SysGraphicFont previous = RTS_INVALID_HANDLE;
    SysGraphicSetFont(buffer, font, 0xFFFFFFFF, &previous);
    SysGraphicDrawText(buffer, SysGraphicRect{5, 40, 195, 80}, "Pixels 123", 0);
    // The earlier font is selected again before the new one is freed, so the buffer is not left
    // with a freed font.
    SysGraphicSetFont(buffer, previous, 0, &previous);
    SysGraphicFreeFont(buffer, font);
    // XGetImage on a window that is not viewable is an X error, so the window has to be up before
    // the comparison starts.
    ASSERT_TRUE(Ready(h));
    SysWindowInvalidateRectangle(h, SysGraphicRect{0, 0, 200, 120});
    ASSERT_EQ(SysWindowUpdate(h), ERR_OK);
    pal::draw::Dc* back = sysgraphic::ContextOf(buffer)->pOsDc;
    // Stays -1 if no image could be fetched, which tells that failure apart from a count of wrong
    // pixels.
    int differing = -1;
    // Compares all 200 x 120 pixels with the back buffer. It is polled, since the painted picture
    // may reach the server later than SysWindowUpdate returns.
    auto matches = [&] {
        XSync(dpy_, False);
        XImage* image = XGetImage(dpy_, wnd::recorder::NativeWindow(h), 0, 0, 200, 120, AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        differing = 0;
        for (int y = 0; y < 120; ++y) {
            for (int x = 0; x < 200; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                // Takes the pixel as 8 bits each of red, green and blue from the top: 0xFF8000
                // gives 255, 128, 0.
                const pal::draw::Color shown = pal::draw::Rgb((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
                if (shown != pal::draw::GetPixel(back, x, y)) ++differing;
            }
        }
        XDestroyImage(image);
        return differing == 0;
    };
    EXPECT_TRUE(PumpUntil(matches)) << differing << " pixels differ";
}

TEST_F(WindowX11, InputMadeWithXTestReachesTheClient) {
    // With this setting at 0, Alt+F4 arrives as an ordinary key; the second half of the test runs
    // without the line and expects a close request.
    StartOnDisplay("Windows.CloseOnAltF4=0");
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{50, 60, 350, 260});
    ASSERT_TRUE(Ready(h));
    client.Take();
    // XTest moves in screen coordinates. The window's corner is at 50,60, so the client must see
    // the point 30,40.
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), 50 + 30, 60 + 40, 0);
    Click();
    Click();
    // The second release is the last event of the two clicks, so the journal is complete once it
    // is there. The second press is expected as "dbl" in place of "down".
    ASSERT_TRUE(PumpUntil([&] { return client.Only("up").size() == 2; }));
    EXPECT_EQ(Input(client), (std::vector<std::string>{"move 30,40", "down 30,40", "up 30,40", "dbl 30,40", "up 30,40"}));
    client.Take();

    // The last number of the key lines tells the held modifier: 1 with Shift, 4 with Control, 2
    // with Alt. Shift+A also gives character 65, Control+B gives character 2, and Alt+C gives no
    // character line.
    Stroke(XK_a, {XK_Shift_L});
    Stroke(XK_b, {XK_Control_L});
    Stroke(XK_c, {XK_Alt_L});
    // A held key: the server repeats it after 30 ms, every 10 ms.
    XAutoRepeatOn(dpy_);
    XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, 30, 10);
    Key(XK_d, true);
    // One press can give only one character by itself, so three of them show that the server's
    // repeat is at work.
    ASSERT_TRUE(PumpUntil([&] { return client.Only("char 100").size() >= 3; }));
    Key(XK_d, false);
    Stroke(XK_F4, {XK_Alt_L});
    ASSERT_TRUE(PumpUntil([&] { return client.Only("key- 115").size() == 1; }));
    std::vector<std::string> lines = Input(client);
    // How many characters arrive depends on timing, so a run of equal lines is reduced to one. A
    // repeated key-down between the characters would break up the run and still fail the
    // comparison.
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());  // one of the repeated characters
    EXPECT_EQ(lines, (std::vector<std::string>{"key+ 65 1", "char 65", "key- 65 1", "key+ 66 4", "char 2", "key- 66 4",
                                               "key+ 67 2", "key- 67 2", "key+ 68 0", "char 100", "key- 68 0",
                                               "key+ 115 2", "key- 115 2"}))
        << "a repeated key-down is not delivered; its characters and the key-up are";
    EXPECT_TRUE(wnd::IsWindow(h));
    Stop();

    StartOnDisplay();
    JournalClient closing;
    // The callback is a plain function pointer, so the lambda captures nothing and finds its
    // journal through the client it is given.
    closing.client.pfClose = [](SysWindowClient* c) -> RTS_RESULT {
        JournalClient::Of(c).Note("close");
        return ERR_OK;
    };
    SysWindowHandle h2 = CreateVisu(closing, SysGraphicRect{50, 60, 350, 260});
    ASSERT_TRUE(Ready(h2));
    Stroke(XK_F4, {XK_Alt_L});
    EXPECT_TRUE(PumpUntil([&] { return !closing.Only("close").empty(); })) << "Alt+F4 is a close request now";
    EXPECT_TRUE(closing.Only("key+ 115").empty());
}

TEST_F(WindowX11, TheEditControlTakesWhatXdotoolTypes) {
    if (velmora::test::XvfbServer::FindInPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    StartOnDisplay();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 300, 200});
    SysWindowHandle edit = CreateEdit(client, SysGraphicRect{20, 30, 220, 54});
    // The control is shown and given the focus before anything is typed; Ready then waits for the
    // X focus on the top-level window, where xdotool's keys arrive.
    SysWindowShow(edit, 0);
    SysWindowSetFocus(edit);
    ASSERT_TRUE(Ready(h));
    ASSERT_EQ(Run({"xdotool", "type", "--delay", "1", "Hello 42"}), 0);
    ASSERT_EQ(Run({"xdotool", "key", "Return"}), 0);
    ASSERT_TRUE(PumpUntil([&] { return !client.Only("edit").empty(); }));
    // The reported rectangle is the control's own, 20,30,220,54, grown by 5 on each side.
    EXPECT_EQ(client.Only("edit"), (std::vector<std::string>{"edit 1 9 Hello 42 15,25,225,59"}));
    // The control is drawn where it lies: its frame is on the screen.
    XSync(dpy_, False);
    // Fetches just the control's top left pixel. The mask keeps the 24 colour bits, and 0 is
    // black.
    XImage* image = XGetImage(dpy_, wnd::recorder::NativeWindow(h), 20, 30, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0u);
    XDestroyImage(image);
}

#endif  // VELMORA_HAVE_X11
