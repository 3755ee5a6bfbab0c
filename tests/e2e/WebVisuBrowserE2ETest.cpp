// The web visualisation in a real browser: headless Chromium loads the test client page
// (tests/web/webvisu.html) from the runtime's visu directory; the page speaks "/WebVisuV3", draws
// the test application's frame on a canvas and, asked to, posts a mouse-down into the rectangle.
// The screenshots show the rectangle in its colour at its place, and in the other colour after the
// mouse-down. Browsers that come and go without a goodbye beside the local window get their
// places back once their clients timed out.
#include "HttpClient.h"
#include "PngImage.h"
#include "VisuAppE2E.h"
#include "WebVisuClient.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

using namespace velmora::test;
using namespace velmora::test::visuapp;

namespace {

constexpr uint32_t Rgb(uint32_t argb) { return argb & 0xFFFFFF; }

// The middle of the application's rectangle.
constexpr int kMidX = (TESTAPP_VISU_RECT_X1 + TESTAPP_VISU_RECT_X2) / 2;
constexpr int kMidY = (TESTAPP_VISU_RECT_Y1 + TESTAPP_VISU_RECT_Y2) / 2;

class WebVisuBrowserE2E : public VisuAppE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        VisuAppE2E::Configure(options);
        webPort_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        options.settings.push_back({"CmpWebServer", "StartupType", "0"});
        options.settings.push_back({"CmpWebServer", "WebServerPortNr", std::to_string(webPort_)});
    }
    void SetUp() override {
        if (RunCommand({"chromium", "--version"}, 20000).status != 0) {
            GTEST_SKIP() << "chromium is not installed (scripts/deps installs it)";
        }
        VisuAppE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(WebVisuClient(webPort_).WaitServing()) << runtime_->Output();
        std::filesystem::create_directories(runtime_->File("visu"));
        std::filesystem::copy_file(VELMORA_WEB_CLIENT, runtime_->File("visu/webvisu.html"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The page after the browser's virtual time ran out, as a screenshot.
    Image Shot(const std::string& query, const std::string& name) {
        const std::string url = "http://127.0.0.1:" + std::to_string(webPort_) + "/webvisu.html" + query;
        const std::string png = runtime_->File(name + ".png");
        std::vector<std::string> argv = {"chromium", "--headless", "--disable-gpu", "--no-first-run",
                                         "--user-data-dir=" + runtime_->File("chromium-" + name),
                                         "--window-size=640,480", "--hide-scrollbars",
                                         "--virtual-time-budget=20000", "--screenshot=" + png, url};
        if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
        const CommandResult shot = RunCommand(argv, 60000);
        Image image;
        EXPECT_TRUE(shot.status == 0 && ReadPng(png, &image)) << shot.output;
        if (image.width < TESTAPP_VISU_RECT_X2 || image.height < TESTAPP_VISU_RECT_Y2) {
            ADD_FAILURE() << "no usable screenshot: " << shot.output;
            image = Image{};
        }
        return image;
    }
    // What the page's title says (it tells how far the page came), for the failure messages.
    std::string Title(const std::string& query) {
        std::vector<std::string> argv = {"chromium", "--headless", "--disable-gpu", "--no-first-run",
                                         "--user-data-dir=" + runtime_->File("chromium-dom"),
                                         "--virtual-time-budget=20000", "--dump-dom",
                                         "http://127.0.0.1:" + std::to_string(webPort_) + "/webvisu.html" + query};
        if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
        const std::string dom = RunCommand(argv, 60000).output;
        const size_t at = dom.find("<title>");
        return at == std::string::npos ? dom : dom.substr(at, dom.find("</title>", at) - at);
    }

    mutable uint16_t webPort_ = 0;
};

TEST_F(WebVisuBrowserE2E, ThePageDrawsTheFrameAndAMouseDownChangesIt) {
    const Image drawn = Shot("", "drawn");
    if (drawn.width == 0) return;
    const bool firstOk = Near(drawn.At(kMidX, kMidY), Rgb(TESTAPP_VISU_COLOUR_A)) &&
                         Near(drawn.At(TESTAPP_VISU_RECT_X2 + 20, kMidY), Rgb(TESTAPP_VISU_BACKGROUND)) &&
                         Near(drawn.At(kMidX, TESTAPP_VISU_RECT_Y1 - 10), Rgb(TESTAPP_VISU_BACKGROUND)) &&
                         Near(drawn.At(TESTAPP_VISU_RECT_X1 + 3, TESTAPP_VISU_RECT_Y1 + 3), Rgb(TESTAPP_VISU_COLOUR_A));
    EXPECT_TRUE(firstOk) << std::hex << drawn.At(kMidX, kMidY) << " " << Title("");

    const std::string click = "?click=" + std::to_string(TESTAPP_VISU_RECT_X1 + 5) + "," + std::to_string(TESTAPP_VISU_RECT_Y1 + 5);
    const Image clicked = Shot(click, "clicked");
    if (clicked.width == 0) return;
    EXPECT_TRUE(Near(clicked.At(kMidX, kMidY), Rgb(TESTAPP_VISU_COLOUR_B)))
        << std::hex << clicked.At(kMidX, kMidY) << " " << Title(click);
    EXPECT_TRUE(Near(clicked.At(TESTAPP_VISU_RECT_X2 + 20, kMidY), Rgb(TESTAPP_VISU_BACKGROUND)));
}

// A secured device: the handler sends the services over a channel to the device's own node, and
// the device's user management has no anonymous user.
class WebVisuBrowserChannelE2E : public WebVisuBrowserE2E {
protected:
    std::string UserDatabase() const override { return OperatorAndViewerUsers(); }
    std::string RightsDatabase() const override { return OperatorAndViewerRights(); }
    std::pair<std::string, std::string> DownloadUser() const override { return {"op", "s3cret"}; }
    void Configure(RuntimeOptions& options) const override {
        WebVisuBrowserE2E::Configure(options);
        options.settings.push_back({"CmpWebServerHandlerV3", "CallVisuServicesDirectly", "0"});
        options.settings.push_back({"CmpWebServerHandlerV3", "ReconnectTimeMs", "300"});
    }
};

TEST_F(WebVisuBrowserChannelE2E, ThePageLogsInToTheDeviceAndDrawsTheFrame) {
    EXPECT_NE(Title("").find("error: login required"), std::string::npos);
    // The second load finds the first one's session on the shared channel and logs in on a new one.
    for (const std::string load : {"first", "second"}) {
        const Image shot = Shot("#user=viewer&password=v1ewer", load);
        if (shot.width == 0) return;
        EXPECT_TRUE(Near(shot.At(kMidX, kMidY), Rgb(TESTAPP_VISU_COLOUR_A)))
            << load << ": " << std::hex << shot.At(kMidX, kMidY) << " " << Title("#user=viewer&password=v1ewer");
    }
    EXPECT_NE(Title("#user=viewer&password=wrong").find("error: login refused"), std::string::npos);
}

// The README's first application: its local window takes one of the application's places, and
// browsers load the page one after the other, each closed without a goodbye, with the handler's
// client time-out shortened.
class WebVisuBrowsersComeAndGoE2E : public WebVisuBrowserE2E {
protected:
    static constexpr uint32_t kClientTimeoutMs = 1500;
    static constexpr int kBrowserPlaces = TESTAPP_VISU_CLIENTS - 1;

    std::string Variant() const override { return "StartTargetVisu"; }
    void ConfigureVisu(RuntimeOptions& options) const override {
        options.env["DISPLAY"] = xvfb_.display();
        options.settings.push_back({"CmpVisuHandler", "ClientTimeoutMs", std::to_string(kClientTimeoutMs)});
    }
    void SetUp() override {
        if (XvfbServer::FindInPath("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
        if (!xvfb_.Start()) GTEST_SKIP() << "no X server for the test";
        WebVisuBrowserE2E::SetUp();
    }

    XvfbServer xvfb_;
};

TEST_F(WebVisuBrowsersComeAndGoE2E, EveryLoadIsDrawnOnceTheClosedPagesTimedOut) {
    ASSERT_FALSE(xvfb_.FindWindow("--name Targetvisualization").empty()) << runtime_->Output();
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> closed;
    for (int load = 0; load < 10; ++load) {
        if (load >= kBrowserPlaces) {
            // The page that took its place last made its last request before its browser ended:
            // once the time-out has passed since then, the next registration finds it timed out.
            const Clock::time_point free =
                closed[load - kBrowserPlaces] + std::chrono::milliseconds(kClientTimeoutMs + 250);
            while (Clock::now() < free) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const Image shot = Shot("", "load" + std::to_string(load));
        closed.push_back(Clock::now());
        if (shot.width == 0) return;
        EXPECT_TRUE(Near(shot.At(kMidX, kMidY), Rgb(TESTAPP_VISU_COLOUR_A)))
            << "load " << load << ": " << std::hex << shot.At(kMidX, kMidY);
    }
    EXPECT_NE(runtime_->Output().find("removed due to timeout"), std::string::npos);
    if (HasFailure()) ADD_FAILURE() << runtime_->Output();
}

}  // namespace
