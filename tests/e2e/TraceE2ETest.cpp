// Traces in the runtime program over TCP: the device's login announces them. (Sampling by the
// test application's tasks is tested in-process, Components/CmpTraceMgr/tests, until a download
// reaches the runtime program.)
#include "OnlineClient.h"
#include "RuntimeOnFreePort.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

using velmora::test::OnlineClient;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;

namespace {

constexpr RTS_UI32 kFeatureTrace = 0x8;

class TraceE2E : public velmora::test::RuntimeOnFreePort {};

TEST_F(TraceE2E, TheLoginAnnouncesTraces) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    const ServiceReply login = client.Login();
    ASSERT_TRUE(login.received) << runtime_->Output();
    const Tag* answer = login.Find(0x82);
    ASSERT_NE(answer, nullptr) << runtime_->Output();
    ASSERT_NE(answer->Find(0x20), nullptr);
    EXPECT_EQ(answer->Find(0x20)->U16(), 0);
    const Tag* features = answer->Find(0x24);
    ASSERT_NE(features, nullptr);
    EXPECT_NE(features->U32() & kFeatureTrace, 0u);
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
