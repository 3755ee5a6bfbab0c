// The X11 backend against a real X server (Xvfb), checked from a display connection of the
// test's own. Skipped where Xvfb is not installed or X11 support is not built.
#include "PalUi.h"
#include "PalUiBackend.h"
#include "SilentXDisplay.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#ifdef VELMORA_HAVE_X11

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

namespace ui = pal::ui;
namespace rec = pal::ui::recorder;

template <typename Cond>
bool WaitFor(Cond cond, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

using Xvfb = velmora::test::XvfbServer;

class PalUiX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new Xvfb();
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
        if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not installed or did not start";
        ASSERT_EQ(ui::Init({ui::BackendChoice::X11, server_->display()}), ERR_OK);
        ASSERT_EQ(ui::ActiveBackend(), ui::Backend::X11);
        ASSERT_EQ(ui::RegisterWindowClass("VelmoraControlWinCE"), ERR_OK);
        dpy_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
        ui::SetMessageBoxSink([](std::string_view) {});
    }

    void TearDown() override {
        if (server_ == nullptr) return;
        ui::SetMessageBoxSink(nullptr);
        ui::Exit();
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }

    ui::WindowHandle MakeMain(bool visible) {
        ui::WindowDesc desc;
        desc.className = "VelmoraControlWinCE";
        desc.title = "VelmoraControlWinCE";
        desc.visible = visible;
        desc.menuBar = {{"Commands", {{40002, "Start all applications"}, {0, ""}, {40001, "Shutdown PLC"}}},
                        {"Info", {{40010, "Applications"}, {40008, "Components"}}}};
        ui::WindowHandle h = nullptr;
        EXPECT_EQ(ui::CreateWindow(desc, &h), ERR_OK);
        return h;
    }

    int MapState(Window w) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy_, w, &a) == 0) return -1;
        return a.map_state;
    }

    std::string ClassOf(Window w) {
        XClassHint hint{};
        if (XGetClassHint(dpy_, w, &hint) == 0) return std::string();
        std::string cls = hint.res_class != nullptr ? hint.res_class : "";
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        return cls;
    }

    // A viewable top-level window that the predicate picks, or 0.
    template <typename Pred>
    Window FindTopLevel(Pred pred) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n) != 0) {
            for (unsigned i = 0; i < n && found == 0; ++i) {
                if (MapState(children[i]) == IsViewable && pred(children[i])) found = children[i];
            }
            if (children != nullptr) XFree(children);
        }
        return found;
    }

    Window FindPopup() {
        Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
        Atom popup = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
        return FindTopLevel([&](Window w) {
            Atom actual = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            bool match = XGetWindowProperty(dpy_, w, type, 0, 1, False, XA_ATOM, &actual, &format, &count, &after,
                                            &data) == Success &&
                         data != nullptr && count == 1 && *reinterpret_cast<Atom*>(data) == popup;
            if (data != nullptr) XFree(data);
            return match;
        });
    }

    void SendButton(Window w, int type, int x, int y) {
        XEvent ev{};
        ev.xbutton.type = type;
        ev.xbutton.window = w;
        ev.xbutton.root = DefaultRootWindow(dpy_);
        ev.xbutton.x = x;
        ev.xbutton.y = y;
        ev.xbutton.button = Button1;
        ev.xbutton.same_screen = True;
        XSendEvent(dpy_, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &ev);
        XFlush(dpy_);
    }

    void SendDeleteWindow(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, w, False, NoEventMask, &ev);
        XFlush(dpy_);
    }

    static std::future<ui::Message> NextMessage() {
        return std::async(std::launch::async, [] {
            ui::Message m;
            ui::GetMessage(&m);
            return m;
        });
    }

    // Waits for a message that a loop running elsewhere fetches; ends that loop on time-out.
    static ui::Message Await(std::future<ui::Message>& f) {
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ui::PostQuit(-99);
            ADD_FAILURE() << "no message reached the loop";
        }
        return f.get();
    }

    static Xvfb* server_;
    Display* dpy_ = nullptr;
};

