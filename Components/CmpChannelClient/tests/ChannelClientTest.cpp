// The channel client: opens with their resends and replies, channels, handles, interfaces,
// closes from either side. Where the server's side matters, the test plays it on the cable.
#include "ChannelTestSupport.h"

#include "CmpChannelClientInternal.h"
#include "CmpChecksumItf.h"

namespace {

using namespace chtest;

struct OpenReplySpec {
    RTS_UI32 requestId = 0;
    RTS_UI16 result = CHOPEN_RESULT_OK;
    RTS_UI16 channelId = 0x0123;
    RTS_UI32 bufferSize = 1000;
    RTS_UI8 flags = 0;
    RTS_UI8 addressWords = 8;
    size_t length = 24;
    RTS_UI16 version = CHMETA_VERSION;
};

Bytes OpenReplyPackage(const OpenReplySpec& s) {
    Bytes body;
    for (const Bytes& part : {Le32(s.requestId), Le16(s.result), Le16(s.channelId), Le32(s.bufferSize)}) {
        body.insert(body.end(), part.begin(), part.end());
    }
    body.insert(body.end(), {s.flags, s.addressWords, 0, 0});
    body.resize(s.length - 8);
    return Meta(CHMETA_OPEN_REPLY, body, s.version);
}

class ChannelClient : public ChannelTest {
protected:
    // The open requests the station got, in order.
    std::vector<chpkg::OpenRequestPkg> RequestsTo(const Words& station) const {
        std::vector<chpkg::OpenRequestPkg> requests;
        for (const CableBlock& b : TrafficTo(station)) {
            if (IsMeta(b, CHMETA_OPEN_REQUEST)) {
                requests.push_back(chpkg::ReadOpenRequest(b.payload.data(), static_cast<RTS_UI32>(b.payload.size())));
            }
        }
        return requests;
    }
    std::vector<chpkg::ClosePkg> ClosesTo(const Words& station) const {
        std::vector<chpkg::ClosePkg> closes;
        for (const CableBlock& b : TrafficTo(station)) {
            if (IsMeta(b, CHMETA_CLOSE_REQUEST)) closes.push_back(chpkg::ReadClose(b.payload.data()));
        }
        return closes;
    }
    static RTS_RESULT Poll(RTS_UI32 hOpen, RTS_UI16* pHandle = nullptr, RTS_UI32* pSize = nullptr,
                           RTS_UI32* pFlag = nullptr) {
        RTS_UI16 handle = 0;
        RTS_UI32 size = 0, flag = 0;
        const RTS_RESULT result = NetClientOpenChannelResult(hOpen, &handle, &size, &flag);
        if (pHandle != nullptr) *pHandle = handle;
        if (pSize != nullptr) *pSize = size;
        if (pFlag != nullptr) *pFlag = flag;
        return result;
    }
};

TEST_F(ChannelClient, OpeningTakesNoTimeAndAnUnansweredOpenGivesUpAfterTwoResends) {
    EXPECT_EQ(NetClientOpenChannel(PeerAddress{}, 100, nullptr), ERR_NOT_INITIALIZED);
    Start();
    Bytes wire = {0x0A, 0x00, 0x00, 0x00, 0x00, 0x09};
    RTS_UI32 hOpen = 0;
    // Nothing leaves while the caller (often the comm cycle) is in the call: the first poll sends.
    ASSERT_EQ(NetClientOpenChannel(PeerAddress{ADDRTYPE_ABSOLUTE, 0, 3, reinterpret_cast<RTS_UI16*>(wire.data())}, 5000,
                                   &hOpen),
              ERR_PENDING);
    Pump();
    EXPECT_TRUE(RequestsTo(kOtherStation).empty());
    EXPECT_EQ(Poll(hOpen), ERR_PENDING);
    Pump();
    ASSERT_EQ(RequestsTo(kOtherStation).size(), 1u);
    const chpkg::OpenRequestPkg first = RequestsTo(kOtherStation)[0];
    EXPECT_EQ(first.head.usVersion, CHMETA_VERSION);
    EXPECT_EQ(first.ulRequestId, hOpen);
    EXPECT_EQ(first.ulBufferSize, 5000u);
    EXPECT_EQ(first.byAddressWords, 3 + 3 + 2);

    // Polls answer 10 until 9 s after the request; at 3 s and 6 s the request goes again.
    std::vector<size_t> sent;
    RTS_RESULT result = ERR_PENDING;
    RTS_UI32 elapsed = 0;
    while (result == ERR_PENDING && elapsed < 20000) {
        Run(100, 100);
        elapsed += 100;
        result = Poll(hOpen);
        Pump();
        sent.push_back(RequestsTo(kOtherStation).size());
    }
    EXPECT_EQ(result, ERR_NETCLIENT_TIMEOUT);
    EXPECT_EQ(elapsed, 9000u);
    EXPECT_EQ(sent[28], 1u);
    EXPECT_EQ(sent[29], 2u);  // at 3000
    EXPECT_EQ(sent[59], 3u);  // at 6000
    for (const chpkg::OpenRequestPkg& r : RequestsTo(kOtherStation)) EXPECT_EQ(r.ulRequestId, hOpen);
    // The handle ended with its outcome.
    EXPECT_EQ(Poll(hOpen), ERR_PARAMETER);
}

TEST_F(ChannelClient, OnlyTheAskedPeerMayAnswerAnOpen) {
    Start();
    const RTS_UI32 hOpen = OpenTo(kOtherStation, 1000);
    ASSERT_EQ(RequestsTo(kOtherStation).size(), 1u);
    OpenReplySpec reply;
    reply.requestId = hOpen;
    // The right request id from anyone else: another station, a station with the same length but
    // other words, a longer address that begins with the same words.
    Inject(kClientStation, OpenReplyPackage(reply));
    Inject(Words{0x0A00, 0x0000, 0x0019}, OpenReplyPackage(reply));
    Inject(Words{0x0A00, 0x0000, 0x0009, 0x0001}, OpenReplyPackage(reply));
    // Lengths other than 24 and more, or 20 with the older version, are no open reply.
    for (size_t length : {21u, 22u, 23u}) {
        OpenReplySpec cut = reply;
        cut.length = length;
        Inject(kOtherStation, OpenReplyPackage(cut));
    }
    OpenReplySpec twenty = reply;
    twenty.length = 20;
    Inject(kOtherStation, OpenReplyPackage(twenty));
    Pump();
    EXPECT_EQ(Poll(hOpen), ERR_PENDING);

    // The older server's 20 bytes of version 0x0100: taken, bytes 20-23 as zero.
    twenty.version = CHMETA_VERSION_OLD;
    twenty.flags = 1;  // not there: reads as 0
    Inject(kOtherStation, OpenReplyPackage(twenty));
    RTS_UI16 handle = 0;
    RTS_UI32 size = 0, flag = 7;
    EXPECT_EQ(Poll(hOpen, &handle, &size, &flag), ERR_OK);
    EXPECT_NE(handle, 0);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(flag, 0u);
    ChannelBuffer* ch = ClientChannel(handle);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->usChannelId, 0x0123);
    // No address words in the reply: the router's size toward the server.
    EXPECT_EQ(ch->usBlockSize, 512 - 20);
    // A second answer to the same request finds the channel there and changes nothing.
    Inject(kOtherStation, OpenReplyPackage(reply));
    EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
    EXPECT_EQ(ClientChannel(handle), nullptr);
}

