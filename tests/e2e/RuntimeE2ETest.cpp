// The runtime program as a process: start, readiness, the start-up acknowledgement, the
// system driver's absence, the full exit sequence on a signal or on cmshutdown, how soon a
// signal ends it (also during the start), and the names of its threads.
#include "RuntimeProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr uint32_t kExitMs = 60000;
// How long the exit after a signal may take at most: a hang check with ample headroom, not a
// measure of speed (bench/RuntimeExit reports that).
constexpr int64_t kPromptExitMs = 10000;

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

// Started as ">>runtime.log 2>&1" with a log that has outgrown the default logger's bound of 100000
// bytes already: the first lines put it aside as runtime_0.log, and the file the runtime goes on
// with stays below the bound. So on the shipped configuration (its Logger.0.Name commented out),
// and where the default logger hands its entries to the log file alone, so that only the
// runtime's own lines reach the output.
TEST_F(RuntimeE2E, AnOutputRedirectedIntoAFileIsBounded) {
    constexpr size_t kBound = 100000;
    const struct {
        const char* what;
        std::vector<RuntimeOptions::Setting> settings;
    } cases[] = {
        {"the shipped configuration", {}},
        {"the log in its file alone",
         {{"CmpLog", "Logger.0.Name", "PlcLog"}, {"CmpLog", "Logger.0.Backend.0.ClassId", "260"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeOptions options;
        options.outputFile = "runtime.log";
        options.settings = c.settings;
        RuntimeProcess runtime(options);
        const std::string before = std::string(kBound + 1000, 'o') + "\n";
        std::filesystem::create_directories(runtime.Dir());
        std::ofstream(runtime.File("runtime.log"), std::ios::binary) << before;
        ASSERT_TRUE(runtime.Start()) << runtime.Error();
        if (c.settings.empty()) {
            ASSERT_NE(runtime.Config().find("\n;Logger.0.Name="), std::string::npos) << "the shipped configuration";
        }
        ASSERT_TRUE(runtime.WaitReady(kStartMs));
        ASSERT_TRUE(runtime.Signal(SIGTERM));
        EXPECT_EQ(runtime.WaitExit(kExitMs), 0);
        // Put aside behind the first line that found it too large.
        const std::string aside = Read(runtime.File("runtime_0.log"));
        EXPECT_TRUE(aside.rfind(before, 0) == 0 && aside.size() < before.size() + 1000) << aside.size();
        const std::string now = Read(runtime.File("runtime.log"));
        EXPECT_LT(now.size(), kBound);
        EXPECT_FALSE(now.empty()) << "the runtime goes on in the new file";
    }
}

namespace {

// The name of every thread of the process, by thread id.
std::map<int, std::string> ThreadNames(pid_t pid) {
    std::map<int, std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string name = Read(task.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names[std::stoi(task.path().filename().string())] = name;
    }
    return names;
}

}  // namespace

TEST_F(RuntimeE2E, EveryThreadHasANameOfItsOwnAndSigtermEndsTheProcessPromptly) {
    RuntimeProcess runtime;
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("pszInfo= Velmora Control ready\n", kStartMs)) << runtime.Output();

    // A thread nobody named shows its creator's name: the program's, or another thread's.
    const std::map<int, std::string> names = ThreadNames(runtime.Pid());
    std::string all;
    std::map<std::string, int> count;
    for (const auto& [tid, name] : names) {
        all += std::to_string(tid) + ":" + name + " ";
        ++count[name];
    }
    EXPECT_EQ(count.count("VelmoraControl"), 0u) << all;
    EXPECT_EQ(names.at(runtime.Pid()), "UserInterface") << all;
    EXPECT_EQ(count["UserInterface"], 1) << all;
    for (const char* name : {"ExitSignals", "MmTimer", "CommCycle"}) EXPECT_EQ(count[name], 1) << name << ": " << all;

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(runtime.Signal(SIGTERM));
    const auto code = runtime.WaitExit(kExitMs);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(code.has_value()) << runtime.Output();
    EXPECT_EQ(*code, 0) << runtime.Output();
    EXPECT_LT(ms, kPromptExitMs) << "from SIGTERM to the end of the process\n" << runtime.Output();
}

class RuntimeStartE2E : public RuntimeE2E, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RuntimeStartE2E, ASigtermDuringTheStartIsServedAtTheNextStep) {
    // The probe holds the start in one of its hooks until the file goes.
    const unsigned held = GetParam();
    RuntimeProcess runtime(WithProbe());
    const std::string hold = runtime.File("hold." + std::to_string(held));
    std::ofstream(hold).put('1');
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitForOutput("E2EShutdown: holding in hook " + std::to_string(held) + "\n", kStartMs))
        << runtime.Output();
    ASSERT_TRUE(runtime.Signal(SIGTERM));
    ASSERT_TRUE(runtime.WaitForOutput("Signal 15: exit requested\n", kStartMs)) << runtime.Output();
    std::remove(hold.c_str());

    const auto code = runtime.WaitExit(kExitMs);
    ASSERT_TRUE(code.has_value()) << runtime.Output();
    EXPECT_EQ(*code, 0) << runtime.Output();
    EXPECT_TRUE(runtime.WaitExitEvent(0));
    const std::string output = runtime.Output();
    EXPECT_EQ(output.find("Velmora Control ready"), std::string::npos) << output;
    // No init hook after the held one, nor the comm cycle, came; the exit hooks all did.
    std::vector<unsigned> hooks = ProbeHooks(output);
    const auto at = std::find(hooks.begin(), hooks.end(), held);
    ASSERT_NE(at, hooks.end()) << output;
    const std::vector<unsigned> exitHooks = {10, 11, 2200, 12, 13, 14, 17, 15};
    std::vector<unsigned> exits;
    for (auto next = at + 1; next != hooks.end(); ++next) {
        for (unsigned skipped : {2u, 3u, 7u, 4u, 500u, 5u, 6u, 1000u, 20u}) EXPECT_NE(*next, skipped) << output;
        if (std::find(exitHooks.begin(), exitHooks.end(), *next) != exitHooks.end()) exits.push_back(*next);
    }
    EXPECT_EQ(exits, exitHooks) << output;
}

// Held in CH_PREINIT2 (before CH_INIT), in CH_INIT2 and in CH_INIT_TASKS.
INSTANTIATE_TEST_SUITE_P(Steps, RuntimeStartE2E, ::testing::Values(8u, 3u, 5u));