Xvfb* PalUiX11::server_ = nullptr;

// Xvfb by default starts over whenever its last client leaves, and refuses connections while it
// does. The runtime's look at the display is such a client: left before the real connection was
// made, it had the server start over in between, at every try, and no window was ever shown.
TEST(PalUiX11Display, AServerThatStartsOverWhenItsLastClientLeavesOpensEveryTime) {
    Xvfb server;
    if (!server.Start("800x600x24", true)) GTEST_SKIP() << "Xvfb is not installed or did not start";
    for (int round = 0; round < 5; ++round) {
        _XDisplay* dpy = ui::detail::OpenX11Display(server.display());
        ASSERT_NE(dpy, nullptr) << "round " << round;
        XCloseDisplay(dpy);  // the last client leaves: the server starts over
    }
}

// OpenX11Display on a thread of its own, so that a test can tell an opening that gives up from
// one that hangs: null after a minute.
_XDisplay* OpenGuarded(const std::string& display) {
    auto opening = std::async(std::launch::async, [display] { return ui::detail::OpenX11Display(display); });
    if (opening.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "the opening of " << display << " hangs";
        return nullptr;  // the future's destructor still waits for it
    }
    return opening.get();
}

// A display that answers the first byte of the connection set-up, or the whole set-up, and then
// hangs: the opening gives up within its time-out instead of waiting inside Xlib for good, and
// that display is not asked again (each try would leave a thread behind).
TEST(PalUiX11Display, ADisplayThatBeginsTheSetUpAndThenHangsIsGivenUpAndNotAskedAgain) {
    using Answer = velmora::test::SilentXDisplay::Answer;
    // One after the other: Xlib opens one display at a time, and a hanging one holds up the next
    // until it goes.
    for (const Answer answer : {Answer::FirstByte, Answer::WholeSetUp}) {
        velmora::test::SilentXDisplay hanging(answer);
        ASSERT_TRUE(hanging.Start());
        EXPECT_EQ(OpenGuarded(hanging.display()), nullptr);
        EXPECT_EQ(hanging.answered(), 2) << "the probe and Xlib's own connection";
        const int accepted = hanging.accepted();
        EXPECT_EQ(OpenGuarded(hanging.display()), nullptr);
        EXPECT_EQ(hanging.accepted(), accepted) << "not asked again";
    }
}

// A display in front of a real server's local socket (TCP on 127.0.0.1, display "127.0.0.1:n")
// that holds back the server's answers but for the first byte of each connection, as a server
// slowed down by a loaded machine does after the runtime's probe has its byte.
class SlowDisplay {
public:
    explicit SlowDisplay(const std::string& serverDisplay)
        : socketPath_("/tmp/.X11-unix/X" + serverDisplay.substr(1)) {}
    ~SlowDisplay() {
        stop_.store(true);
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : relays_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }

    bool Start() {
        listener_ = velmora::test::ListenAsTcpDisplay(&display_);
        if (listener_ < 0) return false;
        acceptor_ = std::thread([this] { Accept(); });
        return true;
    }

    // The answers pass this long after each connection's first byte; -1: only once Release().
    void Hold(int ms) {
        holdMs_.store(ms);
        released_.store(false);
    }
    void Release() { released_.store(true); }

    const std::string& display() const { return display_; }
    int accepted() const { return accepted_.load(); }

private:
    void Accept() {
        while (!stop_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            accepted_.fetch_add(1);
            const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath_.c_str());
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            relays_.emplace_back([this, client, server] { Relay(client, server); });
        }
    }

    void Relay(int client, int server) {
        bool first = true;
        std::chrono::steady_clock::time_point passAt{};
        char buffer[4096];
        while (!stop_.load()) {
            const bool passes = first || released_.load() ||
                                (holdMs_.load() >= 0 && std::chrono::steady_clock::now() >= passAt);
            pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(passes ? POLLIN : 0), 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0 || ::send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(server, buffer, first ? 1 : sizeof(buffer), 0);
                if (n <= 0 || ::send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                if (first) passAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs_.load());
                first = false;
            }
        }
        ::close(client);
        ::close(server);
    }

    std::string socketPath_;
    std::string display_;
    int listener_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> relays_;  // the acceptor's own; joined once it ended
    std::atomic<bool> stop_{false};
    std::atomic<int> holdMs_{0};
    std::atomic<bool> released_{false};
    std::atomic<int> accepted_{0};
};

