// The sending half of the engine across the cable: blocks, window, acknowledgements,
// keepalives, time-outs and the retransmission time-out.
#include "ChannelTestSupport.h"

#include "CmpChannelMgrInternal.h"
#include "CmpChecksumItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

using namespace chtest;

// Both ends cut blocks for 8 address words: 512 - 24 bytes of router header.
constexpr RTS_UI32 kBlockSize = 488;
constexpr RTS_UI32 kFirstData = kBlockSize - 20;
constexpr RTS_UI32 kNextData = kBlockSize - 12;

RTS_UI32 Crc(const Bytes& b) {
    return CRC32Finish2(CRC32Update2(CRC32Init(), b.data(), static_cast<RTS_UI32>(b.size())));
}

// First transmissions of the blocks the client sent, in order.
std::vector<CableBlock> ClientBlocks(const std::vector<CableBlock>& traffic) {
    std::vector<CableBlock> blocks;
    std::set<RTS_UI32> seen;
    for (const CableBlock& b : traffic) {
        if (IsBlock(b) && FromClient(b) && seen.insert(BlockNr(b)).second) blocks.push_back(b);
    }
    return blocks;
}

// An acknowledgement the server station sends to a client channel.
Bytes AckFromServer(RTS_UI16 channelId, RTS_UI32 ackNr) {
    Bytes b = {CHPKG_ACK, 0};
    const Bytes id = Le16(channelId);
    const Bytes nr = Le32(ackNr);
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), nr.begin(), nr.end());
    return b;
}

RTS_UI32 HighestBlock(const std::vector<CableBlock>& traffic) {
    RTS_UI32 highest = 0;
    for (const CableBlock& b : traffic) highest = std::max(highest, BlockNr(b));
    return highest;
}

using ChannelEngine = ChannelTest;

TEST_F(ChannelEngine, MessagesAreCutIntoBlocksOfTheNegotiatedSize) {
    Start();
    const RTS_UI16 handle = OpenClient();
    ASSERT_NE(handle, 0);
    ASSERT_EQ(ClientChannel(handle)->usBlockSize, kBlockSize);
    struct Case {
        RTS_UI32 size;
        std::vector<size_t> packages;
    };
    const Case cases[] = {
        {kFirstData, {kBlockSize}},                                  // fits the first block exactly
        {kFirstData + 1, {kBlockSize, 13}},                          // one byte more: a short last block
        {kFirstData + kNextData, {kBlockSize, kBlockSize}},          // an exact multiple ends full
        {kFirstData + kNextData + 1, {kBlockSize, kBlockSize, 13}},
    };
    RTS_UI32 nextBlock = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ClearTraffic();
        const Bytes request = ServiceRequest(Pattern(c.size - 20, c.size));
        ASSERT_TRUE(Exchange(handle, request).has_value());
        const std::vector<CableBlock> blocks = ClientBlocks(Traffic());
        std::vector<size_t> sizes;
        for (const CableBlock& b : blocks) sizes.push_back(b.payload.size());
        EXPECT_EQ(sizes, c.packages);
        ASSERT_FALSE(blocks.empty());
        // Block numbers run on across messages; the first block carries size and CRC.
        EXPECT_EQ(BlockNr(blocks[0]), nextBlock);
        EXPECT_EQ(blocks[0].payload[1], PTF_FROM_CLIENT | PTF_FIRSTPACKAGE);
        EXPECT_EQ(chpkg::Le32(blocks[0].payload.data() + 12), c.size);
        EXPECT_EQ(chpkg::Le32(blocks[0].payload.data() + 16), Crc(request));
        for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].payload[1], PTF_FROM_CLIENT);
        nextBlock += static_cast<RTS_UI32>(blocks.size());
    }
}

TEST_F(ChannelEngine, AOneByteMessageIsOneFirstBlockOf21Bytes) {
    Start();
    const RTS_UI16 handle = OpenClient();
    static const RTS_UI8 one = 0x5A;
    ASSERT_EQ(NetClientSend(handle, &one, 1), ERR_OK);
    Pump();
    const std::vector<CableBlock> blocks = ClientBlocks(Traffic());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].payload.size(), 21u);
    EXPECT_EQ(blocks[0].payload[20], 0x5A);
    // No service request fits in one byte: the server closes the channel with 394.
    ASSERT_EQ(clientErrors.size(), 1u);
    EXPECT_EQ(clientErrors[0], ERR_NETSERVER_REQUEST_FAILED);
    EXPECT_EQ(NetClientSend(handle, &one, 1), ERR_FAILED);
    EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
}

