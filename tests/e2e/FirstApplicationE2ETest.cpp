// The README's first application, as a new user follows it: scripts/first-application makes a
// fresh program folder from the build, packs the test application as its boot project, starts the
// runtime on a private X display, reads the application's state through the PLC shell, finds the
// visualisation window, loads the web visualisation's page in a browser and stops the runtime.
// The test runs that script, the same commands the README shows, and checks what they left.
#include "HttpClient.h"
#include "RuntimeProcess.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using velmora::test::CommandResult;
using velmora::test::RunCommand;
using velmora::test::RuntimeProcess;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Installed(const char* program) {
    return RunCommand({"sh", "-c", std::string("command -v ") + program}, 10000).status == 0;
}

TEST(FirstApplicationE2E, TheWalkThroughRunsTheApplicationAndShowsItsVisualisation) {
    for (const char* tool : {"Xvfb", "xdotool", "curl"}) {
        if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
    }
    const bool browser = Installed("chromium");
    velmora::test::TestDir dir;
    const std::string device = dir.file("device");
    // The script's own X server, never a display the test run may have.
    unsetenv("DISPLAY");
    setenv("VELMORA_BUILD", VELMORA_BUILD_DIR, 1);
    setenv("VELMORA_TCP_PORT", std::to_string(RuntimeProcess::FreePort()).c_str(), 1);
    setenv("VELMORA_HTTP_PORT", std::to_string(RuntimeProcess::FreePort()).c_str(), 1);

    const CommandResult run =
        RunCommand({"bash", VELMORA_SOURCE_DIR "/scripts/first-application", "--no-build", "--dir", device}, 240000);
    ASSERT_EQ(run.status, 0) << run.output << "\n" << Read(device + "/runtime.log");

    // What the README says the user sees.
    EXPECT_NE(run.output.find("pszInfo= Application [<app>App</app>] started"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Applications:\r\n- App"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Application: App [Run]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\nTargetvisualization\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("HTTP 200"), std::string::npos) << run.output;
    if (browser) {
        EXPECT_NE(run.output.find("The page says: drawn"), std::string::npos) << run.output;
    }
    EXPECT_NE(run.output.find("The runtime ended with status 0"), std::string::npos) << run.output;

    // Where the README says the files lie without a PlcLogic prefix: the boot project with its
    // check file, and the retain file that the exit wrote, next to the program.
    for (const char* file : {"App.app", "App.crc", "App.ret"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(device + "/" + file)) << file;
    }
    // The runtime's own sections went in front of the first section the file had, and the key
    // the user set is still read under [CmpApp].
    const std::string cfg = Read(device + "/VelmoraControl.cfg");
    const size_t app = cfg.find("\n[CmpApp]\n");
    ASSERT_NE(app, std::string::npos) << cfg;
    const size_t key = cfg.find("\nApplication.1=App\n", app);
    EXPECT_LT(key, cfg.find("\n[", app + 1)) << cfg;
    for (const char* own : {"[SysTarget]", "[SysFileMap]"}) {
        EXPECT_LT(cfg.find(own), cfg.find("[ComponentManager]")) << own << "\n" << cfg;
    }
}

}  // namespace
