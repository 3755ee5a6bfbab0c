// The CAN library in the runtime program with the serial-line CAN driver loaded as a module
// (CmpCanDrvSlcan.dll) on net 3, whose device is one end of a pair of pseudo-terminals; python3-
// can's slcan interface is on the other end. The CAN test application, downloaded over TCP,
// writes five frames through the cl2_ functions and answers each echo the peer sends back.
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "ServiceClient.h"
#include "SlcanPeer.h"

#include <gtest/gtest.h>

using velmora::test::AppSession;
using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::IecDownloadRequests;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;

namespace {

constexpr RTS_UI32 kGroupApp = 2;
constexpr RTS_UI16 kLogin = 1, kCreate = 3, kDownload = 5;

class CanSlcanE2E : public velmora::test::OperatorAndViewerRuntimeTest {
protected:
    void SetUp() override {
        if (slcanpeer::PythonCanMissing()) GTEST_SKIP() << "python3-can or socat is not installed (scripts/deps)";
        link_ = std::make_unique<slcanpeer::PeerLink>(10);
        ASSERT_TRUE(link_->Ready()) << link_->Errors();
        OperatorAndViewerRuntimeTest::SetUp();
    }
    void Configure(RuntimeOptions& options) const override {
        options.modules.push_back("CmpCanDrvSlcan.dll");
        options.settings.insert(options.settings.end(), {{"ComponentManager", "Component.1", "CmpCanDrvSlcan"},
                                                         {"CmpCanDrvSlcan", "Net.3.Device", link_->DriverSide()}});
    }
    std::unique_ptr<slcanpeer::PeerLink> link_;
};

TEST_F(CanSlcanE2E, TheDownloadedApplicationTalksToPythonCan) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    ASSERT_EQ(op.Call(kGroupApp, kCreate, dl::CreateContent("CanApp")).content, TagBuilder().U16(1, 0).Build());
    const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "CanApp").Build()));
    ASSERT_NE(session, 0u) << runtime_->Output();
    std::string object = IecTestAppObject();
    object.replace(object.rfind("TestApp.o"), 9, "TestAppCan.o");
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(object, {.name = "CanApp"}, &packed, &error)) << error;
    ServiceReply last;
    for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session})) {
        last = op.Call(kGroupApp, kDownload, request);
        ASSERT_TRUE(last.received && last.wellFormed) << runtime_->Output();
    }
    ASSERT_NE(last.Find(6), nullptr) << runtime_->Output();
    EXPECT_EQ(last.Find(6)->U16(), 0);
    // The peer sees the five frames, then the application's answer to each echo it read.
    ASSERT_TRUE(link_->PeerExited()) << link_->Output() << link_->Errors() << runtime_->Output();
    const std::string seen = link_->Output();
    for (int i = 1; i <= 5; ++i) {
        EXPECT_NE(seen.find("321 0 0 2 0" + std::to_string(i) + "c0\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("322 0 0 2 0" + std::to_string(i) + "c0\n"), std::string::npos) << seen;
    }
    EXPECT_EQ(online.Close(), ERR_OK);
    Stop();
}

}  // namespace