TEST_F(ChannelEngine, TheWindowStartsAtTwoAndGrowsWithTheSeventhNewBlock) {
    Start();
    const RTS_UI16 handle = OpenClient();
    ChannelBuffer* ch = ClientChannel(handle);
    const RTS_UI16 id = ch->usChannelId;
    // The server never sees anything: the test acknowledges block by block itself.
    drop = [](const CableBlock&) { return true; };
    const Bytes message = Pattern(kFirstData + 30 * kNextData);
    ASSERT_EQ(NetClientSend(handle, message.data(), static_cast<RTS_UI32>(message.size())), ERR_OK);
    Pump();
    EXPECT_EQ(HighestBlock(Traffic()), 2u);
    const RTS_UI32 expected[] = {3, 4, 5, 6, 8, 9};  // after acknowledging 1..6
    for (RTS_UI32 ack = 1; ack <= 6; ++ack) {
        Inject(kServerStation, AckFromServer(id, ack));
        Pump();
        EXPECT_EQ(HighestBlock(Traffic()), expected[ack - 1]) << "after ack " << ack;
    }
    EXPECT_EQ(ch->usWindow, 3);
    // A stale or future acknowledgement changes nothing.
    Inject(kServerStation, AckFromServer(id, 2));
    Inject(kServerStation, AckFromServer(id, 500));
    Pump();
    EXPECT_EQ(HighestBlock(Traffic()), 9u);
    EXPECT_EQ(ch->ulFirstUnacked, 7u);
}

// The adaptation itself, step by step on a bare header.
TEST(ChannelWindow, GrowsToFifteenHalvesOnRetransmissionAndFreezes) {
    ChannelBufferHeader h{};
    h.usWindow = 2;
    for (int i = 0; i < 2000; ++i) chmgr::AdaptWindow(&h, false, 0);
    EXPECT_EQ(h.usWindow, CHANNEL_MAX_WINDOW);

    // A retransmission halves (rounding up) once the window's worth of blocks went since the
    // last change; before that it counts only.
    ChannelBufferHeader a{};
    a.usWindow = 9;
    a.usWindowCounter = 3;
    chmgr::AdaptWindow(&a, true, 0);
    EXPECT_EQ(a.usWindow, 9);
    a.usWindowCounter = 9;
    chmgr::AdaptWindow(&a, true, 0);
    EXPECT_EQ(a.usWindow, 5);
    EXPECT_EQ(a.usPrevWindow, 9);

    // Halved from 4 before (S 1, P = R = 4): halved again, then failing at 2 pins it at 4.
    ChannelBufferHeader f{};
    f.usWindow = 4;
    f.usWindowCounter = 4;
    f.usPrevWindow = 4;
    f.usRefWindow = 4;
    f.usWindowState = 1;
    chmgr::AdaptWindow(&f, true, 1000);
    EXPECT_EQ(f.usWindow, 2);
    EXPECT_EQ(f.usWindowState, 2);
    chmgr::AdaptWindow(&f, false, 1000);
    chmgr::AdaptWindow(&f, true, 1000);
    EXPECT_EQ(f.usWindowState, CHANNEL_WINDOW_FROZEN);
    EXPECT_EQ(f.usWindow, 4);
    for (int i = 0; i < 100; ++i) chmgr::AdaptWindow(&f, false, 1000 + 60000);
    EXPECT_EQ(f.usWindow, 4);
    // After the freeze time the window grows again.
    for (int i = 0; i < 100; ++i) chmgr::AdaptWindow(&f, false, 1000 + 60001);
    EXPECT_GT(f.usWindow, 4);
}

