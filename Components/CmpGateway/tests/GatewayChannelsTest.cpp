// The gateway's channel manager against a double of the channel client: opens and their
// checks, one message on the wire per channel, closes in their turn, progress reports, channel
// errors, and what becomes of channels and opens whose client goes away.
#include "GatewayTestSupport.h"

#include "PalTime.h"

namespace {

using namespace gwtest;
using velmora::test::GwOpenContent;
using velmora::test::GwSendContent;
using velmora::test::GwU32;

const std::vector<RTS_UI16> kNode = {0x0A00, 0x0001, 0x0203};

class GatewayChannels : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        Start();
        client = Connect(ERR_OK, 0x0A010203);  // 10.1.2.3
        Authenticate(client);
    }
    // Opens a channel that the double grants at once; its ChannelRefId.
    RTS_UI32 Open(RTS_UI32 bufferSize = 1000, RTS_UI32 h = 0) {
        if (h == 0) h = client;
        Feed(h, GatewayRequest(3, GWCHMGRCMD_OPEN, ++id, GwOpenContent(kNode, bufferSize)));
        CommCycle();
        channel = ChannelClient().Complete(ChannelClient().LastOpen(), ERR_OK, bufferSize, 1);
        CommCycle();
        const auto r = Replies(h);
        EXPECT_EQ(r.size(), 1u);
        if (r.empty()) return 0;
        EXPECT_EQ(r[0].result, 0);
        EXPECT_EQ(r[0].data.size(), GW_OPEN_REPLY_SIZE);
        return U32At(r[0].data, 0);
    }
    RTS_UI32 Send(RTS_UI32 ref, const Bytes& message) {
        Feed(client, GatewayRequest(3, GWCHMGRCMD_SEND, ++id, GwSendContent(ref, message)));
        CommCycle();
        return id;
    }
    RTS_UI32 Close(RTS_UI32 ref) {
        Feed(client, GatewayRequest(3, GWCHMGRCMD_CLOSE, ++id, GwU32(ref)));
        CommCycle();
        return id;
    }
    std::vector<GatewayReply> Finals(RTS_UI32 h) {
        std::vector<GatewayReply> finals;
        for (const GatewayReply& r : Replies(h)) {
            if (r.kind == GWREPLY_FINAL) finals.push_back(r);
        }
        return finals;
    }

    RTS_UI32 client = 0;
    RTS_UI32 id = 0;
    RTS_UI16 channel = 0;
};

TEST_F(GatewayChannels, AnOpenIsCheckedThenAnsweredWithItsReference) {
    Bytes unterminated = GwOpenContent(kNode, 1000, u"abcdefghijklmnopqrstu");  // 21 characters
    Bytes tooLong = GwOpenContent(std::vector<RTS_UI16>(15, 1), 1000);
    Bytes cut = GwOpenContent(kNode, 1000);
    cut.pop_back();
    for (const Bytes& bad : {unterminated, tooLong, cut}) {
        const auto r = Ask(client, GatewayRequest(3, GWCHMGRCMD_OPEN, 1, bad));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].result, ERR_GW_INVALID_REQUEST);
    }
    EXPECT_TRUE(Logged("Gateway/channel manager: Received invalid open channel package from <address>10.1.2.3</address>"));
    EXPECT_TRUE(ChannelClient().opens.empty());

    // Twenty characters and the NUL; a relative address with a negative parent offset.
    Feed(client, GatewayRequest(3, GWCHMGRCMD_OPEN, 2, GwOpenContent(kNode, 5000, u"abcdefghijklmnopqrst", 1, -2)));
    CommCycle();
    ASSERT_EQ(ChannelClient().opens.size(), 1u);
    const FakeOpen& open = ChannelClient().opens.begin()->second;
    EXPECT_EQ(open.addressType, 1u);
    EXPECT_EQ(open.parentOffset, -2);
    EXPECT_EQ(open.bufferSize, 5000u);
    ASSERT_EQ(open.address.size(), kNode.size());
    // The words reach the channel client as they lay on the stream.
    EXPECT_EQ(open.address[0], 0x000A);
    EXPECT_EQ(open.address[2], 0x0302);
    EXPECT_TRUE(Replies(client).empty());
    const RTS_UI16 handle = ChannelClient().Complete(ChannelClient().LastOpen(), ERR_OK, 4000, 1);
    CommCycle();
    const auto r = Replies(client);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].requestId, 2u);
    EXPECT_EQ(r[0].result, 0);
    ASSERT_EQ(r[0].data.size(), 12u);
    EXPECT_NE(U32At(r[0].data, 0), 0u);
    EXPECT_EQ(U32At(r[0].data, 4), 4000u);
    EXPECT_EQ(r[0].data[8], 1);
    EXPECT_EQ(Bytes(r[0].data.begin() + 9, r[0].data.end()), Bytes(3, 0));
    EXPECT_NE(ChannelClient().channels[handle].itf, nullptr);
}

