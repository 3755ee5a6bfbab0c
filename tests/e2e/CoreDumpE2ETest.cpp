// The core dump service group of the runtime program over TCP: an application logged in to on
// the channel has no dump yet (tag 132 with an empty name), no failed task (no frames), another
// service id of the group gets the service layer's 770, and a session of another channel names
// no application. (Dumps themselves are tested in-process: Components/CmpCoreDump/tests.)
#include "E2ERuntime.h"
#include "OnlineClient.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

using velmora::test::AppSession;
using velmora::test::DeviceLoginResult;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kGroupApp = 2, kGroupCoreDump = 31;
constexpr RTS_UI16 kLogin = 1, kCreate = 3, kStack = 1, kNewest = 2;

class CoreDumpE2E : public velmora::test::OperatorAndViewerRuntimeTest {};

TEST_F(CoreDumpE2E, TheGroupAnswersForTheApplicationOfTheChannelsSession) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    ASSERT_EQ(op.Call(kGroupApp, kCreate, TagBuilder().Begin(0x81).Text(0x10, "Machine").End().Build()).content,
              TagBuilder().U16(1, 0).Build());
    const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Machine").Build()));
    ASSERT_NE(session, 0u);

    ServiceReply reply = op.Call(kGroupCoreDump, kNewest, TagBuilder().U32(2, session).Build());
    ASSERT_TRUE(reply.wellFormed) << runtime_->Output();
    ASSERT_NE(reply.Find(0x84), nullptr) << runtime_->Output();
    ASSERT_NE(reply.Find(0x84)->Find(2), nullptr);
    EXPECT_EQ(reply.Find(0x84)->Find(2)->content[0], 0) << "no dump: an empty name";
    EXPECT_EQ(reply.Find(0x84)->Find(3), nullptr);
    reply = op.Call(kGroupCoreDump, kStack, TagBuilder().U32(2, session).Build());
    EXPECT_TRUE(reply.received);
    EXPECT_TRUE(reply.content.empty()) << "no failed task";
    reply = op.Call(kGroupCoreDump, 3, TagBuilder().U32(2, session).Build());
    ASSERT_TRUE(reply.Error().has_value());
    EXPECT_EQ(*reply.Error(), 770);

    // The session is of no use on another channel.
    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    OnlineChannel other(online, handle);
    ServiceClient viewer(other);
    ASSERT_EQ(DeviceLoginResult(viewer.Login("viewer", "v1ewer")), 0);
    reply = viewer.Call(kGroupCoreDump, kNewest, TagBuilder().U32(2, session).Build());
    EXPECT_TRUE(reply.received);
    EXPECT_TRUE(reply.content.empty());
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