TEST_F(ChannelEngine, AcknowledgementsGoAtOnceForTwoBlocksElseAfter200Ms) {
    Start();
    handling = Handling::Pending;  // no reply block carries an acknowledgement
    const RTS_UI16 handle = OpenClient();
    auto serverAcks = [this] {
        std::vector<RTS_UI32> acks;
        for (const CableBlock& b : TrafficTo(kClientStation)) {
            if (IsAck(b)) acks.push_back(AckNr(b));
        }
        return acks;
    };
    // One block: the acknowledgement waits 200 ms.
    static const Bytes one = ServiceRequest(Pattern(100));
    ASSERT_EQ(NetClientSend(handle, one.data(), static_cast<RTS_UI32>(one.size())), ERR_OK);
    Pump();
    EXPECT_TRUE(serverAcks().empty());
    Run(190);
    EXPECT_TRUE(serverAcks().empty());
    Run(20);
    EXPECT_EQ(serverAcks(), std::vector<RTS_UI32>{1});

    // Two blocks in order: acknowledged at once.
    Stop();
    ClearTraffic();
    Start();
    handling = Handling::Pending;
    const RTS_UI16 second = OpenClient();
    static const Bytes two = ServiceRequest(Pattern(kFirstData + 100));
    ASSERT_EQ(NetClientSend(second, two.data(), static_cast<RTS_UI32>(two.size())), ERR_OK);
    Pump();
    EXPECT_EQ(serverAcks(), std::vector<RTS_UI32>{2});

    // A reply block going back carries the acknowledgement: no package of its own.
    Stop();
    ClearTraffic();
    Start();
    handling = Handling::Echo;
    const RTS_UI16 third = OpenClient();
    ASSERT_TRUE(Exchange(third, one).has_value());
    Run(500);
    EXPECT_TRUE(serverAcks().empty());
    std::vector<CableBlock> toClient;
    for (const CableBlock& b : TrafficTo(kClientStation)) {
        if (IsBlock(b)) toClient.push_back(b);
    }
    ASSERT_FALSE(toClient.empty());
    EXPECT_EQ(AckNr(toClient[0]), 1u);
}

TEST_F(ChannelEngine, IdleChannelsSendKeepalivesAndLiveOnThem) {
    Start();
    const RTS_UI16 handle = OpenClient();
    ASSERT_NE(handle, 0);
    ClearTraffic();
    Run(10000);
    size_t fromClient = 0, fromServer = 0;
    for (const CableBlock& b : Traffic()) {
        if (!IsKeepalive(b)) continue;
        (FromClient(b) ? fromClient : fromServer) += 1;
    }
    // About one a second each way.
    EXPECT_GE(fromClient, 9u);
    EXPECT_LE(fromClient, 11u);
    EXPECT_GE(fromServer, 9u);
    EXPECT_LE(fromServer, 11u);
    // Thirty seconds more: the keepalives keep both ends open.
    Run(30000, 50);
    EXPECT_TRUE(closedEvents.empty());
    EXPECT_TRUE(clientErrors.empty());
    EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);
}

TEST_F(ChannelEngine, SilentChannelsCloseAfterTheChannelTimeout) {
    Start();
    const RTS_UI16 handle = OpenClient();
    const RTS_UI16 id = ClientChannel(handle)->usChannelId;
    // Nothing gets through any more, either way.
    drop = [](const CableBlock&) { return true; };
    Run(29990, 10);
    EXPECT_TRUE(closedEvents.empty());
    EXPECT_TRUE(clientErrors.empty());
    Run(30, 10);
    ASSERT_EQ(closedEvents.size(), 1u);
    EXPECT_EQ(closedEvents[0].channel, 0xFFFF0000u | id);
    EXPECT_EQ(closedEvents[0].reason, ERR_NETSERVER_TIMEOUT);
    ASSERT_EQ(clientErrors.size(), 1u);
    EXPECT_EQ(clientErrors[0], ERR_NETCLIENT_TIMEOUT);
    EXPECT_TRUE(Logged("Channel timeout (")) << Log();
    EXPECT_TRUE(Logged("Closing connection to <address>0a00:0000:0003</address>")) << Log();
    EXPECT_TRUE(Logged("closed by the device: its peer sent nothing for longer than the channel time-out")) << Log();
    // Both ends announce their close to the other.
    bool serverClose = false, clientClose = false;
    for (const CableBlock& b : Traffic()) {
        serverClose = serverClose || IsMeta(b, CHMETA_CLOSE_FROM_SERVER);
        clientClose = clientClose || IsMeta(b, CHMETA_CLOSE_REQUEST);
    }
    EXPECT_TRUE(serverClose);
    EXPECT_TRUE(clientClose);
}