// A live server on a loaded machine can take seconds over the connection set-up. Slow by a few
// seconds, it is waited for; slower than the whole answer time, it is given up, but asked again
// once the set-up that was given up has come back, rather than never again while the runtime runs.
TEST(PalUiX11Display, ALiveDisplayThatAnswersSlowlyIsWaitedForAndAskedAgainOnceItHasAnswered) {
    Xvfb server;
    if (!server.Start()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    SlowDisplay slow(server.display());
    ASSERT_TRUE(slow.Start());

    slow.Hold(4000);
    _XDisplay* dpy = OpenGuarded(slow.display());
    ASSERT_NE(dpy, nullptr) << "a set-up four seconds late";
    XCloseDisplay(dpy);

    slow.Hold(-1);
    EXPECT_EQ(OpenGuarded(slow.display()), nullptr) << "a set-up that does not come back within the time";
    const int accepted = slow.accepted();
    EXPECT_EQ(OpenGuarded(slow.display()), nullptr);
    EXPECT_EQ(slow.accepted(), accepted) << "not asked again while the set-up is out";
    slow.Release();
    EXPECT_TRUE(WaitFor(
        [&] {
            dpy = OpenGuarded(slow.display());
            return dpy != nullptr;
        },
        60000))
        << "asked again once the late set-up came back";
    if (dpy != nullptr) XCloseDisplay(dpy);
}

TEST_F(PalUiX11, WindowCarriesItsClassAndStaysUnmappedWhileHidden) {
    ui::WindowHandle main = MakeMain(false);
    Window xid = rec::NativeWindow(main);
    ASSERT_NE(xid, 0u);
    XSync(dpy_, False);
    EXPECT_EQ(ClassOf(xid), "VelmoraControlWinCE");
    std::string xprop = Xvfb::FindInPath("xprop");
    if (!xprop.empty()) {
        std::string cmd = xprop + " -display " + server_->display() + " -id " + std::to_string(xid) + " WM_CLASS";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256] = {};
        std::string out;
        while (fgets(line, sizeof line, p) != nullptr) out += line;
        pclose(p);
        EXPECT_EQ(out, "WM_CLASS(STRING) = \"VelmoraControlWinCE\", \"VelmoraControlWinCE\"\n");
    }
    EXPECT_EQ(MapState(xid), IsUnmapped);
    ASSERT_EQ(ui::SetText(main, "\r\n\r\n\r\n3 components are loaded\r\n"), ERR_OK);
    EXPECT_EQ(MapState(xid), IsUnmapped);

    ASSERT_EQ(ui::ShowWindow(main, true), ERR_OK);
    EXPECT_TRUE(WaitFor([&] { return MapState(xid) == IsViewable; }));
    ASSERT_EQ(ui::ShowWindow(main, false), ERR_OK);
    EXPECT_TRUE(WaitFor([&] { return MapState(xid) == IsUnmapped; }));

    // Another program's window is found by its class on the display.
    EXPECT_EQ(ui::BringClassToFront("TargetVisu_Window"), ERR_NO_OBJECT);
    Window visu = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 50, 50, 0, 0, 0);
    char name[] = "TargetVisu_Window";
    XClassHint hint{name, name};
    XSetClassHint(dpy_, visu, &hint);
    XMapWindow(dpy_, visu);
    XSync(dpy_, False);
    EXPECT_EQ(ui::BringClassToFront("TargetVisu_Window"), ERR_OK);
    XDestroyWindow(dpy_, visu);
}

