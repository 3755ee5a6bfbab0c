// The local visualisation end to end: the runtime program on a private X server, the test
// application's variant that starts its target visualisation downloaded over TCP. The window
// appears at the application's first frame; a 'q' typed into it makes the application stop its
// target visualisation (vishstartvisu mode 4), and the window goes; a runtime that stops with
// the window open ends cleanly.
#include "E2EVisuApp.h"
#include "XvfbServer.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <functional>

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
    // Waits until the condition holds; false after the time.
    static bool Eventually(const std::function<bool()>& condition, uint32_t timeoutMs = 20000) {
        const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
        while (!condition()) {
            if (pal::ClockNs() > deadline) return false;
            pal::SleepMs(50);
        }
        return true;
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
