/*
 * Drives the SecChServer functions through the service server's fixture, first as a pass-through
 * for plain requests, then in the state between the component's entry and its CH_INIT. Requests go
 * in through Deliver, and the answers are read back from Sent or LastContent.
 */
#include "../../CmpSrv/tests/SrvTestSupport.h"

using namespace srvtest;

namespace {

using SecureChannel = SrvFixture;

RTS_RESULT Reply(RTS_UI32 ulChannelId, ServiceHeader*, DataUnit, DataUnit reply) {
    // Size 0 finishes the request without content, so the reply is the bare 20-byte header that
    // the first test measures.
    return ServerFinishRequest(ulChannelId, reply.pData, 0);
}

TEST_F(SecureChannel, PlainRequestsPassThroughToTheServiceServer) {
    ASSERT_EQ(ServerRegisterServiceHandler(SRVGROUP_APP, &Reply), ERR_OK);
    EXPECT_EQ(Deliver(MakeRequest(RequestSpec{})), ERR_OK);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].size(), 20u);
    // Later deliveries arrive as later deliveries.
    EXPECT_EQ(Deliver(MakeRequest(RequestSpec{}), 0), ERR_OK);
    EXPECT_EQ(Hex(LastContent()), Hex(ErrorContent(ERR_SERVICE_NOT_SUPPORTED)));
    // Without the secure side, a package of protocol 0x7557 goes on unchanged like a plain one.
    RequestSpec secure;
    secure.protocol = SRVPROT_SECURE;
    secure.session = 0;
    EXPECT_EQ(Deliver(MakeRequest(secure)), ERR_NO_ACCESS);
}

TEST_F(SecureChannel, InactiveFromItsEntryUntilItsInit) {
    ComponentEntryRecord record{};
    // Running the entry again puts the component back to inactive; every function below then
    // returns before it looks at its arguments, so null pointers will do.
    ASSERT_EQ(CmpSecureChannel__Entry(&record), ERR_OK);
    RTS_UI32 session = 0, state = 0, size = 0;
    RTS_UI16 count = 0, status = 0;
    RTS_UI8 shift = 0;
    RTS_I32 done = 0, total = 0;
    DataUnit request{}, reply{};
    EXPECT_EQ(Deliver(MakeRequest(RequestSpec{})), ERR_NOT_SUPPORTED);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(SecChServerFinishRequest(kChannel, nullptr, 0), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SecChServerGetRequest(kChannel, &request, &reply), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SecChServerGetChannelInfoByIndex(0, &state, nullptr, &size), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SecChServerGetMaxChannels(&count), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SecChServerGetStatus(kChannel, &status, &shift, &done, &total), ERR_NOT_SUPPORTED);
    // Must not reach the channel server: the last check still expects kSession, not 1.
    EXPECT_EQ(SecChServerSetSessionId(kChannel, 1), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SecChServerGetSessionId(kChannel, &session), ERR_NOT_SUPPORTED);

    // CH_INIT finds the target identity bound, without anything offered through CM.
    ASSERT_EQ(record.ImportFunctions(), ERR_OK);
    // The hook comes after the imports are bound, and from here calls are forwarded again.
    ASSERT_EQ(record.HookFunction(CH_INIT, 0, 0), ERR_OK);
    EXPECT_EQ(SecChServerGetSessionId(kChannel, &session), ERR_OK);
    EXPECT_EQ(session, kSession);
}

}  // namespace
