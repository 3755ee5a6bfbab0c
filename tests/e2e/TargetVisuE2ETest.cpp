// The local visualisation end to end: the runtime program on a private X server, the test
// application's variant that starts its target visualisation downloaded over TCP. The window
// appears at the application's first frame; a 'q' typed into it makes the application stop its
// target visualisation (vishstartvisu mode 4), and the window goes; a runtime that stops with
// the window open ends cleanly. The window's pixels are read back from the X server: the
// application's filled rectangle shows in its colour, and a click into it toggles the colour.
// Online sessions beside the window reach only the visualisation clients they registered.
#include "E2EVisuApp.h"
#include "TestAppVisu.h"
#include "VisuAppE2E.h"
#include "SilentXDisplay.h"
#include "XvfbServer.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#if VELMORA_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace {

using velmora::test::RuntimeOptions;
using velmora::test::XvfbServer;

class TargetVisuE2E : public velmora::test::visuapp::VisuAppE2E {
protected:
    std::string Variant() const override { return "StartTargetVisu"; }
    void ConfigureVisu(RuntimeOptions& options) const override {
        options.env["DISPLAY"] = xvfb_.display();
        options.settings.push_back({"CmpTargetVisu", "Updaterate_ms", "50"});
    }
    void SetUp() override {
        for (const char* tool : {"xdotool", "xwininfo"}) {
            if (XvfbServer::FindInPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
        }
        if (!xvfb_.Start()) GTEST_SKIP() << "no X server for the test";
        E2EVisuAppTest::SetUp();
    }

    bool Viewable(const std::string& window) const {
        return xvfb_.Run("xwininfo -id " + window).find("IsViewable") != std::string::npos;
    }
    // Waits until the condition holds; false after the time, a hang guard: a machine busy with
    // other runs may keep the window thread and the application's task from a processor for
    // seconds.
    static bool Eventually(const std::function<bool()>& condition, uint32_t timeoutMs = 60000) {
        const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
        while (!condition()) {
            if (pal::ClockNs() > deadline) return false;
            pal::SleepMs(50);
        }
        return true;
    }

#if VELMORA_HAVE_X11
    // A window that is gone or not yet shown makes XGetImage fail with an X error, which Xlib's
    // default handler answers by ending the test program; the readers below treat it as "cannot
    // be read" and their callers wait again.
    static int IgnoreXError(Display*, XErrorEvent*) { return 0; }
    static void KeepXErrorsNonFatal() { XSetErrorHandler(&IgnoreXError); }
#endif

    // The pixel of the window as 0xRRGGBB; 0xFFFFFFFF when it cannot be read.
    uint32_t WindowPixel(const std::string& window, int x, int y) const {
#if VELMORA_HAVE_X11
        Display* display = XOpenDisplay(xvfb_.display().c_str());
        if (display == nullptr) return 0xFFFFFFFFu;
        KeepXErrorsNonFatal();
        uint32_t pixel = 0xFFFFFFFFu;
        const Window id = static_cast<Window>(std::strtoul(window.c_str(), nullptr, 10));
        XImage* image = XGetImage(display, id, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image != nullptr) {
            pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
            XDestroyImage(image);
        }
        XCloseDisplay(display);
        return pixel;
#else
        (void)window, (void)x, (void)y;
        return 0xFFFFFFFFu;
#endif
    }

    // Whether any pixel of the window's area (x, y, w, h) is darker than the colour's grey.
    bool AnyDarkerThan(const std::string& window, int x, int y, int w, int h, uint32_t grey) const {
#if VELMORA_HAVE_X11
        Display* display = XOpenDisplay(xvfb_.display().c_str());
        if (display == nullptr) return false;
        KeepXErrorsNonFatal();
        bool found = false;
        const Window id = static_cast<Window>(std::strtoul(window.c_str(), nullptr, 10));
        XImage* image = XGetImage(display, id, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
        if (image != nullptr) {
            for (int j = 0; j < h && !found; ++j) {
                for (int i = 0; i < w && !found; ++i) found = (XGetPixel(image, i, j) & 0xFF) < (grey & 0xFF);
            }
            XDestroyImage(image);
        }
        XCloseDisplay(display);
        return found;
#else
        (void)window, (void)x, (void)y, (void)w, (void)h, (void)grey;
        return false;
#endif
    }

    // The window once it shows the application's rectangle in its first colour (its middle at
    // kMidX, kMidY); empty, with a failure, when it does not.
    std::string ShownWindow() {
        const std::string window = xvfb_.FindWindow("--name Targetvisualization");
        EXPECT_FALSE(window.empty()) << runtime_->Output();
        if (window.empty()) return window;
        const bool shown = Eventually([&] { return Viewable(window); }) &&
                           Eventually([&] { return WindowPixel(window, kMidX, kMidY) == kColourA; });
        EXPECT_TRUE(shown) << std::hex << WindowPixel(window, kMidX, kMidY) << "\n" << runtime_->Output();
        return shown ? window : std::string();
    }

    static constexpr int kMidX = (TESTAPP_VISU_RECT_X1 + TESTAPP_VISU_RECT_X2) / 2;
    static constexpr int kMidY = (TESTAPP_VISU_RECT_Y1 + TESTAPP_VISU_RECT_Y2) / 2;
    static constexpr uint32_t kColourA = TESTAPP_VISU_COLOUR_A & 0xFFFFFFu;

    XvfbServer xvfb_;
};

TEST_F(TargetVisuE2E, TheWindowShowsTheApplicationAndGoesWhenItStopsIt) {
    const std::string window = xvfb_.FindWindow("--name Targetvisualization");
    ASSERT_FALSE(window.empty()) << runtime_->Output();
    ASSERT_TRUE(Eventually([&] { return Viewable(window); })) << runtime_->Output();

    xvfb_.Run("xdotool mousemove --sync --window " + window + " 20 20 key q");
    EXPECT_TRUE(Eventually([&] { return xvfb_.Run("xdotool search --name Targetvisualization").empty(); }))
        << runtime_->Output();
}

// The runtime stops while the window is open: the instance is destroyed with the system's tasks
// and the program ends with 0 (checked when the test ends).
TEST_F(TargetVisuE2E, TheRuntimeStopsWithAnOpenWindow) {
    const std::string window = xvfb_.FindWindow("--name Targetvisualization");
    ASSERT_FALSE(window.empty()) << runtime_->Output();
    ASSERT_TRUE(Eventually([&] { return Viewable(window); })) << runtime_->Output();
    Stop();
    EXPECT_TRUE(xvfb_.Run("xdotool search --name Targetvisualization").empty());
}

}  // namespace

TEST_F(TargetVisuE2E, TheWindowShowsTheRectangleAndAClickTogglesItsColour) {
#if !VELMORA_HAVE_X11
    GTEST_SKIP() << "built without X11";
#endif
    const std::string window = ShownWindow();
    ASSERT_FALSE(window.empty());
    const int x = kMidX, y = kMidY;
    const uint32_t colourA = kColourA;
    const uint32_t colourB = TESTAPP_VISU_COLOUR_B & 0xFFFFFFu;
    const uint32_t background = TESTAPP_VISU_BACKGROUND & 0xFFFFFFu;
    // The background around it, and the rectangle's corners inside it.
    EXPECT_EQ(WindowPixel(window, TESTAPP_VISU_RECT_X2 + 20, y), background);
    EXPECT_EQ(WindowPixel(window, TESTAPP_VISU_RECT_X1 + 1, TESTAPP_VISU_RECT_Y1 + 1), colourA);
    EXPECT_EQ(WindowPixel(window, TESTAPP_VISU_RECT_X2 - 1, TESTAPP_VISU_RECT_Y2 - 1), colourA);
    // The frame counter's text below the rectangle, and nothing dark beside it.
    EXPECT_TRUE(AnyDarkerThan(window, TESTAPP_VISU_RECT_X1, TESTAPP_VISU_RECT_Y2 + 20, 300, 30, 0x80));
    EXPECT_FALSE(AnyDarkerThan(window, TESTAPP_VISU_RECT_X2 + 150, TESTAPP_VISU_RECT_Y1, 100, 60, 0x80));

    xvfb_.Run("xdotool mousemove --sync --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
              " click 1");
    EXPECT_TRUE(Eventually([&] { return WindowPixel(window, x, y) == colourB; }))
        << std::hex << WindowPixel(window, x, y) << "\n" << runtime_->Output();
}

namespace {

using namespace velmora::test;
using namespace velmora::test::visuapp;

// Online sessions beside the local window, on a device whose clients time out after a few
// seconds without a touching request (a minute by default).
class TargetVisuSessionsE2E : public TargetVisuE2E {
protected:
    static constexpr uint32_t kClientTimeoutMs = 6000;
    void ConfigureVisu(RuntimeOptions& options) const override {
        TargetVisuE2E::ConfigureVisu(options);
        options.settings.push_back({"CmpVisuHandler", "ClientTimeoutMs", std::to_string(kClientTimeoutMs)});
        // Four sessions of this host at once, each with a channel as large as the default's.
        options.settings.push_back({"CmpChannelServer", "MaxChannels", "6"});
        options.settings.push_back({"CmpChannelServer", "BufferSize", "1200000"});
    }
    virtual std::pair<std::string, std::string> Victim() const { return {}; }
    virtual std::pair<std::string, std::string> Attacker() const { return {}; }