TEST_F(PalUiX11, PostedCommandAndCloseButtonReachTheLoop) {
    ui::WindowHandle main = MakeMain(false);
    auto first = NextMessage();
    std::thread poster([main] { ui::PostCommand(main, 40008); });
    poster.join();
    ui::Message m = Await(first);
    EXPECT_EQ(m.kind, ui::MessageKind::Command);
    EXPECT_EQ(m.id, 40008u);

    auto second = NextMessage();
    SendDeleteWindow(rec::NativeWindow(main));  // what the window manager sends for the close button
    m = Await(second);
    EXPECT_EQ(m.kind, ui::MessageKind::Close);
    EXPECT_EQ(m.window, main);
}

TEST_F(PalUiX11, ClickingAMenuEntryPostsItsCommand) {
    ui::WindowHandle main = MakeMain(true);
    Window xid = rec::NativeWindow(main);
    ASSERT_TRUE(WaitFor([&] { return MapState(xid) == IsViewable; }));
    auto next = NextMessage();
    SendButton(xid, ButtonPress, 10, 10);  // on the first menu's title
    Window popup = 0;
    ASSERT_TRUE(WaitFor([&] { return (popup = FindPopup()) != 0; }));
    SendButton(popup, ButtonRelease, 20, 12);  // on its first entry
    ui::Message m = Await(next);
    EXPECT_EQ(m.kind, ui::MessageKind::Command);
    EXPECT_EQ(m.id, 40002u);
    EXPECT_TRUE(WaitFor([&] { return FindPopup() == 0; }));
}

TEST_F(PalUiX11, MessageBoxAnswersByKeyAndClosingItNeverAgrees) {
    ui::WindowHandle main = MakeMain(true);
    const struct {
        const char* what;
        bool close;
        ui::MsgBoxAnswer expected;
    } cases[] = {{"Return takes the default", false, ui::MsgBoxAnswer::Yes},
                 {"closing answers No", true, ui::MsgBoxAnswer::No}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ui::MessageBoxRequest q;
        q.text = "Do you really want to shutdown the PLC ?";
        q.caption = "VelmoraControl WinCEV3";
        q.buttons = ui::MsgBoxButtons::YesNo;
        q.icon = ui::MsgBoxIcon::Question;
        q.defaultAnswer = ui::MsgBoxAnswer::Yes;
        q.owner = main;
        q.foreground = true;
        auto answer = std::async(std::launch::async, [q] { return ui::MessageBox(q); });
        Window box = 0;
        auto isBox = [&](Window w) { return ClassOf(w) == "VelmoraControlMessageBox"; };
        ASSERT_TRUE(WaitFor([&] { return (box = FindTopLevel(isBox)) != 0; }));
        Window owner = 0;
        EXPECT_TRUE(XGetTransientForHint(dpy_, box, &owner));
        EXPECT_EQ(owner, rec::NativeWindow(main));
        if (c.close) {
            SendDeleteWindow(box);
        } else {
            XEvent ev{};
            ev.xkey.type = KeyPress;
            ev.xkey.window = box;
            ev.xkey.root = DefaultRootWindow(dpy_);
            ev.xkey.keycode = XKeysymToKeycode(dpy_, XK_Return);
            ev.xkey.same_screen = True;
            XSendEvent(dpy_, box, False, KeyPressMask, &ev);
            XFlush(dpy_);
        }
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.expected);
        EXPECT_TRUE(WaitFor([&] { return FindTopLevel([&](Window w) { return w == box; }) == 0; }));
    }
    auto boxes = rec::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].answer, ui::MsgBoxAnswer::No);
}