// The receive thread stores a receive time read after the comm cycle read its clock: that is
// a silence of no time at all, not one of 49 days on the wrapping clock.
TEST_F(ChannelEngine, AReceiveTimeAheadOfTheCheckCountsAsJustNow) {
    Start();
    const RTS_UI16 handle = OpenClient();
    ASSERT_NE(handle, 0);
    ChannelBuffer* client = ClientChannel(handle);
    ChannelBuffer* server = ServerChannelById(client->usChannelId);
    ASSERT_NE(server, nullptr);
    drop = [](const CableBlock&) { return true; };
    for (RTS_UI32 ahead : {1u, 3u, 1000u}) {
        SCOPED_TRACE(ahead);
        server->ulLastRxTime = SysTimeGetMs() + ahead;
        client->ulLastRxTime = SysTimeGetMs() + ahead;
        CommCycle();
        EXPECT_TRUE(closedEvents.empty());
        EXPECT_TRUE(clientErrors.empty());
        EXPECT_FALSE(Logged("Channel timeout (")) << Log();
    }
    // Real silence still ends both ends, counted from the time stored.
    Run(30000 + 1000 + 20, 10);
    ASSERT_EQ(closedEvents.size(), 1u);
    EXPECT_EQ(closedEvents[0].reason, ERR_NETSERVER_TIMEOUT);
    EXPECT_EQ(clientErrors, std::vector<RTS_RESULT>{ERR_NETCLIENT_TIMEOUT});
}

// A block driver tells of a station that is gone for good (its connection closed): the channels
// whose peer is that station or lies behind it close at once, as timed out; others live on.
TEST_F(ChannelEngine, ChannelsBehindAStationThatIsGoneCloseAtOnce) {
    Start();
    const RTS_UI16 handle = OpenClient();
    ASSERT_NE(handle, 0);
    const RTS_UI16 id = ClientChannel(handle)->usChannelId;
    auto gone = [](const Words& words, RTS_UI8 type = ADDRTYPE_ABSOLUTE) {
        RTS_UI16 wire[MAX_NODEADDR_LEN] = {};
        for (size_t i = 0; i < words.size(); ++i) {
            const RTS_UI8 bytes[2] = {static_cast<RTS_UI8>(words[i] >> 8), static_cast<RTS_UI8>(words[i])};
            memcpy(&wire[i], bytes, 2);
        }
        return NetworkPeerUnreachable(PeerAddress{type, 0, static_cast<RTS_UI32>(words.size()), wire});
    };
    // Another station, or a longer address than the channel's peer: nothing closes.
    EXPECT_EQ(gone(kOtherStation), ERR_OK);
    EXPECT_EQ(gone({0x0A00, 0x0000, 0x0003, 0x0001}), ERR_OK);
    EXPECT_EQ(gone({}), ERR_PARAMETER);
    EXPECT_EQ(gone({0x0A00}, ADDRTYPE_RELATIVE), ERR_PARAMETER);
    Run(100);
    EXPECT_TRUE(closedEvents.empty());
    EXPECT_TRUE(clientErrors.empty());

    // The server's end, whose peer is the client's station: closed during the call.
    EXPECT_EQ(gone(kClientStation), ERR_OK);
    ASSERT_EQ(closedEvents.size(), 1u);
    EXPECT_EQ(closedEvents[0].channel, 0xFFFF0000u | id);
    EXPECT_EQ(closedEvents[0].reason, ERR_NETSERVER_TIMEOUT);
    EXPECT_EQ(ServerChannelById(id), nullptr);
    EXPECT_TRUE(Logged("Connection to <address>0a00:0000:0003</address> lost: closing channel")) << Log();
    EXPECT_TRUE(Logged("closed by the device: the connection to its peer ended")) << Log();
    EXPECT_FALSE(Logged("idle")) << Log();
    // The client end hears of it from the server's close, where the cable still carries it.
    Pump();
    EXPECT_EQ(clientErrors, std::vector<RTS_RESULT>{ERR_NETSERVER_TIMEOUT});
    EXPECT_EQ(NetClientCloseChannel(handle), ERR_OK);

    // Every channel behind the address closes, whatever lies further on: both ends here.
    const RTS_UI16 again = OpenClient();
    ASSERT_NE(again, 0);
    closedEvents.clear();
    clientErrors.clear();
    drop = [](const CableBlock&) { return true; };
    EXPECT_EQ(gone({0x0A00, 0x0000}), ERR_OK);
    EXPECT_EQ(closedEvents.size(), 1u);
    EXPECT_EQ(clientErrors, std::vector<RTS_RESULT>{ERR_NETCLIENT_TIMEOUT});
}