    // A session: a channel of the test's one online client, logged in as the user.
    struct Session {
        std::unique_ptr<OnlineChannel> channel;
        std::unique_ptr<ServiceClient> client;
        ServiceClient& c() { return *client; }
    };
    void Open(Session& s, const std::pair<std::string, std::string>& user) {
        // Made once the application's download has closed its own client.
        if (online_ == nullptr) {
            online_ = std::make_unique<OnlineClient>();
            ASSERT_EQ(online_->Connect(port_), ERR_OK) << runtime_->Output();
        }
        uint16_t handle = 0;
        ASSERT_EQ(online_->OpenChannel(port_, &handle), ERR_OK) << runtime_->Output();
        s.channel = std::make_unique<OnlineChannel>(*online_, handle);
        s.client = std::make_unique<ServiceClient>(*s.channel);
        const ServiceReply login = s.c().Login(user.first, user.second);
        ASSERT_TRUE(login.received && DeviceLoginResult(login) == 0) << user.first << "\n" << runtime_->Output();
    }
    std::unique_ptr<OnlineClient> online_;
    RTS_I32 TakenClient(ServiceClient& c) {
        const RTS_I32 id = Register(c, kApp);
        EXPECT_GE(id, 0) << runtime_->Output();
        EXPECT_TRUE(Eventually([&] { return State(c, id) == 0; })) << runtime_->Output();
        return id;
    }
    static Bytes MouseAt(RTS_I32 type, RTS_I32 client) {
        const RTS_UI32 inside = (TESTAPP_VISU_RECT_X1 + 5) << 16 | (TESTAPP_VISU_RECT_Y1 + 5);
        return TagBuilder()
            .Begin(kPostContainer)
            .Data(1, Words({static_cast<RTS_UI32>(type), inside, 0, static_cast<RTS_UI32>(client)}))
            .End()
            .Build();
    }

