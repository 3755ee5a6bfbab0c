// The receive path: the test plays a client station on the cable and hands the server's
// channel blocks in any order and shape it likes.
#include "ChannelTestSupport.h"

#include "CmpChecksumItf.h"

#include <functional>

namespace {

using namespace chtest;

RTS_UI32 Crc(const Bytes& b) {
    return CRC32Finish2(CRC32Update2(CRC32Init(), b.data(), static_cast<RTS_UI32>(b.size())));
}

// A block of a message: the first one carries size and CRC.
struct BlockSpec {
    RTS_UI32 nr;
    size_t offset;
    size_t length;
    bool first;
};

class ChannelReceive : public ChannelTest {
protected:
    // Opens a channel on the server from the test's own station; its id.
    RTS_UI16 OpenFrom(const Words& station, RTS_UI32 requestId = 77) {
        Inject(station, OpenRequest(requestId, 100000, 8));
        Pump();
        for (const CableBlock& b : TrafficTo(station)) {
            if (IsMeta(b, CHMETA_OPEN_REPLY) && chpkg::Le32(b.payload.data() + 8) == requestId) {
                EXPECT_EQ(chpkg::Le16(b.payload.data() + 12), CHOPEN_RESULT_OK);
                id_ = chpkg::Le16(b.payload.data() + 14);
            }
        }
        ChannelBuffer* ch = ServerChannelById(id_);
        EXPECT_NE(ch, nullptr);
        blockSize_ = ch != nullptr ? ch->usBlockSize : 0;
        return id_;
    }

    // The blocks a sender cuts the message into, numbered from firstNr.
    std::vector<BlockSpec> Cut(const Bytes& message, RTS_UI32 firstNr = 1) const {
        std::vector<BlockSpec> blocks;
        size_t at = 0;
        RTS_UI32 nr = firstNr;
        do {
            const size_t room = at == 0 ? blockSize_ - 20 : blockSize_ - 12;
            const size_t length = std::min(room, message.size() - at);
            blocks.push_back({nr++, at, length, at == 0});
            at += length;
        } while (at < message.size());
        return blocks;
    }

    Bytes Block(const Bytes& message, const BlockSpec& s, RTS_UI32 ack = 0, RTS_UI32 crc = 0,
                bool crcGiven = false) const {
        Bytes b = {CHPKG_BLOCK, static_cast<RTS_UI8>(PTF_FROM_CLIENT | (s.first ? PTF_FIRSTPACKAGE : 0))};
        for (const Bytes& part : {Le16(id_), Le32(s.nr), Le32(ack)}) b.insert(b.end(), part.begin(), part.end());
        if (s.first) {
            for (const Bytes& part : {Le32(static_cast<RTS_UI32>(message.size())), Le32(crcGiven ? crc : Crc(message))}) {
                b.insert(b.end(), part.begin(), part.end());
            }
        }
        b.insert(b.end(), message.begin() + static_cast<std::ptrdiff_t>(s.offset),
                 message.begin() + static_cast<std::ptrdiff_t>(s.offset + s.length));
        return b;
    }

    RTS_RESULT Send(const Bytes& message, const BlockSpec& s) {
        const RTS_RESULT result = Inject(kOtherStation, Block(message, s));
        Pump();
        return result;
    }

    // Acknowledgements the server sent to the station since the last look.
    std::vector<RTS_UI32> NewAcks() {
        std::vector<RTS_UI32> acks;
        const std::vector<CableBlock> to = TrafficTo(kOtherStation);
        for (size_t i = seen_; i < to.size(); ++i) {
            if (IsAck(to[i])) acks.push_back(AckNr(to[i]));
        }
        seen_ = to.size();
        return acks;
    }

