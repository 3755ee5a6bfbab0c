// The PLC shell over the network, with the project's own client stack on a channel whose buffer
// limits the reply space to pages of 100 characters, and the retain memory of the runtime program
// across an orderly restart and a killed process: a module keeps a counter in a retain area as an
// application does.
#include "OnlineClient.h"
#include "PlcShellClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using velmora::test::OnlineClient;
using velmora::test::PlcShellClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ShellPage;

namespace {

constexpr uint32_t kStartMs = 120000;
// A channel whose messages leave 100 characters per page: the service header, the 20 bytes the
// tag writer keeps for a header of its own, and the 32 for the tags around the text.
constexpr uint32_t kBufferFor100 = 20 + 20 + 32 + 100;

RuntimeOptions WithModule(uint16_t port) {
    RuntimeOptions options;
    options.modules = {"SysDrvZQCE.dll", "E2EShellRetain.dll"};
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)},
                        {"ComponentManager", "Component.1", "E2EShellRetain"}};
    return options;
}

class ShellRetainE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        runtime_ = std::make_unique<RuntimeProcess>(WithModule(port_));
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    void TearDown() override {
        if (runtime_ == nullptr || !runtime_->Running()) return;
        runtime_->Signal(SIGTERM);
        const auto status = runtime_->WaitExit(kStartMs);
        EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    }

    uint16_t port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
};

TEST_F(ShellRetainE2E, ShellCommandsArePagedOverAChannel) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kBufferFor100), ERR_OK) << runtime_->Output();
    EXPECT_EQ(online.bufferSize(), kBufferFor100);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    PlcShellClient shell(client);

    // Every command, the shell's own first, then the others in the order they registered.
    const std::string names = shell.All("getcmdlist");
    EXPECT_EQ(names,
              "?\r\ngetcmdlist\r\nmem\r\nreflect\r\napplist\r\npid\r\npinf\r\nstartprg\r\nstopprg\r\nresetprg\r\n"
              "resetprgcold\r\nreload\r\ngetprgprop\r\ngetprgstat\r\nplcload\r\nrtsinfo\r\nchannelinfo\r\n"
              "listpcicards\r\nrtc-get\r\nrtc-set\r\ncert-getapplist\r\ncert-genselfsigned\r\ncert-gendhparams\r\n"
              "cert-getcertlist\r\ncert-createcsr\r\ncert-import\r\ncert-export\r\ncert-remove\r\n"
              "showsecuritysettings\r\ne2e-text\r\ne2e-count\r\n"
              "getsramlayout\r\nclearsram\r\nsavesram\r\nrestoresram\r\nsaveretains\r\nrestoreretains")
        << runtime_->Output();
    const std::string help = shell.All("?");
    EXPECT_EQ(help.rfind("?\r\n\tPrints list of available commands.\r\n", 0), 0u);
    EXPECT_NE(help.find("rtc-get\r\n\tGet UTC via DateTime string.\r\n"), std::string::npos);

    // 250 characters in pages of 100: two pages that say more follow, then the last of 50.
    std::string expected;
    for (int i = 0; i < 250; ++i) expected.push_back(static_cast<char>('a' + i % 26));
    const ShellPage p0 = shell.Page("e2e-text", "250", 0);
    const ShellPage p1 = shell.Page("e2e-text", "250", 1);
    const ShellPage p2 = shell.Page("e2e-text", "250", 2);
    EXPECT_TRUE(p0.wellFormed && p1.wellFormed && p2.wellFormed);
    EXPECT_EQ(std::vector<RTS_UI32>({p0.parent, p1.parent, p2.parent}), std::vector<RTS_UI32>({0x81, 0x81, 0x82}));
    EXPECT_EQ(p0.text + p1.text + p2.text, expected);
    EXPECT_EQ(p2.text.size(), 50u);
    // Exactly one page: the next one is empty and the last.
    const ShellPage full = shell.Page("e2e-text", "100", 0);
    const ShellPage empty = shell.Page("e2e-text", "100", 1);
    EXPECT_EQ(full.parent, 0x81u);
    EXPECT_EQ(full.text, expected.substr(0, 100));
    EXPECT_EQ(empty.parent, 0x82u);
    EXPECT_EQ(empty.text, "");

    // A later page is answered from the output of page 0: the command does not run again.
    EXPECT_EQ(shell.Page("e2e-count", "", 0).text, "run 1\r\n");
    EXPECT_EQ(shell.Page("e2e-count", "", 1).text, "");
    EXPECT_EQ(shell.Page("e2e-count", "", 0).text, "run 2\r\n");

    EXPECT_EQ(shell.All("rtsinfo"), "RTS Version: 3.5.15.10\r\n");
    EXPECT_NE(shell.All("getsramlayout").find("Segment[0]: Tag=TAG_RETAIN_USED, Size=4, Guid=e2e0e2e0-1234-5678-0102-030405060708"),
              std::string::npos);
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(ShellRetainE2E, TheRetainCounterGoesOnAfterARestartAndAfterAKill) {
    ASSERT_TRUE(runtime_->WaitForOutput("E2EShellRetain: retain counter 1 (result 0)\n", kStartMs)) << runtime_->Output();
    struct stat st {};
    ASSERT_EQ(stat(runtime_->File("SysDrvZQCE.mem").c_str(), &st), 0) << "the retain memory lies in the memory file";

    runtime_->Signal(SIGTERM);
    ASSERT_EQ(runtime_->WaitExit(kStartMs), 0) << runtime_->Output();
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("E2EShellRetain: retain counter 2 (result 0)\n", kStartMs)) << runtime_->Output();

    // Killed outright: what the area holds is in the memory file already.
    runtime_->Signal(SIGKILL);
    ASSERT_EQ(runtime_->WaitExit(kStartMs), 128 + SIGKILL);
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("E2EShellRetain: retain counter 3 (result 0)\n", kStartMs)) << runtime_->Output();
    EXPECT_EQ(runtime_->Output().find("Retain size in config changed"), std::string::npos);
}

}  // namespace