TEST_F(GatewayChannels, AnOpenTheNodeNeverAnswersEndsWithTheChannelClientsResult) {
    Feed(client, GatewayRequest(3, GWCHMGRCMD_OPEN, 7, GwOpenContent(kNode, 1000)));
    Run(3000);
    EXPECT_TRUE(Replies(client).empty());
    ChannelClient().Complete(ChannelClient().LastOpen(), ERR_NETCLIENT_TIMEOUT);
    CommCycle();
    const auto r = Replies(client);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ERR_NETCLIENT_TIMEOUT);
    EXPECT_TRUE(r[0].data.empty());
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_SEND, 8, GwSendContent(0, Bytes{1}))).at(0).result,
              ERR_NETCLIENT_NO_CHANNEL);
    // An open the channel client refuses at once is answered with its result.
    ChannelClient().openAnswer = ERR_PARAMETER;
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_OPEN, 9, GwOpenContent({}, 1000))).at(0).result, ERR_PARAMETER);
}

TEST_F(GatewayChannels, MessagesOfAChannelGoOneAtATimeAndEachGetsItsReply) {
    const RTS_UI32 ref = Open(1000);
    const RTS_UI32 first = Send(ref, Bytes{1, 2, 3});
    const RTS_UI32 second = Send(ref, Bytes{4, 5});
    FakeChannel& ch = ChannelClient().channels[channel];
    ASSERT_EQ(ch.sent.size(), 1u);
    ChannelClient().Reply(channel, Bytes{0xA1});
    ASSERT_EQ(ch.sent.size(), 2u);
    EXPECT_EQ(ch.sent[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(ch.sent[1], (Bytes{4, 5}));
    ChannelClient().Reply(channel, Bytes(1000, 0xA2));
    const auto r = Finals(client);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].requestId, first);
    EXPECT_EQ(r[0].data, Bytes{0xA1});
    EXPECT_EQ(r[1].requestId, second);
    EXPECT_EQ(r[1].data, Bytes(1000, 0xA2));

    // Too large for the channel: refused, nothing sent. A content that does not match its
    // message size is malformed; eight bytes with no message pass the check.
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_SEND, 20, GwSendContent(ref, Bytes(1001, 0)))).at(0).result,
              ERR_NETCLIENT_TOO_LARGE);
    Bytes nine = GwSendContent(ref, {});
    nine.push_back(0);
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_SEND, 21, nine)).at(0).result, ERR_GW_INVALID_REQUEST);
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_SEND, 22, Bytes{1, 0, 0})).at(0).result, ERR_GW_INVALID_REQUEST);
    EXPECT_TRUE(Logged("Gateway/channel manager: Received invalid send package from <address>10.1.2.3</address>"));
    EXPECT_EQ(ch.sent.size(), 2u);
    Send(ref, {});
    EXPECT_EQ(ch.sent.size(), 3u);
    // A channel that refuses a message answers it with its result, and the next goes on.
    ChannelClient().sendAnswer = ERR_NETCLIENT_BUSY;
    ChannelClient().Reply(channel, Bytes{1});
    const RTS_UI32 refused = Send(ref, Bytes{9});
    const auto last = Finals(client);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].requestId, refused);
    EXPECT_EQ(last[1].result, ERR_NETCLIENT_BUSY);
}

TEST_F(GatewayChannels, ACloseWaitsForTheMessageOnTheWire) {
    const RTS_UI32 ref = Open(1000);
    const RTS_UI32 send = Send(ref, Bytes{1});
    const RTS_UI32 close = Close(ref);
    EXPECT_TRUE(Finals(client).empty());
    // After the close is queued the reference takes nothing more.
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_SEND, 50, GwSendContent(ref, Bytes{2}))).at(0).result,
              ERR_NETCLIENT_NO_CHANNEL);
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_CLOSE, 51, GwU32(ref))).at(0).result, ERR_NETCLIENT_NO_CHANNEL);
    ChannelClient().Reply(channel, Bytes{7});
    const auto r = Finals(client);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].requestId, send);
    EXPECT_EQ(r[1].requestId, close);
    EXPECT_EQ(r[1].result, 0);
    EXPECT_EQ(ChannelClient().closes, std::vector<RTS_UI16>{channel});
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_SEND, 52, GwSendContent(ref, Bytes{2}))).at(0).result,
              ERR_NETCLIENT_NO_CHANNEL);
    // An idle channel closes at once; a reference of another client is not found.
    const RTS_UI32 other = Connect();
    Authenticate(other);
    const RTS_UI32 idle = Open(1000);
    EXPECT_EQ(Ask(other, GatewayRequest(3, GWCHMGRCMD_CLOSE, 1, GwU32(idle))).at(0).result, ERR_NETCLIENT_NO_CHANNEL);
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_CLOSE, 53, GwU32(idle))).at(0).result, 0);
    EXPECT_EQ(ChannelClient().closes.size(), 2u);
}

