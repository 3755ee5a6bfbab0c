// The first start as a user makes it: the program with exactly the files that scripts/run
// builds (the target VelmoraControlRun) on its default configuration, and the log entries of
// the start-up, which reach the debug output and a log file in the order they were written.
#include "HttpClient.h"
#include "LogContinuations.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using velmora::test::Bytes;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr uint32_t kExitMs = 60000;
constexpr RTS_UI32 kClassError = 4;
constexpr RTS_UI32 kClassException = 8;

// "SysDrvZQCE.dll:ZQEthDev.dll:..." from the build.
std::vector<std::string> RunModules() {
    std::vector<std::string> modules;
    std::istringstream in(VELMORA_RUN_MODULES);
    for (std::string name; std::getline(in, name, ':');) {
        if (!name.empty()) modules.push_back(name);
    }
    return modules;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct OnlineEntry {
    RTS_UI32 classId = 0;
    std::string text;
};

RTS_UI32 Le32(const Bytes& bytes, size_t at) {
    return static_cast<RTS_UI32>(bytes[at]) | static_cast<RTS_UI32>(bytes[at + 1]) << 8 |
           static_cast<RTS_UI32>(bytes[at + 2]) << 16 | static_cast<RTS_UI32>(bytes[at + 3]) << 24;
}

// Every entry of "PlcLog" through the log service, oldest first, asked for in pieces as a
// programming system does. False when a reply is missing or malformed.
bool ReadPlcLogOnline(uint16_t port, std::vector<OnlineEntry>* pEntries) {
    OnlineClient online;
    if (online.Connect(port) != ERR_OK) return false;
    ServiceClient client(online);
    if (!client.Login().received) return false;
    std::optional<RTS_UI32> last;
    for (int piece = 0; piece < 100; ++piece) {
        TagBuilder request;
        request.Text(1, "PlcLog");
        if (last) request.U32(2, *last).U32(3, 0);
        ServiceReply reply = client.Call(5, 1, request.Build());
        if (!reply.received || !reply.wellFormed) return false;
        bool any = false;
        for (const auto& tag : reply.tags) {
            const auto* slot = tag.Find(1);
            const auto* ids = tag.Find(3);
            const auto* text = tag.Find(4);
            if (tag.id != 0x82 || slot == nullptr || ids == nullptr || ids->content.size() < 16 || text == nullptr) {
                continue;
            }
            std::string t(text->content.begin(), text->content.end());
            t.resize(strnlen(t.c_str(), t.size()));
            pEntries->push_back({Le32(ids->content, 4), t});
            last = slot->U32();
            any = true;
        }
        if (!any) break;
    }
    online.Close();
    return true;
}

// Lines of the debug output or a log file that name the class error or exception.
std::vector<std::string> ErrorLines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Class=4,") != std::string::npos || line.find("Class=8,") != std::string::npos ||
            line.find("Error:") != std::string::npos || line.find("failed") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

class FirstStartE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    }
};

}  // namespace

TEST_F(FirstStartE2E, TheDefaultConfigurationStartsWithoutErrorsAndStopsOnSigterm) {
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    const uint16_t webPort = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.modules = RunModules();
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)},
                        {"CmpWebServer", "WebServerPortNr", std::to_string(webPort)}};
    RuntimeProcess runtime(options);
    std::filesystem::create_directories(runtime.File("visu"));
    std::ofstream(runtime.File("visu/index.htm")) << "<html>visu</html>";
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("pszInfo= Velmora Control ready\n", kStartMs)) << runtime.Output();

    std::vector<OnlineEntry> entries;
    ASSERT_TRUE(ReadPlcLogOnline(port, &entries)) << runtime.Output();
    ASSERT_FALSE(entries.empty());
    bool ready = false, udp = false;
    for (const OnlineEntry& e : entries) {
        EXPECT_EQ(e.classId & (kClassError | kClassException), 0u) << e.text;
        ready = ready || e.text.find("Velmora Control ready") != std::string::npos;
        udp = udp || e.text.find("Network interface: <ipaddress>") != std::string::npos;
    }
    EXPECT_TRUE(ready) << "PlcLog holds the whole start";
    EXPECT_TRUE(udp) << "the UDP block driver has bound its port on an interface";

    // Every task's thread carries the task's name.
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(runtime.Pid()) + "/task")) {
        std::string name = Read(task.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    for (const char* task : {"CommCycle", "BlkDrvTcp", "BlkDrvUdp", "GwCommDrvTcp", "WebServerTask"}) {
        EXPECT_EQ(names.count(task), 1u) << task;
    }
    // The web server serves the visu folder from the start.
    const auto response = velmora::test::HttpExchange(webPort, "GET /index.htm HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(response) << runtime.Output();
    EXPECT_EQ(response->body, "<html>visu</html>");

    ASSERT_TRUE(runtime.Signal(SIGTERM));
    auto code = runtime.WaitExit(kExitMs);
    ASSERT_TRUE(code.has_value()) << runtime.Output();
    EXPECT_EQ(*code, 0) << runtime.Output();
    const std::string output = runtime.Output();
    EXPECT_EQ(ErrorLines(output), std::vector<std::string>{}) << output;
    EXPECT_EQ(output.find("No Hardware access"), std::string::npos) << output;
    EXPECT_NE(output.find("pszInfo= Velmora Control shutdown done\n"), std::string::npos) << output;
    // HTTPS is not configured by default: one line says so and names the key that switches it on,
    // the banner names what is served, and none of the web server's lines carries an error id.
    EXPECT_NE(output.find("Error=0, Info=20, pszInfo= HTTPS is not served: no certificate for it; [CmpWebServer] "
                          "SECURITY.CreateSelfSignedCert=YES makes one\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Connection type : HTTP\n"), std::string::npos) << output;
    // Lines longer than a log entry holds reach the debug output whole, their advice included.
    const std::string whole = velmora::test::JoinContinuations(output);
    for (const char* end : {"REDIRECT_HTTP_TO_HTTPS or HTTPS to protect the visualisation traffic\n",
                            "log in without the device's user management (set CallVisuServicesDirectly=0 for channel "
                            "mode)\n"}) {
        EXPECT_NE(whole.find(end), std::string::npos) << end << "\n" << output;
    }
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Cmp=CmpWebServer,") != std::string::npos) {
            EXPECT_NE(line.find(", Error=0,"), std::string::npos) << line;
        }
    }
}

