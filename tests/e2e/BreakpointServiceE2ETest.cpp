// The breakpoint service group (18) of the runtime program over TCP, with its user management
// and an application created online. Without a program the services answer that the
// application has none, both in their own group and inside the application group, which hands
// them the ids it does not serve. With the test application downloaded, a breakpoint in its
// MainTask halts the task, and the application's status service shows where, which task, and the
// hit once. Breakpoints in running code are tested in depth in-process (Components/CmpAppBP/tests).
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::IecDownloadRequests;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::OnlineClient;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kGroupApp = 2, kGroupBreakpoint = 18;
constexpr RTS_UI16 kSet = 19, kDelete = 21, kCallstack = 22, kStatus = 20;
constexpr RTS_UI32 kStateHaltedOnBreakpoint = 3;
constexpr RTS_UI32 kTagNoApplication = 0x75;
constexpr RTS_UI16 kNoProgram = 1284, kNoSession = 1282;

RTS_UI32 CreateAndLogIn(ServiceClient& client, const std::string& name) {
    const ServiceReply created = client.Call(kGroupApp, 3, TagBuilder().Begin(0x81).Text(0x10, name).End().Build());
    if (created.content != TagBuilder().U16(1, 0).Build()) return 0;
    const ServiceReply login = client.Call(kGroupApp, 1, TagBuilder().Text(1, name).Build());
    const Tag* outer = login.Find(0x81);
    const Tag* result = outer != nullptr ? outer->Find(0x10) : nullptr;
    return result != nullptr && result->content.size() >= 6 && result->U16() == 0 ? result->U32(2) : 0;
}

// A tag 129 with the application session and a position in the code area.
Bytes SetRequest(RTS_UI32 session, RTS_UI32 offset = 0x40) {
    Bytes position(12, 0);
    for (int i = 0; i < 4; ++i) position[8 + i] = static_cast<RTS_UI8>(offset >> (8 * i));
    return TagBuilder().Begin(0x81).U32(0x11, session).Data(0x12, position).End().Build();
}

// {u16 area 0, u32 offset}.
Bytes DeletePosition(RTS_UI32 offset) {
    Bytes position(6, 0);
    for (int i = 0; i < 4; ++i) position[2 + i] = static_cast<RTS_UI8>(offset >> (8 * i));
    return position;
}

int NoApplication(const ServiceReply& reply) {
    const Tag* tag = reply.Find(kTagNoApplication);
    return tag != nullptr ? tag->U16() : -1;
}

class BreakpointServiceE2E : public velmora::test::OperatorAndViewerRuntimeTest {};

// The runtime with the I/O stand-in that reports the test application's task cycles.
class BreakpointHaltE2E : public velmora::test::OperatorAndViewerRuntimeTest {
protected:
    static constexpr uint32_t kChannelBuffer = 512 * 1024;
    void Configure(velmora::test::RuntimeOptions& options) const override {
        options.modules.push_back("E2EIoStandIn.dll");
        options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
        options.settings.push_back({"CmpChannelServer", "BufferSize", std::to_string(2 * 4 * kChannelBuffer)});
    }
};