TEST_F(PalUiX11, TrayIconDocksOnlyWhereATrayHostRuns) {
    ui::WindowHandle main = MakeMain(false);
    const std::vector<ui::MenuItem> menu = {{1407, "Close PLC"}, {0, ""}, {1408, "Info"}, {0, ""}};
    ASSERT_EQ(ui::AddTrayIcon(main, 5000, menu), ERR_OK);
    EXPECT_FALSE(rec::Tray()->shown);
    ASSERT_EQ(ui::RemoveTrayIcon(main, 5000), ERR_OK);

    // Become the tray host and watch for the dock request.
    Window host = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy_));
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, selection.c_str(), False), host, CurrentTime);
    XSync(dpy_, False);
    ASSERT_EQ(ui::AddTrayIcon(main, 5000, menu), ERR_OK);
    EXPECT_TRUE(rec::Tray()->shown);

    Atom opcode = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    Window icon = 0;
    ASSERT_TRUE(WaitFor([&] {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == opcode && ev.xclient.data.l[1] == 0) {
                icon = static_cast<Window>(ev.xclient.data.l[2]);
            }
        }
        return icon != 0;
    }));
    Atom embed = XInternAtom(dpy_, "_XEMBED_INFO", False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy_, icon, embed, 0, 2, False, embed, &actual, &format, &count, &after, &data),
              Success);
    EXPECT_EQ(count, 2u);
    if (data != nullptr) XFree(data);

    // A click on the icon opens its menu; choosing "Close PLC" posts the tray command.
    auto next = NextMessage();
    SendButton(icon, ButtonPress, 5, 5);
    Window popup = 0;
    ASSERT_TRUE(WaitFor([&] { return (popup = FindPopup()) != 0; }));
    SendButton(popup, ButtonRelease, 20, 12);
    ui::Message m = Await(next);
    EXPECT_EQ(m.kind, ui::MessageKind::TrayCommand);
    EXPECT_EQ(m.id, 1407u);
    EXPECT_EQ(m.window, main);
    XDestroyWindow(dpy_, host);
}

TEST(PalUiX11Lost, TheLoopRunsOnWhenTheDisplayDies) {
    Xvfb server;
    if (!server.Start()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    ASSERT_EQ(ui::Init({ui::BackendChoice::X11, server.display()}), ERR_OK);
    ui::SetMessageBoxSink([](std::string_view) {});
    ASSERT_EQ(ui::RegisterWindowClass("VelmoraControlWinCE"), ERR_OK);
    ui::WindowDesc desc;
    desc.className = "VelmoraControlWinCE";
    ui::WindowHandle main = nullptr;
    ASSERT_EQ(ui::CreateWindow(desc, &main), ERR_OK);
    ASSERT_EQ(ui::SetTimer(main, 1, 10), ERR_OK);
    ui::Message m;
    ASSERT_TRUE(ui::GetMessage(&m));  // the loop runs on the display

    server.Kill();
    // Xlib would end the process; the runtime must go on without its windows.
    EXPECT_EQ(ui::SetText(main, "still here"), ERR_OK);
    ASSERT_EQ(ui::PostCommand(main, 40008), ERR_OK);
    bool command = false, timer = false;
    for (int i = 0; i < 100 && !(command && timer); ++i) {
        ASSERT_TRUE(ui::GetMessage(&m));
        command = command || (m.kind == ui::MessageKind::Command && m.id == 40008);
        timer = timer || (command && m.kind == ui::MessageKind::Timer);
    }
    EXPECT_TRUE(command);
    EXPECT_TRUE(timer);
    ui::MessageBoxRequest q;
    q.buttons = ui::MsgBoxButtons::YesNo;
    q.defaultAnswer = ui::MsgBoxAnswer::No;
    EXPECT_EQ(ui::MessageBox(q), ui::MsgBoxAnswer::No);  // no one can answer any more
    ui::PostQuit(0);
    EXPECT_FALSE(ui::GetMessage(&m));
    ui::SetMessageBoxSink(nullptr);
    EXPECT_EQ(ui::Exit(), ERR_OK);
}

}  // namespace

#else

TEST(PalUiX11, NotBuilt) { GTEST_SKIP() << "built without X11 and Cairo"; }

#endif  // VELMORA_HAVE_X11