TEST_F(FirstStartE2E, StartUpEntriesReachTheDebugOutputAndTheLogFileInOrder) {
    RuntimeOptions options;
    options.modules = RunModules();
    options.settings = {
        {"ComponentManager", "Component.1", "NoSuchComponent"},
        {"CmpLog", "Logger.0.Name", "PlcLog"},
        {"CmpLog", "Logger.0.Backend.0.ClassId", "0x10B"},  // the debug output
        {"CmpLog", "Logger.0.Backend.1.ClassId", "260"},    // a log file
    };
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("pszInfo= Velmora Control ready\n", kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.Signal(SIGTERM));
    auto code = runtime.WaitExit(kExitMs);
    ASSERT_TRUE(code.has_value()) << runtime.Output();
    EXPECT_EQ(*code, 0) << runtime.Output();

    // Written while the components load, before any logger exists; "Call CH_INIT..." is written
    // once the loggers are there.
    const std::string missing = "*** Error: Component <cmp>NoSuchComponent</cmp> NOT loaded";
    const std::string later = "Call CH_INIT...";
    const std::string output = runtime.Output();
    const std::string file = Read(runtime.File("PlcLog.csv"));
    for (const std::string* text : {&output, &file}) {
        const size_t at = text->find(missing);
        ASSERT_NE(at, std::string::npos) << *text;
        EXPECT_LT(at, text->find(later)) << *text;
        // The components listed before the load come before it, in their order.
        const size_t cm = text->find("System: <cmp>CM</cmp>");
        const size_t log = text->find("System: <cmp>CmpLog</cmp>");
        EXPECT_LT(cm, log);
        EXPECT_LT(log, text->find(later));
    }
    EXPECT_NE(file.find("**** ERROR: " + missing), std::string::npos) << file;
    // A line longer than a log entry holds reaches both backends whole.
    const std::string advice = "Webserver serves unencrypted HTTP on port ";
    for (const std::string* text : {&output, &file}) {
        const std::string whole = velmora::test::JoinContinuations(*text);
        const size_t at = whole.find(advice);
        ASSERT_NE(at, std::string::npos) << *text;
        EXPECT_NE(whole.find("REDIRECT_HTTP_TO_HTTPS or HTTPS to protect the visualisation traffic", at),
                  std::string::npos)
            << *text;
    }
}

TEST_F(FirstStartE2E, MasterCfgBesideTheProgramBecomesItsConfigurationWhateverTheWorkingDirectory) {
    velmora::test::TestDir elsewhere;
    RuntimeOptions options;
    options.configName = "Master.cfg";
    options.workingDirectory = elsewhere.path();
    options.settings = {{"E2E", "FromMaster", "1"}};
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("pszInfo= Velmora Control ready\n", kStartMs)) << runtime.Output();

    const std::string created = Read(runtime.File("VelmoraControl.cfg"));
    EXPECT_NE(created.find("FromMaster=1"), std::string::npos) << created;
    EXPECT_NE(runtime.Output().find("created from Master.cfg"), std::string::npos) << runtime.Output();
    EXPECT_EQ(runtime.Output().find("Cannot find configuration"), std::string::npos) << runtime.Output();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "nothing lands in the working directory";

    ASSERT_TRUE(runtime.Signal(SIGTERM));
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
}