TEST_F(GatewayChannels, WhileAMessageTravelsItsStatusIsReportedTwiceASecond) {
    const RTS_UI32 ref = Open(100000);
    FakeChannel& ch = ChannelClient().channels[channel];
    ch.done = 0x1234;
    ch.total = 0x5678;
    ch.status = 2;
    ch.shift = 3;
    const RTS_UI32 send = Send(ref, Bytes(5000, 1));
    std::vector<GatewayReply> status;
    for (int i = 0; i < 200; ++i) {
        pal::fakeclock::AdvanceMs(10);
        CommCycle();
        for (const GatewayReply& r : Replies(client)) status.push_back(r);
    }
    ASSERT_GE(status.size(), 3u);
    ASSERT_LE(status.size(), 5u);
    for (const GatewayReply& r : status) {
        EXPECT_EQ(r.requestId, send);
        EXPECT_EQ(r.kind, GWREPLY_CHANNEL_STATUS);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.data, (Bytes{0x34, 0x12, 0, 0, 0x78, 0x56, 0, 0, 2, 0, 3, 0}));
    }
    ChannelClient().Reply(channel, Bytes{1});
    Run(2000);
    const auto after = Replies(client);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].kind, GWREPLY_FINAL);
}

TEST_F(GatewayChannels, AChannelErrorAnswersEveryWaitingRequestAndForgetsTheChannel) {
    const RTS_UI32 ref = Open(1000);
    const RTS_UI32 wire = Send(ref, Bytes{1});
    const RTS_UI32 queued = Send(ref, Bytes{2});
    const RTS_UI32 close = Close(ref);
    ChannelClient().Error(channel, ERR_NETCLIENT_TIMEOUT);
    const auto r = Finals(client);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].requestId, wire);
    EXPECT_EQ(r[1].requestId, queued);
    EXPECT_EQ(r[2].requestId, close);
    for (const GatewayReply& reply : r) EXPECT_EQ(reply.result, ERR_NETCLIENT_TIMEOUT);
    EXPECT_EQ(ChannelClient().closes, std::vector<RTS_UI16>{channel});
    EXPECT_EQ(Ask(client, GatewayRequest(3, GWCHMGRCMD_SEND, 90, GwSendContent(ref, Bytes{2}))).at(0).result,
              ERR_NETCLIENT_NO_CHANNEL);
}

TEST_F(GatewayChannels, AClientThatGoesAwayTakesItsChannelsAndOpensWithIt) {
    const RTS_UI32 ref = Open(1000);
    Send(ref, Bytes(300, 0x33));
    // Two more wait behind it; they go with their client, as nothing else would.
    Send(ref, Bytes(10, 0x44));
    Send(ref, Bytes(10, 0x55));
    const RTS_UI16 open = channel;
    // An open still waiting for its node.
    Feed(client, GatewayRequest(3, GWCHMGRCMD_OPEN, 70, GwOpenContent(kNode, 1000)));
    CommCycle();
    const RTS_UI32 pending = ChannelClient().LastOpen();
    EXPECT_EQ(GWClientDisconnect(driverId, client), ERR_OK);
    EXPECT_EQ(ChannelClient().closes, std::vector<RTS_UI16>{open});
    // The channel engine may still read the message that was on the wire for a moment.
    FakeChannel& ch = ChannelClient().channels[open];
    EXPECT_EQ(Bytes(ch.wire, ch.wire + ch.wireSize), Bytes(300, 0x33));
    Run(2100);
    // The abandoned open is asked until it ends; the channel it opened is closed again.
    const int polls = ChannelClient().opens[pending].polls;
    EXPECT_GT(polls, 100);
    const RTS_UI16 late = ChannelClient().Complete(pending, ERR_OK);
    Run(20);
    EXPECT_TRUE(ChannelClient().opens[pending].ended);
    EXPECT_EQ(ChannelClient().closes.back(), late);
    EXPECT_FALSE(Logged("VirtualChannelRef was lost"));
    // A client may leave with requests waiting as often as it likes: that is no error of the
    // gateway's bookkeeping.
    EXPECT_FALSE(Logged("Dequeued request id not in list")) << Log();
}

TEST_F(GatewayChannels, AnOpenWhoseClientLeavesWhileItStartsIsStillPolledToItsEnd) {
    // The client goes while the open is on its way into the channel client.
    ChannelClient().duringOpen = [this] { GWClientDisconnect(driverId, client); };
    Feed(client, GatewayRequest(3, GWCHMGRCMD_OPEN, 80, GwOpenContent(kNode, 1000)));
    CommCycle();
    ChannelClient().duringOpen = nullptr;
    EXPECT_EQ(gw::g.clients.count(), 0u);
    const RTS_UI32 hOpen = ChannelClient().LastOpen();
    const RTS_UI16 late = ChannelClient().Complete(hOpen, ERR_OK);
    Run(20);
    EXPECT_TRUE(ChannelClient().opens[hOpen].ended);
    EXPECT_EQ(ChannelClient().closes, std::vector<RTS_UI16>{late});
    EXPECT_FALSE(Logged("VirtualChannelRef was lost"));
}

}  // namespace