TEST_F(BreakpointServiceE2E, TheGroupAnswersInItsOwnGroupAndInsideTheApplicationGroup) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 session = CreateAndLogIn(op, "Machine");
    ASSERT_NE(session, 0u) << runtime_->Output();

    for (RTS_UI32 group : {kGroupBreakpoint, kGroupApp}) {
        for (RTS_UI16 service : {kSet, kDelete, kCallstack}) {
            const ServiceReply reply = op.Call(group, service, SetRequest(session));
            ASSERT_TRUE(reply.wellFormed) << group << "/" << service << runtime_->Output();
            EXPECT_EQ(NoApplication(reply), kNoProgram) << group << "/" << service;
        }
    }
    // A session nobody logged in with.
    EXPECT_EQ(NoApplication(op.Call(kGroupBreakpoint, kSet, SetRequest(session + 1))), kNoSession);
    // An id the group does not serve: the service layer's error reply.
    const ServiceReply unknown = op.Call(kGroupBreakpoint, 99, {});
    ASSERT_TRUE(unknown.Error().has_value());
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(BreakpointHaltE2E, TheStatusServiceShowsTheHaltedTaskAndTheHitOnce) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 session = CreateAndLogIn(op, "Machine");
    ASSERT_NE(session, 0u) << runtime_->Output();
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, &packed, &error)) << error;
    for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session})) {
        ASSERT_TRUE(op.Call(kGroupApp, 5, request).wellFormed) << runtime_->Output();
    }
    ASSERT_EQ(op.Call(kGroupApp, 16, TagBuilder().Begin(0x81).U32(0x11, session).End().Build()).content,
              TagBuilder().U16(0, 0).Build());
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", 60000))
        << runtime_->Output();
    const auto main = packed.Symbol("MainTask");
    ASSERT_TRUE(main.has_value());
    RTS_UI32 site = 0;
    for (RTS_UI32 s : packed.breakpointSites) {
        if (s > main->offset) {
            site = s;
            break;
        }
    }
    ASSERT_NE(site, 0u);
    const ServiceReply set = op.Call(kGroupBreakpoint, kSet, SetRequest(session, site));
    ASSERT_TRUE(set.wellFormed);
    ASSERT_EQ(set.Find(0xFF7F), nullptr) << runtime_->Output();

    // The status of the application with the instance and the halted task's index. A status
    // asked while the task stands between taking the breakpoint and halting already shows its
    // position and reports the hit, with the state still "run": wait for the halted state, and
    // count the statuses that report the hit on the way.
    const Bytes status = TagBuilder().Begin(0x81).U32(0x11, session).Data(0x18, {}).End().Build();
    int hitReports = 0;
    auto reportsHit = [site](const ServiceReply& r) {
        const Tag* hit = r.Find(0x82) != nullptr ? r.Find(0x82)->Find(0x20) : nullptr;
        return hit != nullptr && hit->U32(4) == site && (hit->U16(2) & 0x3) != 0;
    };
    ServiceReply reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        reply = op.Call(kGroupApp, kStatus, status);
        ASSERT_TRUE(reply.wellFormed);
        if (reportsHit(reply)) ++hitReports;
        const Tag* state = reply.Find(0x82) != nullptr ? reply.Find(0x82)->Find(0x13) : nullptr;
        if (state != nullptr && state->U32(2) == kStateHaltedOnBreakpoint) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the task never halted" << runtime_->Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Tag* position = reply.Find(0x82)->Find(0x14);
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->U16(), 0) << "the code area";
    EXPECT_EQ(position->U32(2), site);
    EXPECT_NE(reply.Find(0x82)->Find(0x16), nullptr) << "the instance";
    EXPECT_NE(reply.Find(0x82)->Find(0x17), nullptr) << "the halted task's index";
    EXPECT_NE(reply.Find(0x32), nullptr) << "the operation mode";
    // The breakpoint was reached: reported by one status, not by the next.
    const Tag* hit = reply.Find(0x82)->Find(0x20);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->U32(4), site);
    EXPECT_GE(hitReports, 1) << "reached or its condition met";
    reply = op.Call(kGroupApp, kStatus, status);
    ASSERT_NE(reply.Find(0x82), nullptr);
    ASSERT_NE(reply.Find(0x82)->Find(0x20), nullptr);
    EXPECT_FALSE(reportsHit(reply));

    // Released, the application runs on.
    op.Call(kGroupBreakpoint, kDelete, TagBuilder().Begin(0x81).U32(0x11, session).Data(0x12, DeletePosition(site)).End().Build());
    op.Call(kGroupApp, 16, TagBuilder().Begin(0x81).U32(0x11, session).End().Build());
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
