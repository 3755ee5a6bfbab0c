// The local visualisation end to end: the runtime program on a private X server, the test
// application's variant that starts its target visualisation downloaded over TCP. The window
// appears at the application's first frame; a 'q' typed into it makes the application stop its
// target visualisation (vishstartvisu mode 4), and the window goes; a runtime that stops with
// the window open ends cleanly. The window's pixels are read back from the X server: the
// application's filled rectangle shows in its colour, and a click into it toggles the colour.
#include "E2EVisuApp.h"
#include "TestAppVisu.h"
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

class TargetVisuE2E : public velmora::test::E2EVisuAppTest {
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

    // The pixel of the window as 0xRRGGBB; 0xFFFFFFFF when it cannot be read.
    uint32_t WindowPixel(const std::string& window, int x, int y) const {
#if VELMORA_HAVE_X11
        Display* display = XOpenDisplay(xvfb_.display().c_str());
        if (display == nullptr) return 0xFFFFFFFFu;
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
    const std::string window = xvfb_.FindWindow("--name Targetvisualization");
    ASSERT_FALSE(window.empty()) << runtime_->Output();
    ASSERT_TRUE(Eventually([&] { return Viewable(window); })) << runtime_->Output();

    const int x = (TESTAPP_VISU_RECT_X1 + TESTAPP_VISU_RECT_X2) / 2;
    const int y = (TESTAPP_VISU_RECT_Y1 + TESTAPP_VISU_RECT_Y2) / 2;
    const uint32_t colourA = TESTAPP_VISU_COLOUR_A & 0xFFFFFFu;
    const uint32_t colourB = TESTAPP_VISU_COLOUR_B & 0xFFFFFFu;
    const uint32_t background = TESTAPP_VISU_BACKGROUND & 0xFFFFFFu;
    ASSERT_TRUE(Eventually([&] { return WindowPixel(window, x, y) == colourA; }))
        << std::hex << WindowPixel(window, x, y) << "\n" << runtime_->Output();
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