TEST_F(ChannelEngine, TheChannelTimeoutSettingIsCheckedAgainstItsLimits) {
    struct Case {
        const char* value;
        RTS_UI32 timeout;
        const char* entry;
    };
    const Case cases[] = {
        {"4999", 30000, "Invalid configuration of channel timeout. Using default of <timeout>30000</timeout> ms"},
        {"5000", 5000, "Setting custom channel timeout to <timeout>5000</timeout> ms"},
        {"600000", 600000, "Setting custom channel timeout to <timeout>600000</timeout> ms"},
        {"600001", 30000, "Invalid configuration of channel timeout. Using default of <timeout>30000</timeout> ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Start(std::string("[CmpChannelMgr]\nChannelTimeoutMs=") + c.value + "\n");
        EXPECT_EQ(chmgr::g.ulChannelTimeout, c.timeout);
        EXPECT_TRUE(Logged(c.entry)) << Log();
        Stop();
    }
    // Without the key: the default, and no entry about it.
    Start();
    EXPECT_EQ(chmgr::g.ulChannelTimeout, 30000u);
    EXPECT_FALSE(Logged("channel timeout"));
    Stop();
    // A custom value is what the channels live by.
    Start("[CmpChannelMgr]\nChannelTimeoutMs=5000\n");
    OpenClient();
    drop = [](const CableBlock&) { return true; };
    Run(4990);
    EXPECT_TRUE(closedEvents.empty());
    Run(30);
    EXPECT_EQ(closedEvents.size(), 1u);
}

TEST_F(ChannelEngine, LostBlocksAreRetransmittedAfterTheRto) {
    Start();
    const RTS_UI16 handle = OpenClient();
    ChannelBuffer* ch = ClientChannel(handle);
    // Without losses the first full block's round trip (0 ms here) lowers the RTO.
    const Bytes full = ServiceRequest(Pattern(kFirstData - 20));
    ASSERT_TRUE(Exchange(handle, full).has_value());
    EXPECT_EQ(ch->ulRto, 3u * ((4u * (2000u / 3u) + 0u) / 5u));

    // Lose the first send of the next request's block: it goes again once the RTO passed, and
    // its acknowledgement (of a retransmitted block) leaves RTT and RTO alone.
    const RTS_UI32 rto = ch->ulRto;
    const RTS_UI32 rtt = ch->ulRtt;
    bool lost = false;
    drop = [&lost](const CableBlock& b) {
        if (lost || !IsBlock(b) || !FromClient(b)) return false;
        lost = true;
        return true;
    };
    ClearTraffic();
    const size_t before = replies.size();
    static const Bytes second = ServiceRequest(Pattern(kFirstData - 20, 2));
    ASSERT_EQ(NetClientSend(handle, second.data(), static_cast<RTS_UI32>(second.size())), ERR_OK);
    Pump();
    Run(rto - 10);
    EXPECT_EQ(ClientBlocks(Traffic()).size(), 1u);
    EXPECT_EQ(replies.size(), before);
    Run(20);
    EXPECT_EQ(replies.size(), before + 1);
    EXPECT_EQ(ch->ulRto, rto);
    EXPECT_EQ(ch->ulRtt, rtt);
}

TEST_F(ChannelEngine, AConfiguredRetransmissionTimeoutStaysFixed) {
    Start("[CmpChannelMgr]\nRetransmissionTimeout=700\nWindowSize=4\n");
    const RTS_UI16 handle = OpenClient();
    ChannelBuffer* ch = ClientChannel(handle);
    EXPECT_EQ(ch->ulRto, 700u);
    EXPECT_EQ(ch->usWindow, 4);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Exchange(handle, ServiceRequest(Pattern(5 * kNextData, i))).has_value());
        Run(300);
    }
    EXPECT_EQ(ch->ulRto, 700u);
    EXPECT_EQ(ch->usWindow, 4);
    EXPECT_EQ(ch->ulRtt, 0u);  // never measured
}

