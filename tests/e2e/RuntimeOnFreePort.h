// A fixture of the end-to-end tests that talk to the runtime over TCP: the runtime program
// started with its TCP block driver on a free port, and ended with SIGTERM at the end of the
// test, where it must run the full exit sequence and exit with 0.
#pragma once

#include "RuntimeProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

namespace velmora::test {

class RuntimeOnFreePort : public ::testing::Test {
protected:
    static constexpr uint32_t kStartMs = 120000;

    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        RuntimeOptions options;
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port_)}};
        runtime_ = std::make_unique<RuntimeProcess>(options);
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    void TearDown() override {
        if (runtime_ == nullptr) return;
        runtime_->Signal(SIGTERM);
        const auto status = runtime_->WaitExit(kStartMs);
        EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    }

    uint16_t port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
};

}  // namespace velmora::test
