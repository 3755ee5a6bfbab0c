// The runtime program as a process: start, readiness, the start-up acknowledgement, the
// system driver's absence, and the full exit sequence on a signal or on cmshutdown.
#include "RuntimeProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;

namespace {

constexpr uint32_t kStartMs = 30000;
constexpr uint32_t kExitMs = 60000;

// With the probe component, which reports its hooks on the output.
RuntimeOptions WithProbe(std::vector<std::string> args = {}) {
    RuntimeOptions options;
    options.args = std::move(args);
    options.modules = {"E2EShutdown.dll"};
    options.settings = {{"ComponentManager", "Component.1", "E2EShutdown"}};
    return options;
}

// The hooks the probe reported, in order.
std::vector<unsigned> ProbeHooks(const std::string& output) {
    std::vector<unsigned> hooks;
    std::istringstream in(output);
    const std::string prefix = "E2EShutdown: hook ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) hooks.push_back(static_cast<unsigned>(std::stoul(line.substr(prefix.size()))));
    }
    return hooks;
}

// Started, ran its comm cycle, then every exit hook in its order.
void ExpectFullRun(const std::string& output) {
    const std::vector<unsigned> expected = {1, 8, 2, 3, 7, 4, 500, 5, 6, 1000, 20, 10, 11, 2200, 12, 13, 14, 17, 15};
    std::vector<unsigned> hooks = ProbeHooks(output);
    // CH_PREINIT reaches a configured component twice (once with the static ones, once as
    // loaded from a module); only the order of the others matters here.
    std::vector<unsigned> seen;
    for (unsigned hook : hooks) {
        if (seen.empty() || seen.back() != hook) seen.push_back(hook);
    }
    std::vector<unsigned> filtered;
    for (unsigned hook : seen) {
        if (std::find(expected.begin(), expected.end(), hook) != expected.end()) filtered.push_back(hook);
    }
    EXPECT_EQ(filtered, expected) << output;
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RuntimeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    }
};

class RuntimeSignalE2E : public RuntimeE2E, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(RuntimeSignalE2E, ASignalRunsTheFullExitSequence) {
    RuntimeProcess runtime(WithProbe());
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("E2EShutdown: hook 20\n", kStartMs)) << runtime.Output();

    // Without the system driver's file it says so and runs on.
    EXPECT_NE(runtime.Output().find("Could not load SysDrvZQCE! No Hardware access\n"), std::string::npos);

    ASSERT_TRUE(runtime.Signal(GetParam()));
    auto code = runtime.WaitExit(kExitMs);
    ASSERT_TRUE(code.has_value()) << runtime.Output();
    EXPECT_EQ(*code, 0) << runtime.Output();
    EXPECT_TRUE(runtime.WaitExitEvent(0));
    const std::string output = runtime.Output();
    EXPECT_NE(output.find("Signal " + std::to_string(GetParam()) + ": exit requested\n"), std::string::npos);
    ExpectFullRun(output);

    // The driver was registered from the program's own directory, in the registry next to it.
    const std::string registry = Read(runtime.File("Registry.txt"));
    EXPECT_NE(registry.find("[Software\\ZQ\\ZQDriver]"), std::string::npos) << registry;
    EXPECT_NE(registry.find("\"Dll\"=sz:\"" + runtime.Dir() + "/SysDrvZQCE.dll\""), std::string::npos) << registry;
    EXPECT_NE(registry.find("\"Prefix\"=sz:\"LZS\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, RuntimeSignalE2E, ::testing::Values(SIGTERM, SIGINT));

TEST_F(RuntimeE2E, CmShutdownFromAComponentEndsTheRuntimeInOrder) {
    RuntimeProcess runtime(WithProbe());
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("E2EShutdown: hook 20\n", kStartMs)) << runtime.Output();

    // Nothing else happens: the message loop notices the exit with its own view timer.
    std::ofstream(runtime.File("shutdown.request")).put('1');
    auto code = runtime.WaitExit(kExitMs);
    ASSERT_TRUE(code.has_value()) << runtime.Output();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(runtime.WaitExitEvent(0));
    EXPECT_NE(runtime.Output().find("E2EShutdown: cmshutdown -> 0\n"), std::string::npos) << runtime.Output();
    ExpectFullRun(runtime.Output());
}

TEST_F(RuntimeE2E, ANumericArgumentIsAcknowledgedAfterTheStart) {
    struct Case {
        const char* arg;
        std::string ack;
    } cases[] = {{"17", "17\n"}, {"abc", ""}};
    for (const Case& c : cases) {
        RuntimeProcess runtime(WithProbe({c.arg}));
        ASSERT_TRUE(runtime.Start()) << runtime.Error();
        ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
        // The acknowledgement comes before the main window and the comm cycle.
        ASSERT_TRUE(runtime.WaitForOutput("E2EShutdown: hook 20\n", kStartMs)) << runtime.Output();
        EXPECT_EQ(runtime.Acknowledgement(), c.ack) << c.arg;
        const bool logged = runtime.Output().find("Start-up acknowledged with") != std::string::npos;
        EXPECT_EQ(logged, !c.ack.empty()) << c.arg;
        runtime.Signal(SIGTERM);
        EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
    }
}

TEST_F(RuntimeE2E, TheStartIsLoggedToTheDebugOutputThroughTheDefaultLogger) {
    RuntimeProcess runtime;
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    // "PlcLog" hands its entries to the debug-output backend in the comm cycle, oldest first.
    const std::string ready = "Cmp=CM, Class=1, Error=0, Info=34, pszInfo= Velmora Control ready\n";
    ASSERT_TRUE(runtime.WaitForOutput(ready, kStartMs)) << runtime.Output();
    const std::string output = runtime.Output();
    const size_t listed = output.find("Cmp=CM, Class=1, Error=0, Info=10, pszInfo= System: <cmp>CmpLog</cmp>");
    EXPECT_NE(listed, std::string::npos) << output;
    EXPECT_LT(listed, output.find(ready));
    ASSERT_TRUE(runtime.Signal(SIGTERM));
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
}
