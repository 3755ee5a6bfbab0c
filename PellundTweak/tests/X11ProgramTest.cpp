// The real program on a private X server: the main dialog is a window with its caption, a
// click sent through the server on "Change" opens the clock dialog, closing it returns to the
// main dialog, and closing that ends the program; "/display" shows the LCD dialog alone, and
// its Apply reaches the simulated display controller.
#include "DialogLayout.h"
#include "Resources.h"
#include "SimLog.h"
#include "TestDir.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// A window the program destroys between the tree query and the look at it is no failure.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// The program on the X server, on the board a description names; it ends with the test,
// whatever the test's outcome.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    void Start(const std::string& description, const std::string& display, const char* argument = nullptr) {
        pid = fork();
        if (pid == 0) {
            setenv("VELMORA_BOARD", description.c_str(), 1);
            setenv("DISPLAY", display.c_str(), 1);
            execl(PELLUNDTWEAK_BINARY, PELLUNDTWEAK_BINARY, argument, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // The program ends within 10 s, with status 0.
    void ExpectExit() {
        int status = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (WIFEXITED(status)) {
            reaped = true;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            ADD_FAILURE() << "the program did not end";
        }
    }
    ~Child() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A top-level window by its name; 0 until the deadline passes.
Window FindWindow(Display* display, const std::string& name, bool present = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
            for (unsigned i = 0; i < count && found == 0; ++i) {
                char* title = nullptr;
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) {
                    continue;
                }
                if (XFetchName(display, children[i], &title) != 0 && title != nullptr) {
                    if (name == title) found = children[i];
                    XFree(title);
                }
            }
            if (children != nullptr) XFree(children);
        }
        if ((found != 0) == present) return present ? found : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

void Click(Display* display, Window window, int x, int y) {
    XEvent e{};
    e.xbutton.type = ButtonPress;
    e.xbutton.display = display;
    e.xbutton.window = window;
    e.xbutton.button = Button1;
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.same_screen = True;
    XSendEvent(display, window, False, ButtonPressMask, &e);
    XFlush(display);
}

void Key(Display* display, Window window, KeySym key) {
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.display = display;
    e.xkey.window = window;
    e.xkey.keycode = XKeysymToKeycode(display, key);
    e.xkey.same_screen = True;
    XSendEvent(display, window, False, KeyPressMask, &e);
    XFlush(display);
}

void Close(Display* display, Window window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, window, False, NoEventMask, &e);
    XFlush(display);
}

// A private X server for each test, and the program started on a simulated PXA270 with the
// server as its display.
class X11ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb.Start("1024x768x24")) GTEST_SKIP() << "no Xvfb";
        XSetErrorHandler(IgnoreXErrors);
    }
    void TearDown() override {
        if (display != nullptr) XCloseDisplay(display);
    }
    // `more`: further [Board] keys. The test's own connection to the server, or null.
    Display* Launch(const std::string& more, const char* argument = nullptr) {
        dir.write("Board.cfg", "[Board]\nProcessor=PXA270\nMemoryFile=memory.bin\nStateDirectory=state\n" + more);
        child.Start(dir.file("Board.cfg"), xvfb.display(), argument);
        if (child.pid <= 0) return nullptr;
        display = XOpenDisplay(xvfb.display().c_str());
        return display;
    }

    velmora::test::XvfbServer xvfb;
    velmora::test::TestDir dir;
    Child child;
    Display* display = nullptr;
};

TEST_F(X11ProgramTest, MainDialogWindowOpensTheClockDialogOnAClick) {
    ASSERT_NE(Launch(""), nullptr);

    const Window main = FindWindow(display, "Morvant PellundTweak V1.2");
    ASSERT_NE(main, 0u) << "the main dialog's window";
    const tweak::DialogLayout layout = tweak::LayoutDialog(*tweak::FindTemplate(tweak::kIddTweakMain));
    const tweak::ControlRect* change = tweak::FindRect(layout, 1001);
    ASSERT_NE(change, nullptr);
    Click(display, main, change->x + change->width / 2, change->y + change->height / 2);
    const Window clocks = FindWindow(display, "System Clocks");
    ASSERT_NE(clocks, 0u) << "the clock dialog's window";
    Close(display, clocks);
    EXPECT_NE(FindWindow(display, "System Clocks", false), 0u) << "the clock dialog closes";
    EXPECT_NE(FindWindow(display, "Morvant PellundTweak V1.2"), 0u) << "the main dialog stays";
    Close(display, main);

    child.ExpectExit();
}

// "/display": the LCD dialog is the program's window; one step up of the sync width's up-down
// control and a click on "Apply" write the new sync width into the controller, as the board's
// log in the state directory shows.
TEST_F(X11ProgramTest, DisplayDialogAppliesToTheSimulatedController) {
    constexpr uint32_t kLccr1 = 0x44000004;
    ASSERT_NE(Launch("Log=1\n", "/display"), nullptr);

    const Window lcd = FindWindow(display, "LCD Settings");
    ASSERT_NE(lcd, 0u) << "the LCD dialog's window";
    // The sync width the dialog read from the controller at its start.
    uint32_t before = 0;
    std::FILE* memory = std::fopen(dir.file("memory.bin").c_str(), "rb");
    ASSERT_NE(memory, nullptr);
    ASSERT_EQ(fseeko(memory, kLccr1, SEEK_SET), 0);
    ASSERT_EQ(std::fread(&before, 4, 1, memory), 1u);
    std::fclose(memory);
    const uint32_t hsw = std::min<uint32_t>(((before >> 10) & 0x3F) + 1, 0x3F);
    const uint32_t expected = (before & ~0xFC00u) | (hsw << 10);

    const tweak::DialogLayout layout = tweak::LayoutDialog(*tweak::FindTemplate(tweak::kIddLcdSettings));
    const tweak::ControlRect* spin = tweak::FindRect(layout, 2001);
    const tweak::ControlRect* apply = tweak::FindRect(layout, 1);
    ASSERT_NE(spin, nullptr);
    ASSERT_NE(apply, nullptr);
    // The simulated clocks stand still at power-on, so no frame clock reaches a minimum
    // refresh rate: it is typed as 0.
    const tweak::ControlRect* minimum = tweak::FindRect(layout, 1071);
    ASSERT_NE(minimum, nullptr);
    Click(display, lcd, minimum->x + 4, minimum->y + minimum->height / 2);
    for (KeySym key : {XK_BackSpace, XK_BackSpace, XK_BackSpace, XK_0}) Key(display, lcd, key);
    Click(display, lcd, spin->x + spin->width / 2, spin->y + spin->height / 4);
    Click(display, lcd, apply->x + apply->width / 2, apply->y + apply->height / 2);

    bool written = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!written && std::chrono::steady_clock::now() < deadline) {
        for (const pal::board::LogEntry& e : pal::board::SimLog::ReadFile(dir.file("state/board.log"))) {
            written = written || (e.kind == pal::board::LogKind::Write && e.address == kLccr1 && e.value == expected);
        }
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(written) << "Apply writes the sync width " << hsw << " into the controller";
    Close(display, lcd);

    child.ExpectExit();
}

}  // namespace