    // The channel closed as for a wrong CRC: the event, the slot free again, the close to the
    // station.
    void ExpectClosedAsBroken(RTS_UI16 id) {
        ASSERT_EQ(closedEvents.size(), 1u);
        EXPECT_EQ(closedEvents[0].channel, 0xFFFF0000u | id);
        EXPECT_EQ(closedEvents[0].reason, ERR_NETSERVER_CHECKSUM);
        EXPECT_EQ(ServerChannelById(id), nullptr);
        const std::vector<CableBlock> to = TrafficTo(kOtherStation);
        ASSERT_FALSE(to.empty());
        ASSERT_TRUE(IsMeta(to.back(), CHMETA_CLOSE_FROM_SERVER));
        EXPECT_EQ(chpkg::Le16(to.back().payload.data() + 8), id);
        EXPECT_EQ(chpkg::Le16(to.back().payload.data() + 10), ERR_NETSERVER_CHECKSUM);
    }

    Bytes ReceivedRequest() {
        DataUnit request{}, reply{};
        if (NetServerGetRequest(id_, &request, &reply) != ERR_OK) return {};
        return Bytes(request.pData, request.pData + request.ulCount);
    }

    RTS_UI16 id_ = 0;
    RTS_UI32 blockSize_ = 0;
    size_t seen_ = 0;
};

TEST_F(ChannelReceive, EarlyBlocksAreKeptAndMergedWhenTheGapCloses) {
    Start();
    handling = Handling::Pending;
    OpenFrom(kOtherStation);
    const Bytes message = ServiceRequest(Pattern(468 + 3 * 476 + 100 - 20));
    const std::vector<BlockSpec> blocks = Cut(message);
    ASSERT_EQ(blocks.size(), 5u);
    NewAcks();
    EXPECT_EQ(Send(message, blocks[0]), ERR_OK);
    EXPECT_EQ(Send(message, blocks[2]), ERR_OK);
    EXPECT_EQ(Send(message, blocks[3]), ERR_OK);
    EXPECT_TRUE(NewAcks().empty());
    EXPECT_EQ(NetServerGetRequest(id_, nullptr, nullptr), ERR_PARAMETER);
    DataUnit request{}, reply{};
    EXPECT_EQ(NetServerGetRequest(id_, &request, &reply), ERR_FAILED);  // still arriving
    // Block 2 closes the gap: 2, 3 and 4 are in order now, acknowledged at once.
    EXPECT_EQ(Send(message, blocks[1]), ERR_OK);
    EXPECT_EQ(NewAcks(), std::vector<RTS_UI32>{4});
    EXPECT_EQ(Send(message, blocks[4]), ERR_OK);
    EXPECT_EQ(handledOn.size(), 1u);
    EXPECT_EQ(ReceivedRequest(), message);

    // The next message starts with a first block again, its numbers running on; its last block
    // may come first.
    DataUnit pending{};
    ASSERT_EQ(NetServerGetRequest(id_, &pending, &reply), ERR_OK);
    ASSERT_EQ(NetServerFinishRequest(id_, DataUnit{reply.pData, 20}), ERR_OK);
    Pump();
    const std::vector<CableBlock> toStation = TrafficTo(kOtherStation);
    const RTS_UI32 replyBlock = BlockNr(toStation.back());
    ASSERT_EQ(replyBlock, 1u);
    const Bytes second = ServiceRequest(Pattern(468 + 476 + 50 - 20, 2));
    std::vector<BlockSpec> next = Cut(second, 6);
    ASSERT_EQ(next.size(), 3u);
    // Its blocks acknowledge the reply, which gives the turn back.
    Inject(kOtherStation, Block(second, next[2], replyBlock));
    Inject(kOtherStation, Block(second, next[0], replyBlock));
    Inject(kOtherStation, Block(second, next[1], replyBlock));
    Pump();
    EXPECT_EQ(ReceivedRequest(), second);
    EXPECT_EQ(handledOn.size(), 2u);
}

TEST_F(ChannelReceive, DuplicatesAreAcknowledgedAgainAndBlocksInTheSendTurnDropped) {
    Start();
    handling = Handling::Pending;
    OpenFrom(kOtherStation);
    const Bytes message = ServiceRequest(Pattern(40));
    const std::vector<BlockSpec> blocks = Cut(message);
    NewAcks();
    Send(message, blocks[0]);
    Run(200);
    EXPECT_EQ(NewAcks(), std::vector<RTS_UI32>{1});
    Send(message, blocks[0]);
    EXPECT_EQ(NewAcks(), std::vector<RTS_UI32>{1});
    // The server holds the turn (the request waits for its reply): a new block is dropped.
    const Bytes other = ServiceRequest(Pattern(40, 3));
    Send(other, Cut(other, 2)[0]);
    EXPECT_TRUE(Logged("Received block <block>2</block> while in sendmode. Dropping package.")) << Log();
    EXPECT_EQ(ReceivedRequest(), message);
}

TEST_F(ChannelReceive, BlocksThatBreakTheRulesAreDropped) {
    Start();
    OpenFrom(kOtherStation);
    ChannelBuffer* ch = ServerChannelById(id_);
    const Bytes message = ServiceRequest(Pattern(2000));
    const Bytes tooLarge(ch->ulComBufferSize + 1, 0);
    Bytes shortFirst = Block(message, {1, 0, 0, true});
    shortFirst.resize(16);
    struct Case {
        const char* name;
        Bytes package;
        const char* entry;
    };
    const Case cases[] = {
        {"first block without its flag", Block(message, {1, 0, 476, false}),
         "Expected flag PTF_FIRSTPACKAGE not set for block nr <block>1</block>"},
        {"first block too short", shortFirst, "Invalid package size <size>16</size> for the first package"},
        {"message larger than the channel", Block(tooLarge, {1, 0, 468, true}), "exceeds communication buffer"},
        {"non-final block not full", Block(message, {1, 0, 100, true}), "Block <block>1</block> has wrong size <size>120</size>"},
        {"block beyond the window", Block(message, {ch->usSlots + 5u, 0, 476, false}),
         "Sender exceeded window of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Inject(kOtherStation, c.package), ERR_OK);
        EXPECT_TRUE(Logged(c.entry)) << Log();
        EXPECT_EQ(ch->ulLastInOrder, 0u);
        EXPECT_EQ(ch->ulBytesReceived, 0u);
    }
    EXPECT_TRUE(handledOn.empty());

    // Packages the handler refuses outright.
    EXPECT_EQ(Inject(kOtherStation, Bytes{CHPKG_BLOCK}), ERR_PACKET_INVALID);
    EXPECT_EQ(Inject(kOtherStation, Bytes{5, PTF_FROM_CLIENT, 0, 0}), ERR_FAILED);
    EXPECT_TRUE(Logged("L4Base-HandleL4Data: Unexpected package type <type>5</type>"));
    Bytes elevenBytes = Block(message, {1, 0, 0, false});
    elevenBytes.resize(11);
    EXPECT_EQ(Inject(kOtherStation, elevenBytes), ERR_FAILED);
    Bytes keepalive = {CHPKG_KEEPALIVE, PTF_FROM_CLIENT};
    const Bytes unknown = Le16(static_cast<RTS_UI16>(id_ + 1));
    keepalive.insert(keepalive.end(), unknown.begin(), unknown.end());
    EXPECT_EQ(Inject(kOtherStation, keepalive), ERR_FAILED);
    // The channel answers only its own peer.
    EXPECT_EQ(Inject(kClientStation, Block(message, Cut(message)[0])), ERR_FAILED);

    // A relative sender is refused before anything is looked at.
    RTS_UI16 words[1] = {0x0100};
    Bytes info = Meta(CHMETA_INFO_REQUEST, {});
    RTS_HANDLE router = RTS_INVALID_HANDLE;
    RouterGetInstanceByName(nullptr, &router);
    EXPECT_EQ(ChannelMgrHandleData(router, 0, RPROT_CHANNEL, 0, PeerAddress{ADDRTYPE_RELATIVE, -1, 1, words},
                                   PeerAddress{}, DataUnit{info.data(), static_cast<RTS_UI32>(info.size())}, 0),
              ERR_FAILED);
}

TEST_F(ChannelReceive, AWrongMessageCrcClosesTheChannel) {
    Start();
    handling = Handling::Pending;
    OpenFrom(kOtherStation);
    const Bytes message = ServiceRequest(Pattern(1000));
    const std::vector<BlockSpec> blocks = Cut(message);
    Inject(kOtherStation, Block(message, blocks[0], 0, Crc(message) ^ 1, true));
    for (size_t i = 1; i < blocks.size(); ++i) Inject(kOtherStation, Block(message, blocks[i]));
    Pump();
    EXPECT_TRUE(handledOn.empty());
    ExpectClosedAsBroken(id_);
    EXPECT_TRUE(Logged("closed by the device: a message failed its checksum")) << Log();
}

// A message that can never complete is refused as a whole: its early blocks do not fit the size
// its first block announces, or a first block comes out of order. Its blocks were acknowledged,
// so the sender will not send them again; the channel closes as for a wrong CRC instead of
// living on keepalives for ever, and its slot is free for the next open.
TEST_F(ChannelReceive, AMessageThatCannotCompleteClosesTheChannel) {
    Start();
    handling = Handling::Pending;
    const Bytes message = ServiceRequest(Pattern(1000));
    const Bytes empty;
    struct Case {
        const char* name;
        std::function<std::vector<Bytes>()> packages;
        const char* entry;
    };
    const Case cases[] = {
        {"block 2, then block 1 announcing a message of 0 bytes",
         [&] { return std::vector<Bytes>{Block(message, Cut(message)[1]), Block(empty, {1, 0, 0, true})}; },
         "Block <block>2</block> exceeds message size <size>0</size>"},
        {"an early block with the first-block flag",
         [&] { return std::vector<Bytes>{Block(message, {2, 0, blockSize_ - 20u, true})}; },
         "Unexpected flag PTF_FIRSTPACKAGE for block nr <block>2</block>"},
    };
    RTS_UI32 requestId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closedEvents.clear();
        const RTS_UI16 id = OpenFrom(kOtherStation, ++requestId);
        ASSERT_NE(ServerChannelById(id), nullptr);
        for (const Bytes& package : c.packages()) EXPECT_EQ(Inject(kOtherStation, package), ERR_OK);
        Pump();
        EXPECT_TRUE(Logged(c.entry)) << Log();
        ExpectClosedAsBroken(id);
    }
    EXPECT_TRUE(handledOn.empty());
    // The peer is told of a broken message; the log says what broke it. A second close of the
    // same cause from the same station is counted for the summary, not written again.
    EXPECT_TRUE(Logged("closed by the device: a block did not fit into its message")) << Log();
    EXPECT_FALSE(Logged("checksum")) << Log();
}

// The same across the cable with the node's own client: a byte changed in transit.
TEST_F(ChannelReceive, ACorruptedRequestClosesTheChannelForBothEnds) {
    Start();
    const RTS_UI16 handle = OpenClient();
    const RTS_UI16 id = ClientChannel(handle)->usChannelId;
    ASSERT_TRUE(Exchange(handle, ServiceRequest(Pattern(95000 - 20))).has_value());
    EXPECT_EQ(ReplyContent(replies.back()), Pattern(95000 - 20));

    corrupt = [](const CableBlock& b) { return IsBlock(b) && FromClient(b) && BlockNr(b) == 250; };
    static const Bytes request = ServiceRequest(Pattern(95000 - 20, 5));
    ASSERT_EQ(NetClientSend(handle, request.data(), static_cast<RTS_UI32>(request.size())), ERR_OK);
    ASSERT_TRUE(RunUntil([&] { return !clientErrors.empty(); }));
    EXPECT_EQ(clientErrors, std::vector<RTS_RESULT>{ERR_NETSERVER_CHECKSUM});
    ASSERT_EQ(closedEvents.size(), 1u);
    EXPECT_EQ(closedEvents[0].channel, 0xFFFF0000u | id);
    EXPECT_EQ(closedEvents[0].reason, ERR_NETSERVER_CHECKSUM);
    EXPECT_EQ(handledOn.size(), 1u);
}

}  // namespace