// An RTO outside the range the engine keeps its own in is not taken: the channel starts with the
// default and adapts it, and the log says so once.
TEST_F(ChannelEngine, TheRetransmissionTimeoutSettingIsCheckedAgainstItsLimits) {
    struct Case {
        const char* value;
        RTS_UI32 rto;
        bool fixed;
    };
    const Case cases[] = {
        {"0", 2000, false}, {"-1", 2000, false}, {"399", 2000, false},
        {"400", 400, true}, {"4000", 4000, true}, {"4001", 2000, false},
    };
    const std::string invalid = "Invalid configuration of retransmission timeout. Using default of <rto>2000</rto> ms";
    auto count = [this](const std::string& text) {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Start(std::string("[CmpChannelMgr]\nRetransmissionTimeout=") + c.value + "\n");
        ChannelBuffer* first = ClientChannel(OpenClient());
        ChannelBuffer* second = ClientChannel(OpenClient());
        EXPECT_EQ(first->ulRto, c.rto);
        EXPECT_EQ(second->ulRto, c.rto);
        EXPECT_EQ(chmgr::g.bFixedRto, c.fixed);
        EXPECT_EQ(count(invalid), c.fixed ? 0u : 1u) << Log();
        Stop();
    }
}

TEST_F(ChannelEngine, ABusyDriverHoldsNewBlocksBackUntilItTakesThemAgain) {
    Start();
    const RTS_UI16 handle = OpenClient();
    driverAnswer = ERR_NO_BUFFER;
    const Bytes request = ServiceRequest(Pattern(3 * kNextData));
    const size_t before = replies.size();
    static Bytes kept;
    kept = request;
    ASSERT_EQ(NetClientSend(handle, kept.data(), static_cast<RTS_UI32>(kept.size())), ERR_OK);
    Run(100);
    EXPECT_EQ(ClientChannel(handle)->ulNextBlock, ClientChannel(handle)->ulFirstUnacked);
    driverAnswer = ERR_OK;
    ASSERT_TRUE(RunUntil([&] { return replies.size() > before; }));
    EXPECT_EQ(ReplyContent(replies.back()), Pattern(3 * kNextData));
}

TEST_F(ChannelEngine, StatusFollowsTheTurns) {
    Start();
    handling = Handling::Pending;
    const RTS_UI16 handle = OpenClient();
    RTS_UI16 status = 0;
    RTS_UI8 shift = 9;
    RTS_I32 done = -1, total = 0;
    ASSERT_EQ(NetClientGetStatus(handle, &status, &shift, &done, &total), ERR_OK);
    EXPECT_EQ(status, CHANNEL_STATUS_IDLE);
    EXPECT_EQ(total, -1);
    const RTS_UI16 id = ClientChannel(handle)->usChannelId;

    drop = [](const CableBlock&) { return true; };
    static const Bytes request = ServiceRequest(Pattern(3 * kNextData));
    ASSERT_EQ(NetClientSend(handle, request.data(), static_cast<RTS_UI32>(request.size())), ERR_OK);
    Pump();
    ASSERT_EQ(NetClientGetStatus(handle, &status, &shift, &done, &total), ERR_OK);
    EXPECT_EQ(status, CHANNEL_STATUS_SENDING);
    EXPECT_EQ(done, static_cast<RTS_I32>(kFirstData + kNextData));
    EXPECT_EQ(total, static_cast<RTS_I32>(request.size()));
    EXPECT_EQ(NetClientSend(handle, request.data(), 10), ERR_NETCLIENT_BUSY);

    drop = nullptr;
    Run(3000);
    // Sent completely, the handler keeps the request: the client waits, the server processes.
    ASSERT_EQ(NetClientGetStatus(handle, &status, &shift, &done, &total), ERR_OK);
    EXPECT_EQ(status, CHANNEL_STATUS_PROCESSING);
    EXPECT_EQ(NetClientSend(handle, request.data(), 10), ERR_NETCLIENT_BUSY);
    ASSERT_EQ(NetServerGetStatus(id, &status, &shift, &done, &total), ERR_OK);
    EXPECT_EQ(status, CHANNEL_STATUS_PROCESSING);

    // Messages above the channel's size are refused outright.
    Bytes huge(ClientChannel(handle)->ulComBufferSize + 1);
    DataUnit pending{}, reply{};
    ASSERT_EQ(NetServerGetRequest(id, &pending, &reply), ERR_OK);
    EXPECT_EQ(NetServerFinishRequest(id, DataUnit{huge.data(), static_cast<RTS_UI32>(huge.size())}),
              ERR_NETSERVER_TOO_LARGE);
    EXPECT_EQ(NetworkSendMessage(ServerChannelById(id), huge.data(), 0), ERR_PARAMETER);
}

}  // namespace