TEST_F(ChannelClient, RepliesThatOpenNothingUsableEndTheOpen) {
    Start();
    struct Case {
        const char* name;
        OpenReplySpec reply;
        RTS_RESULT outcome;
        bool closesTheChannel;
    };
    OpenReplySpec noChannel;
    noChannel.result = CHOPEN_RESULT_NO_CHANNEL;
    noChannel.channelId = CHANNEL_ID_NONE;
    OpenReplySpec refused;
    refused.result = CHOPEN_RESULT_REFUSED;
    OpenReplySpec strange;
    strange.result = 9;
    OpenReplySpec larger;
    larger.bufferSize = 1001;  // more than asked for
    OpenReplySpec flagged;
    flagged.flags = 1;
    const Case cases[] = {
        {"no channel", noChannel, ERR_NETSERVER_NO_CHANNEL, false},
        {"refused", refused, ERR_NETSERVER_REFUSED, false},
        {"unknown result", strange, ERR_FAILED, false},
        {"more than asked", larger, ERR_NETCLIENT_BUFFER_MISMATCH, true},
        {"opened", flagged, ERR_OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearTraffic();
        const RTS_UI32 hOpen = OpenTo(kOtherStation, 1000);
        OpenReplySpec reply = c.reply;
        reply.requestId = hOpen;
        Inject(kOtherStation, OpenReplyPackage(reply));
        Pump();
        RTS_UI16 handle = 0;
        RTS_UI32 flag = 0;
        EXPECT_EQ(Poll(hOpen, &handle, nullptr, &flag), c.outcome);
        const std::vector<chpkg::ClosePkg> closes = ClosesTo(kOtherStation);
        if (c.closesTheChannel) {
            ASSERT_EQ(closes.size(), 1u);
            EXPECT_EQ(closes[0].usChannelId, reply.channelId);
            EXPECT_EQ(closes[0].usReason, CHCLOSE_REASON_UNUSABLE);
        } else {
            EXPECT_TRUE(closes.empty());
        }
        if (c.outcome == ERR_OK) {
            EXPECT_EQ(flag, 1u);
            EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
        }
    }
    // The logger keeps 127 characters of the entry.
    EXPECT_TRUE(Logged("Reserved commbuffer is greater then requested (<request>1000</request>, <assigned>1001"));
}

TEST_F(ChannelClient, AServerThatReusesAHeldIdIsAskedAgain) {
    Start();
    const RTS_UI32 first = OpenTo(kOtherStation, 1000);
    OpenReplySpec reply;
    reply.requestId = first;
    Inject(kOtherStation, OpenReplyPackage(reply));
    RTS_UI16 held = 0;
    ASSERT_EQ(Poll(first, &held), ERR_OK);

    // The next open is answered with the id this client still holds.
    ClearTraffic();
    const RTS_UI32 second = OpenTo(kOtherStation, 1000);
    reply.requestId = second;
    Inject(kOtherStation, OpenReplyPackage(reply));
    Pump();
    EXPECT_EQ(Poll(second), ERR_PENDING);
    const std::vector<chpkg::ClosePkg> closes = ClosesTo(kOtherStation);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].usChannelId, reply.channelId);
    EXPECT_EQ(closes[0].usReason, CHCLOSE_REASON_UNUSABLE);
    const std::vector<chpkg::OpenRequestPkg> requests = RequestsTo(kOtherStation);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].ulRequestId, second);
    EXPECT_EQ(requests[1].ulBufferSize, 1000u);
    // The answer to the new request id opens the channel under the old open handle.
    reply.requestId = requests[1].ulRequestId;
    reply.channelId = 0x0456;
    Inject(kOtherStation, OpenReplyPackage(reply));
    RTS_UI16 handle = 0;
    EXPECT_EQ(Poll(second, &handle), ERR_OK);
    EXPECT_NE(handle, held);
    EXPECT_EQ(ClientChannel(handle)->usChannelId, 0x0456);
}

