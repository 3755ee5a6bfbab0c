// The application service group of the runtime program over TCP, with its user management: an
// operator logs in to the device, creates an application, logs in to it twice and out again; an
// application session id is of no use on another channel; a user who may only view gets the
// user manager's access-error block for a creation and may still log in to an application.
#include "E2ERuntime.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <fstream>

using velmora::test::AppSession;
using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kGroupApp = 2;
constexpr RTS_UI16 kLogin = 1, kLogout = 2, kCreate = 3, kConsistency = 40;
constexpr RTS_UI16 kNoSession = 1282;
constexpr RTS_UI16 kAccessDenied = 25;

Bytes CreateRequest(const std::string& name) { return TagBuilder().Begin(0x81).Text(0x10, name).End().Build(); }
Bytes LoginRequest(const std::string& name) { return TagBuilder().Text(1, name).Build(); }
Bytes SessionTag(RTS_UI32 id) { return TagBuilder().U32(0, id).Build(); }

// With the system driver the runtime starts whole, not in safe mode (which refuses the group); an
// operator, and a user of the group "Service" who may only view the PLC logic.
class ApplicationServiceE2E : public velmora::test::OperatorAndViewerRuntimeTest {};

TEST_F(ApplicationServiceE2E, LoginToTheDeviceThenCreateLoginAndLogoutOfAnApplication) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();

    ServiceReply reply = op.Call(kGroupApp, kCreate, CreateRequest("Machine"));
    ASSERT_TRUE(reply.received) << runtime_->Output();
    EXPECT_EQ(reply.content, TagBuilder().U16(1, 0).Build());

    const RTS_UI32 first = AppSession(op.Call(kGroupApp, kLogin, LoginRequest("Machine")));
    const RTS_UI32 second = AppSession(op.Call(kGroupApp, kLogin, LoginRequest("Machine")));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);

    // Another channel of the same operator cannot use the sessions of this one.
    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    OnlineChannel channel(online, handle);
    ServiceClient other(channel);
    ASSERT_EQ(DeviceLoginResult(other.Login("op", "s3cret")), 0);
    EXPECT_EQ(other.Call(kGroupApp, kLogout, SessionTag(first)).content, TagBuilder().U16(1, kNoSession).Build());
    EXPECT_EQ(other.Call(kGroupApp, kConsistency, SessionTag(second)).content,
              TagBuilder().U16(1, kNoSession).Build());

    // Logging one out leaves the other.
    EXPECT_EQ(op.Call(kGroupApp, kLogout, SessionTag(first)).content, TagBuilder().U16(0, 0).Build());
    EXPECT_EQ(op.Call(kGroupApp, kLogout, SessionTag(first)).content, TagBuilder().U16(1, kNoSession).Build());
    EXPECT_EQ(op.Call(kGroupApp, kConsistency, SessionTag(second)).content,
              TagBuilder().Data(2, Bytes{1, 0, 0, 0}).Build());
    EXPECT_EQ(op.Call(kGroupApp, kLogout, SessionTag(second)).content, TagBuilder().U16(0, 0).Build());
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(ApplicationServiceE2E, AViewerMayLogInButNotCreate) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    ASSERT_EQ(op.Call(kGroupApp, kCreate, CreateRequest("Machine")).content, TagBuilder().U16(1, 0).Build());

    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    OnlineChannel channel(online, handle);
    ServiceClient viewer(channel);
    ASSERT_EQ(DeviceLoginResult(viewer.Login("viewer", "v1ewer")), 0) << runtime_->Output();

    // The refusal is the user manager's block alone: the object and the rights it asked for.
    const ServiceReply refused = viewer.Call(kGroupApp, kCreate, CreateRequest("Other"));
    ASSERT_TRUE(refused.wellFormed);
    EXPECT_EQ(refused.Find(1), nullptr) << "no result tag of the service";
    ASSERT_NE(refused.Find(0x82), nullptr);
    EXPECT_EQ(refused.Find(0x82)->Find(0x20)->U16(), kAccessDenied);
    ASSERT_NE(refused.Find(0x83), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(refused.Find(0x83)->Find(0x03)->content.data())),
              "Device.PlcLogic.Other");
    EXPECT_EQ(refused.Find(0x83)->Find(0x08)->U32(), 0x8u);

    EXPECT_NE(AppSession(viewer.Call(kGroupApp, kLogin, LoginRequest("Machine"))), 0u);
    EXPECT_EQ(online.Close(), ERR_OK);

    // The user manager stores the rights at the exit (no "Anonymous" in this database): the
    // rights configured on the PLC logic are still there.
    Stop();
    std::ifstream in(runtime_->File(".UserMgmtRightsDB.csv"), std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t line = stored.find("<object name=\"Device.PlcLogic\"/>,");
    ASSERT_NE(line, std::string::npos) << stored;
    const std::string entries = stored.substr(line, stored.find('\n', line) - line);
    EXPECT_NE(entries.find("<group name=\"Service\" rights=0x00000001 deniedrights=0xfffffffe/>"), std::string::npos)
        << stored;
}

}  // namespace
