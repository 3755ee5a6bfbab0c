// The README's first application, as a new user follows it: scripts/first-application runs the
// commands of the README's steps as they stand there (it reads them from README.md), in a fresh
// device folder and with a home of the test's own: the device folder from the build and the
// shipped configuration, the test application packed as its boot project, the runtime started on
// a private X display, the application's state through the PLC shell, the visualisation window,
// the browser's picture of the web visualisation, and the runtime stopped again. The test checks
// what the README says the user sees.
#include "HttpClient.h"
#include "PngImage.h"
#include "RuntimeProcess.h"
#include "TestAppVisu.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using velmora::test::CommandResult;
using velmora::test::Image;
using velmora::test::Near;
using velmora::test::ReadPng;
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

// The value of a key in a section of a configuration text ("" when it has none).
std::string Value(const std::string& cfg, const std::string& section, const std::string& key) {
    std::istringstream lines(cfg);
    bool within = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[') within = line == "[" + section + "]";
        if (within && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

TEST(FirstApplicationE2E, TheReadmeWalkThroughRunsTheApplicationAndShowsItsVisualisation) {
    for (const char* tool : {"Xvfb", "xdotool", "chromium"}) {
        if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/deps installs it)";
    }
    velmora::test::TestDir dir;
    // "~/device" of the README; the browser keeps its profile below this home too.
    setenv("HOME", dir.path().c_str(), 1);
    const std::string device = dir.file("device");
    // The script's own X server, never a display the test run may have.
    unsetenv("DISPLAY");
    // The build as `scripts/run` leaves it: the runtime it started in "build/bin/" wrote its own
    // identity into the configuration there, which a new device must not take over. The test's
    // view of the build has such a configuration; the rest are links to the build's files.
    namespace fs = std::filesystem;
    const std::string build = dir.file("build");
    fs::create_directories(build + "/bin");
    for (const fs::directory_entry& entry : fs::directory_iterator(VELMORA_BUILD_DIR)) {
        if (entry.path().filename() != "bin") fs::create_symlink(entry.path(), build + "/" + entry.path().filename().string());
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(VELMORA_BUILD_DIR "/bin")) {
        if (entry.path().filename() == "VelmoraControl.cfg") continue;
        fs::create_symlink(entry.path(), build + "/bin/" + entry.path().filename().string());
    }
    dir.write("build/bin/VelmoraControl.cfg",
              "[SysTarget]\nSerialNumber=SERIAL-OF-THE-BUILD-FOLDER\n\n" + Read(VELMORA_BUILD_DIR "/bin/VelmoraControl.cfg"));
    setenv("VELMORA_BUILD", build.c_str(), 1);
    setenv("VELMORA_TCP_PORT", std::to_string(RuntimeProcess::FreePort()).c_str(), 1);
    setenv("VELMORA_HTTP_PORT", std::to_string(RuntimeProcess::FreePort()).c_str(), 1);

    // A guard only: the walk bounds each of its own looks (the browser's up to 400 s on a loaded
    // machine) and fails with what it waited on.
    const CommandResult run =
        RunCommand({"bash", VELMORA_SOURCE_DIR "/scripts/first-application", "--no-build", "--dir", device}, 600000);
    ASSERT_EQ(run.status, 0) << run.output << "\n" << Read(device + "/runtime.log");

    // The README's commands ran, and showed what the README says.
    for (const char* shown : {"$ mkdir \"$device\"", "--screenshot=\"$device\"/visu.png", "$ kill -INT "}) {
        EXPECT_NE(run.output.find(shown), std::string::npos) << shown << "\n" << run.output;
    }
    EXPECT_NE(run.output.find("iecpack: wrote the boot project " + device + "/App.app and " + device + "/App.crc"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("pszInfo= Application [<app>App</app>] started"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Applications:\r\n- App"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Application: App [Run]"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("The page says: drawn"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("The runtime ended with status 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Velmora Control shutdown done"), std::string::npos) << run.output;

    // The browser's picture shows the visualisation as the README describes it, not a black page.
    Image picture;
    ASSERT_TRUE(ReadPng(device + "/visu.png", &picture)) << run.output;
    ASSERT_GE(picture.width, TESTAPP_VISU_WIDTH);
    ASSERT_GE(picture.height, TESTAPP_VISU_HEIGHT);
    const uint32_t blue = TESTAPP_VISU_COLOUR_A & 0xFFFFFF, grey = TESTAPP_VISU_BACKGROUND & 0xFFFFFF;
    const int cx = (TESTAPP_VISU_RECT_X1 + TESTAPP_VISU_RECT_X2) / 2, cy = (TESTAPP_VISU_RECT_Y1 + TESTAPP_VISU_RECT_Y2) / 2;
    EXPECT_TRUE(Near(picture.At(cx, cy), blue)) << std::hex << picture.At(cx, cy);
    // As the README names them: the corner pixels are the black outline, the blue inside starts
    // one pixel in.
    for (const auto& [x, y] : {std::pair{TESTAPP_VISU_RECT_X1, TESTAPP_VISU_RECT_Y1}, {TESTAPP_VISU_RECT_X2, TESTAPP_VISU_RECT_Y2}}) {
        EXPECT_TRUE(Near(picture.At(x, y), 0x000000)) << x << "," << y << ": " << std::hex << picture.At(x, y);
    }
    for (const auto& [x, y] : {std::pair{TESTAPP_VISU_RECT_X1 + 1, TESTAPP_VISU_RECT_Y1 + 1}, {TESTAPP_VISU_RECT_X2 - 1, TESTAPP_VISU_RECT_Y2 - 1}}) {
        EXPECT_TRUE(Near(picture.At(x, y), blue)) << x << "," << y << ": " << std::hex << picture.At(x, y);
    }
    EXPECT_TRUE(Near(picture.At(TESTAPP_VISU_RECT_X2 + 20, cy), grey)) << std::hex << picture.At(TESTAPP_VISU_RECT_X2 + 20, cy);
    EXPECT_TRUE(Near(picture.At(cx, TESTAPP_VISU_RECT_Y1 - 10), grey));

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
    // The device has an identity of its own.
    const std::string serial = Value(cfg, "SysTarget", "SerialNumber");
    EXPECT_FALSE(serial.empty()) << cfg;
    EXPECT_NE(serial, "SERIAL-OF-THE-BUILD-FOLDER");
}

}  // namespace