TEST_F(ChannelClient, ARequestWaitsForItsReplyBeforeTheNext) {
    Start();
    const RTS_UI16 handle = OpenClient();
    static const Bytes first = ServiceRequest(Pattern(50));
    ASSERT_EQ(NetClientSend(handle, first.data(), static_cast<RTS_UI32>(first.size())), ERR_OK);
    EXPECT_EQ(NetClientSend(handle, first.data(), static_cast<RTS_UI32>(first.size())), ERR_NETCLIENT_BUSY);
    Pump();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(ReplyContent(replies[0]), Pattern(50));
    EXPECT_EQ(NetClientSend(handle, first.data(), static_cast<RTS_UI32>(first.size())), ERR_OK);
    Pump();
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_EQ(NetClientSend(0x7777, first.data(), 10), ERR_FAILED);

    // Unregistering clears the interface whichever is passed: replies go nowhere (the engine
    // is told), and the discarding interface takes them silently.
    NetClientAppInterface other{};
    EXPECT_EQ(NetClientUnregisterAppInterface(handle, &other), ERR_OK);
    ASSERT_EQ(NetClientSend(handle, first.data(), static_cast<RTS_UI32>(first.size())), ERR_OK);
    Pump();
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_EQ(NetClientRegisterAppInterface(handle, NETCLIENT_ITF_DISCARD), ERR_OK);
    ASSERT_EQ(NetClientSend(handle, first.data(), static_cast<RTS_UI32>(first.size())), ERR_OK);
    Pump();
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_EQ(NetClientRegisterAppInterface(handle, nullptr), ERR_PARAMETER);
    EXPECT_EQ(NetClientRegisterAppInterface(0x7777, TestInterface()), ERR_PARAMETER);
    EXPECT_EQ(NetClientUnregisterAppInterface(handle, nullptr), ERR_PARAMETER);
}