    // A second session asks for the ids around its own, tries to read their frames, to click into
    // them and to remove them, and to keep a silent session's client alive.
    void ReachesOnlyItsOwnClients() {
#if !VELMORA_HAVE_X11
        GTEST_SKIP() << "built without X11";
#endif
        const std::string window = ShownWindow();
        ASSERT_FALSE(window.empty());

        // The places: the window, the victim's client, a silent session's (a programming system
        // that stopped asking, its connection open) and the attacker's own.
        Session victim, silent, attacker;
        Open(victim, Victim());
        Open(silent, Victim());
        Open(attacker, Attacker());
        if (HasFatalFailure()) return;
        const RTS_I32 victimClient = TakenClient(victim.c());
        const RTS_I32 silentClient = TakenClient(silent.c());
        const RTS_I32 own = TakenClient(attacker.c());
        ASSERT_FALSE(HasFailure());

        // Around its own id, which the window's and the others' lie among, only its own answers.
        // The victim keeps its client alive meanwhile, as a programming system does: on a loaded
        // machine these rounds alone can outlast its time-out.
        std::vector<RTS_I32> foreign;
        for (RTS_I32 id = std::max(own - 20, 0); id <= own + 20; id += 2) {
            if (id == own) continue;
            foreign.push_back(id);
            State(victim.c(), victimClient);
            EXPECT_EQ(State(attacker.c(), id), 3u) << id;
        }
        EXPECT_EQ(State(attacker.c(), own), 0u);
        for (RTS_I32 id : foreign) {
            State(victim.c(), victimClient);
            State(attacker.c(), own);
            const auto paint = Find(attacker.c().Call(kGroupVisu, kPaintData, PaintRequest(id)), kPaintContainer);
            ASSERT_TRUE(paint && paint->Find(1) != nullptr) << id;
            EXPECT_EQ(paint->Find(1)->U32(), 0xFFFFu) << id;
            for (const RTS_I32 type : {VISU_EVENT_MOUSE_DOWN, VISU_EVENT_MOUSE_UP}) {
                const auto posted = Find(attacker.c().Call(kGroupVisu, kPostEvent, MouseAt(type, id)), 6);
                ASSERT_TRUE(posted) << id;
                EXPECT_EQ(posted->U32(), 0xFFFFu) << id;
            }
            attacker.c().Call(kGroupVisu, 2, TagBuilder().U32(2, static_cast<RTS_UI32>(id)).Build());
        }
        // The victim's client is still its own, and the application goes on drawing for it; the
        // window shows its colour over its next updates (a click would have toggled it).
        EXPECT_EQ(State(victim.c(), victimClient), 0u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(DecodeFrame(NextFrame(victim.c(), victimClient).data).fills.back(), TESTAPP_VISU_COLOUR_A);
        }
        for (int update = 0; update < 10; ++update) {
            EXPECT_EQ(WindowPixel(window, kMidX, kMidY), kColourA) << update;
            pal::SleepMs(50);
        }

        // Asking about the silent session's client every 200 ms keeps nothing alive: it times out
        // and an honest newcomer, refused while every place is taken, gets its place.
        Session honest;
        Open(honest, Victim());
        RTS_I32 newcomer = -1;
        const bool placed = Eventually(
            [&] {
                State(attacker.c(), silentClient);
                State(victim.c(), victimClient);
                if (newcomer < 0) newcomer = Register(honest.c(), kApp);
                const RTS_UI32 state = State(honest.c(), newcomer);
                if (state == 2 || state == 3) newcomer = -1;
                return state == 0;
            },
            6 * kClientTimeoutMs);
        EXPECT_TRUE(placed) << runtime_->Output();
        EXPECT_EQ(State(victim.c(), victimClient), 0u);
        EXPECT_FALSE(xvfb_.Run("xdotool search --name Targetvisualization").empty()) << runtime_->Output();
        EXPECT_NE(runtime_->Output().find("was not registered by this caller"), std::string::npos);
    }
};

TEST_F(TargetVisuSessionsE2E, AnAnonymousSessionReachesOnlyItsOwnClients) { ReachesOnlyItsOwnClients(); }

// The same with the user management enforced: a user of the group "Service" beside an
// Administrator's sessions.
class TargetVisuUserSessionsE2E : public TargetVisuSessionsE2E {
protected:
    std::string UserDatabase() const override { return OperatorAndViewerUsers(); }
    std::string RightsDatabase() const override { return OperatorAndViewerRights(); }
    std::pair<std::string, std::string> DownloadUser() const override { return {"op", "s3cret"}; }
    void ConfigureVisu(RuntimeOptions& options) const override {
        TargetVisuSessionsE2E::ConfigureVisu(options);
        options.settings.push_back({"CmpUserMgr", "SECURITY.UserMgmtEnforce", "YES"});
    }
    std::pair<std::string, std::string> Victim() const override { return {"op", "s3cret"}; }
    std::pair<std::string, std::string> Attacker() const override { return {"viewer", "v1ewer"}; }
};

TEST_F(TargetVisuUserSessionsE2E, AServiceUserReachesNoneOfTheAdministratorsClients) { ReachesOnlyItsOwnClients(); }

}  // namespace

namespace {

// The README's first application, whose target visualisation starts at its first cycle, with
// DISPLAY naming a display that hangs (a hung X server): one that accepts the connection and never
// answers it, one that answers the first byte of the set-up, and one that answers the whole set-up
// and then nothing. The runtime starts without its windows within the time-outs of the display's
// tries and says why, the application runs and is served online, and SIGTERM ends the runtime.
class TargetVisuSilentDisplayE2E : public velmora::test::visuapp::VisuAppE2E,
                                  public ::testing::WithParamInterface<velmora::test::SilentXDisplay::Answer> {
protected:
    TargetVisuSilentDisplayE2E() : display_(GetParam()) {}
    std::string Variant() const override { return "StartTargetVisu"; }
    void ConfigureVisu(RuntimeOptions& options) const override { options.env["DISPLAY"] = display_.display(); }
    void SetUp() override {
        ASSERT_TRUE(display_.Start());
        E2EVisuAppTest::SetUp();
    }

    velmora::test::SilentXDisplay display_;
};

TEST_P(TargetVisuSilentDisplayE2E, TheRuntimeStartsWithoutTheWindowAndEndsOnSigterm) {
    using namespace velmora::test;
    using namespace velmora::test::visuapp;
    const char* const why = GetParam() == SilentXDisplay::Answer::Nothing ? "did not answer within"
                                                                          : "began the connection set-up and did not finish it";
    // Hang guards: the display is given its whole answer time first.
    EXPECT_TRUE(runtime_->WaitForOutput(why, 60000)) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("no windows are shown", 60000)) << runtime_->Output();
    EXPECT_GE(display_.accepted(), 1);

    OnlineClient online;
    ServiceClient c(online);
    ASSERT_EQ(online.Connect(port_), ERR_OK);
    ASSERT_TRUE(c.Login().received);
    const RTS_I32 client = Register(c, kApp);
    ASSERT_GE(client, 0) << runtime_->Output();
    const Answer answer = AnswerTo(c, client);
    ASSERT_EQ(answer.state, 0u) << answer.seen << "\n" << runtime_->Output();
    EXPECT_TRUE(NextFrame(c, client).complete) << "the application draws";
    online.Close();

    Stop();
    EXPECT_TRUE(runtime_->WaitExitEvent(0));
}

INSTANTIATE_TEST_SUITE_P(Displays, TargetVisuSilentDisplayE2E,
                         ::testing::Values(velmora::test::SilentXDisplay::Answer::Nothing,
                                           velmora::test::SilentXDisplay::Answer::FirstByte,
                                           velmora::test::SilentXDisplay::Answer::WholeSetUp));

}  // namespace
