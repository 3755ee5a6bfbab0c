// The breakpoint service group (18) of the runtime program over TCP, with its user management
// and an application created online. No program can be downloaded yet: the services answer
// that the application has none, both in their own group and inside the application group,
// which hands them the ids it does not serve. Breakpoints in running code are tested in-process
// (Components/CmpAppBP/tests).
#include "E2ERuntime.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::OnlineClient;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kGroupApp = 2, kGroupBreakpoint = 18;
constexpr RTS_UI16 kSet = 19, kDelete = 21, kCallstack = 22;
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

// A tag 129 with the application session and a position.
Bytes SetRequest(RTS_UI32 session) {
    Bytes position(16, 0);
    position[8] = 0x40;
    return TagBuilder().Begin(0x81).U32(0x11, session).Data(0x12, position).End().Build();
}

int NoApplication(const ServiceReply& reply) {
    const Tag* tag = reply.Find(kTagNoApplication);
    return tag != nullptr ? tag->U16() : -1;
}

class BreakpointServiceE2E : public velmora::test::OperatorAndViewerRuntimeTest {};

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

}  // namespace