TEST_F(ChannelClient, ACloseFromTheServerIsReportedOnceAndTheUserClosesTheRest) {
    Start();
    const RTS_UI16 handle = OpenClient();
    const RTS_UI16 id = ClientChannel(handle)->usChannelId;
    NetServerChannelError(ServerChannelById(id), 0x1AB);
    Pump();
    EXPECT_EQ(clientErrors, std::vector<RTS_RESULT>{0x1AB});
    // The client tells the server as well; the server has let the channel go already.
    const std::vector<chpkg::ClosePkg> closes = ClosesTo(kServerStation);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].usReason, 0x1AB);
    EXPECT_EQ(closedEvents.size(), 1u);
    // Closing, not gone: sends and status fail until the user closes.
    static const RTS_UI8 byte = 1;
    EXPECT_EQ(NetClientSend(handle, &byte, 1), ERR_FAILED);
    RTS_UI16 status = 0;
    RTS_UI8 shift = 0;
    RTS_I32 done = 0, total = 0;
    EXPECT_EQ(NetClientGetStatus(handle, &status, &shift, &done, &total), ERR_FAILED);
    Run(40000, 100);
    EXPECT_EQ(clientErrors.size(), 1u);
    EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
    EXPECT_EQ(NetClientGetStatus(handle, &status, &shift, &done, &total), ERR_NETCLIENT_NO_CHANNEL);
    EXPECT_EQ(NetClientCloseChannel(handle), ERR_FAILED);
}

// A close from the server after its reply made the channel, before the user collected the
// open: the open failed after all, and the user gets no handle of a channel that is gone (its
// number is free for the next channel once the counter comes round to it).
TEST_F(ChannelClient, AChannelClosedBeforeItsOpenIsCollectedFailsTheOpen) {
    Start();
    const RTS_UI32 hOpen = OpenTo(kOtherStation, 1000);
    OpenReplySpec reply;
    reply.requestId = hOpen;
    Inject(kOtherStation, OpenReplyPackage(reply));
    Inject(kOtherStation, Close(CHMETA_CLOSE_FROM_SERVER, reply.channelId, 0x77));
    RTS_UI16 handle = 0;
    EXPECT_EQ(Poll(hOpen, &handle), ERR_FAILED);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(Poll(hOpen), ERR_PARAMETER) << "the open has ended";
}

