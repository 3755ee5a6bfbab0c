// The visualisation handler in the runtime program: its scanner self-test at start, written to
// the log (and so to the debug output) before the runtime is ready.
#include "RuntimeProcess.h"

#include <gtest/gtest.h>

#include <csignal>

using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr uint32_t kExitMs = 60000;

}  // namespace

TEST(VisuHandlerE2E, TheScannerSelfTestRunsAtStartWithoutAFailure) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    RuntimeOptions options;
    options.settings = {{"CmpVisuHandler", "ExecuteScannerTest", "1"}};
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("Finished internal scannertest", kStartMs)) << runtime.Output();
    const std::string output = runtime.Output();
    const size_t banner = output.find("Running internal scannertest...");
    ASSERT_NE(banner, std::string::npos) << output;
    EXPECT_NE(output.find(std::string(75, '-'), banner), std::string::npos);
    EXPECT_EQ(output.find("ScannerTest failed"), std::string::npos) << output;
    runtime.Signal(SIGTERM);
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
}
