// The web visualisation in a real browser: headless Chromium loads the test client page
// (tests/web/webvisu.html) from the runtime's visu directory; the page speaks "/WebVisuV3", draws
// the test application's frame on a canvas and, asked to, posts a mouse-down into the rectangle.
// The screenshots show the rectangle in its colour at its place, and in the other colour after the
// mouse-down.
#include "HttpClient.h"
#include "PngImage.h"
#include "VisuAppE2E.h"
#include "WebVisuClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora::test;
using namespace velmora::test::visuapp;

namespace {

constexpr uint32_t Rgb(uint32_t argb) { return argb & 0xFFFFFF; }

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
    const int cx = (TESTAPP_VISU_RECT_X1 + TESTAPP_VISU_RECT_X2) / 2, cy = (TESTAPP_VISU_RECT_Y1 + TESTAPP_VISU_RECT_Y2) / 2;
    const Image drawn = Shot("", "drawn");
    if (drawn.width == 0) return;
    const bool firstOk = Near(drawn.At(cx, cy), Rgb(TESTAPP_VISU_COLOUR_A)) &&
                         Near(drawn.At(TESTAPP_VISU_RECT_X2 + 20, cy), Rgb(TESTAPP_VISU_BACKGROUND)) &&
                         Near(drawn.At(cx, TESTAPP_VISU_RECT_Y1 - 10), Rgb(TESTAPP_VISU_BACKGROUND)) &&
                         Near(drawn.At(TESTAPP_VISU_RECT_X1 + 3, TESTAPP_VISU_RECT_Y1 + 3), Rgb(TESTAPP_VISU_COLOUR_A));
    EXPECT_TRUE(firstOk) << std::hex << drawn.At(cx, cy) << " " << Title("");

    const std::string click = "?click=" + std::to_string(TESTAPP_VISU_RECT_X1 + 5) + "," + std::to_string(TESTAPP_VISU_RECT_Y1 + 5);
    const Image clicked = Shot(click, "clicked");
    if (clicked.width == 0) return;
    EXPECT_TRUE(Near(clicked.At(cx, cy), Rgb(TESTAPP_VISU_COLOUR_B)))
        << std::hex << clicked.At(cx, cy) << " " << Title(click);
    EXPECT_TRUE(Near(clicked.At(TESTAPP_VISU_RECT_X2 + 20, cy), Rgb(TESTAPP_VISU_BACKGROUND)));
}

}  // namespace
