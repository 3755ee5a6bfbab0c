// The runtime's main window on a private X server, checked from outside with the X tools.
#include "RuntimeProcess.h"
#include "XvfbServer.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <csignal>

using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::XvfbServer;

namespace {

class RuntimeWindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        for (const char* tool : {"xdotool", "xprop", "xwininfo"}) {
            if (XvfbServer::FindInPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
        }
        if (!xvfb_.Start()) GTEST_SKIP() << "no X server for the test";
    }

    std::string X(const std::string& command) { return xvfb_.Run(command); }
    std::string FindWindow(const std::string& search) { return xvfb_.FindWindow(search); }

    RuntimeOptions Options(const std::string& hided) {
        RuntimeOptions options;
        options.env = {{"DISPLAY", xvfb_.display()}};
        options.settings = {{"ComponentManager", "WindowHided", hided}};
        return options;
    }

    XvfbServer xvfb_;
};

}  // namespace

TEST_F(RuntimeWindowE2E, TheMainWindowShowsAndItsMenuShutsThePlcDown) {
    RuntimeProcess runtime(Options("0"));
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(120000)) << runtime.Output();
    std::string window = FindWindow("--class VelmoraControlWinCE");
    ASSERT_FALSE(window.empty()) << runtime.Output();
    EXPECT_NE(X("xprop -id " + window + " WM_CLASS").find("\"VelmoraControlWinCE\""), std::string::npos);
    EXPECT_NE(X("xprop -id " + window + " WM_NAME").find("\"VelmoraControlWinCE\""), std::string::npos);
    EXPECT_NE(X("xwininfo -id " + window).find("IsViewable"), std::string::npos);

    // "Commands" in the menu bar, then its last entry "Shutdown PLC" (below five entries and
    // a separator), then Return on the question: its default answer is Yes.
    // On a busy machine the second click can come before the menu is mapped and fall on the
    // window below; then the menu, opened late, is closed with Escape and the two clicks repeated.
    std::string question;
    for (int attempt = 0; attempt < 5 && question.empty(); ++attempt) {
        if (attempt > 0) X("xdotool key Escape");
        X("xdotool mousemove --sync --window " + window + " 20 12 click 1");
        X("xdotool mousemove --sync --window " + window + " 40 154 click 1");
        question = xvfb_.FindWindow("--name 'VelmoraControl WinCEV3'", 10000);
    }
    ASSERT_FALSE(question.empty()) << runtime.Output();
    X("xdotool mousemove --sync --window " + question + " 5 5 key Return");

    auto code = runtime.WaitExit(60000);
    ASSERT_TRUE(code.has_value()) << runtime.Output();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(runtime.WaitExitEvent(0));
    EXPECT_NE(runtime.Output().find("Do you really want to shutdown the PLC ? [Yes/No] -> Yes"), std::string::npos)
        << runtime.Output();
}

TEST_F(RuntimeWindowE2E, WindowHidedLeavesTheWindowUnmapped) {
    RuntimeProcess runtime(Options("1"));
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(120000)) << runtime.Output();
    std::string window = FindWindow("--class VelmoraControlWinCE");
    ASSERT_FALSE(window.empty()) << runtime.Output();
    EXPECT_NE(X("xwininfo -id " + window).find("IsUnMapped"), std::string::npos);
    runtime.Signal(SIGTERM);
    EXPECT_EQ(runtime.WaitExit(60000), 0) << runtime.Output();
}
