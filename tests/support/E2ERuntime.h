// The runtime program of an end-to-end test: started before each test on a free TCP port with
// the system driver beside it (so that it starts whole, not in safe mode) and the user and rights
// databases a test class gives, and stopped after it with SIGTERM, which must end it with 0.
// Header-only: the test links VelmoraOnlineClient (or VelmoraTestSupport).
#pragma once

#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>

namespace velmora::test {

class E2ERuntimeTest : public ::testing::Test {
protected:
    static constexpr uint32_t kStartMs = 120000;

    // The lines of ".UserMgmtDB.csv" and ".UserMgmtRightsDB.csv"; empty: no file, the default
    // database.
    virtual std::string UserDatabase() const { return {}; }
    virtual std::string RightsDatabase() const { return {}; }
    // Further modules and settings of a test class.
    virtual void Configure(RuntimeOptions& /*options*/) const {}
    // Files of a test class in the run directory before the start (boot projects, keys).
    virtual void Prepare(RuntimeProcess& /*runtime*/) {}

    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        RuntimeOptions options;
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port_)}};
        options.modules = {"SysDrvZQCE.dll"};
        Configure(options);
        runtime_ = std::make_unique<RuntimeProcess>(options);
        for (const auto& [name, text] : {std::pair{".UserMgmtDB.csv", UserDatabase()},
                                         std::pair{".UserMgmtRightsDB.csv", RightsDatabase()}}) {
            if (text.empty()) continue;
            std::ofstream file(runtime_->File(name), std::ios::binary);
            file << text;
        }
        Prepare(*runtime_);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    void TearDown() override {
        if (runtime_ != nullptr && runtime_->Running()) Stop();
    }
    void Stop() {
        runtime_->Signal(SIGTERM);
        const auto status = runtime_->WaitExit(kStartMs);
        EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    }

    uint16_t port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
};

// An operator ("op", password "s3cret", administrator) and a user of the group "Service" who may
// only view the PLC logic ("viewer", password "v1ewer").
inline std::string OperatorAndViewerUsers() {
    return "<user name=\"op\" passwordstring=\"s3cret\" property=0x0fffff7f/>\n"
           "<user name=\"viewer\" passwordstring=\"v1ewer\" property=0x0fffff7f/>\n"
           "<group name=\"Everyone\" property=0x4e/>,<user name=\"op\"/>,<user name=\"viewer\"/>\n"
           "<group name=\"Administrator\" property=0x8f/>,<user name=\"op\"/>\n"
           "<group name=\"Service\" property=0x4e/>,<user name=\"viewer\"/>\n";
}
inline std::string OperatorAndViewerRights() {
    return "<object name=\"Device\"/>,<group name=\"Service\" rights=0x00000009 deniedrights=0x00000000/>\n"
           "<object name=\"Device.PlcLogic\"/>,<group name=\"Service\" rights=0x00000001 "
           "deniedrights=0xfffffffe/>\n";
}

// The runtime with that operator and viewer.
class OperatorAndViewerRuntimeTest : public E2ERuntimeTest {
protected:
    std::string UserDatabase() const override { return OperatorAndViewerUsers(); }
    std::string RightsDatabase() const override { return OperatorAndViewerRights(); }
};

// The device login's result (tag 0x20 in 0x82), -1 when the reply has none.
inline int DeviceLoginResult(const ServiceReply& reply) {
    const Tag* answer = reply.Find(0x82);
    const Tag* result = answer != nullptr ? answer->Find(0x20) : nullptr;
    return result != nullptr ? result->U16() : -1;
}

// The application session id of an application login reply (group 2, service 1); 0 when it
// refused.
inline RTS_UI32 AppSession(const ServiceReply& reply) {
    const Tag* outer = reply.Find(0x81);
    const Tag* result = outer != nullptr ? outer->Find(0x10) : nullptr;
    return result != nullptr && result->content.size() >= 6 && result->U16() == 0 ? result->U32(2) : 0;
}

}  // namespace velmora::test
