// The real program on a private X server: the main dialog is a window with its caption, a
// click sent through the server on "Change" opens the clock dialog, closing it returns to the
// main dialog, and closing that ends the program.
#include "DialogLayout.h"
#include "Resources.h"
#include "TestDir.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A window the program destroys between the tree query and the look at it is no failure.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// The program ends with the test, whatever the test's outcome.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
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

TEST(X11ProgramTest, MainDialogWindowOpensTheClockDialogOnAClick) {
    velmora::test::XvfbServer xvfb;
    if (!xvfb.Start("1024x768x24")) GTEST_SKIP() << "no Xvfb";
    velmora::test::TestDir dir;
    dir.write("Board.cfg", "[Board]\nProcessor=PXA270\nMemoryFile=memory.bin\nStateDirectory=state\n");
    Child child;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("VELMORA_BOARD", dir.file("Board.cfg").c_str(), 1);
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        execl(PELLUNDTWEAK_BINARY, PELLUNDTWEAK_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    child.pid = pid;
    XSetErrorHandler(IgnoreXErrors);
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);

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

    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) {
        child.reaped = true;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        ADD_FAILURE() << "the program did not end";
    }
    XCloseDisplay(display);
}

}  // namespace
