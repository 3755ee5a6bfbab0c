// The I/O manager in the runtime program with the simulation driver loaded as a module
// (IoDrvSim.dll): the test application, downloaded over TCP, hands its configuration and mapping
// over in its initialisation; the driver claims its modules, gets the mapping sorted with the
// length of each run, and then one read and one write call per run in every cycle of MainTask.
// When the runtime stops, the application's exit hands every driver the empty configuration
// and mapping.
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "ServiceClient.h"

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
constexpr uint32_t kWaitMs = 30000;

class IoMgrDownloadE2E : public velmora::test::OperatorAndViewerRuntimeTest {
protected:
    void Configure(RuntimeOptions& options) const override {
        options.modules.push_back("IoDrvSim.dll");
        options.settings.insert(options.settings.end(),
                                {{"ComponentManager", "Component.1", "IoDrvSim"}, {"IoDrvSim", "Report", "1"}});
    }
};

TEST_F(IoMgrDownloadE2E, TheDownloadedApplicationsTaskCallsTheDriverOncePerRun) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    ASSERT_EQ(op.Call(kGroupApp, kCreate, dl::CreateContent("App1")).content, TagBuilder().U16(1, 0).Build());
    const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "App1").Build()));
    ASSERT_NE(session, 0u) << runtime_->Output();

    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "App1"}, &packed, &error)) << error;
    ServiceReply last;
    // In requests of 64 KiB: the paint buffers of the application's visualisation make the whole
    // download larger than a channel of the default buffer takes.
    for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session, .maxRequestSize = 64 * 1024})) {
        last = op.Call(kGroupApp, kDownload, request);
        ASSERT_TRUE(last.received && last.wellFormed) << runtime_->Output();
    }
    ASSERT_NE(last.Find(6), nullptr) << runtime_->Output();
    EXPECT_EQ(last.Find(6)->U16(), 0) << "the code initialisation";

    // The root, two modules of the driver and the module of the application's own IEC driver;
    // each task map holds one run of the two modules.
    EXPECT_TRUE(runtime_->WaitForOutput("IoDrvSim: configuration of 4 connectors, 2 claimed", kWaitMs))
        << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("IoDrvSim: mapping of 2 task maps, runs [2] [2]", kWaitMs));
    EXPECT_TRUE(runtime_->WaitForOutput("IoDrvSim: 100 reads of 200 entries, 100 writes of 200 entries", kWaitMs))
        << runtime_->Output();

    EXPECT_EQ(online.Close(), ERR_OK);
    Stop();
    const std::string output = runtime_->Output();
    EXPECT_NE(output.find("IoDrvSim: configuration of 0 connectors, 0 claimed"), std::string::npos) << output;
    EXPECT_NE(output.find("IoDrvSim: mapping of 0 task maps, runs\n"), std::string::npos) << output;
}

}  // namespace