TEST_F(ChannelClient, HandlesAreNeverZeroAndSkipThoseInUse) {
    Start();
    chcli::g.handleCounter = 0xFFFE;
    const RTS_UI16 a = OpenClient();
    EXPECT_EQ(a, 0xFFFF);
    chcli::g.handleCounter = 0xFFFE;
    const RTS_UI16 b = OpenClient();
    EXPECT_EQ(b, 1);  // 0xFFFF is taken, 0 never handed out
    const RTS_UI16 c = OpenClient();
    EXPECT_EQ(c, 2);
    EXPECT_EQ(NetClientCloseChannel(b), ERR_OK);
    chcli::g.handleCounter = 0;
    EXPECT_EQ(OpenClient(), 1);  // free again
}

TEST_F(ChannelClient, AReplyWithAWrongCrcClosesTheChannel) {
    Start();
    const RTS_UI32 hOpen = OpenTo(kOtherStation, 1000);
    OpenReplySpec reply;
    reply.requestId = hOpen;
    Inject(kOtherStation, OpenReplyPackage(reply));
    RTS_UI16 handle = 0;
    ASSERT_EQ(Poll(hOpen, &handle), ERR_OK);
    NetClientRegisterAppInterface(handle, TestInterface());
    static const Bytes request = ServiceRequest(Pattern(30));
    ASSERT_EQ(NetClientSend(handle, request.data(), static_cast<RTS_UI32>(request.size())), ERR_OK);
    Pump();
    // The station acknowledges with its reply's only block, whose CRC does not match.
    const Bytes content = {1, 2, 3, 4, 5};
    Bytes block = {CHPKG_BLOCK, PTF_FIRSTPACKAGE};
    const RTS_UI32 crc = CRC32Finish2(CRC32Update2(CRC32Init(), content.data(), 5)) ^ 0x10;
    for (const Bytes& part : {Le16(reply.channelId), Le32(1), Le32(1), Le32(5), Le32(crc)}) {
        block.insert(block.end(), part.begin(), part.end());
    }
    block.insert(block.end(), content.begin(), content.end());
    Inject(kOtherStation, block);
    Pump();
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(clientErrors, std::vector<RTS_RESULT>{ERR_NETCLIENT_CHECKSUM});
    const std::vector<chpkg::ClosePkg> closes = ClosesTo(kOtherStation);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].usReason, ERR_NETCLIENT_CHECKSUM);
}

TEST_F(ChannelClient, BadArgumentsAreRefused) {
    Start();
    Bytes wire(32, 0);
    auto* words = reinterpret_cast<RTS_UI16*>(wire.data());
    RTS_UI32 hOpen = 0;
    EXPECT_EQ(NetClientOpenChannel(PeerAddress{ADDRTYPE_ABSOLUTE, 0, 0, words}, 100, &hOpen), ERR_PARAMETER);
    EXPECT_EQ(NetClientOpenChannel(PeerAddress{ADDRTYPE_ABSOLUTE, 0, 16, words}, 100, &hOpen), ERR_PARAMETER);
    EXPECT_EQ(NetClientOpenChannel(PeerAddress{ADDRTYPE_ABSOLUTE, 0, 3, nullptr}, 100, &hOpen), ERR_PARAMETER);
    EXPECT_EQ(Poll(0x12345), ERR_PARAMETER);
    EXPECT_EQ(NetClientCloseChannel(9), ERR_FAILED);
    RTS_UI16 status = 0;
    RTS_UI8 shift = 0;
    RTS_I32 done = 0, total = 0;
    EXPECT_EQ(NetClientGetStatus(9, &status, &shift, &done, &total), ERR_NETCLIENT_NO_CHANNEL);
    // The engine's look-ups find only listed channels of the right peer.
    ChannelBuffer* ch = nullptr;
    EXPECT_EQ(NetClientGetChannel(PeerAddress{ADDRTYPE_ABSOLUTE, 0, 3, words}, 1, &ch), ERR_FAILED);
    EXPECT_EQ(ch, nullptr);
    Bytes stray(256, 0);
    EXPECT_EQ(NetClientReleaseChannel(reinterpret_cast<ChannelBuffer*>(stray.data())), ERR_OK);
    EXPECT_TRUE(Logged("FATAL ERROR: Channel to release does not exist")) << Log();
}

}  // namespace
